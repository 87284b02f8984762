// Test support: an X server of the test's own (Xvfb) on the first free display, and a window
// manager for it.
#pragma once

#include "jxtest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace jxtest {

// Started with the object, ended and waited for with it. The server is kept as it is when its last
// client leaves: by default it then resets, and drops a client still connecting (a window manager
// or program started while a probe such as xprop connected and left), which finds no display.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);  // made before the fork: the child allocates nothing
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             nullptr);
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it takes clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, static_cast<int>(kWaitLimit.count())) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A window manager (openbox) on a display, its output kept; ended and waited for with the object.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display) : display_(display) {
    log_ = MakeTempDir("openbox") + "/openbox.log";
    // The environment is made before the fork: the child allocates nothing, as another thread of
    // the test may have held the allocator's lock at the fork.
    std::string assignment = "DISPLAY=" + display;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
    env.push_back(assignment.data());
    env.push_back(nullptr);
    char name[] = "openbox";
    char* argv[] = {name, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execvpe(name, argv, env.data());
      _exit(127);
    }
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Waits until the manager runs and has measured the screen (windows shown before would be framed
  // late, where they stood): it marks itself running first and sets the work area last. False
  // when it ended or the limit passed; Fault() then says why.
  bool WaitUp() {
    const std::string root = "DISPLAY=" + display_ + " timeout 60 xprop -root ";
    auto has = [&](const std::string& property, const char* text) {
      return CommandOutput(root + property + " 2>/dev/null").find(text) != std::string::npos;
    };
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      if (pid_ > 0 && has("_NET_SUPPORTING_WM_CHECK", "window id") && has("_NET_WORKAREA", " = ")) return true;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fault_ = WIFEXITED(status) ? "ended with " + std::to_string(WEXITSTATUS(status))
                                   : "killed by signal " + std::to_string(WTERMSIG(status));
      }
      if (pid_ <= 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) fault_ = "not up after " + std::to_string(kWaitLimit.count() / 1000) + " s; its threads:\n" + StacksOf(pid_);
    fault_ = "openbox on " + display_ + " " + fault_ + "\nits output:\n" + ReadFile(log_) +
             "\nthe root window's properties:\n" + CommandOutput(root + "2>&1 | head -n 40");
    return false;
  }
  pid_t pid() const { return pid_; }
  const std::string& Fault() const { return fault_; }

 private:
  std::string display_, log_, fault_;
  pid_t pid_ = -1;
};

}  // namespace jxtest
