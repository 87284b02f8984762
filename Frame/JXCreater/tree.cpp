// The project tree: one node per archive folder, the root the archive itself.
#include "window.h"

#include <ui/ui.h>
#include <win/menu.h>
#include <win/resource.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QMenu>
#include <QMimeData>

#include <map>

namespace maker {

namespace {

// Builds the root node's icon from a PNG resource; when the resource is missing the icon is empty
// and the node shows none.
QIcon root_icon() {
  HRSRC res = FindResourceW(ResourceModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(131)), u"PNG");
  if (!res) return {};
  HGLOBAL data = LoadResource(ResourceModule(), res);
  QPixmap pixmap;
  pixmap.loadFromData(static_cast<const uchar*>(LockResource(data)), SizeofResource(ResourceModule(), res), "PNG");
  return QIcon(pixmap);
}

// The root's label is the local time when the tree is built: year, month and day, then an
// underscore and hour, minute and second. Every field after the year is zero-padded to two digits,
// so month 3 prints as 03.
std::u16string creation_text() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d%02d%02d_%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return Utf8ToUtf16(buf);
}

std::u16string trimmed(std::u16string path) {
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return path;
}

// The end of a label edit goes through the tree's rules, also when the text did not change
// (renaming a node to its own name is refused like a sibling's).
class NodeDelegate final : public QStyledItemDelegate {
 public:
  explicit NodeDelegate(ProjectTree* tree) : QStyledItemDelegate(tree), tree_(tree) {}
  // Writes nothing into the model itself. The name reaches the node only through EndLabelEdit's
  // SetName, so a refused edit leaves the old label. Editors other than a QLineEdit, and indexes
  // with no item, are ignored.
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    auto* line = qobject_cast<QLineEdit*>(editor);
    QTreeWidgetItem* node = tree_->ItemOf(index);
    if (line && node) tree_->EndLabelEdit(node, ui::FromQString(line->text()));
  }

 private:
  ProjectTree* tree_;
};

}  // namespace

ProjectTree::ProjectTree(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("ProjectTree");
  setHeaderHidden(true);
  setAcceptDrops(true);
  setDragEnabled(true);
  setDropIndicatorShown(false);
  // Editing starts only from the context menu's rename (editItem), never from clicking or typing
  // on a node.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The root is the single top-level item that Root() returns. It gets no UserRole name, so NameOf
  // gives its label, and FolderPath leaves it out of every path.
  auto* root = new QTreeWidgetItem(this);
  root->setText(0, ui::ToQString(creation_text()));
  root->setIcon(0, root_icon());
  // Shows the expand arrow before any folder node exists under the root.
  root->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  // Selected before the signal is connected, so on_selected does not run here while list_,
  // listHandle_ and frame_ are still unset. Link must come before the first selection change.
  setCurrentItem(root);
  connect(this, &QTreeWidget::currentItemChanged, this, [this] { on_selected(); });
  setItemDelegate(new NodeDelegate(this));
  // self_ is the native handle that other windows send the kTree messages to; each one lands in
  // proc.
  self_ = ui::AttachWindow(this, [this](UINT msg, WPARAM w, LPARAM l) { return proc(msg, w, l); });
}

std::u16string ProjectTree::NameOf(const QTreeWidgetItem* node) {
  // Prefers the project name that SetName keeps under Qt::UserRole; a node without one (the root)
  // falls back to its shown text.
  QVariant name = node->data(0, Qt::UserRole);
  return ui::FromQString(name.isValid() ? name.toString() : node->text(0));
}

void ProjectTree::SetName(QTreeWidgetItem* node, const std::u16string& name) {
  node->setData(0, Qt::UserRole, ui::ToQString(name));
  // The label may differ from the stored name, which is why paths and comparisons use NameOf and
  // not text(0).
  node->setText(0, ui::ToQString(ui::ReadableText(name)));
}

