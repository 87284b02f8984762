#include "vdisk_fixture.h"

#include <win/file.h>

#include <sys/resource.h>

#include <csignal>

using namespace vdisk;

namespace {

struct Vhd : vdisk::QemuImageTest {
  Vhd() : QemuImageTest(vdisk::kVhdFormat) {}
};

TEST_F(Vhd, ReadsEqualQemu) {
  for (std::string sub : {"dynamic", "fixed"}) {
    SCOPED_TRACE(sub);
    std::string path = Make("r-" + sub, 64 * kMiB, sub);
    if (sub == "fixed") {
      // A fixed disk whose footer is only at its end is claimed too.
      ASSERT_NE(vdisk::ReadRange(path, 0, 8), "conectix");
    }
    QemuWrite(path, kPartStart * kSector, 4096, 0x11);
    QemuWrite(path, 5 * kMiB + 512, 3 * kMiB, 0x22);   // across block borders
    QemuWrite(path, 40 * kMiB - 1024, 1024, 0x33);
    ULONGLONG partBytes = vdisk::FileSize(folder + "/r-" + sub + ".raw") - kPartStart * kSector;
    ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
    EXPECT_EQ(image.Length(), partBytes);
    EXPECT_TRUE(host.errors.empty());
    std::string got = image.ReadAll(0, partBytes);
    ASSERT_EQ(got.size(), partBytes);
    EXPECT_TRUE(got == Expected(path, kPartStart, partBytes));
    // Unaligned pieces and single sectors.
    EXPECT_EQ(image.ReadAll(5 * kMiB - kPartStart * kSector, 3 * kMiB, 3 * kSector),
              got.substr(5 * kMiB - kPartStart * kSector, 3 * kMiB));
    image.Reset();
  }
}

TEST_F(Vhd, PartitionPastTheDiskEndIsCutAtIt) {
  const std::string sub = "dynamic";  // a fixed disk's length is its file's
  {
    // The table claims 10,000,000 sectors (about 5 GB) from sector 2048 of a 64 MiB disk.
    std::string raw = folder + "/long-" + sub + ".raw";
    ASSERT_TRUE(vdisk::MakeRawDisk(raw, 64 * kMiB, vdisk::OnePartitionScript()));
    const BYTE count[4] = {0x80, 0x96, 0x98, 0x00};  // 10,000,000 little-endian
    ASSERT_TRUE(vdisk::WriteRange(raw, 0x1BE + 12, count, 4));
    std::string vhd = folder + "/long-" + sub + ".vhd";
    ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc -o subformat=" + sub + " " + Q(raw) + " " + Q(vhd)), 0);
    // qemu rounds a VHD's size to its geometry: the disk is what qemu-img reports.
    const ULONGLONG diskBytes =
        std::stoull(vdisk::ShOut("qemu-img info --output=json " + Q(vhd) + " | python3 -c "
                                 "'import json,sys; print(json.load(sys.stdin)[\"virtual-size\"])'"));
    ASSERT_GE(diskBytes, 64 * kMiB);
    QemuWrite(vhd, diskBytes - 4096, 4096, 0x5A);

    ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, vhd), S_OK);
    const ULONGLONG partBytes = diskBytes - kPartStart * kSector;
    EXPECT_EQ(image.Length(), partBytes);
    // The last bytes are the disk's own; nothing past them is offered.
    EXPECT_TRUE(image.ReadAll(partBytes - 4096, 4096) == std::string(4096, '\x5A'));
    BYTE byte = 0;
    ULONG done = 0;
    EXPECT_NE(image.disk->Read(partBytes, 1, &byte, &done), S_OK);
    image.Reset();
  }
}

