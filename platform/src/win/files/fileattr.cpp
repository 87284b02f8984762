// File attributes: how native files look as Windows attributes, and the path helpers the file
// functions share.
#include <win/error.h>
#include <win/file.h>
#include <win/string.h>
#include <win/time.h>

#include "win/file_internal.h"
#include "win/pathmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win::detail {

// Builds Windows attributes from the stat type and the base name. For example, a read-only regular
// file ".profile" gets ARCHIVE, READONLY and HIDDEN. A writable FIFO sets no bit at all, so it
// falls back to FILE_ATTRIBUTE_NORMAL.
DWORD attributes_from_stat(const struct stat& st, std::string_view name) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode))
    a |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(st.st_mode))
    a |= FILE_ATTRIBUTE_ARCHIVE;
  if (is_read_only_stat(st)) a |= FILE_ATTRIBUTE_READONLY;
  // The size test excludes "." and the comparison excludes "..", so only names like ".x" are
  // hidden.
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  // FILE_ATTRIBUTE_NORMAL is reported only when no other bit was set, since NORMAL may not be
  // combined with other attributes.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Asks statx for the birth time of the same dirFd, path and flags. It falls back to st's
// modification time when the call fails or the file system leaves STATX_BTIME out of stx_mask, so
// st must describe the same file.
FILETIME creation_time_of(int dirFd, const char* path, int atFlags, const struct stat& st) {
  struct statx sx;
  if (statx(dirFd, path, atFlags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    // statx_timestamp has different field types from timespec, so it is converted member by
    // member.
    timespec ts = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    return unix_time_to_file_time(ts);
  }
  return unix_time_to_file_time(st.st_mtim);
}

// Reads the umask from the "Umask:" line of /proc/self/status, because calling umask() would set
// it as well as read it. It falls back to 022 when the file cannot be opened or has no such line.
mode_t process_umask() {
  mode_t mask = 022;
  if (FILE* f = fopen("/proc/self/status", "re")) {
    char line[128];
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "Umask:", 6) == 0) {
        // strtoul skips the tab after the colon and parses in base 8, so "Umask:\t0027" gives 027.
        mask = static_cast<mode_t>(strtoul(line + 6, nullptr, 8));
        break;
      }
    fclose(f);
  }
  return mask;
}

// Folds the 64-bit device number into 32 bits by XOR of its halves. For example,
// 0x0000000100000003 gives 0x00000002. Different devices can therefore share a serial.
DWORD volume_serial_of_device(dev_t dev) {
  uint64_t v = static_cast<uint64_t>(dev);
  return static_cast<DWORD>(v ^ (v >> 32));
}

// Trailing slashes are dropped before the last component is taken: "/a/b//" gives "b" and "name"
// gives "name", but "/" gives an empty view.
std::string_view base_name(std::string_view native) {
  while (native.size() > 1 && native.back() == '/') native.remove_suffix(1);
  size_t slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

// Splits ENOENT the way Windows does: ERROR_FILE_NOT_FOUND when the parent folder exists, else
// ERROR_PATH_NOT_FOUND. The parent of "a" is ".", of "/a" is "/", and of "/x/y/" is "/x". Other
// errors go through SetLastErrorFromErrno.
void set_last_error_for_path(int err, const std::string& native) {
  if (err == ENOENT) {
    std::string parent(native);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    struct stat st;
    SetLastError(stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return;
  }
  SetLastErrorFromErrno(err);
}

bool map_path(LPCWSTR winPath, std::string* native, bool lastMayBeMissing) {
  // A null or empty path is refused before the mapper sees it.
  if (!winPath || !*winPath) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return win_to_unix_path(winPath, native, lastMayBeMissing);
}

}  // namespace win::detail

namespace win {

namespace {

// stat of a Windows path with Windows' not-found errors.
bool stat_path(LPCWSTR fileName, std::string* native, struct stat* st) {
  // The last component may be missing, so a missing file still reaches stat and gets the FILE/PATH
  // not-found split above.
  if (!detail::map_path(fileName, native, true)) return false;
  // stat follows symbolic links, so the attributes and times describe the link's target.
  if (stat(native->c_str(), st) != 0) {
    detail::set_last_error_for_path(errno, *native);
    return false;
  }
  return true;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
  std::string native;
  struct stat st;
  // The last error has already been set by stat_path.
  if (!stat_path(fileName, &native, &st)) return INVALID_FILE_ATTRIBUTES;
  return detail::attributes_from_stat(st, detail::base_name(native));
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
  // Only the standard level is filled in; any other level, or a null buffer, is refused before the
  // path is touched.
  if (infoLevel != GetFileExInfoStandard || !fileInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native;
  struct stat st;
  if (!stat_path(fileName, &native, &st)) return FALSE;
  WIN32_FILE_ATTRIBUTE_DATA d = {};
  d.dwFileAttributes = detail::attributes_from_stat(st, detail::base_name(native));
  // AT_FDCWD with flags 0 follows links, as the stat in stat_path did, so both calls describe the
  // same file.
  d.ftCreationTime = detail::creation_time_of(AT_FDCWD, native.c_str(), 0, st);
  d.ftLastAccessTime = detail::unix_time_to_file_time(st.st_atim);
  d.ftLastWriteTime = detail::unix_time_to_file_time(st.st_mtim);
  // d starts zeroed, so folders report size 0.
  if (!S_ISDIR(st.st_mode)) {
    // Splits the 64-bit size: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    d.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    d.nFileSizeLow = static_cast<DWORD>(st.st_size);
  }
  *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation) = d;
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  std::string native;
  struct stat st;
  if (!stat_path(fileName, &native, &st)) return FALSE;
  // Only READONLY and the 0x8000 Unix-mode form change anything; other attribute bits are ignored.
  const bool unixMode = (fileAttributes & 0x8000) != 0;
  // A folder's read-only attribute means nothing to Windows: only a Unix mode changes a folder.
  if (S_ISDIR(st.st_mode) && !unixMode) return TRUE;
  // Keeps the setuid, setgid and sticky bits with the permissions; the file-type bits are dropped
  // so chmod gets a plain mode.
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode;
  // A Unix mode in the upper half (0x8000 set) gives the permission bits, less the umask; it is
  // what the caller wants, so a mode without the owner's write bit stays read-only (0444).
  if (unixMode) {
    // For example, attributes 0x01A48000 carry 0x1A4 (0644) in the upper half. With umask 022 that
    // stays 0644, and the special bits of the current mode are kept.
    wanted = (mode & ~mode_t{0777}) | (((fileAttributes >> 16) & 0777) & ~detail::process_umask());
  }
  // READONLY clears all three write bits of a file. For a folder it leaves the mode as computed.
  if (fileAttributes & FILE_ATTRIBUTE_READONLY) {
    if (!S_ISDIR(st.st_mode)) wanted &= ~mode_t{0222};
  } else if (!unixMode) {
    // Clearing read-only without a Unix mode adds only the owner's write bit: 0444 becomes 0644.
    wanted |= S_IWUSR;
  }
  // chmod runs only when the mode changes, so a no-op call does not fail with EPERM on a file the
  // caller does not own.
  if (wanted != mode && chmod(native.c_str(), wanted) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
