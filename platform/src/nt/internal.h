// Private parts of the kernel emulation shared by its source files.
#pragma once

#include <nt/kernel.h>
#include <win/device.h>
#include <win/file.h>

#include "win/handle_internal.h"

#include <sched.h>

#include <atomic>
#include <deque>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace nt::detail {

using win::detail::AcquireResult;
using win::detail::Waitable;

// One more round of waiting for a spin lock: pauses after a while, then yields the processor.
inline void spin_backoff(unsigned* n) {
  if (++*n > 64) __builtin_ia32_pause();
  if (*n > 1024) sched_yield();
}
// Spin lock over a word (dispatcher states, KSPIN_LOCK).
inline void spin_acquire(std::atomic<uint32_t>& w) {
  for (unsigned n = 0; w.exchange(1, std::memory_order_acquire);) spin_backoff(&n);
}
inline void spin_release(std::atomic<uint32_t>& w) { w.store(0, std::memory_order_release); }

constexpr ULONG kDispatcherSignature = 0x4B444A58;  // "XJDK"
constexpr ULONG kTypeEvent = 1;
constexpr ULONG kTypeSemaphore = 2;
constexpr ULONG kTypeUserObject = 3;  // a user-mode waitable referenced by handle

// The state of a KEVENT or KSEMAPHORE, built in place inside its DISPATCHER_HEADER.
class DispatcherState final : public Waitable {
 public:
  DispatcherState(bool semaphore, bool manual, LONG count, LONG limit)
      : semaphore_(semaphore), manual_(manual), count_(count), limit_(limit) {}
  win::detail::ObjectKind Kind() const override {
    return semaphore_ ? win::detail::ObjectKind::Semaphore : win::detail::ObjectKind::Event;
  }
  std::atomic<uint32_t>& StateWord() override { return word_; }
  AcquireResult TryAcquire() override {
    LockState();
    AcquireResult r = AcquireLocked();
    UnlockState();
    return r;
  }
  bool IsSignalled() override { return count_.load(std::memory_order_acquire) > 0; }
  void LockState() override { spin_acquire(lock_); }
  void UnlockState() override { spin_release(lock_); }
  bool IsSignalledLocked() override { return count_.load(std::memory_order_relaxed) > 0; }
  AcquireResult AcquireLocked() override {
    LONG c = count_.load(std::memory_order_relaxed);
    if (c <= 0) return AcquireResult::NotSignalled;
    if (semaphore_) count_.store(c - 1, std::memory_order_relaxed);
    else if (!manual_) count_.store(0, std::memory_order_relaxed);
    return AcquireResult::Acquired;
  }

  // Events keep 1/0 in count.
  LONG Set(LONG value);      // returns the previous value; wakes waiters when now signalled
  LONG Release(LONG adjustment, bool* exceeded);
  LONG Read() { return count_.load(std::memory_order_acquire); }

 private:
  bool semaphore_;
  bool manual_;
  std::atomic<LONG> count_;
  LONG limit_;
  std::atomic<uint32_t> lock_{0};
  std::atomic<uint32_t> word_{0};
};

// The object body ObReferenceObjectByHandle gives for a user-mode event handle.
struct UserWaitableBody {
  DISPATCHER_HEADER Header;  // Type kTypeUserObject; Body holds a std::shared_ptr<Waitable>
};

// A waitable for any dispatcher object; nullptr when the object is not one.
std::shared_ptr<Waitable> waitable_of(PVOID object);
// Makes body a user-waitable wrapper around object (placement into the header).
void init_user_waitable(UserWaitableBody* body, std::shared_ptr<Waitable> object);
void destroy_user_waitable(UserWaitableBody* body);

// 100 ns timeout of the kernel API to milliseconds for the layer's waits.
DWORD timeout_to_ms(PLARGE_INTEGER timeout);

}  // namespace nt::detail

