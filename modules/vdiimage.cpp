/*
 * Opens a VDI image together with its chain of parent images, reads disk sectors by falling
 * through the layers, and writes sectors into the top image only. OpenImage sets the order.
 * OpenChain validates each header from the top image down to the base. FindTopBlocks scans the top
 * block map for free space and shared data. A partition is then chosen, and LoadWindows caches
 * each layer's block-map slice for it. ReadLevel recurses through layers_ by index, with layer 0
 * as the top. WritePiece fills new blocks from the parents through blockBuffer_, and AllocateBlock
 * stores them in the top file, its block map and its window.
 */
#include "vdiimage.h"

#include "partparser.h"

#include <win/file.h>
#include <win/printf.h>
#include <win/string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace NVDI {

namespace {

using NPART::ReadLE32;
using NPART::ReadLE64;
using NPART::WriteLE32;

constexpr ULONG kSector = 512;
// Value the header must carry at offset 0x40 for the file to be taken as a VDI image at all.
constexpr ULONG kSignature = 0xBEDA107F;
// Block-map entry for a block this layer does not hold: ReadLevel falls through to the next layer
// for it.
constexpr ULONG kNotHere = 0xFFFFFFFF;
// Block-map entry for a block that reads as zeros with no data in the file; FindTopBlocks skips
// any entry at or above this value.
constexpr ULONG kZero = 0xFFFFFFFE;
// Limit on how many images OpenChain follows in one chain before refusing it.
constexpr ULONG kMaxChain = 1024;

// Zero is excluded explicitly, since 0 & (0 - 1) is also 0.
bool is_power_of_two(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }
// OpenChain treats an all-zero identifier as absent: it ends the chain and skips the matching
// checks.
bool is_zero(const VdiId& id) {
  for (BYTE b : id.bytes)
    if (b) return false;
  return true;
}
bool same(const VdiId& a, const VdiId& b) { return memcmp(a.bytes, b.bytes, 16) == 0; }
// Copies the 16 bytes out, so a header field at any alignment can be read.
VdiId id_at(const BYTE* p) {
  VdiId id;
  memcpy(id.bytes, p, 16);
  return id;
}
// Used to spot writes of zeros, which WritePiece can store as kZero entries instead of data.
bool all_zero(const BYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

// Close releases every layer's handle and window; the block buffer is kept across reopens and
// freed only here.
CVDIImage::~CVDIImage() {
  Close();
  free(blockBuffer_);
}

// Leaves layers_ empty, so reads and writes after Close return S_FALSE, and clears topPath_ so
// ReopenReadOnly does nothing.
void CVDIImage::Close() {
  for (auto& l : layers_) {
    if (l.file != INVALID_HANDLE_VALUE) CloseHandle(l.file);
    free(l.window);
  }
  layers_.clear();
  topPath_.clear();
}

HRESULT CVDIImage::OpenImage(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  // Any previous chain is closed first, so layers_ holds only the layers of this image.
  Close();
  HRESULT hr = OpenChain(path);
  if (hr != S_OK) return hr;
  if (layers_.empty()) return S_FALSE;
  // FindTopBlocks runs before the partition is chosen, and LoadWindows after it, because
  // LoadWindows sizes the windows from size_ and firstSector_.
  if ((hr = FindTopBlocks()) != S_OK) return hr;
  PartitionRecordList records;
  IUnknown* self = static_cast<IQVModuleBase*>(this);
  // The top layer's virtual size in sectors bounds the partition table; for example, a 10 GiB disk
  // gives 20971520 sectors.
  if ((hr = ParsePartitions(self, &records, layers_[0].diskSize / kSector)) != S_OK) return hr;
  if ((hr = ChoosePartition(records, self, FALSE)) != S_OK) return hr;
  if ((hr = LoadWindows()) != S_OK) return hr;
  open_ = 1;
  return S_OK;
}

HRESULT CVDIImage::CheckHeader(const BYTE* h, VdiLayer* layer, VdiId* creation, VdiId* modification, VdiId* parent,
                               VdiId* parentModification) {
  // The major version in the upper 16 bits selects the current layout with explicit offsets; only
  // the exact value 0x00000002 selects the old layout with fixed offsets.
  ULONG version = ReadLE32(h + 0x44);
  ULONG type, flags, blockCount, allocated, blockSize, extra = 0;
  ULONGLONG diskSize, blockMap, data;
  if (version >> 16 == 1) {
    layer->layout = 1;
    ULONG headerSize = ReadLE32(h + 0x48);
    ULONG sectorSize = ReadLE32(h + 0x1D4);
    // Version 1.1 headers may end before the geometry fields.
    if (version == 0x00010001 && headerSize < 0x190) {
      // Raising headerSize lets these short headers pass the 0x180 check below.
      headerSize = 0x190;
      sectorSize = kSector;
    }
    blockMap = ReadLE32(h + 0x154);
    data = ReadLE32(h + 0x158);
    blockCount = ReadLE32(h + 0x180);
    // The data area must start after the whole block map: blockMap 0x200 with 1024 blocks needs
    // data at or beyond 0x200 + 4096 = 0x1200.
    if (headerSize < 0x180 || blockMap < 0x1C8 || data < blockMap + 4ull * blockCount) return ERR_VDI_HEADER_INVALID;
    type = ReadLE32(h + 0x4C);
    flags = ReadLE32(h + 0x50);
    diskSize = ReadLE64(h + 0x170);
    blockSize = ReadLE32(h + 0x178);
    extra = ReadLE32(h + 0x17C);
    allocated = ReadLE32(h + 0x184);
    *creation = id_at(h + 0x188);
    *modification = id_at(h + 0x198);
    *parent = id_at(h + 0x1A8);
    *parentModification = id_at(h + 0x1B8);
    // extra is skipped before each block's data; zero or a power of two is accepted.
    if (sectorSize != kSector || (extra != 0 && !is_power_of_two(extra))) return ERR_VDI_HEADER_INVALID;
  } else if (version == 0x00000002) {
    layer->layout = 0;
    type = ReadLE32(h + 0x48);
    flags = ReadLE32(h + 0x4C);
    diskSize = ReadLE64(h + 0x160);
    blockSize = ReadLE32(h + 0x168);
    blockCount = ReadLE32(h + 0x16C);
    allocated = ReadLE32(h + 0x170);
    *creation = id_at(h + 0x174);
    *modification = id_at(h + 0x184);
    *parent = id_at(h + 0x194);
    *parentModification = VdiId{};
    // The old layout has no offset fields: its block map follows the header at 0x1A4, and the data
    // follows the map directly.
    blockMap = 0x1A4;
    data = 0x1A4 + 4ull * blockCount;
  } else {
    return ERR_VDI_NOT_SUPPORT;
  }
  // Both layouts must have a type of 1 to 4, no flag but 0x100, whole-sector power-of-two blocks,
  // non-zero ids and enough blocks for the disk; 4096 blocks of 1 MiB cover at most 4 GiB.
  if (type < 1 || type > 4 || (flags & ~0x100u) != 0 || diskSize == 0 || !is_power_of_two(blockSize) ||
      blockSize < kSector || blockCount == 0 || allocated > blockCount ||
      static_cast<ULONGLONG>(blockCount) * blockSize < diskSize || is_zero(*creation) || is_zero(*modification))
    return ERR_VDI_HEADER_INVALID;
  // The layer is filled only after every check passes.
  layer->allocated = allocated;
  layer->blockSize = blockSize;
  layer->sectorsPerBlock = blockSize / kSector;
  layer->extra = extra;
  layer->blockMapOffset = blockMap;
  layer->dataOffset = data;
  layer->blockCount = blockCount;
  layer->diskSize = diskSize;
  return S_OK;
}

HRESULT CVDIImage::OpenChain(const WCHAR* path) {
  // Write access is requested unless the image is already held read-only; if that is refused, the
  // fallback below opens read-only and sets cacheOnly_, which stops all writes.
  DWORD access = GENERIC_READ | (cacheOnly_ ? 0 : GENERIC_WRITE);
  HANDLE h =
      CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | kOverlapped, nullptr);
  BOOL unbuffered = TRUE;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (!(access & GENERIC_WRITE) || !ReadOnlyFallback(error)) return FailOpen(error);
    // The retry drops FILE_FLAG_NO_BUFFERING, and the layer is marked buffered to match.
    h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
    unbuffered = FALSE;
    cacheOnly_ = 1;
  }
  // Only a writable top image keeps its path, because ReopenReadOnly needs it to reopen the file.
  if (!cacheOnly_) topPath_ = path;
  // Parents are looked up in the top image's folder, so a path without a backslash is refused with
  // S_FALSE even before its header is read.
  const WCHAR* slash = wcsrchr(path, u'\\');
  if (!slash) {
    CloseHandle(h);
    return S_FALSE;
  }
  std::u16string folder(path, slash + 1 - path);
  VdiId expectedParent{}, expectedModification{};
  std::vector<VdiId> seen;
  // Each pass validates one image, appends it to layers_ and opens its parent. Until the layer is
  // pushed, the loop owns h, so every failure closes it; after that, Close does.
  for (;;) {
    VdiLayer layer;
    layer.file = h;
    layer.unbuffered = unbuffered;
    BYTE head[kSector] = {};
    ULONG done = 0;
    ULONGLONG zero = 0;
    HRESULT hr = ReadAt(h, unbuffered, &zero, head, kSector, &done);
    if (hr != S_OK) {
      CloseHandle(h);
      return hr;
    }
    // A short file or a missing signature means this is not a VDI image (S_FALSE); a bad header
    // found below is reported as a failure instead.
    if (done < kSector || ReadLE32(head + 0x40) != kSignature) {
      CloseHandle(h);
      return S_FALSE;
    }
    VdiId creation, modification, parent, parentModification;
    hr = CheckHeader(head, &layer, &creation, &modification, &parent, &parentModification);
    if (hr != S_OK) {
      CloseHandle(h);
      return Fail(hr);
    }
    // A parent must be the image its child names: its creation id must equal the child's recorded
    // parent id.
    if (!is_zero(expectedParent) && !same(creation, expectedParent)) {
      CloseHandle(h);
      return Fail(ERR_VDI_FILE_NOT_MATCH);
    }
    // Only the current layout records the parent's modification id, so only that layout can detect
    // a parent that changed after the child was made.
    if (layer.layout == 1 && !is_zero(expectedModification) && !same(modification, expectedModification)) {
      CloseHandle(h);
      return Fail(ERR_VDI_FILE_LOWER_FILE_CHANGED);
    }
    // A chain that names an image already in it would never end.
    for (const VdiId& s : seen)
      if (same(s, creation) || seen.size() >= kMaxChain) {
        CloseHandle(h);
        return Fail(ERR_VDI_FILE_NOT_MATCH);
      }
    seen.push_back(creation);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
      hr = HResultFromLastError();
      CloseHandle(h);
      return hr;
    }
    layer.fileSize = static_cast<ULONGLONG>(size.QuadPart);
    // The block map must lie within the file: a map at 0x200 for 2048 blocks needs a file of at
    // least 0x200 + 8192 bytes.
    if (layer.fileSize % kSector != 0 || layer.blockMapOffset + 4ull * layer.blockCount > layer.fileSize) {
      CloseHandle(h);
      return Fail(ERR_VDI_FILE_DAMAGED);
    }
    layers_.push_back(layer);
    // The next image opened must match what this image says of its parent.
    expectedParent = parent;
    expectedModification = parentModification;
    // A zero parent id marks the base image and ends the chain with S_OK.
    if (is_zero(parent)) return S_OK;

