// The host's compress streams as 7-Zip streams: source files in, archive files and volumes out.
// Both pass every call unchanged to the host's stream and give its result back.
#include "compress.h"

namespace NQV7Z {

// ---- C7ZFileStream ------------------------------------------------------------------------------

C7ZFileStream::C7ZFileStream(IQVArchiveCompressInFileStream* host, ULONGLONG size) : size_(size) {
  if (host) host->AddRef();
  host_ = ComPtr<IQVArchiveCompressInFileStream>::Attach(host);
}

HRESULT C7ZFileStream::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(this, iid, out,
                                     {{&sz::IID_IInStream, static_cast<sz::IInStream*>(this)},
                                      {&sz::IID_ISequentialInStream, static_cast<sz::IInStream*>(this)},
                                      {&sz::IID_IStreamGetSize, static_cast<sz::IStreamGetSize*>(this)}},
                                     jx::kCallbackAnswers);
}

HRESULT C7ZFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (!host_) return S_FALSE;
  return host_->Read(data, size, reinterpret_cast<ULONG*>(processed));
}

HRESULT C7ZFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (!host_) return S_FALSE;
  return host_->Seek(offset, origin, reinterpret_cast<ULONGLONG*>(newPosition));
}

HRESULT C7ZFileStream::GetSize(uint64_t* size) {
  if (!size) return E_INVALIDARG;
  *size = size_;
  return S_OK;
}

// ---- C7ZOutFileStream -----------------------------------------------------------------------------

C7ZOutFileStream::C7ZOutFileStream(IQVArchiveCompressOutFileStream* host) {
  if (host) host->AddRef();
  host_ = ComPtr<IQVArchiveCompressOutFileStream>::Attach(host);
}

HRESULT C7ZOutFileStream::QueryInterface(REFIID iid, void** out) {
  // A handler that asks for the sequential base alone gets nothing: it is not answered by itself.
  return jx::QueryInterfaceFromTable(this, iid, out, {{&sz::IID_IOutStream, static_cast<sz::IOutStream*>(this)}},
                                     jx::kCallbackAnswers);
}

HRESULT C7ZOutFileStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (!host_) return S_FALSE;
  return host_->Write(data, size, reinterpret_cast<ULONG*>(processed));
}

HRESULT C7ZOutFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (!host_) return S_FALSE;
  return host_->Seek(offset, origin, reinterpret_cast<ULONGLONG*>(newPosition));
}

HRESULT C7ZOutFileStream::SetSize(uint64_t size) {
  if (!host_) return S_FALSE;
  return host_->SetSize(size);
}

}  // namespace NQV7Z
