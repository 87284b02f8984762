// WriteArchive: the seam between the jobs and the module's write side. A module object that
// offers IQVModuleCompressFile writes the archive itself (the optical image object). Archives are
// written by driving the host object through 7z.dll's handler for the format, asking it exactly
// what the module would ask (items, streams, password, comment, properties, volume streams).
#include "engine.h"

#include <jxobject.h>
#include <sevenzip/kit.h>
#include <sevenzip_expand.h>

#include <cstring>

namespace NQVEngine {

namespace sz = sevenzip;

namespace {

// Its address lies in this module, so GetModuleHandleExW finds the module holding this code, not
// the process's executable.
void WriterAnchor() {}

std::u16string SevenZipLibrary() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&WriterAnchor), &self);
  WCHAR path[260] = {};
  DWORD n = self ? GetModuleFileNameW(self, path, 260) : 0;
  // No module, a failed call or a path truncated at 260 characters gives an empty result, which
  // KitWrite treats as failure.
  if (n == 0 || n >= 260) return {};
  std::u16string p(path, n);
  size_t slash = p.rfind(u'\\');
  // 7z.dll is looked for beside this module only; a path with no backslash also gives an empty
  // result.
  return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1) + u"7z.dll";
}

// The host's input stream as the handler's.
class InStreamAdapter final : public sz::ISequentialInStream, public jx::ObjectBase {
 public:
  // Takes over one reference to in, released by the destructor.
  explicit InStreamAdapter(IQVArchiveCompressInFileStream* in) : in_(in) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out, {{&sz::IID_ISequentialInStream, static_cast<sz::ISequentialInStream*>(this)}}, jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    ULONG n = 0;
    // *processed gets the host's count even when the read fails.
    HRESULT hr = in_->Read(data, size, &n);
    if (processed) *processed = n;
    return hr;
  }

 private:
  // Private, so the object goes away only through Release.
  ~InStreamAdapter() { in_->Release(); }
  IQVArchiveCompressInFileStream* in_;  // owned
};

// The host's output stream as the handler's seekable stream.
class OutStreamAdapter final : public sz::IOutStream, public jx::ObjectBase {
 public:
  // Takes over one reference to out, released by the destructor; the same object answers both
  // IOutStream and ISequentialOutStream.
  explicit OutStreamAdapter(IQVArchiveCompressOutFileStream* out) : out_(out) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&sz::IID_IOutStream, static_cast<sz::IOutStream*>(this)},
                                        {&sz::IID_ISequentialOutStream, static_cast<sz::IOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    ULONG n = 0;
    HRESULT hr = out_->Write(data, size, &n);
    if (processed) *processed = n;
    return hr;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    ULONGLONG p = 0;
    // origin is passed through to the host stream unchanged.
    HRESULT hr = out_->Seek(offset, origin, &p);
    if (newPosition) *newPosition = p;
    return hr;
  }
  HRESULT SetSize(uint64_t size) override { return out_->SetSize(size); }

 private:
  ~OutStreamAdapter() { out_->Release(); }
  IQVArchiveCompressOutFileStream* out_;  // owned
};

