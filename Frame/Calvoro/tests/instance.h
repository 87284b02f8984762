// Helpers of the end-to-end tests: a first JextorDriver in a process of its own, and command lines
// handed over to it.
#pragma once

#include "firstinstance.h"
#include "jxtest.h"

#include <win/message.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace calvorotest {

inline std::string sh(const std::string& cmd, int* status = nullptr) { return jxtest::CommandOutput(cmd + " 2>&1", status); }

class FirstInstance {
 public:
  // display: an X display for its windows; empty runs it offscreen. argument: one argument of a
  // later start beside the first, run in dir (its errors in second.err).
  explicit FirstInstance(const std::string& dir, const std::string& display = "", const std::string& argument = "")
      : dir_(dir) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pid_ = fork();
    if (pid_ == 0) {
      if (!display.empty()) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DISPLAY", display.c_str(), 1);
      }
      std::string err = dir + (argument.empty() ? "/first.err" : "/second.err");
      freopen(err.c_str(), "w", stderr);
      if (!argument.empty() && chdir(dir.c_str()) != 0) _exit(126);
      execl((jxtest::DistDir() + "/JextorDriver").c_str(), "JextorDriver", argument.empty() ? nullptr : argument.c_str(),
            nullptr);
      _exit(127);
    }
    // The first instance publishes itself before it takes hand-overs.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    jxtest::WaitFirstInstance(pid_);
  }
  ~FirstInstance() {
    if (pid_ > 0) Stop();
  }
  // Alive a moment after start: the hand-over finds it then.
  bool Ready() { return pid_ > 0 && kill(pid_, 0) == 0; }
  // SIGTERM, as at the end of a session. A program still running two minutes later is killed and
  // the test fails with its errors: it never waits without end.
  int Stop() {
    kill(pid_, SIGTERM);
    int st = 0;
    if (jxtest::WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::milliseconds(50))) {
      pid_ = -1;
      return st;
    }
    ADD_FAILURE() << "JextorDriver did not end on SIGTERM: " << Errors();
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool Alive() { return pid_ > 0 && kill(pid_, 0) == 0; }
  // Waits until the program ended by itself; false when it still runs after the wait limit.
  bool Ended(int polls = static_cast<int>(jxtest::kWaitLimit / std::chrono::milliseconds(50))) {
    for (int i = 0; i < polls && pid_ > 0; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = st;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return pid_ < 0;
  }
  // How the program ended, once Ended said it did: "exit N" or the signal that ended it.
  std::string HowEnded() const {
    if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return std::string("signal ") + strsignal(WTERMSIG(status_));
    return "unknown";
  }
  pid_t pid() const { return pid_; }
  std::string Errors() { return jxtest::ReadFile(dir_ + "/first.err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The first instance in dir, answering its boxes by the script's lines in turn and logging what
// it showed to log.
inline std::unique_ptr<FirstInstance> StartScripted(const std::string& dir, const std::string& script, const std::string& log) {
  EXPECT_TRUE(jxtest::WriteFile(dir + "/ui.script", script));
  setenv("JEXTOR_UI_SCRIPT", (dir + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  auto first = std::make_unique<FirstInstance>(dir);
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  return first;
}

inline std::string drive(char letter) { return std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives/" + letter; }

// A later start handing its command line over; one that is not done in two minutes is ended
// (status 124) rather than waited for without end.
inline int run(const std::string& dir, const std::string& args) {
  int status = 0;
  sh("cd '" + dir + "' && timeout 120 '" + jxtest::DistDir() + "/JextorDriver' " + args, &status);
  return status;
}

inline bool wait_for(const std::function<bool()>& fn) { return jxtest::WaitUntil(fn, std::chrono::milliseconds(50)); }

// A wait for a program's answer, a FUSE mount or a write-back: a loaded machine takes its time,
// and only a failure waits the whole limit.
inline bool wait_long(const std::function<bool()>& fn, int seconds = 90) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A small file system of its own at a new folder (root only), full once its filler is written;
// gone with the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const char* size) : at_(at) {
    mounted_ = mkdir(at.c_str(), 0755) == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills what is left with the file "fill".
  void Fill() const { sh("dd if=/dev/zero of='" + at_ + "/fill' bs=4k"); }

 private:
  std::string at_;
  bool mounted_ = false;
};

inline bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// A command of the tray's menu, sent to the first instance's manager window as the menu sends it.
inline bool TrayCommand(unsigned id) {
  win::HANDLE block = win::OpenFileMappingW(win::FILE_MAP_READ, 0, u"JextorDriver_ShareMem");
  if (!block) return false;
  const void* view = win::MapViewOfFile(block, win::FILE_MAP_READ, 0, 0, 8);
  uint32_t window = 0;
  if (view) std::memcpy(&window, static_cast<const char*>(view) + 4, 4);
  if (view) win::UnmapViewOfFile(view);
  win::CloseHandle(block);
  return window != 0 &&
         win::PostMessageW(reinterpret_cast<win::HWND>(static_cast<uintptr_t>(window)), 0x0111 /* WM_COMMAND */, id, 0);
}
constexpr unsigned kTrayExit = 32778;

// The Windows form of a native absolute path, as the command line takes it.
inline std::string win_path(const std::string& native) {
  std::string w = "Z:" + native;
  for (auto& c : w)
    if (c == '/') c = '\\';
  return w;
}

// A magic-page record (version 2) holding one HTML page, as the compress sheet stores it.
inline std::string page_record(const std::string& html) {
  std::string r;
  auto u32 = [&r](uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string page = html + std::string(1, '\0');
  r += std::string("\0\0\2\0VQSP", 8);
  u32(0), u32(1), u32(500), u32(300), u32(7);
  u32(1), u32(static_cast<uint32_t>(page.size()));
  return r + page;
}

}  // namespace calvorotest
