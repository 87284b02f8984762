// Quz library: hand-made fixtures read or refused, writer output checked by the C++ reader and
// by the independent Python reader, volume sets, ranged reads and the in-place change.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <win/string.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "jxtest.h"
#include "quzformat.h"
#include "quztest.h"

namespace {

using namespace quz;
using quztest::Callback;
using quztest::OpenPath;

// The independent Python reader; the tests run it as "fixtures" to build hand-made archives,
// "check" to compare an archive with a manifest, and "dump" to print what it reads.
const std::string kVerifier = std::string(QUZ_TEST_DIR) + "/quzverify.py";

// Returns the digest as lowercase hex, two digits per byte with the high nibble first (byte 0xA5
// gives "a5"), so 32 bytes give 64 characters; manifests and ExpectExtracts compare content in
// this form.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

int Shell(const std::string& cmd, std::string* out = nullptr) {
  int rc = 0;
  // Stderr is folded into the captured output so a failing verifier's message reaches the
  // assertion text; the return value is only the exit code.
  std::string s = jxtest::CommandOutput(cmd + " 2>&1", &rc);
  if (out) *out = s;
  return rc;
}

// Single quotes keep a temp path with spaces as one shell argument.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// ---- Helpers -------------------------------------------------------------------------------------

struct Pw : PasswordSource {
  std::u16string pw;
  // Hands out the same password on every request.
  explicit Pw(std::u16string p) : pw(std::move(p)) {}
  HRESULT GetPassword(std::u16string* out) override {
    *out = pw;
    return S_OK;
  }
};

// Keeps every byte and counts OnChunk calls; it never stops or fails a read.
struct StringSink : ItemSink {
  std::string data;
  uint64_t chunks = 0;
  HRESULT Write(const void* p, size_t n) override {
    data.append(static_cast<const char*>(p), n);
    return S_OK;
  }
  HRESULT OnChunk(uint64_t) override {
    ++chunks;
    return S_OK;
  }
};

std::string Paths(const Archive& a) {
  std::string s;
  // Item paths in archive order joined by "|"; an archive with no items gives "", which the
  // refused rows of the fixture table expect.
  for (const Item& it : a.items()) s += (s.empty() ? "" : "|") + win::Utf16ToUtf8(it.path);
  return s;
}

struct StringSource : DataSource {
  std::string data;
  size_t pos = 0;
  HRESULT Read(void* p, size_t n, size_t* got) override {
    *got = std::min(n, data.size() - pos);
    memcpy(p, data.data() + pos, *got);
    pos += *got;
    return S_OK;
  }
};

// Outputs: part index 0 is "<base>.quz", parts 1.. "<base>.partN.quz" (N with one digit).
struct FileTarget : WriteTarget {
  std::string base;
  // Empty means no head; otherwise these bytes go at offset 0 of the file that holds the archive
  // start.
  std::string head;  // written before the first part's archive start
  // Owns each part's file; tests clear it after writing so every part's FdFile is destroyed before
  // the parts are read back.
  std::map<uint32_t, std::unique_ptr<FdFile>> files;
  // Part names in the order GetVolume was asked for them.
  std::vector<std::string> names;
  HRESULT GetVolume(uint32_t index, OutFile** out) override {
    std::string name = index == 0 ? base + ".quz" : base + ".part" + std::to_string(index) + ".quz";
    std::unique_ptr<FdFile> f;
    HRESULT hr = FdFile::Create(name, &f);
    if (hr != S_OK) return hr;
    // Index 0 is a single archive and index 1 the first part of a set, so only the file holding
    // the archive start gets the head; callers set firstOffset to the head's size so the writer
    // starts after it.
    if (index <= 1 && !head.empty()) f->WriteAt(0, head.data(), head.size());
    names.push_back(name);
    *out = f.get();
    files[index] = std::move(f);
    return S_OK;
  }
};

struct Source {
  // Folder separators are backslashes, as the writer and manifest expect.
  std::string path;
  std::string data;
  bool dir = false;
  // 0x20 is a plain file; folders are written with 0x10 whatever this says.
  uint32_t attrib = 0x20;
  // Only the low 32 bits are used: written as dwLowDateTime and compared against it.
  uint64_t mtime = 0;
};

// sizes 0, 1, C - 1, C, C + 1 and a few MiB of mixed data, inside folders.
std::vector<Source> SampleTree(uint32_t chunk, size_t mixed) {
  // A fixed seed makes the tree identical on every run.
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::string text;
  while (text.size() < mixed) text += "line " + std::to_string(text.size()) + " of some compressible text\n";
  text.resize(mixed);
  // Half compressible text, half random bytes.
  std::string mix = text.substr(0, mixed / 2) + random(mixed - mixed / 2);
  // Sizes around the chunk boundary (C - 1, C, C + 1) cover a short last chunk, an exact fit and
  // one spare byte; "docs\\sub" is not listed, so the writer must create it.
  std::vector<Source> v = {
      {"docs", "", true, 0x10, 11},
      {"docs\\empty.txt", "", false, 0x20, 12},
      {"docs\\one", "x", false, 0x21, 13},
      {"docs\\sub\\c-1", random(chunk - 1), false, 0x20, 14},
      {"docs\\sub\\c", random(chunk), false, 0x20, 15},
      {"c+1", random(chunk + 1), false, 0x20, 16},
      {"mixed.bin", mix, false, 0x20, 17},
  };
  return v;
}

HRESULT WriteTree(const std::vector<Source>& src, const WriterSettings& s, FileTarget* t,
                  std::vector<std::unique_ptr<StringSource>>* keep) {
  std::vector<NewItem> items;
  for (const Source& f : src) {
    NewItem it;
    it.path = win::Utf8ToUtf16(f.path);
    it.attributes = f.dir ? 0x10 : f.attrib;
    // The high word is zero, matching the low-word-only comparison.
    it.mtime = FILETIME{static_cast<uint32_t>(f.mtime), 0};
    it.size = f.data.size();
    // Folders and empty files get no data source.
    if (!f.dir && !f.data.empty()) {
      // The sources must outlive WriteArchive, so the caller's vector owns them.
      keep->push_back(std::make_unique<StringSource>());
      keep->back()->data = f.data;
      it.data = keep->back().get();
    }
    items.push_back(it);
  }
  return WriteArchive(items, s, t);
}

std::string Manifest(const std::vector<Source>& src, const std::string& dir) {
  // Folders the writer makes for paths ("docs\sub") appear with the folder attribute alone.
  std::map<std::string, std::string> lines;
  for (const Source& f : src) {
    std::string p = f.path;
    // Each backslash yields a parent prefix: "docs\\sub\\c" adds "docs" and then "docs\\sub".
    for (size_t k = p.find('\\'); k != std::string::npos; k = p.find('\\', k + 1)) {
      std::string parent = p.substr(0, k);
      // An implied folder is added only once; a folder listed in src is written by the next line
      // and replaces it.
      if (!lines.count(parent)) lines[parent] = parent + "\t0\t16\t0\tdir";
    }
    // Fields are path, size, attributes, mtime and then the hash, "dir" for folders or "-" for
    // empty files.
    lines[p] = p + "\t" + std::to_string(f.data.size()) + "\t" + std::to_string(f.dir ? 0x10 : f.attrib) + "\t" +
               std::to_string(f.mtime) + "\t" + (f.dir ? "dir" : f.data.empty() ? "-" : Sha256(f.data));
  }
  std::string m;
  for (auto& [k, v] : lines) m += v + "\n";
  std::string path = dir + "/manifest.txt";
  jxtest::WriteFile(path, m);
  return path;
}

// Every item must extract with kResultOk; items not in src must be folders the writer added, and
// file attributes, times, content and chunk counts must match.
void ExpectExtracts(Archive& a, const std::vector<Source>& src, PasswordSource* pw) {
  std::map<std::string, const Source*> by;
  for (const Source& s : src) by[s.path] = &s;
  size_t files = 0;
  for (uint32_t i = 0; i < a.items().size(); ++i) {
    const Item& it = a.items()[i];
    std::string path = win::Utf16ToUtf8(it.path);
    SCOPED_TRACE(path);
    StringSink sink;
    int32_t result = -1;
    ASSERT_EQ(S_OK, a.Extract(i, &sink, pw, &result));
    EXPECT_EQ(kResultOk, result);
    auto f = by.find(path);
    if (f == by.end()) {
      EXPECT_TRUE(it.isDir);
      continue;
    }
    EXPECT_EQ(f->second->dir, it.isDir);
    EXPECT_EQ(f->second->mtime, it.mtime.dwLowDateTime);
    if (!it.isDir) {
      ++files;
      EXPECT_EQ(f->second->attrib, it.attributes);
      EXPECT_EQ(Sha256(f->second->data), Sha256(sink.data));
      if (it.size) {
        // OnChunk fires once per chunk: size C + 1 with chunk size C gives (C + 1 + C - 1) / C =
        // 2.
        EXPECT_EQ((it.size + it.chunkSize - 1) / it.chunkSize, sink.chunks);
      }
      EXPECT_LE(it.chunkSize, kMaxMountChunk);
    }
  }
  // Counts the files in src, so a file missing from the archive fails even if every present item
  // matched.
  size_t want = 0;
  for (const Source& s : src) want += s.dir ? 0 : 1;
  EXPECT_EQ(want, files);
}

// ---- Hand-made fixtures --------------------------------------------------------------------------

class QuzFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once per suite; the Python generator writes every fixture into this folder, and if it
    // fails the fixture tests fail at setup.
    dir_ = new std::string(jxtest::MakeTempDir("fx"));
    std::string out;
    ASSERT_EQ(0, Shell("python3 " + Quote(kVerifier) + " fixtures " + Quote(*dir_), &out)) << out;
  }
  // dir_ is heap-held so the suite owns it between setup and teardown.
  static void TearDownTestSuite() { delete dir_; }
  static std::string* dir_;
};
std::string* QuzFixtures::dir_ = nullptr;

