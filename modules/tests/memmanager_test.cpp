/*
 * Exercises CMemManager, a sparse byte cache keyed by offset. Writes become blocks held in memory
 * or, once a memory limit would be passed, in a spill file under $TMPDIR/QVCache. Reads return
 * zeros for unwritten ranges, or fetch those ranges from a source once a callback is set. A usage
 * counter given through SetUsageCounter counts the bytes held in memory, shared across caches and
 * threads, and drops back to zero when a cache is destroyed. The Cache fixture owns one object per
 * test, and its teardown checks the final release and that the spill folder is empty.
 */
#include "memmanager.h"
#include "modtest.h"

#include <gtest/gtest.h>
#include <win/file.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

using namespace NQVModule;
using NMEM::CMemManager;

namespace {

namespace fs = std::filesystem;

// The folder the tests list to find spill files. An empty TMPDIR counts as unset, so the folder
// falls back to /tmp/QVCache.
std::string CacheFolder() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/QVCache";
}

// Uses the error_code overload, so a folder that does not exist gives an empty list instead of
// throwing. Every entry is listed, not only spill files.
std::vector<std::string> SpillFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(CacheFolder(), ec)) names.push_back(e.path().filename().string());
  return names;
}

// Deterministic bytes that depend on both position and seed, so the reads can show which write
// left each byte. The i / 251 term keeps the sequence from repeating every 256 bytes.
std::vector<BYTE> Pattern(size_t n, BYTE seed) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(seed + i * 13 + i / 251);
  return v;
}

// A source whose byte at offset o is (o * 7 + 3) & 0xFF; records every call.
class Source : public IQVModuleMemManagerCallback {
 public:
  // Answers only IUnknown and the callback interface, taking a reference on success. Any other
  // request clears *out and returns E_NOINTERFACE.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IQVModuleMemManagerCallback) {
      *out = static_cast<IQVModuleMemManagerCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // These only count and never delete, because the object lives on the test's stack. Tests read
  // refs to see whether the cache keeps a reference to its source.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Counts each call and records its context. It fails with E_ACCESSDENIED when failAt lies in
  // [offset, offset + length). Otherwise it fills the buffer with the formula that At also uses.
  HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) override {
    ++calls;
    lastContext = context;
    if (failAt != ~0ull && offset <= failAt && failAt < offset + length) return E_ACCESSDENIED;
    auto out = static_cast<BYTE*>(buffer);
    for (ULONG i = 0; i < length; ++i) out[i] = static_cast<BYTE>((offset + i) * 7 + 3);
    // With writeBack set, the source writes its bytes into the cache from inside the cache's own
    // Read. SourceMayWriteIntoTheCache uses this to check that such a write neither deadlocks nor
    // gets lost.
    if (writeBack) writeBack->Write(offset, length, buffer);  // as the remote-file cache does
    return S_OK;
  }
  // The byte the source gives at offset o, used to predict what reads of gaps must return.
  static BYTE At(ULONGLONG o) { return static_cast<BYTE>(o * 7 + 3); }
  std::atomic<ULONG> refs{1};
  int calls = 0;
  ULONG lastContext = 0;
  // ~0ull means the source never fails. Any other value makes every call whose range covers that
  // offset fail.
  ULONGLONG failAt = ~0ull;
  IQVModuleMemManager* writeBack = nullptr;
};

// Holds one reference to a fresh cache for each test. A test that releases the object itself must
// set object to null, so that TearDown skips the release but still checks the folder.
struct Cache : ::testing::Test {
  CMemManager* object = nullptr;
  IQVModuleMemManager* cache = nullptr;
  void SetUp() override {
    object = new CMemManager;
    object->AddRef();
    cache = static_cast<IQVModuleMemManager*>(object);
  }
  void TearDown() override {
    if (object) {
      EXPECT_EQ(object->Release(), 0u);
    }
    // Runs after every test, including those that spilled, so releasing a cache must delete its
    // spill file.
    EXPECT_TRUE(SpillFiles().empty());  // the spill file goes with its cache
  }
  // Pre-filling with 0xCC makes any byte that Read leaves untouched show up, instead of passing as
  // a zero by chance.
  std::vector<BYTE> ReadBack(ULONGLONG offset, ULONG length) {
    std::vector<BYTE> out(length, 0xCC);
    EXPECT_EQ(cache->Read(offset, length, out.data(), 0), S_OK);
    return out;
  }
};

