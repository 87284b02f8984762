/*
 * Exercises the Olvenna plug-in through its factory olvenna::CreateObject and through the built
 * library's single export. The fixture swaps the process starter for a lambda that records the
 * command line, working folder and call count. Invoking a menu item therefore launches nothing,
 * and each test can inspect what would have run; TearDown passes an empty starter back. Menu()
 * builds an HDROP from the given paths, hands its locked block to Initialize, frees the drop and
 * then collects the enumerated items, so each test must Release the returned menu itself.
 */
#include "olvenna.h"

#include <jxtest.h>
#include <testpaths.h>
#include <win/file.h>
#include <win/mapping.h>
#include <win/memory.h>
#include <win/module.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace win;
using namespace QV3Ext;

namespace {

using shelltest::N;
using shelltest::Collect;
using shelltest::Item;
using shelltest::Win;

// Last command the stubbed starter received; count shows how many launches were attempted, so zero
// proves nothing ran.
struct Started {
  std::u16string line, dir;
  int count = 0;
};

class OlvennaObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("obj");
    // The lambda always returns true, so the menu code sees each start as having worked.
    shellplug::SetStarter([this](const std::u16string& line, const std::u16string& dir) {
      started_.line = line;
      started_.dir = dir;
      ++started_.count;
      return true;
    });
  }
  void TearDown() override { shellplug::SetStarter({}); }

  IQV3ShlMenuExt* Menu(const std::vector<std::u16string>& paths, std::vector<Item>* items) {
    void* out = nullptr;
    EXPECT_EQ(olvenna::CreateObject(&CLSID_QV3ExtExplorerMenu, &out), 0);
    auto* menu = static_cast<IQV3ShlMenuExt*>(out);
    // The drop is unlocked and freed right after Initialize and before EnumItems, so the items
    // come from what Initialize took from the block.
    HGLOBAL drop = CreateHDrop(paths);
    void* block = GlobalLock(drop);
    EXPECT_EQ(menu->Initialize(block), S_OK);
    GlobalUnlock(drop);
    GlobalFree(drop);
    menu->EnumItems(Collect, items);
    return menu;
  }
  std::string dir_;
  Started started_;
};

TEST_F(OlvennaObjects, EntryServesThreeClasses) {
  // Preset to a non-null sentinel so the check below proves that a rejected class clears *out.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(olvenna::CreateObject(&CLSID_QV3ExtInfoTip, &out), 1);
  EXPECT_EQ(out, nullptr);
  // Same GUID as the root class except for the last two bytes; rejecting it shows the class match
  // covers those bytes too.
  GUID other = CLSID_QV3Ext;
  other.Data4[7] = 0x16;
  other.Data4[6] = 0x30;
  EXPECT_EQ(olvenna::CreateObject(&other, &out), 1);
  EXPECT_EQ(olvenna::CreateObject(&CLSID_QV3ExtPropertySheet, &out), 1);
  ASSERT_EQ(olvenna::CreateObject(&CLSID_QV3Ext, &out), 0);
  auto* root = static_cast<IQV3Ext*>(out);
  EXPECT_EQ(root->GetPriority(), 100);
  GUID id = {};
  EXPECT_EQ(root->GetID(&id), S_OK);
  EXPECT_TRUE(id == MountShellPluginId);
  void* q = reinterpret_cast<void*>(1);
  // The root object answers no interface query: it returns E_NOTIMPL and clears the pointer.
  EXPECT_EQ(root->QueryInterface(IID_IQV3ShlMenuExt, &q), E_NOTIMPL);
  EXPECT_EQ(q, nullptr);
  // Zero from Release means the factory handed over the only reference.
  EXPECT_EQ(root->Release(), 0u);
  ASSERT_EQ(olvenna::CreateObject(&CLSID_QV3ExtOverlayIcon, &out), 0);
  auto* overlay = static_cast<IQV3MountOverlayIcon*>(out);
  int priority = -1;
  // S_FALSE leaves priority untouched, so the -1 preset survives.
  EXPECT_EQ(overlay->GetOverlayPriority(&priority), S_FALSE);
  EXPECT_EQ(priority, -1);
  EXPECT_EQ(overlay->IsMemberOf(u"C:\\mnt\\arc", FILE_ATTRIBUTE_DIRECTORY), S_FALSE);  // no list
  overlay->Release();
}

