// The executive: dispatcher objects and waits, spin locks, resources, pool, time.
#include "nt/internal.h"

#include <win/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace nt {

namespace detail {

// Stores the new count under the state lock and wakes waiters only after unlocking, and only for a
// positive value, so resetting an event to 0 wakes nobody. It returns the count from before the
// change: KeSetEvent on an event already at 1 returns 1.
LONG DispatcherState::Set(LONG value) {
  LockState();
  LONG old = count_.load(std::memory_order_relaxed);
  count_.store(value, std::memory_order_release);
  UnlockState();
  if (value > 0) win::detail::wake_waiters(word_, false);
  return old;
}

// Adds to the count only when the result stays within limit_. The test old > limit_ - adjustment
// avoids computing old + adjustment, which could overflow. Example: limit 4, old 3, adjustment 2:
// 3 > 2, so exceeded is set, the count stays 3 and nobody is woken. A non-positive adjustment is
// refused the same way, and the old count is returned in every case.
LONG DispatcherState::Release(LONG adjustment, bool* exceeded) {
  LockState();
  LONG old = count_.load(std::memory_order_relaxed);
  *exceeded = adjustment <= 0 || old > limit_ - adjustment;
  if (!*exceeded) count_.store(old + adjustment, std::memory_order_release);
  UnlockState();
  if (!*exceeded) win::detail::wake_waiters(word_, false);
  return old;
}

namespace {

// The header body is raw storage that holds either a DispatcherState (events, semaphores) or a
// shared_ptr (user objects), so both must fit in it.
static_assert(sizeof(DispatcherState) <= sizeof(DISPATCHER_HEADER::Body));
static_assert(sizeof(std::shared_ptr<Waitable>) <= sizeof(DISPATCHER_HEADER::Body));

// Returns the state only when the header carries the dispatcher signature and the expected type. A
// null header, an uninitialised one or one of another type yields nullptr.
DispatcherState* state_of(DISPATCHER_HEADER* h, ULONG type) {
  if (!h || h->Signature != kDispatcherSignature || h->Type != type) return nullptr;
  return std::launder(reinterpret_cast<DispatcherState*>(h->Body));
}

// Prints the call and the address, then stops the process through KeBugCheckEx, which aborts.
[[noreturn]] void bad_object(const char* what, const void* p) {
  std::fprintf(stderr, "jxplatform: %s on an uninitialised object %p\n", what, p);
  KeBugCheckEx(0x0000000A, reinterpret_cast<ULONG_PTR>(p), 0, 0, 0);
}

}  // namespace

// Turns any waitable header into a shared_ptr for the wait code. Events and semaphores get a
// non-owning pointer to their in-place state. User objects get a copy of the stored shared_ptr,
// which keeps the object alive while the wait runs. Any other header yields nullptr.
std::shared_ptr<Waitable> waitable_of(PVOID object) {
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  if (!h || h->Signature != kDispatcherSignature) return nullptr;
  if (h->Type == kTypeEvent || h->Type == kTypeSemaphore) {
    // Not owned: the object lives in the caller's memory for as long as it waits on it.
    auto* state = std::launder(reinterpret_cast<DispatcherState*>(h->Body));
    // Aliasing constructor with an empty owner: the pointer is usable, but it counts nothing and
    // deletes nothing.
    return std::shared_ptr<Waitable>(std::shared_ptr<Waitable>(), state);
  }
  if (h->Type == kTypeUserObject) return *std::launder(reinterpret_cast<std::shared_ptr<Waitable>*>(h->Body));
  return nullptr;
}

// The shared_ptr is built in the body before the type and signature are set, so waitable_of never
// accepts a body that has not been constructed.
void init_user_waitable(UserWaitableBody* body, std::shared_ptr<Waitable> object) {
  new (body->Header.Body) std::shared_ptr<Waitable>(std::move(object));
  body->Header.Type = kTypeUserObject;
  body->Header.Signature = kDispatcherSignature;
}

// Destroys only when the type shows that a shared_ptr was built there. Clearing the signature
// makes later waits on this body fail with STATUS_INVALID_PARAMETER.
void destroy_user_waitable(UserWaitableBody* body) {
  if (body->Header.Type != kTypeUserObject) return;
  std::launder(reinterpret_cast<std::shared_ptr<Waitable>*>(body->Header.Body))->~shared_ptr();
  body->Header.Signature = 0;
}

// Converts an NT timeout in 100 ns units to milliseconds. Null means INFINITE, a negative value is
// relative, and a positive value is an absolute system time made relative against now. The result
// rounds up: -15000 (1.5 ms) gives (15000 + 9999) / 10000 = 2. Zero, or an absolute time already
// past, gives 0. Values at or above INFINITE are capped one below it, so a huge finite wait never
// becomes an infinite one.
DWORD timeout_to_ms(PLARGE_INTEGER timeout) {
  if (!timeout) return INFINITE;
  LONGLONG t = timeout->QuadPart;
  if (t > 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    t = now.QuadPart - t;  // absolute: the remaining time as a relative one
    if (t >= 0) return 0;
  }
  ULONGLONG hundreds = static_cast<ULONGLONG>(-t);
  ULONGLONG ms = (hundreds + 9999) / 10000;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace detail

using detail::DispatcherState;

// ==== Events ==========================================================================
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // An event is a DispatcherState with limit 1 and count 0 or 1. The second flag is true only for
  // notification events, and the first flag is false here while KeInitializeSemaphore passes true.
  new (event->Header.Body) DispatcherState(false, type == NotificationEvent, state ? 1 : 0, 1);
  event->Header.Type = detail::kTypeEvent;
  event->Header.Signature = detail::kDispatcherSignature;
}

// The increment and wait arguments are ignored. Set(1) signals the event, wakes waiters and
// returns the previous state.
LONG KeSetEvent(PRKEVENT event, LONG, BOOLEAN) {
  DispatcherState* s = detail::state_of(&event->Header, detail::kTypeEvent);
  if (!s) detail::bad_object("KeSetEvent", event);
  return s->Set(1);
}

// Set(0) unsignals the event without waking anyone and returns the previous state.
LONG KeResetEvent(PRKEVENT event) {
  DispatcherState* s = detail::state_of(&event->Header, detail::kTypeEvent);
  if (!s) detail::bad_object("KeResetEvent", event);
  return s->Set(0);
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
  DispatcherState* s = detail::state_of(&event->Header, detail::kTypeEvent);
  if (!s) detail::bad_object("KeReadStateEvent", event);
  return s->Read();
}

// ==== Semaphores ======================================================================
void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  // Arguments are clamped rather than rejected: the limit becomes at least 1 and the count is kept
  // within 0..limit. For example, count 5 with limit 0 becomes count 1 with limit 1.
  if (limit < 1) limit = 1;
  if (count < 0) count = 0;
  if (count > limit) count = limit;
  new (semaphore->Header.Body) DispatcherState(true, false, count, limit);
  semaphore->Header.Type = detail::kTypeSemaphore;
  semaphore->Header.Signature = detail::kDispatcherSignature;
}

