// The test hook: scripted answers, the log and the window pictures.
#include "uitest.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/ui.h>
#include <win/win.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>

using namespace win;

namespace {

// Holds the dialog and the controls the test reads back after each showing. Every one of them has
// the dialog as a Qt ancestor, so deleting the dialog frees them all.
struct Made {
  QDialog* dialog;
  QLineEdit* edit;
  QCheckBox* check;
  QRadioButton* radio;
  QComboBox* combo;
  QLineEdit* pageEdit;
};

// Dialog 300: edit 1001, check 1002, radio 1003, combo 1004, OK 1 and Cancel 2, and a tab
// widget whose page 310 repeats id 1001.
Made make_dialog() {
  Made m{};
  m.dialog = new QDialog;
  ui::SetControlId(m.dialog, 300);
  auto* layout = new QVBoxLayout(m.dialog);
  m.edit = new QLineEdit(m.dialog);
  ui::SetControlId(m.edit, 1001);
  m.check = new QCheckBox("check", m.dialog);
  ui::SetControlId(m.check, 1002);
  m.radio = new QRadioButton("radio", m.dialog);
  ui::SetControlId(m.radio, 1003);
  m.combo = new QComboBox(m.dialog);
  m.combo->addItems({"zip", "7z", "quz"});
  ui::SetControlId(m.combo, 1004);
  auto* tabs = new QTabWidget(m.dialog);
  // The unnamed first page gets its own id, so page 310 is the second page and not the one a sheet
  // would be known by.
  auto* first = new QWidget;
  ui::SetControlId(first, 309);
  auto* page = new QWidget;
  ui::SetControlId(page, 310);
  m.pageEdit = new QLineEdit(page);
  // This repeats id 1001 on purpose. Only the "310:1001" form in the script reaches this edit,
  // while a bare 1001 reaches the top-level edit.
  ui::SetControlId(m.pageEdit, 1001);
  tabs->addTab(first, "first");
  tabs->addTab(page, "second");
  for (QWidget* w : std::initializer_list<QWidget*>{m.edit, m.check, m.radio, m.combo, tabs}) layout->addWidget(w);
  for (int id : {1, 2}) {
    auto* b = new QPushButton(id == 1 ? "OK" : "Cancel", m.dialog);
    ui::SetControlId(b, id);
    // Button 1 accepts and button 2 rejects, so a script answer of 1 or 2 shows up as Accepted or
    // Rejected from exec().
    QObject::connect(b, &QPushButton::clicked, m.dialog, id == 1 ? &QDialog::accept : &QDialog::reject);
    layout->addWidget(b);
  }
  return m;
}

TEST(TestHook, ScriptAnswersLogsAndPictures) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("hook");
  // The lines are used in order. The first line fills the fields of dialog 300 (quotes keep the
  // space) and presses 1. "*box 7" answers every message box with 7 (IDNO). The last line presses
  // 2 on the second showing of 300.
  jxtest::WriteFile(dir + "/script",
                    "300 1001=\"a b.zip\" 1002=1 1003=1 1004=quz 310:1001=inner 1\n"
                    "*box 7\n"
                    "300 2\n");
  // These are set before any window is shown.
  setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  setenv("JEXTOR_UI_SHOTS", (dir + "/shots").c_str(), 1);

  Made m = make_dialog();
  EXPECT_EQ(m.dialog->exec(), QDialog::Accepted);
  EXPECT_EQ(m.edit->text(), "a b.zip");
  EXPECT_TRUE(m.check->isChecked());
  EXPECT_TRUE(m.radio->isChecked());
  EXPECT_EQ(m.combo->currentText(), "quz");
  EXPECT_EQ(m.pageEdit->text(), "inner");
  // The newline in the text comes out as a space in the log: "box Overwrite? really".
  EXPECT_EQ(MessageBoxW(nullptr, u"Overwrite?\nreally", u"Q", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"Again?", u"Q", MB_YESNO), IDNO);
  // The starred box line was not used up by the two boxes, so this showing takes the next plain
  // line, "300 2".
  EXPECT_EQ(m.dialog->exec(), QDialog::Rejected);  // second showing: the second line
  // With no line left, the log records "unanswered 300" and the dialog ends as Rejected.
  EXPECT_EQ(m.dialog->exec(), QDialog::Rejected);  // no line left: closed by its cancel
  delete m.dialog;

  // A sheet is known by its first page.
  auto* sheet = new QDialog;
  // The sheet has no id of its own, and the log calls it 104, its first page's id.
  auto* tabs = new QTabWidget(sheet);
  auto* page = new QWidget;
  ui::SetControlId(page, 104);
  tabs->addTab(page, "General");
  EXPECT_EQ(sheet->exec(), QDialog::Rejected);
  delete sheet;

