/*
 * Tests the layer's synchronisation objects (events, semaphores, mutexes, thread and process
 * handles) through WaitForSingleObject and WaitForMultipleObjects. A test-only ChildProcess latch
 * wraps a native child started by the jxtest harness; a detached thread sets it when the child
 * exits, so process handles can be mixed into waits with the rest. Many checks first store the
 * sentinel 0xdeadbeef as the last error to show that successful calls leave it alone and failing
 * ones replace it with a specific code. Waits expected to succeed are bounded by kSyncLiveness, so
 * a hang fails the test instead of blocking the run.
 */
#include "win/handle_internal.h"

#include <win/error.h>
#include <win/mapping.h>
#include <win/string.h>
#include <win/sync.h>
#include <win/thread.h>

#include <gtest/gtest.h>

#include "jxtest.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace win;

namespace {

// Timeout in milliseconds for waits that should succeed: long enough not to flake, short enough to
// turn a hang into a failure.
constexpr DWORD kSyncLiveness = 10000;

// Until processes can be created through the layer: a native child wrapped in a process object
// that becomes signalled when the child ends.
class ChildProcess : public detail::Latch {
 public:
  // The Process kind lets the handle table treat this latch as a waitable process object.
  ChildProcess() : Latch(detail::ObjectKind::Process) {}
  // Stays -1 until the watcher thread stores the child's exit status, which happens before the
  // latch is set.
  std::atomic<int> exit_code{-1};
};

// The detached thread holds its own shared_ptr, so the object outlives a CloseHandle on the
// returned handle; the exit code is stored before Set, so any waiter woken by the handle can
// already read it.
HANDLE wrap_child(pid_t pid) {
  auto process = std::make_shared<ChildProcess>();
  std::thread([process, pid] {
    process->exit_code = jxtest::WaitChild(pid);
    process->Set();
  }).detach();
  return detail::alloc_handle(process);
}

// Child body: returns 0 only if the named event opens and becomes signalled within kSyncLiveness,
// 2 if the name cannot be opened, 3 on timeout; the parent expects 0.
JX_CHILD(wait_for_named_event) {
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, Utf8ToUtf16(args.at(0)).c_str());
  if (!go) return 2;
  return WaitForSingleObject(go, kSyncLiveness) == WAIT_OBJECT_0 ? 0 : 3;
}

