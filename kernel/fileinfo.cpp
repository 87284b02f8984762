// Query and set information of a volume's open files. Attribute, time, size and deletion changes
// stay in the node until its last close, except a cut below the size, which the service learns at
// once: a later write past the new end must not bring the cut bytes back.
#include "jxdrive.h"

#include <cstddef>
#include <cstring>

namespace jxdrive {

namespace {

constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr ULONG FILE_ATTRIBUTE_TEMPORARY = 0x100;

// An empty attribute word is shown as FILE_ATTRIBUTE_NORMAL, so a query never reports zero
// attributes.
ULONG shown_attributes(const FsNode* node) { return node->attributes ? node->attributes : FILE_ATTRIBUTE_NORMAL; }

// Fills a 40-byte basic record: three times at 0, 8 and 16, and attributes at 32. Offset 24 stays
// whatever the caller cleared it to.
void put_basic(unsigned char* out, const FsNode* node) {
  SetRecordField<ULONGLONG>(out, 0, node->creationTime);
  SetRecordField<ULONGLONG>(out, 8, node->lastAccessTime);
  SetRecordField<ULONGLONG>(out, 16, node->lastWriteTime);
  SetRecordField<ULONG>(out, 32, shown_attributes(node));
}

void put_standard(unsigned char* out, const FsNode* node) {
  // Allocation and end of file both report the node's size, and bytes 16 to 19 stay zero.
  // Delete-pending goes at byte 20 and the directory flag at byte 21.
  SetRecordField<ULONGLONG>(out, 0, node->size);
  SetRecordField<ULONGLONG>(out, 8, node->size);
  out[20] = (node->changeFlags & NodeDeletePending) ? 1 : 0;
  out[21] = node->directory() ? 1 : 0;
}

// A namespace name "\??\X:\..." names its drive in the first six characters.
bool has_drive_prefix(const WCHAR* name, size_t n) {
  return n >= 7 && name[0] == u'\\' && name[1] == u'?' && name[2] == u'?' && name[3] == u'\\' &&
         ((name[4] >= u'A' && name[4] <= u'Z') || (name[4] >= u'a' && name[4] <= u'z')) && name[5] == u':' &&
         name[6] == u'\\';
}

}  // namespace

NTSTATUS FsVolumeDevice::QueryInformation(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  FsOpen* open = OpenOfFile(file);
  if (!open) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  const ULONG length = loc->Parameters.QueryFile.Length;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  if (!buffer) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  // The whole caller buffer is zeroed first, so every field a case does not write reads as zero.
  // fixed is sized for the largest fixed part, the 100 bytes of the all-information record.
  std::memset(buffer, 0, length);
  FsNode* node = open->node;
  // The node is held shared while its fields are copied, so a concurrent set cannot tear them.
  AcquireShared(&node->mainResource);
  const ULONG nameBytes = static_cast<ULONG>(node->name.size() * sizeof(WCHAR));
  NTSTATUS s;
  ULONG bytes = 0;
  unsigned char fixed[100] = {};
  switch (loc->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation:
      put_basic(fixed, node);
      s = copy_answer(buffer, length, fixed, 40, &bytes);
      break;
    case FileStandardInformation:
      put_standard(fixed, node);
      s = copy_answer(buffer, length, fixed, 24, &bytes);
      break;
    case FileInternalInformation:
      // Internal and EA information are answered with zeros only.
      s = copy_answer(buffer, length, fixed, 8, &bytes);
      break;
    case FileEaInformation:
      s = copy_answer(buffer, length, fixed, 4, &bytes);
      break;
    case FilePositionInformation:
      SetRecordField<LONGLONG>(fixed, 0, file->CurrentByteOffset.QuadPart);
      s = copy_answer(buffer, length, fixed, 8, &bytes);
      break;
    case FileNameInformation:
      SetRecordField<ULONG>(fixed, 0, nameBytes);
      // When the name does not fit, the length word goes out with as much of the name as fits, and
      // the status becomes STATUS_BUFFER_OVERFLOW. For example, length 10 with a 20-byte name
      // copies 4 header bytes and 6 name bytes.
      if (length < 4 + nameBytes) {
        s = copy_answer(buffer, length, fixed, 4, &bytes);
        if (length > 4) std::memcpy(static_cast<unsigned char*>(buffer) + 4, node->name.c_str(), length - 4);
        s = STATUS_BUFFER_OVERFLOW;
      } else {
        std::memcpy(buffer, fixed, 4);
        std::memcpy(static_cast<unsigned char*>(buffer) + 4, node->name.c_str(), nameBytes);
        bytes = 4 + nameBytes;
        s = STATUS_SUCCESS;
      }
      break;
    case FileAllInformation:
      // The all-information layout puts basic at 0, standard at 40, position at 72, the name
      // length at 96 and the name from 100.
      put_basic(fixed, node);
      put_standard(fixed + 40, node);
      SetRecordField<LONGLONG>(fixed, 72, file->CurrentByteOffset.QuadPart);
      SetRecordField<ULONG>(fixed, 96, nameBytes);
      // The full answer needs more than 103 bytes and room for the whole name. For example, a
      // 10-byte name needs 110 bytes; anything less gets only the fixed 100 bytes and an overflow
      // status.
      if (length <= 103 || length < 100 + nameBytes) {
        copy_answer(buffer, length, fixed, 100, &bytes);
        s = STATUS_BUFFER_OVERFLOW;
      } else {
        std::memcpy(buffer, fixed, 100);
        std::memcpy(static_cast<unsigned char*>(buffer) + 100, node->name.c_str(), nameBytes);
        bytes = 100 + nameBytes;
        s = STATUS_SUCCESS;
      }
      break;
    case FileNetworkOpenInformation:
      // Change time at 24 stays zero, the size fills both size fields, and attributes sit at 48,
      // making 56 bytes in all.
      SetRecordField<ULONGLONG>(fixed, 0, node->creationTime);
      SetRecordField<ULONGLONG>(fixed, 8, node->lastAccessTime);
      SetRecordField<ULONGLONG>(fixed, 16, node->lastWriteTime);
      SetRecordField<ULONGLONG>(fixed, 32, node->size);
      SetRecordField<ULONGLONG>(fixed, 40, node->size);
      SetRecordField<ULONG>(fixed, 48, shown_attributes(node));
      s = copy_answer(buffer, length, fixed, 56, &bytes);
      break;
    default:
      s = STATUS_INVALID_PARAMETER;
      break;
  }
  ReleaseResource(&node->mainResource);
  // An overflow has filled the buffer to its end, so the whole length is reported as the
  // information count.
  if (s == STATUS_BUFFER_OVERFLOW) return CompleteIrp(irp, s, length);
  return CompleteIrp(irp, s, NT_SUCCESS(s) ? bytes : 0);
}

// The caller holds the node's mainResource exclusively. An unchanged size does nothing, and a
// shrink needs the memory manager's consent while sections map the file. A shrink is sent to the
// service at once and undone if the send fails, while a growth is only flagged for the last close.
// For example, 100 to 40 is sent, and 40 to 100 is flagged.
NTSTATUS FsVolumeDevice::SetEndOfFile(PFILE_OBJECT file, FsOpen* open, ULONGLONG value, bool allocation) {
  FsNode* node = open->node;
  if (value == node->size) return STATUS_SUCCESS;
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(value);
  if (value < node->size && !MmCanFileBeTruncated(&node->sections, &size)) return STATUS_USER_MAPPED_FILE;
  const ULONGLONG old = node->size;
  node->size = value;
  if (value < old) {
    NTSTATUS s = SendNodeChanges(node, FileRequestParams::kChangeSize);
    if (!NT_SUCCESS(s)) {
      node->size = old;
      return s;
    }
    node->changeFlags &= ~NodeSizeChanged;  // the service has this size
  } else {
    node->changeFlags |= NodeSizeChanged;
  }
  file->Flags |= FO_FILE_MODIFIED;
  // Only end-of-file changes notify watchers; allocation changes stay silent.
  if (!allocation) ReportChange(node->name, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED, open);
  return STATUS_SUCCESS;
}

NTSTATUS FsVolumeDevice::SetInformation(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  FsOpen* open = OpenOfFile(file);
  if (!open) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  const ULONG length = loc->Parameters.SetFile.Length;
  auto* buffer = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  // A request of zero length may come without a buffer; any other needs one.
  if (!buffer && length) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  FsNode* node = open->node;
  NTSTATUS s = STATUS_SUCCESS;
  switch (loc->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation: {
      // Basic information needs 36 bytes: the three times, the change time and the attribute word
      // that ends at offset 36.
      if (length < 36) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      AcquireExclusive(&node->mainResource);
      struct {
        size_t offset;
        ULONGLONG* field;
        ULONG flag;
      } times[] = {{0, &node->creationTime, NodeCreationTimeSet},
                   {8, &node->lastAccessTime, NodeLastAccessTimeSet},
                   {16, &node->lastWriteTime, NodeLastWriteTimeSet}};
      // A given time of 0 leaves that field alone, and -1 stamps the current time. Each time set
      // raises its flag so the value is sent at the last close; a write time also marks the open.
      for (auto& t : times) {
        const LONGLONG given = RecordField<LONGLONG>(buffer, t.offset);
        if (given == 0) continue;
        *t.field = given == -1 ? CurrentTime() : static_cast<ULONGLONG>(given);
        node->changeFlags |= t.flag;
        if (t.flag == NodeLastWriteTimeSet) open->lastWriteSet = true;
      }
      const ULONG attributes = RecordField<ULONG>(buffer, 32);
      if (attributes) {
        // Only the bits of 0x37 are kept from the low half of the given attributes.
        ULONG kept = attributes & 0x37;
        // A Unix mode rides in the upper half, flagged by 0x8000: a caller that gives none keeps
        // the node's, so setting read-only from the Windows side does not erase it.
        if (attributes & 0x8000) kept |= attributes & 0xFFFF8000;
        else kept |= node->attributes & 0xFFFF8000;
        // An empty result becomes FILE_ATTRIBUTE_NORMAL. The directory bit is always carried over
        // from the node, so a caller can neither set nor clear it.
        node->attributes = (kept ? kept : FILE_ATTRIBUTE_NORMAL) | (node->attributes & FILE_ATTRIBUTE_DIRECTORY);
        // The temporary attribute is mirrored into the file object's flags.
        if (attributes & FILE_ATTRIBUTE_TEMPORARY) file->Flags |= FO_TEMPORARY_FILE;
        else file->Flags &= ~FO_TEMPORARY_FILE;
        node->changeFlags |= NodeAttributesSet;
      }
      ReleaseResource(&node->mainResource);
      break;
    }
    case FileRenameInformation: {
      // The fixed head is copied into a local before FileNameLength is read. The name must then
      // fit in the rest of the buffer and be a whole number of WCHARs, so length head+10 with
      // FileNameLength 12 fails.
      constexpr size_t head = offsetof(FILE_RENAME_INFORMATION, FileName);
      PFILE_OBJECT target = loc->Parameters.SetFile.FileObject;
      if (length < head) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      FILE_RENAME_INFORMATION info;
      std::memcpy(&info, buffer, head);
      if (info.FileNameLength > length - head || info.FileNameLength % sizeof(WCHAR)) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      const auto* name = reinterpret_cast<const WCHAR*>(buffer + head);
      const size_t n = info.FileNameLength / sizeof(WCHAR);
      // Only "\??\X:\..." loses its first six characters; anything else is no name of this volume.
      if (!target || FsRtlDoesNameContainWildCards(&target->FileName) || !has_drive_prefix(name, n)) {
        s = STATUS_OBJECT_NAME_INVALID;
        break;
      }
      KString newName;
      try {
        // Any exception thrown while copying the name becomes STATUS_INSUFFICIENT_RESOURCES.
        newName.assign(name + 6, n - 6);
      } catch (...) {
        s = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      // RenameNode gets the name without its drive prefix, plus the caller's replace flag.
      s = RenameNode(open, newName, loc->Parameters.SetFile.ReplaceIfExists);
      break;
    }
    case FileDispositionInformation: {
      if (length < 1) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      // A nonzero first byte asks for deletion. It fails if the image section cannot be flushed,
      // and a directory must also pass IsDirectoryEmpty. The deletion is only marked on the node
      // and the file object.
      if (buffer[0]) {
        if (!MmFlushImageSection(&node->sections, MmFlushForDelete)) {
          s = STATUS_CANNOT_DELETE;
          break;
        }
        if (node->directory()) {
          s = open->IsDirectoryEmpty();
          if (!NT_SUCCESS(s)) break;
        }
        AcquireExclusive(&node->mainResource);
        node->changeFlags |= NodeDeletePending;
        file->DeletePending = TRUE;
        ReleaseResource(&node->mainResource);
      } else {
        AcquireExclusive(&node->mainResource);
        // A zero byte withdraws an earlier delete mark.
        node->changeFlags &= ~NodeDeletePending;
        file->DeletePending = FALSE;
        ReleaseResource(&node->mainResource);
      }
      break;
    }
    case FilePositionInformation:
      // The new position is taken as given, with no range check.
      if (length < 8) s = STATUS_INVALID_PARAMETER;
      else file->CurrentByteOffset.QuadPart = RecordField<LONGLONG>(buffer, 0);
      break;
    case FileAllocationInformation:
    case FileEndOfFileInformation: {
      const bool allocation = loc->Parameters.SetFile.FileInformationClass == FileAllocationInformation;
      if (length < 8) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      if (node->directory()) {
        s = STATUS_INVALID_DEVICE_REQUEST;
        break;
      }
      // An AdvanceOnly end-of-file request succeeds without changing anything.
      if (!allocation && loc->Parameters.SetFile.AdvanceOnly) break;
      const LONGLONG value = RecordField<LONGLONG>(buffer, 0);
      // A negative size is rejected before the node is locked.
      if (value < 0) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      AcquireExclusive(&node->mainResource);
      s = SetEndOfFile(file, open, static_cast<ULONGLONG>(value), allocation);
      ReleaseResource(&node->mainResource);
      break;
    }
    default:
      s = STATUS_INVALID_INFO_CLASS;
      break;
  }
  // Every case completes with zero bytes of information.
  return CompleteIrp(irp, s, 0);
}

}  // namespace jxdrive
