/*
 * Opens a VHD disk that may be split over numbered continuation files, reads its sectors and
 * writes them back. OpenPart opens each file, and OpenImage joins them into one byte address space
 * that RawRead and RawWrite walk part by part. The footer at the end of that space selects flat
 * data (type 2) or a block map (type 3). For type 3, FindOverlappingBlocks checks the map once,
 * and LoadWindow caches the chosen partition's entries. Each new block is written where the footer
 * stood, and the footer moves past it. A write that finds the disk full continues in a new part
 * through ContinueInNewPart.
 */
#include "vhdimage.h"

#include "partparser.h"

#include <win/file.h>
#include <win/path.h>
#include <win/printf.h>
#include <win/string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace NVHD {

using NPART::ReadBE32;
using NPART::ReadBE64;
using NPART::WriteBE32;

namespace {

constexpr ULONG kSector = 512;
// Block-map entry for a block with no data, which reads as zeros.
constexpr ULONG kUnused = 0xFFFFFFFF;
// ContinueInNewPart cuts the last part at a multiple of this step, less one sector.
constexpr ULONGLONG kPartStep = 128ull << 20;
// Highest continuation suffix OpenImage tries (.v01 to .v64), and the cap on parts
// ContinueInNewPart adds.
constexpr ULONG kMaxContinuation = 64;
// Every transfer names its offset, so the parts are opened for overlapped I/O: reads of the
// mounted disk then run side by side.
constexpr DWORD kBuffered = FILE_FLAG_OVERLAPPED;
// Used for the first open attempt and for new parts; the read-only fallback uses kBuffered.
constexpr DWORD kUnbuffered = FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED;

// Sums every footer byte except the four checksum bytes at 0x40; the footer is whole when the
// stored value is the ones' complement of that sum.
bool footer_checksum_holds(const BYTE* f) {
  ULONG sum = 0;
  for (ULONG i = 0; i < kSector; ++i)
    if (i < 0x40 || i >= 0x44) sum += f[i];
  return ~sum == ReadBE32(f + 0x40);
}

}  // namespace

// work_ survives Close and is freed only here.
CVHDImage::~CVHDImage() {
  Close();
  free(work_);
}

// Setting windowFirst_ and windowLast_ to -1 puts every index outside the window, and clearing
// repairFooter_ stops a later write from restoring a footer for a closed image.
void CVHDImage::Close() {
  for (auto& p : parts_)
    if (p.file != INVALID_HANDLE_VALUE) CloseHandle(p.file);
  parts_.clear();
  partPaths_.clear();
  free(window_);
  window_ = nullptr;
  windowFirst_ = windowLast_ = -1;
  repairFooter_ = false;
}

// Length of the joined address space; the footer occupies its last sector.
ULONGLONG CVHDImage::TotalSize() const {
  ULONGLONG total = 0;
  for (const auto& p : parts_) total += p.size;
  return total;
}

HRESULT CVHDImage::OpenPart(const WCHAR* path, VhdPartFile* part, DWORD* error) {
  *error = 0;
  // *error is set only when the file cannot be opened, so callers can tell a missing file from
  // other failures; a successful read-only retry clears it again.
  DWORD access = GENERIC_READ | (cacheOnly_ ? 0 : GENERIC_WRITE);
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kUnbuffered, nullptr);
  BOOL unbuffered = TRUE;
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    if (!(access & GENERIC_WRITE) || !ReadOnlyFallback(*error)) return E_FAIL;
    h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kBuffered, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return E_FAIL;
    }
    unbuffered = FALSE;
    // Once one part falls back to read-only, the whole image does, and later parts are opened
    // without write access.
    cacheOnly_ = 1;
    *error = 0;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    HRESULT hr = HResultFromLastError();
    CloseHandle(h);
    return hr;
  }
  *part = {h, static_cast<ULONGLONG>(size.QuadPart), unbuffered};
  return S_OK;
}

