// The browser's windows: the frame, the item list (folder and archive mode), the folder tree,
// the address bar, the shell namespace model they share, and the archive jobs.
//
// The parts talk through the messages of their design (QVBM_*): each part has a Send(msg, w, l)
// that handles them on the GUI thread, so a sender reads as it was designed. The frame itself
// is a layer window: WM_COMMAND and the frame's messages reach it through SendMessageW.
//
// Paths are Windows paths ("Z:\home\u"). The shell namespace is a small model of our own:
// the Desktop (xdg DESKTOP, else home) holds Home, Documents and "Computer", whose parsing name
// holds a '{' and which lists the drive table and the mounted volumes.
#pragma once

#include "browser.h"

#include <kit/datasource.h>
#include <win/file.h>
#include <win/memory.h>
#include <win/resource.h>
#include <win/string.h>
#include <qvkrnlui.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QSplitter;
class QStatusBar;
class QTableView;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class QFileSystemWatcher;
class QTimer;

namespace browser {

// ---- Messages ----------------------------------------------------------------------------
inline constexpr UINT QVBM_SETSTATUSTEXT = 0x0500;
inline constexpr UINT QVBM_SETPANES = 0x4401;
inline constexpr UINT QVBM_OPENADDRESS = 0x4402;
inline constexpr UINT QVBM_NAVIGATE = 0x1401;
inline constexpr UINT QVBM_REFRESH = 0x1402;
inline constexpr UINT QVBM_GOUP = 0x1403;
inline constexpr UINT QVBM_TREEREFRESH = 0x2404;
inline constexpr UINT QVBM_TREEGOUP = 0x2405;
inline constexpr UINT QVBM_TREEGETTEXT = 0x2406;
inline constexpr UINT QVBM_TREESHOWSELECTED = 0x2407;
inline constexpr UINT QVBM_TREEDEVICECHANGE = 0x2408;
inline constexpr UINT QVBM_ADDRSETFOLDER = 0x3400;
inline constexpr UINT QVBM_ADDRSETITEM = 0x3401;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_DELETE = 0x2E;
inline constexpr UINT VK_END = 0x23;
inline constexpr UINT VK_HOME = 0x24;

// Control ids.
inline constexpr int kIdAddress = 250, kIdTree = 41021, kIdList = 41022, kIdText = 41023;
inline constexpr int kIdRebar = 0xE800, kIdStatus = 0xE801;

// ---- Shell namespace -------------------------------------------------------------------------
// The parsing name of "Computer" (a '{' marks a virtual folder).
inline constexpr const char16_t* kComputerPath = u"::{Computer}";

namespace shellns {
std::u16string DesktopPath();
std::u16string HomePath();
std::u16string DocumentsPath();
bool IsVirtual(const std::u16string& path);
// "Computer" for the computer, else the last component ("Z:\" for a drive root).
std::u16string DisplayName(const std::u16string& path);
// Components from the Desktop: "Z:\home\u" -> {"::{Computer}", "Z:\", "Z:\home", "Z:\home\u"}
// (the Desktop itself is {}). Folders under the Desktop's own path hang under the Desktop.
std::vector<std::u16string> Ancestry(const std::u16string& path);
// Same folder: trailing backslashes ignored, exact case.
bool Equal(const std::u16string& a, const std::u16string& b);
// The parent: "Z:\a\b" -> "Z:\a\", "Z:\a" -> "Z:\"; a drive root or a path without '\' gives "".
std::u16string Parent(const std::u16string& path);
// Children of Computer: the drive roots of the drive table, then mounted volumes.
std::vector<std::u16string> ComputerChildren();
// Mount points of block-device volumes (native paths), from /proc/self/mountinfo.
std::set<std::string> MountedVolumes();
// Subfolders of a folder (virtual ones answered by the model).
std::vector<std::u16string> SubFolders(const std::u16string& path);
bool IsFolder(const std::u16string& path);
bool Exists(const std::u16string& path);
}  // namespace shellns

// The desktop's opener ("open"); with keep, the started process (nullptr when none is known).
HANDLE ShellOpen(const std::u16string& path, bool keep);
// CreateProcessW of a command line with default start-up information: the process handle
// (the thread's closed), nullptr on failure.
HANDLE StartProcess(std::u16string line);

// Attribute letters and Unix mode as folder mode shows them: "RHSA drwxr-xr-x".
std::u16string AttributeText(DWORD attributes, bool folder);

// ---- Temporary folders -------------------------------------------------------------------
// The base "Quorvel3": a 0700 folder of the user's ($XDG_RUNTIME_DIR/jextor, else the
// temporary folder); "" when it cannot be made.
std::u16string TempBaseFolder();
// A new private folder under the base (mkdtemp), "" on failure.
std::u16string NewViewFolder();
// Empties a folder; links are removed, never entered.
void DeleteFolderContents(const std::u16string& folder);
void DeleteFolder(const std::u16string& folder);
// The item path joined under base, or "" when it names anything outside ("..", ".", absolute,
// drive-prefixed components).
std::u16string JoinInside(const std::u16string& base, const std::u16string& itemPath);

// ---- Trash -------------------------------------------------------------------------------
enum class TrashResult { Trashed, NoTrash, Failed };
// Moves a file or folder, by its own bytes, to a trash of the user's that only they can read,
// with its record as the freedesktop rules write it. NoTrash: no such trash can be had for it;
// Failed: *error is the errno.
TrashResult MoveToTrash(const std::u16string& path, int* error);
// Removes a file, or a folder with what it holds (links removed, never entered); *error on failure.
bool DeletePermanently(const std::u16string& path, int* error);

// ---- Viewed copies kept at the end of a session -----------------------------------------
// A changed viewed copy the session ended on before it was put back: moved to a folder of its own
// under "<data folder>\Jextor Driver\Viewed" (the runtime folder goes with the session), with a
// record naming its archive for the next start. The kept file's path; "" when it could not move.
std::u16string KeepViewedCopy(const std::u16string& file, const std::u16string& archive);
struct KeptView {
  std::u16string archive, kept;
};
// The copies kept by earlier sessions and not yet told; their records go, the files stay.
std::vector<KeptView> TakeKeptViews();

// ---- Jobs --------------------------------------------------------------------------------
class CIExploreListCtrl;

// What the operations object asks of one job: the list's archive state when the job was made,
// so that a later job never changes the folder or the password of an earlier one.
class JobCaller final : public NQVKrnlUI::IQV_UICallBack {
 public:
  JobCaller(CIExploreListCtrl* list, const ArchiveContext& context, bool archiveMode, bool encrypted)
      : list_(list), context_(context), archiveMode_(archiveMode), encrypted_(encrypted) {}
  const WCHAR* GetArchiveFolder() override { return context_.currentFolder.c_str(); }
  // The remembered password in archive mode; none known for encrypted items: null, so that the
  // operations object asks; else null in folder mode and "" in archive mode.
  const WCHAR* GetPassword() override;
  int GetArchiveFormat() override { return context_.type; }
  int GetFlag3() override { return 0; }
  int IsQuietOpen() override { return 1; }
  int OnResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) override;

