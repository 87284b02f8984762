// The Quz handler's reading side as the archive-handler protocol sees it: open callbacks,
// property tables, the order and results of Extract, and volume sets with a part missing or
// cut short (through jx7z and through the handler).
#include "archive_test_util.h"

#include <jxobject.h>
#include <quzformat.h>
#include <sevenzip_expand.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace archive_test;
namespace kit = sevenzip::kit;
using win::HRESULT;

namespace quz_reader_rules_test {
namespace {

// Runs the bitwise reflected CRC-32 over s, starting from crc so calls can be chained; the
// database CRC at header offset 52 stores this raw register, while the header CRC at offset 12
// stores its inversion, as NoFittingCoderChainEndsExtract writes them.
uint32_t Crc32(const std::string& s, uint32_t crc = 0xFFFFFFFF) {
  for (unsigned char c : s) {
    crc ^= c;
    // Subtracting the low bit from zero gives an all-ones mask when it is set and zero when it is
    // not, so the polynomial is XORed in only for odd registers.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;  // the register, without the final inversion
}

// Reads 4 bytes at `at` in host byte order; `at` + 4 must not exceed s.size().
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  memcpy(&v, s.data() + at, 4);
  return v;
}
uint64_t Get64(const std::string& s, size_t at) {
  uint64_t v = 0;
  memcpy(&v, s.data() + at, 8);
  return v;
}
// Overwrites bytes in place in host byte order; the string must already be long enough, as the
// preset sizes in OneEntryArchive make it.
void Put32(std::string* s, size_t at, uint32_t v) { memcpy(&(*s)[at], &v, 4); }
void Put64(std::string* s, size_t at, uint64_t v) { memcpy(&(*s)[at], &v, 8); }

// Fixed bytes from a linear congruential generator, one byte per step from the top 8 bits of the
// state: for seed 1 the first state is 1103527590 (0x41C67EA6), giving byte 0x41. Equal seeds give
// equal data, so extracted files can be compared with files_ exactly.
std::string Random(size_t n, uint32_t seed) {
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return data;
}

// Open callback with the volume callback and the extension: records what the handler tells it.
class OpenCb final : public sz::IArchiveOpenCallback,
                     public sz::IArchiveOpenVolumeCallback,
                     public sz::IExpandOpenCallback,
                     public jx::ObjectBase {
 public:
  // dir_ is the folder GetStream looks in for neighbouring volumes; name_ is what the Name
  // property reports as the opened file.
  OpenCb(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    // With volumes false the volume row carries a null IID; that is how OpenNeedsItsCallbacks
    // builds its "no volume callback" row.
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveOpenCallback, static_cast<sz::IArchiveOpenCallback*>(this)},
         {volumes ? &sz::IID_IArchiveOpenVolumeCallback : nullptr, static_cast<sz::IArchiveOpenVolumeCallback*>(this)},
         {&sz::IID_IExpandOpenCallback, static_cast<sz::IExpandOpenCallback*>(this)}}, jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  // Volume callback: the opened file's name and its neighbours in the same folder.
  HRESULT GetProperty(sz::PROPID id, win::PROPVARIANT* v) override {
    // Every property other than Name is answered with S_OK and an empty value.
    win::PropVariantInit(v);
    if (id != sz::kpid::Name) return win::S_OK;
    // nameIsText false answers Name with a number instead of a string; OpenNeedsItsCallbacks
    // expects Open to give S_FALSE for that.
    if (!nameIsText) {
      v->vt = win::VT_UI4;
      v->ulVal = 7;
      return win::S_OK;
    }
    v->vt = win::VT_BSTR;
    v->bstrVal = win::SysAllocString(win::Utf8ToUtf16(name_).c_str());
    return win::S_OK;
  }
  HRESULT GetStream(const char16_t* name, sz::IInStream** stream) override {
    *stream = nullptr;
    // Each requested name is logged in asked before the existence check, so requests for missing
    // parts are recorded too.
    std::string path = dir_ + "/" + win::Utf16ToUtf8(name);
    asked.push_back(win::Utf16ToUtf8(name));
    // A missing neighbour is S_FALSE with *stream left null, not an error code.
    if (access(path.c_str(), F_OK) != 0) return win::S_FALSE;
    return kit::CreateInFileStream(SystemPath(path).c_str(), stream);
  }
  // Extension.
  HRESULT GetArchiveFileSize(uint32_t*) override { return win::S_FALSE; }
  int32_t GetExecutablePrefixFlag() override { return 0; }
  HRESULT SetExtraBlock(const void*, uint32_t) override { return win::S_OK; }
  // Every call is appended, so both how often and with what value the source was reported can be
  // checked: a volume set gives {1}, a single archive gives none.
  HRESULT SetRemoteSource(uint32_t isRemote) override {
    remote.push_back(isRemote);
    return win::S_OK;
  }
  HRESULT GetCacheFileName(char16_t*, uint32_t, uint32_t*) override { return win::S_FALSE; }
  // Counts the calls and checks the preset of 1 on entry; with mountMode -1 the preset stays and
  // S_FALSE is returned, otherwise mountMode overwrites it (0 keeps pieces, 1 drops them).
  HRESULT GetMountMode(uint32_t* mode) override {
    ++modeAsked;
    EXPECT_EQ(*mode, 1u);  // preset: drop the pieces
    if (mountMode < 0) return win::S_FALSE;
    *mode = static_cast<uint32_t>(mountMode);
    return win::S_OK;
  }
  HRESULT ReportOpenError(HRESULT) override { return win::S_OK; }

