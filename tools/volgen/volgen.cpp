// volgen: builds the volume formatter's templates at build time (not shipped).
//
//   volgen OUTDIR                 writes OUTDIR/fat32.ap and OUTDIR/ntfs.ap (packed)
//   volgen --ntfs-image I PATH    writes the NTFS volume of size 512 MiB << I as a sparse file
//                                 (with its upper-case table and backup boot sector), to look at
//
// FAT32: the boot region (boot sector, FSInfo, a spare sector, their backups at sector 6); the
// formatter patches the size fields. NTFS: for each of the seven sizes an empty volume whose
// metadata lies where the placement table puts it: $MFT, $MFTMirr, $LogFile (empty: all 0xFF),
// $Volume, $AttrDef, the root folder (one index block), $Bitmap, $Boot, $BadClus, $Secure (one
// security descriptor; its two indexes are resident), $UpCase (made at format time), $Extend
// with $Quota, $ObjId and $Reparse. Records 12 to 23 are reserved, 27 on are free.
#include "aplib.h"
#include "ntfslayout.h"
#include "upcase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace NVOL;

namespace {

using Bytes = std::vector<uint8_t>;

// Prints one diagnostic with the tool's prefix and ends the process with status 1. Usage errors in
// main return 2 instead, so the two cases can be told apart by the exit code.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "volgen: %s\n", what.c_str());
  std::exit(1);
}
// Build-time assertion. Any failed consistency check ends the whole run at once, so no file is
// written for the step that failed.
void check(bool ok, const char* what) {
  if (!ok) die(what);
}

// Little-endian stores. Bits above the field width are dropped, so put16 keeps only the low 16
// bits of v.
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Rounds up to a multiple of 8, as attribute and index-entry lengths need; for example 0x1D
// becomes 0x20 and 0x20 stays 0x20.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }
// Rounds v up to a whole number of units, for example round_up(4096, 8192) is 8192; unit must not
// be zero.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Our boot code: prints a message through the BIOS, waits for a key and restarts.
void put_boot_code(uint8_t* sector, uint32_t codeOffset) {
  // sizeof includes the terminating NUL, which is copied too and is what ends the print loop
  // below.
  static const char kMessage[] = "\r\nNot a system disk. Remove it and press any key to restart.\r\n";
  uint8_t code[] = {0x31, 0xC0,        // xor ax,ax
                    0x8E, 0xD8,        // mov ds,ax
                    0xBE, 0x00, 0x00,  // mov si,message
                    0xFC,              // cld
                    0xAC,              // next: lodsb
                    0x08, 0xC0,        // or al,al
                    0x74, 0x09,        // jz wait
                    0xB4, 0x0E,        // mov ah,0Eh
                    0xBB, 0x07, 0x00,  // mov bx,7
                    0xCD, 0x10,        // int 10h
                    0xEB, 0xF2,        // jmp next
                    0x31, 0xC0,        // wait: xor ax,ax
                    0xCD, 0x16,        // int 16h
                    0xCD, 0x19};       // int 19h
  // Patches the immediate of "mov si" (bytes 5 and 6) with the message's address. The sector runs
  // at 0x7C00 with ds set to 0, and the message follows the code, so for FAT32 (offset 0x5A, 28
  // code bytes) it is 0x7C00 + 90 + 28 = 0x7C76.
  put16(code + 5, 0x7C00 + codeOffset + sizeof code);
  std::memcpy(sector + codeOffset, code, sizeof code);
  std::memcpy(sector + codeOffset + sizeof code, kMessage, sizeof kMessage);
  // Code and message must end before the 0x55 0xAA signature at bytes 510 and 511.
  check(codeOffset + sizeof code + sizeof kMessage <= 510, "boot code too long");
  sector[510] = 0x55, sector[511] = 0xAA;
}

// ---- FAT32 ------------------------------------------------------------------------------

Bytes fat32_region() {
  // Bytes are written up to offset 4608 (the backup copy at 3072 plus 1536), so kFat32RegionLength
  // must be at least that.
  Bytes r(kFat32RegionLength, 0);
  uint8_t* b = r.data();
  // The short jump lands at 2 + 0x58 = 0x5A, just past the extended BPB, which is where
  // put_boot_code places the code below.
  const uint8_t jump[] = {0xEB, 0x58, 0x90};
  std::memcpy(b, jump, 3);
  std::memcpy(b + 3, "MSDOS5.0", 8);
  put16(b + 11, 512);
  b[13] = 8;          // sectors per cluster (patched)
  put16(b + 14, 32);  // reserved sectors
  b[16] = 2;          // FATs
  b[21] = 0xF8;       // media
  // Geometry fields: 63 sectors per track and 255 heads.
  put16(b + 24, 63);
  put16(b + 26, 255);
  put32(b + 44, 2);   // root cluster
  put16(b + 48, 1);   // FSInfo sector
  put16(b + 50, 6);   // backup boot sector
  b[64] = 0x80;       // drive number
  b[66] = 0x29;       // extended signature
  std::memcpy(b + 71, "NO NAME    ", 11);
  std::memcpy(b + 82, "FAT32   ", 8);
  put_boot_code(b, 0x5A);
  uint8_t* info = b + 512;
  // FSInfo lead signature at offset 0 and structure signature at 484. The free-cluster count at
  // 488 is set to 0xFFFFFFFF (unknown), and the next-free hint at 492 is cluster 2.
  put32(info, 0x41615252);
  put32(info + 484, 0x61417272);
  put32(info + 488, 0xFFFFFFFF);
  put32(info + 492, 2);
  put32(info + 508, 0xAA550000);
  // The spare third sector holds only the end-of-sector signature.
  b[1024 + 510] = 0x55, b[1024 + 511] = 0xAA;
  // Copies sectors 0 to 2 to sector 6 (3072 / 512), matching the backup boot sector number set at
  // offset 50.
  std::memcpy(b + 3072, b, 1536);
  return r;
}

// ---- NTFS -------------------------------------------------------------------------------

