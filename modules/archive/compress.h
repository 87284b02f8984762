// Writing archives through the handlers of 7z.dll: the streams that adapt the host's compress
// streams, the update callback of a compress job that relays every question to the host, the
// property list of a new archive, and the objects of an in-place change of a Quz archive.
#pragma once

#include "jxmodule.h"

#include <jxobject.h>
#include <sevenzip.h>
#include <sevenzip_expand.h>

#include <string>
#include <vector>

namespace NQV7Z {

using namespace NQVModule;
namespace sz = sevenzip;
using win::ComPtr;

// ---- Compress streams --------------------------------------------------------------------------
// A source file of the host as a handler's input stream; its size is fixed at creation.
class C7ZFileStream final : public sz::IInStream, public sz::IStreamGetSize, public jx::ObjectBase {
 public:
  C7ZFileStream(IQVArchiveCompressInFileStream* host, ULONGLONG size);
  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IInStream
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  // IStreamGetSize
  HRESULT GetSize(uint64_t* size) override;

 private:
  ~C7ZFileStream() = default;
  ComPtr<IQVArchiveCompressInFileStream> host_;
  ULONGLONG size_;
};

// An archive file (or volume) of the host as a handler's output stream.
class C7ZOutFileStream final : public sz::IOutStream, public jx::ObjectBase {
 public:
  explicit C7ZOutFileStream(IQVArchiveCompressOutFileStream* host);
  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IOutStream
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  HRESULT SetSize(uint64_t size) override;

 private:
  ~C7ZOutFileStream() = default;
  ComPtr<IQVArchiveCompressOutFileStream> host_;
};

// ---- Update callback of a compress job ------------------------------------------------------------
class C7ZArchiveUpdate final : public sz::IArchiveUpdateCallback2,
                               public sz::ICryptoGetTextPassword2,
                               public sz::IExpandUpdateCallback,
                               public sz::ICompressProgressInfo,
                               public jx::ObjectBase {
 public:
  C7ZArchiveUpdate(IUnknown* host, ULONG kind);
  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IArchiveUpdateCallback2
  HRESULT SetTotal(uint64_t total) override;
  HRESULT SetCompleted(const uint64_t* completed) override;
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties,
                            uint32_t* indexInArchive) override;
  HRESULT GetProperty(uint32_t index, sz::PROPID id, PROPVARIANT* value) override;
  HRESULT GetStream(uint32_t index, sz::ISequentialInStream** stream) override;
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT GetVolumeSize(uint32_t index, uint64_t* size) override;
  HRESULT GetVolumeStream(uint32_t index, sz::ISequentialOutStream** stream) override;
  // ICryptoGetTextPassword2
  HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) override;
  // IExpandUpdateCallback
  HRESULT GetComment(void* buffer, uint32_t* size) override;
  HRESULT GetVolumeValue(uint32_t* value) override;
  int32_t GetOtherFlag() override;
  // ICompressProgressInfo
  HRESULT SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) override;

 private:
  ~C7ZArchiveUpdate() = default;
  ComPtr<IUnknown> host_;
  ULONG kind_;
};

// ---- Properties of a new archive ---------------------------------------------------------------
// The names and values handed to the handler's ISetProperties in one call.
struct CompressPropertyList {
  std::vector<std::u16string> names;
  std::vector<PROPVARIANT> values;
  CompressPropertyList() = default;
  CompressPropertyList(const CompressPropertyList&) = delete;
  CompressPropertyList& operator=(const CompressPropertyList&) = delete;
  ~CompressPropertyList();
  void AddNumber(const char16_t* name, ULONG value);
  HRESULT AddText(const char16_t* name, const std::u16string& value);
};

// The list for a new archive of 'kind' from the host's answers; S_FALSE without the host's
// compress file interface, for a level outside 0, 1, 3, 5, 7, 9, or for a kind without levels.
HRESULT BuildCompressProperties(IUnknown* host, ULONG kind, CompressPropertyList* list);

// ---- In-place change of a Quz archive --------------------------------------------------------------
// The archive file, read and written through one handle opened without sharing.
class CModifyFileStream final : public sz::IInStream, public sz::IOutStream, public jx::ObjectBase {
 public:
  CModifyFileStream() = default;
  HRESULT Open(const WCHAR* path);
  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IInStream
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  // IOutStream
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  HRESULT SetSize(uint64_t size) override;

 private:
  ~CModifyFileStream();
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The modify callback: the password and the new block come from the host. The block travels
// by address (GetModifyData); the older four-value slot is relayed for hosts that answer it.
class CRemoveSignCallback final : public sz::ICryptoGetTextPassword,
                                  public sz::IExpandModifyDataCallback,
                                  public jx::ObjectBase {
 public:
  CRemoveSignCallback(IUnknown* host, IUnknown* source);
  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // ICryptoGetTextPassword
  HRESULT CryptoGetTextPassword(BSTR* password) override;
  // IExpandModifyCallback
  HRESULT GetModifyOptions(int32_t currentA, int32_t currentB, int32_t* newA, int32_t* newB) override;
  // IExpandModifyDataCallback
  HRESULT GetModifyData(const void* current, uint32_t currentSize, const void** replacement,
                        uint32_t* replacementSize) override;

 private:
  ~CRemoveSignCallback() = default;
  ComPtr<IUnknown> host_;
  IUnknown* source_;
};

}  // namespace NQV7Z
