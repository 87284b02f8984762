// The RAW volume: what a disk or CD device without a known file system is opened through.
#include "nt/internal.h"

#include <map>
#include <mutex>
#include <new>

namespace nt::detail {

namespace {

struct RawVolume {
  PDEVICE_OBJECT disk = nullptr;
  VPB vpb{};
  std::mutex lock;
  LONG opens = 0;  // file objects created on the volume and not cleaned up yet
  bool locked = false;
  PFILE_OBJECT locker = nullptr;
  bool released = false;  // the release hook let go of the device for the current lock
  bool dismounted = false;
};

RawVolume* volume_of(PDEVICE_OBJECT device) { return static_cast<RawVolume*>(device->DeviceExtension); }

std::mutex& raw_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// The mounted volume of each disk.
std::map<PDEVICE_OBJECT, PDEVICE_OBJECT>& mounted() {
  static auto* m = new std::map<PDEVICE_OBJECT, PDEVICE_OBJECT>;
  return *m;
}
std::mutex& hook_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
RawReleaseHook& release_hook() {
  static auto* h = new RawReleaseHook;
  return *h;
}
RawReleaseHook& restore_hook() {
  static auto* h = new RawReleaseHook;
  return *h;
}
RawReleaseHook hook_of(RawReleaseHook& which) {
  std::lock_guard g(hook_lock());
  return which;
}

// Called without the volume's lock: the holder's restore opens the device again.
void restore(RawVolume* v) {
  if (RawReleaseHook hook = hook_of(restore_hook())) hook(v->disk);
}

// Under the volume's lock: ends the lock; true when the holder should take the device up again.
bool unlock_locked(RawVolume* v) {
  v->locked = false;
  v->locker = nullptr;
  bool wasReleased = v->released;
  v->released = false;
  return wasReleased && !v->dismounted;
}

NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Takes the volume away from its disk so that the next open mounts a new one.
void unmount(PDEVICE_OBJECT volumeDevice) {
  RawVolume* v = volume_of(volumeDevice);
  bool mine = false;
  {
    std::lock_guard g(raw_lock());
    auto it = mounted().find(v->disk);
    if (it != mounted().end() && it->second == volumeDevice) {
      mounted().erase(it);
      v->disk->Vpb = nullptr;
      mine = true;
    }
  }
  if (mine) IoDeleteDevice(volumeDevice);  // open files keep it alive
}

NTSTATUS lock_volume(RawVolume* v, PFILE_OBJECT file) {
  auto others = [&] { return v->opens - (file && file->Vpb == &v->vpb ? 1 : 0); };
  {
    std::lock_guard g(v->lock);
    if (v->locked) return STATUS_ACCESS_DENIED;
    if (others() <= 0) {
      v->locked = true;
      v->locker = file;
      return STATUS_SUCCESS;
    }
  }
  if (RawReleaseHook hook = hook_of(release_hook())) hook(v->disk);
  {
    std::lock_guard g(v->lock);
    if (!v->locked && others() <= 0) {
      v->locked = true;
      v->locker = file;
      v->released = true;
      return STATUS_SUCCESS;
    }
  }
  restore(v);
  return STATUS_ACCESS_DENIED;
}

NTSTATUS raw_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  RawVolume* v = volume_of(device);
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  switch (loc->MajorFunction) {
    case IRP_MJ_CREATE: {
      // Only the volume itself: a RAW volume has no files.
      if (file && file->FileName.Length &&
          !(file->FileName.Length == sizeof(WCHAR) && file->FileName.Buffer[0] == u'\\'))
        return finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
      std::lock_guard g(v->lock);
      if (v->dismounted) return finish(irp, STATUS_VOLUME_DISMOUNTED);
      if (v->locked) return finish(irp, STATUS_ACCESS_DENIED);
      ++v->opens;
      return finish(irp, STATUS_SUCCESS, FILE_OPENED);
    }
    case IRP_MJ_CLEANUP: {
      bool again = false;
      {
        std::lock_guard g(v->lock);
        --v->opens;
        if (v->locked && v->locker == file) again = unlock_locked(v);
      }
      if (again) restore(v);
      return finish(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE:
      return finish(irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      if (loc->MinorFunction != IRP_MN_USER_FS_REQUEST) return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
      switch (loc->Parameters.FileSystemControl.FsControlCode) {
        case FSCTL_LOCK_VOLUME:
          return finish(irp, lock_volume(v, file));
        case FSCTL_UNLOCK_VOLUME: {
          bool again;
          {
            std::lock_guard g(v->lock);
            if (!v->locked) return finish(irp, STATUS_NOT_LOCKED);
            again = unlock_locked(v);
          }
          if (again) restore(v);
          return finish(irp, STATUS_SUCCESS);
        }
        case FSCTL_DISMOUNT_VOLUME:
          {
            std::lock_guard g(v->lock);
            v->dismounted = true;
          }
          unmount(device);
          return finish(irp, STATUS_SUCCESS);
        default:
          return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
      }
    }
    default:
      // Reads, writes and controls are the disk's: a write-protected medium is refused by its
      // driver, which may have its own way of telling (the virtual disk asks its service).
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(v->disk, irp);
  }
}

DRIVER_OBJECT& raw_driver() {
  static DRIVER_OBJECT* d = [] {
    auto* driver = new DRIVER_OBJECT{};
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    for (auto& fn : driver->MajorFunction) fn = raw_dispatch;
    return driver;
  }();
  return *d;
}

}  // namespace

PDEVICE_OBJECT mount_raw_volume(PDEVICE_OBJECT disk) {
  if (disk->DeviceType != FILE_DEVICE_DISK && disk->DeviceType != FILE_DEVICE_CD_ROM) return nullptr;
  PDEVICE_OBJECT volume = nullptr;
  {
    std::lock_guard g(raw_lock());
    auto it = mounted().find(disk);
    if (it != mounted().end()) {
      volume = it->second;
      ObReferenceObject(volume);
      return volume;
    }
    if (IoCreateDevice(&raw_driver(), sizeof(RawVolume), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume) !=
        STATUS_SUCCESS)
      return nullptr;
    RawVolume* v = new (volume->DeviceExtension) RawVolume;
    v->disk = disk;
    v->vpb.Type = IO_TYPE_VPB;
    v->vpb.Size = sizeof(VPB);
    v->vpb.DeviceObject = volume;
    v->vpb.RealDevice = disk;
    volume->Vpb = &v->vpb;
    volume->Flags = disk->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    volume->StackSize = static_cast<CCHAR>(IoGetAttachedDevice(disk)->StackSize + 1);
    volume->SectorSize = disk->SectorSize;
    volume->AlignmentRequirement = disk->AlignmentRequirement;
    disk->Vpb = &v->vpb;
    mounted()[disk] = volume;
    ObReferenceObject(volume);
  }
  return volume;
}

void drop_raw_volume(PDEVICE_OBJECT disk) {
  PDEVICE_OBJECT volume = nullptr;
  {
    std::lock_guard g(raw_lock());
    auto it = mounted().find(disk);
    if (it == mounted().end()) return;
    volume = it->second;
    mounted().erase(it);
    disk->Vpb = nullptr;
  }
  IoDeleteDevice(volume);
}

void before_volume_lock(PDEVICE_OBJECT device) {
  if (device->DeviceType != FILE_DEVICE_DISK_FILE_SYSTEM || device->DriverObject == &raw_driver()) return;
  if (RawReleaseHook hook = hook_of(release_hook())) hook(device);
}

void set_raw_volume_release_hook(RawReleaseHook hook) {
  std::lock_guard g(hook_lock());
  release_hook() = std::move(hook);
}

void set_raw_volume_restore_hook(RawReleaseHook hook) {
  std::lock_guard g(hook_lock());
  restore_hook() = std::move(hook);
}

}  // namespace nt::detail
