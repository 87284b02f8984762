// The self-extractor's reader object and host callbacks, driven directly (a dynamic build, so
// the sanitizers see it).
#include <gtest/gtest.h>
#include <jxtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "extract_callback.h"
#include "sfxmodule.h"
#include "sfxtest.h"

namespace {

using namespace NQuzSfx;
using win::E_INVALIDARG;
using win::E_NOTIMPL;
using win::S_OK;

// Test front end: it records every logged line, counts password requests and answers each with the
// stored password, refusing when that is empty. Every replace question gets No To All, and it
// never reports a cancel.
struct SilentUi : sfx::FrontEnd {
  std::vector<std::string> lines;
  std::u16string password;
  int asked = 0;
  void Log(const std::string& line) override { lines.push_back(line); }
  // An empty password makes this return false, so a test that leaves it unset sees the request
  // refused.
  bool AskPassword(std::u16string* pw) override {
    ++asked;
    *pw = password;
    return !password.empty();
  }
  sfx::ReplaceAnswer AskReplace(const sfx::ReplaceInfo&) override { return sfx::ReplaceAnswer::NoToAll; }
  bool Cancelled() override { return false; }
};

// Exercises the factory and QueryInterface on both the module object and the host callback object.
// It checks which interfaces each answers, the argument checks, and that every reference handed
// out is released.
TEST(SfxReader, FactoryAndQueryInterface) {
  // Preset to a non-null value so the next check proves that a refused class id clears the out
  // pointer.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_INVALIDARG, CreateSfxObject(&CLSID_SfxQuzReader, nullptr));
  EXPECT_EQ(E_NOTIMPL, CreateSfxObject(&IID_ISfxModuleBase, &p));
  EXPECT_EQ(nullptr, p);
  ISfxModuleBase* base = nullptr;
  ASSERT_EQ(S_OK, CreateSfxObject(&CLSID_SfxQuzReader, reinterpret_cast<void**>(&base)));
  // One row per interface id. Module-side ids must be answered; the class id and the host-side
  // callback id must be refused with E_NOTIMPL.
  struct Row {
    const char* label;
    const win::GUID* iid;
    win::HRESULT want;
  } rows[] = {
      {"IUnknown", &win::IID_IUnknown, S_OK},
      {"0100", &IID_ISfxModuleBase, S_OK},
      {"0104", &IID_ISfxModuleReadFile, S_OK},
      {"0105", &IID_ISfxModuleCallback, S_OK},
      {"0004 class", &CLSID_SfxQuzReader, E_NOTIMPL},
      {"0200 host side", &IID_ISfxArchiveBaseCallback, E_NOTIMPL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    win::IUnknown* got = nullptr;
    EXPECT_EQ(r.want, base->QueryInterface(*r.iid, reinterpret_cast<void**>(&got)));
    // A successful query must hand back a pointer and a refused one must leave it null.
    EXPECT_EQ(r.want == S_OK, got != nullptr);
    // Each answered query added a reference; releasing it here lets the final Release reach zero.
    if (got) got->Release();
  }
  EXPECT_EQ(E_INVALIDARG, base->QueryInterface(IID_ISfxModuleBase, nullptr));
  // Zero means the factory's reference was the last one, so every query in the loop was balanced.
  EXPECT_EQ(0u, base->Release());

  SilentUi ui;
  sfx::Progress progress;
  // Built with fd -1, "/x" and no item table because only its interfaces are queried here, not
  // used for extraction; AddRef below gives it its one reference, which the final Release drops.
  auto* cb = new sfx::CQVBExtractInteface(&ui, &progress, sfx::GetTexts(false), -1, "/x", nullptr, false);
  cb->AddRef();
  // All four host-side ids must be answered by the callback object.
  const win::GUID* hostIids[] = {&win::IID_IUnknown, &IID_ISfxArchiveBaseCallback, &IID_ISfxArchiveExtractCallback,
                                 &IID_ISfxArchivePasswordCallback};
  for (const win::GUID* iid : hostIids) {
    win::IUnknown* got = nullptr;
    EXPECT_EQ(S_OK, cb->QueryInterface(*iid, reinterpret_cast<void**>(&got)));
    if (got) got->Release();
  }
  win::IUnknown* got = nullptr;
  // The module-side base interface belongs to the reader, so the host object refuses it.
  EXPECT_EQ(E_NOTIMPL, cb->QueryInterface(IID_ISfxModuleBase, reinterpret_cast<void**>(&got)));
  EXPECT_EQ(E_INVALIDARG, cb->QueryInterface(IID_ISfxArchiveBaseCallback, nullptr));
  cb->Release();
}

// Writes a four-entry archive, reads it back through the reader's interfaces, then extracts every
// item through the host callback. It compares records, properties, progress, the written files and
// a modification time.
TEST(SfxReader, ItemsInfoPropertiesAndExtractAll) {
  std::string dir = jxtest::MakeTempDir("reader");
  // Over 259 characters, each name within the file system's limit.
  std::string longName = std::string(150, 'n') + "\\" + std::string(150, 'm');
  // The a.txt time is 1000 seconds past the Unix epoch in 100-ns units, which the extracted file's
  // mtime of 1000 later confirms; folders carry attribute 0x10 and files 0x20.
  std::vector<sfxtest::Entry> entries = {
      {"docs", "", true, 0x10, 0},
      {"docs\\a.txt", "hello", false, 0x20, 116444736000000000ULL + 10000000ULL * 1000},
      {"docs\\" + longName, "long", false, 0x20, 0},
      {"zero", "", false, 0x20, 0},
  };
  ASSERT_EQ(S_OK, sfxtest::WriteQuz(dir + "/a.quz", entries));

  win::ComPtr<ISfxModuleBase> base;
  ASSERT_EQ(S_OK, CreateSfxObject(&CLSID_SfxQuzReader, base.put_void()));
  win::ComPtr<ISfxModuleReadFile> file;
  ASSERT_EQ(S_OK, base->QueryInterface(IID_ISfxModuleReadFile, file.put_void()));
  win::ComPtr<ISfxModuleCallback> hook;
  ASSERT_EQ(S_OK, base->QueryInterface(IID_ISfxModuleCallback, hook.put_void()));
  std::u16string path = win::Utf8ToUtf16(dir + "/a.quz");
  // Counts, records and extraction below all read the opened archive, so Open comes first.
  ASSERT_EQ(S_OK, base->Open(path.c_str()));

  uint32_t count = 0, props = 0;
  EXPECT_EQ(E_INVALIDARG, file->GetItemCount(nullptr));
  ASSERT_EQ(S_OK, file->GetItemCount(&count));
  ASSERT_EQ(5u, count);  // the writer adds the long path's folder
  ASSERT_EQ(S_OK, file->GetPropertyCount(&props));
  // Eleven properties, indexed 0 to 10; asking for index 11 must fail.
  EXPECT_EQ(11u, props);
  PROPID id = 0;
  EXPECT_EQ(S_OK, file->GetPropertyInfo(0, &id));
  EXPECT_EQ(kpidPath, id);
  EXPECT_EQ(E_INVALIDARG, file->GetPropertyInfo(11, &id));

  // Counts: null buffer asks; too few records gives 1 with the records cleared.
  uint32_t n = 0;
  ASSERT_EQ(S_OK, base->GetItemsInfo(nullptr, &n));
  EXPECT_EQ(5u, n);
  std::vector<SfxItemsInfo> recs(6);
  // Filling with 0xCC makes any record the call does not touch recognisable afterwards.
  memset(recs.data(), 0xCC, sizeof(SfxItemsInfo) * recs.size());
  n = 2;
  EXPECT_EQ(1, base->GetItemsInfo(recs.data(), &n));
  EXPECT_EQ(0u, recs[0].attributes);
  // Only the two offered records are cleared; the third still holds the fill.
  EXPECT_EQ(0xCCCCCCCCu, recs[2].attributes);
  n = 5;
  // With room for exactly five records the call succeeds with 0.
  ASSERT_EQ(0, base->GetItemsInfo(recs.data(), &n));
  // Post-order: subfolders, then files, then the folder; the root's files last.
  EXPECT_EQ(u"docs\\a.txt", std::u16string(recs[2].path));
  EXPECT_EQ(5u, recs[2].sizeLow);
  EXPECT_EQ(0u, recs[2].sizeHigh);
  // The record's two 32-bit halves are rejoined into one 64-bit value; taking away the epoch
  // offset must leave 1000 seconds, that is 10,000,000,000 units.
  EXPECT_EQ(10000000ULL * 1000, (uint64_t{recs[2].lastWriteTime.dwHighDateTime} << 32 |
                                  recs[2].lastWriteTime.dwLowDateTime) - 116444736000000000ULL);
  // A path over 259 characters is cut inside the field and terminated.
  EXPECT_EQ(259u, std::u16string(recs[0].path).size());
  EXPECT_EQ(4u, recs[0].sizeLow);
  EXPECT_EQ(0x10u, recs[1].attributes & 0x10);
  EXPECT_EQ(0x10u, recs[3].attributes & 0x10);
  EXPECT_EQ(u"zero", std::u16string(recs[4].path));
  // The sixth record lies past the item count, so it keeps the fill.
  EXPECT_EQ(0xCCCCCCCCu, recs[5].attributes);

  // Extract everything through the host callbacks.
  std::string out = jxtest::MakeTempDir("out");
  // Directory descriptor for the output folder, handed to the callback together with its path.
  int fd = open(out.c_str(), O_RDONLY | O_DIRECTORY);
  SilentUi ui;
  sfx::Progress progress;
  // Per-item path, size, folder flag and time, indexed like the reader's items, which the callback
  // consults while extracting.
  std::vector<sfx::ItemProps> table(count);
  for (uint32_t i = 0; i < count; ++i) {
    win::PROPVARIANT v;
    win::PropVariantInit(&v);
    ASSERT_EQ(S_OK, file->GetItemProperty(i, kpidPath, &v));
    // The BSTR's own length is used, so the copy does not depend on a terminator.
    table[i].path.assign(v.bstrVal, win::SysStringLen(v.bstrVal));
    win::PropVariantClear(&v);
    ASSERT_EQ(S_OK, file->GetItemProperty(i, kpidSize, &v));
    table[i].size = v.uhVal.QuadPart;
    ASSERT_EQ(S_OK, file->GetItemProperty(i, kpidIsDir, &v));
    table[i].isDir = v.boolVal != 0;
    ASSERT_EQ(S_OK, file->GetItemProperty(i, kpidMTime, &v));
    table[i].mtime = v.filetime;
  }
  EXPECT_EQ(E_INVALIDARG, file->GetItemProperty(0, kpidPath, nullptr));
  // Unlike the first test this callback gets a real descriptor, folder and item table, so it can
  // write files.
  auto* cb = new sfx::CQVBExtractInteface(&ui, &progress, sfx::GetTexts(false), fd, out, &table, false);
  cb->AddRef();
  // Cast to the base callback interface, which is what SetCallback takes.
  ASSERT_EQ(S_OK, hook->SetCallback(static_cast<ISfxArchiveBaseCallback*>(cb)));
  // A null index list with 0xFFFFFFFF as the count extracts every item, as the files checked below
  // show.
  EXPECT_EQ(S_OK, file->ExtractItems(nullptr, 0xFFFFFFFF));
  EXPECT_FALSE(cb->itemError());
  EXPECT_EQ(progress.total.load(), progress.completed.load());
  // Nine is the sum of the file sizes, 5 for a.txt and 4 for the long file; folders and the empty
  // file add nothing.
  EXPECT_EQ(9u, progress.total.load());
  EXPECT_EQ("hello", jxtest::ReadFile(out + "/docs/a.txt"));
  // The stored name's backslash becomes a folder level, so the long file lands two folders deep.
  EXPECT_EQ("long", jxtest::ReadFile(out + "/docs/" + std::string(150, 'n') + "/" + std::string(150, 'm')));
  struct stat st;
  ASSERT_EQ(0, stat((out + "/zero").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  ASSERT_EQ(0, stat((out + "/docs/a.txt").c_str(), &st));
  EXPECT_EQ(1000, st.st_mtim.tv_sec);
  // The callback is detached before its last reference is released.
  hook->SetCallback(nullptr);
  cb->Release();
  close(fd);
}

TEST(SfxReader, TextsAndFormats) {
  const sfx::Texts& en = sfx::GetTexts(false);
  struct {
    uint64_t size;
    const char* want;
  } rows[] = {{0, "0 bytes"}, {1, "1 bytes"}, {999, "999 bytes"}, {1000, "1,000 bytes"}, {1234567, "1,234,567 bytes"}};
  for (const auto& r : rows) EXPECT_EQ(r.want, sfx::SizeText(r.size, en));
  // 1000 seconds is 16 minutes 40 seconds past midnight of the epoch day; date and time are
  // separated by three spaces.
  EXPECT_EQ("1970-01-01   00:16:40", sfx::TimeText(1000, en));
}

// ParseSetup joins the program folder with the program part of the setup text, turning backslashes
// into slashes. The program part ends where a dash argument begins, trailing blanks dropped.
// Quotes are removed, and shell characters pass through as literal arguments.
TEST(SfxReader, SetupTextSplit) {
  struct {
    const char* label;
    const char16_t* setup;
    const char* program;
    std::vector<std::string> args;
  } rows[] = {
      {"no dash", u"setup.sh", "/d/my-app/setup.sh", {}},
      {"switch", u"setup.sh -s", "/d/my-app/setup.sh", {"-s"}},
      {"quotes and shell characters", u"bin\\run.sh -\"a b\" ;$(x) `y`", "/d/my-app/bin/run.sh",
       {"-a b", ";$(x)", "`y`"}},
      {"blank program name", u"my prog  -q", "/d/my-app/my prog", {"-q"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    sfx::SetupCommand c = sfx::ParseSetup("/d/my-app", r.setup);
    EXPECT_EQ(r.program, c.program);
    EXPECT_EQ(r.args, c.args);
  }
}

// ExpandLeadingVariable replaces a %NAME% only at the start and only when the variable is set.
// DestinationPath maps a Z: drive to the root, rejects other drives and empty text, and resolves
// relative text against the working directory.
TEST(SfxReader, DestinationText) {
  setenv("SFXT_HOME", "/srv/x", 1);
  unsetenv("SFXT_UNSET");
  EXPECT_EQ(u"/srv/x\\app", sfx::ExpandLeadingVariable(u"%SFXT_HOME%\\app"));
  EXPECT_EQ(u"/a/%SFXT_HOME%", sfx::ExpandLeadingVariable(u"/a/%SFXT_HOME%"));
  EXPECT_EQ(u"%SFXT_UNSET%\\a", sfx::ExpandLeadingVariable(u"%SFXT_UNSET%\\a"));
  std::string p;
  ASSERT_TRUE(sfx::DestinationPath(u"Z:\\tmp\\a b", &p));
  EXPECT_EQ("/tmp/a b", p);
  EXPECT_FALSE(sfx::DestinationPath(u"C:\\Program Files\\x", &p));
  EXPECT_FALSE(sfx::DestinationPath(u"", &p));
  ASSERT_TRUE(sfx::DestinationPath(u"rel\\dir", &p));
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd) + "/rel/dir", p);
  std::string dir = jxtest::MakeTempDir("dest");
  // CheckDestination accepts a folder that does not exist yet but rejects one below a regular
  // file, and rejects a relative path.
  EXPECT_TRUE(sfx::CheckDestination(dir + "/not/yet"));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/file", "x"));
  EXPECT_FALSE(sfx::CheckDestination(dir + "/file/below"));
  EXPECT_FALSE(sfx::CheckDestination("relative"));
}

// Each row's bytes are written to a file and read back as an overlay record at offset 0.
TEST(SfxReader, OverlayRecord) {
  std::string dir = jxtest::MakeTempDir("ov");
  struct {
    const char* label;
    std::string bytes;
    bool ok;
    std::u16string dest, setup;
  } rows[] = {
      {"both empty", std::string("\x04\0\0\0\0\0\0\0", 8), true, u"", u""},
      {"two strings", std::string("\x08\0\0\0a\0\0\0b\0\0\0", 12), true, u"a", u"b"},
      {"odd length", std::string("\x05\0\0\0\0\0\0\0\0", 9), false, u"", u""},
      {"unterminated", std::string("\x04\0\0\0a\0b\0", 8), false, u"", u""},
      {"huge", std::string("\xF0\xFF\xFF\xFF\0\0\0\0", 8), false, u"", u""},
      {"short file", std::string("\x08\0\0\0a\0", 6), false, u"", u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(jxtest::WriteFile(dir + "/o", r.bytes));
    std::unique_ptr<quz::FdFile> f;
    ASSERT_EQ(S_OK, quz::FdFile::Open(dir + "/o", false, &f));
    quz::QuzSfxOverlay o;
    o.extractPath = u"keep";
    // A failed Read must leave the record as it was, which the preset "keep" shows.
    EXPECT_EQ(r.ok, quz::QuzSfxOverlay::Read(f.get(), 0, &o));
    if (r.ok) {
      EXPECT_EQ(r.dest, o.extractPath);
      EXPECT_EQ(r.setup, o.setupProgram);
      std::vector<uint8_t> bytes = o.Bytes();
      // A successful read must round-trip: Bytes gives back exactly the bytes that were read.
      EXPECT_EQ(r.bytes, std::string(bytes.begin(), bytes.end()));
    } else {
      EXPECT_EQ(u"keep", o.extractPath);
    }
  }
}

}  // namespace
