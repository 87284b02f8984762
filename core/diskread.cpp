// Reads and writes of a virtual disk or CD: ReqDiskRead and ReqDiskWrite.
#include "jxkernel.h"

namespace NQVCore {

using DR = DriveRequestRecord;

namespace {
ULONGLONG byte_offset(const DriveRequestRecord& r) {
  return r.param(DR::kParam0) | (static_cast<ULONGLONG>(r.param(DR::kParam1)) << 32);
}
// Only bytes the module says it moved count, and never more than were asked for.
void answer_transfer(BYTE* answer, HRESULT hr, ULONG done, ULONG length) {
  NTSTATUS status = DataResultToNtStatus(hr);
  SetAnswer(answer, status, NT_SUCCESS(status) ? (done < length ? done : length) : 0);
}
}  // namespace

void CVirtualDisk::DiskRead(const DriveRequestRecord& r, const Image& image, BYTE* answer) {
  const ULONG length = r.param(DR::kParam2);
  BYTE* buffer = RequestBuffer(r.param(DR::kParam3), length);
  if (!image.disk && !image.optical) return SetAnswer(answer, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!buffer) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  ULONG done = 0;
  // A disk image answers through its disk interface even when it also offers the optical one.
  HRESULT hr = image.disk ? image.disk->Read(byte_offset(r), length, buffer, &done)
                          : image.optical->Read(byte_offset(r), length, buffer, &done);
  answer_transfer(answer, hr, done, length);
}

void CVirtualDisk::DiskWrite(const DriveRequestRecord& r, const Image& image, BYTE* answer) {
  const ULONG length = r.param(DR::kParam2);
  BYTE* buffer = RequestBuffer(r.param(DR::kParam3), length);
  if (!image.disk) return SetAnswer(answer, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!buffer) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  ULONG done = 0;
  HRESULT hr = image.disk->Write(byte_offset(r), length, buffer, &done);
  answer_transfer(answer, hr, done, length);
}

}  // namespace NQVCore
