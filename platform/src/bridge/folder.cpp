// Folder mounts in the FUSE bridge: the layer follows the driver's mount-point requests as it
// follows drive links. A folder mount (kind 3 of MountOpMount) puts a filter above a host volume;
// each mount point the service adds to it becomes a FUSE mount (subtype quzfs) at the Linux folder
// of host letter + folder + entry, whose operations are Nt calls on "\??\X:\folder\entry\...", so
// every create passes the filter's redirection to the paired volume.
//
// The bridge watches the control requests as they complete, before their record reaches the
// service: a mount of kind 3 (its read-only flag), an add (mounted now; a folder that is missing,
// not a folder, not writable, or a mount that fails removes the entry again and answers the
// failure), a removal and the unmount (the mounts end). A lock of the paired volume releases its
// FUSE mounts first; one that a process holds (an open file, a working folder) refuses the lock.
// A refused lock, or an unlock without a dismount, mounts them again.
#include "bridge/internal.h"

#include "nt/internal.h"
#include "win/pathmap.h"

#include <jxdriver.h>
#include <nt/hostvol.h>
#include <win/error.h>
#include <win/string.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace win::detail::bridge {

namespace {

using jxdriver::MountControlRecord;

struct MountPoint {
  std::u16string path;  // "\folder\entry" on the host letter
  std::shared_ptr<Drive> drive;
  bool mounted = false;
};

struct FolderMount {
  WCHAR letter = 0;
  bool readOnly = false;
  nt::PDEVICE_OBJECT filter = nullptr;  // identity only
  nt::PDEVICE_OBJECT paired = nullptr;  // identity only
  std::vector<std::unique_ptr<MountPoint>> points;
};

std::mutex& folders_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// By the filter's record token.
std::map<ULONG, std::shared_ptr<FolderMount>>& folders() {
  static auto* m = new std::map<ULONG, std::shared_ptr<FolderMount>>;
  return *m;
}

std::shared_ptr<FolderMount> folder_of_paired(nt::PDEVICE_OBJECT device) {
  std::lock_guard g(folders_lock());
  for (auto& [token, f] : folders())
    if (f->paired == device) return f;
  return nullptr;
}

std::u16string service_string(ULONG token) {
  const SIZE_T bytes = nt::TokenLength(nt::TokenKind::UserAddress, token);
  const auto* text = static_cast<const WCHAR*>(nt::TokenResolve(nt::TokenKind::UserAddress, token, 0, bytes));
  if (!text) return {};
  size_t n = 0;
  while ((n + 1) * sizeof(WCHAR) <= bytes && text[n]) ++n;
  return std::u16string(text, n);
}

// The FUSE mount at a folder, from /proc/self/mounts: its type; empty when none.
std::string mount_type(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, kind, rest, found;
  while (in >> device >> where >> kind && std::getline(in, rest))
    if (where == dir) found = kind;
  return found;
}

}  // namespace

// A mount of ours whose server was killed: taken away (lazily) so that the folder can be used.
void clear_dead_mount(const std::string& dir) {
  if (mount_type(dir) != "fuse.quzfs") return;
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) == 0 || errno != ENOTCONN) return;  // its server is alive
  unmount_stale(dir);
}

