/*
 * Tests the library's VDI support against qemu-img and qemu-io. The Vdi fixture makes single
 * images with qemu; MakeDiff builds differencing images by copying a parent's header and writing
 * its own block map, and MakeChain stacks two of them over a base. Each test opens an image
 * through the library and reads or writes the presented partition, at disk offsets minus
 * kPartStart sectors (1 MiB). The result is compared with a raw file that qemu-img produced and
 * the test patched in step. Other tests patch header fields or map entries to check refusals and
 * damage reports, and run a copy-on-write under a file size limit.
 */
#include "vdisk_fixture.h"

#include <win/file.h>

#include <sys/resource.h>

#include <csignal>
#include <map>
#include <random>

using namespace vdisk;

namespace {
constexpr ULONGLONG kBlock = kMiB;  // the block size qemu-img gives VDI images

// Copies four bytes in host order, so the value is little-endian only on a little-endian host; `at
// + 4` must lie within `s`.
ULONG Le32(const std::string& s, size_t at) {
  ULONG v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
void PutLe32(std::string& s, size_t at, ULONG v) { memcpy(s.data() + at, &v, 4); }

std::string NewId() {
  // The fixed seed makes the identifiers repeat from run to run, and the static engine keeps going
  // between calls, so each call returns a different 16 bytes, each the low byte of one 64-bit
  // draw.
  static std::mt19937_64 rng{12345};
  std::string id(16, '\0');
  for (auto& c : id) c = static_cast<char>(rng());
  return id;
}

std::string IdFileName(const std::string& id) {
  auto b = [&](int i) { return static_cast<BYTE>(id[i]); };
  char name[64];
  // The first four bytes read as one little-endian number, the next two pairs as little-endian
  // 16-bit numbers, and the last eight print in order. This gives the braced text form the
  // snapshot's file is named by, so that the library can find it from its identifier.
  snprintf(name, sizeof name, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}.vdi", Le32(id, 0), b(4) | (b(5) << 8),
           b(6) | (b(7) << 8), b(8), b(9), b(10), b(11), b(12), b(13), b(14), b(15));
  return name;
}

// Block contents of a differencing image: data, or the zero marker when empty.
using Blocks = std::map<ULONG, std::string>;

// A differencing image over `parent` (which no tool makes): the parent's header with a new
// identity, naming the parent, and the given blocks.
std::string MakeDiff(const std::string& parent, const std::string& path, const Blocks& blocks) {
  // Only the first sector is read, so every field used below must lie within the parent's first
  // 512 bytes; the parent's map and data are not copied.
  std::string header = vdisk::ReadRange(parent, 0, kSector);
  ULONG mapAt = Le32(header, 0x154), dataAt = Le32(header, 0x158), count = Le32(header, 0x180);
  std::string file = header;
  // Padding to the data start leaves zeros between the header and the map, and room for all
  // `count` map entries, which are overwritten next.
  file.resize(dataAt, '\0');
  PutLe32(file, 0x4C, 4);  // differencing
  std::string id = NewId();
  // The two fresh identifiers go to 0x188 and 0x198, and the parent's values from those same
  // offsets go to 0x1A8 and 0x1B8. The id returned is the one at 0x188.
  file.replace(0x188, 16, id);
  file.replace(0x198, 16, NewId());
  file.replace(0x1A8, 16, header.substr(0x188, 16));
  file.replace(0x1B8, 16, header.substr(0x198, 16));
  // Every block starts with 0xFFFFFFFF, an entry with no block of its own, so its reads fall
  // through to the parent.
  for (ULONG i = 0; i < count; ++i) PutLe32(file, mapAt + 4 * i, 0xFFFFFFFF);
  ULONG allocated = 0;
  // std::map visits indices in ascending order, so data blocks are appended in index order. For
  // example {3:'S', 6:'s'} maps entry 3 to 0 and entry 6 to 1, and the file grows by 2 MiB.
  for (const auto& [index, data] : blocks) {
    if (data.empty()) {
      PutLe32(file, mapAt + 4 * index, 0xFFFFFFFE);
      continue;
    }
    // Each data string must be exactly kBlock long, or the later blocks' positions, which are
    // numbered and not measured, no longer match the file.
    PutLe32(file, mapAt + 4 * index, allocated++);
    file += data;
  }
  // Only real data blocks are counted; for {6:'T', 8:""} this stores 1, since the zero marker
  // takes no space.
  PutLe32(file, 0x184, allocated);
  EXPECT_TRUE(jxtest::WriteFile(path, file));
  return id;
}

// Writes into the raw file what the chain is meant to present. A zero-marked block reads as zeros
// whatever lies below it, so an empty entry becomes a block of zeros.
void Overlay(const std::string& raw, const Blocks& blocks) {
  for (const auto& [index, data] : blocks) {
    std::string bytes = data.empty() ? std::string(kBlock, '\0') : data;
    ASSERT_TRUE(vdisk::WriteRange(raw, index * kBlock, bytes.data(), bytes.size()));
  }
}

// Binds the shared qemu fixture to qemu's "vdi" format with its default subformat.
struct Vdi : vdisk::QemuImageTest {
  Vdi() : QemuImageTest(vdisk::kVdiFormat) {}
};

TEST_F(Vdi, ReadsEqualQemu) {
  std::string path = Make("r", 64 * kMiB);
  // qemu-img writes version 1.1 headers of 0x180 bytes.
  ASSERT_EQ(Le32(vdisk::ReadRange(path, 0, kSector), 0x48), 0x180u);
  QemuWrite(path, kPartStart * kSector, 4096, 0x11);
  QemuWrite(path, 5 * kMiB + 512, 3 * kMiB, 0x22);
  QemuWrite(path, 40 * kMiB - 1024, 1024, 0x33);
  // The library presents only the partition, so 64 MiB minus the 1 MiB before sector 2048 is 63
  // MiB.
  ULONGLONG partBytes = 64 * kMiB - kPartStart * kSector;
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, path), S_OK);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(image.Length(), partBytes);
  std::string got = image.ReadAll(0, partBytes);
  EXPECT_TRUE(got == vdisk::ReadRange(ToRaw(path), kPartStart * kSector, partBytes));
  // Pieces of seven sectors (3584 bytes) never line up with the 1 MiB blocks, so many reads
  // straddle a border and the last piece is shorter.
  EXPECT_EQ(image.ReadAll(5 * kMiB - kPartStart * kSector, 3 * kMiB, 7 * kSector),
            got.substr(5 * kMiB - kPartStart * kSector, 3 * kMiB));
}

