// The file-system runtime: wildcards, change notification, byte-range locks, cache calls.
#include <nt/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace nt;

namespace {

// An IRP as a file system receives it: one stack location, current, with a status block and an
// event the test waits on.
struct TestIrp {
  // Allocated with one stack location. Completion writes `iosb` and signals `done`, which
  // `finished` reads without waiting.
  PIRP irp;
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  TestIrp(UCHAR major, UCHAR minor) {
    irp = IoAllocateIrp(1, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Preset to a marker so a completion that leaves the status unwritten is caught.
    iosb.Status = static_cast<NTSTATUS>(0xdeadf00d);
    irp->UserIosb = &iosb;
    irp->UserEvent = &done;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = major;
    loc->MinorFunction = minor;
    // Advancing makes the location just filled the current one, which is what `loc()` returns.
    IoSetNextIrpStackLocation(irp);
  }
  PIO_STACK_LOCATION loc() { return IoGetCurrentIrpStackLocation(irp); }
  bool finished() { return KeReadStateEvent(&done) != 0; }
};

// Views the UTF-16 data of `s` without copying, with lengths in bytes: u"\\dir" has 4 units, so 8
// bytes. `s` must outlive the result.
STRING as_string(const std::u16string& s) {
  STRING out;
  out.Buffer = reinterpret_cast<PCHAR>(const_cast<char16_t*>(s.data()));
  out.Length = out.MaximumLength = static_cast<USHORT>(s.size() * 2);
  return out;
}

}  // namespace

TEST(NtFsRtl, WildcardsInNames) {
  struct Row {
    const char16_t* name;
    bool wild;
  } rows[] = {{u"a.txt", false}, {u"*.txt", true}, {u"a?.txt", true}, {u"a<b", true},
              {u"a>b", true},    {u"a\"b", true},  {u"\\dir\\x", false}};
  for (const Row& r : rows) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, r.name);
    // '*', '?', '<', '>' and '"' count as wildcards, while backslashes do not.
    EXPECT_EQ(FsRtlDoesNameContainWildCards(&u), r.wild ? TRUE : FALSE);
  }
  EXPECT_EQ(_wcsicmp(u"ABC", u"abc"), 0);
  // Case is ignored, so the comparison falls to 'c' against 'd'.
  EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
}

