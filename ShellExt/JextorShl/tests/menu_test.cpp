// The right-click and right-drag menus: merging, building, invoking and help texts.
#include "shltest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace win;
using namespace shltest;

namespace {

// Builds one server from the given plug-in ini texts, a selection holding the single file "a.quz",
// and the menu object. The log path is exported before Load, so plug-in calls made while the
// server loads and afterwards are written to this fixture's file.
struct MenuFixture {
  // Plug-ins are named p0.dll, p1.dll, … in the order of inis. drop selects the drag-drop menu
  // class instead of the explorer one.
  explicit MenuFixture(bool drop = false, const std::vector<std::string>& inis = {kMountPlugin, kArchivePlugin}) {
    for (size_t i = 0; i < inis.size(); ++i) inst.AddPlugin("p" + std::to_string(i) + ".dll", inis[i]);
    log = inst.Root() + "/calls.log";
    setenv("JXSHELL_TEST_LOG", log.c_str(), 1);
    server = inst.Load();
    jxtest::WriteFile(inst.Root() + "/a.quz", "x");
    init = Create<IShellExtInit>(server, drop ? shellhost::kDragDropContextMenu : shellhost::kExplorerContextMenu,
                                 IID_IShellExtInit);
    selection = shellhost::NewSelection({inst.Win("a.quz")});
    // The IContextMenu side is asked for only when the init object was created.
    if (init) init->QueryInterface(IID_IContextMenu, menu.put_void());
  }
  // The popup exists only if Query ran. Clearing the variable keeps later fixtures and tests from
  // appending to this log.
  ~MenuFixture() {
    if (popup) DestroyMenu(popup);
    unsetenv("JXSHELL_TEST_LOG");
  }
  // folder stays null for the explorer menu; the drag-drop menu is given the target folder's PIDL
  // here.
  HRESULT Init(LPCITEMIDLIST folder = nullptr) { return init->Initialize(folder, selection.get(), nullptr); }
  // Each call makes a new popup whose only entry is the shell's "Open" (id 500), then asks the
  // extension to insert at position 1, after it, using ids first through last.
  HRESULT Query(UINT first = 1, UINT last = 0x7FFF, UINT flags = CMF_NORMAL) {
    popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, 500, u"Open");  // the shell's own entry stays where it was
    return menu->QueryContextMenu(popup, 1, first, last, flags);
  }
  // Keeps the lines that contain " " + what and cuts everything up to the first space, so "p0.dll
  // invoke 1" becomes "invoke 1".
  std::vector<std::string> Logged(const std::string& what) {
    std::vector<std::string> out;
    for (const auto& line : LogLines(log))
      if (line.find(" " + what) != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  Install inst;
  std::string log;
  HMODULE server = nullptr;
  ComPtr<IShellExtInit> init;
  ComPtr<IContextMenu> menu;
  ComPtr<IDataObject> selection;
  HMENU popup = nullptr;
};

// The buffer is zeroed, so a position with no text yields an empty string.
std::u16string Text(HMENU menu, int position) {
  WCHAR text[256] = {};
  GetMenuStringW(menu, static_cast<UINT>(position), text, 256, MF_BYPOSITION);
  return text;
}

// A single cascaded item is placed directly in the menu with no "Quorvel" popup, while two or more
// items go into the popup. popupItems is -1 when position 1 holds no submenu.
TEST(ContextMenu, MergesByOrderKeyAndBuildsFlatOrCascaded) {
  struct Row {
    const char* label;
    const char16_t* cascaded;
    std::vector<std::string> inis;
    HRESULT result;
    std::vector<std::u16string> top;  // entries of the shell's menu after the build
    int popupItems;                   // items of the "Quorvel" popup, -1 when there is none
  } rows[] = {
      {"flat", u"0", {kMountPlugin, kArchivePlugin}, 4, {u"Open", u"&Browse", u"&Mount", u"Unmount", u"E&xtract"}, -1},
      {"cascaded", u"1", {kMountPlugin, kArchivePlugin}, 4, {u"Open", u"Quorvel"}, 4},
      {"cascaded, one item", u"1", {"[plugin]\nid=3\nclasses=menu\nitems=Only:5\n"}, 1, {u"Open", u"Only"}, -1},
      {"cascaded, three items", u"1", {"[plugin]\nid=3\nclasses=menu\nitems=A:3|B:2|C:1\n"}, 3, {u"Open", u"Quorvel"}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The switch is set before the fixture builds its server and is reset at the end, so later
    // tests see the default.
    SetSwitch(u"CascadedMenu", row.cascaded);
    MenuFixture f(false, row.inis);
    ASSERT_EQ(f.Init(), S_OK);
    EXPECT_EQ(f.Query(), row.result);
    std::vector<std::u16string> top;
    for (int i = 0; i < GetMenuItemCount(f.popup); ++i) top.push_back(Text(f.popup, i));
    EXPECT_EQ(top, row.top);
    // Position 1 is the first place after "Open". In cascaded mode the popup sits there; flat
    // items have no submenu, which gives -1.
    HMENU sub = GetSubMenu(f.popup, 1);
    EXPECT_EQ(sub ? GetMenuItemCount(sub) : -1, row.popupItems);
    if (sub && row.popupItems == 3) {
      // Items sort by key in ascending order: "A:3|B:2|C:1" becomes C, B, A, and the first one
      // gets idCmdFirst, which is 1.
      EXPECT_EQ(Text(sub, 0), u"C");  // keys 1, 2, 3
      EXPECT_EQ(GetMenuItemID(sub, 0), 1u);
    }
  }
  SetSwitch(u"CascadedMenu", nullptr);
}

TEST(ContextMenu, SwitchesAndTheDefaultOnlyQuery) {
  {
    MenuFixture f;
    ASSERT_EQ(f.Init(), S_OK);
    // With CMF_DEFAULTONLY the extension adds nothing and returns 0, so the popup still holds only
    // "Open".
    EXPECT_EQ(f.Query(1, 0x7FFF, CMF_DEFAULTONLY), 0);
    EXPECT_EQ(GetMenuItemCount(f.popup), 1);
  }
  {
    // With IconMenu at 0, the first inserted item has no check-mark bitmap.
    SetSwitch(u"IconMenu", u"0");
    MenuFixture f;
    ASSERT_EQ(f.Init(), S_OK);
    ASSERT_EQ(f.Query(), 4);
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_CHECKMARKS;
    GetMenuItemInfoW(f.popup, 1, TRUE, &mii);
    EXPECT_EQ(mii.hbmpUnchecked, nullptr);
    SetSwitch(u"IconMenu", nullptr);
  }
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop menu" : "menu");
    // With IntegrateShell at 0, Initialize fails with E_FAIL for both menu classes.
    SetSwitch(u"IntegrateShell", u"0");
    MenuFixture f(drop);
    EXPECT_EQ(f.Init(), E_FAIL);
    SetSwitch(u"IntegrateShell", nullptr);
  }
  {
    // Nobody takes the selection.
    MenuFixture f(false, {"[plugin]\nid=3\nclasses=menu\ninit=0\nitems=A:1\n"});
    // init=0 makes the only plug-in's Initialize return E_FAIL, and the explorer menu then answers
    // E_INVALIDARG.
    EXPECT_EQ(f.Init(), E_INVALIDARG);
    // This plug-in lists only "menu" in classes, so it makes no drop-menu object, and the drop
    // menu answers E_FAIL.
    MenuFixture g(true, {"[plugin]\nid=3\nclasses=menu\nitems=A:1\n"});
    EXPECT_EQ(g.Init(), E_FAIL);
  }
}

// Items whose ids would pass idCmdLast are left out, and cannot be invoked.
TEST(ContextMenu, ItemsStopAtIdCmdLast) {
  MenuFixture f;
  ASSERT_EQ(f.Init(), S_OK);
  // ids 10 and 11 leave room for two of the four items, so the return value is 2.
  EXPECT_EQ(f.Query(10, 11), 2);
  EXPECT_EQ(GetMenuItemCount(f.popup), 3);
  // Position 2 holds the second inserted item, whose id equals idCmdLast.
  EXPECT_EQ(GetMenuItemID(f.popup, 2), 11u);
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // Offset 2 would be the third item, which needed id 12, beyond idCmdLast.
  info.lpVerb = MAKEINTRESOURCEA(2);
  EXPECT_EQ(f.menu->InvokeCommand(&info), E_INVALIDARG);
  EXPECT_TRUE(f.Logged("invoke").empty());
}

// Invoke takes only numeric offsets made with MAKEINTRESOURCEA. A verb string is refused, and so
// is an offset at or past the four inserted items.
TEST(ContextMenu, InvokeHandsTheItemToItsPlugin) {
  MenuFixture f;
  ASSERT_EQ(f.Init(), S_OK);
  ASSERT_EQ(f.Query(), 4);
  struct Row {
    const char* label;
    LPCSTR verb;
    HRESULT result;
  } rows[] = {
      {"verb string", "open", E_INVALIDARG},
      {"past the items", MAKEINTRESOURCEA(4), E_INVALIDARG},
      {"Unmount (the mount plug-in's second item)", MAKEINTRESOURCEA(2), S_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = row.verb;
    StartRecorder starts;
    EXPECT_EQ(f.menu->InvokeCommand(&info), row.result);
  }
  // Only the valid row reaches a plug-in, so the log holds exactly one invoke line.
  EXPECT_EQ(f.Logged("invoke"), std::vector<std::string>{"invoke 1"});
  // A null info pointer is refused as well.
  EXPECT_EQ(f.menu->InvokeCommand(nullptr), E_INVALIDARG);
}

// The texts come from the test plug-in's "help N". Offsets 1 and 2 are the mount plug-in's first
// and second items, giving 0 and 1. Offset 0 belongs to a plug-in without help, which still gives
// S_OK with an empty text.
TEST(ContextMenu, HelpTexts) {
  MenuFixture f;
  ASSERT_EQ(f.Init(), S_OK);
  ASSERT_EQ(f.Query(), 4);
  struct Row {
    const char* label;
    UINT_PTR offset;
    UINT flags;
    UINT size;
    HRESULT result;
    std::string text;
  } rows[] = {
      {"wide", 1, GCS_HELPTEXTW, 64, S_OK, "help 0"},
      {"ANSI", 2, GCS_HELPTEXTA, 64, S_OK, "help 1"},
      {"cut to the buffer", 2, GCS_HELPTEXTW, 4, S_OK, "hel"},
      {"plug-in without help", 0, GCS_HELPTEXTW, 64, S_OK, ""},
      {"verb", 1, GCS_VERBA, 64, E_INVALIDARG, "\xCC"},
      {"validate", 1, GCS_VALIDATEA, 64, E_INVALIDARG, "\xCC"},
      {"past the items", 4, GCS_HELPTEXTW, 64, E_INVALIDARG, "\xCC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    char buffer[256];
    // Filling the buffer with 0xCC lets the failing rows show that nothing was written.
    std::memset(buffer, 0xCC, sizeof buffer);
    // For wide requests the size counts WCHARs, so a size of 4 holds "hel" plus its terminator.
    EXPECT_EQ(f.menu->GetCommandString(row.offset, row.flags, nullptr, buffer, row.size), row.result);
    std::string got;
    // For a failing row only the first byte is checked, and it must still be 0xCC.
    if (row.result != S_OK) got = std::string(1, buffer[0]);
    else if (row.flags & GCS_UNICODE) got = Utf16ToUtf8(reinterpret_cast<const WCHAR*>(buffer));
    else got = buffer;
    EXPECT_EQ(got, row.text);
  }
}

TEST(DragDropMenu, GivesTheTargetFolderAndRefusesHelp) {
  MenuFixture f(true);
  // The PIDL is freed right after Initialize, while the logged target path is checked later, so
  // the folder has to be read during Initialize.
  LPITEMIDLIST folder = ILCreateFromPathW(f.inst.Win().c_str());
  ASSERT_EQ(f.Init(folder), S_OK);
  ILFree(folder);
  // Two drop items give offsets 0 and 1. Position 1 in the popup is the first of them.
  ASSERT_EQ(f.Query(), 2);  // only the archive plug-in serves the drop menu
  EXPECT_EQ(Text(f.popup, 1), u"&Browse");
  char buffer[64];
  // The drop menu gives no help text at all, even for a valid offset.
  EXPECT_EQ(f.menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, buffer, 32), E_NOTIMPL);
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  info.lpVerb = MAKEINTRESOURCEA(1);
  EXPECT_EQ(f.menu->InvokeCommand(&info), S_OK);
  std::vector<std::string> init = f.Logged("dropinit");
  ASSERT_EQ(init.size(), 1u);
  // The dropinit line holds the target folder's path and the selection's file count, which is 1.
  EXPECT_EQ(init[0], "dropinit " + Utf16ToUtf8(f.inst.Win()) + " 1");
  EXPECT_EQ(f.Logged("invoke"), std::vector<std::string>{"invoke 1"});
}

}  // namespace
