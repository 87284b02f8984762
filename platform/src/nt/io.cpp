// The I/O manager: driver and device objects, stacks, IRPs, completion and cancellation,
// cancel-safe queues, share access.
#include "nt/internal.h"

#include <win/string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <thread>

namespace nt {

namespace detail {

namespace {

// Device object and its extension sit together at the start of one object body; IoCreateDevice
// places the driver's device extension right after them, at an offset rounded up to 16 bytes.
struct DeviceBody {
  DEVICE_OBJECT device;
  DEVOBJ_EXTENSION extension;
};
// Rounds up to the next multiple of 16, for example 40 becomes 48 and 48 stays 48.
constexpr size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }

// Every request finds its device's top through it: walks share the lock.
std::shared_mutex& io_lock() {
  // The lock is allocated once and never deleted, so it stays usable during process exit.
  static std::shared_mutex* m = new std::shared_mutex;
  return *m;
}

// Number of IRPs from IoAllocateIrp not yet released by IoFreeIrp; IoLiveIrpCount reports it.
std::atomic<ULONG> g_irps{0};

// ---- Deferred dereferences -----------------------------------------------------------------
struct Deferred {
  std::mutex lock;
  std::condition_variable cv;
  // Objects waiting for their dereference on the worker thread, guarded by lock.
  std::deque<PVOID> queue;
  // Set when the worker thread is started, so dereference_deferred starts at most one worker.
  bool running = false;
};
Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}

// Runs forever on a detached thread. The lock is dropped around each ObDereferenceObject so
// producers are not blocked meanwhile, and a dereference that leads back into dereference_deferred
// does not wait on a lock this thread holds.
void deferred_worker() {
  Deferred& d = deferred();
  std::unique_lock g(d.lock);
  for (;;) {
    d.cv.wait(g, [&] { return !d.queue.empty(); });
    PVOID object = d.queue.front();
    d.queue.pop_front();
    g.unlock();
    ObDereferenceObject(object);
    g.lock();
  }
}

}  // namespace

// When dereference_unless_last returns true the work is done on the caller's thread; otherwise the
// object is queued and the worker thread performs the dereference.
void dereference_deferred(PVOID object) {
  if (dereference_unless_last(object)) return;
  Deferred& d = deferred();
  std::lock_guard g(d.lock);
  d.queue.push_back(object);
  if (!d.running) {
    d.running = true;
    // The worker is started lazily under d.lock when the first object is queued, then detached.
    std::thread(deferred_worker).detach();
  }
  d.cv.notify_one();
}

// The IRP owns a heap box holding the shared pointer; take_completion reclaims and deletes it when
// the IRP finishes.
void attach_completion(PIRP irp, std::shared_ptr<Completion> c) {
  irp->IoManagerContext = new std::shared_ptr<Completion>(std::move(c));
}

namespace {

// Returns null when nothing was attached. The field is cleared before the box is deleted, so a
// second call also returns null.
std::shared_ptr<Completion> take_completion(PIRP irp) {
  auto* holder = static_cast<std::shared_ptr<Completion>*>(irp->IoManagerContext);
  if (!holder) return nullptr;
  irp->IoManagerContext = nullptr;
  std::shared_ptr<Completion> c = std::move(*holder);
  delete holder;
  return c;
}

// Records the result and decides who delivers it, in a handshake with after_call. If the issuer
// has already returned from its call, or a driver returned pending, delivery happens here on the
// completing thread with false as the last argument. Otherwise deliverByIssuer is set and
// after_call delivers later on the issuer's thread.
void finish_completion(const std::shared_ptr<Completion>& c, NTSTATUS status, ULONG_PTR information,
                       bool pendingReturned) {
  bool async;
  {
    std::lock_guard g(c->lock);
    c->finished = true;
    c->status = status;
    c->information = information;
    async = c->issuerReturned || pendingReturned;
    c->deliverByIssuer = !async;
  }
  if (!async) return;
  // The callback runs without c->lock held, so it may block or take the lock itself; only
  // afterwards is delivered set and any waiting issuer woken.
  if (c->deliver) c->deliver(status, information, false);
  std::lock_guard g(c->lock);
  c->delivered = true;
  c->cv.notify_all();
}

}  // namespace