// ---- Object manager internals --------------------------------------------------------------
namespace nt {

struct OBJECT_TYPE {
  const char* Name;
  void (*Delete)(PVOID body);  // runs when the last reference goes; then the memory is freed
};

namespace detail {

extern OBJECT_TYPE g_file_type, g_device_type, g_driver_type, g_event_type, g_directory_type, g_symlink_type;

// A new object with one reference; the body is zeroed and 16-byte aligned.
PVOID create_object(POBJECT_TYPE type, size_t bodySize);
POBJECT_TYPE type_of(PVOID body);
bool is_object(PVOID body);
// Puts a new object under its full name ("\Device\X"); the namespace holds a reference.
// STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_INVALID.
NTSTATUS insert_named(PVOID body, std::u16string_view fullName);
// Takes the object's name away (nothing when it has none).
void remove_name(PVOID body);
// Walks the namespace. Links are followed (the last component only with followLast). A path that
// goes on below a device stops there: *remaining gets the rest ("\dir\file", or empty).
// The object comes back referenced.
NTSTATUS lookup(std::u16string_view path, bool followLast, PVOID* body, std::u16string* remaining);
// The full name of a named object ("" when unnamed).
std::u16string full_name(PVOID body);
void set_permanent(PVOID body, bool permanent);
// A handle holding one new reference to the object.
HANDLE make_handle(PVOID body, ACCESS_MASK access, bool kernel);
// The object behind a handle of the object manager (referenced), or nullptr.
PVOID reference_handle(HANDLE handle, bool* kernel, ACCESS_MASK* access);

// ---- I/O manager internals ---------------------------------------------------------------
// Sends IRP_MJ_CLEANUP for a file object whose last handle closed (waits when pended).
void send_cleanup(PFILE_OBJECT file);
// Called when a user handle's last close happens and when the file object is deleted.
void delete_file_object(PVOID body);
// The file object behind a device handle (referenced), or nullptr with the last error set.
PFILE_OBJECT reference_file_handle(HANDLE handle);
// Opens a namespace path for a caller; the file object comes back referenced.
NTSTATUS open_file_object(std::u16string path, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                        UCHAR stackFlags, KPROCESSOR_MODE mode, PFILE_OBJECT* file, ULONG_PTR* information,
                        PFILE_OBJECT related = nullptr);

// A request made for a caller outside the drivers (user mode, Nt* calls, the I/O manager
// itself): how its completion reaches the caller.
struct Completion {
  std::mutex lock;
  std::condition_variable cv;
  bool finished = false;         // the I/O manager finished the IRP
  bool issuerReturned = false;   // the issuer went on with the request pending
  bool deliverByIssuer = false;  // finished before the issuer returned, without pending
  bool delivered = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  // Tells the caller (status block, OVERLAPPED, event, port); immediate = finished in the call.
  std::function<void(NTSTATUS status, ULONG_PTR information, bool immediate)> deliver;
};
// Attaches a completion to an IRP the issuer is about to send.
void attach_completion(PIRP irp, std::shared_ptr<Completion> c);
// After IofCallDriver: STATUS_PENDING (wait false and not finished) or the final status.
NTSTATUS after_call(const std::shared_ptr<Completion>& c, bool wait);

// Outstanding IRPs of a file object that came from callers (CancelIoEx cancels them).
void track_irp(PFILE_OBJECT file, PIRP irp);
// Cancels the tracked IRPs for which match is true; returns how many were asked to cancel.
size_t cancel_tracked_irps(PFILE_OBJECT file, const std::function<bool(PIRP)>& match);

}  // namespace detail
}  // namespace nt

namespace nt::detail {

class CompletionPortObject;

struct FileExtra {
  std::recursive_mutex lock;  // recursive: a cancel routine may finish the IRP in the cancelling thread
  std::vector<PIRP> irps;     // outstanding IRPs of callers
  bool created = false;       // IRP_MJ_CREATE succeeded: a close is due at the end
  std::mutex syncLock;        // a synchronous file object carries one request at a time
  std::shared_ptr<CompletionPortObject> port;  // set once, then constant: see portBound
  ULONG_PTR portKey = 0;
  std::atomic<bool> portBound{false};
  PDEVICE_OBJECT volume = nullptr;  // the RAW volume the file was opened on (referenced)
};
struct FileBody {
  FILE_OBJECT file;
  FileExtra extra;
};
inline FileExtra& extra_of(PFILE_OBJECT f) { return reinterpret_cast<FileBody*>(f)->extra; }

// Drops a reference; a last one is dropped by a worker thread (a close IRP must not run inside
// the completion of another request, where the driver may hold its locks).
void dereference_deferred(PVOID object);
// Drops a reference unless it is the last one (then false, nothing changed).
bool dereference_unless_last(PVOID object);

constexpr ULONG kFileNameTag = 0x6D614E46;  // "FNam"

}  // namespace nt::detail

namespace nt::detail {

// An I/O completion port of the user-mode side.
class CompletionPortObject final : public win::detail::KernelObject {
 public:
  struct Packet {
    ULONG_PTR key;
    DWORD bytes;
    win::LPOVERLAPPED overlapped;
    NTSTATUS status;
  };
  win::detail::ObjectKind Kind() const override { return win::detail::ObjectKind::CompletionPort; }
  void OnLastHandleClosed() override;
  // Dropped once the port is closed.
  void Post(const Packet& p);
  // The routine of SetCompletionPortRoutine takes the packet on the calling thread (true), or
  // there is none or it declines (false).
  bool RunRoutine(const Packet& p);
  void SetRoutine(win::CompletionRoutine routine, PVOID context);
  enum class WaitResult { Packet, Timeout, Closed };
  WaitResult Wait(DWORD milliseconds, Packet* out);

