// Device I/O from user mode against a driver loaded through the service manager.
#include "helpers/driver_service.h"
#include "helpers/testdrv/testdrv.h"

#include <nt/kernel.h>
#include <win/device.h>
#include <win/error.h>
#include <win/module.h>
#include <win/path.h>
#include <win/security.h>
#include <win/service.h>
#include <win/sync.h>

#include <jxtest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace win;

namespace {

// Builds the path under drive Z: by turning each '/' into a backslash and widening each byte to
// one UTF-16 unit, so "/tmp/x.sys" becomes u"Z:\\tmp\\x.sys".
std::u16string device_win_path(const std::string& native) {
  std::u16string out = u"Z:";
  for (char c : native) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
  return out;
}

// Installs and starts the test driver; the state it exports.
class DeviceTest : public ::testing::Test {
 protected:
  // Order matters: the admin flag is set before the service manager is opened with full access,
  // the driver is started before its module can be found, and the state pointer is read before the
  // counters are reset. If an ASSERT stops SetUp early, TearDown still runs and closes whatever
  // handles were set.
  void SetUp() override {
    detail::set_admin_flag(true);
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    std::u16string image = device_win_path(JX_TESTDRV_PATH);
    service_ = driver_test::StartDriver(scm_, u"JxTestDrv", image.c_str());
    ASSERT_NE(service_, nullptr) << GetLastError();
    // The driver image is looked up as a module of this process, so its exported state function
    // can be called directly and `state_` points into the driver's own memory.
    HMODULE m = GetModuleHandleW(u"JxTestDrv.sys");
    ASSERT_NE(m, nullptr);
    auto get = reinterpret_cast<testdrv::GetStateFn>(GetProcAddress(m, "JxTestDriverState"));
    ASSERT_NE(get, nullptr);
    state_ = get();
    // A driver an earlier test of this process started counts afresh.
    ASSERT_EQ(state_->queued.load(), 0);
    // The driver persists across tests, so its counters are zeroed here rather than trusted. Only
    // `queued` is asserted instead of reset, because a nonzero value means a request is still held
    // from an earlier test.
    state_->creates = 0;
    state_->cleanups = 0;
    state_->closes = 0;
    // -1 means no close has recorded the queued count yet.
    state_->queuedAtClose = -1;
    // Cleared so that a wait on `closed` sees only a close from this test.
    nt::KeClearEvent(&state_->closed);
  }
  // Each handle is closed only if set, because a failed ASSERT in SetUp can leave it null.
  void TearDown() override {
    if (service_) CloseServiceHandle(service_);
    if (scm_) CloseServiceHandle(scm_);
    detail::set_admin_flag(false);
  }
  // Opens the device through its DOS link with no sharing. `overlapped` decides whether
  // DeviceIoControl on the handle needs an OVERLAPPED and can return ERROR_IO_PENDING. It returns
  // INVALID_HANDLE_VALUE on failure.
  HANDLE open(bool overlapped) {
    return CreateFileW(u"\\\\.\\JxTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
  // Valid while the driver stays loaded, which the first test shows lasts until the process ends.
  testdrv::State* state_ = nullptr;
};

// One GetQueuedCompletionStatus result. A null `ov` with WAIT_TIMEOUT means nothing was dequeued.
struct Packet {
  BOOL ok;
  DWORD error;
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED ov;
};
// The key and the last error are preset to a marker, so a call that leaves them unwritten shows up
// in the checks. `error` is read only on failure and is 0 on success. A 0 ms bound polls and
// INFINITE blocks.
Packet dequeue(HANDLE port, DWORD ms) {
  Packet p{};
  p.key = 0xdeadbeef;
  SetLastError(0xdeadbeef);
  p.ok = GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.ov, ms);
  p.error = p.ok ? 0 : GetLastError();
  return p;
}

}  // namespace

TEST_F(DeviceTest, DriverStartsThroughTheServiceManager) {
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(service_, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // A second start of a running service is refused.
  EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_NE(state_->device, nullptr);
  // The device object no longer carries the initializing flag once the driver is running.
  EXPECT_FALSE(state_->device->Flags & nt::DO_DEVICE_INITIALIZING);
  WCHAR target[64];
  // The third argument is the buffer size in WCHARs. A return of 0 means the link was not found.
  ASSERT_GT(QueryDosDeviceW(u"JxTest", target, 64), 0u);
  EXPECT_EQ(std::u16string(target), u"\\Device\\JxTest");
  HANDLE missing = CreateFileW(u"\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A driver without an unload routine stays until the process ends.
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // The failed stop leaves the reported state unchanged.
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
}

TEST_F(DeviceTest, BadHandlesAndImagesGetClearErrors) {
  // The ".missing" suffix makes the image path name no file. Creating the service succeeds, but
  // starting it fails and leaves it stopped.
  std::u16string image = device_win_path(std::string(JX_TESTDRV_PATH) + ".missing");
  SC_HANDLE other = CreateServiceW(scm_, u"JxMissingDrv", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(StartServiceW(other, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(other, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  DeleteService(other);
  CloseServiceHandle(other);

  // A valid handle of the wrong type goes to each I/O call, and each must fail with
  // ERROR_INVALID_HANDLE.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD bytes = 0xdeadbeef, n = 0;
  ULONG_PTR key;
  // Set non-null so the check below shows that the failed dequeue writes null.
  LPOVERLAPPED ov = reinterpret_cast<LPOVERLAPPED>(1);
  SetLastError(0xdeadbeef);
  // `bytes` starts at a marker, so the check after this shows the failed call zeroes it.
  EXPECT_FALSE(DeviceIoControl(event, testdrv::IOCTL_PARTIAL, &n, sizeof n, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(GetQueuedCompletionStatus(event, &bytes, &key, &ov, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ov, nullptr);
  EXPECT_FALSE(PostQueuedCompletionStatus(event, 0, 0, nullptr));
  // Binding needs an existing port as the second argument, so passing an event yields null.
  EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, event, 0, 0), nullptr);
  EXPECT_FALSE(CancelIoEx(event, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE h = open(false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // On a real device handle, a null input buffer with a length of 4 is refused with
  // ERROR_NOACCESS.
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_PARTIAL, nullptr, 4, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  CloseHandle(h);
  CloseHandle(event);
}

TEST_F(DeviceTest, OverlappedIoctlPendsThenQueuesOnePacketWithItsByteCount) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Creating the port with `h` binds the handle with key 77, and every completion on `h` carries
  // that key.
  HANDLE port = CreateIoCompletionPort(h, nullptr, 77, 0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(CreateIoCompletionPort(h, port, 78, 0), nullptr);  // bound once
  OVERLAPPED queued{};
  std::vector<unsigned char> out(16, 0x11);
  DWORD bytes = 0xdeadbeef;
  SetLastError(0xdeadbeef);
  // IOCTL_QUEUE is held by the driver, so the call reports ERROR_IO_PENDING and `queued.Internal`
  // stays STATUS_PENDING until the request ends.
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, out.data(), 16, &bytes, &queued));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(static_cast<nt::NTSTATUS>(queued.Internal), STATUS_PENDING);
  // While the request is held, a 0 ms poll finds nothing.
  Packet none = dequeue(port, 0);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(none.ov, nullptr);

  OVERLAPPED release{};
  DWORD n = 5;
  // Releasing with n = 5 ends the held request with 5 bytes. The release itself ends at once with
  // 0 bytes, so DeviceIoControl returns TRUE. The held request ends first, so its packet is
  // dequeued first.
  EXPECT_TRUE(DeviceIoControl(h, testdrv::IOCTL_RELEASE, &n, sizeof n, nullptr, 0, &bytes, &release));
  EXPECT_EQ(bytes, 0u);
  Packet first = dequeue(port, 1000), second = dequeue(port, 1000);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.ov, &queued);
  EXPECT_EQ(first.bytes, 5u);
  EXPECT_EQ(first.key, 77u);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.ov, &release);  // an immediate completion queues its packet too
  EXPECT_EQ(second.bytes, 0u);
  EXPECT_EQ(queued.Internal, 0u);
  EXPECT_EQ(queued.InternalHigh, 5u);
  // Only the 5 reported bytes are copied back with the driver's value. Bytes 5 to 15 keep the 0x11
  // fill.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 5 ? 0xCD : 0x11) << i;
  EXPECT_EQ(dequeue(port, 50).error, static_cast<DWORD>(WAIT_TIMEOUT));  // exactly one packet each
  CloseHandle(h);
  CloseHandle(port);
}

TEST_F(DeviceTest, ImmediateResultsAndFailures) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The port is created unbound, then `h` is bound with key 5. Binding to an existing port returns
  // that same port.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(CreateIoCompletionPort(h, port, 5, 0), port);
  // A manual-reset event, reset each round, so the signal check reflects only that row.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // One case per row. `n` is sent as input, `outSize` limits the output, and `packet` says whether
  // a completion packet must follow. A request that succeeds at once still queues a packet, while
  // one that fails at once queues none.
  struct Row {
    const char* label;
    DWORD code;
    DWORD n;
    DWORD outSize;
    BOOL ok;
    DWORD error;
    DWORD bytes;
    bool packet;
  } rows[] = {
      {"partial output", testdrv::IOCTL_PARTIAL, 3, 16, TRUE, 0, 3, true},
      {"no output", testdrv::IOCTL_PARTIAL, 0, 16, TRUE, 0, 0, true},
      {"immediate failure", testdrv::IOCTL_FAIL, 0, 16, FALSE, ERROR_INVALID_PARAMETER, 0, false},
      {"unknown code", 0x12345678, 0, 0, FALSE, ERROR_INVALID_FUNCTION, 0, false},
      {"nothing queued to release", testdrv::IOCTL_RELEASE, 0, 0, FALSE, ERROR_NOT_FOUND, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    std::vector<unsigned char> out(32, 0x77);
    DWORD bytes = 0xdeadbeef;
    SetLastError(0xdeadbeef);
    // For "partial output", n = 3 makes the driver write three 0xAB bytes: `bytes` becomes 3,
    // out[0..2] change, and the rest keep 0x77.
    BOOL ok = DeviceIoControl(h, r.code, const_cast<DWORD*>(&r.n), sizeof r.n, out.data(), r.outSize, &bytes, &ov);
    EXPECT_EQ(ok, r.ok);
    if (!ok) {
      EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(bytes, r.bytes);
    // ASSERT ends the test at the first wrong byte instead of reporting up to 32 failures.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < r.bytes ? 0xAB : 0x77) << i;
    // An expected packet gets up to 1000 ms. Checking for its absence takes only a 30 ms wait.
    Packet p = dequeue(port, r.packet ? 1000 : 30);
    if (r.packet) {
      EXPECT_TRUE(p.ok);
      EXPECT_EQ(p.ov, &ov);
      EXPECT_EQ(p.bytes, r.bytes);
      EXPECT_EQ(p.key, 5u);
      // The OVERLAPPED's event is signaled as well as the packet being queued.
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    } else {
      EXPECT_EQ(p.ov, nullptr);
      EXPECT_EQ(p.error, static_cast<DWORD>(WAIT_TIMEOUT));
    }
  }
  // The low bit of hEvent keeps the packet off the port.
  OVERLAPPED quiet{};
  quiet.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
  DWORD n = 1, bytes;
  EXPECT_TRUE(DeviceIoControl(h, testdrv::IOCTL_PARTIAL, &n, sizeof n, &bytes, sizeof bytes, &bytes, &quiet));
  EXPECT_EQ(dequeue(port, 30).ov, nullptr);
  // An overlapped handle needs an OVERLAPPED.
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_PARTIAL, &n, sizeof n, nullptr, 0, &bytes, nullptr));
  // The call is refused without reaching the driver's code path for the IOCTL.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(event);
  CloseHandle(h);
  CloseHandle(port);
}

TEST_F(DeviceTest, ClosingThePortWakesEveryWaiter) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  std::vector<Packet> results(3);
  std::vector<std::thread> waiters;
  // Each waiter writes only its own element of `results`, which is never resized, so the
  // references stay valid.
  for (auto& r : results) waiters.emplace_back([&r, port] { r = dequeue(port, INFINITE); });
  // The sleeps give all three waiters time to block. One takes the posted packet, and the other
  // two are still waiting when the port is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  OVERLAPPED posted{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 9, 1, &posted));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CloseHandle(port);
  for (auto& t : waiters) t.join();
  int got = 0, woken = 0;
  for (const Packet& r : results) {
    if (r.ok) {
      ++got;
      EXPECT_EQ(r.ov, &posted);
      EXPECT_EQ(r.bytes, 9u);
    } else {
      ++woken;
      EXPECT_EQ(r.ov, nullptr);
      // A wait ended by the port closing reports ERROR_ABANDONED_WAIT_0 with no OVERLAPPED.
      EXPECT_EQ(r.error, ERROR_ABANDONED_WAIT_0);
    }
  }
  EXPECT_EQ(got, 1);
  // Together the two counts cover all three waiters: 1 + 2 = 3.
  EXPECT_EQ(woken, 2);
}

// What a completion routine saw; it takes the packets of `take` and declines the rest.
struct RoutineLog {
  LPOVERLAPPED take = nullptr;
  std::vector<LPOVERLAPPED> seen;
  std::vector<DWORD> bytes;
  std::vector<std::thread::id> threads;
};
// Checks the key that `h` is bound with below (7) and logs the packet and the calling thread. It
// returns TRUE only for `take`, which the test shows keeps that packet off the queue, and FALSE
// leaves the packet queued.
BOOL log_routine(PVOID context, DWORD bytes, ULONG_PTR key, LPOVERLAPPED ov) {
  auto* log = static_cast<RoutineLog*>(context);
  EXPECT_EQ(key, 7u);
  log->seen.push_back(ov);
  log->bytes.push_back(bytes);
  log->threads.push_back(std::this_thread::get_id());
  return ov == log->take;
}

TEST_F(DeviceTest, ACompletionRoutineTakesPacketsOnTheThreadThatEndsTheRequest) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE port = CreateIoCompletionPort(h, nullptr, 7, 0);
  ASSERT_NE(port, nullptr);
  RoutineLog log;
  // Registers `log_routine` with `&log` as its context on the port.
  ASSERT_TRUE(SetCompletionPortRoutine(port, log_routine, &log));
  EXPECT_FALSE(SetCompletionPortRoutine(h, log_routine, &log));  // not a port
  OVERLAPPED taken{}, declined{}, cancelled{}, posted{};
  log.take = &taken;
  // Ended by another thread: the routine runs there, and takes the packet or leaves it queued.
  for (LPOVERLAPPED ov : {&taken, &declined}) {
    // Both requests are held by the driver. `lpBytesReturned` may be null because the handle is
    // overlapped.
    ASSERT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, nullptr, 0, nullptr, ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  std::thread::id releaser;
  // A separate thread releases both requests. The join makes all routine calls finish before `log`
  // is read. One `release` OVERLAPPED serves both calls because each ends inside its own call.
  std::thread([&] {
    releaser = std::this_thread::get_id();
    OVERLAPPED release{};
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(DeviceIoControl(h, testdrv::IOCTL_RELEASE, &n, sizeof n, nullptr, 0, nullptr, &release));
  }).join();
  // The routine ran once for each request the driver ended, and not for the two release requests.
  ASSERT_EQ(log.seen.size(), 2u);
  EXPECT_EQ(log.seen[0], &taken);
  EXPECT_EQ(log.seen[1], &declined);
  // The routine ran on the releasing thread, not on the thread that issued the requests.
  EXPECT_EQ(log.threads[0], releaser);
  EXPECT_EQ(log.threads[1], releaser);
  EXPECT_EQ(taken.Internal, 0u);  // the OVERLAPPED is filled before the routine sees it
  // Queued: the release requests (they ended inside their own calls) and the declined packet.
  std::vector<LPOVERLAPPED> queued;
  // Drains the port until a 30 ms poll finds nothing. The 3 packets are the two releases plus
  // `declined`.
  for (Packet p = dequeue(port, 30); p.ov; p = dequeue(port, 30)) queued.push_back(p.ov);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), &declined), 1);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), &taken), 0);
  // Failed requests and posted packets never reach the routine.
  ASSERT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, nullptr, 0, nullptr, &cancelled));
  // The cancelled request's packet arrives with ERROR_OPERATION_ABORTED, and the log size staying
  // at 2 below shows the routine was skipped.
  ASSERT_TRUE(CancelIoEx(h, &cancelled));
  Packet p = dequeue(port, 1000);
  EXPECT_EQ(p.ov, &cancelled);
  EXPECT_EQ(p.error, ERROR_OPERATION_ABORTED);
  // With `take` set to `&posted`, the routine would consume the post if it ran. Dequeuing it and
  // seeing the log still at 2 shows that it didn't.
  log.take = &posted;
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 3, 7, &posted));
  EXPECT_EQ(dequeue(port, 1000).ov, &posted);
  EXPECT_EQ(log.seen.size(), 2u);
  // Without the routine every packet is queued again.
  ASSERT_TRUE(SetCompletionPortRoutine(port, nullptr, nullptr));
  // `take` points at `&taken` again, so a routine that still ran would swallow this packet.
  log.take = &taken;
  ASSERT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, nullptr, 0, nullptr, &taken));
  std::thread([&] {
    OVERLAPPED release{};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, testdrv::IOCTL_RELEASE, &n, sizeof n, nullptr, 0, nullptr, &release));
  }).join();
  queued.clear();
  for (Packet q = dequeue(port, 30); q.ov; q = dequeue(port, 30)) queued.push_back(q.ov);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), &taken), 1);
  EXPECT_EQ(log.seen.size(), 2u);
  CloseHandle(h);
  CloseHandle(port);
}

