// The shell's verbs: run programs, hand documents, folders and URLs to the desktop's opener.
#include "win/pathmap.h"
#include "win/procspawn.h"

#include <win/error.h>
#include <win/process.h>
#include <win/string.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace win {

namespace {

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
detail::ShellLauncher& launcher_hook() {
  static detail::ShellLauncher* f = new detail::ShellLauncher;
  return *f;
}
detail::ElevationPrompt& prompt_hook() {
  static detail::ElevationPrompt* f = new detail::ElevationPrompt;
  return *f;
}

// How long the opener is given to say that it found nothing to show the target with. An opener
// that runs the viewer itself is still running then, which means it is showing it.
constexpr auto kOpenerVerdict = std::chrono::seconds(5);

// xdg-open with exactly one argument; it is reaped in the background so no zombie is left. Its
// exit says whether it opened the target (non-zero when the desktop has nothing to show it with).
// untilEnd waits for that exit however late it comes (a busy desktop takes its time to fail).
DWORD default_launcher(const std::string& target, bool untilEnd) {
  std::string program = "xdg-open";
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ERROR_NO_ASSOCIATION;
  struct Exit {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
  };
  auto exit = std::make_shared<Exit>();
  auto reap = [pid, exit] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard g(exit->lock);
    exit->done = true;
    exit->status = status;
    exit->cv.notify_all();
  };
  if (untilEnd) {
    reap();
  } else {
    try {
      std::thread(reap).detach();
    } catch (...) {
      return ERROR_SUCCESS;
    }
    std::unique_lock g(exit->lock);
    if (!exit->cv.wait_for(g, kOpenerVerdict, [&] { return exit->done; })) return ERROR_SUCCESS;
  }
  if (WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) return ERROR_SUCCESS;
  // xdg-open: 2 the file does not exist; anything else (3 no tool, 4 the action failed) means
  // nothing shows it.
  if (WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 2) return ERROR_FILE_NOT_FOUND;
  return ERROR_NO_ASSOCIATION;
}

DWORD launch(const std::string& target, bool untilEnd) {
  // A leading '-' would reach the opener as an option; targets are absolute paths or URLs.
  if (target.empty() || target[0] == '-') return ERROR_FILE_NOT_FOUND;
  detail::ShellLauncher hook;
  {
    std::lock_guard g(hooks_lock());
    hook = launcher_hook();
  }
  if (!hook) return default_launcher(target, untilEnd);
  try {
    return hook(target);
  } catch (...) {
    return ERROR_NO_ASSOCIATION;
  }
}

bool is_url(std::u16string_view file) {
  for (std::u16string_view scheme : {u"http:", u"https:", u"ftp:", u"mailto:", u"file:"})
    if (file.size() > scheme.size() && EqualsNoCase(file.substr(0, scheme.size()), scheme)) return true;
  return false;
}

// "name:..." with a scheme of two or more letters (one letter is a drive).
bool has_other_scheme(std::u16string_view file) {
  size_t colon = file.find(u':');
  if (colon == std::u16string_view::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    WCHAR c = file[i];
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' ||
                                                                                c == u'-' || c == u'.'));
    if (!ok) return false;
  }
  return true;
}

int se_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: return SE_ERR_PNF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return SE_ERR_OOM;
    case ERROR_BAD_EXE_FORMAT: return SE_ERR_BAD_FORMAT;
    case ERROR_SHARING_VIOLATION: return SE_ERR_SHARE;
    case ERROR_NO_ASSOCIATION: return SE_ERR_NOASSOC;
    default: return SE_ERR_ACCESSDENIED;
  }
}

enum class Verb { Open, Explore, RunAs, Unknown };

Verb parse_verb(LPCWSTR verb) {
  if (!verb || !*verb || EqualsNoCase(verb, u"open")) return Verb::Open;
  if (EqualsNoCase(verb, u"explore")) return Verb::Explore;
  if (EqualsNoCase(verb, u"runas")) return Verb::RunAs;
  return Verb::Unknown;
}

bool fail(SHELLEXECUTEINFOW* info, DWORD error) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(se_error(error)));
  SetLastError(error);
  return false;
}

