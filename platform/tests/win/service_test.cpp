/*
 * Tests the emulated service control manager for driver services: creating, starting, stopping and
 * deleting them, the registry record they leave, config and status queries with their buffer-size
 * rules, access rights without the administrator flag, and a run state that ends with the process
 * hosting the driver. install_hooks replaces the driver start and stop hooks with recorders that
 * share one static Calls. Admin raises the administrator flag and, on scope exit, lowers it and
 * clears the hooks. A child process started through JX_CHILD hosts a running driver for the last
 * test.
 */
#include <win/error.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>

#include <jxtest.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace win;

namespace {

constexpr const char16_t* kImage = u"C:\\Windows\\System32\\drivers\\JXDrive.sys";
constexpr const char16_t* kKey = u"SYSTEM\\CurrentControlSet\\Services\\JXDrive";

struct Calls {
  std::vector<std::u16string> started, stopped;
};

Calls* install_hooks() {
  // The static lets the captureless lambdas reach the recorder. Resetting it on each call lets
  // counts start at zero even when hooks are installed again.
  static Calls calls;
  calls = Calls{};
  detail::set_driver_service_hooks(
      [](const std::u16string& name, const std::u16string& image) {
        calls.started.push_back(name + u"|" + image);
        // Returning 0 is what lets StartServiceW and ControlService succeed in these tests.
        return DWORD{0};
      },
      [](const std::u16string& name) {
        calls.stopped.push_back(name);
        return DWORD{0};
      });
  return &calls;
}

SC_HANDLE create_driver(SC_HANDLE scm, DWORD start = SERVICE_SYSTEM_START) {
  // The dependency literal plus its implicit terminator forms the double-NUL list "RPCSS\0\0".
  return CreateServiceW(scm, u"JXDrive", u"JXDrive", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER, start,
                        SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
}

// A failed query is flagged, and the zeroed status then yields state 0.
DWORD state_of(SC_HANDLE s) {
  SERVICE_STATUS st{};
  EXPECT_TRUE(QueryServiceStatus(s, &st));
  return st.dwCurrentState;
}

// Whether the key exists shows whether the service record is still in the database.
bool service_key_exists() {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

struct Admin {
  Admin() { detail::set_admin_flag(true); }
  // Clearing the hooks here keeps a later test from reaching lambdas installed by an earlier one.
  ~Admin() {
    detail::set_admin_flag(false);
    detail::set_driver_service_hooks(nullptr, nullptr);
  }
};

// Each test swaps the driver hooks that the kernel emulation sets once per process and works on
// the one service database of its sandbox, so each runs in a process and sandbox of its own.
TEST(Service, CreateStartStopDelete) {
  if (jxtest::RanAlone()) return;
  Admin admin;
  Calls* calls = install_hooks();
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE s = create_driver(scm);
  ASSERT_NE(s, nullptr);
  SetLastError(0xdeadbeef);
  // A second create under the same name fails with ERROR_SERVICE_EXISTS and must not disturb the
  // first.
  EXPECT_EQ(create_driver(scm), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  // The record, as Windows keeps it.
  HKEY k;
  // The lowercase path still opens the key, since registry names match without regard to case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\currentcontrolset\\services\\jxdrive", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  struct Row {
    const char16_t* name;
    DWORD type;
    // A DWORD spans two UTF-16 units, low word first; e.g. the value 2 reads as units 0x0002,
    // 0x0000.
    std::u16string data;  // DWORDs as two units
  } rows[] = {
      {u"Type", REG_DWORD, std::u16string(u"\x0002\0", 2)},
      {u"Start", REG_DWORD, std::u16string(u"\x0001\0", 2)},
      {u"ErrorControl", REG_DWORD, std::u16string(u"\x0001\0", 2)},
      {u"ImagePath", REG_EXPAND_SZ, std::u16string(u"\\??\\") + kImage + u'\0'},
      {u"DisplayName", REG_SZ, std::u16string(u"JXDrive\0", 8)},
      {u"DependOnService", REG_MULTI_SZ, std::u16string(u"RPCSS\0\0", 7)},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.name));
    WCHAR buf[128];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(k, r.name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, r.type);
    // size is in bytes, so halving it gives the unit count, terminators included.
    EXPECT_EQ(std::u16string(buf, size / 2), r.data);
  }
  RegCloseKey(k);

  EXPECT_EQ(state_of(s), SERVICE_STOPPED);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_EQ(calls->started.size(), 1u);
  // The hook runs exactly once and gets the stored image path.
  EXPECT_EQ(calls->started[0], std::u16string(u"JXDrive|\\??\\") + kImage);
  EXPECT_EQ(state_of(s), SERVICE_RUNNING);
  SetLastError(0xdeadbeef);
  // Starting a running service fails and calls no hook a second time.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  // A second handle, opened by another name spelling, sees the same service.
  SC_HANDLE s2 = OpenServiceW(scm, u"jxdrive", SERVICE_ALL_ACCESS);
  ASSERT_NE(s2, nullptr);
  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(s2, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // A driver accepts only the stop control, so the pause below is refused.
  EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_EQ(st.dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(s2, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);

  EXPECT_TRUE(ControlService(s2, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(calls->stopped, std::vector<std::u16string>{u"JXDrive"});
  // Filling the status with 0xCC shows that the failing stop still writes a real status.
  memset(&st, 0xCC, sizeof st);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(s2, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);  // the status comes back with this error

  // Delete marks; the record goes when the last handle closes.
  EXPECT_TRUE(DeleteService(s));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteService(s2));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(StartServiceW(s2, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(create_driver(scm), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(service_key_exists());
  EXPECT_TRUE(CloseServiceHandle(s2));
  EXPECT_FALSE(service_key_exists());
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // And it can be made again.
  s = create_driver(scm);
  EXPECT_NE(s, nullptr);
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(CloseServiceHandle(scm));
  // A closed manager handle is invalid, so a second close fails.
  EXPECT_FALSE(CloseServiceHandle(scm));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Removal waits for two things: the service must be stopped, and no handle may be open. Each key
// check below shows the one still pending.
TEST(Service, DeletedWhileRunningGoesAfterStop) {
  if (jxtest::RanAlone()) return;
  Admin admin;
  install_hooks();
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = create_driver(scm);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  EXPECT_TRUE(DeleteService(s));
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(service_key_exists());  // still running
  s = OpenServiceW(scm, u"JXDrive", SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st;
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_TRUE(service_key_exists());  // a handle is open
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_FALSE(service_key_exists());
  CloseServiceHandle(scm);
}

TEST(Service, ConfigQueryBufferRulesAndChanges) {
  if (jxtest::RanAlone()) return;
  Admin admin;
  SC_HANDLE scm = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = create_driver(scm);
  ASSERT_NE(s, nullptr);
  DWORD needed = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::u16string image = std::u16string(u"\\??\\") + kImage;
  // struct + image + group "" + deps "RPCSS\0\0" + start name "" + display name "JXDrive"
  DWORD expected = sizeof(QUERY_SERVICE_CONFIGW) + 2 * (image.size() + 1 + 1 + 7 + 1 + 8);
  EXPECT_EQ(needed, expected);
  struct Row {
    const char* label;
    DWORD size;
    bool ok;
  } rows[] = {{"large", expected + 64, true}, {"exact", expected, true}, {"one short", expected - 1, false}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The buffer is always expected + 64 bytes of 0xCC; only the size passed in changes. A short
    // call must leave the buffer untouched and still report needed.
    std::vector<BYTE> buf(expected + 64, 0xCC);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    needed = 0;
    EXPECT_EQ(QueryServiceConfigW(s, cfg, r.size, &needed), r.ok ? TRUE : FALSE);
    EXPECT_EQ(needed, expected);
    if (!r.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(buf[0], 0xCC);
      continue;
    }
    EXPECT_EQ(cfg->dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
    EXPECT_EQ(cfg->dwStartType, SERVICE_SYSTEM_START);
    EXPECT_EQ(cfg->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), image);
    EXPECT_EQ(std::u16string(cfg->lpLoadOrderGroup), u"");
    EXPECT_EQ(std::u16string(cfg->lpDependencies, 7), std::u16string(u"RPCSS\0\0", 7));
    EXPECT_EQ(std::u16string(cfg->lpServiceStartName), u"");
    EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"JXDrive");
    // Every string must lie between the struct end and expected, and the byte at expected must
    // stay 0xCC, so nothing is written past the reported size.
    for (LPWSTR p : {cfg->lpBinaryPathName, cfg->lpLoadOrderGroup, cfg->lpDependencies, cfg->lpDisplayName}) {
      EXPECT_GE(reinterpret_cast<BYTE*>(p), buf.data() + sizeof(QUERY_SERVICE_CONFIGW));
      EXPECT_LT(reinterpret_cast<BYTE*>(p), buf.data() + expected);
    }
    EXPECT_EQ(buf[expected], 0xCC);
  }
  // Changes: SERVICE_NO_CHANGE and nullptr leave fields alone.
  EXPECT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                   u"\0", nullptr, nullptr, u"Jextor drive"));
  std::vector<BYTE> buf(1024);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(s, cfg, 1024, &needed));
  EXPECT_EQ(cfg->dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
  EXPECT_EQ(cfg->dwStartType, SERVICE_DISABLED);
  EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), image);
  EXPECT_EQ(cfg->lpDependencies[0], 0);
  EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"Jextor drive");
  // With hooks present, the refused start can only come from the disabled start type.
  install_hooks();
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  // An unaccepted start type is refused with ERROR_INVALID_PARAMETER and changes nothing.
  EXPECT_FALSE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The process-info status and its buffer.
  SERVICE_STATUS_PROCESS sp;
  // One byte short fails, and needed still reports the full struct size.
  EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof sp);
  EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
  EXPECT_EQ(sp.dwCurrentState, SERVICE_STOPPED);
  DeleteService(s);
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
}

TEST(Service, RightsStartErrorsAndUnsupportedTypes) {
  if (jxtest::RanAlone()) return;
  {
    Admin admin;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = create_driver(scm, SERVICE_DEMAND_START);
    detail::set_driver_service_hooks(nullptr, nullptr);  // the kernel emulation hooks itself in at load
    SetLastError(0xdeadbeef);
    // A driver with no hooks cannot start and fails with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));  // no kernel emulation hooked in
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SC_HANDLE user = CreateServiceW(scm, u"UserSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"Z:\\bin\\true", nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    install_hooks();
    // A SERVICE_WIN32_OWN_PROCESS service is refused at start even with the hooks installed.
    EXPECT_FALSE(StartServiceW(user, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Boot start combined with an own-process service is rejected at creation.
    EXPECT_EQ(CreateServiceW(scm, u"Bad", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START,
                             SERVICE_ERROR_NORMAL, u"x", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A backslash in the service name gives ERROR_INVALID_NAME.
    EXPECT_EQ(CreateServiceW(scm, u"a\\b", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                             SERVICE_ERROR_NORMAL, u"x", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    CloseServiceHandle(user);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
  }
  // Without the administrator flag: connect and query only.
  SetLastError(0xdeadbeef);
  // Without the flag, full access is denied, but a connect-only manager opens.
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(create_driver(scm), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenServiceW(scm, u"JXDrive", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Query rights suffice to open JXDrive and read its stopped state; start and delete need more.
  SC_HANDLE q = OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(state_of(q), SERVICE_STOPPED);
  EXPECT_FALSE(StartServiceW(q, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(q));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenServiceW(scm, u"NoSuchService", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Only the local manager can be opened, so a remote machine name fails.
  EXPECT_EQ(OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
  CloseServiceHandle(q);
  CloseServiceHandle(scm);
}

// Runs in a spawned child: as administrator it creates and starts the driver, signals readiness
// through the file named in args[0], then blocks in pause until killed. It returns 1 if any step
// fails.
JX_CHILD(service_host) {
  detail::set_admin_flag(true);
  install_hooks();
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = scm ? create_driver(scm) : nullptr;
  if (!s || !StartServiceW(s, 0, nullptr)) return 1;
  jxtest::WriteFile(args.at(0), "started");
  for (;;) pause();
}

TEST(Service, RunStateEndsWithTheHostProcess) {
  if (jxtest::RanAlone()) return;
  std::string ready = jxtest::MakeTempDir("svc") + "/ready";
  pid_t pid = jxtest::SpawnChild("service_host", {ready});
  // The file is polled every 5 ms until it reads "started" or kWaitLimit runs out.
  auto deadline = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
  while (jxtest::ReadFile(ready) != "started" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(jxtest::ReadFile(ready), "started");

  Admin admin;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = OpenServiceW(scm, u"JXDrive", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(state_of(s), SERVICE_RUNNING);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // The driver lives in the host; this process cannot unload it.
  SERVICE_STATUS st{};
  // The failed stop still reports RUNNING in st.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(DeleteService(s));

  kill(pid, SIGKILL);
  // WaitChild reports death by signal as 128 plus the signal number.
  EXPECT_EQ(jxtest::WaitChild(pid), 128 + SIGKILL);
  // The host's death ends the run state. The marked record then lingers until s, the last handle,
  // is closed.
  EXPECT_EQ(state_of(s), SERVICE_STOPPED);
  EXPECT_TRUE(service_key_exists());
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_FALSE(service_key_exists());
  CloseServiceHandle(scm);
}

}  // namespace
