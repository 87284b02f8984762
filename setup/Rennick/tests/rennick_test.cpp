// Rennick: command words, arguments and exit codes through exact command lines (a logging
// JXCommon.dll beside it), and the driver update's restart path with the real library.
#include "jxtest.h"
#include "setuptest.h"

#include <win/error.h>
#include <win/process.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>
#include <win/sync.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

using namespace win;
namespace fs = std::filesystem;

namespace {

using setuptest::WinPath;

DWORD run_line(const std::u16string& line) {
  std::u16string buf = line;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 999;
  WaitForSingleObject(pi.hProcess, static_cast<DWORD>(jxtest::kWaitLimit.count()));
  DWORD code = 999;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

class RennickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("inst");
    fs::copy_file(jxtest::DistDir() + "/Rennick", dir_ + "/Rennick");
    fs::copy_file(JX_FAKE_COMMON, dir_ + "/JXCommon.dll");
    log_ = dir_ + "/calls.log";
    setenv("JX_FAKE_LOG", log_.c_str(), 1);
    unsetenv("JX_FAKE_RESULT");
  }
  // Runs "<dir>\Rennick" + tail; returns the exit code and takes the calls made.
  DWORD Run(const std::u16string& tail, std::string* calls) {
    fs::remove(log_);
    DWORD code = run_line(u"\"" + WinPath(dir_ + "/Rennick") + u"\" " + tail);
    *calls = jxtest::ReadFile(log_);
    return code;
  }
  std::string dir_, log_;
};

TEST_F(RennickTest, WordsArgumentsAndExitCodes) {
  struct Row {
    const char16_t* tail;
    const char* result;  // JX_FAKE_RESULT, nullptr: default
    DWORD code;
    const char* calls;
  } rows[] = {
      // any case, any switch character; the driver export's result decides
      {u"/installdriver1 \"Install the driver?\"", nullptr, 0, "InstallDriver1|Install the driver?\n"},
      {u"-INSTALLDRIVER1 \"Install the driver?\"", "0", 1, "InstallDriver1|Install the driver?\n"},
      {u"/InstallDriver1", nullptr, 0, "InstallDriver1|(null)\n"},
      {u"xUninstallDriver1 bye", nullptr, 0, "UninstallDriver1|bye\n"},
      {u"/UninstallDriver1 bye", "0", 1, "UninstallDriver1|bye\n"},
      // a quoted folder ending in a backslash keeps its backslash, not the quote
      {u"-UnsetAssociate \"C:\\Program Files\\App\\\"", nullptr, 0, "UnsetAssociate|C:\\Program Files\\App\\\n"},
      {u"/InstallSetFileAssociate \"C:\\Program Files\\Appé\\\"", nullptr, 0,
       "InstallSetFileAssociate|C:\\Program Files\\Appé\\\n"},
      // mend: a folder the ANSI code page cannot hold is not registered as '?'
      {u"/InstallSetFileAssociate \"C:\\Program Files\\\u0100pp\\\"", nullptr, 1, ""},
      {u"/ShowMainPage a b", nullptr, 1, ""},
      {u"/ShowMainPage a b c", nullptr, 0, "ShowMainPage|a|b|c\n"},
      {u"/ShowMainPage a b c d", nullptr, 1, ""},
      {u"/UninstallJX \"\" \"\" \"\" 1.0.0", nullptr, 0, "UninstallJextor||||1.0.0\n"},
      {u"/UninstallJX a b", nullptr, 1, ""},
      {u"/FreeShlExt", nullptr, 0, "FreeShlExt\n"},
      {u"/DoQV3Uninstalled", nullptr, 1, ""},
      {u"/Bogus x", nullptr, 1, ""},
      {u"", nullptr, 1, ""},
  };
  setenv("JEXTOR_ADMIN", "1", 1);  // the associations are the machine's
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.tail));
    if (r.result) setenv("JX_FAKE_RESULT", r.result, 1);
    else unsetenv("JX_FAKE_RESULT");
    std::string calls;
    EXPECT_EQ(Run(r.tail, &calls), r.code);
    EXPECT_EQ(calls, r.calls);
  }
}

