/*
 * Tests for the Windows file calls (folder create and remove, SHCreateDirectoryExW, delete, move,
 * copy and temporary names) run against a fresh native temporary folder, with each path turned
 * into its Z: form by W. The fixture takes the open handle count before each test and compares it
 * afterwards, so every handle a test opens must be closed before it ends. Most tests walk a table
 * of rows under SCOPED_TRACE. Before each call they set the last error to a marker value, which
 * lets a test check both the error a failing call leaves and that a successful call leaves the
 * marker alone.
 */
#include <win/error.h>
#include <win/file.h>
#include <win/security.h>
#include <win/string.h>

#include "file_test_support.h"
#include "win/handle_internal.h"
#include "jxtest.h"
#include "win/runtime.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

using namespace win;
using filetest::Exists;
using filetest::Handle;
using filetest::Open;
using filetest::W;

namespace {

// Each test gets its own temporary folder; nothing in the fixture removes it.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken before the test opens anything, so a Handle or find handle left open
    // makes TearDown report a leak.
    handles_ = detail::open_handle_count();
    dir_ = jxtest::MakeTempDir("ops");
    // The ASSERT stops the test body when no folder could be made, since every path from P depends
    // on dir_.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { EXPECT_EQ(detail::open_handle_count(), handles_) << "handles leaked"; }
  // P joins a name below the test folder; if dir_ were /tmp/x, P("a/b") gives /tmp/x/a/b and
  // WP("a/b") gives Z:\tmp\x\a\b.
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string WP(const std::string& name) const { return W(P(name)); }
  // Counts the entries directly in dir_, leaving out . and ..; it gives 0 when the folder cannot
  // be opened. Tests use it to show no temporary file was left behind.
  size_t EntryCount() const {
    size_t n = 0;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++n;
      closedir(d);
    }
    return n;
  }
  std::string dir_;
  size_t handles_ = 0;
};

