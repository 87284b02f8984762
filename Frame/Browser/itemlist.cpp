// The item list window: folder mode over the shell namespace model, archive mode over the list
// model, navigation, keys, label editing, the folder watcher and the widget around them.
#include "frame.h"

#include <archivetype.h>
#include <ui/ui.h>
#include <win/file.h>
#include <win/names.h>
#include <win/path.h>
#include <win/process.h>
#include <win/string.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTableView>

#include <algorithm>

namespace browser {

namespace {

QString q(const std::u16string& s) { return ui::ToQString(s); }
// Turns a Windows path into the local file system's spelling, as Qt needs it for icons, file types
// and the watcher.
QString native(const std::u16string& windows) { return q(ui::NativePathText(windows)); }
// A name as a person reads it: the characters Windows forbids show as themselves.
QString shown(const std::u16string& s) { return q(ui::ReadableText(s)); }

// The folder part, trailing backslash kept: "Z:\a\b.zip" gives "Z:\a\". With no backslash it gives
// the current directory. The first call asks for the size including the terminator; the second
// returns the length without it, so the resize drops the terminator, or empties the string when
// the call fails.
std::u16string folder_of(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) {
    std::u16string cwd(GetCurrentDirectoryW(0, nullptr), u'\0');
    cwd.resize(cwd.empty() ? 0 : GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    return cwd;
  }
  return path.substr(0, slash + 1);
}

// One backslash between the parts: "Z:\" and "x" give "Z:\x", while "Z:\a" and "x" give "Z:\a\x".
std::u16string join(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'\\') return folder + name;
  return folder + u"\\" + name;
}

// Lowercases only ASCII letters of the last four characters, so "A.LNK" matches and a name shorter
// than four never does.
bool ends_with_lnk(const std::u16string& name) {
  if (name.size() < 4) return false;
  std::u16string ext = name.substr(name.size() - 4);
  for (auto& c : ext)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return ext == u".lnk";
}

// Folders, the ".." row among them, get the generic folder icon; files get their icon by their
// local path. The provider is made once and shared by every call.
QIcon icon_for(const FolderRow& row) {
  static QFileIconProvider provider;
  if (row.folder()) return provider.icon(QFileIconProvider::Folder);
  return provider.icon(QFileInfo(native(row.path)));
}

}  // namespace

// ---- The widget's model ---------------------------------------------------------------------

class ListModel final : public QAbstractTableModel {
 public:
  // Keeps no rows of its own: every count, cell and flag is asked of the list at the moment the
  // view needs it, so the list's rows_ or archive rows are the only data.
  explicit ListModel(CIExploreListCtrl* list) : list_(list) {}
  // A flat table: only the invisible root has children.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(list_->RowCount());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(list_->ColumnCount());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    size_t row = static_cast<size_t>(index.row()), column = static_cast<size_t>(index.column());
    // The label edit gets the kept form: what is typed there goes to the rename filters as it is.
    if (role == Qt::DisplayRole) return shown(list_->CellText(row, column));
    if (role == Qt::EditRole) return q(list_->CellText(row, column));
    // Icons only in the first column. In archive mode only the key "folder" gives a folder icon
    // and every other key a file icon; in folder mode the row decides, and rows beyond rows_ get
    // none.
    if (role == Qt::DecorationRole && column == 0) {
      static QFileIconProvider provider;
      if (list_->Mode() == 0) {
        std::u16string key = list_->archive_.IconKey(row);
        if (key == u"folder") return provider.icon(QFileIconProvider::Folder);
        return provider.icon(QFileIconProvider::File);
      }
      if (row < list_->rows_.size()) return icon_for(list_->rows_[row]);
    }
    return {};
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return q(list_->HeaderText(static_cast<size_t>(section)));
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  // Every cell can be dragged; only the name column can be edited. In folder mode the ".." row,
  // names holding a '{' and virtual paths such as Computer's children are never editable.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = QAbstractTableModel::flags(index) | Qt::ItemIsDragEnabled;
    size_t row = static_cast<size_t>(index.row());
    if (index.column() == 0) {
      bool can = list_->Mode() == 0 ? list_->archive_.CanBeginRename(row)
                                    : row < list_->rows_.size() && !list_->rows_[row].parent &&
                                          list_->rows_[row].name.find(u'{') == std::u16string::npos &&
                                          !shellns::IsVirtual(list_->rows_[row].path);
      if (can) f |= Qt::ItemIsEditable;
    }
    return f;
  }
  // The edit is taken only when Rename accepts it. The rows themselves are not changed here; they
  // change when the list is read again.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole) return false;
    return list_->Rename(static_cast<size_t>(index.row()), ui::FromQString(value.toString()));
  }
  // An empty reset is enough: the view then reads counts and cells afresh from the list.
  void Reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  CIExploreListCtrl* list_;
};

