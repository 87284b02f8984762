// The application side: each Nt* call reaches a file system as the IRP the I/O manager builds.
#include <nt/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace nt;

namespace {

// The parameters of the latest request other than cleanup and close, which only bump their
// counters; 0xFF in major means nothing has arrived yet.
struct Seen {
  UCHAR major = 0xFF, minor = 0, flags = 0;
  std::u16string fileName;
  bool related = false;
  ULONG options = 0;
  USHORT share = 0;
  ACCESS_MASK access = 0;
  ULONG length = 0;
  LONGLONG offset = 0;
  bool mdl = false;
  ULONG infoClass = 0;
  std::u16string pattern;
  std::u16string renameTarget;
  BOOLEAN replace = FALSE;
  ULONG code = 0;
  int cleanups = 0, closes = 0;
};
// Reset by SetUp, so each test starts with no request seen.
Seen g_seen;

std::u16string name_of(PFILE_OBJECT f) {
  // FileName.Length counts bytes, hence the halving; a file object with no name buffer gives an
  // empty string.
  return f->FileName.Buffer ? std::u16string(f->FileName.Buffer, f->FileName.Length / 2) : std::u16string();
}

NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS fs_dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  Seen& s = g_seen;
  switch (loc->MajorFunction) {
    // Cleanup and close return before the recording below, so closing a handle keeps the fields of
    // the request before it.
    case IRP_MJ_CLEANUP:
      ++s.cleanups;
      return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      ++s.closes;
      return finish(irp, STATUS_SUCCESS, 0);
    default:
      break;
  }
  s.major = loc->MajorFunction;
  s.minor = loc->MinorFunction;
  s.flags = loc->Flags;
  s.fileName = name_of(file);
  s.mdl = irp->MdlAddress != nullptr;
  switch (loc->MajorFunction) {
    case IRP_MJ_CREATE: {
      s.related = file->RelatedFileObject != nullptr;
      s.options = loc->Parameters.Create.Options;
      s.share = loc->Parameters.Create.ShareAccess;
      s.access = loc->Parameters.Create.SecurityContext->DesiredAccess;
      if (s.fileName == u"\\missing") return finish(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
      if (s.fileName == u"\\redirect") {
        // The reparse replaces the name with a full path, device included; the I/O manager parses
        // it again and the new create arrives as "\target".
        static const char16_t target[] = u"\\Device\\JxFs\\target";
        ExFreePool(file->FileName.Buffer);
        file->FileName.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, sizeof target, 0));
        std::memcpy(file->FileName.Buffer, target, sizeof target);
        // Length leaves out the terminating zero that sizeof counts.
        file->FileName.Length = sizeof target - 2;
        file->FileName.MaximumLength = sizeof target;
        return finish(irp, STATUS_REPARSE, IO_REPARSE);
      }
      return finish(irp, STATUS_SUCCESS, FILE_OPENED);
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      s.length = loc->Parameters.Read.Length;
      s.offset = loc->Parameters.Read.ByteOffset.QuadPart;
      if (loc->MajorFunction == IRP_MJ_READ && irp->MdlAddress) {
        auto* p = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // Only reads that carry an MDL get data, which the device's direct I/O provides.
        std::memset(p, 'r', s.length);
      }
      // For synchronous files the position moves to the end of the transfer, so a read of 10 at 5
      // leaves 15, where a later call without an offset starts.
      if (file->Flags & FO_SYNCHRONOUS_IO) file->CurrentByteOffset.QuadPart = s.offset + s.length;
      return finish(irp, STATUS_SUCCESS, s.length);
    }
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      s.length = loc->Parameters.QueryFile.Length;
      s.infoClass = loc->Parameters.QueryFile.FileInformationClass;
      std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, s.length);
      // The whole buffer is filled but one byte less is reported; the test then checks the caller
      // gets only the reported bytes: 8 asked, 7 returned.
      return finish(irp, STATUS_SUCCESS, s.length - 1);
    case IRP_MJ_SET_INFORMATION:
      s.length = loc->Parameters.SetFile.Length;
      s.infoClass = loc->Parameters.SetFile.FileInformationClass;
      // A rename arrives with the target's file object; an empty string means none came.
      s.renameTarget = loc->Parameters.SetFile.FileObject ? name_of(loc->Parameters.SetFile.FileObject) : u"";
      s.replace = loc->Parameters.SetFile.ReplaceIfExists;
      return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DIRECTORY_CONTROL: {
      s.length = loc->Parameters.QueryDirectory.Length;
      s.infoClass = loc->Parameters.QueryDirectory.FileInformationClass;
      PUNICODE_STRING p = loc->Parameters.QueryDirectory.FileName;
      s.pattern = p ? std::u16string(p->Buffer, p->Length / 2) : u"";
      // Ends every listing at once, so the test can check this status reaches both the return
      // value and the status block.
      return finish(irp, STATUS_NO_MORE_FILES, 0);
    }
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      s.code = loc->Parameters.FileSystemControl.FsControlCode;
      return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_FLUSH_BUFFERS:
      return finish(irp, STATUS_SUCCESS, 0);
    default:
      return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