  const ArchiveContext& Context() const { return context_; }
  bool Encrypted() const { return encrypted_; }
  // The private folder a view job extracts into ("" for other jobs).
  std::u16string viewFolder;

 private:
  CIExploreListCtrl* list_;
  ArchiveContext context_;
  bool archiveMode_;
  bool encrypted_;
};

inline constexpr int kJobNotRun = -1;
// A change refused because the archive is no longer the one its items were listed from.
inline constexpr int kJobStale = -2;

struct ArchiveJob {
  enum Operation : uint32_t { Extract = 0, Compress = 1, Update = 2, Test = 3, Rename = 4 };
  uint32_t operation = 0;
  uint32_t option = 0;
  std::vector<uint32_t> indices;
  std::vector<std::u16string> paths;
  std::u16string destination;
  std::u16string defaultFolder;
  std::unique_ptr<JobCaller> caller;
  // Runs when the job may change the archive, before it does (on the job's thread).
  std::function<void()> beforeChange;
  // For a change made from a listing: the archive as listed. Another file by the job's turn
  // (another program's change, or an earlier job's) refuses the change and runs stale.
  ArchiveStamp listed;
  std::function<void()> stale;
  // Its place among the jobs that read or change archives, taken as it is started (0: not yet).
  uint64_t turn = 0;
  // What the operation answered (0: done), or kJobNotRun when it never ran.
  int outcome = 0;
  bool Changes() const { return operation == Update || operation == Rename; }
};
// Jobs reach the archives in the order they were started, whichever thread runs first: a job
// that reads waits for every change started before it, a change for every job started before
// it. A view started before a drop thus reads the archive it listed (whose item numbers it
// holds), not the one the drop writes, and the drop waits for the view's copy.
class ArchiveTurns {
 public:
  static ArchiveTurns& Get();
  uint64_t Take(bool changes);
  void Wait(uint64_t turn);
  void Leave(uint64_t turn);

