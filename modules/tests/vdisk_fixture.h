// Helpers shared by the partition, VHD, VMDK and VDI tests: fixtures made by the outside tools
// (sfdisk, qemu-img, qemu-io), file byte access, and opening an image through the built library
// so that the partition parser it creates is found through the library's own export.
#pragma once

#include "fakehost.h"
#include "modtest.h"

#include <qverror.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vdisk {

using namespace NQVModule;
constexpr ULONG kSector = 512;

// Runs a shell command; returns its exit status (output is discarded unless asked for).
inline int Sh(const std::string& cmd) {
  int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}
inline std::string ShOut(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  return out;
}
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

inline bool MakeSparse(const std::string& path, ULONGLONG bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

// Writes a partition table with sfdisk onto a sparse raw file of `bytes`.
inline bool MakeRawDisk(const std::string& path, ULONGLONG bytes, const std::string& script) {
  if (!MakeSparse(path, bytes)) return false;
  std::string s = ShOut("printf '%s' " + Q(script) + " | sfdisk --no-reread --no-tell-kernel -q " + Q(path));
  return Sh("sfdisk -d " + Q(path)) == 0;
}

inline std::string ReadRange(const std::string& path, ULONGLONG offset, size_t length) {
  std::string out(length, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = pread(fd, out.data(), length, static_cast<off_t>(offset));
  close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}
inline bool WriteRange(const std::string& path, ULONGLONG offset, const void* data, size_t length) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}
inline ULONGLONG FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<ULONGLONG>(st.st_size) : 0;
}

// A recognisable byte pattern for sector `sector` of a disk.
inline std::string Pattern(ULONGLONG firstSector, ULONG sectors, BYTE salt = 0) {
  std::string out(static_cast<size_t>(sectors) * kSector, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>((firstSector + i / kSector) * 31 + i * 7 + salt);
  return out;
}

// A disk image object of the built library with the fake host set; released by the owner.
struct Image {
  IUnknown* unknown = nullptr;
  IQVModuleDiskImage* disk = nullptr;
  ~Image() { Reset(); }
  void Reset() {
    if (disk) disk->Release();
    if (unknown) unknown->Release();
    disk = nullptr;
    unknown = nullptr;
  }
  HRESULT Open(REFCLSID classId, jxtest::FakeHost& host, const std::string& nativePath) {
    return OpenWin(classId, host, jxtest::WinPath(nativePath));
  }
  HRESULT OpenWin(REFCLSID classId, jxtest::FakeHost& host, const std::u16string& path) {
    Reset();
    auto entry = jxtest::LoadModuleEntry();
    if (!entry) return E_FAIL;
    HRESULT hr = entry(&classId, reinterpret_cast<void**>(&unknown));
    if (hr != S_OK) return hr;
    IQVModuleCallback* cb = nullptr;
    unknown->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
    if (!cb) return E_NOINTERFACE;
    cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
    cb->Release();
    IQVModuleBase* base = nullptr;
    unknown->QueryInterface(IID_IQVModuleBase, reinterpret_cast<void**>(&base));
    if (!base) return E_NOINTERFACE;
    hr = base->Open(path.c_str());
    base->Release();
    unknown->QueryInterface(IID_IQVModuleDiskImage, reinterpret_cast<void**>(&disk));
    return hr;
  }
  ULONGLONG Length() {
    IQVModuleDiskIOControl* io = nullptr;
    unknown->QueryInterface(IID_IQVModuleDiskIOControl, reinterpret_cast<void**>(&io));
    ULONGLONG length = 0;
    if (io) {
      io->GetLengthInfo(&length, sizeof length);
      io->Release();
    }
    return length;
  }
  // Reads `bytes` from the presented disk in pieces of `piece` bytes.
  std::string ReadAll(ULONGLONG offset, ULONGLONG bytes, ULONG piece = 1u << 20) {
    std::string out;
    std::vector<BYTE> buf(piece);
    while (bytes > 0) {
      ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(piece, bytes));
      ULONG done = 0;
      if (disk->Read(offset, n, buf.data(), &done) != S_OK || done != n) return out + "<read failed>";
      out.append(reinterpret_cast<char*>(buf.data()), n);
      offset += n;
      bytes -= n;
    }
    return out;
  }
  HRESULT WriteBytes(ULONGLONG offset, const std::string& data) {
    ULONG done = 0;
    return disk->Write(offset, static_cast<ULONG>(data.size()), data.data(), &done);
  }
};

// An MBR disk of `bytes` with one NTFS partition at sector 2048 running to the end.
inline std::string OnePartitionScript() { return "label: dos\nstart=2048, type=7\n"; }

}  // namespace vdisk
