// The FUSE bridge for disk and CD devices (see bridge.h): follows drive links.
#include "bridge/internal.h"

#include "win/drive.h"
#include "win/isolabel.h"
#include "nt/internal.h"

#include <win/device.h>
#include <win/error.h>
#include <win/file.h>
#include <win/path.h>

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace win::detail {

namespace bridge {

void note(const char* what, const std::string& detail, int error) {
  std::fprintf(stderr, "jxplatform: drive bridge: %s %s: %s\n", what, detail.c_str(), std::strerror(error));
}

namespace {

// Requests come from one queue of the connection, whichever of its device files reads them;
// but the kernel keeps the requests being answered in a list per device file, under a lock that
// every answer and every read takes. With a clone of the device for each worker, the workers
// of a busy drive do not queue on that lock for each request. An answer must go back through
// the file that read its request: the session's I/O goes through the calling worker's clone.
thread_local int t_ownDevice = -1;

ssize_t read_own_device(int fd, void* buf, size_t size, void*) { return read(t_ownDevice >= 0 ? t_ownDevice : fd, buf, size); }
ssize_t write_own_device(int fd, struct iovec* iov, int count, void*) {
  return writev(t_ownDevice >= 0 ? t_ownDevice : fd, iov, count);
}
const struct fuse_custom_io kOwnDeviceIo = {write_own_device, read_own_device, nullptr, nullptr};

// A clone of the session's device, non-blocking as the session's; -1 when none can be made.
int clone_device(Drive* d) {
  constexpr unsigned long kFuseDevIocClone = _IOR(229, 0, uint32_t);
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  uint32_t session = static_cast<uint32_t>(fuse_session_fd(d->session));
  if (ioctl(fd, kFuseDevIocClone, &session) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Each worker waits on the device through its own epoll set, exclusively: a request wakes one
// idle worker, not all of them, and no worker hands a turn to the next (a wake-up and a switch
// per request). The stop event is watched by every set and wakes them all.
int worker_events(Drive* d, int device_fd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  epoll_event device{};
  device.events = EPOLLIN | EPOLLEXCLUSIVE;
  device.data.u32 = 0;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u32 = 1;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, device_fd, &device) != 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, d->stopFd, &stop) != 0) {
    close(ep);
    return -1;
  }
  return ep;
}

// A parked worker waits for a call or the stop; a call wakes one of them.
int park_events(Drive* d) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  epoll_event call{};
  call.events = EPOLLIN | EPOLLEXCLUSIVE;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u32 = 1;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, d->callFd, &call) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, d->stopFd, &stop) != 0) {
    close(ep);
    return -1;
  }
  return ep;
}

// After an answer the next request of a program reading one block at a time comes within a
// few tens of microseconds: the worker that answered looks for it that long before it sleeps,
// as sleeping and being woken again costs more than the wait. Two workers of a drive at most
// linger at once, so an idle drive burns no more than that.
constexpr auto kLinger = std::chrono::microseconds(30);
constexpr int kLingerers = 2;

// Few requests come at once from one program: a burst the kernel queues in a row (the FAT
// driver's four writes at a close) would wake as many idle workers, each a switch on another
// core, to take turns on the same image. So a drive may keep all but a few workers parked: they
// are called one at a time when requests come faster than the working ones answer them.
void call_worker(Drive* d) {
  uint64_t one = 1;
  if (write(d->callFd, &one, sizeof one) < 0 && errno != EAGAIN) note("cannot call a worker for", d->driveDir, errno);
}

// A request taken the moment the last one was answered means they come faster than the busy
// workers answer them: every third one in a row calls a parked worker.
void found_waiting(Drive* d, int* inRow) {
  if (++*inRow % 3 == 0 && d->parked.load(std::memory_order_relaxed) > 0) call_worker(d);
}

// Writes that come together (the pages of one sync) are answered last first: the program that
// waits for them walks them in order, and so is woken once, by the answer to the first, not
// once for each. Any order is right: all of them are in flight at once.
constexpr int kBatch = 8;
constexpr uint32_t kFuseWrite = 16;  // the kernel's opcode
struct Requests {
  struct fuse_buf bufs[kBatch] = {};
  ~Requests() {
    for (auto& b : bufs) std::free(b.mem);
  }
};

