// Raw CD reads: IOCTL_CDROM_RAW_READ sent to the service as ReqCdRawRead.
#include "jxdrive.h"

#include <cstring>

namespace jxdrive {

namespace {
constexpr ULONG kRawReadInfoSize = 16;
}

NTSTATUS VirtualDiskDevice::RawReadControl(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = loc->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG length = loc->Parameters.DeviceIoControl.OutputBufferLength;
  const UCHAR* info = static_cast<const UCHAR*>(irp->RequestorMode == UserMode
                                                     ? irp->AssociatedIrp.SystemBuffer
                                                     : loc->Parameters.DeviceIoControl.Type3InputBuffer);
  if (in < kRawReadInfoSize || !info) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
  // The request carries the RAW_READ_INFO at the start of the output buffer.
  if (length < kRawReadInfoSize) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  UCHAR copy[kRawReadInfoSize];
  std::memcpy(copy, info, sizeof copy);  // the output may overlay the input
  NTSTATUS s;
  ULONG bytes = 0;
  {  // the built MDL goes before the IRP completes
    IrpBuffer buffer(irp, length);
    s = buffer.status();
    if (NT_SUCCESS(s)) s = RawRead(copy, buffer.data(), length, &bytes);
  }
  return NT_SUCCESS(s) ? CompleteIrp(irp, s, bytes, IO_DISK_INCREMENT) : CompleteIrp(irp, s, 0);
}

NTSTATUS VirtualDiskDevice::RawRead(const UCHAR* rawReadInfo, PVOID buffer, ULONG length, ULONG* bytes) {
  std::memcpy(buffer, rawReadInfo, kRawReadInfoSize);
  return SendRequest(ReqCdRawRead, {kRawReadInfoSize, length}, buffer, length, length, bytes);
}

}  // namespace jxdrive
