// A scripted stand-in for the mount service: it starts JXDrive.sys through the service manager,
// opens "\\.\JXDriver", mounts devices, keeps request buffers posted with overlapped
// DeviceIoControl on a completion port and answers each request through a handler.
#pragma once

#include <jxdriver.h>
#include <jxtest.h>
#include <nt/kernel.h>
#include <win/device.h>
#include <win/sync.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jxtest {

using namespace win;
using jxdriver::DriveRequestRecord;
using jxdriver::MountControlRecord;

// Starts the driver service once per process (each test runs in its own).
bool StartDriver();

// A request as the handler sees it: the record and the answer block (nullptr when the driver
// unmapped it already).
struct Request {
  DriveRequestRecord record;
  unsigned char* answer;
  // File-system services: the node the buffer is posted for again (unset: as the driver left
  // the record), and further buffers to post, by node (0 = the volume).
  bool repostSet = false;
  ULONG repostContext = 0;
  std::vector<ULONG> extraPosts;
  // A mapped buffer of the request (nullptr when stale or shorter than length).
  unsigned char* Buffer(ULONG token, ULONG length) const;
};

class FakeService {
 public:
  using Handler = std::function<void(Request& request)>;

  ~FakeService();
  // Opens the control device; the Win32 error on failure (0 on success).
  DWORD Open();
  // Closes the control handle (the service goes away; buffers stay until cancelled or drained).
  void CloseControl();
  HANDLE handle() const { return device_; }

  // A control request, synchronous: the IRP's Win32 result; the record comes back updated.
  DWORD Control(MountControlRecord& record, DWORD inSize = 64, DWORD outSize = 64, DWORD* bytes = nullptr);
  // MountOpMount: the device token (0 on failure), the result field in *result.
  ULONG Mount(ULONG kind, WCHAR letter, ULONG readOnly, NTSTATUS* result = nullptr);
  DWORD Unmount(ULONG device, ULONG volume = 0);

  // Posts one request buffer for the device; false when DeviceIoControl failed at once.
  bool Post(ULONG device, ULONG fileContext = 0);
  void StartWorkers(int count, Handler handler);
  // Closes the port and joins the workers.
  void StopWorkers();

  // Buffers that came back without a request, with their statuses.
  std::vector<NTSTATUS> Retired();
  // Waits until at least n buffers have been retired.
  bool WaitRetired(size_t n, DWORD ms = static_cast<DWORD>(jxtest::kWaitLimit.count()));
  // Waits until the workers have posted their buffers again after n answers.
  bool WaitReposted(int n, DWORD ms = static_cast<DWORD>(jxtest::kWaitLimit.count()));
  int requests() const { return requests_.load(); }
  DWORD lastPostError() const { return lastPostError_; }

 private:
  struct Buffer {
    OVERLAPPED ov;
    MountControlRecord record;
    HANDLE answerEvent;
  };
  void Worker();
  bool Issue(Buffer* b);

  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE port_ = nullptr;
  Handler handler_;
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<NTSTATUS> retired_;
  std::atomic<int> requests_{0};
  int reposted_ = 0;
  DWORD lastPostError_ = 0;
};

// A disk the handler answers from: reads and writes on bytes, control codes and SCSI commands
// with recognisable patterns.
struct FakeDisk {
  std::vector<unsigned char> bytes;
  std::mutex lock;
  std::vector<ULONG> ioctls;  // codes of ReqDiskIoctl seen
  std::vector<USHORT> types;  // request types seen
  void operator()(Request& request);
};

// Application side: opens a namespace path and reads or writes through the I/O manager.
HANDLE OpenPath(const std::u16string& path, NTSTATUS* status);
NTSTATUS ReadAt(HANDLE h, void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* bytes = nullptr);
NTSTATUS WriteAt(HANDLE h, const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* bytes = nullptr);
NTSTATUS Ioctl(HANDLE h, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
               ULONG_PTR* bytes = nullptr);

}  // namespace jxtest
