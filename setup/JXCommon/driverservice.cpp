// The driver service check and its helpers.
#include "driverservice.h"

#include <win/env.h>
#include <win/error.h>
#include <win/file.h>
#include <win/imagehlp.h>
#include <win/module.h>
#include <win/resource.h>
#include <win/service.h>
#include <win/thread.h>
#include <win/time.h>

#include <algorithm>
#include <vector>

namespace jxsetup {

using namespace win;

namespace {

// The service name, also used as its display name when the service is created.
constexpr const WCHAR* kService = u"JXDrive";
// The 30 s ceiling on a stop that is in progress, shared by StartDriverService's wait and
// StopDriverService's wait.
constexpr ULONGLONG kStopLimitMs = 30000;

// Owns one service-manager or service handle. It cannot be copied, so no handle is closed twice,
// and close() may be called more than once, so a handle can be released early before another
// function opens its own.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { close(); }
  void close() {
    if (h) CloseServiceHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// An empty folder stays empty, so the library name that follows it becomes a relative path.
std::u16string with_slash(std::u16string folder) {
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder;
}

// The sum the file computes to; false when it cannot be read or is not a complete image.
bool file_checksum(const std::u16string& path, DWORD* sum, bool requireComplete) {
  DWORD header = 0;
  if (MapFileAndCheckSumW(path.c_str(), &header, sum) != CHECKSUM_SUCCESS) return false;
  // With requireComplete, the checksum stored in the image header must equal the computed one. A
  // truncated or short extraction fails this test, while the installed file is only summed.
  return !requireComplete || header == *sum;
}

// The configured binary path without its "\??\" prefix.
bool installed_file(SC_HANDLE service, std::u16string* path) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return false;
  // The buffer is made of 8-byte elements so the config structure is aligned, and the size is
  // rounded up. For example, needed = 100 gives 13 elements, or 104 bytes.
  std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &needed))
    return false;
  std::u16string binary = config->lpBinaryPathName ? config->lpBinaryPathName : u"";
  // Everything after the fourth character is taken as the path, and a path of four characters or
  // fewer counts as no installed file.
  if (binary.size() <= 4) return false;
  *path = binary.substr(4);
  return true;
}

std::u16string executable_folder() {
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A failed or truncated module path gives an empty folder, which EnsureDriverService() then
  // rejects with E_FAIL.
  if (n == 0 || n >= MAX_PATH) return {};
  std::u16string p(path, n);
  size_t slash = p.find_last_of(u'\\');
  // The folder keeps its trailing backslash.
  return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1);
}

// The file a failed check could not write, with the error, for the caller's message.
HRESULT write_failed(const std::u16string& path, DWORD error, DriverFileFailure* failure) {
  if (failure) *failure = {path, error};
  // The error is also left as the last error, for callers that read it instead of `failure`.
  SetLastError(error);
  return E_FAIL;
}

// Copies the driver into the drivers folder and creates the service.
HRESULT install(const std::u16string& extracted, DriverFileFailure* failure) {
  std::u16string target = InstalledDriverPath();
  std::u16string folder = target.substr(0, target.find_last_of(u'\\'));
  int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  // SHCreateDirectoryExW returns an error code rather than a BOOL, and a folder that already
  // exists is accepted.
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return write_failed(folder, DWORD(made), failure);
  // The copy replaces the old file whole, so a driver still loaded from it is not disturbed.
  if (!CopyFileW(extracted.c_str(), target.c_str(), FALSE)) return write_failed(target, GetLastError(), failure);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return E_FAIL;
  ScHandle service(CreateServiceW(scm.h, kService, kService, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                  SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, target.c_str(), nullptr, nullptr,
                                  u"RPCSS\0", nullptr, nullptr));
  // CreateServiceW fails when a service of this name still exists, so callers remove any old
  // service first.
  if (!service) return E_FAIL;
  // Both handles are released before StartDriverService opens its own.
  service.close();
  scm.close();
  return StartDriverService();
}

