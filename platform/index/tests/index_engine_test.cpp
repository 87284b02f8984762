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

#include <csignal>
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

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

size_t Files(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

const std::string& Packed();

// A whole first pass over the item: the path of the index file it keeps ("" if none).
std::string BuildIndex(const ai::Identity& id);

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

std::string BuildIndex(const ai::Identity& id) {
  CountingSource src(Packed());
  ai::DecoderPool pool;
  ai::DeflateItem item(id, 0, Packed().size(), kItemSize, 0);
  Read(item, src, pool, 0, kItemSize);
  return item.Indexed() ? item.IndexPath() : std::string();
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

TEST_F(IndexEngine, DecodersPushedOutOfThePoolStartAfreshForLaterReads) {
  CountingSource src(Packed());
  ai::DecoderPool pool(1);  // every read elsewhere pushes the last one's decoder out
  ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
  // Stopped halfway through the first pass, a decoder keeps unread input.
  ASSERT_EQ(Read(item, src, pool, 0, kItemSize / 2), Data().substr(0, kItemSize / 2));
  std::mt19937 random(5);
  for (int k = 0; k < 40; ++k) {
    const uint64_t at = random() % (kItemSize - 5000);
    const size_t n = 1 + random() % 5000;
    SCOPED_TRACE(at);
    ASSERT_EQ(Read(item, src, pool, at, n), Data().substr(at, n));
  }
}

TEST_F(IndexEngine, StaleOrDamagedIndexIsNeverTrusted) {
  const std::string file = BuildIndex(id_);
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

// Windows that fail their check (the first, and one in the middle) are made again from the stream
// by the process that meets them, from the checkpoint before each: no read decodes from the
// start, and the file written anew serves the next process whole.
TEST_F(IndexEngine, DamagedWindowsAreMendedByTheProcessThatMeetsThem) {
  const std::string file = BuildIndex(id_);
  const std::string good = jxtest::ReadFile(file);
  std::string damaged = good;
  damaged[200] ^= 0x55;
  damaged[damaged.size() / 2] ^= 0x55;
  ASSERT_TRUE(jxtest::WriteFile(file, damaged));
  // Past every checkpoint: the last first, then the others in turn.
  std::vector<uint64_t> rows = {kItemSize - 1};
  for (uint64_t at = (3 << 19); at < kItemSize; at += 1 << 20) rows.push_back(at);
  for (int process = 0; process < 2; ++process) {
    SCOPED_TRACE(process == 0 ? "the process that meets the damage" : "the next process");
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
    ASSERT_TRUE(item.Indexed());
    for (uint64_t at : rows) {
      SCOPED_TRACE(at);
      src.bytesRead = 0;
      EXPECT_EQ(Read(item, src, pool, at, 1000), Data().substr(at, std::min<uint64_t>(1000, kItemSize - at)));
      EXPECT_LT(src.bytesRead, Packed().size() / 2);
    }
    // Written anew at once: the same windows as before the damage.
    EXPECT_TRUE(jxtest::ReadFile(file) == good);
  }
  EXPECT_EQ(Files(dir_ + "/cache"), 1u);
}

// Builds half an index of the test item (the test's environment names the folder), then is killed.
JX_CHILD(index_writer_killed) {
  ai::Identity id;
  id.archive = "Z:\\a.zip";
  id.size = 1234;
  id.mtime = 99;
  id.item = 7;
  CountingSource src(Packed());
  ai::DecoderPool pool;
  ai::DeflateItem item(id, 0, Packed().size(), kItemSize, 0);
  Read(item, src, pool, 0, kItemSize / 2);
  raise(SIGKILL);
  return 1;
}

// A writer killed while it builds an index leaves its temporary file (NAME.jxi.XXXXXX): the next
// writer removes it. A live writer's temporary, which it holds locked, stays.
TEST_F(IndexEngine, AnIndexWriterKilledLeavesNothingBehind) {
  ASSERT_EQ(jxtest::RunChild("index_writer_killed"), 128 + SIGKILL);
  const std::vector<std::string> left = Names(dir_ + "/cache");
  ASSERT_EQ(left.size(), 1u);  // the killed writer's temporary
  ASSERT_NE(left[0].find(".jxi."), std::string::npos) << left[0];
  // A live writer of another item, half-way, and a writer of the first item to its end.
  ai::Identity other = id_;
  other.item = 8;
  CountingSource src(Packed());
  ai::DecoderPool pool;
  ai::DeflateItem live(other, 0, Packed().size(), kItemSize, 0);
  Read(live, src, pool, 0, kItemSize / 2);
  // Its start removed the killed writer's temporary.
  const std::vector<std::string> writing = Names(dir_ + "/cache");
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_NE(writing[0], left[0]);
  {
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
    EXPECT_EQ(Read(item, src, pool, 0, kItemSize), Data());
    EXPECT_TRUE(item.Indexed());
  }
  EXPECT_EQ(Files(dir_ + "/cache"), 2u);  // the first item's index and the live writer's temporary
  EXPECT_EQ(access((dir_ + "/cache/" + writing[0]).c_str(), F_OK), 0);
  EXPECT_EQ(Read(live, src, pool, kItemSize / 2, kItemSize / 2), Data().substr(kItemSize / 2));
  EXPECT_TRUE(live.Indexed());
  EXPECT_EQ(Files(dir_ + "/cache"), 2u);
}

// A pass that stops short of the item's end leaves its checkpoints for the next process, which
// reads below them without decoding from the start and completes the index when it reaches the
// end. An archive of another size or time does not match.
TEST_F(IndexEngine, PartialPassIsTakenUpByTheNext) {
  const uint64_t reached = 5 << 20;
  std::string file;
  {
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
    ASSERT_EQ(Read(item, src, pool, reached, 100), Data().substr(reached, 100));
    EXPECT_FALSE(item.Indexed());
    ASSERT_GE(item.CheckpointCount(), 4u);
    file = item.IndexPath();
  }
  ASSERT_FALSE(file.empty());
  const std::string partial = jxtest::ReadFile(file);
  ASSERT_FALSE(partial.empty());
  struct Row {
    const char* label;
    std::function<void(ai::Identity&)> change;
    bool matches;
  } rows[] = {
      {"same archive", [](ai::Identity&) {}, true},
      {"archive of another size", [](ai::Identity& id) { id.size += 1; }, false},
      {"archive of another time", [](ai::Identity& id) { id.mtime += 1; }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(jxtest::WriteFile(file, partial));
    ai::Identity id = id_;
    r.change(id);
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id, 0, Packed().size(), kItemSize, 0);
    EXPECT_FALSE(item.Indexed());
    EXPECT_EQ(item.CheckpointCount() > 1, r.matches);
    const uint64_t at = reached - 300000;
    EXPECT_EQ(Read(item, src, pool, at, 4096), Data().substr(at, 4096));
    if (r.matches) EXPECT_LT(src.bytesRead, Packed().size() / 3);
    else EXPECT_GT(src.bytesRead, Packed().size() / 3);
  }
  // Taken up and read on to the end: complete, and the whole item reads through it.
  ASSERT_TRUE(jxtest::WriteFile(file, partial));
  {
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
    EXPECT_EQ(Read(item, src, pool, kItemSize - 10, 10), Data().substr(kItemSize - 10, 10));
    EXPECT_TRUE(item.Indexed());
    EXPECT_LT(src.bytesRead, Packed().size());
  }
  CountingSource src(Packed());
  ai::DecoderPool pool;
  ai::DeflateItem item(id_, 0, Packed().size(), kItemSize, 0);
  ASSERT_TRUE(item.Indexed());
  for (uint64_t at = 0; at < kItemSize; at += 1 << 20) EXPECT_EQ(Read(item, src, pool, at, 1 << 20), Data().substr(at, 1 << 20));
  EXPECT_EQ(Files(dir_ + "/cache"), 1u);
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

// ---- Fields of a loaded table ------------------------------------------------------------------

// The identity every process of the checks below uses.
ai::Identity FieldsId() {
  ai::Identity id;
  id.archive = "Z:\\fields.zip";
  id.size = 4321;
  id.mtime = 77;
  id.item = 3;
  return id;
}

// Opens the item with the index file present and reads three ranges; 0 when they are right and
// the index was refused, 1 when it was used (args[0]: "uses" when it should be used).
JX_CHILD(read_with_index) {
  CountingSource src(Packed());
  ai::DecoderPool pool;
  ai::DeflateItem item(FieldsId(), 0, Packed().size(), kItemSize, 0);
  const bool used = item.Indexed();
  for (uint64_t at : {uint64_t{kItemSize - 100}, uint64_t{3 << 20}, uint64_t{(1 << 20) + 400000}})
    if (Read(item, src, pool, at, 100) != Data().substr(at, 100)) return 2;
  return used == (args.at(0) == "uses") ? 0 : 1;
}

// Checkpoint fields an index file may carry that this engine never writes: the table is
// refused whole, reads decode from the start, and the opening process stays small.
TEST_F(IndexEngine, CheckpointFieldsAreCheckedBeforeUse) {
  {
    CountingSource src(Packed());
    ai::DecoderPool pool;
    ai::DeflateItem item(FieldsId(), 0, Packed().size(), kItemSize, 0);
    Read(item, src, pool, 0, kItemSize);
    ASSERT_TRUE(item.Indexed());
  }
  const std::string file = ai::DeflateItem(FieldsId(), 0, Packed().size(), kItemSize, 0).IndexPath();
  ASSERT_FALSE(file.empty());
  const std::string good = jxtest::ReadFile(file);
  uint64_t tableAt = 0;
  memcpy(&tableAt, good.data() + 32, 8);
  ASSERT_GE(good.size(), tableAt + 3 * sizeof(ai::Checkpoint));
  // Sets a field of checkpoint 'i' and sums the file again, so only the field is wrong.
  auto with = [&](size_t i, size_t field, uint64_t value, size_t width) {
    std::string f = good;
    memcpy(f.data() + tableAt + i * sizeof(ai::Checkpoint) + field, &value, width);
    // The sum covers the header (its own field zeroed), the identity after it and the table.
    memset(f.data() + 44, 0, 4);
    uint32_t identitySize = 0;
    memcpy(&identitySize, f.data() + 28, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(f.data()), 48 + identitySize));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(f.data()) + tableAt, f.size() - tableAt));
    memcpy(f.data() + 44, &crc, 4);
    return f;
  };
  constexpr size_t kIn = 0, kOut = 8, kBlobSize = 24, kBits = 32;
  struct Row {
    const char* label;
    std::string file;
    const char* expect;
  } rows[] = {
      {"unchanged", good, "uses"},
      {"bits 9", with(1, kBits, 9, 4), "refused"},
      {"bits 0xFFFFFFFF", with(2, kBits, 0xFFFFFFFF, 4), "refused"},
      {"output inside the first window", with(1, kOut, 100, 8), "refused"},
      {"output before the one before", with(2, kOut, 1 << 19, 8), "refused"},
      {"output past the item", with(2, kOut, uint64_t{1} << 62, 8), "refused"},
      {"input past the stream", with(1, kIn, uint64_t{1} << 40, 8), "refused"},
      {"first checkpoint moved", with(0, kOut, 5, 8), "refused"},
      {"window of 4 GiB", with(1, kBlobSize, 0xFFFFFFF0, 4), "refused"},
  };
  long baseline = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(jxtest::WriteFile(file, r.file));
    long peak = 0;
    EXPECT_EQ(jxtest::RunChildPeak("read_with_index", {r.expect}, &peak), 0);
    if (!baseline) baseline = peak;
    EXPECT_LT(peak - baseline, 64 * 1024);
  }
}

