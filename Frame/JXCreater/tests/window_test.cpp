// The maker's plug-in object, window and disc dialog, offscreen, with a stand-in for JXKrnlUI.
#include "window.h"

#include "jxtest.h"

#include <gtest/gtest.h>
#include <ui/lsan.h>
#include <ui/ui.h>
#include <win/string.h>
#include <win/env.h>
#include <win/window.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace maker;

// Same mapping as in the project test: "/tmp/x" becomes "Z:\tmp\x".
std::u16string WinPath(const std::string& native) {
  std::string w = "Z:" + native;
  std::replace(w.begin(), w.end(), '/', '\\');
  return win::Utf8ToUtf16(w);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character past each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MakerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Offscreen widgets need no display; the logs and the UI script go to files in the test's
    // folder, and with no gate set a compress returns at once.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(ui::EnsureApplication());
    dir_ = jxtest::MakeTempDir("maker");
    log_ = dir_ + "/fake.log";
    uilog_ = dir_ + "/ui.log";
    gate_ = dir_ + "/gate";
    script_ = dir_ + "/script";
    jxtest::WriteFile(script_, "");
    setenv("MAKER_FAKE_LOG", log_.c_str(), 1);
    setenv("JEXTOR_UI_LOG", uilog_.c_str(), 1);
    setenv("JEXTOR_UI_SCRIPT", script_.c_str(), 1);
    unsetenv("MAKER_FAKE_GATE");
    // Points the plug-in at the folder where the test's compress library is built.
    SetKrnlUIFolder(WinPath(JX_FAKE_KRNLUI_DIR));
    main_ = static_cast<IQV3PluginInterface*>(CreateMaker());
    // Paired with the Release in TearDown.
    main_->AddRef();
  }
  void TearDown() override {
    // The gate goes first so a compress still blocked on it returns and WaitAll can finish before
    // the plug-in is released.
    unlink(gate_.c_str());
    JobList::Instance().WaitAll();
    if (main_) main_->Release();
    SetDiscProviders(nullptr, nullptr);
    unsetenv("JEXTOR_UI_SCRIPT");
  }
  QWidget* View() {
    HWND view = main_->CreateView(nullptr);
    // Maps the view's handle to its widget, or null when no view is made.
    return view ? ui::WidgetOf(view) : nullptr;
  }
  HWND ViewHandle() { return main_->CreateView(nullptr); }

  std::string dir_, log_, uilog_, gate_, script_;
  IQV3PluginInterface* main_ = nullptr;
};

struct Button {
  int index;
  UINT command;
  std::string text;
  int png;
};
// Global, so each test that reads it clears it first.
std::vector<Button> g_buttons;
int OnButton(void*, int index, UINT command, int, const WCHAR* text, int png) {
  g_buttons.push_back({index, command, win::Utf16ToUtf8(text), png});
  return 1;
}

TEST_F(MakerWindowTest, ButtonsWithoutALanguageModuleAreEnglish) {
  g_buttons.clear();
  EXPECT_EQ(main_->GetToolbarButtons(OnButton, nullptr), 4);
  ASSERT_EQ(g_buttons.size(), 4u);
  const Button expected[] = {{0, 42041, "Add folder", 146}, {1, 42042, "Add file", 145},
                             {2, 42044, "Delete selected", 148}, {3, 42032, "Save as", 147}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_buttons[i].index, expected[i].index);
    EXPECT_EQ(g_buttons[i].command, expected[i].command);
    EXPECT_EQ(g_buttons[i].text, expected[i].text);
    EXPECT_EQ(g_buttons[i].png, expected[i].png);
  }
  void* other = nullptr;
  EXPECT_EQ(main_->QueryInterface(IID_IQV3PlugInIdentity, &other), E_NOTIMPL);
}

TEST_F(MakerWindowTest, UpAtTheRootLeavesTheSelection) {
  QWidget* frame = View();
  ASSERT_TRUE(frame);
  auto* tree = frame->findChild<QTreeWidget*>("ProjectTree");
  ASSERT_TRUE(tree);
  QTreeWidgetItem* root = tree->topLevelItem(0);
  EXPECT_EQ(tree->currentItem(), root);
  // Up at the root keeps the root selected, and the folder box shows "\".
  SendMessageW(ViewHandle(), WM_COMMAND, kCmdUp, 0);
  EXPECT_EQ(tree->currentItem(), root);
  EXPECT_EQ(frame->findChild<QLineEdit*>("FolderBox")->text(), QString("\\"));
}

