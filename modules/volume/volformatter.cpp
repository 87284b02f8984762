/*
 * Formats a disk image reached through IQVModuleDiskImage as FAT32 or NTFS by unpacking aPLib
 * templates from the module's resources, patching in geometry and random serials, and writing
 * their regions at fixed byte offsets. SetCallback must supply the target first, or both format
 * methods return S_FALSE. FAT32 takes any size in its limits and derives its geometry. NTFS
 * accepts only the seven placement-table sizes, and writes an upcase table built in code followed
 * by the template's common records and the eight records of that size's group. The first failed
 * write stops formatting and its HRESULT is returned.
 */
#include "volformatter.h"

#include "aplib.h"
#include "ntfslayout.h"
#include "upcase.h"

#include <win/memory.h>
#include <win/module.h>
#include <win/resource.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace NVOL {

namespace {

// Serials from the system's random source: seeding the C library's generator with the time
// would reseed every other user of rand() and give two volumes made in one second one serial.
void random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  // getrandom may return fewer bytes than asked for, so the loop continues until n reaches 0.
  // EINTR retries, and any other error fills the rest from std::random_device.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::random_device device;
      for (; n > 0; --n) *p++ = static_cast<uint8_t>(device());
      return;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

void put16(BYTE* p, uint32_t v) { p[0] = BYTE(v), p[1] = BYTE(v >> 8); }
void put32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}
uint32_t get32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

struct FreeDeleter {
  void operator()(BYTE* p) const { std::free(p); }
};
struct PagesDeleter {
  void operator()(BYTE* p) const { VirtualFree(p, 0, MEM_RELEASE); }
};

// Walks the unpacked NTFS template's length-prefixed records within its bounds.
class RecordReader {
 public:
  RecordReader(BYTE* p, size_t n) : p_(p), end_(p + n) {}
  bool Next(BYTE** data, uint32_t* length) {
    if (end_ - p_ < 4) return false;
    uint32_t n = get32(p_);
    // The remaining size is compared rather than computing p_+4+n, so a huge length cannot wrap
    // the pointer. On failure p_ stays where it was.
    if (static_cast<size_t>(end_ - p_ - 4) < n) return false;
    *data = p_ + 4;
    *length = n;
    p_ += 4 + size_t(n);
    return true;
  }

 private:
  BYTE* p_;
  BYTE* end_;
};

}  // namespace

void Fat32Geometry(ULONGLONG sectors, ULONG* sectorsPerCluster, ULONG* fatSectors) {
  // Cluster size is chosen from size thresholds and then halved until the cluster count reaches
  // kFat32MinClusters or spc is 1. For example, 0x40000 sectors gives spc 2 and a FAT of
  // (131072*4+511)/512 = 1024 sectors per copy.
  ULONG spc = sectors <= 0x20000 ? 1 : sectors <= 0x40000 ? 2 : sectors <= 0x80000 ? 4 : sectors <= 0x1000000 ? 8
              : sectors <= 0x2000000                      ? 16
                                                          : 32;
  for (;;) {
    ULONG fat = static_cast<ULONG>(((sectors / spc) * 4 + 511) / 512);
    ULONGLONG clusters = (sectors - kFat32Reserved - 2ull * fat) / spc;
    if (clusters >= kFat32MinClusters || spc == 1) {
      *sectorsPerCluster = spc;
      *fatSectors = fat;
      return;
    }
    spc /= 2;
  }
}

HRESULT UnpackTemplate(const WCHAR* name, BYTE* out, size_t capacity, size_t* length, size_t enough) {
  *length = 0;
  // A missing module, resource or lock returns S_FALSE, the same result as a stream that fails to
  // depack.
  HMODULE self = GetModuleHandleW(u"JXModule.dll");
  HRSRC found = self ? FindResourceW(self, name, RT_RCDATA) : nullptr;
  HGLOBAL loaded = found ? LoadResource(self, found) : nullptr;
  const void* packed = loaded ? LockResource(loaded) : nullptr;
  if (!packed) return S_FALSE;
  // SizeofResource bounds what the depacker may read.
  if (!ApDepack(static_cast<const uint8_t*>(packed), SizeofResource(self, found), out, capacity, length, enough))
    return S_FALSE;
  return S_OK;
}

