// jxmount: a developer command that plays the mount manager's part for one archive or one disk or
// optical image: it starts the driver service, opens the core, mounts the file through the format
// probe, prints "mounted X: <drive folder>" (an image adds its raw device file; one whose volume no
// driver reads says so in a line "jxmount: X: shows no files: ..." on stderr) and stays until
// SIGINT, SIGTERM or SIGHUP, then unmounts. An archive's changes are written back at the unmount
// where its kind allows it ("saved ARCHIVE"), unless --discard; a save that fails keeps the drive,
// and the whole new archive is also kept where the next start of JextorDriver offers it, until a
// later save succeeds or SIGINT drops the changes. Items that are read only through an
// index get it before the mount ("building the index of ARCHIVE: N%" on stderr; SIGINT or SIGTERM
// meanwhile refuses the mount). A disk image that cannot be written keeps the drive's changes in
// memory, and says so at the mount and that they are lost at the unmount; a drive whose
// file-system driver ends later says so in its "shows no files" line.
//
//   jxmount ARCHIVE|IMAGE [--letter X] [--read-only] [--password P] [--discard]
//   jxmount ARCHIVE --folder DIR [ARCHIVE --folder DIR ...] [--read-only] [--password P] [--discard]
//   jxmount --ramdisk SIZE[:FS] [--letter X] [--budget SIZE]
//   jxmount --create-qvt PATH SIZE[:FS] [--password P]
//
// Sizes are bytes, or a number with K, M or G (binary); FS is fat32 (the default), ntfs or none.
// --folder shows each archive inside an existing folder instead of a drive of its own ("mounted
// folder DIR" per pair); one folder mount serves every folder of one host letter.
// A RAM disk is mounted like an image and its contents are gone when it is unmounted;
// --create-qvt prints "created PATH <disk bytes>" and exits (no file is left on failure).
#include <jxcom.h>
#include <jxobject.h>
#include <qvcore.h>
#include <qvmodule.h>
#include <qvwriteback.h>
#include <win/error.h>
#include <win/file.h>
#include <win/hold.h>
#include <win/module.h>
#include <win/path.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>
#include <win/system.h>

#include "toolpaths.h"

#include <win/drive.h>
#include <bridge/bridge.h>
#include <driverservice.h>
#include <kept.h>
#include <refusal.h>

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace win;
using namespace NQVCore;
using namespace NQVModule;

namespace {

PFN_QueryInterface g_moduleEntry = nullptr;

// The text beside a code: the module's error texts first, else the system's.
std::string error_text(HRESULT hr) {
  std::u16string text;
  ComPtr<IQVModuleErrorLookup> lookup;
  if (g_moduleEntry && g_moduleEntry(&CLSID_QVErrorLookup, lookup.put_void()) == S_OK && lookup) {
    BSTR found = nullptr;
    BOOL warning = FALSE;
    if (lookup->GetErrorText(hr, &found, &warning) == S_OK && found) text = found;
    if (found) SysFreeString(found);
  }
  if (text.empty()) {
    WCHAR buffer[512] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr), 0, buffer, 512,
                       nullptr))
      text = buffer;
  }
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ' || text.back() == u'.'))
    text.pop_back();
  return Utf16ToUtf8(text);
}

// text: what to say beside the code, when the code's own text says less.
int fail(const std::string& what, HRESULT hr, std::string text = {}) {
  if (text.empty()) text = error_text(hr);
  if (text.empty()) std::fprintf(stderr, "jxmount: %s (0x%08X)\n", what.c_str(), static_cast<unsigned>(hr));
  else std::fprintf(stderr, "jxmount: %s (0x%08X: %s)\n", what.c_str(), static_cast<unsigned>(hr), text.c_str());
  return 1;
}


struct Options {
  std::string image;
  WCHAR letter = 0;
  bool readOnly = false;
  bool havePassword = false;
  std::u16string password;
  bool discard = false;
  // ---- RAM disks and new QVT images
  bool ramdisk = false;
  bool createQvt = false;
  ULONGLONG size = 0;
  ULONG fileSystem = 1;
  bool haveBudget = false;
  ULONGLONG budget = 0;
  // ---- Folder mounts: ARCHIVE --folder DIR pairs
  std::vector<std::pair<std::string, std::string>> folders;
};

int usage() {
  std::fprintf(stderr,
               "usage: jxmount ARCHIVE|IMAGE [--letter X] [--read-only] [--password P] [--discard]\n"
               "       jxmount ARCHIVE --folder DIR [ARCHIVE --folder DIR ...] [--read-only] [--password P] [--discard]\n"
               "       jxmount --ramdisk SIZE[:FS] [--letter X] [--budget SIZE]\n"
               "       jxmount --create-qvt PATH SIZE[:FS] [--password P]\n");
  return 2;
}

// ---- RAM disks and new QVT images: sizes, file systems and the host of a new image ----------

// "123", "64K", "512M", "2G" (binary multiples).
bool parse_size(const std::string& text, ULONGLONG* bytes) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t end = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &end, 10);
  } catch (...) {
    return false;
  }
  int shift = 0;
  if (end + 1 == text.size()) {
    char unit = static_cast<char>(toupper(static_cast<unsigned char>(text[end])));
    shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : -1;
    if (shift < 0) return false;
  } else if (end != text.size()) {
    return false;
  }
  if (shift && value > (~0ull >> shift)) return false;
  *bytes = value << shift;
  return true;
}

// SIZE[:FS] with FS fat32 (kind 1, the default), ntfs (7) or none (0).
bool parse_volume(const std::string& text, ULONGLONG* bytes, ULONG* fileSystem) {
  size_t colon = text.find(':');
  *fileSystem = 1;
  if (colon != std::string::npos) {
    std::string fs = text.substr(colon + 1);
    for (auto& c : fs) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (fs == "fat32") *fileSystem = 1;
    else if (fs == "ntfs") *fileSystem = 7;
    else if (fs == "none") *fileSystem = 0;
    else return false;
  }
  return parse_size(text.substr(0, colon), bytes) && *bytes > 0;
}

