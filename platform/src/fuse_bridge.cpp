// The FUSE bridge for disk and CD devices (see fuse_bridge.h).
#define FUSE_USE_VERSION 35
#include "fuse_bridge.h"

#include "drive.h"
#include "nt_internal.h"

#include <win/device.h>
#include <win/error.h>
#include <win/file.h>
#include <win/path.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace win::detail {

namespace {

// The codes are sent to the drive's own device handle by query_size: the length first, then the
// drive-geometry code that matches a CD or a disk.
constexpr DWORD kLengthInfo = 0x7405C;     // IOCTL_DISK_GET_LENGTH_INFO
constexpr DWORD kGeometryEx = 0x700A0;     // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
constexpr DWORD kCdGeometryEx = 0x24050;   // IOCTL_CDROM_GET_DRIVE_GEOMETRY_EX
// The number of threads per drive that take turns reading requests from the one FUSE session.
constexpr int kWorkers = 4;

// One served drive letter. The letter shows a single raw file through its own FUSE mount, and when
// run as root its folder may also carry a loop mount of that file. One is shared between the
// drives map, the FUSE callbacks (as private data) and the release hook.
struct Drive {
  WCHAR letter = 0;
  std::u16string target;  // the NT device name the letter links to
  nt::PDEVICE_OBJECT disk = nullptr;  // identity only: never dereferenced here
  bool cd = false;
  bool readOnly = false;
  uint64_t size = 0;
  std::string deviceDir;  // FUSE mount folder holding the raw file
  std::string fileName;   // disk.img or cdrom.iso
  std::string driveDir;   // <drives root>/X
  struct timespec mountTime {};

  struct fuse* fuse = nullptr;
  // An eventfd written once by stop_fuse. Nothing reads it, so it stays readable and every
  // worker's poll sees it.
  int stopFd = -1;
  std::vector<std::thread> workers;

  std::mutex lock;  // guards the members below
  std::condition_variable closed;
  std::set<HANDLE> handles;  // one per FUSE open
  int loopFd = -1;
  std::string loopPath;
  bool mounted = false;  // a file system at driveDir
  bool linked = false;   // driveDir holds a link to the raw file

  std::string RawFile() const { return deviceDir + "/" + fileName; }
};

std::mutex& drives_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// Heap-allocated and never destroyed, so the map is still usable when unserve_all runs at exit.
std::map<WCHAR, std::shared_ptr<Drive>>& drives() {
  static auto* m = new std::map<WCHAR, std::shared_ptr<Drive>>;
  return *m;
}

void note(const char* what, const std::string& detail, int error) {
  std::fprintf(stderr, "jxplatform: drive bridge: %s %s: %s\n", what, detail.c_str(), std::strerror(error));
}

// Maps a last error to a positive errno. Callers negate it for FUSE. Anything not listed becomes
// EIO, and a missing or unready device becomes ENXIO.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_READY: return ENXIO;
    default: return EIO;
  }
}

std::u16string device_path(WCHAR letter) { return std::u16string(u"\\\\.\\") + letter + u":"; }

// Every FUSE callback: a C++ exception becomes an errno here.
template <typename Fn>
int guarded(const char* op, Fn&& fn) noexcept {
  // The callbacks are called from the C FUSE library, so no exception may leave them; noexcept
  // together with these catches turns each one into a negative errno.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jxplatform: drive bridge: %s: %s\n", op, e.what());
    return -EIO;
  } catch (...) {
    std::fprintf(stderr, "jxplatform: drive bridge: %s failed\n", op);
    return -EIO;
  }
}

