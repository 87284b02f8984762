// The handlers of mounted archives, "IndexWim" and "IndexRar", driven as the archive module's
// random reads drive them: ranged reads against wimlib-imagex and bsdtar, the index query, and
// the volumes they refuse.
#include "archive_test_util.h"

#include <jxobject.h>
#include <sevenzip_expand.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <random>

using namespace archive_test;
namespace kit = sevenzip::kit;
using win::HRESULT;

namespace {

const std::string kRarData = JX_RAR_TEST_DATA;

// The module's item range reader: counts the bytes before the range (announced without data or
// decoded), keeps the range and stops the decoder once it has it.
class RangeReader final : public sz::IArchiveExtractCallback,
                          public sz::IExpandExtractCallback,
                          public sz::ISequentialOutStream,
                          public jx::ObjectBase {
 public:
  RangeReader(uint64_t start, uint64_t length) : start_(start), end_(start + length) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    auto* extract = static_cast<sz::IArchiveExtractCallback*>(this);
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveExtractCallback, extract},
         {&sz::IID_IProgress, extract},
         {&sz::IID_IExpandExtractCallback, static_cast<sz::IExpandExtractCallback*>(this)},
         {&sz::IID_ISequentialOutStream, static_cast<sz::ISequentialOutStream*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  HRESULT GetStream(uint32_t, sz::ISequentialOutStream** stream, int32_t) override {
    position = 0;
    *stream = static_cast<sz::ISequentialOutStream*>(this);
    AddRef();
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t r) override {
    results.push_back(r);
    return win::S_OK;
  }
  HRESULT GetDeliveredSize(uint64_t* size) override {
    *size = position;
    return win::S_OK;
  }
  HRESULT SetDeliverFlag(uint32_t) override { return win::S_OK; }
  uint64_t GetRangeStart() override { return start_; }
  HRESULT PrepareWindow(uint64_t unitStart, uint64_t unitEnd) override {
    windows.emplace_back(unitStart, unitEnd);
    return win::S_OK;
  }
  HRESULT Write(const void* p, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = size;
    if (!p) {
      EXPECT_EQ(decodedBefore, 0u) << "bytes without data after decoded ones";
      skipped += size;
      position += size;
      return win::S_OK;
    }
    const char* c = static_cast<const char*>(p);
    if (position < start_) decodedBefore += std::min<uint64_t>(size, start_ - position);
    uint64_t from = std::max(position, start_), to = std::min(position + size, end_);
    if (from < to) data.append(c + (from - position), to - from);
    position += size;
    return position >= end_ ? sz::expand_code::kStopDecoding : win::S_OK;
  }

  uint64_t position = 0;
  uint64_t skipped = 0;        // announced without data
  uint64_t decodedBefore = 0;  // decoded, before the range
  std::string data;
  std::vector<int32_t> results;
  std::vector<std::pair<uint64_t, uint64_t>> windows;

 private:
  ~RangeReader() = default;
  uint64_t start_, end_;
};

class IndexHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(codecs_.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    work_ = jxtest::MakeTempDir("indexhandlers");
    // Index files of this test only: none left by another run answers its queries.
    setenv("QUORVEL3_INDEXPATH", (work_ + "/index").c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORVEL3_INDEXPATH"); }

  // Opens 'path' with the handler 'name' alone.
  HRESULT OpenWith(const char16_t* name, const std::string& path, kit::ArchiveLink* link) {
    kit::OpenOptions options;
    int format = codecs_.FindFormat(name);
    EXPECT_GE(format, 0);
    options.formats = {format};
    TestUI ui;
    return link->Open(codecs_, options, SystemPath(path).c_str(), &ui);
  }

  static uint32_t IndexOf(const std::vector<Item>& items, const std::string& path) {
    for (uint32_t i = 0; i < items.size(); ++i)
      if (items[i].path == path) return i;
    ADD_FAILURE() << "no item " << path;
    return 0;
  }

  // One ranged read: the bytes and what the reader saw.
  static RangeReader* Read(const kit::ArchiveLink& link, uint32_t index, uint64_t start, uint64_t length) {
    auto* r = jx::NewObject<RangeReader>(start, length);
    EXPECT_EQ(link.Archive()->Extract(&index, 1, 0, r), win::S_OK);
    return r;
  }

  static HRESULT Query(const kit::ArchiveLink& link, uint32_t tag) {
    return link.Archive()->Extract(&tag, 0, 0xFFF, nullptr);
  }

  // Offsets of a ranged-read table for an item: its start, its last byte, around chunk edges.
  static std::vector<uint64_t> Offsets(uint64_t size, std::initializer_list<uint64_t> edges) {
    std::vector<uint64_t> at = {0, size - 1, size / 2};
    for (uint64_t e : edges)
      if (e > 2 && e - 2 < size) at.push_back(e - 2);
    return at;
  }

  kit::Codecs codecs_;
  std::string work_;
};

// ---- IndexWim -------------------------------------------------------------------------------------

std::string Mixed(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      s += "row " + std::to_string(s.size()) + " of text that packs well, " + std::to_string(rng() % 97) + "\n";
    }
  }
  s.resize(size);
  return s;
}

