// Random reads of mounted items: one range table per kind, decodes counted, the window, the range
// reader and the item data store on their own, the input streams, volume lists and QueryClose.
#include "archive_fixture.h"

#include <win/file.h>
#include <win/handle.h>

#include <sys/stat.h>
#include <unistd.h>

namespace archive_module_test {
namespace {

struct Source {
  std::string dir, big, small, stored;
};

// A big text item (several chunks and windows), a small one (under 4 MiB) and one kept stored.
Source MakeSource() {
  Source s;
  s.dir = jxtest::MakeTempDir("arcread");
  mkdir((s.dir + "/src").c_str(), 0777);
  s.big = Bytes(5 << 20, 1, true);
  s.small = Bytes(300000, 2, true);
  s.stored = Bytes(1 << 20, 3, false);
  jxtest::WriteFile(s.dir + "/src/big.txt", s.big);
  jxtest::WriteFile(s.dir + "/src/small.txt", s.small);
  jxtest::WriteFile(s.dir + "/src/stored.bin", s.stored);
  return s;
}

struct Kind {
  const char* label;
  ULONG kind;
  const char* make;     // run in src; $A the archive, $J jx7z
  const char* archive;  // opened
  ULONGLONG chunk;      // decoding unit whose edges are tested
};

const Kind kKinds[] = {
    {"zip", NQV7Z::kKindZip, "zip -q -6 $A big.txt small.txt && zip -q -0 $A stored.bin", "a.zip", 0x200000},
    {"wim", NQV7Z::kKindWim, "wimlib-imagex capture . $A >/dev/null", "a.wim", 32768},
    {"quz_md15", NQV7Z::kKindQuz, "$J a -tquz $A big.txt small.txt stored.bin -md=15", "a.quz", 32768},
    {"quz_volumes", NQV7Z::kKindQuz, "$J a -tquz $A big.txt small.txt stored.bin -md=17 -v 1m", "v.quz", 131072},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.label; }

class RangeTable : public ::testing::TestWithParam<Kind> {};

TEST_P(RangeTable, ReadsEqualTheSource) {
  const Kind& k = GetParam();
  Source s = MakeSource();
  std::string make = k.make;
  for (size_t at; (at = make.find("$A")) != std::string::npos;) make.replace(at, 2, Quote(s.dir + "/" + k.archive));
  for (size_t at; (at = make.find("$J")) != std::string::npos;) make.replace(at, 2, Quote(Jx7z()));
  ASSERT_EQ(Shell("cd " + Quote(s.dir + "/src") + " && " + make), 0) << make;
  std::string path = s.dir + "/" + k.archive;
  if (std::string(k.archive) == "v.quz") path = s.dir + "/v.part1.quz";
  Module m(k.kind, true);
  ASSERT_EQ(m.Open(path), S_OK);
  for (const auto& [name, data] : {std::pair<std::string, const std::string&>{"big.txt", s.big},
                                   {"small.txt", s.small}, {"stored.bin", s.stored}}) {
    SCOPED_TRACE(name);
    int index = m.Find(name);
    ASSERT_GE(index, 0);
    const ULONGLONG size = data.size(), c = k.chunk;
    struct Range {
      const char* label;
      ULONGLONG offset;
      ULONG length;
    } ranges[] = {
        {"start", 0, 4096},
        {"last byte", size - 1, 1},
        {"at the end", size, 100},
        {"past the end", size + 12345, 100},
        {"length 0", 10, 0},
        {"cut at the end", size - 1000, 5000},
        {"chunk edge - 1", c - 1, 2},
        {"chunk edge", c, 4096},
        {"chunk edge + 1", c + 1, 70000},
        {"across chunks", c - 5000, static_cast<ULONG>(2 * c)},
        {"across volumes", 1000000, 300000},
        {"back to the start", 100, 200},
        {"whole item", 0, static_cast<ULONG>(size)},
    };
    for (const Range& r : ranges) {
      SCOPED_TRACE(r.label);
      if (r.offset > size + 20000) continue;
      HRESULT hr = E_FAIL;
      std::string got = m.Read(index, r.offset, r.length, &hr);
      EXPECT_EQ(hr, S_OK);
      std::string want = r.offset >= size ? "" : data.substr(r.offset, r.length);
      EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
    }
    // Sequential reads as a mount does, then a read partly held by the window.
    std::string seq;
    for (ULONGLONG at = 0; at < size && at < 3 * c + 1000; at += 131072) {
      HRESULT hr = E_FAIL;
      seq += m.Read(index, at, 131072, &hr);
      ASSERT_EQ(hr, S_OK);
    }
    EXPECT_TRUE(seq == data.substr(0, seq.size()));
    HRESULT hr = E_FAIL;
    ULONGLONG from = seq.size() - 1000;
    EXPECT_TRUE(m.Read(index, from, 200000, &hr) == data.substr(from, 200000));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RangeTable, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ArchiveRead, DecodesCounted) {
  Source s = MakeSource();
  ASSERT_EQ(Shell("cd " + Quote(s.dir + "/src") + " && zip -q -6 ../a.zip small.txt big.txt && zip -q -0 ../a.zip stored.bin"), 0);
  Module m(NQV7Z::kKindZip, true);
  ASSERT_EQ(m.Open(s.dir + "/a.zip"), S_OK);
  HRESULT hr;
  // A small compressed item is decoded once, whole; later reads come from memory.
  int small = m.Find("small.txt");
  ULONG before = m.object->decodeCount;
  EXPECT_TRUE(m.Read(small, 1000, 10, &hr) == s.small.substr(1000, 10));
  EXPECT_TRUE(m.Read(small, 0, 10, &hr) == s.small.substr(0, 10));
  EXPECT_TRUE(m.Read(small, 250000, 60000, &hr) == s.small.substr(250000));
  EXPECT_EQ(m.object->decodeCount - before, 1u);
  // A stored item's read stops decoding once its range is done.
  int stored = m.Find("stored.bin");
  EXPECT_TRUE(m.Read(stored, 4096, 4096, &hr) == s.stored.substr(4096, 4096));
  EXPECT_LT(m.object->DecodedBytes(), s.stored.size() / 2);
  // Sequential reads of a big item: the window serves what follows each read.
  int big = m.Find("big.txt");
  before = m.object->decodeCount;
  for (ULONGLONG at = 0; at < 2 * 131072 * 8; at += 131072) ASSERT_EQ(m.Read(big, at, 131072, &hr).size(), 131072u);
  EXPECT_LE(m.object->decodeCount - before, 2u);
}

// ---- the window and the range reader on their own ---------------------------------------------

TEST(ArchiveRead, WindowTakeStoreAndUnits) {
  NQV7Z::ReadAheadWindow w;
  ASSERT_EQ(w.PrepareForKind(NQV7Z::kKindZip), S_OK);
  EXPECT_EQ(w.capacity, 0x200000u);
  std::string block(1000, 'x');
  for (int i = 0; i < 1000; ++i) block[i] = static_cast<char>(i);
  // Take misses and restarts at the range end; the decoder's next bytes are stored from there.
  BYTE out[2000];
  ULONG taken = 9;
  w.Take(out, 0, 500, &taken);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(w.start, 500u);
  EXPECT_EQ(w.Store(block.data(), 1000, 500), S_OK);
  EXPECT_EQ(w.Store(block.data(), 10, 2000), NQV7Z::kStopDecoding) << "a block that does not continue it";
  EXPECT_EQ(w.filled, 1000u);
  // Half of the range held: the half is copied, the window restarts empty at the range end.
  w.Take(out, 1000, 2000, &taken);
  EXPECT_EQ(taken, 500u);
  EXPECT_EQ(memcmp(out, block.data() + 500, 500), 0);
  EXPECT_EQ(w.start, 2000u);
  EXPECT_EQ(w.filled, 0u);
  // A full range is served and the window kept.
  EXPECT_EQ(w.Store(block.data(), 1000, 2000), S_OK);
  w.Take(out, 2100, 2200, &taken);
  EXPECT_EQ(taken, 100u);
  EXPECT_EQ(w.filled, 1000u);
  // Units: 64 MiB after the start gives 10 MiB, a unit beyond the start keeps nothing.
  w.start = 1000;
  EXPECT_EQ(w.PrepareUnit(0, 64ull << 20), S_OK);
  EXPECT_EQ(w.length, 0xA00000u);
  EXPECT_EQ(w.PrepareUnit(5000, 64ull << 20), S_OK);
  EXPECT_EQ(w.length, 0u);
  EXPECT_EQ(w.Store(block.data(), 10, 1000), NQV7Z::kStopDecoding);
  EXPECT_EQ(w.PrepareUnit(0, 500), S_OK);
  EXPECT_EQ(w.length, 0x200000u);
  // Quz keeps the one block that follows the range, sized to it.
  NQV7Z::ReadAheadWindow q;
  ASSERT_EQ(q.PrepareForKind(NQV7Z::kKindQuz), S_OK);
  EXPECT_EQ(q.buffer, nullptr);
  q.Take(out, 0, 100, &taken);
  EXPECT_EQ(q.Store(block.data(), 1000, 100), NQV7Z::kStopDecoding);
  EXPECT_EQ(q.filled, 1000u);
  q.Take(out, 100, 600, &taken);
  EXPECT_EQ(taken, 500u);
}

TEST(ArchiveRead, RangeReaderCountsSkippedBytesAndStops) {
  NQV7Z::CItemRangeReader r;
  ASSERT_EQ(r.window.PrepareForKind(NQV7Z::kKindQuz), S_OK);
  BYTE out[100] = {};
  r.Point(1, 1000, 1100, out, false);
  r.position = 0;
  // Bytes before the range may come without data: counted, never copied.
  EXPECT_EQ(r.Receive(nullptr, 960), S_OK);
  EXPECT_EQ(r.position, 960u);
  std::string block(100, 'a');
  for (int i = 0; i < 100; ++i) block[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(r.Receive(block.data(), 100), S_OK);  // 960..1060: 40 bytes in range
  EXPECT_EQ(memcmp(out, block.data() + 40, 60), 0);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Receive(block.data(), 100), NQV7Z::kStopDecoding);  // range done, no window
  EXPECT_TRUE(r.Succeeded());
  // A block without data inside the range is refused.
  r.Point(1, 0, 10, out, false);
  r.position = 0;
  EXPECT_EQ(r.Receive(nullptr, 20), E_POINTER);
  // Deliver flag 0: blocks are taken without counting.
  r.Point(1, 0, 10, out, false);
  r.position = 0;
  r.deliverFlag = 0;
  EXPECT_EQ(r.Receive(block.data(), 20), S_OK);
  EXPECT_EQ(r.position, 0u);
  r.deliverFlag = 1;
  // A failure reported before the reader stopped decoding fails the read.
  r.Point(1, 0, 10, out, false);
  r.position = 0;
  EXPECT_EQ(r.Receive(block.data(), 10), S_OK);
  r.SetOperationResult(sz::extract::kCRCError);
  EXPECT_FALSE(r.Succeeded());
}

// ---- the item data store --------------------------------------------------------------------------

// An owner whose source bytes are their offsets' low bytes plus the item index.
class SourceOwner : public IQVModuleMemManagerCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQVModuleMemManagerCallback) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) override {
    asks.push_back({offset, length, context});
    for (ULONG i = 0; i < length; ++i) static_cast<BYTE*>(buffer)[i] = static_cast<BYTE>(offset + i + context);
    return S_OK;
  }
  struct Ask {
    ULONGLONG offset;
    ULONG length, context;
  };
  std::vector<Ask> asks;
};