constexpr uint64_t kTime = 133485408000000000ull;  // 2024-01-01 00:00 UTC
// Every MFT record is 1 KiB. The boot sector's 0xF6 and the fixup count (1 + 1024 / 512 = 3) both
// depend on this value.
constexpr uint32_t kRecordSize = 1024;
// The MFT holds exactly 32 records. In the split layout they are stored as two runs of 16.
constexpr uint32_t kRecords = 32;
// One security id is shared by every $STANDARD_INFORMATION, the $SDS entry header and both $Secure
// index keys; they must all agree.
constexpr uint32_t kSecurityId = 0x100;
constexpr uint32_t kFileAttrs = 0x06;               // hidden, system
constexpr uint32_t kDirAttrs = 0x10000006;          // ... with a file-name index
// Record header flags: in use, directory, and view index.
constexpr uint16_t kInUse = 1, kDirectory = 2, kViewIndex = 8;

enum : uint32_t {
  AT_STANDARD_INFORMATION = 0x10,
  AT_FILE_NAME = 0x30,
  AT_SECURITY_DESCRIPTOR = 0x50,
  AT_VOLUME_NAME = 0x60,
  AT_VOLUME_INFORMATION = 0x70,
  AT_DATA = 0x80,
  AT_INDEX_ROOT = 0x90,
  AT_INDEX_ALLOCATION = 0xA0,
  AT_BITMAP = 0xB0,
};

// File reference: the record number in the low 48 bits and the sequence number in the top 16 bits.
// For example, mref(5, 5) is 0x0005000000000005.
uint64_t mref(uint64_t record, uint64_t seq) { return record | (seq << 48); }

// A run of clusters. The length is counted in clusters; lcn -1 makes mapping_pairs emit the run
// with no offset bytes.
struct Run {
  int64_t lcn;  // -1: sparse
  uint64_t length;
};

// Writes the update sequence array. The sequence number 1 goes at usaOffset, and the last two
// bytes of each 512-byte sector are saved after it and then stamped with 1. It must run only after
// all content is in place, and the array must end before the first attribute or entry: 0x30 + 6 <
// 0x38 for records, 0x28 + 18 < 0x40 for index blocks.
void apply_fixups(uint8_t* block, uint32_t length, uint32_t usaOffset) {
  uint32_t sectors = length / 512;
  put16(block + usaOffset, 1);
  for (uint32_t s = 0; s < sectors; ++s) {
    uint8_t* end = block + (s + 1) * 512 - 2;
    std::memcpy(block + usaOffset + 2 + 2 * s, end, 2);
    put16(end, 1);
  }
}

// Encodes runs as NTFS mapping pairs. Each header byte holds the offset byte count in its high
// nibble and the length byte count in its low nibble. The offset is the signed delta from the
// previous real LCN. For example, 16 clusters at LCN 4096 as the first run give 0x21 0x10 0x00
// 0x10. A 0 byte ends the list.
Bytes mapping_pairs(const std::vector<Run>& runs) {
  Bytes out;
  int64_t lastLcn = 0;
  // Finds the smallest n whose signed n-byte range holds v. Lengths are sized the same way, so a
  // length of 128 takes two bytes (0x80 0x00) and is never read back as negative.
  auto signed_bytes = [](int64_t v) {
    int n = 1;
    while (n < 8 && (v < -(int64_t(1) << (8 * n - 1)) || v >= (int64_t(1) << (8 * n - 1)))) ++n;
    return n;
  };
  for (const Run& r : runs) {
    int lb = signed_bytes(static_cast<int64_t>(r.length));
    int64_t delta = r.lcn - lastLcn;
    int ob = r.lcn < 0 ? 0 : signed_bytes(delta);
    out.push_back(uint8_t(ob << 4 | lb));
    for (int i = 0; i < lb; ++i) out.push_back(uint8_t(r.length >> (8 * i)));
    for (int i = 0; i < ob; ++i) out.push_back(uint8_t(uint64_t(delta) >> (8 * i)));
    // Sparse runs leave the base unchanged, so the next delta is still taken from the last real
    // LCN.
    if (r.lcn >= 0) lastLcn = r.lcn;
  }
  out.push_back(0);
  return out;
}

