// Part names of volume sets: "base.partN.ext".
#include <win/string.h>

#include "quzformat.h"

namespace quz {

namespace {

// Splits name into prefix (through "part"), the digits and the extension after the last dot.
bool split_name(const std::u16string& name, std::u16string* prefix, std::u16string* digits, std::u16string* ext) {
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  *ext = name.substr(dot + 1);
  if (!win::EqualsNoCase(*ext, u"quz") && !win::EqualsNoCase(*ext, u"exe")) return false;
  size_t end = dot, begin = dot;
  while (begin > 0 && name[begin - 1] >= u'0' && name[begin - 1] <= u'9') --begin;
  if (begin == end || begin < 5) return false;
  if (!win::EqualsNoCase(std::u16string_view(name).substr(begin - 5, 5), u".part")) return false;
  *prefix = name.substr(0, begin);
  *digits = name.substr(begin, end - begin);
  return true;
}

}  // namespace

bool NextVolumeName(const std::u16string& name, std::u16string* next) {
  std::u16string prefix, digits, ext;
  if (!split_name(name, &prefix, &digits, &ext)) return false;
  // Part numbers beyond what a volume number can carry do not wrap to another part.
  if (digits.size() > 5) return false;
  std::u16string n = digits;
  int i = static_cast<int>(n.size()) - 1;
  while (i >= 0 && n[i] == u'9') n[i--] = u'0';
  if (i < 0) n.insert(n.begin(), u'1');
  else ++n[i];
  uint32_t value = 0;
  for (char16_t c : n) value = value * 10 + static_cast<uint32_t>(c - u'0');
  if (value >= 0xFFFF) return false;
  *next = prefix + n + u".quz";
  return true;
}

bool PrevVolumeName(const std::u16string& name, bool exe, std::u16string* prev) {
  std::u16string prefix, digits, ext;
  if (!split_name(name, &prefix, &digits, &ext)) return false;
  if (digits.size() > 5) return false;
  std::u16string n = digits;
  int i = static_cast<int>(n.size()) - 1;
  while (i >= 0 && n[i] == u'0') n[i--] = u'9';
  if (i < 0) return false;  // part 0 has no predecessor
  --n[i];
  bool zero = true;
  for (char16_t c : n) zero = zero && c == u'0';
  if (zero) return false;
  *prev = prefix + n + (exe ? u".exe" : u".quz");
  return true;
}

}  // namespace quz
