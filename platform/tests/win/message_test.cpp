/*
 * Tests window messages between processes: message ids from RegisterWindowMessageW, PostMessageW
 * to windows made by detail::create_message_window, and BroadcastSystemMessageW. Each window hands
 * messages to a callback that runs apart from the posting thread; Inbox collects those calls under
 * a lock and lets the test wait for a count of them. Child processes run the JX_CHILD bodies and
 * pass window handles back as decimal text in files. A window has a socket under the runtime
 * folder named after its handle, which tests inspect to see a dead window's socket removed.
 */
#include "helpers/procs_util.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/message.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

using namespace win;

namespace {

// One delivered message as the callback saw it, with record holding a copy of the bytes lParam
// pointed at during the callback, so tests can compare them after delivery.
struct Received {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::vector<unsigned char> record;  // the DEV_BROADCAST record of a device event
};

// Collects what a window receives.
class Inbox {
 public:
  // The callback captures this, so the Inbox must outlive the window it is given to. For
  // WM_DEVICECHANGE with a nonzero lParam it copies dbch_size bytes from the header, so the record
  // is as long as the header claims.
  detail::MessageDelivery Deliver() {
    return [this](HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
      Received r{hwnd, msg, w, l, {}};
      if (msg == WM_DEVICECHANGE && l) {
        auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
        r.record.assign(reinterpret_cast<const unsigned char*>(hdr),
                        reinterpret_cast<const unsigned char*>(hdr) + hdr->dbch_size);
      }
      std::lock_guard g(lock_);
      got_.push_back(std::move(r));
      // Wakes WaitFor, which rechecks the count under the same lock.
      cv_.notify_all();
    };
  }
  // Waits until `count` messages have arrived (60 s at most); returns what arrived.
  std::vector<Received> WaitFor(size_t count) {
    std::unique_lock g(lock_);
    // The predicate guards against spurious wakeups; on timeout fewer than count entries come
    // back, so callers check the size.
    cv_.wait_for(g, jxtest::kWaitLimit, [&] { return got_.size() >= count; });
    // Returns a copy, so messages still arriving into got_ do not change what the caller holds.
    return got_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

// Handles travel between processes as decimal text: show_hwnd writes the integer value and
// parse_hwnd reads it back with stoull.
HWND parse_hwnd(const std::string& s) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(s))); }
std::string show_hwnd(HWND h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

// The path is runtime_dir()/windows/ plus the handle as eight upper-case hex digits; handle
// 0x10000 gives /00010000, ten bytes with the terminator, inside the 16-byte buffer.
std::string socket_of(HWND h) {
  char name[16];
  snprintf(name, sizeof name, "/%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
  return detail::runtime_dir() + "/windows" + name;
}

constexpr int kCount = 1000;
constexpr UINT kOrderMsg = WM_USER + 5;
constexpr UINT kBroadcastMsg = WM_USER + 7;

// For i = 3 this is -3 * 2^32 - 1, a negative value that needs all 64 bits, so lParam must cross
// processes with neither truncation nor sign loss.
LPARAM order_lparam(int i) { return -static_cast<LPARAM>(i) * 0x100000000LL - 1; }

// Posts kCount numbered messages to the window in args[0].
JX_CHILD(post_many) {
  HWND target = parse_hwnd(args.at(0));
  for (int i = 0; i < kCount; ++i)
    if (!PostMessageW(target, kOrderMsg, static_cast<WPARAM>(i) | (WPARAM{1} << 40), order_lparam(i))) {
      fprintf(stderr, "post %d failed: %u\n", i, GetLastError());
      return 1;
    }
  return 0;
}

// Registers args[0] and writes the id to args[1].
JX_CHILD(register_msg) {
  // The child registers in its own process and writes the id for the parent to compare.
  UINT id = RegisterWindowMessageW(Utf8ToUtf16(args.at(0)).c_str());
  return jxtest::WriteFile(args.at(1), std::to_string(id)) ? 0 : 1;
}

// Makes a window, tells its handle through args[0], and waits for the broadcast.
JX_CHILD(broadcast_target) {
  Inbox inbox;
  HWND hwnd = detail::create_message_window(inbox.Deliver());
  // Written to a .tmp file and renamed, so the parent waiting for the file never reads a partial
  // handle.
  if (!hwnd || !jxtest::WriteFile(args.at(0) + ".tmp", show_hwnd(hwnd)) ||
      rename((args.at(0) + ".tmp").c_str(), args.at(0).c_str()) != 0)
    return 2;
  auto got = inbox.WaitFor(1);
  // Exit codes 3 to 5 mark which check on the broadcast failed; the parent expects 0.
  if (got.size() != 1 || got[0].hwnd != hwnd || got[0].msg != WM_DEVICECHANGE || got[0].wParam != DBT_DEVICEARRIVAL)
    return 3;
  DEV_BROADCAST_VOLUME v;
  if (got[0].record.size() != sizeof v) return 4;
  memcpy(&v, got[0].record.data(), sizeof v);
  // 1u << 25 is the unit mask the parent's broadcast sets.
  if (v.dbcv_devicetype != DBT_DEVTYP_VOLUME || v.dbcv_unitmask != (1u << 25)) return 5;
  detail::destroy_message_window(hwnd);
  return 0;
}

// Makes a window and ends without destroying it.
JX_CHILD(window_then_exit) {
  // The window is left in place, so its socket outlives the process for the tests that look for
  // dead windows.
  HWND hwnd = detail::create_message_window([](HWND, UINT, WPARAM, LPARAM) {});
  return hwnd && jxtest::WriteFile(args.at(0), show_hwnd(hwnd)) ? 0 : 1;
}

TEST(RegisterWindowMessageW, SameIdForTheSameNameEverywhere) {
  SetLastError(0xdeadbeef);
  // A successful registration leaves the last error untouched, and ids lie in 0xC000 to 0xFFFF.
  UINT a = RegisterWindowMessageW(u"JxCrossMsg");
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW(u"jxcrossmsg"), a);
  UINT b = RegisterWindowMessageW(u"JxOtherMsg \u00e9");
  EXPECT_NE(b, a);
  EXPECT_GE(b, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"JXOTHERMSG \u00c9"), b);

  std::string dir = jxtest::MakeTempDir("reg");
  // A child registering the same name in upper case gets the same id, so ids come from a table
  // shared across processes.
  ASSERT_EQ(jxtest::RunChild("register_msg", {"JXCROSSMSG", dir + "/a"}), 0);
  EXPECT_EQ(jxtest::ReadFile(dir + "/a"), std::to_string(a));
  // A name first registered elsewhere gets the same id here.
  ASSERT_EQ(jxtest::RunChild("register_msg", {"JxChildOnly", dir + "/c"}), 0);
  UINT c = RegisterWindowMessageW(u"jxCHILDonly");
  EXPECT_EQ(jxtest::ReadFile(dir + "/c"), std::to_string(c));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
}

