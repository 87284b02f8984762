// The frame plug-in host: discovery, identities, menus, accelerators, command routing.
#include "jextor.h"

#include <ui/hosting.h>
#include <ui/ui.h>

#include <algorithm>
#include <cstring>

namespace jextor {
namespace {

using namespace QV3_Frame;

// A reference to the pointer itself, so Plugins can build the list lazily and ResetPluginsForTest
// can free it and start over.
std::vector<PluginRecord>*& records() {
  static std::vector<PluginRecord>* r = nullptr;
  return r;
}

// Libraries whose load gate refused them with a reason (path -> reason): a later request tries
// them again, since the cause (a full disk, another server of the drives) may be gone.
std::vector<std::pair<std::u16string, std::u16string>>& refused() {
  // Created once and never destroyed, so it remains usable for the whole life of the process.
  static auto* r = new std::vector<std::pair<std::u16string, std::u16string>>;
  return *r;
}

// Keeps at most one entry per path. An empty reason clears the path, and a new reason replaces the
// old one in place.
void note_refusal(const std::u16string& path, const std::u16string& why) {
  auto& list = refused();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == path; });
  if (why.empty()) {
    if (it != list.end()) list.erase(it);
  } else if (it != list.end()) {
    it->second = why;
  } else {
    list.emplace_back(path, why);
  }
}

// The reason a library's entry left on the thread's error object, taken.
std::u16string take_reason() {
  // GetErrorInfo also clears the thread's error object, so each reason is taken only once.
  IErrorInfo* info = nullptr;
  std::u16string why;
  // S_FALSE means no error object was set, and then the reason stays empty.
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    if (info->GetDescription(&text) == S_OK && text) why = text;
    if (text) SysFreeString(text);
    info->Release();
  }
  return why;
}

// Asks a plug-in's entry for the object of clsid. A missing entry or a nonzero result gives
// nullptr. The caller owns the result and must Release it.
template <typename T>
T* create(const PluginRecord& r, const GUID& clsid) {
  void* out = nullptr;
  if (!r.entry || r.entry(&clsid, &out) != 0) return nullptr;
  return static_cast<T*>(out);
}

std::u16string menu_text(HMENU menu, int position) {
  // The first call returns the length without the terminator. The buffer gets one more character,
  // then is cut back to the text.
  int n = GetMenuStringW(menu, static_cast<UINT>(position), nullptr, 0, MF_BYPOSITION);
  std::u16string s(static_cast<size_t>(std::max(n, 0)) + 1, u'\0');
  GetMenuStringW(menu, static_cast<UINT>(position), s.data(), n + 1, MF_BYPOSITION);
  s.resize(static_cast<size_t>(std::max(n, 0)));
  return s;
}