HRESULT CVHDImage::OpenImage(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  Close();
  diskType_ = 0;

  VhdPartFile first{};
  DWORD error = 0;
  HRESULT hr = OpenPart(path, &first, &error);
  // Open errors are reported before any other result.
  if (error) return FailOpen(error);
  if (hr != S_OK) return hr;
  parts_.push_back(first);

  BYTE head[kSector];
  ULONG done = 0;
  ULONGLONG zero = 0;
  if ((hr = ReadAt(first.file, first.unbuffered, &zero, head, kSector, &done)) != S_OK) {
    Close();
    return hr;
  }
  // A file that starts with the cookie is taken as a VHD; otherwise, only a whole type 2 footer at
  // its end makes it one.
  bool cookie = done >= 16 && memcmp(head, "conectix", 8) == 0;
  if (!cookie) {
    // A fixed disk carries its footer only at its end; claim it only when that footer is whole.
    BYTE tail[kSector] = {};
    ULONGLONG at = first.size >= kSector ? first.size - kSector : 0;
    bool fixed = first.size >= 2 * kSector && first.size % kSector == 0 &&
                 ReadAt(first.file, first.unbuffered, &at, tail, kSector, &done) == S_OK && done == kSector &&
                 memcmp(tail, "conectix", 8) == 0 && footer_checksum_holds(tail) && ReadBE32(tail + 0x3C) == 2;
    if (!fixed) {
      Close();
      return S_FALSE;
    }
  }
  const WCHAR* dot = wcsrchr(path, u'.');
  const WCHAR* slash = wcsrchr(path, u'\\');
  // basePath_ is the path without its extension, so C:\vm\disk.vhd gives C:\vm\disk, to which .v01
  // and so on are appended.
  basePath_.assign(path, dot && (!slash || dot > slash) ? dot - path : wcslen(path));
  // Bounds the base so a continuation name with its suffix fits the MAX_PATH + 8 buffers.
  if (basePath_.size() > MAX_PATH) basePath_.resize(MAX_PATH);
  // Paths are kept only while the image is writable; an empty list also keeps later parts' paths
  // out.
  if (!cacheOnly_) partPaths_.push_back(path);
  if (first.size % kSector != 0) {
    Close();
    ReportError(ERR_VHD_FILE_DAMAGED);
    return E_ABORT;
  }

  // Continuation parts are numbered from .v01, and the first missing one ends the list.
  for (ULONG n = 1; n <= kMaxContinuation; ++n) {
    WCHAR name[MAX_PATH + 8];
    _snwprintf(name, MAX_PATH + 8, u"%s.v%02d", basePath_.c_str(), n);
    VhdPartFile part{};
    hr = OpenPart(name, &part, &error);
    if (error == ERROR_FILE_NOT_FOUND) break;
    if (error) {
      Close();
      return FailOpen(error);
    }
    if (hr != S_OK) {
      Close();
      return hr;
    }
    parts_.push_back(part);
    if (part.size % kSector != 0) {
      Close();
      ReportError(ERR_VHD_FILE_DAMAGED);
      return E_ABORT;
    }
    if (!partPaths_.empty()) partPaths_.push_back(name);
  }

  ULONGLONG total = TotalSize();
  if (total < kSector) {
    Close();
    return S_FALSE;
  }
  // The footer is the last sector of the joined parts, even when it lies in a continuation file.
  if ((hr = RawRead(total - kSector, footer_, kSector)) != S_OK) {
    Close();
    return hr;
  }
  // If the end holds no whole footer, the copy at the start is used instead and is written to the
  // end with the first write.
  if (!(memcmp(footer_, "conectix", 8) == 0 && footer_checksum_holds(footer_))) {
    if (!(memcmp(head, "conectix", 8) == 0 && footer_checksum_holds(head))) {
      Close();
      return S_FALSE;
    }
    memcpy(footer_, head, kSector);
    // Written with the first write, never by opening.
    repairFooter_ = true;
  }

  diskType_ = ReadBE32(footer_ + 0x3C);
  if (diskType_ == 2) {
    // A type 2 disk is all data up to its footer.
    dataBytes_ = total - kSector;
  } else if (diskType_ == 3) {
    ULONGLONG headerAt = ReadBE64(footer_ + 0x10);
    BYTE dyn[kSector];
    // The dynamic header must start no later than the footer's sector.
    if (headerAt > total - kSector || RawRead(headerAt, dyn, kSector) != S_OK) {
      Close();
      ReportError(ERR_VHD_FILE_DAMAGED);
      return E_ABORT;
    }
    blockMapOffset_ = ReadBE64(dyn + 0x10);
    maxEntries_ = ReadBE32(dyn + 0x1C);
    ULONG blockSize = ReadBE32(dyn + 0x20);
    // The block size must be a power of two from 512 bytes to 256 MiB, and the whole map must lie
    // within the parts: 2048 entries need 8192 bytes after blockMapOffset_.
    bool sane = blockSize >= kSector && blockSize <= (1u << 28) && (blockSize & (blockSize - 1)) == 0 &&
                blockMapOffset_ <= total && 4ull * maxEntries_ <= total - blockMapOffset_;
    if (!sane) {
      Close();
      ReportError(ERR_VHD_FILE_DAMAGED);
      return E_ABORT;
    }
    blockSize_ = blockSize;
    sectorsPerBlock_ = blockSize / kSector;
    // Each sector has one bitmap bit, rounded up to whole sectors of 4096 bits: 2 MiB blocks have
    // 4096 sectors and so one bitmap sector.
    bitmapSectors_ = (sectorsPerBlock_ + 4095) / 4096;
    if ((hr = FindOverlappingBlocks(headerAt)) != S_OK) {
      Close();
      // S_FALSE from the check means a file that was cut short, and it is reported as damage.
      if (hr == S_FALSE) {
        ReportError(ERR_VHD_FILE_DAMAGED);
        return E_ABORT;
      }
      return hr;
    }
  } else {
    Close();
    ReportError(ERR_VHD_NOT_SUPPORT);
    return E_ABORT;
  }

  PartitionRecordList records;
  IUnknown* self = static_cast<IQVModuleBase*>(this);
  // The disk's size comes from the data length for type 2 and from the footer's size field for
  // type 3.
  ULONGLONG diskBytes = diskType_ == 2 ? dataBytes_ : ReadBE64(footer_ + 0x30);
  if ((hr = ParsePartitions(self, &records, diskBytes / kSector)) != S_OK) return hr;
  if ((hr = ChoosePartition(records, self, FALSE)) != S_OK) return hr;
  // Only type 3 needs a window, and it is sized from the partition just chosen.
  if (diskType_ == 3 && (hr = LoadWindow()) != S_OK) return hr;
  open_ = 1;
  return S_OK;
}