// The volume formatter makes NTFS from templates of 512 MiB times a power of two, up to 32 GiB.
bool ntfs_size(ULONGLONG bytes) {
  for (ULONGLONG size = 512ull << 20; size <= (32ull << 30); size *= 2)
    if (bytes == size) return true;
  return false;
}


// Half the available memory, at least 32 MiB, at most 1 GiB.
ULONGLONG default_memory_budget() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatusEx(&status);
  if (status.ullAvailPhys < (64ull << 20)) return 32ull << 20;
  if (status.ullAvailPhys > (2ull << 30)) return 1ull << 30;
  return status.ullAvailPhys / 2;
}

// The host of a new QVT image: its size and file system, and the password (if any).
class NewImageHost : public IQVQvtGenerationCallback, public IQVArchivePasswordCallback, public IQVArchiveBaseCallback {
 public:
  explicit NewImageHost(const Options& options) : options_(options) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVQvtGenerationCallback, static_cast<IQVQvtGenerationCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)}},
        jx::kCallbackAnswers);
  }
  ULONG AddRef() override { return 2; }  // lives on the caller's stack
  ULONG Release() override { return 1; }
  HRESULT GetQvtParameters(ULONGLONG* size, ULONG* fileSystem) override {
    *size = options_.size;
    *fileSystem = options_.fileSystem;
    return S_OK;
  }
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    if (!options_.havePassword) return E_ABORT;
    *password = SysAllocString(options_.password.c_str());
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override {
    fail("the image module reports an error", code);
    return S_OK;
  }

 private:
  const Options& options_;
};

// Creates and formats a new QVT image; CREATE_NEW leaves an existing file alone.
int create_qvt(const Options& options) {
  auto fail_create = [&](HRESULT hr) {
    return fail("cannot create " + options.image, hr);
  };
  HMODULE module = LoadLibraryW((jxtools::InstallFolder() + u"\\JXModule.dll").c_str());
  auto entry = module ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(module, "QueryInterface")) : nullptr;
  if (!entry) return fail_create(HRESULT_FROM_WIN32(GetLastError()));
  g_moduleEntry = entry;
  std::string native = options.image;
  if (native[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) native = std::string(cwd) + "/" + native;
  }
  const std::u16string path = jxtools::WinPathOf(native);
  NewImageHost host(options);  // outlives the image, which may hold it
  ComPtr<IUnknown> object;
  HRESULT hr = entry(&CLSID_QVQvtImage, object.put_void());
  if (hr != S_OK) return fail_create(hr);
  ComPtr<IQVModuleArchiveCreate> create;
  hr = object->QueryInterface(IID_IQVModuleArchiveCreate, create.put_void());
  object.reset();
  if (hr != S_OK) return fail_create(hr);
  ULONGLONG length = 0;
  {
    ComPtr<IQVModuleCallback> cb;
    hr = create->QueryInterface(IID_IQVModuleCallback, cb.put_void());
    if (hr == S_OK) hr = cb->SetCallback(static_cast<IQVQvtGenerationCallback*>(&host));
  }
  bool created = false;
  if (hr == S_OK) {
    hr = create->CreateImage(path.c_str(), CREATE_NEW);
    created = hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) && hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  if (hr == S_OK) {
    ComPtr<IQVModuleDiskIOControl> io;
    if (create->QueryInterface(IID_IQVModuleDiskIOControl, io.put_void()) == S_OK) {
      if (io->GetLengthInfo(&length, sizeof length) != S_OK) length = 0;
    }
    if (length == 0) {  // unformatted: the disk is the size in whole 512 KiB blocks
      ULONGLONG sectors = (options.size + 511) / 512, blocks = (sectors + 1023) / 1024 * 1024;
      length = (blocks <= 0xFFFFFFFFull ? blocks : sectors) * 512;
    }
  }
  create.reset();  // the image is closed before a failed one is deleted
  if (hr != S_OK) {
    // A failed format leaves the new file behind: it is not a usable image, so it goes.
    if (created) DeleteFileW(path.c_str());
    return fail_create(hr);
  }
  std::printf("created %s %llu\n", options.image.c_str(), static_cast<unsigned long long>(length));
  return 0;
}
// ---- end of RAM disks and new QVT images ----------------------------------------------------

// A reference of one's own to an object one was handed.
template <class T>
ComPtr<T> hold(T* object) {
  object->AddRef();
  return ComPtr<T>::Attach(object);
}

template <class T>
ComPtr<T> query(IUnknown* object, REFIID iid) {
  ComPtr<T> out;
  if (object->QueryInterface(iid, out.put_void()) != S_OK) out.reset();
  return out;
}

bool letter_free(WCHAR letter) {
  WCHAR name[3] = {letter, u':', 0}, target[100];
  return QueryDosDeviceW(name, target, 100) == 0;
}

// A file named on the command line as the core opens it.
std::u16string source_path(const std::string& path) {
  char* full = realpath(path.c_str(), nullptr);
  std::string native = full ? full : path;
  free(full);
  return jxtools::WinPathOf(native);
}

// The Windows path of an archive that may be gone: its folder's real path and its name.
std::u16string kept_archive_path(const std::string& path) {
  if (char* full = realpath(path.c_str(), nullptr)) {
    std::string native = full;
    free(full);
    return jxtools::WinPathOf(native);
  }
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd) absolute = std::string(cwd) + "/" + path;
    free(cwd);
  }
  const size_t slash = absolute.rfind('/');
  if (char* folder = slash == std::string::npos ? nullptr : realpath(absolute.substr(0, slash ? slash : 1).c_str(), nullptr)) {
    const std::string base = folder;
    free(folder);
    absolute = (base == "/" ? std::string() : base) + "/" + absolute.substr(slash + 1);
  }
  return jxtools::WinPathOf(absolute);
}