// Builds one MFT record in a fixed 1 KiB buffer. Attributes are appended at used_ in call order,
// so callers add them in increasing type order (and unnamed before named within a type), as every
// caller here does. Finish then closes the record and returns a copy with fixups applied.
class Record {
 public:
  // Header: the update sequence array is at 0x30 with 3 entries; the sequence number is at 0x10.
  // The link count is 1 only when the record is in use. The first attribute is at 0x38, and the
  // allocated size and record number are also set here. used_ starts at 0x38, past the header and
  // the array.
  Record(uint32_t number, uint16_t seq, uint16_t flags) : b_(kRecordSize, 0) {
    std::memcpy(b_.data(), "FILE", 4);
    put16(&b_[4], 0x30);
    put16(&b_[6], 1 + kRecordSize / 512);
    put16(&b_[0x10], seq);
    put16(&b_[0x12], flags & kInUse ? 1 : 0);
    put16(&b_[0x14], 0x38);
    put16(&b_[0x16], flags);
    put32(&b_[0x1C], kRecordSize);
    put32(&b_[0x2C], number);
    used_ = 0x38;
  }
  // The name starts at 0x18 and the value at the next 8-byte boundary after it. For "$SDH", the
  // value offset is align8(0x18 + 8) = 0x20. residentFlags 1 marks a value that is indexed, as
  // file names are.
  void Resident(uint32_t type, const std::u16string& name, const Bytes& value, uint8_t residentFlags = 0) {
    uint32_t valueOffset = align8(0x18 + 2 * uint32_t(name.size()));
    uint32_t length = align8(valueOffset + uint32_t(value.size()));
    uint8_t* a = Header(type, name, length, 0, 0x18);
    put32(a + 0x10, uint32_t(value.size()));
    put16(a + 0x14, valueOffset);
    a[0x16] = residentFlags;
    if (!value.empty()) std::memcpy(a + valueOffset, value.data(), value.size());
  }
  // The name starts at 0x40 and the mapping pairs follow it, 8-byte aligned. The highest VCN is
  // the total run length minus 1. Allocated size and data size are passed separately, and the
  // initialized size copies the data size.
  void NonResident(uint32_t type, const std::u16string& name, const std::vector<Run>& runs, uint64_t allocated,
                   uint64_t dataSize) {
    Bytes mp = mapping_pairs(runs);
    uint32_t mpOffset = align8(0x40 + 2 * uint32_t(name.size()));
    uint32_t length = align8(mpOffset + uint32_t(mp.size()));
    uint8_t* a = Header(type, name, length, 1, 0x40);
    uint64_t clusters = 0;
    for (const Run& r : runs) clusters += r.length;
    put64(a + 0x18, clusters - 1);  // highest VCN
    put16(a + 0x20, mpOffset);
    put64(a + 0x28, allocated);
    put64(a + 0x30, dataSize);
    put64(a + 0x38, dataSize);
    std::memcpy(a + mpOffset, mp.data(), mp.size());
  }
  // Writes the 0xFFFFFFFF end marker. The bytes-in-use field counts the marker's 8 bytes, and the
  // next instance number is stored at 0x28. Fixups are applied to a copy, so b_ keeps the real
  // sector tails.
  Bytes Finish() {
    check(used_ + 8 <= kRecordSize, "MFT record overflows");
    put32(&b_[used_], 0xFFFFFFFF);
    put32(&b_[0x18], used_ + 8);
    put16(&b_[0x28], instance_);
    Bytes out = b_;
    apply_fixups(out.data(), kRecordSize, 0x30);
    return out;
  }

 private:
  // Reserves length bytes plus room for the end marker and fills in the common attribute header.
  // An unnamed attribute's name offset points at the value or mapping-pairs start (0x18 or 0x40).
  // Instance numbers count up from 0 within each record.
  uint8_t* Header(uint32_t type, const std::u16string& name, uint32_t length, uint8_t nonResident,
                  uint32_t nameOffset) {
    check(used_ + length + 8 <= kRecordSize, "MFT record overflows");
    uint8_t* a = &b_[used_];
    put32(a, type);
    put32(a + 4, length);
    a[8] = nonResident;
    a[9] = uint8_t(name.size());
    put16(a + 10, name.empty() ? (nonResident ? 0x40 : 0x18) : nameOffset);
    put16(a + 14, instance_++);
    for (size_t i = 0; i < name.size(); ++i) put16(a + nameOffset + 2 * i, name[i]);
    used_ += length;
    return a;
  }
  // The record image before fixups.
  Bytes b_;
  // Offset of the next free byte, where the next attribute or the end marker goes.
  uint32_t used_;
  uint16_t instance_ = 0;
};

// 72 bytes, the $AttrDef maximum for this type: four timestamps, the file attributes at 32 and the
// shared security id at 52.
Bytes standard_information(uint32_t attrs) {
  Bytes v(72, 0);
  for (int i = 0; i < 4; ++i) put64(&v[8 * i], kTime);
  put32(&v[32], attrs);
  put32(&v[52], kSecurityId);
  return v;
}

// A $FILE_NAME value: parent reference, four timestamps, allocated and data sizes, attributes,
// then the name length in UTF-16 units and the name. For example, "$MFT" gives 0x42 + 8 = 74
// bytes.
Bytes file_name(uint64_t parent, uint64_t allocated, uint64_t dataSize, uint32_t attrs, const std::u16string& name) {
  Bytes v(0x42 + 2 * name.size(), 0);
  put64(&v[0], parent);
  for (int i = 0; i < 4; ++i) put64(&v[8 + 8 * i], kTime);
  put64(&v[0x28], allocated);
  put64(&v[0x30], dataSize);
  put32(&v[0x38], attrs);
  v[0x40] = uint8_t(name.size());
  v[0x41] = 3;  // Win32 and DOS name
  for (size_t i = 0; i < name.size(); ++i) put16(&v[0x42 + 2 * i], name[i]);
  return v;
}

// An index entry of a file-name index.
Bytes name_entry(uint64_t ref, const Bytes& key) {
  uint32_t length = align8(0x10 + uint32_t(key.size()));
  Bytes e(length, 0);
  put64(&e[0], ref);
  put16(&e[8], length);
  put16(&e[10], uint32_t(key.size()));
  std::memcpy(&e[0x10], key.data(), key.size());
  return e;
}

// An index entry of a view index (key and data).
Bytes view_entry(const Bytes& key, const Bytes& data) {
  uint32_t dataOffset = 0x10 + uint32_t(key.size());
  uint32_t length = align8(dataOffset + uint32_t(data.size()));
  Bytes e(length, 0);
  put16(&e[0], dataOffset);
  put16(&e[2], uint32_t(data.size()));
  put16(&e[8], length);
  put16(&e[10], uint32_t(key.size()));
  std::memcpy(&e[0x10], key.data(), key.size());
  std::memcpy(&e[dataOffset], data.data(), data.size());
  return e;
}

// Flags 2 mark the last entry; 3 also means it points to a child node. The child's VCN occupies
// the last 8 bytes of the 0x18-byte form.
Bytes end_entry(bool child) {
  Bytes e(child ? 0x18 : 0x10, 0);
  put16(&e[8], uint32_t(e.size()));
  put16(&e[12], child ? 3 : 2);
  return e;  // the child's VCN (0) is already in place
}