HRESULT CVHDImage::LoadWindow() {
  ULONGLONG blocks = (size_ / kSector) / sectorsPerBlock_;
  // Table bytes for the partition's blocks, rounded up to whole sectors, plus one sector because
  // the window starts below the partition's first block.
  ULONGLONG bytes = ((4 * blocks + kSector - 1) / kSector + 1) * kSector;
  // The window starts at a multiple of 128 entries, so each window sector matches one sector of
  // the table.
  ULONGLONG first = (firstSector_ / sectorsPerBlock_) / (kSector / 4) * (kSector / 4);
  // No further than the table goes: a partition larger than the disk must not size the buffer.
  ULONGLONG tableLeft = maxEntries_ > first ? (4 * (maxEntries_ - first) + kSector - 1) / kSector * kSector : 0;
  bytes = std::min(bytes, tableLeft + kSector);
  free(window_);
  window_ = AlignedBuffer(static_cast<ULONG>(bytes));
  if (!window_) return E_OUTOFMEMORY;
  memset(window_, 0xFF, bytes);
  HRESULT hr = RawRead(blockMapOffset_ + 4 * first, window_, static_cast<ULONG>(bytes));
  // A failed read drops the window, so none of its entries is ever used.
  if (hr != S_OK) {
    free(window_);
    window_ = nullptr;
    return hr;
  }
  windowFirst_ = static_cast<LONGLONG>(first);
  // windowLast_ is inclusive; BlockEntry and WriteBlockPiece check maxEntries_ separately.
  windowLast_ = static_cast<LONGLONG>(first + bytes / 4 - 1);
  return S_OK;
}

