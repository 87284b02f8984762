// Names the fault of a file no format module took.
#include "refusal.h"

#include <win/file.h>
#include <win/path.h>
#include <win/string.h>

#include <cstring>

namespace jxmount {

using namespace win;

namespace {

struct Kind {
  const char* name;        // in the text
  const char* signature;   // at offset 0
  size_t signatureSize;
  const char16_t* extensions[3];
};

// The archives that mount, by their head or their extension.
const Kind kArchives[] = {
    {"ZIP", "PK\x03\x04", 4, {u".zip", nullptr, nullptr}},
    {"RAR", "Rar!\x1a\x07", 6, {u".rar", nullptr, nullptr}},
    {"WIM", "MSWIM\0\0\0", 8, {u".wim", nullptr, nullptr}},
    {"Quz", "QUZ\0", 4, {u".quz", nullptr, nullptr}},
};

// Disk and optical images that mount, by extension only: several have no head of their own.
const char16_t* const kImages[] = {u".iso", u".vhd", u".vmdk", u".vdi", u".qvt", u".bin", u".img", u".mds", u".mdf",
                                   u".nrg", u".ccd", u".cue", u".isz", u".b5t", u".b6t", u".bwt"};

bool same_extension(const std::u16string& a, const char16_t* b) { return b && lstrcmpiW(a.c_str(), b) == 0; }

}  // namespace

std::u16string RefusedSourceText(const WCHAR* path) {
  if (!path || !*path) return {};
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char head[16] = {};
  DWORD got = 0;
  LARGE_INTEGER size{};
  const bool read = GetFileSizeEx(h, &size) && ReadFile(h, head, sizeof head, &got, nullptr);
  CloseHandle(h);
  if (!read) return {};
  if (size.QuadPart == 0) return u"The file is empty";
  const std::u16string extension = PathFindExtensionW(path);
  for (const Kind& k : kArchives) {
    bool match = got >= k.signatureSize && std::memcmp(head, k.signature, k.signatureSize) == 0;
    for (const char16_t* e : k.extensions) match = match || same_extension(extension, e);
    if (match) return u"The " + std::u16string(k.name, k.name + std::strlen(k.name)) + u" archive is damaged";
  }
  for (const char16_t* e : kImages)
    if (same_extension(extension, e)) return u"The image is damaged";
  return u"Not an archive or image that can be mounted";
}

}  // namespace jxmount
