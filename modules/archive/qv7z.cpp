// The archive module object: creation for the five archive classes, Open and its roads, the item
// list and properties, extraction and test for a host, the comment and the question at unmount.
#include "qv7z.h"

#include <win/file.h>
#include <win/handle.h>
#include <win/hold.h>
#include <win/module.h>
#include <win/string.h>
#include <win/sync.h>

#include <cstdlib>
#include <cstring>

namespace NQV7Z {

namespace {

// The format library beside this library: "<JXModule.dll's full name>\..\7z.dll".
std::u16string FormatLibraryPath() {
  HMODULE self = GetModuleHandleW(u"JXModule.dll");
  if (!self) return {};
  WCHAR name[1024];
  DWORD n = GetModuleFileNameW(self, name, 1024);
  if (n == 0 || n >= 1024) return {};
  return std::u16string(name, n) + u"\\..\\7z.dll";
}

// An item path without leading "." components ("./a" of `tar czf A .` is "a"; "./" is "").
void DropDotPrefix(std::u16string* path) {
  size_t at = 0;
  while (at < path->size()) {
    if ((*path)[at] != u'.') break;
    if (at + 1 == path->size()) {
      at += 1;
      break;
    }
    char16_t next = (*path)[at + 1];
    if (next != u'\\' && next != u'/') break;
    at += 2;
  }
  if (at) path->erase(0, at);
}

}  // namespace

CQV7Z::CQV7Z(ULONG kind) : kind_(kind) {
  InitializeCriticalSection(&lock_);
  std::u16string library = FormatLibraryPath();
  if (!library.empty()) codecs_.Load(library.c_str());  // missing: an empty table, every Open fails
}

CQV7Z::~CQV7Z() {
  EnterCriticalSection(&lock_);
  FreeComment();
  UnloadBrisquel();
  isOpen_ = false;
  link_.Close();
  ReleaseHold();
  LeaveCriticalSection(&lock_);
  DeleteCriticalSection(&lock_);
}

HRESULT CQV7Z::HoldForWriteBack() {
  ReleaseHold();
  writeRefused_ = 0;
  // A drive mapped read-only writes nothing back and holds nothing.
  ComPtr<IQVModuleWritebackCallback> asked;
  LONG readOnly = 0;
  if (QueryAs(host_.get(), IID_IQVModuleWritebackCallback, asked.put()) == S_OK && asked &&
      asked->GetReadOnly(&readOnly) == S_OK && readOnly)
    return S_OK;
  hold_ = win::HoldFileForWriteBack(path_.c_str());
  if (hold_ != INVALID_HANDLE_VALUE) return S_OK;
  const DWORD why = GetLastError();
  if (why != ERROR_SHARING_VIOLATION) {
    // Not the person's to write (mode 0444, another owner, a read-only file system): the host
    // makes the drive read-only. A file that is not there fails the open itself.
    if (why == ERROR_ACCESS_DENIED || why == ERROR_WRITE_PROTECT) writeRefused_ = why;
    return S_OK;
  }
  // One writer per archive: a second drive that also wrote it back would undo the first's save.
  WCHAR letter = 0;
  std::u16string text = u"Another program has it open and lets nobody write it; close it there first, or map it read-only";
  if (win::FileHeldForWriteBack(path_.c_str(), &letter)) {
    text = win::HeldFileReason(letter) + u", or map it read-only";
    text[0] = u'I';
  }
  return ReportError(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), text);
}

void CQV7Z::ReleaseHold() {
  if (hold_ != INVALID_HANDLE_VALUE) CloseHandle(hold_);
  hold_ = INVALID_HANDLE_VALUE;
}

HRESULT CQV7Z::GetWritebackRefusal(DWORD* refused) {
  if (!refused) return E_INVALIDARG;
  *refused = kind_ == kKindQuz && mountMode_ ? writeRefused_ : 0;
  return S_OK;
}

void CQV7Z::FreeComment() {
  free(comment_);
  comment_ = nullptr;
  commentSize_ = 0;
}

HRESULT CQV7Z::ReportError(HRESULT code, const std::u16string& detail) {
  ComPtr<IQVArchiveBaseCallback> base;
  if (QueryAs(host_.get(), IID_IQVArchiveBaseCallback, base.put()) != S_OK) return E_ABORT;
  ComPtr<ICreateErrorInfo> made;
  ComPtr<IErrorInfo> info;
  if (!detail.empty() && CreateErrorInfo(made.put()) == S_OK && made->SetDescription(detail.c_str()) == S_OK)
    made->QueryInterface(IID_IErrorInfo, info.put_void());
  // Set or cleared for every code, and cleared after: a host never reads a text of another error.
  SetErrorInfo(0, info.get());
  base->SetError(code);
  SetErrorInfo(0, nullptr);
  return E_ABORT;
}