bool is_write(const struct fuse_buf& b) {
  if ((b.flags & FUSE_BUF_IS_FD) || b.size < 8 || !b.mem) return false;
  uint32_t opcode;
  std::memcpy(&opcode, static_cast<const char*>(b.mem) + 4, sizeof opcode);
  return opcode == kFuseWrite;
}

// Answers the request in r->bufs[0] and, with a write, the requests queued behind it.
void answer(struct fuse_session* se, Requests* r) {
  int n = 1;
  if (is_write(r->bufs[0])) {
    while (n < kBatch && fuse_session_receive_buf(se, &r->bufs[n]) > 0)
      if (!is_write(r->bufs[n++])) break;
  }
  for (int i = n; i-- > 0;) fuse_session_process_buf(se, &r->bufs[i]);
}

// Answers the requests already waiting, without sleeping. Each of them woke a worker that on a
// busy machine may not run for a while, when this one is running now; the woken one then finds
// none and sleeps again.
void drain(Drive* d, struct fuse_session* se, Requests* r) {
  int inRow = 0;
  while (!fuse_session_exited(se) && !d->stopping.load(std::memory_order_relaxed)) {
    if (fuse_session_receive_buf(se, &r->bufs[0]) <= 0) return;
    found_waiting(d, &inRow);
    answer(se, r);
  }
}

// Takes and answers requests that arrive while the worker lingers; a worker that may not linger
// still answers those that wait.
void linger(Drive* d, struct fuse_session* se, Requests* r) {
  if (d->lingering.fetch_add(1, std::memory_order_relaxed) >= kLingerers) {
    d->lingering.fetch_sub(1, std::memory_order_relaxed);
    drain(d, se, r);
    return;
  }
  auto until = std::chrono::steady_clock::now() + kLinger;
  int inRow = 0;
  bool first = true;  // the first try since the last answer
  // A drive being stopped ends the lingering even while requests keep coming.
  while (!fuse_session_exited(se) && !d->stopping.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() < until) {
    int res = fuse_session_receive_buf(se, &r->bufs[0]);
    if (res > 0) {
      if (first) found_waiting(d, &inRow);
      else inRow = 0;
      answer(se, r);
      until = std::chrono::steady_clock::now() + kLinger;
      first = true;
    } else if (res != -EAGAIN && res != -EINTR) {
      break;
    } else {
      first = false;
      __builtin_ia32_pause();
    }
  }
  d->lingering.fetch_sub(1, std::memory_order_relaxed);
}

// A called worker waits on the device beside the others until no request came for kIdleMs;
// then it may be parked again. False when the drive is being stopped.
constexpr int kIdleMs = 50;

bool wait_for_call(Drive* d, int park) {
  for (;;) {
    if (d->stopping.load(std::memory_order_relaxed)) return false;
    d->parked.fetch_add(1, std::memory_order_relaxed);
    epoll_event got[2];
    int n = epoll_wait(park, got, 2, -1);
    d->parked.fetch_sub(1, std::memory_order_relaxed);
    if (n < 0 && errno != EINTR) return false;
    uint64_t call;  // else another took the call
    if (read(d->callFd, &call, sizeof call) == sizeof call) return !d->stopping.load(std::memory_order_relaxed);
  }
}

void session_worker(Drive* d, int ep, int park, int own) {
  t_ownDevice = own;
  struct fuse_session* se = d->session;
  Requests r;
  bool called = false;
  while (!fuse_session_exited(se) && !d->stopping.load(std::memory_order_relaxed)) {
    if (!called && d->waiting.load(std::memory_order_relaxed) >= d->waiters) {
      if (!wait_for_call(d, park)) break;
      called = true;
    }
    epoll_event got[2];
    d->waiting.fetch_add(1, std::memory_order_relaxed);
    int n = epoll_wait(ep, got, 2, called ? kIdleMs : -1);
    d->waiting.fetch_sub(1, std::memory_order_relaxed);
    if (n == 0) {
      called = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) stop |= got[i].data.u32 == 1;
    if (stop) break;
    int res = fuse_session_receive_buf(se, &r.bufs[0]);
    if (res == -EINTR || res == -EAGAIN) continue;  // another worker took it
    if (res <= 0) break;  // unmounted from outside
    answer(se, &r);
    linger(d, se, &r);
  }
  close(ep);
  close(park);
  if (own >= 0) close(own);
  t_ownDevice = -1;
}

}  // namespace

