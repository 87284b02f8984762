// The Quz handler as the archive module drives it: UpdateItems with volume streams, comment,
// head room and progress from the update callback's extensions; the ranged read of a mounted
// item; the in-place change of the comment; the comment handed to the open callback.
#include "archive_test_util.h"

#include <jxobject.h>
#include <quzformat.h>
#include <sevenzip_expand.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

using namespace archive_test;
namespace kit = sevenzip::kit;
using win::HRESULT;

namespace {

// Chunk length in bytes, 1 << 15 = 32768. Tree sizes its edge files around it, and both the
// chunk-size property check and the ranged read expect it.
constexpr uint32_t kChunk = 1u << 15;

// The reference reader of the format, in the source tree (never found through __FILE__,
// which a compiler cache may make relative).
std::string VerifierPath() { return JX_QUZ_VERIFIER; }

// Two lower-case hex digits per byte, so "ab" gives "6162". An empty string gives "-", the same
// token the plain-callback test passes to the verifier where it has no comment.
std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    // Three bytes hold two digits plus the terminator. The unsigned char loop variable keeps bytes
    // above 0x7f from printing sign-extended.
    snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// Imports the verifier's Python module from the verifier's own directory and has it write the
// self-extractor head bytes to head.bin in dir, then returns those bytes. A failing command fails
// the test through EXPECT_EQ, but the file is still read.
std::string ElfHead(const std::string& dir) {
  std::string path = dir + "/head.bin";
  // The verifier's directory is everything before the last '/' of its path.
  std::string verifierDir = VerifierPath().substr(0, VerifierPath().rfind('/'));
  EXPECT_EQ(0, Shell("python3 -c \"import sys; sys.path.insert(0, '" + verifierDir +
                     "'); import quzverify; sys.stdout.buffer.write(quzverify.elf_head())\" > " + Quote(path)));
  return jxtest::ReadFile(path);
}

// One entry of a source tree. The path uses '/' and is turned into '\' both for the handler and
// for the manifest. The trees here give directories attrib 0x10. mtime is in FILETIME ticks.
struct Src {
  std::string path;  // '/' separated
  std::string data;
  bool dir = false;
  uint32_t attrib = 0x20;
  uint64_t mtime = 0;
};

// n seconds after a fixed base, counted in 100-nanosecond FILETIME ticks, so Time(2) - Time(1) =
// 10,000,000. Each entry uses its own n, so every time differs.
uint64_t Time(int n) { return 0x01D5000000000000ull + static_cast<uint64_t>(n) * 10000000ull; }

// Sizes 0, 1, C - 1, C, C + 1 and a few MiB of incompressible and compressible data.
// `randomBytes` of random data, a third of it before the mixed file's text, as long as that third.
std::vector<Src> Tree(size_t randomBytes = 3u << 20) {
  // The fixed seed makes the random bytes the same on every run, so a failure repeats.
  std::mt19937 rng(7);
  std::string random(randomBytes, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  // With the default 3 MiB, third = 1,048,576. The text then grows until it reaches at least that
  // length, so the mixed file is 3 MiB of random bytes plus at least 1 MiB of text.
  const size_t third = randomBytes / 3;
  std::string text;
  while (text.size() < third) text += "row " + std::to_string(text.size()) + " of the sample text\n";
  // Order fixes the item indexes: 0 folder, 1 empty, 2 one byte, 3 c-1, 4 c, 5 c+1, 6 mixed;
  // failStream = 4 relies on this. The 32767-, 32768- and 32769-byte files start at offsets 0, 1
  // and 2 of the random bytes.
  return {
      {"docs", "", true, 0x10, Time(1)},
      {"docs/empty.txt", "", false, 0x20, Time(2)},
      {"docs/one.bin", "x", false, 0x21, Time(3)},
      {"docs/c-1.bin", random.substr(0, kChunk - 1), false, 0x20, Time(4)},
      {"c.bin", random.substr(1, kChunk), false, 0x20, Time(5)},
      {"c+1.bin", random.substr(2, kChunk + 1), false, 0x20, Time(6)},
      {"docs/mixed.bin", random.substr(0, third) + text + random.substr(third), false, 0x20, Time(7)},
  };
}

// Writes the data to the scratch file sha.tmp in dir, overwritten on each call. Keeps the first 64
// characters of sha256sum's output, which are the hex digest before the file name.
std::string Sha256(const std::string& dir, const std::string& data) {
  std::string f = dir + "/sha.tmp";
  jxtest::WriteFile(f, data);
  std::string out = CommandOutput("sha256sum " + Quote(f));
  return out.substr(0, 64);
}

// One tab-separated line per entry: backslash path, size, attrib, mtime, then "dir" for a folder,
// "-" for an empty file, or the SHA-256 of the data. Writes manifest.txt in dir and returns its
// path for the verifier's check command.
std::string Manifest(const std::vector<Src>& tree, const std::string& dir) {
  std::string m;
  for (const Src& s : tree) {
    std::string p = s.path;
    for (auto& c : p)
      if (c == '/') c = '\\';
    m += p + "\t" + std::to_string(s.data.size()) + "\t" + std::to_string(s.attrib) + "\t" + std::to_string(s.mtime) +
         "\t" + (s.dir ? "dir" : s.data.empty() ? "-" : Sha256(dir, s.data)) + "\n";
  }
  std::string path = dir + "/manifest.txt";
  jxtest::WriteFile(path, m);
  return path;
}

// A sequential stream over a string it holds by reference, so the string must outlive the stream.
// UpdateCb hands out these streams over its tree's entries.
class MemIn final : public sz::ISequentialInStream, public jx::ObjectBase {
 public:
  explicit MemIn(const std::string& s) : s_(s) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&sz::IID_ISequentialInStream, this}}, jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    // Clamps the read to the bytes left. At the end it returns S_OK with zero bytes processed.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, s_.size() - pos_));
    memcpy(data, s_.data() + pos_, n);
    pos_ += n;
    if (processed) *processed = n;
    return win::S_OK;
  }

 private:
  // The destructor is private, so objects end only through Release.
  ~MemIn() = default;
  const std::string& s_;
  size_t pos_ = 0;
};

