// The path mapper, in the order of the native side of a Windows file system:
//   1. GetFullPathNameW's lexical rules give "X:\comp\comp" (current folder, drive-relative and
//      rooted forms, "." and "..", separators, trailing dots and spaces); "\\?\X:\..." skips them.
//   2. The drive letter gives the native root (drive table).
//   3. The exact native path is tried first; only when it does not exist are the components
//      walked one by one, each tried exactly and, inside the install tree or C:'s folder only,
//      by a case-insensitive directory scan. Everywhere else a name is found exactly.
//      A missing middle component is ERROR_PATH_NOT_FOUND, a missing last one
//      ERROR_FILE_NOT_FOUND, or its would-be native path when the caller may create it.
// Nothing is cached: other processes create, rename and mount at any time.
#include "win/pathmap.h"

#include "win/drive.h"

#include <win/error.h>
#include <win/names.h>
#include <win/string.h>

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace win::detail {

namespace {

bool is_sep(WCHAR c) { return c == u'\\' || c == u'/'; }
bool is_letter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool starts_with_drive(std::u16string_view s) { return s.size() >= 2 && is_letter(s[0]) && s[1] == u':'; }

// "\\?\" exactly: the prefix that turns off all path processing.
bool has_verbatim_prefix(std::u16string_view s) { return s.size() >= 4 && s.substr(0, 4) == u"\\\\?\\"; }

// Lexical collapse of a native absolute path: no "//", ".", ".." or trailing "/".
std::string normalize_native(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string native_join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// root + "\" + the collapsed components of rest. rest may use either separator.
std::u16string collapse(std::u16string_view root, std::u16string_view rest, bool alwaysSeparator) {
  std::vector<std::u16string> comps;
  bool trailing = !rest.empty() && is_sep(rest.back());
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = pos;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::u16string comp(rest.substr(pos, end - pos));
    bool last = end >= rest.size();
    pos = end + 1;
    if (comp.empty()) continue;
    if (last && comp != u"." && comp != u"..") {
      // Windows really drops trailing dots and spaces of the last component...
      while (!comp.empty() && (comp.back() == u'.' || comp.back() == u' ')) comp.pop_back();
      if (comp.empty()) {
        trailing = true;
        continue;
      }
    } else if (comp.size() > 1 && comp.back() == u'.' && comp != u"..") {
      comp.pop_back();  // ...and one trailing dot of each folder name.
    }
    if (comp == u".") continue;
    if (comp == u"..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.push_back(std::move(comp));
  }
  std::u16string out(root);
  if (comps.empty()) {
    if (alwaysSeparator || !rest.empty()) out += u'\\';
    return out;
  }
  for (const auto& c : comps) {
    out += u'\\';
    out += c;
  }
  if (trailing) out += u'\\';
  return out;
}

std::mutex g_cwd_mutex;
bool g_cwd_known = false;
// "X:\dir" or "X:\"; never destroyed: a library's unload may still resolve a relative path.
std::u16string& g_cwd = *new std::u16string;

// The working folder; empty when it cannot be read (deleted under the process): a relative path
// then names nothing, never a file under the root.
std::u16string current_directory_locked() {
  if (!g_cwd_known) {
    // glibc sizes the buffer itself and reads folders deeper than PATH_MAX too.
    char* native = getcwd(nullptr, 0);
    if (!native) return {};
    g_cwd = unix_to_win_path(native);
    free(native);
    g_cwd_known = true;
  }
  return g_cwd;
}

bool valid_name_char(WCHAR c) {
  if (c < 0x20) return false;
  switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*': return false;
    default: return true;
  }
}

bool valid_component(std::u16string_view comp) {
  for (WCHAR c : comp)
    if (!valid_name_char(c)) return false;
  return true;
}

// The entry of dir whose name equals name case-insensitively (the smallest such name when there
// are several, so the answer does not depend on directory order).
bool scan_for(const std::string& dir, std::u16string_view name, std::string* found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  // Compared as Linux names: a Windows name made from a mapped one ("v1\uF02E.zip") is on disk
  // under the real characters, as exact lookups find it.
  const std::u16string want = name_from_windows(name);
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!EqualsNoCase(Utf8ToUtf16(e->d_name), want)) continue;
    if (!any || strcmp(e->d_name, found->c_str()) < 0) *found = e->d_name;
    any = true;
  }
  closedir(d);
  return any;
}

