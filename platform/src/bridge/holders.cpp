// Who holds a path: what the bridge asks before it takes a mount down or waits for the releases
// the kernel still owes.
#include "bridge/internal.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace win::detail::bridge {

namespace {

bool at_or_below(const std::string& held, const std::string& path) {
  return held.size() >= path.size() && held.compare(0, path.size(), path) == 0 &&
         (held.size() == path.size() || held[path.size()] == '/');
}

// The file of one line of /proc/<pid>/maps: everything from the sixth field on.
std::string mapped_file(const std::string& line) {
  size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    at = line.find(' ', at);
    if (at == std::string::npos) return {};
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return {};
  }
  return line.compare(at, 1, "/") == 0 ? line.substr(at) : std::string();
}

// A process on its way out: a zombie, or one whose exit has begun (PF_EXITING in the flags of
// /proc/<pid>/stat, the ninth field).
bool ending(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;  // gone already
  const size_t name = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (name == std::string::npos) return false;
  std::istringstream rest(stat.substr(name + 1));
  std::string state, skip;
  unsigned long flags = 0;
  rest >> state;
  for (int field = 4; field < 9; ++field) rest >> skip;
  rest >> flags;
  return state == "Z" || state == "X" || (flags & 0x4) != 0;
}

}  // namespace

bool held_by_a_process(const std::function<bool(const std::string&)>& match, bool filesOnly, bool livingOnly) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (livingOnly && ending(pid)) continue;
    std::error_code fdError;
    for (fs::directory_iterator fd(proc->path() / "fd", fdError); !fdError && fd != end; fd.increment(fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd->path(), linkError).string();
      if (!linkError && match(target)) return true;
    }
    if (filesOnly) continue;
    for (const char* link : {"cwd", "root"}) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(proc->path() / link, linkError).string();
      if (!linkError && match(target)) return true;
    }
    std::ifstream maps(proc->path() / "maps");
    for (std::string line; std::getline(maps, line);)
      if (std::string file = mapped_file(line); !file.empty() && match(file)) return true;
  }
  return false;
}

bool held_at_or_below(const std::string& path) {
  return held_by_a_process([&](const std::string& held) { return at_or_below(held, path); }, false);
}

bool unmount_unless_held(const std::string& dir, const std::function<int()>& unmount,
                         const std::function<bool()>& detach) {
  // A name lookup in flight pins the mount until the server answers it, and umount(2) says EBUSY
  // for that moment too; only a process holding something there makes the mount busy for good.
  // A program that keeps looking names up could pin it for as long as it likes, so a mount that
  // nobody holds is at last detached, where the caller can.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(detach ? 500 : 2000);
  for (;;) {
    const int error = unmount();
    if (error == 0) return true;
    if (error != EBUSY || held_at_or_below(dir)) return false;
    if (std::chrono::steady_clock::now() >= until) return detach && detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int unmount_errno(const std::string& dir) { return umount2(dir.c_str(), 0) == 0 ? 0 : errno; }

bool fuse_helper_unmount(const std::string& dir, bool lazily, const char* helper) {
  std::vector<const char*> argv = {helper, "-u", "-q"};
  if (lazily) argv.push_back("-z");
  argv.push_back(dir.c_str());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, helper, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace win::detail::bridge