CVolFormatter::~CVolFormatter() {
  if (target_) target_->Release();
}

HRESULT CVolFormatter::SetCallback(IUnknown* disk) {
  if (!disk) return E_INVALIDARG;
  IQVModuleDiskImage* image = nullptr;
  if (QueryAs(disk, IID_IQVModuleDiskImage, &image) != S_OK) return S_FALSE;
  // The old target is released only after the new one was obtained, so a failed query keeps the
  // previous target.
  if (target_) target_->Release();
  target_ = image;
  return S_OK;
}

HRESULT CVolFormatter::WriteAt(ULONGLONG offset, const void* data, ULONG length) {
  ULONG done = 0;
  HRESULT hr = target_->Write(offset, length, data, &done);
  // A write that reports success but writes fewer bytes is turned into a failure.
  if (hr == S_OK && done != length) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  return hr;
}

HRESULT CVolFormatter::FormatFat32(ULONGLONG size) {
  if (!target_) return S_FALSE;
  if (size < kFat32Min || size > kFat32Max) return E_INVALIDARG;
  const ULONGLONG sectors = (size + 511) / 512;
  constexpr size_t kBuffer = 7168;
  std::unique_ptr<BYTE, FreeDeleter> buffer(static_cast<BYTE*>(std::calloc(1, kBuffer)));
  if (!buffer) return E_OUTOFMEMORY;
  BYTE* b = buffer.get();
  size_t length = 0;
  // The template is written as-is from offset 0, so it must be whole sectors.
  if (UnpackTemplate(u"FAT32", b, kBuffer, &length) != S_OK || length % 512 != 0 || length < 3584) return S_FALSE;
  ULONG spc = 0, fat = 0;
  Fat32Geometry(sectors, &spc, &fat);
  ULONG serial = 0;
  random_bytes(&serial, sizeof serial);
  // These are the primary boot sector and its copy at byte 3072 (sector 6).
  for (BYTE* boot : {b, b + 3072}) {
    put16(boot + 14, kFat32Reserved);
    boot[13] = static_cast<BYTE>(spc);
    put32(boot + 32, static_cast<ULONG>(sectors));
    put32(boot + 36, fat);
    put32(boot + 67, serial);
  }
  // The real free count and next free cluster (all but the root directory's cluster 2): a driver
  // that takes "unknown" for a count runs past the end of a full volume.
  const ULONG clusters = static_cast<ULONG>((sectors - kFat32Reserved - 2ull * fat) / spc);
  // The info sectors are at bytes 512 and 3584. Cluster 2 is counted as used, so the next free
  // cluster is 3.
  for (BYTE* info : {b + 512, b + 3584}) {
    put32(info + 488, clusters - 1);
    put32(info + 492, 3);
  }
  HRESULT hr = WriteAt(0, b, static_cast<ULONG>(length));
  if (hr != S_OK) return hr;
  // The buffer is reused for one FAT sector, written at the start of each of the two FATs that
  // follow the reserved sectors.
  std::memset(b, 0, 512);
  put32(b, 0x0FFFFFF8);
  put32(b + 4, 0x0FFFFFFF);
  put32(b + 8, 0x0FFFFFFF);
  hr = WriteAt(512ull * kFat32Reserved, b, 512);
  if (hr == S_OK) hr = WriteAt(512ull * (kFat32Reserved + fat), b, 512);
  return hr;
}

