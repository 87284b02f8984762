// An ISO 9660 disc the kernel cannot loop-mount (no iso9660 in the kernel, no rights to loop
// devices) is shown read-only at the drive folder by Debian's fuseiso, reading the raw file. The
// fuseiso process runs in the foreground as this process's child, so that taking the drive down
// can wait for it to let go of the raw file.
#include "bridge/internal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace win::detail::bridge {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(15);

bool iso_volume(const std::string& raw) {
  int fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char id[5];
  bool iso = pread(fd, id, 5, 16 * 2048 + 1) == 5 && !memcmp(id, "CD001", 5);
  close(fd);
  return iso;
}

bool fuseiso_mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, type, rest;
  bool found = false;
  while (in >> device >> where >> type && std::getline(in, rest))
    if (where == dir) found = type.find("fuseiso") != std::string::npos;
  return found;
}

pid_t spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits a bounded time for the child to end; kills it when it does not.
void reap(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool fuse_iso_mount(Drive* d) {
  if (!d->cd || d->sectorSize != 2048 || !iso_volume(d->RawFile())) return false;
  pid_t pid = spawn({"fuseiso", d->RawFile(), d->driveDir, "-f", "-o", "ro"});
  if (pid <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!fuseiso_mounted(d->driveDir)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      note("fuseiso did not mount", d->driveDir, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard g(d->mountLock);
  d->fuseisoPid = pid;
  d->mounted = true;
  return true;
}

bool fuse_iso_unmount_locked(Drive* d, bool force) {
  if (d->fuseisoPid <= 0) return true;
  const bool down = unmount_unless_held(d->driveDir, [&] {
    const int error = unmount_errno(d->driveDir);
    if (error != EPERM) return error;
    // Without root the FUSE helper takes it down; its refusal is taken for a busy mount.
    return fuse_helper_unmount(d->driveDir, false, "fusermount") ? 0 : EBUSY;
  });
  if (!down) {
    if (!force) return false;
    if (umount2(d->driveDir.c_str(), MNT_DETACH) != 0) fuse_helper_unmount(d->driveDir, true, "fusermount");
  }
  reap(d->fuseisoPid);
  d->fuseisoPid = -1;
  return true;
}

}  // namespace win::detail::bridge
