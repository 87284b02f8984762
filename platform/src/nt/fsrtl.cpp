// The file-system runtime: names, change notification, byte-range locks; cache and section
// calls that find no cache map.
#include "nt/internal.h"

#include <win/string.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace nt {

// ==== Names =================================================================================
BOOLEAN FsRtlDoesNameContainWildCards(PUNICODE_STRING name) {
  // A null string or buffer counts as having no wildcards. Besides * and ?, the DOS wildcards <, >
  // and " count.
  if (!name || !name->Buffer) return FALSE;
  for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
    WCHAR c = name->Buffer[i];
    if (c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'"') return TRUE;
  }
  return FALSE;
}

// Null arguments compare as empty strings, so two nulls are equal.
int _wcsicmp(PCWSTR a, PCWSTR b) { return win::CompareNoCase(a ? a : u"", b ? b : u""); }

// ==== Change notification ===================================================================
namespace {

// Guards every notify list that is passed with it; the list heads themselves belong to the caller.
struct NotifySync {
  std::mutex lock;
};

// One parked change-notify request. It sits on the caller's list through link, and its IRP reaches
// it through DriverContext[0] so the cancel routine can find it.
struct NotifyEntry {
  LIST_ENTRY link;
  PVOID fsContext;
  std::u16string directory;
  bool watchTree;
  ULONG filter;
  PIRP irp;
  NotifySync* sync;
};

// The counted string's buffer is read as UTF-16 with Length in bytes; a null string gives an empty
// name.
std::u16string from_string(PSTRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(reinterpret_cast<const WCHAR*>(s->Buffer), s->Length / sizeof(WCHAR));
}

// Picks where the reply goes: a buffered system buffer first, then the MDL's system mapping, then
// the raw user pointer.
void* irp_buffer(PIRP irp) {
  if (irp->AssociatedIrp.SystemBuffer && (irp->Flags & IRP_BUFFERED_IO)) return irp->AssociatedIrp.SystemBuffer;
  if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  return irp->UserBuffer;
}

// Entered holding the cancel spin lock, which it drops before taking the sync mutex. It then
// unlinks and frees the entry and completes the IRP as cancelled.
void notify_cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* e = static_cast<NotifyEntry*>(irp->Tail.Overlay.DriverContext[0]);
  {
    std::lock_guard g(e->sync->lock);
    RemoveEntryList(&e->link);
  }
  delete e;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Takes the entry's IRP out of cancellation; false when a cancel already owns it.
bool claim(NotifyEntry* e) { return IoSetCancelRoutine(e->irp, nullptr) != nullptr; }

}  // namespace

// The caller gets an opaque pointer that must go back through FsRtlNotifyUninitializeSync.
void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* sync) { *sync = new NotifySync; }

void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* sync) {
  delete static_cast<NotifySync*>(*sync);
  *sync = nullptr;
}

