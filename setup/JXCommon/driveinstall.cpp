// The driver service "JXDrive" as the installer and the options page install, update and remove
// it: the driver file is written from this library's resource "BIN" 102 and compared with it by
// CRC-32. Starting the service is the routine the mount plug-in uses too (driverservice.cpp).
#include "driveinstall.h"

#include "driverservice.h"
#include "jxcommon.h"

#include <jxobject.h>
#include <qvcommon.h>
#include <win/error.h>
#include <win/file.h>
#include <win/mapping.h>
#include <win/process.h>
#include <win/registry.h>
#include <win/resource.h>
#include <win/service.h>
#include <win/string.h>
#include <win/system.h>
#include <win/toolhelp.h>
#include <win/window.h>

#include <zlib.h>

#include <atomic>
#include <new>

using namespace win;

namespace jxcommon {

namespace {

// Installs, checks and removes the kernel file-system driver service, and exposes this through a
// reference-counted interface object and two exported C entry points. DriveInstall first asks
// DriverNeedsUpdate. If an installed driver's CRC differs from the embedded one, it only removes
// the service and reports failure. Otherwise it writes the file, creates the service and starts
// it. InstallDriver1 handles that mismatch by asking the user, removing the driver, adding a
// one-shot Run entry for the installer and rebooting, so the installer runs again on a clean
// system. Internal routines return 0 for success and 1 for failure; the exported ones invert this.
constexpr const WCHAR* kService = u"JXDrive";
constexpr const WCHAR* kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const WCHAR* kRunValue = u"Jextor Driver";
// Returned by FileCrc32 and ResourceCrc32 when no checksum could be taken; on the installed side
// DriverNeedsUpdate treats it as outdated.
constexpr DWORD kNoSum = 0xFFFFFFFF;

// Owns one service-manager or service handle and closes it on scope exit; it cannot be copied, so
// each handle is closed at most once.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// zlib's crc32 takes a uInt length, so the input is fed in pieces of at most 1 GiB; a 3 GiB buffer
// takes three calls, and an empty one returns the initial value 0.
DWORD crc_of(const void* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    uInt chunk = size > 0x40000000 ? 0x40000000 : uInt(size);
    crc = crc32(crc, p, chunk);
    p += chunk;
    size -= chunk;
  }
  return DWORD(crc);
}

// Looks up the embedded driver in this module with language 1033; it succeeds only when the data
// locked and its size is nonzero.
bool resource_bytes(const void** bytes, DWORD* size) {
  HMODULE module = ThisModule();
  HRSRC resource = module ? FindResourceExW(module, u"BIN", MAKEINTRESOURCEW(102), 1033) : nullptr;
  HGLOBAL data = resource ? LoadResource(module, resource) : nullptr;
  *bytes = data ? LockResource(data) : nullptr;
  *size = resource ? SizeofResource(module, resource) : 0;
  return *bytes && *size;
}

// Writes the resource whole into the driver path; a failed or short write leaves no file.
bool write_driver_file(const std::u16string& path) {
  const void* bytes = nullptr;
  DWORD size = 0;
  if (!resource_bytes(&bytes, &size)) return false;
  std::u16string folder = path.substr(0, path.find_last_of(u'\\'));
  int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  // An existing folder counts as success, so reinstalling over an existing directory proceeds.
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return false;
  // CREATE_ALWAYS truncates any file left at the path.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes, size, &written, nullptr) && written == size;
  // The handle is closed even after a failed write, and success needs both the write and the
  // close.
  ok = CloseHandle(file) && ok;
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

// The main module path of a process (Windows form), empty when it cannot be read.
std::u16string module_path(DWORD pid) {
  // The first module in a process's module snapshot is its executable. Processes whose modules
  // cannot be listed yield an empty path.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snap == INVALID_HANDLE_VALUE) return {};
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  std::u16string path = Module32FirstW(snap, &entry) ? std::u16string(entry.szExePath) : std::u16string();
  CloseHandle(snap);
  return path;
}

// Scans the whole process snapshot and returns 0 when the pid is not in it.
DWORD parent_of(HANDLE snap, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  return 0;
}

bool is_exe(const std::u16string& path) {
  return path.size() >= 4 && EqualsNoCase(path.substr(path.size() - 4), u".exe");
}

// The installer: the parent's program when it ends in ".exe", else the grandparent's (an
// installer that runs its own ".tmp" helper).
std::u16string FindInstallerPath() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  std::u16string found;
  DWORD pid = GetCurrentProcessId();
  // Walks up at most two generations. For setup.exe → setup.tmp → this process, the first step
  // finds setup.tmp, which is not an exe, and the second finds setup.exe.
  for (int generation = 0; generation < 2 && found.empty(); ++generation) {
    pid = parent_of(snap, pid);
    if (pid == 0) break;
    std::u16string path = module_path(pid);
    if (is_exe(path)) found = path;
  }
  CloseHandle(snap);
  return found;
}

// Stores the quoted installer path as a machine-wide Run value so it starts at the next logon. It
// does nothing if no installer is found or the key cannot be opened.
void ScheduleInstallerRestart() {
  std::u16string installer = FindInstallerPath();
  if (installer.empty()) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  std::u16string value = u"\"" + installer + u"\"";
  RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
}

// Planned, operating system, upgrade. The layer keeps no privileges, so nothing stands between
// the request and its record; nothing restarts here.
void RebootNow() { ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0x80020003); }