// A file as read-write stream; positions count from base (a self-extractor head before it is
// hidden, as the host's output streams do).
class FdStream final : public sz::IInStream, public sz::IOutStream, public jx::ObjectBase {
 public:
  // Takes ownership of fd; the destructor closes it.
  FdStream(int fd, uint64_t base) : fd_(fd), base_(base) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    auto* input = static_cast<sz::IInStream*>(this);
    auto* output = static_cast<sz::IOutStream*>(this);
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&sz::IID_IInStream, input},
                                        {&sz::IID_ISequentialInStream, input},
                                        {&sz::IID_IOutStream, output},
                                        {&sz::IID_ISequentialOutStream, output}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    // pread and pwrite at base_ + pos_ never move the file offset, so the stream's position lives
    // only in pos_.
    ssize_t n = pread(fd_, data, size, static_cast<off_t>(base_ + pos_));
    if (n < 0) return win::E_FAIL;
    pos_ += static_cast<uint64_t>(n);
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    ssize_t n = pwrite(fd_, data, size, static_cast<off_t>(base_ + pos_));
    if (n < 0) return win::E_FAIL;
    pos_ += static_cast<uint64_t>(n);
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }
  // STREAM_SEEK_END counts from the file size minus base. For example, a 1000-byte head in a
  // 5000-byte file makes Seek(0, END) return 4000.
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    struct stat st;
    fstat(fd_, &st);
    int64_t from = origin == sz::STREAM_SEEK_SET ? 0 : origin == sz::STREAM_SEEK_CUR ? static_cast<int64_t>(pos_)
                 : static_cast<int64_t>(st.st_size) - static_cast<int64_t>(base_);
    // Rejects an origin above 2 and any position before the stream start, which lies at base_ in
    // the file.
    if (origin > 2 || from + offset < 0) return win::E_INVALIDARG;
    pos_ = static_cast<uint64_t>(from + offset);
    if (position) *position = pos_;
    return win::S_OK;
  }
  // The size counts from base, so truncation never cuts into the hidden head.
  HRESULT SetSize(uint64_t size) override { return ftruncate(fd_, static_cast<off_t>(base_ + size)) == 0 ? win::S_OK : win::E_FAIL; }

 private:
  ~FdStream() { close(fd_); }
  int fd_;
  uint64_t base_;
  uint64_t pos_ = 0;
};

// The mode 0644 matters only when flags include O_CREAT. Returns null when open fails.
FdStream* OpenFd(const std::string& path, int flags, uint64_t base) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  return fd < 0 ? nullptr : jx::NewObject<FdStream>(fd, base);
}

// What UpdateCb answers. The defaults are one file, no password, no comment, no head, progress
// reported and the extension answered.
struct UpdateSetup {
  std::string base;           // parts: base.quz, or base.part1.quz, base.part2.quz, ...
  std::u16string password;    // empty: none
  std::string comment;
  // UINT64_MAX stands for a single file; the round-trip test uses it to tell single files from
  // volume sets.
  uint64_t volumeSize = UINT64_MAX;
  std::string head;           // self-extractor head before the first file's archive start
  // Returned by GetOtherFlag. The row that sets it to 0 expects no progress calls at all.
  int32_t otherFlag = 1;
  bool expand = true;         // answers IExpandUpdateCallback
  // The default UINT32_MAX matches no index in the trees used here.
  uint32_t failStream = UINT32_MAX;  // GetStream of this item fails
};

// The archive module's update callback as the handler sees it, recording what it is asked.
class UpdateCb final : public sz::IArchiveUpdateCallback2,
                       public sz::ICryptoGetTextPassword2,
                       public sz::IExpandUpdateCallback,
                       public jx::ObjectBase {
 public:
  // Holds the tree and the setup by reference; both must outlive the callback.
  UpdateCb(const std::vector<Src>& tree, const UpdateSetup& s) : tree_(tree), s_(s) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    auto* update = static_cast<sz::IArchiveUpdateCallback2*>(this);
    // When expand is false, the IExpandUpdateCallback entry carries a null IID instead of its own.
    // The plain-callback test uses this setting.
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveUpdateCallback, update},
         {&sz::IID_IArchiveUpdateCallback2, update},
         {&sz::IID_IProgress, update},
         {&sz::IID_ICryptoGetTextPassword2, static_cast<sz::ICryptoGetTextPassword2*>(this)},
         {s_.expand ? &sz::IID_IExpandUpdateCallback : nullptr, static_cast<sz::IExpandUpdateCallback*>(this)}}, jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  // SetTotal and SetCompleted both add to progressCalls. The tests only check whether the count is
  // above zero.
  HRESULT SetTotal(uint64_t) override {
    ++progressCalls;
    return win::S_OK;
  }
  HRESULT SetCompleted(const uint64_t*) override {
    ++progressCalls;
    return win::S_OK;
  }
  // Every item has new data and new properties. inArchive 0xFFFFFFFF refers to no item of an
  // existing archive.
  HRESULT GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps, uint32_t* inArchive) override {
    *newData = 1;
    *newProps = 1;
    *inArchive = 0xFFFFFFFF;
    return win::S_OK;
  }
  // Ids not handled below return S_OK with the VT_EMPTY left by PropVariantInit.
  HRESULT GetProperty(uint32_t index, sz::PROPID id, win::PROPVARIANT* v) override {
    win::PropVariantInit(v);
    const Src& s = tree_.at(index);
    switch (id) {
      case sz::kpid::Path: {
        std::u16string p = win::Utf8ToUtf16(s.path);
        for (auto& c : p)
          if (c == u'/') c = u'\\';
        v->vt = win::VT_BSTR;
        v->bstrVal = win::SysAllocString(p.c_str());
        break;
      }
      case sz::kpid::IsDir: v->vt = win::VT_BOOL; v->boolVal = s.dir ? win::VARIANT_TRUE : win::VARIANT_FALSE; break;
      case sz::kpid::Size: v->vt = win::VT_UI8; v->uhVal.QuadPart = s.data.size(); break;
      case sz::kpid::Attrib: v->vt = win::VT_UI4; v->ulVal = s.attrib; break;
      case sz::kpid::MTime:
      case sz::kpid::CTime: {
        // CTime is one tick after MTime, so the checks after extraction notice if the two times
        // were swapped or merged.
        uint64_t t = s.mtime + (id == sz::kpid::CTime ? 1 : 0);
        v->vt = win::VT_FILETIME;
        v->filetime = win::FILETIME{static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
        break;
      }
      default: break;
    }
    return win::S_OK;
  }
  // Records every index asked, in order. The failStream index gets an access-denied result with a
  // null stream, and folders get a null stream.
  HRESULT GetStream(uint32_t index, sz::ISequentialInStream** stream) override {
    streamsAsked.push_back(index);
    *stream = nullptr;
    if (index == s_.failStream) return win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED);
    *stream = tree_.at(index).dir ? nullptr : jx::NewObject<MemIn>(tree_.at(index).data);
    return win::S_OK;
  }
  HRESULT SetOperationResult(int32_t result) override {
    results.push_back(result);
    return win::S_OK;
  }
  HRESULT GetVolumeSize(uint32_t, uint64_t* size) override {
    *size = s_.volumeSize;
    return win::S_OK;
  }
  // Index 0 names the single file base.quz, and index k ≥ 1 names base.partk.quz. With a head, the
  // file at index 0 or 1 first gets the head written, is opened without truncation, and its stream
  // starts after the head. Every other file is created or truncated.
  HRESULT GetVolumeStream(uint32_t index, sz::ISequentialOutStream** stream) override {
    volumes.push_back(index);
    std::string name = index == 0 ? s_.base + ".quz" : s_.base + ".part" + std::to_string(index) + ".quz";
    // The first file already holds the self-extractor head; the stream hides it.
    bool head = index <= 1 && !s_.head.empty();
    if (head && !jxtest::WriteFile(name, s_.head)) return win::E_FAIL;
    FdStream* f = OpenFd(name, head ? O_RDWR : O_RDWR | O_CREAT | O_TRUNC, head ? s_.head.size() : 0);
    if (!f) return win::E_FAIL;
    names.push_back(name);
    *stream = static_cast<sz::IOutStream*>(f);
    return win::S_OK;
  }
  // defined is 0 for an empty password, but a BSTR is allocated either way.
  HRESULT CryptoGetTextPassword2(int32_t* defined, win::BSTR* password) override {
    *defined = s_.password.empty() ? 0 : 1;
    *password = win::SysAllocString(s_.password.c_str());
    return win::S_OK;
  }
  // Two-call protocol. With a null buffer it reports the comment length in *size; a buffer whose
  // *size is shorter than the comment gets E_INVALIDARG. An empty comment reports 0.
  HRESULT GetComment(void* buffer, uint32_t* size) override {
    if (!size) return win::E_INVALIDARG;
    if (!buffer) {
      *size = static_cast<uint32_t>(s_.comment.size());
      return win::S_OK;
    }
    if (*size < s_.comment.size()) return win::E_INVALIDARG;
    memcpy(buffer, s_.comment.data(), s_.comment.size());
    return win::S_OK;
  }
  // Reports the head length, the same value FdStream uses as the first file's base.
  HRESULT GetVolumeValue(uint32_t* value) override {
    *value = static_cast<uint32_t>(s_.head.size());
    return win::S_OK;
  }
  int32_t GetOtherFlag() override { return s_.otherFlag; }

  // Records for the tests: the stream indexes asked, the volume indexes asked, each operation
  // result, the file names opened, and the progress call count.
  std::vector<uint32_t> streamsAsked, volumes;
  std::vector<int32_t> results;
  std::vector<std::string> names;
  int progressCalls = 0;

 private:
  ~UpdateCb() = default;
  const std::vector<Src>& tree_;
  const UpdateSetup& s_;
};

