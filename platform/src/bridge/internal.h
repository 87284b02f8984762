// Private parts of the drive bridge (bridge.h) shared by its source files.
#pragma once

#include "bridge/bridge.h"

#include <jxguard.h>
#include <nt/io.h>
#include <win/types.h>

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;
struct fuse_session;

namespace win::detail::bridge {

// One FUSE open of the raw file: its handle on the volume. The FUSE file handle is the address
// of this record, which lives until the open is released, so a release never meets a newer open
// that happens to get the same handle value.
struct OpenFile {
  HANDLE handle = nullptr;
};

struct FsVolume;

// The file system found in a raw file, by its boot sector or superblock.
enum class VolumeKind { Unknown, Iso9660, Udf, Fat, Fat32, Ntfs, Ext2, Ext3, Ext4, Exfat };

// The end of one file-system driver process, as its watching thread sees it.
struct DriverWatch {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;     // the process is reaped
  bool stopping = false;  // the bridge takes the driver down: its end is no news
};

// One served drive letter: a disk or CD served as a raw file, or an archive drive's file system.
struct Drive {
  WCHAR letter = 0;
  std::u16string target;  // the NT device name the letter links to
  nt::PDEVICE_OBJECT disk = nullptr;  // identity only: never dereferenced here
  bool cd = false;
  bool readOnly = false;
  bool writebackCache = false;  // the raw device file caches the writes of handles that ask for it
  std::atomic<uint64_t> size{0};  // a CD's changes with its medium
  std::atomic<bool> noMedium{false};  // a CD whose disc went (its size is 0 then)
  uint32_t sectorSize = 512;  // the device moves whole sectors only
  std::string deviceDir;  // FUSE mount folder holding the raw file
  std::string fileName;   // disk.img or cdrom.iso
  std::string driveDir;   // <drives root>/X, or a folder mount's folder
  std::u16string ntRoot;  // a folder mount's "\??\X:\folder\entry" (empty: "\??\X:")
  size_t nameBase = 0;    // characters of the mount point in every name the volume sees
  std::string seenAs;     // the raw file's path as the kernel shows it in /proc (no links)
  struct timespec mountTime {};

  struct fuse* fuse = nullptr;
  struct fuse_session* session = nullptr;  // both kinds: the workers serve it
  FsVolume* volume = nullptr;              // an archive drive's file system, else nullptr
  int stopFd = -1;
  std::atomic<int> lingering{0};  // workers looking for the next request before they sleep
  std::atomic<bool> stopping{false};  // stop_workers has begun
  std::atomic<int> waiting{0};  // workers waiting on the device
  std::atomic<int> parked{0};   // workers held back from waiting on it (bridge.cpp)
  int waiters = 0;              // at most this many wait on the device; the others are parked
  int callFd = -1;              // calls a parked worker
  std::vector<std::thread> workers;

  // Shared by whole-sector writes, exclusive for a read-change-write of a partial sector.
  std::shared_mutex sectorLock;

  std::mutex lock;  // guards opens; never held across a call that may wait for a FUSE answer
  std::condition_variable closed;
  std::set<OpenFile*> opens;  // left only once their handle is closed

  std::mutex showContents;  // a restore and the medium watch may both show the contents

  std::mutex mountLock;  // guards the members below, held across mounts and unmounts
  int loopFd = -1;
  std::string loopPath;
  bool mounted = false;  // a file system at driveDir
  bool linked = false;   // driveDir holds a link to the raw file
  pid_t driverPid = -1;  // the FUSE driver serving the volume at driveDir
  VolumeKind driverKind = VolumeKind::Unknown;
  std::shared_ptr<DriverWatch> driverWatch;  // the driver's, while driverPid is set