// The handler's update callback answered by the host object.
class UpdateAdapter final : public sz::IArchiveUpdateCallback2,
                            public sz::ICryptoGetTextPassword2,
                            public sz::ICryptoGetTextPassword,
                            public sz::IExpandUpdateCallback,
                            public sz::ICompressProgressInfo,
                            public jx::ObjectBase {
 public:
  // Each interface the host lacks stays null; Complete checks the three used without checks, and
  // the rest are tested where they are used.
  explicit UpdateAdapter(IUnknown* host) {
    host->QueryInterface(IID_IQVArchiveCompressInfoCallback, ratio_.put_void());
    host->QueryInterface(IID_IQVArchiveBaseCallback, base_.put_void());
    host->QueryInterface(IID_IQVArchiveCompressFileCallback, file_.put_void());
    host->QueryInterface(IID_IQVModuleCompressFileInfo, info_.put_void());
    host->QueryInterface(IID_IQVArchiveCompressCommentCallback, comment_.put_void());
    host->QueryInterface(IID_IQVArchiveCompressVolumeCallback, volume_.put_void());
    host->QueryInterface(IID_IQVArchivePasswordCallback, password_.put_void());
    host->QueryInterface(IID_IQVArchiveCompressOtherCallback, other_.put_void());
  }
  bool Complete() const { return base_ && file_ && info_; }

  // The ICompressProgressInfo entry gets an id only when the host has a ratio callback, since
  // SetRatioInfo calls ratio_ unchecked.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveUpdateCallback2, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_IArchiveUpdateCallback, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_IProgress, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_ICryptoGetTextPassword2, static_cast<sz::ICryptoGetTextPassword2*>(this)},
         {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)},
         {&sz::IID_IExpandUpdateCallback, static_cast<sz::IExpandUpdateCallback*>(this)},
         {ratio_ ? &sz::IID_ICompressProgressInfo : nullptr, static_cast<sz::ICompressProgressInfo*>(this)}},
        jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(uint64_t total) override { return base_->SetTotal(total); }
  // A null pointer is reported as 0, and any answer but S_OK from the host becomes E_ABORT, which
  // stops the handler.
  HRESULT SetCompleted(const uint64_t* completed) override {
    ULONGLONG done = completed ? *completed : 0;
    return base_->SetCompleted(&done) != S_OK ? E_ABORT : S_OK;
  }
  // ICompressProgressInfo: the bytes read and written so far, for the progress window's ratio.
  HRESULT SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) override {
    if (inSize && outSize) ratio_->SetRatioInfo(*inSize, *outSize);
    return S_OK;
  }
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps, uint32_t* indexInArchive) override {
    // These defaults, kept if the host leaves them, mean new data, new properties and no index in
    // an old archive.
    LONG d = 1, p = 1;
    ULONG in = 0xFFFFFFFF;
    HRESULT hr = info_->GetUpdateItemInfo(index, &d, &p, &in);
    if (newData) *newData = d;
    if (newProps) *newProps = p;
    if (indexInArchive) *indexInArchive = in;
    return hr;
  }
  HRESULT GetProperty(uint32_t index, sz::PROPID id, PROPVARIANT* value) override {
    PropVariantInit(value);
    // IsAnti is answered false for every item, without asking the host.
    if (id == 21 /* IsAnti */) {
      value->vt = VT_BOOL;
      value->boolVal = VARIANT_FALSE;
      return S_OK;
    }
    // Properties other than path, directory flag, size, attributes and the three times are left
    // empty with S_OK.
    if (id != kpidPath && id != kpidIsDir && id != kpidSize && id != kpidAttrib && id != kpidCTime &&
        id != kpidATime && id != kpidMTime)
      return S_OK;
    return file_->GetItemProperty(index, id, value);
  }
  HRESULT GetStream(uint32_t index, sz::ISequentialInStream** stream) override {
    *stream = nullptr;
    ULONG attributes = 0;
    IQVArchiveCompressInFileStream* in = nullptr;
    HRESULT hr = file_->GetItemStream(index, &attributes, &in);
    // S_OK with no stream passes on as S_OK with none; any host failure becomes S_FALSE.
    if (hr != S_OK || !in) return hr == S_OK ? S_OK : S_FALSE;
    // The adapter takes over in's reference; if it cannot be made, the reference is released here.
    auto* adapter = jx::NewObject<InStreamAdapter>(std::nothrow, in);
    if (!adapter) {
      in->Release();
      return E_OUTOFMEMORY;
    }
    *stream = adapter;
    return S_OK;
  }
  HRESULT SetOperationResult(int32_t result) override {
    // A failed item is reported to the host, but the handler is always told to go on.
    if (result != 0) base_->SetError(result);
    return S_OK;
  }
  HRESULT GetVolumeSize(uint32_t index, uint64_t* size) override {
    ULONGLONG v = ~0ULL;
    if (volume_) volume_->GetVolumeSize(index, &v);
    *size = v;
    // S_FALSE, also given when the host has no volume callback, is what KitWrite reads as no
    // volume set.
    return v == ~0ULL ? S_FALSE : S_OK;
  }
  // The handler gets the seekable stream in its sequential form.
  HRESULT GetVolumeStream(uint32_t index, sz::ISequentialOutStream** stream) override {
    *stream = nullptr;
    sz::IOutStream* out = nullptr;
    HRESULT hr = OpenVolume(index, &out);
    if (hr == S_OK) *stream = out;
    return hr;
  }
  // Also used by KitWrite directly for a single-stream archive; a host S_OK with no stream is
  // turned into E_FAIL.
  HRESULT OpenVolume(uint32_t index, sz::IOutStream** stream) {
    IQVArchiveCompressOutFileStream* out = nullptr;
    HRESULT hr = file_->GetVolumeStream(index, &out);
    if (hr != S_OK || !out) return hr == S_OK ? E_FAIL : hr;
    auto* adapter = jx::NewObject<OutStreamAdapter>(std::nothrow, out);
    if (!adapter) {
      out->Release();
      return E_OUTOFMEMORY;
    }
    *stream = adapter;
    return S_OK;
  }
  HRESULT CryptoGetTextPassword2(int32_t* defined, BSTR* password) override {
    LONG d = 0, names = 0;
    BSTR text = nullptr;
    HRESULT hr = file_->GetPassword(&d, &names, &text);
    if (defined) *defined = d;
    *password = text ? text : SysAllocString(u"");
    return hr;
  }
  HRESULT CryptoGetTextPassword(BSTR* password) override {
    *password = nullptr;
    // OpenUi calls this when an opened archive needs a password; without a password callback the
    // open is aborted.
    if (!password_) return E_ABORT;
    return password_->GetPassword(nullptr, password);
  }
  HRESULT GetComment(void* buffer, uint32_t* size) override {
    // *size carries the buffer's capacity in and the comment's length out; with no comment
    // callback it becomes 0 with S_FALSE.
    if (!comment_) {
      *size = 0;
      return S_FALSE;
    }
    ULONG n = *size;
    HRESULT hr = comment_->GetComment(buffer, &n);
    *size = n;
    return hr;
  }
  HRESULT GetVolumeValue(uint32_t* value) override {
    LONG v = 0;
    // With no volume callback the value is 0 with S_FALSE.
    HRESULT hr = volume_ ? volume_->GetVolumeValue(&v) : S_FALSE;
    *value = static_cast<uint32_t>(v);
    return hr;
  }
  // The host answers 0 for a job whose progress the handler reports (a compress job) and
  // non-zero for a conversion, whose reader reports it; the handler's flag is the opposite.
  int32_t GetOtherFlag() override { return !other_ || other_->GetOtherValue() == 0 ? 1 : 0; }

  // Whether the host asks for names to be encrypted with its password.
  bool EncryptNames() {
    LONG d = 0, names = 0;
    BSTR text = nullptr;
    // The password text is freed at once: only the two flags matter, and names are encrypted only
    // when a password is defined.
    file_->GetPassword(&d, &names, &text);
    SysFreeString(text);
    return d && names;
  }

 private:
  ~UpdateAdapter() = default;
  ComPtr<IQVArchiveBaseCallback> base_;
  ComPtr<IQVArchiveCompressFileCallback> file_;
  ComPtr<IQVModuleCompressFileInfo> info_;
  ComPtr<IQVArchiveCompressCommentCallback> comment_;
  ComPtr<IQVArchiveCompressVolumeCallback> volume_;
  ComPtr<IQVArchivePasswordCallback> password_;
  ComPtr<IQVArchiveCompressOtherCallback> other_;
  ComPtr<IQVArchiveCompressInfoCallback> ratio_;
};

