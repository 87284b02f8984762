// The partition parser: reads the partition layout of a virtual hard disk through the disk
// image's own sector reader (IQVModulePartParserCallback) and fills the image's flat list of
// partitions: primary MBR entries, the logical drives of extended chains and the simple volumes
// of a dynamic disk. It keeps no result of its own; the image owns the list.
//
// Damaged layouts end with an error, never a read outside a buffer: an extended chain that comes
// back to a boot record it has read, database positions outside the database, record fields
// outside their record. Partitions whose start or length does not fit 32 bits are not offered,
// nor are dynamic-disk partitions that the database places on another disk of the group.
#pragma once

#include "jxmodule.h"

#include <vector>

namespace NPART {

using namespace NQVModule;

// Big-endian field readers, shared by the formats that store their numbers that way.
inline USHORT ReadBE16(const BYTE* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
inline ULONG ReadBE32(const BYTE* p) {
  return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) |
         p[3];
}
inline ULONGLONG ReadBE64(const BYTE* p) {
  return (static_cast<ULONGLONG>(ReadBE32(p)) << 32) | ReadBE32(p + 4);
}
inline void WriteBE32(BYTE* p, ULONG v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

// Little-endian ones, for the formats stored the other way.
inline ULONG ReadLE32(const BYTE* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24);
}
inline ULONGLONG ReadLE64(const BYTE* p) { return ReadLE32(p) | (static_cast<ULONGLONG>(ReadLE32(p + 4)) << 32); }
inline void WriteLE32(BYTE* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// File-system class of a partition type byte: 1 FAT12/FAT32, 4 FAT16, 7 NTFS, 0x83 Linux
// (ext2/3/4), 0 other.
ULONG FsClassOfType(ULONG type);

struct LdmVolumeRecord {
  ULONG objectId;
  ULONG childCount;
  ULONGLONG size;
  ULONG partitionType;
};
struct LdmComponentRecord {
  ULONG objectId;
  ULONG childCount;
  ULONG parentId;
};
struct LdmPartitionRecord {
  ULONG objectId;
  ULONGLONG start;
  ULONGLONG volumeOffset;
  ULONGLONG size;
  ULONG parentId;
  ULONG diskId;
};
struct LdmDiskRecord {
  ULONG objectId;
  char identifier[64];
};

class CPartParser : public IQVModuleCallback, public IQVModulePartParser, public CUnknown {
 public:
  ~CPartParser() override;

  // IUnknown
  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleCallback), JX_IFACE(IQVModulePartParser))
  // IQVModuleCallback
  HRESULT SetCallback(IUnknown* host) override;
  // IQVModulePartParser
  HRESULT SetResultList(PartitionRecordList* records) override;
  HRESULT Parse() override;

 private:
  HRESULT ParseLayout();
  HRESULT ReadSectors(ULONG first, ULONG count, void* buffer);
  void ReportError(HRESULT code);
  HRESULT WalkExtended(ULONG base);
  HRESULT DecodeDynamicDisk();
  HRESULT DecodeRecord(const BYTE* record, ULONG size);
  void ResolveVolumes(ULONGLONG logicalDiskStart);
  void Append(ULONG type, ULONGLONG first, ULONGLONG count);

  PartitionRecordList* records_ = nullptr;
  IUnknown* host_ = nullptr;
  // This disk's identifier from its private header (text, zero-filled).
  char diskIdentifier_[65] = {};
  std::vector<LdmVolumeRecord> volumes_;
  std::vector<LdmComponentRecord> components_;
  std::vector<LdmPartitionRecord> partitions_;
  std::vector<LdmDiskRecord> disks_;
};

}  // namespace NPART