// Whether the file opens for writing, as the image module opens it before it falls back to
// keeping the changes in memory.
bool file_writable(const std::string& path) {
  HANDLE h = CreateFileW(source_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_WRITE_PROTECT;
  CloseHandle(h);
  return true;
}

// The mount manager's callback for one mount, with the module host callbacks it answers with
// defaults: first partition, read-write unless asked otherwise, the given password or none.
class MountCallback : public IQVCoreBaseCallback,
                      public IQVCoreResultCallback,
                      public IQVArchiveBaseCallback,
                      public IQVArchivePasswordCallback,
                      public IQVModuleWritebackCallback,
                      public IQVArchiveVmdkWarnCallback,
                      public IQVArchiveGetVdiFileCallback,
                      public IQVModuleMemCacheCallback,
                      public IQVQvtGenerationCallback,
                      public IQVArchiveFastExtractCallback,
                      public IQVArchiveOpenCallback,
                      public IQVArchiveExtractCallback,
                      public IQVModuleQuzWritebackCallback,
                      public IQVModuleQuzKeepCallback {
 public:
  explicit MountCallback(const Options& options) : options_(options), saving_(options.image) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVCoreBaseCallback, static_cast<IQVCoreBaseCallback*>(this)},
         {&IID_IQVCoreResultCallback, static_cast<IQVCoreResultCallback*>(this)},
         {&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVModuleWritebackCallback, static_cast<IQVModuleWritebackCallback*>(this)},
         {&IID_IQVArchiveVmdkWarnCallback, static_cast<IQVArchiveVmdkWarnCallback*>(this)},
         {&IID_IQVArchiveGetVdiFileCallback, static_cast<IQVArchiveGetVdiFileCallback*>(this)},
         {&IID_IQVModuleMemCacheCallback, static_cast<IQVModuleMemCacheCallback*>(this)},
         {options_.ramdisk ? &IID_IQVQvtGenerationCallback : nullptr, static_cast<IQVQvtGenerationCallback*>(this)},
         {&IID_IQVArchiveFastExtractCallback, static_cast<IQVArchiveFastExtractCallback*>(this)},
         {&IID_IQVArchiveOpenCallback, static_cast<IQVArchiveOpenCallback*>(this)},
         {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
         {&IID_IQVModuleQuzWritebackCallback, static_cast<IQVModuleQuzWritebackCallback*>(this)},
         {&IID_IQVModuleQuzKeepCallback, static_cast<IQVModuleQuzKeepCallback*>(this)}},
        jx::kCallbackAnswers);
  }
  // Lives on main's stack for the whole run.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // IQVCoreBaseCallback
  HRESULT GetMountInfo(LONG* folder, WCHAR* letter, LONG* deviceType, BSTR* label, LONG* readOnly) override {
    *folder = 0;
    *letter = options_.letter;
    *deviceType = deviceType_;
    *readOnly = options_.readOnly || writeRefused_ ? 1 : 0;
    if (deviceType_ == kDeviceArchive) *label = SysAllocString(archive_label(options_.image).c_str());
    return S_OK;
  }
  // IQVCoreResultCallback
  HRESULT OnArchiveComment(const void*, ULONG) override { return S_OK; }
  HRESULT OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG) override {
    HRESULT result = hr;
    if (hr == S_OK) {
      if (query<IUnknown>(source, IID_IQVModuleDiskImage)) deviceType_ = kDeviceDiskImage;
      else if (query<IUnknown>(source, IID_IQVModuleImage)) deviceType_ = kDeviceOpticalImage;
      else deviceType_ = kDeviceArchive;
      // An archive whose changes cannot go back to it makes a read-only drive: nothing is lost.
      if (auto state = query<IQVModuleWritebackState>(source, IID_IQVModuleWritebackState)) state->GetWritebackRefusal(&writeRefused_);
      result = add_source(coreInterface, source, deviceType_ == kDeviceArchive ? u"\\" : nullptr);
      if (result == S_OK) source_ = hold(source);
    }
    OpenFinished(result);
    return S_OK;
  }
  // Waits for the open started last; its result. SIGINT or SIGTERM meanwhile stops the index
  // building the open may be doing, and so the mount.
  HRESULT WaitOpened(const sigset_t& stop) {
    for (;;) {
      {
        std::unique_lock g(lock_);
        if (cv_.wait_for(g, std::chrono::milliseconds(100), [&] { return done_; })) {
          done_ = false;
          return result_;
        }
      }
      const timespec now = {0, 0};
      if (sigtimedwait(&stop, nullptr, &now) > 0) cancelled_ = true;
    }
  }
  bool isArchive() const { return deviceType_ == kDeviceArchive; }
  // Why the archive's changes cannot go back to it (a Win32 code), or 0.
  DWORD writeRefused() const { return writeRefused_; }
  // The opened source, kept for the write-back at the unmount (nullptr if none).
  IUnknown* source() const { return source_.get(); }
  void DropSource() { source_.reset(); }
  // The error a module reported while it opened the file (0 if none), and the text it gave
  // beside it (empty if none).
  HRESULT moduleError() const { return moduleError_; }
  const std::string& moduleErrorText() const { return moduleErrorText_; }
  // The archive the next save report names.
  void SetSaving(const std::string& archive) { saving_ = archive; }
  // Whether changes were not saved into the archive (kept for a later start, or lost); asked once.
  bool TakeLost() { return lost_.exchange(false); }
  // Waits for the write-back's report; the exit status it asks for.
  int WaitSaveReport() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return reported_; });
    reported_ = false;  // a save tried again reports anew
    return saveStatus_;
  }
  // IQVArchiveBaseCallback: the total of the items whose index is built at the open.
  HRESULT SetTotal(ULONGLONG total) override {
    indexTotal_ = total;
    indexDone_ = 0;
    shownPercent_ = -1;
    return cancelled_ ? E_ABORT : S_OK;
  }
  HRESULT SetCompleted(const ULONGLONG*) override { return cancelled_ ? E_ABORT : S_OK; }
  HRESULT SetError(HRESULT code) override {
    // The failing open ends in one line that names this code, with the text the module set
    // beside it (the part of a set that is missing).
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK) info.reset();
    if (moduleError_) return S_OK;
    moduleError_ = code;
    BSTR text = nullptr;
    if (info && info->GetDescription(&text) == S_OK && text) moduleErrorText_ = Utf16ToUtf8(std::u16string(text, SysStringLen(text)));
    SysFreeString(text);
    return S_OK;
  }
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    if (!options_.havePassword) {  // no prompt: --password or nothing
      passwordMissing_ = true;
      return E_ABORT;
    }
    *password = SysAllocString(options_.password.c_str());
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  // IQVModuleWritebackCallback
  HRESULT SelectPartition(const PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) override {
    if (bytes >= sizeof(PartitionChoiceEntry)) {
      *chosen = static_cast<LONG>(entries[0].partitionNumber);
      if (entries[0].cacheOnly) memoryOnly_ = true;
    }
    return S_OK;
  }
  HRESULT GetReadOnly(LONG* readOnly) override {
    *readOnly = options_.readOnly ? 1 : 0;
    return S_OK;
  }
  // Nobody can be asked: the changes go, and that is said.
  HRESULT WarnReadOnly() override {
    std::fprintf(stderr, "jxmount: %c: the changes are lost: %s cannot be written\n", static_cast<char>(options_.letter),
                 options_.image.c_str());
    return S_OK;
  }
  // A disk image that takes the drive's writes in memory only, as one the user may not write
  // (`fileWritable`: the image file opened for writing before the mount).
  bool memoryOnly(bool fileWritable) const {
    if (deviceType_ != kDeviceDiskImage || options_.readOnly || options_.ramdisk) return false;
    return memoryOnly_ || !fileWritable;
  }
  // IQVArchiveVmdkWarnCallback
  HRESULT WarnVmdkWrite() override { return S_OK; }
  // IQVArchiveFastExtractCallback: present, so archives open for mounting.
  HRESULT Reserved() override { return S_OK; }
  // IQVArchiveOpenCallback: index building goes on silently.
  HRESULT SetScannedItems(ULONG) override { return S_OK; }
  // IQVArchiveExtractCallback: the index building's progress, in steps of a tenth, on stderr.
  HRESULT PrepareItem(ULONG, LONG) override { return cancelled_ ? E_ABORT : S_OK; }
  HRESULT WriteData(const void*, ULONG size, ULONG* processed) override {
    if (processed) *processed = size;
    if (cancelled_) return E_ABORT;
    indexDone_ += size;
    const int percent = indexTotal_ ? static_cast<int>(std::min<ULONGLONG>(indexDone_ * 100 / indexTotal_, 100)) / 10 * 10 : 0;
    if (percent != shownPercent_) {
      shownPercent_ = percent;
      std::fprintf(stderr, "jxmount: building the index of %s: %d%%\n", options_.image.c_str(), percent);
    }
    return S_OK;
  }
  // IQVModuleQuzWritebackCallback
  HRESULT AskSaveOnUnmount(IUnknown*, LONG* save) override {
    *save = options_.discard ? 0 : 1;
    return S_OK;
  }
  HRESULT ReportSaveResult(IUnknown* source, LONG type) override {
    int status = 0;
    switch (type) {
      case 0:
        ForgetKept(source);  // the archive holds every change now
        // Saved under another name, that name alone says where the changes are.
        if (keptAs_.empty()) std::printf("saved %s\n", saving_.c_str());
        else std::printf("saved as %s: %s itself could not be replaced\n", keptAs_.c_str(), saving_.c_str());
        break;
      case 1: {
        // The write-back thread leaves why in its last error.
        const HRESULT why = HRESULT_FROM_WIN32(GetLastError());
        const std::string text = error_text(why);
        std::printf("save failed: %s\n", text.empty() ? "unknown error" : text.c_str());
        fail("save failed; the changes stay in this process: SIGTERM saves again, SIGINT drops them", why);
        status = 1;
        break;
      }
      case 2: {
        const DWORD why = GetLastError();
        const std::string text = why ? error_text(HRESULT_FROM_WIN32(why)) : std::string();
        std::printf("not saved: the archive cannot be written back%s%s\n", text.empty() ? "" : ": ", text.c_str());
        lost_ = true;  // the exit says so, kept or not
        break;
      }
      default:
        std::printf("not saved: changes to this kind of archive are not written back\n");
        break;
    }
    std::fflush(stdout);
    std::lock_guard g(lock_);
    saveStatus_ = status;
    if (type == 0 || type == 1) {  // the write-back thread's last word
      reported_ = true;
      cv_.notify_all();
    }
    return S_OK;
  }
  HRESULT OnFileReplaced(IUnknown*, const WCHAR* path) override {
    std::string native;
    if (path && !win::detail::native_path_of(path, &native)) native = Utf16ToUtf8(path);
    keptAs_ = native;
    return 1;
  }
  HRESULT GetWritebackPassword(IUnknown*, LONG* defined, BSTR* password) override {
    *defined = options_.havePassword ? 1 : 0;
    if (options_.havePassword) *password = SysAllocString(options_.password.c_str());
    return S_OK;
  }
  HRESULT BeginWriteback(IUnknown*, ULONGLONG) override { return S_OK; }
  HRESULT SetWritebackProgress(IUnknown*, ULONGLONG) override { return S_OK; }
  HRESULT SetOperationResult(IUnknown*, LONG) override { return S_OK; }
  // IQVModuleQuzKeepCallback: the new archive of a save that fails is kept where the next start
  // of JextorDriver offers it, so that a process killed before a later save loses nothing.
  HRESULT GetKeepPath(IUnknown*, BSTR* path) override {
    *path = nullptr;
    const std::u16string at = jxkept::NewKeptPath();
    if (at.empty()) return S_FALSE;
    *path = SysAllocString(at.c_str());
    return S_OK;
  }
  HRESULT OnChangesKept(IUnknown* source, const WCHAR* path, HRESULT why) override {
    jxkept::KeptSave save;
    if (!path || !jxkept::CommitKept(path, kept_archive_path(saving_), Utf8ToUtf16(error_text(why)), &save)) return S_FALSE;
    ForgetKept(source);  // an earlier one of this run holds fewer changes
    std::string native;
    if (!win::detail::native_path_of(save.kept.c_str(), &native)) native = Utf16ToUtf8(save.kept);
    std::fprintf(stderr, "jxmount: the changes are kept in %s: the next start of JextorDriver offers them\n", native.c_str());
    std::lock_guard g(keptLock_);
    kept_[source] = std::move(save);
    return S_OK;
  }
  // The kept changes of source go: saved since, or dropped on purpose.
  void ForgetKept(IUnknown* source) {
    jxkept::KeptSave save;
    {
      std::lock_guard g(keptLock_);
      auto it = kept_.find(source);
      if (it == kept_.end()) return;
      save = std::move(it->second);
      kept_.erase(it);
    }
    jxkept::Discard(save);
  }
  // IQVArchiveGetVdiFileCallback
  HRESULT WarnVdiSnapshot() override { return S_OK; }
  HRESULT GetPrimaryVdiFile(WCHAR*, LONG) override {
    parentMissing_ = true;
    return E_ABORT;
  }
  // What a failed open lacked, named for a person; empty when it lacked nothing of these.
  std::string missingText() const {
    if (parentMissing_) return "the parent image of this differencing VDI image is missing";
    if (passwordMissing_) return "it is encrypted and no password was given (--password)";
    return {};
  }
  // IQVModuleMemCacheCallback: --budget, or half the available memory within 32 MiB and 1 GiB.
  HRESULT GetMemCacheSize(ULONGLONG* bytes) override {
    *bytes = options_.haveBudget ? options_.budget : default_memory_budget();
    return S_OK;
  }
  // IQVQvtGenerationCallback: the RAM disk's size and file system.
  HRESULT GetQvtParameters(ULONGLONG* size, ULONG* fileSystem) override {
    *size = options_.size;
    *fileSystem = options_.fileSystem;
    return S_OK;
  }

 protected:
  // A new media with the source at the folder 'at' (nullptr: the whole drive).
  static HRESULT add_source(IUnknown* coreInterface, IUnknown* source, LPCWSTR at) {
    auto ci = query<IQVCoreInterface>(coreInterface, IID_IQVCoreInterface);
    HRESULT result = ci ? ci->CreateMedia() : E_NOINTERFACE;
    if (result == S_OK) result = ci->AddSource(source, at);
    return result;
  }
  // Ends the wait for the open in progress.
  void OpenFinished(HRESULT result) {
    std::lock_guard g(lock_);
    result_ = result;
    done_ = true;
    cv_.notify_all();
  }

 private:
  static std::u16string archive_label(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return Utf8ToUtf16(name);
  }

  const Options& options_;
  std::string saving_;
  std::string keptAs_;  // where a save went when the archive could not be replaced
  std::mutex keptLock_;
  std::map<IUnknown*, jxkept::KeptSave> kept_;  // the changes of a failed save, kept for a later start
  LONG deviceType_ = kDeviceDiskImage;
  DWORD writeRefused_ = 0;
  std::atomic<bool> lost_{false};
  ComPtr<IUnknown> source_;
  HRESULT moduleError_ = 0;
  std::string moduleErrorText_;
  bool memoryOnly_ = false;
  bool passwordMissing_ = false, parentMissing_ = false;
  std::atomic<bool> cancelled_{false};
  ULONGLONG indexTotal_ = 0, indexDone_ = 0;
  int shownPercent_ = -1;
  bool reported_ = false;
  int saveStatus_ = 0;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  HRESULT result_ = E_FAIL;
};

