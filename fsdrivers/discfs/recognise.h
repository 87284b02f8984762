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
  // Descriptors start at sector boundaries: 2048 bytes apart, or 4096 on 4 KiB sectors.
  for (uint64_t stride : {2048, 4096}) {
    bool extended = false;
    unsigned char d[8];
    for (int i = 0; i < 64; ++i) {
      if (!read(32768 + stride * i, d, sizeof d)) break;
      const std::string id(reinterpret_cast<const char*>(d + 1), 5);
      if (id == "BEA01") extended = true;
      else if (id == "TEA01") extended = false;
      else if (extended && (id == "NSR02" || id == "NSR03")) return true;
      else if (id != "CD001" && id != "BOOT2" && id != "CDW02") break;
    }
  }
  return false;
}

}  // namespace discfs
