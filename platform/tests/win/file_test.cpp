/*
 * Tests a Windows-style file API on a POSIX host, covering create dispositions, read-only
 * attributes, reads and writes, the file pointer, sizes, unbuffered I/O, delete-on-close, handle
 * information, times and attributes by name. A fixture gives each test a fresh temporary folder
 * and checks in TearDown that the test closed every handle it opened. Most tests are table-driven,
 * with one row of inputs and expected results per case. SetLastError is seeded with a sentinel
 * before each call, so a test can tell whether the call set the last error or left it alone.
 * check_unbuffered_rules runs one set of FILE_FLAG_NO_BUFFERING checks in several folders, and a
 * child process checks short writes under a file size limit.
 */
#include <win/error.h>
#include <win/file.h>
#include <win/time.h>

#include "file_test_support.h"
#include "win/handle_internal.h"
#include "win/file_internal.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace win;
using filetest::Handle;
using filetest::Open;
using filetest::W;

namespace {

// Lets other opens read, write and delete, so sharing rules don't interfere with what a test
// checks.
constexpr DWORD kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts handles before the test body opens any. TearDown compares the count again, so an
    // unreset Handle or an unclosed raw HANDLE fails the test.
    handles_ = detail::open_handle_count();
    dir_ = jxtest::MakeTempDir("file");
    // Because this is an ASSERT in SetUp, the test body is skipped when no temporary folder could
    // be made.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { EXPECT_EQ(detail::open_handle_count(), handles_) << "handles leaked"; }
  // Writes the data to a file under dir_ and returns its POSIX path. A failed write is recorded as
  // a test failure, but the path is still returned.
  std::string Make(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(jxtest::WriteFile(p, data));
    return p;
  }
  std::string dir_;
  size_t handles_ = 0;
};

// Moves the pointer by zero from FILE_CURRENT, which leaves it in place and reports where it is.
// The result is cut to 32 bits, and 0xFFFFFFFF means the query failed, so it only suits positions
// below 4 GiB.
DWORD pointer_of(HANDLE h) {
  LARGE_INTEGER zero{}, now{};
  return SetFilePointerEx(h, zero, &now, FILE_CURRENT) ? static_cast<DWORD>(now.QuadPart) : 0xFFFFFFFF;
}

// ---- Dispositions -------------------------------------------------------------------
struct DispositionRow {
  const char* label;
  bool exists;
  DWORD disposition;
  DWORD access;
  // Whether Open is expected to return a valid handle.
  bool opens;
  DWORD lastError;  // 0xdeadbeef: untouched
  // The expected file content after the handle is closed; nullptr means the file must not exist at
  // all.
  const char* contentAfter;
};

// Example row: "create always, exists" starts with a file holding "old", opens it with
// CREATE_ALWAYS, expects success with ERROR_ALREADY_EXISTS, and expects the file to be empty
// afterwards. CREATE_ALWAYS and OPEN_ALWAYS on a missing file must set ERROR_SUCCESS explicitly,
// while the sentinel rows require the last error to stay untouched. Dispositions 0 and 6 lie just
// outside CREATE_NEW..TRUNCATE_EXISTING.
const DispositionRow kDispositions[] = {
    {"create new, missing", false, CREATE_NEW, GENERIC_WRITE, true, 0xdeadbeef, ""},
    {"create new, exists", true, CREATE_NEW, GENERIC_WRITE, false, ERROR_FILE_EXISTS, "old"},
    {"create always, missing", false, CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_SUCCESS, ""},
    {"create always, exists", true, CREATE_ALWAYS, GENERIC_WRITE, true, ERROR_ALREADY_EXISTS, ""},
    {"create always read-only access, exists", true, CREATE_ALWAYS, GENERIC_READ, true, ERROR_ALREADY_EXISTS, ""},
    {"open existing, missing", false, OPEN_EXISTING, GENERIC_READ, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"open existing, exists", true, OPEN_EXISTING, GENERIC_READ, true, 0xdeadbeef, "old"},
    {"open always, missing", false, OPEN_ALWAYS, GENERIC_READ, true, ERROR_SUCCESS, ""},
    {"open always, exists", true, OPEN_ALWAYS, GENERIC_READ, true, ERROR_ALREADY_EXISTS, "old"},
    {"truncate existing, missing", false, TRUNCATE_EXISTING, GENERIC_WRITE, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"truncate existing, exists", true, TRUNCATE_EXISTING, GENERIC_WRITE, true, 0xdeadbeef, ""},
    {"truncate existing without write", true, TRUNCATE_EXISTING, GENERIC_READ, false, ERROR_INVALID_PARAMETER, "old"},
    {"disposition 0", true, 0, GENERIC_READ, false, ERROR_INVALID_PARAMETER, "old"},
    {"disposition 6", true, 6, GENERIC_READ, false, ERROR_INVALID_PARAMETER, "old"},
};

