// The tree-list control, the mapped-drives list, the history list and the frame around them.
#include "support.h"

#include "callback.h"

#include <win/drive.h>

#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <thread>
#include <fstream>

// Declared extern "C" so the test reaches the plug-in's object the same way its host does.
extern "C" win::HRESULT QueryInterface(const win::GUID* classId, void** out);  // the plug-in's export

using namespace calvoro;
using wintest::IdleCore;
using wintest::Modal;
using wintest::Shot;

namespace {

class Frame : public ::testing::Test {
 protected:
  // The current callbacks are saved and then replaced by loggers, which append one line per call
  // to log in call order. TearDown restores the saved set for later tests.
  void SetUp() override {
    ASSERT_NE(wintest::Start(), nullptr);
    saved_ = Calls();
    // The letter goes through std::to_string as a number, so letter 0 logs as "new 0". A folder
    // mount adds "folder ", and files are joined with commas.
    Calls().newDrive = [this](std::vector<std::u16string> files, WCHAR letter, std::u16string folder, bool folderMount) {
      log.push_back("new " + std::to_string(letter) + " [" + Utf16ToUtf8(folder) + "] " + (folderMount ? "folder " : "") + join(files));
    };
    Calls().addToDrive = [this](NQVCore::IQVCoreInterface* key, std::vector<std::u16string> files, std::u16string folder) {
      // Keys are printed as integers, so the fake key 2 logs as "add 2".
      log.push_back("add " + std::to_string(reinterpret_cast<uintptr_t>(key)) + " [" + Utf16ToUtf8(folder) + "] " + join(files));
    };
    Calls().unmountDrive = [this](NQVCore::IQVCoreInterface* key) { log.push_back("unmount " + std::to_string(reinterpret_cast<uintptr_t>(key))); };
    Calls().removeSource = [this](IUnknown* s, NQVCore::IQVCoreInterface*) { log.push_back("remove " + std::to_string(reinterpret_cast<uintptr_t>(s))); };
    Calls().open = [this](const std::u16string& p) { log.push_back("open " + Utf16ToUtf8(p)); };
  }
  void TearDown() override { Calls() = saved_; }
  // Joins the names with commas, with none before the first.
  static std::string join(const std::vector<std::u16string>& files) {
    std::string out;
    for (auto& f : files) out += (out.empty() ? "" : ",") + Utf16ToUtf8(f);
    return out;
  }
  // Two drives, each with a source: an archive drive X: and a CD drive Y:.
  static std::vector<ViewRow> rows() {
    // Keys 1 and 2 are plain numbers cast to pointers, used only to tell the two drives apart.
    auto drive = [](uintptr_t key, WCHAR l) {
      ViewRow r;
      r.key = reinterpret_cast<NQVCore::IQVCoreInterface*>(key);
      r.letter = l;
      r.isDrive = true;
      r.text = std::u16string{l, u':', u'\\'};
      return r;
    };
    auto source = [](uintptr_t key, WCHAR l, uintptr_t s, const char16_t* path, uint64_t size) {
      ViewRow r;
      r.key = reinterpret_cast<NQVCore::IQVCoreInterface*>(key);
      r.letter = l;
      r.source = reinterpret_cast<IUnknown*>(s);
      r.path = path;
      // The shown text is a backslash and the file name: "\\photos.zip".
      r.text = u"\\" + FileNameOf(path);
      // The folder is the path minus the file name, keeping its trailing backslash:
      // C:\data\photos.zip gives C:\data\.
      r.folder = r.path.substr(0, r.path.size() - FileNameOf(path).size());
      r.size = size;
      return r;
    };
    return {drive(1, u'X'), source(1, u'X', 11, u"C:\\data\\photos.zip", 1048576),
            source(1, u'X', 12, u"C:\\data\\music.quz", 52428800), drive(2, u'Y'),
            source(2, u'Y', 21, u"C:\\images\\install.iso", 734003200)};
  }
  std::vector<std::string> log;
  MountCalls saved_;
};

// Returns the item texts in order. A separator has ID 0 and is shown as "-". A submenu item keeps
// its text, which is how "Map &File" appears.
std::vector<std::string> menu_texts(HMENU menu) {
  std::vector<std::string> out;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    WCHAR t[260] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), t, 260, MF_BYPOSITION);
    out.push_back(GetMenuItemID(menu, i) == 0 ? std::string("-") : Utf16ToUtf8(t));
  }
  return out;
}

