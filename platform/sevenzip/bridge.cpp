/*
 * Lets archive objects cross between two COM-style interface families: the system side (win:: and
 * sevenzip:: types) and the p7:: side, whose strings are allocated through p7::Debian(). ToDebian
 * wraps a system object in a SystemObject that answers p7 interfaces, and ToSystem wraps a p7
 * object in a DebianObject that answers system interfaces. Each wrapper first checks for a private
 * self identifier, so an object that already crossed is unwrapped instead of wrapped twice. A
 * wrapper holds its target in an InterfaceCache and exposes one facet struct per interface; each
 * facet routes QueryInterface and reference counting to its owner and forwards its calls to the
 * cached target interface. On the way, strings switch between char16_t and wchar_t BSTRs allocated
 * by the side that will free them, properties switch between the two PROPVARIANT layouts with path
 * separators and byte escapes converted, and nested streams and callbacks cross again.
 */
#include "bridge.h"

#include <jxguard.h>
#include <jxobject.h>
#include <win/names.h>
#include <win/string.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

namespace sevenzip::bridge {

using win::ComPtr;
using win::E_NOINTERFACE;
using win::E_OUTOFMEMORY;
using win::E_POINTER;
using win::E_INVALIDARG;
using win::E_FAIL;
using win::S_OK;
using win::ULONG;

namespace {

// Private identifiers through which an adapter recognises its own kind when an object comes back.
constexpr GUID IID_DebianSelf = {0x6b1f3d52, 0x0c4e, 0x4f7a, {0x9d, 0x21, 0x5e, 0x33, 0x8a, 0x10, 0xc2, 0x7e}};
// Differs from IID_DebianSelf only in its first field. Each wrapper answers only its own
// identifier, with a pointer to itself, which is how ToDebian and ToSystem recognise an object
// coming back.
constexpr GUID IID_SystemSelf = {0x6b1f3d53, 0x0c4e, 0x4f7a, {0x9d, 0x21, 0x5e, 0x33, 0x8a, 0x10, 0xc2, 0x7e}};

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Properties whose strings OpenVolume and UpdateCbT convert as paths; InArchive's reading side
// makes its own inline choice instead.
bool IsPathProp(PROPID id) { return id == kpid::Path || id == kpid::Name || id == kpid::HardLink; }

// Debian's library spells a byte that is not UTF-8 as U+EF80 plus the byte (so its own tools
// write the byte back); the system spells it as U+DC00 plus the byte. Names cross in both ways.
// A name's own U+EF80-U+EFFF goes as the escapes of its UTF-8 bytes, so that it never becomes a
// byte: the library writes those bytes, which are that character again.
constexpr char16_t kDebianByteFirst = 0xEF80, kDebianByteLast = 0xEFFF;

// The 128 units U+EF80 to U+EFFF stand for bytes 0x80 to 0xFF, since c - 0xEF00 is the byte.
bool IsDebianByte(char16_t c) { return c >= kDebianByteFirst && c <= kDebianByteLast; }

// Each U+EF80 to U+EFFF unit becomes the system escape of byte c - 0xEF00, so U+EFE4 becomes the
// escape of 0xE4. Example of the round trip: U+EF80 arrives as U+EFEE U+EFBE U+EF80, the escapes
// of its UTF-8 bytes EE BE 80, and going to UTF-8 and back restores U+EF80. Without any escape the
// string is returned as it came.
std::u16string BytesFromDebian(std::u16string s) {
  bool escaped = false;
  for (auto& c : s)
    if (IsDebianByte(c)) {
      c = win::detail::byte_escape(static_cast<uint8_t>(c - 0xEF00));
      escaped = true;
    }
  // Bytes that together are UTF-8 (a U+EF80-U+EFFF sent as its bytes) are that character.
  return escaped ? win::Utf8ToUtf16(win::Utf16ToUtf8(s)) : s;
}

// The reverse of BytesFromDebian: a system escape keeps its low byte as U+EF00 plus that byte, and
// a literal U+EF80 to U+EFFF is sent as one unit per UTF-8 byte, so U+EF80 becomes three units.
// The reserve is only a lower bound.
std::u16string BytesToDebian(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    if (win::detail::is_byte_escape(c)) {
      out += static_cast<char16_t>(0xEF00 + (c & 0xFF));
    } else if (IsDebianByte(c)) {
      for (unsigned char b : win::Utf16ToUtf8(std::u16string_view(&c, 1))) out += static_cast<char16_t>(0xEF00 + b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- strings and values ---------------------------------------------------------------------

std::u16string FromWide(const wchar_t* s, size_t n) {
  std::u16string out;
  out.reserve(n);
  // wchar_t values above 0xFFFF become surrogate pairs, and values past 0x10FFFF become U+FFFD.
  // Example: 0x1F600 - 0x10000 = 0xF600, giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c > 0xFFFF && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c > 0xFFFF ? 0xFFFD : c));
    }
  }
  return out;
}

// A null string converts to an empty one.
std::u16string FromWide(const wchar_t* s) { return s ? FromWide(s, wcslen(s)) : std::u16string(); }

// Copies unit for unit; surrogate pairs stay as two wchar_t values.
std::wstring ToWide(std::u16string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (char16_t c : s) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// The length comes from the p7 library's byte count. Binary copies the bytes unchanged, while text
// converts bytes / sizeof(wchar_t) units. With free set, the source is released by the library's
// own allocator even when the copy fails. A null source returns null.
win::BSTR BstrFromDebian(p7::BSTR s, bool binary, bool free) {
  if (!s) return nullptr;
  const p7::Library* lib = p7::Debian();
  uint32_t bytes = lib->SysStringByteLen(s);
  win::BSTR out;
  if (binary) {
    out = win::SysAllocStringByteLen(reinterpret_cast<const char*>(s), bytes);
  } else {
    std::u16string text = FromWide(s, bytes / sizeof(wchar_t));
    out = win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()));
  }
  if (free) lib->SysFreeString(s);
  return out;
}

// A null pointer yields an empty string. The result comes from the p7 allocator and is freed by
// ClearDebianProp or by the library.
p7::BSTR BstrToDebian(const char16_t* s, size_t n) {
  std::wstring w = ToWide(std::u16string_view(s ? s : u"", s ? n : 0));
  return p7::Debian()->SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
}

// Only a non-null BSTR is released; every variant leaves as VT_EMPTY with a zero payload, so
// clearing twice is harmless.
void ClearDebianProp(p7::PROPVARIANT* v) {
  if (v->vt == win::VT_BSTR && v->bstrVal) p7::Debian()->SysFreeString(v->bstrVal);
  v->vt = win::VT_EMPTY;
  v->uhVal = 0;
}

// Always consumes `in`, which is cleared at the end, and initialises `out` first, so `out` ends
// empty on failure. Non-string variants copy their type and 64-bit payload unchanged; path strings
// turn '/' into the system separator and byte units into escapes.
void PropFromDebian(p7::PROPVARIANT* in, win::PROPVARIANT* out, bool binary, bool path) {
  win::PropVariantInit(out);
  if (in->vt == win::VT_BSTR) {
    out->vt = win::VT_BSTR;
    out->bstrVal = BstrFromDebian(in->bstrVal, binary, false);
    if (path && out->bstrVal) {
      // A '\\' or ':' inside an item's name is a character of it, never a separator.
      const std::u16string text = win::detail::path_to_windows(
          BytesFromDebian(std::u16string(out->bstrVal, win::SysStringLen(out->bstrVal))), u'/');
      win::SysFreeString(out->bstrVal);
      out->bstrVal = win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()));
    }
    if (in->bstrVal && !out->bstrVal) out->vt = win::VT_EMPTY;  // out of memory: no value
  } else {
    out->vt = in->vt;
    out->uhVal.QuadPart = in->uhVal;
  }
  ClearDebianProp(in);
}

