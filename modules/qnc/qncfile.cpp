// The remote-file cache object: the cache file's header and table, reads that fetch missing
// blocks through the transport, and memory mode over the block cache.
#include "qncfile.h"

#include <win/file.h>
#include <win/handle.h>

#include <cstring>

namespace NQNC {

namespace {

// memcpy lets fields be read and written at any byte offset of the header, in the machine's own
// byte order.
void Put16(BYTE* p, USHORT v) { memcpy(p, &v, 2); }
void Put32(BYTE* p, ULONG v) { memcpy(p, &v, 4); }
void Put64(BYTE* p, ULONGLONG v) { memcpy(p, &v, 8); }
USHORT Get16(const BYTE* p) { USHORT v; memcpy(&v, p, 2); return v; }
ULONG Get32(const BYTE* p) { ULONG v; memcpy(&v, p, 4); return v; }
ULONGLONG Get64(const BYTE* p) { ULONGLONG v; memcpy(&v, p, 8); return v; }

// Rounds up to a multiple of 512: 142 becomes 512, and 512 stays 512.
ULONGLONG Round512(ULONGLONG v) { return (v + 511) & ~511ull; }

// Compares s with a lowercase ASCII prefix, folding only A-Z in s. A shorter s ends on its NUL,
// which differs from every prefix character, so the loop never reads past it.
bool StartsWithNoCase(const WCHAR* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    WCHAR c = *s;
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    if (c != static_cast<WCHAR>(*prefix)) return false;
  }
  return true;
}

// Where the layout puts the table and the data for a header of 'headerLength' bytes and a file
// of 'size' bytes in blocks of 'block'; false when the data offset does not fit 32 bits.
bool LayoutOffsets(ULONG headerLength, ULONGLONG size, ULONG block, ULONG* blockCount, ULONG* table, ULONG* data) {
  // Example: a 142-byte header and a size of 10000 with 4096-byte blocks give 3 blocks, the table
  // at 512 and the data at Round512(512 + 12) = 1024.
  ULONGLONG blocks = (size + block - 1) / block;
  if (blocks > 0xFFFFFFFFull) return false;
  ULONGLONG t = Round512(headerLength);
  ULONGLONG d = Round512(t + 4 * blocks);
  if (d > 0xFFFFFFFFull) return false;
  *blockCount = static_cast<ULONG>(blocks);
  *table = static_cast<ULONG>(t);
  *data = static_cast<ULONG>(d);
  return true;
}

}  // namespace

// Returns the ones' complement of the byte sum, skipping bytes 28-31 (the stored count) and 48-51
// (the sum itself). Because the count is left out, FetchRun can rewrite it after every fetch
// without recomputing the sum.
ULONG QncHeaderSum(const BYTE* header, ULONG length) {
  ULONG sum = 0;
  for (ULONG i = 0; i < length; ++i)
    if (!(i >= 28 && i < 32) && !(i >= 48 && i < 52)) sum += header[i];
  return ~sum;
}

CQNCFile::CQNCFile() { InitializeCriticalSection(&lock_); }

CQNCFile::~CQNCFile() {
  CloseFile();
  if (memory_) memory_->Release();
  if (host_) host_->Release();
  DeleteCriticalSection(&lock_);
}

// Resetting the handle lets ReadCached answer S_FALSE in file mode, and makes a second call do
// nothing.
void CQNCFile::CloseFile() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  table_.clear();
  blockCount_ = 0;
}

// Passes the code to the host when the host offers IQVArchiveBaseCallback, and always returns
// E_ABORT, so callers can return its result directly.
HRESULT CQNCFile::Report(HRESULT code) {
  ComPtr<IQVArchiveBaseCallback> base;
  if (QueryAs(host_, IID_IQVArchiveBaseCallback, base.put()) == S_OK) base->SetError(code);
  return E_ABORT;
}

HRESULT CQNCFile::ReportTransportFailure() {
  return Report(transport_.errorCode ? transport_.errorCode : ERR_QNC_URL_CONNECT_FALID);
}