// The increment and wait arguments are ignored. A release past the limit leaves the count
// unchanged and only prints a message. The previous count is returned either way.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, LONG, LONG adjustment, BOOLEAN) {
  DispatcherState* s = detail::state_of(&semaphore->Header, detail::kTypeSemaphore);
  if (!s) detail::bad_object("KeReleaseSemaphore", semaphore);
  bool exceeded = false;
  LONG old = s->Release(adjustment, &exceeded);
  if (exceeded) std::fprintf(stderr, "jxplatform: KeReleaseSemaphore past the limit of %p\n", semaphore);
  return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  DispatcherState* s = detail::state_of(&semaphore->Header, detail::kTypeSemaphore);
  if (!s) detail::bad_object("KeReadStateSemaphore", semaphore);
  return s->Read();
}

// ==== Waits ===========================================================================
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
  // Every object must resolve to a waitable. One bad entry fails the whole call before anything is
  // waited on.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS_KERNEL || !objects) return STATUS_INVALID_PARAMETER;
  std::vector<std::shared_ptr<detail::Waitable>> waitables;
  waitables.reserve(count);
  for (ULONG i = 0; i < count; ++i) {
    auto w = detail::waitable_of(objects[i]);
    if (!w) return STATUS_INVALID_PARAMETER;
    waitables.push_back(std::move(w));
  }
  // A WaitAll over a single object is passed on as a wait for any, which means the same thing for
  // one object.
  DWORD r = win::detail::wait_for_waitables(waitables, waitType == WaitAll && count > 1, detail::timeout_to_ms(timeout));
  if (r == WAIT_TIMEOUT) return STATUS_TIMEOUT;
  if (r == WAIT_FAILED) return STATUS_INVALID_PARAMETER;
  // Abandoned results map to 0x80 plus the index, so WAIT_ABANDONED_0 + 2 gives 0x82. Any other
  // index r is added to STATUS_WAIT_0: the second object satisfying a WaitAny yields STATUS_WAIT_0
  // + 1.
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) return static_cast<NTSTATUS>(0x80 + (r - WAIT_ABANDONED_0));
  return static_cast<NTSTATUS>(STATUS_WAIT_0 + r);
}

