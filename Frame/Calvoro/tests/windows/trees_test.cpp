// Folder trees, file filters, menu rewording and shortcut targets.
#include "support.h"

#include <QComboBox>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>

using namespace calvoro;
using wintest::Click;
using wintest::Modal;
using wintest::Shot;

namespace {

// Each test starts the offscreen application; Win converts a native path to the Windows form the
// tree code uses.
class Trees : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(wintest::Start(), nullptr); }
  static std::u16string Win(const std::string& native) { return ui::WindowsPathText(Utf8ToUtf16(native)); }
};

// Searches one level's children by first-column text and returns null when none matches, which the
// tests use to check that a folder is hidden or not yet listed.
QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text) return parent->child(i);
  return nullptr;
}

TEST_F(Trees, FileTreeListsDrivesButNeverFloppiesAndShowsButtonsOnlyWithSubfolders) {
  QTreeWidget tree;
  CWtlFileTreeCtrl files;
  files.Attach(&tree);
  // Build fills the top level with drive roots; A: and B: must not appear and Z: must.
  files.Build();
  ASSERT_GT(tree.topLevelItemCount(), 0);
  bool sawZ = false;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) {
    QString t = tree.topLevelItem(i)->text(0);
    EXPECT_NE(t, QStringLiteral("A:\\"));
    EXPECT_NE(t, QStringLiteral("B:\\"));
    sawZ |= t == QStringLiteral("Z:\\");
  }
  EXPECT_TRUE(sawZ);

  std::string dir = jxtest::MakeTempDir("files");
  std::filesystem::create_directories(dir + "/empty");
  std::filesystem::create_directories(dir + "/full/child");
  QComboBox buddy;
  files.SetBuddy(&buddy);
  // SetRoot lists the root's subfolders: "empty" shows an expand button only once it has children,
  // while "full" shows one from the start because it holds "child".
  files.SetRoot(Win(dir) + u"\\");
  ASSERT_EQ(tree.topLevelItemCount(), 2);
  for (int i = 0; i < 2; ++i) {
    QTreeWidgetItem* item = tree.topLevelItem(i);
    bool full = item->text(0) == QStringLiteral("full");
    EXPECT_EQ(item->childIndicatorPolicy(), full ? QTreeWidgetItem::ShowIndicator
                                                 : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  }
  // Select walks down to the folder and copies its Windows path into the buddy combo box.
  ASSERT_TRUE(files.Select(Win(dir) + u"\\full\\child"));
  EXPECT_EQ(ui::FromQString(buddy.currentText()), Win(dir) + u"\\full\\child");
  // Rebuilding keeps the selection while the folder exists.
  files.Build();
  EXPECT_EQ(files.SelectedPath(), Win(dir) + u"\\full\\child");
}

TEST_F(Trees, FindInAMissingFolderFailsWithTheSystemError) {
  std::string dir = jxtest::MakeTempDir("find");
  CFileFind find;
  // The error is seeded with a value Find would not produce, so reading ERROR_PATH_NOT_FOUND
  // afterwards shows that Find set it.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(find.Find((Win(dir) + u"\\missing\\*.*").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::ofstream(dir + "/a.txt") << "x";
  ASSERT_TRUE(find.Find((Win(dir) + u"\\*.txt").c_str()));
  // Find only starts the search; FindNextFile has to move to the first match before FileName and
  // FilePath can be read.
  find.FindNextFile();
  EXPECT_EQ(find.FileName(), u"a.txt");
  EXPECT_EQ(find.FilePath(), Win(dir) + u"\\a.txt");
}

