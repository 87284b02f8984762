// A volume the kernel cannot mount (no such file system in the kernel, or no rights to loop
// devices: any user but root) is shown at the drive folder by the FUSE driver of its file system,
// reading and writing the raw file: jxdisc (UDF and ISO 9660, the system's own, read-only: fuseiso
// read neither UDF nor multi-extent files, nor recorded time zones), jxfat (FAT12/16/32, the system's own: Debian's
// fusefat stores dates a month off and runs past the end of a full volume), ntfs-3g (NTFS, as
// root), fuse2fs (ext2/3/4), exfat-fuse (exFAT, as root over a loop device). The driver runs in the foreground as this process's
// child, so that taking the drive down waits for it to write what it holds and let go of the raw
// file. A volume none of them reads is said so (unread_volume_text), never shown as an empty
// folder.
#include "bridge/internal.h"

#include "win/drive.h"

#include <recognise.h>

#include <win/file.h>
#include <win/string.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace win::detail::bridge {

namespace {

// A driver that still writes what it holds is given time to finish before it is killed.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kEndLimit = std::chrono::seconds(60);
// Where every file system this knows is recognised: up to the end of a disc's volume recognition
// sequence (ISO 9660 descriptors, then UDF's).
constexpr size_t kHeadBytes = 48 * 2048;

struct DriverInfo {
  VolumeKind kind;
  const char* name;     // the drive table's file system
  const char* program;  // the FUSE driver, empty when none
};

constexpr DriverInfo kDrivers[] = {
    {VolumeKind::Unknown, "RAW", ""},      {VolumeKind::Iso9660, "ISO9660", "jxdisc"},
    {VolumeKind::Udf, "UDF", "jxdisc"},
    {VolumeKind::Fat, "FAT", "jxfat"},     {VolumeKind::Fat32, "FAT32", "jxfat"},
    {VolumeKind::Ntfs, "NTFS", "ntfs-3g"}, {VolumeKind::Ext2, "EXT2", "fuse2fs"},
    {VolumeKind::Ext3, "EXT3", "fuse2fs"}, {VolumeKind::Ext4, "EXT4", "fuse2fs"},
    {VolumeKind::Exfat, "EXFAT", "mount.exfat-fuse"},
};

const DriverInfo& info_of(VolumeKind kind) {
  for (const DriverInfo& i : kDrivers)
    if (i.kind == kind) return i;
  return kDrivers[0];
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// A FAT boot sector whose parameters make sense: FAT12/16 or FAT32 by its count of clusters.
VolumeKind fat_kind(const unsigned char* b) {
  const uint32_t bytes = le16(b + 11), perCluster = b[13], reserved = le16(b + 14), fats = b[16];
  const uint32_t rootEntries = le16(b + 17), fatSize = le16(b + 22) ? le16(b + 22) : le32(b + 36);
  const uint32_t sectors = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  if (!power_of_two(bytes) || bytes < 512 || bytes > 4096 || !power_of_two(perCluster) || reserved == 0 ||
      fats == 0 || fats > 4 || fatSize == 0 || sectors == 0 || (b[21] != 0xF0 && b[21] < 0xF8))
    return VolumeKind::Unknown;
  const uint64_t meta = reserved + uint64_t{fats} * fatSize + (rootEntries * 32 + bytes - 1) / bytes;
  if (meta >= sectors) return VolumeKind::Unknown;
  const uint64_t clusters = (sectors - meta) / perCluster;
  return clusters >= 65525 ? VolumeKind::Fat32 : VolumeKind::Fat;
}

// `errors`: the driver's error output goes where this process's goes (the system's own driver
// says there what a person must know, e.g. that a volume was not cleanly unmounted).
pid_t spawn(const std::vector<std::string>& args, bool errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// How a reaped process ended, for a person.
std::string end_text(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// The driver is watched as any part of the drive: a thread of its own reaps it, and an end the
// bridge did not ask for is reported to the drive.
void watch_driver(const std::shared_ptr<DriverWatch>& w, pid_t pid, WCHAR letter, const char* program) {
  std::thread([w, pid, letter, program] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool expected = false;
    {
      std::lock_guard g(w->lock);
      w->ended = true;
      expected = w->stopping;
    }
    w->changed.notify_all();
    if (!expected) fs_driver_ended(letter, pid, std::string(program) + " " + end_text(status));
  }).detach();
}

// Waits a bounded time for the watched driver to end; kills it when it does not.
void reap(pid_t pid, const std::shared_ptr<DriverWatch>& w) {
  std::unique_lock g(w->lock);
  w->stopping = true;
  if (w->changed.wait_for(g, kEndLimit, [&] { return w->ended; })) return;
  note("killing the file-system driver that did not end:", std::to_string(pid), ETIMEDOUT);
  kill(pid, SIGKILL);
  w->changed.wait(g, [&] { return w->ended; });
}

// Whether a FUSE file system is mounted at dir (the driver's, once it has started).
bool fuse_mounted_at(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, type, rest;
  bool found = false;
  while (in >> device >> where >> type && std::getline(in, rest))
    if (where == dir) found = type.rfind("fuse", 0) == 0;
  return found;
}

// The install folder, where the system's own driver lies beside this library.
std::string own_program(const char* name) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&own_program), &info) || !info.dli_fname) return name;
  std::string path = info.dli_fname;
  return path.substr(0, path.rfind('/') + 1) + name;
}