// ---- The parts' address space ------------------------------------------------------------

HRESULT CVHDImage::RawRead(ULONGLONG offset, void* buffer, ULONG length) {
  auto* out = static_cast<BYTE*>(buffer);
  ULONGLONG start = 0;
  for (size_t k = 0; k < parts_.size() && length > 0; ++k) {
    const VhdPartFile& p = parts_[k];
    // Parts before the offset are skipped by adding up their sizes: parts of 100 and 200 sectors
    // put byte offset 60000 in the second part, at 8800.
    if (offset >= start + p.size) {
      start += p.size;
      continue;
    }
    ULONGLONG rel = offset - start;
    // A read stops at the part's end and continues at offset 0 of the next part.
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(length, p.size - rel));
    ULONG done = 0;
    HRESULT hr = ReadAt(p.file, p.unbuffered, &rel, out, n, &done);
    if (hr != S_OK) return hr;
    // Only what the file did not give is zeroed: clearing the whole buffer first costs a pass
    // over every large read.
    if (done < n) memset(out + done, 0, n - done);
    out += n;
    offset += n;
    length -= n;
    start += p.size;
  }
  memset(out, 0, length);  // past the last part
  return S_OK;
}

HRESULT CVHDImage::RawWrite(ULONGLONG offset, const void* data, ULONG length) {
  if (length == 0) return S_OK;
  if (!data) return E_INVALIDARG;
  if (parts_.empty()) return S_FALSE;
  auto* in = static_cast<const BYTE*>(data);
  ULONGLONG start = 0;
  for (size_t k = 0; k < parts_.size(); ++k) {
    VhdPartFile& p = parts_[k];
    // Only the last part grows: writes past the end of an earlier part spill into the next one,
    // and the last part takes whatever remains.
    bool last = k + 1 == parts_.size();
    if (!last && offset >= start + p.size) {
      start += p.size;
      continue;
    }
    ULONGLONG rel = offset - start;
    ULONG n = last ? length : static_cast<ULONG>(std::min<ULONGLONG>(length, p.size - rel));
    ULONG done = 0;
    HRESULT hr = WriteAt(p.file, p.unbuffered, &rel, in, n, &done);
    if (hr == S_OK && done != n) hr = kDiskFull;
    if (hr != S_OK) {
      // A full disk on the last part moves the write into a new part file.
      if (last && hr == kDiskFull) return ContinueInNewPart(offset, in, n, hr);
      return hr;
    }
    // The last part's size follows the write, so TotalSize covers the new data.
    if (last) p.size = std::max(p.size, rel + n);
    in += n;
    offset += n;
    length -= n;
    start += p.size;
    if (length == 0) return S_OK;
  }
  return S_OK;
}

