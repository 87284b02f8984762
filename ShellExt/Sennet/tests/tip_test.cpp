/*
 * Tests the info-tip builder and the page-figure helpers against a fake archive module whose
 * behaviour and counters live in the shared fake::g configuration. Each TipTest resets that
 * configuration, writes small archives with a fixed modification time into a fresh temporary
 * folder, and calls BuildInfoTip through the fake entry. TearDown then checks that every fake
 * object was released; the page-figure tests reset fake::g themselves and check the same counter
 * at their end. One test starts a child process under another ANSI code page to count name bytes.
 */
#include "pagefigures.h"
#include "fakemodule.h"

#include <jxtest.h>
#include <testpaths.h>
#include <ui/shellinfo.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>

using namespace win;
using namespace sennet;

namespace {

using shelltest::N;
using shelltest::Win;

// Builds the expected type text with the same shell call the tip uses, so the comparison does not
// depend on how the system names the type.
std::u16string TypeName(const std::u16string& path) {
  SHFILEINFOW info = {};
  SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_TYPENAME);
  return info.szTypeName;
}

class TipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting fake::g first is needed because tests change paths, results and flags that would
    // otherwise carry into the next test.
    fake::g = fake::ArchiveConfig();
    dir_ = jxtest::MakeTempDir("tip");
  }
  // A nonzero count here means an OpenedArchive or callback was not released on some path.
  void TearDown() override { EXPECT_EQ(fake::g.objectsAlive, 0); }
  // A file of size bytes, last written 2010-09-21 12:00 UTC.
  std::u16string File(const std::string& name, size_t size) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(jxtest::WriteFile(p, std::string(size, 'x')));
    // Access and write time are both set to the same fixed moment so the date line of the tip is
    // predictable.
    struct timeval t[2] = {{1285070400, 0}, {1285070400, 0}};
    utimes(p.c_str(), t);
    return Win(p);
  }
  std::u16string Tip(const std::u16string& path) {
    std::u16string tip;
    // An empty Lookup makes every label fall back to its English text.
    EXPECT_EQ(BuildInfoTip(fake::ModuleEntry, path, {}, &tip), S_OK);
    return tip;
  }
  std::string dir_;
};

TEST_F(TipTest, WholeTipOfAShortName) {
  fake::g.paths = {u"a.txt", u"b.txt", u"sub/c.txt"};
  std::u16string path = File("abc.zip", 12800);
  // "abc.zip" has 7 ANSI bytes, so there is no full-name line; 12800 / 1024 gives 12.50 KB;
  // "sub/c.txt" shows item paths joined with '/'.
  EXPECT_EQ(N(Tip(path)), N(u"Jextor Driver tip:\r\nType:" + TypeName(path) +
                            u"\r\nDate Modified:2010-09-21\r\nSize: 12.50 KB\r\nQuantity of files:3\r\na.txt\r\nb.txt\r\nsub/c.txt"));
  EXPECT_TRUE(fake::g.lastClass == NQVModule::CLSID_QVArchive7z);
}

TEST_F(TipTest, FullNameLineFrom13AnsiBytes) {
  // "abcdefgh.zip" is 12 bytes, not above the limit of 12; one more letter gives 13 and the line
  // appears.
  EXPECT_EQ(Tip(File("abcdefgh.zip", 1)).find(u"Full name:"), std::u16string::npos);
  std::u16string tip = Tip(File("abcdefghi.zip", 1));
  // The 46 characters are the 20 of the header line plus the 26 of "Full name: abcdefghi.zip\r\n".
  EXPECT_EQ(N(tip.substr(0, 46)), "Jextor Driver tip:\r\nFull name: abcdefghi.zip\r\n");
}

// Runs with JEXTOR_ACP=936 (two bytes per Chinese character): 0 when the figures match.
JX_CHILD(tip_name_936) {
  // Four two-byte characters plus ".zip" make 12 bytes, not above the limit; five make 14.
  if (NeedsFullNameLine(u"\u4E2D\u6587\u540D\u5B57.zip")) return 1;   // 12 bytes
  if (!NeedsFullNameLine(u"\u4E2D\u6587\u540D\u5B57\u5B57.zip")) return 2;  // 14 bytes
  return 0;
}

// Under 1252 the five-character name is 9 bytes, so only the 936 run needs the line.
TEST_F(TipTest, FullNameLineCountsAnsiBytes) {
  // In 1252 each Chinese character is one '?'.
  EXPECT_FALSE(NeedsFullNameLine(u"\u4E2D\u6587\u540D\u5B57\u5B57.zip"));
  // The variable is set only around the child so later tests in this process keep the default code
  // page.
  setenv("JEXTOR_ACP", "936", 1);
  int code = jxtest::RunChild("tip_name_936");
  unsetenv("JEXTOR_ACP");
  EXPECT_EQ(code, 0);
}

