// CQVCoreCallback: drive shape, opening the request's files one after another, recording them,
// and every question a module asks while opening, mounting, unmounting and writing back.
#include "callback.h"

#include <kept.h>
#include <win/hold.h>

#include <qvsignature.h>
#include <qvwriteback.h>
#include <refusal.h>
#include <ui/ui.h>

namespace calvoro {

using namespace NQVModule;
using NQVCore::IQVCoreInterface;

CQVCoreCallback* NewCoreCallback(const CallbackParams& p) { return jx::NewObject<CQVCoreCallback>(p); }

// A nonzero folderMount makes this a folder mount. progress_ may be null, and every use checks it.
CQVCoreCallback::CQVCoreCallback(const CallbackParams& p)
    : blankSize_(p.blankSize),
      readOnly_(p.noWriteBack),
      formatCode_(p.formatCode),
      folderMount_(p.folderMount != 0),
      partition_(p.partition),
      more_(p.moreParameters) {
  progress_ = Prompter().NewProgress();
}

CQVCoreCallback::~CQVCoreCallback() {
  // A write-back that began here and never reported its end must not keep Exit blocked.
  end_running_writebacks();
  // These references were taken by HandOverWriteback.
  for (IUnknown* w : writebacks_) w->Release();
  // These are the handles NameDriveOfHeldFile returned for this drive's files.
  for (HANDLE named : driveNames_) CloseHandle(named);
  finish_batch();  // a request that never opened
}

// Clearing opening_ lets the next StartOpening run its own opening loop.
void CQVCoreCallback::end_opening() {
  opening_ = false;
  finish_batch();
}

// The batch is swapped out under the lock, so RecordDone runs at most once, and outside the lock;
// a later call finds it null.
void CQVCoreCallback::finish_batch() {
  std::shared_ptr<RemountBatch> batch;
  {
    std::lock_guard g(lock_);
    batch.swap(batch_);
  }
  if (batch) batch->RecordDone();
}

void CQVCoreCallback::setBatch(std::shared_ptr<RemountBatch> batch) {
  std::lock_guard g(lock_);
  batch_ = std::move(batch);
}

HRESULT CQVCoreCallback::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&NQVCore::IID_IQVCoreBaseCallback, static_cast<NQVCore::IQVCoreBaseCallback*>(this)},
       {&NQVCore::IID_IQVCoreResultCallback, static_cast<NQVCore::IQVCoreResultCallback*>(this)},
       {&IID_IQVArchiveFastExtractCallback, static_cast<IQVArchiveFastExtractCallback*>(this)},
       {&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
       {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
       {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
       {&IID_IQVModuleWritebackCallback, static_cast<IQVModuleWritebackCallback*>(this)},
       {&IID_IQVArchiveGetVdiFileCallback, static_cast<IQVArchiveGetVdiFileCallback*>(this)},
       {&IID_IQVArchiveQncCreateCallback, static_cast<IQVArchiveQncCreateCallback*>(this)},
       {&IID_IQVModuleMemCacheCallback, static_cast<IQVModuleMemCacheCallback*>(this)},
       {&IID_IQVModuleQuzWritebackCallback, static_cast<IQVModuleQuzWritebackCallback*>(this)},
       {&IID_IQVQvtGenerationCallback, static_cast<IQVQvtGenerationCallback*>(this)},
       {&IID_IQVModuleQuzKeepCallback, static_cast<IQVModuleQuzKeepCallback*>(this)}});
}

// ---- Opening ----------------------------------------------------------------------------------