// Zeroes `out` before anything can fail, so ClearDebianProp is harmless on it afterwards. A null
// BSTR is sent as an empty string; a path turns the system separator into '/' and its escapes into
// the p7 byte form. E_OUTOFMEMORY is the only failure.
HRESULT PropToDebian(const win::PROPVARIANT* in, p7::PROPVARIANT* out, bool path) {
  out->vt = win::VT_EMPTY;
  out->wReserved1 = out->wReserved2 = out->wReserved3 = 0;
  out->uhVal = 0;
  if (in->vt == win::VT_BSTR) {
    std::u16string s(in->bstrVal ? in->bstrVal : u"", win::SysStringLen(in->bstrVal));
    if (path) s = BytesToDebian(win::detail::path_from_windows(s, u'/'));
    out->bstrVal = BstrToDebian(s.data(), s.size());
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = win::VT_BSTR;
  } else {
    out->vt = in->vt;
    out->uhVal = in->uhVal.QuadPart;
  }
  return S_OK;
}

// ---- Debian objects seen by the system -------------------------------------------------------

#define JX_FACET_UNKNOWN                                                                         \
  HRESULT QueryInterface(REFIID iid, void** out) override { return owner->QueryInterface(iid, out); } \
  ULONG AddRef() override { return owner->AddRef(); }                                            \
  ULONG Release() override { return owner->Release(); }

// The wrapped object and its interfaces, each asked on first use and held to the end. Handlers
// are used from one thread at a time by contract; the cache is filled under a lock anyway, as
// streams may be shared.
template <class Unknown, size_t N>
class InterfaceCache {
 public:
  // Holds a reference on the wrapped object for the cache's whole life; the destructor releases
  // every cached interface before it.
  explicit InterfaceCache(Unknown* base) : base_(base) { base_->AddRef(); }
  ~InterfaceCache() {
    for (auto* c : cache_)
      if (c) c->Release();
    base_->Release();
  }
  InterfaceCache(const InterfaceCache&) = delete;
  InterfaceCache& operator=(const InterfaceCache&) = delete;

  Unknown* base() const { return base_; }
  // Queries each kind once, under the mutex, and keeps the returned reference until destruction. A
  // failed query is not remembered, so a later call asks again.
  Unknown* Get(size_t kind, const GUID& iid) {
    std::lock_guard lock(mutex_);
    if (!cache_[kind]) {
      void* p = nullptr;
      if (base_->QueryInterface(iid, &p) != S_OK || !p) return nullptr;
      cache_[kind] = static_cast<Unknown*>(p);
    }
    return cache_[kind];
  }
  template <class T>
  T* As(size_t kind) const {
    return static_cast<T*>(cache_[kind]);
  }