TEST_F(QuzFixtures, OpenResultsTable) {
  // The paths every readable fixture holds, in stored order.
  const char* tree = "A\\B\\f1|A\\B|A\\f2|A|g|empty";
  struct Row {
    const char* name;
    HRESULT hr;
    const char* paths;
    // Expected extraBlockResult: S_FALSE when there is no block, S_OK when there is one, or the
    // warning for a damaged one.
    HRESULT extra;
  } rows[] = {
      // readable
      {"v5", S_OK, tree, S_FALSE},
      {"v5-stored", S_OK, tree, S_FALSE},
      {"v5-extra", S_OK, tree, S_OK},
      {"extra-bad", S_OK, tree, QUZ_W_EXTRA_BLOCK},  // only a warning: the archive opens
      {"v4", S_OK, tree, S_OK},  // wrong value in the header CRC field: only version 5 checks it
      {"v3", S_OK, tree, S_FALSE},
      {"kuz", S_OK, tree, S_FALSE},
      {"pe224", S_OK, tree, S_FALSE},
      {"pe240", S_OK, tree, S_FALSE},
      {"elf", S_OK, tree, S_FALSE},
      {"rootzero", S_OK, "", S_FALSE},
      {"empty", S_OK, "", S_FALSE},
      {"elf-empty", S_OK, "", S_FALSE},  // 80 bytes from the archive start, not the whole file
      {"crc0", S_OK, "z", S_FALSE},  // no CRC: extracted without a check
      {"slash", S_OK, "x\\y", S_FALSE},  // a stored "/" reads as a folder separator
      // refused
      {"reserved", QUZ_E_VERSION, "", S_FALSE},
      {"v6", QUZ_E_VERSION, "", S_FALSE},
      {"v2", S_FALSE, "", S_FALSE},
      {"badcrc", QUZ_E_HEADER, "", S_FALSE},
      {"dbcheck", QUZ_E_DATABASE, "", S_FALSE},
      {"dbtrunc", QUZ_E_DATABASE, "", S_FALSE},
      {"dbcount", QUZ_E_DATABASE, "", S_FALSE},
      {"empty+1", QUZ_E_EMPTY_MARKER, "", S_FALSE},
      {"one", S_FALSE, "", S_FALSE},
      {"zero", S_FALSE, "", S_FALSE},
      {"pe-dos", S_FALSE, "", S_FALSE},  // DOS head differing in one byte is not searched
  };
  // Bytes 0 to 255 repeated 200 times, 51,200 bytes, the content of item A\B\f1 in the fixtures.
  std::string f1;
  for (int r = 0; r < 200; ++r)
    for (int b = 0; b < 256; ++b) f1 += static_cast<char>(b);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Archive a;
    Callback cb;
    HRESULT hr = OpenPath(&a, &cb, *dir_ + "/" + row.name + ".quz");
    EXPECT_EQ(row.hr, hr);
    // Refused archives list no items, matching the "" rows.
    EXPECT_EQ(row.paths, Paths(a));
    EXPECT_EQ(row.extra, a.extraBlockResult());
    // Every listed item of every readable fixture extracts cleanly, including "crc0", which has
    // nothing to check against.
    for (uint32_t i = 0; i < a.items().size(); ++i) {
      StringSink sink;
      int32_t result = -1;
      EXPECT_EQ(S_OK, a.Extract(i, &sink, nullptr, &result));
      EXPECT_EQ(kResultOk, result);
      if (a.items()[i].path == u"A\\B\\f1") {
        EXPECT_EQ(f1, sink.data);
        EXPECT_EQ(2u, sink.chunks);  // 51,200 bytes in chunks of 32 KiB
      }
    }
  }
  Archive a;
  Callback cb;
  // The v4 fixture's extra block carries a comment text.
  ASSERT_EQ(S_OK, OpenPath(&a, &cb, *dir_ + "/v4.quz"));
  EXPECT_EQ("comment v4", std::string(a.extraBlock().begin(), a.extraBlock().end()));
}

