// Private parts of the kernel emulation shared by its source files.
#pragma once

#include <nt/kernel.h>

#include "object.h"

#include <sched.h>

#include <atomic>
#include <memory>
#include <string>

namespace nt::detail {

using win::detail::AcquireResult;
using win::detail::Waitable;

// Spin lock over a word (dispatcher states, KSPIN_LOCK).
inline void spin_acquire(std::atomic<uint32_t>& w) {
  for (unsigned n = 0; w.exchange(1, std::memory_order_acquire);) {
    if (++n > 64) __builtin_ia32_pause();
    if (n > 1024) sched_yield();
  }
}
inline void spin_release(std::atomic<uint32_t>& w) { w.store(0, std::memory_order_release); }

constexpr ULONG kDispatcherSignature = 0x4B444A58;  // "XJDK"
constexpr ULONG kTypeEvent = 1;
constexpr ULONG kTypeSemaphore = 2;
constexpr ULONG kTypeUserObject = 3;  // a user-mode waitable referenced by handle

// The state of a KEVENT or KSEMAPHORE, built in place inside its DISPATCHER_HEADER.
class DispatcherState final : public Waitable {
 public:
  DispatcherState(bool semaphore, bool manual, LONG count, LONG limit)
      : semaphore_(semaphore), manual_(manual), count_(count), limit_(limit) {}
  win::detail::ObjectKind Kind() const override {
    return semaphore_ ? win::detail::ObjectKind::Semaphore : win::detail::ObjectKind::Event;
  }
  std::atomic<uint32_t>& StateWord() override { return word_; }
  AcquireResult TryAcquire() override {
    LockState();
    AcquireResult r = AcquireLocked();
    UnlockState();
    return r;
  }
  bool IsSignalled() override { return count_.load(std::memory_order_acquire) > 0; }
  void LockState() override { spin_acquire(lock_); }
  void UnlockState() override { spin_release(lock_); }
  bool IsSignalledLocked() override { return count_.load(std::memory_order_relaxed) > 0; }
  AcquireResult AcquireLocked() override {
    LONG c = count_.load(std::memory_order_relaxed);
    if (c <= 0) return AcquireResult::NotSignalled;
    if (semaphore_) count_.store(c - 1, std::memory_order_relaxed);
    else if (!manual_) count_.store(0, std::memory_order_relaxed);
    return AcquireResult::Acquired;
  }

  // Events keep 1/0 in count.
  LONG Set(LONG value);      // returns the previous value; wakes waiters when now signalled
  LONG Release(LONG adjustment, bool* exceeded);
  LONG Read() { return count_.load(std::memory_order_acquire); }

 private:
  bool semaphore_;
  bool manual_;
  std::atomic<LONG> count_;
  LONG limit_;
  std::atomic<uint32_t> lock_{0};
  std::atomic<uint32_t> word_{0};
};

// The object body ObReferenceObjectByHandle gives for a user-mode event handle.
struct UserWaitableBody {
  DISPATCHER_HEADER Header;  // Type kTypeUserObject; Body holds a std::shared_ptr<Waitable>
};

// A waitable for any dispatcher object; nullptr when the object is not one.
std::shared_ptr<Waitable> WaitableOf(PVOID object);
// Makes body a user-waitable wrapper around object (placement into the header).
void InitUserWaitable(UserWaitableBody* body, std::shared_ptr<Waitable> object);
void DestroyUserWaitable(UserWaitableBody* body);

// 100 ns timeout of the kernel API to milliseconds for the layer's waits.
DWORD TimeoutToMs(PLARGE_INTEGER timeout);

}  // namespace nt::detail
