// CQV_Compress: the host object of a compress, update or rename job. It holds the item list
// (from disk, from ArchiveItemSource pairs or from the archive being rewritten), answers the
// module's questions and hands out the input streams; volumes and output streams are in
// volumes.cpp.
#include "engine.h"

#include <jxobject.h>
#include <win/names.h>
#include <win/printf.h>

#include <cstring>

namespace NQVEngine {

namespace {

// An item's contents for the module.
class CQV_InStream final : public IQVArchiveCompressInFileStream, public jx::ObjectBase {
 public:
  // Takes over the open handle; the private destructor closes it when the last reference is
  // released.
  CQV_InStream(HANDLE file, I_QuzCoreUI* ui, std::u16string path, ULONGLONG size)
      : file_(file), ui_(ui), path_(std::move(path)), size_(size) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // IUnknown only: the module asks nothing else of an item's stream.
    return jx::QueryInterfaceFromTable(this, iid, out, {{nullptr, static_cast<IUnknown*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // Each read first honours pause and cancel, so a module that never calls SetCompleted can still
  // be stopped between reads.
  HRESULT Read(void* data, ULONG size, ULONG* processed) override {
    if (processed) *processed = 0;
    // A writer that reports no progress of its own is stopped here.
    ui_->WaitIfPaused();
    if (ui_->IsCancelled() != 0) return E_ABORT;
    DWORD got = 0;
    if (!ReadFile(file_, data, size, &got, nullptr)) return E_FAIL;
    // Progress is reported with the position before this read's bytes are added, against the
    // item's listed size. The status line shows the item's path only on a read made at position 0.
    ui_->SetProgress(position_, size_, 0, 0);
    if (position_ == 0) ui_->SetStatusText(path_.c_str());
    position_ += got;
    if (processed) *processed = got;
    return S_OK;
  }
  HRESULT Seek(LONGLONG offset, ULONG, ULONGLONG* newPosition) override {
    LARGE_INTEGER at, now;
    at.QuadPart = offset;
    if (!SetFilePointerEx(file_, at, &now, FILE_BEGIN)) return LastErrorResult();
    // position_ takes the file pointer the system reports, so progress after a seek continues from
    // there.
    position_ = static_cast<ULONGLONG>(now.QuadPart);
    if (newPosition) *newPosition = position_;
    return S_OK;
  }

 private:
  ~CQV_InStream() { CloseHandle(file_); }
  HANDLE file_;
  I_QuzCoreUI* ui_;
  std::u16string path_;
  ULONGLONG size_;
  ULONGLONG position_ = 0;
};

// Copies exactly s.size() characters into a new BSTR; a null result means allocation failed.
BSTR CopyText(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// Joins the two 32-bit halves: high 1 and low 0x10 give 0x100000010.
ULONGLONG Size64(DWORD high, DWORD low) { return static_cast<ULONGLONG>(high) << 32 | low; }

// Entries that cannot go into an archive as they are: links to folders (they may loop),
// dangling links, FIFOs, sockets and devices (opening them may block).
bool NotStorable(DWORD attributes) {
  // An entry with either the device or the reparse-point attribute is refused.
  return (attributes & FILE_ATTRIBUTE_DEVICE) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

CQV_Compress::CQV_Compress(I_QuzCoreUI* u, I_QuzCoreCompressCallback* c) : ui(u), cb(c) {
  // The second UI interface is optional. Without it, ui2 stays null and SetRatioInfo reports
  // nothing.
  ui->QueryInterface(IID_I_QuzCoreUI2, ui2.put_void());
}

HRESULT CQV_Compress::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
       {&IID_IQVArchiveCompressFileCallback, static_cast<IQVArchiveCompressFileCallback*>(this)},
       {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
       {&IID_IQVModuleCompressFileInfo, static_cast<IQVModuleCompressFileInfo*>(this)},
       {&IID_IQVArchiveCompressCommentCallback, static_cast<IQVArchiveCompressCommentCallback*>(this)},
       {&IID_IQVArchiveCompressVolumeCallback, static_cast<IQVArchiveCompressVolumeCallback*>(this)},
       {&IID_IQVArchiveCreateISOCallback, static_cast<IQVArchiveCreateISOCallback*>(this)},
       {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
       {&IID_IQVArchiveCompressPropertyCallback, static_cast<IQVArchiveCompressPropertyCallback*>(this)},
       {&IID_IQVArchiveCompressOtherCallback, static_cast<IQVArchiveCompressOtherCallback*>(this)},
       {&IID_IQVArchiveCompressInfoCallback, static_cast<IQVArchiveCompressInfoCallback*>(this)}});
}

// ---- IQVArchiveBaseCallback ---------------------------------------------------------------------

HRESULT CQV_Compress::SetTotal(ULONGLONG value) {
  // A total of 0 is ignored, so an earlier nonzero total stays in use for SetCompleted.
  if (value) total = value;
  return S_OK;
}

HRESULT CQV_Compress::SetCompleted(const ULONGLONG* completed) {
  ui->WaitIfPaused();
  // Returning E_ABORT here is how a user's cancel reaches the module.
  if (ui->IsCancelled() != 0) return E_ABORT;
  ui->SetProgress(0, 0, completed ? *completed : 0, total);
  return S_OK;
}

HRESULT CQV_Compress::SetError(HRESULT code) {
  if (probing) {
    // While probing, errors are only counted; codes whose upper 16 bits are 0xA003 are not
    // counted.
    if (code != 0 && (static_cast<DWORD>(code) >> 16) != 0xA003) ++probeFailures;  // warnings pass
    return S_OK;
  }
  // The item that failed is the one whose stream was handed out last: its file stays.
  if (code != 0 && (options & kOptDelete) && !deleteList.empty() && deleteList.back() == lastCounted_)
    deleteList.pop_back();
  return S_OK;
}

// ---- IQVArchiveCompressFileCallback ---------------------------------------------------------------

HRESULT CQV_Compress::GetItemCount(ULONG* count) {
  if (!count) return E_INVALIDARG;
  *count = static_cast<ULONG>(items.size());
  return S_OK;
}

// Answers the module's question about the job's password. An empty password reports defined = 0
// and leaves *out null; names are encrypted only with kOptEncryptNames.
HRESULT CQV_Compress::GetPassword(LONG* defined, LONG* encryptHeaders, BSTR* out) {
  if (!defined || !out) return E_INVALIDARG;
  *out = nullptr;
  *defined = password.empty() ? 0 : 1;
  if (!password.empty()) {
    *out = CopyText(password);
    if (!*out) return E_OUTOFMEMORY;
  }
  if (encryptHeaders) *encryptHeaders = (options & kOptEncryptNames) ? 1 : 0;
  return S_OK;
}

HRESULT CQV_Compress::GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) {
  if (index >= items.size() || !value) return E_FAIL;
  if (ui->IsCancelled() != 0) return E_ABORT;
  const CompressItem& it = items[index];
  // A zero FILETIME means the time is unknown, so value is left as the caller passed it.
  auto time = [&](const FILETIME& t) {
    if (!t.dwLowDateTime && !t.dwHighDateTime) return;  // no such time here
    PropVariantClear(value);
    value->vt = VT_FILETIME;
    value->filetime = t;
  };
  switch (propId) {
    case kpidPath:
      PropVariantClear(value);
      value->vt = VT_BSTR;
      value->bstrVal = CopyText(it.pathInArchive);
      // If the BSTR could not be allocated, the variant is reset to VT_EMPTY so the caller never
      // frees a null string as a BSTR.
      if (!value->bstrVal) {
        value->vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
      break;
    case kpidIsDir:
      PropVariantClear(value);
      value->vt = VT_BOOL;
      value->boolVal = (it.attributes & FILE_ATTRIBUTE_DIRECTORY) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case kpidSize:
      PropVariantClear(value);
      value->vt = VT_UI8;
      value->uhVal.QuadPart = it.size;
      break;
    case kpidAttrib:
      PropVariantClear(value);
      value->vt = VT_UI4;
      value->ulVal = it.attributes;
      break;
    case kpidCTime: time(it.ctime); break;
    case kpidATime: time(it.atime); break;
    case kpidMTime: time(it.mtime); break;
    // Properties not handled here are left untouched, and the call still succeeds.
    default: break;
  }
  return S_OK;
}

HRESULT CQV_Compress::GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) {
  if (!stream || index >= items.size()) return E_INVALIDARG;
  *stream = nullptr;
  const CompressItem& it = items[index];
  if (attributes) *attributes = it.attributes;
  // Folders get their attributes but no stream.
  if (it.attributes & FILE_ATTRIBUTE_DIRECTORY) return S_OK;
  // A stream for a new index folds the previous item's ratio sizes into the running base; see
  // SetRatioInfo. Asking again for the same index keeps the counts.
  if (index != lastCounted_) {
    baseIn_ += curIn_;
    baseOut_ += curOut_;
    curIn_ = curOut_ = 0;
    lastCounted_ = index;
  }
  HANDLE h = CreateFileW(it.sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ui->ReportError(it.sourcePath.c_str(), GetLastError(), nullptr, nullptr);
    // An unreadable source is reported and answered with S_FALSE and a null stream.
    return S_FALSE;
  }
  auto* in = jx::NewObject<CQV_InStream>(std::nothrow, h, ui, it.sourcePath, it.size);
  if (!in) {
    CloseHandle(h);
    return E_OUTOFMEMORY;
  }
  // An empty file is already listed (no stream is asked for it by every writer).
  if ((options & kOptDelete) && std::find(deleteList.begin(), deleteList.end(), index) == deleteList.end())
    deleteList.push_back(index);
  *stream = in;
  return S_OK;
}

// ---- IQVArchiveExtractCallback: no extraction happens in these jobs ---------------------------------

HRESULT CQV_Compress::PrepareItem(ULONG, LONG) { return S_OK; }

// Only a probe pass may receive decoded data; in any other pass, data arriving here aborts the
// module.
HRESULT CQV_Compress::WriteData(const void*, ULONG size, ULONG* processed) {
  if (processed) *processed = size;
  return probing ? S_OK : E_ABORT;
}

// ---- Update information, comment, properties ----------------------------------------------------------

HRESULT CQV_Compress::GetUpdateItemInfo(ULONG index, LONG* newData, LONG* newProps, ULONG* indexInArchive) {
  if (index >= items.size()) return E_INVALIDARG;
  const CompressItem& it = items[index];
  // Worked cases: a new item gives data 1, props 1, index 0xFFFFFFFF. A kept item gives 0, 0 and
  // its archive index. A renamed item gives 0, 1 and its index, so only its properties are
  // rewritten.
  LONG d = it.flags == kItemNew ? 1 : 0, p = it.flags == kItemKept ? 0 : 1;
  if (newData) *newData = d;
  if (newProps) *newProps = p;
  if (indexInArchive) *indexInArchive = it.flags == kItemNew ? 0xFFFFFFFF : it.indexInArchive;
  return S_OK;
}

HRESULT CQV_Compress::GetComment(void* buffer, ULONG* size) {
  if (!size) return E_INVALIDARG;
  // A null buffer asks for the size. Otherwise at most *size bytes are copied and *size becomes
  // the count: a 10-byte comment into a 4-byte buffer copies 4.
  if (!buffer) {
    *size = static_cast<ULONG>(comment.size());
    return S_OK;
  }
  ULONG n = std::min<ULONG>(*size, static_cast<ULONG>(comment.size()));
  if (n) memcpy(buffer, comment.data(), n);
  *size = n;
  return S_OK;
}

HRESULT CQV_Compress::GetVolumeSize(ULONG, ULONGLONG* size) {
  if (!size) return E_INVALIDARG;
  *size = cb->GetVolumeSize();
  return S_OK;
}

HRESULT CQV_Compress::GetVolumeValue(LONG* value) {
  if (!value) return E_INVALIDARG;
  *value = static_cast<LONG>(firstVolumeOffset);
  return S_OK;
}

HRESULT CQV_Compress::GetVolumeLabel(WCHAR*, ULONG) { return S_OK; }

HRESULT CQV_Compress::GetSourceDrive(WCHAR* letter) {
  if (!(options & kOptDisc) || sources.empty() || !letter) return S_OK;
  *letter = sources[0].empty() ? 0 : sources[0][0];
  return S_OK;
}

HRESULT CQV_Compress::GetReadSpeed(ULONG* speed) {
  if (speed) *speed = readSpeed;
  return S_OK;
}

HRESULT CQV_Compress::GetPassword(IUnknown*, BSTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // If the module asks for a password the job had none of, the callback is asked once and its
  // answer kept for later questions. No answer aborts.
  if (password.empty()) {
    const WCHAR* given = cb->GetPassword();
    if (given) password = given;
  }
  if (password.empty()) return E_ABORT;
  *out = CopyText(password);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CQV_Compress::GetLevel(ULONG* level) {
  if (level) *level = static_cast<ULONG>(cb->GetCompressionLevel());
  return S_OK;
}

HRESULT CQV_Compress::GetSolidBlockSize(ULONGLONG* size) {
  if (size) *size = cb->GetSolidBlockSize();
  return S_OK;
}

HRESULT CQV_Compress::GetThreadCount(ULONG* count) {
  if (count) *count = static_cast<ULONG>(cb->GetThreadCount());
  return S_OK;
}

LONG CQV_Compress::GetOtherValue() { return 0; }

HRESULT CQV_Compress::SetRatioInfo(ULONGLONG inSize, ULONGLONG outSize) {
  if (!ui2) return S_OK;
  // The module reports cumulative sizes for the current item only. Base plus current gives job
  // totals: after item 0 ends at 100/40, item 1 at 50/20 shows 150/60.
  curIn_ = inSize;
  curOut_ = outSize;
  ui2->SetCompressionSizes(baseIn_ + inSize, baseOut_ + outSize);
  return S_OK;
}

// ---- Filling the list -------------------------------------------------------------------------------------

HRESULT CQV_Compress::AddDiskItem(const WIN32_FIND_DATAW* found, const std::u16string& path, bool isFolder) {
  if (ui->IsCancelled() != 0) return E_ABORT;
  WIN32_FIND_DATAW own;
  // Without find data, the path is looked up. A folder that cannot be found fails, while a file
  // that cannot be found is still tried through CreateFileW below.
  if (!found) {
    HANDLE f = FindFirstFileW(path.c_str(), &own);
    if (f != INVALID_HANDLE_VALUE) {
      FindClose(f);
      found = &own;
    } else if (isFolder) {
      return E_FAIL;
    }
  }
  CompressItem it;
  if (found) {
    // A refused entry is reported but returns S_OK, so enumeration goes on and WalkFolder does not
    // enter it.
    if (NotStorable(found->dwFileAttributes)) {
      ui->ReportError(path.c_str(), ERROR_NOT_SUPPORTED, nullptr, nullptr);
      return S_OK;
    }
    it.attributes = found->dwFileAttributes;
    it.mtime = found->ftLastWriteTime;
    if (!isFolder) {
      it.atime = found->ftLastAccessTime;
      // Folders keep no access time or size from the find data.
      it.size = Size64(found->nFileSizeHigh, found->nFileSizeLow);
    }
  } else {
    // Reached only when the lookup failed for a file. The open handle also gives the volume
    // serial, link count and file index, which find data lacks.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
      DWORD e = GetLastError();
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      ui->ReportError(path.c_str(), e, nullptr, nullptr);
      return E_FAIL;
    }
    CloseHandle(h);
    it.attributes = info.dwFileAttributes;
    it.atime = info.ftLastAccessTime;
    it.mtime = info.ftLastWriteTime;
    it.volumeSerial = info.dwVolumeSerialNumber;
    it.size = Size64(info.nFileSizeHigh, info.nFileSizeLow);
    it.links = info.nNumberOfLinks;
    it.fileIndex = Size64(info.nFileIndexHigh, info.nFileIndexLow);
  }
  it.sourcePath = path;
  std::u16string folder;
  ComPtr<I_QuzCoreModifyArchiveCallback> modify;
  if (cb->QueryInterface(IID_I_QuzCoreModifyArchiveCallback, modify.put_void()) == S_OK && modify) {
    const WCHAR* f = modify->GetArchiveFolder();
    if (f && *f) folder = f;
  }
  // The archive name is the source path with its first baseLength characters removed. With source
  // C:\a\b, baseLength is 5 ("C:\a\"), so C:\a\b\c.txt becomes b\c.txt; with an archive folder
  // "x\" it becomes x\b\c.txt.
  std::u16string rest = path.size() > baseLength ? path.substr(baseLength) : std::u16string();
  if (!folder.empty()) {
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    it.pathInArchive = folder + u"\\" + rest;
  } else {
    it.pathInArchive = rest;
  }
  // For formats whose names must be text, the name is refused if any character is one that
  // win::detail::is_byte_escape marks. S_FALSE keeps a refused folder's contents out too.
  if (namesMustBeText && std::any_of(it.pathInArchive.begin(), it.pathInArchive.end(), win::detail::is_byte_escape)) {
    ui->ReportError(path.c_str(), 0, u"The name is not valid text and cannot be stored in this format",
                    u"NameNotText");
    return S_FALSE;
  }
  items.push_back(std::move(it));
  const CompressItem& added = items.back();
  // An empty file is put on the delete list now, since GetItemStream may never be asked for it.
  if ((options & kOptDelete) && !(added.attributes & FILE_ATTRIBUTE_DIRECTORY) && added.size == 0)
    deleteList.push_back(static_cast<DWORD>(items.size() - 1));
  // The status line is updated every 50 items, not on every one.
  if (items.size() % 50 == 0) {
    WCHAR text[160];
    wsprintfW(text, u"%s %d", UiText(ui, u"Add File :", u"AddFile").c_str(), static_cast<int>(items.size()));
    ui->SetStatusText(text);
  }
  return S_OK;
}

HRESULT CQV_Compress::WalkFolder(const std::u16string& folder) {
  std::u16string prefix = folder;
  if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
  WIN32_FIND_DATAW fd;
  // A folder that cannot be listed is reported and returns E_FAIL, but callers stop only on
  // E_ABORT.
  HANDLE f = FindFirstFileW((prefix + u"*.*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) {
    ui->ReportError(folder.c_str(), GetLastError(), nullptr, nullptr);
    return E_FAIL;
  }
  HRESULT result = S_OK;
  do {
    std::u16string name = fd.cFileName;
    if (name == u"." || name == u"..") continue;
    std::u16string path = prefix + name;
    bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    HRESULT hr = AddDiskItem(&fd, path, dir);
    if (hr == E_ABORT) {
      result = E_ABORT;
      break;
    }
    // A folder left out is left out whole.
    if (dir && hr != S_FALSE && !NotStorable(fd.dwFileAttributes) && WalkFolder(path) == E_ABORT) {
      result = E_ABORT;
      break;
    }
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  return result;
}

bool CQV_Compress::EnumerateSources() {
  // A disc job has nothing to enumerate here.
  if (options & kOptDisc) return true;
  for (const auto& source : sources) {
    size_t slash = source.rfind(u'\\');
    // Each source sets its own base, so its name is the top of its paths in the archive: C:\a\b
    // gives baseLength 5.
    baseLength = slash == std::u16string::npos ? 0 : slash + 1;
    DWORD a = GetFileAttributesW(source.c_str());
    bool folder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    size_t before = items.size();
    if (AddDiskItem(nullptr, source, folder) == E_ABORT) return false;
    // A folder is walked only if its own entry was added.
    if (folder && items.size() > before && WalkFolder(source) == E_ABORT) return false;
  }
  // Fails when nothing at all was collected.
  return !items.empty();
}

HRESULT CQV_Compress::AddItemPair(const WCHAR* pathInArchive, const WCHAR* sourcePath) {
  if (ui->IsCancelled() != 0) return E_ABORT;
  // One look at the source gives both its kind and its details; a source gone since is left out.
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(sourcePath, &fd);
  if (f == INVALID_HANDLE_VALUE) return S_OK;
  FindClose(f);
  bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The name given for the archive is the one stored, not the source's.
  const std::u16string_view stored(pathInArchive);
  if (namesMustBeText && std::any_of(stored.begin(), stored.end(), win::detail::is_byte_escape)) {
    ui->ReportError(sourcePath, 0, u"The name is not valid text and cannot be stored in this format", u"NameNotText");
    return S_OK;
  }
  // baseLength 0 makes the first pathInArchive the full source path; it is replaced with the given
  // name below.
  baseLength = 0;
  size_t before = items.size();
  const bool mustBeText = namesMustBeText;
  // The source's own name is not checked, since only the given name is stored and it passed above.
  // The flag is restored whatever AddDiskItem returns.
  namesMustBeText = false;
  HRESULT hr = AddDiskItem(&fd, sourcePath, folder);
  namesMustBeText = mustBeText;
  if (hr != S_OK) return hr;
  // The size check skips the rename when AddDiskItem refused the source without adding it.
  if (items.size() > before) items.back().pathInArchive = pathInArchive;
  return S_OK;
}

// Kept items carry only their archive index; GetUpdateItemInfo tells the module to copy them
// unchanged.
void CQV_Compress::AddKeptItems(const DWORD* indices, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    CompressItem it;
    it.flags = kItemKept;
    it.indexInArchive = indices[i];
    items.push_back(std::move(it));
  }
}

void CQV_Compress::AddRenamedItem(IQVModuleReadFile* reader, DWORD index, const std::u16string& oldPrefix,
                                  const std::u16string& newPrefix) {
  PROPVARIANT v;
  PropVariantInit(&v);
  // An item whose path cannot be read as a BSTR is left out of the list altogether.
  if (reader->GetItemProperty(index, kpidPath, &v) != S_OK || v.vt != VT_BSTR || !v.bstrVal) {
    PropVariantClear(&v);
    return;
  }
  CompressItem it;
  it.flags = kItemRenamed;
  it.indexInArchive = index;
  std::u16string path(v.bstrVal, SysStringLen(v.bstrVal));
  PropVariantClear(&v);
  // The first characters are replaced whatever they are (the caller names items under oldPrefix).
  it.pathInArchive = newPrefix + (path.size() > oldPrefix.size() ? path.substr(oldPrefix.size()) : std::u16string());
  if (reader->GetItemProperty(index, kpidSize, &v) == S_OK && v.vt == VT_UI8) it.size = v.uhVal.QuadPart;
  PropVariantClear(&v);
  if (reader->GetItemProperty(index, kpidAttrib, &v) == S_OK && v.vt == VT_UI4) it.attributes = v.ulVal;
  PropVariantClear(&v);
  // Each time is taken only if the reader returns it as a FILETIME; the rest stay zero, which
  // GetItemProperty treats as absent.
  const std::pair<PROPID, FILETIME*> times[] = {{kpidCTime, &it.ctime}, {kpidMTime, &it.mtime}, {kpidATime, &it.atime}};
  for (const auto& [id, t] : times) {
    if (reader->GetItemProperty(index, id, &v) == S_OK && v.vt == VT_FILETIME) *t = v.filetime;
    PropVariantClear(&v);
  }
  // The reader's directory flag is added to the attributes, so IsDir answers stay right even when
  // no attributes came.
  if (reader->GetItemProperty(index, kpidIsDir, &v) == S_OK && v.vt == VT_BOOL && v.boolVal) {
    it.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  PropVariantClear(&v);
  items.push_back(std::move(it));
}

namespace {

// Removes the sub-folders of folder depth first, then folder; links are never entered.
void RemoveFolderTree(I_QuzCoreUI* ui, const std::u16string& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((folder + u"\\*.*").c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::u16string name = fd.cFileName;
      if (name == u"." || name == u"..") continue;
      // Only folder entries are visited; this removes no files. Each folder is removed after its
      // subfolders.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        RemoveFolderTree(ui, folder + u"\\" + name);
    } while (FindNextFileW(f, &fd));
    FindClose(f);
  }
  // RemoveDirectoryW removes only empty folders, so a folder still holding files fails and is
  // reported.
  if (!RemoveDirectoryW(folder.c_str())) ui->ReportError(folder.c_str(), GetLastError(), nullptr, nullptr);
}

}  // namespace

void CQV_Compress::DeleteSources(const std::u16string& archive) {
  auto written = [&](const std::u16string& path) {
    // Never deletes the archive or any file this job created, compared case-insensitively, even
    // when they appear among the sources.
    if (EqualsNoCase(path, archive)) return true;
    for (const auto& f : createdFiles)
      if (EqualsNoCase(path, f)) return true;
    return false;
  };
  // Indices out of range are skipped.
  for (DWORD index : deleteList) {
    if (index >= items.size()) continue;
    const std::u16string& path = items[index].sourcePath;
    if (written(path)) continue;
    if (!DeleteFileW(path.c_str())) ui->ReportError(path.c_str(), GetLastError(), nullptr, nullptr);
  }
  // Folder sources are removed only after their files, since only empty folders can go.
  for (const auto& source : sources) {
    DWORD a = GetFileAttributesW(source.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) RemoveFolderTree(ui, source);
  }
}

}  // namespace NQVEngine
