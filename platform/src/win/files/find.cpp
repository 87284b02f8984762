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

#include <algorithm>
#include <cerrno>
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
  std::string native;  // full native path
};

class FindObject : public detail::KernelObject {
 public:
  explicit FindObject(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Find; }
  // Fills data with the next entry that still exists; false at the end.
  bool Next(WIN32_FIND_DATAW* data) {
    std::lock_guard g(lock_);
    while (next_ < entries_.size()) {
      const Entry& e = entries_[next_++];
      struct stat st, lst;
      if (lstat(e.native.c_str(), &lst) != 0) continue;
      bool link = S_ISLNK(lst.st_mode);
      if (!link || stat(e.native.c_str(), &st) != 0) st = lst;
      WIN32_FIND_DATAW d = {};
      std::string nativeName = Utf16ToUtf8(e.name);
      d.dwFileAttributes = detail::attributes_from_stat(st, nativeName);
      // A link to a folder (it may loop) and a dangling link are marked; a link to a file reads
      // as its target. FIFOs, sockets and devices are marked as devices: opening them may block.
      if (link && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) d.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        d.dwFileAttributes |= FILE_ATTRIBUTE_DEVICE;
      // The Unix mode (type and permission bits) in the upper half, as archives made on Linux
      // record it: readers check the type bits before they trust the permissions.
      if (!S_ISLNK(st.st_mode)) d.dwFileAttributes |= 0x8000 | (static_cast<DWORD>(st.st_mode & 0xFFFF) << 16);
      d.ftCreationTime = detail::creation_time_of(AT_FDCWD, e.native.c_str(), 0, st);
      d.ftLastAccessTime = detail::unix_time_to_file_time(st.st_atim);
      d.ftLastWriteTime = detail::unix_time_to_file_time(st.st_mtim);
      if (!S_ISDIR(st.st_mode)) {
        d.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
        d.nFileSizeLow = static_cast<DWORD>(st.st_size);
      }
      std::copy(e.name.begin(), e.name.end(), d.cFileName);
      *data = d;
      return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

HANDLE fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// A find handle over the entries, findData filled with the first one that still exists.
HANDLE start_find(std::vector<Entry> entries, LPWIN32_FIND_DATAW findData) {
  auto object = std::make_shared<FindObject>(std::move(entries));
  WIN32_FIND_DATAW first;
  if (!object->Next(&first)) return fail(ERROR_FILE_NOT_FOUND);
  HANDLE h = detail::alloc_handle(object);
  if (!h) return INVALID_HANDLE_VALUE;
  *findData = first;
  return h;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!fileName || !findData) return fail(ERROR_INVALID_PARAMETER);
  std::u16string_view pattern(fileName);
  size_t sep = pattern.find_last_of(u"\\/");
  std::u16string_view mask = sep == std::u16string_view::npos ? pattern : pattern.substr(sep + 1);
  if (mask.empty()) return fail(ERROR_FILE_NOT_FOUND);
  std::u16string folder;
  if (sep == std::u16string_view::npos) {
    folder = u".";
  } else {
    folder = pattern.substr(0, sep);
    // Keep the separator of a root ("Z:\", "\").
    if (folder.empty() || (folder.size() == 2 && folder[1] == u':')) folder += u'\\';
  }
  std::string native;
  if (!detail::win_to_unix_path(folder, &native, true)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string prefix = native;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // A name without wildcards that exists as written is one lookup, not a listing of its folder:
  // callers ask for each of many files this way. Another case of it is found by the listing.
  if (mask.find_first_of(u"*?") == std::u16string_view::npos && mask.back() != u'.' && mask.size() < MAX_PATH) {
    std::string exact = prefix + detail::native_name_from_windows(mask);
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0) {
      std::u16string name = detail::native_name_to_windows(detail::native_name_from_windows(mask));
      HANDLE h = start_find({{std::move(name), exact}}, findData);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) return h;
    } else if (errno == ENOTDIR) {
      return fail(ERROR_PATH_NOT_FOUND);
    }
  }
  DIR* dir = opendir(native.c_str());
  if (!dir) return fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
  std::vector<Entry> found;
  errno = 0;
  while (dirent* de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    std::u16string name = detail::native_name_to_windows(de->d_name);
    if (name.size() < MAX_PATH && mask_matches(mask, name)) found.push_back({std::move(name), prefix + de->d_name});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    int c = CompareNoCase(a.name, b.name);
    return c != 0 ? c < 0 : a.name < b.name;
  });
  // Every folder but a drive root lists "." and ".." first.
  if (detail::unix_to_win_path(native).size() > 3) {
    std::vector<Entry> dots;
    if (mask_matches(mask, u".")) dots.push_back({u".", prefix + "."});
    if (mask_matches(mask, u"..")) dots.push_back({u"..", prefix + ".."});
    found.insert(found.begin(), dots.begin(), dots.end());
  }
  return start_find(std::move(found), findData);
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
