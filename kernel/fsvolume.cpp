// The file-system volume of an archive drive: the device, its dispatcher, the service's requests
// to it, volume information and volume controls. Create, cleanup and close are in fscreate.cpp,
// the operations on open files in fileio.cpp and fileinfo.cpp.
#include "jxdrive.h"

#include <cstring>

namespace jxdrive {

namespace {

// The serial number that every volume-information answer carries.
constexpr ULONG kVolumeSerial = 0x012F3260;

}  // namespace

// The label is copied from the service's memory, capped at 32 characters; a null label or an
// allocation failure leaves it empty.
FsVolumeDevice::FsVolumeDevice(PDRIVER_OBJECT driver, WCHAR letter, ULONG readOnly, const WCHAR* label,
                               PKEVENT stopEvent)
    : DeviceObjectBase(driver), channel_(stopEvent), stopEvent_(stopEvent), readOnly_(readOnly) {
  ExInitializeResourceLite(&volumeLock_);
  ExInitializeResourceLite(&tableLock_);
  FsRtlNotifyInitializeSync(&notifySync_);
  InitializeListHead(&notifyList_);
  if (label) {
    try {
      // Bounded: the label is the service's memory, a volume label is short.
      size_t n = 0;
      while (n < 32 && label[n]) ++n;
      // A 40-character label keeps only its first 32.
      label_.assign(label, n);
    } catch (...) {
    }
  }
}

FsVolumeDevice::~FsVolumeDevice() {
  // Teardown comes before the table is emptied; the notify sync and locks go last, after every
  // node.
  Teardown();
  // Every node the table still holds goes with the volume (once, whatever keys route to it);
  // their channels drain as they go.
  while (!nodes_.empty()) {
    // A node may sit under several keys listed in tableKeys; each other key still mapping to this
    // node is erased too, so each node is released exactly once.
    auto first = nodes_.begin();
    FsNode* node = first->second;
    nodes_.erase(first);
    for (ULONG key : node->tableKeys) {
      auto it = nodes_.find(key);
      // The value check leaves a key alone when it now routes to a different node.
      if (it != nodes_.end() && it->second == node) nodes_.erase(it);
    }
    node->Release();
  }
  FsRtlNotifyUninitializeSync(&notifySync_);
  ExDeleteResourceLite(&volumeLock_);
  ExDeleteResourceLite(&tableLock_);
}

ULONG FsVolumeDevice::AddRef() { return ++refs_; }

ULONG FsVolumeDevice::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

NTSTATUS FsVolumeDevice::QueryInterface(const ObjectId& id, PVOID* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (id == IID_KernelObject || id == IID_DeviceObject || id == IID_FsVolumeDevice) {
    AddRef();
    *out = static_cast<DeviceObjectBase*>(this);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// Kernel APCs stay disabled for the whole dispatch; the IRP is made top-level only when none is
// set, and only what was set here is cleared.
NTSTATUS FsVolumeDevice::Dispatch(PIRP irp) {
  KeEnterCriticalRegion();
  const bool topLevel = IoGetTopLevelIrp() == nullptr;
  if (topLevel) IoSetTopLevelIrp(irp);
  NTSTATUS s;
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: s = Create(irp); break;
    case IRP_MJ_CLOSE: s = Close(irp); break;
    case IRP_MJ_CLEANUP: s = Cleanup(irp); break;
    case IRP_MJ_READ: s = Read(irp); break;
    case IRP_MJ_WRITE: s = Write(irp); break;
    case IRP_MJ_QUERY_INFORMATION: s = QueryInformation(irp); break;
    case IRP_MJ_SET_INFORMATION: s = SetInformation(irp); break;
    case IRP_MJ_FLUSH_BUFFERS: s = Flush(irp); break;
    case IRP_MJ_QUERY_VOLUME_INFORMATION: s = VolumeInformation(irp); break;
    case IRP_MJ_DIRECTORY_CONTROL: s = DirectoryControl(irp); break;
    case IRP_MJ_FILE_SYSTEM_CONTROL: s = FileSystemControl(irp); break;
    case IRP_MJ_DEVICE_CONTROL: s = DeviceControl(irp); break;
    case IRP_MJ_LOCK_CONTROL: s = LockControl(irp); break;
    // Unlisted major functions are completed as invalid requests.
    default: s = CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0); break;
  }
  if (topLevel) IoSetTopLevelIrp(nullptr);
  KeLeaveCriticalRegion();
  return s;
}

// When the file object holds an open of this driver, runs the IRP through the open's volume and
// stores its status; false leaves the IRP to the caller.
bool FsVolumeDevice::DispatchOrphan(PIRP irp, NTSTATUS* status) {
  FsOpen* open = OpenOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (!open) return false;
  FsVolumeDevice* volume = open->volume;
  volume->AddRef();  // the close may release the open's reference
  *status = volume->Dispatch(irp);
  volume->Release();
  return true;
}

// ---- The service's requests ---------------------------------------------------------------
NTSTATUS FsVolumeDevice::DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  // Only the request control code, coming from the control device, is served here.
  if (loc->Parameters.DeviceIoControl.IoControlCode != IOCTL_JXDRIVE_REQUEST || !FromControlDevice(irp))
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  // Both buffers must hold at least one record.
  if (loc->Parameters.DeviceIoControl.InputBufferLength < kRecordSize ||
      loc->Parameters.DeviceIoControl.OutputBufferLength < kRecordSize || !irp->AssociatedIrp.SystemBuffer)
    return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* record = static_cast<MountControlRecord*>(irp->AssociatedIrp.SystemBuffer);
  // A posted buffer with file context 0 goes to the volume's channel; otherwise it goes to that
  // node's channel, found under the shared table lock and referenced so it survives after the lock
  // is dropped.
  if (record->requestClass() == RequestClassPost) {
    const ULONG node = record->fileContext();
    if (!node) return channel_.Post(irp);
    AcquireShared(&tableLock_);
    auto it = nodes_.find(node);
    FsNode* target = it == nodes_.end() ? nullptr : it->second;
    if (target) target->AddRef();
    ReleaseResource(&tableLock_);
    if (!target) return CompleteIrp(irp, STATUS_SUCCESS, 0);  // a closed node: the service retires it
    NTSTATUS s = target->channel.Post(irp);
    target->Release();
    return s;
  }
  // The volume-control result is written into the record and returned with a full record; unknown
  // opcodes succeed with nothing returned.
  switch (record->opcode()) {
    case MountOpUnmount:
      return Unmount(irp);
    case MountOpVolumeControl:
      record->set_result(VolumeControl(0, device(), record->arg2()));
      return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
    default:
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
}

// A shared lock suffices because the table is only read while each node's channel is closed.
void FsVolumeDevice::CloseChannels() {
  channel_.Close();
  AcquireShared(&tableLock_);
  for (auto& [key, node] : nodes_) node->channel.Close();
  ReleaseResource(&tableLock_);
}

NTSTATUS FsVolumeDevice::Unmount(PIRP irp) {
  Dismantle();
  return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
}

void FsVolumeDevice::Dismantle() {
  AddRef();  // the teardown releases the extension's reference
  // Exclusive, so the flag flips while no one holds the table lock.
  AcquireExclusive(&tableLock_);
  tornDown_ = true;  // a node made from now on closes its channel at once
  ReleaseResource(&tableLock_);
  // Teardown runs before the channels close.
  Teardown();
  // Requests of files still open give up instead of waiting for buffers that no longer come.
  CloseChannels();
  // Drops the reference taken above; this may delete the volume.
  Release();
}

// ---- Node changes and notifications -------------------------------------------------------
NTSTATUS FsVolumeDevice::SendNodeChanges(FsNode* node, ULONG mask) {
  // Zeroes every parameter from kSetAttributes to the record's end, then fills only what the mask
  // names. Example: mask with only kChangeSize sends node->size, with attributes and last-write
  // time left 0.
  return SendRequest(node->channel, ReqSetFileInfo, node->serviceNode, [&](ChannelRequest&, DriveRequestRecord* r) {
    std::memset(r->bytes + FileRequestParams::kSetAttributes, 0, kRecordSize - FileRequestParams::kSetAttributes);
    if (mask & FileRequestParams::kChangeAttributes) r->set_param(FileRequestParams::kSetAttributes, node->attributes);
    if (mask & FileRequestParams::kChangeLastWrite)
      SetRecordField<ULONGLONG>(r->bytes, FileRequestParams::kSetLastWrite, node->lastWriteTime);
    if (mask & FileRequestParams::kChangeSize)
      SetRecordField<ULONGLONG>(r->bytes, FileRequestParams::kSetSize, node->size);
    // The mask tells a size or time of 0 from "unchanged"; a service that reads no mask still
    // sees the non-zero fields.
    r->set_param(FileRequestParams::kSetChangeMask, mask);
  });
}

// A name with no backslash is not reported. The offset of the last component is in bytes:
// "\dir\a.txt" has its last slash at 4, giving offset 10.
void FsVolumeDevice::ReportChange(const KString& fullName, ULONG filter, ULONG action, PVOID target) {
  size_t slash = fullName.rfind(u'\\');
  if (slash == KString::npos) return;
  STRING name;
  // Lengths are in bytes although the buffer holds wide characters.
  name.Length = name.MaximumLength = static_cast<USHORT>(fullName.size() * sizeof(WCHAR));
  name.Buffer = reinterpret_cast<PCHAR>(const_cast<WCHAR*>(fullName.c_str()));
  FsRtlNotifyFullReportChange(notifySync_, &notifyList_, &name, static_cast<USHORT>((slash + 1) * sizeof(WCHAR)),
                              nullptr, nullptr, filter, action, target);
}

NTSTATUS FsVolumeDevice::NotifyChange(PIRP irp, FsOpen* open) {
  // Only directories can be watched.
  if (!open->node->directory()) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  STRING name;
  name.Length = name.MaximumLength = static_cast<USHORT>(open->node->name.size() * sizeof(WCHAR));
  name.Buffer = reinterpret_cast<PCHAR>(const_cast<WCHAR*>(open->node->name.c_str()));
  // The open is the notify context; SL_WATCH_TREE widens the watch to the subtree. The notify
  // package holds the IRP, hence STATUS_PENDING.
  FsRtlNotifyFullChangeDirectory(notifySync_, &notifyList_, open, &name, (loc->Flags & SL_WATCH_TREE) != 0, FALSE,
                                 loc->Parameters.NotifyDirectory.CompletionFilter, irp, nullptr, nullptr);
  return STATUS_PENDING;
}

// ---- Volume information -------------------------------------------------------------------
NTSTATUS FsVolumeDevice::QueryVolumeInfo(PVOID buffer, ULONG length, ULONG* bytes) {
  // Volume-information layout: serial at byte 8, label length at 12, label from 18. The 64 spare
  // bytes fit the 32-character label the constructor allows.
  unsigned char answer[18 + 64] = {};
  const ULONG labelBytes = static_cast<ULONG>(label_.size() * sizeof(WCHAR));
  SetRecordField<ULONG>(answer, 8, kVolumeSerial);
  SetRecordField<ULONG>(answer, 12, labelBytes);
  std::memcpy(answer + 18, label_.c_str(), labelBytes);
  return copy_answer(buffer, length, answer, 18 + labelBytes, bytes);
}

NTSTATUS FsVolumeDevice::QueryAttributeInfo(PVOID buffer, ULONG length, ULONG* bytes) {
  // Attribute-information layout: flags at 0, maximum component length 260 at 4, name length 10
  // bytes at 8, five-character name at 12: 22 bytes in all.
  unsigned char answer[22] = {};
  SetRecordField<ULONG>(answer, 0, 6);  // FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK
  SetRecordField<ULONG>(answer, 4, 260);
  SetRecordField<ULONG>(answer, 8, 10);
  std::memcpy(answer + 12, u"QUZFS", 10);
  return copy_answer(buffer, length, answer, sizeof answer, bytes);
}

// Asks the service on the volume's channel for the bytes in use; if the request cannot begin, the
// call fails and *used stays 0.
NTSTATUS FsVolumeDevice::QuerySizeInfo(ULONGLONG* used) {
  *used = 0;
  ChannelRequest request(channel_, ReqVolumeSize);
  if (!request.Begin()) return STATUS_UNSUCCESSFUL;
  request.AllocateAnswer(DriveRequestAnswer::kSize);
  NTSTATUS s = request.Send();
  if (NT_SUCCESS(s)) *used = RecordField<ULONGLONG>(request.answer(), DriveRequestAnswer::kVolumeUsed);
  return s;
}

NTSTATUS FsVolumeDevice::VolumeInformation(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = loc->Parameters.QueryVolume.Length;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  // A null buffer with a non-zero length is refused; any buffer is zeroed so unset fields read 0.
  if (!buffer && length) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  if (buffer) std::memset(buffer, 0, length);
  ULONG bytes = 0;
  NTSTATUS s;
  switch (loc->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation:
      s = QueryVolumeInfo(buffer, length, &bytes);
      break;
    case FileFsAttributeInformation:
      s = QueryAttributeInfo(buffer, length, &bytes);
      break;
    case FileFsSizeInformation:
    case FileFsFullSizeInformation: {
      const bool full = loc->Parameters.QueryVolume.FsInformationClass == FileFsFullSizeInformation;
      ULONGLONG used = 0;
      s = QuerySizeInfo(&used);
      if (!NT_SUCCESS(s)) break;
      // At least 4 GiB, else a fifth more than what is used: room to write into.
      ULONGLONG total = static_cast<ULONGLONG>(static_cast<double>(used) * 1.2);
      if (total < (4ULL << 30)) total = 4ULL << 30;
      const ULONGLONG units = total / 512, available = (total > used ? total - used : 0) / 512;
      unsigned char answer[32] = {};
      SetRecordField<ULONGLONG>(answer, 0, units);
      SetRecordField<ULONGLONG>(answer, 8, available);
      if (full) SetRecordField<ULONGLONG>(answer, 16, available);
      // The full layout puts caller and actual available units at 8 and 16, moving sectors per
      // unit (1) and bytes per sector (512) to 24 and 28.
      SetRecordField<ULONG>(answer, full ? 24 : 16, 1);
      SetRecordField<ULONG>(answer, full ? 28 : 20, 512);
      s = copy_answer(buffer, length, answer, full ? 32 : 24, &bytes);
      break;
    }
    default:
      s = STATUS_INVALID_INFO_CLASS;
      break;
  }
  // An overflow still reports the whole buffer length as information.
  if (s == STATUS_BUFFER_OVERFLOW) return CompleteIrp(irp, s, length);
  return CompleteIrp(irp, s, NT_SUCCESS(s) ? bytes : 0);
}

// ---- Volume controls ----------------------------------------------------------------------
NTSTATUS FsVolumeDevice::FileSystemControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  // Only user file-system requests are served.
  if (loc->MinorFunction != IRP_MN_USER_FS_REQUEST) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  NTSTATUS s;
  switch (loc->Parameters.FileSystemControl.FsControlCode) {
    case FSCTL_LOCK_VOLUME: {
      AcquireExclusive(&volumeLock_);
      // Locking is refused when the volume is already locked, a node has handles, or there are
      // more volume opens than the requester's own one.
      bool busy = volumeOpenCount_ > (loc->FileObject ? 1u : 0u) || (volumeFlags_ & kVolumeLocked);
      AcquireShared(&tableLock_);
      for (auto& [key, node] : nodes_)
        if (node->handleCount > 0) busy = true;
      ReleaseResource(&tableLock_);
      if (!busy) volumeFlags_ |= kVolumeLocked;
      ReleaseResource(&volumeLock_);
      s = busy ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
      break;
    }
    case FSCTL_UNLOCK_VOLUME:
      AcquireExclusive(&volumeLock_);
      // Unlocking an unlocked volume returns STATUS_NOT_LOCKED; the flag is cleared either way.
      s = (volumeFlags_ & kVolumeLocked) ? STATUS_SUCCESS : STATUS_NOT_LOCKED;
      volumeFlags_ &= ~kVolumeLocked;
      ReleaseResource(&volumeLock_);
      break;
    case FSCTL_DISMOUNT_VOLUME:
      AcquireExclusive(&volumeLock_);
      // Dismounting only sets the flag; no channel is closed here.
      volumeFlags_ |= kVolumeDismounted;
      ReleaseResource(&volumeLock_);
      s = STATUS_SUCCESS;
      break;
    default:
      s = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  return CompleteIrp(irp, s, 0);
}

}  // namespace jxdrive