// Called by the issuer after handing the IRP down. If the IRP finished synchronously, the issuer
// delivers here with true and returns the real status. If it is still running, issuerReturned
// makes finish_completion deliver instead. Without wait the result is STATUS_PENDING; with wait
// this blocks until delivered.
NTSTATUS after_call(const std::shared_ptr<Completion>& c, bool wait) {
  std::unique_lock g(c->lock);
  if (c->finished && c->deliverByIssuer && !c->delivered) {
    c->delivered = true;
    NTSTATUS s = c->status;
    ULONG_PTR info = c->information;
    g.unlock();
    if (c->deliver) c->deliver(s, info, true);
    return s;
  }
  // Marked only while unfinished: once finished, finish_completion has already chosen who
  // delivers.
  if (!c->finished) c->issuerReturned = true;
  if (!wait) return STATUS_PENDING;
  c->cv.wait(g, [&] { return c->delivered; });
  return c->status;
}

// Records the IRP against the file so cancel_tracked_irps can find it. untrack_irp looks it up
// again through Tail.Overlay.OriginalFileObject, so only IRPs whose original file is this file are
// removed at finish.
void track_irp(PFILE_OBJECT file, PIRP irp) {
  FileExtra& x = extra_of(file);
  std::lock_guard g(x.lock);
  x.irps.push_back(irp);
}

namespace {
// Does nothing for an IRP without an original file or one not in the list.
void untrack_irp(PIRP irp) {
  PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
  if (!file) return;
  FileExtra& x = extra_of(file);
  std::lock_guard g(x.lock);
  auto it = std::find(x.irps.begin(), x.irps.end(), irp);
  if (it != x.irps.end()) x.irps.erase(it);
}
}  // namespace

// Matches are collected first because IoCancelIrp can complete an IRP at once, and finishing it
// erases it from x.irps during the loop. The count returned includes matches that were already
// finished and skipped.
size_t cancel_tracked_irps(PFILE_OBJECT file, const std::function<bool(PIRP)>& match) {
  FileExtra& x = extra_of(file);
  std::lock_guard g(x.lock);
  std::vector<PIRP> candidates;
  for (PIRP irp : x.irps)
    if (match(irp)) candidates.push_back(irp);
  for (PIRP irp : candidates) {
    // Still outstanding? (An earlier cancel in this loop may have finished it.)
    if (std::find(x.irps.begin(), x.irps.end(), irp) == x.irps.end()) continue;
    IoCancelIrp(irp);
  }
  return candidates.size();
}

}  // namespace detail

using namespace detail;

