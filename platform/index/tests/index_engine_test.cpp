// The index engine on its own: a raw deflate stream made with zlib and a chunked item, read
// from a file source that counts what it reads, so a test sees whether a read decoded from the
// item's start. Index files: kept and found again, stale, damaged, encrypted items' removed.
#include <archive_index/index.h>

#include <jxtest.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

namespace {

namespace ai = archive_index;

constexpr size_t kItemSize = 9 << 20;

std::string Text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + rng() % 11 + (i % 73 == 0 ? -87 : 0));
  return s;
}

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The bytes of a string, counting what is read.
struct CountingSource : ai::ByteSource {
  explicit CountingSource(const std::string& d) : data(d) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset + n > data.size()) return false;
    memcpy(buffer, data.data() + offset, n);
    bytesRead += n;
    return true;
  }
  const std::string& data;
  uint64_t bytesRead = 0;
};

std::string Read(ai::DeflateItem& item, ai::ByteSource& source, ai::DecoderPool& pool, uint64_t from, size_t n,
                 ai::Result* result = nullptr) {
  std::string out;
  ai::Result r = item.Read(source, pool, from, [&](uint64_t, const uint8_t* p, size_t k) {
    out.append(reinterpret_cast<const char*>(p), std::min(k, n - out.size()));
    return out.size() < n;
  });
  if (result) *result = r;
  return out;
}

size_t Files(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class IndexEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("index");
    setenv("QUORVEL3_INDEXPATH", (dir_ + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    id_.archive = "Z:\\a.zip";
    id_.size = 1234;
    id_.mtime = 99;
    id_.item = 7;
  }
  std::string dir_;
  ai::Identity id_;
};

const std::string& Data() {
  static const std::string d = Text(kItemSize, 5);
  return d;
}
const std::string& Packed() {
  static const std::string p = RawDeflate(Data());
  return p;
}

TEST_F(IndexEngine, FirstPassKeepsAnIndexThatAFreshReaderUses) {
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Data().data()), kItemSize));
  {
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, crc);
    EXPECT_FALSE(item.Indexed());
    // Sequential reads in 64 KiB steps go on from the paused decoder.
    for (uint64_t at = 0; at < kItemSize; at += 65536) ASSERT_EQ(Read(item, src, pool, at, 65536), Data().substr(at, 65536));
    EXPECT_TRUE(item.Indexed());
    EXPECT_EQ(src.bytesRead, Packed().size());
    EXPECT_GE(item.CheckpointCount(), 8u);
  }
  // As a second process: the index file is found and the last bytes need one checkpoint's span.
  CountingSource src(Packed());
  ai::DecoderPool pool;
  ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, crc);
  ASSERT_TRUE(item.Indexed());
  struct Row {
    const char* label;
    uint64_t offset;
    size_t length;
  } rows[] = {{"last byte", kItemSize - 1, 1},
              {"before a checkpoint", (4 << 20) - 2, 4096},
              {"one MiB + 3", (2 << 20) + 17, (1 << 20) + 3},
              {"start", 0, 4096}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    src.bytesRead = 0;
    EXPECT_EQ(Read(item, src, pool, r.offset, r.length), Data().substr(r.offset, r.length));
    EXPECT_LT(src.bytesRead, Packed().size() / 3);
  }
}

TEST_F(IndexEngine, StaleOrDamagedIndexIsNeverTrusted) {
  {
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
    Read(item, src, pool, 0, kItemSize);
    ASSERT_TRUE(item.Indexed());
  }
  const std::string file = [&] {
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
    return item.IndexPath();
  }();
  ASSERT_FALSE(file.empty());
  const std::string good = jxtest::ReadFile(file);
  struct Row {
    const char* label;
    std::function<void(std::string&, ai::Identity&)> change;
    bool loads;
  } rows[] = {
      {"archive changed", [](std::string&, ai::Identity& id) { id.mtime += 1; }, false},
      {"table damaged", [](std::string& f, ai::Identity&) { f[f.size() - 5] ^= 0x55; }, false},
      {"version", [](std::string& f, ai::Identity&) { f[8] = 9; }, false},
      {"cut short", [](std::string& f, ai::Identity&) { f.resize(f.size() - 40); }, false},
      // The table passes; a window fails its own check when loaded.
      {"window damaged", [](std::string& f, ai::Identity&) { f[200] ^= 0x55; }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string bytes = good;
    ai::Identity id = id_;
    r.change(bytes, id);
    ASSERT_TRUE(jxtest::WriteFile(file, bytes));
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id, 0, Packed().size(), kItemSize, 0);
    EXPECT_EQ(item.Indexed(), r.loads);
    for (uint64_t at : {uint64_t{kItemSize - 100}, uint64_t{3 << 20}, uint64_t{(1 << 20) + 400000}})
      EXPECT_EQ(Read(item, src, pool, at, 100), Data().substr(at, 100));
  }
}

TEST_F(IndexEngine, DamagedStreamIsADataError) {
  std::string packed = Packed();
  packed[packed.size() / 2] ^= 0xFF;
  packed[packed.size() / 2 + 1] ^= 0xA5;
  CountingSource src(packed);
  ai::DecoderPool pool;
  ai::DeflateItem item(id_, 0, packed.size(), kItemSize,
                       static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Data().data()), kItemSize)));
  ai::Result r = ai::Result::kDone;
  Read(item, src, pool, kItemSize - 10, 10, &r);
  EXPECT_EQ(r, ai::Result::kDataError);
  EXPECT_FALSE(item.Indexed());
  // A cut stream as well.
  std::string cut = Packed().substr(0, Packed().size() / 2);
  CountingSource short_(cut);
  ai::DeflateItem cutItem(id_, 0, cut.size(), kItemSize, 0);
  Read(cutItem, short_, pool, kItemSize - 10, 10, &r);
  EXPECT_EQ(r, ai::Result::kDataError);
}

TEST_F(IndexEngine, ChunksServeAnyOffsetAndEncryptedOnesGoAtClose) {
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "encrypted" : "plain");
    const std::string& d = Data();
    {
      ai::ChunkItem item(id_, d.size(), secret);
      // A pass from the start, fed in uneven blocks, some repeated.
      for (size_t at = 0; at < d.size();) {
        size_t n = std::min<size_t>(d.size() - at, 70001);
        ASSERT_TRUE(item.Feed(at, reinterpret_cast<const uint8_t*>(d.data()) + at, n));
        if (at) item.Feed(at - 5, reinterpret_cast<const uint8_t*>(d.data()) + at - 5, 10);
        at += n;
      }
      ASSERT_TRUE(item.Indexed());
      for (uint64_t at : {uint64_t{0}, uint64_t{(1 << 20) - 1}, uint64_t{d.size() - 1}, uint64_t{5 << 20}}) {
        std::string out;
        item.Read(at, [&](uint64_t, const uint8_t* p, size_t n) {
          out.append(reinterpret_cast<const char*>(p), std::min<size_t>(n, 4096 - out.size()));
          return out.size() < 4096;
        });
        EXPECT_EQ(out, d.substr(at, 4096));
      }
      EXPECT_EQ(Files(dir_ + (secret ? "/run/jextor/index" : "/cache")), 1u);
    }
    // A plain item's chunks are kept for the next open; an encrypted item's never stay.
    EXPECT_EQ(Files(dir_ + "/run/jextor/index"), 0u);
    ai::ChunkItem again(id_, d.size(), secret);
    EXPECT_EQ(again.Indexed(), !secret);
  }
}

}  // namespace