// The kit's open questions answered by the host's password callback.
class OpenUi final : public sz::kit::IOpenCallbackUI {
 public:
  // Holds the adapter without a reference; KitWrite keeps the adapter alive longer than this
  // object.
  explicit OpenUi(UpdateAdapter* adapter) : adapter_(adapter) {}
  // Opening never breaks off and shows no progress.
  HRESULT Open_CheckBreak() override { return S_OK; }
  HRESULT Open_SetTotal(const uint64_t*, const uint64_t*) override { return S_OK; }
  HRESULT Open_SetCompleted(const uint64_t*, const uint64_t*) override { return S_OK; }
  HRESULT Open_CryptoGetTextPassword(BSTR* password) override {
    // Marks that the kit needed a password, for Open_WasPasswordAsked.
    asked_ = true;
    return adapter_->CryptoGetTextPassword(password);
  }
  HRESULT Open_GetPasswordIfAny(std::u16string&) override { return S_OK; }
  bool Open_WasPasswordAsked() override { return asked_; }
  void Open_ClearPasswordWasAskedFlag() override { asked_ = false; }

 private:
  UpdateAdapter* adapter_;
  bool asked_ = false;
};

// value is owned by the property and freed by SetProperties.
struct Property {
  std::u16string name;
  PROPVARIANT value;
};

