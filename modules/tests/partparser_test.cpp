/*
 * Tests the partition parser that the disk images share. ParsedRawDisk reads a raw file through
 * CDiskImageBase, lets ParsePartitions fill a PartitionRecordList, and lets ChoosePartition offer
 * entries to a fake host, whose choice sets the first sector. The disks come from sfdisk scripts,
 * from sfdisk output damaged in place, or from hand-built MBR sectors plus a dynamic-disk private
 * header and database written by WriteLdm. CheckLayout runs each disk through Open and compares
 * the parse result, records, reported errors, open result, offered partitions and chosen start. It
 * also checks that every reference is released. The last tests call NPART::CPartParser and
 * FsClassOfType directly.
 */
#include "diskimage.h"
#include "partparser.h"
#include "vdisk_fixture.h"

#include <win/file.h>

#include <functional>

using namespace NQVModule;
using vdisk::kSector;

namespace {

// A disk image over a raw file that lets the library's parser fill its list and the fake host
// choose, as the VHD, VMDK and VDI images do.
class ParsedRawDisk : public CDiskImageBase, public IQVModuleBase {
 public:
  // Closes the handle only when Open managed to open the file.
  ~ParsedRawDisk() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  // Adds IQVModuleBase on top of the base class's interfaces, because ParsePartitions and
  // ChoosePartition are handed this object as that interface. A null out or any other identifier
  // goes to the base class.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out && riid == IID_IQVModuleBase) {
      AddRef();
      *out = static_cast<IQVModuleBase*>(this);
      return S_OK;
    }
    return CDiskImageBase::QueryInterface(riid, out);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  PartitionRecordList records;
  HRESULT parseResult = E_FAIL;

