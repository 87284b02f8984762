// Starting programs and watching them end.
//
// Each child gets a process object and a thread object (both latches) and a reaper thread that
// blocks until the child ends. The reaper first waits without reaping (WNOWAIT), so the pid
// stays a zombie, and cannot be reused, until the exit is recorded under the state's lock;
// TerminateProcess signals only under that lock, so it never hits a recycled pid.
#include "win/handle_internal.h"
#include "win/pathmap.h"
#include "win/procspawn.h"

#include <atomic>
#include <win/error.h>
#include <win/process.h>
#include <win/security.h>
#include <win/string.h>
#include <win/codepage.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// Copied into the child's environment when the request carries no environment block.
extern char** environ;

namespace win {

namespace {

// Windows' limit, the terminating NUL included.
constexpr size_t kMaxCommandLine = 32767 - 1;

// Shared by the process object and its reaper thread; the lock guards every field, so killing and
// reaping never interleave.
struct ProcessState {
  std::mutex lock;
  pid_t pid = 0;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  // Set by TerminateProcess so the reaper reports the requested code instead of the signal status.
  bool terminated = false;
  DWORD terminateCode = 0;
};

class ProcessObject : public detail::Latch {
 public:
  explicit ProcessObject(std::shared_ptr<ProcessState> state)
      : Latch(detail::ObjectKind::Process), state_(std::move(state)) {}
  ProcessState& State() { return *state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

// readlink does not NUL-terminate, so the length is used explicitly; on failure it returns empty,
// and search_bare_name skips empty folders.
std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.find_last_of('/'));
}

std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Requires a stem, so ".exe" by itself is not stripped to nothing.
bool ends_with_exe(std::u16string_view name) {
  return name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), u".exe");
}

// 0: a regular file; EISDIR: a folder; ENOENT: nothing usable.
int probe(const std::string& native) {
  struct stat st;
  if (stat(native.c_str(), &st) != 0) return ENOENT;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : ENOENT;
}

