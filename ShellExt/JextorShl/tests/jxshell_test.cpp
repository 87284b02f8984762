// tools/jxshell over the test plug-ins, in both modes, with starts held back and run.
#include "shltest.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace win;
using namespace shltest;

namespace {

// An install with the mount and archive plug-ins and a one-byte a.quz; file holds that path in
// single quotes for the tool's command line.
struct ShellFixture {
  ShellFixture() {
    inst.AddPlugin("m.dll", kMountPlugin);
    inst.AddPlugin("a.dll", kArchivePlugin);
    jxtest::WriteFile(inst.Root() + "/a.quz", "x");
    file = "'" + inst.Root() + "/a.quz'";
  }
  Install inst;
  std::string file;
};

// Expected listing: the init and query results, then one tab-separated line per entry with offset,
// text, bitmap marker and help text; query reports 4 and there are four entries.
const std::string kMenu =
    "init: 0x00000000\nquery: 0x00000004\n0\t&Browse\tbmp\t\n1\t&Mount\tbmp\thelp 0\n2\tUnmount\tbmp\thelp 1\n"
    "3\tE&xtract\tbmp\t\n";

TEST(JxShell, MenuAndInvokeInDirectMode) {
  ShellFixture f;
  int status = -1;
  EXPECT_EQ(f.inst.Shell("menu " + f.file, &status), kMenu);
  EXPECT_EQ(status, 0);
  // The line the tool prints for a start it holds back: the program path, -x1 and the archive
  // path, with no working directory.
  std::string start = "start: \"" + Utf16ToUtf8(f.inst.Win("JextorDriver.exe")) + "\" -x1 \"" +
                      Utf16ToUtf8(f.inst.Win("a.quz")) + "\"\ncwd: -\n";
  struct Row {
    const char* label;
    std::string args;
    std::string tail;
  } rows[] = {
      {"by text, case ignored", "invoke unmount " + f.file, start + "invoke: 0x00000000\n"},
      {"by offset", "invoke 2 " + f.file, start + "invoke: 0x00000000\n"},
      {"a verb string", "invoke verb:open " + f.file, "invoke: 0x80070057\n"},
      {"no such entry", "invoke Nothing " + f.file, "invoke: no entry Nothing\n"},
  };
  // Entries are found by text regardless of case or by offset; a verb string gets E_INVALIDARG
  // (0x80070057), and an unknown text is reported without any invoke.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(f.inst.Shell(row.args, &status), kMenu + row.tail);
    EXPECT_EQ(status, 0);
  }
  // Without --run no start happens, so the args file is never written.
  EXPECT_FALSE(std::filesystem::exists(f.inst.Root() + "/JextorDriver.args"));  // held back
  // --run starts the stand-in and waits for it.
  EXPECT_EQ(f.inst.Shell("--run invoke Unmount " + f.file, &status), kMenu + start + "invoke: 0x00000000\nexit: 7\n");
  // The args file holds each argument on its own line.
  EXPECT_EQ(jxtest::ReadFile(f.inst.Root() + "/JextorDriver.args"), "-x1\n" + Utf16ToUtf8(f.inst.Win("a.quz")) + "\n");
}

// Before registration the registry lookup finds no handler; after regsvr32 with JEXTOR_ADMIN set
// it finds the server's classes, which are unregistered at the end.
TEST(JxShell, RegistryModeFindsTheRegisteredHandlers) {
  ShellFixture f;
  int status = -1;
  EXPECT_EQ(f.inst.Shell("--registry menu " + f.file, &status), "handler: none\n");
  EXPECT_EQ(status, 0);
  jxtest::CommandOutput("JEXTOR_ADMIN=1 '" + std::string(JX_SHL_DIST) + "/regsvr32' /s '" + f.inst.Root() + "/JextorShl.dll'", &status);
  ASSERT_EQ(status, 0);
  std::string server = Utf16ToUtf8(f.inst.Win("JextorShl.dll"));
  // Two keys name the one class: it is asked once.
  EXPECT_EQ(f.inst.Shell("--registry menu " + f.file), "handler: {46EA06B3-866D-4586-8D9E-A737C8B8D988} " + server + "\n" + kMenu);
  EXPECT_EQ(f.inst.Shell("--registry overlay " + f.inst.Root() + "/mnt"),
            "handler: {368F461A-56FB-42A4-A138-94F52B98D198} " + server + "\n1\n");
  EXPECT_EQ(f.inst.Shell("--registry tip " + f.file), "handler: {84FAD04E-2F5A-4AEB-B750-EB47C235ADD9} " + server +
                                                         "\nload: 0x00000000\ntip: 0x00000000\nLine one\nLine two\n");
  jxtest::CommandOutput("JEXTOR_ADMIN=1 '" + std::string(JX_SHL_DIST) + "/regsvr32' /s /u '" + f.inst.Root() + "/JextorShl.dll'");
}

