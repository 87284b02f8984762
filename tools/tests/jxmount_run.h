// A running jxmount for the tests of tools/: started with its arguments, its first output line
// read, stopped with SIGTERM, and never left running or mounted when a test stops early.
#pragma once

#include <jxtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace jxmount_test {

// A running jxmount with its first output line.
struct Mount {
  pid_t pid = -1;
  std::string letter, folder, raw;
  int errorFd = -1;
  int outputFd = -1;
  std::string output;  // what followed the first line, once stopped
  std::string errors;
  // A test that stops early still unmounts: SIGTERM first (a killed server leaves its FUSE mount
  // behind), SIGKILL and a lazy unmount of what it served only when it does not end.
  ~Mount() {
    if (errorFd >= 0) close(errorFd);
    if (outputFd >= 0) close(outputFd);
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (jxtest::WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::milliseconds(50))) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!raw.empty()) umount2(raw.substr(0, raw.rfind('/')).c_str(), MNT_DETACH);
    else if (!folder.empty()) umount2(folder.c_str(), MNT_DETACH);  // an archive drive's FUSE mount
  }
  // The line "mounted X: <folder> <raw>", or false when the command ended first. With
  // `programGiven`, args start with the program to run (one that runs jxmount in its place).
  bool Start(const std::vector<std::string>& args, bool programGiven = false) {
    int out[2], err[2];
    if (pipe(out) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = jxtest::DistDir() + "/tools/jxmount";
    std::vector<char*> argv;
    if (!programGiven) argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = argv[0] ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      pid = -1;
      return false;
    }
    errorFd = err[0];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    outputFd = out[0];  // later lines ("saved ...") are read after the command ends
    std::istringstream words(line);
    std::string mounted;
    words >> mounted >> letter >> folder >> raw;
    // An image's line ends with its raw device file, an archive's with the drive folder.
    return mounted == "mounted" && !folder.empty();
  }
  // Waits (bounded) until the command has written text to its error output.
  bool WaitError(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
    while (errors.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{errorFd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(errorFd, buf, sizeof buf);
      if (n <= 0) break;
      errors.append(buf, static_cast<size_t>(n));
    }
    return errors.find(text) != std::string::npos;
  }
  // Killed without a chance to unmount: what it served stays behind.
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // SIGTERM; the exit status (-1 when the command does not end, then killed).
  int Stop() {
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = jxtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(50));
    if (!ended) {
      // The destructor kills it and takes its mount down; first what it said and where it is.
      fcntl(errorFd, F_SETFL, O_NONBLOCK);
      char buf[512];
      for (ssize_t n; (n = read(errorFd, buf, sizeof buf)) > 0;) errors.append(buf, static_cast<size_t>(n));
      std::fprintf(stderr, "jxmount did not end at SIGTERM; its errors:\n%s\nits threads:\n%s\n", errors.c_str(),
                   jxtest::StacksOf(pid).c_str());
      return -1;
    }
    pid = -1;
    char buf[512];
    ssize_t n;
    // Not blocking: a helper the command started may still hold the pipe.
    if (outputFd >= 0) fcntl(outputFd, F_SETFL, O_NONBLOCK);
    while (outputFd >= 0 && (n = read(outputFd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}


}  // namespace jxmount_test
