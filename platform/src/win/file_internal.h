// What other parts of the layer need of open files, and the helpers the file functions share.
#pragma once

#include <win/file.h>
#include <win/types.h>

#include "win/handle_internal.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <string>

namespace win::detail {

// The native descriptor behind a file handle (owned by the handle: do not close it), or -1
// with ERROR_INVALID_HANDLE.
int native_fd_of_file_handle(HANDLE file);

// An open file or folder (one CreateFileW). Duplicated handles share it and so its file pointer,
// which is the descriptor's own offset. Synchronous handles serialise their I/O on io_lock, as
// Windows does; overlapped handles transfer at the OVERLAPPED's offset without it.
class FileObject : public KernelObject {
 public:
  struct Params {
    int fd = -1;
    int lockFd = -1;  // carries the share-mode locks when fd cannot (not open for reading)
    DWORD access = 0;  // generic rights already mapped to file rights
    DWORD share = 0;
    DWORD flags = 0;  // FILE_FLAG_* as given
    bool directory = false;
    bool directIo = false;  // O_DIRECT took effect (else NO_BUFFERING is emulated by checks only)
    int readFd = -1;  // the same file without O_DIRECT: positioned reads of a direct file
    std::string nativePath;
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t driveSectorSize = 0;  // non-zero: the raw file of a CD drive another process serves
  };
  explicit FileObject(Params p) : p_(std::move(p)) {}
  ~FileObject() override;
  ObjectKind Kind() const override { return ObjectKind::File; }
  void OnLastHandleClosed() override;

  int Fd() const { return p_.fd; }
  int LockFd() const { return p_.lockFd; }
  DWORD Access() const { return p_.access; }
  DWORD Share() const { return p_.share; }
  DWORD Flags() const { return p_.flags; }
  bool Directory() const { return p_.directory; }
  bool Overlapped() const { return (p_.flags & FILE_FLAG_OVERLAPPED) != 0; }
  bool NoBuffering() const { return (p_.flags & FILE_FLAG_NO_BUFFERING) != 0; }
  bool DirectIo() const { return p_.directIo; }
  int ReadFd() const { return p_.readFd; }
  const std::string& NativePath() const { return p_.nativePath; }
  uint32_t DriveSectorSize() const { return p_.driveSectorSize; }
  std::mutex& IoLock() { return io_lock_; }

 private:
  Params p_;
  std::mutex io_lock_;
};

// The file object behind a handle, or nullptr with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> lookup_file(HANDLE file);

// DeviceIoControl on a handle of a CD drive that another process serves (its raw file, opened by
// CreateFileW("\\\\.\\X:")): false when the handle is not one; else *result is the call's result.
// The machine's optical drives (/dev/srN) answer through the device.
bool served_drive_control(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                          LPDWORD bytesReturned, LPOVERLAPPED ov, BOOL* result);

// Sector size of the NO_BUFFERING alignment rules.
inline constexpr uint64_t kSectorSize = 512;
// Tests: act as if every file system refused O_DIRECT (the buffered fallback of NO_BUFFERING).
void set_direct_io_refused_for_testing(bool refused);

// ---- Shared by the attribute, handle and search functions -------------------------
// Attributes of a stat result; name is the last path component (for HIDDEN).
DWORD attributes_from_stat(const struct stat& st, std::string_view name);
// Creation time: statx birth time where the file system keeps one, else the last write time.
FILETIME creation_time_of(int dirFd, const char* path, int atFlags, const struct stat& st);
// The volume serial number reported for a device (GetVolumeInformationW should report the same).
DWORD volume_serial_of_device(dev_t dev);
// True when the file has no owner write bit: the read-only attribute (never for folders).
// The process's umask, read without changing it: umask() would leave it 0 for a moment, in which
// another thread's new file would be open to everybody.
mode_t process_umask();

inline bool is_read_only_stat(const struct stat& st) { return !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR); }
// Last error for a failed lookup of native path: ERROR_PATH_NOT_FOUND when the parent folder is
// missing too, else the mapping of err.
void set_last_error_for_path(int err, const std::string& native);
// The last component of a native path.
std::string_view base_name(std::string_view native);
// Maps a Windows path to native; null or empty gives ERROR_PATH_NOT_FOUND.
bool map_path(LPCWSTR winPath, std::string* native, bool lastMayBeMissing);

// In-process delete-on-close bookkeeping: true when a handle closed with DELETE_ON_CLOSE left
// the file pending until its other opens in this process close (new opens get access denied).
bool is_delete_pending(dev_t dev, ino_t ino);

}  // namespace win::detail
