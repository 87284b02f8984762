// Device I/O from user mode: "\\.\NAME" opens, control requests, reads and writes on devices,
// completion ports and cancellation.
#include "nt/userio.h"
#include "win/file_internal.h"
#include "win/namedobj.h"
#include "nt/internal.h"

#include <win/device.h>
#include <win/sync.h>
#include <win/thread.h>
#include <win/time.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <thread>

namespace nt::detail {

// ==== Completion ports ====================================================================
namespace {

// The word was set under the port's lock; the wake follows outside it.
void wake(CompletionPortObject::Waiter* w) {
  // The waiter may already have seen the word and gone on: a stray wake of a thread's own waiter
  // is harmless, its wait loops on the word.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w->word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// Marks the port closed, drops queued packets and releases every idle waiter with closed set, so
// their Wait calls return Closed; later Post calls are ignored. The futex wakes are issued after
// the lock is released.
void CompletionPortObject::OnLastHandleClosed() {
  std::vector<Waiter*> woken;
  {
    std::lock_guard g(lock_);
    closed_ = true;
    queue_.clear();
    woken.swap(idle_);
    for (Waiter* w : woken) {
      w->closed = true;
      w->word.store(1, std::memory_order_release);
    }
  }
  for (Waiter* w : woken) wake(w);
}

// A waiting thread gets the packet directly: the most recently idle waiter is taken from the back
// of idle_ and its word is set under the lock. With no waiter the packet is queued for the next
// Wait.
void CompletionPortObject::Post(const Packet& p) {
  Waiter* w = nullptr;
  {
    std::lock_guard g(lock_);
    if (closed_) return;
    if (idle_.empty()) {
      queue_.push_back(p);
      return;
    }
    w = idle_.back();
    idle_.pop_back();
    w->packet = p;
    w->word.store(1, std::memory_order_release);
  }
  wake(w);
}

// The context is stored before the routine, and the routine with release order, so a RunRoutine
// that loads the new routine with acquire also sees its context.
void CompletionPortObject::SetRoutine(win::CompletionRoutine routine, PVOID context) {
  routineContext_.store(context, std::memory_order_relaxed);
  routine_.store(routine, std::memory_order_release);
}

// Only successful packets go to the routine. A false result, whether from no routine, a failed
// status or the routine declining, leaves the caller to Post the packet.
bool CompletionPortObject::RunRoutine(const Packet& p) {
  win::CompletionRoutine routine = routine_.load(std::memory_order_acquire);
  if (!routine || !NT_SUCCESS(p.status)) return false;
  return routine(routineContext_.load(std::memory_order_relaxed), p.bytes, p.key, p.overlapped) != FALSE;
}

// A queued packet is taken at once. With none, a zero timeout returns Timeout; otherwise this
// thread's waiter joins idle_ and sleeps on its futex word until Post or close sets it to 1 or the
// deadline passes.
CompletionPortObject::WaitResult CompletionPortObject::Wait(DWORD milliseconds, Packet* out) {
  // One per thread, so that a late wake after a wait ended can only reach this thread's next wait.
  static thread_local Waiter waiter;
  Waiter& w = waiter;
  {
    std::lock_guard g(lock_);
    if (closed_) return WaitResult::Closed;
    if (!queue_.empty()) {
      *out = queue_.front();
      queue_.pop_front();
      return WaitResult::Packet;
    }
    if (milliseconds == 0) return WaitResult::Timeout;
    // The word is reset while the lock is held, before the waiter becomes visible to Post.
    w.word.store(0, std::memory_order_relaxed);
    w.closed = false;
    idle_.push_back(&w);
  }
  // INFINITE waits have no deadline; any other deadline is in tick milliseconds.
  const uint64_t deadline = milliseconds == INFINITE ? UINT64_MAX : win::GetTickCount64() + milliseconds;
  while (w.word.load(std::memory_order_acquire) == 0) {
    timespec left{};
    timespec* timeout = nullptr;
    if (deadline != UINT64_MAX) {
      const uint64_t now = win::GetTickCount64();
      if (now >= deadline) break;
      // The remaining time becomes a relative futex timeout: 1500 ms left gives 1 s and 500000000
      // ns.
      left.tv_sec = static_cast<time_t>((deadline - now) / 1000);
      left.tv_nsec = static_cast<long>((deadline - now) % 1000) * 1000000;
      timeout = &left;
    }
    // The futex sleeps only while the word is still 0, so a store between the load and the call
    // makes it return at once. Spurious returns loop back to the check.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w.word), FUTEX_WAIT_PRIVATE, 0, timeout, nullptr, 0);
  }
  if (w.word.load(std::memory_order_acquire) == 0) {
    // Timed out, unless a packet came in between: the word only changes under the lock.
    std::lock_guard g(lock_);
    if (w.word.load(std::memory_order_relaxed) == 0) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &w));
      return WaitResult::Timeout;
    }
  }
  // closed is read after the word is seen as 1, and close stored the word with release order after
  // setting closed.
  if (w.closed) return WaitResult::Closed;
  *out = w.packet;
  return WaitResult::Packet;
}