TEST_F(MakerWindowTest, CloseIsRefusedWhileAJobRunsThenAllowed) {
  mkdir((dir_ + "/photos").c_str(), 0755);
  jxtest::WriteFile(dir_ + "/photos/p.jpg", "p");
  ASSERT_TRUE(View());
  // One path followed by two zeros: the block ends with an empty string.
  std::u16string block = WinPath(dir_ + "/photos") + u'\0' + u'\0';
  SendMessageW(ViewHandle(), kFrameAddPaths, 0, reinterpret_cast<LPARAM>(block.c_str()));
  // The gate is made before Save as so the compress blocks and the job stays running.
  jxtest::WriteFile(gate_, "");
  setenv("MAKER_FAKE_GATE", gate_.c_str(), 1);
  SendMessageW(ViewHandle(), WM_COMMAND, kCmdSaveAs, 0);
  EXPECT_EQ(main_->CanClose(), 0);
  // The refusal shows its message once.
  EXPECT_EQ(Count(jxtest::ReadFile(uilog_), "box Being compressed, Please close it first!"), 1u);
  unlink(gate_.c_str());
  JobList::Instance().WaitAll();
  EXPECT_EQ(main_->CanClose(), 1);
  std::string log = jxtest::ReadFile(log_);
  // The count covers photos and photos\p.jpg; no archive path is passed, and the default is the
  // proposed photos.quz beside the folder.
  EXPECT_NE(log.find("compress count=0x00000002 options=0x110 archive=(null) default=" +
                     win::Utf16ToUtf8(WinPath(dir_ + "/photos.quz"))),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("item photos\\p.jpg"), std::string::npos);
}

TEST_F(MakerWindowTest, AnEmptyProjectOrNoKrnlUIShowsNothing) {
  ASSERT_TRUE(View());
  SendMessageW(ViewHandle(), WM_COMMAND, kCmdSaveAs, 0);
  JobList::Instance().WaitAll();
  // An empty project makes no compress call.
  EXPECT_EQ(jxtest::ReadFile(log_), "");
  jxtest::WriteFile(dir_ + "/f.txt", "f");
  std::u16string block = WinPath(dir_ + "/f.txt") + u'\0' + u'\0';
  SendMessageW(ViewHandle(), kFrameAddPaths, 0, reinterpret_cast<LPARAM>(block.c_str()));
  // A folder with no compress library in it: Save as then logs nothing and shows no message.
  SetKrnlUIFolder(WinPath(dir_));
  SendMessageW(ViewHandle(), WM_COMMAND, kCmdSaveAs, 0);
  JobList::Instance().WaitAll();
  EXPECT_EQ(jxtest::ReadFile(log_), "");
  EXPECT_EQ(jxtest::ReadFile(uilog_), "");
}

// ---- The disc dialog ---------------------------------------------------------------------------

std::vector<DiscDrive> g_drives;
int g_media = 2;
std::vector<DiscDrive> FakeDrives() { return g_drives; }
// Every drive reports the same g_media value.
int FakeProbe(WCHAR) { return g_media; }

TEST_F(MakerWindowTest, DiscDialogProposesTheLabelInDocuments) {
  g_drives = {{u'Y', u"BACKUP"}, {u'X', u"Data: 2/3"}};
  g_media = 1;
  SetDiscProviders(FakeDrives, FakeProbe);
  // Choosing the other drive keeps the folder; 16x goes out as the count's high half.
  jxtest::WriteFile(script_, "144 1054=\"(X:)Data: 2/3\" 1059=\"16 x 172KB / s\" 1057\n");
  DiscChoice choice;
  ASSERT_TRUE(RunDiscDialog(nullptr, &choice));
  WCHAR docs[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, docs);
  // The label's ':' and '/' become '_' in the proposed file name, which goes into Documents.
  EXPECT_EQ(win::Utf16ToUtf8(choice.destination), win::Utf16ToUtf8(std::u16string(docs) + u"\\Data_ 2_3.iso"));
  EXPECT_EQ(choice.driveRoot, u"X:\\");
  EXPECT_EQ(choice.speedFactor, 16u);
  EXPECT_EQ(ProposedDestination(u"BACKUP", u""), std::u16string(docs) + u"\\BACKUP.iso");
  // With an earlier destination, the new label replaces only the file name and the folder is kept.
  EXPECT_EQ(ProposedDestination(u"NEW", u"Z:\\tmp\\old.iso"), u"Z:\\tmp\\NEW.iso");
}

