// The raw device file: one file in a FUSE mount whose reads and writes go to the device.
#include "bridge/internal.h"

#include <win/device.h>
#include <win/error.h>
#include <win/file.h>

#include <nt/app.h>
#include <nt/mm.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace win::detail::bridge {

namespace {

// Each worker carries one transfer to the device at a time: as many as the service answers at once.
int raw_worker_count() { return static_cast<int>(std::clamp(2u * std::thread::hardware_concurrency(), 4u, 32u)); }
// Two workers wait for the next requests; the rest join while requests pile up (bridge.cpp).
constexpr int kRawWaiters = 2;
constexpr DWORD kLengthInfo = 0x7405C;  // IOCTL_DISK_GET_LENGTH_INFO

Drive* self() { return static_cast<Drive*>(fuse_get_context()->private_data); }
// A control code on an open of the device, waited for; *got = the output bytes.
bool device_control(HANDLE h, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength, ULONG_PTR* got) {
  nt::IO_STATUS_BLOCK iosb{};
  NTSTATUS s = nt::NtDeviceIoControlFile(h, &iosb, code, in, inLength, out, outLength);
  *got = NT_SUCCESS(s) ? iosb.Information : 0;
  return NT_SUCCESS(s);
}
bool is_file(Drive* d, const char* path) { return path && path[0] == '/' && d->fileName == path + 1; }

// Calls on an open handle come without a path (see op_init): a handle of the file carries its
// OpenFile, one of the root folder none.
int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return guarded("getattr", [&] {
    Drive* d = self();
    const bool root = path ? std::strcmp(path, "/") == 0 : !(fi && fi->fh);
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atim = st->st_mtim = st->st_ctim = d->mountTime;
    if (root) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    if (path && !is_file(d, path)) return -ENOENT;
    st->st_mode = S_IFREG | (d->readOnly ? 0444 : 0644);
    st->st_nlink = 1;
    const uint64_t size = d->size;
    st->st_size = static_cast<off_t>(size);
    st->st_blksize = 128 << 10;  // programs size their buffers by it: each read is a trip to the device
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    return 0;
  });
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  return guarded("readdir", [&] {
    Drive* d = self();
    if (path && std::strcmp(path, "/") != 0) return -ENOTDIR;  // no path: the root, the one folder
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
    const bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (write && d->readOnly) return -EROFS;
    // Each open is a handle on the volume, so that a lock sees who holds the device.
    auto* open = new OpenFile;
    std::u16string path = std::u16string(u"\\??\\") + d->letter + u":";
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, path.c_str());
    nt::OBJECT_ATTRIBUTES attributes;
    nt::InitializeObjectAttributes(&attributes, &name, nt::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    nt::IO_STATUS_BLOCK iosb{};
    // Not a synchronous file object: that would take one request of the open at a time, while
    // the kernel sends one open's reads side by side. Every call below names its offset.
    NTSTATUS s = nt::NtCreateFile(&open->handle, GENERIC_READ | (write ? GENERIC_WRITE : 0) | SYNCHRONIZE, &attributes,
                                  &iosb, FILE_SHARE_READ | FILE_SHARE_WRITE, nt::FILE_OPEN, 0);
    if (!NT_SUCCESS(s)) {
      delete open;
      return -NtStatusToErrno(s);
    }
    if (d->cd) {
      // The disc may have changed since the drive was served: the file takes the new one's size.
      int64_t length = -1;
      ULONG_PTR got = 0;
      if (device_control(open->handle, kLengthInfo, nullptr, 0, &length, sizeof length, &got) &&
          got == sizeof length && length >= 0)
        d->size = static_cast<uint64_t>(length);
    }
    {
      std::lock_guard g(d->lock);
      d->opens.insert(open);
    }
    fi->fh = reinterpret_cast<uintptr_t>(open);
    // Every read and write reaches the device: other handles may write it. The system's own FAT
    // driver, the one writer while it shows the volume, goes through the page cache instead: its
    // many small writes (an entry's sector, the table's) then reach the device in batches, and
    // what it wrote is still written if it dies, when its handle is closed.
    fi->direct_io = !(d->writebackCache && is_own_fat_driver(fuse_get_context()->pid));
    return 0;
  });
}

int op_release(const char*, struct fuse_file_info* fi) {
  return guarded("release", [&] {
    Drive* d = self();
    auto* open = reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(fi->fh));
    {
      std::lock_guard g(d->lock);
      if (!d->opens.count(open)) return 0;
    }
    // Closed before it leaves the set: whoever sees the set empty finds the volume's opens gone.
    nt::NtClose(open->handle);
    {
      std::lock_guard g(d->lock);
      d->opens.erase(open);
      d->closed.notify_all();
    }
    delete open;
    return 0;
  });
}

