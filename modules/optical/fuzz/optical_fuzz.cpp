// libFuzzer target: the descriptions an optical image object parses from outside files. The
// first byte picks the kind (MDS, NRG, cue text, ISZ); the rest is the file, opened as an image
// and then read a little so that tables taken from it are followed.
#include "cdimage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace NISO;

std::string& folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/optical-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::u16string win_path(const std::string& native) {
  std::u16string p = u"Z:";
  for (char c : native) p += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"image.mds", "image.nrg", "image.cue", "image.isz"};
  const std::string path = folder() + "/" + kNames[data[0] % 4];
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  // A data file for MDS and cue sheets to name.
  static bool made = [] {
    FILE* d = fopen((folder() + "/image.mdf").c_str(), "wb");
    if (d) {
      static char zeros[50000];
      fwrite(zeros, 1, sizeof zeros, d);
      fclose(d);
    }
    return true;
  }();
  (void)made;
  CCDImage* image = nullptr;
  CreateObject<CCDImage, IQVModuleBase>(reinterpret_cast<void**>(&image));
  if (!image) return 0;
  if (image->Open(win_path(path).c_str()) == S_OK) {
    std::string buffer(8 * 2352, '\0');
    ULONG done = 0;
    image->Read(0, 4 * 2048, buffer.data(), &done);
    RAW_READ_INFO r{16 * 2048, 2, CDDA};
    memcpy(buffer.data(), &r, sizeof r);
    image->RawRead(buffer.data(), static_cast<ULONG>(buffer.size()), &done);
    BYTE toc[804] = {};
    image->ReadTocEx(toc, sizeof toc, &done);
  }
  static_cast<IQVModuleBase*>(image)->Release();
  return 0;
}
