// The project list: owner of the project, showing the entries that lie directly in the tree's
// selected folder.
#include "window.h"

#include <ui/ui.h>
#include <win/memory.h>
#include <win/menu.h>
#include <win/printf.h>
#include <win/process.h>
#include <win/resource.h>
#include <win/string.h>
#include <win/time.h>

#include <QContextMenuEvent>
#include <QDrag>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

#include <algorithm>

namespace maker {

namespace {

// QMimeDatabase gives a readable type description for the file; the database is built once and
// reused for every row.
std::u16string type_name(const std::u16string& source, bool) {
  QString native = ui::ToQString(ui::NativePathText(source));
  static QMimeDatabase db;
  return ui::FromQString(db.mimeTypeForFile(native).comment());
}

std::u16string time_text(const FILETIME& ft) {
  // An all-zero FILETIME means no time is known, so the cell stays blank; a failed conversion also
  // gives blank.
  if (ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0) return {};
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st)) return {};
  char buf[32];
  // Local time as "YYYY-MM-DD HH:MM", with seconds dropped.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  return Utf8ToUtf16(buf);
}

}  // namespace

std::vector<std::u16string> DroppedPaths(const QMimeData* mime) {
  // A null mime or one with no file list gives an empty vector; the HDROP block is freed after its
  // paths are read.
  std::vector<std::u16string> paths;
  if (!mime) return paths;
  if (HGLOBAL drop = ui::MimeToHDrop(mime)) {
    paths = ui::HDropPaths(drop);
    GlobalFree(drop);
  }
  return paths;
}

void ShowBox(QWidget*, const std::u16string& text, const std::u16string& caption, UINT type) {
  // An empty caption passes null, so MessageBoxW uses its default title.
  MessageBoxW(nullptr, text.c_str(), caption.empty() ? nullptr : caption.c_str(), type);
}

ProjectList::ProjectList(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("ProjectList");
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setUniformRowHeights(true);
  setAcceptDrops(true);
  setDragEnabled(true);
  setDropIndicatorShown(false);
  // Four columns (name, type, size, time). Sorting comes from sort_by through the header-click
  // signal, not from QTreeWidget's own sorting.
  setColumnCount(4);
  setHeaderLabels({ui::ToQString(Text(u"FileName", u"File Name")), ui::ToQString(Text(u"FileType", u"Type")),
                   ui::ToQString(Text(u"FileSize", u"Size")), ui::ToQString(Text(u"FileTime", u"Last Write Time"))});
  setColumnWidth(0, 200);
  for (int c = 1; c < 4; ++c) setColumnWidth(c, 150);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(0, Qt::AscendingOrder);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) { sort_by(column); });
  connect(this, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { OpenRow(indexOfTopLevelItem(item)); });
  // self_ gives the list a native window procedure, so the tree can drive it with the kList
  // messages handled in proc.
  self_ = ui::AttachWindow(this, [this](UINT msg, WPARAM w, LPARAM l) { return proc(msg, w, l); });
}

std::u16string ProjectList::tree_folder() const {
  std::u16string path(MAX_PATH, u'\0');
  // The tree returns the path's full length. When that doesn't fit, for example 300 against 260,
  // the buffer grows to 301 and the tree is asked again.
  auto length = static_cast<size_t>(SendMessageW(tree_, kTreeGetFolderPath, path.size(), reinterpret_cast<LPARAM>(path.data())));
  if (length >= path.size()) {
    path.assign(length + 1, u'\0');
    SendMessageW(tree_, kTreeGetFolderPath, path.size(), reinterpret_cast<LPARAM>(path.data()));
  }
  // Trims the buffer to the returned length.
  path.resize(std::min(length, path.size()));
  return path;
}

void ProjectList::AddPaths(const std::vector<std::u16string>& paths) {
  std::u16string folder = tree_folder();
  for (const std::u16string& path : paths) {
    // Every path goes into the tree's current folder. Only an added folder makes the tree insert a
    // node, and the tree gets the source path.
    AddResult r = model_.Add(path, folder);
    if (r.added && !r.folders.empty()) SendMessageW(tree_, kTreeInsertFolder, 0, reinterpret_cast<LPARAM>(path.c_str()));
  }
  // New rows are shown in model order, without sorting.
  show_folder(folder, false);
}