// QueryInterface answers only IID_IUnknown. Install and Uninstall pass the 0/1 results straight
// through, which makes them S_OK and S_FALSE. IsMissing returns 0 when the service exists.
class CDriveInstall final : public NQVCommon::IQVDriveInst {
 public:
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOTIMPL;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // IQVDriveInst
  HRESULT Install() override { return DriveInstall(); }
  HRESULT Uninstall() override { return DriveUninstall(); }
  HRESULT IsMissing() override { return ServiceExists() ? 0 : 1; }

 private:
  // Starts at zero; NewDriveInstall takes the first reference.
  std::atomic<ULONG> refs_{0};
};

}  // namespace

// The caller owns the one reference; the result is null when allocation fails.
IUnknown* NewDriveInstall() {
  auto* object = new (std::nothrow) CDriveInstall;
  if (object) object->AddRef();
  return object;
}

// Reads through a read-only mapping. An unopenable file, or an empty one (which cannot be mapped),
// gives kNoSum.
DWORD FileCrc32(const std::u16string& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoSum;
  DWORD sum = kNoSum;
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping) {
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
      // Joins the high and low halves of the size into one 64-bit length.
      sum = crc_of(view, (size_t(high) << 32) | low);
      UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
  }
  CloseHandle(file);
  return sum;
}

DWORD ResourceCrc32() {
  const void* bytes = nullptr;
  DWORD size = 0;
  return resource_bytes(&bytes, &size) ? crc_of(bytes, size) : kNoSum;
}

// Uses connect-only rights; it is false when either the manager or the service cannot be opened.
bool ServiceExists() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(OpenServiceW(scm.h, kService, SERVICE_QUERY_STATUS));
  return bool(service);
}

// No service means nothing to update, so the answer is false. The inner scope releases the manager
// handles before the file is read.
bool DriverNeedsUpdate() {
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr,
                                SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | STANDARD_RIGHTS_READ));
    if (!scm) return false;
    ScHandle service(OpenServiceW(scm.h, kService, SERVICE_QUERY_CONFIG));
    if (!service) return false;
  }
  DWORD installed = FileCrc32(jxsetup::InstalledDriverPath());
  return installed == kNoSum || installed != ResourceCrc32();
}

// An outdated driver is removed and the call reports failure without installing. The new file is
// written only on a later run, after the reboot.
int DriveInstall() {
  if (DriverNeedsUpdate()) {
    DriveUninstall();
    return 1;
  }
  std::u16string path = jxsetup::InstalledDriverPath();
  DeleteFileW(path.c_str());
  if (!write_driver_file(path)) return 1;
  {
    // The dependency literal ends in an explicit \0 plus its own terminator, giving the
    // double-null list CreateServiceW expects. The service loads at system start after RPCSS.
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return 1;
    // A service that exists already is not an error here: starting it decides.
    ScHandle service(CreateServiceW(scm.h, kService, kService, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                    SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                    u"RPCSS\0", nullptr, nullptr));
  }
  // The scope above has already closed both service handles before the start is tried.
  return jxsetup::StartDriverService();
}

// An absent service counts as already removed. Otherwise the service is stopped and then marked
// for deletion.
int DriveUninstall() {
  if (!ServiceExists()) return 0;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return 1;
  ScHandle service(OpenServiceW(scm.h, kService, SERVICE_STOP | DELETE));
  if (!service) return 1;
  SERVICE_STATUS status{};
  // A service that is not running has nothing to stop: only a refused stop is worth a line.
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    DebugTrace("!!!Stop service error!");
  if (DeleteService(service.h)) return 0;
  DebugTrace("!!!Delete service error!");
  DeleteFileW(jxsetup::InstalledDriverPath().c_str());
  return 1;
}

}  // namespace jxcommon

using namespace jxcommon;

// Clears the Run value first, so a restart scheduled by an earlier run happens only once. It
// returns 1 when the driver is current or was installed, and 0 on the update path, whether or not
// the user agrees.
extern "C" __attribute__((visibility("default"))) int InstallDriver1(const char* promptText) {
  std::u16string prompt = FromAnsi(promptText);
  HKEY run = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
    RegDeleteValueW(run, kRunValue);
    RegCloseKey(run);
  }
  if (DriverNeedsUpdate()) {
    // No is the default button, so pressing Enter skips the reboot.
    if (MessageBoxW(nullptr, prompt.c_str(), u"Prompt", MB_YESNO | MB_DEFBUTTON2) == IDYES) {
      DriveUninstall();
      UnregisterShellServer();
      ScheduleInstallerRestart();
      RebootNow();
    }
    return 0;
  }
  // A present and current driver is left untouched.
  if (ServiceExists()) return 1;
  return DriveInstall() == 0 ? 1 : 0;
}

// The text is converted and discarded. The call returns 1 when the service was removed or never
// existed.
extern "C" __attribute__((visibility("default"))) int UninstallDriver1(const char* text) {
  (void)FromAnsi(text);
  return DriveUninstall() == 0 ? 1 : 0;
}
