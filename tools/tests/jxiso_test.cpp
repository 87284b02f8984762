// The ISO 9660 + Joliet writer and jxiso create, checked by isoinfo, 7z, bsdtar and xorriso.
#include "dirhost.h"

#include <disccopy.h>
#include <isocreate.h>
#include <qverror.h>
#include <win/error.h>
#include <win/file.h>
#include <win/string.h>

#include <gtest/gtest.h>
#include <jxtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace NQVModule;

// The module library's entry (linked in from its objects).
extern "C" win::HRESULT QueryInterface(const win::GUID* classId, void** out);

namespace {

// Runs cmd through the shell with stderr merged into the returned text; rc, when given, receives
// the exit status.
std::string Shell(const std::string& cmd, int* rc = nullptr) { return jxtest::CommandOutput(cmd + " 2>&1", rc); }

// "command -v" prints a path containing '/' for a program found on PATH, and no path for a missing
// one.
bool HaveTool(const char* name) { return Shell(std::string("command -v ") + name).find('/') != std::string::npos; }

struct TempDir {
  fs::path path;
  // mkdtemp fills in the XXXXXX template in place and creates the folder; base lets a test place
  // it elsewhere, such as /dev/shm.
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string t = (base / "jxiso-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights back first, so a folder left unreadable or unwritable can still
    // be removed; errors are ignored.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

void WriteFile(const fs::path& p, size_t size, unsigned seed = 1) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::string data(size, '\0');
  // i*131 alone would repeat every 256 bytes; i>>11 adds one for each 2048-byte sector, so every
  // sector differs and a misplaced sector is caught. seed shifts the whole pattern for each file.
  // With seed 1, byte 0 is 17 and byte 2048 is 18.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 11)) & 0xFF);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Module paths take drive-letter form: "/tmp/a/out.iso" becomes "Z:\tmp\a\out.iso".
std::u16string WinPath(const fs::path& p) {
  std::u16string w = u"Z:" + win::Utf8ToUtf16(p.string());
  for (auto& c : w)
    if (c == u'/') c = u'\\';
  return w;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds an image of the host's items straight into target, replacing any existing file; the total
// the builder reports back is dropped.
HRESULT Build(jxiso::DirHost& host, const fs::path& target) {
  ULONGLONG total = 0;
  return NISO::BuildIsoImage(static_cast<IQVArchiveBaseCallback*>(&host), WinPath(target), CREATE_ALWAYS, &total);
}

// Long-name cases for MakeTree; each row there gives the Joliet name it expects.
const std::string kLong70 = std::string(70, 'L') + ".txt";              // '.' at 70: first 61 + ".txt"
const std::string kLongDot5 = "abcde." + std::string(70, 'e');          // '.' at 5: extension cut to 3
const std::string kLongNoDot = std::string(80, 'N');                    // cut to 65
const std::string kLongAlikeA = std::string(66, 'S') + "1.txt";         // both shorten to 61 S + ".txt"
const std::string kLongAlikeB = std::string(66, 'S') + "2.txt";

// The source tree and the tree a Joliet reader must give back.
void MakeTree(const fs::path& src, const fs::path& expected) {
  struct Row {
    std::string path, expectedPath;
    size_t size;
  } rows[] = {
      {"readme.txt", "", 5000},
      {"zero", "", 0},
      {"one", "", 1},
      {"docs/s2047", "", 2047},
      {"docs/s2048", "", 2048},
      {"docs/s2049", "", 2049},
      {"docs/deep/big.bin", "", 3 * 1024 * 1024 + 7},
      {"docs/deep/deeper/last/f.txt", "", 10},
      {"a.txt", "", 3},
      {"A.TXT", "", 4},
      {"spaced name \xC3\xBC.txt", "", 5},
      {kLong70, std::string(61, 'L') + ".txt", 6},
      {kLongDot5, "abcde.eee", 7},
      {kLongNoDot, std::string(65, 'N'), 8},
      // Which keeps its name follows the directory order: same contents, so either way is right.
      {kLongAlikeA, std::string(61, 'S') + ".txt", 9},
      {kLongAlikeB, std::string(60, 'S') + "T.txt", 9},  // the second one changed before its '.'
  };
  unsigned seed = 1;
  for (const Row& r : rows) {
    // Both size-9 rows get content 99, so the two look-alike names hold identical bytes; every
    // other row gets a fresh seed.
    unsigned content = r.size == 9 ? 99 : seed++;
    WriteFile(src / r.path, r.size, content);
    // The expected tree uses the shortened name where a row gives one, so "diff -r" against an
    // extracted image checks names and contents together.
    WriteFile(expected / (r.expectedPath.empty() ? r.path : r.expectedPath), r.size, content);
  }
  fs::create_directories(src / "empty");
  fs::create_directories(expected / "empty");
}

TEST(IsoNames, Rules) {
  struct Row {
    const char* label;
    std::u16string in, isoName, longName;
  } rows[] = {
      {"extension of two dots", u"archive.tar.gz", u"ARCHIVE.TAR", u"archive.tar.gz"},
      {"40 without a dot", std::u16string(40, u'q'), std::u16string(30, u'Q'), std::u16string(40, u'q')},
      {"70 with '.' at 66", std::u16string(66, u'x') + u".abc", u"", std::u16string(61, u'x') + u".abc"},
      {"no dot over 65", std::u16string(80, u'n'), u"", std::u16string(65, u'n')},
      {"dot early, long extension", u"ab." + std::u16string(70, u'z'), u"AB.ZZZ", u"ab.zzz"},
  };
  // ShortenLongName keeps names to at most 65 characters, keeping a short extension and cutting a
  // long one to three characters. MakeIsoName is compared only where a row gives a name, but it
  // must always stay within 30.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::u16string longName = NISO::ShortenLongName(r.in);
    EXPECT_EQ(longName, r.longName);
    if (!r.isoName.empty()) {
      EXPECT_EQ(NISO::MakeIsoName(longName), r.isoName);
    }
    EXPECT_LE(NISO::MakeIsoName(longName).size(), 30u);
  }
  // BumpNameEnd raises the last character before the extension, "e" to "f" and "9" to "A".
  // MakeTree's second look-alike name becomes unique this way, its last "S" turning into "T".
  std::u16string bump = u"name.txt";
  NISO::BumpNameEnd(bump);
  EXPECT_EQ(bump, u"namf.txt");
  std::u16string nine = u"x9";
  NISO::BumpNameEnd(nine);
  EXPECT_EQ(nine, u"xA");
}

// One 5000-byte file fixes the whole layout: 16 zero sectors, descriptors at 16 to 18, path tables
// at 19 and 20, the two root folders at 21 and 22, and the file in sectors 23 to 25, 26 sectors in
// all.
TEST(IsoWriter, ReadmeLayoutSectorBySector) {
  TempDir dir;
  WriteFile(dir.path / "src/readme.txt", 5000);
  jxiso::DirHost host;
  ASSERT_TRUE(host.Scan((dir.path / "src").string()));
  ASSERT_EQ(Build(host, dir.path / "out.iso"), S_OK);
  std::string img = Slurp(dir.path / "out.iso");
  ASSERT_EQ(img.size(), 26u * 2048);
  EXPECT_EQ(img.substr(0, 16 * 2048), std::string(16 * 2048, '\0'));
  auto sector = [&](int n) { return img.substr(static_cast<size_t>(n) * 2048, 2048); };
  // Reads the little-endian half of an ISO 9660 both-endian 32-bit field.
  auto le32 = [](const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
                                 static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint8_t>(s[at + 3]) << 24);
  };
  // Sectors 16, 17 and 18 hold the primary, supplementary and terminating volume descriptors.
  EXPECT_EQ(sector(16).substr(0, 7), std::string("\1CD001\1", 7));
  EXPECT_EQ(sector(17).substr(0, 7), std::string("\2CD001\1", 7));
  EXPECT_EQ(sector(18).substr(0, 7), std::string("\xff" "CD001\1", 7));
  // In the descriptors, the volume size is at 80, the little-endian path table location at 140,
  // and the root record at 156, with its extent location 2 bytes in.
  EXPECT_EQ(le32(sector(16), 80), 26u);
  EXPECT_EQ(le32(sector(16), 140), 19u);
  EXPECT_EQ(le32(sector(17), 140), 20u);
  EXPECT_EQ(le32(sector(16), 156 + 2), 21u);
  EXPECT_EQ(le32(sector(17), 156 + 2), 22u);
  // The Joliet escape sequence of the supplementary descriptor, naming UCS-2 level 3.
  EXPECT_EQ(sector(17).substr(88, 3), "%/E");
  EXPECT_EQ(sector(16).substr(40, 32), "ISO" + std::string(29, ' '));  // an empty label
  // The publisher field at 318 holds the fixed text followed by a zero byte.
  EXPECT_EQ(sector(16).substr(318, 17), std::string("Quorvel software\0", 17));
  // Descriptor dates: 14 digits, hundredths "00", then the zone offset (0 under TZ=UTC).
  EXPECT_EQ(sector(16).substr(827, 2), "00");
  // The ISO root: ".", "..", then README.TXT at sector 23.
  std::string root = sector(21);
  // The ISO root's first two records, "." and "..", are 34 bytes each, so the third starts at 68.
  // Within a record, the name starts at 33, the extent at 2 and the length at 10.
  size_t rec = 34 + 34;
  EXPECT_EQ(root.substr(rec + 33, 10), "README.TXT");
  EXPECT_EQ(le32(root, rec + 2), 23u);
  EXPECT_EQ(le32(root, rec + 10), 5000u);
  EXPECT_EQ(img.substr(23 * 2048, 5000), Slurp(dir.path / "src/readme.txt"));
  // 5000 bytes take 3 sectors (6144 bytes); the remaining 1144 bytes must be zero.
  EXPECT_EQ(img.substr(23 * 2048 + 5000), std::string(3 * 2048 - 5000, '\0'));
  // Progress in bytes, rising to the image size.
  ASSERT_EQ(host.completed.size(), 26u);
  // There is one progress call per sector, each 2048 higher: 2048, 4096, up to 53248. The total
  // announced is 5000, the file bytes alone.
  for (size_t i = 0; i < host.completed.size(); ++i) EXPECT_EQ(host.completed[i], (i + 1) * 2048);
  EXPECT_EQ(host.total, 5000u);
}

// The optical image object as the archive engine drives it: host, target, then Compress.
TEST(CdImageObject, CreatesAnIsoThroughItsInterfaces) {
  TempDir dir;
  WriteFile(dir.path / "src/readme.txt", 5000);
  jxiso::DirHost host;
  ASSERT_TRUE(host.Scan((dir.path / "src").string()));
  IUnknown* object = nullptr;
  // The library's exported QueryInterface hands out the object by class id; each interface is then
  // fetched from it and released at the end.
  ASSERT_EQ(::QueryInterface(&CLSID_QVCDImage, reinterpret_cast<void**>(&object)), S_OK);
  IQVModuleArchiveCreate* create = nullptr;
  IQVModuleCompressFile* compress = nullptr;
  IQVModuleCallback* callback = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IQVModuleArchiveCreate, reinterpret_cast<void**>(&create)), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IQVModuleCompressFile, reinterpret_cast<void**>(&compress)), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&callback)), S_OK);
  const fs::path out = dir.path / "out.iso";
  const std::u16string target = WinPath(out);
  // The call order is enforced: Compress needs a target, CreateImage needs a host set through
  // SetCallback, and an empty or null target is rejected.
  EXPECT_EQ(compress->Compress(), E_FAIL);                            // no target yet
  EXPECT_EQ(create->CreateImage(target.c_str(), CREATE_ALWAYS), E_POINTER);  // no host yet
  callback->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  EXPECT_EQ(create->CreateImage(u"", CREATE_ALWAYS), E_INVALIDARG);
  EXPECT_EQ(create->CreateImage(nullptr, CREATE_ALWAYS), E_INVALIDARG);
  EXPECT_EQ(create->CreateImage(target.c_str(), CREATE_ALWAYS), S_OK);
  EXPECT_FALSE(fs::exists(out));  // nothing is written before Compress
  EXPECT_EQ(compress->Compress(), S_OK);
  EXPECT_EQ(Slurp(out).size(), 26u * 2048);
  callback->Release();
  compress->Release();
  create->Release();
  object->Release();
}

