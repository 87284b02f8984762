/*
 * Implements the library's objects over the decisions of mountlogic: a menu object that turns a
 * dropped selection into items and starts the driver program for the chosen one, an overlay object
 * that marks folders listed as mount points, and the entry that creates them. Initialize builds
 * the Selection, and EnumItems records each item's action in actions_ in callback order.
 * GetHelpText and Invoke map the host's index back through that vector, so they act only after
 * EnumItems. The library state, the ini path and the kernel handle are each set up once and
 * reused.
 */
#include "olvenna.h"

#include <jxobject.h>
#include <kit/langmgr.h>
#include <qvcore.h>
#include <win/file.h>
#include <win/module.h>
#include <win/path.h>

#include <mutex>

namespace olvenna {

using namespace QV3Ext;

namespace {

// Shared by every object; call_once attaches it on first use from any thread, with this function's
// address, the library's file name, its language binding and the seven text keys.
shellplug::PluginLibrary& library() {
  static shellplug::PluginLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    shellplug::AttachPlugin(&lib, reinterpret_cast<const void*>(&library), u"Olvenna.dll", kit::LangBinder::Olvenna,
                            {u"RemovImg", u"InstImg", u"MNT_NEW", u"MNT_TO", u"QCKMNT", u"MNT_ANEW", u"Unmnt"});
  });
  return lib;
}

// Read once; env() reads the switches from this file on every call, so ini edits show in the next
// menu.
const std::u16string& ini_path() {
  static const std::u16string path = shellplug::ShlExtIniPath();
  return path;
}

class CMountMenuExt final : public jx::ObjectBase, public IQV3ShlMenuExt {
 public:
  ~CMountMenuExt() override {
    if (kernel_) FreeLibrary(kernel_);
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IQV3ShlMenuExt, static_cast<IQV3ShlMenuExt*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT Initialize(HDROP files) override {
    std::vector<std::u16string> paths = shellplug::DropPaths(files);
    // A new selection invalidates the indices handed out by an earlier EnumItems.
    actions_.clear();
    selection_ = Select(paths);
    return S_OK;
  }
  HRESULT EnumItems(MenuItemCallback callback, void* context) override {
    // Rebuilt each time so the value given to the callback is the item's position in actions_:
    // three map items get 0, 1 and 2.
    actions_.clear();
    if (!callback) return S_OK;
    for (const MenuItem& item : BuildItems(selection_, env())) {
      int value = static_cast<int>(actions_.size());
      actions_.push_back(item.action);
      callback(context, item.text.c_str(), item.orderKey, value);
    }
    return S_OK;
  }
  HRESULT GetHelpText(BSTR* text, int index) override {
    // A bad index returns S_OK and leaves text alone; an empty help text, as for quick map, also
    // keeps the host's text.
    if (!text || index < 0 || static_cast<size_t>(index) >= actions_.size()) return S_OK;
    std::u16string help = HelpText(actions_[static_cast<size_t>(index)], selection_, env());
    if (!help.empty()) {
      SysFreeString(*text);
      *text = SysAllocString(help.c_str());
    }
    return S_OK;
  }
  HRESULT Invoke(int index) override {
    if (index < 0 || static_cast<size_t>(index) >= actions_.size()) return S_OK;
    MountMenuAction action = actions_[static_cast<size_t>(index)];
    // QuickMapFolder accepts an existing empty folder, so a failing CreateDirectoryW is not
    // checked; an empty result starts nothing.
    if (action == kQuickMap) {
      std::u16string folder = QuickMapFolder(selection_);
      if (folder.empty()) return S_OK;
      CreateDirectoryW(folder.c_str(), nullptr);
    }
    shellplug::StartProgram(CommandLine(library().installFolder + u"JextorDriver.exe", action, selection_),
                            WorkingFolder(action, selection_));
    return S_OK;
  }

 private:
  // Built on each call; the drive check keeps the kernel library in kernel_ and kernelTried_ of
  // this object.
  SelectionEnv env() {
    SelectionEnv e;
    e.switches = ReadSwitches(ini_path());
    e.isVirtualDrive = [this](WCHAR letter) {
      return IsVirtualDriveThrough(library().installFolder + u"JXKernel.dll", &kernel_, &kernelTried_, letter);
    };
    e.isMountPoint = [](const std::u16string& path) { return IsListedMountPoint(path) == S_OK; };
    e.driveType = [](const std::u16string& root) { return GetDriveTypeW(root.c_str()); };
    e.text = Text;
    return e;
  }

  Selection selection_;
  std::vector<MountMenuAction> actions_;
  HMODULE kernel_ = nullptr;
  bool kernelTried_ = false;
};

class CMountOverlayIcon final : public jx::ObjectBase, public IQV3MountOverlayIcon {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IQV3MountOverlayIcon, static_cast<IQV3MountOverlayIcon*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetOverlayInfo(WCHAR*, int, int*, DWORD*) override { return S_FALSE; }
  HRESULT GetOverlayPriority(int*) override { return S_FALSE; }
  HRESULT IsMemberOf(const WCHAR* path, DWORD attributes) override {
    // Files never get the overlay; a folder gets it when the list holds its exact path, within the
    // default wait.
    if (!path || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_FALSE;
    return IsListedMountPoint(path);
  }
};

}  // namespace

const std::u16string& InstallFolder() { return library().installFolder; }

std::u16string Text(const WCHAR* key, const WCHAR* english) {
  // The English text stays when the library's texts have no entry for key.
  std::u16string t = english;
  library().texts.Lookup(key, &t);
  return t;
}

bool IsVirtualDriveThrough(const std::u16string& kernelPath, HMODULE* kernel, bool* tried, WCHAR letter) {
  // One load attempt per tried flag; after a failed load every call returns false at once.
  if (!*tried) {
    *tried = true;
    *kernel = LoadLibraryW(kernelPath.c_str());
  }
  if (!*kernel) return false;
  auto entry = reinterpret_cast<HRESULT (*)(const GUID*, void**)>(GetProcAddress(*kernel, "QueryInterface"));
  // Freed and forgotten; *tried stays true, so it is not loaded again.
  if (!entry) {
    FreeLibrary(*kernel);
    *kernel = nullptr;
    return false;
  }
  void* object = nullptr;
  if (entry(&NQVCore::CLSID_QVCoreUnit, &object) != S_OK || !object) return false;
  auto* unit = static_cast<NQVCore::IQVCoreUnit*>(object);
  // 0 means a virtual drive; the unit is released before returning.
  bool result = unit->IsVirtualDrive(letter) == 0;
  unit->Release();
  return result;
}

int CreateObject(const GUID* classId, void** out) {
  // *out is cleared first, so every failure leaves it null.
  if (!out) return 1;
  *out = nullptr;
  if (!classId) return 1;
  // Attaches the library before any object exists.
  library();
  if (*classId == CLSID_QV3Ext)
    *out = static_cast<IQV3Ext*>(jx::NewObject<shellplug::RootObject>(100, MountShellPluginId));
  else if (*classId == CLSID_QV3ExtExplorerMenu) *out = static_cast<IQV3ShlMenuExt*>(jx::NewObject<CMountMenuExt>());
  else if (*classId == CLSID_QV3ExtOverlayIcon)
    *out = static_cast<IQV3MountOverlayIcon*>(jx::NewObject<CMountOverlayIcon>());
  // An unknown class id leaves *out null and gives 1.
  return *out ? 0 : 1;
}

}  // namespace olvenna