// The source decides what its changes become at the unmount: saved, discarded, or reported as
// lost. The report goes to the callback the source was opened with. A failed save (a full disk)
// loses nothing: the changes wait here, SIGTERM tries again, SIGINT drops them. The exit status.
int save_source(IUnknown* source, MountCallback& callback, const std::string& archive, const sigset_t& stop) {
  callback.SetSaving(archive);
  if (auto notify = query<IQVModuleNotify>(source, IID_IQVModuleNotify)) notify->QueryClose();
  auto writeback = query<IQVModuleQuzWriteback>(source, IID_IQVModuleQuzWriteback);
  if (!writeback || writeback->StartWriteback() != S_OK) return callback.TakeLost() ? 1 : 0;
  int status = callback.WaitSaveReport();
  for (int signal = 0; status == 1 && sigwait(&stop, &signal) == 0 && signal != SIGINT;) {
    if (writeback->StartWriteback() != S_OK) break;
    status = callback.WaitSaveReport();
  }
  if (status == 1) callback.ForgetKept(source);  // SIGINT: dropped on purpose
  return status;
}

// The save of a drive's archive while the drive stays: the archive is taken off the drive (refused
// while a file of it is open), saved, and put back when the save fails, so that the drive keeps
// every change until a save succeeds. kSaveDone: saved, or nothing to save (the archive is off
// the drive); kSaveFailed: put back; kSaveBusy: the drive is in use; kSaveLost: the archive
// cannot take the changes (off the drive; kept for a later start where that could be done).
enum SaveInPlace { kSaveDone, kSaveFailed, kSaveBusy, kSaveLost };
SaveInPlace save_in_place(IQVCoreInterface* ci, IUnknown* source, MountCallback& callback, const std::string& archive) {
  if (auto notify = query<IQVModuleNotify>(source, IID_IQVModuleNotify)) notify->QueryClose();
  if (HRESULT hr = ci->RemoveSource(source); hr != S_OK) {
    fail("unmount refused: the drive is in use", hr);
    return kSaveBusy;
  }
  callback.SetSaving(archive);
  auto writeback = query<IQVModuleQuzWriteback>(source, IID_IQVModuleQuzWriteback);
  if (!writeback || writeback->StartWriteback() != S_OK) return callback.TakeLost() ? kSaveLost : kSaveDone;
  if (callback.WaitSaveReport() == 0) return kSaveDone;
  if (HRESULT hr = ci->AddSource(source, u"\\"); hr != S_OK) {
    fail("the drive could not take its archive back; the changes stay in this process", hr);
    return kSaveDone;
  }
  detail::flush_drive_bridge();
  return kSaveFailed;
}

