// The 7z.dll stand-in: its exports, its format table against Debian's, the boundary to
// Debian's library, and RAR through libarchive checked against bsdtar.
#include "archive_test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace archive_test;
namespace kit = sevenzip::kit;
using win::HRESULT;

namespace standin_test {
namespace {

const std::string kRarData = JX_RAR_TEST_DATA;

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(DllPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    ASSERT_EQ(codecs_.Load(SystemPath(DllPath()).c_str()), win::S_OK);
    work_ = jxtest::MakeTempDir("standin");
  }
  void TearDown() override {
    if (module_) dlclose(module_);
  }
  template <class F>
  F Proc(const char* name) {
    return reinterpret_cast<F>(dlsym(module_, name));
  }
  void* module_ = nullptr;
  kit::Codecs codecs_;
  std::string work_;
};

// ---- exports and the format table ----------------------------------------------------------------

TEST_F(StandIn, ExportsOnlyItsEntryPoints) {
  std::string out = CommandOutput("nm -D --defined-only " + Quote(DllPath()) + " | awk '{print $3}' | sort");
  EXPECT_EQ(out,
            "CreateObject\nGetHandlerProperty\nGetHandlerProperty2\nGetMethodProperty\nGetNumberOfFormats\n"
            "GetNumberOfMethods\n");
}

TEST_F(StandIn, NoCallOfDebiansLibraryBindsToTheProject) {
  jxtest::WriteFile(work_ + "/f.txt", "some text\n");
  ASSERT_EQ(Shell("cd " + Quote(work_) + " && zip -q a.zip f.txt && 7z a -bd a.7z f.txt"), 0);
  for (const char* archive : {"a.zip", "a.7z"}) {
    SCOPED_TRACE(archive);
    std::string log = CommandOutput("cd " + Quote(work_) + " && LD_DEBUG=bindings " + Quote(Jx7z()) + " t " + archive +
                             " 2>&1 >/dev/null");
    size_t fromDebian = 0, toProject = 0;
    size_t pos = 0;
    while ((pos = log.find("binding file /usr/lib/p7zip/7z.so", pos)) != std::string::npos) {
      size_t end = log.find('\n', pos);
      std::string line = log.substr(pos, end - pos);
      ++fromDebian;
      if (line.find(Dist()) != std::string::npos) ++toProject;
      pos = end;
    }
    EXPECT_GT(fromDebian, 0u);  // the check saw Debian's library at work
    EXPECT_EQ(toProject, 0u);
  }
}

TEST_F(StandIn, FormatTableIsDebiansInDebiansOrder) {
  // The library the stand-in loaded when the kit read its table.
  void* debian = dlopen("/usr/lib/p7zip/7z.so", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(debian, nullptr);
  auto count = reinterpret_cast<HRESULT (*)(uint32_t*)>(dlsym(debian, "GetNumberOfFormats"));
  uint32_t theirs = 0;
  ASSERT_EQ(count(&theirs), win::S_OK);
  uint32_t mine = 0;
  ASSERT_EQ(Proc<sz::Func_GetNumberOfFormats>("GetNumberOfFormats")(&mine), win::S_OK);
  // Then the stand-in's new formats: the Quz reader and writer, the handlers of mounted archives.
  ASSERT_GT(mine, theirs);
  for (uint32_t i = theirs; i < mine; ++i) {
    const std::u16string& name = codecs_.Formats()[i].name;
    EXPECT_TRUE(name == u"Quz" || name == u"quz" || name.rfind(u"Index", 0) == 0) << i;
  }
  // Class ids in the same rows: Debian's class id property is 16 raw bytes behind its BSTR.
  auto prop = reinterpret_cast<HRESULT (*)(uint32_t, uint32_t, void*)>(dlsym(debian, "GetHandlerProperty2"));
  auto freeString = reinterpret_cast<void (*)(void*)>(dlsym(debian, "SysFreeString"));
  for (uint32_t i = 0; i < theirs && i < codecs_.Formats().size(); ++i) {
    unsigned char v[16] = {};
    ASSERT_EQ(prop(i, sz::handler_prop::ClassID, v), win::S_OK);
    void* bstr;
    memcpy(&bstr, v + 8, sizeof bstr);
    EXPECT_EQ(memcmp(bstr, &codecs_.Formats()[i].clsid, 16), 0) << i;
    freeString(bstr);
  }
  dlclose(debian);
}

TEST_F(StandIn, EntryPointArguments) {
  auto prop2 = Proc<sz::Func_GetHandlerProperty2>("GetHandlerProperty2");
  auto create = Proc<sz::Func_CreateObject>("CreateObject");
  auto methodProp = Proc<sz::Func_GetMethodProperty>("GetMethodProperty");
  win::PROPVARIANT v;
  win::PropVariantInit(&v);
  EXPECT_EQ(prop2(0xFFFF, sz::handler_prop::Name, &v), win::E_INVALIDARG);
  EXPECT_EQ(prop2(0, sz::handler_prop::Name, nullptr), win::E_INVALIDARG);
  ASSERT_EQ(prop2(0, sz::handler_prop::Name, &v), win::S_OK);
  EXPECT_EQ(v.vt, win::VT_BSTR);
  win::PropVariantClear(&v);
  ASSERT_EQ(methodProp(0, sz::method_prop::Name, &v), win::S_OK);
  EXPECT_EQ(v.vt, win::VT_BSTR);
  win::PropVariantClear(&v);

  const sz::GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_NE(create(&unknown, &sz::IID_IInArchive, &out), win::S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(create(nullptr, &sz::IID_IInArchive, &out), win::E_INVALIDARG);

  // The stand-in's RAR handler answers what Debian's does, and no more.
  int rar = codecs_.FindFormat(u"Rar");
  ASSERT_GE(rar, 0);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(create(&codecs_.Formats()[rar].clsid, &sz::IID_IOutArchive, &out), win::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(create(&codecs_.Formats()[rar].clsid, &sz::IID_IInArchive, &out), win::S_OK);
  static_cast<sz::IInArchive*>(out)->Release();
}

// ---- RAR through libarchive ------------------------------------------------------------------------

std::map<std::string, std::string> BsdtarTree(const std::string& archive, const std::string& dir, int* code) {
  mkdir(dir.c_str(), 0777);
  *code = Shell("cd " + Quote(dir) + " && LC_ALL=C.UTF-8 bsdtar -xf " + Quote(archive));
  std::map<std::string, std::string> tree;
  ReadTree(dir, "", &tree);
  return tree;
}

struct RarRow {
  const char* file;
  // Items libarchive cannot decode, as bsdtar also fails on them; each fails alone.
  std::vector<std::string> failing;
  int32_t failure;
};

TEST_F(StandIn, RarListsAndExtractsAsBsdtar) {
  const RarRow rows[] = {
      {"rar.rar", {}, 0},
      {"rar_compress_normal.rar", {}, 0},
      {"rar_compress_best.rar", {}, 0},
      {"rar_binary_data.rar", {}, 0},
      {"rar_filter.rar", {}, 0},
      {"rar_unicode.rar", {}, 0},
      {"rar5_stored.rar", {}, 0},
      {"rar5_compressed.rar", {}, 0},
      {"rar5_multiple_files.rar", {}, 0},
      {"rar5_solid.rar", {}, 0},
      {"rar5_unicode.rar", {}, 0},
      {"rar5_sfx.exe", {}, 0},  // a self-extractor: the archive after a program
      {"rar4_encrypted.rar", {"b.txt", "d.txt"}, sz::extract::kUnsupportedMethod},
      {"rar5_encrypted.rar", {"b.txt", "d.txt"}, sz::extract::kUnsupportedMethod},
      {"rar_multi_lzss_blocks.rar", {"multi_lzss_blocks_test.txt"}, sz::extract::kDataError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    std::string archive = kRarData + "/" + row.file;
    TestUI ui;
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(archive).c_str(), &ui), win::S_OK);
    std::vector<Item> items = ListLink(link);

    // Listing: bsdtar's names, folders without their trailing slash.
    std::string names = CommandOutput("LC_ALL=C.UTF-8 bsdtar -tf " + Quote(archive) + " 2>/dev/null");
    std::vector<std::string> theirs;
    for (size_t p = 0, e; p < names.size(); p = e + 1) {
      e = names.find('\n', p);
      std::string n = names.substr(p, e - p);
      while (!n.empty() && n.back() == '/') n.pop_back();
      if (!n.empty()) theirs.push_back(n);
    }
    std::vector<std::string> mine;
    for (const auto& it : items) mine.push_back(it.path);
    std::sort(theirs.begin(), theirs.end());
    std::sort(mine.begin(), mine.end());
    // bsdtar stops listing at an item it cannot read; every name it lists is ours too.
    for (const auto& n : theirs) EXPECT_TRUE(std::binary_search(mine.begin(), mine.end(), n)) << n;
    if (row.failing.empty()) {
      EXPECT_EQ(mine, theirs);
    }

    // Extraction: the bytes bsdtar writes for every item it decodes; the others fail alone.
    int code = 0;
    auto tree = BsdtarTree(archive, work_ + "/" + row.file + ".bsdtar", &code);
    auto* cb = jx::NewObject<MemoryExtract>();
    ASSERT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, cb), win::S_OK);
    for (uint32_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].path);
      bool fails = std::find(row.failing.begin(), row.failing.end(), items[i].path) != row.failing.end();
      if (fails) {
        EXPECT_EQ(cb->results[i], row.failure);
        continue;
      }
      EXPECT_EQ(cb->results[i], sz::extract::kOK);
      if (items[i].dir) continue;
      struct stat st;
      std::string on = work_ + "/" + row.file + ".bsdtar/" + items[i].path;
      if (lstat(on.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_TRUE(cb->data[i] == tree[items[i].path]);
      }
    }
    if (row.failing.empty()) {
      EXPECT_EQ(code, 0);
    }
    cb->Release();
  }
}