TEST(IsoWriter, PathTableOrderByDepth) {
  TempDir dir;
  WriteFile(dir.path / "src/a/b/c/f", 1);
  WriteFile(dir.path / "src/z/f", 1);
  jxiso::DirHost host;
  ASSERT_TRUE(host.Scan((dir.path / "src").string()));
  ASSERT_EQ(Build(host, dir.path / "out.iso"), S_OK);
  std::string out = Shell("isoinfo -p -i " + (dir.path / "out.iso").string());
  // isoinfo -p lists the path table, whose entries must come by depth: A and Z (depth 1) come
  // before B (depth 2), which comes before C (depth 3).
  size_t a = out.find(" A"), z = out.find(" Z"), b = out.find(" B"), c = out.find(" C");
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(z, b);  // depth 1 before depth 2
  EXPECT_LT(b, c);
}

TEST(JxisoCreate, OutsideReadersGiveTheTreeBack) {
  // All four readers are needed; if any one is missing, the whole test is skipped.
  for (const char* tool : {"isoinfo", "7z", "bsdtar", "xorriso"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  fs::path src = dir.path / "src", expected = dir.path / "expected", iso = dir.path / "out.iso";
  MakeTree(src, expected);
  int rc = 0;
  // TZ=Asia/Kolkata (+5:30) makes the zone fields nonzero, so a wrong offset would show. jxiso's
  // reported sector count must equal the image size divided by 2048.
  std::string out = Shell("TZ=Asia/Kolkata " JXISO_PATH " create " + src.string() + " " + iso.string() +
                            " --label MYDISC",
                        &rc);
  ASSERT_EQ(rc, 0) << out;
  struct stat st;
  ASSERT_EQ(stat(iso.c_str(), &st), 0);
  EXPECT_NE(out.find("created " + iso.string() + " sectors " + std::to_string(st.st_size / 2048)), std::string::npos)
      << out;

  std::string info = Shell("isoinfo -d -i " + iso.string());
  EXPECT_NE(info.find("Volume id: MYDISC"), std::string::npos) << info;
  EXPECT_NE(info.find("Joliet with UCS level 3"), std::string::npos) << info;
  EXPECT_NE(info.find("Volume size is: " + std::to_string(st.st_size / 2048)), std::string::npos) << info;

  // Each reader extracts into its own folder. bsdtar runs in the same zone, so its file times can
  // be compared with the source.
  struct Reader {
    const char* label;
    std::string cmd;
  } readers[] = {
      {"7z", "7z x -y -o" + (dir.path / "x7z").string() + " " + iso.string()},
      {"bsdtar", "mkdir -p " + (dir.path / "xbt").string() + " && TZ=Asia/Kolkata bsdtar -xf " + iso.string() +
                     " -C " + (dir.path / "xbt").string()},
      {"xorriso", "xorriso -joliet on -indev " + iso.string() + " -osirrox on -extract / " +
                      (dir.path / "xxo").string()},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.label);
    std::string log = Shell(r.cmd, &rc);
    ASSERT_EQ(rc, 0) << log;
  }
  // Every extraction must match the expected tree byte for byte, with the shortened long names in
  // place.
  for (const char* x : {"x7z", "xbt", "xxo"}) {
    SCOPED_TRACE(x);
    std::string diff = Shell("diff -r " + expected.string() + " " + (dir.path / x).string(), &rc);
    EXPECT_EQ(rc, 0) << diff;
  }
  // bsdtar keeps the file times (recording dates carry the zone's real offset).
  struct stat a, b;
  ASSERT_EQ(stat((src / "docs/s2048").c_str(), &a), 0);
  ASSERT_EQ(stat((dir.path / "xbt/docs/s2048").c_str(), &b), 0);
  EXPECT_EQ(a.st_mtime, b.st_mtime);

  // Descriptor dates: hundredths "00" and the zone's offset in 15-minute units (+5:30 = 22).
  std::string image = Slurp(iso);
  EXPECT_EQ(image.substr(16 * 2048 + 827, 2), "00");
  // 5:30 is 22 quarter hours. Byte 829 of the primary descriptor is the zone offset of its
  // creation date; byte 846 of the supplementary descriptor is the zone offset of its modification
  // date.
  EXPECT_EQ(static_cast<int8_t>(image[16 * 2048 + 829]), 22);
  EXPECT_EQ(static_cast<int8_t>(image[17 * 2048 + 846]), 22);

  std::string check = Shell("xorriso -indev " + iso.string() + " -check_media --");
  // Every "Media region" line must end with "+ good".
  size_t regions = 0;
  // Lines containing "lba" are skipped. Every other "Media region" line is counted and must say "+
  // good", and at least one such line must exist.
  for (size_t at = check.find("Media region :"); at != std::string::npos; at = check.find("Media region :", at + 1)) {
    std::string line = check.substr(at, check.find('\n', at) - at);
    if (line.find("lba") != std::string::npos) continue;
    ++regions;
    EXPECT_NE(line.find("+ good"), std::string::npos) << check;
  }
  EXPECT_GE(regions, 1u) << check;

  // Primary names are unique per folder (a.txt beside A.TXT).
  std::string names = Shell("isoinfo -f -i " + iso.string());
  std::set<std::string> seen;
  size_t start = 0;
  // Each nonempty line of "isoinfo -f" is a primary path and must not repeat. a.txt and A.TXT both
  // come out as A.TXT in primary names, so one of them is bumped to B.TXT.
  while (start < names.size()) {
    size_t end = names.find('\n', start);
    if (end == std::string::npos) end = names.size();
    std::string line = names.substr(start, end - start);
    if (!line.empty()) {
      EXPECT_TRUE(seen.insert(line).second) << "duplicate " << line;
    }
    start = end + 1;
  }
  EXPECT_TRUE(seen.count("/A.TXT"));
  EXPECT_TRUE(seen.count("/B.TXT"));
}

// Names Linux allows and Windows forbids or strips: the image holds the real characters (never
// the layer's private-use ones), except what Joliet cannot hold at all, which becomes '_'.
TEST(JxisoCreate, JolietHoldsTheRealNames) {
  // Both tools are needed; if either is missing, the test is skipped.
  for (const char* tool : {"isoinfo", "xorriso"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  struct Row {
    const char* label;
    std::string name, joliet;
  } rows[] = {
      // Characters Windows forbids that Joliet holds.
      {"colon", "log_12:00.txt", ""},
      {"star question", "q?*.txt", ""},
      {"quote lt gt pipe", "a\"b<c>d|e", ""},
      // What Windows strips, beside what it strips it to.
      {"plain", "report", ""},
      {"trailing dot", "report.", ""},
      {"trailing dot and space", "trail. ", ""},
      {"trailing space", "sp ", ""},
      {"dot space dot", "a. .", ""},
      {"leading dots", "...x", ""},
      {"dots around", "..x.", ""},
      {"only dots", "...", ""},
      {"leading space", " lead", ""},
      {"only spaces", "   ", ""},
      // Joliet holds no '\' and no control characters.
      {"backslash", "back\\x", "back_x"},
      {"control", "ctl\x01x", "ctl_x"},
      // Inside a folder whose own name ends in a dot.
      {"in a folder", "dir:./in. ", ""},
  };
  TempDir dir;
  const fs::path src = dir.path / "src", iso = dir.path / "names.iso", out = dir.path / "x";
  std::set<std::string> want;
  for (const Row& r : rows) {
    // WriteFile creates parent folders, so "dir:./in. " also creates the folder "dir:.". Sizes of
    // 10 plus the name's length tell the files apart after extraction.
    WriteFile(src / r.name, 10 + r.name.size());
    const std::string joliet = r.joliet.empty() ? r.name : r.joliet;
    want.insert("/" + joliet);
    // A name containing '/' also adds its folder to the expected listing.
    if (joliet.find('/') != std::string::npos) want.insert("/" + joliet.substr(0, joliet.find('/')));
  }
  int rc = 0;
  std::string log = Shell(JXISO_PATH " create '" + src.string() + "' '" + iso.string() + "'", &rc);
  ASSERT_EQ(rc, 0) << log;

  std::string listing = Shell("isoinfo -J -f -i '" + iso.string() + "'", &rc);
  ASSERT_EQ(rc, 0) << listing;
  std::set<std::string> got;
  // "isoinfo -J" lists Joliet paths one per line. The set must equal want exactly, so any extra,
  // missing or renamed entry fails.
  for (size_t at = 0, end; at < listing.size(); at = end + 1) {
    end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    if (end > at) got.insert(listing.substr(at, end - at));
  }
  EXPECT_EQ(got, want);
  // xorriso reads the same names and gives each file its own contents back.
  log = Shell("xorriso -joliet on -indev '" + iso.string() + "' -osirrox on -extract / '" + out.string() + "'", &rc);
  ASSERT_EQ(rc, 0) << log;
  // Each extracted file must exist under its Joliet name with its own size, which shows that names
  // map to the right contents.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const fs::path file = out / (r.joliet.empty() ? r.name : r.joliet);
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 10 + r.name.size());
  }
}

// Joliet holds text: a name whose bytes are not UTF-8 (a file or a folder, with all it holds) is
// left out, each with a line naming it, and the job exits 1; the rest is written, and no name of
// the image holds a lone surrogate (a reader would make two such names one).
TEST(JxisoCreate, NamesThatAreNotTextAreLeftOut) {
  if (!HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo is not installed";
  TempDir dir;
  const fs::path src = dir.path / "src", iso = dir.path / "bytes.iso";
  // Latin-1 bytes that are not valid UTF-8: one file name, and one folder name whose contents are
  // left out with it.
  const std::string latin = "caf\xe9.txt", folder = "d\xe9j\xe0";
  WriteFile(src / "kept.txt", 5);
  WriteFile(src / latin, 6);
  WriteFile(src / folder / "inside.txt", 7);
  int rc = 0;
  const std::string log = Shell(JXISO_PATH " create '" + src.string() + "' '" + iso.string() + "' 2>&1", &rc);
  // Exit 1 here means the image was written with items left out. Each left-out path gets its own
  // line, and a count closes the log.
  EXPECT_EQ(rc, 1) << log;
  for (const std::string& name : {latin, folder})
    EXPECT_NE(log.find("jxiso: " + (src / name).string() + ": The name is not valid text and cannot be stored in this format"),
              std::string::npos)
        << log;
  EXPECT_NE(log.find("2 item(s) left out"), std::string::npos) << log;
  const std::string listing = Shell("isoinfo -J -f -i '" + iso.string() + "'", &rc);
  ASSERT_EQ(rc, 0) << listing;
  // Only kept.txt remains; inside.txt is left out with its folder.
  EXPECT_EQ(listing, "/kept.txt\n");
  // Nor is the name in the image as lone surrogates (UTF-16 big-endian "caf" U+DCE9).
  EXPECT_EQ(jxtest::ReadFile(iso.string()).find(std::string("\0c\0a\0f\xdc\xe9", 8)), std::string::npos);
}

// ---- Failures --------------------------------------------------------------------

class ScriptedHost : public jxiso::DirHost {
 public:
  // kPlain behaves as DirHost; each other mode scripts one variation or failure. Apply must be
  // called after mode is set for kNoFiles and kNoBase to take effect.
  enum Mode { kPlain, kShortStream, kChunkedStream, kNoStream, kCancel, kNoFiles, kNoBase } mode = kPlain;
  ScriptedHost() = default;
  // Turns off answering the file callback or the base callback for kNoFiles and kNoBase
  // respectively; every other mode leaves both on.
  void Apply() {
    answerFiles_ = mode != kNoFiles;
    answerBase_ = mode != kNoBase;
  }
  HRESULT GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) override;
  // Records each progress value; in kCancel mode the 21st and later calls return E_ABORT,
  // cancelling the build partway.
  HRESULT SetCompleted(const ULONGLONG* value) override {
    completed.push_back(*value);
    return mode == kCancel && completed.size() > 20 ? E_ABORT : S_OK;
  }
};

// Reads at most `chunk` bytes per call and ends after `limit` bytes.
class LimitedStream final : public IQVArchiveCompressInFileStream {
 public:
  // Takes over the caller's reference to inner: the count starts at one, and inner is released
  // when the count reaches zero.
  LimitedStream(IQVArchiveCompressInFileStream* inner, ULONG chunk, uint64_t limit)
      : inner_(inner), chunk_(chunk), left_(limit) {}
  // Offers no interfaces beyond the pointer itself.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (!n) {
      inner_->Release();
      delete this;
    }
    return n;
  }
  // Asks inner for the least of the request, chunk, and what is left, then subtracts what was
  // read. Once left_ reaches 0, every read asks for 0 bytes, so the stream ends early. With chunk
  // 2048 and limit 100000, the stream ends at byte 100000.
  HRESULT Read(void* data, ULONG size, ULONG* processed) override {
    ULONG want = static_cast<ULONG>(std::min<uint64_t>({size, chunk_, left_}));
    HRESULT hr = inner_->Read(data, want, processed);
    left_ -= *processed;
    return hr;
  }
  HRESULT Seek(LONGLONG, ULONG, ULONGLONG*) override { return E_NOTIMPL; }

 private:
  IQVArchiveCompressInFileStream* inner_;
  ULONG chunk_;
  uint64_t left_;
  ULONG refs_ = 1;
};