// ---- ZIP64 end record ----------------------------------------------------------------------------

// A file's bytes as a source.
struct FileSource : ai::ByteSource {
  explicit FileSource(const std::string& path) : data(jxtest::ReadFile(path)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset > data.size() || n > data.size() - offset) return false;
    memcpy(buffer, data.data() + offset, n);
    return true;
  }
  std::string data;
};

// Reads the directory of args[0]; 0 when it lists args[1] items whose stored bytes read back.
JX_CHILD(zip_directory) {
  FileSource src(args.at(0));
  std::vector<ai::ZipEntry> entries;
  if (!ai::ReadZipDirectory(src, src.data.size(), &entries)) return 1;
  if (entries.size() != std::stoul(args.at(1))) return 2;
  for (const auto& e : entries) {
    uint64_t at = 0;
    if (!ai::ZipDataOffset(src, e, &at) || at + e.packSize > src.data.size()) return 3;
    if (src.data.substr(at, e.packSize) != "bytes of " + e.name) return 4;
  }
  return 0;
}

// A ZIP64 end record with extensible data does not sit 56 bytes before its locator; the
// archive still lists, as 7z and bsdtar list it, and also with bytes before it.
TEST_F(IndexEngine, Zip64EndRecordWithExtensibleData) {
  const std::string make = R"(
import struct, sys, zipfile
zipfile.ZIP64_LIMIT = 1  # a ZIP64 end record for any archive
path, extra, stub = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
    for i in range(3):
        z.writestr('item%d.txt' % i, 'bytes of item%d.txt' % i)
b = bytearray(open(path, 'rb').read())
at = b.rfind(b'PK\x06\x06')
size = struct.unpack_from('<Q', b, at + 4)[0]
struct.pack_into('<Q', b, at + 4, size + extra)
b[at + 56:at + 56] = bytes((i * 7) & 0xFF for i in range(extra))
open(path, 'wb').write(b'\x7fELF stub' * stub + bytes(b))
)";
  jxtest::WriteFile(dir_ + "/make.py", make);
  struct Row {
    const char* label;
    int extra;
    int stub;  // times 9 bytes before the archive
  } rows[] = {
      {"no extensible data", 0, 0},
      {"20 bytes of extensible data", 20, 0},
      {"300 bytes of extensible data", 300, 0},
      {"extensible data after a stub", 40, 50},
  };
  long baseline = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string path = dir_ + "/z64.zip";
    ASSERT_EQ(system(("python3 " + dir_ + "/make.py " + path + " " + std::to_string(r.extra) + " " +
                      std::to_string(r.stub)).c_str()),
              0);
    if (!r.stub) {
      const std::string listed = jxtest::CommandOutput("7z l -ba " + path + " 2>&1");
      EXPECT_NE(listed.find("item2.txt"), std::string::npos) << listed;
      EXPECT_EQ(jxtest::CommandOutput("bsdtar -tf " + path + " 2>&1"), "item0.txt\nitem1.txt\nitem2.txt\n");
    }
    long peak = 0;
    EXPECT_EQ(jxtest::RunChildPeak("zip_directory", {path, "3"}, &peak), 0);
    if (!baseline) baseline = peak;
    EXPECT_LT(peak - baseline, 64 * 1024);
  }
}

}  // namespace
