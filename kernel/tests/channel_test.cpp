// The request channel against the fake service: waits for buffers and answers, the stop event,
// cancellation, answers the driver does not trust.
#include "drivertest.h"

#include <win/file.h>

#include <algorithm>
#include <chrono>
#include <future>

using namespace jxtest;
using namespace jxdriver;
using namespace std::chrono_literals;

namespace {

class ChannelTest : public DriverTest {
 protected:
  // A disk on Q: with its answers from disk_ (a counting pattern) and `buffers` posted.
  void MountDisk(int buffers, int workers = 2) {
    disk_.bytes.resize(65536);
    for (size_t i = 0; i < disk_.bytes.size(); ++i) disk_.bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    if (workers) service_.StartWorkers(workers, [this](Request& r) { handle(r); });
    dev_ = service_.Mount(MountKindDisk, u'Q', 0);
    ASSERT_NE(dev_, 0u);
    for (int i = 0; i < buffers; ++i) ASSERT_TRUE(service_.Post(dev_));
    NTSTATUS s;
    app_ = OpenPath(u"\\??\\Q:", &s);
    ASSERT_NE(app_, nullptr) << std::hex << s;
  }
  // The drive goes with its test: left mounted, it would keep Q: (the next test's drive would get
  // no letter) and a buffer posted by a service that is gone.
  void TearDown() override {
    if (app_) nt::NtClose(app_);
    if (dev_) service_.Unmount(dev_);
  }
  virtual void handle(Request& r) { disk_(r); }

  FakeDisk disk_;
  ULONG dev_ = 0;
  HANDLE app_ = nullptr;
};

}  // namespace

TEST_F(ChannelTest, ReadsAndWritesGoThroughTheService) {
  MountDisk(1);
  std::vector<unsigned char> buffer(4096, 0xEE);
  ULONG_PTR bytes = 0;
  ASSERT_EQ(ReadAt(app_, buffer.data(), 4096, 8192, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4096u);
  EXPECT_EQ(std::memcmp(buffer.data(), disk_.bytes.data() + 8192, 4096), 0);
  std::vector<unsigned char> data(512, 0x3C);
  ASSERT_EQ(WriteAt(app_, data.data(), 512, 1024, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 512u);
  EXPECT_EQ(disk_.bytes[1024], 0x3C);
  EXPECT_EQ(disk_.bytes[1535], 0x3C);
  // The service's failure is the request's.
  EXPECT_EQ(ReadAt(app_, buffer.data(), 512, 65536, &bytes), STATUS_END_OF_FILE);
  EXPECT_EQ(bytes, 0u);
  // A 64-bit offset travels in two halves.
  EXPECT_EQ(ReadAt(app_, buffer.data(), 512, 0x100000000LL, &bytes), STATUS_END_OF_FILE);
}

TEST_F(ChannelTest, AZeroByteReadSendsNothing) {
  MountDisk(1);
  char buffer[1];
  ULONG_PTR bytes = 0xdead;
  EXPECT_EQ(ReadAt(app_, buffer, 0, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(WriteAt(app_, buffer, 0, 0, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(service_.requests(), 0);
}

TEST_F(ChannelTest, ClosingTheControlHandleReleasesAWaitingReadAndFailsLaterOnes) {
  MountDisk(0);  // nothing posted: the read waits for a buffer
  auto reader = std::async(std::launch::async, [&] {
    char buffer[512];
    return ReadAt(app_, buffer, sizeof buffer, 0);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  service_.CloseControl();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), STATUS_INVALID_DEVICE_REQUEST);
  char buffer[512] = {};
  struct Row {
    const char* label;
    NTSTATUS (*call)(HANDLE, char*);
    NTSTATUS status;
  } rows[] = {
      {"read", [](HANDLE h, char* b) { return ReadAt(h, b, 512, 0); }, STATUS_INVALID_DEVICE_REQUEST},
      {"write", [](HANDLE h, char* b) { return WriteAt(h, b, 512, 0); }, STATUS_INSUFFICIENT_RESOURCES},
      {"geometry", [](HANDLE h, char* b) { return Ioctl(h, 0x70000, nullptr, 0, b, 24); },
       STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.call(app_, buffer), row.status);
  }
}

TEST_F(ChannelTest, ARequestThatCannotMapItsBuffersLeavesThePostedBufferForTheNext) {
  MountDisk(1);
  // Fill the token table so that nothing can be mapped into the service.
  std::vector<ULONG> filler;
  static char anchor;
  while (ULONG t = nt::TokenCreate(nt::TokenKind::KernelObject, &anchor, 1)) filler.push_back(t);
  char buffer[512];
  ULONG_PTR bytes = 0xdead;
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 0, &bytes), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(bytes, 0u);
  for (ULONG t : filler) nt::TokenDelete(t);
  EXPECT_EQ(service_.requests(), 0);
  // The one buffer is still posted and serves the next read.
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 512, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 512u);
  EXPECT_EQ(std::memcmp(buffer, disk_.bytes.data() + 512, 512), 0);
  EXPECT_EQ(service_.requests(), 1);
}

TEST_F(ChannelTest, UnmountReleasesARequestWaitingForABuffer) {
  MountDisk(0);
  auto reader = std::async(std::launch::async, [&] {
    char buffer[512];
    return ReadAt(app_, buffer, sizeof buffer, 0);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(service_.Unmount(dev_), 0u);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), STATUS_INVALID_DEVICE_REQUEST);
  char buffer[512];
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 0), STATUS_VOLUME_DISMOUNTED);
}

namespace {
// A service that holds requests until the test releases them.
class HeldChannelTest : public ChannelTest {
 protected:
  void Release() {
    std::lock_guard g(lock_);
    released_ = true;
    cv_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Holds every request until released; the answer is written afterwards through the token, as a
// late service would.
class StalledChannelTest : public HeldChannelTest {
 protected:
  void handle(Request& r) override {
    {
      std::unique_lock g(lock_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return released_; });
    }
    lateAnswer_ = r.Buffer(r.record.answerBlock(), DriveRequestAnswer::kSize);
    if (lateAnswer_) DriveRequestAnswer::set_status(lateAnswer_, STATUS_SUCCESS);
  }
  void WaitArrived() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return arrived_; });
  }
  bool arrived_ = false;
  unsigned char* lateAnswer_ = reinterpret_cast<unsigned char*>(1);
};
}  // namespace