bool lies_in(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The folder of this library: the root of the install tree.
std::string install_root() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&install_root), &info) || !info.dli_fname) return {};
  char buf[PATH_MAX];
  if (!realpath(info.dli_fname, buf)) return {};
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool fail_map(DWORD code) {
  SetLastError(code);
  return false;
}

// How far the mapper looks: the path as written with no look at the disk (the caller looks at
// it itself and comes back for the rest), or the whole search.
enum class Look { kAsWritten, kResolve };

bool resolve(WCHAR letter, const std::vector<std::u16string_view>& comps, bool lastMayBeMissing, std::string* native,
             bool missingFoldersToo = false, Look look = Look::kResolve) {
  auto drive = query_drive(letter);
  if (!drive) return fail_map(ERROR_PATH_NOT_FOUND);
  // Its folder is there but empty: the drive must not read as an empty disc.
  if (drive->NoMedium()) return fail_map(ERROR_NOT_READY);
  for (auto c : comps)
    if (!valid_component(c)) return fail_map(ERROR_INVALID_NAME);
  std::string exact = drive->nativeRoot;
  for (auto c : comps) exact = native_join(exact, native_name_from_windows(c));
  struct stat st;
  if (comps.empty() || look == Look::kAsWritten || stat(exact.c_str(), &st) == 0) {
    *native = exact;
    return true;
  }
  std::string cur = drive->nativeRoot;
  for (size_t i = 0; i < comps.size(); ++i) {
    bool last = i + 1 == comps.size();
    std::string cand = native_join(cur, native_name_from_windows(comps[i]));
    bool exists = lstat(cand.c_str(), &st) == 0;
    if (!exists) {
      if (errno != ENOENT) return SetLastErrorFromErrno(errno), false;
      std::string found;
      if (searched_by_case(cur) && scan_for(cur, comps[i], &found)) {
        cand = native_join(cur, found);
        exists = true;
      }
    }
    if (!exists && !last && missingFoldersToo) {
      // The rest cannot exist either: keep it as written.
      for (size_t j = i; j < comps.size(); ++j) cur = native_join(cur, native_name_from_windows(comps[j]));
      *native = cur;
      return true;
    }
    if (!exists) {
      if (!last) return fail_map(ERROR_PATH_NOT_FOUND);
      if (!lastMayBeMissing) return fail_map(ERROR_FILE_NOT_FOUND);
      *native = cand;
      return true;
    }
    if (!last && (stat(cand.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return fail_map(ERROR_PATH_NOT_FOUND);
    cur = std::move(cand);
  }
  *native = cur;
  return true;
}

std::vector<std::u16string_view> split_backslash(std::u16string_view s) {
  std::vector<std::u16string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// "\\?\X:\a\b": taken literally (no "/" separator, no ".", "..", empty or stripped names).
bool map_verbatim(std::u16string_view rest, bool lastMayBeMissing, std::string* native, Look look) {
  if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 4), u"UNC\\")) return fail_map(ERROR_BAD_NETPATH);
  if (!starts_with_drive(rest) || (rest.size() > 2 && rest[2] != u'\\')) return map_device_path(rest, native);
  std::u16string_view tail = rest.size() > 3 ? rest.substr(3) : std::u16string_view();
  if (!tail.empty() && tail.back() == u'\\') tail.remove_suffix(1);
  std::vector<std::u16string_view> comps = split_backslash(tail);
  for (auto c : comps) {
    if (c.empty() || c == u"." || c == u".." || c.find(u'/') != std::u16string_view::npos)
      return fail_map(ERROR_INVALID_NAME);
  }
  return resolve(rest[0], comps, lastMayBeMissing, native, false, look);
}

}  // namespace