TEST(RegisterWindowMessageW, BadNames) {
  std::u16string longest(255, u'x');
  std::u16string tooLong(256, u'y');
  // 255 characters is the longest name accepted; 256 is refused, as are null and empty names.
  EXPECT_NE(RegisterWindowMessageW(longest.c_str()), 0u);
  for (const WCHAR* name : {static_cast<const WCHAR*>(nullptr), u"", tooLong.c_str()}) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(RegisterWindowMessageW(name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// A damaged tail of the shared table (a writer that died half-way) is dropped, not fatal.
TEST(RegisterWindowMessageW, DamagedTableTail) {
  // The shared table is overwritten with a record whose claimed length runs past the data written.
  std::string table = detail::runtime_dir() + "/wndmsg.tbl";
  std::string rec;
  rec += '\x01';
  rec += '\x00';
  rec += 'A';
  rec += '\x00';
  rec += '\x09';  // a record claiming 9 characters, cut short
  rec += '\x00';
  rec += 'B';
  ASSERT_TRUE(jxtest::WriteFile(table, rec));
  // After the damaged tail is dropped, "a" gets 0xC000 and the next new name 0xC001, so ids stay
  // consecutive.
  EXPECT_EQ(RegisterWindowMessageW(u"a"), 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"JxAfterDamage"), 0xC001u);
}

TEST(PostMessageW, OrderFromAnotherProcess) {
  Inbox inbox;
  HWND hwnd = detail::create_message_window(inbox.Deliver());
  ASSERT_NE(hwnd, nullptr) << GetLastError();
  // The handle is a token of at least 0x10000 that fits in 32 bits.
  auto token = reinterpret_cast<uintptr_t>(hwnd);
  EXPECT_GE(token, 0x10000u);
  EXPECT_LE(token, 0xFFFFFFFFu);
  EXPECT_TRUE(IsWindow(hwnd));
  // The child has posted all kCount messages when it ends, but delivery may still be under way,
  // hence WaitFor.
  ASSERT_EQ(jxtest::RunChild("post_many", {show_hwnd(hwnd)}), 0);
  auto got = inbox.WaitFor(kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  // Messages must arrive in posting order with both parameters intact; the ASSERT on wParam stops
  // at the first mismatch instead of reporting up to 1000 failures.
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].hwnd, hwnd);
    EXPECT_EQ(got[i].msg, kOrderMsg);
    ASSERT_EQ(got[i].wParam, static_cast<WPARAM>(i) | (WPARAM{1} << 40));
    EXPECT_EQ(got[i].lParam, order_lparam(i));
  }
  EXPECT_TRUE(detail::destroy_message_window(hwnd));
}

