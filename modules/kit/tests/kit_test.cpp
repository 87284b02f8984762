// The kit over 7z.dll: the codec loader, the open over every handler, the two-level link,
// and listings and extractions compared with what the outside tools made and list.
#include "archive_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace archive_test;
namespace kit = sevenzip::kit;
using win::HRESULT;

namespace kit_test {
namespace {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(codecs_.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    work_ = jxtest::MakeTempDir("kit");
  }
  kit::Codecs codecs_;
  std::string work_;
};

std::string In(const std::string& dir, const std::string& cmd) { return "cd " + Quote(dir) + " && LC_ALL=C.UTF-8 " + cmd; }

// ---- codec loader -------------------------------------------------------------------------------

TEST_F(KitTest, LoaderReadsFormatsAndMethods) {
  const auto& f = codecs_.Formats();
  ASSERT_FALSE(f.empty());
  int z7 = codecs_.FindFormat(u"7Z");
  ASSERT_GE(z7, 0);
  EXPECT_TRUE(f[z7].update);
  ASSERT_FALSE(f[z7].signatures.empty());
  EXPECT_EQ(f[z7].signatures[0], std::string("7z\xBC\xAF\x27\x1C", 6));
  EXPECT_GE(f[z7].FindExtension(u"7z"), 0);

  int rar = codecs_.FindFormat(u"rar");
  int rar5 = codecs_.FindFormat(u"Rar5");
  ASSERT_GE(rar, 0);
  ASSERT_GE(rar5, 0);
  // Same class ids as the published handlers, so a choice by class id or signature is unchanged.
  const sz::GUID rarId = sz::MakeHandlerClsid(0x03), rar5Id = sz::MakeHandlerClsid(0xCC);
  EXPECT_EQ(memcmp(&f[rar].clsid, &rarId, 16), 0);
  EXPECT_EQ(memcmp(&f[rar5].clsid, &rar5Id, 16), 0);
  EXPECT_FALSE(f[rar].update);
  EXPECT_FALSE(f[rar].signatures.empty());

  int zip = codecs_.FindFormatForUpdate(u"zip");
  ASSERT_GE(zip, 0);
  EXPECT_GE(codecs_.FindFormat(u"wim"), 0);
  EXPECT_LT(codecs_.FindFormatForUpdate(u"Rar"), 0);
  EXPECT_LT(codecs_.FindFormat(u"no such format"), 0);

  bool lzma2 = false;
  for (const auto& m : codecs_.Methods())
    if (m.name == u"LZMA2") lzma2 = m.decoder && m.encoder;
  EXPECT_TRUE(lzma2);
}

TEST_F(KitTest, MissingLibraryLeavesTablesEmpty) {
  kit::Codecs none;
  HRESULT hr = none.Load(SystemPath(work_ + "/7z.dll").c_str());
  EXPECT_NE(hr, win::S_OK);
  EXPECT_FALSE(none.IsLoaded());
  EXPECT_TRUE(none.Formats().empty());
  kit::ArchiveLink link;
  TestUI ui;
  jxtest::WriteFile(work_ + "/x.zip", "PK");
  EXPECT_EQ(link.Open(none, {}, SystemPath(work_ + "/x.zip").c_str(), &ui), win::S_FALSE);
}

TEST_F(KitTest, DefaultItemNames) {
  struct Row {
    const char16_t* format;
    const char16_t* file;
    const char16_t* name;
  } rows[] = {
      {u"gzip", u"a.tar.gz", u"a.tar"}, {u"gzip", u"a.tgz", u"a.tar"}, {u"gzip", u"x.gz", u"x"},
      {u"gzip", u"noext", u"noext"},    {u"bzip2", u"a.tbz2", u"a.tar"}, {u"bzip2", u"a.TBZ2", u"a.tar"},
      {u"xz", u"d\\e.txz", u"e.tar"},  {u"xz", u"plain.xz", u"plain"}, {u"gzip", u"two.dots.bin", u"two.dots"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8(r.file));
    int f = codecs_.FindFormat(r.format);
    ASSERT_GE(f, 0);
    EXPECT_EQ(kit::GetDefaultItemName(codecs_.Formats()[f], r.file), r.name);
  }
}

// ---- open, list, extract -------------------------------------------------------------------------

struct ArchiveRow {
  const char* label;
  const char* file;       // made in the work folder
  const char* command;    // run in the work folder, the source tree is "tree"
  const char* reference;  // what `7z l` lists for comparison (the same file when null)
  const char* password;
  size_t levels;
  bool wim;               // stored without the "tree/" folder
};

const ArchiveRow kArchives[] = {
    // ZIP
    {"zip stored", "a.zip", "zip -qr -0 a.zip tree", nullptr, nullptr, 1, false},
    {"zip deflate", "a.zip", "zip -qr -9 a.zip tree", nullptr, nullptr, 1, false},
    {"zip64 headers", "a.zip", "zip -qr -fz a.zip tree", nullptr, nullptr, 1, false},
    // 7z
    {"7z lzma2", "a.7z", "7z a -bd -m0=lzma2 a.7z tree", nullptr, nullptr, 1, false},
    {"7z solid", "a.7z", "7z a -bd -ms=on a.7z tree", nullptr, nullptr, 1, false},
    {"7z bcj", "a.7z", "7z a -bd -mf=BCJ a.7z tree", nullptr, nullptr, 1, false},
    {"7z password", "a.7z", "7z a -bd -psecret a.7z tree", nullptr, "secret", 1, false},
    {"7z password, encrypted headers", "a.7z", "7z a -bd -psecret -mhe=on a.7z tree", nullptr, "secret", 1, false},
    {"7z volumes", "a.7z.001", "7z a -bd -v100k a.7z tree", nullptr, nullptr, 2, false},
    // tar, alone and inside single-stream formats
    {"tar", "a.tar", "tar cf a.tar tree", nullptr, nullptr, 1, false},
    {"tar.gz", "a.tar.gz", "tar cf ref.tar tree && gzip -c ref.tar > a.tar.gz", "ref.tar", nullptr, 2, false},
    {"tar.xz", "a.tar.xz", "tar cf ref.tar tree && xz -c ref.tar > a.tar.xz", "ref.tar", nullptr, 2, false},
    {"tgz", "a.tgz", "tar cf ref.tar tree && gzip -c ref.tar > a.tgz", "ref.tar", nullptr, 2, false},
    // WIM
    {"wim", "a.wim", "wimlib-imagex capture tree a.wim", nullptr, nullptr, 1, true},
};

TEST_F(KitTest, ListAndExtractTable) {
  MakeTree(work_ + "/tree");
  std::map<std::string, std::string> source;
  ReadTree(work_ + "/tree", "", &source);
  for (const auto& row : kArchives) {
    SCOPED_TRACE(row.label);
    Shell("cd " + Quote(work_) + " && rm -f a.* ref.tar");
    ASSERT_EQ(Shell(In(work_, row.command)), 0);
    std::string path = work_ + "/" + row.file;
    std::u16string pw = row.password ? win::Utf8ToUtf16(row.password) : u"";

    TestUI ui(pw, row.password != nullptr);
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(path).c_str(), &ui), win::S_OK);
    EXPECT_EQ(link.levels.size(), row.levels);