constexpr intptr_t kSuccess = 42;  // any value above 32

BOOL shell_execute(SHELLEXECUTEINFOW* info) {
  info->hProcess = nullptr;
  const bool untilEnd = info->fMask & SEE_MASK_NOASYNC;
  Verb verb = parse_verb(info->lpVerb);
  if (verb == Verb::Unknown) return fail(info, ERROR_NO_ASSOCIATION);
  if (!info->lpFile || !*info->lpFile) return fail(info, ERROR_FILE_NOT_FOUND);
  std::u16string_view file(info->lpFile);

  if (is_url(file)) {
    if (verb != Verb::Open) return fail(info, ERROR_NO_ASSOCIATION);
    if (DWORD e = launch(Utf16ToUtf8(file), untilEnd)) return fail(info, e);
    info->hInstApp = reinterpret_cast<HINSTANCE>(kSuccess);
    return TRUE;
  }
  if (has_other_scheme(file)) return fail(info, ERROR_NO_ASSOCIATION);

  std::string native;
  if (!detail::resolve_program(file, &native)) {
    // A folder is not a program, but it is something to open.
    DWORD e = GetLastError();
    if (e != ERROR_ACCESS_DENIED || !detail::win_to_unix_path(file, &native, false)) return fail(info, e);
    struct stat st;
    if (stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(info, e);
    if (verb == Verb::RunAs) return fail(info, ERROR_NO_ASSOCIATION);
    if (DWORD le = launch(native, untilEnd)) return fail(info, le);
    info->hInstApp = reinterpret_cast<HINSTANCE>(kSuccess);
    return TRUE;
  }

  bool program = detail::check_executable(native) == ERROR_SUCCESS;
  if (!program) {
    if (verb != Verb::Open) return fail(info, ERROR_NO_ASSOCIATION);
    if (DWORD e = launch(native, untilEnd)) return fail(info, e);
    info->hInstApp = reinterpret_cast<HINSTANCE>(kSuccess);
    return TRUE;
  }
  if (verb == Verb::Explore) return fail(info, ERROR_NO_ASSOCIATION);

  std::u16string programPath = detail::unix_to_win_path(native);
  std::u16string params = info->lpParameters ? std::u16string(info->lpParameters) : std::u16string();
  detail::SpawnRequest request;
  request.program = native;
  request.commandLine = u"\"" + programPath + u"\"";
  if (!params.empty()) request.commandLine += u" " + params;
  if (info->lpDirectory && *info->lpDirectory) {
    struct stat st;
    if (!detail::win_to_unix_path(info->lpDirectory, &request.workDir, false) || stat(request.workDir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      return fail(info, ERROR_DIRECTORY);
  }
  if (verb == Verb::RunAs) {
    detail::ElevationPrompt prompt;
    {
      std::lock_guard g(hooks_lock());
      prompt = prompt_hook();
    }
    bool confirmed = false;
    try {
      confirmed = prompt && prompt(programPath, params);
    } catch (...) {
      confirmed = false;
    }
    if (!confirmed) return fail(info, ERROR_CANCELLED);
    request.admin = true;
  }
  HANDLE process = nullptr, thread = nullptr;
  DWORD pid = 0;
  if (!detail::spawn_process(request, &process, &thread, &pid)) return fail(info, GetLastError());
  CloseHandle(thread);
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = process;
  else CloseHandle(process);
  info->hInstApp = reinterpret_cast<HINSTANCE>(kSuccess);
  return TRUE;
}

}  // namespace

namespace detail {

void set_shell_launcher(ShellLauncher launcher) {
  std::lock_guard g(hooks_lock());
  launcher_hook() = std::move(launcher);
}

void set_elevation_prompt(ElevationPrompt prompt) {
  std::lock_guard g(hooks_lock());
  prompt_hook() = std::move(prompt);
}

}  // namespace detail

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD saved = GetLastError();
  if (!shell_execute(info)) return FALSE;
  SetLastError(saved);  // lookups that failed on the way are no failure of the call
  return TRUE;
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int showCmd) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.hwnd = hwnd;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = showCmd;
  ShellExecuteExW(&info);
  return info.hInstApp;
}

}  // namespace win