struct WimRow {
  const char* label;
  const char* options;
  uint64_t chunk;  // the most a read may decode before its range
};

TEST_F(IndexHandlers, WimRangesEqualWimlibExtract) {
  const std::string src = work_ + "/src";
  mkdir(src.c_str(), 0777);
  const std::map<std::string, std::string> files = {
      {"a.bin", Mixed((1u << 20) + 7, 1)}, {"big.bin", Mixed((2u << 20) + 5, 2)}, {"small.txt", "small\n"},
      {"sub/b.bin", Mixed(100000, 5)}};
  mkdir((src + "/sub").c_str(), 0777);
  for (const auto& [name, data] : files) jxtest::WriteFile(src + "/" + name, data);
  ASSERT_EQ(symlink("small.txt", (src + "/link").c_str()), 0);
  const WimRow rows[] = {
      {"XPRESS", "--compress=xpress", 32768},
      {"LZX", "--compress=lzx", 32768},
      {"LZX, 64 KiB chunks", "--compress=lzx --chunk-size=64K", 65536},
      {"LZMS solid", "--compress=lzms --solid --solid-chunk-size=1M", 1u << 20},
      {"stored", "--compress=none", 1u << 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string wim = work_ + "/" + std::to_string(&row - rows) + ".wim";
    ASSERT_EQ(Shell("wimlib-imagex capture " + Quote(src) + " " + Quote(wim) + " " + row.options), 0);
    kit::ArchiveLink link;
    ASSERT_EQ(OpenWith(u"IndexWim", wim, &link), win::S_OK);
    std::vector<Item> items = ListLink(link);
    EXPECT_EQ(Query(link, 0x12345678), win::S_OK);  // chunked already: nothing to index

    for (const char* name : {"a.bin", "big.bin"}) {
      SCOPED_TRACE(name);
      const std::string ref = CommandOutput("wimlib-imagex extract " + Quote(wim) + " 1 /" + name + " --to-stdout");
      ASSERT_EQ(ref, files.at(name));
      const uint32_t index = IndexOf(items, name);
      for (uint64_t at : Offsets(ref.size(), {32768, 65536, 1u << 20, 2u << 20})) {
        for (uint64_t length : {uint64_t{1}, uint64_t{4096}, uint64_t{(1u << 20) + 3}}) {
          SCOPED_TRACE("at " + std::to_string(at) + " length " + std::to_string(length));
          RangeReader* r = Read(link, index, at, length);
          EXPECT_TRUE(r->data == ref.substr(at, length));
          EXPECT_EQ(r->skipped + r->decodedBefore, at);
          EXPECT_LT(r->decodedBefore, row.chunk);  // decoding began at the chunk of the range
          EXPECT_EQ(r->results, std::vector<int32_t>{sz::extract::kOK});
          r->Release();
        }
      }
    }
    // A link reads as its target, as the listing shows it.
    RangeReader* link1 = Read(link, IndexOf(items, "link"), 0, 100);
    EXPECT_EQ(link1->data, "small.txt");
    link1->Release();
    // Extraction without a range reader is the listing handler's.
    auto* all = jx::NewObject<MemoryExtract>();
    ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, all), win::S_OK);
    EXPECT_TRUE(all->data[IndexOf(items, "big.bin")] == files.at("big.bin"));
    all->Release();
  }

  // Several images: the listing puts each under its number.
  const std::string two = work_ + "/two.wim";
  ASSERT_EQ(Shell("wimlib-imagex capture " + Quote(src) + " " + Quote(two) + " one --compress=xpress"), 0);
  ASSERT_EQ(Shell("wimlib-imagex append " + Quote(src + "/sub") + " " + Quote(two) + " two"), 0);
  kit::ArchiveLink link;
  ASSERT_EQ(OpenWith(u"IndexWim", two, &link), win::S_OK);
  std::vector<Item> items = ListLink(link);
  for (const char* path : {"1/big.bin", "2/b.bin"}) {
    SCOPED_TRACE(path);
    const std::string& data = files.at(path[0] == '1' ? "big.bin" : "sub/b.bin");
    RangeReader* r = Read(link, IndexOf(items, path), data.size() - 5000, 4096);
    EXPECT_TRUE(r->data == data.substr(data.size() - 5000, 4096));
    EXPECT_LT(r->decodedBefore, 32768u);
    r->Release();
  }
}

