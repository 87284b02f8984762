// Modify: the comment or signature page of a Quz archive changed in its file, in place, by a
// fresh "quz" handler over one read-write handle of the file.
#include "compress.h"
#include "qv7z.h"

#include <jxobject.h>
#include <qverror.h>

#include <win/file.h>

namespace NQV7Z {

// ---- CModifyFileStream --------------------------------------------------------------------------

CModifyFileStream::~CModifyFileStream() {
  // A failed Open stores INVALID_HANDLE_VALUE here, so only a handle that really opened is closed.
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

// Opens an existing file for reading and writing with share mode 0, so no other handle can open
// the file while this one is held. The one handle serves as both the in stream and the out stream.
HRESULT CModifyFileStream::Open(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return HResultFromLastError();
  return S_OK;
}

// Answers both stream interfaces from the one object, so the handler can read and rewrite through
// the same file position.
HRESULT CModifyFileStream::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(this, iid, out,
                                     {{&sz::IID_IInStream, static_cast<sz::IInStream*>(this)},
                                      {&sz::IID_IOutStream, static_cast<sz::IOutStream*>(this)}},
                                     jx::kCallbackAnswers);
}

// A short read at the end of the file is not an error: the count comes back through processed with
// S_OK.
HRESULT CModifyFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  DWORD done = 0;
  if (!ReadFile(file_, data, size, &done, nullptr)) return HResultFromLastError();
  if (processed) *processed = done;
  return S_OK;
}

HRESULT CModifyFileStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  DWORD done = 0;
  if (!WriteFile(file_, data, size, &done, nullptr)) return HResultFromLastError();
  if (processed) *processed = done;
  return S_OK;
}

// Origins 0, 1 and 2 are passed as FILE_BEGIN, FILE_CURRENT and FILE_END, which is why any origin
// from 3 up is refused.
HRESULT CModifyFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (origin >= 3) return E_INVALIDARG;
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  position.QuadPart = 0;
  if (!SetFilePointerEx(file_, distance, &position, origin)) return HResultFromLastError();
  if (newPosition) *newPosition = static_cast<uint64_t>(position.QuadPart);
  return S_OK;
}

// Moves the pointer to size and sets the end of the file there, cutting or extending it. The
// pointer is left at the new end.
HRESULT CModifyFileStream::SetSize(uint64_t size) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file_, distance, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) return HResultFromLastError();
  return S_OK;
}

// ---- CRemoveSignCallback ------------------------------------------------------------------------------

CRemoveSignCallback::CRemoveSignCallback(IUnknown* host, IUnknown* source) : source_(source) {
  // The callback keeps its own reference on host, while source_ is kept without one.
  if (host) host->AddRef();
  host_ = ComPtr<IUnknown>::Attach(host);
}

// Both modify interface IDs answer with the same IExpandModifyDataCallback pointer.
HRESULT CRemoveSignCallback::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)},
       {&sz::IID_IExpandModifyCallback, static_cast<sz::IExpandModifyDataCallback*>(this)},
       {&sz::IID_IExpandModifyDataCallback, static_cast<sz::IExpandModifyDataCallback*>(this)}},
      jx::kCallbackAnswers);
}

// Asks the host for a password through the same helper the open relay uses.
HRESULT CRemoveSignCallback::CryptoGetTextPassword(BSTR* password) {
  return AskHostPassword(host_.get(), source_, password);
}

HRESULT CRemoveSignCallback::GetModifyOptions(int32_t currentA, int32_t currentB, int32_t* newA, int32_t* newB) {
  ComPtr<IQVArchiveQuzModifyCallback> modify;
  // A host without the Quz modify interface leaves the options as they are: S_OK, with nothing
  // written to newA or newB.
  if (QueryAs(host_.get(), IID_IQVArchiveQuzModifyCallback, modify.put()) != S_OK) return S_OK;
  return modify->GetModifyOptions(currentA, currentB, reinterpret_cast<LONG*>(newA), reinterpret_cast<LONG*>(newB));
}

HRESULT CRemoveSignCallback::GetModifyData(const void* current, uint32_t currentSize, const void** replacement,
                                           uint32_t* replacementSize) {
  ComPtr<IQVArchiveQuzModifyCallback> modify;
  // S_FALSE tells the handler that no replacement was supplied.
  if (QueryAs(host_.get(), IID_IQVArchiveQuzModifyCallback, modify.put()) != S_OK) return S_FALSE;  // nothing asked
  return modify->GetModifyData(current, currentSize, replacement, reinterpret_cast<ULONG*>(replacementSize));
}

// ---- The codec table handed to the handler -------------------------------------------------------------