std::u16string ProjectTree::FolderPath(const QTreeWidgetItem* node) const {
  std::u16string path;
  // Walks up to, but not including, the root, putting each name in front of the path with a
  // backslash after it. Node b under a under the root gives a\b\; the root itself gives an empty
  // string.
  for (const QTreeWidgetItem* n = node; n && n->parent(); n = n->parent()) path = NameOf(n) + u"\\" + path;
  return path;
}

// Compares stored names exactly with ==; a null parent or no match yields nullptr.
QTreeWidgetItem* ProjectTree::child_named(QTreeWidgetItem* parent, const std::u16string& name) const {
  for (int i = 0; parent && i < parent->childCount(); ++i)
    if (NameOf(parent->child(i)) == name) return parent->child(i);
  return nullptr;
}

QTreeWidgetItem* ProjectTree::NodeOf(const std::u16string& folderPath) const {
  QTreeWidgetItem* node = Root();
  size_t start = 0;
  while (node && start < folderPath.size()) {
    size_t end = folderPath.find(u'\\', start);
    if (end == std::u16string::npos) end = folderPath.size();
    node = child_named(node, folderPath.substr(start, end - start));
    start = end + 1;
  }
  return node;
}

void ProjectTree::InsertNodes(QTreeWidgetItem* parent, const std::u16string& folderPath) {
  if (!parent || !list_) return;
  std::u16string base = FolderPath(parent);
  // Maps each folder path to its node, seeded with the parent's own path. A folder is placed only
  // when its enclosing path is already mapped, so FoldersBelow must list parents before their
  // children; an entry whose parent is unknown is skipped.
  std::map<std::u16string, QTreeWidgetItem*> nodes{{base, parent}};
  QFileIconProvider icons;
  QIcon folderIcon = icons.icon(QFileIconProvider::Folder);
  for (const std::u16string& path : list_->Model().FoldersBelow(folderPath)) {
    std::u16string name = LastComponent(path.substr(0, path.size() - 1));
    std::u16string up = path.substr(0, path.size() - 1 - name.size());
    auto at = nodes.find(up);
    if (at == nodes.end()) continue;
    auto* node = new QTreeWidgetItem(at->second);
    SetName(node, name);
    node->setIcon(0, folderIcon);
    // Marked editable so that the menu's editItem can open an editor on it.
    node->setFlags(node->flags() | Qt::ItemIsEditable);
    nodes[path] = node;
  }
  parent->setExpanded(true);
}

bool ProjectTree::EndLabelEdit(QTreeWidgetItem* node, const std::u16string& typed) {
  // The root is never renamed, and neither is any node before Link; false leaves the label as it
  // was.
  if (!node || node == Root() || !node->parent() || !list_) return false;
  // The editor holds the name as shown: left as it was, it is the node's own name.
  std::u16string text = typed == ui::FromQString(node->text(0)) ? NameOf(node) : NodeNameFromTyped(typed);
  // An empty text keeps the old one; so does one that no archive item can be named, said so.
  if (text.empty()) {
    // An empty typed text is a silent cancel. Only a non-empty text that NodeNameFromTyped turned
    // into an empty name gets the error box.
    if (!typed.empty())
      ShowBox(this, Text(u"ErrorPrompt5", u"A name cannot be \".\" or \"..\" nor contain \"/\"."), u"Quorvel3",
              MB_ICONERROR);
    return false;
  }
  QTreeWidgetItem* parent = node->parent();
  std::u16string parentPath = FolderPath(parent);
  // The name counts as taken when the model holds it in the parent folder, or when any sibling
  // matches it under SameName. The node itself is among those siblings, so an unchanged name is
  // refused as well.
  bool taken = list_->Model().HoldsName(parentPath, text);
  for (int i = 0; i < parent->childCount(); ++i)
    if (SameName(NameOf(parent->child(i)), text)) taken = true;
  if (taken) {
    ShowBox(this, Text(u"ErrorPrompt1", u"node has exist!"), u"", MB_OK);
    return false;
  }
  std::u16string oldPath = FolderPath(node), newPath = parentPath + text + u"\\";
  // The list renames the folder in the project first; when it answers 0 the node keeps its old
  // name.
  if (!SendMessageW(listHandle_, kListRenameFolder, reinterpret_cast<WPARAM>(oldPath.c_str()),
                    reinterpret_cast<LPARAM>(newPath.c_str())))
    return false;
  SetName(node, text);
  // A selected node's new path must be shown again through on_selected; otherwise refreshing the
  // list is enough.
  if (node == currentItem() || node->isSelected()) on_selected();
  else list_->Refresh();
  return true;
}

