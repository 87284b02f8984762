// The file-system volume of an archive drive against the scripted tree service.
#include "drivertest.h"
#include "fakefs.h"

#include <win/error.h>
#include <win/path.h>
#include <win/thread.h>

#include <cstring>
#include <string>

namespace jxtest {
namespace {

using namespace jxdriver;

// Drives the archive drive's file-system volume through native NT calls against a scripted fake
// tree service, checking returned statuses, byte counts and what the fake records. Small helpers
// wrap information queries and sets, end-of-file, delete and rename requests, and directory
// listings, and Names walks the FileDirectoryInformation records a listing returns. FileIrp builds
// a raw kernel-mode IRP for requests the native calls cannot express, such as change notifications
// and byte-range locks. Each test seeds the fake through fs_, opens handles through the fixture,
// and reads the fake's request records under fs_.lock. Many tests close handles before reading
// those records because the volume sends sizes, times, deletes and token releases at the last
// close.
constexpr ULONG kOpen = nt::FILE_OPEN, kCreate = nt::FILE_CREATE, kOpenIf = nt::FILE_OPEN_IF;

NTSTATUS QueryInfo(HANDLE h, void* buffer, ULONG length, nt::FILE_INFORMATION_CLASS c, ULONG_PTR* bytes = nullptr) {
  nt::IO_STATUS_BLOCK iosb{};
  // Information is preset to a nonzero value, so bytes reports what the query wrote rather than a
  // zero left by the initializer.
  iosb.Information = 0xdeadf00d;
  NTSTATUS s = nt::NtQueryInformationFile(h, &iosb, buffer, length, c);
  // The count is copied out even on failure, so tests can check it on STATUS_BUFFER_OVERFLOW as
  // well.
  if (bytes) *bytes = iosb.Information;
  return s;
}

NTSTATUS SetInfo(HANDLE h, void* buffer, ULONG length, nt::FILE_INFORMATION_CLASS c) {
  nt::IO_STATUS_BLOCK iosb{};
  return nt::NtSetInformationFile(h, &iosb, buffer, length, c);
}

NTSTATUS SetEof(HANDLE h, LONGLONG size) {
  nt::FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = size;
  return SetInfo(h, &info, sizeof info, nt::FileEndOfFileInformation);
}

NTSTATUS Delete(HANDLE h, bool on = true) {
  // The brace initializer sets DeleteFile, the structure's only field; passing false clears a
  // pending delete.
  nt::FILE_DISPOSITION_INFORMATION info{on};
  return SetInfo(h, &info, sizeof info, nt::FileDispositionInformation);
}

NTSTATUS Rename(HANDLE h, const std::u16string& to, bool replace) {
  // The size is the fixed header plus two bytes per UTF-16 unit plus two more for a terminating
  // zero; the vector zero-fills, so that terminator stays zero. For u"\\new" (4 units) this is the
  // FileName offset plus 10 bytes.
  std::vector<unsigned char> buffer(offsetof(nt::FILE_RENAME_INFORMATION, FileName) + to.size() * 2 + 2);
  auto* info = reinterpret_cast<nt::FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace;
  // FileNameLength is in bytes and excludes the terminator, so u"\\new" gives 8.
  info->FileNameLength = static_cast<ULONG>(to.size() * 2);
  std::memcpy(info->FileName, to.data(), to.size() * 2);
  return SetInfo(h, buffer.data(), static_cast<ULONG>(buffer.size()), nt::FileRenameInformation);
}

ULONGLONG Now() {
  LARGE_INTEGER t;
  // KeQuerySystemTime returns 100-nanosecond units since 1601, the same scale as the times the
  // volume stamps, so tests can compare them directly with EXPECT_GE.
  nt::KeQuerySystemTime(&t);
  return static_cast<ULONGLONG>(t.QuadPart);
}

// The names of a listing buffer of FileDirectoryInformation entries.
std::vector<std::u16string> Names(const unsigned char* p, ULONG_PTR bytes) {
  std::vector<std::u16string> out;
  // A zero byte count yields an empty list without reading the buffer; otherwise each record is
  // visited by its NextEntryOffset until one holds 0.
  for (ULONG at = 0; bytes;) {
    // In a FILE_DIRECTORY_INFORMATION record, NextEntryOffset sits at offset 0, FileNameLength at
    // 60, and the name itself starts at 64.
    ULONG next = RecordField<ULONG>(p, at), len = RecordField<ULONG>(p, at + 60);
    // The name length is in bytes, so it is halved to get UTF-16 units.
    out.emplace_back(reinterpret_cast<const char16_t*>(p + at + 64), len / 2);
    if (!next) break;
    at += next;
  }
  return out;
}

NTSTATUS List(HANDLE h, std::vector<std::u16string>* names, bool single = false, const char16_t* pattern = nullptr) {
  unsigned char buffer[4096];
  nt::IO_STATUS_BLOCK iosb{};
  nt::UNICODE_STRING p;
  // The pattern is passed only when given; with none, NtQueryDirectoryFile gets a null FileName
  // and the volume picks its own default.
  if (pattern) nt::RtlInitUnicodeString(&p, pattern);
  // RestartScan is FALSE, so every call continues from where the handle's listing stopped, and
  // single asks for one entry per call.
  NTSTATUS s = nt::NtQueryDirectoryFile(h, &iosb, buffer, sizeof buffer, nt::FileDirectoryInformation, single,
                                        pattern ? &p : nullptr, FALSE);
  // names is left unchanged on failure, including STATUS_NO_MORE_FILES.
  if (NT_SUCCESS(s)) *names = Names(buffer, iosb.Information);
  return s;
}

// A kernel-mode IRP to a handle's file object, as a file system's caller builds it.
class FileIrp {
 public:
  // Takes a kernel-mode reference on the file object and fills the next stack location, so a test
  // can set the parameters before Call. If the handle cannot be referenced, the constructor
  // returns early and irp and loc stay null.
  FileIrp(HANDLE h, UCHAR major, UCHAR minor) {
    if (nt::ObReferenceObjectByHandle(h, 0, *nt::IoFileObjectType, nt::KernelMode, &object_, nullptr) != 0) return;
    auto* file = static_cast<nt::PFILE_OBJECT>(object_);
    device_ = nt::IoGetRelatedDeviceObject(file);
    // The IRP needs as many stack locations as the device the file object really belongs to, which
    // IoGetRelatedDeviceObject returns.
    irp = nt::IoAllocateIrp(device_->StackSize, FALSE);
    nt::KeInitializeEvent(&done_, nt::NotificationEvent, FALSE);
    // On completion the I/O manager copies the final status into iosb and signals done_, and Wait
    // relies on both.
    irp->UserIosb = &iosb;
    irp->UserEvent = &done_;
    irp->RequestorMode = nt::KernelMode;
    // The next stack location is the one the called driver reads, so major, minor and the file
    // object go there rather than into the current location.
    loc = nt::IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = major;
    loc->MinorFunction = minor;
    loc->FileObject = file;
  }
  ~FileIrp() {
    // The reference keeps the file object alive while the IRP is outstanding, even after the test
    // closes its handle.
    if (object_) nt::ObDereferenceObject(object_);
  }
  // Returns the dispatch status, which may be STATUS_PENDING; the final result comes from Wait.
  NTSTATUS Call() { return nt::IofCallDriver(device_, irp); }
  // The final status, once the IRP completed (10 s at most).
  NTSTATUS Wait() {
    nt::LARGE_INTEGER timeout;
    // A negative timeout is relative, in 100-nanosecond units: 10 × 1,000 × 1,000 × 10 =
    // 100,000,000 units, or 10 seconds.
    timeout.QuadPart = -10LL * 1000 * 1000 * 10;
    if (nt::KeWaitForSingleObject(&done_, nt::Executive, nt::KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
      return STATUS_TIMEOUT;
    return iosb.Status;
  }
  // Public so a test can fill buffers and parameters between construction and Call.
  nt::PIRP irp = nullptr;
  nt::PIO_STACK_LOCATION loc = nullptr;
  nt::IO_STATUS_BLOCK iosb{};

 private:
  PVOID object_ = nullptr;
  nt::PDEVICE_OBJECT device_ = nullptr;
  // A notification event stays signaled once set, so Wait still sees a completion that came before
  // it started waiting.
  nt::KEVENT done_;
};

// ---- Create -----------------------------------------------------------------------------
TEST_F(FsVolumeTest, CreateNamesAndOptions) {
  fs_.AddFile(u"\\dir\\a.txt", "hello");
  fs_.AddDir(u"\\empty");
  struct Row {
    const char* label;
    std::u16string name;
    ULONG disposition, options;
    NTSTATUS status;
  } rows[] = {
      // normal names
      {"file", u"\\dir\\a.txt", kOpen, 0, STATUS_SUCCESS},
      {"other case", u"\\DIR\\A.TXT", kOpen, 0, STATUS_SUCCESS},
      {"two leading backslashes", u"\\\\dir\\a.txt", kOpen, 0, STATUS_SUCCESS},
      {"trailing backslash", u"\\dir\\", kOpen, 0, STATUS_SUCCESS},
      {"root", u"\\", kOpen, 0, STATUS_SUCCESS},
      {"missing", u"\\dir\\b.txt", kOpen, 0, STATUS_OBJECT_NAME_NOT_FOUND},
      // refused before the service is asked
      {"three leading backslashes", u"\\\\\\dir", kOpen, 0, STATUS_OBJECT_NAME_INVALID},
      {"root as a file", u"\\", kOpen, nt::FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
      {"two periods", u"\\dir\\..\\a.txt", kOpen, 0, STATUS_OBJECT_NAME_INVALID},
      {"one period", u"\\dir\\.", kOpen, 0, STATUS_OBJECT_NAME_INVALID},
      {"asterisk", u"\\dir\\*.txt", kOpen, 0, STATUS_OBJECT_NAME_INVALID},
      {"colon", u"\\dir\\a:b", kOpenIf, 0, STATUS_OBJECT_NAME_INVALID},
      {"pipe", u"\\a|b", kOpenIf, 0, STATUS_OBJECT_NAME_INVALID},
      {"both kinds", u"\\dir", kOpen, nt::FILE_DIRECTORY_FILE | nt::FILE_NON_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
      {"by id", u"\\dir", kOpen, nt::FILE_OPEN_BY_FILE_ID, STATUS_NOT_IMPLEMENTED},
  };
  // Each row opens a name with its disposition and options and checks the status; any handle that
  // did open is closed, so later rows start from the same state.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    NTSTATUS s = 0;
    // For rows expected to fail as invalid, the fake's types record must not grow, which shows the
    // name was refused before the service was asked.
    size_t before = fs_.types.size();
    HANDLE h = Open(row.name, row.disposition, row.options, &s);
    EXPECT_EQ(s, row.status);
    if (h) nt::NtClose(h);
    if (row.status == STATUS_OBJECT_NAME_INVALID) {
      // The fake's records are read under its lock.
      std::lock_guard g(fs_.lock);
      EXPECT_EQ(fs_.types.size(), before);
    }
  }
}

TEST_F(FsVolumeTest, OpenNodesAnswerWithoutTheService) {
  fs_.AddFile(u"\\a.txt", "abc");
  NTSTATUS s;
  HANDLE h = Open(u"\\a.txt", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  ULONG_PTR info = 0;
  // With a handle already open, neither create below may reach the service, so the count of create
  // requests the fake saw must stay the same.
  size_t creates = fs_.createOptions.size();
  // FILE_CREATE on a name that is open fails with a collision, and Information still reports
  // FILE_EXISTS.
  EXPECT_EQ(Open(u"\\a.txt", kCreate, 0, &s, &info), nullptr);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(info, nt::FILE_EXISTS);
  // FILE_OVERWRITE_IF on the open node is answered as FILE_OPENED, and the contents "abc" stay
  // untouched.
  HANDLE h2 = Open(u"\\a.txt", nt::FILE_OVERWRITE_IF, 0, &s, &info);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(info, nt::FILE_OPENED);
  EXPECT_EQ(fs_.createOptions.size(), creates);
  EXPECT_EQ(fs_.Contents(u"\\a.txt"), "abc");
  nt::NtClose(h2);
  nt::NtClose(h);
}

// An open node that is not of the asked kind is refused, as the service would refuse it.
TEST_F(FsVolumeTest, OpenExistingChecksTheKind) {
  fs_.AddFile(u"\\f", "x");
  fs_.AddDir(u"\\d");
  NTSTATUS s;
  HANDLE f = Open(u"\\f", kOpen, 0, &s);
  HANDLE d = Open(u"\\d", kOpen, nt::FILE_DIRECTORY_FILE, &s);
  ASSERT_TRUE(f && d);
  // Both refusals are answered from the already-open nodes, each giving the status of its own kind
  // of mismatch.
  EXPECT_EQ(Open(u"\\f", kOpen, nt::FILE_DIRECTORY_FILE, &s), nullptr);
  EXPECT_EQ(s, STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(Open(u"\\d", kOpen, nt::FILE_NON_DIRECTORY_FILE, &s), nullptr);
  EXPECT_EQ(s, STATUS_FILE_IS_A_DIRECTORY);
  nt::NtClose(f);
  nt::NtClose(d);
}

// Share access is set by the first handle, checked for every later one, and each handle's part
// goes at its cleanup.
TEST_F(FsVolumeTest, ShareAccessFollowsEveryHandle) {
  fs_.AddFile(u"\\s", "x");
  NTSTATUS s;
  const nt::ACCESS_MASK readAccess = FILE_GENERIC_READ, writeAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  // Share 7 is FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so this handle allows any
  // later opener.
  HANDLE all = Open(u"\\s", kOpen, 0, &s, nullptr, readAccess, 7);
  HANDLE readOnly = Open(u"\\s", kOpen, 0, &s, nullptr, readAccess, FILE_SHARE_READ);
  ASSERT_TRUE(all && readOnly);
  // Write access fails because readOnly allows only reading, even though the first handle would
  // allow writing.
  EXPECT_EQ(Open(u"\\s", kOpen, 0, &s, nullptr, writeAccess, 7), nullptr);
  EXPECT_EQ(s, STATUS_SHARING_VIOLATION);
  nt::NtClose(readOnly);
  // With readOnly closed, its share restriction is gone, and the same request now succeeds.
  HANDLE writer = Open(u"\\s", kOpen, 0, &s, nullptr, writeAccess, 7);
  EXPECT_NE(writer, nullptr);
  if (writer) nt::NtClose(writer);
  nt::NtClose(all);
}

// ---- Read and write ---------------------------------------------------------------------
TEST_F(FsVolumeTest, ReadsStopAtTheEndAndFillShortAnswers) {
  fs_.AddFile(u"\\ten", "0123456789");
  fs_.AddFile(u"\\big", std::string(8192, 'b'));
  NTSTATUS s;
  HANDLE h = Open(u"\\ten", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  char buffer[4096];
  ULONG_PTR bytes = 0;
  // A 100-byte read of a 10-byte file returns just the 10 bytes there.
  EXPECT_EQ(ReadAt(h, buffer, 100, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // A read starting exactly at the end fails with STATUS_END_OF_FILE and transfers nothing.
  EXPECT_EQ(ReadAt(h, buffer, 100, 10, &bytes), STATUS_END_OF_FILE);
  EXPECT_EQ(bytes, 0u);
  nt::NtClose(h);
  h = Open(u"\\big", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  // The fake now answers at most 1000 bytes per read. A 4096-byte read at offset 1024 of the
  // 8192-byte file still reports 4096 bytes: 1000 from the fake and the remaining 4096 − 1000 =
  // 3096 zero-filled, which overwrites the 'x' bytes memset put there.
  fs_.shortReads = 1000;
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(ReadAt(h, buffer, 4096, 1024, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4096u);
  EXPECT_EQ(std::string(buffer, 1000), std::string(1000, 'b'));
  EXPECT_EQ(std::string(buffer + 1000, 3096), std::string(3096, '\0'));
  nt::NtClose(h);
}

TEST_F(FsVolumeTest, WritePastTheEndGrowsTheNodeAndSendsItAtTheLastClose) {
  FakeNode* n = fs_.AddFile(u"\\ten", "0123456789");
  NTSTATUS s;
  HANDLE h = Open(u"\\ten", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  ULONG_PTR bytes = 0;
  // Writing 10 bytes at offset 20 of a 10-byte file grows it to 30, with bytes 10 to 19 left as a
  // gap.
  EXPECT_EQ(WriteAt(h, "abcdefghij", 10, 20, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 10u);
  nt::FILE_STANDARD_INFORMATION standard{};
  EXPECT_EQ(QueryInfo(h, &standard, sizeof standard, nt::FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 30);
  // The new size is only held in the driver while the handle is open; the service has not been
  // told yet.
  EXPECT_TRUE(fs_.setInfos.empty());
  // Taken just before the close, so the last-write time stamped at the close must not be earlier.
  const ULONGLONG before = Now();
  nt::NtClose(h);
  std::lock_guard g(fs_.lock);
  ASSERT_EQ(fs_.setInfos.size(), 1u);
  EXPECT_EQ(fs_.setInfos[0].node, n->token);
  EXPECT_EQ(fs_.setInfos[0].size, 30u);
  // Written through the handle: the last-write time is stamped, as Windows file systems do.
  EXPECT_EQ(fs_.setInfos[0].mask, FileRequestParams::kChangeSize | FileRequestParams::kChangeLastWrite);
  EXPECT_GE(fs_.setInfos[0].lastWrite, before);
}

// Offsets that would wrap the size are refused.
TEST_F(FsVolumeTest, WriteOffsetsBeyondTheLargestSizeAreRefused) {
  fs_.AddFile(u"\\w", "x");
  NTSTATUS s;
  HANDLE h = Open(u"\\w", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  struct Row {
    const char* label;
    LONGLONG offset;
    NTSTATUS status;
  } rows[] = {
      {"top bit", static_cast<LONGLONG>(0x8000000000000010ULL), STATUS_INVALID_PARAMETER},
      {"end past 2^63 - 1", 0x7FFFFFFFFFFFFFF8LL, STATUS_INVALID_PARAMETER},
      // reaches the service, which has no room for it
      {"end at 2^63 - 1", 0x7FFFFFFFFFFFFFEFLL, STATUS_DISK_FULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(WriteAt(h, "0123456789abcdef", 16, row.offset), row.status);
  }
  nt::NtClose(h);
}

// ---- Information ------------------------------------------------------------------------
TEST_F(FsVolumeTest, InformationAnswers) {
  fs_.AddFile(u"\\dir\\name.txt", "12345");
  NTSTATUS s;
  HANDLE h = Open(u"\\dir\\name.txt", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  unsigned char buffer[512];
  ULONG_PTR bytes = 0;
  // Four bytes hold only FileNameLength, so the answer overflows and reports 4 bytes written.
  EXPECT_EQ(QueryInfo(h, buffer, 4, nt::FileNameInformation, &bytes), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(QueryInfo(h, buffer, sizeof buffer, nt::FileNameInformation, &bytes), STATUS_SUCCESS);
  // FileNameLength sits at offset 0 and the name starts at offset 4; the name is the path within
  // the drive.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer + 4), RecordField<ULONG>(buffer, 0) / 2),
            u"\\dir\\name.txt");
  // FileAllInformation needs 100 fixed bytes plus the name; u"\\dir\\name.txt" is 13 units, or 26
  // bytes, so 126 in all, and 103 overflows.
  EXPECT_EQ(QueryInfo(h, buffer, 103, nt::FileAllInformation, &bytes), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(QueryInfo(h, buffer, sizeof buffer, nt::FileAllInformation, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 100u + 26);
  EXPECT_EQ(QueryInfo(h, buffer, sizeof buffer, nt::FileNetworkOpenInformation, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 56u);
  // In FILE_NETWORK_OPEN_INFORMATION, EndOfFile sits at offset 40, which is 5 for "12345", and
  // FileAttributes at 48, FILE_ATTRIBUTE_ARCHIVE here.
  EXPECT_EQ(RecordField<ULONGLONG>(buffer, 40), 5u);
  EXPECT_EQ(RecordField<ULONG>(buffer, 48), 0x20u);
  // A class the volume does not answer is refused as an invalid parameter.
  EXPECT_EQ(QueryInfo(h, buffer, sizeof buffer, nt::FileModeInformation), STATUS_INVALID_PARAMETER);

  // Basic: -1 stamps now, 0x100 alone keeps FILE_ATTRIBUTE_NORMAL and marks the file temporary.
  nt::FILE_BASIC_INFORMATION basic{};
  basic.LastWriteTime.QuadPart = -1;
  basic.FileAttributes = 0x100;
  const ULONGLONG before = Now();
  EXPECT_EQ(SetInfo(h, &basic, sizeof basic, nt::FileBasicInformation), STATUS_SUCCESS);
  // Filling the buffer with 0xcc means the query must write every checked field.
  std::memset(&basic, 0xcc, sizeof basic);
  EXPECT_EQ(QueryInfo(h, &basic, sizeof basic, nt::FileBasicInformation), STATUS_SUCCESS);
  EXPECT_GE(static_cast<ULONGLONG>(basic.LastWriteTime.QuadPart), before);
  // 0x80 is FILE_ATTRIBUTE_NORMAL, which the query reports back after FILE_ATTRIBUTE_TEMPORARY
  // (0x100) was set on its own.
  EXPECT_EQ(basic.FileAttributes, 0x80u);
  const ULONGLONG stamped = static_cast<ULONGLONG>(basic.LastWriteTime.QuadPart);
  nt::NtClose(h);
  std::lock_guard g(fs_.lock);
  ASSERT_EQ(fs_.setInfos.size(), 1u);
  // Only the last-write time and attributes are sent at the close, with no size, since the file
  // did not change size.
  EXPECT_EQ(fs_.setInfos[0].mask, FileRequestParams::kChangeLastWrite | FileRequestParams::kChangeAttributes);
  EXPECT_EQ(fs_.setInfos[0].lastWrite, stamped);
  EXPECT_EQ(fs_.setInfos[0].attributes, 0x80u);
}

// A handle that set the last-write time keeps it through its writes.
TEST_F(FsVolumeTest, AnExplicitLastWriteTimeIsKept) {
  fs_.AddFile(u"\\t", "x");
  NTSTATUS s;
  HANDLE h = Open(u"\\t", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  nt::FILE_BASIC_INFORMATION basic{};
  basic.LastWriteTime.QuadPart = 130000000000000000LL;
  // Setting the last-write time explicitly makes the handle keep it, so the write below does not
  // restamp it at the close.
  EXPECT_EQ(SetInfo(h, &basic, sizeof basic, nt::FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(WriteAt(h, "abc", 3, 0), STATUS_SUCCESS);
  nt::NtClose(h);
  std::lock_guard g(fs_.lock);
  ASSERT_EQ(fs_.setInfos.size(), 1u);
  // The value sent at the close is the one set, not the time of the write.
  EXPECT_EQ(fs_.setInfos[0].lastWrite, 130000000000000000ULL);
}

// A cut reaches the service at once (a size of 0 too, told apart by the change mask), so a
// later write past the new end reads zeros between.
TEST_F(FsVolumeTest, CutsAreSentAtOnce) {
  fs_.AddFile(u"\\c", std::string(100, 'c'));
  NTSTATUS s;
  HANDLE h = Open(u"\\c", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  // A cut to 0 is sent at once; the mask carries kChangeSize so the fake can tell a zero size
  // apart from a request that changes no size.
  EXPECT_EQ(SetEof(h, 0), STATUS_SUCCESS);
  {
    std::lock_guard g(fs_.lock);
    ASSERT_EQ(fs_.setInfos.size(), 1u);
    EXPECT_EQ(fs_.setInfos[0].mask, FileRequestParams::kChangeSize);
    EXPECT_EQ(fs_.setInfos[0].size, 0u);
  }
  EXPECT_EQ(fs_.Contents(u"\\c"), "");
  EXPECT_EQ(SetEof(h, 10), STATUS_SUCCESS);  // growing waits for the last close
  // The file is 10 bytes after the grow; writing "zz" at 50 makes it 52 bytes, and offsets 0 to 49
  // read as zeros because the earlier cut removed the old 'c' bytes.
  EXPECT_EQ(WriteAt(h, "zz", 2, 50), STATUS_SUCCESS);
  char buffer[64];
  ULONG_PTR bytes = 0;
  EXPECT_EQ(ReadAt(h, buffer, 52, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, bytes), std::string(50, '\0') + "zz");
  nt::NtClose(h);
}

TEST_F(FsVolumeTest, DeletesAreMarkedAndSentAtTheLastClose) {
  fs_.AddFile(u"\\full\\x", "x");
  FakeNode* file = fs_.AddFile(u"\\gone", "g");
  NTSTATUS s;
  HANDLE dir = Open(u"\\full", kOpen, nt::FILE_DIRECTORY_FILE, &s);
  ASSERT_NE(dir, nullptr);
  // A directory that still has an entry cannot be marked for deletion.
  EXPECT_EQ(Delete(dir), STATUS_DIRECTORY_NOT_EMPTY);
  nt::NtClose(dir);
  HANDLE h = Open(u"\\gone", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Delete(h), STATUS_SUCCESS);
  nt::FILE_STANDARD_INFORMATION standard{};
  EXPECT_EQ(QueryInfo(h, &standard, sizeof standard, nt::FileStandardInformation), STATUS_SUCCESS);
  EXPECT_TRUE(standard.DeletePending);
  // While the delete is pending, a new open of the name fails with STATUS_DELETE_PENDING instead
  // of finding the node.
  EXPECT_EQ(Open(u"\\gone", kOpen, 0, &s), nullptr);
  EXPECT_EQ(s, STATUS_DELETE_PENDING);
  // Nothing is sent to the service until the last handle closes.
  EXPECT_TRUE(fs_.deleted.empty());
  nt::NtClose(h);
  std::lock_guard g(fs_.lock);
  // One delete arrives at the close, carrying the node's token.
  ASSERT_EQ(fs_.deleted.size(), 1u);
  EXPECT_EQ(fs_.deleted[0], file->token);
}

TEST_F(FsVolumeTest, RenameNeedsADriveName) {
  fs_.AddFile(u"\\old", "o");
  fs_.AddFile(u"\\taken", "t");
  NTSTATUS s;
  HANDLE h = Open(u"\\old", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  // The device's own name reaches the volume but carries no drive: refused, nothing read before it.
  // (Its number counts the mounts of the process's driver, so it is asked for.)
  const char16_t drive[] = {letter_, u':', 0};
  char16_t device[260] = {};
  // QueryDosDeviceW maps the drive letter, such as "R:", to the NT device name behind it.
  ASSERT_NE(win::QueryDosDeviceW(drive, device, 260), 0u);
  // rfind with position 0 checks only for a prefix, so the mount number after it does not matter.
  EXPECT_EQ(std::u16string(device).rfind(u"\\Device\\Jextor\\VirtualDisk", 0), 0u) << "the device's name";
  // A target naming the device itself reaches the volume but has no drive letter, so the rename is
  // refused as invalid.
  EXPECT_EQ(Rename(h, std::u16string(device) + u"\\new", false), STATUS_OBJECT_NAME_INVALID);
  // Without ReplaceIfExists, an existing target name is a collision.
  EXPECT_EQ(Rename(h, Path(u"\\taken"), false), STATUS_OBJECT_NAME_COLLISION);
  HANDLE taken = Open(u"\\taken", kOpen, 0, &s);
  ASSERT_NE(taken, nullptr);
  // Even with ReplaceIfExists, a target that another handle holds open cannot be replaced.
  EXPECT_EQ(Rename(h, Path(u"\\taken"), true), STATUS_ACCESS_DENIED);  // the target is open
  nt::NtClose(taken);
  // The case given in the new name is kept, so the name query below returns "\\New".
  EXPECT_EQ(Rename(h, Path(u"\\New"), false), STATUS_SUCCESS);
  unsigned char buffer[256];
  EXPECT_EQ(QueryInfo(h, buffer, sizeof buffer, nt::FileNameInformation), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer + 4), RecordField<ULONG>(buffer, 0) / 2), u"\\New");
  // The new name answers from the open node, the old one is gone.
  HANDLE again = Open(u"\\new", kOpen, 0, &s);
  // The lower-case name matches the renamed node, so this open is answered from it.
  EXPECT_NE(again, nullptr);
  if (again) nt::NtClose(again);
  EXPECT_EQ(Open(u"\\old", kOpen, 0, &s), nullptr);
  nt::NtClose(h);
  // The rename and the contents reach the fake by the time the last handle closes.
  EXPECT_EQ(fs_.Contents(u"\\New"), "o");
}

// ---- Listings ---------------------------------------------------------------------------
TEST_F(FsVolumeTest, ListingsStartOverAfterTheirEnd) {
  fs_.AddFile(u"\\l\\one", "1");
  fs_.AddFile(u"\\l\\two", "2");
  NTSTATUS s;
  HANDLE h = Open(u"\\l", kOpen, nt::FILE_DIRECTORY_FILE, &s);
  ASSERT_NE(h, nullptr);
  std::vector<std::u16string> names;
  // No pattern: "*" and a single entry the first time, then as asked.
  EXPECT_EQ(List(h, &names), STATUS_SUCCESS);
  // With no pattern, the first call lists only one entry, even though single is false.
  EXPECT_EQ(names, std::vector<std::u16string>{u"one"});
  EXPECT_EQ(List(h, &names), STATUS_SUCCESS);
  EXPECT_EQ(names, std::vector<std::u16string>{u"two"});
  // After the last entry, the listing ends with STATUS_NO_MORE_FILES.
  EXPECT_EQ(List(h, &names), STATUS_NO_MORE_FILES);
  // After that end, the next call starts over and lists both entries in one buffer.
  EXPECT_EQ(List(h, &names), STATUS_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"one", u"two"}));
  nt::NtClose(h);
  h = Open(u"\\l", kOpen, nt::FILE_DIRECTORY_FILE, &s);
  // On a fresh handle, an explicit "*" with single false returns both names at once.
  EXPECT_EQ(List(h, &names, false, u"*"), STATUS_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"one", u"two"}));
  nt::NtClose(h);
}

// A file being written lists with the size its openers see, before and after its last close,
// though the service learns the size only at that close.
TEST_F(FsVolumeTest, ListingsShowOpenFilesAsTheirOpenersSeeThem) {
  // With this flag set, the fake learns a file's new size only when its last handle closes.
  fs_.sizeAtClose = true;
  fs_.AddFile(u"\\l\\kept", "k");
  fs_.AddFile(u"\\l\\w", "old bytes");
  NTSTATUS s;
  // The size a fresh listing of \l gives NAME.
  auto listed = [&](const std::u16string& name) -> LONGLONG {
    HANDLE dir = Open(u"\\l", kOpen, nt::FILE_DIRECTORY_FILE, &s);
    if (!dir) return -1;
    unsigned char buffer[4096];
    nt::IO_STATUS_BLOCK iosb{};
    nt::UNICODE_STRING all;
    nt::RtlInitUnicodeString(&all, u"*");
    const NTSTATUS listing = nt::NtQueryDirectoryFile(dir, &iosb, buffer, sizeof buffer, nt::FileDirectoryInformation,
                                                      FALSE, &all, FALSE);
    nt::NtClose(dir);
    if (listing != STATUS_SUCCESS) return -1;
    for (ULONG at = 0;;) {
      const ULONG next = RecordField<ULONG>(buffer, at), len = RecordField<ULONG>(buffer, at + 60);
      if (std::u16string(reinterpret_cast<const char16_t*>(buffer + at + 64), len / 2) == name)
        return RecordField<LONGLONG>(buffer, at + 40);
      if (!next) return -2;
      at += next;
    }
  };
  HANDLE h = Open(u"\\l\\w", kOpen, 0, &s);
  ASSERT_NE(h, nullptr);
  // The cut to 0 reaches the fake at once, so the size of 12 listed below can only come from the
  // driver's view of the open file.
  ASSERT_EQ(SetEof(h, 0), STATUS_SUCCESS);  // as O_TRUNC: the service learns a cut at once
  ULONG_PTR bytes = 0;
  ASSERT_EQ(WriteAt(h, "new contents", 12, 0, &bytes), STATUS_SUCCESS);
  // While the handle is open, the listing shows the 12 bytes written, not the fake's size.
  EXPECT_EQ(listed(u"w"), 12);
  EXPECT_EQ(listed(u"kept"), 1);
  nt::NtClose(h);
  // After the close, the fake has received the size and the contents, and the listing still shows
  // 12.
  EXPECT_EQ(listed(u"w"), 12);
  EXPECT_EQ(fs_.Contents(u"\\l\\w"), "new contents");
}

// Node tokens go back to the service once nothing holds them: a node's at its last close, with
// as many answers as carried it; a listing's place as it moves on and at the close.
TEST_F(FsVolumeTest, TokensGoBackWhenNothingHoldsThem) {
  FakeNode* a = fs_.AddFile(u"\\t\\a", "a");
  fs_.AddFile(u"\\t\\b", "b");
  FakeNode* t = fs_.Find(u"\\t");
  NTSTATUS s;
  using Released = std::vector<std::pair<ULONG, ULONG>>;
  // Returns and clears the fake's record of released pairs under its lock, so each check sees only
  // what happened since the previous one.
  auto released = [&] {
    std::lock_guard g(fs_.lock);
    Released r = fs_.released;
    fs_.released.clear();
    return r;
  };
  HANDLE one = Open(u"\\t\\a", kOpen, 0, &s);
  HANDLE two = Open(u"\\t\\a", kOpen, 0, &s);  // answered by the driver: no answer to give back
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // Closing one of two handles releases nothing, because the node is still open.
  nt::NtClose(one);
  EXPECT_EQ(released(), Released{});
  nt::NtClose(two);
  // The last close gives back a's token with a count of 1, because only the first open came back
  // from the service.
  EXPECT_EQ(released(), (Released{{a->token, 1}}));
  HANDLE dir = Open(u"\\t", kOpen, nt::FILE_DIRECTORY_FILE, &s);
  ASSERT_NE(dir, nullptr);
  std::vector<std::u16string> names;
  // The fake answers entry indexes as cookies: 1, then 2, then the end.
  ASSERT_EQ(List(dir, &names, true, u"*"), STATUS_SUCCESS);
  EXPECT_EQ(released(), Released{});
  ASSERT_EQ(List(dir, &names, true), STATUS_SUCCESS);
  // Moving on to the second entry gives back cookie 1.
  EXPECT_EQ(released(), (Released{{1, 1}}));
  ASSERT_EQ(List(dir, &names, true), STATUS_NO_MORE_FILES);
  // Reaching the end gives back cookie 2.
  EXPECT_EQ(released(), (Released{{2, 1}}));
  // The restart takes cookie 1 again, and the close below gives it back together with the
  // directory's own token.
  ASSERT_EQ(List(dir, &names, true), STATUS_SUCCESS);  // from the start again
  nt::NtClose(dir);
  EXPECT_EQ(released(), (Released{{1, 1}, {t->token, 1}}));
}

// ---- Volume -----------------------------------------------------------------------------
TEST_F(FsVolumeTest, VolumeInformation) {
  NTSTATUS s;
  // An empty name opens the volume itself rather than a file on it.
  HANDLE v = Open(u"", kOpen, 0, &s);
  ASSERT_NE(v, nullptr);
  unsigned char buffer[64];
  nt::IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(nt::NtQueryVolumeInformationFile(v, &iosb, buffer, 20, nt::FileFsAttributeInformation),
            STATUS_BUFFER_OVERFLOW);
  // FILE_FS_ATTRIBUTE_INFORMATION has 12 fixed bytes and then the name; 20 bytes hold only 4 of
  // the 5 name units, so the answer overflows with all 20 bytes filled.
  EXPECT_EQ(iosb.Information, 20u);
  // 12 + 5 × 2 = 22 bytes hold the whole file-system name, which starts at offset 12.
  EXPECT_EQ(nt::NtQueryVolumeInformationFile(v, &iosb, buffer, 22, nt::FileFsAttributeInformation), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer + 12), 5), u"QUZFS");
  EXPECT_EQ(nt::NtQueryVolumeInformationFile(v, &iosb, buffer, sizeof buffer, nt::FileFsVolumeInformation),
            STATUS_SUCCESS);
  // Offset 8 of FILE_FS_VOLUME_INFORMATION is VolumeSerialNumber, which must equal the fixed value
  // shown.
  EXPECT_EQ(RecordField<ULONG>(buffer, 8), 0x012F3260u);
  struct Row {
    const char* label;
    std::string data;
    ULONGLONG total;
  } rows[] = {{"empty", "", 4ULL << 30}, {"some", std::string(1000, 'u'), 4ULL << 30}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!row.data.empty()) fs_.AddFile(u"\\u", row.data);
    // FILE_FS_FULL_SIZE_INFORMATION is 32 bytes; the total is at offset 0 and the caller's
    // available units at 8, both in units of 512 bytes here.
    EXPECT_EQ(nt::NtQueryVolumeInformationFile(v, &iosb, buffer, 32, nt::FileFsFullSizeInformation), STATUS_SUCCESS);
    EXPECT_EQ(RecordField<ULONGLONG>(buffer, 0) * 512, row.total);
    // The available space drops by the bytes stored, rounded down to whole units: with 1000 bytes,
    // (4294967296 − 1000) / 512 = 8388606, two fewer than the empty case's 8388608.
    EXPECT_EQ(RecordField<ULONGLONG>(buffer, 8), (row.total - row.data.size()) / 512);
  }
  // FILE_FS_SIZE_INFORMATION is 24 bytes, so 23 overflows.
  EXPECT_EQ(nt::NtQueryVolumeInformationFile(v, &iosb, buffer, 23, nt::FileFsSizeInformation), STATUS_BUFFER_OVERFLOW);
  nt::NtClose(v);
}

TEST_F(FsVolumeTest, LockAndDismount) {
  fs_.AddFile(u"\\f", "data");
  NTSTATUS s;
  HANDLE v = Open(u"", kOpen, 0, &s);
  HANDLE f = Open(u"\\f", kOpen, 0, &s);
  ASSERT_TRUE(v && f);
  nt::IO_STATUS_BLOCK iosb{};
  // Locking fails while another file on the volume is open.
  EXPECT_EQ(nt::NtFsControlFile(v, &iosb, nt::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_ACCESS_DENIED);
  nt::NtClose(f);
  EXPECT_EQ(nt::NtFsControlFile(v, &iosb, nt::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  // While the volume is locked, new opens of files on it are refused.
  EXPECT_EQ(Open(u"\\f", kOpen, 0, &s), nullptr);
  EXPECT_EQ(s, STATUS_ACCESS_DENIED);
  EXPECT_EQ(nt::NtFsControlFile(v, &iosb, nt::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  // A second unlock finds no lock to remove.
  EXPECT_EQ(nt::NtFsControlFile(v, &iosb, nt::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_NOT_LOCKED);
  f = Open(u"\\f", kOpen, 0, &s);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(nt::NtFsControlFile(v, &iosb, nt::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  // After a dismount, new opens fail, but the handle opened before it can still read the file's 4
  // bytes.
  EXPECT_EQ(Open(u"\\f", kOpen, 0, &s), nullptr);
  EXPECT_EQ(s, STATUS_VOLUME_DISMOUNTED);
  char buffer[8];
  ULONG_PTR bytes = 0;
  EXPECT_EQ(ReadAt(f, buffer, 8, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  nt::NtClose(f);
  nt::NtClose(v);
}

// A pending change notification ends with its handle instead of pinning it.
TEST_F(FsVolumeTest, NotificationsEndAtCleanup) {
  fs_.AddDir(u"\\n");
  NTSTATUS s;
  HANDLE h = Open(u"\\n", kOpen, nt::FILE_DIRECTORY_FILE, &s);
  ASSERT_NE(h, nullptr);
  unsigned char buffer[256];
  // The native API has no way to leave a notification pending, so the IRP is built by hand.
  FileIrp notify(h, nt::IRP_MJ_DIRECTORY_CONTROL, nt::IRP_MN_NOTIFY_CHANGE_DIRECTORY);
  ASSERT_NE(notify.irp, nullptr);
  notify.irp->UserBuffer = buffer;
  // Both the user and system buffers point at the same local buffer.
  notify.irp->AssociatedIrp.SystemBuffer = buffer;
  notify.loc->Parameters.NotifyDirectory.Length = sizeof buffer;
  notify.loc->Parameters.NotifyDirectory.CompletionFilter = nt::FILE_NOTIFY_CHANGE_FILE_NAME;
  // The request is held pending until a change occurs or the handle is cleaned up.
  EXPECT_EQ(notify.Call(), STATUS_PENDING);
  nt::NtClose(h);
  // Closing the handle runs cleanup, which completes the pending request with
  // STATUS_NOTIFY_CLEANUP instead of leaving it pinned to the file object.
  EXPECT_EQ(notify.Wait(), nt::STATUS_NOTIFY_CLEANUP);
}

// Byte-range locks are the driver's own, per handle.
TEST_F(FsVolumeTest, ByteRangeLocks) {
  fs_.AddFile(u"\\locked", std::string(100, 'l'));
  NTSTATUS s;
  HANDLE a = Open(u"\\locked", kOpen, 0, &s);
  HANDLE b = Open(u"\\locked", kOpen, 0, &s);
  ASSERT_TRUE(a && b);
  // size is a local whose address goes into the stack location, so it must outlive the IRP; Wait
  // returns before the lambda does.
  auto lock = [](HANDLE h, UCHAR minor, LONGLONG offset, LONGLONG length) {
    LARGE_INTEGER size;
    size.QuadPart = length;
    FileIrp irp(h, nt::IRP_MJ_LOCK_CONTROL, minor);
    // Fail-immediately makes a conflicting lock return STATUS_LOCK_NOT_GRANTED rather than wait.
    irp.loc->Flags = nt::SL_FAIL_IMMEDIATELY | nt::SL_EXCLUSIVE_LOCK;
    irp.loc->Parameters.LockControl.Length = &size;
    irp.loc->Parameters.LockControl.ByteOffset.QuadPart = offset;
    irp.Call();
    return irp.Wait();
  };
  struct Row {
    const char* label;
    HANDLE h;
    UCHAR minor;
    LONGLONG offset, length;
    NTSTATUS status;
  } rows[] = {
      {"first lock", a, nt::IRP_MN_LOCK, 10, 20, STATUS_SUCCESS},
      {"overlap from another handle", b, nt::IRP_MN_LOCK, 25, 10, STATUS_LOCK_NOT_GRANTED},
      {"beside it", b, nt::IRP_MN_LOCK, 30, 10, STATUS_SUCCESS},
      {"unlock of a range never locked", a, nt::IRP_MN_UNLOCK_SINGLE, 50, 5, STATUS_RANGE_NOT_LOCKED},
      {"unlock", a, nt::IRP_MN_UNLOCK_SINGLE, 10, 20, STATUS_SUCCESS},
      {"overlap after the unlock", b, nt::IRP_MN_LOCK, 15, 10, STATUS_SUCCESS},
  };
  // Trace: a holds bytes 10–29, so b's 25–34 overlaps it, while b's 30–39 only touches its end.
  // Once a unlocks 10–29, b's 15–24 overlaps only b's own 30–39 range not at all and is granted.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(lock(row.h, row.minor, row.offset, row.length), row.status);
  }
  nt::NtClose(a);
  nt::NtClose(b);
}

// A file still open when its drive is unmounted frees its node and open at its close.
TEST_F(FsVolumeTest, FilesOpenAtTheTeardownLeaveNoDriverMemory) {
  // The fixture's drive is removed first, so the pool-tag count below measures only the drive
  // mounted in this test.
  ASSERT_EQ(service_.Unmount(device_), 0u);
  device_ = 0;
  ASSERT_TRUE(service_.WaitRetired(2));
  // The baseline is taken before the new mount, so every block the mount, its handles and its node
  // allocate must be freed again.
  const ULONG before = nt::ExPoolTagAllocations(kPoolTag);
  fs_.AddFile(u"\\kept", "kept");
  ULONG dev = service_.Mount(MountKindArchiveDrive, u'R', 0);
  ASSERT_NE(dev, 0u);
  ASSERT_TRUE(service_.Post(dev));
  ASSERT_TRUE(service_.Post(dev));
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\??\\R:\\kept", &s);
  ASSERT_NE(h, nullptr);
  HANDLE h2 = OpenPath(u"\\??\\R:\\kept", &s);
  ASSERT_NE(h2, nullptr);
  // The write leaves the node with data still held in the driver when the unmount comes.
  EXPECT_EQ(WriteAt(h, "K", 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(service_.Unmount(dev), 0u);
  char buffer[4];
  // After the unmount, the handle that is still open can no longer read.
  EXPECT_EQ(ReadAt(h2, buffer, 4, 0), STATUS_VOLUME_DISMOUNTED);
  nt::NtClose(h);
  nt::NtClose(h2);
  // Three buffers: the volume's two and the node's.
  EXPECT_TRUE(service_.WaitRetired(5));
  // The count may drop a little after the handles close, so the test polls before the final
  // comparison.
  jxtest::WaitUntil([&] { return nt::ExPoolTagAllocations(kPoolTag) == before; }, std::chrono::milliseconds(10));
  EXPECT_EQ(nt::ExPoolTagAllocations(kPoolTag), before);
}

}  // namespace
}  // namespace jxtest
