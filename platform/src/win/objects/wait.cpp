// Waits on any mix of waitable objects, private or shared with other processes.
//
// A waiter snapshots every object's state word, tries to acquire, and when that fails sleeps on
// all snapshots at once (futex_waitv), so any state change (which bumps its word and wakes)
// ends the sleep; then it tries again. Objects whose state can change without a wake (a mutex
// whose owner died) ask for a re-check interval.
#include "win/handle_internal.h"

#include <win/error.h>
#include <win/sync.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace win {

namespace {

using detail::AcquireResult;
using detail::Waitable;

struct WaitvEntry {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
constexpr long kSysFutexWaitv = 449;
constexpr uint32_t kFutex2Size32 = 0x02;
constexpr uint32_t kFutex2Private = 128;

constexpr uint64_t kNsPerMs = 1000000;

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

// Sleeps until a word differs from its snapshot, a wake, or wakeAtNs (UINT64_MAX: no limit).
void sleep_on(const std::vector<std::shared_ptr<Waitable>>& objects, const std::vector<uint32_t>& snapshots,
              uint64_t wakeAtNs) {
  std::vector<WaitvEntry> entries(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    entries[i].val = snapshots[i];
    entries[i].uaddr = reinterpret_cast<uintptr_t>(&objects[i]->StateWord());
    entries[i].flags = kFutex2Size32 | (objects[i]->StateWordShared() ? 0 : kFutex2Private);
    entries[i].reserved = 0;
  }
  timespec at;
  timespec* timeout = nullptr;
  if (wakeAtNs != UINT64_MAX) {
    at.tv_sec = static_cast<time_t>(wakeAtNs / 1000000000);
    at.tv_nsec = static_cast<long>(wakeAtNs % 1000000000);
    timeout = &at;
  }
  // A wake gives the index of the word that woke it: any of them, not just the first.
  if (syscall(kSysFutexWaitv, entries.data(), entries.size(), 0, timeout, CLOCK_MONOTONIC) >= 0) return;
  if (errno != EAGAIN && errno != ETIMEDOUT && errno != EINTR) {
    // Kernels before 5.16 (ENOSYS): poll rather than spin.
    timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

DWORD result_code(AcquireResult r, DWORD index) {
  return r == AcquireResult::Abandoned ? WAIT_ABANDONED_0 + index : WAIT_OBJECT_0 + index;
}

// One attempt of a wait-all: every object at once or none.
bool try_acquire_all(const std::vector<std::shared_ptr<Waitable>>& objects, const std::vector<size_t>& lockOrder,
                     DWORD* result) {
  for (size_t i : lockOrder) objects[i]->LockState();
  bool all = true;
  for (const auto& object : objects) {
    if (!object->IsSignalledLocked()) {
      all = false;
      break;
    }
  }
  DWORD abandoned = WAIT_FAILED;
  if (all) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->AcquireLocked() == AcquireResult::Abandoned && abandoned == WAIT_FAILED)
        abandoned = static_cast<DWORD>(i);
    }
  }
  for (auto it = lockOrder.rbegin(); it != lockOrder.rend(); ++it) objects[*it]->UnlockState();
  if (all) *result = abandoned == WAIT_FAILED ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
  return all;
}

}  // namespace

DWORD detail::wait_for_waitables(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll,
                               DWORD milliseconds) {
  if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const uint64_t deadline = milliseconds == INFINITE ? UINT64_MAX : monotonic_ns() + milliseconds * kNsPerMs;
  DWORD poll = INFINITE;
  for (const auto& object : objects) poll = std::min(poll, object->PollIntervalMs());

  std::vector<size_t> lockOrder;
  if (waitAll) {
    lockOrder.resize(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) lockOrder[i] = i;
    std::sort(lockOrder.begin(), lockOrder.end(),
              [&](size_t a, size_t b) { return objects[a]->LockOrder() < objects[b]->LockOrder(); });
    for (size_t i = 1; i < lockOrder.size(); ++i) {
      if (objects[lockOrder[i]]->LockOrder() == objects[lockOrder[i - 1]]->LockOrder()) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice
        return WAIT_FAILED;
      }
    }
  }

  std::vector<uint32_t> snapshots(objects.size());
  for (;;) {
    for (size_t i = 0; i < objects.size(); ++i)
      snapshots[i] = objects[i]->StateWord().load(std::memory_order_acquire);
    if (waitAll) {
      DWORD result;
      if (try_acquire_all(objects, lockOrder, &result)) return result;
    } else {
      for (size_t i = 0; i < objects.size(); ++i) {
        AcquireResult r = objects[i]->TryAcquire();
        if (r != AcquireResult::NotSignalled) return result_code(r, static_cast<DWORD>(i));
      }
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    uint64_t now = monotonic_ns();
    if (now >= deadline) return WAIT_TIMEOUT;
    uint64_t wakeAt = deadline;
    if (poll != INFINITE) wakeAt = std::min(wakeAt, now + poll * kNsPerMs);
    // Say so on each private word before sleeping; a word that moved since its snapshot means
    // the object changed: try again at once.
    bool moved = false;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->StateWordShared()) continue;
      const uint32_t was = objects[i]->StateWord().fetch_or(detail::kWordWaiting, std::memory_order_acq_rel);
      moved |= (was | detail::kWordWaiting) != (snapshots[i] | detail::kWordWaiting);
      snapshots[i] = was | detail::kWordWaiting;
    }
    if (moved) continue;
    sleep_on(objects, snapshots, wakeAt);
  }
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = std::dynamic_pointer_cast<Waitable>(detail::lookup_handle(handles[i]));
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!object->MayWait()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return detail::wait_for_waitables(objects, waitAll && count > 1, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

}  // namespace win
