// The Quz handler of 7z.dll: archives made by the Quz library's writer, listed and extracted
// through the published interfaces and through jx7z.
#include "archive_test_util.h"

#include <quzformat.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace archive_test;
namespace kit = sevenzip::kit;
using win::HRESULT;

namespace quz_handler_test {
namespace {

constexpr uint32_t kChunk = 1u << 15;

// Standard reflected CRC-32 with polynomial 0xEDB88320: each input byte is folded in bit by bit,
// and the mask 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
// polynomial is XORed in without a branch. The result is compared with the handler's stored
// checksums.
uint32_t Crc32(const std::string& s) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Feeds one file's bytes to the writer straight from a string, advancing pos_ on each Read. Once
// the string is used up, Read still returns S_OK with *got set to 0.
class MemorySource final : public quz::DataSource {
 public:
  explicit MemorySource(const std::string& s) : s_(s) {}
  HRESULT Read(void* data, size_t size, size_t* got) override {
    *got = std::min(size, s_.size() - pos_);
    memcpy(data, s_.data() + pos_, *got);
    pos_ += *got;
    return win::S_OK;
  }

 private:
  // Held by reference, so the string must outlive this source; in MakeArchive the caller's tree
  // owns it.
  const std::string& s_;
  size_t pos_ = 0;
};

class FileTarget final : public quz::WriteTarget {
 public:
  explicit FileTarget(const std::string& path) : path_(path) {}
  // Only volume 0 is served, so every archive here is a single file. The FdFile stays owned by
  // file_, and the pointer handed out is valid only while this target lives.
  HRESULT GetVolume(uint32_t index, quz::OutFile** out) override {
    if (index != 0) return win::E_FAIL;
    HRESULT hr = quz::FdFile::Create(path_, &file_);
    *out = file_.get();
    return hr;
  }