TEST_F(Vdi, WritesEqualQemu) {
  std::string path = Make("w", 64 * kMiB);
  QemuWrite(path, 10 * kMiB, 2 * kMiB, 0x44);
  QemuWrite(path, 30 * kMiB, kMiB, 0x45);
  std::string expected = ToRaw(path);
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, path), S_OK);
  struct Piece {
    const char* label;
    ULONGLONG offset;  // bytes on the disk
    std::string data;
  } pieces[] = {
      {"one sector into the partition's first block", (kPartStart + 1) * kSector, vdisk::Pattern(1, 1, 1)},
      {"across a block border", 3 * kMiB - 2048, vdisk::Pattern(2, 9, 2)},
      {"into an allocated block", 10 * kMiB + 4096, vdisk::Pattern(3, 3, 3)},
      {"a whole block of zeros, unallocated", 20 * kMiB, std::string(kBlock, '\0')},
      {"a whole block of zeros over data", 30 * kMiB, std::string(kBlock, '\0')},
      {"data into the zero-marked block", 20 * kMiB + 512, vdisk::Pattern(4, 2, 4)},
      {"large write", 40 * kMiB + 512, vdisk::Pattern(5, 5000, 5)},
  };
  // Order matters: the zero block at 20 MiB is written before the piece at 20 MiB + 512, so that
  // piece writes into a block that already holds the zero marker.
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.label);
    ULONGLONG inPart = p.offset - kPartStart * kSector;
    ASSERT_EQ(image.WriteBytes(inPart, p.data), S_OK);
    ASSERT_TRUE(vdisk::WriteRange(expected, p.offset, p.data.data(), p.data.size()));
    EXPECT_TRUE(image.ReadAll(inPart, p.data.size()) == p.data);
  }
  // Reset releases the image so that qemu-img compares and checks the file as the library left it.
  image.Reset();
  ExpectSameAsRaw(path, expected);
  ExpectCheckClean(path);
}

