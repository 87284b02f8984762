// The volume formatter and the RAM disk: volumes checked by the outside tools (fsck.fat, mtools,
// 7z, ntfsinfo, ntfsls, ntfsfix, ntfs-3g), the templates' packed format, the upper-case table
// against mkntfs's, and the RAM disk's chunk store.
#include "aplib.h"
#include "fakehost.h"
#include "modtest.h"
#include "ntfslayout.h"
#include "ramdisk.h"
#include "upcase.h"
#include "vdisk_fixture.h"
#include "volformatter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <random>

namespace {

using namespace NVOL;
using namespace vdisk;

// Reads a little-endian 16-bit value at `at`. Each byte goes through uint8_t first so that a char
// above 0x7F does not sign-extend into the upper bits. For example, bytes 0x34 0x12 give 0x1234.
// The caller must keep `at + 1` inside the string.
uint32_t U16(const std::string& s, size_t at) { return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8; }
// Joins two U16 halves. U16 returns uint32_t, so the high half shifted by 16 still fits without
// loss.
uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }
// The high half is widened to uint64_t before the shift by 32, because shifting a 32-bit value
// that far is undefined.
uint64_t U64(const std::string& s, size_t at) { return U32(s, at) | uint64_t(U32(s, at + 4)) << 32; }

