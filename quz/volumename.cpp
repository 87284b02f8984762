// Part names of volume sets ("base.partN.ext") and method texts.
#include <win/string.h>

#include "quzformat.h"

namespace quz {

namespace {

// Splits name into prefix (through "part"), the digits and the extension after the last dot.
bool split_name(const std::u16string& name, std::u16string* prefix, std::u16string* digits, std::u16string* ext) {
  // Only the text after the last dot counts as the extension, and only "quz" or "exe" (any case)
  // is accepted.
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  *ext = name.substr(dot + 1);
  if (!win::EqualsNoCase(*ext, u"quz") && !win::EqualsNoCase(*ext, u"exe")) return false;
  size_t end = dot, begin = dot;
  while (begin > 0 && name[begin - 1] >= u'0' && name[begin - 1] <= u'9') --begin;
  // Requiring at least five characters before the digits keeps the ".part" check below inside the
  // string.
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
  // A result of all zeros, such as "01" becoming "00", is refused as well.
  bool zero = true;
  for (char16_t c : n) zero = zero && c == u'0';
  if (zero) return false;
  *prev = prefix + n + (exe ? u".exe" : u".quz");
  return true;
}

std::u16string ItemMethod(const Item& item) {
  std::u16string m;
  if (item.coderFlags & kCoderStored) {
    m = u"Copy";
  } else {
    m = u"LZMA:";
    uint32_t c = item.chunkSize;
    std::string n;
    // A power-of-two chunk size is shown as its base-2 log (65536 gives "16"). Otherwise it is
    // shown in whole MiB ("m"), then KiB ("k"), then bytes ("b"). A size of 0 falls into the MiB
    // case and gives "0m".
    if (c != 0 && (c & (c - 1)) == 0) {
      int log = 0;
      while ((1u << log) != c) ++log;
      n = std::to_string(log);
    } else if (c % (1u << 20) == 0) {
      n = std::to_string(c >> 20) + "m";
    } else if (c % (1u << 10) == 0) {
      n = std::to_string(c >> 10) + "k";
    } else {
      n = std::to_string(c) + "b";
    }
    m += win::Utf8ToUtf16(n);
  }
  if (item.coderFlags & kCoderEncrypted) m += u" 7zAES:19";
  return m;
}

std::u16string ArchiveMethod(const std::vector<uint16_t>& chains) {
  bool copy = false, lzma = false, aes = false;
  // Each method is added at most once, in the fixed order Copy, LZMA, 7zAES, whatever the order of
  // the chains. An empty list gives an empty string.
  for (uint16_t f : chains) {
    (f & kCoderStored ? copy : lzma) = true;
    aes = aes || (f & kCoderEncrypted);
  }
  std::u16string m;
  auto add = [&](bool on, const char16_t* name) {
    if (!on) return;
    if (!m.empty()) m += u' ';
    m += name;
  };
  add(copy, u"Copy");
  add(lzma, u"LZMA");
  add(aes, u"7zAES");
  return m;
}

}  // namespace quz
