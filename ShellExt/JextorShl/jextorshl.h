// JextorShl.dll: the shell-extension server. It knows no command of its own: every object asks
// the shell plug-ins of the "ShellExt" folder beside it (namespace QV3Ext) for menu items, tips,
// pages and overlay decisions.
#pragma once

#include <jxcom.h>
#include <jxobject.h>
#include <qvshell.h>
#include <win/shell.h>

#include <string>
#include <vector>

namespace jextorshl {

using namespace win;
using namespace QV3Ext;

inline constexpr CLSID CLSID_CExplorerContextMenu =
    MakeGuid(0x46EA06B3, 0x866D, 0x4586, 0x8D, 0x9E, 0xA7, 0x37, 0xC8, 0xB8, 0xD9, 0x88);
inline constexpr CLSID CLSID_CJextorInfoExt =
    MakeGuid(0x84FAD04E, 0x2F5A, 0x4AEB, 0xB7, 0x50, 0xEB, 0x47, 0xC2, 0x35, 0xAD, 0xD9);
inline constexpr CLSID CLSID_CDragDropContextMenu =
    MakeGuid(0x689C3818, 0xD02D, 0x4154, 0x8B, 0x03, 0x87, 0xBE, 0x9F, 0xC4, 0x51, 0x42);
inline constexpr CLSID CLSID_CJextorPropertySheet =
    MakeGuid(0xACBDC9E0, 0xBB0D, 0x4C75, 0xA4, 0xB0, 0xC2, 0xDF, 0xCF, 0x35, 0xC5, 0x3D);
inline constexpr CLSID CLSID_CJextorDropHandler =
    MakeGuid(0xF204936E, 0x7A09, 0x451C, 0xAE, 0x88, 0x93, 0x85, 0x47, 0x6A, 0x83, 0x98);
inline constexpr CLSID CLSID_CJextorOverIcon =
    MakeGuid(0x368F461A, 0x56FB, 0x42A4, 0xA1, 0x38, 0x94, 0xF5, 0x2B, 0x98, 0xD1, 0x98);
inline constexpr GUID kAppId = MakeGuid(0x171E1BF4, 0xAECA, 0x45B8, 0xAA, 0xEE, 0x8A, 0x5C, 0x3A, 0x92, 0xE9, 0x9F);

// ---- Module (module.cpp) ------------------------------------------------------------------
// Every object of the six classes holds one lock from construction to destruction.
void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();
HMODULE ModuleInstance();
// The server's own Windows path.
std::u16string ModulePath();
// The menu bitmaps loaded at attach (checked may be nullptr).
HBITMAP UncheckedBitmap();
HBITMAP CheckedBitmap();
// The per-user flag that DllInstall sets.
bool PerUserRegistration();
void SetPerUserRegistration(bool on);

// Holds the module lock for an object's life.
struct ModuleLockHolder {
  ModuleLockHolder() { ModuleLock(); }
  ~ModuleLockHolder() { ModuleUnlock(); }
  ModuleLockHolder(const ModuleLockHolder&) = delete;
  ModuleLockHolder& operator=(const ModuleLockHolder&) = delete;
};

// ---- Plug-in host (plugins.cpp) -------------------------------------------------------------
// The number of plug-ins, discovering them first (once, under a lock) while the list is empty.
unsigned DiscoverShellPlugins();
// 1 when index is not below the count, else the plug-in's QueryInterface(classId, out).
int CreatePluginObject(unsigned index, const GUID* classId, void** out);
void ReleaseShellPlugins();
// Switches of section "INI" in "ShlExt.ini" of the settings folder (read afresh each time).
bool ShellSwitch(const WCHAR* key, int defaultValue);
// Asks the data object for CF_HDROP (TYMED_HGLOBAL).
HRESULT GetHDrop(IDataObject* data, STGMEDIUM* medium);

// A data object's CF_HDROP, locked while this lives; get() is nullptr when there is none.
class LockedDrop {
 public:
  explicit LockedDrop(IDataObject* data);
  ~LockedDrop();
  LockedDrop(const LockedDrop&) = delete;
  LockedDrop& operator=(const LockedDrop&) = delete;
  HDROP get() const { return drop_; }

 private:
  STGMEDIUM medium_{};
  bool held_ = false;
  HDROP drop_ = nullptr;
};

// ---- Class creators -------------------------------------------------------------------------
HRESULT CreateExplorerContextMenu(REFIID riid, void** out);
HRESULT CreateDragDropContextMenu(REFIID riid, void** out);
HRESULT CreateDropHandler(REFIID riid, void** out);
HRESULT CreateInfoExt(REFIID riid, void** out);
HRESULT CreateOverIcon(REFIID riid, void** out);
HRESULT CreatePropertySheet(REFIID riid, void** out);

// ---- Registration (register.cpp, desktop.cpp) ----------------------------------------------
HRESULT RegisterServer();
HRESULT UnregisterServer();
// The file managers' files; written after the registry part succeeded, removed at unregistration.
HRESULT WriteDesktopFiles();
HRESULT RemoveDesktopFiles();

}  // namespace jextorshl
