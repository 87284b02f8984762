// Calvoro, the mount manager plug-in: private declarations shared by its files and its tests.
//
// Threads: command lines, unmounting and views run on the GUI (main) thread; mount jobs on the
// one mount worker; each file's open, the drive's creation and the source's recording on the
// core's open thread of that file; module questions on whichever thread drives the module.
// Every access to the drive table takes MountManager's lock; no code waits on the GUI thread
// while holding it.
#pragma once

#include <jxcom.h>
#include <jxobject.h>
#include <qvcore.h>
#include <qvframe.h>
#include <qvmodule.h>
#include <win/win.h>
#include <win/window.h>
#include <win/service.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <set>
#include <vector>

namespace calvoro {

using namespace win;

// ---- Texts ----------------------------------------------------------------------------------
// The language module's text for key in section "//Calvoro", the English default without one.
std::u16string Text(const WCHAR* key, const WCHAR* english);
void BindLanguageModule();
void ReleaseLanguageModule();
// "%s"-style formatting of one wide argument.
std::u16string Format(const std::u16string& pattern, const std::u16string& arg);
// The system's message text for a code, without its trailing line break.
std::u16string SystemText(HRESULT code);
// The file name (text behind the last backslash).
std::u16string FileNameOf(const std::u16string& path);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
// One archive: the same path to the letter (Cc.zip and cc.zip are two), or one file reached by two
// paths (a link, another spelling of its folder), told by its volume and file index.
bool SameSource(const std::u16string& a, const std::u16string& b);

// ---- Prompts ----------------------------------------------------------------------------------
// Every message box and dialog of the plug-in. The windows implement the dialogs; the console
// prompter answers where no display can ask.
struct DriveChoice {
  WCHAR letter = 0;
  std::u16string folder;
  bool existingFolder = false;
};
// The index and write-back progress of one core callback. Any thread may call it; the window
// work happens on the GUI thread.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual void SetCaption(const std::u16string& caption) = 0;
  // done = 0, result = 0; the window appears at the first tick unless the work is over by then.
  virtual void Start(uint64_t total, const std::u16string& sourcePath, bool indexing) = 0;
  virtual void SetDone(uint64_t done) = 0;
  virtual void AddDone(uint64_t bytes) = 0;
  // Shows the window (unless cancelled) and moves the bar to done.
  virtual void Update() = 0;
  // 0 while running, E_ABORT once cancelled or closed.
  virtual HRESULT result() const = 0;
  virtual bool visible() const = 0;
  // As the close box: E_ABORT and hidden.
  virtual void Cancel() = 0;
  // The work ended, whole or not: hidden.
  virtual void Finish() = 0;
};
class MountPrompter {
 public:
  virtual ~MountPrompter() = default;
  // MB_* type; the IDxxx answer. Callable from any thread (the caller waits).
  virtual int Box(const std::u16string& text, const std::u16string& caption, UINT type) = 0;
  // Dialogs: false when cancelled (or nobody can answer).
  virtual bool AskPassword(const std::u16string& path, std::u16string* password) = 0;
  // A new QVT image's password; false (no password) when none is set.
  virtual bool AskNewPassword(std::u16string* password) = 0;
  virtual bool ChooseDrive(DriveChoice* choice) = 0;
  virtual bool ChoosePartition(const NQVModule::PartitionChoiceEntry* entries, int count, LONG* number, LONG* readOnly) = 0;
  virtual bool ChooseFolder(const std::u16string& root, std::u16string* folder) = 0;
  virtual bool ChooseFile(const std::u16string& title, bool save, std::u16string* path) = 0;
  // The exit prompt: choice 0 keep the drives for the next start, 1 unmount all; remember.
  virtual bool AskExit(int* choice, bool* remember) = 0;
  // An archive's magic page: show(owner) shows it modally; false when nobody can see it.
  virtual bool ShowPage(const std::function<int(HWND owner)>& show) = 0;
  // Closes the dialog a worker waits on (as Cancel), so a stopping worker can be joined.
  virtual void CancelWaiting() {}
  // The progress window of a new core callback; none where nobody can see it.
  virtual std::unique_ptr<ProgressWindow> NewProgress() { return nullptr; }
};
// The console prompter: one line on stderr, answered with what keeps things.
class ConsolePrompter final : public MountPrompter {
 public:
  int Box(const std::u16string& text, const std::u16string& caption, UINT type) override;
  bool AskPassword(const std::u16string& path, std::u16string* password) override;
  bool AskNewPassword(std::u16string* password) override;
  bool ChooseDrive(DriveChoice* choice) override;
  bool ChoosePartition(const NQVModule::PartitionChoiceEntry* entries, int count, LONG* number, LONG* readOnly) override;
  bool ChooseFolder(const std::u16string& root, std::u16string* folder) override;
  bool ChooseFile(const std::u16string& title, bool save, std::u16string* path) override;
  bool AskExit(int* choice, bool* remember) override;
  bool ShowPage(const std::function<int(HWND owner)>& show) override;
  // The answer a box of this type gets: Cancel where offered, else No, else OK.
  static int KeepingAnswer(UINT type);
  // "JextorDriver: <caption>: <text>" (no caption: "JextorDriver: <text>"), line breaks as spaces.
  static std::string BoxLine(const std::u16string& text, const std::u16string& caption);