// This finds the Drive only because op_init returns the private data given to fuse_new.
Drive* self() { return static_cast<Drive*>(fuse_get_context()->private_data); }
// The one file lives in the mount's root, so for "/disk.img" the name after the slash must equal
// fileName.
bool is_file(Drive* d, const char* path) { return path[0] == '/' && d->fileName == path + 1; }

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  return guarded("getattr", [&] {
    Drive* d = self();
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    // All three times are the moment serve ran, since the device reports none.
    st->st_atim = st->st_mtim = st->st_ctim = d->mountTime;
    if (std::strcmp(path, "/") == 0) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    if (!is_file(d, path)) return -ENOENT;
    st->st_mode = S_IFREG | (d->readOnly ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(d->size);
    st->st_blksize = 4096;
    // Counted in 512-byte units and rounded up: a size of 1000 gives 2 blocks.
    st->st_blocks = static_cast<blkcnt_t>((d->size + 511) / 512);
    return 0;
  });
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  return guarded("readdir", [&] {
    Drive* d = self();
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, d->fileName.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  });
}

int op_open(const char* path, struct fuse_file_info* fi) {
  return guarded("open", [&] {
    Drive* d = self();
    if (!is_file(d, path)) return -ENOENT;
    // Any mode other than read-only (write-only or read-write) asks for write access on the
    // device.
    const bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (write && d->readOnly) return -EROFS;
    // Each open is a handle on the volume, so that a lock sees who holds the device.
    HANDLE h = CreateFileW(device_path(d->letter).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -errno_of(GetLastError());
    {
      std::lock_guard g(d->lock);
      d->handles.insert(h);
    }
    // The handle travels in fh to read, write and release.
    fi->fh = reinterpret_cast<uintptr_t>(h);
    fi->direct_io = 1;  // every read reaches the device: other handles may write it
    return 0;
  });
}

int op_release(const char*, struct fuse_file_info* fi) {
  return guarded("release", [&] {
    Drive* d = self();
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fi->fh));
    bool mine;
    {
      std::lock_guard g(d->lock);
      // The handle is closed only if it is still in the set; stop_fuse may already have taken the
      // set and closed everything left in it.
      mine = d->handles.erase(h) != 0;
    }
    if (mine) CloseHandle(h);
    // Notified under the lock, so release() waiting on an empty set cannot miss the wake-up.
    std::lock_guard g(d->lock);
    d->closed.notify_all();
    return 0;
  });
}

// Transfers at most the bytes up to the end of the device.
int transfer(Drive* d, struct fuse_file_info* fi, bool write, char* buf, size_t size, off_t offset) {
  if (offset < 0) return -EINVAL;
  // A read at or past the end returns 0 (end of file). A write there fails with ENOSPC, because
  // the device cannot grow.
  if (static_cast<uint64_t>(offset) >= d->size || size == 0) return write && size ? -ENOSPC : 0;
  // Clamped to the device's end: with a size of 1000, offset 900 and 512 bytes asked, 100 bytes
  // are moved.
  size = static_cast<size_t>(std::min<uint64_t>(size, d->size - static_cast<uint64_t>(offset)));
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fi->fh));
  // The OVERLAPPED only carries the 64-bit offset split into its low and high halves; the call is
  // otherwise made like a plain ReadFile or WriteFile.
  OVERLAPPED ov{};
  ov.u.s.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  ov.u.s.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  BOOL ok = write ? WriteFile(h, buf, static_cast<DWORD>(size), &done, &ov)
                  : ReadFile(h, buf, static_cast<DWORD>(size), &done, &ov);
  if (!ok) return -errno_of(GetLastError());
  // A short count from the device is passed on as-is; FUSE sees it as a short read or write.
  return static_cast<int>(done);
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded("read", [&] { return transfer(self(), fi, false, buf, size, offset); });
}

int op_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded("write", [&] {
    Drive* d = self();
    if (d->readOnly) return -EROFS;
    return transfer(d, fi, true, const_cast<char*>(buf), size, offset);
  });
}

int op_truncate(const char* path, off_t size, struct fuse_file_info*) {
  return guarded("truncate", [&] {
    Drive* d = self();
    if (!is_file(d, path)) return -ENOENT;
    if (d->readOnly) return -EROFS;
    // The only truncate accepted is one to the current size, which changes nothing; any other size
    // is refused.
    return static_cast<uint64_t>(size) == d->size ? 0 : -EINVAL;  // a device keeps its size
  });
}

