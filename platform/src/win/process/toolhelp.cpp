// Process and module snapshots read from /proc when the snapshot is taken.
#include <win/error.h>
#include <win/string.h>
#include <win/toolhelp.h>

#include "win/handle_internal.h"
#include "win/pathmap.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace win {

namespace {

// One listed process: its pid, the parent pid from /proc/PID/stat, and the executable's base name.
struct ProcessRow {
  DWORD pid;
  DWORD parent;
  std::u16string exeFile;
};

// The process list is filled once at creation. There is at most one module, the chosen process's
// executable. nextProcess and moduleRead are the cursors that the First and Next functions reset
// and advance.
class Snapshot final : public detail::KernelObject {
 public:
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Other; }
  std::vector<ProcessRow> processes;
  bool hasModule = false;
  DWORD modulePid = 0;
  std::u16string modulePath;
  size_t nextProcess = 0;
  bool moduleRead = false;
};

// readlink does not NUL-terminate, so its length is used directly. A failure or an empty result
// gives an empty string.
std::string read_link(const std::string& path) {
  std::vector<char> buf(4096);
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

// The parent from /proc/PID/stat: the field after the command, which may hold blanks and ')'.
bool read_parent(DWORD pid, DWORD* parent, std::string* comm) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // rfind skips any ')' inside the command. For "12 (a) b) S 1 ...", comm is "a) b" and the parent
  // read after the state is 1.
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  *parent = DWORD(ppid);
  return true;
}

std::u16string process_base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
}

void fill_processes(Snapshot* s) {
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    // Only names made wholly of digits and not 0 count; entries such as "self" fail the *end
    // check.
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    ProcessRow row{DWORD(pid), 0, {}};
    std::string comm;
    // A process that ends between readdir and reading its stat file is skipped.
    if (!read_parent(row.pid, &row.parent, &comm)) continue;
    std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    // " (deleted)" marks a replaced executable; its name is still the one it ran as.
    if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) exe.resize(exe.size() - 10);
    // When the exe link cannot be read, the command name from stat is used instead.
    row.exeFile = exe.empty() ? Utf8ToUtf16(comm) : process_base_name(exe);
    s->processes.push_back(std::move(row));
  }
  closedir(dir);
}

// Copies at most size - 1 characters and always terminates, so size must be at least 1.
void copy_text(WCHAR* dst, size_t size, const std::u16string& text) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

// Any handle whose object is not a Snapshot fails with ERROR_INVALID_HANDLE.
std::shared_ptr<Snapshot> snapshot_of(HANDLE h) {
  auto object = detail::lookup_handle(h);
  auto s = std::dynamic_pointer_cast<Snapshot>(object);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

BOOL next_process(HANDLE h, PROCESSENTRY32W* entry, bool first) {
  auto s = snapshot_of(h);
  if (!s) return FALSE;
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // First rewinds, so a snapshot can be walked more than once; Next continues from the previous
  // call.
  if (first) s->nextProcess = 0;
  if (s->nextProcess >= s->processes.size()) return SetLastError(ERROR_NO_MORE_FILES), FALSE;
  const ProcessRow& row = s->processes[s->nextProcess++];
  DWORD size = entry->dwSize;
  // Only the structure's own size is cleared, even when dwSize is larger, and then dwSize is
  // restored.
  std::memset(entry, 0, sizeof(PROCESSENTRY32W));
  entry->dwSize = size;
  entry->cntUsage = 0;
  entry->th32ProcessID = row.pid;
  entry->th32ParentProcessID = row.parent;
  entry->cntThreads = 1;
  copy_text(entry->szExeFile, MAX_PATH, row.exeFile);
  return TRUE;
}

BOOL next_module(HANDLE h, MODULEENTRY32W* entry, bool first) {
  auto s = snapshot_of(h);
  if (!s) return FALSE;
  if (!entry || entry->dwSize < sizeof(MODULEENTRY32W)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // There is a single module. First yields it, and every later Next reports ERROR_NO_MORE_FILES
  // until First rewinds.
  if (first) s->moduleRead = false;
  if (!s->hasModule || s->moduleRead) return SetLastError(ERROR_NO_MORE_FILES), FALSE;
  s->moduleRead = true;
  DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof(MODULEENTRY32W));
  entry->dwSize = size;
  entry->th32ModuleID = 1;
  entry->th32ProcessID = s->modulePid;
  entry->GlblcntUsage = entry->ProccntUsage = 0xFFFF;
  // The module name is the part after the last backslash of the Windows path; with no backslash,
  // it is the whole path.
  size_t slash = s->modulePath.find_last_of(u'\\');
  copy_text(entry->szModule, MAX_MODULE_NAME32 + 1,
            slash == std::u16string::npos ? s->modulePath : s->modulePath.substr(slash + 1));
  copy_text(entry->szExePath, MAX_PATH, s->modulePath);
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  // At least one of the process or module flags must be set; other flags alone are rejected.
  if (!(flags & (TH32CS_SNAPPROCESS | TH32CS_SNAPMODULE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto s = std::make_shared<Snapshot>();
  if (flags & TH32CS_SNAPPROCESS) fill_processes(s.get());
  if (flags & TH32CS_SNAPMODULE) {
    DWORD pid = processId ? processId : DWORD(getpid());
    std::string proc = "/proc/" + std::to_string(pid);
    if (access(proc.c_str(), F_OK) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    std::string exe = read_link(proc + "/exe");
    // An exe link that cannot be read, though /proc/PID exists, is reported as access denied.
    if (exe.empty()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) exe.resize(exe.size() - 10);
    s->hasModule = true;
    s->modulePid = pid;
    s->modulePath = detail::unix_to_win_path(exe);
  }
  HANDLE h = detail::alloc_handle(s);
  // A failed handle allocation is reported as INVALID_HANDLE_VALUE, like the other failures.
  return h ? h : INVALID_HANDLE_VALUE;
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return next_process(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return next_process(snapshot, entry, false); }
BOOL Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry) { return next_module(snapshot, entry, true); }
BOOL Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry) { return next_module(snapshot, entry, false); }

}  // namespace win