TEST_F(Trees, ShellTreeStartsAtTheDesktopAndDiscardsCollapsedLevels) {
  std::string home = getenv("HOME");
  std::filesystem::create_directories(home + "/docs/deep/deeper");
  // The dot folder exists so the test can check that hidden entries are left out of the tree.
  std::filesystem::create_directories(home + "/.hidden");
  QTreeWidget tree;
  QComboBox buddy;
  CUI_ShellTree shell;
  // Attach builds a single Desktop root whose first child is the home folder and whose last child
  // is Z:\.
  shell.Attach(&tree, &buddy);
  ASSERT_EQ(tree.topLevelItemCount(), 1);
  QTreeWidgetItem* desktop = tree.topLevelItem(0);
  EXPECT_EQ(desktop->text(0).toStdString(), "Desktop");
  EXPECT_TRUE(CUI_ShellTree::PathOf(desktop).empty());
  EXPECT_TRUE(buddy.currentText().isEmpty());  // the Desktop has no path to show
  ASSERT_GE(desktop->childCount(), 2);
  EXPECT_EQ(CUI_ShellTree::PathOf(desktop->child(0)), Win(home));
  EXPECT_EQ(desktop->child(desktop->childCount() - 1)->text(0).toStdString(), "Z:\\");

  // Select expands every level on the way down, so "docs" and "deep" exist as items afterwards.
  ASSERT_TRUE(shell.Select(Win(home + "/docs/deep/deeper")));
  EXPECT_EQ(ui::FromQString(buddy.currentText()), Win(home + "/docs/deep/deeper"));
  QTreeWidgetItem* homeItem = desktop->child(0);
  EXPECT_EQ(child_named(homeItem, QStringLiteral(".hidden")), nullptr);
  QTreeWidgetItem* docs = child_named(homeItem, QStringLiteral("docs"));
  ASSERT_NE(docs, nullptr);
  ASSERT_NE(child_named(docs, QStringLiteral("deep")), nullptr);
  // Collapsing with expanded grandchildren drops the whole level; expanding enumerates again.
  std::filesystem::create_directories(home + "/docs/later");
  homeItem->setExpanded(false);
  EXPECT_EQ(homeItem->childCount(), 0);
  // The selection was inside the dropped level, so it moves to the collapsed item.
  EXPECT_EQ(tree.currentItem(), homeItem);
  homeItem->setExpanded(true);
  docs = child_named(homeItem, QStringLiteral("docs"));
  ASSERT_NE(docs, nullptr);
  docs->setExpanded(true);
  EXPECT_NE(child_named(docs, QStringLiteral("later")), nullptr);
  // A folder that does not exist cannot be selected.
  EXPECT_FALSE(shell.Select(Win(home + "/docs/none")));
}

TEST_F(Trees, FoldersDialogReturnsBothFolders) {
  std::string src = jxtest::MakeTempDir("src");
  std::string dst = jxtest::MakeTempDir("dst");
  CSelFoldersDlg dlg;
  // The working directory becomes the source: the source combo starts at src, and the dialog
  // returns that path with a trailing backslash.
  std::filesystem::current_path(src);
  // From a timer, Modal runs this step once window "132" is the active modal window, so the lambda
  // runs inside DoModal.
  Modal m;
  m.On("132", [&](QWidget* w) {
    EXPECT_EQ(ui::FromQString(Control<QComboBox>(w, 1057)->currentText()), Win(src));
    auto* destTree = Control<QTreeWidget>(w, 1056);
    // No D: here: the destination starts at the system drive's root.
    EXPECT_EQ(ui::FromQString(Control<QComboBox>(w, 1036)->currentText()), u"C:\\");
    Shot(w, "dlg132-folders");
    // A person clicks down to the destination.
    QTreeWidgetItem* desktop = destTree->topLevelItem(0);
    // Starting from Z:\, the loop expands one level for each component of dst and fails on any
    // component that is not listed.
    QTreeWidgetItem* z = desktop->child(desktop->childCount() - 1);
    QTreeWidgetItem* at = z;
    for (const QString& part : QString::fromStdString(dst).split('/', Qt::SkipEmptyParts)) {
      at->setExpanded(true);
      at = child_named(at, part);
      ASSERT_NE(at, nullptr) << part.toStdString();
    }
    destTree->setCurrentItem(at);
    Click(w, IDOK);
  });
  // The destination comes back without the trailing backslash that the source has.
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_EQ(dlg.source, Win(src) + u"\\");
  EXPECT_EQ(dlg.destination, Win(dst));
}

// ---- Filters -----------------------------------------------------------------------------------------------

// What a filter of the dialogs matches: the patterns of its last parentheses.
bool filter_matches(const QString& filter, const QString& name) {
  // Captures the text inside the final parentheses; for "ZIP file(*.zip)" group 2 is "*.zip".
  QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^(.*)\\(([^()]*)\\)$")).match(filter);
  // A filter that does not end in parentheses matches nothing.
  if (!m.hasMatch()) return false;
  for (const QString& p : m.captured(2).split(' ', Qt::SkipEmptyParts))
    if (QRegularExpression::fromWildcard(p, Qt::CaseInsensitive).match(name).hasMatch()) return true;
  return false;
}