class NtApp : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    for (auto& fn : driver_.MajorFunction) fn = fs_dispatch;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\JxFs");
    RtlInitUnicodeString(&link, u"\\??\\J:");
    ASSERT_EQ(IoCreateDevice(&driver_, 0, &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device_), STATUS_SUCCESS);
    device_->Flags |= DO_DIRECT_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  }
  // The link goes before the device, and both names are free again for the next test's SetUp.
  void TearDown() override {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\J:");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device_);
  }
  // Opens with FILE_OPEN_IF, read access and FILE_SHARE_READ; root makes the path relative to an
  // open handle, and info, when given, receives the status block's Information.
  NTSTATUS open(const char16_t* path, HANDLE* h, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, HANDLE root = nullptr,
                ULONG_PTR* info = nullptr) {
    UNICODE_STRING p;
    RtlInitUnicodeString(&p, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &p, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK iosb;
    NTSTATUS s = NtCreateFile(h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, FILE_SHARE_READ, FILE_OPEN_IF, options);
    if (info) *info = iosb.Information;
    return s;
  }
  DRIVER_OBJECT driver_{};
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace

TEST_F(NtApp, CreateReachesTheFileSystemWithItsParameters) {
  HANDLE h = nullptr;
  ULONG_PTR info = 0;
  ASSERT_EQ(open(u"\\??\\J:\\dir\\a.txt", &h, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_OPENED);
  EXPECT_EQ(g_seen.major, IRP_MJ_CREATE);
  EXPECT_EQ(g_seen.fileName, u"\\dir\\a.txt");
  // Create options pack the disposition in the top 8 bits and the option flags in the low 24.
  EXPECT_EQ(g_seen.options >> 24, FILE_OPEN_IF);
  EXPECT_EQ(g_seen.options & 0xFFFFFF, FILE_SYNCHRONOUS_IO_NONALERT);
  EXPECT_EQ(g_seen.share, FILE_SHARE_READ);
  EXPECT_EQ(g_seen.access, GENERIC_READ | SYNCHRONIZE);
  EXPECT_FALSE(g_seen.related);

  HANDLE child = nullptr;
  // A relative open passes its name unchanged and links the file object to the parent.
  ASSERT_EQ(open(u"sub", &child, FILE_SYNCHRONOUS_IO_NONALERT, h), STATUS_SUCCESS);
  EXPECT_TRUE(g_seen.related);
  EXPECT_EQ(g_seen.fileName, u"sub");
  NtClose(child);

  HANDLE redirected = nullptr;
  ASSERT_EQ(open(u"\\??\\J:\\redirect", &redirected), STATUS_SUCCESS);
  EXPECT_EQ(g_seen.fileName, u"\\target");  // parsed again after the reparse
  NtClose(redirected);

  HANDLE missing = nullptr;
  EXPECT_EQ(open(u"\\??\\J:\\missing", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  // K: has no link, so the path fails before reaching any file system.
  EXPECT_EQ(open(u"\\??\\K:\\x", &missing), STATUS_OBJECT_PATH_NOT_FOUND);  // no such drive

  int closesBefore = g_seen.closes;
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(g_seen.closes, closesBefore + 1);
  EXPECT_EQ(NtClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(NtApp, TransfersQueriesAndControls) {
  HANDLE h;
  ASSERT_EQ(open(u"\\??\\J:\\f", &h), STATUS_SUCCESS);
  IO_STATUS_BLOCK iosb;
  char data[16];
  std::memset(data, 0, sizeof data);
  LARGE_INTEGER at;
  at.QuadPart = 5;
  // Reads 10 bytes at offset 5; data[10] staying zero shows no more than 10 bytes were copied
  // back.
  ASSERT_EQ(NtReadFile(h, &iosb, data, 10, &at), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 10u);
  EXPECT_TRUE(g_seen.mdl);  // the device asked for direct I/O
  EXPECT_EQ(g_seen.offset, 5);
  EXPECT_EQ(std::string(data, 10), std::string(10, 'r'));
  EXPECT_EQ(data[10], 0);
  // Without an offset: the file position the file system left.
  ASSERT_EQ(NtWriteFile(h, &iosb, data, 4, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(g_seen.offset, 15);
  EXPECT_EQ(NtReadFile(h, &iosb, nullptr, 4, nullptr), STATUS_INVALID_USER_BUFFER);

  std::vector<unsigned char> out(12, 0xCC);
  // Only 8 of the 12 bytes are offered, and the file system reports 7, so bytes 7 to 11 keep 0xCC.
  ASSERT_EQ(NtQueryInformationFile(h, &iosb, out.data(), 8, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(g_seen.infoClass, static_cast<ULONG>(FileStandardInformation));
  EXPECT_EQ(iosb.Information, 7u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 7 ? 0x5A : 0xCC) << i;
  ASSERT_EQ(NtQueryVolumeInformationFile(h, &iosb, out.data(), 4, FileFsSizeInformation), STATUS_SUCCESS);
  EXPECT_EQ(g_seen.major, IRP_MJ_QUERY_VOLUME_INFORMATION);
  EXPECT_EQ(iosb.Information, 3u);

  // The header plus 64 bytes, room for 32 characters; the 16-character target fills half.
  std::vector<unsigned char> rename(offsetof(FILE_RENAME_INFORMATION, FileName) + 64);
  auto* r = reinterpret_cast<FILE_RENAME_INFORMATION*>(rename.data());
  const std::u16string target = u"\\??\\J:\\dir\\b.txt";
  r->ReplaceIfExists = TRUE;
  r->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(r->FileName, target.data(), target.size() * 2);
  ASSERT_EQ(NtSetInformationFile(h, &iosb, rename.data(), static_cast<ULONG>(rename.size()), FileRenameInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(g_seen.major, IRP_MJ_SET_INFORMATION);
  // The target arrives as its own file object, named relative to the device.
  EXPECT_EQ(g_seen.renameTarget, u"\\dir\\b.txt");
  EXPECT_TRUE(g_seen.replace);
  // A FileNameLength of 1000 bytes exceeds the 64 bytes after the header, so the call fails.
  r->FileNameLength = 1000;  // longer than the buffer
  EXPECT_EQ(NtSetInformationFile(h, &iosb, rename.data(), static_cast<ULONG>(rename.size()), FileRenameInformation),
            STATUS_INVALID_PARAMETER);

  UNICODE_STRING pattern;
  RtlInitUnicodeString(&pattern, u"*.txt");
  std::vector<unsigned char> listing(256);
  // TRUE asks for one entry, seen as SL_RETURN_SINGLE_ENTRY in the stack flags.
  EXPECT_EQ(NtQueryDirectoryFile(h, &iosb, listing.data(), 256, FileBothDirectoryInformation, TRUE, &pattern, FALSE),
            STATUS_NO_MORE_FILES);
  EXPECT_EQ(g_seen.minor, IRP_MN_QUERY_DIRECTORY);
  EXPECT_EQ(g_seen.pattern, u"*.txt");
  EXPECT_EQ(g_seen.flags, SL_RETURN_SINGLE_ENTRY);
  EXPECT_EQ(iosb.Status, STATUS_NO_MORE_FILES);

  EXPECT_EQ(NtFsControlFile(h, &iosb, 0x90018, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(g_seen.major, IRP_MJ_FILE_SYSTEM_CONTROL);
  EXPECT_EQ(g_seen.minor, IRP_MN_USER_FS_REQUEST);
  EXPECT_EQ(g_seen.code, 0x90018u);
  EXPECT_EQ(NtFlushBuffersFile(h, &iosb), STATUS_SUCCESS);
  // Device controls fall to fs_dispatch's default and come back as STATUS_INVALID_DEVICE_REQUEST
  // unchanged.
  EXPECT_EQ(NtDeviceIoControlFile(h, &iosb, 0x70000, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
  NtClose(h);
  // The live IRP count is back to zero once the handle is closed.
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}