TEST_F(Vhd, BlocksOverlappingTheImagesStructuresAreDamaged) {
  std::string path = Make("overlap", 64 * kMiB);
  QemuWrite(path, 4 * kMiB, 4096, 0x12);
  QemuWrite(path, 8 * kMiB, 4096, 0x34);
  QemuWrite(path, 12 * kMiB, 4096, 0x56);
  // The block table follows the dynamic header; its entries are big-endian sector numbers.
  std::string dyn = vdisk::ReadRange(path, 512, 1024);
  ULONGLONG table = 0;
  for (int i = 0; i < 8; ++i) table = table << 8 | static_cast<BYTE>(dyn[0x10 + i]);
  const ULONG blockOf4M = 2, blockOf8M = 4;  // 2 MiB blocks
  std::string entry8 = vdisk::ReadRange(path, table + 4 * blockOf8M, 4);
  // One block named at sector 0 (over the footer copy and the header), one sharing another's data.
  ASSERT_TRUE(vdisk::WriteRange(path, table + 4 * blockOf4M, "\0\0\0\0", 4));
  ASSERT_TRUE(vdisk::WriteRange(path, table + 4 * 6, entry8.data(), 4));
  std::string before = jxtest::ReadFile(path);
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
  std::vector<BYTE> buf(4096, 0x77);
  ULONG done = 0;
  for (ULONGLONG at : {4 * kMiB, 8 * kMiB, 12 * kMiB}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(image.disk->Read(at - kPartStart * kSector, 4096, buf.data(), &done), ERR_VHD_FILE_DAMAGED);
    EXPECT_EQ(image.disk->Write(at - kPartStart * kSector, 4096, buf.data(), &done), ERR_VHD_FILE_DAMAGED);
  }
  image.Reset();
  EXPECT_TRUE(jxtest::ReadFile(path) == before);
}

TEST_F(Vhd, WritesEqualQemu) {
  for (std::string sub : {"dynamic", "fixed"}) {
    SCOPED_TRACE(sub);
    std::string path = Make("w-" + sub, 64 * kMiB, sub);
    QemuWrite(path, 10 * kMiB, 2 * kMiB, 0x44);
    std::string expected = path + ".raw-expected";
    ASSERT_EQ(Sh("qemu-img convert -f vpc -O raw " + Q(path) + " " + Q(expected)), 0);
    ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
    ExpectPiecesWrittenLikeRaw(
        path, expected,
        {{0, 1}, {7, 9}, {2 * kMiB / kSector - 3, 10}, {10 * kMiB / kSector, 100}, {50 * kMiB / kSector, 4096}});
    if (HasFatalFailure()) return;
    // Opened again, the module reads what it wrote.
    ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
    EXPECT_EQ(image.ReadAll(50 * kMiB, 2 * kMiB), vdisk::ReadRange(expected, (kPartStart * kSector) + 50 * kMiB, 2 * kMiB));
    image.Reset();
  }
}

TEST_F(Vhd, FirstWriteIntoANewBlockMovesTheFooter) {
  std::string path = Make("alloc", 64 * kMiB);
  ULONGLONG before = vdisk::FileSize(path);
  std::string footer = vdisk::ReadRange(path, before - kSector, kSector);
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
  // Reading never-written blocks gives zeros and changes nothing.
  EXPECT_EQ(image.ReadAll(20 * kMiB, kMiB), std::string(kMiB, '\0'));
  EXPECT_EQ(vdisk::FileSize(path), before);
  // Partition byte 10 MiB is disk sector 22528: block 5, sector 2048 of the block.
  ASSERT_EQ(image.WriteBytes(10 * kMiB, std::string(kSector, 'x')), S_OK);
  // One block: its bitmap sector and 2 MiB of data; the footer stands at the new end.
  EXPECT_EQ(vdisk::FileSize(path), before + kSector + 2 * kMiB);
  EXPECT_EQ(vdisk::ReadRange(path, before + 2 * kMiB, kSector), footer);
  std::string bitmap = vdisk::ReadRange(path, before - kSector, kSector);
  std::string expectedBitmap(kSector, '\0');
  expectedBitmap[2048 / 8] = 1;
  EXPECT_EQ(bitmap, expectedBitmap);
  EXPECT_EQ(vdisk::ReadRange(path, before + 2048 * kSector, kSector), std::string(kSector, 'x'));
  // The block map names the block at the old footer's sector.
  std::string entry = vdisk::ReadRange(path, 1536 + 5 * 4, 4);
  ULONG sector = static_cast<ULONG>((before - kSector) / kSector);
  EXPECT_EQ(entry, std::string({static_cast<char>(sector >> 24), static_cast<char>(sector >> 16),
                                static_cast<char>(sector >> 8), static_cast<char>(sector)}));
  image.Reset();
}

