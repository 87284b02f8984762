/*
 * Tests named events, mutexes, semaphores and file mappings through the win layer's Win32-style
 * calls, first inside one process and then across child processes. In-process tests check how
 * names resolve to objects, how long objects live, and what access each handle carries.
 * Cross-process tests register child entry points with JX_CHILD, start them with
 * jxtest::SpawnChild, coordinate through further named events and semaphores, and read each
 * child's verdict from its exit code via jxtest::WaitChild. Before most calls the last error is
 * set to 0xdeadbeef, so a check can tell whether the call cleared it, set it, or left it alone.
 */
#include <win/error.h>
#include <win/mapping.h>
#include <win/string.h>
#include <win/sync.h>
#include <win/thread.h>

#include <gtest/gtest.h>

#include "jxtest.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

using namespace win;

namespace {

// Timeout in milliseconds for every wait that depends on another thread or process, so a peer that
// never signals turns into WAIT_TIMEOUT and a failed check or nonzero exit code instead of a hang.
constexpr DWORD kLiveness = 10000;

// Child arguments arrive as UTF-8 strings, and the W functions need UTF-16 names.
std::u16string w(const std::string& s) { return Utf8ToUtf16(s); }

// ---- In one process ---------------------------------------------------------------

TEST(NamedObject, SecondCreateSharesTheObject) {
  // A create that makes a new object must clear the sentinel to 0, while a successful open further
  // down must leave it untouched.
  SetLastError(0xdeadbeef);
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"shared-event");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  SetLastError(0xdeadbeef);
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"shared-event");  // arguments of an existing object are ignored
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // b reports nonsignaled even though its own call asked for an initially set auto-reset event,
  // because it reaches a's object.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // still manual reset
  SetLastError(0xdeadbeef);
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"shared-event");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  ResetEvent(c);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);

  // a and c are two handles to the same event, and a wait-all over them is refused rather than
  // counting the object twice.
  HANDLE twice[] = {a, c};
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);  // one object through two handles
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : {a, b, c}) CloseHandle(h);
}

// A named object lives while any handle to it is open, and its name is freed when the last handle
// closes.
TEST(NamedObject, GoneWithItsLastHandle) {
  HANDLE s = CreateSemaphoreW(nullptr, 2, 5, u"short-lived");
  HANDLE t = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"short-lived");
  ASSERT_NE(t, nullptr);
  // Takes one of the two initial counts, leaving one.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  CloseHandle(s);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // alive through t
  // The count is now zero.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  ReleaseSemaphore(t, 1, nullptr);
  CloseHandle(t);
  SetLastError(0xdeadbeef);
  // After t, the last handle, is closed, the name no longer resolves even though a count was just
  // returned.
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"short-lived"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0xdeadbeef);
  s = CreateSemaphoreW(nullptr, 0, 1, u"short-lived");
  EXPECT_EQ(GetLastError(), 0u);
  // Initial count 0 here, not the count the old object held, proves a new object was made.
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // a fresh object
  CloseHandle(s);
}

// "Global\" and "Local\" prefixes resolve to the plain name's object, while other spellings are
// distinct names.
TEST(NamedObject, PrefixesAndCase) {
  HANDLE plain = CreateMutexW(nullptr, FALSE, u"Prefixed");
  ASSERT_NE(plain, nullptr);
  for (const char16_t* alias : {u"Global\\Prefixed", u"Local\\Prefixed"}) {
    SetLastError(0xdeadbeef);
    HANDLE h = CreateMutexW(nullptr, FALSE, alias);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
  }
  // Case counts everywhere, including in the prefix ("global\" is not a prefix), and
  // "Global\Local\Prefixed" is not reduced to the plain name.
  for (const char16_t* other : {u"prefixed", u"PREFIXED", u"global\\Prefixed", u"Global\\Local\\Prefixed"}) {
    SCOPED_TRACE(Utf16ToUtf8(other));
    SetLastError(0xdeadbeef);
    HANDLE h = CreateMutexW(nullptr, FALSE, other);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(h);
  }
  CloseHandle(plain);
}

TEST(NamedObject, AnyCharacterUpToMaxPath) {
  std::u16string longName(MAX_PATH, u'x');
  // Same length as longName but differs in the last character, so a match must compare the full
  // MAX_PATH characters.
  std::u16string longOther = std::u16string(MAX_PATH - 1, u'x') + u'y';
  // Slashes, backslashes, dots, wildcards and non-ASCII are all plain name characters, and "A" and
  // "a" are separate names.
  std::vector<std::u16string> names = {u"a/b",  u"a\\b",     u".",          u"..",    u"%0041", u"A",
                                       u"a",    u"\u00fc\u20ac", u"with space", u"*?<>|:\"", u"{5A2AABB6-09C8-4cbd}",
                                       u"@#$x", longName,     longOther,     u"o-a"};
  std::vector<HANDLE> handles;
  for (const auto& name : names) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    SetLastError(0xdeadbeef);
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), 0u);  // all distinct
    handles.push_back(h);
  }
  for (const auto& name : names) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
  }
  // One character past MAX_PATH is rejected outright instead of being truncated into a clash with
  // longName.
  std::u16string tooLong(MAX_PATH + 1, u'x');
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  for (HANDLE h : handles) CloseHandle(h);
}

