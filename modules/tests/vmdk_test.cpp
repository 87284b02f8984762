/*
 * Tests the VMDK image module against qemu-img and qemu-io as the reference. Images are built and
 * written with the qemu tools, opened through the module by its class id, and compared with qemu's
 * raw conversion over the partition. All offsets given to the module are partition offsets, which
 * lie kPartStart sectors before the matching disk offsets. Broken images are made by patching
 * sparse-header fields or descriptor text. The tests then check Open's HRESULT, the exact error
 * codes reported to the fake host, and often that the file bytes did not change. One child process
 * runs under a file-size limit so that growing a file fails with disk full.
 */
#include "vdisk_fixture.h"

#include <win/file.h>

#include <sys/resource.h>

#include <csignal>

using namespace vdisk;

namespace {

// Binds the shared qemu-backed fixture to the VMDK format, which its Make and ToRaw helpers then
// use.
struct Vmdk : vdisk::QemuImageTest {
  Vmdk() : QemuImageTest(vdisk::kVmdkFormat) {}
};

// The three layouts exercised: one sparse file with an embedded descriptor, sparse extents of at
// most 2 GiB under a separate descriptor, and a descriptor beside one flat data file.
const char* const kSubformats[] = {"monolithicSparse", "twoGbMaxExtentSparse", "monolithicFlat"};

TEST_F(Vmdk, ReadsEqualQemu) {
  for (std::string sub : kSubformats) {
    SCOPED_TRACE(sub);
    std::string path = Make("r-" + sub, 64 * kMiB, sub);
    // Covers the partition's first bytes, an unaligned 3 MiB run over many grain borders, and a
    // write that ends exactly at 40 MiB.
    QemuWrite(path, kPartStart * kSector, 4096, 0x11);
    QemuWrite(path, 5 * kMiB + 512, 3 * kMiB, 0x22);
    QemuWrite(path, 40 * kMiB - 1024, 1024, 0x33);
    // The partition runs from kPartStart to the disk's end, so its length is the 64 MiB disk less
    // that start.
    ULONGLONG partBytes = 64 * kMiB - kPartStart * kSector;
    // On failure, the host calls made during Open are printed to show where it stopped.
    ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK) << ::testing::PrintToString(host.calls);
    EXPECT_TRUE(host.errors.empty());
    EXPECT_EQ(image.Length(), partBytes);
    std::string got = image.ReadAll(0, partBytes);
    EXPECT_TRUE(got == vdisk::ReadRange(ToRaw(path), kPartStart * kSector, partBytes));
    // Reads again in five-sector pieces. With 64 KiB grains (128 sectors), the pieces start and
    // end at shifting points inside grains.
    EXPECT_EQ(image.ReadAll(5 * kMiB - kPartStart * kSector, 3 * kMiB, 5 * kSector),
              got.substr(5 * kMiB - kPartStart * kSector, 3 * kMiB));
    image.Reset();
  }
}

// Grains stored one after another in the file are read as one run: grains written in and out
// of disk order, with a different byte each and unwritten grains between, read as qemu reads them.
TEST_F(Vmdk, RunsOfGrainsReadLikeQemu) {
  // The grain size assumed for qemu's sparse VMDK: grain n covers disk bytes n*kGrain up to
  // (n+1)*kGrain, so grain 20 starts at 1,310,720.
  constexpr ULONGLONG kGrain = 64 << 10;
  std::string path = Make("runs", 16 * kMiB);
  int byte = 0x40;
  // Writing grains out of order makes qemu lay them down in the file out of disk order, while 40,
  // 41 and 42 end up adjacent. Each grain gets the next byte value, starting with 0x40 for grain
  // 20 and 0x41 for grain 18.
  for (ULONGLONG grain : {20, 18, 19, 21, 40, 41, 42, 23, 22, 60}) QemuWrite(path, grain * kGrain, kGrain, byte++);
  QemuWrite(path, 50 * kGrain + 4096, 3 * kGrain, byte++);  // three grains, the first and last partly
  ULONGLONG partBytes = 16 * kMiB - kPartStart * kSector;
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK);
  std::string expected = vdisk::ReadRange(ToRaw(path), kPartStart * kSector, partBytes);
  // A 1 MiB piece, a 192 KiB piece (three grains) and a 4096-byte piece cut the runs of grains at
  // different places.
  for (ULONG piece : {1u << 20, 192u << 10, 4096u}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(image.ReadAll(0, partBytes, piece) == expected);
  }
  // A request that starts and ends inside grains.
  ULONGLONG at = 17 * kGrain + 512 - kPartStart * kSector;
  EXPECT_TRUE(image.ReadAll(at, 9 * kGrain, 9 * kGrain) == expected.substr(at, 9 * kGrain));
}

