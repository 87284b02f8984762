// The shell plug-in list: found once per process in the "ShellExt" folder beside the server,
// sorted by priority, kept until detach. The shell settings of "ShlExt.ini".
#include "jextorshl.h"

#include <win/env.h>
#include <win/file.h>
#include <win/memory.h>
#include <win/module.h>
#include <win/path.h>
#include <win/profile.h>
#include <win/string.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace jextorshl {
namespace {

// One loaded plug-in: its root object (held until ReleaseShellPlugins), the module it came from,
// the exported factory through which CreatePluginObject asks for further objects, and the ID that
// keeps a second copy of the same plug-in out of the list.
struct ShellPluginRecord {
  IQV3Ext* root = nullptr;
  HMODULE module = nullptr;
  PFN_ShellPluginQueryInterface factory = nullptr;
  GUID id{};
};

// Filled under the lock by the first caller that finds a plug-in, then only read; readers after
// the fill need no lock. Never destroyed: detach (an ELF destructor) still walks it after the
// library's static objects are gone.
std::mutex& g_discovery = *new std::mutex;
std::vector<ShellPluginRecord>& g_plugins = *new std::vector<ShellPluginRecord>;
// Stays zero until a discovery that found at least one plug-in has sorted the list; the release
// store pairs with the acquire loads, so a reader that sees a count also sees the filled, sorted
// vector.
std::atomic<unsigned> g_count{0};

// A DLL becomes a record only if it exports "QueryInterface", that factory gives a root for
// CLSID_QV3Ext, and the root reports a non-null ID not already listed; every other outcome
// releases what was taken and unloads the module. Called only while g_discovery is held.
void load_shell_plugin(const std::u16string& path) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return;
  auto factory = reinterpret_cast<PFN_ShellPluginQueryInterface>(GetProcAddress(module, "QueryInterface"));
  if (!factory) {
    FreeLibrary(module);
    return;
  }
  void* out = nullptr;
  if (factory(&CLSID_QV3Ext, &out) != 0 || !out) {
    FreeLibrary(module);
    return;
  }
  auto* root = static_cast<IQV3Ext*>(out);
  // If GetID leaves this untouched, the GUID_NULL test below rejects the plug-in.
  GUID id = GUID_NULL;
  root->GetID(&id);
  bool duplicate = std::any_of(g_plugins.begin(), g_plugins.end(),
                               [&](const ShellPluginRecord& r) { return std::memcmp(&r.id, &id, sizeof id) == 0; });
  if (id == GUID_NULL || duplicate) {
    root->Release();
    FreeLibrary(module);
    return;
  }
  g_plugins.push_back({root, module, factory, id});
}

}  // namespace

unsigned DiscoverShellPlugins() {
  // Fast path without the lock once a count has been published.
  if (unsigned n = g_count.load(std::memory_order_acquire)) return n;
  std::lock_guard g(g_discovery);
  // A thread that waited on the lock finds the list already filled and returns it without a
  // rescan. When a scan found nothing, both the list and the count stay empty, so the next call
  // scans the folder again.
  if (!g_plugins.empty()) return static_cast<unsigned>(g_plugins.size());
  std::u16string folder = ModulePath();
  size_t slash = folder.rfind(u'\\');
  if (slash == std::u16string::npos) return 0;
  // For example, a server at C:\App\JextorShl.dll gives the folder C:\App\ShellExt.
  folder = folder.substr(0, slash + 1) + u"ShellExt";
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((folder + u"\\*.dll").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) load_shell_plugin(folder + u"\\" + found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  // Lower GetPriority comes first, and the stable sort keeps the folder's enumeration order among
  // equal priorities. Indices given to CreatePluginObject refer to this sorted order.
  std::stable_sort(g_plugins.begin(), g_plugins.end(), [](const ShellPluginRecord& a, const ShellPluginRecord& b) {
    return a.root->GetPriority() < b.root->GetPriority();
  });
  g_count.store(static_cast<unsigned>(g_plugins.size()), std::memory_order_release);
  return static_cast<unsigned>(g_plugins.size());
}

int CreatePluginObject(unsigned index, const GUID* classId, void** out) {
  // An index out of range, or any index before a count is published, returns 1; callers test for
  // 0, so this counts as failure.
  if (index >= g_count.load(std::memory_order_acquire)) return 1;
  return g_plugins[index].factory(classId, out);
}

// Drops only the root references; modules, factories and the count stay, and the records remain in
// the vector.
void ReleaseShellPlugins() {
  std::lock_guard g(g_discovery);
  for (auto& record : g_plugins) {
    if (record.root) record.root->Release();
    record.root = nullptr;
  }
}

// Reads key from section INI of ShlExt.ini in the user's application-data folder under "Jextor
// Driver", creating that folder if needed; any nonzero number counts as on, and a missing file or
// key gives defaultValue.
bool ShellSwitch(const WCHAR* key, int defaultValue) {
  WCHAR path[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path) != S_OK) path[0] = 0;
  PathAppendW(path, u"Jextor Driver");
  if (!PathIsDirectoryW(path)) SHCreateDirectoryExW(nullptr, path, nullptr);
  PathAppendW(path, u"ShlExt.ini");
  return GetPrivateProfileIntW(u"INI", key, defaultValue, path) != 0;
}

// Asks for the file list as CF_HDROP in global memory; *medium is zeroed before the call so it
// holds no stale data when GetData fails.
HRESULT GetHDrop(IDataObject* data, STGMEDIUM* medium) {
  if (!data) return E_INVALIDARG;
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  *medium = STGMEDIUM{};
  return data->GetData(&format, medium);
}

// held_ records that the medium must be released; drop_ stays null when getting the data or
// locking it fails, and get() then gives null.
LockedDrop::LockedDrop(IDataObject* data) {
  held_ = SUCCEEDED(GetHDrop(data, &medium_));
  if (held_) drop_ = GlobalLock(medium_.hGlobal);
}

// Unlocks before releasing, so the memory is not freed while still locked.
LockedDrop::~LockedDrop() {
  if (drop_) GlobalUnlock(medium_.hGlobal);
  if (held_) ReleaseStgMedium(&medium_);
}

}  // namespace jextorshl