namespace {

// The table widget that hands keys, drops, drags and the context menu to the list instead of
// handling them itself.
class ListView final : public QTableView {
 public:
  ListView(CIExploreListCtrl* list, QWidget* parent) : QTableView(parent), list_(list) {
    setAcceptDrops(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
  }

 protected:
  // While a label is being edited every key goes to the editor. Otherwise Return/Enter, Delete,
  // unmodified Home/End and unmodified digits and letters become list keys. Qt's codes for 0-9 and
  // A-Z equal the ASCII codes of the digits and capitals, so they pass as they are. Arrows and
  // every other key keep Qt's handling.
  void keyPressEvent(QKeyEvent* e) override {
    int k = e->key();
    if (state() != QAbstractItemView::EditingState) {
      if (k == Qt::Key_Return || k == Qt::Key_Enter) return list_->KeyDown(VK_RETURN);
      if (k == Qt::Key_Delete) return list_->KeyDown(VK_DELETE);
      if ((k == Qt::Key_Home || k == Qt::Key_End) && e->modifiers() == Qt::NoModifier)
        return list_->KeyDown(k == Qt::Key_Home ? VK_HOME : VK_END);
      if (e->modifiers() == Qt::NoModifier && ((k >= Qt::Key_0 && k <= Qt::Key_9) || (k >= Qt::Key_A && k <= Qt::Key_Z)))
        return list_->KeyDown(static_cast<UINT>(k));
    }
    QTableView::keyPressEvent(e);
  }
  // Only drags carrying URLs are offered, and only while the list takes drops.
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (e->mimeData()->hasUrls() && list_->IsDropDisabled() == 0) e->acceptProposedAction();
    else e->ignore();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (e->mimeData()->hasUrls() && list_->IsDropDisabled() == 0) e->acceptProposedAction();
    else e->ignore();
  }
  // A drag from this same view is refused. The data become a drop handle that is freed right after
  // OnDrop, so OnDrop must copy whatever it keeps.
  void dropEvent(QDropEvent* e) override {
    if (e->source() == this) return e->ignore();
    HGLOBAL drop = ui::MimeToHDrop(e->mimeData());
    if (!drop) return e->ignore();
    e->acceptProposedAction();
    list_->OnDrop(CF_HDROP, drop);
    GlobalFree(drop);
  }
  // Qt's own drag is replaced by the list's drag-out; the offered actions are not used.
  void startDrag(Qt::DropActions) override { list_->DragOut(); }
  // The clicked row travels in the low word of the command id, for example row 3 as 0xFFFF0003. A
  // click outside every row does nothing.
  void contextMenuEvent(QContextMenuEvent* e) override {
    QModelIndex at = indexAt(e->pos());
    if (at.isValid()) list_->Command(0xFFFF0000u | static_cast<UINT>(at.row()));
  }

 private:
  CIExploreListCtrl* list_;
};

}  // namespace

// ---- The list --------------------------------------------------------------------------------

CIExploreListCtrl::CIExploreListCtrl(CQVBFrameWnd* frame, ListHost* host, QWidget* parent)
    : frame_(frame), host_(host), archive_(host) {
  // The view belongs to the parent widget; receiver_ is the context of every connection below, so
  // resetting it cuts them all at once.
  view_ = new ListView(this, parent);
  receiver_ = std::make_unique<QObject>();
  ui::SetControlId(view_, kIdList);
  // The model has no parent: the destructor detaches and deletes it itself.
  model_ = new ListModel(this);
  view_->setModel(model_);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Editing starts by the edit key or a click on a row already selected, not by a double click,
  // which opens the row.
  view_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  view_->setShowGrid(false);
  view_->setWordWrap(false);
  view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
  view_->verticalHeader()->hide();
  view_->horizontalHeader()->setSectionsClickable(true);
  // The header shows an arrow but the view never sorts: clicks reach ClickColumn, which sorts the
  // rows itself.
  view_->horizontalHeader()->setSortIndicatorShown(true);
  QObject::connect(view_->horizontalHeader(), &QHeaderView::sectionClicked, receiver_.get(),
                   [this](int section) { ClickColumn(section); });
  QObject::connect(view_, &QAbstractItemView::doubleClicked, receiver_.get(),
                   [this](const QModelIndex& index) { OpenRow(static_cast<size_t>(index.row())); });
  QObject::connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, receiver_.get(),
                   [this] { SelectionChanged(); });
}

