// Where and how something is mounted: the drive dialog (113), the two-folder dialog (132) with
// its command, and the partition dialog of a virtual hard disk (122).
#include "callback.h"
#include "windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

namespace calvoro {

namespace {

// ASCII only: 'e' (0x65) minus 32 is 'E' (0x45); any other character comes back unchanged.
WCHAR upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }

std::u16string combo_text(QComboBox* c) {
  // A null combo reads as an empty string.
  return c ? ui::FromQString(c->currentText()) : std::u16string();
}

}  // namespace

// ---- CSelDriveName -----------------------------------------------------------------------------------

int CSelDriveName::DoModal(QWidget* owner) {
  std::function<DWORD()> mask = driveMask ? driveMask : [] { return GetLogicalDrives(); };
  // Both tests can be supplied by the caller; the defaults take the live drive mask and count a
  // letter as own when CoreUnitIsVirtualDrive returns 0.
  std::function<bool(WCHAR)> own = isOwnDrive ? isOwnDrive : [](WCHAR l) { return CoreUnitIsVirtualDrive(l) == 0; };
  CalvoroDialog* d = NewDialog(owner, 113, QStringLiteral("Please select the wanted drive"));
  auto* layout = new QVBoxLayout(d);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Drive name:"), d));
  auto* drives = new QComboBox(d);
  ui::SetControlId(drives, 1003);
  row->addWidget(drives, 1);
  layout->addLayout(row);
  auto* sub = new QLabel(QStringLiteral("Subdirectory (only available while mounting archives):"), d);
  ui::SetControlId(sub, 1090);
  layout->addWidget(sub);
  auto* folder = new QLineEdit(d);
  ui::SetControlId(folder, 1004);
  layout->addWidget(folder);
  auto* shown = new QComboBox(d);  // sits where 1004 is while the tree is shown
  ui::SetControlId(shown, 1036);
  shown->setEnabled(false);
  shown->hide();
  layout->addWidget(shown);
  auto* tree = new QTreeWidget(d);
  ui::SetControlId(tree, 1058);
  tree->setMinimumHeight(200);
  tree->hide();
  layout->addWidget(tree);
  AddOkCancel(d, layout);
  TranslateWindow(d, u"//SelDrvDlg");
  letter = 0;
  DWORD m = mask();
  for (WCHAR l = u'Z'; l >= u'C'; --l)
    if (!(m & (1u << (l - u'A'))) || own(l)) drives->addItem(ui::ToQString(std::u16string{l, u':', u'\\'}));
  // The first item, the highest listed letter, is preselected.
  if (drives->count() > 0) drives->setCurrentIndex(0);
  CWtlFileTreeCtrl files;
  files.Attach(tree, shown);
  folder->setText(ui::ToQString(path));
  sub->setText(ui::ToQString(ReplaceText(ui::FromQString(sub->text()), u"mounting", u"mapping", false)));
  d->setMinimumWidth(360);

  // mask() is read again here, so the answer follows the drives present at this moment: 1 for a
  // present letter that is not own, otherwise 0, including for an empty combo.
  auto existing_now = [=] {
    QString t = drives->currentText();
    if (t.isEmpty()) return 0;
    WCHAR l = upper(t[0].unicode());
    if (l < u'A' || l > u'Z') return 0;
    return (mask() & (1u << (l - u'A'))) && !own(l) ? 1 : 0;
  };
  // Widgets swap only when the state changes or when forced, but the tree root is reset to the
  // drive's "X:\" on every call while the drive exists. files is captured by reference, so this
  // must not run after DoModal returns.
  auto layoutRule = [=, this, &files](bool forced) {
    int now = existing_now();
    if (now != existingDrive || forced) {
      existingDrive = now;
      tree->setVisible(now == 1);
      shown->setVisible(now == 1);
      folder->setVisible(now == 0);
      d->adjustSize();
    }
    if (existingDrive == 1) files.SetRoot(ui::FromQString(drives->currentText().left(3)));
  };
  // Reset and forced so the first call sets every visibility, whatever existingDrive held before.
  existingDrive = 0;
  layoutRule(true);
  QObject::connect(drives, &QComboBox::currentIndexChanged, d, [layoutRule] { layoutRule(false); });
  d->onOk = [=, this] {
    existingDrive = existing_now();
    if (drives->count() == 0) {
      // Nothing to choose from: the same as Cancel.
      QMetaObject::invokeMethod(d, [d] { d->QDialog::reject(); }, Qt::QueuedConnection);
      return false;
    }
    letter = upper(drives->currentText()[0].unicode());
    if (existingDrive == 1) {
      path = combo_text(shown);
      // For an existing drive the folder comes from the tree's combo, not from the line edit.
      return !RefusedAsTooLong(d, path);
    }
    std::u16string typed = ui::FromQString(folder->text());
    // A typed drive prefix is dropped: "D:\a" becomes "\a", "E:foo" becomes "foo".
    if (typed.size() >= 2 && typed[1] == u':') typed.erase(0, 2);
    // Backslashes are allowed; a forward slash, a colon or any wildcard or quote character is
    // refused.
    if (typed.find_first_of(u"/:*?\"<>|") != std::u16string::npos) {
      OwnedBox(d, Text(u"PlsValidPath", u"There is invalid characters in the path name!"), u"", MB_OK | MB_ICONERROR);
      return false;
    }
    path = typed;
    return true;
  };
  return RunDialog(d);
}