// A one-element WaitAny, so success is STATUS_WAIT_0.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  PVOID objects[1] = {object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

// The interval uses the same units as a timeout. A null interval would give INFINITE, which is
// lowered to INFINITE - 1 ms so the sleep stays finite. The alertable flag is ignored and the
// result is always success.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  DWORD ms = detail::timeout_to_ms(interval);
  if (ms == INFINITE) ms = INFINITE - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return STATUS_SUCCESS;
}

// ==== Spin locks ======================================================================
namespace {
// The KSPIN_LOCK storage is used as a 32-bit atomic word.
std::atomic<uint32_t>& spin_word(PKSPIN_LOCK lock) {
  static_assert(sizeof(KSPIN_LOCK) >= sizeof(std::atomic<uint32_t>));
  return *reinterpret_cast<std::atomic<uint32_t>*>(lock);
}
}  // namespace

// Zeroes the whole KSPIN_LOCK, which may be wider than the atomic, then constructs the atomic at
// its start.
void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  *lock = 0;
  new (lock) std::atomic<uint32_t>(0);
}
// There are no IRQLs here, so the previous IRQL is always reported as PASSIVE_LEVEL.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  detail::spin_acquire(spin_word(lock));
  if (oldIrql) *oldIrql = PASSIVE_LEVEL;
}
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL) { detail::spin_release(spin_word(lock)); }
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) { detail::spin_acquire(spin_word(lock)); }
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { detail::spin_release(spin_word(lock)); }

namespace {
// The high bit marks the exclusive holder, or one waiting for the shared holders to leave: new
// shared holders then wait, so that a writer is not starved.
constexpr uint32_t kExclusive = 0x80000000u;
std::atomic<uint32_t>& ex_word(PEX_SPIN_LOCK lock) {
  static_assert(sizeof(EX_SPIN_LOCK) == sizeof(std::atomic<uint32_t>));
  return *reinterpret_cast<std::atomic<uint32_t>*>(const_cast<LONG*>(lock));
}
}  // namespace

// A shared holder adds one to the low bits, but only while the high bit is clear. It therefore
// backs off both while a writer holds the lock and while a writer waits for readers to leave.
KIRQL ExAcquireSpinLockShared(PEX_SPIN_LOCK lock) {
  std::atomic<uint32_t>& w = ex_word(lock);
  for (unsigned n = 0;; detail::spin_backoff(&n)) {
    uint32_t v = w.load(std::memory_order_relaxed);
    if (!(v & kExclusive) && w.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) break;
  }
  return PASSIVE_LEVEL;
}
void ExReleaseSpinLockShared(PEX_SPIN_LOCK lock, KIRQL) { ex_word(lock).fetch_sub(1, std::memory_order_release); }
// Exclusive acquisition takes two phases. First it sets the high bit over the current reader
// count, which bars new readers. Then it spins until the word is exactly kExclusive, meaning every
// reader has left. With two readers, the word goes 2 → 0x80000002 → 0x80000001 → 0x80000000.
KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK lock) {
  std::atomic<uint32_t>& w = ex_word(lock);
  for (unsigned n = 0;; detail::spin_backoff(&n)) {
    uint32_t v = w.load(std::memory_order_relaxed);
    if (!(v & kExclusive) && w.compare_exchange_weak(v, v | kExclusive, std::memory_order_acquire)) break;
  }
  for (unsigned n = 0; w.load(std::memory_order_acquire) != kExclusive; detail::spin_backoff(&n)) {
  }
  return PASSIVE_LEVEL;
}
// No reader can hold the lock while a writer does, so storing 0 clears everything.
void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK lock, KIRQL) { ex_word(lock).store(0, std::memory_order_release); }

