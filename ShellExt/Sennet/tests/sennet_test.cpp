/*
 * Checks the shell objects and property pages. CreateObject serves classes by GUID. Menu objects
 * are initialised from an HDROP, list their items, and on Invoke hand a command line to the
 * starter. The fixture replaces the starter so that it records lines instead of launching
 * anything. The Pages fixture runs Qt offscreen with a fake archive module and checks the archive
 * page's figures, ratio-bar colours and Extract button, and for which selections the sheet adds
 * pages.
 */
#include "sennet.h"
#include "fakemodule.h"

#include <jxtest.h>
#include <testpaths.h>
#include <ui/lsan.h>  // once per program
#include <ui/ui.h>
#include <win/memory.h>
#include <win/module.h>
#include <win/ole.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdlib>

using namespace win;
using namespace QV3Ext;

namespace {

using shelltest::N;
using shelltest::Collect;
using shelltest::Item;
using shelltest::Win;

// A ZIP made by python's zipfile.
void MakeZip(const std::string& path, int items = 1) {
  int status = 0;
  // Writes the given number of deflated entries of 1,000 'x' each. A nonzero exit status fails the
  // case.
  jxtest::CommandOutput("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
                        "[z.writestr('f%d.txt' % i, 'x' * 1000) for i in range(" + std::to_string(items) + ")]; z.close()\" '" +
                            path + "'",
                        &status);
  ASSERT_EQ(status, 0);
}

class SennetObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("sen");
    // Records each line and reports success, so Invoke succeeds without starting a program; the
    // working folder is ignored.
    shellplug::SetStarter([this](const std::u16string& line, const std::u16string& cwd) {
      lines_.push_back(line);
      return true;
    });
  }
  // Clears the starter so that no later case calls into this destroyed fixture.
  void TearDown() override { shellplug::SetStarter({}); }
  template <class T>
  T* Create(const GUID& cls) {
    void* out = nullptr;
    // 0 means the object was created; the cast relies on the caller naming an interface that class
    // provides.
    EXPECT_EQ(sennet::CreateObject(&cls, &out), 0);
    return static_cast<T*>(out);
  }
  // The locked memory of the HDROP is what Initialize reads the file list from.
  static void* Lock(HGLOBAL h) { return GlobalLock(h); }
  std::string dir_;
  std::vector<std::u16string> lines_;
};

TEST_F(SennetObjects, EntryServesFiveClasses) {
  // Out is preset to a non-null value so the check can see that a refusal clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(sennet::CreateObject(&CLSID_QV3ExtOverlayIcon, &out), 1);
  EXPECT_EQ(out, nullptr);
  GUID other = CLSID_QV3ExtDropMenu;
  // A GUID differing only in its last byte is refused, so class IDs must match exactly.
  other.Data4[7] = 0x16;
  EXPECT_EQ(sennet::CreateObject(&other, &out), 1);
  auto* root = Create<IQV3Ext>(CLSID_QV3Ext);
  EXPECT_EQ(root->GetPriority(), 101);
  GUID id = {};
  root->GetID(&id);
  EXPECT_TRUE(id == ArchiveShellPluginId);
  root->Release();
  auto* drop = Create<IUnknown>(CLSID_QV3ExtDropMenu);
  IQV3DropMenuShlExt* d = nullptr;
  EXPECT_EQ(drop->QueryInterface(IID_IQV3DropMenuShlExt, reinterpret_cast<void**>(&d)), S_OK);
  d->Release();
  drop->Release();
  Create<IQV3QuzInfoExt>(CLSID_QV3ExtInfoTip)->Release();
  Create<IQV3PropertyHandlerExt>(CLSID_QV3ExtPropertySheet)->Release();
}

