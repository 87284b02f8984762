// The browser window offscreen, found by object name: address bar, panes, the folder-pane
// switch, the tree's paths and volumes, folder-mode rows, type-ahead, renames, and the view loop
// with an editor on PATH. The real JXModule and JXKrnlUI of the install tree; boxes and sheets
// answered by JEXTOR_UI_SCRIPT.
#include <jxtest.h>
#include <ui/lsan.h>  // once per program
#include <ui/ui.h>
#include <win/module.h>
#include <win/profile.h>
#include <win/string.h>
#include <win/window.h>

#include "frame.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <thread>

using namespace browser;
namespace fs = std::filesystem;

namespace {

// Stderr is merged into the output. A non-zero exit is recorded as a failure, but the test goes
// on, and the output still comes back so the message can show it.
std::string Shell(const std::string& command) {
  int status = 0;
  std::string out = jxtest::CommandOutput(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// A missing file reads as an empty string, so a find on a log that was never written simply fails
// to match.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each round runs pending events for up to 20 ms. Three rounds are the default for letting queued
// posts and repaints land.
void Settle(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class Window : public ::testing::Test {
 protected:
  // The order is needed. The platform must be offscreen before the application exists, and the
  // install folder must be set before Browser.dll is loaded from it and made the resource module.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_NE(ui::EnsureApplication(), nullptr);
    std::u16string dist = ui::WindowsPathText(Utf8ToUtf16(jxtest::DistDir()));
    SetInstallFolder(dist);
    HMODULE dll = LoadLibraryW((InstallFolder() + u"Frame\\Browser.dll").c_str());
    ASSERT_NE(dll, nullptr);
    SetResourceModule(dll);
    dir_ = jxtest::MakeTempDir("window");
    // Each test starts with the folder pane off, whatever an earlier one left.
    fs::remove(Utf16ToUtf8(ui::NativePathText(PlugIniPath())));
    script_ = dir_ + "/script";
    log_ = dir_ + "/log";
    // By default every box is answered 1. Tests that need another answer call Script again.
    Script("*box 1\n");
    setenv("JEXTOR_UI_LOG", log_.c_str(), 1);
    // Frames are created as children of this 900×600 widget, and Make copies its size onto them.
    host_ = new QWidget;
    host_->resize(900, 600);
    host_->show();
  }
  // The frame goes before its host widget. Queued events still run before the script and log
  // variables are cleared, so late boxes still see them.
  void TearDown() override {
    frame_.reset();
    delete host_;
    Settle();
    unsetenv("JEXTOR_UI_SCRIPT");
    unsetenv("JEXTOR_UI_LOG");
  }
  // A new file each time: the hook remembers which lines of a script were used.
  void Script(const std::string& text) {
    // The counter gives script1, script2 and so on, a fresh path on each call.
    std::string path = script_ + std::to_string(++scripts_);
    std::ofstream(path) << text;
    setenv("JEXTOR_UI_SCRIPT", path.c_str(), 1);
  }
  // Any earlier frame is destroyed and its events run before the new one is made, so two frames
  // never live at once.
  CQVBFrameWnd* Make() {
    frame_.reset();
    Settle();
    frame_ = std::make_unique<CQVBFrameWnd>();
    EXPECT_NE(frame_->Create(ui::HandleOf(host_)), nullptr);
    frame_->Widget()->resize(host_->size());
    frame_->Widget()->show();
    Settle();
    return frame_.get();
  }
  // Fills the address combo (object name "250") and sends the open-address message with VK_RETURN,
  // as if Enter were pressed, then lets the window act.
  void Type(const std::string& text) {
    auto* combo = frame_->Widget()->findChild<QComboBox*>("250");
    ASSERT_NE(combo, nullptr);
    combo->lineEdit()->setText(QString::fromStdString(text));
    SendMessageW(frame_->Handle(), QVBM_OPENADDRESS, VK_RETURN, 0);
    Settle();
  }
  // List mode 0 is an archive. Any other mode reads as a folder with trailing slashes trimmed,
  // except a lone "/", so "/tmp/x/" reads "folder /tmp/x".
  std::string Mode() {
    CIExploreListCtrl* list = frame_->ItemList();
    if (list->Mode() == 0) return "archive " + Utf16ToUtf8(ui::NativePathText(list->Archive().Context().archivePath));
    std::string folder = Utf16ToUtf8(ui::NativePathText(list->FolderPath()));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return "folder " + folder;
  }
  // Visibility is judged relative to the frame's widget, so the answer depends on the panes
  // themselves, not on whether the frame window is on screen.
  bool Shown(const char* name) {
    QWidget* w = frame_->Widget()->findChild<QWidget*>(name);
    return w && w->isVisibleTo(frame_->Widget());
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (size_t r = 0; r < frame_->ItemList()->RowCount(); ++r) out.push_back(Utf16ToUtf8(frame_->ItemList()->RowName(r)));
    return out;
  }
  // A name not in the list records a failure but lets the test go on.
  size_t Row(const std::string& name) {
    auto names = Names();
    auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return static_cast<size_t>(it - names.begin());
  }
  // The zip holds folder a with x.txt and file one.txt at its top, so its root lists "..", "a" and
  // "one.txt".
  std::string Zip() {
    fs::create_directories(dir_ + "/src/a");
    std::ofstream(dir_ + "/src/a/x.txt") << "hello\n";
    std::ofstream(dir_ + "/src/one.txt") << "one\n";
    Shell("cd " + dir_ + "/src && 7z a -tzip ../t.zip a one.txt >/dev/null");
    return dir_ + "/t.zip";
  }

  std::string dir_, script_, log_;
  int scripts_ = 0;
  QWidget* host_ = nullptr;
  std::unique_ptr<CQVBFrameWnd> frame_;
};

// Widgets carry their control ids as object names, which is how every test here finds them.
TEST_F(Window, WidgetsCarryTheirControlIds) {
  Make();
  QWidget* w = frame_->Widget();
  EXPECT_NE(w->findChild<QComboBox*>("250"), nullptr);
  EXPECT_NE(w->findChild<QTreeWidget*>("41021"), nullptr);
  EXPECT_NE(w->findChild<QTableView*>("41022"), nullptr);
  EXPECT_NE(w->findChild<QPlainTextEdit*>("41023"), nullptr);
  EXPECT_NE(w->findChild<QWidget*>("59393"), nullptr);
  EXPECT_NE(w->findChild<QWidget*>("Folders"), nullptr);
  // The list starts in folder mode on the Desktop (the home folder when there is none).
  EXPECT_EQ(Mode(), "folder " + std::string(getenv("HOME")));
}

// An unknown path leaves the mode unchanged and raises a box, answered 1, whose text the log
// records.
TEST_F(Window, AddressBarOpensFoldersAndArchivesAndWarnsOfMissingPaths) {
  std::string zip = Zip();
  Make();
  Type(dir_ + "/src");
  EXPECT_EQ(Mode(), "folder " + dir_ + "/src");
  Type(zip);
  EXPECT_EQ(Mode(), "archive " + zip);
  std::string before = Mode();
  Type(dir_ + "/nothing");
  EXPECT_EQ(Mode(), before);
  EXPECT_NE(ReadAll(log_).find("box path does not exist! -> 1"), std::string::npos) << ReadAll(log_);
}

// A typed path is taken whole: cut to 259 characters it would name another folder.
TEST_F(Window, AddressTextIsNeverCut) {
  // Appends "/ddd…" segments of at most 40 characters, the last one sized as 259 - size - 1 so
  // that the total lands on exactly 259.
  std::string deep = dir_;
  while (deep.size() < 259) deep += "/" + std::string(std::min<size_t>(40, 259 - deep.size() - 1), 'd');
  ASSERT_EQ(deep.size(), 259u);
  fs::create_directories(deep);
  Make();
  std::string before = Mode();
  // First the longer path does not exist and must be refused. Then it is created and must open.
  Type(deep + "zzz");
  EXPECT_EQ(Mode(), before);
  EXPECT_NE(ReadAll(log_).find("box path does not exist! -> 1"), std::string::npos) << ReadAll(log_);
  fs::create_directories(deep + "zzz");
  Type(deep + "zzz");
  EXPECT_EQ(Mode(), "folder " + deep + "zzz");
}

// SETPANES 0 with a string pointer shows the list and the text pane with that text. 1 hides the
// text pane. 2, once command 41036 has turned the folder pane on, shows the folders beside the
// list.
TEST_F(Window, SetPanesShowsTheCommentOrTheFolders) {
  Make();
  std::u16string text = u"the comment";
  SendMessageW(frame_->Handle(), QVBM_SETPANES, 0, reinterpret_cast<LPARAM>(&text));
  EXPECT_FALSE(Shown("Folders"));
  EXPECT_TRUE(Shown("41022"));
  EXPECT_TRUE(Shown("41023"));
  EXPECT_EQ(frame_->TextPane()->toPlainText(), QStringLiteral("the comment"));
  SendMessageW(frame_->Handle(), QVBM_SETPANES, 1, 0);
  EXPECT_FALSE(Shown("Folders"));
  EXPECT_FALSE(Shown("41023"));
  EXPECT_TRUE(Shown("41022"));
  SendMessageW(frame_->Handle(), WM_COMMAND, 41036, 0);
  SendMessageW(frame_->Handle(), QVBM_SETPANES, 2, 0);
  EXPECT_TRUE(Shown("Folders"));
  EXPECT_TRUE(Shown("41022"));
}

// With an archive open, command 41036 is recorded at once, but the folder pane only appears when
// the list is back in folder mode.
TEST_F(Window, FolderSwitchWhileAnArchiveIsOpenWaitsForFolderMode) {
  std::string zip = Zip();
  Make();
  Type(zip);
  ASSERT_EQ(Mode(), "archive " + zip);
  SendMessageW(frame_->Handle(), WM_COMMAND, 41036, 0);
  EXPECT_TRUE(frame_->FolderPaneShown());
  EXPECT_FALSE(Shown("Folders"));
  SendMessageW(frame_->Handle(), WM_COMMAND, 41024, 0);  // up, out of the archive
  EXPECT_EQ(Mode(), "folder " + dir_);
  EXPECT_TRUE(Shown("Folders"));
  // The archive's row is selected in the folder it was in.
  std::vector<size_t> selected = frame_->ItemList()->SelectedRows();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(Names()[selected[0]], "t.zip");
}

// SetUp removes the ini, so the pane starts off. Destroying the frame writes the switch, and a new
// frame reads it and fills the tree at once.
TEST_F(Window, FolderSwitchIsKeptInPlugIni) {
  Make();
  EXPECT_FALSE(Shown("Folders"));
  SendMessageW(frame_->Handle(), WM_COMMAND, 41036, 0);
  EXPECT_TRUE(Shown("Folders"));
  frame_.reset();
  Settle();
  std::string ini = Utf16ToUtf8(ui::NativePathText(PlugIniPath()));
  EXPECT_NE(ReadAll(ini).find("bShowFolder=1"), std::string::npos) << ini;
  Make();
  EXPECT_TRUE(Shown("Folders"));
  EXPECT_TRUE(frame_->Tree()->Populated());
}

TEST_F(Window, TreePathsAndGoingUp) {
  Make();
  CIExploreTreeCtrl* tree = frame_->Tree();
  tree->SetCurrent(u"Z:");
  EXPECT_EQ(tree->Current(), u"Z:\\");
  // From "/" nothing is above.
  Type("/");
  EXPECT_EQ(Mode(), "folder /");
  ASSERT_FALSE(Names().empty());
  EXPECT_NE(Names().front(), "..");
  // Going up from "/" stays at "/".
  SendMessageW(frame_->Handle(), WM_COMMAND, 41024, 0);
  EXPECT_EQ(Mode(), "folder /");
  // The trailing slash is not a level of its own: up goes to the parent of dir_.
  Type(dir_ + "/");
  SendMessageW(frame_->Handle(), WM_COMMAND, 41024, 0);
  EXPECT_EQ(Mode(), "folder " + fs::path(dir_).parent_path().string());
  // Path helpers.
  EXPECT_EQ(shellns::Parent(u"Z:\\a\\b"), u"Z:\\a\\");
  EXPECT_EQ(shellns::Parent(u"Z:\\a"), u"Z:\\");
  EXPECT_EQ(shellns::Parent(u"Z:\\"), u"");
  EXPECT_EQ(shellns::Parent(kComputerPath), u"");
  EXPECT_TRUE(shellns::Equal(u"Z:\\a\\", u"Z:\\a"));
  EXPECT_FALSE(shellns::Equal(u"Z:\\A", u"Z:\\a"));
}

// The image is formatted before the frame exists, and Computer is expanded so its children are
// listed. The mount must then appear, and later vanish, with no further action. Where loop mounts
// are not allowed, the test is skipped.
TEST_F(Window, MountedVolumeAppearsAndVanishesUnderComputer) {
  std::string image = dir_ + "/v.img", point = dir_ + "/mnt";
  fs::create_directories(point);
  Shell("truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image);
  Make();
  SendMessageW(frame_->Handle(), WM_COMMAND, 41036, 0);
  CIExploreTreeCtrl* tree = frame_->Tree();
  QTreeWidgetItem* computer = tree->Find(kComputerPath);
  ASSERT_NE(computer, nullptr);
  computer->setExpanded(true);
  Settle();
  std::u16string root = ui::WindowsPathText(Utf8ToUtf16(point));
  int status = 0;
  jxtest::CommandOutput("mount -o loop " + image + " " + point + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "no loop mount here";
  // Polls until the mount point's node is present or absent as asked, or the wait limit passes,
  // and returns whether the wanted state was reached.
  auto wait_for = [&](bool present) {
    for (auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
         std::chrono::steady_clock::now() < end && (tree->Find(root) != nullptr) != present;) {
      Settle(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return (tree->Find(root) != nullptr) == present;
  };
  EXPECT_TRUE(wait_for(true));
  jxtest::CommandOutput("umount " + point, &status);
  EXPECT_TRUE(wait_for(false));
}

TEST_F(Window, FolderModeRowsTypeAheadAndShortcutRename) {
  std::string src = dir_ + "/rows";
  fs::create_directories(src + "/c");
  std::ofstream(src + "/a.txt") << "aaaa";
  std::ofstream(src + "/b1.txt") << std::string(1234, 'b');
  std::ofstream(src + "/B2.txt") << "b";
  std::ofstream(src + "/s.lnk") << "link";
  Make();
  Type(src);
  CIExploreListCtrl* list = frame_->ItemList();
  // Folders follow "..", then files in an order that ignores case, so b1.txt comes before B2.txt
  // and both come after a.txt.
  EXPECT_EQ(Names(), (std::vector<std::string>{"..", "c", "a.txt", "b1.txt", "B2.txt", "s.lnk"}));
  EXPECT_EQ(Utf16ToUtf8(list->HeaderText(0)), "Name");
  size_t b1 = Row("b1.txt");
  EXPECT_EQ(Utf16ToUtf8(list->CellText(b1, 1)), "1,234");
  QMimeDatabase types;
  EXPECT_EQ(Utf16ToUtf8(list->CellText(b1, 2)), types.mimeTypeForFile(QString::fromStdString(src + "/b1.txt")).comment().toStdString());
  EXPECT_NE(Utf16ToUtf8(list->CellText(b1, 4)).find("-rw"), std::string::npos);
  EXPECT_EQ(Utf16ToUtf8(list->CellText(Row("c"), 1)), "");
  // 4 + 1234 + 1 + 4 = 1,243 bytes over four files. The folder c is counted apart, and ".." not at
  // all.
  EXPECT_EQ(Utf16ToUtf8(frame_->StatusPart(1)), "Total 1 folder(s) and 1,243 bytes in 4 file(s)");
  // "B" twice stays on the same row: the search starts at the selected row.
  list->KeyDown('B');
  EXPECT_EQ(list->SelectedRows(), std::vector<size_t>{b1});
  list->KeyDown('B');
  EXPECT_EQ(list->SelectedRows(), std::vector<size_t>{b1});
  // A shortcut keeps its extension.
  EXPECT_TRUE(list->Rename(Row("s.lnk"), u"t"));
  EXPECT_TRUE(fs::exists(src + "/t.lnk"));
  // A name with a slash in it is refused.
  EXPECT_FALSE(list->Rename(Row("a.txt"), u"x/y"));
}

// Entries pair a path with an indent. The Desktop is first at 0, the drive comes after Computer at
// 2, and the folders down to the typed one follow the drive, the first at 3.
TEST_F(Window, AddressEntriesInsertTheFolderUnderItsDrive) {
  fs::create_directories(dir_ + "/src");
  Make();
  Type(dir_ + "/src");
  auto entries = frame_->Address()->Entries();
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0], std::make_pair(shellns::DesktopPath(), 0));
  auto at = [&](const std::u16string& path) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == path) return static_cast<int>(i);
    return -1;
  };
  int computer = at(kComputerPath), drive = at(u"Z:\\");
  ASSERT_GE(computer, 0);
  ASSERT_GT(drive, computer);
  EXPECT_EQ(entries[static_cast<size_t>(drive)].second, 2);
  std::u16string target = ui::WindowsPathText(Utf8ToUtf16(dir_ + "/src"));
  int last = at(target);
  ASSERT_GT(last, drive);
  EXPECT_EQ(entries[static_cast<size_t>(drive) + 1].first, u"Z:\\tmp");
  EXPECT_EQ(entries[static_cast<size_t>(drive) + 1].second, 3);
  // Choosing Computer shows the drives; choosing it again only lists it again.
  SendMessageW(frame_->Handle(), WM_COMMAND, 41036, 0);
  frame_->Address()->Choose(at(kComputerPath));
  Settle();
  EXPECT_EQ(Mode(), "folder ::{Computer}");
  EXPECT_NE(std::find(Names().begin(), Names().end(), "Z:\\"), Names().end());
  frame_->Address()->Choose(at(kComputerPath));
  EXPECT_EQ(Mode(), "folder ::{Computer}");
}

// The new file must be listed within the wait limit without any action from the test.
TEST_F(Window, WatcherRelistsTheFolderWhenItChanges) {
  fs::create_directories(dir_ + "/watched");
  Make();
  Type(dir_ + "/watched");
  EXPECT_EQ(Names(), std::vector<std::string>{".."});
  std::ofstream(dir_ + "/watched/new.txt") << "n";
  for (auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit; std::chrono::steady_clock::now() < end && Names().size() < 2;) {
    Settle(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"..", "new.txt"}));
}

// The factory makes the plugin build a real frame. The archive passed with 'B' on the command line
// is opened once the view is created.
TEST_F(Window, PluginObjectOpensThePendingArchiveInTheWindow) {
  std::string zip = Zip();
  SetBrowserFrameFactory([] { return std::unique_ptr<IBrowserFrame>(new CQVBFrameWnd); });
  auto* plugin = static_cast<QV3_Frame::IQV3PluginInterface*>(CreateBrowser());
  plugin->AddRef();
  std::u16string path = ui::WindowsPathText(Utf8ToUtf16(zip));
  WCHAR* argv[] = {path.data()};
  ASSERT_EQ(plugin->HandleCommandLine(u'B', nullptr, 1, argv), 0);
  HWND view = plugin->CreateView(ui::HandleOf(host_));
  ASSERT_NE(view, nullptr);
  Settle();
  auto* table = ui::WidgetOf(view)->findChild<QTableView*>("41022");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->model()->rowCount(), 3);  // "..", a, one.txt
  EXPECT_EQ(table->model()->index(2, 0).data().toString(), QStringLiteral("one.txt"));
  plugin->Release();
  Settle();
}

// Answering 7 leaves the file in place. Answering 6 moves it to the trash, and the list is
// refreshed without it.
TEST_F(Window, FolderModeDeleteAsksThenMovesToTheTrash) {
  std::string src = dir_ + "/del";
  fs::create_directories(src);
  std::ofstream(src + "/gone.txt") << "g";
  std::ofstream(src + "/kept.txt") << "k";
  Make();
  Type(src);
  Script("box 7\n");
  frame_->ItemList()->SelectRows({Row("gone.txt")});
  SendMessageW(frame_->Handle(), WM_COMMAND, 41041, 0);
  EXPECT_TRUE(fs::exists(src + "/gone.txt"));
  Script("box 6\n");
  frame_->ItemList()->SelectRows({Row("gone.txt")});
  SendMessageW(frame_->Handle(), WM_COMMAND, 41041, 0);
  Settle();
  EXPECT_FALSE(fs::exists(src + "/gone.txt"));
  EXPECT_TRUE(fs::exists(std::string(getenv("XDG_DATA_HOME")) + "/Trash/files/gone.txt") ||
              fs::exists(std::string(getenv("HOME")) + "/.local/share/Trash/files/gone.txt"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"..", "kept.txt"}));
}