TEST_F(Vmdk, WritesEqualQemu) {
  for (std::string sub : kSubformats) {
    SCOPED_TRACE(sub);
    std::string path = Make("w-" + sub, 64 * kMiB, sub);
    QemuWrite(path, 10 * kMiB, 2 * kMiB, 0x44);
    // Taken before the module writes anything, so the raw file holds qemu's view of the image at
    // that moment.
    std::string expected = ToRaw(path);
    ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK);
    // The pieces start at the disk's first sectors, inside the 0x44 range qemu wrote, and in
    // never-written space, so both allocated and unallocated grains are written.
    ExpectPiecesWrittenLikeRaw(path, expected,
                               {{0, 1}, {7, 9}, {125, 10}, {10 * kMiB / kSector - kPartStart + 3, 100},
                                {50 * kMiB / kSector, 4096}, {300, 256}});
    if (HasFatalFailure()) return;
    // After the writes, the image must also pass the fixture's consistency check.
    ExpectCheckClean(path);
  }
}

// Builds a three-level chain with qemu: top backed by mid, mid backed by base. Each level writes
// its own bytes, so reads through top must merge all three.
TEST_F(Vmdk, SnapshotChainReadsThroughItsParents) {
  std::string base = Make("base", 64 * kMiB, "monolithicSparse");
  QemuWrite(base, 1 * kMiB, 4 * kMiB, 0x01);
  QemuWrite(base, 20 * kMiB, 64 * 1024, 0x02);
  ASSERT_EQ(Sh("cd " + Q(folder) + " && qemu-img create -f vmdk -b base.vmdk -F vmdk mid.vmdk"), 0);
  std::string mid = folder + "/mid.vmdk";
  QemuWrite(mid, 2 * kMiB, 512, 0x03);
  QemuWrite(mid, 30 * kMiB, 4096, 0x04);
  ASSERT_EQ(Sh("cd " + Q(folder) + " && qemu-img create -f vmdk -b mid.vmdk -F vmdk top.vmdk"), 0);
  std::string top = folder + "/top.vmdk";
  QemuWrite(top, 2 * kMiB + 4096, 1024, 0x05);
  // Saved so the test can later show that writing through top never touches its parents.
  std::string baseBytes = jxtest::ReadFile(base), midBytes = jxtest::ReadFile(mid);

  ULONGLONG partBytes = 64 * kMiB - kPartStart * kSector;
  std::string expected = ToRaw(top);
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, top), S_OK);
  EXPECT_TRUE(image.ReadAll(0, partBytes) == vdisk::ReadRange(expected, kPartStart * kSector, partBytes));

  // One sector into a grain the top does not have: the grain is copied from below.
  ULONGLONG topSize = vdisk::FileSize(top);
  // At disk byte 1 MiB + 64 KiB + 3 sectors: grain 17 holds base's 0x01 bytes and top has no copy.
  // A one-sector write forces the grain's other 127 sectors to be copied up from below.
  ULONGLONG at = 1 * kMiB + 64 * 1024 + 3 * kSector - kPartStart * kSector;
  std::string sector(kSector, 'T');
  ASSERT_EQ(image.WriteBytes(at, sector), S_OK);
  // The expected raw file is indexed by disk offset, so the partition start is added back.
  ASSERT_TRUE(vdisk::WriteRange(expected, kPartStart * kSector + at, sector.data(), kSector));
  // Writing over a grain the middle image holds, inside the top's own grain.
  ASSERT_EQ(image.WriteBytes(30 * kMiB - kPartStart * kSector + 1024, sector), S_OK);
  // The partition offset 30 MiB - kPartStart*kSector + 1024 maps back to disk byte 30 MiB + 1024.
  ASSERT_TRUE(vdisk::WriteRange(expected, 30 * kMiB + 1024, sector.data(), kSector));
  image.Reset();
  // The file grows by exactly two grains, one for each write, since neither grain was in top
  // before.
  EXPECT_EQ(vdisk::FileSize(top), topSize + 2 * 64 * 1024);  // two grains of 64 KiB
  EXPECT_TRUE(jxtest::ReadFile(base) == baseBytes);
  EXPECT_TRUE(jxtest::ReadFile(mid) == midBytes);
  ExpectSameAsRaw(top, expected);
  ExpectCheckClean(top);
  // The redundant tables were written with the primary ones.
  std::string head = vdisk::ReadRange(top, 0, kSector);
  ULONGLONG gd = 0, rgd = 0;
  // In the sparse header, the field at 0x38 holds the grain directory's sector and the one at 0x30
  // holds the redundant directory's sector. They are read as host-order 64-bit values.
  memcpy(&gd, head.data() + 0x38, 8);
  memcpy(&rgd, head.data() + 0x30, 8);
  // 512 entries of 4 bytes each map 512 grains of 64 KiB, which is 32 MiB, so two tables cover the
  // 64 MiB disk.
  const size_t tables = 2 * 512 * 4;  // two tables of 512 entries cover 64 MiB in 64 KiB grains
  // Each directory takes one sector here, with its grain tables directly after it, so the tables
  // start one sector past each directory.
  EXPECT_TRUE(vdisk::ReadRange(top, (gd + 1) * kSector, tables) == vdisk::ReadRange(top, (rgd + 1) * kSector, tables));
}