    const BYTE* g = parent.bytes;
    WCHAR name[64];
    // The parent's file name is its id in GUID text form: the first three groups are read
    // little-endian, and the last eight bytes are printed as stored.
    _snwprintf(name, 64, u"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}.vdi", ReadLE32(g),
               static_cast<ULONG>(g[4] | (g[5] << 8)), static_cast<ULONG>(g[6] | (g[7] << 8)), g[8], g[9], g[10],
               g[11], g[12], g[13], g[14], g[15]);
    std::u16string parentPath = folder + name;
    // Parents are opened read-only and buffered, since writes go only to the top image.
    h = CreateFileW(parentPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
    unbuffered = FALSE;
    if (h == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // Only a missing parent file leads to asking the host for another file; any other error
      // fails the open.
      if (error != ERROR_FILE_NOT_FOUND) return FailOpen(error);
      IQVArchiveGetVdiFileCallback* cb = nullptr;
      // Without the host callback, the chain stays unresolved and OpenImage returns S_FALSE.
      if (HostAs(IID_IQVArchiveGetVdiFileCallback, &cb) != S_OK) return S_FALSE;
      WCHAR chosen[MAX_PATH] = {};
      hr = cb->GetPrimaryVdiFile(chosen, MAX_PATH);
      cb->Release();
      if (hr != S_OK) return hr;
      // The last character is forced to a terminator, so CreateFileW reads no further than the
      // buffer.
      chosen[MAX_PATH - 1] = 0;
      // The chosen file goes through the next pass like any parent, so a wrong choice is refused
      // by the id match.
      h = CreateFileW(chosen, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOverlapped, nullptr);
      if (h == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
    }
  }
}

// Where new blocks of the top image go: after every block it holds, whatever the header says.
HRESULT CVDIImage::FindTopBlocks() {
  VdiLayer& top = layers_[0];
  std::vector<BYTE> map(4ull * top.blockCount);
  ULONG done = 0;
  ULONGLONG at = top.blockMapOffset;
  // The whole top block map is read at once; OpenChain already checked that it lies within the
  // file.
  HRESULT hr = ReadAt(top.file, top.unbuffered, &at, map.data(), static_cast<ULONG>(map.size()), &done);
  if (hr != S_OK) return hr;
  // Starting from the header's allocated count, next only grows: past every entry in use and past
  // the data already in the file.
  ULONGLONG next = top.allocated;
  ULONG count = 0;
  // Blocks are blockSize plus extra bytes apart; 1 MiB blocks with no extra are 1048576 bytes
  // apart.
  ULONGLONG stride = static_cast<ULONGLONG>(top.blockSize) + top.extra;
  // Fewer blocks in the file than its header counts: the file was cut short (a copy that did not
  // finish), and its disk would read as nothing where its data was.
  if (top.fileSize < top.dataOffset + top.allocated * stride) return Fail(ERR_VDI_FILE_DAMAGED);
  std::vector<COverlappingBlocks::Block> blocks;
  for (ULONG i = 0; i < top.blockCount; ++i) {
    ULONG entry = ReadLE32(&map[4ull * i]);
    // Entries of kZero and above hold no data, so they neither count as used nor affect placement.
    if (entry >= kZero) continue;
    ++count;
    // Entry e occupies data slot e, so the next free slot is at least e + 1.
    next = std::max<ULONGLONG>(next, static_cast<ULONGLONG>(entry) + 1);
    // Each used block is recorded by byte offset and index, so overlapping_ can tell which indexes
    // share data.
    blocks.push_back({top.dataOffset + entry * stride, i});
  }
  // Two entries naming one data block: a write to one would change the other.
  overlapping_.Find(std::move(blocks), stride, {{0, top.dataOffset}});
  // Data past the last mapped block is never overwritten: with dataOffset 0x200000, a file of
  // 0x380000 bytes and 1 MiB strides, next is at least 2 (1.5 rounded up).
  if (top.fileSize > top.dataOffset) next = std::max(next, (top.fileSize - top.dataOffset + stride - 1) / stride);
  // Clamped to kZero so the value fits a ULONG; AllocateBlock refuses any slot at or past
  // blockCount anyway.
  top.nextBlock = static_cast<ULONG>(std::min<ULONGLONG>(next, kZero));
  // The header's count is replaced by the number of entries actually in use; AllocateBlock
  // increments this and writes it back.
  top.allocated = count;
  return S_OK;
}

HRESULT CVDIImage::LoadWindows() {
  for (auto& l : layers_) {
    // Counts the blocks the chosen partition spans, in this layer's own block size, which can
    // differ between layers.
    ULONGLONG blocks = (size_ / kSector) / l.sectorsPerBlock;
    // Map bytes for those blocks, rounded up to whole sectors, plus one more sector because the
    // window starts below the partition's first block; 2048 blocks need 8192 bytes, so 8704 are
    // allocated.
    ULONGLONG bytes = ((4 * blocks + kSector - 1) / kSector + 1) * kSector;
    // The window's first block index is rounded down to a multiple of 128 entries, so the window
    // starts on a block-map sector; firstSector_ 4096 with 2048 sectors per block gives block 2,
    // rounded down to 0.
    ULONGLONG first = (firstSector_ / l.sectorsPerBlock) / (kSector / 4) * (kSector / 4);
    // No further than the block map goes: a partition larger than the disk must not size the buffer.
    ULONGLONG mapLeft = l.blockCount > first ? (4 * (l.blockCount - first) + kSector - 1) / kSector * kSector : 0;
    // The extra sector covers the rounding down of first. mapLeft is zero when the partition
    // starts past the map, which leaves a one-sector window.
    bytes = std::min(bytes, mapLeft + kSector);
    free(l.window);
    l.window = AlignedBuffer(static_cast<size_t>(bytes));
    if (!l.window) return E_OUTOFMEMORY;
    // Filling with 0xFF bytes makes every entry the read below does not overwrite equal kNotHere.
    memset(l.window, 0xFF, bytes);
    // Only entries of the block map itself; the rest of the window stays "not here".
    if (first < l.blockCount) {
      // Never more than the entries left in the map, so the read stays inside the block map.
      ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(bytes, 4 * (l.blockCount - first)));
      ULONGLONG at = l.blockMapOffset + 4 * first;
      ULONG done = 0;
      HRESULT hr = ReadAt(l.file, l.unbuffered, &at, l.window, n, &done);
      if (hr != S_OK) return hr;
    }
    l.windowFirst = first;
    // windowLast is inclusive and may pass blockCount; BlockEntry checks blockCount before it uses
    // the window.
    l.windowLast = first + bytes / 4 - 1;
  }
  return S_OK;
}