// Nothing is buffered here (every transfer goes straight to the device), so flush and fsync have
// nothing to do.
int op_flush(const char*, struct fuse_file_info*) { return 0; }
int op_fsync(const char*, int, struct fuse_file_info*) { return 0; }

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // FUSE numbers the inodes itself, and direct_io keeps the kernel page cache out of the way for
  // every file.
  cfg->use_ino = 0;
  cfg->direct_io = 1;
  return fuse_get_context()->private_data;
}

const struct fuse_operations& operations() {
  static const struct fuse_operations ops = [] {
    struct fuse_operations o {};
    o.getattr = op_getattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.release = op_release;
    o.read = op_read;
    o.write = op_write;
    o.truncate = op_truncate;
    o.flush = op_flush;
    o.fsync = op_fsync;
    o.init = op_init;
    return o;
  }();
  return ops;
}

// Each worker waits on both the session and the stop eventfd. Because the session descriptor is
// non-blocking and shared, a receive can come back EAGAIN when another worker took the request
// first.
void worker(Drive* d) {
  struct fuse_session* se = fuse_get_session(d->fuse);
  struct fuse_buf buf {};
  pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {d->stopFd, POLLIN, 0}};
  while (!fuse_session_exited(se)) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    // A zero or error result also ends the worker when the session is gone.
    if (res <= 0) break;  // unmounted from outside
    fuse_session_process_buf(se, &buf);
  }
  // fuse_session_receive_buf allocates buf.mem on demand and reuses it between calls, so it is
  // freed once at the end.
  std::free(buf.mem);
}

// Creates every prefix of an absolute path in turn. For "/a/b" it makes "/a" and then "/a/b"; a
// part that already exists is fine.
bool make_dirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Mounts a FUSE file system at deviceDir that shows the single raw file, then starts the workers.
// On failure nothing is left running and the FUSE folder is removed again.
bool start_fuse(Drive* d) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    note("no FUSE device for", d->deviceDir, errno);
    return false;
  }
  if (!make_dirs(d->deviceDir)) {
    note("cannot create", d->deviceDir, errno);
    return false;
  }
  // The options name the mount's source and subtype as they appear in the mount table.
  const char* argv[] = {"jextor", "-o", "fsname=jextor,subtype=jxdevice", nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  d->fuse = fuse_new(&args, &operations(), sizeof(struct fuse_operations), d);
  fuse_opt_free_args(&args);
  if (!d->fuse) return false;
  if (fuse_mount(d->fuse, d->deviceDir.c_str()) != 0) {
    fuse_destroy(d->fuse);
    d->fuse = nullptr;
    rmdir(d->deviceDir.c_str());
    return false;
  }
  int fd = fuse_session_fd(fuse_get_session(d->fuse));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // workers share it: poll, then try
  d->stopFd = eventfd(0, EFD_CLOEXEC);
  for (int i = 0; i < kWorkers; ++i) d->workers.emplace_back(worker, d);
  return true;
}

// The order matters. The workers are stopped and joined first, so none touches the session after
// fuse_destroy, and only then is the mount taken down. Handles that FUSE never released are closed
// last.
void stop_fuse(Drive* d) {
  if (!d->fuse) return;
  uint64_t one = 1;
  if (write(d->stopFd, &one, sizeof one) < 0) note("cannot stop", d->deviceDir, errno);
  for (auto& t : d->workers) t.join();
  d->workers.clear();
  close(d->stopFd);
  d->stopFd = -1;
  fuse_unmount(d->fuse);
  // Closing the session's device aborts the connection: a holder left behind gets errors, not a hang.
  fuse_destroy(d->fuse);
  d->fuse = nullptr;
  std::set<HANDLE> left;
  {
    std::lock_guard g(d->lock);
    left.swap(d->handles);
  }
  for (HANDLE h : left) CloseHandle(h);
  rmdir(d->deviceDir.c_str());
}

