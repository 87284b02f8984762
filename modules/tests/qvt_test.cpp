/*
 * Exercises an image module that presents a QVT file as a virtual disk. It covers new version 2
 * files, block allocation on first write, the version 1 and version 0 layouts, encryption,
 * cache-only images for odd or read-only files, and password change. The fixture drives each image
 * through a fake host, which supplies sizes, passwords and answers and records every error the
 * image reports. TableImage and Version0 build files byte by byte, so checks can compare raw file
 * bytes at fixed header offsets. TearDown requires every tracked image to release to a count of
 * zero and the spill folder to be empty.
 */
#include "fakehost.h"
#include "modtest.h"
#include "qvtimage.h"

#include <gtest/gtest.h>
#include <win/file.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace NQVModule;
using NQVT::CQVTImage;
using NQVT::kQvtMagic;

namespace {

namespace fs = std::filesystem;
// Sector size used by Sectors. Every QVT offset in these tests is a multiple of it.
constexpr ULONG kQvtSector = 512;
constexpr ULONGLONG kGiB = 1ull << 30;

// Reads a 4-byte field at byte `at` in host byte order, with no bounds check. The caller keeps `at
// + 4` inside the string.
ULONG U32(const std::string& s, size_t at) {
  ULONG v = 0;
  memcpy(&v, s.data() + at, 4);
  return v;
}
// Counterpart of U32: overwrites 4 bytes in place, so the string must already be long enough.
void PutU32(std::string* s, size_t at, ULONG v) { memcpy(s->data() + at, &v, 4); }
// Version 2 header check: CRC-32 of the first 512 bytes with the check field at offset 12 zeroed.
// The result can therefore be compared with, or stored into, that same field. Working on a copy
// leaves the caller's string untouched.
ULONG Crc(const std::string& header) {
  std::string h = header.substr(0, 512);
  PutU32(&h, 12, 0);
  return static_cast<ULONG>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), 512));
}
// Version 1 header check: the unsigned sum of header bytes 0..511, skipping 24..27, where
// TableImage stores the sum itself.
ULONG ByteSum(const std::string& header) {
  ULONG sum = 0;
  for (size_t i = 0; i < 512; ++i)
    if (i < 24 || i >= 28) sum += static_cast<unsigned char>(header[i]);
  return sum;
}

// Deterministic test data that differs by seed, by offset and by sector. Because 512 x 7 = 3584 is
// a multiple of 256, the first byte of sector n is seed + n. For seed 'a', byte 0 is 'a', byte 1
// is 'a' + 7 and byte 512 is 'a' + 1.
std::string Sectors(ULONG count, char seed) {
  std::string s(static_cast<size_t>(count) * kQvtSector, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 7 + i / kQvtSector);
  return s;
}

// Folder where cache-only images place their spill files. It is TMPDIR when set and non-empty,
// else /tmp, with /QVCache appended.
std::string QvtCacheFolder() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/QVCache";
}
// The error_code overload makes a missing folder give an empty list instead of throwing. TearDown
// treats that as "no spill files".
std::vector<std::string> QvtSpillFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(QvtCacheFolder(), ec)) names.push_back(e.path().string());
  return names;
}

// Throws if the file is missing. The callers only ask after a successful create or write.
ULONGLONG FileSize(const std::string& path) { return fs::file_size(path); }

// A hand-made version 1 or 2 file: header, table at 512, the given blocks in order.
struct TableImage {
  // Version 1 gets the byte sum at offset 24 and version 2 the CRC at offset 12. Any other value
  // gets no check field.
  ULONG version = 2;
  // Block size in bytes. The entry count below depends on it in whole 512-byte sectors.
  ULONG blockSize = 4096;
  // Byte offset of the table, stored at header offset 20. The file is sized so the table fits
  // wherever it is placed.
  ULONG tableOffset = 512;
  // Virtual disk size in sectors, stored at header offset 28.
  ULONG diskSectors = 64;
  std::vector<ULONG> table;  // whole padded table; filled with 0xFFFFFFFF when empty
  std::vector<std::pair<ULONG, std::string>> blocks;  // file sector, data
  // Lays out blocks first, then the header fields, then the table, and computes the check last, so
  // the check covers the final header. Header and table are written after the blocks and would
  // overwrite any block data placed below the table's end.
  std::string Build() const {
    // Only whole blocks get entries, so a partial tail block has none. A block size under 512
    // gives zero entries. With the defaults, 64 / (4096 / 512) = 8 entries and tableBytes = (32 +
    // 511) / 512 x 512 = 512.
    ULONG entries = blockSize >= 512 ? diskSectors / (blockSize / 512) : 0;
    ULONG tableBytes = (entries * 4 + 511) / 512 * 512;
    std::vector<ULONG> t = table;
    if (t.empty()) t.assign(tableBytes / 4, 0xFFFFFFFF);
    // The file must hold both a 512-byte header plus the table and the table at its own offset.
    // The larger of the two wins.
    std::string file(std::max<size_t>(512 + t.size() * 4, tableOffset + t.size() * 4), '\0');
    for (const auto& [sector, data] : blocks) {
      // A block placed past the current end grows the file with zeros, which also fills any gap
      // before it.
      if (file.size() < sector * 512ull + data.size()) file.resize(sector * 512ull + data.size(), '\0');
      memcpy(file.data() + sector * 512ull, data.data(), data.size());
    }
    PutU32(&file, 0, kQvtMagic);
    PutU32(&file, 4, version);
    PutU32(&file, 16, blockSize);
    PutU32(&file, 20, tableOffset);
    PutU32(&file, 28, diskSectors);
    // A supplied table is copied whole, padding included, so tests can plant entries beyond the
    // computed count.
    memcpy(file.data() + tableOffset, t.data(), t.size() * 4);
    if (version == 1) PutU32(&file, 24, ByteSum(file));
    if (version == 2) PutU32(&file, 12, Crc(file));
    // Padding to whole sectors comes after the check, so it never changes header bytes. Example: a
    // one-sector table plus 8-sector blocks at sectors 2 and 10 gives an 18-sector file.
    file.resize((file.size() + 511) / 512 * 512, '\0');
    return file;
  }
};

// Fixture shared by every test. `host` backs images made without a host of their own. `folder` is
// a fresh temporary directory. `images` holds each image NewImage made that Drop has not released.
struct Qvt : ::testing::Test {
  jxtest::FakeHost host;
  std::string folder = jxtest::MakeTempDir("qvt");
  std::vector<CQVTImage*> images;

  // Every test needs the module's entry to load first; without it the block cache the images use
  // is not set up.
  void SetUp() override { ASSERT_NE(jxtest::LoadModuleEntry(), nullptr); }  // for the block cache
  void TearDown() override {
    // Each tracked image must reach a count of zero, which shows that no other reference to it
    // remains at the end of a test.
    for (auto* image : images) EXPECT_EQ(image->Release(), 0u);
    // Spill files exist only while a cache-only image is open, so none may outlive the images
    // released just above.
    EXPECT_TRUE(QvtSpillFiles().empty());
  }
  // Returns an image holding one reference, wired to `h` or to the fixture's host. The host must
  // outlive the image, so an image on a local host is dropped before that host leaves scope.
  CQVTImage* NewImage(jxtest::FakeHost* h = nullptr) {
    auto* image = new CQVTImage;
    image->AddRef();
    image->SetCallback(static_cast<IQVArchiveBaseCallback*>(h ? h : &host));
    images.push_back(image);
    return image;
  }
  // Takes the image out of tracking before releasing it, so TearDown does not release it a second
  // time. The image must be one NewImage returned that is still tracked.
  void Drop(CQVTImage* image) {
    images.erase(std::find(images.begin(), images.end(), image));
    EXPECT_EQ(image->Release(), 0u);
  }
  // Every path the module sees is converted by jxtest::WinPath from a file name inside the
  // temporary folder.
  std::u16string Path(const std::string& name) { return jxtest::WinPath(folder + "/" + name); }
  // Creates an image and closes it.
  HRESULT Create(const std::string& name, ULONGLONG size, const std::u16string& password = u"",
                 ULONG fileSystem = 0, ULONG disposition = CREATE_ALWAYS) {
    // A local host keeps the creation's size, file system and password away from the fixture host
    // and its error list. The image is dropped before the host goes out of scope.
    jxtest::FakeHost h;
    h.qvtSize = size;
    h.qvtFileSystem = fileSystem;
    h.password = password;
    CQVTImage* image = NewImage(&h);
    // With the default fileSystem of 0 the disk stays unformatted (see UnformattedNewImage), so
    // the file is only header plus table.
    HRESULT hr = image->CreateImage(Path(name).c_str(), disposition);
    Drop(image);
    return hr;
  }
  // Opens a file with a fresh image on the fixture's host.
  CQVTImage* OpenImage(const std::string& name, HRESULT* result) {
    // Uses the fixture host, so reported errors land in host.errors. The image stays tracked even
    // when Open fails, and TearDown releases it if the test does not drop it.
    CQVTImage* image = NewImage();
    *result = image->Open(Path(name).c_str());
    return image;
  }
  std::string ReadDisk(CQVTImage* image, ULONGLONG offset, ULONG length) {
    // Prefilled with 0xCC so any byte Read did not fill shows up in a comparison. A read that
    // fails the S_OK check still returns the buffer.
    std::string out(length, '\xCC');
    ULONG done = 0;
    EXPECT_EQ(image->Read(offset, length, out.data(), &done), S_OK);
    return out;
  }
  // Returns the HRESULT rather than asserting, since several tests expect write failures.
  HRESULT WriteDisk(CQVTImage* image, ULONGLONG offset, const std::string& data) {
    ULONG done = 0;
    return image->Write(offset, static_cast<ULONG>(data.size()), data.data(), &done);
  }
};