class QuzExpandTest : public ::testing::Test {
 protected:
  // Loads the codec library, makes a fresh temp dir and finds the format that can update "quz". A
  // negative index means none was found and stops the test.
  void SetUp() override {
    ASSERT_EQ(codecs_.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    work_ = jxtest::MakeTempDir("quzexpand");
    quz_ = codecs_.FindFormatForUpdate(u"quz");
    ASSERT_GE(quz_, 0);
  }

  // Writes tree through a fresh "quz" handler with the module's property names.
  HRESULT Write(const std::vector<Src>& tree, const UpdateSetup& s, const std::vector<std::pair<const char16_t*, uint32_t>>& props,
                UpdateCb** record) {
    // Creates a fresh out archive, sets each property as VT_UI4 and runs UpdateItems with a new
    // UpdateCb over the tree. *record is set even when UpdateItems fails, so callers can see what
    // the handler asked; the caller releases it. Earlier failures return before any callback
    // exists and leave *record untouched.
    win::ComPtr<sz::IOutArchive> out;
    HRESULT hr = codecs_.CreateOutArchive(quz_, out.put());
    if (hr != win::S_OK) return hr;
    win::ComPtr<sz::ISetProperties> set;
    EXPECT_EQ(out->QueryInterface(sz::IID_ISetProperties, set.put_void()), win::S_OK);
    std::vector<const char16_t*> names;
    std::vector<win::PROPVARIANT> values;
    for (const auto& [name, value] : props) {
      names.push_back(name);
      win::PROPVARIANT v;
      win::PropVariantInit(&v);
      v.vt = win::VT_UI4;
      v.ulVal = value;
      values.push_back(v);
    }
    hr = set->SetProperties(names.data(), values.data(), static_cast<uint32_t>(names.size()));
    if (hr != win::S_OK) return hr;
    auto* cb = jx::NewObject<UpdateCb>(tree, s);
    hr = out->UpdateItems(nullptr, static_cast<uint32_t>(tree.size()), cb);
    *record = cb;
    return hr;
  }

  kit::Codecs codecs_;
  std::string work_;
  int quz_ = -1;
};

// One round-trip case: level for "x", password, whether "he" is set, comment, volume size, whether
// a head is used, and the other flag.
struct UpdateRow {
  const char* label;
  int level;
  const char16_t* password;
  bool he;
  const char* comment;
  uint64_t volumeSize;
  bool head;
  int32_t otherFlag;
};

TEST_F(QuzExpandTest, UpdateRoundTripsThroughVolumesCommentAndHead) {
  const UpdateRow rows[] = {
      {"stored, one file", 0, nullptr, false, "", UINT64_MAX, false, 1},
      {"level 5 with a comment", 5, nullptr, false, "a comment", UINT64_MAX, false, 1},
      {"level 9, password, headers, comment", 9, u"pw", true, "secret note", UINT64_MAX, false, 1},
      {"conversion: no progress from the handler", 1, nullptr, false, "", UINT64_MAX, false, 0},
      {"volume set", 5, nullptr, false, "vol", 350000, false, 1},
      {"volume set with password and headers", 1, u"pw", true, "vol pw", 450000, false, 1},
      {"self-extractor head, one file", 5, nullptr, false, "sfx", UINT64_MAX, true, 1},
      {"self-extractor head, volume set", 3, nullptr, false, "sfx vol", 400000, true, 1},
  };
  // Half the usual tree and volumes of half the size: still at least three volumes a set, and
  // eight rows of packing.
  const auto tree = Tree(3u << 19);
  // The manifest and the head are built once and shared by every row. Each row writes into its own
  // temp dir.
  const std::string manifest = Manifest(tree, work_);
  const std::string elf = ElfHead(work_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string dir = jxtest::MakeTempDir("row");
    UpdateSetup s;
    s.base = dir + "/a";
    s.password = row.password ? row.password : u"";
    s.comment = row.comment;
    s.volumeSize = row.volumeSize;
    s.head = row.head ? elf : "";
    s.otherFlag = row.otherFlag;
    // "x" comes from the row and "d" is 15 in every row. "he" is added only for rows that ask for
    // it.
    std::vector<std::pair<const char16_t*, uint32_t>> props = {{u"x", static_cast<uint32_t>(row.level)}, {u"d", 15}};
    if (row.he) props.push_back({u"he", 1});
    UpdateCb* cb = nullptr;
    ASSERT_EQ(Write(tree, s, props, &cb), win::S_OK);
    std::vector<std::string> names = cb->names;
    // Every file got its result once; no stream was asked for a folder or an empty file.
    EXPECT_EQ(cb->results.size(), 5u + 1u);
    for (int32_t r : cb->results) EXPECT_EQ(r, sz::update::kOK);
    for (uint32_t i : cb->streamsAsked) EXPECT_FALSE(tree[i].data.empty()) << tree[i].path;
    // Five of the six files have data; the empty one gets a result but no stream.
    EXPECT_EQ(cb->streamsAsked.size(), 5u);
    // Progress is reported exactly when the other flag is non-zero, so the conversion row expects
    // none.
    EXPECT_EQ(cb->progressCalls > 0, row.otherFlag != 0);
    bool volumes = row.volumeSize != UINT64_MAX;
    ASSERT_FALSE(cb->volumes.empty());
    if (volumes) {
      ASSERT_GE(cb->volumes.size(), 3u);
      // A volume set asks for indexes 1, 2, 3 and so on in order. A single file is asked only for
      // index 0.
      for (size_t k = 0; k < cb->volumes.size(); ++k) EXPECT_EQ(cb->volumes[k], k + 1);
    } else {
      EXPECT_EQ(cb->volumes, std::vector<uint32_t>{0});
    }
    // names was copied above, so nothing reads cb after this release.
    cb->Release();

    std::string parts;
    for (const auto& n : names) {
      if (volumes) {
        // The whole file is measured, so a head counts against the volume size too.
        EXPECT_LE(jxtest::ReadFile(n).size(), row.volumeSize) << n;
      }
      parts += " " + Quote(n);
    }
    if (row.head) {
      // The head must stay byte for byte at the start of the first file.
      EXPECT_EQ(jxtest::ReadFile(names[0]).substr(0, elf.size()), elf);
    }
    std::string pw = row.password ? " --password " + win::Utf16ToUtf8(row.password) : "";
    std::string log;
    // The verifier's check gets the password if any, the manifest, the comment in hex and every
    // part in order. Its output goes to a log that is printed on failure.
    EXPECT_EQ(Shell("python3 " + Quote(VerifierPath()) + " check" + pw + " " + Quote(manifest) + " " + Hex(row.comment) +
                    parts + " > " + Quote(dir + "/log") + " 2>&1"),
              0)
        << jxtest::ReadFile(dir + "/log");

    // Listed and extracted through the kit: contents, times, attributes, comment.
    TestUI ui(s.password, row.password != nullptr);
    kit::ArchiveLink link;
    // Opens from the first file; TestUI supplies the password for rows that have one.
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(names[0]).c_str(), &ui), win::S_OK);
    std::vector<Item> items = ListLink(link);
    ASSERT_EQ(items.size(), tree.size());
    win::PROPVARIANT v;
    win::PropVariantInit(&v);
    ASSERT_EQ(link.Archive()->GetArchiveProperty(sz::kpid::Comment, &v), win::S_OK);
    if (*row.comment) {
      // The module's comments are UTF-16 text; these bytes are not, so only their length shows.
      EXPECT_EQ(v.vt, win::VT_BSTR);
    }
    win::PropVariantClear(&v);
    auto* ex = jx::NewObject<MemoryExtract>(s.password, row.password != nullptr);
    ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, ex), win::S_OK);
    // Each listed item is matched to its source by path, not by index.
    for (uint32_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].path);
      const Src* src = nullptr;
      for (const auto& t : tree)
        if (t.path == items[i].path) src = &t;
      ASSERT_TRUE(src);
      EXPECT_EQ(ex->results[i], sz::extract::kOK);
      EXPECT_TRUE(ex->data[i] == src->data);
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::MTime, &v), win::S_OK);
      // The two FILETIME halves are joined back into the 64-bit tick count that Src holds.
      EXPECT_EQ(v.filetime.dwLowDateTime | (uint64_t{v.filetime.dwHighDateTime} << 32), src->mtime);
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::CTime, &v), win::S_OK);
      EXPECT_EQ(v.filetime.dwLowDateTime | (uint64_t{v.filetime.dwHighDateTime} << 32), src->mtime + 1);
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::Attrib, &v), win::S_OK);
      EXPECT_EQ(v.ulVal, src->attrib);
      // The mount check needs a chunk size of every item: 0 without data, at most 2 MiB.
      ASSERT_EQ(link.Archive()->GetProperty(i, sz::kpid::QuzChunkSize, &v), win::S_OK);
      EXPECT_EQ(v.vt, win::VT_UI8);
      EXPECT_EQ(v.uhVal.QuadPart, src->data.empty() ? 0u : kChunk);
    }
    ex->Release();

    // Only when headers are not encrypted, so the listing opens without the right password. Items
    // with data must give kDataError and empty ones kOK, while Extract as a whole still returns
    // S_OK.
    if (row.password && !row.he) {
      auto* wrong = jx::NewObject<MemoryExtract>(u"wrong", true);
      ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, wrong), win::S_OK);
      for (uint32_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].path);
        EXPECT_EQ(wrong->results[i], items[i].size ? sz::extract::kDataError : sz::extract::kOK);
      }
      wrong->Release();
    }
  }
}

