// The core with the real driver and real module objects: library entry, service workers, mounts
// of images opened through the probe, reads and writes through the application calls.
#include "fakehost.h"
#include "fakeservice.h"
#include "jxkernel.h"
#include "modtest.h"
#include "vdisk_fixture.h"
#include "jxtest.h"

#include <win/module.h>
#include <win/path.h>

#include <bridge/bridge.h>
#include <win/drive.h>  // the layer's shared drive table, as the mount bridge fills it
#include <win/security.h>
#include <win/sync.h>
#include <win/system.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <atomic>
#include <algorithm>
#include <thread>
#include <fstream>
#include <mutex>

using namespace NQVCore;
using NQVModule::IQVModuleDiskImage;

namespace {

PFN_QueryInterface KernelEntry() {
  HMODULE h = LoadLibraryW(jxtest::WinPath(jxtest::DistDir() + "/JXKernel.dll").c_str());
  return h ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(h, "QueryInterface")) : nullptr;
}

int ThreadCount();
// A thread leaves the task list a moment after its routine returns: wait (bounded) for a count.
int WaitThreadCount(int expected) {
  int n = ThreadCount();
  jxtest::WaitUntil([&] { return (n = ThreadCount()) == expected; }, std::chrono::milliseconds(10));
  return n;
}
// The count once it has stopped changing.
int SettledThreadCount() {
  int n = ThreadCount(), same = 0;
  for (int i = 0; i < 500 && same < 10; ++i) {
    usleep(10000);
    int m = ThreadCount();
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The mount manager's part: the mount's shape, the module host callbacks (through a FakeHost),
// and on the first opened source the media and the source, as the manager does.
class FakeCoreCallback : public IQVCoreBaseCallback, public IQVCoreResultCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IQVCoreBaseCallback) *out = static_cast<IQVCoreBaseCallback*>(this);
    else if (iid == IID_IQVCoreResultCallback) *out = static_cast<IQVCoreResultCallback*>(this);
    else return host.QueryInterface(iid, out);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    std::lock_guard g(lock);
    ULONG left = --refs;
    cv.notify_all();
    return left;
  }
  // The core's threads may still hold the callback a moment after they answered through it.
  bool WaitUnreferenced() {
    std::unique_lock g(lock);
    return cv.wait_for(g, jxtest::kWaitLimit, [&] { return refs == 1; });
  }
  HRESULT GetMountInfo(LONG* folder, WCHAR* letter, LONG* deviceType, BSTR*, LONG* readOnly) override {
    *folder = 0;
    *letter = driveLetter;
    *deviceType = type;
    *readOnly = ro;
    return S_OK;
  }
  HRESULT OnArchiveComment(const void*, ULONG) override { return S_OK; }
  HRESULT OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG cookie) override {
    HRESULT media = E_FAIL, add = E_FAIL;
    if (hr == S_OK) {
      IQVCoreInterface* ci = nullptr;
      coreInterface->QueryInterface(IID_IQVCoreInterface, reinterpret_cast<void**>(&ci));
      media = ci->CreateMedia();
      add = ci->AddSource(source, nullptr);
      ci->Release();
    }
    std::lock_guard g(lock);
    opened.push_back({hr, cookie, media, add});
    cv.notify_all();
    return S_OK;
  }
  struct Opened {
    HRESULT hr;
    LONG cookie;
    HRESULT media, add;
  };
  bool WaitOpened(size_t n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, jxtest::kWaitLimit, [&] { return opened.size() >= n; });
  }

  jxtest::FakeHost host;
  WCHAR driveLetter = u'M';
  LONG type = kDeviceDiskImage;
  LONG ro = 0;
  std::atomic<ULONG> refs{1};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Opened> opened;
};

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jxtest::StartDriver());
    ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);  // the probe finds it loaded by its name
    entry = KernelEntry();
    ASSERT_NE(entry, nullptr);
    dir = jxtest::MakeTempDir();
  }
  void TearDown() override {
    if (app) nt::NtClose(app);
    if (ci) {
      ci->UnmountMedia(1);
      ci->Release();
    }
    if (core) {
      EXPECT_EQ(core->Release(), 0u);
    }
    EXPECT_TRUE(callback.WaitUnreferenced());
  }
  // The interface and the core go. The request buffers still posted hold the media, and with it
  // an image living on the test's stack, until the core has taken them all back.
  void ReleaseCore() {
    if (ci) ci->Release();
    ci = nullptr;
    if (core) {
      EXPECT_EQ(core->Release(), 0u);
    }
    core = nullptr;
  }
  void OpenCore() {
    ASSERT_EQ(entry(&CLSID_QVCore, reinterpret_cast<void**>(&core)), S_OK);
    ASSERT_EQ(core->OpenDriver(), S_OK);
    ASSERT_EQ(core->CreateInterface(&ci), S_OK);
    ASSERT_EQ(ci->SetCallback(static_cast<IQVCoreBaseCallback*>(&callback)), S_OK);
  }
  // Mounts an image file through the probe and opens the device for the application.
  void MountImage(const std::string& path) {
    ASSERT_EQ(ci->OpenSourceAsync(jxtest::WinPath(path).c_str(), 42), S_OK);
    ASSERT_TRUE(callback.WaitOpened(1));
    ASSERT_EQ(callback.opened[0].hr, S_OK);
    EXPECT_EQ(callback.opened[0].cookie, 42);
    ASSERT_EQ(callback.opened[0].media, S_OK);
    ASSERT_EQ(callback.opened[0].add, S_OK);
    NTSTATUS s;
    app = jxtest::OpenPath(u"\\??\\M:", &s);
    ASSERT_NE(app, nullptr) << std::hex << s;
  }
  std::string Read(ULONGLONG offset, ULONG length, NTSTATUS* status = nullptr) {
    std::string out(length, '\xCC');
    ULONG_PTR got = 0;
    NTSTATUS s = jxtest::ReadAt(app, out.data(), length, static_cast<LONGLONG>(offset), &got);
    if (status) *status = s;
    out.resize(NT_SUCCESS(s) ? got : 0);
    return out;
  }

  PFN_QueryInterface entry = nullptr;
  std::string dir;
  IQVCore* core = nullptr;
  IQVCoreInterface* ci = nullptr;
  FakeCoreCallback callback;
  HANDLE app = nullptr;
};