 private:
  std::string path_;
  std::unique_ptr<quz::FdFile> file_;
};

// One entry of the test tree; a directory carries no data.
struct Source {
  std::string path;  // '/' separated
  std::string data;
  bool dir = false;
};

// The fixed seed makes the bytes the same on every run. random is 3*32768+123 = 98427
// incompressible bytes, and text grows to at least 5*32768 = 163840 compressible bytes. The c-1, c
// and c+1 files are 32767, 32768 and 32769 bytes, which exercises the edges of one chunk. They
// start at offsets 0, 1 and 2 so their contents differ. mixed.bin spans many chunks of both kinds.
std::vector<Source> Tree() {
  std::mt19937 rng(11);
  std::string random(3 * kChunk + 123, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 5 * kChunk) text += "line " + std::to_string(text.size()) + " of text\n";
  return {
      {"sub", "", true},
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"sub/c-1.bin", random.substr(0, kChunk - 1)},
      {"sub/c.bin", random.substr(1, kChunk)},
      {"sub/c+1.bin", random.substr(2, kChunk + 1)},
      {"sub/mixed.bin", random + text},
  };
}

// NewItem keeps only a raw pointer to its DataSource, so sources owns every MemorySource until
// WriteArchive returns. Whatever chunkLog the caller set is overridden with 15, giving
// kChunk-sized chunks. A failed ASSERT here returns only from this helper, and the test carries on
// to a failing open.
void MakeArchive(const std::string& path, const std::vector<Source>& tree, quz::WriterSettings settings) {
  std::vector<std::unique_ptr<MemorySource>> sources;
  std::vector<quz::NewItem> items;
  for (const auto& s : tree) {
    quz::NewItem it;
    it.path = win::Utf8ToUtf16(s.path);
    it.attributes = s.dir ? quz::kAttribDirectory : 0x20;
    // Fixed timestamp; the list check below compares its high word 0x01D00000.
    it.mtime = win::FILETIME{0x12345678, 0x01D00000};
    if (!s.dir) {
      sources.push_back(std::make_unique<MemorySource>(s.data));
      it.size = s.data.size();
      it.data = sources.back().get();
    }
    items.push_back(it);
  }
  settings.chunkLog = 15;
  FileTarget target(path);
  ASSERT_EQ(quz::WriteArchive(items, settings, &target), win::S_OK);
}

class QuzHandlerTest : public ::testing::Test {
 protected:
  // Each test loads the library into its own codecs_ and gets a fresh temporary directory.
  void SetUp() override {
    ASSERT_EQ(codecs_.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    work_ = jxtest::MakeTempDir("quzhandler");
  }
  kit::Codecs codecs_;
  std::string work_;
};

// quz starts at formats.size() as a "not found" marker. The Quz row must exist, and its class id
// must differ from every other row's.
TEST_F(QuzHandlerTest, OwnRowWithItsOwnClassId) {
  const auto& formats = codecs_.Formats();
  size_t quz = formats.size();
  for (size_t i = 0; i < formats.size(); ++i)
    if (formats[i].name == u"Quz") quz = i;
  ASSERT_LT(quz, formats.size());
  for (size_t i = 0; i < formats.size(); ++i) {
    if (i == quz) continue;
    SCOPED_TRACE(win::Utf16ToUtf8(formats[i].name));
    EXPECT_NE(memcmp(&formats[i].clsid, &formats[quz].clsid, sizeof(win::GUID)), 0);
  }
}

struct Row {
  const char* label;
  int level;
  const char16_t* password;  // null: none
  bool encryptHeaders;
};

// For each row: write an archive, open it through ArchiveLink, check each item's listed properties
// against the tree, extract everything into memory and compare. Rows with a password but plain
// headers also try a wrong password.
TEST_F(QuzHandlerTest, ListsAndExtractsWhatTheWriterMade) {
  const Row rows[] = {
      {"stored", 0, nullptr, false},
      {"level 1", 1, nullptr, false},
      {"level 5", 5, nullptr, false},
      {"level 9", 9, nullptr, false},
      {"password", 5, u"secret", false},
      {"password and headers", 5, u"secret", true},
  };
  const auto tree = Tree();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Names differ per row, for example level 5 with password and encrypted headers gives
    // "5ph.quz".
    std::string archive = work_ + "/" + std::to_string(row.level) + (row.password ? "p" : "") +
                          (row.encryptHeaders ? "h" : "") + ".quz";
    quz::WriterSettings settings;
    settings.level = row.level;
    if (row.password) {
      settings.hasPassword = true;
      settings.password = row.password;
      settings.encryptHeaders = row.encryptHeaders;
    }
    MakeArchive(archive, tree, settings);

    // The password is offered at open time, which encrypted headers need in order to be listed at
    // all.
    TestUI ui(row.password ? row.password : u"", row.password != nullptr);
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(archive).c_str(), &ui), win::S_OK);
    std::vector<Item> items = ListLink(link);
    ASSERT_EQ(items.size(), tree.size());
    std::map<std::string, uint32_t> byPath;
    // Items are looked up by path, so the handler may list them in any order.
    for (uint32_t i = 0; i < items.size(); ++i) byPath[items[i].path] = i;
    for (const auto& s : tree) {
      SCOPED_TRACE(s.path);
      ASSERT_TRUE(byPath.count(s.path));
      uint32_t i = byPath[s.path];
      EXPECT_EQ(items[i].dir, s.dir);
      if (s.dir) continue;
      EXPECT_EQ(items[i].size, s.data.size());
      // An empty file has no data, so no checksum and nothing encrypted.
      EXPECT_EQ(items[i].hasCrc, !s.data.empty());
      if (items[i].hasCrc) {
        EXPECT_EQ(items[i].crc, Crc32(s.data));
      }
      win::PROPVARIANT v;
      win::PropVariantInit(&v);
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::Encrypted, &v), win::S_OK);
      EXPECT_EQ(v.vt, win::VT_BOOL);
      EXPECT_EQ(v.boolVal != 0, row.password != nullptr && !s.data.empty());
      if (!s.data.empty()) {
        ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::QuzChunkSize, &v), win::S_OK);
        EXPECT_EQ(v.vt, win::VT_UI8);
        // 32768 for every non-empty file, because MakeArchive sets chunkLog to 15.
        EXPECT_EQ(v.uhVal.QuadPart, kChunk);
        ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::Method, &v), win::S_OK);
        ASSERT_EQ(v.vt, win::VT_BSTR);
        std::string method = win::Utf16ToUtf8(v.bstrVal);
        // rfind(prefix, 0) == 0 is a starts-with test: "Copy" for stored rows, "LZMA" otherwise.
        EXPECT_EQ(method.rfind(row.level == 0 ? "Copy" : "LZMA", 0), 0u) << method;
        EXPECT_EQ(method.find("7zAES") != std::string::npos, row.password != nullptr) << method;
        // Frees the BSTR before v is reused for MTime.
        win::PropVariantClear(&v);
      }
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::MTime, &v), win::S_OK);
      EXPECT_EQ(v.vt, win::VT_FILETIME);
      EXPECT_EQ(v.filetime.dwHighDateTime, 0x01D00000u);
    }
    win::PROPVARIANT v;
    win::PropVariantInit(&v);
    ASSERT_EQ(link.Archive()->GetArchiveProperty(sz::kpid::PhySize, &v), win::S_OK);
    EXPECT_EQ(v.vt, win::VT_UI8);

    auto* cb = jx::NewObject<MemoryExtract>(row.password ? row.password : u"", row.password != nullptr);
    // A null index list with 0xFFFFFFFF selects all items, and testMode 0 writes the data out.
    // Results and data are indexed by item index, which is why byPath is reused.
    ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, cb), win::S_OK);
    for (const auto& s : tree) {
      SCOPED_TRACE(s.path);
      uint32_t i = byPath[s.path];
      EXPECT_EQ(cb->results[i], sz::extract::kOK);
      if (!s.dir) {
        EXPECT_TRUE(cb->data[i] == s.data);
      }
    }
    cb->Release();

    // Limited to plain headers because the reopen below supplies no password, so an encrypted
    // header could not be opened.
    if (row.password && !row.encryptHeaders) {
      // A wrong password fails each item with data, never the whole call.
      auto* wrong = jx::NewObject<MemoryExtract>(u"wrong", true);
      kit::ArchiveLink again;
      TestUI none;
      ASSERT_EQ(again.Open(codecs_, {}, SystemPath(archive).c_str(), &none), win::S_OK);
      ASSERT_EQ(again.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, wrong), win::S_OK);
      for (const auto& s : tree) {
        SCOPED_TRACE(s.path);
        if (s.data.empty()) continue;
        EXPECT_EQ(wrong->results[byPath[s.path]], sz::extract::kDataError);
      }
      wrong->Release();
    }
  }
}