HRESULT ensure(const std::u16string& folder, const std::u16string& extracted, DriverFileFailure* failure) {
  // The last error is cleared first, so a stale disk-full code from earlier is not taken as this
  // extraction's failure.
  SetLastError(ERROR_SUCCESS);
  ExtractDriverFile(folder, extracted);
  // A short write (a full disk) says why; a resource that is missing leaves no error.
  if (DWORD error = GetLastError(); error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
    return write_failed(extracted, error, failure);
  DWORD carried = 0;
  // A missing resource leaves an empty file, which cannot be mapped, so that case ends here with
  // E_FAIL.
  if (!file_checksum(extracted, &carried, true)) return E_FAIL;
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return E_FAIL;
    ScHandle service(OpenServiceW(scm.h, kService, SERVICE_ALL_ACCESS));
    if (service) {
      std::u16string installed;
      DWORD present = 0;
      if (!installed_file(service.h, &installed) || !file_checksum(installed, &present, false)) return E_FAIL;
      service.close();
      scm.close();
      // A driver with the same sum is kept, and the service only has to be running.
      if (present == carried) {
        int running = 0;
        if (QueryDriverRunning(&running) != S_OK) return E_FAIL;
        return running ? S_OK : StartDriverService();
      }
      // A different driver is removed first. A result of 1 (deletion deferred to a restart) is
      // returned as is, without reinstalling.
      if (HRESULT hr = RemoveDriverService(); hr != S_OK) return hr;
    }
  }
  return install(extracted, failure);
}

}  // namespace

std::u16string InstalledDriverPath() {
  WCHAR system[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // When the system folder cannot be read, the prefix is empty and the path becomes
  // "\drivers\JXDrive.sys".
  return std::u16string(system, n < MAX_PATH ? n : 0) + u"\\drivers\\JXDrive.sys";
}

HRESULT QueryDriverRunning(int* running) {
  *running = 0;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return E_FAIL;
  ScHandle service(OpenServiceW(scm.h, kService, SERVICE_QUERY_STATUS));
  // A service that does not exist is not an error: the result is S_OK with running left at 0.
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? S_OK : E_FAIL;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.h, &status)) return E_FAIL;
  if (status.dwCurrentState == SERVICE_RUNNING) {
    *running = 1;
  } else if (status.dwCurrentState == SERVICE_STOPPED) {
    // The handles are closed so StartDriverService can open the service with full access itself.
    // Pending states leave running at 0.
    service.close();
    scm.close();
    if (StartDriverService() == S_OK) *running = 1;
  }
  return S_OK;
}

// Waits a tenth of the wait hint, at least 1 s and at most 10 s, as the service manager's
// guidance asks.
static DWORD pending_sleep(DWORD waitHint) { return std::clamp<DWORD>(waitHint / 10, 1000, 10000); }

HRESULT StartDriverService() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return E_FAIL;
  ScHandle service(OpenServiceW(scm.h, kService, SERVICE_ALL_ACCESS));
  if (!service) return E_FAIL;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  auto query = [&] {
    return QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                &needed) != FALSE;
  };
  if (!query()) return E_FAIL;
  // Only a stopped service or one that is stopping needs a start; every other state counts as
  // success.
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) return S_OK;

  // A stop in progress: wait for it, bounded in all by kStopLimitMs (a checkpoint that never
  // advances under a wait hint of 10 s or more would otherwise never end the wait).
  ULONGLONG first = GetTickCount64();
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    ULONGLONG roundStart = GetTickCount64();
    DWORD checkpoint = status.dwCheckPoint, hint = status.dwWaitHint;
    Sleep(pending_sleep(hint));
    if (!query()) return E_FAIL;
    if (status.dwCurrentState != SERVICE_STOP_PENDING) break;
    // A round fails when the checkpoint did not advance and more than the wait hint has passed.
    // For example, with a hint of 3000 the sleep is clamped to 1000 ms, so a stalled stop fails in
    // the fourth round.
    if (status.dwCheckPoint <= checkpoint && GetTickCount64() - roundStart > hint) return E_FAIL;
    if (GetTickCount64() - first > kStopLimitMs) return E_FAIL;
  }

  // The status is read straight after StartServiceW so the loop sees START_PENDING and its first
  // checkpoint.
  if (!StartServiceW(service.h, 0, nullptr) || !query()) return E_FAIL;
  ULONGLONG renewed = GetTickCount64();
  DWORD checkpoint = status.dwCheckPoint;
  // Each time the checkpoint advances, the timer restarts. The loop gives up once no progress has
  // been seen for longer than the wait hint, and the final state then decides the result.
  while (status.dwCurrentState == SERVICE_START_PENDING) {
    Sleep(pending_sleep(status.dwWaitHint));
    // This hint was read before the query below, so the timeout uses the hint of the previous
    // round.
    DWORD hint = status.dwWaitHint;
    if (!query()) break;
    if (status.dwCheckPoint > checkpoint) {
      renewed = GetTickCount64();
      checkpoint = status.dwCheckPoint;
    } else if (GetTickCount64() - renewed > hint) {
      break;
    }
  }
  return status.dwCurrentState == SERVICE_RUNNING ? S_OK : E_FAIL;
}

