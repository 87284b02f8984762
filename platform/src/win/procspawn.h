// What process.cpp, cmdline.cpp and shellexec.cpp share.
#pragma once

#include <win/process.h>
#include <win/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace win::detail {

// The environment variable that hands the exact command line to a child: "<parent pid>:<UTF-8
// line>". The child takes it only while its parent is that pid, so a grandchild started
// natively never takes a stale line.
inline constexpr const char* kCmdLineEnvVar = kCmdLineEnvVarName;

// Finds the program a Windows name designates (see CreateProcessW); on success `native` is an
// existing regular file. A bare name is searched for when `search`, else looked up in the
// current folder only. Fails with ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or
// ERROR_ACCESS_DENIED (a folder).
bool resolve_program(std::u16string_view name, std::string* native, bool search = true);

// ELF or "#!" with execute permission: ERROR_SUCCESS, else ERROR_ACCESS_DENIED or
// ERROR_BAD_EXE_FORMAT.
DWORD check_executable(const std::string& native);

struct SpawnRequest {
  std::string program;                // native path of an existing file
  std::u16string commandLine;         // what the child's GetCommandLineW returns
  const std::vector<std::string>* env = nullptr;  // "NAME=value"; nullptr: this process's
  std::string workDir;                // native; empty: the current folder
  bool admin = false;                 // start with the administrator flag
};

// Starts the program (posix_spawn, never a shell) and makes waitable handles for it.
bool spawn_process(const SpawnRequest& request, HANDLE* process, HANDLE* thread, DWORD* pid);

// The split command line as a vector (the same rules as CommandLineToArgvW).
std::vector<std::u16string> split_command_line(std::u16string_view cmdLine);

}  // namespace win::detail
