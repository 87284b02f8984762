// Code pages as tables: every page except UTF-8 is a decode table (single bytes plus, for the
// East Asian pages, lead/trail pairs) and an encode table (UTF-16 unit -> one or two bytes),
// built once per process on first use. 1252 is written out here; the others are read from the C
// library's iconv converters, one byte sequence at a time, so no iconv state survives the build
// and every later conversion is a plain, thread-safe table lookup.
#include <win/codepage.h>
#include <win/string.h>

#include <win/error.h>

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace win {

namespace {

constexpr char16_t kNoChar = 0xFFFF;  // no page here maps to U+FFFF
constexpr uint16_t kNoBytes = 0xFFFF;  // 0xFF is never a lead byte

struct Page {
  UINT cp = 0;
  bool dbcs = false;
  char16_t default_char = u'?';  // what an invalid sequence decodes to
  std::array<char16_t, 256> single{};
  std::array<bool, 256> lead{};
  std::vector<char16_t> pair;  // (lead << 8 | trail) -> character
  std::vector<uint16_t> enc;   // character -> byte, or lead << 8 | trail
};

struct KnownPage {
  UINT cp;
  const char* iconv_name;  // nullptr: built from kCp1252High
};

constexpr KnownPage kPages[] = {
    {1252, nullptr}, {437, "CP437"},  {850, "CP850"},  {852, "CP852"},  {866, "CP866"},  {1250, "CP1250"},
    {1251, "CP1251"}, {932, "CP932"}, {936, "CP936"}, {949, "CP949"}, {950, "CP950"},
};
constexpr size_t kPageCount = sizeof(kPages) / sizeof(kPages[0]);

// 0x80..0x9F of Windows-1252; the rest of the page is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

enum class Decoded { kOk, kIncomplete, kInvalid };

// Converts one byte sequence with a fresh conversion state; ok only for exactly one UTF-16 unit.
Decoded iconv_decode(iconv_t cd, const unsigned char* bytes, size_t n, char16_t* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[2];
  memcpy(in, bytes, n);
  char16_t units[4];
  char* ip = in;
  size_t il = n;
  char* op = reinterpret_cast<char*>(units);
  size_t ol = sizeof(units);
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r == static_cast<size_t>(-1)) return errno == EINVAL ? Decoded::kIncomplete : Decoded::kInvalid;
  if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return Decoded::kInvalid;
  if (sizeof(units) - ol != 2 || r != 0) return Decoded::kInvalid;  // r > 0: an irreversible guess
  *out = units[0];
  return Decoded::kOk;
}

// Encodes one character the converter's way; returns kNoBytes when it has none.
uint16_t iconv_encode(iconv_t cd, char16_t c) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char16_t unit = c;
  char* ip = reinterpret_cast<char*>(&unit);
  size_t il = 2;
  unsigned char bytes[8];
  char* op = reinterpret_cast<char*>(bytes);
  size_t ol = sizeof(bytes);
  if (iconv(cd, &ip, &il, &op, &ol) != 0) return kNoBytes;
  size_t n = sizeof(bytes) - ol;
  if (n == 1) return bytes[0];
  if (n == 2) return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return kNoBytes;
}

// Reverse of the decode tables; where several sequences decode to one character the
// converter's own choice wins (e.g. 932's NEC and IBM duplicates), as long as it round-trips.
void build_encode_table(Page& p, iconv_t to_page) {
  p.enc.assign(0x10000, kNoBytes);
  std::vector<char16_t> duplicates;
  auto add = [&](char16_t c, uint16_t bytes) {
    if (c == kNoChar) return;
    if (p.enc[c] == kNoBytes) p.enc[c] = bytes;
    else duplicates.push_back(c);
  };
  for (unsigned b = 0; b < 256; ++b) add(p.single[b], static_cast<uint16_t>(b));
  if (p.dbcs) {
    for (unsigned v = 0; v < 0x10000; ++v) add(p.pair[v], static_cast<uint16_t>(v));
  }
  if (to_page == reinterpret_cast<iconv_t>(-1)) return;
  for (char16_t c : duplicates) {
    uint16_t bytes = iconv_encode(to_page, c);
    if (bytes == kNoBytes) continue;
    char16_t back = bytes < 0x100 ? (p.lead[bytes] ? kNoChar : p.single[bytes]) : p.pair[bytes];
    if (back == c) p.enc[c] = bytes;
  }
}