bool start_workers(Drive* d, int count, int waiters, bool ownDevice) {
  d->waiters = waiters;
  d->stopFd = eventfd(0, EFD_CLOEXEC);
  if (d->stopFd < 0) {
    note("no stop event for", d->driveDir, errno);
    return false;
  }
  d->callFd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->callFd < 0) {
    note("no call event for", d->driveDir, errno);
    close(d->stopFd);
    d->stopFd = -1;
    return false;
  }
  int fd = fuse_session_fd(d->session);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // workers share it: wait, then try
  // Before the first worker: the connection's first request is read through the session's I/O.
  if (ownDevice && fuse_session_custom_io(d->session, &kOwnDeviceIo, fd) != 0) ownDevice = false;
  for (int i = 0; i < count; ++i) {
    int own = ownDevice ? clone_device(d) : -1;
    int ep = worker_events(d, own >= 0 ? own : fd);
    int park = ep < 0 ? -1 : park_events(d);
    if (park < 0) {
      note("no worker events for", d->driveDir, errno);
      if (ep >= 0) close(ep);
      if (own >= 0) close(own);
      if (!d->workers.empty()) break;  // fewer workers still serve
      close(d->callFd);
      close(d->stopFd);
      d->callFd = d->stopFd = -1;
      return false;
    }
    d->workers.emplace_back(session_worker, d, ep, park, own);
  }
  return true;
}

void stop_workers(Drive* d) {
  if (d->stopFd < 0) return;
  d->stopping.store(true, std::memory_order_relaxed);
  uint64_t one = 1;
  if (write(d->stopFd, &one, sizeof one) < 0) note("cannot stop", d->driveDir, errno);
  for (auto& t : d->workers) t.join();
  d->workers.clear();
  close(d->stopFd);
  close(d->callFd);
  d->stopFd = d->callFd = -1;
  d->stopping.store(false, std::memory_order_relaxed);
}

std::u16string device_path(WCHAR letter) { return std::u16string(u"\\\\.\\") + letter + u":"; }

bool make_dirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace bridge

namespace {

using bridge::Drive;

constexpr DWORD kLengthInfo = 0x7405C;  // IOCTL_DISK_GET_LENGTH_INFO
constexpr DWORD kDiskGeometry = 0x70000, kCdGeometry = 0x2404C;  // IOCTL_DISK/CDROM_GET_DRIVE_GEOMETRY

std::mutex& drives_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<WCHAR, std::shared_ptr<Drive>>& drives() {
  static auto* m = new std::map<WCHAR, std::shared_ptr<Drive>>;
  return *m;
}

// Whether a process still has the file open (what FUSE releases later than close returns).
bool open_in_any_process(const std::string& path) {
  return bridge::held_by_a_process([&](const std::string& held) { return held == path; }, true);
}

// Lets go of what the bridge itself holds on the device, so that a lock can be granted: the loop
// mount (refused, keeping everything, while a file on it is open) and the loop attachment; then
// waits a bounded time for the releases the kernel still owes for raw-file opens closed before
// (it sends them after close returns, the loop's too). A process that still has the raw file open
// keeps its open, and the lock is refused.
void release(Drive* d) {
  if (d->volume) {
    bridge::release_fs_volume(d);
    return;
  }
  {
    std::lock_guard m(d->mountLock);
    if (d->mounted) {
      const bool down = d->driverPid > 0 ? bridge::fs_driver_unmount_locked(d, false)
                                           : bridge::unmount_unless_held(d->driveDir, [&] {
                                               return bridge::unmount_errno(d->driveDir);
                                             });
      if (!down) return;
      d->mounted = false;
    }
    bridge::detach_loop_locked(d);
  }
  {
    std::lock_guard g(d->lock);
    if (d->opens.empty()) return;
  }
  if (open_in_any_process(d->seenAs)) return;
  std::unique_lock g(d->lock);
  d->closed.wait_for(g, std::chrono::seconds(10), [&] { return d->opens.empty(); });
}

// Under d->mountLock: the drive folder holds a link to the raw file and takes no files of its
// own, which would land in the host folder beneath it (root is not held back by its mode).
void link_raw_file_locked(Drive* d) {
  if (d->linked || symlink(d->RawFile().c_str(), (d->driveDir + "/" + d->fileName).c_str()) != 0) return;
  d->linked = true;
  chmod(d->driveDir.c_str(), 0555);
}

void unlink_raw_file_locked(Drive* d) {
  if (!d->linked) return;
  chmod(d->driveDir.c_str(), 0755);
  unlink((d->driveDir + "/" + d->fileName).c_str());
  d->linked = false;
}

// The drive folder shows the file system in the raw file: mounted by the kernel when it may, else
// through the file system's FUSE driver; a volume neither reads leaves the raw file itself there.
void show_contents(Drive* d) {
  std::lock_guard one(d->showContents);
  {
    std::lock_guard m(d->mountLock);
    if (d->mounted) return;
    unlink_raw_file_locked(d);  // a volume written since may be readable now
  }
  if (bridge::loop_mount(d) || bridge::fs_driver_mount(d)) return;
  std::lock_guard m(d->mountLock);
  link_raw_file_locked(d);
}

bool medium_arrived(Drive* d);
void publish_type(Drive* d);
void unserve_all();
void watch(const std::shared_ptr<Drive>& d);

// A lock that release made room for did not stand: the drive folder shows the contents again,
// which may have changed meanwhile (a file system written into the raw file). A CD whose disc
// went is watched until the next one arrives.
void restore(const std::shared_ptr<Drive>& d) {
  {
    std::lock_guard m(d->mountLock);
    if (d->mounted) return;
  }
  if (!d->fuse) return;
  if (!d->cd) {
    show_contents(d.get());
  } else if (!medium_arrived(d.get())) {
    // The raw file holds no disc either: nothing left of the one that went.
    d->size = 0;
    d->noMedium = true;
    publish_type(d.get());
    watch(d);
  }
}

// The mount at a folder from /proc/self/mounts: its source and type; false when none.
bool mounted_at(const std::string& dir, std::string* source, std::string* type) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, kind, rest;
  bool found = false;
  while (in >> device >> where >> kind && std::getline(in, rest))
    if (where == dir) {
      *source = device;
      *type = kind;
      found = true;  // the last one is on top
    }
  return found;
}