bool parent_exists(const std::string& native) {
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return true;
  // A name in the current folder or directly under "/" always has a parent.
  if (slash == 0) return true;
  struct stat st;
  return stat(native.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name with a folder part, or a bare name looked up only in the current folder.
bool resolve_path(std::u16string_view name, std::string* native) {
  std::vector<std::u16string_view> variants{name};
  if (ends_with_exe(name)) variants.push_back(name.substr(0, name.size() - 4));
  bool folder = false;
  std::string first;
  DWORD mapError = 0;
  for (size_t k = 0; k < variants.size(); ++k) {
    std::string candidate;
    if (!detail::win_to_unix_path(variants[k], &candidate, true)) {
      if (k == 0) mapError = GetLastError();
      continue;
    }
    if (k == 0) first = candidate;
    int r = probe(candidate);
    if (r == 0) {
      *native = candidate;
      return true;
    }
    if (r == EISDIR) folder = true;
  }
  if (folder) SetLastError(ERROR_ACCESS_DENIED);
  else if (first.empty()) SetLastError(mapError ? mapError : ERROR_FILE_NOT_FOUND);
  else SetLastError(parent_exists(first) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  return false;
}

// `everywhere`: the executable's folder, the current folder, System32 and PATH; else only the
// current folder (an application name is not searched for).
bool search_bare_name(std::u16string_view name, std::string* native, bool everywhere) {
  std::vector<std::string> folders{current_dir()};
  if (everywhere) folders.insert(folders.begin(), self_dir());
  std::string system32;
  // Mapping System32 may set the last error; restoring it leaves the search's own outcome in
  // charge.
  DWORD saved = GetLastError();
  if (everywhere && detail::win_to_unix_path(u"C:\\Windows\\System32", &system32, false)) folders.push_back(system32);
  SetLastError(saved);
  if (const char* path = getenv("PATH"); path && everywhere) {
    std::string p = path;
    size_t pos = 0;
    while (pos <= p.size()) {
      size_t colon = p.find(':', pos);
      if (colon == std::string::npos) colon = p.size();
      // Only absolute entries are kept: "/usr/bin::bin:/opt" gives /usr/bin and /opt.
      if (colon > pos && p[pos] == '/') folders.push_back(p.substr(pos, colon - pos));
      pos = colon + 1;
    }
  }
  std::vector<std::string> variants{Utf16ToUtf8(name)};
  if (ends_with_exe(name)) variants.push_back(Utf16ToUtf8(name.substr(0, name.size() - 4)));
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    for (const auto& v : variants) {
      std::string candidate = folder + "/" + v;
      if (probe(candidate) == 0) {
        *native = candidate;
        return true;
      }
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// Bare when there is no backslash, slash or colon.
bool is_bare_name(std::u16string_view name) { return name.find_first_of(u"\\/:") == std::u16string_view::npos; }

// The program of a command line without an application name.
bool resolve_first_token(std::u16string_view line, std::string* native) {
  size_t start = 0;
  while (start < line.size() && (line[start] == u' ' || line[start] == u'\t')) ++start;
  line = line.substr(start);
  if (!line.empty() && line[0] == u'"') {
    size_t close = line.find(u'"', 1);
    // An unclosed quote takes the rest of the line as the name.
    std::u16string_view name = line.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1);
    return detail::resolve_program(name, native);
  }
  // "Z:\my dir\prog -x" tries "Z:\my", then "Z:\my dir\prog", then the whole line.
  DWORD firstError = 0;
  size_t pos = 0;
  while (true) {
    size_t blank = line.find_first_of(u" \t", pos);
    std::u16string_view candidate = line.substr(0, blank);
    if (!candidate.empty() && detail::resolve_program(candidate, native)) return true;
    // The first prefix's error is the one reported if nothing matches.
    if (firstError == 0) firstError = candidate.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
    if (blank == std::u16string_view::npos) break;
    pos = blank + 1;
  }
  SetLastError(firstError);
  return false;
}

// The block is NUL-terminated strings ending with an empty one; ANSI entries go through the ANSI
// code page to UTF-16, then to UTF-8. Entries with no '=' are dropped.
std::vector<std::string> parse_env_block(const void* block, bool unicode) {
  std::vector<std::string> out;
  auto keep = [&out](std::string entry) {
    // "=C:=C:\dir" entries are the per-drive folders of Windows; names never start with '='.
    if (entry.empty() || entry[0] == '=' || entry.find('=') == std::string::npos) return;
    out.push_back(std::move(entry));
  };
  if (unicode) {
    const WCHAR* p = static_cast<const WCHAR*>(block);
    while (*p) {
      size_t n = wcslen(p);
      keep(Utf16ToUtf8(std::u16string_view(p, n)));
      p += n + 1;
    }
  } else {
    const char* p = static_cast<const char*>(block);
    while (*p) {
      size_t n = strlen(p);
      keep(Utf16ToUtf8(detail::ansi_to_utf16(std::string_view(p, n))));
      p += n + 1;
    }
  }
  return out;
}

// The exact name, case-sensitive, followed by '=': "FOOBAR=1" does not match "FOO".
bool env_name_is(const std::string& entry, const char* name) {
  size_t n = strlen(name);
  return entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=';
}

DWORD decode_status(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  // Death by signal reports 128 plus the signal number: SIGKILL gives 137.
  if (WIFSIGNALED(status)) return 128 + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

void reap(pid_t pid, std::shared_ptr<ProcessState> state, std::shared_ptr<ProcessObject> process,
          std::shared_ptr<detail::Latch> thread) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused while TerminateProcess may
  // still signal it.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    // The reap and setting `ended` happen in one critical section, so TerminateProcess either
    // kills a live zombie-held pid or sees ended and sends nothing.
    std::lock_guard g(state->lock);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    state->ended = true;
    if (state->terminated) state->exitCode = state->terminateCode;
    else state->exitCode = r == pid ? decode_status(status) : 0;
  }
  // Set after the lock is released and exitCode is recorded, so a woken waiter reads the final
  // code.
  process->Set();
  thread->Set();
}

}  // namespace

namespace detail {

bool resolve_program(std::u16string_view name, std::string* native, bool search) {
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (is_bare_name(name)) return search_bare_name(name, native, search);
  return resolve_path(name, native);
}

// Returns ERROR_SUCCESS (zero) only for an executable file starting with the ELF magic or "#!";
// anything else readable, such as a PE image, gives ERROR_BAD_EXE_FORMAT.
DWORD check_executable(const std::string& native) {
  if (access(native.c_str(), X_OK) != 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToWin32(errno);
  unsigned char head[4] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n >= 4 && memcmp(head, "\x7f" "ELF", 4) == 0) return ERROR_SUCCESS;
  if (n >= 2 && head[0] == '#' && head[1] == '!') return ERROR_SUCCESS;
  return ERROR_BAD_EXE_FORMAT;
}

bool spawn_process(const SpawnRequest& request, HANDLE* processHandle, HANDLE* threadHandle, DWORD* pidOut) {
  // The environment: the caller's entries, less the two variables only the layer may set.
  std::vector<std::string> env;
  if (request.env) {
    for (const auto& e : *request.env)
      if (!env_name_is(e, kCmdLineEnvVar) && !env_name_is(e, kAdminEnvVar)) env.push_back(e);
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      if (!env_name_is(entry, kCmdLineEnvVar) && !env_name_is(entry, kAdminEnvVar)) env.push_back(std::move(entry));
    }
  }
  // The value is "<parent pid>:<command line>", e.g. "1234:app -x".
  env.push_back(std::string(kCmdLineEnvVar) + "=" + std::to_string(getpid()) + ":" + Utf16ToUtf8(request.commandLine));
  // An elevated process starts elevated children, as on Windows; the flag never comes from
  // a caller's environment block.
  if (request.admin || IsUserAnAdmin()) env.push_back(std::string(kAdminEnvVar) + "=1");

  std::vector<std::string> args;
  for (const auto& a : split_command_line(request.commandLine)) args.push_back(Utf16ToUtf8(a));
  std::vector<char*> argv;
  // argv points into args' strings, which must stay alive until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!request.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workDir.c_str());
  // Handles are not inherited: only the standard descriptors reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every signal at its default, whatever the parent
  // blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(rc));
    return false;
  }

  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  auto process = std::make_shared<ProcessObject>(state);
  auto thread = std::make_shared<Latch>(ObjectKind::Thread);
  try {
    // The reaper holds its own references, so the state outlives every handle. If the thread
    // cannot be created, the child is killed and reaped so no untracked process is left.
    std::thread(reap, pid, state, process, thread).detach();
  } catch (...) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE hp = alloc_handle(process);
  // The thread handle is tried only when the process handle was allocated.
  HANDLE ht = hp ? alloc_handle(thread) : nullptr;
  if (!hp || !ht) {
    if (hp) CloseHandle(hp);
    return false;  // the child runs on, as it would after CloseHandle
  }
  *processHandle = hp;
  *threadHandle = ht;
  *pidOut = static_cast<DWORD>(pid);
  return true;
}

}  // namespace detail

