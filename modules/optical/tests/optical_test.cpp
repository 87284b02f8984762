/*
 * Tests the optical image object end to end through the Cd fixture. Each image is built from a
 * genisoimage ISO by shell tools or the Python fixture script, opened, and its cooked reads, raw
 * reads, TOC answers and reported errors are compared with the bytes it was built from. The
 * kContainers and kBad tables drive parameterised suites named from their row labels. Single tests
 * cover ISZ segments, encryption and damage, audio discs from WAV, FLAC and WavPack, APE routing,
 * memory bounds, the jxcd tool and the module's COM entry. Checks that need a fresh process, such
 * as library mapping and peak memory, run in children declared with JX_CHILD.
 */
#include "iszreader.h"
#include "optical_fixture.h"

#include <functional>

using namespace optical;

namespace {

// Each byte becomes two lowercase hex digits and a space, so a 12-byte TOC prefix compares as one
// 36-character string. The 4-byte buffer holds the three characters plus snprintf's terminator.
std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

// ==== Data containers ==========================================================================

struct Container {
  const char* label;
  // Makes the image in the folder; returns the path to open.
  std::function<std::string(const IsoFolder&)> make;
  // Bytes per sector as the data file stores them: 2048 when only user data is kept, up to 2448
  // for the largest raw rows.
  ULONG stored;
  // Offset of the 2048 user bytes inside one stored sector. For example, 16 in raw mode 1, 24 in
  // mode 2 form 1, and 0 when the file holds user data only.
  ULONG userData;
  // The ImageType value the object must report once the file has opened.
  ULONG type;
};

// Each row builds one image in the IsoFolder's directory and returns the path to open. Only the
// xorriso and mkudffs rows hold bytes other than the genisoimage ISO; the test reads their
// expected bytes back from the file itself. Rows that pass ';;' chain two fixture commands in one
// script call.
const Container kContainers[] = {
    {"iso", [](const IsoFolder& f) { return f.iso; }, 2048, 0, ImageTypePlain},
    {"xorriso iso",
     [](const IsoFolder& f) {
       // xorriso lays out its own ISO, so this row's cooked reads are compared with x.iso rather
       // than f.bytes.
       Sh("cd " + Q(f.dir) + " && xorriso -as mkisofs -quiet -J -R -o x.iso tree");
       return f.Path("x.iso");
     },
     2048, 0, ImageTypePlain},
    {"raw 2352 mode 1", [](const IsoFolder& f) { Py("raw " + Q(f.iso) + " " + Q(f.Path("m1.bin")) + " mode1"); return f.Path("m1.bin"); }, 2352, 16, ImageTypePlain},
    {"raw 2352 mode 2 form 1", [](const IsoFolder& f) { Py("raw " + Q(f.iso) + " " + Q(f.Path("m2.bin")) + " mode2f1"); return f.Path("m2.bin"); }, 2352, 24, ImageTypePlain},
    {"raw 2336 with subheader", [](const IsoFolder& f) { Py("raw " + Q(f.iso) + " " + Q(f.Path("s.bin")) + " 2336s"); return f.Path("s.bin"); }, 2336, 8, ImageTypePlain},
    {"raw 2336", [](const IsoFolder& f) { Py("raw " + Q(f.iso) + " " + Q(f.Path("t.bin")) + " 2336"); return f.Path("t.bin"); }, 2336, 0, ImageTypePlain},
    {"raw 2448", [](const IsoFolder& f) { Py("raw " + Q(f.iso) + " " + Q(f.Path("u.bin")) + " 2448"); return f.Path("u.bin"); }, 2448, 16, ImageTypePlain},
    {"mds 1.3 naming its mdf",
     [](const IsoFolder& f) {
       // The data file name contains a space, so the reference inside the mds must be taken as one
       // whole name.
       Sh("cp " + Q(f.iso) + " " + Q(f.Path("disc data.mdf")));
       Py("mds " + Q(f.iso) + " " + Q(f.Path("d.mds")) + " 'disc data.mdf' 2048");
       return f.Path("d.mds");
     },
     2048, 0, ImageTypeMds},
    {"mds 1.5 with a UTF-16 non-ASCII name",
     [](const IsoFolder& f) {
       Sh("cp " + Q(f.iso) + " " + Q(f.Path("\xc3\xa9t\xc3\xa9.mdf")));
       // The mdf name is given in UTF-8 on the command line; with --version 1.5 the sheet stores
       // it as UTF-16, which the open must map back to this file.
       Py("mds " + Q(f.iso) + " " + Q(f.Path("e.mds")) + " '\xc3\xa9t\xc3\xa9.mdf' 2048 --version 1.5");
       return f.Path("e.mds");
     },
     2048, 0, ImageTypeMds},
    {"mdf opened with its mds beside",
     [](const IsoFolder& f) {
       // The row opens the .mdf itself, yet the type must come out as ImageTypeMds, so the object
       // has to find g.mds beside it.
       Sh("cp " + Q(f.iso) + " " + Q(f.Path("g.mdf")));
       Py("mds " + Q(f.iso) + " " + Q(f.Path("g.mds")) + " '*.mdf' 2048");
       return f.Path("g.mdf");
     },
     2048, 0, ImageTypeMds},
    {"mds 2 over a raw mdf",
     [](const IsoFolder& f) {
       // The version 2.0 sheet names only "x", and the raw mode 1 h.mdf beside it must still be
       // read, giving 2352-byte stored sectors. The kBad row without the mdf is refused.
       Py("raw " + Q(f.iso) + " " + Q(f.Path("h.mdf")) + " mode1" + " ';;' " + "mds " + Q(f.iso) + " " + Q(f.Path("h.mds")) + " x 2048 --version 2.0");
       return f.Path("h.mds");
     },
     2352, 16, ImageTypeMds},
    {"nrg NER5 without a disc-at-once chunk", [](const IsoFolder& f) { Py("nrg " + Q(f.iso) + " " + Q(f.Path("a.nrg")) + " ner5 none 0"); return f.Path("a.nrg"); }, 2048, 0, ImageTypeNrg},
    {"nrg NERO DAOI", [](const IsoFolder& f) { Py("nrg " + Q(f.iso) + " " + Q(f.Path("b.nrg")) + " nero daoi 0"); return f.Path("b.nrg"); }, 2048, 0, ImageTypeNrg},
    {"nrg NER5 DAOX", [](const IsoFolder& f) { Py("nrg " + Q(f.iso) + " " + Q(f.Path("c.nrg")) + " ner5 daox 0"); return f.Path("c.nrg"); }, 2048, 0, ImageTypeNrg},
    {"nrg DAOX mode 0x0F of 2448-byte sectors",
     [](const IsoFolder& f) {
       // Mode 0x0F is paired here with 2448-byte sectors and opens. The kBad row that pairs it
       // with 2352-byte sectors expects S_FALSE.
       Py("raw " + Q(f.iso) + " " + Q(f.Path("v.bin")) + " 2448" + " ';;' " + "nrg " + Q(f.Path("v.bin")) + " " + Q(f.Path("d.nrg")) + " ner5 daox 0x0F");
       return f.Path("d.nrg");
     },
     2448, 16, ImageTypeNrg},
    {"ccd with its img",
     [](const IsoFolder& f) {
       Py("raw " + Q(f.iso) + " " + Q(f.Path("c.img")) + " mode1");
       // A two-line CloneCD sheet: the disc's sectors come from c.img beside it, a raw mode 1
       // file, so the row expects 2352 stored and offset 16.
       jxtest::WriteFile(f.Path("c.ccd"), "[CloneCD]\nVersion=3\n");
       return f.Path("c.ccd");
     },
     2352, 16, ImageTypeCcd},
    {"blindwrite bwt with its bwi",
     [](const IsoFolder& f) {
       // The bwt file holds only a four-byte tag. The disc is in b.bwi, which the prepend command
       // builds from the ISO, and cooked reads must still equal the ISO.
       Py("prepend " + Q(f.iso) + " " + Q(f.Path("b.bwi")) + " 352800");
       jxtest::WriteFile(f.Path("b.bwt"), "BWT5");
       return f.Path("b.bwt");
     },
     2048, 0, ImageTypeBlindWrite},
    {"cue naming a mode 1 bin",
     [](const IsoFolder& f) {
       Py("raw " + Q(f.iso) + " " + Q(f.Path("q.bin")) + " mode1");
       // The CRLF line endings and indentation are part of the case: the sheet must parse as it
       // would with bare LF.
       jxtest::WriteFile(f.Path("q.cue"), "FILE \"q.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n");
       return f.Path("q.cue");
     },
     2352, 16, ImageTypeCueRaw},
    {"udf by mkudffs",
     [](const IsoFolder& f) {
       // mkudffs formats a 3 MiB file in place. There is no genisoimage content, so the expected
       // bytes are the file itself, and the type stays Plain.
       Sh("truncate -s 3M " + Q(f.Path("u.udf")) + " && mkudffs --blocksize=2048 " + Q(f.Path("u.udf")));
       return f.Path("u.udf");
     },
     2048, 0, ImageTypePlain},
    {"isz stored, zero, zlib and bzip2 chunks", [](const IsoFolder& f) { Py("isz " + Q(f.iso) + " " + Q(f.Path("a.isz")) + " 8192 stored,zero,zlib,bzip2"); return f.Path("a.isz"); }, 2048, 0, ImageTypeIsz},
    {"isz without a pointer table", [](const IsoFolder& f) { Py("isz " + Q(f.iso) + " " + Q(f.Path("b.ISZ")) + " 8192 stored --no-pointers"); return f.Path("b.ISZ"); }, 2048, 0, ImageTypeIsz},
    {"isz in three segment files", [](const IsoFolder& f) { Py("isz " + Q(f.iso) + " " + Q(f.Path("c.isz")) + " 8192 stored,zero,zlib,bzip2 --segment 120000"); return f.Path("c.isz"); }, 2048, 0, ImageTypeIsz},
    {"isz of raw 2352 sectors", [](const IsoFolder& f) {
       // The chunk size 9408 is four 2352-byte sectors (4 × 2352), just as 8192 is four 2048-byte
       // sectors in the other ISZ rows.
       Py("raw " + Q(f.iso) + " " + Q(f.Path("w.bin")) + " mode1" + " ';;' " + "isz " + Q(f.Path("w.bin")) + " " + Q(f.Path("d.isz")) + " 9408 zlib --sector 2352");
       return f.Path("d.isz"); }, 2352, 16, ImageTypeIsz},
};

// gtest parameter names accept only letters, digits and underscores, so every other byte becomes
// '_'. For example, "raw 2352 mode 1" gives "raw_2352_mode_1".
std::string RowName(const char* label) {
  std::string n;
  for (const char* p = label; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

struct OpticalContainer : ::testing::TestWithParam<size_t> {};

// For each row: open, check type, stored size, user-data offset and length against the row, then
// compare one whole-disc cooked read and a 3-sector read from sector 17.
TEST_P(OpticalContainer, CookedReadsEqualTheIso) {
  IsoFolder f;
  {
    const Container& row = kContainers[GetParam()];
    std::string path = row.make(f);
    std::string expected = f.bytes;
    if (std::string(row.label).find("udf") != std::string::npos || std::string(row.label).find("xorriso") != std::string::npos)
      expected = jxtest::ReadFile(path);
    Cd cd;
    ASSERT_EQ(cd.Open(path), S_OK);
    // A clean open reports nothing through the fake host.
    EXPECT_TRUE(cd.host.errors.empty());
    EXPECT_EQ(cd.image->ImageType(), row.type);
    EXPECT_EQ(cd.image->StoredSectorSize(), row.stored);
    EXPECT_EQ(cd.image->UserDataOffset(), row.userData);
    EXPECT_EQ(cd.Length(), expected.size());
    EXPECT_TRUE(cd.CookedAll() == expected);
    // Odd pieces of the disc, one sector and several.
    EXPECT_TRUE(cd.Cooked(17, 3) == expected.substr(17 * 2048, 3 * 2048));
  }
}

// One instance per index of kContainers, named after its label through RowName.
INSTANTIATE_TEST_SUITE_P(Rows, OpticalContainer, ::testing::Range<size_t>(0, std::size(kContainers)),
                         [](const auto& info) { return RowName(kContainers[info.param].label); });

// Chunks of 8192 bytes cannot line up with 120000-byte segments, because 120000 is no multiple of
// 8192. So some segment has to carry a nonzero leftSize, and the file must split into three or
// more pieces.
TEST(OpticalContainers, SegmentedIszHasAChunkAcrossFiles) {
  IsoFolder f;
  ASSERT_EQ(Py("isz " + Q(f.iso) + " " + Q(f.Path("c.isz")) + " 8192 stored,zlib --segment 120000"), 0);
  IszReader reader;
  ASSERT_TRUE(reader.Open(jxtest::WinPath(f.Path("c.isz")).c_str()));
  ASSERT_GE(reader.Segments().size(), 3u);
  bool across = false;
  for (const auto& s : reader.Segments()) across |= s.leftSize != 0;
  EXPECT_TRUE(across);
  // With three or more segments, a file named c.i02 must exist beside c.isz and hold bytes.
  EXPECT_EQ(vdisk::FileSize(f.Path("c.i02")) > 0, true);
}

// Damaged segment-table fields: refused at open, before any buffer is sized from them.
TEST(OpticalContainers, IszWithBadSegmentTableOffsetsIsRefused) {
  IsoFolder f;
  ASSERT_EQ(Py("isz " + Q(f.iso) + " " + Q(f.Path("c.isz")) + " 8192 stored,zlib --segment 120000"), 0);
  const std::string good = jxtest::ReadFile(f.Path("c.isz"));
  // Stores v little-endian in the four bytes starting at offset at.
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  struct Case { const char* what; size_t at; uint32_t value; };
  const Case cases[] = {
      {"data offset far past the file", 43, 0xFFFF0000u},
      {"segment table after the data", 39, 0xFFFFFFF0u},
  };
  // Each case starts again from the good bytes, so only one field is damaged at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    put32(bad, c.at, c.value);
    ASSERT_TRUE(jxtest::WriteFile(f.Path("bad.isz"), bad));
    IszReader reader;
    // Open must return false from the header checks alone, before it sizes any buffer from the
    // damaged value.
    EXPECT_FALSE(reader.Open(jxtest::WinPath(f.Path("bad.isz")).c_str()));
  }
}

struct OpticalEncryptedIsz : ::testing::TestWithParam<int> {};

// One instance for each --aes value in the instantiation below. Every one is opened with the right
// password, a wrong one, and none at all.
TEST_P(OpticalEncryptedIsz, EachKeyLength) {
  IsoFolder f;
  {
    const int kind = GetParam();
    std::string path = f.Path("e" + std::to_string(kind) + ".isz");
    // A password longer than the key: its first key-length bytes are the key.
    ASSERT_EQ(Py("isz " + Q(f.iso) + " " + Q(path) + " 8192 zlib,bzip2,stored --aes " + std::to_string(kind) +
                 " --password 'pass word with forty characters in all!!'"),
              0);
    Cd cd;
    // The fake host hands this string out when the object asks for a password.
    cd.host.password = u"pass word with forty characters in all!!";
    ASSERT_EQ(cd.Open(path), S_OK);
    EXPECT_TRUE(cd.CookedAll() == f.bytes);
    Cd wrong;
    wrong.host.password = u"not the password";
    // A wrong password ends the open with E_ABORT rather than yielding undecryptable sectors.
    EXPECT_EQ(wrong.Open(path), E_ABORT);
    Cd none;
    // passwordResult makes the host decline the request; the open must stop with E_ABORT as well.
    none.host.passwordResult = E_ABORT;
    EXPECT_EQ(none.Open(path), E_ABORT);
  }
}

INSTANTIATE_TEST_SUITE_P(Aes, OpticalEncryptedIsz, ::testing::Values(2, 3, 4));

// Large reads in order are inflated ahead, side by side: every piece must still be the disc's,
// with a password too, and a damaged chunk must fail the reads that cover it (not answer with
// what a decoder left) while the pieces after it read on.
TEST(OpticalContainers, IszReadInLargePiecesInOrderEqualsTheIso) {
  IsoFolder f;
  ASSERT_EQ(Sh("mkdir -p " + Q(f.Path("big")) + " && cd " + Q(f.Path("big")) + " && seq 1 900000 > a.txt" +
               " && head -c 3000000 /dev/urandom > b.bin && head -c 2000000 /dev/zero > c.bin" +
               " && genisoimage -quiet -J -R -o ../big.iso ."),
            0);
  const std::string iso = jxtest::ReadFile(f.Path("big.iso"));
  // Over 8 MiB means more than 32 reads of kPiece sectors (256 KiB each), so many 64 KiB chunks
  // are crossed in order.
  ASSERT_GT(iso.size(), 8u << 20);
  // m.isz mixes all four chunk kinds, s.isz is encrypted, and d.isz is all zlib, so the chunk
  // picked below is compressed.
  ASSERT_EQ(Py("isz " + Q(f.Path("big.iso")) + " " + Q(f.Path("m.isz")) + " 65536 stored,zero,zlib,bzip2"), 0);
  ASSERT_EQ(Py("isz " + Q(f.Path("big.iso")) + " " + Q(f.Path("s.isz")) + " 65536 zlib --aes 3 --password secret"), 0);
  ASSERT_EQ(Py("isz " + Q(f.Path("big.iso")) + " " + Q(f.Path("d.isz")) + " 65536 zlib"), 0);
  // A chunk of the text, a third of the way in, gets garbage in its middle.
  ULONG damaged = 0;
  {
    IszReader reader;
    ASSERT_TRUE(reader.Open(jxtest::WinPath(f.Path("d.isz")).c_str()));
    damaged = static_cast<ULONG>(reader.Chunks().size() / 3);
    const IszChunkEntry& e = reader.Chunks()[damaged];
    ASSERT_EQ(e.type, IszZlib);
    // The offset and size come from the chunk table, so the garbage lands mid-payload and the
    // header and table stay intact.
    ASSERT_TRUE(vdisk::WriteRange(f.Path("d.isz"), e.offset + e.size / 2, "\xff\x00\xff\x00\xff\x00\xff\x00", 8));
  }
  constexpr ULONG kPiece = 128;  // sectors: 256 KiB, as the kernel sends them
  const ULONG sectors = static_cast<ULONG>(iso.size() / 2048);
  struct Row {
    const char* name;
    const char16_t* password;
  };
  for (const Row& row : {Row{"m.isz", nullptr}, Row{"s.isz", u"secret"}, Row{"d.isz", nullptr}}) {
    SCOPED_TRACE(row.name);
    Cd cd;
    if (row.password) cd.host.password = row.password;
    ASSERT_EQ(cd.Open(f.Path(row.name)), S_OK);
    const bool isDamaged = std::string(row.name) == "d.isz";
    // Worked case: if damaged is 100, sectors 3200 to 3231 are bad. Only the piece at 3200 (3200 /
    // 128 = 25) overlaps them and must fail; the pieces on either side must still read.
    const ULONG badFirst = damaged * 32, badEnd = badFirst + 32;  // 32 sectors a chunk
    for (int pass = 0; pass < 2; ++pass) {  // the second pass starts the stream again
      for (ULONG at = 0; at < sectors; at += kPiece) {
        const ULONG n = std::min(kPiece, sectors - at);
        HRESULT hr = E_FAIL;
        std::string got = cd.Cooked(at, n, &hr);
        // This is an overlap test of the half-open ranges [at, at + n) and [badFirst, badEnd).
        if (isDamaged && at < badEnd && at + n > badFirst) {
          EXPECT_NE(hr, S_OK) << "at " << at;
        } else {
          // ASSERT stops at the first wrong piece, so one failure does not flood the log.
          ASSERT_EQ(hr, S_OK) << "at " << at;
          ASSERT_TRUE(got == iso.substr(static_cast<size_t>(at) * 2048, static_cast<size_t>(n) * 2048)) << "at " << at;
        }
      }
    }
  }
}

TEST(OpticalContainers, IsoPast4GiB) {
  IsoFolder f;
  std::string big = f.Path("big.iso");
  ASSERT_EQ(Sh("cd " + Q(f.dir) + " && xorriso -as mkisofs -quiet -J -R -o big.iso tree && truncate -s 5G big.iso"), 0);
  // The byte offset is 4 GiB + 1 MiB, which is sector 2097664. An offset kept in 32 bits would
  // wrap back to 1 MiB and miss the marker.
  const ULONGLONG at = (4ull << 30) + 512 * 2048;
  ASSERT_TRUE(vdisk::WriteRange(big, at, "marker", 6));
  Cd cd;
  ASSERT_EQ(cd.Open(big), S_OK);
  EXPECT_EQ(cd.Length(), 5ull << 30);
  // Cooked multiplies the sector by 2048 in ULONGLONG, so the request keeps its full offset.
  std::string s = cd.Cooked(at / 2048, 2);
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(s.substr(0, 6), "marker");
}

// ==== TOC answers ============================================================================

TEST(OpticalToc, DataDiscAnswersTheDefaultTrack) {
  IsoFolder f;
  Cd cd;
  ASSERT_EQ(cd.Open(f.iso), S_OK);
  BYTE toc[804] = {};
  // 803 bytes is one short of the 804-byte TOC buffer, so the call answers E_OUTOFMEMORY; a zero
  // length is E_INVALIDARG.
  EXPECT_EQ(cd.image->ReadToc(toc, 803), E_OUTOFMEMORY);
  EXPECT_EQ(cd.image->ReadToc(toc, 0), E_INVALIDARG);
  ASSERT_EQ(cd.image->ReadToc(toc, 804), S_OK);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(toc), 12)), "00 0a 01 01 00 14 01 00 00 00 00 00 ");
  BYTE ex[804] = {};
  ULONG written = 0;
  // With format byte 0, ReadTocEx fills the full 804-byte answer, and its first 12 bytes match
  // ReadToc's.
  ASSERT_EQ(cd.image->ReadTocEx(ex, 804, &written), S_OK);
  EXPECT_EQ(written, 804u);
  EXPECT_EQ(memcmp(ex, toc, 12), 0);
  // A first byte of 1 selects the 12-byte form; for this one-track disc it equals the TOC prefix
  // above.
  BYTE session[12] = {0x01};
  ASSERT_EQ(cd.image->ReadTocEx(session, 12, &written), S_OK);
  EXPECT_EQ(written, 12u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(session), 12)), "00 0a 01 01 00 14 01 00 00 00 00 00 ");
  // Any other format byte, here 5, is E_NOTIMPL.
  BYTE other[804] = {0x05};
  EXPECT_EQ(cd.image->ReadTocEx(other, 804, &written), E_NOTIMPL);
  BYTE geometry[24];
  ASSERT_EQ(cd.image->GetDriveGeometry(geometry, 24), S_OK);
  ULONG bytesPerSector;
  // BytesPerSector is the last 4-byte field of the 24-byte DISK_GEOMETRY, at offset 20.
  memcpy(&bytesPerSector, geometry + 20, 4);
  EXPECT_EQ(bytesPerSector, 2048u);
  std::string buffer(2047, '\0');
  ULONG done = 0;
  // Cooked reads must cover whole 2048-byte sectors, so 2047 bytes is refused.
  EXPECT_EQ(cd.image->Read(0, 2047, buffer.data(), &done), E_NOTIMPL);
}