void ProjectList::show_folder(const std::u16string& folder, bool sort) {
  folder_ = folder;
  // shown_ is what on-screen row numbers index into, so it must be rebuilt together with the
  // widget rows.
  shown_ = model_.Shown(folder, type_name);
  if (sort) ProjectModel::Sort(shown_, sortColumn_, ascending_);
  fill();
}

void ProjectList::fill() {
  clear();
  QFileIconProvider icons;
  QList<QTreeWidgetItem*> items;
  for (const ShownEntry& r : shown_) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, ui::ToQString(ui::ReadableText(r.name)));
    item->setText(1, ui::ToQString(r.typeName));
    // A size of 0 shows blank, for folders and empty files alike.
    item->setText(2, r.size ? ui::ToQString(GroupThousands(r.size)) : QString());
    item->setText(3, ui::ToQString(time_text(r.written)));
    item->setIcon(0, icons.icon(QFileInfo(ui::ToQString(ui::NativePathText(r.source)))));
    items.push_back(item);
  }
  addTopLevelItems(items);
}

// Re-reads the tree's selected folder, so the list follows the tree even after model changes.
void ProjectList::Refresh() { show_folder(tree_folder(), true); }

void ProjectList::sort_by(int column) {
  // Clicking the sorted column again flips the direction; a new column starts ascending.
  if (column == sortColumn_) ascending_ = !ascending_;
  else ascending_ = true;
  sortColumn_ = column;
  header()->setSortIndicator(column, ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
  show_folder(folder_, true);
}

void ProjectList::DeleteSelected(bool ask) {
  std::vector<int> rows;
  for (QTreeWidgetItem* item : selectedItems()) rows.push_back(indexOfTopLevelItem(item));
  if (rows.empty()) return;
  if (ask && MessageBoxW(nullptr, Text(u"DelItem", u"Are you sure to delete selected item(s)!").c_str(), u"Quorvel",
                         MB_ICONINFORMATION | MB_YESNO) != IDYES)
    return;
  // Names are copied out of shown_ before any message goes to the tree, so later list rebuilds
  // can't shift the rows being deleted.
  std::sort(rows.begin(), rows.end());
  std::u16string folder = tree_folder();
  std::vector<std::u16string> names;
  for (int row : rows)
    if (row >= 0 && static_cast<size_t>(row) < shown_.size()) names.push_back(shown_[static_cast<size_t>(row)].name);
  for (const std::u16string& name : names) {
    // The tree drops the matching child node first, then the model drops the entry and everything
    // below it.
    SendMessageW(tree_, kTreeDeleteChild, 0, reinterpret_cast<LPARAM>(name.c_str()));
    model_.RemoveNamed(folder, name);
  }
  SendMessageW(tree_, kTreeShowInList, 0, 0);
}

void ProjectList::OpenRow(int row) {
  if (row < 0 || static_cast<size_t>(row) >= shown_.size()) return;
  const ShownEntry& r = shown_[static_cast<size_t>(row)];
  // The node carries the entry's name in the archive, which a rename may have made differ
  // from the source's.
  if (r.folder) SendMessageW(tree_, kTreeSelectChild, 0, reinterpret_cast<LPARAM>(r.name.c_str()));
  else ShellExecuteW(nullptr, u"open", r.source.c_str(), nullptr, nullptr, 1);
  Refresh();
}

void ProjectList::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Delete) {
    DeleteSelected(true);
    return;
  }
  // Enter opens only the selected row with the lowest index.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    QList<QTreeWidgetItem*> sel = selectedItems();
    int first = -1;
    for (QTreeWidgetItem* item : sel) {
      int i = indexOfTopLevelItem(item);
      if (first < 0 || i < first) first = i;
    }
    if (first >= 0) OpenRow(first);
    return;
  }
  QTreeWidget::keyPressEvent(e);
}

