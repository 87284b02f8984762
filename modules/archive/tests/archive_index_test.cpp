// Mounted-archive index: detection for index mode, byte ranges of big ZIP items of every kind
// against Python's zipfile (through jx7z --module cat, as a mount reads them, and in this process
// through the index handler), the fast index's edge cases and the index files it leaves.
#include "archive_fixture.h"

#include <qverror.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

namespace archive_module_test {
namespace {

// Past the size from which items without an index are refused, and past the 13 MiB the range
// table reaches into.
constexpr size_t kBig = 14 << 20;

// Self-extractor heads over 512 KiB, so only the head rule finds the archive behind them: a
// 64-bit PE image (its optional header is 240 bytes, not 224) and an ELF file whose last section
// ends before its section table, with a section that takes no room past both.
const char kStubs[] = R"(import struct, sys
pe = bytearray(0x90200)
pe[0:2] = b'MZ'; struct.pack_into('<I', pe, 0x3C, 0x80)
pe[0x80:0x84] = b'PE\0\0'; struct.pack_into('<HH', pe, 0x84, 0x8664, 2); struct.pack_into('<H', pe, 0x94, 0xF0)
struct.pack_into('<H', pe, 0x98, 0x20B)
t = 0x80 + 24 + 0xF0
struct.pack_into('<8sIIII', pe, t, b'.text', 0x1000, 0x1000, 0x200, 0x400)
struct.pack_into('<8sIIII', pe, t + 40, b'.data', 0x8FC00, 0x2000, 0x8FC00, 0x600)
open(sys.argv[1] + '/pe64.stub', 'wb').write(pe[:0x600 + 0x8FC00])
elf = bytearray(0x90000 + 3 * 64)
elf[0:7] = b'\x7fELF\x02\x01\x01'
struct.pack_into('<Q', elf, 0x28, 0x90000); struct.pack_into('<HH', elf, 0x3A, 64, 3)
struct.pack_into('<IIQQQQ', elf, 0x90000 + 64, 1, 1, 0, 0, 0x40, 0x8FF00)
struct.pack_into('<IIQQQQ', elf, 0x90000 + 128, 2, 8, 0, 0, 0x90000, 0x100000)
open(sys.argv[1] + '/elf.stub', 'wb').write(elf)
)";

// The ranges of a ZIP member as Python's zipfile reads them.
const char kZipRanges[] = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = open(sys.argv[4], 'wb')
with z.open(sys.argv[2]) as f:
    # In order of offset: a seek back decodes from the start again.
    rows = [tuple(map(int, line.split())) for line in open(sys.argv[3])]
    got = {}
    for o, n in sorted(set(rows)):
        f.seek(o); got[(o, n)] = f.read(n)
    for row in rows: out.write(got[row])
)";

struct Work {
  std::string dir;
};

// The work folder: src/small.txt, the stubs and the range reader.
const Work& Shared() {
  static const Work w = [] {
    Work w;
    w.dir = jxtest::MakeTempDir("arcindex");
    mkdir((w.dir + "/src").c_str(), 0777);
    jxtest::WriteFile(w.dir + "/src/small.txt", "small\n");
    jxtest::WriteFile(w.dir + "/stubs.py", kStubs);
    jxtest::WriteFile(w.dir + "/zipranges.py", kZipRanges);
    EXPECT_EQ(Shell("python3 " + Quote(w.dir + "/stubs.py") + " " + Quote(w.dir)), 0);
    return w;
  }();
  return w;
}

// The big item's bytes, also in big/ of the work folder beside a copy of small.txt; made only
// where a test reads them.
const std::string& BigData() {
  static const std::string data = [] {
    const Work& w = Shared();
    // About 3:1 with deflate: two thirds letters a-d, one third any byte.
    std::mt19937_64 rng(18);
    std::string d(kBig, '\0');
    for (size_t i = 0; i < kBig; i += 8) {
      uint64_t pick = rng(), value = rng();
      for (size_t k = 0; k < 8; ++k, pick >>= 8, value >>= 8)
        d[i + k] = static_cast<char>((pick & 0xFF) % 3 ? 'a' + (value & 3) : value & 0xFF);
    }
    mkdir((w.dir + "/big").c_str(), 0777);
    jxtest::WriteFile(w.dir + "/big/big.bin", d);
    jxtest::WriteFile(w.dir + "/big/small.txt", "small\n");
    return d;
  }();
  return data;
}