TEST_F(QuzFixtures, ModifyOlderVersionsAndBehindHeads) {
  // Version 3 has no extra block: it gains one (and becomes version 4); behind an ELF head the
  // block's position stays relative to the archive start.
  for (const char* name : {"v3", "v4", "elf", "pe240"}) {
    SCOPED_TRACE(name);
    // Works on a copy so the shared fixture stays unchanged for other tests.
    std::string path = jxtest::MakeTempDir("mo") + "/" + name + ".quz";
    jxtest::WriteFile(path, jxtest::ReadFile(*dir_ + "/" + name + ".quz"));
    std::unique_ptr<FdFile> f;
    // Opened for writing, as ModifyExtraBlock changes the file in place.
    ASSERT_EQ(S_OK, FdFile::Open(path, true, &f));
    struct M : ModifyCallback {
      std::string seen;
      // Records the block found before replacing it with "new".
      HRESULT GetNewBlock(const std::vector<uint8_t>& cur, std::vector<uint8_t>* out) override {
        seen.assign(cur.begin(), cur.end());
        *out = {'n', 'e', 'w'};
        return S_OK;
      }
    } m;
    ASSERT_EQ(S_OK, ModifyExtraBlock(f.get(), &m));
    f.reset();
    // Only the v4 fixture had a comment before the change.
    EXPECT_EQ(std::string(name) == "v4" ? "comment v4" : "", m.seen);
    Archive a;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, path));
    EXPECT_EQ("A\\B\\f1|A\\B|A\\f2|A|g|empty", Paths(a));
    EXPECT_EQ("new", std::string(a.extraBlock().begin(), a.extraBlock().end()));
    // A version 3 archive must move to at least version 4 when it gains a block.
    EXPECT_GE(a.version(), 4);
    std::string out;
    // The pipeline's exit code is grep's, so it is 0 only if the dump shows the expected
    // hex-encoded comment.
    EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " dump " + Quote(path) + " | grep -q '\"comment\": \"6e6577\"'", &out))
        << out;
  }
}

TEST(QuzReader, OpenNeedsCallback) {
  Archive a;
  std::unique_ptr<FdFile> f;
  // /dev/null opens as an empty file; the null callback must be refused before the content
  // matters.
  ASSERT_EQ(S_OK, FdFile::Open("/dev/null", false, &f));
  EXPECT_EQ(E_INVALIDARG, a.Open(std::move(f), nullptr));
}

// Next and previous names: a zero-padded number keeps its width when counting down (part09 to
// part08) and grows when needed (part99 to part100); any part's next name ends in lower-case
// ".quz".
TEST(QuzVolumeNames, Table) {
  struct Row {
    const char16_t* name;
    const char16_t* next;  // null: none
    const char16_t* prev;
  } rows[] = {
      {u"data.part9.quz", u"data.part10.quz", u"data.part8.quz"},
      {u"data.part09.quz", u"data.part10.quz", u"data.part08.quz"},
      {u"data.part10.quz", u"data.part11.quz", u"data.part09.quz"},
      {u"data.part99.QUZ", u"data.part100.quz", u"data.part98.quz"},
      {u"data.PART1.exe", u"data.PART2.quz", nullptr},
      {u"data.part.quz", nullptr, nullptr},      // no digits
      {u"data.quz", nullptr, nullptr},
      {u"data.part2.zip", nullptr, nullptr},
      {u"data.part65534.quz", nullptr, u"data.part65533.quz"},  // beyond a volume number
      {u"data.part99999999999999999999.quz", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8(r.name));
    std::u16string out;
    // Returns false when the name has no part number, no ".quz" or ".exe" ending, or a next number
    // out of range.
    EXPECT_EQ(r.next != nullptr, NextVolumeName(r.name, &out));
    if (r.next) {
      EXPECT_EQ(std::u16string(r.next), out);
    }
    out.clear();
    EXPECT_EQ(r.prev != nullptr, PrevVolumeName(r.name, false, &out));
    if (r.prev) {
      EXPECT_EQ(std::u16string(r.prev), out);
    }
  }
}

