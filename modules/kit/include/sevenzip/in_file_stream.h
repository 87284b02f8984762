// The local archive file stream of every open: a file opened for reading with read sharing,
// seekable, answering the system's stream extension; and the stream of a further volume, which
// takes its name off the open callback's volume list when the handler lets it go.
#pragma once

#include <sevenzip/kit.h>
#include <sevenzip_expand.h>

namespace NQV7Z {

using sevenzip::IExpandInStream;
using sevenzip::IInStream;
using sevenzip::IOutStream;
using sevenzip::IStreamGetSize;
using win::HRESULT;

class CInFileStream : public IInStream, public IOutStream, public IExpandInStream, public IStreamGetSize {
 public:
  CInFileStream() = default;

  // IUnknown
  HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override;
  win::ULONG Release() override;
  // IInStream
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  // IOutStream (the file is open for reading only: both fail with the access error)
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  HRESULT SetSize(uint64_t size) override;
  // IExpandInStream
  HRESULT GetStreamInfo(uint64_t* base, uint64_t* position, uint64_t* size) override;
  HRESULT SeekFromBase(uint64_t base, uint64_t offset) override;
  // IStreamGetSize
  HRESULT GetSize(uint64_t* size) override;

  // Opens an existing file for reading (read sharing); the system error as HRESULT.
  HRESULT Open(const char16_t* path, uint32_t* opened);

 protected:
  virtual ~CInFileStream();
  win::HANDLE file_ = win::INVALID_HANDLE_VALUE;

 private:
  std::atomic<win::ULONG> refs_{1};
};

// A further volume, bound to the open callback that opened it once its open succeeded.
class CInFileStreamVol final : public CInFileStream {
 public:
  // Opens the volume; FALSE with the last error set on failure.
  win::BOOL OpenVolume(const char16_t* path);
  // Keeps 'name' and a reference to the callback; the name leaves its volume list at release.
  void Bind(sevenzip::kit::OpenCallbackImp* callback, std::u16string name);

 protected:
  ~CInFileStreamVol() override;

 private:
  sevenzip::kit::OpenCallbackImp* callback_ = nullptr;  // one reference while bound
  std::u16string name_;
};

}  // namespace NQV7Z