// Fills the start of chunk 'chunk' of the blob holding 'data' in an LZX image with 0xFF: no valid
// block begins so.
const char* kSpoilChunk = R"(
import hashlib, struct, sys
wim, src, chunk = sys.argv[1], sys.argv[2], int(sys.argv[3])
sha = hashlib.sha1(open(src, 'rb').read()).digest()
f = open(wim, 'r+b'); h = f.read(208)
size, offset = int.from_bytes(h[48:55], 'little'), struct.unpack('<Q', h[56:64])[0]
f.seek(offset); table = f.read(size)
for at in range(0, len(table), 50):
    e = table[at:at + 50]
    if e[30:50] != sha: continue
    start, usize = struct.unpack('<Q', e[8:16])[0], struct.unpack('<Q', e[16:24])[0]
    n = (usize + 32767) // 32768
    f.seek(start + 4 * (chunk - 1)); rel = struct.unpack('<I', f.read(4))[0]
    f.seek(start + 4 * (n - 1) + rel); f.write(bytes([255]) * 64); sys.exit(0)
sys.exit(1)
)";

TEST_F(IndexHandlers, WimDamagedChunkFailsOnlyItsRanges) {
  const std::string src = work_ + "/src";
  mkdir(src.c_str(), 0777);
  const std::string data = Mixed(1u << 20, 3);
  jxtest::WriteFile(src + "/big.bin", data);
  const std::string wim = work_ + "/d.wim";
  ASSERT_EQ(Shell("wimlib-imagex capture " + Quote(src) + " " + Quote(wim) + " --compress=lzx"), 0);
  jxtest::WriteFile(work_ + "/spoil.py", kSpoilChunk);
  ASSERT_EQ(Shell("python3 " + Quote(work_ + "/spoil.py") + " " + Quote(wim) + " " + Quote(src + "/big.bin") + " 10"), 0);
  kit::ArchiveLink link;
  ASSERT_EQ(OpenWith(u"IndexWim", wim, &link), win::S_OK);
  const uint64_t C = 32768;
  struct Row {
    uint64_t at, length;
    bool good;
  } rows[] = {{2 * C + 5, 4096, true}, {11 * C, C + 7, true}, {10 * C + 100, 10, false}, {9 * C + 10, C, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    RangeReader* r = Read(link, 0, row.at, row.length);
    if (row.good) {
      EXPECT_TRUE(r->data == data.substr(row.at, row.length));
      EXPECT_LE(r->results.size(), 1u);
    } else {
      EXPECT_EQ(r->results, std::vector<int32_t>{sz::extract::kDataError});
      EXPECT_TRUE(r->data == data.substr(row.at, r->data.size()));  // what came before the damage is right
      EXPECT_LT(r->data.size(), row.length);
    }
    r->Release();
  }
}

// ---- IndexRar -------------------------------------------------------------------------------------

struct RarReadRow {
  const char* archive;
  const char* item;
  bool stored;  // read by position: nothing before the range is decoded
};

TEST_F(IndexHandlers, RarRangesEqualBsdtar) {
  const RarReadRow rows[] = {
      {"rar.rar", "test.txt", true},
      {"rar.rar", "testdir/test.txt", true},
      {"rar4_encrypted.rar", "c.txt", true},
      {"rar5_stored.rar", "helloworld.txt", true},
      {"rar5_unicode.rar", "\xF0\x9F\x91\x8B\xF0\x9F\x8C\x8E.txt", true},
      {"rar5_encrypted.rar", "a.txt", true},
      {"rar_binary_data.rar", "random_data.bin", false},
      {"rar_compress_best.rar", "testdir/LibarchiveAddingTest.html", false},
      {"rar5_compressed.rar", "test.bin", false},
      {"rar5_solid.rar", "test4.bin", false},
      {"rar5_sfx.exe", "test.txt.txt", false},
      {"rar_filter.rar", "bsdcat.exe", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.archive) + ": " + row.item);
    const std::string archive = kRarData + "/" + row.archive;
    kit::ArchiveLink link;
    ASSERT_EQ(OpenWith(u"IndexRar", archive, &link), win::S_OK);
    std::vector<Item> items = ListLink(link);
    const uint32_t index = IndexOf(items, row.item);
    const std::string ref =
        CommandOutput("LC_ALL=C.UTF-8 bsdtar -xOf " + Quote(archive) + " " + Quote(row.item) + " 2>/dev/null");
    ASSERT_EQ(ref.size(), items[index].size);
    for (uint64_t at : Offsets(ref.size(), {})) {
      for (uint64_t length : {uint64_t{1}, uint64_t{4096}, uint64_t{(1u << 20) + 3}}) {
        SCOPED_TRACE("at " + std::to_string(at) + " length " + std::to_string(length));
        RangeReader* r = Read(link, index, at, length);
        EXPECT_TRUE(r->data == ref.substr(at, length));
        EXPECT_EQ(r->skipped + r->decodedBefore, at);
        if (row.stored) {
          EXPECT_EQ(r->decodedBefore, 0u);
        }
        EXPECT_LE(r->results.size(), 1u);  // a decoder stopped by the reader may not report
        for (int32_t result : r->results) EXPECT_EQ(result, sz::extract::kOK);
        r->Release();
      }
    }
  }
}

