// Little-endian fields, civil dates and UTF-8, shared by the disc readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace discfs {

inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
inline uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the TZ in effect.
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// How a disc's name came out as a Linux name: whole, with bytes given back from lone surrogates
// (which may spell what another name spells), or with characters replaced.
enum class NameForm { kWhole, kEscaped, kReplaced };

inline void worsen(NameForm* form, NameForm to) {
  if (*form < to) *form = to;
}

// One character of a disc's name in a Linux name. A lone surrogate U+DC80-U+DCFF is a byte that
// was not UTF-8 in the writer's name (the project's reversible rule): it is that byte again, so
// two names never become one. What no Linux name can hold ('/', NUL) or what carries no byte
// (another lone surrogate) is replaced; *form says which happened.
inline void put_name_char(std::string& out, uint32_t c, NameForm* form) {
  if (c >= 0xDC80 && c <= 0xDCFF) {
    out += static_cast<char>(c & 0xFF);
    worsen(form, NameForm::kEscaped);
  } else if (c == 0 || c == '/') {
    out += '_';
    worsen(form, NameForm::kReplaced);
  } else if (c >= 0xD800 && c < 0xE000) {
    put_utf8(out, 0xFFFD);
    worsen(form, NameForm::kReplaced);
  } else {
    put_utf8(out, c);
  }
}

// CRC-ITU (CCITT, polynomial 0x1021, start 0): descriptor tags, and the tail of a replaced name.
inline uint16_t crc_itu(const unsigned char* p, size_t n) {
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>(crc << 8 ^ table[(crc >> 8 ^ p[i]) & 0xff]);
  return crc;
}

}  // namespace discfs