HRESULT CVolFormatter::FormatNtfs(ULONGLONG size) {
  if (!target_) return S_FALSE;
  int index = -1;
  // Only exact sizes are accepted. Index i means 512 MiB << i, which selects a row of
  // kNtfsPlacement and kNtfsGroups.
  for (int i = 0; i < kNtfsSizes; ++i)
    if (size == (kNtfsSmallest << i)) index = i;
  if (index < 0) return S_FALSE;
  // The template unpacks into megabytes of fresh memory: large pages spare most page faults.
  std::unique_ptr<BYTE, PagesDeleter> buffer(
      static_cast<BYTE*>(VirtualAlloc(nullptr, kNtfsWorkBuffer, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
  if (!buffer) return E_OUTOFMEMORY;
  BYTE* b = buffer.get();
  const ULONGLONG* column = kNtfsPlacement[index];

  // The upcase table is built in the work buffer, written, and cleared before the template is
  // unpacked into the same memory.
  BuildNtfsUpcase(reinterpret_cast<uint16_t*>(b));
  HRESULT hr = WriteAt(column[kColUpcase], b, kNtfsUpcaseLength);
  if (hr != S_OK) return hr;
  std::memset(b, 0, kNtfsUpcaseLength);

  // The groups of the larger sizes follow this size's group: they are left packed.
  size_t enough = 8 + kNtfsAttrDefLength + kNtfsSecurityLength;
  for (int i = 0; i <= index; ++i) {
    uint32_t lengths[8];
    NtfsRecordLengths(i, lengths);
    enough += 4;
    for (uint32_t l : lengths) enough += 4 + size_t(l);
  }
  size_t length = 0;
  if (UnpackTemplate(u"NTFS", b, kNtfsWorkBuffer, &length, enough) != S_OK) return S_FALSE;
  RecordReader all(b, length);
  BYTE* data = nullptr;
  uint32_t n = 0;
  // Every record must be whole sectors: the disk takes nothing else.
  auto next = [&](RecordReader& r) { return r.Next(&data, &n) && n % 512 == 0; };
  BYTE* attrDef = nullptr;
  uint32_t attrDefLength = 0;
  if (!next(all)) return S_FALSE;
  attrDef = data, attrDefLength = n;
  if (!next(all)) return S_FALSE;
  BYTE* security = data;
  uint32_t securityLength = n;
  BYTE* group = nullptr;
  uint32_t groupLength = 0;
  // Earlier groups are skipped whole, so group ends up pointing at this size's group.
  for (int i = 0; i <= index; ++i) {
    if (!all.Next(&group, &groupLength)) return S_FALSE;
  }
  RecordReader records(group, groupLength);
  BYTE* region[8];
  uint32_t regionLength[8];
  for (int k = 0; k < 8; ++k) {
    if (!next(records)) return S_FALSE;
    region[k] = data, regionLength[k] = n;
  }
  // The boot record must hold at least one sector, since its first sector is also written as the
  // backup.
  if (regionLength[0] < 512) return S_FALSE;

  if ((hr = WriteAt(column[kColAttrDef], attrDef, attrDefLength)) != S_OK) return hr;
  if ((hr = WriteAt(column[kColSecurity], security, securityLength)) != S_OK) return hr;
  // A serial of its own for each volume, in the boot sector and its backup in the last sector.
  BYTE* boot = region[0];
  random_bytes(boot + 0x48, 8);
  if ((hr = WriteAt(0, boot, regionLength[0])) != S_OK) return hr;
  // Records 2 to 8 go to consecutive columns from kColLogFile, in the order NtfsRecordLengths
  // lists them.
  for (int k = 1; k < 8; ++k)
    if ((hr = WriteAt(column[kColLogFile + k - 1], region[k], regionLength[k])) != S_OK) return hr;
  return WriteAt(size - 512, boot, 512);
}

namespace {
// This is the factory passed to JX_MODULE_CLASS. It ignores the requested class id.
HRESULT create_vol_formatter(REFCLSID, void** out) { return CreateObject<CVolFormatter, IQVModuleVolFormatter>(out); }
}  // namespace

JX_MODULE_CLASS(0x1002, create_vol_formatter);

}  // namespace NVOL