    // The listing equals the tool's own.
    std::vector<Item> mine = ListLink(link);
    std::vector<Item> theirs = ListWith7z(work_ + "/" + (row.reference ? row.reference : row.file),
                                          row.password ? row.password : "");
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      SCOPED_TRACE(mine[i].path);
      EXPECT_EQ(mine[i].path, theirs[i].path);
      EXPECT_EQ(mine[i].dir, theirs[i].dir);
      if (!mine[i].dir) {
        EXPECT_EQ(mine[i].size, theirs[i].size);
      }
      EXPECT_EQ(mine[i].hasCrc, theirs[i].hasCrc);
      if (mine[i].hasCrc && theirs[i].hasCrc) {
        EXPECT_EQ(mine[i].crc, theirs[i].crc);
      }
    }

    // Extraction equals the source tree.
    auto* cb = jx::NewObject<MemoryExtract>(pw, row.password != nullptr);
    ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, cb), win::S_OK);
    std::vector<Item> items = ListLink(link);
    size_t files = 0;
    for (uint32_t i = 0; i < items.size(); ++i) {
      if (items[i].dir) continue;
      SCOPED_TRACE(items[i].path);
      std::string rel = items[i].path;
      if (!row.wim) {
        ASSERT_EQ(rel.rfind("tree/", 0), 0u);
        rel = rel.substr(5);
      }
      ASSERT_TRUE(source.count(rel));
      EXPECT_EQ(cb->results[i], sz::extract::kOK);
      EXPECT_TRUE(cb->data[i] == source[rel]);
      ++files;
    }
    EXPECT_EQ(files, 6u);
    cb->Release();
  }
}

