// The overlay identifier: the first plug-in that supplies an overlay object decides, for as
// long as this object lives. Its icon is the server's own first icon group.
#include "jextorshl.h"

#include <algorithm>

namespace jextorshl {
namespace {

class OverIcon final : public IShellIconOverlayIdentifier, public jx::ObjectBase {
 public:
  ~OverIcon() {
    if (cached_) cached_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IShellIconOverlayIdentifier, this}}, jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) override {
    if (!cached_) {
      unsigned count = DiscoverShellPlugins();
      for (unsigned i = 0; i < count && !cached_; ++i) {
        void* object = nullptr;
        if (CreatePluginObject(i, &CLSID_QV3ExtOverlayIcon, &object) == 0) cached_ = static_cast<IQV3MountOverlayIcon*>(object);
      }
    }
    return cached_ ? cached_->IsMemberOf(path, attributes) : S_FALSE;
  }
  HRESULT GetOverlayInfo(LPWSTR iconFile, int cchMax, int* index, DWORD* flags) override {
    if (!iconFile || cchMax <= 0 || !index || !flags) return E_INVALIDARG;
    std::u16string self = ModulePath();
    // Cut, the path would name another file: a buffer too small gets nothing.
    if (self.empty() || self.size() >= static_cast<size_t>(cchMax)) {
      iconFile[0] = 0;
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy_n(self.data(), self.size(), iconFile);
    iconFile[self.size()] = 0;
    *index = 0;
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
  }
  HRESULT GetPriority(int* priority) override {
    if (!priority) return E_INVALIDARG;
    *priority = 92;
    return S_OK;
  }

 private:
  ModuleLockHolder lock_;
  IQV3MountOverlayIcon* cached_ = nullptr;
};

}  // namespace

HRESULT CreateOverIcon(REFIID riid, void** out) {
  auto* object = jx::NewObject<OverIcon>();
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace jextorshl