TEST_F(Core, EntryAndInterfaceTables) {
  void* out = reinterpret_cast<void*>(0x1);
  const GUID unknown = MakeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  EXPECT_EQ(entry(&unknown, &out), E_NOTIMPL);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(entry(&CLSID_QVCore, nullptr), E_INVALIDARG);
  for (const GUID* id : {&CLSID_QVCore, &CLSID_QVCoreUnit, &CLSID_QVRamDisk}) {
    IUnknown* object = nullptr;
    ASSERT_EQ(entry(id, reinterpret_cast<void**>(&object)), S_OK);
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->QueryInterface(unknown, &other), E_NOTIMPL);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(object->QueryInterface(*id, nullptr), E_INVALIDARG);
    EXPECT_EQ(object->Release(), 0u);
  }
}

TEST_F(Core, SecondOpenerFailsAndReleaseJoinsWorkers) {
  // A first round starts whatever threads the kernel emulation keeps for itself.
  OpenCore();
  ci->Release();
  ci = nullptr;
  EXPECT_EQ(core->Release(), 0u);
  core = nullptr;
  const int before = SettledThreadCount();
  OpenCore();
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const int workers = 2 * static_cast<int>(info.dwNumberOfProcessors);
  EXPECT_EQ(WaitThreadCount(before + workers), before + workers);
  IQVCore* second = nullptr;
  ASSERT_EQ(entry(&CLSID_QVCore, reinterpret_cast<void**>(&second)), S_OK);
  EXPECT_TRUE(FAILED(second->OpenDriver()));
  EXPECT_EQ(second->Release(), 0u);
  ci->Release();
  ci = nullptr;
  EXPECT_EQ(core->Release(), 0u);
  core = nullptr;
  // Released: the workers have ended, and the control device opens again.
  EXPECT_EQ(WaitThreadCount(before), before);
  OpenCore();
}

// Releasing the core with a device still mounted: its posted buffer is cancelled and ends on a
// worker before the workers go (the sanitizer build sees a buffer that would leak).
TEST_F(Core, ReleaseWithADeviceMountedEndsItsBuffers) {
  // The device it leaves lives as long as the driver, the process: later mounts on M: would
  // meet it.
  if (jxtest::RanAlone()) return;
  OpenCore();
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  ci->Release();
  ci = nullptr;
  EXPECT_EQ(core->Release(), 0u);
  core = nullptr;
  // The device stays with the driver; a new core serves again.
  OpenCore();
}

TEST_F(Core, UnknownFileFailsAfterEveryClass) {
  OpenCore();
  jxtest::WriteFile(dir + "/junk.bin", std::string(4096, 'x'));
  ASSERT_EQ(ci->OpenSourceAsync(jxtest::WinPath(dir + "/junk.bin").c_str(), 7), S_OK);
  ASSERT_TRUE(callback.WaitOpened(1));
  EXPECT_EQ(callback.opened[0].hr, E_FAIL);
  EXPECT_EQ(callback.opened[0].cookie, 7);
}

