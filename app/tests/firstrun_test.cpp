// The installed program's first start on a fresh account, without administrator rights: the
// options sheet opens once, the shell extension is registered for this user, and the types
// chosen on the File Association page reach the desktop's defaults (and leave them again).
#include "apptest.h"

#include <gtest/gtest.h>
#include <jxtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char kMenuClass[] = "{46EA06B3-866D-4586-8D9E-A737C8B8D988}";

std::string dist() { return jxtest::DistDir(); }

// The value's text, or "<missing>".
std::string reg(const std::string& key) {
  int status = 0;
  std::string out = jxtest::CommandOutput("'" + dist() + "/tools/jxreg' get '" + key + "' 2>/dev/null", &status);
  if (status != 0) return "<missing>";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string registered_server() { return reg(std::string("HKCU\\Software\\Classes\\CLSID\\") + kMenuClass + "\\InprocServer32"); }

std::string mimeapps() { return jxtest::ReadFile(std::string(getenv("XDG_CONFIG_HOME")) + "/mimeapps.list"); }

bool has_xdg_mime() { return jxtest::CommandOutput("command -v xdg-mime >/dev/null && echo yes") == "yes\n"; }

std::string xdg_default(const std::string& type) {
  std::string out = jxtest::CommandOutput("xdg-mime query default " + type + " 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("firstrun");
    account_ = std::make_unique<apptest::FreshAccount>(dir_);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("JEXTOR_ADMIN");
    setenv("JEXTOR_UI_SCRIPT", (dir_ + "/script").c_str(), 1);
    setenv("JEXTOR_UI_LOG", (dir_ + "/log").c_str(), 1);
    setenv("JEXTOR_UI_SHOTS", (dir_ + "/shots").c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts the installed program with this script; the log and pictures start empty.
  void Start(const std::string& script) {
    jxtest::WriteFile(dir_ + "/script", script);
    fs::remove(dir_ + "/log");
    fs::remove_all(dir_ + "/shots");
    std::string exe = dist() + "/JextorDriver", err = dir_ + "/err";
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends it as the session's end does; its exit code.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = apptest::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const { return jxtest::ReadFile(dir_ + "/log"); }
  int Count(const std::string& line) const {
    std::istringstream in(Log());
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  std::string Errors() const { return jxtest::ReadFile(dir_ + "/err"); }

  std::string dir_;
  std::unique_ptr<apptest::FreshAccount> account_;
  pid_t pid_ = -1;
};

TEST_F(FirstRunTest, SheetOnceRegistrationPerUserAndAssociationsOnTheDesktop) {
  const std::string zipLine = "application/zip=jextor-JextorDriver.desktop";
  std::string autostart = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/jextor-shell-emblems.desktop";
  std::string native = fs::canonical(dist() + "/JextorDriver").string();

  // First start: the sheet opens on its own; .zip is ticked and OK pressed; the elevation
  // prompt is answered Yes.
  Start("120 121:1010=1 1\nbox 6\n");
  ASSERT_TRUE(apptest::WaitFor([&] { return registered_server() != "<missing>" && mimeapps().find(zipLine) != std::string::npos; },
                               90000))
      << Log() << Errors();
  EXPECT_EQ(Stop(), 0) << Errors();
  EXPECT_EQ(Count("show 120"), 1) << Log();
  EXPECT_EQ(Count("answer 120 -> 1"), 1) << Log();
  // The prompt names the program by its native path.
  EXPECT_EQ(Count("box Allow this program to change settings as administrator?  " + native + " -setup_integration -> 6"), 1)
      << Log();
  // Registered for this user alone, with the file managers' files.
  EXPECT_NE(registered_server().find("JextorShl.dll"), std::string::npos);
  EXPECT_EQ(reg(std::string("HKLM\\Software\\Classes\\CLSID\\") + kMenuClass), "<missing>");
  // The file manager finds the drop handler of an associated archive through its class.
  std::string zipClass = reg("HKCR\\.zip");
  EXPECT_EQ(zipClass, "JextorDriver.zip");
  EXPECT_EQ(reg("HKCR\\" + zipClass + "\\shellex\\DropHandler"), "{F204936E-7A09-451C-AE88-9385476A8398}");
  EXPECT_TRUE(fs::exists(autostart));
  // The association reached the desktop.
  std::string entry = jxtest::ReadFile(std::string(getenv("XDG_DATA_HOME")) + "/applications/jextor-JextorDriver.desktop");
  EXPECT_NE(entry.find("Exec=" + native + " %f"), std::string::npos) << entry;
  if (has_xdg_mime()) {
    EXPECT_EQ(xdg_default("application/zip"), "jextor-JextorDriver.desktop");
  }

  // Second start: registered, so no sheet. The main frame's picture is taken after the sheet
  // would have been shown.
  Start("");
  ASSERT_TRUE(apptest::WaitFor([&] { return fs::exists(dir_ + "/shots/QMainWindow-1.png"); })) << Errors();
  EXPECT_EQ(Stop(), 0) << Errors();
  EXPECT_EQ(Log().find("show 120"), std::string::npos) << Log();

  // The user takes the shell extension away: the next start asks again, and unticking .zip
  // gives the type back.
  int status = -1;
  jxtest::CommandOutput("'" + dist() + "/regsvr32' /s /u /n /i:user '" + dist() + "/JextorShl.dll'", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(registered_server(), "<missing>");
  Start("120 121:1010=0 1\nbox 6\n");
  ASSERT_TRUE(apptest::WaitFor([&] { return registered_server() != "<missing>"; })) << Log() << Errors();
  EXPECT_EQ(Stop(), 0) << Errors();
  EXPECT_EQ(Count("show 120"), 1) << Log();
  EXPECT_EQ(mimeapps().find("application/zip="), std::string::npos) << mimeapps();
  if (has_xdg_mime()) {
    EXPECT_NE(xdg_default("application/zip"), "jextor-JextorDriver.desktop");
  }
}

}  // namespace
