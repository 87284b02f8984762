// Test support: every test process runs with private HOME, XDG and TMPDIR folders, and a test
// binary can start copies of itself that run a named child function (for cross-process tests).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace jxtest {

// The private root folder of this test process (HOME lies inside it).
const std::string& SandboxDir();
// A new empty folder inside the sandbox.
std::string MakeTempDir(const std::string& hint = "t");
// The install tree of the build (dist/).
std::string DistDir();

// Writes a file natively; returns false on failure.
bool WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// Runs a shell command and returns what it wrote to standard output (add " 2>&1" for its errors
// too); *status gets its exit code, 128 when it could not start or did not exit by itself.
std::string CommandOutput(const std::string& command, int* status = nullptr);

// A child function runs in a fresh copy of the test binary: ./tests --jx-child NAME ARGS...
// Its return value is the process's exit code.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;
bool RegisterChild(const std::string& name, ChildMain fn);
#define JX_CHILD(name)                                                                          \
  static int jx_child_##name(const std::vector<std::string>& args);                            \
  [[maybe_unused]] static const bool jx_child_reg_##name = ::jxtest::RegisterChild(#name, jx_child_##name); \
  static int jx_child_##name([[maybe_unused]] const std::vector<std::string>& args)

// Starts a child (native posix_spawn of this binary, same environment); returns its pid.
pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args = {});
// Waits for it; returns the exit code, or 128 + signal number.
int WaitChild(pid_t pid);
// Spawn + wait.
int RunChild(const std::string& name, const std::vector<std::string>& args = {});
// Spawn + wait, the child in a fresh sandbox of its own (for state that lives as long as a
// process, such as a started driver).
int RunChildAlone(const std::string& name, const std::vector<std::string>& args = {});
// Spawn + wait; *peakKb gets the child's peak resident size in KiB (getrusage).
int RunChildPeak(const std::string& name, const std::vector<std::string>& args, long* peakKb);
// For a test that needs a process of its own (state that lives as long as a process: a started
// driver, a loaded library): in the test's process it runs the test again in a fresh process
// and sandbox, checks that it passed and returns true; in that process it returns false. A
// process started for this one test alone (as ctest starts each test) runs it in place: false.
//   TEST(Suite, Name) { if (jxtest::RanAlone()) return; ... }
bool RanAlone();
// What a process that does not end is doing, for a failure's message: each thread's stack (gdb),
// or its kernel state where gdb cannot tell.
std::string StacksOf(pid_t pid);
// Path of this test binary.
std::string SelfPath();

// The limit of every wait in the tests (a program start, a FUSE mount, a write-back, a window):
// long enough on two cores beside full load. A passing test never waits it out, so only a
// failure costs the time. A wait for something that must NOT happen is not such a wait.
inline constexpr std::chrono::milliseconds kWaitLimit{120000};
// Asks cond every `every` until it holds (true) or the limit passes (false).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds every = std::chrono::milliseconds(20),
               std::chrono::milliseconds limit = kWaitLimit);
// The same wait inside a shell script: a loop that runs `condition` (a command) until it succeeds
// or the limit passes. A condition on a file that a background command is yet to make must not
// complain while it is missing (`grep -qs`, `test -e`): the complaint lands in the output.
inline std::string ShellWaitFor(const std::string& condition) {
  return "for _ in $(seq " + std::to_string(kWaitLimit.count() / 100) + "); do " + condition +
         " && break; sleep 0.1; done";
}

}  // namespace jxtest