TEST_F(IndexHandlers, RarVolumeSetsReadFromTheFirstVolumeOnly) {
  struct Row {
    const char* volume;
    bool opens;
  } rows[] = {
      {"rar_multivolume.part0001.rar", true},
      {"rar_multivolume.part0002.rar", false},
      {"rar_multivolume.part0004.rar", false},
      {"rar5_multiarchive.part01.rar", true},
      {"rar5_multiarchive.part02.rar", false},
      {"rar5_multiarchive.part08.rar", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.volume);
    kit::ArchiveLink link;
    HRESULT hr = OpenWith(u"IndexRar", kRarData + "/" + row.volume, &link);
    if (!row.opens) {
      EXPECT_NE(hr, win::S_OK);
      continue;
    }
    ASSERT_EQ(hr, win::S_OK);
    // Items that span volumes read as a whole extraction gives them (checked by the CRC).
    std::vector<Item> items = ListLink(link);
    auto* all = jx::NewObject<MemoryExtract>();
    std::vector<uint32_t> wanted;
    for (uint32_t i = 0; i < items.size(); ++i)
      if (!items[i].dir && items[i].size < (8u << 20)) wanted.push_back(i);
    ASSERT_EQ(link.Archive()->Extract(wanted.data(), static_cast<uint32_t>(wanted.size()), 0, all), win::S_OK);
    for (uint32_t i : wanted) {
      SCOPED_TRACE(items[i].path);
      ASSERT_EQ(all->results[i], sz::extract::kOK);
      const std::string& ref = all->data[i];
      for (uint64_t at : Offsets(ref.size(), {})) {
        RangeReader* r = Read(link, i, at, 4096);
        EXPECT_TRUE(r->data == ref.substr(at, 4096));
        r->Release();
      }
    }
    all->Release();
  }
}

