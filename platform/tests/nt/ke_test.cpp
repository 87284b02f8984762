// The executive: events, semaphores, waits, resources, pool tags, time, tokens.
#include <nt/kernel.h>
#include <win/sync.h>
#include <win/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace nt;

namespace {

// Converts milliseconds to a negative count of 100 ns units, the relative-timeout form. For
// example, 20 ms becomes -200000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

}  // namespace

TEST(NtExecutive, WaitAnyWithBothSignalledReturnsIndexZero) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, TRUE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  PVOID objects[] = {&a, &b};
  // With both signalled, WaitAny returns the lowest index and takes only that object.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_0);
  // Only the first was taken: the second is still signalled.
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 1);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_0 + 1);
  LARGE_INTEGER zero{};
  // A zero timeout polls; with both events now consumed, the wait times out.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
}

// Three waiters each wait up to 2 s. The 100 ms sleep lets them all start waiting before the event
// is set. Exactly one wakes, the other two time out, and the event stays unsignalled because the
// wake consumed it.
TEST(NtExecutive, AutoResetEventReleasesExactlyOneWaiter) {
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      LARGE_INTEGER t = relative_ms(2000);
      if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

// The threads may start waiting before or after the set, and either way they see the event,
// because a notification event stays set.
TEST(NtExecutive, NotificationEventReleasesEveryWaiterAndStaysSet) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0) ++woken;
    });
  // KeSetEvent returns the previous state: 0 at first, 1 on the second set. KeResetEvent also
  // returns the previous state, 1.
  EXPECT_EQ(KeSetEvent(&ev, IO_NO_INCREMENT, FALSE), 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(KeSetEvent(&ev, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&ev), 1);
}

TEST(NtExecutive, SemaphoreWaitTakesOneCount) {
  KSEMAPHORE sem;
  // Starts at count 0 with a limit of 2.
  KeInitializeSemaphore(&sem, 0, 2);
  EXPECT_EQ(KeReleaseSemaphore(&sem, SEMAPHORE_INCREMENT, 2, FALSE), 0);
  EXPECT_EQ(KeReleaseSemaphore(&sem, SEMAPHORE_INCREMENT, 1, FALSE), 2);  // past the limit: unchanged
  EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
  KEVENT stop;
  KeInitializeEvent(&stop, NotificationEvent, FALSE);
  PVOID objects[] = {&stop, &sem};
  LARGE_INTEGER zero{};
  // With the stop event unset, the poll takes one semaphore count and returns index 1, leaving a
  // count of 1.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), 1);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
  KeSetEvent(&stop, 0, FALSE);
  // The stop event comes first even while the semaphore still has a count.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), 0);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
}

// With the event unset, WaitAll times out after 20 ms and takes nothing, so the semaphore keeps
// its count of 1. Once the event is set, one wait takes both.
TEST(NtExecutive, WaitAllTakesEveryObjectOrNone) {
  KEVENT a;
  KSEMAPHORE s;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeSemaphore(&s, 1, 5);
  PVOID objects[] = {&a, &s};
  LARGE_INTEGER t = relative_ms(20);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&s), 1);
  KeSetEvent(&a, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateSemaphore(&s), 0);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
}

// A zero-filled event that never went through KeInitializeEvent is refused, and so is a wait on
// zero objects.
TEST(NtExecutive, UninitialisedObjectIsRefused) {
  KEVENT ev{};
  PVOID objects[] = {&ev};
  EXPECT_EQ(KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KeWaitForMultipleObjects(0, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST(NtExecutive, ResourceIsSharedOrExclusiveAndRecursiveForItsOwner) {
  ERESOURCE r;
  ExInitializeResourceLite(&r);
  // The owner holds the resource three times, twice exclusive and once shared, so it takes three
  // releases before another thread can get it.
  EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));
  EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));
  EXPECT_TRUE(ExAcquireResourceSharedLite(&r, TRUE));
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&r));
  // Passing Wait as FALSE makes the other thread fail at once instead of blocking.
  std::thread([&] {
    EXPECT_FALSE(ExAcquireResourceSharedLite(&r, FALSE));
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r, FALSE));
  }).join();
  ExReleaseResourceLite(&r);
  ExReleaseResourceLite(&r);
  ExReleaseResourceLite(&r);
  EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&r));

  EXPECT_TRUE(ExAcquireResourceSharedLite(&r, TRUE));
  std::atomic<bool> gotExclusive{false};
  std::thread other([&] {
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r, FALSE));  // shared with shared
    ExReleaseResourceLite(&r);
    // The 50 ms sleep gives this thread time to block here; the check after it shows the exclusive
    // wait has not ended while the shared hold remains.
    ExAcquireResourceExclusiveLite(&r, TRUE);  // waits for the first thread's shared hold
    gotExclusive = true;
    ExReleaseResourceLite(&r);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gotExclusive.load());
  ExReleaseResourceLite(&r);
  other.join();
  EXPECT_TRUE(gotExclusive.load());
  ExDeleteResourceLite(&r);
}

