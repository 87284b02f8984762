// A driver for the kernel emulation tests: one device "\Device\JxTest", linked as "\??\JxTest".
#include "testdrv.h"

#include <cstring>
#include <thread>

using namespace nt;

namespace {

// Counters and the close event read by tests through JxTestDriverState; the driver only updates
// them.
testdrv::State g_state;
IO_CSQ g_csq;
LIST_ENTRY g_queue;
// Guards g_queue; the queue routines take it through acquire and release around each callback.
KSPIN_LOCK g_lock;

// Queue callbacks run with g_lock held, so queued changes in step with the list.
void insert(PIO_CSQ, PIRP irp) {
  InsertTailList(&g_queue, &irp->Tail.Overlay.ListEntry);
  ++g_state.queued;
}
NTSTATUS insert_ex(PIO_CSQ csq, PIRP irp, PVOID) {
  insert(csq, irp);
  return STATUS_SUCCESS;
}
void remove(PIO_CSQ, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  --g_state.queued;
}
// With no IRP, the walk starts at the head; the context is ignored, so removing the next IRP
// always takes the oldest, as inserts go to the tail. Returns nullptr at the list's end.
PIRP peek(PIO_CSQ, PIRP irp, PVOID) {
  PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : g_queue.Flink;
  return next == &g_queue ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}
void acquire(PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&g_lock, irql); }
void release(PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&g_lock, irql); }
// Used for IRPs cancelled while queued: they end with STATUS_CANCELLED and no data.
void complete_cancelled(PIO_CSQ, PIRP irp) {
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Returns 0 when the input holds fewer than 4 bytes.
ULONG first_ulong(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  ULONG v = 0;
  if (loc->Parameters.DeviceIoControl.InputBufferLength >= sizeof v)
    std::memcpy(&v, irp->AssociatedIrp.SystemBuffer, sizeof v);
  return v;
}

NTSTATUS device_control(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  ULONG out = loc->Parameters.DeviceIoControl.OutputBufferLength;
  switch (loc->Parameters.DeviceIoControl.IoControlCode) {
    case testdrv::IOCTL_PARTIAL: {
      ULONG n = first_ulong(irp);
      // Information is the input value, not the bytes filled: input 3 with an 8-byte output fills
      // all 8 with 0xAB and reports 3.
      if (out) std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB, out);
      return complete(irp, STATUS_SUCCESS, n);
    }
    case testdrv::IOCTL_QUEUE: {
      NTSTATUS s = IoCsqInsertIrpEx(&g_csq, irp, nullptr, nullptr);
      if (!NT_SUCCESS(s)) return complete(irp, s, 0);
      // The IRP now belongs to the queue and is completed later by IOCTL_RELEASE or by
      // cancellation, so it is not touched here.
      return STATUS_PENDING;
    }
    case testdrv::IOCTL_RELEASE: {
      ULONG n = first_ulong(irp);
      PIRP queued = IoCsqRemoveNextIrp(&g_csq, nullptr);
      if (!queued) return complete(irp, STATUS_NOT_FOUND, 0);
      ULONG qout = IoGetCurrentIrpStackLocation(queued)->Parameters.DeviceIoControl.OutputBufferLength;
      // The count is cut to the queued IRP's output length: n 10 against a 4-byte output fills 4
      // bytes of 0xCD and reports 4.
      if (n > qout) n = qout;
      if (n) std::memset(queued->AssociatedIrp.SystemBuffer, 0xCD, n);
      // The queued IRP completes before the releasing one.
      complete(queued, STATUS_SUCCESS, n);
      return complete(irp, STATUS_SUCCESS, 0);
    }
    case testdrv::IOCTL_LATER: {
      ULONG n = first_ulong(irp);
      // Marked pending before the thread starts, since the thread may complete the IRP before this
      // returns STATUS_PENDING.
      IoMarkIrpPending(irp);
      std::thread([irp, n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        complete(irp, STATUS_SUCCESS, n);
      }).detach();
      return STATUS_PENDING;
    }
    case testdrv::IOCTL_FAIL:
      return complete(irp, STATUS_INVALID_PARAMETER, 0);
    case testdrv::IOCTL_DIRECT: {
      if (!irp->MdlAddress) return complete(irp, STATUS_INVALID_PARAMETER, 0);
      auto* p = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      if (!p) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      ULONG n = MmGetMdlByteCount(irp->MdlAddress);
      // Byte i gets i modulo 256, over the whole MDL.
      for (ULONG i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i);
      return complete(irp, STATUS_SUCCESS, n);
    }
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  switch (loc->MajorFunction) {
    case IRP_MJ_CREATE:
      ++g_state.creates;
      return complete(irp, STATUS_SUCCESS, FILE_OPENED);
    case IRP_MJ_CLEANUP:
      ++g_state.cleanups;
      return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      // The queue length is taken before closes grows and the event is set after completion, so a
      // test woken by closed sees both values already updated.
      g_state.queuedAtClose = g_state.queued.load();
      ++g_state.closes;
      complete(irp, STATUS_SUCCESS, 0);
      KeSetEvent(&g_state.closed, IO_NO_INCREMENT, FALSE);
      return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL:
      return device_control(irp);
    case IRP_MJ_READ: {
      // Direct I/O: the bytes are the offset's low byte onwards.
      ULONG n = loc->Parameters.Read.Length;
      if (!n) return complete(irp, STATUS_SUCCESS, 0);
      auto* p = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      // Offset 300 with length 3 gives 0x2C, 0x2D, 0x2E.
      for (ULONG i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(loc->Parameters.Read.ByteOffset.QuadPart + i);
      return complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_WRITE:
      // Reports half the written length, rounded down: 7 bytes report 3.
      return complete(irp, STATUS_SUCCESS, loc->Parameters.Write.Length / 2);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) testdrv::State* JxTestDriverState() { return &g_state; }

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Event, queue, lock and queue routines are ready before the device and link exist, since
  // requests can arrive as soon as those do.
  KeInitializeEvent(&g_state.closed, SynchronizationEvent, FALSE);
  InitializeListHead(&g_queue);
  KeInitializeSpinLock(&g_lock);
  IoCsqInitializeEx(&g_csq, insert_ex, remove, peek, acquire, release, complete_cancelled);
  for (auto& fn : driver->MajorFunction) fn = dispatch;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\JxTest");
  RtlInitUnicodeString(&link, u"\\??\\JxTest");
  PDEVICE_OBJECT device;
  NTSTATUS s = IoCreateDevice(driver, 16, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(s)) return s;
  s = IoCreateSymbolicLink(&link, &name);
  // A failed link removes the device again, so a failed entry leaves no device behind.
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(device);
    return s;
  }
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  g_state.device = device;
  return STATUS_SUCCESS;
}
