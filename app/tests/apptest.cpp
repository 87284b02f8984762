/*
 * Helpers for the main program's tests that steer the program under test through environment
 * variables and read back what its fakes logged. The variables set are the offscreen platform, the
 * fake-log path, and the dialog script and its log. StartLog and UiScript must run before the code
 * they observe, because the log readers look up the file through the variable at each call.
 * MakeInstall builds a throwaway install folder from the built files plus fake frame plug-ins.
 */
#include "apptest.h"

#include <jxtest.h>
#include <ui/lsan.h>
#include <ui/ui.h>

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace apptest {

// The platform variable is set before the application exists, because Qt picks its platform when
// the application object is created.
void StartGui() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ui::EnsureApplication();
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Events are pumped only when an application exists, so the wait also works in tests without a
    // GUI. cond is checked before the deadline, so a cond that holds at the deadline still returns
    // true.
    if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string StartLog() {
  std::string path = jxtest::SandboxDir() + "/fake.log";
  jxtest::WriteFile(path, "");
  setenv("JX_FAKE_LOG", path.c_str(), 1);
  return path;
}

std::vector<std::string> LogLines() {
  std::vector<std::string> out;
  // Without StartLog the variable is unset and the result is empty rather than an error.
  const char* path = getenv("JX_FAKE_LOG");
  if (!path) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> LogMatching(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : LogLines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

bool LogHas(const std::string& text) { return !LogMatching(text).empty(); }

std::string TestDir() { return fs::path(jxtest::SelfPath()).parent_path().string(); }

// Each call makes a new folder and repoints both variables, so a later call replaces the earlier
// script for everything started afterwards.
std::string UiScript(const std::string& script) {
  std::string dir = jxtest::MakeTempDir("ui");
  jxtest::WriteFile(dir + "/script", script);
  jxtest::WriteFile(dir + "/log", "");
  setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  return dir + "/log";
}

std::string MakeInstall(const std::string& subfolder) {
  std::string dir = jxtest::MakeTempDir("install");
  if (!subfolder.empty()) {
    dir += "/" + subfolder;
    fs::create_directories(dir);
  }
  fs::path dist = jxtest::DistDir();
  // Only regular files are linked, so folders in the build output are not carried over, and the
  // maker library is left out.
  for (const auto& e : fs::directory_iterator(dist)) {
    std::string name = e.path().filename().string();
    // The maker would be make mode's only plug-in: the fakes below stand in for every plug-in.
    if (name == "JextorDriver") fs::copy_file(e.path(), fs::path(dir) / name);
    else if (e.is_regular_file() && name != "JXCreater.dll") fs::create_symlink(e.path(), fs::path(dir) / name);
  }
  // Frame/ holds links to the three fake plug-ins kept next to the test binary.
  fs::create_directory(fs::path(dir) / "Frame");
  for (const char* p : {"FakeAlpha.dll", "FakeMount.dll", "FakeBravo.dll"})
    fs::create_symlink(fs::path(TestDir()) / "Frame" / p, fs::path(dir) / "Frame" / p);
  return dir;
}

}  // namespace apptest