HRESULT CQV7Z::SetCallback(IUnknown* host) {
  if (!host) return E_INVALIDARG;
  host->AddRef();
  host_ = ComPtr<IUnknown>::Attach(host);
  reader_.host = host_;
  return S_OK;
}

// ---- Open ---------------------------------------------------------------------------------------

HRESULT CQV7Z::Open(const WCHAR* path) {
  return jx::Guarded([&] { return OpenImpl(path); }, S_FALSE, S_FALSE);
}

HRESULT CQV7Z::OpenImpl(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  FreeComment();
  mountMode_ = 0;
  writebackPossible_ = 0;
  ReleaseHold();
  writeRefused_ = 0;
  path_ = path;
  isOpen_ = false;
  link_.Close();
  volumePaths_.clear();
  volumesSize_ = 0;
  storedKnown_ = false;
  UnloadBrisquel();
  brisquelUsable_ = 0;
  brisquelItems_.clear();
  indexTable_.clear();
  indexTableBuilt_ = false;
  rarMultiVolume_ = 0;
  behindExe_ = 0;
  {
    ComPtr<IUnknown> fast;
    if (QueryAs(host_.get(), IID_IQVArchiveFastExtractCallback, fast.put()) == S_OK) {
      mountMode_ = 1;
      HRESULT hr = reader_.window.PrepareForKind(kind_);
      if (hr != S_OK) return hr;
      reader_.index = 0xFFFFFFFF;
      reader_.ownWindowFlag = 0;
    }
  }
  if (kind_ == kKindQuz) return OpenQuz();
  if (mountMode_) return OpenIndexMode();
  return OpenPlain();
}

HRESULT CQV7Z::OpenQuz() {
  int quz = codecs_.FindFormat(u"Quz");
  if (quz < 0) return S_FALSE;
  if (mountMode_) {
    HRESULT held = HoldForWriteBack();
    if (held != S_OK) return held;
  }
  const BOOL writable = hold_ != INVALID_HANDLE_VALUE;
  if (writable) ClearStaleWritebackFiles(path_);
  ULONG remote = 1;
  C7ZOpenCallback ui(host_.get(), static_cast<IQVModuleBase*>(this));
  ui.relay.remoteFlag = &remote;
  ui.relay.extraData = &comment_;
  ui.relay.extraSize = &commentSize_;
  ui.relay.mountMode = mountMode_;
  HRESULT hr = OpenArchiveLinkEx(codecs_, {quz}, path_.c_str(), link_, &volumePaths_, &volumesSize_, &ui);
  isOpen_ = hr == S_OK;
  switch (hr) {
    case sz::expand_code::kQuzVersion: return ReportError(ERR_QUZ_VERSION_NOT_SUPPORT);
    case sz::expand_code::kQuzHeader: return ReportError(ERR_QUZ_HEADER_INVALID);
    case sz::expand_code::kQuzItemCheck: return ReportError(ERR_QUZ_FILEINFO_INVLAID);
    case E_ABORT: return ReportError(E_ABORT);
    default: break;
  }
  if (hr != S_OK) return hr;
  // A set with a lost or cut part lists only what the other parts hold: a drive of it would show
  // a tree with files missing and a write-back would drop them. Opened for a listing or a job,
  // the host hears of it and decides (a job refuses).
  if (!mountMode_) {
    TellDamage();
    return hr;
  }
  hr = RefuseIfDamaged();
  if (hr != S_OK) return hr;
  ULONG count = 0;
  hr = link_.Archive()->GetNumberOfItems(&count);
  if (hr != S_OK) return hr;
  for (ULONG i = 0; i < count; ++i) {
    PropVar chunk;
    hr = link_.Archive()->GetProperty(i, sz::kpid::QuzChunkSize, &chunk.v);
    if (hr != S_OK || chunk.v.vt != VT_UI8) return S_FALSE;
    if (chunk.v.uhVal.QuadPart > 0x200000) return ReportError(ERR_QUZ_CHUNK_TOO_BIG);
  }
  writebackPossible_ = writable && remote == 0 ? 1 : 0;
  // A fetched archive is no file of the person's: nothing to hold, nothing to refuse.
  if (remote) {
    ReleaseHold();
    writeRefused_ = 0;
  }
  // A wrong password would be taken for new items at the save, and none would fail the save.
  hr = CheckItemPassword();
  if (hr != S_OK) {
    link_.Close();
    isOpen_ = false;
    return hr;
  }
  return PrepareMount();
}