// Five UTF-16 units are 10 bytes; with the two-byte terminator the comment is 12 bytes. The
// handler must list it as a BSTR equal to the text without the terminator.
TEST_F(QuzExpandTest, CommentIsListedAsText) {
  const std::vector<Src> tree = {{"a.txt", "alpha", false, 0x20, Time(1)}};
  UpdateSetup s;
  s.base = work_ + "/c";
  const std::u16string text = u"Grüße";
  // The bytes are the char16_t units in host byte order.
  s.comment.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  s.comment.append(2, '\0');  // a terminated text, as the module keeps RAR comments
  UpdateCb* cb = nullptr;
  ASSERT_EQ(Write(tree, s, {}, &cb), win::S_OK);
  cb->Release();
  TestUI ui;
  kit::ArchiveLink link;
  ASSERT_EQ(link.Open(codecs_, {}, SystemPath(s.base + ".quz").c_str(), &ui), win::S_OK);
  win::PROPVARIANT v;
  win::PropVariantInit(&v);
  ASSERT_EQ(link.Archive()->GetArchiveProperty(sz::kpid::Comment, &v), win::S_OK);
  ASSERT_EQ(v.vt, win::VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), text);
  win::PropVariantClear(&v);
  // The command-line tool still lists the archive's item with such a comment present.
  std::string list = CommandOutput(Quote(Jx7z()) + " l " + Quote(s.base + ".quz") + " 2>&1");
  EXPECT_NE(list.find("a.txt"), std::string::npos) << list;
}

