// The driver service "JXDrive": checked, installed from the driver that JXCommon.dll carries,
// replaced when the installed driver differs, started, stopped and removed. Callers that change
// or start the service hold the layer's administrator flag.
#pragma once

#include <win/types.h>

#include <string>

namespace jxsetup {

// 0, or E_FAIL; running = 1 when the service runs afterwards (a stopped one is started).
win::HRESULT QueryDriverRunning(int* running);
// A file the check could not write (the extracted driver, the installed one) and why.
struct DriverFileFailure {
  std::u16string path;
  win::DWORD error = 0;
};

// 0 when the service runs afterwards; E_FAIL, or 1 when the old service is marked for deletion
// and a restart is needed. folder: where JXCommon.dll is, with or without a trailing backslash.
// A failure to write a file fills `failure` when given.
win::HRESULT EnsureDriverService(const std::u16string& folder, DriverFileFailure* failure = nullptr);
// The folder of the process's executable.
win::HRESULT EnsureDriverService();
// 0 when the service runs afterwards (or was not stopped), E_FAIL otherwise. Waits for a stop
// in progress (30 s at most) and for the start.
win::HRESULT StartDriverService();
// 0 stopped, 1 the stop request was refused, E_FAIL otherwise.
win::HRESULT StopDriverService();
// 0 removed or absent, 1 removal completes at the next restart, E_FAIL.
win::HRESULT RemoveDriverService();
// Writes resource "BIN" 102 of folder\JXCommon.dll into target; failures leave it missing,
// empty or short (a refused write leaves its error as the last error).
void ExtractDriverFile(const std::u16string& folder, const std::u16string& target);
// "C:\Windows\System32\drivers\JXDrive.sys".
std::u16string InstalledDriverPath();

}  // namespace jxsetup