// The method text gives the chunk size as a power of two, else as a whole number of MiB ("m") or
// KiB ("k"), else in bytes ("b"): 3 << 20 gives "3m", 96 << 10 gives "96k", 100001 gives
// "100001b".
TEST(QuzMethodText, Table) {
  struct Row {
    uint16_t flags;
    uint32_t chunk;
    const char16_t* text;
  } rows[] = {
      {0, 1u << 17, u"LZMA:17"},
      {0, 3u << 20, u"LZMA:3m"},
      {0, 96u << 10, u"LZMA:96k"},
      {0, 100001, u"LZMA:100001b"},
      {kCoderStored, 1u << 17, u"Copy"},
      {kCoderEncrypted, 1u << 15, u"LZMA:15 7zAES:19"},
      {kCoderEncrypted | kCoderStored, 1u << 15, u"Copy 7zAES:19"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8(r.text));
    Item it;
    it.coderFlags = r.flags;
    it.chunkSize = r.chunk;
    EXPECT_EQ(std::u16string(r.text), ItemMethod(it));
  }
  // ArchiveMethod names each method that the given coder flags use; the encrypted flag alone
  // counts as LZMA plus 7zAES, and the stored flag adds Copy.
  EXPECT_EQ(u"LZMA", ArchiveMethod({0}));
  EXPECT_EQ(u"Copy LZMA 7zAES", ArchiveMethod({kCoderEncrypted, kCoderStored}));
}

// ---- Writer, checked by both readers -------------------------------------------------------------

struct WriteCase {
  const char* label;
  WriterSettings s;
  // Raw comment bytes; also hex-encoded for the verifier.
  std::string comment;
  // Bytes the target writes before the archive start.
  std::string head;
};

TEST(QuzWriter, RoundTripTable) {
  std::vector<WriteCase> cases;
  // Each case starts from default settings and the lambda changes only what it names.
  auto add = [&](const char* label, auto&& fn) {
    WriteCase c;
    c.label = label;
    fn(c);
    cases.push_back(std::move(c));
  };
  add("level 0", [](WriteCase& c) { c.s.level = 0; });
  add("level 1", [](WriteCase& c) { c.s.level = 1; });
  add("level 5 mt 4", [](WriteCase& c) { c.s.level = 5; c.s.threads = 4; });
  // chunkLog 25 exceeds the range the test assumes below, so the tree is sized as if for 2^21
  // chunks.
  add("level 9 d 25", [](WriteCase& c) { c.s.level = 9; c.s.chunkLog = 25; c.s.fastBytes = 64; });
  add("password", [](WriteCase& c) { c.s.hasPassword = true; c.s.password = u"sécret"; });
  add("password he comment", [](WriteCase& c) {
    c.s.hasPassword = true;
    c.s.password = u"sécret";
    c.s.encryptHeaders = true;
    c.comment = "a comment";
  });
  add("comment", [](WriteCase& c) { c.comment = std::string(5000, 'c'); });
  add("self-extractor head", [](WriteCase& c) {
    c.head = "MZ-not-searched";  // replaced below by a real ELF head
    c.s.firstOffset = 0;
  });
  std::string elf;
  // The verifier module supplies a real ELF head, written to a sandbox file and read back.
  ASSERT_EQ(0, Shell("python3 -c \"import sys; sys.path.insert(0, '" + std::string(QUZ_TEST_DIR) +
                       "'); import quzverify; sys.stdout.buffer.write(quzverify.elf_head())\" > " +
                       Quote(jxtest::SandboxDir() + "/elf.bin")));
  elf = jxtest::ReadFile(jxtest::SandboxDir() + "/elf.bin");
  // The self-extractor case was added last, so back() is it; firstOffset equals the head size so
  // the archive begins right after the head.
  cases.back().head = elf;
  cases.back().s.firstOffset = static_cast<uint32_t>(elf.size());

  for (WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string dir = jxtest::MakeTempDir("w");
    // The chunk size the tree is sized for: 2^17 by default, 2^15 for level 1 with no chunkLog
    // given, else chunkLog clamped to 15..21 (25 gives 21).
    int log = c.s.chunkLog < 0 ? 17 : std::clamp(c.s.chunkLog, 15, 21);
    if (c.s.chunkLog < 0 && c.s.level == 1) log = 15;
    // The mixed file spans several chunks (many for the threads to share) and at most 3 MiB:
    // compression is most of this test's time.
    std::vector<Source> src = SampleTree(1u << log, std::min<size_t>(3 << 20, (17u << log) / 2));
    c.s.comment.assign(c.comment.begin(), c.comment.end());
    FileTarget t;
    t.base = dir + "/a";
    t.head = c.head;
    std::vector<std::unique_ptr<StringSource>> keep;
    ASSERT_EQ(S_OK, WriteTree(src, c.s, &t, &keep));
    // Parts are closed before the Python reader and OpenPath read them.
    t.files.clear();
    std::string pwArg = c.s.hasPassword ? " --password " + Quote(win::Utf16ToUtf8(c.s.password)) : "";
    // "-" tells the verifier there is no comment; otherwise two hex digits per byte.
    std::string hex = "-";
    if (!c.comment.empty()) {
      hex.clear();
      for (unsigned char ch : c.comment) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        hex += b;
      }
    }
    std::string out;
    EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " check" + pwArg + " " + Quote(Manifest(src, dir)) + " " + hex +
                         " " + Quote(t.base + ".quz"),
                     &out))
        << out;
    Archive a;
    Callback cb;
    cb.hasPassword = c.s.hasPassword;
    cb.password = c.s.password;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, t.base + ".quz"));
    EXPECT_EQ(c.comment, std::string(a.extraBlock().begin(), a.extraBlock().end()));
    ExpectExtracts(a, src, nullptr);
    // With encrypted headers the item list itself needs the password, so a wrong or absent
    // password fails the open.
    if (c.s.encryptHeaders) {
      Archive w;
      Callback wcb;
      wcb.hasPassword = true;
      wcb.password = u"wrong";
      EXPECT_EQ(QUZ_E_DATABASE, OpenPath(&w, &wcb, t.base + ".quz"));
      Callback none;
      EXPECT_EQ(QUZ_E_DATABASE, OpenPath(&w, &none, t.base + ".quz"));
    }
    if (c.s.hasPassword) {
      // A wrong password: every encrypted item reports a data error, Extract itself succeeds.
      Pw wrong(u"wrong");
      for (uint32_t i = 0; i < a.items().size(); ++i) {
        // Folders and empty files have no data to fail on.
        if (!a.items()[i].hasData) continue;
        StringSink sink;
        int32_t result = -1;
        EXPECT_EQ(S_OK, a.Extract(i, &sink, &wrong, &result));
        EXPECT_EQ(kResultDataError, result);
      }
    }
  }
}