// A server that ended without taking its drive down (killed) leaves its mounts behind: the raw
// file's FUSE mount, whose connection is gone, and the loop mount of the drive folder. They are
// taken away lazily (a holder gets errors), with the drive's record, so the letter can be served
// again.
void clean_stale(WCHAR letter) {
  const std::string driveDir = drive_root_for(letter);
  if (driveDir.empty()) return;
  const std::string deviceDir = driveDir.substr(0, driveDir.rfind('/')) + "/.devices/" + static_cast<char>(letter);
  std::string source, type;
  struct stat st;
  if (mounted_at(driveDir, &source, &type) && type == "fuse.quzfs") {
    // statfs always asks the server (a stat may answer from the attribute cache).
    struct statvfs vfs;
    if (statvfs(driveDir.c_str(), &vfs) == 0 || errno != ENOTCONN) return;  // its server is alive
    bridge::unmount_stale(driveDir);
    rmdir(driveDir.c_str());
    auto record = query_drive(letter);
    if (record && record->nativeRoot == driveDir) remove_drive(letter);
    return;
  }
  if (!mounted_at(deviceDir, &source, &type) || type != "fuse.jxdevice") return;
  if (stat(deviceDir.c_str(), &st) == 0 || errno != ENOTCONN) return;  // its server is alive
  // The drive folder's loop mount, or the mount of a file-system driver left reading a raw file
  // that is gone.
  if (mounted_at(driveDir, &source, &type) && (source.rfind("/dev/loop", 0) == 0 || type.rfind("fuse", 0) == 0) &&
      umount2(driveDir.c_str(), MNT_DETACH) != 0 && !bridge::fuse_helper_unmount(driveDir, true, "fusermount"))
    bridge::note("cannot take away the stale mount", driveDir, errno);
  if (umount2(deviceDir.c_str(), MNT_DETACH) != 0) bridge::note("cannot take away the stale mount", deviceDir, errno);
  for (const char* name : {"/disk.img", "/cdrom.iso"}) {
    std::string link = driveDir + name;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
  }
  rmdir(deviceDir.c_str());
  rmdir(driveDir.c_str());
  auto record = query_drive(letter);
  if (record && record->nativeRoot == driveDir) remove_drive(letter);
}