  // Switches set before Open and records read after it; the test rows drive the callback only
  // through these fields.
  bool volumes = true;
  bool nameIsText = true;
  int mountMode = -1;  // -1: leaves the answer alone
  std::vector<uint32_t> remote;
  int modeAsked = 0;
  std::vector<std::string> asked;

 private:
  // The private destructor means instances cannot be destroyed directly; they are made with
  // jx::NewObject and ended with Release.
  ~OpenCb() = default;
  std::string dir_, name_;
};

// Extraction callback that records every call; the stream of `noStream` items is withheld.
class RecordingExtract final : public sz::IArchiveExtractCallback,
                               public sz::ICryptoGetTextPassword,
                               public jx::ObjectBase {
 public:
  // The password handed out by CryptoGetTextPassword; empty by default.
  explicit RecordingExtract(std::u16string password = u"") : password_(std::move(password)) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveExtractCallback, static_cast<sz::IArchiveExtractCallback*>(this)},
         {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t t) override {
    total = t;
    return win::S_OK;
  }
  HRESULT SetCompleted(const uint64_t* c) override {
    // A null completed value is recorded as UINT64_MAX so the call still shows in the sequence.
    completed.push_back(c ? *c : UINT64_MAX);
    return win::S_OK;
  }
  HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** stream, int32_t mode) override {
    // current_ is what ties PrepareOperation and SetOperationResult to an item, so those records
    // are right only if GetStream, PrepareOperation and SetOperationResult come item by item.
    current_ = index;
    // streams logs every index asked for, in order, with or without a stream; a stream into
    // data[index] is given only in extract mode and only for indexes not in noStream, while test
    // mode always gets null.
    streams.push_back(index);
    *stream = mode == sz::extract::kExtract && !noStream.count(index) ? jx::NewObject<StringOutStream>(&data[index]) : nullptr;
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t mode) override {
    prepared[current_] = mode;
    return win::S_OK;
  }
  HRESULT SetOperationResult(int32_t r) override {
    results[current_] = r;
    return win::S_OK;
  }
  HRESULT CryptoGetTextPassword(win::BSTR* p) override {
    *p = win::SysAllocString(password_.c_str());
    return win::S_OK;
  }

  // Indexes for which GetStream returns a null stream even when extracting.
  std::set<uint32_t> noStream;
  uint64_t total = 0;
  std::vector<uint64_t> completed;
  std::vector<uint32_t> streams;
  // Keyed by item index; an index the handler never reported has no entry.
  std::map<uint32_t, int32_t> prepared, results;
  // An entry is created when a stream is handed out and is filled by that StringOutStream.
  std::map<uint32_t, std::string> data;

 private:
  ~RecordingExtract() = default;
  std::u16string password_;
  uint32_t current_ = 0;
};

// Owns one PROPVARIANT, initialised empty on construction and cleared on destruction, so strings
// returned by GetProperty are freed when the Prop goes out of scope.
struct Prop {
  win::PROPVARIANT v;
  Prop() { win::PropVariantInit(&v); }
  ~Prop() { win::PropVariantClear(&v); }
};

class QuzReaderRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loads the module at DllPath through the kit and looks up the Quz handler's index; every open
    // below uses format_.
    ASSERT_EQ(codecs_.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    format_ = codecs_.FindFormat(u"Quz");
    ASSERT_GE(format_, 0);
    work_ = jxtest::MakeTempDir("quzrules");
  }

  // Three files of incompressible data in src/, as jx7z stores them (options: -m..., -v...).
  void WriteSources() {
    // Files are 15000 bytes each with seeds 11, 12 and 13, so files_[f] matches src/f<f>; stored,
    // the three make 45000 bytes, enough for at least three 20000-byte volumes.
    CommandOutput("mkdir -p " + Quote(work_ + "/src"));
    for (int f = 0; f < 3; ++f) {
      files_.push_back(Random(15000, 11 + f));
      ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/f" + std::to_string(f), files_.back()));
    }
  }
  void Jx7zAdd(const std::string& archive, const std::string& options) {
    int code = -1;
    // Runs jx7z from work_ with the relative path src, so stored paths begin with src/; log holds
    // stdout and stderr for the failure message.
    std::string log = CommandOutput("cd " + Quote(work_) + " && " + Quote(Jx7z()) + " a -tquz " + options + " " +
                                 Quote(work_ + "/" + archive) + " src 2>&1",
                             &code);
    ASSERT_EQ(code, 0) << log;
  }

  // Opens work_/name straight through the handler.
  HRESULT OpenHandler(const std::string& name, OpenCb* cb, win::ComPtr<sz::IInArchive>* in) {
    // Only Open's result is returned; failures creating the handler or the stream are flagged but
    // do not stop the caller.
    EXPECT_EQ(codecs_.CreateInArchive(format_, in->put()), win::S_OK);
    sz::IInStream* stream = nullptr;
    EXPECT_EQ(kit::CreateInFileStream(SystemPath(work_ + "/" + name).c_str(), &stream), win::S_OK);
    HRESULT hr = (*in)->Open(stream, nullptr, cb);
    // The test's own reference to the file stream is dropped right after Open.
    stream->Release();
    return hr;
  }

  kit::Codecs codecs_;
  int format_ = -1;
  std::string work_;
  std::vector<std::string> files_;
};

// ---- volume sets with a part missing or cut short ---------------------------------------------------

