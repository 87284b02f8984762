// The VHD image: dynamically expanding and fixed disks, possibly continued in part files
// (disk.v01 ... disk.v64), served to the disk image base as 512-byte sectors.
//
// The parts form one address space by their recorded sizes. Nothing is written to a file until
// a write reaches the disk: a footer repaired from its head copy is written then, so an image
// opened read-only stays untouched. Positions read from the file (block map entries, header
// offsets) are checked against the image before use; a damaged image gives ERR_VHD_FILE_DAMAGED.
#pragma once

#include "diskimage.h"

#include <string>
#include <vector>

namespace NVHD {

using namespace NQVModule;

struct VhdPartFile {
  HANDLE file;
  ULONGLONG size;
  BOOL unbuffered;
};

class CVHDImage : public CFileDiskImage {
 public:
  CVHDImage() = default;
  ~CVHDImage() override;

  // CDiskImageBase
  HRESULT ReopenReadOnly() override;
  // Reads change nothing: the block table window and the parts are only changed by writes.
  bool ConcurrentReads() const override { return true; }

 private:
  HRESULT OpenImage(const WCHAR* path) override;
  HRESULT ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) override;
  HRESULT WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) override;
  void Close();
  HRESULT OpenPart(const WCHAR* path, VhdPartFile* part, DWORD* error);
  HRESULT ReadFooter(ULONG part, ULONGLONG offset, BYTE* footer);
  HRESULT LoadWindow();
  ULONGLONG TotalSize() const;
  // The address space of the parts.
  HRESULT RawRead(ULONGLONG offset, void* buffer, ULONG length);
  HRESULT RawWrite(ULONGLONG offset, const void* data, ULONG length);
  HRESULT ContinueInNewPart(ULONGLONG offset, const BYTE* data, ULONG length, HRESULT failure);
  // Dynamic disks.
  HRESULT BlockEntry(ULONG index, ULONG* entry);
  HRESULT AllocateBlock(ULONG index, ULONG* entry);
  HRESULT WriteBlockPiece(ULONG index, ULONG sectorInBlock, ULONG count, const BYTE* data);
  HRESULT FindOverlappingBlocks(ULONGLONG headerAt);

  ULONG diskType_ = 0;
  ULONG blockSize_ = 0x200000;
  ULONG sectorsPerBlock_ = 0x200000 / 512;
  ULONG bitmapSectors_ = 1;
  ULONG maxEntries_ = 0;
  ULONGLONG blockMapOffset_ = 0;
  COverlappingBlocks overlapping_;
  // Fixed disks: the sectors before the footer.
  ULONGLONG dataBytes_ = 0;
  BYTE* window_ = nullptr;
  LONGLONG windowFirst_ = -1;
  LONGLONG windowLast_ = -1;
  std::vector<VhdPartFile> parts_;
  std::u16string basePath_;
  std::vector<std::u16string> partPaths_;
  // The footer in use; written over the last sector on the first write when it came from the
  // head copy.
  BYTE footer_[512] = {};
  bool repairFooter_ = false;
  BYTE* work_ = nullptr;
  ULONG workSize_ = 0;
};

}  // namespace NVHD