void unserve(const std::shared_ptr<Drive>& d) {
  if (d->volume) {
    bridge::stop_fs_volume(d.get());
    rmdir(d->driveDir.c_str());
    return;
  }
  {
    std::lock_guard m(d->mountLock);
    if (d->driverPid > 0) {
      bridge::fs_driver_unmount_locked(d.get(), true);
      d->mounted = false;
    }
    if (d->mounted && umount2(d->driveDir.c_str(), 0) != 0) {
      bridge::note("unmounting busy", d->driveDir, errno);
      umount2(d->driveDir.c_str(), MNT_DETACH);  // the device is gone: its holders get errors
    }
    d->mounted = false;
    bridge::detach_loop_locked(d.get());
    unlink_raw_file_locked(d.get());
  }
  bridge::set_driver_end(d->letter, {});
  bridge::stop_raw_file(d.get());
  rmdir(d->driveDir.c_str());
  std::string devices = d->deviceDir.substr(0, d->deviceDir.rfind('/'));
  rmdir(devices.c_str());  // only when empty
}

// The device's length and sector size (512, or 2048 for a CD, when it does not say).
bool query_size(WCHAR letter, bool cd, uint64_t* size, uint32_t* sector, bool* opened = nullptr) {
  HANDLE h = CreateFileW(bridge::device_path(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (opened) *opened = h != INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) return false;
  int64_t length = -1;
  DWORD got = 0;
  if (!DeviceIoControl(h, kLengthInfo, nullptr, 0, &length, sizeof length, &got, nullptr) || got != sizeof length)
    length = -1;
  uint8_t geometry[24] = {};
  uint32_t bytes = 0;
  if (DeviceIoControl(h, cd ? kCdGeometry : kDiskGeometry, nullptr, 0, geometry, sizeof geometry, &got, nullptr) &&
      got == sizeof geometry)
    std::memcpy(&bytes, geometry + 20, sizeof bytes);
  CloseHandle(h);
  if (length < 0) return false;
  *size = static_cast<uint64_t>(length);
  // A power of two a page can hold, or an audio CD's 2352; else the usual one.
  const bool usable = (bytes >= 512 && bytes <= 4096 && (bytes & (bytes - 1)) == 0) || (cd && bytes == 2352);
  *sector = usable ? bytes : cd ? 2048 : 512;
  return true;
}

// A served CD's label from its volume descriptors: the Joliet volume id, else the primary one.
std::u16string cd_label(WCHAR letter) {
  HANDLE h = CreateFileW(bridge::device_path(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::u16string label = iso_volume_label([h](uint64_t offset, void* buffer, size_t size) {
    // The device handle reads at the offset its OVERLAPPED names (and still completes at once).
    OVERLAPPED ov = {};
    ov.u.s.Offset = static_cast<DWORD>(offset);
    ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(h, buffer, static_cast<DWORD>(size), &got, &ov) && got == size;
  });
  CloseHandle(h);
  return label;
}

// The drive table's file system (and a CD's label) follow what the drive shows.
void publish_type(Drive* d) {
  // A CD without a disc has no file system at all, which makes its paths not ready.
  const std::u16string type = d->noMedium ? std::u16string() : bridge::mounted_type(d);
  auto record = query_drive(d->letter);
  if (!record || record->nativeRoot != d->driveDir) return;
  const std::u16string label = d->noMedium ? std::u16string() : d->cd ? cd_label(d->letter) : record->label;
  if (record->fileSystem == type && record->label == label) return;
  remove_drive(d->letter);
  define_drive(d->letter, d->driveDir, d->target, record->type, label, type, record->rawFile, record->sectorSize);
}

// A CD with a disc in it: the raw file takes the disc's size and the drive folder shows it.
bool medium_arrived(Drive* d) {
  uint64_t size = 0;
  uint32_t sector = 0;
  if (!query_size(d->letter, true, &size, &sector) || size == 0) return false;
  d->size = size;
  d->noMedium = false;
  show_contents(d);
  publish_type(d);
  return true;
}

// CD drives without a disc, asked now and then whether one arrived, as desktops poll their
// optical drives: nothing tells the bridge when the service attaches the next image.
struct MediumWatch {
  std::mutex lock;
  std::condition_variable changed;
  std::map<WCHAR, std::shared_ptr<Drive>> waiting;
  Drive* busy = nullptr;  // the drive being asked, outside the lock
  std::thread thread;
  bool running = false;  // cleared by the thread, under the lock, when it finds nothing to watch
};

MediumWatch& medium_watch() {
  static auto* w = new MediumWatch;
  return *w;
}

constexpr auto kMediumPoll = std::chrono::milliseconds(1000);

void watch_media() {
  MediumWatch& w = medium_watch();
  std::unique_lock g(w.lock);
  auto next = std::chrono::steady_clock::now() + kMediumPoll;
  while (!w.waiting.empty()) {
    if (w.changed.wait_until(g, next) != std::cv_status::timeout) continue;
    next = std::chrono::steady_clock::now() + kMediumPoll;
    std::vector<std::shared_ptr<Drive>> due;
    for (auto& [letter, d] : w.waiting) due.push_back(d);
    for (auto& d : due) {
      auto it = w.waiting.find(d->letter);
      if (it == w.waiting.end() || it->second != d) continue;  // gone meanwhile
      w.busy = d.get();
      g.unlock();
      const bool arrived = d->fuse && medium_arrived(d.get());
      g.lock();
      w.busy = nullptr;
      it = w.waiting.find(d->letter);
      if (arrived && it != w.waiting.end() && it->second == d) w.waiting.erase(it);
      w.changed.notify_all();
    }
  }
  w.running = false;
}

void watch(const std::shared_ptr<Drive>& d) {
  MediumWatch& w = medium_watch();
  std::lock_guard g(w.lock);
  w.waiting[d->letter] = d;
  if (!w.running) {
    if (w.thread.joinable()) w.thread.join();  // it has left the lock for good
    w.thread = std::thread(watch_media);
    w.running = true;
  }
  w.changed.notify_all();
}

// The drive is no longer watched, nor being asked, once this returns.
void unwatch(Drive* d) {
  MediumWatch& w = medium_watch();
  std::unique_lock g(w.lock);
  auto it = w.waiting.find(d->letter);
  if (it != w.waiting.end() && it->second.get() == d) w.waiting.erase(it);
  w.changed.notify_all();
  w.changed.wait(g, [&] { return w.busy != d; });
}

// At exit no thread of the bridge is left running.
void stop_watching() {
  MediumWatch& w = medium_watch();
  std::thread t;
  {
    std::lock_guard g(w.lock);
    if (!w.waiting.empty()) return;
    t = std::move(w.thread);
  }
  if (t.joinable()) t.join();
}


// Takes the letter for d in this process; false when it is served already or another process of
// the user has it.
bool claim(const std::shared_ptr<Drive>& d) {
  std::lock_guard g(drives_lock());
  if (drives().count(d->letter)) return false;
  // Another process of the user has the letter: its folder is not ours to mount on.
  if (query_drive(d->letter)) {
    bridge::note("letter already in use:", d->driveDir, EEXIST);
    return false;
  }
  drives()[d->letter] = d;
  static const bool cleanup = std::atexit(unserve_all) == 0;
  (void)cleanup;
  return true;
}

// An archive drive: its own file system at the drive folder.
void serve_file_system(WCHAR letter, const std::u16string& target, nt::PDEVICE_OBJECT device, bool readOnly) {
  auto d = std::make_shared<Drive>();
  d->letter = letter;
  d->target = target;
  d->disk = device;
  d->readOnly = readOnly;
  d->driveDir = drive_root_for(letter);
  clock_gettime(CLOCK_REALTIME, &d->mountTime);
  clean_stale(letter);
  if (!claim(d)) return;
  if (!bridge::make_dirs(d->driveDir)) bridge::note("cannot create", d->driveDir, errno);
  if (!bridge::start_fs_volume(d.get())) {
    std::lock_guard g(drives_lock());
    drives().erase(letter);
    return;
  }
  define_drive(letter, d->driveDir, target, DRIVE_FIXED, bridge::fs_volume_label(letter), u"QUZFS");
}

void serve(WCHAR letter, const std::u16string& target) {
  nt::PVOID body = nullptr;
  std::u16string rest;
  if (!NT_SUCCESS(nt::detail::lookup(target, true, &body, &rest))) return;
  bool disk = false, cd = false, readOnly = false, fileSystem = false;
  if (nt::detail::type_of(body) == &nt::detail::g_device_type && rest.empty()) {
    auto* device = static_cast<nt::PDEVICE_OBJECT>(body);
    cd = device->DeviceType == nt::FILE_DEVICE_CD_ROM;
    disk = cd || device->DeviceType == nt::FILE_DEVICE_DISK;
    fileSystem = device->DeviceType == nt::FILE_DEVICE_DISK_FILE_SYSTEM;
    readOnly = cd || (device->Characteristics & nt::FILE_READ_ONLY_DEVICE);
  }
  nt::ObDereferenceObject(body);
  if (fileSystem) {
    serve_file_system(letter, target, static_cast<nt::PDEVICE_OBJECT>(body), readOnly);
    return;
  }
  if (!disk) return;  // other devices are not served here

  auto d = std::make_shared<Drive>();
  d->letter = letter;
  d->target = target;
  d->disk = static_cast<nt::PDEVICE_OBJECT>(body);
  d->cd = cd;
  d->readOnly = readOnly;
  d->driveDir = drive_root_for(letter);
  d->deviceDir = d->driveDir.substr(0, d->driveDir.rfind('/')) + "/.devices/" + static_cast<char>(letter);
  d->fileName = cd ? "cdrom.iso" : "disk.img";
  clock_gettime(CLOCK_REALTIME, &d->mountTime);
  // The service attaches the image only after the device is linked: until then the device has
  // no size to give. A bounded wait for it.
  bool opened = false;
  uint64_t size = 0;
  bool sized = query_size(letter, cd, &size, &d->sectorSize, &opened);
  for (int i = 0; i < 100 && !sized && opened; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sized = query_size(letter, cd, &size, &d->sectorSize, &opened);
  }
  d->size = size;
  if (!sized) {
    bridge::note("no size for", d->driveDir, EIO);
    return;
  }
  clean_stale(letter);
  if (!claim(d)) return;
  if (!bridge::make_dirs(d->driveDir)) bridge::note("cannot create", d->driveDir, errno);
  if (bridge::start_raw_file(d.get())) show_contents(d.get());
  // The raw file goes into the table too: other processes open the drive itself through it.
  define_drive(letter, d->driveDir, target, cd ? DRIVE_CDROM : DRIVE_FIXED, cd ? cd_label(letter) : u"",
              bridge::mounted_type(d.get()),
              d->fuse ? d->RawFile() : std::string(), d->sectorSize);
}

void on_link(const std::u16string& name, const std::u16string& target) {
  try {
    if (name.size() != 2 || name[1] != u':') return;
    WCHAR letter = name[0] >= u'a' && name[0] <= u'z' ? static_cast<WCHAR>(name[0] - 32) : name[0];
    if (letter < u'A' || letter > u'Z') return;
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
      drives().erase(it);
    }
    unwatch(d.get());
    remove_drive(letter);
    unserve(d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jxplatform: drive bridge: %s\n", e.what());
  }
}

bool drain_link_queue(std::chrono::seconds limit);

// A process that ends with drives still linked takes them down: no mount outlives its server.
void unserve_all() {
  // A drive going away on the link thread right now is finished first: the process must not end
  // in the middle of its unmount.
  drain_link_queue(std::chrono::seconds(10));
  std::map<WCHAR, std::shared_ptr<Drive>> left;
  {
    std::lock_guard g(drives_lock());
    left.swap(drives());
  }
  for (auto& [letter, d] : left) {
    unwatch(d.get());
    remove_drive(letter);
    unserve(d);
  }
  stop_watching();
}

std::shared_ptr<Drive> drive_of(nt::PDEVICE_OBJECT disk) {
  std::lock_guard g(drives_lock());
  for (auto& [letter, drive] : drives())
    if (drive->disk == disk) return drive;
  return nullptr;
}

void on_release(nt::PDEVICE_OBJECT disk) {
  if (auto d = drive_of(disk)) release(d.get());
}

void on_restore(nt::PDEVICE_OBJECT disk) {
  if (auto d = drive_of(disk)) restore(d);
}

// Link events are handled on a thread of their own, in order. Serving a drive reads the device,
// and the link is made while the service is still setting the device up (it posts the device's
// first request buffer only after the mount returns): handled inline, that read would wait for
// ever inside the mount.
struct LinkQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<std::u16string, std::u16string>> events;
  bool busy = false;
};

LinkQueue& link_queue() {
  static auto* q = new LinkQueue;
  return *q;
}

void link_worker() {
  LinkQueue& q = link_queue();
  std::unique_lock g(q.lock);
  for (;;) {
    q.changed.wait(g, [&] { return !q.events.empty(); });
    auto event = std::move(q.events.front());
    q.events.pop_front();
    q.busy = true;
    g.unlock();
    on_link(event.first, event.second);
    g.lock();
    q.busy = false;
    q.changed.notify_all();
  }
}

bool drain_link_queue(std::chrono::seconds limit) {
  LinkQueue& q = link_queue();
  std::unique_lock g(q.lock);
  return q.changed.wait_for(g, limit, [&] { return q.events.empty() && !q.busy; });
}

void queue_link(const std::u16string& name, const std::u16string& target) {
  LinkQueue& q = link_queue();
  {
    std::lock_guard g(q.lock);
    q.events.emplace_back(name, target);
  }
  q.changed.notify_all();
}

}  // namespace

void enable_drive_bridge() {
  static const bool enabled = [] {
    // A server holds descriptors for every file programs read through its drives: the soft
    // limit (often 1024) is raised to the hard one.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) bridge::note("raise the open-file limit", "", errno);
    }
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) clean_stale(letter);
    std::thread(link_worker).detach();
    nt::ObSetDosDeviceLinkHook(queue_link);
    nt::detail::set_raw_volume_release_hook(on_release);
    nt::detail::set_raw_volume_restore_hook(on_restore);
    bridge::enable_folder_bridge();
    return true;
  }();
  (void)enabled;
}