// ---- New files ------------------------------------------------------------------------

TEST_F(Qvt, NewImageLayout) {
  // diskSectors is the header's disk size, rounded up to whole 512 KiB blocks (1024 sectors).
  // tableSectors is one entry of 4 bytes per block, rounded up to sectors. For 1 GiB + 1 byte:
  // 2049 blocks, 2049 x 1024 = 2098176 sectors, and 2049 x 4 = 8196 bytes give 17 table sectors.
  // For 2 TiB - 512, rounding to a block would reach 2^32 sectors, so the count stays 0xFFFFFFFF.
  struct Row {
    const char* label;
    ULONGLONG size;
    ULONG diskSectors, tableSectors;
  } rows[] = {
      {"1 GiB", kGiB, 2097152, 16},
      // The disk is whole 512 KiB blocks, so that the end of a volume on it is writable.
      {"1 GiB and one byte", kGiB + 1, 2098176, 17},
      {"one block and a half", 0x80000 + 0x40000, 2048, 1},
      {"smaller than a block", 1000, 1024, 1},
      // Past 32-bit sector numbers only the sector rounding is left.
      {"2 TiB - 512", (1ull << 41) - 512, 0xFFFFFFFF, 32768},
      {"2 TiB - 512 KiB - 1", (1ull << 41) - 0x80001, 0xFFFFFC00, 32768},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(Create("new.qvt", r.size), S_OK);
    std::string file = jxtest::ReadFile(folder + "/new.qvt");
    // A new file is only the header and the table. No block is allocated until the first write.
    ASSERT_EQ(file.size(), 512ull * (1 + r.tableSectors));
    EXPECT_EQ(U32(file, 0), kQvtMagic);
    EXPECT_EQ(U32(file, 4), 2u);
    // Offset 8 holds the flags. An encrypted file has 1 here, as EncryptedImageRoundTrip checks.
    EXPECT_EQ(U32(file, 8), 0u);
    EXPECT_EQ(U32(file, 12), Crc(file));
    // Every new file uses 512 KiB blocks. Offset 20 holds the table's byte offset, just after the
    // header.
    EXPECT_EQ(U32(file, 16), 0x80000u);
    EXPECT_EQ(U32(file, 20), 512u);
    // Offset 24 is the version 1 byte-sum slot, which is unused in version 2.
    EXPECT_EQ(U32(file, 24), 0u);
    EXPECT_EQ(U32(file, 28), r.diskSectors);
    // Bytes 32..511 stay zero without a password. Encrypted files keep the salt and key block
    // there.
    EXPECT_EQ(file.substr(32, 480), std::string(480, '\0'));
    // Every entry, padding included, is 0xFFFFFFFF, meaning the block has never been written.
    EXPECT_EQ(file.substr(512), std::string(512ull * r.tableSectors, '\xFF'));
  }
}

// Each refusal returns S_FALSE and must leave no file behind. 2 TiB would need 2^32 sectors, one
// more than the 32-bit disk-size field holds. Size 0, a cancelling host (qvtResult E_ABORT) and a
// host without the generation interface are also refused.
TEST_F(Qvt, CreateImageRefusals) {
  struct Row {
    const char* label;
    ULONGLONG size;
    HRESULT hostResult;
    bool noInterface;
    HRESULT hr;
  } rows[] = {
      {"2 TiB", 1ull << 41, S_OK, false, S_FALSE},
      {"size 0", 0, S_OK, false, S_FALSE},
      {"host cancels", kGiB, E_ABORT, false, S_FALSE},
      {"host without the interface", kGiB, S_OK, true, S_FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::FakeHost h;
    h.qvtSize = r.size;
    h.qvtResult = r.hostResult;
    // The fake host answers QueryInterface for that interface with a refusal, so the image cannot
    // ask for the size at all.
    if (r.noInterface) h.Refuse("IQVQvtGenerationCallback");
    CQVTImage* image = NewImage(&h);
    EXPECT_EQ(image->CreateImage(Path("refused.qvt").c_str(), CREATE_ALWAYS), r.hr);
    EXPECT_FALSE(fs::exists(folder + "/refused.qvt"));
    Drop(image);
  }
  CQVTImage* image = NewImage();
  // Null and empty paths are rejected before the host is asked anything.
  EXPECT_EQ(image->CreateImage(nullptr, CREATE_ALWAYS), E_INVALIDARG);
  EXPECT_EQ(image->CreateImage(u"", CREATE_ALWAYS), E_INVALIDARG);
  // An existing file with CREATE_NEW: the system error, and the file is left alone.
  jxtest::WriteFile(folder + "/exists.qvt", "keep");
  // The system error comes back as HRESULT_FROM_WIN32, unlike Open, which reports the bare system
  // number to the host.
  EXPECT_EQ(Create("exists.qvt", kGiB, u"", 0, CREATE_NEW), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(jxtest::ReadFile(folder + "/exists.qvt"), "keep");
}

TEST_F(Qvt, NewImagesAreFormatted) {
  // FAT32 and NTFS go through the volume formatter; the boot sector says which.
  struct Row {
    // Type 1 leads to a FAT32 boot sector and type 7 to NTFS. The odd 100000000-byte size checks
    // rounding before formatting.
    ULONG fileSystem;
    ULONGLONG size;
    const char* oem;
  } rows[] = {{1, kGiB, "MSDOS5.0"}, {7, kGiB, "NTFS    "}, {1, 100000000, "MSDOS5.0"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    jxtest::FakeHost h;
    h.qvtSize = r.size;
    h.qvtFileSystem = r.fileSystem;
    CQVTImage* image = NewImage(&h);
    ASSERT_EQ(image->CreateImage(Path("fmt.qvt").c_str(), CREATE_ALWAYS), S_OK);
    // A formatted image is left open after CreateImage, so its boot sector is readable at once.
    EXPECT_EQ(image->IsOpen(), 1u);
    // Bytes 3..10 of the boot sector hold the name the formatter wrote.
    EXPECT_EQ(ReadDisk(image, 0, 512).substr(3, 8), r.oem);
    Drop(image);
  }
  // The odd size was formatted over whole blocks: 191 blocks of 512 KiB.
  std::string file = jxtest::ReadFile(folder + "/fmt.qvt");
  // Every row writes fmt.qvt, and the last row is the odd size, so this file is that one.
  // 100000000 / 524288 is about 190.7, rounded up to 191 blocks of 1024 sectors.
  EXPECT_EQ(U32(file, 28), 191u * 1024);
}

TEST_F(Qvt, UnformattedNewImage) {
  // Any other file system leaves the disk unformatted and the object not open.
  jxtest::FakeHost h;
  h.qvtSize = kGiB;
  h.qvtFileSystem = 4;
  CQVTImage* image = NewImage(&h);
  // Type 4 is neither 1 nor 7. Creation succeeds, but IsOpen reports 0.
  EXPECT_EQ(image->CreateImage(Path("raw.qvt").c_str(), CREATE_ALWAYS), S_OK);
  EXPECT_EQ(image->IsOpen(), 0u);
  char buf[512];
  // Reading a closed image fails with E_FAIL. A null count pointer is accepted.
  EXPECT_EQ(image->Read(0, 512, buf, nullptr), E_FAIL);
  Drop(image);  // before its host goes
}

// Uses the module only through COM: the entry function, QueryInterface and reference counts. These
// objects are not tracked in `images`, so every reference is released by hand. The counts checked
// show that the create interface holds the object alone once the first pointer goes.
TEST_F(Qvt, ThroughTheLibraryEntry) {
  auto entry = jxtest::LoadModuleEntry();
  IUnknown* object = nullptr;
  ASSERT_EQ(entry(&CLSID_QVQvtImage, reinterpret_cast<void**>(&object)), S_OK);
  IQVModuleArchiveCreate* create = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IQVModuleArchiveCreate, reinterpret_cast<void**>(&create)), S_OK);
  EXPECT_EQ(object->Release(), 1u);
  IQVModuleCallback* cb = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb)), S_OK);
  // The size is set on the fixture host, which the created object uses for the generation
  // question.
  host.qvtSize = 8 << 20;
  cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  cb->Release();
  EXPECT_EQ(create->CreateImage(Path("entry.qvt").c_str(), CREATE_NEW), S_OK);
  EXPECT_EQ(create->Release(), 0u);
  IQVModuleBase* base = nullptr;
  ASSERT_EQ(entry(&CLSID_QVQvtImage, reinterpret_cast<void**>(&base)), S_OK);
  // Its result is not checked. The earlier QueryInterface on the same class already proved the
  // callback interface is there.
  base->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  cb->Release();
  EXPECT_EQ(base->Open(Path("entry.qvt").c_str()), S_OK);
  IQVModuleDiskImage* disk = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_IQVModuleDiskImage, reinterpret_cast<void**>(&disk)), S_OK);
  std::string data = Sectors(2, 'q'), back(1024, '\0');
  ULONG done = 0;
  // The 8 MiB image was created unformatted, so offset 4096 falls in a never-written block. The
  // write allocates that block, and the read returns the same bytes.
  EXPECT_EQ(disk->Write(4096, 1024, data.data(), &done), S_OK);
  EXPECT_EQ(disk->Read(4096, 1024, back.data(), &done), S_OK);
  EXPECT_EQ(back, data);
  disk->Release();
  EXPECT_EQ(base->Release(), 0u);
}

