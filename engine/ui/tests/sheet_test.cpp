// The compress and extract sheets, the prompts' texts and the viewer's geometry, offscreen.
#include <krnlui.h>

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/ui.h>
#include <win/win.h>

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>

using namespace jxkrnlui;
using namespace win;

namespace {

// The script is unset, so the sheets wait for the test's own clicks, which single-shot timers
// deliver.
QApplication* start_sheet_app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("JEXTOR_UI_SCRIPT");
  return ui::EnsureApplication();
}

// Widgets carry their numeric id as object name, so findChild by that number finds them. It
// returns null when the widget is absent or of another type.
template <class T>
T* child(QWidget* w, int id) {
  return w->findChild<T*>(QString::number(id));
}

// Runs the compress sheet; `inspect` sees it open, then it is cancelled (or accepted when
// inspect returns true).
bool with_sheet(uint32_t options, const std::u16string& initial, const std::u16string& single,
                const std::function<bool(QDialog*)>& inspect, CompressSheetResult* out = nullptr) {
  // The single-shot timer fires inside RunCompressSheet's modal loop, so the active modal widget
  // is the sheet. inspect runs there, and its result chooses between clicking OK and rejecting.
  QTimer::singleShot(0, [&] {
    auto* sheet = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(sheet, nullptr);
    if (inspect(sheet)) child<QPushButton>(sheet, IDOK)->click();
    else sheet->reject();
  });
  CompressSheetResult r;
  // r is copied out whether or not the sheet was accepted, and ok carries RunCompressSheet's own
  // result.
  bool ok = RunCompressSheet(options, initial, single, &r);
  if (out) *out = r;
  return ok;
}

// The pages' object names are read, not their visible titles.
QStringList tab_titles(QDialog* sheet) {
  QStringList out;
  auto* tabs = sheet->findChild<QTabWidget*>();
  for (int i = 0; i < tabs->count(); ++i) out << tabs->widget(i)->objectName();
  return out;
}

}  // namespace

TEST(KrnlUISheets, VolumeSizes) {
  const struct {
    const char16_t* text;
    ULONGLONG size;
  } rows[] = {
      {u"700m", 700ULL * 1048576}, {u"700M", 700ULL * 1048576}, {u"1k", 1024},      {u"0", ~0ULL},
      {u"", ~0ULL},                {u"3.5\":         1457664", 1457664},            {u"Zip100:     98078 kb", 98078ULL * 1024},
      {u"CD700:     700 mb", 700ULL * 1048576},                  {u"12345", 12345},
  };
  // The suffixes k and m multiply by 1024 and 1048576, in either case, while 0 and empty text give
  // ~0ULL. The preset lines use their trailing number and unit, so 98078 kb becomes 98078 × 1024 =
  // 100,431,872 bytes.
  for (const auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.text));
    EXPECT_EQ(ParseVolumeSize(r.text), r.size);
  }
}

TEST(KrnlUISheets, DefaultArchiveNames) {
  PathItem items[2] = {};
  CopyPath(items[0], u"D:\\data\\x\\a.txt");
  CopyPath(items[1], u"D:\\data\\x\\b.txt");
  // With several items the name comes from their common folder, and with one item from that item's
  // name without its extension, with .quz added. At a drive root the first item's name is used.
  EXPECT_EQ(DefaultArchiveName(items, 2, 0, u""), u"D:\\data\\x\\x.quz");
  EXPECT_EQ(DefaultArchiveName(items, 1, 0, u""), u"D:\\data\\x\\a.quz");
  CopyPath(items[0], u"D:\\a.txt");
  CopyPath(items[1], u"D:\\b.txt");
  EXPECT_EQ(DefaultArchiveName(items, 2, 0, u""), u"D:\\a.quz");  // a drive root
  EXPECT_EQ(DefaultArchiveName(items, 2, 0, u"E:\\out"), u"E:\\out\\a.quz");
  EXPECT_EQ(DefaultArchiveName(items, 2, 0, u"E:\\out\\given.zip"), u"E:\\out\\given.zip");
  EXPECT_EQ(DefaultArchiveName(items, 2, 0, u"E:\\out\\given.QUZ"), u"E:\\out\\given.QUZ");
}