namespace {

// Unmounts without forcing: a process with a file or working folder inside keeps it (false).
bool unmount_if_unused(const std::string& dir) {
  return unmount_unless_held(
      dir,
      [&] {
        const int error = unmount_errno(dir);
        if (error != EPERM) return error;
        // Without root the FUSE helper takes it down; its refusal is taken for a busy mount.
        return fuse_helper_unmount(dir, false) ? 0 : EBUSY;
      },
      [&] { return umount2(dir.c_str(), MNT_DETACH) == 0 || fuse_helper_unmount(dir, true); });
}

bool start_point(FolderMount* f, MountPoint* p) {
  auto d = std::make_shared<Drive>();
  d->letter = f->letter;
  d->driveDir = p->drive ? p->drive->driveDir : std::string();
  d->ntRoot = std::u16string(u"\\??\\") + f->letter + u":" + p->path;
  d->nameBase = p->path.size();
  d->readOnly = f->readOnly;
  clock_gettime(CLOCK_REALTIME, &d->mountTime);
  nt::detail::add_own_mount(d->driveDir);
  if (!start_fs_volume(d.get())) {
    nt::detail::remove_own_mount(d->driveDir);
    return false;
  }
  p->drive = d;
  p->mounted = true;
  return true;
}

void stop_point(MountPoint* p) {
  if (!p->mounted) return;
  stop_fs_volume(p->drive.get());
  nt::detail::remove_own_mount(p->drive->driveDir);
  p->mounted = false;
}

// Why a folder cannot take a mount point; 0 when it can.
NTSTATUS check_folder(const std::string& native) {
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!S_ISDIR(st.st_mode)) return STATUS_NOT_A_DIRECTORY;
  if (access(native.c_str(), W_OK) != 0 || nt::detail::in_own_mount(native)) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

// Sends MountOpRemoveMountPoint for an entry the bridge could not mount, through the same file
// object the service used, so that the filter takes it as the service's own request.
void remove_entry(nt::PDEVICE_OBJECT filter, nt::PFILE_OBJECT control, const MountControlRecord& add) {
  MountControlRecord r = add;
  r.set_opcode(jxdriver::MountOpRemoveMountPoint);
  r.set_result(0);
  nt::KEVENT done;
  nt::KeInitializeEvent(&done, nt::NotificationEvent, FALSE);
  nt::IO_STATUS_BLOCK iosb{};
  nt::PIRP irp = nt::IoBuildDeviceIoControlRequest(jxdriver::IOCTL_JXDRIVE_REQUEST, filter, &r, sizeof r, &r,
                                                   sizeof r, FALSE, &done, &iosb);
  if (!irp) return;
  nt::IoGetNextIrpStackLocation(irp)->FileObject = control;
  if (nt::IofCallDriver(filter, irp) == STATUS_PENDING)
    nt::KeWaitForSingleObject(&done, nt::Executive, nt::KernelMode, FALSE, nullptr);
}

void on_mount(MountControlRecord* r) {
  if (r->arg1() != jxdriver::MountKindFolder || !r->deviceObject() || r->result() != 0) return;
  auto f = std::make_shared<FolderMount>();
  f->letter = r->letter();
  f->readOnly = r->readOnly() != 0;
  std::lock_guard g(folders_lock());
  folders()[r->deviceObject()] = f;
}

NTSTATUS add_point(nt::PIRP irp, MountControlRecord* r) {
  std::shared_ptr<FolderMount> f;
  {
    std::lock_guard g(folders_lock());
    auto it = folders().find(r->deviceObject());
    if (it == folders().end()) return STATUS_SUCCESS;  // not a folder mount this bridge follows
    f = it->second;
  }
  nt::PDEVICE_OBJECT filter = nt::IoGetCurrentIrpStackLocation(irp)->DeviceObject;
  WCHAR letter = 0;
  if (!nt::detail::host_letter_below(filter, &letter)) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!f->filter) {
    f->filter = filter;
    f->letter = letter;
    std::u16string pairedName = std::u16string(u"\\Device\\Jextor\\Filter_") + letter;
    nt::PVOID body = nullptr;
    std::u16string rest;
    if (NT_SUCCESS(nt::detail::lookup(pairedName, true, &body, &rest))) {
      f->paired = static_cast<nt::PDEVICE_OBJECT>(body);
      nt::ObDereferenceObject(body);
    }
  }
  const std::u16string folder = service_string(r->arg1()), entry = service_string(r->arg2());
  if (entry.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  auto p = std::make_unique<MountPoint>();
  p->path = (folder == u"\\" ? u"" : folder) + u"\\" + entry;
  std::string native;
  if (!win_to_unix_path(std::u16string(1, letter) + u":" + p->path, &native, true)) return STATUS_OBJECT_PATH_NOT_FOUND;
  clear_dead_mount(native);
  NTSTATUS s = check_folder(native);
  if (s != STATUS_SUCCESS) return s;
  p->drive = std::make_shared<Drive>();
  p->drive->driveDir = native;
  if (!start_point(f.get(), p.get())) return STATUS_ACCESS_DENIED;
  std::lock_guard g(folders_lock());
  f->points.push_back(std::move(p));
  return STATUS_SUCCESS;
}

void remove_point(MountControlRecord* r) {
  std::shared_ptr<FolderMount> f;
  {
    std::lock_guard g(folders_lock());
    auto it = folders().find(r->deviceObject());
    if (it == folders().end()) return;
    f = it->second;
  }
  const std::u16string folder = service_string(r->arg1()), entry = service_string(r->arg2());
  const std::u16string path = (folder == u"\\" ? u"" : folder) + u"\\" + entry;
  std::unique_ptr<MountPoint> gone;
  {
    std::lock_guard g(folders_lock());
    for (auto it = f->points.begin(); it != f->points.end(); ++it)
      if ((*it)->path == path) {
        gone = std::move(*it);
        f->points.erase(it);
        break;
      }
  }
  if (gone) stop_point(gone.get());
}

void end_folder(ULONG token) {
  std::shared_ptr<FolderMount> f;
  {
    std::lock_guard g(folders_lock());
    auto it = folders().find(token);
    if (it == folders().end()) return;
    f = it->second;
    folders().erase(it);
  }
  for (auto& p : f->points) stop_point(p.get());
}

void on_control_completion(nt::PIRP irp) {
  nt::PIO_STACK_LOCATION loc = nt::IoGetCurrentIrpStackLocation(irp);
  if (loc->Parameters.DeviceIoControl.IoControlCode != jxdriver::IOCTL_JXDRIVE_REQUEST ||
      irp->IoStatus.Status != STATUS_SUCCESS || irp->IoStatus.Information < jxdriver::kRecordSize ||
      !irp->AssociatedIrp.SystemBuffer)
    return;
  auto* r = static_cast<MountControlRecord*>(irp->AssociatedIrp.SystemBuffer);
  if (r->requestClass() != jxdriver::RequestClassControl) return;
  guarded("folder mount", [&] {
    switch (r->opcode()) {
      case jxdriver::MountOpMount:
        on_mount(r);
        break;
      case jxdriver::MountOpAddMountPoint:
        if (r->result() == 0) {
          NTSTATUS s = add_point(irp, r);
          if (s != STATUS_SUCCESS) {
            remove_entry(loc->DeviceObject, loc->FileObject, *r);
            r->set_result(s);
          }
        }
        break;
      case jxdriver::MountOpRemoveMountPoint:
        if (r->result() == 0) remove_point(r);
        break;
      case jxdriver::MountOpUnmount:
        end_folder(r->deviceObject());
        break;
      default:
        break;
    }
    return 0;
  });
}

// A lock of a paired volume: its FUSE mounts go first; one in use refuses the lock.
bool may_lock(nt::PDEVICE_OBJECT device) {
  auto f = folder_of_paired(device);
  if (!f) return true;
  std::lock_guard g(folders_lock());
  bool free = true;
  for (auto& p : f->points) {
    if (!p->mounted) continue;
    if (!unmount_if_unused(p->drive->driveDir)) {
      free = false;
      continue;
    }
    stop_point(p.get());
  }
  return free;
}

void after_lock(nt::PDEVICE_OBJECT device, ULONG code, NTSTATUS status) {
  const bool again = (code == nt::FSCTL_LOCK_VOLUME && !NT_SUCCESS(status)) ||
                     (code == nt::FSCTL_UNLOCK_VOLUME && NT_SUCCESS(status));
  if (!again) return;
  auto f = folder_of_paired(device);
  if (!f) return;
  std::lock_guard g(folders_lock());
  for (auto& p : f->points)
    if (!p->mounted && !start_point(f.get(), p.get())) note("cannot mount again", p->drive->driveDir, EIO);
}

// No mount outlives its server.
void end_all() {
  std::map<ULONG, std::shared_ptr<FolderMount>> left;
  {
    std::lock_guard g(folders_lock());
    left.swap(folders());
  }
  for (auto& [token, f] : left)
    for (auto& p : f->points) stop_point(p.get());
}

}  // namespace

void enable_folder_bridge() {
  static const bool enabled = [] {
    nt::detail::set_control_completion_hook(on_control_completion);
    nt::detail::VolumeLockHooks hooks;
    hooks.mayLock = may_lock;
    hooks.after = after_lock;
    nt::detail::set_volume_lock_hooks(hooks);
    std::atexit(end_all);
    return true;
  }();
  (void)enabled;
}

}  // namespace win::detail::bridge

namespace win::detail {

void clear_dead_folder_mount(const std::string& dir) { bridge::clear_dead_mount(dir); }

}  // namespace win::detail
