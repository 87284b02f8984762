// Interim mapper: Z: only. Replaced by the full drive-table mapper.
#include "pathmap.h"

#include <win/error.h>
#include <win/string.h>

namespace win::detail {

bool WinToUnixPath(std::u16string_view winPath, std::string* native, bool lastMayBeMissing) {
  // Only paths starting "Z:\" (letter case-insensitive) map; anything else fails with
  // ERROR_PATH_NOT_FOUND.
  if (winPath.size() < 3 || UpcaseChar(winPath[0]) != u'Z' || winPath[1] != u':' || winPath[2] != u'\\') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Dropping just "Z:" keeps the root backslash, so "Z:\a\b" becomes "/a/b".
  std::u16string p(winPath.substr(2));
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  *native = Utf16ToUtf8(p);
  return true;
}

std::u16string UnixToWinPath(std::string_view native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  // An empty native path would leave bare "Z:", so it becomes the root "Z:\".
  if (p == u"Z:") p += u'\\';
  return p;
}

}  // namespace win::detail