// The rows cover all four combinations of manual or auto reset and initially set or clear.
TEST(Event, ManualAndAutoReset) {
  struct Row {
    const char* label;
    BOOL manual;
    BOOL initial;
  } rows[] = {{"auto, clear", FALSE, FALSE}, {"auto, set", FALSE, TRUE}, {"manual, clear", TRUE, FALSE},
              {"manual, set", TRUE, TRUE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    HANDLE e = CreateEventW(nullptr, row.manual, row.initial, nullptr);
    ASSERT_NE(e, nullptr);
    // A successful creation sets the last error to 0, so the sentinel must be gone.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(e, 0), row.initial ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    SetLastError(0xdeadbeef);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));  // setting twice counts once
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // The wait just above consumed an auto-reset event, so this one times out; a manual-reset
    // event stays signalled.
    EXPECT_EQ(WaitForSingleObject(e, 0), row.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    CloseHandle(e);
  }
}

TEST(Event, SetFromAnotherThreadWakesTheWaiter) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread setter([&] {
    // The delay makes it likely that the main thread is already blocked in its INFINITE wait, so a
    // real wake-up is exercised.
    Sleep(30);
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(e);
}

TEST(Event, WrongHandles) {
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  // The semaphore is a live handle of the wrong kind; it, a closed handle, null and
  // INVALID_HANDLE_VALUE must all fail with ERROR_INVALID_HANDLE.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), sem, closed, INVALID_HANDLE_VALUE}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ResetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  CloseHandle(sem);
}

TEST(Semaphore, CountsUpToItsMaximum) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
  ASSERT_NE(s, nullptr);
  LONG previous = -77;
  SetLastError(0xdeadbeef);
  // 1 + 2 reaches the maximum of 3 exactly, so the release succeeds and reports the old count 1.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);

  previous = -77;
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));  // would be 4
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(GetLastError(), 298u);
  // A refused release leaves the previous-count output untouched and the count unchanged.
  EXPECT_EQ(previous, -77);
  // Three waits drain the count of 3 that the refused release did not change.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;  // still 3
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);

  SetLastError(0xdeadbeef);
  // From 0, releasing 4 would pass the maximum of 3, so nothing is added.
  EXPECT_FALSE(ReleaseSemaphore(s, 4, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // changed nothing
  // The count is back at 3; zero and negative release counts must be rejected as bad parameters.
  EXPECT_TRUE(ReleaseSemaphore(s, 3, nullptr));
  for (LONG bad : {0, -1}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReleaseSemaphore(s, bad, &previous));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  CloseHandle(s);
}

TEST(Semaphore, BadCreationArguments) {
  struct Row {
    LONG initial, maximum;
  } rows[] = {{-1, 1}, {0, 0}, {2, 1}, {0, -5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.initial << "/" << row.maximum);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateSemaphoreW(nullptr, row.initial, row.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // 0x7FFFFFFF is the largest LONG; one release reaches it exactly, and one more must be refused
  // rather than wrap.
  HANDLE big = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(ReleaseSemaphore(big, 0x7FFFFFFF, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(big, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(big);
}

TEST(Mutex, RecursiveForTheOwnerOnly) {
  // Created owned, then waited on again by the same thread, the mutex is held with a recursion
  // count of 2.
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner: count 2
  // Runs on a fresh thread and joins it before returning, so r and releaseError are written; it
  // first tries to release a mutex it does not own, then tries to acquire it for 20 ms and
  // releases it again if it succeeded, leaving the mutex free.
  auto other_gets = [&](DWORD* releaseError) {
    DWORD r;
    std::thread([&] {
      SetLastError(0xdeadbeef);
      EXPECT_FALSE(ReleaseMutex(m));
      *releaseError = GetLastError();
      r = WaitForSingleObject(m, 20);
      if (r == WAIT_OBJECT_0) ReleaseMutex(m);
    }).join();
    return r;
  };
  DWORD error = 0;
  EXPECT_EQ(other_gets(&error), WAIT_TIMEOUT);
  EXPECT_EQ(error, ERROR_NOT_OWNER);
  // The count drops from 2 to 1; the main thread still owns the mutex, so the other thread still
  // times out.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(other_gets(&error), WAIT_TIMEOUT);
  SetLastError(0xdeadbeef);
  // The count reaches 0, so the next other_gets can take the mutex.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_EQ(other_gets(&error), WAIT_OBJECT_0);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReleaseMutex(m));  // released once too often
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST(Mutex, AbandonedWhenItsOwnerThreadEnds) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // The thread takes the free mutex with a zero timeout and ends without releasing it; its exit
  // code is that wait result.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }, m, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kSyncLiveness), WAIT_OBJECT_0);
  DWORD code;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  // The next waiter receives the mutex with WAIT_ABANDONED_0, which still grants ownership.
  EXPECT_EQ(WaitForSingleObject(m, kSyncLiveness), WAIT_ABANDONED_0);
  // This makes the recursion count 2, so two releases succeed and a third fails.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // now ours, normally
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(m);
}

// The owner thread takes the mutex, signals owned, then ends while the main thread is already
// waiting, so the abandonment must wake that sleeping wait.
TEST(Mutex, AbandonedWakesASleepingWaiter) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(m, 0);
    SetEvent(owned);
    Sleep(50);
  });
  ASSERT_EQ(WaitForSingleObject(owned, kSyncLiveness), WAIT_OBJECT_0);
  HANDLE both[] = {owned, m};
  // The offset 1 names the mutex, the abandoned object's index in both.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kSyncLiveness), WAIT_ABANDONED_0 + 1);
  owner.join();
  // The abandoned wait made the main thread the owner, so it must release.
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(owned);
}

TEST(Wait, MixesEventSemaphoreThreadAndProcessLowestIndexFirst) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 5, nullptr);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread stays blocked on the manual-reset gate; its handle becomes signalled only when it
  // ends.
  HANDLE thread = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(p, kSyncLiveness); },
                               gate, 0, nullptr);
  // The event is named so the child process can open it by name.
  HANDLE childGo = CreateEventW(nullptr, TRUE, FALSE, u"child-go");
  HANDLE process = wrap_child(jxtest::SpawnChild("wait_for_named_event", {"child-go"}));
  ASSERT_NE(process, nullptr);
  HANDLE all[] = {event, sem, thread, process};

  SetLastError(0xdeadbeef);
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_TIMEOUT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 60), WAIT_TIMEOUT);
  // A timeout must actually wait its full length before reporting WAIT_TIMEOUT.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);

  // Several signalled: the lowest index is taken, and only that one.
  EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_TRUE(SetEvent(event));
  // The auto-reset event at index 0 is taken first and consumed; the next wait takes the
  // semaphore's single count at index 1.
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 0);
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_TIMEOUT);

  // The process ends: index 3 while the thread still runs.
  SetEvent(childGo);
  // The child sees child-go and exits, the watcher sets the latch, and index 3 wins while index 2
  // is still running.
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, kSyncLiveness), WAIT_OBJECT_0 + 3);
  // An exit code of 0 confirms the child opened the named event and saw it set.
  EXPECT_EQ(std::static_pointer_cast<ChildProcess>(detail::lookup_handle(process))->exit_code.load(), 0);
  // The thread ends: index 2 comes first from now on, and threads stay signalled.
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(thread, kSyncLiveness), WAIT_OBJECT_0);
  // The thread and process handles both stay signalled and are not consumed, so the lower index 2
  // wins every time.
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(event);
  // The event at index 0 is again ahead of the thread; once it is consumed, index 2 returns.
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 0);
  EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);

  // Wait-all: not all signalled takes nothing.
  SetEvent(event);
  // The semaphore has no count, so wait-all times out and must not take the event.
  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // the event was left set
  SetEvent(event);
  ReleaseSemaphore(sem, 2, nullptr);
  // With all four signalled, wait-all consumes one unit from each consumable object: the event is
  // reset and the semaphore drops from 2 to 1.
  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, kSyncLiveness), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);    // taken
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);     // one of two counts taken
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

  for (HANDLE h : {event, sem, gate, thread, childGo, process}) CloseHandle(h);
}