TEST_F(Vhd, DamagedFooterIsRepairedOnlyByAWrite) {
  std::string path = Make("footer", 64 * kMiB);
  QemuWrite(path, 3 * kMiB, 4096, 0x55);
  std::string expected = Expected(path, kPartStart, 63 * kMiB);
  ULONGLONG size = vdisk::FileSize(path);
  std::string good = vdisk::ReadRange(path, size - kSector, kSector);
  ASSERT_TRUE(vdisk::WriteRange(path, size - kSector + 0x20, "\xFF\xFF", 2));
  std::string damaged = jxtest::ReadFile(path);

  // Chosen read-only: the block cache takes the writes and nothing reaches the file.
  host.memCacheSize = kMiB;
  host.readOnlyAnswer = 1;
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
  vdisk::ExpectWritesKeptInTheCache(image, host, expected);
  image.Reset();
  EXPECT_TRUE(jxtest::ReadFile(path) == damaged);

  // Writable: opening and reading still write nothing.
  host.readOnlyAnswer = 0;
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
  EXPECT_EQ(image.ReadAll(3 * kMiB - kPartStart * kSector, 4096), std::string(4096, '\x55'));
  EXPECT_TRUE(jxtest::ReadFile(path) == damaged);
  // The first write puts the good footer back before anything else.
  ASSERT_EQ(image.WriteBytes(3 * kMiB - kPartStart * kSector, std::string(kSector, 'y')), S_OK);
  image.Reset();
  EXPECT_EQ(vdisk::ReadRange(path, vdisk::FileSize(path) - kSector, kSector), good);
  int status = 0;
  ShOut("qemu-img info -f vpc " + Q(path), &status);
  EXPECT_EQ(status, 0);
}