// Both class ids are created through the loaded module's exported entry. Each must answer the
// IUnknown, callback, cache and clear interfaces, refuse the disk-image interface with E_NOTIMPL,
// and reach zero on its last Release.
TEST(CacheFactory, ClassIdsAndInterfaces) {
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  for (const GUID* id : {&CLSID_QVMemManager, &CLSID_QVMemManagerInternal}) {
    IUnknown* unk = nullptr;
    ASSERT_EQ(entry(id, reinterpret_cast<void**>(&unk)), S_OK);
    struct Row {
      const char* label;
      const IID* iid;
      HRESULT hr;
    } rows[] = {{"IUnknown", &IID_IUnknown, S_OK},
                {"callback", &IID_IQVModuleCallback, S_OK},
                {"cache", &IID_IQVModuleMemManager, S_OK},
                {"clear", &IID_IQVModuleCacheFileClear, S_OK},
                {"disk image", &IID_IQVModuleDiskImage, E_NOTIMPL}};
    for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      // A non-null sentinel, so the test can see that a refused QueryInterface sets *out to null.
      void* out = reinterpret_cast<void*>(0xdeadf00d);
      EXPECT_EQ(unk->QueryInterface(*r.iid, &out), r.hr);
      if (r.hr == S_OK) {
        static_cast<IUnknown*>(out)->Release();
      } else {
        EXPECT_EQ(out, nullptr);
      }
    }
    EXPECT_EQ(unk->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(unk->Release(), 0u);
  }
  void* out = nullptr;
  // The factory refuses a class id that is not a memory manager with E_NOTIMPL, and a null output
  // pointer with E_INVALIDARG.
  EXPECT_EQ(NMEM::CreateMemManager(CLSID_QVQvtImage, &out), E_NOTIMPL);
  EXPECT_EQ(NMEM::CreateMemManager(CLSID_QVMemManager, nullptr), E_INVALIDARG);
}

// IsEmpty returns S_FALSE while the cache holds no block and S_OK once it holds one, so a
// zero-filled read must not count as content.
TEST_F(Cache, UnwrittenRangeReadsAsZeros) {
  EXPECT_EQ(cache->IsEmpty(), S_FALSE);
  EXPECT_EQ(ReadBack(12345, 1000), std::vector<BYTE>(1000, 0));
  // Zero-length reads and writes succeed even with null buffers, and they add no block, as the
  // second IsEmpty shows.
  EXPECT_EQ(cache->Read(0, 0, nullptr, 0), S_OK);
  EXPECT_EQ(cache->Write(0, 0, nullptr), S_OK);
  EXPECT_EQ(cache->IsEmpty(), S_FALSE);
  BYTE b[4];
  // The offset ~0 - 1 plus 4 bytes passes 2^64, so the write is rejected instead of wrapping to
  // offset 0.
  EXPECT_EQ(cache->Write(~0ull - 1, 4, b), E_INVALIDARG);  // would wrap around
}