bool start_driver(const std::u16string& folder) {
  detail::set_admin_flag(true);  // installing the driver service is an administrator's step
  int running = 0;
  bool ok = jxsetup::QueryDriverRunning(&running) == S_OK && running;
  if (!ok) ok = jxsetup::EnsureDriverService(folder) == S_OK;
  detail::set_admin_flag(false);
  return ok;
}

// The core with the driver open, the libraries loaded from the install tree (the probe finds the
// module library by its name once it is loaded); 0, or the exit status of a failure it reported.
int open_core(const std::u16string& folder, ComPtr<IQVCore>* core) {
  HMODULE module = LoadLibraryW((folder + u"\\JXModule.dll").c_str());
  HMODULE kernel = LoadLibraryW((folder + u"\\JXKernel.dll").c_str());
  auto entry = kernel ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(kernel, "QueryInterface")) : nullptr;
  g_moduleEntry = module ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(module, "QueryInterface")) : nullptr;
  if (!module || !entry) return fail("cannot load JXModule.dll and JXKernel.dll", HRESULT_FROM_WIN32(GetLastError()));
  HRESULT hr = entry(&CLSID_QVCore, core->put_void());
  if (hr != S_OK) return fail("cannot create the core", hr);
  if ((hr = (*core)->OpenDriver()) != S_OK) {
    core->reset();
    // The driver runs in the process that started it: a running driver whose device is not here
    // is another instance's, which serves this user's drives.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      std::fprintf(stderr,
                   "jxmount: another instance (jxmount or JextorDriver) serves this user's drives: mount through "
                   "it, or end it first\n");
      return 1;
    }
    return fail("cannot open the driver", hr);
  }
  return 0;
}


