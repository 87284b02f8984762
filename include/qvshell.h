// Shell plug-ins (namespace QV3Ext): libraries in the "ShellExt" folder beside JextorShl.dll
// whose export "QueryInterface" (class id, out) creates one object with one reference for the
// caller and returns 0, or stores nullptr and returns 1 for a class it does not serve.
//
// Slot order is a contract: slots 0-2 are IUnknown's, the rest follow in declaration order.
// An object's QueryInterface answers IUnknown and its own interfaces, E_NOTIMPL (nullptr) else.
#pragma once

#include <jxcom.h>
#include <win/shell.h>

namespace QV3Ext {

using namespace win;

using PFN_ShellPluginQueryInterface = int (*)(const GUID* classId, void** out);

// Classes (one family; the last two bytes select the class).
inline constexpr CLSID CLSID_QV3Ext = MakeGuid(0x5C021E84, 0x2FBE, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x31, 0x00);
inline constexpr CLSID CLSID_QV3ExtExplorerMenu =
    MakeGuid(0x5C021E84, 0x2FBE, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x13);
inline constexpr CLSID CLSID_QV3ExtPropertySheet =
    MakeGuid(0x5C021E84, 0x2FBE, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x14);
inline constexpr CLSID CLSID_QV3ExtInfoTip =
    MakeGuid(0x5C021E84, 0x2FBE, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x15);
inline constexpr CLSID CLSID_QV3ExtDropMenu =
    MakeGuid(0x5C021E84, 0x2FBE, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x17);
inline constexpr CLSID CLSID_QV3ExtOverlayIcon =
    MakeGuid(0x5C021E84, 0x2FBE, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x18);

inline constexpr IID IID_IQV3Ext = MakeGuid(0x38E6CE63, 0x2118, 0x432D, 0x93, 0x7A, 0x45, 0x88, 0x1E, 0x92, 0x74, 0xF4);
inline constexpr IID IID_IQV3ShlMenuExt =
    MakeGuid(0xC848884B, 0x304D, 0x42F5, 0x8C, 0x2C, 0xA7, 0x76, 0xB7, 0x2E, 0xAA, 0x6C);
inline constexpr IID IID_IQV3DropMenuShlExt =
    MakeGuid(0x116E5B55, 0x9AC9, 0x4A95, 0x93, 0x2C, 0x9A, 0x0B, 0x85, 0xDC, 0xFD, 0xE4);
inline constexpr IID IID_IQV3PropertyHandlerExt =
    MakeGuid(0x5068D19F, 0x0A9A, 0x4D90, 0xA2, 0xC3, 0x7A, 0x38, 0x8A, 0x21, 0xA4, 0xD9);
inline constexpr IID IID_IQV3QuzInfoExt =
    MakeGuid(0xD9DC8629, 0x3E00, 0x47A8, 0x8A, 0x2D, 0xBE, 0xFE, 0xB8, 0xE9, 0x55, 0x20);
inline constexpr IID IID_IQV3MountOverlayIcon =
    MakeGuid(0x7819C0AB, 0x15A6, 0x4EB0, 0x8F, 0xFE, 0x52, 0xE2, 0x0A, 0x2F, 0xCE, 0xA1);

// Identities of the shipped plug-ins.
inline constexpr GUID MountShellPluginId = MakeGuid(0x5C021E00, 0x2F00, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x00);
inline constexpr GUID ArchiveShellPluginId =
    MakeGuid(0x5C021E00, 0x2F46, 0x4A24, 0xAF, 0x58, 0xC4, 0x90, 0xAD, 0xA2, 0x30, 0x00);

// The host's item sink: the text is copied at once; commandValue comes back unchanged to
// GetHelpText and Invoke of the same object; orderKey sorts the merged menu (ties keep arrival).
using MenuItemCallback = void (*)(void* context, const WCHAR* text, int orderKey, int commandValue);

struct IQV3Ext : IUnknown {
  virtual int GetPriority() = 0;  // smaller first
  virtual HRESULT GetID(GUID* id) = 0;
};

struct IQV3ShlMenuExt : IUnknown {
  // S_OK: takes part in this menu.
  virtual HRESULT Initialize(HDROP files) = 0;
  virtual HRESULT EnumItems(MenuItemCallback callback, void* context) = 0;
  // The BSTR belongs to the host.
  virtual HRESULT GetHelpText(BSTR* text, int commandValue) = 0;
  virtual HRESULT Invoke(int commandValue) = 0;
};

struct IQV3DropMenuShlExt : IUnknown {
  virtual HRESULT Initialize(LPCITEMIDLIST targetFolder, HDROP files) = 0;
  virtual HRESULT EnumItems(MenuItemCallback callback, void* context) = 0;
  virtual HRESULT GetHelpText(BSTR* text, int commandValue) = 0;
  virtual HRESULT Invoke(int commandValue) = 0;
};

struct IQV3PropertyHandlerExt : IUnknown {
  virtual HRESULT Initialize(HDROP files) = 0;
  virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) = 0;
};

struct IQV3QuzInfoExt : IUnknown {
  virtual HRESULT Load(const WCHAR* path, DWORD mode) = 0;
  // S_OK with a tip from the task allocator (the caller frees it).
  virtual HRESULT GetInfoTip(DWORD flags, WCHAR** tip) = 0;
};

struct IQV3MountOverlayIcon : IUnknown {
  virtual HRESULT GetOverlayInfo(WCHAR* iconFile, int cchMax, int* index, DWORD* flags) = 0;
  virtual HRESULT GetOverlayPriority(int* priority) = 0;
  // S_OK: the overlay is drawn on this item; S_FALSE: not.
  virtual HRESULT IsMemberOf(const WCHAR* path, DWORD attributes) = 0;
};

}  // namespace QV3Ext
