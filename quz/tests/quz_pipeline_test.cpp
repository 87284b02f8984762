// Quz chunks through helper threads: the writer gives the same bytes with any thread count,
// failures in the middle of the pipeline leave nothing that opens, and extraction that decodes
// ahead still hands the sink exactly the chunks before a damaged one.
#include <gtest/gtest.h>
#include <win/string.h>

#include <sched.h>

#include <functional>
#include <map>
#include <random>

#include "chunkcache.h"
#include "jxtest.h"
#include "quzformat.h"
#include "quzprivate.h"
#include "quztest.h"

namespace {

using namespace quz;
using quztest::Callback;
using quztest::OpenPath;

// A source of size bytes that fails (or ends, or runs on) where told.
struct Source : DataSource {
  std::string data;
  size_t pos = 0;
  size_t failAt = SIZE_MAX;
  HRESULT Read(void* p, size_t n, size_t* got) override {
    *got = 0;
    if (pos >= failAt) return E_ABORT;
    *got = std::min({n, data.size() - pos, failAt - pos});
    memcpy(p, data.data() + pos, *got);
    pos += *got;
    return S_OK;
  }
};

struct Sink : ItemSink {
  std::string data;
  int chunks = 0;
  int writes = 0;
  int stopAt = -1;     // this write answers QUZ_S_STOP
  int failAt = -1;     // this write fails
  size_t stopAtBytes = 0;  // the write that brings this many bytes answers QUZ_S_STOP
  HRESULT Write(const void* p, size_t n) override {
    ++writes;
    if (writes == failAt) return E_ABORT;
    data.append(static_cast<const char*>(p), n);
    if (stopAtBytes && data.size() >= stopAtBytes) return QUZ_S_STOP;
    return writes == stopAt ? QUZ_S_STOP : S_OK;
  }
  HRESULT OnChunk(uint64_t) override {
    ++chunks;
    return S_OK;
  }
};

// Parts "<base>.quz" or "<base>.partN.quz"; writes fail once limit bytes have gone out.
struct Target : WriteTarget {
  struct Out : OutFile {
    std::unique_ptr<FdFile> f;
    uint64_t* budget;
    HRESULT WriteAt(uint64_t pos, const void* d, size_t n) override {
      if (n > *budget) return win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL);
      *budget -= n;
      return f->WriteAt(pos, d, n);
    }
    HRESULT SetSize(uint64_t size) override { return f->SetSize(size); }
  };
  std::string base;
  uint64_t budget = UINT64_MAX;
  std::map<uint32_t, Out> parts;
  std::vector<std::string> names;
  HRESULT GetVolume(uint32_t index, OutFile** out) override {
    std::string name = index == 0 ? base + ".quz" : base + ".part" + std::to_string(index) + ".quz";
    Out& o = parts[index];
    o.budget = &budget;
    HRESULT hr = FdFile::Create(name, &o.f);
    if (hr != S_OK) return hr;
    names.push_back(name);
    *out = &o;
    return S_OK;
  }
};

// Many small files with multi-chunk ones between them; text and random bytes.
std::vector<std::pair<std::string, std::string>> Tree(uint32_t chunk) {
  std::mt19937 rng(11);
  auto make = [&](size_t n) {
    std::string s(n, '\0');
    bool text = rng() % 2;
    for (size_t i = 0; i < n; ++i) s[i] = text ? "abcd efgh\n"[rng() % 10] : static_cast<char>(rng());
    return s;
  };
  std::vector<std::pair<std::string, std::string>> v;
  for (int i = 0; i < 120; ++i) {
    size_t size = (i % 17 == 5) ? chunk * (2 + i % 5) + i : 1 + rng() % 5000;
    v.push_back({"d" + std::to_string(i % 4) + "\\f" + std::to_string(i), make(size)});
  }
  return v;
}

HRESULT Write(const std::vector<std::pair<std::string, std::string>>& tree, const WriterSettings& s, Target* t,
              std::vector<std::unique_ptr<Source>>* sources, size_t failFile = SIZE_MAX, size_t failAt = 0) {
  std::vector<NewItem> items;
  for (size_t i = 0; i < tree.size(); ++i) {
    sources->push_back(std::make_unique<Source>());
    sources->back()->data = tree[i].second;
    if (i == failFile) sources->back()->failAt = failAt;
    NewItem it;
    it.path = win::Utf8ToUtf16(tree[i].first);
    it.attributes = 0x20;
    it.size = tree[i].second.size();
    it.data = sources->back().get();
    items.push_back(it);
  }
  return WriteArchive(items, s, t);
}