 private:
  bool no_display(const WCHAR* caption);
};
MountPrompter& Prompter();
// Tests install their own; nullptr restores the choice by platform.
void SetPrompter(MountPrompter* prompter);
int ShowBox(const std::u16string& text, const std::u16string& caption, UINT type);

// ---- Settings ("Plug.ini" [Calvoro]) ---------------------------------------------------------
enum PlugKey {
  kMountNonInstantArchive, kDeleteNonInstantArchive, kHowToOpen, kNewDriveSize, kWriteback, kOpenNewDisk,
  kNewDiskSize, kHowToNonUnmount, kSavePassword, kHd1Width, kHd2Width, kHd3Width, kHardDiskRO, kAppData,
  kPlugKeyCount
};
// The settings folder with its trailing backslash, created when missing.
void GetSettingsFolder(WCHAR out[260]);
class CIniSettings {
 public:
  CIniSettings();
  int ReadInt(int defaultValue, int index) const;
  void WriteInt(int index, int value) const;
  std::u16string AppData() const;
  const WCHAR* path() const { return path_; }

 private:
  WCHAR path_[260];
};

// ---- Options of a request -------------------------------------------------------------------
class CMoreParameter final : public IUnknown, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void Add(const std::u16string& text) { texts_.push_back(text); }
  // A whole-text match, ignoring case.
  bool Has(const WCHAR* name) const;

 private:
  std::vector<std::u16string> texts_;
};

// ---- Mount request -----------------------------------------------------------------------------
enum MountAction : int32_t {
  MountActionMount = 0, MountActionUnmount = 1, MountActionUnmountAll = 2, MountActionRemoveImage = 3,
  MountActionInsertImage = 4
};
constexpr WCHAR kAskLetter = 0xFFFF;
struct MountRequest {
  int32_t action = MountActionMount;
  WCHAR driveLetter = 0;
  std::u16string mountFolder;
  int32_t noWriteBack = 0;
  int32_t partition = -1;
  int32_t attach = 0;
  bool folderFromFile = false;  // "-attach:" without a folder: the folder is made from the first file
  uint64_t sizeBytes = 0;
  std::vector<std::u16string> files;
  ComPtr<CMoreParameter> moreParameters;
};
void ParseMountCommandLine(MountRequest& r, const WCHAR* workDir, int argc, WCHAR** argv);
int DispatchMountRequest(MountRequest& r);
int PrepareBlankTarget(MountRequest& r);
uint64_t ParseSizeValue(const WCHAR* text);
// ".qvt" is the whole extension of the file name.
bool HasQvtExtension(const std::u16string& path);
constexpr uint64_t kBlankMin = 67108864ull, kBlankMax = 4294967296ull, kBlankDefault = 1073741824ull;

// ---- QVT creation -------------------------------------------------------------------------------
HRESULT CreateBlankQvt(const WCHAR* path, uint64_t size, int32_t formatCode);