namespace {

using win::LPOVERLAPPED;

// Sets the thread's last error and returns false, so callers can return the result as a BOOL
// failure.
bool fail(DWORD error) {
  win::SetLastError(error);
  return false;
}

// Replaces each generic right with the file rights it stands for and keeps all other bits:
// GENERIC_READ alone becomes FILE_GENERIC_READ.
DWORD map_generic(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= win::FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) out |= win::FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) out |= win::FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL) out |= win::FILE_ALL_ACCESS;
  return out;
}

// A set low bit of hEvent asks that the completion skip the port; the event handle is the value
// with that bit cleared.
HANDLE user_event_of(LPOVERLAPPED ov) {
  return ov ? reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t{1}) : nullptr;
}
bool skip_port(LPOVERLAPPED ov) { return ov && (reinterpret_cast<uintptr_t>(ov->hEvent) & 1); }

// Issues a user-mode IRP prepared by the caller (stack location filled) and reports its end the
// Win32 way. The IRP holds the file reference the caller took.
BOOL issue(PFILE_OBJECT file, PIRP irp, LPOVERLAPPED ov, LPDWORD bytes) {
  // Files without FO_SYNCHRONOUS_IO complete asynchronously. They report ERROR_IO_PENDING while
  // the request is pending and signal its end through the event and the port.
  const bool async = !(file->Flags & FO_SYNCHRONOUS_IO);
  PortBinding binding = port_of(file);
  auto c = std::make_shared<Completion>();
  // deliver writes the status and byte count into the OVERLAPPED before signalling, so a thread
  // woken by the event or the port reads final values. A failure seen inside the issuing call is
  // reported only through that call's return value.
  c->deliver = [ov, async, binding](NTSTATUS status, ULONG_PTR information, bool immediate) {
    if (ov) {
      ov->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(status));
      ov->InternalHigh = information;
    }
    if (immediate && NT_ERROR(status)) return;  // reported by the call alone
    if (HANDLE e = user_event_of(ov)) win::SetEvent(e);
    if (async && binding.port && !skip_port(ov)) {
      const CompletionPortObject::Packet packet{binding.key, static_cast<DWORD>(information), ov, status};
      // Inside the issuing call the issuer itself would run the routine: it gets the packet queued.
      if (immediate || !binding.port->RunRoutine(packet)) binding.port->Post(packet);
    }
  };
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  // CancelIo matches requests by the thread id stamped here.
  irp->Tail.Overlay.Thread = reinterpret_cast<PVOID>(static_cast<uintptr_t>(win::GetCurrentThreadId()));
  // CancelIoEx matches requests by this OVERLAPPED pointer.
  irp->Overlay.AsynchronousParameters.UserApcContext = ov;
  if (ov) {
    // The OVERLAPPED reads as pending until deliver overwrites it; GetOverlappedResult polls this
    // field.
    ov->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(STATUS_PENDING));
    ov->InternalHigh = 0;
  }
  attach_completion(irp, c);
  ObReferenceObject(file);  // ours, beyond the IRP's: the lock below lives in the file object
  std::unique_lock serial(extra_of(file).syncLock, std::defer_lock);
  // Synchronous files hold the file's lock for the whole call, so requests on one synchronous file
  // run one at a time.
  if (!async) serial.lock();
  track_irp(file, irp);
  call_related(file, irp);
  NTSTATUS s = after_call(c, !async);
  if (serial.owns_lock()) serial.unlock();
  ObDereferenceObject(file);
  // A pending request leaves bytes unset; its count arrives later in the OVERLAPPED.
  if (s == STATUS_PENDING) return fail(ERROR_IO_PENDING);
  if (bytes) *bytes = static_cast<DWORD>(c->information);
  if (!NT_SUCCESS(s)) return fail(win::RtlNtStatusToDosError(s));
  return TRUE;
}

}  // namespace