TEST_F(Vdi, ZeroBlockIntoAnUnallocatedBlockWritesNoData) {
  std::string path = Make("z", 16 * kMiB);
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, path), S_OK);
  ULONGLONG size = vdisk::FileSize(path);
  // Block 5 starts at 5 MiB on the disk, 4 MiB into the partition; the map entry for it is read at
  // 0x200 + 5 * 4, where the qemu-made image keeps its map.
  ASSERT_EQ(image.WriteBytes(5 * kBlock - kPartStart * kSector, std::string(kBlock, '\0')), S_OK);
  EXPECT_EQ(vdisk::FileSize(path), size);
  EXPECT_EQ(Le32(vdisk::ReadRange(path, 0x200 + 5 * 4, 4), 0), 0xFFFFFFFEu);
}

TEST_F(Vdi, NewBlocksGoAfterEveryBlockEvenWhenTheCountIsStale) {
  std::string path = Make("stale", 16 * kMiB);
  QemuWrite(path, 2 * kMiB, kMiB, 0x61);
  QemuWrite(path, 3 * kMiB, kMiB, 0x62);
  std::string expected = ToRaw(path);
  // The header claims fewer blocks than the map holds.
  std::string zero(4, '\0');
  // Stores zero at 0x184, the count MakeDiff fills with the number of data blocks, while the map
  // still names the two blocks written above.
  ASSERT_TRUE(vdisk::WriteRange(path, 0x184, zero.data(), 4));
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, path), S_OK);
  std::string data = vdisk::Pattern(7, 4, 7);
  // If the new block were placed by the stale count, it would land on the data of block 2 or 3;
  // the comparison below would then fail at 2 or 3 MiB.
  ASSERT_EQ(image.WriteBytes(8 * kMiB - kPartStart * kSector, data), S_OK);
  ASSERT_TRUE(vdisk::WriteRange(expected, 8 * kMiB, data.data(), data.size()));
  image.Reset();
  ExpectSameAsRaw(path, expected);
  // The count written is the real one again.
  ExpectCheckClean(path);
}

// `expected` is the raw file of the base with the snapshot's and then the top's blocks written
// over it.
struct Chain {
  std::string base, snap, top, expected;
  Blocks snapBlocks, topBlocks;
};

Chain MakeChain(Vdi& t) {
  Chain c;
  c.base = t.Make("base", 32 * kMiB);
  t.QemuWrite(c.base, 3 * kMiB, 2 * kMiB, 0x10);
  t.QemuWrite(c.base, 8 * kMiB, kMiB, 0x18);
  c.expected = t.ToRaw(c.base);
  // Block 3 replaces the base's 0x10 bytes at 3 MiB; block 4 keeps them.
  c.snapBlocks = {{3, std::string(kBlock, 'S')}, {6, std::string(kBlock, 's')}};
  std::string snapId = MakeDiff(c.base, t.folder + "/tmp-snap.vdi", c.snapBlocks);
  // The temporary name is changed to the snapshot's identifier so that the top's parent can be
  // found in the folder by identifier.
  c.snap = t.folder + "/" + IdFileName(snapId);
  EXPECT_EQ(rename((t.folder + "/tmp-snap.vdi").c_str(), c.snap.c_str()), 0);
  // The top hides the snapshot's block 6 with its own and zero-marks block 8, where the base holds
  // 0x18 bytes.
  c.topBlocks = {{6, std::string(kBlock, 'T')}, {8, ""}};
  c.top = t.folder + "/top.vdi";
  MakeDiff(c.snap, c.top, c.topBlocks);
  // Overlaying in the order snapshot, then top, makes the top's block 6 win, as it does in the
  // chain.
  Overlay(c.expected, c.snapBlocks);
  Overlay(c.expected, c.topBlocks);
  return c;
}