TEST_F(SennetObjects, ContextMenuOfAZip) {
  MakeZip(dir_ + "/x.zip");
  auto* menu = Create<IQV3ShlMenuExt>(CLSID_QV3ExtExplorerMenu);
  HGLOBAL h = CreateHDrop({Win(dir_ + "/x.zip")});
  ASSERT_EQ(menu->Initialize(Lock(h)), S_OK);
  std::vector<Item> items;
  menu->EnumItems(Collect, &items);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].text, u"Br&owse \"x.zip\"");
  EXPECT_EQ(items[3].orderKey, 900);
  // Invoke takes a menu position, not a command code: with four items, 4 is out of range. Position
  // 1 is Extract here, which carries "-o:".
  EXPECT_EQ(menu->Invoke(4), E_FAIL);
  EXPECT_EQ(menu->Invoke(1), S_OK);
  ASSERT_EQ(lines_.size(), 1u);
  // The program path is InstallFolder plus the file name, so InstallFolder ends in a separator.
  std::u16string program = sennet::InstallFolder() + u"JextorDriver.exe";
  EXPECT_EQ(N(lines_[0]), N(u"\"" + program + u"\" -E \"" + Win(dir_ + "/x.zip") + u"\" \"-o:" + Win(dir_) + u"\" "));
  GlobalFree(h);
  menu->Release();
}

TEST_F(SennetObjects, RightDragOntoAFolder) {
  MakeZip(dir_ + "/x.zip");
  auto* drop = Create<IUnknown>(CLSID_QV3ExtDropMenu);
  IQV3DropMenuShlExt* d = nullptr;
  ASSERT_EQ(drop->QueryInterface(IID_IQV3DropMenuShlExt, reinterpret_cast<void**>(&d)), S_OK);
  LPITEMIDLIST target = ILCreateFromPathW(u"D:\\out");
  HGLOBAL h = CreateHDrop({Win(dir_ + "/x.zip")});
  ASSERT_EQ(d->Initialize(target, Lock(h)), S_OK);
  std::vector<Item> items;
  d->EnumItems(Collect, &items);
  ASSERT_EQ(items.size(), 2u);
  // Position 1 of the two drop items is Smart extract, aimed at the drop folder with "-s:".
  d->Invoke(1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(u"\" \"-s:D:\\out\" "), std::u16string::npos);
  ILFree(target);
  GlobalFree(h);
  d->Release();
  drop->Release();
}

TEST_F(SennetObjects, LongSelectionGoesThroughTheListFile) {
  std::vector<std::u16string> paths;
  // Each of the twelve paths is at least 147 characters once quoted, well over the 1,500-character
  // inline limit, so the list goes to a file.
  for (int i = 0; i < 12; ++i) {
    std::string p = dir_ + "/" + std::string(140, 'a' + i) + ".txt";
    ASSERT_TRUE(jxtest::WriteFile(p, "x"));
    paths.push_back(Win(p));
  }
  auto* menu = Create<IQV3ShlMenuExt>(CLSID_QV3ExtExplorerMenu);
  HGLOBAL h = CreateHDrop(paths);
  ASSERT_EQ(menu->Initialize(Lock(h)), S_OK);
  std::vector<Item> items;
  menu->EnumItems(Collect, &items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(menu->Invoke(0), S_OK);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(u" -C \"-t:"), std::u16string::npos);
  // The line ends with the count argument, "-n:12", and its trailing space.
  EXPECT_EQ(lines_[0].substr(lines_[0].size() - 8), u"\"-n:12\" ");
  GlobalFree(h);
  menu->Release();
}

TEST_F(SennetObjects, NoTipWithoutJXModule) {
  auto* tip = Create<IQV3QuzInfoExt>(CLSID_QV3ExtInfoTip);
  MakeZip(dir_ + "/x.zip");
  tip->Load(Win(dir_ + "/x.zip").c_str(), 0);
  // Preset to non-null so the check can see that the failure sets it back to null.
  WCHAR* text = reinterpret_cast<WCHAR*>(1);
  EXPECT_EQ(tip->GetInfoTip(0, &text), E_FAIL);
  EXPECT_EQ(text, nullptr);
  tip->Release();
}

// ---- Pages ---------------------------------------------------------------------------------

std::vector<ui::PropSheetPage*> g_pages;
// The accept argument plays the host's answer. Only accepted pages are kept, and the fixture
// deletes them afterwards.
BOOL AddPage(HPROPSHEETPAGE page, LPARAM accept) {
  if (!accept) return FALSE;
  g_pages.push_back(page);
  return TRUE;
}