 private:
  std::mutex lock_;
  std::condition_variable left_;
  std::map<uint64_t, bool> taken_;  // turns not yet left: whether the job changes archives
  uint64_t next_ = 1;
};
// Runs a job on a worker thread; done(result) is called on that thread at its end.
// Result: 1 when Extract returned non-zero, else 0.
class JobRunner {
 public:
  ~JobRunner();
  void Start(std::unique_ptr<ArchiveJob> job, std::function<void(int)> done = {});
  // Runs the job and waits for it: the GUI thread keeps serving in a local loop.
  int RunAndWait(std::unique_ptr<ArchiveJob> job);
  // Until every job and view thread has ended (serving the GUI thread meanwhile).
  void WaitAll();
  // Until every job has ended and every view that watches its file has looked at it once more
  // and found it unchanged (serving the GUI thread meanwhile).
  void WaitIdle();
  // A thread of the list's (view threads) counted like jobs.
  void StartThread(std::function<void()> fn);
  int Running() const { return running_; }

  // For view threads that watch a file: the pokes so far, read before each look at the file.
  unsigned Pokes();
  // Idle until poked by WaitIdle, stopped or the interval passed; false once stopped.
  bool WaitForChange(unsigned lookedAt, std::chrono::milliseconds interval);
  // Ends every wait for a change for good.
  void StopWatching();

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  std::condition_variable poke_;
  std::atomic<int> running_{0};
  int idle_ = 0;   // watchers waiting for a change
  int fresh_ = 0;  // of them, those that looked at their file after the last poke
  unsigned pokes_ = 0;
  bool stopped_ = false;
};
int RunJob(ArchiveJob& job);

class CIExploreTreeCtrl;
class CIExploreCombo;
class CQVBFrameWnd;

// ---- The item list -----------------------------------------------------------------------
struct FolderRow {
  std::u16string name;
  std::u16string path;  // "" for ".."
  DWORD attributes = 0;
  ULONGLONG size = 0;
  FILETIME modified{};
  bool parent = false;
  bool folder() const { return parent || (attributes & FILE_ATTRIBUTE_DIRECTORY); }
};

class ListModel;

class CIExploreListCtrl final : public kit::CMyDropTarget, public kit::IDropPreparer {
 public:
  CIExploreListCtrl(CQVBFrameWnd* frame, ListHost* host, QWidget* parent);
  ~CIExploreListCtrl() override;
  void Wire(CIExploreCombo* address, CIExploreTreeCtrl* tree) {
    address_ = address;
    tree_ = tree;
  }
  void StartUp();
  LRESULT Send(UINT msg, WPARAM wParam, LPARAM lParam);
  void Command(UINT id);

  QTableView* View() const { return view_; }
  CArchiveList& Archive() { return archive_; }
  int Mode() const { return archive_.Mode(); }
  size_t RowCount() const;
  std::u16string RowName(size_t row) const;
  std::u16string CellText(size_t row, size_t column) const;
  std::u16string HeaderText(size_t column) const;
  size_t ColumnCount() const;
  const std::u16string& FolderPath() const { return folder_; }
  // Selection (rows in ascending order).
  std::vector<size_t> SelectedRows() const;
  void SelectRows(const std::vector<size_t>& rows);
  void ClearSelection();
  bool SelectByName(const std::u16string& name);
  void OpenRow(size_t row);
  void KeyDown(UINT key);
  // Selects the row alone, makes it current and shows it.
  void MoveSelection(size_t row);
  // Label edit: false when refused.
  bool Rename(size_t row, const std::u16string& text);
  void ClickColumn(int column);
  // Opens an archive at its root, then shows archive mode.
  int OpenArchive(const std::u16string& path, int type);
  void LeaveArchive();
  // The drag-out: the data source is filled and PrepareDrop called as at a release over a
  // target that takes the files; the paths written, or none.
  std::vector<std::u16string> DragOut();
  void Drop(const std::vector<std::u16string>& files);
  using kit::CMyDropTarget::Drop;  // the drop target's own, beside the one above
  JobRunner& Jobs() { return jobs_; }
  // The rows were rebuilt outside the list (the archive session).
  void RowsChanged() { ResetModel(); }
  // A drop target of our own that takes the dragged files at once (tools and tests).
  void SetDragTarget(std::function<void(const std::vector<std::u16string>&)> target) { dragTarget_ = std::move(target); }
  const std::u16string& ViewFolder() const { return viewFolder_; }

  // A caller for a new job: the list's archive state now.
  std::unique_ptr<JobCaller> NewCaller();
  // IQV_UICallBack::OnResult of a job's caller.
  int OnResult(const JobCaller& caller, const WCHAR* path, int error, int kind);
  // CMyDropTarget
  int IsDropDisabled() override;
  void OnDrop(UINT format, HGLOBAL data) override;
  // IDropPreparer
  bool PrepareDrop(const std::vector<uint32_t>& items) override;

