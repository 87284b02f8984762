// Driver entry and the device-object framework: the control device, fast I/O, the dispatcher's
// answers for deleted devices and for requests no device answers.
#include "drivertest.h"

#include <win/file.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace jxtest;
using namespace jxdriver;

TEST_F(DriverTest, EntryMakesTheControlDeviceAndItsLink) {
  EXPECT_EQ(DosTarget(u"JXDriver"), u"\\Device\\JXDriver");
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\Device\\JXDriver", &s);
  EXPECT_EQ(h, nullptr);  // the service holds the one handle
  EXPECT_EQ(s, STATUS_ACCESS_DENIED);
}

TEST_F(DriverTest, FastIoRefusesSoEveryRequestComesAsAnIrp) {
  ULONG dev = service_.Mount(MountKindDisk, u'Q', 0);
  ASSERT_NE(dev, 0u);
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\??\\Q:", &s);
  ASSERT_NE(h, nullptr) << std::hex << s;
  PVOID fileBody = nullptr;
  ASSERT_TRUE(NT_SUCCESS(nt::ObReferenceObjectByHandle(h, 0, *nt::IoFileObjectType, nt::KernelMode, &fileBody, nullptr)));
  auto* file = static_cast<nt::PFILE_OBJECT>(fileBody);
  nt::PDEVICE_OBJECT device = file->DeviceObject;
  EXPECT_EQ(device->DeviceType, nt::FILE_DEVICE_DISK);
  nt::PFAST_IO_DISPATCH fast = device->DriverObject->FastIoDispatch;
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->SizeOfFastIoDispatch, sizeof(nt::FAST_IO_DISPATCH));
  EXPECT_EQ(fast->FastIoDetachDevice, nullptr);
  ASSERT_NE(fast->FastIoRead, nullptr);
  nt::IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset{};
  char buffer[16];
  EXPECT_FALSE(fast->FastIoRead(file, &offset, sizeof buffer, TRUE, 0, buffer, &iosb, device));
  EXPECT_FALSE(fast->FastIoWrite(file, &offset, sizeof buffer, TRUE, 0, buffer, &iosb, device));
  EXPECT_FALSE(fast->FastIoDeviceControl(file, TRUE, nullptr, 0, nullptr, 0, 0x70000, &iosb, device));
  EXPECT_EQ(fast->AcquireForCcFlush(file, device), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(fast->ReleaseForModWrite(file, nullptr, device), STATUS_NOT_IMPLEMENTED);
  fast->AcquireFileForNtCreateSection(file);  // not a volume file: left alone
  fast->ReleaseFileForNtCreateSection(file);
  nt::ObDereferenceObject(file);
  nt::NtClose(h);
  EXPECT_EQ(service_.Unmount(dev), 0u);
}

TEST_F(DriverTest, PowerAndPnpAreRefusedByEveryDevice) {
  ULONG dev = service_.Mount(MountKindCdRom, u'R', 0);
  ASSERT_NE(dev, 0u);
  NTSTATUS s;
  HANDLE disk = OpenPath(u"\\??\\R:", &s);
  ASSERT_NE(disk, nullptr);
  nt::PDEVICE_OBJECT control = DeviceOf(service_.handle());
  nt::PDEVICE_OBJECT cd = DeviceOf(disk);
  ASSERT_NE(control, nullptr);
  ASSERT_NE(cd, nullptr);
  struct Row {
    const char* label;
    nt::PDEVICE_OBJECT device;
    UCHAR major;
  } rows[] = {
      {"control power", control, nt::IRP_MJ_POWER}, {"control pnp", control, nt::IRP_MJ_PNP},
      {"cd power", cd, nt::IRP_MJ_POWER},           {"cd pnp", cd, nt::IRP_MJ_PNP},
      {"cd flush", cd, nt::IRP_MJ_FLUSH_BUFFERS},   {"cd shutdown", cd, nt::IRP_MJ_SHUTDOWN},
      {"control read", control, nt::IRP_MJ_READ},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(SendMajor(row.device, row.major), STATUS_INVALID_DEVICE_REQUEST);
  }
  nt::NtClose(disk);
}