// The block file systems the running kernel has, in its order.
std::vector<std::string> kernel_file_systems() {
  std::vector<std::string> out;
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with "nodev" name file systems that need no block device, so they cannot
    // mount the loop device; fuseblk is skipped as well.
    if (line.rfind("nodev", 0) == 0) continue;
    std::istringstream words(line);
    std::string name;
    if (words >> name && name != "fuseblk") out.push_back(name);
  }
  return out;
}

// The caller holds d->lock. LOOP_CLR_FD detaches the file from the loop device before its
// descriptor is closed.
void detach_loop_locked(Drive* d) {
  if (d->loopFd < 0) return;
  ioctl(d->loopFd, LOOP_CLR_FD, 0);
  close(d->loopFd);
  d->loopFd = -1;
  d->loopPath.clear();
}

// Attaches the raw file to a free loop device; the open descriptor, or -1.
int attach_loop(Drive* d, std::string* loopPath) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  int result = -1;
  // Up to 8 tries. Only EBUSY, where another process took the free device between asking and
  // configuring, leads to another try; any other failure stops.
  for (int attempt = 0; attempt < 8 && result < 0; ++attempt) {
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    std::string path = "/dev/loop" + std::to_string(n);
    int loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // When the free device has no node in /dev yet, one is made and opened.
    if (loop < 0 && errno == ENOENT && mknod(path.c_str(), S_IFBLK | 0660, makedev(7, n)) == 0)
      loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) break;
    int backing = open(d->RawFile().c_str(), (d->readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
      close(loop);
      break;
    }
    struct loop_config config {};
    config.fd = static_cast<__u32>(backing);
    // With AUTOCLEAR the loop device lets go of the file by itself once its last user closes it.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (d->readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), d->RawFile().c_str(), LO_NAME_SIZE - 1);
    int rc = ioctl(loop, LOOP_CONFIGURE, &config);
    int error = errno;
    // The loop device keeps its own reference to the file once configured, so this descriptor is
    // closed in either case.
    close(backing);
    if (rc == 0) {
      result = loop;
      *loopPath = path;
    } else {
      close(loop);
      if (error != EBUSY) break;  // taken by someone else in between: ask again
    }
  }
  close(control);
  return result;
}

// As root: the drive folder shows the file system of the raw file, when the kernel knows it.
bool loop_mount(Drive* d) {
  // Attaching loop devices and mounting need root; otherwise the caller falls back to a symlink.
  if (geteuid() != 0) return false;
  std::string loopPath;
  int loop = attach_loop(d, &loopPath);
  if (loop < 0) return false;
  unsigned long flags = MS_NOSUID | MS_NODEV | (d->readOnly ? MS_RDONLY : 0);
  // Each block file system the kernel knows is tried in turn, and the first that mounts wins.
  for (const std::string& type : kernel_file_systems()) {
    if (mount(loopPath.c_str(), d->driveDir.c_str(), type.c_str(), flags, nullptr) == 0) {
      std::lock_guard g(d->lock);
      d->loopFd = loop;
      d->loopPath = loopPath;
      d->mounted = true;
      return true;
    }
  }
  std::lock_guard g(d->lock);
  // Stored first so that detach_loop_locked does the clean-up of the loop device that could not be
  // mounted.
  d->loopFd = loop;
  detach_loop_locked(d);
  return false;
}

// The file system name shown for the drive: the type of the mount at driveDir in upper case (for
// example "ext4" gives "EXT4"), or "RAW" when nothing is mounted there.
std::u16string mounted_type(Drive* d) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, type, rest;
  std::u16string found = u"RAW";
  while (in >> device >> where >> type && std::getline(in, rest))
    if (where == d->driveDir && d->mounted) {
      found.clear();
      for (char c : type) found += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  return found;
}

// Lets go of what keeps the device open (the loop mount), so that a lock can be granted.
// Fails, keeping everything, while a file on the mounted file system is open.
void release(Drive* d) {
  std::unique_lock g(d->lock);
  if (d->mounted) {
    // A busy unmount leaves the mount and the loop device in place; the lock request then still
    // sees the device held.
    if (umount2(d->driveDir.c_str(), 0) != 0) return;
    d->mounted = false;
  }
  detach_loop_locked(d);
  // The kernel sends the release of a closed raw file (the loop's too) after close returns: a
  // holder that just closed must not make the lock fail. One still open costs this wait.
  d->closed.wait_for(g, std::chrono::seconds(2), [&] { return d->handles.empty(); });
}

