// Private to JXKrnlUI: the progress window, the job objects, prompts, sheets and magic pages.
//
// Threads: every window lives on the GUI thread. An operation called there runs its modal loop
// inline; called elsewhere the whole operation runs on the GUI thread while the caller blocks.
// The job thread talks to the window through queued calls (progress, status, error lines) and
// marshalled prompts that block only the job thread.
#pragma once

#include <qvengine.h>
#include <qvkrnlui.h>
#include <win/win.h>

#include <QElapsedTimer>
#include <QPointer>

class QComboBox;
class QSocketNotifier;
class QTimer;
class QLineEdit;

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QDialog;
class QString;
class QWidget;

namespace jxkrnlui {

using namespace win;
using NQVEngine::PathItem;
using NQVKrnlUI::IQV_UICallBack;

// ---- Support ---------------------------------------------------------------------------------
// The folder of JXKrnlUI, ending in a backslash.
std::u16string OwnFolder();
// A text of the library's section, else the English default.
std::u16string Tr(const WCHAR* key, const WCHAR* english);
// A text of another section.
std::u16string TrIn(const WCHAR* section, const WCHAR* key, const WCHAR* english);
// Translates a dialog (its controls found by id) with a section.
void TranslateWidget(QWidget* w, const WCHAR* section);
// "QVQuzCore.ini" in %APPDATA%\Quorvel.
std::u16string SettingsFile();
// The system's text of an error code, without its line end.
std::u16string SystemMessage(DWORD error);
// Writes one key of the settings file (value nullptr removes it), making the file's folder on
// first use; false with the last error set when it cannot be written.
bool WriteSetting(const WCHAR* section, const WCHAR* key, const WCHAR* value);
// Tells the person that the settings file could not be written, and why.
void ReportSettingsNotSaved(QWidget* owner, DWORD error);
int ProcessorCount();
// The engine's export; nullptr when JXKrnl.dll or the export is missing. Tests may replace it.
NQVEngine::PFN_GetIQV_QuzCore BindEngine();
void SetEngineFactoryForTest(NQVEngine::PFN_GetIQV_QuzCore factory, bool replace);
// Where nobody can answer (no display, Qt's offscreen or minimal platform, no test script) a
// question is one line "PROGRAM: TEXT" on stderr and takes the answer that keeps things; true when
// it was told so (the caller then shows nothing).
bool TellNobody(const std::u16string& text);
// Tests that answer the windows themselves (no script) count as somebody.
void SetSomebodyAnswersForTest(bool somebody);
// Copies a path into a 260-character field; a longer one is refused (false, the field empty).
bool CopyPath(WCHAR* field, const std::u16string& path);
// A path field holds 259 characters: a longer path is refused with its name (never cut to
// another one); true when it was.
bool RefuseLongPath(QWidget* owner, const std::u16string& path);
// Puts a path into an editable combo box whole: its length limit is for typing only (as an
// edit's limit is), so a path the program sets is never cut to another one.
void SetPathText(QComboBox* combo, const QString& text);
void SetPathText(QLineEdit* edit, const QString& text);
std::u16string ToLower(std::u16string s);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool FileExists(const std::u16string& path);
bool IsFolder(const std::u16string& path);
// "1,234,567".

// ---- Compress set-up decisions ---------------------------------------------------------------------
// The format a path's extension names (quz 1, exe 2, 7z 5, zip 7, iso 10, without case); 1 otherwise.
int FormatOfPath(const std::u16string& path);
// The archive name the compress sheet offers.
std::u16string DefaultArchiveName(const PathItem* items, int count, uint32_t options, const std::u16string& defaultFolder);
// The target of one item of a separate-archives job.
std::u16string SeparateTarget(const std::u16string& archivePath, const std::u16string& item);

// ---- Magic pages -----------------------------------------------------------------------------------
// The page filter: false when a script or iframe loads from outside the maker's sites.
bool PageAllowed(const std::string& page);
// The maker's web sites and home page.
extern const char* const kMakerPrefixes[4];
extern const char* const kMakerHome;
uint32_t NewPageId();

// A record under construction (reference counted).
class CMyStream final : public IUnknown {
 public:
  explicit CMyStream(uint32_t pageId) : pageId_(pageId) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // Finishes the record; false when there is none.
  bool GetRecord(void** data, int* size);

  void Reserve(uint32_t entries);
  void Add(uint32_t type, const void* data, size_t size);
  void SetSize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
  }
  uint32_t Filled() const { return filled_; }

 private:
  std::atomic<ULONG> refs_{1};
  std::vector<uint8_t> block_;
  uint32_t filled_ = 0, reserved_ = 0, width_ = 0, height_ = 0, pageId_;
};