// A disk over a sparse file that records every write; it takes whole sectors only, as the disk
// images do.
class FileDisk : public IQVModuleDiskImage {
 public:
  // O_TRUNC then ftruncate gives an empty file of exactly `size` bytes that reads as zeros
  // wherever nothing was written. If either step fails, fd_ stays -1 and ok() reports false.
  FileDisk(const std::string& path, ULONGLONG size) : path_(path), size_(size) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileDisk() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Only IUnknown and the disk image interface are answered. Any other id clears *out and returns
  // E_NOTIMPL. A successful query adds a reference, which the fixture later expects to be released
  // again.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_IQVModuleDiskImage) {
      *out = nullptr;
      return E_NOTIMPL;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  // The object lives on the caller's stack, so Release never deletes it. refs only counts, so the
  // test can check that it returns to zero.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Reads are refused; the formatter under test is only ever expected to write.
  HRESULT Read(ULONGLONG, ULONG, void*, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(ULONGLONG offset, ULONG length, const void* data, ULONG* done) override {
    // Whole sectors inside the disk only. For example, on a 1536-byte disk, offset 512 with length
    // 1024 passes, while offset 1024 with length 1024 is refused. A refused call returns before
    // anything is written or recorded.
    if (offset % 512 || length % 512 || offset + length > size_) return E_INVALIDARG;
    // A short write fails the call and is not recorded. Only complete writes reach `writes`, in
    // the order they were made.
    if (pwrite(fd_, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) return E_FAIL;
    writes.push_back({offset, length});
    *done = length;
    return S_OK;
  }
  // The (offset, length) of each accepted write, compared whole against expected lists in the
  // tests.
  std::vector<std::pair<ULONGLONG, ULONG>> writes;
  ULONG refs = 0;

 private:
  std::string path_;
  ULONGLONG size_;
  int fd_ = -1;
};

class Volume : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp ends the test before the body runs. Each test gets its own fresh
  // temporary directory.
  void SetUp() override {
    entry = jxtest::LoadModuleEntry();
    ASSERT_NE(entry, nullptr);
    dir = jxtest::MakeTempDir();
  }
  // Formats a new sparse file of `size` through the library's formatter.
  HRESULT Format(const std::string& path, ULONGLONG size, bool ntfs, ULONGLONG diskSize = 0,
                 std::vector<std::pair<ULONGLONG, ULONG>>* writes = nullptr) {
    // The disk is diskSize bytes when that is given, otherwise `size` rounded up to a whole
    // sector, e.g. 1000 becomes 1024. The FileDisk closes its file on return, so callers read the
    // image afterwards.
    FileDisk disk(path, diskSize ? diskSize : (size + 511) / 512 * 512);
    if (!disk.ok()) return E_FAIL;
    IQVModuleVolFormatter* formatter = nullptr;
    // The module's entry point creates the formatter from its class id.
    HRESULT hr = entry(&CLSID_QVVolFormatter, reinterpret_cast<void**>(&formatter));
    if (hr != S_OK) return hr;
    IQVModuleCallback* cb = nullptr;
    // The disk is handed over through the formatter's callback interface. That interface's own
    // reference is dropped right after SetCallback.
    formatter->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
    hr = cb->SetCallback(&disk);
    cb->Release();
    // The format runs only when SetCallback accepted the disk; otherwise SetCallback's result is
    // what returns.
    if (hr == S_OK) hr = ntfs ? formatter->FormatNtfs(size) : formatter->FormatFat32(size);
    // A final count of zero shows this was the last reference to the formatter. The disk's count
    // back at zero shows every reference the formatter took on it was released.
    EXPECT_EQ(formatter->Release(), 0u);
    EXPECT_EQ(disk.refs, 0u);  // the formatter let the disk go
    // Copied out before the FileDisk goes out of scope at return.
    if (writes) *writes = disk.writes;
    return hr;
  }
  PFN_QueryInterface entry = nullptr;
  std::string dir;
};

// ---- The packed format ------------------------------------------------------------------------

TEST(Aplib, RoundTripsAndRefusesDamage) {
  // A fixed seed makes both the random rows and the damage positions below repeat from run to run.
  std::mt19937 gen(5);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  };
  std::string text;
  // 400 lines drawn from 37 distinct numbers, so the same text recurs often and at long distances.
  for (int i = 0; i < 400; ++i) text += "the volume formatter writes template number " + std::to_string(i % 37) + "\n";
  struct Row {
    const char* label;
    std::string data;
  } rows[] = {
      {"one byte", "x"},
      {"zeros", std::string(100000, '\0')},
      {"0xFF run after text", "head" + std::string(70000, '\xFF')},
      {"random", random(5000)},
      {"text", text},
      {"mixed, far repeats", random(3000) + std::string(40000, '\0') + text + random(3000) + text},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto in = reinterpret_cast<const uint8_t*>(r.data.data());
    // Each row is packed, then unpacked into a buffer of exactly the original size, and must come
    // back byte for byte with n equal to that size.
    std::vector<uint8_t> packed = ApPack(in, r.data.size());
    std::vector<uint8_t> out(r.data.size());
    size_t n = 0;
    ASSERT_TRUE(ApDepack(packed.data(), packed.size(), out.data(), out.size(), &n));
    ASSERT_EQ(n, r.data.size());
    EXPECT_EQ(std::memcmp(out.data(), in, n), 0);
    // One byte short of room, or the stream cut anywhere: refused.
    if (r.data.size() > 1) {
      // A buffer one byte short must make the decoder fail rather than silently return a truncated
      // result.
      EXPECT_FALSE(ApDepack(packed.data(), packed.size(), out.data(), out.size() - 1, &n));
    }
    // The step is 1 + size/50, giving about fifty cut points starting at 0, the empty stream. For
    // example, a 200-byte stream is cut at 0, 5, …, 195. Every prefix short of the whole must
    // fail.
    for (size_t cut = 0; cut < packed.size(); cut += 1 + packed.size() / 50) {
      EXPECT_FALSE(ApDepack(packed.data(), cut, out.data(), out.size(), &n)) << "cut at " << cut;
    }
    // Only a first part asked for: at least that much, and the same bytes.
    const size_t half = r.data.size() / 2 + 1;
    std::vector<uint8_t> part(r.data.size());
    ASSERT_TRUE(ApDepack(packed.data(), packed.size(), part.data(), part.size(), &n, half));
    EXPECT_GE(n, half);
    EXPECT_LE(n, r.data.size());
    EXPECT_EQ(std::memcmp(part.data(), in, n), 0);
  }
  // Damaged streams never read or write outside their buffers (the sanitizer build watches).
  std::vector<uint8_t> packed = ApPack(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> out(text.size());
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bad = packed;
    // Three bytes are each XORed with a value from 1 to 255, so every chosen byte changes, though
    // two hits on one index can combine.
    for (int k = 0; k < 3; ++k) bad[gen() % bad.size()] ^= static_cast<uint8_t>(1 + gen() % 255);
    size_t n = 0;
    // A damaged stream may still decode to something. When it does, the reported length must not
    // exceed the buffer.
    if (ApDepack(bad.data(), bad.size(), out.data(), out.size(), &n)) {
      EXPECT_LE(n, out.size());
    }
  }
  // A match reaching before the start of the output.
  const uint8_t before[] = {'a', 0x80 | 0x40 | 0x00, 0x08 << 1};  // literal, then "110" offset 8
  size_t n = 0;
  EXPECT_FALSE(ApDepack(before, sizeof before, out.data(), out.size(), &n));
}