// MBR disks with one FAT32 (LBA) partition, converted by qemu-img: the device is the partition.
TEST_F(Core, DiskImagePartitionsReadAndWriteLikeQemu) {
  using namespace vdisk;
  const std::string raw = dir + "/disk.raw";
  ASSERT_TRUE(MakeRawDisk(raw, 32ull << 20, "label: dos\nstart=2048, type=c\n"));
  const ULONGLONG start = 2048 * 512, size = 31ull << 20;
  ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Q(raw) + " bs=1M seek=1 count=31 conv=notrunc"), 0);
  OpenCore();
  for (const std::string format : {"vpc", "vmdk", "vdi"}) {
    SCOPED_TRACE(format);
    const std::string image = dir + "/disk." + format, back = dir + "/back-" + format + ".raw";
    ASSERT_EQ(Sh("qemu-img convert -f raw -O " + format + " " + Q(raw) + " " + Q(image)), 0);
    ASSERT_EQ(Sh("qemu-img convert -O raw " + Q(image) + " " + Q(back)), 0);
    if (!ci) {
      ASSERT_EQ(core->CreateInterface(&ci), S_OK);
      ASSERT_EQ(ci->SetCallback(static_cast<IQVCoreBaseCallback*>(&callback)), S_OK);
    }
    callback.opened.clear();
    MountImage(image);

    for (auto [offset, length] : std::vector<std::pair<ULONGLONG, ULONG>>{
             {0, 512}, {512 * 7, 4096}, {1 << 20, 65536}, {size - 4096, 4096}, {size - 512, 512}}) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(Read(offset, length), ReadRange(back, start + offset, length));
    }
    ULONGLONG length = 0;
    ASSERT_EQ(jxtest::Ioctl(app, 0x7405C, nullptr, 0, &length, sizeof length), STATUS_SUCCESS);
    EXPECT_EQ(length, size);
    NTSTATUS s;
    Read(size, 512, &s);
    EXPECT_FALSE(NT_SUCCESS(s)) << "a read past the end";

    const std::string data = Pattern(100, 16, 5);
    ULONG_PTR wrote = 0;
    ASSERT_EQ(jxtest::WriteAt(app, data.data(), static_cast<ULONG>(data.size()), 100 * 512, &wrote), STATUS_SUCCESS);
    EXPECT_EQ(wrote, data.size());
    EXPECT_EQ(Read(100 * 512, static_cast<ULONG>(data.size())), data);

    nt::NtClose(app);
    app = nullptr;
    ASSERT_EQ(ci->UnmountMedia(1), S_OK);
    ci->Release();
    ci = nullptr;  // the image goes with the media
    ASSERT_EQ(Sh("qemu-img convert -O raw " + Q(image) + " " + Q(back)), 0);
    EXPECT_EQ(ReadRange(back, start + 100 * 512, data.size()), data);
    EXPECT_EQ(ReadRange(back, start, 100 * 512), ReadRange(raw, start, 100 * 512));
    EXPECT_EQ(ReadRange(back, start + 116 * 512, 65536), ReadRange(raw, start + 116 * 512, 65536));
  }
}

TEST_F(Core, QvtImageMadeByTheModule) {
  const std::string qvt = dir + "/v.qvt";
  ASSERT_EQ(vdisk::MakeQvtImage(qvt, 8ull << 20), S_OK);
  OpenCore();
  MountImage(qvt);
  const std::string data = vdisk::Pattern(3, 8, 9);
  ASSERT_EQ(jxtest::WriteAt(app, data.data(), static_cast<ULONG>(data.size()), 3 * 512), STATUS_SUCCESS);
  EXPECT_EQ(Read(3 * 512, static_cast<ULONG>(data.size())), data);
  ULONGLONG length = 0;
  ASSERT_EQ(jxtest::Ioctl(app, 0x7405C, nullptr, 0, &length, sizeof length), STATUS_SUCCESS);
  EXPECT_GT(length, 0u);
  // The partition answer built by the service: one partition after the first sector.
  BYTE info[32] = {};
  ASSERT_EQ(jxtest::Ioctl(app, 0x74004, nullptr, 0, info, sizeof info), STATUS_SUCCESS);
  EXPECT_EQ(jxdriver::RecordField<ULONGLONG>(info, 0), 512u);
  EXPECT_EQ(jxdriver::RecordField<ULONGLONG>(info, 8), length - 512);
  EXPECT_EQ(jxdriver::RecordField<ULONG>(info, 16), 1u);

  CQVCoreUnit unit;
  EXPECT_EQ(unit.IsVirtualDrive(u'M'), S_OK);
  EXPECT_EQ(unit.IsVirtualDrive(u'm'), S_OK);
  EXPECT_EQ(unit.IsVirtualDrive(u'Z'), S_FALSE);
  EXPECT_TRUE(FAILED(unit.IsVirtualDrive(u'K')));
  EXPECT_EQ(unit.NotifyDriveRemoved(u'Z'), S_FALSE);
}

// A disk image whose data path answers S_FALSE, as a module bug would.
class SFalseDisk : public IQVModuleDiskImage {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != NQVModule::IID_IQVModuleDiskImage) return E_NOTIMPL;
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(ULONGLONG, ULONG, void*, ULONG* done) override {
    *done = 0;
    return S_FALSE;
  }
  HRESULT Write(ULONGLONG, ULONG, const void*, ULONG* done) override {
    *done = 0;
    return S_FALSE;
  }
};