namespace {
// Falls back to the given path when the conversion fails or needs MAX_PATH characters or more.
std::u16string long_path(const std::u16string& path) {
  if (path.empty()) return path;
  WCHAR buffer[MAX_PATH] = {};
  DWORD n = GetLongPathNameW(path.c_str(), buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::u16string(buffer) : path;
}

// Example: "disk.img" gives "disk", "a.b.c" gives "a.b", and ".hidden" and "name" come back
// unchanged.
std::u16string without_extension(const std::u16string& name) {
  size_t dot = name.rfind(u'.');
  return dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool is_folder(const std::u16string& path) {
  DWORD a = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// True only when QueryInterface returns S_OK with a non-null pointer; the ComPtr releases what it
// got.
template <class T>
bool answers(IUnknown* object, REFIID iid) {
  ComPtr<T> p;
  return object && object->QueryInterface(iid, p.put_void()) == S_OK && p;
}
}  // namespace

// The caller's reference is adopted by Attach. Files are appended under the lock, and
// compare_exchange lets only one caller run the loop. A file whose async open starts returns here;
// later files are taken by OnSourceOpened and open_next. A file that cannot start is reported,
// dropped, and the next one is tried.
void CQVCoreCallback::StartOpening(IQVCoreInterface* ci, const std::vector<std::u16string>& files,
                                   const std::u16string& folder) {
  ComPtr<IQVCoreInterface> request = ComPtr<IQVCoreInterface>::Attach(ci);
  {
    std::lock_guard g(lock_);
    for (auto& f : files) files_.push_back(long_path(f));
    folder_ = folder;
  }
  bool expected = false;
  if (!opening_.compare_exchange_strong(expected, true)) {
    // An open is under way: the new files wait for it, and its reference covers them.
    return;
  }
  for (;;) {
    std::u16string first;
    {
      std::lock_guard g(lock_);
      if (files_.empty()) break;
      first = files_.front();
    }
    // The open's thread holds its own reference; ours goes with the request once it ends.
    request->AddRef();
    requestInterface_ = request.get();
    HRESULT hr = request->OpenSourceAsync(first.c_str(), 0);
    if (hr == S_OK) {
      request->Release();
      return;
    }
    request->Release();
    ShowModuleError(hr, {}, first);
    std::lock_guard g(lock_);
    if (!files_.empty()) files_.erase(files_.begin());
  }
  end_opening();
}

// Like StartOpening's loop, without reporting. The front file stays queued until OnSourceOpened
// drops it, because record_for, GetMountInfo and SetTotal read files_.front() as the file being
// opened.
void CQVCoreCallback::open_next(IQVCoreInterface* ci) {
  for (;;) {
    std::u16string first;
    {
      std::lock_guard g(lock_);
      if (files_.empty()) break;
      first = files_.front();
    }
    if (ci->OpenSourceAsync(first.c_str(), 0) == S_OK) return;
    std::lock_guard g(lock_);
    if (!files_.empty()) files_.erase(files_.begin());
  }
  end_opening();
}

// The caller holds lock_. A new record takes the front file's path as the path of the source being
// opened.
SourceRecord* CQVCoreCallback::record_for(IUnknown* source, bool make) {
  if (!source) return nullptr;
  auto it = records_.find(source);
  if (it != records_.end()) return &it->second;
  if (!make) return nullptr;
  SourceRecord r;
  r.path = files_.empty() ? std::u16string() : files_.front();
  return &records_.emplace(source, r).first->second;
}

// A source with no record is named "Quz".
std::u16string CQVCoreCallback::name_of(IUnknown* source) {
  std::lock_guard g(lock_);
  SourceRecord* r = record_for(source, false);
  return r ? FileNameOf(r->path) : std::u16string(u"Quz");
}

void CQVCoreCallback::appendPending(const std::u16string& p) {
  std::lock_guard g(lock_);
  pending_.push_back(p);
}

// Returns 1 when no letter is free, when there is neither a file nor a current source, or when the
// current source is of no known module kind; otherwise S_OK.
HRESULT CQVCoreCallback::GetMountInfo(LONG* folderMount, WCHAR* driveLetter, LONG* deviceType, BSTR* label,
                                      LONG* readOnly) {
  WCHAR letter = letter_.load();
  // Drives of requests opened at the same moment are made at the same moment: the letter is
  // reserved with the table, never only looked for free.
  if (!folderMount_) letter = MountManager::Instance().ReserveLetter(letter == kAskLetter ? 0 : letter);
  *driveLetter = letter;
  // The reserved letter is kept for AddDrive, ReleaseLetter and the drive naming later in the
  // open.
  if (letter) letter_ = letter;
  if (!letter) {
    // Said here: the core only learns that the medium could not be made.
    if (!reported_) ShowBox(Text(u"NoFreeLetter", u"No drive letter is free: every letter from B: to Z: is in use."), u"",
                            MB_OK | MB_ICONERROR);
    reported_ = true;
    return 1;
  }
  std::u16string first, folder;
  IUnknown* current;
  {
    std::lock_guard g(lock_);
    first = files_.empty() ? std::u16string() : files_.front();
    folder = folder_;
    current = current_;
  }
  // The label is taken from the front file: a folder gives its name, an existing file its name
  // without extension. The default_label option leaves the label to the core.
  if (label && !files_.empty() && !HasOption(u"default_label")) {
    std::u16string text;
    if (is_folder(first)) text = FileNameOf(first);
    else if (!first.empty() && GetFileAttributesW(first.c_str()) != INVALID_FILE_ATTRIBUTES)
      text = without_extension(FileNameOf(first));
    if (!text.empty()) *label = SysAllocString(text.c_str());
  }
  if (folderMount_) {
    *folderMount = 1;
  } else {
    // Example: letter 'E' and folder "data" give "E:\data". A folder mount is chosen only if that
    // exists and the core reports the letter as its virtual drive.
    std::u16string inFolder = std::u16string{letter, u':', u'\\'} + folder;
    *folderMount = !folder.empty() && GetFileAttributesW(inFolder.c_str()) != INVALID_FILE_ATTRIBUTES &&
                           CoreUnitIsVirtualDrive(letter) != 0
                       ? 1
                       : 0;
  }
  if (first.empty() && !current) return 1;
  // The device type is set by the first interface the source answers, tried in order: image, disk
  // image, read buffer.
  if (answers<IQVModuleImage>(current, IID_IQVModuleImage)) {
    *deviceType = NQVCore::kDeviceOpticalImage;
    *readOnly = 1;
  } else if (answers<IQVModuleDiskImage>(current, IID_IQVModuleDiskImage)) {
    *deviceType = NQVCore::kDeviceDiskImage;
    *readOnly = 0;
  } else if (answers<IQVModuleReadBuf>(current, IID_IQVModuleReadBuf)) {
    *deviceType = NQVCore::kDeviceArchive;
    *readOnly = 0;
    // An archive whose changes cannot go back to it makes a read-only drive, said at once:
    // a drive that took changes would lose them at the unmap.
    DWORD refused = 0;
    ComPtr<IQVModuleWritebackState> state;
    if (current && current->QueryInterface(IID_IQVModuleWritebackState, state.put_void()) == S_OK && state &&
        state->GetWritebackRefusal(&refused) == S_OK && refused) {
      *readOnly = 1;
      ShowBox(Format(Text(u"ArchiveReadOnlyFmt", u"%s cannot be written, so its drive is read-only: its files can be read, "
                                                 u"not changed."),
                     ui::ReadableText(first)) +
                  u"\n" + SystemText(HRESULT_FROM_WIN32(refused)),
              u"Jextor Driver", MB_OK | MB_ICONINFORMATION);
    }
  } else {
    return 1;
  }
  return S_OK;
}

HRESULT CQVCoreCallback::OnArchiveComment(const void* comment, ULONG bytes) {
  if (!comment || bytes == 0) return S_OK;
  HMODULE library = GetModuleHandleW(u"JXKrnlUI.dll");
  // Loaded here, it stays: its windows may still have deferred work after the page closed.
  if (!library) library = LoadLibraryW((ProgramFolder() + u"JXKrnlUI.dll").c_str());
  auto entry = library ? reinterpret_cast<QVSignatureCom::PFN_SignatureQueryInterface>(GetProcAddress(library, "QueryInterface"))
                       : nullptr;
  QVSignatureCom::ISignatue* page = nullptr;
  if (!entry || entry(&QVSignatureCom::CLSID_Signature, reinterpret_cast<void**>(&page)) != S_OK || !page) return 1;
  // The open thread waits here, so the page is seen before the drive appears.
  if (page->Load(comment, bytes)) Prompter().ShowPage([page](HWND owner) { return page->Show(owner); });
  page->Release();
  return S_OK;
}

// On success, the source may go to a new drive, or it is recorded, the medium is made once, the
// drive is registered, a mount path is chosen and the source is added. Either way the front file
// is then dropped and the next one opened. On failure, the reason is told unless already said, and
// the opening continues or ends.
HRESULT CQVCoreCallback::OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG) {
  ComPtr<IQVCoreInterface> ci;
  if (coreInterface) coreInterface->QueryInterface(NQVCore::IID_IQVCoreInterface, ci.put_void());
  MountManager& m = MountManager::Instance();
  std::u16string first;
  {
    std::lock_guard g(lock_);
    first = files_.empty() ? std::u16string() : files_.front();
  }
  auto drop_first = [&] {
    std::lock_guard g(lock_);
    if (!files_.empty()) files_.erase(files_.begin());
  };
  // Asked of this open only: a later one asks again.
  const bool declined = snapshotDeclined_.exchange(false);
  if (hr == S_OK) {
    if (!ci) {
      end_opening();
      return 1;
    }
    // A success without a source skips the file and moves on.
    if (!source) {
      drop_first();
      open_next(ci.get());
      return S_OK;
    }
    // A drive holds one disc or disk: an image that follows another source, or a source that
    // follows an image, goes with the files after it to a drive of its own.
    const bool image = answers<IQVModuleImage>(source, IID_IQVModuleImage) ||
                       answers<IQVModuleDiskImage>(source, IID_IQVModuleDiskImage);
    // A split needs the medium already made here, no join, no folder mount, and the new source or
    // an earlier one being an image on a drive that already has a source. The front file and all
    // after it move to a new drive's callback queued on the worker.
    if (mediaCreated_ && !joined_ && !folderMount_ && (image || holdsImage_) && m.SourceCount(ci.get()) > 0) {
      std::vector<std::u16string> rest;
      {
        std::lock_guard g(lock_);
        rest.swap(files_);
      }
      CallbackParams p;
      p.blankSize = blankSize_;
      p.noWriteBack = readOnly_;
      p.formatCode = formatCode_;
      p.partition = partition_;
      p.moreParameters = more_;
      m.worker().QueueNewDrive(u"", NewCoreCallback(p), std::move(rest), 0, false);
      end_opening();
      return S_OK;
    }
    {
      std::lock_guard g(lock_);
      record_for(source, true);
      current_ = source;
    }
    // On failure, the reserved letter is released (for a letter mount) and every queued file is
    // dropped.
    if (!mediaCreated_) {
      HRESULT made = ci->CreateMedia();
      mediaCreated_ = true;
      if (made != S_OK) {
        if (!folderMount_) m.ReleaseLetter(letter_.load());
        if (!reported_) ShowModuleError(made);
        reported_ = true;
        {
          std::lock_guard g(lock_);
          records_.erase(source);
          files_.clear();
          current_ = nullptr;
        }
        end_opening();  // takes the lock itself
        return made;
      }
    }
    // The table is keyed by the interface that holds the medium: a source is recorded where it
    // was added, never on another drive that shares its letter (folder mounts of one host drive).
    NQVCore::IQVCoreInterface* key = ci.get();
    if (!m.HasDrive(key)) m.AddDrive(key, this, letter_.load());
    std::u16string path;
    {
      // Paths queued by appendPending come first, then folder_ for folder mounts or a given
      // folder. Otherwise, only for a drive that already has a source, a subfolder named after the
      // file is used. Example: a second file "D:\x\disk.iso" mounts at "\disk"; the first source
      // with no folder mounts at the root (empty path).
      std::lock_guard g(lock_);
      if (!pending_.empty()) {
        path = pending_.front();
        pending_.erase(pending_.begin());
      } else if (folderMount_ || !folder_.empty()) {
        path = folder_;
      } else if (key && m.SourceCount(key) > 0) {
        path = u"\\" + (is_folder(first) ? FileNameOf(first) : without_extension(FileNameOf(first)));
      }
    }
    // Example: "data\" becomes "data", then "\data".
    if (!path.empty() && path.back() == u'\\') path.pop_back();
    // Inside a drive a path starts with one backslash, as every reader of the lists expects.
    if (!path.empty() && path[0] != u'\\') path.insert(path.begin(), u'\\');
    HRESULT added = ci->AddSource(source, path.c_str());
    if (added != S_OK) {
      ShowBox(Text(u"InsFailed", u"Insert file failed") + u"! \n" + SystemText(added), u"", MB_OK | MB_ICONERROR);
      std::lock_guard g(lock_);
      records_.erase(source);
    } else {
      // The manager learns of the source only after the core accepted it. holdsImage_ makes later
      // sources split off after an image.
      m.AddSource(key, source, path, first);
      holdsImage_ = holdsImage_ || image;
      // A writer refused by the archive's hold learns which drive holds it.
      if (!folderMount_ && !is_folder(first)) {
        HANDLE named = NameDriveOfHeldFile(first.c_str(), letter_.load());
        std::lock_guard g(lock_);
        if (named != INVALID_HANDLE_VALUE) driveNames_.push_back(named);
      }
    }
    {
      std::lock_guard g(lock_);
      current_ = nullptr;
    }
    drop_first();
    open_next(ci.get());
    return S_OK;
  }
  // A bare E_FAIL: no module took the file; what it looks like names the reason. A differencing
  // image whose parent was not given lacks that, and is not damaged. A person who declined to
  // write over a snapshot's base chose the end of the open: nothing more is said.
  const bool said = reported_ || declined;
  std::u16string why;
  if (parentMissing_.exchange(false) && !said)
    why = Text(u"VdiParentMissing", u"The parent image of this differencing VDI image is missing.");
  else if (hr == E_FAIL && !said)
    why = jxmount::RefusedSourceText(first.c_str());
  if (!why.empty()) ShowBox(why, u"", MB_OK | MB_ICONERROR);
  else if (!said) ShowModuleError(hr, {}, first);
  // Cleared so the next file's faults are told again.
  reported_ = false;
  {
    std::lock_guard g(lock_);
    if (source) records_.erase(source);
    current_ = nullptr;
  }
  drop_first();
  bool more;
  {
    std::lock_guard g(lock_);
    more = !files_.empty();
  }
  // The opening goes on while the drive is joined, already holds sources, or has files left;
  // otherwise it ends. Without an interface it always ends.
  if (ci && (joined_ || m.SourceCount(ci.get()) > 0 || more)) open_next(ci.get());
  else end_opening();
  return hr;
}

// ---- Progress -------------------------------------------------------------------------------------

HRESULT CQVCoreCallback::progress_result() const {
  // The progress object's result when there is one, else progressResult_, which CancelProgress
  // sets to E_ABORT. Every progress callback returns this, so the module sees a cancel.
  return progress_ ? progress_->result() : progressResult_.load();
}

void CQVCoreCallback::CancelProgress() {
  progressResult_ = E_ABORT;
  if (progress_) progress_->Cancel();
}

void CQVCoreCallback::progress_start(const std::u16string& caption, uint64_t total, const std::u16string& path,
                                     bool indexing) {
  // Counters are reset even when there is no progress object.
  done_ = 0;
  progressResult_ = 0;
  if (!progress_) return;
  progress_->SetCaption(caption);
  progress_->Start(total, path, indexing);
}

HRESULT CQVCoreCallback::SetTotal(ULONGLONG total) {
  std::u16string path;
  {
    std::lock_guard g(lock_);
    if (!files_.empty()) path = files_.front();
  }
  progress_start(Text(u"MkIndx", u"Making index"), total, path, true);
  return progress_result();
}

// Each value is added as an increment. SetWritebackProgress, by contrast, sets an absolute count.
HRESULT CQVCoreCallback::SetCompleted(const ULONGLONG* completed) {
  if (completed) {
    done_ += *completed;
    if (progress_) {
      progress_->AddDone(*completed);
      progress_->Update();
    }
  }
  return progress_result();
}

// The description is copied before the BSTR is freed. reported_ is set only when ShowModuleError
// returns 0, so the failure path of OnSourceOpened does not tell it twice.
HRESULT CQVCoreCallback::SetError(HRESULT code) {
  // The module may set a text beside the code for the length of this call.
  ComPtr<IErrorInfo> info;
  std::u16string detail;
  BSTR text = nullptr;
  if (GetErrorInfo(0, info.put()) == S_OK && info && info->GetDescription(&text) == S_OK && text)
    detail.assign(text, SysStringLen(text));
  SysFreeString(text);
  // While a file is being opened, the fault is that file's: it is named.
  std::u16string file;
  if (opening_) {
    std::lock_guard g(lock_);
    if (!files_.empty()) file = files_.front();
  }
  if (code != 0 && ShowModuleError(code, detail, file) == 0) reported_ = true;
  return S_OK;
}

// The bytes are only counted; all of them are reported as processed.
HRESULT CQVCoreCallback::WriteData(const void*, ULONG size, ULONG* processed) {
  done_ += size;
  if (progress_) {
    progress_->AddDone(size);
    progress_->Update();
  }
  if (processed) *processed = size;
  return progress_result();
}

// ---- Questions ---------------------------------------------------------------------------------

HRESULT CQVCoreCallback::GetPassword(IUnknown* source, BSTR* password) {
  std::u16string path;
  {
    std::lock_guard g(lock_);
    SourceRecord* r = record_for(source, true);
    if (!r) return E_ABORT;
    if (r->asked) {
      if (r->password.empty()) return E_ABORT;
      *password = SysAllocString(r->password.c_str());
      return S_OK;
    }
    path = r->path;
  }
  std::u16string entered;
  if (!Prompter().AskPassword(path, &entered)) entered.clear();
  std::lock_guard g(lock_);
  SourceRecord* r = record_for(source, true);
  r->asked = true;
  r->password = entered;
  if (entered.empty()) {
    reported_ = true;
    return E_ABORT;
  }
  *password = SysAllocString(entered.c_str());
  return S_OK;
}

// A fixed partition number (0 or more) is checked against the entries the module sent, counted
// from bytes. With no fixed number, the person chooses, and may also change the read-only setting.
HRESULT CQVCoreCallback::SelectPartition(const PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) {
  partitionAsked_ = true;
  if (partition_ >= 0) {
    // A number the disk does not have is said so: the module would take it for a damaged image.
    const size_t count = entries ? bytes / sizeof(PartitionChoiceEntry) : 0;
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i) found = entries[i].partitionNumber == static_cast<ULONG>(partition_);
    if (!found) {
      ShowBox(Format(Text(u"NoPartNum", u"The disk has no partition %s."), FormatW(u"%d", partition_)), u"",
              MB_OK | MB_ICONERROR);
      reported_ = true;
      return E_ABORT;
    }
    *chosen = partition_;
    return S_OK;
  }
  LONG ro = readOnly_;
  if (!Prompter().ChoosePartition(entries, static_cast<int>(bytes / 24), chosen, &ro)) {
    reported_ = true;
    return E_ABORT;
  }
  readOnly_ = ro;
  return S_OK;
}

HRESULT CQVCoreCallback::GetReadOnly(LONG* readOnly) {
  *readOnly = readOnly_;
  return S_OK;
}

// The name comes from the manager's non-drive row with this drive's letter. BusyScope counts the
// unmount as busy while the question is open.
HRESULT CQVCoreCallback::WarnReadOnly() {
  BusyScope busy(UnmountBusyCounter);
  std::u16string name;
  if (MountManager* m = MountManager::Existing())
    for (auto& row : m->Rows())
      if (!row.isDrive && row.letter == letter_.load()) {
        name = row.text;
        break;
      }
  std::u16string q = Format(Text(u"HDIWarning", u"The modification of %s will be lost because you specified read-only property for this image file. \r\nWould you like to continue?"),
                            FileNameOf(name));
  return ShowBox(q, u"Jextor Driver", MB_YESNO | MB_ICONWARNING) == IDYES ? S_OK : E_ABORT;
}

// A decline is remembered in snapshotDeclined_, which OnSourceOpened reads to stay silent.
HRESULT CQVCoreCallback::WarnVdiSnapshot() {
  BusyScope busy(UnmountBusyCounter);
  if (ShowBox(Text(u"VdiWarning", u"To modify this vdi file will cause the upper layer snapshot does not available! Do you want to continue?"),
              Text(u"Warning", u"Warning"), MB_YESNO | MB_ICONWARNING) == IDYES)
    return S_OK;
  snapshotDeclined_ = true;
  return 1;
}

// The path must leave room for its terminator (size < chars). Any failure sets parentMissing_, so
// the open failure names the missing parent.
HRESULT CQVCoreCallback::GetPrimaryVdiFile(WCHAR* path, LONG chars) {
  std::u16string chosen;
  if (!Prompter().ChooseFile(Text(u"SelPriVdi", u"Please select the primary image file of the vdi's snapshort."), false, &chosen) ||
      chosen.empty() || static_cast<LONG>(chosen.size()) >= chars) {
    parentMissing_ = true;
    return 1;
  }
  std::copy(chosen.begin(), chosen.end(), path);
  path[chosen.size()] = 0;
  return S_OK;
}

HRESULT CQVCoreCallback::GetCacheFileName(WCHAR* buffer, LONG chars, LONG* mode) {
  // The mode is set to 2 even when no file is chosen.
  if (mode) *mode = 2;
  std::u16string chosen;
  if (!Prompter().ChooseFile(Text(u"CacheFile", u"Please input the cache file name"), true, &chosen) || chosen.empty() ||
      static_cast<LONG>(chosen.size()) >= chars)
    return 1;
  std::copy(chosen.begin(), chosen.end(), buffer);
  buffer[chosen.size()] = 0;
  return S_OK;
}

HRESULT CQVCoreCallback::GetMemCacheSize(ULONGLONG* bytes) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatusEx(&status);
  uint64_t half = status.ullAvailPhys / 2;
  *bytes = std::min<uint64_t>(std::max<uint64_t>(half, 33554432ull), 1073741824ull);
  return S_OK;
}

