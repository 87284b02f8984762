/*
 * Checks whether a second open of the same file succeeds under the file share modes, first inside
 * one process and then across processes. SetUp gives each test a new temp file holding
 * "0123456789". TearDown compares the open-handle count with the one SetUp recorded, so every
 * handle a test opens must be closed by the time it ends. kShareRows drives both matrix tests. In
 * the cross-process test, a JX_CHILD holder keeps the first open alive until it is killed.
 */
#include <win/error.h>
#include <win/file.h>

#include "file_test_support.h"
#include "win/handle_internal.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace win;
using filetest::Handle;
using filetest::Open;
using filetest::W;

namespace {

// These short names keep each table row on one line: R, Wr and RW are access rights, and SR, SW
// and SD are share flags.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD Wr = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;
constexpr DWORD SW = FILE_SHARE_WRITE;
constexpr DWORD SD = FILE_SHARE_DELETE;

// Each row is one case: open and keep access1/share1, then try access2/share2. secondOpens says
// whether the second open must succeed; a refusal must report ERROR_SHARING_VIOLATION.
struct ShareRow {
  const char* label;
  DWORD access1, share1, access2, share2;
  bool secondOpens;
};

// An open succeeds only when each side's share mode admits the other's access. "read/read vs
// write/read" fails because the first share SR lacks SW for the writer. "read/rw vs write/read"
// opens because SR|SW admits the writer and the writer's SR admits the reader. Rows whose access
// is 0 or only attribute rights open even against share 0.
const ShareRow kShareRows[] = {
    // reading together
    {"read/read vs read/read", R, SR, R, SR, true},
    {"read/read vs read/none", R, SR, R, 0, false},
    {"read/none vs read/read", R, 0, R, SR, false},
    {"read/all vs read/all", R, SR | SW | SD, R, SR | SW | SD, true},
    // a writer meets readers
    {"read/read vs write/read", R, SR, Wr, SR, false},
    {"read/rw vs write/read", R, SR | SW, Wr, SR, true},
    {"write/read vs read/read", Wr, SR, R, SR, false},
    {"write/read vs read/rw", Wr, SR, R, SR | SW, true},
    {"rw/rw vs rw/rw", RW, SR | SW, RW, SR | SW, true},
    {"append/all vs read/read", FILE_APPEND_DATA, SR | SW | SD, R, SR, false},
    {"execute/none vs read/all", FILE_EXECUTE, 0, FILE_READ_DATA, SR | SW | SD, false},
    // delete access
    {"read/read vs delete/all", R, SR, DELETE, SR | SW | SD, false},
    {"read/read+delete vs delete/read", R, SR | SD, DELETE, SR, true},
    {"delete/none vs read/all", DELETE, 0, R, SR | SW | SD, false},
    // opens for attributes only neither conflict nor block
    {"rw/none vs attributes/none", RW, 0, 0, 0, true},
    {"rw/none vs read-attributes/none", RW, 0, FILE_READ_ATTRIBUTES, 0, true},
    {"attributes/none vs rw/none", 0, 0, RW, 0, true},
    {"write-attributes/none vs read/none", FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, 0, R, 0, true},
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken before the test opens anything, so TearDown can spot a handle the test
    // leaves open.
    handles_ = detail::open_handle_count();
    dir_ = jxtest::MakeTempDir("share");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/data.bin";
    // Ten known bytes let later tests prove that a refused open did not truncate the file.
    ASSERT_TRUE(jxtest::WriteFile(path_, "0123456789"));
  }
  // TearDown runs even after a failed ASSERT, and it fails the test if the handle count differs
  // from the one taken in SetUp.
  void TearDown() override { EXPECT_EQ(detail::open_handle_count(), handles_) << "handles leaked"; }
  std::string dir_, path_;
  size_t handles_ = 0;
};

TEST_F(ShareTest, MatrixBetweenTwoHandlesOfOneProcess) {
  for (const auto& row : kShareRows) {
    SCOPED_TRACE(row.label);
    // Both Handles close at the end of each iteration, so each row starts with no handle on the
    // file.
    Handle first(Open(W(path_), row.access1, row.share1));
    ASSERT_TRUE(first.valid()) << GetLastError();
    // This sentinel goes into the last error first: a successful open must leave it in place, and
    // a refused one must replace it with ERROR_SHARING_VIOLATION.
    SetLastError(0xdeadbeef);
    Handle second(Open(W(path_), row.access2, row.share2));
    EXPECT_EQ(second.valid(), row.secondOpens);
    EXPECT_EQ(GetLastError(), row.secondOpens ? 0xdeadbeefu : ERROR_SHARING_VIOLATION);
  }
  // Closing releases: afterwards an exclusive open works.
  Handle exclusive(Open(W(path_), RW, 0));
  EXPECT_TRUE(exclusive.valid());
}