HRESULT CQV7Z::RefuseIfDamaged() {
  const kit::ArcErrorInfo damage = kit::ReadArcErrorInfo(link_);
  if (!damage.HasErrors()) return S_OK;
  link_.Close();
  isOpen_ = false;
  return ReportError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), damage.error);  // the handler names the part
}

void CQV7Z::TellDamage() {
  const kit::ArcErrorInfo damage = kit::ReadArcErrorInfo(link_);
  if (damage.HasErrors()) ReportError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), damage.error);
}

HRESULT CQV7Z::CheckItemPassword() {
  ULONG count = 0;
  HRESULT hr = link_.Archive()->GetNumberOfItems(&count);
  if (hr != S_OK) return hr;
  ULONG smallest = count;
  ULONGLONG smallestSize = ~0ull;
  bool smallestEmpty = true;
  for (ULONG i = 0; i < count; ++i) {
    PropVar encrypted, dir, size;
    if (link_.Archive()->GetProperty(i, sz::kpid::Encrypted, &encrypted.v) != S_OK || encrypted.v.vt != VT_BOOL ||
        !encrypted.v.boolVal)
      continue;
    if (link_.Archive()->GetProperty(i, sz::kpid::IsDir, &dir.v) == S_OK && dir.v.vt == VT_BOOL && dir.v.boolVal) continue;
    ULONGLONG bytes = 0;
    if (link_.Archive()->GetProperty(i, sz::kpid::Size, &size.v) == S_OK)
      bytes = size.v.vt == VT_UI8 ? size.v.uhVal.QuadPart : size.v.vt == VT_UI4 ? size.v.ulVal : 0;
    // An empty item proves little (ZipCrypto checks one byte of its key there): one with data
    // is taken when there is one.
    const bool empty = bytes == 0;
    if (smallest == count || (smallestEmpty && !empty) || (empty == smallestEmpty && bytes < smallestSize)) {
      smallest = i;
      smallestSize = bytes;
      smallestEmpty = empty;
    }
  }
  if (smallest == count) return S_OK;
  // Decoded whole (a wrong key shows only at its end) and dropped.
  reader_.Point(smallest, 0, smallestSize, nullptr, false);
  reader_.toHost = 0;
  reader_.deliverFlag = 0;
  auto* callback = jx::NewObject<C7ZExtractBufCallback>(std::nothrow, host_.get(), static_cast<IQVModuleBase*>(this), &reader_);
  if (!callback) {
    reader_.deliverFlag = 1;
    return E_OUTOFMEMORY;
  }
  const uint32_t one = smallest;
  hr = link_.Archive()->Extract(&one, 1, 1, callback);
  callback->Release();
  const bool bad = reader_.Result() != sz::extract::kOK;
  reader_.deliverFlag = 1;
  reader_.index = 0xFFFFFFFF;
  reader_.window.Empty();
  if (hr == E_ABORT) return ReportError(E_ABORT);  // no password given
  if (hr != S_OK || bad) return ReportError(ERR_QUZ_FILEINFO_INVLAID);
  return S_OK;
}

HRESULT CQV7Z::OpenPlain() {
  if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) return S_FALSE;  // not a source
  ReadRarComment(path_.c_str(), &comment_, &commentSize_);
  if (!comment_) ReadZipComment(path_.c_str(), &comment_, &commentSize_);
  C7ZOriOpenCallback ui(host_.get(), static_cast<IQVModuleBase*>(this));
  HRESULT hr = link_.Open(codecs_, {}, path_.c_str(), &ui);
  isOpen_ = hr == S_OK;
  if (hr != S_OK) return hr;
  volumePaths_ = link_.volumePaths;
  volumesSize_ = link_.volumesSize;
  const auto& formats = codecs_.Formats();
  const int format = link_.Level().formatIndex;
  const bool known = format >= 0 && static_cast<size_t>(format) < formats.size();
  // A Quz set with a lost, foreign or cut part lists only what the other parts hold, as if whole.
  if (known && win::EqualsNoCase(formats[format].name, u"Quz")) TellDamage();
  // A ZIP archive of stored and deflated items is served by Brisquel.dll, which reads the file
  // itself: only a ZIP that is the file, not one inside another archive or split in parts
  // (.z01, ...: its positions count through every part).
  if (link_.levels.size() == 1 && volumePaths_.size() <= 1 && known && win::EqualsNoCase(formats[format].name, u"Zip")) {
    hr = BuildBrisquelTable();
    if (hr != S_OK) return hr;
    if (brisquelUsable_) return LoadBrisquel();
  }
  return S_OK;
}