// Inserts a deep copy of the item at `from` in `source` into `target` at `at` (-1 appends).
void copy_item(HMENU source, int from, HMENU target, UINT at) {
  // With MF_BYPOSITION, the state also carries a popup's item count in its high byte.
  UINT state = GetMenuState(source, static_cast<UINT>(from), MF_BYPOSITION);
  // A popup's item count sits in the high byte and may look like MF_SEPARATOR.
  if (!(state & MF_POPUP) && (state & MF_SEPARATOR)) {
    InsertMenuW(target, at, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    return;
  }
  std::u16string text = menu_text(source, from);
  // Submenus are copied recursively, so the target owns its own popup and never shares one with
  // the source.
  if (HMENU sub = GetSubMenu(source, from)) {
    HMENU copy = CreatePopupMenu();
    for (int i = 0; i < GetMenuItemCount(sub); ++i) copy_item(sub, i, copy, static_cast<UINT>(-1));
    InsertMenuW(target, at, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(copy), text.c_str());
    return;
  }
  // Plain items keep their command id and their checked, grayed and disabled flags. Other flags
  // are not copied.
  InsertMenuW(target, at, MF_BYPOSITION | MF_STRING | (state & (MF_CHECKED | MF_GRAYED | MF_DISABLED)),
              GetMenuItemID(source, from), text.c_str());
}

// Counts only items with a submenu, so which is an index among popups. An index past the end gives
// nullptr.
HMENU nth_popup(HMENU menu, int which) {  // which -1: the last
  std::vector<HMENU> popups;
  for (int i = 0; i < GetMenuItemCount(menu); ++i)
    if (HMENU sub = GetSubMenu(menu, i)) popups.push_back(sub);
  // A menu without popups gives nullptr for any index.
  if (popups.empty()) return nullptr;
  if (which < 0) return popups.back();
  return static_cast<size_t>(which) < popups.size() ? popups[static_cast<size_t>(which)] : nullptr;
}

// In make mode, JXCreater.dll alone is used when it identifies. Otherwise, or if it does not
// identify, every DLL in the Frame folder is tried.
void discover(std::vector<PluginRecord>* list) {
  if (App().makeMode && IdentifyPlugin(ProgramFolder() + u"JXCreater.dll", list)) return;
  std::u16string folder = ProgramFolder() + u"Frame";
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((folder + u"\\*.dll").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    IdentifyPlugin(folder + u"\\" + fd.cFileName, list);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
}

// Callback for a plug-in's GetAccelerators. It appends the given entries and ignores an empty or
// null batch.
int accel_add(void* context, int count, const ACCEL* entries) {
  auto* list = static_cast<std::vector<ACCEL>*>(context);
  if (count > 0 && entries) list->insert(list->end(), entries, entries + count);
  return 1;
}

// Callback for AddPropertyPages. Each page handed over is collected for the caller, who then owns
// it.
int page_add(void* context, HPROPSHEETPAGE page) {
  static_cast<std::vector<HPROPSHEETPAGE>*>(context)->push_back(page);
  return 1;
}

// A mount request that nothing here can serve: said so, never shown as browsing instead.
int refuse_mount(int argc, WCHAR** argv) {
  // The first argument without a leading dash names the file in the message. Without one, the
  // general text is used.
  std::u16string text = Tr(u"NoMountMgr", u"Nothing can be mounted: the mount service did not start in this program.");
  for (int i = 0; i < argc; ++i)
    if (argv[i] && argv[i][0] != u'-') {
      text = Tr(u"NoMountFmt", u"%s cannot be mounted: the mount service did not start in this program.");
      const size_t at = text.find(u"%s");
      if (at != std::u16string::npos) text.replace(at, 2, ui::NativePathText(argv[i]));
      break;
    }
  // The most recently recorded load refusal is added, so the user sees why the mount service is
  // missing.
  if (std::u16string why = PluginRefusal(); !why.empty()) text += u"\n" + why;
  if (!ui::TellNobody(text)) MessageBoxW(nullptr, text.c_str(), Tr(u"QVTitle", u"Jextor Driver").c_str(), MB_OK | MB_ICONERROR);
  return 1;
}

int call_plugin(std::vector<FramePlugin>& plugins, int index, WCHAR mode, const WCHAR* folder, int argc, WCHAR** argv) {
  // A plug-in added after this frame was made has no object in it.
  if (index < 0 || static_cast<size_t>(index) >= plugins.size()) return 0;
  // Indices follow Plugins(), so a frame's plug-in vector must be built in that order.
  IQV3PluginInterface* p = plugins[static_cast<size_t>(index)].main;
  // A plug-in without its main object takes no command line; the frame is shown all the same.
  return p ? p->HandleCommandLine(mode, folder, argc, argv) : 0;
}

}  // namespace

// Returns true only when the library is kept. Otherwise it is freed again, and a refusal is
// recorded only when the library's entry failed to give an identity.
bool IdentifyPlugin(const std::u16string& path, std::vector<PluginRecord>* list) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return false;
  PluginRecord r;
  r.module = module;
  r.entry = reinterpret_cast<PFN_PluginQueryInterface>(GetProcAddress(module, "QueryInterface"));
  // Cleared first so that take_reason cannot pick up an error left by an earlier call.
  if (r.entry) SetErrorInfo(0, nullptr);
  auto* identity = r.entry ? create<IQV3PlugInIdentity>(r, CLSID_QV3PlugInIdentity) : nullptr;
  // A successful identity clears any earlier refusal for this path. A failure records the entry's
  // reason, which may be empty and then also clears.
  if (r.entry) note_refusal(path, identity ? std::u16string() : take_reason());
  bool keep = false;
  if (identity) {
    BSTR name = nullptr;
    int n = identity->GetName(&name);
    // Only the length is checked, not the prefix itself; the length the plug-in claims is
    // bounded by the string it gave.
    if (name && n > static_cast<int>(SysStringLen(name))) n = static_cast<int>(SysStringLen(name));
    // The name must be longer than the prefix. The display name is what follows the prefix, at
    // most 259 characters. For example, n = prefix + 5 gives 5 characters.
    if (n > kPluginNamePrefixLength && name) {
      r.displayName.assign(name + kPluginNamePrefixLength,
                           std::min<size_t>(static_cast<size_t>(n - kPluginNamePrefixLength), 259));
      identity->GetGuid(&r.identity);
      // The first library with a given identity wins. Later duplicates are freed.
      bool duplicate = std::any_of(list->begin(), list->end(), [&](const PluginRecord& o) { return o.identity == r.identity; });
      // A second instance does not load the mount manager.
      bool skipMount = App().secondInstance && r.identity == GUID_MountManager;
      if (!duplicate && !skipMount) {
        r.order = identity->GetOrder();
        if (auto* info = create<IQV3PlugInInfo>(r, CLSID_QV3PlugInInfo)) {
          r.hotKey = info->GetHotKey();
          r.reserved = info->GetReserved();
          info->Release();
        }
        keep = true;
      }
    }
    if (name) SysFreeString(name);
    identity->Release();
  }
  // Every rejected library is freed here, whether it had no entry, no identity, a short name, a
  // duplicate identity, or was a skipped mount manager.
  if (!keep) {
    FreeLibrary(module);
    return false;
  }
  list->push_back(std::move(r));
  return true;
}