std::unique_ptr<Page> build_cp1252() {
  auto p = std::make_unique<Page>();
  p->cp = 1252;
  for (unsigned b = 0; b < 256; ++b) p->single[b] = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
  build_encode_table(*p, reinterpret_cast<iconv_t>(-1));
  return p;
}

std::unique_ptr<Page> build_from_iconv(UINT cp, const char* name) {
  iconv_t from = iconv_open("UTF-16LE", name);
  if (from == reinterpret_cast<iconv_t>(-1)) return nullptr;
  iconv_t to = iconv_open(name, "UTF-16LE");
  if (to == reinterpret_cast<iconv_t>(-1)) {
    iconv_close(from);
    return nullptr;
  }
  auto p = std::make_unique<Page>();
  p->cp = cp;
  for (unsigned b = 0; b < 256; ++b) {
    unsigned char byte = static_cast<unsigned char>(b);
    char16_t c = kNoChar;
    Decoded d = iconv_decode(from, &byte, 1, &c);
    p->single[b] = d == Decoded::kOk ? c : kNoChar;
    p->lead[b] = d == Decoded::kIncomplete;
    p->dbcs = p->dbcs || p->lead[b];
  }
  if (p->dbcs) {
    p->pair.assign(0x10000, kNoChar);
    for (unsigned l = 0; l < 256; ++l) {
      if (!p->lead[l]) continue;
      for (unsigned t = 1; t < 256; ++t) {
        unsigned char seq[2] = {static_cast<unsigned char>(l), static_cast<unsigned char>(t)};
        char16_t c;
        if (iconv_decode(from, seq, 2, &c) == Decoded::kOk) p->pair[l << 8 | t] = c;
      }
    }
    if (cp == 932) {
      // Windows' single-byte extras of 932 that the C library's table lacks.
      p->default_char = 0x30FB;
      const std::pair<unsigned, char16_t> extras[] = {{0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1},
                                                      {0xFE, 0xF8F2}, {0xFF, 0xF8F3}};
      for (auto [b, c] : extras)
        if (p->single[b] == kNoChar && !p->lead[b]) p->single[b] = c;
    }
  } else {
    // Windows maps the undefined bytes of its single-byte pages to the C1 control of the same value.
    for (unsigned b = 0x80; b < 0x100; ++b)
      if (p->single[b] == kNoChar) p->single[b] = static_cast<char16_t>(b);
  }
  build_encode_table(*p, to);
  iconv_close(from);
  iconv_close(to);
  return p;
}

// nullptr for an unknown page or one whose converter is missing.
const Page* find_page(UINT cp) {
  static std::once_flag once[kPageCount];
  static std::unique_ptr<Page> pages[kPageCount];
  for (size_t i = 0; i < kPageCount; ++i) {
    if (kPages[i].cp != cp) continue;
    std::call_once(once[i], [i] {
      pages[i] = kPages[i].iconv_name ? build_from_iconv(kPages[i].cp, kPages[i].iconv_name) : build_cp1252();
    });
    return pages[i].get();
  }
  return nullptr;
}

bool is_ansi_page(UINT cp) {
  switch (cp) {
    case 1250: case 1251: case 1252: case 932: case 936: case 949: case 950: case CP_UTF8:
      return true;
    default:
      return false;
  }
}

UINT resolve(UINT cp) {
  if (cp == CP_ACP || cp == CP_THREAD_ACP) return GetACP();
  if (cp == CP_OEMCP) return GetOEMCP();
  return cp;
}

