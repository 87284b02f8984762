// Where the NTFS template's regions lie on the disk, for the seven volume sizes 512 MiB << i
// (i = 0..6). Shared by the formatter and the template generator, which builds each volume so
// that its metadata lies exactly here.
//
// The template (unpacked): two common records, then seven groups, each a u32 group length
// followed by eight records; a record is a u32 byte length followed by its bytes.
#pragma once

#include <cstdint>

namespace NVOL {

constexpr int kNtfsSizes = 7;
constexpr uint64_t kNtfsSmallest = 512ull << 20;

// Columns of the placement table.
enum NtfsColumn {
  kColUpcase,
  kColAttrDef,
  kColSecurity,
  kColLogFile,
  kColMftBitmap,
  kColMftRecords,
  kColRecord5,  // the MFT mirror; in the 2 GiB group further MFT records
  kColBitmap,
  kColRootIndex,
  kColSecurityIndex,
  kNtfsColumns
};

constexpr uint64_t kNtfsPlacement[kNtfsSizes][kNtfsColumns] = {
    {0x1002BE00, 0xAAA8A00, 0xEAAC000, 0xA618A00, 0xAAAA800, 0xAAAAA00, 0xFFFFE00, 0x1000BE00, 0x10009C00,
     0x1000AC00},
    {0x2002C000, 0x15553400, 0x1D558000, 0x14E33400, 0x15555000, 0x15555400, 0x1FFFFC00, 0x2000C000, 0x20009C00,
     0x2000AC00},
    {0x40030800, 0x3FFFE000, 0x20000000, 0x3F3BE000, 0x3FFFF800, 0x40000000, 0x10000000, 0x40010800, 0x4000E000,
     0x4000F000},
    {0x8002C000, 0x3FFFE000, 0x60000000, 0x3E982000, 0x3FFFF000, 0x40000000, 0x7FFFF000, 0x8000C000, 0x80009000,
     0x8000A000},
    {0x10004C000, 0xBFFFE000, 0x2000, 0xBD506000, 0xBFFFF000, 0xC0000000, 0xFFFFF000, 0x10000C000, 0x100009000,
     0x10000A000},
    {0x20008C000, 0xBFFFE000, 0x2000, 0xBBFFE000, 0xBFFFF000, 0xC0000000, 0x1FFFFF000, 0x20000C000, 0x200009000,
     0x20000A000},
    {0x40010C000, 0xBFFFE000, 0x2000, 0xBBFFE000, 0xBFFFF000, 0xC0000000, 0x3FFFFF000, 0x40000C000, 0x400009000,
     0x40000A000},
};

struct NtfsGroup {
  uint32_t sectorsPerCluster;
  uint64_t totalSectors;
  uint64_t mftCluster, mirrorCluster;
  uint32_t mftRecordsLength, record5Length, bitmapLength, securityIndexLength;
};

constexpr NtfsGroup kNtfsGroups[kNtfsSizes] = {
    {1, 1048575, 349525, 524287, 32768, 4096, 131072, 4608},
    {2, 2097151, 349525, 524287, 32768, 4096, 131072, 5120},
    {4, 4194303, 524288, 524296, 20480, 16384, 131072, 6144},
    {8, 8388607, 262144, 524287, 32768, 4096, 131072, 8192},
    {8, 16777215, 786432, 1048575, 32768, 4096, 262144, 8192},
    {8, 33554431, 786432, 2097151, 32768, 4096, 524288, 8192},
    {8, 67108863, 786432, 4194303, 32768, 4096, 1048576, 8192},
};

constexpr uint32_t kNtfsBootLength = 8192;
constexpr uint32_t kNtfsLogLength = 2u << 20;
constexpr uint32_t kNtfsMftBitmapLength = 512;
constexpr uint32_t kNtfsRootIndexLength = 4096;
constexpr uint32_t kNtfsAttrDefLength = 2560;
constexpr uint32_t kNtfsSecurityLength = 262656;
constexpr uint32_t kNtfsUpcaseLength = 131072;
constexpr uint32_t kNtfsWorkBuffer = 0x1100000;

// The record lengths of group i, in template order (records 1 to 8).
inline void NtfsRecordLengths(int i, uint32_t lengths[8]) {
  const NtfsGroup& g = kNtfsGroups[i];
  uint32_t l[8] = {kNtfsBootLength,   kNtfsLogLength,   kNtfsMftBitmapLength, g.mftRecordsLength,
                   g.record5Length,   g.bitmapLength,   kNtfsRootIndexLength, g.securityIndexLength};
  for (int k = 0; k < 8; ++k) lengths[k] = l[k];
}

// FAT32 boot region: sectors 0 to 8.
constexpr uint32_t kFat32RegionLength = 4608;

}  // namespace NVOL