struct TocRow {
  const char* label;
  // The cue text; every row names x.bin, which the loop creates sparse with binBytes bytes.
  std::string cue;  // with BIN of `binBytes`
  ULONGLONG binBytes;
  std::vector<std::pair<int, int>> toc;  // (track, lba) with Msf 0
  std::vector<std::string> msf;          // the stored addresses
};

TEST(OpticalToc, CueSheetEdgeCases) {
  // Worked numbers. 40000000 / 2352 = 17006 whole sectors gives the lead-out at 17006, stored as
  // 17156 = 3:48:56 after the 150-frame offset. INDEX 03:00:00 is sector 13500, stored as 3:2:0.
  // 03:58:74 plus 2 seconds carries into 4:0:74. 3528000 / 2352 = 1500 gives 0:22:0, and INDEX
  // 00:01:00 is sector 75, stored as 0:3:0.
  const TocRow rows[] = {
      {"two tracks in a 40 MB bin", "FILE \"x.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 03:00:00\n",
       40000000, {{1, 0}, {2, 13500}, {0xAA, 17006}}, {"0:2:0", "3:2:0", "3:48:56"}},
      {"seconds carried into minutes", "FILE x.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 03:58:74\n", 40000000,
       {{1, 0}, {0xAA, 17006}}, {"4:0:74", "3:48:56"}},
      {"INDEX 00 and REM lines ignored", "REM x\nFILE x.bin BINARY\n TRACK 01 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:01:00\n", 3528000,
       {{1, 0}, {0xAA, 1500}}, {"0:3:0", "0:22:0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string dir = jxtest::MakeTempDir("toc");
    // Sparse, so every byte of the bin reads as zero, which the READ CD check below relies on.
    ASSERT_TRUE(vdisk::MakeSparse(dir + "/x.bin", row.binBytes));
    jxtest::WriteFile(dir + "/x.cue", row.cue);
    Cd cd;
    ASSERT_EQ(cd.Open(dir + "/x.cue"), S_OK);
    EXPECT_EQ(cd.Toc(), row.toc);
    const CDROM_TOC& toc = cd.image->Toc();
    for (size_t i = 0; i < row.msf.size(); ++i) {
      const BYTE* a = toc.TrackData[i].Address;
      EXPECT_EQ(std::to_string(a[1]) + ":" + std::to_string(a[2]) + ":" + std::to_string(a[3]), row.msf[i]);
    }
    // SCSI READ CD of a disc with tracks reads CD-DA: the BIN's bytes.
    std::string cdb(2352, '\x33');
    memset(cdb.data(), 0, 12);
    // The opcode is 0xBE (READ CD). LBA bytes 2-5 stay 0, and byte 8 is the low byte of a transfer
    // length of 1.
    cdb[0] = static_cast<char>(0xBE);
    cdb[8] = 1;
    ULONG written = 0;
    EXPECT_EQ(cd.image->ScsiReadCd(cdb.data(), 2352, &written), S_OK);
    EXPECT_EQ(written, 2352u);
    EXPECT_TRUE(cdb == std::string(2352, '\0'));
  }
}

TEST(OpticalToc, NrgAudioDisc) {
  std::string dir = jxtest::MakeTempDir("nrg");
  ASSERT_TRUE(vdisk::MakeSparse(dir + "/pcm.bin", 2352ull * 1500));
  // Two audio tracks in a sparse 1500-sector file, starting at sectors 0 and 1000.
  ASSERT_EQ(Py("nrg " + Q(dir + "/pcm.bin") + " " + Q(dir + "/a.nrg") + " ner5 daoi 0x07 --audio 0,1000"), 0);
  Cd cd;
  ASSERT_EQ(cd.Open(dir + "/a.nrg"), S_OK);
  const CDROM_TOC& toc = cd.image->Toc();
  EXPECT_EQ(toc.TrackData[0].Address[2], 2);
  // Track 2 at sector 1000 is stored as 1150 frames, and 1150 = 15 × 75 + 25, hence 0:15:25.
  EXPECT_EQ(toc.TrackData[1].Address[1], 0);
  EXPECT_EQ(toc.TrackData[1].Address[2], 15);
  EXPECT_EQ(toc.TrackData[1].Address[3], 25);
  EXPECT_EQ(cd.Toc(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 1000}, {0xAA, 1500}}));
  // The length is the PCM's byte count, whole 2352-byte sectors, not 2048-byte ones.
  EXPECT_EQ(cd.Length(), 2352ull * 1500);
}