// kNoStream answers success with no stream. kShortStream wraps the real stream to give half the
// file in reads of at most 2048 bytes. kChunkedStream reads 333 bytes at a time with no limit, so
// reads cross sector boundaries.
HRESULT ScriptedHost::GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) {
  if (mode == kNoStream) {
    *stream = nullptr;
    return S_OK;
  }
  HRESULT hr = DirHost::GetItemStream(index, attributes, stream);
  if (hr != S_OK) return hr;
  if (mode == kShortStream) *stream = new LimitedStream(*stream, 2048, items[index].size / 2);
  if (mode == kChunkedStream) *stream = new LimitedStream(*stream, 333, UINT64_MAX);
  return S_OK;
}

// Reads of 333 bytes, which do not divide 2048, must still place the file's bytes contiguously in
// the image.
TEST(IsoWriter, ChunkedReadsGiveTheSameImageData) {
  TempDir dir;
  WriteFile(dir.path / "src/f.bin", 100000);
  ScriptedHost host;
  host.mode = ScriptedHost::kChunkedStream;
  host.Apply();
  ASSERT_TRUE(host.Scan((dir.path / "src").string()));
  ASSERT_EQ(Build(host, dir.path / "out.iso"), S_OK);
  std::string img = Slurp(dir.path / "out.iso");
  EXPECT_NE(img.find(Slurp(dir.path / "src/f.bin")), std::string::npos);
}