TEST(KrnlUISheets, SeparateTargets) {
  // The target is the given archive's folder plus the item name, with only its last extension
  // replaced by the archive's, so a.b.txt becomes a.b.zip.
  EXPECT_EQ(SeparateTarget(u"E:\\out\\x.7z", u"D:\\in\\a.txt"), u"E:\\out\\a.7z");
  EXPECT_EQ(SeparateTarget(u"E:\\out\\x.7z", u"D:\\in\\readme"), u"E:\\out\\readme.7z");
  EXPECT_EQ(SeparateTarget(u"E:\\out\\x.zip", u"D:\\in\\a.b.txt"), u"E:\\out\\a.b.zip");
}

TEST(KrnlUISheets, LevelThreadAndSolidRules) {
  ASSERT_TRUE(start_sheet_app());
  with_sheet(0, u"Z:\\nowhere\\x.quz", u"", [](QDialog* s) {
    auto* level = child<QComboBox>(s, 1029);
    auto* solid = child<QComboBox>(s, 1030);
    auto* threads = child<QComboBox>(s, 1031);
    child<QRadioButton>(s, 1081)->click();  // Quz: the short list
    EXPECT_EQ(level->count(), 3);
    EXPECT_EQ(level->currentText(), QStringLiteral("Normal"));
    EXPECT_FALSE(solid->isEnabled());
    child<QRadioButton>(s, 1082)->click();  // 7z: the full list, solid on
    EXPECT_EQ(level->count(), 6);
    EXPECT_EQ(level->itemText(0), QStringLiteral("Store"));
    EXPECT_EQ(level->itemText(1), QStringLiteral("Fastest"));
    EXPECT_TRUE(solid->isEnabled());
    EXPECT_EQ(solid->currentText(), QStringLiteral("Solid"));
    // On 7z the thread list starts at its last entry. Choosing Store moves it to the first entry,
    // disables it and forces Non-Solid.
    EXPECT_EQ(threads->currentIndex(), threads->count() - 1);
    level->setCurrentIndex(level->findText(QStringLiteral("Store")));
    EXPECT_FALSE(threads->isEnabled());
    EXPECT_EQ(threads->currentIndex(), 0);
    EXPECT_FALSE(solid->isEnabled());
    EXPECT_EQ(solid->currentText(), QStringLiteral("Non-Solid"));
    child<QRadioButton>(s, 1083)->click();  // ZIP
    EXPECT_FALSE(solid->isEnabled());
    EXPECT_TRUE(threads->isEnabled());
    return false;
  });
}

TEST(KrnlUISheets, TabSetsFollowTheFormat) {
  ASSERT_TRUE(start_sheet_app());
  with_sheet(0, u"Z:\\nowhere\\x.quz", u"", [](QDialog* s) {
    child<QRadioButton>(s, 1081)->click();
    // The page sets follow the format: Quz has four pages, SFX adds page 105 and removing SFX
    // takes it away again, and 7z and ISO have two pages.
    EXPECT_EQ(tab_titles(s), (QStringList{"104", "111", "106", "109"}));
    child<QCheckBox>(s, 1025)->click();  // SFX
    EXPECT_EQ(tab_titles(s), (QStringList{"104", "111", "106", "109", "105"}));
    child<QCheckBox>(s, 1025)->click();
    EXPECT_EQ(tab_titles(s), (QStringList{"104", "111", "106", "109"}));
    child<QRadioButton>(s, 1082)->click();
    EXPECT_EQ(tab_titles(s), (QStringList{"104", "111"}));
    child<QRadioButton>(s, 1084)->click();  // ISO: the password page stays, disabled
    EXPECT_EQ(tab_titles(s), (QStringList{"104", "111"}));
    EXPECT_FALSE(child<QLineEdit>(s, 1026)->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(s, 1027)->isEnabled());
    return false;
  });
}

