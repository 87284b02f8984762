/*
 * Plays the mount service against the driver: StartDriver creates or opens and starts the driver
 * service, Open gets the control device and ties it to a completion port, and Control sends
 * synchronous mount and unmount records. Post hands the driver heap buffers that worker threads
 * take back from the port; each request goes to the handler, its answer event is set and the
 * buffer is reissued, while buffers that come back empty or cannot be reissued are retired and
 * freed. WaitReposted and WaitRetired let tests block on those counts. FakeDisk answers disk-style
 * requests from a byte vector, and OpenPath, ReadAt, WriteAt and Ioctl act as an application
 * through the native I/O calls.
 */
#include "fakeservice.h"

#include <win/security.h>
#include <win/service.h>

#include <jxtest.h>

#include <chrono>
#include <cstring>
#include <set>

namespace jxtest {

using namespace jxdriver;

namespace {
// Every buffer the service made, until it is retired: a buffer still posted when a test ends
// belongs to the driver until the process does.
std::mutex g_buffersLock;
// Allocated once and never deleted, so the set outlives static destruction and its remaining
// entries are left for the process to reclaim.
std::set<void*>* g_buffers = new std::set<void*>;
// keep and forget track a buffer from its allocation in Post until just before it is deleted.
void keep(void* b) {
  std::lock_guard g(g_buffersLock);
  g_buffers->insert(b);
}
void forget(void* b) {
  std::lock_guard g(g_buffersLock);
  g_buffers->erase(b);
}
}  // namespace

// Returns true when the service could be created or opened and is running afterwards; once the
// manager has opened, the admin flag is cleared again on every path.
bool StartDriver() {
  detail::set_admin_flag(true);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  std::u16string image = u"Z:";
  // Turns each '/' into '\': a DistDir of /out/dist gives Z:\out\dist\JXDrive.sys.
  for (char c : DistDir() + "/JXDrive.sys") image += c == '/' ? u'\\' : static_cast<char16_t>(c);
  SC_HANDLE service = CreateServiceW(scm, u"JXDrive", u"JXDrive", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  // Creation fails when the service already exists, so the existing one is opened instead.
  if (!service) service = OpenServiceW(scm, u"JXDrive", SERVICE_ALL_ACCESS);
  // A service that is already running counts as started.
  bool ok = service && (StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  detail::set_admin_flag(false);
  return ok;
}

// Resolves the token from offset 0 for exactly length bytes.
unsigned char* Request::Buffer(ULONG token, ULONG length) const {
  return static_cast<unsigned char*>(nt::TokenResolve(nt::TokenKind::UserAddress, token, 0, length));
}

// The workers are joined before the control handle closes.
FakeService::~FakeService() {
  StopWorkers();
  CloseControl();
}

// The handle is opened overlapped and tied to a new completion port with key 0, so every posted
// buffer completes on the port; a failed open returns the Win32 error and creates no port.
DWORD FakeService::Open() {
  device_ = CreateFileW(u"\\\\.\\JXDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (device_ == INVALID_HANDLE_VALUE) return GetLastError();
  port_ = CreateIoCompletionPort(device_, nullptr, 0, 0);
  return port_ ? 0 : GetLastError();
}

void FakeService::CloseControl() {
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
}

DWORD FakeService::Control(MountControlRecord& record, DWORD inSize, DWORD outSize, DWORD* bytes) {
  // answerBlock is zeroed on every control record sent.
  record.set_answerBlock(0);
  // A manual-reset event per call, closed once the call has finished.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  // The low bit keeps the completion off the port: the workers see only posts.
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
  DWORD n = 0, error = 0;
  if (!DeviceIoControl(device_, IOCTL_JXDRIVE_REQUEST, &record, inSize, &record, outSize, &n, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      error = 0;
      // A pending call is waited for, so Control returns only after the request has completed.
      if (!GetOverlappedResult(device_, &ov, &n, TRUE)) error = GetLastError();
    }
  }
  CloseHandle(event);
  // bytes gets the transferred count, 0 on an immediate failure.
  if (bytes) *bytes = n;
  return error;
}

ULONG FakeService::Mount(ULONG kind, WCHAR letter, ULONG readOnly, NTSTATUS* result) {
  MountControlRecord r{};
  r.set_opcode(MountOpMount);
  r.set_requestClass(RequestClassControl);
  r.set_arg1(kind);
  r.set_letter(letter);
  r.set_readOnly(readOnly);
  // The device field is preset before the call; the value returned is whatever the record holds
  // afterwards.
  r.set_deviceObject(0xdeadbeef);
  DWORD error = Control(r);
  // A failed control call reports a result of 0xFFFFFFFF and device 0; otherwise the record's
  // result and device come back.
  if (result) *result = error ? static_cast<NTSTATUS>(0xFFFFFFFF) : r.result();
  return error ? 0 : r.deviceObject();
}

DWORD FakeService::Unmount(ULONG device, ULONG volume) {
  MountControlRecord r{};
  r.set_opcode(MountOpUnmount);
  r.set_requestClass(RequestClassControl);
  r.set_deviceObject(device);
  r.set_arg1(volume);
  return Control(r);
}

// The OVERLAPPED is cleared before every issue because the buffer is reused; the record goes in
// and out as 64 bytes. Completing at once and pending both count as posted, since either way the
// completion reaches the port.
bool FakeService::Issue(Buffer* b) {
  std::memset(&b->ov, 0, sizeof b->ov);
  if (DeviceIoControl(device_, IOCTL_JXDRIVE_REQUEST, &b->record, 64, &b->record, 64, nullptr, &b->ov)) return true;
  return GetLastError() == ERROR_IO_PENDING;
}

bool FakeService::Post(ULONG device, ULONG fileContext) {
  auto* b = new Buffer{};
  keep(b);
  b->record.set_requestClass(RequestClassPost);
  b->record.set_deviceObject(device);
  b->record.set_fileContext(fileContext);
  b->answerEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The answer event's handle is stored in the record as a 32-bit value.
  b->record.set_answerEvent(static_cast<ULONG>(reinterpret_cast<uintptr_t>(b->answerEvent)));
  if (Issue(b)) return true;
  // A request that fails at once queues no packet: the buffer ends here.
  lastPostError_ = GetLastError();
  CloseHandle(b->answerEvent);
  forget(b);
  delete b;
  return false;
}

// The handler is stored before any thread starts, and every worker shares it.
void FakeService::StartWorkers(int count, Handler handler) {
  handler_ = std::move(handler);
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { Worker(); });
}

// Closing the port makes each blocked GetQueuedCompletionStatus return without an OVERLAPPED,
// which ends the workers; they are then joined, and a second call finds nothing to close or join.
void FakeService::StopWorkers() {
  if (port_) {
    CloseHandle(port_);
    port_ = nullptr;
  }
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void FakeService::Worker() {
  // The port handle is copied once, when the worker starts.
  HANDLE port = port_;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED ov = nullptr;
    GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
    // A null OVERLAPPED comes back when the port is closed or the wait fails, and ends the worker.
    if (!ov) return;
    // The OVERLAPPED is the first member of Buffer, so the completion pointer is the buffer
    // itself.
    auto* b = reinterpret_cast<Buffer*>(ov);
    // A completion with zero bytes is a buffer the driver returned without a request; its status
    // from the OVERLAPPED is recorded as retired and the buffer freed.
    if (bytes == 0) {
      {
        std::lock_guard g(lock_);
        retired_.push_back(static_cast<NTSTATUS>(ov->Internal));
      }
      cv_.notify_all();
      CloseHandle(b->answerEvent);
      forget(b);
      delete b;
      continue;
    }
    ++requests_;
    Request request{};
    // The handler works on a copy of the record, with the answer block resolved for kSize bytes,
    // or nullptr when it no longer maps.
    std::memcpy(&request.record, &b->record, sizeof b->record);
    request.answer = static_cast<unsigned char*>(
        nt::TokenResolve(nt::TokenKind::UserAddress, b->record.answerBlock(), 0, DriveRequestAnswer::kSize));
    if (handler_) handler_(request);
    // The answer event is signalled right after the handler, before any extra posts or the
    // reissue.
    SetEvent(b->answerEvent);
    for (ULONG node : request.extraPosts) Post(b->record.deviceObject(), node);
    // Without repostSet the buffer keeps the context the driver left in the record.
    if (request.repostSet) b->record.set_fileContext(request.repostContext);
    // Each round gets a fresh answer event, and the answer block is cleared before the buffer is
    // issued again.
    CloseHandle(b->answerEvent);
    b->answerEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    b->record.set_answerEvent(static_cast<ULONG>(reinterpret_cast<uintptr_t>(b->answerEvent)));
    b->record.set_answerBlock(0);
    // A reissued buffer bumps reposted_ for WaitReposted; one that cannot be reissued is retired
    // with the status in its OVERLAPPED and freed.
    if (Issue(b)) {
      {
        std::lock_guard g(lock_);
        ++reposted_;
      }
      cv_.notify_all();
    } else {
      {
        std::lock_guard g(lock_);
        retired_.push_back(static_cast<NTSTATUS>(b->ov.Internal));
      }
      cv_.notify_all();
      CloseHandle(b->answerEvent);
      forget(b);
      delete b;
    }
  }
}

// Returns false if fewer than n reposts have happened within ms milliseconds; the count covers the
// service's whole life.
bool FakeService::WaitReposted(int n, DWORD ms) {
  std::unique_lock g(lock_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return reposted_ >= n; });
}

// A copy, taken under the lock, of every retired status in the order the workers recorded them.
std::vector<NTSTATUS> FakeService::Retired() {
  std::lock_guard g(lock_);
  return retired_;
}

bool FakeService::WaitRetired(size_t n, DWORD ms) {
  std::unique_lock g(lock_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return retired_.size() >= n; });
}

// ---- FakeDisk ------------------------------------------------------------------------------
void FakeDisk::operator()(Request& request) {
  // The type is recorded before the answer block is checked, so unanswered requests still show up
  // in types.
  const DriveRequestRecord& r = request.record;
  std::lock_guard g(lock);
  types.push_back(r.requestType());
  if (!request.answer) return;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG information = 0;
  auto p = [&](size_t offset) { return r.param(offset); };
  switch (r.requestType()) {
    case ReqDiskRead:
    case ReqDiskWrite: {
      // The offset is two 32-bit parameters, low then high: 0x200 and 1 give 0x100000200.
      ULONGLONG offset = p(DriveRequestRecord::kParam0) | (static_cast<ULONGLONG>(p(DriveRequestRecord::kParam1)) << 32);
      ULONG length = p(DriveRequestRecord::kParam2);
      unsigned char* buffer = request.Buffer(p(DriveRequestRecord::kParam3), length);
      if (!buffer) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // An offset at or past the end fails with end of file; otherwise the transfer is cut to what
      // remains, so the disk never grows.
      if (offset >= bytes.size()) {
        status = STATUS_END_OF_FILE;
        break;
      }
      information = static_cast<ULONG>(std::min<ULONGLONG>(length, bytes.size() - offset));
      if (r.requestType() == ReqDiskRead) std::memcpy(buffer, bytes.data() + offset, information);
      else std::memcpy(bytes.data() + offset, buffer, information);
      break;
    }
    case ReqDiskIoctl: {
      ULONG code = p(DriveRequestRecord::kParam0), in = p(DriveRequestRecord::kParam1),
            out = p(DriveRequestRecord::kParam2);
      ioctls.push_back(code);
      // Input and output share one buffer sized for the larger of the two.
      unsigned char* buffer = request.Buffer(p(DriveRequestRecord::kParam3), std::max(in, out));
      if (!buffer) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // The output: the code's low byte, then the input's first byte when there was input.
      unsigned char first = in ? buffer[0] : 0;
      // The first input byte was saved above because this fill overwrites it. Code 0x123 with 4
      // input bytes starting 0x07 and 8 output bytes gives seven bytes of 0x23, then 0x07.
      std::memset(buffer, static_cast<int>(code & 0xFF), out);
      if (in && out) buffer[out - 1] = first;
      information = out;
      break;
    }
    case ReqScsiCommand: {
      ULONG length = p(DriveRequestRecord::kParam2);
      unsigned char* buffer = request.Buffer(p(DriveRequestRecord::kParam3), length);
      // The second parameter must be 16 and the buffer at least 16 bytes.
      if (!buffer || p(DriveRequestRecord::kParam1) != 16 || length < 16) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // Echo the CDB's operation code, then a counting pattern.
      unsigned char op = buffer[0];
      // Bytes wrap past 255: an operation code of 0xFE gives FE, FF, 00, 01 and so on.
      for (ULONG i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(op + i);
      information = length;
      break;
    }
    case ReqCdRawRead: {
      ULONG length = p(DriveRequestRecord::kParam1);
      unsigned char* buffer = request.Buffer(p(DriveRequestRecord::kParam2), length);
      // The first 16 bytes stay as they came in; the rest repeat byte 0.
      if (!buffer || p(DriveRequestRecord::kParam0) != 16 || length < 16) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // The RAW_READ_INFO's first byte, repeated after it.
      std::memset(buffer + 16, buffer[0], length - 16);
      information = length;
      break;
    }
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Each answered request gets its status and information here.
  DriveRequestAnswer::set_status(request.answer, status);
  DriveRequestAnswer::set_information(request.answer, information);
}

// ---- Application side ------------------------------------------------------------------------
HANDLE OpenPath(const std::u16string& path, NTSTATUS* status) {
  // Opens an existing path only, for read and write, sharing read and write but not delete, with
  // synchronous I/O; the handle is returned only on success.
  nt::UNICODE_STRING name;
  nt::RtlInitUnicodeString(&name, path.c_str());
  nt::OBJECT_ATTRIBUTES attributes;
  nt::InitializeObjectAttributes(&attributes, &name, nt::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  nt::IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS s = nt::NtCreateFile(&h, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &attributes, &iosb,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nt::FILE_OPEN, nt::FILE_SYNCHRONOUS_IO_NONALERT);
  if (status) *status = s;
  return NT_SUCCESS(s) ? h : nullptr;
}

NTSTATUS ReadAt(HANDLE h, void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* bytes) {
  nt::IO_STATUS_BLOCK iosb{};
  // Information is preset and copied out whatever the status, so a caller can tell whether the
  // call set it.
  iosb.Information = 0xdeadf00d;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  NTSTATUS s = nt::NtReadFile(h, &iosb, buffer, length, &at);
  if (bytes) *bytes = iosb.Information;
  return s;
}

// Works like ReadAt at an explicit byte offset; only the buffer's const is cast away.
NTSTATUS WriteAt(HANDLE h, const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* bytes) {
  nt::IO_STATUS_BLOCK iosb{};
  iosb.Information = 0xdeadf00d;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  NTSTATUS s = nt::NtWriteFile(h, &iosb, const_cast<void*>(buffer), length, &at);
  if (bytes) *bytes = iosb.Information;
  return s;
}

// Sends the control code through the handle; Information is reported as in ReadAt.
NTSTATUS Ioctl(HANDLE h, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength, ULONG_PTR* bytes) {
  nt::IO_STATUS_BLOCK iosb{};
  iosb.Information = 0xdeadf00d;
  NTSTATUS s = nt::NtDeviceIoControlFile(h, &iosb, code, in, inLength, out, outLength);
  if (bytes) *bytes = iosb.Information;
  return s;
}

}  // namespace jxtest
