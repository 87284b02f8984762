// The open user interfaces (relays to the host), the open callback with the system's open
// extension and bound volume streams, and the open routine of one requested format.
#include "qv7z.h"
#include "quznet.h"

#include <win/file.h>
#include <win/handle.h>
#include <win/string.h>

#include <cstdlib>
#include <cstring>

namespace NQV7Z {

// ---- Relays to the host ----------------------------------------------------------------------

HRESULT OpenRelay::SetCompleted(const uint64_t* files) {
  // A null count has nothing to report.
  if (!files) return S_OK;
  ComPtr<IQVArchiveOpenCallback> open;
  // A host without the open callback interface is skipped with S_OK, so the open goes on.
  if (QueryAs(host, IID_IQVArchiveOpenCallback, open.put()) != S_OK) return S_OK;
  return open->SetScannedItems(static_cast<ULONG>(*files));
}

// A host without the password interface gets S_OK with the password left untouched.
HRESULT AskHostPassword(IUnknown* host, IUnknown* source, BSTR* password) {
  ComPtr<IQVArchivePasswordCallback> ask;
  if (QueryAs(host, IID_IQVArchivePasswordCallback, ask.put()) != S_OK) return S_OK;
  return ask->GetPassword(source, password);
}

HRESULT OpenRelay::GetPassword(BSTR* password) {
  // The kit stops trying other handlers once a password was asked: only a real question counts.
  passwordAsked = true;
  return AskHostPassword(host, source, password);
}

// The relay keeps one reference on host, which the destructor releases; source is kept without
// one.
C7ZOpenCallback::C7ZOpenCallback(IUnknown* host, IUnknown* source) {
  relay.host = host;
  relay.source = source;
  if (host) host->AddRef();
}

C7ZOpenCallback::~C7ZOpenCallback() {
  if (relay.host) relay.host->Release();
}

HRESULT C7ZOpenCallback::Open_GetArchiveFileSize(ULONG* size) {
  // The size comes from the relay as the caller set it, and a null out pointer is ignored.
  if (size) *size = relay.archiveFileSize;
  return S_OK;
}

HRESULT C7ZOpenCallback::Open_SetExtraBlock(const void* data, ULONG size) {
  // Works only when the caller pointed extraData and extraSize at its own storage, as OpenQuz does
  // with comment_. At least one byte is allocated, so a zero-size block still gives a non-null
  // pointer. The holder frees the block with free.
  if (!relay.extraData || !relay.extraSize) return E_INVALIDARG;
  BYTE* block = static_cast<BYTE*>(calloc(size ? size : 1, 1));
  if (!block) return E_OUTOFMEMORY;
  if (size && data) memcpy(block, data, size);
  *relay.extraData = block;
  *relay.extraSize = size;
  return S_OK;
}

HRESULT C7ZOpenCallback::Open_SetRemoteSource(ULONG value) {
  // The remote flag is optional. In OpenQuz it points at the local remote, which starts at 1, so a
  // 0 reported here is what lets a write-back be possible.
  if (relay.remoteFlag) *relay.remoteFlag = value;
  return S_OK;
}

HRESULT C7ZOpenCallback::Open_GetCacheFileName(WCHAR* buffer, ULONG chars, ULONG* creationDisposition) {
  ComPtr<IQVArchiveQncCreateCallback> qnc;
  // A host without the cache-name interface gets S_OK with the buffer untouched.
  if (QueryAs(relay.host, IID_IQVArchiveQncCreateCallback, qnc.put()) != S_OK) return S_OK;
  return qnc->GetCacheFileName(buffer, static_cast<LONG>(chars), reinterpret_cast<LONG*>(creationDisposition));
}

HRESULT C7ZOpenCallback::Open_GetMountMode(ULONG* mountMode) {
  if (mountMode) *mountMode = relay.mountMode;
  return S_OK;
}

HRESULT C7ZOpenCallback::Open_ReportError(HRESULT code) {
  ComPtr<IQVArchiveBaseCallback> base;
  if (QueryAs(relay.host, IID_IQVArchiveBaseCallback, base.put()) != S_OK) return S_OK;
  // The handler's comment warning becomes the module's own warning code before the host sees it,
  // while other codes pass through as they are.
  if (code == sz::expand_code::kQuzCommentWarning) code = WARNING_QUZ_COMMENT_INVALID;
  return base->SetError(code);
}

HRESULT C7ZOpenCallback::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Only IUnknown and IExpandOpenCallback are answered, and both get the same pointer.
  if (iid != IID_IUnknown && iid != sz::IID_IExpandOpenCallback) return E_NOINTERFACE;
  *out = this;
  AddRef();
  return S_OK;
}