void ExpectTree(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tree) {
  Archive a;
  Callback cb;
  ASSERT_EQ(S_OK, OpenPath(&a, &cb, path));
  std::map<std::string, std::string> want(tree.begin(), tree.end());
  size_t files = 0;
  for (uint32_t i = 0; i < a.items().size(); ++i) {
    if (a.items()[i].isDir) continue;
    ++files;
    Sink sink;
    int32_t result = -1;
    ASSERT_EQ(S_OK, a.Extract(i, &sink, nullptr, &result));
    EXPECT_EQ(kResultOk, result);
    EXPECT_TRUE(sink.data == want[win::Utf16ToUtf8(a.items()[i].path)]) << win::Utf16ToUtf8(a.items()[i].path);
  }
  EXPECT_EQ(tree.size(), files);
}

TEST(QuzPipeline, AnyThreadCountWritesTheSameBytes) {
  struct Row {
    const char* label;
    int level;
    uint64_t volumeSize;
  };
  const Row rows[] = {{"level 1", 1, UINT64_MAX}, {"stored", 0, UINT64_MAX}, {"volume set", 1, 150000}};
  const auto tree = Tree(1 << 15);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string dir = jxtest::MakeTempDir("p");
    std::vector<std::vector<std::string>> outputs;
    for (uint32_t threads : {1u, 3u, 8u}) {
      WriterSettings s;
      s.level = row.level;
      s.chunkLog = 15;
      s.threads = threads;
      s.volumeSize = row.volumeSize;
      Target t;
      t.base = dir + "/t" + std::to_string(threads);
      std::vector<std::unique_ptr<Source>> keep;
      ASSERT_EQ(S_OK, Write(tree, s, &t, &keep));
      t.parts.clear();
      std::vector<std::string> bytes;
      for (const std::string& n : t.names) bytes.push_back(jxtest::ReadFile(n));
      outputs.push_back(bytes);
      ExpectTree(t.names.front(), tree);
    }
    EXPECT_GT(outputs[0].size(), row.volumeSize == UINT64_MAX ? 0u : 3u);
    EXPECT_TRUE(outputs[0] == outputs[1]);
    EXPECT_TRUE(outputs[0] == outputs[2]);
  }
}