void append_utf16(std::u16string& out, uint32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

// Well-formed UTF-8 only (no surrogates, no overlongs, nothing above U+10FFFF); each maximal
// subpart of an ill-formed sequence is one invalid unit. Returns false on invalid input when strict.
bool decode_utf8(const unsigned char* s, size_t n, bool strict, std::u16string& out) {
  size_t i = 0;
  while (i < n) {
    unsigned b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    uint32_t c;
    if (b >= 0xC2 && b <= 0xDF) need = 1, c = b & 0x1F;
    else if (b == 0xE0) need = 2, lo = 0xA0, c = b & 0x0F;
    else if (b == 0xED) need = 2, hi = 0x9F, c = b & 0x0F;
    else if (b >= 0xE1 && b <= 0xEF) need = 2, c = b & 0x0F;
    else if (b == 0xF0) need = 3, lo = 0x90, c = b & 0x07;
    else if (b == 0xF4) need = 3, hi = 0x8F, c = b & 0x07;
    else if (b >= 0xF1 && b <= 0xF3) need = 3, c = b & 0x07;
    else need = 0, c = 0;
    size_t k = 1;
    bool ok = need > 0;
    for (; ok && k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned t = s[i + k];
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) {
        ok = false;
        break;
      }
      c = c << 6 | (t & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      out += u'\uFFFD';
      i += k;  // the lead and the continuation bytes that were still valid
      continue;
    }
    append_utf16(out, c);
    i += need + 1;
  }
  return true;
}

// Unpaired surrogates become U+FFFD (or fail when strict).
bool encode_utf8(const char16_t* s, size_t n, bool strict, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
      } else {
        if (strict) return false;
        c = 0xFFFD;
      }
    }
    detail::append_utf8(out, c);
  }
  return true;
}

bool decode_table(const Page& p, const unsigned char* s, size_t n, bool strict, std::u16string& out) {
  for (size_t i = 0; i < n;) {
    unsigned b = s[i];
    char16_t c = kNoChar;
    size_t used = 1;
    if (!p.lead[b]) {
      c = p.single[b];
    } else if (i + 1 < n) {
      unsigned t = s[i + 1];
      c = p.pair[b << 8 | t];
      // A byte below 0x40 is never a trail byte: it starts the next character.
      if (c != kNoChar || t >= 0x40) used = 2;
    }
    if (c == kNoChar) {
      if (strict) return false;
      c = p.default_char;
    }
    out += c;
    i += used;
  }
  return true;
}

void encode_table(const Page& p, const char16_t* s, size_t n, const std::string& default_bytes, std::string& out,
                  bool& used_default) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t bytes = p.enc[s[i]];
    if (bytes == kNoBytes) {
      out += default_bytes;
      used_default = true;
    } else if (bytes < 0x100) {
      out += static_cast<char>(bytes);
    } else {
      out += static_cast<char>(bytes >> 8);
      out += static_cast<char>(bytes & 0xFF);
    }
  }
}

bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bn && y < x + an;
}

// Hands a finished conversion to the caller by the size rules shared by both directions.
template <class C, class S>
int deliver(const S& text, C* dst, int dstLen) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (dstLen == 0) return static_cast<int>(text.size());
  if (text.size() > static_cast<size_t>(dstLen)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, text.data(), text.size() * sizeof(C));
  return static_cast<int>(text.size());
}

}  // namespace

UINT GetACP() {
  static const UINT acp = [] {
    const char* v = getenv("JEXTOR_ACP");
    if (!v || !*v) return 1252u;
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    if (*end || n > 0xFFFF || !is_ansi_page(static_cast<UINT>(n)) || !IsValidCodePage(static_cast<UINT>(n))) {
      fprintf(stderr, "jextor: JEXTOR_ACP=%s is not a supported ANSI code page; using 1252\n", v);
      return 1252u;
    }
    return static_cast<UINT>(n);
  }();
  return acp;
}

using detail::oem_of_ansi;

