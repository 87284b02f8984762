#include "win/handle_internal.h"

#include <win/error.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace win::detail {

namespace {

// Slots are reused lowest-first, like Windows; 4 * slot keeps the low two bits free for the
// tags some callers put there.
constexpr size_t kMaxHandles = 1u << 24;

struct HandleTable {
  std::shared_mutex lock;  // every call on a handle looks it up: lookups share the lock
  std::vector<std::shared_ptr<KernelObject>> slots{1};  // slot 0 is never used
  std::vector<size_t> free;
  size_t open = 0;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // never destroyed: handles may be closed during exit
  return *t;
}

size_t slot_of(HANDLE handle) {
  auto v = reinterpret_cast<uintptr_t>(handle);
  if (v == 0 || (v & 3) != 0 || v > 4 * kMaxHandles) return 0;
  return v / 4;
}

}  // namespace

void set_invalid_handle_error() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE alloc_handle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = table();
  std::lock_guard g(t.lock);
  size_t slot;
  if (!t.free.empty()) {
    auto it = std::min_element(t.free.begin(), t.free.end());
    slot = *it;
    *it = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kMaxHandles) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    slot = t.slots.size();
    t.slots.emplace_back();
  }
  object->handles_.fetch_add(1, std::memory_order_relaxed);
  t.slots[slot] = std::move(object);
  ++t.open;
  return reinterpret_cast<HANDLE>(slot * 4);
}

std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
  HandleTable& t = table();
  size_t slot = slot_of(handle);
  {
    std::shared_lock g(t.lock);
    if (slot != 0 && slot < t.slots.size() && t.slots[slot]) return t.slots[slot];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> release_handle(HANDLE handle) {
  HandleTable& t = table();
  size_t slot = slot_of(handle);
  std::lock_guard g(t.lock);
  if (slot == 0 || slot >= t.slots.size() || !t.slots[slot]) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(t.slots[slot]);
  t.slots[slot].reset();
  t.free.push_back(slot);
  --t.open;
  return object;
}

size_t open_handle_count() {
  HandleTable& t = table();
  std::shared_lock g(t.lock);
  return t.open;
}

void wake_waiters(std::atomic<uint32_t>& word, bool shared) {
  word.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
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
