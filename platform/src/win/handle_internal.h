// The layer's kernel objects and the per-process handle table.
//
// Every Win32 handle the layer gives out is an index into one table (value = 4 * slot, never 0,
// so it fits the 32-bit fields that store handles). A slot holds a shared reference: an object
// lives while a handle to it is open or an operation on it is in flight.
#pragma once

#include <win/handle.h>

#include <atomic>
#include <memory>
#include <vector>

namespace win::detail {

class KernelObject;
HANDLE alloc_handle(std::shared_ptr<KernelObject> object);

enum class ObjectKind {
  File,
  Find,
  Event,
  Mutex,
  Semaphore,
  Thread,
  Process,
  Mapping,
  ChangeNotification,
  CompletionPort,
  Device,
  Service,
  Other,
};

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject() = default;
  virtual ObjectKind Kind() const = 0;
  // Called when the last handle to the object is closed (the cleanup of Windows; the object
  // itself may live on while an operation holds it). Files drop their share modes here.
  virtual void OnLastHandleClosed() {}

 private:
  friend HANDLE alloc_handle(std::shared_ptr<KernelObject> object);
  friend BOOL win::CloseHandle(HANDLE handle);
  std::atomic<uint32_t> handles_{0};
};

// Puts the object in the table; returns nullptr (last error ERROR_TOO_MANY_OPEN_FILES) when full.
HANDLE alloc_handle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or nullptr with last error ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle);
// Takes the object out of the table; nullptr if the handle was not open.
std::shared_ptr<KernelObject> release_handle(HANDLE handle);
// Number of open handles (tests look for leaks with it).
size_t open_handle_count();

void set_invalid_handle_error();

// The object behind a handle if it has the given kind; otherwise nullptr and ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle, ObjectKind kind) {
  auto object = lookup_handle(handle);
  if (!object) return nullptr;
  if (object->Kind() != kind) {
    set_invalid_handle_error();
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// ---- Waitable objects ----------------------------------------------------
// A waitable keeps a 32-bit word that changes (and is futex-woken) whenever the object may have
// become signalled. Waiters snapshot the words, try to acquire, then futex-wait on the snapshots,
// so several objects (also in shared memory of other processes) can be waited on together.
enum class AcquireResult { NotSignalled, Acquired, Abandoned };

class Waitable : public KernelObject {
 public:
  virtual std::atomic<uint32_t>& StateWord() = 0;
  // True when StateWord lives in memory shared with other processes.
  virtual bool StateWordShared() const { return false; }
  // Takes the object for the calling thread if it is signalled (resets an auto-reset event,
  // takes one semaphore count, owns a mutex).
  virtual AcquireResult TryAcquire() = 0;
  // Tests without taking (wait-all first tests every object).
  virtual bool IsSignalled() = 0;
  // Milliseconds between re-checks for states that change without a wake (an owner that died);
  // INFINITE when every change wakes the word.
  virtual DWORD PollIntervalMs() const { return INFINITE; }

  // Wait-all takes every object's state lock (in LockOrder order, so two waiters in different
  // processes never deadlock), tests all with IsSignalledLocked, and only then acquires all with
  // AcquireLocked, so no two waiters both take the same count. Objects whose state only ever
  // goes from unsignalled to signalled (threads, processes) need no lock.
  virtual void LockState() {}
  virtual void UnlockState() {}
  virtual bool IsSignalledLocked() { return IsSignalled(); }
  virtual AcquireResult AcquireLocked() { return TryAcquire(); }
  // Objects in shared memory sort by the identity of their file, which every process sees alike;
  // private ones by address. Equal keys mean the same object.
  struct LockKey {
    uint64_t major;
    uint64_t minor;
    bool operator<(const LockKey& o) const { return major != o.major ? major < o.major : minor < o.minor; }
    bool operator==(const LockKey& o) const { return major == o.major && minor == o.minor; }
  };
  virtual LockKey LockOrder() const { return {0, reinterpret_cast<uintptr_t>(this)}; }
  // The access right a wait needs (SYNCHRONIZE) is checked by objects that carry access masks.
  virtual bool MayWait() const { return true; }
};

// Bumps the word and wakes every futex waiter on it. A private word's top bit says a waiter may
// sleep on it (set by the waiter, cleared by the wake); without it no wake is needed.
constexpr uint32_t kWordWaiting = 0x80000000u;
void wake_waiters(std::atomic<uint32_t>& word, bool shared);

// WaitForMultipleObjects on objects instead of handles (the layer's own waits: kernel
// emulation, completion ports). Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT,
// or WAIT_FAILED with ERROR_INVALID_PARAMETER (none, more than 64, one object twice in a wait-all).
DWORD wait_for_waitables(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds);

// Signalled once and for ever: thread and process objects.
class Latch : public Waitable {
 public:
  explicit Latch(ObjectKind kind) : kind_(kind) {}
  ObjectKind Kind() const override { return kind_; }
  std::atomic<uint32_t>& StateWord() override { return word_; }
  AcquireResult TryAcquire() override { return IsSignalled() ? AcquireResult::Acquired : AcquireResult::NotSignalled; }
  bool IsSignalled() override { return set_.load(std::memory_order_acquire); }
  void Set() {
    set_.store(true, std::memory_order_release);
    wake_waiters(word_, false);
  }

 private:
  ObjectKind kind_;
  std::atomic<bool> set_{false};
  std::atomic<uint32_t> word_{0};
};

}  // namespace win::detail