 private:
  friend class ListModel;
  int Navigate(const std::u16string& folder);
  int ListFolder(const std::u16string& folder);
  void ResetModel();
  // The header's arrow: the shown mode's sort column, up when ascending.
  void ShowSortIndicator();
  void ShowTotals();
  void SelectionChanged();
  void GoUp();
  void DeleteCommand();
  void ExtractOrTest(bool test);
  void Compress(uint32_t option);
  void AddCommand(bool folder);
  void DeleteFromArchive();
  void InformationCommand();
  // The desktop's properties of real files; our own box when no file manager answers.
  void ShowFileProperties(const std::vector<std::u16string>& paths);
  void CommentCommand();
  void ViewCommand(uint32_t option);
  void ViewThread(int mode, std::u16string file, std::u16string folder, ArchiveContext context, bool encrypted);
  // Asks whether the changed view is put back: declined, put back, or not put back (the copy
  // then stays where it is, and the person is told where).
  enum class ViewUpdate { Declined, PutBack, Kept };
  ViewUpdate OfferUpdate(const std::u16string& file, const ArchiveContext& context, bool encrypted);
  // The session ends before a changed copy went back: it is kept for the person, and said where.
  ViewUpdate KeepAtSessionEnd(const std::u16string& file, const std::u16string& archive);
  // Private folders this list made (views, drag-outs): removed with the list, never another's.
  void KeepFolder(const std::u16string& folder);
  void ForgetFolder(const std::u16string& folder);
  void ContextMenu(size_t row);
  void RenameRefused(const std::u16string& name);
  void StartJob(std::unique_ptr<ArchiveJob> job);
  // The list lets go of the archive when the job's turn to change it has come: a job that
  // ended meanwhile may have opened it again.
  void ReleaseOnChange(ArchiveJob& job);
  std::vector<std::u16string> SelectedFolderPaths() const;
  std::u16string FolderStatus(int part, const std::vector<size_t>& rows) const;
  void SortFolder(int column, bool ascending);
  std::u16string CellTextOf(const FolderRow& row, int column) const;
  // A folder-mode cell of a row (columns as the list shows them).
  std::u16string RowText(const FolderRow& row, int column) const;
  std::u16string FilePropertiesText(const std::u16string& path) const;
  void ArchiveChanged();
  // The archive is still the one listed; else it is read again, the person told, and false.
  bool StillListed();
  void ListedArchiveChanged();
  // A change made from the rows shown: refused at its turn when the archive changed meanwhile.
  void StartListedChange(std::unique_ptr<ArchiveJob> job);

  CQVBFrameWnd* frame_;
  ListHost* host_;
  QTableView* view_ = nullptr;
  // Context of the view's and the watcher's callbacks: the widgets are destroyed deferred, after
  // this object, so their signals must stop reaching it first.
  std::unique_ptr<QObject> receiver_;
  ListModel* model_ = nullptr;
  CArchiveList archive_;
  CIExploreCombo* address_ = nullptr;
  CIExploreTreeCtrl* tree_ = nullptr;
  std::vector<FolderRow> rows_;
  std::u16string folder_;
  int sortColumn_ = 0;
  bool destroying_ = false;
  int ascending_ = 1;
  int shownLayout_ = -1;  // mode and column count the widths were set for
  QFileSystemWatcher* watcher_ = nullptr;
  std::u16string viewFile_;
  std::u16string viewFolder_;
  uint32_t viewIndex_ = 0;
  std::mutex foldersLock_;
  std::set<std::u16string> ownFolders_;
  std::u16string dragFolder_;
  std::function<void(const std::vector<std::u16string>&)> dragTarget_;
  JobRunner jobs_;
};

// ---- Folder tree -------------------------------------------------------------------------
class CIExploreTreeCtrl {
 public:
  CIExploreTreeCtrl(QWidget* parent);
  void Wire(CIExploreListCtrl* list, CIExploreCombo* address) {
    list_ = list;
    address_ = address;
  }
  void StartUp();
  void Populate();
  bool Populated() const { return populated_; }
  LRESULT Send(UINT msg, WPARAM wParam, LPARAM lParam);
  // Navigate to a path (with or without a list refresh).
  // The list shows ITEM's folder, and the address bar says so.
  void ListItem(QTreeWidgetItem* item);
  void NavigateTo(const std::u16string& path, bool refreshList);
  void NavigateIntoChild(const std::u16string& childPath);
  void SetCurrent(const std::u16string& path);
  // The current folder: the selected item's path, else the location.
  std::u16string Current() const;
  bool CurrentIsRoot() const;
  QTreeWidget* Widget() const { return tree_; }
  // Shown in the address bar's edit field.
  void ShowInAddress(const std::u16string& path);
  QTreeWidgetItem* Find(const std::u16string& path) const;