// ---- Remote sizes ---------------------------------------------------------------------------------
// 1 with the size, 0 when unknown (also for a path that is not an http or ftp URL).
int QueryRemoteFileSize(const std::u16string& path, uint64_t* size);
int QueryHttpFileSize(const std::u16string& url, uint64_t* size);
int QueryFtpFileSize(const std::u16string& url, uint64_t* size);

// ---- Core callback -----------------------------------------------------------------------------
class CQVCoreCallback;

// ---- Drive table -------------------------------------------------------------------------------
struct MountedSource {
  ComPtr<IUnknown> source;
  std::u16string path;
  std::u16string pathInDrive;
  uint64_t size = 0;
  bool busy = false;
};
struct MountedDrive {
  ComPtr<NQVCore::IQVCoreInterface> coreInterface;
  CQVCoreCallback* callback = nullptr;  // one reference
  WCHAR driveLetter = 0;
  bool unmounted = false;
  std::vector<MountedSource> sources;
};
// One row of a view: a drive (source empty) or a source below it.
struct ViewRow {
  NQVCore::IQVCoreInterface* key = nullptr;
  WCHAR letter = 0;
  bool isDrive = false;
  std::u16string text, folder;
  uint64_t size = 0;
  IUnknown* source = nullptr;   // identity only: the manager checks it is still there
  std::u16string path, inDrive;  // the source's own path and its folder inside the drive
  bool unmounted = false, folderMount = false;
};
// A registered mapped-drives list; Post is called with rows copied under the lock, after it.
class DriveView {
 public:
  virtual ~DriveView() = default;
  virtual void Post(std::vector<ViewRow> rows) = 0;
};

class MountWorker;
struct SavedDrive {
  int32_t folderMount = 0;
  WCHAR letter = 0;
  uint64_t blankSize = 0;
  int32_t readOnly = 0, formatCode = 0, partition = -1;
  std::vector<std::pair<std::u16string, std::u16string>> sources;  // path, pathInDrive
};

class MountManager {
 public:
  static MountManager& Instance();
  static MountManager* Existing();
  static void Destroy();

  std::recursive_mutex& lock() { return lock_; }
  MountWorker& worker() { return *worker_; }

  NQVCore::IQVCoreInterface* FindDrive(WCHAR letter);
  // A folder made to map an archive into ("X:\\dir\\a"): it goes again with that mount.
  void NoteMadeFolder(const std::u16string& path);
  // The folder-mounted drive whose source sits at folder on the host drive letter, and that source.
  NQVCore::IQVCoreInterface* FindFolderSource(WCHAR letter, const std::u16string& folder, IUnknown** source);
  // The letter a new drive gets: wanted when it is free, else the highest free one (0: none).
  // It stays reserved until the drive enters the table or ReleaseLetter, so drives made at the
  // same moment never share one.
  WCHAR ReserveLetter(WCHAR wanted);
  void ReleaseLetter(WCHAR letter);
  int MountNewDrive(std::vector<std::u16string> files, WCHAR letter, bool check, std::u16string folder,
                    const std::vector<std::u16string>& pathsInDrive, CQVCoreCallback* callback);
  int AddToDrive(std::vector<std::u16string> files, std::u16string folder, NQVCore::IQVCoreInterface* key);
  int SkipMountedFiles(std::vector<std::u16string>& files);
  int AddDrive(NQVCore::IQVCoreInterface* ci, CQVCoreCallback* callback, WCHAR letter);
  int AddSource(NQVCore::IQVCoreInterface* key, IUnknown* source, const std::u16string& pathInDrive,
                const std::u16string& path);
  bool HasDrive(NQVCore::IQVCoreInterface* key);
  int SourceCount(NQVCore::IQVCoreInterface* key);
  // A drive made by a folder mount (found by its folder, never by its host's letter).
  bool IsFolderMount(NQVCore::IQVCoreInterface* key);
  int RefreshViews();
  int RegisterView(DriveView* view);
  int UnregisterView(DriveView* view);
  int ViewCount();
  int DriveCount();
  std::vector<ViewRow> Rows();
  // Saved set (what a record is built from), and its remount.
  int SaveMountSet();
  // Sources of the saved set that did not come back: saved again at once, and with every later save.
  void KeepSavedRecords(const std::vector<SavedDrive>& records);
  // The set as it was before SaveMountSet: the records kept at this start, or none.
  void ForgetMountSet();
  bool HasSource(const std::u16string& path);