// The installed Rennick and its library: without administrator rights the machine's file
// associations cannot be written, so the step fails and says why instead of ending well with
// nothing written.
TEST_F(RennickTest, FileAssociationsWithoutAdministratorRightsFailSayingWhy) {
  const std::string rennick = jxtest::DistDir() + "/Rennick", folder = "C:\\Program Files\\Jextor\\";
  auto registered = [] {
    return jxtest::CommandOutput(jxtest::DistDir() + "/tools/jxreg get 'HKCR\\.iso' 2>/dev/null");
  };
  unsetenv("JEXTOR_ADMIN");
  int status = 0;
  std::string out = jxtest::CommandOutput("'" + rennick + "' /InstallSetFileAssociate '" + folder + "' 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("needs administrator rights"), std::string::npos) << out;
  EXPECT_EQ(registered(), "");
  // With them, the step writes the associations.
  out = jxtest::CommandOutput("JEXTOR_ADMIN=1 '" + rennick + "' /InstallSetFileAssociate '" + folder + "' 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(registered(), "");
  EXPECT_EQ(jxtest::CommandOutput("JEXTOR_ADMIN=1 '" + rennick + "' /UnsetAssociate '" + folder + "'; echo $?"), "0\n");
}

TEST_F(RennickTest, NoLibraryBesideItEndsWithOne) {
  fs::remove(dir_ + "/JXCommon.dll");
  int status = 0;
  std::string out = jxtest::CommandOutput("'" + dir_ + "/Rennick' /FreeShlExt 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Load QVCommon.dll failed!\n");
}

// ---- The driver update with the real library -----------------------------------------------------
std::string driver_file() {
  std::string root = jxtest::SandboxDir() + "/data/jextor/drive_c";
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.path().filename() == "JXDrive.sys") return e.path().string();
  return {};
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("JEXTOR_ADMIN", "1", 1);
    rennick_ = jxtest::DistDir() + "/Rennick";
    // An installed service whose driver file was deleted since.
    ASSERT_EQ(jxtest::CommandOutput("'" + rennick_ + "' /InstallDriver1 x; echo $?"), "0\n");
    ASSERT_EQ(setuptest::DriverServiceState(), SERVICE_STOPPED);
    ASSERT_FALSE(driver_file().empty());
    fs::remove(driver_file());
    dir_ = jxtest::MakeTempDir("setup");
    // Installers: copies of the shell under an installer's names.
    fs::copy_file("/bin/sh", dir_ + "/setup.exe");
    fs::copy_file("/bin/sh", dir_ + "/setup.tmp");
    script_ = dir_ + "/script";
    uiLog_ = dir_ + "/ui.log";
    setenv("JEXTOR_UI_SCRIPT", script_.c_str(), 1);
    setenv("JEXTOR_UI_LOG", uiLog_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    for (const char* v : {"JEXTOR_ADMIN", "JEXTOR_UI_SCRIPT", "JEXTOR_UI_LOG", "QT_QPA_PLATFORM"}) unsetenv(v);
    detail::set_admin_flag(true);
    setuptest::RemoveStoppedDriverService();
    detail::set_admin_flag(false);
  }
  std::string RunValue() {
    return jxtest::CommandOutput(jxtest::DistDir() +
                                 "/tools/jxreg get 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
                                 "'Jextor Driver' 2>/dev/null");
  }
  std::string Shutdowns() { return jxtest::ReadFile(jxtest::SandboxDir() + "/config/jextor/shutdown-requests"); }
  std::string rennick_, dir_, script_, uiLog_;
};

TEST_F(UpdateTest, NoChangesNothing) {
  ASSERT_TRUE(jxtest::WriteFile(script_, "box 7\n"));
  EXPECT_EQ(jxtest::CommandOutput("'" + rennick_ + "' /InstallDriver1 'Restart now?'; echo $?"), "1\n");
  EXPECT_EQ(jxtest::ReadFile(uiLog_), "box Restart now? -> 7\n");
  EXPECT_EQ(setuptest::DriverServiceState(), SERVICE_STOPPED);
  EXPECT_EQ(Shutdowns(), "");
  EXPECT_EQ(RunValue(), "");
}

// Where nobody can answer (offscreen, minimal, no script) the question goes to stderr and
// counts as No: nothing waits for a person.
TEST_F(UpdateTest, NobodyToAskCountsAsNo) {
  unsetenv("JEXTOR_UI_SCRIPT");
  for (std::string platform : {"offscreen", "minimal"}) {
    SCOPED_TRACE(platform);
    int status = 0;
    std::string out = jxtest::CommandOutput("QT_QPA_PLATFORM=" + platform + " timeout 60 '" + rennick_ +
                                                "' /InstallDriver1 'Restart now?' 2>&1",
                                            &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out, "Prompt: Restart now?\n");
    EXPECT_EQ(setuptest::DriverServiceState(), SERVICE_STOPPED);
    EXPECT_EQ(Shutdowns(), "");
  }
}

TEST_F(UpdateTest, YesRemovesTheServiceAndAsksForOneRestart) {
  ASSERT_TRUE(jxtest::WriteFile(script_, "*box 6\n"));
  struct Row {
    const char* label;
    std::string line;  // run by dir_'s setup.exe or plain sh
    std::string run;   // the Run value afterwards
  } rows[] = {
      {"an .exe parent", "cd '" + dir_ + "' && ./setup.exe -c \"'" + rennick_ + "' /InstallDriver1 'Restart now?'; exit \\$?\"",
       "\"" + Utf16ToUtf8(WinPath(dir_ + "/setup.exe")) + "\"\n"},
      {"an .exe grandparent", "cd '" + dir_ + "' && ./setup.exe -c \"./setup.tmp -c \\\"'" + rennick_ +
                                  "' /InstallDriver1 'Restart now?'; exit \\\\\\$?\\\"; exit \\$?\"",
       "\"" + Utf16ToUtf8(WinPath(dir_ + "/setup.exe")) + "\"\n"},
      {"no installer", "sh -c \"'" + rennick_ + "' /InstallDriver1 'Restart now?'; exit \\$?\"", ""},
  };
  bool first = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    if (!first) {
      // The previous row removed the service: put the damaged one back.
      ASSERT_EQ(jxtest::CommandOutput("'" + rennick_ + "' /InstallDriver1 x; echo $?"), "0\n");
      fs::remove(driver_file());
      fs::remove(jxtest::SandboxDir() + "/config/jextor/shutdown-requests");
    }
    first = false;
    int status = 0;
    jxtest::CommandOutput(r.line + " 2>/dev/null", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(setuptest::DriverServiceState(), 0u);
    std::string shutdowns = Shutdowns();
    EXPECT_EQ(shutdowns.rfind("0x00000006\t0x80020003\t", 0), 0u) << shutdowns;
    EXPECT_EQ(std::count(shutdowns.begin(), shutdowns.end(), '\n'), 1);
    EXPECT_EQ(RunValue(), r.run);
  }
}

}  // namespace