TEST_F(DeviceTest, APacketGoesToAWaiterAndATimedWaitEndsEmpty) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  // Many rounds of one post per blocked waiter: each packet reaches exactly one of them.
  constexpr int kWaiters = 4, kRounds = 200;
  // Builds 800 OVERLAPPEDs whose addresses identify the packets. The posts may begin before every
  // waiter blocks, and each of the 200 waits per thread has a 10 s bound.
  std::vector<OVERLAPPED> packets(kWaiters * kRounds);
  std::vector<std::vector<LPOVERLAPPED>> got(kWaiters);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) got[w].push_back(dequeue(port, 10000).ov);
    });
  for (auto& ov : packets) ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 0, &ov));
  for (auto& t : waiters) t.join();
  std::vector<LPOVERLAPPED> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // After sorting, unique returns `end` only if no packet was delivered twice. The size and null
  // checks show none was lost and no wait timed out.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), packets.size());
  EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
  // A wait with a bound and nothing posted ends with the timeout and leaves no waiter behind:
  // the next packet goes to the next wait.
  Packet none = dequeue(port, 20);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, static_cast<DWORD>(WAIT_TIMEOUT));
  OVERLAPPED last{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 2, 0, &last));
  EXPECT_EQ(dequeue(port, 1000).ov, &last);
  CloseHandle(port);
}

