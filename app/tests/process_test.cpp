// Real processes of the program: single instance and hand-over, short commands beside a
// running first instance, no display, crash reports.
#include "apptest.h"
#include "jextor.h"

#include <gtest/gtest.h>
#include <jxtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <set>

extern char** environ;

namespace fs = std::filesystem;
using namespace jextor;

namespace {

// Children started by a test; whatever is left is killed when the test ends.
class Children {
 public:
  ~Children() {
    for (pid_t p : pids_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {},
              const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      bool drop = false;
      for (const auto& u : unset) drop |= s.rfind(u + "=", 0) == 0;
      if (!drop) env.push_back(s);
    }
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) pids_.insert(pid);
    return pid;
  }
  // The exit code (128 + signal when killed); -1 when it did not end in time.
  int Wait(pid_t pid, int timeoutMs = static_cast<int>(jxtest::kWaitLimit.count())) {
    int status = 0;
    bool ended = apptest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) return -1;
    pids_.erase(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::set<pid_t> pids_;
};

std::string pid_tag(const char* plugin, pid_t pid) { return std::string(plugin) + " pid=" + std::to_string(pid) + " "; }

void NoCoreDumps() {
  struct rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

TEST(Program, HandOverCutsTheLineAndBringsToFront) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  apptest::StartLog();
  std::string install = apptest::MakeInstall();
  std::string exe = install + "/JextorDriver";
  Children c;
  pid_t first = c.Start({exe});
  ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogHas(pid_tag("MOUNT", first) + "CreateView"); }));

  // A hand-over of 20,000 characters arrives cut to 16,627 with its NUL in the block.
  std::string longArg(20000, 'x');
  pid_t second = c.Start({exe, "-m", longArg});
  EXPECT_EQ(c.Wait(second), 0);
  WCHAR winExe[1024];
  GetFullPathNameW(Utf8ToUtf16(exe).c_str(), 1024, winExe, nullptr);
  size_t prefix = std::char_traits<char16_t>::length(winExe) + 4;  // "<program> -m "
  std::string want = " argc=1 [" + std::string(kMaxHandOverLine - prefix, 'x') + "]";
  // A line this long reaches the log in several writes: wait until the whole of it is there.
  std::string tag = pid_tag("MOUNT", first) + "HCL mode=M";
  EXPECT_TRUE(apptest::WaitFor([&] {
    std::vector<std::string> lines = apptest::LogMatching(tag);
    return !lines.empty() && lines.front().find(want) != std::string::npos;
  })) << (apptest::LogHas(tag) ? apptest::LogMatching(tag).front().size() : 0);

  // Without arguments: the first frame comes to the front (switched to the first plug-in).
  pid_t third = c.Start({exe});
  EXPECT_EQ(c.Wait(third), 0);
  EXPECT_TRUE(apptest::WaitFor([&] { return apptest::LogHas(pid_tag("MOUNT", first) + "VIEWCMD 32785"); }));

  // Help runs beside the first instance and prints.
  std::string helpOut = jxtest::SandboxDir() + "/help.txt";
  pid_t help = c.Start({exe, "-h"}, {}, helpOut);
  EXPECT_EQ(c.Wait(help), 0);
  EXPECT_NE(jxtest::ReadFile(helpOut).find("Jextor Driver Commands"), std::string::npos);

  // Make mode runs a process of its own with every plug-in and takes no command line.
  pid_t make = c.Start({exe, "-MakeQuz"});
  ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogHas(pid_tag("MOUNT", make) + "CreateView"); }));
  kill(make, SIGTERM);
  EXPECT_EQ(c.Wait(make), 0);
  EXPECT_TRUE(apptest::LogMatching(pid_tag("MOUNT", make) + "HCL").empty());

  // The session's end (SIGTERM) closes the first instance cleanly.
  kill(first, SIGTERM);
  EXPECT_EQ(c.Wait(first), 0);
  HANDLE m = CreateMutexW(nullptr, FALSE, kMutexName);
  EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(m);
}

