/*
 * Exercises the thread, thread-local storage, interlocked and critical-section functions of the
 * win layer using real threads. Thread start routines are free functions or capture-less lambdas
 * that get their data through the LPVOID argument. Every wait that must end uses kThreadLiveness,
 * so a thread that never finishes fails the test instead of hanging it. Failure checks preset a
 * sentinel last error. The exclusion tests add up increments from four threads, so a lost update
 * shows as a total below 80000.
 */
#include <win/error.h>
#include <win/sync.h>
#include <win/thread.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using namespace win;

namespace {

constexpr DWORD kThreadLiveness = 10000;  // ms: a wait that must end, long enough never to fire

// Returns the pointer argument's numeric value as the exit code, so passing 42 must give exit code
// 42.
DWORD return_value(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Sets the pointed-to flag when destroyed, which shows whether a thread's stack frames were
// unwound.
struct Flag {
  bool* set;
  ~Flag() { *set = true; }
};

void exit_deep(DWORD code) { ExitThread(code); }

// Exits with code 7 from a call one frame down, so the return of 1 is never reached. The test
// expects f's destructor to have run.
DWORD exit_through_exit_thread(LPVOID p) {
  Flag f{static_cast<bool*>(p)};
  exit_deep(7);
  return 1;
}

TEST(Thread, ExitCodeComesFromReturnOrExitThread) {
  HANDLE t = CreateThread(nullptr, 0, return_value, reinterpret_cast<LPVOID>(42), 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kThreadLiveness), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  DWORD code = 0xdeadbeef;
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  CloseHandle(t);

  bool unwound = false;
  t = CreateThread(nullptr, 0, exit_through_exit_thread, &unwound, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kThreadLiveness), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(unwound);
  CloseHandle(t);
}

// Gives exit code 5 if the event is signalled within the limit, and 6 if the wait ends any other
// way.
DWORD wait_for_event(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), kThreadLiveness) == WAIT_OBJECT_0 ? 5 : 6; }

TEST(Thread, StillActiveWhileRunning) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // A running thread reports STILL_ACTIVE, whose value must be 259.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(code, 259u);
  // The thread is blocked on an unset manual-reset event, so both short waits time out.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, kThreadLiveness), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(t);
  CloseHandle(go);
}

// The fields are atomic because the new thread writes them while the test thread reads them.
struct SuspendProbe {
  std::atomic<bool> ran{false};
  std::atomic<DWORD> id{0};
};

DWORD record_run(LPVOID p) {
  auto* probe = static_cast<SuspendProbe*>(p);
  probe->id = GetCurrentThreadId();
  probe->ran = true;
  return 0;
}

TEST(Thread, CreateSuspendedRunsOnlyAfterResume) {
  SuspendProbe probe;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, record_run, &probe, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  // The id comes back through the out parameter even though the thread has not run yet.
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(probe.ran);
  // ResumeThread returns the suspend count from before the call. That is 1 for a thread created
  // suspended, then 0 once it is no longer suspended, even after it has exited.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, kThreadLiveness), WAIT_OBJECT_0);
  EXPECT_TRUE(probe.ran);
  EXPECT_EQ(probe.id.load(), id);
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
}

TEST(Thread, RunsOnWhenItsHandleIsClosedAtOnce) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Closing the handle right after creation must not stop the thread, which still signals done
  // after 20 ms.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD {
        Sleep(20);
        SetEvent(static_cast<HANDLE>(p));
        return 0;
      },
      done, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_EQ(WaitForSingleObject(done, kThreadLiveness), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST(Thread, IdsAreSystemThreadIds) {
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  std::set<DWORD> ids{GetCurrentThreadId()};
  std::vector<HANDLE> threads;
  // Sized before any thread starts, so each thread's pointer into it stays valid.
  std::vector<DWORD> reported(8);
  for (int i = 0; i < 8; ++i) {
    DWORD id;
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD {
          *static_cast<DWORD*>(p) = GetCurrentThreadId();
          return 0;
        },
        &reported[i], 0, &id);
    ASSERT_NE(t, nullptr);
    ids.insert(id);
    threads.push_back(t);
  }
  // Eight new ids plus the main thread's give nine distinct values.
  EXPECT_EQ(ids.size(), 9u);
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_EQ(WaitForSingleObject(threads[i], kThreadLiveness), WAIT_OBJECT_0);
    // Each thread's own GetCurrentThreadId must be one of the ids CreateThread reported.
    EXPECT_TRUE(ids.count(reported[i]));
    CloseHandle(threads[i]);
  }
}

TEST(Thread, LargeStackSizeIsHonoured) {
  // A 4 MiB reservation must hold the 2 MiB local array. Writing its first and last bytes touches
  // both ends, and the exit code is 1 + 2 = 3.
  HANDLE t = CreateThread(
      nullptr, 4 << 20, [](LPVOID) -> DWORD {
        volatile char big[2 << 20];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        return big[0] + big[sizeof big - 1];
      },
      nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kThreadLiveness), WAIT_OBJECT_0);
  DWORD code;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 3u);
  CloseHandle(t);
}