// ==== Driver and device objects ===========================================================
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  // A null driver or null output pointer is rejected before anything is created.
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  // Body layout is the DeviceBody, padding up to head, then extensionSize bytes of device
  // extension; for example a 200-byte DeviceBody gives an extension at offset 208.
  size_t head = round16(sizeof(DeviceBody));
  PVOID body = create_object(&g_device_type, head + extensionSize);
  auto* b = static_cast<DeviceBody*>(body);
  PDEVICE_OBJECT d = &b->device;
  d->Type = IO_TYPE_DEVICE;
  // Size is a USHORT, so bodies larger than 0xFFFF bytes record 0xFFFF.
  d->Size = static_cast<USHORT>(std::min<size_t>(head + extensionSize, 0xFFFF));
  d->DriverObject = driver;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d->Characteristics = characteristics;
  d->DeviceType = type;
  // A lone device needs one stack location; attaching raises this to the lower device's count plus
  // one.
  d->StackSize = 1;
  d->SectorSize = 512;
  d->DeviceExtension = extensionSize ? static_cast<char*>(body) + head : nullptr;
  d->DeviceObjectExtension = &b->extension;
  b->extension.DeviceObject = d;
  // Name length is in bytes and is halved to get characters. If insertion fails the object is
  // dereferenced, *device stays null and the driver's list is untouched.
  if (name && name->Buffer && name->Length) {
    NTSTATUS s = insert_named(body, std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR)));
    if (!NT_SUCCESS(s)) {
      ObDereferenceObject(body);
      return s;
    }
    d->Flags |= DO_DEVICE_HAS_NAME;
  }
  {
    // Inserted at the head of the driver's device list under the exclusive lock, so the newest
    // device comes first.
    std::lock_guard g(io_lock());
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
  }
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  if (!device) return;
  drop_raw_volume(device);
  {
    std::lock_guard g(io_lock());
    // A device already marked for deletion is left alone, so a second delete does not unlink it or
    // drop the creation reference again. The mark also makes attach refuse it as a stack top.
    if (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) return;
    device->DeviceObjectExtension->ExtensionFlags |= DOE_DELETE_PENDING;
    // Walks pointer to pointer so the head of the list and inner links are unlinked the same way.
    for (PDEVICE_OBJECT* p = &device->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == device) {
        *p = device->NextDevice;
        break;
      }
    }
    device->NextDevice = nullptr;
  }
  remove_name(device);
  ObDereferenceObject(device);  // the creation reference; open files and references keep it
}

// Follows AttachedDevice links to the top of the stack under the shared lock; null in gives null
// out, and no reference is taken.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  std::shared_lock g(io_lock());
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// The reference is taken before the shared lock is released, so the top device cannot be deleted
// between finding and using it; the caller must dereference it.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  std::shared_lock g(io_lock());
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  if (device) ObReferenceObject(device);
  return device;
}

// Attaches source above the current top of target's stack, not necessarily above target itself.
// Refuses when the top is marked for deletion or already is source. Source takes the top's
// alignment and sector size, and one more stack location: a top with StackSize 2 gives source 3.
NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT source, PDEVICE_OBJECT target, PDEVICE_OBJECT* attachedTo) {
  if (!source || !target) return STATUS_INVALID_PARAMETER;
  std::lock_guard g(io_lock());
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  if (top->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING || top == source) {
    if (attachedTo) *attachedTo = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  top->AttachedDevice = source;
  source->DeviceObjectExtension->AttachedTo = top;
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  source->AlignmentRequirement = top->AlignmentRequirement;
  source->SectorSize = top->SectorSize;
  if (attachedTo) *attachedTo = top;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  PDEVICE_OBJECT lower = nullptr;
  // Returns the device attached to, or null on any failure.
  return NT_SUCCESS(IoAttachDeviceToDeviceStackSafe(source, target, &lower)) ? lower : nullptr;
}

// target is the lower device; both directions of the link are cleared, while the upper device
// keeps its StackSize.
void IoDetachDevice(PDEVICE_OBJECT target) {
  if (!target) return;
  std::lock_guard g(io_lock());
  if (PDEVICE_OBJECT above = target->AttachedDevice) above->DeviceObjectExtension->AttachedTo = nullptr;
  target->AttachedDevice = nullptr;
}

namespace {
PDEVICE_OBJECT related_base(PFILE_OBJECT file) {
  // A file on a mounted volume reaches the volume's device through its Vpb; otherwise the file's
  // own device is used.
  return file->Vpb && file->Vpb->DeviceObject ? file->Vpb->DeviceObject : file->DeviceObject;
}
}  // namespace

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file) {
  if (!file) return nullptr;
  return IoGetAttachedDevice(related_base(file));
}