// ---- Tree-list --------------------------------------------------------------------------------------------

TreeListItemData* item(const char16_t* text) {
  auto* d = new TreeListItemData;
  d->text = text;
  return d;
}

TEST_F(Frame, CollapseTakesExpandedGrandchildrenAlong) {
  // Rows before collapsing are root 0, child 1, grandchild 2, grandchild 3 and other 4. A root has
  // level 1, so child is level 2.
  CWTLTreeListView list;
  list.SetColumns({u"a", u"b"}, {Qt::AlignLeft, Qt::AlignRight}, {100, -1});
  TreeListNode* root = list.AddRoot(item(u"root"));
  TreeListNode* child = list.AddChild(root, item(u"child"), true);
  list.AddChild(child, item(u"grandchild 1"), true);
  list.AddChild(child, item(u"grandchild 2"), true);
  TreeListNode* other = list.AddRoot(item(u"other"));
  ASSERT_EQ(list.RowCount(), 5);
  EXPECT_EQ(other->row, 4);
  EXPECT_EQ(list.RowOf(other), 4);
  EXPECT_EQ(child->level, 2);
  // Collapsing the root hides three rows, leaving root and other. The expanded child is marked
  // collapsed as well and gets row -1.
  list.Collapse(root, root->row);
  EXPECT_EQ(list.RowCount(), 2);
  EXPECT_EQ(root->collapsed, 1);
  EXPECT_EQ(child->collapsed, 1);
  EXPECT_EQ(child->row, -1);
  EXPECT_EQ(other->row, 1);
  EXPECT_EQ(list.RowOf(child), -1);
  // Expanding the root shows only the child, because the child itself stays collapsed: 3 rows.
  list.Expand(root, root->row);
  EXPECT_EQ(list.RowCount(), 3);  // the child comes back collapsed
  EXPECT_EQ(list.NodeOfRow(1), child);
  EXPECT_TRUE(list.IsRoot(other));
  EXPECT_FALSE(list.IsRoot(child));
  // A child added hidden makes its parent collapsed.
  TreeListNode* hidden = list.AddChild(other, item(u"hidden"), false);
  EXPECT_EQ(other->collapsed, 1);
  EXPECT_EQ(hidden->row, -1);
  list.Clear();
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_TRUE(list.roots().empty());
}

TEST_F(Frame, BoxHitTestTogglesOnlyInsideTheBox) {
  CWTLTreeListView list;
  list.SetColumns({u"a"}, {Qt::AlignLeft}, {200});
  list.resize(300, 200);
  list.show();
  TreeListNode* root = list.AddRoot(item(u"root"));
  list.AddChild(root, item(u"child"), true);
  TreeListNode* leaf = list.AddRoot(item(u"leaf"));
  QRect row = list.visualRect(list.model()->index(0, 0));
  // BoxRect takes the row rectangle, the level and a 16 by 16 size.
  QRect box = CWTLTreeListView::BoxRect(row, 1, 16, 16);
  // The design's numbers: 11 x 11 around (left + 8, top + (h - 16) / 2 + 8).
  EXPECT_EQ(box.width(), 11);
  EXPECT_EQ(box.height(), 11);
  EXPECT_EQ(box.center().x(), row.left() + 8);
  struct Press {
    const char* label;
    QPoint at;
    int rows;
  };
  // The presses run in order and build on each other: 3 rows become 2, a miss keeps 2, and a
  // second hit restores 3.
  const Press presses[] = {{"in the box: collapse", box.center(), 2},
                           {"beside the box: nothing", QPoint(box.right() + 40, box.center().y()), 2},
                           {"in the box again: expand", box.center(), 3}};
  for (const Press& p : presses) {
    SCOPED_TRACE(p.label);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, p.at);
    EXPECT_EQ(list.RowCount(), p.rows);
  }
  // A leaf has no box: a press in its indent changes nothing.
  QRect leafRow = list.visualRect(list.model()->index(leaf->row, 0));
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CWTLTreeListView::BoxRect(leafRow, 1, 16, 16).center());
  EXPECT_EQ(list.RowCount(), 3);
  EXPECT_FALSE(leaf->expandable());
}