  // Unmounting.
  int UnmountDrive(NQVCore::IQVCoreInterface* key);
  int UnmountLetter(WCHAR letter);
  int RemoveSource(IUnknown* source, NQVCore::IQVCoreInterface* key);
  // kSourceRemoved, kSourceKept (by its module, or by a failed save that put it back),
  // kSourceFailed (shown), kSourceKeptRefused (failed, and its changes to be saved keep it).
  enum { kSourceRemoved = 0, kSourceKept = 1, kSourceFailed = 2, kSourceKeptRefused = 3 };
  int RemoveSourceKind(IUnknown* source, NQVCore::IQVCoreInterface* key);
  int RemoveSourceAtFolder(WCHAR letter, const std::u16string& folder);
  int RemoveFirstSource(WCHAR letter);
  int RemoveAllSources(NQVCore::IQVCoreInterface* key);
  int UnmountMedia(NQVCore::IQVCoreInterface* key, bool forced);
  int UnmountAll(bool forced);
  // The end of the session (a signal, the display gone): nobody can be asked, so every drive goes
  // at once and every changed Quz is saved as it is. A second call while one runs does nothing.
  int EndSession();
  // The saves an earlier end kept (its archive out of reach), each offered: Yes puts it in place,
  // No discards it, Cancel keeps it for a later start (as where nobody can be asked).
  void OfferKeptSaves();

  ~MountManager();

 private:
  MountManager();
  // Takes the drive out of the table and destroys it outside the lock.
  void destroy_drive(NQVCore::IQVCoreInterface* key);
  int unmount_drive(NQVCore::IQVCoreInterface* key);
  bool filter_sources(const std::vector<std::u16string>& files);
  void destroy_source(MountedSource& s, WCHAR letter, bool folderMount);
  static void report_save(const std::u16string& path, const struct WritebackOutcome& saved, bool changesKept);
  // Saves the changed Quz sources of a drive whose medium is gone, but those already saved.
  void save_sources(NQVCore::IQVCoreInterface* key, const std::set<IUnknown*>& saved);
  // Lets the saves under way on a drive finish (a failed one keeps its changes for the next
  // start); the sources they were of.
  std::set<IUnknown*> finish_running_saves(NQVCore::IQVCoreInterface* key);

  std::recursive_mutex lock_;
  std::map<NQVCore::IQVCoreInterface*, MountedDrive> drives_;
  std::mutex viewsLock_;  // views_, and every Post to them
  std::vector<DriveView*> views_;
  std::vector<SavedDrive> kept_;  // saved records not mounted again
  std::vector<WCHAR> reserved_;   // letters chosen for drives being made
  std::set<std::u16string> madeFolders_;  // folders made to map into, removed with their mount
  std::unique_ptr<MountWorker> worker_;
};
bool FilterSourcesInOwnDrives(const std::vector<std::u16string>& files,
                              const std::vector<std::pair<WCHAR, std::u16string>>& folderMounts,
                              const std::function<bool(WCHAR)>& isOwnDrive);
bool IsSystemFolderTarget(WCHAR letter, const std::u16string& folder);

// Process-wide counters of Part "unmounting".
extern std::atomic<int> UnmountBusyCounter;
extern std::atomic<int> ExitingCounter;
// Non-zero while the session ends: no question is asked, the answer is the one that keeps.
extern std::atomic<int> SessionEndCounter;
// Set once the session ended: what is still said (a save that was under way) goes to stderr.
extern std::atomic<bool> SessionEnded;
struct BusyScope {
  std::atomic<int>& c;
  explicit BusyScope(std::atomic<int>& counter) : c(counter) { ++c; }
  ~BusyScope() { --c; }
};