TEST_F(DriverTest, ADeletedDeviceAnswersDismountedButClosesCleanly) {
  FakeDisk disk;
  disk.bytes.assign(4096, 0x5A);
  service_.StartWorkers(1, [&](Request& r) { disk(r); });
  ULONG dev = service_.Mount(MountKindDisk, u'Q', 0);
  ASSERT_NE(dev, 0u);
  ASSERT_TRUE(service_.Post(dev));
  NTSTATUS s;
  HANDLE h = OpenPath(u"\\??\\Q:", &s);
  ASSERT_NE(h, nullptr);
  char buffer[512];
  ASSERT_EQ(ReadAt(h, buffer, sizeof buffer, 0), STATUS_SUCCESS);
  ASSERT_TRUE(service_.WaitReposted(1));  // else the unmount may beat the worker's next post
  EXPECT_EQ(service_.Unmount(dev), 0u);
  EXPECT_TRUE(service_.WaitRetired(1));  // the drained buffer
  EXPECT_EQ(service_.Retired().at(0), STATUS_CANCELLED);
  ULONG_PTR bytes = 0;
  EXPECT_EQ(ReadAt(h, buffer, sizeof buffer, 0, &bytes), STATUS_VOLUME_DISMOUNTED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(DosTarget(u"Q:"), u"");
  EXPECT_EQ(nt::NtClose(h), STATUS_SUCCESS);
}

TEST_F(DriverTest, UnmountedDevicesLeaveNoDriverMemory) {
  const ULONG before = nt::ExPoolTagAllocations(kPoolTag);
  FakeDisk disk;
  disk.bytes.assign(8192, 1);
  service_.StartWorkers(2, [&](Request& r) { disk(r); });
  for (ULONG kind : {MountKindDisk, MountKindCdRom}) {
    ULONG dev = service_.Mount(kind, u'T', 1);
    ASSERT_NE(dev, 0u);
    ASSERT_TRUE(service_.Post(dev));
    ASSERT_TRUE(service_.Post(dev));
    NTSTATUS s;
    HANDLE h = OpenPath(u"\\??\\T:", &s);
    ASSERT_NE(h, nullptr);
    char buffer[1024];
    EXPECT_EQ(ReadAt(h, buffer, sizeof buffer, 512), STATUS_SUCCESS);
    nt::NtClose(h);
    EXPECT_EQ(service_.Unmount(dev), 0u);
  }
  EXPECT_TRUE(service_.WaitRetired(4));
  EXPECT_EQ(nt::ExPoolTagAllocations(kPoolTag), before);
}

// Writes the process it ran in to the file JX_ALONE_PROBE names; fails when JX_ALONE_PROBE_FAIL
// is set. Run on its own by DriverTestAlone below (a plain run passes it).
TEST_F(DriverTest, ProbeWritesItsProcess) {
  if (const char* file = getenv("JX_ALONE_PROBE")) ASSERT_TRUE(WriteFile(file, std::to_string(getpid())));
  EXPECT_EQ(getenv("JX_ALONE_PROBE_FAIL"), nullptr) << "failing on purpose";
}

// A test that needs a process of its own, started by ctest alone, runs in that process and says
// passed or failed; among others it still runs in a child of its own.
TEST(DriverTestAlone, ReportsItsOwnResult) {
  struct Row {
    const char* label;
    const char* filter;
    bool fail;
    bool inPlace;
  } rows[] = {
      {"alone, passing", "DriverTest.ProbeWritesItsProcess", false, true},
      {"alone, failing", "DriverTest.ProbeWritesItsProcess", true, true},
      {"with another", "DriverTest.ProbeWritesItsProcess:DriverTest.EntryMakesTheControlDeviceAndItsLink", false,
       false},
  };
  const std::string dir = MakeTempDir("alone");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string probe = dir + "/pid";
    unlink(probe.c_str());
    const std::string out = dir + "/out";
    const std::string cmd = std::string("env -u JX_TEST_SANDBOX JX_ALONE_PROBE=") + probe +
                            (row.fail ? " JX_ALONE_PROBE_FAIL=1" : "") + " sh -c 'echo $$ > " + dir +
                            "/shell; exec \"$0\" --gtest_filter=" + row.filter + "' '" + SelfPath() + "' > " + out +
                            " 2>&1";
    int rc = system(cmd.c_str());
    // Shown without the skip mark, which ctest would take for this test's own.
    std::string text = ReadFile(out);
    for (size_t at; (at = text.find("[  SKIPPED ]")) != std::string::npos;) text.replace(at, 12, "[ (skipped) ]");
    EXPECT_EQ(WIFEXITED(rc) && WEXITSTATUS(rc) == 0, !row.fail) << text;
    if (row.inPlace) EXPECT_EQ(text.find("(skipped)"), std::string::npos) << text;
    EXPECT_NE(text.find(row.fail ? "[  FAILED  ] DriverTest.ProbeWritesItsProcess" : "[       OK ] DriverTest.ProbeWritesItsProcess"),
              std::string::npos)
        << text;
    // exec keeps the shell's process: the test's own process is the shell's.
    std::string ran = ReadFile(probe), started = ReadFile(dir + "/shell");
    while (!started.empty() && started.back() == '\n') started.pop_back();
    ASSERT_FALSE(ran.empty()) << text;
    EXPECT_EQ(ran == started, row.inPlace) << ran << " vs " << started;
  }
}