TEST(KrnlUISheets, SelfExtractingNameAvoidsTheSource) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("sfx");
  jxtest::WriteFile(dir + "/setup.exe", "x");
  std::u16string folder = ui::WindowsPathText(Utf8ToUtf16(dir));
  std::u16string source = folder + u"\\setup.exe";
  // The initial archive sits beside the source setup.exe, so the SFX name is expected to become
  // setup.quzsfx.exe instead of setup.exe. Switching to ZIP then gives setup.zip.
  with_sheet(0, folder + u"\\setup.quz", source, [](QDialog* s) {
    auto* name = child<QComboBox>(s, 1020);
    child<QRadioButton>(s, 1081)->click();
    child<QCheckBox>(s, 1025)->click();
    EXPECT_EQ(name->currentText(), QStringLiteral("setup.quzsfx.exe"));
    child<QCheckBox>(s, 1025)->click();
    child<QRadioButton>(s, 1083)->click();
    EXPECT_EQ(name->currentText(), QStringLiteral("setup.zip"));
    return false;
  });
}

TEST(KrnlUISheets, OkBuildsPathOptionsAndVolumes) {
  ASSERT_TRUE(start_sheet_app());
  CompressSheetResult r;
  ASSERT_TRUE(with_sheet(0, u"Z:\\nowhere\\x.quz", u"", [](QDialog* s) {
    child<QRadioButton>(s, 1083)->click();
    child<QComboBox>(s, 1020)->setEditText(QStringLiteral("a.ZIP"));
    child<QCheckBox>(s, 1027)->setChecked(true);
    return true;
  }, &r));
  EXPECT_EQ(r.archivePath, u"Z:\\nowhere\\a.ZIP");  // no second extension
  // ZIP gives format 7 and no split, shown by ~0ULL, and checking box 1027 sets bit 0x80000000 in
  // options.
  EXPECT_EQ(r.format, 7);
  EXPECT_EQ(r.volume, ~0ULL);
  EXPECT_TRUE(r.options & 0x80000000u);
  ASSERT_TRUE(with_sheet(0, u"Z:\\nowhere\\x.quz", u"", [](QDialog* s) {
    child<QRadioButton>(s, 1081)->click();
    child<QComboBox>(s, 1032)->setEditText(QStringLiteral("700m"));
    return true;
  }, &r));
  // In the second run, Quz with 700m gives format 1 and 700 × 1048576 = 734,003,200 bytes.
  EXPECT_EQ(r.format, 1);
  EXPECT_EQ(r.volume, 700ULL * 1048576);
}

TEST(KrnlUISheets, BrowseShowsTheNativePathAndOkGivesItsWindowsForm) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("browse");
  std::u16string chosen = ui::WindowsPathText(Utf8ToUtf16(dir + "/log_12:00.zip"));
  // The stub stands in for the file picker, so Browse 1028 receives the chosen path without a
  // window. The field shows the native path, while the result holds the Windows text.
  auto saved = g_fileDialog;
  g_fileDialog = [&](QWidget*, bool, const QString&, const std::u16string&) { return chosen; };
  std::string shown;
  CompressSheetResult r;
  ASSERT_TRUE(with_sheet(0, u"Z:\\nowhere\\x.zip", u"", [&](QDialog* s) {
    child<QPushButton>(s, 1028)->click();
    shown = child<QComboBox>(s, 1020)->currentText().toStdString();
    return true;
  }, &r));
  g_fileDialog = saved;
  EXPECT_EQ(shown, dir + "/log_12:00.zip");
  EXPECT_EQ(r.archivePath, chosen);
}