TEST_F(StalledChannelTest, ClosingTheControlHandleReleasesAReadWaitingForItsAnswer) {
  MountDisk(1);
  auto reader = std::async(std::launch::async, [&] {
    char buffer[512];
    ULONG_PTR bytes = 0xdead;
    NTSTATUS s = ReadAt(app_, buffer, sizeof buffer, 0, &bytes);
    return std::make_pair(s, bytes);
  });
  WaitArrived();
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  service_.CloseControl();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto [status, bytes] = reader.get();
  EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(bytes, 0u);
  Release();
  service_.StopWorkers();
  EXPECT_EQ(lateAnswer_, nullptr);  // the answer block was unmapped: the late answer lands nowhere
}

TEST_F(StalledChannelTest, UnmountAndCloseWhileARequestIsWithTheService) {
  MountDisk(1);
  auto reader = std::async(std::launch::async, [&] {
    char buffer[512];
    return ReadAt(app_, buffer, sizeof buffer, 0);
  });
  WaitArrived();
  // The handle goes while its read is in flight, then the device: the read's end releases both.
  nt::NtClose(app_);
  app_ = nullptr;
  EXPECT_EQ(service_.Unmount(dev_), 0u);
  EXPECT_EQ(DosTarget(u"Q:"), u"");
  Release();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), STATUS_SUCCESS);
  EXPECT_TRUE(service_.WaitRetired(1));  // the buffer re-posted after the answer is refused or drained
}

TEST_F(ChannelTest, CancelledBuffersStopTheServiceAndLaterPostsFail) {
  MountDisk(2, 1);
  ASSERT_TRUE(CancelIoEx(service_.handle(), nullptr));
  ASSERT_TRUE(service_.WaitRetired(2));
  auto retired = service_.Retired();
  EXPECT_EQ(retired.at(0), STATUS_CANCELLED);
  EXPECT_EQ(retired.at(1), STATUS_CANCELLED);
  char buffer[512];
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 0), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_FALSE(service_.Post(dev_));
  EXPECT_EQ(service_.lastPostError(), RtlNtStatusToDosError(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(service_.requests(), 0);
}

TEST_F(ChannelTest, APostWhileTheServiceIsStoppedIsCancelledAtOnce) {
  MountDisk(0);
  ULONG other = service_.Mount(MountKindCdRom, u'R', 0);
  ASSERT_NE(other, 0u);
  // Cancelling a post of the CD stops the service for every device.
  ASSERT_TRUE(service_.Post(other));
  ASSERT_TRUE(CancelIoEx(service_.handle(), nullptr));
  ASSERT_TRUE(service_.WaitRetired(1));
  EXPECT_FALSE(service_.Post(dev_));
  EXPECT_EQ(service_.lastPostError(), RtlNtStatusToDosError(STATUS_CANCELLED));
  service_.Unmount(other);
}

namespace {
class LyingChannelTest : public ChannelTest {
 protected:
  void handle(Request& r) override {
    disk_(r);
    if (r.answer && r.record.requestType() == ReqDiskRead)
      DriveRequestAnswer::set_information(r.answer, r.record.param(DriveRequestRecord::kParam2) + 1);
  }
};
}  // namespace

TEST_F(LyingChannelTest, AnAnswerClaimingMoreThanAskedIsRefused) {
  MountDisk(1);
  char buffer[512];
  ULONG_PTR bytes = 0xdead;
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 0, &bytes), static_cast<NTSTATUS>(0xC00000E9));
  EXPECT_EQ(bytes, 0u);
}