  // A thread blocked in Wait. A packet goes straight to the waiter that went idle last (its
  // caches are warm), which then needs no lock to take it: one wake per packet, no herd.
  struct Waiter {
    std::atomic<uint32_t> word{0};  // 0 while waiting; set once a packet or the close is handed over
    Packet packet{};
    bool closed = false;
  };

 private:
  std::mutex lock_;
  std::deque<Packet> queue_;
  std::vector<Waiter*> idle_;  // most recent last
  bool closed_ = false;
  std::atomic<win::CompletionRoutine> routine_{nullptr};
  std::atomic<PVOID> routineContext_{nullptr};
};

// The port a file object's requests complete to (set once by CreateIoCompletionPort).
struct PortBinding {
  std::shared_ptr<CompletionPortObject> port;
  ULONG_PTR key = 0;
};
PortBinding port_of(PFILE_OBJECT file);

// Building caller IRPs (the stack location's FileObject must be set before the buffer setups).
PIRP new_irp_for(PFILE_OBJECT file);
// Sends an IRP to the top of a file object's stack as it stands now, holding that device through
// the call (a failed look completes the IRP with STATUS_INVALID_DEVICE_REQUEST).
NTSTATUS call_related(PFILE_OBJECT file, PIRP irp);
// Describes a caller's buffer for direct I/O; false when the memory is not usable.
bool attach_locked_mdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION op);
// Reads, writes, directory queries: the device's transfer method (buffered, direct, neither).
bool setup_transfer_buffer(PIRP irp, bool write, PVOID buffer, ULONG count);
// Control codes: the code's method.
bool setup_control_buffers(PIRP irp, ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize);
// Frees an IRP that was never sent (with its MDLs and buffer).
void discard_unsent_irp(PIRP irp);
bool bind_port(PFILE_OBJECT file, std::shared_ptr<CompletionPortObject> port, ULONG_PTR key);

}  // namespace nt::detail

namespace nt::detail {

// The RAW volume Windows mounts on a disk or CD without a known file system: opens of such a
// device go to it, it counts them, and answers FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME and
// FSCTL_DISMOUNT_VOLUME; everything else goes on to the disk. A dismounted volume takes no new
// opens: the next open mounts a new one.
// The volume device (referenced) for an open of device; nullptr when device is no disk or CD.
PDEVICE_OBJECT mount_raw_volume(PDEVICE_OBJECT device);
// The disk is being deleted: its volume goes with it (open files keep it alive).
void drop_raw_volume(PDEVICE_OBJECT device);
// Asked when a lock would be refused because other opens hold the disk: the holder that can
// let go (the FUSE bridge: loop mount, raw file) does so before the opens are counted again.
using RawReleaseHook = std::function<void(PDEVICE_OBJECT disk)>;
void set_raw_volume_release_hook(RawReleaseHook hook);
// A lock requested of a driver's own file-system volume: the release hook lets the bridge give
// up what it holds of it first (raw volumes call it themselves).
void before_volume_lock(PDEVICE_OBJECT device);
// Asked when the lock the release hook made room for does not stand (refused after all, or ended
// without a dismount): the holder takes the device up again.
void set_raw_volume_restore_hook(RawReleaseHook hook);

// Host volumes (hostvol.cpp): the file-system device mounted on a host volume device,
// referenced; nullptr for any other device.
PDEVICE_OBJECT host_file_system_of(PDEVICE_OBJECT device);
// The host letter of the file system at the bottom of a device's stack; false when it is none.
bool host_letter_below(PDEVICE_OBJECT device, WCHAR* letter);

// Locks of a driver's own file-system volume as the holders of its folder mounts see them:
// mayLock runs before the lock is passed on (false: they cannot let go, the lock is refused);
// after runs once a lock or unlock has been answered.
struct VolumeLockHooks {
  bool (*mayLock)(PDEVICE_OBJECT device) = nullptr;
  void (*after)(PDEVICE_OBJECT device, ULONG code, NTSTATUS status) = nullptr;
};
void set_volume_lock_hooks(VolumeLockHooks hooks);
bool volume_may_lock(PDEVICE_OBJECT device);
void after_volume_control(PDEVICE_OBJECT device, ULONG code, NTSTATUS status);
// Called when an IRP_MJ_DEVICE_CONTROL request is completed, before any completion routine and
// before its buffered output reaches the caller (one function; nullptr: none).
using ControlCompletionHook = void (*)(PIRP irp);
void set_control_completion_hook(ControlCompletionHook hook);
void observe_control_completion(PIRP irp);

}  // namespace nt::detail