TEST_F(QuzExpandTest, WithoutTheExtensionTheCallbackStillWorks) {
  // A plain 7-Zip update callback: no comment, no head, progress reported.
  const auto tree = Tree();
  UpdateSetup s;
  s.base = work_ + "/plain";
  // The handler sees no extension here, so it gets no comment, no head and no other flag, yet
  // progress must still be reported.
  s.expand = false;
  s.volumeSize = 600000;
  UpdateCb* cb = nullptr;
  ASSERT_EQ(Write(tree, s, {{u"x", 1}, {u"d", 16}}, &cb), win::S_OK);
  EXPECT_GT(cb->progressCalls, 0);
  EXPECT_GE(cb->names.size(), 2u);
  std::string parts;
  for (const auto& n : cb->names) parts += " " + Quote(n);
  cb->Release();
  // "-" stands in the comment position because no comment was given.
  EXPECT_EQ(Shell("python3 " + Quote(VerifierPath()) + " check " + Quote(Manifest(tree, work_)) + " -" + parts +
                  " > " + Quote(work_ + "/log") + " 2>&1"),
            0)
      << jxtest::ReadFile(work_ + "/log");
}

// After a volume set is opened, UpdateItems on that handler must refuse with
// kQuzMultiVolumeNoModify before asking for any volume stream.
TEST_F(QuzExpandTest, OpenedVolumeSetIsNotRewritten) {
  const auto tree = Tree();
  UpdateSetup s;
  s.base = work_ + "/set";
  s.volumeSize = 700000;
  UpdateCb* cb = nullptr;
  ASSERT_EQ(Write(tree, s, {{u"x", 1}}, &cb), win::S_OK);
  std::string first = cb->names[0];
  cb->Release();
  TestUI ui;
  kit::ArchiveLink link;
  ASSERT_EQ(link.Open(codecs_, {}, SystemPath(first).c_str(), &ui), win::S_OK);
  win::ComPtr<sz::IOutArchive> out;
  ASSERT_EQ(link.Archive()->QueryInterface(sz::IID_IOutArchive, out.put_void()), win::S_OK);
  UpdateSetup again;
  // A different base, so any volume the handler did create would be a new file rather than the
  // opened set.
  again.base = work_ + "/rewritten";
  auto* rewrite = jx::NewObject<UpdateCb>(tree, again);
  EXPECT_EQ(out->UpdateItems(nullptr, static_cast<uint32_t>(tree.size()), rewrite), sz::expand_code::kQuzMultiVolumeNoModify);
  EXPECT_TRUE(rewrite->volumes.empty());
  rewrite->Release();
}

// An open callback that also answers the extension. It reports no file size, cache name or mount
// mode, and records each extra block and each reported open error.
class OpenCb final : public sz::IArchiveOpenCallback, public sz::IExpandOpenCallback, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&sz::IID_IArchiveOpenCallback, static_cast<sz::IArchiveOpenCallback*>(this)},
                                        {&sz::IID_IExpandOpenCallback, static_cast<sz::IExpandOpenCallback*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  HRESULT GetArchiveFileSize(uint32_t*) override { return win::S_FALSE; }
  int32_t GetExecutablePrefixFlag() override { return 0; }
  HRESULT SetExtraBlock(const void* data, uint32_t size) override {
    blocks.emplace_back(static_cast<const char*>(data), size);
    return win::S_OK;
  }
  HRESULT SetRemoteSource(uint32_t) override { return win::S_OK; }
  HRESULT GetCacheFileName(char16_t*, uint32_t, uint32_t*) override { return win::S_FALSE; }
  HRESULT GetMountMode(uint32_t*) override { return win::S_FALSE; }
  HRESULT ReportOpenError(HRESULT code) override {
    errors.push_back(code);
    return win::S_OK;
  }
  std::vector<std::string> blocks;
  std::vector<HRESULT> errors;

 private:
  ~OpenCb() = default;
};

TEST_F(QuzExpandTest, AnItemThatCannotBeReadEndsTheUpdateWithItsResult) {
  const auto tree = Tree();
  UpdateSetup s;
  s.base = work_ + "/fail";
  // Index 4 in the order Tree returns.
  s.failStream = 4;  // c.bin
  UpdateCb* cb = nullptr;
  // UpdateItems must return the stream's own failure code.
  EXPECT_EQ(Write(tree, s, {{u"x", 1}}, &cb), win::HRESULT_FROM_WIN32(win::ERROR_ACCESS_DENIED));
  ASSERT_FALSE(cb->results.empty());
  EXPECT_EQ(cb->results.back(), sz::update::kError);
  EXPECT_EQ(cb->streamsAsked.back(), 4u);
  cb->Release();
  // Nothing that opens is left behind.
  TestUI ui;
  kit::ArchiveLink link;
  // No archive that opens is found under base.quz after the failure.
  EXPECT_NE(link.Open(codecs_, {}, SystemPath(s.base + ".quz").c_str(), &ui), win::S_OK);
}

TEST_F(QuzExpandTest, DamagedHeadersGiveTheirCodes) {
  const std::vector<Src> tree = {{"a.txt", std::string(5000, 'a'), false, 0x20, Time(1)}};
  UpdateSetup s;
  s.base = work_ + "/h";
  UpdateCb* cb = nullptr;
  ASSERT_EQ(Write(tree, s, {{u"x", 5}}, &cb), win::S_OK);
  cb->Release();
  const std::string path = s.base + ".quz";
  const std::string good = jxtest::ReadFile(path);
  uint64_t dbPos = 0;
  // The database offset is read as 8 bytes at offset 40 of the intact file, in host byte order.
  memcpy(&dbPos, good.data() + 40, 8);
  struct HeaderRow {
    const char* label;
    size_t at;
    HRESULT expect;
  };
  const HeaderRow rows[] = {
      {"reserved field", 8, sz::expand_code::kQuzVersion},
      {"version above 5", 10, sz::expand_code::kQuzVersion},
      {"header check", 20, sz::expand_code::kQuzHeader},
      {"database", static_cast<size_t>(dbPos) + 6, sz::expand_code::kQuzItemCheck},
  };
  int format = codecs_.FindFormat(u"Quz");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row damages a fresh copy of the intact file, so exactly one byte differs from it.
    std::string bad = good;
    // Adds 3 to that byte, wrapping within char.
    bad[row.at] = static_cast<char>(bad[row.at] + 3);
    jxtest::WriteFile(path, bad);
    win::ComPtr<sz::IInArchive> in;
    ASSERT_EQ(codecs_.CreateInArchive(format, in.put()), win::S_OK);
    sz::IInStream* stream = nullptr;
    ASSERT_EQ(kit::CreateInFileStream(SystemPath(path).c_str(), &stream), win::S_OK);
    auto* open = jx::NewObject<OpenCb>();
    // Open, given no limit for the signature search, must return the row's code.
    EXPECT_EQ(in->Open(stream, nullptr, open), row.expect);
    open->Release();
    stream->Release();
  }
}

