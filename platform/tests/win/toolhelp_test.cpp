// Process and module snapshots, and network adapters from a class folder given to the layer.
#include "jxtest.h"

#include <win/error.h>
#include <win/handle.h>
#include <win/iphlpapi.h>
#include <win/process.h>
#include <win/string.h>
#include <win/toolhelp.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

using namespace win;
namespace fs = std::filesystem;

namespace {

// The walk must find this process, with its parent equal to getppid() and its name equal to the
// test binary's file name. It must also list more than one process.
TEST(ToolhelpTest, ProcessesNameTheirParentAndModulesTheirProgram) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  bool found = false;
  int count = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    ++count;
    if (e.th32ProcessID != GetCurrentProcessId()) continue;
    found = true;
    EXPECT_EQ(e.th32ParentProcessID, DWORD(getppid()));
    EXPECT_EQ(Utf16ToUtf8(e.szExeFile), fs::path(jxtest::SelfPath()).filename().string());
  }
  EXPECT_TRUE(found);
  EXPECT_GT(count, 1);
  // The failed Process32NextW that ended the loop leaves ERROR_NO_MORE_FILES as the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // A module snapshot of a process snapshot is refused by size and kind.
  MODULEENTRY32W m{};
  m.dwSize = sizeof(m);
  EXPECT_FALSE(Module32FirstW(snap, &m));
  CloseHandle(snap);

  // The first module is the executable, in Windows form.
  snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Module32FirstW(snap, &m));
  // The host path is made canonical, given a "Z:" prefix and has its slashes turned to
  // backslashes, so /opt/t/app becomes Z:\opt\t\app.
  std::string expected = "Z:" + fs::canonical(jxtest::SelfPath()).string();
  for (auto& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(Utf16ToUtf8(m.szExePath), expected);
  EXPECT_EQ(m.th32ProcessID, GetCurrentProcessId());
  // The executable is the only module listed, so a second call fails.
  EXPECT_FALSE(Module32NextW(snap, &m));
  // A dwSize of 4 is smaller than the structure, and the call fails with ERROR_INVALID_PARAMETER.
  m.dwSize = 4;
  EXPECT_FALSE(Module32FirstW(snap, &m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(snap);

  // A process that is gone.
  pid_t child = fork();
  if (child == 0) _exit(0);
  jxtest::WaitChild(child);
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, DWORD(child)), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each adapter is a folder holding type, address and ifindex files. Only type 1 with a nonzero
// address qualifies, which rules out lo (772) and veth0 (all zeros). The rest are listed by
// ifindex, so eth0 (3) comes before wlan0 (12).
TEST(AdaptersTest, EthernetAdaptersWithAnAddressInIndexOrder) {
  std::string net = jxtest::MakeTempDir("net");
  detail::set_net_class_folder(net);
  auto add = [&](const std::string& name, const char* type, const char* address, int index) {
    fs::create_directories(net + "/" + name);
    jxtest::WriteFile(net + "/" + name + "/type", std::string(type) + "\n");
    jxtest::WriteFile(net + "/" + name + "/address", std::string(address) + "\n");
    jxtest::WriteFile(net + "/" + name + "/ifindex", std::to_string(index) + "\n");
  };
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  add("lo", "772", "00:00:00:00:00:00", 1);
  add("veth0", "1", "00:00:00:00:00:00", 2);
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
  add("wlan0", "1", "0a:1b:2c:3d:4e:5f", 12);
  add("eth0", "1", "52:54:00:ab:cd:ef", 3);
  ASSERT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));
  std::vector<IP_ADAPTER_INFO> info(2);
  // A buffer one byte short of two entries is refused, and the size needed is written back.
  ULONG small = size - 1;
  EXPECT_EQ(GetAdaptersInfo(info.data(), &small), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, size);
  ASSERT_EQ(GetAdaptersInfo(info.data(), &size), ERROR_SUCCESS);
  EXPECT_STREQ(info[0].AdapterName, "eth0");
  EXPECT_EQ(info[0].Index, 3u);
  EXPECT_EQ(info[0].AddressLength, 6u);
  EXPECT_EQ(info[0].Address[0], 0x52);
  EXPECT_EQ(info[0].Address[5], 0xEF);
  // Entries are chained through Next inside the caller's buffer, and the last one ends in nullptr.
  EXPECT_EQ(info[0].Next, &info[1]);
  EXPECT_STREQ(info[1].AdapterName, "wlan0");
  EXPECT_EQ(info[1].Next, nullptr);
  // Resetting the folder keeps later calls from reading this temporary layout.
  detail::set_net_class_folder("");
}

}  // namespace