  EXPECT_EQ(jxtest::ReadFile(dir + "/log"),
            "show 300\nanswer 300 -> 1\nbox Overwrite? really -> 7\nbox Again? -> 7\nshow 300\nanswer 300 -> 2\n"
            "show 300\nunanswered 300\nshow 104\nunanswered 104\n");
  // Other windows are pictured only.
  QWidget frame;
  ui::SetControlId(&frame, 128);
  frame.resize(200, 100);
  frame.show();
  // The picture file is written some time after show(), so the test pumps events until it exists.
  EXPECT_TRUE(uitest::WaitFor([&] { return std::filesystem::exists(dir + "/shots/128-1.png"); }));
  // Pictures are named by id (or "box") and a count of showings: three for 300, two boxes, one
  // each for 104 and 128.
  for (const char* shot : {"300-1.png", "300-2.png", "300-3.png", "box-1.png", "box-2.png", "104-1.png", "128-1.png"}) {
    SCOPED_TRACE(shot);
    QImage image(QString::fromStdString(dir + "/shots/" + shot));
    EXPECT_FALSE(image.isNull());
  }
}

TEST(TestHook, WithoutAScriptNothingIsAnswered) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("hook");
  // No script: the dialog stays open until its own code ends it, and only "show 300" is logged for
  // it.
  unsetenv("JEXTOR_UI_SCRIPT");
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  Made m = make_dialog();
  // The timer uses m.check as its context, so it does not fire if the check is already gone.
  QTimer::singleShot(200, m.check, [&] { m.check->click(); m.dialog->accept(); });
  EXPECT_EQ(m.dialog->exec(), QDialog::Accepted);
  EXPECT_TRUE(m.check->isChecked());
  delete m.dialog;
  // The error text is logged on one line after "error: ", with its newline turned into a space.
  ui::HookLogError(u"item 3:\nCRC failed");
  EXPECT_EQ(jxtest::ReadFile(dir + "/log"), "show 300\nerror: item 3: CRC failed\n");
}

// The log names the column titles of a shown dialog's lists; a list without a header has none.
TEST(TestHook, ColumnTitlesOfAShownDialogAreLogged) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("hook");
  jxtest::WriteFile(dir + "/script", "301 2\n");
  setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  QDialog dialog;
  ui::SetControlId(&dialog, 301);
  auto* layout = new QVBoxLayout(&dialog);
  // Hidden column "Hidden" is left out of the logged titles, and the header-less tree adds no
  // "columns" line.
  auto* titled = new QTreeWidget(&dialog);
  titled->setHeaderLabels({"Name", "Hidden", "Size"});
  titled->setColumnHidden(1, true);
  auto* bare = new QTreeWidget(&dialog);
  bare->setHeaderHidden(true);
  layout->addWidget(titled);
  layout->addWidget(bare);
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  // The script is unset so later tests in the process do not pick up this file.
  unsetenv("JEXTOR_UI_SCRIPT");
  EXPECT_EQ(jxtest::ReadFile(dir + "/log"), "show 301\ncolumns 301: Name|Size\nanswer 301 -> 2\n");
}

// "menu TEXT" picks the entry whose whole text (without '&') is the rest of the line.
TEST(TestHook, MenuLinePicksTheEntryOfItsWholeText) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("hook");
  // Spaces and a trailing CR around the text are trimmed. "menu to" must pick "&to", not "Beta map
  // to", which only ends in "to".
  jxtest::WriteFile(dir + "/script", "menu Beta map to\nmenu   Compress to \"a b.zip\"  \r\nmenu to\n");
  setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  QMenu menu;
  QAction* to = menu.addAction("&to");
  QAction* beta = menu.addAction("Beta &map to");
  QAction* zip = menu.addAction("Compress to \"a b.zip\"");
  // This entry is a prefix of the second line's text and must not be picked.
  menu.addAction("Compress to \"a");
  std::vector<QAction*> picked;
  QObject::connect(&menu, &QMenu::triggered, [&](QAction* a) { picked.push_back(a); });
  // Each exec() uses the next script line, so the three calls pick three entries in order.
  for (int i = 0; i < 3; ++i) menu.exec(QPoint(0, 0));
  EXPECT_EQ(picked, (std::vector<QAction*>{beta, zip, to}));
  unsetenv("JEXTOR_UI_SCRIPT");
  EXPECT_EQ(jxtest::ReadFile(dir + "/log"),
            "show menu\nanswer menu -> Beta map to\nshow menu\nanswer menu -> Compress to \"a b.zip\"\n"
            "show menu\nanswer menu -> to\n");
}

}  // namespace