// ==== Resources =======================================================================
namespace {

// Each thread's kernel thread id is fetched once and then cached. Resources compare it against
// their exclusive owner.
pid_t current_tid() {
  static thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

// Shared holds are counted in one word, without a lock: every transfer of a drive takes its
// device's resource shared. Only a thread that must wait sleeps on the condition.
constexpr uint32_t kResourceExclusive = 0x80000000u;

// Lives in place inside ERESOURCE::Body. state is 0, kResourceExclusive alone, or a count of
// shared holds, since try_shared and try_exclusive never mix the bit with a count.
struct Resource {
  static constexpr ULONG kSignature = 0x52534A58;  // "XJSR"
  ULONG signature = kSignature;
  std::atomic<uint32_t> state{0};  // kResourceExclusive while owned, else the shared holds
  std::atomic<pid_t> owner{0};     // exclusive owner
  ULONG ownerCount = 0;            // its exclusive and shared holds (only it touches them)
  // Counts the threads inside sleep_until, so a releaser can skip the mutex when nobody waits.
  std::atomic<uint32_t> sleepers{0};
  std::mutex lock;
  std::condition_variable changed;
};
static_assert(sizeof(Resource) <= sizeof(ERESOURCE::Body));

// A resource that was never initialised, or was deleted (its body zeroed), stops the process.
Resource* resource_of(PERESOURCE r) {
  auto* res = std::launder(reinterpret_cast<Resource*>(r->Body));
  if (res->signature != Resource::kSignature) detail::bad_object("ERESOURCE", r);
  return res;
}

// The calling thread's shared holds, for ExIsResourceAcquiredSharedLite.
std::vector<std::pair<const Resource*, ULONG>>& shared_holds() {
  // One list per thread, with each resource this thread holds shared and how many times it does.
  thread_local std::vector<std::pair<const Resource*, ULONG>> holds;
  return holds;
}
// Adds or removes one hold of r in this thread's list, and erases the entry when its count drops
// to 0. A removal with no entry does nothing, which is what happens when another thread releases
// the shared hold.
void count_shared(const Resource* r, bool add) {
  auto& holds = shared_holds();
  for (auto it = holds.begin(); it != holds.end(); ++it) {
    if (it->first != r) continue;
    if (add) ++it->second;
    else if (--it->second == 0) holds.erase(it);
    return;
  }
  if (add) holds.emplace_back(r, 1);
}

// Waits until `ready` takes the resource (it returns true once it did).
template <class F>
void sleep_until(Resource* r, F ready) {
  // The sleeper count is raised (seq_cst) before the first try, under the mutex. A releaser stores
  // state and then reads sleepers, both seq_cst. Either it sees this sleeper and notifies under
  // the mutex, which this thread holds until it waits, or its release comes before the try and
  // ready() sees it.
  std::unique_lock g(r->lock);
  r->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (!ready()) r->changed.wait(g);
  r->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Skips the mutex when nobody sleeps. Taking the lock before notify_all means a sleeper between
// its try and its wait cannot miss the wake.
void wake_sleepers(Resource* r) {
  if (r->sleepers.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard g(r->lock);
  r->changed.notify_all();
}

// On failure compare_exchange_weak reloads v, so the loop retries against the current count and
// stops as soon as the exclusive bit appears.
bool try_shared(Resource* r) {
  uint32_t v = r->state.load(std::memory_order_relaxed);
  while (!(v & kResourceExclusive))
    if (r->state.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst)) return true;
  return false;
}

// Succeeds only from 0, with no shared holds and no owner.
bool try_exclusive(Resource* r) {
  uint32_t v = 0;
  return r->state.compare_exchange_strong(v, kResourceExclusive, std::memory_order_seq_cst);
}

}  // namespace

// The placement-constructed Resource starts with its signature set and state 0.
NTSTATUS ExInitializeResourceLite(PERESOURCE resource) {
  new (resource->Body) Resource;
  return STATUS_SUCCESS;
}

// Zeroing the body after destruction clears the signature, so any later use reaches bad_object.
NTSTATUS ExDeleteResourceLite(PERESOURCE resource) {
  Resource* r = resource_of(resource);
  r->~Resource();
  std::memset(resource->Body, 0, sizeof(resource->Body));
  return STATUS_SUCCESS;
}

// Recursive acquisition: the owner just counts one more hold. Other threads move state from 0 to
// exclusive, or with wait false fail at once. owner and ownerCount are set only after the state is
// won, and only the owner touches ownerCount.
BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait) {
  Resource* r = resource_of(resource);
  pid_t me = current_tid();
  if (r->owner.load(std::memory_order_relaxed) == me) {
    ++r->ownerCount;
    return TRUE;
  }
  if (!try_exclusive(r)) {
    if (!wait) return FALSE;
    sleep_until(r, [&] { return try_exclusive(r); });
  }
  r->owner.store(me, std::memory_order_relaxed);
  r->ownerCount = 1;
  return TRUE;
}

// An exclusive owner's shared request becomes one more owner hold, released like the others. Other
// threads add one to state, and a repeat by the same thread adds again, its list entry counting
// both.
BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait) {
  Resource* r = resource_of(resource);
  pid_t me = current_tid();
  if (r->owner.load(std::memory_order_relaxed) == me) {
    ++r->ownerCount;  // an exclusive owner may also take it shared
    return TRUE;
  }
  if (!try_shared(r)) {
    if (!wait) return FALSE;
    sleep_until(r, [&] { return try_shared(r); });
  }
  count_shared(r, true);
  return TRUE;
}

