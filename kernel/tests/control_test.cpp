// The control device: one opener, mounts with their names and letters, the record checks and
// the volume operations of a disk device.
#include "drivertest.h"

#include <win/file.h>
#include <win/thread.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace jxtest;
using namespace jxdriver;

namespace {
// Builds a zero-initialised record of the control request class for one opcode and device token;
// each test then sets only the arguments its opcode reads, so every other field stays zero.
MountControlRecord control_record(USHORT opcode, ULONG device) {
  MountControlRecord r{};
  r.set_opcode(opcode);
  r.set_requestClass(RequestClassControl);
  r.set_deviceObject(device);
  return r;
}
}  // namespace

TEST_F(DriverTest, OneOpenerAtATimeAndANewOpenClearsTheStopEvent) {
  FakeService second;
  // service_ already holds the control device from SetUp, so any second opener is refused with
  // access denied for as long as that handle stays open.
  EXPECT_EQ(second.Open(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The mount outlives its opener's close; the third opener below serves this same device token.
  ULONG dev = service_.Mount(MountKindDisk, u'Q', 0);
  ASSERT_NE(dev, 0u);
  service_.CloseControl();  // the stop event is set from here

  FakeService third;
  ASSERT_EQ(third.Open(), 0u);
  FakeDisk disk;
  disk.bytes.assign(1024, 0x42);
  // The worker answers each posted request from FakeDisk, whose 1024 bytes all hold 0x42, so a
  // 16-byte read at offset 0 must end in 0x42.
  third.StartWorkers(1, [&](Request& r) { disk(r); });
  ASSERT_TRUE(third.Post(dev));  // refused with STATUS_CANCELLED while the stop event were set
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\??\\Q:", &s);
  ASSERT_NE(h, nullptr);
  unsigned char buffer[16] = {};
  ULONG_PTR bytes = 0;
  // The read can only complete through the buffer posted by the third opener, so its data proves
  // the new opener serves a device mounted under the old one.
  EXPECT_EQ(ReadAt(h, buffer, sizeof buffer, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, sizeof buffer);
  EXPECT_EQ(buffer[15], 0x42);
  nt::NtClose(h);
  EXPECT_EQ(third.Unmount(dev), 0u);
}

TEST_F(DriverTest, ALateCloseOfTheOldOpenerLeavesTheNewOneRunning) {
  ULONG old = service_.Mount(MountKindDisk, u'Q', 0);
  ASSERT_NE(old, 0u);
  service_.StartWorkers(1, nullptr);
  // The worker is started with no handler, so this buffer stays posted while service_ closes its
  // control handle.
  ASSERT_TRUE(service_.Post(old));  // keeps the old file object alive past its handle
  service_.CloseControl();
  FakeService next;
  ASSERT_EQ(next.Open(), 0u);
  FakeDisk disk;
  disk.bytes.assign(1024, 0x24);
  next.StartWorkers(1, [&](Request& r) { disk(r); });
  // Live kernel objects before the unmount; once the late close has run, the count must have
  // fallen by two or more.
  const ULONG objects = nt::ObLiveObjectCount();
  // Unmounting drains the old buffer: the old file object's close comes now.
  ASSERT_EQ(next.Unmount(old), 0u);
  // The drained buffer comes back retired to the old opener that posted it, not to next.
  ASSERT_TRUE(service_.WaitRetired(1));
  // Release may trail the retirement, so poll for up to 10 ms; the assertion that follows fails if
  // the count never drops.
  jxtest::WaitUntil([&] { return nt::ObLiveObjectCount() + 2 <= objects; }, std::chrono::milliseconds(10));
  ASSERT_LE(nt::ObLiveObjectCount() + 2, objects);
  // A fresh mount and read through next, after the old opener's late close, show that close did
  // not stop the new opener or its workers.
  ULONG dev = next.Mount(MountKindDisk, u'W', 0);
  ASSERT_NE(dev, 0u);
  ASSERT_TRUE(next.Post(dev));
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\??\\W:", &s);
  ASSERT_NE(h, nullptr);
  unsigned char buffer[8] = {};
  EXPECT_EQ(ReadAt(h, buffer, sizeof buffer, 0), STATUS_SUCCESS);
  EXPECT_EQ(buffer[7], 0x24);
  nt::NtClose(h);
  next.Unmount(dev);
}

TEST_F(DriverTest, MountKindsNamesAndTheCounter) {
  struct Row {
    const char* label;
    ULONG kind;
    NTSTATUS result;
    const char16_t* name;  // the device name the letter links to
  } rows[] = {
      {"unknown kind 6", 6, STATUS_INVALID_DEVICE_REQUEST, nullptr},
      {"disk", MountKindDisk, STATUS_SUCCESS, u"\\Device\\Jextor\\VirtualDisk1"},
      {"archive drive", MountKindArchiveDrive, STATUS_SUCCESS, u"\\Device\\Jextor\\VirtualDisk2"},
      {"folder on a letter without a host volume", MountKindFolder, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {"cd", MountKindCdRom, STATUS_SUCCESS, u"\\Device\\Jextor\\VirtualDisk4"},
      {"kind 0", 0, STATUS_INVALID_DEVICE_REQUEST, nullptr},
  };
  std::vector<ULONG> devices;
  WCHAR letter = u'K';
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Preset to a value no row expects, so each check proves Mount wrote the status.
    NTSTATUS result = 0x12345;
    ULONG dev = service_.Mount(row.kind, letter, 0, &result);
    EXPECT_EQ(result, row.result);
    // Refused rows give no device and keep the letter, so successful mounts take K, L and M in
    // turn. The expected names imply the refused kind 6 and folder mounts still used up numbers 0
    // and 3.
    if (!row.name) {
      EXPECT_EQ(dev, 0u);
      continue;
    }
    ASSERT_NE(dev, 0u);
    devices.push_back(dev);
    // The drive letter's link must name this mount's own device.
    EXPECT_EQ(DosTarget(std::u16string(1, letter) + u":"), row.name);
    ++letter;
  }
  for (ULONG dev : devices) EXPECT_EQ(service_.Unmount(dev), 0u);
  // Once every device is unmounted, the first letter's link is gone too.
  EXPECT_EQ(DosTarget(u"K:"), u"");
}

// A saved set comes back with its drives mounted from several threads at once: every mount gets a
// device of its own (two that took one number made one fail as a name already in use).
TEST_F(DriverTest, MountsFromManyThreadsAtOnceEachGetADevice) {
  // Forty rounds make a clash between concurrent mounts likely to show at least once.
  constexpr int kThreads = 12;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::vector<ULONG> devices(kThreads);
    std::vector<NTSTATUS> results(kThreads, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Spin barrier: each thread counts itself in, then waits until all twelve have arrived, so
        // the mounts overlap as much as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        const ULONG kind = i % 2 ? MountKindCdRom : MountKindDisk;
        // Each thread has a letter of its own, K plus its index (K through V for twelve), so a
        // failure can only come from mounts clashing over a device number.
        devices[i] = service_.Mount(kind, static_cast<WCHAR>(u'K' + i), 1, &results[i]);
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(results[i], STATUS_SUCCESS) << "mount " << i;
      EXPECT_NE(devices[i], 0u) << "mount " << i;
    }
    // Only the devices that were made are unmounted, so a failed round still cleans up before the
    // next one.
    for (ULONG dev : devices)
      if (dev) EXPECT_EQ(service_.Unmount(dev), 0u);
    // Stop at the first failing round rather than repeat the same report up to forty times.
    if (HasFailure()) break;
  }
}

TEST_F(DriverTest, ALetterInUseGivesADeviceWithoutOne) {
  ULONG first = service_.Mount(MountKindDisk, u'Q', 0);
  NTSTATUS result = 1;
  // Lower-case q is the same drive letter as Q: the mount still succeeds, but the link stays with
  // the first device.
  ULONG second = service_.Mount(MountKindCdRom, u'q', 0, &result);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_EQ(DosTarget(u"Q:"), u"\\Device\\Jextor\\VirtualDisk0");
  EXPECT_EQ(service_.Unmount(second), 0u);
  // Unmounting the device without the letter must leave the other device's link in place.
  EXPECT_EQ(DosTarget(u"Q:"), u"\\Device\\Jextor\\VirtualDisk0");
  EXPECT_EQ(service_.Unmount(first), 0u);
  EXPECT_EQ(DosTarget(u"Q:"), u"");
}

TEST_F(DriverTest, LettersThatAreNoDriveLettersMakeNoLink) {
  const auto before = nt::ObListDosDeviceLinks();
  // A null, two path separators, a dot and a digit: none is a drive letter, yet each mount still
  // succeeds.
  for (WCHAR letter : {u'\0', u'\\', u'.', u'1', u'/'}) {
    SCOPED_TRACE(static_cast<int>(letter));
    ULONG dev = service_.Mount(MountKindDisk, letter, 0);
    ASSERT_NE(dev, 0u);
    // The whole list of DOS links is compared with the snapshot, so no link of any name was added.
    EXPECT_EQ(nt::ObListDosDeviceLinks(), before);
    EXPECT_EQ(service_.Unmount(dev), 0u);
  }
}

TEST_F(DriverTest, ReadOnlyMountMarksTheDevice) {
  ULONG ro = service_.Mount(MountKindDisk, u'Q', 1);
  ULONG rw = service_.Mount(MountKindDisk, u'W', 0);
  ASSERT_NE(ro, 0u);
  ASSERT_NE(rw, 0u);
  NTSTATUS s;
  HANDLE hro = OpenPath(u"\\??\\Q:", &s), hrw = OpenPath(u"\\??\\W:", &s);
  ASSERT_NE(hro, nullptr);
  ASSERT_NE(hrw, nullptr);
  EXPECT_TRUE(DeviceOf(hro)->Characteristics & nt::FILE_READ_ONLY_DEVICE);
  EXPECT_FALSE(DeviceOf(hrw)->Characteristics & nt::FILE_READ_ONLY_DEVICE);
  EXPECT_TRUE(DeviceOf(hro)->Flags & nt::DO_DIRECT_IO);
  EXPECT_FALSE(DeviceOf(hro)->Flags & nt::DO_DEVICE_INITIALIZING);
  // The same device control is refused as write-protected on the read-only device only.
  EXPECT_EQ(Ioctl(hro, 0x70024, nullptr, 0, nullptr, 0), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(Ioctl(hrw, 0x70024, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  nt::NtClose(hro);
  nt::NtClose(hrw);
  service_.Unmount(ro);
  service_.Unmount(rw);
}

TEST_F(DriverTest, RecordsThatAreTooShortAreRefused) {
  struct Row {
    const char* label;
    DWORD in, out;
    DWORD error;
  } rows[] = {
      {"whole record", 64, 64, 0},
      {"input one short", 63, 64, ERROR_INSUFFICIENT_BUFFER},
      {"output one short", 64, 63, ERROR_INSUFFICIENT_BUFFER},
      {"no buffers", 0, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MountControlRecord r = control_record(MountOpMount, 0);
    r.set_arg1(MountKindDisk);
    r.set_letter(u'Q');
    // Preset so the check below shows a refused record reports zero bytes.
    DWORD bytes = 0xdeadbeef;
    EXPECT_EQ(service_.Control(r, row.in, row.out, &bytes), row.error);
    if (row.error) {
      EXPECT_EQ(bytes, 0u);
      continue;
    }
    EXPECT_EQ(bytes, 64u);
    // A successful mount writes the new device token back into the returned record.
    ASSERT_NE(r.deviceObject(), 0u);
    EXPECT_EQ(service_.Unmount(r.deviceObject()), 0u);
  }
  MountControlRecord r{};
  DWORD bytes = 0;
  // With this control code, even a full-size record sent straight to the control handle makes
  // DeviceIoControl fail.
  EXPECT_FALSE(DeviceIoControl(service_.handle(), 0x87342004, &r, 64, &r, 64, &bytes, nullptr));
}

TEST_F(DriverTest, RequestsForUnknownDevicesComeBackUnchanged) {
  ULONG dev = service_.Mount(MountKindDisk, u'Q', 0);
  ASSERT_NE(dev, 0u);
  nt::PDEVICE_OBJECT control = DeviceOf(service_.handle());
  // Token for the control device itself, used below as the target of a post-class request.
  ULONG controlToken = nt::TokenCreate(nt::TokenKind::KernelObject, control, sizeof(nt::DEVICE_OBJECT));
  struct Row {
    const char* label;
    ULONG device;
    USHORT requestClass;
  } rows[] = {
      {"no device", 0, RequestClassControl},
      {"forged token", 0x00F00001, RequestClassControl},
      {"user address token", nt::TokenCreate(nt::TokenKind::UserAddress, &dev, sizeof dev), RequestClassControl},
      {"the control device itself", controlToken, RequestClassPost},
      {"class 3", dev, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MountControlRecord r = control_record(MountOpUnmount, row.device);
    r.set_requestClass(row.requestClass);
    // A result no path would write, so the byte comparison below also catches any status written
    // back.
    r.set_result(0x777);
    MountControlRecord before = r;
    DWORD bytes = 0xdeadbeef;
    EXPECT_EQ(service_.Control(r, 64, 64, &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
    // Accepted with zero bytes and left byte for byte unchanged: such requests are ignored, not
    // failed.
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  }
  EXPECT_EQ(DosTarget(u"Q:"), u"\\Device\\Jextor\\VirtualDisk0");  // still mounted
  EXPECT_EQ(service_.Unmount(dev), 0u);
  // A stale token after unmount: nothing happens.
  MountControlRecord r = control_record(MountOpUnmount, dev);
  DWORD bytes = 0xdeadbeef;
  EXPECT_EQ(service_.Control(r, 64, 64, &bytes), 0u);
  EXPECT_EQ(bytes, 0u);
  nt::TokenDelete(controlToken);
}

TEST_F(DriverTest, ApplicationsCannotSendTheChannelRequestToADisk) {
  ULONG dev = service_.Mount(MountKindDisk, u'Q', 0);
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\??\\Q:", &s);
  ASSERT_NE(h, nullptr);
  MountControlRecord r = control_record(MountOpUnmount, dev);
  // The channel request sent through an open disk handle is refused, and the disk stays mounted.
  EXPECT_EQ(Ioctl(h, IOCTL_JXDRIVE_REQUEST, &r, 64, &r, 64), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(DosTarget(u"Q:"), u"\\Device\\Jextor\\VirtualDisk0");
  nt::NtClose(h);
  EXPECT_EQ(service_.Unmount(dev), 0u);
}

TEST_F(DriverTest, VolumeHandlesOfADisk) {
  ULONG dev = service_.Mount(MountKindDisk, u'Q', 0);
  ASSERT_NE(dev, 0u);
  // Without a handle.
  MountControlRecord r = control_record(MountOpVolumeControl, dev);
  r.set_arg2(0x90018);
  ASSERT_EQ(service_.Control(r), 0u);
  // With no volume handle in arg1, the volume control fails as unsuccessful.
  EXPECT_EQ(r.result(), STATUS_UNSUCCESSFUL);

  r = control_record(MountOpOpenVolume, dev);
  // Preset so the checks below prove the open replaced arg1 with a real volume handle.
  r.set_arg1(0xAAAA);
  DWORD bytes = 0;
  ASSERT_EQ(service_.Control(r, 64, 64, &bytes), 0u);
  EXPECT_EQ(bytes, 64u);
  ASSERT_EQ(r.result(), STATUS_SUCCESS);
  const ULONG volume = r.arg1();
  ASSERT_NE(volume, 0xAAAAu);
  ASSERT_NE(volume, 0u);

  // The disk's RAW volume answers the lock (no one else holds the device).
  r = control_record(MountOpVolumeControl, dev);
  r.set_arg1(volume);
  r.set_arg2(0x90018);
  ASSERT_EQ(service_.Control(r), 0u);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);

  // A device token in the volume field is no volume handle.
  r = control_record(MountOpVolumeControl, dev);
  r.set_arg1(dev);
  r.set_arg2(0x90018);
  ASSERT_EQ(service_.Control(r), 0u);
  EXPECT_EQ(r.result(), STATUS_INVALID_HANDLE);

  r = control_record(MountOpCloseVolume, dev);
  r.set_arg1(volume);
  // Preset so the check proves the close wrote its own status.
  r.set_result(0x777);
  ASSERT_EQ(service_.Control(r, 64, 64, &bytes), 0u);
  EXPECT_EQ(bytes, 64u);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);

  // Open again and let the unmount close it.
  r = control_record(MountOpOpenVolume, dev);
  ASSERT_EQ(service_.Control(r), 0u);
  ASSERT_EQ(r.result(), STATUS_SUCCESS);
  // The volume handle passed to Unmount is closed with the device; afterwards the letter's link is
  // gone.
  EXPECT_EQ(service_.Unmount(dev, r.arg1()), 0u);
  EXPECT_EQ(DosTarget(u"Q:"), u"");
}

TEST_F(DriverTest, ADiskWithoutALetterOpensNoOtherDrivesVolume) {
  ULONG first = service_.Mount(MountKindDisk, u'Q', 0);
  // The second disk wants a letter the first disk already holds, so it gets none.
  ULONG second = service_.Mount(MountKindDisk, u'Q', 0);  // no letter
  ASSERT_NE(second, 0u);
  MountControlRecord r = control_record(MountOpOpenVolume, second);
  r.set_arg1(0xAAAA);
  ASSERT_EQ(service_.Control(r), 0u);
  // With no letter there is no volume name to open: the call fails and leaves arg1 untouched
  // rather than open the first disk's volume on Q.
  EXPECT_EQ(r.result(), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(r.arg1(), 0xAAAAu);
  r = control_record(MountOpOpenVolume, first);
  ASSERT_EQ(service_.Control(r), 0u);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);
  EXPECT_EQ(service_.Unmount(first, r.arg1()), 0u);
  EXPECT_EQ(service_.Unmount(second), 0u);
}
