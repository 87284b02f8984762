#include "win/handle_internal.h"
#include "win/slot_table.h"

#include <win/error.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <queue>
#include <shared_mutex>
#include <vector>

namespace win::detail {

namespace {

// Slots are reused lowest-first (among those a thread freed), like Windows; 4 * slot keeps the
// low two bits free for the tags some callers put there.
constexpr size_t kMaxHandles = (1u << 24) - 1;

// A lookup shares the slot's lock: every transfer of a drive looks up the same few handles from
// many threads at once. (An atomic shared_ptr spins on one lock bit, and a holder preempted on a
// busy machine keeps every other lookup spinning.)
struct Slot {
  std::shared_mutex lock;
  std::shared_ptr<KernelObject> object;
};
using LowestFirst = std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>>;

struct HandleTable {
  SlotTable<Slot, LowestFirst, kMaxHandles> slots;
  std::atomic<size_t> open{0};
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // never destroyed: handles may be closed during exit
  return *t;
}

size_t slot_of(HANDLE handle) {
  auto v = reinterpret_cast<uintptr_t>(handle);
  if (v == 0 || (v & 3) != 0 || v / 4 > kMaxHandles) return 0;
  return v / 4;
}

}  // namespace

void set_invalid_handle_error() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE alloc_handle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = table();
  const size_t slot = t.slots.Take();
  if (!slot) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  object->handles_.fetch_add(1, std::memory_order_relaxed);
  {
    Slot* s = t.slots.Find(slot);
    std::unique_lock g(s->lock);
    s->object = std::move(object);
  }
  t.open.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<HANDLE>(slot * 4);
}

std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
  if (Slot* s = table().slots.Find(slot_of(handle))) {
    std::shared_lock g(s->lock);
    if (s->object) return s->object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> release_handle(HANDLE handle) {
  HandleTable& t = table();
  const size_t slot = slot_of(handle);
  Slot* s = t.slots.Find(slot);
  if (!s) return nullptr;
  // Only one closer takes the object out: a second close of the handle finds the slot empty.
  std::shared_ptr<KernelObject> object;
  {
    std::unique_lock g(s->lock);
    object.swap(s->object);
  }
  if (!object) return nullptr;
  t.slots.Give(slot);
  t.open.fetch_sub(1, std::memory_order_relaxed);
  return object;
}

size_t open_handle_count() { return table().open.load(std::memory_order_relaxed); }

void wake_waiters(std::atomic<uint32_t>& word, bool shared) {
  if (shared) {  // other processes' waiters do not say they wait
    word.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return;
  }
  // Most signals find nobody asleep (an event per transfer): the call is saved for those that do.
  uint32_t old = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(old, ((old & ~kWordWaiting) + 1) & ~kWordWaiting, std::memory_order_acq_rel)) {
  }
  if (old & kWordWaiting)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace win::detail

namespace win {

BOOL CloseHandle(HANDLE handle) {
  auto object = detail::release_handle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) object->OnLastHandleClosed();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = detail::lookup_handle(source);
  if (!object) return FALSE;
  HANDLE h = detail::alloc_handle(object);
  if (!h) return FALSE;
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  *target = h;
  return TRUE;
}

}  // namespace win