TEST(Aplib, TheLibraryCarriesBothTemplates) {
  // Loads the module first; the templates are unpacked from it.
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  // kNtfsWorkBuffer is large enough for the whole NTFS template, 17,701,124 bytes.
  std::vector<BYTE> out(kNtfsWorkBuffer);
  size_t n = 0;
  EXPECT_EQ(UnpackTemplate(u"FAT32", out.data(), out.size(), &n), S_OK);
  EXPECT_EQ(n, kFat32RegionLength);
  EXPECT_EQ(UnpackTemplate(u"NTFS", out.data(), out.size(), &n), S_OK);
  EXPECT_EQ(n, 17701124u);  // two common records and seven groups of eight
  // Its first 5 MB only: the common records and the two smallest groups.
  std::vector<BYTE> first(kNtfsWorkBuffer);
  // With a 5,000,000-byte limit, decoding stops somewhere past the limit but before the end, and
  // that prefix equals the full result.
  EXPECT_EQ(UnpackTemplate(u"NTFS", first.data(), first.size(), &n, 5000000), S_OK);
  EXPECT_GE(n, 5000000u);
  EXPECT_LT(n, 17701124u);
  EXPECT_EQ(std::memcmp(first.data(), out.data(), n), 0);
  // Too little room, or no such template: refused.
  EXPECT_EQ(UnpackTemplate(u"NTFS", out.data(), 1 << 20, &n), S_FALSE);
  EXPECT_EQ(UnpackTemplate(u"EXFAT", out.data(), out.size(), &n), S_FALSE);
}

// ---- Upper-case table ----------------------------------------------------------------------

TEST(NtfsUpcase, EqualsTheTableMkntfsWrites) {
  const std::string dir = jxtest::MakeTempDir();
  const std::string image = dir + "/m.img", table = dir + "/upcase.bin";
  // The reference comes from mkntfs itself: a quick format of a 64 MiB sparse image, whose $UpCase
  // file ntfscat copies out.
  ASSERT_TRUE(MakeSparse(image, 64ull << 20));
  ASSERT_EQ(Sh("mkntfs -Q -F " + Q(image)), 0);
  ASSERT_EQ(Sh("ntfscat " + Q(image) + " '$UpCase' > " + Q(table)), 0);
  const std::string expected = jxtest::ReadFile(table);
  // The size is checked before the memcmp, so the compare never reads past the end of the expected
  // bytes.
  ASSERT_EQ(expected.size(), kNtfsUpcaseLength);
  std::vector<uint16_t> ours(kUpcaseEntries);
  BuildNtfsUpcase(ours.data());
  EXPECT_EQ(std::memcmp(ours.data(), expected.data(), kNtfsUpcaseLength), 0);
  // Spot checks beside the whole-table compare: ASCII, Greek sigma and a full-width letter.
  EXPECT_EQ(ours[u'a'], u'A');
  EXPECT_EQ(ours[0x3C3], 0x3A3);
  EXPECT_EQ(ours[0x3C2], 0x3C2);  // final sigma stays
  EXPECT_EQ(ours[0xFF5A], 0xFF3A);
}

// ---- FAT32 -----------------------------------------------------------------------------------

TEST(Fat32, GeometryGivesAtLeast65525Clusters) {
  struct Row {
    const char* label;
    ULONGLONG size;
    ULONG spc, fat;
  } rows[] = {
      {"64 MiB", 64ull << 20, 1, 1024},
      // The size table says 2, which leaves about 65,000 clusters: halved to 1.
      {"64 MiB + 512", (64ull << 20) + 512, 1, 1025},
      {"128 MiB + 512: halved to 2", (128ull << 20) + 512, 2, 1024},
      {"129 MiB: the table's 4 is enough", 129ull << 20, 4, 516},
      {"200,000,000 bytes", 200000000, 4, 763},
      {"256 MiB + 512: halved to 4", (256ull << 20) + 512, 4, 1024},
      {"1 GiB", 1ull << 30, 8, 2048},
      {"16 GiB", 16ull << 30, 16, 16384},
      {"32 GiB", 32ull << 30, 32, 16384},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Sectors are rounded up, as Format does for the disk it creates.
    ULONGLONG sectors = (r.size + 511) / 512;
    ULONG spc = 0, fat = 0;
    Fat32Geometry(sectors, &spc, &fat);
    EXPECT_EQ(spc, r.spc);
    EXPECT_EQ(fat, r.fat);
    // Data clusters are (sectors − 32 reserved − two FAT copies) / spc. For 64 MiB: 131072 − 32 −
    // 2048 = 128992 clusters at 1 sector per cluster.
    EXPECT_GE((sectors - 32 - 2ull * fat) / spc, kFat32MinClusters);
    // A 512-byte FAT sector holds 128 four-byte entries, and the first two entries are not
    // clusters. For 64 MiB: 1024 × 128 = 131072 ≥ 128992 + 2.
    EXPECT_GE(fat * 128ull, (sectors - 32 - 2ull * fat) / spc + 2);  // the FAT holds every cluster
  }
}