TEST_F(KitTest, ExtractInAnyOrderFromDecodedStream) {
  // A tar inside gz read backwards: every seek before the window decodes again from the start.
  MakeTree(work_ + "/tree");
  ASSERT_EQ(Shell(In(work_, "tar cf - tree | gzip > a.tgz")), 0);
  TestUI ui;
  kit::ArchiveLink link;
  ASSERT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/a.tgz").c_str(), &ui), win::S_OK);
  ASSERT_EQ(link.levels.size(), 2u);
  EXPECT_EQ(link.levels[0].defaultItemName, u"a.tar");
  uint32_t n = 0;
  link.Archive()->GetNumberOfItems(&n);
  std::vector<uint32_t> backwards;
  for (uint32_t i = n; i-- > 0;) backwards.push_back(i);
  auto* cb = jx::NewObject<MemoryExtract>();
  ASSERT_EQ(link.Archive()->Extract(backwards.data(), n, 0, cb), win::S_OK);
  std::vector<Item> items = ListLink(link);
  for (uint32_t i = 0; i < n; ++i) {
    if (items[i].dir) continue;
    SCOPED_TRACE(items[i].path);
    EXPECT_EQ(cb->results[i], sz::extract::kOK);
    EXPECT_TRUE(cb->data[i] == jxtest::ReadFile(work_ + "/" + items[i].path));
  }
  cb->Release();
}

TEST_F(KitTest, SignatureBeatsExtension) {
  // A 7z archive named .zip opens with the 7z handler; a zip named .7z with the zip handler.
  MakeTree(work_ + "/tree");
  ASSERT_EQ(Shell(In(work_, "7z a -bd -t7z real7z.zip tree && zip -qr realzip.7z tree")), 0);
  struct Row {
    const char* file;
    const char16_t* format;
  } rows[] = {{"real7z.zip", u"7z"}, {"realzip.7z", u"zip"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    TestUI ui;
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/" + r.file).c_str(), &ui), win::S_OK);
    EXPECT_TRUE(win::EqualsNoCase(codecs_.Formats()[link.Level().formatIndex].name, r.format));
  }
}

TEST_F(KitTest, NotAnArchiveAndMissingFile) {
  jxtest::WriteFile(work_ + "/plain.txt", "just some text, no archive at all\n");
  TestUI ui;
  kit::ArchiveLink link;
  EXPECT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/plain.txt").c_str(), &ui), win::S_FALSE);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/missing.zip").c_str(), &ui),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(link.Open(codecs_, {}, u"", &ui), win::E_INVALIDARG);
}

