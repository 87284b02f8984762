// The server: its classes and lock count, plug-in discovery and the menu bitmaps.
#include "shltest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace win;
using namespace shltest;

namespace {

// Every test here uses the explorer menu class.
constexpr CLSID kMenuClass = shellhost::kExplorerContextMenu;

// The merged menu's texts for one file, through a fresh server of the tree.
std::vector<std::u16string> MenuTexts(const Install& inst) {
  // An empty result covers both a class that could not be made and a failed Initialize, so a row
  // then fails on the comparison instead of crashing.
  std::vector<std::u16string> out;
  HMODULE server = inst.Load();
  auto init = Create<IShellExtInit>(server, kMenuClass, IID_IShellExtInit);
  if (!init) return out;
  jxtest::WriteFile(inst.Root() + "/a.quz", "x");
  auto selection = shellhost::NewSelection({inst.Win("a.quz")});
  if (init->Initialize(nullptr, selection.get(), nullptr) != S_OK) return out;
  ComPtr<IContextMenu> menu;
  init->QueryInterface(IID_IContextMenu, menu.put_void());
  HMENU popup = nullptr;
  shellhost::QueryMenu(menu.get(), &popup);
  for (const auto& e : shellhost::ReadMenu(menu.get(), popup)) out.push_back(e.text);
  DestroyMenu(popup);
  return out;
}

// Expected texts list the merged items in menu order. An empty texts row is checked separately,
// because the order of tied keys depends on the folder listing.
TEST(ShellServer, DiscoveryOrdersByPriorityAndSkipsWhatIsNoPlugin) {
  struct Row {
    const char* label;
    std::vector<std::pair<std::string, std::string>> plugins;  // file, ini ("" for no plug-in)
    std::vector<std::u16string> texts;
  } rows[] = {
      {"priority beats the file order",
       {{"a.dll", kArchivePlugin}, {"b.dll", kMountPlugin}},
       {u"&Browse", u"&Mount", u"Unmount", u"E&xtract"}},
      {"a second copy of one identity is unloaded",
       {{"a.dll", kMountPlugin}, {"b.dll", kMountPlugin}},
       {u"&Mount", u"Unmount"}},
      {"no export, refused root, null identity",
       {{"n.dll", ""},
        {"r.dll", "[plugin]\nroot=0\nid=5\nclasses=menu\nitems=R:1\n"},
        {"z.dll", "[plugin]\nid=0\nclasses=menu\nitems=Z:1\n"},
        {"m.dll", kMountPlugin}},
       {u"&Mount", u"Unmount"}},
      {"a root-only plug-in adds nothing",
       {{"o.dll", "[plugin]\nid=7\npriority=1\nclasses=\n"}, {"m.dll", kMountPlugin}},
       {u"&Mount", u"Unmount"}},
      {"equal priorities keep the discovery order's items by key",
       {{"x.dll", "[plugin]\nid=8\npriority=5\nclasses=menu\nitems=X1:10|X2:30\n"},
        {"y.dll", "[plugin]\nid=9\npriority=5\nclasses=menu\nitems=Y1:10|Y2:20\n"}},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Install inst;
    for (const auto& [file, ini] : row.plugins) {
      // An empty ini stands for a library without the plug-in export.
      if (ini.empty()) inst.AddNotPlugin(file);
      else inst.AddPlugin(file, ini);
    }
    std::vector<std::u16string> texts = MenuTexts(inst);
    if (row.texts.empty()) {
      // Ties on a key keep plug-in order, which follows the folder's listing for equal priorities.
      ASSERT_EQ(texts.size(), 4u);
      // Keys 10, 10, 20, 30 sort as X1 and Y1 in either order, then Y2 (20), then X2 (30).
      EXPECT_TRUE(texts[0] == u"X1" || texts[0] == u"Y1");
      EXPECT_EQ(texts[1], texts[0] == u"X1" ? u"Y1" : u"X1");
      EXPECT_EQ(texts[2], u"Y2");
      EXPECT_EQ(texts[3], u"X2");
    } else {
      EXPECT_EQ(texts, row.texts);
    }
  }
}

// Eight shell threads asking at once: the folder is read and each root made once.
TEST(ShellServer, EightThreadsDiscoverOnce) {
  Install inst;
  inst.AddPlugin("a.dll", kArchivePlugin);
  inst.AddPlugin("b.dll", kMountPlugin);
  std::string log = inst.Root() + "/calls.log";
  setenv("JXSHELL_TEST_LOG", log.c_str(), 1);
  HMODULE server = inst.Load();
  jxtest::WriteFile(inst.Root() + "/a.quz", "x");
  auto selection = shellhost::NewSelection({inst.Win("a.quz")});
  // Slots start at -1, so a thread that returned early fails the check below.
  std::vector<int> counts(8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto init = Create<IShellExtInit>(server, kMenuClass, IID_IShellExtInit);
      if (!init || init->Initialize(nullptr, selection.get(), nullptr) != S_OK) return;
      ComPtr<IContextMenu> menu;
      init->QueryInterface(IID_IContextMenu, menu.put_void());
      HMENU popup = CreatePopupMenu();
      // HRESULT_CODE extracts the number of items added, which is 4 for the two plug-ins together.
      counts[t] = HRESULT_CODE(menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL));
      DestroyMenu(popup);
    });
  for (auto& t : threads) t.join();
  // The variable is cleared only after every join, so plug-in calls made from the threads are
  // still logged.
  unsetenv("JXSHELL_TEST_LOG");
  for (int c : counts) EXPECT_EQ(c, 4);
  int roots = 0;
  for (const auto& line : LogLines(log)) roots += line.find(" root") != std::string::npos;
  // Two root lines mean each plug-in's root was requested once across all eight threads.
  EXPECT_EQ(roots, 2);
}