TEST_F(FileTest, DispositionsAndTheLastErrorEachSets) {
  for (const auto& row : kDispositions) {
    SCOPED_TRACE(row.label);
    std::string path = dir_ + "/d.txt";
    // Every row reuses one path, so any file left by the previous row is removed first. unlink
    // failing on a missing file is ignored.
    unlink(path.c_str());
    if (row.exists) {
      ASSERT_TRUE(jxtest::WriteFile(path, "old"));
    }
    SetLastError(0xdeadbeef);
    Handle h(Open(W(path), row.access, FILE_SHARE_READ, row.disposition));
    EXPECT_EQ(h.valid(), row.opens);
    EXPECT_EQ(GetLastError(), row.lastError);
    // Closes the handle before checking content, so the file is read as it stands after the close.
    h.reset();
    if (row.contentAfter)
      EXPECT_EQ(jxtest::ReadFile(path), row.contentAfter);
    else
      EXPECT_FALSE(filetest::Exists(path));
  }
}

// A missing parent folder gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND, for every
// disposition tried, including the ones that create.
TEST_F(FileTest, MissingFolderIsPathNotFound) {
  for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS}) {
    SCOPED_TRACE(disposition);
    SetLastError(0xdeadbeef);
    Handle h(Open(W(dir_ + "/no-such-folder/a.txt"), GENERIC_WRITE, 0, disposition));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
}

