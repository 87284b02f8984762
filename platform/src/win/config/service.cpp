// The service manager.
//
// Records: HKLM\SYSTEM\CurrentControlSet\Services\<name> in the machine hive, written directly
// (the manager acts as the system once the caller's handle rights were checked). A key counts as
// a service when it has a Type value; DeleteFlag = 1 marks it for deletion.
//
// Cross-process state in runtime_dir()/services:
//   .             flock on the folder serialises create, delete, start and the final removal;
//   NAME.run      the process running the service holds an OFD write lock on its first byte,
//                 which holds 'S' (start pending), 'R' (running) or 'P' (stop pending);
//   NAME.handles  every open service handle (any process) holds an OFD read lock on it, so
//                 "no handle left" is a lock test that a crash cannot get wrong.
// OFD locks are used rather than flock because they can be tested (F_OFD_GETLK) without taking
// them. A marked service is removed by whoever finds it stopped with no handle open: the
// closer of the last handle, the stopper, or a later open or create of the same name.
#include "win/hive.h"
#include "win/handle_internal.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace win {

namespace {

using detail::HiveTree;
using detail::RegKey;
using detail::RegValue;

// Key path under the machine hive whose subkeys are the service records; service_path appends one
// name to it.
const std::vector<std::u16string> kServicesPath{u"SYSTEM", u"CurrentControlSet", u"Services"};
// OpenServiceW refuses a non-admin whose normalised access includes any of these bits.
constexpr DWORD kWriteServiceRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                      DELETE | 0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/;
// OpenSCManagerW refuses a non-admin whose normalised access includes any of these bits, so a
// plain GENERIC_WRITE request is denied because it maps to SC_MANAGER_CREATE_SERVICE.
constexpr DWORD kWriteManagerRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG |
                                      DELETE | 0x00040000 | 0x00080000;

// ---- Hooks and services this process runs ----------------------------------------------------

struct ProcessState {
  // Guards start, stop and running between threads of this process; the hooks are copied out under
  // it and called without it.
  std::mutex lock;
  detail::DriverStartHook start;
  detail::DriverStopHook stop;
  // The descriptor stays open while the service runs, since its write lock is what run_state sees
  // in every process; ControlService takes it out and closes it to stop.
  std::map<std::u16string, int> running;  // folded name -> run file holding our lock
};

ProcessState& process_state() {
  // Never deleted, so the state stays usable from code that runs during static destruction.
  static ProcessState* s = new ProcessState;
  return *s;
}

// ---- Objects ----------------------------------------------------------------------------------

class ManagerObject : public detail::KernelObject {
 public:
  // Holds the access after normalize_manager_access; CreateServiceW checks
  // SC_MANAGER_CREATE_SERVICE in it.
  explicit ManagerObject(DWORD a) : access(a) {}
  // Both object types report Service, so CloseServiceHandle tells them apart by dynamic_cast
  // instead.
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Service; }
  DWORD access;
};

// Declared ahead because ServiceObject::OnLastHandleClosed calls it.
void collect_if_deleted(const std::u16string& name);

// One per open service handle; it owns the descriptor whose read lock on NAME.handles counts the
// handle as open.
class ServiceObject : public detail::KernelObject {
 public:
  ServiceObject(std::u16string n, DWORD a, int fd) : name(std::move(n)), access(a), handlesFd(fd) {}
  // Covers objects destroyed without OnLastHandleClosed having run; otherwise handlesFd is already
  // -1.
  ~ServiceObject() override {
    if (handlesFd >= 0) close(handlesFd);
  }
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Service; }
  // The read lock must be dropped before collecting, or handles_open would still see this handle
  // and a marked, stopped service could never be removed by its own last close.
  void OnLastHandleClosed() override {
    if (handlesFd >= 0) close(handlesFd);
    handlesFd = -1;
    collect_if_deleted(name);
  }
  std::u16string name;  // as stored in the registry
  DWORD access;
  // -1 once closed, so the descriptor is never closed twice.
  int handlesFd;
};

SC_HANDLE to_sc(HANDLE h) { return reinterpret_cast<SC_HANDLE>(h); }

