// Raw sector reads of a virtual CD: ReqCdRawRead. The RAW_READ_INFO comes over the first bytes
// of the data buffer.
#include "jxkernel.h"

namespace NQVCore {

using DR = DriveRequestRecord;

void CVirtualDisk::CdRawRead(const DriveRequestRecord& r, const Image& image, BYTE* answer) {
  if (!image.cdIo) return SetAnswer(answer, STATUS_INVALID_DEVICE_REQUEST, 0);
  const ULONG length = r.param(DR::kParam1);
  BYTE* buffer = RequestBuffer(r.param(DR::kParam2), length);
  if (!buffer) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  ULONG bytes = 0;
  NTSTATUS status = DataResultToNtStatus(image.cdIo->RawRead(buffer, length, &bytes));
  SetAnswer(answer, status, NT_SUCCESS(status) ? (bytes < length ? bytes : length) : 0);
}

}  // namespace NQVCore
