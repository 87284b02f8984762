// Test helpers of the shell plug-ins: native paths in the Windows form a file manager hands over,
// and texts made printable for failure messages.
#pragma once

#include <string>
#include <vector>

namespace shelltest {

// "/tmp/x/a.zip" -> "Z:\tmp\x\a.zip" (ASCII paths).
inline std::u16string Win(const std::string& native) {
  std::u16string w = u"Z:" + std::u16string(native.begin(), native.end());
  for (auto& c : w)
    if (c == u'/') c = u'\\';
  return w;
}

// ASCII as it is, anything else '?'.
inline std::string N(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// A menu item as the host's item sink receives it.
struct Item {
  std::u16string text;
  int orderKey;
  int value;
};
inline void Collect(void* context, const char16_t* text, int orderKey, int value) {
  static_cast<std::vector<Item>*>(context)->push_back({text, orderKey, value});
}

}  // namespace shelltest