TEST(QuzPipeline, FailuresInFlightLeaveNothingThatOpens) {
  const auto tree = Tree(1 << 15);
  size_t big = 0;  // the first multi-chunk file
  while (tree[big].second.size() <= (1u << 15)) ++big;
  struct Row {
    const char* label;
    size_t file, at;
    uint64_t budget;
    HRESULT want;
  };
  const Row rows[] = {
      {"source fails in a later chunk", big, (1u << 15) + 100, UINT64_MAX, E_ABORT},
      {"source fails in a small file", big + 3, 0, UINT64_MAX, E_ABORT},
      {"disk full", SIZE_MAX, 0, 200000, win::HRESULT_FROM_WIN32(win::ERROR_DISK_FULL)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string dir = jxtest::MakeTempDir("f");
    WriterSettings s;
    s.level = 1;
    s.chunkLog = 15;
    s.threads = 8;
    Target t;
    t.base = dir + "/f";
    t.budget = row.budget;
    std::vector<std::unique_ptr<Source>> keep;
    EXPECT_EQ(row.want, Write(tree, s, &t, &keep, row.file, row.at));
    t.parts.clear();
    Archive a;
    Callback cb;
    EXPECT_EQ(S_FALSE, OpenPath(&a, &cb, t.base + ".quz"));
  }
  // A source that ends early or runs on has changed while being read.
  for (int64_t delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    std::string dir = jxtest::MakeTempDir("c");
    Source src;
    src.data = std::string(5 * (1u << 15) + 3, 'q');
    NewItem it;
    it.path = u"x";
    it.size = static_cast<uint64_t>(static_cast<int64_t>(src.data.size()) + delta);
    it.data = &src;
    WriterSettings s;
    s.chunkLog = 15;
    s.threads = 4;
    Target t;
    t.base = dir + "/c";
    EXPECT_EQ(E_FAIL, WriteArchive({it}, s, &t));
  }
}

// One item "big" of 12 chunks of 2^chunkLog bytes, written as base + ".quz": lines
// "HEAD N TAIL" with N drawn below `numbers` from a generator seeded with `seed`; its bytes in
// *data.
void WriteBigTextItem(const std::string& base, uint32_t chunkLog, int level, unsigned seed, uint32_t numbers,
                      const std::string& head, const std::string& tail, std::string* data) {
  const size_t size = size_t{12} << chunkLog;
  std::mt19937 rng(seed);
  data->clear();
  while (data->size() < size) *data += head + " " + std::to_string(rng() % numbers) + " " + tail + "\n";
  data->resize(size);
  WriterSettings s;
  s.level = level;
  s.chunkLog = chunkLog;
  Target t;
  t.base = base;
  std::vector<std::unique_ptr<Source>> keep;
  ASSERT_EQ(S_OK, Write({{"big", *data}}, s, &t, &keep));
}

// One item of 12 chunks of 32 KiB whose chunk table is changed by hand.
class QuzDecodeAhead : public ::testing::Test {
 public:  // the damage table reaches in
  static constexpr uint32_t C = 1u << 15;
  void Make(int level) {
    std::string dir = jxtest::MakeTempDir("d");
    path_ = dir + "/d.quz";
    ASSERT_NO_FATAL_FAILURE(
        WriteBigTextItem(dir + "/d", 15, level, 3, 100000, "record", "of the decode-ahead test", &data_));
    Archive a;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, path_));
    table_ = a.items()[0].dataPos;
  }
  // Sets chunk k's packed size in the table (plain archives: 4 bytes per chunk).
  void SetPacked(int k, uint32_t packed) {
    std::string f = jxtest::ReadFile(path_);
    for (int i = 0; i < 4; ++i) f[table_ + 4 * k + i] = static_cast<char>(packed >> (8 * i));
    jxtest::WriteFile(path_, f);
  }
  uint32_t Packed(int k) {
    std::string f = jxtest::ReadFile(path_);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(f[table_ + 4 * k + i])) << (8 * i);
    return v;
  }
  uint64_t ChunkPos(int k) {
    uint64_t pos = table_ + 4 * 12;
    for (int i = 0; i < k; ++i) pos += Packed(i);
    return pos;
  }
  std::string path_, data_;
  uint64_t table_ = 0;
};

TEST_F(QuzDecodeAhead, SinkGetsExactlyTheChunksBeforeADamagedOne) {
  struct Row {
    const char* label;
    int level;
    int bad;  // first chunk that cannot be decoded
    std::function<void(QuzDecodeAhead*)> damage;
  };
  const Row rows[] = {
      {"packed size past the end", 5, 7, [](QuzDecodeAhead* t) { t->SetPacked(7, 0x7FFFFFF0); }},
      {"LZMA stream cut short", 5, 4, [](QuzDecodeAhead* t) { t->SetPacked(4, 1); }},
      {"stored chunk too short", 0, 3, [](QuzDecodeAhead* t) { t->SetPacked(3, C - 1); }},
      {"LZMA stream garbled", 5, 9,
       [](QuzDecodeAhead* t) {
         std::string f = jxtest::ReadFile(t->path_);
         f[t->ChunkPos(9)] = '\xFF';  // a range coder starts with a zero byte
         jxtest::WriteFile(t->path_, f);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Make(row.level);
    row.damage(this);
    Archive a;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, path_));
    Sink sink;
    int32_t result = -1;
    EXPECT_EQ(S_OK, a.Extract(0, &sink, nullptr, &result));
    EXPECT_EQ(kResultDataError, result);
    EXPECT_EQ(row.bad, sink.chunks);
    EXPECT_TRUE(sink.data == data_.substr(0, static_cast<size_t>(row.bad) * C));
  }
}