HRESULT CQV7Z::PrepareMount() {
  HRESULT hr = store_.Attach(static_cast<IQVModuleBase*>(this));
  if (hr != S_OK) return hr;
  ComPtr<IQVModuleMemCacheCallback> memCache;
  if (QueryAs(host_.get(), IID_IQVModuleMemCacheCallback, memCache.put()) == S_OK) {
    hr = memCache->GetMemCacheSize(&memCacheSize_);
    if (hr != S_OK) return hr;
  }
  store_.memoryLimit = memCacheSize_;
  ULONG count = 0;
  hr = GetItemCount(&count);
  if (hr != S_OK) return hr;
  changes_.originalCount = changes_.nextNewIndex = count;
  changes_.reader = static_cast<IQVModuleReadFile*>(this);
  if (kind_ == kKindRar || kind_ == kKindZip) {
    // Stored items are copied from their start without a window; the rest count as compressed.
    stored_.assign(count, 0);
    for (ULONG i = 0; i < count; ++i) {
      PropVar method;
      if (link_.Archive()->GetProperty(i, sz::kpid::Method, &method.v) != S_OK || method.v.vt != VT_BSTR ||
          !method.v.bstrVal)
        continue;
      std::u16string m(method.v.bstrVal);
      if (m == u"Store" || m.rfind(u"m0", 0) == 0) stored_[i] = 1;
    }
    storedKnown_ = true;
  }
  return S_OK;
}

// ---- Items ----------------------------------------------------------------------------------------

HRESULT CQV7Z::GetPropertyCount(ULONG* count) {
  if (!isOpen_) return E_FAIL;
  if (!count) return E_INVALIDARG;
  return link_.Archive()->GetNumberOfProperties(count);
}

HRESULT CQV7Z::GetPropertyInfo(ULONG index, PROPID* propId) {
  if (!isOpen_) return E_FAIL;
  if (!propId) return E_INVALIDARG;
  BSTR name = nullptr;
  VARTYPE type = 0;
  HRESULT hr = link_.Archive()->GetPropertyInfo(index, &name, propId, &type);
  SysFreeString(name);
  return hr;
}

HRESULT CQV7Z::GetItemCount(ULONG* count) {
  if (!isOpen_) return E_FAIL;
  if (!count) return E_INVALIDARG;
  // A changed archive is listed as changed (a drive takes it back after a save failed): the
  // added items follow the original ones, and the index of each stays its own.
  if (mountMode_ && changes_.AnyChange() && changes_.nextNewIndex > changes_.originalCount) {
    *count = changes_.nextNewIndex;
    return S_OK;
  }
  HRESULT hr = link_.Archive()->GetNumberOfItems(count);
  if (hr == S_OK) itemCount_ = *count;
  return hr;
}

HRESULT CQV7Z::GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) {
  if (!isOpen_) return E_FAIL;
  if (!value) return E_INVALIDARG;
  if (mountMode_ && changes_.HasChanged(index)) {
    auto it = changes_.records.find(index);
    // Deleted (or added and deleted again): no name, so no place in a listing.
    if (it == changes_.records.end() || it->second.state == ChangeRecord::kDeleted) {
      PropVariantClear(value);
      if (propId != sz::kpid::Path) return S_OK;
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(u"");
      return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    return changes_.GetProperty(index, propId, value);
  }
  sz::IInArchive* archive = link_.Archive();
  PropVar v;
  HRESULT hr = archive->GetProperty(index, propId, &v.v);
  if (hr != S_OK) return hr;
  if (propId == sz::kpid::Path) {
    std::u16string path;
    if (v.v.vt == VT_EMPTY) {
      path = link_.Level().defaultItemName;
      PropVar ext;
      hr = archive->GetProperty(index, sz::kpid::Extension, &ext.v);
      if (hr != S_OK) return hr;
      if (ext.v.vt == VT_BSTR && ext.v.bstrVal) path += u"." + std::u16string(ext.v.bstrVal);
    } else if (v.v.vt == VT_BSTR && v.v.bstrVal) {
      path.assign(v.v.bstrVal, SysStringLen(v.v.bstrVal));
    }
    if (v.v.vt == VT_EMPTY || v.v.vt == VT_BSTR) {
      DropDotPrefix(&path);
      PropVariantClear(&v.v);
      v.v.vt = VT_BSTR;
      v.v.bstrVal = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
      if (!v.v.bstrVal) {
        v.v.vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
    }
  } else if (propId == sz::kpid::Attrib && v.v.vt == VT_UI4) {
    // A Unix mode in the upper half (0x8000 set) stays, so mounted files keep their modes.
    if (!(v.v.ulVal & 0x8000)) v.v.ulVal &= 0xFFFF;
  }
  PropVariantClear(value);
  *value = v.v;
  v.v.vt = VT_EMPTY;
  return S_OK;
}

HRESULT CQV7Z::RunExtract(const ULONG* indices, ULONG count, bool test) {
  if (!isOpen_) return E_FAIL;
  auto* callback = jx::NewObject<C7ZExtractCallback>(std::nothrow, host_.get(), static_cast<IQVModuleBase*>(this), test ? 1 : 0);
  if (!callback) return E_OUTOFMEMORY;
  HRESULT hr = link_.Archive()->Extract(indices, count, test ? 1 : 0, callback);
  if (callback->Stopped()) hr = E_ABORT;
  callback->Release();
  // What a handler finds only as it reads (a stream that ends early, junk after it) is the
  // archive's, not an item's: the host hears it with the handler's words, and the items it
  // extracted stay.
  if (hr == S_OK) {
    const kit::ArcErrorInfo state = kit::ReadArcErrorInfo(link_);
    if (state.MayHaveLost()) {
      std::u16string text;
      for (const std::string& line : state.Texts()) text += (text.empty() ? u"" : u"; ") + win::Utf8ToUtf16(line);
      ReportError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), text);
    }
  }
  return hr;
}

