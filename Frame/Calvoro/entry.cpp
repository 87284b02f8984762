// The library entry, the load gate and the order in which the mount services come up and go down.
#include "callback.h"

#include <bridge/bridge.h>
#include <ui/ui.h>
#include <driverservice.h>
#include <win/security.h>
#include <win/service.h>

namespace calvoro {

namespace {

constexpr const WCHAR* kRefuseMutex = u"{5A2AABB6-09C8-4cbd-89A4-D3A4BD71B8CA}";
constexpr const WCHAR* kOwnedMutex = u"{5A2AABB6-09C8-4cbd-89A4-D3A4BD71B900}";

HANDLE g_ownedMutex = nullptr;

struct CoreBinder {
  HMODULE library = nullptr;
  NQVCore::PFN_QueryInterface entry = nullptr;
  NQVCore::IQVCore* core = nullptr;
  HRESULT opened = E_FAIL;  // the driver's control device
};
CoreBinder* g_binder = nullptr;
std::mutex g_binderLock;

std::u16string plugin_path() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&plugin_path), &self);
  WCHAR path[MAX_PATH] = {};
  if (!self || !GetModuleFileNameW(self, path, MAX_PATH)) return {};
  return path;
}

// Loads JXKernel from the parent of the "Frame" folder and opens the driver.
CoreBinder* bind_core() {
  std::lock_guard g(g_binderLock);
  if (g_binder) return g_binder;
  g_binder = new CoreBinder;
  std::u16string folder = InstallFolder();
  if (folder.empty()) {
    ShowBox(u"Please don't remove Calvoro.dll to other directory!", u"", MB_OK);
    return g_binder;
  }
  std::u16string path = folder + u"JXKernel.dll";
  g_binder->library = LoadLibraryW(path.c_str());
  if (g_binder->library)
    g_binder->entry = reinterpret_cast<NQVCore::PFN_QueryInterface>(GetProcAddress(g_binder->library, "QueryInterface"));
  if (!g_binder->entry) {
    WCHAR text[64];
    wsprintfW(text, u"Load JXKernel.dll failed, errorcode = %d", static_cast<int>(GetLastError()));
    ShowBox(std::u16string(text) + u"\n" + path, u"Jextor Driver", MB_OK);
    return g_binder;
  }
  ClearModuleCacheFiles();
  if (g_binder->entry(&NQVCore::CLSID_QVCore, reinterpret_cast<void**>(&g_binder->core)) != S_OK) g_binder->core = nullptr;
  if (g_binder->core) g_binder->opened = g_binder->core->OpenDriver();
  return g_binder;
}

// Why the mount services did not come up, for the host's message: the thread's error object.
void tell_refusal(const std::u16string& why) {
  ComPtr<ICreateErrorInfo> made;
  ComPtr<IErrorInfo> info;
  if (CreateErrorInfo(made.put()) == S_OK && made->SetDescription(why.c_str()) == S_OK &&
      made->QueryInterface(IID_IErrorInfo, info.put_void()) == S_OK)
    SetErrorInfo(0, info.get());
}

std::u16string service_refusal(const jxsetup::DriverFileFailure& failure) {
  if (failure.path.empty()) return Text(u"NoDrvSvc", u"The virtual drive driver's service did not start.");
  std::u16string folder = failure.path.substr(0, failure.path.find_last_of(u'\\'));
  if (failure.error == ERROR_DISK_FULL || failure.error == ERROR_HANDLE_DISK_FULL)
    return Format(Text(u"DiskFullAt", u"The disk is full at %s."), ui::NativePathText(folder));
  return Format(Text(u"NoWriteAt", u"%s cannot be written: "), ui::NativePathText(failure.path)) +
         SystemText(HRESULT_FROM_WIN32(failure.error));
}

void sweep_stale_drives() {
  for (WCHAR l = u'C'; l <= u'Z'; ++l)
    if (CoreUnitIsVirtualDrive(l) == 0) CoreUnitNotifyRemoved(l);
}

void publish_index_path() {
  std::u16string folder = CIniSettings().AppData();
  if (folder.empty()) return;
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  // The index engine reads the variable natively.
  std::string native;
  if (detail::native_path_of(folder.c_str(), &native)) setenv("QUORVEL3_INDEXPATH", native.c_str(), 1);
}

}  // namespace

