// Fixtures of the optical image tests: an ISO made by genisoimage, PCM made here, the container
// writer (optical_fixtures.py), and one optical image object hosted by the fake host.
#pragma once

#include "cdimage.h"
#include "partparser.h"
#include "vdisk_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace optical {

using namespace NISO;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

inline std::string Fixtures() { return std::string(JX_OPTICAL_TESTS_DIR) + "/optical_fixtures.py"; }
inline int Py(const std::string& args) { return Sh("python3 " + Q(Fixtures()) + " " + args); }
inline std::string Jxcd() { return jxtest::DistDir() + "/tools/jxcd"; }

// One image object with the fake host set.
struct Cd {
  CCDImage* image = nullptr;
  jxtest::FakeHost host;
  Cd() {
    CreateObject<CCDImage, IQVModuleBase>(reinterpret_cast<void**>(&image));
    image->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  }
  ~Cd() {
    image->SetCallback(nullptr);
    static_cast<IQVModuleBase*>(image)->Release();
  }
  HRESULT Open(const std::string& native) { return image->Open(jxtest::WinPath(native).c_str()); }
  ULONGLONG Length() {
    ULONGLONG l = 0;
    image->GetLengthInfo(&l, 8);
    return l;
  }
  std::string Cooked(ULONGLONG first, ULONG count, HRESULT* result = nullptr) {
    std::string out(static_cast<size_t>(count) * 2048, '\0');
    ULONG done = 0;
    HRESULT hr = image->Read(first * 2048, count * 2048, out.data(), &done);
    if (result) *result = hr;
    out.resize(hr == S_OK ? done : 0);
    return out;
  }
  std::string CookedAll() { return Cooked(0, static_cast<ULONG>(Length() / 2048)); }
  std::string Raw(ULONGLONG lba, ULONG count, ULONG mode, HRESULT* result = nullptr) {
    std::string out(std::max<size_t>(16, static_cast<size_t>(count) * 2352), '\0');
    RAW_READ_INFO r{static_cast<LONGLONG>(lba * 2048), count, mode};
    memcpy(out.data(), &r, sizeof r);
    ULONG bytes = 0;
    HRESULT hr = image->RawRead(out.data(), static_cast<ULONG>(out.size()), &bytes);
    if (result) *result = hr;
    out.resize(hr == S_OK ? bytes : 0);
    return out;
  }
  // TOC entries with Msf 0: (track number, lba).
  std::vector<std::pair<int, int>> Toc() {
    BYTE toc[804] = {};
    ULONG written = 0;
    image->ReadTocEx(toc, sizeof toc, &written);
    std::vector<std::pair<int, int>> out;
    ULONG entries = ((toc[0] << 8 | toc[1]) - 2) / 8;
    for (ULONG i = 0; i < entries; ++i) {
      const BYTE* e = toc + 4 + i * 8;
      out.push_back({e[2], static_cast<int>(NPART::ReadBE32(e + 4))});
    }
    return out;
  }
};

// 16-bit stereo noise-like PCM of `frames` frames.
inline std::string MakePcm(size_t frames, unsigned seed) {
  std::string out(frames * 4, '\0');
  uint32_t x = seed * 2654435761u;
  for (size_t i = 0; i < frames * 2; ++i) {
    x = x * 1103515245u + 12345u;
    int16_t v = static_cast<int16_t>((static_cast<int>((x >> 16) & 0xFFFF) - 32768) / 4);
    out[i * 2] = static_cast<char>(v & 0xFF);
    out[i * 2 + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

// A RIFF WAVE file of the PCM; `list` puts a LIST chunk between "fmt " and "data".
inline std::string MakeWav(const std::string& pcm, bool list = false, uint16_t channels = 2) {
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string body = "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(44100) + u32(44100 * 2 * channels) +
                     u16(static_cast<uint16_t>(2 * channels)) + u16(16);
  if (list) body += "LIST" + u32(12) + "INFOISFT" + u32(0);
  body += "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// A folder with an ISO made by genisoimage -J -R of a small tree (a non-ASCII name among it).
struct IsoFolder {
  std::string dir = jxtest::MakeTempDir("cd");
  std::string iso = dir + "/a.iso";
  std::string bytes;
  IsoFolder() {
    Sh("mkdir -p " + Q(dir + "/tree/sub") + " && head -c 150000 /dev/urandom > " + Q(dir + "/tree/f1.bin") +
       " && head -c 90001 /dev/urandom > " + Q(dir + "/tree/sub/f2.bin") + " && echo hi > " +
       Q(dir + "/tree/\xc3\xa4 \xc3\xb6.txt"));
    EXPECT_EQ(Sh("genisoimage -quiet -J -R -o " + Q(iso) + " " + Q(dir + "/tree")), 0);
    bytes = jxtest::ReadFile(iso);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace optical