 private:
  Unknown* base_;
  // One slot per Kind value, indexed by that value.
  Unknown* cache_[N] = {};
  std::mutex mutex_;
};

// Presents one p7 object to system callers. Every facet is a separate interface subobject, but all
// of them share this object's identity and reference count.
class DebianObject final : public win::IUnknown, public jx::ObjectBase {
 public:
  // Each value indexes both the cache slots and Facet; kCount sizes the cache.
  enum Kind { kInArchive, kOutArchive, kSetProperties, kGetStream, kSetCodecs, kSeqIn, kIn, kSeqOut, kOut, kGetSize,
              kCoder, kProgressInfo, kCount };

  // Every facet gets its owner before any call can reach it, so their IUnknown methods always land
  // here.
  explicit DebianObject(p7::IUnknown* base) : target_(base) {
    inArchive_.owner = outArchive_.owner = setProps_.owner = getStream_.owner = setCodecs_.owner = seqIn_.owner =
        in_.owner = seqOut_.owner = out_.owner = getSize_.owner = coder_.owner = progressInfo_.owner = this;
  }

  // IID_IUnknown and IID_DebianSelf both return this object itself. A table interface is handed
  // out only if the wrapped object answers it, and each success adds one reference to the shared
  // count.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (Same(iid, win::IID_IUnknown)) {
      *out = static_cast<win::IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (Same(iid, IID_DebianSelf)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    static const struct {
      const GUID* iid;
      Kind kind;
    } kTable[] = {
        {&IID_IInArchive, kInArchive},      {&IID_IOutArchive, kOutArchive},
        {&IID_ISetProperties, kSetProperties}, {&IID_IInArchiveGetStream, kGetStream},
        {&IID_ISetCompressCodecsInfo, kSetCodecs}, {&IID_ISequentialInStream, kSeqIn},
        {&IID_IInStream, kIn},              {&IID_ISequentialOutStream, kSeqOut},
        {&IID_IOutStream, kOut},            {&IID_IStreamGetSize, kGetSize},
        {&IID_ICompressCoder, kCoder},      {&IID_ICompressProgressInfo, kProgressInfo},
    };
    for (const auto& row : kTable) {
      if (!Same(iid, *row.iid)) continue;
      if (!target_.Get(row.kind, iid)) return E_NOINTERFACE;
      *out = Facet(row.kind);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  p7::IUnknown* base() const { return target_.base(); }

 private:


  struct InArchive : IInArchive {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    p7::IInArchive* t() { return owner->target_.As<p7::IInArchive>(kInArchive); }
    // Attach adopts the reference each crossing returned, so the wrappers are released when the
    // call ends. A null stream passes as null, a stream that cannot cross gives E_OUTOFMEMORY, and
    // a callback that cannot cross is passed as null.
    HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
      return jx::Guarded([&] {
        ComPtr<p7::IInStream> s = ComPtr<p7::IInStream>::Attach(ToDebianAs<p7::IInStream>(stream, IID_IInStream));
        ComPtr<p7::IArchiveOpenCallback> cb =
            ComPtr<p7::IArchiveOpenCallback>::Attach(ToDebianAs<p7::IArchiveOpenCallback>(callback, IID_IArchiveOpenCallback));
        if (stream && !s) return E_OUTOFMEMORY;
        return t()->Open(s.get(), maxCheck, cb.get());
      });
    }
    HRESULT Close() override { return t()->Close(); }
    HRESULT GetNumberOfItems(uint32_t* count) override { return t()->GetNumberOfItems(count); }
    HRESULT GetProperty(uint32_t index, PROPID id, win::PROPVARIANT* value) override {
      if (!value) return E_INVALIDARG;
      return jx::Guarded([&] {
        p7::PROPVARIANT v{};
        HRESULT hr = t()->GetProperty(index, id, &v);
        // Checksums cross as raw bytes; only Path and HardLink are converted as paths. The
        // library's result is returned even if conversion left the value empty.
        PropFromDebian(&v, value, id == kpid::Checksum, id == kpid::Path || id == kpid::HardLink);
        return hr;
      });
    }
    HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* callback) override {
      return jx::Guarded([&] {
        ComPtr<p7::IArchiveExtractCallback> cb = ComPtr<p7::IArchiveExtractCallback>::Attach(
            ToDebianAs<p7::IArchiveExtractCallback>(callback, IID_IArchiveExtractCallback));
        // The index list passes through as given; only the callback needs wrapping.
        return t()->Extract(indices, count, testMode, cb.get());
      });
    }
    HRESULT GetArchiveProperty(PROPID id, win::PROPVARIANT* value) override {
      if (!value) return E_INVALIDARG;
      return jx::Guarded([&] {
        p7::PROPVARIANT v{};
        HRESULT hr = t()->GetArchiveProperty(id, &v);
        // Only kpid::Path is treated as a path at archive level.
        PropFromDebian(&v, value, false, id == kpid::Path);
        return hr;
      });
    }
    HRESULT GetNumberOfProperties(uint32_t* count) override { return t()->GetNumberOfProperties(count); }
    HRESULT GetPropertyInfo(uint32_t index, win::BSTR* name, PROPID* id, VARTYPE* type) override {
      return jx::Guarded([&] {
        p7::BSTR n = nullptr;
        HRESULT hr = t()->GetPropertyInfo(index, &n, id, type);
        // The library's name is freed by its own allocator; if the caller passed no slot for the
        // name, the converted copy is freed too.
        win::BSTR s = BstrFromDebian(n, false, true);
        if (name) *name = s; else win::SysFreeString(s);
        return hr;
      });
    }
    HRESULT GetNumberOfArchiveProperties(uint32_t* count) override { return t()->GetNumberOfArchiveProperties(count); }
    HRESULT GetArchivePropertyInfo(uint32_t index, win::BSTR* name, PROPID* id, VARTYPE* type) override {
      return jx::Guarded([&] {
        p7::BSTR n = nullptr;
        HRESULT hr = t()->GetArchivePropertyInfo(index, &n, id, type);
        win::BSTR s = BstrFromDebian(n, false, true);
        if (name) *name = s; else win::SysFreeString(s);
        return hr;
      });
    }
  } inArchive_;