// A second start that comes before the first instance has published its manager window waits
// for it, and writes its line only then: the starting first instance writes its own line into
// the block, over any written before. A post that cannot be delivered ends it with 1 and the
// reason.
TEST(Program, HandOverWaitsForTheManagerWindow) {
  std::string install = apptest::MakeInstall();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockSize, kBlockName);
  ASSERT_NE(block, nullptr);
  auto* v = static_cast<uint8_t*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::atomic<int> got{0};
  HWND window = win::detail::create_message_window([&](HWND, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_QV_NEWFRAME && w == kHandOverW && l == kHandOverL) ++got;
  });
  HWND gone = win::detail::create_message_window([](HWND, UINT, WPARAM, LPARAM) {});
  win::detail::destroy_message_window(gone);
  struct Row {
    HWND manager;
    int exit;
    const char* err;
  } rows[] = {{window, 0, ""}, {gone, 1, "JextorDriver: the first instance does not answer (error 1400)\n"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.exit);
    std::memset(v, 0, 16);
    Children c;
    std::string err = jxtest::SandboxDir() + "/err.txt";
    pid_t p = c.Start({install + "/JextorDriver", "-m", "Z:\\x.iso"}, {}, "/dev/null", err);
    auto pending = [&] {
      uint32_t value = 0;
      std::memcpy(&value, v + 12, 4);
      return value;
    };
    // Time for the second start to reach the block; nothing may be written yet.
    apptest::WaitFor([&] { return pending() != 0; }, 1000);
    EXPECT_EQ(pending(), 0u);
    WriteHandOver(v, u"JextorDriver -m Z:\\own.iso", false);
    uint32_t token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.manager));
    std::memcpy(v + 4, &token, 4);
    std::memcpy(v, "JXMG", 4);
    EXPECT_EQ(c.Wait(p), r.exit);
    EXPECT_EQ(jxtest::ReadFile(err), r.err);
    // The second start's line waits in the slot.
    EXPECT_EQ(pending(), 1u);
    const auto* line = reinterpret_cast<const WCHAR*>(v + kBlockLineOffset);
    EXPECT_NE(std::u16string(line).find(u"Z:\\x.iso"), std::u16string::npos);
  }
  EXPECT_TRUE(apptest::WaitFor([&] { return got.load() == 1; }));
  win::detail::destroy_message_window(window);
  UnmapViewOfFile(v);
  CloseHandle(block);
  CloseHandle(mutex);
}

TEST(Program, NoDisplayEndsWithAReason) {
  std::string install = apptest::MakeInstall();
  Children c;
  std::string err = jxtest::SandboxDir() + "/err.txt";
  pid_t p = c.Start({install + "/JextorDriver"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "/dev/null", err);
  EXPECT_EQ(c.Wait(p), 1);
  EXPECT_EQ(jxtest::ReadFile(err),
            "JextorDriver: no display (set DISPLAY or WAYLAND_DISPLAY; QT_QPA_PLATFORM=offscreen runs it without one)\n");
  HANDLE m = CreateMutexW(nullptr, FALSE, kMutexName);
  EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(m);
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, kBlockName);
  EXPECT_EQ(block, nullptr);
  if (block) CloseHandle(block);
}

// Help is printed without a display, also where DISPLAY names an X server nobody runs.
TEST(Program, HelpNeedsNoDisplay) {
  std::string install = apptest::MakeInstall();
  NoCoreDumps();
  const char* saved = getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  for (const char* display : {":197", ""}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    Children c;
    std::string out = jxtest::SandboxDir() + "/help-out.txt", err = jxtest::SandboxDir() + "/help-err.txt";
    setenv("DISPLAY", display, 1);
    pid_t p = c.Start({install + "/JextorDriver", "-h"}, {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, out, err);
    EXPECT_EQ(c.Wait(p, 60000), 0) << jxtest::ReadFile(err);
    EXPECT_NE(jxtest::ReadFile(out).find("\nJextor Driver Commands\n"), std::string::npos);
    EXPECT_EQ(jxtest::ReadFile(err), "");
  }
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  else unsetenv("DISPLAY");
}

// A crash of the installed program through the fake mount plug-in's command: the reports left
// in the settings folder, what the stand-in reporter was started with (its arguments, then
// JEXTOR_CMDLINE), the exit code.
struct Crash {
  std::string install, record, rec;
  std::vector<fs::path> reports;
  pid_t pid = -1;
  int exit = -1;
};

Crash RunCrash(const char* command) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  NoCoreDumps();
  apptest::StartLog();
  Crash r;
  r.install = apptest::MakeInstall();
  // A reporter that records how it was started.
  fs::remove(r.install + "/feedback");
  r.record = r.install + "/feedback.txt";
  jxtest::WriteFile(r.install + "/feedback", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + r.record +
                                                 ".tmp\"\nprintf '%s\\n' \"$JEXTOR_CMDLINE\" >> \"" + r.record +
                                                 ".tmp\"\nmv \"" + r.record + ".tmp\" \"" + r.record + "\"\n");
  fs::permissions(r.install + "/feedback", fs::perms::owner_all);
  // A sanitizer's own fault handler would take the crash before the program's.
  setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_abort=0", 1);
  Children c;
  WCHAR folder[260];
  GetSettingsFolder(folder);
  std::string native;
  win::detail::native_path_of(folder, &native);
  // The reports of this crash: an earlier crash of the same process's tests left its own.
  auto reports = [&] {
    std::set<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(native, ec))
      if (e.path().filename().string().rfind("QVD_", 0) == 0) found.insert(e.path());
    return found;
  };
  const std::set<fs::path> before = reports();
  r.pid = c.Start({r.install + "/JextorDriver", "-m", command});
  r.exit = c.Wait(r.pid);
  if (!apptest::WaitFor([&] { return fs::exists(r.record); })) return r;
  r.rec = jxtest::ReadFile(r.record);
  for (const fs::path& p : reports())
    if (!before.count(p)) r.reports.push_back(p);
  return r;
}

