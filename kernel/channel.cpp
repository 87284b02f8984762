// The request channel: buffers the service keeps posted, and the send protocol that turns one
// of them into a request and waits for the service's answer.
//
// Stop event: one per control device, set when the service's handle goes or any posted buffer is
// cancelled; while set, Take and every answer wait end at once and Post refuses. A channel whose
// buffer was cancelled forgets the stop event for good: its posts fail and its senders find no
// buffer until the device is mounted again.
#include "jxdrive.h"

namespace jxdrive {

// ==== RequestChannel ======================================================================
RequestChannel::RequestChannel(PKEVENT stopEvent) : stopEvent_(stopEvent) {
  KeInitializeSemaphore(&semaphore_, 0, 0x7FFFFFFF);
  KeInitializeEvent(&closed_, NotificationEvent, FALSE);
  InitializeListHead(&list_);
  KeInitializeSpinLock(&lock_);
  queue_.owner = this;
  IoCsqInitializeEx(&queue_.csq, csq_insert, csq_remove, csq_peek, csq_acquire, csq_release,
                    csq_complete_cancelled);
}

RequestChannel::~RequestChannel() {
  destroying_ = true;
  Drain();
}

PKEVENT RequestChannel::StopEvent() const { return destroying_ ? nullptr : stopEvent_.load(); }

NTSTATUS RequestChannel::csq_insert(PIO_CSQ csq, PIRP irp, PVOID) {
  auto* self = reinterpret_cast<Queue*>(csq)->owner;
  InsertTailList(&self->list_, &irp->Tail.Overlay.ListEntry);
  return STATUS_SUCCESS;
}

void RequestChannel::csq_remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }

// Every buffer matches: the walk takes the first, so buffers leave in posting order.
PIRP RequestChannel::csq_peek(PIO_CSQ csq, PIRP irp, PVOID) {
  auto* self = reinterpret_cast<Queue*>(csq)->owner;
  PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : self->list_.Flink;
  return next == &self->list_ ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}

void RequestChannel::csq_acquire(PIO_CSQ csq, PKIRQL irql) {
  KeAcquireSpinLock(&reinterpret_cast<Queue*>(csq)->owner->lock_, irql);
}

void RequestChannel::csq_release(PIO_CSQ csq, KIRQL irql) {
  KeReleaseSpinLock(&reinterpret_cast<Queue*>(csq)->owner->lock_, irql);
}

void RequestChannel::csq_complete_cancelled(PIO_CSQ csq, PIRP irp) {
  reinterpret_cast<Queue*>(csq)->owner->CompleteCancelled(irp);
}

void RequestChannel::CompleteCancelled(PIRP irp) {
  CompleteIrp(irp, STATUS_CANCELLED, 0);
  if (destroying_) return;
  // The service's thread or process ended, or it cancelled its I/O: it is gone.
  if (PKEVENT stop = stopEvent_.exchange(nullptr)) KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
}

NTSTATUS RequestChannel::Post(PIRP irp) {
  PKEVENT stop = StopEvent();
  if (!stop) return CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
  if (KeReadStateEvent(stop)) return CompleteIrp(irp, STATUS_CANCELLED, 0);
  NTSTATUS s = IoCsqInsertIrpEx(&queue_.csq, irp, nullptr, nullptr);
  if (!NT_SUCCESS(s)) return CompleteIrp(irp, s, 0);
  KeReleaseSemaphore(&semaphore_, IO_NO_INCREMENT, 1, FALSE);
  return STATUS_PENDING;
}

PIRP RequestChannel::Take() {
  PKEVENT stop = StopEvent();
  if (!stop) return nullptr;
  // Without the closed event a request of an unmounted device would wait for a buffer that can
  // no longer come.
  PVOID objects[3] = {stop, &closed_, &semaphore_};
  NTSTATUS s = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  if (s != STATUS_WAIT_0 + 2) return nullptr;
  return IoCsqRemoveNextIrp(&queue_.csq, nullptr);
}

void RequestChannel::Close() { KeSetEvent(&closed_, IO_NO_INCREMENT, FALSE); }

void RequestChannel::Drain() {
  while (PIRP irp = IoCsqRemoveNextIrp(&queue_.csq, nullptr)) CompleteIrp(irp, STATUS_CANCELLED, 0);
}

// ==== ChannelRequest ======================================================================
ChannelRequest::ChannelRequest(RequestChannel& channel, USHORT type) : channel_(channel), type_(type) {}

bool ChannelRequest::Begin() {
  irp_ = channel_.Take();
  if (!irp_) return false;
  record_ = static_cast<DriveRequestRecord*>(irp_->AssociatedIrp.SystemBuffer);
  record_->set_requestType(type_);  // the class half stays as posted
  KeStackAttachProcess(IoGetRequestorProcess(irp_), &apc_);
  attached_ = true;
  return true;
}

ULONG ChannelRequest::Map(PVOID address, ULONG length) {
  if (mapCount_ == kMaxMappings || !address || !length) {
    mapFailed_ = true;
    return 0;
  }
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  if (!mdl) {
    mapFailed_ = true;
    return 0;
  }
  MmBuildMdlForNonPagedPool(mdl);
  PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  if (!user) {
    IoFreeMdl(mdl);
    mapFailed_ = true;
    return 0;
  }
  maps_[mapCount_++] = {mdl, user};
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(user));
}

bool ChannelRequest::AllocateAnswer(ULONG size) {
  answer_ = AllocateBlock(size);
  if (!answer_) return false;
  answerMdl_ = IoAllocateMdl(answer_, size, FALSE, FALSE, nullptr);
  if (!answerMdl_) return false;
  MmBuildMdlForNonPagedPool(answerMdl_);
  answerUser_ = MmMapLockedPagesSpecifyCache(answerMdl_, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  return answerUser_ != nullptr;
}

NTSTATUS ChannelRequest::Send() {
  if (!irp_ || !record_ || mapFailed_ || !answerUser_) return STATUS_INSUFFICIENT_RESOURCES;
  record_->set_answerBlock(static_cast<ULONG>(reinterpret_cast<uintptr_t>(answerUser_)));
  PVOID event = nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(record_->answerEvent()));
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, UserMode, &event, nullptr)))
    event = nullptr;
  PKEVENT stop = channel_.StopEvent();
  completed_ = true;
  CompleteIrp(irp_, STATUS_SUCCESS, kRecordSize);
  irp_ = nullptr;
  record_ = nullptr;  // the service owns the record again
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (event && stop) {
    PVOID objects[2] = {stop, event};
    NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (s == STATUS_WAIT_0 + 1) status = DriveRequestAnswer::status(answer_);
  }
  if (event) ObDereferenceObject(event);
  return status;
}

ChannelRequest::~ChannelRequest() {
  for (int i = 0; i < mapCount_; ++i) {
    MmUnmapLockedPages(maps_[i].user, maps_[i].mdl);
    IoFreeMdl(maps_[i].mdl);
  }
  if (answerMdl_) {
    if (answerUser_) MmUnmapLockedPages(answerUser_, answerMdl_);
    IoFreeMdl(answerMdl_);
  }
  FreeBlock(answer_);
  if (attached_) KeUnstackDetachProcess(&apc_);
  // Taken but never sent: the next request uses it.
  if (irp_ && !completed_) channel_.Post(irp_);
}

}  // namespace jxdrive