void ProjectTree::DeleteNode() {
  QTreeWidgetItem* node = rightClicked_;
  // Uses the node the menu was opened on, else the current node unless it is the root.
  // rightClicked_ is cleared before the delete so that it never points at a freed item.
  if (!node && currentItem() != Root()) node = currentItem();
  rightClicked_ = nullptr;
  if (!node || node == Root()) return;
  // The path is taken before the node is freed, since FolderPath needs the node and its parents.
  std::u16string path = FolderPath(node);
  {
    // Signals are blocked so that removing the current node does not run on_selected while the
    // list still holds the folder. The list is told, and the selection shown, only afterwards.
    QSignalBlocker quiet(this);
    delete node;
  }
  SendMessageW(listHandle_, kListRemoveFolder, 0, reinterpret_cast<LPARAM>(path.c_str()));
  // If the deleted node was the current one, the selection falls back to the root.
  if (!currentItem()) setCurrentItem(Root());
  on_selected();
}

void ProjectTree::DropPaths(QTreeWidgetItem* target, const std::vector<std::u16string>& paths) {
  if (!target || !list_) return;
  std::u16string folder = FolderPath(target);
  for (const std::u16string& p : paths) {
    // Trimmed so that a folder dropped with a trailing backslash still yields its own name.
    std::u16string path = trimmed(p);
    std::u16string name = LastComponent(path);
    // The test covers the entries in that folder, files included, not only its nodes.
    if (child_named(target, name) || list_->Model().HoldsName(folder, name)) {
      ShowBox(this, Text(u"ErrorPrompt1", u"This node name has exist"), u"Quorvel3", MB_ICONERROR);
      continue;
    }
    // Nodes are built only when the list accepted the add and the model now holds folders at or
    // below the new entry; a dropped file adds none.
    if (SendMessageW(listHandle_, kListAddInto, reinterpret_cast<WPARAM>(path.c_str()),
                     reinterpret_cast<LPARAM>(folder.c_str())) &&
        !list_->Model().FoldersBelow(folder + name + u"\\").empty())
      InsertNodes(target, folder + name + u"\\");
  }
  // One refresh after the whole batch, whatever was added or refused.
  list_->Refresh();
}

void ProjectTree::DropNode(QTreeWidgetItem* target, const std::u16string& draggedPath) {
  QTreeWidgetItem* dragged = NodeOf(draggedPath);
  if (!target || !dragged || dragged == Root() || !list_) return;
  std::u16string name = NameOf(dragged);
  std::u16string folder = FolderPath(target);
  // Refuses a drop onto the dragged node itself or onto its current parent, where the move would
  // change nothing.
  if (target == dragged || target == dragged->parent()) {
    ShowBox(this, Text(u"ErrorPrompt4", u"The destination folder is the same as source folder"),
            Text(u"ErrorPrompt3", u"Error Moving File or Folder"), MB_ICONERROR);
    return;
  }
  bool taken = list_->Model().HoldsName(folder, name);
  for (int i = 0; i < target->childCount(); ++i)
    if (SameName(NameOf(target->child(i)), name)) taken = true;
  if (taken) {
    ShowBox(this, Text(u"ErrorPrompt1", u"This node name has exist"), u"Quorvel3", MB_ICONERROR);
    return;
  }
  if (folder.size() > draggedPath.size() && folder.compare(0, draggedPath.size(), draggedPath) == 0) {
    ShowBox(this, Text(u"ErrorPrompt2", u"Can not move parent node to child node"), u"Quorvel3", MB_ICONERROR);
    return;
  }
  // The list moves the folder in the project first; a 0 reply leaves the tree untouched.
  if (!SendMessageW(listHandle_, kListMoveFolder, reinterpret_cast<WPARAM>(draggedPath.c_str()),
                    reinterpret_cast<LPARAM>(folder.c_str())))
    return;
  rightClicked_ = nullptr;
  target->setExpanded(true);
  {
    // Reparented with signals blocked. The node keeps its children, so its whole subtree moves
    // with it.
    QSignalBlocker quiet(this);
    QTreeWidgetItem* from = dragged->parent();
    from->removeChild(dragged);
    target->addChild(dragged);
  }
  setCurrentItem(dragged);
  // Called explicitly because setCurrentItem emits nothing when the dragged node was already
  // current, yet its path has changed.
  on_selected();
}

