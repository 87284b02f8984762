#include "diskimage.h"

#include <win/device.h>
#include <win/file.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace NQVModule {

namespace {

constexpr ULONG kSector = 512;

// ReadFile/WriteFile refuse memory that an unbuffered file cannot use with these errors.
bool unsuitable_memory(DWORD error) { return error == ERROR_INVALID_USER_BUFFER || error == ERROR_NOACCESS; }

// One transfer at a given offset. Named offsets leave the file pointer alone, so on a handle
// opened for overlapped I/O several reads run side by side; a transfer the system leaves pending
// is waited for. The end of the file reads as nothing, whichever way the handle was opened.
bool transfer_at(HANDLE file, bool write, ULONGLONG offset, void* buffer, ULONG length, DWORD* got) {
  OVERLAPPED ov{};
  ov.u.s.Offset = static_cast<DWORD>(offset);
  ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  *got = 0;
  BOOL ok = write ? WriteFile(file, buffer, length, got, &ov) : ReadFile(file, buffer, length, got, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file, &ov, got, TRUE);
  if (!ok && !write && GetLastError() == ERROR_HANDLE_EOF) {
    *got = 0;
    return true;
  }
  return ok;
}

// Memory fit for a file opened without buffering, owned by one call.
struct AlignedBlock {
  explicit AlignedBlock(ULONG size) : data(static_cast<BYTE*>(aligned_alloc(4096, (size + 4095) & ~4095u))) {}
  ~AlignedBlock() { free(data); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  BYTE* data;
};

// The whole sectors around [offset, offset + length).
struct Covering {
  ULONGLONG start;
  ULONG span, skip;
};
HRESULT covering_of(ULONGLONG offset, ULONG length, bool sectors, Covering* c) {
  c->start = sectors ? offset / kSector * kSector : offset;
  ULONGLONG span = sectors ? (offset + length - c->start + kSector - 1) / kSector * kSector : length;
  if (span > 0xFFFFFFFFull) return E_INVALIDARG;
  c->span = static_cast<ULONG>(span);
  c->skip = static_cast<ULONG>(offset - c->start);
  return S_OK;
}

// What a Linux file-system driver writes by merely mounting an ext volume read-write, though
// nobody changes a file: the mount count, mount and write times (with their high bytes), the
// state (not clean while mounted: the question comes before the volume goes down), the last
// mount folder, the written kilobytes and the checksum over them, in every superblock copy. A
// cache holding only these is no change a person would lose.
struct SuperField {
  ULONG at, bytes;
};
constexpr SuperField kMountMarks[] = {{0x2C, 4}, {0x30, 4}, {0x34, 2}, {0x3A, 2}, {0x88, 64},
                                      {0x178, 8}, {0x274, 2}, {0x3FC, 4}};
constexpr ULONGLONG kSuperWindow = 1024;

// Copies the mount marks of every ext superblock copy (1024-aligned, its magic in both) from the
// image's bytes into the cached ones, for a range of `length` bytes at `offset` of the disk.
void keep_mount_marks(ULONGLONG offset, const BYTE* image, BYTE* cached, ULONG length) {
  for (ULONG w = static_cast<ULONG>((kSuperWindow - offset % kSuperWindow) % kSuperWindow); w + kSuperWindow <= length;
       w += kSuperWindow) {
    auto magic = [&](const BYTE* p) { return p[w + 56] == 0x53 && p[w + 57] == 0xEF; };
    if (!magic(image) || !magic(cached)) continue;
    for (const SuperField& f : kMountMarks) memcpy(cached + w + f.at, image + w + f.at, f.bytes);
  }
}

// Where an ext volume keeps its inodes: each inode table's bytes, and the size of one inode.
struct InodeTables {
  ULONG inodeSize = 0;
  std::vector<std::pair<ULONGLONG, ULONGLONG>> ranges;
};

ULONG le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
ULONG le16(const BYTE* p) { return p[0] | p[1] << 8; }

// Reading a file through a driver that keeps access times (fuse2fs does, as "relatime" does, for
// a file not read since it was last changed) writes its inode: the access time with its high
// bytes, and the checksum over the inode. Those are no change a person would lose either; every
// other byte of the inode still counts.
void keep_access_times(const InodeTables& tables, ULONGLONG offset, const BYTE* image, BYTE* cached, ULONG length) {
  const ULONG size = tables.inodeSize;
  for (const auto& [start, stop] : tables.ranges) {
    if (stop <= offset || start >= offset + length) continue;
    ULONGLONG at = start >= offset ? start : start + (offset - start + size - 1) / size * size;
    for (; at + size <= std::min(stop, offset + length); at += size) {
      const ULONG w = static_cast<ULONG>(at - offset);
      memcpy(cached + w + 0x08, image + w + 0x08, 4);  // access time
      memcpy(cached + w + 0x7C, image + w + 0x7C, 2);  // checksum, low half
      if (size <= 128) continue;
      const ULONG extra = le16(image + w + 0x80);
      if (extra >= 4 && 0x80 + extra <= size) memcpy(cached + w + 0x82, image + w + 0x82, 2);  // checksum, high half
      if (extra >= 16 && 0x80 + extra <= size) memcpy(cached + w + 0x8C, image + w + 0x8C, 4);  // access time, extra
    }
  }
}

}  // namespace

// ---- CDiskImageIOBase ---------------------------------------------------------------------

CDiskImageIOBase::~CDiskImageIOBase() { free(bounce_); }

HRESULT CDiskImageIOBase::Bounce(ULONG size) {
  if (bounceCapacity_ < size) {
    free(bounce_);
    // Aligned so that the bounce buffer itself is fit for unbuffered files.
    bounce_ = static_cast<BYTE*>(aligned_alloc(4096, (size + 4095) & ~4095u));
    if (!bounce_) {
      bounceCapacity_ = 0;
      return E_OUTOFMEMORY;
    }
    bounceCapacity_ = size;
  }
  memset(bounce_, 0, size);
  return S_OK;
}

HRESULT CDiskImageIOBase::ReadAt(HANDLE file, BOOL unbuffered, const ULONGLONG* offset, void* buffer, ULONG length,
                                 ULONG* done) {
  if (done) *done = 0;
  if (length == 0) return S_OK;
  if (file == INVALID_HANDLE_VALUE || !buffer || !offset) return E_INVALIDARG;
  const bool misaligned = unbuffered && (*offset % kSector != 0 || length % kSector != 0);
  DWORD got = 0;
  if (!misaligned) {
    if (transfer_at(file, false, *offset, buffer, length, &got)) {
      if (done) *done = got;
      return S_OK;
    }
    if (!unsuitable_memory(GetLastError())) return HResultFromLastError();
  }
  // Through a copy of this call's own: reads may run side by side.
  Covering c;
  HRESULT hr = covering_of(*offset, length, misaligned, &c);
  if (FAILED(hr)) return hr;
  AlignedBlock copy(c.span);
  if (!copy.data) return E_OUTOFMEMORY;
  if (!transfer_at(file, false, c.start, copy.data, c.span, &got)) return HResultFromLastError();
  // A short read at the end of the file: only what was read counts.
  ULONG copied = got > c.skip ? std::min(length, got - c.skip) : 0;
  memcpy(buffer, copy.data + c.skip, copied);
  if (done) *done = copied;
  return S_OK;
}

HRESULT CDiskImageIOBase::WriteAt(HANDLE file, BOOL unbuffered, const ULONGLONG* offset, const void* data,
                                  ULONG length, ULONG* done) {
  if (done) *done = 0;
  if (length == 0) return S_OK;
  if (file == INVALID_HANDLE_VALUE || !data || !offset) return E_INVALIDARG;
  DWORD written = 0;
  if (unbuffered && (*offset % kSector != 0 || length % kSector != 0)) {
    // Read-modify-write of the covering sectors; may lengthen the file to the next sector.
    Covering c;
    HRESULT hr = covering_of(*offset, length, true, &c);
    if (FAILED(hr) || FAILED(hr = Bounce(c.span))) return hr;
    DWORD got = 0;
    if (!transfer_at(file, false, c.start, bounce_, c.span, &got)) return HResultFromLastError();
    memcpy(bounce_ + c.skip, data, length);
    if (!transfer_at(file, true, c.start, bounce_, c.span, &written)) return HResultFromLastError();
    if (done) *done = written > c.skip ? std::min(length, written - c.skip) : 0;
    return S_OK;
  }
  if (!transfer_at(file, true, *offset, const_cast<void*>(data), length, &written)) {
    if (!unsuitable_memory(GetLastError())) return HResultFromLastError();
    HRESULT hr = Bounce(length);
    if (FAILED(hr)) return hr;
    memcpy(bounce_, data, length);
    if (!transfer_at(file, true, *offset, bounce_, length, &written)) return HResultFromLastError();
  }
  if (done) *done = written;
  return S_OK;
}

// ---- CDiskImageBase ---------------------------------------------------------------------

CDiskImageBase::CDiskImageBase() = default;

CDiskImageBase::~CDiskImageBase() {
  if (cache_) cache_->Release();
  if (host_) host_->Release();
}

HRESULT CDiskImageBase::QueryInterface(REFIID riid, void** out) {
  return QueryInterfaceFromTable(this, riid, out,
                                 {JX_IFACE(IQVModuleDiskImage), JX_IFACE(IQVModuleMemManagerCallback),
                                  JX_IFACE(IQVModulePartParserCallback), JX_IFACE(IQVModuleCallback),
                                  JX_IFACE(IQVModuleDiskIOControl), JX_IFACE(IQVModuleNotify)});
}

HRESULT CDiskImageBase::CheckTransfer(ULONGLONG byteOffset, ULONG length, const void* buffer, ULONG* done,
                                      bool* nothing) {
  *nothing = false;
  if (done) *done = 0;
  if (!open_) return E_FAIL;
  if (length == 0) {
    *nothing = true;
    return S_OK;
  }
  if (!buffer || byteOffset % kSector != 0 || length % kSector != 0) return E_INVALIDARG;
  if (cacheOnly_ && !cache_) return S_FALSE;
  // A range that runs past the end would reach the next partition or beyond the image.
  if (byteOffset > size_ || length > size_ - byteOffset) return E_INVALIDARG;
  return S_OK;
}

HRESULT CDiskImageBase::Read(ULONGLONG byteOffset, ULONG length, void* buffer, ULONG* done) {
  bool nothing;
  HRESULT hr = CheckTransfer(byteOffset, length, buffer, done, &nothing);
  if (hr != S_OK || nothing) return hr;
  std::shared_lock shared(ioLock_, std::defer_lock);
  std::unique_lock alone(ioLock_, std::defer_lock);
  if (ConcurrentReads()) shared.lock();
  else alone.lock();
  if (cacheOnly_) hr = cache_->Read(byteOffset, length, buffer, 0);
  else hr = ReadSectors(firstSector_ + static_cast<ULONG>(byteOffset / kSector), length / kSector, buffer);
  if (SUCCEEDED(hr) && done) *done = length;
  return hr;
}

HRESULT CDiskImageBase::Write(ULONGLONG byteOffset, ULONG length, const void* buffer, ULONG* done) {
  bool nothing;
  HRESULT hr = CheckTransfer(byteOffset, length, buffer, done, &nothing);
  if (hr != S_OK || nothing) return hr;
  std::unique_lock alone(ioLock_);
  if (cacheOnly_) {
    hr = cache_->Write(byteOffset, length, buffer);
    note_cached(byteOffset, byteOffset + length);  // also a failed write: part of it may be cached
  } else hr = WriteSectors(firstSector_ + static_cast<ULONG>(byteOffset / kSector), length / kSector, buffer);
  if (SUCCEEDED(hr) && done) *done = length;
  return hr;
}

HRESULT CDiskImageBase::SetCallback(IUnknown* host) {
  if (!host) return E_INVALIDARG;
  if (host == host_) return S_OK;
  host->AddRef();
  if (host_) host_->Release();
  host_ = host;
  return S_OK;
}

HRESULT CDiskImageBase::CheckControl(void* out, ULONG size, ULONG needed) {
  if (!open_) return E_FAIL;
  if (!out || size == 0) return E_INVALIDARG;
  // The whole answer must fit the caller's buffer.
  if (size < needed) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT CDiskImageBase::GetLengthInfo(void* out, ULONG size) {
  HRESULT hr = CheckControl(out, size, sizeof(ULONGLONG));
  if (hr != S_OK) return hr;
  ULONGLONG length = size_;
  memcpy(out, &length, sizeof length);
  return S_OK;
}

HRESULT CDiskImageBase::GetDriveGeometry(void* out, ULONG size) {
  HRESULT hr = CheckControl(out, size, sizeof(DISK_GEOMETRY));
  if (hr != S_OK) return hr;
  DISK_GEOMETRY g{static_cast<LONGLONG>(size_ / 32768), FixedMedia, 2, 32, kSector};
  memcpy(out, &g, sizeof g);
  return S_OK;
}

HRESULT CDiskImageBase::GetDriveGeometryEx(void* out, ULONG size) {
  HRESULT hr = CheckControl(out, size, sizeof(DISK_GEOMETRY_EX_HEAD));
  if (hr != S_OK) return hr;
  DISK_GEOMETRY_EX_HEAD g{{static_cast<LONGLONG>(size_ / 32768), FixedMedia, 2, 32, kSector},
                          static_cast<LONGLONG>(size_)};
  memcpy(out, &g, sizeof g);
  return S_OK;
}

HRESULT CDiskImageBase::ReportError(HRESULT code) {
  IQVArchiveBaseCallback* cb = nullptr;
  if (HostAs(IID_IQVArchiveBaseCallback, &cb) != S_OK) return S_FALSE;
  HRESULT hr = cb->SetError(code);
  cb->Release();
  return hr;
}

HRESULT CDiskImageBase::ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG) {
  // Called by the cache from inside Read, which holds the lock.
  return ReadSectors(firstSector_ + static_cast<ULONG>(offset / kSector), length / kSector, buffer);
}

HRESULT CDiskImageBase::QueryClose() {
  if (!cacheOnly_ || !cache_ || cache_->IsEmpty() != 0 || !CacheChangesImage()) return S_OK;
  IQVModuleWritebackCallback* cb = nullptr;
  if (HostAs(IID_IQVModuleWritebackCallback, &cb) != S_OK) return S_OK;
  HRESULT hr = cb->WarnReadOnly();
  cb->Release();
  return hr;
}

void CDiskImageBase::note_cached(ULONGLONG start, ULONGLONG stop) {
  // Ranges touching the new one join it: the map stays disjoint and ordered.
  auto it = cachedRanges_.upper_bound(start);
  if (it != cachedRanges_.begin() && std::prev(it)->second >= start) --it;
  while (it != cachedRanges_.end() && it->first <= stop) {
    start = std::min(start, it->first);
    stop = std::max(stop, it->second);
    it = cachedRanges_.erase(it);
  }
  cachedRanges_.emplace(start, stop);
}

// The inode tables of an ext volume that starts at the first byte (a partition's drive), read from
// the image's own superblock and group descriptors; none for anything else.
bool CDiskImageBase::ReadInodeTables(void* out) {
  auto* tables = static_cast<InodeTables*>(out);
  BYTE sb[1024];
  {
    BYTE head[2048];
    if (size_ < sizeof head || FAILED(ReadSource(head, 0, sizeof head, 0))) return false;
    memcpy(sb, head + 1024, sizeof sb);
  }
  if (le16(sb + 0x38) != 0xEF53) return false;
  const ULONG logBlock = le32(sb + 0x18), firstData = le32(sb + 0x14), perGroup = le32(sb + 0x20),
              inodesPerGroup = le32(sb + 0x28), rev = le32(sb + 0x4C), incompat = le32(sb + 0x60);
  if (logBlock > 6 || perGroup == 0 || inodesPerGroup == 0) return false;
  const ULONG block = 1024u << logBlock;
  const ULONG inodeSize = rev == 0 ? 128 : le16(sb + 0x58);
  if (inodeSize < 128 || inodeSize > block || (inodeSize & (inodeSize - 1))) return false;
  const bool wide = incompat & 0x80;  // 64-bit block numbers
  const ULONG descSize = wide ? le16(sb + 0xFE) : 32;
  if (descSize < 32 || descSize > 1024) return false;
  const ULONGLONG blocks = le32(sb + 0x04) | (wide ? static_cast<ULONGLONG>(le32(sb + 0x150)) << 32 : 0);
  if (blocks <= firstData) return false;
  const ULONGLONG groups = (blocks - firstData + perGroup - 1) / perGroup;
  const ULONGLONG descStart = static_cast<ULONGLONG>(firstData + 1) * block;
  const ULONGLONG descBytes = groups * descSize;
  if (descBytes > (64u << 20) || descStart + descBytes > size_) return false;
  const ULONGLONG readStart = descStart / kSector * kSector;
  const ULONGLONG readEnd = std::min(size_, (descStart + descBytes + kSector - 1) / kSector * kSector);
  std::vector<BYTE> desc(readEnd - readStart);
  if (FAILED(ReadSource(desc.data(), readStart, static_cast<ULONG>(desc.size()), 0))) return false;
  const ULONGLONG tableBytes = static_cast<ULONGLONG>(inodesPerGroup) * inodeSize;
  tables->inodeSize = inodeSize;
  for (ULONGLONG g = 0; g < groups; ++g) {
    const BYTE* d = desc.data() + (descStart - readStart) + g * descSize;
    const ULONGLONG table = le32(d + 0x08) | (wide && descSize >= 64 ? static_cast<ULONGLONG>(le32(d + 0x28)) << 32 : 0);
    if (table == 0 || table >= blocks) continue;
    tables->ranges.emplace_back(table * block, std::min(size_, table * block + tableBytes));
  }
  return true;
}

bool CDiskImageBase::CacheChangesImage() {
  std::unique_lock alone(ioLock_);
  constexpr ULONGLONG kChunk = 1 << 20;
  std::vector<BYTE> cached(kChunk), source(kChunk);
  InodeTables inodes;
  if (!ReadInodeTables(&inodes)) inodes = {};
  for (const auto& [start, stop] : cachedRanges_) {
    // Whole superblock windows, so that a copy is judged as one.
    ULONGLONG at = start / kSuperWindow * kSuperWindow;
    const ULONGLONG end = std::min(size_, (stop + kSuperWindow - 1) / kSuperWindow * kSuperWindow);
    if (end <= start) return true;
    while (at < end) {
      const auto n = static_cast<ULONG>(std::min(kChunk, end - at));
      // A range past the disk's end cannot be told apart: it counts as a change.
      if (n % kSector || FAILED(cache_->Read(at, n, cached.data(), 0)) || FAILED(ReadSource(source.data(), at, n, 0)))
        return true;
      keep_mount_marks(at, source.data(), cached.data(), n);
      keep_access_times(inodes, at, source.data(), cached.data(), n);
      if (memcmp(cached.data(), source.data(), n) != 0) return true;
      at += n;
    }
  }
  return false;
}

// ---- Routines for the subclasses --------------------------------------------------------

HRESULT CDiskImageBase::ParsePartitions(IUnknown* image, PartitionRecordList* records, ULONGLONG diskSectors) {
  IUnknown* parser = nullptr;
  HRESULT hr = CreateServiceObject(CLSID_QVPartParser, reinterpret_cast<void**>(&parser));
  if (FAILED(hr)) return hr;
  if (!parser) return S_FALSE;
  IQVModuleCallback* cb = nullptr;
  IQVModulePartParser* pp = nullptr;
  hr = QueryAs(parser, IID_IQVModuleCallback, &cb);
  if (hr == S_OK) {
    hr = cb->SetCallback(image);
    cb->Release();
  }
  if (hr == S_OK) hr = QueryAs(parser, IID_IQVModulePartParser, &pp);
  if (hr == S_OK) {
    hr = pp->SetResultList(records);
    if (SUCCEEDED(hr)) hr = pp->Parse();
    pp->Release();
  }
  parser->Release();
  // A table may claim more than the disk holds: such a partition ends with the disk (as the
  // Linux kernel reads it), one that starts past it is not offered.
  if (hr == S_OK && diskSectors) {
    std::erase_if(*records, [&](const PartitionRecord& r) { return r.firstSector >= diskSectors; });
    for (PartitionRecord& r : *records)
      if (static_cast<ULONGLONG>(r.firstSector) + r.sectorCount > diskSectors)
        r.sectorCount = static_cast<ULONG>(diskSectors - r.firstSector);
  }
  return hr;
}

HRESULT CDiskImageBase::ChoosePartition(const PartitionRecordList& records, IUnknown* image, BOOL includeAll) {
  if (records.empty()) {
    ReportError(ERR_DISK_NO_VALID_PART);
    return E_ABORT;
  }
  if (!host_) return S_FALSE;
  std::vector<PartitionChoiceEntry> entries;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].fsClass == 0 && !includeAll) continue;
    entries.push_back({cacheOnly_, static_cast<ULONG>(i), records[i].fsClass, 0,
                       static_cast<ULONGLONG>(records[i].sectorCount) * kSector});
  }
  if (entries.empty()) {
    ReportError(ERR_DISK_NO_VALID_PART);
    return E_ABORT;
  }
  IQVModuleWritebackCallback* cb = nullptr;
  if (HostAs(IID_IQVModuleWritebackCallback, &cb) != S_OK) return S_FALSE;
  LONG chosen = 0;
  HRESULT hr = cb->SelectPartition(entries.data(), static_cast<ULONG>(entries.size() * sizeof(PartitionChoiceEntry)),
                                   &chosen);
  if (hr != S_OK) {
    cb->Release();
    return hr;
  }
  if (chosen < 0 || static_cast<size_t>(chosen) >= records.size()) {
    cb->Release();
    return S_FALSE;
  }
  firstSector_ = records[chosen].firstSector;
  size_ = static_cast<ULONGLONG>(records[chosen].sectorCount) * kSector;
  LONG readOnly = 1;
  hr = cb->GetReadOnly(&readOnly);
  cb->Release();
  if (hr != S_OK) return hr;
  ULONG old = cacheOnly_;
  cacheOnly_ = old | (readOnly ? 1u : 0u);
  if (!cacheOnly_) return QueryWriteAccess();
  if (old) return AttachBlockCache(image);
  if ((hr = ReopenReadOnly()) != S_OK) return hr;
  return AttachBlockCache(image);
}

