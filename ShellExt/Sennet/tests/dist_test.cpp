// Sennet.dll of the install tree with the real JXModule: tips and page figures against 7z.
#include <jxtest.h>
#include <testpaths.h>
#include <qvshell.h>
#include <ui/ui.h>
#include <win/memory.h>
#include <win/module.h>
#include <win/ole.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <cstdlib>
#include <sstream>

using namespace win;
using namespace QV3Ext;

namespace {

using shelltest::N;
using shelltest::Win;

// What `7z l -slt` says of an archive's files.
struct Listing {
  // Holds the paths of the files (not the folders) and the sums of their sizes and packed sizes.
  std::vector<std::string> paths;
  uint64_t size = 0, packed = 0;
};
// Reads `7z l -slt` output. Only lines after the "----------" separator count, which skips the
// record of the archive itself. Each "Path = " line starts a new record, so flush first commits
// the record before it, skipping folders and records without a path.
Listing SevenZip(const std::string& archive) {
  Listing l;
  std::istringstream in(jxtest::CommandOutput("7z l -slt '" + archive + "'"));
  std::string line;
  bool items = false, folder = false;
  std::string path;
  uint64_t size = 0, packed = 0;
  auto flush = [&] {
    if (!path.empty() && !folder) {
      l.paths.push_back(path);
      l.size += size;
      l.packed += packed;
    }
    path.clear();
    size = packed = 0;
    folder = false;
  };
  while (std::getline(in, line)) {
    if (line == "----------") items = true;
    if (!items) continue;
    if (line.rfind("Path = ", 0) == 0) {
      flush();
      path = line.substr(7);
    } else if (line.rfind("Size = ", 0) == 0) {
      size = std::strtoull(line.c_str() + 7, nullptr, 10);
    } else if (line.rfind("Packed Size = ", 0) == 0) {
      packed = std::strtoull(line.c_str() + 14, nullptr, 10);
    } else if (line == "Folder = +") {
      folder = true;
    }
  }
  // Commits the last record, which no later "Path = " line would flush.
  flush();
  return l;
}

class SennetDist : public ::testing::Test {
 protected:
  // The offscreen platform lets page widgets be made without a display. Sennet.dll is loaded from
  // the install tree, and its exported QueryInterface is used as the entry.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::EnsureApplication();
    dir_ = jxtest::MakeTempDir("dist");
    dll_ = LoadLibraryW(Win(jxtest::DistDir() + "/ShellExt/Sennet.dll").c_str());
    ASSERT_NE(dll_, nullptr);
    entry_ = reinterpret_cast<PFN_ShellPluginQueryInterface>(GetProcAddress(dll_, "QueryInterface"));
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    if (dll_) FreeLibrary(dll_);
  }
  // Goes through the same steps as a caller of the tip: create, Load, GetInfoTip, free the text
  // with CoTaskMemFree, and release.
  std::u16string Tip(const std::string& path) {
    void* out = nullptr;
    EXPECT_EQ(entry_(&CLSID_QV3ExtInfoTip, &out), 0);
    auto* tip = static_cast<IQV3QuzInfoExt*>(out);
    tip->Load(Win(path).c_str(), 0);
    WCHAR* text = nullptr;
    EXPECT_EQ(tip->GetInfoTip(0, &text), S_OK);
    std::u16string t = text ? text : u"";
    CoTaskMemFree(text);
    tip->Release();
    return t;
  }
  // The "Archive" page's value statics, 1001 and 1003 to 1006.
  std::vector<std::string> Figures(const std::string& path) {
    void* out = nullptr;
    EXPECT_EQ(entry_(&CLSID_QV3ExtPropertySheet, &out), 0);
    auto* sheet = static_cast<IQV3PropertyHandlerExt*>(out);
    HGLOBAL h = CreateHDrop({Win(path)});
    EXPECT_EQ(sheet->Initialize(GlobalLock(h)), S_OK);
    // Static because AddPages takes a plain function pointer, which a capturing lambda cannot
    // become. It is cleared on each call.
    static std::vector<HPROPSHEETPAGE> pages;
    pages.clear();
    sheet->AddPages([](HPROPSHEETPAGE p, LPARAM) -> BOOL { pages.push_back(p); return TRUE; }, 0);
    GlobalFree(h);
    sheet->Release();
    std::vector<std::string> figures;
    if (pages.empty()) return figures;
    // The first page added is "Archive". Its create builds the widget, and building it reads the
    // archive.
    QWidget* page = pages[0]->create(nullptr);
    // Looping over the ids in this order gives the figures in the order title, count, unpacked
    // size, packed size and ratio.
    for (int id : {1001, 1003, 1004, 1005, 1006})
      for (QLabel* l : page->findChildren<QLabel*>())
        if (ui::ControlIdOf(l) == id) figures.push_back(l->text().toStdString());
    delete page;
    for (auto* p : pages) delete p;
    return figures;
  }
  std::string dir_;
  HMODULE dll_ = nullptr;
  PFN_ShellPluginQueryInterface entry_ = nullptr;
};