TEST_F(Trees, EveryPerTypeFilterMatchesItsFiles) {
  struct Row {
    UINT command;
    const char* label;
    std::vector<const char*> matches;
  };
  // Each command maps to one label/pattern pair. The listed names must pass the Qt filter built
  // from that pair and "a.txt" must not, whatever patterns the label text shows.
  const Row rows[] = {
      {40035, "RAR file(*.rar)", {"a.rar"}},
      {40036, "ZIP file(*.zip)", {"a.ZIP"}},
      {40069, "wim file(*.wim)", {"a.wim"}},
      {40040, "QUZ, QNC file(*.quz)", {"a.quz", "a.qnc"}},
      {40062, "vhd, vdi, vmdk file", {"a.vhd", "a.vdi", "a.vmdk"}},
      {40080, "QVT file(*.qvt)", {"a.qvt"}},
      {40038, "ISO file(*.iso)", {"a.iso"}},
      {40039, "BIN file(*.bin)", {"a.bin"}},
      {40041, "CCD file(*.ccd)", {"a.ccd"}},
      {40042, "CUE file(*.cue)", {"a.cue"}},
      {40043, "ISZ file(*.isz)", {"a.isz"}},
      {40044, "IMG file(*.img)", {"a.img"}},
      {40045, "MDS file(*.mds,*.mdf)", {"a.mds", "a.mdf"}},
      {40046, "NRG file(*.nrg)", {"a.nrg"}},
      {40063, "CD file(*.ape, *.flac, *.wv)", {"a.ape", "a.flac", "a.wv"}},
      {40087, "VCD file(*.vcd)", {"a.vcd"}},
      {40089, "BWT file(*.bwt,*.b5t+,*.b5i,*.b6t+,*.b6i)", {"a.bwt", "a.b5t+", "a.b5i", "a.b6t+", "a.b6i"}},
  };
  // Every type command needs a row here, or the counts differ.
  EXPECT_EQ(TypeCommands().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    auto pairs = TypeFilter(row.command);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(pairs[0].first), row.label);
    QString filter = QtNameFilters(pairs).front();
    for (const char* name : row.matches) EXPECT_TRUE(filter_matches(filter, QString::fromLatin1(name))) << name;
    EXPECT_FALSE(filter_matches(filter, QStringLiteral("a.txt")));
  }
  // Command 40034 has no per-type filter.
  EXPECT_TRUE(TypeFilter(40034).empty());
  QString all = QtNameFilters(AllTypesFilter()).front();
  // The all-types filter also accepts names such as "a.001" and "a.exe".
  for (const char* name : {"a.zip", "a.qnc", "a.vmdk", "a.001", "a.exe"}) EXPECT_TRUE(filter_matches(all, QString::fromLatin1(name)));
  EXPECT_TRUE(filter_matches(QtNameFilters(ArchivesToFolderFilter()).front(), QStringLiteral("a.wim")));
}

TEST_F(Trees, MenuMountToMapRewordsEveryLevel) {
  HMENU menu = CreatePopupMenu();
  HMENU sub = CreatePopupMenu();
  AppendMenuW(sub, MF_STRING, 40035, u"Mount &rar file...");
  AppendMenuW(menu, MF_STRING, 40009, u"Mount &to");
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 40030, u"&Unmount selected");
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"Mount &File");
  AppendMenuW(menu, MF_STRING, 40001, u"Mount Mount");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  // Rewrites "Mount" to "Map" and "Unmount" to "Unmap" in every item, popups included; in "Mount
  // Mount" only the first word changes, and ids, grayed state, submenu and separator stay as they
  // were.
  MenuMountToMap(menu);
  // Reads an item's text by position into a 260-character buffer.
  auto text = [](HMENU m, int i) {
    WCHAR t[260] = {};
    GetMenuStringW(m, static_cast<UINT>(i), t, 260, MF_BYPOSITION);
    return Utf16ToUtf8(t);
  };
  EXPECT_EQ(text(menu, 0), "Map &to");
  EXPECT_EQ(text(menu, 1), "&Unmap selected");
  EXPECT_EQ(text(menu, 2), "Map &File");
  EXPECT_EQ(text(menu, 3), "Map Mount");
  EXPECT_EQ(GetMenuItemID(menu, 0), 40009u);
  EXPECT_TRUE(GetMenuState(menu, 40030, MF_BYCOMMAND) & MF_GRAYED);
  ASSERT_EQ(GetSubMenu(menu, 2), sub);
  EXPECT_EQ(text(sub, 0), "Map &rar file...");
  // The separator still counts as one of the five items.
  EXPECT_EQ(GetMenuItemCount(menu), 5);
  DestroyMenu(menu);
}

