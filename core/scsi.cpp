// SCSI commands of a virtual CD: ReqScsiCommand. The CDB comes over the first 16 bytes of the
// data buffer.
#include "jxkernel.h"

namespace NQVCore {

using DR = DriveRequestRecord;

namespace {
constexpr BYTE kScsiReadToc = 0x43;
constexpr BYTE kScsiReadCd = 0xBE;
}  // namespace

void CVirtualDisk::ScsiCommand(const DriveRequestRecord& r, const Image& image, BYTE* answer) {
  const BYTE operation = static_cast<BYTE>(r.param(DR::kParam0));
  // Other commands are not answered: the answer goes back as the driver filled it.
  if (operation != kScsiReadToc && operation != kScsiReadCd) return;
  if (!image.cdIo) return SetAnswer(answer, STATUS_INVALID_DEVICE_REQUEST, 0);
  const ULONG length = r.param(DR::kParam2);
  BYTE* buffer = RequestBuffer(r.param(DR::kParam3), length);
  if (!buffer) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  if (operation == kScsiReadToc) {
    NTSTATUS status = HResultToNtStatus(image.cdIo->ScsiReadToc(buffer, length));
    return SetAnswer(answer, status, NT_SUCCESS(status) ? length : 0);
  }
  ULONG written = 0;
  NTSTATUS status = DataResultToNtStatus(image.cdIo->ScsiReadCd(buffer, length, &written));
  SetAnswer(answer, status, NT_SUCCESS(status) ? (written < length ? written : length) : 0);
}

}  // namespace NQVCore
