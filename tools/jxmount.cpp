// jxmount: a developer command that plays the mount manager's part for one archive or one disk or
// optical image: it starts the driver service, opens the core, mounts the file through the format
// probe, prints "mounted X: <drive folder>" (an image adds its raw device file) and stays until
// SIGINT or SIGTERM, then unmounts. An archive's changes are written back at the unmount where
// its kind allows it ("saved ARCHIVE"), unless --discard.
//
//   jxmount ARCHIVE|IMAGE [--letter X] [--read-only] [--password P] [--discard]
#include <jxcom.h>
#include <qvcore.h>
#include <qvmodule.h>
#include <win/error.h>
#include <win/module.h>
#include <win/path.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>
#include <win/system.h>

#include <drive.h>
#include <fuse_bridge.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

using namespace win;
using namespace NQVCore;
using namespace NQVModule;

namespace {

struct Options {
  std::string image;
  WCHAR letter = 0;
  bool readOnly = false;
  bool havePassword = false;
  std::u16string password;
  bool discard = false;
};

int usage() {
  std::fprintf(stderr, "usage: jxmount ARCHIVE|IMAGE [--letter X] [--read-only] [--password P] [--discard]\n");
  return 2;
}

std::u16string win_path(const std::string& native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

// The folder of this program's install tree (the program lives in its tools folder).
std::u16string install_folder() {
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  PathRemoveFileSpecW(path);  // tools
  PathRemoveFileSpecW(path);
  return path;
}

template <class T>
T* query(IUnknown* object, REFIID iid) {
  void* out = nullptr;
  return object->QueryInterface(iid, &out) == S_OK ? static_cast<T*>(out) : nullptr;
}

bool letter_free(WCHAR letter) {
  WCHAR name[3] = {letter, u':', 0}, target[100];
  return QueryDosDeviceW(name, target, 100) == 0;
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
                      public IQVArchiveFastExtractCallback,
                      public IQVArchiveOpenCallback,
                      public IQVModuleQuzWritebackCallback {
 public:
  explicit MountCallback(const Options& options) : options_(options) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IQVCoreBaseCallback) *out = static_cast<IQVCoreBaseCallback*>(this);
    else if (iid == IID_IQVCoreResultCallback) *out = static_cast<IQVCoreResultCallback*>(this);
    else if (iid == IID_IQVArchiveBaseCallback) *out = static_cast<IQVArchiveBaseCallback*>(this);
    else if (iid == IID_IQVArchivePasswordCallback) *out = static_cast<IQVArchivePasswordCallback*>(this);
    else if (iid == IID_IQVModuleWritebackCallback) *out = static_cast<IQVModuleWritebackCallback*>(this);
    else if (iid == IID_IQVArchiveVmdkWarnCallback) *out = static_cast<IQVArchiveVmdkWarnCallback*>(this);
    else if (iid == IID_IQVArchiveGetVdiFileCallback) *out = static_cast<IQVArchiveGetVdiFileCallback*>(this);
    else if (iid == IID_IQVModuleMemCacheCallback) *out = static_cast<IQVModuleMemCacheCallback*>(this);
    else if (iid == IID_IQVArchiveFastExtractCallback) *out = static_cast<IQVArchiveFastExtractCallback*>(this);
    else if (iid == IID_IQVArchiveOpenCallback) *out = static_cast<IQVArchiveOpenCallback*>(this);
    else if (iid == IID_IQVModuleQuzWritebackCallback) *out = static_cast<IQVModuleQuzWritebackCallback*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // Lives on main's stack for the whole run.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // IQVCoreBaseCallback
  HRESULT GetMountInfo(LONG* folder, WCHAR* letter, LONG* deviceType, BSTR* label, LONG* readOnly) override {
    *folder = 0;
    *letter = options_.letter;
    *deviceType = deviceType_;
    *readOnly = options_.readOnly ? 1 : 0;
    if (deviceType_ == kDeviceArchive) *label = SysAllocString(archive_label(options_.image).c_str());
    return S_OK;
  }
  // IQVCoreResultCallback
  HRESULT OnArchiveComment(const void*, ULONG) override { return S_OK; }
  HRESULT OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG) override {
    HRESULT result = hr;
    if (hr == S_OK) {
      void* probe = nullptr;
      if (source->QueryInterface(IID_IQVModuleDiskImage, &probe) == S_OK) deviceType_ = kDeviceDiskImage;
      else if (source->QueryInterface(IID_IQVModuleImage, &probe) == S_OK) deviceType_ = kDeviceOpticalImage;
      else deviceType_ = kDeviceArchive;  // the probe hands out nothing else
      if (probe) static_cast<IUnknown*>(probe)->Release();
      IQVCoreInterface* ci = nullptr;
      coreInterface->QueryInterface(IID_IQVCoreInterface, reinterpret_cast<void**>(&ci));
      result = ci ? ci->CreateMedia() : E_NOINTERFACE;
      if (result == S_OK) result = ci->AddSource(source, deviceType_ == kDeviceArchive ? u"\\" : nullptr);
      if (ci) ci->Release();
      if (result == S_OK) {
        source->AddRef();
        source_ = source;
      }
    }
    std::lock_guard g(lock_);
    result_ = result;
    done_ = true;
    cv_.notify_all();
    return S_OK;
  }
  HRESULT Wait() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return done_; });
    return result_;
  }
  bool isArchive() const { return deviceType_ == kDeviceArchive; }
  // The opened source, kept for the write-back at the unmount (one reference; nullptr if none).
  IUnknown* source() const { return source_; }
  // The error a module reported while it opened the file (0 if none).
  HRESULT moduleError() const { return moduleError_; }
  // Waits for the write-back's report; the exit status it asks for.
  int WaitSaveReport() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return reported_; });
    return saveStatus_;
  }
  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override {
    // The failing open ends in one line that names this code.
    if (!moduleError_) moduleError_ = code;
    return S_OK;
  }
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    if (!options_.havePassword) return E_ABORT;  // no prompt: --password or nothing
    *password = SysAllocString(options_.password.c_str());
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  // IQVModuleWritebackCallback
  HRESULT SelectPartition(const PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) override {
    if (bytes >= sizeof(PartitionChoiceEntry)) *chosen = static_cast<LONG>(entries[0].partitionNumber);
    return S_OK;
  }
  HRESULT GetReadOnly(LONG* readOnly) override {
    *readOnly = options_.readOnly ? 1 : 0;
    return S_OK;
  }
  HRESULT WarnReadOnly() override { return S_OK; }
  // IQVArchiveVmdkWarnCallback
  HRESULT WarnVmdkWrite() override { return S_OK; }
  // IQVArchiveFastExtractCallback: present, so archives open for mounting.
  HRESULT Reserved() override { return S_OK; }
  // IQVArchiveOpenCallback: index building goes on silently.
  HRESULT SetScannedItems(ULONG) override { return S_OK; }
  // IQVModuleQuzWritebackCallback
  HRESULT AskSaveOnUnmount(IUnknown*, LONG* save) override {
    *save = options_.discard ? 0 : 1;
    return S_OK;
  }
  HRESULT ReportSaveResult(IUnknown*, LONG type) override {
    int status = 0;
    switch (type) {
      case 0:
        std::printf("saved %s\n", options_.image.c_str());
        break;
      case 1:
        std::printf("save failed\n");
        status = 1;
        break;
      case 2:
        std::printf("not saved: the archive cannot be written back\n");
        break;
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
    std::printf("saved as %s\n", Utf16ToUtf8(path ? path : u"").c_str());
    std::fflush(stdout);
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
  // IQVArchiveGetVdiFileCallback
  HRESULT WarnVdiSnapshot() override { return S_OK; }
  HRESULT GetPrimaryVdiFile(WCHAR*, LONG) override { return E_ABORT; }
  // IQVModuleMemCacheCallback: half the available memory, at least 32 MiB, at most 1 GiB.
  HRESULT GetMemCacheSize(ULONGLONG* bytes) override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatusEx(&status);
    if (status.ullAvailPhys < (64ull << 20)) *bytes = 32ull << 20;
    else if (status.ullAvailPhys > (2ull << 30)) *bytes = 1ull << 30;
    else *bytes = status.ullAvailPhys / 2;
    return S_OK;
  }

 private:
  static std::u16string archive_label(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return Utf8ToUtf16(name);
  }

  const Options& options_;
  LONG deviceType_ = kDeviceDiskImage;
  IUnknown* source_ = nullptr;
  HRESULT moduleError_ = 0;
  bool reported_ = false;
  int saveStatus_ = 0;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  HRESULT result_ = E_FAIL;
};

