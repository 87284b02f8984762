// Memory descriptor lists. A page here is the address range itself: an MDL describes a buffer
// of this process; "locking" checks that the range is mapped and that the fault hook lets it be.
// A mapping for user mode is a 32-bit token (nt/records.h) that the user-mode side resolves
// while the mapping lives; a kernel-mode mapping is the buffer's own address.
#pragma once

#include <nt/base.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace nt {

struct IRP;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_PARTIAL = 0x0010;

struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};
using PMDL = MDL*;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// With irp: chained to Irp->MdlAddress (as the first when secondary is FALSE and none is there,
// else at the end). Length 0 gives nullptr.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, IRP* irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Raises no exception (none may cross into a driver): a fault leaves the MDL unlocked and sets
// the calling thread's probe status, which MmLastProbeStatus returns right after the call
// (STATUS_SUCCESS or STATUS_ACCESS_VIOLATION). Unmapped memory faults, and so does whatever the
// fault hook refuses.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
NTSTATUS MmLastProbeStatus();
void MmUnlockPages(PMDL mdl);
// mode UserMode: a token standing for the buffer in the user-mode service (see nt/records.h);
// KernelMode: the buffer's address. nullptr when the MDL is not locked or built.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

// Tests make a probe fail: the hook sees the address, length and operation and returns a
// status (0 lets the probe go on).
using ProbeFaultHook = std::function<NTSTATUS(const void* address, ULONG length, LOCK_OPERATION operation)>;
void MmSetProbeFaultHook(ProbeFaultHook hook);

// While it lives, the calling thread vouches for one buffer of its own (the drive bridge's request
// buffers): probes of memory inside it skip the page-table check, a system call per transfer.
// The fault hook still applies.
class VouchedBuffer {
 public:
  VouchedBuffer(const void* address, size_t length);
  ~VouchedBuffer();
  VouchedBuffer(const VouchedBuffer&) = delete;
  VouchedBuffer& operator=(const VouchedBuffer&) = delete;

 private:
  uintptr_t savedStart_, savedEnd_;
};

}  // namespace nt
