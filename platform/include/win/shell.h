// The shell's extension interfaces, as the file manager calls a shell-extension server: with
// Windows' identifiers and slot order. The host that plays the file manager's part lives in
// platform/shellhost/.
//
// HDROP is the locked CF_HDROP block itself (GlobalLock of the medium's HGLOBAL, which here is
// the same address): DROPFILES (20 bytes), then UTF-16 Windows paths, each with its NUL, and one
// more NUL. A block with fWide 0 holds ANSI paths instead.
//
// An ITEMIDLIST here is one SHITEMID holding a UTF-16 Windows path and its NUL, then a cb of 0.
// Both the id lists and info-tip texts come from the task allocator (malloc/free), so a
// plug-in in any language can hand them over.
#pragma once

#include <jxcom.h>
#include <win/bitmap.h>
#include <win/menu.h>
#include <win/ole.h>
#include <win/types.h>

#include <string>
#include <vector>

namespace ui {
struct PropSheetPage;  // the window layer's page (ui/ui.h)
}

namespace win {

// ---- Drop data (CF_HDROP) ------------------------------------------------------------
using HDROP = void*;

struct DROPFILES {
  DWORD pFiles;  // offset of the list from the start of the block
  POINTL pt;
  BOOL fNC;
  BOOL fWide;
};
static_assert(sizeof(DROPFILES) == 20);

// index 0xFFFFFFFF: the number of paths. buffer nullptr: the path's length in characters
// (without its NUL). Else copies at most size - 1 characters and a NUL and returns the
// characters copied; 0 for an index past the end or a damaged block. A block from GlobalAlloc
// is never read past its size.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);
// Frees a block made by the shell (GlobalFree).
void DragFinish(HDROP drop);
// A new CF_HDROP block (GlobalAlloc, GMEM_MOVEABLE) of the Windows paths; nullptr when empty.
HGLOBAL CreateHDrop(const std::vector<std::u16string>& paths);

// ---- Item id lists ------------------------------------------------------------------------
struct SHITEMID {
  USHORT cb;  // bytes of this id, cb included; the id's bytes follow
};
struct ITEMIDLIST {
  SHITEMID mkid;
};

// A new id list of the path (task allocator); nullptr for nullptr or an empty path.
LPITEMIDLIST ILCreateFromPathW(LPCWSTR path);
// The bytes of the whole list, the closing cb included; 0 for nullptr.
UINT ILGetSize(LPCITEMIDLIST list);
// The path into a MAX_PATH buffer; FALSE (empty buffer) for an empty, damaged or too long one.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path);
void ILFree(LPITEMIDLIST list);

// ---- Property sheets ---------------------------------------------------------------------
using HPROPSHEETPAGE = ui::PropSheetPage*;
using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE page, LPARAM lParam);

// ---- Context menus ------------------------------------------------------------------------
constexpr UINT CMF_NORMAL = 0x00000000;
constexpr UINT CMF_DEFAULTONLY = 0x00000001;
constexpr UINT CMF_VERBSONLY = 0x00000002;
constexpr UINT CMF_EXPLORE = 0x00000004;
constexpr UINT CMF_NOVERBS = 0x00000008;
constexpr UINT CMF_CANRENAME = 0x00000010;
constexpr UINT CMF_NODEFAULT = 0x00000020;
constexpr UINT CMF_INCLUDESTATIC = 0x00000040;
constexpr UINT CMF_ITEMMENU = 0x00000080;
constexpr UINT CMF_EXTENDEDVERBS = 0x00000100;
constexpr UINT CMF_DISABLEDVERBS = 0x00000200;
constexpr UINT CMF_RESERVED = 0xFFFF0000;

constexpr UINT GCS_VERBA = 0x00000000;
constexpr UINT GCS_HELPTEXTA = 0x00000001;
constexpr UINT GCS_VALIDATEA = 0x00000002;
constexpr UINT GCS_UNICODE = 0x00000004;
constexpr UINT GCS_VERBW = 0x00000004;
constexpr UINT GCS_HELPTEXTW = 0x00000005;
constexpr UINT GCS_VALIDATEW = 0x00000006;
constexpr UINT GCS_VERBICONW = 0x00000014;

constexpr DWORD CMIC_MASK_HOTKEY = 0x00000020;
constexpr DWORD CMIC_MASK_ICON = 0x00000010;
constexpr DWORD CMIC_MASK_FLAG_NO_UI = 0x00000400;
constexpr DWORD CMIC_MASK_UNICODE = 0x00004000;
constexpr DWORD CMIC_MASK_NO_CONSOLE = 0x00008000;
constexpr DWORD CMIC_MASK_ASYNCOK = 0x00100000;

struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;  // a command offset (high word 0, MAKEINTRESOURCEA) or an ANSI verb string
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;

inline LPCSTR MAKEINTRESOURCEA(uintptr_t id) { return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(id))); }
inline bool IsVerbOffset(LPCSTR verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }

// ---- Overlay icons -----------------------------------------------------------------------
constexpr DWORD ISIOI_ICONFILE = 0x00000001;
constexpr DWORD ISIOI_ICONINDEX = 0x00000002;

// ---- Interfaces ---------------------------------------------------------------------------
inline constexpr IID IID_IShellExtInit = MakeGuid(0x000214E8, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IContextMenu = MakeGuid(0x000214E4, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IShellPropSheetExt = MakeGuid(0x000214E9, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IQueryInfo = MakeGuid(0x00021500, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IPersist = MakeGuid(0x0000010C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IPersistFile = MakeGuid(0x0000010B, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IShellIconOverlayIdentifier =
    MakeGuid(0x0C6C4200, 0xC589, 0x11D0, 0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1);

struct IShellExtInit : IUnknown {
  virtual HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY progIdKey) = 0;
};

struct IContextMenu : IUnknown {
  // Success: MAKE_HRESULT(SEVERITY_SUCCESS, 0, largest offset used + 1).
  virtual HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT flags) = 0;
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  // flags GCS_*; with GCS_UNICODE the buffer holds WCHARs (cchMax of them).
  virtual HRESULT GetCommandString(UINT_PTR offset, UINT flags, UINT* reserved, char* buffer, UINT cchMax) = 0;
};

struct IQueryInfo : IUnknown {
  // The tip comes from the task allocator; the caller frees it.
  virtual HRESULT GetInfoTip(DWORD flags, WCHAR** tip) = 0;
  virtual HRESULT GetInfoFlags(DWORD* flags) = 0;
};

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* id) = 0;
};

struct IPersistFile : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCWSTR path, DWORD mode) = 0;
  virtual HRESULT Save(LPCWSTR path, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCWSTR path) = 0;
  virtual HRESULT GetCurFile(LPWSTR* path) = 0;
};

struct IShellIconOverlayIdentifier : IUnknown {
  // S_OK: the overlay is drawn on the item; S_FALSE: not.
  virtual HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) = 0;
  virtual HRESULT GetOverlayInfo(LPWSTR iconFile, int cchMax, int* index, DWORD* flags) = 0;
  virtual HRESULT GetPriority(int* priority) = 0;
};

struct IShellPropSheetExt : IUnknown {
  virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) = 0;
  virtual HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, LPARAM lParam) = 0;
};

// ---- The desktop's side of a shell-extension server (Linux file managers) ----------------
// No file manager here loads our code, so registration leaves each of them an entry that runs
// "<install>/JextorShlHost" menu -- FILES (D = $XDG_DATA_HOME, C = $XDG_CONFIG_HOME):
// D/nemo/actions/jextor-shell.nemo_action, D/kio/servicemenus/jextor-shell.desktop, an action
// with <unique-id>jextor-shell</unique-id> merged into C/Thunar/uca.xml, and the scripts
// "Jextor Driver" in D/nautilus/scripts and C/caja/scripts; for the overlay the autostart entry
// C/autostart/jextor-shell-emblems.desktop ("JextorShlHost emblems") and the pictures
// D/icons/hicolor/NxN/emblems/emblem-jextor-mounted.png. Removing takes out exactly these (the
// uca.xml action only; the file too when nothing else is left in it).
struct EmblemPicture {
  int size;                  // 16, 32, 48
  std::vector<uint8_t> png;  // the picture's PNG bytes
};
HRESULT WriteShellBridge(LPCWSTR installFolder, const std::vector<EmblemPicture>& emblems);
HRESULT RemoveShellBridge();
// The name the bridge gives emblems (GIO metadata::emblems).
inline constexpr const char* kShellEmblemName = "emblem-jextor-mounted";

// ---- Command lines from file names -------------------------------------------------------
// Appends `"path"` to line and returns true; returns false (line unchanged) for an empty path
// or one holding '"' or a control character (1-31), names Windows forbids: the main program
// ends a quoted token at '"' followed by a blank, so such a name could smuggle options in.
bool QuotePathArg(std::u16string_view path, std::u16string* line);

}  // namespace win