// A stored archive keeps item bytes verbatim. The 64 bytes at offset 32768 of mixed.bin are
// random[32768..32831]. The c files only reach random[32770], so the match cannot be inside them.
// Flipping one byte in that run damages only mixed.bin's second chunk.
TEST_F(QuzHandlerTest, DamagedChunkFailsItsItemAlone) {
  const auto tree = Tree();
  std::string archive = work_ + "/damaged.quz";
  quz::WriterSettings settings;
  settings.level = 0;  // stored: the bytes of an item are findable in the file
  MakeArchive(archive, tree, settings);
  std::string bytes = jxtest::ReadFile(archive);
  const std::string& victim = tree[6].data;  // sub/mixed.bin
  size_t at = bytes.find(victim.substr(kChunk, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 10] ^= 0x55;
  jxtest::WriteFile(archive, bytes);

  TestUI ui;
  kit::ArchiveLink link;
  ASSERT_EQ(link.Open(codecs_, {}, SystemPath(archive).c_str(), &ui), win::S_OK);
  std::vector<Item> items = ListLink(link);
  auto* cb = jx::NewObject<MemoryExtract>();
  // testMode 1 decodes and checks without writing; the damage must show as a CRC error on that
  // item while every other item stays OK.
  ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 1, cb), win::S_OK);
  for (uint32_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].path);
    EXPECT_EQ(cb->results[i], items[i].path == "sub/mixed.bin" ? sz::extract::kCRCError : sz::extract::kOK);
  }
  cb->Release();
}

// Text that merely starts with "QUZ" must fail to open, and so must a real archive cut to half its
// length.
TEST_F(QuzHandlerTest, NotQuzAndTruncatedGiveErrors) {
  std::string text = work_ + "/plain.quz";
  jxtest::WriteFile(text, "QUZ but not an archive at all");
  TestUI ui;
  kit::ArchiveLink link;
  EXPECT_NE(link.Open(codecs_, {}, SystemPath(text).c_str(), &ui), win::S_OK);

  std::string archive = work_ + "/cut.quz";
  MakeArchive(archive, Tree(), quz::WriterSettings{});
  std::string bytes = jxtest::ReadFile(archive);
  jxtest::WriteFile(archive, bytes.substr(0, bytes.size() / 2));
  kit::ArchiveLink cut;
  EXPECT_NE(cut.Open(codecs_, {}, SystemPath(archive).c_str(), &ui), win::S_OK);
}

// The command-line tool must list a nested file name and extract the whole tree byte for byte with
// exit code 0.
TEST_F(QuzHandlerTest, Jx7zListsAndExtracts) {
  const auto tree = Tree();
  std::string archive = work_ + "/tool.quz";
  MakeArchive(archive, tree, quz::WriterSettings{});
  std::string list = CommandOutput(Quote(Jx7z()) + " l " + Quote(archive) + " 2>&1");
  EXPECT_NE(list.find("mixed.bin"), std::string::npos) << list;
  std::string out = work_ + "/out";
  int code = -1;
  std::string log = CommandOutput(Quote(Jx7z()) + " x -o" + Quote(out) + " " + Quote(archive) + " 2>&1", &code);
  EXPECT_EQ(code, 0) << log;
  for (const auto& s : tree) {
    SCOPED_TRACE(s.path);
    if (s.dir) continue;
    EXPECT_TRUE(jxtest::ReadFile(out + "/" + s.path) == s.data);
  }
}

}  // namespace