TEST_F(MakerWindowTest, DiscJobCountAndCloseWhileItCopies) {
  g_drives = {{u'Y', u"BACKUP"}};
  g_media = 0;
  SetDiscProviders(FakeDrives, FakeProbe);
  jxtest::WriteFile(script_, "144 1059=\"16 x 172KB / s\" 1057\n");
  jxtest::WriteFile(gate_, "");
  setenv("MAKER_FAKE_GATE", gate_.c_str(), 1);
  // The copy starts as a job, so the close check right after it is refused until the gate is
  // removed.
  RunDiscCommand(nullptr);
  // The copy is a job: the close is refused while it runs.
  EXPECT_EQ(main_->CanClose(), 0);
  unlink(gate_.c_str());
  JobList::Instance().WaitAll();
  EXPECT_EQ(main_->CanClose(), 1);
  std::string log = jxtest::ReadFile(log_);
  // The low half of the count is the one item, the drive root logged below; the high half carries
  // 16.
  EXPECT_NE(log.find("compress count=0x00100001 options=0x40"), std::string::npos) << log;
  EXPECT_NE(log.find("root Y:\\"), std::string::npos) << log;
}

TEST_F(MakerWindowTest, DiscDialogWithoutADrive) {
  g_drives.clear();
  SetDiscProviders(FakeDrives, FakeProbe);
  // Start is refused and leaves the dialog open; the next line answers, Refresh then Cancel.
  jxtest::WriteFile(script_, "144 1057\n144 1058\n144 2\nbox 1\n");
  DiscChoice choice;
  // With no drive the dialog ends without a choice after the refused Start, Refresh and Cancel.
  EXPECT_FALSE(RunDiscDialog(nullptr, &choice));
  std::string ui = jxtest::ReadFile(uilog_);
  EXPECT_EQ(Count(ui, "box Please select a CD/DVD drive. -> "), 1u) << ui;
  EXPECT_NE(ui.find("answer 144 -> 1058"), std::string::npos) << ui;
  EXPECT_NE(ui.find("answer 144 -> 2"), std::string::npos) << ui;
}

TEST_F(MakerWindowTest, DiscDialogRefusesAPathTooLongWithItsName) {
  g_drives = {{u'Y', u"BACKUP"}};
  SetDiscProviders(FakeDrives, FakeProbe);
  // A destination of 260 characters and more is refused, named as chosen, never cut to another.
  std::string longPath = dir_ + "/" + std::string(300, 'd') + ".iso";
  jxtest::WriteFile(script_, "144 1055=\"" + longPath + "\" 1057\nbox 1\n144 2\n");
  DiscChoice choice;
  EXPECT_FALSE(RunDiscDialog(nullptr, &choice));
  std::string ui = jxtest::ReadFile(uilog_);
  // The message names the path exactly as chosen, once.
  EXPECT_EQ(Count(ui, "box The path is too long (more than 259 characters): " + longPath + " -> "), 1u) << ui;
  EXPECT_NE(ui.find("answer 144 -> 2"), std::string::npos) << ui;
}

TEST_F(MakerWindowTest, DiscDialogMediaLine) {
  g_drives = {{u'Y', u"BACKUP"}};
  SetDiscProviders(FakeDrives, FakeProbe);
  struct Row {
    int media;
    const char* line;
  } rows[] = {{0, "Current ROM type: CD-ROM"}, {1, "Current ROM type: DVD-ROM"}, {2, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.media);
    g_media = r.media;
    std::string shown;
    bool visible = false;
    // No script: the test reads the line from the shown dialog and closes it.
    unsetenv("JEXTOR_UI_SCRIPT");
    QObject probe;
    DiscChoice choice;
    // The timer belongs to probe, so it is deleted when each row's probe leaves scope; with
    // interval 0 it fires once the dialog's loop runs.
    QTimer* t = new QTimer(&probe);
    QObject::connect(t, &QTimer::timeout, &probe, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "144" && w->isVisible()) {
          if (auto* l = w->findChild<QLabel*>("1061")) {
            visible = l->isVisibleTo(w);
            shown = l->text().toStdString();
          }
          static_cast<QDialog*>(w)->reject();
        }
    });
    t->start(0);
    RunDiscDialog(nullptr, &choice);
    if (r.line) {
      EXPECT_TRUE(visible);
      EXPECT_EQ(shown, r.line);
    } else {
      // For media 2 the label is hidden.
      EXPECT_FALSE(visible);
    }
  }
}

}  // namespace
