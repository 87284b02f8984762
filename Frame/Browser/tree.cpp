// The folder tree and the address bar over the shell namespace model.
#include "frame.h"

#include <ui/ui.h>

#include <QComboBox>
#include <QFileIconProvider>
#include <QLineEdit>
#include <QTableView>
#include <QTreeWidget>

namespace browser {

namespace {

// Item data role holding each tree item's folder path. The next role up, kPathRole + 1, is the
// flag Expand sets once an item's subfolders have been loaded.
constexpr int kPathRole = Qt::UserRole + 1;

QString tree_text(const std::u16string& s) { return ui::ToQString(s); }

// A null item gives an empty path, so callers may pass currentItem() without checking it.
std::u16string path_of(const QTreeWidgetItem* item) {
  return item ? ui::FromQString(item->data(0, kPathRole).toString()) : std::u16string();
}

// All icons come from one shared provider. Example: "C:\" (three characters, ':' at index 1) and
// "C:" get the drive icon, kComputerPath gets the computer icon, and any other path gets a folder
// icon.
QIcon folder_icon(const std::u16string& path) {
  static QFileIconProvider provider;
  if (path == kComputerPath) return provider.icon(QFileIconProvider::Computer);
  if (path.size() <= 3 && !path.empty() && path[1] == u':') return provider.icon(QFileIconProvider::Drive);
  return provider.icon(QFileIconProvider::Folder);
}

}  // namespace

// ---- Tree -------------------------------------------------------------------------------------

CIExploreTreeCtrl::CIExploreTreeCtrl(QWidget* parent) {
  // receiver_ is the context object of both connections, so they end when it is destroyed.
  // Selection changes are ignored while selecting_ is set; Populate and NavigateTo set it around
  // selections that must not re-list the folder.
  tree_ = new QTreeWidget(parent);
  receiver_ = std::make_unique<QObject>();
  ui::SetControlId(tree_, kIdTree);
  tree_->setHeaderHidden(true);
  QObject::connect(tree_, &QTreeWidget::itemExpanded, receiver_.get(), [this](QTreeWidgetItem* item) { Expand(item); });
  QObject::connect(tree_, &QTreeWidget::currentItemChanged, receiver_.get(), [this](QTreeWidgetItem* item) {
    if (!item || selecting_) return;
    ListItem(item);
  });
}

// The list gets the path by address in lParam and is navigated first. The address text and the
// drop-down then follow the same path.
void CIExploreTreeCtrl::ListItem(QTreeWidgetItem* item) {
  std::u16string path = path_of(item);
  list_->Send(QVBM_NAVIGATE, 0, reinterpret_cast<LPARAM>(&path));
  ShowInAddress(path);
  address_->SetFolder(path);
}

// Before the tree is populated, the location starts at the desktop. The address shows it only when
// the list's refresh returns nonzero.
void CIExploreTreeCtrl::StartUp() {
  location_ = shellns::DesktopPath();
  if (list_->Send(QVBM_REFRESH, 0, 1)) ShowInAddress(location_);
}

// Once populated, the tree's current item is the truth; before that, location_ is.
std::u16string CIExploreTreeCtrl::Current() const {
  if (populated_ && tree_->currentItem()) return path_of(tree_->currentItem());
  return location_;
}

// Before population, a path of three characters or fewer (such as "C:\") counts as a root.
bool CIExploreTreeCtrl::CurrentIsRoot() const {
  if (populated_) return tree_->currentItem() == tree_->topLevelItem(0);
  return location_.size() <= 3;
}

void CIExploreTreeCtrl::SetCurrent(const std::u16string& path) {
  location_ = path;
  // A drive letter and colon become the drive root.
  if (location_.size() < 3) location_ += u'\\';
}

// Every new item shows an expand indicator, so its children can be loaded lazily on first
// expansion. Expand removes the indicator if none turn up.
QTreeWidgetItem* CIExploreTreeCtrl::AddItem(QTreeWidgetItem* parent, const std::u16string& path) {
  auto* item = new QTreeWidgetItem(parent);
  item->setText(0, tree_text(ui::ReadableText(shellns::DisplayName(path))));
  item->setData(0, kPathRole, tree_text(path));
  item->setIcon(0, folder_icon(path));
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

// Children are loaded only once per item, guarded by the loaded flag. The root asks SubFolders for
// the empty path rather than its stored desktop path.
void CIExploreTreeCtrl::Expand(QTreeWidgetItem* item) {
  if (!item || item->data(0, kPathRole + 1).toBool()) return;
  item->setData(0, kPathRole + 1, true);
  // The top-level item is passed to SubFolders as the empty path, while every other item passes
  // its stored path.
  std::u16string path = item == tree_->topLevelItem(0) ? u"" : path_of(item);
  for (const auto& child : shellns::SubFolders(path)) AddItem(item, child);
  if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

// Depth-first search over items already loaded; nothing is expanded here. A path equal to the
// desktop matches the root directly, and the root is otherwise never compared. Children are pushed
// in reverse so they are visited in order.
QTreeWidgetItem* CIExploreTreeCtrl::Find(const std::u16string& path) const {
  QTreeWidgetItem* root = tree_->topLevelItem(0);
  if (!root) return nullptr;
  if (shellns::Equal(path, shellns::DesktopPath())) return root;
  std::vector<QTreeWidgetItem*> stack = {root};
  while (!stack.empty()) {
    QTreeWidgetItem* at = stack.back();
    stack.pop_back();
    if (at != root && shellns::Equal(path_of(at), path)) return at;
    for (int i = at->childCount() - 1; i >= 0; --i) stack.push_back(at->child(i));
  }
  return nullptr;
}

void CIExploreTreeCtrl::Select(QTreeWidgetItem* item) {
  if (item) tree_->setCurrentItem(item);
}

// The root is built once. selecting_ is held while it is made and expanded, so no selection change
// lists anything. Then the tree navigates to location_, or to Computer when none is set, without
// refreshing the list.
void CIExploreTreeCtrl::Populate() {
  if (populated_) return;
  populated_ = true;
  selecting_ = true;
  QTreeWidgetItem* root = new QTreeWidgetItem(tree_);
  root->setText(0, QStringLiteral("Desktop"));
  root->setData(0, kPathRole, tree_text(shellns::DesktopPath()));
  root->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Desktop));
  tree_->expandItem(root);
  Expand(root);
  selecting_ = false;
  NavigateTo(location_.empty() ? std::u16string(kComputerPath) : location_, false);
}

// Before population, only requests that refresh the list do anything: they set the location and
// refresh. After population, the path's ancestry is walked from the root, expanding each level. A
// step SubFolders did not list is added as an item, so the target always ends up in the tree.
void CIExploreTreeCtrl::NavigateTo(const std::u16string& path, bool refreshList) {
  if (!populated_) {
    if (!refreshList) return;
    SetCurrent(path);
    if (list_->Send(QVBM_REFRESH, 0, 1)) ShowInAddress(location_);
    return;
  }
  QTreeWidgetItem* at = tree_->topLevelItem(0);
  for (const auto& step : shellns::Ancestry(path)) {
    tree_->expandItem(at);
    Expand(at);
    QTreeWidgetItem* found = nullptr;
    for (int i = 0; i < at->childCount() && !found; ++i)
      if (shellns::Equal(path_of(at->child(i)), step)) found = at->child(i);
    if (!found) found = AddItem(at, step);
    at = found;
  }
  // The folder selected already (left for an archive, say) gets no selection change: list it.
  bool already = tree_->currentItem() == at;
  // Without refreshList, the selection change is suppressed and only the address is updated. With
  // it, the currentItemChanged handler lists the newly selected item.
  if (!refreshList) selecting_ = true;
  Select(at);
  selecting_ = false;
  if (!refreshList) ShowInAddress(path_of(at));
  else if (already && at) ListItem(at);
}

// Before population, only folders are entered. Real paths get a trailing backslash. The list's
// NAVIGATE returning 0 counts as success; otherwise the previous location is restored.
void CIExploreTreeCtrl::NavigateIntoChild(const std::u16string& childPath) {
  if (populated_) return NavigateTo(childPath, true);
  if (!shellns::IsFolder(childPath)) return;
  std::u16string old = location_;
  location_ = childPath;
  if (location_.back() != u'\\' && !shellns::IsVirtual(location_)) location_ += u'\\';
  if (list_->Send(QVBM_NAVIGATE, 0, reinterpret_cast<LPARAM>(&location_)) == 0) ShowInAddress(location_);
  else location_ = old;
}

// Virtual folders show their display name. The desktop shows "Desktop" only when the populated
// tree has its root selected.
void CIExploreTreeCtrl::ShowInAddress(const std::u16string& path) {
  std::u16string text = shellns::IsVirtual(path) ? shellns::DisplayName(path) : path;
  if (shellns::Equal(path, shellns::DesktopPath()) && populated_ && tree_->currentItem() == tree_->topLevelItem(0))
    text = u"Desktop";
  address_->SetItem(text);
  // The drop-down follows the folder shown, also before the tree is populated.
  if (!populated_) address_->SetFolder(path);
}

// Every message answers 0, whatever it did.
LRESULT CIExploreTreeCtrl::Send(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    // With the root selected, a refresh re-navigates to Computer. For an expanded item, its
    // children are dropped and its loaded flag cleared so Expand reloads them. A collapsed
    // non-root item is left as it is.
    case QVBM_TREEREFRESH:
      if (!populated_) {
        if (list_->Send(QVBM_REFRESH, 0, 1)) ShowInAddress(location_);
      } else if (QTreeWidgetItem* item = tree_->currentItem()) {
        if (item == tree_->topLevelItem(0)) {
          NavigateTo(kComputerPath, true);
        } else if (item->isExpanded()) {
          qDeleteAll(item->takeChildren());
          item->setData(0, kPathRole + 1, false);
          Expand(item);
        }
      }
      return 0;
    // In the populated tree, the root has no parent, so going up from it does nothing.
    case QVBM_TREEGOUP: {
      if (populated_) {
        QTreeWidgetItem* item = tree_->currentItem();
        if (item && item->parent()) Select(item->parent());
        return 0;
      }
      std::u16string parent = shellns::Parent(location_);
      // A drive root, a virtual folder or a server's top stays where it is.
      if (parent.empty() || parent == u"\\\\") return 0;
      location_ = parent;
      list_->Send(QVBM_NAVIGATE, 0, reinterpret_cast<LPARAM>(&location_));
      ShowInAddress(location_);
      return 0;
    }
    case QVBM_TREEGETTEXT: {
      // The current folder's name as the list's rows hold it (the shown text may differ).
      auto* text = reinterpret_cast<std::u16string*>(lParam);
      if (!text) return 0;
      bool top = populated_ && tree_->currentItem() == tree_->topLevelItem(0);
      *text = top ? u"Desktop" : shellns::DisplayName(Current());
      return 0;
    }
    case QVBM_TREESHOWSELECTED:
      ShowInAddress(Current());
      return 0;
    // lParam points to a drive root. The tree changes only when the Computer item's children are
    // loaded. wParam 100 removes the matching children; any other value adds the drive if it is
    // not found. The drop-down and the list are refreshed in every case.
    case QVBM_TREEDEVICECHANGE: {
      auto* root = reinterpret_cast<const std::u16string*>(lParam);
      if (!root) return 0;
      // A tree not populated yet has nothing to change; the list ("Computer", say) still does.
      QTreeWidgetItem* computer = populated_ ? Find(kComputerPath) : nullptr;
      if (computer && computer->data(0, kPathRole + 1).toBool()) {
        if (wParam == 100) {
          for (int i = 0; i < computer->childCount(); ++i)
            if (shellns::Equal(path_of(computer->child(i)), *root)) delete computer->takeChild(i--);
        } else if (!Find(*root)) {
          AddItem(computer, *root);
        }
      }
      if (address_) address_->DrivesChanged();
      list_->Send(QVBM_REFRESH, 0, 0);
      return 0;
    }
    default:
      return 0;
  }
}