// Builds a record: the comment, mode 1 with an HTML page and its pictures and style sheets.
CMyStream* BuildSignatureRecord(const std::u16string& comment, int mode, const std::u16string& htmlFile,
                                uint32_t pageId, uint32_t width, uint32_t height);
// The resource references of a page in the order the builder stores them.
std::vector<std::string> PageReferences(const std::string& html);

NQVKrnlUI::ISignatue* NewSignatureObject();

// Magic-page settings (the tab's saved fields).
struct SignatureSettings {
  int mode = 0;
  std::u16string htmlFile;
  int width = 660, height = 368;
  std::u16string adUser;
  uint32_t pageId = 0;
};
SignatureSettings LoadSignatureSettings();
// Validation of the chosen page; a new page id is drawn in mode 1.
bool ValidateSignature(SignatureSettings* s, bool messages, QWidget* owner);

// The magic-page viewer; result 1 OK, 2 Continue, 0 not shown.
int ShowSignatureViewer(const std::u16string& location, int width, int height, int pageId, QWidget* owner);
// The viewer's geometry: window size and the page's place for a minimum size and the screen.
struct ViewerGeometry {
  int windowW, windowH, pageW, pageH, buttonX, buttonY;
};
ViewerGeometry ComputeViewerGeometry(int minW, int minH, int screenW, int screenH, int fx, int fy, int caption,
                                     int taskbar, int buttonW, int buttonH);

// ---- Progress window -------------------------------------------------------------------------------
class CJob;
class ProgressWidget;
class ErrorListDlg;

// While it lives (GUI thread), SIGINT, SIGTERM and SIGHUP call `stop` on the GUI thread instead of
// ending the program. Its end puts the program's own handlers back and hands a caught signal on
// to a handler of the program's.
class JobStopSignals {
 public:
  explicit JobStopSignals(std::function<void()> stop);
  ~JobStopSignals();
  JobStopSignals(const JobStopSignals&) = delete;
  JobStopSignals& operator=(const JobStopSignals&) = delete;
  // The signal that stopped the job, 0 for none.
  int Caught() const { return caught_; }
  // For the job thread: the signals go to the GUI thread, never to it or to threads it starts.
  static void BlockInThisThread();

 private:
  std::function<void()> stop_;
  int read_ = -1, write_ = -1, outerPipe_ = -1;
  int caught_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* watch_ = nullptr;
  bool installed_[3] = {};
  bool handedOn_ = false;
  struct sigaction old_[3] = {};
  static bool own_handler(const struct sigaction& sa);
  // Tells the program's own handler of the caught signal at once.
  void hand_on();
};

class CLiteQuzCoreUIDlg final : public NQVEngine::I_QuzCoreUI, public NQVEngine::I_QuzCoreUI2 {
 public:
  CLiteQuzCoreUIDlg();
  // IUnknown (shared by both parts)
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // I_QuzCoreUI
  int ShowProgress(int show) override;
  int MessageBox(const WCHAR* text, const WCHAR* textKey, const WCHAR* caption, const WCHAR* captionKey,
                 DWORD type) override;
  int ReportError(const WCHAR* name, DWORD systemError, const WCHAR* text, const WCHAR* textKey) override;
  int SetProgress(ULONGLONG itemDone, ULONGLONG itemTotal, ULONGLONG totalDone, ULONGLONG totalTotal) override;
  int SetStatusText(const WCHAR* text) override;
  int GetText(const WCHAR* defaultText, const WCHAR* key, WCHAR* out, int capacity) override;
  int SetArchiveName(const WCHAR* name) override;
  HRESULT IsCancelled() override { return result_.load(); }
  DWORD GetOptions() override { return options_; }
  int NotifyResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) override;
  int WaitIfPaused() override;
  // I_QuzCoreUI2
  int SetCompressionSizes(ULONGLONG unpackedSize, ULONGLONG packedSize) override;

  void SetCaller(IQV_UICallBack* caller) { caller_ = caller; }
  void SetJob(CJob* job) { job_ = job; }
  void SetOptions(DWORD options) { options_ = options; }
  IQV_UICallBack* Caller() const { return caller_; }
  // Runs the window modally on the GUI thread; the job runs on a thread of its own.
  void Run();
  // Runs fn on the GUI thread with the window as owner, the one-second timer stopped; once the
  // job is broken off it answers `declined` without showing anything.
  int Prompt(int declined, const std::function<int(QWidget* owner)>& fn);
  bool HasErrorList() const { return errorListMade_; }
  // The job ended by itself, but items of it failed (each in the error list).
  bool ItemsFailed() const { return itemsFailed_; }
  bool Cancelled() const { return cancelled_; }

  // Job thread: breaks the job off as Cancel does; it stops at its next check.
  void BreakOff();
  // GUI thread, from the widget.
  void End(int id);
  // Cancel's effect on the job alone: it stops at its next check, and nothing it waits for holds it.
  void stop_job();
  void TogglePause();
  void Tick();
  void Background();
  void Restore();
  void AddErrorLine(const std::u16string& line);
  QWidget* Widget() const;

  // For tests.
  int ItemPercent() const { return itemPercent_; }
  int TotalPercent() const { return totalPercent_; }
  int RemainingSeconds() const { return remaining_; }
  void SetElapsedForTest(int s) { elapsed_ = s; }
  std::u16string PauseEventName() const { return pauseName_; }
  std::u16string Title() const;
  QString RatioText() const;

 private:
  ~CLiteQuzCoreUIDlg();
  void job_thread();
  void post(std::function<void()> fn);
  // Posts a change of what the window shows, paced (GUI-thread timers of its own).
  void post_paced(QElapsedTimer* shown, std::function<void()> fn);
  void update_title_text(const std::u16string& title);
  void flush_progress();

  std::atomic<ULONG> refs_{1};
  CJob* job_ = nullptr;
  IQV_UICallBack* caller_ = nullptr;
  QPointer<ProgressWidget> widget_;
  ErrorListDlg* errors_ = nullptr;
  std::atomic<bool> errorListMade_{false}, errorListVisible_{false};
  HANDLE pause_ = nullptr, closed_ = nullptr;
  std::u16string pauseName_;
  std::thread thread_;
  std::atomic<HRESULT> result_{0};
  std::atomic<bool> cancelled_{false}, ended_{false}, itemsFailed_{false};
  std::atomic<DWORD> options_{0};
  mutable std::mutex lock_;
  std::u16string title_, archiveName_;
  std::atomic<int> itemPercent_{0}, totalPercent_{0}, elapsed_{0}, remaining_{-1};
  std::atomic<ULONGLONG> totalDone_{0}, unpacked_{0}, packed_{0};
  std::atomic<bool> paused_{false}, background_{false}, progressQueued_{false};
  std::u16string status_;
  bool statusQueued_ = false;
  // When the status and the bars last showed a change (GUI thread only).
  QElapsedTimer statusShown_, barsShown_;
  std::function<void()> quit_;
};