TEST_F(KitTest, WrongPassword) {
  MakeTree(work_ + "/tree");
  ASSERT_EQ(Shell(In(work_, "7z a -bd -psecret plain.7z tree && 7z a -bd -psecret -mhe=on hidden.7z tree")), 0);

  // Data encrypted, headers not: it opens; each encrypted item fails with a data error.
  {
    TestUI ui(u"wrong", true);
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/plain.7z").c_str(), &ui), win::S_OK);
    auto* cb = jx::NewObject<MemoryExtract>(u"wrong", true);
    EXPECT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 1, cb), win::S_OK);
    std::vector<Item> items = ListLink(link);
    for (uint32_t i = 0; i < items.size(); ++i) {
      if (items[i].dir || items[i].size == 0) continue;
      SCOPED_TRACE(items[i].path);
      int32_t r = cb->results[i];
      EXPECT_TRUE(r == sz::extract::kDataError || r == sz::extract::kCRCError || r == sz::extract::kWrongPassword) << r;
    }
    cb->Release();
  }
  // Encrypted headers: the open fails after the password was asked, and no other handler tries.
  {
    TestUI ui(u"wrong", true);
    kit::ArchiveLink link;
    HRESULT hr = link.Open(codecs_, {}, SystemPath(work_ + "/hidden.7z").c_str(), &ui);
    EXPECT_NE(hr, win::S_OK);
    EXPECT_TRUE(link.passwordWasAsked);
    EXPECT_FALSE(link.IsOpen());
  }
  // No password at all: the user interface cancels, the search stops.
  {
    TestUI ui;
    kit::ArchiveLink link;
    EXPECT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/hidden.7z").c_str(), &ui), win::E_ABORT);
  }
}

TEST_F(KitTest, VolumesAreRecorded) {
  std::string data(400000, '\0');
  std::mt19937 rng(3);
  for (auto& c : data) c = static_cast<char>(rng());
  mkdir((work_ + "/tree").c_str(), 0777);
  jxtest::WriteFile(work_ + "/tree/r.bin", data);
  ASSERT_EQ(Shell(In(work_, "7z a -bd -mx=0 -v100k v.7z tree")), 0);
  TestUI ui;
  kit::ArchiveLink link;
  ASSERT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/v.7z.001").c_str(), &ui), win::S_OK);
  // The archive path, then each further volume in order; the size counts the further ones.
  struct stat st;
  uint64_t rest = 0;
  size_t volumes = 1;
  for (; stat((work_ + "/v.7z.00" + std::to_string(volumes + 1)).c_str(), &st) == 0; ++volumes)
    rest += static_cast<uint64_t>(st.st_size);
  ASSERT_GE(volumes, 4u);
  ASSERT_EQ(link.volumePaths.size(), volumes);
  for (size_t i = 0; i < volumes; ++i)
    EXPECT_EQ(link.volumePaths[i], SystemPath(work_ + "/v.7z.00" + std::to_string(i + 1)));
  EXPECT_EQ(link.volumesSize, rest);
}

// ---- creating through the update interfaces ---------------------------------------------------------

TEST_F(KitTest, CreateZipAnd7zWithOptions) {
  MakeTree(work_ + "/tree");
  struct Row {
    const char* label;
    const char* args;
    const char* file;
    const char* testPassword;
  } rows[] = {
      {"zip deflate x fb mt", "-tzip -mx=9 -mfb=64 -mmt=2", "o.zip", nullptr},
      {"zip lzma x d fb mt", "-tzip -mm=LZMA -mx=7 -md=1m -mfb=64 -mmt=2", "o.zip", nullptr},
      {"zip password", "-tzip -mx=5 -p pw", "o.zip", "pw"},
      {"7z x d fb mt s", "-t7z -mx=9 -md=1m -mfb=64 -mmt=2 -ms=on", "o.7z", nullptr},
      {"7z he password", "-t7z -mx=3 -md=64k -mfb=32 -mmt=1 -ms=off -mhe -p pw", "o.7z", "pw"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Shell("rm -f " + Quote(work_) + "/o.*");
    ASSERT_EQ(Shell(In(work_, Jx7z() + " a " + r.args + " " + r.file + " tree")), 0);
    std::string pw = r.testPassword ? std::string(" -p") + r.testPassword : " -p-";
    EXPECT_EQ(Shell(In(work_, "7z t" + pw + " " + r.file)), 0);
    // And it extracts to the same tree.
    std::string out = jxtest::MakeTempDir("out");
    ASSERT_EQ(Shell(In(work_, "7z x -y" + pw + " -o" + Quote(out) + " " + r.file)), 0);
    std::map<std::string, std::string> a, b;
    ReadTree(work_ + "/tree", "", &a);
    ReadTree(out + "/tree", "", &b);
    EXPECT_TRUE(a == b);
  }
}

}  // namespace