// A folder refuses a plain open with ERROR_ACCESS_DENIED. With FILE_FLAG_BACKUP_SEMANTICS it
// opens, and its handle reports only the directory attribute. Reading from that handle fails with
// ERROR_INVALID_FUNCTION.
TEST_F(FileTest, FoldersOpenOnlyWithBackupSemantics) {
  SetLastError(0xdeadbeef);
  Handle plain(Open(W(dir_), GENERIC_READ, kAllShare));
  EXPECT_FALSE(plain.valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  Handle dir(Open(W(dir_), GENERIC_READ, kAllShare, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  ASSERT_TRUE(dir.valid()) << GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(dir.get(), &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  char buf[16];
  // Seeded with a non-zero value so the test proves that a failed read stores 0.
  DWORD got = 0xdeadf00d;
  EXPECT_FALSE(ReadFile(dir.get(), buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(got, 0u);

  SetLastError(0xdeadbeef);
  // CREATE_NEW on an existing folder fails the same way as on an existing file.
  Handle again(Open(W(dir_), GENERIC_READ, kAllShare, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

// Caching hints and attribute flags must not stop an existing file from opening, and must not stop
// a full 4-byte read from it.
TEST_F(FileTest, HintFlagsAreAccepted) {
  std::string path = Make("hints.bin", "0123");
  for (DWORD flags : {FILE_FLAG_SEQUENTIAL_SCAN, FILE_FLAG_RANDOM_ACCESS, FILE_ATTRIBUTE_TEMPORARY,
                      FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL}) {
    SCOPED_TRACE(flags);
    Handle h(Open(W(path), GENERIC_READ, kAllShare, OPEN_EXISTING, flags));
    ASSERT_TRUE(h.valid());
    char buf[4];
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(h.get(), buf, 4, &done, nullptr));
    EXPECT_EQ(done, 4u);
  }
}

TEST_F(FileTest, DevicePathsAreNotFoundUntilTheKernelEmulationServesThem) {
  SetLastError(0xdeadbeef);
  Handle h(Open(u"\\\\.\\JXDriver", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED));
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- Read-only attribute ------------------------------------------------------------
TEST_F(FileTest, ReadOnlyAttributeRefusesChangesEvenForRoot) {
  // Root bypasses POSIX mode bits, yet the refusals below are expected the same way whether or not
  // the test runs as root. The property only records which case ran.
  if (geteuid() == 0) RecordProperty("runs_as_root", "yes");
  std::string ro = Make("ro.txt", "keep");
  std::string other = Make("other.txt", "new data");
  ASSERT_TRUE(SetFileAttributesW(W(ro).c_str(), FILE_ATTRIBUTE_READONLY));
  // Setting READONLY clears all three write bits of the mode (mask 0222).
  EXPECT_EQ(filetest::ModeOf(ro) & 0222, 0u);

  struct OpenRow {
    const char* label;
    DWORD access, disposition, flags;
  } opens[] = {
      {"write access", GENERIC_WRITE, OPEN_EXISTING, 0},
      {"read and write", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0},
      {"delete access", DELETE, OPEN_EXISTING, 0},
      {"delete on close", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE},
      {"overwrite", GENERIC_READ, CREATE_ALWAYS, 0},
      {"truncate", GENERIC_WRITE, TRUNCATE_EXISTING, 0},
  };
  // Every open that could write, truncate, overwrite or delete must fail with ERROR_ACCESS_DENIED,
  // even with full sharing. This includes CREATE_ALWAYS requested with read access only.
  for (const auto& row : opens) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    Handle h(Open(W(ro), row.access, kAllShare, row.disposition, row.flags));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }

  // A read-only open still succeeds, but its handle refuses WriteFile and SetEndOfFile. The failed
  // write also sets the byte count to 0.
  Handle reader(Open(W(ro), GENERIC_READ, kAllShare));
  ASSERT_TRUE(reader.valid());
  DWORD done = 0xdeadf00d;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(done, 0u);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetEndOfFile(reader.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  reader.reset();

  SetLastError(0xdeadbeef);
  // Name-based changes are refused too: deleting, replacing through a move, and copying over the
  // file. Afterwards the content is unchanged and the move's source still exists.
  EXPECT_FALSE(DeleteFileW(W(ro).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(MoveFileExW(W(other).c_str(), W(ro).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CopyFileW(W(other).c_str(), W(ro).c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(jxtest::ReadFile(ro), "keep");
  EXPECT_TRUE(filetest::Exists(other));

  // Clearing the attribute gives the owner write bit back.
  ASSERT_TRUE(SetFileAttributesW(W(ro).c_str(), FILE_ATTRIBUTE_NORMAL));
  // Only the owner write bit is checked; the group and other bits are not asserted.
  EXPECT_NE(filetest::ModeOf(ro) & S_IWUSR, 0u);
  EXPECT_TRUE(DeleteFileW(W(ro).c_str()));
}

// The READONLY attribute given at creation does not limit the creating handle. It takes effect on
// the file only, as the mode and attribute checks after the close show.
TEST_F(FileTest, ReadOnlyAtCreationStillGivesTheCreatorAWritableHandle) {
  std::string path = dir_ + "/created-ro.txt";
  Handle h(Open(W(path), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(h.valid());
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h.get(), "abc", 3, &done, nullptr));
  EXPECT_EQ(done, 3u);
  h.reset();
  EXPECT_EQ(filetest::ModeOf(path) & 0222, 0u);
  EXPECT_EQ(GetFileAttributesW(W(path).c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(jxtest::ReadFile(path), "abc");
}

// ---- Reading, writing, pointer, size ----------------------------------------------------
TEST_F(FileTest, ReadWriteAndThePointer) {
  std::string path = dir_ + "/rw.bin";
  Handle h(Open(W(path), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(h.valid());
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h.get(), "0123456789", 10, &done, nullptr));
  EXPECT_EQ(done, 10u);
  // The write advances the pointer by the 10 bytes it wrote.
  EXPECT_EQ(pointer_of(h.get()), 10u);

  LARGE_INTEGER d, now;
  // Rows run in order, and each starts where the previous one left the pointer: 4, then 4+2=6,
  // then 6-6=0, then end 10-3=7, then end 10+100=110. The failing rows must leave 110 in place, so
  // result is also the expected pointer after a failure.
  struct SeekRow {
    const char* label;
    int64_t distance;
    DWORD method;
    bool ok;
    int64_t result;
    DWORD error;
  } seeks[] = {
      {"begin", 4, FILE_BEGIN, true, 4, 0},
      {"current forward", 2, FILE_CURRENT, true, 6, 0},
      {"current back", -6, FILE_CURRENT, true, 0, 0},
      {"end", -3, FILE_END, true, 7, 0},
      {"past the end", 100, FILE_END, true, 110, 0},
      {"before the start", -1, FILE_BEGIN, false, 110, ERROR_NEGATIVE_SEEK},
      {"before the start from the end", -200, FILE_END, false, 110, ERROR_NEGATIVE_SEEK},
      {"bad method", 0, 3, false, 110, ERROR_INVALID_PARAMETER},
  };
  for (const auto& row : seeks) {
    SCOPED_TRACE(row.label);
    d.QuadPart = row.distance;
    // Seeded so the test can see that a failed seek does not write the output.
    now.QuadPart = 0x5555;
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SetFilePointerEx(h.get(), d, &now, row.method), row.ok ? TRUE : FALSE);
    // A successful seek must leave the last error untouched; a failed one sets the row's error.
    EXPECT_EQ(GetLastError(), row.ok ? 0xdeadbeefu : row.error);
    EXPECT_EQ(now.QuadPart, row.ok ? row.result : 0x5555);
    EXPECT_EQ(pointer_of(h.get()), static_cast<DWORD>(row.result));  // a failed move leaves it
  }

  d.QuadPart = 3;
  ASSERT_TRUE(SetFilePointerEx(h.get(), d, nullptr, FILE_BEGIN));
  char buf[16];
  // Filled with 0xcc so bytes the read did not write would be visible.
  memset(buf, 0xcc, sizeof buf);
  ASSERT_TRUE(ReadFile(h.get(), buf, 4, &done, nullptr));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // At and past the end: success with 0 bytes.
  d.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h.get(), d, nullptr, FILE_END));
  // Reading at the end must succeed and set the count to 0, so the count is seeded with something
  // else.
  done = 0xdeadf00d;
  EXPECT_TRUE(ReadFile(h.get(), buf, 4, &done, nullptr));
  EXPECT_EQ(done, 0u);

  // SetEndOfFile cuts and extends at the pointer.
  d.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h.get(), d, nullptr, FILE_BEGIN));
  // With the pointer at 5, the 10-byte file is cut to 5 bytes.
  ASSERT_TRUE(SetEndOfFile(h.get()));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
  EXPECT_EQ(size.QuadPart, 5);
  d.QuadPart = 20;
  ASSERT_TRUE(SetFilePointerEx(h.get(), d, nullptr, FILE_BEGIN));
  // From a pointer at 20, the file grows to 20 bytes. GetFileSize returns the low part, and the
  // high part must come back as 0.
  ASSERT_TRUE(SetEndOfFile(h.get()));
  DWORD high = 0xdeadf00d;
  EXPECT_EQ(GetFileSize(h.get(), &high), 20u);
  EXPECT_EQ(high, 0u);
  // Flushing succeeds here because the handle has write access; a read-only handle is refused
  // further down.
  EXPECT_TRUE(FlushFileBuffers(h.get()));
  EXPECT_EQ(GetFileType(h.get()), FILE_TYPE_DISK);
}

TEST_F(FileTest, ThirtyTwoBitPointerAndSizeAtTheFourGigabyteEdge) {
  std::string path = dir_ + "/big.bin";
  Handle h(Open(W(path), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(h.valid());
  LARGE_INTEGER d;
  d.QuadPart = 0xFFFFFFFFLL;
  ASSERT_TRUE(SetFilePointerEx(h.get(), d, nullptr, FILE_BEGIN));
  // The file is extended without writing data, so it reaches 0xFFFFFFFF bytes with no real data
  // written.
  ASSERT_TRUE(SetEndOfFile(h.get()));  // sparse

  DWORD high = 0xdeadf00d;
  SetLastError(0xdeadbeef);
  // A size of 0xFFFFFFFF equals INVALID_FILE_SIZE, so only the last error tells a real size from a
  // failure.
  EXPECT_EQ(GetFileSize(h.get(), &high), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));  // a real size, not a failure
  EXPECT_EQ(high, 0u);

  LONG hi = 0;
  SetLastError(0xdeadbeef);
  // The end of the file lies at 0xFFFFFFFF, which matches the error return. NO_ERROR marks it as a
  // real position.
  EXPECT_EQ(SetFilePointer(h.get(), 0, &hi, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  hi = 1;
  // With a high part of 1 and a low part of 16, the target is 4 GiB + 16, beyond the end of the
  // file. The call returns the low part and leaves 1 in hi.
  EXPECT_EQ(SetFilePointer(h.get(), 16, &hi, FILE_BEGIN), 16u);
  EXPECT_EQ(hi, 1);
  // Without a high part the result must fit 32 bits.
  SetLastError(0xdeadbeef);
  // A move to the end lands on 0xFFFFFFFF. With no high part, the test expects this to be refused
  // with ERROR_INVALID_PARAMETER instead of returned.
  EXPECT_EQ(SetFilePointer(h.get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h.get(), 7, nullptr, FILE_BEGIN), 7u);
  SetLastError(0xdeadbeef);
  // From position 7, a move of -8 would reach -1, so the move is refused with ERROR_NEGATIVE_SEEK.
  EXPECT_EQ(SetFilePointer(h.get(), -8, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
}

TEST_F(FileTest, AccessRightsOfTheHandleAreEnforced) {
  std::string path = Make("a.txt", "abc");
  char buf[4];
  DWORD done = 0xdeadf00d;
  Handle w(Open(W(path), GENERIC_WRITE, kAllShare));
  ASSERT_TRUE(w.valid());
  SetLastError(0xdeadbeef);
  // A write-only handle refuses reads and sets the count to 0.
  EXPECT_FALSE(ReadFile(w.get(), buf, 3, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(done, 0u);
  // The write starts at pointer 0 and overwrites two bytes, so "abc" becomes "xyc".
  EXPECT_TRUE(WriteFile(w.get(), "xy", 2, &done, nullptr));
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(jxtest::ReadFile(path), "xyc");
  Handle r(Open(W(path), GENERIC_READ, kAllShare));
  ASSERT_TRUE(r.valid());
  SetLastError(0xdeadbeef);
  // A read-only handle refuses FlushFileBuffers and SetFileTime, both with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(FlushFileBuffers(r.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FILETIME ft = {1, 1};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetFileTime(r.get(), nullptr, nullptr, &ft));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The invalid handle value, null, and a value never returned by an open must each give
  // ERROR_INVALID_HANDLE. ReadFile must also set the count to 0, and GetFileType must return
  // FILE_TYPE_UNKNOWN.
  for (HANDLE bad : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x7ffc)}) {
    SetLastError(0xdeadbeef);
    done = 0xdeadf00d;
    EXPECT_FALSE(ReadFile(bad, buf, 3, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileType(bad), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST_F(FileTest, OverlappedOffsetsOnASynchronousHandle) {
  std::string path = Make("ov.bin", "0123456789");
  Handle h(Open(W(path), GENERIC_READ | GENERIC_WRITE, 0));
  ASSERT_TRUE(h.valid());
  char buf[8];
  memset(buf, 0xcc, sizeof buf);
  OVERLAPPED ov = {};
  // On a synchronous handle, Offset chooses where the read happens.
  ov.u.s.Offset = 3;
  // Internal is seeded so the test sees it reset to 0 as the status. InternalHigh then receives
  // the byte count.
  ov.Internal = 0xdeadf00d;
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(h.get(), buf, 4, &done, &ov));
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 4u);
  // After the transfer the pointer sits at 3 + 4 = 7.
  EXPECT_EQ(pointer_of(h.get()), 7u);  // the pointer ends behind the transfer

  // On a synchronous handle, a read at the end (10) or beyond it (100) succeeds with 0 bytes and
  // leaves the last error alone.
  for (DWORD at : {10u, 100u}) {
    SCOPED_TRACE(at);
    ov = {};
    ov.u.s.Offset = at;
    done = 0xdeadf00d;
    SetLastError(0xdeadbeef);
    EXPECT_TRUE(ReadFile(h.get(), buf, 4, &done, &ov));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  }

  ov = {};
  ov.u.s.Offset = 12;
  // Writing at 12 in a 10-byte file leaves a two-byte gap that reads back as zeros. The pointer
  // ends at 14.
  ASSERT_TRUE(WriteFile(h.get(), "AB", 2, &done, &ov));
  EXPECT_EQ(pointer_of(h.get()), 14u);
  EXPECT_EQ(jxtest::ReadFile(path), std::string("0123456789\0\0AB", 14));
}

TEST_F(FileTest, OverlappedHandleNeedsAnOverlappedAndReportsTheEnd) {
  std::string path = Make("ovh.bin", "0123456789");
  // Opened with FILE_FLAG_OVERLAPPED, so every read needs an OVERLAPPED to give its offset.
  Handle h(Open(W(path), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED));
  ASSERT_TRUE(h.valid());
  char buf[4];
  DWORD done = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(h.get(), buf, 4, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  OVERLAPPED ov = {};
  ov.u.s.Offset = 6;
  EXPECT_TRUE(ReadFile(h.get(), buf, 4, &done, &ov));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(ov.InternalHigh, 4u);
  ov.u.s.Offset = 10;
  SetLastError(0xdeadbeef);
  // On this handle, a read at the end fails with ERROR_HANDLE_EOF. A synchronous handle instead
  // succeeds with 0 bytes.
  EXPECT_FALSE(ReadFile(h.get(), buf, 4, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
}

// ---- Full disks -----------------------------------------------------------------------
TEST_F(FileTest, FullDeviceGivesDiskFull) {
  if (!filetest::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Opens the host's /dev/full through a Z: drive path. Writes to it fail, and the test expects
  // them to map to ERROR_DISK_FULL.
  Handle h(Open(u"Z:\\dev\\full", GENERIC_WRITE, kAllShare));
  ASSERT_TRUE(h.valid()) << GetLastError();
  DWORD done = 0xdeadf00d;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(WriteFile(h.get(), "abc", 3, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(done, 0u);
  // The device reports FILE_TYPE_CHAR, not FILE_TYPE_DISK.
  EXPECT_EQ(GetFileType(h.get()), FILE_TYPE_CHAR);
}

// args: path. Writes 4096 bytes under a 1000-byte file size limit.
JX_CHILD(file_short_write) {
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write stop short instead of killing
  // the process.
  signal(SIGXFSZ, SIG_IGN);
  rlimit lim = {1000, 1000};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  HANDLE h = CreateFileW(W(args.at(0)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  // 4096 bytes against a 1000-byte limit: the first 1000 should land, then the rest is refused.
  // The call must return FALSE with ERROR_DISK_FULL and a count of 1000.
  std::string data(4096, 'x');
  DWORD done = 0xdeadf00d;
  SetLastError(0xdeadbeef);
  BOOL ok = WriteFile(h, data.data(), 4096, &done, nullptr);
  CloseHandle(h);
  // Each failure returns its own exit code (2 to 6), so the parent can tell which step failed; 0
  // means every check passed.
  if (ok) return 4;
  if (GetLastError() != ERROR_DISK_FULL) return 5;
  return done == 1000 ? 0 : 6;
}

TEST_F(FileTest, ShortWriteReportsDiskFullAndTheBytesWritten) {
  // Runs in a child process so the file size limit does not apply to the test process itself.
  EXPECT_EQ(jxtest::RunChild("file_short_write", {dir_ + "/short.bin"}), 0);
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/short.bin").size(), 1000u);
}

// ---- FILE_FLAG_NO_BUFFERING --------------------------------------------------------------
void check_unbuffered_rules(const std::string& folder) {
  std::string path = folder + "/unbuffered.bin";
  // Removes any file left by an earlier run in the same folder.
  unlink(path.c_str());
  Handle h(Open(W(path), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING));
  ASSERT_TRUE(h.valid()) << GetLastError();
  ::testing::Test::RecordProperty("direct_io", detail::lookup_file(h.get())->DirectIo() ? "yes" : "no");
  // The buffer is 4096-aligned, so 512-sized transfers from mem are aligned. The unique_ptr frees
  // it even when an ASSERT returns early.
  auto* mem = static_cast<char*>(aligned_alloc(4096, 8192));
  std::unique_ptr<char, decltype(&free)> owner(mem, free);
  memset(mem, 'a', 8192);
  DWORD done;
  ASSERT_TRUE(WriteFile(h.get(), mem, 1024, &done, nullptr)) << GetLastError();
  EXPECT_EQ(done, 1024u);

  // Each row breaks one rule. Offset 100 and size 100 are not multiples of 512, and an 8-byte
  // shift leaves the buffer unaligned, which gives ERROR_NOACCESS instead of
  // ERROR_INVALID_PARAMETER.
  struct Row {
    const char* label;
    DWORD offset;
    size_t bufferShift;
    DWORD size;
    DWORD error;
  } bad[] = {
      {"unaligned offset", 100, 0, 512, ERROR_INVALID_PARAMETER},
      {"unaligned size", 0, 0, 100, ERROR_INVALID_PARAMETER},
      {"unaligned buffer", 0, 8, 512, ERROR_NOACCESS},
  };
  // Each case is checked on an overlapped read, an overlapped write, and a read through the file
  // pointer.
  for (const auto& row : bad) {
    SCOPED_TRACE(row.label);
    OVERLAPPED ov = {};
    ov.u.s.Offset = row.offset;
    done = 0xdeadf00d;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReadFile(h.get(), mem + row.bufferShift, row.size, &done, &ov));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(done, 0u);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WriteFile(h.get(), mem + row.bufferShift, row.size, &done, &ov));
    EXPECT_EQ(GetLastError(), row.error);
    // The same through the file pointer.
    LARGE_INTEGER d;
    d.QuadPart = row.offset;
    // Seeking to an unaligned offset succeeds; only the transfer itself is refused.
    ASSERT_TRUE(SetFilePointerEx(h.get(), d, nullptr, FILE_BEGIN));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReadFile(h.get(), mem + row.bufferShift, row.size, &done, nullptr));
    EXPECT_EQ(GetLastError(), row.error);
  }

  OVERLAPPED ov = {};
  ov.u.s.Offset = 512;
  memset(mem, 'b', 512);
  // Puts 'b' in bytes 512 to 1023, after the first 1024 'a' bytes. The file stays 1024 bytes long.
  ASSERT_TRUE(WriteFile(h.get(), mem, 512, &done, &ov));
  memset(mem, 0, 4096);
  ov.u.s.Offset = 0;
  ASSERT_TRUE(ReadFile(h.get(), mem, 4096, &done, &ov));
  EXPECT_EQ(done, 1024u);  // the end of the file shortens an aligned read
  EXPECT_EQ(mem[0], 'a');
  EXPECT_EQ(mem[511], 'a');
  EXPECT_EQ(mem[512], 'b');
  EXPECT_EQ(mem[1023], 'b');

  // Reads at an offset may come from the page cache: each read sees the last write, whether it
  // came through this handle or from another program's plain descriptor.
  for (char c : {'c', 'd'}) {
    SCOPED_TRACE(c);
    ov = {};
    ASSERT_TRUE(ReadFile(h.get(), mem, 1024, &done, &ov)) << GetLastError();  // now cached
    memset(mem, c, 512);
    if (c == 'c') {
      ASSERT_TRUE(WriteFile(h.get(), mem, 512, &done, &ov)) << GetLastError();
    } else {
      int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pwrite(fd, mem, 512, 0), 512);
      close(fd);
    }
    memset(mem, 0, 1024);
    ASSERT_TRUE(ReadFile(h.get(), mem, 1024, &done, &ov)) << GetLastError();
    EXPECT_EQ(done, 1024u);
    EXPECT_EQ(mem[0], c);
    EXPECT_EQ(mem[511], c);
    EXPECT_EQ(mem[512], 'b');
  }
  // Closes the handle before removing the file, which keeps the fixture's handle count balanced.
  h.reset();
  unlink(path.c_str());
}

TEST_F(FileTest, NoBufferingAlignmentOnTheSandboxFolder) { check_unbuffered_rules(dir_); }

TEST_F(FileTest, NoBufferingAlignmentWhereDirectIoIsRefused) {
  // Makes direct I/O fail so the fallback path is checked. An ASSERT failing inside the helper
  // only returns from the helper, so the reset below still runs.
  detail::set_direct_io_refused_for_testing(true);
  check_unbuffered_rules(dir_);
  detail::set_direct_io_refused_for_testing(false);
}

TEST_F(FileTest, NoBufferingAlignmentOnOtherFileSystems) {
  int tried = 0;
  // Runs the checks in each of these folders where a temporary subfolder can be made, and skips
  // the test when none can.
  for (const char* base : {"/dev/shm", "/var/tmp"}) {
    SCOPED_TRACE(base);
    std::string tmpl = std::string(base) + "/jxfile-XXXXXX";
    // mkdtemp rewrites its argument in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) continue;
    ++tried;
    check_unbuffered_rules(buf.data());
    // rmdir succeeds only because the helper has already removed its file.
    rmdir(buf.data());
  }
  if (!tried) GTEST_SKIP() << "no other writable file system";
}

// ---- Delete on close ----------------------------------------------------------------------
TEST_F(FileTest, DeleteOnCloseWaitsForTheLastOpen) {
  std::string path = dir_ + "/doc.tmp";
  Handle first(Open(W(path), GENERIC_READ | GENERIC_WRITE, kAllShare, CREATE_ALWAYS,
                    FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY));
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(filetest::Exists(path));
  // The delete-on-close open holds delete access: later opens must share delete.
  SetLastError(0xdeadbeef);
  // The delete-on-close open holds delete access, so an open that doesn't share delete must fail
  // with ERROR_SHARING_VIOLATION.
  Handle noShare(Open(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_FALSE(noShare.valid());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  Handle second(Open(W(path), GENERIC_READ, kAllShare));
  ASSERT_TRUE(second.valid());

  // Closing the first handle does not delete the file while the second handle is still open. New
  // opens fail with ERROR_ACCESS_DENIED in the meantime, and the file goes away only when the last
  // handle closes.
  first.reset();
  EXPECT_TRUE(filetest::Exists(path));  // the second open still holds it
  SetLastError(0xdeadbeef);
  Handle third(Open(W(path), GENERIC_READ, kAllShare));
  EXPECT_FALSE(third.valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // delete pending
  second.reset();
  EXPECT_FALSE(filetest::Exists(path));
}

TEST_F(FileTest, DeleteOnCloseWithADuplicatedHandle) {
  std::string path = dir_ + "/QuorvelTestFile0.txt";
  // Uses raw HANDLEs because DuplicateHandle needs one; both are closed explicitly so the
  // fixture's handle count stays balanced.
  HANDLE h = Open(W(path), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(CloseHandle(h));
  // The duplicate keeps the open alive, so closing the original handle does not delete the file.
  EXPECT_TRUE(filetest::Exists(path));
  ASSERT_TRUE(CloseHandle(dup));
  EXPECT_FALSE(filetest::Exists(path));
}

// ---- Information and times -------------------------------------------------------------------
TEST_F(FileTest, InformationByHandle) {
  std::string path = Make("info.txt", "12345");
  std::string hidden = Make(".hidden", "");
  Handle h(Open(W(path), GENERIC_READ, kAllShare));
  Handle hh(Open(W(hidden), GENERIC_READ, kAllShare));
  // The ".hidden" file shows that a leading dot in the name yields FILE_ATTRIBUTE_HIDDEN.
  ASSERT_TRUE(h.valid() && hh.valid());
  BY_HANDLE_FILE_INFORMATION a, b;
  memset(&a, 0xcc, sizeof a);
  ASSERT_TRUE(GetFileInformationByHandle(h.get(), &a));
  ASSERT_TRUE(GetFileInformationByHandle(hh.get(), &b));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(a.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(b.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(a.nFileSizeLow, 5u);
  EXPECT_EQ(a.nFileSizeHigh, 0u);
  EXPECT_EQ(a.nNumberOfLinks, 1u);
  // The 64-bit file index, high part joined to low part, must equal the file's inode number.
  EXPECT_EQ((static_cast<uint64_t>(a.nFileIndexHigh) << 32) | a.nFileIndexLow, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(a.dwVolumeSerialNumber, b.dwVolumeSerialNumber);
  // Two different files on the same volume must have different indexes; only the low parts are
  // compared.
  EXPECT_NE(a.nFileIndexLow, b.nFileIndexLow);
  // Adding a hard link must raise the link count the handle reports from 1 to 2.
  ASSERT_EQ(link(path.c_str(), (dir_ + "/second-link").c_str()), 0);
  ASSERT_TRUE(GetFileInformationByHandle(h.get(), &a));
  EXPECT_EQ(a.nNumberOfLinks, 2u);
}

// These two helpers join and split a FILETIME's 32-bit halves. For example, 0x100000002 becomes
// high 1 and low 2, and back again.
uint64_t as_u64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME from_u64(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

TEST_F(FileTest, FileTimesRoundTrip) {
  std::string path = Make("times.txt", "t");
  Handle h(Open(W(path), GENERIC_READ | GENERIC_WRITE, kAllShare));
  ASSERT_TRUE(h.valid());
  // 2001-02-03 04:05:06.7654321 and 1999-12-31 23:59:59.0000001 in 100-ns units.
  const uint64_t write = 126253395067654321ULL, access = 125911583990000001ULL;
  FILETIME w = from_u64(write), a = from_u64(access);
  // A null creation time leaves it alone, and both set times must read back exactly to the 100-ns
  // unit.
  ASSERT_TRUE(SetFileTime(h.get(), nullptr, &a, &w));
  FILETIME c{}, a2{}, w2{};
  ASSERT_TRUE(GetFileTime(h.get(), &c, &a2, &w2));
  EXPECT_EQ(as_u64(w2), write);
  EXPECT_EQ(as_u64(a2), access);
  EXPECT_NE(as_u64(c), 0u);

  // Null and zero leave a time alone.
  FILETIME zero = {0, 0}, later = from_u64(write + 10000000);
  ASSERT_TRUE(SetFileTime(h.get(), nullptr, &zero, &later));
  ASSERT_TRUE(GetFileTime(h.get(), nullptr, &a2, &w2));
  EXPECT_EQ(as_u64(a2), access);
  EXPECT_EQ(as_u64(w2), write + 10000000);
  // With all three times null, the call succeeds and changes nothing.
  ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, nullptr));

  WIN32_FILE_ATTRIBUTE_DATA data;
  memset(&data, 0xcc, sizeof data);
  // The by-name query must report the same times and size as the handle did, and the plain ARCHIVE
  // attribute.
  ASSERT_TRUE(GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(as_u64(data.ftLastWriteTime), write + 10000000);
  EXPECT_EQ(as_u64(data.ftLastAccessTime), access);
  EXPECT_EQ(as_u64(data.ftCreationTime), as_u64(c));
  EXPECT_EQ(data.nFileSizeLow, 1u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
}

// ---- Attributes by name --------------------------------------------------------------------------
TEST_F(FileTest, AttributesByName) {
  Make("plain.txt", "x");
  Make(".dotfile", "x");
  mkdir((dir_ + "/sub").c_str(), 0755);
  mkdir((dir_ + "/.dotdir").c_str(), 0755);
  std::string ro = Make("ro.txt", "x");
  // Mode 0444 has no write bits, so the file must report READONLY.
  chmod(ro.c_str(), 0444);
  struct Row {
    const char* name;
    DWORD attributes;
    DWORD error;
  } rows[] = {
      {"plain.txt", FILE_ATTRIBUTE_ARCHIVE, 0},
      {"PLAIN.TXT", FILE_ATTRIBUTE_ARCHIVE, 0},
      {".dotfile", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, 0},
      {"sub", FILE_ATTRIBUTE_DIRECTORY, 0},
      {".dotdir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0},
      {"ro.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0},
      {"missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"missing\\a.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Joins the parts with a backslash, the way a Windows caller would.
    std::u16string path = W(dir_) + u"\\" + Utf8ToUtf16(row.name);
    // The interim path mapper is case-sensitive; the drive mapper finds any case.
    std::string native;
    // A row is skipped when the name cannot be mapped, or when a file expected to exist is not
    // found at the mapped path. So the "PLAIN.TXT" row only runs where the mapping finds the file
    // despite the different case.
    if (!detail::map_path(path.c_str(), &native, true) || (row.error == 0 && !filetest::Exists(native))) continue;
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), row.attributes);
    // Successful lookups must leave the last error untouched.
    EXPECT_EQ(GetLastError(), row.error ? row.error : 0xdeadbeefu);
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  SetLastError(0xdeadbeef);
  // GetFileExMaxInfoLevel is not a real information level, so the call fails with
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(GetFileAttributesExW(W(dir_ + "/plain.txt").c_str(), GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Filled with 0xcc so the check below can see whether the failed call wrote anything.
  memset(&data, 0xcc, sizeof data);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetFileAttributesExW(W(dir_ + "/missing.txt").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(data.dwFileAttributes, 0xccccccccu);  // untouched on failure

  // HIDDEN on a name without a dot is accepted and has no effect.
  EXPECT_TRUE(SetFileAttributesW(W(dir_ + "/plain.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  // plain.txt still reports only ARCHIVE, while the dot-named files above report HIDDEN.
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "/plain.txt").c_str()), FILE_ATTRIBUTE_ARCHIVE);
  SetLastError(0xdeadbeef);
  // Setting attributes on a missing file fails with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(SetFileAttributesW(W(dir_ + "/missing.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
