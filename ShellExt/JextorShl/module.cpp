// The module object, the class factories and the COM server exports of JextorShl.dll.
#include "jextorshl.h"

#include <win/module.h>
#include <win/resource.h>
#include <win/string.h>

#include <atomic>
#include <vector>

namespace jextorshl {
namespace {

// The server's lock count, raised by every live object, every factory and LockServer(TRUE).
// DllCanUnloadNow allows unloading only at zero.
std::atomic<LONG> g_locks{0};
HMODULE g_instance = nullptr;
HBITMAP g_unchecked = nullptr;
HBITMAP g_checked = nullptr;
std::atomic<bool> g_perUser{false};

HMODULE own_module() {
  HMODULE self = nullptr;
  // FROM_ADDRESS with this function's address finds the DLL that contains it. UNCHANGED_REFCOUNT
  // avoids an extra reference that would keep the DLL loaded.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_module), &self);
  return self;
}

// The second copy shows the inverted colours: the "checked" picture of the menu items.
void load_bitmaps() {
  g_unchecked = LoadBitmapW(g_instance, MAKEINTRESOURCEW(201));
  // The same bitmap is loaded a second time so that inverting it leaves g_unchecked untouched.
  HBITMAP second = LoadBitmapW(g_instance, MAKEINTRESOURCEW(201));
  if (!second) return;
  BITMAP info{};
  if (GetObjectW(second, sizeof info, &info) == 0) {
    DeleteObject(second);
    return;
  }
  // The buffer holds bmWidthBytes × bmHeight bytes. Only the n bytes that GetBitmapBits returned
  // are inverted and written back; for example, 0x0F becomes 0xF0.
  std::vector<uint8_t> bits(static_cast<size_t>(info.bmWidthBytes) * static_cast<size_t>(info.bmHeight));
  LONG n = GetBitmapBits(second, static_cast<LONG>(bits.size()), bits.data());
  for (LONG i = 0; i < n; ++i) bits[static_cast<size_t>(i)] = static_cast<uint8_t>(~bits[static_cast<size_t>(i)]);
  SetBitmapBits(second, static_cast<DWORD>(n), bits.data());
  g_checked = second;
}

__attribute__((constructor)) void on_attach() {
  // g_instance must be set before load_bitmaps, because LoadBitmapW loads from it.
  g_instance = own_module();
  load_bitmaps();
}

__attribute__((destructor)) void on_detach() {
  if (g_unchecked) DeleteObject(g_unchecked);
  if (g_checked) DeleteObject(g_checked);
  // The handles are cleared so that later calls to the bitmap getters return nullptr.
  g_unchecked = g_checked = nullptr;
  ReleaseShellPlugins();
}

using Creator = HRESULT (*)(REFIID riid, void** out);

// One factory per class; it holds a module lock like every object of the server.
class ClassFactory final : public IClassFactory, public jx::ObjectBase {
 public:
  explicit ClassFactory(Creator create) : create_(create) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IClassFactory, this}}, jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // *out is set to null before any check, so every failure leaves it null.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Aggregation is not supported.
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      return create_(riid, out);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  // Adjusts the same counter that the objects hold.
  HRESULT LockServer(BOOL lock) override {
    if (lock) ModuleLock();
    else ModuleUnlock();
    return S_OK;
  }

 private:
  ModuleLockHolder lock_;
  Creator create_;
};

struct ClassRow {
  const CLSID* clsid;
  Creator create;
};
// Maps each CLSID to its creator; DllGetClassObject searches it in order.
const ClassRow kClasses[] = {
    {&CLSID_CExplorerContextMenu, CreateExplorerContextMenu}, {&CLSID_CJextorInfoExt, CreateInfoExt},
    {&CLSID_CDragDropContextMenu, CreateDragDropContextMenu}, {&CLSID_CJextorPropertySheet, CreatePropertySheet},
    {&CLSID_CJextorDropHandler, CreateDropHandler},           {&CLSID_CJextorOverIcon, CreateOverIcon},
};

}  // namespace

void ModuleLock() { g_locks.fetch_add(1); }
void ModuleUnlock() { g_locks.fetch_sub(1); }
LONG ModuleLockCount() { return g_locks.load(); }
HMODULE ModuleInstance() { return g_instance; }
HBITMAP UncheckedBitmap() { return g_unchecked; }
HBITMAP CheckedBitmap() { return g_checked; }
bool PerUserRegistration() { return g_perUser.load(); }
void SetPerUserRegistration(bool on) { g_perUser.store(on); }

std::u16string ModulePath() {
  WCHAR path[MAX_PATH * 4] = {};
  DWORD n = GetModuleFileNameW(g_instance, path, MAX_PATH * 4);
  // A result that fills the whole buffer may be cut short, so it is returned as empty, as is a
  // failure (n = 0).
  return std::u16string(path, n < MAX_PATH * 4 ? n : 0);
}

}  // namespace jextorshl

using namespace jextorshl;

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    for (const auto& row : kClasses) {
      if (*row.clsid != clsid) continue;
      // A new factory is made for each request. Its Release leaves the caller with the only
      // reference.
      auto* factory = jx::NewObject<ClassFactory>(row.create);
      HRESULT hr = factory->QueryInterface(riid, out);
      factory->Release();
      return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  try {
    return RegisterServer();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  try {
    return UnregisterServer();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllInstall(BOOL install, const WCHAR* commandLine) {
  // Only "user" exactly (any case, nothing more) registers per user.
  if (commandLine && CompareNoCase(commandLine, u"user") == 0) SetPerUserRegistration(true);
  // The per-user flag is set before either branch, so it applies to registering and unregistering
  // alike.
  if (!install) return DllUnregisterServer();
  HRESULT hr = DllRegisterServer();
  // A failed registration is rolled back by unregistering, and the original failure code is
  // returned.
  if (FAILED(hr)) DllUnregisterServer();
  return hr;
}