TEST_F(Vhd, ReadOnlyImageKeepsWritesInTheBlockCache) {
  host.memCacheSize = kMiB;
  for (std::string sub : {"dynamic", "fixed"}) {
    SCOPED_TRACE(sub);
    folder = jxtest::MakeTempDir("vhd-ro");
    const std::string made = folder;
    std::string path = Make("disk", 16 * kMiB, sub);
    QemuWrite(path, 1 * kMiB, 4 * kMiB, 0x21);
    QemuWrite(path, 9 * kMiB + 512, kMiB, 0x22);
    std::string expected = Expected(path, kPartStart, 15 * kMiB);
    for (const auto& way : vdisk::kReadOnlyWays) {
      SCOPED_TRACE(way.label);
      ExpectReadOnlyOpenKeepsWrites(way, CLSID_QVVhdImage, CopyImageFiles(made, path), expected);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(Vhd, PartFilesFormOneAddressSpace) {
  std::string whole = Make("whole", 64 * kMiB);
  QemuWrite(whole, 1 * kMiB, 6 * kMiB, 0x66);
  QemuWrite(whole, 30 * kMiB, 1 * kMiB, 0x77);
  std::string expected = Expected(whole, kPartStart, 62 * kMiB);
  std::string bytes = jxtest::ReadFile(whole);
  // disk.vhd, disk.v01, disk.v02 cut at sector borders; disk.v04 (after a missing .v03) is ignored.
  std::string base = folder + "/disk";
  size_t cut1 = 3 * kMiB + 7 * kSector, cut2 = 5 * kMiB;
  ASSERT_TRUE(jxtest::WriteFile(base + ".vhd", bytes.substr(0, cut1)));
  ASSERT_TRUE(jxtest::WriteFile(base + ".v01", bytes.substr(cut1, cut2 - cut1)));
  ASSERT_TRUE(jxtest::WriteFile(base + ".v02", bytes.substr(cut2)));
  ASSERT_TRUE(jxtest::WriteFile(base + ".v04", "not a multiple of 512"));
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, base + ".vhd"), S_OK);
  EXPECT_TRUE(image.ReadAll(0, 62 * kMiB) == expected);
  // Writing into a new block moves the footer at the end of the last part.
  ASSERT_EQ(image.WriteBytes(40 * kMiB, std::string(kSector, 'z')), S_OK);
  image.Reset();
  EXPECT_EQ(vdisk::FileSize(base + ".vhd"), cut1);
  EXPECT_EQ(vdisk::FileSize(base + ".v01"), cut2 - cut1);
  std::string joined = jxtest::ReadFile(base + ".vhd") + jxtest::ReadFile(base + ".v01") + jxtest::ReadFile(base + ".v02");
  ASSERT_TRUE(jxtest::WriteFile(folder + "/joined.vhd", joined));
  std::string raw = folder + "/joined.raw";
  ASSERT_EQ(Sh("qemu-img convert -f vpc -O raw " + Q(folder + "/joined.vhd") + " " + Q(raw)), 0);
  EXPECT_EQ(vdisk::ReadRange(raw, kPartStart * kSector + 40 * kMiB, kSector), std::string(kSector, 'z'));
  EXPECT_TRUE(vdisk::ReadRange(raw, kPartStart * kSector, 30 * kMiB) == expected.substr(0, 30 * kMiB));
}

TEST_F(Vhd, RefusedFiles) {
  auto patch_footer = [](const std::string& path, size_t at, const std::string& bytes) {
    // Both footer copies, with their checksums made whole again.
    for (ULONGLONG where : {ULONGLONG{0}, vdisk::FileSize(path) - kSector}) {
      std::string f = vdisk::ReadRange(path, where, kSector);
      f.replace(at, bytes.size(), bytes);
      ULONG sum = 0;
      for (size_t i = 0; i < kSector; ++i)
        if (i < 0x40 || i >= 0x44) sum += static_cast<BYTE>(f[i]);
      sum = ~sum;
      BYTE be[4] = {static_cast<BYTE>(sum >> 24), static_cast<BYTE>(sum >> 16), static_cast<BYTE>(sum >> 8),
                    static_cast<BYTE>(sum)};
      f.replace(0x40, 4, reinterpret_cast<char*>(be), 4);
      vdisk::WriteRange(path, where, f.data(), f.size());
    }
  };
  struct Row {
    const char* label;
    std::function<std::string(const std::string& name)> make;
    HRESULT open;
    std::vector<HRESULT> errors;
  } rows[] = {
      {"not a VHD", [&](const std::string& n) {
         std::string p = folder + "/" + n;
         jxtest::WriteFile(p, std::string(4096, 'a'));
         return p;
       }, S_FALSE, {}},
      {"missing file", [&](const std::string& n) { return folder + "/" + n + ".vhd"; }, E_ABORT,
       {static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)}},
      {"differencing disk", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB);
         patch_footer(p, 0x3C, std::string("\0\0\0\x04", 4));
         return p;
       }, E_ABORT, {ERR_VHD_NOT_SUPPORT}},
      {"size not a multiple of 512", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB);
         std::string b = jxtest::ReadFile(p) + "x";
         jxtest::WriteFile(p, b);
         return p;
       }, E_ABORT, {ERR_VHD_FILE_DAMAGED}},
      {"both footers damaged", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB);
         vdisk::WriteRange(p, 0x30, "\x01", 1);
         vdisk::WriteRange(p, vdisk::FileSize(p) - kSector + 0x30, "\x01", 1);
         return p;
       }, S_FALSE, {}},
      {"dynamic header beyond the file", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB);
         patch_footer(p, 0x10, std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8));
         return p;
       }, E_ABORT, {ERR_VHD_FILE_DAMAGED}},
      {"block size not a power of two", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB);
         vdisk::WriteRange(p, 512 + 0x20, "\x00\x20\x00\x01", 4);
         return p;
       }, E_ABORT, {ERR_VHD_FILE_DAMAGED}},
      {"block map larger than the file", [&](const std::string& n) {
         std::string p = Make(n, 16 * kMiB);
         vdisk::WriteRange(p, 512 + 0x1C, "\x10\x00\x00\x00", 4);
         return p;
       }, E_ABORT, {ERR_VHD_FILE_DAMAGED}},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string path = r.make("bad" + std::to_string(i++));
    std::string before = jxtest::ReadFile(path);
    host.errors.clear();
    EXPECT_EQ(image.Open(CLSID_QVVhdImage, host, path), r.open);
    EXPECT_EQ(host.errors, r.errors);
    image.Reset();
    EXPECT_TRUE(jxtest::ReadFile(path) == before);
  }
}

TEST_F(Vhd, BlockEntryPastTheFileIsAnError) {
  std::string path = Make("entry", 16 * kMiB);
  QemuWrite(path, 4 * kMiB, 4096, 0x12);
  // Block 2's entry now points far past the end of the file.
  ASSERT_TRUE(vdisk::WriteRange(path, 1536 + 8, "\x00\xF0\x00\x00", 4));
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
  std::vector<BYTE> buf(4096);
  ULONG done = 7;
  EXPECT_EQ(image.disk->Read(4 * kMiB - kPartStart * kSector, 4096, buf.data(), &done), ERR_VHD_FILE_DAMAGED);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(image.disk->Write(4 * kMiB - kPartStart * kSector, 4096, buf.data(), &done), ERR_VHD_FILE_DAMAGED);
}

