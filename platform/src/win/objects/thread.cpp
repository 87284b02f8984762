/*
 * Emulates Windows threads on pthreads. CreateThread makes a ThreadObject latch and hands it, with
 * the routine, to thread_main in a heap StartBlock, then waits until the new thread publishes its
 * kernel thread id. The new thread stays at a suspend gate until ResumeThread drops the count to
 * zero. It then runs the routine and stores the return value as the exit code, and a guard sets
 * the latch on every way out, ExitThread included. Priorities are only recorded here. TLS slots
 * live in per-thread vectors whose values are checked against a process-wide generation per index.
 */
#include "win/handle_internal.h"

#include <win/error.h>
#include <win/thread.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace win {

namespace {

// A thread made by CreateThread; signalled (as a Latch) when it ends.
class ThreadObject : public detail::Latch {
 public:
  ThreadObject() : Latch(detail::ObjectKind::Thread) {}

  // Stays STILL_ACTIVE until the routine returns or ExitThread stores a code; GetExitCodeThread
  // reads it only once the latch is signalled.
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  // 0 means not yet published: CreateThread blocks on this atomic until thread_main stores
  // gettid().
  std::atomic<int> tid{0};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

  // The predicate form also covers a Resume that ran before this wait began, and spurious wakeups.
  void WaitResumed() {
    std::unique_lock g(lock_);
    resumed_.wait(g, [&] { return suspend_count_ == 0; });
  }
  // Called only before pthread_create, so no lock is taken; the count is at most 1, so one
  // ResumeThread starts the thread.
  void SetSuspended() { suspend_count_ = 1; }
  // Returns the count before the call, as ResumeThread does: 1 means it was suspended and now
  // runs, 0 means it was already running; the count never drops below zero.
  DWORD Resume() {
    std::lock_guard g(lock_);
    DWORD previous = suspend_count_;
    if (suspend_count_ > 0 && --suspend_count_ == 0) resumed_.notify_all();
    return previous;
  }

 private:
  std::mutex lock_;
  std::condition_variable resumed_;
  DWORD suspend_count_ = 0;
};

// Allocated by CreateThread; thread_main takes ownership on success, CreateThread deletes it if
// pthread_create fails. The shared_ptr keeps the object alive while the thread runs even after
// every handle is closed.
struct StartBlock {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// Null on threads not made by CreateThread, such as the main thread.
thread_local ThreadObject* t_current = nullptr;
thread_local int t_priority = THREAD_PRIORITY_NORMAL;  // threads not made by CreateThread

// Ends the thread object also when the thread leaves through ExitThread (pthread_exit unwinds).
struct FinishGuard {
  ThreadObject* object;
  ~FinishGuard() { object->Set(); }
};

void* thread_main(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  std::shared_ptr<ThreadObject> self = start->object;
  t_current = self.get();
  // The release store plus notify wakes CreateThread's tid.wait(0). The id is published before
  // WaitResumed, so a suspended thread still reports its id.
  self->tid.store(static_cast<int>(gettid()), std::memory_order_release);
  self->tid.notify_all();
  FinishGuard finish{self.get()};
  self->WaitResumed();
  DWORD code = start->routine(start->parameter);
  // finish is destroyed before self at scope exit, so Set runs after this store while the object
  // is still alive; a waiter that sees the latch signalled reads the final code.
  self->exit_code.store(code, std::memory_order_release);
  return nullptr;
}

// The thread object of a handle (also the GetCurrentThread pseudo handle: returns nullptr with
// *pseudo set, for threads not made by CreateThread too).
std::shared_ptr<ThreadObject> thread_of(HANDLE thread, bool* pseudo) {
  *pseudo = false;
  if (thread == GetCurrentThread()) {
    *pseudo = true;
    // The Latch base yields a shared_ptr that is cast back down to the ThreadObject.
    return t_current ? std::static_pointer_cast<ThreadObject>(t_current->shared_from_this()) : nullptr;
  }
  // Handles of other kinds cast to null and give ERROR_INVALID_HANDLE.
  auto object = std::dynamic_pointer_cast<ThreadObject>(detail::lookup_handle(thread));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

bool valid_priority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  // Set before the thread exists, so it cannot pass WaitResumed first.
  if (creationFlags & CREATE_SUSPENDED) object->SetSuspended();
  // The handle is allocated before the thread starts, so a failed allocation never leaves a
  // running thread behind.
  HANDLE handle = detail::alloc_handle(object);
  if (!handle) return nullptr;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached: nothing joins; the end is seen through the latch.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    // Rounds up to a multiple of 64 KiB: 100000 → 165535 & ~65535 = 131072.
    size = (size + 65535) & ~size_t{65535};
    pthread_attr_setstacksize(&attr, size);
  }
  auto* block = new StartBlock{object, start, parameter};
  pthread_t native;
  int err = pthread_create(&native, &attr, thread_main, block);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete block;
    // Drops the handle's reference; the object is freed when `object` goes out of scope.
    CloseHandle(handle);
    SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32(err));
    return nullptr;
  }
  object->tid.wait(0, std::memory_order_acquire);
  if (threadId) *threadId = static_cast<DWORD>(object->tid.load(std::memory_order_acquire));
  return handle;
}