namespace detail {
NTSTATUS call_related(PFILE_OBJECT file, PIRP irp) {
  // The top device is referenced across the call so it stays alive while its driver runs.
  PDEVICE_OBJECT top = file ? IoGetAttachedDeviceReference(related_base(file)) : nullptr;
  // Without a file or device the IRP is still completed here, so the caller never has to free it
  // on this path.
  if (!top) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS s = IofCallDriver(top, irp);
  ObDereferenceObject(top);
  return s;
}
}  // namespace detail

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  if (!name || !name->Buffer) return nullptr;
  // Matches whole names only; any other name yields null.
  std::u16string_view n(name->Buffer, name->Length / sizeof(WCHAR));
  if (n == u"IoAttachDeviceToDeviceStackSafe") return reinterpret_cast<PVOID>(&IoAttachDeviceToDeviceStackSafe);
  if (n == u"IoAttachDeviceToDeviceStack") return reinterpret_cast<PVOID>(&IoAttachDeviceToDeviceStack);
  return nullptr;
}

// ==== IRPs ================================================================================
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  // At least one stack location is always allocated; the second argument is ignored.
  if (stackSize < 1) stackSize = 1;
  // Stack locations live right after the IRP in the same zeroed block.
  size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
  if (!irp) return nullptr;
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(std::min<size_t>(bytes, 0xFFFF));
  irp->StackCount = stackSize;
  // Location numbers count down from StackCount to 1. Starting one past the end means
  // IofCallDriver's first advance lands on the last location: with stackSize 3, CurrentLocation
  // starts at 4 and the first driver sees location 3.
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  InitializeListHead(&irp->ThreadListEntry);
  g_irps.fetch_add(1);
  return irp;
}

void IoFreeIrp(PIRP irp) {
  if (!irp) return;
  irp->Type = 0;
  std::free(irp);
  g_irps.fetch_sub(1);
}

ULONG IoLiveIrpCount() { return g_irps.load(); }

// Parameters go into the next stack location, the one the first driver sees once IofCallDriver
// advances.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
  if (!device) return nullptr;
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = ioStatus;
  irp->UserEvent = event;
  PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
  loc->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  loc->Parameters.DeviceIoControl.IoControlCode = code;
  loc->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  loc->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // One system buffer serves both directions: input 16 and output 64 gives a 64-byte buffer
      // with 16 bytes copied in. With both lengths zero no buffer or flags are set.
      ULONG size = std::max(inputLength, outputLength);
      if (size) {
        irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, 0x66754249 /*IBuf*/);
        if (!irp->AssociatedIrp.SystemBuffer) {
          IoFreeIrp(irp);
          return nullptr;
        }
        if (input && inputLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
        // IRP_INPUT_OPERATION makes finish_irp copy the result back to the caller's output buffer
        // before the system buffer is freed.
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (output && outputLength ? IRP_INPUT_OPERATION : 0);
      }
      irp->UserBuffer = output;
      irp->UserBufferLength = outputLength;
      break;
    }
    case METHOD_IN_DIRECT:
    // Input is copied into a system buffer while output is described by an MDL built for the IRP;
    // finish_irp frees every MDL left on MdlAddress.
    case METHOD_OUT_DIRECT:
      if (input && inputLength) {
        irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, inputLength, 0x66754249);
        if (!irp->AssociatedIrp.SystemBuffer) {
          IoFreeIrp(irp);
          return nullptr;
        }
        std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (output && outputLength) {
        PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
        if (mdl) MmBuildMdlForNonPagedPool(mdl);
      }
      break;
    default:
      // Any other method passes the caller's raw pointers through untouched.
      loc->Parameters.DeviceIoControl.Type3InputBuffer = input;
      irp->UserBuffer = output;
      break;
  }
  return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  // A location of 1 or less means there is no lower location to advance into, so the IRP is failed
  // instead of dispatched.
  if (irp->CurrentLocation <= 1) {
    std::fprintf(stderr, "jxplatform: IofCallDriver with no stack location left (irp %p)\n", static_cast<void*>(irp));
    irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    if (irp->CurrentLocation <= irp->StackCount) IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
  }
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  loc->DeviceObject = device;
  // Nonzero only for user file-system control requests, the one case that carries an FSCTL code.
  const ULONG fsCode = loc->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && loc->MinorFunction == IRP_MN_USER_FS_REQUEST
                           ? loc->Parameters.FileSystemControl.FsControlCode
                           : 0;
  // A lock request first notifies the volume code, which may veto it; a vetoed request is
  // completed here and never reaches the driver.
  if (fsCode == FSCTL_LOCK_VOLUME) {
    detail::before_volume_lock(device);
    if (!detail::volume_may_lock(device)) {
      irp->IoStatus.Status = STATUS_ACCESS_DENIED;
      irp->IoStatus.Information = 0;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      detail::after_volume_control(device, fsCode, STATUS_ACCESS_DENIED);
      return STATUS_ACCESS_DENIED;
    }
  }
  PDRIVER_DISPATCH fn = device->DriverObject->MajorFunction[loc->MajorFunction];
  // The device lives through the call, even when it is detached and deleted meanwhile.
  ObReferenceObject(device);
  NTSTATUS s = fn(device, irp);
  // Lock and unlock outcomes are reported with the dispatch routine's return value, which may be
  // STATUS_PENDING.
  if (fsCode == FSCTL_LOCK_VOLUME || fsCode == FSCTL_UNLOCK_VOLUME) detail::after_volume_control(device, fsCode, s);
  ObDereferenceObject(device);
  return s;
}