// One transfer on the device at the given offset; the bytes moved or -errno.
int device_io(HANDLE h, bool write, char* buf, size_t size, uint64_t offset) {
  nt::IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  nt::VouchedBuffer own(buf, size);  // the request's own buffer, or the bridge's copy
  NTSTATUS s = write ? nt::NtWriteFile(h, &iosb, buf, static_cast<ULONG>(size), &at)
                     : nt::NtReadFile(h, &iosb, buf, static_cast<ULONG>(size), &at);
  if (s == STATUS_END_OF_FILE) return 0;
  if (!NT_SUCCESS(s)) return -NtStatusToErrno(s);
  return static_cast<int>(iosb.Information);
}

// An audio CD's raw file holds its CD-DA bytes: byte o lies in sector o / 2352, read raw.
int cdda_read(HANDLE h, char* buf, size_t size, uint64_t offset) {
  constexpr uint64_t kRaw = 2352;
  constexpr uint64_t kBatch = 28;  // about 64 KiB per request
  constexpr DWORD kRawRead = 0x2403E;  // IOCTL_CDROM_RAW_READ
  std::vector<char> sectors(kBatch * kRaw);
  size_t done = 0;
  while (done < size) {
    const uint64_t at = offset + done, lba = at / kRaw;
    const size_t skip = static_cast<size_t>(at % kRaw);
    const uint64_t count = std::min<uint64_t>(kBatch, (skip + (size - done) + kRaw - 1) / kRaw);
    struct {
      int64_t diskOffset;
      uint32_t sectorCount, trackMode;
    } info{static_cast<int64_t>(lba * 2048), static_cast<uint32_t>(count), 2};  // CDDA
    ULONG_PTR got = 0;
    if (!device_control(h, kRawRead, &info, sizeof info, sectors.data(), static_cast<ULONG>(count * kRaw), &got))
      return done ? static_cast<int>(done) : -EIO;  // the drive could not read these sectors
    if (got <= skip) break;
    const size_t n = std::min<size_t>(got - skip, size - done);
    std::memcpy(buf + done, sectors.data() + skip, n);
    done += n;
    if (got < count * kRaw) break;
  }
  return static_cast<int>(done);
}

// Transfers at most the bytes up to the end of the device. The device moves whole sectors only,
// while the file is read and written at any byte: a range that does not start and end on sector
// boundaries goes through a buffer of the sectors it touches.
int transfer(Drive* d, struct fuse_file_info* fi, bool write, char* buf, size_t size, off_t offset) {
  const uint64_t deviceSize = d->size;
  if (offset < 0) return -EINVAL;
  if (static_cast<uint64_t>(offset) >= deviceSize || size == 0) return write && size ? -ENOSPC : 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, deviceSize - static_cast<uint64_t>(offset)));
  HANDLE h = reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(fi->fh))->handle;
  const uint64_t sector = d->sectorSize, start = static_cast<uint64_t>(offset), end = start + size;
  if (!write && d->cd && sector == 2352) return cdda_read(h, buf, size, start);
  if (start % sector == 0 && (end % sector == 0 || end == deviceSize)) {
    if (!write) return device_io(h, false, buf, size, start);
    std::shared_lock g(d->sectorLock);
    return device_io(h, true, buf, size, start);
  }
  const uint64_t first = start - start % sector;
  const uint64_t last = std::min<uint64_t>(end + (sector - end % sector) % sector, deviceSize);
  std::vector<char> bounce(static_cast<size_t>(last - first));
  const size_t skip = static_cast<size_t>(start - first);
  auto read_exact = [&](uint64_t at, size_t n) {
    int got = device_io(h, false, bounce.data() + (at - first), n, at);
    return got < 0 ? got : static_cast<size_t>(got) == n ? 0 : -EIO;
  };
  if (!write) {
    int got = device_io(h, false, bounce.data(), bounce.size(), first);
    if (got < 0) return got;
    size_t have = static_cast<size_t>(got) > skip ? std::min(size, static_cast<size_t>(got) - skip) : 0;
    std::memcpy(buf, bounce.data() + skip, have);
    return static_cast<int>(have);
  }
  // Read, change and write back under the lock: two writers into one sector would lose a change.
  std::unique_lock g(d->sectorLock);
  const uint64_t tail = (end - 1) - (end - 1) % sector;
  if (start != first) {
    if (int rc = read_exact(first, static_cast<size_t>(std::min<uint64_t>(sector, last - first)))) return rc;
  }
  if (end != last && !(start != first && tail == first)) {
    if (int rc = read_exact(tail, static_cast<size_t>(last - tail))) return rc;
  }
  std::memcpy(bounce.data() + skip, buf, size);
  int put = device_io(h, true, bounce.data(), bounce.size(), first);
  if (put < 0) return put;
  if (static_cast<size_t>(put) != bounce.size()) return -EIO;
  return static_cast<int>(size);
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

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return guarded("truncate", [&] {
    Drive* d = self();
    if (!(path ? is_file(d, path) : fi && fi->fh)) return -ENOENT;
    if (d->readOnly) return -EROFS;
    return static_cast<uint64_t>(size) == d->size ? 0 : -EINVAL;  // a device keeps its size
  });
}