const std::vector<PluginRecord>& Plugins() {
  if (!records()) {
    auto* list = new std::vector<PluginRecord>;
    discover(list);
    // The sort is stable, so plug-ins with equal order keep the order in which the files were
    // found.
    std::stable_sort(list->begin(), list->end(), [](const PluginRecord& a, const PluginRecord& b) { return a.order < b.order; });
    records() = list;
  }
  return *records();
}

// Returns true when at least one refused library now loads. Make mode never retries.
bool RetryRefusedPlugins() {
  if (App().makeMode) return false;
  std::vector<PluginRecord>& list = const_cast<std::vector<PluginRecord>&>(Plugins());
  const size_t before = list.size();
  std::vector<std::u16string> paths;
  // The paths are copied first, because IdentifyPlugin edits refused() through note_refusal while
  // the loop runs.
  for (const auto& e : refused()) paths.push_back(e.first);
  // Appended, never sorted in: the frames made before keep their plug-ins at their places.
  for (const std::u16string& path : paths) IdentifyPlugin(path, &list);
  return list.size() > before;
}

// Gives the most recently added reason. A reason updated in place does not move to the end.
std::u16string PluginRefusal() { return refused().empty() ? std::u16string() : refused().back().second; }

// Frees the list without unloading its libraries. The next Plugins() call discovers everything
// again.
void ResetPluginsForTest() {
  delete records();
  records() = nullptr;
}

// Returns the index in Plugins(), or -1. This may trigger discovery.
int FindPlugin(const GUID& identity) {
  const auto& list = Plugins();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].identity == identity) return static_cast<int>(i);
  return -1;
}