// ---- CSelFoldersDlg ------------------------------------------------------------------------------------

int CSelFoldersDlg::DoModal(QWidget* owner) {
  CalvoroDialog* d = NewDialog(owner, 132, QStringLiteral("Select source folder and destination folder"));
  auto* layout = new QVBoxLayout(d);
  auto* columns = new QHBoxLayout;
  // Each column pairs a tree with a disabled combo that shows the chosen path; the combo is what
  // onOk reads.
  auto column = [&](const char* label, int treeId, int buddyId) {
    auto* box = new QVBoxLayout;
    box->addWidget(new QLabel(QString::fromUtf8(label), d));
    auto* buddy = new QComboBox(d);
    ui::SetControlId(buddy, buddyId);
    buddy->setEnabled(false);
    box->addWidget(buddy);
    auto* tree = new QTreeWidget(d);
    ui::SetControlId(tree, treeId);
    tree->setMinimumSize(240, 260);
    box->addWidget(tree);
    columns->addLayout(box);
    return std::make_pair(tree, buddy);
  };
  auto [sourceTree, sourceBuddy] = column("Source Folder:", 1055, 1057);
  auto [destTree, destBuddy] = column("Destination Folder:", 1056, 1036);
  layout->addLayout(columns);
  AddOkCancel(d, layout);
  TranslateWindow(d, u"//TwoFolerers");
  CUI_ShellTree sourceShell, destShell;
  sourceShell.Attach(sourceTree, sourceBuddy);
  destShell.Attach(destTree, destBuddy);
  WCHAR current[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, current);
  sourceShell.Select(current);
  if (GetFileAttributesW(u"D:\\") != INVALID_FILE_ATTRIBUTES) {
    destShell.Select(u"D:\\");
  } else {
    WCHAR system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    destShell.Select(std::u16string(system).substr(0, 3));
  }
  // The bound names are captured again by name because structured bindings cannot be captured
  // implicitly before C++20.
  d->onOk = [=, this, sourceBuddy = sourceBuddy, destBuddy = destBuddy] {
    source = combo_text(sourceBuddy);
    destination = combo_text(destBuddy);
    if (RefusedAsTooLong(d, source) || RefusedAsTooLong(d, destination)) return false;
    // Only the source gets a trailing backslash; the destination is kept as chosen.
    if (!source.empty() && source.back() != u'\\') source += u'\\';
    return true;
  };
  int r = RunDialog(d);
  // A cancelled dialog leaves both paths empty.
  if (r != IDOK) source.clear(), destination.clear();
  return r;
}

void MountFolderToFolder(QWidget* owner) {
  CSelFoldersDlg dlg;
  if (dlg.DoModal(owner) != IDOK) return;
  // Both paths must exist at the time of the call, or nothing is queued.
  if (GetFileAttributesW(dlg.source.c_str()) == INVALID_FILE_ATTRIBUTES ||
      GetFileAttributesW(dlg.destination.c_str()) == INVALID_FILE_ATTRIBUTES)
    return;
  WCHAR letter = upper(dlg.destination[0]);
  // The destination below its root: "E:\Mnt\A" gives "Mnt\A", "E:\" gives an empty string.
  std::u16string inner = dlg.destination.size() > 3 ? dlg.destination.substr(3) : std::u16string();
  MountManager& m = MountManager::Instance();
  // A letter that already belongs to a mounted drive gets the source added to it; any other letter
  // gets a new drive mounted as a folder.
  if (NQVCore::IQVCoreInterface* key = m.FindDrive(letter)) {
    m.worker().QueueAddToDrive(key, {dlg.source}, inner);
    return;
  }
  CallbackParams p;
  p.folderMount = 1;
  m.worker().QueueNewDrive(inner, NewCoreCallback(p), {dlg.source}, letter, true);
}

