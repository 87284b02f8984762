// ./run.sh --install and --uninstall end to end in a private HOME and prefix: the tree, the
// driver service, HKCR and the desktop's defaults, and everything given back afterwards.
#include "jxtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string rel = e.path().string().substr(root.size());
    if (rel.rfind("/jextor", 0) == 0) continue;  // the layer's own state (registry, drive C:)
    files[rel] = e.is_directory() ? "dir" : jxtest::ReadFile(e.path().string());
  }
  return files;
}

std::string sh(const std::string& command, int* status) {
  return jxtest::CommandOutput("cd '" JX_SOURCE_DIR "' && " + command + " 2>&1", status);
}

std::string win_form(const std::string& native) {
  std::string w = "Z:" + native;
  for (auto& c : w)
    if (c == '/') c = '\\';
  return w;
}

// The user's own archiver as the default for ZIP; returns the mimeapps.list that says so.
std::string user_default_for_zip(const std::string& config, const std::string& data) {
  fs::create_directories(data + "/applications");
  EXPECT_TRUE(jxtest::WriteFile(data + "/applications/org.example.Archiver.desktop",
                                "[Desktop Entry]\nType=Application\nName=Archiver\nExec=true %f\n"
                                "MimeType=application/zip;\n"));
  const std::string user = "[Default Applications]\napplication/zip=org.example.Archiver.desktop\n";
  EXPECT_TRUE(jxtest::WriteFile(config + "/mimeapps.list", user));
  return user;
}