// Brisquel's extraction for ZIP archives only, whose open or fast index loaded the reader:
// another kind never loads it.
bool CQV7Z::UsesBrisquel() const { return brisquelUsable_ && kind_ == kKindZip && brisquel_; }

HRESULT CQV7Z::ExtractItems(const ULONG* indices, ULONG count) {
  if (UsesBrisquel()) return BrisquelExtract(indices, count, false);
  return RunExtract(indices, count, false);
}
HRESULT CQV7Z::TestItems(const ULONG* indices, ULONG count) {
  if (UsesBrisquel()) return BrisquelExtract(indices, count, true);
  return RunExtract(indices, count, true);
}

HRESULT CQV7Z::GetComment(void* buffer, ULONG* size) {
  if (!size) return S_FALSE;
  if (!buffer) {
    *size = commentSize_;
    return S_OK;
  }
  if (*size != commentSize_) return S_FALSE;
  if (commentSize_) memcpy(buffer, comment_, commentSize_);
  *size = commentSize_;
  return S_OK;
}

// ---- Unmount --------------------------------------------------------------------------------------

HRESULT CQV7Z::QueryClose() {
  if (!Changed()) return S_OK;
  ComPtr<IQVModuleQuzWritebackCallback> writeback;
  if (QueryAs(host_.get(), IID_IQVModuleQuzWritebackCallback, writeback.put()) != S_OK) return S_OK;
  IUnknown* self = static_cast<IQVModuleBase*>(this);
  if (kind_ != kKindQuz) return writeback->ReportSaveResult(self, 3);
  if (writebackPossible_) {
    saveRequested_ = 0;
    return writeback->AskSaveOnUnmount(self, reinterpret_cast<LONG*>(&saveRequested_));
  }
  // Changes to an archive the person may not write are kept as a failed save's are, where the
  // host keeps those, for a later start.
  if (writeRefused_) {
    EnterCriticalSection(&lock_);
    Keep(HRESULT_FROM_WIN32(writeRefused_));
    LeaveCriticalSection(&lock_);
  }
  SetLastError(writeRefused_);  // why, for the report; 0: not told
  return writeback->ReportSaveResult(self, 2);
}

// ---- Creation ---------------------------------------------------------------------------------------

HRESULT CreateArchiveModule(REFCLSID classId, void** out) {
  if (!out) return E_INVALIDARG;
  ULONG kind = 0;
  if (classId == CLSID_QVArchiveQuz) kind = kKindQuz;
  else if (classId == CLSID_QVArchiveWim) kind = kKindWim;
  else if (classId == CLSID_QVArchiveZip) kind = kKindZip;
  else if (classId == CLSID_QVArchiveRar) kind = kKindRar;
  else if (classId == CLSID_QVArchive7z) kind = kKind7z;
  else return E_NOTIMPL;
  auto* object = new (std::nothrow) CQV7Z(kind);
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  *out = static_cast<IQVModuleBase*>(object);
  return S_OK;
}

JX_MODULE_CLASS(0x0000, CreateArchiveModule);
JX_MODULE_CLASS(0x00FC, CreateArchiveModule);
JX_MODULE_CLASS(0x00FD, CreateArchiveModule);
JX_MODULE_CLASS(0x00FE, CreateArchiveModule);
JX_MODULE_CLASS(0x00FF, CreateArchiveModule);

}  // namespace NQV7Z