TEST_F(ChannelTest, ABufferWithoutAnAnswerEventFailsItsRequestAtOnce) {
  MountDisk(0);
  // A post whose event handle names nothing: the request cannot wait for an answer.
  DriveRequestRecord r{};
  r.set_requestClass(RequestClassPost);
  r.set_deviceObject(dev_);
  r.set_answerEvent(0x7FFF0);
  OVERLAPPED ov{};
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
  EXPECT_FALSE(DeviceIoControl(service_.handle(), IOCTL_JXDRIVE_REQUEST, &r, 64, &r, 64, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  char buffer[512];
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 0), STATUS_INVALID_DEVICE_REQUEST);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(service_.handle(), &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 64u);
  EXPECT_EQ(r.requestType(), ReqDiskRead);
  EXPECT_EQ(r.param(DriveRequestRecord::kParam2), 512u);
  CloseHandle(event);
  // A proper buffer serves the next read.
  ASSERT_TRUE(service_.Post(dev_));
  EXPECT_EQ(ReadAt(app_, buffer, sizeof buffer, 512), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, disk_.bytes.data() + 512, 512), 0);
}

TEST_F(ChannelTest, ManyApplicationThreadsShareTheDevice) {
  MountDisk(3, 3);
  std::vector<std::thread> apps;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    apps.emplace_back([&, t] {
      std::vector<unsigned char> buffer(1024);
      for (int i = 0; i < 40; ++i) {
        LONGLONG offset = ((t * 40 + i) * 1024) % 65536;
        ULONG_PTR bytes = 0;
        if (ReadAt(app_, buffer.data(), 1024, offset, &bytes) != STATUS_SUCCESS || bytes != 1024 ||
            std::memcmp(buffer.data(), disk_.bytes.data() + offset, 1024) != 0)
          ++bad;
      }
    });
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(service_.requests(), 160);
  EXPECT_EQ(service_.Unmount(dev_), 0u);
  EXPECT_TRUE(service_.WaitRetired(3));
}

namespace {
// Holds each read until `hold` reads are with the service at once (or a bound passes), so that
// reads which could not be in flight together show as a lower peak.
class ParallelChannelTest : public HeldChannelTest {
 protected:
  void handle(Request& r) override {
    const bool read = r.record.requestType() == ReqDiskRead;
    {
      std::unique_lock g(lock_);
      order_.push_back(r.record.requestType());
      if (read) {
        peak_ = std::max(peak_, ++inFlight_);
        cv_.notify_all();
        cv_.wait_for(g, 5s, [&] { return inFlight_ >= hold_ || released_; });
      }
    }
    disk_(r);
    if (read) {
      std::lock_guard g(lock_);
      --inFlight_;
    }
  }
  // Each reader its own handle: one synchronous handle takes one request at a time.
  std::future<NTSTATUS> ReadOnItsOwnHandle(LONGLONG offset, std::vector<unsigned char>* out) {
    return std::async(std::launch::async, [offset, out] {
      NTSTATUS s;
      HANDLE h = OpenPath(u"\\??\\Q:", &s);
      if (!h) return s;
      out->assign(4096, 0);
      s = ReadAt(h, out->data(), 4096, offset);
      nt::NtClose(h);
      return s;
    });
  }
  void WaitInFlight(int n) {
    std::unique_lock g(lock_);
    cv_.wait_for(g, 5s, [&] { return inFlight_ >= n; });
  }
  int inFlight_ = 0, peak_ = 0, hold_ = 1 << 30;
  std::vector<USHORT> order_;
};
}  // namespace

TEST_F(ParallelChannelTest, ReadsOfOneDiskAreWithTheServiceTogether) {
  hold_ = 4;
  MountDisk(4, 4);
  std::vector<std::vector<unsigned char>> data(4);
  std::vector<std::future<NTSTATUS>> readers;
  for (int t = 0; t < 4; ++t) readers.push_back(ReadOnItsOwnHandle(t * 8192, &data[t]));
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(readers[t].get(), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data[t].data(), disk_.bytes.data() + t * 8192, 4096), 0);
  }
  EXPECT_EQ(peak_, 4);
}

TEST_F(ParallelChannelTest, AControlWaitsUntilTheReadsInFlightAreAnswered) {
  MountDisk(3, 3);
  std::vector<std::vector<unsigned char>> data(2);
  auto first = ReadOnItsOwnHandle(0, &data[0]);
  auto second = ReadOnItsOwnHandle(4096, &data[1]);
  WaitInFlight(2);
  auto geometry = std::async(std::launch::async, [&] {
    unsigned char out[24];
    return Ioctl(app_, 0x70000, nullptr, 0, out, sizeof out);
  });
  // A buffer is free, yet the control stays with the driver while the reads are out.
  EXPECT_EQ(geometry.wait_for(100ms), std::future_status::timeout);
  Release();
  EXPECT_EQ(first.get(), STATUS_SUCCESS);
  EXPECT_EQ(second.get(), STATUS_SUCCESS);
  EXPECT_EQ(geometry.get(), STATUS_SUCCESS);
  ASSERT_EQ(order_.size(), 3u);
  EXPECT_EQ(order_[2], ReqDiskIoctl);
}
