// The executive of the emulated kernel: dispatcher objects and waits, spin locks, resources,
// pool memory, system time. IRQL and critical regions are accepted and have no effect: every
// caller runs at PASSIVE_LEVEL in an ordinary thread.
//
// KEVENT and KSEMAPHORE live in the caller's memory (stack, pool, object fields) and need no
// teardown. They are the same waitable kind as the user-mode layer's events: a user event handle
// referenced with ObReferenceObjectByHandle can be waited on together with a KEVENT.
#pragma once

#include <nt/base.h>

namespace nt {

// ---- Dispatcher objects ------------------------------------------------------------------
enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum WAIT_TYPE { WaitAll, WaitAny };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };

// Every waitable object starts with this header. The state itself sits in Body.
struct DISPATCHER_HEADER {
  ULONG Type;       // one of the layer's dispatcher kinds; 0 = never initialised
  ULONG Signature;  // set by the initialiser, checked by waits
  alignas(16) unsigned char Body[96];
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

constexpr LONG EVENT_INCREMENT = 1;
constexpr LONG IO_NO_INCREMENT = 0;
constexpr LONG IO_DISK_INCREMENT = 1;
constexpr LONG SEMAPHORE_INCREMENT = 1;
constexpr ULONG MAXIMUM_WAIT_OBJECTS_KERNEL = 64;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state (1 signalled, 0 not).
LONG KeSetEvent(PRKEVENT event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Returns the previous count. A release that would pass the limit changes nothing (logged).
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, LONG increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Objects are KEVENT, KSEMAPHORE or an object from ObReferenceObjectByHandle on an event handle.
// Timeout: null = forever; negative = relative, positive = absolute system time, in 100 ns.
// Returns STATUS_WAIT_0 + index (wait-any takes the lowest signalled index only), STATUS_TIMEOUT,
// or STATUS_INVALID_PARAMETER for an object that is not waitable.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PVOID waitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- IRQL and critical regions (no effect) ------------------------------------------------
inline KIRQL KeGetCurrentIrql() { return PASSIVE_LEVEL; }
inline void KeRaiseIrql(KIRQL, PKIRQL old) { *old = PASSIVE_LEVEL; }
inline void KeLowerIrql(KIRQL) {}
inline void KeEnterCriticalRegion() {}
inline void KeLeaveCriticalRegion() {}

// ---- Spin locks ----------------------------------------------------------------------------
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
// Reader-writer spin locks: many shared holders at once, or one exclusive.
using EX_SPIN_LOCK = volatile LONG;
using PEX_SPIN_LOCK = EX_SPIN_LOCK*;
KIRQL ExAcquireSpinLockShared(PEX_SPIN_LOCK lock);
void ExReleaseSpinLockShared(PEX_SPIN_LOCK lock, KIRQL oldIrql);
KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK lock);
void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK lock, KIRQL oldIrql);

// ---- Resources: shared/exclusive, recursive for the thread that holds them -----------------
struct ERESOURCE {
  alignas(16) unsigned char Body[160];
};
using PERESOURCE = ERESOURCE*;

NTSTATUS ExInitializeResourceLite(PERESOURCE resource);
NTSTATUS ExDeleteResourceLite(PERESOURCE resource);
// wait FALSE: returns FALSE at once when the resource is not free for the caller.
BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait);
void ExReleaseResourceLite(PERESOURCE resource);
BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE resource);
// Shared or exclusive holds of the calling thread.
ULONG ExIsResourceAcquiredSharedLite(PERESOURCE resource);

// ---- Pool ----------------------------------------------------------------------------------
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolMustSucceed = 2, NonPagedPoolCacheAligned = 4,
                 PagedPoolCacheAligned = 5, NonPagedPoolNx = 512 };

// Allocations are counted per tag (tests look for leaks with ExPoolTagAllocations). The memory
// is not zeroed, as on Windows. Returns nullptr for a size of 0 or when memory runs out.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
// tag 0 frees whatever tag the block has; another tag must match the block's (a mismatch is
// logged and the block freed all the same). nullptr is ignored.
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);
// Live allocations with this tag (untagged allocations count under 'None').
ULONG ExPoolTagAllocations(ULONG tag);
constexpr ULONG kUntaggedPoolTag = 0x656E6F4E;  // "None"

// ---- Time ----------------------------------------------------------------------------------
// UTC in 100 ns since 1601.
void KeQuerySystemTime(PLARGE_INTEGER time);
void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime);
ULONGLONG KeQueryInterruptTime();

// ---- Interlocked pointer operations (the LONG ones come from win/sync.h) --------------------
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- Bug checks ----------------------------------------------------------------------------
// Logs and aborts the process: the emulation's equivalent of a stop.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] inline void KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }

}  // namespace nt