  // The order is open the file, then parse, then choose. A failed parse returns before anything is
  // offered to the host, and open_ is set only when the host's choice succeeds.
  HRESULT Open(const WCHAR* p) override {
    file_ = CreateFileW(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // A file that cannot be opened returns its system error as an HRESULT, before any parsing.
    if (file_ == INVALID_HANDLE_VALUE) return HResultFromLastError();
    parseResult = ParsePartitions(static_cast<IQVModuleBase*>(this), &records, 0);
    if (parseResult != S_OK) return parseResult;
    HRESULT hr = ChoosePartition(records, static_cast<IQVModuleBase*>(this), FALSE);
    if (hr == S_OK) open_ = 1;
    return hr;
  }
  // Serves sector reads to the parser. The byte offset is widened to 64 bits before multiplying,
  // because sector 8388608 and above would overflow 32 bits. A short read at the end of the file
  // becomes ERROR_HANDLE_EOF instead of a success with fewer bytes.
  HRESULT ReadSectors(ULONG first, ULONG count, void* buffer) override {
    ULONGLONG off = static_cast<ULONGLONG>(first) * kSector;
    ULONG done = 0;
    HRESULT hr = ReadAt(file_, FALSE, &off, buffer, count * kSector, &done);
    return hr == S_OK && done != count * kSector ? HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) : hr;
  }
  // The disk is read-only: writes are refused, and reopening read-only has nothing to do.
  HRESULT WriteSectors(ULONG, ULONG, const void*) override { return E_NOTIMPL; }
  HRESULT ReopenReadOnly() override { return S_OK; }
  // The start sector of the partition the host chose. CheckLayout compares it with that record's
  // firstSector.
  ULONG firstSector() const { return firstSector_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// ---- Test-made dynamic-disk databases ------------------------------------------------------
struct Bytes : std::string {
  // Writes a variable-length number: one length byte, then the value big-endian in that many
  // bytes, using at least one byte and at most eight. For example, 8000 = 0x1F40 becomes 02 1F 40,
  // and 0 becomes 01 00.
  Bytes& num(ULONGLONG v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    push_back(static_cast<char>(n));
    for (int i = n - 1; i >= 0; --i) push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // Writes a string as one length byte and then its characters. Only the low 8 bits of the size
  // are stored.
  Bytes& text(const std::string& s) {
    push_back(static_cast<char>(s.size()));
    append(s);
    return *this;
  }
  Bytes& skip(size_t n) {
    append(n, '\0');
    return *this;
  }
  // A fixed 8-byte big-endian field, as the partition record's start and volume offset use.
  Bytes& u64(ULONGLONG v) {
    for (int i = 7; i >= 0; --i) push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& byte(BYTE b) {
    push_back(static_cast<char>(b));
    return *this;
  }
};

// Body of a volume record, in order: id, name, a second text, padding, child count, padding, size,
// padding, type byte. In the rows, type 0x07 yields class 7 and 0x0C yields class 1.
Bytes VolumeBody(ULONG id, ULONG children, ULONGLONG size, BYTE type) {
  Bytes b;
  b.num(id).text("Volume1").text("gen").skip(22).num(children).skip(16).num(size).skip(4).byte(type);
  return b;
}
// Body of a component record. The child count gives how many partitions it holds, and the last
// number links it to its volume's id.
Bytes ComponentBody(ULONG id, ULONG children, ULONG volume) {
  Bytes b;
  b.num(id).text("Volume1-01").text("ACTIVE").skip(5).num(children).skip(16).num(volume);
  return b;
}
// Body of a partition record. Start and volume offset are fixed 8-byte fields, and size, component
// id and disk id are variable numbers. The start is relative to the header's logical start: 2000
// on a logical start of 63 yields record sector 2063.
Bytes PartitionBody(ULONG id, ULONGLONG start, ULONGLONG volumeOffset, ULONGLONG size, ULONG component, ULONG disk) {
  Bytes b;
  b.num(id).text("Disk1-01").skip(12).u64(start).u64(volumeOffset).num(size).num(component).num(disk);
  return b;
}
// A 0x34 disk record whose text identifier is compared with the disk id in the private header.
Bytes DiskBody34(ULONG id, const std::string& identifier) {
  Bytes b;
  b.num(id).text("Disk1").text(identifier);
  return b;
}
// A 0x44 disk record that carries its identifier as 16 raw bytes instead of text.
Bytes DiskBody44(ULONG id, const BYTE (&guid)[16]) {
  Bytes b;
  b.num(id).text("Disk1");
  b.append(reinterpret_cast<const char*>(guid), 16);
  return b;
}

// The disk id written into the private header. Disk records that name another id describe another
// disk of the group.
constexpr char kThisDisk[] = "4d3c2b1a-6f5e-8a7b-9c0d-0e1f20304050";
// The 16 bytes the 0x44 record carries. The row that uses them expects the volume to be found on
// this disk, just as with the text id.
constexpr BYTE kThisDiskGuid[16] = {0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x7b, 0x8a,
                                    0x9c, 0x0d, 0x0e, 0x1f, 0x20, 0x30, 0x40, 0x50};

// The type byte goes at 0x13 of the record's first block, and the body starts at 0x18.
struct Record {
  BYTE type;
  Bytes body;
  ULONG blocks = 1;  // spread over this many 128-byte blocks
};

// The defaults describe a header and database the parser accepts: version 2.11, 2048 database
// sectors, logical start 63. Some rows change a single field, such as minor 12 or 4096 sectors, to
// make it refuse.
struct Ldm {
  ULONG major = 2, minor = 11;
  ULONGLONG databaseSectors = 2048;
  ULONGLONG logicalStart = 63;
  ULONGLONG databaseStart = 20000;
  std::string diskId = kThisDisk;
  std::vector<Record> records;
  ULONG lastBlockOverride = 0;
  bool reverseContinuations = false;
};

// Writes v big-endian into `bytes` existing bytes of s at `at`, so the string must already be long
// enough.
void PutBE(std::string& s, size_t at, ULONGLONG v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// Writes the private header and the database of `ldm` into the raw disk file.
bool WriteLdm(const std::string& path, const Ldm& ldm) {
  // The private header sector, written at sector 6 of the disk.
  std::string head(kSector, '\0');
  memcpy(head.data(), "PRIVHEAD", 8);
  PutBE(head, 0x0C, ldm.major, 2);
  PutBE(head, 0x0E, ldm.minor, 2);
  memcpy(head.data() + 0x30, ldm.diskId.data(), ldm.diskId.size());
  PutBE(head, 0x11B, ldm.logicalStart, 8);
  PutBE(head, 0x12B, ldm.databaseStart, 8);
  PutBE(head, 0x133, ldm.databaseSectors, 8);
  if (!vdisk::WriteRange(path, 6 * kSector, head.data(), head.size())) return false;

  // A 2048-sector database, whatever databaseSectors says. Its TOCBLOCK at sector 1 names "config"
  // at sector 17 and "log" at 2000, and the VMDB header sits at sector 17.
  std::string db(2048 * kSector, '\0');
  std::string toc(kSector, '\0');
  memcpy(toc.data(), "TOCBLOCK", 8);
  memcpy(toc.data() + 0x24, "config", 6);
  PutBE(toc, 0x2E, 17, 8);
  memcpy(toc.data() + 0x40, "log", 3);
  PutBE(toc, 0x4A, 2000, 8);
  db.replace(kSector, kSector, toc);
  const size_t vmdb = 17 * kSector;
  // Blocks, from number 4.
  std::vector<std::string> blocks;
  ULONG group = 1;
  for (const Record& r : ldm.records) {
    // Lays the record out whole, then cuts it into 128-byte blocks. The first block carries bytes
    // 0..127. Continuation i carries the 112 bytes from 16 + 112 * i, placed after its own 16-byte
    // header.
    std::string full(r.blocks * 128, '\0');
    full.replace(0x18, r.body.size(), r.body);
    full[0x13] = static_cast<char>(r.type);
    std::vector<std::string> mine;
    for (ULONG i = 0; i < r.blocks; ++i) {
      std::string b(128, '\0');
      if (i == 0) b = full.substr(0, 128);
      else b.replace(16, 112, full.substr(16 + 112 * i, 112));
      // Every block gets the magic, a group number shared by all of its record's blocks, its index
      // within the record and the record's block count. The block number at 0x04 is filled in
      // later.
      memcpy(b.data(), "VBLK", 4);
      PutBE(b, 0x08, group, 4);
      PutBE(b, 0x0C, i, 2);
      PutBE(b, 0x0E, r.blocks, 2);
      mine.push_back(b);
    }
    // Reverses only the continuation blocks, so the first block stays first. The parser must then
    // join them by index, not by their position. This needs at least two continuations.
    if (ldm.reverseContinuations && mine.size() > 2) std::reverse(mine.begin() + 1, mine.end());
    for (auto& b : mine) blocks.push_back(b);
    ++group;
  }
  // Block numbers start at 4. Block k is stored at vmdb + 512 + (k - 4) * 128, so block 4 begins
  // 512 bytes after the VMDB header.
  ULONG k = 4;
  for (auto& b : blocks) {
    PutBE(b, 0x04, k, 4);
    db.replace(vmdb + 512 + (k - 4) * 128, 128, b);
    ++k;
  }
  std::string hdr(kSector, '\0');
  memcpy(hdr.data(), "VMDB", 4);
  // The block that carries the last number itself is not read: one past the last record block.
  PutBE(hdr, 0x04, ldm.lastBlockOverride ? ldm.lastBlockOverride : k, 4);
  PutBE(hdr, 0x08, 128, 4);
  PutBE(hdr, 0x0C, 512, 4);
  PutBE(hdr, 0x12, 4, 2);
  PutBE(hdr, 0x14, 10, 2);
  db.replace(vmdb, 64, hdr.substr(0, 64));
  // The whole database is written at databaseStart, which must lie inside the file. The rows use
  // 100000, below the 131072 sectors of kDisk.
  return vdisk::WriteRange(path, ldm.databaseStart * kSector, db.data(), db.size());
}

// A simple volume: volume 10, component 11, partition 12 on disk 13.
std::vector<Record> SimpleVolume(BYTE type, ULONGLONG start, ULONGLONG size, ULONG base = 10, ULONG disk = 13) {
  // The records link upward by id: the partition names component base + 1, and the component names
  // volume base. The partition's disk id must match a disk record that the caller adds.
  return {{0x51, VolumeBody(base, 1, size, type)},
          {0x32, ComponentBody(base + 1, 1, base)},
          {0x33, PartitionBody(base + 2, start, 0, size, base + 1, disk)}};
}

// Writes an MBR sector with the given entries {type, first, count}.
bool WriteMbr(const std::string& path, ULONGLONG sector, std::vector<std::array<ULONG, 3>> entries) {
  // Each 16-byte entry gets its type at +4, first sector at +8 and count at +12. Start and count
  // are copied in host byte order, which is little-endian on a little-endian host, as MBR fields
  // are. At most four entries fit.
  std::string s(kSector, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    s[0x1BE + 16 * i + 4] = static_cast<char>(entries[i][0]);
    memcpy(s.data() + 0x1BE + 16 * i + 8, &entries[i][1], 4);
    memcpy(s.data() + 0x1BE + 16 * i + 12, &entries[i][2], 4);
  }
  // The 0x55 0xAA signature, without which the sector is not taken as a partition table.
  s[510] = '\x55';
  s[511] = '\xAA';
  return vdisk::WriteRange(path, sector * kSector, s.data(), s.size());
}

// parse is what ParsePartitions returns, errors lists the codes reported to the host in order, and
// records are the expected list in the parser's order.
struct Expect {
  HRESULT parse;
  PartitionRecordList records;
  std::vector<HRESULT> errors;
  HRESULT open;  // after the choice (first offered partition)
};

void CheckLayout(const std::string& label, const std::string& path, const Expect& e) {
  SCOPED_TRACE(label);
  jxtest::FakeHost host;
  std::vector<ULONG> offered, expectedOffered;
  // Only records with a nonzero fsClass are expected to be offered, each numbered by its index in
  // the list. The host is told to pick the last of them, so the chosen start can be checked
  // against that record.
  if (e.parse == S_OK)
    for (size_t i = 0; i < e.records.size(); ++i)
      if (e.records[i].fsClass != 0) expectedOffered.push_back(static_cast<ULONG>(i));
  if (!expectedOffered.empty()) host.choosePartition = static_cast<LONG>(expectedOffered.back());
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  auto* disk = new ParsedRawDisk;
  disk->AddRef();
  // The fake host receives the reported errors and the partition offers and makes the choice. Its
  // reference count is checked after the disk is released.
  disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  HRESULT hr = disk->Open(jxtest::WinPath(path).c_str());
  EXPECT_EQ(disk->parseResult, e.parse);
  ASSERT_EQ(disk->records.size(), e.records.size());
  for (size_t i = 0; i < e.records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(disk->records[i].fsClass, e.records[i].fsClass);
    EXPECT_EQ(disk->records[i].firstSector, e.records[i].firstSector);
    EXPECT_EQ(disk->records[i].sectorCount, e.records[i].sectorCount);
  }
  EXPECT_EQ(host.errors, e.errors);
  EXPECT_EQ(hr, e.open);
  // Only FAT and NTFS partitions are offered, numbered by their place in the list.
  for (const auto& o : host.offeredPartitions) offered.push_back(o.partitionNumber);
  EXPECT_EQ(offered, expectedOffered);
  if (hr == S_OK) {
    EXPECT_EQ(disk->firstSector(), e.records[expectedOffered.back()].firstSector);
  }
  EXPECT_EQ(disk->Release(), 0u);
  EXPECT_EQ(host.refs(), 1u);
}

// 64 MiB, so whole-disk counts such as kDisk / kSector - 2048 work out in sectors.
constexpr ULONGLONG kDisk = 64ull << 20;  // 131072 sectors

// One sfdisk script per row. In the extended-chain row, the extended entry at 8192 is not listed,
// only the logical drives inside it. A protective GPT yields one class-0 record from sector 1 to
// the end, so nothing is offered and the open fails with E_ABORT.
TEST(PartParser, LayoutsMadeBySfdisk) {
  std::string folder = jxtest::MakeTempDir("parts");
  struct Row {
    const char* label;
    const char* script;
    Expect expect;
  } rows[] = {
      {"primary FAT32, NTFS and Linux", "label: dos\nstart=2048,size=8192,type=c\nstart=10240,size=4096,type=7\n"
                                        "start=16384,size=2048,type=83\n",
       {S_OK, {{1, 2048, 8192}, {7, 10240, 4096}, {kFsClassLinux, 16384, 2048}}, {}, S_OK}},
      {"FAT16 family", "label: dos\nstart=2048,size=4096,type=6\nstart=8192,size=4096,type=e\n",
       {S_OK, {{4, 2048, 4096}, {4, 8192, 4096}}, {}, S_OK}},
      {"extended chain with three logical drives",
       "label: dos\nstart=2048,size=4096,type=7\nstart=8192,size=40960,type=5\n"
       "start=10240,size=4096,type=b\nstart=16384,size=4096,type=7\nstart=22528,size=4096,type=83\n",
       {S_OK, {{7, 2048, 4096}, {1, 10240, 4096}, {7, 16384, 4096}, {kFsClassLinux, 22528, 4096}}, {}, S_OK}},
      {"LBA extended (0x0F) before a primary", "label: dos\nstart=2048,size=20480,type=f\nstart=30720,size=4096,type=7\n"
                                             "start=4096,size=4096,type=7\n",
       {S_OK, {{7, 4096, 4096}, {7, 30720, 4096}}, {}, S_OK}},
      {"protective GPT", "label: gpt\nstart=2048,size=4096,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
       {S_OK, {{0, 1, static_cast<ULONG>(kDisk / kSector - 1)}}, {ERR_DISK_NO_VALID_PART}, E_ABORT}},
      // Served through its file system's driver, as the other volumes are.
      {"only a Linux partition", "label: dos\nstart=2048,type=83\n",
       {S_OK, {{kFsClassLinux, 2048, static_cast<ULONG>(kDisk / kSector - 2048)}}, {}, S_OK}},
  };
  int n = 0;
  for (const auto& r : rows) {
    // Each row gets its own image file, so damage or layout from one row cannot leak into the
    // next.
    std::string path = folder + "/d" + std::to_string(n++) + ".img";
    ASSERT_TRUE(vdisk::MakeRawDisk(path, kDisk, r.script)) << r.label;
    CheckLayout(r.label, path, r.expect);
  }
}

// A partition in slot 2 with slot 1 empty yields no records, because the walk stops at the first
// empty slot.
TEST(PartParser, FirstEmptySlotEndsTheWalk) {
  std::string folder = jxtest::MakeTempDir("parts");
  std::string path = folder + "/d.img";
  // sfdisk places the partition in the second slot when named so.
  ASSERT_TRUE(vdisk::MakeRawDisk(path, kDisk, "label: dos\nd.img2 : start=2048,size=4096,type=7\n"));
  // Confirms that sfdisk left slot 1's type byte at zero, so the row really tests an empty first
  // slot.
  ASSERT_EQ(vdisk::ReadRange(path, 0x1BE + 4, 1), std::string(1, '\0'));
  CheckLayout("slot 1 empty", path, {S_OK, {}, {ERR_DISK_NO_VALID_PART}, E_ABORT});
}

// The chain script yields an extended partition at 2048..43007 with logical drives at 4096 and
// 10240. Their records sit at 2048 and 8192.
TEST(PartParser, DamagedTables) {
  std::string folder = jxtest::MakeTempDir("parts");
  const char* chain = "label: dos\nstart=2048,size=40960,type=5\nstart=4096,size=4096,type=7\nstart=10240,size=4096,type=7\n";
  struct Row {
    const char* label;
    std::function<void(const std::string&)> damage;
    Expect expect;
  } rows[] = {
      {"no signature", [](const std::string& p) { vdisk::WriteRange(p, 510, "\0\0", 2); },
       {E_ABORT, {}, {ERR_DISK_NO_VALID_PART}, E_ABORT}},
      {"chain that links back to its first record",
       [](const std::string& p) {
         // The second record's link points at the first one again.
         ULONG zero = 0;
         vdisk::WriteRange(p, 8192ull * kSector + 0x1BE + 16 + 8, &zero, 4);
       },
       {E_ABORT, {{7, 4096, 4096}, {7, 10240, 4096}}, {ERR_DISK_NO_VALID_PART}, E_ABORT}},
      {"chain record without signature", [](const std::string& p) { vdisk::WriteRange(p, 8192ull * kSector + 510, "\0\0", 2); },
       {E_ABORT, {{7, 4096, 4096}}, {ERR_DISK_NO_VALID_PART}, E_ABORT}},
      {"first chain record with an empty entry",
       [](const std::string& p) {
         // Zeroes the first chain record's first entry. The expected list keeps it as a class-0
         // record at 2048 with no sectors, and the walk still reaches the second logical drive.
         std::string zero(16, '\0');
         vdisk::WriteRange(p, 2048ull * kSector + 0x1BE, zero.data(), 16);
       },
       {S_OK, {{0, 2048, 0}, {7, 10240, 4096}}, {}, S_OK}},
      {"logical drive beyond 32 bits",
       [](const std::string& p) {
         // 0xFFFFFF00 plus the record's base of 2048 passes 2^32. That drive is dropped, and the
         // one at 10240 is kept.
         ULONG far = 0xFFFFFF00u;
         vdisk::WriteRange(p, 2048ull * kSector + 0x1BE + 8, &far, 4);
       },
       {S_OK, {{7, 10240, 4096}}, {}, S_OK}},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string path = folder + "/d" + std::to_string(n++) + ".img";
    ASSERT_TRUE(vdisk::MakeRawDisk(path, kDisk, chain)) << r.label;
    // The sfdisk layout: EBRs at 2048 and 8192 (second logical at 10240).
    ASSERT_EQ(vdisk::ReadRange(path, 8192ull * kSector + 510, 2), "\x55\xAA") << r.label;
    r.damage(path);
    if (std::string(r.label) == "chain that links back to its first record") {
      // Link of the second record: relative to the extended start, 0 would end the chain.
      ULONG self = 6144;  // 2048 + 6144 = 8192: the second record links to itself
      // 6144 is relative to the extended start 2048, so it points at 8192, the second record
      // itself. The expected result keeps both drives found before the loop, but the parse still
      // fails with E_ABORT.
      vdisk::WriteRange(path, 8192ull * kSector + 0x1BE + 16 + 8, &self, 4);
    }
    CheckLayout(r.label, path, r.expect);
  }
}

// Each image is a sparse 64 MiB file with an MBR at sector 0, the private header at sector 6 and
// the database at sector 100000.
TEST(PartParser, DynamicDisks) {
  std::string folder = jxtest::MakeTempDir("ldm");
  const ULONG dbStart = 100000;
  auto make = [&](const std::string& name, const Ldm& ldm, std::vector<std::array<ULONG, 3>> mbr) {
    std::string path = folder + "/" + name + ".img";
    EXPECT_TRUE(vdisk::MakeSparse(path, kDisk));
    EXPECT_TRUE(WriteMbr(path, 0, mbr));
    EXPECT_TRUE(WriteLdm(path, ldm));
    return path;
  };
  // A single 0x42 entry from sector 63 to the end of the disk marks the disk as dynamic.
  std::vector<std::array<ULONG, 3>> dynamicOnly = {{0x42, 63, static_cast<ULONG>(kDisk / kSector - 63)}};
  auto withDisk34 = [](std::vector<Record> r, const std::string& id = kThisDisk) {
    r.push_back({0x34, DiskBody34(13, id)});
    return r;
  };
  auto base = [&](std::vector<Record> r) {
    Ldm l;
    l.databaseStart = dbStart;
    l.records = std::move(r);
    return l;
  };
  struct Row {
    const char* label;
    Ldm ldm;
    std::vector<std::array<ULONG, 3>> mbr;
    Expect expect;
  };
  std::vector<Row> rows;
  // A partition start of 2000 on the logical start of 63 gives the expected record at 2063.
  rows.push_back({"simple NTFS volume", base(withDisk34(SimpleVolume(0x07, 2000, 8000))), dynamicOnly,
                  {S_OK, {{7, 63 + 2000, 8000}}, {}, S_OK}});
  {
    auto r = SimpleVolume(0x07, 2000, 8000);
    r.push_back({0x44, DiskBody44(13, kThisDiskGuid)});
    rows.push_back({"disk record with a binary identifier", base(r), dynamicOnly, {S_OK, {{7, 2063, 8000}}, {}, S_OK}});
  }
  // The FAT32 primary at 2048 is listed first, then the dynamic volume at 4000 + 63 = 4063. The
  // 0x07 entry after the 0x42 entry yields no record.
  rows.push_back({"FAT primary, then the dynamic entry", base(withDisk34(SimpleVolume(0x0C, 4000, 1000))),
                  {{0x0B, 2048, 1000}, {0x42, 4000, 100000}, {0x07, 110000, 100}},
                  {S_OK, {{1, 2048, 1000}, {1, 4063, 1000}}, {}, S_OK}});
  {
    auto r = withDisk34(SimpleVolume(0x07, 2000, 8000));
    r.push_back({0x32, ComponentBody(21, 1, 10)});  // a second component: mirrored
    // A volume with two components is mirrored. It yields no record, so the host receives
    // ERR_DISK_NO_VALID_PART.
    r[0] = {0x51, VolumeBody(10, 2, 8000, 0x07)};
    rows.push_back({"mirrored volume", base(r), dynamicOnly, {S_OK, {}, {ERR_DISK_NO_VALID_PART}, E_ABORT}});
  }
  {
    auto r = withDisk34(SimpleVolume(0x07, 2000, 8000));
    // One component holding two partitions makes a spanned volume. It is refused the same way as
    // the mirrored one.
    r[1] = {0x32, ComponentBody(11, 2, 10)};  // two partitions in one component: spanned
    r.push_back({0x33, PartitionBody(22, 20000, 8000, 8000, 11, 13)});
    rows.push_back({"spanned volume", base(r), dynamicOnly, {S_OK, {}, {ERR_DISK_NO_VALID_PART}, E_ABORT}});
  }
  // The disk record names a different id, so the volume belongs to another disk and is not listed.
  rows.push_back({"volume on another disk of the group",
                  base(withDisk34(SimpleVolume(0x07, 2000, 8000), "99999999-0000-0000-0000-000000000000")),
                  dynamicOnly, {S_OK, {}, {ERR_DISK_NO_VALID_PART}, E_ABORT}});
  {
    auto r = withDisk34(SimpleVolume(0x07, 2000, 8000));
    r[0].body = VolumeBody(10, 1, 8000, 0x07);
    r[0].blocks = 3;  // one record over three blocks, continuations stored in reverse
    Ldm l = base(r);
    l.reverseContinuations = true;
    rows.push_back({"record over three blocks", l, dynamicOnly, {S_OK, {{7, 2063, 8000}}, {}, S_OK}});
  }
  {
    Ldm l = base(withDisk34(SimpleVolume(0x07, 2000, 8000)));
    // Version 2.12 is refused as an unsupported dynamic disk, and the parse itself fails.
    l.minor = 12;
    rows.push_back({"private header 2.12", l, dynamicOnly,
                    {E_ABORT, {}, {ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT}, E_ABORT}});
  }
  {
    Ldm l = base(withDisk34(SimpleVolume(0x07, 2000, 8000)));
    l.databaseSectors = 4096;
    rows.push_back({"database of another size", l, dynamicOnly,
                    {E_ABORT, {}, {ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT}, E_ABORT}});
  }
  {
    Ldm l = base(withDisk34(SimpleVolume(0x07, 2000, 8000)));
    // A last block number far beyond what 2048 database sectors can hold, which must be refused
    // instead of read.
    l.lastBlockOverride = 0x7FFFFFFF;  // blocks far past the database
    rows.push_back({"block count beyond the database", l, dynamicOnly,
                    {E_ABORT, {}, {ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT}, E_ABORT}});
  }
  {
    auto r = withDisk34(SimpleVolume(0x07, 2000, 8000));
    Bytes bad;
    // The partition body stops after the volume offset, at a length byte of 9, while num never
    // writes more than 8.
    bad.num(12).text("Disk1-01").skip(12).u64(2000).u64(0);
    bad.push_back(9);  // a size field longer than 8 bytes
    r[2].body = bad;
    rows.push_back({"size field of 9 bytes", base(r), dynamicOnly,
                    {E_ABORT, {}, {ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT}, E_ABORT}});
  }
  {
    auto r = withDisk34(SimpleVolume(0x07, 2000, 8000));
    // A name whose length byte runs past its record.
    r[2].body = Bytes();
    r[2].body.num(12);
    r[2].body.push_back(static_cast<char>(120));
    rows.push_back({"text running past the record", base(r), dynamicOnly,
                    {E_ABORT, {}, {ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT}, E_ABORT}});
  }
  {
    // A start of 0xFFFFFFF0 plus 63 passes 32 bits, so the volume is dropped and nothing is
    // offered.
    auto r = withDisk34(SimpleVolume(0x07, 0xFFFFFFF0ull, 8000));
    rows.push_back({"volume start beyond 32 bits", base(r), dynamicOnly, {S_OK, {}, {ERR_DISK_NO_VALID_PART}, E_ABORT}});
  }
  int n = 0;
  for (const auto& r : rows) {
    std::string path = make("d" + std::to_string(n++), r.ldm, r.mbr);
    CheckLayout(r.label, path, r.expect);
  }
}

// The parser's own contract, without a disk image in between.
TEST(PartParser, InterfaceContract) {
  auto* parser = new NPART::CPartParser;
  parser->AddRef();
  IQVModulePartParser* pp = nullptr;
  ASSERT_EQ(parser->QueryInterface(IID_IQVModulePartParser, reinterpret_cast<void**>(&pp)), S_OK);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(parser->QueryInterface(IID_IQVModuleDiskImage, &other), E_NOTIMPL);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(parser->QueryInterface(IID_IQVModuleDiskImage, nullptr), E_INVALIDARG);
  // Parse returns S_FALSE while no host is set, even after a result list has been given.
  EXPECT_EQ(pp->Parse(), S_FALSE);  // no host, no list
  EXPECT_EQ(pp->SetResultList(nullptr), E_INVALIDARG);
  PartitionRecordList list{{7, 1, 1}};
  EXPECT_EQ(pp->SetResultList(&list), S_OK);
  EXPECT_EQ(pp->Parse(), S_FALSE);  // still no host
  jxtest::FakeHost host;  // answers no sector reader: a failed read with S_FALSE
  EXPECT_EQ(parser->SetCallback(nullptr), E_INVALIDARG);
  EXPECT_EQ(parser->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host)), S_OK);
  // Setting the same host a second time does not add a second reference: refs stays at 2, the
  // test's own plus one.
  EXPECT_EQ(parser->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host)), S_OK);
  EXPECT_EQ(host.refs(), 2u);
  EXPECT_EQ(pp->Parse(), S_FALSE);
  // The list given with one record is emptied, even though the parse failed.
  EXPECT_TRUE(list.empty());
  pp->Release();
  EXPECT_EQ(parser->Release(), 0u);
  // Releasing the parser gives its reference to the host back.
  EXPECT_EQ(host.refs(), 1u);
}

// Walks every type byte from 0 to 255. FAT32 types map to 1, the FAT16 family to 4, 0x07 and 0x17
// to 7, and 0x83 to the Linux class. Every other byte maps to 0.
TEST(PartParser, TypeClasses) {
  for (ULONG t = 0; t < 256; ++t) {
    ULONG expected = 0;
    for (ULONG x : {0x01u, 0x0Bu, 0x0Cu, 0x1Bu, 0x1Cu}) expected = t == x ? 1 : expected;
    for (ULONG x : {0x04u, 0x06u, 0x0Eu, 0x14u, 0x16u}) expected = t == x ? 4 : expected;
    for (ULONG x : {0x07u, 0x17u}) expected = t == x ? 7 : expected;
    if (t == 0x83) expected = NQVModule::kFsClassLinux;
    EXPECT_EQ(NPART::FsClassOfType(t), expected) << t;
  }
}

}  // namespace
