#include "memmanager.h"

#include <win/file.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace NMEM {

namespace {

// Several caches may share one counter and be written from several threads at once; each cache
// lock covers only its own updates, so the counter itself is updated atomically.
std::atomic_ref<ULONGLONG> counter_ref(ULONGLONG* counter) { return std::atomic_ref<ULONGLONG>(*counter); }

}  // namespace

BOOL GetCacheFolder(std::u16string* folder) {
  // GetTempPathW returns 0 on failure and a length above the buffer size when the path does not
  // fit, so both cases fail here; the buffer has one character more than MAX_PATH, which keeps the
  // string terminated.
  WCHAR temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n > MAX_PATH) return FALSE;
  *folder = temp;
  // The temporary path normally ends in a backslash; one is added only when missing, so the
  // separator is never doubled before the subfolder.
  if (folder->back() != u'\\') folder->push_back(u'\\');
  *folder += u"QVCache\\";
  return TRUE;
}

// ---- CSpillFile ---------------------------------------------------------------------------

CSpillFile::CSpillFile() { InitializeCriticalSection(&lock_); }

CSpillFile::~CSpillFile() {
  // The handle is valid only after a successful Create, so the file is deleted only when this
  // object opened it.
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    DeleteFileW(path_.c_str());
  }
  DeleteCriticalSection(&lock_);
}

BOOL CSpillFile::Create(BOOL unbuffered) {
  std::u16string folder;
  if (!GetCacheFolder(&folder)) return FALSE;
  // An existing folder counts as success; any other failure stops before a file name is taken.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return FALSE;
  WCHAR name[MAX_PATH] = {};
  // With unique number 0, GetTempFileNameW picks a unique name and also creates the empty file,
  // which is why a failed open below must delete it.
  if (!GetTempFileNameW(folder.c_str(), u"QV_", 0, name)) return FALSE;
  // Share mode 0 keeps other opens out while the cache holds the file; CREATE_ALWAYS reopens the
  // empty file GetTempFileNameW just made.
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | (unbuffered ? FILE_FLAG_NO_BUFFERING : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The error is saved and restored around DeleteFileW so the caller sees why the open failed,
    // not the result of the delete.
    DWORD error = GetLastError();
    DeleteFileW(name);
    SetLastError(error);
    return FALSE;
  }
  handle_ = h;
  path_ = name;
  unbuffered_ = unbuffered ? 1 : 0;
  return TRUE;
}

HRESULT CSpillFile::Append(const void* data, ULONG length, ULONGLONG* location) {
  // The end of file is read and written under the file's own lock, so two appends can never get
  // the same location.
  EnterCriticalSection(&lock_);
  LARGE_INTEGER end{};
  HRESULT hr = GetFileSizeEx(handle_, &end) ? S_OK : HResultFromLastError();
  if (hr == S_OK) {
    ULONGLONG at = static_cast<ULONGLONG>(end.QuadPart);
    ULONG done = 0;
    hr = WriteAt(handle_, unbuffered_, &at, data, length, &done);
    // A short write is reported as a full disk; the location is set only when every byte was
    // written.
    if (hr == S_OK && done != length) hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    if (hr == S_OK) *location = at;
  }
  LeaveCriticalSection(&lock_);
  return hr;
}

HRESULT CSpillFile::WriteAtPos(ULONGLONG location, const void* data, ULONG length) {
  EnterCriticalSection(&lock_);
  ULONG done = 0;
  HRESULT hr = WriteAt(handle_, unbuffered_, &location, data, length, &done);
  if (hr == S_OK && done != length) hr = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  LeaveCriticalSection(&lock_);
  return hr;
}

HRESULT CSpillFile::ReadAtPos(ULONGLONG location, void* buffer, ULONG length) {
  EnterCriticalSection(&lock_);
  ULONG done = 0;
  HRESULT hr = ReadAt(handle_, unbuffered_, &location, buffer, length, &done);
  // A short read means the range runs past the end of the file.
  if (hr == S_OK && done != length) hr = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  LeaveCriticalSection(&lock_);
  return hr;
}

// ---- CMemManager -----------------------------------------------------------------------

CMemManager::CMemManager() { InitializeCriticalSection(&lock_); }

