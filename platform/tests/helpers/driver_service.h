// Starting a test driver through the service manager.
#pragma once

#include <win/error.h>
#include <win/service.h>

namespace driver_test {

// The running service of a test driver (image: its Windows path), started when it is not yet
// running. A test driver has no unload routine, like the real one: it stays loaded in this
// process once started, so later tests of the same process use it as it is.
inline win::SC_HANDLE StartDriver(win::SC_HANDLE scm, const char16_t* name, const char16_t* image) {
  using namespace win;
  SC_HANDLE service = CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) service = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
  if (!service) return nullptr;
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) return service;
  if (StartServiceW(service, 0, nullptr)) return service;
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  SetLastError(error);
  return nullptr;
}

}  // namespace driver_test