TEST(Program, CrashLeavesAReportAndStartsFeedback) {
  Crash crash = RunCrash("crash-now");
  EXPECT_EQ(crash.exit, 128 + SIGSEGV);
  ASSERT_EQ(crash.reports.size(), 1u);
  const auto& reports = crash.reports;
  const std::string& install = crash.install;
  pid_t p = crash.pid;
  WCHAR folder[260];
  GetSettingsFolder(folder);
  std::string report = jxtest::ReadFile(reports[0].string());
  EXPECT_EQ(report.rfind("Jextor Driver crash report\nsignal: 11 (SIGSEGV)\naddress: 0x8\nversion: 1.0.0\nthread: ", 0), 0u);
  EXPECT_NE(report.find("\nbacktrace:\n#0 "), std::string::npos);
  EXPECT_NE(report.find("FakeMount.dll+0x"), std::string::npos);
  EXPECT_NE(report.find("\nmodules:\n"), std::string::npos);
  const std::string& rec = crash.rec;
  std::string winReport = Utf16ToUtf8(folder) + reports[0].filename().string();
  WCHAR winFeedback[1024];
  GetFullPathNameW(Utf8ToUtf16(install + "/feedback.exe").c_str(), 1024, winFeedback, nullptr);
  std::string expectedLine = "\"" + Utf16ToUtf8(winFeedback) + "\" -bugreport \"" + winReport + "\"";
  EXPECT_EQ(rec, "-bugreport\n" + reports[0].string() + "\n" + std::to_string(p) + ":" + expectedLine + "\n");
  // The crashed process held the mutex and the block: both are free again.
  HANDLE m = CreateMutexW(nullptr, FALSE, kMutexName);
  EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(m);
}

TEST(Program, FeedbackWithoutDisplayNamesTheReport) {
  Children c;
  std::string err = jxtest::SandboxDir() + "/err.txt";
  pid_t p = c.Start({jxtest::DistDir() + "/feedback", "-bugreport", "/tmp/QVD_1.tmp"},
                    {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "/dev/null", err);
  EXPECT_EQ(c.Wait(p), 0);
  EXPECT_EQ(jxtest::ReadFile(err), "feedback: crash report Z:\\tmp\\QVD_1.tmp\n");
}

TEST(Program, RegistrationTool) {
  struct Row {
    std::string server;
    int exit;
  } rows[] = {{apptest::TestDir() + "/JXCommon.dll", 4}, {"/no/such/server.dll", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.server);
    Children c;
    pid_t p = c.Start({jxtest::DistDir() + "/regsvr32", r.server, "-s"});
    EXPECT_EQ(c.Wait(p), r.exit);
  }
}

TEST(Program, MappingTool) {
  Children c;
  std::string err = jxtest::SandboxDir() + "/err.txt";
  pid_t p = c.Start({jxtest::DistDir() + "/tools/jxmapping", "NoSuchMapping"}, {}, "/dev/null", err);
  EXPECT_EQ(c.Wait(p), 1);
  EXPECT_EQ(jxtest::ReadFile(err), "jxmapping: no mapping NoSuchMapping\n");
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, u"jxtest_map");
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::memcpy(v, "hello", 5);
  std::string out = jxtest::SandboxDir() + "/out.bin";
  p = c.Start({jxtest::DistDir() + "/tools/jxmapping", "jxtest_map"}, {}, out);
  EXPECT_EQ(c.Wait(p), 0);
  std::string got = jxtest::ReadFile(out);
  ASSERT_GE(got.size(), 100u);
  EXPECT_EQ(got.substr(0, 5), "hello");
  UnmapViewOfFile(v);
  CloseHandle(h);
}

}  // namespace