TEST_F(Core, ModuleSFalseOnDataPathIsAnError) {
  OpenCore();
  SFalseDisk disk;
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  EXPECT_EQ(ci->CreateMedia(), S_OK);  // once only
  ASSERT_EQ(ci->AddSource(&disk, nullptr), S_OK);
  EXPECT_EQ(ci->AddSource(&disk, nullptr), E_INVALIDARG);
  NTSTATUS s;
  app = jxtest::OpenPath(u"\\??\\M:", &s);
  ASSERT_NE(app, nullptr);
  char buffer[512];
  ULONG_PTR got = 0;
  s = jxtest::ReadAt(app, buffer, sizeof buffer, 0, &got);
  EXPECT_FALSE(NT_SUCCESS(s)) << std::hex << s;
  s = jxtest::WriteAt(app, buffer, sizeof buffer, 0, &got);
  EXPECT_FALSE(NT_SUCCESS(s)) << std::hex << s;
  nt::NtClose(app);
  app = nullptr;
  // A normal unmount locks and dismounts the volume first; where the driver refuses that (a disk
  // without a known file system), the drive stays mounted and a forced unmount removes it.
  if (ci->UnmountMedia(0) != S_OK) {
    app = jxtest::OpenPath(u"\\??\\M:", &s);
    EXPECT_NE(app, nullptr);
    if (app) nt::NtClose(app);
    app = nullptr;
    EXPECT_EQ(ci->UnmountMedia(1), S_OK);
  }
  EXPECT_EQ(jxtest::OpenPath(u"\\??\\M:", &s), nullptr);
  ReleaseCore();  // the media lets go of the disk before it goes
}

// A disk whose reads wait until `hold` of them are inside at once (or a bound passes): reads that
// the core or the driver took one at a time show as a lower peak. Each read answers its offset.
class GatheringDisk : public SFalseDisk {
 public:
  explicit GatheringDisk(int hold) : hold_(hold) {}
  HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG* done) override {
    {
      std::unique_lock g(lock_);
      peak_ = std::max(peak_, ++inside_);
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(5), [&] { return inside_ >= hold_ || gathered_; });
      gathered_ = true;
    }
    std::memset(buffer, static_cast<int>(offset / 512), length);
    *done = length;
    std::lock_guard g(lock_);
    --inside_;
    return S_OK;
  }
  int peak() {
    std::lock_guard g(lock_);
    return peak_;
  }

 private:
  const int hold_;
  std::mutex lock_;
  std::condition_variable cv_;
  int inside_ = 0, peak_ = 0;
  bool gathered_ = false;
};

TEST_F(Core, ReadsOfOneDiskReachTheModuleTogether) {
  OpenCore();
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const int readers = std::min(4, 2 * static_cast<int>(info.dwNumberOfProcessors));
  GatheringDisk disk(readers);
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  ASSERT_EQ(ci->AddSource(&disk, nullptr), S_OK);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&, t] {
      NTSTATUS s;
      HANDLE h = jxtest::OpenPath(u"\\??\\M:", &s);  // one handle each: a handle takes one at a time
      if (!h) return;
      std::string buffer(512, '\0');
      ULONG_PTR got = 0;
      if (jxtest::ReadAt(h, buffer.data(), 512, 512 * (t + 1), &got) == STATUS_SUCCESS && got == 512 &&
          buffer == std::string(512, static_cast<char>(t + 1)))
        ++right;
      nt::NtClose(h);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), readers);
  EXPECT_EQ(disk.peak(), readers);
  EXPECT_EQ(ci->UnmountMedia(1), S_OK);
  ReleaseCore();  // the media lets go of the disk before it goes
}

// A disk whose reads note their thread and, while `held`, wait until released (or a bound passes).
class HeldDisk : public SFalseDisk {
 public:
  HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG* done) override {
    std::unique_lock g(lock_);
    threads_.push_back(std::this_thread::get_id());
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(g, jxtest::kWaitLimit, [&] { return !held_; });
    std::memset(buffer, static_cast<int>(offset / 512), length);
    *done = length;
    return S_OK;
  }
  void Hold(bool on) {
    std::lock_guard g(lock_);
    held_ = on;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, jxtest::kWaitLimit, [&] { return entered_ >= n; });
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard g(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::thread::id> threads_;
};

TEST_F(Core, DiskReadsAreAnsweredOnTheSendingThread) {
  OpenCore();
  HeldDisk disk;
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  ASSERT_EQ(ci->AddSource(&disk, nullptr), S_OK);
  NTSTATUS s;
  app = jxtest::OpenPath(u"\\??\\M:", &s);
  ASSERT_NE(app, nullptr);
  std::string buffer(512, '\0');
  ULONG_PTR got = 0;
  ASSERT_EQ(jxtest::ReadAt(app, buffer.data(), 512, 512 * 3, &got), STATUS_SUCCESS);
  EXPECT_EQ(buffer, std::string(512, '\3'));
  ASSERT_EQ(disk.threads().size(), 1u);
  EXPECT_EQ(disk.threads()[0], std::this_thread::get_id());  // no hand-off to a worker and back
  nt::NtClose(app);
  app = nullptr;
  EXPECT_EQ(ci->UnmountMedia(1), S_OK);
  ReleaseCore();
}

