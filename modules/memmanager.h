// The block cache: holds every byte written to it, keyed by its offset in the owner's source,
// in memory up to a byte budget and beyond it in a spill file ("QV_<hex>.tmp" in "QVCache" under
// the temporary folder). Reads return cached bytes and ask the owner's source for the rest.
// Nothing is evicted; data leaves only through SetSize or destruction.
//
// Blocks are exactly the extents written: a write over existing blocks overwrites them in place
// and stores only the gaps as new blocks, e.g. 100 bytes at 50 over a block 0..99 overwrite
// 50..99 and add a block 100..149. The budget is tested per new block, so a large block may go
// to the spill file while a later small one still fits in memory.
#pragma once

#include "diskimage.h"

#include <map>

namespace NMEM {

using namespace NQVModule;

// The spill file of one cache: positioned I/O state, path, handle and its own lock (taken
// inside the cache lock).
class CSpillFile : public CDiskImageIOBase {
 public:
  CSpillFile();
  ~CSpillFile();
  // Creates the file in the cache folder; FALSE with the last error set on failure.
  BOOL Create(BOOL unbuffered);
  HRESULT Append(const void* data, ULONG length, ULONGLONG* location);
  HRESULT WriteAtPos(ULONGLONG location, const void* data, ULONG length);
  HRESULT ReadAtPos(ULONGLONG location, void* buffer, ULONG length);
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  const std::u16string& Path() const { return path_; }

 private:
  std::u16string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  ULONG unbuffered_ = 0;
  CRITICAL_SECTION lock_;
};

// The cache folder with a trailing backslash; FALSE with the last error when the temporary path
// cannot be had.
BOOL GetCacheFolder(std::u16string* folder);

class CMemManager : public IQVModuleCallback,
                    public IQVModuleMemManager,
                    public IQVModuleCacheFileClear,
                    public CUnknown {
 public:
  CMemManager();
  ~CMemManager() override;

  // IUnknown
  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleCallback), JX_IFACE(IQVModuleMemManager), JX_IFACE(IQVModuleCacheFileClear))

  // IQVModuleCallback
  HRESULT SetCallback(IUnknown* owner) override;

  // IQVModuleMemManager
  HRESULT Write(ULONGLONG offset, ULONG length, const void* data) override;
  HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG context) override;
  HRESULT SetSize(ULONGLONG size) override;
  HRESULT SetMemoryLimit(ULONGLONG bytes) override;
  HRESULT SetUsageCounter(ULONGLONG* counter) override;
  HRESULT SetCacheMode(ULONG mode) override;
  HRESULT IsEmpty() override;

  // IQVModuleCacheFileClear
  HRESULT ClearCacheFiles() override;

  // For tests: the spill file's path (empty until created) and the number of blocks by kind.
  std::u16string SpillPath();
  void CountBlocks(ULONG* inMemory, ULONG* spilled);

 private:
  enum : ULONG { kMemory = 1, kSpilled = 2 };
  struct Block {
    ULONG kind;
    ULONGLONG location;  // heap address (kMemory) or spill file offset (kSpilled)
    ULONG length;
    BYTE* memory() const { return reinterpret_cast<BYTE*>(static_cast<uintptr_t>(location)); }
  };
  using BlockMap = std::map<ULONGLONG, Block>;

  BlockMap::iterator FirstBlockOf(ULONGLONG offset);
  HRESULT StoreBlock(ULONGLONG offset, ULONG length, const BYTE* data);
  HRESULT CopyIntoBlock(const Block& block, ULONG position, const BYTE* data, ULONG length);
  HRESULT CopyFromBlock(const Block& block, ULONG position, BYTE* out, ULONG length);
  bool ReserveMemory(ULONG length);
  void ReturnMemory(ULONGLONG length);

  BlockMap blocks_;
  CRITICAL_SECTION lock_;
  ULONGLONG memoryLimit_ = 0x20000000;
  ULONGLONG ownUsage_ = 0;
  ULONGLONG* usage_ = &ownUsage_;
  ULONG spillMode_ = 1;
  CSpillFile* spill_ = nullptr;
  IQVModuleMemManagerCallback* source_ = nullptr;  // not counted: the owner outlives its cache
};

HRESULT CreateMemManager(REFCLSID classId, void** out);

}  // namespace NMEM