// ==== Raw reads =================================================================================

TEST(OpticalRaw, BuiltSectors) {
  IsoFolder f;
  {
    Cd cd;
    ASSERT_EQ(cd.Open(f.iso), S_OK);
    std::string s = cd.Raw(20, 2, YellowMode2);
    ASSERT_EQ(s.size(), 2 * 2352u);
    EXPECT_EQ(Hex(s.substr(0, 16)), "00 ff ff ff ff ff ff ff ff ff ff 00 00 02 20 01 ");  // LBA 20 + 150 = 00:02:20
    // In a built Yellow Book mode 1 sector, the 2048 user bytes start at 24. The 280 bytes after
    // them, up to 2352, are zero.
    EXPECT_TRUE(s.substr(24, 2048) == f.bytes.substr(20 * 2048, 2048));
    EXPECT_EQ(s.substr(2072, 280), std::string(280, '\0'));
    // Byte 15 is the sector header's mode byte, which reads 2 when XAForm2 is asked for.
    EXPECT_EQ(static_cast<BYTE>(cd.Raw(20, 1, XAForm2)[15]), 2);
    // SCSI READ CD of a data disc without tracks reads Yellow Book sectors.
    std::string cdb(2352, '\0');
    cdb[0] = static_cast<char>(0xBE);
    // The LBA is big-endian in CDB bytes 2-5, so byte 5 = 20 asks for sector 20. It must match the
    // built sector read above.
    cdb[5] = 20;
    cdb[8] = 1;
    ULONG written = 0;
    ASSERT_EQ(cd.image->ScsiReadCd(cdb.data(), 2352, &written), S_OK);
    EXPECT_EQ(written, 2352u);
    EXPECT_TRUE(cdb == s.substr(0, 2352));
  }
}