TEST(ArchiveRead, ItemDataStoreEdgeCases) {
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  SourceOwner owner;
  NQV7Z::ItemDataStore store;
  BYTE buf[200];
  EXPECT_EQ(store.Read(3, 0, buf, 10), E_POINTER) << "before Attach";
  EXPECT_EQ(store.Write(3, 0, buf, 10), E_POINTER);
  EXPECT_EQ(store.Attach(nullptr), E_INVALIDARG);
  ASSERT_EQ(store.Attach(&owner), S_OK);
  // Written bytes from the cache, the rest from the owner with the item index.
  const BYTE ten[10] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
  ASSERT_EQ(store.Write(3, 100, ten, 10), S_OK);
  ASSERT_EQ(store.Read(3, 0, buf, 200), S_OK);
  for (int i = 0; i < 200; ++i) {
    BYTE want = i >= 100 && i < 110 ? ten[i - 100] : static_cast<BYTE>(i + 3);
    ASSERT_EQ(buf[i], want) << i;
  }
  for (const auto& a : owner.asks) EXPECT_EQ(a.context, 3u);
  EXPECT_EQ(store.CacheCount(), 1u);
  // A cut keeps the written bytes below it; above it the source answers again.
  ASSERT_EQ(store.Write(4, 40, ten, 10), S_OK);
  ASSERT_EQ(store.Write(4, 50, ten, 10), S_OK);
  ASSERT_EQ(store.SetItemSize(4, 50), S_OK);
  ASSERT_EQ(store.Read(4, 40, buf, 20), S_OK);
  EXPECT_EQ(memcmp(buf, ten, 10), 0);
  EXPECT_EQ(buf[10], static_cast<BYTE>(50 + 4));
  // A size set on an item never written counts it as changed; dropping one without data is fine.
  ASSERT_EQ(store.SetItemSize(9, 0), S_OK);
  EXPECT_EQ(store.CacheCount(), 3u);
  EXPECT_EQ(store.DropItem(77), S_OK);
  EXPECT_EQ(store.DropItem(9), S_OK);
  EXPECT_EQ(store.CacheCount(), 2u);
  // An item without a cache goes straight to the owner.
  owner.asks.clear();
  ASSERT_EQ(store.Read(12, 5, buf, 3), S_OK);
  ASSERT_EQ(owner.asks.size(), 1u);
  EXPECT_EQ(owner.asks[0].context, 12u);
}

