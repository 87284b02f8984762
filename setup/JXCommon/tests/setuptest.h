// Helpers shared by the installation helpers' tests.
#pragma once

#include <win/service.h>
#include <win/string.h>

#include <string>

namespace setuptest {

// The Windows form of a native path (Z: is /).
inline std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

// The state of the driver service, 0 when there is none.
inline win::DWORD DriverServiceState() {
  using namespace win;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm ? OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  if (s) QueryServiceStatus(s, &status);
  if (s) CloseServiceHandle(s);
  if (scm) CloseServiceHandle(scm);
  return s ? status.dwCurrentState : 0;
}

// Takes away a stopped driver service a test left (its record lives in the sandbox, which every
// test of the process shares); a running one belongs to a test that runs alone.
inline void RemoveStoppedDriverService() {
  using namespace win;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = scm ? OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_STATUS | DELETE) : nullptr;
  SERVICE_STATUS status{};
  if (s && QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_STOPPED) DeleteService(s);
  if (s) CloseServiceHandle(s);
  if (scm) CloseServiceHandle(scm);
}

}  // namespace setuptest