TEST_F(Vmdk, AbsoluteParentNameIsUsedAsItStands) {
  // The parent lives in another folder and the child names it by its absolute path.
  std::string elsewhere = jxtest::MakeTempDir("vmdk-parent");
  std::string base = Make("base", 16 * kMiB, "monolithicSparse");
  ASSERT_EQ(Sh("mv " + Q(base) + " " + Q(elsewhere + "/base.vmdk")), 0);
  base = elsewhere + "/base.vmdk";
  QemuWrite(base, 1 * kMiB, 64 * 1024, 0x11);
  std::string child = folder + "/child.vmdk";
  ASSERT_EQ(Sh("qemu-img create -f vmdk -b " + Q(base) + " -F vmdk " + Q(child)), 0);
  // Confirms qemu stored an absolute hint (leading '/'), so the test really opens a parent outside
  // the child's folder.
  ASSERT_NE(jxtest::ReadFile(child).find("parentFileNameHint=\"/"), std::string::npos);
  QemuWrite(child, 2 * kMiB, 4096, 0x22);

  ULONGLONG partBytes = 16 * kMiB - kPartStart * kSector;
  std::string expected = ToRaw(child);
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, child), S_OK);
  EXPECT_TRUE(image.ReadAll(0, partBytes) == vdisk::ReadRange(expected, kPartStart * kSector, partBytes));
}