TEST(QuzWriter, EmptyArchive) {
  std::string dir = jxtest::MakeTempDir("e");
  FileTarget t;
  t.base = dir + "/e";
  ASSERT_EQ(S_OK, WriteArchive({}, WriterSettings{}, &t));
  t.files.clear();
  // An archive with no items is just 80 bytes, the same size as the empty archive behind the
  // "elf-empty" fixture's head.
  EXPECT_EQ(80u, jxtest::ReadFile(t.base + ".quz").size());
  std::string out;
  // An empty manifest and "-" for no comment.
  jxtest::WriteFile(dir + "/m", "");
  EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " check " + Quote(dir + "/m") + " - " + Quote(t.base + ".quz"), &out))
      << out;
  Archive a;
  Callback cb;
  EXPECT_EQ(S_OK, OpenPath(&a, &cb, t.base + ".quz"));
  EXPECT_TRUE(a.items().empty());

  // With a comment, or as a volume set, the empty archive has a database of its own.
  struct Row {
    const char* label;
    uint64_t volumeSize;
    std::string comment;
    // A volume set's first file is ".part1.quz", not ".quz".
    const char* file;
  } rows[] = {
      {"comment", UINT64_MAX, "only a comment", "/c.quz"},
      {"volume set", 100000, "", "/c.part1.quz"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    WriterSettings s;
    s.volumeSize = r.volumeSize;
    s.comment.assign(r.comment.begin(), r.comment.end());
    FileTarget t2;
    t2.base = dir + "/c";
    ASSERT_EQ(S_OK, WriteArchive({}, s, &t2));
    t2.files.clear();
    Archive b;
    Callback cb2;
    ASSERT_EQ(S_OK, OpenPath(&b, &cb2, dir + r.file));
    EXPECT_TRUE(b.items().empty());
    EXPECT_EQ(r.comment, std::string(b.extraBlock().begin(), b.extraBlock().end()));
    // The verifier must also accept these archives.
    EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " dump " + Quote(dir + r.file), &out)) << out;
  }
}

TEST(QuzWriter, FailedWriteLeavesNothingThatOpens) {
  struct Failing : DataSource {
    // Fails at the very first read, so WriteArchive must pass the source's error back.
    HRESULT Read(void*, size_t, size_t*) override { return E_ABORT; }
  } bad;
  std::string dir = jxtest::MakeTempDir("f");
  FileTarget t;
  t.base = dir + "/f";
  NewItem it;
  it.path = u"x";
  it.size = 100;
  it.data = &bad;
  EXPECT_EQ(E_ABORT, WriteArchive({it}, WriterSettings{}, &t));
  t.files.clear();
  Archive a;
  Callback cb;
  // S_FALSE means no archive was recognised at all, as for the "one" and "zero" fixtures.
  EXPECT_EQ(S_FALSE, OpenPath(&a, &cb, t.base + ".quz"));
}

TEST(QuzWriter, LongPathsKeptWhole) {
  std::string dir = jxtest::MakeTempDir("l");
  std::string path;
  // Forty folders deep, longer than the 259 characters the next line checks for.
  for (int i = 0; i < 40; ++i) path += "folder_" + std::to_string(i) + "\\";
  path += "file.txt";
  ASSERT_GT(path.size(), 259u);
  std::vector<Source> src = {{path, "long", false, 0x20, 1}};
  FileTarget t;
  t.base = dir + "/l";
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, WriterSettings{}, &t, &keep));
  t.files.clear();
  Archive a;
  Callback cb;
  ASSERT_EQ(S_OK, OpenPath(&a, &cb, t.base + ".quz"));
  // The file plus the 40 folders the writer adds for its path, with the file itself listed first.
  ASSERT_EQ(41u, a.items().size());
  EXPECT_EQ(win::Utf8ToUtf16(path), a.items()[0].path);
}

// ---- Volume sets ---------------------------------------------------------------------------------