TEST_F(Volume, Fat32VolumesPassFsck) {
  struct Row {
    const char* label;
    ULONGLONG size;
  } rows[] = {
      {"64 MiB", 64ull << 20},          {"64 MiB + 512", (64ull << 20) + 512}, {"129 MiB", 129ull << 20},
      {"200,000,000", 200000000},       {"1 GiB", 1ull << 30},                 {"32 GiB", 32ull << 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string image = dir + "/fat.img";
    std::vector<std::pair<ULONGLONG, ULONG>> writes;
    ASSERT_EQ(Format(image, r.size, false, 0, &writes), S_OK);
    const ULONGLONG sectors = (r.size + 511) / 512;
    ULONG spc = 0, fat = 0;
    Fat32Geometry(sectors, &spc, &fat);
    // The first nine sectors: the boot sector, the sector checked at offset 512, and the copies
    // compared below.
    const std::string boot = ReadRange(image, 0, 4608);
    EXPECT_EQ(boot.substr(0, 11), std::string("\xEB\x58\x90MSDOS5.0", 11));
    // Boot sector fields checked: sectors per cluster at 13, 32 reserved sectors at 14, total
    // sectors at 32, FAT size at 36, root directory cluster 2 at 44.
    EXPECT_EQ(uint8_t(boot[13]), spc);
    EXPECT_EQ(U16(boot, 14), 32u);
    EXPECT_EQ(U32(boot, 32), sectors);
    EXPECT_EQ(U32(boot, 36), fat);
    EXPECT_EQ(U32(boot, 44), 2u);
    EXPECT_EQ(boot.substr(82, 8), "FAT32   ");
    EXPECT_EQ(U32(boot, 512), 0x41615252u);
    EXPECT_EQ(boot.substr(3072, 1536), boot.substr(0, 1536));  // backups at sectors 6 to 8
    EXPECT_GE((sectors - 32 - 2ull * fat) / spc, kFat32MinClusters);
    // The free count is real (every cluster but the root directory's), the next free cluster 3.
    EXPECT_EQ(U32(boot, 512 + 488), (sectors - 32 - 2ull * fat) / spc - 1);
    EXPECT_EQ(U32(boot, 512 + 492), 3u);
    // The same 12 bytes must open both FAT copies, at sector 32 and at sector 32 + fat.
    const std::string entries("\xF8\xFF\xFF\x0F\xFF\xFF\xFF\x0F\xFF\xFF\xFF\x0F", 12);
    EXPECT_EQ(ReadRange(image, 32 * 512, 12), entries);
    EXPECT_EQ(ReadRange(image, (32 + fat) * 512ull, 12), entries);
    // Nothing else was written: the rest of the disk reads as it was, zeros.
    std::vector<std::pair<ULONGLONG, ULONG>> expected = {{0, 4608}, {32 * 512, 512}, {(32 + fat) * 512ull, 512}};
    EXPECT_EQ(writes, expected);
    int status = 0;
    // -n only checks; the image is left untouched for the next row.
    std::string out = ShOut("fsck.fat -n " + Q(image), &status);
    EXPECT_EQ(status, 0) << out;
    // Enough clusters not to be taken for FAT16 ("0 files, 1/N clusters").
    size_t slash = out.find(" files, 1/");
    ASSERT_NE(slash, std::string::npos) << out;
    // slash + 10 skips the ten characters of " files, 1/", and stoull stops at the first non-digit
    // after the number.
    EXPECT_EQ(std::stoull(out.substr(slash + 10)), (sectors - 32 - 2ull * fat) / spc);
  }
}

TEST_F(Volume, Fat32TakesFilesFromMtoolsAnd7z) {
  const std::string image = dir + "/files.img", tree = dir + "/tree";
  // 200,000,000 bytes gives 4 sectors per cluster, per the geometry table above, and room for a 3
  // MB file.
  ASSERT_EQ(Format(image, 200000000, false), S_OK);
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && head -c 3000000 /dev/urandom > " + Q(tree + "/big.bin") + " && echo hello > " +
               Q(tree + "/a.txt")),
            0);
  ASSERT_EQ(Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Q(image) + " " + Q(tree + "/big.bin") + " " + Q(tree + "/a.txt") +
               " ::/"),
            0);
  std::string listing = ShOut("MTOOLS_SKIP_CHECK=1 mdir -i " + Q(image) + " ::/");
  // mdir prints 8.3 names in padded columns, so the name, extension and size are matched with
  // their spacing.
  EXPECT_NE(listing.find("big      bin   3000000"), std::string::npos) << listing;
  ASSERT_EQ(Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Q(image) + " ::/big.bin " + Q(dir + "/back.bin")), 0);
  EXPECT_EQ(jxtest::ReadFile(dir + "/back.bin"), jxtest::ReadFile(tree + "/big.bin"));
  // Still consistent after mtools has written to it.
  EXPECT_EQ(Sh("fsck.fat -n " + Q(image)), 0);
  listing = ShOut("7z l " + Q(image));
  EXPECT_NE(listing.find("big.bin"), std::string::npos) << listing;
  EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
}

