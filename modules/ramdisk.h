// The RAM disk: a blank disk of the host's size held in 64 KiB chunks carved from 1 MiB slabs
// within a memory budget, the chunks beyond the budget in a spill file like the block cache's
// (owner-only, deleted with the disk). Formatted FAT32 or NTFS when opened; its contents go with
// the object.
//
// A chunk lives in exactly one place: memory, a slot of the spill file, or nowhere (zeros).
// Nothing moves between memory and the file. It opens only with an empty path, so the format
// probe passes file paths on to the other classes.
#pragma once

#include "diskimage.h"
#include "memmanager.h"

#include <vector>

namespace NRAM {

using namespace NQVModule;

constexpr ULONG kChunkSize = 0x10000;
constexpr ULONG kChunkSectors = kChunkSize / 512;
constexpr ULONG kSlabSize = 0x100000;
constexpr ULONG kMaxChunks = 0xA00000;
constexpr ULONG kNoSlot = 0xFFFFFFFF;

class CRAMDisk : public CDiskImageBase, public IQVModuleBase {
 public:
  CRAMDisk() = default;
  ~CRAMDisk() override;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IQVModuleBase
  HRESULT Open(const WCHAR* path) override;

  // Disk image hooks
  HRESULT ReadSectors(ULONG firstSector, ULONG count, void* buffer) override;
  HRESULT WriteSectors(ULONG firstSector, ULONG count, const void* data) override;
  HRESULT ReopenReadOnly() override { return S_OK; }
  // Reads only look at the chunk and slot tables; the spill file has its own lock.
  bool ConcurrentReads() const override { return true; }

  // For tests: where the chunks are, and the spill file's path (empty until made).
  ULONG ChunksInMemory() const;
  ULONG ChunksInFile() const;
  std::u16string SpillPath() const { return spill_ ? spill_->Path() : std::u16string(); }

 private:
  HRESULT ChunkMemory(ULONG chunk, BYTE** memory);
  HRESULT ChunkSlot(ULONG chunk, ULONG* slot);

  std::vector<BYTE*> chunks_;
  ULONG chunkCount_ = 0;
  BYTE* slab_ = nullptr;
  ULONG slabUsed_ = 0;
  ULONGLONG budget_ = 0xA00000;
  std::vector<BYTE*> slabs_;
  bool slabsFailed_ = false;
  // Spill file.
  NMEM::CSpillFile* spill_ = nullptr;
  std::vector<ULONG> slots_;
  ULONGLONG fileLength_ = 0;
};

}  // namespace NRAM
