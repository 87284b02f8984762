/*
 * Reads a disk's partition layout through a host callback and fills a caller-supplied list with
 * records of file-system class, first sector and sector count. Parse runs ParseLayout under
 * jx::Guarded. ParseLayout reads sector 0 and then either appends its primary entries, follows an
 * extended chain through WalkExtended, or hands the disk to DecodeDynamicDisk. DecodeDynamicDisk
 * reads a fixed-size database and joins its blocks into records, DecodeRecord sorts those records
 * into four vectors, and ResolveVolumes turns single-partition volumes on this disk into list
 * records. SetCallback and SetResultList must both succeed before Parse, or it returns S_FALSE,
 * and every record reaches the list through Append.
 */
#include "partparser.h"

#include <win/string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>

namespace NPART {

namespace {

constexpr ULONG kSector = 512;
constexpr ULONG kDatabaseSectors = 2048;
// 2048 sectors of 512 bytes give 1,048,576 bytes, read in one call into one buffer.
constexpr ULONG kDatabaseBytes = kDatabaseSectors * kSector;
constexpr ULONG kBlockSize = 128;
// A decoding failure that is not an HRESULT of its own.
constexpr HRESULT kDecodeFailed = 1;

// The caller must pass at least 512 bytes, since the check reads the last two bytes of the sector.
bool has_signature(const BYTE* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

struct MbrEntry {
  ULONG type;
  ULONG first;
  ULONG count;
};
// The four entries sit 16 bytes apart from 0x1BE, so i must be 0 to 3; for example, i = 2 starts
// at 0x1DE. The type is byte 4, and the little-endian first sector and count are at 8 and 12.
MbrEntry entry_at(const BYTE* sector, int i) {
  const BYTE* e = sector + 0x1BE + 16 * i;
  return {e[4], ReadLE32(e + 8), ReadLE32(e + 12)};
}

// Reads the variable-length fields of one database record, never past its end.
class RecordReader {
 public:
  RecordReader(const BYTE* data, ULONG size, ULONG at) : data_(data), size_(size), at_(at) {}
  // A field is a length byte n from 1 to maxBytes followed by n big-endian bytes; for example, 02
  // 01 00 yields 256 and advances by 3. On failure the position is unchanged.
  bool Number(ULONG maxBytes, ULONGLONG* value) {
    if (at_ >= size_) return false;
    ULONG n = data_[at_];
    if (n == 0 || n > maxBytes || size_ - at_ - 1 < n) return false;
    ULONGLONG v = 0;
    for (ULONG i = 0; i < n; ++i) v = (v << 8) | data_[at_ + 1 + i];
    at_ += 1 + n;
    *value = v;
    return true;
  }
  bool Number32(ULONG* value) {
    ULONGLONG v = 0;
    if (!Number(4, &v)) return false;
    *value = static_cast<ULONG>(v);
    return true;
  }
  // A zero length is accepted; the text points into the record and is neither copied nor
  // NUL-terminated.
  bool Text(const BYTE** text, ULONG* length) {
    if (at_ >= size_) return false;
    ULONG n = data_[at_];
    if (size_ - at_ - 1 < n) return false;
    *text = data_ + at_ + 1;
    *length = n;
    at_ += 1 + n;
    return true;
  }
  bool Skip(ULONG n) {
    // Fails, without moving, when fewer than n bytes remain.
    if (size_ - at_ < n || at_ > size_) return false;
    at_ += n;
    return true;
  }
  bool Fixed64(ULONGLONG* value) {
    if (at_ > size_ || size_ - at_ < 8) return false;
    *value = ReadBE64(data_ + at_);
    at_ += 8;
    return true;
  }
  bool Byte(ULONG* value) {
    if (at_ >= size_) return false;
    *value = data_[at_++];
    return true;
  }

 private:
  const BYTE* data_;
  ULONG size_;
  ULONG at_;
};

// Needs "config" in any case followed directly by a NUL, so it reads seven bytes from name.
bool equals_config(const BYTE* name) {
  return strncasecmp(reinterpret_cast<const char*>(name), "config", 6) == 0 && name[6] == 0;
}

}  // namespace

// Maps a partition type byte to a class number; an unlisted type yields 0 and is still appended by
// Append.
ULONG FsClassOfType(ULONG type) {
  switch (type) {
    case 0x01: case 0x0B: case 0x0C: case 0x1B: case 0x1C:
      return 1;
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16:
      return 4;
    case 0x07: case 0x17:
      return 7;
    // A Linux volume is served too: the drive shows it through its file system's driver.
    case 0x83:
      return kFsClassLinux;
    default:
      return 0;
  }
}

CPartParser::~CPartParser() {
  if (host_) host_->Release();
}

// The new host is referenced before the old one is released, and passing the current host changes
// no count.
HRESULT CPartParser::SetCallback(IUnknown* host) {
  if (!host) return E_INVALIDARG;
  if (host == host_) return S_OK;
  host->AddRef();
  if (host_) host_->Release();
  host_ = host;
  return S_OK;
}

// The list is only borrowed; it must stay valid for every later Parse.
HRESULT CPartParser::SetResultList(PartitionRecordList* records) {
  if (!records) return E_INVALIDARG;
  records_ = records;
  return S_OK;
}

// The interface is queried on every call; a host without it yields S_FALSE, which callers treat as
// failure because they continue only on S_OK.
HRESULT CPartParser::ReadSectors(ULONG first, ULONG count, void* buffer) {
  IQVModulePartParserCallback* cb = nullptr;
  if (QueryAs(host_, IID_IQVModulePartParserCallback, &cb) != S_OK) return S_FALSE;
  HRESULT hr = cb->ReadSectors(first, count, buffer);
  cb->Release();
  return hr;
}

void CPartParser::ReportError(HRESULT code) {
  IQVModulePartParserCallback* cb = nullptr;
  if (QueryAs(host_, IID_IQVModulePartParserCallback, &cb) != S_OK) return;
  cb->ReportError(code);
  cb->Release();
}

// records_ is non-null here because ParseLayout checks it before any path that reaches Append.
void CPartParser::Append(ULONG type, ULONGLONG first, ULONGLONG count) {
  // Truncating would offer a partition at the wrong place.
  if (first > 0xFFFFFFFFull || count > 0xFFFFFFFFull) return;
  records_->push_back({FsClassOfType(type), static_cast<ULONG>(first), static_cast<ULONG>(count)});
}

HRESULT CPartParser::Parse() {
  return jx::Guarded([&] { return ParseLayout(); });
}

HRESULT CPartParser::ParseLayout() {
  if (!host_ || !records_) return S_FALSE;
  // Clearing first makes each Parse start fresh, but a failure partway leaves the records appended
  // so far.
  records_->clear();
  BYTE mbr[kSector] = {};
  HRESULT hr = ReadSectors(0, 1, mbr);
  if (hr != S_OK) return hr;
  if (!has_signature(mbr)) {
    ReportError(ERR_DISK_NO_VALID_PART);
    return E_ABORT;
  }
  // Scanning stops at the first entry of type 0, so entries after a gap are ignored; entries
  // appended before a 0x42 entry stay in the list.
  for (int i = 0; i < 4; ++i) {
    MbrEntry e = entry_at(mbr, i);
    if (e.type == 0) break;
    if (e.type == 0x42) {
      if (DecodeDynamicDisk() != S_OK) {
        ReportError(ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT);
        return E_ABORT;
      }
      return S_OK;
    }
    if (e.type == 0x05 || e.type == 0x0F) {
      if ((hr = WalkExtended(e.first)) != S_OK) return hr;
      continue;
    }
    Append(e.type, e.first, e.count);
  }
  return S_OK;
}

// Each EBR's first entry is relative to that EBR, and its link is relative to base. For example,
// with base 1000, an EBR at 1000 with first 63 yields sector 1063, and a link of 5000 leads to the
// EBR at 6000.
HRESULT CPartParser::WalkExtended(ULONG base) {
  std::set<ULONG> visited;
  ULONGLONG at = base;
  for (;;) {
    // A link outside 32 bits or back to a record already read makes the chain damaged.
    if (at > 0xFFFFFFFFull || !visited.insert(static_cast<ULONG>(at)).second) {
      ReportError(ERR_DISK_NO_VALID_PART);
      return E_ABORT;
    }
    BYTE ebr[kSector] = {};
    HRESULT hr = ReadSectors(static_cast<ULONG>(at), 1, ebr);
    if (hr != S_OK) return hr;
    if (!has_signature(ebr)) {
      ReportError(ERR_DISK_NO_VALID_PART);
      return E_ABORT;
    }
    MbrEntry e = entry_at(ebr, 0);
    // The sum is kept in 64 bits so that Append can drop a start past 32 bits.
    Append(e.type, static_cast<ULONGLONG>(e.first) + at, e.count);
    ULONG link = entry_at(ebr, 1).first;
    if (link == 0) return S_OK;
    at = static_cast<ULONGLONG>(base) + link;
  }
}

HRESULT CPartParser::DecodeDynamicDisk() {
  BYTE head[kSector] = {};
  HRESULT hr = ReadSectors(6, 1, head);
  if (hr != S_OK) return hr;
  // Any header field that differs from these exact values returns kDecodeFailed, which ParseLayout
  // reports as an unsupported dynamic disk.
  if (memcmp(head, "PRIVHEAD", 8) != 0 || ReadBE16(head + 0x0C) != 2 || ReadBE16(head + 0x0E) != 11 ||
      head[0x38] != '-' || ReadBE64(head + 0x133) != kDatabaseSectors)
    return kDecodeFailed;
  // The 64 copied bytes are terminated at index 64, and ResolveVolumes later compares them with
  // each disk record.
  memcpy(diskIdentifier_, head + 0x30, 64);
  diskIdentifier_[64] = 0;
  ULONGLONG logicalDiskStart = ReadBE64(head + 0x11B);
  ULONGLONG databaseStart = ReadBE64(head + 0x12B);
  // Keeps databaseStart + 2048 within the 32-bit sector numbers that ReadSectors takes.
  if (databaseStart > 0xFFFFFFFFull - kDatabaseSectors) return kDecodeFailed;

  std::unique_ptr<BYTE[]> db(new (std::nothrow) BYTE[kDatabaseBytes]());
  if (!db) return E_OUTOFMEMORY;
  if ((hr = ReadSectors(static_cast<ULONG>(databaseStart), kDatabaseSectors, db.get())) != S_OK) return hr;
  volumes_.clear();
  components_.clear();
  partitions_.clear();
  disks_.clear();

  // The TOC block is the database's second sector.
  const BYTE* toc = db.get() + kSector;
  if (memcmp(toc, "TOCBLOCK", 8) != 0) return kDecodeFailed;
  ULONGLONG configSector;
  if (equals_config(toc + 0x24)) configSector = ReadBE64(toc + 0x2E);
  else if (equals_config(toc + 0x40)) configSector = ReadBE64(toc + 0x4A);
  else return kDecodeFailed;
  // A sector below 2048 keeps headerAt at most 2047 * 512, inside the buffer and within a ULONG.
  if (configSector >= kDatabaseSectors) return kDecodeFailed;

  ULONG headerAt = static_cast<ULONG>(configSector) * kSector;
  const BYTE* vmdb = db.get() + headerAt;
  if (memcmp(vmdb, "VMDB", 4) != 0 || ReadBE32(vmdb + 0x08) != kBlockSize || ReadBE16(vmdb + 0x12) != 4 ||
      ReadBE16(vmdb + 0x14) != 10)
    return kDecodeFailed;
  ULONG lastBlock = ReadBE32(vmdb + 0x04);
  ULONGLONG firstBlockAt = static_cast<ULONGLONG>(headerAt) + ReadBE32(vmdb + 0x0C);
  // Block numbers start at 4, so a smaller lastBlock means there are no records; returning here
  // skips ResolveVolumes, and nothing is appended.
  if (lastBlock < 4) return S_OK;
  // Every block read must lie inside the database buffer.
  ULONGLONG blocks = lastBlock - 4ull;
  // For example, firstBlockAt 0x3000 and lastBlock 100 give 96 blocks of 128 bytes, and 12,288
  // bytes must fit in the 1,048,576 - 0x3000 bytes left.
  if (firstBlockAt > kDatabaseBytes || blocks * kBlockSize > kDatabaseBytes - firstBlockAt) return kDecodeFailed;

  struct Opening {
    const BYTE* block;
    ULONG group;
    ULONG records;
  };
  std::vector<Opening> openings;
  std::vector<const BYTE*> continuations;
  // Each block must carry its own index, and blocks with group or count 0 are skipped. Fragment 0
  // opens a record and any other fragment continues one.
  for (ULONG k = 4; k < lastBlock; ++k) {
    const BYTE* b = db.get() + firstBlockAt + static_cast<ULONGLONG>(k - 4) * kBlockSize;
    if (memcmp(b, "VBLK", 4) != 0 || ReadBE32(b + 0x04) != k) return kDecodeFailed;
    ULONG group = ReadBE32(b + 0x08);
    ULONG recordNumber = ReadBE16(b + 0x0C);
    ULONG records = ReadBE16(b + 0x0E);
    if (group == 0 || records == 0) continue;
    if (recordNumber == 0) openings.push_back({b, group, records});
    else continuations.push_back(b);
  }
  for (const Opening& o : openings) {
    if (o.records == 1) {
      if ((hr = DecodeRecord(o.block, kBlockSize)) != S_OK) return hr;
      continue;
    }
    // Fragment i puts its 112 bytes after its 16-byte header at 16 + 112*i. With 3 records the
    // fragments fill 16 to 351 of 384 bytes, and the zeroed tail stays zero.
    std::unique_ptr<BYTE[]> joined(new (std::nothrow) BYTE[o.records * kBlockSize]());
    if (!joined) return E_OUTOFMEMORY;
    memcpy(joined.get(), o.block, kBlockSize);
    for (ULONG i = 1; i < o.records; ++i) {
      const BYTE* part = nullptr;
      // The first matching fragment wins; if one is missing, the whole database decode fails.
      for (const BYTE* c : continuations)
        if (ReadBE32(c + 0x08) == o.group && ReadBE16(c + 0x0C) == i) {
          part = c;
          break;
        }
      if (!part) return kDecodeFailed;
      memcpy(joined.get() + 16 + 112 * i, part + 16, 112);
    }
    if ((hr = DecodeRecord(joined.get(), o.records * kBlockSize)) != S_OK) return hr;
  }
  ResolveVolumes(logicalDiskStart);
  return S_OK;
}

// The type byte at 0x13 picks the record kind, and fields start at 0x18. Unknown kinds return S_OK
// and are ignored; a truncated field returns E_INVALIDARG, which stops DecodeDynamicDisk.
HRESULT CPartParser::DecodeRecord(const BYTE* record, ULONG size) {
  RecordReader r(record, size, 0x18);
  const BYTE* text;
  ULONG length;
  switch (record[0x13]) {
    case 0x51: {
      LdmVolumeRecord v{};
      if (!r.Number32(&v.objectId) || !r.Text(&text, &length) || !r.Text(&text, &length) || !r.Skip(22) ||
          !r.Number32(&v.childCount) || !r.Skip(16) || !r.Number(8, &v.size) || !r.Skip(4) ||
          !r.Byte(&v.partitionType))
        return E_INVALIDARG;
      volumes_.push_back(v);
      return S_OK;
    }
    case 0x32: {
      LdmComponentRecord c{};
      if (!r.Number32(&c.objectId) || !r.Text(&text, &length) || !r.Text(&text, &length) || !r.Skip(5) ||
          !r.Number32(&c.childCount) || !r.Skip(16) || !r.Number32(&c.parentId))
        return E_INVALIDARG;
      components_.push_back(c);
      return S_OK;
    }
    case 0x33: {
      LdmPartitionRecord p{};
      if (!r.Number32(&p.objectId) || !r.Text(&text, &length) || !r.Skip(12) || !r.Fixed64(&p.start) ||
          !r.Fixed64(&p.volumeOffset) || !r.Number(8, &p.size) || !r.Number32(&p.parentId) ||
          !r.Number32(&p.diskId))
        return E_INVALIDARG;
      partitions_.push_back(p);
      return S_OK;
    }
    case 0x34: {
      LdmDiskRecord d{};
      if (!r.Number32(&d.objectId) || !r.Text(&text, &length) || !r.Text(&text, &length)) return E_INVALIDARG;
      // length is that of the second text; d starts zeroed, so an identifier shorter than 64 bytes
      // stays NUL-terminated.
      if (length > 64) return kDecodeFailed;
      memcpy(d.identifier, text, length);
      disks_.push_back(d);
      return S_OK;
    }
    case 0x44: {
      LdmDiskRecord d{};
      if (!r.Number32(&d.objectId) || !r.Text(&text, &length)) return E_INVALIDARG;
      BYTE id[16];
      for (BYTE& b : id) {
        ULONG v;
        if (!r.Byte(&v)) return E_INVALIDARG;
        b = static_cast<BYTE>(v);
      }
      // The first three groups print their bytes in reverse order and the last two in stored
      // order.
      snprintf(d.identifier, sizeof d.identifier,
               "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[3], id[2], id[1], id[0],
               id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
      disks_.push_back(d);
      return S_OK;
    }
    default:
      return S_OK;
  }
}

// Only partitions with volume offset 0 are considered.
void CPartParser::ResolveVolumes(ULONGLONG logicalDiskStart) {
  for (const LdmPartitionRecord& p : partitions_) {
    if (p.volumeOffset != 0) continue;
    const LdmDiskRecord* disk = nullptr;
    for (const LdmDiskRecord& d : disks_)
      if (d.objectId == p.diskId) {
        disk = &d;
        break;
      }
    // Only partitions that the database places on this disk are served from this image.
    if (!disk || diskIdentifier_[0] == 0 ||
        strncasecmp(disk->identifier, diskIdentifier_, sizeof disk->identifier) != 0)
      continue;
    // If no component matches, volumeId stays 0 and the volume lookup searches for object id 0.
    ULONG volumeId = 0;
    bool componentFound = false;
    for (const LdmComponentRecord& c : components_)
      if (c.objectId == p.parentId) {
        // A component with other than one child leaves componentFound false, so the check below
        // skips the partition.
        if (c.childCount != 1) break;
        componentFound = true;
        volumeId = c.parentId;
        break;
      }
    if (!componentFound) {
      bool exists = false;
      for (const LdmComponentRecord& c : components_) exists |= c.objectId == p.parentId;
      if (exists) continue;  // a component of several partitions: spanned or striped
    }
    const LdmVolumeRecord* volume = nullptr;
    for (const LdmVolumeRecord& v : volumes_)
      if (v.objectId == volumeId) {
        volume = &v;
        break;
      }
    if (!volume || volume->childCount != 1) continue;
    // Each operand is checked here; Append then drops a sum or size beyond 32 bits.
    if (p.start > 0xFFFFFFFFull || logicalDiskStart > 0xFFFFFFFFull) continue;
    Append(volume->partitionType, p.start + logicalDiskStart, p.size);
  }
}

namespace {
// JX_MODULE_CLASS registers this factory under class number 0x1003.
HRESULT create_part_parser(REFCLSID, void** out) { return CreateObject<CPartParser, IQVModuleCallback>(out); }
}  // namespace

JX_MODULE_CLASS(0x1003, create_part_parser);

}  // namespace NPART