void ProjectTree::SelectParent() {
  QTreeWidgetItem* node = currentItem();
  // Setting the current item emits currentItemChanged, which runs on_selected.
  if (node && node != Root() && node->parent()) setCurrentItem(node->parent());
}

void ProjectTree::on_selected() {
  QTreeWidgetItem* node = currentItem() ? currentItem() : Root();
  std::u16string path = FolderPath(node);
  std::u16string shown = ui::ReadableText(u"\\" + (path.empty() ? path : path.substr(0, path.size() - 1)));
  SendMessageW(frame_, kFrameSetFolderText, 0, reinterpret_cast<LPARAM>(shown.c_str()));
  SendMessageW(listHandle_, kListShowFolder, 0, reinterpret_cast<LPARAM>(path.c_str()));
}

void ProjectTree::contextMenuEvent(QContextMenuEvent* e) {
  QTreeWidgetItem* item = itemAt(viewport()->mapFromGlobal(e->globalPos()));
  // The root gets no menu, so it can be neither renamed nor deleted from here.
  if (!item || item == Root()) return;
  // Remembered for the menu callback's rename and for DeleteNode, which clears it.
  rightClicked_ = item;
  HMENU menu = LoadMenuW(ResourceModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(133)));
  if (!menu) return;
  Lang().TranslateMenu(menu, u"//TreeMenu");
  QMenu* popup = ui::BuildMenu(menu, this, [this](UINT id) {
    if (id == kCmdRenameNode && rightClicked_) editItem(rightClicked_, 0);
    else if (id == kCmdDeleteNode) DeleteNode();
  });
  // The Win32 menu is destroyed right after the QMenu is built from it.
  DestroyMenu(menu);
  if (!popup) return;
  // When the built menu is a single item holding a submenu, that submenu pops up directly.
  QMenu* shown = popup->actions().size() == 1 && popup->actions()[0]->menu() ? popup->actions()[0]->menu() : popup;
  shown->exec(e->globalPos());
  popup->deleteLater();
}

QTreeWidgetItem* ProjectTree::drop_target(const QPoint& pos) const {
  // The item under the pointer, else the current item, else the root, so a drop on empty space
  // goes into the selected folder.
  if (QTreeWidgetItem* under = itemAt(pos)) return under;
  return currentItem() ? currentItem() : Root();
}

void ProjectTree::dragEnterEvent(QDragEnterEvent* e) {
  // Only drags that carry URLs or one of this tree's nodes are taken.
  if (e->mimeData()->hasUrls() || e->mimeData()->hasFormat(kNodeMime)) e->acceptProposedAction();
  else e->ignore();
}

void ProjectTree::dragMoveEvent(QDragMoveEvent* e) {
  QTreeWidgetItem* target = drop_target(e->position().toPoint());
  // Only a change of target repaints: the old highlight is cleared before the new one is painted.
  if (target != highlighted_) {
    if (highlighted_) highlighted_->setBackground(0, QBrush());
    highlighted_ = target;
    if (highlighted_) highlighted_->setBackground(0, palette().highlight());
  }
  e->acceptProposedAction();
}

