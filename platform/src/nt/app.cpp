// The application side: Nt* calls that build the I/O manager's IRPs and wait for them.
#include "nt/internal.h"

#include <cstring>

namespace nt {

namespace {

using detail::Completion;

struct Call {
  PFILE_OBJECT file = nullptr;
  PIRP irp = nullptr;
  PIO_STACK_LOCATION loc = nullptr;
};

// Takes a reference on the file behind the handle and allocates an IRP for it. On any failure it
// releases what it took, so callers just return the status. On success the caller owns both the
// reference and the IRP and must pass them to run or abandon.
NTSTATUS begin(HANDLE handle, UCHAR major, UCHAR minor, Call* call) {
  call->file = detail::reference_file_handle(handle);
  if (!call->file) return STATUS_INVALID_HANDLE;
  call->irp = detail::new_irp_for(call->file);
  if (!call->irp) {
    ObDereferenceObject(call->file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The next location is the one the first driver reads as current, so the major, minor and file
  // object go there.
  call->loc = IoGetNextIrpStackLocation(call->irp);
  call->loc->MajorFunction = major;
  call->loc->MinorFunction = minor;
  call->loc->FileObject = call->file;
  // Later helpers add to Flags with |=, so this plain assignment must come before them.
  call->irp->RequestorMode = UserMode;
  call->irp->Flags = IRP_SYNCHRONOUS_API;
  return STATUS_SUCCESS;
}

// Only for IRPs never sent. It frees the IRP, drops the reference begin took and passes the status
// through, so callers can fail in one line.
NTSTATUS abandon(Call& call, NTSTATUS status) {
  detail::discard_unsent_irp(call.irp);
  ObDereferenceObject(call.file);
  return status;
}

// Sends the IRP (which holds the file reference from here) and waits for its end.
NTSTATUS run(Call& call, PIO_STATUS_BLOCK ioStatus) {
  // The completion record is tied to the IRP by attach_completion; after the wait its information
  // field is what the status block reports.
  auto c = std::make_shared<Completion>();
  call.irp->Tail.Overlay.OriginalFileObject = call.file;
  detail::attach_completion(call.irp, c);
  // As the I/O manager does for synchronous file objects: one request at a time.
  PFILE_OBJECT file = call.file;
  ObReferenceObject(file);  // ours, beyond the IRP's: the lock lives in the file object
  // The lock is deferred and taken only for FO_SYNCHRONOUS_IO files; other file objects let
  // requests overlap. It stays held across the wait, so a second request on the same synchronous
  // file blocks until this one has finished.
  std::unique_lock serial(detail::extra_of(call.file).syncLock, std::defer_lock);
  if (call.file->Flags & FO_SYNCHRONOUS_IO) serial.lock();
  detail::track_irp(call.file, call.irp);
  detail::call_related(call.file, call.irp);
  NTSTATUS s = detail::after_call(c, true);
  if (serial.owns_lock()) serial.unlock();
  // Dropped only after unlocking, because the mutex sits inside the file object and the IRP's own
  // reference may already be gone by now.
  ObDereferenceObject(file);
  // The status block is optional here; when given, it carries the same status the call returns.
  if (ioStatus) {
    ioStatus->Status = s;
    ioStatus->Information = c->information;
  }
  return s;
}

// For queries whose result is copied out. The driver writes into a nonpaged system buffer, and the
// flags follow the I/O manager convention of copying it back to UserBuffer and freeing it at
// completion. With zero length no buffer is made and only the user pointer and length are
// recorded. It returns false only when the allocation fails.
bool buffered_query(Call& call, PVOID buffer, ULONG length) {
  if (length) {
    call.irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, length, 0x66754249);
    if (!call.irp->AssociatedIrp.SystemBuffer) return false;
    // Bytes the driver leaves unwritten come back as zeros rather than old pool contents.
    std::memset(call.irp->AssociatedIrp.SystemBuffer, 0, length);
    call.irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
  }
  call.irp->UserBuffer = buffer;
  call.irp->UserBufferLength = length;
  return true;
}

// For data going in: the caller's bytes are copied into a system buffer up front. Without
// IRP_INPUT_OPERATION nothing is copied back. Zero length needs no buffer and counts as success.
bool buffered_input(Call& call, PVOID buffer, ULONG length) {
  if (!length) return true;
  call.irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, length, 0x66754249);
  if (!call.irp->AssociatedIrp.SystemBuffer) return false;
  std::memcpy(call.irp->AssociatedIrp.SystemBuffer, buffer, length);
  call.irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  return true;
}

// Shared by NtReadFile and NtWriteFile. A null byteOffset means the file object's current offset;
// for example, with CurrentByteOffset 4096 and no offset given, the driver is asked for position
// 4096. How the buffer reaches the driver is left to setup_transfer_buffer, and its failure is
// reported as an invalid user buffer.
NTSTATUS transfer(HANDLE file, bool write, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                  PLARGE_INTEGER byteOffset) {
  // A null buffer is accepted only with zero length. The check comes before begin, so nothing
  // needs releasing.
  if (length && !buffer) return STATUS_INVALID_USER_BUFFER;
  Call call;
  NTSTATUS s = begin(file, write ? IRP_MJ_WRITE : IRP_MJ_READ, 0, &call);
  if (!NT_SUCCESS(s)) return s;
  // The Read and Write parameter views share one layout, so the Read view is filled for both
  // directions.
  call.loc->Parameters.Read.Length = length;
  call.loc->Parameters.Read.ByteOffset.QuadPart =
      byteOffset ? byteOffset->QuadPart : call.file->CurrentByteOffset.QuadPart;
  call.irp->Flags |= write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
  if (!detail::setup_transfer_buffer(call.irp, write, buffer, length)) return abandon(call, STATUS_INVALID_USER_BUFFER);
  return run(call, ioStatus);
}

// The common path for device and file-system control codes. Each buffer pair is checked for a null
// pointer with a nonzero length before anything is allocated. setup_control_buffers chooses how in
// and out reach the driver, based on the code.
NTSTATUS control(HANDLE file, UCHAR major, PIO_STATUS_BLOCK ioStatus, ULONG code, PVOID in, ULONG inLength, PVOID out,
                 ULONG outLength) {
  if ((inLength && !in) || (outLength && !out)) return STATUS_INVALID_USER_BUFFER;
  Call call;
  // File-system control requests carry IRP_MN_USER_FS_REQUEST as their minor function; device
  // control uses minor 0.
  NTSTATUS s = begin(file, major, major == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0, &call);
  if (!NT_SUCCESS(s)) return s;
  call.loc->Parameters.DeviceIoControl.IoControlCode = code;
  call.loc->Parameters.DeviceIoControl.InputBufferLength = inLength;
  call.loc->Parameters.DeviceIoControl.OutputBufferLength = outLength;
  if (!detail::setup_control_buffers(call.irp, code, in, inLength, out, outLength))
    return abandon(call, STATUS_INVALID_USER_BUFFER);
  return run(call, ioStatus);
}

}  // namespace

// Opens a path in user mode and returns a handle. The status block is filled before any handle
// exists, so on failure it still reports the open's status and information. A RootDirectory makes
// the open relative to that file object, with the name passed unchanged.
NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      ULONG shareAccess, ULONG disposition, ULONG createOptions) {
  if (!handle || !attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer || !ioStatus)
    return STATUS_INVALID_PARAMETER;
  // Length is in bytes, so it is halved to a count of UTF-16 units; an odd trailing byte is
  // dropped.
  std::u16string path(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR));
  PFILE_OBJECT file = nullptr;
  ULONG_PTR info = 0;
  NTSTATUS s;
  if (attributes->RootDirectory) {
    // Relative to an open file: its device, the name as given, the related file object.
    PFILE_OBJECT related = detail::reference_file_handle(attributes->RootDirectory);
    if (!related) return STATUS_INVALID_HANDLE;
    s = detail::open_file_object(path, access, shareAccess, disposition, createOptions, 0, UserMode, &file, &info,
                               related);
    // open_file_object takes its own reference on a related object it keeps, so the one taken here
    // can go once the call returns.
    ObDereferenceObject(related);
  } else {
    s = detail::open_file_object(path, access, shareAccess, disposition, createOptions, 0, UserMode, &file, &info);
  }
  ioStatus->Status = s;
  ioStatus->Information = info;
  if (!NT_SUCCESS(s)) return s;
  HANDLE h = detail::make_handle(file, access, false);
  // The open's reference is released whatever make_handle did, so when it fails the file object
  // loses the only reference held here.
  ObDereferenceObject(file);
  // The assignment's value is the returned status, so the status block and the result agree.
  if (!h) return ioStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
  *handle = h;
  return s;
}