bool searched_by_case(const std::string& nativeFolder) {
  // Computed once: the library does not move while it is loaded. Never destroyed.
  static const std::string& install = *new std::string(install_root());
  if (lies_in(nativeFolder, install)) return true;
  char buf[PATH_MAX];
  if (realpath(nativeFolder.c_str(), buf) && lies_in(buf, install)) return true;
  auto c = query_drive(u'C');
  return c && lies_in(nativeFolder, normalize_native(c->nativeRoot));
}

bool is_device_path(std::u16string_view p) {
  if (p.size() < 4 || !is_sep(p[0]) || !is_sep(p[1]) || !is_sep(p[3])) return false;
  if (p[2] == u'.') return true;
  if (p[2] != u'?' || p[3] != u'\\' || p[0] != u'\\' || p[1] != u'\\') return false;
  std::u16string_view rest = p.substr(4);
  if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 4), u"UNC\\")) return false;
  return !(starts_with_drive(rest) && (rest.size() == 2 || rest[2] == u'\\'));
}

bool map_device_path(std::u16string_view, std::string*) { return fail_map(ERROR_FILE_NOT_FOUND); }

bool full_path_name(std::u16string_view path, std::u16string* full) {
  if (path.empty()) return fail_map(ERROR_INVALID_NAME);
  if (has_verbatim_prefix(path)) {
    *full = path;
    return true;
  }
  // A native absolute path from outside ("/home/x"): its own drive, usually Z:.
  if (path[0] == u'/' && (path.size() == 1 || !is_sep(path[1]))) {
    std::u16string out = unix_to_win_path(normalize_native(Utf16ToUtf8(path)));
    if (is_sep(path.back()) && out.back() != u'\\') out += u'\\';
    *full = std::move(out);
    return true;
  }
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // "\\.\device" (also "\\?" with other separators) and "\\server\share".
    if (path.size() >= 3 && (path[2] == u'.' || path[2] == u'?') && (path.size() == 3 || is_sep(path[3]))) {
      std::u16string root = u"\\\\";
      root += path[2];
      *full = collapse(root, path.size() > 4 ? path.substr(4) : std::u16string_view(), true);
      return true;
    }
    size_t pos = 2;
    while (pos < path.size() && !is_sep(path[pos])) ++pos;  // server
    if (pos < path.size()) {
      ++pos;
      while (pos < path.size() && !is_sep(path[pos])) ++pos;  // share
    }
    std::u16string root = u"\\\\";
    for (WCHAR c : path.substr(2, pos - 2)) root += is_sep(c) ? u'\\' : c;
    *full = collapse(root, path.substr(pos), false);
    return true;
  }
  std::u16string abs;
  if (starts_with_drive(path) && path.size() >= 3 && is_sep(path[2])) {
    abs = path;
  } else if (const std::u16string cwd = current_directory(); cwd.empty()) {
    return fail_map(ERROR_PATH_NOT_FOUND);
  } else if (starts_with_drive(path)) {
    if (UpcaseChar(cwd[0]) == UpcaseChar(path[0])) abs = cwd;
    else abs = std::u16string(path.substr(0, 2)) + u'\\';
    if (path.size() > 2) {
      abs += u'\\';
      abs += path.substr(2);
    }
  } else if (is_sep(path[0])) {
    abs = cwd.substr(0, 2);
    abs += path;
  } else {
    abs = cwd + u'\\';
    abs += path;
  }
  *full = collapse(abs.substr(0, 2), std::u16string_view(abs).substr(2), true);
  return true;
}

