// Disk and CD devices over in-memory bytes, linked to drive letters on request.
#include "diskdrv.h"

#include <nt/kernel.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace nt;

namespace {

// One mounted image: the bytes are the whole medium, and lock serialises read, write and save on
// them; readOnly is fixed at mount, and a CD-ROM is read-only whatever the caller asked.
struct Disk {
  std::mutex lock;
  std::vector<unsigned char> bytes;
  bool readOnly = false;
};

// g_lock guards g_devices and disks() only; the bytes of each disk are guarded by that disk's own
// lock.
std::mutex g_lock;
// The live device per letter; mounting a letter again replaces the entry, and unmount removes it.
std::map<char16_t, PDEVICE_OBJECT> g_devices;
// Every disk made, by letter (the last one of each): kept after its device goes, since open
// files may still reach it.
std::map<char16_t, std::vector<Disk*>>& disks() {
  // Allocated once and never destroyed, so the disks stay reachable even while static objects are
  // torn down at exit.
  static auto* m = new std::map<char16_t, std::vector<Disk*>>;
  return *m;
}
// Set by DriverEntry; JxDiskDrvMount passes it to IoCreateDevice, so mounting needs the driver to
// have been entered first.
PDRIVER_OBJECT g_driver = nullptr;

Disk* disk_of(PDEVICE_OBJECT d) { return *static_cast<Disk**>(d->DeviceExtension); }

NTSTATUS complete(PIRP irp, NTSTATUS s, ULONG_PTR info) {
  irp->IoStatus.Status = s;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return s;
}

// Control codes answered by control; any other code gets STATUS_INVALID_DEVICE_REQUEST. Each disk
// code and its CD counterpart share one reply.
constexpr ULONG kLengthInfo = 0x7405C;
constexpr ULONG kGeometry = 0x70000, kCdGeometry = 0x2404C;
constexpr ULONG kGeometryEx = 0x700A0, kCdGeometryEx = 0x24050;

NTSTATUS control(Disk* disk, PIRP irp, PIO_STACK_LOCATION loc) {
  ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
  ULONG out = loc->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  LONGLONG size = static_cast<LONGLONG>(disk->bytes.size());
  // DISK_GEOMETRY: cylinders (8), media type (4), tracks per cylinder, sectors per track, bytes per sector.
  auto geometry = [&](unsigned char* p) {
    ULONG sectorBytes = 512, sectors = 63, tracks = 255;
    // The geometry is fixed at 255 tracks of 63 sectors of 512 bytes, so cylinders is the size
    // divided by 8225280, rounded down: an 8388608-byte image reports 1 cylinder, and anything
    // under 8225280 bytes reports 0.
    LONGLONG cylinders = size / (LONGLONG{sectorBytes} * sectors * tracks);
    ULONG media = 12;  // FixedMedia
    std::memcpy(p, &cylinders, 8);
    std::memcpy(p + 8, &media, 4);
    std::memcpy(p + 12, &tracks, 4);
    std::memcpy(p + 16, &sectors, 4);
    std::memcpy(p + 20, &sectorBytes, 4);
  };
  switch (code) {
    case kLengthInfo:
      if (out < 8) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      std::memcpy(buffer, &size, 8);
      return complete(irp, STATUS_SUCCESS, 8);
    case kGeometry:
    case kCdGeometry:
      if (out < 24) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      geometry(buffer);
      return complete(irp, STATUS_SUCCESS, 24);
    case kGeometryEx:
    case kCdGeometryEx:
      if (out < 40) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // The extended reply is 40 bytes: geometry in 0..23, the disk size in 24..31, and 32..39
      // left zero by this memset.
      std::memset(buffer, 0, 40);
      geometry(buffer);
      std::memcpy(buffer + 24, &size, 8);
      return complete(irp, STATUS_SUCCESS, 40);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  Disk* disk = disk_of(device);
  switch (loc->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      const bool write = loc->MajorFunction == IRP_MJ_WRITE;
      ULONG n = loc->Parameters.Read.Length;
      LONGLONG offset = loc->Parameters.Read.ByteOffset.QuadPart;
      // The read-only check comes before the zero-length check, so even an empty write to a
      // read-only disk fails.
      if (write && disk->readOnly) return complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
      if (!n) return complete(irp, STATUS_SUCCESS, 0);
      // Held from reading the size to the end of the copy, so a save or another request on the
      // same disk never sees half a transfer.
      std::lock_guard g(disk->lock);
      LONGLONG size = static_cast<LONGLONG>(disk->bytes.size());
      // Transfers never grow the disk: a start at or past the end fails, with STATUS_DISK_FULL for
      // writes and STATUS_END_OF_FILE for reads.
      if (offset < 0 || offset >= size) return complete(irp, write ? STATUS_DISK_FULL : STATUS_END_OF_FILE, 0);
      // A transfer running past the end is cut short and Information reports what moved: size
      // 1024, offset 1000, length 100 moves 24 bytes.
      if (n > size - offset) n = static_cast<ULONG>(size - offset);
      auto* p = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      if (!p) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      if (write) std::memcpy(disk->bytes.data() + offset, p, n);
      else std::memcpy(p, disk->bytes.data() + offset, n);
      return complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_DEVICE_CONTROL:
      return control(disk, irp, loc);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

std::u16string drive_link(char16_t letter) { return std::u16string(u"\\??\\Global\\") + letter + u":"; }

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS JxDiskDrvMount(int kind, bool readOnly, char16_t letter,
                                                                         const char* imagePath) {
  std::ifstream in(imagePath, std::ios::binary);
  if (!in) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The whole image file is read into memory; later writes change only this copy until
  // JxDiskDrvSave writes it out.
  auto* disk = new Disk;
  disk->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  disk->readOnly = readOnly || kind == diskdrv::kCdRom;
  std::u16string name = std::u16string(u"\\Device\\JxTestDisk") + letter;
  UNICODE_STRING uname;
  RtlInitUnicodeString(&uname, name.c_str());
  PDEVICE_OBJECT device;
  NTSTATUS s = IoCreateDevice(g_driver, sizeof(Disk*), &uname,
                              kind == diskdrv::kCdRom ? FILE_DEVICE_CD_ROM : FILE_DEVICE_DISK,
                              disk->readOnly ? FILE_READ_ONLY_DEVICE : 0, FALSE, &device);
  if (!NT_SUCCESS(s)) {
    delete disk;
    return s;
  }
  *static_cast<Disk**>(device->DeviceExtension) = disk;
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    // The disk is appended to the letter's list rather than replacing it, so JxDiskDrvSave takes
    // the newest while older disks stay alive.
    std::lock_guard g(g_lock);
    g_devices[letter] = device;
    disks()[letter].push_back(disk);
  }
  // With '#' the device is reachable only by its \Device name; no drive-letter link is made.
  if (letter == u'#') return STATUS_SUCCESS;
  std::u16string link = drive_link(letter);
  UNICODE_STRING ulink;
  RtlInitUnicodeString(&ulink, link.c_str());
  return IoCreateSymbolicLink(&ulink, &uname);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS JxDiskDrvUnmount(char16_t letter) {
  PDEVICE_OBJECT device;
  {
    // The entry leaves the map under the lock, so a second unmount of the letter returns
    // STATUS_OBJECT_NAME_NOT_FOUND; link and device are removed outside the lock.
    std::lock_guard g(g_lock);
    auto it = g_devices.find(letter);
    if (it == g_devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    device = it->second;
    g_devices.erase(it);
  }
  if (letter != u'#') {
    std::u16string link = drive_link(letter);
    UNICODE_STRING ulink;
    RtlInitUnicodeString(&ulink, link.c_str());
    IoDeleteSymbolicLink(&ulink);
  }
  // The bytes stay: a late request on an open file still finds them.
  IoDeleteDevice(device);
  return STATUS_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS JxDiskDrvSave(char16_t letter, const char* path) {
  Disk* disk;
  {
    std::lock_guard g(g_lock);
    auto it = disks().find(letter);
    if (it == disks().end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A key exists only after a mount pushed a disk, so the list is never empty; back() is the
    // latest mount of the letter, live or unmounted.
    disk = it->second.back();
  }
  // Holding the disk lock keeps a write request from landing in the middle of the copy to the
  // file.
  std::lock_guard g(disk->lock);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(disk->bytes.data()), static_cast<std::streamsize>(disk->bytes.size()));
  return out ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_driver = driver;
  for (auto& fn : driver->MajorFunction) fn = dispatch;
  return STATUS_SUCCESS;
}
