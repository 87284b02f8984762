// The mount manager's windows: its dialogs (built in code, each control's object name its id),
// the window prompter that asks through them, and the folder trees they use.
//
// Every dialog object lives on its caller's stack for one run; DoModal runs on the GUI thread
// (the window prompter marshals a worker's question there and blocks the worker).
#pragma once

#include "calvoro.h"

#include <ui/ui.h>

#include <QDialog>
#include <QIcon>
#include <QStringList>
#include <QPointer>
#include <QTreeWidget>
#include <QStandardItemModel>
#include <QTreeView>

#include <map>
#include <memory>

#include <atomic>

class QBoxLayout;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QPushButton;
class QTimer;
class QContextMenuEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QLabel;
class QLineEdit;

namespace calvoro {

// ---- Helpers of every window ---------------------------------------------------------------------
// Whole-dialog and menu translation through the language module (nothing without it).
void TranslateWindow(QWidget* window, const WCHAR* section);
void TranslateMenuSection(HMENU menu, const WCHAR* section);
// A message box owned by a window (MessageBoxW through the layer).
int OwnedBox(QWidget* owner, const std::u16string& text, const std::u16string& caption, UINT type);
// True, after a box naming it, for a path longer than the 259 characters the system stores: such
// a path is refused whole, never cut into another one.
bool RefusedAsTooLong(QWidget* owner, const std::u16string& path);
// A decimal number with "," between groups of three digits.
// Replaces the first (all = every) occurrence of what by with.
std::u16string ReplaceText(std::u16string text, const std::u16string& what, const std::u16string& with, bool all);
// The control of id under a window.
template <typename T>
T* Control(QWidget* window, int id) {
  return window ? window->findChild<T*>(QString::number(id)) : nullptr;
}
// A dialog whose OK runs onOk first (false keeps it open) and whose Cancel runs onCancel.
class CalvoroDialog : public QDialog {
 public:
  using QDialog::QDialog;
  std::function<bool()> onOk;
  std::function<void()> onCancel;
  void accept() override {
    if (!onOk || onOk()) QDialog::accept();
  }
  void reject() override {
    if (onCancel) onCancel();
    QDialog::reject();
  }
};
// Makes a dialog of id with a caption; OK (1) and Cancel (2) buttons are added by AddOkCancel.
CalvoroDialog* NewDialog(QWidget* owner, int id, const QString& caption);
void AddOkCancel(QDialog* dialog, QBoxLayout* layout);
// Runs the dialog modally and deletes it (the owner may go while it is open): IDOK or IDCANCEL.
int RunDialog(CalvoroDialog* dialog);

// ---- CPasswordDlg (103) -----------------------------------------------------------------------------
struct CPasswordDlg {
  std::u16string prompt;
  std::u16string password;
  std::u16string sourcePath;
  int DoModal(QWidget* owner);
};

// ---- CSetPasswordDlg (136) --------------------------------------------------------------------------
struct CSetPasswordDlg {
  std::u16string newPassword;
  std::u16string oldPassword;
  int changeMode = 0;
  int DoModal(QWidget* owner);
};

// ---- File dialogs, filters and per-type commands ------------------------------------------------------
// A filter: its label as shown, its patterns ("*.quz;*.qnc").
using FilterPair = std::pair<std::u16string, std::u16string>;
// Each pair as "label (patterns)"; the dialogs hide the patterns, so labels read as written.
QStringList QtNameFilters(const std::vector<FilterPair>& filters);
std::vector<FilterPair> TypeFilter(UINT command);  // empty for a command without a type
std::vector<UINT> TypeCommands();
std::vector<FilterPair> AllTypesFilter();
std::vector<FilterPair> ImagesFilter();
std::vector<FilterPair> ArchivesToFolderFilter();
// Results in Windows form; false when cancelled (or nothing chosen).
bool OpenFilesDialog(QWidget* owner, const std::vector<FilterPair>& filters, std::vector<std::u16string>* files);
bool OpenFileDialog(QWidget* owner, const std::vector<FilterPair>& filters, const std::u16string& title, std::u16string* file);
bool SaveFileDialog(QWidget* owner, const std::vector<FilterPair>& filters, const std::u16string& title,
                    const std::u16string& defaultExtension, std::u16string* file);
// A per-type menu command: one file of that type mounted on a new drive.
void MountOfType(UINT command);
// "Mount" becomes "Map" (else "Unmount" "Unmap"), first occurrence, in every item and submenu.
void MenuMountToMap(HMENU menu);
std::u16string SystemErrorText(const std::u16string& prefix, DWORD code);
// The target of a ".lnk" file (its link info's local base path and common suffix).
bool ShortcutTarget(const std::u16string& link, std::u16string* target);

// ---- CFileFind: a folder's entries through the layer's find ----------------------------------------
class CFileFind {
 public:
  virtual ~CFileFind();
  virtual void Close();
  // Starts a search ("*.*" when null); false with the system's error as the last error.
  bool Find(const WCHAR* wildcard = nullptr);
  // Steps to the next entry; false when the current one is the last.
  bool FindNextFile();
  std::u16string FileName() const;
  std::u16string FilePath() const;
  bool IsDirectory() const;
  bool IsHidden() const;
  bool IsDots() const;
  DWORD error() const { return error_; }