CMemManager::~CMemManager() {
  // Each heap block is freed and its length handed back to the counter, which matters when the
  // counter is shared with other caches; spilled blocks need nothing here, since deleting spill_
  // closes and deletes the file.
  for (auto& [start, block] : blocks_) {
    if (block.kind == kMemory) {
      free(block.memory());
      ReturnMemory(block.length);
    }
  }
  blocks_.clear();
  delete spill_;
  DeleteCriticalSection(&lock_);
}

HRESULT CMemManager::SetCallback(IUnknown* owner) {
  if (!owner) return E_INVALIDARG;
  IQVModuleMemManagerCallback* cb = nullptr;
  // QueryInterface adds a reference that is released at once, so source_ holds none; a later
  // successful call replaces the previous source.
  owner->QueryInterface(IID_IQVModuleMemManagerCallback, reinterpret_cast<void**>(&cb));
  // An owner without the callback interface is refused and any earlier source stays in place.
  if (!cb) return E_NOTIMPL;
  EnterCriticalSection(&lock_);
  source_ = cb;
  LeaveCriticalSection(&lock_);
  cb->Release();
  return S_OK;
}

bool CMemManager::ReserveMemory(ULONG length) {
  // Compare-and-swap loop: another cache sharing the counter may change it between load and swap,
  // and then compare_exchange_weak reloads used and the limit test runs again. The test is written
  // as length > limit - used to avoid overflow: with limit 100 and used 90, a length of 20 fails
  // because 20 > 10, while 10 fits.
  auto counter = counter_ref(usage_);
  ULONGLONG used = counter.load(std::memory_order_relaxed);
  do {
    // used can exceed the limit after the limit is lowered; from then on nothing more goes to
    // memory.
    if (used > memoryLimit_ || length > memoryLimit_ - used) return false;
  } while (!counter.compare_exchange_weak(used, used + length, std::memory_order_relaxed));
  return true;
}

void CMemManager::ReturnMemory(ULONGLONG length) { counter_ref(usage_).fetch_sub(length, std::memory_order_relaxed); }

CMemManager::BlockMap::iterator CMemManager::FirstBlockOf(ULONGLONG offset) {
  // upper_bound finds the first block starting after offset, and the one before it is the only
  // block that can contain offset. With blocks at 0 and 100, offset 50 gives the block at 0; when
  // every block starts after offset, begin is returned and callers treat it as a block beyond a
  // gap.
  auto it = blocks_.upper_bound(offset);
  if (it != blocks_.begin()) --it;
  return it;
}