TEST_F(Vmdk, ExtentsOfASplitDiskFormOneDisk) {
  // Three extents of 2 GiB, 2 GiB and 0.5 GiB.
  std::string path = folder + "/big.vmdk";
  // 4608 MiB makes three extents: 2048 MiB, 2048 MiB and 512 MiB.
  ASSERT_EQ(Sh("qemu-img create -f vmdk -o subformat=twoGbMaxExtentSparse " + Q(path) + " 4608M"), 0);
  std::string mbr(kSector, '\0');
  // The partition starts at kPartStart and runs to the disk's last sector.
  ULONG first = kPartStart, count = static_cast<ULONG>(4608 * kMiB / kSector - kPartStart);
  // Partition entry: type byte at +4, start sector at +8, sector count at +12, copied in host byte
  // order; 0x55 0xAA closes the boot sector.
  mbr[0x1BE + 4] = 7;
  memcpy(mbr.data() + 0x1BE + 8, &first, 4);
  memcpy(mbr.data() + 0x1BE + 12, &count, 4);
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  ASSERT_TRUE(jxtest::WriteFile(folder + "/mbr.bin", mbr));
  // Written through qemu-io, so the boot sector lands in the first sparse extent.
  ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -s " + Q(folder + "/mbr.bin") + " 0 512' " + Q(path)), 0);
  const ULONGLONG border = 2048 * kMiB;  // where the second extent begins
  // Three sectors at the end of the first extent and three at the start of the second.
  QemuWrite(path, border - 3 * kSector, 6 * kSector, 0x2B);
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK);
  ULONGLONG inPart = border - kPartStart * kSector;
  std::string expectRead = std::string(3 * kSector, '\0') + std::string(6 * kSector, '\x2B') + std::string(3 * kSector, '\0');
  // Twelve sectors from six before the border: three zero, six of 0x2B, three zero.
  EXPECT_EQ(image.ReadAll(inPart - 6 * kSector, 12 * kSector), expectRead);
  // A write across the border, partly into grains neither extent has yet.
  std::string data = vdisk::Pattern(9, 300, 9);
  // Starts 100 sectors before the border; the checks below expect the data to end before border +
  // 200 sectors.
  ASSERT_EQ(image.WriteBytes(inPart - 100 * kSector, data), S_OK);
  EXPECT_EQ(image.ReadAll(inPart - 100 * kSector, data.size()), data);
  image.Reset();
  // Converted only after Reset, so the module's writes are in the files qemu reads.
  std::string raw = ToRaw(path);
  // Zeros before and after, the write in between across the two extents.
  EXPECT_TRUE(vdisk::ReadRange(raw, border - 200 * kSector, 100 * kSector) == std::string(100 * kSector, '\0'));
  EXPECT_TRUE(vdisk::ReadRange(raw, border - 100 * kSector, data.size()) == data);
  EXPECT_TRUE(vdisk::ReadRange(raw, border + 200 * kSector, 100 * kSector) == std::string(100 * kSector, '\0'));
  ExpectCheckClean(path);
}

TEST_F(Vmdk, FlatExtentStartsAtItsOffset) {
  std::string raw = folder + "/disk.raw";
  ASSERT_TRUE(vdisk::MakeRawDisk(raw, 16 * kMiB, vdisk::OnePartitionScript()));
  ASSERT_TRUE(vdisk::WriteRange(raw, kPartStart * kSector, std::string(8192, 'P').data(), 8192));
  // The extent's data begins 1 MiB into its file.
  std::string data = std::string(kMiB, 'J') + jxtest::ReadFile(raw);
  ASSERT_TRUE(jxtest::WriteFile(folder + "/data.bin", data));
  std::string desc = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                     "createType=\"monolithicFlat\"\nRW 32768 FLAT \"data.bin\" 2048\n";
  std::string path = folder + "/offset.vmdk";
  ASSERT_TRUE(jxtest::WriteFile(path, desc));
  std::string expected = ToRaw(path);
  // Confirms that qemu honours the offset, so the expected bytes begin with the partition's 'P'
  // run.
  ASSERT_EQ(vdisk::ReadRange(expected, kPartStart * kSector, 8192), std::string(8192, 'P'));
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK);
  EXPECT_TRUE(image.ReadAll(0, 15 * kMiB) == vdisk::ReadRange(expected, kPartStart * kSector, 15 * kMiB));
  // Partition sector 1 is disk sector kPartStart+1, which sits 1 MiB further into data.bin.
  ASSERT_EQ(image.WriteBytes(kSector, std::string(kSector, 'W')), S_OK);
  image.Reset();
  // The bytes before the extent's offset must stay as they were.
  EXPECT_EQ(vdisk::ReadRange(folder + "/data.bin", 0, kMiB), std::string(kMiB, 'J'));
  EXPECT_EQ(vdisk::ReadRange(folder + "/data.bin", kMiB + (kPartStart + 1) * kSector, kSector), std::string(kSector, 'W'));
}

TEST_F(Vmdk, RenamedSparseFileOpens) {
  // The embedded descriptor still names the old file, so Open has to read the renamed sparse file
  // itself.
  std::string path = Make("named", 16 * kMiB, "monolithicSparse");
  std::string renamed = folder + "/other name.vmdk";
  ASSERT_EQ(rename(path.c_str(), renamed.c_str()), 0);
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, renamed), S_OK);
  EXPECT_TRUE(host.errors.empty());
}