TEST_F(Volume, SerialsDifferBetweenVolumes) {
  ASSERT_EQ(Format(dir + "/a.img", 64ull << 20, false), S_OK);
  ASSERT_EQ(Format(dir + "/b.img", 64ull << 20, false), S_OK);
  // The 4 bytes at 67 of two FAT32 volumes, and the 8 bytes at 0x48 of two NTFS volumes, must
  // differ.
  EXPECT_NE(ReadRange(dir + "/a.img", 67, 4), ReadRange(dir + "/b.img", 67, 4));
  ASSERT_EQ(Format(dir + "/c.img", 512ull << 20, true), S_OK);
  ASSERT_EQ(Format(dir + "/d.img", 512ull << 20, true), S_OK);
  EXPECT_NE(ReadRange(dir + "/c.img", 0x48, 8), ReadRange(dir + "/d.img", 0x48, 8));
}

TEST_F(Volume, RefusedSizesWriteNothing) {
  struct Row {
    const char* label;
    ULONGLONG size;
    bool ntfs;
    HRESULT hr;
  } rows[] = {
      {"FAT32 63 MiB", 63ull << 20, false, E_INVALIDARG},
      {"FAT32 32 GiB + 1", (32ull << 30) + 1, false, E_INVALIDARG},
      {"FAT32 0", 0, false, E_INVALIDARG},
      {"NTFS 3 GiB", 3ull << 30, true, S_FALSE},
      {"NTFS 1 GiB + 512", (1ull << 30) + 512, true, S_FALSE},
      {"NTFS 64 GiB", 64ull << 30, true, S_FALSE},
      {"NTFS 256 MiB", 256ull << 20, true, S_FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<std::pair<ULONGLONG, ULONG>> writes;
    // The disk is a fixed 1 MiB whatever size is asked, since refusal must happen before any
    // write. FAT32 sizes get E_INVALIDARG; NTFS sizes outside the formatter's groups get S_FALSE.
    EXPECT_EQ(Format(dir + "/refused.img", r.size, r.ntfs, 1 << 20, &writes), r.hr);
    EXPECT_TRUE(writes.empty());
  }
  // Without a disk, or with an object that is no disk.
  IQVModuleVolFormatter* formatter = nullptr;
  ASSERT_EQ(entry(&CLSID_QVVolFormatter, reinterpret_cast<void**>(&formatter)), S_OK);
  // With no disk set, both formats return S_FALSE.
  EXPECT_EQ(formatter->FormatFat32(1ull << 30), S_FALSE);
  EXPECT_EQ(formatter->FormatNtfs(1ull << 30), S_FALSE);
  IQVModuleCallback* cb = nullptr;
  ASSERT_EQ(formatter->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb)), S_OK);
  EXPECT_EQ(cb->SetCallback(nullptr), E_INVALIDARG);
  jxtest::FakeHost notADisk;
  const ULONG refs = notADisk.refs();
  // An object that does not answer the disk image interface is refused, and its reference count is
  // unchanged afterwards, so nothing holds it.
  EXPECT_EQ(cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&notADisk)), S_FALSE);
  EXPECT_EQ(notADisk.refs(), refs);
  cb->Release();
  // Preset to a non-null value so the check below proves a failed query clears the out pointer.
  void* other = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(formatter->QueryInterface(IID_IQVModuleDiskImage, &other), E_NOTIMPL);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(formatter->Release(), 0u);
}

// ---- NTFS ------------------------------------------------------------------------------------

