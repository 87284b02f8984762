// The hold of a drive on its archive (see win/hold.h).
//
// The marks are lock marks (share.h) beside the share-mode bytes: one byte says "held for
// write-back", 26 more name the drive's letter. Another description's marks are found by any
// process of any user that can open the file for reading.
#include <win/hold.h>

#include <win/error.h>
#include <win/file.h>
#include <win/path.h>

#include "win/file_internal.h"
#include "win/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win {

namespace {

constexpr off_t kHoldBase = 0x7FFFFFFF00000100LL;  // past the share-mode bytes
constexpr off_t kHeldByte = 0;
constexpr off_t kLetterBytes = 1;  // 'A' .. 'Z'
constexpr off_t kLetterCount = 26;

int lock_fd_of(HANDLE file) {
  auto object = detail::lookup_file(file);
  if (!object) return -1;
  return object->LockFd() >= 0 ? object->LockFd() : object->Fd();
}

bool mark(int fd, off_t byte) { return detail::set_lock_mark(fd, kHoldBase + byte); }

// The first byte of [byte, byte + count) that another description marked, or -1.
off_t marked_by_other(int fd, off_t byte, off_t count) {
  const off_t at = detail::lock_mark_by_other(fd, kHoldBase + byte, count);
  return at < 0 ? -1 : at - kHoldBase;
}

}  // namespace

HANDLE HoldFileForWriteBack(LPCWSTR path) {
  std::string native;
  if (!detail::map_path(path, &native, false)) return INVALID_HANDLE_VALUE;
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) {
    detail::set_last_error_for_path(errno, native);
    return INVALID_HANDLE_VALUE;
  }
  // May this user write it? Asked without an open for writing, which the readers of the file
  // (a read-only drive of it, the drive's own reader) would refuse by their share modes.
  if (detail::is_read_only_stat(st) || faccessat(AT_FDCWD, native.c_str(), W_OK, AT_EACCESS) != 0) {
    SetLastError(errno == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Reading, sharing reading and writing: the drive's own reader and read-only drives of the file
  // open beside it; every writer asks FileHeldForWriteBack, and deletes and renames are refused.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  const int fd = lock_fd_of(file);
  // A file system without the locks holds nothing for others, as with share modes.
  if (fd < 0 || !mark(fd, kHeldByte)) return file;
  // Share checks are one step within a session only: two sessions that took the file at the same
  // moment both see the other's mark now, and both give way.
  if (marked_by_other(fd, kHeldByte, 1) >= 0) {
    CloseHandle(file);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

HANDLE NameDriveOfHeldFile(LPCWSTR path, WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  const int fd = lock_fd_of(file);
  if (fd >= 0) mark(fd, kLetterBytes + (letter - u'A'));
  return file;
}

bool FileHeldForWriteBack(LPCWSTR path, WCHAR* letter) {
  if (letter) *letter = 0;
  std::string native;
  if (!detail::native_path_of(path, &native)) return false;
  const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const bool held = marked_by_other(fd, kHeldByte, 1) >= 0;
  if (letter) {
    const off_t named = marked_by_other(fd, kLetterBytes, kLetterCount);
    if (named >= kLetterBytes) *letter = static_cast<WCHAR>(u'A' + (named - kLetterBytes));
  }
  close(fd);
  return held;
}

std::u16string HeldFileReason(WCHAR letter) {
  const std::u16string tail = u", which writes it back when it is unmapped; unmap that drive first";
  if (!letter) return u"it is held by a mapped drive" + tail;
  return std::u16string(u"it is mapped as drive ") + letter + u":" + tail;
}

}  // namespace win