TEST(NtExecutive, PoolCountsPerTag) {
  constexpr ULONG tag = 0x774E6350;
  ULONG before = ExPoolTagAllocations(tag);
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 10, tag);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 20, tag);
  PVOID c = ExAllocatePool(NonPagedPool, 5);
  ASSERT_TRUE(a && b && c);
  // Only the two tagged allocations count; the untagged ExAllocatePool does not.
  EXPECT_EQ(ExPoolTagAllocations(tag), before + 2);
  // A zero-byte request returns null and is not counted.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 0, tag), nullptr);
  // Freeing with tag 0 still releases the count of an allocation made with the tag.
  ExFreePoolWithTag(a, 0);
  ExFreePoolWithTag(b, tag);
  ExFreePool(c);
  // Freeing null is accepted.
  ExFreePool(nullptr);
  EXPECT_EQ(ExPoolTagAllocations(tag), before);
}

TEST(NtExecutive, SystemAndLocalTime) {
  LARGE_INTEGER now, local, back;
  KeQuerySystemTime(&now);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // Joins the two 32-bit halves of the FILETIME into one 100 ns count.
  LONGLONG userNow = static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // Kernel time is read first, so it is at most the user-mode time and less than 60 s behind it;
  // the bound is 10000000 units per second times 60.
  EXPECT_LE(now.QuadPart, userNow);
  EXPECT_GT(now.QuadPart, userNow - 10000000LL * 60);
  ExSystemTimeToLocalTime(&now, &local);
  EXPECT_EQ(local.QuadPart, now.QuadPart);  // tests run with TZ=UTC
  ExLocalTimeToSystemTime(&local, &back);
  EXPECT_EQ(back.QuadPart, now.QuadPart);
}

TEST(NtTokens, StaleAndForgedTokensResolveToInvalid) {
  int a = 1, b = 2;
  ULONG live = TokenLiveCount();
  ULONG ta = TokenCreate(TokenKind::KernelObject, &a, sizeof a);
  ASSERT_NE(ta, 0u);
  EXPECT_EQ(TokenResolve(TokenKind::KernelObject, ta), &a);
  EXPECT_EQ(TokenResolve(TokenKind::UserAddress, ta), nullptr);  // other kind
  // A range one byte past the object's size is refused.
  EXPECT_EQ(TokenResolve(TokenKind::KernelObject, ta, 0, sizeof a + 1), nullptr);
  // An offset equal to the size with length 0 yields the one-past-the-end address.
  EXPECT_EQ(TokenResolve(TokenKind::KernelObject, ta, sizeof a, 0), reinterpret_cast<char*>(&a) + sizeof a);
  EXPECT_TRUE(TokenDelete(ta));
  EXPECT_FALSE(TokenDelete(ta));
  EXPECT_EQ(TokenResolve(TokenKind::KernelObject, ta), nullptr);  // stale
  // The slot is reused with a new generation: the old token still names nothing.
  ULONG tb = TokenCreate(TokenKind::KernelObject, &b, sizeof b);
  ASSERT_NE(tb, 0u);
  EXPECT_NE(tb, ta);
  EXPECT_EQ(TokenResolve(TokenKind::KernelObject, ta), nullptr);
  EXPECT_EQ(TokenResolve(TokenKind::KernelObject, tb), &b);
  // Zero, one, all ones, a single flipped bit and the next value all fail to resolve.
  for (ULONG forged : {0u, 1u, 0xFFFFFFFFu, tb ^ 0x100000u, tb + 1})
    EXPECT_EQ(TokenResolve(TokenKind::KernelObject, forged), nullptr) << forged;
  // A null address yields the invalid token 0.
  EXPECT_EQ(TokenCreate(TokenKind::KernelObject, nullptr, 4), 0u);
  TokenDelete(tb);
  EXPECT_EQ(TokenLiveCount(), live);
}
