// File objects: create, cleanup and close, opening from kernel mode.
#include "nt/internal.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace nt {

namespace detail {

namespace {

// Sends an IRP the I/O manager owns to its file object's stack and waits for it.
NTSTATUS call_and_wait(PIRP irp, IO_STATUS_BLOCK* iosb) {
  // The event and the status block both live in stack frames, so the wait has no timeout: it
  // returns only after completion has signalled done. The status is preset to STATUS_PENDING, and
  // the value read afterwards is whatever completion stored.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  iosb->Status = STATUS_PENDING;
  iosb->Information = 0;
  irp->UserIosb = iosb;
  irp->UserEvent = &done;
  // Callers set the next location's FileObject before this call; the IRP goes to that file
  // object's stack.
  call_related(IoGetNextIrpStackLocation(irp)->FileObject, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb->Status;
}

// Sends a bare kernel-mode cleanup or close. A file object with no related device gets
// STATUS_INVALID_DEVICE_REQUEST without any IRP being built. The callers in this file ignore the
// status.
NTSTATUS send_simple(PFILE_OBJECT file, UCHAR major) {
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
  if (!device) return STATUS_INVALID_DEVICE_REQUEST;
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = KernelMode;
  irp->Flags = IRP_SYNCHRONOUS_API | (major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
  PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
  loc->MajorFunction = major;
  loc->FileObject = file;
  IO_STATUS_BLOCK iosb;
  return call_and_wait(irp, &iosb);
}

// Replaces the name with a null-terminated nonpaged copy. The old buffer is freed first, so on
// failure the name is left empty rather than stale. An empty name also leaves it empty and counts
// as success.
bool set_file_name(PFILE_OBJECT file, std::u16string_view name) {
  if (file->FileName.Buffer) ExFreePool(file->FileName.Buffer);
  file->FileName = UNICODE_STRING{};
  if (name.empty()) return true;
  // Keeps MaximumLength within USHORT: 0x7FFE units plus the terminator make 0xFFFE bytes, while
  // 0x7FFF units would need 0x10000.
  if (name.size() > 0x7FFE) return false;
  size_t bytes = (name.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kFileNameTag));
  if (!buffer) return false;
  std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = 0;
  file->FileName.Buffer = buffer;
  file->FileName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  file->FileName.MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

}  // namespace

// Only file objects whose create request succeeded get a cleanup.
void send_cleanup(PFILE_OBJECT file) {
  if (extra_of(file).created) send_simple(file, IRP_MJ_CLEANUP);
}

// The delete procedure for file objects. It sends the close that a successful create earns, then
// releases the name and the related-file, volume and device references taken by open_file_object.
void delete_file_object(PVOID body) {
  auto* file = static_cast<PFILE_OBJECT>(body);
  FileExtra& x = extra_of(file);
  if (x.created) {
    // Cleared before the close is sent, so this object gets at most one close.
    x.created = false;
    send_simple(file, IRP_MJ_CLOSE);
  }
  if (file->FileName.Buffer) ExFreePool(file->FileName.Buffer);
  file->FileName = UNICODE_STRING{};
  if (file->RelatedFileObject) ObDereferenceObject(file->RelatedFileObject);
  if (x.volume) ObDereferenceObject(x.volume);
  if (file->DeviceObject) {
    // Undoes open_file_object's increment of the device's ReferenceCount, which the
    // exclusive-device check reads.
    InterlockedDecrement(&file->DeviceObject->ReferenceCount);
    ObDereferenceObject(file->DeviceObject);
  }
  // FileExtra was built by placement new inside the body, so its destructor is run by hand.
  x.~FileExtra();
}

// Returns a referenced file object or null. A handle to any other object type has its reference
// dropped. Each failure also sets ERROR_INVALID_HANDLE.
PFILE_OBJECT reference_file_handle(HANDLE handle) {
  PVOID body = reference_handle(handle, nullptr, nullptr);
  if (!body || type_of(body) != &g_file_type) {
    if (body) ObDereferenceObject(body);
    win::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<PFILE_OBJECT>(body);
}

// Each pass finds a device, builds a fresh file object on it and sends IRP_MJ_CREATE. A reparse
// that supplies a new full name restarts with that name, for at most 32 passes. On success *out
// holds one reference for the caller, and the object is marked created, so cleanup and close will
// follow.
NTSTATUS open_file_object(std::u16string path, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                        UCHAR stackFlags, KPROCESSOR_MODE mode, PFILE_OBJECT* out, ULONG_PTR* information,
                        PFILE_OBJECT related) {
  *out = nullptr;
  if (information) *information = 0;
  for (int reparse = 0; reparse < 32; ++reparse) {
    PVOID target;
    std::u16string rest;
    NTSTATUS s = STATUS_SUCCESS;
    // On the first pass only, a related open uses the related object's device and sends the whole
    // path as the name.
    if (related && reparse == 0) {
      target = related->DeviceObject;
      ObReferenceObject(target);
      rest = path;
    } else {
      related = nullptr;  // a reparse names a full path
      s = lookup(path, true, &target, &rest);
    }
    if (!NT_SUCCESS(s)) return s;
    if (type_of(target) != &g_device_type) {
      ObDereferenceObject(target);
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(target);
    if ((device->Flags & DO_DEVICE_INITIALIZING) ||
        (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)) {
      ObDereferenceObject(device);
      return STATUS_NO_SUCH_DEVICE;
    }
    // Opens relative to an existing file object bypass this check; any other open of an exclusive
    // device already in use is refused.
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0 && !related) {
      ObDereferenceObject(device);
      return STATUS_ACCESS_DENIED;
    }
    auto* body = static_cast<FileBody*>(create_object(&g_file_type, sizeof(FileBody)));
    new (&body->extra) FileExtra;
    PFILE_OBJECT file = &body->file;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;  // the reference of the lookup
    InterlockedIncrement(&device->ReferenceCount);
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) file->Flags |= FO_SYNCHRONOUS_IO;
    if (options & FILE_NO_INTERMEDIATE_BUFFERING) file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    if (options & FILE_WRITE_THROUGH) file->Flags |= FO_WRITE_THROUGH;
    if (options & FILE_DELETE_ON_CLOSE) file->Flags |= FO_DELETE_ON_CLOSE;
    // The volume comes from the related object if there is one, else from a host file system, else
    // from a raw mount; delete_file_object releases whichever reference was kept.
    if (related) {
      ObReferenceObject(related);
      file->RelatedFileObject = related;
      file->Vpb = related->Vpb;
    } else if (PDEVICE_OBJECT hostFs = host_file_system_of(device)) {
      extra_of(file).volume = hostFs;
      file->Vpb = device->Vpb;
    } else if (PDEVICE_OBJECT volume = mount_raw_volume(device)) {
      extra_of(file).volume = volume;
      file->Vpb = volume->Vpb;
    }
    if (!set_file_name(file, rest)) {
      // Dropping the new object runs delete_file_object, which sends no close because created is
      // still false.
      ObDereferenceObject(file);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
      ObDereferenceObject(file);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // security lives in this frame. call_and_wait returns only after completion, so the IRP's
    // pointer never outlives it.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    security.FullCreateOptions = options;
    irp->RequestorMode = mode;
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = IRP_MJ_CREATE;
    loc->Flags = stackFlags;
    loc->FileObject = file;
    loc->Parameters.Create.SecurityContext = &security;
    // The disposition goes in the top byte and the options keep their low 24 bits. For example,
    // FILE_OPEN (1) with FILE_SYNCHRONOUS_IO_NONALERT (0x20) gives 0x01000020.
    loc->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
    loc->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
    IO_STATUS_BLOCK iosb;
    s = call_and_wait(irp, &iosb);
    if (s == STATUS_REPARSE && iosb.Information == IO_REPARSE && file->FileName.Buffer) {
      // The driver put a new full name in the file object: parse that one.
      path.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
      ObDereferenceObject(file);
      continue;
    }
    if (information) *information = iosb.Information;
    // STATUS_REPARSE is a success code, so a reparse this loop cannot follow is turned into
    // STATUS_OBJECT_NAME_INVALID.
    if (!NT_SUCCESS(s) || s == STATUS_REPARSE) {
      ObDereferenceObject(file);
      return NT_SUCCESS(s) ? STATUS_OBJECT_NAME_INVALID : s;
    }
    extra_of(file).created = true;
    file->Flags |= FO_HANDLE_CREATED;
    *out = file;
    return s;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;  // reparsed too often
}

// Every request asks: once bound, the binding never changes, and is read without the lock.
PortBinding port_of(PFILE_OBJECT file) {
  FileExtra& x = extra_of(file);
  if (!x.portBound.load(std::memory_order_acquire)) return {};
  return {x.port, x.portKey};
}

// The first binding wins; a later call leaves port and key alone and returns false. Both are
// written before the release store of portBound, which pairs with the acquire load in port_of so
// readers see both.
bool bind_port(PFILE_OBJECT file, std::shared_ptr<CompletionPortObject> port, ULONG_PTR key) {
  FileExtra& x = extra_of(file);
  std::lock_guard g(x.lock);
  if (x.port) return false;
  x.port = std::move(port);
  x.portKey = key;
  x.portBound.store(true, std::memory_order_release);
  return true;
}

}  // namespace detail

// A kernel-mode open. The two unnamed parameters are ignored, and relative opens and extended
// attributes are refused. OBJ_KERNEL_HANDLE is passed on to make_handle. The status block and
// reference handling match NtCreateFile.
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER, ULONG, ULONG shareAccess, ULONG disposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength) {
  if (!handle || !attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer || !ioStatus)
    return STATUS_INVALID_PARAMETER;
  if (attributes->RootDirectory || (eaBuffer && eaLength)) return STATUS_NOT_SUPPORTED;
  std::u16string path(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR));
  PFILE_OBJECT file;
  ULONG_PTR info = 0;
  NTSTATUS s = detail::open_file_object(path, access, shareAccess, disposition, createOptions, 0, KernelMode, &file, &info);
  ioStatus->Status = s;
  ioStatus->Information = info;
  if (!NT_SUCCESS(s)) return s;
  HANDLE h = detail::make_handle(file, access, (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
  ObDereferenceObject(file);
  if (!h) return ioStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
  *handle = h;
  return s;
}

}  // namespace nt
