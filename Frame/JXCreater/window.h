// The maker's window pieces: the project list (owner of the project) and the project tree.
#pragma once

#include "maker.h"

#include <QTreeWidget>

namespace maker {

// The MIME type of a dragged tree node: its folder path as UTF-16, between our windows only.
inline constexpr const char* kNodeMime = "application/x-jextor-maker-node";

class ProjectTree;

class ProjectList : public QTreeWidget {
 public:
  explicit ProjectList(QWidget* parent);
  void Link(HWND tree, HWND frame) {
    tree_ = tree;
    frame_ = frame;
  }
  HWND Handle() const { return self_; }
  ProjectModel& Model() { return model_; }
  const std::vector<ShownEntry>& Rows() const { return shown_; }
  // Adds each path into the selected node's folder, the tree told.
  void AddPaths(const std::vector<std::u16string>& paths);
  // Removes the selected rows (asked first when ask).
  void DeleteSelected(bool ask);
  void OpenRow(int row);
  void Refresh();
  void DropMime(const class QMimeData* mime);

 protected:
  void keyPressEvent(class QKeyEvent* e) override;
  void contextMenuEvent(class QContextMenuEvent* e) override;
  void dragEnterEvent(class QDragEnterEvent* e) override;
  void dragMoveEvent(class QDragMoveEvent* e) override;
  void dropEvent(class QDropEvent* e) override;
  void startDrag(Qt::DropActions actions) override;

 private:
  LRESULT proc(UINT msg, WPARAM wParam, LPARAM lParam);
  std::u16string tree_folder() const;
  // Adds one source into folder; the folder paths of the nodes it needs.
  void show_folder(const std::u16string& folder, bool sort);
  void fill();
  void sort_by(int column);

  ProjectModel model_;
  std::vector<ShownEntry> shown_;
  std::u16string folder_;
  int sortColumn_ = 0;
  bool ascending_ = true;
  HWND self_ = nullptr, tree_ = nullptr, frame_ = nullptr;
};

class ProjectTree : public QTreeWidget {
 public:
  explicit ProjectTree(QWidget* parent);
  void Link(ProjectList* list, HWND frame) {
    list_ = list;
    listHandle_ = list->Handle();
    frame_ = frame;
  }
  HWND Handle() const { return self_; }
  QTreeWidgetItem* Root() const { return topLevelItem(0); }
  // A node's name in the project (Windows form); its text is that name as a person reads it.
  static std::u16string NameOf(const QTreeWidgetItem* node);
  static void SetName(QTreeWidgetItem* node, const std::u16string& name);
  std::u16string FolderPath(const QTreeWidgetItem* node) const;
  // The node of a folder path ("" the root); nullptr when none.
  QTreeWidgetItem* NodeOf(const std::u16string& folderPath) const;
  // Nodes for the folder entries the project holds at and below folderPath (under parent).
  void InsertNodes(QTreeWidgetItem* parent, const std::u16string& folderPath);
  // The end of a label edit: true when the node took the text.
  bool EndLabelEdit(QTreeWidgetItem* node, const std::u16string& text);
  void DeleteNode();
  void DropPaths(QTreeWidgetItem* target, const std::vector<std::u16string>& paths);
  void DropNode(QTreeWidgetItem* target, const std::u16string& draggedPath);
  void SelectParent();
  QTreeWidgetItem* ItemOf(const QModelIndex& index) const { return itemFromIndex(index); }

 protected:
  void contextMenuEvent(class QContextMenuEvent* e) override;
  void dragEnterEvent(class QDragEnterEvent* e) override;
  void dragMoveEvent(class QDragMoveEvent* e) override;
  void dragLeaveEvent(class QDragLeaveEvent* e) override;
  void dropEvent(class QDropEvent* e) override;
  void startDrag(Qt::DropActions actions) override;

 private:
  LRESULT proc(UINT msg, WPARAM wParam, LPARAM lParam);
  QTreeWidgetItem* drop_target(const QPoint& pos) const;
  QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const std::u16string& name) const;
  void on_selected();

  ProjectList* list_ = nullptr;
  HWND self_ = nullptr, listHandle_ = nullptr, frame_ = nullptr;
  QTreeWidgetItem* rightClicked_ = nullptr;
  QTreeWidgetItem* highlighted_ = nullptr;
};

// Paths of a drop (CF_HDROP in Windows form).
std::vector<std::u16string> DroppedPaths(const class QMimeData* mime);
// The standard box of the maker's refusals.
void ShowBox(QWidget* owner, const std::u16string& text, const std::u16string& caption, UINT type);

}  // namespace maker
