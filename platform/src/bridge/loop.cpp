// Loop mounts: the raw file's file system at the drive folder, when the kernel knows it.
#include "bridge/internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace win::detail::bridge {

namespace {

// The block file systems the running kernel has, in its order.
std::vector<std::string> kernel_file_systems() {
  std::vector<std::string> out;
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("nodev", 0) == 0) continue;
    std::istringstream words(line);
    std::string name;
    if (words >> name && name != "fuseblk") out.push_back(name);
  }
  return out;
}

}  // namespace

int attach_loop(Drive* d, std::string* loopPath) {
  if (geteuid() != 0) return -1;
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  int result = -1;
  for (int attempt = 0; attempt < 8 && result < 0; ++attempt) {
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    std::string path = "/dev/loop" + std::to_string(n);
    int loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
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
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (d->readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), d->RawFile().c_str(), LO_NAME_SIZE - 1);
    int rc = ioctl(loop, LOOP_CONFIGURE, &config);
    int error = errno;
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

void detach_loop_locked(Drive* d) {
  if (d->loopFd < 0) return;
  // Whatever the loop device still caches goes to the raw file before it lets go.
  if (!d->readOnly) {
    fsync(d->loopFd);
    ioctl(d->loopFd, BLKFLSBUF, 0);
  }
  ioctl(d->loopFd, LOOP_CLR_FD, 0);
  close(d->loopFd);
  d->loopFd = -1;
  d->loopPath.clear();
}

// As root: the drive folder shows the file system of the raw file, when the kernel knows it.
bool loop_mount(Drive* d) {
  if (geteuid() != 0) return false;
  std::string loopPath;
  int loop = attach_loop(d, &loopPath);
  if (loop < 0) return false;
  unsigned long flags = MS_NOSUID | MS_NODEV | (d->readOnly ? MS_RDONLY : 0);
  // A disc with UDF is shown by its UDF side: the kernel's iso9660 would show a bridge disc's
  // ISO 9660 side, often 8.3 names only.
  const bool udf = d->cd && volume_kind(volume_head(d->letter)) == VolumeKind::Udf;
  for (const std::string& type : kernel_file_systems()) {
    if (udf && type == "iso9660") continue;
    if (mount(loopPath.c_str(), d->driveDir.c_str(), type.c_str(), flags, nullptr) == 0) {
      std::lock_guard g(d->mountLock);
      d->loopFd = loop;
      d->loopPath = loopPath;
      d->mounted = true;
      return true;
    }
  }
  std::lock_guard g(d->mountLock);
  d->loopFd = loop;
  detach_loop_locked(d);
  return false;
}

std::u16string mounted_type(Drive* d) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, type, rest;
  if (d->driverPid > 0) return volume_kind_name(d->driverKind);
  std::u16string found = u"RAW";
  while (in >> device >> where >> type && std::getline(in, rest))
    if (where == d->driveDir && d->mounted) {
      found.clear();
      for (char c : type) found += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  return found;
}

}  // namespace win::detail::bridge