// JEXTOR_OEMCP names the page of ZIP names stored without the UTF-8 flag;
// unset, it follows the ANSI page as Windows pairs them (437 beside 1252).
UINT GetOEMCP() {
  static const UINT oemcp = [] {
    const char* v = getenv("JEXTOR_OEMCP");
    if (!v || !*v) return oem_of_ansi(GetACP());
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    if (*end || n > 0xFFFF || !IsValidCodePage(static_cast<UINT>(n))) {
      fprintf(stderr, "jextor: JEXTOR_OEMCP=%s is not a supported code page; using %u\n", v, oem_of_ansi(GetACP()));
      return oem_of_ansi(GetACP());
    }
    return static_cast<UINT>(n);
  }();
  return oemcp;
}

BOOL IsValidCodePage(UINT codePage) { return codePage == CP_UTF8 || find_page(codePage) ? TRUE : FALSE; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
  if (!src || srcLen == 0 || dstLen < 0 || (dstLen > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcLen < 0 ? strlen(src) + 1 : static_cast<size_t>(srcLen);
  if (dstLen > 0 && overlaps(src, n, dst, static_cast<size_t>(dstLen) * sizeof(WCHAR))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = resolve(codePage);
  const Page* page = cp == CP_UTF8 ? nullptr : find_page(cp);
  if (cp != CP_UTF8 && !page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = page ? (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS) : MB_ERR_INVALID_CHARS;
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  bool strict = flags & MB_ERR_INVALID_CHARS;
  auto bytes = reinterpret_cast<const unsigned char*>(src);
  std::u16string text;
  text.reserve(n);
  bool ok = page ? decode_table(*page, bytes, n, strict, text) : decode_utf8(bytes, n, strict, text);
  if (!ok) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return deliver(text, dst, dstLen);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault) {
  if (!src || srcLen == 0 || dstLen < 0 || (dstLen > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcLen < 0 ? [src] {
    size_t k = 0;
    while (src[k]) ++k;
    return k + 1;
  }() : static_cast<size_t>(srcLen);
  if (dstLen > 0 && overlaps(src, n * sizeof(WCHAR), dst, static_cast<size_t>(dstLen))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = resolve(codePage);
  const Page* page = cp == CP_UTF8 ? nullptr : find_page(cp);
  if (cp != CP_UTF8 && !page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  text.reserve(n);
  if (!page) {
    if (defaultChar || usedDefault) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (flags & ~WC_ERR_INVALID_CHARS) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (!encode_utf8(src, n, flags & WC_ERR_INVALID_CHARS, text)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    return deliver(text, dst, dstLen);
  }
  if (flags & ~WC_NO_BEST_FIT_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t default_len = 1;
  if (defaultChar) {
    auto d = reinterpret_cast<const unsigned char*>(defaultChar);
    if (page->dbcs && page->lead[d[0]] && d[1]) default_len = 2;
  }
  const std::string default_bytes(defaultChar ? defaultChar : "?", default_len);
  bool used = false;
  encode_table(*page, src, n, default_bytes, text, used);
  int r = deliver(text, dst, dstLen);
  if (r && usedDefault) *usedDefault = used ? TRUE : FALSE;
  return r;
}

namespace detail {

std::u16string ansi_to_utf16(std::string_view s) {
  std::u16string out;
  UINT cp = GetACP();
  auto bytes = reinterpret_cast<const unsigned char*>(s.data());
  if (const Page* page = cp == CP_UTF8 ? nullptr : find_page(cp)) decode_table(*page, bytes, s.size(), false, out);
  else decode_utf8(bytes, s.size(), false, out);
  return out;
}

std::string utf16_to_ansi(std::u16string_view s) {
  std::string out;
  UINT cp = GetACP();
  if (const Page* page = cp == CP_UTF8 ? nullptr : find_page(cp)) {
    bool used = false;
    encode_table(*page, s.data(), s.size(), "?", out, used);
  } else {
    encode_utf8(s.data(), s.size(), false, out);
  }
  return out;
}

}  // namespace detail

}  // namespace win