// Takes a drive down after it has left the map. A busy mount is detached lazily, the loop device
// and the link are removed, then FUSE is stopped and the folders are deleted.
void unserve(const std::shared_ptr<Drive>& d) {
  {
    std::lock_guard g(d->lock);
    if (d->mounted && umount2(d->driveDir.c_str(), 0) != 0) {
      note("unmounting busy", d->driveDir, errno);
      umount2(d->driveDir.c_str(), MNT_DETACH);  // the device is gone: its holders get errors
    }
    d->mounted = false;
    detach_loop_locked(d.get());
    if (d->linked) unlink((d->driveDir + "/" + d->fileName).c_str());
    d->linked = false;
  }
  stop_fuse(d.get());
  rmdir(d->driveDir.c_str());
  // The ".devices" folder shared by all drives.
  std::string devices = d->deviceDir.substr(0, d->deviceDir.rfind('/'));
  rmdir(devices.c_str());  // only when empty
}

// Opens the drive through the kernel emulation and asks for its length. It returns false when the
// open fails or neither query gives a value.
bool query_size(WCHAR letter, bool cd, uint64_t* size) {
  HANDLE h = CreateFileW(device_path(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  int64_t length = -1;
  DWORD got = 0;
  if (DeviceIoControl(h, kLengthInfo, nullptr, 0, &length, sizeof length, &got, nullptr) && got == sizeof length) {
    *size = static_cast<uint64_t>(length);
  } else {
    // A drive that does not answer the length: the size from its geometry.
    unsigned char geometry[40] = {};
    // The reply must hold at least 32 bytes so that the 8-byte value at offset 24 lies inside it;
    // otherwise length stays -1 and the query fails.
    if (DeviceIoControl(h, cd ? kCdGeometryEx : kGeometryEx, nullptr, 0, geometry, sizeof geometry, &got, nullptr) &&
        got >= 32)
      std::memcpy(&length, geometry + 24, sizeof length);
  }
  CloseHandle(h);
  if (length < 0) return false;
  *size = static_cast<uint64_t>(length);
  return true;
}

void unserve_all();

// Called when a drive letter is linked. Only a disk or CD device named exactly by the target is
// served. The drive is registered under drives_lock, then given folders, FUSE, and either a loop
// mount or a symlink to the raw file, and finally defined with the type found.
void serve(WCHAR letter, const std::u16string& target) {
  nt::PVOID body = nullptr;
  std::u16string rest;
  if (!NT_SUCCESS(nt::detail::Lookup(target, true, &body, &rest))) return;
  bool disk = false, cd = false, readOnly = false;
  if (nt::detail::TypeOf(body) == &nt::detail::g_device_type && rest.empty()) {
    auto* device = static_cast<nt::PDEVICE_OBJECT>(body);
    cd = device->DeviceType == nt::FILE_DEVICE_CD_ROM;
    disk = cd || device->DeviceType == nt::FILE_DEVICE_DISK;
    // A CD is always served read-only; a disk only when its device is marked read-only.
    readOnly = cd || (device->Characteristics & nt::FILE_READ_ONLY_DEVICE);
  }
  nt::ObDereferenceObject(body);
  if (!disk) return;  // archive drives and other devices are not served here

  auto d = std::make_shared<Drive>();
  d->letter = letter;
  d->target = target;
  // The object was dereferenced above, so the pointer is kept only to compare in on_release.
  d->disk = static_cast<nt::PDEVICE_OBJECT>(body);
  d->cd = cd;
  d->readOnly = readOnly;
  d->driveDir = DriveRootFor(letter);
  d->deviceDir = d->driveDir.substr(0, d->driveDir.rfind('/')) + "/.devices/" + static_cast<char>(letter);
  d->fileName = cd ? "cdrom.iso" : "disk.img";
  clock_gettime(CLOCK_REALTIME, &d->mountTime);
  if (!query_size(letter, cd, &d->size)) {
    note("no size for", d->driveDir, EIO);
    return;
  }
  {
    std::lock_guard g(drives_lock());
    // A letter already served in this process is left as it is.
    if (drives().count(letter)) return;
    // Another process of the user has the letter: its folder is not ours to mount on.
    if (QueryDrive(letter)) {
      note("letter already in use:", d->driveDir, EEXIST);
      return;
    }
    drives()[letter] = d;
    // The static initialiser makes sure the exit clean-up is registered only once, on the first
    // drive served.
    static const bool cleanup = std::atexit(unserve_all) == 0;
    (void)cleanup;
  }
  if (!make_dirs(d->driveDir)) note("cannot create", d->driveDir, errno);
  // When FUSE starts but no kernel file system mounts the file, the drive folder gets a symlink to
  // the raw file instead. When FUSE fails, the folder stays empty.
  if (start_fuse(d.get()) && !loop_mount(d.get())) {
    if (symlink(d->RawFile().c_str(), (d->driveDir + "/" + d->fileName).c_str()) == 0) {
      std::lock_guard g(d->lock);
      d->linked = true;
    }
  }
  DefineDrive(letter, d->driveDir, target, cd ? DRIVE_CDROM : DRIVE_FIXED, u"", mounted_type(d.get()));
}

void on_link(const std::u16string& name, const std::u16string& target) {
  try {
    // Only links named like "c:" concern drives; a lower-case letter is folded to upper case.
    if (name.size() != 2 || name[1] != u':') return;
    WCHAR letter = name[0] >= u'a' && name[0] <= u'z' ? static_cast<WCHAR>(name[0] - 32) : name[0];
    if (letter < u'A' || letter > u'Z') return;
    // A non-empty target means the letter was linked; an empty one means it was removed.
    if (!target.empty()) {
      serve(letter, target);
      return;
    }
    std::shared_ptr<Drive> d;
    {
      std::lock_guard g(drives_lock());
      auto it = drives().find(letter);
      if (it == drives().end()) return;
      d = it->second;
      // The drive leaves the map before it is taken down, so RawDeviceFileFor and on_release no
      // longer find it.
      drives().erase(it);
    }
    RemoveDrive(letter);
    unserve(d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jxplatform: drive bridge: %s\n", e.what());
  }
}

// A process that ends with drives still linked takes them down: no mount outlives its server.
void unserve_all() {
  std::map<WCHAR, std::shared_ptr<Drive>> left;
  {
    std::lock_guard g(drives_lock());
    // Swapped out under the lock, then each drive is taken down with the lock released.
    left.swap(drives());
  }
  for (auto& [letter, d] : left) {
    RemoveDrive(letter);
    unserve(d);
  }
}

// The release hook. It finds the drive that serves this disk and lets go of the device, with the
// map lock released, because release() may wait up to two seconds.
void on_release(nt::PDEVICE_OBJECT disk) {
  std::shared_ptr<Drive> d;
  {
    std::lock_guard g(drives_lock());
    for (auto& [letter, drive] : drives())
      if (drive->disk == disk) d = drive;
  }
  if (d) release(d.get());
}

// Runs during static initialisation, so the hooks are in place as soon as the library is loaded.
[[maybe_unused]] const bool g_bridge_installed = [] {
  nt::ObSetDosDeviceLinkHook(on_link);
  nt::detail::SetRawVolumeReleaseHook(on_release);
  return true;
}();

}  // namespace

// The path of the raw file for a served letter in either case, or an empty string when the letter
// is not served or its FUSE mount did not start.
std::string RawDeviceFileFor(WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  std::lock_guard g(drives_lock());
  auto it = drives().find(letter);
  if (it == drives().end() || !it->second->fuse) return {};
  return it->second->RawFile();
}

}  // namespace win::detail