HRESULT CVDIImage::BlockEntry(VdiLayer& l, ULONGLONG block, ULONG* entry) {
  *entry = kNotHere;
  // Blocks past the map read as kNotHere, so they fall through to the parent, and past the base
  // layer they read as zeros.
  if (block >= l.blockCount) return S_OK;
  if (l.window && block >= l.windowFirst && block <= l.windowLast) {
    *entry = ReadLE32(l.window + 4 * (block - l.windowFirst));
    return S_OK;
  }
  BYTE raw[4];
  ULONGLONG at = l.blockMapOffset + 4 * block;
  ULONG done = 0;
  HRESULT hr = ReadAt(l.file, l.unbuffered, &at, raw, 4, &done);
  // Entries outside the window are read from the file one at a time; a short read leaves kNotHere.
  if (hr == S_OK && done == 4) *entry = ReadLE32(raw);
  return hr;
}

HRESULT CVDIImage::ReadLevel(size_t level, ULONGLONG sector, ULONG count, BYTE* out) {
  // Below the base image there is nothing, so sectors no layer holds read as zeros; recursion goes
  // at most one level per layer.
  if (level >= layers_.size()) {
    memset(out, 0, static_cast<size_t>(count) * kSector);
    return S_OK;
  }
  VdiLayer& l = layers_[level];
  while (count > 0) {
    ULONGLONG block = sector / l.sectorsPerBlock;
    auto within = static_cast<ULONG>(sector % l.sectorsPerBlock);
    // Requests are split at block boundaries: sector 3000 with 2048 sectors per block is block 1,
    // sector 952 within it, and at most 1096 sectors come from this block.
    ULONG n = std::min(count, l.sectorsPerBlock - within);
    ULONG entry;
    HRESULT hr = BlockEntry(l, block, &entry);
    if (hr != S_OK) return hr;
    if (entry == kNotHere) {
      hr = ReadLevel(level + 1, sector, n, out);
    } else if (entry == kZero) {
      memset(out, 0, static_cast<size_t>(n) * kSector);
    } else {
      // Only the top layer is checked for shared data, because overlapping_ describes the top
      // layer alone.
      if (level == 0 && overlapping_.Contains(block)) return ERR_VDI_FILE_DAMAGED;
      ULONGLONG stride = static_cast<ULONGLONG>(l.blockSize) + l.extra;
      ULONGLONG blockAt = l.dataOffset + entry * stride + l.extra;
      // The whole block must lie within the file, not just the part being read.
      if (blockAt + l.blockSize > l.fileSize) return ERR_VDI_FILE_DAMAGED;
      ULONGLONG at = blockAt + static_cast<ULONGLONG>(within) * kSector;
      ULONG done = 0;
      hr = ReadAt(l.file, l.unbuffered, &at, out, n * kSector, &done);
    }
    if (hr != S_OK) return hr;
    sector += n;
    count -= n;
    out += static_cast<size_t>(n) * kSector;
  }
  return S_OK;
}