TEST_F(Qvt, QueryInterfaceTable) {
  CQVTImage* image = NewImage();
  struct Row {
    const char* label;
    const IID* iid;
    HRESULT hr;
  } rows[] = {{"IUnknown", &IID_IUnknown, S_OK},
              {"disk image", &IID_IQVModuleDiskImage, S_OK},
              {"cache source", &IID_IQVModuleMemManagerCallback, S_OK},
              {"base", &IID_IQVModuleBase, S_OK},
              {"callback", &IID_IQVModuleCallback, S_OK},
              {"create", &IID_IQVModuleArchiveCreate, S_OK},
              {"disk control", &IID_IQVModuleDiskIOControl, S_OK},
              {"modify", &IID_IQVModuleModifyQVT, S_OK},
              {"notify", &IID_IQVModuleNotify, S_OK},
              {"partition parser callback", &IID_IQVModulePartParserCallback, E_NOTIMPL},
              {"cache", &IID_IQVModuleMemManager, E_NOTIMPL}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Preset to a non-null value, so a refused interface is seen to clear the output to null.
    void* out = reinterpret_cast<void*>(0xdeadf00d);
    EXPECT_EQ(image->QueryInterface(*r.iid, &out), r.hr);
    if (r.hr == S_OK) {
      // Each granted reference is released at once, so TearDown's count of zero still holds.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// ---- Blocks --------------------------------------------------------------------------------

TEST_F(Qvt, FirstWriteAppendsExactlyOneBlock) {
  // A 1 GiB file starts at 17 sectors: 1 header sector and 16 table sectors.
  ASSERT_EQ(Create("disk.qvt", kGiB), S_OK);
  std::string path = folder + "/disk.qvt";
  HRESULT hr;
  CQVTImage* image = OpenImage("disk.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  // A freshly created, well-formed file is written in place, not held in the cache.
  EXPECT_EQ(image->CacheOnly(), 0u);
  EXPECT_TRUE(host.errors.empty());
  // Reading a never-written block: zeros, and the file does not grow.
  EXPECT_EQ(ReadDisk(image, 5 * 0x80000ull, 0x80000), std::string(0x80000, '\0'));
  EXPECT_EQ(FileSize(path), 17u * 512);
  // `entry` is the file sector where the block should be stored. Blocks are appended in
  // first-write order, 1024 sectors apart: block 5 at 17, block 0 at 17 + 1024, and the last block
  // (2047) at 17 + 2048. Writing block 5 again reuses sector 17.
  struct Row {
    const char* label;
    ULONGLONG offset;
    ULONG block;
    ULONG entry;
  } rows[] = {
      {"block 5", 5 * 0x80000ull + 3 * 512, 5, 17},
      {"block 0", 512, 0, 17 + 1024},
      {"block 5 again", 5 * 0x80000ull, 5, 17},
      {"last block", kGiB - 512, 2047, 17 + 2048},
  };
  ULONGLONG expectSize = 17 * 512;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A block is new exactly when its expected sector is the current end of the file. Only then
    // does the file grow by one block.
    bool fresh = r.entry * 512ull == expectSize;
    ASSERT_EQ(WriteDisk(image, r.offset, Sectors(1, static_cast<char>(r.block))), S_OK);
    if (fresh) expectSize += 0x80000;
    EXPECT_EQ(FileSize(path), expectSize);
    std::string file = jxtest::ReadFile(path);
    // Entry n of the table sits at byte 512 + 4n.
    EXPECT_EQ(U32(file, 512 + 4 * r.block), r.entry);
    // Data lands at the block's file sector plus its offset inside the block. For block 5, offset
    // 1536 gives file byte 17 x 512 + 1536.
    EXPECT_EQ(file.substr(r.entry * 512ull + (r.offset % 0x80000), 512), Sectors(1, static_cast<char>(r.block)));
    if (fresh) {  // the rest of a new block holds zeros
      std::string block = file.substr(r.entry * 512ull, 0x80000);
      // Zeroing the sector just written makes the whole block compare equal to zeros, leaving only
      // untouched bytes to check.
      block.replace(r.offset % 0x80000, 512, 512, '\0');
      EXPECT_EQ(block, std::string(0x80000, '\0'));
    }
  }
  // New plain blocks are holes in the file but for the sectors written: three blocks allocated,
  // far less than one block's bytes on disk.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Three blocks (1.5 MiB) were appended, yet the file occupies less than one block on disk, so
  // unwritten parts are holes.
  EXPECT_LT(static_cast<ULONGLONG>(st.st_blocks) * 512, 0x80000ull);
  // A run across a block boundary allocates the next block.
  std::string run = Sectors(4, 'r');
  // The four sectors start 1024 bytes before block 9: two fall in block 8 and two in block 9,
  // allocating both.
  ASSERT_EQ(WriteDisk(image, 0x80000ull * 9 - 1024, run), S_OK);
  EXPECT_EQ(ReadDisk(image, 0x80000ull * 9 - 1024, 2048), run);
  Drop(image);
  image = OpenImage("disk.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  // Reopening reports no layout warning, so entries appended this way follow the expected layout.
  EXPECT_TRUE(host.errors.empty());  // the layout is right
  EXPECT_EQ(ReadDisk(image, 5 * 0x80000ull + 3 * 512, 512), Sectors(1, 5));
  EXPECT_EQ(ReadDisk(image, 512, 512), Sectors(1, 0));
  // Block 0 was allocated by a write at offset 512, so its first sector stays zero.
  EXPECT_EQ(ReadDisk(image, 0, 512), std::string(512, '\0'));
  EXPECT_EQ(ReadDisk(image, 0x80000ull * 9 - 1024, 2048), run);
}

// Opening offers one partition to the host, with a class taken from the first 11 bytes of disk
// sector 0. The rows vary only the second byte and the name. The same FAT16 layout gives class 4
// with one name and 0 with another.
TEST_F(Qvt, VolumeClassOfSectorZero) {
  struct Row {
    const char* label;
    std::string head;
    ULONG fsClass;
  } rows[] = {
      {"NTFS", std::string("\xEB\x52\x90NTFS    ", 11), 7},
      {"FAT32 MSDOS5.0", std::string("\xEB\x58\x90MSDOS5.0", 11), 1},
      {"FAT32 MSWIN4.1", std::string("\xEB\x58\x90MSWIN4.1", 11), 1},
      {"FAT16", std::string("\xEB\x3C\x90MSDOS5.0", 11), 4},
      {"FAT16 other name", std::string("\xEB\x3C\x90MSWIN4.1", 11), 0},
      {"blank", std::string(11, '\0'), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TableImage t;
    std::string block(4096, '\0');
    memcpy(block.data(), r.head.data(), r.head.size());
    // Default TableImage geometry: 64 sectors in 4096-byte blocks. Entry 0 points to sector 2,
    // right after the header and the one-sector table, so disk sector 0 is the first sector of the
    // planted block.
    t.table = std::vector<ULONG>(128, 0xFFFFFFFF);
    t.table[0] = 2;
    t.blocks = {{2, block}};
    jxtest::WriteFile(folder + "/class.qvt", t.Build());
    jxtest::FakeHost h;
    CQVTImage* image = NewImage(&h);
    ASSERT_EQ(image->Open(Path("class.qvt").c_str()), S_OK);
    ASSERT_EQ(h.offeredPartitions.size(), 1u);
    EXPECT_EQ(h.offeredPartitions[0].fsClass, r.fsClass);
    // The partition size is the whole disk: 64 sectors of 512 bytes.
    EXPECT_EQ(h.offeredPartitions[0].sizeBytes, 64u * 512);
    Drop(image);
  }
}

// ---- Versions 1 and 0 ------------------------------------------------------------------

TEST_F(Qvt, Version1ReadsAndWrites) {
  // Version 1 with 4096-byte blocks. Entry 0 points to file sector 2 and entry 3 to sector 10, so
  // the file ends at sector 18.
  TableImage t;
  t.version = 1;
  t.table = std::vector<ULONG>(128, 0xFFFFFFFF);
  t.table[0] = 2;
  t.table[3] = 10;
  t.blocks = {{2, Sectors(8, 'a')}, {10, Sectors(8, 'd')}};
  std::string original = t.Build();
  jxtest::WriteFile(folder + "/v1.qvt", original);
  HRESULT hr;
  CQVTImage* image = OpenImage("v1.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(host.errors.empty());
  std::string expect(64 * 512, '\0');
  expect.replace(0, 4096, Sectors(8, 'a'));
  expect.replace(3 * 4096, 4096, Sectors(8, 'd'));
  EXPECT_EQ(ReadDisk(image, 0, 64 * 512), expect);
  // A write into block 5 appends it at sector 18 and stores the plain entry.
  ASSERT_EQ(WriteDisk(image, 5 * 4096 + 512, Sectors(2, 'x')), S_OK);
  expect.replace(5 * 4096 + 512, 1024, Sectors(2, 'x'));
  std::string file = jxtest::ReadFile(folder + "/v1.qvt");
  EXPECT_EQ(file.size(), 26u * 512);
  EXPECT_EQ(U32(file, 512 + 20), 18u);
  // In version 1 a write updates the table but not the header or its byte sum.
  EXPECT_EQ(file.substr(0, 512), original.substr(0, 512));  // the header stays as it was
  Drop(image);
  image = OpenImage("v1.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(ReadDisk(image, 0, 64 * 512), expect);
  // A wrong byte sum.
  std::string bad = original;
  // Byte 300 is inside the summed range, so the stored sum no longer matches.
  bad[300] = 1;
  jxtest::WriteFile(folder + "/bad1.qvt", bad);
  host.errors.clear();
  // This image stays tracked, and TearDown releases it.
  OpenImage("bad1.qvt", &hr);
  EXPECT_EQ(hr, E_ABORT);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], ERR_QVT_HEADER_INVALID);
}

// A version 0 file: header area of `areaSectors`, extents, data after it.
std::string Version0(ULONG areaSectors, ULONG diskSectors, const std::vector<std::array<ULONG, 3>>& extents,
                     ULONG fileSectors, char seed) {
  // Fills the file with pattern data, then zeros the header area. The zeros after the last record
  // end the list, so no explicit end record is written. The min keeps the memset inside the file
  // when the area is larger than the file.
  std::string file = Sectors(fileSectors, seed);
  memset(file.data(), 0, std::min(areaSectors, fileSectors) * 512ull);
  PutU32(&file, 0, kQvtMagic);
  PutU32(&file, 4, 0);
  PutU32(&file, 16, areaSectors);
  PutU32(&file, 24, fileSectors);
  PutU32(&file, 28, diskSectors);
  // Records start at byte 64, 12 bytes each: disk sector, sector count, file sector. Nothing
  // checks that they fit in the header area.
  size_t at = 64;
  for (const auto& e : extents) {
    PutU32(&file, at, e[0]);
    PutU32(&file, at + 4, e[1]);
    PutU32(&file, at + 8, e[2]);
    at += 12;
  }
  return file;
}

TEST_F(Qvt, Version0ReadsAndWrites) {
  // Extents map disk 10..13 to file 2..5 and disk 50..51 to file 6..7, in an 8-sector file with a
  // 2-sector header area.
  std::string original = Version0(2, 100, {{10, 4, 2}, {50, 2, 6}}, 8, 'v');
  jxtest::WriteFile(folder + "/v0.qvt", original);
  HRESULT hr;
  CQVTImage* image = OpenImage("v0.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  std::string expect(100 * 512, '\0');
  expect.replace(10 * 512, 4 * 512, original.substr(2 * 512, 4 * 512));
  expect.replace(50 * 512, 2 * 512, original.substr(6 * 512, 2 * 512));
  EXPECT_EQ(ReadDisk(image, 0, 100 * 512), expect);
  // Sectors 12..15: 12 and 13 in place, 14 and 15 appended as a new extent.
  std::string data = Sectors(4, 'w');
  // Disk sectors 12 and 13 map to file sectors 4 and 5. Sectors 14 and 15 have no extent, so they
  // go to file sectors 8 and 9.
  ASSERT_EQ(WriteDisk(image, 12 * 512, data), S_OK);
  expect.replace(12 * 512, 4 * 512, data);
  std::string file = jxtest::ReadFile(folder + "/v0.qvt");
  ASSERT_EQ(file.size(), 10u * 512);
  EXPECT_EQ(file.substr(4 * 512, 1024), data.substr(0, 1024));
  EXPECT_EQ(file.substr(8 * 512, 1024), data.substr(1024));
  EXPECT_EQ(U32(file, 24), 10u);  // file length in sectors
  // The third record starts at 64 + 2 x 12 = 88 and holds disk 14, count 2, file 8. Byte 104 is
  // the count field of the record after it.
  EXPECT_EQ(U32(file, 88), 14u);  // the new record
  EXPECT_EQ(U32(file, 92), 2u);
  EXPECT_EQ(U32(file, 96), 8u);
  EXPECT_EQ(U32(file, 104), 0u);  // and the end record after it
  Drop(image);
  image = OpenImage("v0.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(ReadDisk(image, 0, 100 * 512), expect);
}

TEST_F(Qvt, Version0HeaderAreaGrows) {
  // 36 one-sector extents fill the one-sector header area up to byte 496: one more record and
  // the end record no longer fit, so the extent right after the area (file sector 1) moves.
  std::vector<std::array<ULONG, 3>> extents;
  // Records fill bytes 64..495 (36 x 12 = 432). Extent i maps disk 2i to file sector 1 + i, so
  // file sector 1 holds disk sector 0.
  for (ULONG i = 0; i < 36; ++i) extents.push_back({2 * i, 1, 1 + i});
  std::string original = Version0(1, 200, extents, 37, 'g');
  jxtest::WriteFile(folder + "/grow.qvt", original);
  HRESULT hr;
  CQVTImage* image = OpenImage("grow.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  std::string expect(200 * 512, '\0');
  for (ULONG i = 0; i < 36; ++i) expect.replace(2 * i * 512, 512, original.substr((1 + i) * 512, 512));
  EXPECT_EQ(ReadDisk(image, 0, 200 * 512), expect);
  std::string data = Sectors(1, 'n');
  // Disk sector 150 has no extent. Its data is appended at file sector 37, and the sector 1 it
  // displaces is copied to 38.
  ASSERT_EQ(WriteDisk(image, 150 * 512, data), S_OK);
  expect.replace(150 * 512, 512, data);
  std::string file = jxtest::ReadFile(folder + "/grow.qvt");
  ASSERT_EQ(file.size(), 39u * 512);
  EXPECT_EQ(U32(file, 16), 2u);                                // header area now two sectors
  EXPECT_EQ(U32(file, 24), 39u);                               // file length
  // The first record's file sector now names the copy at sector 38.
  EXPECT_EQ(U32(file, 64 + 8), 38u);                           // the moved extent
  EXPECT_EQ(file.substr(38 * 512, 512), original.substr(512, 512));
  // The new record starts where the area used to end: disk 150 at 496, count at 500, file sector
  // 37 at 504.
  EXPECT_EQ(U32(file, 496), 150u);                             // the new record
  EXPECT_EQ(U32(file, 504), 37u);
  // File sector 1 is now the second sector of the header area. Past the last 8 bytes of the record
  // list it holds zeros, not the old copied data.
  EXPECT_EQ(file.substr(512 + 8, 504), std::string(504, '\0'));  // old place zeroed (after the records)
  EXPECT_EQ(ReadDisk(image, 0, 200 * 512), expect);
  Drop(image);
  image = OpenImage("grow.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(ReadDisk(image, 0, 200 * 512), expect);
}

TEST_F(Qvt, Version0WithoutAnExtentToTakeOver) {
  std::vector<std::array<ULONG, 3>> extents;
  // Extents start at file sector 2, so no extent occupies the sector right after the header area.
  for (ULONG i = 0; i < 36; ++i) extents.push_back({2 * i, 1, 2 + i});  // sector 1 is unused
  jxtest::WriteFile(folder + "/full.qvt", Version0(1, 200, extents, 38, 'f'));
  HRESULT hr;
  CQVTImage* image = OpenImage("full.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  std::string before = jxtest::ReadFile(folder + "/full.qvt");
  // The area cannot grow without moving an extent, so the write is refused with S_FALSE.
  EXPECT_EQ(WriteDisk(image, 150 * 512, Sectors(1, 'n')), S_FALSE);
  std::string after = jxtest::ReadFile(folder + "/full.qvt");
  EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));  // no record points at the new data
}

TEST_F(Qvt, DamagedVersion0IsRefused) {
  std::vector<std::array<ULONG, 3>> full;
  // 37 records end at byte 64 + 444 = 508, leaving no room for a 12-byte end record.
  for (ULONG i = 0; i < 37; ++i) full.push_back({i, 1, 1});  // fills the area without an end record
  struct Row {
    const char* label;
    std::string file;
  } rows[] = {
      {"extent past the end of the file", Version0(2, 100, {{10, 4, 6}}, 8, 'd')},
      {"extent inside the header area", Version0(2, 100, {{10, 4, 1}}, 8, 'd')},
      {"extent past the end of the disk", Version0(2, 100, {{98, 4, 2}}, 8, 'd')},
      {"no end record", Version0(1, 100, full, 8, 'd')},
      {"header area of 0 sectors", Version0(0, 100, {}, 8, 'd')},
      {"header area past the end of the file", Version0(9, 100, {}, 8, 'd')},
      {"disk of 0 sectors", Version0(2, 0, {}, 8, 'd')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::WriteFile(folder + "/bad0.qvt", r.file);
    jxtest::FakeHost h;
    CQVTImage* image = NewImage(&h);
    EXPECT_EQ(image->Open(Path("bad0.qvt").c_str()), E_ABORT);
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], ERR_QVT_HEADER_INVALID);
    Drop(image);
  }
}

TEST_F(Qvt, SeveralThreadsOnOneEncryptedImage) {
  // 32 MiB is 64 blocks, so the table fits in one sector. The password makes every block go
  // through encryption.
  ASSERT_EQ(Create("mt.qvt", 32 << 20, u"threads"), S_OK);
  host.password = u"threads";
  HRESULT hr;
  CQVTImage* image = OpenImage("mt.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread owns every fourth 64 KiB run; runs share blocks with the other threads.
        ULONGLONG at = (static_cast<ULONGLONG>(i) * 4 + t) * 65536;
        std::string data = Sectors(128, static_cast<char>(t * 40 + i));
        std::string back(data.size(), '\0');
        ULONG done = 0;
        // Failures are counted in an atomic, because gtest assertions are not used from these
        // threads.
        if (image->Write(at, static_cast<ULONG>(data.size()), data.data(), &done) != S_OK) ++failures;
        if (image->Read(at, static_cast<ULONG>(back.size()), back.data(), &done) != S_OK || back != data) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  Drop(image);
  image = OpenImage("mt.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  // After reopening, every run must still hold its thread's data, so concurrent table updates lost
  // no block.
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(ReadDisk(image, (static_cast<ULONGLONG>(i) * 4 + t) * 65536, 65536),
                Sectors(128, static_cast<char>(t * 40 + i)));
  // 40 x 4 x 64 KiB = 10 MiB: exactly 20 blocks after the header and the table.
  EXPECT_EQ(FileSize(folder + "/mt.qvt"), 512u * 2 + 20 * 0x80000);
}

// Large reads cross blocks stored in and out of disk order and never-written blocks; sequential
// ones are read ahead, and a write into the range read ahead shows in the next read.
TEST_F(Qvt, LargeReadsAcrossBlocksAndAfterWrites) {
  // 8 MiB with 512 KiB blocks is 16 blocks. Each pass recreates big.qvt with CREATE_ALWAYS, so the
  // encrypted pass starts from an empty file.
  constexpr ULONG kBlock = 0x80000;
  constexpr ULONG kDisk = 8 << 20;
  for (const char16_t* password : {u"", u"ahead"}) {
    SCOPED_TRACE(password[0] ? "encrypted" : "plain");
    ASSERT_EQ(Create("big.qvt", kDisk, password), S_OK);
    // Reset every pass, so the plain pass opens with an empty password.
    host.password = password;
    HRESULT hr;
    CQVTImage* image = OpenImage("big.qvt", &hr);
    ASSERT_EQ(hr, S_OK);
    std::string expected(kDisk, '\0');
    // Every sector different, so that a piece read from the wrong place shows.
    auto fill = [&](ULONGLONG at, ULONG length, int seed) {
      std::string data(length, '\0');
      for (ULONG i = 0; i < length; i += 4) {
        // Every word in a sector gets the same value: the sector number times a constant, plus the
        // seed. The 4096-byte patch writes below also vary the seed.
        ULONG v = static_cast<ULONG>((at + i) / 512 * 2654435761u + seed);
        memcpy(&data[i], &v, 4);
      }
      ASSERT_EQ(WriteDisk(image, at, data), S_OK);
      expected.replace(at, length, data);
    };
    // Blocks 3, 1, 2 land one after another in the file: 1 and 2 are adjacent there too, 3 before
    // them; blocks 0, 4 and 6 stay unwritten.
    for (ULONG block : {3u, 1u, 2u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) fill(block * kBlock, kBlock, 1);
    struct Range {
      ULONGLONG at;
      ULONG length;
    };
    // Whole disk. Blocks 0..3 starting halfway into block 0. The end of block 2 through blocks 3
    // and 4 into the start of block 5. EXPECT_TRUE on == keeps a failure from printing megabyte
    // strings.
    for (Range r : {Range{0, kDisk}, Range{kBlock / 2, 3 * kBlock}, Range{3 * kBlock - 4096, 2 * kBlock + 8192}}) {
      SCOPED_TRACE(r.at);
      EXPECT_TRUE(ReadDisk(image, r.at, r.length) == expected.substr(r.at, r.length));
    }
    // Sequential 1 MiB reads; after each, a write into the next MiB (which is being read ahead).
    for (ULONG at = 0; at < kDisk; at += 1 << 20) {
      SCOPED_TRACE(at);
      EXPECT_TRUE(ReadDisk(image, at, 1 << 20) == expected.substr(at, 1 << 20));
      // Each patch lands 8 KiB into the next MiB, inside the range just read ahead. It is recorded
      // in `expected` so the next read must return it.
      if (at + (1 << 20) < kDisk) fill(at + (1 << 20) + 8192, 4096, static_cast<int>(at));
    }
    Drop(image);
    image = OpenImage("big.qvt", &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(ReadDisk(image, 0, kDisk) == expected);
    // Both images are dropped inside the loop, so the next pass can recreate the file and TearDown
    // finds no image left.
    Drop(image);
  }
}

// ---- Damaged and foreign files -----------------------------------------------------------

TEST_F(Qvt, HeaderChecks) {
  // A real 64 MiB file is copied into each row, and each row changes one thing.
  ASSERT_EQ(Create("good.qvt", 64 << 20), S_OK);
  const std::string good = jxtest::ReadFile(folder + "/good.qvt");
  struct Row {
    const char* label;
    std::string file;
    HRESULT hr;
    // Rows with a value here expect exactly that one error on the host. Rows with 0 expect none.
    HRESULT reported;  // 0: nothing reported
  } rows[] = {
      {"flags changed", good, E_ABORT, ERR_QVT_HEADER_INVALID},
      {"crc changed", good, E_ABORT, ERR_QVT_HEADER_INVALID},
      {"block size changed", good, E_ABORT, ERR_QVT_HEADER_INVALID},
      {"salt changed", good, E_ABORT, ERR_QVT_HEADER_INVALID},
      {"last byte changed", good, E_ABORT, ERR_QVT_HEADER_INVALID},
      {"version 3", good, E_ABORT, ERR_QVT_VER_NOT_SUPPORT},
      {"wrong magic", good, S_FALSE, 0},
      {"size not a multiple of 512", good + "x", S_FALSE, 0},
      {"shorter than a header", good.substr(0, 0), S_FALSE, 0},
  };
  // Bytes 8, 13, 17, 40 and 511 all lie in the CRC-covered header, so each flip breaks the check.
  rows[0].file[8] ^= 4;
  rows[1].file[13] ^= 1;
  rows[2].file[17] ^= 0x10;
  rows[3].file[40] ^= 0x80;
  rows[4].file[511] ^= 1;
  // Version 3 gets a recomputed CRC, so only the version is wrong.
  PutU32(&rows[5].file, 4, 3);
  PutU32(&rows[5].file, 12, Crc(rows[5].file));
  // Changing a magic byte makes the file not a QVT at all: S_FALSE, with nothing reported.
  rows[6].file[3] = 0x06;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::WriteFile(folder + "/h.qvt", r.file);
    jxtest::FakeHost h;
    CQVTImage* image = NewImage(&h);
    EXPECT_EQ(image->Open(Path("h.qvt").c_str()), r.hr);
    if (r.reported) {
      ASSERT_EQ(h.errors.size(), 1u);
      EXPECT_EQ(h.errors[0], r.reported);
    } else {
      EXPECT_TRUE(h.errors.empty());
    }
    Drop(image);
  }
  // A missing file: the system error number itself.
  HRESULT hr;
  OpenImage("missing.qvt", &hr);
  EXPECT_EQ(hr, E_ABORT);
  ASSERT_EQ(host.errors.size(), 1u);
  // The host receives the bare system error number, not an HRESULT made from it.
  EXPECT_EQ(host.errors[0], static_cast<HRESULT>(ERROR_FILE_NOT_FOUND));
  CQVTImage* image = NewImage();
  EXPECT_EQ(image->Open(nullptr), E_INVALIDARG);
  EXPECT_EQ(image->Open(u""), E_INVALIDARG);
  // Without a callback there is no host to ask or report to, and Open returns E_POINTER. This
  // object is not tracked and is released here.
  auto* lonely = new CQVTImage;
  lonely->AddRef();
  EXPECT_EQ(lonely->Open(Path("good.qvt").c_str()), E_POINTER);
  lonely->Release();
}

TEST_F(Qvt, DamagedBlockLayoutIsRefused) {
  struct Row {
    const char* label;
    ULONG version, blockSize, tableOffset;
  } rows[] = {
      {"v2 block size 0", 2, 0, 512},         {"v2 block size 100", 2, 100, 512},
      {"v2 block size 513", 2, 513, 512},     {"v1 block size 256", 1, 256, 512},
      {"v1 block size 0", 1, 0, 512},         {"v2 table past the end", 2, 4096, 0x7FFFFE00},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TableImage t;
    t.version = r.version;
    t.blockSize = r.blockSize;
    t.table = std::vector<ULONG>(128, 0xFFFFFFFF);
    std::string file = t.Build();
    // The offset is replaced after Build, so the check must be stored again for the header to pass
    // its own test.
    PutU32(&file, 20, r.tableOffset);
    if (r.version == 1) PutU32(&file, 24, ByteSum(file));
    if (r.version == 2) PutU32(&file, 12, Crc(file));
    jxtest::WriteFile(folder + "/d.qvt", file);
    jxtest::FakeHost h;
    CQVTImage* image = NewImage(&h);
    EXPECT_EQ(image->Open(Path("d.qvt").c_str()), E_ABORT);
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], ERR_QVT_HEADER_INVALID);
    Drop(image);
  }
}

TEST_F(Qvt, PartialLastBlock) {
  // 20 sectors with 8-sector blocks: two table entries, a 4-sector tail without one.
  TableImage t;
  t.diskSectors = 20;
  t.table = std::vector<ULONG>(128, 0xFFFFFFFF);
  t.table[1] = 2;
  t.table[2] = 10;  // padding entry: never used for the tail
  t.blocks = {{2, Sectors(8, 'p')}, {10, Sectors(8, 'z')}};
  jxtest::WriteFile(folder + "/tail.qvt", t.Build());
  HRESULT hr;
  CQVTImage* image = OpenImage("tail.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  // The tail has no entry, so it reads as zeros even though the padding entry points to stored
  // data.
  EXPECT_EQ(ReadDisk(image, 16 * 512, 4 * 512), std::string(4 * 512, '\0'));
  EXPECT_EQ(ReadDisk(image, 8 * 512, 8 * 512), Sectors(8, 'p'));
  std::string before = jxtest::ReadFile(folder + "/tail.qvt");
  struct Row {
    const char* label;
    ULONG first, count;
  } rows[] = {{"tail sector", 18, 1}, {"whole tail", 16, 4}, {"block and tail", 12, 6}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Any write touching sectors 16..19 fails, even when part of it falls in block 1. None of the
    // write reaches the file.
    EXPECT_EQ(WriteDisk(image, r.first * 512ull, Sectors(r.count, 'w')), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    EXPECT_EQ(jxtest::ReadFile(folder + "/tail.qvt"), before);  // nothing written, nothing appended
  }
  // Block 0 has never been written, so this write appends a new block.
  EXPECT_EQ(WriteDisk(image, 0, Sectors(8, 'o')), S_OK);  // whole blocks still take writes
}

TEST_F(Qvt, EntriesOutsideTheFile) {
  struct Row {
    const char* label;
    ULONG entry;
  } rows[] = {{"past the end, well placed", 2 + 8 * 50}, {"inside the table", 1}, {"overlapping the end", 10}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TableImage t;
    t.table = std::vector<ULONG>(128, 0xFFFFFFFF);
    t.table[0] = 2;
    t.table[1] = r.entry;
    t.blocks = {{2, Sectors(8, 'k')}};
    // Only 4 of the block's 8 sectors exist, so the file ends at sector 14.
    t.blocks.push_back({10, Sectors(4, 'm')});  // the file ends inside the block at 10
    std::string file = t.Build();
    jxtest::WriteFile(folder + "/o.qvt", file);
    jxtest::FakeHost h;
    // With no memory cache, cached writes go to a spill file, which must be gone by TearDown.
    h.memCacheSize = 0;
    CQVTImage* image = NewImage(&h);
    ASSERT_EQ(image->Open(Path("o.qvt").c_str()), S_OK);
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], WARNING_QVT_MAYBE_PROBLEM);
    EXPECT_EQ(image->CacheOnly(), 1u);
    std::string buf(4096, '\0');
    ULONG done = 0;
    // Block 1's entry is unusable, so its data is refused as invalid rather than read as zeros.
    EXPECT_EQ(image->Read(4096, 4096, buf.data(), &done), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(ReadDisk(image, 0, 4096), Sectors(8, 'k'));
    // Block 7 has never been written. A cache-only image takes the write without changing the
    // file.
    EXPECT_EQ(WriteDisk(image, 8 * 4096 - 512, Sectors(1, 'c')), S_OK);  // held in the cache
    EXPECT_EQ(jxtest::ReadFile(folder + "/o.qvt"), file);
    Drop(image);
  }
}

TEST_F(Qvt, TwoEntriesNamingOneBlockMakeTheImageCacheOnly) {
  TableImage t;
  t.table = std::vector<ULONG>(128, 0xFFFFFFFF);
  t.table[0] = 2;
  // Entries 0 and 2 both point to sector 2, and entry 1 points to sector 10.
  t.table[1] = 2 + 8;
  t.table[2] = 2;  // shares block 0's bytes
  t.blocks = {{2, Sectors(8, 'k')}, {10, Sectors(8, 'm')}};
  std::string file = t.Build();
  jxtest::WriteFile(folder + "/s.qvt", file);
  jxtest::FakeHost h;
  h.memCacheSize = 0;
  CQVTImage* image = NewImage(&h);
  ASSERT_EQ(image->Open(Path("s.qvt").c_str()), S_OK);
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0], WARNING_QVT_MAYBE_PROBLEM);
  EXPECT_EQ(image->CacheOnly(), 1u);
  // A write to one of the two stays in the cache; the other block keeps its bytes.
  EXPECT_EQ(WriteDisk(image, 2 * 4096, Sectors(1, 'c')), S_OK);
  EXPECT_EQ(ReadDisk(image, 0, 512), Sectors(1, 'k'));
  EXPECT_EQ(jxtest::ReadFile(folder + "/s.qvt"), file);
  Drop(image);
}

// ---- Cache-only images -------------------------------------------------------------------

TEST_F(Qvt, LayoutWarningMakesTheImageCacheOnly) {
  // 8 MiB is 16 blocks with a one-sector table. The two writes put block 0 at sector 2 and block 1
  // at 2 + 1024.
  ASSERT_EQ(Create("warn.qvt", 8 << 20), S_OK);
  HRESULT hr;
  CQVTImage* image = OpenImage("warn.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(WriteDisk(image, 0, Sectors(1, 'a')), S_OK);
  ASSERT_EQ(WriteDisk(image, 0x80000, Sectors(1, 'b')), S_OK);
  Drop(image);
  // Block 0's entry moved by 5 sectors: not 1 + T + n x 1024.
  std::string file = jxtest::ReadFile(folder + "/warn.qvt");
  PutU32(&file, 512, 2 + 5);
  jxtest::WriteFile(folder + "/warn.qvt", file);
  // The fixture host's settings apply from the next OpenImage on.
  host.memCacheSize = 0;  // every cached write goes to the spill file
  image = OpenImage("warn.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], WARNING_QVT_MAYBE_PROBLEM);
  EXPECT_EQ(image->CacheOnly(), 1u);
  // With nothing held in the cache, closing needs no question to the host.
  EXPECT_EQ(image->QueryClose(), S_OK);  // nothing cached yet
  EXPECT_FALSE(host.Called("WarnReadOnly"));
  std::string data = Sectors(3, 'S');
  ASSERT_EQ(WriteDisk(image, 4 * 0x80000, data), S_OK);
  EXPECT_EQ(ReadDisk(image, 4 * 0x80000, 3 * 512), data);
  EXPECT_EQ(jxtest::ReadFile(folder + "/warn.qvt"), file);  // the image never sees it
  auto spill = QvtSpillFiles();
  ASSERT_EQ(spill.size(), 1u);
  EXPECT_NE(jxtest::ReadFile(spill[0]).find(data), std::string::npos);  // it is in the spill file
  host.warnReadOnlyResult = E_ABORT;
  // Once the cache holds data, QueryClose asks the host through WarnReadOnly and passes its answer
  // back.
  EXPECT_EQ(image->QueryClose(), E_ABORT);
  EXPECT_TRUE(host.Called("WarnReadOnly"));
  Drop(image);
  // Releasing the image removes its spill file.
  EXPECT_TRUE(QvtSpillFiles().empty());
}

TEST_F(Qvt, ReadOnlyFileKeepsWritesInTheCache) {
  ASSERT_EQ(Create("ro.qvt", 8 << 20), S_OK);
  std::string path = folder + "/ro.qvt";
  // The read-only attribute alone makes the image cache-only, with no warning reported.
  ASSERT_TRUE(SetFileAttributesW(Path("ro.qvt").c_str(), FILE_ATTRIBUTE_READONLY));
  std::string before = jxtest::ReadFile(path);
  HRESULT hr;
  CQVTImage* image = OpenImage("ro.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(image->CacheOnly(), 1u);
  EXPECT_TRUE(host.errors.empty());
  ASSERT_EQ(host.offeredPartitions.size(), 1u);
  EXPECT_EQ(host.offeredPartitions[0].cacheOnly, 1u);
  std::string data = Sectors(2, 'r');
  ASSERT_EQ(WriteDisk(image, 1024, data), S_OK);
  EXPECT_EQ(ReadDisk(image, 1024, 1024), data);
  EXPECT_EQ(jxtest::ReadFile(path), before);
  Drop(image);
  // The attribute is set back to normal once the image is released.
  SetFileAttributesW(Path("ro.qvt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Chosen read-only at the partition question: the file is held for reading only, writes stay in
// the cache and the file is unchanged.
TEST_F(Qvt, ReadOnlyChoiceHoldsTheFileForReadingOnly) {
  ASSERT_EQ(Create("choice.qvt", 8 << 20), S_OK);
  const std::string path = folder + "/choice.qvt";
  const std::string before = jxtest::ReadFile(path);
  // The host answers the read-only question with 1 when the partition is offered.
  host.readOnlyAnswer = 1;
  HRESULT hr;
  CQVTImage* image = OpenImage("choice.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(image->CacheOnly(), 1u);
  std::vector<long> flags = jxtest::DescriptorFlags(path);
  ASSERT_FALSE(flags.empty());
  // Every descriptor the module holds on the file was opened for reading only.
  for (long fl : flags) EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
  const std::string data = Sectors(4, 'c');
  ASSERT_EQ(WriteDisk(image, 4096, data), S_OK);
  EXPECT_EQ(ReadDisk(image, 4096, 2048), data);
  // Reading the rest of the disk still works; only writes are diverted to the cache.
  EXPECT_EQ(ReadDisk(image, 0, 512).size(), 512u);
  Drop(image);
  EXPECT_EQ(jxtest::ReadFile(path), before);
}

// ---- Encryption ----------------------------------------------------------------------------

TEST_F(Qvt, EncryptedImageRoundTrip) {
  // 64 MiB is 128 blocks: 512 bytes of entries, one table sector.
  ASSERT_EQ(Create("enc.qvt", 64 << 20, u"correct horse"), S_OK);
  std::string path = folder + "/enc.qvt";
  std::string file = jxtest::ReadFile(path);
  ASSERT_EQ(file.size(), 2u * 512);  // 128 entries: one table sector
  // The flag is 1 for encrypted. The CRC is over the stored bytes, so it can be checked without
  // the password.
  EXPECT_EQ(U32(file, 8), 1u);
  EXPECT_EQ(U32(file, 12), Crc(file));
  // Block size and disk size (131072 sectors) do not appear in plain, so they cannot be read
  // without the password.
  EXPECT_NE(U32(file, 16), 0x80000u);  // stored encrypted
  EXPECT_NE(U32(file, 28), 131072u);
  EXPECT_NE(file.substr(32, 64), std::string(64, '\0'));
  EXPECT_NE(file.substr(512, 512), std::string(512, '\xFF'));  // the table too
  host.password = u"correct horse";
  HRESULT hr;
  CQVTImage* image = OpenImage("enc.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(ReadDisk(image, 0, 4096), std::string(4096, '\0'));
  // The same data at two virtual sectors is stored differently, and never in plain.
  std::string data = Sectors(1, 'E');
  // Sector 0 of block 0 and sector 1 of block 1 get the same data, allocating block 0 at file
  // sector 2 and block 1 at 2 + 1024.
  ASSERT_EQ(WriteDisk(image, 0, data), S_OK);
  ASSERT_EQ(WriteDisk(image, 0x80000 + 512, data), S_OK);
  EXPECT_EQ(ReadDisk(image, 0x80000 + 512, 512), data);
  file = jxtest::ReadFile(path);
  ASSERT_EQ(file.size(), 2u * 512 + 2 * 0x80000);
  EXPECT_EQ(file.find(data), std::string::npos);
  // The two copies sit at their blocks' file offsets plus 0 and 512 bytes, and must differ.
  std::string c0 = file.substr(2 * 512, 512), c1 = file.substr(2 * 512 + 0x80000 + 512, 512);
  EXPECT_NE(c0, c1);
  // A never-written sector of an allocated block holds encrypted zeros, not zeros.
  EXPECT_NE(file.substr(2 * 512 + 512, 512), std::string(512, '\0'));
  Drop(image);
  struct Row {
    const char* label;
    std::u16string password;
    HRESULT passwordResult;
    bool noInterface;
    HRESULT hr;
    HRESULT reported;
  } rows[] = {
      {"right password", u"correct horse", S_OK, false, S_OK, 0},
      {"wrong password", u"correct horsE", S_OK, false, E_ABORT, ERR_QVT_PASSWORD_ERROR},
      {"empty password", u"", S_OK, false, E_ABORT, ERR_QVT_PASSWORD_ERROR},
      {"129 characters", std::u16string(129, u'c'), S_OK, false, E_ABORT, ERR_QVT_PASSWORD_ERROR},
      {"user cancels", u"correct horse", E_ABORT, false, E_ABORT, 0},
      {"host without the interface", u"correct horse", S_OK, true, E_ABORT, ERR_QVT_PASSWORD_ERROR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::FakeHost h;
    h.password = r.password;
    h.passwordResult = r.passwordResult;
    if (r.noInterface) h.Refuse("IQVArchivePasswordCallback");
    CQVTImage* img = NewImage(&h);
    EXPECT_EQ(img->Open(Path("enc.qvt").c_str()), r.hr);
    if (r.reported) {
      ASSERT_EQ(h.errors.size(), 1u);
      EXPECT_EQ(h.errors[0], r.reported);
    } else {
      EXPECT_TRUE(h.errors.empty());
    }
    if (r.hr == S_OK) {
      EXPECT_EQ(ReadDisk(img, 0, 512), data);
      // Block 1's first sector was never written and reads as zeros. The data follows in its
      // second sector.
      EXPECT_EQ(ReadDisk(img, 0x80000, 1024), std::string(512, '\0') + data);
    }
    Drop(img);
  }
}

TEST_F(Qvt, SamePasswordDifferentKeys) {
  ASSERT_EQ(Create("a.qvt", 8 << 20, u"pw"), S_OK);
  ASSERT_EQ(Create("b.qvt", 8 << 20, u"pw"), S_OK);
  std::string a = jxtest::ReadFile(folder + "/a.qvt"), b = jxtest::ReadFile(folder + "/b.qvt");
  // Bytes 32..95 hold the salt and 96..511 the key block. Both differ between the files, as does
  // everything from 512 on.
  EXPECT_NE(a.substr(32, 64), b.substr(32, 64));    // salt
  EXPECT_NE(a.substr(96, 416), b.substr(96, 416));  // key block
  EXPECT_NE(a.substr(512), b.substr(512));          // table under different master keys
  host.password = u"pw";
  // Both files still open with the same password.
  for (const char* name : {"a.qvt", "b.qvt"}) {
    SCOPED_TRACE(name);
    HRESULT hr;
    OpenImage(name, &hr);
    EXPECT_EQ(hr, S_OK);
  }
}

TEST_F(Qvt, PasswordLimitsAtCreation) {
  struct Row {
    const char* label;
    std::u16string password;
    HRESULT hr;
  } rows[] = {
      {"128 characters", std::u16string(128, u'p'), S_OK},
      {"129 characters", std::u16string(129, u'p'), S_FALSE},
      // Outside code page 1252: named as such, never turned into '?'.
      {"cyrillic", u"\u043f\u0430\u0440\u043e\u043b\u044c", HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(Create("p.qvt", 8 << 20, r.password), r.hr);
    // Every failed creation leaves no file, and every success leaves one.
    EXPECT_EQ(fs::exists(folder + "/p.qvt"), r.hr == S_OK);  // a failed creation leaves no file
    if (r.hr == S_OK) {
      jxtest::FakeHost h;
      h.password = r.password;
      CQVTImage* image = NewImage(&h);
      EXPECT_EQ(image->Open(Path("p.qvt").c_str()), S_OK);
      Drop(image);
      // Removed so the next row starts with no p.qvt.
      fs::remove(folder + "/p.qvt");
    }
  }
  // "??????" is a different password from the cyrillic one and cannot stand in for it.
  ASSERT_EQ(Create("q.qvt", 8 << 20, u"??????"), S_OK);
  host.password = u"\u043f\u0430\u0440\u043e\u043b\u044c";
  HRESULT hr;
  OpenImage("q.qvt", &hr);
  EXPECT_EQ(hr, E_ABORT);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], ERR_QVT_PASSWORD_ERROR);
}

// ---- Password change ---------------------------------------------------------------------

TEST_F(Qvt, ChangePasswordTouchesOnlyTheHeader) {
  // The image is written once so a data block exists that must survive the change unchanged.
  ASSERT_EQ(Create("c.qvt", 16 << 20, u"old one"), S_OK);
  std::string path = folder + "/c.qvt";
  host.password = u"old one";
  HRESULT hr;
  CQVTImage* image = OpenImage("c.qvt", &hr);
  ASSERT_EQ(hr, S_OK);
  std::string data = Sectors(8, 'C');
  ASSERT_EQ(WriteDisk(image, 3 * 0x80000, data), S_OK);
  Drop(image);
  const std::string before = jxtest::ReadFile(path);

  CQVTImage* modify = NewImage();
  // Before OpenForModify there is no file, and the change is refused with S_FALSE.
  EXPECT_EQ(modify->ChangePassword(u"old one", u"new one"), S_FALSE);  // no file yet
  ASSERT_EQ(modify->OpenForModify(Path("c.qvt").c_str()), S_OK);
  EXPECT_EQ(modify->ChangePassword(u"old one", nullptr), E_INVALIDARG);
  EXPECT_EQ(modify->ChangePassword(u"old one", u""), E_INVALIDARG);
  // A wrong old password is returned directly, not reported to the host.
  EXPECT_EQ(modify->ChangePassword(u"wrong", u"new one"), ERR_QVT_PASSWORD_ERROR);
  EXPECT_EQ(modify->ChangePassword(u"old one", std::u16string(129, u'n').c_str()), S_FALSE);
  EXPECT_EQ(modify->ChangePassword(u"old one", u"\u0416"), HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(jxtest::ReadFile(path), before);  // refusals change nothing
  ASSERT_EQ(modify->ChangePassword(u"old one", u"new one"), S_OK);
  EXPECT_TRUE(host.errors.empty());  // nothing is reported to the host
  Drop(modify);

  const std::string after = jxtest::ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  // Bytes 0..11 (magic, version, flags) and everything from 512 on are byte-identical, so table
  // and data are not rewritten. Salt, key block and CRC change.
  EXPECT_EQ(after.substr(0, 12), before.substr(0, 12));
  EXPECT_EQ(after.substr(512), before.substr(512));
  EXPECT_NE(after.substr(32, 64), before.substr(32, 64));  // a new salt
  EXPECT_EQ(U32(after, 12), Crc(after));

  struct Row {
    const char* label;
    std::u16string password;
    HRESULT hr;
  } rows[] = {{"old password", u"old one", E_ABORT}, {"new password", u"new one", S_OK}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::FakeHost h;
    h.password = r.password;
    CQVTImage* img = NewImage(&h);
    EXPECT_EQ(img->Open(Path("c.qvt").c_str()), r.hr);
    if (r.hr == S_OK) {
      EXPECT_EQ(ReadDisk(img, 3 * 0x80000, 8 * 512), data);
    } else {
      ASSERT_EQ(h.errors.size(), 1u);
      EXPECT_EQ(h.errors[0], ERR_QVT_PASSWORD_ERROR);
    }
    Drop(img);
  }
}

TEST_F(Qvt, OpenForModifyChecks) {
  ASSERT_EQ(Create("plain.qvt", 8 << 20), S_OK);
  ASSERT_EQ(Create("locked.qvt", 8 << 20, u"pw"), S_OK);
  std::string damaged = jxtest::ReadFile(folder + "/locked.qvt");
  // Byte 200 lies in the key block. Zeroing byte 0 below breaks the magic instead.
  damaged[200] ^= 1;
  jxtest::WriteFile(folder + "/damaged.qvt", damaged);
  std::string notQvt = damaged;
  notQvt[0] = 0;
  jxtest::WriteFile(folder + "/other.qvt", notQvt);
  jxtest::WriteFile(folder + "/odd.qvt", damaged + "x");
  TableImage v1;
  v1.version = 1;
  // A default version 1 TableImage cannot have its password changed.
  jxtest::WriteFile(folder + "/v1.qvt", v1.Build());
  struct Row {
    const char* label;
    const char* name;
    HRESULT hr;
  } rows[] = {
      {"encrypted", "locked.qvt", S_OK},
      {"not encrypted", "plain.qvt", ERR_QVT_CHANGE_PASSWORD_NOT_SUPPORT},
      {"version 1", "v1.qvt", ERR_QVT_CHANGE_PASSWORD_NOT_SUPPORT},
      {"damaged header", "damaged.qvt", ERR_QVT_HEADER_INVALID},
      {"not a QVT file", "other.qvt", S_FALSE},
      {"size not a multiple of 512", "odd.qvt", S_FALSE},
      {"missing", "missing.qvt", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    CQVTImage* image = NewImage();
    EXPECT_EQ(image->OpenForModify(Path(r.name).c_str()), r.hr);
    Drop(image);
  }
  // OpenForModify never reports to the host, whatever the outcome.
  EXPECT_TRUE(host.errors.empty());
  CQVTImage* image = NewImage();
  // Null and empty paths are rejected with E_INVALIDARG, as in Open and CreateImage.
  EXPECT_EQ(image->OpenForModify(nullptr), E_INVALIDARG);
  EXPECT_EQ(image->OpenForModify(u""), E_INVALIDARG);
}

}  // namespace
