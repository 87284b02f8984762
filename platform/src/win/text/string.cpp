/*
 * Provides wide-string helpers with C-library and Win32 names, case mapping, and conversion
 * between UTF-8 and UTF-16. Case-insensitive operations all go through UpcaseChar and
 * DowncaseChar. These handle ASCII directly and look up every other BMP unit in tables built once
 * from the C.UTF-8 locale. The UTF-8 and UTF-16 converters turn bytes that are not valid UTF-8
 * into single escape units from detail and turn those units back into the same bytes.
 */
#include <win/string.h>
#include <win/names.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace win {

namespace {

// Simple (1:1) BMP case mappings from the C.UTF-8 locale, built once. Surrogates map to
// themselves, so a pair is never changed.
struct CaseTables {
  std::array<WCHAR, 0x10000> upper;
  std::array<WCHAR, 0x10000> lower;
  CaseTables() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    for (uint32_t c = 0; c < 0x10000; ++c) {
      upper[c] = lower[c] = static_cast<WCHAR>(c);
      // Surrogates and ASCII are skipped. If the locale cannot be created, every unit maps to
      // itself.
      if ((c >= 0xD800 && c <= 0xDFFF) || c < 0x80 || !loc) continue;
      wint_t u = towupper_l(static_cast<wint_t>(c), loc);
      wint_t l = towlower_l(static_cast<wint_t>(c), loc);
      // A mapping whose result lies outside the BMP is ignored and the unit keeps itself.
      if (u < 0x10000) upper[c] = static_cast<WCHAR>(u);
      if (l < 0x10000) lower[c] = static_cast<WCHAR>(l);
    }
    // ASCII letters are set here regardless of the locale, so they always follow the plain a-z/A-Z
    // rule.
    for (uint32_t c = 'a'; c <= 'z'; ++c) upper[c] = static_cast<WCHAR>(c - 32);
    for (uint32_t c = 'A'; c <= 'Z'; ++c) lower[c] = static_cast<WCHAR>(c + 32);
    if (loc) freelocale(loc);
  }
};

const CaseTables& tables() {
  // Allocated once and never deleted, so the tables remain usable even while statics are being
  // destroyed.
  static const CaseTables* t = new CaseTables;
  return *t;
}

// Whitespace here is space plus tab through carriage return (0x09 to 0x0D).
bool is_space(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

template <class T>
T parse_signed(const WCHAR* s) {
  if (!s) return 0;
  while (is_space(*s)) ++s;
  bool neg = false;
  if (*s == u'-' || *s == u'+') neg = *s++ == u'-';
  uint64_t v = 0;
  while (*s >= u'0' && *s <= u'9') v = v * 10 + static_cast<uint64_t>(*s++ - u'0');
  // Negation is done on the unsigned value and then cast. "-5" gives 2^64-5, which becomes -5 as
  // int or int64_t. A null pointer or no digits gives 0.
  return static_cast<T>(neg ? 0 - v : v);
}

}  // namespace

// Case mapping is per UTF-16 unit and 1:1, so the string length never changes.
WCHAR UpcaseChar(WCHAR c) { return c < 0x80 ? (c >= u'a' && c <= u'z' ? c - 32 : c) : tables().upper[c]; }
WCHAR DowncaseChar(WCHAR c) { return c < 0x80 ? (c >= u'A' && c <= u'Z' ? c + 32 : c) : tables().lower[c]; }

size_t wcslen(const WCHAR* s) {
  const WCHAR* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}
size_t wcsnlen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  WCHAR* d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}
WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}
int wcscmp(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) ++a, ++b;
  // Returns the raw difference of the first differing units, not just -1, 0 or 1.
  return static_cast<int>(*a) - static_cast<int>(*b);
}
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] || !a[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return 0;
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    WCHAR x = UpcaseChar(*a), y = UpcaseChar(*b);
    // Both sides are uppercased before comparing, so '_' (0x5F) sorts after 'a', which is compared
    // as 'A' (0x41).
    if (x != y || !x) return static_cast<int>(x) - static_cast<int>(y);
  }
}
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = UpcaseChar(a[i]), y = UpcaseChar(b[i]);
    if (x != y || !x) return static_cast<int>(x) - static_cast<int>(y);
  }
  return 0;
}
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // The terminator is checked after the match, so searching for 0 returns a pointer to the
    // terminator.
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find) {
  size_t n = wcslen(find);
  // An empty search string matches at the start of s.
  if (n == 0) return s;
  for (; *s; ++s)
    if (wcsncmp(s, find, n) == 0) return s;
  return nullptr;
}
WCHAR* wcsstr(WCHAR* s, const WCHAR* find) { return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), find)); }