// Events, mutexes, semaphores and mappings share one namespace, so a name held by an event can be
// neither created nor opened as another kind.
TEST(NamedObject, OneNamespaceForAllKinds) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"taken-name");
  ASSERT_NE(event, nullptr);
  struct Row {
    const char* label;
    // Captureless lambdas convert to this plain function pointer.
    HANDLE (*make)();
  } rows[] = {
      {"mutex", [] { return CreateMutexW(nullptr, FALSE, u"taken-name"); }},
      {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, u"taken-name"); }},
      {"mapping",
       [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"taken-name"); }},
      {"open mutex", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"taken-name"); }},
      {"open semaphore", [] { return OpenSemaphoreW(SYNCHRONIZE, FALSE, u"taken-name"); }},
      {"open mapping", [] { return OpenFileMappingW(FILE_MAP_READ, FALSE, u"taken-name"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(row.make(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // The failed attempts must not have changed the event's state.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // untouched
  CloseHandle(event);
}

// A missing name gives ERROR_FILE_NOT_FOUND, while a null or empty name gives
// ERROR_INVALID_PARAMETER, for events, mutexes and mappings alike.
TEST(NamedObject, OpenFailures) {
  struct Row {
    const char* label;
    const char16_t* name;
    DWORD error;
  } rows[] = {{"missing", u"never-created", ERROR_FILE_NOT_FOUND},
              {"null", nullptr, ERROR_INVALID_PARAMETER},
              {"empty", u"", ERROR_INVALID_PARAMETER}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, row.name), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, row.name), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, row.name), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
  }
}

// Each opened handle carries only the rights it asked for: SYNCHRONIZE allows waiting but not
// setting, and EVENT_MODIFY_STATE allows the reverse.
TEST(NamedObject, OpenedHandlesHaveOnlyTheirAccess) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"guarded");
  HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"guarded");
  HANDLE setOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"guarded");
  ASSERT_NE(waitOnly, nullptr);
  ASSERT_NE(setOnly, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SetEvent(setOnly));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);

  HANDLE s = CreateSemaphoreW(nullptr, 0, 1, u"guarded-sem");
  HANDLE sWait = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"guarded-sem");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReleaseSemaphore(sWait, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // GENERIC_ALL includes the modify right that SYNCHRONIZE lacks.
  HANDLE sAll = OpenSemaphoreW(GENERIC_ALL, FALSE, u"guarded-sem");
  EXPECT_TRUE(ReleaseSemaphore(sAll, 1, nullptr));
  for (HANDLE h : {e, waitOnly, setOnly, s, sWait, sAll}) CloseHandle(h);
}

// Initial ownership goes only to the creator, and a second create with TRUE just opens the
// existing mutex.
TEST(NamedObject, InitialOwnerOnlyForTheCreator) {
  HANDLE mine = CreateMutexW(nullptr, TRUE, u"owned-once");
  ASSERT_NE(mine, nullptr);
  std::thread([] {
    SetLastError(0xdeadbeef);
    HANDLE h = CreateMutexW(nullptr, TRUE, u"owned-once");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // The main thread still owns the mutex, so the helper thread cannot take it.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
  }).join();
  EXPECT_TRUE(ReleaseMutex(mine));
  CloseHandle(mine);
}

// ---- Across processes ----------------------------------------------------------------

JX_CHILD(race_create_mutex) {
  // Arguments are the mutex name, then the start event, the done semaphore and the finish event.
  // All children block on start so their creates collide. The exit code is 0 if this child made
  // the mutex, 1 if it found it already existing, and 20 to 24 on a setup failure or timeout.
  HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, w(args.at(1)).c_str());
  HANDLE done = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, w(args.at(2)).c_str());
  HANDLE finish = OpenEventW(SYNCHRONIZE, FALSE, w(args.at(3)).c_str());
  if (!start || !done || !finish) return 20;
  if (WaitForSingleObject(start, kLiveness) != WAIT_OBJECT_0) return 21;
  SetLastError(0xdeadbeef);
  HANDLE m = CreateMutexW(nullptr, FALSE, w(args.at(0)).c_str());
  DWORD error = GetLastError();
  if (!m) return 22;
  // Keeping m open until finish means neither child can close the object and let the other make a
  // second "new" one.
  ReleaseSemaphore(done, 1, nullptr);
  if (WaitForSingleObject(finish, kLiveness) != WAIT_OBJECT_0) return 23;
  CloseHandle(m);
  return error == ERROR_ALREADY_EXISTS ? 1 : error == 0 ? 0 : 24;
}

