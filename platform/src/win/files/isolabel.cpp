/*
 * Reads the volume label of an ISO 9660 image through a caller-given reader of byte offsets. It
 * walks the volume descriptors from sector 16 and stops at the terminator, a bad signature, a
 * failed read or 64 descriptors. A non-empty Joliet label, stored as big-endian UTF-16, is
 * returned as soon as it is found. Otherwise the 32 single-byte identifier of the first primary
 * descriptor is returned, with trailing spaces and NULs cut.
 */
#include "win/isolabel.h"

#include <cstring>

namespace win::detail {

namespace {

constexpr uint64_t kSector = 2048;
constexpr uint64_t kFirstDescriptor = 16;
// Descriptors end with a terminator; a damaged disc is not read past a bounded run.
constexpr uint64_t kMaxDescriptors = 64;

std::u16string cut_blanks(std::u16string s) {
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\0')) s.pop_back();
  return s;
}

bool is_joliet(const uint8_t* d) {
  return d[88] == '%' && d[89] == '/' && (d[90] == '@' || d[90] == 'C' || d[90] == 'E');
}

}  // namespace

std::u16string iso_volume_label(const std::function<bool(uint64_t, void*, size_t)>& read) {
  std::u16string primary;
  bool havePrimary = false;
  uint8_t d[kSector];
  for (uint64_t i = 0; i < kMaxDescriptors; ++i) {
    if (!read((kFirstDescriptor + i) * kSector, d, sizeof d)) break;
    if (std::memcmp(d + 1, "CD001", 5) != 0) break;
    if (d[0] == 255) break;
    const uint8_t* id = d + 40;  // 32 bytes
    if (d[0] == 1 && !havePrimary) {
      for (int k = 0; k < 32; ++k) primary += static_cast<char16_t>(id[k]);
      havePrimary = true;
    } else if (d[0] == 2 && is_joliet(d)) {
      std::u16string joliet;
      // Byte pairs form big-endian UTF-16 units, so the 32 bytes give 16 characters.
      for (int k = 0; k + 1 < 32; k += 2) joliet += static_cast<char16_t>((id[k] << 8) | id[k + 1]);
      joliet = cut_blanks(joliet);
      if (!joliet.empty()) return joliet;
    }
  }
  return cut_blanks(primary);
}

}  // namespace win::detail
