// The control device "\Device\JXDriver": one opener, mounts, and the door through which every
// other request of the service reaches its device.
#include "jxdrive.h"

#include <win/printf.h>

namespace jxdrive {

ControlDevice::ControlDevice(PDRIVER_OBJECT driver) : DeviceObjectBase(driver) {
  KeInitializeEvent(&stopEvent_, NotificationEvent, FALSE);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Jextor");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT, nullptr, nullptr);
  // Temporary at once: the directory goes with its handle. A failure leaves mounts to fail.
  if (NT_SUCCESS(ZwCreateDirectoryObject(&directory_, DIRECTORY_ALL_ACCESS, &attributes)))
    ZwMakeTemporaryObject(directory_);
  else
    directory_ = nullptr;
}

ControlDevice::~ControlDevice() {
  Teardown();
  if (directory_) ZwClose(directory_);
}

ULONG ControlDevice::AddRef() { return ++refs_; }

ULONG ControlDevice::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

NTSTATUS ControlDevice::QueryInterface(const ObjectId& id, PVOID* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (id == IID_KernelObject || id == IID_DeviceObject) {
    AddRef();
    *out = static_cast<DeviceObjectBase*>(this);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ControlDevice::Dispatch(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: {
      // One handle at a time; the test-and-increment is one step so two openers cannot both win.
      LONG seen = __atomic_load_n(&openerCount_, __ATOMIC_ACQUIRE);
      do {
        if (seen > 0) return CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
      } while (!__atomic_compare_exchange_n(&openerCount_, &seen, seen + 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE));
      KeResetEvent(&stopEvent_);
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLEANUP:
      InterlockedDecrement(&openerCount_);
      // Posted buffers keep the file object alive, so its close may never come: the service is
      // gone when its handle is.
      KeSetEvent(&stopEvent_, IO_NO_INCREMENT, FALSE);
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      // A late close of an earlier opener must not stop the service that opened since.
      if (__atomic_load_n(&openerCount_, __ATOMIC_ACQUIRE) <= 0) KeSetEvent(&stopEvent_, IO_NO_INCREMENT, FALSE);
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      return DeviceControl(irp);
    default:
      return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS ControlDevice::DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->Parameters.DeviceIoControl.IoControlCode != IOCTL_JXDRIVE_REQUEST)
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  // Every handler reads and writes the whole record where the I/O manager buffered it.
  if (loc->Parameters.DeviceIoControl.InputBufferLength < kRecordSize ||
      loc->Parameters.DeviceIoControl.OutputBufferLength < kRecordSize || !irp->AssociatedIrp.SystemBuffer)
    return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* record = static_cast<MountControlRecord*>(irp->AssociatedIrp.SystemBuffer);
  const USHORT requestClass = record->requestClass();
  if (record->opcode() == MountOpMount && requestClass == RequestClassControl) {
    NTSTATUS s = Mount(record);
    if (s != STATUS_SUCCESS) record->set_result(s);
    return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
  }
  if (requestClass == RequestClassPost || requestClass == RequestClassControl) {
    DeviceObjectBase* object = nullptr;
    PDEVICE_OBJECT target = ReferenceDeviceByToken(record->deviceObject(), &object);
    if (target && target != device()) {
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS s = IofCallDriver(target, irp);
      object->Release();
      ObDereferenceObject(target);
      return s;
    }
    if (object) object->Release();
    if (target) ObDereferenceObject(target);
  }
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ControlDevice::Mount(MountControlRecord* record) {
  WCHAR name[255];
  // Mounts arrive on several threads at once (a saved set comes back in parallel): each takes a
  // number of its own, also kinds that do not use the name, invalid kinds and failed mounts.
  const ULONG number = __atomic_fetch_add(&mountCounter_, 1, __ATOMIC_RELAXED);
  _snwprintf(name, 255, u"\\Device\\Jextor\\VirtualDisk%u", number);
  name[254] = 0;
  record->set_deviceObject(0);
  const ULONG kind = record->arg1();
  const WCHAR letter = record->letter();
  const ULONG readOnly = record->readOnly();
  DeviceObjectBase* object = nullptr;
  DEVICE_TYPE type;
  ULONG characteristics = 0;
  switch (kind) {
    case MountKindDisk:
    case MountKindCdRom: {
      auto* disk = new VirtualDiskDevice(driver_, letter, readOnly, kind, &stopEvent_);
      if (!disk) return STATUS_INSUFFICIENT_RESOURCES;
      disk->AddRef();
      object = disk;
      type = kind == MountKindDisk ? FILE_DEVICE_DISK : FILE_DEVICE_CD_ROM;
      if (readOnly) characteristics |= FILE_READ_ONLY_DEVICE;
      break;
    }
    case MountKindArchiveDrive: {
      // The label is the service's memory: read only within what its token registered.
      const WCHAR* label = nullptr;
      WCHAR copy[33] = {};
      if (ULONG token = record->label()) {
        const SIZE_T bytes = TokenLength(TokenKind::UserAddress, token);
        const auto* text = static_cast<const WCHAR*>(TokenResolve(TokenKind::UserAddress, token, 0, bytes));
        if (text) {
          for (SIZE_T i = 0; i < 32 && (i + 1) * sizeof(WCHAR) <= bytes && text[i]; ++i) copy[i] = text[i];
          label = copy;
        }
      }
      auto* volume = new FsVolumeDevice(driver_, letter, readOnly, label, &stopEvent_);
      if (!volume) return STATUS_INSUFFICIENT_RESOURCES;
      volume->AddRef();
      object = volume;
      type = FILE_DEVICE_DISK_FILE_SYSTEM;
      // The bridge mounts a read-only drive read-only.
      if (readOnly) characteristics |= FILE_READ_ONLY_DEVICE;
      break;
    }
    case MountKindFolder: {
      ULONG token = 0;
      NTSTATUS s = MountFolderFilter(driver_, letter, &stopEvent_, &token);
      if (NT_SUCCESS(s)) record->set_deviceObject(token);
      return s;
    }
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS s = object->Create(driver_, name, type, characteristics, FALSE);
  if (!NT_SUCCESS(s)) {
    object->Release();
    return s;
  }
  object->device()->Flags |= DO_DIRECT_IO;
  object->Finish();
  // Only a real drive letter becomes a link name: anything else would name another object.
  const WCHAR upper = (letter >= u'a' && letter <= u'z') ? static_cast<WCHAR>(letter - 32) : letter;
  if (upper >= u'A' && upper <= u'Z') {
    WCHAR link[255];
    _snwprintf(link, 255, u"\\??\\Global\\%c:", static_cast<int>(letter));
    link[254] = 0;
    object->Link(link);  // a letter in use leaves the device without one
  }
  record->set_deviceObject(object->token());
  object->Release();
  return STATUS_SUCCESS;
}

}  // namespace jxdrive
