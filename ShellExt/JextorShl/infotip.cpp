// The info tip of an archive: the first plug-in whose tip object loads the file gives it.
#include "jextorshl.h"

namespace jextorshl {
namespace {

// Load creates a tip object for every plug-in and keeps all of them, then offers the file to each
// in plug-in order until one accepts. GetInfoTip then asks the same objects in the same order.
class InfoExt final : public IPersistFile, public IQueryInfo, public jx::ObjectBase {
 public:
  ~InfoExt() {
    for (IUnknown* o : objects_) o->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, riid, out,
        {{&IID_IPersistFile, static_cast<IPersistFile*>(this)}, {&IID_IQueryInfo, static_cast<IQueryInfo*>(this)}},
        jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IPersistFile
  HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT Load(LPCWSTR path, DWORD mode) override {
    try {
      // Both switches default to on and are read from the settings file on each call.
      if (!ShellSwitch(u"IntegrateShell", 1) || !ShellSwitch(u"ShowTipInfo", 1)) return E_FAIL;
      unsigned count = DiscoverShellPlugins();
      for (unsigned i = 0; i < count; ++i) {
        IUnknown* object = nullptr;
        // Every created object is kept, including those whose Load will later fail, so that
        // GetInfoTip can still ask them.
        if (CreatePluginObject(i, &CLSID_QV3ExtInfoTip, reinterpret_cast<void**>(&object)) == 0 && object)
          objects_.push_back(object);
      }
      if (ShellSwitch(u"IntegrateShell", 1)) {
        for (IUnknown* object : objects_) {
          IQV3QuzInfoExt* tip = nullptr;
          if (object->QueryInterface(IID_IQV3QuzInfoExt, reinterpret_cast<void**>(&tip)) != S_OK || !tip) continue;
          HRESULT hr = tip->Load(path, mode);
          tip->Release();
          // The first object that returns S_OK ends the loop; objects after it are never given the
          // file.
          if (hr == S_OK) return S_OK;
        }
      }
      // When no object accepted the file, Load still reports S_OK if any object exists, and
      // E_NOTIMPL only when no plug-in object was created.
      return objects_.empty() ? E_NOTIMPL : S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT Save(LPCWSTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetCurFile(LPWSTR*) override { return E_NOTIMPL; }

  // IQueryInfo: objects whose Load failed are asked too.
  HRESULT GetInfoTip(DWORD flags, WCHAR** tip) override {
    if (!tip) return E_INVALIDARG;
    *tip = nullptr;
    // *tip was set to null first, so it stays null unless an object fills it.
    for (IUnknown* object : objects_) {
      IQV3QuzInfoExt* info = nullptr;
      if (object->QueryInterface(IID_IQV3QuzInfoExt, reinterpret_cast<void**>(&info)) != S_OK || !info) continue;
      HRESULT hr = info->GetInfoTip(flags, tip);
      info->Release();
      // The tip comes from the first object that returns S_OK.
      if (hr == S_OK) return S_OK;
    }
    return E_NOTIMPL;
  }
  HRESULT GetInfoFlags(DWORD*) override { return E_NOTIMPL; }

 private:
  ModuleLockHolder lock_;
  std::vector<IUnknown*> objects_;
};

}  // namespace

HRESULT CreateInfoExt(REFIID riid, void** out) {
  auto* object = jx::NewObject<InfoExt>();
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace jextorshl