// Runs with a file-size limit: the image continues in disk.v01 when disk.vhd cannot grow.
JX_CHILD(vhd_split_child) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = std::stoull(args.at(1));
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
  jxtest::FakeHost host;
  vdisk::Image image;
  if (image.Open(CLSID_QVVhdImage, host, args.at(0)) != S_OK) return 91;
  // One sector into each of 100 blocks: 100 blocks of 2 MiB grow the file past the limit.
  for (ULONG b = 0; b < 100; ++b) {
    std::string data = vdisk::Pattern(b, 1, 9);
    if (image.WriteBytes(static_cast<ULONGLONG>(b) * 2 * kMiB, data) != S_OK) return 100 + static_cast<int>(b) % 100;
  }
  for (ULONG b = 0; b < 100; ++b)
    if (image.ReadAll(static_cast<ULONGLONG>(b) * 2 * kMiB, kSector) != vdisk::Pattern(b, 1, 9)) return 92;
  image.Reset();
  return 0;
}

TEST_F(Vhd, FullPartContinuesInANewPart) {
  std::string path = Make("disk", 512 * kMiB);
  const ULONGLONG limit = 200 * kMiB;
  ASSERT_EQ(jxtest::RunChild("vhd_split_child", {path, std::to_string(limit)}), 0);
  std::string next = folder + "/disk.v01";
  // Cut at a multiple of 128 MiB less one sector, or where the part already ended.
  ULONGLONG first = vdisk::FileSize(path);
  EXPECT_LE(first, limit);
  EXPECT_EQ(first % kSector, 0u);
  ASSERT_GT(vdisk::FileSize(next), 0u);
  // The joined parts are the VHD that qemu reads, with every write in place.
  std::string joined = folder + "/joined.vhd";
  ASSERT_EQ(Sh("cat " + Q(path) + " " + Q(next) + " > " + Q(joined)), 0);
  std::string raw = folder + "/joined.raw";
  int status = 0;
  std::string out = ShOut("qemu-img convert -f vpc -O raw " + Q(joined) + " " + Q(raw), &status);
  ASSERT_EQ(status, 0) << out << ShOut("ls -l " + Q(folder));
  for (ULONG b = 0; b < 100; ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(vdisk::ReadRange(raw, kPartStart * kSector + static_cast<ULONGLONG>(b) * 2 * kMiB, kSector),
              vdisk::Pattern(b, 1, 9));
  }
  // Opened again, the parts are found and read as one disk.
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, path), S_OK);
  EXPECT_EQ(image.ReadAll(99 * 2 * kMiB, kSector), vdisk::Pattern(99, 1, 9));
}

}  // namespace

namespace {

// With the file-size limit hit in the 64th continuation file, no 65th is made: Open would never
// find it again.
JX_CHILD(vhd_no_part_65_child) {
  signal(SIGXFSZ, SIG_IGN);
  jxtest::FakeHost host;
  vdisk::Image image;
  if (image.Open(CLSID_QVVhdImage, host, args.at(0)) != S_OK) return 91;
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = kMiB;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
  HRESULT hr = image.WriteBytes(30 * kMiB, std::string(kSector, 'q'));
  return hr == static_cast<HRESULT>(0x80070070) ? 0 : 1;
}

TEST_F(Vhd, NoPartBeyondTheLastSuffixOpenLooksFor) {
  std::string whole = Make("whole", 64 * kMiB);
  QemuWrite(whole, 1 * kMiB, 1 * kMiB, 0x5A);
  std::string bytes = jxtest::ReadFile(whole);
  std::string base = folder + "/disk";
  // disk.vhd, then .v01 to .v64 of one sector each, the last holding the footer.
  size_t head = bytes.size() - 64 * kSector;
  ASSERT_TRUE(jxtest::WriteFile(base + ".vhd", bytes.substr(0, head)));
  for (int n = 1; n <= 64; ++n) {
    char suffix[8];
    snprintf(suffix, sizeof suffix, ".v%02d", n);
    ASSERT_TRUE(jxtest::WriteFile(base + suffix, bytes.substr(head + (n - 1) * kSector, kSector)));
  }
  ASSERT_EQ(jxtest::RunChild("vhd_no_part_65_child", {base + ".vhd"}), 0);
  EXPECT_EQ(vdisk::FileSize(base + ".v65"), 0u);
  EXPECT_EQ(vdisk::FileSize(base + ".v64"), kSector);
  ASSERT_EQ(image.Open(CLSID_QVVhdImage, host, base + ".vhd"), S_OK);
  EXPECT_EQ(image.ReadAll(1 * kMiB - kPartStart * kSector, kMiB), std::string(kMiB, '\x5A'));
}

}  // namespace
