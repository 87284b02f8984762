// The I/O manager and object manager, driven by small drivers made in the test.
#include <nt/kernel.h>
#include <win/handle.h>
#include <win/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace nt;

namespace {

// Builds a counted string from a literal so a test can pass a name inline; every caller here
// passes a string literal, which outlives the returned value.
UNICODE_STRING us(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// A driver object of the test: dispatch routines set per test.
struct TestDriver {
  // Zero-initialised, so the driver's device list starts empty; the object-lifetime test reads
  // DeviceObject after create and delete.
  DRIVER_OBJECT object{};
  // Every major-function slot gets the same routine, so any IRP sent to this driver's devices
  // reaches dispatch, whatever its major code.
  TestDriver(PDRIVER_DISPATCH dispatch) {
    for (auto& fn : object.MajorFunction) fn = dispatch;
  }
};

// Fills the IRP's status block and completes it with no priority boost. It returns the status so a
// dispatch routine can end with `return complete(...)`. The IRP belongs to the I/O manager after
// this call.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Points at the running test's local vector; the completion routines append to it so the test can
// check the order in which they ran.
std::vector<std::string>* g_order;

NTSTATUS pass_down_with_routine(PDEVICE_OBJECT device, PIRP irp);
// Completes synchronously with Information 7, the number the first test expects the issuer's
// routine to log.
NTSTATUS complete_at_once(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 7); }

// The device that the filter dispatch routines forward to; each test sets it before sending its
// IRP.
PDEVICE_OBJECT g_lower;

// Completion routine of the upper device. Its context is the device passed at registration, so
// "own" shows it ran in the upper device's own stack location. When a lower driver pended, it
// marks the IRP pending again so the pending state reaches the caller above.
NTSTATUS upper_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  g_order->push_back(std::string("upper:") + (device == static_cast<PDEVICE_OBJECT>(context) ? "own" : "other"));
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Copies its stack location so the lower driver sees the same parameters, then registers
// upper_routine for success, error and cancel before forwarding to g_lower. The routine must be
// set after the copy, because the copy also covers the completion-routine fields.
NTSTATUS pass_down_with_routine(PDEVICE_OBJECT device, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, upper_routine, device, TRUE, TRUE, TRUE);
  return IofCallDriver(g_lower, irp);
}

// Logs whether it got a device and the Information it sees, so the test confirms it runs after the
// lower driver has filled in 7.
NTSTATUS issuer_routine(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  // The IRP's maker set this routine: no device of its own.
  g_order->push_back(std::string("issuer:") + (device ? "device" : "none") + ":" +
                     std::to_string(irp->IoStatus.Information));
  return STATUS_SUCCESS;
}

}  // namespace