HRESULT CVHDImage::ContinueInNewPart(ULONGLONG offset, const BYTE* data, ULONG length, HRESULT failure) {
  VhdPartFile& last = parts_.back();
  // start is the last part's offset in the joined space, rel is the write's offset inside that
  // part, and end is where the write would end there.
  ULONGLONG start = TotalSize() - last.size;
  ULONGLONG rel = offset - start;
  ULONGLONG end = rel + length;
  // A part beyond the last suffix looked for by Open would never be found again.
  if (parts_.size() > kMaxContinuation) return failure;
  // New parts go into the base path's folder, so a base without a backslash cannot be continued.
  size_t slash = basePath_.rfind(u'\\');
  if (slash == std::u16string::npos) return S_FALSE;
  std::u16string folder = basePath_.substr(0, slash + 1);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return failure;
  ULONGLONG grow = end > last.size ? end - last.size : 0;
  // A new part is made only if the volume can still take a whole block plus the write's growth;
  // otherwise the original failure is returned.
  if (available.QuadPart <= blockSize_ + grow) return failure;
  // A last part that would end below 128 MiB is not split.
  if (end < kPartStep) return S_FALSE;
  // Cut point in the last part: the multiple of 128 MiB at or below the write's end, less one
  // sector, so an end of 300 MiB gives 256 MiB - 512 bytes.
  ULONGLONG cut = end / kPartStep * kPartStep - kSector;
  // Never cut off what the part already holds.
  cut = std::max(cut, last.size);
  // If nothing of the write would fall past the cut, splitting gains nothing.
  if (cut >= end) return failure;

  LARGE_INTEGER onDisk{};
  if (!GetFileSizeEx(last.file, &onDisk)) return HResultFromLastError();
  ULONG done = 0;
  HRESULT hr = S_OK;
  // When the write starts past the cut, the last part only has to reach the cut; writing its final
  // 4 bytes extends it there.
  if (rel >= cut) {
    if (static_cast<ULONGLONG>(onDisk.QuadPart) < cut) {
      static const BYTE zeros[4] = {};
      ULONGLONG at = cut - 4;
      hr = WriteAt(last.file, last.unbuffered, &at, zeros, 4, &done);
      if (hr == S_OK && done != 4) hr = failure;
    }
  } else {
    // Otherwise, the portion of the write below the cut goes into the last part.
    auto below = static_cast<ULONG>(cut - rel);
    hr = WriteAt(last.file, last.unbuffered, &rel, data, below, &done);
    if (hr == S_OK && done != below) hr = failure;
  }
  if (hr != S_OK) return hr;

  WCHAR name[MAX_PATH + 8];
  // The new suffix is the current part count: with the base file, .v01 and .v02 open, the new part
  // is .v03.
  _snwprintf(name, MAX_PATH + 8, u"%s.v%02d", basePath_.c_str(), static_cast<int>(parts_.size()));
  // CREATE_NEW fails instead of overwriting an existing file of that name.
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         kUnbuffered, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HResultFromLastError();
  // The rest of the write lands in the new part at its offset past the cut; skip is the portion
  // already written below the cut.
  ULONGLONG newRel = rel >= cut ? rel - cut : 0;
  ULONG skip = rel >= cut ? 0 : static_cast<ULONG>(cut - rel);
  hr = WriteAt(h, TRUE, &newRel, data + skip, length - skip, &done);
  if (hr == S_OK && done != length - skip) hr = failure;
  if (hr != S_OK) {
    CloseHandle(h);
    // A failed new part is deleted, so the files on disk end where the part list does.
    DeleteFileW(name);
    return hr;
  }
  // Bytes of the failed write past the cut now live in the new part.
  if (static_cast<ULONGLONG>(onDisk.QuadPart) > cut) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(cut);
    if (SetFilePointerEx(last.file, to, nullptr, FILE_BEGIN)) SetEndOfFile(last.file);
  }
  // The last part's size becomes exactly the cut, which is where the new part's offsets begin.
  last.size = cut;
  // The new part is writable and unbuffered, and its size is what was written into it.
  parts_.push_back({h, newRel + (length - skip), TRUE});
  if (!partPaths_.empty()) partPaths_.push_back(name);
  return S_OK;
}

// ---- Sectors -------------------------------------------------------------------------------