// ---- Job objects -------------------------------------------------------------------------------------
enum OperationKind { kOpSelected = 0, kOpArchives = 1, kOpCompress = 2, kOpUpdate = 3, kOpConvert = 4,
                     kOpRename = 5, kOpTest = 9, kOpNone = -1 };

class CJob : public NQVEngine::I_ProcessCallback {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  int Reserved3() override { return 0; }
  int GetOperationKind() override { return kind_; }
  virtual HRESULT Run(int reserved) = 0;
  void SetProgressDialog(CLiteQuzCoreUIDlg* dlg) { dlg_ = dlg; }

 protected:
  virtual ~CJob() = default;
  // Runs fn with a new engine object; E_NOTIMPL without the engine.
  HRESULT with_engine(const std::function<HRESULT(NQVEngine::IQV_QuzCore*)>& fn);
  HRESULT common_query(REFIID riid, void** object, const IID& own, void* ownPart);

  std::atomic<ULONG> refs_{1};
  CLiteQuzCoreUIDlg* dlg_ = nullptr;
  int kind_ = kOpNone;
};

// Answers of the prompts (shared by extract, test and convert).
// *declined (when given) tells a prompt that was shown and cancelled from nobody to ask.
HRESULT AskPassword(CLiteQuzCoreUIDlg* dlg, BSTR* out, bool* declined = nullptr);

class CExtractCallback : public CJob, public NQVEngine::I_QuzCoreExtractCallback {
 public:
  explicit CExtractCallback(bool test) : test_(test) { kind_ = test ? kOpTest : kOpArchives; }
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return CJob::AddRef(); }
  ULONG Release() override { return CJob::Release(); }
  HRESULT Run(int reserved) override;
  int InitJob(const PathItem* archives, const uint32_t* indices, int count, const std::u16string& destination,
              uint32_t options, const std::u16string& defaultFolder);
  // I_QuzCoreExtractCallback
  int AskOverwrite(const WCHAR* path) override;
  HRESULT GetPassword(BSTR* out) override;
  int ShowSignaturePage(const void* record, DWORD size) override;
  int GetFlag3() override;
  int IsQuietOpen() override;

  int overwriteMode = 0;
  std::u16string destination;

 private:
  bool test_;
  bool triedKnown_ = false;  // the caller's password was handed out once
  const PathItem* archives_ = nullptr;
  const uint32_t* indices_ = nullptr;
  int count_ = 0;
};

