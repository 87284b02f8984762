// Virtual disk and CD devices: IRP handling, the control codes answered here, the service's
// requests of the control device.
#include "jxdrive.h"

#include <cstring>

namespace jxdrive {

namespace {

constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr ULONG IOCTL_CDROM_GET_DRIVE_GEOMETRY = 0x2404C;
constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
constexpr ULONG IOCTL_CDROM_GET_DRIVE_GEOMETRY_EX = 0x24050;
constexpr ULONG IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048;
constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO = 0x74004;
constexpr ULONG IOCTL_CDROM_READ_TOC = 0x24000;
constexpr ULONG IOCTL_CDROM_READ_TOC_EX = 0x24054;
constexpr ULONG IOCTL_CDROM_GET_LAST_SESSION = 0x24038;
constexpr ULONG IOCTL_CDROM_RAW_READ = 0x2403E;
constexpr ULONG IOCTL_DISK_IS_WRITABLE = 0x70024;
constexpr ULONG IOCTL_DISK_VERIFY = 0x70014;
constexpr ULONG IOCTL_DISK_SET_PARTITION_INFO = 0x7C008;
constexpr ULONG IOCTL_DISK_MEDIA_REMOVAL = 0x74804;
constexpr ULONG IOCTL_CDROM_CHECK_VERIFY = 0x24800;
constexpr ULONG IOCTL_DISK_CHECK_VERIFY = 0x74800;
constexpr ULONG IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800;
constexpr ULONG IOCTL_SCSI_GET_ADDRESS = 0x41018;
constexpr ULONG IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;

// A forwarding operation's end: its status with no bytes, or the fixed size of its answer.
NTSTATUS finish(PIRP irp, NTSTATUS s, ULONG_PTR information) {
  if (!NT_SUCCESS(s)) return CompleteIrp(irp, s, 0, IO_NO_INCREMENT);
  return CompleteIrp(irp, s, information, IO_DISK_INCREMENT);
}

}  // namespace

VirtualDiskDevice::VirtualDiskDevice(PDRIVER_OBJECT driver, WCHAR letter, ULONG readOnly, ULONG kind,
                                     PKEVENT stopEvent)
    : DeviceObjectBase(driver), readOnly_(readOnly), kind_(kind), letter_(letter), channel_(stopEvent),
      stopEvent_(stopEvent) {
  // The lock that SendRequest takes; it must live until the destructor, after Teardown.
  ExInitializeResourceLite(&requestLock_);
}

VirtualDiskDevice::~VirtualDiskDevice() {
  Teardown();
  ExDeleteResourceLite(&requestLock_);  // the channel drains its buffers as it goes
}

ULONG VirtualDiskDevice::AddRef() { return ++refs_; }

// Deletes the object when the count reaches zero, so a caller that gets 0 back must not touch the
// object again.
ULONG VirtualDiskDevice::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// *out is cleared before the id is checked, so a refused id leaves it null. Both accepted ids
// return the same DeviceObjectBase pointer with one added reference, which the caller must
// release.
NTSTATUS VirtualDiskDevice::QueryInterface(const ObjectId& id, PVOID* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (id == IID_KernelObject || id == IID_DeviceObject) {
    AddRef();
    *out = static_cast<DeviceObjectBase*>(this);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// Create, close and cleanup succeed with no work, and shutdown is refused through Shutdown.
NTSTATUS VirtualDiskDevice::Dispatch(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return CompleteIrp(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    case IRP_MJ_READ:
      return Transfer(irp, false);
    case IRP_MJ_WRITE:
      return Transfer(irp, true);
    case IRP_MJ_DEVICE_CONTROL:
      return ControlCode(irp);
    case IRP_MJ_SHUTDOWN:
      return Shutdown(irp);
    default:
      return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Each fixed-size code checks its output length before any forwarding, so a short buffer completes
// with STATUS_BUFFER_TOO_SMALL and the service never sees it. The sizes are 24 for geometry, 40
// for extended geometry, 8 for length, 144 and 32 for partition info, 804 for the TOC and 12 for
// the last session.
NTSTATUS VirtualDiskDevice::ControlCode(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = loc->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = loc->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  // Buffered codes with a length need their system buffer; a caller that has none gets the
  // undersized answer rather than a write through a null pointer.
  auto sized = [&](ULONG need) { return out >= need && buffer; };
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
      if (!sized(24)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // The reported size is the fixed size, not the caller's buffer size; for example, a 64-byte
      // buffer asking for the length gets 8.
      return finish(irp, GetDriveGeometry(code, buffer), 24);
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY_EX:
      if (!sized(40)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return finish(irp, GetDriveGeometryEx(code, buffer), 40);
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (!sized(8)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return finish(irp, GetLengthInfo(buffer), 8);
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      if (!sized(144)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return finish(irp, GetPartitionInfoEx(code, buffer), 144);
    case IOCTL_DISK_GET_PARTITION_INFO:
      if (!sized(32)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return finish(irp, GetPartitionInfo(code, buffer), 32);
    case IOCTL_CDROM_READ_TOC:
      if (!sized(804)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return finish(irp, ReadToc(code, buffer), 804);
    case IOCTL_CDROM_READ_TOC_EX: {
      // Input is checked before output, so a 3-byte input is a length mismatch even when the
      // output is large enough. After that, ReadTocEx reports its own byte count.
      if (in < 4 || !buffer) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (out < 4) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      ULONG bytes = 0;
      NTSTATUS s = ReadTocEx(buffer, in, out, &bytes);
      return finish(irp, s, bytes);
    }
    case IOCTL_CDROM_GET_LAST_SESSION:
      if (!sized(12)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return finish(irp, GetLastSession(code, buffer), 12);
    case IOCTL_CDROM_RAW_READ:
      return RawReadControl(irp);
    case IOCTL_DISK_IS_WRITABLE:
      return finish(irp, IsWritable(), 0);
    case IOCTL_DISK_VERIFY:
      if (in < 16 || !buffer) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      return finish(irp, Verify(buffer), 0);
    case IOCTL_DISK_SET_PARTITION_INFO:
      if (in < 1 || !buffer) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      return finish(irp, SetPartitionInfo(code, buffer), 0);
    case IOCTL_DISK_MEDIA_REMOVAL:
      return finish(irp, MediaRemoval(code), 0);
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
      // The change count is written only when the output is exactly 4 bytes; any other size, 0 or
      // 8 included, succeeds with no bytes.
      if (out == 4 && buffer) return finish(irp, CheckVerify(code, buffer), 4);
      return finish(irp, STATUS_SUCCESS, 0);
    case IOCTL_SCSI_GET_ADDRESS:
      if (!sized(8)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // The whole output is cleared but only 8 bytes are reported; a 16-byte buffer returns 8.
      std::memset(buffer, 0, out);
      return finish(irp, STATUS_SUCCESS, 8);
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      return ScsiPassThrough(irp);
    default:
      // Every other code goes to DeviceControl, which refuses anything but the service's own
      // request code.
      return DeviceControl(code, irp);
  }
}

// The service's requests, handed down by the control device.
NTSTATUS VirtualDiskDevice::DeviceControl(ULONG code, PIRP irp) {
  // Only the control device's opener may post, unmount or open volumes: an application that
  // opened the disk itself gets what any unknown code gets.
  if (code != IOCTL_JXDRIVE_REQUEST || !FromControlDevice(irp))
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  // Both directions need a full record, because the answer is written back into the same system
  // buffer.
  if (loc->Parameters.DeviceIoControl.InputBufferLength < kRecordSize ||
      loc->Parameters.DeviceIoControl.OutputBufferLength < kRecordSize || !irp->AssociatedIrp.SystemBuffer)
    return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* record = static_cast<MountControlRecord*>(irp->AssociatedIrp.SystemBuffer);
  // Posted buffers go to the channel, and its status is returned as is.
  if (record->requestClass() == RequestClassPost) return channel_.Post(irp);
  // The other opcodes report their outcome in the record's result field and complete the IRP with
  // success and kRecordSize, so the service reads the outcome from the record rather than from the
  // IRP status.
  switch (record->opcode()) {
    case MountOpUnmount:
      return Unmount(irp, record);
    case MountOpOpenVolume: {
      ULONG token = 0;
      // A device that got no link would open the drive that holds its letter.
      NTSTATUS s = link_.empty() ? STATUS_OBJECT_NAME_NOT_FOUND : OpenVolume(letter_, &token);
      record->set_result(s);
      // A token is stored only on success, so arg1 is left as it was when the open fails.
      if (NT_SUCCESS(s)) record->set_arg1(token);
      return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
    }
    case MountOpCloseVolume:
      CloseVolume(record->arg1());
      record->set_result(STATUS_SUCCESS);
      return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
    case MountOpVolumeControl:
      // arg1 is the volume token and arg2 the control code. A zero token fails without a call;
      // with a nonzero token, VolumeControl finds the device from the volume's file, so nullptr is
      // passed here.
      record->set_result(record->arg1() ? VolumeControl(record->arg1(), nullptr, record->arg2())
                                        : STATUS_UNSUCCESSFUL);
      return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
    default:
      // An unknown opcode succeeds but returns no bytes, so the record is not copied back.
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
}

// The result is set first; any volume the service still holds through arg1 is closed before the
// device is torn down and its channel closed.
NTSTATUS VirtualDiskDevice::Unmount(PIRP irp, MountControlRecord* record) {
  record->set_result(STATUS_SUCCESS);
  if (record->arg1()) CloseVolume(record->arg1());
  Teardown();
  channel_.Close();
  return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
}

// ---- Requests to the service -------------------------------------------------------------
NTSTATUS VirtualDiskDevice::SendRequest(USHORT type, std::initializer_list<ULONG> params, PVOID buffer, ULONG length,
                                        ULONG limit, ULONG* bytes) {
  *bytes = 0;
  // Transfers go side by side, as many as the service has buffers posted; the rarer controls
  // keep the device to themselves.
  const bool transfer = type == ReqDiskRead || type == ReqDiskWrite || type == ReqCdRawRead;
  // Transfers share the lock, while other requests take it exclusively, so a control request waits
  // for every transfer in flight and holds off new ones.
  if (transfer) AcquireShared(&requestLock_);
  else AcquireExclusive(&requestLock_);
  NTSTATUS s;
  {
    ChannelRequest request(channel_, type);
    if (!request.Begin()) {
      // When no request can be begun, a read gets STATUS_INVALID_DEVICE_REQUEST and every other
      // type gets STATUS_INSUFFICIENT_RESOURCES.
      s = type == ReqDiskRead ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INSUFFICIENT_RESOURCES;
    } else {
      DriveRequestRecord* r = request.record();
      // Parameters are packed 4 bytes apart from kParam0, and the mapped buffer's token takes the
      // next slot. For example, two parameters fill kParam0 and kParam0+4, and the token lands at
      // kParam0+8.
      size_t at = DriveRequestRecord::kParam0;
      for (ULONG p : params) {
        r->set_param(at, p);
        at += sizeof(ULONG);
      }
      r->set_param(at, request.Map(buffer, length));
      request.AllocateAnswer(DriveRequestAnswer::kSize);
      s = request.Send();
      if (NT_SUCCESS(s)) {
        ULONG answered = DriveRequestAnswer::information(request.answer());
        // An answer larger than the caller's limit is treated as an error and reports no bytes, so
        // the count passed up can never exceed the buffer.
        if (answered > limit) s = STATUS_UNEXPECTED_IO_ERROR;
        else *bytes = answered;
      }
    }
  }
  ReleaseResource(&requestLock_);
  return s;
}

// ---- Operations answered here -------------------------------------------------------------
NTSTATUS VirtualDiskDevice::MediaRemoval(ULONG) { return STATUS_SUCCESS; }

// The answer comes from the mount's read-only flag; the service is never asked.
NTSTATUS VirtualDiskDevice::IsWritable() { return readOnly_ ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS; }

// The change count is always 0.
NTSTATUS VirtualDiskDevice::CheckVerify(ULONG, PVOID buffer) {
  const ULONG changeCount = 0;
  std::memcpy(buffer, &changeCount, sizeof changeCount);
  return STATUS_SUCCESS;
}

NTSTATUS VirtualDiskDevice::Verify(PVOID) { return STATUS_SUCCESS; }

NTSTATUS VirtualDiskDevice::SetPartitionInfo(ULONG, PVOID) { return STATUS_SUCCESS; }

NTSTATUS VirtualDiskDevice::Unused49() { return STATUS_INVALID_DEVICE_REQUEST; }

NTSTATUS VirtualDiskDevice::Shutdown(PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

}  // namespace jxdrive