TEST_F(Volume, NtfsVolumesOfEverySizePassTheNtfsTools) {
  // The expected table is written to a file once, so each volume's $UpCase can be compared with it
  // by md5.
  std::vector<uint16_t> table(kUpcaseEntries);
  BuildNtfsUpcase(table.data());
  const std::string upcase = dir + "/up.bin";
  ASSERT_TRUE(jxtest::WriteFile(upcase, std::string(reinterpret_cast<const char*>(table.data()), kNtfsUpcaseLength)));
  for (int i = 0; i < kNtfsSizes; ++i) {
    // Row i formats kNtfsSmallest << i bytes and is checked against group i of the layout tables.
    const ULONGLONG size = kNtfsSmallest << i;
    SCOPED_TRACE(size >> 20);
    const std::string image = dir + "/ntfs.img";
    std::vector<std::pair<ULONGLONG, ULONG>> writes;
    ASSERT_EQ(Format(image, size, true, 0, &writes), S_OK);
    const NtfsGroup& g = kNtfsGroups[i];
    const std::string boot = ReadRange(image, 0, 512);
    EXPECT_EQ(boot.substr(0, 11), std::string("\xEB\x52\x90NTFS    ", 11));
    EXPECT_EQ(uint8_t(boot[13]), g.sectorsPerCluster);
    // Total sectors is one less than the disk's sector count, e.g. 1048576 − 1 = 1048575 for 512
    // MiB. The last sector is left out of the volume to hold the backup.
    EXPECT_EQ(U64(boot, 0x28), size / 512 - 1);
    EXPECT_EQ(U64(boot, 0x30), g.mftCluster);
    EXPECT_EQ(U64(boot, 0x38), g.mirrorCluster);
    EXPECT_EQ(U16(boot, 510), 0xAA55u);
    // The backup boot sector is the disk's last sector, where total sectors points.
    EXPECT_EQ(ReadRange(image, size - 512, 512), boot);
    // Every write lies in the placement table's regions (or the boot region, or the backup).
    for (const auto& [offset, length] : writes) {
      // A write is accepted if it is at 0, at the last sector, or at any placement offset listed
      // for this group.
      bool known = offset == 0 || offset == size - 512;
      for (int c = 0; c < kNtfsColumns; ++c) known = known || offset == kNtfsPlacement[i][c];
      EXPECT_TRUE(known) << std::hex << offset;
    }
    EXPECT_EQ(writes.size(), 12u);  // the table, two common regions, eight of the size, the backup
    int status = 0;
    std::string out = ShOut("ntfsinfo -m " + Q(image), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Cluster Size: " + std::to_string(512 * g.sectorsPerCluster)), std::string::npos) << out;
    out = ShOut("ntfsls -s -a " + Q(image), &status);
    EXPECT_EQ(status, 0) << out;
    // Each name is matched with its newline, so "$MFT" cannot be satisfied by "$MFTMirr".
    for (const char* name : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap", "$Boot", "$BadClus",
                             "$Secure", "$UpCase", "$Extend"})
      EXPECT_NE(out.find(std::string(name) + "\n"), std::string::npos) << name;
    out = ShOut("ntfsfix -n " + Q(image), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Checking the alternate boot sector... OK"), std::string::npos) << out;
    // The upper-case table is on the volume.
    EXPECT_EQ(ShOut("ntfscat " + Q(image) + " '$UpCase' | md5sum"), ShOut("md5sum < " + Q(upcase)));
    // Removes the image so the sparse files of large sizes do not pile up between rows.
    unlink(image.c_str());
  }
}

// Unmounts an ntfs-3g mount even when the test stops early.
struct FuseMount {
  // The mount point passed to ntfs-3g.
  std::string folder;
  bool mounted = false;
  // Unmounting in the destructor means an ASSERT failing inside the mount block does not leave the
  // mount behind.
  ~FuseMount() {
    if (mounted) Unmount();
  }
  bool Unmount() {
    // Tries fusermount -u, then umount. If both fail, a lazy detach is made and the mount is
    // treated as gone; either way the call returns true.
    mounted = !(Sh("fusermount -u " + Q(folder)) == 0 || Sh("umount " + Q(folder)) == 0);
    if (mounted) umount2(folder.c_str(), MNT_DETACH), mounted = false;
    return true;
  }
};

TEST_F(Volume, NtfsTakesFilesThroughNtfs3g) {
  // ntfs-3g runs through FUSE, so without /dev/fuse the test is skipped rather than failed.
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  for (ULONGLONG size : {512ull << 20, 2ull << 30}) {  // the 2 GiB group has its MFT in two runs
    SCOPED_TRACE(size >> 20);
    const std::string image = dir + "/rw.img", folder = dir + "/mnt", data = dir + "/data.bin";
    ASSERT_EQ(Format(image, size, true), S_OK);
    ASSERT_EQ(Sh("mkdir -p " + Q(folder) + " && head -c 5000000 /dev/urandom > " + Q(data)), 0);
    {
      FuseMount m{folder};
      ASSERT_EQ(Sh("ntfs-3g " + Q(image) + " " + Q(folder)), 0);
      // Set only after ntfs-3g succeeded, so the destructor never unmounts a folder that was not
      // mounted.
      m.mounted = true;
      // More files than the MFT's first records hold, so that it grows.
      ASSERT_EQ(Sh("cp " + Q(data) + " " + Q(folder + "/data.bin") + " && mkdir " + Q(folder + "/sub") +
                   " && for i in $(seq 1 100); do echo file $i > " + Q(folder + "/sub") + "/f$i.txt; done"),
                0);
      // Unmounted before the image is checked, so everything ntfs-3g holds reaches the file first.
      m.Unmount();
    }
    int status = 0;
    std::string out = ShOut("ntfsfix -n " + Q(image), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(Sh("ntfscat " + Q(image) + " data.bin | cmp - " + Q(data)), 0);
    EXPECT_EQ(ShOut("ntfscat " + Q(image) + " sub/f77.txt"), "file 77\n");
    unlink(image.c_str());
  }
}

// ---- RAM disk --------------------------------------------------------------------------------

class RamDisk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(jxtest::LoadModuleEntry(), nullptr); }  // the formatter
  void TearDown() override {
    // Every disk must reach a count of zero when released, and no spill file may remain
    // afterwards.
    for (auto* disk : disks) EXPECT_EQ(disk->Release(), 0u);
    EXPECT_EQ(SpillFiles(), 0);
  }
  // Hosts outlive the disks, which are released first.
  jxtest::FakeHost& Host() { return hosts.emplace_back(); }
  // AddRef gives the fixture the reference that TearDown releases. A disk made with nullptr has no
  // host callback at all.
  NRAM::CRAMDisk* New(jxtest::FakeHost* h) {
    auto* disk = new NRAM::CRAMDisk;
    disk->AddRef();
    if (h) disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(h));
    disks.push_back(disk);
    return disk;
  }
  std::list<jxtest::FakeHost> hosts;
  std::vector<NRAM::CRAMDisk*> disks;
};

