// The file-system runtime, cache and section calls a file system makes.
//
// There is no cache manager: no cache map is ever created, so the cache calls find nothing to
// act on; sections are never mapped, so flushing an image section and truncating always succeed.
// Change notifications are kept pending (cancellable) until a matching change is reported;
// changes reported while nobody waits are not kept. Byte-range locks are granted or refused at
// once: a conflicting lock request fails with STATUS_LOCK_NOT_GRANTED instead of waiting.
#pragma once

#include <nt/io.h>

namespace nt {

// ---- Common header of a file system's file control block ------------------------------------
enum FAST_IO_POSSIBLE { FastIoIsNotPossible = 0, FastIoIsPossible = 1, FastIoIsQuestionable = 2 };

struct FSRTL_COMMON_FCB_HEADER {
  CSHORT NodeTypeCode;
  CSHORT NodeByteSize;
  UCHAR Flags;
  UCHAR IsFastIoPossible;
  UCHAR Flags2;
  UCHAR Reserved;
  PERESOURCE Resource;
  PERESOURCE PagingIoResource;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER FileSize;
  LARGE_INTEGER ValidDataLength;
};
using PFSRTL_COMMON_FCB_HEADER = FSRTL_COMMON_FCB_HEADER*;

// ---- Names ------------------------------------------------------------------------------------
// '*', '?' and the DOS wildcards '<', '>', '"'.
BOOLEAN FsRtlDoesNameContainWildCards(PUNICODE_STRING name);
// Case-insensitive ordinal comparison (the driver's containers key on it).
int _wcsicmp(PCWSTR a, PCWSTR b);

// ---- Change notification ----------------------------------------------------------------------
struct STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PSTRING = STRING*;

using PNOTIFY_SYNC = PVOID;

constexpr ULONG FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
constexpr ULONG FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;
constexpr ULONG FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x00000004;
constexpr ULONG FILE_NOTIFY_CHANGE_SIZE = 0x00000008;
constexpr ULONG FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;
constexpr ULONG FILE_ACTION_ADDED = 0x00000001;
constexpr ULONG FILE_ACTION_REMOVED = 0x00000002;
constexpr ULONG FILE_ACTION_MODIFIED = 0x00000003;
constexpr ULONG FILE_ACTION_RENAMED_OLD_NAME = 0x00000004;
constexpr ULONG FILE_ACTION_RENAMED_NEW_NAME = 0x00000005;

struct FILE_NOTIFY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG Action;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* sync);
void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* sync);
// Pends irp (STATUS_PENDING is the dispatch's answer) until a change under fullDirectoryName
// (UTF-16 counted in bytes, passed as a STRING) matches completionFilter, the IRP is cancelled,
// or FsRtlNotifyCleanup runs for fsContext. notifyList must start as an initialised list head.
void FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC sync, PLIST_ENTRY notifyList, PVOID fsContext,
                                    PSTRING fullDirectoryName, BOOLEAN watchTree, BOOLEAN ignoreBuffer,
                                    ULONG completionFilter, PIRP irp, PVOID traverseCallback,
                                    PVOID subjectContext);
// fullTargetName: the changed file's full name (UTF-16 in a STRING); targetNameOffset: bytes up to
// its last component. Completes every waiting IRP of the parent (or an ancestor, when it
// watches the tree) whose filter matches, with one FILE_NOTIFY_INFORMATION (or
// STATUS_NOTIFY_ENUM_DIR when it does not fit).
void FsRtlNotifyFullReportChange(PNOTIFY_SYNC sync, PLIST_ENTRY notifyList, PSTRING fullTargetName,
                                 USHORT targetNameOffset, PSTRING streamName, PSTRING normalizedParentName,
                                 ULONG filterMatch, ULONG action, PVOID targetContext);
// Completes fsContext's waiting IRPs with STATUS_NOTIFY_CLEANUP.
void FsRtlNotifyCleanup(PNOTIFY_SYNC sync, PLIST_ENTRY notifyList, PVOID fsContext);

// ---- Byte-range locks ---------------------------------------------------------------------------
struct FILE_LOCK {
  PVOID CompleteLockIrpRoutine;
  PVOID UnlockRoutine;
  BOOLEAN FastIoIsQuestionable;
  BOOLEAN SpareC[3];
  PVOID LockInformation;  // the layer's list of granted locks
};
using PFILE_LOCK = FILE_LOCK*;

void FsRtlInitializeFileLock(PFILE_LOCK lock, PVOID completeLockIrpRoutine, PVOID unlockRoutine);
void FsRtlUninitializeFileLock(PFILE_LOCK lock);
// IRP_MJ_LOCK_CONTROL: lock, unlock one range, unlock all of the file object, unlock all by key.
// Completes the IRP and returns its status.
NTSTATUS FsRtlProcessFileLock(PFILE_LOCK lock, PIRP irp, PVOID context);
// Whether a read or write of the IRP's range is allowed by other holders' locks.
BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK lock, PIRP irp);
BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK lock, PIRP irp);

// ---- Cache and sections ---------------------------------------------------------------------------
struct CACHE_UNINITIALIZE_EVENT {
  CACHE_UNINITIALIZE_EVENT* Next;
  KEVENT Event;
};
using PCACHE_UNINITIALIZE_EVENT = CACHE_UNINITIALIZE_EVENT*;

void CcFlushCache(PSECTION_OBJECT_POINTERS sectionObjectPointer, PLARGE_INTEGER fileOffset, ULONG length,
                  PIO_STATUS_BLOCK ioStatus);
BOOLEAN CcPurgeCacheSection(PSECTION_OBJECT_POINTERS sectionObjectPointer, PLARGE_INTEGER fileOffset, ULONG length,
                            BOOLEAN uninitializeCacheMaps);
// No cache map exists: returns FALSE and sets the event at once.
BOOLEAN CcUninitializeCacheMap(PFILE_OBJECT file, PLARGE_INTEGER truncateSize,
                               PCACHE_UNINITIALIZE_EVENT uninitializeEvent);

enum MMFLUSH_TYPE { MmFlushForDelete, MmFlushForWrite };
BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS sectionPointer, MMFLUSH_TYPE flushType);
BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS sectionPointer, PLARGE_INTEGER newFileSize);

}  // namespace nt
