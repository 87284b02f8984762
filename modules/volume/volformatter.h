// The volume formatter: writes a new, empty FAT32 or NTFS file system onto a blank disk from
// templates stored packed in the library, patching the fields that depend on the size. Every
// sector it does not write must read as zeros (a new QVT image, a RAM disk).
//
// Edge cases: FAT32 from 64 MiB to 32 GiB; where the sectors per cluster that the size table
// gives would leave fewer than 65,525 clusters (just above 64, 128 and 256 MiB), they are halved
// until there are enough, since fewer clusters read as FAT16 elsewhere. NTFS only at 512 MiB
// << 0..6. Serials come from the system's random source, so no two volumes share one; the NTFS
// backup boot sector goes to the disk's last sector.
#pragma once

#include "jxmodule.h"

namespace NVOL {

using namespace NQVModule;

constexpr ULONGLONG kFat32Min = 0x4000000;
constexpr ULONGLONG kFat32Max = 0x800000000;
constexpr ULONG kFat32MinClusters = 65525;
constexpr ULONG kFat32Reserved = 32;

// Sectors per cluster and FAT length in sectors of a FAT32 volume of `sectors` sectors.
void Fat32Geometry(ULONGLONG sectors, ULONG* sectorsPerCluster, ULONG* fatSectors);

// Unpacks one of the library's templates ("FAT32" or "NTFS") into out[0, capacity), or only its
// first `enough` bytes or a little more when that is not 0. S_FALSE when it is missing or does
// not unpack.
HRESULT UnpackTemplate(const WCHAR* name, BYTE* out, size_t capacity, size_t* length, size_t enough = 0);

class CVolFormatter : public IQVModuleVolFormatter, public IQVModuleCallback, public CUnknown {
 public:
  ~CVolFormatter() override;

  // IUnknown
  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleVolFormatter), JX_IFACE(IQVModuleCallback))
  // IQVModuleVolFormatter
  HRESULT FormatFat32(ULONGLONG size) override;
  HRESULT FormatNtfs(ULONGLONG size) override;
  // IQVModuleCallback: the disk to format.
  HRESULT SetCallback(IUnknown* disk) override;

 private:
  HRESULT WriteAt(ULONGLONG offset, const void* data, ULONG length);

  IQVModuleDiskImage* target_ = nullptr;
};

}  // namespace NVOL
