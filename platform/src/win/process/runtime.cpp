#include "win/runtime.h"

#include <win/path.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace win::detail {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

std::string make_once(std::string path) {
  make_dirs(path);
  return path;
}

}  // namespace

std::string home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

namespace {
// Whether the folder's file system has no block or no file left for this user.
bool full(const std::string& folder) {
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) return false;
  return fs.f_bavail == 0 || (fs.f_files != 0 && fs.f_favail == 0);
}

// A user folder that cannot be made or written (a home of /nonexistent, a read-only home; for the
// data folder also a full disk): a folder of the runtime folder stands in, so settings and drives
// still work in this session. A full config folder is kept: it holds settings that are only read.
std::string writable_or_runtime(const std::string& wanted, const char* standIn, bool needsRoom = false) {
  if (make_dirs(wanted) && access(wanted.c_str(), W_OK | X_OK) == 0 && !(needsRoom && full(wanted))) return wanted;
  std::string d = runtime_dir() + "/" + standIn;
  make_dirs(d);
  return d;
}
}  // namespace

std::string xdg_config_home() {
  std::string v = env_or_empty("XDG_CONFIG_HOME");
  return writable_or_runtime(v.empty() ? home_dir() + "/.config" : v, "config");
}

std::string xdg_data_home() {
  std::string v = env_or_empty("XDG_DATA_HOME");
  return writable_or_runtime(v.empty() ? home_dir() + "/.local/share" : v, "data", true);
}

bool make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t pos = 0;
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// These paths are never destroyed: libraries close named objects in their unload, which may run
// after this library's static destructors.
const std::string& runtime_dir() {
  static const std::string* const dir = new std::string([] {
    std::string base = env_or_empty("XDG_RUNTIME_DIR");
    if (base.empty()) {
      // In /tmp anyone may have made the folder first: another's folder or a link would hand
      // them the user's named objects, viewed files and settings.
      std::string d = "/tmp/jextor-" + std::to_string(getuid()), why;
      if (!own_private_folder(d, &why)) {
        std::fprintf(stderr, "jextor: the runtime folder %s %s: it is not used. Remove it, or set XDG_RUNTIME_DIR "
                     "to a folder of your own.\n", d.c_str(), why.c_str());
        // Nothing may run on without it, and static destructors could ask for it again.
        _exit(1);
      }
      return d;
    }
    std::string d = base + "/jextor";
    make_dirs(d, 0700);
    chmod(d.c_str(), 0700);
    return d;
  }());
  return *dir;
}

bool own_private_folder(const std::string& path, std::string* why) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = std::string("cannot be made (") + strerror(errno) + ")";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) *why = std::string("cannot be read (") + strerror(errno) + ")";
  else if (S_ISLNK(st.st_mode)) *why = "is a symbolic link";
  else if (!S_ISDIR(st.st_mode)) *why = "is not a folder";
  else if (st.st_uid != getuid()) *why = "belongs to another user";
  else if (st.st_mode & 022) *why = "may be written by other users";
  else return true;
  return false;
}

const std::string& layer_config_dir() {
  static const std::string* const dir = new std::string(make_once(xdg_config_home() + "/jextor"));
  return *dir;
}

const std::string& layer_data_dir() {
  static const std::string* const dir = new std::string(make_once(xdg_data_home() + "/jextor"));
  return *dir;
}

}  // namespace win::detail