// ---- Folders ----------------------------------------------------------------------------
TEST_F(FileOpsTest, CreateAndRemoveDirectory) {
  // The marker must survive the successful call, which shows that success does not write the last
  // error.
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(CreateDirectoryW(WP("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  // Each row pairs a call with a name below dir_ and the error it must leave; the capture-less
  // lambdas convert to the plain function pointer.
  struct Row {
    const char* label;
    BOOL (*call)(const std::u16string&);
    std::string path;
    DWORD error;
  } rows[] = {
      {"create existing", [](const std::u16string& p) { return CreateDirectoryW(p.c_str(), nullptr); }, "d",
       ERROR_ALREADY_EXISTS},
      {"create over a file", [](const std::u16string& p) { return CreateDirectoryW(p.c_str(), nullptr); }, "f",
       ERROR_ALREADY_EXISTS},
      {"create below a missing folder", [](const std::u16string& p) { return CreateDirectoryW(p.c_str(), nullptr); },
       "missing/d", ERROR_PATH_NOT_FOUND},
      {"remove non-empty", [](const std::u16string& p) { return RemoveDirectoryW(p.c_str()); }, "full",
       ERROR_DIR_NOT_EMPTY},
      {"remove a file", [](const std::u16string& p) { return RemoveDirectoryW(p.c_str()); }, "f", ERROR_DIRECTORY},
      {"remove missing", [](const std::u16string& p) { return RemoveDirectoryW(p.c_str()); }, "gone",
       ERROR_FILE_NOT_FOUND},
      {"remove below a missing folder", [](const std::u16string& p) { return RemoveDirectoryW(p.c_str()); },
       "missing/d", ERROR_PATH_NOT_FOUND},
  };
  // The rows only name their paths, so the things they need are made here, before the loop: a file
  // f and a non-empty folder full. The names gone and missing are never created.
  ASSERT_TRUE(jxtest::WriteFile(P("f"), "x"));
  ASSERT_EQ(mkdir(P("full").c_str(), 0755), 0);
  ASSERT_TRUE(jxtest::WriteFile(P("full/x"), "x"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(row.call(WP(row.path)));
    EXPECT_EQ(GetLastError(), row.error);
  }
  // Every row failed, so d is still empty and can be removed.
  EXPECT_TRUE(RemoveDirectoryW(WP("d").c_str()));
  EXPECT_FALSE(Exists(P("d")));
}

TEST_F(FileOpsTest, RemoveDirectoryRespectsShareModes) {
  ASSERT_EQ(mkdir(P("held").c_str(), 0755), 0);
  // The folder is opened with backup semantics and shared for reading only, so a removal while the
  // handle is held must fail.
  Handle h(Open(WP("held"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  ASSERT_TRUE(h.valid());
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(RemoveDirectoryW(WP("held").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Closing the handle lifts the block and keeps the handle count balanced for TearDown.
  h.reset();
  EXPECT_TRUE(RemoveDirectoryW(WP("held").c_str()));
}

TEST_F(FileOpsTest, ShCreateDirectoryEx) {
  ASSERT_TRUE(jxtest::WriteFile(P("file"), "x"));
  // Rows with a null created value skip the folder check. A 200/200 path, longer than MAX_PATH,
  // still succeeds, while a single 4,100-character name fails with ERROR_FILENAME_EXCED_RANGE.
  struct Row {
    const char* label;
    std::u16string path;
    int result;
    const char* created;  // native folder that must exist afterwards
  } rows[] = {
      {"all levels", WP("a/b/c"), ERROR_SUCCESS, "a/b/c"},
      {"trailing backslash", WP("t/u") + u"\\", ERROR_SUCCESS, "t/u"},
      {"existing folder", WP("a/b"), ERROR_ALREADY_EXISTS, "a/b"},
      {"existing folder with trailing backslash", WP("a/b") + u"\\", ERROR_ALREADY_EXISTS, "a/b"},
      {"a file in the way at the end", WP("file"), ERROR_FILE_EXISTS, nullptr},
      {"a file in the way in the middle", WP("file/sub"), ERROR_PATH_NOT_FOUND, nullptr},
      {"relative path", u"relative\\folder", ERROR_BAD_PATHNAME, nullptr},
      {"empty path", u"", ERROR_BAD_PATHNAME, nullptr},
      {"a path over 260 characters", WP(std::string(200, 'l') + "/" + std::string(200, 'm')), ERROR_SUCCESS,
       nullptr},
      {"a path over 4,095 bytes", WP(std::string(4100, 'x')), ERROR_FILENAME_EXCED_RANGE, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    // SHCreateDirectoryExW returns an error code instead of a BOOL, and the next line checks that
    // it also sets that same code as the last error.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, row.path.c_str(), nullptr), row.result);
    // The cast is needed because the row holds an int. A success row expects ERROR_SUCCESS to
    // overwrite the marker.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.result));
    if (row.created) {
      EXPECT_TRUE(S_ISDIR(filetest::ModeOf(P(row.created))));
    }
  }
}

// Settings folders are the user's alone, as a profile folder's inherited access makes them.
TEST_F(FileOpsTest, FoldersInsideTheConfigFolderAreTheUsersAlone) {
  // The pid in the base name keeps concurrent runs apart. make_dirs is asserted so the config
  // folder exists before folders are made inside it.
  std::string config = detail::xdg_config_home();
  ASSERT_TRUE(detail::make_dirs(config));
  std::string base = config + "/ops-private-" + std::to_string(getpid());
  // umask can only be read by setting it, so it is set and then restored. With a mask of 022, the
  // outside rows expect 0777 & ~022 = 0755.
  mode_t mask = umask(022);
  umask(mask);
  // shell picks SHCreateDirectoryExW, which makes every missing level, over CreateDirectoryW,
  // which makes one.
  struct Row {
    const char* label;
    std::string made;
    bool shell;
    mode_t mode;
  } rows[] = {
      {"inside, every level", base + "/a/b", true, 0700},
      {"inside, one level", base + "/c", false, 0700},
      {"outside", P("open"), false, 0777 & ~mask},
      {"outside, every level", P("x/y"), true, 0777 & ~mask},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    if (r.shell) EXPECT_EQ(SHCreateDirectoryExW(nullptr, W(r.made).c_str(), nullptr), ERROR_SUCCESS);
    else EXPECT_TRUE(CreateDirectoryW(W(r.made).c_str(), nullptr));
    // & 07777 drops the file type bits, so only the permission bits are compared.
    EXPECT_EQ(filetest::ModeOf(r.made) & 07777, r.mode);
  }
  // The level SHCreateDirectoryExW made along the way is also 0700, not just the last one.
  EXPECT_EQ(filetest::ModeOf(base + "/a") & 07777, 0700u);
  // Removal goes deepest first and ends with the base itself (""), because rmdir fails on a folder
  // that is not empty. The outside folders stay inside dir_.
  for (const char* f : {"/a/b", "/a", "/c", ""}) rmdir((base + f).c_str());
}

// ---- Delete -----------------------------------------------------------------------------
TEST_F(FileOpsTest, DeleteFileErrors) {
  // A file f and a folder d back the rows; the other names never exist.
  ASSERT_TRUE(jxtest::WriteFile(P("f"), "x"));
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  struct Row {
    const char* label;
    std::string path;
    DWORD error;
  } rows[] = {
      {"missing", "nothing", ERROR_FILE_NOT_FOUND},
      {"missing folder", "nothing/f", ERROR_PATH_NOT_FOUND},
      {"a folder", "d", ERROR_ACCESS_DENIED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    // Every row must fail and leave exactly its error.
    EXPECT_FALSE(DeleteFileW(WP(row.path).c_str()));
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(DeleteFileW(WP("f").c_str()));
  // Success leaves the marker unchanged.
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_FALSE(Exists(P("f")));
  // A dangling symbolic link goes itself.
  ASSERT_EQ(symlink("/nonexistent/target", P("link").c_str()), 0);
  // The target never existed, yet the call succeeds and removes the link entry itself.
  EXPECT_TRUE(DeleteFileW(WP("link").c_str()));
  EXPECT_FALSE(Exists(P("link")));
}

// ---- Move -------------------------------------------------------------------------------
TEST_F(FileOpsTest, MoveErrorsAndReplace) {
  // src and dst hold different text, so later reads show which one survived.
  ASSERT_TRUE(jxtest::WriteFile(P("src"), "source"));
  ASSERT_TRUE(jxtest::WriteFile(P("dst"), "target"));
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  struct Row {
    const char* label;
    std::string from, to;
    DWORD flags;
    DWORD error;
  } rows[] = {
      {"target exists", "src", "dst", 0, ERROR_ALREADY_EXISTS},
      {"target exists, copy allowed", "src", "dst", MOVEFILE_COPY_ALLOWED, ERROR_ALREADY_EXISTS},
      {"missing source", "nothing", "x", 0, ERROR_FILE_NOT_FOUND},
      {"missing source folder", "nothing/x", "x", 0, ERROR_PATH_NOT_FOUND},
      {"missing target folder", "src", "nothing/x", 0, ERROR_PATH_NOT_FOUND},
      {"replace a folder", "src", "dir", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    // Each failing move must leave its row's error.
    EXPECT_FALSE(MoveFileExW(WP(row.from).c_str(), WP(row.to).c_str(), row.flags));
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(0xdeadbeef);
  // A null target without the delay flag is an invalid parameter. The next reads show that no
  // failed move touched either file's content.
  EXPECT_FALSE(MoveFileExW(WP("src").c_str(), nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(jxtest::ReadFile(P("src")), "source");
  EXPECT_EQ(jxtest::ReadFile(P("dst")), "target");

  SetLastError(0xdeadbeef);
  // With replace allowed, dst takes src's content and src disappears, and success keeps the
  // marker.
  EXPECT_TRUE(MoveFileExW(WP("src").c_str(), WP("dst").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_FALSE(Exists(P("src")));
  EXPECT_EQ(jxtest::ReadFile(P("dst")), "source");
  // Folders move within a file system, and a name changes case.
  EXPECT_TRUE(MoveFileW(WP("dir").c_str(), WP("Dir2").c_str()));
  EXPECT_TRUE(S_ISDIR(filetest::ModeOf(P("Dir2"))));
  // A rename that changes only the case of a name succeeds and keeps the data.
  EXPECT_TRUE(MoveFileW(WP("dst").c_str(), WP("DST").c_str()));
  EXPECT_EQ(jxtest::ReadFile(P("DST")), "source");
}

// Makes a folder under /dev/shm and skips the test if that fails or if it shares st_dev with dir_,
// since only a move across devices can show copying.
TEST_F(FileOpsTest, MoveAcrossFileSystemsCopiesWhenAllowed) {
  std::string tmpl = "/dev/shm/jxops-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  struct stat a, b;
  if (!mkdtemp(buf.data())) GTEST_SKIP() << "no /dev/shm";
  std::string other = buf.data();
  if (stat(other.c_str(), &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    rmdir(other.c_str());
    GTEST_SKIP() << "same file system";
  }
  ASSERT_TRUE(jxtest::WriteFile(P("f"), "payload"));
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  SetLastError(0xdeadbeef);
  // Without MOVEFILE_COPY_ALLOWED, a move across devices fails with ERROR_NOT_SAME_DEVICE.
  EXPECT_FALSE(MoveFileExW(WP("f").c_str(), W(other + "/f").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  SetLastError(0xdeadbeef);
  // A folder still fails even with copying allowed.
  EXPECT_FALSE(MoveFileExW(WP("d").c_str(), W(other + "/d").c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  // A plain MoveFileW moves the file across devices: the source is gone and the content arrives.
  EXPECT_TRUE(MoveFileW(WP("f").c_str(), W(other + "/f").c_str()));
  EXPECT_FALSE(Exists(P("f")));
  EXPECT_EQ(jxtest::ReadFile(other + "/f"), "payload");
  // The other folder lies outside dir_, so it is removed by hand.
  unlink((other + "/f").c_str());
  rmdir(other.c_str());
}

// Delayed moves are recorded in a list file under the layer config folder. They are accepted only
// while the admin flag is set.
TEST_F(FileOpsTest, DelayedMovesAreRecordedForAdministratorsOnly) {
  std::string list = detail::layer_config_dir() + "/pending-renames";
  // Any leftover list is removed first, so the Exists check reflects only this test.
  unlink(list.c_str());
  detail::set_admin_flag(false);
  SetLastError(0xdeadbeef);
  // The file under Z:\opt is never touched; only recording is tested, and a non-administrator gets
  // ERROR_ACCESS_DENIED and no list.
  EXPECT_FALSE(MoveFileExW(u"Z:\\opt\\a.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Exists(list));

  detail::set_admin_flag(true);
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(MoveFileExW(u"Z:\\opt\\a.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(MoveFileExW(u"Z:\\opt\\\u00E9.txt", u"Z:\\opt\\b.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  // Delay combined with MOVEFILE_COPY_ALLOWED is rejected and adds nothing to the list.
  EXPECT_FALSE(MoveFileExW(u"Z:\\opt\\a", u"Z:\\opt\\b", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The flag is cleared again so that later tests do not run as administrator.
  detail::set_admin_flag(false);
  // Each recorded move is one line of source, tab, target and newline. A delete has an empty
  // target, and the non-ASCII name is stored as UTF-8.
  EXPECT_EQ(jxtest::ReadFile(list), "Z:\\opt\\a.dll\t\nZ:\\opt\\\xC3\xA9.txt\tZ:\\opt\\b.txt\n");
}

// ---- Copy ---------------------------------------------------------------------------------
TEST_F(FileOpsTest, CopyKeepsDataTimesAndReadOnly) {
  // Times are set to 1000000000.1234567 for access and 1200000000.7654321 for modification; the
  // nanosecond parts are multiples of 100.
  ASSERT_TRUE(jxtest::WriteFile(P("src"), std::string(300000, 'q')));
  timespec times[2] = {{1000000000, 123456700}, {1200000000, 765432100}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("src").c_str(), times, 0), 0);
  // Mode 0444 makes the source read-only, which the copy must carry as FILE_ATTRIBUTE_READONLY.
  ASSERT_EQ(chmod(P("src").c_str(), 0444), 0);
  SetLastError(0xdeadbeef);
  // Fail-if-exists is TRUE, but copy does not exist yet, so the call succeeds and keeps the
  // marker.
  EXPECT_TRUE(CopyFileW(WP("src").c_str(), WP("copy").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  struct stat st;
  ASSERT_EQ(stat(P("copy").c_str(), &st), 0);  // before reading it moves the access time
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 765432100);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(jxtest::ReadFile(P("copy")), std::string(300000, 'q'));
  // The copy's attributes are exactly archive plus read-only.
  EXPECT_EQ(GetFileAttributesW(WP("copy").c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(EntryCount(), 2u);  // no temporary left behind
}

TEST_F(FileOpsTest, CopyErrors) {
  ASSERT_TRUE(jxtest::WriteFile(P("src"), "new"));
  ASSERT_TRUE(jxtest::WriteFile(P("dst"), "old"));
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  struct Row {
    const char* label;
    std::string from, to;
    BOOL failIfExists;
    DWORD error;
  } rows[] = {
      {"target exists", "src", "dst", TRUE, ERROR_FILE_EXISTS},
      {"missing source", "nothing", "x", FALSE, ERROR_FILE_NOT_FOUND},
      {"source is a folder", "dir", "x", FALSE, ERROR_ACCESS_DENIED},
      {"target is a folder", "src", "dir", FALSE, ERROR_ACCESS_DENIED},
      {"missing target folder", "src", "nothing/x", FALSE, ERROR_PATH_NOT_FOUND},
      {"onto itself", "src", "src", FALSE, ERROR_SHARING_VIOLATION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    // Each failing copy must leave its row's error.
    EXPECT_FALSE(CopyFileW(WP(row.from).c_str(), WP(row.to).c_str(), row.failIfExists));
    EXPECT_EQ(GetLastError(), row.error);
  }
  // No failing row changed either file, including the target-exists and onto-itself rows.
  EXPECT_EQ(jxtest::ReadFile(P("dst")), "old");
  EXPECT_EQ(jxtest::ReadFile(P("src")), "new");
  {
    // A writer that does not share reading blocks the copy.
    Handle writer(Open(WP("src"), GENERIC_WRITE, FILE_SHARE_WRITE));
    // The writer shares only writing, so the copy's read open conflicts with it.
    ASSERT_TRUE(writer.valid());
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CopyFileW(WP("src").c_str(), WP("dst").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // Once the writer's scope has closed the handle, the overwriting copy succeeds.
  EXPECT_TRUE(CopyFileW(WP("src").c_str(), WP("dst").c_str(), FALSE));
  EXPECT_EQ(jxtest::ReadFile(P("dst")), "new");
  // Three entries remain: src, dst and dir.
  EXPECT_EQ(EntryCount(), 3u);
}

// args: source, target. Copies under a 1000-byte file size limit.
JX_CHILD(copy_over_limit) {
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  // The soft and hard size limits are both 1000 bytes, less than the 5000-byte source.
  rlimit lim = {1000, 1000};
  // Exit codes 2, 3 and 4 tell setup failure, unexpected success and a wrong error apart; 0 means
  // the copy failed with ERROR_DISK_FULL.
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  SetLastError(0xdeadbeef);
  if (CopyFileW(W(args.at(0)).c_str(), W(args.at(1)).c_str(), FALSE)) return 3;
  return GetLastError() == ERROR_DISK_FULL ? 0 : 4;
}

// The size limit is set in a child process so that it applies to the child rather than to this
// test process.
TEST_F(FileOpsTest, FailedCopyLeavesNoPartialTarget) {
  ASSERT_TRUE(jxtest::WriteFile(P("src"), std::string(5000, 'z')));
  ASSERT_TRUE(jxtest::WriteFile(P("dst"), "old"));
  // A copy to a new name leaves no partial file behind.
  EXPECT_EQ(jxtest::RunChild("copy_over_limit", {P("src"), P("new")}), 0);
  EXPECT_FALSE(Exists(P("new")));
  // A copy over an existing file leaves its old content in place.
  EXPECT_EQ(jxtest::RunChild("copy_over_limit", {P("src"), P("dst")}), 0);
  EXPECT_EQ(jxtest::ReadFile(P("dst")), "old");
  EXPECT_EQ(EntryCount(), 2u);
}

// ---- Temporary files ------------------------------------------------------------------------
TEST_F(FileOpsTest, TempPathSizes) {
  // The expected path is TMPDIR in Z: form with a trailing backslash.
  std::u16string expected = W(getenv("TMPDIR")) + u"\\";
  // len excludes the terminating NUL.
  DWORD len = static_cast<DWORD>(expected.size());
  WCHAR buf[MAX_PATH + 1];
  // When the path fits, the call returns its length; otherwise it returns the size needed, NUL
  // included. For a 10-character path, size 11 returns 10, while size 10 returns 11.
  struct Row {
    const char* label;
    DWORD size;
    DWORD result;
    bool written;
  } rows[] = {
      {"large enough", MAX_PATH + 1, len, true},
      {"exactly fitting", len + 1, len, true},
      {"one short", len, len + 1, false},
      {"no buffer", 0, len + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The buffer is filled with a marker so the test can show that nothing was written when the
    // size is too small.
    std::fill(std::begin(buf), std::end(buf), u'\xcccc');
    // A size of 0 passes a null buffer.
    EXPECT_EQ(GetTempPathW(row.size, row.size ? buf : nullptr), row.result);
    if (row.written)
      EXPECT_EQ(std::u16string(buf), expected);
    else
      EXPECT_EQ(buf[0], u'\xcccc');
  }
}

TEST_F(FileOpsTest, TempFileNames) {
  WCHAR name[MAX_PATH];
  // A given number: only the name.
  SetLastError(0xdeadbeef);
  // A nonzero number only builds the name: at most the first three prefix characters, then the
  // number as four upper-case hex digits, so 0x1a2b gives QVD1A2B.tmp. No file is created.
  EXPECT_EQ(GetTempFileNameW(W(dir_).c_str(), u"QVD_", 0x1a2b, name), 0x1a2bu);
  EXPECT_EQ(std::u16string(name), W(dir_) + u"\\QVD1A2B.tmp");
  EXPECT_FALSE(Exists(P("QVD1A2B.tmp")));
  // Only the low 16 bits count: 0x10007 returns 7 and gives QV_0007.tmp. The folder's trailing
  // backslash is not doubled.
  EXPECT_EQ(GetTempFileNameW((W(dir_) + u"\\").c_str(), u"QV_", 0x10007, name), 7u);
  EXPECT_EQ(std::u16string(name), W(dir_) + u"\\QV_0007.tmp");
  // A null prefix leaves just the hex digits.
  EXPECT_EQ(GetTempFileNameW(W(dir_).c_str(), nullptr, 0xABC, name), 0xABCu);
  EXPECT_EQ(std::u16string(name), W(dir_) + u"\\0ABC.tmp");

  // Number 0: a new empty file each time.
  std::set<std::u16string> seen;
  // With number 0, each call creates a new empty file and returns the number in its name.
  for (int i = 0; i < 40; ++i) {
    UINT n = GetTempFileNameW(W(dir_).c_str(), u"QVT", 0, name);
    ASSERT_NE(n, 0u);
    // %04X yields four digits for numbers up to 0xFFFF, which fits in the 8-byte buffer.
    char hex[8];
    snprintf(hex, sizeof hex, "%04X", n);
    EXPECT_EQ(std::u16string(name), W(dir_) + u"\\QVT" + Utf8ToUtf16(hex) + u".tmp");
    // insert returns false for a duplicate, so each name must be new.
    EXPECT_TRUE(seen.insert(name).second);
    // The Z: folder and backslash are cut off to get the bare name, which is then read natively
    // and must be empty.
    EXPECT_EQ(jxtest::ReadFile(P(Utf16ToUtf8(std::u16string(name).substr(W(dir_).size() + 1)))), "");
  }
  // The 40 files are only those from number 0; the calls with a given number created none.
  EXPECT_EQ(EntryCount(), 40u);

  SetLastError(0xdeadbeef);
  // A missing folder gives ERROR_DIRECTORY.
  EXPECT_EQ(GetTempFileNameW(WP("missing").c_str(), u"QV_", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // The folder gets a 260-character component, so the result cannot fit in MAX_PATH and the call
  // fails with ERROR_BUFFER_OVERFLOW.
  std::u16string longPath = W(dir_) + u"\\" + std::u16string(MAX_PATH, u'x');
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetTempFileNameW(longPath.c_str(), u"QV_", 1, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

}  // namespace