TEST_F(ShareTest, DuplicatedHandleKeepsTheShareModeUntilTheLastClose) {
  // Share 0 means every other open is refused for as long as any duplicate of this one lives.
  HANDLE h = Open(W(path_), R, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  // The duplicate refers to the same open, so closing h alone must not lift the lock. Only closing
  // dup does, as the two opens below check.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(CloseHandle(h));
  Handle blocked(Open(W(path_), R, SR | SW));
  EXPECT_FALSE(blocked.valid());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ASSERT_TRUE(CloseHandle(dup));
  Handle free(Open(W(path_), R, SR | SW));
  EXPECT_TRUE(free.valid());
}

TEST_F(ShareTest, RefusedOverwriteLeavesTheDataAlone) {
  Handle reader(Open(W(path_), R, SR));
  ASSERT_TRUE(reader.valid());
  // Both dispositions would truncate the file. The reader's share SR lacks SW, so each must fail
  // before any data changes, which the read-back of the ten bytes confirms.
  for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    SetLastError(0xdeadbeef);
    Handle h(Open(W(path_), RW, SR | SW, disposition));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(jxtest::ReadFile(path_), "0123456789");
  }
}

TEST_F(ShareTest, DeleteAndMoveNeedShareDelete) {
  {
    // This handle's share mode lacks FILE_SHARE_DELETE, so both the delete and the rename are
    // refused and the file stays in place.
    Handle h(Open(W(path_), R, SR | SW));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeleteFileW(W(path_).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(MoveFileExW(W(path_).c_str(), W(dir_ + "/moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(filetest::Exists(path_));
  }
  {
    // With SD in the share mode, the rename and the delete of the new name both succeed while this
    // handle is still open.
    Handle h(Open(W(path_), R, SR | SW | SD));
    EXPECT_TRUE(MoveFileExW(W(path_).c_str(), W(dir_ + "/moved").c_str(), 0));
    EXPECT_TRUE(DeleteFileW(W(dir_ + "/moved").c_str()));
    EXPECT_FALSE(filetest::Exists(dir_ + "/moved"));
  }
}

// ---- Across processes -----------------------------------------------------------

// args: path, access, share, ready-file. Holds the open until killed.
JX_CHILD(share_holder) {
  // Exit codes 2 to 4 say which setup step failed. The parent only sees that the ready file never
  // appears.
  if (args.size() != 4) return 2;
  std::u16string path = W(args[0]);
  HANDLE h = CreateFileW(path.c_str(), static_cast<DWORD>(std::stoul(args[1])), static_cast<DWORD>(std::stoul(args[2])),
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  // The ready file is written only after the open succeeded, so once it exists the parent knows
  // the share lock is in force.
  if (!jxtest::WriteFile(args[3], "ready")) return 4;
  // The holder sleeps in 100 ms steps for about 60 s. The parent normally kills it long before
  // that.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

bool wait_for_file(const std::string& path) {
  return jxtest::WaitUntil([&] { return filetest::Exists(path); }, std::chrono::milliseconds(25));
}

// Starts a holder of (access, share) on path; returns its pid once the open is held.
pid_t hold_in_child(const std::string& path, DWORD access, DWORD share, const std::string& ready) {
  // Removing the previous row's ready file stops the wait from ending before this child holds its
  // open.
  unlink(ready.c_str());
  pid_t pid = jxtest::SpawnChild("share_holder", {path, std::to_string(access), std::to_string(share), ready});
  // If the holder never signals ready, it is killed and reaped so no process is left behind, and
  // -1 makes the caller's ASSERT_GT fail. A non-positive pid from SpawnChild is returned as it is.
  if (pid > 0 && !wait_for_file(ready)) {
    kill(pid, SIGKILL);
    jxtest::WaitChild(pid);
    return -1;
  }
  return pid;
}

TEST_F(ShareTest, MatrixBetweenTwoProcessesAndReleaseBySigkill) {
  const std::string ready = dir_ + "/ready";
  for (const auto& row : kShareRows) {
    SCOPED_TRACE(row.label);
    pid_t pid = hold_in_child(path_, row.access1, row.share1, ready);
    ASSERT_GT(pid, 0);
    SetLastError(0xdeadbeef);
    {
      // The scope closes the second handle before the holder is killed and the reopen below is
      // tried.
      Handle second(Open(W(path_), row.access2, row.share2));
      EXPECT_EQ(second.valid(), row.secondOpens);
      EXPECT_EQ(GetLastError(), row.secondOpens ? 0xdeadbeefu : ERROR_SHARING_VIOLATION);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // WaitChild must report a death by signal as 128 plus the signal number.
    EXPECT_EQ(jxtest::WaitChild(pid), 128 + SIGKILL);
    // The killed holder left nothing behind.
    Handle again(Open(W(path_), row.access2, row.share2));
    EXPECT_TRUE(again.valid()) << GetLastError();
  }
}

TEST_F(ShareTest, DeleteRefusedWhileAnotherProcessHoldsWithoutShareDelete) {
  const std::string ready = dir_ + "/ready";
  // The holder shares read and write but not delete, so DeleteFileW from this process must be
  // refused.
  pid_t pid = hold_in_child(path_, R, SR | SW, ready);
  ASSERT_GT(pid, 0);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileW(W(path_).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  kill(pid, SIGKILL);
  jxtest::WaitChild(pid);

  // The second holder adds SD, so the delete succeeds while its open is still held, and the name
  // is gone at once.
  pid = hold_in_child(path_, R, SR | SW | SD, ready);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(DeleteFileW(W(path_).c_str()));
  EXPECT_FALSE(filetest::Exists(path_));
  kill(pid, SIGKILL);
  jxtest::WaitChild(pid);
}

}  // namespace