// The order matters. destroying_ goes first so job ends already queued to the GUI thread skip
// their refresh. The connections are then cut. Stopping the watches lets view threads leave their
// waits, so WaitAll can return. Only after every thread has ended are the folders removed, since
// none still writes in them.
CIExploreListCtrl::~CIExploreListCtrl() {
  destroying_ = true;
  receiver_.reset();
  jobs_.StopWatching();
  jobs_.WaitAll();
  // Only what this list made: other views and other browser windows keep their files.
  for (const std::u16string& folder : ownFolders_) DeleteFolder(folder);
  archive_.ReleaseModule();
  // The view outlives this object, so it must drop the model before the model is deleted.
  view_->setModel(nullptr);
  delete model_;
}

// The watcher is a child of the view and goes with it. A change in the watched folder is acted on
// only in folder mode, where the list and then the tree are read again.
void CIExploreListCtrl::StartUp() {
  // A watcher on the GUI thread: nothing waits on a thread that sends to the list.
  watcher_ = new QFileSystemWatcher(view_);
  QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, receiver_.get(), [this] {
    if (Mode() != 1) return;
    Send(QVBM_REFRESH, 0, 0);
    if (tree_) tree_->Send(QVBM_TREEREFRESH, 0, 0);
  });
}

// Mode 0 is archive mode with the archive's rows; any other mode lists rows_.
size_t CIExploreListCtrl::RowCount() const { return archive_.Mode() == 0 ? archive_.Rows().size() : rows_.size(); }

size_t CIExploreListCtrl::ColumnCount() const { return archive_.Mode() == 0 ? archive_.Columns().size() : 5; }

// The folder-mode columns' headers, whatever the list shows now.
static std::u16string FolderHeaderText(size_t column) {
  static const char16_t* names[] = {u"Name", u"Size", u"Type", u"Modified", u"Attributes"};
  return column < 5 ? names[column] : u"";
}

std::u16string CIExploreListCtrl::HeaderText(size_t column) const {
  if (archive_.Mode() == 0) return archive_.ColumnHeader(column);
  return FolderHeaderText(column);
}

// An out-of-range row has the empty name.
std::u16string CIExploreListCtrl::RowName(size_t row) const {
  if (archive_.Mode() == 0) return row < archive_.Rows().size() ? archive_.Rows()[row]->Name() : u"";
  return row < rows_.size() ? rows_[row].name : u"";
}

std::u16string CIExploreListCtrl::CellText(size_t row, size_t column) const {
  if (archive_.Mode() == 0) return archive_.CellText(row, column);
  if (row >= rows_.size()) return {};
  return RowText(rows_[row], static_cast<int>(column));
}

// The ".." row shows text only in the name column. Folders show no size. Rows with an all-zero
// time, such as the rows of virtual folders, show no date. Other times are turned to local time
// and written as four-digit year, then two-digit month, day, hour and minute.
std::u16string CIExploreListCtrl::RowText(const FolderRow& r, int column) const {
  if (r.parent) return column == 0 ? u".." : u"";
  switch (column) {
    case 0: return r.name;
    case 1: return r.folder() ? u"" : GroupThousands(r.size);
    case 2: {
      if (shellns::IsVirtual(r.path)) return u"System Folder";
      static QMimeDatabase types;
      return ui::FromQString(types.mimeTypeForFile(native(r.path)).comment());
    }
    case 3: {
      if (!r.modified.dwLowDateTime && !r.modified.dwHighDateTime) return {};
      FILETIME local{};
      SYSTEMTIME st{};
      if (!FileTimeToLocalFileTime(&r.modified, &local) || !FileTimeToSystemTime(&local, &st)) return {};
      char buffer[64];
      snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
      return Utf8ToUtf16(buffer);
    }
    case 4: return AttributeText(r.attributes, r.folder());
    default: return {};
  }
}

// Rows come back sorted, since the selection model gives them in the order they were selected.
std::vector<size_t> CIExploreListCtrl::SelectedRows() const {
  std::vector<size_t> out;
  for (const QModelIndex& i : view_->selectionModel()->selectedRows()) out.push_back(static_cast<size_t>(i.row()));
  std::sort(out.begin(), out.end());
  return out;
}