HRESULT CVDIImage::ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) {
  if (count == 0) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (layers_.empty()) return S_FALSE;
  return ReadLevel(0, firstSector, count, static_cast<BYTE*>(buffer));
}

// The entry is written to the file first and only then to the window, so a failed write leaves the
// window matching the file.
HRESULT CVDIImage::StoreEntry(ULONGLONG block, ULONG entry) {
  VdiLayer& top = layers_[0];
  BYTE raw[4];
  WriteLE32(raw, entry);
  ULONGLONG at = top.blockMapOffset + 4 * block;
  ULONG done = 0;
  HRESULT hr = WriteAt(top.file, top.unbuffered, &at, raw, 4, &done);
  if (hr != S_OK) return hr;
  // block must lie in the top window; WritePiece checks this before it calls here or
  // AllocateBlock.
  WriteLE32(top.window + 4 * (block - top.windowFirst), entry);
  return S_OK;
}

// Writes `bytes` of data at sector `within` of a new block, then points the block map at it.
HRESULT CVDIImage::AllocateBlock(ULONGLONG block, ULONG within, const BYTE* data, ULONG bytes) {
  VdiLayer& top = layers_[0];
  // nextBlock, set by FindTopBlocks and advanced here, is the data slot the new block takes.
  ULONG entry = top.nextBlock;
  // The data area holds at most blockCount slots.
  if (entry >= top.blockCount) return ERR_VDI_FILE_DAMAGED;
  ULONGLONG stride = static_cast<ULONGLONG>(top.blockSize) + top.extra;
  ULONGLONG blockAt = top.dataOffset + entry * stride + top.extra;
  ULONG done = 0;
  HRESULT hr;
  // The block's last sector makes the file hold the whole block.
  static const BYTE zeros[kSector] = {};
  // Offset of the slot's last sector: dataOffset 0x200000, slot 3 and 1 MiB strides give 0x200000
  // + 4 * 0x100000 - 0x200 = 0x5FFE00.
  ULONGLONG last = top.dataOffset + (entry + 1ull) * stride - kSector;
  // This is skipped when the data itself reaches the block's end, since that write already extends
  // the file.
  if (static_cast<ULONGLONG>(within) * kSector + bytes < top.blockSize) {
    if ((hr = WriteAt(top.file, top.unbuffered, &last, zeros, kSector, &done)) != S_OK) return hr;
    if (done != kSector) return kDiskFull;
  }
  ULONGLONG at = blockAt + static_cast<ULONGLONG>(within) * kSector;
  if ((hr = WriteAt(top.file, top.unbuffered, &at, data, bytes, &done)) != S_OK) return hr;
  if (done != bytes) return kDiskFull;
  // fileSize now covers the whole slot, which the bounds checks in ReadLevel and WritePiece
  // compare against.
  top.fileSize = std::max(top.fileSize, last + kSector);
  top.nextBlock = entry + 1;
  // The map entry is stored only after the data is in place, so a failure before this point leaves
  // the block unmapped.
  if ((hr = StoreEntry(block, entry)) != S_OK) return hr;
  ++top.allocated;
  BYTE raw[4];
  WriteLE32(raw, top.allocated);
  // The allocated count sits at different header offsets in the two layouts, the same ones
  // CheckHeader reads.
  at = top.layout == 1 ? 0x184 : 0x170;
  return WriteAt(top.file, top.unbuffered, &at, raw, 4, &done);
}