TEST_F(Vdi, ChainReadsThroughItsParentsAndCopiesOnWrite) {
  Chain c = MakeChain(*this);
  // The snapshot is found by its identifier; the base, named otherwise, is asked of the host.
  host.primaryVdi = jxtest::WinPath(c.base);
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, c.top), S_OK);
  // The base is not named by its identifier, so the library can reach it only through the host's
  // answer.
  EXPECT_TRUE(host.Called("GetPrimaryVdiFile"));
  ULONGLONG partBytes = 32 * kMiB - kPartStart * kSector;
  EXPECT_TRUE(image.ReadAll(0, partBytes) == vdisk::ReadRange(c.expected, kPartStart * kSector, partBytes));

  std::string baseBytes = jxtest::ReadFile(c.base), snapBytes = jxtest::ReadFile(c.snap);
  ULONGLONG topSize = vdisk::FileSize(c.top);
  // The same bytes the parent holds: nothing changes.
  ASSERT_EQ(image.WriteBytes(3 * kMiB - kPartStart * kSector, std::string(4096, 'S')), S_OK);
  // The written bytes equal what the snapshot already shows, so no block is copied into the top.
  EXPECT_EQ(vdisk::FileSize(c.top), topSize);
  // One sector into a block of the snapshot: the whole block is copied into the top.
  std::string sector(kSector, 'W');
  ASSERT_EQ(image.WriteBytes(3 * kMiB + 1024 - kPartStart * kSector, sector), S_OK);
  ASSERT_TRUE(vdisk::WriteRange(c.expected, 3 * kMiB + 1024, sector.data(), kSector));
  EXPECT_EQ(vdisk::FileSize(c.top), topSize + kBlock);
  // Into the base's data under the top's zero marker.
  ASSERT_EQ(image.WriteBytes(8 * kMiB - kPartStart * kSector, sector), S_OK);
  ASSERT_TRUE(vdisk::WriteRange(c.expected, 8 * kMiB, sector.data(), kSector));
  image.Reset();
  // Parents are never written: each change lands in the top.
  EXPECT_TRUE(jxtest::ReadFile(c.base) == baseBytes);
  EXPECT_TRUE(jxtest::ReadFile(c.snap) == snapBytes);
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, c.top), S_OK);
  EXPECT_TRUE(image.ReadAll(0, partBytes) == vdisk::ReadRange(c.expected, kPartStart * kSector, partBytes));
}

TEST_F(Vdi, BrokenChains) {
  Chain c = MakeChain(*this);
  std::string other = Make("other", 32 * kMiB);
  struct Row {
    const char* label;
    std::function<void()> setup;
    HRESULT open;
    std::vector<HRESULT> errors;
  } rows[] = {
      {"another base chosen", [&] { host.primaryVdi = jxtest::WinPath(other); }, E_ABORT, {ERR_VDI_FILE_NOT_MATCH}},
      {"base changed after the snapshot",
       [&] {
         host.primaryVdi = jxtest::WinPath(c.base);
         std::string id = NewId();
         // Offset 0x198 is the field MakeDiff copied into the snapshot's 0x1B8, so the snapshot's
         // record of its parent no longer matches.
         vdisk::WriteRange(c.base, 0x198, id.data(), 16);
       },
       E_ABORT, {ERR_VDI_FILE_LOWER_FILE_CHANGED}},
      {"host refuses to name the base",
       [&] {
         // With this callback refused, the open ends with S_FALSE and reports nothing.
         host.Refuse("IQVArchiveGetVdiFileCallback");
       },
       S_FALSE, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    r.setup();
    host.errors.clear();
    EXPECT_EQ(image.Open(CLSID_QVVdiImage, host, c.top), r.open);
    EXPECT_EQ(host.errors, r.errors);
    image.Reset();
  }
}

TEST_F(Vdi, RefusedImages) {
  struct Row {
    const char* label;
    size_t at;
    std::string bytes;
    HRESULT error;
  } rows[] = {
      {"version 3.0", 0x44, std::string("\x00\x00\x03\x00", 4), ERR_VDI_NOT_SUPPORT},
      {"block size not a power of two", 0x178, std::string("\x00\x00\x11\x00", 4), ERR_VDI_HEADER_INVALID},
      {"unknown flag", 0x50, std::string("\x01\x00\x00\x00", 4), ERR_VDI_HEADER_INVALID},
      {"more blocks allocated than exist", 0x184, std::string("\xFF\x00\x00\x00", 4), ERR_VDI_HEADER_INVALID},
      {"blocks smaller than the disk", 0x180, std::string("\x02\x00\x00\x00", 4), ERR_VDI_HEADER_INVALID},
      {"zero creation identifier", 0x188, std::string(16, '\0'), ERR_VDI_HEADER_INVALID},
      {"block map past the file", 0x154, std::string("\x00\x00\x00\x10", 4), ERR_VDI_HEADER_INVALID},
      {"size not a multiple of 512", ~size_t{0}, "x", ERR_VDI_FILE_DAMAGED},
  };
  int i = 0;
  // Each row gets a fresh image, so only one field differs from a qemu-made image. The file must
  // be the same afterwards: a refused open writes nothing.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string path = Make("bad" + std::to_string(i++), 16 * kMiB);
    // The sentinel offset means "append": one extra byte makes the size no multiple of 512.
    if (r.at == ~size_t{0}) jxtest::WriteFile(path, jxtest::ReadFile(path) + r.bytes);
    else ASSERT_TRUE(vdisk::WriteRange(path, r.at, r.bytes.data(), r.bytes.size()));
    std::string before = jxtest::ReadFile(path);
    host.errors.clear();
    EXPECT_EQ(image.Open(CLSID_QVVdiImage, host, path), E_ABORT);
    EXPECT_EQ(host.errors, std::vector<HRESULT>{r.error});
    image.Reset();
    EXPECT_TRUE(jxtest::ReadFile(path) == before);
  }
  // Not a VDI at all: no claim, nothing reported.
  std::string plain = folder + "/plain.vdi";
  jxtest::WriteFile(plain, std::string(4096, 'p'));
  host.errors.clear();
  // S_FALSE with no error says the file is not taken as a VDI.
  EXPECT_EQ(image.Open(CLSID_QVVdiImage, host, plain), S_FALSE);
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(Vdi, BlockPastTheFileIsAnError) {
  std::string path = Make("past", 16 * kMiB);
  QemuWrite(path, 4 * kMiB, 4096, 0x12);
  ULONG entry = Le32(vdisk::ReadRange(path, 0x200 + 4 * 4, 4), 0);
  ASSERT_LT(entry, 0xFFFFFFFEu);
  // A block entry far beyond the allocated data.
  std::string far("\x30\x00\x00\x00", 4);
  // Open still succeeds; the bad entry shows only when block 4 is read or written.
  ASSERT_TRUE(vdisk::WriteRange(path, 0x200 + 4 * 4, far.data(), 4));
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, path), S_OK);
  std::vector<BYTE> buf(4096);
  ULONG done = 3;
  EXPECT_EQ(image.disk->Read(4 * kMiB - kPartStart * kSector, 4096, buf.data(), &done), ERR_VDI_FILE_DAMAGED);
  EXPECT_EQ(image.disk->Write(4 * kMiB - kPartStart * kSector, 4096, buf.data(), &done), ERR_VDI_FILE_DAMAGED);
}