// ---- CSelVHDPartitionDlg ----------------------------------------------------------------------------------

int CSelVHDPartitionDlg::DoModal(QWidget* owner) {
  selectedIndex = 0;
  readOnly = 0;
  // One partition the image forces read-only: nothing to choose, and it is reported read-only so
  // the host really does force it.
  if (count == 1 && entries && entries[0].cacheOnly != 0) {
    readOnly = 1;
    return IDOK;
  }
  CalvoroDialog* d = NewDialog(owner, 122, QStringLiteral("Partition"));
  auto* layout = new QVBoxLayout(d);
  auto* list = new QTreeWidget(d);
  ui::SetControlId(list, 1022);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setAllColumnsShowFocus(true);
  list->setHeaderLabels({ui::ToQString(Text(u"Indx", u"Index")), ui::ToQString(Text(u"PartSize", u"Partition Size(bytes)")),
                         ui::ToQString(Text(u"PartType", u"Partition Type")), ui::ToQString(Text(u"ReadOnly", u"Read only"))});
  list->header()->setDefaultAlignment(Qt::AlignLeft);
  list->headerItem()->setTextAlignment(0, Qt::AlignCenter);
  for (int c = 1; c < 4; ++c) list->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  // Each column at least as wide as its header: a translated or larger font never cuts one.
  const int widths[] = {45, 110, 140};
  int total = 0;
  for (int c = 0; c < 3; ++c) {
    int w = std::max(widths[c], list->header()->sectionSizeHint(c));
    list->setColumnWidth(c, w);
    total += w;
  }
  list->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  // The last column sizes to its contents but is reserved at least its header text plus 24 pixels.
  const int last = std::max(list->header()->sectionSizeHint(3), list->fontMetrics().horizontalAdvance(list->headerItem()->text(3)) + 24);
  // Width covers the columns, the vertical scroll bar, both frame edges and 8 pixels more, but
  // never less than 420.
  list->setMinimumSize(std::max(420, total + last + list->verticalScrollBar()->sizeHint().width() + 2 * list->frameWidth() + 8), 160);
  layout->addWidget(list);
  AddOkCancel(d, layout);
  CIniSettings ini;
  // The stored default applies to every partition, with 1 as the value if none is stored.
  bool defaultState = ini.ReadInt(1, kHardDiskRO) != 0;
  std::vector<QCheckBox*> boxes;
  for (int i = 0; i < count; ++i) {
    const auto& e = entries[i];
    auto* item = new QTreeWidgetItem(list);
    item->setText(0, QString::number(i));
    item->setTextAlignment(0, Qt::AlignCenter);
    item->setText(1, ui::ToQString(win::GroupThousands(e.sizeBytes)));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // fsClass 1, 4 and 7 are named; any other value shows "Unknown".
    const char* type = e.fsClass == 1 ? "FAT32" : e.fsClass == 4 ? "FAT16" : e.fsClass == 7 ? "NTFS" : "Unknown";
    item->setText(2, QString::fromLatin1(type));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    auto* box = new QCheckBox(list);
    box->setObjectName(QStringLiteral("ro%1").arg(i));
    box->setChecked(e.cacheOnly != 0 || defaultState);
    // A cache-only partition is always checked and cannot be unchecked.
    box->setEnabled(e.cacheOnly == 0);
    auto* cell = new QWidget(list);
    auto* centre = new QHBoxLayout(cell);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(box, 0, Qt::AlignCenter);
    list->setItemWidget(item, 3, cell);
    boxes.push_back(box);
  }
  // The first row is preselected, so OK without a click picks partition 0.
  if (count > 0) list->setCurrentItem(list->topLevelItem(0));
  TranslateWindow(d, u"//VHDDlg");
  d->onOk = [=, this] {
    QTreeWidgetItem* cur = list->currentItem();
    selectedIndex = cur ? list->indexOfTopLevelItem(cur) : 0;
    if (selectedIndex < 0) selectedIndex = 0;
    // Read-only comes from the chosen row's box; an index past the boxes gives 0.
    readOnly = selectedIndex < static_cast<int>(boxes.size()) && boxes[selectedIndex]->isChecked() ? 1 : 0;
    // Every OK stores the chosen state as the default for the next time this dialog opens.
    CIniSettings().WriteInt(kHardDiskRO, readOnly);
    return true;
  };
  return RunDialog(d);
}

}  // namespace calvoro