HRESULT CVHDImage::FindOverlappingBlocks(ULONGLONG headerAt) {
  overlapping_.clear();
  ULONGLONG total = TotalSize();
  std::vector<COverlappingBlocks::Block> blocks;
  // The map is read in pieces of 262144 entries, 1 MiB at a time, to bound the buffer.
  constexpr ULONG kPiece = 1u << 18;  // entries read at a time
  std::vector<BYTE> map(4ull * std::min(maxEntries_, kPiece));
  for (ULONGLONG first = 0; first < maxEntries_; first += kPiece) {
    auto n = static_cast<ULONG>(std::min<ULONGLONG>(kPiece, maxEntries_ - first));
    HRESULT hr = RawRead(blockMapOffset_ + 4ull * first, map.data(), 4 * n);
    if (hr != S_OK) return hr;
    for (ULONG i = 0; i < n; ++i) {
      ULONG entry = ReadBE32(&map[4ull * i]);
      if (entry == kUnused) continue;
      // Without its footer at the end and with a block past the end, the file was cut short (a
      // copy that did not finish): its disk would read as nothing where its data was.
      const ULONGLONG at = static_cast<ULONGLONG>(entry) * kSector;
      // A block running past the end is refused outright only when the footer had to be taken from
      // the start; otherwise the reads and writes check each block.
      if (repairFooter_ && at + static_cast<ULONGLONG>(bitmapSectors_ + sectorsPerBlock_) * kSector > total) return S_FALSE;
      // Entries are sector numbers, so entry 4096 places the block's bitmap at byte 2097152.
      blocks.push_back({at, first + i});
    }
  }
  // The map's end, rounded up to whole sectors: 1000 entries end 4096 bytes after blockMapOffset_.
  ULONGLONG mapEnd = blockMapOffset_ + (4ull * maxEntries_ + kSector - 1) / kSector * kSector;
  // Blocks may overlap neither each other nor the first sector, the two-sector dynamic header, the
  // map or the footer.
  overlapping_.Find(std::move(blocks), static_cast<ULONGLONG>(bitmapSectors_ + sectorsPerBlock_) * kSector,
                    {{0, kSector}, {headerAt, headerAt + 2 * kSector}, {blockMapOffset_, mapEnd},
                     {total - kSector, total}});
  return S_OK;
}

HRESULT CVHDImage::BlockEntry(ULONG index, ULONG* entry) {
  *entry = kUnused;
  // Indexes past the table read as kUnused, and so as zeros.
  if (index >= maxEntries_) return S_OK;
  if (window_ && static_cast<LONGLONG>(index) >= windowFirst_ && static_cast<LONGLONG>(index) <= windowLast_) {
    *entry = ReadBE32(window_ + 4 * (index - windowFirst_));
    return S_OK;
  }
  BYTE raw[4];
  HRESULT hr = RawRead(blockMapOffset_ + 4ull * index, raw, 4);
  if (hr == S_OK) *entry = ReadBE32(raw);
  return hr;
}

HRESULT CVHDImage::ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) {
  if (count == 0) return S_OK;
  if (!buffer) return E_INVALIDARG;
  auto* out = static_cast<BYTE*>(buffer);
  if (diskType_ == 2) {
    ULONGLONG at = static_cast<ULONGLONG>(firstSector) * kSector;
    ULONGLONG bytes = static_cast<ULONGLONG>(count) * kSector;
    // The buffer is cleared first, so any sectors past the data end read as zeros.
    memset(out, 0, bytes);
    if (at >= dataBytes_) return S_OK;
    return RawRead(at, out, static_cast<ULONG>(std::min(bytes, dataBytes_ - at)));
  }
  ULONGLONG sector = firstSector;
  ULONGLONG endSector = sector + count;
  ULONGLONG total = TotalSize();
  while (sector < endSector) {
    auto index = static_cast<ULONG>(sector / sectorsPerBlock_);
    auto within = static_cast<ULONG>(sector % sectorsPerBlock_);
    auto n = static_cast<ULONG>(std::min<ULONGLONG>(sectorsPerBlock_ - within, endSector - sector));
    ULONG entry;
    HRESULT hr = BlockEntry(index, &entry);
    if (hr != S_OK) return hr;
    if (entry == kUnused) {
      memset(out, 0, static_cast<size_t>(n) * kSector);
    } else {
      if (overlapping_.Contains(index)) return ERR_VHD_FILE_DAMAGED;
      // Each block is its bitmap sectors followed by its data, and the whole block must end within
      // the parts.
      ULONGLONG blockEnd = (static_cast<ULONGLONG>(entry) + bitmapSectors_ + sectorsPerBlock_) * kSector;
      if (blockEnd > total) return ERR_VHD_FILE_DAMAGED;
      // The data for sector within starts right after the bitmap.
      hr = RawRead((static_cast<ULONGLONG>(entry) + bitmapSectors_ + within) * kSector, out, n * kSector);
      if (hr != S_OK) return hr;
    }
    out += static_cast<size_t>(n) * kSector;
    sector += n;
  }
  return S_OK;
}