// The driver's command line for the volume at `source` (the raw file, or a loop device over it).
std::vector<std::string> driver_command(VolumeKind kind, const std::string& source, const std::string& dir,
                                        bool readOnly) {
  const std::string owner = "uid=" + std::to_string(getuid()) + ",gid=" + std::to_string(getgid());
  switch (kind) {
    case VolumeKind::Iso9660:
    case VolumeKind::Udf:
      return {own_program("jxdisc"), source, dir};
    case VolumeKind::Fat:
    case VolumeKind::Fat32:
      if (readOnly) return {own_program("jxfat"), "-r", source, dir};
      return {own_program("jxfat"), source, dir};
    case VolumeKind::Ntfs:
      return {"ntfs-3g", source, dir, "-o", owner + ",no_detach" + (readOnly ? ",ro" : "")};
    case VolumeKind::Ext2:
    case VolumeKind::Ext3:
    case VolumeKind::Ext4:
      // The owner of the image decides over its files, as the owner of a disk does.
      return {"fuse2fs", source, dir, "-f", "-o",
              std::string(readOnly ? "ro" : "rw") + ",big_writes" + (getuid() ? ",fakeroot" : "")};
    case VolumeKind::Exfat:
      return {"mount.exfat-fuse", "-d", "-o", owner + (readOnly ? ",ro" : ""), source, dir};
    default:
      return {};
  }
}

bool program_found(const std::string& name) {
  if (name == "jxfat" || name == "jxdisc") return access(own_program(name.c_str()).c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Why the driver of `kind` cannot show the volume here; empty when it can.
std::string driver_missing(VolumeKind kind) {
  const DriverInfo& i = info_of(kind);
  if (!*i.program) return "no driver here reads it";
  if (!program_found(i.program)) return std::string(i.program) + " is not installed";
  // exfat-fuse asks for a block device and for other users' access, which only root is granted.
  if (kind == VolumeKind::Exfat && (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK) != 0))
    return "exfat-fuse runs only as root with loop devices";
  // Debian's ntfs-3g mounts by itself, as root only; made setuid it runs as root, whom the raw
  // file's FUSE mount (this user's alone) refuses.
  if (kind == VolumeKind::Ntfs && geteuid() != 0) return "ntfs-3g runs only as root";
  return {};
}

}  // namespace

VolumeKind volume_kind(const std::string& head) {
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  const bool haveBoot = head.size() >= 512, haveSuper = head.size() >= 2048, haveIso = head.size() >= 16 * 2048 + 6;
  // UDF where a disc has both sides: the names its makers meant.
  if (discfs::HasUdf([&](uint64_t at, void* out, size_t n) {
        if (at > head.size() || n > head.size() - at) return false;
        std::memcpy(out, b + at, n);
        return true;
      }))
    return VolumeKind::Udf;
  if (haveIso && !std::memcmp(b + 16 * 2048 + 1, "CD001", 5)) return VolumeKind::Iso9660;
  if (haveBoot && !std::memcmp(b + 3, "NTFS    ", 8)) return VolumeKind::Ntfs;
  if (haveBoot && !std::memcmp(b + 3, "EXFAT   ", 8)) return VolumeKind::Exfat;
  if (haveSuper && le16(b + 1024 + 56) == 0xEF53) {
    const uint32_t compat = le32(b + 1024 + 92), incompat = le32(b + 1024 + 96);
    if (incompat & (0x40 | 0x80 | 0x200)) return VolumeKind::Ext4;  // extents, 64-bit, flexible groups
    return compat & 0x4 ? VolumeKind::Ext3 : VolumeKind::Ext2;       // a journal
  }
  if (haveBoot && b[510] == 0x55 && b[511] == 0xAA && (b[0] == 0xEB || b[0] == 0xE9)) return fat_kind(b);
  return VolumeKind::Unknown;
}