namespace {

// The writer behind IOutArchive: jx7z a -tquz with the options it passes, then x.
TEST(QuzHandlerUpdate, Jx7zRoundTrip) {
  // Builds src/ on disk from the same tree; sub is created first because WriteFile is given nested
  // paths.
  std::string work = jxtest::MakeTempDir("quzupdate");
  std::string src = work + "/src";
  mkdir(src.c_str(), 0777);
  mkdir((src + "/sub").c_str(), 0777);
  const auto tree = Tree();
  for (const auto& s : tree) {
    if (s.dir) continue;
    ASSERT_TRUE(jxtest::WriteFile(src + "/" + s.path, s.data));
  }
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  // Sets both access and modification time to 1500000000 so that the tool's handling of mtime can
  // be checked after extraction.
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/sub/mixed.bin").c_str(), times, 0), 0);

  struct ToolRow {
    const char* label;
    const char* options;
    const char* password;  // null: none
    uint64_t chunk;
  };
  // chunk is the QuzChunkSize expected for mixed.bin: -md=15 gives 32768 and -md=64k gives 65536.
  // -md=24 is expected at 1<<21 rather than 1<<24.
  const ToolRow rows[] = {
      {"stored", "-mx=0 -md=15", nullptr, 1u << 15},
      {"level 5 on two threads", "-mx=5 -md=15 -mmt=2", nullptr, 1u << 15},
      {"level 9, size form of d, fast bytes", "-mx=9 -md=64k -mfb=64", nullptr, 1u << 16},
      {"d above the mount limit is kept at 2 MiB", "-mx=1 -md=24", nullptr, 1u << 21},
      {"password with encrypted headers", "-mx=5 -md=15 -mhe", "secret", 1u << 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string archive = work + "/a.quz";
    std::string out = work + "/out";
    // Each row reuses the same paths, so the old archive and output are removed to start from
    // nothing.
    CommandOutput("rm -rf " + Quote(archive) + " " + Quote(out));
    std::string pw = row.password ? std::string(" -p") + row.password : std::string();
    int code = -1;
    // Run from work so stored paths begin with "src/", which is why extracted files are read under
    // out/src.
    std::string log = CommandOutput("cd " + Quote(work) + " && " + Quote(Jx7z()) + " a -tquz " + row.options + pw + " " +
                                 Quote(archive) + " src 2>&1",
                             &code);
    ASSERT_EQ(code, 0) << log;
    log = CommandOutput(Quote(Jx7z()) + " x" + pw + " -o" + Quote(out) + " " + Quote(archive) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << log;
    for (const auto& s : tree) {
      SCOPED_TRACE(s.path);
      if (s.dir) continue;
      EXPECT_TRUE(jxtest::ReadFile(out + "/src/" + s.path) == s.data);
    }
    struct stat st;
    ASSERT_EQ(stat((out + "/src/sub/mixed.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);

    // A plain TEST has no fixture, so the library is loaded here.
    kit::Codecs codecs;
    ASSERT_EQ(codecs.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    TestUI ui(row.password ? win::Utf8ToUtf16(row.password) : u"", row.password != nullptr);
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs, {}, SystemPath(archive).c_str(), &ui), win::S_OK);
    std::vector<Item> items = ListLink(link);
    for (uint32_t i = 0; i < items.size(); ++i) {
      if (items[i].path != "src/sub/mixed.bin") continue;
      win::PROPVARIANT v;
      win::PropVariantInit(&v);
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::QuzChunkSize, &v), win::S_OK);
      EXPECT_EQ(v.uhVal.QuadPart, row.chunk);
    }

    // With a wrong password the tool must exit nonzero.
    if (row.password) {
      log = CommandOutput(Quote(Jx7z()) + " x -pwrong -o" + Quote(work + "/wrong") + " " + Quote(archive) + " 2>&1", &code);
      EXPECT_NE(code, 0) << log;
    }
  }
}

// Each option is either unknown or out of range. jx7z must fail, and x.quz must not be left on
// disk.
TEST(QuzHandlerUpdate, UnknownOrBadOptionsAreRefused) {
  std::string work = jxtest::MakeTempDir("quzoptions");
  ASSERT_TRUE(jxtest::WriteFile(work + "/f.txt", "data"));
  for (const char* options : {"-mq=1", "-mx=10", "-mfb=1", "-mhe=maybe", "-md=0"}) {
    SCOPED_TRACE(options);
    int code = -1;
    std::string log = CommandOutput("cd " + Quote(work) + " && " + Quote(Jx7z()) + " a -tquz " + options + " " +
                                 Quote(work + "/x.quz") + " f.txt 2>&1",
                             &code);
    EXPECT_NE(code, 0) << log;
    EXPECT_NE(access((work + "/x.quz").c_str(), F_OK), 0);
  }
}

}  // namespace

}  // namespace quz_handler_test