TEST(OpticalRaw, StoredSectors) {
  IsoFolder f;
  {
    // The same sectors are stored twice: as raw 2352-byte mode 1 sectors, and as 2448-byte
    // sectors.
    Py("raw " + Q(f.iso) + " " + Q(f.Path("m.bin")) + " mode1" + " ';;' " + "raw " + Q(f.iso) + " " + Q(f.Path("s.bin")) + " 2448");
    std::string file = jxtest::ReadFile(f.Path("m.bin"));
    Cd a, b;
    ASSERT_EQ(a.Open(f.Path("m.bin")), S_OK);
    ASSERT_EQ(b.Open(f.Path("s.bin")), S_OK);
    EXPECT_TRUE(a.Raw(7, 9, YellowMode2) == file.substr(7 * 2352, 9 * 2352));
    // Raw reads of the 2448-byte file equal the 2352-byte file's sectors, so the extra bytes of
    // each stored sector are not returned.
    EXPECT_TRUE(b.Raw(7, 9, YellowMode2) == file.substr(7 * 2352, 9 * 2352));
    // A short read at the end of the disc reports whole sectors read.
    const ULONG sectors = static_cast<ULONG>(file.size() / 2352);
    // Starting two sectors before the end, a request for 5 returns only the 2 that exist.
    EXPECT_EQ(a.Raw(sectors - 2, 5, YellowMode2).size(), 2 * 2352u);
  }
}

// XA Form 2 of an image lacking the sectors before its session.
TEST(OpticalRaw, ResynchronisedXaSectors) {
  IsoFolder f;
  {
    // With --offset 50 the file's first sector is disc sector 50, so disc sector 100 sits at file
    // sector 50.
    Py("raw " + Q(f.iso) + " " + Q(f.Path("x.bin")) + " mode2f1 --offset 50");
    std::string file = jxtest::ReadFile(f.Path("x.bin"));
    Cd cd;
    ASSERT_EQ(cd.Open(f.Path("x.bin")), S_OK);
    // The test expects the reader to find this shift of 50 sectors.
    EXPECT_TRUE(cd.Raw(100, 3, XAForm2) == file.substr(50 * 2352, 3 * 2352));
    // The shift found is kept for the next read.
    EXPECT_TRUE(cd.Raw(110, 1, XAForm2) == file.substr(60 * 2352, 2352));
  }
}

TEST(OpticalRaw, RequestsLargerThanTheirBuffer) {
  IsoFolder f;
  Cd cd;
  ASSERT_EQ(cd.Open(f.iso), S_OK);
  // 1826124 sectors of 2352 bytes wrap to 76352 bytes in 32 bits.
  std::string buffer(100000, '\0');
  buffer[0] = static_cast<char>(0xBE);
  const ULONG count = 1826124;
  // The 24-bit transfer length is big-endian in CDB bytes 6-8.
  buffer[6] = static_cast<char>(count >> 16);
  buffer[7] = static_cast<char>(count >> 8);
  buffer[8] = static_cast<char>(count);
  // Starts at 7 so that the refused call is seen to set written to 0.
  ULONG written = 7;
  EXPECT_EQ(cd.image->ScsiReadCd(buffer.data(), 100000, &written), E_OUTOFMEMORY);
  EXPECT_EQ(written, 0u);
  RAW_READ_INFO r{0, count, YellowMode2};
  memcpy(buffer.data(), &r, sizeof r);
  EXPECT_EQ(cd.image->RawRead(buffer.data(), 100000, &written), E_OUTOFMEMORY);
  // This byte offset is 3 sectors plus 1 byte; it is not on a 2048 boundary, so it is
  // E_INVALIDARG.
  r = {2048 * 3 + 1, 1, YellowMode2};
  memcpy(buffer.data(), &r, sizeof r);
  EXPECT_EQ(cd.image->RawRead(buffer.data(), 100000, &written), E_INVALIDARG);
  // A track mode value of 3 is refused as E_INVALIDARG.
  r = {0, 1, 3};
  memcpy(buffer.data(), &r, sizeof r);
  EXPECT_EQ(cd.image->RawRead(buffer.data(), 100000, &written), E_INVALIDARG);
}

// ==== Audio discs =============================================================================

struct Album {
  std::string dir = jxtest::MakeTempDir("album");
  std::string pcm;
  std::vector<std::string> tracks;
  Album() {
    for (int i = 1; i <= 3; ++i) {
      std::string t = dir + "/t" + std::to_string(i);
      // Tracks of about 0.7, 1.0 and 1.3 seconds of 4-byte frames, with a different noise seed
      // each. At least the first does not end on a 2352-byte boundary.
      tracks.push_back(MakePcm(static_cast<size_t>((0.4 + 0.3 * i) * 44100), i));
      // list = true puts a LIST chunk before "data", so WAV parsing must skip unknown chunks.
      jxtest::WriteFile(t + ".wav", MakeWav(tracks.back(), true));
      pcm += tracks.back();
    }
    jxtest::WriteFile(dir + "/all.pcm", pcm);
    jxtest::WriteFile(dir + "/all.wav", MakeWav(pcm));
    // The one-file sheet: tracks at the sectors where each file starts.
    std::string cue = "FILE \"all.wav\" WAVE\n";
    size_t at = 0;
    char line[64];
    for (int i = 0; i < 3; ++i) {
      ULONG s = static_cast<ULONG>(at / 2352);
      // Sector to MSF at 75 frames a second and 4500 a minute, with no 150 added. For example,
      // sector 52 gives 00:00:52.
      snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02u:%02u:%02u\n", i + 1, s / 4500, s / 75 % 60, s % 75);
      cue += line;
      at += tracks[i].size();
    }
    jxtest::WriteFile(dir + "/all.cue", cue);
  }
  // A sheet with one FILE per track, each at 00:00:00 of its own file. ext picks the wav, flac or
  // wv copies written beside.
  std::string MultiCue(const std::string& ext) {
    std::string cue;
    for (int i = 1; i <= 3; ++i)
      cue += "FILE \"t" + std::to_string(i) + "." + ext + "\" WAVE\n  TRACK 0" + std::to_string(i) +
             " AUDIO\n    INDEX 01 00:00:00\n";
    std::string path = dir + "/multi-" + ext + ".cue";
    jxtest::WriteFile(path, cue);
    return path;
  }
};

