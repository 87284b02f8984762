// NQuzSfx::CQuzSfx: the self-extractor's reader object over the Quz library, with the adapters
// that turn the library's callbacks into calls of the host's ISfx* callbacks.
#include <jxobject.h>
#include <win/string.h>

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quzformat.h"
#include "sfxmodule.h"

namespace NQuzSfx {

using jx::InterfaceRow;
using win::E_ABORT;
using win::FAILED;
using win::E_FAIL;
using win::E_INVALIDARG;
using win::E_NOTIMPL;
using win::E_OUTOFMEMORY;
using win::REFIID;
using win::S_FALSE;
using win::S_OK;

namespace {

// The listed item properties, in the reader's order.
constexpr PROPID kListed[] = {kpidPath,   kpidSize,     kpidPackSize,    kpidMTime,      kpidCTime,     kpidATime,
                              kpidAttrib, kpidChunkSize, kpidEncrypted, kpidSplitBefore, kpidSplitAfter};

// Returns an empty pointer when host is null or does not offer the interface; the QueryInterface
// result is not kept, so callers test the pointer instead.
template <class T>
win::ComPtr<T> Ask(IUnknown* host, REFIID iid) {
  win::ComPtr<T> p;
  if (host) host->QueryInterface(iid, p.put_void());
  return p;
}

// Answers E_NOTIMPL when the host has no password callback, and replaces *password only on S_OK. A
// null BSTR gives an empty password. The BSTR is freed on every path, including when GetPassword
// failed.
HRESULT HostPassword(IUnknown* host, std::u16string* password) {
  auto cb = Ask<ISfxArchivePasswordCallback>(host, IID_ISfxArchivePasswordCallback);
  if (!cb) return E_NOTIMPL;
  BSTR b = nullptr;
  HRESULT hr = cb->GetPassword(&b);
  if (hr == S_OK) password->assign(b ? b : u"", win::SysStringLen(b));
  win::SysFreeString(b);
  return hr;
}

// C7ZOpenCallback: the password goes to the host; the other parts of a volume set are found
// beside the opened file, whose real path is the volume name.
class C7ZOpenCallback final : public quz::OpenCallback {
 public:
  // The host is kept as a plain pointer with no AddRef of its own. path_ is the native path that
  // Open already resolved.
  C7ZOpenCallback(IUnknown* host, std::string path) : host_(host), path_(std::move(path)) {}
  HRESULT GetPassword(std::u16string* password) override { return HostPassword(host_, password); }
  // Partial items stay listed, so an item whose piece is missing is reported, not dropped.
  void OnVolumeSet(bool* keepPartialItems) override { *keepPartialItems = true; }
  // The opened file's path, converted to UTF-16, serves as the volume name from which the other
  // parts are located.
  HRESULT GetVolumeName(std::u16string* name) override {
    *name = win::Utf8ToUtf16(path_);
    return S_OK;
  }
  // A part that cannot be opened yields S_FALSE instead of its error code, and *file is left
  // untouched.
  HRESULT OpenVolume(const std::u16string& name, std::unique_ptr<quz::InFile>* file) override {
    std::unique_ptr<quz::FdFile> f;
    if (quz::FdFile::Open(win::Utf16ToUtf8(name), false, &f) != S_OK) return S_FALSE;
    *file = std::move(f);
    return S_OK;
  }

 private:
  IUnknown* host_;
  std::string path_;
};

// C7ZExtractCallback's data side: the item's bytes go to the host's WriteData.
class C7ZOutStream final : public quz::ItemSink, public quz::PasswordSource {
 public:
  // The extract callback is looked up once, when the stream is built. The host pointer is kept for
  // the password queries made while an item is decoded.
  explicit C7ZOutStream(IUnknown* host)
      : extract_(Ask<ISfxArchiveExtractCallback>(host, IID_ISfxArchiveExtractCallback)), host_(host) {}
  HRESULT Write(const void* data, size_t size) override {
    if (!extract_) return S_OK;  // without the host interface everything counts as written
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      // WriteData takes a 32-bit size, so large buffers go out in pieces of at most 0x40000000
      // bytes; for example, 0x90000000 bytes are sent as 0x40000000, 0x40000000 and 0x10000000.
      uint32_t piece = size > 0x40000000 ? 0x40000000 : static_cast<uint32_t>(size);
      uint32_t written = 0;
      HRESULT hr = extract_->WriteData(p, piece, &written);
      // A success code other than S_OK, such as S_FALSE, is turned into E_FAIL so that the library
      // sees a failure.
      if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
      p += piece;
      size -= piece;
    }
    return S_OK;
  }
  HRESULT GetPassword(std::u16string* password) override { return HostPassword(host_, password); }

