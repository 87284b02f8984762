// Test support: an X server of the test's own (Xvfb) on the first free display, and a window
// manager for it.
#pragma once

#include "jxtest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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

// A display of its own whose clients' connections are relayed to another display's server. The
// test can make the server stop taking its clients' requests while it still runs, as a server on
// its way out does: a client's next request fails (EPIPE) while replies and events still come.
class DisplayRelay {
 public:
  explicit DisplayRelay(const std::string& display) : target_(std::stoi(display.substr(1))) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    // The first free number from 400 up, on the abstract socket clients try first.
    for (int n = 400; n < 1000 && display_.empty(); ++n) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      socklen_t len = abstract(a, n);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 16) == 0) {
        listen_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        close(fd);
      }
    }
    if (listen_ >= 0) thread_ = std::thread([this] { relay(); });
  }
  ~DisplayRelay() {
    if (thread_.joinable()) {
      char c = 0;
      if (write(wake_[1], &c, 1) != 1) {
      }
      thread_.join();
    }
    for (auto& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  DisplayRelay(const DisplayRelay&) = delete;
  DisplayRelay& operator=(const DisplayRelay&) = delete;

  // ":N"; empty when no number was free.
  const std::string& display() const { return display_; }
  // From now on no client's request reaches the server; what the server sends still comes.
  void StopTakingRequests() { cut_ = true; }

 private:
  struct Pair {
    int client, server;
    bool cut = false;
  };
  static socklen_t abstract(sockaddr_un& a, int number) {
    a.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    memcpy(a.sun_path + 1, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  }
  // The bytes waiting on from, and the descriptors that came with them (shared-memory images).
  static bool pass(int from, int to) {
    char buf[65536];
    char control[CMSG_SPACE(16 * sizeof(int))];
    iovec io{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(from, &m, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
    bool ok = true;
    for (ssize_t done = 0; ok && done < n;) {
      iovec out{buf + done, static_cast<size_t>(n - done)};
      msghdr w{};
      w.msg_iov = &out;
      w.msg_iovlen = 1;
      char wcontrol[CMSG_SPACE(16 * sizeof(int))];
      if (done == 0 && !fds.empty()) {
        w.msg_control = wcontrol;
        w.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&w);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
      }
      ssize_t sent = sendmsg(to, &w, MSG_NOSIGNAL);
      if (sent <= 0) ok = false;
      else done += sent;
    }
    for (int fd : fds) close(fd);
    return ok;
  }
  void relay() {
    while (true) {
      for (auto& p : pairs_)
        if (cut_ && !p.cut) {
          shutdown(p.client, SHUT_RD);
          p.cut = true;
        }
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.cut ? -1 : p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        bool open = true;
        if (fds[2 + 2 * i].revents) open = pass(p.client, p.server);
        if (open && fds[3 + 2 * i].revents) open = pass(p.server, p.client);
        if (open) {
          kept.push_back(p);
        } else {
          close(p.client);
          close(p.server);
        }
      }
      pairs_.swap(kept);
      if (fds[1].revents & POLLIN) {
        int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        socklen_t len = abstract(a, target_);
        if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&a), len) == 0) {
          pairs_.push_back({client, server});
        } else {
          if (client >= 0) close(client);
          if (server >= 0) close(server);
        }
      }
    }
  }

  int target_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::string display_;
  std::atomic<bool> cut_{false};
  std::vector<Pair> pairs_;
  std::thread thread_;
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