// Always returns 1, including when no target popup exists.
int MenuMerge(HMENU frameMenu, HMENU pluginMenu, int placement) {
  // Placement 0 inserts each of the plug-in's popups into the frame's bar from position 1 on, in
  // their order. Plain items are skipped.
  if (placement == 0) {
    UINT at = 1;
    for (int i = 0; i < GetMenuItemCount(pluginMenu); ++i) {
      if (!GetSubMenu(pluginMenu, i)) continue;
      copy_item(pluginMenu, i, frameMenu, at++);
    }
    return 1;
  }
  // Placement 1 targets the frame's first popup, 2 its last, and 3 its second. Any other value
  // copies nothing.
  HMENU target = placement == 1 ? nth_popup(frameMenu, 0) : placement == 2 ? nth_popup(frameMenu, -1)
                 : placement == 3 ? nth_popup(frameMenu, 1) : nullptr;
  if (!target) return 1;
  // The plug-in's first popup is the source. A menu without popups is copied whole.
  HMENU source = nth_popup(pluginMenu, 0);
  if (!source) source = pluginMenu;
  // Inserting at i keeps the copied items in order and places them ahead of the target's own
  // items.
  for (int i = 0; i < GetMenuItemCount(source); ++i) copy_item(source, i, target, static_cast<UINT>(i));
  return 1;
}

// Command ids are ID_SWITCH_FIRST plus the index in Plugins(), and only the current plug-in is
// checked.
void BuildSwitchMenu(HMENU menu, int current) {
  const auto& list = Plugins();
  for (size_t i = 0; i < list.size(); ++i)
    AppendMenuW(menu, MF_STRING | (static_cast<int>(i) == current ? MF_CHECKED : 0), ID_SWITCH_FIRST + i,
                list[i].displayName.c_str());
}

// The order is switch keys, then the fixed help entry, then the current plug-in's own entries.
std::vector<ACCEL> BuildAccelerators(const std::vector<FramePlugin>& plugins, int current) {
  std::vector<ACCEL> list;
  const auto& records = Plugins();
  for (size_t i = 0; i < records.size(); ++i) {
    DWORD hot = records[i].hotKey;
    ACCEL a;
    // A hot key above 0xFFFF carries its flags in the high word, and otherwise the flags are 4.
    // For example, 0x00030041 gives flags 3 and key 0x41, while 0x41 gives flags 4 and key 0x41.
    a.fVirt = static_cast<BYTE>(hot > 0xFFFF ? hot >> 16 : 4);
    a.key = static_cast<WORD>(hot & 0xFFFF);
    a.cmd = static_cast<WORD>(ID_SWITCH_FIRST + i);
    list.push_back(a);
  }
  // The help command is bound to virtual key 112.
  list.push_back(ACCEL{FVIRTKEY, 112, static_cast<WORD>(ID_HELP_TOPICS)});
  // Only the current frame plug-in adds accelerators, and only when its main object exposes the
  // accelerator interface.
  if (current >= 0 && static_cast<size_t>(current) < plugins.size() && plugins[static_cast<size_t>(current)].main) {
    IQV3PluginAccelerator* acc = nullptr;
    if (plugins[static_cast<size_t>(current)].main->QueryInterface(IID_IQV3PluginAccelerator, reinterpret_cast<void**>(&acc)) == S_OK && acc) {
      acc->GetAccelerators(accel_add, &list);
      acc->Release();
    }
  }
  return list;
}

