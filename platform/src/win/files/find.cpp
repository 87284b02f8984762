// FindFirstFileW / FindNextFileW / FindClose.
//
// The folder is read once at FindFirstFileW (sorted case-insensitively, as NTFS lists), so
// deleting the found files while walking is safe; each entry is looked at when it is returned,
// and one that vanished meanwhile is skipped.
#include <win/error.h>
#include <win/file.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include "win/file_internal.h"
#include "win/handle_internal.h"
#include "win/pathmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <mutex>
#include <vector>

namespace win {

namespace {

// Windows search masks (see detail::match_wildcard): "*" and "*.*" every name, "*." names without
// a dot, "a?.txt" also "a.txt", "a.*" also "a".
bool mask_matches(std::u16string_view mask, std::u16string_view name) { return detail::match_wildcard(mask, name); }

struct Entry {
  std::u16string name;
  std::string native;  // relative to the find's folder descriptor, or a full path without one
};

// A timespec of a statx time.
timespec time_of(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// The find data of one entry from one statx (a second only for a link, to read its target):
// 0, or the errno of the look.
int look_at(int dirFd, const std::string& native, const std::u16string& name, WIN32_FIND_DATAW* data) {
  constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;
  struct statx own, target;
  if (statx(dirFd, native.c_str(), AT_SYMLINK_NOFOLLOW, kWanted, &own) != 0) return errno;
  bool link = S_ISLNK(own.stx_mode);
  // A link to a file reads as its target; a dangling one as itself, created when last written.
  bool dangling = link && statx(dirFd, native.c_str(), 0, kWanted, &target) != 0;
  const struct statx& sx = link && !dangling ? target : own;
  struct stat st = {};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_atim = time_of(sx.stx_atime);
  st.st_mtim = time_of(sx.stx_mtime);
  WIN32_FIND_DATAW d = {};
  size_t slash = native.rfind('/');
  d.dwFileAttributes =
      detail::attributes_from_stat(st, slash == std::string::npos ? native : std::string_view(native).substr(slash + 1));
  // A link to a folder (it may loop) and a dangling link are marked; a link to a file reads
  // as its target. FIFOs, sockets and devices are marked as devices: opening them may block.
  if (link && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) d.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) d.dwFileAttributes |= FILE_ATTRIBUTE_DEVICE;
  // The Unix mode (type and permission bits) in the upper half, as archives made on Linux
  // record it: readers check the type bits before they trust the permissions.
  if (!S_ISLNK(st.st_mode)) d.dwFileAttributes |= 0x8000 | (static_cast<DWORD>(st.st_mode & 0xFFFF) << 16);
  // Birth time where the file system keeps one, else the last write time.
  d.ftCreationTime = detail::unix_time_to_file_time(!dangling && (sx.stx_mask & STATX_BTIME) ? time_of(sx.stx_btime)
                                                                                              : st.st_mtim);
  d.ftLastAccessTime = detail::unix_time_to_file_time(st.st_atim);
  d.ftLastWriteTime = detail::unix_time_to_file_time(st.st_mtim);
  if (!S_ISDIR(st.st_mode)) {
    d.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    d.nFileSizeLow = static_cast<DWORD>(st.st_size);
  }
  std::copy(name.begin(), name.end(), d.cFileName);
  *data = d;
  return 0;
}

class FindObject : public detail::KernelObject {
 public:
  // dirFd (owned, -1 for none): the folder the entries' native names are relative to.
  FindObject(std::vector<Entry> entries, int dirFd) : entries_(std::move(entries)), dirFd_(dirFd) {}
  ~FindObject() override {
    if (dirFd_ >= 0) close(dirFd_);
  }
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Find; }
  // Fills data with the next entry that still exists; false at the end.
  bool Next(WIN32_FIND_DATAW* data) {
    std::lock_guard g(lock_);
    while (next_ < entries_.size()) {
      const Entry& e = entries_[next_++];
      if (look_at(dirFd_ >= 0 ? dirFd_ : AT_FDCWD, e.native, e.name, data) == 0) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<Entry> entries_;
  int dirFd_;
  size_t next_ = 0;
};

HANDLE fail_find(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// A find handle over the entries, findData filled with the first one that still exists.
HANDLE start_find(std::vector<Entry> entries, int dirFd, LPWIN32_FIND_DATAW findData) {
  auto object = std::make_shared<FindObject>(std::move(entries), dirFd);
  WIN32_FIND_DATAW first;
  if (!object->Next(&first)) return fail_find(ERROR_FILE_NOT_FOUND);
  HANDLE h = detail::alloc_handle(object);
  if (!h) return INVALID_HANDLE_VALUE;
  *findData = first;
  return h;
}

// A find handle whose one entry is already in findData (FindNextFileW ends it).
HANDLE alloc_find(std::vector<Entry> entries, int dirFd) {
  HANDLE h = detail::alloc_handle(std::make_shared<FindObject>(std::move(entries), dirFd));
  return h ? h : INVALID_HANDLE_VALUE;
}

std::string native_join_name(const std::string& folder, std::u16string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  return out + detail::native_name_from_windows(name);
}

// The name a find reports for a name asked for exactly: the one its native name maps back to.
std::u16string windows_name_of(std::u16string_view name) {
  return detail::native_name_to_windows(detail::native_name_from_windows(name));
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!fileName || !findData) return fail_find(ERROR_INVALID_PARAMETER);
  std::u16string_view pattern(fileName);
  size_t sep = pattern.find_last_of(u"\\/");
  std::u16string_view mask = sep == std::u16string_view::npos ? pattern : pattern.substr(sep + 1);
  if (mask.empty()) return fail_find(ERROR_FILE_NOT_FOUND);
  std::u16string folder;
  if (sep == std::u16string_view::npos) {
    folder = u".";
  } else {
    folder = pattern.substr(0, sep);
    // Keep the separator of a root ("Z:\", "\").
    if (folder.empty() || (folder.size() == 2 && folder[1] == u':')) folder += u'\\';
  }
  // A name without wildcards is one look at that name, never a listing of its folder: callers
  // ask for each of many files this way. The folder as written is tried first; only when the
  // name is not there is the folder searched (another case of a folder or of the name).
  const bool exactName = mask.find_first_of(u"*?") == std::u16string_view::npos && mask.back() != u'.' &&
                         mask.size() < MAX_PATH;
  // The name in the native folder: a find handle (or the failure) when the look settles it.
  auto look_in = [&](const std::string& nativeFolder) -> std::optional<HANDLE> {
    int err = look_at(AT_FDCWD, native_join_name(nativeFolder, mask), windows_name_of(mask), findData);
    if (err == 0) return alloc_find({}, -1);
    if (err == ENOTDIR) return fail_find(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  };
  std::string written, native;
  if (exactName && detail::win_to_unix_path_as_written(folder, &written))
    if (auto h = look_in(written)) return *h;
  if (!detail::win_to_unix_path(folder, &native, true)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (exactName && native != written)
    if (auto h = look_in(native)) return *h;
  int dirFd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
  if (!dir) {
    int err = errno;
    if (dirFd >= 0) close(dirFd);
    return fail_find(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(err));
  }
  std::vector<Entry> found;
  errno = 0;
  while (dirent* de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    std::u16string name = detail::native_name_to_windows(de->d_name);
    if (name.size() < MAX_PATH && mask_matches(mask, name)) found.push_back({std::move(name), de->d_name});
  }
  // The entries are looked at relative to the folder read, whatever becomes of its path.
  int keep = fcntl(dirfd(dir), F_DUPFD_CLOEXEC, 0);
  closedir(dir);
  std::string prefix = native;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (keep < 0)
    for (Entry& e : found) e.native = prefix + e.native;
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    int c = CompareNoCase(a.name, b.name);
    return c != 0 ? c < 0 : a.name < b.name;
  });
  // Every folder but a drive root lists "." and ".." first.
  if (detail::unix_to_win_path(native).size() > 3) {
    std::vector<Entry> dots;
    if (mask_matches(mask, u".")) dots.push_back({u".", keep >= 0 ? "." : prefix + "."});
    if (mask_matches(mask, u"..")) dots.push_back({u"..", keep >= 0 ? ".." : prefix + ".."});
    found.insert(found.begin(), dots.begin(), dots.end());
  }
  return start_find(std::move(found), keep, findData);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
  auto object = detail::lookup_handle_as<FindObject>(findFile, detail::ObjectKind::Find);
  if (!object) return FALSE;
  if (!findData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!object->Next(findData)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE findFile) {
  if (!detail::lookup_handle_as<FindObject>(findFile, detail::ObjectKind::Find)) return FALSE;
  return CloseHandle(findFile);
}

}  // namespace win