TEST_F(Core, ForcedUnmountWhileAReadIsInTheModule) {
  OpenCore();
  HeldDisk disk;
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  ASSERT_EQ(ci->AddSource(&disk, nullptr), S_OK);
  disk.Hold(true);
  NTSTATUS readStatus = STATUS_PENDING;
  ULONG_PTR got = 0;
  std::string buffer(512, '\0');
  std::thread reader([&] {
    NTSTATUS s;
    HANDLE h = jxtest::OpenPath(u"\\??\\M:", &s);
    if (!h) return;
    readStatus = jxtest::ReadAt(h, buffer.data(), 512, 512 * 2, &got);
    nt::NtClose(h);
  });
  ASSERT_TRUE(disk.WaitEntered(1));
  HRESULT unmounted = E_FAIL;
  std::thread unmounter([&] { unmounted = ci->UnmountMedia(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  disk.Hold(false);
  reader.join();
  unmounter.join();
  EXPECT_EQ(unmounted, S_OK);
  // The read that was inside ends with its bytes; the drive is gone afterwards.
  EXPECT_EQ(readStatus, STATUS_SUCCESS) << std::hex << readStatus;
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(buffer, std::string(512, '\2'));
  NTSTATUS s;
  EXPECT_EQ(jxtest::OpenPath(u"\\??\\M:", &s), nullptr);
  ReleaseCore();
}

TEST_F(Core, MediaRefusals) {
  OpenCore();
  callback.type = kDeviceOpticalImage;
  SFalseDisk disk;
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  EXPECT_EQ(ci->AddSource(&disk, nullptr), E_FAIL);  // a disk image on a CD drive

  IQVCoreInterface* other = nullptr;
  ASSERT_EQ(core->CreateInterface(&other), S_OK);
  EXPECT_EQ(other->RemoveSource(&disk), S_OK);
  EXPECT_EQ(other->UnmountMedia(0), S_OK);
  EXPECT_EQ(core->CreateInterface(nullptr), E_POINTER);
  other->Release();
  // The CD drive stays until its own interface unmounts it.
  EXPECT_EQ(ci->UnmountMedia(1), S_OK);
  ReleaseCore();
}

// An optical image with recognisable answers.
class FakeCd : public NQVModule::IQVModuleImage, public NQVModule::IQVModuleCDIOControl {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == NQVModule::IID_IQVModuleImage) *out = static_cast<IQVModuleImage*>(this);
    else if (iid == NQVModule::IID_IQVModuleCDIOControl) *out = static_cast<IQVModuleCDIOControl*>(this);
    else return E_NOTIMPL;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG* done) override {
    std::memset(buffer, static_cast<int>(offset / 2048 + 1), length);
    *done = length;
    return S_OK;
  }
  HRESULT ReadToc(void* out, ULONG size) override { return Fill(out, size, 0x11); }
  HRESULT ReadTocEx(void* out, ULONG size, ULONG* written) override {
    *written = size < 12 ? size : 12;
    return Fill(out, *written, 0x12);
  }
  HRESULT GetLastSession(void* out, ULONG size) override { return Fill(out, size, 0x13); }
  HRESULT GetDriveGeometry(void* out, ULONG size) override {
    if (size < 24) return E_INVALIDARG;
    std::memset(out, 0, size);
    jxdriver::SetRecordField<ULONG>(out, 20, 2048);
    return S_OK;
  }
  HRESULT GetDriveGeometryEx(void* out, ULONG size) override { return Fill(out, size, 0x15); }
  HRESULT GetLengthInfo(void* out, ULONG size) override {
    if (size < 8) return E_INVALIDARG;
    jxdriver::SetRecordField<ULONGLONG>(out, 0, 2048 * sectors);
    return S_OK;
  }
  HRESULT ScsiReadToc(void* out, ULONG size) override { return Fill(out, size, 0x43); }
  HRESULT ScsiReadCd(void* out, ULONG size, ULONG* written) override {
    *written = size;
    return Fill(out, size, 0xBE);
  }
  HRESULT RawRead(void* out, ULONG length, ULONG* bytes) override {
    *bytes = length;
    return rawResult == S_OK ? Fill(static_cast<BYTE*>(out) + 16, length - 16, 0x77) : rawResult;
  }
  HRESULT rawResult = S_OK;
  ULONGLONG sectors = 100;

 private:
  static HRESULT Fill(void* out, ULONG size, int value) {
    std::memset(out, value, size);
    return S_OK;
  }
};

TEST_F(Core, CdDeviceAnswersFromTheOpticalImage) {
  callback.type = kDeviceOpticalImage;
  OpenCore();
  FakeCd cd;
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  NTSTATUS s;
  app = jxtest::OpenPath(u"\\??\\M:", &s);
  ASSERT_NE(app, nullptr);
  // No image yet: every request is refused.
  char buffer[4096];
  EXPECT_EQ(jxtest::ReadAt(app, buffer, 2048, 0), STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(ci->AddSource(static_cast<NQVModule::IQVModuleImage*>(&cd), u"\\"), S_OK);

  std::memset(buffer, 0, sizeof buffer);
  ULONG_PTR got = 0;
  ASSERT_EQ(jxtest::ReadAt(app, buffer, 4096, 2048, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, 4096u);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_FALSE(NT_SUCCESS(jxtest::WriteAt(app, buffer, 2048, 0)));

  struct Row {
    const char* label;
    ULONG code;
    ULONG outSize;
    int fill;  // expected first byte, -1 not checked
  } rows[] = {
      {"READ_TOC", 0x24000, 804, 0x11},
      {"GET_LAST_SESSION", 0x24038, 12, 0x13},
      {"GET_LENGTH_INFO", 0x7405C, 8, -1},
      {"GET_DRIVE_GEOMETRY", 0x70000, 24, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(jxtest::Ioctl(app, row.code, nullptr, 0, buffer, row.outSize), STATUS_SUCCESS);
    if (row.fill >= 0) {
      EXPECT_EQ(static_cast<BYTE>(buffer[0]), row.fill);
    }
  }
  ULONGLONG length = 0;
  ASSERT_EQ(jxtest::Ioctl(app, 0x7405C, nullptr, 0, &length, sizeof length), STATUS_SUCCESS);
  EXPECT_EQ(length, 2048u * 100);

  // SCSI pass-through (record: DataTransferLength +12, buffer token +20, CDB +28).
  for (BYTE op : {BYTE{0x43}, BYTE{0xBE}}) {
    SCOPED_TRACE(op);
    std::vector<BYTE> data(64 + 1, 0xCC);
    ULONG token = nt::TokenCreate(nt::TokenKind::UserAddress, data.data(), 64);
    BYTE pt[44] = {44};
    jxdriver::SetRecordField<ULONG>(pt, 12, 64);
    jxdriver::SetRecordField<ULONG>(pt, 20, token);
    pt[28] = op;
    EXPECT_EQ(jxtest::Ioctl(app, 0x4D014, pt, sizeof pt, pt, sizeof pt), STATUS_SUCCESS);
    EXPECT_EQ(data[0], op);
    EXPECT_EQ(data[63], op);
    EXPECT_EQ(data[64], 0xCC);
    nt::TokenDelete(token);
  }

  // RAW_READ_INFO: disk offset, sector count, track mode (CDDA 2).
  BYTE info[16] = {};
  jxdriver::SetRecordField<ULONGLONG>(info, 0, 0);
  jxdriver::SetRecordField<ULONG>(info, 8, 1);
  jxdriver::SetRecordField<ULONG>(info, 12, 2);
  std::vector<BYTE> raw(2352, 0);
  ULONG_PTR rawBytes = 0;
  NTSTATUS rs = jxtest::Ioctl(app, 0x2403E, info, sizeof info, raw.data(), static_cast<ULONG>(raw.size()), &rawBytes);
  EXPECT_EQ(rs, STATUS_SUCCESS);
  EXPECT_EQ(rawBytes, raw.size());
  EXPECT_EQ(raw[100], 0x77);
  cd.rawResult = S_FALSE;
  EXPECT_FALSE(NT_SUCCESS(jxtest::Ioctl(app, 0x2403E, info, sizeof info, raw.data(), static_cast<ULONG>(raw.size()))));

  nt::NtClose(app);
  app = nullptr;
  EXPECT_EQ(ci->UnmountMedia(1), S_OK);
  ReleaseCore();
}

TEST(RamDisk, Settings) {
  IQVRamDisk* ram = nullptr;
  ASSERT_EQ(CreateKernelObject<CRamDisk>(IID_IQVRamDisk, reinterpret_cast<void**>(&ram)), S_OK);
  DWORD enable = 9, size = 9, writeBack = 9;
  BSTR letter = nullptr, file = nullptr;
  EXPECT_EQ(ram->GetRamDiskSettings(&enable, &size, &letter, &writeBack, &file), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ram->SetRamDiskSettings(1, 64, u'R', 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(ram->SetRamDiskSettings(1, 64, u'R', 0, u"x"), E_INVALIDARG);
  // Without the administrator flag the machine hive refuses writes.
  EXPECT_EQ(ram->SetRamDiskSettings(1, 64, u'R', 0, nullptr), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  detail::set_admin_flag(true);
  ASSERT_EQ(ram->SetRamDiskSettings(1, 64, u'R', 0, nullptr), S_OK);
  ASSERT_EQ(ram->GetRamDiskSettings(&enable, &size, &letter, &writeBack, &file), S_OK);
  EXPECT_EQ(enable, 1u);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(writeBack, 0u);
  EXPECT_EQ(std::u16string(letter), u"R");
  EXPECT_EQ(std::u16string(file), u"");
  SysFreeString(letter);
  SysFreeString(file);
  detail::set_admin_flag(false);
  EXPECT_EQ(ram->Release(), 0u);
}

}  // namespace

// ---- Drive letters seen from another process -----------------------------------------------
namespace {

// Exit code: 0 when every letter answered as the arguments say ("P=0", "H=1", "K=err").
JX_CHILD(is_virtual_drive_child) {
  PFN_QueryInterface entry = KernelEntry();
  IQVCoreUnit* unit = nullptr;
  if (!entry || entry(&CLSID_QVCoreUnit, reinterpret_cast<void**>(&unit)) != S_OK) return 90;
  int failures = 0;
  for (const auto& arg : args) {
    HRESULT hr = unit->IsVirtualDrive(arg[0]);
    const std::string want = arg.substr(2);
    bool ok = want == "err" ? FAILED(hr) : hr == static_cast<HRESULT>(std::stoi(want));
    failures += !ok;
  }
  unit->Release();
  return failures;
}

TEST(CoreUnit, IsVirtualDriveFromAnotherProcess) {
  const std::string root = jxtest::MakeTempDir();
  ASSERT_TRUE(detail::define_drive(u'P', root, u"\\Device\\Jextor\\VirtualDisk3", DRIVE_FIXED, u"", u"FAT32"));
  ASSERT_TRUE(detail::define_drive(u'H', root, u"\\Device\\HarddiskVolume1", DRIVE_FIXED, u"", u"NTFS"));
  EXPECT_EQ(jxtest::RunChild("is_virtual_drive_child", {"P=0", "p=0", "H=1", "Z=1", "K=err"}), 0);
  detail::remove_drive(u'P');
  detail::remove_drive(u'H');
}

}  // namespace

// ---- The drive bridge over a real mount ---------------------------------------------------
namespace {

// The mount manager's order: the device is made (and linked) first, its image attached after.
// The bridge serves the raw file once the image answers, not only if it answered at link time.
TEST_F(Core, BridgeServesAnImageAttachedAfterTheLink) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  detail::enable_drive_bridge();
  using namespace vdisk;
  const std::string raw = dir + "/disk.raw", vhd = dir + "/disk.vhd", back = dir + "/back.raw";
  ASSERT_TRUE(MakeRawDisk(raw, 16ull << 20, "label: dos\nstart=2048, type=7\n"));
  ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Q(raw) + " bs=1M seek=1 count=15 conv=notrunc"), 0);
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(raw) + " " + Q(vhd)), 0);
  vdisk::Image image;
  ASSERT_EQ(image.Open(NQVModule::CLSID_QVVhdImage, callback.host, vhd), S_OK);
  OpenCore();
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  usleep(300000);
  ASSERT_EQ(ci->AddSource(image.unknown, nullptr), S_OK);
  detail::flush_drive_bridge();
  const std::string file = detail::raw_device_file_for(u'M');
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(FileSize(file), 15ull << 20);
  EXPECT_EQ(ReadRange(file, 0, 65536), ReadRange(raw, 2048 * 512, 65536));
  // The served letter is in the shared drive table: another process sees it as ours.
  EXPECT_EQ(jxtest::RunChild("is_virtual_drive_child", {"M=0", "Z=1"}), 0);
  EXPECT_EQ(ci->UnmountMedia(0), S_OK);
  detail::flush_drive_bridge();
  EXPECT_TRUE(detail::raw_device_file_for(u'M').empty());
  ci->Release();
  ci = nullptr;
}

// A disc change: the CD's raw file takes the new disc's size at its next open.
TEST_F(Core, BridgeServesANewDiscWithItsSize) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  detail::enable_drive_bridge();
  callback.type = kDeviceOpticalImage;
  OpenCore();
  FakeCd first, second;
  second.sectors = 300;
  ASSERT_EQ(ci->CreateMedia(), S_OK);
  ASSERT_EQ(ci->AddSource(static_cast<NQVModule::IQVModuleImage*>(&first), u"\\"), S_OK);
  detail::flush_drive_bridge();
  const std::string file = detail::raw_device_file_for(u'M');
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(vdisk::FileSize(file), 2048u * 100);
  EXPECT_EQ(vdisk::ReadRange(file, 2048 * 99 + 7, 1), std::string(1, '\x64'));  // sector 99 holds 100s

  ASSERT_EQ(ci->RemoveSource(static_cast<NQVModule::IQVModuleImage*>(&first)), S_OK);
  ASSERT_EQ(ci->AddSource(static_cast<NQVModule::IQVModuleImage*>(&second), u"\\"), S_OK);
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 2048 * 300);
  char c = 0;
  EXPECT_EQ(pread(fd, &c, 1, 2048 * 299 + 5), 1);
  EXPECT_EQ(static_cast<unsigned char>(c), 300 & 0xFF);
  close(fd);
  EXPECT_EQ(ci->UnmountMedia(0), S_OK);
  detail::flush_drive_bridge();
  EXPECT_TRUE(detail::raw_device_file_for(u'M').empty());
  ReleaseCore();
}