// Replaces the text of a descriptor (separate or embedded) and returns the path.
void EditDescriptor(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = jxtest::ReadFile(path);
  size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  // Sparse extents begin with the "KDMV" magic, and their descriptor sits in a fixed area padded
  // with NULs. For example, turning "parentCID=ffffffff" into "#" shortens the text by 17 bytes,
  // which resize puts back as NULs, so the file keeps its length.
  if (bytes.compare(0, 4, "KDMV") == 0) {
    // Embedded: the area keeps its size.
    size_t end = bytes.find('\0', at);
    std::string text = bytes.substr(at, end - at);
    std::string changed = text;
    changed.replace(0, from.size(), to);
    changed.resize(std::max(changed.size(), text.size()), '\0');
    bytes.replace(at, changed.size(), changed);
  } else {
    // A separate descriptor is plain text, so it may grow or shrink.
    bytes.replace(at, from.size(), to);
  }
  ASSERT_TRUE(jxtest::WriteFile(path, bytes));
}

TEST_F(Vmdk, RefusedImages) {
  // A row builds a broken image from a unique name and gives Open's expected result and the exact
  // errors reported to the host. S_FALSE means not claimed; E_ABORT means claimed but refused.
  struct Row {
    const char* label;
    std::function<std::string(const std::string& name)> make;
    HRESULT open;
    std::vector<HRESULT> errors;
  };
  std::vector<Row> rows = {
      {"stream-optimized", [&](const std::string& n) { return Make(n, 16 * kMiB, "streamOptimized"); }, E_ABORT,
       {ERR_VMDK_NOT_SUPPORT_OPTIMIZED}},
      {"one extent of a split disk", [&](const std::string& n) {
         Make(n, 16 * kMiB, "twoGbMaxExtentSparse");
         // The split layout keeps its descriptor apart from the extents, so opening extent s001
         // alone finds no descriptor.
         return folder + "/" + n + "-s001.vmdk";
       }, E_ABORT, {ERR_VMDK_NEED_DESCRIPTOR}},
      {"parent hint naming itself", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         // The hint names the image's own descriptor file, so the chain would loop.
         EditDescriptor(p, "createType", "parentFileNameHint=\"" + n + ".vmdk\"\ncreateType");
         return p;
       }, E_ABORT, {ERR_VMDK_DESCRIPTOR_ILLEGAL}},
      {"no parentCID line", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         EditDescriptor(p, "parentCID=ffffffff", "#");
         return p;
       }, E_ABORT, {ERR_VMDK_DESCRIPTOR_ILLEGAL}},
      {"extent line before createType", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         // Puts an extent line ahead of createType.
         EditDescriptor(p, "createType=\"monolithicFlat\"", "RW 32768 FLAT \"" + n + "-flat.vmdk\" 0\n"
                                                            "createType=\"monolithicFlat\"");
         return p;
       }, E_ABORT, {ERR_VMDK_DESCRIPTOR_ILLEGAL}},
      {"version 3", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         EditDescriptor(p, "version=1", "version=3");
         return p;
       }, E_ABORT, {ERR_VMDK_NOT_SUPPORT_VER}},
      {"renamed file whose descriptor lists two extents", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicSparse");
         // The descriptor now lists two half-size extents, and renaming the file stops the first
         // extent's name from matching it.
         EditDescriptor(p, "RW 32768 SPARSE \"" + n + ".vmdk\"",
                        "RW 16384 SPARSE \"" + n + ".vmdk\"\nRW 16384 SPARSE \"x.vmdk\"");
         std::string renamed = folder + "/renamed-" + n + ".vmdk";
         rename(p.c_str(), renamed.c_str());
         return renamed;
       }, E_ABORT, {ERR_VMDK_FILE_NOT_MATCH}},
      {"capacity differs from the descriptor", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicSparse");
         // 32000 sectors described against the header's 32768.
         EditDescriptor(p, "RW 32768 SPARSE", "RW 32000 SPARSE");
         return p;
       }, E_ABORT, {ERR_VMDK_FILE_NOT_MATCH}},
      {"extent size not a multiple of 512", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         std::string flat = folder + "/" + n + "-flat.vmdk";
         // One byte more leaves the flat extent no longer a whole number of sectors.
         jxtest::WriteFile(flat, jxtest::ReadFile(flat) + "x");
         return p;
       }, E_ABORT, {ERR_VMDK_FILE_DAMAGED}},
      {"flat extent shorter than described", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         // The descriptor claims 99999 sectors where the file holds 32768.
         EditDescriptor(p, "RW 32768 FLAT", "RW 99999 FLAT");
         return p;
       }, E_ABORT, {ERR_VMDK_FILE_DAMAGED}},
      {"missing extent file", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         remove((folder + "/" + n + "-flat.vmdk").c_str());
         return p;
       }, E_ABORT, {static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)}},
      {"bad line-end check bytes", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "twoGbMaxExtentSparse");
         // Header offset 0x4A holds one of the line-end check bytes, which is set to a newline
         // here.
         vdisk::WriteRange(folder + "/" + n + "-s001.vmdk", 0x4A, "\x0A", 1);
         return p;
       }, E_ABORT, {ERR_VMDK_FILE_DAMAGED}},
      {"grain directory past the file", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "twoGbMaxExtentSparse");
         // The grain directory offset at 0x38 becomes 0x10000000 sectors (128 GiB), far past the
         // file.
         vdisk::WriteRange(folder + "/" + n + "-s001.vmdk", 0x38, "\x00\x00\x00\x10", 4);
         return p;
       }, E_ABORT, {ERR_VMDK_FILE_DAMAGED}},
      {"embedded descriptor area past the file", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicSparse");
         // The embedded descriptor size at 0x24 becomes 0x100000 sectors (512 MiB), past a 16 MiB
         // file.
         vdisk::WriteRange(p, 0x24, "\x00\x00\x10\x00", 4);
         return p;
       }, E_ABORT, {ERR_VMDK_FILE_DAMAGED}},
      {"NOACCESS extent", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB, "monolithicFlat");
         EditDescriptor(p, "RW 32768 FLAT", "NOACCESS 32768 FLAT");
         return p;
       }, E_ABORT, {ERR_VMDK_EXTENT_NOACCESS}},
      {"not a VMDK", [&](const std::string& n) {
         // Bytes with no VMDK signature are not claimed, and no error is reported.
         std::string p = folder + "/" + n + ".vmdk";
         jxtest::WriteFile(p, std::string(4096, 'v'));
         return p;
       }, S_FALSE, {}},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string path = r.make("bad" + std::to_string(i++));
    host.errors.clear();
    EXPECT_EQ(image.Open(CLSID_QVVmdkImage, host, path), r.open);
    EXPECT_EQ(host.errors, r.errors);
    // Reset between rows so that each Open starts with no image open.
    image.Reset();
  }
}