// ---- streams, volumes, QueryClose ------------------------------------------------------------------

TEST(ArchiveRead, InputStreamAndVolumeStreams) {
  std::string dir = jxtest::MakeTempDir("arcstream");
  jxtest::WriteFile(dir + "/five", std::string(5 << 20, 'f'));
  auto* s = new NQV7Z::CInFileStream();
  ASSERT_EQ(s->Open(jxtest::WinPath(dir + "/five").c_str(), nullptr), S_OK);
  std::string buf(5 << 20, '\0');
  uint32_t got = 0;
  ASSERT_EQ(s->Read(buf.data(), 5 << 20, &got), S_OK);
  EXPECT_EQ(got, 4u << 20);
  ASSERT_EQ(s->Read(buf.data(), 5 << 20, &got), S_OK);
  EXPECT_EQ(got, 1u << 20);
  EXPECT_EQ(s->GetSize(nullptr), E_INVALIDARG);
  uint64_t base = 9, pos = 9, size = 9;
  ASSERT_EQ(s->GetStreamInfo(&base, &pos, &size), S_OK);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(pos, 5u << 20);
  EXPECT_EQ(size, 5u << 20);
  EXPECT_EQ(s->Seek(0, 3, nullptr), STG_E_INVALIDFUNCTION);
  uint32_t wrote = 0;
  EXPECT_EQ(s->Write("x", 1, &wrote), static_cast<HRESULT>(0x80070005)) << "open for reading only";
  EXPECT_EQ(s->Open(u"", nullptr), E_INVALIDARG);
  s->Release();

  // Volumes: the list keeps the names the handler holds, a released one leaves it.
  jxtest::WriteFile(dir + "/a.001", "one");
  jxtest::WriteFile(dir + "/a.002", "two");
  jxtest::WriteFile(dir + "/a.003", "three");
  auto* cb = new NQV7Z::COpenCallbackImp();
  ASSERT_EQ(cb->Init(jxtest::WinPath(dir + "/a.001").c_str()), S_OK);
  sz::IInStream* v2 = nullptr;
  sz::IInStream* v3 = nullptr;
  ASSERT_EQ(cb->GetStream(u"a.002", &v2), S_OK);
  ASSERT_EQ(cb->GetStream(u"a.003", &v3), S_OK);
  sz::IInStream* v4 = nullptr;
  EXPECT_EQ(cb->GetStream(u"a.004", &v4), S_FALSE);
  EXPECT_EQ(cb->GetStream(u"A.002", &v4), S_FALSE);  // names are exact
  ASSERT_EQ(cb->fileNames.size(), 2u);
  EXPECT_EQ(cb->totalSize, 8u);
  // A volume that exists but cannot be opened: its error as an HRESULT, nothing listed.
  jxtest::WriteFile(dir + "/a.005", "five");
  HANDLE locked = CreateFileW(jxtest::WinPath(dir + "/a.005").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  sz::IInStream* v5 = nullptr;
  EXPECT_EQ(cb->GetStream(u"a.005", &v5), static_cast<HRESULT>(0x80070020));  // sharing violation
  EXPECT_EQ(v5, nullptr);
  CloseHandle(locked);
  EXPECT_EQ(cb->fileNames.size(), 2u);
  v2->Release();
  ASSERT_EQ(cb->fileNames.size(), 1u);
  EXPECT_EQ(cb->fileNames[0], u"a.003");
  cb->AddRef();
  cb->Release();
  v3->Release();
  EXPECT_TRUE(cb->fileNames.empty());
  cb->Release();
}

TEST(ArchiveRead, VolumeListAndTotalOfAQuzSet) {
  Source s = MakeSource();
  ASSERT_EQ(Shell("cd " + Quote(s.dir + "/src") + " && " + Quote(Jx7z()) + " a -tquz ../v.quz big.txt -v 1m -md=16"), 0);
  Module m(NQV7Z::kKindQuz, true);
  ASSERT_EQ(m.Open(s.dir + "/v.part1.quz"), S_OK);
  const auto& paths = m.object->VolumePaths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(archive_test::Slashed(paths[0]).substr(2), s.dir + "/v.part1.quz");
  ULONGLONG total = 0;
  for (size_t i = 1; i < paths.size(); ++i) {
    std::string p = archive_test::Slashed(paths[i]).substr(2);
    EXPECT_EQ(p, s.dir + "/v.part" + std::to_string(i + 1) + ".quz");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    total += st.st_size;
  }
  EXPECT_EQ(m.object->VolumesSize(), total) << "further volumes only";
}

// A set with a part cut short lists only what the other parts hold: it is not mounted, so no
// drive shows a tree with files missing (and nothing is written back without them).
TEST(ArchiveRead, QuzSetWithAPartCutShortIsNotMounted) {
  Source s = MakeSource();
  ASSERT_EQ(Shell("cd " + Quote(s.dir + "/src") + " && " + Quote(Jx7z()) + " a -tquz ../v.quz big.txt small.txt -v 1m -md=16"), 0);
  ASSERT_EQ(truncate((s.dir + "/v.part2.quz").c_str(), 9000), 0);
  Module mounted(NQV7Z::kKindQuz, true);
  EXPECT_NE(mounted.Open(s.dir + "/v.part1.quz"), S_OK);
  Module listed(NQV7Z::kKindQuz, false);
  EXPECT_EQ(listed.Open(s.dir + "/v.part1.quz"), S_OK);
}

// The two-level open of the open routine: one format opens the top level only, two open it with
// the last one, three or more are not done.
TEST(ArchiveRead, OpenRoutineFormatCounts) {
  Source s = MakeSource();
  ASSERT_EQ(Shell("cd " + Quote(s.dir + "/src") + " && " + Quote(Jx7z()) + " a -tquz ../one.quz big.txt"), 0);
  sevenzip::kit::Codecs codecs;
  ASSERT_EQ(codecs.Load(jxtest::WinPath(jxtest::DistDir() + "/7z.dll").c_str()), S_OK);
  const int quz = codecs.FindFormat(u"Quz"), zip = codecs.FindFormat(u"Zip");
  ASSERT_GE(quz, 0);
  ASSERT_GE(zip, 0);
  const std::u16string path = jxtest::WinPath(s.dir + "/one.quz");
  sevenzip::kit::ArchiveLink link;
  std::vector<std::u16string> volumes;
  ULONGLONG size = 0;
  EXPECT_EQ(NQV7Z::OpenArchiveLinkEx(codecs, {zip, zip, quz}, path.c_str(), link, &volumes, &size, nullptr), E_NOTIMPL);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(NQV7Z::OpenArchiveLinkEx(codecs, {zip, quz}, path.c_str(), link, &volumes, &size, nullptr), S_OK);
  EXPECT_EQ(link.levels.size(), 1u);
  link.Close();
  EXPECT_EQ(NQV7Z::OpenArchiveLinkEx(codecs, {quz}, path.c_str(), link, &volumes, &size, nullptr), S_OK);
  EXPECT_EQ(link.levels.size(), 1u);
  ASSERT_EQ(volumes.size(), 1u);
  link.Close();
}

TEST(ArchiveRead, QueryCloseTable) {
  Source s = MakeSource();
  ASSERT_EQ(Shell("cd " + Quote(s.dir + "/src") + " && zip -q ../a.zip small.txt && " + Quote(Jx7z()) +
                  " a -tquz ../a.quz small.txt && cp ../a.quz ../ro.quz && chmod 444 ../ro.quz"),
            0);
  struct Row {
    const char* label;
    ULONG kind;
    const char* archive;
    bool change;
    const char* expectCall;  // "" for none
  } rows[] = {
      {"unchanged", NQV7Z::kKindQuz, "a.quz", false, ""},
      {"zip changed", NQV7Z::kKindZip, "a.zip", true, "ReportSaveResult(3)"},
      {"quz changed", NQV7Z::kKindQuz, "a.quz", true, "AskSaveOnUnmount"},
      {"read-only quz changed", NQV7Z::kKindQuz, "ro.quz", true, "ReportSaveResult(2)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Module m(r.kind, true);
    ASSERT_EQ(m.Open(s.dir + "/" + r.archive), S_OK);
    if (r.change) {
      ASSERT_EQ(m.object->Store().Write(0, 0, "x", 1), S_OK);
    }
    m.host.calls.clear();
    EXPECT_EQ(m.object->QueryClose(), S_OK);
    if (*r.expectCall) {
      EXPECT_TRUE(m.host.Called(r.expectCall));
    } else {
      EXPECT_TRUE(m.host.calls.empty());
    }
  }
}

}  // namespace
}  // namespace archive_module_test