void ProjectTree::dragLeaveEvent(QDragLeaveEvent*) {
  if (highlighted_) highlighted_->setBackground(0, QBrush());
  highlighted_ = nullptr;
}

void ProjectTree::dropEvent(QDropEvent* e) {
  // Cleared first, so that no item keeps the highlight whatever the drop goes on to do.
  if (highlighted_) highlighted_->setBackground(0, QBrush());
  highlighted_ = nullptr;
  QTreeWidgetItem* target = drop_target(e->position().toPoint());
  e->acceptProposedAction();
  const QMimeData* mime = e->mimeData();
  if (mime->hasFormat(kNodeMime)) {
    QByteArray bytes = mime->data(kNodeMime);
    // The bytes are the raw UTF-16 path that startDrag wrote, without a NUL, so the length is half
    // the byte count.
    DropNode(target, std::u16string(reinterpret_cast<const char16_t*>(bytes.constData()),
                                    static_cast<size_t>(bytes.size()) / 2));
    return;
  }
  DropPaths(target, DroppedPaths(mime));
}

void ProjectTree::startDrag(Qt::DropActions) {
  // Drags the current node, not necessarily the one under the press; the root is never dragged.
  QTreeWidgetItem* node = currentItem();
  if (!node || node == Root()) return;
  std::u16string path = FolderPath(node);
  auto* mime = new QMimeData;
  mime->setData(kNodeMime, QByteArray(reinterpret_cast<const char*>(path.data()), static_cast<int>(path.size() * 2)));
  auto* drag = new QDrag(this);
  drag->setMimeData(mime);
  // exec blocks until the drag ends; a drop back on this tree arrives through dropEvent and
  // DropNode.
  drag->exec(Qt::MoveAction);
}

LRESULT ProjectTree::proc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Every message acts on the current node, or on the root when there is none.
  QTreeWidgetItem* selected = currentItem() ? currentItem() : Root();
  // lParam carries a NUL-terminated wide string; null reads as empty.
  auto text = [lParam] { return lParam ? std::u16string(reinterpret_cast<const WCHAR*>(lParam)) : std::u16string(); };
  switch (msg) {
    case kTreeInsertFolder: {
      // The folder name comes from the sent path, and its nodes are built under the selected node;
      // the wait cursor covers what may be a long build.
      std::u16string name = LastComponent(trimmed(text()));
      QApplication::setOverrideCursor(Qt::WaitCursor);
      InsertNodes(selected, FolderPath(selected) + name + u"\\");
      QApplication::restoreOverrideCursor();
      return 0;
    }
    case kTreeDeleteChild:
      // The sent text must match a child's stored name exactly; no match does nothing. As in
      // DeleteNode, rightClicked_ is cleared and signals are blocked around the delete.
      if (QTreeWidgetItem* child = child_named(selected, text())) {
        rightClicked_ = nullptr;
        QSignalBlocker quiet(this);
        delete child;
      }
      return 0;
    case kTreeSelectChild:
      // The selected node is expanded even when no child matches.
      selected->setExpanded(true);
      if (QTreeWidgetItem* child = child_named(selected, text())) {
        setCurrentItem(child);
        child->setExpanded(true);
      }
      return 0;
    case kTreeGetFolderPath: {
      // wParam holds the buffer's size in characters. A path that does not fit is not copied
      // (cut, it would name another folder): the answer is its length, and the caller asks again.
      std::u16string path = FolderPath(selected);
      auto* buffer = reinterpret_cast<WCHAR*>(lParam);
      if (buffer && path.size() < wParam) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
      }
      return static_cast<LRESULT>(path.size());
    }
    case kTreeShowInList: {
      std::u16string path = FolderPath(selected);
      // Shows the selected folder in the list without changing the frame's text.
      SendMessageW(listHandle_, kListShowFolder, 0, reinterpret_cast<LPARAM>(path.c_str()));
      return 0;
    }
    case kTreeSelectParent: SelectParent(); return 0;
    // Unknown messages answer 0.
    default: return 0;
  }
}

}  // namespace maker
