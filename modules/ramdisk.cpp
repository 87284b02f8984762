/*
 * Serves a RAM disk whose size comes from the host's parameters, or 0x20000000 bytes when the host
 * offers none. The disk is split into chunks that get storage only when first written. Memory is
 * carved from calloc'd slabs while the host's memory budget allows. Once the budget is reached or
 * an allocation fails, chunks go to slots in a spill file that grows by one chunk at a time. A
 * chunk lives in exactly one of the two places; chunks never written read as zeros. Until Open
 * succeeds chunkCount_ is zero, so every read and write is refused by its bounds check.
 */
#include "ramdisk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace NRAM {

CRAMDisk::~CRAMDisk() {
  // chunks_ entries point into the slabs, so only the slabs are freed.
  delete spill_;  // closes and deletes the file
  for (BYTE* slab : slabs_) std::free(slab);
}

HRESULT CRAMDisk::QueryInterface(REFIID riid, void** out) {
  return QueryInterfaceFromTable(this, riid, out,
                                 {JX_IFACE(IQVModuleDiskImage), JX_IFACE(IQVModuleBase), JX_IFACE(IQVModuleCallback),
                                  JX_IFACE(IQVModuleDiskIOControl)});
}

HRESULT CRAMDisk::Open(const WCHAR* path) {
  // Only an empty or null path is accepted.
  if (path && *path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  if (open_) return E_FAIL;  // opened once only
  ULONGLONG size = 0x20000000;
  ULONG kind = 1;
  IQVQvtGenerationCallback* parameters = nullptr;
  if (HostAs(IID_IQVQvtGenerationCallback, &parameters) == S_OK) {
    HRESULT hr = parameters->GetQvtParameters(&size, &kind);
    parameters->Release();
    if (hr != S_OK || size == 0) return S_FALSE;
    // Guards the rounding below, so that a size of 1000, for example, becomes 1024 without
    // wrapping.
    if (size > ~0ull - 511) return S_FALSE;
    size = (size + 511) & ~511ull;
  }
  ULONGLONG chunks = (size + kChunkSize - 1) / kChunkSize;
  // The readable range is whole chunks, so the last chunk may extend past size_.
  if (chunks > kMaxChunks) return S_FALSE;
  try {
    chunks_.assign(static_cast<size_t>(chunks), nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  chunkCount_ = static_cast<ULONG>(chunks);
  IQVModuleMemCacheCallback* memory = nullptr;
  if (HostAs(IID_IQVModuleMemCacheCallback, &memory) == S_OK) {
    ULONGLONG bytes = 0;
    HRESULT hr = memory->GetMemCacheSize(&bytes);
    memory->Release();
    if (hr != S_OK) return hr;
    budget_ = bytes;
  }
  size_ = size;
  // Set before formatting, so a failing format still leaves a second Open refused.
  open_ = 1;
  return FormatNewVolume(static_cast<IQVModuleDiskImage*>(this), kind, size);
}

// S_FALSE means no memory can be had and the caller should use the file.
HRESULT CRAMDisk::ChunkMemory(ULONG chunk, BYTE** memory) {
  *memory = chunks_[chunk];
  if (*memory) return S_OK;
  if (!slab_) {
    // A 64-bit test: a budget near 4 GiB must not wrap.
    if (slabsFailed_ || (static_cast<ULONGLONG>(slabs_.size()) + 1) * kSlabSize > budget_) return S_FALSE;
    BYTE* slab = static_cast<BYTE*>(std::calloc(1, kSlabSize));
    if (!slab) {
      slabsFailed_ = true;  // the chunk goes to the file instead
      return S_FALSE;
    }
    try {
      slabs_.push_back(slab);
    } catch (const std::bad_alloc&) {
      std::free(slab);
      slabsFailed_ = true;
      return S_FALSE;
    }
    slab_ = slab;
    slabUsed_ = 0;
  }
  *memory = chunks_[chunk] = slab_ + slabUsed_;
  slabUsed_ += kChunkSize;
  // Relies on kSlabSize being a whole number of chunks. The next chunk then starts a new slab.
  if (slabUsed_ == kSlabSize) slab_ = nullptr;
  return S_OK;
}

HRESULT CRAMDisk::ChunkSlot(ULONG chunk, ULONG* slot) {
  if (!spill_) {
    if (chunkCount_ > kMaxChunks) return S_FALSE;
    auto* file = new (std::nothrow) NMEM::CSpillFile;
    if (!file) return E_OUTOFMEMORY;
    try {
      // The slot table covers every chunk and starts with all entries kNoSlot.
      slots_.assign(chunkCount_, kNoSlot);
    } catch (const std::bad_alloc&) {
      delete file;
      return E_OUTOFMEMORY;
    }
    if (!file->Create(TRUE)) {
      HRESULT hr = HResultFromLastError();
      delete file;
      // A last error that is not a failure code is reported as E_FAIL.
      return FAILED(hr) ? hr : E_FAIL;
    }
    spill_ = file;
    fileLength_ = 0;
  }
  if (slots_[chunk] == kNoSlot) {
    // One zero sector at the end of the new slot extends the file by a whole chunk.
    static const BYTE kZeroSector[512] = {};
    // Writing only the slot's last sector lengthens the file, and the bytes before it read back as
    // zeros.
    HRESULT hr = spill_->WriteAtPos(fileLength_ + kChunkSize - 512, kZeroSector, 512);
    if (hr != S_OK) return hr;
    // Slots are numbered in order of allocation; for example, the first slot gets number 0 and its
    // zero sector is written at kChunkSize-512.
    slots_[chunk] = static_cast<ULONG>(fileLength_ / kChunkSize);
    fileLength_ += kChunkSize;
  }
  *slot = slots_[chunk];
  return S_OK;
}

HRESULT CRAMDisk::ReadSectors(ULONG firstSector, ULONG count, void* buffer) {
  if (!buffer) return E_INVALIDARG;
  if (static_cast<ULONGLONG>(firstSector) + count > static_cast<ULONGLONG>(chunkCount_) * kChunkSectors)
    return E_INVALIDARG;
  BYTE* out = static_cast<BYTE*>(buffer);
  ULONGLONG sector = firstSector;
  ULONG left = count;
  while (left > 0) {
    ULONG chunk = static_cast<ULONG>(sector / kChunkSectors);
    ULONG position = static_cast<ULONG>(sector % kChunkSectors) * 512;
    // Each pass covers the rest of one chunk or the remaining sectors, whichever is less.
    ULONG bytes = std::min<ULONG>(kChunkSize - position, left * 512);
    if (BYTE* memory = chunks_[chunk]) {
      std::memcpy(out, memory + position, bytes);
    } else if (spill_ && slots_[chunk] != kNoSlot) {
      HRESULT hr = spill_->ReadAtPos(static_cast<ULONGLONG>(slots_[chunk]) * kChunkSize + position, out, bytes);
      if (hr != S_OK) return hr;
    } else {
      std::memset(out, 0, bytes);
    }
    out += bytes;
    sector += bytes / 512;
    left -= bytes / 512;
  }
  return S_OK;
}

HRESULT CRAMDisk::WriteSectors(ULONG firstSector, ULONG count, const void* data) {
  if (!data) return E_INVALIDARG;
  if (static_cast<ULONGLONG>(firstSector) + count > static_cast<ULONGLONG>(chunkCount_) * kChunkSectors)
    return E_INVALIDARG;
  const BYTE* in = static_cast<const BYTE*>(data);
  ULONGLONG sector = firstSector;
  ULONG left = count;
  while (left > 0) {
    ULONG chunk = static_cast<ULONG>(sector / kChunkSectors);
    ULONG position = static_cast<ULONG>(sector % kChunkSectors) * 512;
    ULONG bytes = std::min<ULONG>(kChunkSize - position, left * 512);
    BYTE* memory = nullptr;
    // A chunk already in the file stays there. Otherwise memory is tried first, and S_FALSE from
    // ChunkMemory leaves memory null and sends the data to the file.
    HRESULT hr = (spill_ && slots_[chunk] != kNoSlot) ? S_FALSE : ChunkMemory(chunk, &memory);
    if (FAILED(hr)) return hr;
    if (memory) {
      std::memcpy(memory + position, in, bytes);
    } else {
      ULONG slot = 0;
      // Any result but S_OK, including S_FALSE, ends the write with the earlier chunks already
      // stored.
      if ((hr = ChunkSlot(chunk, &slot)) != S_OK) return hr;
      hr = spill_->WriteAtPos(static_cast<ULONGLONG>(slot) * kChunkSize + position, in, bytes);
      if (hr != S_OK) return hr;
    }
    in += bytes;
    sector += bytes / 512;
    left -= bytes / 512;
  }
  return S_OK;
}

ULONG CRAMDisk::ChunksInMemory() const {
  ULONG n = 0;
  for (BYTE* c : chunks_) n += c ? 1 : 0;
  return n;
}

ULONG CRAMDisk::ChunksInFile() const {
  ULONG n = 0;
  for (ULONG s : slots_) n += s != kNoSlot ? 1 : 0;
  return n;
}

namespace {
HRESULT create_ram_disk(REFCLSID, void** out) { return CreateObject<CRAMDisk, IQVModuleDiskImage>(out); }
}  // namespace

JX_MODULE_CLASS(0x0005, create_ram_disk);

}  // namespace NRAM