// Index root value: indexed attribute type (0 for view indexes), collation, 4096-byte index
// blocks, and clusters per block. The node header at 0x10 gives the entries' offset relative to
// itself, so entries start at 0x20. Total and allocated sizes are counted from 0x10. A nonzero
// large flag says child blocks live in $INDEX_ALLOCATION.
Bytes index_root(uint32_t type, uint32_t collation, uint32_t clusterSize, const std::vector<Bytes>& entries,
                 bool large) {
  Bytes v(0x20, 0);
  put32(&v[0], type);
  put32(&v[4], collation);
  put32(&v[8], 4096);
  // For example, 1024-byte clusters give 4 clusters per block. Clusters larger than 4096 bytes
  // store 0.
  v[12] = uint8_t(clusterSize <= 4096 ? 4096 / clusterSize : 0);
  uint32_t length = 0x10;
  for (const Bytes& e : entries) {
    v.insert(v.end(), e.begin(), e.end());
    length += uint32_t(e.size());
  }
  put32(&v[0x10], 0x10);
  put32(&v[0x14], length);
  put32(&v[0x18], length);
  v[0x1C] = large ? 1 : 0;
  return v;
}

// One 4096-byte INDX block at VCN 0, with 9 update sequence entries. The node header is at 0x18
// and entries start at 0x18 + 0x28 = 0x40. The entries must fit within the 4096 bytes.
Bytes index_block(const std::vector<Bytes>& entries) {
  Bytes b(4096, 0);
  std::memcpy(b.data(), "INDX", 4);
  put16(&b[4], 0x28);
  put16(&b[6], 1 + 4096 / 512);
  uint32_t at = 0x40;
  for (const Bytes& e : entries) {
    std::memcpy(&b[at], e.data(), e.size());
    at += uint32_t(e.size());
  }
  put32(&b[0x18], 0x28);
  put32(&b[0x1C], at - 0x18);
  put32(&b[0x20], 4096 - 0x18);
  apply_fixups(b.data(), 4096, 0x28);
  return b;
}

// 160-byte entries: the UTF-16 name in the first 0x80 bytes, then type, collation, flags and
// minimum and maximum sizes. The rest of the table stays zero, so kNtfsAttrDefLength must hold all
// 15 entries (2400 bytes). kAny marks no upper limit.
Bytes attrdef() {
  struct Def {
    const char16_t* name;
    uint32_t type, flags;
    uint64_t min, max;
    uint32_t collation;
  };
  const uint64_t kAny = ~0ull;
  const Def defs[] = {
      {u"$STANDARD_INFORMATION", 0x10, 0x40, 0x30, 0x48, 0},
      {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kAny, 0},
      {u"$FILE_NAME", 0x30, 0x42, 0x44, 0x242, 1},
      {u"$OBJECT_ID", 0x40, 0x40, 0, 0x100, 0},
      {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kAny, 0},
      {u"$VOLUME_NAME", 0x60, 0x40, 2, 0x100, 0},
      {u"$VOLUME_INFORMATION", 0x70, 0x40, 0xC, 0xC, 0},
      {u"$DATA", 0x80, 0x00, 0, kAny, 0},
      {u"$INDEX_ROOT", 0x90, 0x40, 0, kAny, 0},
      {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kAny, 0},
      {u"$BITMAP", 0xB0, 0x80, 0, kAny, 0},
      {u"$REPARSE_POINT", 0xC0, 0x80, 0, 0x4000, 0},
      {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8, 0},
      {u"$EA", 0xE0, 0x00, 0, 0x10000, 0},
      {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 0x10000, 0},
  };
  Bytes t(kNtfsAttrDefLength, 0);
  size_t i = 0;
  for (const Def& d : defs) {
    uint8_t* e = &t[160 * i++];
    for (size_t k = 0; d.name[k]; ++k) put16(e + 2 * k, d.name[k]);
    put32(e + 0x80, d.type);
    put32(e + 0x88, d.collation);
    put32(e + 0x8C, d.flags);
    put64(e + 0x90, d.min);
    put64(e + 0x98, d.max);
  }
  return t;
}