ULONG C7ZOpenCallback::Release() {
  // Built on the caller's stack with a count of 0: the caller ends it.
  return refs_ ? --refs_ : 0;
}

// Like C7ZOpenCallback but without the expand interface, for opens of the other formats.
C7ZOriOpenCallback::C7ZOriOpenCallback(IUnknown* host, IUnknown* source) {
  relay.host = host;
  relay.source = source;
  if (host) host->AddRef();
}

C7ZOriOpenCallback::~C7ZOriOpenCallback() {
  if (relay.host) relay.host->Release();
}

HRESULT C7ZOriOpenCallback::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  *out = this;
  AddRef();
  return S_OK;
}

// Never deletes: like C7ZOpenCallback, this object lives on the caller's stack and its count stops
// at 0.
ULONG C7ZOriOpenCallback::Release() { return refs_ ? --refs_ : 0; }

// ---- The open callback ------------------------------------------------------------------------

HRESULT COpenCallbackImp::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  // IExpandOpenCallback is answered here; every other interface goes to the kit's base callback.
  if (iid == sz::IID_IExpandOpenCallback) {
    *out = static_cast<sz::IExpandOpenCallback*>(this);
    AddRef();
    return S_OK;
  }
  return kit::OpenCallbackImp::QueryInterface(iid, out);
}

// Each of these forwards to expandUi. Without one they return S_FALSE, or 1 for the prefix flag.
// FinishOpen clears expandUi, so any call after the open gets these defaults.
HRESULT COpenCallbackImp::GetArchiveFileSize(uint32_t* size) {
  return expandUi ? expandUi->Open_GetArchiveFileSize(size) : S_FALSE;
}
int32_t COpenCallbackImp::GetExecutablePrefixFlag() { return expandUi ? expandUi->Open_GetExecutablePrefixFlag() : 1; }
HRESULT COpenCallbackImp::SetExtraBlock(const void* data, uint32_t size) {
  return expandUi ? expandUi->Open_SetExtraBlock(data, size) : S_FALSE;
}
HRESULT COpenCallbackImp::SetRemoteSource(uint32_t isRemote) {
  return expandUi ? expandUi->Open_SetRemoteSource(isRemote) : S_FALSE;
}
HRESULT COpenCallbackImp::GetCacheFileName(char16_t* buffer, uint32_t chars, uint32_t* creationDisposition) {
  return expandUi ? expandUi->Open_GetCacheFileName(buffer, chars, creationDisposition) : S_FALSE;
}
HRESULT COpenCallbackImp::GetMountMode(uint32_t* mountMode) {
  return expandUi ? expandUi->Open_GetMountMode(mountMode) : S_FALSE;
}
HRESULT COpenCallbackImp::ReportOpenError(HRESULT code) {
  return expandUi ? expandUi->Open_ReportError(code) : S_FALSE;
}

// Opens a further volume of a set when the kit asks for it by path.
HRESULT COpenCallbackImp::OpenVolume(const std::u16string& path, sz::IInStream** stream) {
  *stream = nullptr;
  // A failed volume open is ended with Release. On success, the caller takes the reference from
  // creation.
  auto* volume = new (std::nothrow) CInFileStreamVol();
  if (!volume) return E_OUTOFMEMORY;
  if (!volume->OpenVolume(path.c_str())) {
    // An existing volume that cannot be opened fails the open with its error, as an HRESULT.
    HRESULT hr = HResultFromLastError();
    volume->Release();
    // If no error code is recorded and the result maps to S_OK, the open still fails with E_FAIL.
    return hr == S_OK ? E_FAIL : hr;
  }
  size_t slash = path.find_last_of(u"\\/");
  // Binds the stream to this callback under its bare file name: "C:\a\set.7z.002" becomes
  // "set.7z.002". A path without a slash is kept whole.
  volume->Bind(this, slash == std::u16string::npos ? path : path.substr(slash + 1));
  *stream = volume;
  return S_OK;
}

// ---- Open routine ---------------------------------------------------------------------------------

HRESULT IsQncCacheFile(const WCHAR* path) {
  static const BYTE kMagic[8] = {'Q', 'n', 'C', 0x02, 0x15, 0x0E, 0x0E, 0x19};
  // Read and write sharing lets a cache file that is already open elsewhere still be checked.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return HResultFromLastError();
  BYTE head[8];
  DWORD got = 0;
  BOOL ok = ReadFile(file, head, sizeof head, &got, nullptr);
  HRESULT hr = ok ? S_OK : HResultFromLastError();
  CloseHandle(file);
  if (!ok) return hr;
  // A file shorter than eight bytes, or one whose header differs from kMagic, gives S_FALSE. Open
  // and read failures return their HRESULT, which callers also treat as "not a cache file" because
  // they test for S_OK.
  return got == sizeof head && memcmp(head, kMagic, sizeof head) == 0 ? S_OK : S_FALSE;
}

