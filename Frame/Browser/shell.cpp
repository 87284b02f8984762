// The shell namespace model of the browser's tree and address bar, the attribute text of folder
// mode, and the private temporary folders of views and drag-outs.
#include "frame.h"

#include <ui/ui.h>
#include <win/env.h>
#include <win/file.h>
#include <win/path.h>
#include <win/process.h>
#include <win/string.h>

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace browser {

namespace {

// Turns a native path from Qt into the Windows-style text the tree uses.
std::u16string windows_of(const QString& native) { return ui::WindowsPathText(ui::FromQString(native)); }

std::string native_of(const std::u16string& windows) { return Utf16ToUtf8(ui::NativePathText(windows)); }

// Strips trailing backslashes, but never below 3 characters, so a drive root keeps its slash:
// "C:\a\\" becomes "C:\a", and "C:\" stays "C:\".
std::u16string trimmed(std::u16string p) {
  while (p.size() > 3 && p.back() == u'\\') p.pop_back();
  return p;
}

// Falls back to the home folder when the location is unknown or missing on disk.
std::u16string user_dir(QStandardPaths::StandardLocation where) {
  QString dir = QStandardPaths::writableLocation(where);
  if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::homePath();
  return windows_of(QDir::cleanPath(dir));
}

}  // namespace

namespace shellns {

std::u16string DesktopPath() { return user_dir(QStandardPaths::DesktopLocation); }
std::u16string HomePath() { return windows_of(QDir::homePath()); }
std::u16string DocumentsPath() { return user_dir(QStandardPaths::DocumentsLocation); }

// Any '{' makes a path virtual; such a path has no Parent.
bool IsVirtual(const std::u16string& path) { return path.find(u'{') != std::u16string::npos; }

// Compares only after trimming, and case does matter.
bool Equal(const std::u16string& a, const std::u16string& b) { return trimmed(a) == trimmed(b); }

std::u16string DisplayName(const std::u16string& path) {
  if (path == kComputerPath) return u"Computer";
  std::u16string p = trimmed(path);
  // Paths of 3 characters or fewer, such as "C:\", are shown whole.
  if (p.size() <= 3) return p;
  size_t slash = p.rfind(u'\\');
  return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

// The result keeps its trailing backslash: "C:\a\b" gives "C:\a\", and "C:\a" gives "C:\". Roots,
// virtual paths and paths without a slash give "".
std::u16string Parent(const std::u16string& path) {
  std::u16string p = trimmed(path);
  if (p.size() <= 3 || IsVirtual(p)) return {};
  size_t slash = p.rfind(u'\\');
  if (slash == std::u16string::npos) return {};
  return p.substr(0, slash + 1);
}

// Returns the chain from the top down to path, path included. Example: "C:\a\b" gives {Computer,
// "C:\", "C:\a", "C:\a\b"}. The Desktop itself and an empty path give nothing.
std::vector<std::u16string> Ancestry(const std::u16string& path) {
  std::vector<std::u16string> out;
  std::u16string p = trimmed(path);
  if (p.empty() || Equal(p, DesktopPath())) return out;
  if (p == kComputerPath) return {kComputerPath};
  std::u16string desktop = trimmed(DesktopPath());
  // Below the Desktop's own folder: hang under the Desktop.
  if (p.size() > desktop.size() && p.compare(0, desktop.size(), desktop) == 0 && p[desktop.size()] == u'\\') {
    size_t at = desktop.size();
    while (at != std::u16string::npos) {
      size_t next = p.find(u'\\', at + 1);
      out.push_back(p.substr(0, next));
      at = next;
    }
    return out;
  }
  out.push_back(kComputerPath);
  // A path without a drive such as "X:" stops at Computer.
  if (p.size() < 3 || p[1] != u':') return out;
  out.push_back(p.substr(0, 3));
  size_t at = 2;
  while ((at = p.find(u'\\', at + 1)) != std::u16string::npos) out.push_back(p.substr(0, at));
  if (p.size() > 3) out.push_back(p);
  return out;
}

// Reads mountinfo fields one to six, skips the optional fields up to "-", then reads the type and
// source. Only mounts backed by a /dev device whose root is "/" are kept, excluding "/" itself and
// anything under /proc, /sys or /dev; each must exist as a directory.
std::set<std::string> MountedVolumes() {
  std::set<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, options, word;
    fields >> id >> parent >> devno >> root >> point >> options;
    while (fields >> word && word != "-") {}
    std::string type, source;
    fields >> type >> source;
    if (source.rfind("/dev/", 0) != 0 || point == "/" || root != "/") continue;
    if (point.rfind("/proc", 0) == 0 || point.rfind("/sys", 0) == 0 || point.rfind("/dev", 0) == 0) continue;
    // mountinfo escapes blanks and backslashes as octal.
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      // "/media/my\040disk" becomes "/media/my disk".
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    struct stat st{};
    if (stat(unescaped.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.insert(unescaped);
  }
  return out;
}

std::vector<std::u16string> ComputerChildren() {
  std::vector<std::u16string> out;
  // Room for 27 entries of four characters plus the final terminator; each entry ends in a null,
  // and an empty entry ends the list.
  WCHAR drives[27 * 4 + 1] = {};
  DWORD n = GetLogicalDriveStringsW(sizeof drives / sizeof drives[0], drives);
  for (DWORD at = 0; at < n && drives[at];) {
    std::u16string root = drives + at;
    out.push_back(root);
    // Steps past each string and its null.
    at += static_cast<DWORD>(root.size()) + 1;
  }
  for (const std::string& point : MountedVolumes()) out.push_back(windows_of(QString::fromStdString(point)));
  return out;
}

bool IsFolder(const std::u16string& path) {
  // The Computer pseudo-path counts as a folder, and in Exists below as existing.
  if (path == kComputerPath) return true;
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::u16string& path) {
  return path == kComputerPath || GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::u16string> SubFolders(const std::u16string& path) {
  // An empty path is the top of the tree: home, Documents and Computer.
  if (path.empty()) {
    // Without a Documents folder of its own, Documents is Home: listed once.
    std::u16string home = HomePath(), documents = DocumentsPath();
    if (Equal(home, documents)) return {home, kComputerPath};
    return {home, documents, kComputerPath};
  }
  if (path == kComputerPath) return ComputerChildren();
  std::vector<std::u16string> out;
  std::u16string folder = trimmed(path);
  // After trimming, a root still ends in '\' and any other path gets one, so the pattern is always
  // "<folder>\*".
  if (folder.back() != u'\\') folder += u'\\';
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + u"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    std::u16string name = data.cFileName;
    if (name == u"." || name == u"..") continue;
    // Only directories are kept, in whatever order the find returns them.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out.push_back(folder + name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

}  // namespace shellns

HANDLE ShellOpen(const std::u16string& path, bool keep) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle is asked for only when keep is set; it can still be null when the shell
  // starts no process, and the caller closes it.
  info.fMask = keep ? SEE_MASK_NOCLOSEPROCESS : 0;
  info.lpVerb = u"open";
  info.lpFile = path.c_str();
  if (!ShellExecuteExW(&info)) return nullptr;
  return keep ? info.hProcess : nullptr;
}

// Takes line by value because CreateProcessW may write into its command-line buffer. The thread
// handle is closed at once; the caller owns the process handle.
HANDLE StartProcess(std::u16string line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Letters R, H, S and A come in that order. When bit 0x8000 is set, the upper 16 bits are read as
// a mode: 0755 on a folder gives "drwxr-xr-x", and with read-only as well, "R drwxr-xr-x".
std::u16string AttributeText(DWORD attributes, bool folder) {
  std::u16string out;
  if (attributes & FILE_ATTRIBUTE_READONLY) out += u'R';
  if (attributes & FILE_ATTRIBUTE_HIDDEN) out += u'H';
  if (attributes & FILE_ATTRIBUTE_SYSTEM) out += u'S';
  if (attributes & FILE_ATTRIBUTE_ARCHIVE) out += u'A';
  if (attributes & 0x8000) {
    unsigned mode = attributes >> 16;
    std::u16string m = folder ? u"d" : (S_ISLNK(mode) ? u"l" : u"-");
    const char16_t* bits = u"rwxrwxrwx";
    // 0400 >> i walks from owner read down to others execute.
    for (int i = 0; i < 9; ++i) m += (mode & (0400u >> i)) ? bits[i] : u'-';
    if (!out.empty()) out += u' ';
    out += m;
  }
  return out;
}

// ---- Temporary folders ---------------------------------------------------------------------

std::u16string TempBaseFolder() {
  std::string base;
  // Uses a per-user subfolder of XDG_RUNTIME_DIR only when lstat shows a real directory owned by
  // this user; a link or another owner makes it fall back to the system temp path with the uid
  // appended.
  if (const char* run = getenv("XDG_RUNTIME_DIR"); run && *run) {
    base = std::string(run) + "/jextor";
    mkdir(base.c_str(), 0700);
    struct stat st{};
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) base.clear();
  }
  if (base.empty()) {
    base = QDir::tempPath().toStdString() + "/jextor-" + std::to_string(getuid());
    // Another's folder there could take the viewed files away or read them.
    if (std::string why; !win::detail::own_private_folder(base, &why)) return {};
  }
  // mkdir on an existing folder simply fails, and the lstat check below decides.
  mkdir(base.c_str(), 0700);
  std::string folder = base + "/Quorvel3";
  mkdir(folder.c_str(), 0700);
  struct stat st{};
  // Someone else's folder, or a link, is never used.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  // Tightens a folder that already existed with wider permissions.
  chmod(folder.c_str(), 0700);
  return windows_of(QString::fromStdString(folder));
}

std::u16string NewViewFolder() {
  std::u16string base = TempBaseFolder();
  if (base.empty()) return {};
  std::string pattern = native_of(base) + "/QV3XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  // mkdtemp replaces the XXXXXX and creates a new directory with mode 0700 in one step; failure
  // gives "".
  if (!mkdtemp(buffer.data())) return {};
  return windows_of(QString::fromUtf8(buffer.data()));
}

namespace {

// dup is needed because closedir closes the descriptor it was given while dirFd is still used
// below. All names are collected before anything is removed. Entries are checked without following
// links, so a link is unlinked itself, never its target.
void delete_contents(int dirFd) {
  DIR* dir = fdopendir(dup(dirFd));
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    struct stat st{};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Subfolders are opened relative to the parent descriptor with O_NOFOLLOW; a rmdir that
      // still finds entries fails silently.
      int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        delete_contents(child);
        close(child);
      }
      unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

}  // namespace

void DeleteFolderContents(const std::u16string& folder) {
  if (folder.empty()) return;
  // O_NOFOLLOW: a folder that is itself a link is not opened, and nothing is deleted.
  int fd = open(native_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  delete_contents(fd);
  close(fd);
}

void DeleteFolder(const std::u16string& folder) {
  if (folder.empty()) return;
  DeleteFolderContents(folder);
  // The folder goes only after its contents; rmdir fails silently if anything is left.
  rmdir(native_of(folder).c_str());
}

namespace {

// "<data folder>/Jextor Driver/Viewed", the user's alone; "" when it cannot be made.
std::string kept_views_folder() {
  WCHAR data[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, data) != S_OK) return {};
  std::u16string folder = data;
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  folder += u"Jextor Driver\\Viewed";
  const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  // An already existing folder is accepted as well.
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return {};
  std::string native = native_of(folder);
  struct stat st{};
  // The same owner and no-link check as the temporary folders.
  if (lstat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  chmod(native.c_str(), 0700);
  return native;
}

}  // namespace

// Moves file into a fresh unique folder under the kept folder, keeping its name, then writes
// "<folder>.record" beside it holding the archive and the kept path on two lines. Returns the kept
// path, or "" when nothing was moved.
std::u16string KeepViewedCopy(const std::u16string& file, const std::u16string& archive) {
  const std::string base = kept_views_folder();
  if (base.empty()) return {};
  std::string pattern = base + "/XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) return {};
  const std::string folder = buffer.data();
  const size_t slash = file.rfind(u'\\');
  const std::u16string kept = windows_of(QString::fromStdString(folder)) + u"\\" +
                              (slash == std::u16string::npos ? file : file.substr(slash + 1));
  // The runtime folder is mostly another file system: the copy is written whole before the view's goes.
  if (!MoveFileExW(file.c_str(), kept.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    // Only the empty folder made above is removed; the view's file stays where it was.
    rmdir(folder.c_str());
    return {};
  }
  // The record names the archive and the copy; written last, so a record always has its file.
  const std::string record = folder + ".record", part = record + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << Utf16ToUtf8(archive) << "\n" << Utf16ToUtf8(kept) << "\n";
    // A failed write still returns the kept path, but leaves no record and so no later notice.
    if (!out.flush()) return kept;
  }
  // The rename makes a whole record appear at once, so a reader never sees a half-written one.
  rename(part.c_str(), record.c_str());
  return kept;
}

std::vector<KeptView> TakeKeptViews() {
  std::vector<KeptView> out;
  WCHAR data[MAX_PATH] = {};
  // No create flag here: a missing folder simply gives no views.
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, data) != S_OK) return out;
  const std::string base = native_of(std::u16string(data) + u"\\Jextor Driver\\Viewed");
  DIR* dir = opendir(base.c_str());
  if (!dir) return out;
  std::vector<std::string> records;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // "size > 7" excludes a file named exactly ".record", and ".part" files never match.
    if (name.size() > 7 && name.ends_with(".record")) records.push_back(base + "/" + name);
  }
  closedir(dir);
  std::sort(records.begin(), records.end());
  for (const std::string& record : records) {
    std::ifstream in(record, std::ios::binary);
    std::string archive, kept;
    if (std::getline(in, archive) && std::getline(in, kept)) out.push_back({Utf8ToUtf16(archive), Utf8ToUtf16(kept)});
    in.close();
    // Each record is deleted once read, even if it lacked both lines; the kept copies themselves
    // remain.
    unlink(record.c_str());
  }
  return out;
}

// Returns "" for a rooted or drive path, or for any empty, "." or ".." component; both separators
// count. Separators are not converted: base "C:\t" with "a/b.txt" gives "C:\t\a/b.txt", and
// "a\..\x" gives "".
std::u16string JoinInside(const std::u16string& base, const std::u16string& itemPath) {
  if (itemPath.empty() || itemPath[0] == u'\\' || itemPath[0] == u'/') return {};
  if (itemPath.size() >= 2 && itemPath[1] == u':') return {};
  size_t at = 0;
  while (at <= itemPath.size()) {
    size_t sep = itemPath.find_first_of(u"\\/", at);
    std::u16string part = itemPath.substr(at, sep == std::u16string::npos ? std::u16string::npos : sep - at);
    if (part.empty() || part == u"." || part == u"..") return {};
    if (sep == std::u16string::npos) break;
    at = sep + 1;
  }
  std::u16string out = base;
  if (!out.empty() && out.back() != u'\\') out += u'\\';
  return out + itemPath;
}

}  // namespace browser