// AddRef comes before Release, so passing the current host again never drops its count to zero in
// between.
HRESULT CQNCFile::SetCallback(IUnknown* host) {
  if (!host) return E_INVALIDARG;
  host->AddRef();
  if (host_) host_->Release();
  host_ = host;
  return S_OK;
}

// Writes or reads 'length' bytes at 'position': a system error as HRESULT, S_FALSE when short.
template <class Transfer, class Buffer>
HRESULT TransferAt(HANDLE file, ULONGLONG position, Buffer data, ULONG length, Transfer transfer) {
  // Seeks, then calls ReadFile or WriteFile. A short read at end of file gives S_FALSE, which
  // every caller here treats like any other non-S_OK result.
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return HResultFromLastError();
  DWORD done = 0;
  if (!transfer(file, data, length, &done, nullptr)) return HResultFromLastError();
  return done == length ? S_OK : S_FALSE;
}

HRESULT CQNCFile::WriteAt(ULONGLONG position, const void* data, ULONG length) {
  return TransferAt(file_, position, data, length, WriteFile);
}

HRESULT CQNCFile::ReadAt(ULONGLONG position, void* data, ULONG length) {
  return TransferAt(file_, position, data, length, ReadFile);
}

// The buffer only grows and is reused across fetches. An allocation failure becomes E_OUTOFMEMORY
// instead of an exception.
HRESULT CQNCFile::GrowBuffer(size_t bytes) {
  if (buffer_.size() >= bytes) return S_OK;
  try {
    buffer_.resize(bytes);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---- Create ------------------------------------------------------------------------------------

HRESULT CQNCFile::CreateCacheFile(const WCHAR* cacheFilePath, const WCHAR* url, ULONG creationDisposition) {
  // Only http: and ftp: URLs of up to 2084 characters are taken, with the scheme matched without
  // regard to case, as the parser does.
  if (!url) return E_INVALIDARG;
  size_t urlChars = std::char_traits<char16_t>::length(url);
  if (urlChars > 2084 || !(StartsWithNoCase(url, "http:") || StartsWithNoCase(url, "ftp:"))) return E_INVALIDARG;
  const bool toFile = cacheFilePath && *cacheFilePath;
  // What the header stores and GetUrl gives: never an FTP password.
  std::u16string kept = UrlWithoutPassword(url);
  // 1219 units plus the terminator make the 1220 that OpenCacheFile accepts, giving a header of
  // 120 + 2 * 1220 = 2560 bytes, exactly kQncHeaderMax.
  if (toFile && kept.size() > 1219) return E_INVALIDARG;
  EnterCriticalSection(&lock_);
  // Unlock leaves the critical section on every return below.
  struct Unlock {
    CRITICAL_SECTION* l;
    ~Unlock() { LeaveCriticalSection(l); }
  } unlock{&lock_};
  CloseFile();
  // The transport gets the URL as given, password included; only the stored copy leaves the
  // password out.
  if (transport_.Connect(url) != S_OK) return ReportTransportFailure();
  ULONGLONG size = 0;
  transport_.GetRemoteSize(&size);
  if (size == 0) return Report(ERR_QNC_GET_FILE_SIZE_FAILD);
  ULONGLONG stamp = 0;
  transport_.GetRemoteStamp(&stamp);
  // The header is 120 fixed bytes followed by the URL in UTF-16 with its terminator, so a 10-unit
  // URL gives 142.
  const ULONG headerLength = static_cast<ULONG>(120 + 2 * (kept.size() + 1));
  ULONG blockCount = 0, tableOffset = 0, dataOffset = 0;
  // A size whose table would not fit the 32-bit offsets is refused before anything is allocated.
  if (toFile && !LayoutOffsets(headerLength, size, kQncBlockSize, &blockCount, &tableOffset, &dataOffset))
    return Report(ERR_QNC_GET_FILE_SIZE_FAILD);
  url_ = kept;
  remoteSize_ = size;
  stamp_ = stamp;
  blockSize_ = kQncBlockSize;

  // Without a cache file path, this object registers itself as the memory manager's callback and
  // switches to mode 1; ReadSource is the callback that fills that cache from the transport.
  if (!toFile) {
    IUnknown* object = nullptr;
    HRESULT hr = CreateServiceObject(CLSID_QVMemManagerInternal, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    if (!object) return S_FALSE;
    ComPtr<IUnknown> hold = ComPtr<IUnknown>::Attach(object);
    ComPtr<IQVModuleCallback> callback;
    hr = QueryAs(object, IID_IQVModuleCallback, callback.put());
    if (hr != S_OK) return hr;
    hr = callback->SetCallback(static_cast<IQVModuleNetCacheFile*>(this));
    if (hr != S_OK) return hr;
    IQVModuleMemManager* cache = nullptr;
    hr = QueryAs(object, IID_IQVModuleMemManager, &cache);
    if (hr != S_OK) return hr;
    if (memory_) memory_->Release();
    memory_ = cache;
    memory_->SetCacheMode(0);
    memory_->SetMemoryLimit(0x8000000);
    mode_ = 1;
    return S_OK;
  }

  file_ = CreateFileW(cacheFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, creationDisposition,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  // On failure the host receives ERR_QNC_CREATE_FAILD and the caller gets E_ABORT.
  if (file_ == INVALID_HANDLE_VALUE) return Report(ERR_QNC_CREATE_FAILD);
  try {
    // Every block starts as not fetched. If allocation fails, the file just created is deleted
    // again.
    table_.assign(blockCount, kQncNotFetched);
  } catch (const std::bad_alloc&) {
    CloseFile();
    DeleteFileW(cacheFilePath);
    return E_OUTOFMEMORY;
  }
  blockCount_ = blockCount;
  storedCount_ = 0;
  tableOffset_ = tableOffset;
  dataOffset_ = dataOffset;
  // The zero-filled buffer supplies the fields not set below: the second version word at 10, the
  // stored count at 28 and the URL terminator.
  BYTE header[kQncHeaderMax] = {};
  memcpy(header, kQncMagic, 8);
  Put16(header + 8, 1);
  Put32(header + 12, headerLength);
  Put64(header + 16, size);
  Put32(header + 24, blockSize_);
  Put32(header + 32, tableOffset);
  Put32(header + 36, dataOffset);
  Put64(header + 40, stamp);
  Put32(header + 112, static_cast<ULONG>(kept.size() + 1));
  for (size_t i = 0; i < kept.size(); ++i) Put16(header + 120 + 2 * i, kept[i]);
  // The sum is computed last, over every other field, and is written into bytes it skips itself.
  Put32(header + 48, QncHeaderSum(header, headerLength));
  HRESULT hr = WriteAt(0, header, headerLength);
  if (hr == S_OK) {
    // The 0xFF bytes make every table entry kQncNotFetched. The write also covers the padding up
    // to the data area, so the file is at least dataOffset long, as OpenCacheFile requires.
    std::vector<BYTE> empty(dataOffset - tableOffset, 0xFF);
    hr = WriteAt(tableOffset, empty.data(), static_cast<ULONG>(empty.size()));
  }
  if (hr != S_OK) {
    // A cache file without its whole table is no cache file.
    CloseFile();
    DeleteFileW(cacheFilePath);
    return hr;
  }
  mode_ = 0;
  return S_OK;
}

// ---- Open -------------------------------------------------------------------------------------

HRESULT CQNCFile::OpenCacheFile(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  EnterCriticalSection(&lock_);
  struct Unlock {
    CRITICAL_SECTION* l;
    ~Unlock() { LeaveCriticalSection(l); }
  } unlock{&lock_};
  CloseFile();
  file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return HResultFromLastError();
  BYTE header[kQncHeaderMax] = {};
  DWORD got = 0;
  if (!ReadFile(file_, header, kQncHeaderMax, &got, nullptr)) {
    HRESULT hr = HResultFromLastError();
    CloseFile();
    return hr;
  }
  // A file without the magic is not a cache file: it returns S_FALSE and nothing is reported to
  // the host.
  if (got < 8 || memcmp(header, kQncMagic, 8) != 0) {
    CloseFile();
    return S_FALSE;
  }
  // Closes the file and reports the code to the host, so these paths return E_ABORT.
  auto invalid = [&](HRESULT code) {
    CloseFile();
    return Report(code);
  };
  if (got < 120) return invalid(ERR_QNC_HEADER_INVALID);
  if (Get16(header + 8) != 1 || Get16(header + 10) != 0) return invalid(ERR_QNC_VER_NOT_SUPPORT);
  const ULONG headerLength = Get32(header + 12);
  const ULONGLONG size = Get64(header + 16);
  const ULONG block = Get32(header + 24);
  const ULONG stored = Get32(header + 28);
  const ULONG urlUnits = Get32(header + 112);
  ULONG blockCount = 0, tableOffset = 0, dataOffset = 0;
  LARGE_INTEGER fileSize{};
  GetFileSizeEx(file_, &fileSize);
  // Every value is checked before it is used: a damaged header must not steer reads or sizes.
  bool ok = headerLength <= kQncHeaderMax && headerLength <= got && urlUnits >= 7 && urlUnits <= 1220 &&
            headerLength == 120 + 2 * urlUnits && size != 0 && size <= 0x7FFFFFFFFFFFFFFFull &&
            block == kQncBlockSize &&  // the only size written; a larger one wraps byte counts
            Get32(header + 48) == QncHeaderSum(header, headerLength) &&
            static_cast<ULONGLONG>(stored) * block <= size + block && Get16(header + headerLength - 2) == 0 &&
            LayoutOffsets(headerLength, size, block, &blockCount, &tableOffset, &dataOffset) &&
            Get32(header + 32) == tableOffset && Get32(header + 36) == dataOffset &&
            static_cast<ULONGLONG>(fileSize.QuadPart) >= dataOffset;
  // The checks run in order, so headerLength is known to lie within the bytes read before the sum
  // and the terminator at headerLength - 2 are read. The stored count may cover at most one block
  // past the size: a size of 10000 allows at most 3 slots.
  if (!ok) return invalid(ERR_QNC_HEADER_INVALID);
  std::u16string url;
  // The terminator is left out; the stored units are taken as they are.
  for (ULONG i = 0; i + 1 < urlUnits; ++i) url += static_cast<char16_t>(Get16(header + 120 + 2 * i));
  try {
    table_.assign(blockCount, kQncNotFetched);
  } catch (const std::bad_alloc&) {
    CloseFile();
    return E_OUTOFMEMORY;
  }
  // blockCount * 4 fits 32 bits because LayoutOffsets only accepted a table that ends below a data
  // offset that fits 32 bits.
  HRESULT hr = ReadAt(tableOffset, table_.data(), blockCount * 4);
  if (hr != S_OK) {
    CloseFile();
    return hr;
  }
  // Entries past the count (a crash while storing) and slots named twice hold nothing.
  std::vector<BYTE> uses(stored, 0);
  for (auto& slot : table_) {
    if (slot != kQncNotFetched && slot >= stored) slot = kQncNotFetched;
    if (slot != kQncNotFetched && uses[slot] < 2) ++uses[slot];
  }
  bool complete = true;
  // Every entry of a slot named twice is cleared, so entries 0, 1, 0 with a stored count of 2 keep
  // only the middle one. Any entry left not fetched makes the file incomplete.
  for (auto& slot : table_) {
    if (slot != kQncNotFetched && uses[slot] > 1) slot = kQncNotFetched;
    if (slot == kQncNotFetched) complete = false;
  }
  remoteSize_ = size;
  blockSize_ = block;
  storedCount_ = stored;
  tableOffset_ = tableOffset;
  dataOffset_ = dataOffset;
  stamp_ = Get64(header + 40);
  url_ = url;
  blockCount_ = blockCount;
  mode_ = 0;
  if (complete) return S_OK;  // every block is here: no network

  // The stored URL has no password, so an FTP server is reached with the stored user and the
  // filler password.
  if (transport_.Connect(url_.c_str()) != S_OK) {
    CloseFile();
    return ReportTransportFailure();
  }
  ULONGLONG remote = 0;
  transport_.GetRemoteSize(&remote);
  // Size and stamp must match the header, or cached blocks from one version of the remote file
  // would be mixed with new ones.
  if (remote == 0) return invalid(ERR_QNC_GET_FILE_SIZE_FAILD);
  if (remote != remoteSize_) return invalid(ERR_QNC_FILE_SIZE_NOT_MATCH);
  ULONGLONG stamp = 0;
  transport_.GetRemoteStamp(&stamp);
  // A changed stamp is reported to the host like the other failures, but the caller gets E_FAIL
  // instead of E_ABORT.
  if (stamp != stamp_) {
    invalid(ERR_QNC_FILE_TIME_MODIFIED);
    return E_FAIL;
  }
  return S_OK;
}

// ---- Reads --------------------------------------------------------------------------------------

HRESULT CQNCFile::GetUrl(WCHAR* buffer, ULONG* length) {
  if (!length) return E_INVALIDARG;
  // Lengths count UTF-16 units including the terminator; a null buffer only asks for the length.
  ULONG need = static_cast<ULONG>(url_.size() + 1);
  if (!buffer) {
    *length = need;
    return S_OK;
  }
  if (*length < need) return E_INVALIDARG;
  memcpy(buffer, url_.c_str(), need * sizeof(WCHAR));
  *length = need;
  return S_OK;
}

HRESULT CQNCFile::GetRemoteSize(ULONGLONG* size) {
  if (!size) return E_INVALIDARG;
  *size = remoteSize_;
  return S_OK;
}

HRESULT CQNCFile::ReadCached(ULONGLONG offset, ULONG length, void* buffer, ULONG* read) {
  if (read) *read = 0;
  // A zero length, or an offset at or past the end, succeeds with nothing read.
  if (length == 0 || offset >= remoteSize_) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (mode_ == 1 && !memory_) return S_FALSE;
  if (mode_ == 0 && file_ == INVALID_HANDLE_VALUE) return S_FALSE;
  // The length is clamped to the remote end: size 10000, offset 9000 and length 4096 read 1000.
  // *read is set to that count only on S_OK.
  if (length > remoteSize_ - offset) length = static_cast<ULONG>(remoteSize_ - offset);
  EnterCriticalSection(&lock_);
  HRESULT hr = mode_ == 1 ? memory_->Read(offset, length, buffer, 0)
                          : ReadCachedFile(offset, length, static_cast<BYTE*>(buffer));
  LeaveCriticalSection(&lock_);
  if (hr == S_OK && read) *read = length;
  return hr;
}

HRESULT CQNCFile::ReadCachedFile(ULONGLONG offset, ULONG length, BYTE* out) {
  const ULONGLONG end = offset + length;
  ULONGLONG at = offset;
  while (at < end) {
    // With 4096-byte blocks, offset 5000 and length 10000 give end 15000 and start in block 1 at
    // byte 904.
    ULONG b = static_cast<ULONG>(at / blockSize_);
    ULONG inBlock = static_cast<ULONG>(at % blockSize_);
    if (table_[b] == kQncNotFetched) {
      // The run of missing blocks up to the range's end comes in one transport read.
      ULONG last = static_cast<ULONG>((end - 1) / blockSize_);
      ULONG run = 1;
      while (b + run <= last && run < kQncRunBlocks && table_[b + run] == kQncNotFetched) ++run;
      // On success FetchRun has filled table_[b], so the slot read below is valid.
      HRESULT hr = FetchRun(b, run);
      if (hr != S_OK) return hr;
    }
    // Blocks stored in consecutive slots are read in one piece.
    const ULONG slot = table_[b];
    ULONG next = b + 1;
    ULONGLONG spanEnd = std::min<ULONGLONG>(end, static_cast<ULONGLONG>(next) * blockSize_);
    // Blocks 1 to 3 in slots 5 to 7 become one read of 10000 bytes at dataOffset + 5 * 4096 + 904.
    while (spanEnd < end && next < blockCount_ && table_[next] == slot + (next - b)) {
      ++next;
      spanEnd = std::min<ULONGLONG>(end, static_cast<ULONGLONG>(next) * blockSize_);
    }
    // part never exceeds length, so it fits a ULONG.
    ULONG part = static_cast<ULONG>(spanEnd - at);
    HRESULT hr = ReadAt(dataOffset_ + static_cast<ULONGLONG>(slot) * blockSize_ + inBlock, out, part);
    if (hr != S_OK) return hr;
    out += part;
    at += part;
  }
  return S_OK;
}

HRESULT CQNCFile::FetchRun(ULONG first, ULONG count) {
  // The buffer is zeroed so a short last block is padded with zeros. expect clamps the network
  // read to the remote end: size 10000 and block 2 give start 8192 and expect 1808, while all 4096
  // bytes are written.
  const size_t bytes = static_cast<size_t>(count) * blockSize_;
  HRESULT hr = GrowBuffer(bytes);
  if (hr != S_OK) return hr;
  memset(buffer_.data(), 0, bytes);
  const ULONGLONG start = static_cast<ULONGLONG>(first) * blockSize_;
  const ULONG expect = static_cast<ULONG>(std::min<ULONGLONG>(bytes, remoteSize_ - start));
  ULONG got = 0;
  hr = transport_.ReadFully(start, expect, buffer_.data(), &got);
  if (hr != S_OK) return hr;
  // A transfer that ended early stores nothing and returns S_FALSE.
  if (got < expect) return S_FALSE;
  // Data, then the count that covers it, then the entries: no entry ever names a slot past the
  // count in the file, whatever step a crash interrupts.
  const ULONG slot = storedCount_;
  hr = WriteAt(dataOffset_ + static_cast<ULONGLONG>(slot) * blockSize_, buffer_.data(), static_cast<ULONG>(bytes));
  if (hr != S_OK) return hr;
  ULONG newCount = slot + count;
  // Offset 28 holds the stored count, outside the header sum, written in the same native order as
  // Put32.
  hr = WriteAt(28, &newCount, 4);
  if (hr != S_OK) return hr;
  storedCount_ = newCount;
  std::vector<ULONG> entries(count);
  for (ULONG i = 0; i < count; ++i) entries[i] = slot + i;
  hr = WriteAt(tableOffset_ + 4ull * first, entries.data(), count * 4);
  if (hr != S_OK) return hr;
  // The in-memory table changes only after every write has succeeded, so a failed write leaves
  // these blocks missing and the next read fetches them again into new slots.
  for (ULONG i = 0; i < count; ++i) table_[first + i] = slot + i;
  return S_OK;
}

// Fills a memory-cache request from the network: reads the whole range into buffer_, stores it
// through the memory manager's Write, then copies it to the caller.
HRESULT CQNCFile::ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG) {
  if (!buffer) return E_INVALIDARG;
  HRESULT hr = GrowBuffer(length);
  if (hr != S_OK) return hr;
  memset(buffer_.data(), 0, length);
  ULONG got = 0;
  hr = transport_.ReadFully(offset, length, buffer_.data(), &got);
  if (hr != S_OK) return hr;
  // A short transfer writes nothing to the memory cache or the caller's buffer and returns
  // S_FALSE.
  if (got < length) return S_FALSE;
  hr = memory_->Write(offset, length, buffer_.data());
  if (hr != S_OK) return hr;
  memcpy(buffer, buffer_.data(), length);
  return S_OK;
}

// Creates a CQNCFile and hands it out as IQVModuleNetCacheFile.
HRESULT CreateQncFile(REFCLSID, void** out) { return CreateObject<CQNCFile, IQVModuleNetCacheFile>(out); }

JX_MODULE_CLASS(0x1000, CreateQncFile);

}  // namespace NQNC