TEST_F(QuzDecodeAhead, SinkStopsOrFailsWhileChunksAreInFlight) {
  Make(5);
  Archive a;
  Callback cb;
  ASSERT_EQ(S_OK, OpenPath(&a, &cb, path_));
  {
    Sink whole;
    int32_t result = -1;
    EXPECT_EQ(S_OK, a.Extract(0, &whole, nullptr, &result));
    EXPECT_EQ(kResultOk, result);
    EXPECT_EQ(12, whole.chunks);
    EXPECT_TRUE(whole.data == data_);
  }
  Sink stop;
  stop.stopAt = 3;
  int32_t result = -1;
  EXPECT_EQ(S_OK, a.Extract(0, &stop, nullptr, &result));
  EXPECT_EQ(3, stop.writes);
  EXPECT_TRUE(stop.data == data_.substr(0, 3 * C));
  Sink fail;
  fail.failAt = 2;
  EXPECT_EQ(E_ABORT, a.Extract(0, &fail, nullptr, &result));
  EXPECT_EQ(2, fail.writes);
}

TEST_F(QuzDecodeAhead, RangedReadFromTheStartDecodesNoFurtherThanAsked) {
  // The file as the archive sees it, with the furthest byte read once armed.
  struct Counting : InFile {
    std::unique_ptr<FdFile> f;
    bool armed = false;
    uint64_t furthest = 0;
    HRESULT ReadAt(uint64_t pos, void* d, size_t n, size_t* got) override {
      if (armed) furthest = std::max<uint64_t>(furthest, pos + n);
      return f->ReadAt(pos, d, n, got);
    }
    HRESULT GetSize(uint64_t* size) override { return f->GetSize(size); }
  };
  Make(5);
  auto file = std::make_unique<Counting>();
  ASSERT_EQ(S_OK, FdFile::Open(path_, false, &file->f));
  Counting* counting = file.get();
  Archive a;
  Callback cb;
  ASSERT_EQ(S_OK, a.Open(std::move(file), &cb));
  counting->armed = true;
  Sink stop;
  stop.stopAt = 1;
  uint64_t start = 1;
  int32_t result = -1;
  EXPECT_EQ(S_OK, a.ExtractFrom(0, 0, &stop, nullptr, &start, &result));
  EXPECT_EQ(0u, start);
  EXPECT_TRUE(stop.data == data_.substr(0, C));
  EXPECT_EQ(ChunkPos(1), counting->furthest);
  EXPECT_EQ(E_INVALIDARG, a.ExtractFrom(0, 0, &stop, nullptr, nullptr, &result));
}

// Ranged reads as a mount makes them: the chunk holding a byte of chunk k, then stop.
struct RangedReads {
  Archive& a;
  uint32_t C;
  std::string Read(uint64_t k, int32_t* result) {
    Sink s;
    s.stopAtBytes = C;
    uint64_t start = 1;
    *result = -1;
    EXPECT_EQ(S_OK, a.ExtractFrom(0, k * C + 5, &s, nullptr, &start, result));
    EXPECT_EQ(k * C, start);
    return s.data;
  }
};

bool HasHelpers() { return quz::detail::usable_cores() >= 2; }

TEST_F(QuzDecodeAhead, RangedReadsInAnyOrderGiveTheItemsBytes) {
  // Sequential readers get chunks decoded ahead; backwards and scattered ones get none.
  struct Row {
    const char* label;
    std::vector<int> order;
    bool ahead;
  };
  const Row rows[] = {
      {"sequential", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
      {"backwards", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, false},
      {"two interleaved readers", {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}, true},
      {"scattered", {5, 0, 10, 3, 8}, false},
      {"scattered, some meeting a neighbour or a chunk read before", {5, 6, 0, 10, 10, 3, 8, 9, 1}, false},
      {"each chunk twice", {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, true},
  };
  Make(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Archive a;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, path_));
    RangedReads r{a, C};
    for (int k : row.order) {
      SCOPED_TRACE(k);
      int32_t result = -1;
      std::string got = r.Read(static_cast<uint64_t>(k), &result);
      EXPECT_EQ(kResultOk, result);
      EXPECT_TRUE(got == data_.substr(static_cast<size_t>(k) * C, C)) << got.size();
    }
    if (HasHelpers()) {
      EXPECT_EQ(row.ahead, a.chunksReadAhead() > 0);
    }
  }
}

