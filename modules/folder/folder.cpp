// Folders as archives: the scan at Open, item properties, reads from the files on disk, and the
// changes kept in memory. One lock per object guards the item table, the open-file map and the
// store: the mount service serves one folder from several workers.
#include "folder.h"

#include <win/file.h>
#include <win/handle.h>
#include <win/path.h>
#include <win/string.h>

#include <sys/stat.h>

#include <cstring>

namespace NFOLDER {

using NQV7Z::Locked;

namespace {

// Descriptors kept for reads of the files on disk.
constexpr size_t kMaxOpenFiles = 64;

// FindFirstFileW and FindNextFileW list these two entries in every folder, so Scan skips them.
// Entering them would make the scan recurse into the same folder or into its parent.
bool IsDotName(const WCHAR* name) { return lstrcmpW(name, u".") == 0 || lstrcmpW(name, u"..") == 0; }

// A folder entry that is a symbolic link: listed, never entered (a loop would not end).
bool IsLink(const std::u16string& path) {
  // lstat examines the entry itself and does not follow the link. When the path cannot be
  // converted to a native path or lstat fails, the entry counts as not a link, and Scan enters it
  // like any other folder.
  std::string native;
  struct stat st;
  return win::detail::native_path_of(path.c_str(), &native) && lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Only a VT_FILETIME value is taken. For any other type the stored time stays as it was, and
// SetItemProperty answers S_FALSE.
bool TakeTime(const PROPVARIANT& v, FILETIME* t) {
  if (v.vt != VT_FILETIME) return false;
  *t = v.filetime;
  return true;
}

}  // namespace

// The critical section lives as long as the object, and every public entry takes it through
// Locked. The destructor deletes it only after it has closed the cached file handles.
CQVFolder::CQVFolder() { InitializeCriticalSection(&lock_); }

CQVFolder::~CQVFolder() {
  // Every descriptor that ReadSource opened is closed here. openOrder_ is cleared along with the
  // map because it holds exactly the map's keys.
  for (auto& [index, file] : openFiles_) CloseHandle(file);
  openFiles_.clear();
  openOrder_.clear();
  DeleteCriticalSection(&lock_);
}

// The extra reference taken before Attach belongs to host_, so the caller keeps its own reference.
// A null host is refused.
HRESULT CQVFolder::SetCallback(IUnknown* host) {
  if (!host) return E_INVALIDARG;
  host->AddRef();
  host_ = ComPtr<IUnknown>::Attach(host);
  return S_OK;
}

// The memory limit is taken from the host only when the host answers
// IID_IQVModuleMemCacheCallback. If that query fails, the store keeps its default limit. If
// GetMemCacheSize fails, its result is returned, and Open fails with it.
HRESULT CQVFolder::PrepareStore() {
  store_.Attach(static_cast<IQVModuleBase*>(this));  // a store left unattached fails its reads itself
  ComPtr<IQVModuleMemCacheCallback> memCache;
  if (QueryAs(host_.get(), IID_IQVModuleMemCacheCallback, memCache.put()) == S_OK) {
    ULONGLONG limit = 0;
    HRESULT hr = memCache->GetMemCacheSize(&limit);
    if (hr != S_OK) return hr;
    store_.memoryLimit = limit;
  }
  return S_OK;
}

// A path that does not exist or is not a directory gives S_FALSE, not an error code, and the
// object stays unopened.
HRESULT CQVFolder::Open(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_FALSE;
  Locked guard(&lock_);
  try {
    root_ = path;
    while (root_.size() > 3 && (root_.back() == u'\\' || root_.back() == u'/')) root_.pop_back();
    HRESULT hr = PrepareStore();
    if (hr != S_OK) return hr;
    WIN32_FIND_DATAW probe;
    // The probe makes an unlistable root fail Open with E_INVALIDARG. Scan returns silently on the
    // same failure, so without this check an unreadable root would open as an empty folder.
    HANDLE find = FindFirstFileW((root_ + u"\\*").c_str(), &probe);
    if (find == INVALID_HANDLE_VALUE) return E_INVALIDARG;
    FindClose(find);
    Scan(u"");
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// A memory folder ignores the path and is not scanned. scannedCount stays where it started, so
// every item it later gets is an added item, and ReadSource answers reads of it with zeros.
HRESULT CMemFolder::Open(const WCHAR*) {
  Locked guard(&lock_);
  return PrepareStore();
}

// Depth-first, pre-order: a folder's items follow it at once. A subfolder that cannot be listed
// keeps its own entry and is skipped.
void CQVFolder::Scan(const std::u16string& relative) {
  const std::u16string folder = relative.empty() ? root_ : root_ + u"\\" + relative;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (IsDotName(data.cFileName)) continue;
    FolderItemRecord r;
    r.path = relative.empty() ? std::u16string(data.cFileName) : relative + u"\\" + data.cFileName;
    r.attributes = data.dwFileAttributes;
    r.creationTime = data.ftCreationTime;
    r.accessTime = data.ftLastAccessTime;
    r.writeTime = data.ftLastWriteTime;
    const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only files get a size. sourceEnd starts equal to it, and it marks how far reads still come
    // from the file on disk.
    if (!dir) r.size = r.sourceEnd = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // diskPath is fixed at scan time. A rename through SetItemProperty changes only path, so reads
    // still open the original file.
    r.diskPath = r.path;
    const std::u16string rel = r.path;
    // Indexes are handed out in scan order. ReadSource and SetItemProperty treat every index below
    // scannedCount as a scanned item with a file behind it.
    table_.records[table_.nextIndex++] = std::move(r);
    ++table_.scannedCount;
    // Recursion follows the folder's own record, which gives the pre-order. A link is recorded but
    // never entered.
    if (dir && !IsLink(root_ + u"\\" + rel)) Scan(rel);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// The count is the number of scanned items. Items added or deleted later do not change it.
HRESULT CQVFolder::GetItemCount(ULONG* count) {
  if (!count) return E_INVALIDARG;
  Locked guard(&lock_);
  *count = table_.scannedCount;
  return S_OK;
}

// The value is cleared before the lock is taken. An index with no record, including a deleted one,
// answers S_FALSE with an empty value, and an unknown property ID answers S_OK with an empty
// value.
HRESULT CQVFolder::GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) {
  if (!value) return E_INVALIDARG;
  PropVariantClear(value);
  Locked guard(&lock_);
  auto it = table_.records.find(index);
  if (it == table_.records.end()) return S_FALSE;
  const FolderItemRecord& r = it->second;
  switch (propId) {
    case 3:
      value->bstrVal = SysAllocStringLen(r.path.data(), static_cast<UINT>(r.path.size()));
      if (!value->bstrVal) return E_OUTOFMEMORY;
      value->vt = VT_BSTR;
      break;
    case 6:
      value->vt = VT_BOOL;
      value->boolVal = static_cast<VARIANT_BOOL>(r.attributes & FILE_ATTRIBUTE_DIRECTORY);
      break;
    case 7:
      value->vt = VT_UI8;
      value->uhVal.QuadPart = r.size;
      break;
    case 9:
      value->vt = VT_UI4;
      value->ulVal = r.attributes;
      break;
    case 10:
    case 11:
    case 12:
      value->vt = VT_FILETIME;
      value->filetime = propId == 10 ? r.creationTime : propId == 11 ? r.accessTime : r.writeTime;
      break;
    default:
      break;
  }
  return S_OK;
}

// Data comes through the store, which holds any changes made in memory. On success the whole
// length is reported as read, never a part of it.
HRESULT CQVFolder::ReadItemData(ULONG index, void* buffer, ULONGLONG offset, ULONG length, ULONG* read) {
  if (read) *read = 0;
  Locked guard(&lock_);
  HRESULT hr = store_.Read(index, offset, buffer, length);
  if (hr != S_OK) return hr;
  if (read) *read = length;
  return S_OK;
}

// The context value is the item index, and the shared file position used below is the reason this
// whole read runs under the lock.
HRESULT CQVFolder::ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) {
  if (length == 0) return S_OK;
  if (!buffer) return E_INVALIDARG;
  const ULONG index = context;
  Locked guard(&lock_);
  if (index >= table_.scannedCount) {
    memset(buffer, 0, length);  // an added item has no file behind it
    return S_OK;
  }
  if (auto cut = table_.records.find(index); cut != table_.records.end()) {
    // Length is passed by pointer, so the file read below may cover less than the caller asked
    // for.
    if (NQV7Z::ZeroPastSource(buffer, offset, &length, cut->second.sourceEnd)) return S_OK;
  }
  auto file = openFiles_.find(index);
  if (file == openFiles_.end()) {
    auto it = table_.records.find(index);
    // A deleted item has no record, and reads of it answer S_FALSE.
    if (it == table_.records.end()) return S_FALSE;
    // A folder may hold more files than the process may keep open: the least recently read
    // one is closed and opened again when next read.
    if (openFiles_.size() >= kMaxOpenFiles) {
      CloseHandle(openFiles_[openOrder_.front()]);
      openFiles_.erase(openOrder_.front());
      openOrder_.pop_front();
    }
    const std::u16string path = root_ + u"\\" + it->second.diskPath;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // A file that can no longer be opened answers S_FALSE.
    if (h == INVALID_HANDLE_VALUE) return S_FALSE;
    file = openFiles_.emplace(index, h).first;
    openOrder_.push_back(index);
  } else if (openOrder_.back() != index) {
    openOrder_.remove(index);
    openOrder_.push_back(index);
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file->second, at, nullptr, FILE_BEGIN)) return HResultFromLastError();
  auto* out = static_cast<BYTE*>(buffer);
  ULONG done = 0;
  while (done < length) {
    DWORD n = 0;
    if (!ReadFile(file->second, out + done, length - done, &n, nullptr)) return HResultFromLastError();
    if (n == 0) break;
    done += n;
  }
  // Past the file's end there is nothing: zeros, not whatever the buffer held.
  if (done < length) memset(out + done, 0, length - done);
  return S_OK;
}

// Writes go only to the store in memory, and the files on disk are never written.
HRESULT CQVFolder::WriteItemData(ULONG index, const void* buffer, ULONGLONG offset, ULONG length, ULONG* written) {
  if (written) *written = 0;
  Locked guard(&lock_);
  HRESULT hr = store_.Write(index, offset, buffer, length);
  if (hr == S_OK && written) *written = length;
  return hr;
}

HRESULT CQVFolder::SetItemProperty(ULONG index, PROPID propId, const PROPVARIANT* value) {
  Locked guard(&lock_);
  // A size change first resizes the store and needs VT_UI8. A failure there leaves the record
  // unchanged.
  if (propId == 7) {
    if (!value || value->vt != VT_UI8) return E_INVALIDARG;
    HRESULT hr = store_.SetItemSize(index, value->uhVal.QuadPart);
    if (hr != S_OK) return hr;
  }
  if (!value) return S_FALSE;
  auto it = table_.records.find(index);
  if (it == table_.records.end()) return S_FALSE;
  FolderItemRecord& r = it->second;
  switch (propId) {
    case 3: {
      if (value->vt != VT_BSTR || !value->bstrVal) return S_FALSE;
      std::u16string path(value->bstrVal, SysStringLen(value->bstrVal));
      // A leading backslash is dropped so that paths stay relative to the root, in the same form
      // Scan produces.
      if (!path.empty() && path[0] == u'\\') path.erase(0, 1);
      r.path = std::move(path);
      break;
    }
    case 7:
      if (value->vt == VT_UI8) r.size = value->uhVal.QuadPart;
      else if (value->vt == VT_UI4) r.size = value->ulVal;
      else return S_FALSE;
      // Shrinking an item lowers sourceEnd, and growing it never raises sourceEnd again. For
      // example, a 1000-byte file set to 400 and then to 900 keeps sourceEnd at 400, so bytes 400
      // to 900 no longer come from the file.
      if (r.size < r.sourceEnd) r.sourceEnd = r.size;
      break;
    case 9:
      if (value->vt != VT_UI4) return S_FALSE;
      r.attributes = value->ulVal;
      break;
    case 10:
      if (!TakeTime(*value, &r.creationTime)) return S_FALSE;
      break;
    case 11:
      if (!TakeTime(*value, &r.accessTime)) return S_FALSE;
      break;
    case 12:
      if (!TakeTime(*value, &r.writeTime)) return S_FALSE;
      break;
    default:
      break;
  }
  // Only changes to scanned items set the flag. QueryClose detects added items by comparing the
  // record count with scannedCount.
  if (index < table_.scannedCount) table_.changedFlag = 1;
  return S_OK;
}

// A new index is taken from nextIndex, so a deleted index is never handed out again.
HRESULT CQVFolder::AddItem(ULONG* newIndex) {
  if (!newIndex) return E_INVALIDARG;
  Locked guard(&lock_);
  try {
    *newIndex = table_.nextIndex;
    table_.records[table_.nextIndex++] = FolderItemRecord{};
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CQVFolder::DeleteItem(ULONG index) {
  Locked guard(&lock_);
  // Deleting an index that has no record does nothing and still answers S_OK.
  table_.records.erase(index);
  if (index < table_.scannedCount) table_.changedFlag = 1;
  return S_OK;
}

HRESULT CQVFolder::QueryClose() {
  {
    // The lock covers only the change test and is released before the host is called.
    Locked guard(&lock_);
    const bool changed =
        table_.changedFlag || table_.records.size() > table_.scannedCount || store_.CacheCount() > 0;
    if (!changed) return S_OK;
  }
  ComPtr<IQVModuleQuzWritebackCallback> writeback;
  // A host without the writeback callback gets no report, and the close goes ahead.
  if (QueryAs(host_.get(), IID_IQVModuleQuzWritebackCallback, writeback.put()) != S_OK) return S_OK;
  // Changes to a folder live only as long as the mount: the host says so.
  return writeback->ReportSaveResult(static_cast<IQVModuleBase*>(this), 3);
}

// The same factory serves both registered class IDs and answers E_NOTIMPL for any other class ID.
// The caller receives the reference taken by AddRef below.
HRESULT CreateFolderModule(REFCLSID classId, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  CQVFolder* object = nullptr;
  if (classId == CLSID_QVFolder) object = new (std::nothrow) CQVFolder();
  else if (classId == CLSID_QVMemFolder) object = new (std::nothrow) CMemFolder();
  else return E_NOTIMPL;
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  *out = static_cast<IQVModuleBase*>(object);
  return S_OK;
}

JX_MODULE_CLASS(0x0001, CreateFolderModule);
JX_MODULE_CLASS(0x0F00, CreateFolderModule);

}  // namespace NFOLDER
