// Frame plug-ins of the main program (namespace QV3_Frame): the interfaces the host calls and
// the host functions it gives them. Plug-ins are libraries in the "Frame" folder beside the
// program whose export "QueryInterface" (class id, out) returns 0 on success.
//
// Slot order is a contract: slots 0-2 are IUnknown's, the rest follow in declaration order.
#pragma once

#include <jxcom.h>
#include <win/menu.h>

namespace QV3_Frame {

using namespace win;

using PFN_PluginQueryInterface = HRESULT (*)(const GUID* classId, void** out);

inline constexpr GUID CLSID_QV3PlugInIdentity = MakeGuid(0xCDF8D5DB, 0xA5F4, 0x428D, 0xB9, 0xEC, 0xFE, 0xB8, 0x69, 0x94, 0x75, 0x14);
inline constexpr GUID CLSID_QV3PlugInInfo = MakeGuid(0x43263E9B, 0x37A5, 0x4A77, 0xA8, 0x40, 0xF0, 0xC8, 0x82, 0xE1, 0x55, 0x04);
inline constexpr GUID CLSID_QV3Plugin = MakeGuid(0xCDF8D5DB, 0xA5F4, 0x428D, 0xB9, 0xEC, 0xFE, 0xB8, 0x69, 0x94, 0x75, 0x01);
inline constexpr GUID CLSID_QV3PluginPropertyPage = MakeGuid(0x43263E9B, 0x37A5, 0x4A77, 0xA8, 0x40, 0xF0, 0xC8, 0x82, 0xE1, 0x55, 0x00);
inline constexpr GUID CLSID_QV3PluginPropertyPage2 = MakeGuid(0x43263E9B, 0x37A5, 0x4A77, 0xA8, 0x40, 0xF0, 0xC8, 0x82, 0xE1, 0x56, 0x01);
inline constexpr GUID CLSID_QV3CoreInterface = MakeGuid(0x43263E9B, 0x37A5, 0x4A77, 0xA8, 0x40, 0xF0, 0xC8, 0x82, 0xE1, 0x55, 0x20);

inline constexpr IID IID_IQV3PlugInIdentity = MakeGuid(0xA1A9F3F4, 0x6D4F, 0x48FA, 0xA9, 0x21, 0x20, 0x6F, 0xCB, 0x0F, 0xF6, 0xFB);
inline constexpr IID IID_IQV3PlugInInfo = MakeGuid(0x2AAA8E3E, 0xC64B, 0x4913, 0xAC, 0xA7, 0xCD, 0x60, 0x1D, 0x71, 0xE3, 0x92);
inline constexpr IID IID_IQV3PluginInterface = MakeGuid(0x6B8EC290, 0x5C4C, 0x43F3, 0xA0, 0x2D, 0x65, 0xDB, 0x64, 0x51, 0x94, 0xA8);
inline constexpr IID IID_IQV3PluginPropertyPage = MakeGuid(0xF3FCE601, 0xC3BA, 0x48A3, 0x86, 0x84, 0xEF, 0xB1, 0xA3, 0x24, 0x56, 0x1D);
// No host asks for this one, so no caller fixes its id: the family's own.
inline constexpr IID IID_IQV3PluginPropertyPage2 = MakeGuid(0xF3FCE602, 0xC3BA, 0x48A3, 0x86, 0x84, 0xEF, 0xB1, 0xA3, 0x24, 0x56, 0x1D);
inline constexpr IID IID_IQV3CoreInterface = MakeGuid(0xBE46D45F, 0x4E46, 0x4744, 0x87, 0xED, 0x32, 0xC9, 0x2D, 0xDF, 0x95, 0xDE);
// What the host asks a main object for its own accelerators.
inline constexpr IID IID_IQV3PluginAccelerator = MakeGuid(0x43263E9B, 0x37A5, 0x4A77, 0xA8, 0x40, 0xF0, 0xC8, 0x82, 0xE1, 0x55, 0x21);

// Known identities.
inline constexpr GUID GUID_MountManager = MakeGuid(0xCF464C36, 0x0620, 0x4217, 0x97, 0x49, 0x4C, 0x26, 0x2E, 0x32, 0xE6, 0x00);
inline constexpr GUID GUID_ArchiveBrowser = MakeGuid(0xCF464C36, 0x0620, 0x4217, 0x97, 0x49, 0x4C, 0x26, 0x2E, 0x32, 0xE6, 0x68);

// The prefix every identity name carries (only its length is checked).
inline constexpr int kPluginNamePrefixLength = 20;  // "@Quorvel3PlugInFlag_"

// Host callback codes.
enum HostCallbackCode : int {
  HostViewCreated = 1,
  HostGetManagerInfo = 2,
  HostReleaseFrame = 3,
  HostReloadView = 4,
  HostTrackPopupMenu = 5,
};

struct PopupMenuRequest {
  uint32_t menu;  // HMENU token
  uint32_t flags;
  int32_t x;
  int32_t y;
  uint32_t reserved1;
  uint32_t owner;  // HWND token
  uint32_t reserved2;
};
static_assert(sizeof(PopupMenuRequest) == 28);

}  // namespace QV3_Frame
namespace ui {
struct PropSheetPage;  // the window layer's page (ui/ui.h)
}
namespace QV3_Frame {
using HPROPSHEETPAGE = ui::PropSheetPage*;

using HostCallback = int (*)(void* context, int code, void* data);
// context is the frame's menu: the plug-in passes it back as frameMenu.
using MenuMergeCallback = int (*)(HMENU frameMenu, HMENU pluginMenu, int placement);
using ToolbarButtonCallback = int (*)(void* context, int index, UINT commandId, int flags, const WCHAR* text,
                                      int pngResourceId);
using PropertyPageCallback = int (*)(void* context, HPROPSHEETPAGE page);
// Told the window of a page made inside the host's window.
using PageWindowCallback = int (*)(void* context, HWND window);
// Sent to such a page window: save the settings.
inline constexpr UINT kPageApplyMessage = 0x0400 + 256;  // WM_USER + 256
using AcceleratorCallback = int (*)(void* context, int count, const ACCEL* entries);

struct IQV3PlugInIdentity : IUnknown {
  virtual int GetOrder() = 0;
  // Returns the length of the name.
  virtual int GetName(BSTR* name) = 0;
  virtual int GetGuid(GUID* id) = 0;
};

struct IQV3PlugInInfo : IUnknown {
  // Low word: key code; high word: accelerator flags (0 = default).
  virtual DWORD GetHotKey() = 0;
  virtual int GetReserved() = 0;
};

struct IQV3PluginInterface : IUnknown {
  virtual HWND CreateView(HWND parentFrame) = 0;
  virtual int GetMenus(MenuMergeCallback merge, void* context) = 0;
  virtual int GetToolbarButtons(ToolbarButtonCallback add, void* context) = 0;
  virtual int SetHostCallback(HostCallback host, void* context) = 0;
  // 0: the plug-in takes the command line.
  virtual int HandleCommandLine(WCHAR modeLetter, const WCHAR* workingFolder, int argc, WCHAR** argv) = 0;
  // Non-zero when it answered; state 0..2 check state, -1 disabled.
  virtual int GetCommandState(UINT id, BSTR* text, int* state) = 0;
  // 0 refuses.
  virtual int CanClose() = 0;
};

// The archive maker's main object: the frame plug-in interface plus one slot after its own.
struct IQVMakerPlugin : IQV3PluginInterface {
  virtual int GetViewGuid(GUID* out) = 0;
};

struct IQV3PluginAccelerator : IUnknown {
  virtual int GetAccelerators(AcceleratorCallback add, void* context) = 0;
};

struct IQV3PluginPropertyPage : IUnknown {
  virtual int AddPropertyPages(PropertyPageCallback add, void* context) = 0;
};

struct IQV3PluginPropertyPage2 : IUnknown {
  virtual int CreatePageWindow(PageWindowCallback created, HWND parent, void* context) = 0;
};

struct IQV3CoreInterface : IUnknown {
  virtual int GetMountedCount() = 0;
};

}  // namespace QV3_Frame
