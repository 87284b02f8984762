// The shell host: plays the file manager's part towards a shell-extension server, the way the
// shell does (tests, tools/jxshell and the desktop bridge JextorShlHost use it).
//
// Direct mode loads <install>\JextorShl.dll and asks it for the class each kind needs. Registry
// mode finds the handlers under the keys the shell reads (the first item's type, then the
// ProgID of its extension; folders and drives; the machine's overlay list), each CLSID once,
// and loads the library its InprocServer32 names. Libraries stay loaded for the process.
#pragma once

#include <jxcom.h>
#include <win/shell.h>

#include <string>
#include <vector>

namespace shellhost {

using namespace win;

// The classes of the system's server, for direct mode.
inline constexpr CLSID kExplorerContextMenu = MakeGuid(0x46EA06B3, 0x866D, 0x4586, 0x8D, 0x9E, 0xA7, 0x37, 0xC8, 0xB8, 0xD9, 0x88);
inline constexpr CLSID kInfoExt = MakeGuid(0x84FAD04E, 0x2F5A, 0x4AEB, 0xB7, 0x50, 0xEB, 0x47, 0xC2, 0x35, 0xAD, 0xD9);
inline constexpr CLSID kDragDropContextMenu = MakeGuid(0x689C3818, 0xD02D, 0x4154, 0x8B, 0x03, 0x87, 0xBE, 0x9F, 0xC4, 0x51, 0x42);
inline constexpr CLSID kPropertySheet = MakeGuid(0xACBDC9E0, 0xBB0D, 0x4C75, 0xA4, 0xB0, 0xC2, 0xDF, 0xCF, 0x35, 0xC5, 0x3D);
inline constexpr CLSID kDropHandler = MakeGuid(0xF204936E, 0x7A09, 0x451C, 0xAE, 0x88, 0x93, 0x85, 0x47, 0x6A, 0x83, 0x98);
inline constexpr CLSID kOverIcon = MakeGuid(0x368F461A, 0x56FB, 0x42A4, 0xA1, 0x38, 0x94, 0xF5, 0x2B, 0x98, 0xD1, 0x98);

enum class HandlerKind { ContextMenu, DragDropMenu, DropHandler, InfoTip, PropertySheet, Overlay };

struct Handler {
  CLSID clsid;
  std::u16string server;  // Windows path of the library
};

// A native path (absolute, or relative to the current folder) in Windows form.
std::u16string WindowsPathOf(const std::string& native);
// "{XXXXXXXX-...}".
std::u16string GuidText(const GUID& id);

// The shell's selection: a data object offering CF_HDROP (TYMED_HGLOBAL) of the paths.
ComPtr<IDataObject> NewSelection(const std::vector<std::u16string>& windowsPaths);

class Shell {
 public:
  // installFolder ends with a backslash.
  Shell(std::u16string installFolder, bool registry) : install_(std::move(installFolder)), registry_(registry) {}
  // The handlers for this kind; `target` is the item the shell looks at (the first selected
  // item, the drop target, the file of a tip, the folder of an overlay).
  std::vector<Handler> Handlers(HandlerKind kind, const std::u16string& target) const;
  // Loads the handler's library and makes its object. On failure *error says why.
  HRESULT Create(const Handler& handler, REFIID riid, void** out, std::u16string* error) const;

 private:
  std::u16string install_;
  bool registry_;
};

// One entry of a built menu, in menu order, depth first.
struct MenuEntry {
  int level = 0;    // popup depth
  int offset = -1;  // id - idCmdFirst; -1 for a popup
  std::u16string text;
  bool bitmap = false;
  bool hasHelp = false;  // GetCommandString(GCS_HELPTEXTW) succeeded
  std::u16string help;
};

inline constexpr UINT kIdCmdFirst = 1;
inline constexpr UINT kIdCmdLast = 0x7FFF;

// QueryContextMenu on an empty popup (indexMenu 0, ids 1 to 0x7FFF, CMF_NORMAL); *menu receives
// it (the caller destroys it). Returns the handler's result.
HRESULT QueryMenu(IContextMenu* handler, HMENU* menu);
// The entries of the menu, with the handler's help texts.
std::vector<MenuEntry> ReadMenu(IContextMenu* handler, HMENU menu);
// The text without its '&' marks ("&&" stays one '&').
std::u16string StripAmpersands(const std::u16string& text);
// VERB: a number (an offset), an entry's text without '&' (case ignored) or "verb:STRING" (sent
// as a verb string). False when the verb names no entry.
bool InvokeVerb(IContextMenu* handler, const std::vector<MenuEntry>& entries, const std::string& verb,
                HRESULT* result);

}  // namespace shellhost