// Each of the 20 rounds races two children, and sorting the exit codes demands exactly one creator
// (0) and one opener (1), whichever child wins.
TEST(NamedObjectProcesses, RaceToCreateGivesExactlyOneNewObject) {
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, u"race-start");
  HANDLE done = CreateSemaphoreW(nullptr, 0, 2, u"race-done");
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, u"race-finish");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Both events are manual reset, so they must be cleared each round or the new children would
    // pass start and finish at once.
    ResetEvent(start);
    ResetEvent(finish);
    std::vector<std::string> args = {"Global\\race-mutex", "race-start", "race-done", "race-finish"};
    pid_t a = jxtest::SpawnChild("race_create_mutex", args);
    pid_t b = jxtest::SpawnChild("race_create_mutex", args);
    SetEvent(start);
    EXPECT_EQ(WaitForSingleObject(done, kLiveness), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(done, kLiveness), WAIT_OBJECT_0);
    SetEvent(finish);
    int codes[] = {jxtest::WaitChild(a), jxtest::WaitChild(b)};
    std::sort(codes, codes + 2);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 1);
  }
  for (HANDLE h : {start, done, finish}) CloseHandle(h);
}

// Creates an object, reports ready, then waits to be killed.
JX_CHILD(hold_until_killed) {
  // Arguments are the kind, the name and the ready event. Handles are never closed, so the objects
  // live exactly as long as the process. A mutex is made owned, an event set, and a mapping filled
  // with 0xAB.
  const std::string& kind = args.at(0);
  std::u16string name = w(args.at(1));
  if (kind == "mutex") {
    if (!CreateMutexW(nullptr, TRUE, name.c_str())) return 30;
  } else if (kind == "event") {
    if (!CreateEventW(nullptr, TRUE, TRUE, name.c_str())) return 30;
  } else {
    // Any kind other than "mutex" or "event" takes this branch.
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
    auto* p = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    if (!p) return 30;
    std::memset(p, 0xAB, 8192);
  }
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, w(args.at(2)).c_str());
  if (!ready) return 31;
  SetEvent(ready);
  // The child is expected to be killed first, so exit code 32 means it was not.
  Sleep(60000);
  return 32;
}

// Spawns a hold_until_killed child and waits up to kLiveness for it to set holder-ready, then
// returns its pid.
pid_t start_holder(const char* kind, const char* name) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"holder-ready");
  pid_t pid = jxtest::SpawnChild("hold_until_killed", {kind, name, "holder-ready"});
  EXPECT_EQ(WaitForSingleObject(ready, kLiveness), WAIT_OBJECT_0);
  CloseHandle(ready);
  return pid;
}

TEST(NamedObjectProcesses, ObjectsOfAKilledLastHolderAreGone) {
  pid_t event = start_holder("event", "killed-event");
  pid_t mapping = start_holder("mapping", "killed-mapping");
  HANDLE probe = OpenEventW(SYNCHRONIZE, FALSE, u"killed-event");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(WaitForSingleObject(probe, 0), WAIT_OBJECT_0);
  CloseHandle(probe);
  kill(event, SIGKILL);
  kill(mapping, SIGKILL);
  // WaitChild reports death by a signal as 128 plus the signal number.
  EXPECT_EQ(jxtest::WaitChild(event), 128 + SIGKILL);
  EXPECT_EQ(jxtest::WaitChild(mapping), 128 + SIGKILL);

  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"killed-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0xdeadbeef);
  // The name is free, so this create must report a new object (error 0) rather than
  // ERROR_ALREADY_EXISTS.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"killed-event");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the new object's state, not the dead one's

  SetLastError(0xdeadbeef);
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, u"killed-mapping");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* p = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // A fresh anonymous-backed mapping reads as zeros, not the holder's 0xAB bytes.
  EXPECT_TRUE(std::all_of(p, p + 8192, [](unsigned char c) { return c == 0; }));
  UnmapViewOfFile(p);
  CloseHandle(m);
  CloseHandle(e);
}