TEST(QuzVolumes, SplitFilesAcrossParts) {
  std::string dir = jxtest::MakeTempDir("v");
  std::vector<Source> src = SampleTree(1 << 15, 1 << 20);
  WriterSettings s;
  s.level = 1;
  // With about 1 MiB of mixed data at level 1, 200,000-byte parts give at least four parts.
  s.volumeSize = 200000;
  s.comment = {'v', 'o', 'l'};
  s.hasPassword = true;
  s.password = u"pw";
  s.encryptHeaders = true;
  FileTarget t;
  t.base = dir + "/set";
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
  t.files.clear();
  ASSERT_GE(t.names.size(), 4u);
  std::string parts;
  for (const std::string& n : t.names) {
    // No part, the first included, may exceed volumeSize.
    EXPECT_LE(jxtest::ReadFile(n).size(), s.volumeSize) << n;
    parts += " " + Quote(n);
  }
  std::string out;
  EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " check --password pw " + Quote(Manifest(src, dir)) + " 766f6c" + parts,
                   &out))
      << out;
  // A part whose name has no part number opens alone.
  jxtest::WriteFile(dir + "/alone.quz", jxtest::ReadFile(dir + "/set.part2.quz"));
  {
    Archive a;
    Callback cb;
    cb.hasPassword = true;
    cb.password = u"pw";
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + "/alone.quz"));
    EXPECT_EQ(1u, a.partCount());
    EXPECT_TRUE(a.isVolumeSet());
    EXPECT_EQ(kSetStartMissing, a.setDamage() & kSetStartMissing);  // it is part 2
  }
  // The last part missing: files whose last piece it holds disappear, unless kept.
  const std::string lastPart = t.names.back();
  // Put back after the loop so the next steps see the whole set.
  ASSERT_EQ(0, rename(lastPart.c_str(), (lastPart + ".away").c_str()));
  for (bool keepPartial : {false, true}) {
    SCOPED_TRACE(keepPartial);
    Archive a;
    Callback cb;
    cb.hasPassword = true;
    cb.password = u"pw";
    cb.keepPartial = keepPartial;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + "/set.part1.quz"));
    EXPECT_EQ(t.names.size() - 1, a.partCount());
    size_t split = 0;
    for (const Item& it : a.items()) split += (it.splitBefore || it.splitAfter) ? 1 : 0;
    // Exactly one item has a piece in the lost last part; it appears only when partial items are
    // kept.
    EXPECT_EQ(keepPartial ? 1u : 0u, split);
    EXPECT_FALSE(a.items().empty());
    // Whatever the caller keeps, the set says what it lacks.
    EXPECT_EQ(kSetPartMissing, a.setDamage());
    EXPECT_EQ(lastPart.substr(lastPart.rfind('/') + 1), win::Utf16ToUtf8(a.setDamagedPart()));
  }
  // Restores the last part.
  ASSERT_EQ(0, rename((lastPart + ".away").c_str(), lastPart.c_str()));
  // Any part opens the whole set.
  for (const char* open : {"/set.part1.quz", "/set.part2.quz"}) {
    SCOPED_TRACE(open);
    Archive a;
    Callback cb;
    cb.hasPassword = true;
    cb.password = u"pw";
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + open));
    EXPECT_TRUE(a.isVolumeSet());
    EXPECT_EQ(t.names.size(), a.partCount());
    EXPECT_EQ("vol", std::string(a.extraBlock().begin(), a.extraBlock().end()));
    EXPECT_EQ(0u, a.setDamage());
    ExpectExtracts(a, src, nullptr);
  }
  // Part 1 as a self-extracting ".exe" is found from part 2.
  ASSERT_EQ(0, rename((dir + "/set.part1.quz").c_str(), (dir + "/set.part1.exe").c_str()));
  {
    Archive a;
    Callback cb;
    cb.hasPassword = true;
    cb.password = u"pw";
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + "/set.part2.quz"));
    EXPECT_EQ(t.names.size(), a.partCount());
  }
  // Part 2 missing: opening part 3 assembles part 3 onwards only, and files whose first piece
  // is missing disappear unless partial items are kept.
  ASSERT_EQ(0, unlink((dir + "/set.part2.quz").c_str()));
  for (bool keepPartial : {false, true}) {
    SCOPED_TRACE(keepPartial);
    Archive a;
    Callback cb;
    cb.hasPassword = true;
    cb.password = u"pw";
    cb.keepPartial = keepPartial;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + "/set.part3.quz"));
    // Parts 1 and 2 are both left out.
    EXPECT_EQ(t.names.size() - 2, a.partCount());
    bool anySplit = false;
    for (const Item& it : a.items()) anySplit = anySplit || it.splitBefore || it.splitAfter;
    EXPECT_EQ(keepPartial, anySplit);
    EXPECT_EQ(kSetStartMissing, a.setDamage());
    EXPECT_EQ("set.part2.quz", win::Utf16ToUtf8(a.setDamagedPart()));
  }
}

TEST(QuzVolumes, SelfExtractingSet) {
  std::string dir = jxtest::MakeTempDir("sv");
  std::string elf;
  ASSERT_EQ(0, Shell("python3 -c \"import sys; sys.path.insert(0, '" + std::string(QUZ_TEST_DIR) +
                       "'); import quzverify; sys.stdout.buffer.write(quzverify.elf_head())\" > " +
                       Quote(dir + "/elf.bin")));
  elf = jxtest::ReadFile(dir + "/elf.bin");
  std::vector<Source> src = SampleTree(1 << 15, 300000);
  WriterSettings s;
  s.level = 5;
  s.volumeSize = 100000;
  // The archive inside part 1 starts after the head, and that part still must not exceed
  // volumeSize.
  s.firstOffset = static_cast<uint32_t>(elf.size());
  s.comment = {'s', 'f', 'x'};
  FileTarget t;
  t.base = dir + "/x";
  t.head = elf;
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
  t.files.clear();
  ASSERT_GE(t.names.size(), 3u);
  // The head stays at the start of the first part, untouched.
  EXPECT_EQ(elf, jxtest::ReadFile(t.names[0]).substr(0, elf.size()));
  std::string parts;
  for (const std::string& n : t.names) {
    EXPECT_LE(jxtest::ReadFile(n).size(), s.volumeSize) << n;
    parts += " " + Quote(n);
  }
  std::string out;
  EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " check " + Quote(Manifest(src, dir)) + " 736678" + parts, &out))
      << out;
  ASSERT_EQ(0, rename((dir + "/x.part1.quz").c_str(), (dir + "/x.part1.exe").c_str()));
  // Opened both from the renamed self-extractor and from a later part.
  for (const char* open : {"/x.part1.exe", "/x.part3.quz"}) {
    SCOPED_TRACE(open);
    Archive a;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + open));
    EXPECT_EQ(t.names.size(), a.partCount());
    EXPECT_EQ("sfx", std::string(a.extraBlock().begin(), a.extraBlock().end()));
    ExpectExtracts(a, src, nullptr);
  }
  // Room for the head must leave room for a part.
  WriterSettings tight = s;
  // The head would leave only 100 bytes for the archive in part 1, so the settings are refused
  // with E_INVALIDARG.
  tight.volumeSize = s.firstOffset + 100;
  FileTarget t2;
  t2.base = dir + "/y";
  EXPECT_EQ(E_INVALIDARG, WriteTree(src, tight, &t2, &keep));
}

TEST(QuzVolumes, WithoutVolumeSupportOpenFails) {
  std::string dir = jxtest::MakeTempDir("n");
  std::vector<Source> src = {{"a", std::string(100000, 'a'), false, 0x20, 1}};
  WriterSettings s;
  s.level = 0;
  s.volumeSize = 60000;
  FileTarget t;
  t.base = dir + "/s";
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
  t.files.clear();
  // The base callback gives the reader no way to find other parts, so opening a part of a set is
  // refused.
  struct NoVolumes : OpenCallback {} cb;
  Archive a;
  std::unique_ptr<FdFile> f;
  ASSERT_EQ(S_OK, FdFile::Open(dir + "/s.part1.quz", false, &f));
  EXPECT_EQ(E_INVALIDARG, a.Open(std::move(f), &cb));
}