HRESULT SetProperties(sz::IOutArchive* out, std::vector<Property>& props) {
  ComPtr<sz::ISetProperties> set;
  // A handler without ISetProperties is accepted only when there is nothing to set.
  if (out->QueryInterface(sz::IID_ISetProperties, set.put_void()) != S_OK || !set) return props.empty() ? S_OK : E_NOTIMPL;
  std::vector<const char16_t*> names;
  std::vector<PROPVARIANT> values;
  for (auto& p : props) {
    names.push_back(p.name.c_str());
    // The values are copied bitwise, so the array and props share BSTRs, which are cleared once,
    // after the call.
    values.push_back(p.value);
  }
  HRESULT hr = set->SetProperties(names.data(), values.data(), static_cast<uint32_t>(values.size()));
  for (auto& p : props) PropVariantClear(&p.value);
  return hr;
}

Property Number(const char16_t* name, uint32_t v) {
  Property p{name, {}};
  PropVariantInit(&p.value);
  p.value.vt = VT_UI4;
  p.value.ulVal = v;
  return p;
}

// The BSTR made here belongs to the property until SetProperties clears it.
Property Text(const char16_t* name, const std::u16string& v) {
  Property p{name, {}};
  PropVariantInit(&p.value);
  p.value.vt = VT_BSTR;
  p.value.bstrVal = SysAllocString(v.c_str());
  return p;
}