 private:
  QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, const std::u16string& path);
  void Expand(QTreeWidgetItem* item);
  void Select(QTreeWidgetItem* item);
  QTreeWidget* tree_;
  std::unique_ptr<QObject> receiver_;  // context of the widget's callbacks, gone with this object
  CIExploreListCtrl* list_ = nullptr;
  CIExploreCombo* address_ = nullptr;
  bool populated_ = false;
  bool selecting_ = false;
  std::u16string location_;
};

// ---- Address bar -------------------------------------------------------------------------
class CIExploreCombo {
 public:
  CIExploreCombo(QWidget* parent);
  void Wire(CIExploreListCtrl* list, CIExploreTreeCtrl* tree) {
    list_ = list;
    tree_ = tree;
  }
  void StartUp(const std::u16string& current);
  LRESULT Send(UINT msg, WPARAM wParam, LPARAM lParam);
  QComboBox* Widget() const { return combo_; }
  // Sets the edit field (QVBM_ADDRSETITEM).
  void SetItem(const std::u16string& text);
  // Rebuilds the entries for a folder (QVBM_ADDRSETFOLDER).
  void SetFolder(const std::u16string& path);
  // Drives came or went: the entries under Computer are read again.
  void DrivesChanged();
  void Choose(int index);
  std::vector<std::pair<std::u16string, int>> Entries() const;

 private:
  QComboBox* combo_;
  std::unique_ptr<QObject> receiver_;  // context of the widget's callbacks, gone with this object
  CIExploreListCtrl* list_ = nullptr;
  CIExploreTreeCtrl* tree_ = nullptr;
  std::vector<std::pair<std::u16string, int>> base_;  // path, depth
  std::vector<std::pair<std::u16string, int>> shown_;
  int last_ = -1;
};

// ---- The frame ---------------------------------------------------------------------------
class CQVBFrameWnd final : public IBrowserFrame, public ListHost {
 public:
  CQVBFrameWnd();
  ~CQVBFrameWnd() override;
  // IBrowserFrame
  HWND Create(HWND parent) override;
  HWND Handle() override { return handle_; }
  bool FolderPaneShown() override { return showFolder_ != 0; }
  CArchiveList* List() override { return list_ ? &list_->Archive() : nullptr; }
  void ShowFolder(const std::u16string& folder) override {
    if (tree_) tree_->NavigateTo(folder, true);
  }
  // ListHost
  void SetPanes(int which, const std::u16string& comment) override;
  void SetAddress(const std::u16string& text) override;
  void SetStatus(int part, const std::u16string& text) override;
  HWND Window() override { return handle_; }
  bool Visible() override;

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  QWidget* Widget() const { return root_; }
  CIExploreListCtrl* ItemList() const { return list_; }
  CIExploreTreeCtrl* Tree() const { return tree_; }
  CIExploreCombo* Address() const { return address_; }
  QPlainTextEdit* TextPane() const { return text_; }
  QWidget* Container() const { return container_; }
  std::u16string StatusPart(int part) const;
  // Re-reads the drive table and the mount table and reports added and removed drives and
  // volumes (the notifier calls it).
  void CheckVolumes();
  void OpenAddress();

 private:
  void ApplyShowFolder();
  void ShowPanes(QWidget* left, QWidget* right, bool both);
  void Advance();

  QWidget* root_ = nullptr;
  HWND handle_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QWidget* container_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QStatusBar* status_ = nullptr;
  QLabel* statusParts_[2] = {};
  CIExploreListCtrl* list_ = nullptr;
  CIExploreTreeCtrl* tree_ = nullptr;
  CIExploreCombo* address_ = nullptr;
  int showFolder_ = 0;
  std::set<std::u16string> volumes_;  // Computer's children
  DWORD drives_ = 0;                  // the drive table's letters
  QTimer* mounts_ = nullptr;
  QObject* enterFilter_ = nullptr;
  std::unique_ptr<QObject> receiver_;  // context of root's callbacks: root is destroyed deferred
  int mountsFd_ = -1;
};

// The settings file of bShowFolder: %APPDATA%\Quorvel\plug.ini.
std::u16string PlugIniPath();

}  // namespace browser