// ---- Ranged read ---------------------------------------------------------------------------------

TEST(QuzRangedRead, DecodesOnlyFromTheOffsetsChunk) {
  std::string dir = jxtest::MakeTempDir("r");
  // 64 MiB in 8-byte slots, each holding its slot number in decimal followed by zero bytes: the
  // slot at offset 80 holds "10" and six zeros.
  std::string big(64u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 8) {
    std::string n = std::to_string(i / 8);
    big.replace(i, std::min<size_t>(n.size(), 8), n, 0, 8);
  }
  std::vector<Source> src = {{"big", big, false, 0x20, 1}};
  WriterSettings s;
  s.level = 1;
  // 2^20 chunks give 64 of them, so offset O falls in chunk 40.
  s.chunkLog = 20;
  s.threads = 8;
  FileTarget t;
  t.base = dir + "/big";
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
  t.files.clear();
  Archive a;
  Callback cb;
  ASSERT_EQ(S_OK, OpenPath(&a, &cb, t.base + ".quz"));
  // O lies 12,345 bytes into chunk 40; the read reports the chunk's start as start and decodes
  // chunks 40 to 63, 24 in all.
  const uint64_t C = 1u << 20, O = 40 * C + 12345;
  StringSink sink;
  uint64_t start = 0;
  int32_t result = -1;
  ASSERT_EQ(S_OK, a.ExtractFrom(0, O, &sink, nullptr, &start, &result));
  EXPECT_EQ(kResultOk, result);
  EXPECT_EQ(40 * C, start);
  EXPECT_EQ(64u - 40u, sink.chunks);
  EXPECT_TRUE(sink.data == big.substr(40 * C));
  // A sink that has enough stops the read as a success.
  struct Stop : ItemSink {
    int writes = 0;
    // The second write returns QUZ_S_STOP, which must end the read with S_OK and no third write.
    HRESULT Write(const void*, size_t) override { return ++writes == 2 ? QUZ_S_STOP : S_OK; }
  } stop;
  EXPECT_EQ(S_OK, a.ExtractFrom(0, O, &stop, nullptr, &start, &result));
  EXPECT_EQ(2, stop.writes);
}

// ---- Update: kept items ----------------------------------------------------------------------------

// Every item of an opened archive, kept as it is.
std::vector<NewItem> KeptItems(Archive& old) {
  std::vector<NewItem> items;
  for (uint32_t i = 0; i < old.items().size(); ++i) {
    const Item& o = old.items()[i];
    NewItem it;
    it.path = o.path;
    it.attributes = o.attributes;
    it.mtime = o.mtime;
    it.size = o.size;
    // Kept items point into old, which must stay open until WriteArchive returns.
    it.keepFrom = &old;
    it.keepIndex = i;
    items.push_back(it);
  }
  return items;
}

TEST(QuzUpdate, KeptItemsCopiedOrRecompressed) {
  std::string dir = jxtest::MakeTempDir("u");
  std::vector<Source> src = SampleTree(1 << 15, 1 << 20);
  WriterSettings s;
  s.level = 1;
  FileTarget t;
  t.base = dir + "/old";
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
  t.files.clear();
  Archive old;
  Callback cb;
  ASSERT_EQ(S_OK, OpenPath(&old, &cb, t.base + ".quz"));
  // Level 1 matches the old archive's settings; level 0 differs.
  for (int level : {1, 0}) {
    SCOPED_TRACE(level);
    std::vector<NewItem> items = KeptItems(old);
    WriterSettings s2;
    s2.level = level;
    FileTarget t2;
    t2.base = dir + "/new" + std::to_string(level);
    ASSERT_EQ(S_OK, WriteArchive(items, s2, &t2));
    t2.files.clear();
    Archive a;
    Callback cb2;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb2, t2.base + ".quz"));
    ExpectExtracts(a, src, nullptr);
    for (const Item& it : a.items()) {
      if (!it.hasData) continue;
      for (const Item& o : old.items())
        if (o.path == it.path) {
          // Same settings: packed chunks copied as they were; level 0: stored anew.
          if (level == 1) {
            EXPECT_EQ(o.packedSize, it.packedSize);
          } else {
            EXPECT_EQ(kCoderStored, it.coderFlags);
          }
        }
    }
  }
}

// A stored archive updated with LZMA settings (a mounted one saved with a file added): its items
// are copied as they are, stored, and only the new one is packed.
TEST(QuzUpdate, KeptStoredItemsStayStored) {
  std::string dir = jxtest::MakeTempDir("us");
  std::vector<Source> src = SampleTree(1 << 15, 1 << 20);
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    WriterSettings s;
    s.level = 0;
    s.hasPassword = encrypted;
    s.password = u"pw";
    FileTarget t;
    t.base = dir + "/old" + std::to_string(encrypted);
    std::vector<std::unique_ptr<StringSource>> keep;
    ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
    t.files.clear();
    Archive old;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&old, &cb, t.base + ".quz"));
    std::vector<NewItem> items = KeptItems(old);
    // 100,000 repeated bytes, which LZMA packs to a tiny fraction.
    const std::string added(100000, 'a');
    StringSource addedData;
    addedData.data = added;
    NewItem it;
    it.path = u"added.txt";
    it.attributes = 0x20;
    it.size = added.size();
    it.data = &addedData;
    items.push_back(it);
    WriterSettings s2;
    s2.level = 5;
    s2.hasPassword = encrypted;
    s2.password = u"pw";
    // The old archive derived no key (its names are plain): the password proves itself on a copy.
    struct Fixed : PasswordSource {
      HRESULT GetPassword(std::u16string* pw) override {
        *pw = u"pw";
        return S_OK;
      }
    } keepPassword;
    // Only the encrypted case needs a password to read the kept items.
    if (encrypted) s2.keepPassword = &keepPassword;
    FileTarget t2;
    t2.base = dir + "/new" + std::to_string(encrypted);
    ASSERT_EQ(S_OK, WriteArchive(items, s2, &t2));
    t2.files.clear();
    Archive a;
    Callback cb2;
    cb2.hasPassword = encrypted;
    cb2.password = u"pw";
    ASSERT_EQ(S_OK, OpenPath(&a, &cb2, t2.base + ".quz"));
    std::vector<Source> expected = src;
    expected.push_back({"added.txt", added, false});
    ExpectExtracts(a, expected, nullptr);
    const uint16_t encryptedFlag = encrypted ? kCoderEncrypted : 0;
    for (const Item& n : a.items()) {
      if (!n.hasData) continue;
      SCOPED_TRACE(win::Utf16ToUtf8(n.path));
      if (n.path == u"added.txt") {
        EXPECT_EQ(encryptedFlag, n.coderFlags);
        // Under a tenth of its size shows the new item was packed with LZMA.
        EXPECT_LT(n.packedSize, added.size() / 10);
        continue;
      }
      for (const Item& o : old.items())
        if (o.path == n.path) {
          // A kept item stays stored, with its packed size unchanged.
          EXPECT_EQ(kCoderStored | encryptedFlag, n.coderFlags);
          EXPECT_EQ(o.packedSize, n.packedSize);
        }
    }
  }
}