void ProjectList::contextMenuEvent(QContextMenuEvent* e) {
  QTreeWidgetItem* item = itemAt(viewport()->mapFromGlobal(e->globalPos()));
  if (!item) return;
  // Menu resource 130 is translated under its key before Qt menus are built from it.
  HMENU menu = LoadMenuW(ResourceModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(130)));
  if (!menu) return;
  Lang().TranslateMenu(menu, u"//QuzMakeRMenu");
  QMenu* popup = ui::BuildMenu(menu, this, [this](UINT id) {
    // Command 42041 deletes at once, without the confirmation the Delete key asks for.
    if (id == 42041) DeleteSelected(false);
  });
  DestroyMenu(menu);
  if (!popup) return;
  // When the built menu holds a single submenu, that submenu pops up directly.
  QMenu* shown = popup->actions().size() == 1 && popup->actions()[0]->menu() ? popup->actions()[0]->menu() : popup;
  shown->exec(e->globalPos());
  popup->deleteLater();
}

void ProjectList::dragEnterEvent(QDragEnterEvent* e) {
  // Drags that start in this list are refused, so its own entries can't be dropped back into it.
  if (e->source() == this) return e->ignore();
  if (e->mimeData()->hasUrls() || e->mimeData()->hasFormat(kNodeMime)) e->acceptProposedAction();
}

void ProjectList::dragMoveEvent(QDragMoveEvent* e) {
  if (e->source() == this) return e->ignore();
  e->acceptProposedAction();
}

void ProjectList::DropMime(const QMimeData* mime) {
  if (mime->hasFormat(kNodeMime)) {
    // A node dropped here only shows its path.
    QByteArray bytes = mime->data(kNodeMime);
    // Node data is raw UTF-16, two bytes per character; an odd last byte is dropped.
    std::u16string path(reinterpret_cast<const char16_t*>(bytes.constData()), static_cast<size_t>(bytes.size()) / 2);
    ShowBox(this, ui::ReadableText(path), u"", MB_OK);
    return;
  }
  AddPaths(DroppedPaths(mime));
}

void ProjectList::dropEvent(QDropEvent* e) {
  if (e->source() == this) return e->ignore();
  e->acceptProposedAction();
  DropMime(e->mimeData());
}

void ProjectList::startDrag(Qt::DropActions) {
  QList<QUrl> urls;
  for (QTreeWidgetItem* item : selectedItems()) {
    int row = indexOfTopLevelItem(item);
    if (row < 0 || static_cast<size_t>(row) >= shown_.size()) continue;
    // Each dragged row is offered as its source file's URL.
    urls.push_back(ui::UrlOfPath(shown_[static_cast<size_t>(row)].source));
  }
  if (urls.isEmpty()) return;
  auto* mime = new QMimeData;
  mime->setUrls(urls);
  auto* drag = new QDrag(this);
  drag->setMimeData(mime);
  drag->exec(Qt::MoveAction);
}

LRESULT ProjectList::proc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Both parameters carry NUL-ended UTF-16 text, and a zero parameter reads as an empty string.
  auto text = [](LPARAM p) { return p ? std::u16string(reinterpret_cast<const WCHAR*>(p)) : std::u16string(); };
  auto wtext = [](WPARAM p) { return p ? std::u16string(reinterpret_cast<const WCHAR*>(p)) : std::u16string(); };
  switch (msg) {
    case kListShowFolder: show_folder(text(lParam), true); return 0;
    case kListRemoveFolder: model_.RemoveFolder(text(lParam)); return 0;
    case kListAddInto: {
      // wParam is the source and lParam the folder; the reply is 1 only when the model added the
      // entry.
      return model_.Add(wtext(wParam), text(lParam)).added ? 1 : 0;
    }
    case kListRenameFolder: {
      bool ok = model_.RenameFolder(wtext(wParam), text(lParam));
      Refresh();
      return ok ? 1 : 0;
    }
    case kListMoveFolder: {
      bool ok = model_.MoveFolder(wtext(wParam), text(lParam));
      Refresh();
      return ok ? 1 : 0;
    }
    // Unknown messages get 0.
    default: return 0;
  }
}

}  // namespace maker