TEST_F(RamDisk, OpensOnlyAnEmptyPath) {
  jxtest::FakeHost& h = Host();
  h.qvtSize = 64ull << 20;
  NRAM::CRAMDisk* disk = New(&h);
  // Only an empty path opens a disk. A path is refused with E_INVALIDARG and reports nothing to
  // the host's errors.
  EXPECT_EQ(disk->Open(u"C:\\disk.img"), E_INVALIDARG);
  EXPECT_TRUE(h.errors.empty());
  // Without a host the same empty path gives E_POINTER.
  EXPECT_EQ(New(nullptr)->Open(u""), E_POINTER);
  EXPECT_EQ(disk->Open(u""), S_OK);
  void* p = nullptr;
  EXPECT_EQ(disk->QueryInterface(IID_IQVModuleNotify, &p), E_NOTIMPL);
  EXPECT_EQ(disk->QueryInterface(IID_IQVModulePartParserCallback, &p), E_NOTIMPL);
}

TEST_F(RamDisk, WithoutParametersA512MiBFat32Disk) {
  jxtest::FakeHost& h = Host();
  // With the parameter callback refused, the disk falls back to 512 MiB formatted as FAT32. Read
  // also takes a null count pointer.
  h.Refuse("IQVQvtGenerationCallback");
  NRAM::CRAMDisk* disk = New(&h);
  ASSERT_EQ(disk->Open(u""), S_OK);
  ULONGLONG length = 0;
  ASSERT_EQ(disk->GetLengthInfo(&length, sizeof length), S_OK);
  EXPECT_EQ(length, 512ull << 20);
  std::string sector(512, '\0');
  ASSERT_EQ(disk->Read(0, 512, sector.data(), nullptr), S_OK);
  EXPECT_EQ(sector.substr(3, 8), "MSDOS5.0");
}

TEST_F(RamDisk, FileSystemKinds) {
  struct Row {
    ULONG kind;
    ULONGLONG size;
    HRESULT hr;
    const char* oem;  // nullptr: sector 0 stays zeros
  } rows[] = {
      {1, 100ull << 20, S_OK, "MSDOS5.0"}, {7, 512ull << 20, S_OK, "NTFS    "}, {0, 64ull << 20, S_OK, nullptr},
      {4, 64ull << 20, S_OK, nullptr},     {7, 1000ull << 20, S_FALSE, nullptr}, {1, 60ull << 20, E_INVALIDARG, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(r.size));
    jxtest::FakeHost& h = Host();
    h.qvtSize = r.size;
    h.qvtFileSystem = r.kind;
    NRAM::CRAMDisk* disk = New(&h);
    ASSERT_EQ(disk->Open(u""), r.hr);
    if (r.hr != S_OK) continue;
    // Filled with 'x' so that a read that wrote nothing cannot pass for zeros.
    std::string sector(512, 'x');
    ASSERT_EQ(disk->Read(0, 512, sector.data(), nullptr), S_OK);
    // Kind 1 gives a FAT32 boot sector and kind 7 an NTFS one; kinds 0 and 4 leave sector 0 zeros.
    // The formatter's refusals, S_FALSE for 1000 MiB NTFS and E_INVALIDARG for 60 MiB FAT32, come
    // back from Open unchanged.
    if (r.oem) EXPECT_EQ(sector.substr(3, 8), r.oem);
    else EXPECT_EQ(sector, std::string(512, '\0'));
  }
}