namespace {

// The library's methods as the handler may list them; its coders are its own.
class CCodecsInfo final : public sz::ICompressCodecsInfo, public jx::ObjectBase {
 public:
  // Holds a reference to the codecs table, not a copy, so the table must outlive this object.
  // ModifyImpl passes its own codecs_ member.
  explicit CCodecsInfo(const kit::Codecs& codecs) : codecs_(codecs) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out, {{&sz::IID_ICompressCodecsInfo, static_cast<sz::ICompressCodecsInfo*>(this)}}, jx::kCallbackAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetNumMethods(uint32_t* count) override {
    if (!count) return E_INVALIDARG;
    *count = static_cast<uint32_t>(codecs_.Methods().size());
    return S_OK;
  }
  // Each value starts cleared, so an unknown property id returns S_OK with VT_EMPTY.
  HRESULT GetProperty(uint32_t index, sz::PROPID id, PROPVARIANT* value) override {
    if (!value || index >= codecs_.Methods().size()) return E_INVALIDARG;
    PropVariantInit(value);
    const kit::MethodInfo& m = codecs_.Methods()[index];
    switch (id) {
      case sz::method_prop::ID:
        value->vt = VT_UI8;
        value->uhVal.QuadPart = m.id;
        break;
      case sz::method_prop::Name:
        // vt is set only after the string exists, so a failed allocation leaves the value
        // VT_EMPTY.
        value->bstrVal = SysAllocString(m.name.c_str());
        if (!value->bstrVal) return E_OUTOFMEMORY;
        value->vt = VT_BSTR;
        break;
      case sz::method_prop::Decoder:
      case sz::method_prop::Encoder:
        value->vt = VT_BOOL;
        // Decoder and Encoder share one branch that picks the method's flag by id.
        value->boolVal = (id == sz::method_prop::Decoder ? m.decoder : m.encoder) ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      default: break;
    }
    return S_OK;
  }
  // Both create calls clear the out pointer and return E_NOTIMPL, so the handler never gets a
  // coder from this table.
  HRESULT CreateDecoder(uint32_t, const GUID*, void** coder) override {
    if (coder) *coder = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CreateEncoder(uint32_t, const GUID*, void** coder) override {
    if (coder) *coder = nullptr;
    return E_NOTIMPL;
  }

 private:
  // The destructor is private, so the object ends only through ReleaseImpl.
  ~CCodecsInfo() = default;
  const kit::Codecs& codecs_;
};

}  // namespace

// ---- Modify -----------------------------------------------------------------------------------------------

HRESULT CQV7Z::Modify(const WCHAR* path) {
  // Any exception thrown from ModifyImpl becomes E_FAIL.
  return jx::Guarded([&] { return ModifyImpl(path); }, E_FAIL, E_FAIL);
}

HRESULT CQV7Z::ModifyImpl(const WCHAR* path) {
  // The nothrow NewObject yields null when out of memory, and Attach adopts its initial reference
  // without adding another.
  ComPtr<CModifyFileStream> file = ComPtr<CModifyFileStream>::Attach(jx::NewObject<CModifyFileStream>(std::nothrow));
  if (!file) return E_OUTOFMEMORY;
  HRESULT hr = file->Open(path);
  if (hr != S_OK) return hr;
  ComPtr<CRemoveSignCallback> callback = ComPtr<CRemoveSignCallback>::Attach(
      jx::NewObject<CRemoveSignCallback>(std::nothrow, host_.get(), static_cast<IQVModuleBase*>(this)));
  if (!callback) return E_OUTOFMEMORY;
  // The handler is found by the format that accepts updates; a library without one gives S_FALSE.
  int format = codecs_.FindFormatForUpdate(u"quz");
  if (format < 0) return S_FALSE;
  ComPtr<sz::IOutArchive> handler;
  if (codecs_.CreateOutArchive(format, handler.put()) != S_OK || !handler) return S_FALSE;
  ComPtr<sz::ISetCompressCodecsInfo> setCodecs;
  // A handler that cannot take a codec table is not used.
  if (handler->QueryInterface(sz::IID_ISetCompressCodecsInfo, setCodecs.put_void()) != S_OK || !setCodecs)
    return S_FALSE;
  // The table lends the handler the library's method list.
  ComPtr<CCodecsInfo> table = ComPtr<CCodecsInfo>::Attach(jx::NewObject<CCodecsInfo>(std::nothrow, codecs_));
  if (!table) return E_OUTOFMEMORY;
  hr = setCodecs->SetCompressCodecsInfo(table.get());
  if (hr != S_OK) return hr;
  ComPtr<sz::IExpandModifyArchive> modify;
  if (handler->QueryInterface(sz::IID_IExpandModifyArchive, modify.put_void()) != S_OK || !modify) return S_FALSE;
  // The one file stream goes in as the in stream. The callback is passed as
  // ICryptoGetTextPassword, and its modify interfaces are reachable through its QueryInterface.
  hr = modify->ModifyArchive(static_cast<sz::IInStream*>(file.get()),
                             static_cast<sz::ICryptoGetTextPassword*>(callback.get()));
  // The handler's multi-volume refusal becomes the module's own error code, and every other result
  // passes through unchanged.
  if (hr == sz::expand_code::kQuzMultiVolumeNoModify) return ERR_QUZ_MODIYF_MUTLI_VOL_NOT_SUPPORT;
  return hr;
}

}  // namespace NQV7Z