// For the owner, only its last hold frees the resource. For any other thread, one shared hold is
// taken off the count; this is refused with a message while another thread owns it or when the
// count is already 0.
void ExReleaseResourceLite(PERESOURCE resource) {
  Resource* r = resource_of(resource);
  pid_t me = current_tid();
  if (r->owner.load(std::memory_order_relaxed) == me) {
    if (--r->ownerCount != 0) return;
    r->owner.store(0, std::memory_order_relaxed);
    // owner is cleared before state. In the other order, a thread could win the resource in
    // between and then have its owner overwritten with 0.
    r->state.store(0, std::memory_order_seq_cst);
  } else {
    // A shared hold may be released by another thread than the one that took it.
    uint32_t v = r->state.load(std::memory_order_relaxed);
    do {
      if ((v & kResourceExclusive) || v == 0) {
        std::fprintf(stderr, "jxplatform: ExReleaseResourceLite of a resource not held (%p)\n", resource);
        return;
      }
    } while (!r->state.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst));
    count_shared(r, false);
    // v is the value before the decrement, so only the release from 1 to 0 wakes sleepers.
    if (v != 1) return;  // still shared: nobody waiting could go on
  }
  wake_sleepers(r);
}

// Compares against the calling thread, so a shared hold gives FALSE.
BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE resource) {
  return resource_of(resource)->owner.load(std::memory_order_relaxed) == current_tid();
}

// The exclusive owner gets ownerCount, which counts both kinds of its holds. Any other thread gets
// only the shared holds it took itself, so holds taken by other threads are not seen.
ULONG ExIsResourceAcquiredSharedLite(PERESOURCE resource) {
  Resource* r = resource_of(resource);
  if (r->owner.load(std::memory_order_relaxed) == current_tid()) return r->ownerCount;
  for (const auto& [held, count] : shared_holds())
    if (held == r) return count;
  return 0;
}

// ==== Pool ============================================================================
namespace {

// Sits just before each block. alignas(16) pads it to a multiple of 16 bytes, so the caller's part
// starts 16-aligned whenever the malloc block is.
struct alignas(16) PoolHeader {
  ULONG magic;
  ULONG tag;
  SIZE_T size;
};
constexpr ULONG kPoolMagic = 0x4C4F4F50;  // "POOL"

// Live blocks per tag, for leak checks. Every request allocates, on many threads at once: a tag
// finds its slot without a lock, and each thread counts in its own row (rows are summed when
// asked), so no count is a cache line all the threads write. Tags stay once seen; a tag beyond
// the table's size is not counted.
constexpr size_t kTagSlots = 1024;
constexpr size_t kCountRows = 16;
// A tag slot holds its tag, or 0 while free. live[row][slot] is one thread row's count for that
// slot.
struct PoolCounts {
  std::atomic<ULONG> tags[kTagSlots] = {};
  std::atomic<LONG> live[kCountRows][kTagSlots] = {};
};
// Allocated once and never freed, so the table still exists for allocations during static
// destruction.
PoolCounts& pool_counts() {
  static PoolCounts* c = new PoolCounts;
  return *c;
}

// The slot of a tag; with add, a free one is taken for a new tag. kTagSlots when none.
size_t tag_slot(ULONG tag, bool add) {
  PoolCounts& c = pool_counts();
  // Starts at a hashed index and probes linearly over at most kTagSlots slots. Without add,
  // reaching a free slot means the tag was never stored, because tags are never removed. With add,
  // a CAS claims the free slot. If another thread claimed it first with the same tag, held equals
  // tag and that slot is used. If it was claimed for another tag, probing goes on.
  size_t i = (tag * 0x9E3779B1u) % kTagSlots;
  for (size_t n = 0; n < kTagSlots; ++n, i = (i + 1) % kTagSlots) {
    ULONG held = c.tags[i].load(std::memory_order_acquire);
    if (held == tag) return i;
    if (held != 0) continue;
    if (!add) return kTagSlots;
    if (c.tags[i].compare_exchange_strong(held, tag, std::memory_order_acq_rel) || held == tag) return i;
  }
  return kTagSlots;
}

size_t count_row() {
  static std::atomic<size_t> next{0};
  // Rows are handed out round robin on each thread's first use, so the 17th thread shares row 0
  // with the first. Atomic adds keep shared rows correct.
  thread_local const size_t row = next.fetch_add(1, std::memory_order_relaxed) % kCountRows;
  return row;
}

void count_block(ULONG tag, bool add) {
  // A free of a tag never counted is not ours to uncount.
  size_t slot = tag_slot(tag, add);
  if (slot == kTagSlots) return;
  // Relaxed order is enough because only the summed totals are read.
  pool_counts().live[count_row()][slot].fetch_add(add ? 1 : -1, std::memory_order_relaxed);
}

}  // namespace