 private:
  std::unique_ptr<WIN32_FIND_DATAW> current_, next_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::u16string root_;
  DWORD error_ = 0;
};

// ---- CWtlFileTreeCtrl: folders of the logical drives (A and B never) or of one root -----------------
class CWtlFileTreeCtrl : public QObject {
 public:
  // Binds the tree; the buddy (a combo box or an edit) shows the selected folder's path.
  void Attach(QTreeWidget* tree, QWidget* buddy = nullptr);
  void SetBuddy(QWidget* buddy) { buddy_ = buddy; }
  // "" = every drive; a trailing backslash is dropped.
  void SetRoot(const std::u16string& path);
  std::u16string SelectedPath() const;
  std::u16string PathOf(QTreeWidgetItem* item) const;
  void Build();
  // Selects path by walking its components (ignoring case); false when a component is missing.
  bool Select(const std::u16string& path);

 private:
  void fill(QTreeWidgetItem* item);
  QTreeWidgetItem* add(QTreeWidgetItem* parent, const std::u16string& path, const std::u16string& text);
  void write_buddy();

  QPointer<QTreeWidget> tree_;
  QPointer<QWidget> buddy_;
  std::u16string root_;
};
// True when the folder (with or without a trailing backslash) has a subfolder.
bool HasSubfolder(const std::u16string& folder);

// ---- CUI_ShellTree: the Desktop, then the home folder and every drive root; folders only --------------
class CUI_ShellTree : public QObject {
 public:
  // Binds the tree and its buddy, inserts the Desktop (no file-system path) and expands it.
  void Attach(QTreeWidget* tree, QWidget* buddy);
  // Expands down to a folder and selects it; false (nothing selected) when a component is missing.
  bool Select(const std::u16string& path);
  // The folder of an item, empty for the Desktop.
  static std::u16string PathOf(QTreeWidgetItem* item);
  QTreeWidget* tree() const { return tree_; }

 private:
  void expand(QTreeWidgetItem* item);
  void collapse(QTreeWidgetItem* item);
  QTreeWidgetItem* add(QTreeWidgetItem* parent, const std::u16string& path, const std::u16string& text);

