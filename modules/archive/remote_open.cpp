// The stream over the remote-file cache and the remote open callback.
#include "quznet.h"

#include <win/time.h>

namespace NQuzNet {

// ---- Remote stream -------------------------------------------------------------------------------

CInFileStream::CInFileStream() {
  IUnknown* object = nullptr;
  if (CreateServiceObject(CLSID_QVQncFile, reinterpret_cast<void**>(&object)) != S_OK || !object) return;
  // A failed query leaves cache_ null. With no cache, OpenCache, CreateCache and Read all answer
  // S_FALSE.
  if (object->QueryInterface(IID_IQVModuleNetCacheFile, reinterpret_cast<void**>(&cache_)) != S_OK) cache_ = nullptr;
  // cache_ holds its own reference from QueryInterface, so the reference from creation is dropped.
  object->Release();
}

CInFileStream::~CInFileStream() {
  if (cache_) cache_->Release();
}

HRESULT CInFileStream::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == sz::IID_IInStream) *out = static_cast<sz::IInStream*>(this);
  else if (iid == sz::IID_IStreamGetSize) *out = static_cast<sz::IStreamGetSize*>(this);
  else return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG CInFileStream::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CInFileStream::OpenCache(const WCHAR* path) {
  if (!cache_) return S_FALSE;
  if (!path || !*path) return E_INVALIDARG;
  HRESULT hr = cache_->OpenCacheFile(path);
  if (hr != S_OK) return hr;
  // The remote size is read right after opening. Read stops at it, and Seek with origin 2 counts
  // from it.
  return cache_->GetRemoteSize(&remoteSize_);
}

HRESULT CInFileStream::CreateCache(const WCHAR* url, const WCHAR* cacheFile, ULONG creationDisposition) {
  if (!cache_) return S_FALSE;
  if (!url || !*url) return E_INVALIDARG;
  HRESULT hr = cache_->CreateCacheFile(cacheFile, url, creationDisposition);
  if (hr != S_OK) return hr;
  return cache_->GetRemoteSize(&remoteSize_);
}

HRESULT CInFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  // A zero-byte read, or one at or past the remote size, succeeds with nothing read. This check
  // comes before data is checked for null.
  if (size == 0 || position_ >= remoteSize_) return S_OK;
  if (!data) return E_INVALIDARG;
  ULONG got = 0;
  HRESULT hr = cache_ ? cache_->ReadCached(position_, size, data, &got) : S_FALSE;
  if (hr != S_OK) return hr;
  position_ += got;
  if (processed) *processed = got;
  return S_OK;
}

HRESULT CInFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  switch (origin) {
    // Origins 0, 1 and 2 count from the start, the current position and the remote size. The
    // offset is cast to unsigned, so negative moves wrap: with a 10-byte remote size, origin 2 and
    // -2 give 8.
    case 0: position_ = static_cast<ULONGLONG>(offset); break;
    case 1: position_ += static_cast<ULONGLONG>(offset); break;
    case 2: position_ = remoteSize_ + static_cast<ULONGLONG>(offset); break;
    default: return E_INVALIDARG;
  }
  if (newPosition) *newPosition = position_;
  return S_OK;
}

HRESULT CInFileStream::GetSize(uint64_t* size) {
  if (!size) return E_INVALIDARG;
  *size = remoteSize_;
  return S_OK;
}

// ---- Remote open callback ---------------------------------------------------------------------------

void COpenCallbackImp::InitRemote(const WCHAR* path) {
  std::u16string p = path ? path : u"";
  // The prefix keeps everything up to and including the last slash or backslash: "dir/sub\a.zip"
  // gives "dir/sub\", and a bare name gives an empty prefix.
  size_t slash = p.find_last_of(u"/\\");
  folderPrefix = slash == std::u16string::npos ? u"" : p.substr(0, slash + 1);
  fileInfo_ = FileInfo{};
  fileInfo_.attributes = 1;  // read-only
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // All three times are set to the moment of this call.
  fileInfo_.ctime = fileInfo_.atime = fileInfo_.mtime = now;
  fileNames.clear();
  subArchiveMode_ = false;
  subArchiveName_.clear();
  totalSize = 0;
}

HRESULT COpenCallbackImp::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  // Only the base callback interface is answered here. Every other request goes on to the base
  // class.
  if (iid == IID_IQVArchiveBaseCallback) {
    *out = static_cast<IQVArchiveBaseCallback*>(this);
    AddRef();
    return S_OK;
  }
  return NQV7Z::COpenCallbackImp::QueryInterface(iid, out);
}

// Both answer S_FALSE and leave their output unwritten.
HRESULT COpenCallbackImp::GetArchiveFileSize(uint32_t*) { return S_FALSE; }
HRESULT COpenCallbackImp::GetMountMode(uint32_t*) { return S_FALSE; }

HRESULT COpenCallbackImp::GetStream(const char16_t*, sz::IInStream** stream) {
  // No companion stream is ever offered; when an output pointer is given, it is cleared first.
  if (stream) *stream = nullptr;
  return S_FALSE;
}

HRESULT COpenCallbackImp::SetError(HRESULT code) {
  // expandUi is cleared when the open ends: later reports have nobody to reach.
  return expandUi ? expandUi->Open_ReportError(code) : S_FALSE;
}

}  // namespace NQuzNet