// The boolean result is mapped to a status; any failure becomes STATUS_INVALID_HANDLE.
NTSTATUS NtClose(HANDLE handle) { return win::CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

NTSTATUS NtReadFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset) {
  return transfer(file, false, ioStatus, buffer, length, byteOffset);
}

NTSTATUS NtWriteFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset) {
  return transfer(file, true, ioStatus, buffer, length, byteOffset);
}

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                FILE_INFORMATION_CLASS infoClass) {
  if (length && !buffer) return STATUS_INVALID_USER_BUFFER;
  Call call;
  NTSTATUS s = begin(file, IRP_MJ_QUERY_INFORMATION, 0, &call);
  if (!NT_SUCCESS(s)) return s;
  call.loc->Parameters.QueryFile.Length = length;
  call.loc->Parameters.QueryFile.FileInformationClass = infoClass;
  // buffered_query can fail only on allocation, hence STATUS_INSUFFICIENT_RESOURCES.
  if (!buffered_query(call, buffer, length)) return abandon(call, STATUS_INSUFFICIENT_RESOURCES);
  return run(call, ioStatus);
}

// A rename first opens the target's parent directory (SL_OPEN_TARGET_DIRECTORY) and passes that
// file object in SetFile.FileObject. Its reference is released on every path after that open
// succeeds. Other classes send the buffer as plain input with no target.
NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                              FILE_INFORMATION_CLASS infoClass) {
  if (length && !buffer) return STATUS_INVALID_USER_BUFFER;
  PFILE_OBJECT target = nullptr;
  BOOLEAN replace = FALSE;
  if (infoClass == FileRenameInformation) {
    constexpr ULONG head = offsetof(FILE_RENAME_INFORMATION, FileName);
    auto* rename = static_cast<FILE_RENAME_INFORMATION*>(buffer);
    // length < head is tested first, so a buffer too short for the header, including a null one
    // with zero length, is rejected before any field is read and before length - head could wrap.
    // The name must also fit the remaining bytes and be an even byte count.
    if (length < head || rename->FileNameLength > length - head || rename->FileNameLength % sizeof(WCHAR))
      return STATUS_INVALID_PARAMETER;
    // A rename relative to another directory handle is refused; only self-contained names are
    // handled.
    if (rename->RootDirectory) return STATUS_NOT_SUPPORTED;
    replace = rename->ReplaceIfExists;
    std::u16string name(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
    NTSTATUS s = detail::open_file_object(name, FILE_WRITE_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, SL_OPEN_TARGET_DIRECTORY, UserMode,
                                        &target, nullptr);
    if (!NT_SUCCESS(s)) return s;
  }
  Call call;
  NTSTATUS s = begin(file, IRP_MJ_SET_INFORMATION, 0, &call);
  if (!NT_SUCCESS(s)) {
    if (target) ObDereferenceObject(target);
    return s;
  }
  call.loc->Parameters.SetFile.Length = length;
  call.loc->Parameters.SetFile.FileInformationClass = infoClass;
  call.loc->Parameters.SetFile.FileObject = target;
  call.loc->Parameters.SetFile.ReplaceIfExists = replace;
  if (!buffered_input(call, buffer, length)) {
    if (target) ObDereferenceObject(target);
    return abandon(call, STATUS_INSUFFICIENT_RESOURCES);
  }
  s = run(call, ioStatus);
  if (target) ObDereferenceObject(target);
  return s;
}

// The pattern is copied into a local string the IRP points at. run waits for completion, so the
// string is alive whenever a driver reads it. A missing or empty pattern leaves FileName null.
NTSTATUS NtQueryDirectoryFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                              FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry, PUNICODE_STRING fileName,
                              BOOLEAN restartScan) {
  if (length && !buffer) return STATUS_INVALID_USER_BUFFER;
  Call call;
  NTSTATUS s = begin(file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, &call);
  if (!NT_SUCCESS(s)) return s;
  // The pattern is captured for the request, as the I/O manager does.
  UNICODE_STRING pattern{};
  std::u16string patternText;
  if (fileName && fileName->Buffer && fileName->Length) {
    patternText.assign(fileName->Buffer, fileName->Length / sizeof(WCHAR));
    pattern.Buffer = patternText.data();
    // Length came from a USHORT that was halved and then doubled, so the cast cannot truncate.
    pattern.Length = pattern.MaximumLength = static_cast<USHORT>(patternText.size() * sizeof(WCHAR));
  }
  // The restart and single-entry choices travel as stack-location flags, not as parameters.
  call.loc->Flags = (restartScan ? SL_RESTART_SCAN : 0) | (returnSingleEntry ? SL_RETURN_SINGLE_ENTRY : 0);
  call.loc->Parameters.QueryDirectory.Length = length;
  call.loc->Parameters.QueryDirectory.FileName = pattern.Buffer ? &pattern : nullptr;
  call.loc->Parameters.QueryDirectory.FileInformationClass = infoClass;
  if (!detail::setup_transfer_buffer(call.irp, false, buffer, length)) return abandon(call, STATUS_INVALID_USER_BUFFER);
  return run(call, ioStatus);
}