struct QueryRow {
  const char* archive;
  const char* item;  // null: the whole solid archive
  HRESULT answer;    // -1: any value but 0 and 0xFFFF
};

TEST_F(IndexHandlers, RarIndexQuery) {
  const QueryRow rows[] = {
      {"rar4_encrypted.rar", "a.txt", win::S_OK},  // stored
      {"rar4_encrypted.rar", "b.txt", sz::expand_code::kNoIndex},
      {"rar5_encrypted.rar", "d.txt", sz::expand_code::kNoIndex},
      {"rar_binary_data.rar", "random_data.bin", win::S_OK},  // small enough to decode whole
      {"rar_multi_lzss_blocks.rar", "multi_lzss_blocks_test.txt", -1},
      {"rar5_solid.rar", nullptr, win::S_OK},  // 5 small items in one unit
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.archive) + ": " + (row.item ? row.item : "solid"));
    kit::ArchiveLink link;
    ASSERT_EQ(OpenWith(u"IndexRar", kRarData + "/" + row.archive, &link), win::S_OK);
    std::vector<Item> items = ListLink(link);
    uint32_t tag = 0;
    if (row.item) {
      uint32_t i = IndexOf(items, row.item);
      tag = items[i].crc + i;
    } else {
      for (const Item& it : items) tag += it.crc;
    }
    HRESULT hr = Query(link, tag);
    if (row.answer == -1) {
      EXPECT_NE(hr, win::S_OK);
      EXPECT_NE(hr, sz::expand_code::kNoIndex);
    } else {
      EXPECT_EQ(hr, row.answer);
    }
  }
}