// The IRP is sized for the related device's stack; the result is null when the file has no related
// device.
PIRP new_irp_for(PFILE_OBJECT file) {
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
  return device ? IoAllocateIrp(device->StackSize, FALSE) : nullptr;
}

bool attach_locked_mdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION op) {
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (!mdl) return false;
  MmProbeAndLockPages(mdl, UserMode, op);
  // The lock result is read from MmLastProbeStatus, since the probe call itself returns nothing.
  return NT_SUCCESS(MmLastProbeStatus());  // an unlocked MDL is freed with the IRP
}

// Frees everything an IRP that was never sent owns: its MDL chain, any pool buffer it owns, then
// the IRP itself. The file reference is left to the caller.
void discard_unsent_irp(PIRP irp) {
  for (PMDL m = irp->MdlAddress; m;) {
    PMDL next = m->Next;
    IoFreeMdl(m);
    m = next;
  }
  irp->MdlAddress = nullptr;
  if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePool(irp->AssociatedIrp.SystemBuffer);
  IoFreeIrp(irp);
}

// Chooses by the device's flags. Buffered devices get a pool copy, direct devices an MDL over the
// user buffer, and other devices the user pointer itself; a zero count always takes the last path.
// For direct I/O a write locks the pages for reading and a read locks them for writing, since the
// device reads from or writes into them.
bool setup_transfer_buffer(PIRP irp, bool write, PVOID buffer, ULONG count) {
  PFILE_OBJECT file = IoGetNextIrpStackLocation(irp)->FileObject;
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
  if (count && (device->Flags & DO_BUFFERED_IO)) {
    irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, count, 0x66754249);
    if (!irp->AssociatedIrp.SystemBuffer) return false;
    if (write) std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, count);
    else std::memset(irp->AssociatedIrp.SystemBuffer, 0, count);
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (write ? 0 : IRP_INPUT_OPERATION);
    irp->UserBuffer = buffer;
    irp->UserBufferLength = count;
    return true;
  }
  if (count && (device->Flags & DO_DIRECT_IO)) return attach_locked_mdl(irp, buffer, count, write ? IoReadAccess : IoWriteAccess);
  irp->UserBuffer = buffer;
  irp->UserBufferLength = count;
  return true;
}

// Follows the control code's transfer method. METHOD_BUFFERED shares one pool buffer sized for the
// larger side: input 8 and output 32 give 32 bytes, the first 8 copied from in. METHOD_NEITHER
// passes both user pointers through. The direct methods copy the input to pool and lock the output
// in an MDL, for reading under METHOD_IN_DIRECT and for writing otherwise.
bool setup_control_buffers(PIRP irp, ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize) {
  PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
  const ULONG method = METHOD_FROM_CTL_CODE(code);
  if (method == METHOD_BUFFERED) {
    ULONG size = inSize > outSize ? inSize : outSize;
    if (size) {
      auto* system = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, size, 0x66754249));
      if (!system) return false;
      if (inSize) std::memcpy(system, in, inSize);
      std::memset(system + inSize, 0, size - inSize);  // no stale pool bytes reach the caller
      irp->AssociatedIrp.SystemBuffer = system;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outSize ? IRP_INPUT_OPERATION : 0);
    }
    // UserBuffer keeps the caller's output address even when a system buffer is used.
    irp->UserBuffer = out;
    irp->UserBufferLength = outSize;
    return true;
  }
  if (method == METHOD_NEITHER) {
    loc->Parameters.DeviceIoControl.Type3InputBuffer = in;
    irp->UserBuffer = out;
    irp->UserBufferLength = outSize;
    return true;
  }
  if (inSize) {
    irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, inSize, 0x66754249);
    if (!irp->AssociatedIrp.SystemBuffer) return false;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inSize);
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  }
  return !outSize || attach_locked_mdl(irp, out, outSize, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
}

