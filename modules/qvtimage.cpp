/*
 * Serves a QVT image file as a virtual disk. Open checks the 512-byte header, then loads either a
 * version 0 extent list or a version 1/2 block table, which in version 2 may be encrypted.
 * ReadSectors and WriteSectors map virtual sectors to file sectors through that map; a write to
 * unmapped sectors appends new blocks or extents at the file's end. CreateImage builds a version 2
 * image and passes it to FormatNewVolume, and OpenForModify followed by ChangePassword rewraps an
 * encrypted header. Encrypted writes use cipher_, while each read borrows a private copy of it
 * from readCiphers_.
 */
#include "qvtimage.h"

#include "qvtrandom.h"

#include <win/file.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace NQVT {

namespace {

constexpr ULONG kSector = 512;
// New images use 512 KiB blocks (1024 sectors), with the table at byte 512.
constexpr ULONG kNewBlockSize = 0x80000;
constexpr ULONG kNewTableOffset = 512;
// CreateImage refuses sizes of 2 TiB and up.
constexpr ULONGLONG kMaxNewSize = 1ull << 41;
// Version 0 records start at byte 64 of the header area; each holds the virtual start, the sector
// count and the file sector as 32-bit values.
constexpr ULONG kRecordStart = 64;
constexpr ULONG kRecordSize = 12;
// Larger version 0 header areas are taken as damage: the area is read whole into memory.
constexpr ULONG kMaxHeaderAreaSectors = 0x10000;
constexpr ULONG kCopyChunk = 1 << 20;

ULONG get_u32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void put_u32(BYTE* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Header fields.
enum : ULONG { kMagic = 0, kVersion = 4, kFlags = 8, kCrc = 12, kBlockSize = 16, kTableOffset = 20,
               kChecksum = 24, kDiskSectors = 28 };

// CRC-32 of the sector with its CRC field taken as zero. It works on a copy, so the caller's
// header keeps its stored value for comparison.
ULONG header_crc(const BYTE* header) {
  BYTE copy[kSector];
  memcpy(copy, header, kSector);
  put_u32(copy + kCrc, 0);
  ULONG crc = Crc32(copy, kSector);
  SecureZero(copy, sizeof copy);
  return crc;
}

// Sum of every byte except the four of the checksum field: at most 508 × 255 = 129540, so the
// ULONG cannot overflow.
ULONG byte_sum(const BYTE* header) {
  ULONG sum = 0;
  for (ULONG i = 0; i < kSector; ++i)
    if (i < kChecksum || i >= kChecksum + 4) sum += header[i];
  return sum;
}

// Rounds the size up to a multiple of 4096 as aligned_alloc requires; the 4096 alignment suits
// unbuffered transfers. Release with free.
BYTE* alloc_aligned(ULONG bytes) { return static_cast<BYTE*>(aligned_alloc(4096, (bytes + 4095ull) & ~4095ull)); }

// Keeps a failure reported as a failure when the last error maps to S_OK.
HRESULT failure(HRESULT hr) { return hr == S_OK ? E_FAIL : hr; }

// Holes of a version 0 write: cut [start, end) out of the list.
struct Range {
  ULONG start, count;
};
// Example: holes {[10,20)} cut by [12,15) become {[10,12), [15,20)}; a cut that covers a hole
// drops it.
void cut_range(std::vector<Range>* holes, ULONG start, ULONG end) {
  std::vector<Range> next;
  for (const Range& h : *holes) {
    ULONG hEnd = h.start + h.count;
    if (end <= h.start || start >= hEnd) {
      next.push_back(h);
      continue;
    }
    if (start > h.start) next.push_back({h.start, start - h.start});
    if (end < hEnd) next.push_back({end, hEnd - end});
  }
  holes->swap(next);
}

}  // namespace

CQVTImage::~CQVTImage() {
  Close();
  free(zeroBlock_);
  free(work_);
}

HRESULT CQVTImage::QueryInterface(REFIID riid, void** out) {
  return QueryInterfaceFromTable(this, riid, out,
                                 {JX_IFACE(IQVModuleDiskImage), JX_IFACE(IQVModuleMemManagerCallback),
                                  JX_IFACE(IQVModuleBase), JX_IFACE(IQVModuleCallback), JX_IFACE(IQVModuleArchiveCreate),
                                  JX_IFACE(IQVModuleDiskIOControl), JX_IFACE(IQVModuleModifyQVT),
                                  JX_IFACE(IQVModuleNotify)});
}

void CQVTImage::Close() {
  // Read-ahead is stopped before the handle it reads through is closed.
  readAhead_.Stop();
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  path_.clear();
  table_.clear();
  table_.shrink_to_fit();
  extents_.clear();
  // The key schedules and every pooled read copy are cleared together.
  cipher_.Clear();
  DropReadCiphers();
  encrypted_ = 0;
  version_ = 0;
}

// ---- File access ------------------------------------------------------------------------

HRESULT CQVTImage::ReadHeader(BYTE* header) {
  ULONGLONG at = 0;
  ULONG done = 0;
  HRESULT hr = ReadAt(file_, unbuffered_, &at, header, kSector, &done);
  if (FAILED(hr)) return hr;
  // S_FALSE means the file is shorter than one sector.
  return done == kSector ? S_OK : S_FALSE;
}

HRESULT CQVTImage::ReadFileSectors(ULONGLONG fileSector, ULONG count, void* buffer) {
  // Reads stay inside the length recorded in fileSectors_; a short read becomes ERROR_HANDLE_EOF.
  if (fileSector + count > fileSectors_) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  ULONGLONG at = fileSector * kSector;
  ULONG done = 0;
  HRESULT hr = ReadAt(file_, unbuffered_, &at, buffer, count * kSector, &done);
  if (FAILED(hr)) return hr;
  return done == count * kSector ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

HRESULT CQVTImage::WriteFileSectors(ULONGLONG fileSector, ULONG count, const void* data) {
  // Never lengthens the file: a damaged entry must not send data to an arbitrary place.
  if (fileSector + count > fileSectors_) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  ULONGLONG at = fileSector * kSector;
  ULONG done = 0;
  HRESULT hr = WriteAt(file_, unbuffered_, &at, data, count * kSector, &done);
  if (FAILED(hr)) return hr;
  return done == count * kSector ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

HRESULT CQVTImage::AppendSectors(ULONG count, const void* data, ULONG* fileSector) {
  // Positions are kept in 32-bit sector numbers.
  if (fileSectors_ + count > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  ULONGLONG at = fileSectors_ * kSector;
  ULONG done = 0;
  HRESULT hr = WriteAt(file_, unbuffered_, &at, data, count * kSector, &done);
  if (FAILED(hr)) return hr;
  if (done != count * kSector) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  *fileSector = static_cast<ULONG>(fileSectors_);
  // fileSectors_ advances only after the whole write succeeds, so after a failure the next append
  // aims at the same place.
  fileSectors_ += count;
  return S_OK;
}

// Grows the file with SetEndOfFile instead of writing, so the new sectors read back as zeros.
HRESULT CQVTImage::AppendZeroSectors(ULONG count, ULONG* fileSector) {
  if (fileSectors_ + count > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>((fileSectors_ + count) * kSector);
  if (!SetFilePointerEx(file_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) return HResultFromLastError();
  *fileSector = static_cast<ULONG>(fileSectors_);
  fileSectors_ += count;
  return S_OK;
}

// ---- Open ------------------------------------------------------------------------------

// A mount chosen read-only keeps its writes in the block cache: the file is opened again for
// reading alone, so nothing of this process can change it.
HRESULT CQVTImage::ReopenReadOnly() {
  if (path_.empty() || file_ == INVALID_HANDLE_VALUE) return S_OK;
  // Holding ioLock_ exclusively keeps every transfer off the handle while it is swapped.
  std::unique_lock alone(ioLock_);
  readAhead_.Stop();
  CloseHandle(file_);
  const DWORD flags = FILE_FLAG_OVERLAPPED | (unbuffered_ ? FILE_FLAG_NO_BUFFERING : 0);
  file_ = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
  // If the unbuffered reopen fails, a buffered handle is tried, and unbuffered_ is cleared so
  // later transfers match the handle.
  if (file_ == INVALID_HANDLE_VALUE && unbuffered_) {
    unbuffered_ = FALSE;
    file_ = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr);
  }
  if (file_ == INVALID_HANDLE_VALUE) {
    ReportError(static_cast<HRESULT>(GetLastError()));
    return E_ABORT;
  }
  return S_OK;
}

HRESULT CQVTImage::Open(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  Close();
  path_ = path;
  unbuffered_ = TRUE;
  DWORD access = GENERIC_READ | (cacheOnly_ ? 0 : GENERIC_WRITE);
  // Every transfer names its offset: an overlapped handle lets reads run side by side.
  file_ = CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // Only access, sharing, lock and write-protect errors fall back to a read-only buffered
    // handle, which also sets cacheOnly_. Any other open failure aborts.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_FAILED &&
        error != ERROR_LOCK_VIOLATION && error != ERROR_WRITE_PROTECT) {
      ReportError(static_cast<HRESULT>(error));
      return E_ABORT;
    }
    file_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
      ReportError(static_cast<HRESULT>(GetLastError()));
      return E_ABORT;
    }
    unbuffered_ = FALSE;
    cacheOnly_ = 1;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) return failure(HResultFromLastError());
  // A size that is not whole sectors, a short header or a wrong magic gives S_FALSE, not a failure
  // code.
  if (size.QuadPart % kSector != 0) return S_FALSE;
  fileSectors_ = static_cast<ULONGLONG>(size.QuadPart) / kSector;
  BYTE header[kSector];
  HRESULT hr = ReadHeader(header);
  if (hr != S_OK) return hr;
  if (get_u32(header + kMagic) != kQvtMagic) return S_FALSE;
  version_ = get_u32(header + kVersion);
  // Version 0 leaves table_ empty after Close, so neither table check finds anything there.
  bool checkLayout = true;
  switch (version_) {
    case 0:
      checkLayout = false;
      hr = OpenVersion0(header);
      break;
    case 1:
      // Version 1 is checked by byte sum and version 2 by CRC, both before any field is used.
      if (get_u32(header + kChecksum) != byte_sum(header)) {
        ReportError(ERR_QVT_HEADER_INVALID);
        return E_ABORT;
      }
      hr = SetBlockLayout(header);
      if (hr == S_OK) hr = LoadTable();
      break;
    case 2:
      // The CRC covers the header as stored, with bytes 16..31 and the key block still encrypted;
      // CreateImage computes it after wrapping.
      if (get_u32(header + kCrc) != header_crc(header)) {
        ReportError(ERR_QVT_HEADER_INVALID);
        return E_ABORT;
      }
      // Flag bit 0 marks encryption. The layout fields lie in the encrypted bytes 16..31, so
      // OpenKey reads them only after unwrapping.
      if (get_u32(header + kFlags) & 1) {
        encrypted_ = 1;
        hr = OpenKey(header);
      } else {
        hr = SetBlockLayout(header);
        if (hr == S_OK) hr = LoadTable();
      }
      break;
    default:
      ReportError(ERR_QVT_VER_NOT_SUPPORT);
      return E_ABORT;
  }
  // The header may now hold the decrypted key block and master key.
  SecureZero(header, sizeof header);
  if (hr != S_OK) return hr;
  // A layout off the block grid, or two entries sharing file storage, still opens, but cacheOnly_
  // is set.
  if ((checkLayout && LayoutProblem()) || SharedBlocks()) {
    ReportError(WARNING_QVT_MAYBE_PROBLEM);
    cacheOnly_ = 1;
  }
  size_ = static_cast<ULONGLONG>(diskSectors_) * kSector;
  BYTE* sector0 = alloc_aligned(kSector);
  if (!sector0) return E_OUTOFMEMORY;
  // Sector 0 is read through the normal path, decrypted if needed. Its boot signature gives the
  // class of the single partition record, which spans the whole disk.
  hr = ReadSectors(0, 1, sector0);
  ULONG fsClass = VolumeClass(sector0);
  free(sector0);
  if (FAILED(hr)) return hr;
  PartitionRecordList records{{fsClass, 0, diskSectors_}};
  hr = ChoosePartition(records, Self(), TRUE);
  if (hr == S_OK) open_ = 1;
  return hr;
}

HRESULT CQVTImage::SetBlockLayout(const BYTE* header) {
  blockSize_ = get_u32(header + kBlockSize);
  tableOffset_ = get_u32(header + kTableOffset);
  diskSectors_ = get_u32(header + kDiskSectors);
  if (blockSize_ < kSector || blockSize_ % kSector != 0 || diskSectors_ == 0) {
    ReportError(ERR_QVT_HEADER_INVALID);
    return E_ABORT;
  }
  blockSectors_ = blockSize_ / kSector;
  // Example: 512 KiB blocks give 1024 sectors per block. With 2,097,152 disk sectors that is 2048
  // entries, an 8192-byte table of 16 sectors, and a first data sector of (512 + 8192 + 511) / 512
  // = 17. Sectors past the last whole block get no entry.
  entries_ = diskSectors_ / blockSectors_;
  ULONGLONG tableBytes = (static_cast<ULONGLONG>(entries_) * 4 + kSector - 1) / kSector * kSector;
  tableSectors_ = static_cast<ULONG>(tableBytes / kSector);
  firstDataSector_ = std::max<ULONGLONG>(1, (tableOffset_ + tableBytes + kSector - 1) / kSector);
  // The whole table must lie in the file, before anything is allocated for it.
  if (tableOffset_ + tableBytes > fileSectors_ * kSector) {
    ReportError(ERR_QVT_HEADER_INVALID);
    return E_ABORT;
  }
  return S_OK;
}

HRESULT CQVTImage::LoadTable() {
  try {
    // The table is held in whole sectors of 128 entries, so the padding past entries_ in the last
    // sector is loaded too.
    table_.assign(static_cast<size_t>(tableSectors_) * (kSector / 4), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ULONGLONG at = tableOffset_;
  ULONG bytes = tableSectors_ * kSector;
  ULONG done = 0;
  HRESULT hr = ReadAt(file_, unbuffered_, &at, table_.data(), bytes, &done);
  if (FAILED(hr)) return hr;
  if (done < bytes) {
    ReportError(ERR_QVT_HEADER_INVALID);
    return E_ABORT;
  }
  return S_OK;
}

bool CQVTImage::LayoutProblem() const {
  ULONGLONG firstBlock = firstDataSector_;
  for (size_t i = 0; i < table_.size(); ++i) {
    ULONG entry = table_[i];
    if (entry == kQvtFreeEntry) continue;
    // Each stored block must start at 1 + tableSectors_ plus a multiple of blockSectors_, the grid
    // that appending whole blocks after the table produces. Padding entries past entries_ are held
    // to this grid as well.
    if (entry < tableSectors_ + 1 || (entry - (tableSectors_ + 1)) % blockSectors_ != 0) return true;
    // A block of the disk must lie whole in the file, after the header and the table.
    if (i < entries_ && (entry < firstBlock || static_cast<ULONGLONG>(entry) + blockSectors_ > fileSectors_))
      return true;
  }
  return false;
}

// Sorting a copy puts duplicates next to each other. Two entries naming one file block would make
// a write to one disk block appear in another.
bool CQVTImage::SharedBlocks() const {
  std::vector<ULONG> used;
  used.reserve(table_.size());
  for (ULONG entry : table_)
    if (entry != kQvtFreeEntry) used.push_back(entry);
  std::sort(used.begin(), used.end());
  return std::adjacent_find(used.begin(), used.end()) != used.end();
}

// Version 0 keeps the header area's length in sectors in the block size field. The whole area is
// read to reach the extent records.
HRESULT CQVTImage::OpenVersion0(const BYTE* header) {
  headerAreaSectors_ = get_u32(header + kBlockSize);
  diskSectors_ = get_u32(header + kDiskSectors);
  if (headerAreaSectors_ == 0 || headerAreaSectors_ > kMaxHeaderAreaSectors || headerAreaSectors_ > fileSectors_ ||
      diskSectors_ == 0) {
    ReportError(ERR_QVT_HEADER_INVALID);
    return E_ABORT;
  }
  std::vector<BYTE> area;
  HRESULT hr = ReadHeaderArea(&area);
  if (FAILED(hr)) return hr;
  extents_.clear();
  ULONG at = kRecordStart;
  bool ended = false;
  bool damaged = false;
  // Records run until one has a zero sector count. The image is refused if the area ends before
  // that record, or if any record reaches past the disk or the file, or into the header area.
  for (; at + kRecordSize <= area.size(); at += kRecordSize) {
    Extent e{get_u32(&area[at]), get_u32(&area[at + 4]), get_u32(&area[at + 8])};
    if (e.sectorCount == 0) {
      ended = true;
      break;
    }
    if (static_cast<ULONGLONG>(e.virtualStart) + e.sectorCount > diskSectors_ ||
        e.fileSector < headerAreaSectors_ || static_cast<ULONGLONG>(e.fileSector) + e.sectorCount > fileSectors_)
      damaged = true;
    extents_.push_back(e);
  }
  if (!ended || damaged) {
    extents_.clear();
    ReportError(ERR_QVT_HEADER_INVALID);
    return E_ABORT;
  }
  // recordEnd_ is the offset of the end record, where WriteSectorsV0 places new records.
  recordEnd_ = at;
  return S_OK;
}

HRESULT CQVTImage::OpenKey(BYTE* header) {
  // Without a password callback an encrypted image cannot be opened, and this counts as a password
  // error.
  IQVArchivePasswordCallback* cb = nullptr;
  if (HostAs(IID_IQVArchivePasswordCallback, &cb) != S_OK) {
    ReportError(ERR_QVT_PASSWORD_ERROR);
    return E_ABORT;
  }
  BSTR password = nullptr;
  HRESULT hr = cb->GetPassword(this->Self(), &password);
  cb->Release();
  if (hr != S_OK) {
    if (password) SysFreeString(password);
    return hr;
  }
  UINT chars = SysStringLen(password);
  // An empty password is refused without deriving a key. QvtUnwrapHeader changes the header only
  // when the key block checks out.
  hr = chars == 0 ? ERR_QVT_PASSWORD_ERROR : QvtUnwrapHeader(header, password, chars);
  if (password) {
    SecureZero(password, chars * sizeof(WCHAR));
    SysFreeString(password);
  }
  if (hr != S_OK) {
    ReportError(hr);
    return E_ABORT;
  }
  BYTE master[kQvtMasterKeySize];
  // The master key follows the check value, CRC and padding at key block offset 16; LoadMasterKey
  // wipes this copy.
  memcpy(master, header + kQvtKeyBlockOffset + 16, sizeof master);
  // Pooled read copies hold the previous schedules, so they are discarded before cipher_ changes.
  DropReadCiphers();
  if (!LoadMasterKey(&cipher_, master)) {
    ReportError(ERR_QVT_HEADER_INVALID);
    return E_ABORT;
  }
  if ((hr = SetBlockLayout(header)) != S_OK) return hr;
  // Table sector k uses data unit 2^64-1-T+k: below the header's 2^64-1, and far above any 32-bit
  // disk sector.
  tableFirstUnit_ = kQvtHeaderUnit - tableSectors_;
  // work_ holds up to one block of ciphertext for WriteSectors.
  if (!work_ && !(work_ = alloc_aligned(blockSize_))) return E_OUTOFMEMORY;
  if ((hr = LoadTable()) != S_OK) return hr;
  // table_ stays decrypted in memory; WriteTableEntry re-encrypts one sector of it for each
  // change.
  if (!XtsDecrypt(&cipher_, reinterpret_cast<BYTE*>(table_.data()), tableSectors_ * kSector, tableFirstUnit_))
    return E_FAIL;
  return S_OK;
}

// Compares the jump bytes and OEM name of sector 0 with three boot signatures; returns 0 when none
// matches.
ULONG CQVTImage::VolumeClass(const BYTE* s) const {
  if (s[0] == 0xEB && s[1] == 0x52 && s[2] == 0x90 && memcmp(s + 3, "NTFS", 4) == 0) return 7;
  if (s[0] == 0xEB && s[1] == 0x58 && s[2] == 0x90 &&
      (memcmp(s + 3, "MSDOS5.0", 8) == 0 || memcmp(s + 3, "MSWIN4.1", 8) == 0))
    return 1;
  if (s[0] == 0xEB && s[1] == 0x3C && s[2] == 0x90 && memcmp(s + 3, "MSDOS5.0", 8) == 0) return 4;
  return 0;
}

// ---- Sectors -----------------------------------------------------------------------------

CQVTImage::CipherLoan::~CipherLoan() {
  if (!cipher) return;
  std::lock_guard g(owner->readCiphersLock_);
  try {
    owner->readCiphers_.push_back(std::move(cipher));
  } catch (const std::bad_alloc&) {
  }  // the copy is simply freed
}

// Each read gets its own QvtCipher: a pooled one when free, otherwise a fresh copy of cipher_. The
// CipherLoan destructor returns it to the pool.
HRESULT CQVTImage::BorrowCipher(CipherLoan* loan) {
  {
    std::lock_guard g(readCiphersLock_);
    if (!readCiphers_.empty()) {
      loan->cipher = std::move(readCiphers_.back());
      readCiphers_.pop_back();
      return S_OK;
    }
  }
  // cipher_ changes only while no read runs, so it is copied without the pool's lock.
  std::unique_ptr<QvtCipher> copy(new (std::nothrow) QvtCipher);
  if (!copy || !copy->CopyFrom(cipher_)) return E_OUTOFMEMORY;
  loan->cipher = std::move(copy);
  return S_OK;
}

void CQVTImage::DropReadCiphers() {
  std::lock_guard g(readCiphersLock_);
  readCiphers_.clear();
}

// Requests must lie inside the disk. A buffered handle bypasses read-ahead; otherwise read-ahead
// is asked first and is told of the range only after a successful read.
HRESULT CQVTImage::ReadSectors(ULONG first, ULONG count, void* buffer) {
  if (!buffer) return E_INVALIDARG;
  if (static_cast<ULONGLONG>(first) + count > diskSectors_) return E_INVALIDARG;
  auto out = static_cast<BYTE*>(buffer);
  if (!unbuffered_) return ReadStored(first, count, out);
  HRESULT hr = readAhead_.Take(first, count, out) ? S_OK : ReadStored(first, count, out);
  if (SUCCEEDED(hr)) readAhead_.Answered(first, count, diskSectors_);
  return hr;
}

HRESULT CQVTImage::ReadStored(ULONG first, ULONG count, BYTE* out) {
  // The loan is taken once for the whole request and returned when loan goes out of scope, on
  // every return path.
  CipherLoan loan{this, nullptr};
  if (encrypted_ && version_ != 0) {
    HRESULT hr = BorrowCipher(&loan);
    if (FAILED(hr)) return hr;
  }
  if (version_ == 0) {
    // Version 0: sectors that no extent covers read as zeros, and each extent that overlaps the
    // request is copied into its part of out.
    memset(out, 0, static_cast<size_t>(count) * kSector);
    ULONG end = first + count;
    for (const Extent& e : extents_) {
      ULONG from = std::max(first, e.virtualStart);
      ULONG to = std::min<ULONGLONG>(end, static_cast<ULONGLONG>(e.virtualStart) + e.sectorCount);
      if (from >= to) continue;
      HRESULT hr = ReadFileSectors(static_cast<ULONGLONG>(e.fileSector) + (from - e.virtualStart), to - from,
                                   out + static_cast<size_t>(from - first) * kSector);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  while (count > 0) {
    // One run: the pieces of consecutive blocks that are all free, or all stored one after
    // another in the file, so that a large request costs one file read, not one per block.
    ULONGLONG at = 0;
    ULONG n = 0;
    bool stored = false;
    while (n < count) {
      ULONG sector = first + n;
      ULONG block = sector / blockSectors_;
      ULONG offset = sector % blockSectors_;
      ULONG piece = std::min(count - n, blockSectors_ - offset);
      ULONG entry = block < entries_ ? table_[block] : kQvtFreeEntry;  // the tail has no entry
      if (entry != kQvtFreeEntry && entry < firstDataSector_) {
        if (n > 0) break;  // the run before it is still read
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);  // a damaged entry pointing into the table
      }
      bool isStored = entry != kQvtFreeEntry;
      ULONGLONG place = static_cast<ULONGLONG>(entry) + offset;
      if (n == 0) {
        stored = isStored;
        at = place;
      } else if (isStored != stored || (stored && place != at + n)) {
        break;
      }
      n += piece;
    }
    size_t bytes = static_cast<size_t>(n) * kSector;
    if (!stored) {
      memset(out, 0, bytes);
    } else {
      HRESULT hr = ReadFileSectors(at, n, out);
      if (FAILED(hr)) return hr;
      // Data units follow the virtual sectors, which run on across the blocks of the run.
      if (encrypted_ && !XtsDecrypt(loan.cipher.get(), out, n * kSector, first)) return E_FAIL;
    }
    out += bytes;
    first += n;
    count -= n;
  }
  return S_OK;
}

HRESULT CQVTImage::WriteTableEntry(ULONG block, ULONG entry) {
  if (!encrypted_) {
    BYTE bytes[4];
    put_u32(bytes, entry);
    // A plain table gets the 4-byte entry written at its own offset.
    ULONGLONG at = static_cast<ULONGLONG>(tableOffset_) + 4ull * block;
    ULONG done = 0;
    HRESULT hr = WriteAt(file_, unbuffered_, &at, bytes, 4, &done);
    if (FAILED(hr)) return hr;
    return done == 4 ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  // An encrypted table is rewritten a whole sector at a time from the decrypted table_, with the
  // new entry put in first. Example: block 300 lies in table sector 2 at byte 176. The caller
  // updates table_ only after this write succeeds.
  ULONG k = block / (kSector / 4);
  alignas(16) BYTE sector[kSector];
  memcpy(sector, &table_[static_cast<size_t>(k) * (kSector / 4)], kSector);
  put_u32(sector + 4 * (block % (kSector / 4)), entry);
  if (!XtsEncrypt(&cipher_, sector, kSector, tableFirstUnit_ + k)) return E_FAIL;
  ULONGLONG at = static_cast<ULONGLONG>(tableOffset_) + static_cast<ULONGLONG>(k) * kSector;
  ULONG done = 0;
  HRESULT hr = WriteAt(file_, unbuffered_, &at, sector, kSector, &done);
  if (FAILED(hr)) return hr;
  return done == kSector ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

HRESULT CQVTImage::AllocateBlock(ULONG block) {
  // zeroBlock_ grows to the largest block size seen and is kept between calls.
  if (zeroBlockCapacity_ < blockSize_) {
    free(zeroBlock_);
    zeroBlock_ = alloc_aligned(blockSize_);
    zeroBlockCapacity_ = zeroBlock_ ? blockSize_ : 0;
    if (!zeroBlock_) return E_OUTOFMEMORY;
  }
  memset(zeroBlock_, 0, blockSize_);
  LARGE_INTEGER end{};
  if (!GetFileSizeEx(file_, &end)) return failure(HResultFromLastError());
  // The file may have a partial sector at its end only if something else wrote it; blocks start
  // on a sector.
  fileSectors_ = (static_cast<ULONGLONG>(end.QuadPart) + kSector - 1) / kSector;
  // An encrypted block must read back as zeros, so zeros are encrypted under the block's own data
  // units, starting at block * blockSectors_.
  if (encrypted_ &&
      !XtsEncrypt(&cipher_, zeroBlock_, blockSize_, static_cast<ULONGLONG>(block) * blockSectors_))
    return E_FAIL;
  ULONG entry = 0;
  // A plain block of zeros is the file grown past it: the same bytes, left sparse, none written.
  HRESULT hr = encrypted_ ? AppendSectors(blockSectors_, zeroBlock_, &entry) : AppendZeroSectors(blockSectors_, &entry);
  if (FAILED(hr)) return hr;
  // A block at the sector number kQvtFreeEntry could not be recorded, because its entry would read
  // as free.
  if (entry == kQvtFreeEntry) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  // The data reaches the file before any entry points at it, and table_ changes only after the
  // entry is on disk, so on failure table_ still shows the block as free.
  if (FAILED(hr = WriteTableEntry(block, entry))) return hr;
  table_[block] = entry;
  return S_OK;
}

HRESULT CQVTImage::WriteSectors(ULONG first, ULONG count, const void* data) {
  if (!data) return E_INVALIDARG;
  readAhead_.Drop();  // before any byte changes: the caller holds the lock alone
  if (static_cast<ULONGLONG>(first) + count > diskSectors_) return E_INVALIDARG;
  auto in = static_cast<const BYTE*>(data);
  if (version_ == 0) return WriteSectorsV0(first, count, in);
  // The tail past the last whole block has no table entry to hold it; refused before anything
  // of the request is written.
  if (static_cast<ULONGLONG>(first) + count > static_cast<ULONGLONG>(entries_) * blockSectors_)
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  while (count > 0) {
    ULONG block = first / blockSectors_;
    ULONG offset = first % blockSectors_;
    ULONG n = std::min(count, blockSectors_ - offset);
    HRESULT hr;
    // A free block is allocated before its first write. An entry below the first data sector would
    // send data over the header or the table.
    if (table_[block] == kQvtFreeEntry && FAILED(hr = AllocateBlock(block))) return hr;
    if (table_[block] < firstDataSector_) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    ULONGLONG at = static_cast<ULONGLONG>(table_[block]) + offset;
    if (encrypted_) {
      // n never exceeds blockSectors_, so the piece fits work_. Encrypting a copy leaves the
      // caller's data unchanged, and the data units are the virtual sector numbers that ReadStored
      // decrypts with.
      memcpy(work_, in, static_cast<size_t>(n) * kSector);
      if (!XtsEncrypt(&cipher_, work_, n * kSector, first)) return E_FAIL;
      hr = WriteFileSectors(at, n, work_);
    } else {
      hr = WriteFileSectors(at, n, in);
    }
    if (FAILED(hr)) return hr;
    in += static_cast<size_t>(n) * kSector;
    first += n;
    count -= n;
  }
  return S_OK;
}

// ---- Version 0 writes -------------------------------------------------------------------

HRESULT CQVTImage::ReadHeaderArea(std::vector<BYTE>* area) {
  try {
    area->assign(static_cast<size_t>(headerAreaSectors_) * kSector, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return ReadFileSectors(0, headerAreaSectors_, area->data());
}

HRESULT CQVTImage::WriteHeaderArea(const std::vector<BYTE>& area) {
  // Writes the area back whole from sector 0, header included.
  return WriteFileSectors(0, static_cast<ULONG>(area.size() / kSector), area.data());
}

// Copies from the lowest sector up in 1 MiB chunks; GrowHeaderArea calls it with the target placed
// past the end of the source.
HRESULT CQVTImage::MoveFileSectors(ULONG from, ULONG to, ULONG count) {
  BYTE* buffer = alloc_aligned(kCopyChunk);
  if (!buffer) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (ULONG done = 0; done < count && SUCCEEDED(hr);) {
    ULONG n = std::min(count - done, kCopyChunk / kSector);
    hr = ReadFileSectors(static_cast<ULONGLONG>(from) + done, n, buffer);
    if (SUCCEEDED(hr)) hr = WriteFileSectors(static_cast<ULONGLONG>(to) + done, n, buffer);
    done += n;
  }
  free(buffer);
  return hr;
}

// Takes over the extent stored right after the header area until the area has room for the
// records of `added` and an end record.
HRESULT CQVTImage::GrowHeaderArea(std::vector<Extent>* added) {
  // Example: a one-sector area with recordEnd_ 496 and one added extent needs 496 + 24 = 520
  // bytes, more than 512. The extent at file sector 1 therefore moves to the file's end, and the
  // area grows by its length.
  while (static_cast<ULONGLONG>(headerAreaSectors_) * kSector <=
         recordEnd_ + static_cast<ULONGLONG>(kRecordSize) * (added->size() + 1)) {
    Extent* moving = nullptr;
    size_t recordIndex = 0;
    bool inList = false;
    for (size_t i = 0; i < extents_.size() && !moving; ++i)
      if (extents_[i].fileSector == headerAreaSectors_) moving = &extents_[i], recordIndex = i, inList = true;
    for (size_t i = 0; i < added->size() && !moving; ++i)
      if ((*added)[i].fileSector == headerAreaSectors_) moving = &(*added)[i];
    // With no extent starting right after the area, the area cannot grow, and S_FALSE is returned.
    if (!moving) return S_FALSE;
    if (headerAreaSectors_ + moving->sectorCount > kMaxHeaderAreaSectors) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    std::vector<BYTE> area;
    HRESULT hr = ReadHeaderArea(&area);
    if (FAILED(hr)) return hr;
    // The data is copied before the header points at its new place, so a failure loses nothing.
    if (fileSectors_ + moving->sectorCount > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    auto newPlace = static_cast<ULONG>(fileSectors_);
    ULONG oldPlace = moving->fileSector;
    std::vector<BYTE> chunk;
    {
      // Lengthen the file first so the copy stays inside it.
      std::vector<BYTE> zeros(kSector, 0);
      // Writing the last sector of the new place lengthens the file, so WriteFileSectors accepts
      // the copy.
      ULONGLONG at = (static_cast<ULONGLONG>(newPlace) + moving->sectorCount - 1) * kSector;
      ULONG done = 0;
      if (FAILED(hr = WriteAt(file_, unbuffered_, &at, zeros.data(), kSector, &done))) return hr;
      if (done != kSector) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
      fileSectors_ += moving->sectorCount;
    }
    if (FAILED(hr = MoveFileSectors(oldPlace, newPlace, moving->sectorCount))) return hr;
    ULONG oldAreaSectors = headerAreaSectors_;
    // The stored header gets the new area length in the block size field and the new file length
    // in the checksum field. Only an extent already recorded has a record to redirect; an added
    // one is redirected in memory only.
    put_u32(&area[kBlockSize], oldAreaSectors + moving->sectorCount);
    put_u32(&area[kChecksum], static_cast<ULONG>(fileSectors_));
    if (inList) put_u32(&area[kRecordStart + kRecordSize * recordIndex + 8], newPlace);
    if (FAILED(hr = WriteHeaderArea(area))) return hr;
    headerAreaSectors_ = oldAreaSectors + moving->sectorCount;
    moving->fileSector = newPlace;
    // The old place now belongs to the header area.
    std::vector<BYTE> zeros(std::min<size_t>(kCopyChunk, static_cast<size_t>(moving->sectorCount) * kSector), 0);
    for (ULONG done = 0; done < moving->sectorCount;) {
      ULONG n = std::min<ULONG>(moving->sectorCount - done, static_cast<ULONG>(zeros.size() / kSector));
      if (FAILED(hr = WriteFileSectors(static_cast<ULONGLONG>(oldPlace) + done, n, zeros.data()))) return hr;
      done += n;
    }
  }
  return S_OK;
}

HRESULT CQVTImage::WriteSectorsV0(ULONG first, ULONG count, const BYTE* data) {
  // Sectors already covered by extents are overwritten in place. The rest, the holes, go to new
  // extents appended at the end of the file.
  std::vector<Range> holes{{first, count}};
  ULONG end = first + count;
  HRESULT hr;
  for (const Extent& e : extents_) {
    ULONG from = std::max(first, e.virtualStart);
    ULONG to = std::min<ULONGLONG>(end, static_cast<ULONGLONG>(e.virtualStart) + e.sectorCount);
    if (from >= to) continue;
    hr = WriteFileSectors(static_cast<ULONGLONG>(e.fileSector) + (from - e.virtualStart), to - from,
                          data + static_cast<size_t>(from - first) * kSector);
    if (FAILED(hr)) return hr;
    cut_range(&holes, from, to);
  }
  if (holes.empty()) return S_OK;
  std::vector<Extent> added;
  for (const Range& h : holes) {
    ULONG at = 0;
    hr = AppendSectors(h.count, data + static_cast<size_t>(h.start - first) * kSector, &at);
    if (FAILED(hr)) return hr;
    added.push_back({h.start, h.count, at});
  }
  // Growing the area may move an added extent, so records are built from added only afterwards; an
  // S_FALSE from it also ends the write.
  if ((hr = GrowHeaderArea(&added)) != S_OK) return hr;
  std::vector<BYTE> area;
  if (FAILED(hr = ReadHeaderArea(&area))) return hr;
  // In version 0 the checksum field holds the file's length in sectors.
  put_u32(&area[kChecksum], static_cast<ULONG>(fileSectors_));
  ULONG at = recordEnd_;
  for (const Extent& e : added) {
    put_u32(&area[at], e.virtualStart);
    put_u32(&area[at + 4], e.sectorCount);
    put_u32(&area[at + 8], e.fileSector);
    at += kRecordSize;
  }
  memset(&area[at], 0, kRecordSize);  // the end record
  if (FAILED(hr = WriteHeaderArea(area))) return hr;
  recordEnd_ = at;
  extents_.insert(extents_.end(), added.begin(), added.end());
  return S_OK;
}

// ---- Creation ----------------------------------------------------------------------------

HRESULT CQVTImage::CreateImage(const WCHAR* path, ULONG creationDisposition) {
  if (!path || !*path) return E_INVALIDARG;
  Close();
  IQVQvtGenerationCallback* gen = nullptr;
  // With no generation callback, a failed query, or a size of zero or of 2 TiB and up, the result
  // is S_FALSE.
  if (HostAs(IID_IQVQvtGenerationCallback, &gen) != S_OK) return S_FALSE;
  ULONGLONG size = 0;
  ULONG fileSystem = 0;
  HRESULT hr = gen->GetQvtParameters(&size, &fileSystem);
  gen->Release();
  if (hr != S_OK || size == 0 || size >= kMaxNewSize) return S_FALSE;
  file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, creationDisposition,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return failure(HResultFromLastError());
  unbuffered_ = FALSE;
  cacheOnly_ = 0;
  version_ = 2;
  blockSize_ = kNewBlockSize;
  blockSectors_ = kNewBlockSize / kSector;
  tableOffset_ = kNewTableOffset;
  // The disk is whole blocks: a partial last block has no table entry and cannot be written,
  // so a volume formatted over it would fail near its end. Disks past 32-bit sector numbers
  // keep the sector rounding.
  ULONGLONG sectors = (size + kSector - 1) / kSector;
  ULONGLONG blockRounded = (sectors + blockSectors_ - 1) / blockSectors_ * blockSectors_;
  // Example: 1,000,000 bytes give 1954 sectors, rounded up to 2048: 2 entries, one table sector,
  // and data from sector 2.
  diskSectors_ = static_cast<ULONG>(blockRounded <= 0xFFFFFFFFull ? blockRounded : sectors);
  entries_ = diskSectors_ / blockSectors_;
  tableSectors_ = (entries_ * 4 + kSector - 1) / kSector;
  // Blocks start right after the table at sector 1, on the grid that LayoutProblem checks.
  firstDataSector_ = 1 + tableSectors_;

  BYTE header[kSector] = {};
  put_u32(header + kMagic, kQvtMagic);
  put_u32(header + kVersion, 2);
  put_u32(header + kBlockSize, blockSize_);
  put_u32(header + kTableOffset, tableOffset_);
  put_u32(header + kDiskSectors, diskSectors_);
  hr = S_OK;
  BYTE master[kQvtMasterKeySize] = {};
  {
    // Only a key block draws from the pool: an image without a password skips its polls.
    QvtRandomPool pool;
    IQVArchivePasswordCallback* pw = nullptr;
    // The image is encrypted only when the host offers a password callback that returns a
    // non-empty password; otherwise it stays plain.
    if (HostAs(IID_IQVArchivePasswordCallback, &pw) == S_OK) {
      BSTR password = nullptr;
      HRESULT got = pw->GetPassword(Self(), &password);
      pw->Release();
      UINT chars = SysStringLen(password);
      if (got == S_OK && chars > 0) {
        put_u32(header + kFlags, 1);
        encrypted_ = 1;
        if (!work_ && !(work_ = alloc_aligned(blockSize_))) hr = E_OUTOFMEMORY;
        if (hr == S_OK) pool.Start();
        // QvtMakeKeyBlock stores the salt that QvtWrapHeader derives from, so their order matters.
        // master keeps a plain copy of the key for the table.
        if (hr == S_OK && !QvtMakeKeyBlock(&pool, header, master)) hr = S_FALSE;
        if (hr == S_OK && !QvtWrapHeader(header, password, chars))
          // A character the code page cannot hold is named; other refusals (length) give S_FALSE.
          hr = GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)
                                                               : S_FALSE;
      }
      if (password) {
        SecureZero(password, chars * sizeof(WCHAR));
        SysFreeString(password);
      }
    }
  }
  if (hr == S_OK) {
    // The CRC is taken after wrapping, over the encrypted bytes, as Open expects.
    put_u32(header + kCrc, header_crc(header));
    ULONGLONG at = 0;
    ULONG done = 0;
    hr = WriteAt(file_, unbuffered_, &at, header, kSector, &done);
    if (hr == S_OK && done != kSector) hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  SecureZero(header, sizeof header);
  if (hr == S_OK) {
    try {
      table_.assign(static_cast<size_t>(tableSectors_) * (kSector / 4), kQvtFreeEntry);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (hr == S_OK && encrypted_) {
    tableFirstUnit_ = kQvtHeaderUnit - tableSectors_;
    DropReadCiphers();
    // Pooled copies are cleared before cipher_ takes the new master key.
    if (!LoadMasterKey(&cipher_, master) ||
        !XtsEncrypt(&cipher_, reinterpret_cast<BYTE*>(table_.data()), tableSectors_ * kSector, tableFirstUnit_))
      hr = S_FALSE;
  }
  SecureZero(master, sizeof master);
  if (hr == S_OK) {
    ULONGLONG at = tableOffset_;
    ULONG done = 0;
    hr = WriteAt(file_, unbuffered_, &at, table_.data(), tableSectors_ * kSector, &done);
    if (hr == S_OK && done != tableSectors_ * kSector) hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    // XtsEncrypt changed table_ in place. Refilling it restores the decrypted form that
    // WriteTableEntry builds sectors from.
    std::fill(table_.begin(), table_.end(), kQvtFreeEntry);
  }
  // Any failure closes and deletes the partly written file.
  if (hr != S_OK) {
    Close();
    DeleteFileW(path);
    return hr;
  }
  // The file now holds only the header and the table; blocks are appended as the volume is
  // written.
  fileSectors_ = 1 + tableSectors_;
  size_ = static_cast<ULONGLONG>(diskSectors_) * kSector;
  firstSector_ = 0;
  return FormatNewVolume(Self(), fileSystem, size);
}

// ---- Password change -----------------------------------------------------------------------

namespace {

// Only an encrypted version 2 header with a valid CRC can have its password changed; a wrong magic
// gives S_FALSE.
HRESULT check_modify_header(const BYTE* header) {
  if (get_u32(header + kMagic) != kQvtMagic) return S_FALSE;
  if (get_u32(header + kVersion) != 2 || !(get_u32(header + kFlags) & 1)) return ERR_QVT_CHANGE_PASSWORD_NOT_SUPPORT;
  if (get_u32(header + kCrc) != header_crc(header)) return ERR_QVT_HEADER_INVALID;
  return S_OK;
}

}  // namespace

HRESULT CQVTImage::OpenForModify(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  Close();
  // Share mode 0 keeps every other handle off the file while it is open for modification.
  file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return failure(HResultFromLastError());
  unbuffered_ = TRUE;
  LARGE_INTEGER size{};
  HRESULT hr = GetFileSizeEx(file_, &size) ? S_OK : failure(HResultFromLastError());
  if (hr == S_OK && size.QuadPart % kSector != 0) hr = S_FALSE;
  BYTE header[kSector];
  if (hr == S_OK) hr = ReadHeader(header);
  if (hr == S_OK) hr = check_modify_header(header);
  // Nothing stays locked by a file that cannot have its password changed.
  if (hr != S_OK) Close();
  return hr;
}

HRESULT CQVTImage::ChangePassword(const WCHAR* oldPassword, const WCHAR* newPassword) {
  if (!newPassword || !*newPassword) return E_INVALIDARG;
  if (file_ == INVALID_HANDLE_VALUE) return S_FALSE;
  // Holding ioLock_ exclusively keeps transfers off the file while its header is replaced.
  std::unique_lock alone(ioLock_);
  BYTE header[kSector];
  HRESULT hr = ReadHeader(header);
  if (hr == S_OK) hr = check_modify_header(header);
  if (hr == S_OK) {
    // The old password is counted up to its NUL; a missing or empty one is a password error.
    ULONG oldChars = 0;
    while (oldPassword && oldPassword[oldChars]) ++oldChars;
    hr = oldChars ? QvtUnwrapHeader(header, oldPassword, oldChars) : ERR_QVT_PASSWORD_ERROR;
  }
  // Only the salt and the wrapping change. The master key in the key block stays the same, so the
  // table and the data need no re-encryption.
  if (hr == S_OK) {
    QvtRandomPool pool;
    pool.Start();
    ULONG newChars = 0;
    while (newPassword[newChars]) ++newChars;
    if (!pool.GetBytes(header + kQvtSaltOffset, kQvtSaltSize)) hr = S_FALSE;
    else if (!QvtWrapHeader(header, newPassword, newChars))
      hr = GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) : S_FALSE;
  }
  if (hr == S_OK) {
    // The CRC is recomputed over the rewrapped header, which Open checks before unwrapping.
    put_u32(header + kCrc, header_crc(header));
    ULONGLONG at = 0;
    ULONG done = 0;
    hr = WriteAt(file_, unbuffered_, &at, header, kSector, &done);
    if (hr == S_OK && done != kSector) hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  SecureZero(header, sizeof header);
  return hr;
}

HRESULT CreateQvtImage(REFCLSID classId, void** out) { return CreateObject<CQVTImage, IQVModuleBase>(out); }

JX_MODULE_CLASS(0x0004, CreateQvtImage);

}  // namespace NQVT
