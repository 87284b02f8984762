/*
 * Tests ShellExecuteExW and ShellExecuteW. Documents, folders and URLs go to an opener, programs
 * are started directly with their parameters, and "runas" needs an elevation prompt first. SetUp
 * installs a launcher hook that records each target in launched_ under lock_ and reports success,
 * so most tests check what was handed over without opening anything. TearDown removes both hooks
 * and puts PATH back. Info points lpFile into file_, so each returned struct stays valid only
 * until the next Info call.
 */
#include "helpers/procs_util.h"
#include "win/handle_internal.h"

#include <win/error.h>
#include <win/process.h>
#include <win/security.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <vector>

using namespace win;
using procs_test::SelfWin;
using procs_test::WaitExit;
using procs_test::Win;
using procs_test::WriteScript;

namespace {

// The exit code carries the answer: 0 when the child sees itself as an administrator, 1 otherwise.
JX_CHILD(admin_probe) { return IsUserAnAdmin() ? 0 : 1; }

// hInstApp values above 32 mean success; smaller ones are SE_ERR_ codes.
intptr_t inst(HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }

class ShellExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("shell");
    detail::set_shell_launcher([this](const std::string& target) -> DWORD {
      // lock_ lets Launched() copy the list while the hook may be appending to it.
      std::lock_guard g(lock_);
      launched_.push_back(target);
      return ERROR_SUCCESS;
    });
  }
  void TearDown() override {
    detail::set_shell_launcher(nullptr);
    detail::set_elevation_prompt(nullptr);
    // PATH is put back only when UseOpenerProcess changed it. A PATH that was unset comes back as
    // an empty string.
    if (pathSet_) setenv("PATH", oldPath_.c_str(), 1);
  }
  // The real opener, started as a process: a stand-in script written to <dir>/bin/xdg-open is first
  // on PATH until the test ends.
  std::string UseOpenerProcess() {
    // Without the hook, the call runs whatever xdg-open comes first on PATH.
    detail::set_shell_launcher(nullptr);
    const std::string bin = dir_ + "/bin";
    EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
    const char* saved = getenv("PATH");
    oldPath_ = saved ? saved : "";
    pathSet_ = true;
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    return bin + "/xdg-open";
  }
  std::vector<std::string> Launched() {
    std::lock_guard g(lock_);
    return launched_;
  }
  SHELLEXECUTEINFOW Info(LPCWSTR verb, const std::u16string& file, LPCWSTR params = nullptr) {
    file_ = file;
    SHELLEXECUTEINFOW info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS asks for the process handle in hProcess, and FLAG_NO_UI keeps failures from
    // showing any UI.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = file_.c_str();
    info.lpParameters = params;
    info.nShow = SW_SHOW;
    // This marker shows whether the call writes hProcess: tests expect nullptr whenever no process
    // of ours is returned.
    info.hProcess = reinterpret_cast<HANDLE>(0xdead);
    return info;
  }

  std::string dir_;
  std::u16string file_;
  std::mutex lock_;
  std::vector<std::string> launched_;
  std::string oldPath_;
  bool pathSet_ = false;
};

TEST_F(ShellExecute, DocumentsFoldersAndUrlsGoToTheOpener) {
  std::string doc = dir_ + "/read me.txt";
  ASSERT_TRUE(jxtest::WriteFile(doc, "text"));
  std::string help = dir_ + "/prog.chm";
  // The file has the execute bit but is not a program, so it must be sent to the opener rather
  // than run.
  ASSERT_TRUE(WriteScript(help, "not a program", 0755));  // execute bit, but not a program
  std::string folder = dir_ + "/a folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  struct Row {
    const char* label;
    const WCHAR* verb;
    std::u16string file;
    std::string target;
  };
  const Row rows[] = {
      {"document", nullptr, Win(doc), doc},
      {"document, open", u"open", Win(doc), doc},
      {"executable bit, not a program", nullptr, Win(help), help},
      {"folder", u"open", Win(folder), folder},
      {"folder, explore", u"explore", Win(folder), folder},
      {"drive root", nullptr, u"Z:\\", "/"},
      {"https URL", nullptr, u"https://example.com/a?b=c&d=e f;$(x)", "https://example.com/a?b=c&d=e f;$(x)"},
      {"http URL", u"open", u"HTTP://example.com/", "HTTP://example.com/"},
      {"ftp URL", nullptr, u"ftp://example.com/x", "ftp://example.com/x"},
      {"mailto URL", nullptr, u"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file URL", nullptr, u"file:///tmp/x", "file:///tmp/x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    size_t before = Launched().size();
    auto info = Info(row.verb, row.file, u"ignored params");
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_GT(inst(info.hInstApp), 32);
    EXPECT_EQ(info.hProcess, nullptr);  // no process of ours to hand back
    auto launched = Launched();
    ASSERT_EQ(launched.size(), before + 1);
    EXPECT_EQ(launched.back(), row.target);
  }
  // The plain ShellExecuteW form reports success as a return value above 32.
  EXPECT_GT(inst(ShellExecuteW(nullptr, nullptr, Win(doc).c_str(), nullptr, nullptr, SW_SHOWNORMAL)), 32);
}

