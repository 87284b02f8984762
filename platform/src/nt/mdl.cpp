// Memory descriptor lists over this process's memory.
#include "nt/internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace nt {

namespace {

// The per-thread result of the last probe, read back through MmLastProbeStatus because
// MmProbeAndLockPages returns nothing. The vouched range is set by VouchedBuffer.
thread_local NTSTATUS t_probe_status = STATUS_SUCCESS;
thread_local uintptr_t t_vouched_start = 0, t_vouched_end = 0;

std::mutex& hook_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
ProbeFaultHook& hook() {
  static ProbeFaultHook* h = new ProbeFaultHook;
  return *h;
}
// Every transfer probes its buffer: without a hook set, no lock is taken and nothing is copied.
std::atomic<bool> g_hook_set{false};

// Asks mincore whether every page touched by [p, p + n) is mapped. Zero length counts as mapped,
// and a range that wraps past the end of the address space fails. With 4 KiB pages the 256-entry
// stack array covers 1 MiB; larger ranges use the vector.
bool mapped(const void* p, size_t n) {
  if (n == 0) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
  if (end < reinterpret_cast<uintptr_t>(p)) return false;
  size_t pages = (end - start + page - 1) / page;
  // Up to 1 MiB of pages needs no allocation on the transfer path.
  unsigned char small[256];
  std::vector<unsigned char> large(pages > sizeof small ? pages : 0);
  unsigned char* vec = pages > sizeof small ? large.data() : small;
  return mincore(reinterpret_cast<void*>(start), end - start, vec) == 0;
}

// A user-mode mapping: the token and the MDL it stands for.
ULONG token_of(PVOID mapped) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(mapped)); }

}  // namespace

// Zero length yields no MDL. With an IRP, a primary MDL fills an empty MdlAddress, and every other
// MDL is appended to the end of the Next chain.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, IRP* irp) {
  if (length == 0) return nullptr;
  auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
  if (!mdl) return nullptr;
  mdl->Size = sizeof(MDL);
  mdl->StartVa = virtualAddress;
  mdl->ByteCount = length;
  if (irp) {
    if (!secondaryBuffer && !irp->MdlAddress) {
      irp->MdlAddress = mdl;
    } else {
      PMDL* p = &irp->MdlAddress;
      while (*p) p = &(*p)->Next;
      *p = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL mdl) { std::free(mdl); }

// The memory belongs to this process, so the system address is just the buffer's own start.
void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

// The flag and the hook are both written under the lock. A probe that sees the flag takes its copy
// of the hook under the same lock.
void MmSetProbeFaultHook(ProbeFaultHook h) {
  std::lock_guard g(hook_lock());
  g_hook_set = static_cast<bool>(h);
  hook() = std::move(h);
}

NTSTATUS MmLastProbeStatus() { return t_probe_status; }

// Saves the enclosing range so the destructor restores it, which lets ranges nest. A length that
// would overflow leaves an empty range at start.
VouchedBuffer::VouchedBuffer(const void* address, size_t length)
    : savedStart_(t_vouched_start), savedEnd_(t_vouched_end) {
  const auto start = reinterpret_cast<uintptr_t>(address);
  t_vouched_start = start;
  t_vouched_end = length > UINTPTR_MAX - start ? start : start + length;
}

VouchedBuffer::~VouchedBuffer() {
  t_vouched_start = savedStart_;
  t_vouched_end = savedEnd_;
}

// Any hook runs first, on a copy, so it may be replaced concurrently. A buffer wholly inside this
// thread's vouched range skips the mincore check. For a range [0x1000, 0x2000] and an MDL at
// 0x1800 of 0x800 bytes, 0x800 <= 0x800, so the buffer is vouched. On failure MDL_PAGES_LOCKED
// stays clear and the status is kept for MmLastProbeStatus.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
  t_probe_status = STATUS_SUCCESS;
  const void* p = MmGetMdlVirtualAddress(mdl);
  ProbeFaultHook h;
  if (g_hook_set.load(std::memory_order_acquire)) {
    std::lock_guard g(hook_lock());
    h = hook();
  }
  NTSTATUS s = h ? h(p, mdl->ByteCount, operation) : STATUS_SUCCESS;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const bool vouched = start >= t_vouched_start && start <= t_vouched_end &&
                       mdl->ByteCount <= t_vouched_end - start;
  if (NT_SUCCESS(s) && !vouched && !mapped(p, mdl->ByteCount)) s = STATUS_ACCESS_VIOLATION;
  if (!NT_SUCCESS(s)) {
    t_probe_status = s;
    return;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

// Drops only a system mapping that did not come from nonpaged pool; the pool flag keeps its
// address.
void MmUnlockPages(PMDL mdl) {
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA && !(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
  }
  mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

// Needs locked pages or a nonpaged-pool MDL. UserMode returns a token for the range cast to a
// pointer, or nullptr when no token is created. Kernel mode returns the buffer address itself.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) return nullptr;
  PVOID address = MmGetMdlVirtualAddress(mdl);
  if (accessMode == UserMode) {
    ULONG token = TokenCreate(TokenKind::UserAddress, address, mdl->ByteCount);
    return token ? reinterpret_cast<PVOID>(static_cast<uintptr_t>(token)) : nullptr;
  }
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = address;
  return address;
}

// An address equal to the buffer's start is a kernel mapping, so only its flag is cleared (kept
// for nonpaged pool). Any other address is taken as a user token and deleted.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  if (!baseAddress) return;
  if (baseAddress == MmGetMdlVirtualAddress(mdl)) {
    if (!(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
      mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
      mdl->MappedSystemVa = nullptr;
    }
    return;
  }
  TokenDelete(token_of(baseAddress));
}

// Reuses an existing system address. Otherwise it maps for kernel mode, which returns nullptr when
// the pages were not locked.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

}  // namespace nt