TEST_F(Vdi, TwoEntriesNamingOneBlockAreDamaged) {
  std::string path = Make("shared", 16 * kMiB);
  QemuWrite(path, 4 * kMiB, 4096, 0x12);
  QemuWrite(path, 6 * kMiB, 4096, 0x34);
  QemuWrite(path, 8 * kMiB, 4096, 0x56);
  // Virtual block 6 made to name the data block of block 4.
  std::string entry4 = vdisk::ReadRange(path, 0x200 + 4 * 4, 4);
  ASSERT_LT(Le32(entry4, 0), 0xFFFFFFFEu);
  // Entries 4 and 6 now name the same data block, so a write through either would change the
  // other.
  ASSERT_TRUE(vdisk::WriteRange(path, 0x200 + 4 * 6, entry4.data(), 4));
  std::string before = jxtest::ReadFile(path);
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, path), S_OK);
  std::vector<BYTE> buf(4096, 0x77);
  ULONG done = 0;
  for (ULONGLONG at : {4 * kMiB, 6 * kMiB}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(image.disk->Read(at - kPartStart * kSector, 4096, buf.data(), &done), ERR_VDI_FILE_DAMAGED);
    EXPECT_EQ(image.disk->Write(at - kPartStart * kSector, 4096, buf.data(), &done), ERR_VDI_FILE_DAMAGED);
  }
  // Other blocks read and write as before.
  EXPECT_EQ(image.ReadAll(8 * kMiB - kPartStart * kSector, 4096), std::string(4096, '\x56'));
  // The refused writes left the file as it was before the open.
  image.Reset();
  EXPECT_TRUE(jxtest::ReadFile(path) == before);
}

