/*
 * Checks the change-notification calls against real temporary folders that are changed through
 * native calls such as write, rename, mkdir, chmod and remove. A handle from
 * FindFirstChangeNotificationW is waited on like any other object. It becomes signalled after a
 * change that matches its filter and stays signalled until FindNextChangeNotification re-arms it.
 * FindCloseChangeNotification releases it. Every expected event is waited for with the long
 * liveness timeout, and every expected silence with the short quiet timeout, so a passing run
 * spends its time mainly on silences.
 */
#include <win/error.h>
#include <win/notify.h>
#include <win/sync.h>
#include <win/thread.h>

#include <gtest/gtest.h>

#include "jxtest.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

using namespace win;

namespace {

// Upper bound for a change that must fire; the wait returns as soon as the handle is signalled, so
// this full time is spent only when the test is about to fail.
constexpr DWORD kNotifyLiveness = 10000;
constexpr DWORD kQuiet = 200;  // long enough for a change that should not fire to show up

// Builds the Z: form of a native path by putting "Z:" in front and turning each '/' into '\', so
// "/tmp/notify-1" becomes "Z:\tmp\notify-1"; each byte is widened on its own, which suits the
// plain ASCII temporary paths used here.
std::u16string notify_win_path(const std::string& native) {
  std::u16string p = u"Z:";
  for (char c : native) p += c == '/' ? u'\\' : static_cast<char16_t>(c);
  return p;
}

TEST(ChangeNotification, FiresOnNewFileAndRenameAndNotBefore) {
  std::string dir = jxtest::MakeTempDir("notify");
  // The marker set before the call shows that a successful FindFirstChangeNotificationW leaves the
  // last error as it was.
  SetLastError(0xdeadbeef);
  HANDLE n = FindFirstChangeNotificationW(notify_win_path(dir).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(n, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  // A new handle has nothing pending, so both a zero-time poll and a quiet wait must time out.
  EXPECT_EQ(WaitForSingleObject(n, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(n, kQuiet), WAIT_TIMEOUT);

  ASSERT_TRUE(jxtest::WriteFile(dir + "/new.txt", "x"));
  EXPECT_EQ(WaitForSingleObject(n, kNotifyLiveness), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(n, 0), WAIT_OBJECT_0);  // stays signalled until re-armed
  // Re-arming clears the signal; the quiet wait after it proves no second change was queued for
  // the same file creation.
  EXPECT_TRUE(FindNextChangeNotification(n));
  EXPECT_EQ(WaitForSingleObject(n, kQuiet), WAIT_TIMEOUT);

  ASSERT_EQ(rename((dir + "/new.txt").c_str(), (dir + "/renamed.txt").c_str()), 0);
  // A manual-reset event that is never set sits first in the wait array, so WAIT_OBJECT_0 + 1
  // proves that the notification in the second slot, and not the event, ended
  // WaitForMultipleObjects.
  HANDLE unrelated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[] = {unrelated, n};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kNotifyLiveness), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(FindNextChangeNotification(n));

  // A folder is not a file name change.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  EXPECT_EQ(WaitForSingleObject(n, kQuiet), WAIT_TIMEOUT);
  // Nor is a change below a subfolder without watchSubtree.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/sub/deep.txt", "x"));
  EXPECT_EQ(WaitForSingleObject(n, kQuiet), WAIT_TIMEOUT);
  SetLastError(0xdeadbeef);
  // Like the open, a successful close must not touch the last error.
  EXPECT_TRUE(FindCloseChangeNotification(n));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  CloseHandle(unrelated);
}

TEST(ChangeNotification, ChangesBeforeTheReArmFireAgain) {
  std::string dir = jxtest::MakeTempDir("notify");
  HANDLE n = FindFirstChangeNotificationW(notify_win_path(dir).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(n, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/a", "x"));
  ASSERT_EQ(WaitForSingleObject(n, kNotifyLiveness), WAIT_OBJECT_0);
  // Sleeping before the re-arm makes sure the second change has landed while the handle was still
  // signalled; the re-armed handle must then fire again at once, so such a change is not lost.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/b", "x"));  // after the wait, before the re-arm
  Sleep(kQuiet);
  EXPECT_TRUE(FindNextChangeNotification(n));
  EXPECT_EQ(WaitForSingleObject(n, kNotifyLiveness), WAIT_OBJECT_0);
  EXPECT_TRUE(FindNextChangeNotification(n));
  // After the second re-arm nothing is left pending.
  EXPECT_EQ(WaitForSingleObject(n, kQuiet), WAIT_TIMEOUT);
  FindCloseChangeNotification(n);
}

TEST(ChangeNotification, Filters) {
  std::string dir = jxtest::MakeTempDir("notify");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/file", "x"));
  // Each row pairs one filter with one native change and says whether that change must fire.
  struct Row {
    const char* label;
    DWORD filter;
    void (*change)(const std::string& dir);
    bool fires;
  } rows[] = {
      {"dir name: new folder", FILE_NOTIFY_CHANGE_DIR_NAME,
       [](const std::string& d) { mkdir((d + "/folder").c_str(), 0700); }, true},
      {"dir name: new file", FILE_NOTIFY_CHANGE_DIR_NAME,
       [](const std::string& d) { jxtest::WriteFile(d + "/other", "x"); }, false},
      {"last write: append", FILE_NOTIFY_CHANGE_LAST_WRITE,
       [](const std::string& d) { jxtest::WriteFile(d + "/file", "longer"); }, true},
      {"size: append", FILE_NOTIFY_CHANGE_SIZE,
       [](const std::string& d) { jxtest::WriteFile(d + "/file", "longer still"); }, true},
      {"attributes: chmod", FILE_NOTIFY_CHANGE_ATTRIBUTES,
       [](const std::string& d) { chmod((d + "/file").c_str(), 0400); }, true},
      {"attributes: delete folder", FILE_NOTIFY_CHANGE_ATTRIBUTES,
       [](const std::string& d) { rmdir((d + "/folder").c_str()); }, false},
      {"file name: delete", FILE_NOTIFY_CHANGE_FILE_NAME,
       [](const std::string& d) { remove((d + "/other").c_str()); }, true},
  };
  // Rows run in order on the same folder, so later rows depend on earlier ones: "delete folder"
  // removes the folder made by the first row, and "file name: delete" removes "other", made by the
  // second.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh handle per row keeps a change from an earlier row from being counted against this
    // row's filter.
    HANDLE n = FindFirstChangeNotificationW(notify_win_path(dir).c_str(), FALSE, row.filter);
    ASSERT_NE(n, INVALID_HANDLE_VALUE);
    row.change(dir);
    EXPECT_EQ(WaitForSingleObject(n, row.fires ? kNotifyLiveness : kQuiet), row.fires ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    FindCloseChangeNotification(n);
  }
}

TEST(ChangeNotification, SubtreeWatchesSubfolders) {
  std::string dir = jxtest::MakeTempDir("notify");
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/a/b").c_str(), 0700), 0);
  HANDLE n = FindFirstChangeNotificationW(notify_win_path(dir).c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(n, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/a/b/deep.txt", "x"));
  EXPECT_EQ(WaitForSingleObject(n, kNotifyLiveness), WAIT_OBJECT_0);
  // Re-arms without checking, so the next wait can only be ended by the write in the later folder.
  FindNextChangeNotification(n);
  // A folder made later is watched too.
  ASSERT_EQ(mkdir((dir + "/later").c_str(), 0700), 0);
  // Gives the subtree watch time to take in the new folder before a file is written inside it.
  Sleep(kQuiet);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/later/x.txt", "x"));
  EXPECT_EQ(WaitForSingleObject(n, kNotifyLiveness), WAIT_OBJECT_0);
  FindCloseChangeNotification(n);
}

TEST(ChangeNotification, Failures) {
  std::string dir = jxtest::MakeTempDir("notify");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/file", "x"));
  struct Row {
    const char* label;
    std::u16string path;
    DWORD filter;
    DWORD error;
  } rows[] = {
      {"missing", notify_win_path(dir + "/missing"), FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_FILE_NOT_FOUND},
      {"missing parent", notify_win_path(dir + "/missing/x"), FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_PATH_NOT_FOUND},
      {"a file", notify_win_path(dir + "/file"), FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_DIRECTORY},
      {"no filter", notify_win_path(dir), 0, ERROR_INVALID_PARAMETER},
      {"unknown filter", notify_win_path(dir), 0x80000000, ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    // Each bad path fails with INVALID_HANDLE_VALUE and sets the row's error: a missing last name,
    // a missing parent, a file instead of a folder, or a filter that is zero or has an unknown
    // bit.
    EXPECT_EQ(FindFirstChangeNotificationW(row.path.c_str(), FALSE, row.filter), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindFirstChangeNotificationW(nullptr, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A null handle, INVALID_HANDLE_VALUE and an ordinary event are each refused by both
  // FindNextChangeNotification and FindCloseChangeNotification with ERROR_INVALID_HANDLE.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FindNextChangeNotification(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FindCloseChangeNotification(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(CloseHandle(event));  // not closed by the failed call
}

}  // namespace
