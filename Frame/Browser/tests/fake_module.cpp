// A stand-in JXModule.dll whose archive lists the items of $JXFAKE_ITEMS ("path|path|..."; an
// empty entry is an item without path and name), for what real archives cannot show.
#include <qvmodule.h>
#include <win/string.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace win;
using namespace NQVModule;

// One object serves every interface it answers, so each pointer handed out shares refs_ and the
// same Release.
class FakeArchive final : public IQVModuleBase, public IQVModuleCallback, public IQVModuleReadFile {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // IUnknown maps to the IQVModuleBase base. An unknown riid leaves *out null and returns
    // E_NOTIMPL without touching refs_.
    if (riid == IID_IUnknown || riid == IID_IQVModuleBase) *out = static_cast<IQVModuleBase*>(this);
    else if (riid == IID_IQVModuleCallback) *out = static_cast<IQVModuleCallback*>(this);
    else if (riid == IID_IQVModuleReadFile) *out = static_cast<IQVModuleReadFile*>(this);
    else return E_NOTIMPL;
    ++refs_;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // The last Release drops the host taken in SetCallback before deleting the object, so a host
  // that is still held is released once.
  ULONG Release() override {
    ULONG left = --refs_;
    if (!left) {
      if (host_) host_->Release();
      delete this;
    }
    return left;
  }
  // Splits $JXFAKE_ITEMS at each '|'. "a||b" gives the items "a", "" and "b", and an unset or
  // empty variable gives one empty item. Items are appended, so a second Open adds to the list
  // from the first.
  HRESULT Open(const WCHAR*) override {
    std::string all = getenv("JXFAKE_ITEMS") ? getenv("JXFAKE_ITEMS") : "";
    size_t at = 0;
    for (;;) {
      size_t bar = all.find('|', at);
      items_.push_back(Utf8ToUtf16(all.substr(at, bar == std::string::npos ? std::string::npos : bar - at)));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return S_OK;
  }
  // AddRef comes before the old Release, so passing the host already held never lets its count
  // touch zero in between.
  HRESULT SetCallback(IUnknown* host) override {
    if (host) host->AddRef();
    if (host_) host_->Release();
    host_ = host;
    return S_OK;
  }
  HRESULT GetPropertyCount(ULONG* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetPropertyInfo(ULONG, PROPID* id) override {
    *id = 7;
    return S_OK;
  }
  HRESULT GetItemCount(ULONG* count) override {
    *count = static_cast<ULONG>(items_.size());
    return S_OK;
  }
  // An index past the items fails after PropVariantInit, so the value is left empty. Ids other
  // than these two, and id 3 on an item with no path, come back VT_EMPTY with S_OK.
  HRESULT GetItemProperty(ULONG index, PROPID id, PROPVARIANT* v) override {
    PropVariantInit(v);
    if (index >= items_.size()) return E_INVALIDARG;
    if (id == 3 && !items_[index].empty()) {
      v->vt = VT_BSTR;
      v->bstrVal = SysAllocString(items_[index].c_str());
    } else if (id == 6) {
      v->vt = VT_BOOL;
      v->boolVal = VARIANT_FALSE;
    }
    return S_OK;
  }
  HRESULT ExtractItems(const ULONG*, ULONG) override { return E_NOTIMPL; }
  HRESULT GetComment(void*, ULONG* size) override {
    *size = 0;
    return S_OK;
  }
  HRESULT TestItems(const ULONG*, ULONG) override { return E_NOTIMPL; }

 private:
  ULONG refs_ = 0;
  IUnknown* host_ = nullptr;
  std::vector<std::u16string> items_;
};

}  // namespace

// Only the two archive class ids make an object, and it starts with the one reference the caller
// owns.
extern "C" __attribute__((visibility("default"))) HRESULT QueryInterface(const GUID* classId, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (*classId != CLSID_QVArchiveQuz && *classId != CLSID_QVArchive7z) return E_NOTIMPL;
  auto* a = new FakeArchive;
  a->AddRef();
  *out = static_cast<IQVModuleBase*>(a);
  return S_OK;
}
