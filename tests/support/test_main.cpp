#include "jxtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace jxtest {

namespace {

std::map<std::string, ChildMain>& children() {
  static std::map<std::string, ChildMain> m;
  return m;
}

std::string g_sandbox;
bool g_owns_sandbox = false;

void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// The caller's shell changes no result: every variable the programs under test read is the test's
// to set. The layer's own (JEXTOR_*, QUORVEL*, QUZ_SFX_*), the display and Qt's, and the XDG
// folders (make_sandbox gives the private ones) start unset, whoever adds a new one.
void own_environment() {
  static const char* const kPrefixes[] = {"JEXTOR_", "QUORVEL", "QUZ_SFX_", "QT_", "XDG_"};
  static const char* const kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "JX_TEST_SANDBOX"};
  std::vector<std::string> drop;
  for (char** e = environ; *e; ++e) {
    std::string name(*e, strcspn(*e, "="));
    for (const char* prefix : kPrefixes)
      if (name.rfind(prefix, 0) == 0) drop.push_back(name);
    for (const char* n : kNames)
      if (name == n) drop.push_back(name);
  }
  for (const auto& name : drop) unsetenv(name.c_str());
}

// A fresh sandbox unless a parent test process already made one (children share it).
void make_sandbox() {
  if (const char* inherited = getenv("JX_TEST_SANDBOX"); inherited && *inherited) {
    g_sandbox = inherited;
    return;
  }
  std::string base = std::filesystem::temp_directory_path().string() + "/jxtest-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    exit(2);
  }
  g_sandbox = buf.data();
  g_owns_sandbox = true;
  for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp"}) mkdir((g_sandbox + "/" + sub).c_str(), 0700);
  set_env("JX_TEST_SANDBOX", g_sandbox);
  set_env("HOME", g_sandbox + "/home");
  set_env("XDG_CONFIG_HOME", g_sandbox + "/config");
  set_env("XDG_DATA_HOME", g_sandbox + "/data");
  set_env("XDG_CACHE_HOME", g_sandbox + "/cache");
  set_env("XDG_RUNTIME_DIR", g_sandbox + "/runtime");
  set_env("TMPDIR", g_sandbox + "/tmp");
  set_env("TZ", "UTC");
  unsetenv("XDG_DESKTOP_DIR");
  unsetenv("XDG_DOCUMENTS_DIR");
}

}  // namespace

const std::string& SandboxDir() { return g_sandbox; }

std::string MakeTempDir(const std::string& hint) {
  std::string tmpl = g_sandbox + "/tmp/" + hint + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

std::string DistDir() {
  const char* d = getenv("JX_TEST_DIST");
  return d && *d ? d : JX_DIST_DIR_DEFAULT;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Plain reads into a string sized from the file: a stringstream copy took about 0.4 CPU-seconds
// per 16 MiB, and tests read images of that size many times.
std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string CommandOutput(const std::string& command, int* status) {
  std::string out;
  if (status) *status = 128;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status && rc != -1 && WIFEXITED(rc)) *status = WEXITSTATUS(rc);
  return out;
}

bool RegisterChild(const std::string& name, ChildMain fn) {
  children()[name] = std::move(fn);
  return true;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

namespace {
pid_t spawn_child(const std::string& name, const std::vector<std::string>& args, char** env) {
  std::string self = SelfPath();
  std::vector<std::string> argv_s = {self, "--jx-child", name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env) != 0) return -1;
  return pid;
}
}  // namespace

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args) {
  return spawn_child(name, args, environ);
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) { return WaitChild(SpawnChild(name, args)); }

std::string StacksOf(pid_t pid) {
  const std::string p = std::to_string(pid);
  int status = 0;
  std::string stacks =
      CommandOutput("timeout -k 5 60 gdb -nx -batch -p " + p + " -ex 'thread apply all bt 40' 2>&1 | grep -E '^(Thread|#)'", &status);
  if (stacks.find("Thread") != std::string::npos) return stacks;
  return CommandOutput("for t in /proc/" + p + "/task/*; do echo \"$(cat $t/comm) $(cut -d' ' -f3 $t/stat) $(cat $t/wchan)\";"
                       " cat $t/stack 2>/dev/null; done");
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

namespace {
bool g_running_alone = false;

// Tests configure the code under test through environment variables (fakes, scripts, roots).
// A test's variables end with it, as they would with its process, so a binary run whole gives
// each test the environment the binary started with.
class EnvironmentKeeper : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { saved_ = current(); }
  void OnTestEnd(const testing::TestInfo&) override {
    std::map<std::string, std::string> now = current();
    for (const auto& [name, value] : now)
      if (!saved_.count(name)) unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) {
      auto it = now.find(name);
      if (it == now.end() || it->second != value) setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  static std::map<std::string, std::string> current() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const char* eq = strchr(*e, '=');
      if (eq) vars.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return vars;
  }
  std::map<std::string, std::string> saved_;
};
}  // namespace

bool RanAlone() {
  if (g_running_alone) return false;
  auto* unit = testing::UnitTest::GetInstance();
  // A process that runs just this test, once (ctest starts each test so), is already a process
  // of its own: the test runs here and reports passed or failed as what it is.
  if (unit->test_to_run_count() == 1 && GTEST_FLAG_GET(repeat) == 1) {
    g_running_alone = true;
    return false;
  }
  const auto* info = unit->current_test_info();
  EXPECT_EQ(RunChildAlone("jx_test_alone", {std::string(info->test_suite_name()) + "." + info->name()}), 0)
      << "the test in a process of its own failed";
  return true;
}

int RunChildAlone(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "JX_TEST_SANDBOX=", 16) != 0) env.push_back(*e);
  env.push_back(nullptr);
  return WaitChild(spawn_child(name, args, env.data()));
}

int RunChildPeak(const std::string& name, const std::vector<std::string>& args, long* peakKb) {
  pid_t pid = SpawnChild(name, args);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (peakKb) *peakKb = usage.ru_maxrss;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace jxtest

// One test, run by RanAlone in a fresh process.
JX_CHILD(jx_test_alone) {
  jxtest::g_running_alone = true;
  GTEST_FLAG_SET(filter, args.at(0));
  int argc = 1;
  char name[] = "jx-test-alone";
  char* argv[] = {name, nullptr};
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

int main(int argc, char** argv) {
  const bool child = argc >= 3 && strcmp(argv[1], "--jx-child") == 0;
  // A child keeps the environment its test gave it.
  if (!child) jxtest::own_environment();
  jxtest::make_sandbox();
  int rc;
  if (child) {
    auto it = jxtest::children().find(argv[2]);
    if (it == jxtest::children().end()) {
      fprintf(stderr, "unknown child %s\n", argv[2]);
      return 99;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    rc = it->second(args);
    // A child that shares its parent's sandbox leaves it be.
    if (!jxtest::g_owns_sandbox) return rc;
  } else {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new jxtest::EnvironmentKeeper);
    rc = RUN_ALL_TESTS();
  }
  if (jxtest::g_owns_sandbox && getenv("JX_KEEP_SANDBOX") == nullptr) {
    std::error_code ec;
    // Undo read-only bits the tests may have left so the folder can go.
    for (auto it = std::filesystem::recursive_directory_iterator(jxtest::g_sandbox, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A link is left alone: chmod would reach its target, wherever that is.
      std::error_code kind;
      if (it->is_symlink(kind)) continue;
      chmod(it->path().c_str(), it->is_directory(kind) ? 0700 : 0600);
    }
    std::filesystem::remove_all(jxtest::g_sandbox, ec);
  }
  return rc;
}