TEST_F(QuzReaderRules, SetWithAPartMissingOrCutShortFailsTestAndExtract) {
  WriteSources();
  Jx7zAdd("v.quz", "-mx=0 -v20000");
  // Collects v.part1.quz, v.part2.quz and so on, up to the first number with no file.
  std::vector<std::string> parts;
  for (int k = 1; access((work_ + "/v.part" + std::to_string(k) + ".quz").c_str(), F_OK) == 0; ++k)
    parts.push_back("v.part" + std::to_string(k) + ".quz");
  ASSERT_GE(parts.size(), 3u);
  // An undamaged copy of the set, copied back before each row so each row's damage applies to a
  // whole set.
  const std::string saved = work_ + "/saved";
  CommandOutput("mkdir -p " + Quote(saved) + " && cp " + Quote(work_) + "/v.part*.quz " + Quote(saved));

  struct Row {
    const char* label;
    const char* damage;  // shell command run in the folder of the set
    int from;            // part opened, from 1
    int code;            // exit code of t and x
    const char* says;    // stderr must name this
  };
  // "part 1 missing" opens part 2 because part 1 is gone; the second cut-short row opens part 3 to
  // show the damage is found whichever part is opened.
  const Row rows[] = {
      {"whole set", "true", 1, 0, ""},
      {"part 2 cut to 9000 bytes", "truncate -s 9000 v.part2.quz", 1, 1, "damaged: v.part2.quz"},
      {"part 2 cut to 9000 bytes, opened from the last", "truncate -s 9000 v.part2.quz", 3, 1, "damaged: v.part2.quz"},
      {"part 2 cut into its header", "truncate -s 40 v.part2.quz", 1, 1, "damaged: v.part2.quz"},
      {"part 2 missing", "rm v.part2.quz", 1, 1, "Missing volume: v.part2.quz"},
      {"part 1 missing", "rm v.part1.quz", 2, 1, "Missing volume: v.part1.quz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CommandOutput("cp " + Quote(saved) + "/v.part*.quz " + Quote(work_));
    ASSERT_EQ(Shell("cd " + Quote(work_) + " && " + row.damage), 0);
    const std::string opened = Quote(work_ + "/v.part" + std::to_string(row.from) + ".quz");
    int code = -1;
    // t and x run on the same damaged set; both must exit with row.code, and t's output must
    // contain row.says.
    std::string log = CommandOutput(Quote(Jx7z()) + " t " + opened + " 2>&1", &code);
    EXPECT_EQ(code, row.code) << log;
    EXPECT_NE(log.find(row.says), std::string::npos) << log;
    const std::string out = work_ + "/out";
    // Clears what the previous row extracted.
    CommandOutput("rm -rf " + Quote(out));
    log = CommandOutput(Quote(Jx7z()) + " x -o" + Quote(out) + " " + opened + " 2>&1", &code);
    EXPECT_EQ(code, row.code) << log;
    // What is extracted is whole; nothing half-written is left.
    std::map<std::string, std::string> got;
    // Directories come back with bytes "/" and are skipped; every file must be one of src/f0 to
    // src/f2 with exactly its bytes, path[5] being its digit.
    ReadTree(out, "", &got);
    for (const auto& [path, bytes] : got) {
      if (bytes == "/") continue;
      ASSERT_EQ(path.rfind("src/f", 0), 0u) << path;
      EXPECT_TRUE(bytes == files_[path[5] - '0']) << path;
    }
    if (row.code == 0) {
      // A whole set yields src plus its three files.
      EXPECT_EQ(got.size(), 4u);
    }
  }
}

// Slots 6 and 8 of the extension: the set is reported as not a local single file, and the
// host's answer decides whether pieces of files whose other pieces are missing stay listed.
TEST_F(QuzReaderRules, VolumeSetOpenTellsTheHostAndAsksAboutPieces) {
  WriteSources();
  Jx7zAdd("v.quz", "-mx=0 -v20000");
  // Without part 3, files whose data runs on into that part remain only as pieces.
  ASSERT_EQ(Shell("rm " + Quote(work_ + "/v.part3.quz")), 0);
  struct Row {
    const char* label;
    int answer;  // -1: the host leaves the preset answer
    bool kept;
  };
  // -1 leaves the handler's preset of 1 in place, so it behaves like dropping.
  const Row rows[] = {{"host keeps pieces", 0, true}, {"host drops pieces", 1, false}, {"no answer", -1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto* cb = jx::NewObject<OpenCb>(work_, "v.part1.quz");
    cb->mountMode = row.answer;
    win::ComPtr<sz::IInArchive> in;
    ASSERT_EQ(OpenHandler("v.part1.quz", cb, &in), win::S_OK);
    // A set is reported as remote exactly once, and the mount mode is asked exactly once per open.
    EXPECT_EQ(cb->remote, std::vector<uint32_t>{1});
    EXPECT_EQ(cb->modeAsked, 1);
    uint32_t n = 0, pieces = 0;
    ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
    for (uint32_t i = 0; i < n; ++i) {
      Prop after;
      ASSERT_EQ(in->GetProperty(i, sz::kpid::SplitAfter, &after.v), win::S_OK);
      ASSERT_EQ(after.v.vt, win::VT_BOOL);
      // Only items split after this part count as pieces; each one must report a pack size of 0.
      if (!after.v.boolVal) continue;
      ++pieces;
      Prop packed;
      ASSERT_EQ(in->GetProperty(i, sz::kpid::PackSize, &packed.v), win::S_OK);
      EXPECT_EQ(packed.v.uhVal.QuadPart, 0u);
    }
    EXPECT_EQ(pieces > 0, row.kept);
    Prop flags;
    ASSERT_EQ(in->GetArchiveProperty(sz::kpid::ErrorFlags, &flags.v), win::S_OK);
    ASSERT_EQ(flags.v.vt, win::VT_UI4);
    // The missing part shows as UnexpectedEnd in the error flags whether pieces are kept or
    // dropped.
    EXPECT_EQ(flags.v.ulVal, sz::arc_error::UnexpectedEnd);

    // A kept piece is listed but never extracted.
    auto* ex = jx::NewObject<RecordingExtract>();
    // Testing all items: every index the handler asks a stream for must be a non-piece that tests
    // OK, and the count check below shows that every piece was skipped.
    ASSERT_EQ(in->Extract(nullptr, 0xFFFFFFFF, 1, ex), win::S_OK);
    for (uint32_t i : ex->streams) {
      Prop after;
      in->GetProperty(i, sz::kpid::SplitAfter, &after.v);
      EXPECT_FALSE(after.v.boolVal) << i;
      EXPECT_EQ(ex->results[i], sz::extract::kOK) << i;
    }
    EXPECT_EQ(ex->streams.size(), n - pieces);
    ex->Release();
    in->Close();
    cb->Release();
  }

  // A whole set says nothing is missing.
  Jx7zAdd("w.quz", "-mx=0 -v20000");
  // Opened from part 2 rather than part 1, a whole set still lists all four items and reports no
  // error.
  auto* cb = jx::NewObject<OpenCb>(work_, "w.part2.quz");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(OpenHandler("w.part2.quz", cb, &in), win::S_OK);
  uint32_t n = 0;
  ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
  EXPECT_EQ(n, 4u);
  Prop flags, error;
  ASSERT_EQ(in->GetArchiveProperty(sz::kpid::ErrorFlags, &flags.v), win::S_OK);
  EXPECT_EQ(flags.v.vt, win::VT_EMPTY);
  ASSERT_EQ(in->GetArchiveProperty(sz::kpid::Error, &error.v), win::S_OK);
  EXPECT_EQ(error.v.vt, win::VT_EMPTY);
  in->Close();
  cb->Release();
}

TEST_F(QuzReaderRules, OpenNeedsItsCallbacks) {
  WriteSources();
  Jx7zAdd("one.quz", "");
  Jx7zAdd("v.quz", "-mx=0 -v20000");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(codecs_.CreateInArchive(format_, in.put()), win::S_OK);
  sz::IInStream* stream = nullptr;
  ASSERT_EQ(kit::CreateInFileStream(SystemPath(work_ + "/one.quz").c_str(), &stream), win::S_OK);
  // Open with no callback is refused and leaves the handler empty; n starts at 99 to show
  // GetNumberOfItems really wrote 0.
  EXPECT_EQ(in->Open(stream, nullptr, nullptr), win::E_INVALIDARG);
  uint32_t n = 99;
  EXPECT_EQ(in->GetNumberOfItems(&n), win::S_OK);
  EXPECT_EQ(n, 0u);
  stream->Release();

  struct Row {
    const char* label;
    bool volumes, nameIsText;
    HRESULT expect;
  };
  // Each row opens the three-part set: without the volume interface Open gives E_INVALIDARG, a
  // Name that is not a string gives S_FALSE, and only both together give S_OK.
  const Row rows[] = {
      {"no volume callback", false, true, win::E_INVALIDARG},
      {"name that is not text", true, false, win::S_FALSE},
      {"both", true, true, win::S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto* cb = jx::NewObject<OpenCb>(work_, "v.part1.quz");
    cb->volumes = row.volumes;
    cb->nameIsText = row.nameIsText;
    win::ComPtr<sz::IInArchive> set;
    EXPECT_EQ(OpenHandler("v.part1.quz", cb, &set), row.expect);
    cb->Release();
  }
}

// ---- property tables --------------------------------------------------------------------------------

TEST_F(QuzReaderRules, PropertyTables) {
  WriteSources();
  // An empty file and an empty folder join the three data files, making six items with src.
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/empty", ""));
  CommandOutput("mkdir -p " + Quote(work_ + "/src/sub"));
  Jx7zAdd("a.quz", "-md=15");
  auto* cb = jx::NewObject<OpenCb>(work_, "a.quz");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(OpenHandler("a.quz", cb, &in), win::S_OK);
  EXPECT_TRUE(cb->remote.empty());  // a single archive says nothing of its source
  // A single archive never asks for the mount mode.
  EXPECT_EQ(cb->modeAsked, 0);

  struct Listed {
    sz::PROPID id;
    win::VARTYPE type;
  };
  // The expected order of the item property rows; they are checked by index, so any change in the
  // handler's table order fails here.
  const Listed items[] = {
      {sz::kpid::Path, win::VT_BSTR},         {sz::kpid::Size, win::VT_UI8},
      {sz::kpid::PackSize, win::VT_UI8},      {sz::kpid::MTime, win::VT_FILETIME},
      {sz::kpid::CTime, win::VT_FILETIME},    {sz::kpid::ATime, win::VT_FILETIME},
      {sz::kpid::Attrib, win::VT_UI4},        {sz::kpid::QuzChunkSize, win::VT_UI4},
      {sz::kpid::Encrypted, win::VT_BOOL},    {sz::kpid::SplitBefore, win::VT_BOOL},
      {sz::kpid::SplitAfter, win::VT_BOOL},
  };
  const Listed archive[] = {
      {sz::kpid::Method, win::VT_BSTR}, {sz::kpid::Solid, win::VT_BOOL}, {sz::kpid::NumBlocks, win::VT_UI4}};
  // Listed: each row by index, then E_INVALIDARG one past the end.
  auto expect_listed = [](const Listed* rows, uint32_t count, auto&& info) {
    // Runs to count inclusive so that the index one past the end is probed too.
    for (uint32_t i = 0; i <= count; ++i) {
      win::BSTR name = nullptr;
      sz::PROPID id = 0;
      win::VARTYPE type = 0;
      HRESULT hr = info(i, &name, &id, &type);
      if (i == count) {
        EXPECT_EQ(hr, win::E_INVALIDARG);
        continue;
      }
      ASSERT_EQ(hr, win::S_OK);
      EXPECT_EQ(id, rows[i].id) << i;
      EXPECT_EQ(type, rows[i].type) << i;
    }
  };
  uint32_t count = 0;
  ASSERT_EQ(in->GetNumberOfProperties(&count), win::S_OK);
  ASSERT_EQ(count, std::size(items));
  expect_listed(items, count, [&](uint32_t i, win::BSTR* n, sz::PROPID* id, win::VARTYPE* t) {
    return in->GetPropertyInfo(i, n, id, t);
  });
  ASSERT_EQ(in->GetNumberOfArchiveProperties(&count), win::S_OK);
  ASSERT_EQ(count, std::size(archive));
  expect_listed(archive, count, [&](uint32_t i, win::BSTR* n, sz::PROPID* id, win::VARTYPE* t) {
    return in->GetArchivePropertyInfo(i, n, id, t);
  });

  // The three data files are packed together into one solid block.
  Prop solid, blocks;
  ASSERT_EQ(in->GetArchiveProperty(sz::kpid::Solid, &solid.v), win::S_OK);
  EXPECT_EQ(solid.v.vt, win::VT_BOOL);
  EXPECT_TRUE(solid.v.boolVal);
  ASSERT_EQ(in->GetArchiveProperty(sz::kpid::NumBlocks, &blocks.v), win::S_OK);
  EXPECT_EQ(blocks.v.ulVal, 1u);

  // Items: anti always false; a block for items with data; the packed stream of the block on
  // its first item only, the packed bytes of all its items.
  uint32_t n = 0;
  ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
  ASSERT_EQ(n, 6u);  // src, src/sub, three files, one empty
  int first = -1;
  uint64_t packed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    Prop anti, block, size, pack, stream0, stream1, split;
    ASSERT_EQ(in->GetProperty(i, sz::kpid::IsAnti, &anti.v), win::S_OK);
    EXPECT_EQ(anti.v.vt, win::VT_BOOL);
    EXPECT_FALSE(anti.v.boolVal);
    ASSERT_EQ(in->GetProperty(i, sz::kpid::SplitBefore, &split.v), win::S_OK);
    EXPECT_EQ(split.v.vt, win::VT_BOOL);
    in->GetProperty(i, sz::kpid::Size, &size.v);
    in->GetProperty(i, sz::kpid::PackSize, &pack.v);
    ASSERT_EQ(in->GetProperty(i, sz::kpid::Block, &block.v), win::S_OK);
    // Items with data are those with a UI8 size above zero; the empty file and the folders must
    // have no block.
    bool data = size.v.vt == win::VT_UI8 && size.v.uhVal.QuadPart > 0;
    if (data) {
      EXPECT_EQ(block.v.vt, win::VT_UI4);
      EXPECT_EQ(block.v.ulVal, 0u);
      // Sums the pack sizes of the data items, to compare later with property 0x10000 of the first
      // one.
      packed += pack.v.uhVal.QuadPart;
      if (first < 0) first = static_cast<int>(i);
    } else {
      EXPECT_EQ(block.v.vt, win::VT_EMPTY);
    }
    // Property 0x10000 is set only on the first data item; 0x10001 is never set in this archive of
    // one block.
    ASSERT_EQ(in->GetProperty(i, 0x10000, &stream0.v), win::S_OK);
    EXPECT_EQ(stream0.v.vt, static_cast<int>(i) == first ? win::VT_UI8 : win::VT_EMPTY);
    ASSERT_EQ(in->GetProperty(i, 0x10001, &stream1.v), win::S_OK);
    EXPECT_EQ(stream1.v.vt, win::VT_EMPTY);
  }
  ASSERT_GE(first, 0);
  Prop stream0;
  in->GetProperty(static_cast<uint32_t>(first), 0x10000, &stream0.v);
  // The block's packed stream size equals the sum of its items' pack sizes.
  EXPECT_EQ(stream0.v.uhVal.QuadPart, packed);
  in->Close();
  cb->Release();

  // One item is not solid.
  CommandOutput("rm -rf " + Quote(work_ + "/src") + " && mkdir " + Quote(work_ + "/src"));
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/only", "x"));
  int code = -1;
  // Added from inside src with a single file: one item, for which Solid must be false.
  CommandOutput("cd " + Quote(work_ + "/src") + " && " + Quote(Jx7z()) + " a -tquz ../b.quz only", &code);
  ASSERT_EQ(code, 0);
  cb = jx::NewObject<OpenCb>(work_, "b.quz");
  ASSERT_EQ(OpenHandler("b.quz", cb, &in), win::S_OK);
  Prop single;
  ASSERT_EQ(in->GetArchiveProperty(sz::kpid::Solid, &single.v), win::S_OK);
  EXPECT_EQ(single.v.vt, win::VT_BOOL);
  EXPECT_FALSE(single.v.boolVal);
  in->Close();
  cb->Release();
}

// A hand-made archive (version 4, stored database) with one entry of the given name.
std::string OneEntryArchive(const std::u16string& name) {
  // Two 82-byte records, root then entry; the entry's name follows them as little-endian UTF-16
  // pairs. These offsets match the ones read back in NoFittingCoderChainEndsExtract.
  std::string root(82, '\0'), entry(82, '\0');
  Put32(&root, 74, 1);             // one child
  Put32(&entry, 38, 0x20);         // a file
  // Name length in UTF-16 units, not bytes; the empty name gives 0, and then no name bytes follow.
  Put32(&entry, 78, static_cast<uint32_t>(name.size()));
  std::string db = root + entry;
  for (char16_t c : name) db += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  // 80-byte header; the database position 80 points at the 4-byte size prefix in pre, and the
  // database itself starts 4 bytes later, which is why the other test reads from dbPos + 4.
  std::string h(80, '\0');
  memcpy(&h[0], "QUZ", 3);
  h[10] = 4;
  Put64(&h, 40, 80);  // the database right behind the header
  Put32(&h, 48, static_cast<uint32_t>(db.size()));
  // The CRC covers the database without its size prefix and is the raw register.
  Put32(&h, 52, Crc32(db));
  h[56] = 2;  // stored
  Put64(&h, 64, UINT64_MAX);
  Put32(&h, 76, 0xFFFFFFFF);
  std::string pre(4, '\0');
  Put32(&pre, 0, static_cast<uint32_t>(db.size()));
  return h + pre + db;
}

// An entry with an empty name has a Path property with no value, not an empty string.
TEST_F(QuzReaderRules, AnEmptyNameIsNoValue) {
  const struct {
    std::u16string name;
    bool value;
  } rows[] = {{u"", false}, {u"a", true}};
  for (const auto& row : rows) {
    ASSERT_TRUE(jxtest::WriteFile(work_ + "/e.quz", OneEntryArchive(row.name)));
    auto* cb = jx::NewObject<OpenCb>(work_, "e.quz");
    win::ComPtr<sz::IInArchive> in;
    ASSERT_EQ(OpenHandler("e.quz", cb, &in), win::S_OK);
    uint32_t n = 0;
    ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
    ASSERT_EQ(n, 1u);
    Prop path;
    ASSERT_EQ(in->GetProperty(0, sz::kpid::Path, &path.v), win::S_OK);
    EXPECT_EQ(path.v.vt, row.value ? win::VT_BSTR : win::VT_EMPTY);
    in->Close();
    cb->Release();
  }
}

// ---- Extract ----------------------------------------------------------------------------------------

// Progress: per chunk and counted over all items when testing; none when extracting.
TEST_F(QuzReaderRules, ProgressOnlyWhileTesting) {
  CommandOutput("mkdir -p " + Quote(work_ + "/src"));
  // 100000 and 10 bytes, so the total to report is 100010.
  const std::string big = Random(100000, 5), small = Random(10, 6);
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/big", big));
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/small", small));
  Jx7zAdd("q.quz", "-mx=1 -md=15");
  auto* cb = jx::NewObject<OpenCb>(work_, "q.quz");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(OpenHandler("q.quz", cb, &in), win::S_OK);
  uint32_t n = 0;
  ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
  ASSERT_EQ(n, 3u);  // src/big, src/small, src
  for (int testMode : {1, 0}) {
    SCOPED_TRACE(testMode);
    auto* ex = jx::NewObject<RecordingExtract>();
    // Test mode first, then extraction, on the same open handler.
    ASSERT_EQ(in->Extract(nullptr, 0xFFFFFFFF, testMode, ex), win::S_OK);
    EXPECT_EQ(ex->total, big.size() + small.size());
    if (testMode) {
      // While testing, progress moves through big in steps of 32768, then reports 100000 at its
      // end and 100010 after small; extraction calls SetTotal but never SetCompleted.
      const std::vector<uint64_t> expect = {32768, 65536, 98304, 100000, 100010};
      EXPECT_EQ(ex->completed, expect);
    } else {
      EXPECT_TRUE(ex->completed.empty());
      // Index 0 is src/big, following the listing order noted above.
      EXPECT_TRUE(ex->data[0] == big);
    }
    ex->Release();
  }
  in->Close();
  cb->Release();
}

// An item the caller takes no stream for is still decoded, under the mode it was asked in.
TEST_F(QuzReaderRules, AnItemWithoutStreamIsDecodedAllTheSame) {
  CommandOutput("mkdir -p " + Quote(work_ + "/src"));
  const std::string a = Random(40000, 1), b = Random(40000, 2);
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/a", a));
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/src/b", b));
  Jx7zAdd("s.quz", "-mx=0 -md=15");
  std::string bytes = jxtest::ReadFile(work_ + "/s.quz");
  // With -mx=0 a's bytes lie in the file unchanged, so a 64-byte run from offset 1000 of a finds
  // them; flipping one byte keeps the layout but breaks a's CRC.
  size_t at = bytes.find(a.substr(1000, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x5A;  // stored: a's bytes, changed, decode with a CRC mismatch
  ASSERT_TRUE(jxtest::WriteFile(work_ + "/s.quz", bytes));
  auto* cb = jx::NewObject<OpenCb>(work_, "s.quz");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(OpenHandler("s.quz", cb, &in), win::S_OK);
  auto* ex = jx::NewObject<RecordingExtract>();
  // Neither item gets a stream, yet a is still prepared in extract mode and ends with a CRC error
  // while b ends OK, so both were decoded.
  ex->noStream = {0, 1};
  ASSERT_EQ(in->Extract(nullptr, 0xFFFFFFFF, 0, ex), win::S_OK);
  EXPECT_EQ(ex->prepared[0], sz::extract::kExtract);
  EXPECT_EQ(ex->results[0], sz::extract::kCRCError);
  EXPECT_EQ(ex->results[1], sz::extract::kOK);
  ex->Release();
  in->Close();
  cb->Release();
}

// An encrypted item whose bytes decode but do not match their CRC: a CRC error. A wrong
// password on stored chunks is one such case.
TEST_F(QuzReaderRules, EncryptedItemWithWrongCrcIsACrcError) {
  WriteSources();
  Jx7zAdd("e.quz", "-mx=0 -psecret");
  auto* cb = jx::NewObject<OpenCb>(work_, "e.quz");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(OpenHandler("e.quz", cb, &in), win::S_OK);
  uint32_t n = 0;
  ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
  // Each password in turn on the same open handler; each Extract gets its password from its own
  // RecordingExtract.
  for (const char16_t* password : {u"secret", u"wrong"}) {
    SCOPED_TRACE(win::Utf16ToUtf8(password));
    auto* ex = jx::NewObject<RecordingExtract>(password);
    ASSERT_EQ(in->Extract(nullptr, 0xFFFFFFFF, 1, ex), win::S_OK);
    for (uint32_t i = 0; i < n; ++i) {
      Prop dir;
      in->GetProperty(i, sz::kpid::IsDir, &dir.v);
      // Directories have no data and test OK even under the wrong password; under it, every file
      // is a CRC error.
      int32_t expect = dir.v.boolVal || std::u16string(password) == u"secret" ? sz::extract::kOK
                                                                             : sz::extract::kCRCError;
      EXPECT_EQ(ex->results[i], expect) << i;
    }
    ex->Release();
  }
  in->Close();
  cb->Release();
}

// A part's database lists an item with coder flags that no chain of the set has: Extract ends
// with S_FALSE when it comes to that item, before asking for its stream.
TEST_F(QuzReaderRules, NoFittingCoderChainEndsExtract) {
  WriteSources();
  // With 1 MB volumes everything fits in part 1, yet the archive is still a set whose part carries
  // a stored database; its version byte is 5, not the 4 of OneEntryArchive.
  Jx7zAdd("c.quz", "-mx=0 -v1m");  // one part of a set: its database is stored
  const std::string path = work_ + "/c.part1.quz";
  std::string bytes = jxtest::ReadFile(path);
  ASSERT_EQ(bytes[10], 5);
  const uint64_t dbPos = Get64(bytes, 40);
  const uint32_t dbSize = Get32(bytes, 48);
  ASSERT_EQ(bytes[56] & 3, 2);  // stored, not encrypted
  // dbPos points at the 4-byte size prefix; the database starts right after it.
  const size_t db = static_cast<size_t>(dbPos) + 4;
  // Find the entry named f1 and mark it encrypted; the set's chain comes from its last file.
  const std::string name = std::string("f\0" "1\0", 4);
  size_t rec = bytes.find(name, db);
  ASSERT_NE(rec, std::string::npos);
  rec -= 82;
  ASSERT_EQ(Get32(bytes, rec + 78), 2u);
  // Sets bit 0 at offset 36, the encrypted mark, which no coder chain of the set fits.
  bytes[rec + 36] |= 1;
  // The database CRC is refreshed first because it lies inside the 80 header bytes that the header
  // CRC covers.
  Put32(&bytes, 52, Crc32(bytes.substr(db, dbSize)));
  // The header CRC is computed with its own field set to zero and is stored inverted.
  Put32(&bytes, 12, 0);
  Put32(&bytes, 12, ~Crc32(bytes.substr(0, 80)));
  ASSERT_TRUE(jxtest::WriteFile(path, bytes));

  auto* cb = jx::NewObject<OpenCb>(work_, "c.part1.quz");
  win::ComPtr<sz::IInArchive> in;
  ASSERT_EQ(OpenHandler("c.part1.quz", cb, &in), win::S_OK);
  uint32_t n = 0, f0 = UINT32_MAX, f1 = UINT32_MAX;
  ASSERT_EQ(in->GetNumberOfItems(&n), win::S_OK);
  for (uint32_t i = 0; i < n; ++i) {
    Prop p;
    in->GetProperty(i, sz::kpid::Path, &p.v);
    if (p.v.vt == win::VT_BSTR && Slashed(p.v.bstrVal) == "src/f0") f0 = i;
    if (p.v.vt == win::VT_BSTR && Slashed(p.v.bstrVal) == "src/f1") f1 = i;
  }
  // f1 must come right after f0, so an extraction that reaches f1 has finished f0.
  ASSERT_EQ(f0 + 1, f1);
  Prop block;
  ASSERT_EQ(in->GetProperty(f1, sz::kpid::Block, &block.v), win::S_OK);
  // With no fitting chain, f1 is given no block.
  EXPECT_EQ(block.v.vt, win::VT_EMPTY);
  auto* ex = jx::NewObject<RecordingExtract>();
  // Extract stops with S_FALSE at f1 before asking for its stream: only f0's stream was requested,
  // f0 is whole, and no later item is reached.
  EXPECT_EQ(in->Extract(nullptr, 0xFFFFFFFF, 0, ex), win::S_FALSE);
  EXPECT_EQ(ex->streams, std::vector<uint32_t>{f0});
  EXPECT_EQ(ex->results[f0], sz::extract::kOK);
  EXPECT_TRUE(ex->data[f0] == files_[0]);
  ex->Release();
  in->Close();
  cb->Release();
}

}  // namespace

}  // namespace quz_reader_rules_test