int _wtoi(const WCHAR* s) { return parse_signed<int>(s); }
int64_t _wtoi64(const WCHAR* s) { return parse_signed<int64_t>(s); }

unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base) {
  std::string narrow;
  const WCHAR* p = s;
  while (*p && *p < 0x80) narrow += static_cast<char>(*p++);
  char* e = nullptr;
  unsigned long v = strtoul(narrow.c_str(), &e, base);
  if (end) *end = const_cast<WCHAR*>(s + (e - narrow.c_str()));
  return v;
}

// A null string counts as length 0.
int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) { return wcscpy(dst, src); }
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  // At most max-1 units are copied and the result is always terminated when max is positive: max 4
  // with "hello" gives "hel".
  if (max <= 0) return dst;
  int i = 0;
  for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) { return wcscat(dst, src); }
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  // Null is treated as an empty string, and the result is reduced to -1, 0 or 1.
  int r = wcscmp(a ? a : u"", b ? b : u"");
  return (r > 0) - (r < 0);
}
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  int r = _wcsicmp(a ? a : u"", b ? b : u"");
  return (r > 0) - (r < 0);
}

int CompareStringOrdinal(LPCWSTR a, int lenA, LPCWSTR b, int lenB, BOOL ignoreCase) {
  // A negative length means the string is null-terminated and is measured with wcslen.
  std::u16string_view x(a, lenA < 0 ? wcslen(a) : static_cast<size_t>(lenA));
  std::u16string_view y(b, lenB < 0 ? wcslen(b) : static_cast<size_t>(lenB));
  int r = ignoreCase ? CompareNoCase(x, y) : x.compare(y);
  return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

LPWSTR CharUpperW(LPWSTR s) {
  auto v = reinterpret_cast<uintptr_t>(s);
  // A value below 0x10000 is a single character carried in the pointer itself, and the result
  // comes back the same way: (LPWSTR)'a' returns (LPWSTR)'A'.
  if (v < 0x10000) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(UpcaseChar(static_cast<WCHAR>(v))));
  for (WCHAR* p = s; *p; ++p) *p = UpcaseChar(*p);
  return s;
}
LPWSTR CharLowerW(LPWSTR s) {
  auto v = reinterpret_cast<uintptr_t>(s);
  if (v < 0x10000) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(DowncaseChar(static_cast<WCHAR>(v))));
  for (WCHAR* p = s; *p; ++p) *p = DowncaseChar(*p);
  return s;
}
DWORD CharUpperBuffW(LPWSTR s, DWORD len) {
  // Converts exactly len units in place, ignoring any terminator, and returns len.
  for (DWORD i = 0; i < len; ++i) s[i] = UpcaseChar(s[i]);
  return len;
}
DWORD CharLowerBuffW(LPWSTR s, DWORD len) {
  for (DWORD i = 0; i < len; ++i) s[i] = DowncaseChar(s[i]);
  return len;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = UpcaseChar(a[i]), y = UpcaseChar(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  // When one string is a prefix of the other, the shorter sorts first.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Different lengths are rejected before any case mapping is done.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
std::u16string ToUpper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpcaseChar(c);
  return out;
}

namespace detail {

// Encodes one code point in 1 to 4 bytes chosen by its range: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace detail

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (detail::is_byte_escape(static_cast<char16_t>(c))) {
      out += static_cast<char>(c & 0xFF);  // a byte that was not UTF-8 goes back as itself
      continue;
    }
    detail::append_utf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t c;
    int extra;
    if (b < 0x80) {
      out += static_cast<WCHAR>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, extra = 3;
    } else {
      out += detail::byte_escape(b);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; ok && k <= extra; ++k) {
      // A missing or malformed continuation byte fails the sequence. Only the lead byte is then
      // escaped and scanning resumes at the next byte, so "\xC3(" becomes an escape followed by
      // '('.
      if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    }
    // kMin[extra] is the smallest code point each length may encode; anything smaller is an
    // overlong form.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Overlong forms and encoded surrogates are not UTF-8 either: read as such, the escapes
    // that stand for bytes could be spelled two ways and two names would become one.
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += detail::byte_escape(b);
      ++i;
      continue;
    }
    i += extra + 1;
    // Code points above the BMP are split into a surrogate pair: 0x1F600 becomes D83D DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<WCHAR>(0xD800 + (c >> 10));
      out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<WCHAR>(c);
    }
  }
  return out;
}

std::u16string GroupThousands(uint64_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value);
  std::u16string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of three: 1234567 becomes
    // "1,234,567". The do-while makes 0 produce "0".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += u',';
    out += digits[i];
  }
  return out;
}

}  // namespace win