TEST_F(DeviceTest, CancelIoExEndsQueuedRequestsWithAborted) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Binds `h` with key 3. The port itself is not checked here.
  HANDLE port = CreateIoCompletionPort(h, nullptr, 3, 0);
  OVERLAPPED a{}, b{};
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, nullptr, 0, nullptr, &a));
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, nullptr, 0, nullptr, &b));
  // `queued` counts the requests the driver is holding.
  EXPECT_EQ(state_->queued.load(), 2);
  // Cancels only `b`. The count dropping to 1 shows the driver removed `b` and kept `a`.
  ASSERT_TRUE(CancelIoEx(h, &b));
  Packet p = dequeue(port, 1000);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(p.ov, &b);
  // STATUS_CANCELLED in Internal is reported to callers as ERROR_OPERATION_ABORTED.
  EXPECT_EQ(static_cast<nt::NTSTATUS>(b.Internal), STATUS_CANCELLED);
  EXPECT_EQ(state_->queued.load(), 1);
  DWORD bytes = 0;
  SetLastError(0xdeadbeef);
  // With no wait, an ended request reports its result, while `a`, still held, gives
  // ERROR_IO_INCOMPLETE.
  EXPECT_FALSE(GetOverlappedResult(h, &b, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetOverlappedResult(h, &a, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // A null OVERLAPPED cancels every remaining request on `h`. A second call finds none and fails
  // with ERROR_NOT_FOUND.
  ASSERT_TRUE(CancelIoEx(h, nullptr));
  EXPECT_EQ(dequeue(port, 1000).ov, &a);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  CloseHandle(h);
  CloseHandle(port);
  // A null timeout waits without bound. A return of 0 shows the driver's close ran after both
  // handles were closed.
  EXPECT_EQ(nt::KeWaitForSingleObject(&state_->closed, nt::Executive, nt::KernelMode, FALSE, nullptr), 0);
}

TEST_F(DeviceTest, CloseComesOnlyAfterTheLastIrpOfTheFileFinishes) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  unsigned char out[8];
  // The request stays held in the driver after its handle is closed.
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, out, sizeof out, nullptr, &ov));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(state_->cleanups.load(), 1);  // the last handle went: cleanup at once
  nt::LARGE_INTEGER shortWait;
  // A negative value is a relative time in 100 ns units: -100 × 10000 = -1,000,000 units, which is
  // 100 ms.
  shortWait.QuadPart = -100 * 10000LL;
  EXPECT_EQ(nt::KeWaitForSingleObject(&state_->closed, nt::Executive, nt::KernelMode, FALSE, &shortWait),
            STATUS_TIMEOUT);
  EXPECT_EQ(state_->closes.load(), 0);
  // Another opener lets the queued request finish.
  HANDLE other = open(false);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD n = 2, bytes;
  // Releasing with n = 2 from the second, synchronous handle ends the held request. Only after
  // that does the first file's close run.
  EXPECT_TRUE(DeviceIoControl(other, testdrv::IOCTL_RELEASE, &n, sizeof n, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(nt::KeWaitForSingleObject(&state_->closed, nt::Executive, nt::KernelMode, FALSE, nullptr), 0);
  EXPECT_EQ(state_->closes.load(), 1);
  // The driver held no requests when the first close ran.
  EXPECT_EQ(state_->queuedAtClose.load(), 0);
  EXPECT_EQ(ov.InternalHigh, 2u);
  CloseHandle(other);
  EXPECT_EQ(nt::KeWaitForSingleObject(&state_->closed, nt::Executive, nt::KernelMode, FALSE, nullptr), 0);
  EXPECT_EQ(state_->closes.load(), 2);
  // One create and one close for each of the two opens.
  EXPECT_EQ(state_->creates.load(), 2);
}

TEST_F(DeviceTest, SynchronousHandleWaitsForAPendedRequest) {
  HANDLE h = open(false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 6, bytes = 0;
  unsigned char out[8] = {};
  // IOCTL_LATER pends in the driver. On a synchronous handle the call waits for it and returns
  // TRUE with the 6 bytes asked for.
  EXPECT_TRUE(DeviceIoControl(h, testdrv::IOCTL_LATER, &n, sizeof n, out, sizeof out, &bytes, nullptr));
  EXPECT_EQ(bytes, 6u);
  unsigned char direct[10];
  std::memset(direct, 0xEE, sizeof direct);
  EXPECT_TRUE(DeviceIoControl(h, testdrv::IOCTL_DIRECT, nullptr, 0, direct, sizeof direct, &bytes, nullptr));
  EXPECT_EQ(bytes, 10u);
  // Through the locked output buffer, the driver writes byte i as i for all 10 bytes.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(direct[i], i);
  // Memory that cannot be locked is refused before the driver sees it.
  nt::MmSetProbeFaultHook([](const void*, nt::ULONG, nt::LOCK_OPERATION) { return nt::STATUS_ACCESS_VIOLATION; });
  EXPECT_FALSE(DeviceIoControl(h, testdrv::IOCTL_DIRECT, nullptr, 0, direct, sizeof direct, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  nt::MmSetProbeFaultHook(nullptr);
  CloseHandle(h);
  // Every IRP was freed, including the one refused before reaching the driver.
  EXPECT_EQ(nt::IoLiveIrpCount(), 0u);
}

TEST_F(DeviceTest, ReadAndWriteReachTheDevice) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE port = CreateIoCompletionPort(h, nullptr, 9, 0);
  unsigned char data[8] = {};
  OVERLAPPED ov{};
  // The driver's read fills byte i with offset + i, so offset 0x10 gives 0x10 through 0x17.
  ov.u.s.Offset = 0x10;
  DWORD done = 0;
  // The read returns TRUE at once, yet a packet is still queued for it.
  ASSERT_TRUE(ReadFile(h, data, sizeof data, &done, &ov));
  EXPECT_EQ(done, 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(data[i], 0x10 + i);
  Packet p = dequeue(port, 1000);
  EXPECT_EQ(p.ov, &ov);
  EXPECT_EQ(p.bytes, 8u);
  // The same OVERLAPPED is reused after its first request ended. The driver reports 4 of the 8
  // bytes written.
  ASSERT_TRUE(WriteFile(h, data, sizeof data, &done, &ov));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(dequeue(port, 1000).bytes, 4u);
  EXPECT_FALSE(ReadFile(h, data, sizeof data, &done, nullptr));  // overlapped handle, no OVERLAPPED
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
  CloseHandle(port);
  HANDLE sync = open(false);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  // A synchronous read with no OVERLAPPED starts at offset 0, so its first byte is 0.
  ASSERT_TRUE(ReadFile(sync, data, 3, &done, nullptr));
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(data[0], 0);
  CloseHandle(sync);
}

TEST(CompletionPort, OverlappedFileRequestsQueueAPacket) {
  std::string dir = jxtest::MakeTempDir();
  // A plain file in a temporary directory, reached through the same Z: path mapping.
  std::u16string path = device_win_path(dir + "/data.bin");
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE port = CreateIoCompletionPort(f, nullptr, 42, 0);
  ASSERT_NE(port, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  char data[100] = {};
  DWORD done = 0;
  // A 100-byte write to the new file ends at once. It both signals the event and queues a packet
  // with key 42.
  ASSERT_TRUE(WriteFile(f, data, sizeof data, &done, &ov));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  Packet p = dequeue(port, 1000);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.ov, &ov);
  EXPECT_EQ(p.bytes, 100u);
  EXPECT_EQ(p.key, 42u);
  // A read past the end fails at once: no packet.
  OVERLAPPED past{};
  // Offset 1000 lies past the 100 bytes just written.
  past.u.s.Offset = 1000;
  EXPECT_FALSE(ReadFile(f, data, 10, &done, &past));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(dequeue(port, 30).ov, nullptr);
  CloseHandle(event);
  CloseHandle(f);
  CloseHandle(port);
}

TEST_F(DeviceTest, CancelRacingCompletionEndsEachRequestOnce) {
  HANDLE h = open(true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE port = CreateIoCompletionPort(h, nullptr, 1, 0);
  // A second, synchronous handle, so the release needs no OVERLAPPED and returns only once it has
  // ended.
  HANDLE releaser = open(false);
  ASSERT_NE(releaser, INVALID_HANDLE_VALUE);
  constexpr int kRounds = 200;
  std::vector<OVERLAPPED> ovs(kRounds);
  int cancelled = 0, released = 0;
  // Each round holds one request, then races a release on another thread against CancelIoEx.
  // Whichever ends the request first wins, so both return values are ignored. Exactly one packet
  // must follow.
  for (int i = 0; i < kRounds; ++i) {
    ovs[i] = OVERLAPPED{};
    ASSERT_FALSE(DeviceIoControl(h, testdrv::IOCTL_QUEUE, nullptr, 0, nullptr, 0, nullptr, &ovs[i]));
    std::thread other([&] {
      DWORD n = 0, bytes;
      DeviceIoControl(releaser, testdrv::IOCTL_RELEASE, &n, sizeof n, nullptr, 0, &bytes, nullptr);
    });
    CancelIoEx(h, &ovs[i]);
    other.join();
    Packet p = dequeue(port, 2000);
    ASSERT_EQ(p.ov, &ovs[i]);
    if (p.ok) ++released;
    else if (p.error == ERROR_OPERATION_ABORTED) ++cancelled;
    ASSERT_EQ(dequeue(port, 0).ov, nullptr);  // one packet per request
  }
  EXPECT_EQ(cancelled + released, kRounds);
  // No request is left held in the driver after all rounds.
  EXPECT_EQ(state_->queued.load(), 0);
  CloseHandle(releaser);
  CloseHandle(h);
  CloseHandle(port);
}