std::string volume_head(WCHAR letter) {
  HANDLE h = CreateFileW(device_path(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string head(kHeadBytes, '\0');
  // The device handle reads at the offset its OVERLAPPED names (and still completes at once).
  OVERLAPPED ov = {};
  DWORD got = 0;
  if (!ReadFile(h, head.data(), static_cast<DWORD>(head.size()), &got, &ov)) got = 0;
  CloseHandle(h);
  head.resize(got);
  return head;
}

std::u16string volume_kind_name(VolumeKind kind) { return Utf8ToUtf16(info_of(kind).name); }

bool is_own_fat_driver(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The parent follows the command's name in parentheses, which may hold anything.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != getpid()) return false;
  char exe[4096];
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = 0;
  char* own = realpath(own_program("jxfat").c_str(), nullptr);
  const bool same = own && std::strcmp(own, exe) == 0;
  std::free(own);
  return same;
}

bool fs_driver_mount(Drive* d) {
  const VolumeKind kind = volume_kind(volume_head(d->letter));
  if (kind == VolumeKind::Unknown || !driver_missing(kind).empty()) return false;
  if ((kind == VolumeKind::Iso9660 || kind == VolumeKind::Udf) && (!d->cd || d->sectorSize != 2048)) return false;
  std::string source = d->RawFile(), loopPath;
  int loop = -1;
  if (kind == VolumeKind::Exfat) {
    loop = attach_loop(d, &loopPath);
    if (loop < 0) return false;
    source = loopPath;
  }
  auto undo_loop = [&] {
    if (loop < 0) return;
    std::lock_guard g(d->mountLock);
    d->loopFd = loop;
    detach_loop_locked(d);
  };
  const bool own = kind == VolumeKind::Fat || kind == VolumeKind::Fat32;
  pid_t pid = spawn(driver_command(kind, source, d->driveDir, d->readOnly), own);
  if (pid <= 0) {
    undo_loop();
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!fuse_mounted_at(d->driveDir)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      note((info_of(kind).program + std::string(" did not mount")).c_str(), d->driveDir, 0);
      undo_loop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard g(d->mountLock);
  d->driverPid = pid;
  d->driverKind = kind;
  d->driverWatch = std::make_shared<DriverWatch>();
  d->mounted = true;
  set_driver_end(d->letter, {});
  watch_driver(d->driverWatch, pid, d->letter, info_of(kind).program);
  if (loop >= 0) {
    d->loopFd = loop;
    d->loopPath = loopPath;
  }
  return true;
}

bool fs_driver_unmount_locked(Drive* d, bool force) {
  if (d->driverPid <= 0) return true;
  const bool down = unmount_unless_held(d->driveDir, [&] {
    const int error = unmount_errno(d->driveDir);
    if (error != EPERM) return error;
    // Without root the FUSE helper takes it down; its refusal is taken for a busy mount.
    return fuse_helper_unmount(d->driveDir, false, "fusermount") ? 0 : EBUSY;
  });
  if (!down) {
    if (!force) return false;
    if (umount2(d->driveDir.c_str(), MNT_DETACH) != 0) fuse_helper_unmount(d->driveDir, true, "fusermount");
    // A detached mount that a process still holds keeps its driver serving it: told to end, the
    // driver writes what it holds while the raw file is still served, and its holders get errors.
    std::lock_guard g(d->driverWatch->lock);
    if (!d->driverWatch->ended) kill(d->driverPid, SIGTERM);
  }
  // The driver writes what it still holds into the raw file before it ends.
  reap(d->driverPid, d->driverWatch);
  d->driverWatch.reset();
  d->driverPid = -1;
  d->driverKind = VolumeKind::Unknown;
  detach_loop_locked(d);
  return true;
}

}  // namespace win::detail::bridge

namespace win::detail {

std::string unread_volume_text(WCHAR letter) {
  using namespace bridge;
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  auto record = query_drive(letter);
  if (!record || record->rawFile.empty() || record->fileSystem != u"RAW") return {};
  // An audio disc's raw file is its sound: it has tracks, no files.
  if (record->sectorSize == 2352)
    return std::string(1, static_cast<char>(letter)) + ": shows no files: it is an audio disc, whose tracks are " +
           "the CD-DA bytes of its raw device file; its raw device file is " + record->rawFile;
  std::string head = volume_head(letter);
  // A disk that another process serves is read through its raw file.
  if (head.empty() && raw_device_file_for(letter).empty()) {
    head.assign(kHeadBytes, '\0');
    const int fd = open(record->rawFile.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? pread(fd, head.data(), head.size(), 0) : -1;
    if (fd >= 0) close(fd);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  if (head.empty()) return {};  // no medium in a CD drive
  const VolumeKind kind = volume_kind(head);
  std::string why;
  if (const std::string ended = driver_end(letter); !ended.empty() && kind != VolumeKind::Unknown) {
    why = "its " + std::string(info_of(kind).name) + " driver " + ended;
  } else if (kind == VolumeKind::Unknown) {
    const bool blank = !head.empty() && std::all_of(head.begin(), head.end(), [](char c) { return c == 0; });
    why = blank ? "the volume is not formatted" : "no driver here reads its volume";
  } else {
    std::string reason = driver_missing(kind);
    if (reason.empty()) reason = std::string(info_of(kind).program) + " could not mount it";
    why = "no driver here reads its " + std::string(info_of(kind).name) + " volume (" + reason + ")";
  }
  return std::string(1, static_cast<char>(letter)) + ": shows no files: " + why + "; its raw device file is " +
         record->rawFile;
}

}  // namespace win::detail
