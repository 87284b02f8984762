// The property-sheet handler: every plug-in with a page object may add pages.
#include "jextorshl.h"

#include <win/memory.h>

namespace jextorshl {
namespace {

// Takes one page object from each plug-in that supplies one during Initialize, then asks each of
// them for pages in AddPages; the objects are held until destruction.
class PropertySheet final : public IShellExtInit, public IShellPropSheetExt, public jx::ObjectBase {
 public:
  // Releases each object collected in Initialize.
  ~PropertySheet() {
    for (IUnknown* o : objects_) o->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IShellExtInit, static_cast<IShellExtInit*>(this)},
                                        {&IID_IShellPropSheetExt, static_cast<IShellPropSheetExt*>(this)}},
                                       jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // Gives E_FAIL when IntegrateShell is off, and E_INVALIDARG when the selection has no file list
  // or no plug-in gives a page object. The HDROP is valid only inside this call, since LockedDrop
  // unlocks and releases it on return.
  HRESULT Initialize(LPCITEMIDLIST, IDataObject* data, HKEY) override {
    try {
      if (!ShellSwitch(u"IntegrateShell", 1)) return E_FAIL;
      LockedDrop locked(data);
      HDROP drop = locked.get();
      if (!drop) return E_INVALIDARG;
      unsigned count = DiscoverShellPlugins();
      for (unsigned i = 0; i < count; ++i) {
        IUnknown* object = nullptr;
        if (CreatePluginObject(i, &CLSID_QV3ExtPropertySheet, reinterpret_cast<void**>(&object)) == 0 && object)
          objects_.push_back(object);
      }
      if (ShellSwitch(u"IntegrateShell", 1)) {
        for (IUnknown* object : objects_) {
          IQV3PropertyHandlerExt* sheet = nullptr;
          // Objects without the page interface stay in objects_ and still count toward the S_OK
          // below, but they are not initialised.
          if (object->QueryInterface(IID_IQV3PropertyHandlerExt, reinterpret_cast<void**>(&sheet)) != S_OK || !sheet)
            continue;
          sheet->Initialize(drop);
          sheet->Release();
        }
      }
      // The result depends on how many objects were collected, not on any sheet->Initialize
      // result.
      return objects_.empty() ? E_INVALIDARG : S_OK;
    } catch (...) {
      // Any exception, such as a failed push_back, becomes E_OUTOFMEMORY, so none crosses the COM
      // boundary.
      return E_OUTOFMEMORY;
    }
  }

  // S_OK once a plug-in was asked for pages; S_FALSE when there is none to ask.
  HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) override {
    if (objects_.empty()) return S_FALSE;
    for (IUnknown* object : objects_) {
      IQV3PropertyHandlerExt* sheet = nullptr;
      if (object->QueryInterface(IID_IQV3PropertyHandlerExt, reinterpret_cast<void**>(&sheet)) != S_OK || !sheet)
        continue;
      sheet->AddPages(addPage, lParam);
      sheet->Release();
    }
    return S_OK;
  }
  HRESULT ReplacePage(UINT, LPFNADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }

 private:
  ModuleLockHolder lock_;
  std::vector<IUnknown*> objects_;
};

}  // namespace

// The reference from NewObject is dropped after QueryInterface, so only the reference handed out
// through *out remains.
HRESULT CreatePropertySheet(REFIID riid, void** out) {
  auto* object = jx::NewObject<PropertySheet>();
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace jextorshl