  std::string RawFile() const { return deviceDir + "/" + fileName; }
};

void note(const char* what, const std::string& detail, int error);

// Every FUSE callback: a C++ exception becomes an errno here.
template <typename Fn>
int guarded(const char* op, Fn&& fn) noexcept {
  return jx::Guarded(fn, -ENOMEM, -EIO, [op](const char* what) {
    if (what) std::fprintf(stderr, "jxplatform: drive bridge: %s: %s\n", op, what);
    else std::fprintf(stderr, "jxplatform: drive bridge: %s failed\n", op);
  });
}

// Starts count threads serving d->session until d->stopFd is written or the session ends; at
// most waiters of them wait for requests at once, the others join when requests pile up. With
// ownDevice each worker reads and answers through its own clone of the session's device (every
// answer must then be sent by the worker that took the request, as a raw file's are).
bool start_workers(Drive* d, int count, int waiters, bool ownDevice = false);
// Stops them and takes the stop event away.
void stop_workers(Drive* d);
bool make_dirs(const std::string& path);
// The \\.\X: name of the drive for CreateFileW.
std::u16string device_path(WCHAR letter);

// rawfile.cpp: serves the raw file at deviceDir from worker threads of this process.
bool start_raw_file(Drive* d);
// Stops the workers, unmounts, and closes what the FUSE opens left.
void stop_raw_file(Drive* d);

// fsvolume.cpp: an archive drive's file system at driveDir, every operation an Nt call on
// the drive.
bool start_fs_volume(Drive* d);
void stop_fs_volume(Drive* d);
// Before a lock of the volume is decided: waits (bounded) for the releases FUSE still owes for
// closed files, unless a process holds a file of the drive open.
void release_fs_volume(Drive* d);
// Takes away a FUSE mount whose server is gone (lazily: a holder gets errors).
void unmount_stale(const std::string& dir);
// The drive's label as the volume reports it.
std::u16string fs_volume_label(WCHAR letter);

// holders.cpp: whether a process holds a path `match` accepts: an open file, or (unless
// `filesOnly`) its working or root folder or a mapped file. `livingOnly` passes over processes
// that are ending (their files are about to go).
bool held_by_a_process(const std::function<bool(const std::string&)>& match, bool filesOnly, bool livingOnly = false);
// Whether a process holds `path` or anything below it in any of those ways.
bool held_at_or_below(const std::string& path);
// Runs `unmount` (0 or an errno) until the mount at `dir` goes; gives up at once on an error other
// than EBUSY or while a process holds something below `dir`. Still pinned after a short while by
// nobody that holds anything there, the mount is taken away by `detach` (lazily) when one is given.
bool unmount_unless_held(const std::string& dir, const std::function<int()>& unmount,
                         const std::function<bool()>& detach = {});
// umount(2) without flags: 0 or the errno.
int unmount_errno(const std::string& dir);
// The FUSE helper's unmount, for a mount root did not make: whether the mount went. FUSE 2
// programs (fuseiso) come with "fusermount".
bool fuse_helper_unmount(const std::string& dir, bool lazily, const char* helper = "fusermount3");

// folder.cpp: follows the driver's folder mounts (their mount points become FUSE mounts).
void enable_folder_bridge();
void clear_dead_mount(const std::string& dir);

// loop.cpp (as root): attaches the raw file to a loop device and mounts it at driveDir.
bool loop_mount(Drive* d);
// Under d->mountLock: detaches the loop device (after its file system is unmounted).
void detach_loop_locked(Drive* d);
// Attaches the raw file to a free loop device (root only); the open descriptor, or -1.
int attach_loop(Drive* d, std::string* loopPath);
// fsdriver.cpp: shows the volume at driveDir through the FUSE driver of its file system; false
// when none can.
bool fs_driver_mount(Drive* d);
// Whether the process is the system's own FAT driver run by this process (its child).
bool is_own_fat_driver(pid_t pid);
// Under d->mountLock: takes the driver's mount down and waits for it to end; a busy mount stays
// (false) unless forced.
bool fs_driver_unmount_locked(Drive* d, bool force);
// bridge.cpp: the driver `pid` of the drive at `letter` ended by itself (`why` says how): its dead
// mount goes, the drive folder holds the raw file, and the drive shows no files, saying why.
void fs_driver_ended(WCHAR letter, pid_t pid, const std::string& why);
// Forgets (empty `why`) or keeps why the letter's driver ended, for unread_volume_text.
void set_driver_end(WCHAR letter, const std::string& why);
std::string driver_end(WCHAR letter);
// The file system whose first bytes (the device's first 36 KiB) are `head`.
VolumeKind volume_kind(const std::string& head);
// The first 36 KiB of the drive's device, read through the device itself: the process serving
// the drive never reads its own raw file (killed meanwhile, it would wait on itself for ever).
std::string volume_head(WCHAR letter);
// The drive table's name of a file system ("FAT32", "NTFS", ...; "RAW" when unknown).
std::u16string volume_kind_name(VolumeKind kind);
// The mounted file system's name in capitals, "RAW" when none.
std::u16string mounted_type(Drive* d);

}  // namespace win::detail::bridge