// Zero bytes and requests above 2^40 fail with nullptr, and the cap keeps header plus bytes from
// overflowing. A tag of 0 is stored as kUntaggedPoolTag.
PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  if (bytes == 0 || bytes > (SIZE_T{1} << 40)) return nullptr;
  void* p = std::malloc(sizeof(PoolHeader) + bytes);
  if (!p) return nullptr;
  auto* h = static_cast<PoolHeader*>(p);
  h->magic = kPoolMagic;
  h->tag = tag ? tag : kUntaggedPoolTag;
  h->size = bytes;
  count_block(h->tag, true);
  // The caller gets the memory just past the header.
  return h + 1;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, kUntaggedPoolTag); }

// Recovers the header just before p, and a wrong magic stops the process. A given tag that differs
// from the stored one is only reported; the block is still uncounted under its stored tag, and a
// tag of 0 skips the check.
void ExFreePoolWithTag(PVOID p, ULONG tag) {
  if (!p) return;
  auto* h = static_cast<PoolHeader*>(p) - 1;
  if (h->magic != kPoolMagic) {
    std::fprintf(stderr, "jxplatform: ExFreePool of a block not from the pool (%p)\n", p);
    KeBugCheckEx(0xC2, 7, reinterpret_cast<ULONG_PTR>(p), 0, 0);
  }
  if (tag && tag != h->tag)
    std::fprintf(stderr, "jxplatform: ExFreePoolWithTag: tag %08X given for a block of tag %08X\n", tag, h->tag);
  count_block(h->tag, false);
  h->magic = 0;
  std::free(h);
}

void ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }

ULONG ExPoolTagAllocations(ULONG tag) {
  // Reads the tag's slot without creating one, then sums every row. A negative sum is reported as
  // 0.
  size_t slot = tag ? tag_slot(tag, false) : kTagSlots;  // blocks are never counted as tag 0
  if (slot == kTagSlots) return 0;
  LONG sum = 0;
  for (auto& row : pool_counts().live) sum += row[slot].load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<ULONG>(sum) : 0;
}

// ==== Time ============================================================================
void KeQuerySystemTime(PLARGE_INTEGER time) {
  FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  // Joins the FILETIME halves into one count of 100 ns units.
  time->QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime) {
  // Splits the value into FILETIME halves for conversion. If the conversion fails, the input is
  // returned unchanged.
  FILETIME in{static_cast<DWORD>(systemTime->QuadPart), static_cast<DWORD>(systemTime->QuadPart >> 32)}, out{};
  if (!win::FileTimeToLocalFileTime(&in, &out)) out = in;
  localTime->QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(out.dwHighDateTime) << 32) | out.dwLowDateTime);
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime) {
  FILETIME in{static_cast<DWORD>(localTime->QuadPart), static_cast<DWORD>(localTime->QuadPart >> 32)}, out{};
  if (!win::LocalFileTimeToFileTime(&in, &out)) out = in;
  systemTime->QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(out.dwHighDateTime) << 32) | out.dwLowDateTime);
}

ULONGLONG KeQueryInterruptTime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in 100 ns units: 2 s and 150 ns give 20000000 + 1 = 20000001.
  return static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// Prints the code and parameters, then aborts. bad_object relies on this function never returning.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  std::fprintf(stderr, "jxplatform: kernel stop %08X (%zx, %zx, %zx, %zx)\n", code, static_cast<size_t>(p1),
               static_cast<size_t>(p2), static_cast<size_t>(p3), static_cast<size_t>(p4));
  std::abort();
}

}  // namespace nt