// ---- Write-back ----------------------------------------------------------------------------------

HRESULT CQVCoreCallback::AskSaveOnUnmount(IUnknown* source, LONG* save) {
  BusyScope busy(UnmountBusyCounter);
  if (HasOption(u"nosavemsg")) return S_OK;
  *save = 0;
  if (SessionEndCounter.load() != 0) {
    // Nobody can be asked: the changes are saved, as a person leaving would want.
    std::lock_guard g(lock_);
    saveWanted_.insert(source);
    *save = 1;
    return S_OK;
  }
  std::u16string name = name_of(source);
  if (ExitingCounter.load() != 0) {
    std::u16string q = name + u" " + Text(u"ExitUnmountPrmpt", u"is modified, if you want save the modification please unmap the Jextor Driver disk.\nYou can NOT save the modification while Jextor Driver is exitting.\r\nWould you like to exit?");
    return ShowBox(q, u"Jextor Driver", MB_YESNO | MB_ICONQUESTION) == IDYES ? S_OK : E_ABORT;
  }
  std::u16string q = name + u" " + Text(u"DoesUnmountSave", u"is modified, would you like to save the modification?");
  int answer = ShowBox(q, u"Jextor Driver", MB_YESNOCANCEL | MB_ICONQUESTION);
  {
    std::lock_guard g(lock_);
    if (answer == IDYES) saveWanted_.insert(source);
    else saveWanted_.erase(source);
  }
  switch (answer) {
    case IDYES: *save = 1; return S_OK;
    case IDNO: return S_OK;
    default: return E_ABORT;
  }
}

