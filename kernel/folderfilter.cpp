// The folder mount filter (see jxdrive.h): attached above a host volume's file system, it sends
// creates at or below its mount points to its paired volume and lets everything else through.
//
// Locks: the mount-point lock guards the groups, the open-folder table and the counted files. It
// is taken shared to match a create's name and to look a listed folder up, exclusive to add or
// remove mount points, to enter an opened folder and for every close of a host file with an
// FsContext. Group counts change under it too, so a removal sees every counted open.
#include "jxdrive.h"

#include <win/printf.h>
#include <win/string.h>

#include <cstring>

namespace jxdrive {

namespace {

constexpr ULONG kMaxNameBytes = 65534;  // a UNICODE_STRING's Length
constexpr ULONG kDirectoryAttribute = 0x10;

// Completion routine for SendDown: it wakes the waiter and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with the filter after the lower driver
// completes it. The dispatch routine then finishes it with IoCompleteRequest.
NTSTATUS signal_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A NUL-terminated string the service registered under a token, read within what it registered.
bool read_service_string(ULONG token, KString* out) {
  if (!token) return false;
  // The scan is bounded by the byte length registered for the token. For example, with 6 bytes
  // "ab" plus a NUL gives n = 2 and passes, while "abc" with no NUL reaches n = 3, needs 8 bytes,
  // and fails.
  const SIZE_T bytes = TokenLength(TokenKind::UserAddress, token);
  const auto* text = static_cast<const WCHAR*>(TokenResolve(TokenKind::UserAddress, token, 0, bytes));
  if (!text) return false;
  size_t n = 0;
  while ((n + 1) * sizeof(WCHAR) <= bytes && text[n]) ++n;
  if ((n + 1) * sizeof(WCHAR) > bytes) return false;  // no terminator inside
  out->assign(text, n);
  return true;
}

bool same_name(const WCHAR* a, size_t n, const KString& b) {
  // Compares exactly n characters with no terminator, so the strings must also have equal lengths.
  // Two empty strings match without calling wcsncmp.
  return n == b.size() && (n == 0 || win::wcsncmp(a, b.c_str(), n) == 0);
}

// The information classes of a listing and where each puts the name.
bool listing_name_offset(ULONG infoClass, ULONG* offset) {
  // Each value is the byte offset of FileName in that information class's entry. A class not
  // listed here is passed down with no attribute patching.
  switch (infoClass) {
    case FileDirectoryInformation: *offset = 64; return true;
    case FileFullDirectoryInformation: *offset = 68; return true;
    case FileBothDirectoryInformation: *offset = 94; return true;
    case FileIdBothDirectoryInformation: *offset = 104; return true;
    case FileIdFullDirectoryInformation: *offset = 80; return true;
    default: return false;
  }
}

// The caller's buffer of a directory query as the host wrote it.
unsigned char* query_buffer(PIRP irp) {
  // An MDL gets a system mapping, buffered I/O uses the system buffer, and otherwise the caller's
  // own buffer is used. The last case is readable only in the caller's context.
  if (irp->MdlAddress) return static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
  if (irp->Flags & IRP_BUFFERED_IO) return static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  return static_cast<unsigned char*>(irp->UserBuffer);
}

// Bundles MountFolderFilter's arguments so that AttachAbove can hand them to make_filter through
// its single context pointer.
struct FilterParts {
  FsVolumeDevice* paired;
  WCHAR letter;
  PKEVENT stopEvent;
  PDRIVER_OBJECT driver;
};

NTSTATUS make_filter(PVOID context, PDEVICE_OBJECT top, DeviceObjectBase** object) {
  auto* parts = static_cast<FilterParts*>(context);
  auto* filter = new FolderFilterDevice(parts->driver, parts->paired, parts->letter, parts->stopEvent);
  if (!filter) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference is the one make_filter hands to its caller through *object. It is released here
  // if the device object cannot be created.
  filter->AddRef();
  // The device takes the type and characteristics of the stack's top device, so requests reaching
  // the filter look the same as requests reaching the host.
  NTSTATUS s = filter->DeviceObjectBase::Create(parts->driver, nullptr, top->DeviceType, top->Characteristics, FALSE);
  if (!NT_SUCCESS(s)) {
    filter->Release();
    return s;
  }
  // Requests built for the host's stack describe their buffers the host's way.
  filter->device()->Flags |= top->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
  // Finish is called only after the buffering flags are copied, so the flags are set before the
  // device is finished.
  filter->Finish();
  *object = filter;
  return STATUS_SUCCESS;
}

}  // namespace

// ==== Attaching ===========================================================================
NTSTATUS AttachAbove(PFILE_OBJECT hostFile, MakeDevice make, PVOID context, DeviceObjectBase** object) {
  *object = nullptr;
  // The topmost device over the host volume file is where the filter is stacked, above any filters
  // that are already attached.
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(hostFile);
  if (!top) return STATUS_NO_SUCH_DEVICE;
  DeviceObjectBase* made = nullptr;
  // make builds the device object but does not attach it. A failure here leaves nothing to undo.
  NTSTATUS s = make(context, top, &made);
  if (!NT_SUCCESS(s)) return s;
  using SafeAttach = NTSTATUS (*)(PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT*);
  UNICODE_STRING routine;
  RtlInitUnicodeString(&routine, u"IoAttachDeviceToDeviceStackSafe");
  PDEVICE_OBJECT lower = nullptr;
  // The safe attach routine is looked up at run time and used when it exists. Otherwise the plain
  // attach is used, where a null lower device means it failed.
  if (auto safe = reinterpret_cast<SafeAttach>(MmGetSystemRoutineAddress(&routine))) {
    s = safe(made->device(), top, &lower);
  } else {
    lower = IoAttachDeviceToDeviceStack(made->device(), top);
    s = lower ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
  }
  // The filter keeps its own reference to the device it sits on. If that fails, the filter is
  // detached again.
  if (NT_SUCCESS(s)) s = made->SetLowerDevice(lower);
  if (!NT_SUCCESS(s)) {
    // Teardown and Release are reached only after make succeeded, so the made object exists and
    // its one reference is dropped on failure.
    if (lower) IoDetachDevice(lower);
    made->Teardown();
    made->Release();
    return s;
  }
  *object = made;
  return STATUS_SUCCESS;
}

NTSTATUS MountFolderFilter(PDRIVER_OBJECT driver, WCHAR letter, PKEVENT stopEvent, ULONG* token) {
  *token = 0;
  ULONG volume = 0;
  NTSTATUS s = OpenVolume(letter, &volume);
  if (!NT_SUCCESS(s)) return s;
  PFILE_OBJECT hostFile = ReferenceVolumeFile(volume);
  if (!hostFile) {
    CloseVolume(volume);
    return STATUS_INVALID_HANDLE;
  }
  WCHAR name[64];
  // The paired volume's name is derived from the host letter, and UNC hosts use a fixed suffix.
  // Create builds the same prefix for the reparse, so the two formats must stay identical.
  if (letter == u'\\') _snwprintf(name, 64, u"\\Device\\Jextor\\Filter_UNC");
  else _snwprintf(name, 64, u"\\Device\\Jextor\\Filter_%c", static_cast<int>(letter));
  name[63] = 0;
  // The paired volume serves the creates that the filter reparses below mount points. It is given
  // the same stop event as the filter's channel.
  auto* paired = new FsVolumeDevice(driver, 0, 0, nullptr, stopEvent);
  if (!paired) s = STATUS_INSUFFICIENT_RESOURCES;
  if (paired) {
    paired->AddRef();
    s = paired->DeviceObjectBase::Create(driver, name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE);
    if (NT_SUCCESS(s)) paired->Finish();
  }
  DeviceObjectBase* filter = nullptr;
  if (NT_SUCCESS(s)) {
    FilterParts parts{paired, letter, stopEvent, driver};
    s = AttachAbove(hostFile, make_filter, &parts, &filter);
    // A failure after the paired volume exists takes it down again: its name would refuse
    // every later folder mount on this host.
    if (!NT_SUCCESS(s)) paired->Dismantle();
  }
  if (NT_SUCCESS(s)) {
    *token = filter->token();
    filter->Release();  // the extension keeps its own
  }
  // Once the filter has taken its own reference to the paired volume, this function's reference is
  // dropped on every path.
  if (paired) paired->Release();  // the filter keeps its own
  ObDereferenceObject(hostFile);
  CloseVolume(volume);  // the filter stays attached to the host's device
  return s;
}

// ==== FolderFilterDevice ==================================================================
FolderFilterDevice::FolderFilterDevice(PDRIVER_OBJECT driver, FsVolumeDevice* paired, WCHAR hostLetter,
                                       PKEVENT stopEvent)
    : DeviceObjectBase(driver), paired_(paired), hostLetter_(hostLetter), channel_(stopEvent) {
  // This reference is dropped in the destructor, after the channel is drained.
  paired_->AddRef();
  ExInitializeResourceLite(&lock_);
}

FolderFilterDevice::~FolderFilterDevice() {
  Teardown();
  // Groups are created by AddMountPoint and owned only by groups_. The other two tables point into
  // them and are cleared without freeing.
  for (PVOID g : groups_) delete static_cast<MountPointGroup*>(g);
  groups_.clear();
  openFolders_.clear();
  countedFiles_.clear();
  // This matches the reference taken in SetLowerDevice.
  if (lower_) ObDereferenceObject(lower_);
  ExDeleteResourceLite(&lock_);
  channel_.Drain();
  paired_->Release();
}

ULONG FolderFilterDevice::AddRef() { return ++refs_; }

ULONG FolderFilterDevice::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

NTSTATUS FolderFilterDevice::QueryInterface(const ObjectId& id, PVOID* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // Each of the three interfaces is answered with the same DeviceObjectBase pointer. A success
  // adds a reference that the caller must release.
  if (id == IID_KernelObject || id == IID_DeviceObject || id == IID_FolderFilterDevice) {
    AddRef();
    *out = static_cast<DeviceObjectBase*>(this);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS FolderFilterDevice::SetLowerDevice(PDEVICE_OBJECT lower) {
  // The lower device can be set only once and must not be null. A second call fails without
  // touching the first reference.
  if (lower_ || !lower) return STATUS_UNSUCCESSFUL;
  ObReferenceObject(lower);
  lower_ = lower;
  return STATUS_SUCCESS;
}

// Detached filters' DEVICE_OBJECTs: a request that took the top of the host's stack just before
// the detach still reaches it (and is answered as for a deleted device). Each is kept with the
// host device it sat on (both referenced), as a cleanup or close that reaches it must still end
// the host's open, until the I/O manager's references of calls in flight are gone: then no
// request can reach it any more (it is off the stack), and the pair is let go.
KSPIN_LOCK g_retiredLock = 0;
KPointerArray* g_retired = nullptr;  // filter, host, filter, host, ...

namespace {
// Lets go of the pairs that only the list still holds.
void release_unreachable_filters() {
  // Pairs are collected under the spin lock but dereferenced only after it is released.
  // Dereferencing can free objects, which should not happen at raised IRQL.
  KPointerArray gone;
  KIRQL irql;
  KeAcquireSpinLock(&g_retiredLock, &irql);
  try {
    for (size_t i = 0; g_retired && i + 1 < g_retired->size();) {
      // A pointer count above 1 means something other than this list still references the filter
      // device, for example the I/O manager for a request in flight. Such pairs stay, and i skips
      // both entries.
      if (ObGetObjectPointerCount((*g_retired)[i]) > 1) {
        i += 2;
        continue;
      }
      gone.push_back((*g_retired)[i]);
      gone.push_back((*g_retired)[i + 1]);
      // Erasing shifts the next pair into slot i, so i is not advanced here.
      g_retired->erase(g_retired->begin() + static_cast<std::ptrdiff_t>(i), g_retired->begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
  } catch (const std::bad_alloc&) {
  }
  KeReleaseSpinLock(&g_retiredLock, irql);
  for (PVOID p : gone)
    if (p) ObDereferenceObject(p);
}
}  // namespace

void FolderFilterDevice::Dismantle() {
  // Teardown drops the extension's reference. This extra one keeps the object alive until Release
  // below.
  AddRef();  // the teardown releases the extension's reference
  // Detaching first takes the filter off the host's stack. A new request then goes straight to the
  // host, and only requests already on their way can still reach this device.
  if (lower_) IoDetachDevice(lower_);
  if (PDEVICE_OBJECT mine = device()) {
    KIRQL irql;
    KeAcquireSpinLock(&g_retiredLock, &irql);
    try {
      if (!g_retired) g_retired = new KPointerArray;
      // Space for both entries is reserved before either push, so a failed allocation leaves no
      // half pair. The references are taken only after both pushes succeed.
      g_retired->reserve(g_retired->size() + 2);
      g_retired->push_back(mine);
      g_retired->push_back(lower_);
      ObReferenceObject(mine);
      if (lower_) ObReferenceObject(lower_);
    } catch (const std::bad_alloc&) {
    }
    KeReleaseSpinLock(&g_retiredLock, irql);
  }
  Teardown();
  // Taking down the paired volume makes its name free again for a later mount on this host.
  paired_->Dismantle();
  Release();
  // This also frees earlier retired pairs whose in-flight requests have finished since they were
  // retired.
  release_unreachable_filters();
}

bool FolderFilterDevice::DispatchRetired(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* status) {
  PDEVICE_OBJECT host = nullptr;
  bool retired = false;
  KIRQL irql;
  KeAcquireSpinLock(&g_retiredLock, &irql);
  for (size_t i = 0; g_retired && !retired && i + 1 < g_retired->size(); i += 2) {
    retired = (*g_retired)[i] == device;
    if (retired) host = static_cast<PDEVICE_OBJECT>((*g_retired)[i + 1]);
  }
  // The host stays while this request goes down to it.
  if (retired && host) ObReferenceObject(host);
  KeReleaseSpinLock(&g_retiredLock, irql);
  if (!retired) return false;
  if (!host) {
    *status = CompleteIrp(irp, STATUS_SUCCESS, 0);
    return true;
  }
  IoSkipCurrentIrpStackLocation(irp);
  *status = IofCallDriver(host, irp);
  ObDereferenceObject(host);
  return true;
}

NTSTATUS FolderFilterDevice::PassDown(PIRP irp) {
  // PassDown gives up the IRP: the lower driver completes it, and the filter only returns the
  // status it gets back.
  if (!lower_) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower_, irp);
}

// Unlike PassDown, this keeps the IRP. It waits for the lower driver and returns the final status,
// and the caller must complete the IRP itself.
NTSTATUS FolderFilterDevice::SendDown(PIRP irp) {
  if (!lower_) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
  // The event is waited on only when the call pends. A synchronous completion has already run
  // signal_done.
  if (IofCallDriver(lower_, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS FolderFilterDevice::Dispatch(PIRP irp) {
  // Only these four major functions are looked at. Every other request goes to the host unchanged.
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: return Create(irp);
    case IRP_MJ_CLOSE: return Close(irp);
    case IRP_MJ_DIRECTORY_CONTROL: return DirectoryControl(irp);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(irp);
    default: return PassDown(irp);
  }
}

// ---- Names --------------------------------------------------------------------------------
FolderFilterDevice::Match FolderFilterDevice::MatchName(const WCHAR* n, size_t len, MountPointGroup** group) {
  for (PVOID p : groups_) {
    auto* g = static_cast<MountPointGroup*>(p);
    const size_t m = g->folder.size();
    // The name must start with the group's folder. An empty folder matches every name.
    if (len < m || (m && win::wcsncmp(n, g->folder.c_str(), m) != 0)) continue;
    // The folder itself, with or without a trailing backslash, counts as opening the parent
    // folder. It is not reparsed.
    if (len == m || (len == m + 1 && n[m] == u'\\')) {
      *group = g;
      return Match::Folder;
    }
    // For the root folder "\" no separator follows. Otherwise the next character must be a
    // backslash. For example, with folder "\a" and entry "b", "\a\b\c" matches Below at at = 3,
    // while "\ab" is skipped.
    const size_t s = (m == 1 && g->folder[0] == u'\\') ? 0 : 1;
    if (s == 1 && n[m] != u'\\') continue;
    for (const KString& e : g->entries) {
      const size_t k = e.size(), at = m + s;
      // An entry matches only as a whole component, so entry "b" does not match "\a\bc".
      if (k && at + k <= len && win::wcsncmp(n + at, e.c_str(), k) == 0 && (at + k == len || n[at + k] == u'\\')) {
        *group = g;
        return Match::Below;
      }
    }
  }
  return Match::None;
}

// ---- Create -------------------------------------------------------------------------------
NTSTATUS FolderFilterDevice::Create(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Unnamed opens and opens with an empty name, such as opening the volume itself, are never
  // redirected.
  if (!file || !file->FileName.Buffer || !file->FileName.Length) return PassDown(irp);
  // The name is counted, not terminated.
  const size_t len = file->FileName.Length / sizeof(WCHAR);
  MountPointGroup* group = nullptr;
  // The shared lock is held only for the lookup. The group pointer is not used after it in the
  // Below path.
  AcquireShared(&lock_);
  Match match = MatchName(file->FileName.Buffer, len, &group);
  ReleaseResource(&lock_);
  if (match == Match::None) return PassDown(irp);

  if (match == Match::Below) {
    WCHAR prefix[40];
    if (hostLetter_ == u'\\') _snwprintf(prefix, 40, u"\\Device\\Jextor\\Filter_UNC");
    else _snwprintf(prefix, 40, u"\\Device\\Jextor\\Filter_%c", static_cast<int>(hostLetter_));
    prefix[39] = 0;
    // For a drive letter the prefix is 23 characters. For example, "\a\b" (4 characters) gives
    // bytes = 54 and needed = 56 with the terminator.
    const size_t p = std::char_traits<WCHAR>::length(prefix);
    const size_t bytes = (p + len) * sizeof(WCHAR);
    // A longer name would wrap the 16-bit length.
    if (bytes > kMaxNameBytes) return CompleteIrp(irp, STATUS_OBJECT_NAME_INVALID, 0);
    const size_t needed = bytes + sizeof(WCHAR);
    if (file->FileName.MaximumLength < needed) {
      auto* buffer = static_cast<PWSTR>(ExAllocatePool(NonPagedPool, needed));
      if (!buffer) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      // The original name is copied after the gap first, and the prefix fills the front below. In
      // place, memmove is needed because the source and destination overlap.
      std::memcpy(buffer + p, file->FileName.Buffer, len * sizeof(WCHAR));
      ExFreePool(file->FileName.Buffer);
      file->FileName.Buffer = buffer;
      file->FileName.MaximumLength = static_cast<USHORT>(needed > 0xFFFE ? 0xFFFE : needed);
    } else {
      std::memmove(file->FileName.Buffer + p, file->FileName.Buffer, len * sizeof(WCHAR));
    }
    std::memcpy(file->FileName.Buffer, prefix, p * sizeof(WCHAR));
    // The terminator is written only when the buffer has room for it, since the length alone
    // defines the name.
    if (needed <= file->FileName.MaximumLength) file->FileName.Buffer[p + len] = 0;
    file->FileName.Length = static_cast<USHORT>(bytes);
    // The new name is a full one: the I/O manager drops the relative base when it parses it.
    return CompleteIrp(irp, STATUS_REPARSE, IO_REPARSE);
  }

  // The parent folder of mount points: opened on the host, and counted per file object.
  NTSTATUS s = SendDown(irp);
  if (NT_SUCCESS(s) && file->FsContext) {
    AcquireExclusive(&lock_);
    // Looked up again: the group may have gone while the host opened the folder.
    group = nullptr;
    if (MatchName(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR), &group) == Match::Folder && group &&
        !countedFiles_.count(file)) {
      try {
        auto it = openFolders_.find(file->FsContext);
        // openFolders_ is keyed by FsContext, so every file object opened on the same host folder
        // shares one entry. The opens field counts them.
        if (it == openFolders_.end()) it = openFolders_.emplace(file->FsContext, OpenFolder{group, 0}).first;
        countedFiles_[file] = group;
        ++it->second.opens;
        InterlockedIncrement(&group->openCount);
      } catch (const std::bad_alloc&) {
        // Not counted: the folder is open uncounted, which only loses the removal guard.
      }
    }
    ReleaseResource(&lock_);
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return s;
}

NTSTATUS FolderFilterDevice::Close(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // A close without FsContext was never counted and does not need the lock.
  if (!file || !file->FsContext) return PassDown(irp);
  AcquireExclusive(&lock_);
  auto counted = countedFiles_.find(file);
  if (counted == countedFiles_.end()) {
    // Relative or earlier opens of the folder were never counted: they uncount nothing.
    NTSTATUS s = PassDown(irp);
    ReleaseResource(&lock_);
    return s;
  }
  PVOID context = file->FsContext;
  // The lock stays held across the host's close, so a removal cannot run between the close and the
  // uncounting.
  NTSTATUS s = SendDown(irp);
  // The open is uncounted only when the host's close succeeds. A failed close leaves the group
  // counted.
  if (NT_SUCCESS(s)) {
    MountPointGroup* group = counted->second;
    countedFiles_.erase(counted);
    InterlockedDecrement(&group->openCount);
    auto it = openFolders_.find(context);
    // The folder's entry goes with its last counted file object.
    if (it != openFolders_.end() && --it->second.opens == 0) openFolders_.erase(it);
  }
  ReleaseResource(&lock_);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return s;
}

// ---- Listings -----------------------------------------------------------------------------
NTSTATUS FolderFilterDevice::DirectoryControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  ULONG nameAt = 0;
  PFILE_OBJECT file = loc->FileObject;
  // Only directory queries on folders counted by Create, in a class whose layout is known, are
  // patched. Everything else passes through.
  if (loc->MinorFunction != IRP_MN_QUERY_DIRECTORY || !file || !file->FsContext ||
      !listing_name_offset(loc->Parameters.QueryDirectory.FileInformationClass, &nameAt))
    return PassDown(irp);
  KStringArray names;
  bool listed = false;
  AcquireShared(&lock_);
  auto it = openFolders_.find(file->FsContext);
  if (it != openFolders_.end()) {
    listed = true;
    try {
      // The entries are copied under the shared lock, so the patching walk below runs without the
      // lock while the group may be changed.
      names = it->second.group->entries;
    } catch (const std::bad_alloc&) {
      listed = false;
    }
  }
  ReleaseResource(&lock_);
  if (!listed) return PassDown(irp);
  // The length is read before SendDown, while the stack location is still the filter's.
  const ULONG length = loc->Parameters.QueryDirectory.Length;
  NTSTATUS s = SendDown(irp);
  unsigned char* p = NT_SUCCESS(s) ? query_buffer(irp) : nullptr;
  if (p) {
    // Only what the host wrote, inside the buffer: the caller may change it under the walk.
    const ULONG_PTR limit = irp->IoStatus.Information < length ? irp->IoStatus.Information : length;
    for (ULONG_PTR at = 0;;) {
      // An entry is used only if its fixed part up to the name fits within the limit. The name
      // must then fit too.
      if (at + nameAt > limit) break;
      ULONG next, nameBytes, attributes;
      std::memcpy(&next, p + at, 4);
      // In every listed class, FileAttributes lies at byte 56 and FileNameLength at byte 60 of
      // each entry.
      std::memcpy(&nameBytes, p + at + 60, 4);
      if (nameBytes > limit - at - nameAt) break;
      const auto* name = reinterpret_cast<const WCHAR*>(p + at + nameAt);
      for (const KString& e : names) {
        WCHAR copy[256];
        const size_t n = nameBytes / sizeof(WCHAR);
        // A name longer than the 256-character copy buffer, or with a different length, cannot
        // match and is skipped before copying.
        if (n != e.size() || n > 256) continue;
        std::memcpy(copy, name, n * sizeof(WCHAR));  // unaligned in the packed layouts
        if (!same_name(copy, n, e)) continue;
        std::memcpy(&attributes, p + at + 56, 4);
        // A listed entry named like a mount point gets the directory bit, so the caller sees a
        // folder where the paired volume's content is reached.
        if (!(attributes & kDirectoryAttribute)) {
          attributes |= kDirectoryAttribute;
          std::memcpy(p + at + 56, &attributes, 4);
        }
        break;
      }
      // A zero next offset ends the list. An offset that would leave the limit stops the walk
      // instead of following it.
      if (next == 0 || next > limit - at) break;
      at += next;
    }
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return s;
}

// ---- Control requests ---------------------------------------------------------------------
NTSTATUS FolderFilterDevice::DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  // Only the driver's request code, and only when it comes from its control device, is handled.
  // Other control codes go to the host.
  if (loc->Parameters.DeviceIoControl.IoControlCode != IOCTL_JXDRIVE_REQUEST || !FromControlDevice(irp))
    return PassDown(irp);
  if (loc->Parameters.DeviceIoControl.InputBufferLength < kRecordSize ||
      loc->Parameters.DeviceIoControl.OutputBufferLength < kRecordSize || !irp->AssociatedIrp.SystemBuffer)
    return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* record = static_cast<MountControlRecord*>(irp->AssociatedIrp.SystemBuffer);
  PDEVICE_OBJECT volume = paired_->device();
  // Posted buffers and volume-control requests belong to the paired volume and are handed to it
  // unchanged. With no device they are completed as successful and empty.
  if (record->requestClass() == RequestClassPost ||
      (record->requestClass() == RequestClassControl && record->opcode() == MountOpVolumeControl)) {
    if (!volume) return CompleteIrp(irp, STATUS_SUCCESS, 0);
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(volume, irp);
  }
  switch (record->opcode()) {
    case MountOpUnmount:
      // Dismantle detaches the filter and takes the paired volume down before this IRP is
      // completed.
      Dismantle();
      return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
    case MountOpAddMountPoint:
    case MountOpRemoveMountPoint: {
      NTSTATUS s = record->opcode() == MountOpAddMountPoint ? AddMountPoint(record) : RemoveMountPoint(record);
      // The IRP itself always succeeds. A failure is reported in the record's result field, which
      // the service reads back from the output record.
      if (s != STATUS_SUCCESS) record->set_result(s);
      return CompleteIrp(irp, STATUS_SUCCESS, kRecordSize);
    }
    default:
      return PassDown(irp);
  }
}

NTSTATUS FolderFilterDevice::AddMountPoint(MountControlRecord* record) {
  NTSTATUS s = STATUS_SUCCESS;
  try {
    // The strings are read before the lock is taken. The outer catch covers a failed allocation
    // while reading them.
    KString folder, entry;
    if (!read_service_string(record->arg1(), &folder) || !read_service_string(record->arg2(), &entry))
      return STATUS_INVALID_PARAMETER;
    AcquireExclusive(&lock_);
    MountPointGroup* group = nullptr;
    // The folder is matched by exact length and characters. An equal folder adds its entry to the
    // existing group, and an entry already present is added again.
    for (PVOID p : groups_)
      if (same_name(static_cast<MountPointGroup*>(p)->folder.c_str(), static_cast<MountPointGroup*>(p)->folder.size(),
                    folder))
        group = static_cast<MountPointGroup*>(p);
    try {
      if (group) {
        group->entries.push_back(entry);
      } else {
        group = new MountPointGroup;
        // A new group is freed if storing it fails, so groups_ never holds a group without its
        // first entry.
        if (!group) throw std::bad_alloc();
        try {
          group->folder = folder;
          group->entries.push_back(entry);
          groups_.push_back(group);
        } catch (...) {
          delete group;
          throw;
        }
      }
    } catch (const std::bad_alloc&) {
      // Not stored: the service must not believe in a mount point that does not exist.
      s = STATUS_INSUFFICIENT_RESOURCES;
    }
    ReleaseResource(&lock_);
  } catch (const std::bad_alloc&) {
    s = STATUS_INSUFFICIENT_RESOURCES;
  }
  return s;
}

NTSTATUS FolderFilterDevice::RemoveMountPoint(MountControlRecord* record) {
  KString folder, entry;
  try {
    if (!read_service_string(record->arg1(), &folder) || !read_service_string(record->arg2(), &entry))
      return STATUS_UNSUCCESSFUL;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS s = STATUS_UNSUCCESSFUL;
  AcquireExclusive(&lock_);
  for (auto g = groups_.begin(); g != groups_.end(); ++g) {
    auto* group = static_cast<MountPointGroup*>(*g);
    if (!same_name(group->folder.c_str(), group->folder.size(), folder)) continue;
    // A folder with counted opens cannot lose entries: the removal fails and the lock guards the
    // count.
    if (group->openCount > 0) break;
    for (auto e = group->entries.begin(); e != group->entries.end(); ++e) {
      if (!same_name(e->c_str(), e->size(), entry)) continue;
      // Only the first equal entry is removed. A duplicate added twice takes two removals.
      group->entries.erase(e);
      // A group is deleted with its last entry. The outer loop breaks at once, so the erased
      // iterator is not advanced.
      if (group->entries.empty()) {
        groups_.erase(g);
        delete group;
      }
      s = STATUS_SUCCESS;
      break;
    }
    break;
  }
  ReleaseResource(&lock_);
  return s;
}

// ---- Fast I/O -----------------------------------------------------------------------------
template <auto Entry, class R, class... A>
R FolderFilterDevice::Forward(R refuse, PFILE_OBJECT file, A... args) {
  // Files opened on the driver's own volumes are refused here. A FALSE or refusal value makes the
  // caller fall back to the IRP path.
  if (OpenOfFile(file)) return refuse;  // a file of this driver's volumes is not the host's
  PFAST_IO_DISPATCH table = lower_ && lower_->DriverObject ? lower_->DriverObject->FastIoDispatch : nullptr;
  if (!table || !(table->*Entry)) return refuse;
  // The host's routine receives lower_ in place of the filter's device, as if it had been called
  // on its own stack.
  return (table->*Entry)(file, args..., lower_);
}

// Each entry below forwards its arguments to the host's routine of the same name, returning FALSE,
// or STATUS_NOT_IMPLEMENTED for the acquire and release entries, when refused.
#define JX_FORWARD(entry, refuse, ...) return Forward<&FAST_IO_DISPATCH::entry>(refuse, __VA_ARGS__)

BOOLEAN FolderFilterDevice::FastIoCheckIfPossible(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, BOOLEAN w, ULONG k,
                                                  BOOLEAN c, PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoCheckIfPossible, BOOLEAN(FALSE), f, o, l, w, k, c, s);
}
BOOLEAN FolderFilterDevice::FastIoRead(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, BOOLEAN w, ULONG k, PVOID b,
                                       PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoRead, BOOLEAN(FALSE), f, o, l, w, k, b, s);
}
BOOLEAN FolderFilterDevice::FastIoWrite(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, BOOLEAN w, ULONG k, PVOID b,
                                        PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoWrite, BOOLEAN(FALSE), f, o, l, w, k, b, s);
}
BOOLEAN FolderFilterDevice::FastIoQueryBasicInfo(PFILE_OBJECT f, BOOLEAN w, FILE_BASIC_INFORMATION* i,
                                                 PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoQueryBasicInfo, BOOLEAN(FALSE), f, w, i, s);
}
BOOLEAN FolderFilterDevice::FastIoQueryStandardInfo(PFILE_OBJECT f, BOOLEAN w, FILE_STANDARD_INFORMATION* i,
                                                    PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoQueryStandardInfo, BOOLEAN(FALSE), f, w, i, s);
}
BOOLEAN FolderFilterDevice::FastIoLock(PFILE_OBJECT f, PLARGE_INTEGER o, PLARGE_INTEGER l, PVOID p, ULONG k,
                                       BOOLEAN fi, BOOLEAN e, PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoLock, BOOLEAN(FALSE), f, o, l, p, k, fi, e, s);
}
BOOLEAN FolderFilterDevice::FastIoUnlockSingle(PFILE_OBJECT f, PLARGE_INTEGER o, PLARGE_INTEGER l, PVOID p, ULONG k,
                                               PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoUnlockSingle, BOOLEAN(FALSE), f, o, l, p, k, s);
}
BOOLEAN FolderFilterDevice::FastIoUnlockAll(PFILE_OBJECT f, PVOID p, PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoUnlockAll, BOOLEAN(FALSE), f, p, s);
}
BOOLEAN FolderFilterDevice::FastIoUnlockAllByKey(PFILE_OBJECT f, PVOID p, ULONG k, PIO_STATUS_BLOCK s,
                                                 PDEVICE_OBJECT) {
  JX_FORWARD(FastIoUnlockAllByKey, BOOLEAN(FALSE), f, p, k, s);
}
BOOLEAN FolderFilterDevice::FastIoDeviceControl(PFILE_OBJECT f, BOOLEAN w, PVOID in, ULONG inLength, PVOID out,
                                                ULONG outLength, ULONG code, PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoDeviceControl, BOOLEAN(FALSE), f, w, in, inLength, out, outLength, code, s);
}
BOOLEAN FolderFilterDevice::FastIoQueryNetworkOpenInfo(PFILE_OBJECT f, BOOLEAN w, FILE_NETWORK_OPEN_INFORMATION* i,
                                                       PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(FastIoQueryNetworkOpenInfo, BOOLEAN(FALSE), f, w, i, s);
}
NTSTATUS FolderFilterDevice::AcquireForModWrite(PFILE_OBJECT f, PLARGE_INTEGER e, ERESOURCE** r, PDEVICE_OBJECT) {
  // Refused acquire and release callbacks return STATUS_NOT_IMPLEMENTED instead of FALSE, because
  // these entries return an NTSTATUS.
  JX_FORWARD(AcquireForModWrite, NTSTATUS(STATUS_NOT_IMPLEMENTED), f, e, r);
}
BOOLEAN FolderFilterDevice::MdlRead(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, ULONG k, PMDL* m, PIO_STATUS_BLOCK s,
                                    PDEVICE_OBJECT) {
  JX_FORWARD(MdlRead, BOOLEAN(FALSE), f, o, l, k, m, s);
}
BOOLEAN FolderFilterDevice::MdlReadComplete(PFILE_OBJECT f, PMDL m, PDEVICE_OBJECT) {
  JX_FORWARD(MdlReadComplete, BOOLEAN(FALSE), f, m);
}
BOOLEAN FolderFilterDevice::PrepareMdlWrite(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, ULONG k, PMDL* m,
                                            PIO_STATUS_BLOCK s, PDEVICE_OBJECT) {
  JX_FORWARD(PrepareMdlWrite, BOOLEAN(FALSE), f, o, l, k, m, s);
}
BOOLEAN FolderFilterDevice::MdlWriteComplete(PFILE_OBJECT f, PLARGE_INTEGER o, PMDL m, PDEVICE_OBJECT) {
  JX_FORWARD(MdlWriteComplete, BOOLEAN(FALSE), f, o, m);
}
BOOLEAN FolderFilterDevice::FastIoReadCompressed(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, ULONG k, PVOID b, PMDL* m,
                                                 PIO_STATUS_BLOCK s, COMPRESSED_DATA_INFO* c, ULONG cl,
                                                 PDEVICE_OBJECT) {
  JX_FORWARD(FastIoReadCompressed, BOOLEAN(FALSE), f, o, l, k, b, m, s, c, cl);
}
BOOLEAN FolderFilterDevice::FastIoWriteCompressed(PFILE_OBJECT f, PLARGE_INTEGER o, ULONG l, ULONG k, PVOID b,
                                                  PMDL* m, PIO_STATUS_BLOCK s, COMPRESSED_DATA_INFO* c, ULONG cl,
                                                  PDEVICE_OBJECT) {
  JX_FORWARD(FastIoWriteCompressed, BOOLEAN(FALSE), f, o, l, k, b, m, s, c, cl);
}
BOOLEAN FolderFilterDevice::MdlReadCompleteCompressed(PFILE_OBJECT f, PMDL m, PDEVICE_OBJECT) {
  JX_FORWARD(MdlReadCompleteCompressed, BOOLEAN(FALSE), f, m);
}
BOOLEAN FolderFilterDevice::MdlWriteCompleteCompressed(PFILE_OBJECT f, PLARGE_INTEGER o, PMDL m, PDEVICE_OBJECT) {
  JX_FORWARD(MdlWriteCompleteCompressed, BOOLEAN(FALSE), f, o, m);
}
NTSTATUS FolderFilterDevice::ReleaseForModWrite(PFILE_OBJECT f, ERESOURCE* r, PDEVICE_OBJECT) {
  JX_FORWARD(ReleaseForModWrite, NTSTATUS(STATUS_NOT_IMPLEMENTED), f, r);
}
NTSTATUS FolderFilterDevice::AcquireForCcFlush(PFILE_OBJECT f, PDEVICE_OBJECT) {
  JX_FORWARD(AcquireForCcFlush, NTSTATUS(STATUS_NOT_IMPLEMENTED), f);
}
NTSTATUS FolderFilterDevice::ReleaseForCcFlush(PFILE_OBJECT f, PDEVICE_OBJECT) {
  JX_FORWARD(ReleaseForCcFlush, NTSTATUS(STATUS_NOT_IMPLEMENTED), f);
}

#undef JX_FORWARD

}  // namespace jxdrive