TEST_F(Frame, CheckBoxStyleTogglesTheMarkAndTheRowIsStillPressed) {
  CWTLTreeListView list;
  list.SetColumns({u"a"}, {Qt::AlignLeft}, {200});
  list.resize(300, 200);
  list.show();
  TreeListItemData* d = item(u"root");
  d->checked = 1;
  TreeListNode* root = list.AddRoot(d);
  list.AddChild(root, item(u"child"), true);
  QRect row = list.visualRect(list.model()->index(0, 0));
  // The check mark sits 32 pixels from the row's left edge at level 1, right of the fold box.
  QPoint check = CWTLTreeListView::CheckRect(row, 1, 16, 16).center();
  EXPECT_EQ(CWTLTreeListView::CheckRect(row, 1, 16, 16).left(), row.left() + 32);
  struct Press {
    const char* label;
    bool style;
    QPoint at;
    int checked;
  };
  const Press presses[] = {{"without the style: no mark", false, check, 1},
                           {"on the mark: cleared", true, check, 0},
                           {"on the mark again: set", true, check, 1},
                           {"on the text: kept", true, QPoint(row.left() + 120, check.y()), 1}};
  for (const Press& p : presses) {
    SCOPED_TRACE(p.label);
    list.SetCheckBoxes(p.style);
    // Selection is cleared first, so SelectedRow 0 proves that each press also selected the row.
    list.clearSelection();
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, p.at);
    EXPECT_EQ(root->data->checked, p.checked);
    EXPECT_EQ(list.SelectedRow(), 0);  // the press went on to the row
    EXPECT_EQ(list.RowCount(), 2);     // and never folded it
  }
}