  QPointer<QTreeWidget> tree_;
  QPointer<QWidget> buddy_;
};

// ---- CSelDriveName (113) ----------------------------------------------------------------------------
struct CSelDriveName {
  std::u16string path;
  WCHAR letter = 0;
  int existingDrive = 0;
  // Which letters the system shows (the logical-drive mask) and which are its own drives.
  std::function<DWORD()> driveMask;
  std::function<bool(WCHAR)> isOwnDrive;
  int DoModal(QWidget* owner);
};

// ---- CSelFoldersDlg (132) and the folder-to-folder command (40078) ----------------------------------
struct CSelFoldersDlg {
  std::u16string source;
  std::u16string destination;
  int DoModal(QWidget* owner);
};
void MountFolderToFolder(QWidget* owner);

// ---- CSelVHDPartitionDlg (122) ----------------------------------------------------------------------
struct CSelVHDPartitionDlg {
  const NQVModule::PartitionChoiceEntry* entries = nullptr;
  int count = 0;
  int selectedIndex = 0;
  int readOnly = 0;
  int DoModal(QWidget* owner);
};

// ---- CNewDriveInfoDlg (123) and the blank-disk command (40034) -------------------------------------
struct CNewDriveInfoDlg {
  uint64_t size = 0;
  int saveToFile = 0;
  std::u16string filePath;
  int formatIndex = 0;
  int DoModal(QWidget* owner);
};
int VolumeFormatCode(int formatIndex);
void MountBlankDisk(QWidget* owner);

// ---- CExitPromptDlg (125) ---------------------------------------------------------------------------
struct CExitPromptDlg {
  int choice = 0;
  bool remember = false;
  int DoModal(QWidget* owner);
};

// ---- CIndexProgressDlg (114) ------------------------------------------------------------------------
// Modeless and on top. Start, Progress and Update may come from any thread: they write the
// counters and queue the window's work to the GUI thread.
class CIndexProgressDlg final : public ProgressWindow {
 public:
  CIndexProgressDlg();
  // The close message with wParam 100: the window goes too (later, when called off the GUI thread).
  ~CIndexProgressDlg() override;
  void SetCaption(const std::u16string& caption) override;
  void Start(uint64_t total, const std::u16string& sourcePath, bool indexing) override;
  void SetDone(uint64_t done) override;
  void AddDone(uint64_t bytes) override;
  void Update() override;
  HRESULT result() const override;
  bool visible() const override;
  void Cancel() override;
  void Finish() override;
  // The window once the GUI thread made it (null before, or without a display).
  QDialog* window() const;
  // The progress bar's shift: the smallest n that brings total >> n below 2^31.
  static int Shift(uint64_t total);
  // The timer's tick (tests call it instead of waiting a second).
  void Tick();

  struct State;

 private:
  // Shared with the window's queued work, so the object may go while some is still queued.
  std::shared_ptr<State> state_;
};

// ---- CWTLTreeListView: a tree with columns over a flat report list ------------------------------------
// One model row per shown node; rows are inserted and removed as nodes expand and collapse.
struct TreeListItemData {
  std::u16string text;
  std::vector<std::u16string> subTexts;
  int image = -1;
  QIcon icon;  // what image stands for here
  QRgb rowColour = 0;
  bool hasRowColour = false;
  std::map<int, QRgb> cellColours;
  std::map<int, std::vector<std::u16string>> cellChoices;
  int checked = 0;
  intptr_t owner[3] = {0, 0, 0};
};
struct TreeListNode {
  std::vector<TreeListNode*> children;
  TreeListNode* parent = nullptr;
  std::unique_ptr<TreeListItemData> data;
  int collapsed = 0;
  int row = -1;
  int level = 1;
  int hasChildrenHint = -1;
  bool expandable() const { return !children.empty() || hasChildrenHint != -1; }
};
class CWTLTreeListView : public QTreeView {
 public:
  explicit CWTLTreeListView(QWidget* parent = nullptr);
  ~CWTLTreeListView() override;
  // Columns: texts and alignments; width -1 keeps the list's default.
  void SetColumns(const std::vector<std::u16string>& texts, const std::vector<Qt::Alignment>& alignments,
                  const std::vector<int>& widths);
  TreeListNode* AddRoot(TreeListItemData* data);
  TreeListNode* AddChild(TreeListNode* parent, TreeListItemData* data, bool show);
  void Expand(TreeListNode* node, int row);
  void Collapse(TreeListNode* node, int row);
  void Clear();
  int RowOf(TreeListNode* node) const;
  TreeListNode* NodeOfRow(int row) const;
  bool IsRoot(TreeListNode* node) const;
  int RowCount() const;
  int SelectedRow() const;
  const std::vector<TreeListNode*>& roots() const { return roots_; }
  QStandardItemModel* model() const { return model_; }
  // The plus/minus box of a row of this level.
  static QRect BoxRect(const QRect& row, int level, int iconW, int iconH);
  // The check-box style: each row shows its data's check mark, which a press on it toggles.
  void SetCheckBoxes(bool on);
  bool checkBoxes() const { return checkBoxes_; }
  // Where a row of this level shows its check mark.
  static QRect CheckRect(const QRect& row, int level, int iconW, int iconH);
  // The text as drawn in width: cut to 259 characters, then trimmed with "..." when too wide.
  static QString TrimmedText(const QString& text, const QFontMetrics& fm, int width);
  // The width a column needs to show the text of each of its rows whole.
  int WholeTextWidth(int column) const;
  // The row height of the list's font: 2 x (height + leading) - 8.
  static int RowHeight(const QFontMetrics& fm);
  static constexpr int kIcon = 16;