// ---- Ranged read ----------------------------------------------------------------------------------

// The module's extract-to-buffer callback: the stream counts the bytes before the range (writes
// without data), keeps the decoded bytes and stops once it has `want` decoded blocks.
class RangeCb final : public sz::IArchiveExtractCallback,
                      public sz::IExpandExtractCallback,
                      public sz::ISequentialOutStream,
                      public jx::ObjectBase {
 public:
  // start_ is what GetRangeStart reports, and want_ is the number of decoded writes after which
  // Write asks to stop.
  RangeCb(uint64_t start, int want) : start_(start), want_(want) {}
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
  // Hands out itself as the output stream, adding the reference that the out parameter passes to
  // the caller.
  HRESULT GetStream(uint32_t, sz::ISequentialOutStream** stream, int32_t) override {
    *stream = static_cast<sz::ISequentialOutStream*>(this);
    AddRef();
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t r) override {
    results.push_back(r);
    return win::S_OK;
  }
  // The delivered size counts the skipped bytes as well as the decoded ones.
  HRESULT GetDeliveredSize(uint64_t* size) override {
    *size = skipped + data.size();
    return win::S_OK;
  }
  HRESULT SetDeliverFlag(uint32_t) override { return win::S_OK; }
  uint64_t GetRangeStart() override { return start_; }
  HRESULT PrepareWindow(uint64_t, uint64_t) override { return win::S_OK; }
  // A null p reports skipped bytes, which may only come before any decoded ones. Otherwise the
  // bytes are kept and counted as one block. With want 3, the third such write returns
  // kStopDecoding.
  HRESULT Write(const void* p, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = size;
    if (!p) {
      EXPECT_TRUE(data.empty()) << "bytes without data after decoded ones";
      skipped += size;
      return win::S_OK;
    }
    data.append(static_cast<const char*>(p), size);
    return ++blocks == want_ ? sz::expand_code::kStopDecoding : win::S_OK;
  }

  uint64_t skipped = 0;
  std::string data;
  int blocks = 0;
  std::vector<int32_t> results;

 private:
  ~RangeCb() = default;
  uint64_t start_;
  int want_;
};

TEST_F(QuzExpandTest, RangedReadDecodesFromTheChunkOfItsStart) {
  // 64 MiB stored in 32 KiB chunks; the first chunk is damaged, so a read that decoded it
  // would fail.
  std::string big(64u << 20, '\0');
  // Eight bytes per step from a fixed seed, so the 64 MiB are the same on every run.
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < big.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(&big[i], &x, 8);
  }
  const std::vector<Src> tree = {{"small.txt", "small", false, 0x20, Time(1)}, {"big.bin", big, false, 0x20, Time(2)}};
  UpdateSetup s;
  s.base = work_ + "/big";
  UpdateCb* cb = nullptr;
  // Level 0 stores the data, so big's raw bytes appear in the file; the damage step below depends
  // on that.
  ASSERT_EQ(Write(tree, s, {{u"x", 0}, {u"d", 15}}, &cb), win::S_OK);
  cb->Release();
  std::string path = s.base + ".quz";
  {
    // Finds big's first 4096 bytes in the file and flips byte 100 of them with 0x5A, so the damage
    // lies inside big.bin's first chunk.
    std::string head = big.substr(0, 4096);
    std::string bytes = jxtest::ReadFile(path);
    size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    char flipped = static_cast<char>(bytes[at + 100] ^ 0x5A);
    ASSERT_EQ(pwrite(fd, &flipped, 1, static_cast<off_t>(at + 100)), 1);
    close(fd);
  }
  TestUI ui;
  kit::ArchiveLink link;
  ASSERT_EQ(link.Open(codecs_, {}, SystemPath(path).c_str(), &ui), win::S_OK);
  std::vector<Item> items = ListLink(link);
  // big.bin's index is taken from the listing.
  uint32_t index = items[0].path == "big.bin" ? 0 : 1;

  struct RangeRow {
    const char* label;
    uint64_t start;
    int want;
    size_t expectBlocks;  // decoded blocks delivered
  };
  const uint64_t C = kChunk;
  // Row one starts at 41,955,385, in chunk 1280, which begins at 41,943,040, and wants 3 blocks of
  // 32,768 bytes. Row three starts at 67,108,854, in chunk 2047 at 67,076,096; only 32,768 bytes
  // remain, so one block comes even though 100 are wanted.
  const RangeRow rows[] = {
      {"inside a chunk, three chunks then stop", 40 * (1u << 20) + 12345, 3, 3},
      {"on a chunk boundary", 1000 * C, 2, 2},
      {"in the last chunk: to the end", big.size() - 10, 100, 1},
      {"in the second chunk", C + 1, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto* range = jx::NewObject<RangeCb>(row.start, row.want);
    uint32_t one = index;
    ASSERT_EQ(link.Archive()->Extract(&one, 1, 0, range), win::S_OK);
    // The start rounded down to its chunk. The skipped bytes must equal it, which shows decoding
    // began at that chunk rather than at 0.
    uint64_t first = row.start / C * C;
    EXPECT_EQ(range->skipped, first);
    EXPECT_EQ(static_cast<size_t>(range->blocks), row.expectBlocks);
    // The byte count is capped at what remains of the item after that chunk.
    size_t expectBytes = std::min<uint64_t>(row.expectBlocks * C, big.size() - first);
    EXPECT_EQ(range->data.size(), expectBytes);
    EXPECT_TRUE(range->data == big.substr(first, expectBytes));
    // A single kOK result: no row starts in the damaged first chunk, so it is never decoded.
    EXPECT_EQ(range->results, std::vector<int32_t>{sz::extract::kOK});
    range->Release();
  }

  // The whole item from 0 meets the damaged chunk.
  auto* whole = jx::NewObject<RangeCb>(0, 1000000);
  uint32_t one = index;
  ASSERT_EQ(link.Archive()->Extract(&one, 1, 0, whole), win::S_OK);
  EXPECT_EQ(whole->results, std::vector<int32_t>{sz::extract::kCRCError});
  whole->Release();

  // Only one item with data is read this way.
  uint32_t both[2] = {0, 1};
  auto* two = jx::NewObject<RangeCb>(0, 1);
  EXPECT_EQ(link.Archive()->Extract(both, 2, 0, two), win::S_FALSE);
  EXPECT_TRUE(two->results.empty());
  two->Release();
}

// ---- In-place change ------------------------------------------------------------------------------