// ---- In-place change of the extra block --------------------------------------------------------------

struct Modify : ModifyCallback {
  // next is the block to write; seen is the block found before it.
  std::string next;
  std::string seen;
  // Used when the headers are encrypted and the block cannot be read without it.
  HRESULT GetPassword(std::u16string* pw) override {
    *pw = u"pw";
    return S_OK;
  }
  HRESULT GetNewBlock(const std::vector<uint8_t>& cur, std::vector<uint8_t>* out) override {
    seen.assign(cur.begin(), cur.end());
    out->assign(next.begin(), next.end());
    return S_OK;
  }
};

// Fails the n-th write (1-based) or the cut, like a crash at that point.
struct CrashFile : File {
  FdFile* f;
  int failWrite = 0, writes = 0;
  bool failCut = false;
  HRESULT ReadAt(uint64_t p, void* d, size_t n, size_t* g) override { return f->ReadAt(p, d, n, g); }
  HRESULT GetSize(uint64_t* s) override { return f->GetSize(s); }
  HRESULT WriteAt(uint64_t p, const void* d, size_t n) override {
    // Writes are counted over the whole ModifyExtraBlock call; failWrite 0 never matches, since
    // the count starts at 1.
    return ++writes == failWrite ? E_FAIL : f->WriteAt(p, d, n);
  }
  HRESULT SetSize(uint64_t s) override { return failCut ? E_FAIL : f->SetSize(s); }
};

TEST(QuzModify, ReplaceCommentInPlace) {
  std::string dir = jxtest::MakeTempDir("m");
  std::vector<Source> src = SampleTree(1 << 15, 1 << 18);
  for (bool he : {false, true}) {
    SCOPED_TRACE(he);
    WriterSettings s;
    s.hasPassword = he;
    s.password = u"pw";
    s.encryptHeaders = he;
    s.comment = {'o', 'l', 'd'};
    FileTarget t;
    t.base = dir + "/c" + std::to_string(he);
    std::vector<std::unique_ptr<StringSource>> keep;
    ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
    t.files.clear();
    const std::string path = t.base + ".quz";
    // Each reopen also extracts every item, proving the change left the items intact.
    auto comment_now = [&](HRESULT* hr) {
      Archive a;
      Callback cb;
      cb.hasPassword = true;
      cb.password = u"pw";
      *hr = OpenPath(&a, &cb, path);
      ExpectExtracts(a, src, nullptr);
      return std::string(a.extraBlock().begin(), a.extraBlock().end());
    };
    // Each step: {new comment, crash point}; a crash leaves the previous comment.
    struct Step {
      const char* next;
      int failWrite;
      bool failCut;
      const char* expect;
    } steps[] = {
        {"a much longer comment than before", 0, false, "a much longer comment than before"},
        {"short", 0, false, "short"},
        {"crash while writing the block", 1, false, "short"},
        {"crash while writing the header", 2, false, "short"},
        {"crash before the cut", 0, true, "crash before the cut"},
        {"", 0, false, ""},
        {"back again", 0, false, "back again"},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.next);
      std::unique_ptr<FdFile> f;
      ASSERT_EQ(S_OK, FdFile::Open(path, true, &f));
      CrashFile cf;
      cf.f = f.get();
      cf.failWrite = st.failWrite;
      cf.failCut = st.failCut;
      Modify m;
      m.next = st.next;
      HRESULT hr = ModifyExtraBlock(&cf, &m);
      EXPECT_EQ(st.failWrite || st.failCut ? E_FAIL : S_OK, hr);
      f.reset();
      HRESULT open = E_FAIL;
      EXPECT_EQ(st.expect, comment_now(&open));
      EXPECT_EQ(S_OK, open);
    }
    std::string out;
    std::string hex;
    // The final comment hex-encoded for the verifier.
    for (unsigned char ch : std::string("back again")) {
      char b[3];
      snprintf(b, sizeof b, "%02x", ch);
      hex += b;
    }
    EXPECT_EQ(0, Shell("python3 " + Quote(kVerifier) + " check --password pw " + Quote(Manifest(src, dir)) + " " + hex +
                         " " + Quote(path),
                     &out))
        << out;
  }
}

TEST(QuzModify, VolumeSetRefused) {
  std::string dir = jxtest::MakeTempDir("mv");
  std::vector<Source> src = {{"a", std::string(100000, 'a'), false, 0x20, 1}};
  WriterSettings s;
  s.level = 0;
  s.volumeSize = 60000;
  FileTarget t;
  t.base = dir + "/s";
  std::vector<std::unique_ptr<StringSource>> keep;
  ASSERT_EQ(S_OK, WriteTree(src, s, &t, &keep));
  t.files.clear();
  std::unique_ptr<FdFile> f;
  ASSERT_EQ(S_OK, FdFile::Open(dir + "/s.part1.quz", true, &f));
  Modify m;
  // A part of a volume set cannot be changed in place and is refused with QUZ_E_MULTI_VOLUME.
  EXPECT_EQ(QUZ_E_MULTI_VOLUME, ModifyExtraBlock(f.get(), &m));
}

}  // namespace
