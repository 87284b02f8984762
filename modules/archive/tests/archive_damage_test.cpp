// Damaged copies of archives made by the outside tools, read as a mount reads them: an item whose
// bytes do not match the checksum its archive stores is never handed out as good, whichever
// reader served it, and stays failed.
#include "archive_fixture.h"

namespace archive_module_test {
namespace {

std::string DamageEnv(const std::string& dir) {
  return "QUORVEL3_INDEXPATH=" + Quote(dir + "/cache") + " XDG_RUNTIME_DIR=" + Quote(dir + "/run") + " ";
}

// Damages ARCHIVE into ARCHIVE.bad: one byte where the 16 bytes of SOURCE at OFFSET are
// ("SOURCE@OFFSET"), 16 bytes in the middle ("middle"), the first local header's extra length
// (+4, "extra") or a byte of the SHA-1 that a WIM's blob table keeps of SOURCE's data ("sha:SOURCE").
constexpr char kDamage[] = R"(import os, sys
path, how = sys.argv[1], sys.argv[2]
d = bytearray(open(path, 'rb').read())
if how.startswith('sha:'):
    size = os.path.getsize(how[4:])
    table = int.from_bytes(d[48 + 8:48 + 16], 'little')
    length = int.from_bytes(d[48 + 16:48 + 24], 'little')
    for at in range(table, table + length, 50):
        if not d[at + 7] & 0x02 and int.from_bytes(d[at + 16:at + 24], 'little') == size:
            d[at + 35] ^= 0x40
            break
    else:
        sys.exit('blob not found')
elif how == 'extra':
    at = d.find(b'PK\x03\x04') + 28
    d[at] = (d[at] + 4) & 0xFF
elif how == 'middle':
    for i in range(16): d[len(d) // 2 + i] ^= 0x5A
else:
    source, offset = how.split('@')
    marker = open(source, 'rb').read()[int(offset):int(offset) + 16]
    at = d.find(marker)
    if at < 0: sys.exit('marker not found')
    d[at + 8] ^= 0x01
open(path + '.bad', 'wb').write(d)
)";

class DamagedItem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(jxtest::MakeTempDir("damaged"));
    jxtest::WriteFile(*dir + "/t.txt", Bytes(200000, 3, true));
    jxtest::WriteFile(*dir + "/r.bin", Bytes(300000, 4, false));
    jxtest::WriteFile(*dir + "/damage.py", kDamage);
    ASSERT_EQ(Shell("cd " + Quote(*dir) + " && mkdir w && cp t.txt r.bin w/"), 0);
  }
  static void TearDownTestSuite() {
    Shell("rm -rf " + Quote(*dir));
    delete dir;
  }
  // Makes the archive in the suite's folder and its damaged copy (ARCHIVE.bad).
  static void Make(const std::string& command, const std::string& archive, const std::string& how) {
    ASSERT_EQ(Shell("cd " + Quote(*dir) + " && rm -f " + Quote(archive) + " && " + command + " >/dev/null"), 0) << command;
    ASSERT_EQ(Shell("cd " + Quote(*dir) + " && python3 damage.py " + Quote(archive) + " " + Quote(how)), 0) << how;
  }
  // jx7z --module cat; the exit code, the bytes in *out.
  static int Cat(const std::string& archive, const std::string& item, const std::string& extra, std::string* out) {
    int code = 0;
    *out = archive_test::CommandOutput(DamageEnv(*dir) + Quote(Jx7z()) + " --module cat " + Quote(*dir + "/" + archive) + " " +
                                           item + " " + extra + " 2>/dev/null",
                                       &code);
    return code;
  }
  static std::string* dir;
};
std::string* DamagedItem::dir = nullptr;

TEST_F(DamagedItem, ReadToItsEndFailsOnEveryReader) {
  const struct {
    const char* label;
    const char* make;
    const char* archive;
    const char* item;
    const char* how;
    const char* extra;
  } cases[] = {
      // ZIP: stored data, a stored block inside a deflate stream, a moved data start.
      {"zip -0, a data byte", "zip -q -0 a.zip t.txt", "a.zip", "t.txt", "t.txt@100000", ""},
      {"bsdtar deflate, a byte of a stored block", "bsdtar --format zip --options zip:compression=deflate -cf b.zip r.bin",
       "b.zip", "r.bin", "r.bin@150000", ""},
      {"7z zip of random data, a data byte", "7z a -bd -tzip -mx=1 c.zip r.bin", "c.zip", "r.bin", "r.bin@150000", ""},
      {"zip -0, local extra length off by 4", "zip -q -0 d.zip t.txt", "d.zip", "t.txt", "extra", ""},
      // Quz: a stored item, an encrypted one with encrypted names.
      {"quz -mx=0, a data byte", "\"$JX7Z\" --module a -tquz e.quz t.txt -mx=0", "e.quz", "t.txt", "t.txt@100000", ""},
      {"quz -mx=0 -mhe, 16 bytes", "\"$JX7Z\" --module a -tquz f.quz r.bin -mx=0 -p Secret -mhe", "f.quz", "r.bin",
       "middle", "-p Secret"},
      // WIM: a byte of an unpacked resource, of a chunk kept as it was.
      {"wim uncompressed, a data byte", "wimlib-imagex capture w h.wim --compress=none", "h.wim", "t.txt", "t.txt@100000",
       ""},
      {"wim lzx, a chunk byte", "wimlib-imagex capture w i.wim --compress=lzx", "i.wim", "r.bin", "r.bin@150000", ""},
  };
  setenv("JX7Z", Jx7z().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Make(c.make, c.archive, c.how);
    const std::string source = archive_test::CommandOutput("cat " + Quote(*dir + "/" + c.item));
    std::string out;
    EXPECT_EQ(Cat(c.archive, c.item, c.extra, &out), 0);
    EXPECT_TRUE(out == source) << "the undamaged archive reads wrong";
    EXPECT_NE(Cat(std::string(c.archive) + ".bad", c.item, c.extra, &out), 0);
  }
  unsetenv("JX7Z");
}