class ModifyCb final : public sz::IExpandModifyDataCallback,
                       public sz::ICryptoGetTextPassword,
                       public jx::ObjectBase {
 public:
  // Holds the replacement comment, the password, the answer GetModifyData returns, and whether the
  // data form of the callback is answered.
  ModifyCb(std::string replacement, std::u16string password, HRESULT answer, bool dataForm)
      : replacement_(std::move(replacement)), password_(std::move(password)), answer_(answer), dataForm_(dataForm) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    auto* modify = static_cast<sz::IExpandModifyDataCallback*>(this);
    // With dataForm false, the data-callback entry has a null IID; the row without the data form
    // expects E_NOINTERFACE from ModifyArchive.
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IExpandModifyCallback, modify},
         {dataForm_ ? &sz::IID_IExpandModifyDataCallback : nullptr, modify},
         {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetModifyOptions(int32_t, int32_t, int32_t*, int32_t*) override { return win::E_NOTIMPL; }
  // Records the current bytes and points the replacement at them before checking the answer. A
  // non-S_OK answer therefore returns with the current comment as the replacement.
  HRESULT GetModifyData(const void* current, uint32_t size, const void** replacement, uint32_t* replacementSize) override {
    seen.assign(static_cast<const char*>(current), size);
    *replacement = current;
    *replacementSize = size;
    if (answer_ != win::S_OK) return answer_;
    *replacement = replacement_.data();
    *replacementSize = static_cast<uint32_t>(replacement_.size());
    return win::S_OK;
  }
  HRESULT CryptoGetTextPassword(win::BSTR* password) override {
    *password = win::SysAllocString(password_.c_str());
    return win::S_OK;
  }
  std::string seen;

 private:
  ~ModifyCb() = default;
  std::string replacement_;
  std::u16string password_;
  HRESULT answer_;
  bool dataForm_;
};

TEST_F(QuzExpandTest, ModifyReplacesTheCommentInPlace) {
  struct ModifyRow {
    const char* label;
    const char16_t* password;
    bool he;
    uint64_t volumeSize;
    const char* before;
    const char* after;
    HRESULT answer;
    bool dataForm;
    HRESULT expect;
  };
  const ModifyRow rows[] = {
      {"new comment", nullptr, false, UINT64_MAX, "old page", "the new comment, longer than before", win::S_OK, true, win::S_OK},
      {"comment added", nullptr, false, UINT64_MAX, "", "added", win::S_OK, true, win::S_OK},
      {"comment removed", nullptr, false, UINT64_MAX, "going", "", win::S_OK, true, win::S_OK},
      {"encrypted headers", u"pw", true, UINT64_MAX, "hidden", "still hidden", win::S_OK, true, win::S_OK},
      {"callback keeps it", nullptr, false, UINT64_MAX, "kept", "kept", win::S_FALSE, true, win::S_FALSE},
      {"callback fails", nullptr, false, UINT64_MAX, "kept", "kept", win::E_ABORT, true, win::E_ABORT},
      {"callback without the data form", nullptr, false, UINT64_MAX, "kept", "kept", win::S_OK, false, win::E_NOINTERFACE},
      {"volume set", nullptr, false, 700000, "set", "set", win::S_OK, true, sz::expand_code::kQuzMultiVolumeNoModify},
  };
  const std::vector<Src> tree = {
      {"d", "", true, 0x10, Time(1)}, {"d/a.txt", "alpha alpha alpha", false, 0x20, Time(2)},
      {"b.bin", std::string(300000, 'b') + std::string(500000, 'c'), false, 0x20, Time(3)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string dir = jxtest::MakeTempDir("mod");
    std::vector<Src> content = tree;
    // The volume row fills b.bin with seeded random bytes, so its 800,000 bytes stay large and run
    // past one 700,000-byte volume.
    if (row.volumeSize != UINT64_MAX) {
      std::mt19937 rng(3);
      for (auto& c : content[2].data) c = static_cast<char>(rng());
    }
    UpdateSetup s;
    s.base = dir + "/m";
    s.password = row.password ? row.password : u"";
    s.comment = row.before;
    s.volumeSize = row.volumeSize;
    std::vector<std::pair<const char16_t*, uint32_t>> props = {{u"x", 5}};
    if (row.he) props.push_back({u"he", 1});
    UpdateCb* cb = nullptr;
    ASSERT_EQ(Write(content, s, props, &cb), win::S_OK);
    std::string path = cb->names[0];
    cb->Release();
    const std::string original = jxtest::ReadFile(path);

    win::ComPtr<sz::IOutArchive> fresh;
    ASSERT_EQ(codecs_.CreateOutArchive(quz_, fresh.put()), win::S_OK);
    win::ComPtr<sz::ISetCompressCodecsInfo> codecsInfo;
    // The test passes null codecs info before asking for the modify interface.
    ASSERT_EQ(fresh->QueryInterface(sz::IID_ISetCompressCodecsInfo, codecsInfo.put_void()), win::S_OK);
    EXPECT_EQ(codecsInfo->SetCompressCodecsInfo(nullptr), win::S_OK);
    win::ComPtr<sz::IExpandModifyArchive> modify;
    ASSERT_EQ(fresh->QueryInterface(sz::IID_IExpandModifyArchive, modify.put_void()), win::S_OK);
    // Base 0: the whole file is the stream.
    FdStream* file = OpenFd(path, O_RDWR, 0);
    ASSERT_TRUE(file);
    auto* mcb = jx::NewObject<ModifyCb>(row.after, s.password, row.answer, row.dataForm);
    EXPECT_EQ(modify->ModifyArchive(static_cast<sz::IInStream*>(file), static_cast<sz::IExpandModifyCallback*>(mcb)),
              row.expect);
    // The seen bytes are checked only where the callback must have been asked: rows that succeed
    // and rows whose callback itself answered non-S_OK.
    if (row.expect == win::S_OK || row.answer != win::S_OK) {
      EXPECT_EQ(mcb->seen, row.before);
    }
    mcb->Release();
    file->Release();

    // Every failing row must leave the file byte for byte as written.
    if (row.expect != win::S_OK) {
      EXPECT_TRUE(jxtest::ReadFile(path) == original);
      continue;
    }
    std::string pw = row.password ? " --password " + win::Utf16ToUtf8(row.password) : "";
    // The verifier checks the changed file against the same manifest with the new comment.
    EXPECT_EQ(Shell("python3 " + Quote(VerifierPath()) + " check" + pw + " " + Quote(Manifest(content, dir)) + " " +
                    Hex(row.after) + " " + Quote(path) + " > " + Quote(dir + "/log") + " 2>&1"),
              0)
        << jxtest::ReadFile(dir + "/log");
  }
}

// ---- Open: the comment goes to the host ----------------------------------------------------------

TEST_F(QuzExpandTest, OpenHandsTheCommentOrItsWarningToTheHost) {
  const std::vector<Src> tree = {{"a.txt", "alpha", false, 0x20, Time(1)}};
  UpdateSetup s;
  s.base = work_ + "/o";
  s.comment = "page and comment";
  UpdateCb* cb = nullptr;
  // Level 0 stores the data, so the comment's bytes end the file, as asserted below.
  ASSERT_EQ(Write(tree, s, {{u"x", 0}}, &cb), win::S_OK);
  cb->Release();
  const std::string path = s.base + ".quz";
  int format = codecs_.FindFormat(u"Quz");
  ASSERT_GE(format, 0);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged comment" : "comment");
    if (damaged) {
      // Stored: the comment's bytes are the last of the file.
      std::string bytes = jxtest::ReadFile(path);
      ASSERT_EQ(bytes.substr(bytes.size() - s.comment.size()), s.comment);
      // Flips bit 0x20 of the comment's last byte.
      bytes[bytes.size() - 1] ^= 0x20;
      jxtest::WriteFile(path, bytes);
    }
    win::ComPtr<sz::IInArchive> in;
    ASSERT_EQ(codecs_.CreateInArchive(format, in.put()), win::S_OK);
    sz::IInStream* stream = nullptr;
    ASSERT_EQ(kit::CreateInFileStream(SystemPath(path).c_str(), &stream), win::S_OK);
    auto* open = jx::NewObject<OpenCb>();
    // A damaged comment does not fail the open: the single item is still there, the comment is
    // withheld and one warning is reported instead.
    EXPECT_EQ(in->Open(stream, nullptr, open), win::S_OK);
    uint32_t n = 0;
    EXPECT_EQ(in->GetNumberOfItems(&n), win::S_OK);
    EXPECT_EQ(n, 1u);
    if (damaged) {
      EXPECT_TRUE(open->blocks.empty());
      EXPECT_EQ(open->errors, std::vector<HRESULT>{sz::expand_code::kQuzCommentWarning});
    } else {
      // An intact comment reaches the host as exactly one extra block holding its bytes.
      EXPECT_EQ(open->blocks, std::vector<std::string>{s.comment});
      EXPECT_TRUE(open->errors.empty());
    }
    // Closes the archive before releasing the callback and the stream.
    in->Close();
    open->Release();
    stream->Release();
  }
}