bool CQVCoreCallback::SaveWanted(IUnknown* source) {
  std::lock_guard g(lock_);
  return saveWanted_.count(source) != 0;
}

// The fresh outcome entry is what WaitWriteback waits on and ReportSaveResult fills.
void CQVCoreCallback::HandOverWriteback(IUnknown* source) {
  // The module lets go of everything before its report, so this object lives on for the report.
  AddRef();
  source->AddRef();
  std::lock_guard g(lock_);
  writebacks_.push_back(source);
  outcomes_[source] = WritebackOutcome();
}

// Waits until the outcome is reported or its entry is gone. A missing entry gives a default
// outcome. With serving, the GUI thread keeps serving while it waits.
WritebackOutcome CQVCoreCallback::WaitWriteback(IUnknown* source, bool serving) {
  WritebackOutcome outcome;
  auto wait = [&](const std::function<void()>& fn) {
    if (serving) ui::WaitServing(fn);
    else fn();
  };
  // The write-back's windows (progress, password) need the GUI thread this may be on.
  wait([&] {
    std::unique_lock g(lock_);
    reported_cv_.wait(g, [&] { return outcomes_.count(source) == 0 || outcomes_[source].reported; });
    auto it = outcomes_.find(source);
    if (it != outcomes_.end()) {
      outcome = it->second;
      outcomes_.erase(it);
    }
  });
  return outcome;
}

