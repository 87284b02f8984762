// Control codes the service answers for a disk or CD: ReqDiskIoctl.
#include "jxdrive.h"

namespace jxdrive {

// The same buffer carries the input out and the answer back, so it is sized by the larger of the
// two counts, while outputSize stays the limit of the answer. For example, input 16 and output 804
// give a buffer of 804 bytes.
NTSTATUS VirtualDiskDevice::ForwardIoctl(ULONG code, PVOID buffer, ULONG inputSize, ULONG outputSize, ULONG* bytes) {
  const ULONG size = inputSize > outputSize ? inputSize : outputSize;
  return SendRequest(ReqDiskIoctl, {code, inputSize, outputSize}, buffer, size, outputSize, bytes);
}

NTSTATUS VirtualDiskDevice::GetLengthInfo(PVOID buffer) {
  ULONG bytes;
  // Each fixed query sends no input and asks for a fixed number of output bytes. The count
  // actually returned is dropped; only the status reaches the caller.
  return ForwardIoctl(0x7405C, buffer, 0, 8, &bytes);
}

NTSTATUS VirtualDiskDevice::GetDriveGeometry(ULONG, PVOID buffer) {
  ULONG bytes;
  return ForwardIoctl(0x70000, buffer, 0, 24, &bytes);
}

NTSTATUS VirtualDiskDevice::GetDriveGeometryEx(ULONG, PVOID buffer) {
  ULONG bytes;
  return ForwardIoctl(0x700A0, buffer, 0, 40, &bytes);
}

NTSTATUS VirtualDiskDevice::GetPartitionInfoEx(ULONG, PVOID buffer) {
  // Only disk-kind mounts answer partition queries; any other kind fails here, before a request
  // reaches the service.
  if (kind_ != MountKindDisk) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG bytes;
  return ForwardIoctl(0x70048, buffer, 0, 144, &bytes);
}

NTSTATUS VirtualDiskDevice::GetPartitionInfo(ULONG, PVOID buffer) {
  if (kind_ != MountKindDisk) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG bytes;
  return ForwardIoctl(0x74004, buffer, 0, 32, &bytes);
}

NTSTATUS VirtualDiskDevice::ReadToc(ULONG, PVOID buffer) {
  ULONG bytes;
  return ForwardIoctl(0x24000, buffer, 0, 804, &bytes);
}

NTSTATUS VirtualDiskDevice::ReadTocEx(PVOID buffer, ULONG inputSize, ULONG outputSize, ULONG* bytes) {
  // Unlike the fixed queries, the caller's own sizes and byte count pass straight through.
  return ForwardIoctl(0x24054, buffer, inputSize, outputSize, bytes);
}

NTSTATUS VirtualDiskDevice::GetLastSession(ULONG, PVOID buffer) {
  ULONG bytes;
  return ForwardIoctl(0x24038, buffer, 0, 12, &bytes);
}

}  // namespace jxdrive
