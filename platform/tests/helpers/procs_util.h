// Small helpers shared by the process, shell and message tests.
#pragma once

#include "win/pathmap.h"

#include <win/handle.h>
#include <win/process.h>
#include <win/string.h>

#include <jxtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace procs_test {

// Polls until the process ends; STILL_ACTIVE when it has not ended within the time-out.
inline win::DWORD WaitExit(win::HANDLE process, int timeoutMs = static_cast<int>(jxtest::kWaitLimit.count())) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  win::DWORD code = win::STILL_ACTIVE;
  while (std::chrono::steady_clock::now() < until) {
    if (!win::GetExitCodeProcess(process, &code)) return 0xFFFFFFFF;
    if (code != win::STILL_ACTIVE) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return win::STILL_ACTIVE;
}

// Waits for a file to appear with some content.
inline bool WaitForFile(const std::string& path, int timeoutMs = static_cast<int>(jxtest::kWaitLimit.count())) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct stat st;
  while (std::chrono::steady_clock::now() < until) {
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::u16string Win(const std::string& native) { return win::detail::unix_to_win_path(native); }

// The test binary as a Windows program path.
inline std::u16string SelfWin() { return Win(jxtest::SelfPath()); }

// Writes an executable (mode 0755 unless given) file.
inline bool WriteScript(const std::string& path, const std::string& text, mode_t mode = 0755) {
  return jxtest::WriteFile(path, text) && chmod(path.c_str(), mode) == 0;
}

}  // namespace procs_test