namespace {
// Null means no seam; CreateProcessW loads it once per call.
std::atomic<ProcessStartSeam*> g_startSeam{nullptr};
}

void SetProcessStartSeam(ProcessStartSeam* seam) { g_startSeam.store(seam); }

BOOL CreateProcessW(LPCWSTR app, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                    LPVOID env, LPCWSTR curDir, LPSTARTUPINFOW, LPPROCESS_INFORMATION processInfo) {
  if (!processInfo || (!app && !cmdLine) || (app && !*app)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Resolution tries prefixes that set the last error; this value is restored on success.
  DWORD saved = GetLastError();
  detail::SpawnRequest request;
  // Without a command line, the application name is the command line.
  request.commandLine = cmdLine ? std::u16string(cmdLine) : std::u16string(app);
  ProcessStartSeam* seam = g_startSeam.load();
  // A seam that declines makes the call succeed with a zeroed PROCESS_INFORMATION and no process
  // started; an empty folder is passed as null.
  if (seam && !seam->Starting(request.commandLine, curDir && *curDir ? curDir : nullptr)) {
    *processInfo = PROCESS_INFORMATION{};
    return TRUE;
  }
  if (request.commandLine.size() > kMaxCommandLine) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  // An application name is resolved without the folder search; otherwise the program comes from
  // the command line's first token.
  if (app ? !detail::resolve_program(app, &request.program, false)
          : !resolve_first_token(request.commandLine, &request.program))
    return FALSE;
  if (DWORD e = detail::check_executable(request.program)) {
    SetLastError(e);
    return FALSE;
  }
  if (curDir && *curDir) {
    struct stat st;
    // The folder must map to an existing directory; any failure is ERROR_DIRECTORY.
    if (!detail::win_to_unix_path(curDir, &request.workDir, false) || stat(request.workDir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  }
  std::vector<std::string> block;
  // Without a block, spawn_process copies this process's environment.
  if (env) {
    block = parse_env_block(env, (flags & CREATE_UNICODE_ENVIRONMENT) != 0);
    request.env = &block;
  }
  PROCESS_INFORMATION pi{};
  if (!detail::spawn_process(request, &pi.hProcess, &pi.hThread, &pi.dwProcessId)) return FALSE;
  // The child's thread handle is a plain latch, so the process id doubles as its thread id.
  pi.dwThreadId = pi.dwProcessId;
  if (seam) seam->Started(pi.hProcess);
  *processInfo = pi;
  SetLastError(saved);  // shorter prefixes that were tried and missed are no failure of the call
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process == GetCurrentProcess()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto object = detail::lookup_handle_as<ProcessObject>(process, detail::ObjectKind::Process);
  if (!object) return FALSE;
  // STILL_ACTIVE until the reaper records the exit under this lock.
  std::lock_guard g(object->State().lock);
  *exitCode = object->State().exitCode;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  // The calling process exits at once with only the low 8 bits: 256 becomes 0.
  if (process == GetCurrentProcess()) _exit(static_cast<int>(exitCode & 0xFF));
  auto object = detail::lookup_handle_as<ProcessObject>(process, detail::ObjectKind::Process);
  if (!object) return FALSE;
  ProcessState& state = object->State();
  std::lock_guard g(state.lock);
  // The exit has already been recorded, so nothing is signalled.
  if (state.ended) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A repeat call before the reap succeeds without signalling again and keeps the first code.
  if (!state.terminated) {
    if (kill(state.pid, SIGKILL) != 0) {
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    state.terminated = true;
    state.terminateCode = exitCode;
  }
  return TRUE;
}

// Unlike TerminateProcess on itself, exit runs atexit handlers; only the low 8 bits reach the
// parent.
void ExitProcess(UINT exitCode) { exit(static_cast<int>(exitCode & 0xFF)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

}  // namespace win
