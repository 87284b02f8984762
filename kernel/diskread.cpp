// Reads and writes of a virtual disk or CD: ReqDiskRead and ReqDiskWrite.
#include "jxdrive.h"

namespace jxdrive {

// Uses the IRP's MDL when it has one. Otherwise it builds an MDL over UserBuffer, probing and
// locking the pages for a user-mode requestor or mapping them as nonpaged pool otherwise. Any
// failure is kept in status_, and data_ is set only when every step succeeds.
IrpBuffer::IrpBuffer(PIRP irp, ULONG length) {
  PMDL mdl = irp->MdlAddress;
  if (!mdl) {
    if (!irp->UserBuffer || !(built_ = IoAllocateMdl(irp->UserBuffer, length, FALSE, FALSE, nullptr))) {
      status_ = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    if (irp->RequestorMode == UserMode) {
      MmProbeAndLockPages(built_, KernelMode, IoWriteAccess);
      if (!NT_SUCCESS(MmLastProbeStatus())) {
        status_ = STATUS_INSUFFICIENT_RESOURCES;
        return;
      }
    } else {
      MmBuildMdlForNonPagedPool(built_);
    }
    mdl = built_;
  }
  // The request's length must lie inside the buffer that describes it.
  if (MmGetMdlByteCount(mdl) < length) status_ = STATUS_BUFFER_TOO_SMALL;
  else if (!(data_ = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority))) status_ = STATUS_INSUFFICIENT_RESOURCES;
}

// Frees only an MDL this object built, unlocking its pages first if they were locked; an MDL that
// came with the IRP is left to its owner.
IrpBuffer::~IrpBuffer() {
  if (!built_) return;
  if (built_->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(built_);
  IoFreeMdl(built_);
}

NTSTATUS VirtualDiskDevice::Transfer(PIRP irp, bool write) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = loc->Parameters.Read.Length;
  const ULONGLONG offset = static_cast<ULONGLONG>(loc->Parameters.Read.ByteOffset.QuadPart);
  // A zero-length transfer completes at once with no bytes, and no buffer is mapped.
  if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
  NTSTATUS s;
  ULONG bytes = 0;
  {  // the built MDL goes before the IRP completes
    IrpBuffer buffer(irp, length);
    s = buffer.status();
    if (NT_SUCCESS(s)) {
      // The 64-bit offset travels as two 32-bit halves: 0x100000200 gives low 0x200 and high 1.
      const ULONG low = static_cast<ULONG>(offset), high = static_cast<ULONG>(offset >> 32);
      s = write ? Write(buffer.data(), low, high, length, &bytes) : Read(buffer.data(), low, high, length, &bytes);
    }
  }
  // Only a success reports bytes and the disk priority boost; a failure reports zero bytes and
  // passes no IO_DISK_INCREMENT.
  return NT_SUCCESS(s) ? CompleteIrp(irp, s, bytes, IO_DISK_INCREMENT) : CompleteIrp(irp, s, 0);
}

NTSTATUS VirtualDiskDevice::Read(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes) {
  // The length is both the buffer's size and the most the answer may carry.
  return SendRequest(ReqDiskRead, {offsetLow, offsetHigh, length}, buffer, length, length, bytes);
}

NTSTATUS VirtualDiskDevice::Write(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes) {
  return SendRequest(ReqDiskWrite, {offsetLow, offsetHigh, length}, buffer, length, length, bytes);
}

}  // namespace jxdrive