HRESULT CDiskImageBase::AttachBlockCache(IUnknown* image) {
  IUnknown* object = nullptr;
  HRESULT hr = CreateServiceObject(CLSID_QVMemManagerInternal, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  if (!object) return S_FALSE;
  IQVModuleCallback* cb = nullptr;
  hr = QueryAs(object, IID_IQVModuleCallback, &cb);
  if (hr == S_OK) {
    hr = cb->SetCallback(image);
    cb->Release();
  }
  IQVModuleMemManager* cache = nullptr;
  if (hr == S_OK) hr = QueryAs(object, IID_IQVModuleMemManager, &cache);
  object->Release();
  if (hr != S_OK) return hr;
  if (cache_) cache_->Release();
  cache_ = cache;
  cache_->SetCacheMode(1);
  IQVModuleMemCacheCallback* mc = nullptr;
  if (HostAs(IID_IQVModuleMemCacheCallback, &mc) == S_OK) {
    ULONGLONG bytes = 0;
    hr = mc->GetMemCacheSize(&bytes);
    mc->Release();
    if (hr != S_OK) return hr;
    cache_->SetMemoryLimit(bytes);
  }
  return S_OK;
}

HRESULT CDiskImageBase::FormatNewVolume(IUnknown* image, ULONG fileSystem, ULONGLONG sizeBytes) {
  if (fileSystem != 1 && fileSystem != 7) return S_OK;
  IUnknown* object = nullptr;
  HRESULT hr = CreateServiceObject(CLSID_QVVolFormatter, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  if (!object) return S_FALSE;
  IQVModuleCallback* cb = nullptr;
  object->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  if (!cb) {
    object->Release();
    return S_FALSE;
  }
  hr = cb->SetCallback(image);
  cb->Release();
  IQVModuleVolFormatter* fmt = nullptr;
  if (SUCCEEDED(hr)) hr = QueryAs(object, IID_IQVModuleVolFormatter, &fmt);
  if (hr == S_OK) {
    open_ = 1;
    hr = fileSystem == 1 ? fmt->FormatFat32(sizeBytes) : fmt->FormatNtfs(sizeBytes);
    fmt->Release();
  }
  object->Release();
  return hr;
}

// ---- Blocks that overlap ------------------------------------------------------------------

void COverlappingBlocks::Find(std::vector<Block> blocks, ULONGLONG length, const std::vector<Extent>& structures) {
  damaged_.clear();
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.offset < b.offset; });
  // Blocks placed over the image's structures are wrong themselves...
  std::vector<bool> onStructure(blocks.size());
  for (const Extent& e : structures) {
    if (e.end <= e.begin) continue;
    // The first block that may reach into the extent: one starting less than `length` before it.
    ULONGLONG from = e.begin >= length ? e.begin - length + 1 : 0;
    auto it = std::lower_bound(blocks.begin(), blocks.end(), from,
                               [](const Block& b, ULONGLONG at) { return b.offset < at; });
    for (; it != blocks.end() && it->offset < e.end; ++it) onStructure[it - blocks.begin()] = true;
  }
  std::vector<Block> rest;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (onStructure[i]) damaged_.push_back(blocks[i].index);
    else rest.push_back(blocks[i]);
  }
  // ...while of two blocks sharing bytes neither can be trusted. All blocks have one length,
  // so any overlap shows between neighbours in file order.
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i].offset - rest[i - 1].offset < length) {
      damaged_.push_back(rest[i - 1].index);
      damaged_.push_back(rest[i].index);
    }
  }
  std::sort(damaged_.begin(), damaged_.end());
  damaged_.erase(std::unique(damaged_.begin(), damaged_.end()), damaged_.end());
}

// ---- File-backed images ------------------------------------------------------------------

HRESULT CFileDiskImage::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  if (riid == IID_IQVModuleBase) {
    *out = static_cast<IQVModuleBase*>(this);
    AddRef();
    return S_OK;
  }
  return CDiskImageBase::QueryInterface(riid, out);
}

HRESULT CFileDiskImage::Fail(HRESULT code) {
  ReportError(code);
  return E_ABORT;
}

bool CFileDiskImage::ReadOnlyFallback(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_FAILED ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_WRITE_PROTECT;
}

HANDLE CFileDiskImage::ReopenForReading(HANDLE file, const std::u16string& path, DWORD flags) {
  CloseHandle(file);
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags | kOverlapped,
                     nullptr);
}

BYTE* CFileDiskImage::AlignedBuffer(size_t bytes) {
  return static_cast<BYTE*>(aligned_alloc(4096, (bytes + 4095) & ~size_t{4095}));
}

}  // namespace NQVModule