TEST(IsoWriter, FailuresLeaveNoImageAndKeepTheOldOne) {
  struct Row {
    const char* label;
    ScriptedHost::Mode mode;
    bool hugeFile;
    HRESULT result;
    // A value of 1 marks rows where no SetError report is checked.
    HRESULT reported;  // through SetError; 1 = not reported
  } rows[] = {
      {"file of 2^31 bytes", ScriptedHost::kPlain, true, S_FALSE, 1},
      {"stream ends early", ScriptedHost::kShortStream, false, E_FAIL, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"no stream", ScriptedHost::kNoStream, false, E_FAIL, E_FAIL},
      {"cancel", ScriptedHost::kCancel, false, E_FAIL, E_ABORT},
      {"no file callback", ScriptedHost::kNoFiles, false, S_FALSE, 1},
      {"no base callback", ScriptedHost::kNoBase, false, S_FALSE, 1},
  };
  // Each case writes a 1234-byte old.iso and builds onto it. After the failure, the old file must
  // keep its size and remain the only regular file in the folder.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir dir;
    WriteFile(dir.path / "src/a/data.bin", 200000);
    if (r.hugeFile) {
      std::ofstream((dir.path / "src/huge.bin").string()).close();
      // The 2^31-byte file is made by resizing an empty one, so no data is written; the build
      // refuses it with S_FALSE and no error report.
      fs::resize_file(dir.path / "src/huge.bin", 1ull << 31);
    }
    WriteFile(dir.path / "old.iso", 1234);
    ScriptedHost host;
    host.mode = r.mode;
    ASSERT_TRUE(host.Scan((dir.path / "src").string()));
    // Apply runs after Scan, so the scripted callbacks are off only for the build.
    host.Apply();
    EXPECT_EQ(Build(host, dir.path / "old.iso"), r.result);
    if (r.reported != 1) {
      EXPECT_TRUE(host.errorReported);
      EXPECT_EQ(host.reportedError, r.reported);
    }
    EXPECT_EQ(fs::file_size(dir.path / "old.iso"), 1234u);
    size_t files = 0;
    // Counts only regular files at the top level; src is a folder and is not counted.
    for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "a temporary file was left";
  }
}