 protected:
  // Hooks, in the order of the design.
  virtual bool canClick(const QModelIndex&) { return true; }
  virtual void onClick(Qt::KeyboardModifiers, int, int, const QModelIndex&) {}
  virtual bool canExpand(TreeListNode*, int) { return true; }
  virtual void afterExpand(TreeListNode*, int) {}
  virtual bool canCollapse(TreeListNode*) { return true; }
  virtual void afterCollapse(TreeListNode*) {}
  virtual TreeListItemData* copyItemData(const TreeListItemData*) { return nullptr; }
  virtual QIcon imageOf(TreeListNode* node);
  virtual QColor selectionColour() const;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  friend class TreeListDelegate;
  void insert_row(int row, TreeListNode* node);
  int shown_subtree_end(TreeListNode* node) const;
  void insert_children(TreeListNode* node, int& row);
  void free_node(TreeListNode* node);
  void renumber();

  QStandardItemModel* model_;
  std::vector<TreeListNode*> roots_;
  bool checkBoxes_ = false;
};
// Icons of paths as the file manager shows them (of the extension when the file is missing).
QIcon SmallIconOf(const std::u16string& windowsPath);

// ---- The mapped-drives list and the frame window ------------------------------------------------------
// What the windows' commands ask of the manager; tests put fakes here.
struct MountCalls {
  std::function<void(std::vector<std::u16string> files, WCHAR letter, std::u16string folder, bool folderMount)> newDrive;
  std::function<void(NQVCore::IQVCoreInterface* key, std::vector<std::u16string> files, std::u16string folder)> addToDrive;
  std::function<void(NQVCore::IQVCoreInterface* key)> unmountDrive;
  std::function<void(IUnknown* source, NQVCore::IQVCoreInterface* key)> removeSource;
  std::function<void()> unmountAll;
  std::function<NQVCore::IQVCoreInterface*(WCHAR letter)> findDrive;
  std::function<void(const std::u16string& path)> open;
};
MountCalls& Calls();
// Drive kind of a drive row: 1 folder mount (or an unmounted CD), 2 CD/DVD, 3 other.
int DriveKind(const ViewRow& drive);
// The context menu of the mapped list for no row, a drive row or a source row (a new popup).
HMENU MappedContextMenu(const ViewRow* row, int driveKind);
// The history list's context menu: only "Clear history" without a selection.
HMENU HistoryContextMenu(bool selection);
// The frame menu handed to the host: menu 120's first popup less the folder-to-folder items.
HMENU FrameMenu();

class CMappedList : public CWTLTreeListView, public DriveView {
 public:
  explicit CMappedList(QWidget* parent);
  ~CMappedList() override;
  void Post(std::vector<ViewRow> rows) override;
  void Fill(const std::vector<ViewRow>& rows);
  // A command of the list; false when it is not the list's.
  bool Command(UINT id);
  const ViewRow* RowData(int row) const;
  // Files dropped at a point of the viewport.
  void DropFiles(std::vector<std::u16string> files, const QPoint& at);
  // Shows a menu at a global point: through the host when it tracks menus, else here.
  std::function<bool(HMENU, const QPoint&)> trackByHost;
  void ShowContextMenu(const QPoint& global);
  void SaveWidths();

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void open_row();
  void fit_columns();
  void take_set_widths();
  void apply_widths();
  void mount_folder_to_drive();
  void mount_archives_to_folder();
  void track(HMENU menu, const QPoint& global);
  std::map<const TreeListNode*, ViewRow> rows_;
  bool saved_ = false;
  // Per column: the width given by the settings or a person, and the width last set to fit the
  // rows' text (-1: none); only the first is stored.
  int chosen_[3] = {};
  int fitted_[3] = {-1, -1, -1};
  bool clamped_ = false;
};

class HistoryModel;
// The history of unmapped files: a virtual list over the history, live as it changes.
class CHistoryListView : public QTreeView {
 public:
  explicit CHistoryListView(QWidget* parent);
  ~CHistoryListView() override;
  // Takes the history's entries now (changes also arrive by themselves, queued).
  void Reload();
  bool Command(UINT id);
  std::vector<int> SelectedRows() const;
  std::function<void()> showMapped;
  void OpenEntry(int row);

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  HistoryModel* model_;
  int registration_ = 0;
};

class CExportedFrameWnd : public QWidget {
 public:
  explicit CExportedFrameWnd(QWidget* parent);
  ~CExportedFrameWnd() override;
  bool Command(UINT id);
  void ShowHistory(bool on);
  bool historyShown() const { return showHistory_; }
  CMappedList* mapped() const { return mapped_; }
  CHistoryListView* history() const { return history_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  CMappedList* mapped_;
  CHistoryListView* history_;
  QFrame* separator_;
  QPushButton* buttons_[3];
  bool showHistory_ = false;
};
void ChangeQvtPassword(QWidget* owner);
// Live mapped lists of the process.
int LiveListCount();
// Menu resource 120's first popup, as the frame menu and the context menu take it.
HMENU LoadMountMenu();
HMENU LoadHistoryMenu();
HINSTANCE PluginModule();

// ---- Mount settings (template 120) ----------------------------------------------------------------------
// The page (page = true: exit question and Explorer option only) or the complete child dialog.
class CMountSettings : public QWidget {
 public:
  CMountSettings(QWidget* parent, bool page);
  // Writes what changed (the host's apply).
  void Apply();

 private:
  bool page_;
  QButtonGroup *archive_, *original_, *exit_;
  QCheckBox *savePassword_, *openNew_;
  QLineEdit* folder_;
  int howTo_ = 2, savePw_ = 1;
  std::u16string appData_;
};
// The host's options-sheet page "Map Setting".
ui::PropSheetPage* NewMountSheetPage();
// The complete dialog as a child of parent, saving on the host's apply request; null without parent.
HWND NewMountSheetDialog(HWND parent);
// Creates a file named "QuorvelTestFileN.txt" (the first free N) that deletes itself; false when
// the folder is not writable.
bool WritableFolderTest(const std::u16string& folder, std::u16string* usedName);

// ---- The window prompter ------------------------------------------------------------------------------
MountPrompter& WindowPrompterInstance();
// The folder picker: a folder with a trailing backslash; false when cancelled or not a folder.
bool PickFolder(QWidget* owner, const std::u16string& start, std::u16string* folder);

}  // namespace calvoro