TEST_F(Cache, OverlappingWriteKeepsExtents) {
  auto first = Pattern(100, 1), second = Pattern(100, 77);
  ASSERT_EQ(cache->Write(0, 100, first.data()), S_OK);
  ASSERT_EQ(cache->Write(50, 100, second.data()), S_OK);
  EXPECT_EQ(cache->IsEmpty(), S_OK);
  ULONG memory = 0, spilled = 0;
  object->CountBlocks(&memory, &spilled);
  // The second write covers 50..149. Its part inside 0..99 overwrites the existing block, and only
  // 100..149 needs a block of its own, which makes two blocks.
  EXPECT_EQ(memory, 2u);  // 0..99 overwritten in place, 100..149 new
  auto back = ReadBack(0, 200);
  std::vector<BYTE> expect(200, 0);
  memcpy(expect.data(), first.data(), 50);
  memcpy(expect.data() + 50, second.data(), 100);
  EXPECT_EQ(back, expect);
  // A write spanning gaps and blocks: the gaps become blocks, the blocks are overwritten.
  auto third = Pattern(300, 9);
  // This puts a 10-byte block at 180..189, which sits inside the range of the next write.
  ASSERT_EQ(cache->Write(180, 10, third.data()), S_OK);
  // The write covers 120..419. It overwrites 120..149 in block 100, fills the gap 150..179 with a
  // new block, overwrites block 180..189, and adds a tail block 190..419, which makes five blocks.
  ASSERT_EQ(cache->Write(120, 300, third.data()), S_OK);
  object->CountBlocks(&memory, &spilled);
  EXPECT_EQ(memory, 5u);  // 0, 100, 150 (gap), 180, 190 (tail)
  back = ReadBack(0, 500);
  memcpy(expect.data() + 120, third.data(), 80);
  // Bytes 420..499 were never written and must read as zeros.
  expect.resize(500, 0);
  memcpy(expect.data() + 120, third.data(), 300);
  EXPECT_EQ(back, expect);
}

// The limit is checked block by block. 800 bytes fit. Adding 700 would reach 1500, which is over
// 1000, so that whole block spills. Adding 150 gives 950, which still fits in memory. The counter
// counts only memory bytes, so it reads 950.
TEST_F(Cache, BudgetIsTestedPerBlock) {
  ULONGLONG counter = 0;
  ASSERT_EQ(cache->SetUsageCounter(&counter), S_OK);
  ASSERT_EQ(cache->SetMemoryLimit(1000), S_OK);
  ASSERT_EQ(cache->SetCacheMode(1), S_OK);
  auto a = Pattern(800, 1), b = Pattern(700, 2), c = Pattern(150, 3);
  ASSERT_EQ(cache->Write(0, 800, a.data()), S_OK);     // memory
  ASSERT_EQ(cache->Write(5003, 700, b.data()), S_OK);  // would pass the limit: spill file, unaligned
  ASSERT_EQ(cache->Write(9000, 150, c.data()), S_OK);  // still fits: memory
  EXPECT_EQ(counter, 950u);
  ULONG memory = 0, spilled = 0;
  object->CountBlocks(&memory, &spilled);
  EXPECT_EQ(memory, 2u);
  EXPECT_EQ(spilled, 1u);
  auto files = SpillFiles();
  ASSERT_EQ(files.size(), 1u);
  // Spill files are named QV_*.tmp, which is the pattern ClearCacheFiles relies on later.
  EXPECT_EQ(files[0].substr(0, 3), "QV_");
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".tmp");
  EXPECT_EQ(ReadBack(0, 800), a);
  EXPECT_EQ(ReadBack(5003, 700), b);
  EXPECT_EQ(ReadBack(9000, 150), c);
  // Overwrites of a spilled block go to its place in the file.
  auto d = Pattern(33, 4);
  // 5100 lies 97 bytes into the spilled block 5003..5702, and the write ends inside that block. So
  // it updates the file in place and the spilled count stays at 1.
  ASSERT_EQ(cache->Write(5100, 33, d.data()), S_OK);
  memcpy(b.data() + 97, d.data(), 33);
  EXPECT_EQ(ReadBack(5003, 700), b);
  object->CountBlocks(&memory, &spilled);
  EXPECT_EQ(spilled, 1u);
  EXPECT_EQ(cache->SetUsageCounter(nullptr), E_INVALIDARG);
  // Releasing here, not in TearDown, lets the test read the counter after destruction. Setting
  // object to null keeps TearDown from releasing a second time.
  object->Release();
  object = nullptr;
  EXPECT_EQ(counter, 0u);  // the destructor gives the memory back
}