  struct OutArchive : IOutArchive {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* callback) override {
      return jx::Guarded([&] {
        // A seekable stream is passed as such: some answer IOutStream but not its sequential base alone.
        void* o = out ? ToDebian(out, IID_IOutStream) : nullptr;
        auto s = ComPtr<p7::ISequentialOutStream>::Attach(
            o ? static_cast<p7::IOutStream*>(o) : ToDebianAs<p7::ISequentialOutStream>(out, IID_ISequentialOutStream));
        auto cb = ComPtr<p7::IArchiveUpdateCallback>::Attach(
            ToDebianAs<p7::IArchiveUpdateCallback>(callback, IID_IArchiveUpdateCallback));
        // Both crossed objects are released when this lambda returns; the library keeps its own
        // references if it needs them.
        return owner->target_.As<p7::IOutArchive>(kOutArchive)->UpdateItems(s.get(), count, cb.get());
      });
    }
    // Forwards without conversion.
    HRESULT GetFileTimeType(uint32_t* type) override { return owner->target_.As<p7::IOutArchive>(kOutArchive)->GetFileTimeType(type); }
  } outArchive_;

  struct SetProps : ISetProperties {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetProperties(const char16_t* const* names, const win::PROPVARIANT* values, uint32_t count) override {
      return jx::Guarded([&] {
        std::vector<std::wstring> wnames(count);
        std::vector<const wchar_t*> pnames(count);
        std::vector<p7::PROPVARIANT> pvalues(count);
        HRESULT hr = S_OK;
        // Names become wide strings kept alive in wnames for the call. After the first value that
        // fails to convert, the rest stay zeroed, the call is skipped, and every value is cleared
        // either way. A null names array or entry sends an empty name.
        for (uint32_t i = 0; i < count; ++i) {
          wnames[i] = ToWide(names && names[i] ? names[i] : u"");
          pnames[i] = wnames[i].c_str();
          if (hr == S_OK) hr = PropToDebian(&values[i], &pvalues[i], false);
        }
        if (hr == S_OK) hr = owner->target_.As<p7::ISetProperties>(kSetProperties)->SetProperties(pnames.data(), pvalues.data(), count);
        for (auto& v : pvalues) ClearDebianProp(&v);
        return hr;
      });
    }
  } setProps_;

  struct GetStreamF : IInArchiveGetStream {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT GetStream(uint32_t index, ISequentialInStream** stream) override {
      if (!stream) return E_POINTER;
      *stream = nullptr;
      return jx::Guarded([&] {
        p7::ISequentialInStream* s = nullptr;
        HRESULT hr = owner->target_.As<p7::IInArchiveGetStream>(kGetStream)->GetStream(index, &s);
        if (s) {
          // Prefer the seekable face when the library's stream has one.
          void* in = ToSystem(s, IID_IInStream);
          *stream = in ? static_cast<IInStream*>(in) : ToSystemAs<ISequentialInStream>(s, IID_ISequentialInStream);
          // Drops the library's own reference once the stream has crossed, since the wrapper holds
          // its own. If crossing fails, *stream stays null and the library's result is still
          // returned.
          s->Release();
        }
        return hr;
      });
    }
  } getStream_;

  // Debian's handlers carry their own codecs; a codec table offered to them is not needed.
  struct SetCodecs : ISetCompressCodecsInfo {
    // Accepting any codec table and always returning S_OK lets callers that hand one out go on.
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetCompressCodecsInfo(ICompressCodecsInfo*) override { return S_OK; }
  } setCodecs_;

  // The stream facets forward reads, writes, seeks and sizes unchanged, since buffers and
  // positions need no conversion.
  struct SeqIn : ISequentialInStream {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<p7::ISequentialInStream>(kSeqIn)->Read(data, size, processed);
    }
  } seqIn_;

  struct In : IInStream {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<p7::IInStream>(kIn)->Read(data, size, processed);
    }
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* pos) override {
      return owner->target_.As<p7::IInStream>(kIn)->Seek(offset, origin, pos);
    }
  } in_;

  struct SeqOut : ISequentialOutStream {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<p7::ISequentialOutStream>(kSeqOut)->Write(data, size, processed);
    }
  } seqOut_;

  struct Out : IOutStream {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<p7::IOutStream>(kOut)->Write(data, size, processed);
    }
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* pos) override {
      return owner->target_.As<p7::IOutStream>(kOut)->Seek(offset, origin, pos);
    }
    HRESULT SetSize(uint64_t size) override { return owner->target_.As<p7::IOutStream>(kOut)->SetSize(size); }
  } out_;

  struct SizeF : IStreamGetSize {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT GetSize(uint64_t* size) override { return owner->target_.As<p7::IStreamGetSize>(kGetSize)->GetSize(size); }
  } getSize_;

  struct Coder : ICompressCoder {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Code(ISequentialInStream* in, ISequentialOutStream* out, const uint64_t* inSize, const uint64_t* outSize,
                 ICompressProgressInfo* progress) override {
      return jx::Guarded([&] {
        auto i = ComPtr<p7::ISequentialInStream>::Attach(ToDebianAs<p7::ISequentialInStream>(in, IID_ISequentialInStream));
        auto o = ComPtr<p7::ISequentialOutStream>::Attach(ToDebianAs<p7::ISequentialOutStream>(out, IID_ISequentialOutStream));
        auto p = ComPtr<p7::ICompressProgressInfo>::Attach(
            ToDebianAs<p7::ICompressProgressInfo>(progress, IID_ICompressProgressInfo));
        return owner->target_.As<p7::ICompressCoder>(kCoder)->Code(i.get(), o.get(), inSize, outSize, p.get());
      });
    }
  } coder_;

  struct ProgressInfo : ICompressProgressInfo {
    DebianObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) override {
      return owner->target_.As<p7::ICompressProgressInfo>(kProgressInfo)->SetRatioInfo(inSize, outSize);
    }
  } progressInfo_;

  // The static_cast selects the subobject for that interface, so the void* points at the right
  // vtable; kCount yields null.
  void* Facet(Kind k) {
    switch (k) {
      case kInArchive: return static_cast<IInArchive*>(&inArchive_);
      case kOutArchive: return static_cast<IOutArchive*>(&outArchive_);
      case kSetProperties: return static_cast<ISetProperties*>(&setProps_);
      case kGetStream: return static_cast<IInArchiveGetStream*>(&getStream_);
      case kSetCodecs: return static_cast<ISetCompressCodecsInfo*>(&setCodecs_);
      case kSeqIn: return static_cast<ISequentialInStream*>(&seqIn_);
      case kIn: return static_cast<IInStream*>(&in_);
      case kSeqOut: return static_cast<ISequentialOutStream*>(&seqOut_);
      case kOut: return static_cast<IOutStream*>(&out_);
      case kGetSize: return static_cast<IStreamGetSize*>(&getSize_);
      case kCoder: return static_cast<ICompressCoder*>(&coder_);
      case kProgressInfo: return static_cast<ICompressProgressInfo*>(&progressInfo_);
      case kCount: break;
    }
    return nullptr;
  }

  // Owns the p7 object and its cached interfaces; both are released when the wrapper is destroyed.
  InterfaceCache<p7::IUnknown, kCount> target_;
};