TEST_F(TipTest, Sizes) {
  struct Row {
    uint64_t size;
    const char* text;
  } rows[] = {{0, "00 B"},           {7, "07 B"},           {1024, "1024 B"},         {1025, "1.00 KB"},
              {1048576, "1024.00 KB"}, {1048577, "1.00 MB"}, {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"},
              {5368709120ull, "5.00 GB"}};
  // Thresholds are strict: exactly 1024, 1048576 and 1073741824 stay in the smaller unit, and byte
  // counts below 10 are padded to two digits.
  for (const Row& r : rows) EXPECT_EQ(N(FormatTipSize(r.size)), r.text) << r.size;
  fake::g.paths = {u"a"};
  EXPECT_NE(Tip(File("k.zip", 1024)).find(u"Size: 1024 B\r\n"), std::u16string::npos);
  EXPECT_NE(Tip(File("l.zip", 1025)).find(u"Size: 1.00 KB\r\n"), std::u16string::npos);
}

TEST_F(TipTest, AtMostTenPaths) {
  for (int i = 0; i < 10; ++i) fake::g.paths.push_back(u"item" + std::u16string(1, u'0' + i));
  std::u16string ten = Tip(File("t.zip", 1));
  EXPECT_NE(ten.find(u"Quantity of files:10\r\nitem0\r\n"), std::u16string::npos);
  // The last 7 characters are "\r\nitem9", so with exactly ten items no dotted line follows.
  EXPECT_EQ(N(ten.substr(ten.size() - 7)), "\r\nitem9");
  fake::g.paths.push_back(u"item10");
  std::u16string eleven = Tip(File("t.zip", 1));
  // The 27 characters are "\r\nitem9" (7) plus "\r\n" and 18 dots (20): the eleventh item is
  // replaced by the dotted line.
  EXPECT_EQ(N(eleven.substr(eleven.size() - 27)), "\r\nitem9\r\n..................");
  EXPECT_EQ(eleven.find(u"item10"), std::u16string::npos);
}

TEST_F(TipTest, QuzNameAsksTheQuzClass) {
  Tip(File("a.QUZ", 1));
  EXPECT_TRUE(fake::g.lastClass == NQVModule::CLSID_QVArchiveQuz);
  // Only the text after the last dot counts, so "a.quz.zip" goes to the 7z class while "a.QUZ"
  // matches regardless of case.
  Tip(File("a.quz.zip", 1));
  EXPECT_TRUE(fake::g.lastClass == NQVModule::CLSID_QVArchive7z);
}

TEST_F(TipTest, FixedTextsForDamagedAndEncrypted) {
  fake::g.openResult = E_FAIL;
  EXPECT_EQ(N(Tip(File("d.zip", 1))), "open archive failed!");
  fake::g.openResult = S_FALSE;  // what the archive module says of a file it cannot open
  EXPECT_EQ(N(Tip(File("d.zip", 1))), "open archive failed!");
  fake::g.openResult = E_FAIL;
  // The fake now asks for a password on open, which makes the callback record E_NOTIMPL and
  // selects the encrypted text.
  fake::g.asksPassword = true;
  EXPECT_EQ(N(Tip(File("e.zip", 1))), "File list of this archive is encrypted.\r\n(Encrypt file name ***)");
  // A lookup that knows only the encrypted-list key shows that the fixed text replaces the whole
  // tip, header included.
  Lookup german = [](const WCHAR* key, std::u16string* text) {
    if (std::u16string(key) != u"EncryptName") return false;
    *text = u"verschluesselt";
    return true;
  };
  std::u16string tip;
  EXPECT_EQ(BuildInfoTip(fake::ModuleEntry, File("e.zip", 1), german, &tip), S_OK);
  EXPECT_EQ(N(tip), "verschluesselt");
}

TEST_F(TipTest, NoModuleNoTip) {
  std::u16string tip = u"untouched";
  EXPECT_EQ(BuildInfoTip(nullptr, File("a.zip", 1), {}, &tip), E_FAIL);
  EXPECT_EQ(ModuleEntry(nullptr), nullptr);
  fake::g.createResult = 0x80040154;
  // A failed creation is returned unchanged and leaves the tip as it was.
  EXPECT_EQ(BuildInfoTip(fake::ModuleEntry, File("a.zip", 1), {}, &tip), static_cast<HRESULT>(0x80040154));
  EXPECT_EQ(N(tip), "untouched");
  // A file that vanished after the open.
  EXPECT_EQ(BuildInfoTip(fake::ModuleEntry, Win(dir_ + "/gone.zip"), {}, &tip), static_cast<HRESULT>(0x80040154));
  fake::g.createResult = S_OK;
  // With creation working, the missing file makes a later step fail with E_FAIL instead of giving
  // a tip.
  EXPECT_EQ(BuildInfoTip(fake::ModuleEntry, Win(dir_ + "/gone.zip"), {}, &tip), E_FAIL);
}

TEST(ShellOpen, NeverExtractsNorGivesAPassword) {
  auto* cb = jx::NewObject<CShellOpen>();
  EXPECT_EQ(cb->passwordResult(), E_ABORT);
  ULONG done = 0;
  EXPECT_EQ(cb->WriteData("abc", 3, &done), E_ABORT);
  // WriteData claims all three bytes as written yet aborts, so nothing gets extracted.
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(cb->SetError(5), E_FAIL);
  EXPECT_EQ(cb->SetError(0), S_OK);
  BSTR pw = nullptr;
  EXPECT_EQ(cb->GetPassword(nullptr, &pw), E_NOTIMPL);
  EXPECT_EQ(pw, nullptr);
  EXPECT_EQ(cb->passwordResult(), E_NOTIMPL);
  void* out = reinterpret_cast<void*>(1);
  // Only the three callback interfaces are served, and the out pointer is cleared on refusal.
  EXPECT_EQ(cb->QueryInterface(NQVModule::IID_IQVModuleBase, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  cb->Release();
}

// ---- Page figures ----------------------------------------------------------------------

TEST(PageFigures, Descriptions) {
  struct Row {
    int code;
    const char* text;
  } rows[] = {{1, "Jextor Driver QUZ Archive"}, {2, "Self-extractor QUZ Archive"}, {5, "Jextor Driver 7-Zip Archive"},
              {6, "Self-extractor 7-Zip Archive"}, {7, "Jextor Driver ZIP Archive"}, {8, "Self-extractor ZIP Archive"},
              {0, ""}, {3, ""}, {4, ""}, {9, ""}, {11, ""}};
  // Codes 1-2, 5-6 and 7-8 pair a driver and a self-extractor description; any other code gives an
  // empty string.
  for (const Row& r : rows) EXPECT_EQ(N(PageDescription(r.code, {})), r.text) << r.code;
}

TEST(PageFigures, TotalsAndRatio) {
  fake::g = fake::ArchiveConfig();
  fake::g.paths = {u"a", u"b", u"c", u"d"};
  fake::g.sizes = {100, 200, 300, 400};
  fake::g.packed = {25, 50, 75, 100};
  ArchiveTotals t;
  // Unpacked 100+200+300+400 and packed 25+50+75+100 give 1000 and 250, a ratio of 25 percent.
  ASSERT_EQ(ListArchive(fake::ModuleEntry, u"Z:\\x.zip", false, &t), S_OK);
  EXPECT_TRUE(fake::g.lastClass == NQVModule::CLSID_QVArchive7z);
  EXPECT_EQ(t.count, 4u);
  EXPECT_EQ(t.unpacked, 1000u);
  EXPECT_EQ(t.packed, 250u);
  EXPECT_EQ(RatioPercent(t.unpacked, t.packed), 25);
  fake::g.sizeType = VT_UI4;
  ASSERT_EQ(ListArchive(fake::ModuleEntry, u"Z:\\x.quz", true, &t), S_OK);
  EXPECT_TRUE(fake::g.lastClass == NQVModule::CLSID_QVArchiveQuz);
  EXPECT_EQ(t.unpacked, 1000u);
  fake::g.sizeType = VT_EMPTY;  // sizes of other types do not count
  ASSERT_EQ(ListArchive(fake::ModuleEntry, u"Z:\\x.zip", false, &t), S_OK);
  EXPECT_EQ(t.unpacked, 0u);
  EXPECT_EQ(RatioPercent(0, 0), 0);
  // Packed larger than unpacked gives a ratio above 100.
  EXPECT_EQ(RatioPercent(1000, 1200), 120);
  EXPECT_EQ(RatioPercent(1ull << 40, 1ull << 39), 50);  // no overflow of 64-bit products here
  fake::g.openResult = E_FAIL;
  EXPECT_EQ(ListArchive(fake::ModuleEntry, u"Z:\\x.zip", false, &t), E_FAIL);
  fake::g.openResult = S_FALSE;
  // S_FALSE from the open counts as failure here as in the tip.
  EXPECT_EQ(ListArchive(fake::ModuleEntry, u"Z:\\x.zip", false, &t), E_FAIL);
  EXPECT_EQ(ListArchive(nullptr, u"Z:\\x.zip", false, &t), E_FAIL);
  EXPECT_EQ(fake::g.objectsAlive, 0);
}

TEST(PageFigures, MagicPage) {
  fake::g = fake::ArchiveConfig();
  std::string content;
  std::u16string id;
  EXPECT_EQ(LoadMagicPage(fake::ModuleEntry, fake::SignatureEntry, u"Z:\\a.quz", &content, &id), S_FALSE);
  fake::g.comment = "record";
  ASSERT_EQ(LoadMagicPage(fake::ModuleEntry, fake::SignatureEntry, u"Z:\\a.quz", &content, &id), S_OK);
  EXPECT_TRUE(fake::g.lastClass == NQVModule::CLSID_QVArchiveQuz);
  EXPECT_EQ(content, "Signed by us");
  EXPECT_EQ(N(id), "7");
  EXPECT_EQ(LoadMagicPage(fake::ModuleEntry, nullptr, u"Z:\\a.quz", &content, &id), E_FAIL);
  EXPECT_EQ(LoadMagicPage(nullptr, fake::SignatureEntry, u"Z:\\a.quz", &content, &id), E_FAIL);
  // An empty path is rejected with E_INVALIDARG.
  EXPECT_EQ(LoadMagicPage(fake::ModuleEntry, fake::SignatureEntry, u"", &content, &id), E_INVALIDARG);
  EXPECT_EQ(fake::g.objectsAlive, 0);
}

}  // namespace