// With a 250-byte limit, a and b use 200 bytes. Adding c would reach 300, so c goes to the spill
// file.
TEST_F(Cache, SetSizeCutsAndDrops) {
  ULONGLONG counter = 0;
  cache->SetUsageCounter(&counter);
  cache->SetMemoryLimit(250);
  auto a = Pattern(100, 1), b = Pattern(100, 2), c = Pattern(100, 3);
  cache->Write(0, 100, a.data());
  cache->Write(200, 100, b.data());
  cache->Write(400, 100, c.data());  // spilled
  EXPECT_EQ(counter, 200u);
  struct Row {
    const char* label;
    ULONGLONG size;
    ULONGLONG counter;
    ULONG blocks;
  } rows[] = {{"beyond everything", 1000, 200, 3}, {"cuts the spilled block", 450, 200, 3},
              {"drops it", 400, 200, 2},           {"cuts a memory block", 250, 150, 2},
              {"at a block start", 200, 100, 1},   {"everything", 0, 0, 0}};
  // The rows run in order on the same cache, each from the state the previous one left. 1000
  // changes nothing. 450 cuts the spilled block 400..499 to 50 bytes. 400 drops it. 250 cuts block
  // 200..299 to 50 bytes, so the counter reads 150. 200 drops that block. 0 drops everything.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(cache->SetSize(r.size), S_OK);
    EXPECT_EQ(counter, r.counter);
    ULONG memory = 0, spilled = 0;
    object->CountBlocks(&memory, &spilled);
    EXPECT_EQ(memory + spilled, r.blocks);
    auto back = ReadBack(0, 500);
    // Only bytes from the new size on are checked. Each must read as zero, whether it was cut away
    // or never written.
    for (ULONGLONG o = r.size; o < 500; ++o) ASSERT_EQ(back[o], 0) << o;
  }
  // After the cut to size 0, the cache counts as empty again.
  EXPECT_EQ(cache->IsEmpty(), S_FALSE);
}

TEST_F(Cache, SourceFillsTheGapsWithoutRecursion) {
  Source source;
  ASSERT_EQ(object->SetCallback(&source), S_OK);
  // SetCallback does not add a reference to the source; the count stays at the test's own 1.
  EXPECT_EQ(source.refs, 1u);  // not held
  // 20000 one-byte blocks with gaps between them: one source call per gap and one for the tail.
  const ULONG blocks = 20000;
  // One-byte blocks at odd offsets 1, 3, ..., 39999 leave one-byte gaps at the even offsets
  // 0..39998.
  for (ULONG i = 0; i < blocks; ++i) {
    BYTE v = 0xEE;
    ASSERT_EQ(cache->Write(2ull * i + 1, 1, &v), S_OK);
  }
  std::vector<BYTE> out(2 * blocks + 10);
  // Reading 40010 bytes covers 20000 gaps plus the 10-byte tail from 40000, which is 20001 source
  // calls. Each call receives the caller's context, 42.
  ASSERT_EQ(cache->Read(0, static_cast<ULONG>(out.size()), out.data(), 42), S_OK);
  EXPECT_EQ(source.calls, static_cast<int>(blocks) + 1);
  EXPECT_EQ(source.lastContext, 42u);
  // Odd offsets below 40000 hold the written 0xEE. Every other byte comes from the source's
  // formula.
  for (ULONG o = 0; o < out.size(); ++o) ASSERT_EQ(out[o], (o % 2 && o < 2 * blocks) ? 0xEE : Source::At(o)) << o;
  // A failing source ends the read with its error.
  source.failAt = 1000;
  EXPECT_EQ(cache->Read(0, 5000, out.data(), 0), E_ACCESSDENIED);
}

// With one block at 100, reading 0..299 asks the source for 0..99 and 101..299, which is two
// calls, and the source writes each range into the cache while the read is still running. The
// second read then finds no gaps and makes no call.
TEST_F(Cache, SourceMayWriteIntoTheCache) {
  Source source;
  source.writeBack = cache;
  ASSERT_EQ(object->SetCallback(&source), S_OK);
  BYTE v = 1;
  cache->Write(100, 1, &v);
  std::vector<BYTE> out(300);
  ASSERT_EQ(cache->Read(0, 300, out.data(), 0), S_OK);  // no deadlock
  EXPECT_EQ(source.calls, 2);
  ASSERT_EQ(cache->Read(0, 300, out.data(), 0), S_OK);
  EXPECT_EQ(source.calls, 2);  // everything is cached now
  EXPECT_EQ(out[100], 1);
  EXPECT_EQ(out[5], Source::At(5));
}

