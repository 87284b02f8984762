// One of the system's own FUSE drivers (jxfat, jxdisc) run alone from the install tree over a
// volume file, as the drive runs it: started, waited for until its folder is a FUSE mount, and
// unmounted at the end, also when a test stops early.
#pragma once

#include <jxtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace jxtest {

class FuseDriver {
 public:
  FuseDriver() = default;
  FuseDriver(const FuseDriver&) = delete;
  FuseDriver& operator=(const FuseDriver&) = delete;
  ~FuseDriver() { Stop(); }

  // Runs PROGRAM ARGS... SOURCE FOLDER; true once FOLDER is its mount.
  bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& source,
             const std::string& folder) {
    folder_ = folder;
    errors_ = folder + ".errors";
    std::vector<std::string> all = {DistDir() + "/" + program};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(source);
    all.push_back(folder);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return pid_ = -1, false;
    // A driver that ends before its mount is there failed to start.
    WaitUntil([&] {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      return pid_ < 0 || Mounted();
    });
    return pid_ > 0 && Mounted();
  }
  bool Mounted() const { return ReadFile("/proc/self/mounts").find(" " + folder_ + " fuse") != std::string::npos; }
  // Unmounts as a person does (the driver writes what it holds and ends); its exit code.
  int Stop() {
    if (pid_ <= 0) return -1;
    int status = -1;
    CommandOutput("fusermount3 -u '" + folder_ + "' 2>&1");
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(20))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      umount2(folder_.c_str(), MNT_DETACH);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // What the driver wrote to its error output.
  std::string Errors() const { return ReadFile(errors_); }

 private:
  pid_t pid_ = -1;
  std::string folder_, errors_;
};

}  // namespace jxtest