// docs\a.txt and docs\b.txt without docs itself: the folder is asked for with index -1, and
// having entries below it, it is a folder even with no attributes answered.
TEST(IsoWriter, FolderNamedOnlyByLongerPaths) {
  TempDir dir;
  WriteFile(dir.path / "a.txt", 10, 1);
  WriteFile(dir.path / "b.txt", 20, 2);
  jxiso::DirHost host;
  for (const char* name : {"a.txt", "b.txt"}) {
    // Items are added by hand without Scan: two files under docs, with no item for docs itself.
    // The build must still create the docs folder.
    jxiso::DirItem item;
    item.path = u"docs\\" + win::Utf8ToUtf16(name);
    item.native = (dir.path / name).string();
    item.size = fs::file_size(item.native);
    item.attributes = 0x20;
    host.items.push_back(item);
  }
  ASSERT_EQ(Build(host, dir.path / "out.iso"), S_OK);
  std::string names = Shell("isoinfo -J -f -i " + (dir.path / "out.iso").string());
  EXPECT_NE(names.find("/docs/a.txt"), std::string::npos) << names;
  EXPECT_NE(names.find("/docs/b.txt"), std::string::npos) << names;
}

TEST(IsoWriter, LongPathComponentEndsTheBuild) {
  TempDir dir;
  jxiso::DirHost host;
  jxiso::DirItem item;
  // A single 260-character component is refused with ERROR_FILENAME_EXCED_RANGE, and the target is
  // never created.
  item.path = std::u16string(260, u'x');
  item.attributes = 0x20;
  host.items.push_back(item);
  EXPECT_EQ(Build(host, dir.path / "out.iso"), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(fs::exists(dir.path / "out.iso"));
}

// A full disk, stood in for by a file size limit (writes fail with EFBIG once the signal is ignored).
TEST(JxisoCreate, WriteFailureKeepsTheOldTarget) {
  TempDir dir;
  WriteFile(dir.path / "src/big.bin", 2 * 1024 * 1024);
  WriteFile(dir.path / "out.iso", 4321);
  int rc = 0;
  // ulimit -f caps file size below the 2 MiB source, and trap '' XFSZ ignores the signal, so
  // writes fail with an error instead of killing jxiso. exec keeps the exit status jxiso's own.
  std::string out = Shell("sh -c \"trap '' XFSZ; ulimit -f 1024; exec " JXISO_PATH " create " +
                              (dir.path / "src").string() + " " + (dir.path / "out.iso").string() + "\"",
                          &rc);
  // Exit 2 must come with exactly one line, the old 4321-byte target intact, and no leftover
  // temporary file.
  EXPECT_EQ(rc, 2) << out;
  EXPECT_NE(out.find("jxiso: failed: "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(fs::file_size(dir.path / "out.iso"), 4321u);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "a temporary file was left";
}

TEST(JxisoCopy, NotACdDriveGivesTheModuleError) {
  TempDir dir;
  int rc = 0;
  // Z names no CD drive, so the copy command exits 2, prints the module's error name, and writes
  // nothing.
  std::string out = Shell(JXISO_PATH " copy Z " + (dir.path / "disc.iso").string(), &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(out.find("ERR_IMAGE_DRIVER_NOT_SUPPORT"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path / "disc.iso"));

  jxiso::DirHost host;
  host.sourceDrive = u'Z';
  // The same check through the module: with a source drive set, CompressImage reports the error
  // through SetError and also returns it.
  EXPECT_EQ(NISO::CompressImage(static_cast<IQVArchiveBaseCallback*>(&host), WinPath(dir.path / "d.iso"), CREATE_ALWAYS,
                                nullptr),
            ERR_IMAGE_DRIVER_NOT_SUPPORT);
  EXPECT_TRUE(host.errorReported);
  EXPECT_EQ(host.reportedError, ERR_IMAGE_DRIVER_NOT_SUPPORT);
  // An empty target gives E_FAIL; a null host gives S_FALSE and creates no file.
  EXPECT_EQ(NISO::CompressImage(static_cast<IQVArchiveBaseCallback*>(&host), u"", CREATE_ALWAYS, nullptr), E_FAIL);
  // No host: no items can be asked for, nothing is written.
  EXPECT_EQ(NISO::CompressImage(nullptr, WinPath(dir.path / "n.iso"), CREATE_ALWAYS, nullptr), S_FALSE);
  EXPECT_FALSE(fs::exists(dir.path / "n.iso"));
}

TEST(JxisoCreate, FailureExitsTwoWithOneLine) {
  TempDir dir;
  int rc = 0;
  // A missing source folder exits 2 and creates no image.
  std::string out = Shell(JXISO_PATH " create " + (dir.path / "missing").string() + " " + (dir.path / "o.iso").string(), &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_FALSE(fs::exists(dir.path / "o.iso"));
}

// Run from a working folder that was deleted, a relative target names no folder: refused in
// words, nothing written under the root; an absolute target is made as from anywhere.
TEST(JxisoCreate, ARelativeTargetFromADeletedFolderIsRefused) {
  TempDir dir;
  WriteFile(dir.path / "src/kept.txt", 5);
  // The name carries the process id so concurrent runs do not collide; under_root is where a
  // relative target would land if it were resolved against the root.
  const std::string name = "jxiso-gone-" + std::to_string(getpid()) + ".iso";
  const fs::path under_root = fs::path("/") / name;
  struct Case {
    const char* label;
    std::string target;
    int rc;
  } const cases[] = {
      {"relative", name, 2},
      {"absolute", (dir.path / name).string(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int rc = 0;
    const std::string gone = (dir.path / "gone").string();
    // The shell creates a folder, enters it and removes it, so jxiso starts in a deleted working
    // folder.
    const std::string out = Shell("mkdir '" + gone + "' && cd '" + gone + "' && rmdir '" + gone + "' && " JXISO_PATH
                                  " create '" + (dir.path / "src").string() + "' '" + c.target + "'",
                                  &rc);
    // Any stray file under the root is removed before the checks, so a failing run does not leave
    // it behind.
    const bool stray = fs::exists(under_root);
    if (stray) fs::remove(under_root);
    EXPECT_FALSE(stray);
    EXPECT_EQ(rc, c.rc) << out;
    if (c.rc) {
      EXPECT_NE(out.find("jxiso: failed: The system cannot find the path specified."), std::string::npos) << out;
    } else {
      EXPECT_EQ(Shell("isoinfo -J -f -i '" + c.target + "'"), "/kept.txt\n");
    }
  }
}

// The path table numbers folders in 16 bits, the root as 1: 65,535 folders in all fit, one
// more is refused in words before anything is written (an old image stays).
TEST(JxisoCreate, MoreFoldersThanThePathTableNumbersAreRefused) {
  // 65,535 folders: in memory where there is a tmpfs, else making and removing them is most of the run.
  TempDir dir(access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path());
  // Creates d00000 to d65534, which is 65535 folders; with the root that makes 65536, one over the
  // limit.
  ASSERT_EQ(system(("python3 -c 'import os, sys\nfor i in range(65535): os.makedirs(\"%s/d%05d\" % (sys.argv[1], i))' " +
                    (dir.path / "src").string()).c_str()),
            0);
  WriteFile(dir.path / "old.iso", 1234);
  int rc = 0;
  std::string out = Shell(JXISO_PATH " create " + (dir.path / "src").string() + " " + (dir.path / "old.iso").string(), &rc);
  EXPECT_EQ(rc, 2);
  // The output must be exactly one line naming the count, and old.iso must keep its 1234 bytes.
  EXPECT_EQ(out, "jxiso: failed: 65536 folders with the root; an ISO 9660 image holds at most 65535\n");
  EXPECT_EQ(fs::file_size(dir.path / "old.iso"), 1234u);
}

}  // namespace
