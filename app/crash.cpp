// The crash filter: a text report through Dbghelp.dll's writer, then the bug-report program.
// The filter runs in a signal handler: every path, argument and the environment are prepared
// when it is installed, and the handler only uses async-signal-safe calls.
#include "jextor.h"

#include <win/crash.h>
#include <win/dbghelp.h>
#include <win/security.h>

#include <execinfo.h>
#include <unwind.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace jextor {
namespace {

constexpr size_t kMaxEnv = 512;

struct CrashPrep {
  PFN_MiniDumpWriteDump writer = nullptr;
  char reporter[PATH_MAX] = {};     // native
  char reporterWin[PATH_MAX] = {};  // UTF-8 Windows form, for the command line
  char folder[PATH_MAX] = {};       // native settings folder with '/'
  char folderWin[PATH_MAX] = {};    // UTF-8 Windows form with '\'
  char16_t version[64] = {};
  char* env[kMaxEnv + 2] = {};
  size_t envCount = 0;
  char cmdEnv[3 * PATH_MAX + 64] = {};
  char reportPath[PATH_MAX + 32] = {};
};

CrashPrep g_prep;

// Bounded string building without allocation.
struct Buf {
  char* p;
  size_t cap;
  size_t len = 0;
  Buf& s(const char* t) {
    while (*t && len + 1 < cap) p[len++] = *t++;
    p[len] = 0;
    return *this;
  }
  Buf& hex(unsigned v) {
    char b[9];
    int i = 0;
    do b[i++] = "0123456789ABCDEF"[v & 15]; while ((v >>= 4) != 0);
    while (i && len + 1 < cap) p[len++] = b[--i];
    p[len] = 0;
    return *this;
  }
  Buf& dec(unsigned long v) {
    char b[24];
    int i = 0;
    do b[i++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (i && len + 1 < cap) p[len++] = b[--i];
    p[len] = 0;
    return *this;
  }
};

void copy_utf8(char* dst, size_t cap, const std::u16string& s) {
  std::string u = Utf16ToUtf8(s);
  std::strncpy(dst, u.c_str(), cap - 1);
}

// fork without the library's fork handlers: the crashed process may hold any lock.
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

void start_reporter(bool withReport, const char* nativeReport) {
  Buf line{g_prep.cmdEnv, sizeof g_prep.cmdEnv};
  line.s(win::detail::kCmdLineEnvVarName).s("=").dec(static_cast<unsigned long>(getpid())).s(":\"").s(g_prep.reporterWin).s("\"");
  if (withReport) line.s(" -bugreport \"").s(g_prep.reportPath).s("\"");
  g_prep.env[g_prep.envCount] = g_prep.cmdEnv;
  g_prep.env[g_prep.envCount + 1] = nullptr;
  char bugreport[] = "-bugreport";
  char* argv[4] = {g_prep.reporter, nullptr, nullptr, nullptr};
  if (withReport) {
    argv[1] = bugreport;
    argv[2] = const_cast<char*>(nativeReport);
  }
  int ready[2];
  bool waitExec = pipe2(ready, O_CLOEXEC) == 0;
  pid_t pid = raw_fork();
  if (pid == 0) {
    // No descriptor but the standard ones reaches the reporter (the exec pipe closes on exec).
    for (int fd = 3; fd < 1024; ++fd)
      if (!waitExec || fd != ready[1]) close(fd);
    execve(g_prep.reporter, argv, g_prep.env);
    _exit(127);
  }
  if (waitExec) {
    close(ready[1]);
    char c;
    // EOF once the reporter runs (or has failed to start).
    while (pid > 0 && read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
  }
}

LONG CrashFilter(EXCEPTION_POINTERS* info) {
  if (!g_prep.writer) {
    start_reporter(false, nullptr);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  char nativeReport[PATH_MAX + 32];
  int fd = -1;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned unique = static_cast<unsigned>(ts.tv_nsec ^ (getpid() << 8)) & 0xFFFF;
  for (unsigned tries = 0; tries < 0x10000 && fd < 0; ++tries, unique = (unique + 1) & 0xFFFF) {
    if (unique == 0) continue;
    Buf name{nativeReport, sizeof nativeReport};
    name.s(g_prep.folder).s("QVD_").hex(unique).s(".tmp");
    fd = open(nativeReport, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
    if (fd >= 0) {
      Buf win{g_prep.reportPath, sizeof g_prep.reportPath};
      win.s(g_prep.folderWin).s("QVD_").hex(unique).s(".tmp");
    }
  }
  if (fd < 0) {
    // No report can be written: the reporter starts all the same.
    start_reporter(false, nullptr);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  MINIDUMP_EXCEPTION_INFORMATION mei{static_cast<DWORD>(syscall(SYS_gettid)), info, TRUE};
  MINIDUMP_USER_STREAM comment{CommentStreamW, static_cast<ULONG>(sizeof g_prep.version), g_prep.version};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &comment};
  g_prep.writer(nullptr, static_cast<DWORD>(getpid()), reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)),
                MiniDumpWithDataSegs, &mei, &streams, nullptr);
  close(fd);
  start_reporter(true, nativeReport);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashFilter() {
  std::u16string folder = ProgramFolder();
  std::u16string reporter = folder + u"feedback.exe";
  std::string native;
  // The ".exe" name runs the file without it when only that one exists.
  if (!PathFileExistsW(reporter.c_str()) && PathFileExistsW((folder + u"feedback").c_str())) {
    win::detail::native_path_of((folder + u"feedback").c_str(), &native);
  } else {
    win::detail::native_path_of(reporter.c_str(), &native);
  }
  std::strncpy(g_prep.reporter, native.c_str(), sizeof g_prep.reporter - 1);
  copy_utf8(g_prep.reporterWin, sizeof g_prep.reporterWin, reporter);
  WCHAR settings[260];
  GetSettingsFolder(settings);
  copy_utf8(g_prep.folderWin, sizeof g_prep.folderWin, settings);
  if (win::detail::native_path_of(settings, &native)) {
    if (native.empty() || native.back() != '/') native += '/';
    std::strncpy(g_prep.folder, native.c_str(), sizeof g_prep.folder - 1);
  }
  std::u16string version = GetDisplayVersion();
  std::memcpy(g_prep.version, version.data(), std::min(version.size(), size_t{63}) * sizeof(char16_t));
  g_prep.envCount = 0;
  size_t skip = std::strlen(win::detail::kCmdLineEnvVarName);
  for (char** e = environ; e && *e && g_prep.envCount < kMaxEnv; ++e) {
    if (!std::strncmp(*e, win::detail::kCmdLineEnvVarName, skip) && (*e)[skip] == '=') continue;
    if (!std::strncmp(*e, win::detail::kAdminEnvVar, std::strlen(win::detail::kAdminEnvVar))) continue;
    g_prep.env[g_prep.envCount++] = strdup(*e);
  }
  if (HMODULE dbghelp = LoadLibraryW(u"Dbghelp.dll"))
    g_prep.writer = reinterpret_cast<PFN_MiniDumpWriteDump>(GetProcAddress(dbghelp, "MiniDumpWriteDump"));
  // The first walk loads the unwinder; in the handler it must already be there.
  void* frames[4];
  backtrace(frames, 4);
  _Unwind_Backtrace([](_Unwind_Context*, void*) { return _URC_END_OF_STACK; }, nullptr);
  SetUnhandledExceptionFilter(CrashFilter);
}

std::u16string GetDisplayVersion() {
  HKEY key = nullptr;
  std::u16string out = kVersionDefault;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvel3_is1", 0,
                    KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    WCHAR value[261] = {};
    DWORD bytes = 520, type = 0;
    if (RegQueryValueExW(key, u"DisplayVersion", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) == ERROR_SUCCESS &&
        type == REG_SZ && value[0])
      out = value;
    RegCloseKey(key);
  }
  return out;
}

void StartFeedback() {
  std::u16string line = MakeCommandLine(ProgramFolder() + u"feedback.exe", {});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace jextor