// A second call for the same source finds nothing and releases nothing, though keepFor_ is still
// cleared.
void CQVCoreCallback::TakeBackWriteback(IUnknown* source) {
  IUnknown* found = nullptr;
  {
    std::lock_guard g(lock_);
    keepFor_.erase(source);
    auto it = std::find(writebacks_.begin(), writebacks_.end(), source);
    if (it == writebacks_.end()) return;
    found = *it;
    writebacks_.erase(it);
  }
  reported_cv_.notify_all();
  found->Release();
  Release();  // the hand-over's hold on this object
}

// Running write-backs listed in archives are marked to keep their changes. The call then blocks
// until every write-back is taken back, and returns those that were running.
std::set<IUnknown*> CQVCoreCallback::FinishRunningWritebacks(const std::map<IUnknown*, std::u16string>& archives) {
  // Held: the last report may drop every other reference.
  AddRef();
  ComPtr<CQVCoreCallback> keep = ComPtr<CQVCoreCallback>::Attach(this);
  std::set<IUnknown*> running;
  std::unique_lock g(lock_);
  for (IUnknown* source : writebacks_) {
    running.insert(source);
    auto it = archives.find(source);
    if (it != archives.end()) keepFor_[source] = it->second;
  }
  // Nothing of a save needs a window: its progress is only posted to one.
  reported_cv_.wait(g, [&] { return writebacks_.empty(); });
  return running;
}