#undef JX_FACET_UNKNOWN

// ---- system objects seen by Debian's library -----------------------------------------------------

#define JX_FACET_UNKNOWN                                                                                \
  HRESULT QueryInterface(const GUID& iid, void** out) override { return owner->QueryInterface(iid, out); } \
  uint32_t AddRef() override { return owner->AddRef(); }                                                \
  uint32_t Release() override { return owner->Release(); }

// Presents one system object, usually a callback or stream, to the p7 side; it mirrors
// DebianObject with p7 facets over system targets.
class SystemObject final : public p7::IUnknown, public jx::ObjectBase {
 public:
  // The two update callback faces take separate slots, because each is queried for on its own.
  enum Kind { kOpenCb, kOpenVolume, kSubName, kPassword, kPassword2, kProgress, kExtractCb, kUpdateCb, kUpdateCb2,
              kSeqIn, kIn, kSeqOut, kOut, kGetSize, kRatio, kCount };

  explicit SystemObject(win::IUnknown* base) : target_(base) {
    openCb_.owner = openVolume_.owner = subName_.owner = password_.owner = password2_.owner = progress_.owner =
        extractCb_.owner = updateCb_.owner = updateCb2_.owner = seqIn_.owner = in_.owner = seqOut_.owner = out_.owner =
            getSize_.owner = ratio_.owner = this;
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (Same(iid, win::IID_IUnknown)) {
      *out = static_cast<p7::IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (Same(iid, IID_SystemSelf)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    static const struct {
      const GUID* iid;
      Kind kind;
    } kTable[] = {
        {&IID_IArchiveOpenCallback, kOpenCb},       {&IID_IArchiveOpenVolumeCallback, kOpenVolume},
        {&IID_IArchiveOpenSetSubArchiveName, kSubName}, {&IID_ICryptoGetTextPassword, kPassword},
        {&IID_ICryptoGetTextPassword2, kPassword2}, {&IID_IProgress, kProgress},
        {&IID_IArchiveExtractCallback, kExtractCb}, {&IID_IArchiveUpdateCallback, kUpdateCb},
        {&IID_IArchiveUpdateCallback2, kUpdateCb2}, {&IID_ISequentialInStream, kSeqIn},
        {&IID_IInStream, kIn},                      {&IID_ISequentialOutStream, kSeqOut},
        {&IID_IOutStream, kOut},                    {&IID_IStreamGetSize, kGetSize},
        {&IID_ICompressProgressInfo, kRatio},
    };
    for (const auto& row : kTable) {
      if (!Same(iid, *row.iid)) continue;
      if (!target_.Get(row.kind, iid)) return E_NOINTERFACE;
      *out = Facet(row.kind);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }

  win::IUnknown* base() const { return target_.base(); }

 private:


  // Moves a system password into a p7 BSTR and frees the system string. No password gives a null
  // result and S_OK; a failed allocation gives E_OUTOFMEMORY.
  static HRESULT PasswordOut(win::BSTR s, p7::BSTR* out) {
    *out = nullptr;
    if (!s) return S_OK;
    *out = BstrToDebian(s, win::SysStringLen(s));
    win::SysFreeString(s);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  struct OpenCb : p7::IArchiveOpenCallback {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override {
      // Counts pass through unchanged.
      return owner->target_.As<sevenzip::IArchiveOpenCallback>(kOpenCb)->SetTotal(files, bytes);
    }
    HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override {
      return owner->target_.As<sevenzip::IArchiveOpenCallback>(kOpenCb)->SetCompleted(files, bytes);
    }
  } openCb_;

  struct OpenVolume : p7::IArchiveOpenVolumeCallback {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT GetProperty(PROPID id, p7::PROPVARIANT* value) override {
      if (!value) return E_INVALIDARG;
      return jx::Guarded([&] {
        win::PROPVARIANT v;
        win::PropVariantInit(&v);
        HRESULT hr = owner->target_.As<sevenzip::IArchiveOpenVolumeCallback>(kOpenVolume)->GetProperty(id, &v);
        HRESULT hc = PropToDebian(&v, value, IsPathProp(id));
        win::PropVariantClear(&v);
        // The callback's own failure takes precedence over a conversion failure; the system
        // variant is cleared in both cases.
        return hr != S_OK ? hr : hc;
      });
    }
    HRESULT GetStream(const wchar_t* name, p7::IInStream** stream) override {
      if (!stream) return E_POINTER;
      *stream = nullptr;
      return jx::Guarded([&] {
        // Restores byte escapes and turns '/' into '\\', so "vol/part.002" is looked up as
        // "vol\part.002".
        std::u16string n = BytesFromDebian(FromWide(name));
        for (auto& c : n)
          if (c == u'/') c = u'\\';
        sevenzip::IInStream* s = nullptr;
        HRESULT hr = owner->target_.As<sevenzip::IArchiveOpenVolumeCallback>(kOpenVolume)->GetStream(n.c_str(), &s);
        if (s) {
          *stream = ToDebianAs<p7::IInStream>(s, IID_IInStream);
          // The system reference is released once wrapped; a stream that cannot cross leaves
          // *stream null.
          s->Release();
        }
        return hr;
      });
    }
  } openVolume_;

  struct SubName : p7::IArchiveOpenSetSubArchiveName {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetSubArchiveName(const wchar_t* name) override {
      return jx::Guarded([&] {
        // Only byte escapes are restored here; separators are not changed.
        std::u16string n = BytesFromDebian(FromWide(name));
        return owner->target_.As<sevenzip::IArchiveOpenSetSubArchiveName>(kSubName)->SetSubArchiveName(n.c_str());
      });
    }
  } subName_;

  struct Password : p7::ICryptoGetTextPassword {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT CryptoGetTextPassword(p7::BSTR* password) override {
      if (!password) return E_POINTER;
      win::BSTR s = nullptr;
      HRESULT hr = owner->target_.As<sevenzip::ICryptoGetTextPassword>(kPassword)->CryptoGetTextPassword(&s);
      HRESULT hc = PasswordOut(s, password);
      // A failure from the system call wins over the conversion result; the string is converted
      // and freed in either case.
      return hr != S_OK ? hr : hc;
    }
  } password_;

  struct Password2 : p7::ICryptoGetTextPassword2 {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT CryptoGetTextPassword2(int32_t* defined, p7::BSTR* password) override {
      if (!password) return E_POINTER;
      win::BSTR s = nullptr;
      // The defined flag is written by the system callback directly.
      HRESULT hr = owner->target_.As<sevenzip::ICryptoGetTextPassword2>(kPassword2)->CryptoGetTextPassword2(defined, &s);
      HRESULT hc = PasswordOut(s, password);
      return hr != S_OK ? hr : hc;
    }
  } password2_;

  struct Progress : p7::IProgress {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetTotal(uint64_t total) override { return owner->target_.As<sevenzip::IProgress>(kProgress)->SetTotal(total); }
    HRESULT SetCompleted(const uint64_t* v) override { return owner->target_.As<sevenzip::IProgress>(kProgress)->SetCompleted(v); }
  } progress_;

  struct ExtractCb : p7::IArchiveExtractCallback {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    sevenzip::IArchiveExtractCallback* t() { return owner->target_.As<sevenzip::IArchiveExtractCallback>(kExtractCb); }
    HRESULT SetTotal(uint64_t total) override { return t()->SetTotal(total); }
    HRESULT SetCompleted(const uint64_t* v) override { return t()->SetCompleted(v); }
    HRESULT GetStream(uint32_t index, p7::ISequentialOutStream** stream, int32_t mode) override {
      if (!stream) return E_POINTER;
      *stream = nullptr;
      return jx::Guarded([&] {
        sevenzip::ISequentialOutStream* s = nullptr;
        HRESULT hr = t()->GetStream(index, &s, mode);
        if (s) {
          *stream = ToDebianAs<p7::ISequentialOutStream>(s, IID_ISequentialOutStream);
          s->Release();
          // A wrapping failure becomes E_OUTOFMEMORY only when the system call succeeded, so a
          // system error code is never masked.
          if (!*stream && hr == S_OK) hr = E_OUTOFMEMORY;
        }
        return hr;
      });
    }
    HRESULT PrepareOperation(int32_t mode) override { return t()->PrepareOperation(mode); }
    HRESULT SetOperationResult(int32_t result) override { return t()->SetOperationResult(result); }
  } extractCb_;

  // Both update faces: Debian's library asks for the second one on the object it was given.
  template <Kind K, class P7Face, class SysFace>
  struct UpdateCbT : P7Face {
    // One body serves both update faces; K picks the cache slot and SysFace the target type. The
    // owner is set by SystemObject's constructor, including for the UpdateCb2 subclass.
    SystemObject* owner;
    JX_FACET_UNKNOWN
    SysFace* t() { return owner->target_.As<SysFace>(K); }
    HRESULT SetTotal(uint64_t total) override { return t()->SetTotal(total); }
    HRESULT SetCompleted(const uint64_t* v) override { return t()->SetCompleted(v); }
    HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps, uint32_t* indexInArchive) override {
      return t()->GetUpdateItemInfo(index, newData, newProps, indexInArchive);
    }
    HRESULT GetProperty(uint32_t index, PROPID id, p7::PROPVARIANT* value) override {
      if (!value) return E_INVALIDARG;
      return jx::Guarded([&] {
        win::PROPVARIANT v;
        win::PropVariantInit(&v);
        HRESULT hr = t()->GetProperty(index, id, &v);
        // Path-like properties are converted as paths; the system variant is always cleared after
        // conversion.
        HRESULT hc = PropToDebian(&v, value, IsPathProp(id));
        win::PropVariantClear(&v);
        return hr != S_OK ? hr : hc;
      });
    }
    HRESULT GetStream(uint32_t index, p7::ISequentialInStream** stream) override {
      if (!stream) return E_POINTER;
      *stream = nullptr;
      return jx::Guarded([&] {
        sevenzip::ISequentialInStream* s = nullptr;
        HRESULT hr = t()->GetStream(index, &s);
        if (s) {
          *stream = ToDebianAs<p7::ISequentialInStream>(s, IID_ISequentialInStream);
          s->Release();
          // As in ExtractCb, a wrapping failure is reported only when the system call succeeded.
          if (!*stream && hr == S_OK) hr = E_OUTOFMEMORY;
        }
        return hr;
      });
    }
    HRESULT SetOperationResult(int32_t result) override { return t()->SetOperationResult(result); }
  };
  UpdateCbT<kUpdateCb, p7::IArchiveUpdateCallback, sevenzip::IArchiveUpdateCallback> updateCb_;

  struct UpdateCb2 : UpdateCbT<kUpdateCb2, p7::IArchiveUpdateCallback2, sevenzip::IArchiveUpdateCallback2> {
    // Volume sizes pass through unchanged.
    HRESULT GetVolumeSize(uint32_t index, uint64_t* size) override { return t()->GetVolumeSize(index, size); }
    HRESULT GetVolumeStream(uint32_t index, p7::ISequentialOutStream** stream) override {
      if (!stream) return E_POINTER;
      *stream = nullptr;
      return jx::Guarded([&] {
        sevenzip::ISequentialOutStream* s = nullptr;
        HRESULT hr = t()->GetVolumeStream(index, &s);
        if (s) {
          // Volumes are written with seeks when the stream can seek.
          void* o = ToDebian(s, IID_IOutStream);
          *stream = o ? static_cast<p7::IOutStream*>(o)
                      : ToDebianAs<p7::ISequentialOutStream>(s, IID_ISequentialOutStream);
          s->Release();
          // The system reference is dropped after wrapping; E_OUTOFMEMORY replaces S_OK if no
          // wrapper could be made.
          if (!*stream && hr == S_OK) hr = E_OUTOFMEMORY;
        }
        return hr;
      });
    }
  };
  UpdateCb2 updateCb2_;

  struct SeqIn : p7::ISequentialInStream {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
      // Like DebianObject's stream facets, these forward buffers and positions unchanged.
      return owner->target_.As<sevenzip::ISequentialInStream>(kSeqIn)->Read(data, size, processed);
    }
  } seqIn_;

  struct In : p7::IInStream {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<sevenzip::IInStream>(kIn)->Read(data, size, processed);
    }
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* pos) override {
      return owner->target_.As<sevenzip::IInStream>(kIn)->Seek(offset, origin, pos);
    }
  } in_;

