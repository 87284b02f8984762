// The VMDK image: a text descriptor with flat or sparse extents, or a sparse extent carrying its
// own descriptor, and its snapshot chain down to the base disk. Reads go through the chain from
// the top; writes go to the top image only, allocating whole grains there with the sectors they
// do not cover copied from the lower images.
//
// A new grain's data is written before the grain tables that point to it, so an interrupted
// write never shows zeros in place of the parent's data. Positions read from the files (grain
// directory, tables, grains, embedded descriptor) are checked against the files before use.
#pragma once

#include "diskimage.h"

#include <string>
#include <vector>

namespace NVMDK {

using namespace NQVModule;

struct VmdkExtent {
  BYTE* window = nullptr;
  ULONG windowBytes = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::u16string path;
  ULONG type = 0;  // 5 sparse, 6 flat
  ULONG readOnly = 1;
  ULONG firstSector = 0;
  ULONG sectorCount = 0;
  ULONG grainSize = 0;
  ULONGLONG tableOffset = 0;
  ULONGLONG redundantTableOffset = 0;
  ULONGLONG descriptorOffset = 0;
  ULONGLONG descriptorSize = 0;
  ULONGLONG windowFirst = 0;
  ULONGLONG windowLast = 0;  // exclusive
  // Flat extents: where the data starts in the file, in bytes.
  ULONGLONG dataOffset = 0;
  BOOL unbuffered = FALSE;
  bool hasRedundant = false;
  ULONGLONG fileSize = 0;
  ULONG grains = 0;
  // Sparse extents: grains placed over the file's own structures or over another grain.
  COverlappingBlocks overlapping;
};

struct VmdkLink {
  std::vector<VmdkExtent> extents;
  ULONG totalSectors = 0;
  ULONG readOnly = 0;
  std::u16string descriptorPath;
  ULONG cid = 0;
  ULONG parentCid = 0;
  ULONG createType = 0;
};

class CVMDKImage : public CFileDiskImage {
 public:
  CVMDKImage() = default;
  ~CVMDKImage() override;

  // CDiskImageBase
  HRESULT ReopenReadOnly() override;
  HRESULT QueryWriteAccess() override;
  // Reads change nothing: grain table windows and the chain are only changed by writes.
  bool ConcurrentReads() const override { return true; }

 private:
  HRESULT OpenImage(const WCHAR* path) override;
  HRESULT ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) override;
  HRESULT WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) override;
  void Close();
  HRESULT ReadDescriptorFile(const std::u16string& path);
  HRESULT ParseDescriptor(const std::string& text, const std::u16string& ownPath, bool embedded);
  HRESULT ParseExtentLine(size_t link, const char* line, const std::u16string& ownPath, bool embedded);
  HRESULT ResolveName(const char* line, const std::u16string& ownPath, std::u16string* name);
  HRESULT OpenSparse(VmdkExtent& e, ULONG count);
  HRESULT LoadWindows();
  HRESULT GrainEntry(VmdkExtent& e, ULONGLONG grain, ULONG* entry);
  // Reads from one link; stops at the first grain it does not hold (*missing sectors of it).
  HRESULT LinkRead(size_t level, ULONGLONG sector, ULONG count, BYTE* out, ULONG* done, ULONG* missing);
  HRESULT ReadFrom(size_t level, ULONGLONG sector, ULONG count, BYTE* out);
  HRESULT WriteRange(ULONGLONG sector, ULONG count, const BYTE* data);

  std::vector<VmdkLink> links_;
  std::vector<std::u16string> paths_;
  ULONG extentSubstituted_ = 0;
  BYTE* work_ = nullptr;
  ULONG workSize_ = 0;
};

}  // namespace NVMDK
