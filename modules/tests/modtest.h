// Helpers shared by the module tests.
#pragma once

#include <jxtest.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/string.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace jxtest {

// A native path in the Windows form the system uses.
inline std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

// Loads the built JXModule.dll from the install tree (kept loaded for the process).
inline NQVModule::PFN_QueryInterface LoadModuleEntry() {
  win::HMODULE h = win::LoadLibraryW(WinPath(DistDir() + "/JXModule.dll").c_str());
  if (!h) return nullptr;
  return reinterpret_cast<NQVModule::PFN_QueryInterface>(win::GetProcAddress(h, "QueryInterface"));
}

// The open flags of this process's descriptors on `path`, as the kernel reports them.
inline std::vector<long> DescriptorFlags(const std::string& path) {
  std::vector<long> flags;
  char want[PATH_MAX];
  if (!realpath(path.c_str(), want)) return flags;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return flags;
  while (dirent* e = readdir(d)) {
    std::string fd = e->d_name;
    if (fd[0] == '.') continue;
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strcmp(target, want) != 0) continue;
    std::string info = jxtest::ReadFile("/proc/self/fdinfo/" + fd);
    size_t at = info.find("flags:");
    if (at != std::string::npos) flags.push_back(strtol(info.c_str() + at + 6, nullptr, 8));
  }
  closedir(d);
  return flags;
}

}  // namespace jxtest