// Same shape as NtQueryInformationFile: the driver fills the zeroed system buffer that
// buffered_query sets up.
NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass) {
  if (length && !buffer) return STATUS_INVALID_USER_BUFFER;
  Call call;
  NTSTATUS s = begin(file, IRP_MJ_QUERY_VOLUME_INFORMATION, 0, &call);
  if (!NT_SUCCESS(s)) return s;
  call.loc->Parameters.QueryVolume.Length = length;
  call.loc->Parameters.QueryVolume.FsInformationClass = infoClass;
  if (!buffered_query(call, buffer, length)) return abandon(call, STATUS_INSUFFICIENT_RESOURCES);
  return run(call, ioStatus);
}

// A flush carries no buffer or parameters, only the major function.
NTSTATUS NtFlushBuffersFile(HANDLE file, PIO_STATUS_BLOCK ioStatus) {
  Call call;
  NTSTATUS s = begin(file, IRP_MJ_FLUSH_BUFFERS, 0, &call);
  if (!NT_SUCCESS(s)) return s;
  return run(call, ioStatus);
}

NTSTATUS NtDeviceIoControlFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, ULONG code, PVOID in, ULONG inLength,
                               PVOID out, ULONG outLength) {
  return control(file, IRP_MJ_DEVICE_CONTROL, ioStatus, code, in, inLength, out, outLength);
}

NTSTATUS NtFsControlFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, ULONG code, PVOID in, ULONG inLength, PVOID out,
                         ULONG outLength) {
  return control(file, IRP_MJ_FILE_SYSTEM_CONTROL, ioStatus, code, in, inLength, out, outLength);
}

}  // namespace nt