// Runs regsvr32 without JEXTOR_ADMIN; only the end of the output is compared.
TEST(JxShell, Regsvr32FailuresCarryTheSystemsText) {
  ShellFixture f;
  std::string tool = "env -u JEXTOR_ADMIN '" + std::string(JX_SHL_DIST) + "/regsvr32' ";
  struct Row {
    std::string args;
    int status;
    std::string tail;
  } rows[] = {
      // Machine-wide without the administrator flag.
      {"'" + f.inst.Root() + "/JextorShl.dll'", 5, " failed (0x80070005: Access is denied.)\n"},
      {"/u '" + f.inst.Root() + "/JextorShl.dll'", 5, " failed (0x80070005: Access is denied.)\n"},
      {"'" + f.inst.Root() + "/none.dll'", 3, " cannot be loaded (error 126: The specified module could not be found.)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    int status = -1;
    std::string out = jxtest::CommandOutput(tool + row.args + " 2>&1", &status);
    EXPECT_EQ(status, row.status);
    // Requires the output to be longer than the expected tail and to end with it.
    EXPECT_TRUE(out.size() > row.tail.size() && out.compare(out.size() - row.tail.size(), row.tail.size(), row.tail) == 0) << out;
  }
}

// A drop onto an archive starts the program with -a, the dropped file and then the archive. A drop
// onto a folder gives the right-drag menu with two entries and query 2.
TEST(JxShell, DropTipPagesAndOverlay) {
  ShellFixture f;
  std::string root = f.inst.Root();
  std::string archive = Utf16ToUtf8(f.inst.Win("a.quz"));
  std::string driver = Utf16ToUtf8(f.inst.Win("JextorDriver.exe"));
  jxtest::WriteFile(root + "/b.txt", "b");
  EXPECT_EQ(f.inst.Shell("drop " + f.file + " '" + root + "/b.txt'"),
            "load: 0x00000000\ninit: 0x00000000\ndragenter: 0x00000000 effect 1\nstart: \"" + driver + "\" -a \"" +
                Utf16ToUtf8(f.inst.Win("b.txt")) + "\" \"" + archive + "\"\ncwd: -\ndrop: 0x00000000\n");
  // Onto a folder: the right-drag menu (the archive plug-in's items only).
  EXPECT_EQ(f.inst.Shell("drop --invoke browse '" + root + "' " + f.file),
            "init: 0x00000000\nquery: 0x00000002\n0\t&Browse\tbmp\t-\n1\tE&xtract\tbmp\t-\ninvoke: 0x00000000\n");
  EXPECT_EQ(f.inst.Shell("tip " + f.file), "load: 0x00000000\ntip: 0x00000000\nLine one\nLine two\n");
  EXPECT_EQ(f.inst.Shell("overlay --info '" + root + "/mnt'"),
            "icon: " + Utf16ToUtf8(f.inst.Win("JextorShl.dll")) + "\nindex: 0\nflags: 3\npriority: 92\n1\n");
  EXPECT_EQ(f.inst.Shell("overlay '" + root + "/other'"), "0\n");
  // After --click 1001 the listing shows control 1000 reading "pressed" and control 1001 reading
  // "Press".
  EXPECT_EQ(f.inst.Shell("pages --shot '" + root + "/shots' --click 1001 " + f.file),
            "init: 0x00000000\naddpages: 0x00000000\npage: Archive\n  1000\tpressed\n  1001\tPress\n");
  // --shot writes a picture of each page into the given folder.
  EXPECT_TRUE(std::filesystem::exists(root + "/shots/page1.png"));
}

// A missing server gives status 1 and output starting with "error: "; every malformed or unknown
// command gives status 64.
TEST(JxShell, ErrorsAndUsage) {
  ShellFixture f;
  int status = -1;
  // With the server removed, loading fails before any command runs.
  std::filesystem::remove(f.inst.Root() + "/JextorShl.dll");
  std::string out = f.inst.Shell("menu " + f.file, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
  for (const char* args : {"", "menu", "invoke x", "tip", "drop a", "pages --shot", "frobnicate a"}) {
    SCOPED_TRACE(args);
    f.inst.Shell(std::string(args) + " 2>/dev/null", &status);
    EXPECT_EQ(status, 64);
  }
}

}  // namespace