class Pages : public SennetObjects {
 protected:
  void SetUp() override {
    SennetObjects::SetUp();
    // The offscreen platform lets widgets be created and grabbed without a display; fake::g is
    // reset so each case starts from the base configuration.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::EnsureApplication();
    fake::g = fake::ArchiveConfig();
    g_pages.clear();
  }
  void TearDown() override {
    for (auto* p : g_pages) delete p;
    g_pages.clear();
    SennetObjects::TearDown();
  }
  static QString Text(QWidget* page, int id) {
    for (QWidget* w : page->findChildren<QWidget*>()) {
      if (ui::ControlIdOf(w) != id) continue;
      if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
      if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
      if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    }
    return QStringLiteral("<none>");
  }
  // The sizes add up to unpacked (1,000 by default), and only the last entry has a packed size.
  // The packed total therefore equals ratioPacked, so 250 gives 250/1000 = 25%.
  QWidget* Page(int ratioPacked, int unpacked = 1000) {
    fake::g.paths = {u"a", u"b", u"c", u"d"};
    fake::g.sizes = {100, 200, 300, static_cast<uint64_t>(unpacked - 600)};
    fake::g.packed = {0, 0, 0, static_cast<uint64_t>(ratioPacked)};
    sennet::ArchivePageData data;
    data.description = u"Jextor Driver ZIP Archive";
    data.path = Win(dir_ + "/x.zip");
    data.program = u"Z:\\inst\\JextorDriver.exe";
    data.module = fake::ModuleEntry;
    QWidget* page = sennet::CreateArchivePage(nullptr, data);
    page->resize(400, 320);
    return page;
  }
};

TEST_F(Pages, ArchivePageShowsTheFigures) {
  QWidget* page = Page(250);
  EXPECT_EQ(Text(page, 1001), QStringLiteral("Jextor Driver ZIP Archive"));
  EXPECT_EQ(Text(page, 1003), QStringLiteral("4"));
  EXPECT_EQ(Text(page, 1004), QStringLiteral("1,000"));
  EXPECT_EQ(Text(page, 1005), QStringLiteral("250"));
  EXPECT_EQ(Text(page, 1006), QStringLiteral("25%"));
  EXPECT_EQ(Text(page, 1010), QStringLiteral("&Extract..."));
  page->findChild<QPushButton*>()->click();
  ASSERT_EQ(lines_.size(), 1u);
  // The button's line quotes the archive path and has no trailing space, unlike the menu lines.
  EXPECT_EQ(N(lines_[0]), N(u"\"Z:\\inst\\JextorDriver.exe\" -E \"" + Win(dir_ + "/x.zip") + u"\""));
  delete page;
}

TEST_F(Pages, UnlistableKeepsTheTemplateTexts) {
  // When the archive cannot be opened, the count, ratio text and PageRatio all stay at zero.
  fake::g.openResult = E_FAIL;
  QWidget* page = Page(250);
  EXPECT_EQ(Text(page, 1003), QStringLiteral("0"));
  EXPECT_EQ(Text(page, 1006), QStringLiteral("0%"));
  EXPECT_EQ(sennet::PageRatio(page), 0);
  delete page;
}

// The colour of the column at its middle, a few pixels above the bottom and below the top.
struct Column {
  QColor nearTop, nearBottom;
};
Column Sample(QWidget* page) {
  QImage img = page->grab().toImage();
  // Samples at x = 17, y = 44 near the top and at the widget's bottom minus 20, then 4 more pixels
  // up, near the bottom.
  int bottom = page->rect().bottom() - 60 + 40;
  return {img.pixelColor(5 + 12, 40 + 4), img.pixelColor(5 + 12, bottom - 4)};
}

TEST_F(Pages, BarIsFullAbove100AndEmptyAt0) {
  // 1200/1000 shows as 120%, and the bar stays fully filled instead of growing further; 0 leaves
  // it empty; 500 fills only the lower half.
  QWidget* over = Page(1200);
  EXPECT_EQ(Text(over, 1006), QStringLiteral("120%"));
  Column full = Sample(over);
  EXPECT_EQ(full.nearTop, QColor(192, 66, 140));
  EXPECT_EQ(full.nearBottom, QColor(192, 66, 140));
  delete over;
  QWidget* none = Page(0);
  Column empty = Sample(none);
  EXPECT_EQ(empty.nearTop, QColor(128, 128, 255));
  EXPECT_EQ(empty.nearBottom, QColor(128, 128, 255));
  delete none;
  QWidget* half = Page(500);
  Column h = Sample(half);
  EXPECT_EQ(h.nearTop, QColor(128, 128, 255));
  EXPECT_EQ(h.nearBottom, QColor(192, 66, 140));
  delete half;
}