TEST(Thread, BadArguments) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A null handle, a made-up handle value and a valid event that is not a thread are each rejected
  // with ERROR_INVALID_HANDLE, and the exit-code output stays untouched.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x7770), event}) {
    DWORD code = 0xdeadf00d;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(code, 0xdeadf00du);
    SetLastError(0xdeadbeef);
    // ResumeThread signals failure with (DWORD)-1.
    EXPECT_EQ(ResumeThread(h), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  CloseHandle(event);
  SetLastError(0xdeadbeef);
  // A null start routine is refused.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Thread, PriorityIsRememberedOnly) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
  // A new thread starts at normal priority. Only the read-back of a stored value is checked here,
  // not any scheduling effect.
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
  // 3 is not among the accepted priority values.
  EXPECT_FALSE(SetThreadPriority(t, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The current-thread pseudo-handle is accepted for both setting and reading.
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
  SetEvent(go);
  WaitForSingleObject(t, kThreadLiveness);
  CloseHandle(t);
  CloseHandle(go);
}

TEST(Thread, SleepWaitsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  // SleepEx returns 0 when nothing interrupted the alertable wait.
  EXPECT_EQ(SleepEx(1, TRUE), 0u);
  Sleep(0);
  EXPECT_TRUE(SwitchToThread());
}

TEST(Tls, ValuesArePerThreadAndClearedByFree) {
  DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // tells a stored NULL from a failure
  int a = 0, b = 0;
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(TlsSetValue(index, &a));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_EQ(TlsGetValue(index), &a);
  // The other thread sees its own slot, null at first, and its store does not reach this thread.
  std::thread([&] {
    EXPECT_EQ(TlsGetValue(index), nullptr);
    TlsSetValue(index, &b);
    EXPECT_EQ(TlsGetValue(index), &b);
  }).join();
  EXPECT_EQ(TlsGetValue(index), &a);

  EXPECT_TRUE(TlsFree(index));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(TlsFree(index));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Freeing clears the slot, so the reused index reads null even though &a was stored there
  // before.
  DWORD again = TlsAlloc();
  ASSERT_EQ(again, index);  // lowest free index
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);

  SetLastError(0xdeadbeef);
  // An index far beyond any allocated one is rejected.
  EXPECT_EQ(TlsGetValue(100000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(TlsSetValue(100000, &a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Tls, RunsOutOfIndexes) {
  std::vector<DWORD> taken;
  // Allocates until exhaustion, with the 5000 cap stopping a runaway loop, then frees every index
  // so later tests can allocate.
  for (;;) {
    DWORD i = TlsAlloc();
    if (i == TLS_OUT_OF_INDEXES) break;
    taken.push_back(i);
    ASSERT_LT(taken.size(), 5000u);
  }
  EXPECT_GE(taken.size(), 64u);
  for (DWORD i : taken) EXPECT_TRUE(TlsFree(i));
}

TEST(Interlocked, ReturnValues) {
  volatile LONG v = 5;
  // Increment and decrement return the new value, while exchange, exchange-add and
  // compare-exchange return the old one. Traced: 5 to 6 to 5, exchange to 9 returns 5, and adding
  // 3 returns 9 and leaves 12.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  v = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&v), static_cast<LONG>(0x80000000));  // wraps like Windows
}

TEST(Interlocked, NoLostUpdates) {
  volatile LONG v = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) InterlockedIncrement(&v);
    });
  for (auto& t : threads) t.join();
  // Four threads each add 20000.
  EXPECT_EQ(v, 80000);
}

TEST(CriticalSection, IsRecursiveAndOwnedByThread) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // Two Enters and one TryEnter leave the owner three levels deep, so another thread stays out
  // until all three are left.
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // Tries from a separate thread, leaves at once if it got in, and reports whether it could.
  auto other_can_enter = [&] {
    BOOL got = FALSE;
    std::thread([&] {
      got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
    }).join();
    return got != FALSE;
  };
  EXPECT_FALSE(other_can_enter());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(other_can_enter());
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(other_can_enter());
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  // Spin counts of 0 and 4000 must both give exclusion.
  for (DWORD spin : {0u, 4000u}) {
    SCOPED_TRACE(spin);
    CRITICAL_SECTION cs;
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, spin));
    long counter = 0;  // plain: only the section protects it
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int j = 0; j < 20000; ++j) {
          EnterCriticalSection(&cs);
          // Nested entry keeps recursion in play under contention.
          EnterCriticalSection(&cs);
          long seen = counter;
          // The occasional yield between read and write widens the window in which an update would
          // be lost if exclusion failed.
          if (j % 1000 == 0) std::this_thread::yield();
          counter = seen + 1;
          LeaveCriticalSection(&cs);
          LeaveCriticalSection(&cs);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
  }
}

}  // namespace