namespace {

TEST_F(KitTest, SingleStreamWithoutInnerArchive) {
  // A compressed text file: one level, its item named after the archive (gzip -n stores no name).
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "plain text line " + std::to_string(i) + "\n";
  jxtest::WriteFile(work_ + "/notes.txt", text);
  struct Row {
    const char* command;
    const char* file;
    const char* name;
  } rows[] = {
      {"gzip -n -c notes.txt > notes.txt.gz", "notes.txt.gz", "notes.txt"},
      {"bzip2 -c notes.txt > notes.txt.bz2", "notes.txt.bz2", "notes.txt"},
      {"xz -c notes.txt > notes.txt.xz", "notes.txt.xz", "notes.txt"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    ASSERT_EQ(Shell(In(work_, r.command)), 0);
    TestUI ui;
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(work_ + "/" + r.file).c_str(), &ui), win::S_OK);
    EXPECT_EQ(link.levels.size(), 1u);
    std::vector<Item> items = ListLink(link);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, r.name);
    auto* cb = jx::NewObject<MemoryExtract>();
    ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, cb), win::S_OK);
    EXPECT_EQ(cb->results[0], sz::extract::kOK);
    EXPECT_TRUE(cb->data[0] == text);
    cb->Release();
  }
}

TEST_F(KitTest, OpenCallbackVolumesStayBesideTheArchive) {
  jxtest::WriteFile(work_ + "/a.001", "first");
  jxtest::WriteFile(work_ + "/a.002", "second!");
  mkdir((work_ + "/a.003").c_str(), 0777);
  auto* cb = new kit::OpenCallbackImp();
  ASSERT_EQ(cb->Init(SystemPath(work_ + "/a.001").c_str()), win::S_OK);
  struct Row {
    const char16_t* name;
    HRESULT result;
  } rows[] = {
      {u"a.002", win::S_OK},        {u"missing.004", win::S_FALSE}, {u"a.003", win::S_FALSE},  // a folder
      {u"..\\a.002", win::S_FALSE}, {u"sub/a.002", win::S_FALSE},   {u"", win::S_FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8(r.name));
    sz::IInStream* s = reinterpret_cast<sz::IInStream*>(0x1);
    EXPECT_EQ(cb->GetStream(r.name, &s), r.result);
    if (r.result == win::S_OK) {
      ASSERT_NE(s, nullptr);
      s->Release();
    } else {
      EXPECT_EQ(s, nullptr);
    }
  }
  ASSERT_EQ(cb->fileNames.size(), 1u);
  EXPECT_EQ(cb->totalSize, 7u);
  // The volume property answers describe the last volume opened.
  win::PROPVARIANT v;
  win::PropVariantInit(&v);
  ASSERT_EQ(cb->GetProperty(sz::kpid::Name, &v), win::S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"a.002");
  win::PropVariantClear(&v);
  // In sub-archive mode only the name is known and no volume opens.
  cb->SetSubArchiveName(u"inner.tar");
  ASSERT_EQ(cb->GetProperty(sz::kpid::Name, &v), win::S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"inner.tar");
  win::PropVariantClear(&v);
  ASSERT_EQ(cb->GetProperty(sz::kpid::Size, &v), win::S_OK);
  EXPECT_EQ(v.vt, win::VT_EMPTY);
  sz::IInStream* s = nullptr;
  EXPECT_EQ(cb->GetStream(u"a.002", &s), win::S_FALSE);
  // Without a user interface there is no password to relay.
  win::BSTR pw = nullptr;
  EXPECT_EQ(cb->CryptoGetTextPassword(&pw), win::E_NOTIMPL);
  cb->Release();
}

}  // namespace

}  // namespace kit_test