namespace {

bool StartsWithNoCase(const WCHAR* s, const char16_t* prefix) {
  // Checking the length first keeps CompareStringOrdinal from reading past the end of a shorter s.
  size_t n = std::char_traits<char16_t>::length(prefix);
  if (std::char_traits<char16_t>::length(s) < n) return false;
  // CompareStringOrdinal returns 2 (CSTR_EQUAL) on a match, and TRUE ignores case, so "HTTP:" and
  // "Ftp:" count too.
  return CompareStringOrdinal(s, static_cast<int>(n), prefix, static_cast<int>(n), TRUE) == 2;
}

bool IsRemotePath(const WCHAR* path) { return StartsWithNoCase(path, u"http:") || StartsWithNoCase(path, u"ftp:"); }

// The top level with one format: a Quz URL or cache file through the remote-file cache, anything
// else on a local file stream.
HRESULT OpenArchiveFileEx(const kit::Codecs& codecs, int formatIndex, const WCHAR* path, kit::OpenResult* result,
                          COpenCallbackImp* callback) {
  ComPtr<sz::IExpandOpenCallback> expand;
  // The expand interface is used below to ask for a cache file name and to report a local source.
  HRESULT hr = callback->QueryInterface(sz::IID_IExpandOpenCallback, expand.put_void());
  if (FAILED(hr)) return hr;
  if (!expand) return S_FALSE;
  kit::OpenOptions options;
  // Only the one requested format is tried.
  options.formats = {formatIndex};
  int quz = codecs.FindFormat(u"Quz");
  // The cache-file header is read only when the requested format is Quz.
  const bool isQnc = formatIndex == quz && IsQncCacheFile(path) == S_OK;
  if (formatIndex == quz && (isQnc || IsRemotePath(path))) {
    auto* remote = new (std::nothrow) NQuzNet::CInFileStream();
    if (!remote) return E_OUTOFMEMORY;
    // hold owns the stream's initial reference, so every return releases it, while the kit
    // receives the raw pointer.
    ComPtr<sz::IInStream> hold = ComPtr<sz::IInStream>::Attach(remote);
    if (!remote->Cache()) return S_FALSE;
    // The remote cache reports to the open callback; the remote callback passes these reports on
    // as open errors.
    remote->Cache()->SetCallback(static_cast<sz::IArchiveOpenCallback*>(callback));
    if (isQnc) {
      hr = remote->OpenCache(path);
    } else {
      // The buffer has 260 characters, zero-filled, so a name that is never written stays empty.
      WCHAR cacheFile[260] = {};
      uint32_t disposition = 0;
      hr = expand->GetCacheFileName(cacheFile, 260, &disposition);
      // The person cancelled the cache file's name: the open ends as any cancelled prompt does,
      // quietly, rather than as a file no module takes.
      if (hr != S_OK) return E_ABORT;
      hr = remote->CreateCache(path, cacheFile, disposition);
    }
    if (hr != S_OK) return hr;
    // A remote open passes an empty name, so the default item name is built from the format alone.
    return kit::OpenArchive(codecs, options, remote, u"", static_cast<sz::IArchiveOpenCallback*>(callback),
                            callback->ui, result);
  }
  auto* stream = new (std::nothrow) CInFileStream();
  if (!stream) return E_OUTOFMEMORY;
  ComPtr<sz::IInStream> hold = ComPtr<sz::IInStream>::Attach(stream);
  hr = stream->Open(path, nullptr);
  if (hr != S_OK) return hr;
  // A local file reports itself as not remote. Traced through OpenQuz: remote goes from 1 to 0,
  // and then writebackPossible_ is 1 when the file is also held.
  expand->SetRemoteSource(0);
  std::u16string p(path);
  size_t slash = p.find_last_of(u"\\/");
  // The name is the last path part: "D:\x\set.quz" gives "set.quz".
  std::u16string name = slash == std::u16string::npos ? p : p.substr(slash + 1);
  return kit::OpenArchive(codecs, options, stream, name, static_cast<sz::IArchiveOpenCallback*>(callback),
                          callback->ui, result);
}

// Puts the opened top level into the link with its volume paths ('first', then the folder prefix
// with each further volume), then ends the callback's interface: volume streams and the remote
// cache may keep the callback while the archive stays open, and what they report later is
// dropped (a failing read still fails).
HRESULT FinishOpen(HRESULT hr, const kit::Codecs& codecs, const kit::OpenResult& top, const WCHAR* path,
                   const std::u16string& first, const std::u16string& name, COpenCallbackImp* callback,
                   kit::ArchiveLink& link, std::vector<std::u16string>* volumePaths, ULONGLONG* volumesSize) {
  // Copied even when the open failed, so the link still knows whether a password was asked.
  link.passwordWasAsked = top.passwordWasAsked;
  // On failure the link stays closed and the volume lists stay empty, as OpenArchiveLinkEx cleared
  // them.
  if (hr == S_OK) {
    kit::ArcLevel level;
    level.archive = top.archive;
    level.formatIndex = top.formatIndex;
    level.path = path;
    // The default item name is used when an item has no path of its own, as GetItemProperty does.
    level.defaultItemName = kit::GetDefaultItemName(codecs.Formats()[top.formatIndex], name);
    link.levels.push_back(level);
    volumePaths->push_back(first);
    // Further volumes are kept as bare names: the prefix "D:\x\" plus "set.002" gives
    // "D:\x\set.002".
    for (const auto& n : callback->fileNames) volumePaths->push_back(callback->folderPrefix + n);
    *volumesSize = callback->totalSize;
    link.volumePaths = *volumePaths;
    link.volumesSize = *volumesSize;
  }
  // Clearing both UI pointers sends later reports to the S_FALSE defaults. Release drops the
  // reference from new, while volume streams or the cache that still hold the callback keep it
  // alive.
  callback->ui = nullptr;
  callback->expandUi = nullptr;
  callback->Release();
  return hr;
}

// The remote road: a URL or a cache file with the Quz format alone.
HRESULT OpenRemoteLink(const kit::Codecs& codecs, int format, const WCHAR* path, kit::ArchiveLink& link,
                       std::vector<std::u16string>* volumePaths, ULONGLONG* volumesSize, NQV7Z::IOpenCallbackUI* ui) {
  auto* callback = new (std::nothrow) NQuzNet::COpenCallbackImp();
  if (!callback) return E_OUTOFMEMORY;
  callback->ui = ui;
  callback->expandUi = ui;
  // InitRemote replaces Init, so no local file is checked first.
  callback->InitRemote(path);
  // Marks the source remote before the open, which sets OpenQuz's remote flag to 1 through the
  // relay.
  callback->SetRemoteSource(1);
  kit::OpenResult top;
  HRESULT hr = OpenArchiveFileEx(codecs, format, path, &top, callback);
  // The first volume is the URL or cache path itself.
  return FinishOpen(hr, codecs, top, path, path, u"", callback, link, volumePaths, volumesSize);
}

}  // namespace