TEST(Wait, WaitAllWakesWhenTheLastObjectComes) {
  // a is manual-reset and already set; the wait-all must still block until b gets its count from
  // the other thread.
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE b = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  std::thread releaser([&] {
    Sleep(30);
    ReleaseSemaphore(b, 1, nullptr);
  });
  HANDLE both[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kSyncLiveness), WAIT_OBJECT_0);
  releaser.join();
  CloseHandle(a);
  CloseHandle(b);
}

// Many wait-all waiters compete for one auto-reset event: each set lets exactly one through.
TEST(Wait, WaitAllIsAtomic) {
  // token is auto-reset and set once per round; open is manual-reset and stays set; each waiter
  // adds its own semaphore, full at 1000.
  HANDLE token = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE open = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  std::atomic<int> partial{0};  // counts taken without the token
  for (int i = 0; i < 4; ++i) {
    HANDLE mine = CreateSemaphoreW(nullptr, 1000, 1000, nullptr);
    waiters.emplace_back([&, mine] {
      HANDLE set[] = {token, open, mine};
      int got = 0;
      while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
        // A successful wait-all must take the token and one semaphore count together.
        if (WaitForMultipleObjects(3, set, TRUE, 20) == WAIT_OBJECT_0) {
          taken.fetch_add(1);
          ++got;
        }
      }
      // After stop, the remaining counts are drained; if they differ from 1000 minus the
      // successful waits, some wait took a count without completing, which partial records.
      int left = 0;
      while (WaitForSingleObject(mine, 0) == WAIT_OBJECT_0) ++left;
      if (left != 1000 - got) partial.fetch_add(1);
      CloseHandle(mine);
    });
  }
  constexpr int kRounds = 200;
  for (int round = 1; round <= kRounds; ++round) {
    // One set per round, then wait until taken reaches round; ASSERT_EQ fails if no waiter got
    // through or if two did.
    SetEvent(token);
    auto until = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
    while (taken.load() < round && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(taken.load(), round);
  }
  // The extra delay leaves time for any stray extra taker to show up in the final count.
  Sleep(30);
  EXPECT_EQ(taken.load(), kRounds);
  SetEvent(stop);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(partial.load(), 0);
  for (HANDLE h : {token, open, stop}) CloseHandle(h);
}

TEST(Wait, SixtyFourHandles) {
  std::vector<HANDLE> events;
  // 65 events are created so the last one can prove that 65 handles are rejected.
  for (int i = 0; i < 65; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetEvent(events[63]);
  // 64 is the largest accepted count; only index 63 is set, so wait-any returns it.
  EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
  // Indices 0 to 62 are clear, so wait-all times out at once.
  EXPECT_EQ(WaitForMultipleObjects(64, events.data(), TRUE, 0), WAIT_TIMEOUT);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WaitForMultipleObjects(65, events.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Wait, Failures) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // A mapping is a live handle that cannot be waited on, so it must fail like an invalid one.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  struct Row {
    const char* label;
    std::vector<HANDLE> handles;
    BOOL all;
    DWORD error;
  } rows[] = {
      {"null", {nullptr}, FALSE, ERROR_INVALID_HANDLE},
      {"closed", {closed}, FALSE, ERROR_INVALID_HANDLE},
      {"pseudo", {INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
      {"not waitable", {mapping}, FALSE, ERROR_INVALID_HANDLE},
      {"bad after good", {event, closed}, FALSE, ERROR_INVALID_HANDLE},
      {"same twice in wait-all", {event, event}, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    // Every row fails as a whole with WAIT_FAILED and a specific last error, even when valid
    // handles come before the bad one.
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(row.handles.size()), row.handles.data(), row.all, 0),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0xdeadbeef);
  // A count of zero is a parameter error even though the handle is valid.
  EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE twice[] = {event, event};
  // The same handle twice is rejected only for wait-all; wait-any returns the first index.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);  // allowed for wait-any
  CloseHandle(event);
  CloseHandle(mapping);
}

}  // namespace