HRESULT CMemManager::StoreBlock(ULONGLONG offset, ULONG length, const BYTE* data) {
  // Makes one block of exactly length bytes at offset; Write calls this only for ranges no
  // existing block covers.
  Block block{};
  block.length = length;
  // The budget is claimed before malloc, and a failed malloc hands it back.
  if (ReserveMemory(length)) {
    BYTE* memory = static_cast<BYTE*>(malloc(length));
    if (!memory) {
      ReturnMemory(length);
      return E_OUTOFMEMORY;
    }
    memcpy(memory, data, length);
    block.kind = kMemory;
    block.location = reinterpret_cast<uintptr_t>(memory);
  } else {
    // The spill file object is made on the first block that does not fit in memory.
    if (!spill_) {
      spill_ = new (std::nothrow) CSpillFile;
      if (!spill_) return E_OUTOFMEMORY;
    }
    // A failed creation is retried on the next need; this write fails with its system error.
    if (!spill_->IsOpen() && !spill_->Create(spillMode_ != 0)) {
      HRESULT hr = HResultFromLastError();
      return FAILED(hr) ? hr : E_FAIL;
    }
    // Append reports the file offset where the bytes landed, which becomes the block's location.
    HRESULT hr = spill_->Append(data, length, &block.location);
    if (FAILED(hr)) return hr;
    block.kind = kSpilled;
  }
  // emplace may throw on allocation; the heap copy is then freed and its bytes returned while the
  // map stays unchanged.
  try {
    blocks_.emplace(offset, block);
  } catch (const std::bad_alloc&) {
    if (block.kind == kMemory) {
      free(block.memory());
      ReturnMemory(length);
    }
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CMemManager::CopyIntoBlock(const Block& block, ULONG position, const BYTE* data, ULONG length) {
  // Write and Read clamp the length to the block's remaining bytes, so the copy stays inside the
  // block; a kSpilled block exists only after spill_ was made, so spill_ is set on that path.
  if (block.kind == kMemory) {
    memcpy(block.memory() + position, data, length);
    return S_OK;
  }
  return spill_->WriteAtPos(block.location + position, data, length);
}

HRESULT CMemManager::CopyFromBlock(const Block& block, ULONG position, BYTE* out, ULONG length) {
  if (block.kind == kMemory) {
    memcpy(out, block.memory() + position, length);
    return S_OK;
  }
  return spill_->ReadAtPos(block.location + position, out, length);
}

HRESULT CMemManager::Write(ULONGLONG offset, ULONG length, const void* data) {
  if (length == 0) return S_OK;
  // offset + length < offset catches a 64-bit wrap. Example: 300 bytes at 0 over one block
  // 100..199 store a new block 0..99, overwrite 100..199 in place, then reach the map end and
  // store 200..299 as a third block.
  if (!data || offset + length < offset) return E_INVALIDARG;
  auto in = static_cast<const BYTE*>(data);
  ULONGLONG cur = offset;
  ULONG left = length;
  HRESULT hr = S_OK;
  EnterCriticalSection(&lock_);
  auto it = FirstBlockOf(cur);
  while (left > 0) {
    // No block meets the rest of the range, so all remaining bytes become one new block.
    if (it == blocks_.end() || it->first >= cur + left) {
      hr = StoreBlock(cur, left, in);
      break;
    }
    ULONGLONG start = it->first;
    const Block& block = it->second;
    // The block ends at or before cur, so it lies wholly before the range; only the block
    // FirstBlockOf stepped back to can be like this.
    if (start + block.length <= cur) {
      ++it;
      continue;
    }
    // Bytes before the next block are not cached yet and become a block of their own first.
    if (start > cur) {
      auto gap = static_cast<ULONG>(start - cur);
      if (FAILED(hr = StoreBlock(cur, gap, in))) break;
      cur += gap;
      in += gap;
      left -= gap;
    }
    auto position = static_cast<ULONG>(cur - start);
    ULONG n = std::min(block.length - position, left);
    // On failure the bytes already written stay in the cache; nothing is rolled back.
    if (FAILED(hr = CopyIntoBlock(block, position, in, n))) break;
    cur += n;
    in += n;
    left -= n;
    // Inserting gap blocks with emplace keeps this iterator valid, so the walk goes on to the next
    // block.
    ++it;
  }
  LeaveCriticalSection(&lock_);
  return hr;
}

// context is passed unchanged to the owner's source on every call.
HRESULT CMemManager::Read(ULONGLONG offset, ULONG length, void* buffer, ULONG context) {
  if (length == 0) return S_OK;
  if (!buffer || offset + length < offset) return E_INVALIDARG;
  auto out = static_cast<BYTE*>(buffer);
  ULONGLONG cur = offset;
  ULONG left = length;
  EnterCriticalSection(&lock_);
  auto it = FirstBlockOf(cur);
  while (left > 0) {
    // source_ is read again under the lock on each pass, since SetCallback may replace it.
    IQVModuleMemManagerCallback* source = source_;
    // Nothing cached in the rest of the range: the lock is dropped and the source supplies all of
    // it, or it reads as zeros when no source is set.
    if (it == blocks_.end() || it->first >= cur + left) {
      LeaveCriticalSection(&lock_);
      if (source) return source->ReadSource(out, cur, left, context);
      memset(out, 0, left);
      return S_OK;
    }
    ULONGLONG start = it->first;
    const Block& block = it->second;
    if (start + block.length <= cur) {
      ++it;
      continue;
    }
    if (start > cur) {
      auto gap = static_cast<ULONG>(start - cur);
      if (source) {
        // Never call the source under the lock: it may write into this cache. The map may change
        // meanwhile, so the walk starts again after the gap (a loop, not a call per gap).
        LeaveCriticalSection(&lock_);
        HRESULT hr = source->ReadSource(out, cur, gap, context);
        if (FAILED(hr)) return hr;
        EnterCriticalSection(&lock_);
        cur += gap;
        out += gap;
        left -= gap;
        it = FirstBlockOf(cur);
        continue;
      }
      // Without a source, uncached bytes read as zeros.
      memset(out, 0, gap);
      cur += gap;
      out += gap;
      left -= gap;
    }
    auto position = static_cast<ULONG>(cur - start);
    ULONG n = std::min(block.length - position, left);
    HRESULT hr = CopyFromBlock(block, position, out, n);
    if (FAILED(hr)) {
      LeaveCriticalSection(&lock_);
      return hr;
    }
    cur += n;
    out += n;
    left -= n;
    ++it;
  }
  LeaveCriticalSection(&lock_);
  return S_OK;
}

HRESULT CMemManager::SetSize(ULONGLONG size) {
  // The walk runs from the last block backward: blocks starting at or past size are removed, a
  // block straddling size is cut to size minus its start, and the first block ending at or below
  // size stops the walk. Example: size 150 with a block 100..199 keeps 50 bytes.
  HRESULT hr = S_OK;
  EnterCriticalSection(&lock_);
  while (!blocks_.empty()) {
    auto last = std::prev(blocks_.end());
    Block& block = last->second;
    if (last->first >= size) {
      if (block.kind == kMemory) {
        free(block.memory());
        ReturnMemory(block.length);
      }
      blocks_.erase(last);
      continue;
    }
    if (last->first + block.length > size) {
      auto keep = static_cast<ULONG>(size - last->first);
      // A heap block is copied into a smaller allocation and the cut-off bytes go back to the
      // counter; a spilled block only gets a shorter length. If malloc fails, the block stays
      // whole and E_OUTOFMEMORY is returned.
      if (block.kind == kMemory) {
        BYTE* memory = static_cast<BYTE*>(malloc(keep));
        if (!memory) {
          hr = E_OUTOFMEMORY;
          break;
        }
        memcpy(memory, block.memory(), keep);
        free(block.memory());
        ReturnMemory(block.length - keep);
        block.location = reinterpret_cast<uintptr_t>(memory);
      }
      block.length = keep;
    }
    break;
  }
  LeaveCriticalSection(&lock_);
  return hr;
}

HRESULT CMemManager::SetMemoryLimit(ULONGLONG bytes) {
  EnterCriticalSection(&lock_);
  // The new limit only affects blocks stored later; heap blocks already held stay where they are.
  memoryLimit_ = bytes;
  LeaveCriticalSection(&lock_);
  return S_OK;
}

HRESULT CMemManager::SetUsageCounter(ULONGLONG* counter) {
  if (!counter) return E_INVALIDARG;
  EnterCriticalSection(&lock_);
  // From here on every reservation and return goes to this counter, which other caches may share.
  usage_ = counter;
  LeaveCriticalSection(&lock_);
  return S_OK;
}

HRESULT CMemManager::SetCacheMode(ULONG mode) {
  EnterCriticalSection(&lock_);
  // A nonzero mode makes a spill file created later unbuffered; a file already created keeps its
  // mode.
  spillMode_ = mode;
  LeaveCriticalSection(&lock_);
  return S_OK;
}

HRESULT CMemManager::IsEmpty() {
  EnterCriticalSection(&lock_);
  bool empty = blocks_.empty();
  LeaveCriticalSection(&lock_);
  // S_FALSE means no blocks are held, S_OK means some are.
  return empty ? S_FALSE : S_OK;
}

HRESULT CMemManager::ClearCacheFiles() {
  // Deletes spill files left in the cache folder; a missing folder means nothing to clear. The
  // pattern matches the QV_ prefix given to names in Create.
  std::u16string folder;
  if (!GetCacheFolder(&folder)) return HResultFromLastError();
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_OK;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + u"QV_*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return HResultFromLastError();
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    DeleteFileW((folder + found.cFileName).c_str());  // a file still in use is skipped
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return S_OK;
}

std::u16string CMemManager::SpillPath() {
  EnterCriticalSection(&lock_);
  std::u16string path = spill_ ? spill_->Path() : std::u16string();
  LeaveCriticalSection(&lock_);
  return path;
}

void CMemManager::CountBlocks(ULONG* inMemory, ULONG* spilled) {
  *inMemory = *spilled = 0;
  EnterCriticalSection(&lock_);
  // Increments whichever of the two counters matches the block's kind.
  for (const auto& [start, block] : blocks_) ++(block.kind == kMemory ? *inMemory : *spilled);
  LeaveCriticalSection(&lock_);
}

HRESULT CreateMemManager(REFCLSID classId, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (classId != CLSID_QVMemManager && classId != CLSID_QVMemManagerInternal) return E_NOTIMPL;
  return CreateObject<CMemManager, IQVModuleCallback>(out);
}

// Both module class numbers register the same factory.
JX_MODULE_CLASS(0x0F02, CreateMemManager);
JX_MODULE_CLASS(0x1001, CreateMemManager);

}  // namespace NMEM