TEST_F(StandIn, RarVolumeSets) {
  struct Row {
    const char* first;
    size_t volumes;
    std::vector<std::string> failing;  // libarchive fails on it, as bsdtar does
  } rows[] = {
      {"rar5_multiarchive.part01.rar", 8, {}},
      {"rar_multivolume.part0001.rar", 4, {"ppmd_lzss_conversion_test.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    TestUI ui;
    kit::ArchiveLink link;
    ASSERT_EQ(link.Open(codecs_, {}, SystemPath(kRarData + "/" + row.first).c_str(), &ui), win::S_OK);
    EXPECT_EQ(link.volumePaths.size(), row.volumes);
    std::vector<Item> items = ListLink(link);
    ASSERT_FALSE(items.empty());
    // In reverse order: each item is found again from the first volume.
    std::vector<uint32_t> order;
    for (uint32_t i = static_cast<uint32_t>(items.size()); i-- > 0;) order.push_back(i);
    auto* cb = jx::NewObject<MemoryExtract>();
    ASSERT_EQ(link.Archive()->Extract(order.data(), static_cast<uint32_t>(order.size()), 0, cb), win::S_OK);
    EXPECT_EQ(cb->order, order);
    for (uint32_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].path);
      bool fails = std::find(row.failing.begin(), row.failing.end(), items[i].path) != row.failing.end();
      // An item that decodes has passed the CRC of the listing.
      EXPECT_EQ(cb->results[i], fails ? sz::extract::kDataError : sz::extract::kOK);
      if (!fails && !items[i].dir) {
        EXPECT_EQ(cb->data[i].size(), items[i].size);
      }
    }
    cb->Release();
  }
}