std::string Env(const std::string& dir) {
  return "QUORVEL3_INDEXPATH=" + Quote(dir + "/cache") + " XDG_RUNTIME_DIR=" + Quote(dir + "/run") + " ";
}

std::string Hex(HRESULT code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Ranges {
  std::vector<std::pair<uint64_t, uint32_t>> rows;
  std::string Expected(const std::string& data) const {
    std::string out;
    for (auto [o, n] : rows) out += data.substr(o, n);
    return out;
  }
};

// Offsets 0 and the last byte, across 1 MiB checkpoint and chunk edges; lengths 1, 4 KiB and
// 1 MiB + 3; in no order, so reads go back as well as forward.
Ranges RangeTable() {
  const uint64_t m = 1 << 20;
  Ranges r;
  r.rows = {{0, 1},          {kBig - 1, 1},  {m - 1, 2},        {m, 4096},         {2 * m - 3, m + 3},
            {13 * m + 5, 4096}, {5 * m, m + 3}, {kBig - 4096, 4096}, {7 * m + 1, 1}, {0, 4096}};
  return r;
}

struct ZipKind {
  const char* label;
  const char* make;      // in src; $A the archive; $W the work folder
  const char* password;  // "" for none
  bool brisquel;         // served by Brisquel.dll after the fast index
};

void PrintTo(const ZipKind& k, std::ostream* os) { *os << k.label; }

const ZipKind kZipKinds[] = {
    {"zip_deflate", "zip -q $A big.bin small.txt", "", true},
    {"7z_tzip", "7z a -tzip -bd $A big.bin small.txt >/dev/null", "", true},
    {"zip64", "zip -q -fz $A big.bin small.txt", "", true},
    {"stored", "zip -q -0 $A big.bin small.txt", "", true},
    {"bzip2", "zip -q -Z bzip2 $A big.bin small.txt", "", false},
    {"aes", "7z a -tzip -mem=AES256 -psecret -bd $A big.bin small.txt >/dev/null", "secret", false},
    {"behind_pe64", "zip -q $A.z big.bin small.txt && cat $W/pe64.stub $A.z > $A", "", true},
    {"behind_elf_commented",
     "echo note | zip -q -z $A.z big.bin small.txt && cat $W/elf.stub $A.z > $A", "", true},
};

std::string Expand(std::string s, const std::string& archive, const std::string& work) {
  for (size_t at; (at = s.find("$A")) != std::string::npos;) s.replace(at, 2, Quote(archive));
  for (size_t at; (at = s.find("$W")) != std::string::npos;) s.replace(at, 2, Quote(work));
  return s;
}

class ZipRanges : public ::testing::TestWithParam<ZipKind> {};

TEST_P(ZipRanges, EqualPythonZipfile) {
  const ZipKind& k = GetParam();
  const Work& w = Shared();
  const std::string& data = BigData();
  const std::string dir = jxtest::MakeTempDir(std::string("zr-") + k.label);
  const std::string archive = dir + "/a.zip";
  ASSERT_EQ(Shell("cd " + Quote(w.dir + "/big") + " && " + Expand(k.make, archive, w.dir)), 0);
  const Ranges ranges = RangeTable();
  std::string list;
  for (auto [o, n] : ranges.rows) list += std::to_string(o) + " " + std::to_string(n) + "\n";
  jxtest::WriteFile(dir + "/ranges", list);
  std::string expected = ranges.Expected(data);
  if (!*k.password) {
    ASSERT_EQ(Shell("python3 " + Quote(w.dir + "/zipranges.py") + " " + Quote(archive) + " big.bin " +
                    Quote(dir + "/ranges") + " " + Quote(dir + "/python.out")),
              0);
    ASSERT_EQ(jxtest::ReadFile(dir + "/python.out"), expected) << "the fixture itself";
  }
  const std::string password = *k.password ? std::string(" -p") + k.password : "";
  std::string out;
  int code = 0;
  out = archive_test::CommandOutput(Env(dir) + Quote(Jx7z()) + " --module index " + Quote(archive) + password, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find(std::string("brisquel=") + (k.brisquel ? "1" : "0") + " items=2"), std::string::npos) << out;
  // First process: everything in order (the index is built on the way), then the table.
  if (k.brisquel) {
    EXPECT_EQ(Shell(Env(dir) + Quote(Jx7z()) + " --module cat " + Quote(archive) + " big.bin > " +
                    Quote(dir + "/all.out")),
              0);
    EXPECT_TRUE(jxtest::ReadFile(dir + "/all.out") == data);
  }
  // A second process reads the table through the kept index.
  EXPECT_EQ(Shell(Env(dir) + Quote(Jx7z()) + " --module cat " + Quote(archive) + " big.bin --ranges " +
                  Quote(dir + "/ranges") + password + " > " + Quote(dir + "/ranges.out")),
            0);
  EXPECT_TRUE(jxtest::ReadFile(dir + "/ranges.out") == expected);
  if (*k.password) {
    // Decoded bytes of an encrypted item never stay on disk.
    EXPECT_EQ(FilesIn(dir + "/run/jextor/index"), 0u);
    EXPECT_EQ(FilesIn(dir + "/cache"), 0u);
  } else if (std::string(k.label) != "stored") {
    EXPECT_EQ(FilesIn(dir + "/cache"), 1u) << "one index for the big item";
  }
  // In this process without the fast index: the index handler's ranged reads from checkpoints.
  if (k.brisquel) {
    setenv("QUORVEL3_INDEXPATH", (dir + "/cache2").c_str(), 1);
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(archive), S_OK);
    EXPECT_FALSE(m.object->BrisquelLoaded());
    int index = m.Find("big.bin");
    ASSERT_GE(index, 0);
    for (auto [o, n] : ranges.rows) {
      SCOPED_TRACE(std::to_string(o) + " " + std::to_string(n));
      HRESULT hr = E_FAIL;
      EXPECT_TRUE(m.Read(static_cast<ULONG>(index), o, n, &hr) == data.substr(o, n));
      EXPECT_EQ(hr, S_OK);
    }
    unsetenv("QUORVEL3_INDEXPATH");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZipRanges, ::testing::ValuesIn(kZipKinds),
                         [](const ::testing::TestParamInfo<ZipKind>& info) { return std::string(info.param.label); });

// ---- Detection and the edge cases of index mode ---------------------------------------------------

std::string RarFixture(const char* name) { return std::string(JX_RAR_FIXTURES) + "/" + name; }

TEST(IndexMode, DetectionFindsTheTypeBehindHeadsAndVolumes) {
  const Work& w = Shared();
  const std::string dir = jxtest::MakeTempDir("detect");
  auto make = [&](const std::string& name, const std::string& cmd) {
    EXPECT_EQ(Shell("cd " + Quote(w.dir + "/src") + " && " + Expand(cmd, dir + "/" + name, w.dir)), 0) << cmd;
    return dir + "/" + name;
  };
  struct Row {
    const char* label;
    std::string path;
    HRESULT result;
    ULONG type;
    bool behindExe, rarVolume, notFirst;
  } rows[] = {
      {"zip", make("a.zip", "zip -q $A small.txt"), S_OK, NQV7Z::kTypeZip, false, false, false},
      {"zip behind a 64-bit PE head", make("pe.zip", "echo c | zip -q -z $A.z small.txt && cat $W/pe64.stub $A.z > $A"),
       S_OK, NQV7Z::kTypeZip, true, false, false},
      {"zip behind an ELF head", make("elf.zip", "echo c | zip -q -z $A.z small.txt && cat $W/elf.stub $A.z > $A"),
       S_OK, NQV7Z::kTypeZip, true, false, false},
      {"wim", make("a.wim", "wimlib-imagex capture . $A >/dev/null"), S_OK, NQV7Z::kTypeWim, false, false, false},
      {"rar4", RarFixture("rar.rar"), S_OK, NQV7Z::kTypeRar, false, false, false},
      {"rar4 first volume", RarFixture("rar_multivolume.part0001.rar"), S_OK, NQV7Z::kTypeRar, false, true, false},
      {"rar4 later volume", RarFixture("rar_multivolume.part0002.rar"), S_OK, NQV7Z::kTypeRar, false, true, true},
      {"rar5", RarFixture("rar5_solid.rar"), S_OK, NQV7Z::kTypeRar, false, false, false},
      {"rar5 first volume", RarFixture("rar5_multiarchive.part01.rar"), S_OK, NQV7Z::kTypeRar, false, true, false},
      {"rar5 later volume", RarFixture("rar5_multiarchive.part02.rar"), S_OK, NQV7Z::kTypeRar, false, true, true},
      {"rar5 behind a PE head", RarFixture("rar5_sfx.exe"), S_OK, NQV7Z::kTypeRar, true, false, false},
      {"text", w.dir + "/src/small.txt", S_FALSE, NQV7Z::kTypeNone, false, false, false},
      {"missing", dir + "/none.zip", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), NQV7Z::kTypeNone, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    NQV7Z::IndexDetection found;
    EXPECT_EQ(NQV7Z::DetectIndexArchive(jxtest::WinPath(r.path).c_str(), &found), r.result);
    EXPECT_EQ(found.type, r.type);
    EXPECT_EQ(found.behindExe, r.behindExe);
    EXPECT_EQ(found.rarVolume, r.rarVolume);
    EXPECT_EQ(found.rarNotFirstVolume, r.notFirst);
  }
}

TEST(IndexMode, EdgeCases) {
  const Work& w = Shared();
  const std::string dir = jxtest::MakeTempDir("edges");
  setenv("QUORVEL3_INDEXPATH", (dir + "/cache").c_str(), 1);
  ASSERT_EQ(Shell("cd " + Quote(w.dir + "/src") + " && zip -q " + Quote(dir + "/a.zip") + " small.txt"), 0);
  struct Row {
    const char* label;
    ULONG kind;
    std::string path;
    HRESULT open;
    HRESULT reported;  // 0: none
    HRESULT fast;      // BuildFastIndex after a successful open
  } rows[] = {
      {"rar4 later volume", NQV7Z::kKindRar, RarFixture("rar_multivolume.part0002.rar"), E_ABORT,
       ERR_RAR_NOT_FIRST_VOLUME, S_OK},
      {"rar5 later volume", NQV7Z::kKindRar, RarFixture("rar5_multiarchive.part02.rar"), E_ABORT,
       ERR_RAR_NOT_FIRST_VOLUME, S_OK},
      {"a ZIP object given a RAR", NQV7Z::kKindZip, RarFixture("rar.rar"), S_FALSE, 0, S_OK},
      {"a RAR object given a ZIP", NQV7Z::kKindRar, dir + "/a.zip", S_FALSE, 0, S_OK},
      {"small solid RAR: no index built", NQV7Z::kKindRar, RarFixture("rar5_solid.rar"), S_OK, 0, S_OK},
      {"ZIP of deflated items: Brisquel.dll", NQV7Z::kKindZip, dir + "/a.zip", S_OK, 0, S_OK},
      {"missing file", NQV7Z::kKindZip, dir + "/none.zip", E_ABORT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Module m(r.kind, true);
    EXPECT_EQ(m.Open(r.path), r.open);
    if (r.reported) {
      EXPECT_TRUE(m.host.Called("SetError(" + Hex(r.reported) + ")")) << r.reported;
    } else {
      EXPECT_TRUE(m.host.errors.empty());
    }
    if (r.open == S_OK) {
      EXPECT_EQ(m.object->BuildFastIndex(), r.fast);
    }
  }
  unsetenv("QUORVEL3_INDEXPATH");
}

// A wrong CRC is reported as 3 for its item and the next item is extracted; a stream that
// stops short is a clear error, never endless reads.
TEST(IndexMode, BrisquelExtractionAndDamage) {
  const std::string dir = jxtest::MakeTempDir("brisquel");
  setenv("QUORVEL3_INDEXPATH", (dir + "/cache").c_str(), 1);
  const std::string one = Bytes(300000, 9, true), two = "second";
  jxtest::WriteFile(dir + "/make.py", R"(import sys, zipfile, zlib
one, two, out = open(sys.argv[1], 'rb').read(), sys.argv[2].encode(), sys.argv[3]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('one.txt', one); z.writestr('two.txt', two)
d = bytearray(open(out, 'rb').read())
crc = zlib.crc32(one).to_bytes(4, 'little')
for at in [i for i in range(len(d)) if d[i:i+4] == crc]: d[at] ^= 0xFF
open(out + '.crc', 'wb').write(d)
d = bytearray(open(out, 'rb').read())
d[d.find(b'one.txt') + 7] = 0x07  # a last block of the reserved type

open(out + '.damaged', 'wb').write(d)
)");
  jxtest::WriteFile(dir + "/one", one);
  ASSERT_EQ(Shell("python3 " + Quote(dir + "/make.py") + " " + Quote(dir + "/one") + " second " + Quote(dir + "/a.zip")),
            0);
  {
    Module m(NQV7Z::kKindZip, false);
    ASSERT_EQ(m.Open(dir + "/a.zip.crc"), S_OK);
    ASSERT_TRUE(m.object->BrisquelLoaded());
    EXPECT_EQ(m.object->ExtractItems(nullptr, 0xFFFFFFFF), S_OK);
    ASSERT_EQ(m.host.errors.size(), 2u);
    EXPECT_EQ(m.host.errors[0], 3);
    EXPECT_EQ(m.host.errors[1], 0);
    EXPECT_EQ(m.host.extracted[1], two);
  }
  {
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(dir + "/a.zip.damaged"), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    // Read to its end, where the stream's check fails if its codes did not already.
    HRESULT hr = S_OK;
    m.Read(0, 0, static_cast<ULONG>(one.size()), &hr);
    EXPECT_EQ(hr, E_FAIL);
  }
  int code = 0;
  std::string err = archive_test::CommandOutput(Env(dir) + Quote(Jx7z()) + " --module cat " + Quote(dir + "/a.zip.damaged") +
                                             " one.txt 2>&1 >/dev/null",
                                         &code);
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("read at"), std::string::npos) << err;
  unsetenv("QUORVEL3_INDEXPATH");
}

// A ZIP of one deflated item a.txt written by hand, and a copy of the same size whose stream is
// damaged at 'bad': the stream is flushed to a byte boundary there, where the copy gets a block
// of the reserved type.
bool MakeFlushedZip(const std::string& dir, const std::string& data, size_t bad, const std::string& archive) {
  jxtest::WriteFile(dir + "/data", data);
  return Shell("python3 " + Quote(JX_FLUSHED_ZIP) + " " + Quote(dir + "/data") + " " + std::to_string(bad) + " " +
               Quote(archive)) == 0;
}

// The reader decodes ahead of sequential reads on a thread of its own; whatever the order of the
// reads, each gets the item's bytes, and damage ahead fails only the read that reaches it.
TEST(IndexMode, BrisquelReadsInAnyOrder) {
  const std::string dir = jxtest::MakeTempDir("brisquel-order");
  setenv("QUORVEL3_INDEXPATH", (dir + "/cache").c_str(), 1);
  constexpr uint32_t kBlock = 128 << 10;
  constexpr uint32_t kBlocks = 40;
  constexpr uint32_t kBadBlock = 24;  // the damaged block starts here, behind a full flush
  const std::string data = Bytes(kBlock * kBlocks, 21, true);
  ASSERT_TRUE(MakeFlushedZip(dir, data, kBadBlock * kBlock, dir + "/a.zip"));
  ASSERT_EQ(Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                  "assert z.read('a.txt')==open(sys.argv[2],'rb').read()\" " +
                  Quote(dir + "/a.zip") + " " + Quote(dir + "/data")),
            0)
      << "the fixture itself";
  struct Row {
    const char* label;
    std::vector<uint32_t> blocks;
  };
  std::vector<Row> rows = {{"sequential", {}}, {"backwards", {}}, {"two interleaved readers", {}},
                           {"pairs swapped, as the kernel's read-ahead may send them", {}}};
  for (uint32_t b = 0; b < kBlocks; ++b) {
    rows[0].blocks.push_back(b);
    rows[1].blocks.push_back(kBlocks - 1 - b);
    rows[2].blocks.push_back(b % 2 ? kBlocks / 2 + b / 2 : b / 2);
    rows[3].blocks.push_back(b ^ 1);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(dir + "/a.zip"), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    ASSERT_TRUE(m.object->BrisquelLoaded());
    for (uint32_t b : row.blocks) {
      SCOPED_TRACE(b);
      HRESULT hr = E_FAIL;
      EXPECT_TRUE(m.Read(0, uint64_t{b} * kBlock, kBlock, &hr) == data.substr(size_t{b} * kBlock, kBlock));
      EXPECT_EQ(hr, S_OK);
    }
  }
  {
    SCOPED_TRACE("damaged ahead");
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(dir + "/a.zip.damaged"), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    HRESULT hr = E_FAIL;
    for (uint32_t b = 0; b < kBadBlock; ++b) {
      SCOPED_TRACE(b);
      EXPECT_TRUE(m.Read(0, uint64_t{b} * kBlock, kBlock, &hr) == data.substr(size_t{b} * kBlock, kBlock));
      EXPECT_EQ(hr, S_OK);
    }
    m.Read(0, uint64_t{kBadBlock} * kBlock, kBlock, &hr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_TRUE(m.Read(0, 3 * kBlock, kBlock, &hr) == data.substr(3 * kBlock, kBlock));
    EXPECT_EQ(hr, S_OK);
  }
  unsetenv("QUORVEL3_INDEXPATH");
}

// Random reads of an indexed item keep what they decode between two checkpoints (within a
// bound): reads in any order, again after those bytes made room for others, give the item's
// bytes; a damaged stretch fails only the reads that reach it. The index a first pass left
// short of the item's end is kept for the next open.
TEST(IndexMode, BrisquelRandomReadsKeepWhatTheyDecode) {
  const std::string dir = jxtest::MakeTempDir("brisquel-spans");
  setenv("QUORVEL3_INDEXPATH", (dir + "/cache").c_str(), 1);
  constexpr uint32_t kBlock = 64 << 10;
  constexpr uint32_t kBlocks = 384;  // 24 MiB: more than the reader keeps
  constexpr uint32_t kBadBlock = 212;  // the damaged stretch starts here, behind a full flush
  const std::string data = Bytes(size_t{kBlock} * kBlocks, 33, true);
  const std::string archive = dir + "/a.zip";
  ASSERT_TRUE(MakeFlushedZip(dir, data, size_t{kBadBlock} * kBlock, archive));
  auto read = [&](Module& m, uint32_t b, HRESULT* hr) { return m.Read(0, uint64_t{b} * kBlock, kBlock, hr); };
  auto expected = [&](uint32_t b) { return data.substr(size_t{b} * kBlock, kBlock); };
  {
    SCOPED_TRACE("first pass, stopped halfway");
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(archive), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    ASSERT_TRUE(m.object->BrisquelLoaded());
    HRESULT hr = E_FAIL;
    for (uint32_t b = 0; b < kBlocks / 2; ++b) ASSERT_TRUE(read(m, b, &hr) == expected(b)) << b;
  }
  EXPECT_EQ(FilesIn(dir + "/cache"), 1u) << "the partial index";
  {
    SCOPED_TRACE("scattered, twice");
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(archive), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    HRESULT hr = E_FAIL;
    // The second half first, in order: the index is completed on the way.
    for (uint32_t b = kBlocks / 2; b < kBlocks; ++b) ASSERT_TRUE(read(m, b, &hr) == expected(b)) << b;
    for (uint32_t pass = 0; pass < 2; ++pass) {
      for (uint32_t k = 0; k < kBlocks; ++k) {
        const uint32_t b = (k * 37 + pass * 5) % kBlocks;
        EXPECT_TRUE(read(m, b, &hr) == expected(b)) << b;
        EXPECT_EQ(hr, S_OK);
      }
    }
  }
  // The same file name, size and time with damaged contents: the index still matches.
  ASSERT_EQ(Shell("cd " + Quote(dir) + " && touch -r a.zip a.ref && cp a.zip.damaged a.zip && touch -r a.ref a.zip"), 0);
  {
    SCOPED_TRACE("damaged");
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(archive), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    // No read continues the one before it, so none is taken for a sequential reader.
    for (uint32_t b : {kBadBlock - 1, 40u, kBadBlock, kBadBlock - 2, kBadBlock, kBlocks - 1, kBadBlock - 1}) {
      SCOPED_TRACE(b);
      HRESULT hr = E_FAIL;
      std::string got = read(m, b, &hr);
      if (b == kBadBlock) {
        EXPECT_EQ(hr, E_FAIL);
      } else {
        EXPECT_TRUE(got == expected(b));
        EXPECT_EQ(hr, S_OK);
      }
    }
  }
  unsetenv("QUORVEL3_INDEXPATH");
}

}  // namespace
}  // namespace archive_module_test
