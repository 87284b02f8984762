/*
 * Resolves per-user folders from the XDG variables and HOME, falling back to the password database
 * and then /tmp, and creates them. An environment value counts only when it is an absolute path;
 * otherwise the usual default under the home folder is used. RuntimeDir, LayerConfigDir and
 * LayerDataDir each compute and create their folder once, on the first call, in a function-local
 * static, so later changes to the environment do not move them.
 */
#include "win/runtime.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace win::detail {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = getenv(name);
  // Empty or relative values are treated as unset.
  return v && *v == '/' ? std::string(v) : std::string();
}

std::string make_once(std::string path) {
  MakeDirs(path);
  return path;
}

}  // namespace

std::string HomeDir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  // When HOME is unusable, the password entry of the real user id is tried before falling back to
  // /tmp.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string XdgConfigHome() {
  std::string v = env_or_empty("XDG_CONFIG_HOME");
  return v.empty() ? HomeDir() + "/.config" : v;
}

std::string XdgDataHome() {
  std::string v = env_or_empty("XDG_DATA_HOME");
  return v.empty() ? HomeDir() + "/.local/share" : v;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t pos = 0;
  // Starting the search at pos + 1 skips a leading slash: for /a/b/c this makes /a and then /a/b,
  // and the last component is made below.
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  // mkdir also reports EEXIST for a plain file, so the final stat checks that the path is a
  // folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::string& RuntimeDir() {
  static const std::string dir = [] {
    std::string base = env_or_empty("XDG_RUNTIME_DIR");
    std::string d = base.empty() ? "/tmp/jextor-" + std::to_string(getuid()) : base + "/jextor";
    MakeDirs(d, 0700);
    // mkdir's mode is reduced by the umask and an existing folder keeps its old mode, so chmod
    // sets 0700 outright.
    chmod(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

const std::string& LayerConfigDir() {
  static const std::string dir = make_once(XdgConfigHome() + "/jextor");
  return dir;
}

const std::string& LayerDataDir() {
  static const std::string dir = make_once(XdgDataHome() + "/jextor");
  return dir;
}

}  // namespace win::detail