// Returns null with ERROR_INVALID_HANDLE both for unknown handles and for handles of the other
// object type, such as a manager handle passed to StartServiceW.
template <class T>
std::shared_ptr<T> lookup(SC_HANDLE h) {
  auto object = std::dynamic_pointer_cast<T>(detail::lookup_handle(reinterpret_cast<HANDLE>(h)));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---- Files in the namespace folder --------------------------------------------------------------

std::string services_dir() {
  // Creates the folder on every call, so each state file and the folder lock always have a
  // directory to live in.
  std::string d = detail::runtime_dir() + "/services";
  detail::make_dirs(d);
  return d;
}

std::string state_file(const std::u16string& name, const char* suffix) {
  // Upper-casing makes names that differ only in case share state files: "MySvc" and "MYSVC" both
  // map to MYSVC.run.
  return services_dir() + "/" + Utf16ToUtf8(ToUpper(name)) + suffix;
}

// Non-blocking: fails at once when another open file description holds a conflicting lock on byte
// 0. The lock is released when its descriptor is closed.
bool ofd_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether anyone holds a lock that conflicts with `type` on the file's first byte.
bool ofd_locked(const std::string& path, short type) {
  // A missing file means nobody can hold a lock on it, so it reads as unlocked.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // F_OFD_GETLK leaves l_type as F_UNLCK when nothing conflicts. Testing with F_WRLCK finds read
  // locks too, since a write lock conflicts with both kinds.
  bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// The lock decides stopped versus active and the byte only refines it, so a runner that crashed
// releases its lock and reads as stopped even if its byte still says 'R'.
DWORD run_state(const std::u16string& name) {
  std::string path = state_file(name, ".run");
  if (!ofd_locked(path, F_WRLCK)) return SERVICE_STOPPED;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An active service whose byte cannot be read, for example an empty run file just created, reads
  // as start pending.
  char c = 'S';
  if (fd >= 0) {
    if (pread(fd, &c, 1, 0) != 1) c = 'S';
    close(fd);
  }
  return c == 'R' ? SERVICE_RUNNING : c == 'P' ? SERVICE_STOP_PENDING : SERVICE_START_PENDING;
}

void set_run_byte(int fd, char c) {
  // Retries only on EINTR; any other write error is ignored.
  while (pwrite(fd, &c, 1, 0) < 0 && errno == EINTR) {
  }
}

// Each open handle holds a read lock, which the F_WRLCK test detects.
bool handles_open(const std::u16string& name) { return ofd_locked(state_file(name, ".handles"), F_WRLCK); }

// ---- Records ------------------------------------------------------------------------------------

struct Config {
  std::u16string name;  // the key's own spelling
  // Type 0 never passes valid_type, so a Config with its defaults is not a valid record.
  DWORD type = 0, start = 0, errorControl = 0;
  std::u16string imagePath, group, objectName, displayName;
  std::vector<std::u16string> dependServices, dependGroups;
  bool markedForDelete = false;
};

// Accepts only 4-byte data, read little-endian: bytes 02 00 00 00 give 2. The top byte is widened
// before shifting by 24 so values of 0x80 and above do not shift into the sign bit of int.
std::optional<DWORD> dword_value(const RegKey& k, const char16_t* name) {
  const RegValue* v = k.FindValue(name);
  if (!v || v->data.size() != 4) return std::nullopt;
  return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (static_cast<DWORD>(v->data[3]) << 24);
}

// Reinterprets the raw bytes as UTF-16 units; an odd trailing byte is dropped, so 5 bytes give 2
// units. A missing value gives an empty string.
std::u16string units_of(const RegValue* v) {
  if (!v) return {};
  std::u16string s(v->data.size() / 2, u'\0');
  memcpy(s.data(), v->data.data(), s.size() * 2);
  return s;
}

// Cuts at the first NUL, so stored terminators and anything after them are dropped.
std::u16string string_value(const RegKey& k, const char16_t* name) {
  std::u16string s = units_of(k.FindValue(name));
  size_t nul = s.find(u'\0');
  return nul == std::u16string::npos ? s : s.substr(0, nul);
}

// Splits at NULs and stops at the first empty entry: "A\0B\0\0C" gives {"A", "B"}. A last entry
// without a terminator is still kept.
std::vector<std::u16string> multi_value(const RegKey& k, const char16_t* name) {
  std::u16string s = units_of(k.FindValue(name));
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nul = s.find(u'\0', start);
    if (nul == std::u16string::npos) nul = s.size();
    if (nul == start) break;
    out.push_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::vector<std::u16string> service_path(const std::u16string& name) {
  auto p = kServicesPath;
  p.push_back(name);
  return p;
}

// ERROR_SERVICE_DOES_NOT_EXIST when there is no record.
DWORD read_config(const std::u16string& name, Config* c) {
  // Existence is decided by a DWORD Type value, so a key without one, or with a Type of another
  // size, is reported as no service.
  return detail::machine_hive().Read([&](const HiveTree& t) -> DWORD {
    const RegKey* k = t.Find(service_path(name));
    auto type = k ? dword_value(*k, u"Type") : std::nullopt;
    if (!type) return ERROR_SERVICE_DOES_NOT_EXIST;
    c->name = k->name;
    c->type = *type;
    // Missing values fall back to demand start and normal error control.
    c->start = dword_value(*k, u"Start").value_or(SERVICE_DEMAND_START);
    c->errorControl = dword_value(*k, u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    c->imagePath = string_value(*k, u"ImagePath");
    c->group = string_value(*k, u"Group");
    c->objectName = string_value(*k, u"ObjectName");
    c->displayName = string_value(*k, u"DisplayName");
    // An empty or missing DisplayName falls back to the key's own spelling.
    if (c->displayName.empty()) c->displayName = k->name;
    c->dependServices = multi_value(*k, u"DependOnService");
    c->dependGroups = multi_value(*k, u"DependOnGroup");
    c->markedForDelete = dword_value(*k, u"DeleteFlag").value_or(0) != 0;
    return 0;
  });
}

std::vector<BYTE> bytes_of(std::u16string_view s, size_t extraNuls) {
  // extraNuls adds that many zero units after the text: ("ab", 1) gives 6 bytes.
  std::vector<BYTE> b((s.size() + extraNuls) * 2, 0);
  memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

void put_value(RegKey& k, const char16_t* name, DWORD type, std::vector<BYTE> data) {
  // An existing value is overwritten in place, keeping its position; otherwise the value is
  // appended.
  if (RegValue* v = k.FindValue(name)) {
    v->type = type;
    v->data = std::move(data);
  } else {
    k.values.push_back(RegValue{name, type, std::move(data)});
  }
}

void put_dword(RegKey& k, const char16_t* name, DWORD x) {
  // Little-endian, matching dword_value.
  put_value(k, name, REG_DWORD, {BYTE(x), BYTE(x >> 8), BYTE(x >> 16), BYTE(x >> 24)});
}

void put_multi(RegKey& k, const char16_t* name, const std::vector<std::u16string>& list) {
  // An empty list removes the value instead of writing an empty multi-string.
  if (list.empty()) {
    auto it = std::find_if(k.values.begin(), k.values.end(), [&](const RegValue& v) { return EqualsNoCase(v.name, name); });
    if (it != k.values.end()) k.values.erase(it);
    return;
  }
  std::u16string joined;
  // Each entry gets its own NUL and bytes_of adds one more: {"A", "B"} is stored as "A\0B\0\0".
  for (auto& s : list) joined += s + u'\0';
  put_value(k, name, REG_MULTI_SZ, bytes_of(joined, 1));
}

void put_string(RegKey& k, const char16_t* name, DWORD type, const std::u16string& s) {
  put_value(k, name, type, bytes_of(s, 1));
}

// DeleteFlag is never touched here, so rewriting the configuration keeps a deletion mark.
void write_config(RegKey& k, const Config& c) {
  put_dword(k, u"Type", c.type);
  put_dword(k, u"Start", c.start);
  put_dword(k, u"ErrorControl", c.errorControl);
  put_string(k, u"ImagePath", REG_EXPAND_SZ, c.imagePath);
  put_string(k, u"DisplayName", REG_SZ, c.displayName);
  // Group is written when non-empty, or when it already exists so that it can be cleared to an
  // empty string.
  if (!c.group.empty() || k.FindValue(u"Group")) put_string(k, u"Group", REG_SZ, c.group);
  // An empty object name leaves any stored ObjectName in place.
  if (!c.objectName.empty()) put_string(k, u"ObjectName", REG_SZ, c.objectName);
  put_multi(k, u"DependOnService", c.dependServices);
  put_multi(k, u"DependOnGroup", c.dependGroups);
}

// Serialises the manager's cross-process steps.
struct ManagerLock {
  // Held for the lifetime of the object; error() is nonzero when the folder lock could not be
  // taken.
  detail::FolderLock lock{services_dir()};
};

// Removes a marked service that is stopped and has no open handle. Called with the lock held.
void collect_locked(const std::u16string& name) {
  Config c;
  if (read_config(name, &c) != 0 || !c.markedForDelete) return;
  if (run_state(name) != SERVICE_STOPPED || handles_open(name)) return;
  detail::machine_hive().Write([&](HiveTree& t, bool* changed) -> DWORD {
    RegKey* parent = t.Find(kServicesPath);
    // changed is set only when a subkey was really removed.
    if (parent && parent->RemoveSub(name)) *changed = true;
    return 0;
  });
  unlink(state_file(name, ".run").c_str());
  unlink(state_file(name, ".handles").c_str());
}

void collect_if_deleted(const std::u16string& name) {
  // Keeps the caller's last error, since this runs from handle close and after a successful stop.
  // Unlike collect_locked it takes the lock itself, and it collects nothing when the lock fails.
  DWORD saved = GetLastError();
  ManagerLock lock;
  if (!lock.lock.error()) collect_locked(name);
  SetLastError(saved);
}

// The name becomes both a registry key segment and a file name, so empty names, names over 256
// units and names containing either slash are refused.
bool valid_name(LPCWSTR name) {
  if (!name || !*name) return false;
  size_t n = wcslen(name);
  if (n > 256) return false;
  for (size_t i = 0; i < n; ++i)
    if (name[i] == u'\\' || name[i] == u'/') return false;
  return true;
}

bool is_driver(DWORD type) { return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER; }

// Driver types must match exactly; user-mode types may also carry SERVICE_INTERACTIVE_PROCESS.
// Own-process plus interactive passes, kernel driver plus interactive does not.
bool valid_type(DWORD type) {
  if (is_driver(type)) return true;
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// Drivers are loaded by NT path; the manager turns a DOS path into one.
std::u16string stored_image_path(DWORD type, std::u16string path) {
  if (is_driver(type) && path.size() >= 3 && path[1] == u':' && path[2] == u'\\' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
    return u"\\??\\" + path;
  return path;
}

// Reads a double-NUL-terminated list. Entries starting with SC_GROUP_IDENTIFIERW go to
// dependGroups without that prefix; all others go to dependServices. A null list clears both.
void split_dependencies(LPCWSTR list, Config* c) {
  c->dependServices.clear();
  c->dependGroups.clear();
  if (!list) return;
  for (const WCHAR* p = list; *p; p += wcslen(p) + 1) {
    if (*p == SC_GROUP_IDENTIFIERW)
      c->dependGroups.emplace_back(p + 1);
    else
      c->dependServices.emplace_back(p);
  }
}

// Expands the generic bits into specific rights, then strips them; GENERIC_ALL and MAXIMUM_ALLOWED
// both grant every service right.
DWORD normalize_service_access(DWORD a) {
  if (a & GENERIC_READ) a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                             SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= SERVICE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

DWORD normalize_manager_access(DWORD a) {
  if (a & GENERIC_READ) a |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= SC_MANAGER_ALL_ACCESS;
  // SC_MANAGER_CONNECT is always added, so even a request for 0 yields a connect handle.
  return (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED)) | SC_MANAGER_CONNECT;
}

// A handle to a service that exists (the lock must be held).
SC_HANDLE make_service_handle(const std::u16string& name, DWORD access) {
  // Read locks from many handles coexist; the file is created on first open and only removed by
  // collect_locked.
  int fd = open(state_file(name, ".handles").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (!ofd_lock(fd, F_RDLCK)) {
    SetLastErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  // The ServiceObject takes over fd and closes it.
  return to_sc(detail::alloc_handle(std::make_shared<ServiceObject>(name, access, fd)));
}

void fill_status(const Config& c, DWORD state, SERVICE_STATUS* s) {
  *s = SERVICE_STATUS{};
  s->dwServiceType = c.type;
  s->dwCurrentState = state;
  s->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

}  // namespace

// ---- Manager ------------------------------------------------------------------------------------

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  // Only the local machine is served.
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  // A null database name is accepted as the default database.
  if (lpDatabaseName && !EqualsNoCase(lpDatabaseName, u"ServicesActive")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD access = normalize_manager_access(dwDesiredAccess);
  if ((access & kWriteManagerRights) && !IsUserAnAdmin()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return to_sc(detail::alloc_handle(std::make_shared<ManagerObject>(access)));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR) {
  auto manager = lookup<ManagerObject>(hSCManager);
  if (!manager) return nullptr;
  // Only CREATE_SERVICE is checked on the manager; the requested service access is not checked
  // against admin status here.
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!valid_name(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Boot and system start are allowed only for drivers, and a tag id may be asked for only with a
  // load order group.
  if (!lpBinaryPathName || !*lpBinaryPathName || !valid_type(dwServiceType) || dwStartType > SERVICE_DISABLED ||
      (dwStartType <= SERVICE_SYSTEM_START && !is_driver(dwServiceType)) || dwErrorControl > SERVICE_ERROR_CRITICAL ||
      (lpdwTagId && (!lpLoadOrderGroup || !*lpLoadOrderGroup))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Config c;
  c.name = lpServiceName;
  c.type = dwServiceType;
  c.start = dwStartType;
  c.errorControl = dwErrorControl;
  c.imagePath = stored_image_path(dwServiceType, lpBinaryPathName);
  c.group = lpLoadOrderGroup ? lpLoadOrderGroup : u"";
  c.displayName = lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName;
  // User-mode services default to LocalSystem; drivers keep an empty object name, which
  // write_config then omits.
  if (lpServiceStartName && *lpServiceStartName)
    c.objectName = lpServiceStartName;
  else if (!is_driver(dwServiceType))
    c.objectName = u"LocalSystem";
  split_dependencies(lpDependencies, &c);
  DWORD access = normalize_service_access(dwDesiredAccess);

  // The collect, existence test, key creation and handle creation run under one folder lock, so
  // two processes cannot create the same name at once.
  ManagerLock lock;
  if (lock.lock.error()) {
    SetLastError(lock.lock.error());
    return nullptr;
  }
  // A marked, stopped, handle-less service of the same name is removed first, so its name can be
  // reused; a marked one still in use yields ERROR_SERVICE_MARKED_FOR_DELETE.
  collect_locked(c.name);
  Config existing;
  if (read_config(c.name, &existing) == 0) {
    SetLastError(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  DWORD e = detail::machine_hive().Write([&](HiveTree& t, bool* changed) -> DWORD {
    bool created;
    RegKey* k = t.Create(service_path(c.name), &created);
    // Adopts the spelling the hive reports for the key, so handles and state files use that
    // spelling.
    c.name = k->name;
    write_config(*k, c);
    *changed = true;
    return 0;
  });
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  // No tags are assigned; the caller always gets 0.
  if (lpdwTagId) *lpdwTagId = 0;
  // Runs before the lock is released at return, so the new service is never seen without its
  // handle's read lock.
  return make_service_handle(c.name, access);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  // Any manager handle may open services; its access is not consulted.
  if (!lookup<ManagerObject>(hSCManager)) return nullptr;
  if (!valid_name(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD access = normalize_service_access(dwDesiredAccess);
  ManagerLock lock;
  if (lock.lock.error()) {
    SetLastError(lock.lock.error());
    return nullptr;
  }
  // Collecting first makes a marked service that nobody uses report ERROR_SERVICE_DOES_NOT_EXIST.
  collect_locked(lpServiceName);
  Config c;
  if (DWORD e = read_config(lpServiceName, &c)) {
    SetLastError(e);
    return nullptr;
  }
  // Checked after the lookup, so an unknown name gives ERROR_SERVICE_DOES_NOT_EXIST even to a
  // non-admin.
  if ((access & kWriteServiceRights) && !IsUserAnAdmin()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Uses the stored spelling rather than the caller's.
  return make_service_handle(c.name, access);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  auto object = detail::lookup_handle(reinterpret_cast<HANDLE>(hSCObject));
  if (!object) return FALSE;
  if (!dynamic_cast<ManagerObject*>(object.get()) && !dynamic_cast<ServiceObject*>(object.get()))
    return fail(ERROR_INVALID_HANDLE);
  // This function holds no reference of its own while CloseHandle runs.
  object.reset();  // the last close may remove a marked service
  return CloseHandle(reinterpret_cast<HANDLE>(hSCObject));
}

// ---- Running ------------------------------------------------------------------------------------

BOOL StartServiceW(SC_HANDLE hService, DWORD, LPCWSTR*) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (!(service->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  ProcessState& ps = process_state();
  detail::DriverStartHook start;
  {
    std::lock_guard g(ps.lock);
    // The hook is copied so it can be called without ps.lock held, while set_driver_service_hooks
    // may replace it.
    start = ps.start;
  }
  std::u16string folded = ToUpper(service->name);
  int fd = -1;
  Config c;
  {
    ManagerLock lock;
    // Every check and the run lock happen under the folder lock, so two starts in different
    // processes cannot both pass the stopped test.
    if (lock.lock.error()) return fail(lock.lock.error());
    if (DWORD e = read_config(service->name, &c)) return fail(e);
    if (c.markedForDelete) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (run_state(service->name) != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (c.start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
    // Nothing runs user-mode services here; drivers need the kernel emulation's hook.
    if (!is_driver(c.type) || !start) return fail(ERROR_NOT_SUPPORTED);
    fd = open(state_file(service->name, ".run").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ErrnoToWin32(errno));
    // A conflicting lock means some other runner is active, reported as already running.
    if (!ofd_lock(fd, F_WRLCK)) {
      close(fd);
      return fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    // Written before the folder lock is released, so other processes see START_PENDING while the
    // hook runs.
    set_run_byte(fd, 'S');
  }
  // The hook runs outside the folder lock; the run file's write lock alone keeps other starts out
  // meanwhile.
  DWORD e = start(c.name, c.imagePath);
  if (e) {
    // Closing drops the write lock, so the service reads as stopped again.
    close(fd);
    return fail(e);
  }
  set_run_byte(fd, 'R');
  std::lock_guard g(ps.lock);
  // Remembered so that ControlService in this process can stop it later.
  ps.running[folded] = fd;
  return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
  DWORD needed;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      // Controls outside the named ones are accepted only as user-defined codes from 128 to 255.
      if (dwControl < 128 || dwControl > 255) return fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!(service->access & needed)) return fail(ERROR_ACCESS_DENIED);
  Config c;
  // No folder lock is taken; the status is read as it stands.
  if (DWORD e = read_config(service->name, &c)) return fail(e);
  DWORD state = run_state(service->name);
  // The status is filled before any failure below, so callers always get the current state.
  fill_status(c, state, lpServiceStatus);
  if (state == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
  if (dwControl == SERVICE_CONTROL_INTERROGATE) return TRUE;
  // Pause, continue and user-defined controls reach here only for an active service and are all
  // rejected.
  if (dwControl != SERVICE_CONTROL_STOP) return fail(ERROR_INVALID_SERVICE_CONTROL);
  if (state != SERVICE_RUNNING) return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

  ProcessState& ps = process_state();
  std::u16string folded = ToUpper(service->name);
  int fd = -1;
  detail::DriverStopHook stop;
  {
    std::lock_guard g(ps.lock);
    auto it = ps.running.find(folded);
    // The driver lives in the process that started it; no other process can unload it.
    if (it == ps.running.end()) return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    fd = it->second;
    // Removed before stopping, so a concurrent stop from another thread finds no entry and fails
    // instead of stopping twice.
    ps.running.erase(it);
    stop = ps.stop;
  }
  // Others see STOP_PENDING while the stop hook runs.
  set_run_byte(fd, 'P');
  // With no stop hook set, stopping counts as success.
  DWORD e = stop ? stop(c.name) : 0;
  if (e) {
    // On failure the run byte and the map entry are restored, and the caller sees the service as
    // running.
    set_run_byte(fd, 'R');
    std::lock_guard g(ps.lock);
    ps.running[folded] = fd;
    fill_status(c, SERVICE_RUNNING, lpServiceStatus);
    return fail(e);
  }
  // Releasing the write lock makes every process see the service as stopped.
  close(fd);
  fill_status(c, SERVICE_STOPPED, lpServiceStatus);
  // Stopping may leave a marked service stopped with no other handle to wait for, so it may be
  // removed now.
  collect_if_deleted(service->name);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
  if (!(service->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  Config c;
  if (DWORD e = read_config(service->name, &c)) return fail(e);
  fill_status(c, run_state(service->name), lpServiceStatus);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  if (!pcbBytesNeeded) return fail(ERROR_INVALID_PARAMETER);
  if (!(service->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  Config c;
  if (DWORD e = read_config(service->name, &c)) return fail(e);
  SERVICE_STATUS s;
  fill_status(c, run_state(service->name), &s);
  SERVICE_STATUS_PROCESS p{};
  // SERVICE_STATUS forms the leading fields of SERVICE_STATUS_PROCESS; the process id and flags
  // stay zero.
  memcpy(&p, &s, sizeof s);
  memcpy(lpBuffer, &p, sizeof p);
  return TRUE;
}

// ---- Configuration -------------------------------------------------------------------------------

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (!pcbBytesNeeded) return fail(ERROR_INVALID_PARAMETER);
  if (!(service->access & SERVICE_QUERY_CONFIG)) return fail(ERROR_ACCESS_DENIED);
  Config c;
  if (DWORD e = read_config(service->name, &c)) return fail(e);
  std::u16string deps;
  // Each entry ends in NUL and groups get their prefix back: services {"A"} and groups {"G"} give
  // "A\0", the prefix, "G\0", then one more NUL.
  for (auto& s : c.dependServices) deps += s + u'\0';
  for (auto& g : c.dependGroups) deps += SC_GROUP_IDENTIFIERW + g + u'\0';
  // An empty list still becomes two NULs, a valid empty multi-string.
  if (deps.empty()) deps += u'\0';
  deps += u'\0';
  const std::u16string* strings[] = {&c.imagePath, &c.group, &deps, &c.objectName, &c.displayName};
  size_t chars = 0;
  // deps already carries its terminators; every other string needs one more unit. For "x", "", the
  // two-NUL deps, "LocalSystem" and "S" that is 2 + 1 + 2 + 12 + 2 = 19 units after the fixed
  // struct.
  for (auto* s : strings) chars += s->size() + (s == &deps ? 0 : 1);
  size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR);
  *pcbBytesNeeded = static_cast<DWORD>(needed);
  if (!lpServiceConfig || cbBufSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  // The strings are packed into the caller's buffer right after the fixed struct, and the returned
  // pointers point into that buffer.
  auto* out = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(lpServiceConfig) + sizeof(QUERY_SERVICE_CONFIGW));
  LPWSTR ptrs[5];
  for (int i = 0; i < 5; ++i) {
    const std::u16string& s = *strings[i];
    ptrs[i] = out;
    memcpy(out, s.data(), s.size() * sizeof(WCHAR));
    out += s.size();
    if (strings[i] != &deps) *out++ = 0;
  }
  lpServiceConfig->dwServiceType = c.type;
  lpServiceConfig->dwStartType = c.start;
  lpServiceConfig->dwErrorControl = c.errorControl;
  lpServiceConfig->lpBinaryPathName = ptrs[0];
  lpServiceConfig->lpLoadOrderGroup = ptrs[1];
  lpServiceConfig->dwTagId = 0;
  lpServiceConfig->lpDependencies = ptrs[2];
  lpServiceConfig->lpServiceStartName = ptrs[3];
  lpServiceConfig->lpDisplayName = ptrs[4];
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR, LPCWSTR lpDisplayName) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (!(service->access & SERVICE_CHANGE_CONFIG)) return fail(ERROR_ACCESS_DENIED);
  ManagerLock lock;
  if (lock.lock.error()) return fail(lock.lock.error());
  Config c;
  if (DWORD e = read_config(service->name, &c)) return fail(e);
  if (c.markedForDelete) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // SERVICE_NO_CHANGE keeps a field, and validation then runs on the merged values, so a new type
  // is checked against the stored start type.
  if (dwServiceType != SERVICE_NO_CHANGE) c.type = dwServiceType;
  if (dwStartType != SERVICE_NO_CHANGE) c.start = dwStartType;
  if (dwErrorControl != SERVICE_NO_CHANGE) c.errorControl = dwErrorControl;
  if (!valid_type(c.type) || c.start > SERVICE_DISABLED || (c.start <= SERVICE_SYSTEM_START && !is_driver(c.type)) ||
      c.errorControl > SERVICE_ERROR_CRITICAL)
    return fail(ERROR_INVALID_PARAMETER);
  if (lpBinaryPathName) {
    if (!*lpBinaryPathName) return fail(ERROR_INVALID_PARAMETER);
    // Only a newly given path is converted using the merged type; a stored path is not rewritten
    // when only the type changes.
    c.imagePath = stored_image_path(c.type, lpBinaryPathName);
  }
  // An empty group clears it, since Group already exists or stays absent.
  if (lpLoadOrderGroup) c.group = lpLoadOrderGroup;
  // A non-null list replaces both service and group dependencies; a list holding only its
  // terminator clears them.
  if (lpDependencies) split_dependencies(lpDependencies, &c);
  // An empty start name leaves the stored object name as it is.
  if (lpServiceStartName && *lpServiceStartName) c.objectName = lpServiceStartName;
  // An empty display name resets it to the key's own spelling.
  if (lpDisplayName) c.displayName = *lpDisplayName ? lpDisplayName : c.name;
  DWORD e = detail::machine_hive().Write([&](HiveTree& t, bool* changed) -> DWORD {
    RegKey* k = t.Find(service_path(c.name));
    if (!k) return ERROR_SERVICE_DOES_NOT_EXIST;
    write_config(*k, c);
    *changed = true;
    return 0;
  });
  if (e) return fail(e);
  if (lpdwTagId) *lpdwTagId = 0;
  return TRUE;
}

// Only sets DeleteFlag; removal waits for collect_locked, which this handle's own read lock blocks
// until it is closed.
BOOL DeleteService(SC_HANDLE hService) {
  auto service = lookup<ServiceObject>(hService);
  if (!service) return FALSE;
  if (!(service->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  ManagerLock lock;
  if (lock.lock.error()) return fail(lock.lock.error());
  DWORD e = detail::machine_hive().Write([&](HiveTree& t, bool* changed) -> DWORD {
    RegKey* k = t.Find(service_path(service->name));
    if (!k || !dword_value(*k, u"Type")) return ERROR_SERVICE_DOES_NOT_EXIST;
    // A second delete of a marked service fails instead of succeeding silently.
    if (dword_value(*k, u"DeleteFlag").value_or(0)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    put_dword(*k, u"DeleteFlag", 1);
    *changed = true;
    return 0;
  });
  if (e) return fail(e);
  return TRUE;
}

namespace detail {

// Replaces both hooks at once; a start or stop already in progress keeps using the hook it copied.
void set_driver_service_hooks(DriverStartHook start, DriverStopHook stop) {
  ProcessState& ps = process_state();
  std::lock_guard g(ps.lock);
  ps.start = std::move(start);
  ps.stop = std::move(stop);
}

}  // namespace detail

}  // namespace win