namespace {

// MdlAddress is cleared before the chain is walked; pages still locked are unlocked before each
// MDL is freed.
void free_mdls(PIRP irp) {
  PMDL mdl = irp->MdlAddress;
  irp->MdlAddress = nullptr;
  while (mdl) {
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
}

// What the I/O manager does once every completion routine has run.
void finish_irp(PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  // Buffered results are copied back only on success or warning, never on an error status.
  if (irp->Flags & IRP_BUFFERED_IO) {
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer &&
        irp->AssociatedIrp.SystemBuffer) {
      ULONG_PTR n = irp->IoStatus.Information;
      // Bytes reported beyond the caller's buffer are clamped: Information 100 with a 64-byte
      // buffer copies 64 and stores 64, which the user IOSB below then sees.
      if (n > irp->UserBufferLength) {
        std::fprintf(stderr, "jxplatform: IRP completed with %zu bytes for a %u-byte buffer\n",
                     static_cast<size_t>(n), irp->UserBufferLength);
        n = irp->UserBufferLength;
        irp->IoStatus.Information = n;
      }
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePool(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  free_mdls(irp);
  if (irp->UserIosb) {
    irp->UserIosb->Status = status;
    irp->UserIosb->Information = irp->IoStatus.Information;
  }
  // Everything needed afterwards is read out now, since the IRP memory is gone after IoFreeIrp.
  PKEVENT event = irp->UserEvent;
  PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
  untrack_irp(irp);
  std::shared_ptr<Completion> c = take_completion(irp);
  ULONG_PTR information = irp->IoStatus.Information;
  bool pendingReturned = irp->PendingReturned;
  // Freed before anyone learns of the end: a caller woken below may look for leaks at once.
  IoFreeIrp(irp);
  if (c) finish_completion(c, status, information, pendingReturned);
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  // The file is released through dereference_deferred, so a last reference is handled on the
  // worker thread rather than on the completing thread.
  if (file) dereference_deferred(file);
}

}  // namespace

void IofCompleteRequest(PIRP irp, CCHAR) {
  // Type is zeroed when an IRP is freed, and a location beyond StackCount + 1 means the unwind has
  // already passed the top.
  if (irp->Type != IO_TYPE_IRP || irp->CurrentLocation > irp->StackCount + 1)
    KeBugCheckEx(0x44, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);  // completed twice
  // A completion must carry a final status, so STATUS_PENDING is replaced by
  // STATUS_INTERNAL_ERROR.
  if (irp->IoStatus.Status == STATUS_PENDING) {
    std::fprintf(stderr, "jxplatform: IRP %p completed with STATUS_PENDING\n", static_cast<void*>(irp));
    irp->IoStatus.Status = STATUS_INTERNAL_ERROR;
  }
  if (IoSetCancelRoutine(irp, nullptr))
    std::fprintf(stderr, "jxplatform: IRP %p completed with a cancel routine set\n", static_cast<void*>(irp));
  if (irp->CurrentLocation <= irp->StackCount &&
      IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
    detail::observe_control_completion(irp);
  // Unwinds from the current location toward the top. Each location's routine is cleared before
  // use so it runs at most once, even if a later completion of this IRP resumes the loop.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
    PVOID context = loc->Context;
    UCHAR control = loc->Control;
    loc->CompletionRoutine = nullptr;
    loc->Context = nullptr;
    loc->Control = 0;
    NTSTATUS status = irp->IoStatus.Status;
    // Runs on success or error according to the control bits, and also when the IRP is cancelled
    // and cancel was requested, whatever the status.
    bool call = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                            (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                            (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL)));
    // The unwind moves up before the routine runs: with StackCount 2, completing at location 1
    // moves to 2, and the routine gets location 2's device.
    IoSkipCurrentIrpStackLocation(irp);
    if (call) {
      // The routine belongs to the driver one location up (none above the top: the issuer).
      PDEVICE_OBJECT device =
          irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
      // The routine now owns the IRP; a later IofCompleteRequest resumes the unwind from the
      // current location.
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // Without a routine the pending mark is carried up, so the next location reports
      // PendingReturned in turn.
      IoMarkIrpPending(irp);
    }
  }
  finish_irp(irp);
}

// ==== Cancellation ========================================================================
namespace {
// One global spin lock serves every IRP's cancel routine exchange.
std::atomic<uint32_t> g_cancel_lock{0};
}  // namespace

void IoAcquireCancelSpinLock(PKIRQL irql) {
  spin_acquire(g_cancel_lock);
  // The reported IRQL is always PASSIVE_LEVEL.
  if (irql) *irql = PASSIVE_LEVEL;
}

void IoReleaseCancelSpinLock(KIRQL) { spin_release(g_cancel_lock); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is exchanged, so a queue that installs a routine afterwards
  // sees the flag and completes the IRP itself. Only one party gets the non-null routine from the
  // exchange.
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
  routine(device, irp);  // releases the cancel spin lock
  return TRUE;
}

PVOID IoGetRequestorProcess(PIRP) { return IoGetCurrentProcess(); }

PVOID IoGetCurrentProcess() {
  // Every caller gets the address of this one static object, so all requests report the same
  // process.
  static int process;
  return &process;
}

namespace {
// Each thread keeps its own top-level IRP.
thread_local PIRP t_top_level_irp = nullptr;
}  // namespace
PIRP IoGetTopLevelIrp() { return t_top_level_irp; }
void IoSetTopLevelIrp(PIRP irp) { t_top_level_irp = irp; }

BOOLEAN IoIsOperationSynchronous(PIRP irp) {
  PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return (irp->Flags & IRP_SYNCHRONOUS_API) || (f && (f->Flags & FO_SYNCHRONOUS_IO)) ||
         (irp->Flags & IRP_SYNCHRONOUS_PAGING_IO);
}

// Only the process pointer is recorded in the state; nothing else changes.
void KeStackAttachProcess(PVOID process, KAPC_STATE* state) {
  if (state) state->Process = process;
}
void KeUnstackDetachProcess(KAPC_STATE* state) {
  if (state) state->Process = nullptr;
}

// ==== Cancel-safe queues ==================================================================
namespace {

// Tags stored in Type let csq_cancel tell what DriverContext[3] points to: 1 for an IRP context, 2
// or 3 for a queue.
constexpr ULONG IO_TYPE_CSQ_IRP_CONTEXT = 1;
constexpr ULONG IO_TYPE_CSQ = 2;
constexpr ULONG IO_TYPE_CSQ_EX = 3;

// Entered from IoCancelIrp with the cancel spin lock held; it releases that lock first, then
// unlinks the IRP under the queue's own lock, and completes it only after that lock is released.
void csq_cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* p = static_cast<PVOID>(irp->Tail.Overlay.DriverContext[3]);
  PIO_CSQ csq;
  auto* ctx = static_cast<PIO_CSQ_IRP_CONTEXT>(p);
  if (ctx && ctx->Type == IO_TYPE_CSQ_IRP_CONTEXT) {
    csq = ctx->Csq;
  } else {
    csq = static_cast<PIO_CSQ>(p);
    ctx = nullptr;
  }
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  csq->CsqRemoveIrp(csq, irp);
  if (ctx) ctx->Irp = nullptr;
  irp->Tail.Overlay.DriverContext[3] = nullptr;
  csq->CsqReleaseLock(csq, irql);
  csq->CsqCompleteCanceledIrp(csq, irp);
}

}  // namespace

NTSTATUS IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                         PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                         PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled) {
  csq->Type = IO_TYPE_CSQ;
  // The plain insert routine is stored untyped; IoCsqInsertIrpEx casts it back according to Type.
  csq->CsqInsertIrp = reinterpret_cast<PVOID>(insert);
  csq->CsqRemoveIrp = remove;
  csq->CsqPeekNextIrp = peek;
  csq->CsqAcquireLock = acquire;
  csq->CsqReleaseLock = release;
  csq->CsqCompleteCanceledIrp = completeCanceled;
  csq->ReservePointer = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, PIO_CSQ_INSERT_IRP_EX insert, PIO_CSQ_REMOVE_IRP remove,
                           PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                           PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled) {
  // Shares the plain setup, then records the extended type and insert routine.
  IoCsqInitialize(csq, nullptr, remove, peek, acquire, release, completeCanceled);
  csq->Type = IO_TYPE_CSQ_EX;
  csq->CsqInsertIrp = reinterpret_cast<PVOID>(insert);
  return STATUS_SUCCESS;
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context, PVOID insertContext) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  NTSTATUS status = STATUS_SUCCESS;
  // Only the extended insert can fail. On failure the IRP is not queued and neither the context
  // nor DriverContext[3] is touched.
  if (csq->Type == IO_TYPE_CSQ_EX) {
    status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(csq->CsqInsertIrp)(csq, irp, insertContext);
  } else {
    reinterpret_cast<PIO_CSQ_INSERT_IRP>(csq->CsqInsertIrp)(csq, irp);
  }
  if (!NT_SUCCESS(status)) {
    csq->CsqReleaseLock(csq, irql);
    return status;
  }
  if (context) {
    context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
    context->Irp = irp;
    context->Csq = csq;
    // With a context, DriverContext[3] points at it and it points back at the IRP and queue;
    // without one it points straight at the queue.
    irp->Tail.Overlay.DriverContext[3] = context;
  } else {
    irp->Tail.Overlay.DriverContext[3] = csq;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, csq_cancel);
  // If IoCancelIrp already took the routine, csq_cancel runs once this function releases the queue
  // lock. Either way the result is STATUS_SUCCESS, even when the IRP is already completed as
  // cancelled.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
    // Cancelled before the routine was in place: nobody else will complete it.
    csq->CsqRemoveIrp(csq, irp);
    if (context) context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
    return STATUS_SUCCESS;
  }
  csq->CsqReleaseLock(csq, irql);
  return STATUS_SUCCESS;
}

void IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context) { IoCsqInsertIrpEx(csq, irp, context, nullptr); }

PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  // Peeking starts from the head with a null IRP and continues from the last one seen.
  PIRP irp = csq->CsqPeekNextIrp(csq, nullptr, peekContext);
  while (irp) {
    // Only an IRP whose cancel routine this exchange removes can be taken out; returns null when
    // none qualifies.
    if (IoSetCancelRoutine(irp, nullptr)) {
      csq->CsqRemoveIrp(csq, irp);
      auto* p = irp->Tail.Overlay.DriverContext[3];
      auto* ctx = static_cast<PIO_CSQ_IRP_CONTEXT>(p);
      // When DriverContext[3] points at the queue itself there is no context to clear.
      if (ctx && p != csq && ctx->Type == IO_TYPE_CSQ_IRP_CONTEXT) ctx->Irp = nullptr;
      irp->Tail.Overlay.DriverContext[3] = nullptr;
      break;
    }
    // Being cancelled right now: its cancel routine takes it out.
    irp = csq->CsqPeekNextIrp(csq, irp, peekContext);
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  // Returns null for a null context, an IRP already removed, or an IRP whose cancel is under way.
  PIRP irp = context ? context->Irp : nullptr;
  if (irp && IoSetCancelRoutine(irp, nullptr)) {
    csq->CsqRemoveIrp(csq, irp);
    context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
  } else {
    irp = nullptr;
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

// ==== Share access ========================================================================
namespace {
struct Wants {
  bool read, write, del, sharedRead, sharedWrite, sharedDelete;
};
Wants wants(ACCESS_MASK access, ULONG share) {
  // Read covers read-data or execute, write covers write-data or append, and delete is separate.
  return {(access & (FILE_READ_DATA | FILE_EXECUTE)) != 0, (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
          (access & DELETE) != 0, (share & FILE_SHARE_READ) != 0, (share & FILE_SHARE_WRITE) != 0,
          (share & FILE_SHARE_DELETE) != 0};
}
void record(PFILE_OBJECT f, const Wants& w) {
  f->ReadAccess = w.read;
  f->WriteAccess = w.write;
  f->DeleteAccess = w.del;
  f->SharedRead = w.sharedRead;
  f->SharedWrite = w.sharedWrite;
  f->SharedDelete = w.sharedDelete;
}
void add(PSHARE_ACCESS s, PFILE_OBJECT f) {
  // Opens asking for none of read, write or delete are not counted at all.
  if (!(f->ReadAccess || f->WriteAccess || f->DeleteAccess)) return;
  ++s->OpenCount;
  s->Readers += f->ReadAccess;
  s->Writers += f->WriteAccess;
  s->Deleters += f->DeleteAccess;
  s->SharedRead += f->SharedRead;
  s->SharedWrite += f->SharedWrite;
  s->SharedDelete += f->SharedDelete;
}
}  // namespace

void IoSetShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file, PSHARE_ACCESS share) {
  Wants w = wants(desiredAccess, desiredShareAccess);
  record(file, w);
  *share = SHARE_ACCESS{};
  add(share, file);
}

NTSTATUS IoCheckShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file,
                            PSHARE_ACCESS share, BOOLEAN update) {
  Wants w = wants(desiredAccess, desiredShareAccess);
  record(file, w);
  // A file asking for no read, write or delete access always passes and is not counted.
  if (!(w.read || w.write || w.del)) return STATUS_SUCCESS;
  ULONG n = share->OpenCount;
  // Every access asked for must be shared by every existing open, and the new open must share
  // every access already held. One open reading and sharing only read leaves SharedWrite 0 against
  // OpenCount 1, so a writer is refused.
  if ((w.read && share->SharedRead < n) || (w.write && share->SharedWrite < n) ||
      (w.del && share->SharedDelete < n) || (share->Readers && !w.sharedRead) ||
      (share->Writers && !w.sharedWrite) || (share->Deleters && !w.sharedDelete))
    return STATUS_SHARING_VIOLATION;
  // The file's flags are recorded even on refusal or without update; IoUpdateShareAccess can count
  // them later.
  if (update) add(share, file);
  return STATUS_SUCCESS;
}

void IoUpdateShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share) { add(share, file); }

void IoRemoveShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share) {
  // Nothing changes for a file with no recorded access or when no opens are counted.
  if (!(file->ReadAccess || file->WriteAccess || file->DeleteAccess) || share->OpenCount == 0) return;
  --share->OpenCount;
  share->Readers -= file->ReadAccess;
  share->Writers -= file->WriteAccess;
  share->Deleters -= file->DeleteAccess;
  share->SharedRead -= file->SharedRead;
  share->SharedWrite -= file->SharedWrite;
  share->SharedDelete -= file->SharedDelete;
}

}  // namespace nt
