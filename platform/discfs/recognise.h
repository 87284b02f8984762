// Whether a disc holds a UDF volume, shared by jxdisc and the bridge that chooses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace discfs {

// Whether the image's volume recognition sequence names a UDF volume (NSR02 or NSR03 between
// BEA01 and TEA01), read through `read(offset, buffer, length)`.
template <typename ReadAt>
bool HasUdf(ReadAt read) {
  bool extended = false;
  unsigned char d[8];
  for (int i = 0; i < 64; ++i) {
    if (!read(32768 + uint64_t{2048} * i, d, sizeof d)) return false;
    const std::string id(reinterpret_cast<const char*>(d + 1), 5);
    if (id == "BEA01") extended = true;
    else if (id == "TEA01") extended = false;
    else if (extended && (id == "NSR02" || id == "NSR03")) return true;
    else if (id != "CD001" && id != "BOOT2" && id != "CDW02") return false;
  }
  return false;
}

}  // namespace discfs
