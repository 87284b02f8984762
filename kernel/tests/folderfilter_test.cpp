// The folder mount filter through the emulation: a free letter given a temp folder as its host
// root, a filter attached above it, and the scripted tree service answering the paired volume.
#include "drivertest.h"
#include "fakefs.h"

#include "nt/internal.h"

#include <jxtest.h>
#include <nt/app.h>
#include <nt/hostvol.h>
#include <win/error.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <cstring>
#include <string>
#include <thread>

namespace jxtest {
namespace {

using namespace jxdriver;

constexpr WCHAR kHost = u'K';

class FolderFilterTest : public ::testing::Test {
 protected:
  // A driver of its own per test, as for the driver tests.
  void SetUp() override {
    if (RanAlone()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(StartDriver());
    root_ = MakeTempDir("host");
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root_ + "/dir/mnt", "host file under the mount point"));
    ASSERT_TRUE(WriteFile(root_ + "/dir/mntx", "sibling"));
    ASSERT_EQ(nt::IoDefineHostVolume(kHost, root_), STATUS_SUCCESS);
    ASSERT_EQ(service_.Open(), 0u);
    NTSTATUS result = -1;
    device_ = service_.Mount(MountKindFolder, kHost, 0, &result);
    ASSERT_EQ(result, STATUS_SUCCESS);
    ASSERT_NE(device_, 0u);
    {
      fs_.AddDir(u"\\dir");
      fs_.AddDir(u"\\dir\\mnt");
      fs_.AddFile(u"\\dir\\mnt\\a.txt", "inside the archive");
      fs_.AddDir(u"\\rmnt");
      fs_.AddFile(u"\\rmnt\\x", "root mount");
    }
    service_.StartWorkers(4, [this](Request& r) { fs_(r); });
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(service_.Post(device_));
    ASSERT_EQ(MountPoint(MountOpAddMountPoint, u"\\dir", u"mnt"), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (device_) service_.Unmount(device_);
    service_.StopWorkers();
    nt::IoRemoveHostVolume(kHost);
  }

  NTSTATUS MountPoint(USHORT opcode, std::u16string folder, std::u16string entry) {
    MountControlRecord r{};
    r.set_opcode(opcode);
    r.set_requestClass(RequestClassControl);
    r.set_deviceObject(device_);
    ULONG f = nt::TokenCreate(nt::TokenKind::UserAddress, folder.data(), (folder.size() + 1) * 2);
    ULONG e = nt::TokenCreate(nt::TokenKind::UserAddress, entry.data(), (entry.size() + 1) * 2);
    r.set_arg1(f);
    r.set_arg2(e);
    DWORD error = service_.Control(r);
    nt::TokenDelete(f);
    nt::TokenDelete(e);
    return error ? STATUS_UNSUCCESSFUL : r.result();
  }

  HANDLE Open(const std::u16string& path, NTSTATUS* status, ULONG options = 0, HANDLE root = nullptr) {
    std::u16string full = root ? path : std::u16string(u"\\??\\") + kHost + u":" + path;
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, full.c_str());
    nt::OBJECT_ATTRIBUTES attributes;
    nt::InitializeObjectAttributes(&attributes, &name, nt::OBJ_CASE_INSENSITIVE, root, nullptr);
    nt::IO_STATUS_BLOCK iosb{};
    HANDLE h = nullptr;
    *status = nt::NtCreateFile(&h, FILE_GENERIC_READ, &attributes, &iosb, 7, nt::FILE_OPEN,
                               options | nt::FILE_SYNCHRONOUS_IO_NONALERT);
    return NT_SUCCESS(*status) ? h : nullptr;
  }

  std::string Read(HANDLE h) {
    char buffer[256] = {};
    nt::IO_STATUS_BLOCK iosb{};
    nt::LARGE_INTEGER at{};
    if (!NT_SUCCESS(nt::NtReadFile(h, &iosb, buffer, sizeof buffer, &at))) return "<error>";
    return std::string(buffer, iosb.Information);
  }