HRESULT CVHDImage::AllocateBlock(ULONG index, ULONG* entry) {
  // A new block goes where the footer is now: its bitmap starts at the footer's sector, and the
  // footer moves past the block.
  ULONGLONG footerAt = TotalSize() - kSector;
  // Entries are 32-bit sector numbers, and kUnused itself cannot serve as an entry.
  if (footerAt / kSector >= kUnused) return kDiskFull;
  auto newEntry = static_cast<ULONG>(footerAt / kSector);
  // The footer is written past the block first, so when the map entry is written it points at
  // space the parts already hold.
  HRESULT hr = RawWrite(footerAt + static_cast<ULONGLONG>(bitmapSectors_) * kSector + blockSize_, footer_, kSector);
  if (hr != S_OK) return hr;
  // Byte offset of the entry in the window; the caller has already checked that the index lies in
  // the window.
  ULONG inWindow = static_cast<ULONG>(index - windowFirst_) * 4;
  WriteBE32(window_ + inWindow, newEntry);
  // The whole table sector holding the entry is rewritten from the window; since the window starts
  // at a multiple of 128 entries, both sectors hold the same 128 entries.
  ULONG sectorInWindow = inWindow / kSector * kSector;
  hr = RawWrite(blockMapOffset_ + static_cast<ULONGLONG>(index) * 4 / kSector * kSector, window_ + sectorInWindow,
                kSector);
  if (hr != S_OK) return hr;
  *entry = newEntry;
  return S_OK;
}

HRESULT CVHDImage::WriteBlockPiece(ULONG index, ULONG within, ULONG count, const BYTE* data) {
  // Writes outside the window return S_FALSE; the window covers only the chosen partition.
  if (!window_ || index >= maxEntries_ || static_cast<LONGLONG>(index) < windowFirst_ ||
      static_cast<LONGLONG>(index) > windowLast_)
    return S_FALSE;
  ULONG entry = ReadBE32(window_ + 4 * (index - windowFirst_));
  bool fresh = entry == kUnused;
  if (!fresh && overlapping_.Contains(index)) return ERR_VHD_FILE_DAMAGED;
  HRESULT hr;
  // An unused entry gets a new block before anything is written into it.
  if (fresh && (hr = AllocateBlock(index, &entry)) != S_OK) return hr;
  // The block, bitmap included, must end within the parts.
  if ((static_cast<ULONGLONG>(entry) + bitmapSectors_ + sectorsPerBlock_) * kSector > TotalSize())
    return ERR_VHD_FILE_DAMAGED;
  ULONG bitmapBytes = bitmapSectors_ * kSector;
  // The work buffer grows to the bitmap size and is reused by later writes.
  if (workSize_ < bitmapBytes) {
    free(work_);
    work_ = AlignedBuffer(bitmapBytes);
    workSize_ = work_ ? bitmapBytes : 0;
    if (!work_) return E_OUTOFMEMORY;
  }
  ULONGLONG bitmapAt = static_cast<ULONGLONG>(entry) * kSector;
  // A new block's bitmap sectors still hold what stood there before (the old footer).
  if (fresh) memset(work_, 0, bitmapBytes);
  else if ((hr = RawRead(bitmapAt, work_, bitmapBytes)) != S_OK) return hr;
  // marked stays true only if every written sector's bit was already set; writing sectors 8 to 15
  // tests and sets every bit of bitmap byte 1.
  bool marked = !fresh;  // sectors written before need no new bitmap
  for (ULONG s = within; s < within + count; ++s) {
    const auto bit = static_cast<BYTE>(1u << (s % 8));
    marked = marked && (work_[s / 8] & bit);
    work_[s / 8] |= bit;
  }
  // The bitmap is written before the data, and only when a bit changed.
  if (!marked && (hr = RawWrite(bitmapAt, work_, bitmapBytes)) != S_OK) return hr;
  return RawWrite((static_cast<ULONGLONG>(entry) + bitmapSectors_ + within) * kSector, data, count * kSector);
}