HRESULT StopDriverService() {
  // The timer starts before the handles are opened, so the 30 s limit covers the whole call.
  ULONGLONG start = GetTickCount64();
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return E_FAIL;
  ScHandle service(OpenServiceW(scm.h, kService, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS));
  if (!service) return E_FAIL;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.h, &status)) return E_FAIL;
  auto wait_stopped = [&]() -> HRESULT {
    while (status.dwCurrentState != SERVICE_STOPPED) {
      if (GetTickCount64() - start > kStopLimitMs) return E_FAIL;
      // The poll sleeps for the wait hint capped at 1 s, or 100 ms when there is no hint.
      Sleep(status.dwWaitHint ? std::min<DWORD>(status.dwWaitHint, 1000) : 100);
      if (!QueryServiceStatus(service.h, &status)) return E_FAIL;
    }
    return S_OK;
  };
  if (status.dwCurrentState == SERVICE_STOPPED) return S_OK;
  if (status.dwCurrentState == SERVICE_STOP_PENDING) return wait_stopped();
  // A refused stop request gives 1, which RemoveDriverService treats as a non-failure and
  // continues.
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) return 1;
  return wait_stopped();
}

HRESULT RemoveDriverService() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return E_FAIL;
  ScHandle service(OpenServiceW(scm.h, kService, SERVICE_ALL_ACCESS));
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? S_OK : E_FAIL;
  std::u16string file;
  // The file path is read before the service is deleted, because it cannot be queried afterwards.
  if (!installed_file(service.h, &file)) return E_FAIL;
  HRESULT stopped = StopDriverService();
  // Only negative HRESULTs abort the removal.
  if (stopped < 0) return stopped;
  HRESULT hr = S_OK;
  // A service already marked for deletion goes away only at the next restart, so the result
  // becomes 1.
  if (!DeleteService(service.h)) hr = GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE ? 1 : E_FAIL;
  service.close();
  scm.close();
  // A file that is still in use is scheduled for deletion at the next restart, and a successful
  // removal then reports 1.
  if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
      MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) && hr == S_OK)
    hr = 1;
  return hr;
}

void ExtractDriverFile(const std::u16string& folder, const std::u16string& target) {
  // CREATE_ALWAYS empties any earlier content, and other processes may only read the file while it
  // is being written.
  HANDLE file = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::u16string library = with_slash(folder) + u"JXCommon.dll";
  if (HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    // The resource is looked up only under language 1033.
    HRSRC resource = FindResourceExW(module, u"BIN", MAKEINTRESOURCEW(102), 1033);
    HGLOBAL data = resource ? LoadResource(module, resource) : nullptr;
    const void* bytes = data ? LockResource(data) : nullptr;
    DWORD size = resource ? SizeofResource(module, resource) : 0;
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    // A missing or empty resource writes nothing and leaves ERROR_SUCCESS, so only a refused write
    // sets an error.
    if (bytes && size && !WriteFile(file, bytes, size, &written, nullptr)) error = GetLastError();
    FreeLibrary(module);
    CloseHandle(file);
    // The error is set after FreeLibrary and CloseHandle, so neither call can overwrite it.
    SetLastError(error);
    return;
  }
  // When the library cannot be loaded, the last error is whatever LoadLibraryExW left, and ensure
  // treats it as a failure only when it is a disk-full code.
  CloseHandle(file);
}

HRESULT EnsureDriverService(const std::u16string& folder, DriverFileFailure* failure) {
  if (folder.empty()) return E_FAIL;
  // A unique name beside JXCommon.dll: a JXDrive.sys already there is left alone. An install
  // folder the user cannot write (a system-wide install) gives the user's temporary folder.
  WCHAR temp[MAX_PATH] = {};
  // GetTempFileNameW with 0 creates the file, so the name stays reserved until the DeleteFileW
  // below.
  if (!GetTempFileNameW(folder.c_str(), u"JXD", 0, temp)) {
    WCHAR tempFolder[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, tempFolder);
    if (n == 0 || n >= MAX_PATH || !GetTempFileNameW(tempFolder, u"JXD", 0, temp))
      return write_failed(std::u16string(tempFolder, n < MAX_PATH ? n : 0), GetLastError(), failure);
  }
  std::u16string extracted = temp;
  HRESULT hr = ensure(folder, extracted, failure);
  // The extracted copy is deleted on every path once it has been created, whatever the result.
  DeleteFileW(extracted.c_str());
  return hr;
}

// Without a `failure` output, write failures are reported only through the last error.
HRESULT EnsureDriverService() { return EnsureDriverService(executable_folder(), nullptr); }

}  // namespace jxsetup