namespace {

// Twenty hand-overs at once (a file manager with twenty files selected) each arrive exactly
// once; the first instance runs its own line once.
TEST(Program, SimultaneousHandOversArriveOnce) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  apptest::StartLog();
  std::string install = apptest::MakeInstall();
  std::string exe = install + "/JextorDriver";
  Children c;
  pid_t first = c.Start({exe, "-m", "Z:\\first.iso"});
  std::string tag = pid_tag("MOUNT", first) + "HCL mode=M";
  ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogHas(tag + " folder="); }));
  constexpr int kCount = 20;
  std::vector<pid_t> seconds;
  for (int i = 0; i < kCount; ++i) seconds.push_back(c.Start({exe, "-m", "Z:\\f" + std::to_string(i) + ".iso"}));
  for (pid_t p : seconds) EXPECT_EQ(c.Wait(p), 0);
  ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogMatching(tag).size() >= kCount + 1u; }));
  // Frames made later must not run any line again.
  apptest::WaitFor([] { return false; }, 500);
  std::vector<std::string> lines = apptest::LogMatching(tag);
  EXPECT_EQ(lines.size(), kCount + 1u);
  auto count = [&](const std::string& item) {
    int n = 0;
    for (const auto& l : lines) n += l.find("argc=1 [" + item + "]") != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("Z:\\first.iso"), 1);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(count("Z:\\f" + std::to_string(i) + ".iso"), 1) << i;
  kill(first, SIGTERM);
  EXPECT_EQ(c.Wait(first), 0);
}

