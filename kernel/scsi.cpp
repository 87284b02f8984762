// SCSI pass-through on a virtual disk or CD: INQUIRY and SET CD SPEED answered here, READ TOC
// and READ CD sent to the service as ReqScsiCommand.
//
// The pass-through record (44 bytes): DataTransferLength at +12, DataBuffer at +20 (a 32-bit
// user address token of the caller, 0 = none), the 16-byte CDB at +28. It is not updated: no
// sense data, no SCSI status, DataTransferLength as sent.
#include "jxdrive.h"

#include <algorithm>
#include <cstring>

namespace jxdrive {

namespace {

constexpr ULONG kPassThroughSize = 44;
constexpr size_t kDataTransferLength = 12;
constexpr size_t kDataBuffer = 20;
constexpr size_t kCdb = 28;
constexpr ULONG kCdbSize = 16;

constexpr UCHAR SCSIOP_INQUIRY = 0x12;
constexpr UCHAR SCSIOP_SET_CD_SPEED = 0xBB;
constexpr UCHAR SCSIOP_READ_TOC = 0x43;
constexpr UCHAR SCSIOP_READ_CD = 0xBE;

// The standard INQUIRY answer, cut to the caller's buffer when that is shorter.
void fill_inquiry(UCHAR* data, ULONG length) {
  UCHAR answer[36] = {};
  answer[0] = 0x05;  // CD/DVD device, qualifier 0
  answer[1] = 0x80;  // removable medium
  std::memcpy(answer + 8, kInquiryVendor, sizeof kInquiryVendor);
  std::memcpy(answer + 16, kInquiryProduct, sizeof kInquiryProduct);
  std::memcpy(answer + 32, kInquiryRevision, sizeof kInquiryRevision);
  std::memset(data, 0, length);
  std::memcpy(data, answer, std::min<ULONG>(length, sizeof answer));
}

}  // namespace

NTSTATUS VirtualDiskDevice::ScsiPassThrough(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  const UCHAR* sptd = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (!sptd || loc->Parameters.DeviceIoControl.InputBufferLength < kPassThroughSize)
    return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
  const ULONG length = RecordField<ULONG>(sptd, kDataTransferLength);
  const ULONG dataToken = RecordField<ULONG>(sptd, kDataBuffer);
  UCHAR cdb[kCdbSize];
  std::memcpy(cdb, sptd + kCdb, kCdbSize);
  // The caller's data buffer, only as far as it was registered.
  PVOID data = length ? TokenResolve(TokenKind::UserAddress, dataToken, 0, length) : nullptr;
  switch (cdb[0]) {
    case SCSIOP_INQUIRY:
      if (length && !data) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      if (length) fill_inquiry(static_cast<UCHAR*>(data), length);
      return CompleteIrp(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    case SCSIOP_SET_CD_SPEED:
      return CompleteIrp(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
    case SCSIOP_READ_TOC:
    case SCSIOP_READ_CD:
      break;
    default:
      return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  PMDL mdl = nullptr;
  PVOID system = nullptr;
  if (length) {
    if (!data) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    mdl = IoAllocateMdl(data, length, FALSE, FALSE, nullptr);
    if (!mdl) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    if (irp->RequestorMode == UserMode) {
      MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
      if (!NT_SUCCESS(MmLastProbeStatus())) {
        IoFreeMdl(mdl);
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      }
    } else {
      MmBuildMdlForNonPagedPool(mdl);
    }
    system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  }
  NTSTATUS s;
  ULONG bytes = 0;
  if (length && !system) s = STATUS_INSUFFICIENT_RESOURCES;
  else if (cdb[0] == SCSIOP_READ_TOC) s = ScsiReadToc(cdb, system, length, &bytes);
  else s = ScsiReadCd(cdb, system, length, &bytes);
  if (mdl) {
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
  return NT_SUCCESS(s) ? CompleteIrp(irp, s, 0, IO_DISK_INCREMENT) : CompleteIrp(irp, s, 0);
}

NTSTATUS VirtualDiskDevice::ScsiReadToc(const UCHAR* cdb, PVOID buffer, ULONG length, ULONG* bytes) {
  return ScsiCommand(cdb, buffer, length, bytes);
}

NTSTATUS VirtualDiskDevice::ScsiReadCd(const UCHAR* cdb, PVOID buffer, ULONG length, ULONG* bytes) {
  return ScsiCommand(cdb, buffer, length, bytes);
}

// The request carries the CDB over the first 16 bytes of the data buffer; a shorter buffer
// travels as a 16-byte copy whose answer is cut back to the caller's length.
NTSTATUS VirtualDiskDevice::ScsiCommand(const UCHAR* cdb, PVOID buffer, ULONG length, ULONG* bytes) {
  *bytes = 0;
  UCHAR small[kCdbSize];
  const bool useSmall = length < kCdbSize;
  UCHAR* sent = useSmall ? small : static_cast<UCHAR*>(buffer);
  const ULONG sentLength = useSmall ? kCdbSize : length;
  std::memcpy(sent, cdb, kCdbSize);
  ULONG answered = 0;
  NTSTATUS s = SendRequest(ReqScsiCommand, {cdb[0], kCdbSize, sentLength}, sent, sentLength, sentLength, &answered);
  if (!NT_SUCCESS(s)) return s;
  if (useSmall) {
    answered = std::min(answered, length);
    if (answered) std::memcpy(buffer, small, answered);
  }
  *bytes = answered;
  return s;
}

}  // namespace jxdrive