TEST_F(Vmdk, BrokenChains) {
  std::string base = Make("base", 16 * kMiB, "monolithicSparse");
  ASSERT_EQ(Sh("cd " + Q(folder) + " && qemu-img create -f vmdk -b base.vmdk -F vmdk top.vmdk"), 0);
  std::string top = folder + "/top.vmdk";
  std::string text = jxtest::ReadFile(top);
  size_t at = text.find("parentCID=");
  ASSERT_NE(at, std::string::npos);
  // The eight hex digits after "parentCID=".
  std::string parentCid = text.substr(at + 10, 8);
  // The base changed after the snapshot: its CID no longer matches.
  std::string newCid = parentCid[0] == '1' ? "2" : "1";
  EditDescriptor(top, "parentCID=" + parentCid.substr(0, 1), "parentCID=" + newCid);
  EXPECT_EQ(image.Open(CLSID_QVVmdkImage, host, top), E_ABORT);
  EXPECT_EQ(host.errors, std::vector<HRESULT>{ERR_VMDK_LOWER_FILE_CHANGED});
}

TEST_F(Vmdk, GrainPastTheFileIsAnError) {
  std::string path = Make("grain", 16 * kMiB, "twoGbMaxExtentSparse");
  std::string extent = folder + "/grain-s001.vmdk";
  QemuWrite(path, 4 * kMiB, 4096, 0x12);
  // Point the grain of byte 4 MiB (grain 64) far past the end, in both tables and the window.
  std::string head = vdisk::ReadRange(extent, 0, kSector);
  ULONGLONG gd = 0, rgd = 0;
  memcpy(&gd, head.data() + 0x38, 8);
  memcpy(&rgd, head.data() + 0x30, 8);
  for (ULONGLONG dir : {gd, rgd})
    ASSERT_TRUE(vdisk::WriteRange(extent, (dir + 1) * kSector + 64 * 4, "\x00\x00\xF0\x00", 4));
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK);
  std::vector<BYTE> buf(4096);
  // Starts non-zero to show that a refused read sets the count to 0.
  ULONG done = 9;
  EXPECT_EQ(image.disk->Read(4 * kMiB - kPartStart * kSector, 4096, buf.data(), &done), ERR_VMDK_FILE_DAMAGED);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(image.disk->Write(4 * kMiB - kPartStart * kSector, 4096, buf.data(), &done), ERR_VMDK_FILE_DAMAGED);
}