// Called by CreateFileW for "\\.\NAME".
HANDLE open_device_handle(std::u16string_view name, DWORD desiredAccess, DWORD share, DWORD disposition, DWORD flags) {
  std::u16string path = u"\\??\\";
  path += name.substr(4);
  ULONG ntDisposition;
  switch (disposition) {
    case win::CREATE_NEW: ntDisposition = FILE_CREATE; break;
    case win::CREATE_ALWAYS: ntDisposition = FILE_OVERWRITE_IF; break;
    case win::OPEN_ALWAYS: ntDisposition = FILE_OPEN_IF; break;
    case win::TRUNCATE_EXISTING: ntDisposition = FILE_OVERWRITE; break;
    // Any other disposition, including OPEN_EXISTING, opens an existing file.
    default: ntDisposition = FILE_OPEN; break;
  }
  ULONG options = 0;
  // Without FILE_FLAG_OVERLAPPED a synchronous file is requested.
  if (!(flags & win::FILE_FLAG_OVERLAPPED)) options |= FILE_SYNCHRONOUS_IO_NONALERT;
  if (flags & win::FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
  if (flags & win::FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
  if (flags & win::FILE_FLAG_DELETE_ON_CLOSE) options |= FILE_DELETE_ON_CLOSE;
  // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
  if (!(flags & win::FILE_FLAG_BACKUP_SEMANTICS)) options |= FILE_NON_DIRECTORY_FILE;
  ACCESS_MASK access = map_generic(desiredAccess);
  PFILE_OBJECT file;
  NTSTATUS s = open_file_object(path, access, share, ntDisposition, options, 0, UserMode, &file, nullptr);
  if (!NT_SUCCESS(s)) {
    // A name that resolves to something other than the expected object type is reported as file
    // not found.
    win::SetLastError(s == STATUS_OBJECT_TYPE_MISMATCH ? ERROR_FILE_NOT_FOUND : win::RtlNtStatusToDosError(s));
    return INVALID_HANDLE_VALUE;
  }
  // The handle holds its own reference, so the open's reference is dropped either way. A failed
  // handle allocation returns INVALID_HANDLE_VALUE.
  HANDLE h = make_handle(file, access, false);
  ObDereferenceObject(file);
  if (!h) return INVALID_HANDLE_VALUE;
  win::SetLastError(ERROR_SUCCESS);
  return h;
}

// Plain files bound to a port: keyed by the object, with a weak reference telling a live object
// from a new one at a reused address.
namespace {
struct FileBinding {
  std::weak_ptr<win::detail::KernelObject> file;
  std::shared_ptr<CompletionPortObject> port;
  ULONG_PTR key;
};
std::mutex& bindings_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<win::detail::KernelObject*, FileBinding>& bindings() {
  static auto* m = new std::map<win::detail::KernelObject*, FileBinding>;
  return *m;
}
}  // namespace

// Expired entries are pruned first, so a new object at a reused address binds afresh. A file
// already bound to a port while still alive is refused with false.
bool bind_file_port(const std::shared_ptr<win::detail::KernelObject>& file, std::shared_ptr<CompletionPortObject> port,
                  ULONG_PTR key) {
  std::lock_guard g(bindings_lock());
  std::erase_if(bindings(), [](const auto& e) { return e.second.file.expired(); });
  // operator[] inserts an empty entry, whose weak pointer counts as expired.
  auto& b = bindings()[file.get()];
  if (!b.file.expired()) return false;
  b = FileBinding{file, std::move(port), key};
  return true;
}

// Sets the OVERLAPPED event, then posts to the bound port. Nothing is posted when the object has
// expired or has no binding, or when the event's low bit asks to skip the port. The port is copied
// out so that Post runs without bindings_lock.
void signal_file_completion(win::detail::KernelObject* file, LPOVERLAPPED ov, NTSTATUS status, DWORD bytes) {
  if (HANDLE e = user_event_of(ov)) win::SetEvent(e);
  std::shared_ptr<CompletionPortObject> port;
  ULONG_PTR key = 0;
  {
    std::lock_guard g(bindings_lock());
    auto it = bindings().find(file);
    if (it != bindings().end() && !it->second.file.expired()) {
      port = it->second.port;
      key = it->second.key;
    }
  }
  if (port && !skip_port(ov)) port->Post({key, bytes, ov, status});
}

// lookup_handle may change the last error, so the error is saved and restored; callers then report
// their own errors.
bool is_device_handle(HANDLE handle) {
  DWORD error = win::GetLastError();
  auto object = win::detail::lookup_handle(handle);
  win::SetLastError(error);
  return object && object->Kind() == win::detail::ObjectKind::Device;
}

// Reads or writes through an IRP. Asynchronous files require an OVERLAPPED, whose Offset and
// OffsetHigh give the byte offset; synchronous calls without one use the file's current offset.
// Every early failure drops the file reference; once issued, the IRP holds it.
BOOL device_transfer(HANDLE handle, bool write, PVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov) {
  if (done) *done = 0;
  PFILE_OBJECT file = reference_file_handle(handle);
  if (!file) return FALSE;
  if (!(file->Flags & FO_SYNCHRONOUS_IO) && !ov) {
    ObDereferenceObject(file);
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (count && !buffer) {
    ObDereferenceObject(file);
    return fail(ERROR_NOACCESS);
  }
  PIRP irp = new_irp_for(file);
  if (!irp) {
    ObDereferenceObject(file);
    return fail(ERROR_NO_SYSTEM_RESOURCES);
  }
  PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
  loc->MajorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
  loc->FileObject = file;
  // The Read parameters serve writes too; the Read and Write parameter structures share one
  // layout.
  loc->Parameters.Read.Length = count;
  loc->Parameters.Read.ByteOffset.QuadPart =
      ov ? static_cast<LONGLONG>((static_cast<ULONGLONG>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset)
         : file->CurrentByteOffset.QuadPart;
  irp->Flags = write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
  if (!setup_transfer_buffer(irp, write, buffer, count)) {
    discard_unsent_irp(irp);
    ObDereferenceObject(file);
    return fail(ERROR_NOACCESS);
  }
  return issue(file, irp, ov, done);
}

}  // namespace nt::detail

namespace win {

using namespace nt;
using nt::detail::CompletionPortObject;

// Non-device handles are first offered to served_drive_control, and when it takes the request its
// served value is returned. Device handles get an IRP_MJ_DEVICE_CONTROL request whose buffers
// follow the code's transfer method.
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED ov) {
  if (bytesReturned) *bytesReturned = 0;
  BOOL served = FALSE;
  if (!nt::detail::is_device_handle(handle) &&
      win::detail::served_drive_control(handle, code, in, inSize, out, outSize, bytesReturned, ov, &served))
    return served;
  PFILE_OBJECT file = nt::detail::reference_file_handle(handle);
  if (!file) return FALSE;
  // drop releases the file reference and sets the error on each early failure.
  auto drop = [&](DWORD error) {
    ObDereferenceObject(file);
    SetLastError(error);
    return FALSE;
  };
  if (!(file->Flags & FO_SYNCHRONOUS_IO) && !ov) return drop(ERROR_INVALID_PARAMETER);
  if ((inSize && !in) || (outSize && !out)) return drop(ERROR_NOACCESS);
  PIRP irp = nt::detail::new_irp_for(file);
  if (!irp) return drop(ERROR_NO_SYSTEM_RESOURCES);
  PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
  loc->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  loc->FileObject = file;
  loc->Parameters.DeviceIoControl.IoControlCode = code;
  loc->Parameters.DeviceIoControl.InputBufferLength = inSize;
  loc->Parameters.DeviceIoControl.OutputBufferLength = outSize;
  if (!nt::detail::setup_control_buffers(irp, code, in, inSize, out, outSize)) {
    nt::detail::discard_unsent_irp(irp);
    return drop(ERROR_NOACCESS);
  }
  return nt::detail::issue(file, irp, ov, bytesReturned);
}

// With INVALID_HANDLE_VALUE the call only creates a port, and passing an existing port then is
// invalid. Otherwise the file is bound with key to the existing port or to a new one: device
// handles through bind_port, other file handles through bind_file_port. A new port whose binding
// fails is closed again.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD) {
  std::shared_ptr<CompletionPortObject> port;
  if (existingPort) {
    port = win::detail::lookup_handle_as<CompletionPortObject>(existingPort, win::detail::ObjectKind::CompletionPort);
    if (!port) return nullptr;
  }
  if (file == INVALID_HANDLE_VALUE) {
    if (existingPort) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    HANDLE h = win::detail::alloc_handle(std::make_shared<CompletionPortObject>());
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  }
  PFILE_OBJECT f = nullptr;
  std::shared_ptr<win::detail::KernelObject> plain;
  if (nt::detail::is_device_handle(file)) {
    f = nt::detail::reference_file_handle(file);
  } else {
    plain = win::detail::lookup_handle_as<win::detail::KernelObject>(file, win::detail::ObjectKind::File);
  }
  // Neither lookup succeeded, so the handle is unknown or of an unsupported kind.
  if (!f && !plain) return nullptr;
  HANDLE result = existingPort;
  if (!port) {
    port = std::make_shared<CompletionPortObject>();
    result = win::detail::alloc_handle(port);
    if (!result) {
      if (f) ObDereferenceObject(f);
      return nullptr;
    }
  }
  bool bound;
  if (f) {
    bound = nt::detail::bind_port(f, port, key);
    ObDereferenceObject(f);
  } else {
    bound = nt::detail::bind_file_port(plain, port, key);
  }
  if (!bound) {
    if (!existingPort) CloseHandle(result);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return result;
}

// A packet with a failed status still fills bytes, key and overlapped but returns FALSE with the
// mapped error. A timeout or a closed port returns FALSE with *overlapped left null.
BOOL GetQueuedCompletionStatus(HANDLE completionPort, LPDWORD bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds) {
  if (!bytes || !key || !overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *overlapped = nullptr;
  auto port = win::detail::lookup_handle_as<CompletionPortObject>(completionPort, win::detail::ObjectKind::CompletionPort);
  if (!port) return FALSE;
  CompletionPortObject::Packet p{};
  switch (port->Wait(milliseconds, &p)) {
    case CompletionPortObject::WaitResult::Timeout:
      SetLastError(WAIT_TIMEOUT);
      return FALSE;
    case CompletionPortObject::WaitResult::Closed:
      SetLastError(ERROR_ABANDONED_WAIT_0);
      return FALSE;
    case CompletionPortObject::WaitResult::Packet:
      break;
  }
  *bytes = p.bytes;
  *key = p.key;
  *overlapped = p.overlapped;
  if (!NT_SUCCESS(p.status)) {
    SetLastError(RtlNtStatusToDosError(p.status));
    return FALSE;
  }
  return TRUE;
}

BOOL SetCompletionPortRoutine(HANDLE completionPort, CompletionRoutine routine, PVOID context) {
  auto port = win::detail::lookup_handle_as<CompletionPortObject>(completionPort, win::detail::ObjectKind::CompletionPort);
  if (!port) return FALSE;
  port->SetRoutine(routine, context);
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE completionPort, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  auto port = win::detail::lookup_handle_as<CompletionPortObject>(completionPort, win::detail::ObjectKind::CompletionPort);
  if (!port) return FALSE;
  // Posted packets always carry STATUS_SUCCESS, and Post does not run the port's routine.
  port->Post({key, bytes, overlapped, STATUS_SUCCESS});
  return TRUE;
}

namespace {
// Cancels the file's tracked requests that match; ERROR_NOT_FOUND when none did.
BOOL cancel(HANDLE file, const std::function<bool(PIRP)>& match) {
  PFILE_OBJECT f = nt::detail::reference_file_handle(file);
  if (!f) return FALSE;
  size_t n = nt::detail::cancel_tracked_irps(f, match);
  ObDereferenceObject(f);
  if (n == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  // A null overlapped cancels every tracked request on the file.
  return cancel(file, [overlapped](PIRP irp) {
    return !overlapped || irp->Overlay.AsynchronousParameters.UserApcContext == overlapped;
  });
}

BOOL CancelIo(HANDLE file) {
  // Matches the thread id that issue stamped into each request.
  PVOID me = reinterpret_cast<PVOID>(static_cast<uintptr_t>(GetCurrentThreadId()));
  return cancel(file, [me](PIRP irp) { return irp->Tail.Overlay.Thread == me; });
}

// The handle is not used; the status comes from ov->Internal. When waiting, the call first waits
// on the OVERLAPPED's event, then polls every millisecond until the status is no longer pending,
// which also covers requests without an event.
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto pending = [&] {
    return static_cast<NTSTATUS>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE)) == STATUS_PENDING;
  };
  if (pending()) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (HANDLE e = nt::detail::user_event_of(ov)) WaitForSingleObject(e, INFINITE);
    while (pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // bytes is filled even when the status is a failure.
  if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
  NTSTATUS s = static_cast<NTSTATUS>(ov->Internal);
  if (!NT_SUCCESS(s)) {
    SetLastError(RtlNtStatusToDosError(s));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