TEST_F(OlvennaObjects, MapToStartsWithTheFullPath) {
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/a.zip", "PK"));
  std::vector<Item> items;
  IQV3ShlMenuExt* menu = Menu({Win(dir_ + "/a.zip")}, &items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].text, u"Map &to...");
  EXPECT_EQ(items[1].orderKey, 1001);
  BSTR help = nullptr;
  // Help index 0 yields the map text and index 7 yields none; the caller frees each returned BSTR.
  menu->GetHelpText(&help, 0);
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(std::u16string(help), u"Map file to a new drive");
  SysFreeString(help);
  help = nullptr;
  menu->GetHelpText(&help, 7);
  EXPECT_EQ(help, nullptr);
  EXPECT_EQ(menu->Invoke(1), S_OK);
  EXPECT_EQ(started_.count, 1);
  std::u16string program = olvenna::InstallFolder() + u"JextorDriver.exe";
  // Expected line: the quoted driver path, -M, the quoted archive, then -drv:0; the working folder
  // is the archive's folder with a trailing backslash.
  EXPECT_EQ(started_.line, u"\"" + program + u"\" -M \"" + Win(dir_ + "/a.zip") + u"\" -drv:0");
  EXPECT_EQ(started_.dir, Win(dir_) + u"\\");
  // An unknown value starts nothing, so the count stays 1.
  menu->Invoke(5);
  EXPECT_EQ(started_.count, 1);
  menu->Release();
}

TEST_F(OlvennaObjects, QuickMapMakesTheFolder) {
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/a.zip", "PK"));
  std::vector<Item> items;
  IQV3ShlMenuExt* menu = Menu({Win(dir_ + "/a.zip")}, &items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].text, u"&Quick map");
  menu->Invoke(items[2].value);
  // Quick map creates a folder named after the archive's stem beside it and passes that folder
  // quoted inside the -attach option.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a"));
  EXPECT_NE(started_.line.find(u"-attach: \"-drv:" + Win(dir_ + "/a") + u"\""), std::u16string::npos);
  menu->Release();
}

TEST_F(OlvennaObjects, UnsafeNameGetsNothing) {
  // The file name holds a double quote and an option-like tail that could not be quoted back
  // whole, so the menu must list no item and start nothing.
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/x\" \"-unmountall.zip", "PK"));
  std::vector<Item> items;
  IQV3ShlMenuExt* menu = Menu({Win(dir_ + "/x\" \"-unmountall.zip")}, &items);
  EXPECT_TRUE(items.empty());
  menu->Invoke(0);
  EXPECT_EQ(started_.count, 0);
  menu->Release();
}

TEST_F(OlvennaObjects, TheLibraryExportsOnlyItsEntry) {
  std::u16string dll = Win(jxtest::DistDir() + "/ShellExt/Olvenna.dll");
  // Loads the built library from the distribution folder rather than the code linked into the
  // test.
  HMODULE m = LoadLibraryW(dll.c_str());
  ASSERT_NE(m, nullptr);
  auto entry = reinterpret_cast<int (*)(const GUID*, void**)>(GetProcAddress(m, "QueryInterface"));
  ASSERT_NE(entry, nullptr);
  void* out = nullptr;
  ASSERT_EQ(entry(&CLSID_QV3Ext, &out), 0);
  EXPECT_EQ(static_cast<IQV3Ext*>(out)->GetPriority(), 100);
  static_cast<IQV3Ext*>(out)->Release();
  // The C++ factory symbol must not be exported; only the C entry above is visible.
  EXPECT_EQ(GetProcAddress(m, "_ZN7olvenna12CreateObjectEPKN3win4GUIDEPPv"), nullptr);
  FreeLibrary(m);
}

}  // namespace
