// A real installation opened the way a desktop without a desktop environment opens files:
// xdg-open in its generic mode and gio open find the installed entry through mimeapps.list and
// start the program it names with the file as one argument, whatever the name holds; the program
// then does what the association says (a ZIP opens in the browser, an ISO image becomes a drive).
#include "jxtest.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have(const std::string& tool) { return jxtest::CommandOutput("command -v " + q(tool) + " >/dev/null; echo $?") == "0\n"; }

// The programs running from the folder: pid -> arguments.
std::map<pid_t, std::vector<std::string>> programs_in(const std::string& folder) {
  std::map<pid_t, std::vector<std::string>> found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(e.path() / "exe", ec).string() != folder + "/JextorDriver") continue;
    std::vector<std::string> args;
    std::string line = jxtest::ReadFile(e.path().string() + "/cmdline");
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find('\0', at);
      if (end == std::string::npos) end = line.size();
      args.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    found[pid_t(std::stol(pid))] = args;
  }
  return found;
}

// Names the desktop entry's program must take whole.
const std::vector<std::string> kNames = {"plain.zip", "a b.zip", "it's \"quoted\".zip", "$HOME.zip", "-lead.zip",
                                         "back\\slash.zip"};

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdg-open", "xdg-mime", "gio", "desktop-file-validate", "Xvfb", "zip", "genisoimage"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    ASSERT_FALSE(screen_.display().empty()) << "Xvfb did not start";
    dir_ = jxtest::MakeTempDir("open");
    prefix_ = jxtest::MakeTempDir("prefix");
    folder_ = prefix_ + "/lib/jextor";
    int status = -1;
    std::string out = jxtest::CommandOutput("cd " + q(dir_) + " && echo hello > a.txt && zip -q base.zip a.txt && mkdir disc &&"
                                            " echo disc > disc/d.txt && genisoimage -quiet -o 'my disc.iso' disc 2>&1",
                                            &status);
    ASSERT_EQ(status, 0) << out;
    for (const std::string& name : kNames) fs::copy_file(dir_ + "/base.zip", dir_ + "/" + name);
  }
  void TearDown() override {
    for (auto& [pid, args] : programs_in(folder_)) kill(pid, SIGTERM);
    if (!prefix_.empty() && fs::exists(folder_ + "/uninstall.sh")) Sh("./run.sh --uninstall " + q(prefix_));
  }

  std::string Sh(const std::string& command, int* status = nullptr) {
    return jxtest::CommandOutput("cd '" JX_SOURCE_DIR "' && " + command + " 2>&1", status);
  }

  // Runs `opener PATH` in the files' folder as a session without a desktop environment on its
  // own X server would, the program's windows offscreen and logged; returns its pid.
  pid_t Open(const std::vector<std::string>& opener, const std::string& path, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                               "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP",
                               "WAYLAND_DISPLAY", "BROWSER", "JEXTOR_UI_SCRIPT", "JEXTOR_DRIVES_ROOT"})
        unsetenv(name);
      setenv("DISPLAY", screen_.display().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("JEXTOR_UI_LOG", log.c_str(), 1);
      std::string out = log + ".out";
      if (!freopen(out.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
      std::vector<char*> argv;
      for (const std::string& a : opener) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(const_cast<char*>(path.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for the opener's program to do its part (`done`), checks that it is the installed
  // program started with the file alone, ends it, and returns the opener's exit code.
  int OpenAndCheck(const std::vector<std::string>& opener, const std::string& path, const std::function<bool(const std::string& log)>& done) {
    std::string log = dir_ + "/ui-" + std::to_string(++runs_) + ".log";
    pid_t pid = Open(opener, path, log);
    std::map<pid_t, std::vector<std::string>> programs;
    bool ok = jxtest::WaitUntil([&] {
      programs = programs_in(folder_);
      return !programs.empty() && done(jxtest::ReadFile(log));
    }, std::chrono::milliseconds(100));
    EXPECT_TRUE(ok) << jxtest::ReadFile(log) << jxtest::ReadFile(log + ".out");
    // One program, started with the file as its one argument (as given, or made absolute).
    EXPECT_EQ(programs.size(), 1u);
    for (auto& [program, args] : programs) {
      kill(program, SIGTERM);
      EXPECT_EQ(args.size(), 2u) << args[0];
      if (args.size() != 2) continue;
      std::string given = args[1].front() == '/' ? args[1] : dir_ + "/" + args[1];
      EXPECT_EQ(fs::path(given).lexically_normal(), fs::path(dir_ + "/" + fs::path(path).filename().string()))
          << args[1];
    }
    EXPECT_TRUE(jxtest::WaitUntil([&] { return programs_in(folder_).empty(); }));
    int status = 0;
    // xdg-open waits for the program, gio open does not.
    EXPECT_TRUE(jxtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  jxtest::VirtualDisplay screen_;
  std::string dir_, prefix_, folder_;
  int runs_ = 0;
};

TEST_F(OpenerTest, InstalledEntryOpensArchivesOfAnyNameWithoutADesktopEnvironment) {
  // The project's own install command (its build step has nothing to do after the build); a build
  // of another folder installs through the script it runs.
  std::string build = JX_BUILD_DIR;
  int status = -1;
  std::error_code ec;
  std::string out = fs::equivalent(build, JX_SOURCE_DIR "/build", ec) ? Sh("./run.sh --install " + q(prefix_), &status)
                                                                  : Sh("setup/install.sh " + q(build) + " " + q(prefix_), &status);
  ASSERT_EQ(status, 0) << out;

  // Every entry the install left is valid, with the shell extension registered for the user as
  // the first start does (autostart and file manager entries); the archive types open with the
  // one it names.
  out = Sh("JEXTOR_ADMIN=1 " + q(folder_ + "/regsvr32") + " /s /n /i:user " + q(folder_ + "/JextorShl.dll"), &status);
  EXPECT_EQ(status, 0) << out;
  std::string data = getenv("XDG_DATA_HOME"), config = getenv("XDG_CONFIG_HOME");
  std::string entries = jxtest::CommandOutput("find " + q(data) + " " + q(config) + " -name '*.desktop' | sort");
  EXPECT_EQ(entries, config + "/autostart/jextor-shell-emblems.desktop\n" + data + "/applications/jextor-JextorDriver.desktop\n" +
                         data + "/kio/servicemenus/jextor-shell.desktop\n");
  out = jxtest::CommandOutput("find " + q(data) + " " + q(config) + " -name '*.desktop' -exec desktop-file-validate {} + 2>&1; echo $?");
  EXPECT_EQ(out, "0\n");
  out = Sh("JEXTOR_ADMIN=1 " + q(folder_ + "/regsvr32") + " /s /u /n /i:user " + q(folder_ + "/JextorShl.dll"), &status);
  EXPECT_EQ(status, 0) << out;
  // Also under the names file(1) gives, which the generic xdg-open asks for.
  for (const char* type : {"application/zip", "application/x-cd-image", "application/x-iso9660-image", "application/vnd.rar",
                           "application/x-rar"})
    EXPECT_EQ(jxtest::CommandOutput(std::string("env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION xdg-mime query default ") + type),
              "jextor-JextorDriver.desktop\n")
        << type;

  const std::vector<std::vector<std::string>> openers = {{"xdg-open"}, {"gio", "open"}};
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener[0]);
    // A ZIP opens in the browser, under its own name.
    for (const std::string& name : kNames) {
      SCOPED_TRACE(name);
      std::string view = "view Browser: " + name + " - ZIP archive";
      EXPECT_EQ(OpenAndCheck(opener, dir_ + "/" + name, [&](const std::string& log) { return log.find(view) != std::string::npos; }),
                0);
    }
    // A name starting with '-' given relative to the current folder, as a person types it.
    EXPECT_EQ(OpenAndCheck(opener, "./-lead.zip",
                           [&](const std::string& log) { return log.find("view Browser: -lead.zip - ZIP archive") != std::string::npos; }),
              0);
    // An ISO image becomes a drive holding its files.
    std::string drives = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives";
    auto drive_file = [&](const std::string&) {
      std::error_code ec;
      for (auto& d : fs::directory_iterator(drives, ec))
        if (jxtest::ReadFile(d.path().string() + "/d.txt") == "disc\n") return true;
      return false;
    };
    EXPECT_EQ(OpenAndCheck(opener, dir_ + "/my disc.iso", drive_file), 0);
    // The program's end took the drive away.
    EXPECT_TRUE(jxtest::WaitUntil([&] { return jxtest::CommandOutput("grep -c " + q(drives) + " /proc/mounts") == "0\n"; }));
  }
}

// An install under a folder with a blank: xdg-open without a desktop environment starts the
// program, which it cannot do through a quoted path.
TEST_F(OpenerTest, AnInstallUnderABlankOpensWithXdgOpen) {
  prefix_ += "/my apps";
  folder_ = prefix_ + "/lib/jextor";
  int status = -1;
  std::string out = Sh("setup/install.sh " + q(JX_BUILD_DIR) + " " + q(prefix_), &status);
  ASSERT_EQ(status, 0) << out;
  std::string view = "view Browser: plain.zip - ZIP archive";
  EXPECT_EQ(OpenAndCheck({"xdg-open"}, dir_ + "/plain.zip", [&](const std::string& log) { return log.find(view) != std::string::npos; }),
            0);
  EXPECT_EQ(OpenAndCheck({"gio", "open"}, dir_ + "/plain.zip", [&](const std::string& log) { return log.find(view) != std::string::npos; }),
            0);
  out = Sh("./run.sh --uninstall " + q(prefix_), &status);
  EXPECT_EQ(status, 0) << out;
  // The link the entry started it by goes with it.
  EXPECT_EQ(jxtest::CommandOutput("find " + q(getenv("XDG_DATA_HOME")) + " -type l | wc -l"), "0\n");
}

}  // namespace