TEST(KrnlUISheets, TooSmallVolumeKeepsTheSheetOpen) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("vol");
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  bool stillOpen = false;
  with_sheet(0, u"Z:\\nowhere\\x.quz", u"", [&](QDialog* s) {
    child<QRadioButton>(s, 1081)->click();
    child<QComboBox>(s, 1032)->setEditText(QStringLiteral("1k"));
    // The timer is queued before the click because OK opens a modal box that blocks. The timer
    // accepts that box from inside the box's own loop.
    QTimer::singleShot(0, [] {
      if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->accept();
    });
    child<QPushButton>(s, IDOK)->click();  // refused: a box, and the sheet stays
    stillOpen = s->isVisible();
    return false;
  });
  EXPECT_TRUE(stillOpen);
  // 1k is 1024 bytes, which is below the 10240-byte floor named in the box.
  EXPECT_NE(jxtest::ReadFile(dir + "/log").find("box The split volume size must be more than 10240 B"),
            std::string::npos)
      << jxtest::ReadFile(dir + "/log");
}

// A chosen icon path longer than a field is shown whole (not cut by the typing limit to
// another path) and refused at OK with its own name; one that fits reaches the record whole.
TEST(KrnlUISheets, SfxPathsAreKeptWholeAndRefusedWhenTooLong) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("sfx");
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  // The long path is 11 + 280 + 4 = 295 characters, over the 259 limit, and the short one is 11 +
  // 230 + 4 = 245, which fits.
  std::u16string longIcon = u"Z:\\nowhere\\" + std::u16string(280, u'i') + u".ico";
  std::u16string icon = u"Z:\\nowhere\\" + std::u16string(230, u'j') + u".ico";
  auto saved = g_fileDialog;
  std::u16string chosen = longIcon;
  g_fileDialog = [&](QWidget*, bool, const QString&, const std::u16string&) { return chosen; };
  std::string shownLong;
  bool stillOpen = false;
  CompressSheetResult r;
  bool ok = with_sheet(NQVKrnlUI::kUISfxMode, u"Z:\\nowhere\\x.exe", u"", [&](QDialog* s) {
    auto* tabs = s->findChild<QTabWidget*>();
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->widget(i)->objectName() == QStringLiteral("105")) tabs->setCurrentIndex(i);
    // The loop first selects the page named 105, then button 1019 browses for the icon, and field
    // 1029 must show the chosen path uncut.
    child<QPushButton>(s, 1019)->click();
    shownLong = child<QLineEdit>(s, 1029)->text().toStdString();
    QTimer::singleShot(0, [] {
      if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->accept();
    });
    child<QPushButton>(s, IDOK)->click();  // refused: a box naming it, and the sheet stays
    stillOpen = s->isVisible();
    // A second browse returns the fitting path, and the OK that with_sheet presses then succeeds,
    // so the record holds that path whole.
    chosen = icon;
    child<QPushButton>(s, 1019)->click();
    return true;
  }, &r);
  g_fileDialog = saved;
  EXPECT_EQ(shownLong, Utf16ToUtf8(longIcon));
  EXPECT_TRUE(stillOpen);
  EXPECT_NE(jxtest::ReadFile(dir + "/log").find("box The path is too long (more than 259 characters):"), std::string::npos)
      << jxtest::ReadFile(dir + "/log");
  EXPECT_NE(jxtest::ReadFile(dir + "/log").find(std::string(280, 'i') + ".ico"), std::string::npos);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::u16string(r.sfx.iconFile), icon);
}

TEST(KrnlUIPrompts, CopyPathRefusesWhatDoesNotFit) {
  PathItem field;
  std::fill(std::begin(field), std::end(field), u'x');
  // At most 259 characters fit. A string of 260 is refused and leaves the field empty rather than
  // holding a truncated path.
  EXPECT_TRUE(CopyPath(field, std::u16string(259, u'a')));
  EXPECT_EQ(std::u16string(field), std::u16string(259, u'a'));
  EXPECT_FALSE(CopyPath(field, std::u16string(260, u'b')));
  EXPECT_EQ(std::u16string(field), u"");
}