// ---- Mount worker --------------------------------------------------------------------------
struct MountJob {
  int kind = 1;  // 1 new drive, 0 add to drive, 2 a task in the mount order
  std::vector<std::u16string> files;
  std::u16string folder;
  CQVCoreCallback* callback = nullptr;          // kind 1, one reference
  NQVCore::IQVCoreInterface* drive = nullptr;   // kind 0
  WCHAR driveLetter = 0;
  bool checkMounted = true;
  std::vector<std::u16string> pathsInDrive;
  std::function<void()> task;  // kind 2
};
class MountWorker {
 public:
  using Runner = std::function<void(MountJob&)>;
  explicit MountWorker(Runner runner = {});
  ~MountWorker();
  int Start();
  bool Running() const { return thread_.joinable(); }
  int QueueNewDrive(const std::u16string& folder, CQVCoreCallback* callback, std::vector<std::u16string> files,
                    WCHAR letter, bool checkMounted, std::vector<std::u16string> pathsInDrive = {});
  int QueueAddToDrive(NQVCore::IQVCoreInterface* drive, std::vector<std::u16string> files, const std::u16string& folder);
  // Runs before every mount queued after it.
  int QueueTask(std::function<void()> task);
  void Stop();
  // Waits until the queue is empty and no job runs (tests, shutdown).
  void Drain();

 private:
  void queue(std::unique_ptr<MountJob> job);
  void run();
  static void free_job(MountJob& job);

  Runner runner_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<MountJob>> queue_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

// ---- Modules and the core -----------------------------------------------------------------------
// A JXModule object (the library already loaded in the process, else the install folder's).
HRESULT CreateModuleObject(const GUID& classId, IUnknown** out);
// Shows the code's text in a box; a detail the module gave (the part of a set that is missing)
// stands in its place. 0 when shown (E_ABORT shows nothing and counts as shown).
// file, when given, is named before a general text (none of the module's own): with several
// files, the box says which one failed.
int ShowModuleError(HRESULT code, const std::u16string& detail = {}, const std::u16string& file = {});
int ClearModuleCacheFiles();
// The install folder (the parent of "Frame") with its trailing backslash; empty when unknown.
std::u16string InstallFolder();
// The folder of the process's executable, with its trailing backslash.
std::u16string ProgramFolder();
NQVCore::IQVCore* Core();
HRESULT CoreUnitIsVirtualDrive(WCHAR letter);
void CoreUnitNotifyRemoved(WCHAR letter);

// ---- Services and the gate ---------------------------------------------------------------------
bool PrepareMountServices();
void TearDownMountServices();
int PassLoadGate();
// Library unload: the owned mutex, the language object and the shared lists go.
void UnloadPlugin();

// ---- Plug-in objects -----------------------------------------------------------------------------
int FrameViewCount();
HWND FirstWindow();
void ReleaseHostFrame(void* context);
extern QV3_Frame::HostCallback g_hostCallback;

}  // namespace calvoro

namespace calvoro {
// ---- Shared lists and history ---------------------------------------------------------------------
// Mount-point list: "X:\folder" (a network host: "\folder"); 1 done, 0 not.
int MountPointListAdd(WCHAR letter, const std::u16string& folder);
int MountPointListRemove(WCHAR letter, const std::u16string& folder);
int QvtNameListAdd(WCHAR letter, const std::u16string& path);
int QvtNameListRemove(const std::u16string& path);
void OpenSharedLists();
void CloseSharedLists();
// History of unmounted sources (most recent first, at most 21).
void HistoryAdd(const std::u16string& path);
std::vector<std::u16string> HistoryEntries();
void HistoryRemoveAt(size_t index);
void HistoryClear();
void DestroyHistory();
// Views told of every change of the history, on the changing thread; the id unregisters.
int HistoryRegisterView(std::function<void()> changed);
void HistoryUnregisterView(int id);
// Saved mount set.
int WriteMountSet(const std::vector<SavedDrive>& drives);
int LoadMountSet(std::vector<SavedDrive>* out);
void DeleteMountSet();
int RemountSavedSet(const std::vector<SavedDrive>& drives);
// The remount of one saved set: once every record's open has ended, the sources that did not come
// back are kept in the saved set for the next start, and the user is told which.
class RemountBatch {
 public:
  explicit RemountBatch(std::vector<SavedDrive> drives);
  void RecordDone();

 private:
  std::mutex lock_;
  std::vector<SavedDrive> drives_;
  size_t outstanding_;
};
}  // namespace calvoro
