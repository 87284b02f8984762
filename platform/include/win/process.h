// Processes: starting programs with an exact command line, their exit codes, the shell's
// "open" and "runas" verbs.
//
// Command lines stay Windows command lines end to end: the line given to CreateProcessW is the
// line the child's GetCommandLineW returns, byte for byte. A native program started that way
// gets CommandLineToArgvW of the line as its argv. A process started natively (a shell, a file
// manager) sees its argv re-quoted the Windows way, with absolute native paths that exist (or
// whose parent folder exists, the root excepted, so that "/s" switches stay switches) turned
// into their Windows form, e.g.
//   /usr/bin/prog "a b" /tmp/x.zip /s   ->   Z:\usr\bin\prog "a b" Z:\tmp\x.zip /s
#pragma once

#include <win/handle.h>
#include <win/thread.h>  // STILL_ACTIVE
#include <win/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

// ---- CreateProcessW ---------------------------------------------------------
// Accepted and ignored: there is no console or scheduling class to choose.
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The program is `app` when given (a Windows path), else the first token of `cmdLine` (quoted,
// or up to the first blank; an unquoted line with blanks also tries the longer prefixes, as in
// "Z:\my dir\prog -m x"). A bare name there is searched in the executable's folder, the
// current folder, C:\Windows\System32 and PATH; a bare `app` only in the current folder. A name ending in ".exe" runs the file without the
// extension when only that one exists. `env` is a block of NUL-terminated "NAME=value" strings
// ending in an empty one (UTF-16 with CREATE_UNICODE_ENVIRONMENT, else ANSI), nullptr for
// this process's environment. `curDir` is a Windows path (nullptr: the current folder).
// Standard handles are not passed on and no handle is inherited: the child gets the parent's
// standard input, output and error. hProcess and hThread are both waitable and both
// signalled when the process ends; dwThreadId equals dwProcessId (the main thread's id).
// Errors: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (a folder, or no
// execute permission), ERROR_BAD_EXE_FORMAT (neither ELF nor a "#!" script), ERROR_DIRECTORY
// (curDir is not a folder), ERROR_FILENAME_EXCED_RANGE (a line of more than 32,766
// characters), ERROR_INVALID_PARAMETER.
BOOL CreateProcessW(LPCWSTR app, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, LPVOID env,
                    LPCWSTR curDir, LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInfo);

// A seam for tools that show what a library would start (a shell host): Starting gets the exact
// command line and the folder (nullptr: the default) before each CreateProcessW; false holds
// the start back, and CreateProcessW reports success with null handles and id 0. Started gets
// the new process's handle (valid for the call only; duplicate it to keep it). nullptr removes.
struct ProcessStartSeam {
  virtual bool Starting(const std::u16string& commandLine, LPCWSTR curDir) = 0;
  virtual void Started(HANDLE process) = 0;
};
void SetProcessStartSeam(ProcessStartSeam* seam);

// ---- Command lines ----------------------------------------------------------
// This process's command line (see the top of this header). Computed once; never freed.
LPWSTR GetCommandLineW();

// Splits a command line into a block freed with one LocalFree. The first argument (the
// program) runs to the next quote when it starts with one, else to the next blank; quotes in it
// are plain characters. Later arguments: 2n backslashes + quote give n backslashes and toggle
// quoting; 2n+1 backslashes + quote give n backslashes and a quote; backslashes elsewhere are
// plain; "" inside quotes gives a quote. Blanks are spaces and tabs. An empty line gives the
// executable's path as the only argument.
//   prog a\\"b c" d      ->  prog | a\b c | d
//   prog "a""b" ""       ->  prog | a"b | (empty)
//   prog a\\\"b          ->  prog | a\"b
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs);
// The same split of a non-empty line into strings (an empty line gives no arguments).
std::vector<std::u16string> SplitCommandLine(std::u16string_view cmdLine);
// The one quoting rule of every process start: the inverse of the split above, so the child's
// CommandLineToArgvW gives back exactly the arguments given. An argument without blanks or
// quotes stays as it is; otherwise it is quoted, a quote becomes \", and backslashes before
// a quote (or the closing one) are doubled.
//   a"b      ->  "a\"b"
//   C:\d\    ->  C:\d\          (no blank: as it is)
//   C:\a b\  ->  "C:\a b\\"
// ALWAYS quotes an argument that needs no quotes too (C:\d\ -> "C:\d\\").
std::u16string QuoteArgument(std::u16string_view arg, bool always = false);
// A whole command line: the program quoted as the first argument is read (no escapes), then
// each argument by QuoteArgument. A program path holding a quote cannot be carried: empty line.
std::u16string MakeCommandLine(std::u16string_view program, const std::vector<std::u16string>& args);

// ---- Process objects --------------------------------------------------------
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;

// STILL_ACTIVE while the process runs. Exit codes of Linux processes are 0..255; a process
// killed by a signal (other than through TerminateProcess) reads 128 + the signal number.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Kills the process; its exit code then reads `exitCode`. A process that has already ended
// gives FALSE with ERROR_ACCESS_DENIED, as on Windows.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Ends this process (only the low 8 bits of the code reach a Linux parent).
[[noreturn]] void ExitProcess(UINT exitCode);
DWORD GetCurrentProcessId();

// ---- The shell's verbs ---------------------------------------------------------
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;
constexpr int SW_SHOWDEFAULT = 10;

// hInstApp values on failure (success gives a value above 32).
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_BAD_FORMAT = 11;
constexpr int SE_ERR_SHARE = 26;
constexpr int SE_ERR_NOASSOC = 31;

constexpr DWORD SEE_MASK_DEFAULT = 0x00000000;
constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr DWORD SEE_MASK_NOASYNC = 0x00000100;
constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x00000400;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

// Verbs: none or "open" runs a program (an ELF file or a "#!" script with execute permission,
// ".exe" names mapped as in CreateProcessW) with lpParameters as the rest of its command line
// ("\"<program>\" <parameters>"), and hands documents, folders and http:, https:, ftp:,
// mailto: and file: URLs to the desktop's opener (one argument, no shell). "explore" opens
// folders. "runas" runs a program with the administrator flag after the elevation prompt
// confirmed it; without a prompt, or when the user declines, it fails with ERROR_CANCELLED.
// hProcess (with SEE_MASK_NOCLOSEPROCESS) is the started program, nullptr when the opener
// handled the request. nShow is accepted and ignored. The opener's exit is its verdict: one still
// running after a few seconds is taken to show the target itself; with SEE_MASK_NOASYNC the call
// waits for the opener's end however long it runs (so it belongs on a thread that may wait).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
// Returns hInstApp: above 32 on success, an SE_ERR_* value on failure.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int showCmd);

namespace detail {
// Carries the exact command line to a child: "<parent pid>:<UTF-8 line>" (for code that starts
// a program without the layer, such as a crash handler).
inline constexpr const char* kCmdLineEnvVarName = "JEXTOR_CMDLINE";

// Replaces the desktop opener (by default xdg-open started without a shell) for documents,
// folders and URLs; it receives a native path or a URL and returns a Win32 error (0 = done).
// An empty function restores the default.
using ShellLauncher = std::function<DWORD(const std::string& target)>;
void set_shell_launcher(ShellLauncher launcher);

// Asks the user whether `file` may run with administrator rights (the GUI installs a dialog).
// Called on the thread of ShellExecuteExW. An empty function removes the prompt.
using ElevationPrompt = std::function<bool(const std::u16string& file, const std::u16string& params)>;
void set_elevation_prompt(ElevationPrompt prompt);
}  // namespace detail

}  // namespace win