HRESULT CVHDImage::WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) {
  if (count == 0) return S_OK;
  if (!data) return E_INVALIDARG;
  if (parts_.empty()) return S_FALSE;
  HRESULT hr;
  // The footer taken from the start is written back to the end before the first change, and only
  // once.
  if (repairFooter_) {
    if ((hr = RawWrite(TotalSize() - kSector, footer_, kSector)) != S_OK) return hr;
    repairFooter_ = false;
  }
  auto* in = static_cast<const BYTE*>(data);
  if (diskType_ == 2) {
    ULONGLONG at = static_cast<ULONGLONG>(firstSector) * kSector;
    ULONGLONG bytes = static_cast<ULONGLONG>(count) * kSector;
    // The footer and anything past it are not sectors of the disk.
    if (at > dataBytes_ || bytes > dataBytes_ - at) return E_INVALIDARG;
    return RawWrite(at, in, static_cast<ULONG>(bytes));
  }
  ULONGLONG sector = firstSector;
  ULONGLONG endSector = sector + count;
  // Writes are split at block boundaries: sector 5000 with 4096 sectors per block is block 1,
  // sector 904 within it, and at most 3192 sectors.
  while (sector < endSector) {
    auto index = static_cast<ULONG>(sector / sectorsPerBlock_);
    auto within = static_cast<ULONG>(sector % sectorsPerBlock_);
    auto n = static_cast<ULONG>(std::min<ULONGLONG>(sectorsPerBlock_ - within, endSector - sector));
    if ((hr = WriteBlockPiece(index, within, n, in)) != S_OK) return hr;
    in += static_cast<size_t>(n) * kSector;
    sector += n;
  }
  return S_OK;
}

HRESULT CVHDImage::ReopenReadOnly() {
  // Acts only when cacheOnly_ is set; each recorded part is then reopened buffered and read-only
  // in order, stopping at the first failure.
  if (!cacheOnly_) return S_FALSE;
  if (partPaths_.empty()) return S_OK;
  // More paths than open parts means the two lists no longer match, so nothing is reopened.
  if (partPaths_.size() > parts_.size()) return S_FALSE;
  for (size_t k = 0; k < partPaths_.size(); ++k) {
    parts_[k].file = ReopenForReading(parts_[k].file, partPaths_[k], kBuffered);
    parts_[k].unbuffered = FALSE;
    if (parts_[k].file == INVALID_HANDLE_VALUE) return FailOpen(GetLastError());
  }
  return S_OK;
}

namespace {
HRESULT create_vhd_image(REFCLSID, void** out) { return CreateObject<CVHDImage, IQVModuleDiskImage>(out); }
}  // namespace

JX_MODULE_CLASS(0x0003, create_vhd_image);

}  // namespace NVHD
