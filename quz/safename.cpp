// Item names that are safe to write below an extraction folder.
#include <win/names.h>
#include <win/string.h>

#include "quzformat.h"

namespace quz {

std::vector<std::string> SafeComponents(const std::u16string& path, std::string* why) {
  std::vector<std::string> parts;
  if (path.empty()) {
    *why = "empty name";
    return {};
  }
  if (path[0] == u'\\' || path[0] == u'/') {
    *why = "absolute name";
    return {};
  }
  if (path.size() >= 2 && (path[1] == u':' || path[1] == u'\uF03A')) {  // "C:", also as an item name maps it
    *why = "drive prefix";
    return {};
  }
  std::u16string part;
  auto flush = [&]() -> bool {
    if (part.empty() || part == u".") {
      part.clear();
      return true;
    }
    if (part == u"..") return false;
    parts.push_back(win::detail::native_name_from_windows(part));  // U+F03A is ':' again on disk
    part.clear();
    return true;
  };
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      if (!flush()) {
        *why = "name with ..";
        return {};
      }
    } else if (c == 0) {
      *why = "bad name";
      return {};
    } else {
      part.push_back(c);
    }
  }
  if (!flush()) {
    *why = "name with ..";
    return {};
  }
  if (parts.empty()) *why = "empty name";
  return parts;
}

}  // namespace quz