TEST_F(Pages, SignaturePageShowsTheUserId) {
  QWidget* page = sennet::CreateSignaturePage(nullptr, "Signed by us", u"7");
  EXPECT_EQ(Text(page, 1009), QStringLiteral("7"));
  EXPECT_EQ(Text(page, 1008), QStringLiteral("Signed by us"));
  EXPECT_EQ(Text(page, 1007), QStringLiteral("QUZ Signature"));
  delete page;
}

TEST_F(Pages, SheetAddsPagesOnlyForItsKinds) {
  MakeZip(dir_ + "/x.zip");
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/a.txt", "text"));
  // One zip gets one page. A text file is accepted but gets none. Two files, or a 520-character
  // path, are refused at Initialize.
  struct Row {
    std::vector<std::u16string> paths;
    HRESULT init, add;
    size_t pages;
  } rows[] = {
      {{Win(dir_ + "/x.zip")}, S_OK, S_OK, 1},
      {{Win(dir_ + "/a.txt")}, S_OK, E_FAIL, 0},
      {{Win(dir_ + "/x.zip"), Win(dir_ + "/a.txt")}, E_FAIL, E_FAIL, 0},
      {{u"Z:\\" + std::u16string(520, u'l') + u".zip"}, E_FAIL, E_FAIL, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(N(r.paths[0]).substr(0, 40));
    auto* sheet = Create<IQV3PropertyHandlerExt>(CLSID_QV3ExtPropertySheet);
    HGLOBAL h = CreateHDrop(r.paths);
    EXPECT_EQ(sheet->Initialize(Lock(h)), r.init);
    EXPECT_EQ(sheet->AddPages(AddPage, 1), r.add);
    EXPECT_EQ(g_pages.size(), r.pages);
    GlobalFree(h);
    sheet->Release();
    for (auto* p : g_pages) delete p;
    g_pages.clear();
  }
  // A page the host refuses is not kept.
  auto* sheet = Create<IQV3PropertyHandlerExt>(CLSID_QV3ExtPropertySheet);
  HGLOBAL h = CreateHDrop({Win(dir_ + "/x.zip")});
  sheet->Initialize(Lock(h));
  // When the host refuses the page, AddPages reports failure.
  EXPECT_EQ(sheet->AddPages(AddPage, 0), E_FAIL);
  GlobalFree(h);
  sheet->Release();
}

TEST_F(Pages, ArchivePageWithoutJXModuleKeepsZero) {
  MakeZip(dir_ + "/x.zip");
  auto* sheet = Create<IQV3PropertyHandlerExt>(CLSID_QV3ExtPropertySheet);
  HGLOBAL h = CreateHDrop({Win(dir_ + "/x.zip")});
  sheet->Initialize(Lock(h));
  // The sheet reads the archive through its own module lookup, so the counts stay zero even though
  // fake::g is set.
  ASSERT_EQ(sheet->AddPages(AddPage, 1), S_OK);
  ASSERT_EQ(g_pages.size(), 1u);
  EXPECT_EQ(N(g_pages[0]->title), "Archive");
  QWidget* page = g_pages[0]->create(nullptr);
  EXPECT_EQ(Text(page, 1001), QStringLiteral("Jextor Driver ZIP Archive"));
  EXPECT_EQ(Text(page, 1003), QStringLiteral("0"));
  EXPECT_EQ(Text(page, 1006), QStringLiteral("0%"));
  delete page;
  GlobalFree(h);
  sheet->Release();
}

TEST_F(Pages, ExtractButtonRefusesAnUnsafeName) {
  sennet::ArchivePageData data;
  data.path = u"Z:\\d\\x\" \"-unmountall.zip";
  data.program = u"P";
  QWidget* page = sennet::CreateArchivePage(nullptr, data);
  // The path holds a quote, so the click starts nothing.
  page->findChild<QPushButton*>()->click();
  EXPECT_TRUE(lines_.empty());
  delete page;
}

}  // namespace