DWORD ResumeThread(HANDLE thread) {
  bool pseudo;
  auto object = thread_of(thread, &pseudo);
  if (pseudo) return 0;  // the calling thread runs, so it is not suspended
  if (!object) return static_cast<DWORD>(-1);
  return object->Resume();
}

void ExitThread(DWORD exitCode) {
  // On a thread not made by CreateThread no code is recorded; pthread_exit unwinds, so
  // thread_main's FinishGuard still sets the latch.
  if (t_current) t_current->exit_code.store(exitCode, std::memory_order_release);
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  bool pseudo;
  auto object = thread_of(thread, &pseudo);
  if (!object && !pseudo) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pseudo) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  *exitCode = object->IsSignalled() ? object->exit_code.load(std::memory_order_acquire) : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  // Computed once per thread on first call; it matches the id CreateThread returned, as both come
  // from gettid().
  thread_local DWORD id = static_cast<DWORD>(gettid());
  return id;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  bool pseudo;
  auto object = thread_of(thread, &pseudo);
  if (!object && !pseudo) return FALSE;
  if (!valid_priority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A pseudo handle on a CreateThread thread uses its object; t_priority holds the value only for
  // other threads.
  if (object) object->priority.store(priority);
  else t_priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  bool pseudo;
  auto object = thread_of(thread, &pseudo);
  if (!object && !pseudo) return THREAD_PRIORITY_ERROR_RETURN;
  return object ? object->priority.load() : t_priority;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

DWORD SleepEx(DWORD milliseconds, BOOL) {
  // 0 yields the rest of the time slice and INFINITE never returns; the alertable flag is ignored.
  if (milliseconds == 0) {
    sched_yield();
    return 0;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  // 1500 ms becomes {1 s, 500000000 ns}. nanosleep writes the time left into `left`, so a sleep
  // cut short by EINTR resumes for only the remainder.
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

// ---- Thread-local storage ------------------------------------------------------
// A slot's generation changes on every TlsAlloc and TlsFree, so values stored under an earlier
// allocation of the index read as NULL in every thread, as Windows clears them on TlsFree.
namespace {

// Valid indexes are 0 to kTlsSlots - 1; TlsAlloc hands out the lowest free one.
constexpr DWORD kTlsSlots = 1088;

struct TlsTable {
  std::mutex lock;
  bool used[kTlsSlots] = {};
  // Atomic so TlsGetValue and TlsSetValue read it without taking the lock.
  std::atomic<uint64_t> generation[kTlsSlots] = {};
};

TlsTable& tls_table() {
  static TlsTable* t = new TlsTable;  // never destroyed: threads may still run at exit
  return *t;
}

struct TlsValue {
  LPVOID value = nullptr;
  uint64_t generation = 0;
};
// Per thread; grows only in TlsSetValue, to the highest index that thread has set.
thread_local std::vector<TlsValue> t_tls;

}  // namespace

DWORD TlsAlloc() {
  TlsTable& t = tls_table();
  std::lock_guard g(t.lock);
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (!t.used[i]) {
      t.used[i] = true;
      // Generation goes 0 → 1 on the first alloc, 2 on free, 3 on the next alloc; a value stored
      // under 1 then mismatches and reads NULL.
      t.generation[i].fetch_add(1);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  TlsTable& t = tls_table();
  std::lock_guard g(t.lock);
  // Freeing an index twice fails here.
  if (index >= kTlsSlots || !t.used[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t.used[index] = false;
  t.generation[index].fetch_add(1);
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Cleared so a NULL that was really stored can be told apart from a failure.
  SetLastError(ERROR_SUCCESS);
  // A thread that never set this index reads NULL.
  if (index >= t_tls.size()) return nullptr;
  const TlsValue& v = t_tls[index];
  return v.generation == tls_table().generation[index].load() ? v.value : nullptr;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= t_tls.size()) t_tls.resize(index + 1);
  // Tagged with the current generation, so a later TlsFree or TlsAlloc of the index makes it read
  // as NULL.
  t_tls[index] = {value, tls_table().generation[index].load()};
  return TRUE;
}

}  // namespace win