// Paths over 259 characters are refused with a message, never cut to another path; a long
// archive path in the append refusal is no overflow.
TEST(Program, ShortCommandsRefuseLongPaths) {
  std::string install = apptest::MakeInstall();
  // The fake engine interface lies in the test folder.
  fs::remove(install + "/JXKrnlUI.dll");
  fs::create_symlink(apptest::TestDir() + "/JXKrnlUI.dll", install + "/JXKrnlUI.dll");
  std::string dir = jxtest::MakeTempDir("long");
  std::string small = dir + "/a.txt";
  jxtest::WriteFile(small, "a");
  std::string zip = dir + "/a.zip";
  jxtest::WriteFile(zip, "PK\x03\x04zip");
  std::string long300 = "Z:\\" + std::string(300, 'p') + ".txt";
  std::string long600 = "Z:\\" + std::string(600, 'q') + ".zip";
  // Nobody can answer here, so each message is one line on stderr, its path as a person reads it.
  std::string native300 = "/" + std::string(300, 'p') + ".txt";
  std::string native600 = "/" + std::string(600, 'q') + ".zip";
  struct Row {
    const char* label;
    std::vector<std::string> args;
    int exit;
    std::string err;
  } rows[] = {
      {"compress item", {"-C", long300, "-o:Z:\\x.quz"}, 2, "The path is too long (more than 259 characters): " + native300},
      {"extract item", {"-E", long300}, 2, "The path is too long (more than 259 characters): " + native300},
      {"append item", {"-A", long300, zip}, 2, "The path is too long (more than 259 characters): " + native300},
      {"append to a long archive path", {"-A", small, long600}, 2, native600 + " doesnot support append file(s)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    apptest::StartLog();
    Children c;
    std::string err = jxtest::SandboxDir() + "/err.txt";
    std::vector<std::string> argv = {install + "/JextorDriver"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    pid_t p = c.Start(argv, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "/dev/null", err);
    EXPECT_EQ(c.Wait(p), r.exit);
    EXPECT_NE(jxtest::ReadFile(err).find(r.err), std::string::npos) << jxtest::ReadFile(err);
    EXPECT_EQ(apptest::LogLines(), std::vector<std::string>{"Destroy"});  // no job ran
  }
}

// An install folder of over 510 characters with a space: the program starts, finds its
// plug-ins and hands a mount to a process started with its path quoted.
TEST(Program, LongInstallFolderWithSpaces) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  apptest::StartLog();
  std::string install = apptest::MakeInstall("my inst/" + std::string(240, 'a') + "/" + std::string(240, 'b'));
  ASSERT_GT(install.size(), 510u);
  fs::remove(install + "/JXKrnlUI.dll");
  fs::create_symlink(apptest::TestDir() + "/JXKrnlUI.dll", install + "/JXKrnlUI.dll");
  std::string dir = jxtest::MakeTempDir("conv");
  jxtest::WriteFile(dir + "/a.zip", "PK\x03\x04zip");
  jxtest::WriteFile(dir + "/a.quz", "QUZ");
  std::string uiLog = apptest::UiScript("box 6\n");
  Children c;
  // -T with a target that exists and -mount: the box asks to map it; Yes starts the mount.
  pid_t p = c.Start({install + "/JextorDriver", "-T", dir + "/a.zip", "-mount:"});
  EXPECT_EQ(c.Wait(p), 0);
  WCHAR target[1024];
  GetFullPathNameW(Utf8ToUtf16(dir + "/a.quz").c_str(), 1024, target, nullptr);
  ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogHas("HCL mode=M"); }));
  std::vector<std::string> hcl = apptest::LogMatching("HCL mode=M");
  ASSERT_EQ(hcl.size(), 1u);
  EXPECT_NE(hcl[0].find("argc=1 [" + Utf16ToUtf8(target) + "]"), std::string::npos) << hcl[0];
  // The -T process asked first; the mount process's frame may then show its options sheet (the
  // shell extension is not registered here), which the script leaves unanswered.
  EXPECT_EQ(jxtest::ReadFile(uiLog).rfind("box Destination file exists, Would you like to map it? -> 6\n", 0), 0u)
      << jxtest::ReadFile(uiLog);
  // The mount process found its plug-ins in the long folder; the session's end closes it.
  std::string line = hcl[0];
  pid_t mountPid = std::stoi(line.substr(line.find("pid=") + 4));
  kill(mountPid, SIGTERM);
  EXPECT_TRUE(apptest::WaitFor([&] { return kill(mountPid, 0) != 0; }));
}

// A corrupt stack: the report keeps its header and the frames up to the damage, and the
// reporter starts.
TEST(Program, CrashOnADamagedStackStillReports) {
  Crash crash = RunCrash("crash-stack");
  EXPECT_EQ(crash.exit, 128 + SIGSEGV);
  ASSERT_EQ(crash.reports.size(), 1u);
  std::string report = jxtest::ReadFile(crash.reports[0].string());
  EXPECT_EQ(report.rfind("Jextor Driver crash report\nsignal: 11 (SIGSEGV)\naddress: 0x8\n", 0), 0u) << report;
  EXPECT_NE(report.find("\nbacktrace:\n#0 "), std::string::npos);
  EXPECT_NE(report.find("FakeMount.dll+0x"), std::string::npos);
  EXPECT_NE(report.find("\nmodules:\n"), std::string::npos);
  EXPECT_EQ(crash.rec.rfind("-bugreport\n" + crash.reports[0].string() + "\n", 0), 0u) << crash.rec;
}

// The end of the session while a frame's message box or a plug-in's popup menu is open: the
// loop ends, the frame goes after it, the program ends cleanly.
TEST(Program, SessionEndsUnderOpenBoxAndMenu) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string install = apptest::MakeInstall();
  struct Row {
    const char* command;
    const char* opened;
    const char* closed;
  } rows[] = {{"box-now", "BOX open", "BOX answered 2"}, {"popup-now", "POPUP open", "POPUP closed"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    apptest::StartLog();
    Children c;
    std::string err = jxtest::SandboxDir() + "/err.txt";
    pid_t p = c.Start({install + "/JextorDriver", "-m", r.command}, {}, "/dev/null", err);
    ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogHas(pid_tag("MOUNT", p) + r.opened); }));
    apptest::WaitFor([] { return false; }, 300);  // the loop runs
    kill(p, SIGTERM);
    EXPECT_EQ(c.Wait(p), 0) << jxtest::ReadFile(err);
    EXPECT_TRUE(apptest::LogHas(pid_tag("MOUNT", p) + r.closed));
    EXPECT_EQ(jxtest::ReadFile(err).find("ERROR: AddressSanitizer"), std::string::npos) << jxtest::ReadFile(err);
  }
}

}  // namespace