TEST_F(Vmdk, GrainsOverTheFilesStructuresOrEachOtherAreDamaged) {
  std::string path = Make("overlap", 16 * kMiB, "monolithicSparse");
  QemuWrite(path, 4 * kMiB, 4096, 0x12);
  QemuWrite(path, 6 * kMiB, 4096, 0x34);
  QemuWrite(path, 8 * kMiB, 4096, 0x56);
  QemuWrite(path, 10 * kMiB, 4096, 0x78);
  std::string head = vdisk::ReadRange(path, 0, kSector);
  ULONGLONG gd = 0, rgd = 0;
  memcpy(&gd, head.data() + 0x38, 8);
  memcpy(&rgd, head.data() + 0x30, 8);
  // 64 KiB grains: grain 64 holds byte 4 MiB, 96 byte 6 MiB, 128 byte 8 MiB.
  auto entryAt = [&](ULONGLONG dir, ULONG grain) { return (dir + 1) * kSector + grain * 4; };
  std::string grain128 = vdisk::ReadRange(path, entryAt(gd, 128), 4);
  for (ULONGLONG dir : {gd, rgd}) {
    // Grain 64 placed over the grain directory, grain 96 sharing grain 128's bytes.
    const std::string overDirectory(reinterpret_cast<const char*>(&gd), 4);
    ASSERT_TRUE(vdisk::WriteRange(path, entryAt(dir, 64), overDirectory.data(), 4));
    // Grain 96 now points at grain 128's sector, so both grains are refused, 128 included.
    ASSERT_TRUE(vdisk::WriteRange(path, entryAt(dir, 96), grain128.data(), 4));
  }
  std::string before = jxtest::ReadFile(path);
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, path), S_OK);
  std::vector<BYTE> buf(4096, 0x77);
  ULONG done = 0;
  for (ULONGLONG at : {4 * kMiB, 6 * kMiB, 8 * kMiB}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(image.disk->Read(at - kPartStart * kSector, 4096, buf.data(), &done), ERR_VMDK_FILE_DAMAGED);
    EXPECT_EQ(image.disk->Write(at - kPartStart * kSector, 4096, buf.data(), &done), ERR_VMDK_FILE_DAMAGED);
  }
  // Grain 160, which no change touched, still reads normally.
  EXPECT_EQ(image.ReadAll(10 * kMiB - kPartStart * kSector, 4096), std::string(4096, '\x78'));
  image.Reset();
  // Refused writes must leave every byte of the file as it was.
  EXPECT_TRUE(jxtest::ReadFile(path) == before);
}

}  // namespace