// ---- Shortcuts ---------------------------------------------------------------------------------------------

// A shell link as Windows writes it: header, link info with the local base path (ANSI, and
// Unicode when asked) and an empty common suffix.
std::string make_lnk(const std::u16string& target, bool unicode, bool idList) {
  // Fixed 0x4C-byte header whose first field holds that same size.
  std::string b(0x4C, '\0');
  auto put32 = [](std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
  put32(b, 0, 0x4C);
  const unsigned char cls[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::memcpy(&b[4], cls, 16);
  // Flags at 0x14: 0x2 always, 0x1 when an id list follows, and 0x80 when Unicode paths are added.
  put32(b, 0x14, 0x2 | (idList ? 0x1 : 0) | (unicode ? 0x80 : 0));
  if (idList) b += std::string("\x04\x00\x02\x00\x00\x00", 6);  // 4 bytes: one empty item, then the end
  std::string ansi = Utf16ToUtf8(target);
  // The link-info header is 0x1C bytes, or 0x24 when it carries the two Unicode offset fields.
  uint32_t header = unicode ? 0x24 : 0x1C;
  std::string info(header, '\0');
  uint32_t base = header + 0x11;  // after a small volume id
  std::string vol(0x11, '\0');
  // The volume id block's first field is its own size, 0x11.
  put32(vol, 0, 0x11);
  put32(vol, 4, 3);
  put32(vol, 12, 0x10);
  std::string body = vol + ansi + '\0';
  // The suffix starts right after the ANSI path's terminator; with header 0x1C, base is 0x2D, and
  // a 10-character path puts the suffix at 0x38.
  uint32_t suffix = base + static_cast<uint32_t>(ansi.size()) + 1;
  // The common suffix is empty: a single zero byte.
  body += '\0';
  std::string wide;
  uint32_t wideBase = 0, wideSuffix = 0;
  if (unicode) {
    // The Unicode path follows the ANSI body, with each char16_t copied as its two bytes, then a
    // two-byte terminator, then an empty two-byte Unicode suffix.
    wideBase = header + static_cast<uint32_t>(body.size());
    for (char16_t c : target) wide += std::string(reinterpret_cast<const char*>(&c), 2);
    wide += std::string(2, '\0');
    wideSuffix = wideBase + static_cast<uint32_t>(wide.size());
    wide += std::string(2, '\0');
  }
  info += body + wide;
  // Fills in the total size, the header size and the offsets of the volume id, base path and
  // suffix, so a reader can find each part.
  put32(info, 0, static_cast<uint32_t>(info.size()));
  put32(info, 4, header);
  put32(info, 8, 1);
  put32(info, 12, header);
  put32(info, 16, base);
  put32(info, 24, suffix);
  if (unicode) {
    put32(info, 0x1C, wideBase);
    put32(info, 0x20, wideSuffix);
  }
  return b + info;
}

TEST_F(Trees, ShortcutTargetReadsTheLinkInfo) {
  std::string dir = jxtest::MakeTempDir("lnk");
  std::u16string target = Win(dir) + u"\\target.zip";
  struct Row {
    const char* label;
    std::u16string target;
    bool unicode, idList, ok;
  };
  // "Z:\" plus 256 letters, 259 characters, is read back; one more character makes ShortcutTarget
  // fail.
  const Row rows[] = {
      {"ansi", target, false, false, true},
      {"unicode after an id list", target, true, true, true},
      {"259 characters", u"Z:\\" + std::u16string(256, u'a'), true, false, true},
      {"260 characters", u"Z:\\" + std::u16string(257, u'a'), true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row overwrites the same x.lnk file.
    std::ofstream(dir + "/x.lnk", std::ios::binary) << make_lnk(row.target, row.unicode, row.idList);
    std::u16string got;
    EXPECT_EQ(ShortcutTarget(Win(dir) + u"\\x.lnk", &got), row.ok);
    if (row.ok) {
      EXPECT_EQ(got, row.target);
    }
  }
  // A file too short to be a link and a file that does not exist both fail.
  std::ofstream(dir + "/bad.lnk", std::ios::binary) << "not a link";
  std::u16string got;
  EXPECT_FALSE(ShortcutTarget(Win(dir) + u"\\bad.lnk", &got));
  EXPECT_FALSE(ShortcutTarget(Win(dir) + u"\\missing.lnk", &got));
}

}  // namespace