// Copies one block up while the file cannot grow: the write fails and the map keeps pointing
// at the parent, so the parent's data still shows.
JX_CHILD(vdi_cow_full_child) {
  // Ignoring SIGXFSZ makes writes past the file size limit fail with an error instead of ending
  // the process.
  signal(SIGXFSZ, SIG_IGN);
  jxtest::FakeHost host;
  host.primaryVdi = win::Utf8ToUtf16(args.at(1));
  vdisk::Image image;
  if (image.Open(CLSID_QVVdiImage, host, args.at(0)) != S_OK) return 91;
  struct rlimit limit {};
  // The limit is the file's size after the open, so copying block 3 up, which adds a whole 1 MiB
  // block, cannot grow the file.
  limit.rlim_cur = limit.rlim_max = vdisk::FileSize(args.at(0));
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
  HRESULT hr = image.WriteBytes(3 * kMiB + 1024 - kPartStart * kSector, std::string(kSector, 'W'));
  // Distinct codes (91, 90) mark failures of the setup; 0 only when the write returned exactly
  // this HRESULT.
  return hr == static_cast<HRESULT>(0x80070070) ? 0 : 1;
}

TEST_F(Vdi, FailedCopyOnWriteKeepsTheParentsData) {
  Chain c = MakeChain(*this);
  std::string topBefore = jxtest::ReadFile(c.top);
  ASSERT_EQ(jxtest::RunChild("vdi_cow_full_child", {c.top, win::Utf16ToUtf8(jxtest::WinPath(c.base))}), 0);
  // Nothing the top points to changed (a partly written block past the end may remain).
  std::string topAfter = jxtest::ReadFile(c.top);
  // Only the bytes of the original length are compared, since the child may have left part of a
  // block after the end.
  EXPECT_TRUE(topAfter.substr(0, topBefore.size()) == topBefore);
  host.primaryVdi = jxtest::WinPath(c.base);
  ASSERT_EQ(image.Open(CLSID_QVVdiImage, host, c.top), S_OK);
  EXPECT_EQ(image.ReadAll(3 * kMiB - kPartStart * kSector, kMiB), std::string(kBlock, 'S'));
}

}  // namespace

namespace {

TEST_F(Vdi, HostRefusingDirectWritesEndsTheOpen) {
  std::string path = Make("warn", 16 * kMiB);
  std::string before = jxtest::ReadFile(path);
  host.warnVdiResult = S_FALSE;
  // The host's S_FALSE from WarnVdiSnapshot makes the open return E_ABORT, and the file is left
  // unchanged.
  EXPECT_EQ(image.Open(CLSID_QVVdiImage, host, path), E_ABORT);
  EXPECT_TRUE(host.Called("WarnVdiSnapshot"));
  image.Reset();
  EXPECT_TRUE(jxtest::ReadFile(path) == before);
}

}  // namespace

namespace {

TEST_F(Vdi, ReadOnlyImageKeepsWritesInTheBlockCache) {
  // ExpectWritesKeptInTheCache asserts a 1 MiB memory budget, so larger writes must spill to a
  // file.
  host.memCacheSize = kMiB;
  for (bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain of a snapshot and a base" : "one image");
    folder = jxtest::MakeTempDir("vdi-ro");
    // `made` keeps the folder with the originals, because each CopyImageFiles below replaces
    // `folder` with a fresh copy.
    const std::string made = folder;
    std::string path, base, expected;
    ULONGLONG partBytes;
    if (chain) {
      Chain c = MakeChain(*this);
      base = c.base;
      path = c.top;
      partBytes = 32 * kMiB - kPartStart * kSector;
      expected = vdisk::ReadRange(c.expected, kPartStart * kSector, partBytes);
    } else {
      path = Make("disk", 16 * kMiB);
      QemuWrite(path, 1 * kMiB, 4 * kMiB, 0x21);
      QemuWrite(path, 9 * kMiB + 512, kMiB, 0x22);
      partBytes = 15 * kMiB;
      expected = vdisk::ReadRange(ToRaw(path), kPartStart * kSector, partBytes);
    }
    for (const auto& way : vdisk::kReadOnlyWays) {
      SCOPED_TRACE(way.label);
      std::string copy = CopyImageFiles(made, path);
      // The base is looked up by file name in the copy's folder; the snapshot's identifier-named
      // file is copied with the other .vdi files.
      if (chain) host.primaryVdi = jxtest::WinPath(folder + base.substr(base.rfind('/')));
      ExpectReadOnlyOpenKeepsWrites(way, CLSID_QVVdiImage, copy, expected);
      // A fatal failure inside the helper returns only from the helper, so the loop must stop here
      // itself.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