TEST(KrnlUISheets, SavedSettingsNeverHoldAPassword) {
  ASSERT_TRUE(start_sheet_app());
  // The settings file lives in a folder under XDG_CONFIG_HOME, and SettingsFile is expected to
  // return its Windows text form.
  std::string folder = std::string(getenv("XDG_CONFIG_HOME")) + "/Quorvel";
  std::string native = folder + "/QVQuzCore.ini";
  EXPECT_EQ(SettingsFile(), ui::WindowsPathText(Utf8ToUtf16(native)));
  mkdir(folder.c_str(), 0700);
  // The seeded PASSWORD entry must neither be read into field 1026 nor written back when button
  // 1047 saves, while ENCRYPTNAME survives and FORMAT=7z is written.
  jxtest::WriteFile(native, "[Compression]\nPASSWORD=stored\nENCRYPTNAME=1\n");
  CompressSheetResult r;
  ASSERT_TRUE(with_sheet(0, u"Z:\\nowhere\\x.7z", u"", [](QDialog* s) {
    child<QRadioButton>(s, 1082)->click();
    EXPECT_EQ(child<QLineEdit>(s, 1026)->text(), QString());  // a stored password is not read
    child<QPushButton>(s, 1047)->click();
    return true;
  }, &r));
  std::string text = jxtest::ReadFile(native);
  SCOPED_TRACE(native);
  EXPECT_EQ(text.find("PASSWORD="), std::string::npos) << text;
  EXPECT_NE(text.find("ENCRYPTNAME"), std::string::npos) << text;
  EXPECT_NE(text.find("FORMAT=7z"), std::string::npos) << text;
  EXPECT_TRUE(r.options & 0x4);
}

TEST(KrnlUIPrompts, ReplaceLinesGroupDigits) {
  const struct {
    uint64_t v;
    const char16_t* text;
  } rows[] = {{1234567, u"1,234,567"}, {999, u"999"}, {0, u"0"}, {1000, u"1,000"}};
  // Commas go after every three digits counted from the right, so 999 and 0 get none.
  for (const auto& r : rows) EXPECT_EQ(win::GroupThousands(r.v), r.text);
  std::string dir = jxtest::MakeTempDir("rep");
  jxtest::WriteFile(dir + "/f", std::string(1234567, 'x'));
  std::u16string size, date;
  ASSERT_TRUE(ReplaceLines(ui::WindowsPathText(Utf8ToUtf16(dir + "/f")), &size, &date));
  EXPECT_EQ(size, u"File Size: 1,234,567 Bytes");
  EXPECT_EQ(date.rfind(u"Last Write Time: ", 0), 0u);
  // A missing file makes ReplaceLines return false.
  EXPECT_FALSE(ReplaceLines(u"Z:\\nowhere\\missing", &size, &date));
}

TEST(KrnlUIPrompts, ReplaceCloseBoxAnswersNo) {
  ASSERT_TRUE(start_sheet_app());
  QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
  // Closing the prompt through its close box gives 1032.
  EXPECT_EQ(RunReplaceDlg(nullptr, u"Z:\\nowhere\\a.txt"), 1032);
}

TEST(KrnlUIPrompts, ReplaceShowsTheNativePath) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("rep");
  jxtest::WriteFile(dir + "/log_12:00.txt", "x");
  std::u16string windows = ui::WindowsPathText(Utf8ToUtf16(dir + "/log_12:00.txt"));
  ASSERT_EQ(windows.find(u':', 2), std::u16string::npos);  // the Windows side holds the stand-in
  std::string shown;
  QTimer::singleShot(0, [&] {
    QWidget* d = QApplication::activeModalWidget();
    shown = child<QLabel>(d, 1029)->text().toStdString();
    d->close();
  });
  // The label shows the native path with its colon, although the Windows text passed in has no
  // colon after the drive.
  EXPECT_EQ(RunReplaceDlg(nullptr, windows), 1032);
  EXPECT_EQ(shown, dir + "/log_12:00.txt");
}

