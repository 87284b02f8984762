// Disk and CD devices served as raw files through FUSE, and loop-mounted at their drive folders.
#include "win/drive.h"
#include "bridge/bridge.h"
#include "helpers/diskdrv/diskdrv.h"
#include "helpers/driver_service.h"

#include <nt/kernel.h>
#include <win/error.h>
#include <win/module.h>
#include <win/path.h>
#include <win/security.h>
#include <win/service.h>

#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace win;

namespace {

// Maps a native path onto drive Z: with backslashes, widening each byte to one char16_t; "/a/b"
// becomes "Z:\a\b".
std::u16string win_path(const std::string& native) {
  std::u16string out = u"Z:";
  for (char c : native) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Polls exists every 10 ms through jxtest::WaitUntil and reports whether the path appeared.
bool wait_for(const std::string& path) {
  return jxtest::WaitUntil([&] { return exists(path); }, std::chrono::milliseconds(10));
}

// Mount lines have space-separated fields, so callers search for the folder with a space on each
// side to match the whole mount-point field.
std::string mounts() { return jxtest::ReadFile("/proc/self/mounts"); }

// Deterministic for a seed, so each test's image bytes can be reproduced; each byte keeps the low
// 8 bits of one mt19937 output.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Loads the disk driver, gives each test its own drives root and takes every drive away again.
class DiskDriverTest : public ::testing::Test {
 protected:
  // The drives root is exported before the driver starts, so its drive folders land under this
  // test's root. The admin flag is set before the service manager is opened with all access.
  void SetUp() override {
    drivesRoot_ = jxtest::MakeTempDir("drives");
    setenv("JEXTOR_DRIVES_ROOT", drivesRoot_.c_str(), 1);
    detail::set_admin_flag(true);
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    std::u16string image = win_path(JX_DISKDRV_PATH);
    service_ = driver_test::StartDriver(scm_, u"JxDiskDrv", image.c_str());
    ASSERT_NE(service_, nullptr) << GetLastError();
    // The driver image is loaded into this process, so its exports are looked up in the module and
    // called directly.
    HMODULE m = GetModuleHandleW(u"JxDiskDrv.sys");
    ASSERT_NE(m, nullptr);
    mount_ = reinterpret_cast<diskdrv::MountFn>(GetProcAddress(m, "JxDiskDrvMount"));
    unmount_ = reinterpret_cast<diskdrv::UnmountFn>(GetProcAddress(m, "JxDiskDrvUnmount"));
    save_ = reinterpret_cast<diskdrv::SaveFn>(GetProcAddress(m, "JxDiskDrvSave"));
    ASSERT_TRUE(mount_ && unmount_ && save_);
  }
  // Unmounts every letter still linked and flushes the bridge before the guard below reads the
  // mount table.
  void TearDown() override {
    for (char16_t letter : letters_) unmount_(letter);
    detail::flush_drive_bridge();
    // The guard: nothing stays mounted below this test's drives root.
    for (char16_t letter : letters_) {
      // Both the drive folder and the device folder are checked; a leftover is reported and lazily
      // detached so later tests start without it.
      for (const std::string& dir : {drive_dir(letter), device_dir(letter)})
        if (mounts().find(" " + dir + " ") != std::string::npos) {
          ADD_FAILURE() << dir << " was left mounted";
          umount2(dir.c_str(), MNT_DETACH);
        }
    }
    // Closed only when set, because a failed assertion in SetUp returns before the later fields
    // are filled.
    if (service_) CloseServiceHandle(service_);
    if (scm_) CloseServiceHandle(scm_);
    detail::set_admin_flag(false);
  }

  // Links the letter to a new device holding the bytes of image.
  void link(char16_t letter, int kind, bool readOnly, const std::string& image) {
    // The letter is recorded only after a successful mount, so TearDown unmounts only what this
    // test linked.
    ASSERT_EQ(mount_(kind, readOnly, letter, image.c_str()), STATUS_SUCCESS);
    letters_.push_back(letter);
    detail::flush_drive_bridge();
  }
  void unlink(char16_t letter) {
    EXPECT_EQ(unmount_(letter), STATUS_SUCCESS);
    // Removed from letters_ so TearDown does not unmount it a second time.
    std::erase(letters_, letter);
    detail::flush_drive_bridge();
  }
  std::string drive_dir(char16_t letter) { return drivesRoot_ + "/" + static_cast<char>(letter); }
  // The device folder lies under .devices, where the raw device file appears; the drive folder is
  // named by the letter itself.
  std::string device_dir(char16_t letter) { return drivesRoot_ + "/.devices/" + static_cast<char>(letter); }
  std::string image_file(const std::string& bytes) {
    std::string path = jxtest::MakeTempDir("img") + "/image.bin";
    EXPECT_TRUE(jxtest::WriteFile(path, bytes));
    return path;
  }
  std::string saved(char16_t letter) {
    std::string path = jxtest::MakeTempDir("saved") + "/saved.bin";
    // A failed save is recorded without stopping the test, and the path is returned either way.
    EXPECT_EQ(save_(letter, path.c_str()), STATUS_SUCCESS);
    return path;
  }

  // Opens the drive's volume the way the driver's volume open does.
  HANDLE open_volume(char16_t letter, NTSTATUS* status) {
    // A kernel handle on the DosDevices name, so it can be passed to the Zw and Ob routines used
    // in fsctl.
    std::u16string path = std::u16string(u"\\DosDevices\\") + letter + u":";
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, path.c_str());
    nt::OBJECT_ATTRIBUTES oa;
    nt::InitializeObjectAttributes(&oa, &name, nt::OBJ_CASE_INSENSITIVE | nt::OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    nt::IO_STATUS_BLOCK iosb{};
    *status = nt::ZwCreateFile(&h, 0x80100000, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nt::FILE_OPEN, nt::FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // status is always written; the handle is null whenever the status is not a success.
    return NT_SUCCESS(*status) ? h : nullptr;
  }
  // A file-system control without buffers on the volume's file object.
  NTSTATUS fsctl(HANDLE volume, nt::ULONG code) {
    nt::PVOID object = nullptr;
    // The handle becomes a referenced file object so the request can name it in its stack
    // location.
    NTSTATUS s = nt::ObReferenceObjectByHandle(volume, FILE_READ_DATA, nullptr, nt::KernelMode, &object, nullptr);
    if (!NT_SUCCESS(s)) return s;
    auto* file = static_cast<nt::PFILE_OBJECT>(object);
    nt::KEVENT done;
    nt::KeInitializeEvent(&done, nt::NotificationEvent, FALSE);
    nt::IO_STATUS_BLOCK iosb{};
    nt::PDEVICE_OBJECT target = nt::IoGetRelatedDeviceObject(file);
    // No buffers are passed; the stack location the builder prepares is then rewritten into a user
    // file-system request on the volume's file object.
    nt::PIRP irp = nt::IoBuildDeviceIoControlRequest(code, target, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    nt::PIO_STACK_LOCATION loc = nt::IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = nt::IRP_MJ_FILE_SYSTEM_CONTROL;
    loc->MinorFunction = nt::IRP_MN_USER_FS_REQUEST;
    loc->FileObject = file;
    s = nt::IofCallDriver(target, irp);
    // The event is waited on only when the driver returns pending; in that case the final status
    // comes from iosb.
    if (s == STATUS_PENDING) {
      nt::KeWaitForSingleObject(&done, nt::Executive, nt::KernelMode, FALSE, nullptr);
      s = iosb.Status;
    }
    // Dereferenced only after the request has finished, so the file object outlives the IRP.
    nt::ObDereferenceObject(object);
    return s;
  }

  std::string drivesRoot_;
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
  diskdrv::MountFn mount_ = nullptr;
  diskdrv::UnmountFn unmount_ = nullptr;
  diskdrv::SaveFn save_ = nullptr;
  // Letters linked and not yet unlinked; TearDown unmounts each of them.
  std::vector<char16_t> letters_;
};

class FuseDriveTest : public DiskDriverTest {
 protected:
  void SetUp() override {
    // Skips before anything is started; the bridge is enabled before the base SetUp starts the
    // driver.
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse (read and write)";
    detail::enable_drive_bridge();
    DiskDriverTest::SetUp();
  }
};

// Holds the raw file open until told to let go: ARGS raw-file opened-marker go-marker.
JX_CHILD(hold_raw_file) {
  // Exit codes: 2 means the open failed, 3 means the go marker never appeared, and 0 means
  // success. The opened marker is written only once the file is held.
  int fd = open(args.at(0).c_str(), O_RDONLY);
  if (fd < 0) return 2;
  jxtest::WriteFile(args.at(1), "open");
  bool go = wait_for(args.at(2));
  close(fd);
  return go ? 0 : 3;
}

// Holds the raw file open while its drive goes; then reading it must fail, not hang:
// ARGS raw-file opened-marker go-marker.
JX_CHILD(read_after_unlink) {
  int fd = open(args.at(0).c_str(), O_RDONLY);
  if (fd < 0) return 2;
  char c;
  // A first read proves the raw file works before the drive goes; after go, only a failing read
  // gives 0, while data or end of file gives 5.
  if (pread(fd, &c, 1, 0) != 1) return 3;
  jxtest::WriteFile(args.at(1), "open");
  if (!wait_for(args.at(2))) return 4;
  ssize_t n = pread(fd, &c, 1, 0);
  close(fd);
  return n < 0 ? 0 : 5;
}

// What another process of the user sees of a drive: ARGS letter; the exit code is its type.
JX_CHILD(drive_type) {
  // Only the first character of the argument is used as the letter.
  std::u16string root = std::u16string(1, static_cast<char16_t>(args.at(0)[0])) + u":\\";
  return static_cast<int>(GetDriveTypeW(root.c_str()));
}

// The RAW volume without any FUSE: a device with no letter ('#').
TEST_F(DiskDriverTest, RawVolumeCountsOpensForLockAndDismount) {
  const std::string bytes = random_bytes(64 << 10, 17);
  ASSERT_EQ(mount_(diskdrv::kDisk, false, u'#', image_file(bytes).c_str()), STATUS_SUCCESS);
  // Opens from the user side with NtCreateFile, returning null and the status on failure.
  auto open = [](const char16_t* path, NTSTATUS* status) {
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, path);
    nt::OBJECT_ATTRIBUTES oa;
    nt::InitializeObjectAttributes(&oa, &name, nt::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    nt::IO_STATUS_BLOCK iosb{};
    *status = nt::NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nt::FILE_OPEN, nt::FILE_SYNCHRONOUS_IO_NONALERT);
    return NT_SUCCESS(*status) ? h : nullptr;
  };
  auto control = [](HANDLE h, nt::ULONG code) {
    nt::IO_STATUS_BLOCK iosb{};
    return nt::NtFsControlFile(h, &iosb, code, nullptr, 0, nullptr, 0);
  };
  NTSTATUS s;
  // Two handles on the same volume, so locking through first fails while second is open.
  HANDLE first = open(u"\\Device\\JxTestDisk#", &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  HANDLE second = open(u"\\Device\\JxTestDisk#", &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(open(u"\\Device\\JxTestDisk#\\file.txt", &s), nullptr);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);  // a RAW volume has no files

  // Each step runs through first while second is still open.
  struct Step {
    const char* label;
    HANDLE* handle;
    nt::ULONG code;
    NTSTATUS expected;
  } steps[] = {
      {"another handle is open", &first, nt::FSCTL_LOCK_VOLUME, STATUS_ACCESS_DENIED},
      {"nothing to unlock", &first, nt::FSCTL_UNLOCK_VOLUME, STATUS_NOT_LOCKED},
      {"unknown code", &first, 0x900A8, STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    EXPECT_EQ(control(*step.handle, step.code), step.expected);
  }
  // With second closed, first is the only open, so the lock is granted and further opens are
  // refused.
  EXPECT_EQ(nt::NtClose(second), STATUS_SUCCESS);
  EXPECT_EQ(control(first, nt::FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(open(u"\\Device\\JxTestDisk#", &s), nullptr);
  EXPECT_EQ(s, STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(first, nt::FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
  // The dismounting handle still reaches the disk; new opens get a new volume.
  char buf[512];
  nt::IO_STATUS_BLOCK iosb{};
  nt::LARGE_INTEGER offset;
  offset.QuadPart = 4096;
  // The read at offset 4096 is compared with the image bytes at the same offset, showing the
  // dismounting handle still reaches the device.
  EXPECT_EQ(nt::NtReadFile(first, &iosb, buf, sizeof buf, &offset), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, sizeof buf);
  EXPECT_EQ(std::string(buf, sizeof buf), bytes.substr(4096, sizeof buf));
  HANDLE fresh = open(u"\\Device\\JxTestDisk#", &s);
  EXPECT_EQ(s, STATUS_SUCCESS);
  // fresh belongs to the new volume, which has no lock to release.
  EXPECT_EQ(control(fresh, nt::FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
  if (fresh) nt::NtClose(fresh);
  // Closing the locking handle ends its lock.
  EXPECT_EQ(nt::NtClose(first), STATUS_SUCCESS);
  // The '#' device was mounted directly, not through link, so it is unmounted here rather than by
  // TearDown.
  EXPECT_EQ(unmount_(u'#'), STATUS_SUCCESS);
}

TEST_F(FuseDriveTest, DiskIsServedAsRawFileAndGoesWithItsLink) {
  const std::string bytes = random_bytes(4 << 20, 7);
  const std::string image = image_file(bytes);
  link(u'R', diskdrv::kDisk, false, image);
  // Asked with a lower-case letter, the lookup still returns the path under the upper-case device
  // folder.
  const std::string raw = detail::raw_device_file_for(u'r');
  EXPECT_EQ(raw, device_dir(u'R') + "/disk.img");
  struct stat st;
  ASSERT_EQ(stat(raw.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);
  // cmp -s exits 0 only when the raw file and the image hold the same bytes.
  EXPECT_EQ(std::system(("cmp -s '" + raw + "' '" + image + "'").c_str()), 0);
  // No file system the kernel knows: the drive folder holds the raw device file.
  EXPECT_EQ(jxtest::ReadFile(drive_dir(u'R') + "/disk.img"), bytes);
  auto record = detail::query_drive(u'R');
  ASSERT_TRUE(record);
  EXPECT_EQ(record->nativeRoot, drive_dir(u'R'));
  EXPECT_EQ(record->ntDevice, u"\\Device\\JxTestDiskR");
  EXPECT_EQ(record->type, DRIVE_FIXED);
  EXPECT_EQ(record->fileSystem, u"RAW");
  // A separate process sees the same drive type through GetDriveTypeW.
  EXPECT_EQ(jxtest::RunChild("drive_type", {"R"}), static_cast<int>(DRIVE_FIXED));

  // Writes land on the device at their byte offsets; the device keeps its size.
  int fd = open(raw.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string patch = random_bytes(12345, 9);
  // Offset 1000001 is not a multiple of 512, and the 12345 bytes cross several 512-byte
  // boundaries.
  EXPECT_EQ(pwrite(fd, patch.data(), patch.size(), 1000001), static_cast<ssize_t>(patch.size()));
  char c;
  // At offset 4 MiB, the device size, a read returns 0 bytes and a write fails with ENOSPC;
  // truncation is refused, so the size stays fixed.
  EXPECT_EQ(pread(fd, &c, 1, 4 << 20), 0);
  errno = 0;
  EXPECT_EQ(pwrite(fd, "x", 1, 4 << 20), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ftruncate(fd, 1 << 20), -1);
  close(fd);
  std::string expected = bytes;
  expected.replace(1000001, patch.size(), patch);
  // The saved device contents must equal the image with the patch at offset 1000001.
  EXPECT_EQ(jxtest::ReadFile(saved(u'R')), expected);

  // After unlink every trace goes: folders, raw file, drive record, drive type and any mount under
  // the drives root.
  unlink(u'R');
  EXPECT_FALSE(exists(drive_dir(u'R')));
  EXPECT_FALSE(exists(raw));
  EXPECT_FALSE(detail::query_drive(u'R'));
  EXPECT_EQ(jxtest::RunChild("drive_type", {"R"}), static_cast<int>(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(detail::raw_device_file_for(u'R'), "");
  EXPECT_EQ(mounts().find(drivesRoot_), std::string::npos);
}

TEST_F(FuseDriveTest, CdAndReadOnlyDiskRefuseWrites) {
  struct Row {
    const char* label;
    char16_t letter;
    int kind;
    bool readOnly;
    const char* file;
    UINT type;
  } rows[] = {
      {"CD", u'S', diskdrv::kCdRom, false, "cdrom.iso", DRIVE_CDROM},
      {"read-only disk", u'T', diskdrv::kDisk, true, "disk.img", DRIVE_FIXED},
  };
  // One 1 MiB image is shared by both rows; each row links and unlinks its own letter.
  const std::string bytes = random_bytes(1 << 20, 3);
  const std::string image = image_file(bytes);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    link(r.letter, r.kind, r.readOnly, image);
    const std::string raw = detail::raw_device_file_for(r.letter);
    EXPECT_EQ(raw, device_dir(r.letter) + "/" + r.file);
    struct stat st;
    ASSERT_EQ(stat(raw.c_str(), &st), 0);
    // No write permission bit is set for owner, group or others.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(jxtest::ReadFile(raw), bytes);
    errno = 0;
    int fd = open(raw.c_str(), O_RDWR);
    EXPECT_EQ(fd, -1);
    // Either read-only or access-denied is accepted as the refusal.
    EXPECT_TRUE(errno == EROFS || errno == EACCES) << errno;
    if (fd >= 0) close(fd);
    auto record = detail::query_drive(r.letter);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, r.type);
    // Through the emulation too: the volume refuses writes to a read-only device.
    std::u16string device = std::u16string(u"\\\\.\\") + r.letter + u":";
    HANDLE h = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char block[512] = {};
    // Sentinels show that WriteFile itself sets done to 0 and sets the last error.
    DWORD done = 0xdeadbeef;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WriteFile(h, block, sizeof block, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    EXPECT_EQ(done, 0u);
    CloseHandle(h);
    unlink(r.letter);
    EXPECT_FALSE(exists(raw));
  }
}

TEST_F(FuseDriveTest, HolderOfRawFileGetsErrorsAfterUnlink) {
  link(u'H', diskdrv::kDisk, false, image_file(random_bytes(1 << 20, 11)));
  const std::string raw = detail::raw_device_file_for(u'H');
  const std::string markers = jxtest::MakeTempDir("markers");
  // The child writes the open marker once it holds the file, and reads again only after the go
  // marker appears.
  pid_t child = jxtest::SpawnChild("read_after_unlink", {raw, markers + "/open", markers + "/go"});
  ASSERT_TRUE(wait_for(markers + "/open"));
  unlink(u'H');
  // The mount is gone while the child still holds an open descriptor on the raw file.
  EXPECT_EQ(mounts().find(drivesRoot_), std::string::npos);
  EXPECT_FALSE(exists(drive_dir(u'H')));
  ASSERT_TRUE(jxtest::WriteFile(markers + "/go", "go"));
  EXPECT_EQ(jxtest::WaitChild(child), 0);
}

// In a child process: starts a driver service of its own (the parent's is running in the
// parent) and links the image at letter. 0 when the raw device file is there; 2 no service,
// 3 no link, 4 no raw device file.
int link_in_child(const char16_t* serviceName, char16_t letter, const std::string& imagePath) {
  // Nothing is unlinked or closed here; whatever remains is left to however the process ends.
  detail::set_admin_flag(true);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  std::u16string image = win_path(JX_DISKDRV_PATH);
  if (!driver_test::StartDriver(scm, serviceName, image.c_str())) return 2;
  auto mount = reinterpret_cast<diskdrv::MountFn>(GetProcAddress(GetModuleHandleW(u"JxDiskDrv.sys"), "JxDiskDrvMount"));
  detail::enable_drive_bridge();
  if (!mount || mount(diskdrv::kDisk, false, letter, imagePath.c_str()) != STATUS_SUCCESS) return 3;
  detail::flush_drive_bridge();
  if (detail::raw_device_file_for(letter).empty()) return 4;
  return 0;
}

// Links a drive and ends without unlinking it: ARGS image.
JX_CHILD(exit_while_linked) { return link_in_child(u"JxDiskDrvChild", u'E', args.at(0)); }

TEST_F(FuseDriveTest, ProcessEndingWithLinkedDriveLeavesNoMount) {
  // The child exits normally with E still linked; afterwards nothing of E remains under this
  // drives root.
  EXPECT_EQ(jxtest::RunChild("exit_while_linked", {image_file(random_bytes(1 << 20, 13))}), 0);
  EXPECT_EQ(mounts().find(drivesRoot_), std::string::npos);
  EXPECT_FALSE(exists(drive_dir(u'E')));
  EXPECT_FALSE(detail::query_drive(u'E'));
}

TEST_F(FuseDriveTest, LetterInUseByAnotherProcessIsNotMountedOver) {
  // Another owner's record for K points at /tmp. The driver's link succeeds, but the bridge serves
  // no raw file and leaves that record as it was.
  ASSERT_TRUE(detail::define_drive(u'K', "/tmp", u"\\Device\\Elsewhere", DRIVE_FIXED, u"", u"NTFS"));
  link(u'K', diskdrv::kDisk, false, image_file(std::string(1 << 20, '\0')));
  EXPECT_EQ(detail::raw_device_file_for(u'K'), "");
  EXPECT_EQ(detail::query_drive(u'K')->ntDevice, u"\\Device\\Elsewhere");
  unlink(u'K');
  // The foreign record survives the unlink, so the test removes it itself.
  EXPECT_TRUE(detail::query_drive(u'K'));
  EXPECT_TRUE(detail::remove_drive(u'K'));
}

TEST_F(FuseDriveTest, LockWaitsForOtherHoldersThenDismounts) {
  link(u'L', diskdrv::kDisk, false, image_file(std::string(1 << 20, '\0')));
  const std::string raw = detail::raw_device_file_for(u'L');
  const std::string markers = jxtest::MakeTempDir("markers");
  // While the child holds the raw file, a lock is refused and an unlock finds nothing locked.
  pid_t child = jxtest::SpawnChild("hold_raw_file", {raw, markers + "/open", markers + "/go"});
  ASSERT_TRUE(wait_for(markers + "/open"));

  NTSTATUS s;
  HANDLE volume = open_volume(u'L', &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  EXPECT_EQ(fsctl(volume, nt::FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
  ASSERT_TRUE(jxtest::WriteFile(markers + "/go", "go"));
  EXPECT_EQ(jxtest::WaitChild(child), 0);

  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  // Locked: nobody else opens the device, through the raw file or the emulation.
  errno = 0;
  // During the lock the raw file open fails with EACCES, the volume refuses a second open, and a
  // second lock through the same handle is refused too.
  EXPECT_EQ(open(raw.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
  NTSTATUS second;
  EXPECT_EQ(open_volume(u'L', &second), nullptr);
  EXPECT_EQ(second, STATUS_ACCESS_DENIED);
  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  EXPECT_EQ(fsctl(volume, nt::FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  int fd = open(raw.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(fsctl(volume, nt::FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
  // The next open mounts a new volume.
  HANDLE again = open_volume(u'L', &second);
  EXPECT_EQ(second, STATUS_SUCCESS);
  if (again) nt::ZwClose(again);
  EXPECT_EQ(nt::ZwClose(volume), STATUS_SUCCESS);
  unlink(u'L');
  EXPECT_FALSE(exists(raw));
}

// Opens and closes of the raw file from many threads at once: every one is closed on the volume
// when its release arrives, even when a new open gets the handle value a release is freeing.
TEST_F(FuseDriveTest, ConcurrentOpensAndClosesLeaveNoOpenBehind) {
  link(u'J', diskdrv::kDisk, false, image_file(random_bytes(1 << 20, 23)));
  const std::string raw = detail::raw_device_file_for(u'J');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 8 threads × 150 iterations = 1200 open, read and close cycles, each reading one byte at offset
  // 4096.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        int fd = open(raw.c_str(), O_RDWR);
        char c;
        if (fd < 0 || pread(fd, &c, 1, 4096) != 1) ++failures;
        if (fd >= 0) close(fd);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  NTSTATUS s;
  HANDLE volume = open_volume(u'J', &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  // A granted lock shows that no open from the threads was left behind on the volume.
  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(fsctl(volume, nt::FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(nt::ZwClose(volume), STATUS_SUCCESS);
  unlink(u'J');
}

// Links a drive and is killed without unlinking it: ARGS image.
JX_CHILD(killed_while_linked) {
  // A link failure passes its code 2..4 through; SIGKILL ends the process without any cleanup, and
  // 5 is returned only if raise comes back.
  if (int failed = link_in_child(u"JxDiskDrvKilled", u'G', args.at(0))) return failed;
  raise(SIGKILL);
  return 5;
}

// A killed server leaves a dead FUSE mount and its drive record: the next link of the letter
// takes them away and serves the letter.
TEST_F(FuseDriveTest, StaleMountOfAKilledServerIsTakenAway) {
  const std::string bytes = random_bytes(1 << 20, 29);
  const std::string image = image_file(bytes);
  int status = jxtest::RunChild("killed_while_linked", {image});
  // The killed child is reported as 128 plus the signal number.
  EXPECT_EQ(status, 128 + SIGKILL);
  // The FUSE mount of type fuse.jxdevice stays listed, but stat on it fails with ENOTCONN because
  // its server is gone.
  ASSERT_NE(mounts().find(" " + device_dir(u'G') + " fuse.jxdevice "), std::string::npos);
  ASSERT_TRUE(detail::query_drive(u'G'));
  struct stat st;
  errno = 0;
  EXPECT_NE(stat(device_dir(u'G').c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);

  // Linking G again must clear the dead mount and the old record before serving the new device.
  link(u'G', diskdrv::kDisk, false, image);
  const std::string raw = detail::raw_device_file_for(u'G');
  ASSERT_EQ(raw, device_dir(u'G') + "/disk.img");
  EXPECT_EQ(jxtest::ReadFile(raw), bytes);
  auto record = detail::query_drive(u'G');
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ntDevice, u"\\Device\\JxTestDiskG");
  unlink(u'G');
  EXPECT_EQ(mounts().find(drivesRoot_), std::string::npos);
  EXPECT_FALSE(exists(drive_dir(u'G')));
}

// As root the drive folder shows the file system inside the device.
class FuseLoopTest : public FuseDriveTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    // Each /proc/filesystems line ends in a tab and the name, so searching for tab, ext4, newline
    // matches the ext4 entry as a whole.
    if (jxtest::ReadFile("/proc/filesystems").find("\text4\n") == std::string::npos)
      GTEST_SKIP() << "the kernel has no ext4";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/loop-control";
    FuseDriveTest::SetUp();
    // The base SetUp may itself skip, and then no image is built.
    if (IsSkipped()) return;
    tree_ = jxtest::MakeTempDir("tree");
    ASSERT_EQ(mkdir((tree_ + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(jxtest::WriteFile(tree_ + "/a.txt", "alpha\n"));
    ASSERT_TRUE(jxtest::WriteFile(tree_ + "/sub/b.bin", random_bytes(70000, 5)));
    image_ = jxtest::MakeTempDir("ext4") + "/fs.img";
    ASSERT_TRUE(jxtest::WriteFile(image_, ""));
    // An empty file is grown to 16 MiB by truncate, then mkfs.ext4 -d fills it with the tree built
    // above.
    ASSERT_EQ(truncate(image_.c_str(), 16 << 20), 0);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -d '" + tree_ + "' '" + image_ + "' >/dev/null 2>&1").c_str()), 0);
  }
  // losetup -a lists each loop device's backing file, so finding the raw path means a loop device
  // is backed by it.
  bool loop_lists(const std::string& raw) { return jxtest::CommandOutput("losetup -a").find(raw) != std::string::npos; }

  std::string tree_;
  std::string image_;
};

TEST_F(FuseLoopTest, FileSystemAppearsAtDriveFolderAndGoesWithItsLink) {
  link(u'U', diskdrv::kDisk, false, image_);
  const std::string raw = detail::raw_device_file_for(u'U');
  const std::string dir = drive_dir(u'U');
  EXPECT_NE(mounts().find(" " + dir + " ext4 "), std::string::npos);
  EXPECT_TRUE(loop_lists(raw));
  // diff -r compares the source tree with the mounted one, excluding the lost+found that mkfs.ext4
  // adds.
  EXPECT_EQ(std::system(("diff -r '" + tree_ + "' '" + dir + "' -x lost+found").c_str()), 0);
  auto record = detail::query_drive(u'U');
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fileSystem, u"EXT4");
  // A file written there reaches the device when the drive goes.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/new.txt", "written through the loop\n"));

  unlink(u'U');
  EXPECT_FALSE(exists(dir));
  EXPECT_FALSE(loop_lists(raw));
  EXPECT_EQ(mounts().find(drivesRoot_), std::string::npos);
  const std::string copy = saved(u'U');
  // After unlink, e2fsck -fn checks the saved copy without changing it, and debugfs reads back the
  // file written through the loop.
  EXPECT_EQ(std::system(("e2fsck -fn '" + copy + "' >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(jxtest::CommandOutput("debugfs -R 'cat /new.txt' '" + copy + "' 2>/dev/null"), "written through the loop\n");
}

TEST_F(FuseLoopTest, LockReleasesLoopMountOnlyWhenNoFileIsOpen) {
  link(u'V', diskdrv::kDisk, false, image_);
  const std::string raw = detail::raw_device_file_for(u'V');
  const std::string dir = drive_dir(u'V');
  NTSTATUS s;
  HANDLE volume = open_volume(u'V', &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  {
    int fd = open((dir + "/a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An open file in the mounted file system makes the lock fail, and the mount stays usable for
    // that descriptor.
    EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
    EXPECT_NE(mounts().find(" " + dir + " ext4 "), std::string::npos);  // still mounted, still usable
    char buf[6];
    EXPECT_EQ(pread(fd, buf, 6, 0), 6);
    close(fd);
  }
  ASSERT_TRUE(jxtest::WriteFile(dir + "/new.txt", "kept\n"));
  // With no file open, the lock unmounts the file system and detaches the loop device.
  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(mounts().find(" " + dir + " "), std::string::npos);
  EXPECT_FALSE(loop_lists(raw));
  EXPECT_EQ(fsctl(volume, nt::FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
  // The file system on the device is whole: checked by its own tools.
  const std::string copy = saved(u'V');
  EXPECT_EQ(std::system(("e2fsck -fn '" + copy + "' >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(jxtest::CommandOutput("debugfs -R 'cat /new.txt' '" + copy + "' 2>/dev/null"), "kept\n");
  EXPECT_EQ(nt::ZwClose(volume), STATUS_SUCCESS);
  unlink(u'V');
  EXPECT_FALSE(exists(dir));
}

// A lock refused because another process holds the raw file leaves the file system mounted at
// the drive folder; so does a lock that ends without a dismount.
TEST_F(FuseLoopTest, LockThatDoesNotStandMountsTheFileSystemAgain) {
  link(u'W', diskdrv::kDisk, false, image_);
  const std::string raw = detail::raw_device_file_for(u'W');
  const std::string dir = drive_dir(u'W');
  const std::string markers = jxtest::MakeTempDir("markers");
  pid_t child = jxtest::SpawnChild("hold_raw_file", {raw, markers + "/open", markers + "/go"});
  ASSERT_TRUE(wait_for(markers + "/open"));
  NTSTATUS s;
  HANDLE volume = open_volume(u'W', &s);
  ASSERT_EQ(s, STATUS_SUCCESS);
  // Refused while the child holds the raw file; the file system stays mounted and readable.
  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  EXPECT_NE(mounts().find(" " + dir + " ext4 "), std::string::npos);
  EXPECT_EQ(jxtest::ReadFile(dir + "/a.txt"), "alpha\n");
  ASSERT_TRUE(jxtest::WriteFile(markers + "/go", "go"));
  EXPECT_EQ(jxtest::WaitChild(child), 0);

  EXPECT_EQ(fsctl(volume, nt::FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(mounts().find(" " + dir + " "), std::string::npos);
  // An unlock without a dismount mounts the file system at the drive folder again.
  EXPECT_EQ(fsctl(volume, nt::FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_NE(mounts().find(" " + dir + " ext4 "), std::string::npos);
  EXPECT_EQ(jxtest::ReadFile(dir + "/a.txt"), "alpha\n");
  EXPECT_EQ(nt::ZwClose(volume), STATUS_SUCCESS);
  unlink(u'W');
  EXPECT_FALSE(exists(dir));
}

}  // namespace