TEST_F(ShellExecute, ProgramRunsWithItsParameters) {
  std::string out = dir_ + "/args";
  // The script writes each argument in brackets to the file named by its first argument, then
  // exits 9 so the exit code can be read through hProcess.
  ASSERT_TRUE(WriteScript(dir_ + "/prog", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$1\"\nexit 9\n"));
  // Windows command-line rules apply. "a b" is one argument. c\\\"d\" is c, two backslashes and a
  // quoted d: two backslashes before a quote become one, and the quotes only group, giving c\d.
  std::u16string params = Utf8ToUtf16(out) + u" \"a b\" c\\\\\"d\" \u00fc";
  // The name given ends in .exe while the script is dir_/prog, so the call must resolve and run
  // it.
  auto info = Info(nullptr, Win(dir_ + "/prog.exe"), params.c_str());
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  EXPECT_GT(inst(info.hInstApp), 32);
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitExit(info.hProcess), 9u);
  CloseHandle(info.hProcess);
  EXPECT_EQ(jxtest::ReadFile(out), "[" + out + "][a b][c\\d][\u00fc]");
  EXPECT_TRUE(Launched().empty());
}

TEST_F(ShellExecute, ProgramGetsItsQuotedPathAsCommandLine) {
  std::string out = dir_ + "/line";
  // The cmdline_echo child writes its raw command line to out. The double blanks check that the
  // parameters arrive unchanged.
  std::u16string params = u"--jx-child cmdline_echo " + Utf8ToUtf16(out) + u"  \"x  y\"";
  auto info = Info(u"open", SelfWin(), params.c_str());
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  EXPECT_EQ(WaitExit(info.hProcess), 0u);
  CloseHandle(info.hProcess);
  EXPECT_EQ(Utf8ToUtf16(jxtest::ReadFile(out)), u"\"" + SelfWin() + u"\" " + params);
}

