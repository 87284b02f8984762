// Folder trees: the file tree of the logical drives (or of one folder) and the shell tree that
// starts at the Desktop. Both fill a level when it is first expanded and write the selected
// folder's Windows path into their buddy.
#include "windows.h"

#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>

namespace calvoro {

namespace {

// Holds the item's folder path for the shell tree's PathOf; the file tree rebuilds paths from item
// texts instead.
constexpr int kPathRole = Qt::UserRole;
// Set by fill on a file-tree item whose subfolders are listed, so later expansions do not list
// them again.
constexpr int kFilledRole = Qt::UserRole + 1;

// A null buddy is ignored. A combo box is reduced to this single entry, a line edit gets the text,
// and any other widget is left alone.
void set_buddy_text(QWidget* buddy, const std::u16string& text) {
  if (!buddy) return;
  QString t = ui::ToQString(text);
  if (auto* combo = qobject_cast<QComboBox*>(buddy)) {
    combo->clear();
    combo->addItem(t);
    combo->setCurrentIndex(0);
  } else if (auto* edit = qobject_cast<QLineEdit*>(buddy)) {
    edit->setText(t);
  }
}

// Adds a backslash unless p is empty or already ends in one: "C:\" stays as it is and "C:\a"
// becomes "C:\a\".
std::u16string tree_with_backslash(std::u16string p) {
  if (!p.empty() && p.back() != u'\\') p += u'\\';
  return p;
}

// The subfolders of a folder in the order the file system gives them; hidden ones only when asked.
std::vector<std::u16string> subfolders(const std::u16string& folder, bool withHidden, size_t limit = SIZE_MAX) {
  std::vector<std::u16string> out;
  CFileFind find;
  // A failed search gives no subfolders.
  if (!find.Find((tree_with_backslash(folder) + u"*.*").c_str())) return out;
  // FindNextFile returns false when it makes the last entry current, yet that entry is still
  // examined because more is only tested at the next pass. The limit ends the walk once enough
  // names are kept; HasSubfolder asks for one.
  for (bool more = true; more && out.size() < limit;) {
    more = find.FindNextFile();
    if (!find.IsDirectory() || find.IsDots()) continue;
    std::u16string name = find.FileName();
    // Hidden means the hidden attribute or a name starting with a dot; either one excludes the
    // folder when withHidden is false.
    if (!withHidden && (find.IsHidden() || (!name.empty() && name[0] == u'.'))) continue;
    out.push_back(name);
  }
  return out;
}

// True for files as well as folders.
bool path_exists(const std::u16string& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Shows the wait cursor for the object's lifetime; the destructor restores it on every way out of
// the scope.
struct HourGlass {
  HourGlass() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~HourGlass() { QGuiApplication::restoreOverrideCursor(); }
};

}  // namespace

// ---- CFileFind ------------------------------------------------------------------------------------------

CFileFind::~CFileFind() { Close(); }

// Both entry buffers are dropped, so names read after Close are empty. Resetting the handle makes
// a second Close, as from the destructor, do nothing.
void CFileFind::Close() {
  current_.reset();
  next_.reset();
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) FindClose(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool CFileFind::Find(const WCHAR* wildcard) {
  // Reusing the object ends the previous search first.
  Close();
  std::u16string pattern = wildcard && *wildcard ? wildcard : u"*.*";
  WCHAR full[MAX_PATH * 2] = {};
  // The full path checks the pattern's length against the buffer and supplies the folder part. A
  // result equal to or above the buffer size means the path did not fit.
  DWORD got = GetFullPathNameW(pattern.c_str(), MAX_PATH * 2, full, nullptr);
  if (got == 0 || got >= MAX_PATH * 2) {
    error_ = ERROR_INVALID_NAME;
    SetLastError(error_);
    return false;
  }
  // The first entry is only prefetched into next_. current_ stays empty until FindNextFile, so
  // names read before that call are empty.
  next_ = std::make_unique<WIN32_FIND_DATAW>();
  handle_ = FindFirstFileW(pattern.c_str(), next_.get());
  if (handle_ == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    Close();
    // Close leaves the saved error alone, and it is set again as the last error.
    SetLastError(error_);
    return false;
  }
  std::u16string f = full;
  size_t cut = f.find_last_of(u"\\/");
  // root_ is the full path up to its last separator: "C:\Data\*.*" gives "C:\Data".
  root_ = cut == std::u16string::npos ? std::u16string() : f.substr(0, cut);
  return true;
}

// Moves the prefetched entry to current_, prefetches the one after it, and returns whether another
// exists. Example with ".", ".." and "a": the first two calls return true, and the third makes "a"
// current and returns false. Later calls return false and leave "a" current.
bool CFileFind::FindNextFile() {
  if (!next_) return false;
  current_ = std::move(next_);
  auto fresh = std::make_unique<WIN32_FIND_DATAW>();
  if (FindNextFileW(handle_, fresh.get())) {
    next_ = std::move(fresh);
    return true;
  }
  return false;
}

std::u16string CFileFind::FileName() const { return current_ ? std::u16string(current_->cFileName) : std::u16string(); }
std::u16string CFileFind::FilePath() const { return root_ + u"\\" + FileName(); }
bool CFileFind::IsDirectory() const { return current_ && (current_->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY); }
bool CFileFind::IsHidden() const { return current_ && (current_->dwFileAttributes & FILE_ATTRIBUTE_HIDDEN); }
bool CFileFind::IsDots() const {
  std::u16string n = FileName();
  return n == u"." || n == u"..";
}

// Hidden subfolders count, and the search stops at the first one found.
bool HasSubfolder(const std::u16string& folder) { return !subfolders(folder, true, 1).empty(); }

// ---- CWtlFileTreeCtrl ------------------------------------------------------------------------------------

void CWtlFileTreeCtrl::Attach(QTreeWidget* tree, QWidget* buddy) {
  tree_ = tree;
  buddy_ = buddy;
  tree->setHeaderHidden(true);
  tree->setRootIsDecorated(true);
  // Each item lists its subfolders on its first expansion only.
  QObject::connect(tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
    if (!item->data(0, kFilledRole).toBool()) fill(item);
  });
  QObject::connect(tree, &QTreeWidget::itemSelectionChanged, this, [this] { write_buddy(); });
  // Built once control is back in the event loop, as the posted message of the control does.
  QMetaObject::invokeMethod(this, [this] { Build(); }, Qt::QueuedConnection);
}

void CWtlFileTreeCtrl::SetRoot(const std::u16string& path) {
  // "D:\" becomes "D:", so root_ + "\" + name gives "D:\name".
  root_ = path;
  if (!root_.empty() && root_.back() == u'\\') root_.pop_back();
  if (tree_) {
    // The selection is cleared so that Build, which reselects what was selected, starts on the new
    // root with nothing selected.
    tree_->clearSelection();
    Build();
  }
}

QTreeWidgetItem* CWtlFileTreeCtrl::add(QTreeWidgetItem* parent, const std::u16string& path, const std::u16string& text) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  item->setText(0, ui::ToQString(text));
  item->setData(0, kPathRole, ui::ToQString(path));
  // The indicator costs one folder search for each added item.
  item->setChildIndicatorPolicy(HasSubfolder(path) ? QTreeWidgetItem::ShowIndicator
                                                   : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return item;
}

void CWtlFileTreeCtrl::fill(QTreeWidgetItem* item) {
  HourGlass busy;
  std::u16string folder = PathOf(item);
  // Existing children are deleted before listing, so filling twice does not duplicate them; hidden
  // folders are included.
  qDeleteAll(item->takeChildren());
  for (const auto& name : subfolders(folder, true)) add(item, tree_with_backslash(folder) + name, name);
  item->setData(0, kFilledRole, true);
}

void CWtlFileTreeCtrl::Build() {
  if (!tree_) return;
  // The selection is remembered before clear() and restored by walking to it again, which fills
  // the levels on its path.
  std::u16string selected = SelectedPath();
  tree_->setUpdatesEnabled(false);
  tree_->clear();
  if (root_.empty()) {
    HourGlass busy;
    DWORD mask = GetLogicalDrives();
    // Floppy letters are never offered: probing them is slow and they hold no mounts.
    for (int i = 2; i < 26; ++i) {
      if (!(mask & (1u << i))) continue;
      // Bit i of the mask is drive letter A + i, and each root "X:\" serves as both text and path.
      std::u16string root = {static_cast<WCHAR>(u'A' + i), u':', u'\\'};
      add(nullptr, root, root);
    }
  } else {
    // Under a root, the top items are its subfolders, shown by name alone.
    for (const auto& name : subfolders(root_, true)) add(nullptr, root_ + u"\\" + name, name);
  }
  if (!selected.empty()) Select(selected);
  tree_->setUpdatesEnabled(true);
  write_buddy();
}

std::u16string CWtlFileTreeCtrl::PathOf(QTreeWidgetItem* item) const {
  if (!item) return {};
  std::u16string path;
  // Item texts are joined upward with backslashes, and a drive's text already ends in one.
  // Example: "C:\" > "Users" > "x" gives "C:\Users\x"; with root "D:\Data", the items "a" > "b"
  // give "D:\Data\a\b".
  for (QTreeWidgetItem* i = item; i; i = i->parent()) {
    std::u16string t = ui::FromQString(i->text(0));
    if (!t.empty() && t.back() != u'\\' && !path.empty()) t += u'\\';
    path = t + path;
  }
  if (!root_.empty()) path = root_ + u"\\" + path;
  return path;
}

std::u16string CWtlFileTreeCtrl::SelectedPath() const {
  if (!tree_) return {};
  auto items = tree_->selectedItems();
  return items.isEmpty() ? std::u16string() : PathOf(items.front());
}

bool CWtlFileTreeCtrl::Select(const std::u16string& path) {
  if (!tree_) return false;
  std::u16string rest = path;
  if (!root_.empty()) {
    std::u16string prefix = root_ + u"\\";
    // A path outside the root is refused; the root is compared without regard to case.
    if (rest.size() < prefix.size() || !EqualNoCase(rest.substr(0, prefix.size()), prefix)) return false;
    rest = rest.substr(prefix.size());
  }
  std::vector<std::u16string> parts;
  size_t start = 0;
  // Splits on backslashes and drops the empty parts left by doubled or trailing ones. Example:
  // "C:\Users\x" gives "C:\", "Users" and "x", the first matching a drive item's text.
  while (start < rest.size()) {
    size_t cut = rest.find(u'\\', start);
    std::u16string part = rest.substr(start, cut == std::u16string::npos ? std::u16string::npos : cut - start);
    if (parts.empty() && root_.empty()) part += u'\\';  // drives read "C:\"
    if (!part.empty()) parts.push_back(part);
    if (cut == std::u16string::npos) break;
    start = cut + 1;
  }
  QTreeWidgetItem* at = nullptr;
  for (const auto& part : parts) {
    // A level's children exist only after fill, so each level is filled before it is searched.
    // Expanding it afterwards finds it filled and does not list it again.
    if (at && !at->data(0, kFilledRole).toBool()) fill(at);
    QTreeWidgetItem* found = nullptr;
    int n = at ? at->childCount() : tree_->topLevelItemCount();
    for (int i = 0; i < n && !found; ++i) {
      QTreeWidgetItem* c = at ? at->child(i) : tree_->topLevelItem(i);
      if (EqualNoCase(ui::FromQString(c->text(0)), part)) found = c;
    }
    // A missing component leaves the levels already walked expanded and the selection unchanged.
    if (!found) return false;
    if (at) at->setExpanded(true);
    at = found;
  }
  if (!at) return false;
  // Making the item current fires the selection signal, which writes the buddy.
  tree_->setCurrentItem(at);
  return true;
}

void CWtlFileTreeCtrl::write_buddy() {
  std::u16string p = SelectedPath();
  // An empty selection leaves the buddy as it was.
  if (!p.empty()) set_buddy_text(buddy_, p);
}

// ---- CUI_ShellTree ----------------------------------------------------------------------------------------

void CUI_ShellTree::Attach(QTreeWidget* tree, QWidget* buddy) {
  tree_ = tree;
  buddy_ = buddy;
  tree->setHeaderHidden(true);
  tree->setRootIsDecorated(true);
  // The Desktop item has no stored path. PathOf gives empty for it, which expand and the selection
  // handler take as the Desktop.
  auto* desktop = new QTreeWidgetItem(tree);
  desktop->setText(0, QStringLiteral("Desktop"));
  desktop->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  QObject::connect(tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { expand(item); });
  QObject::connect(tree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) { collapse(item); });
  QObject::connect(tree, &QTreeWidget::itemSelectionChanged, this, [this] {
    auto items = tree_->selectedItems();
    if (items.isEmpty()) return;
    std::u16string p = PathOf(items.front());
    // The Desktop has no file-system path: the buddy keeps what it shows.
    if (!p.empty() && path_exists(p)) set_buddy_text(buddy_, p);
  });
  // The signals are connected before the Desktop is expanded, so expand fills it; selecting the
  // Desktop leaves the buddy unchanged.
  tree->setCurrentItem(desktop);
  desktop->setExpanded(true);
}

std::u16string CUI_ShellTree::PathOf(QTreeWidgetItem* item) {
  return item ? ui::FromQString(item->data(0, kPathRole).toString()) : std::u16string();
}

QTreeWidgetItem* CUI_ShellTree::add(QTreeWidgetItem* parent, const std::u16string& path, const std::u16string& text) {
  auto* item = new QTreeWidgetItem(parent);
  item->setText(0, ui::ToQString(text));
  item->setData(0, kPathRole, ui::ToQString(path));
  // Hidden folders are left out of the indicator probe, as they are out of the listing.
  item->setChildIndicatorPolicy(!subfolders(path, false, 1).empty() ? QTreeWidgetItem::ShowIndicator
                                                                     : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return item;
}

void CUI_ShellTree::expand(QTreeWidgetItem* item) {
  // Existing children mean the item is already listed. collapse deletes them, so the next expand
  // lists afresh.
  if (item->childCount() > 0) return;
  HourGlass busy;
  std::u16string folder = PathOf(item);
  if (folder.empty()) {
    // The Desktop: the home folder, then every drive root.
    std::u16string home = ui::WindowsPathText(ui::FromQString(QDir::homePath()));
    if (!home.empty()) add(item, home, FileNameOf(home));
    DWORD mask = GetLogicalDrives();
    // Unlike the file tree, every letter from A is offered.
    for (int i = 0; i < 26; ++i) {
      if (!(mask & (1u << i))) continue;
      std::u16string root = {static_cast<WCHAR>(u'A' + i), u':', u'\\'};
      add(item, root, root);
    }
    return;
  }
  for (const auto& name : subfolders(folder, false)) add(item, tree_with_backslash(folder) + name, name);
}

void CUI_ShellTree::collapse(QTreeWidgetItem* item) {
  // Enumerated again at the next expand, so the tree shows what is there then.
  bool selectedInside = false;
  for (QTreeWidgetItem* s : tree_->selectedItems())
    for (QTreeWidgetItem* p = s->parent(); p; p = p->parent())
      if (p == item) selectedInside = true;
  // The selection moves to the collapsing item before its children are deleted, so it does not
  // vanish with them.
  if (selectedInside) tree_->setCurrentItem(item);
  qDeleteAll(item->takeChildren());
  // The indicator is forced back on so the emptied item can be expanded again.
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
}

bool CUI_ShellTree::Select(const std::u16string& path) {
  if (!tree_ || tree_->topLevelItemCount() == 0) return false;
  QTreeWidgetItem* at = tree_->topLevelItem(0);
  std::u16string target = path;
  while (target.size() > 3 && target.back() == u'\\') target.pop_back();
  for (;;) {
    // Expanding fires expand through the signal. The direct call covers an item that was already
    // expanded, and it does nothing when children exist.
    if (!at->isExpanded()) at->setExpanded(true);
    expand(at);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < at->childCount() && !next; ++i) {
      std::u16string p = PathOf(at->child(i));
      // Child paths lose their trailing backslash the same way, unless they are drive roots.
      std::u16string bare = p.size() > 3 && p.back() == u'\\' ? p.substr(0, p.size() - 1) : p;
      if (EqualNoCase(bare, target)) {
        tree_->setCurrentItem(at->child(i));
        return true;
      }
      std::u16string prefix = tree_with_backslash(p);
      // A child whose path plus a backslash begins the target is entered. The first such child
      // wins, and the home folder is checked before the drives. Example: "C:\Users\x" enters
      // "C:\", then "C:\Users", then matches.
      if (target.size() > prefix.size() && EqualNoCase(target.substr(0, prefix.size()), prefix)) next = at->child(i);
    }
    // Hidden folders are not listed, so a path through one is not found.
    if (!next) return false;
    at = next;
  }
}

}  // namespace calvoro
