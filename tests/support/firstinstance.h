// Test support for tests that start a first JextorDriver and hand command lines over to it.
#pragma once

#include "jxtest.h"

#include <win/handle.h>
#include <win/mapping.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace jxtest {

// The first instance's shared block carries its mark once its manager window takes hand-overs.
inline bool FirstInstancePublished() {
  win::HANDLE block = win::OpenFileMappingW(win::FILE_MAP_READ, 0, u"JextorDriver_ShareMem");
  if (!block) return false;
  const void* view = win::MapViewOfFile(block, win::FILE_MAP_READ, 0, 0, 4);
  uint32_t mark = 0;
  if (view) std::memcpy(&mark, view, 4);
  if (view) win::UnmapViewOfFile(view);
  win::CloseHandle(block);
  return mark == 0x474D584A;  // "JXMG"
}

// Waits until the first instance started as pid takes hand-overs, or has ended (which is left
// for the caller to collect). A loaded machine may take longer than the usual moment.
inline bool WaitFirstInstance(pid_t pid) {
  return WaitUntil([&] {
    siginfo_t info{};
    bool ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
    return ended || FirstInstancePublished();
  }, std::chrono::milliseconds(50));
}

}  // namespace jxtest