 private:
  win::ComPtr<ISfxArchiveExtractCallback> extract_;
  IUnknown* host_;
};

// The host must be set through SetCallback before Open, because Open passes host_ to the open
// callback. GetItemsInfo, GetItemProperty and ExtractItems read the archive_ that a successful
// Open leaves behind.
class CQuzSfx final : public jx::ObjectBase, public ISfxModuleBase, public ISfxModuleReadFile, public ISfxModuleCallback {
 public:
  // Resetting archive_ first ensures it is closed before openCallback_, which it uses, is
  // destroyed. This also releases the host reference taken in SetCallback.
  ~CQuzSfx() override {
    archive_.reset();
    if (host_) host_->Release();
  }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {InterfaceRow{&IID_ISfxModuleBase, static_cast<ISfxModuleBase*>(this)},
                                        InterfaceRow{&IID_ISfxModuleReadFile, static_cast<ISfxModuleReadFile*>(this)},
                                        InterfaceRow{&IID_ISfxModuleCallback, static_cast<ISfxModuleCallback*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // ISfxModuleBase
  HRESULT Open(const WCHAR* path) override {
    if (!path) return E_INVALIDARG;
    try {
      // The old archive is dropped before anything else, so a failed Open leaves no archive open
      // and the item count at 0.
      archive_.reset();
      std::string native = win::Utf16ToUtf8(path);
      char real[PATH_MAX];
      // Resolving links places the volume parts beside the real file. If realpath fails, the
      // converted path is used as it stands.
      if (realpath(native.c_str(), real)) native = real;
      std::unique_ptr<quz::FdFile> f;
      HRESULT hr = quz::FdFile::Open(native, false, &f);
      if (hr != S_OK) return hr;
      auto cb = std::make_unique<C7ZOpenCallback>(host_, native);
      auto a = std::make_unique<quz::Archive>();
      hr = a->Open(std::move(f), cb.get());
      if (hr != S_OK) return hr;
      // The callback and the archive are stored only after both succeed; on an earlier return, the
      // unique_ptrs free them.
      openCallback_ = std::move(cb);
      archive_ = std::move(a);
      return S_OK;
    } catch (...) {
      // Any exception becomes the code 1, which callers comparing against S_OK treat as failure.
      return 1;
    }
  }
  HRESULT GetItemsInfo(SfxItemsInfo* buffer, uint32_t* count) override {
    if (!count) return E_INVALIDARG;
    uint32_t items = archive_ ? static_cast<uint32_t>(archive_->items().size()) : 0;
    if (!buffer) {
      *count = items;
      return S_OK;
    }
    // The caller's *count records are cleared before the size check, so a buffer that is too short
    // comes back zeroed together with the code 1.
    std::memset(buffer, 0, sizeof(SfxItemsInfo) * *count);
    if (*count < items) return 1;
    for (uint32_t i = 0; i < items; ++i) {
      const quz::Item& it = archive_->items()[i];
      SfxItemsInfo& r = buffer[i];
      // The directory flag is added to the stored attributes even when the item's own attributes
      // lack it.
      r.attributes = it.attributes | (it.isDir ? quz::kAttribDirectory : 0);
      r.creationTime = it.ctime;
      r.lastAccessTime = it.atime;
      r.lastWriteTime = it.mtime;
      // The 64-bit size is split into halves; for example, 0x100000002 gives sizeHigh 1 and
      // sizeLow 2.
      r.sizeHigh = static_cast<uint32_t>(it.size >> 32);
      r.sizeLow = static_cast<uint32_t>(it.size);
      // A longer path is cut inside the field and stays terminated.
      size_t n = std::min<size_t>(it.path.size(), 259);
      std::memcpy(r.path, it.path.data(), n * sizeof(WCHAR));
      r.path[n] = 0;
    }
    return 0;
  }

  // ISfxModuleReadFile
  HRESULT GetPropertyCount(uint32_t* count) override {
    if (!count) return E_INVALIDARG;
    *count = static_cast<uint32_t>(std::size(kListed));
    return S_OK;
  }
  HRESULT GetPropertyInfo(uint32_t index, PROPID* id) override {
    // Indices run from 0 to 10 over kListed.
    if (!id || index >= std::size(kListed)) return E_INVALIDARG;
    *id = kListed[index];
    return S_OK;
  }
  HRESULT GetItemCount(uint32_t* count) override {
    if (!count) return E_INVALIDARG;
    *count = archive_ ? static_cast<uint32_t>(archive_->items().size()) : 0;
    return S_OK;
  }
  HRESULT GetItemProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    if (!value) return E_INVALIDARG;
    // The value is initialized before the index check, so a bad index, an unknown id or an empty
    // path leaves VT_EMPTY.
    win::PropVariantInit(value);
    if (!archive_ || index >= archive_->items().size()) return E_INVALIDARG;
    const quz::Item& it = archive_->items()[index];
    auto u64 = [&](uint64_t v) {
      value->vt = win::VT_UI8;
      value->uhVal.QuadPart = v;
    };
    auto flag = [&](bool b) {
      value->vt = win::VT_BOOL;
      value->boolVal = b ? win::VARIANT_TRUE : win::VARIANT_FALSE;
    };
    auto time = [&](const win::FILETIME& t) {
      value->vt = win::VT_FILETIME;
      value->filetime = t;
    };
    switch (id) {
      case kpidPath:
        if (it.path.empty()) break;
        // vt is set only after the allocation succeeds, so an out-of-memory result leaves the
        // value empty.
        value->bstrVal = win::SysAllocStringLen(it.path.data(), static_cast<win::UINT>(it.path.size()));
        if (!value->bstrVal) return E_OUTOFMEMORY;
        value->vt = win::VT_BSTR;
        break;
      // kpidIsDir is not in kListed but is still answered.
      case kpidIsDir: flag(it.isDir); break;
      case kpidSize: u64(it.size); break;
      case kpidPackSize: u64(it.packedSize); break;
      case kpidAttrib:
        value->vt = win::VT_UI4;
        value->ulVal = it.attributes;
        break;
      case kpidCTime: time(it.ctime); break;
      case kpidATime: time(it.atime); break;
      case kpidMTime: time(it.mtime); break;
      case kpidEncrypted: flag(it.encrypted()); break;
      case kpidSplitBefore: flag(it.splitBefore); break;
      case kpidSplitAfter: flag(it.splitAfter); break;
      // Items without data report a chunk size of 0.
      case kpidChunkSize: u64(it.hasData ? it.chunkSize : 0); break;
      default: break;
    }
    return S_OK;
  }
  HRESULT ExtractItems(const uint32_t* indices, uint32_t count) override {
    if (!archive_) return E_FAIL;
    try {
      const auto& items = archive_->items();
      std::vector<uint32_t> order;
      // The pair (nullptr, 0xFFFFFFFF) selects every item in index order. A null pointer with
      // count 0 gives an empty list.
      if (!indices && count == 0xFFFFFFFF) {
        order.resize(items.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      } else {
        // Every index is checked before any callback runs, so one bad index extracts nothing.
        if (!indices && count) return E_INVALIDARG;
        order.assign(indices, indices + count);
        for (uint32_t i : order)
          if (i >= items.size()) return E_INVALIDARG;
      }
      auto base = Ask<ISfxArchiveBaseCallback>(host_, IID_ISfxArchiveBaseCallback);
      auto extract = Ask<ISfxArchiveExtractCallback>(host_, IID_ISfxArchiveExtractCallback);
      uint64_t total = 0;
      // The total sums the unpacked sizes of the chosen items; an index listed twice is counted
      // twice.
      for (uint32_t i : order) total += items[i].size;
      if (base) base->SetTotal(total);
      // One stream serves every item, both as the data sink and as the password source.
      C7ZOutStream out(host_);
      for (uint32_t i : order) {
        const quz::Item& it = items[i];
        // Without an extract callback, every item is decoded and its bytes are discarded. A
        // failure code stops the run, while another success code, such as S_FALSE, skips the item
        // and still reports kResultOk.
        HRESULT hr = extract ? extract->PrepareItem(i, 0) : S_OK;
        if (FAILED(hr)) return hr;
        int32_t result = quz::kResultOk;
        if (hr == S_OK) {
          // Items with a piece in another volume part are not decoded and are reported as
          // unavailable.
          if (it.splitBefore || it.splitAfter) {
            result = kResultUnavailable;
          } else {
            hr = archive_->Extract(i, &out, &out, &result);
            if (hr == S_FALSE) return S_FALSE;  // no coder chain for the item
            if (FAILED(hr)) return hr;  // the host drops the item's output
          }
        }
        // A result is reported for every item, whether it was skipped, unavailable or extracted.
        if (base) {
          hr = base->SetOperationResult(result);
          if (FAILED(hr)) return hr;
        }
      }
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // ISfxModuleCallback
  HRESULT SetCallback(IUnknown* host) override {
    // AddRef comes before Release, so passing the current host again cannot drop its last
    // reference; null detaches the host.
    if (host) host->AddRef();
    if (host_) host_->Release();
    host_ = host;
    return S_OK;
  }

 private:
  IUnknown* host_ = nullptr;
  // Owns the callback that archive_ calls back into.
  std::unique_ptr<C7ZOpenCallback> openCallback_;
  std::unique_ptr<quz::Archive> archive_;  // closed before the callback it points to
};

}  // namespace

HRESULT CreateSfxObject(const GUID* classId, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (!classId || !(*classId == CLSID_SfxQuzReader)) return E_NOTIMPL;
  auto* o = new (std::nothrow) CQuzSfx;
  if (!o) return E_OUTOFMEMORY;
  // The single reference goes to the caller; the object is handed out as its ISfxModuleBase
  // pointer.
  o->AddRefImpl();
  *object = static_cast<ISfxModuleBase*>(o);
  return S_OK;
}

}  // namespace NQuzSfx
