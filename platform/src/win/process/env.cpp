// Environment variables (a case-insensitive view of the native environment plus the variables
// the layer provides; see win/env.h for the rules) and special folders.
#include "win/pathmap.h"
#include "win/runtime.h"

#include <win/env.h>
#include <win/error.h>
#include <win/string.h>
#include <win/system.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// POSIX requires the program to declare environ itself.
extern char** environ;

namespace win {

namespace {

// Guards every access of the layer to the native environment (setenv may move environ).
std::mutex g_env_lock;

constexpr std::u16string_view kWindowsDir = u"C:\\Windows";
constexpr std::u16string_view kSystemDir = u"C:\\Windows\\System32";

// Variables whose native values are native paths and whose Windows values are Windows paths.
bool is_path_variable(std::u16string_view name) {
  // Names are compared case-insensitively, as Windows does.
  for (std::u16string_view v : {u"APPDATA", u"LOCALAPPDATA", u"TEMP", u"TMP", u"USERPROFILE", u"QUORVEL3_INDEXPATH"})
    if (EqualsNoCase(name, v)) return true;
  return false;
}

bool is_absolute_windows_path(std::u16string_view v) {
  // "C:\" and "C:/" forms and UNC "\\" prefixes count as absolute. "C:" alone and "C:foo" do not.
  return (v.size() >= 3 && v[1] == u':' && (v[2] == u'\\' || v[2] == u'/')) || v.substr(0, 2) == u"\\\\";
}

std::string user_name() {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  // Falls back to $USER, then to "user", when the password database has no entry.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  const char* user = getenv("USER");
  return user && *user ? user : "user";
}

struct Default {
  std::u16string name;
  std::string value;  // UTF-8; a native path for path variables
};

// What the layer provides when the native environment lacks it; taken at first use. Values are
// converted when read, so this initialiser calls nothing that could need the environment.
const std::vector<Default>& defaults() {
  // The vector is heap-allocated and never freed, so it outlives static destruction. The caller's
  // last error is saved and restored around GetComputerNameW so that building the defaults leaves
  // it untouched.
  static const std::vector<Default>* const vars = new std::vector<Default>([] {
    const char* tmpdir = getenv("TMPDIR");
    // TMPDIR is used only when it is absolute.
    std::string temp = tmpdir && *tmpdir == '/' ? tmpdir : "/tmp";
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
    DWORD saved = GetLastError();
    std::string computerName = GetComputerNameW(computer, &len) ? Utf16ToUtf8(std::u16string_view(computer, len)) : "LOCALHOST";
    SetLastError(saved);
    std::string windows = Utf16ToUtf8(kWindowsDir);
    return std::vector<Default>{
        {u"APPDATA", detail::xdg_config_home()},
        {u"LOCALAPPDATA", detail::xdg_data_home()},
        {u"TEMP", temp},
        {u"TMP", temp},
        {u"USERPROFILE", detail::home_dir()},
        {u"SystemRoot", windows},
        {u"windir", windows},
        {u"SystemDrive", "C:"},
        {u"COMPUTERNAME", computerName},
        {u"USERNAME", user_name()},
    };
  }());
  return *vars;
}

// Defaults deleted or overridden by SetEnvironmentVariableW (guarded by g_env_lock).
std::vector<bool>& dropped_locked() {
  // Holds one flag per entry of defaults(), matched by index.
  static std::vector<bool>* const dropped = new std::vector<bool>(defaults().size());
  return *dropped;
}

std::u16string view_value(std::u16string_view name, std::string_view native) {
  // Only path-variable values that begin with '/' are mapped. Empty or relative values are
  // converted as plain text.
  if (is_path_variable(name) && !native.empty() && native[0] == '/') return detail::unix_to_win_path(native);
  return Utf8ToUtf16(native);
}

// Native spellings of name: the exact one first, then the others in environment order.
std::vector<std::string> native_names_locked(std::u16string_view name) {
  // With environ holding PATH and path, a lookup of "Path" returns "Path" only if that exact
  // spelling is set, then PATH and path in environ order. Entries without '=' or with an empty
  // name are skipped.
  std::vector<std::string> out;
  std::string exact = Utf16ToUtf8(name);
  if (getenv(exact.c_str())) out.push_back(exact);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (!eq || eq == *e) continue;
    std::string n(*e, static_cast<size_t>(eq - *e));
    if (n != exact && EqualsNoCase(Utf8ToUtf16(n), name)) out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::u16string> lookup(std::u16string_view name) {
  const auto& defs = defaults();
  std::optional<std::string> native;
  {
    std::lock_guard lock(g_env_lock);
    auto names = native_names_locked(name);
    if (!names.empty()) {
      // The first spelling wins, so an exact-case match shadows the others.
      native = getenv(names[0].c_str());
    } else {
      // A default answers only when no native spelling exists and SetEnvironmentVariableW has not
      // dropped it.
      for (size_t i = 0; i < defs.size() && !native; ++i)
        if (!dropped_locked()[i] && EqualsNoCase(defs[i].name, name)) native = defs[i].value;
    }
  }
  if (native) return view_value(name, *native);
  return std::nullopt;
}

bool valid_name(LPCWSTR name) { return name && *name && !wcschr(name, u'='); }

DWORD copy_out(std::u16string_view text, LPWSTR buffer, DWORD size) {
  // Follows the Windows buffer contract. For text "abc", a size of 3 returns 4 and writes nothing,
  // while a size of 4 writes "abc" plus its terminator and returns 3.
  if (!buffer || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
  memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

}  // namespace

// ---- Variables ---------------------------------------------------------------

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::optional<std::u16string> value;
  if (valid_name(name)) value = lookup(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  DWORD n = copy_out(*value, buffer, size);
  // An empty value copies as length 0, so the error is cleared to tell it apart from "not found".
  if (n == 0) SetLastError(ERROR_SUCCESS);  // 0 is also the failure value
  return n;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!valid_name(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string_view n(name, wcslen(name));
  std::string native;
  if (value) {
    std::u16string_view v(value, wcslen(value));
    DWORD saved = GetLastError();
    // A path variable given an absolute Windows path is stored as its native path. Any other
    // value, or one whose mapping fails, is stored as UTF-8 text, and the saved error is put back.
    if (!is_path_variable(n) || !is_absolute_windows_path(v) || !detail::win_to_unix_path_missing_folders(v, &native))
      native = Utf16ToUtf8(v);
    SetLastError(saved);
  }
  const auto& defs = defaults();
  std::lock_guard lock(g_env_lock);
  for (size_t i = 0; i < defs.size(); ++i)
    if (EqualsNoCase(defs[i].name, n)) dropped_locked()[i] = true;
  auto names = native_names_locked(n);
  if (!value) {
    // Every spelling is removed. Deleting a name that does not exist still returns TRUE.
    for (const auto& spelling : names) unsetenv(spelling.c_str());
    return TRUE;
  }
  // An existing spelling is reused, so setting "path" while PATH exists updates PATH.
  std::string target = names.empty() ? Utf16ToUtf8(n) : names[0];
  if (setenv(target.c_str(), native.c_str(), 1) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Returns the length needed, including the terminator, whether or not dst is large enough. It
// writes only when the whole result fits.
DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view s(src, wcslen(src));
  std::u16string out;
  {
    size_t i = 0;
    while (i < s.size()) {
      size_t open = s.find(u'%', i);
      if (open == std::u16string_view::npos) {
        out += s.substr(i);
        break;
      }
      out += s.substr(i, open - i);
      size_t close = s.find(u'%', open + 1);
      if (close == std::u16string_view::npos) {  // a lone % stays
        out += s.substr(open);
        break;
      }
      std::u16string_view name = s.substr(open + 1, close - open - 1);
      std::optional<std::u16string> value;
      // "%%" gives an empty name, so the pair is copied unchanged. A name containing '=' is never
      // looked up.
      if (!name.empty() && name.find(u'=') == std::u16string_view::npos) value = lookup(name);
      // An unknown %NAME% is copied whole and scanning goes on after its closing %.
      out += value ? std::u16string_view(*value) : s.substr(open, close - open + 1);
      i = close + 1;
    }
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (dst && needed <= size) {
    memcpy(dst, out.data(), out.size() * sizeof(WCHAR));
    dst[out.size()] = 0;
  }
  return needed;
}

// The environment and the drop flags are copied under the lock, and the conversion runs outside
// it. Native entries come first in environ order. Then come the defaults that are not dropped and
// not shadowed by any native name, compared case-insensitively.
LPWSTR GetEnvironmentStringsW() {
  const auto& defs = defaults();
  std::vector<std::pair<std::string, std::string>> native;
  std::vector<bool> dropped;
  {
    std::lock_guard lock(g_env_lock);
    for (char** e = environ; e && *e; ++e) {
      const char* eq = strchr(*e, '=');
      if (eq && eq != *e) native.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    dropped = dropped_locked();
  }
  std::u16string block;
  std::vector<std::u16string> names;
  for (const auto& [n, v] : native) {
    names.push_back(Utf8ToUtf16(n));
    block += names.back() + u'=' + view_value(names.back(), v);
    block += u'\0';
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    bool shadowed = dropped[i];
    for (const auto& n : names) shadowed = shadowed || EqualsNoCase(n, defs[i].name);
    if (shadowed) continue;
    block += defs[i].name + u'=' + view_value(defs[i].name, defs[i].value);
    block += u'\0';
  }
  // An empty environment still ends with two NULs.
  if (block.empty()) block += u'\0';
  block += u'\0';
  auto* out = static_cast<LPWSTR>(malloc(block.size() * sizeof(WCHAR)));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memcpy(out, block.data(), block.size() * sizeof(WCHAR));
  return out;
}

// Pairs with the malloc in GetEnvironmentStringsW.
BOOL FreeEnvironmentStringsW(LPWSTR block) {
  free(block);
  return TRUE;
}

// ---- Special folders -----------------------------------------------------------

namespace {

// One value of user-dirs.dirs: "$HOME/Some Dir" or "/abs/path", with shell escapes.
std::optional<std::string> parse_user_dir(std::string_view value) {
  // The value must open with a quote and have a closing quote, and a backslash escapes the next
  // character. "$HOME/Music" becomes the home folder plus "/Music". Relative forms such as
  // "$HOMEX" or "Music" are rejected.
  if (value.size() < 2 || value[0] != '"') return std::nullopt;
  std::string v;
  size_t i = 1;
  for (; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    v += value[i];
  }
  if (i == value.size()) return std::nullopt;
  if (v == "$HOME" || v.rfind("$HOME/", 0) == 0) return detail::home_dir() + v.substr(5);
  if (!v.empty() && v[0] == '/') return v;
  return std::nullopt;
}

// An XDG user folder: its environment variable, else user-dirs.dirs, else ~/fallback.
std::string user_dir(const char* key, const char* fallback) {
  if (const char* v = getenv(key); v && *v == '/') return v;
  std::ifstream f(detail::xdg_config_home() + "/user-dirs.dirs");
  std::string line;
  while (std::getline(f, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=', start);
    // The key must match the text exactly from the first non-blank character to '='. A space
    // before '=' therefore prevents a match.
    if (eq == std::string::npos || line.compare(start, eq - start, key) != 0) continue;
    if (auto dir = parse_user_dir(std::string_view(line).substr(eq + 1))) return *dir;
  }
  return detail::home_dir() + "/" + fallback;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = 0;
  int folder = csidl & ~CSIDL_FLAG_MASK;
  bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  bool verify = !(csidl & CSIDL_FLAG_DONT_VERIFY);
  std::u16string win;
  std::string native;
  switch (folder) {
    case CSIDL_WINDOWS:
    case CSIDL_SYSTEM: {
      win = folder == CSIDL_WINDOWS ? kWindowsDir : kSystemDir;
      DWORD saved = GetLastError();
      // The C: drive is the layer's own: these folders exist by definition once it is mapped.
      if (create && detail::win_to_unix_path(win, &native, true)) detail::make_dirs(native, 0755);
      SetLastError(saved);
      break;
    }
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA:
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
    case CSIDL_PERSONAL: {
      {
        // Held because the XDG helpers and user_dir read the environment.
        std::lock_guard lock(g_env_lock);
        if (folder == CSIDL_APPDATA) native = detail::xdg_config_home();
        else if (folder == CSIDL_LOCAL_APPDATA) native = detail::xdg_data_home();
        else if (folder == CSIDL_PERSONAL) native = user_dir("XDG_DOCUMENTS_DIR", "Documents");
        else native = user_dir("XDG_DESKTOP_DIR", "Desktop");
      }
      struct stat st;
      // errno is cleared so that a make_dirs failure which sets no errno maps to
      // ERROR_PATH_NOT_FOUND.
      errno = 0;
      if (create && !detail::make_dirs(native, 0700))
        return HRESULT_FROM_WIN32(errno ? ErrnoToWin32(errno) : ERROR_PATH_NOT_FOUND);
      if (!create && verify && (stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      win = detail::unix_to_win_path(native);
      break;
    }
    default:
      return E_INVALIDARG;
  }
  // A result of MAX_PATH characters or more would not fit with its terminator. path was already
  // set to empty above.
  if (win.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  memcpy(path, win.data(), win.size() * sizeof(WCHAR));
  path[win.size()] = 0;
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create) {
  // create becomes CSIDL_FLAG_CREATE, and any success HRESULT maps to TRUE.
  return SUCCEEDED(SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT, path));
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return copy_out(kSystemDir, buffer, size); }

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return copy_out(kWindowsDir, buffer, size); }

}  // namespace win