TEST_F(RamDisk, Refusals) {
  struct Row {
    const char* label;
    ULONGLONG size;
    HRESULT qvtResult, memResult, hr;
  } rows[] = {
      {"size 0", 0, S_OK, S_OK, S_FALSE},
      {"parameters refused", 64ull << 20, E_ABORT, S_OK, S_FALSE},
      {"more than 0xA00000 chunks", (640ull << 30) + 1, S_OK, S_OK, S_FALSE},
      {"budget refused", 64ull << 20, S_OK, E_FAIL, E_FAIL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::FakeHost& h = Host();
    h.qvtSize = r.size;
    h.qvtResult = r.qvtResult;
    h.memCacheResult = r.memResult;
    EXPECT_EQ(New(&h)->Open(u""), r.hr);
  }
}

TEST_F(RamDisk, ChunksBeyondTheBudgetGoToAnOwnerOnlySpillFile) {
  jxtest::FakeHost& h = Host();
  h.qvtSize = 64ull << 20;
  h.qvtFileSystem = 0;
  // A 10 MiB memory budget on a 64 MiB disk with kind 0, so no formatter writes take chunks first.
  h.memCacheSize = 10ull << 20;
  NRAM::CRAMDisk* disk = New(&h);
  ASSERT_EQ(disk->Open(u""), S_OK);
  std::string zero(512, 'x');
  // An unwritten chunk reads back as zeros.
  ASSERT_EQ(disk->Read(20ull << 20, 512, zero.data(), nullptr), S_OK);
  EXPECT_EQ(zero, std::string(512, '\0'));
  // Ten slabs hold 160 chunks; the 161st goes to the file, later writes to the first 160 stay.
  auto pattern = [](ULONG chunk) { return Pattern(chunk * NRAM::kChunkSectors, NRAM::kChunkSectors, 3); };
  // Chunk c covers bytes c × 65536 up to the next chunk. Each chunk gets its own pattern, so a
  // misplaced chunk shows up on read-back.
  for (ULONG c = 0; c < 161; ++c) ASSERT_EQ(disk->Write(c * 65536ull, 65536, pattern(c).data(), nullptr), S_OK);
  EXPECT_EQ(disk->ChunksInMemory(), 160u);
  EXPECT_EQ(disk->ChunksInFile(), 1u);
  // Rewriting chunk 5, already in memory, stays in memory and does not add to the file count.
  ASSERT_EQ(disk->Write(5 * 65536ull, 65536, pattern(5).data(), nullptr), S_OK);
  EXPECT_EQ(disk->ChunksInFile(), 1u);
  const std::string spill = win::Utf16ToUtf8(disk->SpillPath());
  ASSERT_FALSE(spill.empty());
  // Drops the first two characters of the host-style path and turns backslashes into slashes, so
  // stat can find the file.
  std::string native = spill.substr(2);
  for (char& c : native)
    if (c == '\\') c = '/';
  struct stat st;
  ASSERT_EQ(stat(native.c_str(), &st), 0);
  // Owner read and write only, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (ULONG c : {0u, 5u, 159u, 160u}) {
    std::string back(65536, '\0');
    ASSERT_EQ(disk->Read(c * 65536ull, 65536, back.data(), nullptr), S_OK);
    EXPECT_EQ(back, pattern(c)) << c;
  }
  // A read across memory, file and nothing.
  std::string across(3 * 65536, '\0');
  // Chunk 159 is in memory, 160 is in the spill file and 161 was never written, so it reads as
  // zeros.
  ASSERT_EQ(disk->Read(159 * 65536ull, 3 * 65536, across.data(), nullptr), S_OK);
  EXPECT_EQ(across, pattern(159) + pattern(160) + std::string(65536, '\0'));
  EXPECT_EQ(SpillFiles(), 1);
  // Released here and dropped from the list so TearDown does not release it twice; the spill file
  // must be gone after the last release.
  EXPECT_EQ(disk->Release(), 0u);
  disks.clear();
  EXPECT_EQ(SpillFiles(), 0);
}

TEST_F(RamDisk, ASizeNotAWholeChunkTakesItsLastSector) {
  jxtest::FakeHost& h = Host();
  // 1000001 / 512 = 1953.1, so 1954 sectors = 1,000,448 bytes, which falls short of a whole chunk.
  h.qvtSize = 1000001;  // rounded up to 1,000,448 bytes
  NRAM::CRAMDisk* disk = New(&h);
  // Set after New but before Open, which is when the host's values are read.
  h.qvtFileSystem = 0;
  ASSERT_EQ(disk->Open(u""), S_OK);
  // The last sector starts at 999,936.
  const ULONGLONG last = 1000448 - 512;
  const std::string data = Pattern(last / 512, 1, 9);
  ASSERT_EQ(disk->Write(last, 512, data.data(), nullptr), S_OK);
  std::string back(512, '\0');
  ASSERT_EQ(disk->Read(last, 512, back.data(), nullptr), S_OK);
  EXPECT_EQ(back, data);
  // Past the end of the last chunk: refused, nothing indexed outside the store.
  EXPECT_EQ(disk->Write(1000448, 65536, std::string(65536, 'y').data(), nullptr), E_INVALIDARG);
}

}  // namespace
