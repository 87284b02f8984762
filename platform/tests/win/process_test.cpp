/*
 * Tests the emulated CreateProcessW together with GetExitCodeProcess, TerminateProcess and
 * ExitProcess. Children are either this test program run again with "--jx-child" and the name of a
 * JX_CHILD body, or small shell scripts written into temporary folders. The start helper issues
 * one CreateProcessW call. The run helper adds waiting for the exit code and closing both handles,
 * so handle counts stay balanced. Across the tests, success must leave the last error untouched,
 * and each failure cause must map to a specific Windows error code with PROCESS_INFORMATION left
 * as it was.
 */
#include "helpers/procs_util.h"
#include "win/handle_internal.h"

#include <win/error.h>
#include <win/process.h>
#include <win/security.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace win;
using procs_test::SelfWin;
using procs_test::WaitExit;
using procs_test::Win;
using procs_test::WriteScript;

namespace {

// Returns the first argument parsed by atoi as the exit code, or 99 when the child is given no
// arguments.
JX_CHILD(exit_with) { return args.empty() ? 99 : atoi(args[0].c_str()); }

// Ends through ExitProcess instead of returning, so the code 17 that the parent sees must come
// from that call.
JX_CHILD(exit_process) {
  ExitProcess(17);
}

// Runs long enough that the test has to end it with TerminateProcess.
JX_CHILD(sleeper) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

// Resolves the handle through the internal table. It is true only when the object is Waitable and
// already signalled, and false for unknown handles and for objects that cannot be waited on.
bool signalled(HANDLE h) {
  auto object = detail::lookup_handle(h);
  auto waitable = std::dynamic_pointer_cast<detail::Waitable>(object);
  return waitable && waitable->IsSignalled();
}

// The line is copied because CreateProcessW takes a writable command line. An empty line is passed
// as null, so the "neither line nor program" case reaches CreateProcessW with both arguments null.
BOOL start(const std::u16string& line, PROCESS_INFORMATION* pi, LPCWSTR app = nullptr, LPCWSTR curDir = nullptr,
           LPVOID env = nullptr, DWORD flags = 0) {
  std::u16string buffer = line;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(app, line.empty() ? nullptr : buffer.data(), nullptr, nullptr, FALSE, flags, env, curDir, &si,
                        pi);
}

// Runs a line to its end; returns the exit code, or 0xFFFFFFFF when it could not start.
DWORD run(const std::u16string& line, LPCWSTR app = nullptr, LPCWSTR curDir = nullptr, LPVOID env = nullptr,
          DWORD flags = 0) {
  PROCESS_INFORMATION pi{};
  if (!start(line, &pi, app, curDir, env, flags)) return 0xFFFFFFFF;
  // Both handles are closed after the wait, so tests that count open handles are not affected by
  // earlier runs.
  DWORD code = WaitExit(pi.hProcess);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

TEST(CreateProcessW, ExitCodeAndHandles) {
  // Closing both returned handles must bring the count back to this value, showing that the call
  // opened exactly those two.
  size_t before = detail::open_handle_count();
  PROCESS_INFORMATION pi;
  // The 0xcc fill shows whether CreateProcessW wrote each field, and lets the error test check
  // that a failure leaves them unchanged.
  memset(&pi, 0xcc, sizeof pi);
  // A sentinel last error: a successful call must leave it as it is.
  SetLastError(0xdeadbeef);
  ASSERT_TRUE(start(u"\"" + SelfWin() + u"\" --jx-child exit_with 7", &pi));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_NE(pi.hProcess, nullptr);
  EXPECT_NE(pi.hThread, nullptr);
  EXPECT_NE(pi.hProcess, pi.hThread);
  EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
  // This emulation reports a thread id equal to the process id.
  EXPECT_EQ(pi.dwThreadId, pi.dwProcessId);
  EXPECT_EQ(WaitExit(pi.hProcess), 7u);
  // Both handles are signalled once the process has ended.
  jxtest::WaitUntil([&] { return signalled(pi.hThread); }, std::chrono::milliseconds(5));
  EXPECT_TRUE(signalled(pi.hProcess));
  EXPECT_TRUE(signalled(pi.hThread));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_EQ(detail::open_handle_count(), before);
}

TEST(CreateProcessW, StillActiveAndTerminate) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start(u"\"" + SelfWin() + u"\" --jx-child sleeper", &pi));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // A running process reports STILL_ACTIVE, and its handle is not yet signalled.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(signalled(pi.hProcess));
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_EQ(WaitExit(pi.hProcess), 42u);
  // Terminating a process that has ended fails, as on Windows.
  SetLastError(0xdeadbeef);
  // The process has already exited with 42, so this call fails with ERROR_ACCESS_DENIED and the
  // recorded exit code stays 42.
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(CreateProcessW, CurrentProcessAndBadHandles) {
  DWORD code = 0;
  // The pseudo-handle of the current process works with GetExitCodeProcess, and the process id
  // matches the POSIX pid.
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  // Null and a value that was never issued both fail with ERROR_INVALID_HANDLE. The 0x12345678
  // sentinel checks that the output is left unwritten.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x4444)}) {
    SetLastError(0xdeadbeef);
    code = 0x12345678;
    EXPECT_FALSE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(code, 0x12345678u);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start(u"\"" + SelfWin() + u"\" --jx-child exit_with 0", &pi));
  SetLastError(0xdeadbeef);
  // A valid handle with a null output pointer fails with ERROR_INVALID_PARAMETER rather than
  // writing through it.
  EXPECT_FALSE(GetExitCodeProcess(pi.hProcess, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  WaitExit(pi.hProcess);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(CreateProcessW, Errors) {
  std::string dir = jxtest::MakeTempDir("errs");
  // The fixtures are: a script with no execute bit, an executable file with no "#!" line, a
  // folder, and a working script that exits with 3.
  ASSERT_TRUE(WriteScript(dir + "/noexec", "#!/bin/sh\nexit 0\n", 0644));
  ASSERT_TRUE(WriteScript(dir + "/text", "just some text\n", 0755));
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  ASSERT_TRUE(WriteScript(dir + "/ok", "#!/bin/sh\nexit 3\n"));
  std::u16string d = Win(dir);
  struct Row {
    const char* label;
    std::u16string line;
    const WCHAR* app;
    const WCHAR* curDir;
    DWORD error;
  };
  std::u16string folderApp = d + u"\\folder";
  std::u16string badDir = d + u"\\no such folder";
  std::u16string fileAsDir = d + u"\\ok";
  // The line-too-long row goes past the 32766-character limit. The "longest" line below is exactly
  // 32766 characters and still starts.
  const Row rows[] = {
      {"missing program", u"\"" + d + u"\\nope\" a", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
      {"missing folder", u"\"" + d + u"\\nodir\\nope\"", nullptr, nullptr, ERROR_PATH_NOT_FOUND},
      {"missing bare name", u"jx-no-such-program-anywhere", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
      {"no execute permission", u"\"" + d + u"\\noexec\"", nullptr, nullptr, ERROR_ACCESS_DENIED},
      {"not an executable format", u"\"" + d + u"\\text\"", nullptr, nullptr, ERROR_BAD_EXE_FORMAT},
      {"a folder", u"x", folderApp.c_str(), nullptr, ERROR_ACCESS_DENIED},
      {"working folder missing", u"\"" + d + u"\\ok\"", nullptr, badDir.c_str(), ERROR_DIRECTORY},
      {"working folder is a file", u"\"" + d + u"\\ok\"", nullptr, fileAsDir.c_str(), ERROR_DIRECTORY},
      {"neither line nor program", u"", nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"line too long", u"\"" + d + u"\\ok\" " + std::u16string(32766, u'x'), nullptr, nullptr,
       ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PROCESS_INFORMATION pi;
    memset(&pi, 0xcc, sizeof pi);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(start(row.line, &pi, row.app, row.curDir));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pi.hProcess), 0xccccccccccccccccull);  // untouched
  }
  // The same script starts when nothing about it is wrong, so the failures above come from the
  // row's fault alone.
  EXPECT_EQ(run(u"\"" + d + u"\\ok\""), 3u);
  std::u16string longest = u"\"" + d + u"\\ok\" ";
  longest.resize(32766, u'x');
  EXPECT_EQ(run(longest), 3u);
}

TEST(CreateProcessW, ExitProcessCode) {
  EXPECT_EQ(run(u"\"" + SelfWin() + u"\" --jx-child exit_process"), 17u);
}

// Programs drop ".exe" here; names that carry it still find them.
TEST(CreateProcessW, ExeNamesAndSearch) {
  std::string dir = jxtest::MakeTempDir("exe");
  ASSERT_EQ(mkdir((dir + "/my dir").c_str(), 0755), 0);
  // The script has no ".exe"; every launch below names it with ".exe", or as a bare name, and must
  // still reach it.
  ASSERT_TRUE(WriteScript(dir + "/my dir/tool", "#!/bin/sh\nexit 5\n"));
  std::u16string tool = Win(dir + "/my dir/tool");
  std::u16string toolExe = tool + u".exe";
  EXPECT_EQ(run(u"\"" + toolExe + u"\" x"), 5u);
  EXPECT_EQ(run(u"tool x", toolExe.c_str()), 5u);
  // Unquoted with a blank: the longer prefixes are tried.
  SetLastError(0xdeadbeef);
  // The path holds "my dir", so the unquoted line splits first at that blank. Longer prefixes are
  // then tried until one names a file, and the last error stays unchanged.
  EXPECT_EQ(run(toolExe + u" -m \"a b\""), 5u);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  // A bare name is found in the current folder.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The bare-name search is checked from inside the script's folder, and the old folder is
  // restored afterwards.
  ASSERT_EQ(chdir((dir + "/my dir").c_str()), 0);
  EXPECT_EQ(run(u"tool.exe arg"), 5u);
  EXPECT_EQ(run(u"tool"), 5u);
  ASSERT_EQ(chdir(old), 0);
  // ... and on PATH.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // The folder is put first on PATH and the old PATH is restored at the end of the test.
  setenv("PATH", (dir + "/my dir:" + path).c_str(), 1);
  EXPECT_EQ(run(u"tool.exe"), 5u);
  // An application name is not searched for.
  PROCESS_INFORMATION pi{};
  SetLastError(0xdeadbeef);
  // The current folder has been restored and the application name is not searched for on PATH, so
  // "tool.exe" is not found.
  EXPECT_FALSE(start(u"tool x", &pi, u"tool.exe"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  setenv("PATH", path.c_str(), 1);
}

TEST(CreateProcessW, WorkingFolderAndEnvironment) {
  std::string dir = jxtest::MakeTempDir("env");
  std::string work = dir + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // The probe script writes its working folder, JX_PROBE and JEXTOR_ADMIN (or "none") joined by
  // bars into the file named by its first argument.
  ASSERT_TRUE(WriteScript(dir + "/probe",
                          "#!/bin/sh\n"
                          "printf '%s|%s|%s' \"$(pwd)\" \"$JX_PROBE\" \"${JEXTOR_ADMIN:-none}\" > \"$1\"\n"));
  std::u16string probe = u"\"" + Win(dir + "/probe") + u"\" ";
  std::u16string workWin = Win(work);

  std::string out1 = dir + "/out1";
  // An environment block cannot grant the administrator flag.
  std::u16string block = u"JX_PROBE=h\u00e9llo w\u00f6rld";
  block += u'\0';
  block += u"=C:=C:\\dir";
  block += u'\0';
  block += u"JEXTOR_ADMIN=1";
  block += u'\0';
  block += u"PATH=/usr/bin:/bin";
  block += u'\0';
  block += u'\0';
  EXPECT_EQ(run(probe + Utf8ToUtf16(out1), nullptr, workWin.c_str(), block.data(), CREATE_UNICODE_ENVIRONMENT), 0u);
  EXPECT_EQ(jxtest::ReadFile(out1), work + "|h\u00e9llo w\u00f6rld|none");

  std::string out2 = dir + "/out2";
  // Without the Unicode flag the block is read as ANSI. The literal's own terminator supplies the
  // second NUL that ends the block.
  char ansi[] = "JX_PROBE=ansi\0PATH=/usr/bin:/bin\0";
  EXPECT_EQ(run(probe + Utf8ToUtf16(out2), nullptr, nullptr, ansi), 0u);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // No working folder was given, so the child starts in this process's folder.
  EXPECT_EQ(jxtest::ReadFile(out2), std::string(cwd) + "|ansi|none");

  // No block: this process's environment.
  std::string out3 = dir + "/out3";
  // With no block, the child inherits this variable. It is removed right after the run so that
  // later runs do not see it.
  setenv("JX_PROBE", "inherited", 1);
  EXPECT_EQ(run(probe + Utf8ToUtf16(out3), nullptr, workWin.c_str()), 0u);
  unsetenv("JX_PROBE");
  EXPECT_EQ(jxtest::ReadFile(out3), work + "|inherited|none");

  // An elevated process starts elevated children.
  detail::set_admin_flag(true);
  std::string out4 = dir + "/out4";
  EXPECT_EQ(run(probe + Utf8ToUtf16(out4)), 0u);
  detail::set_admin_flag(false);
  EXPECT_EQ(jxtest::ReadFile(out4), std::string(cwd) + "||1");
}

}  // namespace