// ---- The view loop ----------------------------------------------------------------------

class View : public Window {
 protected:
  // Writes an executable script named notepad into a bin folder put first on PATH, so the view
  // command runs it on the extracted file. The old PATH is kept for TearDown.
  void Editor(const std::string& body) {
    std::string bin = dir_ + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/notepad") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin + "/notepad", fs::perms::owner_all);
    oldPath_ = getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  // PATH is restored only when Editor saved one.
  void TearDown() override {
    if (!oldPath_.empty()) setenv("PATH", oldPath_.c_str(), 1);
    Window::TearDown();
  }
  // Lists every entry under the temp base folder, where view folders are made.
  std::vector<std::string> ViewFolders() {
    std::vector<std::string> out;
    std::string base = Utf16ToUtf8(ui::NativePathText(TempBaseFolder()));
    for (const auto& e : fs::directory_iterator(base)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string oldPath_;
};

// The editor appends a line and stays up 3 seconds. Answer 6 lets the changed file be written back
// into folder a of the zip, which is then extracted to check its content.
TEST_F(View, ChangedFileIsAddedBackToTheCurrentFolderOnYes) {
  Editor("echo edited >> \"$1\"\nsleep 3");
  std::string zip = Zip();
  Script("*box 6\n");
  Make();
  Type(zip);
  frame_->ItemList()->OpenRow(Row("a"));
  frame_->ItemList()->SelectRows({Row("x.txt")});
  SendMessageW(frame_->Handle(), WM_COMMAND, 41065, 0);
  frame_->ItemList()->Jobs().WaitAll();
  Settle();
  EXPECT_NE(ReadAll(log_).find("was modified."), std::string::npos) << ReadAll(log_);
  std::string out = dir_ + "/x";
  Shell("7z x -y -o" + out + " " + zip + " >/dev/null");
  EXPECT_EQ(ReadAll(out + "/a/x.txt"), "hello\nedited\n");
  // After more than two seconds the view folder is gone.
  EXPECT_TRUE(ViewFolders().empty());
}

// An editor that exits at once raises no modified box, and its view folder is still there after
// the jobs end.
TEST_F(View, QuickEditorKeepsTheViewFolder) {
  Editor("exit 0");
  std::string zip = Zip();
  Make();
  Type(zip);
  frame_->ItemList()->SelectRows({Row("one.txt")});
  SendMessageW(frame_->Handle(), WM_COMMAND, 41065, 0);
  frame_->ItemList()->Jobs().WaitAll();
  EXPECT_EQ(ReadAll(log_).find("was modified."), std::string::npos);
  EXPECT_EQ(ViewFolders().size(), 1u);
}

// Even a changed file in a rar archive raises no box, and its view folder is removed.
TEST_F(View, RarIsNeverAskedToUpdate) {
  Editor("echo edited >> \"$1\"\nsleep 3");
  std::string rar = std::string(JX_RAR_FIXTURES) + "/rar5_stored.rar";
  Make();
  Type(rar);
  ASSERT_EQ(Mode(), "archive " + rar);
  // Row 0 is "..". The first row from 1 that is not a folder is taken, and 0 means none was found.
  size_t file = 0;
  for (size_t r = 1; r < frame_->ItemList()->RowCount() && !file; ++r)
    if (!frame_->ItemList()->Archive().Rows()[r]->IsFolder()) file = r;
  ASSERT_NE(file, 0u);
  frame_->ItemList()->SelectRows({file});
  SendMessageW(frame_->Handle(), WM_COMMAND, 41065, 0);
  frame_->ItemList()->Jobs().WaitAll();
  EXPECT_EQ(ReadAll(log_).find("was modified."), std::string::npos);
  EXPECT_TRUE(ViewFolders().empty());
}

// The base folder is owner-only, each new view folder is distinct, and deleting one removes a link
// inside without following it.
TEST(TempFolders, PrivateBaseMkdtempViewsAndLinksNotEntered) {
  std::string base = Utf16ToUtf8(ui::NativePathText(TempBaseFolder()));
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);
  std::u16string one = NewViewFolder(), two = NewViewFolder();
  EXPECT_NE(one, two);
  // A link inside is removed, never followed.
  std::string outside = jxtest::MakeTempDir("outside");
  std::ofstream(outside + "/keep") << "k";
  fs::create_directory_symlink(outside, Utf16ToUtf8(ui::NativePathText(one)) + "/link");
  DeleteFolder(one);
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(fs::exists(Utf16ToUtf8(ui::NativePathText(one))));
  DeleteFolder(two);
  // Paths that leave the folder are not joined.
  struct Case {
    const char16_t* item;
    bool inside;
  } cases[] = {{u"a\\b.txt", true}, {u"..\\evil", false}, {u"a\\..\\..\\x", false}, {u".\\x", false},
               {u"\\abs", false},   {u"C:x", false},      {u"a/../b", false}};
  // Only a plain relative path stays inside. Forms with "." or "..", rooted and drive-relative
  // forms, and ".." with forward slashes all give an empty join.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.item));
    EXPECT_EQ(!JoinInside(u"Z:\\base", c.item).empty(), c.inside);
  }
}

}  // namespace
