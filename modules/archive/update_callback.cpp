// The update callback of a compress job: every question of the handler goes to the host's
// compress interfaces, asked at the moment of the call; a host that does not answer one gets
// the neutral answer of its row.
#include "compress.h"
#include "qv7z.h"

namespace NQV7Z {

namespace {

// The host is asked again on every call, so what it answers can change between calls; any result
// other than S_OK yields an empty pointer, which each caller turns into its neutral answer.
template <class T>
ComPtr<T> Ask(IUnknown* host, REFIID iid) {
  ComPtr<T> p;
  if (QueryAs(host, iid, p.put()) != S_OK) p.reset();
  return p;
}

}  // namespace

// The object takes a reference of its own before attaching, so the caller keeps its reference; a
// null host is stored as null.
C7ZArchiveUpdate::C7ZArchiveUpdate(IUnknown* host, ULONG kind) : kind_(kind) {
  if (host) host->AddRef();
  host_ = ComPtr<IUnknown>::Attach(host);
}

HRESULT C7ZArchiveUpdate::QueryInterface(REFIID iid, void** out) {
  // The progress and both update-callback IIDs all resolve through the IArchiveUpdateCallback2
  // base, so they give the same pointer.
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&sz::IID_IArchiveUpdateCallback2, static_cast<sz::IArchiveUpdateCallback2*>(this)},
       {&sz::IID_IArchiveUpdateCallback, static_cast<sz::IArchiveUpdateCallback2*>(this)},
       {&sz::IID_IProgress, static_cast<sz::IArchiveUpdateCallback2*>(this)},
       {&sz::IID_ICryptoGetTextPassword2, static_cast<sz::ICryptoGetTextPassword2*>(this)},
       {&sz::IID_IExpandUpdateCallback, static_cast<sz::IExpandUpdateCallback*>(this)},
       {&sz::IID_ICompressProgressInfo, static_cast<sz::ICompressProgressInfo*>(this)}},
      jx::kCallbackAnswers);
}

HRESULT C7ZArchiveUpdate::SetTotal(uint64_t total) {
  auto base = Ask<IQVArchiveBaseCallback>(host_.get(), IID_IQVArchiveBaseCallback);
  return base ? base->SetTotal(total) : S_OK;
}

HRESULT C7ZArchiveUpdate::SetCompleted(const uint64_t* completed) {
  // A null pointer is refused before the host is asked.
  if (!completed) return E_INVALIDARG;
  auto base = Ask<IQVArchiveBaseCallback>(host_.get(), IID_IQVArchiveBaseCallback);
  return base ? base->SetCompleted(reinterpret_cast<const ULONGLONG*>(completed)) : S_OK;
}

HRESULT C7ZArchiveUpdate::GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties,
                                            uint32_t* indexInArchive) {
  auto info = Ask<IQVModuleCompressFileInfo>(host_.get(), IID_IQVModuleCompressFileInfo);
  // With no file-info host the out-parameters are left untouched, so the handler keeps whatever it
  // set before the call.
  if (!info) return S_OK;
  return info->GetUpdateItemInfo(index, reinterpret_cast<LONG*>(newData), reinterpret_cast<LONG*>(newProperties),
                                 reinterpret_cast<ULONG*>(indexInArchive));
}

HRESULT C7ZArchiveUpdate::GetProperty(uint32_t index, sz::PROPID id, PROPVARIANT* value) {
  auto file = Ask<IQVArchiveCompressFileCallback>(host_.get(), IID_IQVArchiveCompressFileCallback);
  if (!file) return E_ABORT;  // without its items the job cannot go on
  return file->GetItemProperty(index, id, value);
}

HRESULT C7ZArchiveUpdate::GetStream(uint32_t index, sz::ISequentialInStream** stream) {
  auto file = Ask<IQVArchiveCompressFileCallback>(host_.get(), IID_IQVArchiveCompressFileCallback);
  if (!file) return S_FALSE;
  // The output is cleared up front so that every later early return leaves it null.
  if (stream) *stream = nullptr;
  ULONG attributes = 0;
  IQVArchiveCompressInFileStream* source = nullptr;
  HRESULT hr = file->GetItemStream(index, &attributes, &source);
  if (hr != S_OK) return hr;
  // Taking ownership here releases the host's stream on every return path below, including the
  // folder case.
  ComPtr<IQVArchiveCompressInFileStream> held = ComPtr<IQVArchiveCompressInFileStream>::Attach(source);
  if (attributes & 0x10) return S_OK;  // a folder entry has no data
  if (!source) return S_FALSE;
  if (!stream) return E_INVALIDARG;
  PROPVARIANT size;
  PropVariantInit(&size);
  // The size comes from the host's item properties, not from the stream. A VT_UI4 answer of 1000
  // gives 1000 bytes; any other type is read as 64-bit.
  hr = GetProperty(index, sz::kpid::Size, &size);
  if (hr != S_OK) {
    PropVariantClear(&size);
    return hr;
  }
  ULONGLONG bytes = size.vt == VT_UI4 ? size.ulVal : size.uhVal.QuadPart;
  PropVariantClear(&size);
  // A null result means the allocation failed.
  auto* in = jx::NewObject<C7ZFileStream>(std::nothrow, source, bytes);
  if (!in) return E_OUTOFMEMORY;
  *stream = static_cast<sz::IInStream*>(in);
  return S_OK;
}