TEST(ShellServer, ClassesFactoriesAndLockCount) {
  Install inst;
  inst.AddPlugin("b.dll", kMountPlugin);
  HMODULE server = inst.Load();
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  using CanUnload = HRESULT (*)();
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(server, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<CanUnload>(GetProcAddress(server, "DllCanUnloadNow"));
  ASSERT_TRUE(get && canUnload);
  for (const char* entry : {"DllRegisterServer", "DllUnregisterServer", "DllInstall"}) EXPECT_NE(GetProcAddress(server, entry), nullptr);
  // The server exports the COM entry points but not the plug-ins' QueryInterface.
  EXPECT_EQ(GetProcAddress(server, "QueryInterface"), nullptr);

  // out starts non-null so the check below shows the server clears it on failure.
  void* out = reinterpret_cast<void*>(1);
  // CLSID_QV3Ext is the plug-ins' root class, and the server offers no factory for it.
  EXPECT_EQ(get(QV3Ext::CLSID_QV3Ext, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(canUnload(), S_OK);
  const CLSID classes[] = {shellhost::kExplorerContextMenu, shellhost::kInfoExt,   shellhost::kDragDropContextMenu,
                           shellhost::kPropertySheet,       shellhost::kDropHandler, shellhost::kOverIcon};
  for (const CLSID& clsid : classes) {
    SCOPED_TRACE(Utf16ToUtf8(shellhost::GuidText(clsid)));
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(clsid, IID_IClassFactory, factory.put_void()), S_OK);
    // A factory that is held keeps the server locked, just as a live object does.
    EXPECT_EQ(canUnload(), S_FALSE);  // the factory holds a lock too
    ComPtr<IUnknown> object;
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.get()), IID_IUnknown, object.put_void()),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
    factory.reset();
    // After the factory is released, the object alone still keeps DllCanUnloadNow at S_FALSE. It
    // returns S_OK only once both are gone.
    EXPECT_EQ(canUnload(), S_FALSE);
    object.reset();
    EXPECT_EQ(canUnload(), S_OK);
  }
}

// The checked bitmap is the unchecked one with every byte inverted.
TEST(ShellServer, MenuBitmapsAreOneImageAndItsInverse) {
  Install inst;
  inst.AddPlugin("b.dll", kMountPlugin);
  HMODULE server = inst.Load();
  auto init = Create<IShellExtInit>(server, kMenuClass, IID_IShellExtInit);
  jxtest::WriteFile(inst.Root() + "/a.quz", "x");
  auto selection = shellhost::NewSelection({inst.Win("a.quz")});
  ASSERT_EQ(init->Initialize(nullptr, selection.get(), nullptr), S_OK);
  ComPtr<IContextMenu> menu;
  init->QueryInterface(IID_IContextMenu, menu.put_void());
  HMENU popup = CreatePopupMenu();
  // The items are inserted at position 0, so the first one is the mount plug-in's first item.
  ASSERT_EQ(menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL), 2);
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_CHECKMARKS;
  ASSERT_TRUE(GetMenuItemInfoW(popup, 0, TRUE, &mii));
  ASSERT_TRUE(mii.hbmpChecked && mii.hbmpUnchecked);
  BITMAP a{}, b{};
  ASSERT_TRUE(GetObjectW(mii.hbmpUnchecked, sizeof a, &a));
  ASSERT_TRUE(GetObjectW(mii.hbmpChecked, sizeof b, &b));
  EXPECT_EQ(a.bmWidth, 13);
  EXPECT_EQ(a.bmHeight, 13);
  EXPECT_EQ(a.bmBitsPixel, 24);
  // bmWidthBytes already includes each row's padding, so this is the whole bitmap's byte count.
  std::vector<uint8_t> one(static_cast<size_t>(a.bmWidthBytes * a.bmHeight)), two(one.size());
  GetBitmapBits(mii.hbmpUnchecked, static_cast<LONG>(one.size()), one.data());
  GetBitmapBits(mii.hbmpChecked, static_cast<LONG>(two.size()), two.data());
  // Every byte of the checked image must be the bitwise inverse of the same byte in the unchecked
  // one.
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(~one[i]), two[i]) << i;
  DestroyMenu(popup);
}

}  // namespace