TEST_F(ShellExecute, Failures) {
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/doc.txt", "x"));
  struct Row {
    const char* label;
    const WCHAR* verb;
    std::u16string file;
    DWORD error;
    intptr_t inst;
  };
  // Each failure sets both GetLastError and the matching SE_ERR_ code. A missing file gives FNF, a
  // missing folder gives PNF, and an unknown verb or scheme on a document or URL gives NOASSOC.
  const Row rows[] = {
      {"missing file", nullptr, Win(dir_ + "/nope.txt"), ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {"missing folder", nullptr, Win(dir_ + "/nodir/nope.txt"), ERROR_PATH_NOT_FOUND, SE_ERR_PNF},
      {"empty name", nullptr, u"", ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {"unknown verb", u"print", Win(dir_ + "/doc.txt"), ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"runas on a document", u"runas", Win(dir_ + "/doc.txt"), ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"unknown scheme", nullptr, u"javascript:alert(1)", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto info = Info(row.verb, row.file);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(inst(info.hInstApp), row.inst);
    EXPECT_EQ(info.hProcess, nullptr);
  }
  // None of the failures reached the launcher hook.
  EXPECT_TRUE(Launched().empty());
  EXPECT_EQ(inst(ShellExecuteW(nullptr, u"open", Win(dir_ + "/nope").c_str(), nullptr, nullptr, SW_SHOW)), SE_ERR_FNF);

  // The opener's failure is the caller's failure.
  detail::set_shell_launcher([](const std::string&) -> DWORD { return ERROR_NO_ASSOCIATION; });
  // The hook now answers ERROR_NO_ASSOCIATION until TearDown clears it.
  auto info = Info(nullptr, Win(dir_ + "/doc.txt"));
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(inst(info.hInstApp), SE_ERR_NOASSOC);

  SHELLEXECUTEINFOW bad{};
  // A cbSize 8 bytes short of the struct is refused as an invalid parameter, and a null pointer
  // fails too.
  bad.cbSize = sizeof bad - 8;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ShellExecuteExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ShellExecuteExW(nullptr));
}

TEST_F(ShellExecute, RunasAsksFirst) {
  // The test must run as a non-administrator, or the probe's exit code would prove nothing.
  ASSERT_FALSE(IsUserAnAdmin());
  std::u16string params = u"--jx-child admin_probe";
  // Without a prompt nothing may run elevated.
  auto info = Info(u"runas", SelfWin(), params.c_str());
  // With no prompt hook set, runas is cancelled outright.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(info.hProcess, nullptr);

  std::vector<std::pair<std::u16string, std::u16string>> asked;
  bool answer = false;
  // The hook gets the file and the raw parameters. It reads answer at call time, so changing
  // answer later changes the outcome.
  detail::set_elevation_prompt([&](const std::u16string& file, const std::u16string& p) {
    asked.emplace_back(file, p);
    return answer;
  });
  info = Info(u"runas", SelfWin(), params.c_str());
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, SelfWin());
  EXPECT_EQ(asked[0].second, params);

  answer = true;
  info = Info(u"runas", SelfWin(), params.c_str());
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  EXPECT_GT(inst(info.hInstApp), 32);
  EXPECT_EQ(WaitExit(info.hProcess), 0u);  // the child is an administrator
  CloseHandle(info.hProcess);
  // Each runas call prompts exactly once.
  EXPECT_EQ(asked.size(), 2u);

  // Without the verb the same child is not.
  info = Info(nullptr, SelfWin(), params.c_str());
  // Without the verb the prompt is not consulted, and the child's probe reports no admin rights.
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(WaitExit(info.hProcess), 1u);
  CloseHandle(info.hProcess);
  EXPECT_EQ(asked.size(), 2u);
}

// Without SEE_MASK_NOCLOSEPROCESS no handle is left open.
TEST_F(ShellExecute, NoHandleLeftWithoutTheMask) {
  ASSERT_TRUE(WriteScript(dir_ + "/quick", "#!/bin/sh\nexit 0\n"));
  // The count is taken after the script is written, so only handles made by the call itself count.
  size_t before = detail::open_handle_count();
  auto info = Info(nullptr, Win(dir_ + "/quick"));
  // With fMask cleared no handle may come back, and the count must not change even though a
  // process was started.
  info.fMask = 0;
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_EQ(detail::open_handle_count(), before);
}

// The desktop's opener is a process: its exit says whether anything showed the target (Debian's
// xdg-open exits 4 when no viewer took it). A stand-in opener first on PATH answers each code.
TEST_F(ShellExecute, TheOpenerIsAProcessWhoseExitSaysWhetherItOpened) {
  // Exit 0 means opened; 4 and 3 give SE_ERR_NOASSOC and 2 gives SE_ERR_FNF. The script records
  // its first argument, so each row also checks that the opener got the document's Unix path.
  const std::string opener = UseOpenerProcess(), record = dir_ + "/opened";
  std::string doc = dir_ + "/help.md";
  ASSERT_TRUE(jxtest::WriteFile(doc, "# help"));
  struct Row {
    int code;
    bool opened;
    intptr_t error;
  };
  const Row rows[] = {{0, true, 0}, {4, false, SE_ERR_NOASSOC}, {3, false, SE_ERR_NOASSOC}, {2, false, SE_ERR_FNF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    unlink(record.c_str());
    // The script is rewritten each row, so the opener on PATH exits with that row's code.
    ASSERT_TRUE(WriteScript(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record + "'\nexit " +
                                                   std::to_string(row.code) + "\n"));
    auto info = Info(u"open", Win(doc));
    EXPECT_EQ(ShellExecuteExW(&info) != FALSE, row.opened);
    if (row.opened) EXPECT_GT(inst(info.hInstApp), 32);
    else EXPECT_EQ(inst(info.hInstApp), row.error);
    EXPECT_EQ(jxtest::ReadFile(record), doc);
  }
}

// Asked to wait for the opener's end, the call takes its verdict however late it comes: a busy
// desktop's opener may fail only after the few seconds a still-running opener is given.
TEST_F(ShellExecute, WaitingForTheOpenerTakesItsLateVerdict) {
  const std::string opener = UseOpenerProcess();
  std::string doc = dir_ + "/help.md";
  ASSERT_TRUE(jxtest::WriteFile(doc, "# help"));
  for (int code : {3, 0}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(WriteScript(opener, "#!/bin/sh\nsleep 7\nexit " + std::to_string(code) + "\n"));
    auto info = Info(u"open", Win(doc));
    // SEE_MASK_NOASYNC makes the call wait for the opener's exit, so even after the 7 s sleep,
    // code 3 fails the call and code 0 succeeds.
    info.fMask |= SEE_MASK_NOASYNC;
    EXPECT_EQ(ShellExecuteExW(&info) != FALSE, code == 0);
    if (code != 0) EXPECT_EQ(inst(info.hInstApp), SE_ERR_NOASSOC);
  }
}

}  // namespace