// Adds to the selection without clearing it and skips rows past the end. NoUpdate moves the
// current row without touching the selection, so the last valid row ends current.
void CIExploreListCtrl::SelectRows(const std::vector<size_t>& rows) {
  for (size_t r : rows) {
    if (r >= RowCount()) continue;
    view_->selectionModel()->select(model_->index(static_cast<int>(r), 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view_->selectionModel()->setCurrentIndex(model_->index(static_cast<int>(r), 0), QItemSelectionModel::NoUpdate);
  }
}

void CIExploreListCtrl::ClearSelection() { view_->selectionModel()->clearSelection(); }

// The first row whose name matches exactly, case included, is added to the selection and scrolled
// into view.
bool CIExploreListCtrl::SelectByName(const std::u16string& name) {
  for (size_t r = 0; r < RowCount(); ++r)
    if (RowName(r) == name) {
      SelectRows({r});
      view_->scrollTo(model_->index(static_cast<int>(r), 0));
      return true;
    }
  return false;
}

void CIExploreListCtrl::ResetModel() {
  model_->Reset();
  // A reset drops the selection without a word: the selection's status text goes with it.
  SelectionChanged();
  // One number for mode and column count: folder mode gives 1*100+5 = 105, an archive of 7 columns
  // gives 7. Widths and the arrow are set again only when it changes, so widths set by hand
  // survive a refresh.
  int layout = Mode() * 100 + static_cast<int>(ColumnCount());
  if (layout == shownLayout_) return;
  shownLayout_ = layout;
  ShowSortIndicator();
  // Archive columns are 180 pixels; folder mode's name column 200, the others 140.
  for (int c = 0; c < static_cast<int>(ColumnCount()); ++c)
    view_->setColumnWidth(c, Mode() == 0 ? 180 : c == 0 ? 200 : 140);
}

void CIExploreListCtrl::SelectionChanged() {
  std::vector<size_t> rows = SelectedRows();
  host_->SetStatus(0, archive_.Mode() == 0 ? archive_.StatusText(0, rows) : FolderStatus(0, rows));
}

// Only folder mode has totals in the second part.
void CIExploreListCtrl::ShowTotals() {
  if (archive_.Mode() == 0) return;
  host_->SetStatus(1, FolderStatus(1, {}));
}

// Part 1 counts every row, otherwise only the given rows. The ".." row and rows past the end never
// count. Example: "..", a folder and files of 10 and 20 bytes give 1 folder, 2 files and 30 bytes.
std::u16string CIExploreListCtrl::FolderStatus(int part, const std::vector<size_t>& selected) const {
  std::vector<size_t> counted = selected;
  if (part == 1)
    for (size_t i = 0; i < rows_.size(); ++i) counted.push_back(i);
  long long folders = 0, files = 0;
  ULONGLONG bytes = 0;
  for (size_t r : counted) {
    if (r >= rows_.size() || rows_[r].parent) continue;
    if (rows_[r].folder()) ++folders;
    else {
      ++files;
      bytes += rows_[r].size;
    }
  }
  return StatusTextOf(part, folders, files, bytes);
}

// ---- Folder mode ---------------------------------------------------------------------------

int CIExploreListCtrl::Navigate(const std::u16string& folder) {
  if (folder.empty()) return static_cast<int>(E_FAIL);
  if (archive_.Mode() == 0) archive_.LeaveArchive();
  else archive_.ReleaseModule();
  return ListFolder(folder) ? 0 : 1;
}

int CIExploreListCtrl::ListFolder(const std::u16string& folder) {
  std::vector<FolderRow> rows;
  // Once the tree is populated only the Desktop has no ".." row; before that any path of three
  // characters or fewer, such as "Z:\", counts as a root too.
  bool root = tree_ && tree_->Populated() ? shellns::Equal(folder, shellns::DesktopPath())
                                          : folder.size() <= 3 || shellns::Equal(folder, shellns::DesktopPath());
  if (!shellns::IsVirtual(folder) && !root) {
    FolderRow up;
    up.name = u"..";
    up.parent = true;
    rows.push_back(up);
  }
  // Virtual rows carry only path, name and the folder attribute, so their size and date cells stay
  // blank.
  auto add_virtual = [&](const std::u16string& path) {
    FolderRow r;
    r.path = path;
    r.name = shellns::DisplayName(path);
    r.attributes = FILE_ATTRIBUTE_DIRECTORY;
    rows.push_back(r);
  };
  // Computer is listed from the model alone, with no file search.
  if (folder == kComputerPath) {
    for (const auto& p : shellns::ComputerChildren()) add_virtual(p);
  } else {
    bool desktop = shellns::Equal(folder, shellns::DesktopPath());
    std::vector<std::u16string> shown;
    // The Desktop lists the model's own folders first, then its files, leaving out those the model
    // already gave.
    if (desktop)
      for (const auto& p : shellns::SubFolders(u"")) {
        add_virtual(p);
        shown.push_back(p);
      }
    std::u16string base = folder;
    // A drive root already ends in a backslash and gets no second one.
    if (base.back() != u'\\') base += u'\\';
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((base + u"*").c_str(), &data);
    // An empty folder gives ERROR_FILE_NOT_FOUND and lists only "..". Any other failure answers 0
    // and keeps the rows and folder shown before.
    if (find == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return 0;
    } else {
      do {
        std::u16string name = data.cFileName;
        if (name == u"." || name == u"..") continue;
        // A Desktop that is the home folder holds Documents itself: listed once.
        if (desktop && std::any_of(shown.begin(), shown.end(), [&](const std::u16string& p) {
              return shellns::Equal(p, base + name);
            }))
          continue;
        FolderRow r;
        r.name = name;
        r.path = base + name;
        r.attributes = data.dwFileAttributes;
        r.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        r.modified = data.ftLastWriteTime;
        rows.push_back(r);
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
  }
  rows_ = std::move(rows);
  // A refresh of the same folder leaves the watch alone; virtual folders are never watched.
  if (watcher_ && folder != folder_) {
    // The watched folder follows the listed one.
    if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
    if (!shellns::IsVirtual(folder)) watcher_->addPath(native(folder));
  }
  folder_ = folder;
  // The password of an archive shown earlier is not carried into jobs started from a folder
  // listing.
  archive_.Context().password.clear();
  // The new rows take the current column and order before the view sees them.
  SortFolder(sortColumn_, ascending_ != 0);
  ResetModel();
  ShowTotals();
  // Sent, so the frame has handled it before the listing returns.
  SendMessageW(frame_->Handle(), QVBM_SETPANES, 2, 0);
  return 1;
}

// A path whose attributes cannot be read gives the path alone. Otherwise a row is built and the
// folder columns fill the text under their folder headers, so the text is the same while an
// archive is shown. Empty cells such as a folder's size are left out, and a drive root has no
// Folder line.
std::u16string CIExploreListCtrl::FilePropertiesText(const std::u16string& path) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return path;
  FolderRow row;
  row.path = path;
  row.name = shellns::DisplayName(path);
  row.attributes = data.dwFileAttributes;
  row.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  row.modified = data.ftLastWriteTime;
  std::u16string folder = shellns::Parent(path);
  std::u16string text = u"Name: " + row.name + u"\n";
  if (!folder.empty()) text += u"Folder: " + ui::NativePathText(folder) + u"\n";
  for (int c = 1; c < 5; ++c) {
    std::u16string cell = RowText(row, c);
    // A file's own values under their own labels, also while the list shows an archive.
    if (!cell.empty()) text += FolderHeaderText(static_cast<size_t>(c)) + u": " + cell + u"\n";
  }
  return text;
}

// The ".." row stays on top because sorting starts after it.
void CIExploreListCtrl::SortFolder(int column, bool ascending) {
  if (rows_.empty()) return;
  auto begin = rows_.begin() + (rows_.front().parent ? 1 : 0);
  // Gives a negative, zero or positive answer with folders before files. Only the type and
  // attribute columns, and the name column itself, fall back to the name on a tie; equal sizes or
  // times compare equal.
  auto cmp = [this, column](const FolderRow& a, const FolderRow& b) {
    if (a.folder() != b.folder()) return a.folder() ? -1 : 1;
    switch (column) {
      case 1: return a.size < b.size ? -1 : a.size > b.size;
      case 3: return static_cast<int>(CompareFileTime(&a.modified, &b.modified));
      case 2:
      case 4: {
        int c = lstrcmpiW(CellTextOf(a, column).c_str(), CellTextOf(b, column).c_str());
        if (c) return c;
        break;
      }
      default: break;
    }
    return lstrcmpiW(a.name.c_str(), b.name.c_str());
  };
  // The order is reversed only within files or within folders. Descending by size thus gives the
  // folders first, then the files largest first.
  std::sort(begin, rows_.end(), [&](const FolderRow& a, const FolderRow& b) {
    int c = cmp(a, b);
    // Folders stay first in either order.
    if (a.folder() != b.folder()) return c < 0;
    return ascending ? c < 0 : c > 0;
  });
}

// Called only for the type and attribute columns: any column but the type gives the attribute
// text.
std::u16string CIExploreListCtrl::CellTextOf(const FolderRow& row, int column) const {
  if (column == 2) {
    if (shellns::IsVirtual(row.path)) return u"System Folder";
    static QMimeDatabase types;
    return ui::FromQString(types.mimeTypeForFile(native(row.path)).comment());
  }
  return AttributeText(row.attributes, row.folder());
}

// A new column starts ascending, the same column again flips the order, and a column out of range
// becomes the name. The arrow is set here too, since ResetModel sets it only when the layout
// changes.
void CIExploreListCtrl::ClickColumn(int column) {
  if (archive_.Mode() == 0) {
    archive_.ClickColumn(column);
  } else {
    if (column < 0 || column >= 5) column = 0;
    ascending_ = column != sortColumn_ ? 1 : !ascending_;
    sortColumn_ = column;
    SortFolder(sortColumn_, ascending_ != 0);
  }
  ResetModel();
  ShowSortIndicator();
}

void CIExploreListCtrl::ShowSortIndicator() {
  bool archive = archive_.Mode() == 0;
  int column = archive ? archive_.SortColumn() : sortColumn_;
  // A column the header does not have falls back to the first.
  if (column < 0 || column >= static_cast<int>(ColumnCount())) column = 0;
  bool ascending = archive ? archive_.SortAscending() : ascending_ != 0;
  // Qt draws its ascending order as a down arrow; the list's arrow points up when ascending.
  view_->horizontalHeader()->setSortIndicator(column, ascending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// ---- Messages ------------------------------------------------------------------------------

LRESULT CIExploreListCtrl::Send(UINT msg, WPARAM, LPARAM lParam) {
  switch (msg) {
    // lParam points to the folder's path; a null one answers E_FAIL. The wait cursor covers the
    // listing and the answer is Navigate's.
    case QVBM_NAVIGATE: {
      auto* folder = reinterpret_cast<const std::u16string*>(lParam);
      if (!folder) return static_cast<LRESULT>(static_cast<int>(E_FAIL));
      QApplication::setOverrideCursor(Qt::WaitCursor);
      int r = Navigate(*folder);
      QApplication::restoreOverrideCursor();
      return r;
    }
    // A non-zero lParam leaves an archive first. A refresh in archive mode does nothing; in folder
    // mode the tree's current folder is listed when there is a tree, else the folder last listed.
    case QVBM_REFRESH:
      if (lParam && archive_.Mode() == 0) archive_.LeaveArchive();
      if (archive_.Mode() == 0) return 0;
      return tree_ ? ListFolder(tree_->Current()) : ListFolder(folder_);
    case QVBM_GOUP:
      GoUp();
      return 0;
    default:
      return 0;
  }
}

// In an archive, up is the parent archive folder, and at the archive's root the archive is left.
void CIExploreListCtrl::GoUp() {
  if (archive_.Mode() == 0) {
    ArchiveNode* shown = archive_.Shown();
    if (shown && shown->parent) {
      archive_.ShowArchiveFolder(shown->parent);
      ResetModel();
    } else {
      LeaveArchive();
    }
    return;
  }
  // The name read before going up is looked for among the rows afterwards; when no row has it, the
  // first row is selected.
  std::u16string name;
  tree_->Send(QVBM_TREEGETTEXT, 0, reinterpret_cast<LPARAM>(&name));
  tree_->Send(QVBM_TREEGOUP, 0, 0);
  ClearSelection();
  if (!SelectByName(name) && RowCount()) SelectRows({0});
}

void CIExploreListCtrl::OpenRow(size_t row) {
  if (row >= RowCount()) return;
  // Restore puts the cursor back on every return below.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct Restore {
    ~Restore() { QApplication::restoreOverrideCursor(); }
  } restore;
  if (archive_.Mode() == 0) {
    ArchiveNode* node = archive_.Rows()[row];
    // In archive mode row 0 always goes up.
    if (row == 0) return GoUp();
    if (node->IsFolder()) {
      archive_.ShowArchiveFolder(node);
      ResetModel();
    } else {
      // A file is viewed as the only selected row, since the view command acts on the selection.
      ClearSelection();
      SelectRows({row});
      ViewCommand(2);
    }
    return;
  }
  const FolderRow& r = rows_[row];
  if (r.parent) return GoUp();
  std::u16string path = r.path;
  if (r.folder()) {
    tree_->NavigateIntoChild(path);
    ClearSelection();
    if (RowCount()) SelectRows({0});
    return;
  }
  // A file of a known archive type opens in the list; anything else goes to the desktop's opener,
  // whose process is not kept.
  int type = NQVEngine::DetectArchiveType(path.c_str());
  if (type != 0) {
    OpenArchive(path, type);
    return;
  }
  ShellOpen(path, false);
}

int CIExploreListCtrl::OpenArchive(const std::u16string& path, int type) {
  int r = archive_.OpenArchive(path, type, 0);
  ResetModel();
  // Whatever the result, the rows are read anew; a non-zero result also drops the old selection.
  if (r) ClearSelection();
  return r;
}

void CIExploreListCtrl::LeaveArchive() {
  // The path is taken before the archive is left. For "Z:\a\b.zip" the folder "Z:\a\" is shown and
  // "b.zip" selected.
  std::u16string path = archive_.Context().archivePath;
  archive_.LeaveArchive();
  // Back to the folder that holds the archive, also when the tree shows (an archive opened from
  // the command line never moved it there).
  if (tree_ && !tree_->Populated()) tree_->SetCurrent(folder_of(path));
  else if (tree_) tree_->NavigateTo(folder_of(path), false);
  // The non-zero lParam leaves the archive first if it is still shown.
  Send(QVBM_REFRESH, 0, 1);
  ClearSelection();
  size_t slash = path.rfind(u'\\');
  SelectByName(slash == std::u16string::npos ? path : path.substr(slash + 1));
  if (tree_) tree_->Send(QVBM_TREESHOWSELECTED, 0, 0);
}

void CIExploreListCtrl::KeyDown(UINT key) {
  // Return opens the lowest selected row.
  if (key == VK_RETURN) {
    std::vector<size_t> rows = SelectedRows();
    if (!rows.empty()) OpenRow(rows.front());
    return;
  }
  if (key == VK_DELETE) return DeleteCommand();
  if (RowCount() == 0) return;
  if (key == VK_HOME || key == VK_END) return MoveSelection(key == VK_HOME ? 0 : RowCount() - 1);
  // Type-ahead matches a letter in either case; digits match only themselves.
  char16_t upper = static_cast<char16_t>(key), lower = upper >= u'A' && upper <= u'Z' ? upper + 32 : upper;
  auto starts = [&](size_t r) {
    std::u16string n = RowName(r);
    return !n.empty() && (n[0] == upper || n[0] == lower);
  };
  std::vector<size_t> selected = SelectedRows();
  // With nothing selected the search starts at the first row.
  size_t start = selected.empty() ? 0 : selected.front();
  size_t found = SIZE_MAX;
  for (size_t r = start; r < RowCount() && found == SIZE_MAX; ++r)
    if (starts(r)) found = r;
  for (size_t r = 1; r < start && found == SIZE_MAX; ++r)
    if (starts(r)) found = r;
  if (found == SIZE_MAX) return;
  MoveSelection(found);
}

void CIExploreListCtrl::MoveSelection(size_t row) {
  // The found row alone is selected and current, as a key press moves a selection.
  QModelIndex at = model_->index(static_cast<int>(row), 0);
  view_->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view_->scrollTo(at);
}

bool CIExploreListCtrl::Rename(size_t row, const std::u16string& entered) {
  // A row past the end or an empty name is refused.
  if (row >= RowCount() || entered.empty()) return false;
  std::u16string text = entered;
  if (archive_.Mode() == 0) {
    // The filter may change the text typed; a name left unchanged or an archive changed since
    // listing refuses the rename.
    if (!archive_.CanBeginRename(row) || !archive_.FilterRename(row, &text)) return false;
    std::u16string oldName = archive_.Rows()[row]->Name();
    if (text == oldName || !StillListed()) return false;
    // Two items of one path: neither could be told apart again.
    if (archive_.NameTaken(row, text)) {
      RenameRefused(text);
      return false;
    }
    // The rename names the item by its path inside the archive: in folder "docs", "a.txt" to
    // "b.txt" gives "docs\a.txt" and "docs\b.txt", and at the root no prefix. The list lets go of
    // the archive before the job may write it, and true is answered while the job has yet to run.
    auto job = std::make_unique<ArchiveJob>();
    job->operation = ArchiveJob::Rename;
    job->indices = archive_.SelectedIndices({row});
    std::u16string folder = archive_.Context().currentFolder;
    if (!folder.empty()) folder += u'\\';
    job->paths = {folder + oldName, folder + text};
    job->destination = archive_.Context().archivePath;
    archive_.ReleaseModule();
    StartListedChange(std::move(job));
    return true;
  }
  const FolderRow& r = rows_[row];
  // In folder mode the ".." row, virtual folders and a '/' in the name are refused.
  if (r.parent || shellns::IsVirtual(r.path) || text.find(u'/') != std::u16string::npos) return false;
  if (text == u"." || text == u"..") return false;
  // Typed as Linux spells a name: " \ : and the rest are characters of it, as on the disk.
  text = win::detail::name_to_windows(text);
  // A shortcut keeps its extension, which the name field does not show on Windows.
  if (ends_with_lnk(r.name) && !ends_with_lnk(text)) text += u".lnk";
  // The new name stays in the same folder. Only an existing target is reported; other failures
  // refuse silently.
  std::u16string target = join(folder_of(r.path), text);
  if (!MoveFileW(r.path.c_str(), target.c_str())) {
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) RenameRefused(text);
    return false;
  }
  return true;
}

void CIExploreListCtrl::RenameRefused(const std::u16string& name) {
  // The first "%s" of the translated text takes the name.
  std::u16string text = Text(u"NameExist", u"An item named \"%s\" already exists here!");
  size_t at = text.find(u"%s");
  if (at != std::u16string::npos) text.replace(at, 2, name);
  host_->MessageBox(text, u"", MB_ICONWARNING);
}

void CIExploreListCtrl::StartJob(std::unique_ptr<ArchiveJob> job) {
  // A caller made now fixes the list's archive state as the job starts.
  if (!job->caller) job->caller = NewCaller();
  ReleaseOnChange(*job);
  // A file the job wrote in the folder shown was listed while it grew: list it again whole.
  jobs_.Start(std::move(job), [this](int) {
    ui::RunOnGuiThread([this] {
      if (!destroying_ && Mode() == 1) Send(QVBM_REFRESH, 0, 0);
    });
  });
}

void CIExploreListCtrl::ReleaseOnChange(ArchiveJob& job) {
  // The path is copied into the function, which runs on the job's thread when the job is about to
  // change the archive. The module is released only if the list still shows that same archive.
  std::u16string archive = job.destination;
  job.beforeChange = [this, archive] {
    ui::RunOnGuiThread([&] {
      if (archive_.Mode() == 0 && archive == archive_.Context().archivePath) archive_.ReleaseModule();
    });
  };
}

std::unique_ptr<JobCaller> CIExploreListCtrl::NewCaller() {
  // The caller holds its own copy of the context, so later changes to the list do not reach a job
  // already made.
  return std::make_unique<JobCaller>(this, archive_.Context(), archive_.Mode() == 0, archive_.HasEncryptedItems());
}

const WCHAR* JobCaller::GetPassword() {
  if (!archiveMode_) return nullptr;
  return !context_.password.empty() || !encrypted_ ? context_.password.c_str() : nullptr;
}

// Only the first path is passed on.
int JobCaller::OnResult(const WCHAR* path, const WCHAR*, int error, int kind) {
  return list_->OnResult(*this, path, error, kind);
}

int CIExploreListCtrl::OnResult(const JobCaller& caller, const WCHAR* path, int error, int kind) {
  std::u16string p = path ? path : u"";
  // Kinds 0 and 4 that succeeded with a path start a view thread. The folder, context and
  // encrypted flag are copied out first, because the caller belongs to the job and may go before
  // the thread ends. The thread is counted by the job runner, so WaitAll waits for it.
  if ((kind == 0 || kind == 4) && error == 0 && !p.empty()) {
    ui::RunOnGuiThread([&] { viewFile_ = p; });
    std::u16string folder = caller.viewFolder;
    ArchiveContext context = caller.Context();
    bool encrypted = caller.Encrypted();
    jobs_.StartThread([this, kind, p, folder, context, encrypted] { ViewThread(kind, p, folder, context, encrypted); });
  } else if (kind == 1) {
    ui::RunOnGuiThread([this, p] {
      if (archive_.Mode() == 0 && p == archive_.Context().archivePath) {
        archive_.OpenArchive(p, archive_.Context().type, 1);
        ResetModel();
      }
    });
  }
  return 0;
}

}  // namespace browser