  struct SeqOut : p7::ISequentialOutStream {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<sevenzip::ISequentialOutStream>(kSeqOut)->Write(data, size, processed);
    }
  } seqOut_;

  struct Out : p7::IOutStream {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
      return owner->target_.As<sevenzip::IOutStream>(kOut)->Write(data, size, processed);
    }
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* pos) override {
      return owner->target_.As<sevenzip::IOutStream>(kOut)->Seek(offset, origin, pos);
    }
    HRESULT SetSize(uint64_t size) override { return owner->target_.As<sevenzip::IOutStream>(kOut)->SetSize(size); }
  } out_;

  struct SizeF : p7::IStreamGetSize {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT GetSize(uint64_t* size) override { return owner->target_.As<sevenzip::IStreamGetSize>(kGetSize)->GetSize(size); }
  } getSize_;

  struct Ratio : p7::ICompressProgressInfo {
    SystemObject* owner;
    JX_FACET_UNKNOWN
    HRESULT SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) override {
      return owner->target_.As<sevenzip::ICompressProgressInfo>(kRatio)->SetRatioInfo(inSize, outSize);
    }
  } ratio_;

  // Maps each kind to its facet's interface pointer; kCount yields null.
  void* Facet(Kind k) {
    switch (k) {
      case kOpenCb: return static_cast<p7::IArchiveOpenCallback*>(&openCb_);
      case kOpenVolume: return static_cast<p7::IArchiveOpenVolumeCallback*>(&openVolume_);
      case kSubName: return static_cast<p7::IArchiveOpenSetSubArchiveName*>(&subName_);
      case kPassword: return static_cast<p7::ICryptoGetTextPassword*>(&password_);
      case kPassword2: return static_cast<p7::ICryptoGetTextPassword2*>(&password2_);
      case kProgress: return static_cast<p7::IProgress*>(&progress_);
      case kExtractCb: return static_cast<p7::IArchiveExtractCallback*>(&extractCb_);
      case kUpdateCb: return static_cast<p7::IArchiveUpdateCallback*>(&updateCb_);
      case kUpdateCb2: return static_cast<p7::IArchiveUpdateCallback2*>(&updateCb2_);
      case kSeqIn: return static_cast<p7::ISequentialInStream*>(&seqIn_);
      case kIn: return static_cast<p7::IInStream*>(&in_);
      case kSeqOut: return static_cast<p7::ISequentialOutStream*>(&seqOut_);
      case kOut: return static_cast<p7::IOutStream*>(&out_);
      case kGetSize: return static_cast<p7::IStreamGetSize*>(&getSize_);
      case kRatio: return static_cast<p7::ICompressProgressInfo*>(&ratio_);
      case kCount: break;
    }
    return nullptr;
  }

  // Owns the system object and its cached interfaces until this wrapper's last reference goes.
  InterfaceCache<win::IUnknown, kCount> target_;
};

