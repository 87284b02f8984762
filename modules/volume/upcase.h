// The NTFS upper-case table ($UpCase): 65,536 UTF-16 code units, each mapped to its upper case.
#pragma once

#include <cstdint>

namespace NVOL {

constexpr uint32_t kUpcaseEntries = 0x10000;

// Fills table[0, 65536) (little-endian UTF-16 code units as stored on disk).
void BuildNtfsUpcase(uint16_t* table);

}  // namespace NVOL