// Sets up a two-device stack: the lower device completes at once and the upper one forwards with a
// completion routine. The expected log shows completion running from the bottom up, with the upper
// routine first and the issuer's routine last.
TEST(NtIo, CompletionRoutinesRunBottomUp) {
  std::vector<std::string> order;
  g_order = &order;
  TestDriver lowerDriver(complete_at_once), upperDriver(pass_down_with_routine);
  PDEVICE_OBJECT lower, upper;
  ASSERT_EQ(IoCreateDevice(&lowerDriver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(&upperDriver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
  g_lower = lower;
  PDEVICE_OBJECT below = nullptr;
  // The safe attach reports the device it landed on through `below`. The upper device's StackSize
  // then becomes 2, one location for itself and one for the device below.
  ASSERT_EQ(IoAttachDeviceToDeviceStackSafe(upper, lower, &below), STATUS_SUCCESS);
  EXPECT_EQ(below, lower);
  EXPECT_EQ(upper->StackSize, 2);
  EXPECT_EQ(IoGetAttachedDevice(lower), upper);

  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Aimed at the top of lower's stack, which after the attach is upper. The event and status block
  // let the test observe completion without a completion routine of its own.
  PIRP irp = IoBuildDeviceIoControlRequest(0x222000, IoGetAttachedDevice(lower), nullptr, 0, nullptr, 0, FALSE,
                                           &done, &iosb);
  ASSERT_NE(irp, nullptr);
  // Set before the IRP is sent, so it sits in the stack location above the one upper_routine uses
  // and runs after it.
  IoSetCompletionRoutine(irp, issuer_routine, nullptr, TRUE, TRUE, TRUE);
  // Both drivers finish synchronously, so the call returns success and `done` is already signalled
  // when it returns.
  EXPECT_EQ(IofCallDriver(upper, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
  EXPECT_EQ(order, (std::vector<std::string>{"upper:own", "issuer:none:7"}));

  // Detaches before deleting, so lower's attached device is itself again. A live IRP count of zero
  // shows the completed IRP was freed.
  IoDetachDevice(lower);
  EXPECT_EQ(IoGetAttachedDevice(lower), lower);
  IoDeleteDevice(upper);
  IoDeleteDevice(lower);
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

namespace {

// Signalled by stop_then_resume. send_down_and_wait initialises it before each send.
KEVENT g_continue;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at the filter's location, so the IRP
// stays alive for send_down_and_wait to finish and complete a second time.
NTSTATUS stop_then_resume(PDEVICE_OBJECT, PIRP, PVOID) {
  KeSetEvent(&g_continue, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
// Waits only when the lower driver returned STATUS_PENDING. A synchronous lower driver has already
// run the completion routine by the time the call returns.
NTSTATUS send_down_and_wait(PDEVICE_OBJECT, PIRP irp) {
  // The filter pattern: send down synchronously, look at the result, complete again.
  KeInitializeEvent(&g_continue, NotificationEvent, FALSE);
  // The event is initialised before the send because the lower driver may complete on another
  // thread before IofCallDriver returns.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, stop_then_resume, nullptr, TRUE, TRUE, TRUE);
  if (IofCallDriver(g_lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&g_continue, Executive, KernelMode, FALSE, nullptr);
  // The status is read before the second completion, which hands the IRP back to the I/O manager.
  // Adding 100 to the lower driver's 5 gives the 105 the test expects.
  NTSTATUS s = irp->IoStatus.Status;
  irp->IoStatus.Information += 100;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return s;
}
// Marks the IRP pending before returning STATUS_PENDING. A detached thread then completes it 30 ms
// later with Information 5. It captures `irp` by value because this routine's frame is gone by
// then.
NTSTATUS pend_and_complete_later(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  std::thread([irp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    complete(irp, STATUS_SUCCESS, 5);
  }).detach();
  return STATUS_PENDING;
}

}  // namespace

// Combines a lower driver that pends with a filter that waits synchronously, so completion happens
// on a different thread from the one that sent the IRP.
TEST(NtIo, PendedIrpCompletedFromAnotherThreadAndResumedByTheFilter) {
  TestDriver lowerDriver(pend_and_complete_later), upperDriver(send_down_and_wait);
  PDEVICE_OBJECT lower, upper;
  ASSERT_EQ(IoCreateDevice(&lowerDriver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(&upperDriver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
  g_lower = lower;
  // The plain attach returns the device it attached to, here lower itself.
  ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);

  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Preset to a value other than success, so the later check proves completion wrote the status
  // block.
  iosb.Status = static_cast<NTSTATUS>(0xdeadf00d);
  PIRP irp = IoBuildDeviceIoControlRequest(0x222000, upper, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS s = IofCallDriver(upper, irp);
  // The filter returns the final status rather than pending, so `done` is normally set already.
  // The check keeps the test correct if the filter ever returns pending.
  if (s == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 105u);
  IoDetachDevice(lower);
  IoDeleteDevice(upper);
  IoDeleteDevice(lower);
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

namespace {

// Writes 0xAB over the whole output length, then reports a byte count taken from the input length.
// The test can then see how many of the written bytes reach the caller's buffer.
NTSTATUS fill_partial(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB, loc->Parameters.DeviceIoControl.OutputBufferLength);
  // The input's length stands for the byte count to report; 99 asks for a warning.
  ULONG n = loc->Parameters.DeviceIoControl.InputBufferLength;
  // An input length of 99 yields STATUS_BUFFER_OVERFLOW with 8 bytes, a warning status under which
  // the copy still happens.
  return complete(irp, n == 99 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n == 99 ? 8 : n);
}

}  // namespace

TEST(NtIo, BufferedOutputCopiesExactlyInformationBytes) {
  TestDriver driver(fill_partial);
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(&driver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  struct Row {
    const char* label;
    ULONG inLength;  // the driver reports this as Information
    ULONG outLength;
    // Equals min(inLength, outLength), except for the warning row, where 99 maps to the 8 bytes
    // fill_partial reports.
    size_t expectCopied;
  } rows[] = {
      {"fewer than the buffer", 3, 16, 3},
      {"exactly the buffer", 16, 16, 16},
      {"none", 0, 16, 0},
      {"more than the buffer is clipped", 40, 16, 16},
      {"a warning copies too", 99, 16, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The output vector holds 32 bytes but only outLength of them (16) go to the IRP. Bytes past
    // 16 must keep 0xCC, which shows the copy never writes beyond the given length.
    std::vector<unsigned char> in(r.inLength, 1), out(32, 0xCC);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, in.data(), r.inLength, out.data(), r.outLength, FALSE,
                                             &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // fill_partial completes synchronously, so the status block is filled when the call returns;
    // the return value is not needed.
    IofCallDriver(device, irp);
    EXPECT_EQ(iosb.Information, r.expectCopied);
    // With 3 reported bytes, bytes 0 to 2 must be 0xAB and bytes 3 to 31 0xCC. With 40 reported
    // bytes, both Information and the copy are clipped to 16.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < r.expectCopied ? 0xAB : 0xCC) << i;
  }
  IoDeleteDevice(device);
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

namespace {

// Holds the state of one cancel-safe queue. The callbacks ignore their PIO_CSQ argument and use
// g_q directly, so only this one queue can exist.
struct Queue {
  IO_CSQ csq;
  LIST_ENTRY list;
  KSPIN_LOCK lock;
};
Queue g_q;

// Appends at the tail; together with q_peek walking from the head, this gives first-in, first-out
// removal.
void q_insert(PIO_CSQ, PIRP irp) { InsertTailList(&g_q.list, &irp->Tail.Overlay.ListEntry); }
void q_remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
// With a null IRP the walk starts at the head; otherwise it starts at the entry after that IRP. It
// returns null on reaching the list head again. The peek context is ignored, so every queued IRP
// matches.
PIRP q_peek(PIO_CSQ, PIRP irp, PVOID) {
  PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : g_q.list.Flink;
  return next == &g_q.list ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}
void q_acquire(PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&g_q.lock, irql); }
void q_release(PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&g_q.lock, irql); }
// Completes a cancelled IRP with STATUS_CANCELLED and no bytes, the status the test expects for
// the cancelled request.
void q_cancelled(PIO_CSQ, PIRP irp) { complete(irp, STATUS_CANCELLED, 0); }

// Leaves every IRP in the queue; completion comes either from a cancel or from the test after it
// removes the IRP.
NTSTATUS queue_it(PDEVICE_OBJECT, PIRP irp) {
  IoCsqInsertIrp(&g_q.csq, irp, nullptr);
  return STATUS_PENDING;
}

}  // namespace

TEST(NtIo, CancelSafeQueueIsFifoAndCancelCompletesWithCancelled) {
  // The list, lock and queue must be set up before the first IRP reaches queue_it.
  InitializeListHead(&g_q.list);
  KeInitializeSpinLock(&g_q.lock);
  IoCsqInitialize(&g_q.csq, q_insert, q_remove, q_peek, q_acquire, q_release, q_cancelled);
  TestDriver driver(queue_it);
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(&driver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  KEVENT done[3];
  IO_STATUS_BLOCK iosb[3];
  PIRP irps[3];
  for (int i = 0; i < 3; ++i) {
    KeInitializeEvent(&done[i], NotificationEvent, FALSE);
    // Preset so the later checks show that completion actually wrote each status.
    iosb[i].Status = static_cast<NTSTATUS>(0xdeadf00d);
    irps[i] = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0, FALSE, &done[i], &iosb[i]);
    EXPECT_EQ(IofCallDriver(device, irps[i]), STATUS_PENDING);
  }
  // Cancelling the middle IRP removes it from the queue and completes it right away, so its event
  // is already signalled.
  EXPECT_TRUE(IoCancelIrp(irps[1]));
  EXPECT_EQ(KeReadStateEvent(&done[1]), 1);
  EXPECT_EQ(iosb[1].Status, STATUS_CANCELLED);
  // The others leave in the order they came.
  EXPECT_EQ(IoCsqRemoveNextIrp(&g_q.csq, nullptr), irps[0]);
  // Once removed, the queue no longer completes an IRP, so the test completes it itself.
  complete(irps[0], STATUS_SUCCESS, 0);
  EXPECT_EQ(IoCsqRemoveNextIrp(&g_q.csq, nullptr), irps[2]);
  // Taken out of the queue: no longer cancellable.
  EXPECT_FALSE(IoCancelIrp(irps[2]));
  complete(irps[2], STATUS_SUCCESS, 0);
  // An empty queue yields null.
  EXPECT_EQ(IoCsqRemoveNextIrp(&g_q.csq, nullptr), nullptr);
  EXPECT_EQ(iosb[0].Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb[2].Status, STATUS_SUCCESS);
  IoDeleteDevice(device);
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

TEST(NtObjects, DeletedDeviceStaysValidUntilItsLastReference) {
  TestDriver driver(complete_at_once);
  std::u16string unused;
  ObQueryDosDeviceLink(u"X:", &unused);  // the namespace's own objects exist from here
  // Baseline taken after the namespace objects exist, so the final comparisons count only the
  // objects this test creates.
  ULONG live = ObLiveObjectCount();
  PDEVICE_OBJECT device;
  UNICODE_STRING name = us(u"\\Device\\JxKeep");
  // The 64-byte extension is written after deletion to show it is still usable.
  ASSERT_EQ(IoCreateDevice(&driver.object, 64, &name, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  EXPECT_EQ(driver.object.DeviceObject, device);
  // New devices start with DO_DEVICE_INITIALIZING set; the symbolic-link test shows this flag
  // blocks opens.
  EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
  PDEVICE_OBJECT again;
  EXPECT_EQ(IoCreateDevice(&driver.object, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &again),
            STATUS_OBJECT_NAME_COLLISION);
  // The extra reference keeps the object alive across IoDeleteDevice, while the driver's device
  // list already drops it.
  ObReferenceObject(device);
  IoDeleteDevice(device);
  EXPECT_EQ(driver.object.DeviceObject, nullptr);
  // Still there: the extension can be used, the name is gone (a new device may take it).
  std::memset(device->DeviceExtension, 0x5A, 64);
  EXPECT_TRUE(device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING);
  ULONG length = 0;
  // The size expected is the header plus one WCHAR, with no room for the removed name's
  // characters.
  EXPECT_EQ(ObQueryNameString(device, nullptr, 0, &length), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(length, sizeof(OBJECT_NAME_INFORMATION) + sizeof(WCHAR));
  ASSERT_EQ(IoCreateDevice(&driver.object, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &again), STATUS_SUCCESS);
  IoDeleteDevice(again);
  // One more than the baseline: the deleted but still referenced device counts, while `again` is
  // already gone.
  EXPECT_EQ(ObLiveObjectCount(), live + 1);
  ObDereferenceObject(device);
  EXPECT_EQ(ObLiveObjectCount(), live);
}

TEST(NtObjects, SymbolicLinksAndNames) {
  TestDriver driver(complete_at_once);
  PDEVICE_OBJECT device;
  UNICODE_STRING name = us(u"\\Device\\JxNamed");
  ASSERT_EQ(IoCreateDevice(&driver.object, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  {
    // Not yet opened while it is being initialised.
    UNICODE_STRING p = us(u"\\Device\\JxNamed");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &p, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    // The open fails with STATUS_NO_SUCH_DEVICE while the initialising flag is set; clearing it
    // lets the later opens reach the device.
    EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
              STATUS_NO_SUCH_DEVICE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  }

  // The name query, with its sizing call.
  ULONG needed = 0;
  // The sizing call returns the needed length. One byte less still fails, and the exact length
  // succeeds.
  EXPECT_EQ(ObQueryNameString(device, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  std::vector<unsigned char> buffer(needed);
  auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
  EXPECT_EQ(ObQueryNameString(device, info, needed - 1, &needed), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(ObQueryNameString(device, info, needed, &needed), STATUS_SUCCESS);
  // Length counts bytes, so dividing by 2 gives the number of UTF-16 units.
  EXPECT_EQ(std::u16string(info->Name.Buffer, info->Name.Length / 2), u"\\Device\\JxNamed");

  std::vector<std::u16string> told;
  // Records each link change as "name=target". A deletion arrives with an empty target, as the
  // last check of this test expects.
  ObSetDosDeviceLinkHook([&](const std::u16string& n, const std::u16string& t) { told.push_back(n + u"=" + t); });
  UNICODE_STRING link = us(u"\\??\\Global\\Q:");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &info->Name), STATUS_SUCCESS);
  // Creating the same link again, or creating it through the \DosDevices spelling, collides, so
  // all these spellings name one link.
  EXPECT_EQ(IoCreateSymbolicLink(&link, &info->Name), STATUS_OBJECT_NAME_COLLISION);
  UNICODE_STRING same = us(u"\\DosDevices\\Q:");
  EXPECT_EQ(IoCreateSymbolicLink(&same, &info->Name), STATUS_OBJECT_NAME_COLLISION);
  std::u16string target;
  // The lookup by drive name ignores case: "q:" finds the link made as "Q:".
  EXPECT_TRUE(ObQueryDosDeviceLink(u"q:", &target));
  EXPECT_EQ(target, u"\\Device\\JxNamed");

  // Each row is a spelling of a path and the status opening it should give. Link aliases resolve,
  // and the device name matches in any case because of OBJ_CASE_INSENSITIVE. An unknown drive is a
  // missing name, an unknown directory a missing path, and a path without a leading backslash is
  // bad syntax.
  struct Row {
    const char16_t* path;
    NTSTATUS status;
  } rows[] = {
      {u"\\??\\Q:", STATUS_SUCCESS},
      {u"\\DosDevices\\q:", STATUS_SUCCESS},
      {u"\\??\\Global\\Q:", STATUS_SUCCESS},
      {u"\\Device\\JXNAMED", STATUS_SUCCESS},
      {u"\\??\\R:", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Nowhere\\Q:", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"Q:", STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  for (const Row& r : rows) {
    // Narrows each UTF-16 unit to a char, which keeps the ASCII paths of these rows readable in
    // the trace.
    SCOPED_TRACE(std::string(r.path, r.path + std::char_traits<char16_t>::length(r.path)));
    UNICODE_STRING p = us(r.path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &p, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    EXPECT_EQ(s, r.status);
    if (NT_SUCCESS(s)) {
      PVOID file = nullptr;
      ASSERT_EQ(ObReferenceObjectByHandle(h, FILE_READ_DATA, *IoFileObjectType, KernelMode, &file, nullptr),
                STATUS_SUCCESS);
      EXPECT_EQ(static_cast<PFILE_OBJECT>(file)->DeviceObject, device);
      // A disk without a file system is opened through its RAW volume.
      PDEVICE_OBJECT related = IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(file));
      EXPECT_EQ(related->DeviceType, FILE_DEVICE_DISK_FILE_SYSTEM);
      ASSERT_NE(related->Vpb, nullptr);
      EXPECT_EQ(related->Vpb->RealDevice, device);
      // A kernel handle is refused to user mode.
      PVOID other;
      EXPECT_EQ(ObReferenceObjectByHandle(h, FILE_READ_DATA, nullptr, UserMode, &other, nullptr), STATUS_INVALID_HANDLE);
      // Asking for the file's handle as an event type is refused with a type mismatch.
      EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *ExEventObjectType, KernelMode, &other, nullptr),
                STATUS_OBJECT_TYPE_MISMATCH);
      // Drops the reference taken by handle before closing the handle itself.
      ObDereferenceObject(file);
      EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(IoDeleteSymbolicLink(&same), STATUS_SUCCESS);
  EXPECT_FALSE(ObQueryDosDeviceLink(u"Q:", &target));
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  ObSetDosDeviceLinkHook(nullptr);
  // Two hook events: the creation with its target, then the deletion with an empty target.
  EXPECT_EQ(told, (std::vector<std::u16string>{u"Q:=\\Device\\JxNamed", u"Q:="}));
  IoDeleteDevice(device);
}

TEST(NtObjects, TemporaryDirectoryGoesWithItsLastHandle) {
  UNICODE_STRING name = us(u"\\Device\\JxDir");
  OBJECT_ATTRIBUTES oa;
  // Created permanent. ZwMakeTemporaryObject later clears that, so closing the last handle removes
  // the directory and frees its name.
  InitializeObjectAttributes(&oa, &name, OBJ_PERMANENT, nullptr, nullptr);
  HANDLE dir;
  ASSERT_EQ(ZwCreateDirectoryObject(&dir, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  HANDLE second;
  // A second create while the directory exists collides.
  EXPECT_EQ(ZwCreateDirectoryObject(&second, DIRECTORY_ALL_ACCESS, &oa), STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(ZwMakeTemporaryObject(dir), STATUS_SUCCESS);
  // Devices go inside it while it lives.
  TestDriver driver(complete_at_once);
  PDEVICE_OBJECT device;
  UNICODE_STRING devName = us(u"\\Device\\JxDir\\Disk0");
  // A device can be named inside the directory while the directory lives.
  ASSERT_EQ(IoCreateDevice(&driver.object, 0, &devName, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  IoDeleteDevice(device);
  EXPECT_EQ(ZwClose(dir), STATUS_SUCCESS);
  ASSERT_EQ(ZwCreateDirectoryObject(&dir, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);  // the name is free again
  // The second directory is made temporary and closed so its name does not stay behind.
  ZwMakeTemporaryObject(dir);
  ZwClose(dir);
  // A device whose parent directory does not exist fails with a path error, not a name error.
  UNICODE_STRING missing = us(u"\\Device\\NoSuchDir\\X");
  EXPECT_EQ(IoCreateDevice(&driver.object, 0, &missing, FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST(NtObjects, UserEventWaitsTogetherWithKernelEvent) {
  // Auto-reset, starts unsignalled.
  HANDLE user = win::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(user, nullptr);
  PVOID event = nullptr;
  // Referencing in user mode succeeds because the handle came from the user-mode layer, unlike the
  // kernel handle refused in the previous test.
  ASSERT_EQ(ObReferenceObjectByHandle(user, SYNCHRONIZE, *ExEventObjectType, UserMode, &event, nullptr),
            STATUS_SUCCESS);
  KEVENT stop;
  KeInitializeEvent(&stop, NotificationEvent, FALSE);
  // The kernel event is index 0 and the user event index 1, so a wait result tells which one
  // fired.
  PVOID objects[] = {&stop, event};
  LARGE_INTEGER zero{};
  // A zero timeout only polls, so with neither object set the wait times out.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
  // The thread is joined before the wait, so the user event is already set and the wait returns
  // index 1 at once.
  std::thread([user] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    win::SetEvent(user);
  }).join();
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), 1);
  // Auto-reset: taken by the wait.
  EXPECT_EQ(win::WaitForSingleObject(user, 0), WAIT_TIMEOUT);
  // The object outlives the handle while referenced.
  win::CloseHandle(user);
  KeSetEvent(&stop, 0, FALSE);
  // The wait still uses the user event after its handle was closed, which works because of the
  // reference still held; the stop event at index 0 wins.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), 0);
  ObDereferenceObject(event);

  PVOID none;
  // An unknown handle value is refused with STATUS_INVALID_HANDLE.
  EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7FFC), 0, nullptr, KernelMode, &none, nullptr),
            STATUS_INVALID_HANDLE);
  HANDLE noRights = win::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE limited = win::OpenEventW(SYNCHRONIZE, FALSE, nullptr);
  (void)limited;
  win::CloseHandle(noRights);
}

TEST(NtIo, ShareAccess) {
  struct Open {
    ACCESS_MASK access;
    ULONG share;
  };
  // Each row opens once with `first`, then checks whether `second` fits. For example, a reader
  // sharing only reads makes a later writer fail, and DELETE access needs FILE_SHARE_DELETE from
  // the earlier open.
  struct Row {
    const char* label;
    Open first, second;
    NTSTATUS status;
  } rows[] = {
      {"readers sharing reads", {FILE_READ_DATA, FILE_SHARE_READ}, {FILE_READ_DATA, FILE_SHARE_READ}, STATUS_SUCCESS},
      {"writer after a reader that shares no writes", {FILE_READ_DATA, FILE_SHARE_READ},
       {FILE_WRITE_DATA, FILE_SHARE_READ}, STATUS_SHARING_VIOLATION},
      {"reader that shares no writes after a writer", {FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE},
       {FILE_READ_DATA, FILE_SHARE_READ}, STATUS_SHARING_VIOLATION},
      {"attributes only never conflict", {FILE_READ_DATA, 0}, {FILE_READ_ATTRIBUTES, 0}, STATUS_SUCCESS},
      {"delete needs shared delete", {FILE_READ_DATA, FILE_SHARE_READ}, {DELETE, FILE_SHARE_READ},
       STATUS_SHARING_VIOLATION},
      {"delete shared", {FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE},
       {DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE}, STATUS_SUCCESS},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A fresh share record for each row, so rows cannot affect one another.
    SHARE_ACCESS share{};
    FILE_OBJECT a{}, b{};
    IoSetShareAccess(r.first.access, r.first.share, &a, &share);
    // Passing TRUE records the second open on success, so it must then be removed as well.
    EXPECT_EQ(IoCheckShareAccess(r.second.access, r.second.share, &b, &share, TRUE), r.status);
    if (NT_SUCCESS(r.status)) IoRemoveShareAccess(&b, &share);
    IoRemoveShareAccess(&a, &share);
    // Removing every recorded open brings the count back to zero.
    EXPECT_EQ(share.OpenCount, 0u);
    // With the first open gone the second always fits.
    EXPECT_EQ(IoCheckShareAccess(r.second.access, r.second.share, &b, &share, FALSE), STATUS_SUCCESS);
  }
}

TEST(NtIo, MdlsMapForKernelAndUserMode) {
  std::vector<unsigned char> buffer(100, 7);
  // Baseline of live tokens; the user mapping below creates one, and it must be gone by the end.
  ULONG live = TokenLiveCount();
  // Describes bytes 10 to 59 of the buffer.
  PMDL mdl = IoAllocateMdl(buffer.data() + 10, 50, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // A zero-length MDL is refused.
  EXPECT_EQ(IoAllocateMdl(buffer.data(), 0, FALSE, FALSE, nullptr), nullptr);
  // Not locked yet: no mapping.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
  // A failed probe is reported through MmLastProbeStatus rather than by throwing.
  MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
  ASSERT_EQ(MmLastProbeStatus(), STATUS_SUCCESS);
  // The system address is the buffer address itself, offset by 10.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data() + 10);
  PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  ASSERT_NE(user, nullptr);
  // A user mapping is a 32-bit token the user-mode side resolves while it lives.
  ULONG token = static_cast<ULONG>(reinterpret_cast<uintptr_t>(user));
  // Shows the user address round-trips through 32 bits unchanged.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user), token);
  // The range is checked against the 50 mapped bytes: a length of 50 resolves, a length of 51 does
  // not.
  EXPECT_EQ(TokenResolve(TokenKind::UserAddress, token, 0, 50), buffer.data() + 10);
  EXPECT_EQ(TokenResolve(TokenKind::UserAddress, token, 0, 51), nullptr);
  MmUnmapLockedPages(user, mdl);
  // After the unmap the token names nothing.
  EXPECT_EQ(TokenResolve(TokenKind::UserAddress, token), nullptr);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  EXPECT_EQ(TokenLiveCount(), live);

  // Unmapped memory and what the fault hook refuses do not lock.
  PMDL bad = IoAllocateMdl(reinterpret_cast<PVOID>(uintptr_t{0x1000}), 16, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(bad, UserMode, IoReadAccess);
  EXPECT_EQ(MmLastProbeStatus(), STATUS_ACCESS_VIOLATION);
  // A failed probe leaves the pages unlocked.
  EXPECT_FALSE(bad->MdlFlags & MDL_PAGES_LOCKED);
  // Memory its caller vouches for is not checked; the memory beside it still is, and the vouch
  // ends with its scope.
  {
    // Vouches for 64 bytes from 0x1000, that is 0x1000 to 0x103F.
    VouchedBuffer own(reinterpret_cast<PVOID>(uintptr_t{0x1000}), 64);
    MmProbeAndLockPages(bad, UserMode, IoReadAccess);
    EXPECT_EQ(MmLastProbeStatus(), STATUS_SUCCESS);
    MmUnlockPages(bad);
    // Covers 0x1038 to 0x1047, which runs 8 bytes past the vouched range, so the probe fails.
    PMDL past = IoAllocateMdl(reinterpret_cast<PVOID>(uintptr_t{0x1000 + 56}), 16, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(past, UserMode, IoReadAccess);
    EXPECT_EQ(MmLastProbeStatus(), STATUS_ACCESS_VIOLATION);
    IoFreeMdl(past);
  }
  // Outside the scope the vouch has ended and the same probe fails again.
  MmProbeAndLockPages(bad, UserMode, IoReadAccess);
  EXPECT_EQ(MmLastProbeStatus(), STATUS_ACCESS_VIOLATION);
  IoFreeMdl(bad);
  // The hook refuses only write access at the buffer's start and lets reads through.
  MmSetProbeFaultHook([&](const void* p, ULONG, LOCK_OPERATION op) {
    return p == buffer.data() && op == IoWriteAccess ? STATUS_ACCESS_VIOLATION : STATUS_SUCCESS;
  });
  PMDL refused = IoAllocateMdl(buffer.data(), 10, FALSE, FALSE, nullptr);
  // A kernel-mode probe still goes through the hook.
  MmProbeAndLockPages(refused, KernelMode, IoWriteAccess);
  EXPECT_EQ(MmLastProbeStatus(), STATUS_ACCESS_VIOLATION);
  MmProbeAndLockPages(refused, KernelMode, IoReadAccess);
  EXPECT_EQ(MmLastProbeStatus(), STATUS_SUCCESS);
  // The hook is cleared before the rest of the test, so later probes are unaffected.
  MmSetProbeFaultHook(nullptr);
  MmUnlockPages(refused);
  IoFreeMdl(refused);

  // Nonpaged memory needs no lock; its system address is its own.
  PMDL pool = IoAllocateMdl(buffer.data(), 8, FALSE, FALSE, nullptr);
  // Builds the MDL without probing or locking; its system address is the buffer itself.
  MmBuildMdlForNonPagedPool(pool);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(pool, NormalPagePriority), buffer.data());
  IoFreeMdl(pool);
}