TEST(QuzRangedRead, RandomReadDecodesNoFurtherThanTheSinkTakes) {
  // Chunks of 128 KiB, big enough to be decoded by steps.
  constexpr uint32_t C = 1u << 17;
  std::string dir = jxtest::MakeTempDir("r");
  std::string data;
  ASSERT_NO_FATAL_FAILURE(
      WriteBigTextItem(dir + "/r", 17, WriterSettings{}.level, 6, 1000000, "entry", "of the random read test", &data));
  Archive a;
  Callback cb;
  ASSERT_EQ(S_OK, OpenPath(&a, &cb, dir + "/r.quz"));
  struct Row {
    const char* label;
    uint64_t k;
    size_t want;  // bytes from the chunk's start
    bool little;  // decoded by steps: the sink gets little more than it took
  } rows[] = {{"a few bytes", 7, 10, true},
              {"the same chunk, whole", 7, C, false},
              {"across two chunks", 3, C + 100, false},
              {"the chunk decoded whole is kept", 7, 10, false},
              {"another chunk", 10, 5000, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Sink s;
    s.stopAtBytes = row.want;
    uint64_t start = 1;
    int32_t result = -1;
    EXPECT_EQ(S_OK, a.ExtractFrom(0, row.k * C + 5, &s, nullptr, &start, &result));
    EXPECT_EQ(kResultOk, result);
    EXPECT_EQ(row.k * C, start);
    ASSERT_GE(s.data.size(), row.want);
    EXPECT_EQ(row.little, s.data.size() < C);
    EXPECT_TRUE(s.data == data.substr(static_cast<size_t>(row.k * C), s.data.size()));
  }
  EXPECT_EQ(0u, a.chunksReadAhead());
}

TEST_F(QuzDecodeAhead, DamagedChunkAheadFailsOnlyTheReadThatReachesIt) {
  struct Row {
    const char* label;
    int bad;
    bool nextReadable;  // a wrong packed size also loses where the chunks behind it lie
    std::function<void(QuzDecodeAhead*)> damage;
  };
  const Row rows[] = {
      {"packed size past the end", 7, false, [](QuzDecodeAhead* t) { t->SetPacked(7, 0x7FFFFFF0); }},
      {"LZMA stream garbled", 5, true,
       [](QuzDecodeAhead* t) {
         std::string f = jxtest::ReadFile(t->path_);
         f[t->ChunkPos(5)] = '\xFF';  // a range coder starts with a zero byte
         jxtest::WriteFile(t->path_, f);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Make(5);
    row.damage(this);
    Archive a;
    Callback cb;
    ASSERT_EQ(S_OK, OpenPath(&a, &cb, path_));
    RangedReads r{a, C};
    int32_t result = -1;
    for (int k = 0; k < row.bad; ++k) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(r.Read(static_cast<uint64_t>(k), &result) == data_.substr(static_cast<size_t>(k) * C, C));
      EXPECT_EQ(kResultOk, result);
    }
    if (HasHelpers()) {
      EXPECT_GT(a.chunksReadAhead(), 0u);
    }
    // The read that reaches it fails, again when repeated; the chunks around it still read.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ("", r.Read(static_cast<uint64_t>(row.bad), &result));
      EXPECT_EQ(kResultDataError, result);
    }
    std::string next = r.Read(static_cast<uint64_t>(row.bad + 1), &result);
    if (row.nextReadable) {
      EXPECT_TRUE(next == data_.substr(static_cast<size_t>(row.bad + 1) * C, C));
      EXPECT_EQ(kResultOk, result);
    }
    EXPECT_TRUE(r.Read(static_cast<uint64_t>(row.bad - 1), &result) == data_.substr(static_cast<size_t>(row.bad - 1) * C, C));
    EXPECT_EQ(kResultOk, result);
  }
}

TEST(QuzChunkCache, HoldsNoMoreThanItsBudget) {
  // Three chunks' room: a fourth queued one is refused while the others are in flight or held.
  constexpr size_t kChunk = 1000;
  detail::ChunkCache cache(3 * kChunk, 2);
  auto job = [&](uint64_t k) {
    detail::ChunkCache::Job j;
    j.chunk = k;
    j.flags = kCoderStored;
    j.pre.packed = kChunk;
    j.packed.assign(kChunk, static_cast<uint8_t>(k));
    j.outSize = kChunk;
    return j;
  };
  for (uint64_t k = 0; k < 3; ++k) EXPECT_TRUE(cache.Ahead(job(k)));
  for (uint64_t k = 0; k < 3; ++k) {
    auto c = cache.Find(0, k, nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(S_OK, c->hr);
    EXPECT_EQ(std::vector<uint8_t>(kChunk, static_cast<uint8_t>(k)), std::vector<uint8_t>(c->out.begin(), c->out.end()));
  }
  // Held chunks make room for new ones, least recently used first.
  EXPECT_TRUE(cache.Ahead(job(3)));
  EXPECT_FALSE(cache.Has(0, 0, nullptr));
  EXPECT_TRUE(cache.Has(0, 2, nullptr));
  EXPECT_TRUE(cache.Find(0, 3, nullptr));
  // A chunk of another key is not served for this one.
  AesKey key{};
  key.bytes[0] = 1;
  EXPECT_FALSE(cache.Find(0, 3, &key));
  auto big = job(9);
  big.outSize = big.pre.packed = 4 * kChunk;
  big.packed.resize(big.outSize);
  EXPECT_FALSE(cache.Ahead(std::move(big)));
}

TEST(QuzChunkCache, ChunkDecodedByTheReaderIsFoundWithItsKey) {
  // An encrypted archive's chunk as a reader decodes it: kept under its key (which the decoding
  // wipes from its job), so the same read again reads nothing of the chunk; another key is not
  // served the kept bytes.
  struct Counting : InFile {
    std::unique_ptr<FdFile> f;
    uint64_t bytes = 0;
    HRESULT ReadAt(uint64_t pos, void* d, size_t n, size_t* got) override {
      bytes += n;
      return f->ReadAt(pos, d, n, got);
    }
    HRESULT GetSize(uint64_t* size) override { return f->GetSize(size); }
  };
  constexpr uint32_t C = 1u << 15;
  std::string dir = jxtest::MakeTempDir("k");
  WriterSettings s;
  s.chunkLog = 15;
  s.hasPassword = true;
  s.password = u"pw";
  Target t;
  t.base = dir + "/k";
  std::vector<std::unique_ptr<Source>> keep;
  std::mt19937 rng(4);
  std::string data(3 * C, '\0');
  for (char& c : data) c = static_cast<char>('a' + rng() % 26);
  ASSERT_EQ(S_OK, Write({{"x", data}}, s, &t, &keep));
  t.parts.clear();
  auto file = std::make_unique<Counting>();
  ASSERT_EQ(S_OK, FdFile::Open(t.base + ".quz", false, &file->f));
  Counting* counting = file.get();
  Archive a;
  Callback cb;
  cb.hasPassword = true;
  cb.password = u"pw";
  ASSERT_EQ(S_OK, a.Open(std::move(file), &cb));
  struct Pass {
    std::u16string password;
    bool held;
  } passes[] = {{u"pw", false}, {u"pw", true}, {u"other", false}};
  for (const Pass& p : passes) {
    SCOPED_TRACE(win::Utf16ToUtf8(p.password));
    struct Password : PasswordSource {
      std::u16string pw;
      HRESULT GetPassword(std::u16string* out) override {
        *out = pw;
        return S_OK;
      }
    } password;
    password.pw = p.password;
    Sink sink;
    sink.stopAtBytes = C;
    uint64_t start = 0;
    int32_t result = -1;
    counting->bytes = 0;
    EXPECT_EQ(S_OK, a.ExtractFrom(0, C + 7, &sink, &password, &start, &result));
    EXPECT_EQ(p.held, counting->bytes < C / 4) << counting->bytes;
    if (p.password == u"pw") {
      EXPECT_EQ(kResultOk, result);
      EXPECT_TRUE(sink.data == data.substr(C, C));
    } else {
      EXPECT_FALSE(sink.data == data.substr(C, C));
    }
  }
}

// Decoding helpers are as many as the cores the process may run on (taskset, a container's
// CPU set), not as the machine has: on one core reads decode what they need themselves.
TEST(QuzChunkCache, HelpersFollowTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  struct Row {
    int cores;
    size_t helpers;
  };
  std::vector<Row> rows = {{1, 0}};
  if (CPU_COUNT(&all) >= 2) rows.push_back({2, 2});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cores);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = first, n = 0; n < row.cores; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++n;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const size_t helpers = quz::detail::ChunkCache().helpers();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(helpers, row.helpers);
  }
}

}  // namespace