TEST(NtFsRtl, ChangeNotificationsStayPendingUntilAChangeOrCancel) {
  PNOTIFY_SYNC sync;
  // `sync` and `list` hold the pending notify IRPs. `context` names their owner for cleanup.
  FsRtlNotifyInitializeSync(&sync);
  LIST_ENTRY list;
  InitializeListHead(&list);
  int context = 0;
  std::u16string dir = u"\\dir", root = u"\\";
  STRING dirName = as_string(dir), rootName = as_string(root);

  std::vector<unsigned char> buffer(64, 0xCC);
  TestIrp direct(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
  direct.loc()->Parameters.NotifyDirectory.Length = 64;
  direct.irp->UserBuffer = buffer.data();
  // Watches only \dir itself, for file-name changes, into a 64-byte buffer filled with 0xCC.
  FsRtlNotifyFullChangeDirectory(sync, &list, &context, &dirName, FALSE, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                 direct.irp, nullptr, nullptr);
  TestIrp tree(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
  tree.loc()->Parameters.NotifyDirectory.Length = 8;  // too small for any entry
  std::vector<unsigned char> small(8);
  tree.irp->UserBuffer = small.data();
  // Watches the whole tree under the root.
  FsRtlNotifyFullChangeDirectory(sync, &list, &context, &rootName, TRUE, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                 tree.irp, nullptr, nullptr);
  TestIrp cancelled(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
  // Asks only for size changes, so the file-name report below leaves it pending.
  FsRtlNotifyFullChangeDirectory(sync, &list, &context, &dirName, FALSE, FALSE, FILE_NOTIFY_CHANGE_SIZE,
                                 cancelled.irp, nullptr, nullptr);
  EXPECT_FALSE(direct.finished() || tree.finished() || cancelled.finished());

  // A change elsewhere or of another kind completes nothing.
  std::u16string other = u"\\other\\a.txt";
  STRING otherName = as_string(other);
  // 14 is the byte offset of the final name component: "\\other\\" is 7 units, or 14 bytes. It is
  // a directory-name change in another directory.
  FsRtlNotifyFullReportChange(sync, &list, &otherName, 14, nullptr, nullptr, FILE_NOTIFY_CHANGE_DIR_NAME,
                              FILE_ACTION_ADDED, nullptr);
  EXPECT_FALSE(direct.finished() || tree.finished());

  std::u16string changed = u"\\dir\\new.txt";
  STRING changedName = as_string(changed);
  // "\\dir\\" is 5 units, so the name "new.txt" starts at byte 10.
  FsRtlNotifyFullReportChange(sync, &list, &changedName, 10, nullptr, nullptr, FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_ADDED, nullptr);
  ASSERT_TRUE(direct.finished());
  EXPECT_EQ(direct.iosb.Status, STATUS_SUCCESS);
  // A 12-byte record header plus "new.txt" at 7 units × 2 = 14 bytes.
  EXPECT_EQ(direct.iosb.Information, 12u + 14u);
  FILE_NOTIFY_INFORMATION info;
  // Only the 12 header bytes are copied into `info`. The name is read from offset 12.
  std::memcpy(&info, buffer.data(), 12);
  EXPECT_EQ(info.Action, FILE_ACTION_ADDED);
  EXPECT_EQ(info.FileNameLength, 14u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer.data() + 12), 7), u"new.txt");
  ASSERT_TRUE(tree.finished());
  // The 26-byte record cannot fit in 8 bytes, so the IRP ends with STATUS_NOTIFY_ENUM_DIR and no
  // data.
  EXPECT_EQ(tree.iosb.Status, STATUS_NOTIFY_ENUM_DIR);

  EXPECT_FALSE(cancelled.finished());
  EXPECT_TRUE(IoCancelIrp(cancelled.irp));
  ASSERT_TRUE(cancelled.finished());
  EXPECT_EQ(cancelled.iosb.Status, STATUS_CANCELLED);

  TestIrp cleaned(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY);
  FsRtlNotifyFullChangeDirectory(sync, &list, &context, &dirName, FALSE, FALSE, FILE_NOTIFY_CHANGE_SIZE,
                                 cleaned.irp, nullptr, nullptr);
  // Cleanup with the same context ends the remaining IRPs and empties the list.
  FsRtlNotifyCleanup(sync, &list, &context);
  ASSERT_TRUE(cleaned.finished());
  EXPECT_EQ(cleaned.iosb.Status, STATUS_NOTIFY_CLEANUP);
  EXPECT_TRUE(IsListEmpty(&list));
  FsRtlNotifyUninitializeSync(&sync);
  // Every IRP allocated in this test has been freed once completed.
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

TEST(NtFsRtl, ByteRangeLocks) {
  FILE_LOCK lock;
  FsRtlInitializeFileLock(&lock, nullptr, nullptr);
  FILE_OBJECT a{}, b{};
  // Builds and sends one lock IRP. Length points at a local that lives only for the call. The IRP
  // is finished on return and its status equals the returned one.
  auto request = [&](PFILE_OBJECT f, UCHAR minor, LONGLONG offset, LONGLONG length, bool exclusive) {
    TestIrp t(IRP_MJ_LOCK_CONTROL, minor);
    LARGE_INTEGER len;
    len.QuadPart = length;
    t.loc()->FileObject = f;
    t.loc()->Flags = exclusive ? SL_EXCLUSIVE_LOCK : 0;
    t.loc()->Parameters.LockControl.ByteOffset.QuadPart = offset;
    t.loc()->Parameters.LockControl.Length = &len;
    NTSTATUS s = FsRtlProcessFileLock(&lock, t.irp, nullptr);
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.iosb.Status, s);
    return s;
  };
  struct Row {
    const char* label;
    PFILE_OBJECT file;
    UCHAR minor;
    LONGLONG offset, length;
    bool exclusive;
    NTSTATUS status;
  } rows[] = {
      {"exclusive 0-10 by a", &a, IRP_MN_LOCK, 0, 10, true, STATUS_SUCCESS},
      {"shared overlap by b", &b, IRP_MN_LOCK, 5, 10, false, STATUS_LOCK_NOT_GRANTED},
      {"shared after it by b", &b, IRP_MN_LOCK, 10, 10, false, STATUS_SUCCESS},
      {"shared overlap of a shared one", &a, IRP_MN_LOCK, 15, 2, false, STATUS_SUCCESS},
      {"unlock of a range not held", &b, IRP_MN_UNLOCK_SINGLE, 0, 10, false, STATUS_RANGE_NOT_LOCKED},
      {"unlock of a's range", &a, IRP_MN_UNLOCK_SINGLE, 0, 10, false, STATUS_SUCCESS},
      {"now b can lock there", &b, IRP_MN_LOCK, 0, 5, true, STATUS_SUCCESS},
      {"unlock all of b", &b, IRP_MN_UNLOCK_ALL, 0, 0, false, STATUS_SUCCESS},
      {"a takes all of it", &a, IRP_MN_LOCK, 0, 10, true, STATUS_SUCCESS},
  };
  // Ranges are [offset, offset+length). B's shared 5-15 meets a's exclusive 0-10 and is refused.
  // 10-20 only touches it and is granted. A's shared 15-17 overlaps b's shared 10-20 and is
  // granted. After "unlock all", b holds nothing, so a can lock 0-10.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(request(r.file, r.minor, r.offset, r.length, r.exclusive), r.status);
  }
  TestIrp read(IRP_MJ_READ, 0);
  read.loc()->FileObject = &b;
  read.loc()->Parameters.Read.ByteOffset.QuadPart = 8;
  read.loc()->Parameters.Read.Length = 4;
  // The read of bytes 8-11 overlaps a's exclusive 0-10, so b is refused and a is allowed.
  EXPECT_FALSE(FsRtlCheckLockForReadAccess(&lock, read.irp));
  read.loc()->FileObject = &a;
  EXPECT_TRUE(FsRtlCheckLockForWriteAccess(&lock, read.irp));
  read.irp->IoStatus.Status = STATUS_SUCCESS;
  // Completed here, since the checks leave the IRP uncompleted.
  IoCompleteRequest(read.irp, IO_NO_INCREMENT);
  FsRtlUninitializeFileLock(&lock);
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

TEST(NtFsRtl, CacheCallsFindNoCacheMap) {
  SECTION_OBJECT_POINTERS sections{};
  IO_STATUS_BLOCK iosb;
  iosb.Status = static_cast<NTSTATUS>(0xdeadf00d);
  // All-zero section pointers hold no cache map, yet every call still reports success.
  CcFlushCache(&sections, nullptr, 0, &iosb);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_TRUE(CcPurgeCacheSection(&sections, nullptr, 0, FALSE));
  CACHE_UNINITIALIZE_EVENT ev;
  KeInitializeEvent(&ev.Event, NotificationEvent, FALSE);
  FILE_OBJECT f{};
  EXPECT_FALSE(CcUninitializeCacheMap(&f, nullptr, &ev));
  // The event is signaled even though no cache map was torn down, so a waiter on it does not
  // block.
  EXPECT_EQ(KeReadStateEvent(&ev.Event), 1);
  EXPECT_TRUE(MmFlushImageSection(&sections, MmFlushForDelete));
  LARGE_INTEGER size{};
  EXPECT_TRUE(MmCanFileBeTruncated(&sections, &size));
}
