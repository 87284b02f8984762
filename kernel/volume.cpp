// Volume handles: the service opens, controls and closes the file system on a drive through them.
#include "jxdrive.h"

#include <win/printf.h>

namespace jxdrive {

constexpr ULONG kVolumeSignature = 0x6C6F5658;  // "XVol"

// Nonpaged, owned by the driver; user mode holds only its token.
struct VolumeHandleRecord {
  ULONG signature;
  HANDLE handle;
  PFILE_OBJECT file;
  PDEVICE_OBJECT target;  // where FSCTLs go, filled on first use
  WCHAR letter;
  PVOID reserved;
  ULONG token;
};

namespace {

// Looking up a token and either referencing its file or deleting its token happen together under
// this lock. A reader that found a record has therefore taken its own file reference before any
// close can remove the token.
KSPIN_LOCK g_volumeLock = 0;

// Takes the record out of the token table, so one close wins.
VolumeHandleRecord* take_record(ULONG token) {
  KIRQL irql;
  KeAcquireSpinLock(&g_volumeLock, &irql);
  auto* v = static_cast<VolumeHandleRecord*>(
      TokenResolve(TokenKind::KernelObject, token, 0, sizeof(VolumeHandleRecord)));
  // The block must carry the signature and its own token. Anything else returns null, so closing
  // an unknown or already-closed token does nothing.
  if (v && v->signature == kVolumeSignature && v->token == token) TokenDelete(token);
  else v = nullptr;
  KeReleaseSpinLock(&g_volumeLock, irql);
  return v;
}

// Drops the file reference before closing the handle, then frees the block; a null handle or file
// is skipped.
void close_record(VolumeHandleRecord* v) {
  if (v->file) ObDereferenceObject(v->file);
  if (v->handle) ZwClose(v->handle);
  FreeBlock(v);
}

}  // namespace

// A '\\' letter opens the redirector device, and any other letter opens that drive's DOS device
// name; path[49] keeps the path terminated even if it is cut short.
NTSTATUS OpenVolume(WCHAR letter, ULONG* token) {
  *token = 0;
  auto* v = static_cast<VolumeHandleRecord*>(AllocateBlock(sizeof(VolumeHandleRecord)));
  if (!v) return STATUS_INSUFFICIENT_RESOURCES;
  v->signature = kVolumeSignature;
  v->letter = letter;
  WCHAR path[50];
  if (letter == u'\\') _snwprintf(path, 50, u"\\Device\\LanmanRedirector");
  else _snwprintf(path, 50, u"\\DosDevices\\%c:", static_cast<int>(letter));
  path[49] = 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb;
  NTSTATUS s = ZwCreateFile(&v->handle, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(s)) {
    PVOID file = nullptr;
    // The referenced file object is what VolumeControl later sends file-system controls through.
    s = ObReferenceObjectByHandle(v->handle, FILE_READ_DATA, nullptr, KernelMode, &file, nullptr);
    v->file = static_cast<PFILE_OBJECT>(file);
  } else {
    v->handle = nullptr;
  }
  if (NT_SUCCESS(s)) {
    // The token is created only after the handle and file reference exist, so a token never refers
    // to a half-opened record.
    v->token = TokenCreate(TokenKind::KernelObject, v, sizeof(VolumeHandleRecord));
    if (!v->token) s = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(s)) {
    close_record(v);
    return s;
  }
  *token = v->token;
  return STATUS_SUCCESS;
}

PFILE_OBJECT ReferenceVolumeFile(ULONG token) {
  PFILE_OBJECT file = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&g_volumeLock, &irql);
  auto* v = static_cast<VolumeHandleRecord*>(TokenResolve(TokenKind::KernelObject, token, 0, sizeof(VolumeHandleRecord)));
  if (v && v->signature == kVolumeSignature && v->token == token && v->file) {
    file = v->file;
    ObReferenceObject(file);
  }
  KeReleaseSpinLock(&g_volumeLock, irql);
  return file;
}

void CloseVolume(ULONG token) {
  if (VolumeHandleRecord* v = take_record(token)) close_record(v);
}

NTSTATUS VolumeControl(ULONG token, PDEVICE_OBJECT device, ULONG code) {
  VolumeHandleRecord* v = nullptr;
  PFILE_OBJECT file = nullptr;
  // A nonzero token supplies both the file and its device, overriding the device argument; with
  // token 0 the given device is used and no file is attached.
  if (token) {
    KIRQL irql;
    KeAcquireSpinLock(&g_volumeLock, &irql);
    v = static_cast<VolumeHandleRecord*>(TokenResolve(TokenKind::KernelObject, token, 0, sizeof(VolumeHandleRecord)));
    if (v && v->signature == kVolumeSignature && v->token == token && v->file) {
      file = v->file;
      ObReferenceObject(file);  // a close racing this control leaves the file object alive
    }
    KeReleaseSpinLock(&g_volumeLock, irql);
    if (!file) return STATUS_INVALID_HANDLE;
    device = IoGetRelatedDeviceObject(file);
  }
  if (!device) {
    if (file) ObDereferenceObject(file);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Built as a device control, then changed on its stack location into a user file-system request
  // for the volume's file.
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
  if (!irp) {
    if (file) ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
  loc->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  loc->MinorFunction = IRP_MN_USER_FS_REQUEST;
  loc->FileObject = file;
  NTSTATUS s = IofCallDriver(device, irp);
  // Only a pending request needs the wait; otherwise the status returned by IofCallDriver is the
  // result.
  if (s == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    s = iosb.Status;
  }
  if (file) ObDereferenceObject(file);
  return s;
}

}  // namespace jxdrive
