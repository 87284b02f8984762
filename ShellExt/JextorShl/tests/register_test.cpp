// Registration through regsvr32, read back with jxreg: the key table, rollback, per user.
#include "shltest.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace win;
using namespace shltest;

namespace {

const std::string kDist = JX_SHL_DIST;

int Regsvr(const Install& inst, const std::string& switches, bool admin) {
  int status = 0;
  jxtest::CommandOutput(std::string(admin ? "JEXTOR_ADMIN=1 " : "") + "'" + kDist + "/regsvr32' " + switches + " '" +
                            inst.Root() + "/JextorShl.dll' 2>&1",
                        &status);
  return status;
}

// The value's text, or "<missing>".
std::string Get(const std::string& key, const std::string& name = "") {
  int status = 0;
  std::string out = jxtest::CommandOutput("'" + kDist + "/tools/jxreg' get '" + key + "'" + (name.empty() ? "" : " '" + name + "'"), &status);
  if (status != 0) return "<missing>";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Set(const std::string& key, const std::string& name, const std::string& data) {
  jxtest::CommandOutput("JEXTOR_ADMIN=1 '" + kDist + "/tools/jxreg' set '" + key + "' '" + name + "' REG_SZ '" + data + "'");
}

struct KeyRow {
  std::string key;
  std::string name;
  std::string data;  // "@SERVER" for the server's path
};

// What a registration writes (C = the classes root it writes to, M = the root of the machine's
// lists, D = the root of the direct ContextMenuHandlers writes).
std::vector<KeyRow> Table(const std::string& c, const std::string& m = "HKLM", const std::string& d = "HKCR") {
  const std::string menu = "{46EA06B3-866D-4586-8D9E-A737C8B8D988}";
  std::vector<KeyRow> rows = {
      {c + "\\AppID\\{171E1BF4-AECA-45B8-AAEE-8A5C3A92E99F}", "", "JextorShl"},
      {c + "\\AppID\\JextorShl.DLL", "AppID", "{171E1BF4-AECA-45B8-AAEE-8A5C3A92E99F}"},
      {c + "\\JextorShl.CExplorerContextMenu.1", "", "CExplorerContextMenu Class"},
      {c + "\\JextorShl.CExplorerContextMenu.1\\CLSID", "", menu},
      {c + "\\JextorShl.CExplorerContextMenu\\CurVer", "", "JextorShl.CExplorerContextMenu.1"},
      {c + "\\CLSID\\" + menu, "", "CExplorerContextMenu Class"},
      {c + "\\CLSID\\" + menu + "\\ProgID", "", "JextorShl.CExplorerContextMenu.1"},
      {c + "\\CLSID\\" + menu + "\\VersionIndependentProgID", "", "JextorShl.CExplorerContextMenu"},
      {c + "\\CLSID\\" + menu + "\\InprocServer32", "", "@SERVER"},
      {c + "\\CLSID\\" + menu + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {c + "\\CLSID\\{368F461A-56FB-42A4-A138-94F52B98D198}", "", "CJextorOverIcon Class"},
      {c + "\\JextorShl.CJextorDropHandler\\CLSID", "", "{F204936E-7A09-451C-AE88-9385476A8398}"},
      {c + "\\*\\ShellEx\\ContextMenuHandlers\\ShlExtMenu", "", menu},
      {c + "\\.rar\\shellex\\{00021500-0000-0000-C000-000000000046}", "", "{84FAD04E-2F5A-4AEB-B750-EB47C235ADD9}"},
      {c + "\\Drive\\shellex\\DragDropHandlers\\HardLinkShlExt", "", "{689C3818-D02D-4154-8B03-87BE9FC45142}"},
      {c + "\\JextorDriver.zip\\shellex\\DropHandler", "", "{F204936E-7A09-451C-AE88-9385476A8398}"},
      {m + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\MountOverlayIcon", "",
       "{368F461A-56FB-42A4-A138-94F52B98D198}"},
      // Written directly, not through the tables.
      {d + "\\*\\shellex\\ContextMenuHandlers\\JextorShl", "", menu},
      {d + "\\directory\\shellex\\ContextMenuHandlers\\JextorShl", "", menu},
      {d + "\\drive\\shellex\\ContextMenuHandlers\\JextorShl", "", menu},
      {m + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", menu, "JextorShl extension"},
  };
  return rows;
}

void ExpectTable(const Install& inst, const std::string& classes, bool present, const std::string& machine = "HKLM",
                 const std::string& direct = "HKCR") {
  std::string server = Utf16ToUtf8(inst.Win("JextorShl.dll"));
  for (const auto& row : Table(classes, machine, direct)) {
    SCOPED_TRACE(row.key + " " + row.name);
    std::string want = present ? (row.data == "@SERVER" ? server : row.data) : "<missing>";
    EXPECT_EQ(Get(row.key, row.name), want);
  }
  // The property-sheet handler's key has no value.
  int status = 0;
  jxtest::CommandOutput("'" + kDist + "/tools/jxreg' keys '" + classes +
                            "\\*\\shellex\\PropertySheetHandlers\\{ACBDC9E0-BB0D-4C75-A4B0-C2DFCF35C53D}'",
                        &status);
  EXPECT_EQ(status, present ? 0 : 1);
}

TEST(Registration, WritesTheTableAndUnregistrationRemovesOnlyIt) {
  Install inst;
  // Keys that belong to others stay.
  Set("HKCR\\JextorDriver.quz", "", "Quz archive");
  Set("HKCR\\*\\shellex\\ContextMenuHandlers\\Other", "", "{00000000-0000-0000-0000-000000000001}");
  ASSERT_EQ(Regsvr(inst, "/s", true), 0);
  ExpectTable(inst, "HKCR", true);
  ASSERT_EQ(Regsvr(inst, "/s /u", true), 0);
  ExpectTable(inst, "HKCR", false);
  EXPECT_EQ(Get("HKCR\\JextorDriver.quz"), "Quz archive");
  EXPECT_EQ(Get("HKCR\\JextorDriver.quz\\shellex\\DropHandler"), "<missing>");
  EXPECT_EQ(Get("HKCR\\*\\shellex\\ContextMenuHandlers\\Other"), "{00000000-0000-0000-0000-000000000001}");
  // Unregistering what is not registered is no error.
  EXPECT_EQ(Regsvr(inst, "/s /u", true), 0);
}

// Without the administrator flag the machine's keys refuse: everything written is taken back.
TEST(Registration, WithoutTheAdministratorFlagNothingStays) {
  Install inst;
  EXPECT_EQ(Regsvr(inst, "/s", false), 5);
  EXPECT_EQ(Regsvr(inst, "/s /i:user", false), 5);
  ExpectTable(inst, "HKCR", false);
  ExpectTable(inst, "HKCU\\Software\\Classes", false);
}

// A user without the administrator flag registers for themselves alone: every key goes to the
// user's own (the Approved and overlay lists too), the file managers get their files, and the
// machine's keys stay untouched; unregistering per user takes it all back.
TEST(Registration, PerUserWithoutTheAdministratorFlag) {
  Install inst;
  const std::string user = "HKCU\\Software\\Classes";
  std::string autostart = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/jextor-shell-emblems.desktop";
  ASSERT_EQ(Regsvr(inst, "/s /n /i:user", false), 0);
  ExpectTable(inst, user, true, "HKCU", user);
  ExpectTable(inst, "HKLM\\Software\\Classes", false, "HKLM", "HKLM\\Software\\Classes");
  EXPECT_EQ(Get("HKCR\\CLSID\\{46EA06B3-866D-4586-8D9E-A737C8B8D988}"), "CExplorerContextMenu Class");
  EXPECT_NE(jxtest::ReadFile(autostart).find("emblems"), std::string::npos);
  // The shell host finds the overlay in the user's list.
  std::string listed = inst.Shell("--registry overlay '" + inst.Root() + "' 2>&1");
  EXPECT_EQ(listed.rfind("handler: {368F461A-56FB-42A4-A138-94F52B98D198} ", 0), 0u) << listed;
  ASSERT_EQ(Regsvr(inst, "/s /u /n /i:user", false), 0);
  ExpectTable(inst, user, false, "HKCU", user);
  EXPECT_FALSE(std::filesystem::exists(autostart));
}

TEST(Registration, PerUserOnlyForTheWordUser) {
  struct Row {
    const char* label;
    std::string switches;
    bool perUser;
  } rows[] = {
      {"user", "/n /i:user", true},
      {"USER", "-n -i:USER", true},
      {"users", "/n /i:users", false},
      {"user and a blank", "/n \"/i:user \"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // HKCR writes land in the user's keys wherever those exist: start each row without any.
    jxtest::CommandOutput("'" + kDist + "/tools/jxreg' delete 'HKCU\\Software\\Classes'");
    Install inst;
    ASSERT_EQ(Regsvr(inst, "/s " + row.switches, true), 0);
    std::string server = Utf16ToUtf8(inst.Win("JextorShl.dll"));
    const std::string key = "\\CLSID\\{46EA06B3-866D-4586-8D9E-A737C8B8D988}\\InprocServer32";
    EXPECT_EQ(Get("HKCU\\Software\\Classes" + key), row.perUser ? server : "<missing>");
    EXPECT_EQ(Get("HKLM\\Software\\Classes" + key), row.perUser ? "<missing>" : server);
    EXPECT_EQ(Get("HKCR\\drive\\shellex\\ContextMenuHandlers\\JextorShl"), "{46EA06B3-866D-4586-8D9E-A737C8B8D988}");
    ASSERT_EQ(Regsvr(inst, "/s /u " + row.switches, true), 0);
    ExpectTable(inst, "HKCR", false);
  }
}

TEST(Registration, RegsvrSwitches) {
  Install inst;
  EXPECT_EQ(Regsvr(inst, "/n", true), 1);   // /n needs /i
  // /u /i:user /n: only DllInstall(FALSE, "user"), which unregisters what /i:user /n wrote.
  ASSERT_EQ(Regsvr(inst, "/s /n /i:user", true), 0);
  ASSERT_EQ(Regsvr(inst, "/s /u /n /i:user", true), 0);
  ExpectTable(inst, "HKCR", false);
}

}  // namespace
