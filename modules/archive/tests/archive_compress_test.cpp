// Archive writing through the archive module object: the property list of a new archive, the
// relays of the compress update callback and its streams, and (through `jx7z --module`) new
// archives, updates and in-place comment changes checked with the outside 7z.
#include "archive_fixture.h"

#include "../compress.h"

#include <qverror.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

namespace archive_module_test {
namespace {

using archive_test::MakeTree;
using archive_test::ReadTree;
using NQV7Z::kKind7z;
using NQV7Z::kKindQuz;
using NQV7Z::kKindWim;
using NQV7Z::kKindZip;

// ---- A scripted compress host ------------------------------------------------------------------

class OutRecorder final : public IQVArchiveCompressOutFileStream {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release only count and never delete, because the recorder lives inside
  // CompressHost. The tests check that refs returns to 1.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Data is thrown away but reported as fully written, so the module sees every write succeed.
  HRESULT Write(const void*, ULONG size, ULONG* processed) override {
    if (processed) *processed = size;
    return S_OK;
  }
  HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) override {
    // Each seek is logged as "offset/origin", for example "0/0". newPosition echoes the offset
    // whatever the origin.
    seeks.push_back(std::to_string(offset) + "/" + std::to_string(origin));
    if (newPosition) *newPosition = static_cast<ULONGLONG>(offset);
    return S_OK;
  }
  HRESULT SetSize(ULONGLONG) override { return S_OK; }
  ULONG refs = 1;
  std::vector<std::string> seeks;
};

class CompressHost final : public IQVArchiveCompressFileCallback,
                           public IQVArchiveCompressPropertyCallback,
                           public IQVArchiveCompressVolumeCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // IUnknown is always answered, even with answerFile false. The three callback interfaces are
    // gated by their answer flags, so a test can play a host that lacks any of them.
    if (iid == IID_IUnknown || (iid == IID_IQVArchiveCompressFileCallback && answerFile)) {
      *out = static_cast<IQVArchiveCompressFileCallback*>(this);
    }
    else if (iid == IID_IQVArchiveCompressPropertyCallback && answerProperty) {
      *out = static_cast<IQVArchiveCompressPropertyCallback*>(this);
    } else if (iid == IID_IQVArchiveCompressVolumeCallback && answerVolume) {
      *out = static_cast<IQVArchiveCompressVolumeCallback*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetItemCount(ULONG* count) override {
    *count = 1;
    return S_OK;
  }
  // The BSTR is always "pw", even when hasPassword is 0. Whether a password is used therefore
  // rests on defined alone, which the rows with password 0 check.
  HRESULT GetPassword(LONG* defined, LONG* encryptHeaders, BSTR* password) override {
    if (defined) *defined = hasPassword;
    if (encryptHeaders) *encryptHeaders = he;
    *password = SysAllocString(u"pw");
    return S_OK;
  }
  HRESULT GetItemProperty(ULONG, PROPID, PROPVARIANT* value) override {
    PropVariantInit(value);
    return S_OK;
  }
  // The item reports attribute 0x10 with no stream, which the update callback test treats as a
  // folder entry.
  HRESULT GetItemStream(ULONG, ULONG* attributes, IQVArchiveCompressInFileStream** stream) override {
    *attributes = 0x10;
    *stream = nullptr;
    return S_OK;
  }
  HRESULT GetVolumeStream(ULONG, IQVArchiveCompressOutFileStream** stream) override {
    // volumeStreams counts every request for an output, so the refusal tests can show that nothing
    // was asked to be written. The embedded recorder is handed out with an added reference.
    ++volumeStreams;
    out.AddRef();
    *stream = &out;
    return S_OK;
  }
  HRESULT GetLevel(ULONG* value) override {
    *value = level;
    return S_OK;
  }
  HRESULT GetSolidBlockSize(ULONGLONG* size) override {
    *size = solid;
    return S_OK;
  }
  HRESULT GetThreadCount(ULONG* count) override {
    *count = threads;
    return S_OK;
  }
  HRESULT GetVolumeSize(ULONG, ULONGLONG* size) override {
    *size = volumeSize;
    return S_OK;
  }
  HRESULT GetVolumeValue(LONG* value) override {
    *value = 7;
    return S_OK;
  }

  // CompressHost reaches IUnknown through three bases, so a direct conversion would be ambiguous.
  // This picks the file-callback path.
  IUnknown* Unknown() { return static_cast<IQVArchiveCompressFileCallback*>(this); }

  bool answerFile = true, answerProperty = true, answerVolume = false;
  LONG hasPassword = 0, he = 0;
  ULONG level = 5, threads = 1;
  // The defaults are level 5, one thread, a solid size of 1024 bytes and a 1 MiB volume size (1 <<
  // 20).
  ULONGLONG solid = 1024, volumeSize = 1 << 20;
  int volumeStreams = 0;
  OutRecorder out;
  ULONG refs = 1;
};

// Listed renders the list in its own order as "name=value" pairs joined by ";". VT_UI4 values
// become numbers, BSTR values are copied as text and any other type shows "?". For example, x=5
// and mt=2 give "x=5;mt=2".
std::string Listed(const NQV7Z::CompressPropertyList& list) {
  std::string s;
  for (size_t i = 0; i < list.names.size(); ++i) {
    s += (s.empty() ? "" : ";") + win::Utf16ToUtf8(list.names[i]) + "=";
    const PROPVARIANT& v = list.values[i];
    s += v.vt == VT_UI4 ? std::to_string(v.ulVal) : v.vt == VT_BSTR ? win::Utf16ToUtf8(v.bstrVal) : "?";
  }
  return s;
}

// ---- Property list of a new archive --------------------------------------------------------------

TEST(ArchiveWrite, PropertiesOfANewArchiveByKindLevelAndPassword) {
  // Each expected string fixes both the names and their order; "he=on" comes first whenever it
  // appears. Rows with a null expected check only the result.
  struct Row {
    const char* label;
    ULONG kind, level;
    LONG password, he;
    HRESULT result;
    const char* expected;
  } rows[] = {
      // levels and their dictionaries
      {"zip store", kKindZip, 0, 0, 0, S_OK, "x=0;mt=2"},
      {"zip 5", kKindZip, 5, 0, 0, S_OK, "x=5;fb=32;mt=2"},
      {"zip 7", kKindZip, 7, 0, 0, S_OK, "x=7;fb=64;mt=2"},
      {"zip 9", kKindZip, 9, 0, 0, S_OK, "x=9;fb=128;mt=2"},
      {"7z copy", kKind7z, 0, 0, 0, S_OK, "x=0;s=1024B;mt=2"},
      {"7z 1", kKind7z, 1, 0, 0, S_OK, "x=1;d=16;fb=32;s=1024B;mt=2"},
      {"7z 9", kKind7z, 9, 0, 0, S_OK, "x=9;d=26;fb=64;s=1024B;mt=2"},
      {"quz store", kKindQuz, 0, 0, 0, S_OK, "x=0;mt=2"},
      {"quz 3", kKindQuz, 3, 0, 0, S_OK, "x=3;d=16;fb=32;mt=2"},
      {"quz 9", kKindQuz, 9, 0, 0, S_OK, "x=9;d=25;fb=64;mt=2"},
      // header encryption only with a password, never for ZIP
      {"7z he", kKind7z, 5, 1, 1, S_OK, "he=on;x=5;d=24;fb=32;s=1024B;mt=2"},
      {"quz he", kKindQuz, 7, 1, 1, S_OK, "he=on;x=7;d=18;fb=64;mt=2"},
      {"quz password only", kKindQuz, 5, 1, 0, S_OK, "x=5;d=17;fb=32;mt=2"},
      {"quz he without password", kKindQuz, 5, 0, 1, S_OK, "x=5;d=17;fb=32;mt=2"},
      {"zip he", kKindZip, 5, 1, 1, S_OK, "x=5;fb=32;mt=2"},
      // refused before anything is written
      {"7z level 2", kKind7z, 2, 0, 0, S_FALSE, nullptr},
      {"zip level 10", kKindZip, 10, 0, 0, S_FALSE, nullptr},
      {"wim level 5", kKindWim, 5, 0, 0, S_FALSE, nullptr},
      {"wim level 0", kKindWim, 0, 0, 0, S_OK, "x=0;mt=2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    CompressHost host;
    host.level = r.level;
    host.hasPassword = r.password;
    host.he = r.he;
    // threads is 2 for every row, so each expected list ends with "mt=2".
    host.threads = 2;
    NQV7Z::CompressPropertyList list;
    EXPECT_EQ(NQV7Z::BuildCompressProperties(host.Unknown(), r.kind, &list), r.result);
    if (r.expected) {
      EXPECT_EQ(Listed(list), r.expected);
    }
  }
  // Without the property interface only "he" can come; without the file interface nothing.
  CompressHost host;
  // The host answers the file interface but not the property one, so the list holds only what
  // comes from the password.
  host.answerProperty = false;
  host.hasPassword = host.he = 1;
  NQV7Z::CompressPropertyList list;
  EXPECT_EQ(NQV7Z::BuildCompressProperties(host.Unknown(), kKind7z, &list), S_OK);
  EXPECT_EQ(Listed(list), "he=on");
  // The same host without the file interface gets S_FALSE and an empty list.
  host.answerFile = false;
  NQV7Z::CompressPropertyList none;
  EXPECT_EQ(NQV7Z::BuildCompressProperties(host.Unknown(), kKind7z, &none), S_FALSE);
}

// ---- The compress update callback --------------------------------------------------------------

TEST(ArchiveWrite, UpdateCallbackVolumesFoldersAndMissingHost) {
  struct Row {
    const char* label;
    ULONG kind;
    bool volumeCallback;
    // expectedSize is checked against a size preset to 5. A 5 afterwards means GetVolumeSize left
    // it untouched.
    ULONGLONG expectedSize;  // after GetVolumeSize on a size preset to 5
    bool streamGiven;
  } rows[] = {
      {"7z leaves the size", kKind7z, true, 5, false},
      {"zip leaves the size", kKindZip, false, 5, false},
      {"quz relays", kKindQuz, true, 1 << 20, true},
      {"quz without volumes: one file", kKindQuz, false, 0xFFFFFFFFFFFFFFFFull, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    CompressHost host;
    host.answerVolume = r.volumeCallback;
    auto* cb = jx::NewObject<NQV7Z::C7ZArchiveUpdate>(host.Unknown(), r.kind);
    // The preset 5 tells "left alone" apart from "relayed" (1 << 20) and from the all-ones value
    // that the Quz row without volumes expects.
    uint64_t size = 5;
    EXPECT_EQ(cb->GetVolumeSize(0, &size), S_OK);
    EXPECT_EQ(size, r.expectedSize);
    for (uint32_t index : {0u, 1u, 2u}) {
      // The out pointer is preset to a non-null marker, so the check shows that the callback
      // itself writes null when it gives no stream.
      sz::ISequentialOutStream* stream = reinterpret_cast<sz::ISequentialOutStream*>(0x1);
      EXPECT_EQ(cb->GetVolumeStream(index, &stream), S_OK);
      EXPECT_EQ(stream != nullptr, r.streamGiven);
      // This releases the reference the host added in GetVolumeStream.
      if (stream) stream->Release();
    }
    // Volumes 0 and 1 start at offset 0 wherever the host left them; later ones as they are.
    EXPECT_EQ(host.out.seeks, r.streamGiven ? std::vector<std::string>({"0/0", "0/0"}) : std::vector<std::string>());
    // A folder entry has no stream.
    sz::ISequentialInStream* in = reinterpret_cast<sz::ISequentialInStream*>(0x1);
    EXPECT_EQ(cb->GetStream(0, &in), S_OK);
    EXPECT_EQ(in, nullptr);
    uint32_t value = 9;
    EXPECT_EQ(cb->GetVolumeValue(&value), S_OK);
    // The relayed value is the host's fixed 7 only when the volume interface answers; otherwise 0
    // is expected.
    EXPECT_EQ(value, r.volumeCallback ? 7u : 0u);
    EXPECT_EQ(cb->GetOtherFlag(), 0);
    EXPECT_EQ(cb->SetCompleted(nullptr), E_INVALIDARG);
    cb->Release();
    // Both counters back at 1 show that each reference taken during the row was given back when cb
    // was released.
    EXPECT_EQ(host.refs, 1u);
    EXPECT_EQ(host.out.refs, 1u);
  }
  // A host without the compress interface: properties abort the job, streams are refused.
  CompressHost host;
  // Without the file interface, property requests end in E_ABORT and stream requests get S_FALSE.
  // The password and comment queries still succeed but report nothing.
  host.answerFile = false;
  auto* cb = jx::NewObject<NQV7Z::C7ZArchiveUpdate>(host.Unknown(), kKindQuz);
  PROPVARIANT v;
  PropVariantInit(&v);
  EXPECT_EQ(cb->GetProperty(0, 3, &v), E_ABORT);
  sz::ISequentialInStream* in = nullptr;
  EXPECT_EQ(cb->GetStream(0, &in), S_FALSE);
  int32_t defined = 7;
  BSTR password = nullptr;
  EXPECT_EQ(cb->CryptoGetTextPassword2(&defined, &password), S_OK);
  EXPECT_EQ(defined, 0);
  uint32_t commentSize = 9;
  EXPECT_EQ(cb->GetComment(nullptr, &commentSize), S_OK);
  EXPECT_EQ(commentSize, 0u);
  cb->Release();
}

TEST(ArchiveWrite, CompressRefusesKindsWithoutWriterAndUnknownLevels) {
  struct Row {
    const char* label;
    ULONG kind, level;
  } rows[] = {{"wim", kKindWim, 5}, {"rar", NQV7Z::kKindRar, 0}, {"7z level 2", kKind7z, 2}, {"zip level 4", kKindZip, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
    CompressHost host;
    host.level = r.level;
    auto* object = new NQV7Z::CQV7Z(r.kind);
    object->AddRef();
    object->SetCallback(host.Unknown());
    // S_FALSE together with zero volume streams shows that the job is refused before any output is
    // requested.
    EXPECT_EQ(object->Compress(), S_FALSE);
    EXPECT_EQ(host.volumeStreams, 0) << "nothing written";
    object->Release();
  }
}

TEST(ArchiveWrite, ModifyStreamRefusesUnknownSeekOrigins) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  jxtest::WriteFile(dir + "/f", "0123456789");
  auto* file = jx::NewObject<NQV7Z::CModifyFileStream>();
  // A null path is rejected before any file is touched.
  EXPECT_EQ(file->Open(nullptr), E_INVALIDARG);
  ASSERT_EQ(file->Open(jxtest::WinPath(dir + "/f").c_str()), S_OK);
  uint64_t at = 0;
  EXPECT_EQ(file->Seek(0, 3, &at), E_INVALIDARG);
  // From the end (origin 2), -2 on the 10-byte file lands at 8.
  EXPECT_EQ(file->Seek(-2, 2, &at), S_OK);
  EXPECT_EQ(at, 8u);
  // SetSize(4) cuts the file, so an 8-byte read from the start returns only "0123".
  EXPECT_EQ(file->SetSize(4), S_OK);
  char buf[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(file->Seek(0, 0, nullptr), S_OK);
  EXPECT_EQ(file->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "0123");
  file->Release();
  auto* missing = jx::NewObject<NQV7Z::CModifyFileStream>();
  EXPECT_EQ(missing->Open(jxtest::WinPath(dir + "/none").c_str()), static_cast<HRESULT>(0x80070002));
  missing->Release();
}

// RunJx7z is declared here so the earlier tests can call it; the default arguments live only on
// this declaration.
int RunJx7z(const std::string& args, std::string* out = nullptr, std::string* err = nullptr);

TEST(ArchiveWrite, ModifyArgumentsAndAHostThatGivesNoBlock) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  jxtest::WriteFile(dir + "/f.txt", "data\n");
  std::string archive = dir + "/c.quz";
  // The archive is created with the comment "hello". Its bytes are kept so the test can show that
  // no Modify call changed it.
  ASSERT_EQ(RunJx7z("--module a -tquz " + Quote(archive) + " " + Quote(dir + "/f.txt") + " -z hello"), 0);
  std::string before = jxtest::ReadFile(archive);
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  CompressHost host;  // answers no modify callback
  auto* object = new NQV7Z::CQV7Z(kKindQuz);
  object->AddRef();
  object->SetCallback(host.Unknown());
  // A null path and an empty path both give E_INVALIDARG.
  EXPECT_EQ(object->Modify(nullptr), E_INVALIDARG);
  EXPECT_EQ(object->Modify(u""), E_INVALIDARG);
  EXPECT_EQ(object->Modify(jxtest::WinPath(dir + "/none.quz").c_str()), static_cast<HRESULT>(0x80070002));
  // The archive exists, but the host offers no modify callback, so Modify answers S_FALSE.
  EXPECT_EQ(object->Modify(jxtest::WinPath(archive).c_str()), S_FALSE);
  EXPECT_TRUE(jxtest::ReadFile(archive) == before);
  object->Release();
}

// ---- Through jx7z --module, against the outside tools -----------------------------------------------

int RunJx7z(const std::string& args, std::string* out, std::string* err) {
  int code = 0;
  std::string errFile = jxtest::MakeTempDir("arcwrite-err") + "/stderr";
  // stdout is captured by CommandOutput, while stderr goes to a file in a fresh temporary folder
  // that is read back afterwards. The return value is the exit code.
  std::string text = archive_test::CommandOutput(Quote(Jx7z()) + " " + args + " 2>" + Quote(errFile), &code);
  if (out) *out = text;
  if (err) *err = jxtest::ReadFile(errFile);
  return code;
}

std::string Random(size_t size, uint32_t seed) {
  // A fixed seed gives the same bytes on every run. Each char keeps the low eight bits of one
  // draw.
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The tree of the compress table: sizes around a chunk, empty folders, non-ASCII names.
void MakeWriteTree(const std::string& root) {
  mkdir(root.c_str(), 0777);
  // mkdir is not recursive, so parents are listed before their children.
  for (const char* d : {"/sub", "/sub/deeper", "/empty", "/sub/empty too", "/\xC3\xA4rger"}) mkdir((root + d).c_str(), 0777);
  jxtest::WriteFile(root + "/zero", "");
  jxtest::WriteFile(root + "/one", "1");
  // Sizes 131071, 131072 and 131073 (2^17 - 1, 2^17 and 2^17 + 1) sit just below, at and just
  // above the chunk size.
  jxtest::WriteFile(root + "/sub/below", Random((1 << 17) - 1, 1));
  jxtest::WriteFile(root + "/sub/exact", Random(1 << 17, 2));
  std::string text;
  // Numbered rows are appended until there are at least 131073 characters, then the text is cut to
  // exactly that length. This gives compressible text, unlike the random files.
  for (int i = 0; text.size() < (1 << 17) + 1; ++i) text += "row " + std::to_string(i) + "\n";
  jxtest::WriteFile(root + "/sub/deeper/above", text.substr(0, (1 << 17) + 1));
  // 2 << 20 makes a 2 MiB random file.
  jxtest::WriteFile(root + "/mib", Random(2 << 20, 3));
  jxtest::WriteFile(root + "/\xC3\xA4rger/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt", "non-ascii\n");
  chmod((root + "/one").c_str(), 0755);
  // Times a second apart, so a lost or rounded time shows.
  int n = 0;
  std::map<std::string, std::string> tree;
  ReadTree(root, "", &tree);
  // std::map visits paths in sorted order, so the n-th path, folders included, gets access and
  // modification time 1600000000 + 2n.
  for (const auto& [path, data] : tree) {
    std::string p = root + "/" + path;
    struct timespec times[2] = {{1600000000 + 2 * n, 0}, {1600000000 + 2 * n, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
    ++n;
  }
}

// Path -> content, with the modification time of files ("/" marks a folder).
std::map<std::string, std::string> TreeWithTimes(const std::string& root) {
  std::map<std::string, std::string> tree;
  ReadTree(root, "", &tree);
  for (auto& [path, data] : tree) {
    struct stat st;
    // Folders (marked "/") and paths that stat cannot read stay as they are. Files get "@" plus
    // their mtime, for example "1@1600000004".
    if (data == "/" || stat((root + "/" + path).c_str(), &st) != 0) continue;
    data += "@" + std::to_string(st.st_mtime);
  }
  return tree;
}

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  ReadTree(root, "", &tree);
  return tree;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct CompressCase {
  const char* format;
  int level;
  const char* password;  // "" none
  bool he;
};

std::string Label(const CompressCase& c) {
  // For example, {"7z", 5, "S3cret", true} gives "7z -mx=5 -p -mhe".
  return std::string(c.format) + " -mx=" + std::to_string(c.level) + (*c.password ? " -p" : "") + (c.he ? " -mhe" : "");
}

class CompressTable : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(CompressTable, NewArchivesPassTheOutsideToolsAndExtractToTheSource) {
  const std::string format = std::get<0>(GetParam());
  const int level = std::get<1>(GetParam());
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeWriteTree(src);
  const auto expected = TreeWithTimes(src);
  std::vector<CompressCase> cases;
  // pw 0 is no password, pw 1 a password, and pw 2 a password with encrypted headers. ZIP skips 2,
  // so 7z and Quz run three cases and ZIP runs two.
  for (int pw = 0; pw < 3; ++pw) {
    if (pw == 2 && format == "zip") continue;  // ZIP has no encrypted headers
    // ZIP's classic encryption takes ASCII passwords only (as with 7z a).
    cases.push_back({format.c_str(), level, !pw ? "" : format == "zip" ? "S3cret" : "S3cret \xC3\xA4", pw == 2});
  }
  int n = 0;
  for (const CompressCase& c : cases) {
    SCOPED_TRACE(Label(c));
    // n is incremented here, so archive a0 is extracted to out1, a1 to out2, and so on.
    std::string archive = dir + "/a" + std::to_string(n++) + "." + format;
    std::string pw = *c.password ? " -p " + Quote(c.password) : "";
    std::string err;
    ASSERT_EQ(RunJx7z("--module a -t" + format + " " + Quote(archive) + " " + Quote(src) + "/. -mx=" +
                          std::to_string(c.level) + pw + (c.he ? " -mhe" : "") + " -mmt=2",
                      nullptr, &err),
              0)
        << err;
    // No ".jx7z-partial" file may be left once a write ends.
    EXPECT_FALSE(FileExists(archive + ".jx7z-partial"));
    std::string out = dir + "/out" + std::to_string(n);
    std::string listing;
    // Quz archives are checked with jx7z itself. With encrypted headers, even listing without the
    // password must fail.
    if (format == "quz") {
      ASSERT_EQ(RunJx7z("x " + Quote(archive) + " -o " + Quote(out) + pw), 0);
      if (c.he) {
        EXPECT_NE(RunJx7z("l " + Quote(archive)), 0) << "headers need the password";
      }
    } else {
      // The outside 7z takes the password glued to -p, unlike jx7z's "-p value".
      std::string p7 = *c.password ? " -p" + Quote(c.password) : "";
      EXPECT_EQ(Shell("7z t " + Quote(archive) + p7), 0);
      ASSERT_EQ(Shell("7z x -o" + Quote(out) + " " + Quote(archive) + p7), 0);
      listing = archive_test::CommandOutput("7z l -slt " + Quote(archive) + p7);
      // Deflate stores what it cannot shrink (the empty and the random files), so look for the method.
      const char* method = c.level == 0 ? (format == "7z" ? "Copy" : "Store") : (format == "7z" ? "LZMA" : "Deflate");
      EXPECT_NE(listing.find(method), std::string::npos) << method;
      // At level 0, no compressing method may appear anywhere in the listing.
      if (c.level == 0) {
        EXPECT_EQ(listing.find(format == "7z" ? "LZMA" : "Deflate"), std::string::npos);
      }
      if (*c.password) {
        EXPECT_NE(listing.find("Encrypted = +"), std::string::npos);
      }
      if (c.he) {
        // A listing given -p but no password must fail when the headers are encrypted and succeed
        // when only the data is.
        EXPECT_NE(Shell("7z l -p " + Quote(archive)), 0) << "headers need the password";
      } else if (*c.password) {
        EXPECT_EQ(Shell("7z l -p " + Quote(archive)), 0);
      }
    }
    // Comparing with times included shows that contents, folders and modification times all
    // survive the round trip.
    EXPECT_EQ(TreeWithTimes(out), expected);
  }
}

// The 3 formats times 3 levels give nine suites, named like "7z_mx5".
INSTANTIATE_TEST_SUITE_P(Formats, CompressTable,
                         ::testing::Combine(::testing::Values("7z", "zip", "quz"), ::testing::Values(0, 5, 9)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_mx" + std::to_string(std::get<1>(info.param));
                         });

TEST(ArchiveWrite, LevelTwoAndRefusedJobsWriteNothing) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  jxtest::WriteFile(dir + "/f.txt", "data\n");
  // The jobs are level 2 for 7z, level 4 for ZIP, any WIM, a 7z volume set and a ZIP comment. Each
  // must exit with 2, print an error and leave neither the archive nor a partial file.
  for (const char* args : {"-t7z A -mx=2", "-tzip A -mx=4", "-twim A", "-t7z A -v 1m", "-tzip A -z hi"}) {
    SCOPED_TRACE(args);
    std::string a = args;
    // The " A" marker becomes the quoted archive and input, so "-t7z A -mx=2" turns into "-t7z
    // '<dir>/x.arc' '<dir>/f.txt' -mx=2".
    a.replace(a.find(" A"), 2, " " + Quote(dir + "/x.arc") + " " + Quote(dir + "/f.txt"));
    std::string err;
    EXPECT_EQ(RunJx7z("--module a " + a, nullptr, &err), 2);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(FileExists(dir + "/x.arc"));
    EXPECT_FALSE(FileExists(dir + "/x.arc.jx7z-partial"));
  }
}

// The text of a signature page record that holds a comment alone.
std::string RecordText(const std::string& record) {
  // A record needs at least 36 bytes with "VQSP" at offset 4. The text runs from offset 36 as
  // little-endian UTF-16 until a zero unit or the end; an odd last byte is ignored.
  if (record.size() < 36 || record.compare(4, 4, "VQSP") != 0) return "<not a record>";
  std::u16string text;
  for (size_t i = 36; i + 1 < record.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(record[i]) | (static_cast<uint8_t>(record[i + 1]) << 8));
    if (!c) break;
    text.push_back(c);
  }
  return win::Utf16ToUtf8(text);
}

TEST(ArchiveWrite, QuzVolumeSetWithCommentRoundTrips) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeTree(src);
  jxtest::WriteFile(src + "/big", Random(600000, 9));
  std::string err;
  // The 600000-byte random file, split into 200k volumes, spreads over at least four parts.
  ASSERT_EQ(RunJx7z("--module a -tquz " + Quote(dir + "/set.quz") + " " + Quote(src) + "/. -v 200k -z 'Gr\xC3\xBC\xC3\x9F" "e'",
                    nullptr, &err),
            0)
      << err;
  // A split write names its parts set.partN.quz and writes no plain set.quz.
  EXPECT_FALSE(FileExists(dir + "/set.quz"));
  ASSERT_TRUE(FileExists(dir + "/set.part1.quz"));
  EXPECT_TRUE(FileExists(dir + "/set.part4.quz"));
  // grep -q exits with 1 when nothing matches, so 1 means no partial file is left.
  EXPECT_EQ(Shell("ls " + Quote(dir) + " | grep -q partial"), 1) << "no temporary part left";
  ASSERT_EQ(RunJx7z("x " + Quote(dir + "/set.part1.quz") + " -o " + Quote(dir + "/out")), 0);
  EXPECT_EQ(Tree(dir + "/out"), Tree(src));
  std::string record;
  // The comment is read back through the first part.
  ASSERT_EQ(RunJx7z("comment " + Quote(dir + "/set.part1.quz"), &record), 0);
  EXPECT_EQ(RecordText(record), "Gr\xC3\xBC\xC3\x9F" "e");
}

// ---- Updates against 7z u / d / rn --------------------------------------------------------------

struct UpdateCase {
  const char* label;
  const char* command;
  // $S stands for the quoted folder of new files and $T for the copy of the source that the shell
  // change is applied to.
  const char* args;   // $S: the folder of the new files
  const char* shell;  // the same change made to a copy of the source folder ($T), for Quz
  bool inFresh = false;  // both tools run inside $S, so relative names are given
};

const UpdateCase kUpdates[] = {
    {"u adds and replaces", "u", "$S/a.txt $S/new $S/sub", "cp -r $S/. $T/"},
    {"u keeps relative folders", "u", "new sub/added", "cp $S/new $T/ && cp $S/sub/added $T/sub/", true},
    {"d a file and a folder", "d", "empty.txt sub", "rm -r $T/empty.txt $T/sub"},
    {"rn a file and a folder", "rn", "a.txt renamed.txt sub moved", "mv $T/a.txt $T/renamed.txt && mv $T/sub $T/moved"},
};

std::string Expand(std::string s, const std::string& fresh, const std::string& tree) {
  // Every $S is replaced, then every $T. Callers that have no tree pass "", which leaves an empty
  // quoted string in place of $T.
  for (size_t at; (at = s.find("$S")) != std::string::npos;) s.replace(at, 2, Quote(fresh));
  for (size_t at; (at = s.find("$T")) != std::string::npos;) s.replace(at, 2, Quote(tree));
  return s;
}

class UpdateTable : public ::testing::TestWithParam<const char*> {};

TEST_P(UpdateTable, UpdatesGiveTheTreeOf7zUDRn) {
  const std::string format = GetParam();
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeTree(src);
  ASSERT_EQ(Shell("find " + Quote(src) + " -exec touch -d 2020-01-01 {} +"), 0);  // older than the new files
  std::string fresh = dir + "/fresh";  // what u brings: a changed file, a new one, a changed folder
  mkdir(fresh.c_str(), 0777);
  mkdir((fresh + "/sub").c_str(), 0777);
  jxtest::WriteFile(fresh + "/a.txt", "replaced\n");
  jxtest::WriteFile(fresh + "/new", Random(70000, 4));
  jxtest::WriteFile(fresh + "/sub/b.bin", "smaller now\n");
  jxtest::WriteFile(fresh + "/sub/added", "added below\n");
  std::string base = dir + "/base." + format;
  // The Quz base comes from jx7z. The other bases come from the outside 7z run inside src, so the
  // stored names are relative.
  if (format == "quz")
    ASSERT_EQ(RunJx7z("a -tquz " + Quote(base) + " " + Quote(src) + "/. -mx=5"), 0);
  else
    ASSERT_EQ(Shell("cd " + Quote(src) + " && 7z a -t" + format + " " + Quote(base) + " ."), 0);
  int n = 0;
  for (const UpdateCase& u : kUpdates) {
    SCOPED_TRACE(u.label);
    std::string run = dir + "/" + std::to_string(n++);
    mkdir(run.c_str(), 0777);
    std::string mine = run + "/mine." + format, theirs = run + "/theirs." + format;
    // mine is changed by jx7z and theirs by the outside 7z, both starting from the same base
    // bytes.
    ASSERT_EQ(Shell("cp " + Quote(base) + " " + Quote(mine) + " && cp " + Quote(base) + " " + Quote(theirs)), 0);
    // The unusual mode 0640 lets the test show that the rewritten archive keeps the file's mode.
    chmod(mine.c_str(), 0640);
    std::string err;
    std::string inside = u.inFresh ? "cd " + Quote(fresh) + " && " : "";
    // For relative names, both tools run inside the fresh folder, so their arguments resolve
    // against it.
    if (u.inFresh)
      ASSERT_EQ(Shell(inside + Quote(Jx7z()) + " --module " + u.command + " " + Quote(mine) + " " + u.args), 0);
    else
      ASSERT_EQ(RunJx7z("--module " + std::string(u.command) + " " + Quote(mine) + " " + Expand(u.args, fresh, ""), nullptr,
                        &err),
                0)
          << err;
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the archive keeps its mode";
    EXPECT_FALSE(FileExists(mine + ".jx7z-partial"));
    std::map<std::string, std::string> expected;
    // For Quz, the expected tree is the source copy with the same change made by shell commands.
    // For the other formats, it is what the outside 7z produces with the same command.
    if (format == "quz") {
      std::string tree = run + "/tree";
      ASSERT_EQ(Shell("cp -r " + Quote(src) + " " + Quote(tree) + " && " + Expand(u.shell, fresh, tree)), 0);
      expected = Tree(tree);
      ASSERT_EQ(RunJx7z("x " + Quote(mine) + " -o " + Quote(run + "/mine")), 0);
    } else {
      ASSERT_EQ(Shell(inside + "7z " + std::string(u.command) + " " + Quote(theirs) + " " + Expand(u.args, fresh, "")), 0);
      ASSERT_EQ(Shell("7z x -o" + Quote(run + "/theirs") + " " + Quote(theirs)), 0);
      expected = Tree(run + "/theirs");
      EXPECT_EQ(Shell("7z t " + Quote(mine)), 0);
      ASSERT_EQ(Shell("7z x -o" + Quote(run + "/mine") + " " + Quote(mine)), 0);
    }
    EXPECT_EQ(Tree(run + "/mine"), expected);
  }
}

// A Quz archive the handler knows as its own but cannot read names its fault, not "no archive".
TEST(ArchiveWrite, DamagedQuzHeadersReachTheHostWithTheirCodes) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  jxtest::WriteFile(dir + "/f.txt", "some text\n");
  ASSERT_EQ(RunJx7z("--module a -tquz " + Quote(dir + "/good.quz") + " " + Quote(dir + "/f.txt")), 0);
  const std::string good = jxtest::ReadFile(dir + "/good.quz");
  struct Row {
    const char* label;
    size_t at;
    char value;
    const char* code;
  };
  // Each row patches one header byte and names the error code that stderr must carry.
  const Row rows[] = {{"version 6", 10, 6, "0xE0031101"},
                      {"reserved word", 8, 1, "0xE0031101"},
                      {"header check", 20, 0x5A, "0xE0031102"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string bad = good;
    // If the byte already holds the value, bit 0x40 is flipped instead, so the file always
    // changes.
    bad[r.at] = r.value == bad[r.at] ? static_cast<char>(r.value ^ 0x40) : r.value;
    ASSERT_TRUE(jxtest::WriteFile(dir + "/bad.quz", bad));
    std::string err;
    EXPECT_EQ(RunJx7z("--module l " + Quote(dir + "/bad.quz"), nullptr, &err), 2);
    EXPECT_NE(err.find(r.code), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, UpdateTable, ::testing::Values("7z", "zip", "quz"),
                         [](const auto& info) { return std::string(info.param); });

// A rewrite keeps what the update does not touch: the comment, and encrypted names stay encrypted.
TEST(ArchiveWrite, QuzUpdateKeepsCommentAndHeaderEncryption) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeTree(src);
  jxtest::WriteFile(dir + "/new", "new\n");
  std::string archive = dir + "/he.quz";
  std::string err;
  // The archive has a password, encrypted headers and the comment "kept". The update that follows
  // must keep all three.
  ASSERT_EQ(RunJx7z("--module a -tquz " + Quote(archive) + " " + Quote(src) + "/. -pS3cret -mhe -z kept", nullptr, &err), 0)
      << err;
  ASSERT_EQ(RunJx7z("--module u " + Quote(archive) + " " + Quote(dir + "/new") + " -pS3cret", nullptr, &err), 0) << err;
  EXPECT_NE(RunJx7z("l " + Quote(archive)), 0) << "names still need the password";
  std::string record;
  ASSERT_EQ(RunJx7z("comment " + Quote(archive) + " -pS3cret", &record), 0);
  EXPECT_EQ(RecordText(record), "kept");
  ASSERT_EQ(RunJx7z("x " + Quote(archive) + " -o " + Quote(dir + "/out") + " -pS3cret"), 0);
  auto expected = Tree(src);
  expected["new"] = "new\n";
  EXPECT_EQ(Tree(dir + "/out"), expected);
}

// A damaged archive or a wrong password: a clear error, the archive byte for byte as it was.
TEST(ArchiveWrite, FailedUpdatesLeaveTheArchiveUntouched) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeTree(src);
  jxtest::WriteFile(dir + "/new", "new\n");
  // The outside 7z builds ZIP and 7z archives with and without passwords; jx7z below builds the
  // Quz ones and a 100k volume set.
  ASSERT_EQ(Shell("cd " + Quote(src) + " && 7z a -tzip -pright " + Quote(dir + "/pw.zip") + " . && 7z a -t7z -pright " +
                  Quote(dir + "/pw.7z") + " . && 7z a -t7z -pright -mhe " + Quote(dir + "/he.7z") + " . && 7z a -tzip " +
                  Quote(dir + "/plain.zip") + " ."),
            0);
  ASSERT_EQ(RunJx7z("a -tquz " + Quote(dir + "/pw.quz") + " " + Quote(src) + "/. -pright"), 0);
  ASSERT_EQ(RunJx7z("a -tquz " + Quote(dir + "/he.quz") + " " + Quote(src) + "/. -pright -mhe"), 0);
  ASSERT_EQ(RunJx7z("a -tquz " + Quote(dir + "/set.quz") + " " + Quote(src) + "/. -v 100k"), 0);
  std::string plain = jxtest::ReadFile(dir + "/plain.zip");
  jxtest::WriteFile(dir + "/cut.zip", plain.substr(0, plain.size() / 2));
  std::string bad = plain;
  bad[bad.size() - 10] ^= 0x55;  // the central directory's end record
  bad[bad.size() - 20] ^= 0x55;
  jxtest::WriteFile(dir + "/bad.zip", bad);
  jxtest::WriteFile(dir + "/text.quz", "not an archive at all\n");
  struct Row {
    const char* label;
    const char* archive;
    const char* command;  // with $N the new file
    const char* expectedText;
  } rows[] = {
      {"zip wrong password", "pw.zip", "u $N -pwrong", "wrong password"},
      {"zip no password", "pw.zip", "d a.txt", "password"},
      {"7z wrong password", "pw.7z", "rn a.txt b.txt -pwrong", "wrong password"},
      {"7z he wrong password", "he.7z", "u $N -pwrong", ""},
      {"quz wrong password", "pw.quz", "u $N -pwrong", "wrong password"},
      {"quz he wrong password", "he.quz", "d a.txt -pwrong", ""},
      {"quz he no password", "he.quz", "d a.txt", "password"},
      {"zip cut in half", "cut.zip", "u $N", ""},
      {"zip damaged end", "bad.zip", "d a.txt", ""},
      {"not an archive", "text.quz", "u $N", ""},
      {"quz volume set", "set.part1.quz", "d a.txt", "0xE0031103"},
      {"delete names no item", "plain.zip", "d a.txt nosuch", "nosuch: no such item"},
      {"rename names no item", "plain.zip", "rn nosuch other", "nosuch: no such item"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string archive = dir + "/" + r.archive;
    std::string before = jxtest::ReadFile(archive);
    std::string command = r.command;
    // $N is replaced once by the quoted new file. The first word becomes the verb and the rest
    // follows the archive path, so "u $N -pwrong" runs "u '<archive>' '<dir>/new' -pwrong".
    if (command.find("$N") != std::string::npos) command.replace(command.find("$N"), 2, Quote(dir + "/new"));
    std::string verb = command.substr(0, command.find(' '));
    std::string err;
    EXPECT_EQ(RunJx7z("--module " + verb + " " + Quote(archive) + command.substr(verb.size()), nullptr, &err), 2);
    // find("") returns 0, so rows with empty text check only the exit code, the single line and
    // the unchanged bytes.
    EXPECT_NE(err.find(r.expectedText), std::string::npos) << err;
    // stderr must hold exactly one line, ending in its only newline.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_TRUE(jxtest::ReadFile(archive) == before) << "byte-identical";
    EXPECT_FALSE(FileExists(archive + ".jx7z-partial"));
  }
}

// ---- In-place comment changes ------------------------------------------------------------------

class ModifyTable : public ::testing::TestWithParam<const char*> {};

TEST_P(ModifyTable, ModifySetsChangesAndRemovesTheComment) {
  // The parameter gives the creation options; any password in it is repeated on every later call.
  const std::string options = GetParam();
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeTree(src);
  std::string archive = dir + "/c.quz";
  ASSERT_EQ(RunJx7z("a -tquz " + Quote(archive) + " " + Quote(src) + "/. " + options), 0);
  std::string pw = options.empty() ? "" : " -pS3cret";
  std::string record, err;
  struct Step {
    const char* text;
    const char* expected;  // the text read back; null: no comment
  } steps[] = {{"first", "first"}, {"a longer second comment \xE2\x82\xAC", "a longer second comment \xE2\x82\xAC"},
               {"", nullptr}, {"again", "again"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_EQ(RunJx7z("--module c " + Quote(archive) + " -z " + Quote(s.text) + pw, nullptr, &err), 0) << err;
    int code = RunJx7z("comment " + Quote(archive) + pw, &record);
    if (s.expected) {
      ASSERT_EQ(code, 0);
      EXPECT_EQ(RecordText(record), s.expected);
    } else {
      // After removal, reading the comment may either fail or return nothing.
      EXPECT_TRUE(code != 0 || record.empty());
    }
  }
  // After four comment changes, the items must still extract to the source tree.
  ASSERT_EQ(RunJx7z("x " + Quote(archive) + " -o " + Quote(dir + "/out") + pw), 0);
  EXPECT_EQ(Tree(dir + "/out"), Tree(src));
}

INSTANTIATE_TEST_SUITE_P(Archives, ModifyTable, ::testing::Values("", "-pS3cret", "-pS3cret -mhe"),
                         [](const auto& info) {
                           std::string o = info.param;
                           // Suites are named plain, password or he by the options.
                           return o.empty() ? std::string("plain") : o.find("he") != std::string::npos ? "he" : "password";
                         });

// A volume set is refused and no part changes.
TEST(ArchiveWrite, ModifyRefusesAVolumeSet) {
  std::string dir = jxtest::MakeTempDir("arcwrite");
  std::string src = dir + "/src";
  MakeTree(src);
  jxtest::WriteFile(src + "/big", Random(400000, 5));
  ASSERT_EQ(RunJx7z("a -tquz " + Quote(dir + "/v.quz") + " " + Quote(src) + "/. -v 150k"), 0);
  // The part list and a sha256 of all parts joined together are taken before the call, so both can
  // be compared afterwards.
  std::string parts = archive_test::CommandOutput("cd " + Quote(dir) + " && ls v.part*.quz");
  std::string before = archive_test::CommandOutput("cd " + Quote(dir) + " && cat v.part*.quz | sha256sum");
  std::string err;
  EXPECT_EQ(RunJx7z("--module c " + Quote(dir + "/v.part1.quz") + " -z changed", nullptr, &err), 2);
  char code[16];
  // The constant is printed as 0x%08X, the form the test looks for in stderr.
  snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(ERR_QUZ_MODIYF_MUTLI_VOL_NOT_SUPPORT));
  EXPECT_NE(err.find(code), std::string::npos) << err;
  EXPECT_EQ(archive_test::CommandOutput("cd " + Quote(dir) + " && cat v.part*.quz | sha256sum"), before);
  EXPECT_EQ(archive_test::CommandOutput("cd " + Quote(dir) + " && ls v.part*.quz"), parts);
}

}  // namespace
}  // namespace archive_module_test