TEST_F(Frame, TrimmingAndRowHeight) {
  QFontMetrics fm(QApplication::font());
  const QString text = QStringLiteral("photos-2024.zip");
  int exact = fm.horizontalAdvance(text);
  struct Row {
    const char* label;
    int width;
    bool dots;
  };
  const Row rows[] = {{"exact fit", exact, false}, {"one pixel short", exact - 1, true}, {"wide", exact + 50, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // At exactly the text width the text is unchanged. One pixel less cuts it and adds "...",
    // keeping the result within the width.
    QString shown = CWTLTreeListView::TrimmedText(text, fm, r.width);
    EXPECT_EQ(shown.endsWith(QStringLiteral("...")), r.dots) << shown.toStdString();
    if (!r.dots) EXPECT_EQ(shown, text);
    else EXPECT_LE(fm.horizontalAdvance(shown), r.width);
  }
  // Longer texts are cut to 259 characters before trimming.
  QString longText(600, QLatin1Char('i'));
  // 600 characters with almost unlimited width still come back as 259.
  EXPECT_EQ(CWTLTreeListView::TrimmedText(longText, fm, 1 << 20).size(), 259);
  EXPECT_EQ(CWTLTreeListView::RowHeight(fm), 2 * (fm.height() + fm.leading()) - 8);
}

// ---- Mapped list and frame ---------------------------------------------------------------------------------

TEST_F(Frame, MappedViewShowsDrivesWithSourcesAndKeepsButtonsInPlace) {
  CExportedFrameWnd frame(nullptr);
  frame.resize(640, 300);
  frame.show();
  frame.mapped()->Fill(rows());
  ASSERT_EQ(frame.mapped()->RowCount(), 5);
  // A source's row shows its drive and folder as the host's path, its size grouped; a drive
  // keeps its letter.
  std::string folder = frame.mapped()->model()->item(1, 1)->text().toStdString();
  EXPECT_EQ(folder.front(), '/') << folder;
  EXPECT_TRUE(folder.ends_with("/data/") || folder.ends_with("/data")) << folder;
  EXPECT_EQ(frame.mapped()->model()->item(0, 0)->text().toStdString(), "X:\\");
  EXPECT_EQ(frame.mapped()->model()->item(1, 2)->text().toStdString(), "1,048,576");
  EXPECT_EQ(frame.mapped()->model()->headerData(2, Qt::Horizontal).toString().toStdString(), "Size(in bytes)");
  // Column 1 opens 320 pixels wide.
  EXPECT_EQ(frame.mapped()->columnWidth(1), 320);
  frame.mapped()->setCurrentIndex(frame.mapped()->model()->index(1, 0));
  Shot(&frame, "frame-mapped");
  // Buttons keep fixed offsets. 40047 sits at x 8, and 40030 and 40048 sit at width - 172 and
  // width - 88; at 640 that is 468 and 552. The list fills the full width above them, 262 pixels
  // high.
  for (int width : {640, 400, 900}) {
    SCOPED_TRACE(width);
    frame.resize(width, 300);
    QCoreApplication::processEvents();
    EXPECT_EQ(Control<QPushButton>(&frame, 40047)->geometry(), QRect(8, 268, 80, 26));
    EXPECT_EQ(Control<QPushButton>(&frame, 40030)->geometry(), QRect(width - 172, 268, 80, 26));
    EXPECT_EQ(Control<QPushButton>(&frame, 40048)->geometry(), QRect(width - 88, 268, 80, 26));
    EXPECT_EQ(frame.mapped()->geometry(), QRect(0, 0, width, 262));
  }
  // Unmap and open act on the selected row.
  frame.mapped()->setCurrentIndex(frame.mapped()->model()->index(3, 0));
  Control<QPushButton>(&frame, 40030)->click();
  frame.mapped()->setCurrentIndex(frame.mapped()->model()->index(2, 0));
  EXPECT_TRUE(frame.Command(40073));
  EXPECT_TRUE(frame.Command(40047));
  EXPECT_EQ(log, (std::vector<std::string>{"unmount 2", "remove 12", "open X:\\"}));
  // The toolbar's list buttons switch the view.
  EXPECT_TRUE(frame.Command(40013));
  EXPECT_TRUE(frame.historyShown());
  EXPECT_FALSE(frame.mapped()->isVisible());
  EXPECT_FALSE(Control<QPushButton>(&frame, 40047)->isVisible());
  EXPECT_TRUE(frame.Command(40049));
  EXPECT_FALSE(frame.historyShown());
}

// A served disk whose folder shows no files (here an unformatted one) says so in its row, where
// the label would be, naming its raw device file.
TEST_F(Frame, DriveRowOfAVolumeNobodyReadsSaysSo) {
  const std::string dir = jxtest::MakeTempDir("unread");
  const std::string raw = dir + "/disk.img";
  ASSERT_TRUE(jxtest::WriteFile(raw, std::string(1 << 20, '\0')));
  // Defines U: as a fixed disk with file system RAW, backed by a 1 MiB image file of zeros.
  ASSERT_TRUE(win::detail::define_drive(u'U', dir + "/U", u"\\Device\\JxTestDiskU", win::DRIVE_FIXED, u"", u"RAW", raw, 512));
  CExportedFrameWnd frame(nullptr);
  frame.resize(900, 300);
  frame.show();
  ViewRow drive;
  drive.key = reinterpret_cast<NQVCore::IQVCoreInterface*>(uintptr_t{5});
  drive.letter = u'U';
  drive.isDrive = true;
  drive.text = u"U:\\";
  std::vector<ViewRow> shown = rows();
  // U: is placed first, so it is row 0 and drive X moves to row 1.
  shown.insert(shown.begin(), drive);
  frame.mapped()->Fill(shown);
  frame.mapped()->setColumnWidth(1, 700);
  EXPECT_EQ(frame.mapped()->model()->item(0, 1)->text().toStdString(),
            "U: shows no files: the volume is not formatted; its raw device file is " + raw);
  // A drive that shows its files keeps its label.
  EXPECT_EQ(frame.mapped()->model()->item(1, 1)->text().toStdString(), "");
  Shot(&frame, "frame-unread-drive");
  win::detail::remove_drive(u'U');
}

TEST_F(Frame, ContextMenusForNoRowDrivesAndSources) {
  // With no row, the menu offers the four mapping entries and ends with a separator.
  HMENU none = MappedContextMenu(nullptr, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(menu_texts(none), (std::vector<std::string>{"Map blank &new disk", "Map &File", "Map CD/DVD &ROM",
                                                         "Map Folder to &drive", "-"}));
  EXPECT_EQ(menu_texts(GetSubMenu(none, 1))[0], "Map &QUZ, QNC file...");
  DestroyMenu(none);
  ViewRow drive;
  drive.isDrive = true;
  drive.letter = u'X';
  struct Row {
    const char* label;
    int kind;
    std::vector<std::string> texts;
  };
  // Kind selects the drive entry in the middle: 2 adds "Insert image", 3 adds "Insert archive",
  // and 1 adds nothing.
  const Row rows[] = {{"CD drive", 2, {"Open X:\\", "Insert image", "Unmap X:\\"}},
                      {"archive drive", 3, {"Open X:\\", "Insert archive", "Unmap X:\\"}},
                      {"folder drive", 1, {"Open X:\\", "Unmap X:\\"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    HMENU m = MappedContextMenu(&drive, r.kind);
    EXPECT_EQ(menu_texts(m), r.texts);
    DestroyMenu(m);
  }
  // isDrive is left false, so this is a source row of drive X.
  ViewRow source;
  source.letter = u'X';
  HMENU m = MappedContextMenu(&source, 0);
  EXPECT_EQ(menu_texts(m), (std::vector<std::string>{"Open", "Remove from X:\\"}));
  // The remove entry uses the same command id, 40073, that the frame handles.
  EXPECT_EQ(GetMenuItemID(m, 1), 40073u);
  DestroyMenu(m);
  HMENU frameMenu = FrameMenu();
  EXPECT_EQ(menu_texts(frameMenu),
            (std::vector<std::string>{"Map blank &new disk", "Map &File", "Map CD/DVD &ROM", "Map Folder to &drive",
                                      "&Modify QVT Password", "-", "&Open Drive", "&Unmap selected", "Unmap &All", "-"}));
  DestroyMenu(frameMenu);
}

TEST_F(Frame, DropsMountOnANewDriveOrAddToTheRowsDrive) {
  CMappedList list(nullptr);
  list.resize(500, 300);
  list.show();
  list.Fill(rows());
  std::string dir = jxtest::MakeTempDir("drop");
  std::ofstream(dir + "/target.zip") << "x";
  std::u16string target = ui::WindowsPathText(Utf8ToUtf16(dir + "/target.zip"));
  // A shortcut made the way the shell writes one: its link info names the target.
  {
    // b is the fixed header, and info is the block that carries the target path followed by two
    // NULs. The field at 0 of info is set to info's own length, and the field at 24 is set just
    // past the path's first NUL.
    std::string b(0x4C, '\0');
    auto put32 = [](std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
    put32(b, 0, 0x4C);
    const unsigned char cls[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    std::memcpy(&b[4], cls, 16);
    put32(b, 0x14, 0x2);
    std::string path = Utf16ToUtf8(target);
    std::string info(0x1C, '\0');
    info += path + '\0' + '\0';
    put32(info, 0, static_cast<uint32_t>(info.size()));
    put32(info, 4, 0x1C);
    put32(info, 8, 1);
    put32(info, 16, 0x1C);
    put32(info, 24, 0x1C + static_cast<uint32_t>(path.size()) + 1);
    std::ofstream(dir + "/link.LNK", std::ios::binary) << b + info;
  }
  std::u16string link = ui::WindowsPathText(Utf8ToUtf16(dir + "/link.LNK"));
  // Row 3 is drive Y with key 2, so a drop there adds to that drive. The empty point lies below
  // all rows.
  QPoint onRow = list.visualRect(list.model()->index(3, 0)).center();
  QPoint empty(10, list.viewport()->height() - 5);
  // The shortcut is followed to its target, so "add 2" logs target.zip rather than link.LNK.
  list.DropFiles({link}, onRow);
  // A drop on no row mounts on a new drive, with letter 0 and no folder.
  list.DropFiles({u"C:\\a.iso"}, empty);
  // Through Qt's own drop: text/uri-list becomes the drop block.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir + "/target.zip"))});
  QDragEnterEvent enter(empty, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(list.viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(empty), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(list.viewport(), &drop);
  EXPECT_EQ(log, (std::vector<std::string>{"add 2 [] " + Utf16ToUtf8(target), "new 0 [] C:\\a.iso",
                                           "new 0 [] " + Utf16ToUtf8(target)}));
}

TEST_F(Frame, WidthsAreStoredOnlyByTheLastList) {
  CIniSettings ini;
  ini.WriteInt(kHd1Width, 250);
  // Both lists read the stored width 250 when they are built.
  auto* first = new CMappedList(nullptr);
  auto* second = new CMappedList(nullptr);
  EXPECT_EQ(first->columnWidth(0), 250);
  first->setColumnWidth(0, 111);
  second->setColumnWidth(0, 180);  // dragged back to the default
  second->setColumnWidth(2, 140);
  // Deleting the first list while the second still lives stores nothing, so 250 remains.
  delete first;
  EXPECT_EQ(ini.ReadInt(0, kHd1Width), 250);
  // Only the last list to go stores its widths: 180 for column 0 and 140 for column 2.
  delete second;
  EXPECT_EQ(ini.ReadInt(0, kHd1Width), 180);
  EXPECT_EQ(ini.ReadInt(0, kHd3Width), 140);
  EXPECT_EQ(LiveListCount(), 0);
}

// ---- History ------------------------------------------------------------------------------------------------

TEST_F(Frame, HistoryMenuAndMissingEntries) {
  std::string dir = jxtest::MakeTempDir("hist");
  std::ofstream(dir + "/kept.zip") << "x";
  std::u16string kept = ui::WindowsPathText(Utf8ToUtf16(dir + "/kept.zip"));
  std::u16string gone = ui::WindowsPathText(Utf8ToUtf16(dir + "/gone.zip"));
  // The history starts empty. kept exists on disk; gone is never created.
  HistoryClear();
  HistoryAdd(kept);
  HistoryAdd(gone);
  // The argument says whether a row is under the cursor. Without one, only "&Clear history" is
  // offered.
  HMENU none = HistoryContextMenu(false);
  EXPECT_EQ(menu_texts(none), (std::vector<std::string>{"&Clear history"}));
  DestroyMenu(none);
  HMENU some = HistoryContextMenu(true);
  EXPECT_EQ(menu_texts(some)[0], "&Map to new drive");
  DestroyMenu(some);

  CExportedFrameWnd frame(nullptr);
  frame.resize(640, 300);
  frame.show();
  frame.Command(40013);
  CHistoryListView* history = frame.history();
  ASSERT_EQ(history->model()->rowCount(), 2);
  EXPECT_EQ(history->model()->headerData(0, Qt::Horizontal).toString().toStdString(), "Unmapped file(s)");
  Shot(&frame, "frame-history");
  Modal m;
  m.Box();
  // Opening a missing file shows a box and drops that entry, so the remaining entry moves to row
  // 0.
  history->OpenEntry(0);  // the deleted file
  ASSERT_EQ(m.boxes.size(), 1u);
  // What a person reads is the native path; the history keeps the Windows form.
  EXPECT_EQ(m.boxes[0], "Canot find file " + dir + "/gone.zip. Maybe it was deleted!");
  EXPECT_EQ(HistoryEntries(), std::vector<std::u16string>{kept});
  // Opening an existing file mounts it on a new drive and switches the frame back to the mapped
  // list.
  history->OpenEntry(0);
  EXPECT_EQ(log, (std::vector<std::string>{"new 0 [] " + Utf16ToUtf8(kept)}));
  EXPECT_FALSE(frame.historyShown());
  frame.Command(40013);
  // 40081 clears the history, and the shown list empties at once.
  EXPECT_TRUE(history->Command(40081));
  EXPECT_EQ(history->model()->rowCount(), 0);

  // Live: an unmount on another thread adds its source while the list is shown.
  std::thread unmounting([&] { HistoryAdd(kept); });
  unmounting.join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return history->model()->rowCount() == 1; }, static_cast<int>(jxtest::kWaitLimit.count())));
  EXPECT_EQ(history->model()->index(0, 0).data().toString().toStdString(), dir + "/kept.zip");
  // Each history row carries an icon.
  EXPECT_FALSE(history->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
  HistoryClear();
  EXPECT_TRUE(QTest::qWaitFor([&] { return history->model()->rowCount() == 0; }, static_cast<int>(jxtest::kWaitLimit.count())));
}

// ---- The plug-in in its host ----------------------------------------------------------------------------

// The plug-in object with its view inside a host window, as the main program makes it.
struct HostedPlugin {
  QWidget host;
  ComPtr<QV3_Frame::IQV3PluginInterface> plugin;
  HWND view = nullptr;
  HostedPlugin() {
    host.resize(640, 300);
    // If the export fails, plugin stays empty and view stays null, which the tests assert on.
    EXPECT_EQ(QueryInterface(&QV3_Frame::CLSID_QV3Plugin, plugin.put_void()), S_OK);
    if (plugin) view = plugin->CreateView(ui::HandleOf(&host));
  }
  ~HostedPlugin() {
    // The plug-in goes first. Then any drives left are unmounted, so the next test starts with
    // none.
    plugin.reset();
    if (MountManager* m = MountManager::Existing()) m->UnmountAll(true);
  }
  // Two drives on cores that unmount cleanly.
  static void AddDrives() {
    for (WCHAR letter : {u'X', u'Y'}) {
      CallbackParams p;
      // A folder mount keeps the drive from being opened in a file manager.
      p.folderMount = 1;  // nothing opens the drive in a file manager
      ComPtr<CQVCoreCallback> cb = ComPtr<CQVCoreCallback>::Attach(NewCoreCallback(p));
      ComPtr<IdleCore> core = ComPtr<IdleCore>::Attach(jx::NewObject<IdleCore>());
      cb->setLetter(letter);
      MountManager::Instance().AddDrive(core.get(), cb.get(), letter);
    }
  }
  static int Drives() {
    // Existing() is used so that counting never creates a manager; without one the count is 0.
    MountManager* m = MountManager::Existing();
    return m ? m->DriveCount() : 0;
  }
};

std::u16string saved_set_file() {
  WCHAR folder[260] = {};
  GetSettingsFolder(folder);
  return std::u16string(folder) + u"UnmountedInfo.dat";
}

TEST_F(Frame, ExitActsOnTheRememberedChoiceOrAsks) {
  SetPrompter(&WindowPrompterInstance());
  struct Restore {
    ~Restore() { SetPrompter(nullptr); }
  } restore;
  HostedPlugin hosted;
  ASSERT_NE(hosted.view, nullptr);
  ASSERT_EQ(FrameViewCount(), 1);
  struct Row {
    const char* label;
    // Rows run in order and share the drives. A cancelled exit leaves its two drives for the next
    // row, and any other row unmounts them, so new ones are added.
    int remembered;        // -1: the key is missing
    bool asks;
    int click;             // the radio button chosen in the dialog, 0 for none
    bool remember, ok;
    int closes, drivesLeft;
    bool setSaved;
    int rememberedAfter;   // -1: missing
  };
  // In order: each row starts with two drives (those a cancelled exit left, or new ones).
  const Row rows[] = {
      {"missing key asks; Cancel keeps drives, set and key", -1, true, 0, false, false, 0, 2, false, -1},
      {"5 asks like 2; save and remember", 5, true, 0, true, true, 1, 0, true, 0},
      {"2 asks; unmount, do not remember", 2, true, 1010, false, true, 1, 0, false, 2},
      {"2 asks; unmount and remember", 2, true, 1010, true, true, 1, 0, false, 1},
      {"1 remembered: no dialog, no set", 1, false, 0, false, false, 1, 0, false, 1},
      {"0 remembered: set saved, no dialog", 0, false, 0, false, false, 1, 0, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The saved set is deleted each row, so its presence reflects only this row's exit.
    DeleteFileW(saved_set_file().c_str());
    CIniSettings ini;
    // A null value deletes the key, which gives the missing-key case.
    if (r.remembered < 0) WritePrivateProfileStringW(u"Calvoro", u"HowToNonUnmount", nullptr, ini.path());
    else ini.WriteInt(kHowToNonUnmount, r.remembered);
    // Drives are added only when the previous row unmounted them.
    if (HostedPlugin::Drives() == 0) HostedPlugin::AddDrives();
    ASSERT_EQ(HostedPlugin::Drives(), 2);
    Modal m;
    bool shown = false;
    m.On("125", [&](QWidget* w) {
      shown = true;
      if (r.click) wintest::Click(w, r.click);
      if (r.remember) wintest::Click(w, 1052);
      wintest::Click(w, r.ok ? IDOK : IDCANCEL);
    });
    // CanClose returns 1 when the exit goes ahead and 0 when it was cancelled.
    EXPECT_EQ(hosted.plugin->CanClose(), r.closes);
    EXPECT_EQ(shown, r.asks);
    EXPECT_EQ(HostedPlugin::Drives(), r.drivesLeft);
    std::vector<SavedDrive> saved;
    EXPECT_EQ(GetFileAttributesW(saved_set_file().c_str()) != INVALID_FILE_ATTRIBUTES, r.setSaved);
    if (r.setSaved) {
      // The saved set holds both drives.
      EXPECT_EQ(LoadMountSet(&saved), 2);
    }
    EXPECT_EQ(CIniSettings().ReadInt(-1, kHowToNonUnmount), r.rememberedAfter);
  }
}

// A context menu goes to the host's tracker; the command picked there reaches the view.
TEST_F(Frame, ContextMenuIsTrackedByTheHostAndItsCommandReachesTheView) {
  HostedPlugin hosted;
  ASSERT_NE(hosted.view, nullptr);
  struct Host {
    std::vector<std::string> texts;
    QV3_Frame::PopupMenuRequest request{};
    int tracked = 0;
  } host;
  // The host callback handles only the track-popup request, and any other code returns 0. It
  // copies the request, reads the menu's texts and, like a pick, sends the first item's command to
  // the owner window.
  auto fn = [](void* context, int code, void* data) -> int {
    auto* h = static_cast<Host*>(context);
    if (code != QV3_Frame::HostTrackPopupMenu) return 0;
    ++h->tracked;
    h->request = *static_cast<const QV3_Frame::PopupMenuRequest*>(data);
    // Handles travel as integers and are cast back through uintptr_t.
    HMENU menu = reinterpret_cast<HMENU>(static_cast<uintptr_t>(h->request.menu));
    h->texts = menu_texts(menu);
    // The person picks "Map blank &new disk"; the main program's tracker sends it to the owner.
    SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(h->request.owner)), WM_COMMAND, GetMenuItemID(menu, 0), 0);
    return 0;
  };
  EXPECT_EQ(hosted.plugin->SetHostCallback(fn, &host), 0);
  auto* view = dynamic_cast<CExportedFrameWnd*>(ui::WidgetOf(hosted.view));
  ASSERT_NE(view, nullptr);
  Modal m;
  bool blankAsked = false;
  // The first item opens the blank-disk dialog "123", which is rejected here once it has been
  // seen.
  m.On("123", [&](QWidget* w) {
    blankAsked = true;
    static_cast<QDialog*>(w)->reject();
  });
  // The view's point is passed through unchanged as the request's x and y, with flags 0.
  view->mapped()->ShowContextMenu(QPoint(40, 50));
  // The dialog opens through the sent command, so the test waits for it on the event loop.
  EXPECT_TRUE(QTest::qWaitFor([&] { return blankAsked; }, static_cast<int>(jxtest::kWaitLimit.count())));
  EXPECT_EQ(host.tracked, 1);
  EXPECT_EQ(host.texts, (std::vector<std::string>{"Map blank &new disk", "Map &File", "Map CD/DVD &ROM",
                                                   "Map Folder to &drive", "-"}));
  EXPECT_EQ(host.request.x, 40);
  EXPECT_EQ(host.request.y, 50);
  EXPECT_EQ(host.request.flags, 0u);
  EXPECT_EQ(ui::WidgetOf(reinterpret_cast<HWND>(static_cast<uintptr_t>(host.request.owner))), view);
}

}  // namespace
