// Share modes.
//
// Every open that reads, writes or deletes records itself on its open file description with
// shared OFD byte-range locks far past any real data (from kLockBase on): one byte each for
// "has read", "has write", "has delete" access and one each for "denies read", "denies write",
// "denies delete" (a share flag left out). A new open conflicts when one of its rights meets a
// locked "denies" byte or one of its missing share flags meets a locked "has" byte; F_OFD_GETLK
// with a write lock reports exactly the locks of *other* descriptions, in this or any process.
//
// Check and record must be one step for every process: both run under an in-process mutex plus
// an flock on runtime_dir()/file-share.lock. The open(2) itself happens before, outside the lock
// (a FUSE server in this process may need to open files while serving that open).
//
// The kernel drops the locks when the description is closed or its process dies, even by
// SIGKILL, so a crashed program never leaves a file blocked. OFD read locks need a descriptor
// open for reading; the file functions give write-only opens a read descriptor for this.
// Where a file system refuses the locks, opens go unchecked rather than failing.
#include "win/share.h"

#include <win/error.h>
#include <win/file.h>

#include "win/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace win::detail {

namespace {

constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
enum LockByte : off_t { kHasRead, kHasWrite, kHasDelete, kDenyRead, kDenyWrite, kDenyDelete, kByteCount };

constexpr DWORD kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Serialises check-and-record between threads (the flock alone does not: it is per description).
struct ShareLock {
  std::mutex m;
  int fd = -2;  // -2: not opened yet, -1: unavailable
};

ShareLock& share_lock() {
  static ShareLock* l = new ShareLock;  // used until exit; never destroyed
  return *l;
}

class Guard {
 public:
  Guard() : l_(share_lock()) {
    l_.m.lock();
    if (l_.fd == -2) {
      std::string path = runtime_dir() + "/file-share.lock";
      l_.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (l_.fd >= 0)
      while (flock(l_.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~Guard() {
    if (l_.fd >= 0) flock(l_.fd, LOCK_UN);
    l_.m.unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ShareLock& l_;
};

// True when another description holds a lock on the byte.
bool locked_by_other(int fd, off_t byte) { return lock_mark_by_other(fd, kLockBase + byte, 1) >= 0; }

void lock_byte(int fd, off_t byte) { set_lock_mark(fd, kLockBase + byte); }

bool conflicts(int fd, DWORD access, DWORD share) {
  return ((access & kReadRights) && locked_by_other(fd, kDenyRead)) ||
         ((access & kWriteRights) && locked_by_other(fd, kDenyWrite)) ||
         ((access & DELETE) && locked_by_other(fd, kDenyDelete)) ||
         (!(share & FILE_SHARE_READ) && locked_by_other(fd, kHasRead)) ||
         (!(share & FILE_SHARE_WRITE) && locked_by_other(fd, kHasWrite)) ||
         (!(share & FILE_SHARE_DELETE) && locked_by_other(fd, kHasDelete));
}

}  // namespace

bool set_lock_mark(int fd, off_t at) {
  struct flock f = {};
  f.l_type = F_RDLCK;
  f.l_whence = SEEK_SET;
  f.l_start = at;
  f.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &f) == 0;
}

off_t lock_mark_by_other(int fd, off_t at, off_t count) {
  struct flock f = {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = at;
  f.l_len = count;
  if (fcntl(fd, F_OFD_GETLK, &f) != 0 || f.l_type == F_UNLCK) return -1;
  return f.l_start < at ? at : f.l_start;
}

bool has_data_access(DWORD access) { return (access & (kReadRights | kWriteRights | DELETE)) != 0; }

bool acquire_share_access(int fd, DWORD access, DWORD share) {
  if (!has_data_access(access)) return true;
  Guard g;
  if (conflicts(fd, access, share)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  if (access & kReadRights) lock_byte(fd, kHasRead);
  if (access & kWriteRights) lock_byte(fd, kHasWrite);
  if (access & DELETE) lock_byte(fd, kHasDelete);
  if (!(share & FILE_SHARE_READ)) lock_byte(fd, kDenyRead);
  if (!(share & FILE_SHARE_WRITE)) lock_byte(fd, kDenyWrite);
  if (!(share & FILE_SHARE_DELETE)) lock_byte(fd, kDenyDelete);
  return true;
}

void release_share_access(int fd) {
  struct flock f = {};
  f.l_type = F_UNLCK;
  f.l_whence = SEEK_SET;
  f.l_start = kLockBase;
  f.l_len = kByteCount;
  fcntl(fd, F_OFD_SETLK, &f);
}

bool with_delete_access(std::initializer_list<int> fds, const std::function<bool()>& op) {
  Guard g;
  // Deleting or renaming is an open with DELETE access that shares everything.
  for (int fd : fds) {
    if (fd >= 0 && conflicts(fd, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  return op();
}

}  // namespace win::detail