// The owner given to SetCallback must answer the source interface. A second memory manager does
// not, so it is refused with E_NOTIMPL, and it keeps no reference, since its Release reaches 0.
TEST_F(Cache, SetCallbackChecks) {
  EXPECT_EQ(object->SetCallback(nullptr), E_INVALIDARG);
  // An owner without the source interface.
  IUnknown* other = nullptr;
  ASSERT_EQ(NMEM::CreateMemManager(CLSID_QVMemManager, reinterpret_cast<void**>(&other)), S_OK);
  EXPECT_EQ(object->SetCallback(other), E_NOTIMPL);
  EXPECT_EQ(other->Release(), 0u);
}

// Four caches share one counter, and each is written from its own thread, so the counter's updates
// must not lose increments. A limit of 2^40 keeps every block in memory. Each thread writes 2000
// blocks of 64 bytes, 100 bytes apart. SetSize(100000) then keeps the first 1000 blocks whole,
// since the last ends at 99964, which leaves 64000 bytes per cache.
TEST(CacheShared, OneCounterForSeveralCachesAndThreads) {
  ULONGLONG counter = 0;
  const int caches = 4;
  std::vector<CMemManager*> objects;
  for (int i = 0; i < caches; ++i) {
    objects.push_back(new CMemManager);
    objects.back()->AddRef();
    objects.back()->SetUsageCounter(&counter);
    objects.back()->SetMemoryLimit(1ull << 40);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < caches; ++t) {
    threads.emplace_back([&, t] {
      auto data = Pattern(64, static_cast<BYTE>(t));
      for (int i = 0; i < 2000; ++i) objects[t]->Write(100ull * i, 64, data.data());
      objects[t]->SetSize(100ull * 1000);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 64ull * 1000 * caches);
  for (auto* o : objects) EXPECT_EQ(o->Release(), 0u);
  EXPECT_EQ(counter, 0u);
}

TEST(CacheFiles, ClearCacheFiles) {
  IUnknown* unk = nullptr;
  ASSERT_EQ(NMEM::CreateMemManager(CLSID_QVMemManager, reinterpret_cast<void**>(&unk)), S_OK);
  IQVModuleCacheFileClear* clear = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IQVModuleCacheFileClear, reinterpret_cast<void**>(&clear)), S_OK);
  // No folder yet (the cache tests before this one leave theirs, empty).
  fs::remove_all(CacheFolder());
  EXPECT_EQ(clear->ClearCacheFiles(), S_OK);
  // An empty folder: the search's own error.
  fs::create_directories(CacheFolder());
  // An existing but empty folder gives the file search's own no-match error, passed through as an
  // HRESULT.
  EXPECT_EQ(clear->ClearCacheFiles(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Left-over spill files go; other files stay; a spill file still in use is skipped.
  for (const char* name : {"QV_1A2B.tmp", "QV_0001.tmp", "other.tmp", "QV_note.txt"})
    jxtest::WriteFile(CacheFolder() + "/" + name, "x");
  CMemManager* live = new CMemManager;
  live->AddRef();
  // A zero limit sends the first write straight to a spill file, so the folder holds a spill file
  // that is still in use.
  live->SetMemoryLimit(0);
  BYTE b[512] = {};
  ASSERT_EQ(live->Write(0, 512, b), S_OK);
  std::string livePath = win::Utf16ToUtf8(live->SpillPath());
  ASSERT_FALSE(livePath.empty());
  // Deletes the two leftover QV_*.tmp files and passes over the live cache's file.
  EXPECT_EQ(clear->ClearCacheFiles(), S_OK);
  auto left = SpillFiles();
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].substr(0, 3), "QV_");  // the live one
  EXPECT_EQ(left[1], "QV_note.txt");
  EXPECT_EQ(left[2], "other.tmp");
  // Releasing the live cache deletes its own spill file, which leaves only the two files that do
  // not match.
  EXPECT_EQ(live->Release(), 0u);
  EXPECT_EQ(SpillFiles().size(), 2u);
  clear->Release();
  EXPECT_EQ(unk->Release(), 0u);
  fs::remove_all(CacheFolder());
}

}  // namespace