class CCompressCallback : public CJob, public NQVEngine::I_QuzCoreCompressCallback,
                          public NQVEngine::I_QuzCoreModifyArchiveCallback {
 public:
  CCompressCallback();
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return CJob::AddRef(); }
  ULONG Release() override { return CJob::Release(); }
  HRESULT Run(int reserved) override;
  // I_QuzCoreCompressCallback
  int GetArchiveFormat() override;
  const WCHAR* GetPassword() override;
  const NQVEngine::QuzSfxSettings* GetSfxSettings(NQVEngine::QuzSfxSettings* scratch) override;
  const void* GetSignaturePageData() override;
  DWORD GetSignaturePageSize() override;
  int GetCompressionLevel() override { return level; }
  ULONGLONG GetSolidBlockSize() override { return solid; }
  int GetThreadCount() override { return threads; }
  ULONGLONG GetVolumeSize() override { return volume; }
  // I_QuzCoreModifyArchiveCallback
  const WCHAR* GetArchiveFolder() override;

  // Update (0) or rename (1); -1 a compress job.
  int mode = -1;
  int format = 1;
  WCHAR password[260] = {};
  NQVEngine::QuzSfxSettings sfx{};
  CMyStream* record = nullptr;
  int level = 5;
  ULONGLONG solid = 0;
  int threads = 1;
  ULONGLONG volume = ~0ULL;
  const void* items = nullptr;
  int count = 0;
  std::u16string archivePath;
  // Update and rename.
  const uint32_t* indices = nullptr;
  int indexCount = 0;
  const PathItem* addPaths = nullptr;
  int addCount = 0;
  int keepAll = 0;
  std::u16string oldPrefix, newPrefix;

 protected:
  ~CCompressCallback() override;

 private:
  bool compressJob_ = true;
  void* recordData_ = nullptr;
  int recordSize_ = 0;
  bool recordDone_ = false;
  void finish_record();

 public:
  void SetUpdateMode(int m) {
    mode = m;
    compressJob_ = false;
    kind_ = m == 0 ? kOpUpdate : m == 1 ? kOpRename : kOpNone;
  }
};

class CConvertQuzArchiveCallback : public CJob, public NQVEngine::I_QuzCoreConvertQuzArchiveCallback {
 public:
  CConvertQuzArchiveCallback() { kind_ = kOpConvert; }
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return CJob::AddRef(); }
  ULONG Release() override { return CJob::Release(); }
  HRESULT Run(int reserved) override;
  HRESULT GetKnownPassword(BSTR* out) override;
  HRESULT GetPassword(BSTR* out) override;

  const PathItem* sources = nullptr;
  int count = 0;
};

// ---- Prompts --------------------------------------------------------------------------------------
// The password prompt (dialog 102): 1 OK, 2 Cancel.
int RunPasswordDlg(QWidget* owner, std::u16string* text);
// The replace prompt (dialog 107): the pressed button, 1032 for the close box.
int RunReplaceDlg(QWidget* owner, const std::u16string& path);
// The size and date lines of the replace prompt; false when the file cannot be read.
bool ReplaceLines(const std::u16string& path, std::u16string* size, std::u16string* date);

// The error list (dialog 108), modeless, on the GUI thread.
class ErrorListDlg {
 public:
  explicit ErrorListDlg(HANDLE closed);
  ~ErrorListDlg();
  void Add(const std::u16string& line);
  bool Visible() const;
  QDialog* Dialog() const;
  int Count() const { return count_; }

 private:
  QPointer<QDialog> dlg_;
  HANDLE closed_;
  int count_ = 0;
  bool shown_ = false;
  void close();
  void clear();
  friend class ErrorListAccess;
};

// ---- Sheets -----------------------------------------------------------------------------------------
struct CompressSheetResult {
  int format = 1;
  std::u16string archivePath;
  uint32_t options = 0;
  int level = 5, threads = 1;
  ULONGLONG solid = 0, volume = ~0ULL;
  std::u16string password;
  NQVEngine::QuzSfxSettings sfx{};
  std::u16string comment;
  SignatureSettings signature;
};
// The sheets' file dialogs: the chosen path in Windows form, empty when cancelled. Tests replace it.
extern std::function<std::u16string(QWidget*, bool save, const QString& filter, const std::u16string& start)>
    g_fileDialog;
// The compress sheet; false when not closed with OK.
bool RunCompressSheet(uint32_t options, const std::u16string& initialName, const std::u16string& singleSource,
                      CompressSheetResult* out);
// The volume size of a combo text ("700m", "CD700: 700 mb"); ~0 for no split.
ULONGLONG ParseVolumeSize(const std::u16string& text);
// The extract sheet: the destination (ending in a backslash) and the overwrite index.
bool RunExtractSheet(const std::u16string& initialFolder, std::u16string* destination, int* overwriteMode);
// The extract sheet's check of a destination.
bool ExtractPathAccepted(std::u16string* path);

}  // namespace jxkrnlui