// The device keeps no times: with cached writes the kernel hands back the ones it set at fsync.
int op_utimens(const char*, const struct timespec*, struct fuse_file_info*) { return 0; }

int op_flush(const char*, struct fuse_file_info*) { return 0; }
// No fsync: every write was answered only once the device had it, so a sync has nothing left to
// do, and the kernel, told so once, stops asking at each of the FAT driver's closes.

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // The kernel's default of 12 asynchronous requests in flight would leave workers idle.
  conn->max_background = static_cast<unsigned>(4 * raw_worker_count());
  conn->congestion_threshold = conn->max_background * 3 / 4;
  cfg->use_ino = 0;
  // Each open says whether it goes direct (op_open): the library's setting would override it.
  cfg->direct_io = 0;
  // Cached writes for the handles that ask for them; the others stay direct.
  Drive* d = static_cast<Drive*>(fuse_get_context()->private_data);
  d->writebackCache = !d->cd && !d->readOnly && (conn->capable & FUSE_CAP_WRITEBACK_CACHE);
  if (d->writebackCache) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  // The cached pages go out in runs as long as a request may carry.
  conn->max_write = 1u << 20;
  // Requests and answers go through each worker's own clone of the device, which splicing
  // would pass by.
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // A CD's size follows its disc. A disk's never changes: with cached writes the kernel would
  // otherwise ask for it before each of the FAT driver's writes.
  cfg->attr_timeout = d->cd ? 0 : 3600;
  // The kernel sends the file's times back at each sync when they changed: at most once a second.
  if (d->writebackCache) conn->time_gran = 1000000000;
  // Without it every read and write builds the file's path under the library's one tree lock.
  cfg->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

const struct fuse_operations& raw_operations() {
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
    o.utimens = op_utimens;
    o.init = op_init;
    return o;
  }();
  return ops;
}

}  // namespace

bool start_raw_file(Drive* d) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    note("no FUSE device for", d->deviceDir, errno);
    return false;
  }
  if (!make_dirs(d->deviceDir)) {
    note("cannot create", d->deviceDir, errno);
    return false;
  }
  if (char* real = realpath(d->deviceDir.c_str(), nullptr)) {
    d->seenAs = std::string(real) + "/" + d->fileName;
    std::free(real);
  }
  const char* argv[] = {"jextor", "-o", "fsname=jextor,subtype=jxdevice", nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  d->fuse = fuse_new(&args, &raw_operations(), sizeof(struct fuse_operations), d);
  fuse_opt_free_args(&args);
  if (!d->fuse) return false;
  if (fuse_mount(d->fuse, d->deviceDir.c_str()) != 0) {
    fuse_destroy(d->fuse);
    d->fuse = nullptr;
    rmdir(d->deviceDir.c_str());
    return false;
  }
  d->session = fuse_get_session(d->fuse);
  if (!start_workers(d, raw_worker_count(), kRawWaiters, true)) {
    fuse_unmount(d->fuse);
    fuse_destroy(d->fuse);
    d->fuse = nullptr;
    d->session = nullptr;
    rmdir(d->deviceDir.c_str());
    return false;
  }
  return true;
}

void stop_raw_file(Drive* d) {
  if (!d->fuse) return;
  stop_workers(d);
  fuse_unmount(d->fuse);
  // Closing the session's device aborts the connection: a holder left behind gets errors, not a hang.
  fuse_destroy(d->fuse);
  d->fuse = nullptr;
  d->session = nullptr;
  std::set<OpenFile*> left;
  {
    std::lock_guard g(d->lock);
    left.swap(d->opens);
  }
  for (OpenFile* open : left) {
    nt::NtClose(open->handle);
    delete open;
  }
  rmdir(d->deviceDir.c_str());
}

}  // namespace win::detail::bridge