TEST(KrnlUIViewer, Geometry) {
  // fx 4, fy 4, caption 20, taskbar 40, button 80 x 24: band 36.
  ViewerGeometry g = ComputeViewerGeometry(0, 500, 1280, 1024, 4, 4, 20, 40, 80, 24);
  // A 500-pixel page on a 1280 × 1024 screen gives a 660 × 368 page, and the window width is the
  // page width plus both side frames, 660 + 8 = 668.
  EXPECT_EQ(g.pageW, 660);
  EXPECT_EQ(g.pageH, 368);
  EXPECT_EQ(g.windowW, 668);
  EXPECT_EQ(g.windowH, 82 + 368 + 36);
  EXPECT_EQ(g.buttonX, 668 - 160);
  EXPECT_EQ(g.buttonY, 6 + 368 + 83);
  g = ComputeViewerGeometry(1000, 400, 800, 600, 4, 4, 20, 40, 80, 24);  // an 800-pixel screen
  // A page wider than the screen is clamped to the screen width minus both side frames.
  EXPECT_EQ(g.pageW, 800 - 8);
  // A page taller than the screen: the window with its caption and frame fits above the
  // taskbar, Continue inside it.
  g = ComputeViewerGeometry(2000, 1500, 1024, 768, 4, 4, 20, 40, 80, 24);
  // The height left for the page is 768 − (40 + 20 + 8 + 82 + 36) = 768 − 186 = 582.
  EXPECT_EQ(g.pageH, 768 - (40 + 20 + 8 + 82 + 36));
  // The window plus its caption and frames reaches exactly the top of the taskbar: windowH + 28 =
  // 728.
  EXPECT_EQ(g.windowH + 20 + 8, 768 - 40);
  EXPECT_LE(g.buttonY + 24, g.windowH);
  EXPECT_EQ(g.pageW, 1024 - 8);
}

TEST(KrnlUIViewer, EscapeLeavesItOpenContinueCloses) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("view");
  jxtest::WriteFile(dir + "/p.html", "<html><body>hi<a href=\"file:///etc/passwd\">x</a></body></html>");
  bool openAfterEscape = false;
  QTimer::singleShot(0, [&] {
    QWidget* v = QApplication::activeModalWidget();
    ASSERT_NE(v, nullptr);
    // Escape and close() are both expected to leave the viewer open. Only button 1038 ends it, and
    // the viewer then returns 2.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(v, &esc);
    v->close();
    openAfterEscape = v->isVisible();
    v->findChild<QPushButton*>(QStringLiteral("1038"))->click();
  });
  EXPECT_EQ(ShowSignatureViewer(ui::WindowsPathText(Utf8ToUtf16(dir + "/p.html")), 0, 500, -1, nullptr), 2);
  EXPECT_TRUE(openAfterEscape);
}

// A stored page ends at its NUL (no box drawn after it), and a viewer centred on a small owner
// at the screen's corner keeps its top and left on the screen.
TEST(KrnlUIViewer, PageEndsAtItsNulAndTheViewerStaysOnTheScreen) {
  ASSERT_TRUE(start_sheet_app());
  std::string dir = jxtest::MakeTempDir("view");
  // The 29 bytes are the 28-character page plus a trailing NUL, which must end the text so that
  // only "hi" remains.
  jxtest::WriteFile(dir + "/p.html", std::string("<html><body>hi</body></html>\0", 29));
  QWidget owner;
  // A 100 × 50 owner sits at the screen's corner, where centring the viewer on it would push its
  // top-left off the screen. The position checks forbid that.
  owner.setGeometry(0, 0, 100, 50);
  owner.show();
  QString text;
  QPoint at(-1, -1);
  QTimer::singleShot(0, [&] {
    QWidget* v = QApplication::activeModalWidget();
    ASSERT_NE(v, nullptr);
    text = v->findChild<QTextBrowser*>(QStringLiteral("page"))->document()->toRawText();
    at = v->pos();
    v->findChild<QPushButton*>(QStringLiteral("1038"))->click();
  });
  EXPECT_EQ(ShowSignatureViewer(ui::WindowsPathText(Utf8ToUtf16(dir + "/p.html")), 0, 500, -1, &owner), 2);
  EXPECT_EQ(text.toStdString(), "hi") << text.size();
  EXPECT_GE(at.x(), 0);
  EXPECT_GE(at.y(), 0);
}