TEST(NamedObjectProcesses, MutexOfAKilledOwnerIsAbandoned) {
  pid_t owner = start_holder("mutex", "killed-mutex");
  SetLastError(0xdeadbeef);
  // The owner is alive, so TRUE grants nothing, the 50 ms wait times out, and the release fails.
  HANDLE m = CreateMutexW(nullptr, TRUE, u"killed-mutex");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(m));
  kill(owner, SIGKILL);
  // Before the child is reaped (a zombie) and with a waiter already asleep.
  EXPECT_EQ(WaitForSingleObject(m, kLiveness), WAIT_ABANDONED_0);
  EXPECT_EQ(jxtest::WaitChild(owner), 128 + SIGKILL);
  // The abandoned wait already made this thread the owner, so this wait acquires it recursively.
  // That is why two releases succeed and the third fails.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  CloseHandle(m);
}

// Uses an auto-reset event as a lock: a successful wait takes it and SetEvent hands it back. The
// separate read, optional yield and write lose increments if two holders ever overlap. Yielding
// every 64 turns widens that window. Exit code 0 on success, 40 to 42 on a failure.
JX_CHILD(count_under_event_lock) {
  HANDLE m = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, w(args.at(0)).c_str());
  HANDLE lock = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, w(args.at(1)).c_str());
  if (!m || !lock) return 40;
  auto* counter = static_cast<volatile uint32_t*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!counter) return 41;
  int n = std::stoi(args.at(2));
  for (int i = 0; i < n; ++i) {
    if (WaitForSingleObject(lock, kLiveness) != WAIT_OBJECT_0) return 42;
    uint32_t seen = *counter;
    if (i % 64 == 0) sched_yield();
    *counter = seen + 1;
    SetEvent(lock);
  }
  UnmapViewOfFile(const_cast<uint32_t*>(counter));
  return 0;
}

// The lock starts set and auto-resets, so exactly one child passes each wait. Two children of 3000
// turns each must leave the counter at 6000.
TEST(NamedObjectProcesses, AutoResetEventAsALock) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"counter-map");
  HANDLE lock = CreateEventW(nullptr, FALSE, TRUE, u"counter-lock");
  auto* counter = static_cast<volatile uint32_t*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(counter, nullptr);
  constexpr int kEach = 3000;
  pid_t a = jxtest::SpawnChild("count_under_event_lock", {"counter-map", "counter-lock", std::to_string(kEach)});
  pid_t b = jxtest::SpawnChild("count_under_event_lock", {"counter-map", "counter-lock", std::to_string(kEach)});
  EXPECT_EQ(jxtest::WaitChild(a), 0);
  EXPECT_EQ(jxtest::WaitChild(b), 0);
  EXPECT_EQ(*counter, 2u * kEach);
  EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);  // left set by the last holder
  UnmapViewOfFile(const_cast<uint32_t*>(counter));
  CloseHandle(m);
  CloseHandle(lock);
}

// Arguments are the semaphore, the event, the ready event and the phase event. The wait-any must
// wake through the semaphore (index 1), and the wait-all then needs both a second count and the
// set event. Exit code 0 only if both waits end as expected.
JX_CHILD(wait_named_semaphore) {
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, w(args.at(0)).c_str());
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, w(args.at(1)).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, w(args.at(2)).c_str());
  HANDLE phase = OpenEventW(EVENT_MODIFY_STATE, FALSE, w(args.at(3)).c_str());
  if (!s || !e || !ready || !phase) return 50;
  HANDLE both[] = {e, s};
  SetEvent(ready);
  DWORD any = WaitForMultipleObjects(2, both, FALSE, kLiveness);
  SetEvent(phase);
  DWORD all = WaitForMultipleObjects(2, both, TRUE, kLiveness);
  return any == WAIT_OBJECT_0 + 1 && all == WAIT_OBJECT_0 ? 0 : 51;
}

TEST(NamedObjectProcesses, ReleaseWakesAWaiterInAnotherProcess) {
  HANDLE s = CreateSemaphoreW(nullptr, 0, 2, u"cross-sem");
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"cross-event");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"cross-ready");
  HANDLE phase = CreateEventW(nullptr, TRUE, FALSE, u"cross-phase");
  pid_t child = jxtest::SpawnChild("wait_named_semaphore", {"cross-sem", "cross-event", "cross-ready", "cross-phase"});
  ASSERT_EQ(WaitForSingleObject(ready, kLiveness), WAIT_OBJECT_0);
  Sleep(50);  // most likely asleep in its wait by now; the checks hold either way
  EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  // The second count and the event come only after the wait-any has returned, so it can
  // only have been satisfied by the semaphore.
  EXPECT_EQ(WaitForSingleObject(phase, kLiveness), WAIT_OBJECT_0);
  // This second count is consumed by the child's wait-all, which is why the semaphore reads empty
  // afterwards, while the manual-reset event stays set.
  EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(jxtest::WaitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(ready);
  CloseHandle(phase);
  CloseHandle(s);
  CloseHandle(e);
}

}  // namespace