namespace {

// The installed program's -T on one archive, answered by script; its exit code.
int convert_installed(const std::string& dir, const std::string& archive, const std::string& script, const std::string& log) {
  jxtest::WriteFile(dir + "/ui.script", script);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("JEXTOR_UI_SCRIPT", (dir + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  Children c;
  pid_t p = c.Start({jxtest::DistDir() + "/JextorDriver", "-T", dir + "/" + archive}, {}, "/dev/null", dir + "/err.txt");
  int code = c.Wait(p, 120000);
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  return code;
}

}  // namespace

// A conversion through the installed program asks whether to delete its source, with the
// don't-ask-again box: Yes with the box ticked deletes it and is remembered, so the next
// conversion deletes its source without asking; a plain No keeps the source.
TEST(Program, ConvertAsksToDeleteItsSourceAndRemembers) {
  std::string dir = jxtest::MakeTempDir("del");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && for n in a b c; do 7z a -tzip $n.zip a.txt >/dev/null; done").c_str()), 0);
  const std::string question = "box Conversion completed! Would you like to delete the source file? -> ";
  std::string plug = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver/Plug.ini";
  struct Row {
    const char* archive;
    const char* script;
    bool asked, deleted;
    const char* stored;
  } rows[] = {
      {"a.zip", "box 5555=1 6\n", true, true, "DeleteNonInstantArchive=1"},
      {"b.zip", "box 7\n", false, true, "DeleteNonInstantArchive=1"},  // remembered: not asked again
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.archive);
    std::string log = dir + "/" + r.archive + ".log";
    EXPECT_EQ(convert_installed(dir, r.archive, r.script, log), 0) << jxtest::ReadFile(dir + "/err.txt");
    std::string quz = std::string(r.archive).substr(0, 1) + ".quz";
    // An independent reader of the format finds the item.
    EXPECT_NE(jxtest::CommandOutput("python3 '" JX_QUZ_VERIFY "' dump '" + dir + "/" + quz + "'").find("\"path\": \"a.txt\""),
              std::string::npos);
    EXPECT_EQ(jxtest::ReadFile(log).find(question) != std::string::npos, r.asked) << jxtest::ReadFile(log);
    EXPECT_EQ(!fs::exists(dir + "/" + r.archive), r.deleted);
    EXPECT_NE(jxtest::ReadFile(plug).find(r.stored), std::string::npos) << jxtest::ReadFile(plug);
  }
  // Asked again once the setting is 0; No without the box keeps the source and stores nothing.
  jxtest::WriteFile(plug, "[Calvoro]\nDeleteNonInstantArchive=0\n");
  std::string log = dir + "/c.log";
  EXPECT_EQ(convert_installed(dir, "c.zip", "box 7\n", log), 0);
  EXPECT_NE(jxtest::ReadFile(log).find(question + "7"), std::string::npos) << jxtest::ReadFile(log);
  EXPECT_TRUE(fs::exists(dir + "/c.zip"));
  EXPECT_TRUE(fs::exists(dir + "/c.quz"));
  EXPECT_NE(jxtest::ReadFile(plug).find("DeleteNonInstantArchive=0"), std::string::npos);
}

// "Delete the source" deletes nothing that a drive shows: the box says so, naming the drive,
// and the converted source stays beside its new archive.
TEST(Program, ConvertKeepsASourceThatADriveShowsAndSaysWhy) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  std::string dir = jxtest::MakeTempDir("delm");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip m.zip a.txt >/dev/null").c_str()), 0);
  std::string plug = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver/Plug.ini";
  fs::create_directories(fs::path(plug).parent_path());
  jxtest::WriteFile(plug, "[Calvoro]\nDeleteNonInstantArchive=1\n");
  Children c;
  pid_t mount = c.Start({jxtest::DistDir() + "/tools/jxmount", dir + "/m.zip", "--letter", "M"}, {}, dir + "/mount.out",
                        dir + "/mount.err");
  ASSERT_TRUE(apptest::WaitFor([&] { return jxtest::ReadFile(dir + "/mount.out").find("mounted M:") != std::string::npos; },
                               static_cast<int>(jxtest::kWaitLimit.count())))
      << jxtest::ReadFile(dir + "/mount.err");
  std::string log = dir + "/m.log";
  EXPECT_EQ(convert_installed(dir, "m.zip", "*box 1\n", log), 0) << jxtest::ReadFile(dir + "/err.txt");
  EXPECT_TRUE(fs::exists(dir + "/m.quz"));
  EXPECT_TRUE(fs::exists(dir + "/m.zip"));
  const std::string said = jxtest::ReadFile(log);
  EXPECT_NE(said.find("The source file was not deleted:"), std::string::npos) << said;
  EXPECT_NE(said.find(dir + "/m.zip"), std::string::npos) << said;
  EXPECT_NE(said.find("It is mapped as drive M:; unmap that drive first."), std::string::npos) << said;
  kill(mount, SIGTERM);
  EXPECT_EQ(c.Wait(mount), 0) << jxtest::ReadFile(dir + "/mount.err");
}

