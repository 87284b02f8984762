// Control codes of a virtual disk or CD: ReqDiskIoctl.
#include "jxkernel.h"

namespace NQVCore {

using DR = DriveRequestRecord;

namespace {
constexpr ULONG IOCTL_CDROM_READ_TOC = 0x24000;
constexpr ULONG IOCTL_CDROM_GET_LAST_SESSION = 0x24038;
constexpr ULONG IOCTL_CDROM_READ_TOC_EX = 0x24054;
constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
constexpr ULONG IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048;
constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO = 0x74004;

constexpr ULONG kGeometrySize = 24;          // DISK_GEOMETRY
constexpr ULONG kPartitionInfoSize = 32;     // PARTITION_INFORMATION
constexpr ULONG kPartitionInfoExSize = 144;  // PARTITION_INFORMATION_EX
}  // namespace

// The control code and the input and output sizes come from the record's first three parameters;
// the fourth locates one buffer that carries both input and output, so it is sized for the larger
// of the two.
void CVirtualDisk::DiskIoctl(const DriveRequestRecord& r, const Image& image, BYTE* answer) {
  const ULONG code = r.param(DR::kParam0);
  const ULONG inSize = r.param(DR::kParam1), outSize = r.param(DR::kParam2);
  BYTE* buffer = RequestBuffer(r.param(DR::kParam3), inSize > outSize ? inSize : outSize);
  if (!buffer) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  NQVModule::IQVModuleDiskIOControl* disk = image.diskIo.get();
  NQVModule::IQVModuleCDIOControl* cd = image.cdIo.get();
  // A module that fills the caller's structure reports it whole.
  auto module_answer = [&](HRESULT hr, ULONG information) {
    NTSTATUS status = HResultToNtStatus(hr);
    SetAnswer(answer, status, NT_SUCCESS(status) ? information : 0);
  };

  switch (code) {
    case IOCTL_CDROM_READ_TOC:
      // Each CD-only code falls through to invalid device request when the image has no CD
      // interface.
      if (!cd) break;
      return module_answer(cd->ReadToc(buffer, outSize), outSize);
    case IOCTL_CDROM_GET_LAST_SESSION:
      if (!cd) break;
      return module_answer(cd->GetLastSession(buffer, outSize), outSize);
    case IOCTL_CDROM_READ_TOC_EX: {
      if (!cd) break;
      ULONG written = 0;
      HRESULT hr = cd->ReadTocEx(buffer, outSize, &written);
      // Reports the bytes the module wrote, capped at outSize: 804 written with outSize 2048 gives
      // 804.
      return module_answer(hr, written < outSize ? written : outSize);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      // The disk interface is preferred; the CD interface answers when there is no disk interface.
      if (disk) return module_answer(disk->GetDriveGeometry(buffer, outSize), outSize);
      if (cd) return module_answer(cd->GetDriveGeometry(buffer, outSize), outSize);
      break;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
      if (disk) return module_answer(disk->GetDriveGeometryEx(buffer, outSize), outSize);
      if (cd) return module_answer(cd->GetDriveGeometryEx(buffer, outSize), outSize);
      break;
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (disk) return module_answer(disk->GetLengthInfo(buffer, outSize), outSize);
      if (cd) return module_answer(cd->GetLengthInfo(buffer, outSize), outSize);
      break;
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (!disk && !cd) break;
      const bool ex = code == IOCTL_DISK_GET_PARTITION_INFO_EX;
      const ULONG need = ex ? kPartitionInfoExSize : kPartitionInfoSize;
      // The output must hold the whole structure: 144 bytes for the EX form, 32 for the plain one.
      if (outSize < need) return SetAnswer(answer, STATUS_BUFFER_TOO_SMALL, 0);
      // The device presents itself as one partition that starts after its first sector.
      ULONGLONG length = 0;
      BYTE geometry[kGeometrySize] = {};
      // Length and geometry are read from whichever interface exists, the disk one first.
      HRESULT hr = disk ? disk->GetLengthInfo(&length, sizeof length) : cd->GetLengthInfo(&length, sizeof length);
      if (hr == S_OK)
        hr = disk ? disk->GetDriveGeometry(geometry, sizeof geometry) : cd->GetDriveGeometry(geometry, sizeof geometry);
      // A positive success code such as S_FALSE becomes E_FAIL, so the answer is a failure and not
      // a success with no data.
      if (hr != S_OK) return module_answer(hr > 0 ? E_FAIL : hr, 0);
      // Offset 20 of DISK_GEOMETRY is BytesPerSector.
      const ULONGLONG bytesPerSector = jxdriver::RecordField<ULONG>(geometry, 20);
      // The partition is the device minus its first sector: 1,048,576 bytes with 512-byte sectors
      // gives start 512 and length 1,048,064; a device no longer than one sector gives length 0.
      const ULONGLONG partitionLength = length > bytesPerSector ? length - bytesPerSector : 0;
      // The whole structure is zeroed first, so every field not set below stays 0.
      std::memset(buffer, 0, need);
      if (ex) {
        jxdriver::SetRecordField<ULONG>(buffer, 0, 0);                  // PartitionStyle: MBR
        jxdriver::SetRecordField<ULONGLONG>(buffer, 8, bytesPerSector);  // StartingOffset
        jxdriver::SetRecordField<ULONGLONG>(buffer, 16, partitionLength);
        jxdriver::SetRecordField<ULONG>(buffer, 24, 0);  // PartitionNumber
        // One hidden sector, matching the partition's start one sector in.
        jxdriver::SetRecordField<ULONG>(buffer, 36, 1);  // Mbr.HiddenSectors
      } else {
        jxdriver::SetRecordField<ULONGLONG>(buffer, 0, bytesPerSector);
        jxdriver::SetRecordField<ULONGLONG>(buffer, 8, partitionLength);
        jxdriver::SetRecordField<ULONG>(buffer, 16, 1);  // HiddenSectors
      }
      return SetAnswer(answer, STATUS_SUCCESS, need);
    }
    default:
      break;
  }
  // Unknown codes, and known ones the image's interfaces cannot answer, end here with no bytes.
  SetAnswer(answer, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace NQVCore
