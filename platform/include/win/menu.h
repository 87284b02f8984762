// Menus and accelerator tables: a model of the process, turned into real menus by the window
// layer (libjxui) when it shows them.
//
// An HMENU is a small token of this process (never 0); a destroyed menu's token resolves to
// "invalid" (ERROR_INVALID_MENU_HANDLE). Destroying a menu destroys the popups it holds.
//
// Menu resources (type RT_MENU) are embedded as text, one statement per line:
//   POPUP "&File"
//     ITEM 32773 "E&xit"
//     SEPARATOR
//   END
// A resource whose first statement is ITEM is one popup (a context menu); otherwise the
// top-level POPUPs form a menu bar.
#pragma once

#include <win/bitmap.h>
#include <win/types.h>

namespace win {

using HMENU = void*;
using HACCEL = void*;

inline LPCWSTR const RT_MENU = reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(4));

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT MF_BYPOSITION = 0x0400;

constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_RETURNCMD = 0x0100;

HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
// idOrPopup is the command id, or the HMENU of a popup with MF_POPUP (then owned by `menu`).
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text);
// position: an index with MF_BYPOSITION (-1 or past the end appends), else a command id.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCWSTR text);
// Replaces the item's flags, id and text (a popup keeps its popup when MF_POPUP is given again).
BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCWSTR text);
// RemoveMenu keeps the popup of a removed item alive; DeleteMenu destroys it.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
int GetMenuItemCount(HMENU menu);
// -1 for a popup or an invalid position; 0 for a separator.
UINT GetMenuItemID(HMENU menu, int position);
HMENU GetSubMenu(HMENU menu, int position);
// The text's length; buffer nullptr asks for the length only. By command id the search goes
// into popups, depth first.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags);
// The item's MF_ flags (popups: item count << 8 | flags), -1 when not found.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// Previous check state, -1 when not found.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
// The item's pictures beside its text (shown as its icon; a checked item shows `checked`).
// nullptr removes one. The menu does not own them: the caller deletes them after the menu.
BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked);

constexpr UINT MIIM_STATE = 0x0001;
constexpr UINT MIIM_ID = 0x0002;
constexpr UINT MIIM_SUBMENU = 0x0004;
constexpr UINT MIIM_CHECKMARKS = 0x0008;
constexpr UINT MIIM_STRING = 0x0040;

struct MENUITEMINFOW {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPWSTR dwTypeData;  // MIIM_STRING: buffer of cch characters (nullptr: cch gets the length)
  UINT cch;
  HBITMAP hbmpItem;
};
// Fills the fields that fMask names (MIIM_STATE, MIIM_ID, MIIM_SUBMENU, MIIM_CHECKMARKS,
// MIIM_STRING); byPosition as MF_BYPOSITION. cbSize must be sizeof(MENUITEMINFOW).
BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, MENUITEMINFOW* info);
// A menu resource of the module (nullptr: the program). ERROR_RESOURCE_* as FindResourceW, or
// ERROR_INVALID_DATA for a damaged text.
HMENU LoadMenuW(HINSTANCE module, LPCWSTR name);

// ---- Accelerators -------------------------------------------------------------------------
constexpr BYTE FVIRTKEY = 0x01;
constexpr BYTE FSHIFT = 0x04;
constexpr BYTE FCONTROL = 0x08;
constexpr BYTE FALT = 0x10;

#pragma pack(push, 2)
struct ACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
};
#pragma pack(pop)
static_assert(sizeof(ACCEL) == 6);

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count);
BOOL DestroyAcceleratorTable(HACCEL table);
// entries nullptr: the number of entries.
int CopyAcceleratorTableW(HACCEL table, ACCEL* entries, int count);

}  // namespace win