// SIGINT, SIGTERM and SIGHUP (a closed terminal, as a session ends) are taken by sigwait only, on
// this thread; a reader that went away must not end a write-back half done. SIGHUP saves as
// SIGTERM does.
sigset_t take_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

int run(Options options) {
  const sigset_t stop = take_stop_signals();

  const std::u16string folder = jxtools::InstallFolder();
  if (!start_driver(folder)) return fail("cannot start the driver service", HRESULT_FROM_WIN32(GetLastError()));
  // The bridge takes away what a killed server left of its drives before a letter is chosen.
  detail::enable_drive_bridge();
  if (!options.letter) {
    for (WCHAR l = u'D'; l <= u'Y' && !options.letter; ++l)
      if (letter_free(l)) options.letter = l;
    if (!options.letter) return fail("no free drive letter", HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  } else if (!letter_free(options.letter)) {
    std::fprintf(stderr, "jxmount: drive %c: is in use\n", static_cast<char>(options.letter));
    return 1;
  }
  MountCallback callback(options);  // the core's threads call it until the core is gone
  ComPtr<IQVCore> core;
  if (int failed = open_core(folder, &core)) return failed;
  HRESULT hr;
  ComPtr<IQVCoreInterface> ci;
  core->CreateInterface(ci.put());
  ci->SetCallback(static_cast<IQVCoreBaseCallback*>(&callback));
  std::u16string source;  // a RAM disk opens with an empty path
  if (!options.ramdisk) source = source_path(options.image);
  const bool writable = options.ramdisk || options.readOnly || file_writable(options.image);
  hr = ci->OpenSourceAsync(source.c_str(), 0);
  if (hr == S_OK) hr = callback.WaitOpened(stop);
  int status = 0;
  if (hr != S_OK) {
    // A module that recognised the file and failed on it names the reason itself; a refusal
    // (S_FALSE, as for a solid RAR volume set) too.
    if (callback.moduleError() && (hr == E_FAIL || hr == E_ABORT || hr == S_FALSE)) hr = callback.moduleError();
    // A bare E_FAIL: no module took the file; what it looks like names the reason.
    std::string why = callback.missingText();
    if (why.empty() && hr == callback.moduleError()) why = callback.moduleErrorText();
    if (why.empty() && hr == E_FAIL) why = Utf16ToUtf8(jxmount::RefusedSourceText(source.c_str()));
    status = fail(options.ramdisk ? std::string("cannot mount the RAM disk") : "cannot mount " + options.image, hr, why);
    ci->UnmountMedia(1);  // a device made before the failure goes again
  } else {
    detail::flush_drive_bridge();
    if (callback.isArchive())
      std::printf("mounted %c: %s\n", static_cast<char>(options.letter), detail::drive_root_for(options.letter).c_str());
    else
      std::printf("mounted %c: %s %s\n", static_cast<char>(options.letter),
                  detail::drive_root_for(options.letter).c_str(), detail::raw_device_file_for(options.letter).c_str());
    std::fflush(stdout);
    // A drive folder without files must not pass for an empty drive, nor one whose file-system
    // driver ends later.
    detail::set_unread_volume_listener([](WCHAR letter) {
      if (const std::string unread = detail::unread_volume_text(letter); !unread.empty())
        std::fprintf(stderr, "jxmount: %s\n", unread.c_str());
    });
    if (const std::string unread = detail::unread_volume_text(options.letter); !unread.empty())
      std::fprintf(stderr, "jxmount: %s\n", unread.c_str());
    if (callback.writeRefused())
      std::fprintf(stderr, "jxmount: %c: %s cannot be written (%s): the drive is read-only\n", static_cast<char>(options.letter),
                   options.image.c_str(), error_text(HRESULT_FROM_WIN32(callback.writeRefused())).c_str());
    // A writer refused by the drive's hold on the archive learns which drive holds it.
    HANDLE named = INVALID_HANDLE_VALUE;
    if (callback.isArchive() && !options.readOnly && !callback.writeRefused())
      named = NameDriveOfHeldFile(source.c_str(), options.letter);
    if (callback.memoryOnly(writable))
      std::fprintf(stderr, "jxmount: %c: %s cannot be written: changes are kept in memory only and lost at unmount\n",
                   static_cast<char>(options.letter), options.image.c_str());
    // A changed archive is saved before its drive goes, as the drive's manager does.
    const bool saveFirst = !options.readOnly && !options.discard && callback.isArchive() && callback.source() &&
                           query<IQVModuleQuzWriteback>(callback.source(), IID_IQVModuleQuzWriteback);
    bool saveFailed = false, saved = false;
    for (;;) {
      int signal = 0;
      sigwait(&stop, &signal);
      if (saveFirst && !saved && !(saveFailed && signal == SIGINT)) {
        const SaveInPlace result = save_in_place(ci.get(), callback.source(), callback, options.image);
        if (result == kSaveBusy) continue;
        saveFailed = result == kSaveFailed;
        if (saveFailed) continue;
        saved = true;
        if (result == kSaveLost) status = 1;
      }
      hr = ci->UnmountMedia(0);
      if (hr == S_OK) break;
      // A read-only drive holds no change to lose: a program that keeps it open, as one that
      // never gives up reading does, must not keep it mounted for ever.
      if ((options.readOnly || callback.writeRefused()) && (hr = ci->UnmountMedia(1)) == S_OK) break;
      fail("unmount refused: the drive is in use", hr);
    }
    detail::flush_drive_bridge();
    if (saveFailed && !saved) {
      status = 1;  // SIGINT after a failed save: the changes are dropped
      callback.ForgetKept(callback.source());
    }
    else if (IUnknown* source = callback.source(); source && !saveFirst) status = save_source(source, callback, options.image, stop);
    if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
  }
  // The source goes first, then the interface, then the core; the callback outlasts them.
  callback.DropSource();
  ci.reset();
  core.reset();
  return status;
}

// ---- Folder mounts -------------------------------------------------------------------------

struct FolderPair {
  std::string archive;
  std::string dir;         // absolute
  std::u16string inDrive;  // the folder on its host letter: /data/m on Z: is \data\m
  WCHAR letter = 0;
  ComPtr<IUnknown> source;  // once added
};

// The callback of one host letter's folder mount: every archive opened through it goes to the
// one media, at its pair's folder (the open's cookie is the pair's index).
class FolderCallback final : public MountCallback {
 public:
  FolderCallback(const Options& options, WCHAR letter, std::vector<FolderPair>& pairs)
      : MountCallback(options), readOnly_(options.readOnly), letter_(letter), pairs_(pairs) {}

  HRESULT GetMountInfo(LONG* folder, WCHAR* letter, LONG* deviceType, BSTR* label, LONG* readOnly) override {
    *folder = 1;
    *letter = letter_;
    *deviceType = kDeviceArchive;
    *readOnly = readOnly_ ? 1 : 0;
    *label = nullptr;
    return S_OK;
  }
  HRESULT OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG cookie) override {
    HRESULT result = hr;
    if (hr == S_OK) {
      // An image is no archive media: it takes no folder.
      for (const IID* iid : {&IID_IQVModuleDiskImage, &IID_IQVModuleImage})
        if (query<IUnknown>(source, *iid)) result = E_INVALIDARG;
      // The folder's media is shared by the pairs of one host letter and stays writable: the
      // changes of an archive that cannot take them are kept at the unmount instead.
      DWORD refused = 0;
      if (auto state = query<IQVModuleWritebackState>(source, IID_IQVModuleWritebackState))
        state->GetWritebackRefusal(&refused);
      if (result == S_OK && refused && !readOnly_)
        std::fprintf(stderr, "jxmount: %s cannot be written (%s): changes in %s are kept at the unmount for the next start of JextorDriver\n",
                     pairs_[cookie].archive.c_str(), error_text(HRESULT_FROM_WIN32(refused)).c_str(), pairs_[cookie].dir.c_str());
      if (result == S_OK) result = add_source(coreInterface, source, pairs_[cookie].inDrive.c_str());
      if (result == S_OK) pairs_[cookie].source = hold(source);
    }
    OpenFinished(result);
    return S_OK;
  }

 private:
  bool readOnly_;
  WCHAR letter_;
  std::vector<FolderPair>& pairs_;
};