// Index files in the test's index folder.
std::vector<std::string> IndexFiles(const std::string& folder) {
  std::vector<std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

// A compressed item of 6 MiB or more. The fixtures' only such items end in damage (bsdtar
// reports a CRC error), so no index file is ever kept for them; the chunks a pass fills still
// serve the later reads of the same handler from the chunk of their start.
TEST_F(IndexHandlers, RarChunksServeLaterReads) {
  const std::string archive = work_ + "/big.rar";
  ASSERT_EQ(Shell("cp " + Quote(kRarData + "/rar_multi_lzss_blocks.rar") + " " + Quote(archive)), 0);
  const std::string ref = CommandOutput("bsdtar -xOf " + Quote(archive) + " 2>/dev/null");
  ASSERT_GE(ref.size(), 6u << 20);
  const std::string folder = work_ + "/index";
  {
    kit::ArchiveLink link;
    ASSERT_EQ(OpenWith(u"IndexRar", archive, &link), win::S_OK);
    std::vector<Item> items = ListLink(link);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].size, ref.size());
    const uint32_t i = 0, tag = items[0].crc;
    HRESULT before = Query(link, tag);
    EXPECT_NE(before, win::S_OK);
    EXPECT_NE(before, sz::expand_code::kNoIndex);
    // The pass the index building makes: a test of the item, read to its end. The damage shows.
    auto* pass = jx::NewObject<RangeReader>(ref.size() - 100, 100);
    ASSERT_EQ(link.Archive()->Extract(&i, 1, 1, pass), win::S_OK);
    EXPECT_EQ(pass->results, std::vector<int32_t>{sz::extract::kDataError});
    const uint64_t decoded = pass->position;  // what decoding gives before the damage
    pass->Release();
    ASSERT_GE(decoded, 19u << 20);
    EXPECT_NE(Query(link, tag), win::S_OK);  // a damaged item is never indexed

    const uint64_t covered = decoded / (1u << 20) * (1u << 20);  // whole chunks kept
    for (uint64_t at : {uint64_t{0}, uint64_t{(1u << 20) - 2}, uint64_t{(10u << 20) + 5}, covered - 4096}) {
      for (uint64_t length : {uint64_t{1}, uint64_t{4096}, uint64_t{(1u << 20) + 3}}) {
        if (at + length > covered) continue;
        SCOPED_TRACE("at " + std::to_string(at) + " length " + std::to_string(length));
        RangeReader* r = Read(link, i, at, length);
        EXPECT_TRUE(r->data == ref.substr(at, length));
        EXPECT_EQ(r->decodedBefore, 0u);  // nothing decoded from the start
        EXPECT_EQ(r->skipped, at);
        ASSERT_EQ(r->windows.size(), 1u);
        EXPECT_LE(r->windows[0].first, at);
        EXPECT_LE(r->windows[0].second - r->windows[0].first, uint64_t{1} << 20);
        EXPECT_LE(r->results.size(), 1u);
        for (int32_t result : r->results) EXPECT_EQ(result, sz::extract::kOK);
        r->Release();
      }
    }
    // Past the chunks held: decoded from the start again, the same bytes.
    RangeReader* r = Read(link, i, covered + 10, 4096);
    EXPECT_TRUE(r->data == ref.substr(covered + 10, 4096));
    EXPECT_EQ(r->skipped + r->decodedBefore, covered + 10);
    r->Release();
  }
  EXPECT_TRUE(IndexFiles(folder).empty());  // nothing of the damaged item stays on disk
}

}  // namespace

namespace {

// The archive module's mount-mode reads (jx7z cat) open through the index handlers.
TEST_F(IndexHandlers, MountedReadsGoThroughThem) {
  const std::string src = work_ + "/src";
  mkdir(src.c_str(), 0777);
  const std::string data = Mixed((1u << 20) + 11, 4);
  jxtest::WriteFile(src + "/m.bin", data);
  const std::string wim = work_ + "/m.wim";
  ASSERT_EQ(Shell("wimlib-imagex capture " + Quote(src) + " " + Quote(wim) + " --compress=xpress"), 0);
  int code = -1;
  std::string got = CommandOutput(Quote(Jx7z()) + " cat " + Quote(wim) + " m.bin --kind wim --offset 700001 --length 5000", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(got == data.substr(700001, 5000));

  // RAR: stored, compressed, an item inside a solid unit.
  struct Row {
    const char* archive;
    const char* item;
    size_t at, length;
  } rows[] = {{"rar5_stored.rar", "helloworld.txt", 3, 9},
              {"rar_binary_data.rar", "random_data.bin", 500000, 100000},
              {"rar5_solid.rar", "test3.bin", 100, 1000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive);
    const std::string archive = kRarData + "/" + row.archive;
    got = CommandOutput(Quote(Jx7z()) + " cat " + Quote(archive) + " " + row.item + " --kind rar --offset " +
                     std::to_string(row.at) + " --length " + std::to_string(row.length),
                 &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(got == CommandOutput("bsdtar -xOf " + Quote(archive) + " " + row.item).substr(row.at, row.length));
  }
  // A set is mounted from its first volume only.
  for (const char* volume : {"rar_multivolume.part0002.rar", "rar5_multiarchive.part02.rar"}) {
    SCOPED_TRACE(volume);
    CommandOutput(Quote(Jx7z()) + " cat " + Quote(kRarData + "/" + volume) + " '#0' --kind rar 2>/dev/null", &code);
    EXPECT_EQ(code, 2);
  }
}

}  // namespace