TEST_F(StandIn, DamagedRarItemFailsAlone) {
  std::string original = kRarData + "/rar.rar";
  int code = 0;
  auto good = BsdtarTree(original, work_ + "/good", &code);
  ASSERT_EQ(code, 0);
  std::string z = jxtest::ReadFile(original);
  ASSERT_FALSE(z.empty());
  // Change one byte of the first stored text: that item's CRC no longer matches.
  size_t at = z.find("test text document");
  ASSERT_NE(at, std::string::npos);
  z[at + 5] = 'X';
  jxtest::WriteFile(work_ + "/damaged.rar", z);
  TestUI ui;
  kit::ArchiveLink link;
  HRESULT hr = link.Open(codecs_, {}, SystemPath(work_ + "/damaged.rar").c_str(), &ui);
  if (hr != win::S_OK) return;  // damaged headers: the open fails cleanly, which is fine too
  std::vector<Item> items = ListLink(link);
  auto* cb = jx::NewObject<MemoryExtract>();
  EXPECT_EQ(link.Archive()->Extract(nullptr, 0xFFFFFFFF, 0, cb), win::S_OK);
  size_t failed = 0;
  for (uint32_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].path);
    if (cb->results[i] == sz::extract::kOK) {
      // Never wrong bytes reported as right.
      struct stat st;
      if (lstat((work_ + "/good/" + items[i].path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_TRUE(cb->data[i] == good[items[i].path]);
      }
    } else {
      EXPECT_EQ(cb->results[i], sz::extract::kCRCError);
      ++failed;
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, items.size());
  cb->Release();
}

}  // namespace

}  // namespace standin_test
