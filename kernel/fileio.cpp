// Reads, writes, directory listings, change notifications, byte-range locks and flushes of a
// volume's open files.
#include "jxdrive.h"

#include <cstring>

namespace jxdrive {

namespace {

constexpr ULONGLONG kMaxOffset = 0x7FFFFFFFFFFFFFFFULL;

}  // namespace

NTSTATUS FsVolumeDevice::Read(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  FsOpen* open = OpenOfFile(file);
  if (!open) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  ULONG length = loc->Parameters.Read.Length;
  if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS, 0);
  const LONGLONG offset = loc->Parameters.Read.ByteOffset.QuadPart;
  if (offset < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  const bool paging = (irp->Flags & IRP_PAGING_IO) != 0;
  FsNode* node = open->node;
  NTSTATUS s;
  ULONG bytes = 0;
  {
    IrpBuffer buffer(irp, length);
    s = buffer.status();
    if (NT_SUCCESS(s)) {
      AcquireExclusive(&node->mainResource);
      const ULONGLONG at = static_cast<ULONGLONG>(offset);
      if (at >= node->size) {
        s = STATUS_END_OF_FILE;
      } else {
        if (node->size - at < length) length = static_cast<ULONG>(node->size - at);
        ULONG got = 0;
        s = open->ReadFile(buffer.data(), static_cast<ULONG>(at), static_cast<ULONG>(at >> 32), length, &got);
        if (NT_SUCCESS(s)) {
          // A short answer inside the file: the rest of the range reads as zeros.
          if (got < length) std::memset(static_cast<unsigned char*>(buffer.data()) + got, 0, length - got);
          bytes = length;
          if ((file->Flags & FO_SYNCHRONOUS_IO) && !paging) file->CurrentByteOffset.QuadPart = offset + bytes;
        }
      }
      ReleaseResource(&node->mainResource);
    }
  }
  return CompleteIrp(irp, s, NT_SUCCESS(s) ? bytes : 0);
}

NTSTATUS FsVolumeDevice::Write(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  FsOpen* open = OpenOfFile(file);
  if (!open) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  const ULONG length = loc->Parameters.Write.Length;
  if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS, 0);
  // An offset with the top bit set, or a range ending past the largest size, would wrap the
  // node's size.
  const ULONGLONG at = static_cast<ULONGLONG>(loc->Parameters.Write.ByteOffset.QuadPart);
  if (at > kMaxOffset || length > kMaxOffset - at) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  const bool paging = (irp->Flags & IRP_PAGING_IO) != 0;
  FsNode* node = open->node;
  NTSTATUS s;
  ULONG bytes = 0;
  {
    IrpBuffer buffer(irp, length);
    s = buffer.status();
    if (NT_SUCCESS(s)) {
      AcquireExclusive(&node->mainResource);
      s = open->WriteFile(buffer.data(), static_cast<ULONG>(at), static_cast<ULONG>(at >> 32), length, &bytes);
      if (NT_SUCCESS(s)) {
        if (at + bytes > node->size) {
          node->size = at + bytes;
          node->changeFlags |= NodeSizeChanged;
        }
        if ((file->Flags & FO_SYNCHRONOUS_IO) && !paging) file->CurrentByteOffset.QuadPart = static_cast<LONGLONG>(at + bytes);
        if (!paging) file->Flags |= FO_FILE_MODIFIED;
      }
      ReleaseResource(&node->mainResource);
    }
  }
  return CompleteIrp(irp, s, NT_SUCCESS(s) ? bytes : 0);
}