bool start_driver(const std::u16string& folder) {
  detail::SetAdminFlag(true);  // installing the driver service is an administrator's step
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  bool ok = false;
  if (scm) {
    std::u16string image = folder + u"\\JXDrive.sys";
    SC_HANDLE service = CreateServiceW(scm, u"JXDrive", u"JXDrive", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    if (!service) service = OpenServiceW(scm, u"JXDrive", SERVICE_ALL_ACCESS);
    ok = service && (StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
  }
  detail::SetAdminFlag(false);
  return ok;
}

PFN_QueryInterface g_moduleEntry = nullptr;

// The text beside a code: the module's error texts first, else the system's.
std::string error_text(HRESULT hr) {
  std::u16string text;
  IQVModuleErrorLookup* lookup = nullptr;
  if (g_moduleEntry && g_moduleEntry(&CLSID_QVErrorLookup, reinterpret_cast<void**>(&lookup)) == S_OK && lookup) {
    BSTR found = nullptr;
    BOOL warning = FALSE;
    if (lookup->GetErrorText(hr, &found, &warning) == S_OK && found) text = found;
    if (found) SysFreeString(found);
    lookup->Release();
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

int fail(const std::string& what, HRESULT hr) {
  std::string text = error_text(hr);
  if (text.empty()) std::fprintf(stderr, "jxmount: %s (0x%08X)\n", what.c_str(), static_cast<unsigned>(hr));
  else std::fprintf(stderr, "jxmount: %s (0x%08X: %s)\n", what.c_str(), static_cast<unsigned>(hr), text.c_str());
  return 1;
}

int run(Options options) {
  // SIGINT and SIGTERM are taken by sigwait only, on this thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A reader that went away must not end a write-back half done.
  signal(SIGPIPE, SIG_IGN);

  const std::u16string folder = install_folder();
  if (!start_driver(folder)) return fail("cannot start the driver service", HRESULT_FROM_WIN32(GetLastError()));
  // The bridge takes away what a killed server left of its drives before a letter is chosen.
  detail::EnableDriveBridge();
  if (!options.letter) {
    for (WCHAR l = u'D'; l <= u'Y' && !options.letter; ++l)
      if (letter_free(l)) options.letter = l;
    if (!options.letter) return fail("no free drive letter", HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  } else if (!letter_free(options.letter)) {
    std::fprintf(stderr, "jxmount: drive %c: is in use\n", static_cast<char>(options.letter));
    return 1;
  }
  // The probe finds the module library by its name once it is loaded from the install tree.
  HMODULE module = LoadLibraryW((folder + u"\\JXModule.dll").c_str());
  HMODULE kernel = LoadLibraryW((folder + u"\\JXKernel.dll").c_str());
  auto entry = kernel ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(kernel, "QueryInterface")) : nullptr;
  g_moduleEntry = module ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(module, "QueryInterface")) : nullptr;
  if (!module || !entry) return fail("cannot load JXModule.dll and JXKernel.dll", HRESULT_FROM_WIN32(GetLastError()));

  IQVCore* core = nullptr;
  HRESULT hr = entry(&CLSID_QVCore, reinterpret_cast<void**>(&core));
  if (hr != S_OK) return fail("cannot create the core", hr);
  if ((hr = core->OpenDriver()) != S_OK) {
    core->Release();
    return fail("cannot open the driver", hr);
  }
  IQVCoreInterface* ci = nullptr;
  core->CreateInterface(&ci);
  MountCallback callback(options);
  ci->SetCallback(static_cast<IQVCoreBaseCallback*>(&callback));
  char* full = realpath(options.image.c_str(), nullptr);
  std::string native = full ? full : options.image;
  free(full);
  hr = ci->OpenSourceAsync(win_path(native).c_str(), 0);
  if (hr == S_OK) hr = callback.Wait();
  int status = 0;
  if (hr != S_OK) {
    // A module that recognised the file and failed on it names the reason itself.
    if (callback.moduleError() && (hr == E_FAIL || hr == E_ABORT)) hr = callback.moduleError();
    status = fail("cannot mount " + options.image, hr);
    ci->UnmountMedia(1);  // a device made before the failure goes again
  } else {
    detail::FlushDriveBridge();
    if (callback.isArchive())
      std::printf("mounted %c: %s\n", static_cast<char>(options.letter), detail::DriveRootFor(options.letter).c_str());
    else
      std::printf("mounted %c: %s %s\n", static_cast<char>(options.letter),
                  detail::DriveRootFor(options.letter).c_str(), detail::RawDeviceFileFor(options.letter).c_str());
    std::fflush(stdout);
    for (;;) {
      int signal = 0;
      sigwait(&stop, &signal);
      hr = ci->UnmountMedia(0);
      if (hr == S_OK) break;
      std::fprintf(stderr, "jxmount: unmount refused (0x%08X): the drive is in use\n", static_cast<unsigned>(hr));
    }
    detail::FlushDriveBridge();
    if (IUnknown* source = callback.source()) {
      // The source decides what its changes become: saved, discarded, or reported as lost.
      if (auto* notify = query<IQVModuleNotify>(source, IID_IQVModuleNotify)) {
        notify->QueryClose();
        notify->Release();
      }
      if (auto* writeback = query<IQVModuleQuzWriteback>(source, IID_IQVModuleQuzWriteback)) {
        if (writeback->StartWriteback() == S_OK) status = callback.WaitSaveReport();
        writeback->Release();
      }
    }
  }
  if (IUnknown* source = callback.source()) source->Release();
  ci->Release();
  core->Release();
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
    } else if (options.image.empty() && !a.empty() && a[0] != '-') {
      options.image = a;
    } else {
      return usage();
    }
  }
  if (options.image.empty()) return usage();
  try {
    return run(options);
  } catch (...) {
    std::fprintf(stderr, "jxmount: out of memory\n");
    return 1;
  }
}
