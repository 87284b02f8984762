// CreateFileW and the functions on open file handles.
#include <win/error.h>
#include <win/file.h>
#include <win/path.h>
#include <win/string.h>
#include <win/time.h>

#include "nt/userio.h"
#include "win/drive.h"
#include "win/file_internal.h"
#include "win/optical.h"
#include "win/share.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace win::detail {

namespace {

std::atomic<bool> g_direct_io_refused{false};

// ---- Opens per file in this process (delete-on-close) -------------------------
// DELETE_ON_CLOSE deletes when the last open of the file in this process closes; until then
// the file is "delete pending" and new opens fail with access denied, as on Windows. Opens in
// other processes do not hold the name back: they keep reading the unlinked file.
struct OpenFile {
  int opens = 0;
  bool deletePending = false;
  bool directory = false;
  std::string path;
};

struct OpenFiles {
  std::mutex m;
  std::map<std::pair<dev_t, ino_t>, OpenFile> files;
};

OpenFiles& open_files() {
  static OpenFiles* o = new OpenFiles;  // handles may close during exit
  return *o;
}

void register_open(dev_t dev, ino_t ino) {
  OpenFiles& o = open_files();
  std::lock_guard g(o.m);
  ++o.files[{dev, ino}].opens;
}

// Forgets one open; deletes the file when it was the last open of a delete-pending file.
void unregister_open(dev_t dev, ino_t ino, bool deleteOnClose, bool directory, const std::string& path) {
  OpenFile done;
  {
    OpenFiles& o = open_files();
    std::lock_guard g(o.m);
    auto it = o.files.find({dev, ino});
    if (it == o.files.end()) return;
    if (deleteOnClose && !it->second.deletePending) {
      it->second.deletePending = true;
      it->second.directory = directory;
      it->second.path = path;
    }
    if (--it->second.opens > 0) return;
    done = std::move(it->second);
    o.files.erase(it);
  }
  if (!done.deletePending) return;
  // Only the file that was opened: the name may have been renamed or reused since.
  struct stat st;
  if (lstat(done.path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
  if (done.directory)
    rmdir(done.path.c_str());
  else
    unlink(done.path.c_str());
}

}  // namespace

bool is_delete_pending(dev_t dev, ino_t ino) {
  OpenFiles& o = open_files();
  std::lock_guard g(o.m);
  auto it = o.files.find({dev, ino});
  return it != o.files.end() && it->second.deletePending;
}

void set_direct_io_refused_for_testing(bool refused) { g_direct_io_refused = refused; }

FileObject::~FileObject() {
  if (p_.readFd >= 0) close(p_.readFd);
  if (p_.lockFd >= 0 && p_.lockFd != p_.fd) close(p_.lockFd);
  if (p_.fd >= 0) close(p_.fd);
}

void FileObject::OnLastHandleClosed() {
  // The descriptors stay open until the object goes (an operation may still use them); the
  // share modes and the delete-on-close go with the last handle, as on Windows.
  unregister_open(p_.dev, p_.ino, (p_.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0, p_.directory, p_.nativePath);
  if (p_.lockFd >= 0) release_share_access(p_.lockFd);
}

std::shared_ptr<FileObject> lookup_file(HANDLE file) { return lookup_handle_as<FileObject>(file, ObjectKind::File); }

int native_fd_of_file_handle(HANDLE file) {
  auto f = lookup_file(file);
  return f ? f->Fd() : -1;
}

}  // namespace win::detail

namespace win {

namespace {

using detail::FileObject;

constexpr DWORD kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

DWORD map_generic(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// "\\.\NAME" opens a device of the kernel emulation.
HANDLE open_device(std::u16string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return nt::detail::open_device_handle(name, access, share, disposition, flags);
}

// "\\.\X:" naming a CD drive with a raw file in the drive table.
std::optional<detail::DriveRecord> served_cd_drive(std::u16string_view name) {
  if (name.size() != 6 || name[5] != u':') return std::nullopt;
  auto record = detail::query_drive(name[4]);
  if (!record || record->type != DRIVE_CDROM || record->rawFile.empty() || !record->sectorSize) return std::nullopt;
  return record;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

struct Opened {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool existed = false;
  bool directory = false;
  struct stat st = {};
};

// Opens or creates the native file for a disposition. The read-only attribute is checked here,
// before Linux is asked, because root would get past the permission bits.
bool open_native(const std::string& path, DWORD access, DWORD disposition, DWORD flagsAndAttributes, Opened* out) {
  const bool wantWrite = (access & kWriteRights) != 0;
  const bool wantRead = (access & kReadRights) != 0;
  const bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  const int common = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // A file that appears or vanishes between the look and the open is looked at again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      out->existed = true;
      if (disposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || truncating) {
          SetLastError(ERROR_ACCESS_DENIED);
          return false;
        }
        out->fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | common);
        out->readable = true;
        out->directory = true;
      } else {
        if (detail::is_read_only_stat(st) && ((access & (kWriteRights | DELETE)) || truncating)) {
          SetLastError(ERROR_ACCESS_DENIED);
          return false;
        }
        if (detail::is_delete_pending(st.st_dev, st.st_ino)) {
          SetLastError(ERROR_ACCESS_DENIED);
          return false;
        }
        if (wantWrite) {
          out->fd = open_retry(path.c_str(), O_RDWR | common);
          out->readable = out->writable = out->fd >= 0;
          // A write-only user on a file without read permission: no share locks on this fd.
          if (out->fd < 0 && errno == EACCES && !wantRead) {
            out->fd = open_retry(path.c_str(), O_WRONLY | common);
            out->writable = out->fd >= 0;
          }
        } else {
          out->fd = open_retry(path.c_str(), O_RDONLY | common);
          out->readable = out->fd >= 0;
          if (out->fd < 0 && errno == EACCES && !wantRead) out->fd = open_retry(path.c_str(), O_PATH | O_CLOEXEC);
        }
      }
      if (out->fd < 0) {
        if (errno == ENOENT) continue;
        detail::set_last_error_for_path(errno, path);
        return false;
      }
    } else {
      if (errno != ENOENT) {
        detail::set_last_error_for_path(errno, path);
        return false;
      }
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        detail::set_last_error_for_path(ENOENT, path);
        return false;
      }
      out->existed = false;
      // Temporary files (caches, spill files) hold a user's data: owner only.
      mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444
                    : (flagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY) ? 0600
                                                                      : 0666;
      // A new file is always opened writable by its creator, even when created read-only.
      out->fd = open_retry(path.c_str(), (wantWrite ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | common, mode);
      if (out->fd < 0) {
        if (errno == EEXIST) continue;
        detail::set_last_error_for_path(errno, path);
        return false;
      }
      out->readable = true;
      out->writable = wantWrite;
    }
    if (fstat(out->fd, &out->st) != 0) {
      SetLastErrorFromErrno(errno);
      close(out->fd);
      return false;
    }
    if (!out->directory && S_ISDIR(out->st.st_mode)) {  // became a folder in between
      close(out->fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    int fl = fcntl(out->fd, F_GETFL);
    if (fl >= 0 && !(fl & O_PATH)) fcntl(out->fd, F_SETFL, fl & ~O_NONBLOCK);
    return true;
  }
  SetLastError(ERROR_SHARING_VIOLATION);  // the name kept changing under us
  return false;
}

// O_DIRECT only where 512-byte alignment is enough for it (not on 4K-sector devices, whose
// stricter rules callers written for 512-byte sectors would trip over).
bool direct_io_fits(int fd) {
  if (detail::g_direct_io_refused) return false;
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN))
    return sx.stx_dio_offset_align != 0 && sx.stx_dio_offset_align <= detail::kSectorSize &&
           sx.stx_dio_mem_align <= detail::kSectorSize;
  return true;  // unknown: try, and fall back if refused
}

}  // namespace

// ==== CreateFileW =================================================================
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  if (!fileName) return fail_handle(ERROR_INVALID_PARAMETER);
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
      (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)))
    return fail_handle(ERROR_INVALID_PARAMETER);
  std::u16string_view name(fileName);
  std::string native;
  uint32_t driveSectorSize = 0;
  if (name.size() >= 4 && name.substr(0, 4) == u"\\\\.\\") {
    HANDLE device = open_device(name, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
    if (device != INVALID_HANDLE_VALUE) return device;
    // Not a device of this process: a CD drive that another process serves is read through its
    // raw file, read-only.
    const DWORD error = GetLastError();
    auto served = served_cd_drive(name);
    if (!served) return fail_handle(error);
    if ((map_generic(desiredAccess) & (kWriteRights | DELETE)) || creationDisposition != OPEN_EXISTING ||
        (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE))
      return fail_handle(ERROR_ACCESS_DENIED);
    native = served->rawFile;
    driveSectorSize = served->sectorSize;
  }

  DWORD access = map_generic(desiredAccess);
  if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
  if (creationDisposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
    return fail_handle(ERROR_INVALID_PARAMETER);

  if (native.empty() && !detail::map_path(fileName, &native, true)) return INVALID_HANDLE_VALUE;
  Opened o;
  if (!open_native(native, access, creationDisposition, flagsAndAttributes, &o)) return INVALID_HANDLE_VALUE;

  detail::FileObject::Params p;
  p.fd = o.fd;
  p.access = access;
  p.share = shareMode;
  p.flags = flagsAndAttributes;
  p.directory = o.directory;
  p.nativePath = native;
  p.dev = o.st.st_dev;
  p.ino = o.st.st_ino;
  p.driveSectorSize = driveSectorSize;
  if (detail::has_data_access(access)) {
    if (o.readable) {
      p.lockFd = o.fd;
    } else {
      // Share locks need a descriptor open for reading: reopen the same file for them.
      std::string self = "/proc/self/fd/" + std::to_string(o.fd);
      p.lockFd = open_retry(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
  }
  if (!o.directory && (flagsAndAttributes & FILE_FLAG_NO_BUFFERING) && direct_io_fits(o.fd)) {
    int fl = fcntl(o.fd, F_GETFL);
    // Some file systems refuse O_DIRECT (EINVAL): the alignment rules then stay without it.
    p.directIo = fl >= 0 && fcntl(o.fd, F_SETFL, fl | O_DIRECT) == 0;
    // Writes still go straight to the disk, but reads at an offset go through the page cache,
    // which Linux keeps in step with direct writes: a disk image read by many at once would
    // otherwise wait on the host's disk for every block, however often it was read before.
    if (p.directIo && o.readable && S_ISREG(o.st.st_mode) && !driveSectorSize) {
      std::string self = "/proc/self/fd/" + std::to_string(o.fd);
      p.readFd = open_retry(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
  }
  const bool directory = o.directory;
  auto object = std::make_shared<FileObject>(std::move(p));  // owns the descriptors from here

  if (object->LockFd() >= 0 && !detail::acquire_share_access(object->LockFd(), access, shareMode))
    return INVALID_HANDLE_VALUE;  // a file this call created stays: the other open has it now

  const bool overwrite = o.existed && !directory &&
                         (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING);
  if (overwrite) {
    int r = o.writable ? ftruncate(object->Fd(), 0) : truncate(native.c_str(), 0);
    if (r != 0) {
      SetLastErrorFromErrno(errno);
      return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) fchmod(object->Fd(), o.st.st_mode & 07555);
  }
  if (!directory) {
    if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(object->Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(object->Fd(), 0, 0, POSIX_FADV_RANDOM);
  }

  detail::register_open(o.st.st_dev, o.st.st_ino);
  HANDLE h = detail::alloc_handle(object);
  if (!h) {
    object->OnLastHandleClosed();
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
    SetLastError(o.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// ==== Reading and writing ==========================================================
namespace {

// Fills the status block of a request given an OVERLAPPED. Every request on a file completes
// before ReadFile/WriteFile return; on an overlapped handle a success also sets the event and
// queues a packet on the handle's completion port.
void complete_overlapped(detail::FileObject* f, LPOVERLAPPED ov, NTSTATUS status, DWORD bytes) {
  if (!ov) return;
  ov->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(status));
  ov->InternalHigh = bytes;
  if (f->Overlapped() && NT_SUCCESS(status)) nt::detail::signal_file_completion(f, ov, status, bytes);
}

// One handle lookup per transfer: device handles go to the kernel emulation, files stay here.
BOOL transfer(HANDLE file, bool write, void* buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov) {
  auto object = detail::lookup_handle(file);
  if (object && object->Kind() == detail::ObjectKind::Device)
    return nt::detail::device_transfer(file, write, buffer, count, done, ov);
  if (done) *done = 0;
  if (!object || object->Kind() != detail::ObjectKind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto f = std::static_pointer_cast<detail::FileObject>(object);
  if (f->Directory()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!(f->Access() & (write ? kWriteRights : kReadRights))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (f->Overlapped() && !ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (count && !buffer) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::unique_lock lock(f->IoLock(), std::defer_lock);
  if (!f->Overlapped()) lock.lock();  // synchronous handles: one transfer at a time, as Windows
  const int fd = f->Fd();
  off_t offset = -1;
  if (ov) {
    offset = static_cast<off_t>((static_cast<uint64_t>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset);
    if (offset < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (f->NoBuffering()) {
    off_t at = ov ? offset : lseek(fd, 0, SEEK_CUR);
    if ((at >= 0 && static_cast<uint64_t>(at) % detail::kSectorSize) || count % detail::kSectorSize) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Memory the device cannot use: callers retry through an aligned buffer of their own.
    if (reinterpret_cast<uintptr_t>(buffer) % detail::kSectorSize) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
  }
  auto* p = static_cast<char*>(buffer);
  DWORD total = 0;
  int err = 0;
  while (total < count) {
    size_t want = count - total;
    ssize_t r;
    if (write)
      r = ov ? pwrite(fd, p + total, want, offset + total) : ::write(fd, p + total, want);
    else
      r = ov ? pread(f->ReadFd() >= 0 ? f->ReadFd() : fd, p + total, want, offset + total)
             : ::read(fd, p + total, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) {
      if (write) err = ENOSPC;
      break;
    }
    total += static_cast<DWORD>(r);
    // A direct transfer that ended off a sector boundary reached the end of the file; the next
    // one would be unaligned.
    if (f->DirectIo() && static_cast<uint64_t>(r) % detail::kSectorSize) break;
  }
  if (ov && !f->Overlapped() && total) lseek(fd, offset + total, SEEK_SET);
  if (done) *done = total;
  if (err) {
    DWORD code = SetLastErrorFromErrno(err);
    complete_overlapped(f.get(), ov, code == ERROR_DISK_FULL ? STATUS_DISK_FULL : STATUS_UNSUCCESSFUL, total);
    return FALSE;
  }
  // An overlapped read at the end fails with ERROR_HANDLE_EOF; a synchronous one returns 0 bytes.
  if (!write && f->Overlapped() && count && !total) {
    complete_overlapped(f.get(), ov, STATUS_END_OF_FILE, 0);
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  complete_overlapped(f.get(), ov, STATUS_SUCCESS, total);
  return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  return transfer(file, false, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  return transfer(file, true, const_cast<void*>(buffer), bytesToWrite, bytesWritten, overlapped);
}

// ==== File pointer and size ===========================================================
namespace {

// Moves the pointer; with fits32 the result must fit 32 bits (SetFilePointer without a high part).
bool move_pointer(HANDLE file, int64_t distance, DWORD method, int64_t* result, bool fits32) {
  auto f = detail::lookup_file(file);
  if (!f) return false;
  std::lock_guard lock(f->IoLock());
  const int fd = f->Fd();
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = lseek(fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    base = fstat(fd, &st) == 0 ? st.st_size : -1;
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (base < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  int64_t target;
  if (__builtin_add_overflow(base, distance, &target)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  if (fits32 && target > 0xFFFFFFFELL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (lseek(fd, target, SEEK_SET) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *result = target;
  return true;
}

bool file_size(HANDLE file, int64_t* size) {
  auto f = detail::lookup_file(file);
  if (!f) return false;
  struct stat st;
  if (fstat(f->Fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  *size = st.st_size;
  return true;
}

}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod) {
  int64_t distance = distanceToMoveHigh
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceToMoveHigh)) << 32) |
                                                static_cast<uint32_t>(distanceToMove))
                         : static_cast<int64_t>(distanceToMove);
  int64_t result;
  if (!move_pointer(file, distance, moveMethod, &result, distanceToMoveHigh == nullptr)) return INVALID_SET_FILE_POINTER;
  if (distanceToMoveHigh) *distanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(result) >> 32);
  DWORD low = static_cast<DWORD>(result);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer, DWORD moveMethod) {
  int64_t result;
  if (!move_pointer(file, distanceToMove.QuadPart, moveMethod, &result, false)) return FALSE;
  if (newFilePointer) newFilePointer->QuadPart = result;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  int64_t size;
  if (!file_size(file, &size)) return INVALID_FILE_SIZE;
  if (fileSizeHigh) *fileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
  DWORD low = static_cast<DWORD>(size);
  if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return low;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
  int64_t size;
  if (!fileSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!file_size(file, &size)) return FALSE;
  fileSize->QuadPart = size;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = detail::lookup_file(file);
  if (!f) return FALSE;
  if (f->Directory() || !(f->Access() & FILE_WRITE_DATA)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard lock(f->IoLock());
  off_t at = lseek(f->Fd(), 0, SEEK_CUR);
  if (at < 0 || ftruncate(f->Fd(), at) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = detail::lookup_file(file);
  if (!f) return FALSE;
  if (!(f->Access() & kWriteRights)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (fsync(f->Fd()) != 0 && errno != EINVAL) {  // EINVAL: nothing to flush (pipes, some devices)
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  auto f = detail::lookup_file(file);
  if (!f) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (fstat(f->Fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

// ==== Information and times ==============================================================
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = detail::lookup_file(file);
  if (!f) return FALSE;
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(f->Fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION out = {};
  out.dwFileAttributes = detail::attributes_from_stat(st, detail::base_name(f->NativePath()));
  out.ftCreationTime = detail::creation_time_of(f->Fd(), "", AT_EMPTY_PATH, st);
  out.ftLastAccessTime = detail::unix_time_to_file_time(st.st_atim);
  out.ftLastWriteTime = detail::unix_time_to_file_time(st.st_mtim);
  out.dwVolumeSerialNumber = detail::volume_serial_of_device(st.st_dev);
  out.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  out.nFileSizeLow = static_cast<DWORD>(st.st_size);
  out.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  out.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  out.nFileIndexLow = static_cast<DWORD>(st.st_ino);
  *info = out;
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
  auto f = detail::lookup_file(file);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->Fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (creationTime) *creationTime = detail::creation_time_of(f->Fd(), "", AT_EMPTY_PATH, st);
  if (lastAccessTime) *lastAccessTime = detail::unix_time_to_file_time(st.st_atim);
  if (lastWriteTime) *lastWriteTime = detail::unix_time_to_file_time(st.st_mtim);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* /*creationTime*/, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime) {
  auto f = detail::lookup_file(file);
  if (!f) return FALSE;
  if (!(f->Access() & FILE_WRITE_ATTRIBUTES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Null, zero and all-ones (Windows' "stop updating") leave a time alone.
  auto to_spec = [](const FILETIME* ft) {
    timespec ts = {0, UTIME_OMIT};
    if (ft && (ft->dwLowDateTime || ft->dwHighDateTime) &&
        !(ft->dwLowDateTime == 0xFFFFFFFF && ft->dwHighDateTime == 0xFFFFFFFF))
      ts = detail::file_time_to_unix_time(*ft);
    return ts;
  };
  timespec times[2] = {to_spec(lastAccessTime), to_spec(lastWriteTime)};
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
  if (futimens(f->Fd(), times) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// ==== Control of a CD drive another process serves ====================================
bool detail::served_drive_control(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                  LPDWORD bytesReturned, LPOVERLAPPED ov, BOOL* result) {
  auto f = detail::lookup_handle_as<detail::FileObject>(handle, detail::ObjectKind::File);
  if (!f || !f->DriveSectorSize()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  constexpr DWORD kCdGeometry = 0x2404C, kCdGeometryEx = 0x24050, kDiskGeometry = 0x70000,
                  kDiskGeometryEx = 0x700A0, kLengthInfo = 0x7405C, kScsiPassThroughDirect = 0x4D014;
  auto answer = [&](DWORD error, DWORD bytes) {
    if (bytesReturned) *bytesReturned = bytes;
    complete_overlapped(f.get(), ov, error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, bytes);
    SetLastError(error);
    *result = error ? FALSE : TRUE;
    return true;
  };
  struct stat st;
  if (fstat(f->Fd(), &st) != 0) return answer(ERROR_NOT_READY, 0);
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    // One of the machine's optical drives: the device answers for itself.
    DWORD got = 0, error = 0;
    if (detail::optical_control(f->Fd(), code, in, inSize, out, outSize, &got, &error)) return answer(error, got);
    if (ioctl(f->Fd(), BLKGETSIZE64, &length) != 0) return answer(ERROR_NOT_READY, 0);
  }
  const uint32_t bytesPerSector = f->DriveSectorSize();
  // The geometry the emulated CD device gives: 64 tracks of 32 sectors per cylinder.
  uint8_t geometry[40] = {};
  const uint64_t cylinder = uint64_t{64} * 32 * bytesPerSector;
  const int64_t cylinders = static_cast<int64_t>((length + cylinder - 1) / cylinder);
  const uint32_t mediaType = 11, tracks = 64, sectors = 32;  // RemovableMedia
  std::memcpy(geometry, &cylinders, 8);
  std::memcpy(geometry + 8, &mediaType, 4);
  std::memcpy(geometry + 12, &tracks, 4);
  std::memcpy(geometry + 16, &sectors, 4);
  std::memcpy(geometry + 20, &bytesPerSector, 4);
  std::memcpy(geometry + 24, &length, 8);
  auto give = [&](DWORD need, DWORD size) {
    if (outSize < need || !out) return answer(ERROR_INSUFFICIENT_BUFFER, 0);
    const DWORD n = std::min(outSize, size);
    std::memcpy(out, geometry, n);
    return answer(ERROR_SUCCESS, n);
  };
  switch (code) {
    case kCdGeometry:
    case kDiskGeometry: return give(24, 24);
    case kCdGeometryEx:
    case kDiskGeometryEx: return give(32, 40);
    case kLengthInfo:
      if (outSize < 8 || !out) return answer(ERROR_INSUFFICIENT_BUFFER, 0);
      std::memcpy(out, &length, 8);
      return answer(ERROR_SUCCESS, 8);
    case kScsiPassThroughDirect: return answer(ERROR_NOT_SUPPORTED, 0);
    default: return answer(ERROR_INVALID_FUNCTION, 0);
  }
}

}  // namespace win
