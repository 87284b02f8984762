// The VDI image and its chain of differencing images down to the base image. Reads fall through
// blocks a layer does not hold to its parent; writes go to the top image only, whole blocks
// copied from the parents on first write.
//
// A new block goes after every block the top image already holds (the header's allocated count
// may be stale), its data is written before the block-map entry that points to it, and entries
// and positions read from the files are checked against them before use.
#pragma once

#include "diskimage.h"

#include <string>
#include <vector>

namespace NVDI {

using namespace NQVModule;

// An image identifier as stored (little-endian GUID layout).
struct VdiId {
  BYTE bytes[16];
};

struct VdiLayer {
  HANDLE file = INVALID_HANDLE_VALUE;
  BYTE* window = nullptr;
  ULONG allocated = 0;
  ULONG blockSize = 0;
  ULONG sectorsPerBlock = 0;
  ULONG extra = 0;
  ULONGLONG blockMapOffset = 0;
  ULONGLONG dataOffset = 0;
  ULONGLONG windowFirst = 0;
  ULONGLONG windowLast = 0;  // inclusive
  ULONG layout = 1;          // 0 old, 1 current
  ULONG blockCount = 0;
  ULONGLONG diskSize = 0;
  ULONGLONG fileSize = 0;
  BOOL unbuffered = FALSE;
  ULONG nextBlock = 0;  // top image: where the next new block goes
};

class CVDIImage : public CFileDiskImage {
 public:
  CVDIImage() = default;
  ~CVDIImage() override;

  // CDiskImageBase
  HRESULT ReopenReadOnly() override;
  HRESULT QueryWriteAccess() override;
  // Reads change nothing: block map windows and layers are only changed by writes.
  bool ConcurrentReads() const override { return true; }

 private:
  HRESULT OpenImage(const WCHAR* path) override;
  HRESULT ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) override;
  HRESULT WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) override;
  void Close();
  HRESULT OpenChain(const WCHAR* path);
  HRESULT CheckHeader(const BYTE* h, VdiLayer* layer, VdiId* creation, VdiId* modification, VdiId* parent,
                      VdiId* parentModification);
  HRESULT FindTopBlocks();
  HRESULT LoadWindows();
  HRESULT BlockEntry(VdiLayer& layer, ULONGLONG block, ULONG* entry);
  HRESULT ReadLevel(size_t level, ULONGLONG sector, ULONG count, BYTE* out);
  HRESULT StoreEntry(ULONGLONG block, ULONG entry);
  HRESULT AllocateBlock(ULONGLONG block, ULONG within, const BYTE* data, ULONG bytes);
  HRESULT WritePiece(ULONGLONG block, ULONG within, ULONG count, const BYTE* data);

  std::u16string topPath_;
  BYTE* blockBuffer_ = nullptr;
  ULONG blockBufferSize_ = 0;
  std::vector<VdiLayer> layers_;
  COverlappingBlocks overlapping_;  // of the top layer, the one written
};

}  // namespace NVDI
