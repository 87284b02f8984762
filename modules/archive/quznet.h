// The remote road of a Quz open: the stream over the remote-file cache and the open callback
// for a URL or a cache file, which has no further volumes and passes the cache's error reports
// on to the host as open errors.
#pragma once

#include "qv7z.h"

namespace NQuzNet {

using namespace NQVModule;
namespace sz = sevenzip;

// A remote archive read through a remote-cache object of JXModule.dll.
class CInFileStream final : public sz::IInStream, public sz::IStreamGetSize {
 public:
  CInFileStream();

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IInStream
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  // IStreamGetSize
  HRESULT GetSize(uint64_t* size) override;

  HRESULT OpenCache(const WCHAR* path);
  HRESULT CreateCache(const WCHAR* url, const WCHAR* cacheFile, ULONG creationDisposition);
  IQVModuleNetCacheFile* Cache() const { return cache_; }

 private:
  virtual ~CInFileStream();
  std::atomic<ULONG> refs_{1};
  IQVModuleNetCacheFile* cache_ = nullptr;
  ULONGLONG position_ = 0;
  ULONGLONG remoteSize_ = 0;
};

class COpenCallbackImp final : public NQV7Z::COpenCallbackImp, public IQVArchiveBaseCallback {
 public:
  COpenCallbackImp() = default;
  // The folder prefix up to the last '/' or '\' of a URL or cache path; made-up file data.
  void InitRemote(const WCHAR* path);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return NQV7Z::COpenCallbackImp::AddRef(); }
  ULONG Release() override { return NQV7Z::COpenCallbackImp::Release(); }

  // IExpandOpenCallback: no file size, prefix or mount mode for a remote source.
  HRESULT GetArchiveFileSize(uint32_t* size) override;
  int32_t GetExecutablePrefixFlag() override { return 0; }
  HRESULT GetMountMode(uint32_t* mountMode) override;
  // IArchiveOpenVolumeCallback: a remote source has no further volumes.
  HRESULT GetStream(const char16_t* name, sz::IInStream** stream) override;
  // IQVArchiveBaseCallback: the remote cache reports here; errors reach the host as open errors
  // while the open runs and are dropped after it.
  using NQV7Z::COpenCallbackImp::SetCompleted;
  using NQV7Z::COpenCallbackImp::SetTotal;
  HRESULT SetTotal(ULONGLONG) override { return S_FALSE; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_FALSE; }
  HRESULT SetError(HRESULT code) override;

 protected:
  ~COpenCallbackImp() override = default;
};

}  // namespace NQuzNet