// ---- Address bar -----------------------------------------------------------------------------

CIExploreCombo::CIExploreCombo(QWidget* parent) {
  // The combo is editable with NoInsert, so typed text never becomes an entry; a chosen entry goes
  // to Choose.
  combo_ = new QComboBox(parent);
  receiver_ = std::make_unique<QObject>();
  ui::SetControlId(combo_, kIdAddress);
  combo_->setEditable(true);
  combo_->setInsertPolicy(QComboBox::NoInsert);
  QObject::connect(combo_, QOverload<int>::of(&QComboBox::activated), receiver_.get(), [this](int index) { Choose(index); });
}

void CIExploreCombo::StartUp(const std::u16string& current) { SetFolder(current); }

void CIExploreCombo::SetItem(const std::u16string& text) {
  // Paths are shown and typed in native form, names with their own characters.
  combo_->lineEdit()->setText(tree_text(ui::ReadableText(text)));
  combo_->setItemIcon(-1, QIcon());
}

// Returns a copy of the shown (path, depth) pairs, whose order matches the combo's rows.
std::vector<std::pair<std::u16string, int>> CIExploreCombo::Entries() const { return shown_; }

// base_ is built once and kept until DrivesChanged clears it. It holds the desktop at depth 0, the
// desktop's subfolders at depth 1, and Computer's children at depth 2 right after Computer. shown_
// is then base_ with the target's ancestry spliced in below the base entry it passes through.
void CIExploreCombo::SetFolder(const std::u16string& path) {
  if (base_.empty()) {
    base_.push_back({shellns::DesktopPath(), 0});
    for (const auto& child : shellns::SubFolders(u"")) {
      base_.push_back({child, 1});
      if (child == kComputerPath)
        for (const auto& drive : shellns::ComputerChildren()) base_.push_back({drive, 2});
    }
  }
  std::vector<std::u16string> target = shellns::Ancestry(path);
  shown_.clear();
  for (const auto& [entry, depth] : base_) {
    shown_.push_back({entry, depth});
    if (entry == kComputerPath || target.empty()) continue;
    // Example: if Ancestry gives [Computer, C:\, C:\a, C:\a\b], the base entry "C:\" at depth 2
    // gives d = 2. target[1] equals "C:\", so "C:\a" at depth 3 and "C:\a\b" at depth 4 are
    // inserted after it. Computer itself and the depth-0 entry never take the splice.
    size_t d = depth == 0 ? 1 : static_cast<size_t>(depth);
    // The target's components below a base entry equal to its first d items.
    bool under = depth == 0 ? false : d <= target.size() && shellns::Equal(target[d - 1], entry);
    if (!under) continue;
    for (size_t i = d; i < target.size(); ++i) shown_.push_back({target[i], static_cast<int>(i + 1)});
  }
  // The typed text is kept across the rebuild. Signals are blocked so clear() and addItem() fire
  // no activation, and index -1 leaves no entry chosen.
  QString edit = combo_->lineEdit()->text();
  combo_->blockSignals(true);
  combo_->clear();
  for (const auto& [entry, depth] : shown_)
    combo_->addItem(folder_icon(entry), QString(depth * 2, QLatin1Char(' ')) +
                                            tree_text(entry == shellns::DesktopPath() && depth == 0
                                                  ? u"Desktop"
                                                  : ui::ReadableText(shellns::DisplayName(entry))));
  combo_->setCurrentIndex(-1);
  combo_->lineEdit()->setText(edit);
  combo_->blockSignals(false);
}