// ---- jx7z: volume sets ----------------------------------------------------------------------------

TEST_F(QuzExpandTest, Jx7zWritesAndExtractsAVolumeSet) {
  const auto tree = Tree();
  std::string src = work_ + "/src";
  for (const auto& s : tree) {
    std::string p = src + "/" + s.path;
    // Folders are skipped here; the mkdir -p for each file's parent creates them.
    if (s.dir) continue;
    CommandOutput("mkdir -p " + Quote(p.substr(0, p.rfind('/'))));
    ASSERT_TRUE(jxtest::WriteFile(p, s.data));
  }
  int code = -1;
  // CommandOutput stores the command's exit code in code.
  std::string log = CommandOutput("cd " + Quote(work_) + " && " + Quote(Jx7z()) + " a -tquz -mx=5 -md=15 -v600k -psecret " +
                               Quote(work_ + "/v.quz") + " src 2>&1",
                           &code);
  ASSERT_EQ(code, 0) << log;
  std::vector<std::string> parts;
  // Collects parts numbered from 1 up to the first number with no file.
  for (int k = 1; access((work_ + "/v.part" + std::to_string(k) + ".quz").c_str(), F_OK) == 0; ++k)
    parts.push_back(work_ + "/v.part" + std::to_string(k) + ".quz");
  ASSERT_GE(parts.size(), 3u);
  // 600 KiB is 614,400 bytes.
  for (const auto& p : parts) EXPECT_LE(jxtest::ReadFile(p).size(), 600u * 1024) << p;
  // Extracts starting from the second part rather than the first.
  log = CommandOutput(Quote(Jx7z()) + " x -psecret -o" + Quote(work_ + "/out") + " " + Quote(parts[1]) + " 2>&1", &code);
  ASSERT_EQ(code, 0) << log;
  for (const auto& s : tree) {
    SCOPED_TRACE(s.path);
    if (s.dir) continue;
    EXPECT_TRUE(jxtest::ReadFile(work_ + "/out/src/" + s.path) == s.data);
  }
  log = CommandOutput(Quote(Jx7z()) + " t -pwrong " + Quote(parts[0]) + " 2>&1", &code);
  EXPECT_EQ(code, 1) << log;  // data errors per item, not a failure of the archive
}

TEST_F(QuzExpandTest, Jx7zSetOfTwelvePartsOpensFromAnyPart) {
  // Incompressible data, so the set has more than nine parts and two-digit numbers.
  std::string src = work_ + "/big";
  CommandOutput("mkdir -p " + Quote(src));
  std::vector<std::string> files;
  // Three files of 240 KiB seeded bytes, 737,280 in all, against 64 KiB volumes.
  uint32_t seed = 7;
  for (int f = 0; f < 3; ++f) {
    std::string data(240 * 1024, '\0');
    for (char& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    files.push_back(data);
    ASSERT_TRUE(jxtest::WriteFile(src + "/f" + std::to_string(f), data));
  }
  int code = -1;
  std::string log = CommandOutput("cd " + Quote(work_) + " && " + Quote(Jx7z()) + " a -tquz -v64k " +
                               Quote(work_ + "/s.quz") + " big 2>&1",
                           &code);
  ASSERT_EQ(code, 0) << log;
  std::vector<std::string> parts;
  for (int k = 1; k < 100; ++k) {
    // Names are padded to two digits, so k = 3 gives s.part03.quz; the check below requires that
    // no unpadded s.part1.quz exists.
    std::string name = work_ + "/s.part" + (k < 10 ? "0" : "") + std::to_string(k) + ".quz";
    if (access(name.c_str(), F_OK) != 0) break;
    parts.push_back(name);
  }
  ASSERT_GE(parts.size(), 10u) << CommandOutput("ls " + Quote(work_));
  ASSERT_LT(parts.size(), 100u);
  EXPECT_NE(access((work_ + "/s.part1.quz").c_str(), F_OK), 0);
  // Extracts once each starting from the first, the middle and the last part.
  for (const std::string& from : {parts.front(), parts[parts.size() / 2], parts.back()}) {
    SCOPED_TRACE(from);
    std::string out = work_ + "/out";
    // Removes the previous output, so every round must extract everything anew.
    CommandOutput("rm -rf " + Quote(out));
    log = CommandOutput(Quote(Jx7z()) + " x -o" + Quote(out) + " " + Quote(from) + " 2>&1", &code);
    ASSERT_EQ(code, 0) << log;
    for (int f = 0; f < 3; ++f) EXPECT_TRUE(jxtest::ReadFile(out + "/big/f" + std::to_string(f)) == files[f]) << f;
  }
}

}  // namespace
