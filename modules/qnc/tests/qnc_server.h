// A loopback server of qnc_servers.py (HTTP or FTP) run for a test: started with its port read
// from its first output line, killed by its process id at the end. Proxy variables are unset so
// that every request stays on this machine.
#pragma once

#include <jxtest.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace qnctest {

inline void UnsetProxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                        "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

class Server {
 public:
  // port: the one to listen on (0: any free one), as a server that restarts takes its old one.
  Server(const std::string& kind, const std::string& root, int listenOn = 0) : log_(root + "/" + kind + ".log") {
    UnsetProxies();
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string portText = std::to_string(listenOn);
      execl(JX_SYSTEM_PYTHON, JX_SYSTEM_PYTHON, JX_QNC_SERVERS, kind.c_str(), root.c_str(), log_.c_str(),
            portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port = atoi(line.c_str());
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Log() const { return jxtest::ReadFile(log_); }
  void ClearLog() const { jxtest::WriteFile(log_, ""); }
  // Lines of the log that start with 'prefix' and contain 'part'.
  int Count(const std::string& prefix, const std::string& part = "") const {
    std::istringstream in(Log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) ++n;
    return n;
  }

  int port = 0;

 private:
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace qnctest