TEST(PostMessageW, DeviceRecordTravelsWithTheMessage) {
  Inbox inbox;
  HWND hwnd = detail::create_message_window(inbox.Deliver());
  ASSERT_NE(hwnd, nullptr);
  DEV_BROADCAST_VOLUME v{};
  v.dbcv_size = sizeof v;
  v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  v.dbcv_unitmask = 1u << 7;
  // The volume record is passed by pointer; the receiver gets its own copy of dbcv_size bytes, as
  // the lParam check below shows.
  ASSERT_TRUE(PostMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&v)));
  ASSERT_TRUE(PostMessageW(hwnd, WM_DEVICECHANGE, 7 /* DBT_DEVNODES_CHANGED */, 0));
  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].record.size(), sizeof v);
  EXPECT_EQ(memcmp(got[0].record.data(), &v, sizeof v), 0);
  EXPECT_NE(got[0].lParam, reinterpret_cast<LPARAM>(&v));  // a copy, as from another process
  EXPECT_EQ(got[1].lParam, 0);
  EXPECT_TRUE(got[1].record.empty());

  // A header claiming 4 bytes is smaller than a DEV_BROADCAST_HDR, so the post is refused with an
  // invalid parameter.
  DEV_BROADCAST_HDR bad{};
  bad.dbch_size = 4;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(PostMessageW(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&bad)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  detail::destroy_message_window(hwnd);
}

TEST(PostMessageW, StaleAndBadHandles) {
  HWND hwnd = detail::create_message_window([](HWND, UINT, WPARAM, LPARAM) {});
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(detail::destroy_message_window(hwnd));
  // A second destroy of the same window fails.
  EXPECT_FALSE(detail::destroy_message_window(hwnd));

  std::string dir = jxtest::MakeTempDir("dead");
  ASSERT_EQ(jxtest::RunChild("window_then_exit", {dir + "/hwnd"}), 0);
  HWND dead = parse_hwnd(jxtest::ReadFile(dir + "/hwnd"));
  struct stat st;
  ASSERT_EQ(lstat(socket_of(dead).c_str(), &st), 0);  // left behind by the ended process

  // Each of these must be refused: a destroyed window, a window of an ended process, null,
  // arbitrary values, and a value above 32 bits.
  const HWND handles[] = {hwnd, dead, nullptr, reinterpret_cast<HWND>(0x1234), reinterpret_cast<HWND>(0xFFFFFFF0),
                          reinterpret_cast<HWND>(0x100000000ull)};
  for (HWND h : handles) {
    SCOPED_TRACE(show_hwnd(h));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(PostMessageW(h, WM_USER, 1, 2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(IsWindow(h));
  }
  // Posting to the dead window found its process gone and removed the leftover socket.
  EXPECT_NE(lstat(socket_of(dead).c_str(), &st), 0);  // removed once found dead

  // A new window never gets a token that was given out before.
  HWND again = detail::create_message_window([](HWND, UINT, WPARAM, LPARAM) {});
  EXPECT_NE(again, hwnd);
  EXPECT_NE(again, dead);
  detail::destroy_message_window(again);
}

TEST(PostMessageW, FullQueueFailsInsteadOfWaiting) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> delivered{0};
  // The callback blocks until release, so nothing drains the queue and posts pile up until the
  // queue refuses them.
  HWND hwnd = detail::create_message_window([&](HWND, UINT, WPARAM, LPARAM) {
    std::unique_lock g(m);
    cv.wait(g, [&] { return release; });
    ++delivered;
  });
  ASSERT_NE(hwnd, nullptr);
  int posted = 0;
  DWORD error = 0;
  // The queue must refuse a post before this cap of 50000 is reached, so the loop ends on a failed
  // post.
  for (; posted < 50000; ++posted) {
    if (!PostMessageW(hwnd, WM_USER, static_cast<WPARAM>(posted), 0)) {
      error = GetLastError();
      break;
    }
  }
  EXPECT_LT(posted, 50000);
  EXPECT_EQ(error, ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_TRUE(IsWindow(hwnd));  // full, not gone
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // Everything that was accepted is delivered.
  jxtest::WaitUntil([&] { return delivered.load() >= posted; }, std::chrono::milliseconds(10));
  EXPECT_EQ(delivered.load(), posted);
  // With the queue drained, posting works again.
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));
  detail::destroy_message_window(hwnd);
}