// The index folder chosen on Options > General is the one the mount manager publishes at its
// next load (its "AppData"), and the index files already made go along to it.
TEST(Program, IndexFolderOfTheGeneralPageLastsAndTakesItsFilesAlong) {
  std::string dir = jxtest::MakeTempDir("idx");
  apptest::FreshAccount account(dir);
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  fs::create_directories(settings);
  fs::create_directories(dir + "/index");
  jxtest::WriteFile(settings + "/0123456789abcdef.jxi", "an index");
  std::string log = dir + "/ui.log";
  // The first start shows the options sheet (the shell extension is not registered here).
  jxtest::WriteFile(dir + "/ui.script", "120 103:1039=" + dir + "/index 1\n");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("JEXTOR_UI_SCRIPT", (dir + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  Children c;
  pid_t p = c.Start({jxtest::DistDir() + "/JextorDriver"}, {}, "/dev/null", dir + "/err.txt");
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  EXPECT_TRUE(apptest::WaitFor([&] { return jxtest::ReadFile(log).find("answer 120 -> 1") != std::string::npos; }, 60000))
      << jxtest::ReadFile(log) << jxtest::ReadFile(dir + "/err.txt");
  // The page's OK applies once the script's answer is logged.
  EXPECT_TRUE(apptest::WaitFor([&] { return fs::exists(dir + "/index/0123456789abcdef.jxi"); }, 60000));
  kill(p, SIGTERM);
  EXPECT_EQ(c.Wait(p, 60000), 0);
  WCHAR folder[1024];
  GetFullPathNameW(Utf8ToUtf16(dir + "/index/").c_str(), 1024, folder, nullptr);
  EXPECT_NE(jxtest::ReadFile(settings + "/Plug.ini").find("AppData=" + Utf16ToUtf8(folder)), std::string::npos)
      << jxtest::ReadFile(settings + "/Plug.ini");
  EXPECT_EQ(jxtest::ReadFile(dir + "/index/0123456789abcdef.jxi"), "an index");
  EXPECT_FALSE(fs::exists(settings + "/0123456789abcdef.jxi")) << jxtest::CommandOutput("ls -la '" + settings + "' '" + dir + "/index'");
}

// -T where nothing is converted says so and does not end with 0: a missing file is named on
// stderr (nobody to ask offscreen), and an existing target whose overwrite is declined (the
// answer that keeps things) is left as it was.
TEST(Program, ConvertThatConvertsNothingSaysSoAndFails) {
  std::string dir = jxtest::MakeTempDir("conv0");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip a.zip a.txt >/dev/null && echo keep > a.quz").c_str()), 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  struct Row {
    const char* label;
    std::string source;
    std::string said;
  } rows[] = {
      {"missing file", dir + "/missing.zip", "The file does not exist: " + dir + "/missing.zip"},
      {"overwrite declined", dir + "/a.zip", "Destination file exists, Would you like to overwrite it?"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Children c;
    pid_t p = c.Start({jxtest::DistDir() + "/JextorDriver", "-T", r.source}, {}, "/dev/null", dir + "/err.txt");
    EXPECT_EQ(c.Wait(p, 120000), 2);
    std::string err = jxtest::ReadFile(dir + "/err.txt");
    EXPECT_NE(err.find(r.said), std::string::npos) << err;
  }
  EXPECT_EQ(jxtest::ReadFile(dir + "/a.quz"), "keep\n");
}