HRESULT OpenArchiveLinkEx(const kit::Codecs& codecs, const std::vector<int>& formats, const WCHAR* path,
                          kit::ArchiveLink& link, std::vector<std::u16string>* volumePaths, ULONGLONG* volumesSize,
                          NQV7Z::IOpenCallbackUI* ui) {
  *volumesSize = 0;
  volumePaths->clear();
  link.Close();
  if (!path || !*path) return E_INVALIDARG;
  // One or two formats are accepted, and only the last one is opened.
  if (formats.empty() || formats.size() >= 3) return E_NOTIMPL;
  const int format = formats.back();
  int quz = codecs.FindFormat(u"Quz");
  // The remote road needs the Quz format alone; with two formats, even a URL goes down the local
  // road.
  if (quz >= 0 && formats.size() == 1 && formats[0] == quz && (IsRemotePath(path) || IsQncCacheFile(path) == S_OK))
    return OpenRemoteLink(codecs, quz, path, link, volumePaths, volumesSize, ui);

  auto* callback = new (std::nothrow) COpenCallbackImp();
  if (!callback) return E_OUTOFMEMORY;
  // A failed Init releases the callback and returns S_FALSE.
  if (callback->Init(path) != S_OK) {
    callback->Release();
    return S_FALSE;
  }
  callback->ui = ui;
  callback->expandUi = ui;
  kit::OpenResult top;
  HRESULT hr = OpenArchiveFileEx(codecs, format, path, &top, callback);
  std::u16string p(path);
  size_t slash = p.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? p : p.substr(slash + 1);
  // The first volume path is the folder prefix plus the bare name, and the bare name also feeds
  // the default item name.
  return FinishOpen(hr, codecs, top, path, callback->folderPrefix + name, name, callback, link, volumePaths,
                    volumesSize);
}

}  // namespace NQV7Z