#undef JX_FACET_UNKNOWN

// ---- crossing ----------------------------------------------------------------------------------

void* ToDebian(win::IUnknown* obj, const GUID& iid) {
  // Returns a new reference to iid in p7 form, or null. A DebianObject coming back is unwrapped
  // and its p7 base queried directly, so a round trip yields the original object rather than a
  // wrapper of a wrapper.
  if (!obj) return nullptr;
  void* out = nullptr;
  DebianObject* back = nullptr;
  if (obj->QueryInterface(IID_DebianSelf, reinterpret_cast<void**>(&back)) == S_OK && back) {
    if (back->base()->QueryInterface(iid, &out) != S_OK) out = nullptr;
    back->Release();
    return out;
  }
  // The creation reference is released after the query, so the query's reference keeps the wrapper
  // alive; after a failed query nothing holds it.
  auto* wrap = jx::NewObject<SystemObject>(std::nothrow, obj);
  if (!wrap) return nullptr;
  if (wrap->QueryInterface(iid, &out) != S_OK) out = nullptr;
  wrap->Release();
  return out;
}

// Mirrors ToDebian: a returning SystemObject is unwrapped to its system base, and any other p7
// object gets a fresh DebianObject.
void* ToSystem(p7::IUnknown* obj, const GUID& iid) {
  if (!obj) return nullptr;
  void* out = nullptr;
  SystemObject* back = nullptr;
  if (obj->QueryInterface(IID_SystemSelf, reinterpret_cast<void**>(&back)) == S_OK && back) {
    if (back->base()->QueryInterface(iid, &out) != S_OK) out = nullptr;
    back->Release();
    return out;
  }
  // The same reference handling as ToDebian: only the reference from a successful query remains.
  auto* wrap = jx::NewObject<DebianObject>(std::nothrow, obj);
  if (!wrap) return nullptr;
  if (wrap->QueryInterface(iid, &out) != S_OK) out = nullptr;
  wrap->Release();
  return out;
}

}  // namespace sevenzip::bridge
