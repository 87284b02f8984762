// CQVCoreCallback: the core's and the modules' way back into the plug-in for one request.
#pragma once

#include "calvoro.h"

#include <set>

namespace calvoro {

struct SourceRecord {
  bool asked = false;
  std::u16string path;
  std::u16string password;
};

// What a write-back handed over came to: its report (0 written, 1 failed), the system's error of
// a failed one, and the name the new archive was kept under when the old one could not be replaced.
struct WritebackOutcome {
  bool reported = false;
  LONG kind = 0;
  DWORD error = 0;
  std::u16string keptAs;
  std::u16string keptForLater;  // a failed save's new archive, kept for the next start
};

struct CallbackParams {
  int folderMount = 0;
  uint64_t blankSize = 0;
  int noWriteBack = 0;
  int formatCode = 0;
  int partition = -1;
  ComPtr<CMoreParameter> moreParameters;
};

class CQVCoreCallback final : public NQVCore::IQVCoreBaseCallback,
                              public NQVCore::IQVCoreResultCallback,
                              public NQVModule::IQVArchiveFastExtractCallback,
                              public NQVModule::IQVArchiveBaseCallback,
                              public NQVModule::IQVArchiveExtractCallback,
                              public NQVModule::IQVArchivePasswordCallback,
                              public NQVModule::IQVModuleWritebackCallback,
                              public NQVModule::IQVArchiveGetVdiFileCallback,
                              public NQVModule::IQVArchiveQncCreateCallback,
                              public NQVModule::IQVModuleMemCacheCallback,
                              public NQVModule::IQVModuleQuzWritebackCallback,
                              public NQVModule::IQVQvtGenerationCallback,
                              public NQVModule::IQVModuleQuzKeepCallback,
                              public jx::ObjectBase {
 public:
  explicit CQVCoreCallback(const CallbackParams& p);
  ~CQVCoreCallback() override;
  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IQVCoreBaseCallback
  HRESULT GetMountInfo(LONG* folderMount, WCHAR* driveLetter, LONG* deviceType, BSTR* label, LONG* readOnly) override;
  // IQVCoreResultCallback
  HRESULT OnArchiveComment(const void* comment, ULONG bytes) override;
  HRESULT OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG cookie) override;
  // IQVArchiveFastExtractCallback
  HRESULT Reserved() override { return S_OK; }
  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG total) override;
  HRESULT SetCompleted(const ULONGLONG* completed) override;
  HRESULT SetError(HRESULT code) override;
  // IQVArchiveExtractCallback
  HRESULT PrepareItem(ULONG, LONG) override { return S_OK; }
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override;
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown* source, BSTR* password) override;
  // IQVModuleWritebackCallback
  HRESULT SelectPartition(const NQVModule::PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) override;
  HRESULT GetReadOnly(LONG* readOnly) override;
  HRESULT WarnReadOnly() override;
  // IQVArchiveGetVdiFileCallback
  HRESULT WarnVdiSnapshot() override;
  HRESULT GetPrimaryVdiFile(WCHAR* path, LONG chars) override;
  // IQVArchiveQncCreateCallback
  HRESULT GetCacheFileName(WCHAR* buffer, LONG chars, LONG* mode) override;
  // IQVModuleMemCacheCallback
  HRESULT GetMemCacheSize(ULONGLONG* bytes) override;
  // IQVModuleQuzWritebackCallback
  HRESULT AskSaveOnUnmount(IUnknown* source, LONG* save) override;
  HRESULT ReportSaveResult(IUnknown* source, LONG type) override;
  HRESULT OnFileReplaced(IUnknown* source, const WCHAR* path) override;
  HRESULT GetWritebackPassword(IUnknown* source, LONG* defined, BSTR* password) override;
  HRESULT BeginWriteback(IUnknown* source, ULONGLONG total) override;
  HRESULT SetWritebackProgress(IUnknown* source, ULONGLONG done) override;
  HRESULT SetOperationResult(IUnknown* source, LONG result) override;
  // IQVQvtGenerationCallback
  HRESULT GetQvtParameters(ULONGLONG* sizeBytes, ULONG* fileSystem) override;
  // IQVModuleQuzKeepCallback
  HRESULT GetKeepPath(IUnknown* source, BSTR* path) override;
  HRESULT OnChangesKept(IUnknown* source, const WCHAR* path, HRESULT why) override;

  // The plug-in's side.
  void StartOpening(NQVCore::IQVCoreInterface* ci, const std::vector<std::u16string>& files,
                    const std::u16string& folder);
  WCHAR letter() const { return letter_.load(); }
  void setLetter(WCHAR l) { letter_.store(l); }
  bool folderMount() const { return folderMount_; }
  void setJoined() { joined_ = true; }
  void appendPending(const std::u16string& p);
  bool HasOption(const WCHAR* name) const { return more_ && more_->Has(name); }
  uint64_t blankSize() const { return blankSize_; }
  int readOnly() const { return readOnly_; }
  int formatCode() const { return formatCode_; }
  int partition() const { return partition_; }
  bool partitionAsked() const { return partitionAsked_; }
  bool opening() const { return opening_.load(); }
  // A request of the saved set: told to the batch once its open has ended, however it ended.
  void setBatch(std::shared_ptr<RemountBatch> batch);
  // Hands over the source a write-back took; it and this object are held until its report.
  void HandOverWriteback(IUnknown* source);
  void TakeBackWriteback(IUnknown* source);
  // Where the save of source handed over next fails, its changes are kept for the next start as
  // the changes of archive (nobody is left to keep them in a drive).
  void KeepWhenSaveFails(IUnknown* source, const std::u16string& archive);
  // Waits, serving the windows meanwhile, until the write-back of a source handed over reported.
  // serving false: a plain wait (the session ends; the windows may be gone with the display).
  WritebackOutcome WaitWriteback(IUnknown* source, bool serving = true);
  // The session ends during the save of these sources (source -> its archive): each that is still
  // being written finishes, and one that fails keeps its changes for the next start. Waits plainly
  // until every write-back handed over has reported; the sources whose write-back it waited for.
  std::set<IUnknown*> FinishRunningWritebacks(const std::map<IUnknown*, std::u16string>& archives);
  // Whether the last save question about source was answered with save.
  bool SaveWanted(IUnknown* source);
  // The progress window's state: an index or write-back is being shown.
  bool progressVisible() const { return progress_ && progress_->visible(); }
  void CancelProgress();
  ProgressWindow* progress() const { return progress_.get(); }

 private:
  SourceRecord* record_for(IUnknown* source, bool make);
  std::u16string name_of(IUnknown* source);
  void open_next(NQVCore::IQVCoreInterface* ci);
  void end_opening();
  void finish_batch();
  // Takes the write-backs that began and did not end off the busy count.
  void end_running_writebacks();

  std::mutex lock_;  // files, records, pending, writebacks, drive names
  // The marks that name this drive's letter on the archives it holds (win/hold.h).
  std::vector<HANDLE> driveNames_;
  uint64_t blankSize_ = 0x800000000ull;
  int readOnly_ = 1;
  int formatCode_ = 0;
  bool partitionAsked_ = false;
  HRESULT progress_result() const;
  void progress_start(const std::u16string& caption, uint64_t total, const std::u16string& path, bool indexing);

  // Without a display there is no window: the counts and the cancel are kept here alone.
  std::unique_ptr<ProgressWindow> progress_;
  std::atomic<HRESULT> progressResult_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<WCHAR> letter_{0};
  std::vector<std::u16string> files_;
  std::u16string folder_;
  std::atomic<bool> opening_{false};
  bool folderMount_ = false;
  int partition_ = -1;
  bool joined_ = false;
  bool holdsImage_ = false;  // the drive's medium is a disc or disk image
  bool reported_ = false;
  // The parent of a differencing VDI image was asked for and not given.
  std::atomic<bool> parentMissing_{false};
  // The person declined to write over the base of a VDI snapshot: the open ends without a word.
  std::atomic<bool> snapshotDeclined_{false};
  ComPtr<CMoreParameter> more_;
  std::map<IUnknown*, SourceRecord> records_;
  IUnknown* current_ = nullptr;  // the module object of files[0] while its drive is made
  std::vector<std::u16string> pending_;
  bool mediaCreated_ = false;
  std::vector<IUnknown*> writebacks_;  // sources handed to a write-back, one reference each
  int writebacksRunning_ = 0;
  std::map<IUnknown*, WritebackOutcome> outcomes_;  // of the write-backs handed over
  std::condition_variable reported_cv_;
  std::set<IUnknown*> saveWanted_;
  std::map<IUnknown*, std::u16string> keepFor_;  // source -> its archive
  NQVCore::IQVCoreInterface* requestInterface_ = nullptr;
  std::shared_ptr<RemountBatch> batch_;
};

CQVCoreCallback* NewCoreCallback(const CallbackParams& p);

}  // namespace calvoro