// Reads the disc in pieces of `piece` sectors from `first`; compares with the PCM.
void ExpectPcm(Cd& cd, const std::string& pcm, ULONG first, ULONG piece) {
  const ULONG sectors = static_cast<ULONG>(pcm.size() / 2352);
  std::string got;
  // The last piece is cut to the sectors left. The partial sector at the end is never requested,
  // and the comparison covers whole sectors only.
  for (ULONG lba = first; lba < sectors; lba += piece) got += cd.Raw(lba, std::min(piece, sectors - lba), CDDA);
  EXPECT_TRUE(got == pcm.substr(static_cast<size_t>(first) * 2352, (sectors - first) * 2352ull))
      << "first " << first << " piece " << piece;
}

TEST(OpticalAudio, MultiFileWavFlacWavPack) {
  Album a;
  for (int i = 1; i <= 3; ++i) {
    std::string t = a.dir + "/t" + std::to_string(i);
    ASSERT_EQ(Sh("flac -s -f -o " + Q(t + ".flac") + " " + Q(t + ".wav")), 0);
    ASSERT_EQ(Sh("wavpack -q -y " + Q(t + ".wav") + " -o " + Q(t + ".wv")), 0);
  }
  for (std::string ext : {"wav", "flac", "wv"}) {
    SCOPED_TRACE(ext);
    Cd cd;
    ASSERT_EQ(cd.Open(a.MultiCue(ext)), S_OK);
    EXPECT_TRUE(cd.host.errors.empty());
    // The files join without padding, so each track starts at the rounded-down count of sectors
    // before it, and a file's tail runs on into the next track's first sector.
    ULONG second = static_cast<ULONG>(a.tracks[0].size() / 2352);
    ULONG third = static_cast<ULONG>((a.tracks[0].size() + a.tracks[1].size()) / 2352);
    EXPECT_EQ(cd.Toc(), (std::vector<std::pair<int, int>>{
                            {1, 0}, {2, static_cast<int>(second)}, {3, static_cast<int>(third)},
                            {0xAA, static_cast<int>(a.pcm.size() / 2352)}}));
    // The length counts whole sectors only; the leftover bytes of the last file are not included.
    EXPECT_EQ(cd.Length(), a.pcm.size() / 2352 * 2352);
    // Across file boundaries, from odd sectors, and backwards.
    ExpectPcm(cd, a.pcm, 0, 7);
    ExpectPcm(cd, a.pcm, 13, 5);
    EXPECT_TRUE(cd.Raw(second - 1, 2, CDDA) == a.pcm.substr((second - 1) * 2352ull, 2 * 2352));
    // The last sector, short of a whole one: the sector count is rounded down and the bytes
    // after the last file are not written.
    std::string tail(2 * 2352 + 16, '\x5a');
    // The first sector past the last whole one, where only pcm.size() % 2352 bytes exist.
    RAW_READ_INFO r{static_cast<LONGLONG>(a.pcm.size() / 2352) * 2048, 2, CDDA};
    memcpy(tail.data(), &r, sizeof r);
    ULONG bytes = 0;
    ASSERT_EQ(cd.image->RawRead(tail.data(), static_cast<ULONG>(tail.size()), &bytes), S_OK);
    EXPECT_EQ(bytes, 0u);
    const size_t rest = a.pcm.size() % 2352;
    EXPECT_TRUE(tail.substr(0, rest) == a.pcm.substr(a.pcm.size() - rest));
    EXPECT_EQ(tail[rest + 20], '\x5a');
    // Cooked reads of an audio disc give nothing.
    std::string cooked(2048, '\x11');
    ULONG done = 77;
    EXPECT_EQ(cd.image->Read(0, 2048, cooked.data(), &done), S_OK);
    EXPECT_EQ(done, 77u);
  }
}

TEST(OpticalAudio, SingleFilesWithEmbeddedCueSheets) {
  Album a;
  const std::string cue = a.dir + "/all.cue";
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && flac -s -f --tag-from-file=cuesheet=all.cue -o tagged.flac all.wav"), 0);
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && wavpack -q -y -w Cuesheet=@all.cue all.wav -o tagged.wv"), 0);
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && flac -s -f -o plain.flac all.wav && cp all.cue plain.cue"), 0);
  // What the outside decoders give.
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && flac -s -d -f --force-raw-format --endian=little --sign=signed -o f.raw tagged.flac"), 0);
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && wvunpack -q -y -r tagged.wv -o w.raw"), 0);
  const std::string flacPcm = jxtest::ReadFile(a.dir + "/f.raw"), wvPcm = jxtest::ReadFile(a.dir + "/w.raw");
  EXPECT_TRUE(flacPcm == a.pcm);
  const std::pair<const char*, const std::string*> rows[] = {
      {"tagged.flac", &flacPcm}, {"tagged.wv", &wvPcm}, {"plain.flac", &flacPcm}, {"all.cue", &a.pcm}};
  for (const auto& [name, pcm] : rows) {
    SCOPED_TRACE(name);
    Cd cd;
    ASSERT_EQ(cd.Open(a.dir + "/" + name), S_OK);
    // Three tracks plus the lead-out entry.
    EXPECT_EQ(cd.Toc().size(), 4u);
    EXPECT_EQ(cd.Length(), pcm->size() / 2352 * 2352);
    ExpectPcm(cd, *pcm, 0, 27);
    ExpectPcm(cd, *pcm, 101, 3);
    EXPECT_TRUE(cd.Raw(3, 1, CDDA) == pcm->substr(3 * 2352, 2352));
  }
}

// A FLAC stream that ends before its STREAMINFO says: the frames it does not deliver read as
// silence, never as what the caller's buffer held.
TEST(OpticalAudio, TruncatedFlacReadsSilence) {
  Album a;
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && flac -s -f --tag-from-file=cuesheet=all.cue -o cut.flac all.wav"), 0);
  const ULONGLONG size = vdisk::FileSize(a.dir + "/cut.flac");
  // Halving the file removes frames, while STREAMINFO still states the full sample count.
  ASSERT_EQ(truncate((a.dir + "/cut.flac").c_str(), static_cast<off_t>(size / 2)), 0);
  Cd cd;
  ASSERT_EQ(cd.Open(a.dir + "/cut.flac"), S_OK);
  const ULONG sectors = static_cast<ULONG>(a.pcm.size() / 2352);
  bool sawShort = false;
  // Steps in ten-sector reads and stops after the first read that differs from the PCM.
  for (ULONG lba = 0; lba + 10 <= sectors && !sawShort; lba += 10) {
    std::string buffer(10 * 2352, '\x5a');
    RAW_READ_INFO r{static_cast<LONGLONG>(lba) * 2048, 10, CDDA};
    memcpy(buffer.data(), &r, sizeof r);
    ULONG bytes = 0;
    ASSERT_EQ(cd.image->RawRead(buffer.data(), static_cast<ULONG>(buffer.size()), &bytes), S_OK) << lba;
    EXPECT_EQ(bytes, 10 * 2352u);
    if (buffer == a.pcm.substr(lba * 2352ull, buffer.size())) continue;
    // Where the stream ended: silence up to the end of the request, no byte of the buffer left.
    sawShort = true;
    // A run of 16 fill bytes would be caller bytes that the read left unwritten.
    EXPECT_EQ(buffer.find(std::string(16, '\x5a')), std::string::npos);
    EXPECT_TRUE(buffer.substr(buffer.size() - 2352) == std::string(2352, '\0'));
  }
  EXPECT_TRUE(sawShort);
}

TEST(OpticalAudio, BchunkSplitsTheBinAtTheTocTracks) {
  Album a;
  // The WAVE reference is rewritten into a BINARY one to disc.bin holding the raw PCM, so bchunk
  // and the object read the same layout.
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && cp all.pcm disc.bin && sed 's/all.wav\" WAVE/disc.bin\" BINARY/' all.cue > disc.cue"), 0);
  Cd cd;
  ASSERT_EQ(cd.Open(a.dir + "/disc.cue"), S_OK);
  auto toc = cd.Toc();
  ASSERT_EQ(toc.size(), 4u);
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && bchunk disc.bin disc.cue part"), 0);
  for (int i = 0; i < 3; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/part%02d.cdr", i + 1);
    ULONGLONG size = vdisk::FileSize(a.dir + name);
    // Each part's whole-sector count equals the gap between consecutive TOC starts, with the
    // lead-out closing the third.
    EXPECT_EQ(size / 2352, static_cast<ULONGLONG>(toc[i + 1].second - toc[i].second)) << name;
    std::string part = jxtest::ReadFile(a.dir + name);
    // The first sector of each track must match bchunk's first sector of that part.
    std::string ours = cd.Raw(toc[i].second, 1, CDDA);
    EXPECT_TRUE(part.substr(0, 2352) == ours) << name;
  }
}