HRESULT C7ZArchiveUpdate::SetOperationResult(int32_t result) {
  auto base = Ask<IQVArchiveBaseCallback>(host_.get(), IID_IQVArchiveBaseCallback);
  return base ? base->SetError(result) : S_OK;
}

HRESULT C7ZArchiveUpdate::GetVolumeSize(uint32_t index, uint64_t* size) {
  // Other kinds return S_OK and never write *size.
  if (kind_ != kKindQuz) return S_OK;
  auto volume = Ask<IQVArchiveCompressVolumeCallback>(host_.get(), IID_IQVArchiveCompressVolumeCallback);
  if (!volume) {
    // All bits set means no split: the archive is written as one file.
    if (size) *size = 0xFFFFFFFFFFFFFFFFull;  // one file
    return S_OK;
  }
  return volume->GetVolumeSize(index, reinterpret_cast<ULONGLONG*>(size));
}

HRESULT C7ZArchiveUpdate::GetVolumeStream(uint32_t index, sz::ISequentialOutStream** stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  if (kind_ != kKindQuz) return S_OK;  // only Quz splits an archive itself
  auto file = Ask<IQVArchiveCompressFileCallback>(host_.get(), IID_IQVArchiveCompressFileCallback);
  if (!file) return S_FALSE;
  IQVArchiveCompressOutFileStream* target = nullptr;
  HRESULT hr = file->GetVolumeStream(index, &target);
  if (hr != S_OK) {
    // The host may hand back a stream even when it fails, and that reference is dropped here.
    if (target) target->Release();
    return hr;
  }
  if (!target) return S_FALSE;
  auto* out = jx::NewObject<C7ZOutFileStream>(std::nothrow, target);
  // The host's reference is released whether or not the wrapper was made.
  target->Release();
  if (!out) return E_OUTOFMEMORY;
  // The first file of a set starts at its beginning, wherever the host left the stream.
  if (index <= 1) {
    // Both index 0 and index 1 are rewound to the start; later volumes keep the position the host
    // gave them.
    hr = out->Seek(0, sz::STREAM_SEEK_SET, nullptr);
    if (hr != S_OK) {
      // A failed seek frees the wrapper, and *stream stays null.
      out->Release();
      return hr;
    }
  }
  *stream = out;
  return S_OK;
}

HRESULT C7ZArchiveUpdate::CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) {
  auto file = Ask<IQVArchiveCompressFileCallback>(host_.get(), IID_IQVArchiveCompressFileCallback);
  if (!file) {
    if (passwordIsDefined) *passwordIsDefined = 0;
    return S_OK;
  }
  // Only the defined flag and the password are forwarded; the middle argument is always null.
  return file->GetPassword(reinterpret_cast<LONG*>(passwordIsDefined), nullptr, password);
}

HRESULT C7ZArchiveUpdate::GetComment(void* buffer, uint32_t* size) {
  auto comment = Ask<IQVArchiveCompressCommentCallback>(host_.get(), IID_IQVArchiveCompressCommentCallback);
  if (!comment) {
    // Without a comment host the size is 0 and the buffer is left untouched.
    if (size) *size = 0;
    return S_OK;
  }
  return comment->GetComment(buffer, reinterpret_cast<ULONG*>(size));
}

HRESULT C7ZArchiveUpdate::GetVolumeValue(uint32_t* value) {
  auto volume = Ask<IQVArchiveCompressVolumeCallback>(host_.get(), IID_IQVArchiveCompressVolumeCallback);
  if (!volume) {
    if (value) *value = 0;
    return S_OK;
  }
  return volume->GetVolumeValue(reinterpret_cast<LONG*>(value));
}

int32_t C7ZArchiveUpdate::GetOtherFlag() {
  auto other = Ask<IQVArchiveCompressOtherCallback>(host_.get(), IID_IQVArchiveCompressOtherCallback);
  if (!other) return 0;
  // The value is inverted: a host answer of 0 gives 1, and any other answer, such as 5, gives 0.
  // With no host the result is 0.
  return other->GetOtherValue() == 0 ? 1 : 0;
}

HRESULT C7ZArchiveUpdate::SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) {
  // If either size is missing, nothing is reported and the call still succeeds.
  if (!inSize || !outSize) return S_OK;
  auto info = Ask<IQVArchiveCompressInfoCallback>(host_.get(), IID_IQVArchiveCompressInfoCallback);
  return info ? info->SetRatioInfo(*inSize, *outSize) : S_OK;
}

}  // namespace NQV7Z