// The work runs in order: load 7z.dll's codecs, wrap the host, get an out archive by opening the
// archive at openedPath or by creating one, set properties, then write.
HRESULT KitWrite(IUnknown* host, int format, const WCHAR* openedPath) {
  // Both Quz formats use the handler named quz.
  const char16_t* name = format == kFormat7z ? u"7z" : format == kFormatZip ? u"zip" : u"quz";
  if (format != kFormatQuz && format != kFormatQuzSfx && format != kFormat7z && format != kFormatZip) return E_NOTIMPL;
  // codecs is declared first so it is destroyed last, after the link and out archive that use its
  // handlers.
  sz::kit::Codecs codecs;
  std::u16string library = SevenZipLibrary();
  if (library.empty() || codecs.Load(library.c_str()) != S_OK) return E_FAIL;
  auto* raw = jx::NewObject<UpdateAdapter>(host);
  ComPtr<UpdateAdapter> adapter = ComPtr<UpdateAdapter>::Attach(raw);
  // E_NOINTERFACE when the host lacks the base, file or item-info callback.
  if (!adapter->Complete()) return E_NOINTERFACE;

  // The handler keeps the open callback (it decodes kept items again when their coding must
  // change): its user interface lives as long as the link.
  OpenUi ui(adapter.get());
  sz::kit::ArchiveLink link;
  ComPtr<sz::IOutArchive> out;
  // Updating: the archive is opened with only this format allowed; S_FALSE from the open (not such
  // an archive) becomes E_FAIL, an archive nested in another is refused, and the opened object
  // must also be able to write.
  if (openedPath) {
    int index = codecs.FindFormat(name);
    if (index < 0) return E_NOTIMPL;
    sz::kit::OpenOptions options;
    options.formats = {index};
    HRESULT hr = link.Open(codecs, options, openedPath, &ui);
    if (hr != S_OK) return hr == S_FALSE ? E_FAIL : hr;
    if (link.levels.size() != 1) return E_NOTIMPL;
    hr = link.Archive()->QueryInterface(sz::IID_IOutArchive, out.put_void());
    if (hr != S_OK || !out) return E_NOTIMPL;
  } else {
    // A new archive starts as an empty out archive of the format.
    int index = codecs.FindFormatForUpdate(name);
    if (index < 0 || codecs.CreateOutArchive(index, out.put()) != S_OK || !out) return E_NOTIMPL;
  }

  ComPtr<IQVArchiveCompressPropertyCallback> properties;
  host->QueryInterface(IID_IQVArchiveCompressPropertyCallback, properties.put_void());
  // Level 5 and one thread unless the host says otherwise; the level is capped at 9, and a thread
  // count of 0 leaves mt unset.
  ULONG level = 5, threads = 1;
  ULONGLONG solid = 0;
  if (properties) {
    properties->GetLevel(&level);
    properties->GetSolidBlockSize(&solid);
    properties->GetThreadCount(&threads);
  }
  std::vector<Property> props;
  props.push_back(Number(u"x", std::min<ULONG>(level, 9)));
  if (threads) props.push_back(Number(u"mt", threads));
  if (format == kFormat7z) {
    // Only 7z gets a solid size: 4194304 becomes s=4194304b, and 0 turns solid blocks off.
    props.push_back(Text(u"s", solid ? std::u16string(win::Utf8ToUtf16(std::to_string(solid) + "b")) : u"off"));
  }
  // he encrypts headers, and is asked for only from the 7z and Quz handlers.
  if ((format == kFormat7z || format == kFormatQuz || format == kFormatQuzSfx) && adapter->EncryptNames())
    props.push_back(Text(u"he", u"on"));
  HRESULT hr = SetProperties(out.get(), props);
  if (hr != S_OK) return hr;

  ULONG count = 0;
  ComPtr<IQVArchiveCompressFileCallback> file;
  host->QueryInterface(IID_IQVArchiveCompressFileCallback, file.put_void());
  // Complete has already seen the host answer this interface through the adapter's query.
  file->GetItemCount(&count);

  uint64_t volumeSize = 0;
  // The volume size is asked for index 0; S_OK means a volume set.
  bool volumes = adapter->GetVolumeSize(0, &volumeSize) == S_OK;
  // The Quz formats get no stream here: their output reaches files only through the callback's
  // GetVolumeStream, one per volume index.
  if (format == kFormatQuz || format == kFormatQuzSfx)
    return out->UpdateItems(nullptr, count, static_cast<sz::IArchiveUpdateCallback2*>(adapter.get()));
  // The 7z and ZIP handlers write one stream; their volume sets are not made here.
  if (volumes) return E_NOTIMPL;
  sz::IOutStream* stream = nullptr;
  // A single-stream archive goes to volume 0's stream, which is released after the write whatever
  // its result.
  hr = adapter->OpenVolume(0, &stream);
  if (hr != S_OK) return hr;
  hr = out->UpdateItems(stream, count, static_cast<sz::IArchiveUpdateCallback2*>(adapter.get()));
  stream->Release();
  return hr;
}

}  // namespace

// Only ISO goes to the module's own Compress, and a module without IQVModuleCompressFile gets
// E_NOTIMPL; every other format is written by KitWrite inside jx::Guarded.
HRESULT WriteArchive(IUnknown* module, IUnknown* host, int format, const WCHAR* openedPath) {
  // The optical image object writes its ISO itself. Archives still go through the handler here:
  // the archive module's own Compress does not yet answer the engine's jobs (convert, and updates
  // of encrypted archives, fail through it).
  if (format == kFormatIso) {
    ComPtr<IQVModuleCompressFile> compress;
    if (module->QueryInterface(IID_IQVModuleCompressFile, compress.put_void()) == S_OK && compress)
      return compress->Compress();
    return E_NOTIMPL;
  }
  return jx::Guarded([&] { return KitWrite(host, format, openedPath); });
}

}  // namespace NQVEngine