HRESULT CVDIImage::WritePiece(ULONGLONG block, ULONG within, ULONG count, const BYTE* data) {
  VdiLayer& top = layers_[0];
  // Writes outside the window return S_FALSE; the window covers only the chosen partition.
  if (!top.window || block < top.windowFirst || block > top.windowLast || block >= top.blockCount) return S_FALSE;
  ULONG entry = ReadLE32(top.window + 4 * (block - top.windowFirst));
  ULONG bytes = count * kSector;
  bool zeroPiece = all_zero(data, bytes);
  if (entry == kNotHere) {
    // A whole block of zeros needs no data: the kZero entry alone makes it read as zeros.
    if (count == top.sectorsPerBlock && zeroPiece) return StoreEntry(block, kZero);
    // The block buffer grows to the largest block size needed and is reused by later writes.
    if (blockBufferSize_ < top.blockSize) {
      free(blockBuffer_);
      blockBuffer_ = AlignedBuffer(top.blockSize);
      blockBufferSize_ = blockBuffer_ ? top.blockSize : 0;
      if (!blockBuffer_) return E_OUTOFMEMORY;
    }
    // The block is first read through the parents, so the sectors not being written keep what the
    // chain showed.
    HRESULT hr = ReadLevel(1, block * top.sectorsPerBlock, top.sectorsPerBlock, blockBuffer_);
    if (hr != S_OK) return hr;
    BYTE* place = blockBuffer_ + static_cast<size_t>(within) * kSector;
    // Writing what the parents already show changes nothing, so the block stays unallocated.
    if (memcmp(place, data, bytes) == 0) return S_OK;
    memcpy(place, data, bytes);
    // A block that is all zeros after the change is stored as kZero instead of data.
    if (all_zero(blockBuffer_, top.blockSize)) return StoreEntry(block, kZero);
    // The whole block is written from sector 0, so AllocateBlock skips its separate last-sector
    // write.
    return AllocateBlock(block, 0, blockBuffer_, top.blockSize);
  }
  if (entry == kZero) {
    if (zeroPiece) return S_OK;
    // Only the written sectors are sent, at their place in a newly allocated block.
    return AllocateBlock(block, within, data, bytes);
  }
  // An existing block is written in place, unless another entry shares its data.
  if (overlapping_.Contains(block)) return ERR_VDI_FILE_DAMAGED;
  ULONGLONG stride = static_cast<ULONGLONG>(top.blockSize) + top.extra;
  ULONGLONG blockAt = top.dataOffset + entry * stride + top.extra;
  if (blockAt + top.blockSize > top.fileSize) return ERR_VDI_FILE_DAMAGED;
  ULONGLONG at = blockAt + static_cast<ULONGLONG>(within) * kSector;
  ULONG done = 0;
  HRESULT hr = WriteAt(top.file, top.unbuffered, &at, data, bytes, &done);
  if (hr == S_OK && done != bytes) hr = kDiskFull;
  return hr;
}