HRESULT CQVCoreCallback::ReportSaveResult(IUnknown* source, LONG kind) {
  // Read first, before any other call can change the last error.
  const DWORD error = GetLastError();  // why a write-back failed
  // Taking the write-back back below may drop the last other reference.
  AddRef();
  ComPtr<CQVCoreCallback> keep = ComPtr<CQVCoreCallback>::Attach(this);
  BusyScope busy(UnmountBusyCounter);
  std::u16string name = name_of(source);
  // Kinds 0 and 1 end the write-back. When an unmount awaits the outcome, it tells the result
  // itself, so nothing is shown here. The temp_rw option silences every message below.
  if (kind == 0 || kind == 1) {
    // The write-back is over, whatever its items said: a cancelled or failed one ends here too.
    end_running_writebacks();
    if (progress_) progress_->Finish();
    bool awaited = false;
    {
      std::lock_guard g(lock_);
      auto it = outcomes_.find(source);
      if (it != outcomes_.end()) {
        it->second.reported = true;
        it->second.kind = kind;
        it->second.error = kind == 1 ? error : 0;
        awaited = true;
      }
      if (source) keepFor_.erase(source);
    }
    reported_cv_.notify_all();
    TakeBackWriteback(source);
    // The unmount that waits for it tells the outcome, once the drive is as the outcome leaves it.
    if (awaited) return S_OK;
  }
  if (HasOption(u"temp_rw")) return S_OK;
  switch (kind) {
    case 1:
      ShowBox(Format(Text(u"SaveFailedFmt", u"Save %s modification failed."), name), u"Jextor Driver",
              MB_OK | MB_ICONQUESTION);
      return S_OK;
    case 2:
      return ShowBox(Format(Text(u"SaveFailedFmt1", u"%s cannot be modified because it has read only property or it is a partition of multivolumed archive."), name),
                     u"Jextor Driver", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES
                 ? S_OK
                 : E_ABORT;
    case 3:
      return ShowBox(Format(Text(u"WarningModified", u"%s is modified and the modification would be lost after unmap,\nWill you like to continue unmap?"), name),
                     u"Jextor Driver", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES
                 ? S_OK
                 : E_ABORT;
    default: return S_OK;
  }
}

void CQVCoreCallback::KeepWhenSaveFails(IUnknown* source, const std::u16string& archive) {
  std::lock_guard g(lock_);
  keepFor_[source] = archive;
}

// S_FALSE when no keep was asked for this source, or no keep path can be made. The string goes to
// the caller.
HRESULT CQVCoreCallback::GetKeepPath(IUnknown* source, BSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  {
    std::lock_guard g(lock_);
    if (!keepFor_.count(source)) return S_FALSE;
  }
  const std::u16string at = jxkept::NewKeptPath();
  if (at.empty()) return S_FALSE;
  *path = SysAllocString(at.c_str());
  return S_OK;
}

// The keep entry is consumed once. The awaited outcome, if any, learns what was kept.
HRESULT CQVCoreCallback::OnChangesKept(IUnknown* source, const WCHAR* path, HRESULT why) {
  std::u16string archive;
  {
    std::lock_guard g(lock_);
    auto it = keepFor_.find(source);
    if (it == keepFor_.end() || !path) return S_FALSE;
    archive = it->second;
    keepFor_.erase(it);
  }
  jxkept::KeptSave kept;
  if (!jxkept::CommitKept(path, archive, SystemText(why), &kept)) return S_FALSE;
  std::lock_guard g(lock_);
  auto it = outcomes_.find(source);
  if (it != outcomes_.end()) it->second.keptForLater = kept.kept;
  return S_OK;
}

// Only records the replacement path for an awaited outcome; it answers 1 in every case.
HRESULT CQVCoreCallback::OnFileReplaced(IUnknown* source, const WCHAR* path) {
  std::lock_guard g(lock_);
  auto it = outcomes_.find(source);
  if (it != outcomes_.end() && path) it->second.keptAs = path;
  return 1;
}

// Only a password given while opening is offered; otherwise *defined stays 0.
HRESULT CQVCoreCallback::GetWritebackPassword(IUnknown* source, LONG* defined, BSTR* password) {
  if (!defined) return E_INVALIDARG;
  *defined = 0;
  std::lock_guard g(lock_);
  SourceRecord* r = record_for(source, false);
  if (r && !r->password.empty()) {
    if (!password) return E_INVALIDARG;
    *password = SysAllocString(r->password.c_str());
    *defined = 1;
  }
  return S_OK;
}

// Both the global counter and writebacksRunning_ are raised, so end_running_writebacks can
// subtract exactly this callback's share.
HRESULT CQVCoreCallback::BeginWriteback(IUnknown* source, ULONGLONG total) {
  ++UnmountBusyCounter;
  std::u16string path;
  {
    std::lock_guard g(lock_);
    ++writebacksRunning_;
    if (SourceRecord* r = record_for(source, false)) path = r->path;
  }
  progress_start(Text(u"Wrtingback", u"Writing back"), total, path, false);
  return progress_result();
}

HRESULT CQVCoreCallback::SetWritebackProgress(IUnknown*, ULONGLONG done) {
  done_ = done;
  if (progress_) {
    progress_->SetDone(done);
    progress_->Update();
  }
  return progress_result();
}

void CQVCoreCallback::end_running_writebacks() {
  std::lock_guard g(lock_);
  UnmountBusyCounter -= writebacksRunning_;
  writebacksRunning_ = 0;
}

// Lowers both counters only while this callback has a running write-back, so it never takes back
// more than BeginWriteback added.
HRESULT CQVCoreCallback::SetOperationResult(IUnknown*, LONG) {
  std::lock_guard g(lock_);
  if (writebacksRunning_ > 0) {
    --writebacksRunning_;
    --UnmountBusyCounter;
  }
  return S_OK;
}

HRESULT CQVCoreCallback::GetQvtParameters(ULONGLONG* sizeBytes, ULONG* fileSystem) {
  *sizeBytes = blankSize_;
  *fileSystem = static_cast<ULONG>(formatCode_);
  return S_OK;
}

}  // namespace calvoro
