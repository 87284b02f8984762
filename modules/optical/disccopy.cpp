/*
 * Makes an image of an optical disc by reading the raw volume of a CD-ROM drive into a target
 * file, or passes the job to the ISO builder when the host names no drive. CompressImage gets the
 * drive letter and read speed from the host's create-ISO callback. CopyDisc checks the drive type,
 * opens the volume, gets the byte length through DiscLength, reports it as the total, optionally
 * sets the read speed, and copies in fixed chunks while reporting progress after each one. Commit
 * is reached only after every byte up to that length has been written. The copy's outcome then
 * goes to the host through SetError.
 */
#include "disccopy.h"

#include "targetfile.h"

#include <win/device.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/path.h>

#include <cstring>
#include <memory>

namespace NISO {

namespace {

constexpr DWORD kIoctlCdromGeometryEx = 0x24050;
constexpr DWORD kIoctlCdromGeometry = 0x2404C;
constexpr DWORD kIoctlDiskLengthInfo = 0x7405C;
constexpr DWORD kIoctlScsiPassThroughDirect = 0x4D014;
// Size of each ReadFile request and of the single heap buffer: 256 sectors of 2048 bytes, so every
// full chunk is a whole number of sectors.
constexpr DWORD kCopyChunk = 524288;

// Matches the 24-byte output of the plain geometry ioctl; the static_assert stops padding from
// moving the fields.
struct CdGeometry {  // DISK_GEOMETRY
  int64_t cylinders;
  uint32_t mediaType;
  uint32_t tracksPerCylinder;
  uint32_t sectorsPerTrack;
  uint32_t bytesPerSector;
};
static_assert(sizeof(CdGeometry) == 24);

struct CdGeometryEx {  // DISK_GEOMETRY_EX as far as the copy reads it, with its first data bytes
  CdGeometry geometry;
  int64_t diskSize;
  uint8_t data[8];
};
static_assert(sizeof(CdGeometryEx) == 40);

// Closes the volume on every return path of CopyDisc; an invalid handle from a failed CreateFileW
// is not passed to CloseHandle.
class VolumeHandle {
 public:
  explicit VolumeHandle(HANDLE h) : h_(h) {}
  ~VolumeHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Tries the extended geometry first, since it carries the byte size itself. If that call fails or
// returns no bytes, the plain geometry checks the sector size and a separate length ioctl supplies
// the size. Both paths reject sectors other than 2048 bytes and negative sizes, and CopyDisc then
// reports the drive as unsupported.
bool DiscLength(HANDLE volume, uint64_t* length) {
  CdGeometryEx ex{};
  DWORD returned = 0;
  if (DeviceIoControl(volume, kIoctlCdromGeometryEx, nullptr, 0, &ex, sizeof ex, &returned, nullptr) && returned) {
    if (ex.geometry.bytesPerSector != 2048 || ex.diskSize < 0) return false;
    *length = static_cast<uint64_t>(ex.diskSize);
    return true;
  }
  CdGeometry g{};
  returned = 0;
  if (!DeviceIoControl(volume, kIoctlCdromGeometry, nullptr, 0, &g, sizeof g, &returned, nullptr) || !returned ||
      g.bytesPerSector != 2048)
    return false;
  int64_t size = 0;
  returned = 0;
  if (!DeviceIoControl(volume, kIoctlDiskLengthInfo, nullptr, 0, &size, sizeof size, &returned, nullptr) ||
      !returned || size < 0)
    return false;
  *length = static_cast<uint64_t>(size);
  return true;
}

// SET CD SPEED through a 44-byte SCSI_PASS_THROUGH_DIRECT (32-bit layout); the answer is ignored.
void SetReadSpeed(HANDLE volume, ULONG speed) {
  uint8_t sptd[44] = {};
  sptd[0] = 44;           // Length
  sptd[4] = 1;            // TargetId
  sptd[6] = 12;           // CdbLength
  sptd[8] = 1;            // DataIn
  uint32_t timeout = 108000;
  memcpy(sptd + 16, &timeout, 4);
  uint32_t senseOffset = 48;
  memcpy(sptd + 24, &senseOffset, 4);
  uint8_t* cdb = sptd + 28;
  // Bytes 2 and 3 carry the read speed high byte first, so a speed of 1385 becomes 0x05, 0x69; the
  // write-speed bytes stay zero.
  cdb[0] = 0xBB;
  cdb[2] = static_cast<uint8_t>(speed >> 8);
  cdb[3] = static_cast<uint8_t>(speed);
  DWORD returned = 0;
  DeviceIoControl(volume, kIoctlScsiPassThroughDirect, sptd, sizeof sptd, nullptr, 0, &returned, nullptr);
}

}  // namespace

HRESULT CopyDisc(IUnknown* host, WCHAR letter, ULONG speed, const std::u16string& target, DWORD disposition) {
  WCHAR root[] = {letter, u':', u'\\', 0};
  // GetDriveTypeW needs the root form "X:\"; any drive that is not a CD-ROM ends here, before the
  // volume is opened.
  if (GetDriveTypeW(root) != DRIVE_CDROM) return ERR_IMAGE_DRIVER_NOT_SUPPORT;
  WCHAR device[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  VolumeHandle volume(CreateFileW(device, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (volume.get() == INVALID_HANDLE_VALUE) return HResultFromLastError();
  uint64_t length = 0;
  if (!DiscLength(volume.get(), &length)) return ERR_IMAGE_DRIVER_NOT_SUPPORT;

  IQVArchiveBaseCallback* base = nullptr;
  if (QueryAs(host, IID_IQVArchiveBaseCallback, &base) == S_OK) {
    HRESULT hr = base->SetTotal(length);
    base->Release();
    if (hr != S_OK) return hr;
  }
  // Only the low 16 bits are used because the command holds a 16-bit speed; a value of 0 there
  // leaves the drive's speed unchanged.
  if (speed & 0xFFFF) SetReadSpeed(volume.get(), speed & 0xFFFF);

  TargetFile out;
  HRESULT hr = out.Create(target, disposition, GENERIC_WRITE, 0);
  if (hr != S_OK) return hr;
  LARGE_INTEGER zero{};
  // Reading starts at volume offset 0, so the image begins with the disc's first sector.
  if (!SetFilePointerEx(volume.get(), zero, nullptr, FILE_BEGIN)) return HResultFromLastError();

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!buffer) return E_OUTOFMEMORY;
  // Runs to the length from the geometry: a short read goes on where it stopped, and a read of
  // 0 bytes before the end is an error, never a shorter image.
  uint64_t done = 0;
  while (done < length) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(kCopyChunk, length - done)), got = 0;
    memset(buffer.get(), 0, want);
    if (!ReadFile(volume.get(), buffer.get(), want, &got, nullptr)) return HResultFromLastError();
    if (got == 0) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    DWORD written = 0;
    if (!WriteFile(out.Handle(), buffer.get(), got, &written, nullptr)) return HResultFromLastError();
    // A write that takes fewer bytes than asked is reported as a full disk.
    if (written != got) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    done += written;
    // The callback is queried again for each chunk; a host that refuses a progress value ends the
    // copy with its own result.
    if (QueryAs(host, IID_IQVArchiveBaseCallback, &base) == S_OK) {
      ULONGLONG completed = done;
      hr = base->SetCompleted(&completed);
      base->Release();
      if (hr != S_OK) return hr;
    }
  }
  return out.Commit();
}

// An empty target fails at once. If the host names no drive letter (or has no create-ISO
// callback), BuildIsoImage runs and its result is returned as is, since that path reports to the
// host itself. Otherwise the copy's result, with bad_alloc turned into E_OUTOFMEMORY, is passed to
// SetError and returned.
HRESULT CompressImage(IUnknown* host, const std::u16string& target, DWORD disposition, ULONGLONG* itemTotal) {
  if (target.empty()) return E_FAIL;
  WCHAR letter = 0;
  ULONG speed = 0;
  IQVArchiveCreateISOCallback* iso = nullptr;
  if (QueryAs(host, IID_IQVArchiveCreateISOCallback, &iso) == S_OK) {
    HRESULT hr = iso->GetSourceDrive(&letter);
    if (hr == S_OK) hr = iso->GetReadSpeed(&speed);
    iso->Release();
    // A failure from either getter stops before any drive or file is opened.
    if (hr != S_OK) return hr;
  }
  if (letter == 0) return BuildIsoImage(host, target, disposition, itemTotal);
  HRESULT hr;
  try {
    hr = CopyDisc(host, letter, speed, target, disposition);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  IQVArchiveBaseCallback* base = nullptr;
  if (QueryAs(host, IID_IQVArchiveBaseCallback, &base) == S_OK) {
    base->SetError(hr);
    base->Release();
  }
  return hr;
}

}  // namespace NISO