// A disc whose bytes are an image file made by the test.
class FileCd : public FakeCd {
 public:
  explicit FileCd(std::string path) : path_(std::move(path)) { sectors = vdisk::FileSize(path_) / 2048; }
  HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG* done) override {
    std::string got = vdisk::ReadRange(path_, offset, length);
    std::memcpy(buffer, got.data(), got.size());
    *done = static_cast<ULONG>(got.size());
    return got.size() == length ? S_OK : E_FAIL;
  }

 private:
  std::string path_;
};

bool KernelHas(const std::string& fileSystem) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.size() > fileSystem.size() && line.compare(line.size() - fileSystem.size(), std::string::npos, fileSystem) == 0 &&
        (line[line.size() - fileSystem.size() - 1] == '\t'))
      return true;
  return false;
}

bool MountedAt(const std::string& folder) {
  std::ifstream in("/proc/self/mounts");
  std::string device, where, rest;
  while (in >> device >> where && std::getline(in, rest))
    if (where == folder) return true;
  return false;
}

// A disc change on a CD drive: the drive folder shows the new disc's file system. The discs are
// ISO 9660 images, or ext2 file systems where the kernel has no ISO 9660.
class DiscChange : public Core {
 protected:
  // Without a second disc the drive is left empty, still watched, when it is unmounted.
  void Run(const std::string& fileSystem, bool secondDisc = true) {
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/loop-control is not available";
    if (!KernelHas(fileSystem)) GTEST_SKIP() << "the kernel has no " << fileSystem << " file system";
    using vdisk::Q;
    using vdisk::Sh;
    const std::string a = dir + "/a", b = dir + "/b";
    ASSERT_EQ(Sh("mkdir -p " + Q(a) + " " + Q(b + "/sub")), 0);
    ASSERT_TRUE(jxtest::WriteFile(a + "/one.txt", "first disc\n"));
    ASSERT_TRUE(jxtest::WriteFile(b + "/two.txt", "second disc\n"));
    ASSERT_TRUE(jxtest::WriteFile(b + "/sub/three.txt", std::string(5000, 'x')));
    for (const auto& [from, image] : {std::pair{a, dir + "/first.img"}, std::pair{b, dir + "/second.img"}}) {
      if (fileSystem == "iso9660")
        ASSERT_EQ(Sh("genisoimage -quiet -R -o " + Q(image) + " " + Q(from)), 0);
      else
        ASSERT_EQ(Sh("truncate -s 2M " + Q(image) + " && mkfs.ext2 -q -F -b 2048 -d " + Q(from) + " " + Q(image)), 0);
    }
    std::u16string type;
    for (char c : fileSystem) type += static_cast<char16_t>(std::toupper(static_cast<unsigned char>(c)));

    detail::enable_drive_bridge();
    callback.type = kDeviceOpticalImage;
    OpenCore();
    FileCd first(dir + "/first.img"), second(dir + "/second.img");
    ASSERT_EQ(ci->CreateMedia(), S_OK);
    ASSERT_EQ(ci->AddSource(static_cast<NQVModule::IQVModuleImage*>(&first), u"\\"), S_OK);
    detail::flush_drive_bridge();
    const std::string folder = detail::drive_root_for(u'M');
    EXPECT_EQ(jxtest::ReadFile(folder + "/one.txt"), "first disc\n");
    auto record = detail::query_drive(u'M');
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fileSystem, type);