TEST(PostMessageW, DestroyFromInsideDelivery) {
  std::atomic<int> calls{0};
  HWND self = nullptr;
  std::atomic<bool> destroyed{false};
  // The callback destroys its own window during delivery; calls must stay 1, so the second post,
  // if it got in, is not delivered once the window is gone.
  self = detail::create_message_window([&](HWND h, UINT, WPARAM, LPARAM) {
    ++calls;
    destroyed = detail::destroy_message_window(h) == TRUE;
  });
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(PostMessageW(self, WM_USER, 0, 0));
  PostMessageW(self, WM_USER, 1, 0);  // may or may not get in before the window goes
  jxtest::WaitUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(10));
  EXPECT_TRUE(destroyed);
  // The pause gives a second delivery time to show up before calls is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(IsWindow(self));
}

TEST(BroadcastSystemMessageW, ReachesWindowsOfOtherProcesses) {
  Inbox inbox;
  HWND mine = detail::create_message_window(inbox.Deliver());
  ASSERT_NE(mine, nullptr);
  std::string dir = jxtest::MakeTempDir("bcast");
  // A dead window is made first so the broadcast meets a stale socket and removes it.
  ASSERT_EQ(jxtest::RunChild("window_then_exit", {dir + "/dead"}), 0);
  HWND dead = parse_hwnd(jxtest::ReadFile(dir + "/dead"));
  pid_t child = jxtest::SpawnChild("broadcast_target", {dir + "/hwnd"});
  ASSERT_GT(child, 0);
  // SpawnChild does not wait; the handle file appears, by rename, only once the child's window
  // exists.
  ASSERT_TRUE(procs_test::WaitForFile(dir + "/hwnd"));
  HWND theirs = parse_hwnd(jxtest::ReadFile(dir + "/hwnd"));
  EXPECT_TRUE(IsWindow(theirs));

  DEV_BROADCAST_VOLUME v{};
  v.dbcv_size = sizeof v;
  v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  v.dbcv_unitmask = 1u << 25;
  DWORD recipients = BSM_APPLICATIONS;
  SetLastError(0xdeadbeef);
  LONG r = BroadcastSystemMessageW(BSF_NOHANG | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG, &recipients,
                                   WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&v));
  EXPECT_GT(r, 0);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  // The child ends with 0 only if its window received exactly this broadcast with the same volume
  // record.
  EXPECT_EQ(jxtest::WaitChild(child), 0);
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hwnd, mine);
  EXPECT_EQ(got[0].wParam, DBT_DEVICEARRIVAL);
  ASSERT_EQ(got[0].record.size(), sizeof v);
  EXPECT_EQ(memcmp(got[0].record.data(), &v, sizeof v), 0);
  struct stat st;
  EXPECT_NE(lstat(socket_of(dead).c_str(), &st), 0);  // the dead window's socket is gone

  // Skipping this process's own windows.
  EXPECT_GT(BroadcastSystemMessageW(BSF_IGNORECURRENTTASK, nullptr, kBroadcastMsg, 1, 2), 0);
  EXPECT_GT(BroadcastSystemMessageW(0, nullptr, kBroadcastMsg, 3, 4), 0);
  // Only the broadcast without BSF_IGNORECURRENTTASK reaches this window, so the second entry
  // carries 3 and 4 while the first is still the device broadcast.
  got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].msg, kBroadcastMsg);
  EXPECT_EQ(got[1].wParam, 3u);
  EXPECT_EQ(got[1].lParam, 4);
  detail::destroy_message_window(mine);
}

}  // namespace