// Parks irp as pending on notifyList until a matching change, a cleanup or a cancel completes it.
// The entry is linked before the cancel routine is set and Cancel is checked afterwards, so a
// cancel that came earlier is completed here. If IoSetCancelRoutine returns null, the cancel
// routine already owns the IRP and this code leaves it alone. A null irp does nothing.
void FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC sync, PLIST_ENTRY notifyList, PVOID fsContext,
                                    PSTRING fullDirectoryName, BOOLEAN watchTree, BOOLEAN, ULONG completionFilter,
                                    PIRP irp, PVOID, PVOID) {
  if (!irp) return;
  auto* s = static_cast<NotifySync*>(sync);
  auto* e = new NotifyEntry{{}, fsContext, from_string(fullDirectoryName), watchTree != 0, completionFilter, irp, s};
  irp->Tail.Overlay.DriverContext[0] = e;
  IoMarkIrpPending(irp);
  {
    std::lock_guard g(s->lock);
    InsertTailList(notifyList, &e->link);
  }
  IoSetCancelRoutine(irp, notify_cancel);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    {
      std::lock_guard g(s->lock);
      RemoveEntryList(&e->link);
    }
    delete e;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Completes every matching waiter with a single FILE_NOTIFY_INFORMATION record; each entry serves
// one change and is then gone. Entries are claimed and unlinked under the lock, but filled and
// completed after it is released.
void FsRtlNotifyFullReportChange(PNOTIFY_SYNC sync, PLIST_ENTRY notifyList, PSTRING fullTargetName,
                                 USHORT targetNameOffset, PSTRING, PSTRING, ULONG filterMatch, ULONG action, PVOID) {
  auto* s = static_cast<NotifySync*>(sync);
  std::u16string name = from_string(fullTargetName);
  // targetNameOffset is in bytes. For example, "\dir\a.txt" with offset 10 gives cut 5, parent
  // "\dir\" trimmed to "\dir", and relative name "a.txt". A root parent "\" keeps its single
  // backslash.
  size_t cut = std::min<size_t>(targetNameOffset / sizeof(WCHAR), name.size());
  std::u16string parent = name.substr(0, cut);
  if (parent.size() > 1 && parent.back() == u'\\') parent.pop_back();
  std::vector<std::pair<NotifyEntry*, std::u16string>> hits;
  {
    std::lock_guard g(s->lock);
    for (PLIST_ENTRY p = notifyList->Flink; p != notifyList;) {
      auto* e = CONTAINING_RECORD(p, NotifyEntry, link);
      p = p->Flink;
      if (!(e->filter & filterMatch)) continue;
      std::u16string relative;
      if (e->directory == parent) {
        relative = name.substr(cut);
      } else if (e->watchTree) {
        // A tree watch matches names below the directory plus a separator. For example, "\dir"
        // matches "\dir\sub\b" with relative name "sub\b", but not "\dir" itself or "\dirx\b".
        std::u16string prefix = e->directory == u"\\" ? e->directory : e->directory + u"\\";
        if (name.size() <= prefix.size() || std::u16string_view(name).substr(0, prefix.size()) != prefix)
          continue;
        relative = name.substr(prefix.size());
      } else {
        continue;
      }
      if (!claim(e)) continue;  // being cancelled: its cancel routine takes it out
      RemoveEntryList(&e->link);
      hits.emplace_back(e, std::move(relative));
    }
  }
  for (auto& [e, relative] : hits) {
    PIRP irp = e->irp;
    // The IRP's current location is the one the file system received, so it holds the caller's
    // buffer length.
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.NotifyDirectory.Length;
    ULONG needed = static_cast<ULONG>(offsetof(FILE_NOTIFY_INFORMATION, FileName) + relative.size() * sizeof(WCHAR));
    void* out = irp_buffer(irp);
    if (out && needed <= length) {
      auto* info = static_cast<FILE_NOTIFY_INFORMATION*>(out);
      info->NextEntryOffset = 0;
      info->Action = action;
      info->FileNameLength = static_cast<ULONG>(relative.size() * sizeof(WCHAR));
      std::memcpy(info->FileName, relative.data(), relative.size() * sizeof(WCHAR));
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = needed;
    } else {
      // A missing buffer, or one too small for the single record, tells the waiter to
      // re-enumerate, with no data.
      irp->IoStatus.Status = STATUS_NOTIFY_ENUM_DIR;
      irp->IoStatus.Information = 0;
    }
    delete e;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Completes, with STATUS_NOTIFY_CLEANUP, each waiter registered under fsContext, skipping any that
// a cancel already owns. Completion happens outside the lock.
void FsRtlNotifyCleanup(PNOTIFY_SYNC sync, PLIST_ENTRY notifyList, PVOID fsContext) {
  auto* s = static_cast<NotifySync*>(sync);
  std::vector<NotifyEntry*> hits;
  {
    std::lock_guard g(s->lock);
    for (PLIST_ENTRY p = notifyList->Flink; p != notifyList;) {
      auto* e = CONTAINING_RECORD(p, NotifyEntry, link);
      p = p->Flink;
      if (e->fsContext != fsContext || !claim(e)) continue;
      RemoveEntryList(&e->link);
      hits.push_back(e);
    }
  }
  for (NotifyEntry* e : hits) {
    PIRP irp = e->irp;
    delete e;
    irp->IoStatus.Status = STATUS_NOTIFY_CLEANUP;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// ==== Byte-range locks ========================================================================
namespace {

// One held range. A length of 0 never conflicts, and file plus key identify the owner.
struct Range {
  ULONGLONG offset;
  ULONGLONG length;
  bool exclusive;
  PFILE_OBJECT file;
  ULONG key;
};
// Per-FILE_LOCK state, hung on LockInformation by FsRtlInitializeFileLock.
struct Locks {
  std::mutex lock;
  std::vector<Range> ranges;
};

Locks* locks_of(PFILE_LOCK lock) { return static_cast<Locks*>(lock->LockInformation); }

// Ranges are half-open. An end that wraps past 2^64 is taken as the maximum; for example, offset
// 0xFFFFFFFFFFFFFFF0 with length 0x20 runs to ~0.
bool overlaps(const Range& a, ULONGLONG offset, ULONGLONG length) {
  if (a.length == 0 || length == 0) return false;
  ULONGLONG aEnd = a.offset + a.length, end = offset + length;
  if (aEnd < a.offset) aEnd = ~0ULL;
  if (end < offset) end = ~0ULL;
  return a.offset < end && offset < aEnd;
}

// A read is stopped only by another owner's exclusive range, and a write by any other owner's
// range; an owner's own ranges never block it. An uninitialised lock allows everything.
bool allowed(PFILE_LOCK lock, PIRP irp, bool write) {
  Locks* l = locks_of(lock);
  if (!l) return TRUE;
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  ULONGLONG offset = static_cast<ULONGLONG>(loc->Parameters.Read.ByteOffset.QuadPart);
  ULONGLONG length = loc->Parameters.Read.Length;
  std::lock_guard g(l->lock);
  for (const Range& r : l->ranges) {
    bool mine = r.file == loc->FileObject && r.key == loc->Parameters.Read.Key;
    if (!mine && overlaps(r, offset, length) && (write || r.exclusive)) return false;
  }
  return true;
}

}  // namespace

// Must be paired with FsRtlUninitializeFileLock, which frees the range list.
void FsRtlInitializeFileLock(PFILE_LOCK lock, PVOID completeLockIrpRoutine, PVOID unlockRoutine) {
  *lock = FILE_LOCK{};
  lock->CompleteLockIrpRoutine = completeLockIrpRoutine;
  lock->UnlockRoutine = unlockRoutine;
  lock->LockInformation = new Locks;
}

void FsRtlUninitializeFileLock(PFILE_LOCK lock) {
  delete locks_of(lock);
  lock->LockInformation = nullptr;
}

// Handles lock and unlock requests and completes the IRP itself on every path, returning the same
// status. A null Length pointer means length 0, which overlaps nothing.
NTSTATUS FsRtlProcessFileLock(PFILE_LOCK lock, PIRP irp, PVOID) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  Locks* l = locks_of(lock);
  NTSTATUS status = STATUS_SUCCESS;
  if (!l) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    ULONGLONG offset = static_cast<ULONGLONG>(loc->Parameters.LockControl.ByteOffset.QuadPart);
    ULONGLONG length =
        loc->Parameters.LockControl.Length ? static_cast<ULONGLONG>(loc->Parameters.LockControl.Length->QuadPart) : 0;
    ULONG key = loc->Parameters.LockControl.Key;
    PFILE_OBJECT file = loc->FileObject;
    std::lock_guard g(l->lock);
    switch (loc->MinorFunction) {
      case IRP_MN_LOCK: {
        bool exclusive = (loc->Flags & SL_EXCLUSIVE_LOCK) != 0;
        // Unlike the read/write check, ownership is not considered here: any overlapping range
        // conflicts when either side is exclusive. A conflicting request fails at once rather than
        // waiting.
        for (const Range& r : l->ranges) {
          if (overlaps(r, offset, length) && (exclusive || r.exclusive)) {
            status = STATUS_LOCK_NOT_GRANTED;
            break;
          }
        }
        if (NT_SUCCESS(status)) {
          l->ranges.push_back({offset, length, exclusive, file, key});
          // The unlock paths here leave this flag set once any lock has been granted.
          lock->FastIoIsQuestionable = TRUE;
        }
        break;
      }
      case IRP_MN_UNLOCK_SINGLE: {
        status = STATUS_RANGE_NOT_LOCKED;
        for (auto it = l->ranges.begin(); it != l->ranges.end(); ++it) {
          // Only an exact match on offset, length, file and key removes a range, and only the
          // first such match.
          if (it->offset == offset && it->length == length && it->file == file && it->key == key) {
            l->ranges.erase(it);
            status = STATUS_SUCCESS;
            break;
          }
        }
        break;
      }
      case IRP_MN_UNLOCK_ALL:
      case IRP_MN_UNLOCK_ALL_BY_KEY: {
        bool byKey = loc->MinorFunction == IRP_MN_UNLOCK_ALL_BY_KEY;
        // Unlock-all removes every range of this file object; the by-key form spares ranges with
        // another key.
        std::erase_if(l->ranges, [&](const Range& r) { return r.file == file && (!byKey || r.key == key); });
        break;
      }
      default:
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK lock, PIRP irp) { return allowed(lock, irp, false); }
BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK lock, PIRP irp) { return allowed(lock, irp, true); }

// ==== Cache and sections ======================================================================
void CcFlushCache(PSECTION_OBJECT_POINTERS, PLARGE_INTEGER, ULONG, PIO_STATUS_BLOCK ioStatus) {
  // No cache map is kept, so a flush has nothing to write; a supplied status block reports success
  // with zero information.
  if (ioStatus) {
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = 0;
  }
}

BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS, PLARGE_INTEGER, ULONG, BOOLEAN) { return TRUE; }

BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT, PLARGE_INTEGER, PCACHE_UNINITIALIZE_EVENT uninitializeEvent) {
  // With no cache map there is nothing to wait for, so the event is signalled at once and FALSE is
  // returned.
  if (uninitializeEvent) KeSetEvent(&uninitializeEvent->Event, IO_NO_INCREMENT, FALSE);
  return FALSE;
}

// No sections are tracked, so image flushing and truncation are never blocked.
BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS, MMFLUSH_TYPE) { return TRUE; }
BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS, PLARGE_INTEGER) { return TRUE; }

}  // namespace nt