    ASSERT_EQ(ci->RemoveSource(static_cast<NQVModule::IQVModuleImage*>(&first)), S_OK);
    EXPECT_FALSE(MountedAt(folder));
    record = detail::query_drive(u'M');
    ASSERT_TRUE(record);
    // No disc: no file system, and the drive's paths are not ready.
    EXPECT_TRUE(record->NoMedium());
    EXPECT_EQ(GetFileAttributesW(u"M:\\"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    if (secondDisc) {
      ASSERT_EQ(ci->AddSource(static_cast<NQVModule::IQVModuleImage*>(&second), u"\\"), S_OK);
      // The bridge notices the new disc by asking now and then: a bounded wait for it.
      bool shown = false;
      jxtest::WaitUntil([&] {
        record = detail::query_drive(u'M');
        return shown = jxtest::ReadFile(folder + "/two.txt") == "second disc\n" && record && record->fileSystem == type;
      }, std::chrono::milliseconds(50));
      EXPECT_TRUE(shown);
      EXPECT_TRUE(jxtest::ReadFile(folder + "/sub/three.txt") == std::string(5000, 'x'));
      EXPECT_NE(access((folder + "/one.txt").c_str(), F_OK), 0);
      EXPECT_EQ(vdisk::FileSize(detail::raw_device_file_for(u'M')), vdisk::FileSize(dir + "/second.img"));
    }

    EXPECT_EQ(ci->UnmountMedia(0), S_OK);
    detail::flush_drive_bridge();
    EXPECT_TRUE(detail::raw_device_file_for(u'M').empty());
    EXPECT_FALSE(MountedAt(folder));
    EXPECT_NE(access(folder.c_str(), F_OK), 0);
    EXPECT_FALSE(detail::query_drive(u'M'));
    ReleaseCore();
  }
};

TEST_F(DiscChange, IsoDiscsShowTheNewDiscsFiles) { Run("iso9660"); }
TEST_F(DiscChange, Ext2DiscsShowTheNewDiscsFiles) { Run("ext2"); }
TEST_F(DiscChange, EmptyDriveUnmounts) { Run("ext2", false); }

}  // namespace