HRESULT CVDIImage::WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) {
  if (count == 0) return S_OK;
  if (!data) return E_INVALIDARG;
  // An image opened read-only (cacheOnly_) takes no writes.
  if (layers_.empty() || cacheOnly_) return S_FALSE;
  VdiLayer& top = layers_[0];
  auto* in = static_cast<const BYTE*>(data);
  ULONGLONG sector = firstSector;
  while (count > 0) {
    // Writes are split at block boundaries the same way reads are in ReadLevel.
    ULONGLONG block = sector / top.sectorsPerBlock;
    auto within = static_cast<ULONG>(sector % top.sectorsPerBlock);
    ULONG n = std::min(count, top.sectorsPerBlock - within);
    HRESULT hr = WritePiece(block, within, n, in);
    if (hr != S_OK) return hr;
    sector += n;
    count -= n;
    in += static_cast<size_t>(n) * kSector;
  }
  return S_OK;
}

HRESULT CVDIImage::ReopenReadOnly() {
  // An image that was read-only from the start has no topPath_ and needs no reopening.
  if (topPath_.empty()) return S_OK;
  if (layers_.empty()) return S_FALSE;
  VdiLayer& top = layers_[0];
  // Only the top image was opened for writing; the reopened handle is buffered.
  top.file = ReopenForReading(top.file, topPath_);
  top.unbuffered = FALSE;
  if (top.file == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
  return S_OK;
}

HRESULT CVDIImage::QueryWriteAccess() {
  IQVArchiveGetVdiFileCallback* cb = nullptr;
  // Without the host callback, writing is allowed.
  if (HostAs(IID_IQVArchiveGetVdiFileCallback, &cb) != S_OK) return S_OK;
  HRESULT hr = cb->WarnVdiSnapshot();
  cb->Release();
  // Any answer other than S_OK from the host refuses writing with E_ABORT.
  return hr != S_OK ? E_ABORT : S_OK;
}

namespace {
HRESULT create_vdi_image(REFCLSID, void** out) { return CreateObject<CVDIImage, IQVModuleDiskImage>(out); }
}  // namespace

JX_MODULE_CLASS(0x0007, create_vdi_image);

}  // namespace NVDI