TEST(OpticalAudio, ApeRoutingAndDamagedApe) {
  Album a;
  // No Debian tool writes APE: a file with the signature and nonsense behind it.
  std::string ape = a.dir + "/x.ape";
  ASSERT_TRUE(jxtest::WriteFile(ape, "MAC " + std::string(4000, '\x07')));
  {
    Cd cd;
    // With no sheet beside x.ape, the open reports ERR_IMAGE_CUE_NOT_FOUND.
    EXPECT_EQ(cd.Open(ape), E_ABORT);
    EXPECT_EQ(cd.host.errors, (std::vector<HRESULT>{ERR_IMAGE_CUE_NOT_FOUND}));
  }
  // With x.cue beside it, the sheet is accepted and the type becomes Ape; the open then fails on
  // the file's content.
  jxtest::WriteFile(a.dir + "/x.cue", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  {
    Cd cd;
    EXPECT_EQ(cd.Open(ape), E_ABORT);
    EXPECT_EQ(cd.image->ImageType(), ImageTypeApe);
    ASSERT_EQ(cd.host.errors.size(), 1u);
    EXPECT_EQ(cd.host.errors[0], ERR_QVMODULE_OPEN_FAILD);
  }
  {
    // A FLAC file followed by an APE file in one sheet.
    Sh("cd " + Q(a.dir) + " && flac -s -f -o t1.flac t1.wav");
    jxtest::WriteFile(a.dir + "/mix.cue", "FILE t1.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE x.ape WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
    Cd cd;
    // A sheet whose files need different decoders is refused as a whole.
    EXPECT_EQ(cd.Open(a.dir + "/mix.cue"), E_ABORT);
    EXPECT_EQ(cd.host.errors, (std::vector<HRESULT>{ERR_IMAGE_CUE_NOT_SUPPORT_MULTI_TYPE}));
  }
}

// FFmpeg is mapped by the first APE open only: every other process (archive commands, FLAC and
// WAV discs) starts without its hundred-odd libraries.
JX_CHILD(ffmpeg_loads_with_the_first_ape) {
  // Looks for libavformat in this process's memory map.
  auto mapped = [] { return jxtest::ReadFile("/proc/self/maps").find("/libavformat.so") != std::string::npos; };
  // Each return value names the first step that went wrong: 1 before any open, 2 or 3 at the FLAC
  // disc, 4 or 5 at the APE file.
  if (mapped()) return 1;
  {
    Cd cd;
    if (cd.Open(args.at(0) + "/t1.cue") != S_OK) return 2;
  }
  if (mapped()) return 3;
  {
    Cd cd;
    if (cd.Open(args.at(0) + "/x.ape") != E_ABORT) return 4;
  }
  return mapped() ? 0 : 5;
}

TEST(OpticalAudio, FfmpegLoadsWithTheFirstApe) {
  Album a;
  ASSERT_EQ(Sh("cd " + Q(a.dir) + " && flac -s -f -o t1.flac t1.wav"), 0);
  jxtest::WriteFile(a.dir + "/t1.cue", "FILE t1.flac WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  ASSERT_TRUE(jxtest::WriteFile(a.dir + "/x.ape", "MAC " + std::string(4000, '\x07')));
  jxtest::WriteFile(a.dir + "/x.cue", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  // Runs in a child so that no earlier test in this process has mapped FFmpeg.
  EXPECT_EQ(jxtest::RunChild("ffmpeg_loads_with_the_first_ape", {a.dir}), 0);
}

// ==== Bad input =================================================================================

struct BadRow {
  const char* label;
  std::function<std::string(const IsoFolder&)> make;
  // The HRESULT that Open must return for the row.
  HRESULT open;
  HRESULT reported;  // 0: nothing reported
};

// Builds a valid ISZ, then has the fixture write the header field and value named by set.
std::string isz_with(const IsoFolder& f, const std::string& name, const std::string& set) {
  Py("isz " + Q(f.iso) + " " + Q(f.Path(name)) + " 8192 stored,zero,zlib,bzip2 --set " + set);
  return f.Path(name);
}

std::string cue_file(const IsoFolder& f, const std::string& name, const std::string& text) {
  // Every sheet in the table refers to audio.bin, a 50000-byte sparse file of 21 whole sectors.
  Sh("truncate -s 50000 " + Q(f.Path("audio.bin")));
  jxtest::WriteFile(f.Path(name), text);
  return f.Path(name);
}

std::string many_index(int tracks) {
  std::string cue = "FILE audio.bin BINARY\n";
  char line[80];
  for (int i = 1; i <= tracks; ++i) {
    // Track numbers wrap at 100 and seconds at 60. With 100 tracks the last line is TRACK 00 at
    // 00:40:00, and that 100th INDEX 01 must be refused.
    snprintf(line, sizeof line, "TRACK %02d AUDIO\nINDEX 01 00:%02d:00\n", i % 100, i % 60);
    cue += line;
  }
  return cue;
}

// In this table every S_FALSE row reports nothing and every E_ABORT row reports one error.
// 0x80070002 is HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
const BadRow kBad[] = {
    {"iso without a descriptor", [](const IsoFolder& f) { Sh("head -c 100000 /dev/zero > " + Q(f.Path("z.iso"))); return f.Path("z.iso"); }, S_FALSE, 0},
    {"isz sector size 1000", [](const IsoFolder& f) { return isz_with(f, "a.isz", "sector=1000"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz chunk size 0", [](const IsoFolder& f) { return isz_with(f, "b.isz", "chunksize=0"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz chunk size 32 MiB", [](const IsoFolder& f) { return isz_with(f, "c.isz", "chunksize=0x2000000"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz chunk size not a sector multiple", [](const IsoFolder& f) { return isz_with(f, "d.isz", "chunksize=3000"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz chunk count wrong", [](const IsoFolder& f) { return isz_with(f, "e.isz", "chunks=5"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz pointer entries of 2 bytes", [](const IsoFolder& f) { return isz_with(f, "g.isz", "ptrlen=2"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz segment table past the data", [](const IsoFolder& f) { return isz_with(f, "h.isz", "segoffset=0x100000"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz version 2", [](const IsoFolder& f) { return isz_with(f, "i.isz", "version=2"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz renamed to .iso", [](const IsoFolder& f) { isz_with(f, "j.isz", "version=1"); Sh("mv " + Q(f.Path("j.isz")) + " " + Q(f.Path("j.iso"))); return f.Path("j.iso"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz named .isz.bak", [](const IsoFolder& f) { isz_with(f, "k.isz", "version=1"); Sh("mv " + Q(f.Path("k.isz")) + " " + Q(f.Path("k.isz.bak"))); return f.Path("k.isz.bak"); }, E_ABORT, ERR_IMAGE_ISZ_NOT_SUPPORT},
    {"isz truncated", [](const IsoFolder& f) { isz_with(f, "l.isz", "version=1"); Sh("truncate -s 20000 " + Q(f.Path("l.isz"))); return f.Path("l.isz"); }, S_OK, 0},
    {"mds of 10 MiB + 1", [](const IsoFolder& f) { Py("mds " + Q(f.iso) + " " + Q(f.Path("a.mds")) + " '*.mdf' 2048"); Sh("truncate -s 10485761 " + Q(f.Path("a.mds"))); return f.Path("a.mds"); }, S_FALSE, 0},
    {"mds naming a missing file", [](const IsoFolder& f) { Py("mds " + Q(f.iso) + " " + Q(f.Path("b.mds")) + " nothere.mdf 2048"); return f.Path("b.mds"); }, E_ABORT, ERR_IMAGE_MDS_NO_FILE},
    {"mds whose track blocks lie past its end", [](const IsoFolder& f) { Py("mds " + Q(f.iso) + " " + Q(f.Path("c.mds")) + " '*.mdf' 2048"); Sh("truncate -s 150 " + Q(f.Path("c.mds"))); return f.Path("c.mds"); }, S_FALSE, 0},
    {"mds session of 100 tracks", [](const IsoFolder& f) { Sh("cp " + Q(f.iso) + " " + Q(f.Path("d.mdf"))); Py("mds " + Q(f.iso) + " " + Q(f.Path("d.mds")) + " '*.mdf' 2048 --tracks 100"); return f.Path("d.mds"); }, S_FALSE, 0},
    {"mds over data without a descriptor", [](const IsoFolder& f) { Sh("head -c 100000 /dev/zero > " + Q(f.Path("e.mdf"))); Py("mds " + Q(f.Path("e.mdf")) + " " + Q(f.Path("e.mds")) + " '*.mdf' 2048"); return f.Path("e.mds"); }, E_ABORT, ERR_IMAGE_MDS_NOT_SUPPORT},
    {"mds 2 without its mdf", [](const IsoFolder& f) { Py("mds " + Q(f.iso) + " " + Q(f.Path("f.mds")) + " x 2048 --version 2.0"); return f.Path("f.mds"); }, E_ABORT, ERR_IMAGE_MDS_NOT_SUPPORT},
    {"nrg chunk area past the trailer", [](const IsoFolder& f) { Py("nrg " + Q(f.iso) + " " + Q(f.Path("a.nrg")) + " nero none 0"); Sh("printf '\\177\\377\\377\\377' | dd of=" + Q(f.Path("a.nrg")) + " bs=1 seek=$(( $(stat -c%s " + Q(f.Path("a.nrg")) + ") - 4 )) conv=notrunc"); return f.Path("a.nrg"); }, S_FALSE, 0},
    {"nrg 0x0F with 2352-byte sectors", [](const IsoFolder& f) { Py("raw " + Q(f.iso) + " " + Q(f.Path("m.bin")) + " mode1" + " ';;' " + "nrg " + Q(f.Path("m.bin")) + " " + Q(f.Path("b.nrg")) + " ner5 daox 0x0F --sector 2352"); return f.Path("b.nrg"); }, S_FALSE, 0},
    {"nrg disc-at-once of 100 tracks", [](const IsoFolder& f) {
       std::string tracks;
       // A hundred audio tracks starting at sectors 0, 2, 4 up to 198.
       for (int i = 0; i < 100; ++i) tracks += (i ? "," : "") + std::to_string(i * 2);
       Sh("truncate -s 500000 " + Q(f.Path("p.bin")));
       Py("nrg " + Q(f.Path("p.bin")) + " " + Q(f.Path("c.nrg")) + " ner5 daoi 0x07 --audio " + tracks);
       return f.Path("c.nrg"); }, S_FALSE, 0},
    {"nrg over data without a descriptor", [](const IsoFolder& f) { Sh("head -c 100000 /dev/zero > " + Q(f.Path("z.bin"))); Py("nrg " + Q(f.Path("z.bin")) + " " + Q(f.Path("d.nrg")) + " ner5 daoi 0"); return f.Path("d.nrg"); }, E_ABORT, ERR_IMAGE_NRG_NOT_SUPPORT},
    {"cue INDEX 01 00:60:00", [](const IsoFolder& f) { return cue_file(f, "a.cue", "FILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n"); }, E_ABORT, ERR_IMAGE_CUE_ILLEGAL},
    {"cue TRACK 03 after one track", [](const IsoFolder& f) { return cue_file(f, "b.cue", "FILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 03 AUDIO\nINDEX 01 00:10:00\n"); }, E_ABORT, ERR_IMAGE_CUE_ILLEGAL},
    {"cue with a 100th INDEX 01", [](const IsoFolder& f) { return cue_file(f, "c.cue", many_index(100)); }, E_ABORT, ERR_IMAGE_CUE_ILLEGAL},
    {"cue naming a missing file", [](const IsoFolder& f) { return cue_file(f, "d.cue", "FILE gone.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"); }, E_ABORT, ERR_IMAGE_CUE_NO_FILE},
    {"cue with one FILE of two tracks then another", [](const IsoFolder& f) {
       Sh("truncate -s 50000 " + Q(f.Path("audio2.bin")));
       // The first file carries two tracks and the second one more, a mixed per-file layout that
       // the open refuses.
       return cue_file(f, "e.cue", "FILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:10\nFILE audio2.bin BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n"); }, E_ABORT, ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE},
    {"cue of raw bin files, one per track", [](const IsoFolder& f) {
       Sh("truncate -s 50000 " + Q(f.Path("audio2.bin")));
       return cue_file(f, "f.cue", "FILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE audio2.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"); }, E_ABORT, ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE},
    {"cue with a line of 400 characters", [](const IsoFolder& f) { return cue_file(f, "g.cue", "REM " + std::string(400, 'x') + "\nFILE audio.bin BINARY\n"); }, S_FALSE, 0},
    {"wav tracks of mono PCM", [](const IsoFolder& f) {
       // Two mono WAV tracks, so the audio is not stereo 16-bit.
       jxtest::WriteFile(f.Path("m1.wav"), MakeWav(MakePcm(20000, 1), false, 1));
       jxtest::WriteFile(f.Path("m2.wav"), MakeWav(MakePcm(20000, 2), false, 1));
       return cue_file(f, "h.cue", "FILE m1.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE m2.wav WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"); }, E_ABORT, ERR_QVMODULE_OPEN_FAILD},
    {"flac without a cue sheet", [](const IsoFolder& f) {
       jxtest::WriteFile(f.Path("p.pcm"), MakePcm(22050, 1));
       // Raw PCM is encoded directly, so the FLAC has neither a cuesheet tag nor a .cue beside it.
       Sh("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 -o " + Q(f.Path("n.flac")) + " " + Q(f.Path("p.pcm")));
       return f.Path("n.flac"); }, E_ABORT, ERR_IMAGE_CUE_NOT_FOUND},
    {"24-bit flac", [](const IsoFolder& f) {
       jxtest::WriteFile(f.Path("p.pcm"), MakePcm(26460, 1));
       Sh("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=24 --sample-rate=44100 -o " + Q(f.Path("b24.flac")) + " " + Q(f.Path("p.pcm")));
       // A sheet beside it, so that the refusal comes from the 24-bit depth rather than a missing
       // sheet.
       jxtest::WriteFile(f.Path("b24.cue"), "TRACK 01 AUDIO\nINDEX 01 00:00:00\n");
       return f.Path("b24.flac"); }, E_ABORT, ERR_IMAGE_FLAC_NOT_SUPPORT},
    {"flac of 0 total samples", [](const IsoFolder& f) {
       jxtest::WriteFile(f.Path("p.pcm"), MakePcm(22050, 1));
       Sh("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 -o " + Q(f.Path("z.flac")) + " " + Q(f.Path("p.pcm")));
       // STREAMINFO's 36-bit sample count: low nibble of byte 21 and bytes 22-25.
       std::string b = jxtest::ReadFile(f.Path("z.flac"));
       b[21] = static_cast<char>(b[21] & 0xF0);
       b[22] = b[23] = b[24] = b[25] = 0;
       jxtest::WriteFile(f.Path("z.flac"), b);
       // Again a sheet beside it, so that only the zero sample count is at fault.
       jxtest::WriteFile(f.Path("z.cue"), "TRACK 01 AUDIO\nINDEX 01 00:00:00\n");
       return f.Path("z.flac"); }, E_ABORT, ERR_IMAGE_FLAC_NOT_SUPPORT},
    {"missing file", [](const IsoFolder& f) { return f.Path("nothing.iso"); }, static_cast<HRESULT>(0x80070002), 0},
};

struct OpticalBad : ::testing::TestWithParam<size_t> {};

// Checks Open's result and the host's reported errors against the row, then reads after the open.
TEST_P(OpticalBad, DocumentedError) {
  IsoFolder f;
  {
    const BadRow& row = kBad[GetParam()];
    std::string path = row.make(f);
    Cd cd;
    EXPECT_EQ(cd.Open(path), row.open);
    if (row.reported) EXPECT_EQ(cd.host.errors, (std::vector<HRESULT>{row.reported}));
    else EXPECT_TRUE(cd.host.errors.empty());
    if (row.open == S_OK) {
      // The damage lies past the sectors the open reads: a read of the whole disc fails.
      HRESULT hr = S_OK;
      cd.Cooked(0, static_cast<ULONG>(cd.Length() / 2048), &hr);
      // S_FALSE from the whole-disc read is the failure this row expects.
      EXPECT_EQ(hr, S_FALSE);
    }
    // Whatever the open left, reads answer without touching freed or missing state.
    cd.Cooked(0, 2);
    cd.Raw(0, 2, CDDA);
    cd.Raw(0, 2, YellowMode2);
    cd.Toc();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OpticalBad, ::testing::Range<size_t>(0, std::size(kBad)),
                         [](const auto& info) { return RowName(kBad[info.param].label); });

// Opens args[0] as an ISZ image ("-": nothing); 0 when refused, 1 when it opened.
JX_CHILD(open_isz) {
  // "-" opens nothing, which gives the baseline peak memory of a child process.
  if (args.at(0) == "-") return 0;
  IszReader reader;
  return reader.Open(jxtest::WinPath(args.at(0)).c_str()) ? 1 : 0;
}

// A header alone, without a pointer table, claiming more stored data than the files present
// hold: refused before any table is made for it (peak memory of the opening process).
TEST(OpticalBadInput, IszClaimingMoreThanItsFilesIsRefusedInBoundedMemory) {
  IsoFolder f;
  // Writes a 47-byte ISZ header followed by the number of zero bytes given in the last argument.
  // The first arguments set the sector count and the segment size.
  const std::string make = R"(
import struct, sys
sectors, segment = int(sys.argv[2], 0), int(sys.argv[3], 0)
head = bytearray(47)
head[0:4] = b'IsZ!'
head[4] = 47
head[5] = 1
struct.pack_into('<HI', head, 10, 2048, sectors)
struct.pack_into('<QII', head, 17, segment, sectors, 2048)
head[33] = 3
struct.pack_into('<III', head, 35, 0, 0, 47)
open(sys.argv[1], 'wb').write(bytes(head) + bytes(int(sys.argv[4])))
)";
  jxtest::WriteFile(f.Path("make.py"), make);
  long baseline = 0;
  // The baseline is measured in a child that opens nothing, so the rows below compare only what
  // opening adds.
  ASSERT_EQ(jxtest::RunChildPeak("open_isz", {"-"}, &baseline), 0);
  struct Row {
    const char* label;
    const char* sectors;
    const char* segment;
    int data;  // bytes after the header
    int result;
  } rows[] = {
      {"200,000,000 sectors in 2^50-byte segments", "200000000", "0x4000000000000", 0, 0},
      {"segment size whose hundredfold wraps", "200000000", "0xFFFFFFFFFFFFFFF0", 0, 0},
      {"1000 sectors in one file of 2 KiB", "1000", "0", 2048, 0},
      {"all of its sectors", "3", "0", 3 * 2048, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(Sh("python3 " + Q(f.Path("make.py")) + " " + Q(f.Path("h.isz")) + " " + row.sectors + " " +
                 row.segment + " " + std::to_string(row.data)),
              0);
    long peak = 0;
    EXPECT_EQ(jxtest::RunChildPeak("open_isz", {f.Path("h.isz")}, &peak), row.result);
    // Whatever the header claims, opening may add less than 64 KiB to the peak.
    EXPECT_LT(peak - baseline, 64 * 1024);
  }
}

TEST(OpticalBadInput, TruncatedImagesFailInsideTheDisc) {
  IsoFolder f;
  // The description promises more sectors than the data file holds.
  const ULONG sectors = static_cast<ULONG>(f.bytes.size() / 2048);
  Sh("cp " + Q(f.iso) + " " + Q(f.Path("t.mdf")));
  // Both sheets claim 20 more sectors than their mdf files hold: t.mdf with 2048-byte sectors,
  // u.mdf with 2448-byte ones.
  Py("mds " + Q(f.iso) + " " + Q(f.Path("t.mds")) + " '*.mdf' 2048 --sectors " + std::to_string(sectors + 20) + " ';;' " + "raw " + Q(f.iso) + " " + Q(f.Path("u.mdf")) + " 2448");
  Py("mds " + Q(f.iso) + " " + Q(f.Path("u.mds")) + " '*.mdf' 2448 --sectors " + std::to_string(sectors + 20));
  for (std::string name : {"t.mds", "u.mds"}) {
    SCOPED_TRACE(name);
    Cd cd;
    ASSERT_EQ(cd.Open(f.Path(name)), S_OK);
    HRESULT hr;
    // The last two real sectors read in full.
    EXPECT_TRUE(cd.Cooked(sectors - 2, 2, &hr) == f.bytes.substr((sectors - 2) * 2048ull));
    cd.Cooked(sectors - 2, 4, &hr);
    // Four sectors from there run past the data, and the read fails with ERROR_HANDLE_EOF instead
    // of padding.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    if (name == "u.mds") {
      cd.Raw(sectors - 1, 3, YellowMode2, &hr);
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
      // A single sector still inside the file returns one whole 2352-byte raw sector.
      EXPECT_EQ(cd.Raw(sectors - 1, 1, YellowMode2, &hr).size(), 2352u);
    }
  }
}

TEST(OpticalBadInput, MissingDataFiles) {
  IsoFolder f;
  jxtest::WriteFile(f.Path("lost.ccd"), "[CloneCD]\n");
  jxtest::WriteFile(f.Path("lost.bwt"), "x");
  for (std::string name : {"lost.ccd", "lost.bwt"}) {
    SCOPED_TRACE(name);
    Cd cd;
    // Both sheets open, but the data file beside them is missing, so Open returns the
    // file-not-found HRESULT.
    EXPECT_EQ(cd.Open(f.Path(name)), static_cast<HRESULT>(0x80070002));
  }
}

// ==== jxcd =======================================================================================

TEST(Jxcd, ReadsEqualTheIso) {
  IsoFolder f;
  Py("isz " + Q(f.iso) + " " + Q(f.Path("a.isz")) + " 8192 zlib,stored" + " ';;' " + "raw " + Q(f.iso) + " " + Q(f.Path("m.bin")) + " mode1");
  for (std::string name : {"a.iso", "a.isz", "m.bin"}) {
    SCOPED_TRACE(name);
    // read writes the cooked disc to stdout; cmp returns 0 only when the output equals the ISO
    // byte for byte.
    EXPECT_EQ(Sh(Q(Jxcd()) + " read " + Q(f.Path(name)) + " > " + Q(f.Path("out")) + " && cmp " + Q(f.Path("out")) + " " + Q(f.iso)), 0);
  }
  // raw with --mode yellow2 of a mode 1 bin must give back the bin's own bytes.
  EXPECT_EQ(Sh(Q(Jxcd()) + " raw " + Q(f.Path("m.bin")) + " --mode yellow2 > " + Q(f.Path("raw")) + " && cmp " + Q(f.Path("raw")) + " " + Q(f.Path("m.bin"))), 0);
}

TEST(Jxcd, InfoAndExitStatus) {
  IsoFolder f;
  int status = -1;
  EXPECT_EQ(ShOut(Q(Jxcd()) + " info " + Q(f.iso), &status),
            "length " + std::to_string(f.bytes.size()) + " sector 2048\ntrack 1 control 0x14 lba 0\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Sh(Q(Jxcd()) + " read " + Q(f.iso) + " --start 16 --count 2 > " + Q(f.Path("pvd"))), 0);
  // --start and --count are in sectors: 16 and 2 give the 4096 bytes from byte 32768.
  EXPECT_TRUE(jxtest::ReadFile(f.Path("pvd")) == f.bytes.substr(16 * 2048, 4096));

  Album a;
  // Compares the length line and the first letters of the track list, as the later lines depend on
  // the track layout.
  EXPECT_EQ(ShOut(Q(Jxcd()) + " info " + Q(a.MultiCue("wav")), &status).substr(0, 29),
            "length " + std::to_string(a.pcm.size() / 2352 * 2352) + " sector 2352\ntra");
  EXPECT_EQ(Sh(Q(Jxcd()) + " raw " + Q(a.MultiCue("wav")) + " --mode cdda --start 3 --count 100 > " + Q(a.dir + "/o.raw")), 0);
  // --start 3 --count 100 in cdda mode returns 100 sectors of 2352 bytes from sector 3.
  EXPECT_TRUE(jxtest::ReadFile(a.dir + "/o.raw") == a.pcm.substr(3 * 2352, 100 * 2352));

  // Not an optical image: 1; a damaged one: 2 with the module error named.
  Sh("head -c 100000 /dev/zero > " + Q(f.Path("z.iso")));
  EXPECT_EQ(Sh(Q(Jxcd()) + " info " + Q(f.Path("z.iso"))), 1);
  isz_with(f, "bad.isz", "chunksize=0");
  // In this order, 2>&1 sends stderr to the capture before stdout is sent to /dev/null, so only
  // the error text is kept.
  std::string err = ShOut("{ " + Q(Jxcd()) + " info " + Q(f.Path("bad.isz")) + " 2>&1 >/dev/null; }", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("ERR_IMAGE_ISZ_NOT_SUPPORT"), std::string::npos) << err;
  EXPECT_EQ(Sh(Q(Jxcd()) + " raw " + Q(f.iso)), 2);
}

TEST(OpticalObject, InterfacesAndEntry) {
  // Goes through the module's exported entry and CLSID rather than CreateObject.
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  IUnknown* object = nullptr;
  ASSERT_EQ(entry(&CLSID_QVCDImage, reinterpret_cast<void**>(&object)), S_OK);
  // p starts non-null so that the E_NOTIMPL call below is seen to clear it.
  void* p = reinterpret_cast<void*>(1);
  for (const IID* iid : {&IID_IQVModuleBase, &IID_IQVModuleImage, &IID_IQVModuleArchiveCreate,
                         &IID_IQVModuleCompressFile, &IID_IQVModuleCallback, &IID_IQVModuleCDIOControl}) {
    ASSERT_EQ(object->QueryInterface(*iid, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
  }
  EXPECT_EQ(object->QueryInterface(IID_IQVModuleDiskImage, &p), E_NOTIMPL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(object->QueryInterface(IID_IQVModuleBase, nullptr), E_INVALIDARG);
  IQVModuleCompressFile* compress = nullptr;
  object->QueryInterface(IID_IQVModuleCompressFile, reinterpret_cast<void**>(&compress));
  // E_FAIL because no CreateImage has set a target yet.
  EXPECT_EQ(compress->Compress(), E_FAIL);  // before CreateImage: no target
  compress->Release();
  // Nothing open: reads give S_FALSE, the answers describe an empty one-track disc.
  IQVModuleImage* image = nullptr;
  object->QueryInterface(IID_IQVModuleImage, reinterpret_cast<void**>(&image));
  BYTE buffer[2048];
  ULONG done = 0;
  EXPECT_EQ(image->Read(0, 2048, buffer, &done), S_FALSE);
  image->Release();
  IQVModuleBase* base = nullptr;
  object->QueryInterface(IID_IQVModuleBase, reinterpret_cast<void**>(&base));
  // Both an empty path and a null path are E_INVALIDARG.
  EXPECT_EQ(base->Open(u""), E_INVALIDARG);
  EXPECT_EQ(base->Open(nullptr), E_INVALIDARG);
  base->Release();
  // Every interface taken above was released, so this last Release brings the count to 0.
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