namespace {

// Copies one grain up while the file cannot grow: the write fails and the tables keep pointing
// at the parent, so the parent's data still shows.
JX_CHILD(vmdk_cow_full_child) {
  signal(SIGXFSZ, SIG_IGN);
  jxtest::FakeHost host;
  vdisk::Image image;
  // Opened before the limit is set, so Open is not affected by it.
  if (image.Open(CLSID_QVVmdkImage, host, args.at(0)) != S_OK) return 91;
  struct rlimit limit {};
  // The limit is the file's present size, so any growth fails; SIGXFSZ is ignored so the write
  // returns an error instead of ending the process.
  limit.rlim_cur = limit.rlim_max = vdisk::FileSize(args.at(0));
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
  // Disk byte 1 MiB + 1024 lies in base's 0x42 range, where top has no grain, so the write needs a
  // copy-up that would grow the file.
  HRESULT hr = image.WriteBytes(1 * kMiB + 1024 - kPartStart * kSector, std::string(kSector, 'W'));
  // 0x80070070 is the Win32 disk-full error (112) as an HRESULT.
  return hr == static_cast<HRESULT>(0x80070070) ? 0 : 1;
}

TEST_F(Vmdk, FailedCopyOnWriteKeepsTheParentsData) {
  std::string base = Make("base", 16 * kMiB, "monolithicSparse");
  QemuWrite(base, 1 * kMiB, 1 * kMiB, 0x42);
  ASSERT_EQ(Sh("cd " + Q(folder) + " && qemu-img create -f vmdk -b base.vmdk -F vmdk top.vmdk"), 0);
  std::string top = folder + "/top.vmdk";
  std::string before = jxtest::ReadFile(top);
  ASSERT_EQ(jxtest::RunChild("vmdk_cow_full_child", {top}), 0);
  // The failed copy-up left top unchanged byte for byte.
  EXPECT_TRUE(jxtest::ReadFile(top) == before);
  ASSERT_EQ(image.Open(CLSID_QVVmdkImage, host, top), S_OK);
  EXPECT_EQ(image.ReadAll(1 * kMiB - kPartStart * kSector, kMiB), std::string(kMiB, '\x42'));
  ExpectCheckClean(top);
}

}  // namespace

namespace {

TEST_F(Vmdk, HostRefusingDirectWritesEndsTheOpen) {
  std::string path = Make("warn", 16 * kMiB, "monolithicSparse");
  std::string before = jxtest::ReadFile(path);
  // The host's answer to the module's warning about writing a VMDK directly; S_FALSE means the
  // host refused.
  host.warnVmdkResult = S_FALSE;
  EXPECT_EQ(image.Open(CLSID_QVVmdkImage, host, path), E_ABORT);
  EXPECT_TRUE(host.Called("WarnVmdkWrite"));
  image.Reset();
  // Refusing the warning must leave the file unchanged.
  EXPECT_TRUE(jxtest::ReadFile(path) == before);
}

}  // namespace

namespace {

TEST_F(Vmdk, ReadOnlyImageKeepsWritesInTheBlockCache) {
  host.memCacheSize = kMiB;
  struct Kind {
    std::string label;
    // Called in a fresh folder so that every kind can use the same file names.
    std::function<std::string()> make;  // the image to open
  };
  std::vector<Kind> kinds;
  // sub is captured by value, so each lambda makes its own layout.
  for (std::string sub : kSubformats) kinds.push_back({sub, [this, sub] { return Make("disk", 16 * kMiB, sub); }});
  kinds.push_back({"snapshot over a sparse base", [this] {
                     std::string base = Make("base", 16 * kMiB, "monolithicSparse");
                     QemuWrite(base, 12 * kMiB, kMiB, 0x23);
                     // EXPECT, not ASSERT, because gtest's ASSERT macros return void and cannot be
                     // used in a lambda that returns a string.
                     EXPECT_EQ(Sh("cd " + Q(folder) + " && qemu-img create -f vmdk -b base.vmdk -F vmdk disk.vmdk"), 0);
                     return folder + "/disk.vmdk";
                   }});
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    folder = jxtest::MakeTempDir("vmdk-ro");
    // Keeps the folder the image was built in, for CopyImageFiles to copy from.
    const std::string made = folder;
    std::string path = kind.make();
    QemuWrite(path, 1 * kMiB, 4 * kMiB, 0x21);
    QemuWrite(path, 9 * kMiB + 512, kMiB, 0x22);
    // Taken after the qemu writes, so it is what every read-only open must show.
    std::string expected = vdisk::ReadRange(ToRaw(path), kPartStart * kSector, 15 * kMiB);
    for (const auto& way : vdisk::kReadOnlyWays) {
      SCOPED_TRACE(way.label);
      // Descriptors and extents, the parent's too.
      ExpectReadOnlyOpenKeepsWrites(way, CLSID_QVVmdkImage, CopyImageFiles(made, path), expected);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