std::u16string InstallFolder() {
  WCHAR path[MAX_PATH] = {};
  std::u16string self = plugin_path();
  if (self.empty() || self.size() >= MAX_PATH) return {};
  std::copy(self.begin(), self.end(), path);
  // Drop the file name, then the "Frame" folder; a path without that parent is refused.
  if (!PathRemoveFileSpecW(path) || !wcschr(path, u'\\') || !PathRemoveFileSpecW(path)) return {};
  std::u16string out = path;
  if (out.empty()) return {};
  if (out.back() != u'\\') out += u'\\';
  return out;
}

NQVCore::IQVCore* Core() {
  std::lock_guard g(g_binderLock);
  return g_binder ? g_binder->core : nullptr;
}

HRESULT CoreUnitIsVirtualDrive(WCHAR letter) {
  NQVCore::PFN_QueryInterface entry = nullptr;
  {
    std::lock_guard g(g_binderLock);
    entry = g_binder ? g_binder->entry : nullptr;
  }
  if (!entry) return E_FAIL;
  ComPtr<NQVCore::IQVCoreUnit> unit;
  if (entry(&NQVCore::CLSID_QVCoreUnit, unit.put_void()) != S_OK || !unit) return E_FAIL;
  return unit->IsVirtualDrive(letter);
}

void CoreUnitNotifyRemoved(WCHAR letter) {
  NQVCore::PFN_QueryInterface entry = nullptr;
  {
    std::lock_guard g(g_binderLock);
    entry = g_binder ? g_binder->entry : nullptr;
  }
  ComPtr<NQVCore::IQVCoreUnit> unit;
  if (entry && entry(&NQVCore::CLSID_QVCoreUnit, unit.put_void()) == S_OK && unit) unit->NotifyDriveRemoved(letter);
}

// ---- Services ------------------------------------------------------------------------------------

bool PrepareMountServices() {
  {
    // Windows starts the driver at boot; here this process hosts it, so it acts as administrator
    // for its own service calls.
    detail::set_admin_flag(true);
    int running = 0;
    bool ok = jxsetup::QueryDriverRunning(&running) == S_OK && running;
    // JXCommon.dll sits beside the program, in the parent of "Frame".
    jxsetup::DriverFileFailure failure;
    if (!ok) ok = jxsetup::EnsureDriverService(InstallFolder(), &failure) == S_OK;
    detail::set_admin_flag(false);
    if (!ok) {
      tell_refusal(service_refusal(failure));
      return false;
    }
  }
  detail::enable_drive_bridge();
  CoreBinder* b = bind_core();
  if (b->core && b->opened != S_OK) {
    // The driver runs in the process that started it: a running driver whose device is not here
    // is another instance's, which serves this user's drives.
    if (b->opened == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      tell_refusal(Text(u"OtherServer", u"Another instance (jxmount or JextorDriver) serves this user's drives: mount "
                                      u"through it, or end it first."));
    else
      tell_refusal(SystemText(b->opened));
    return false;
  }
  if (b->core) sweep_stale_drives();
  MountManager& m = MountManager::Instance();
  HistoryEntries();  // loads History.dat
  if (m.worker().Start() == 0) return false;
  // Before any mount: a drive must not show an archive that is about to be replaced.
  m.worker().QueueTask([] {
    if (MountManager* manager = MountManager::Existing()) manager->OfferKeptSaves();
  });
  return true;
}

void TearDownMountServices() {
  MountManager::Destroy();
  CoreBinder* b;
  {
    std::lock_guard g(g_binderLock);
    b = g_binder;
    g_binder = nullptr;
  }
  if (b) {
    if (b->core) b->core->Release();
    if (b->library) FreeLibrary(b->library);
    delete b;
  }
  DestroyHistory();
}

int PassLoadGate() {
  if (HANDLE refuse = OpenMutexW(SYNCHRONIZE, FALSE, kRefuseMutex)) {
    CloseHandle(refuse);
    return 0;
  }
  if (!g_ownedMutex) {
    SetLastError(0);
    HANDLE owned = CreateMutexW(nullptr, TRUE, kOwnedMutex);
    if (!owned) return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(owned);
      return 0;
    }
    g_ownedMutex = owned;
  }
  if (!PrepareMountServices()) {
    TearDownMountServices();
    return 0;
  }
  publish_index_path();
  return 1;
}

void UnloadPlugin() {
  if (g_ownedMutex) CloseHandle(g_ownedMutex);
  g_ownedMutex = nullptr;
  ReleaseLanguageModule();
  CloseSharedLists();
}

}  // namespace calvoro