TEST_F(SennetDist, TipAndPagesOfAZipMatch7z) {
  std::string zip = dir_ + "/sample.zip";
  int status = 0;
  // Writes 12 entries of 5 × (50i + 3) bytes each, compressed, under sub/.
  jxtest::CommandOutput("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
                        "[z.writestr('sub/f%02d.txt' % i, 'text ' * (50 * i + 3)) for i in range(12)]; z.close()\" '" + zip + "'",
                        &status);
  ASSERT_EQ(status, 0);
  Listing l = SevenZip(zip);
  ASSERT_EQ(l.paths.size(), 12u);
  std::u16string tip = Tip(zip);
  // The tip ends with the file count, the first ten paths and a line of dots.
  std::string expected = "\r\nQuantity of files:12";
  // The module gives Windows paths; the tip shows them as 7z does.
  for (size_t i = 0; i < 10; ++i) expected += "\r\n" + l.paths[i];
  expected += "\r\n..................";
  ASSERT_GE(tip.size(), expected.size());
  EXPECT_EQ(N(tip.substr(tip.size() - expected.size())), expected);
  // The first 20 characters are "Jextor Driver tip:" and the line break.
  EXPECT_EQ(N(tip.substr(0, 20)), "Jextor Driver tip:\r\n");

  auto figures = Figures(zip);
  ASSERT_EQ(figures.size(), 5u);
  EXPECT_EQ(figures[0], "Jextor Driver ZIP Archive");
  EXPECT_EQ(figures[1], "12");
  EXPECT_EQ(figures[2], N(GroupThousands(l.size)));
  EXPECT_EQ(figures[3], N(GroupThousands(l.packed)));
  // Uses the same integer division as RatioPercent, on 7z's own totals.
  EXPECT_EQ(figures[4], std::to_string(l.packed * 100 / l.size) + "%");
}

TEST_F(SennetDist, DamagedArchiveGivesTheFixedText) {
  std::string zip = dir_ + "/bad.zip";
  // A zip local-header signature followed by 40 bytes of junk.
  ASSERT_TRUE(jxtest::WriteFile(zip, std::string("PK\x03\x04", 4) + std::string(40, '\x01')));
  EXPECT_EQ(N(Tip(zip)), "open archive failed!");
}

TEST_F(SennetDist, QuzArchiveThroughTheQuzClass) {
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/a.txt", std::string(5000, 'a')));
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/b.txt", std::string(3000, 'b')));
  int status = 0;
  jxtest::CommandOutput("cd '" + dir_ + "' && '" + jxtest::DistDir() + "/tools/jx7z' --module a -tquz x.QUZ a.txt b.txt",
                        &status);
  ASSERT_EQ(status, 0);
  std::u16string tip = Tip(dir_ + "/x.QUZ");
  EXPECT_NE(tip.find(u"Quantity of files:2\r\na.txt\r\nb.txt"), std::u16string::npos) << N(tip);
  auto figures = Figures(dir_ + "/x.QUZ");
  ASSERT_EQ(figures.size(), 5u);
  EXPECT_EQ(figures[0], "Jextor Driver QUZ Archive");
  EXPECT_EQ(figures[1], "2");
  // The entries of 5000 and 3000 bytes give 8000, grouped as "8,000".
  EXPECT_EQ(figures[2], "8,000");
}

}  // namespace