TEST(InstallTest, InstallAndUninstallGiveTheDesktopBack) {
  std::string config = jxtest::SandboxDir() + "/config", data = jxtest::SandboxDir() + "/data";
  const std::string user = user_default_for_zip(config, data);
  auto before = snapshot(data);

  std::string prefix = jxtest::MakeTempDir("prefix");
  std::string folder = prefix + "/lib/jextor";
  std::string jxreg = folder + "/tools/jxreg";
  // A temporary file a program left in the build's folder (it makes one there while it runs) is
  // not installed.
  const std::string leftover = JX_BUILD_DIR "/dist/JXD" + std::to_string(getpid()) + ".tmp";
  ASSERT_TRUE(jxtest::WriteFile(leftover, ""));
  int status = -1;
  std::string out = sh("setup/install.sh '" JX_BUILD_DIR "' '" + prefix + "'", &status);
  fs::remove(leftover);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(jxtest::CommandOutput("find '" + folder + "' -name '*.tmp' | wc -l"), "0\n");
  EXPECT_EQ(fs::read_symlink(prefix + "/bin/JextorDriver").string(), folder + "/JextorDriver");
  // Nothing installed reaches into the build.
  EXPECT_EQ(jxtest::CommandOutput("for f in $(find '" + folder + "' -type f); do readelf -d \"$f\" 2>/dev/null; done"
                                  " | grep -c '" JX_BUILD_DIR "'"),
            "0\n");
  EXPECT_EQ(jxtest::CommandOutput("'" + jxreg + "' get 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                  "Jextor Driver_is1' 'Inno Setup: App Path'"),
            win_form(folder) + "\n");
  EXPECT_EQ(jxtest::CommandOutput("'" + jxreg + "' query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\JXDrive' /v ImagePath"),
            "\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\JXDrive\n"
            "    ImagePath    REG_EXPAND_SZ    \\??\\C:\\Windows\\System32\\drivers\\JXDrive.sys\n\n");
  EXPECT_EQ(jxtest::CommandOutput("'" + jxreg + "' get 'HKCR\\.zip'"), "JextorDriver.zip\n");
  EXPECT_EQ(jxtest::CommandOutput("'" + jxreg + "' get 'HKCR\\JextorDriver.zip\\shell\\open\\command'"),
            "\"" + win_form(folder) + "\\JextorDriver.exe\" \"%1\"\n");
  std::string gio = jxtest::CommandOutput("gio mime application/zip");
  EXPECT_NE(gio.find("Default application for “application/zip”: jextor-JextorDriver.desktop"), std::string::npos) << gio;
  EXPECT_NE(jxtest::ReadFile(data + "/applications/jextor-JextorDriver.desktop")
                .find("Exec=" + folder + "/JextorDriver %f\n"),
            std::string::npos);

  // Again: an update. Elsewhere: refused while this installation is registered.
  out = sh("setup/install.sh '" JX_BUILD_DIR "' '" + prefix + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::string other = jxtest::MakeTempDir("other");
  out = sh("setup/install.sh '" JX_BUILD_DIR "' '" + other + "'", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_FALSE(fs::exists(other + "/lib"));

  // A running program of the folder blocks the uninstall.
  std::string pid = jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen '" + prefix +
                                          "/bin/JextorDriver' >/dev/null 2>&1 & echo $!");
  pid_t running = pid_t(std::stol(pid));
  std::string proc = "/proc/" + std::to_string(running) + "/exe";
  std::error_code ec;
  jxtest::WaitUntil([&] { return fs::read_symlink(proc, ec).string() == folder + "/JextorDriver"; }, std::chrono::milliseconds(20));
  out = sh("./run.sh --uninstall '" + prefix + "'", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(fs::exists(folder + "/JextorDriver"));
  kill(running, SIGTERM);
  // The shell that started it is gone, so it is not our child: wait for it to disappear.
  jxtest::WaitUntil([&] { return !fs::exists(proc, ec); }, std::chrono::milliseconds(20));

  out = sh("./run.sh --uninstall '" + prefix + "'", &status);
  EXPECT_EQ(status, 0) << out;
  // A service that was not running is no error to print.
  EXPECT_EQ(out.find("Stop service error"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(prefix + "/lib"));
  EXPECT_FALSE(fs::exists(prefix + "/bin"));
  EXPECT_EQ(jxtest::CommandOutput("find '" + data + "/jextor' -iname jxdrive.sys | wc -l"), "0\n");
  EXPECT_EQ(jxtest::ReadFile(config + "/mimeapps.list"), user);
  EXPECT_EQ(snapshot(data), before);
  EXPECT_NE(jxtest::CommandOutput("gio mime application/zip").find("org.example.Archiver.desktop"), std::string::npos);
}

}  // namespace

namespace {

// An X display number that nothing serves.
std::string unreachable_display() {
  int n = 90;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  return ":" + std::to_string(n);
}

// DISPLAY names a display nobody serves: setup is a console run. Rennick's steps end as steps
// (no abort), and the uninstall gives the desktop back: the user's own default for ZIP, no
// default or entry of ours. What it cannot give back it names, ending with 1, and a later run
// finishes.
TEST(InstallTest, UnreachableDisplayIsAConsoleRunAndUninstallSaysWhatItCouldNot) {
  std::string config = jxtest::SandboxDir() + "/config", data = jxtest::SandboxDir() + "/data";
  const std::string user = user_default_for_zip(config, data);
  std::string prefix = jxtest::MakeTempDir("prefix");
  std::string folder = prefix + "/lib/jextor";
  const std::string display = "env -u QT_QPA_PLATFORM DISPLAY=" + unreachable_display() + " ";
  int status = -1;
  std::string out = sh(display + "setup/install.sh '" JX_BUILD_DIR "' '" + prefix + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(jxtest::ReadFile(config + "/mimeapps.list").find("application/zip=jextor-JextorDriver.desktop"), std::string::npos);
  out = sh(display + "JEXTOR_ADMIN=1 '" + folder + "/Rennick' /FreeShlExt", &status);
  EXPECT_EQ(status, 0) << out;

  // An entry that cannot be removed (its folder read-only) is named, and nothing else goes.
  const std::string apps = data + "/applications";
  if (geteuid() == 0 && jxtest::CommandOutput("mount --bind '" + apps + "' '" + apps + "' && mount -o remount,bind,ro '" + apps +
                                              "' '" + apps + "'; echo $?") == "0\n") {
    out = sh(display + "./run.sh --uninstall '" + prefix + "'", &status);
    jxtest::CommandOutput("umount '" + apps + "'");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("uninstall: could not remove the desktop entry " + apps + "/jextor-JextorDriver.desktop"), std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(folder + "/JextorDriver"));
  }
  out = sh(display + "./run.sh --uninstall '" + prefix + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Aborted"), std::string::npos) << out;
  EXPECT_EQ(jxtest::ReadFile(config + "/mimeapps.list"), user);
  EXPECT_FALSE(fs::exists(apps + "/jextor-JextorDriver.desktop"));
  EXPECT_FALSE(fs::exists(prefix + "/lib"));
}

// Every file and folder under root: relative path -> content ("dir" for a folder, the target
// for a link).
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string rel = e.path().string().substr(root.size());
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else out[rel] = e.is_directory() ? "dir" : jxtest::ReadFile(e.path().string());
  }
  return out;
}

// A new user's HOME with the defaults (~/.local, ~/.config, ~/.local/share): install, register
// the shell extension, unregister it, uninstall. HOME then lists as before, files and folders,
// but for the layer's registry, which keeps the file-type classes on purpose.
TEST(InstallTest, UninstallLeavesAFreshHomeAsItWas) {
  std::string home = jxtest::MakeTempDir("home");
  // The user's own empty folders stay: ~/.local/bin (on PATH at the next login) and autostart.
  fs::create_directories(home + "/.local/bin");
  fs::create_directories(home + "/.config/autostart");
  auto before = tree(home);
  std::string env = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME='" + home + "' ";
  std::string folder = home + "/.local/lib/jextor";
  int status = -1;
  std::string out = sh(env + "setup/install.sh '" JX_BUILD_DIR "'", &status);
  ASSERT_EQ(status, 0) << out;
  out = sh(env + "JEXTOR_ADMIN=1 '" + folder + "/regsvr32' /s '" + folder + "/JextorShl.dll'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(fs::exists(home + "/.local/share/nemo/actions/jextor-shell.nemo_action"));
  EXPECT_TRUE(fs::exists(home + "/.config/autostart/jextor-shell-emblems.desktop"));
  out = sh(env + "JEXTOR_ADMIN=1 '" + folder + "/regsvr32' /s /u '" + folder + "/JextorShl.dll'", &status);
  ASSERT_EQ(status, 0) << out;
  out = sh(env + "./run.sh --uninstall", &status);
  ASSERT_EQ(status, 0) << out;
  auto after = tree(home);
  std::vector<std::string> kept;
  for (auto it = after.begin(); it != after.end();) {
    if (!before.count(it->first) && it->first.rfind("/.config/jextor", 0) == 0) {
      kept.push_back(it->first);
      it = after.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(after, before);
  // The restart requests for the removed folder are done: none is left.
  EXPECT_FALSE(fs::exists(home + "/.config/jextor/pending-renames"));
  // What stays is the registry, holding the classes and nothing of the shell extension.
  std::string jxreg = jxtest::DistDir() + "/tools/jxreg";
  EXPECT_EQ(jxtest::CommandOutput(env + "'" + jxreg + "' get 'HKCR\\JextorDriver.zip\\shell\\open\\command' >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_EQ(jxtest::CommandOutput(env + "'" + jxreg + "' keys 'HKCR\\CLSID\\{46EA06B3-866D-4586-8D9E-A737C8B8D988}' >/dev/null 2>&1; echo $?"), "1\n");
}

// The build's compiler cache settings go with our own compiles: the setup writes nothing into the
// user's ccache settings.
TEST(SetupTest, LeavesTheUsersCompilerCacheSettingsAlone) {
  std::string home = jxtest::MakeTempDir("cchome");
  int status = -1;
  std::string out = sh("env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u CCACHE_DIR -u CCACHE_CONFIGPATH HOME='" + home +
                           "' bash scripts/setup.sh",
                       &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(tree(home), (std::map<std::string, std::string>{})) << out;
}

}  // namespace