// One self-relative descriptor: owner and group Administrators, Everyone full control,
// inherited by files and folders.
Bytes security_descriptor() {
  // Layout: ACL from 20 to 48 (8-byte header plus one 20-byte ACE), owner SID at 48 and group SID
  // at 64, 80 bytes in all. The SACL offset at 12 stays 0.
  Bytes sd(80, 0);
  sd[0] = 1;
  put16(&sd[2], 0x8004);  // self-relative, DACL present
  put32(&sd[4], 48);      // owner
  put32(&sd[8], 64);      // group
  put32(&sd[16], 20);     // DACL
  uint8_t* acl = &sd[20];
  acl[0] = 2;
  put16(acl + 2, 28);
  put16(acl + 4, 1);
  uint8_t* ace = acl + 8;
  ace[0] = 0;     // allowed
  ace[1] = 0x03;  // object and container inherit
  put16(ace + 2, 20);
  put32(ace + 4, 0x1F01FF);
  const uint8_t everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(ace + 8, everyone, sizeof everyone);
  const uint8_t admins[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  std::memcpy(&sd[48], admins, 16);
  std::memcpy(&sd[64], admins, 16);
  return sd;
}

// Hashes the descriptor as little-endian 32-bit words: each step rotates h left by 3 and adds the
// word. Trailing bytes short of a word are skipped; 80 bytes leave none.
uint32_t security_hash(const Bytes& sd) {
  uint32_t h = 0;
  for (size_t i = 0; i + 4 <= sd.size(); i += 4) {
    uint32_t w = sd[i] | sd[i + 1] << 8 | sd[i + 2] << 16 | uint32_t(sd[i + 3]) << 24;
    h = w + ((h << 3) | (h >> 29));
  }
  return h;
}

// One $SDS entry is a 20-byte header plus the 80-byte descriptor. The stream's data size runs to
// the mirror copy at 0x40000 plus that entry rounded up to 16 (100 becomes 112).
constexpr uint32_t kSdsEntry = 20 + 80;
constexpr uint64_t kSdsDataSize = 0x40000 + ((kSdsEntry + 15) & ~15u);

// Entry header: hash, id, the entry's offset in the stream (0), and the entry length.
Bytes sds_header(const Bytes& sd) {
  Bytes h(20, 0);
  put32(&h[0], security_hash(sd));
  put32(&h[4], kSecurityId);
  put64(&h[8], 0);
  put32(&h[16], kSdsEntry);
  return h;
}

// The same entry is written at 0 and again at 0x40000 as its mirror, so kNtfsSecurityLength must
// reach past 0x40000 + 100.
Bytes security_stream() {
  Bytes s(kNtfsSecurityLength, 0);
  Bytes sd = security_descriptor();
  Bytes h = sds_header(sd);
  for (uint64_t at : {uint64_t(0), uint64_t(0x40000)}) {
    std::memcpy(&s[at], h.data(), h.size());
    std::memcpy(&s[at + 20], sd.data(), sd.size());
  }
  return s;
}

// Everything that differs between the sizes. g points into kNtfsGroups, cs is the cluster size in
// bytes, and the byte vectors are written out by ntfs_template and write_ntfs_image in one fixed
// order.
struct Volume {
  int index;
  const NtfsGroup* g;
  uint32_t cs;
  uint64_t clusters;
  Bytes boot, log, mftBitmap, mftRecords, record5, bitmap, rootIndex, securityIndex;
};

// Turns a byte offset from the placement table into a cluster number. For example, 0x300000 with
// 4096-byte clusters is cluster 768.
uint64_t lcn_of(const Volume& v, uint64_t offset) {
  check(offset % v.cs == 0, "region not cluster-aligned");
  return offset / v.cs;
}

Volume build_ntfs(int i) {
  Volume v;
  v.index = i;
  v.g = &kNtfsGroups[i];
  v.cs = 512 * v.g->sectorsPerCluster;
  v.clusters = v.g->totalSectors / v.g->sectorsPerCluster;
  const uint64_t* col = kNtfsPlacement[i];
  const uint32_t cs = v.cs;
  // In the split layout, the first MFT run holds records 0 to 15 followed directly by the 4-record
  // mirror, and the record5 column holds records 16 to 31. Otherwise the MFT is one 32-record run
  // and the record5 column holds the mirror.
  const bool split = v.g->record5Length != 4096;  // the 2 GiB group: MFT in two runs
  // The group table and the placement table must agree on where the MFT starts.
  check(v.g->mftCluster * cs == col[kColMftRecords], "MFT placement");

  // Cluster runs of every file.
  auto run_of = [&](uint64_t offset, uint64_t bytes) {
    // A single run with the byte length rounded up to whole clusters. For example, 4096 bytes with
    // 8192-byte clusters take 1 cluster.
    return std::vector<Run>{{int64_t(lcn_of(v, offset)), round_up(bytes, cs) / cs}};
  };
  std::vector<Run> mftRuns;  // set below
  const uint64_t mftBytes = uint64_t(kRecords) * kRecordSize;
  if (split) {
    // Each half is 16 KiB, for example 4 clusters at 4096 bytes; cs must divide 16384.
    mftRuns = {{int64_t(v.g->mftCluster), 16 * kRecordSize / cs},
               {int64_t(lcn_of(v, col[kColRecord5])), 16 * kRecordSize / cs}};
    check(v.g->mirrorCluster * cs == col[kColMftRecords] + 16 * kRecordSize, "mirror placement");
  } else {
    mftRuns = run_of(col[kColMftRecords], mftBytes);
    check(v.g->mirrorCluster * cs == col[kColRecord5], "mirror placement");
  }
  // The mirror holds 4 records (4096 bytes), rounded up to whole clusters.
  const auto mirrorRuns = std::vector<Run>{{int64_t(v.g->mirrorCluster), round_up(4096, cs) / cs}};
  const auto logRuns = run_of(col[kColLogFile], kNtfsLogLength);
  const auto mftBitmapRuns = run_of(col[kColMftBitmap], kNtfsMftBitmapLength);
  const auto attrDefRuns = run_of(col[kColAttrDef], kNtfsAttrDefLength);
  const auto sdsRuns = run_of(col[kColSecurity], kNtfsSecurityLength);
  const auto bitmapRuns = run_of(col[kColBitmap], v.g->bitmapLength);
  const auto rootRuns = run_of(col[kColRootIndex], kNtfsRootIndexLength);
  const auto upcaseRuns = run_of(col[kColUpcase], kNtfsUpcaseLength);
  // $Boot always starts at cluster 0.
  const auto bootRuns = run_of(0, kNtfsBootLength);
  auto alloc = [&](const std::vector<Run>& runs) {
    uint64_t n = 0;
    for (const Run& r : runs) n += r.length;
    return n * cs;
  };

  // Cluster bitmap: every run above, and the bits past the last cluster.
  check(v.g->bitmapLength * 8 >= v.clusters && v.g->bitmapLength == round_up((v.clusters + 7) / 8, 8),
        "bitmap length");
  v.bitmap.assign(v.g->bitmapLength, 0);
  // Marks every cluster of every run, so two placement regions that collide, or a region past the
  // end, stop the build. The sparse $Bad run is not listed, so it claims nothing.
  std::vector<bool> used(v.clusters, false);
  const std::vector<Run>* allRuns[] = {&mftRuns, &mirrorRuns, &logRuns, &mftBitmapRuns, &attrDefRuns, &sdsRuns, &bitmapRuns,
                           &rootRuns, &upcaseRuns, &bootRuns};
  for (const std::vector<Run>* runs : allRuns)
    for (const Run& r : *runs)
      for (uint64_t c = uint64_t(r.lcn); c < uint64_t(r.lcn) + r.length; ++c) {
        check(c < v.clusters, "run past the volume");
        check(!used[c], "runs overlap");
        used[c] = true;
      }
  // Bits past the last cluster are also set, so those nonexistent clusters can never be handed
  // out.
  for (uint64_t c = 0; c < uint64_t(v.g->bitmapLength) * 8; ++c)
    if (c >= v.clusters || used[c]) v.bitmap[c / 8] |= uint8_t(1u << (c % 8));
  // The security index clusters belong to no file; they stay zero and free.
  check(col[kColSecurityIndex] % cs == 0, "security index placement");

  // MFT records.
  const uint64_t root = mref(5, 5), extend = mref(11, 11);
  // Every system record gets the two common attributes; the caller adds the rest and calls Finish.
  // The sequence number equals the record number, with 1 for record 0. The root references here
  // and in add_root must use the same sequence numbers, and the parent defaults to the root.
  auto system_file = [&](uint32_t n, const char16_t* name, uint64_t allocated, uint64_t size, uint16_t flags = kInUse,
                         uint64_t parent = 0) {
    Record r(n, uint16_t(n == 0 ? 1 : n), flags);
    bool dir = flags & kDirectory;
    r.Resident(AT_STANDARD_INFORMATION, u"", standard_information(kFileAttrs));
    r.Resident(AT_FILE_NAME, u"", file_name(parent ? parent : root, allocated, size, dir ? kDirAttrs : kFileAttrs, name),
               1);
    return r;
  };
  // Indexed by record number. Slots left empty are filled with free records further down.
  std::vector<Bytes> records(kRecords);
  std::vector<Bytes> rootKeys;  // file-name keys of the root folder, by record number
  // The root folder's entries as reference and $FILE_NAME key pairs, sorted by name before the
  // index block is built.
  std::vector<std::pair<uint64_t, Bytes>> rootEntries;
  auto add_root = [&](uint32_t n, uint16_t seq, const char16_t* name, uint64_t allocated, uint64_t size, bool dir) {
    rootEntries.push_back(
        {mref(n, seq), file_name(root, allocated, size, dir ? kDirAttrs : kFileAttrs, name)});
  };

  {
    Record r = system_file(0, u"$MFT", mftBytes, mftBytes);
    r.NonResident(AT_DATA, u"", mftRuns, alloc(mftRuns), mftBytes);
    // The MFT's own bitmap attribute reports 8 bytes, enough for 32 records.
    r.NonResident(AT_BITMAP, u"", mftBitmapRuns, alloc(mftBitmapRuns), 8);
    records[0] = r.Finish();
    add_root(0, 1, u"$MFT", mftBytes, mftBytes, false);
  }
  {
    Record r = system_file(1, u"$MFTMirr", alloc(mirrorRuns), 4096);
    r.NonResident(AT_DATA, u"", mirrorRuns, alloc(mirrorRuns), 4096);
    records[1] = r.Finish();
    add_root(1, 1, u"$MFTMirr", alloc(mirrorRuns), 4096, false);
  }
  {
    Record r = system_file(2, u"$LogFile", kNtfsLogLength, kNtfsLogLength);
    r.NonResident(AT_DATA, u"", logRuns, alloc(logRuns), kNtfsLogLength);
    records[2] = r.Finish();
    add_root(2, 2, u"$LogFile", kNtfsLogLength, kNtfsLogLength, false);
  }
  {
    Record r = system_file(3, u"$Volume", 0, 0);
    // Empty volume name. Bytes 8 and 9 of the volume information give version 3.1.
    r.Resident(AT_VOLUME_NAME, u"", {});
    Bytes info(12, 0);
    info[8] = 3, info[9] = 1;
    r.Resident(AT_VOLUME_INFORMATION, u"", info);
    r.Resident(AT_DATA, u"", {});
    records[3] = r.Finish();
    add_root(3, 3, u"$Volume", 0, 0, false);
  }
  {
    Record r = system_file(4, u"$AttrDef", alloc(attrDefRuns), kNtfsAttrDefLength);
    r.NonResident(AT_DATA, u"", attrDefRuns, alloc(attrDefRuns), kNtfsAttrDefLength);
    records[4] = r.Finish();
    add_root(4, 4, u"$AttrDef", alloc(attrDefRuns), kNtfsAttrDefLength, false);
  }
  {
    Record r = system_file(6, u"$Bitmap", alloc(bitmapRuns), v.g->bitmapLength);
    r.NonResident(AT_DATA, u"", bitmapRuns, alloc(bitmapRuns), v.g->bitmapLength);
    records[6] = r.Finish();
    add_root(6, 6, u"$Bitmap", alloc(bitmapRuns), v.g->bitmapLength, false);
  }
  {
    Record r = system_file(7, u"$Boot", kNtfsBootLength, kNtfsBootLength);
    r.NonResident(AT_DATA, u"", bootRuns, alloc(bootRuns), kNtfsBootLength);
    records[7] = r.Finish();
    add_root(7, 7, u"$Boot", kNtfsBootLength, kNtfsBootLength, false);
  }
  {
    Record r = system_file(8, u"$BadClus", 0, 0);
    r.Resident(AT_DATA, u"", {});
    // An empty unnamed $DATA comes first, then $Bad as one sparse run covering the whole volume.
    // Its size therefore equals the volume size, with no cluster marked bad.
    r.NonResident(AT_DATA, u"$Bad", {{-1, v.clusters}}, v.clusters * cs, v.clusters * cs);
    records[8] = r.Finish();
    add_root(8, 8, u"$BadClus", 0, 0, false);
  }
  {
    Record r = system_file(9, u"$Secure", 0, 0, kInUse | kViewIndex);
    // The data size stops after the mirrored entry and is smaller than the allocation.
    r.NonResident(AT_DATA, u"$SDS", sdsRuns, alloc(sdsRuns), kSdsDataSize);
    Bytes sd = security_descriptor();
    Bytes header = sds_header(sd);
    // The $SDH key is hash then id; the $SII key is id alone. Both indexes carry the 20-byte $SDS
    // header as their data.
    Bytes sdhKey(8, 0), siiKey(4, 0);
    put32(&sdhKey[0], security_hash(sd));
    put32(&sdhKey[4], kSecurityId);
    put32(&siiKey[0], kSecurityId);
    Bytes sdhData = header;
    const uint8_t pad[] = {'I', 0, 'I', 0};
    sdhData.insert(sdhData.end(), pad, pad + 4);
    Bytes sdh = view_entry(sdhKey, sdhData);
    put16(&sdh[2], 20);  // the padding is not part of the data
    r.Resident(AT_INDEX_ROOT, u"$SDH", index_root(0, 0x12, cs, {sdh, end_entry(false)}, false));
    r.Resident(AT_INDEX_ROOT, u"$SII", index_root(0, 0x10, cs, {view_entry(siiKey, header), end_entry(false)}, false));
    records[9] = r.Finish();
    add_root(9, 9, u"$Secure", 0, 0, false);
  }
  {
    Record r = system_file(10, u"$UpCase", kNtfsUpcaseLength, kNtfsUpcaseLength);
    r.NonResident(AT_DATA, u"", upcaseRuns, alloc(upcaseRuns), kNtfsUpcaseLength);
    records[10] = r.Finish();
    add_root(10, 10, u"$UpCase", kNtfsUpcaseLength, kNtfsUpcaseLength, false);
  }
  {
    Record r = system_file(11, u"$Extend", 0, 0, kInUse | kDirectory);
    // The entries are in name order: $ObjId, $Quota, $Reparse. Their references use sequence 1, as
    // extend_file does.
    std::vector<Bytes> entries = {
        name_entry(mref(25, 1), file_name(extend, 0, 0, kFileAttrs | 0x20000000, u"$ObjId")),
        name_entry(mref(24, 1), file_name(extend, 0, 0, kFileAttrs | 0x20000000, u"$Quota")),
        name_entry(mref(26, 1), file_name(extend, 0, 0, kFileAttrs | 0x20000000, u"$Reparse")),
        end_entry(false)};
    r.Resident(AT_INDEX_ROOT, u"$I30", index_root(AT_FILE_NAME, 1, cs, entries, false));
    records[11] = r.Finish();
    add_root(11, 11, u"$Extend", 0, 0, true);
  }
  // Records 24 to 26 get sequence 1 and the view-index flag, with $Extend as parent. Each named
  // index gets an empty resident root holding only the end entry.
  auto extend_file = [&](uint32_t n, const char16_t* name,
                         std::initializer_list<std::pair<const char16_t*, uint32_t>> indexes) {
    Record r(n, 1, kInUse | kViewIndex);
    r.Resident(AT_STANDARD_INFORMATION, u"", standard_information(kFileAttrs | 0x20000000));
    r.Resident(AT_FILE_NAME, u"", file_name(extend, 0, 0, kFileAttrs | 0x20000000, name), 1);
    for (const auto& [indexName, collation] : indexes)
      r.Resident(AT_INDEX_ROOT, indexName, index_root(0, collation, cs, {end_entry(false)}, false));
    records[n] = r.Finish();
  };
  extend_file(24, u"$Quota", {{u"$O", 0x11}, {u"$Q", 0x10}});
  extend_file(25, u"$ObjId", {{u"$O", 0x13}});
  extend_file(26, u"$Reparse", {{u"$R", 0x13}});
  {
    Record r = system_file(5, u".", 0, 0, kInUse | kDirectory, root);
    // The root's index root holds only an end entry pointing to VCN 0, the one block in
    // $INDEX_ALLOCATION. The $I30 bitmap sets bit 0 to mark that block in use.
    r.Resident(AT_INDEX_ROOT, u"$I30", index_root(AT_FILE_NAME, 1, cs, {end_entry(true)}, true));
    r.NonResident(AT_INDEX_ALLOCATION, u"$I30", rootRuns, alloc(rootRuns), kNtfsRootIndexLength);
    Bytes bits(8, 0);
    bits[0] = 1;
    r.Resident(AT_BITMAP, u"$I30", bits);
    records[5] = r.Finish();
    add_root(5, 5, u".", 0, 0, true);
  }
  // Records 12 to 23 and 27 to 31 are written unused with a link count of 0. Records below 16 keep
  // their number as sequence number; the rest get 0.
  for (uint32_t n = 12; n < kRecords; ++n)
    if (records[n].empty()) records[n] = Record(n, uint16_t(n < 16 ? n : 0), 0).Finish();

  // Root index block, names in upper-case order (all are ASCII).
  auto upper_key = [](const Bytes& fn) {
    std::u16string s;
    for (uint32_t k = 0; k < fn[0x40]; ++k) {
      char16_t c = char16_t(fn[0x42 + 2 * k] | fn[0x43 + 2 * k] << 8);
      s.push_back(c >= u'a' && c <= u'z' ? char16_t(c - 32) : c);
    }
    return s;
  };
  std::sort(rootEntries.begin(), rootEntries.end(),
            [&](const auto& a, const auto& b) { return upper_key(a.second) < upper_key(b.second); });
  std::vector<Bytes> entries;
  for (const auto& [ref, key] : rootEntries) entries.push_back(name_entry(ref, key));
  entries.push_back(end_entry(false));
  v.rootIndex = index_block(entries);

  // MFT bitmap: records 0 to 15 and the three $Extend files.
  v.mftBitmap.assign(kNtfsMftBitmapLength, 0);
  v.mftBitmap[0] = v.mftBitmap[1] = 0xFF;
  v.mftBitmap[3] = 0x07;

  auto concat = [&](uint32_t first, uint32_t count) {
    Bytes out;
    for (uint32_t n = first; n < first + count; ++n) out.insert(out.end(), records[n].begin(), records[n].end());
    return out;
  };
  // The mirror copies the first 4 records, 4096 bytes.
  Bytes mirror = concat(0, 4);
  if (split) {
    v.mftRecords = concat(0, 16);
    v.mftRecords.insert(v.mftRecords.end(), mirror.begin(), mirror.end());
    v.record5 = concat(16, 16);
  } else {
    v.mftRecords = concat(0, kRecords);
    v.record5 = mirror;
  }
  // Split gives 16 KiB + 4 KiB and 16 KiB; otherwise 32 KiB and 4 KiB. These must match the sizes
  // the group table expects.
  check(v.mftRecords.size() == v.g->mftRecordsLength && v.record5.size() == v.g->record5Length, "MFT lengths");

  // Boot region.
  v.boot.assign(kNtfsBootLength, 0);
  uint8_t* b = v.boot.data();
  // The jump lands at 2 + 0x52 = 0x54, where put_boot_code places the code below.
  const uint8_t jump[] = {0xEB, 0x52, 0x90};
  std::memcpy(b, jump, 3);
  std::memcpy(b + 3, "NTFS    ", 8);
  put16(b + 11, 512);
  b[13] = uint8_t(v.g->sectorsPerCluster);
  b[21] = 0xF8;
  put16(b + 24, 63);
  put16(b + 26, 255);
  put32(b + 36, 0x00800080);
  // Total sectors, then the cluster numbers of the MFT and of its mirror.
  put64(b + 40, v.g->totalSectors);
  put64(b + 48, v.g->mftCluster);
  put64(b + 56, v.g->mirrorCluster);
  b[64] = 0xF6;  // 2^10-byte MFT records
  b[68] = uint8_t(cs <= 4096 ? 4096 / cs : 0xF4);
  put64(b + 72, 0x1F2E3D4C5B6A7988ull);  // replaced by a random serial at format time
  put_boot_code(b, 0x54);

  v.log.assign(kNtfsLogLength, 0xFF);
  // Stays all zero; its clusters are left free in the bitmap.
  v.securityIndex.assign(v.g->securityIndexLength, 0);
  return v;
}

// Adds a 4-byte little-endian length prefix before the bytes; each part must stay below 4 GiB.
void append_record(Bytes* out, const Bytes& r) {
  uint8_t n[4];
  put32(n, uint32_t(r.size()));
  out->insert(out->end(), n, n + 4);
  out->insert(out->end(), r.begin(), r.end());
}

// Layout: the $AttrDef table and the $Secure stream (shared by all sizes), then for each size a
// length-prefixed group. Each group holds eight length-prefixed parts in the order boot, log,
// mftBitmap, mftRecords, record5, bitmap, rootIndex, securityIndex.
Bytes ntfs_template() {
  Bytes t;
  append_record(&t, attrdef());
  append_record(&t, security_stream());
  for (int i = 0; i < kNtfsSizes; ++i) {
    Volume v = build_ntfs(i);
    Bytes g;
    for (const Bytes* r : {&v.boot, &v.log, &v.mftBitmap, &v.mftRecords, &v.record5, &v.bitmap, &v.rootIndex,
                           &v.securityIndex})
      append_record(&g, *r);
    uint8_t n[4];
    put32(n, uint32_t(g.size()));
    t.insert(t.end(), n, n + 4);
    t.insert(t.end(), g.begin(), g.end());
  }
  // The unpacked template must fit in kNtfsWorkBuffer.
  check(t.size() <= kNtfsWorkBuffer, "template larger than the work buffer");
  return t;
}

// Writes to a temporary file first and renames it over the target, so the target is either left as
// it was or replaced whole. A failed run can leave the .tmp file behind.
void write_file(const std::string& path, const Bytes& data) {
  std::string tmp = path + ".tmp";
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  f.close();
  if (!f || std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot write " + path);
}

// Packs the data, unpacks it again and compares before writing. The spare byte in the check buffer
// lets output longer than the input show up as a length mismatch.
void pack_to(const std::string& path, const Bytes& data) {
  Bytes packed = ApPack(data.data(), data.size());
  Bytes check_buffer(data.size() + 1);
  size_t n = 0;
  check(ApDepack(packed.data(), packed.size(), check_buffer.data(), check_buffer.size(), &n) && n == data.size() &&
            std::memcmp(check_buffer.data(), data.data(), n) == 0,
        "packed template does not unpack to itself");
  write_file(path, packed);
}

void write_ntfs_image(int i, const std::string& path) {
  Volume v = build_ntfs(i);
  const uint64_t* col = kNtfsPlacement[i];
  // Only the regions written below take space; the gaps stay holes in the sparse file.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("cannot create " + path);
  // The disk size doubles with each index from kNtfsSmallest.
  uint64_t disk = kNtfsSmallest << i;
  auto put = [&](uint64_t at, const Bytes& d) {
    if (pwrite(fd, d.data(), d.size(), off_t(at)) != ssize_t(d.size())) die("cannot write " + path);
  };
  Bytes up(kNtfsUpcaseLength);
  BuildNtfsUpcase(reinterpret_cast<uint16_t*>(up.data()));
  put(col[kColUpcase], up);
  put(col[kColAttrDef], attrdef());
  put(col[kColSecurity], security_stream());
  put(0, v.boot);
  const Bytes* rs[] = {&v.log, &v.mftBitmap, &v.mftRecords, &v.record5, &v.bitmap, &v.rootIndex, &v.securityIndex};
  // Relies on the placement columns from kColLogFile onward following the same order as rs.
  for (int k = 0; k < 7; ++k) put(col[kColLogFile + k], *rs[k]);
  // The backup boot sector, the first 512 bytes of the boot region, goes in the volume's last
  // sector.
  put(disk - 512, Bytes(v.boot.begin(), v.boot.begin() + 512));
  // Sets the file length to exactly the disk size.
  if (ftruncate(fd, off_t(disk)) != 0) die("cannot size " + path);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ntfs-image") {
    // atoi gives 0 for text that is not a number, so such an argument selects the smallest size.
    int i = std::atoi(argv[2]);
    if (i < 0 || i >= kNtfsSizes) die("size index out of range");
    write_ntfs_image(i, argv[3]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: volgen OUTDIR | volgen --ntfs-image I PATH\n");
    return 2;
  }
  std::string dir = argv[1];
  // fat32.ap is written first, so it is already replaced if building the NTFS template fails.
  pack_to(dir + "/fat32.ap", fat32_region());
  pack_to(dir + "/ntfs.ap", ntfs_template());
  return 0;
}