// A WIM whose blob table lost a file's SHA-1 (one byte changed): the file is listed empty, its
// data apart under a name of the listing's own; neither reads as good, the other file does.
TEST_F(DamagedItem, WimBlobTableHashChanged) {
  for (const char* compress : {"none", "lzx"}) {
    SCOPED_TRACE(compress);
    const std::string archive = std::string("j-") + compress + ".wim";
    Make("wimlib-imagex capture w " + archive + " --compress=" + compress, archive, "sha:t.txt");
    EXPECT_NE(Shell("cd " + Quote(*dir) + " && wimlib-imagex verify " + Quote(archive + ".bad") + " >/dev/null 2>&1"), 0);
    std::string out;
    EXPECT_EQ(Cat(archive, "t.txt", "", &out), 0);
    EXPECT_EQ(out, Bytes(200000, 3, true));
    const std::string bad = archive + ".bad";
    EXPECT_NE(Cat(bad, "t.txt", "", &out), 0);
    EXPECT_NE(Cat(bad, Quote("[DELETED]/0"), "", &out), 0);
    EXPECT_EQ(Cat(bad, "r.bin", "", &out), 0);
    EXPECT_EQ(out, Bytes(300000, 4, false));
  }
}

// Through the object: the read that completes the item fails, in order or not, and so does every
// later read of it; an undamaged item read out of order still reads.
TEST_F(DamagedItem, LaterReadsFailToo) {
  Make("zip -q -0 g.zip t.txt r.bin", "g.zip", "t.txt@100000");
  setenv("QUORVEL3_INDEXPATH", (*dir + "/cache").c_str(), 1);
  const std::string text = Bytes(200000, 3, true), random = Bytes(300000, 4, false);
  for (const bool inOrder : {true, false}) {
    SCOPED_TRACE(inOrder ? "in order" : "the end before the middle");
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(*dir + "/g.zip.bad"), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    const int t = m.Find("t.txt"), r = m.Find("r.bin");
    ASSERT_GE(t, 0);
    ASSERT_GE(r, 0);
    HRESULT hr = S_OK;
    EXPECT_EQ(m.Read(t, 0, 65536, &hr), text.substr(0, 65536));
    EXPECT_EQ(hr, S_OK);
    if (inOrder) {
      m.Read(t, 65536, 200000 - 65536, &hr);
    } else {
      m.Read(t, 150000, 50000, &hr);
    }
    EXPECT_EQ(hr, NQV7Z::kReadDataError);
    m.Read(t, 0, 100, &hr);
    EXPECT_EQ(hr, NQV7Z::kReadDataError);
    // The other item is whole.
    EXPECT_EQ(m.Read(r, 0, 1000, &hr), random.substr(0, 1000));
    EXPECT_EQ(m.Read(r, 200000, 100000, &hr), random.substr(200000));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(m.Read(r, 1000, 199000, &hr), random.substr(1000, 199000));
    EXPECT_EQ(hr, S_OK);
  }
  unsetenv("QUORVEL3_INDEXPATH");
}

// A reader's reads arrive out of order (the kernel's read-ahead): parts past the checked ones
// join the sum once the gap before them is read, so a whole item is still compared, and a good
// one is not failed by a wrongly joined sum.
TEST_F(DamagedItem, PartsReadOutOfOrderJoinTheSum) {
  Make("zip -q -0 o.zip t.txt r.bin", "o.zip", "t.txt@100000");
  setenv("QUORVEL3_INDEXPATH", (*dir + "/cache").c_str(), 1);
  const std::string text = Bytes(200000, 3, true), random = Bytes(300000, 4, false);
  struct Case {
    std::string archive, item;
    const std::string& bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"o.zip", "t.txt", text, false},
      {"o.zip", "r.bin", random, false},
      {"o.zip.bad", "t.txt", text, true},
      {"o.zip.bad", "r.bin", random, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.item);
    Module m(NQV7Z::kKindZip, true);
    ASSERT_EQ(m.Open(*dir + "/" + c.archive), S_OK);
    ASSERT_EQ(m.object->BuildFastIndex(), S_OK);
    const int item = m.Find(c.item);
    ASSERT_GE(item, 0);
    // Parts of 20,000 bytes: the second is read after all the others but the last.
    const size_t count = c.bytes.size() / 20000;
    std::vector<size_t> parts{0};
    for (size_t i = 2; i + 1 < count; ++i) parts.push_back(i);
    parts.push_back(1);
    parts.push_back(count - 1);
    HRESULT hr = S_OK;
    for (size_t k = 0; k < parts.size(); ++k) {
      const std::string got = m.Read(item, parts[k] * 20000, 20000, &hr);
      if (c.damaged && k + 1 == parts.size()) break;
      EXPECT_EQ(hr, S_OK) << "part " << parts[k];
      // A damaged part reads as it is stored until the sum shows the damage.
      if (!c.damaged) {
        EXPECT_TRUE(got == c.bytes.substr(parts[k] * 20000, 20000)) << "part " << parts[k];
      }
    }
    // The read that completes a damaged item fails, and so does every later read of it.
    const HRESULT expected = c.damaged ? NQV7Z::kReadDataError : S_OK;
    EXPECT_EQ(hr, expected);
    m.Read(item, 0, 100, &hr);
    EXPECT_EQ(hr, expected);
  }
  unsetenv("QUORVEL3_INDEXPATH");
}

}  // namespace
}  // namespace archive_module_test