namespace {

bool map_path(std::u16string_view winPath, std::string* native, bool lastMayBeMissing, bool missingFoldersToo,
              Look look = Look::kResolve) {
  if (winPath.empty()) return fail_map(ERROR_PATH_NOT_FOUND);
  if (has_verbatim_prefix(winPath)) return map_verbatim(winPath.substr(4), lastMayBeMissing, native, look);
  std::u16string full;
  if (!full_path_name(winPath, &full)) return false;
  if (full.size() >= 3 && full[0] == u'\\' && full[1] == u'\\' && (full[2] == u'.' || full[2] == u'?'))
    return map_device_path(full.size() > 4 ? std::u16string_view(full).substr(4) : std::u16string_view(), native);
  if (full[0] == u'\\') return fail_map(ERROR_BAD_NETPATH);
  std::u16string_view tail = std::u16string_view(full).substr(3);
  if (!tail.empty() && tail.back() == u'\\') tail.remove_suffix(1);
  std::vector<std::u16string_view> comps = split_backslash(tail);
  return resolve(full[0], comps, lastMayBeMissing, native, missingFoldersToo, look);
}

}  // namespace

bool win_to_unix_path(std::u16string_view winPath, std::string* native, bool lastMayBeMissing) {
  return map_path(winPath, native, lastMayBeMissing, false);
}

bool win_to_unix_path_missing_folders(std::u16string_view winPath, std::string* native) {
  return map_path(winPath, native, true, true);
}

bool win_to_unix_path_as_written(std::u16string_view winPath, std::string* native) {
  return map_path(winPath, native, true, false, Look::kAsWritten);
}

std::u16string unix_to_win_path(std::string_view native) {
  std::string abs(native);
  if (abs.empty() || abs[0] != '/') {
    char buf[PATH_MAX];
    abs = native_join(getcwd(buf, sizeof buf) ? buf : "/", native);
  }
  abs = normalize_native(abs);
  // Virtual drives first, then C:, then Z:; the longest root wins, the first one a tie.
  std::vector<DriveRecord> order;
  for (auto& d : list_drives())
    if (!d.fixed) order.push_back(std::move(d));
  order.push_back(*query_drive(u'C'));
  order.push_back(*query_drive(u'Z'));
  WCHAR letter = u'Z';
  size_t best = 0;
  bool found = false;
  for (const auto& d : order) {
    std::string root = normalize_native(d.nativeRoot);
    size_t len = root == "/" ? 0 : root.size();
    bool match = len == 0 || (abs.compare(0, len, root) == 0 && (abs.size() == len || abs[len] == '/'));
    if (match && (!found || len > best)) {
      best = len;
      letter = d.letter;
      found = true;
    }
  }
  std::u16string out;
  out += letter;
  out += u':';
  // A '\\' or ':' in a native name is a character of that name, never a separator or a drive.
  std::u16string rest = path_to_windows(Utf8ToUtf16(std::string_view(abs).substr(best)), u'/');
  out += rest.empty() ? u"\\" : rest;
  return out;
}

std::u16string current_directory() {
  std::lock_guard<std::mutex> guard(g_cwd_mutex);
  return current_directory_locked();
}

bool set_current_directory_path(std::u16string_view path) {
  std::u16string full;
  std::string native;
  if (!full_path_name(path, &full) || !win_to_unix_path(path, &native, false)) return false;
  struct stat st;
  if (stat(native.c_str(), &st) != 0) return SetLastErrorFromErrno(errno), false;
  if (!S_ISDIR(st.st_mode)) return fail_map(ERROR_DIRECTORY);
  if (has_verbatim_prefix(full)) full = full.substr(4);
  if (full.size() > 3 && full.back() == u'\\') full.pop_back();
  if (full.size() == 2) full += u'\\';
  std::lock_guard<std::mutex> guard(g_cwd_mutex);
  if (chdir(native.c_str()) != 0) return SetLastErrorFromErrno(errno), false;
  g_cwd = std::move(full);
  g_cwd_known = true;
  return true;
}

}  // namespace win::detail