void flush_drive_bridge() {
  LinkQueue& q = link_queue();
  std::unique_lock g(q.lock);
  q.changed.wait(g, [&] { return q.events.empty() && !q.busy; });
}

namespace {
struct DriverEnds {
  std::mutex lock;
  std::map<WCHAR, std::string> why;
  std::function<void(WCHAR)> listener;
};
DriverEnds& driver_ends() {
  static auto* e = new DriverEnds;
  return *e;
}
}  // namespace

void set_unread_volume_listener(std::function<void(WCHAR letter)> listener) {
  std::lock_guard g(driver_ends().lock);
  driver_ends().listener = std::move(listener);
}

void bridge::set_driver_end(WCHAR letter, const std::string& why) {
  std::lock_guard g(driver_ends().lock);
  if (why.empty()) driver_ends().why.erase(letter);
  else driver_ends().why[letter] = why;
}

std::string bridge::driver_end(WCHAR letter) {
  std::lock_guard g(driver_ends().lock);
  auto it = driver_ends().why.find(letter);
  return it == driver_ends().why.end() ? std::string() : it->second;
}

void bridge::fs_driver_ended(WCHAR letter, pid_t pid, const std::string& why) {
  std::shared_ptr<Drive> d;
  {
    std::lock_guard g(drives_lock());
    auto it = drives().find(letter);
    if (it != drives().end()) d = it->second;
  }
  if (!d) return;
  {
    std::lock_guard one(d->showContents);
    std::lock_guard m(d->mountLock);
    if (d->driverPid != pid) return;  // taken down meanwhile
    // Its mount has no server now: a folder that answers "not connected" is no drive.
    if (umount2(d->driveDir.c_str(), MNT_DETACH) != 0 && !bridge::fuse_helper_unmount(d->driveDir, true, "fusermount"))
      bridge::fuse_helper_unmount(d->driveDir, true);
    d->driverPid = -1;
    d->driverKind = bridge::VolumeKind::Unknown;
    d->driverWatch.reset();
    d->mounted = false;
    bridge::detach_loop_locked(d.get());
    link_raw_file_locked(d.get());
  }
  bridge::set_driver_end(letter, why);
  std::fprintf(stderr, "jxplatform: drive bridge: the file-system driver of %s %s\n", d->driveDir.c_str(), why.c_str());
  publish_type(d.get());
  std::function<void(WCHAR)> listener;
  {
    std::lock_guard g(driver_ends().lock);
    listener = driver_ends().listener;
  }
  if (listener) listener(letter);
}

std::string raw_device_file_for(WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  std::lock_guard g(drives_lock());
  auto it = drives().find(letter);
  if (it == drives().end() || !it->second->fuse) return {};
  return it->second->RawFile();
}

}  // namespace win::detail