  // The filter's DEVICE_OBJECT: the top of the host file system's stack.
  nt::PDEVICE_OBJECT FilterDevice(HANDLE h) {
    PVOID file = nullptr;
    if (nt::ObReferenceObjectByHandle(h, 0, *nt::IoFileObjectType, nt::KernelMode, &file, nullptr) != 0) return nullptr;
    nt::PDEVICE_OBJECT d = nt::IoGetRelatedDeviceObject(static_cast<nt::PFILE_OBJECT>(file));
    nt::ObDereferenceObject(file);
    return d;
  }

  std::string root_;
  FakeService service_;
  FakeFs fs_;
  ULONG device_ = 0;
};

// ---- Creates: where each name goes ---------------------------------------------------------
TEST_F(FolderFilterTest, CreatesGoToTheirVolume) {
  ASSERT_EQ(MountPoint(MountOpAddMountPoint, u"\\", u"rmnt"), STATUS_SUCCESS);
  struct Row {
    const char* label;
    const char16_t* path;
    NTSTATUS status;
    const char* contents;  // nullptr: a folder
  } rows[] = {
      {"below a mount point: the paired volume", u"\\dir\\mnt\\a.txt", STATUS_SUCCESS, "inside the archive"},
      {"another case is another path: the host's, where it is not", u"\\DIR\\MNT\\A.TXT",
       STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {"the mount point itself", u"\\dir\\mnt", STATUS_SUCCESS, nullptr},
      {"a sibling with the entry as prefix: the host", u"\\dir\\mntx", STATUS_SUCCESS, "sibling"},
      {"the parent folder: the host", u"\\dir", STATUS_SUCCESS, nullptr},
      {"missing below a mount point", u"\\dir\\mnt\\none", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {"a root mount point", u"\\rmnt", STATUS_SUCCESS, nullptr},
      {"below a root mount point", u"\\rmnt\\x", STATUS_SUCCESS, "root mount"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    NTSTATUS s = -1;
    HANDLE h = Open(row.path, &s);
    EXPECT_EQ(s, row.status);
    if (h && row.contents) {
      EXPECT_EQ(Read(h), row.contents);
    }
    if (h) nt::NtClose(h);
  }
}

TEST_F(FolderFilterTest, RelativeCreatePassesToTheHost) {
  NTSTATUS s = -1;
  HANDLE dir = Open(u"\\dir", &s, nt::FILE_DIRECTORY_FILE);
  ASSERT_EQ(s, STATUS_SUCCESS);
  // Only together with the folder does the name reach the mount point: the host answers, and its
  // "mnt" is a file, so the path does not go on.
  HANDLE h = Open(u"mnt\\a.txt", &s, 0, dir);
  EXPECT_EQ(s, STATUS_OBJECT_PATH_NOT_FOUND);
  if (h) nt::NtClose(h);
  h = Open(u"mntx", &s, 0, dir);
  EXPECT_EQ(s, STATUS_SUCCESS);
  if (h) {
    EXPECT_EQ(Read(h), "sibling");
  }
  if (h) nt::NtClose(h);
  nt::NtClose(dir);
}

TEST_F(FolderFilterTest, SecondFolderMountOnOneLetterCollides) {
  NTSTATUS result = -1;
  EXPECT_EQ(service_.Mount(MountKindFolder, kHost, 0, &result), 0u);
  EXPECT_EQ(result, STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(FolderFilterTest, FailedAttachLeavesNothing) {
  const WCHAR other = u'L';
  ASSERT_EQ(nt::IoDefineHostVolume(other, MakeTempDir("other")), STATUS_SUCCESS);
  HANDLE h = nullptr;
  std::u16string rootName = std::u16string(u"\\??\\") + other + u":\\";
  nt::UNICODE_STRING name;
  nt::RtlInitUnicodeString(&name, rootName.c_str());
  nt::OBJECT_ATTRIBUTES attributes;
  nt::InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
  nt::IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(nt::NtCreateFile(&h, FILE_GENERIC_READ, &attributes, &iosb, 7, nt::FILE_OPEN, nt::FILE_DIRECTORY_FILE),
            STATUS_SUCCESS);
  nt::PDEVICE_OBJECT hostFs = FilterDevice(h);  // no filter on L: yet: its file system
  nt::NtClose(h);
  ASSERT_NE(hostFs, nullptr);
  // The host's file system is going away: the attach fails after the paired volume was made.
  hostFs->DeviceObjectExtension->ExtensionFlags |= nt::DOE_DELETE_PENDING;
  NTSTATUS result = -1;
  EXPECT_EQ(service_.Mount(MountKindFolder, other, 0, &result), 0u);
  EXPECT_EQ(result, STATUS_NO_SUCH_DEVICE);
  hostFs->DeviceObjectExtension->ExtensionFlags &= ~nt::DOE_DELETE_PENDING;
  // The paired volume went with the failure: the letter takes a folder mount again.
  ULONG device = service_.Mount(MountKindFolder, other, 0, &result);
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_NE(device, 0u);
  if (device) service_.Unmount(device);
  nt::IoRemoveHostVolume(other);
}

TEST_F(FolderFilterTest, NetworkHostFailsAtTheVolumeOpen) {
  NTSTATUS result = -1;
  EXPECT_EQ(service_.Mount(MountKindFolder, u'\\', 0, &result), 0u);
  EXPECT_NE(result, STATUS_SUCCESS);
  // Nothing was left: no paired volume under the redirector's name.
  PVOID body = nullptr;
  std::u16string rest;
  EXPECT_FALSE(NT_SUCCESS(nt::detail::lookup(u"\\Device\\Jextor\\Filter_UNC", true, &body, &rest)));
}

// ---- Removal while the parent folder is open -----------------------------------------------
TEST_F(FolderFilterTest, RemovalWaitsForTheFolderToClose) {
  NTSTATUS s = -1;
  HANDLE dir = Open(u"\\dir", &s, nt::FILE_DIRECTORY_FILE);
  ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(MountPoint(MountOpRemoveMountPoint, u"\\dir", u"mnt"), STATUS_UNSUCCESSFUL);
  // A relative open of the same folder shares its FsContext; its close uncounts nothing.
  HANDLE again = Open(u"", &s, nt::FILE_DIRECTORY_FILE, dir);
  ASSERT_EQ(s, STATUS_SUCCESS);
  nt::NtClose(again);
  EXPECT_EQ(MountPoint(MountOpRemoveMountPoint, u"\\dir", u"mnt"), STATUS_UNSUCCESSFUL);
  nt::NtClose(dir);
  EXPECT_EQ(MountPoint(MountOpRemoveMountPoint, u"\\dir", u"mnt"), STATUS_SUCCESS);
  // Gone: the host answers again, and its "mnt" is the file.
  HANDLE h = Open(u"\\dir\\mnt", &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(Read(h), "host file under the mount point");
  nt::NtClose(h);
  EXPECT_EQ(MountPoint(MountOpRemoveMountPoint, u"\\dir", u"mnt"), STATUS_UNSUCCESSFUL);
}

// ---- Listings ------------------------------------------------------------------------------
TEST_F(FolderFilterTest, ListingShowsMountPointsAsFolders) {
  struct Row {
    nt::FILE_INFORMATION_CLASS infoClass;
    ULONG nameAt;
  } rows[] = {{nt::FileDirectoryInformation, 64},
              {nt::FileFullDirectoryInformation, 68},
              {nt::FileBothDirectoryInformation, 94},
              {nt::FileIdBothDirectoryInformation, 104},
              {nt::FileIdFullDirectoryInformation, 80}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.infoClass);
    NTSTATUS s = -1;
    HANDLE dir = Open(u"\\dir", &s, nt::FILE_DIRECTORY_FILE);
    ASSERT_EQ(s, STATUS_SUCCESS);
    alignas(8) unsigned char buffer[4096];
    std::memset(buffer, 0xcc, sizeof buffer);
    nt::IO_STATUS_BLOCK iosb{};
    s = nt::NtQueryDirectoryFile(dir, &iosb, buffer, sizeof buffer, row.infoClass, FALSE, nullptr, FALSE);
    ASSERT_EQ(s, STATUS_SUCCESS);
    std::map<std::u16string, ULONG> seen;
    for (ULONG at = 0;;) {
      ULONG next, length, attributes;
      std::memcpy(&next, buffer + at, 4);
      std::memcpy(&attributes, buffer + at + 56, 4);
      std::memcpy(&length, buffer + at + 60, 4);
      std::u16string name(length / 2, u'\0');
      std::memcpy(name.data(), buffer + at + row.nameAt, length);
      seen[name] = attributes;
      if (!next) break;
      at += next;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[u"mnt"] & 0x10) << "the host file under the mount point lists as a folder";
    EXPECT_FALSE(seen[u"mntx"] & 0x10);
    nt::NtClose(dir);
  }
}

// ---- Long names -----------------------------------------------------------------------------
TEST_F(FolderFilterTest, NameTooLongForTheRedirectionIsInvalid) {
  // The longest name a file object holds: with the paired volume's prefix it would wrap the
  // 16-bit length.
  std::u16string path = u"\\dir\\mnt\\" + std::u16string(0x7FFE - 9, u'a');
  nt::PFILE_OBJECT file = nullptr;
  NTSTATUS s = nt::detail::open_file_object(std::u16string(u"\\??\\") + kHost + u":" + path, FILE_GENERIC_READ, 7,
                                          nt::FILE_OPEN, nt::FILE_SYNCHRONOUS_IO_NONALERT, 0, nt::KernelMode, &file,
                                          nullptr);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_INVALID);
  if (file) nt::ObDereferenceObject(file);
}

// ---- Fast I/O -------------------------------------------------------------------------------
std::atomic<nt::PDEVICE_OBJECT> g_fastDevice{nullptr};
BOOLEAN fast_read(nt::PFILE_OBJECT, nt::PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, nt::PIO_STATUS_BLOCK s,
                  nt::PDEVICE_OBJECT device) {
  g_fastDevice = device;
  s->Status = STATUS_SUCCESS;
  return TRUE;
}

TEST_F(FolderFilterTest, FastIoGoesToTheHostTable) {
  NTSTATUS s = -1;
  HANDLE hostFile = Open(u"\\dir\\mntx", &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  HANDLE ownFile = Open(u"\\dir\\mnt\\a.txt", &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  nt::PDEVICE_OBJECT filter = FilterDevice(hostFile);
  ASSERT_NE(filter, nullptr);
  nt::PDEVICE_OBJECT lower = filter->DeviceObjectExtension->AttachedTo;
  ASSERT_NE(lower, nullptr);
  nt::PFAST_IO_DISPATCH entries = filter->DriverObject->FastIoDispatch;
  ASSERT_NE(entries, nullptr);
  PVOID host = nullptr, own = nullptr;
  ASSERT_EQ(nt::ObReferenceObjectByHandle(hostFile, 0, *nt::IoFileObjectType, nt::KernelMode, &host, nullptr), 0);
  ASSERT_EQ(nt::ObReferenceObjectByHandle(ownFile, 0, *nt::IoFileObjectType, nt::KernelMode, &own, nullptr), 0);
  char buffer[8];
  nt::LARGE_INTEGER at{};
  nt::IO_STATUS_BLOCK iosb{};
  auto read = [&](PVOID file) {
    return entries->FastIoRead(static_cast<nt::PFILE_OBJECT>(file), &at, 8, TRUE, 0, buffer, &iosb, filter);
  };
  // Without a table below: refused, the IRP follows.
  EXPECT_FALSE(read(host));
  EXPECT_EQ(entries->AcquireForCcFlush(static_cast<nt::PFILE_OBJECT>(host), filter), STATUS_NOT_IMPLEMENTED);
  // With one: called with the lower device in the filter's place; the driver's own files never.
  nt::FAST_IO_DISPATCH table{};
  table.SizeOfFastIoDispatch = sizeof table;
  table.FastIoRead = fast_read;
  nt::PFAST_IO_DISPATCH saved = lower->DriverObject->FastIoDispatch;
  lower->DriverObject->FastIoDispatch = &table;
  EXPECT_TRUE(read(host));
  EXPECT_EQ(g_fastDevice.load(), lower);
  g_fastDevice = nullptr;
  EXPECT_FALSE(read(own));
  EXPECT_EQ(g_fastDevice.load(), nullptr);
  EXPECT_FALSE(entries->FastIoQueryOpen(nullptr, nullptr, filter)) << "every create comes as an IRP";
  lower->DriverObject->FastIoDispatch = saved;
  nt::ObDereferenceObject(host);
  nt::ObDereferenceObject(own);
  nt::NtClose(hostFile);
  nt::NtClose(ownFile);
}

// ---- Teardown while creates run -------------------------------------------------------------
TEST_F(FolderFilterTest, UnmountDuringCreates) {
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!stop) {
        NTSTATUS s = -1;
        HANDLE h = Open(t % 2 ? u"\\dir\\mnt\\a.txt" : u"\\dir\\mntx", &s);
        if (h) {
          ++opened;
          nt::NtClose(h);
        }
      }
    });
  while (opened < 20) std::this_thread::yield();
  EXPECT_EQ(service_.Unmount(device_), 0u);
  device_ = 0;
  stop = true;
  for (auto& t : threads) t.join();
  // The host is plain again: its own "mnt" answers.
  NTSTATUS s = -1;
  HANDLE h = Open(u"\\dir\\mnt", &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(Read(h), "host file under the mount point");
  nt::NtClose(h);
  // And a new folder mount on the letter works: nothing of the old one is left.
  NTSTATUS result = -1;
  device_ = service_.Mount(MountKindFolder, kHost, 0, &result);
  EXPECT_EQ(result, STATUS_SUCCESS);
}

// Each unmount retires a filter; once no request can reach it any more it is let go, so folder
// mounts over and over keep no more objects than one does. A host file opened through the
// filter stays open across the unmount and is closed on the host afterwards.
TEST_F(FolderFilterTest, RepeatedFolderMountsKeepNoRetiredFilters) {
  auto settled = [] {
    // File objects go on a worker of their own: wait for the count to stop moving.
    ULONG n = nt::ObLiveObjectCount(), same = 0;
    for (int i = 0; i < 400 && same < 5; ++i) {
      usleep(5000);
      ULONG m = nt::ObLiveObjectCount();
      same = m == n ? same + 1 : 0;
      n = m;
    }
    return n;
  };
  auto cycle = [&] {
    NTSTATUS result = -1;
    ULONG device = service_.Mount(MountKindFolder, kHost, 0, &result);
    ASSERT_EQ(result, STATUS_SUCCESS);
    NTSTATUS s = -1;
    HANDLE h = Open(u"\\dir\\mntx", &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    EXPECT_EQ(service_.Unmount(device), 0u);
    EXPECT_EQ(Read(h), "sibling");
    nt::NtClose(h);
  };
  EXPECT_EQ(service_.Unmount(device_), 0u);
  device_ = 0;
  // The first rounds make what the emulation keeps for itself.
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  const ULONG before = settled();
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  // The last unmount's own filter may wait for the next one.
  EXPECT_LE(settled(), before + 2) << "objects kept by 8 folder mounts";
}

}  // namespace
}  // namespace jxtest