// Forces base_ to be rebuilt and forgets the last good index. Without a tree, the drop-down is
// laid out for Computer.
void CIExploreCombo::DrivesChanged() {
  base_.clear();
  last_ = -1;
  SetFolder(tree_ ? tree_->Current() : std::u16string(kComputerPath));
}

// In the populated tree, choosing the current folder refreshes the list. Any other folder is
// selected in the tree, whose handler lists it; a folder the tree has not loaded does nothing.
// Unpopulated, the list is navigated directly, with 0 meaning success. On failure, the combo
// returns to the last good index.
void CIExploreCombo::Choose(int index) {
  if (index < 0 || static_cast<size_t>(index) >= shown_.size()) return;
  std::u16string path = shown_[static_cast<size_t>(index)].first;
  bool ok = true;
  if (tree_->Populated()) {
    if (shellns::Equal(path, tree_->Current())) list_->Send(QVBM_REFRESH, 0, 0);
    else if (QTreeWidgetItem* item = tree_->Find(path)) tree_->Widget()->setCurrentItem(item);
  } else {
    std::u16string location = path;
    ok = list_->Send(QVBM_NAVIGATE, 0, reinterpret_cast<LPARAM>(&location)) == 0;
    if (ok) tree_->SetCurrent(path);
  }
  if (!ok && last_ >= 0) combo_->setCurrentIndex(last_);
  else last_ = index;
  // The edit text is reset to the current folder, whichever branch ran.
  tree_->ShowInAddress(tree_->Current());
  list_->View()->setFocus();
}

// Only the two address messages with a non-null lParam do anything.
LRESULT CIExploreCombo::Send(UINT msg, WPARAM, LPARAM lParam) {
  if (msg == QVBM_ADDRSETFOLDER && lParam) SetFolder(*reinterpret_cast<const std::u16string*>(lParam));
  else if (msg == QVBM_ADDRSETITEM && lParam) SetItem(*reinterpret_cast<const std::u16string*>(lParam));
  return 0;
}

}  // namespace browser