// One host letter's folder mount.
struct FolderMedia {
  WCHAR letter = 0;
  std::unique_ptr<FolderCallback> callback;  // outlives the interface, which holds it
  ComPtr<IQVCoreInterface> ci;
  bool mounted = false;
};

// A driver's own drive (an archive or image mounted here) is no host for a folder mount.
bool host_letter(WCHAR letter) {
  auto record = detail::query_drive(letter);
  return record && (record->fixed || record->ntDevice == std::u16string(u"\\Device\\HostVolume") + letter);
}

int fail_pair(const FolderPair& p, HRESULT hr, std::string text = {}) {
  return fail("cannot mount " + p.archive + " at " + p.dir, hr, std::move(text));
}

// Where each pair's folder is: absolute, an existing folder on a host letter.
HRESULT place_pair(FolderPair* p) {
  if (!p->dir.empty() && p->dir[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd) p->dir = std::string(cwd) + "/" + p->dir;
    free(cwd);
  }
  detail::clear_dead_folder_mount(p->dir);  // a killed server's mount would hide the folder
  char* full = realpath(p->dir.c_str(), nullptr);
  if (!full) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  p->dir = full;
  free(full);
  struct stat st {};
  if (stat(p->dir.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  const std::u16string win = jxtools::WinPathOf(p->dir);
  if (win.size() < 4 || win[1] != u':' || win[2] != u'\\') return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  p->letter = win[0];
  if (!host_letter(p->letter)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  p->inDrive = win.substr(2);
  return S_OK;
}

// Unmounts every media; false while one is in use (those still mounted stay).
bool unmount_folders(std::vector<FolderMedia>& media, LONG force) {
  bool all = true;
  for (auto& m : media) {
    if (!m.mounted) continue;
    HRESULT hr = m.ci->UnmountMedia(force);
    if (hr == S_OK || force) {
      m.mounted = false;
    } else {
      all = false;
      std::fprintf(stderr, "jxmount: unmount refused (0x%08X): a folder is in use\n", static_cast<unsigned>(hr));
    }
  }
  return all;
}

// After the unmount each archive decides what its changes become, as a drive's does, one after
// the other; its report reaches the callback of its host letter's media, which it was opened with.
int save_folders(std::vector<FolderMedia>& media, std::vector<FolderPair>& pairs, const sigset_t& stop) {
  int status = 0;
  for (auto& p : pairs) {
    if (!p.source) continue;
    auto m = std::find_if(media.begin(), media.end(), [&](const FolderMedia& x) { return x.letter == p.letter; });
    if (m == media.end()) continue;
    if (save_source(p.source.get(), *m->callback, p.archive, stop) != 0) status = 1;
  }
  return status;
}

int run_folders(Options options) {
  const sigset_t stop = take_stop_signals();

  std::vector<FolderPair> pairs;
  for (auto& [archive, dir] : options.folders) {
    FolderPair p;
    p.archive = archive;
    p.dir = dir;
    pairs.push_back(p);
  }
  const std::u16string folder = jxtools::InstallFolder();
  if (!start_driver(folder)) return fail("cannot start the driver service", HRESULT_FROM_WIN32(GetLastError()));
  // The bridge takes away what a killed server left in the folders before they are used.
  detail::enable_drive_bridge();
  for (auto& p : pairs)
    if (HRESULT hr = place_pair(&p); hr != S_OK) return fail_pair(p, hr);
  ComPtr<IQVCore> core;
  if (int failed = open_core(folder, &core)) return failed;
  HRESULT hr;
  std::vector<FolderMedia> media;
  int status = 0;
  for (size_t i = 0; i < pairs.size() && status == 0; ++i) {
    FolderPair& p = pairs[i];
    auto m = std::find_if(media.begin(), media.end(), [&](const FolderMedia& x) { return x.letter == p.letter; });
    if (m == media.end()) {
      FolderMedia made;
      made.letter = p.letter;
      core->CreateInterface(made.ci.put());
      made.callback = std::make_unique<FolderCallback>(options, p.letter, pairs);
      made.ci->SetCallback(static_cast<IQVCoreBaseCallback*>(made.callback.get()));
      media.push_back(std::move(made));
      m = media.end() - 1;
    }
    hr = m->ci->OpenSourceAsync(source_path(p.archive).c_str(), static_cast<LONG>(i));
    if (hr == S_OK) hr = m->callback->WaitOpened(stop);
    m->mounted = true;  // a media made before a failure goes again
    if (hr != S_OK) {
      if (m->callback->moduleError() && (hr == E_FAIL || hr == E_ABORT)) hr = m->callback->moduleError();
      std::string why = hr == m->callback->moduleError() ? m->callback->moduleErrorText() : std::string();
      if (why.empty() && hr == E_FAIL) why = Utf16ToUtf8(jxmount::RefusedSourceText(source_path(p.archive).c_str()));
      status = fail_pair(p, hr, why);
    }
  }
  if (status != 0) {
    unmount_folders(media, 1);
  } else {
    detail::flush_drive_bridge();
    for (auto& p : pairs) std::printf("mounted folder %s\n", p.dir.c_str());
    std::fflush(stdout);
    for (;;) {
      int signal = 0;
      sigwait(&stop, &signal);
      if (unmount_folders(media, 0)) break;
    }
    detail::flush_drive_bridge();
    status = save_folders(media, pairs, stop);
  }
  // The sources go first, then the media's interfaces, then the core; the callbacks outlast them.
  for (auto& p : pairs) p.source.reset();
  for (auto& m : media) m.ci.reset();
  core.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--read-only") {
      options.readOnly = true;
    } else if (a == "--letter" && i + 1 < argc) {
      std::string l = argv[++i];
      if (l.size() > 2 || l.empty() || (l.size() == 2 && l[1] != ':') || !isalpha(static_cast<unsigned char>(l[0])))
        return usage();
      options.letter = static_cast<WCHAR>(toupper(static_cast<unsigned char>(l[0])));
    } else if (a == "--discard") {
      options.discard = true;
    } else if (a == "--password" && i + 1 < argc) {
      options.havePassword = true;
      options.password = Utf8ToUtf16(argv[++i]);
    } else if (a == "--ramdisk" && i + 1 < argc && !options.ramdisk && !options.createQvt) {
      options.ramdisk = true;
      if (!parse_volume(argv[++i], &options.size, &options.fileSystem)) return usage();
    } else if (a == "--budget" && i + 1 < argc) {
      options.haveBudget = true;
      if (!parse_size(argv[++i], &options.budget)) return usage();
    } else if (a == "--create-qvt" && i + 2 < argc && !options.ramdisk && !options.createQvt) {
      options.createQvt = true;
      options.image = argv[++i];
      if (options.image.empty() || !parse_volume(argv[++i], &options.size, &options.fileSystem)) return usage();
    } else if (a == "--folder" && i + 1 < argc && !options.image.empty() && !options.ramdisk && !options.createQvt) {
      options.folders.emplace_back(options.image, argv[++i]);
      options.image.clear();
    } else if (options.image.empty() && !options.ramdisk && !a.empty() && a[0] != '-') {
      options.image = a;
    } else {
      return usage();
    }
  }
  // --budget is a RAM disk's; a new image is neither mounted nor given a letter.
  if (options.haveBudget && !options.ramdisk) return usage();
  if (options.createQvt && (options.letter || options.readOnly)) return usage();
  if (options.ramdisk && (options.readOnly || options.havePassword)) return usage();
  if (!options.folders.empty() && (!options.image.empty() || options.letter || options.haveBudget)) return usage();
  if (options.image.empty() && !options.ramdisk && options.folders.empty()) return usage();
  if ((options.ramdisk || options.createQvt) && options.fileSystem == 7 && !ntfs_size(options.size)) {
    std::fprintf(stderr, "jxmount: %s: an NTFS volume is 512M, 1G, 2G, 4G, 8G, 16G or 32G\n",
                 options.ramdisk ? "cannot mount the RAM disk" : ("cannot create " + options.image).c_str());
    return 1;
  }
  try {
    if (options.createQvt) return create_qvt(options);
    if (!options.folders.empty()) return run_folders(options);
    return run(options);
  } catch (...) {
    std::fprintf(stderr, "jxmount: out of memory\n");
    return 1;
  }
}