// Returns the chosen plug-in's answer, or 1 when a mount is refused or the file is handed to a new
// process. current and closeFrame may be null.
int DispatchToPlugins(int argc, std::vector<FramePlugin>& plugins, WCHAR mode, const WCHAR* folder, WCHAR** argv,
                      int* current, bool* closeFrame) {
  int mount = FindPlugin(GUID_MountManager);
  int browser = FindPlugin(GUID_ArchiveBrowser);
  auto set_current = [&](int i) {
    if (current) *current = i;
  };
  WCHAR upper = mode;
  // Only a copy is uppercased for the tests. The plug-in still receives mode as given.
  CharUpperBuffW(&upper, 1);
  if (upper == u'M' && mount >= 0) {
    set_current(mount);
    return call_plugin(plugins, mount, mode, folder, argc, argv);
  }
  // A mount request is never passed on to browsing.
  if (upper == u'M') return refuse_mount(argc, argv);
  // A B request without a browser falls through to the first plug-in.
  if (upper == u'B' && browser >= 0) {
    set_current(browser);
    return call_plugin(plugins, browser, mode, folder, argc, argv);
  }
  // With no mode, GetOpenType of the first argument decides: 1 goes to mounting and 0 to browsing.
  if (mode == 0 && argc > 0) {
    int type = GetOpenType(argv[0]);
    if (type == 1 && mount < 0) return refuse_mount(argc, argv);
    if (type == 1 && mount >= 0) {
      std::vector<WCHAR*> args(argv, argv + argc);
      // Only the first argument equal to "-attach:", compared case-insensitively, is removed
      // before mounting.
      auto attach = std::find_if(args.begin(), args.end(), [](WCHAR* a) { return CompareNoCase(a, u"-attach:") == 0; });
      if (attach != args.end()) args.erase(attach);
      set_current(mount);
      return call_plugin(plugins, mount, 0, folder, static_cast<int>(args.size()), args.data());
    }
    // The browser answering 0 means it served the file. Any other answer passes the file to the
    // mount manager.
    if (type == 0 && browser >= 0) {
      if (call_plugin(plugins, browser, 0, folder, argc, argv) == 0) {
        set_current(browser);
        return 0;
      }
      // Fallback order: browser, then mount manager, then a new process of the program in mount
      // mode.
      if (mount >= 0) {
        set_current(mount);
        return call_plugin(plugins, mount, 0, folder, argc, argv);
      }
      // Each argument is quoted, and the frame closes itself after the launch.
      std::u16string params = u" -m";
      for (int i = 0; i < argc; ++i) params += u" " + QuoteArgument(argv[i]);
      ShellExecuteW(nullptr, nullptr, ProgramPath().c_str(), params.c_str(), nullptr, SW_SHOW);
      if (closeFrame) *closeFrame = true;
      PostMessageW(App().manager, WM_QV_CLOSEFRAME, 0, 1);
      return 1;
    }
  }
  // Everything else goes to the first plug-in with mode 0. The return value is 0 whatever that
  // plug-in answers.
  if (!plugins.empty()) {
    set_current(0);
    call_plugin(plugins, 0, 0, folder, argc, argv);
  }
  return 0;
}

void QueryCommandState(const std::vector<FramePlugin>& plugins, UINT id, int* check, bool* enabled) {
  // One state for every plug-in asked: one that leaves the answer to the others can still have
  // set it to -1 (disabled), and that holds unless a later plug-in answers.
  int state = 0;
  // Asking stops at the first plug-in that answers. For example, a final state of 3 gives check -1
  // but leaves the command enabled, while -1 gives check -1 and disabled.
  for (const FramePlugin& p : plugins) {
    if (!p.main) continue;
    BSTR text = nullptr;
    int answered = p.main->GetCommandState(id, &text, &state);
    if (text) SysFreeString(text);
    if (answered) break;
  }
  *check = state >= 0 && state <= 2 ? state : -1;
  *enabled = state != -1;
}

// The first plug-in that returns 0 vetoes the close, and those after it are not asked.
bool PluginsCanClose(const std::vector<FramePlugin>& plugins) {
  for (const FramePlugin& p : plugins)
    if (p.main && p.main->CanClose() == 0) return false;
  return true;
}

// A fresh core object is made from the mount manager's record on each call and released
// afterwards.
bool HasMountedDrives() {
  int mount = FindPlugin(GUID_MountManager);
  if (mount < 0) return false;
  auto* core = create<IQV3CoreInterface>(Plugins()[static_cast<size_t>(mount)], CLSID_QV3CoreInterface);
  if (!core) return false;
  bool mounted = core->GetMountedCount() != 0;
  core->Release();
  return mounted;
}

// Pages come in Plugins() order, and each plug-in may add any number of them. The caller takes
// ownership of every page.
std::vector<HPROPSHEETPAGE> CollectPluginPages() {
  std::vector<HPROPSHEETPAGE> pages;
  for (const PluginRecord& r : Plugins()) {
    if (auto* pp = create<IQV3PluginPropertyPage>(r, CLSID_QV3PluginPropertyPage)) {
      pp->AddPropertyPages(page_add, &pages);
      pp->Release();
    }
  }
  return pages;
}

}  // namespace jextor