NTSTATUS FsVolumeDevice::DirectoryControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  FsOpen* open = OpenOfFile(loc->FileObject);
  if (!open) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  if (loc->MinorFunction == IRP_MN_NOTIFY_CHANGE_DIRECTORY) return NotifyChange(irp, open);
  if (loc->MinorFunction != IRP_MN_QUERY_DIRECTORY) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (loc->Flags & SL_INDEX_SPECIFIED) return CompleteIrp(irp, STATUS_NOT_IMPLEMENTED, 0);
  ULONG flags = loc->Flags;
  PUNICODE_STRING given = loc->Parameters.QueryDirectory.FileName;
  try {
    if (given && given->Buffer && given->Length) {
      if (!open->pattern.empty()) flags &= ~SL_RETURN_SINGLE_ENTRY;
      open->pattern.assign(given->Buffer, given->Length / sizeof(WCHAR));
    } else if (open->pattern.empty()) {
      open->pattern = u"*";
      flags |= SL_RETURN_SINGLE_ENTRY;
    }
  } catch (...) {
    return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  const ULONG length = loc->Parameters.QueryDirectory.Length;
  if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS, 0);
  NTSTATUS s;
  ULONG bytes = 0;
  {
    IrpBuffer buffer(irp, length);
    s = buffer.status();
    if (NT_SUCCESS(s)) {
      // Held shared across the answer: a last close, which sends a node's changes to the service
      // and then drops it, happens wholly before or after, so every entry is current.
      AcquireShared(&volumeLock_);
      const ULONG place = open->resumeCookie;
      s = open->QueryDirectory(loc->Parameters.QueryDirectory.FileInformationClass, open->pattern, flags,
                               buffer.data(), length, &bytes);
      // Each answer's cookie is a token of its own: the one the listing moved on from goes back.
      if (open->resumeCookie != place) ReleaseToken(open->node->channel, open->node->serviceNode, place, 1);
      if (NT_SUCCESS(s))
        ShowOpenNodes(open->node->name, loc->Parameters.QueryDirectory.FileInformationClass,
                      static_cast<unsigned char*>(buffer.data()), bytes);
      ReleaseResource(&volumeLock_);
    }
  }
  return CompleteIrp(irp, s, NT_SUCCESS(s) ? bytes : 0);
}

// The service learns an open node's size, times and attributes only at its last close; until
// then a listing must show what the node's openers see, or a caller that trusts the listing
// (the FUSE bridge hands its attributes to the kernel) takes a file being written as empty.
void FsVolumeDevice::ShowOpenNodes(const KString& folder, ULONG infoClass, unsigned char* entries, ULONG bytes) {
  ULONG nameAt;
  switch (infoClass) {
    case 1: nameAt = 64; break;   // FILE_DIRECTORY_INFORMATION
    case 2: nameAt = 68; break;   // FILE_FULL_DIR_INFORMATION
    case 3: nameAt = 94; break;   // FILE_BOTH_DIR_INFORMATION
    case 37: nameAt = 104; break;  // FILE_ID_BOTH_DIR_INFORMATION
    case 38: nameAt = 80; break;   // FILE_ID_FULL_DIR_INFORMATION
    default: return;               // names only
  }
  KString name;
  for (ULONG at = 0; at + nameAt <= bytes;) {
    const ULONG next = RecordField<ULONG>(entries, at);
    const ULONG nameBytes = RecordField<ULONG>(entries, at + 60);
    if (nameBytes > bytes - at - nameAt) break;
    FsNode* node = nullptr;
    try {
      name = folder;
      if (name != u"\\") name += u'\\';
      name.append(reinterpret_cast<const WCHAR*>(entries + at + nameAt), nameBytes / sizeof(WCHAR));
      AcquireShared(&tableLock_);
      auto it = openNames_.find(name);
      if (it != openNames_.end()) {
        node = it->second;
        node->AddRef();
      }
      ReleaseResource(&tableLock_);
    } catch (...) {
      return;  // the service's entries stand
    }
    if (node) {
      AcquireShared(&node->mainResource);
      SetRecordField<ULONGLONG>(entries, at + 8, node->creationTime);
      SetRecordField<ULONGLONG>(entries, at + 16, node->lastAccessTime);
      SetRecordField<ULONGLONG>(entries, at + 24, node->lastWriteTime);
      SetRecordField<ULONGLONG>(entries, at + 40, node->size);
      SetRecordField<ULONGLONG>(entries, at + 48, node->size);
      if (node->attributes) SetRecordField<ULONG>(entries, at + 56, node->attributes);
      ReleaseResource(&node->mainResource);
      node->Release();
    }
    if (!next || next > bytes - at) break;
    at += next;
  }
}

NTSTATUS FsVolumeDevice::LockControl(PIRP irp) {
  FsOpen* open = OpenOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (!open) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  FsNode* node = open->node;
  if (node->header.common.IsFastIoPossible != FastIoIsQuestionable)
    node->header.common.IsFastIoPossible = FastIoIsQuestionable;
  return FsRtlProcessFileLock(&node->fileLock, irp, nullptr);
}

NTSTATUS FsVolumeDevice::Flush(PIRP irp) {
  FsOpen* open = OpenOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (open) {
    IO_STATUS_BLOCK iosb;
    CcFlushCache(&open->node->sections, nullptr, 0, &iosb);
  }
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

}  // namespace jxdrive
