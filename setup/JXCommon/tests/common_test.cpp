// JXCommon.dll: its entry and objects, the driver service steps and the uninstall steps, run
// against the real library and driver in a private HOME.
#include "jxtest.h"
#include "setuptest.h"

#include <driveinstall.h>
#include <driverservice.h>
#include <qvcommon.h>
#include <win/error.h>
#include <win/file.h>
#include <win/iphlpapi.h>
#include <win/module.h>
#include <win/path.h>
#include <win/process.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>
#include <win/sync.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace win;
using namespace NQVCommon;
namespace fs = std::filesystem;

namespace {

using setuptest::WinPath;

// The library's own entry, compiled into this test; allocations can be made to fail.
extern "C" int QueryInterface(const GUID* classId, void** out);
bool g_failNothrowNew = false;

std::string native_of(const std::u16string& win) {
  std::string n;
  EXPECT_TRUE(detail::native_path_of(win.c_str(), &n));
  return n;
}

// The library as a program of the install folder loads it.
class Common {
 public:
  Common() {
    module_ = LoadLibraryW(WinPath(jxtest::DistDir() + "/JXCommon.dll").c_str());
    EXPECT_NE(module_, nullptr);
  }
  ~Common() {
    if (module_) FreeLibrary(module_);
  }
  template <class F>
  F get(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_ = nullptr;
};

std::vector<uint64_t> service_config(QUERY_SERVICE_CONFIGW** cfg) {
  std::vector<uint64_t> buf(512);
  *cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_CONFIG);
  DWORD needed = 0;
  EXPECT_TRUE(s && QueryServiceConfigW(s, *cfg, DWORD(buf.size() * 8), &needed));
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return buf;
}

std::string run_value() {
  return jxtest::CommandOutput(jxtest::DistDir() + "/tools/jxreg get "
                               "'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' 'Jextor Driver' 2>/dev/null");
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string shutdown_log() { return jxtest::SandboxDir() + "/config/jextor/shutdown-requests"; }

// Installs the driver service in a process of its own; the driver stays loaded in the process
// that started it, so the service is a stopped record once the child has ended.
JX_CHILD(install_service) {
  detail::set_admin_flag(true);
  Common lib;
  return lib.get<PFN_InstallDriver1>("InstallDriver1")(nullptr) == 1 ? 0 : 1;
}

class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::set_admin_flag(true); }
  void TearDown() override {
    setuptest::RemoveStoppedDriverService();
    detail::set_admin_flag(false);
  }
};

// ---- Entry and objects -------------------------------------------------------------------------
TEST_F(CommonTest, EntryAnswersItsTwoClassesAndNothingElse) {
  Common lib;
  auto entry = lib.get<PFN_QueryInterface>("QueryInterface");
  ASSERT_NE(entry, nullptr);
  void* out = reinterpret_cast<void*>(0x1);
  GUID other = CLSID_QVDriveInst;
  other.Data4[7] = 0x03;
  EXPECT_EQ(entry(&other, &out), 1);
  EXPECT_EQ(out, nullptr);

  // The file-association object: itself for IUnknown and IQVFileAssociate, its second part for
  // IQVFileAssociate2, E_NOTIMPL for anything else.
  ASSERT_EQ(entry(&CLSID_QVFileAssociate, &out), 0);
  auto* assoc = static_cast<IQVFileAssociate*>(out);
  void* part = nullptr;
  struct Row {
    const IID* iid;
    HRESULT hr;
    bool same;
  } rows[] = {{&IID_IUnknown, S_OK, true},
              {&IID_IQVFileAssociate, S_OK, true},
              {&IID_IQVFileAssociate2, S_OK, false},
              {&IID_IClassFactory, E_NOTIMPL, false}};
  for (const Row& r : rows) {
    void* got = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(assoc->QueryInterface(*r.iid, &got), r.hr);
    if (r.hr != S_OK) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    EXPECT_EQ(got == static_cast<void*>(assoc), r.same);
    if (!r.same) part = got;
    else static_cast<IUnknown*>(got)->Release();
  }
  EXPECT_EQ(assoc->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  ASSERT_NE(part, nullptr);
  // Releasing through the second part frees the whole object (the sanitizer build sees leaks).
  EXPECT_EQ(assoc->Release(), 1u);
  EXPECT_EQ(static_cast<IQVFileAssociate2*>(part)->Release(), 0u);

  // The driver object answers IUnknown only.
  ASSERT_EQ(entry(&CLSID_QVDriveInst, &out), 0);
  auto* drive = static_cast<IQVDriveInst*>(out);
  void* got = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(drive->QueryInterface(IID_IQVFileAssociate, &got), E_NOTIMPL);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(drive->QueryInterface(IID_IUnknown, &got), S_OK);
  EXPECT_EQ(got, static_cast<void*>(drive));
  EXPECT_EQ(drive->Release(), 1u);
  EXPECT_EQ(drive->Release(), 0u);
}

TEST_F(CommonTest, EntryWithoutMemoryAnswersOneAndNoObject) {
  for (const GUID* cls : {&CLSID_QVFileAssociate, &CLSID_QVDriveInst}) {
    void* out = reinterpret_cast<void*>(0x1);
    g_failNothrowNew = true;
    int result = QueryInterface(cls, &out);
    g_failNothrowNew = false;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, nullptr);
  }
}

// ---- CRC-32 ------------------------------------------------------------------------------------
TEST_F(CommonTest, FileCrcMatchesZlibAndMarksWhatCannotBeRead) {
  std::string dir = jxtest::MakeTempDir("crc");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/small", "123456789"));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/empty", ""));
  for (const std::string& f : {dir + "/small", jxtest::DistDir() + "/JXDrive.sys"}) {
    SCOPED_TRACE(f);
    std::string py = jxtest::CommandOutput("python3 -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' '" + f + "'");
    EXPECT_EQ(std::to_string(jxcommon::FileCrc32(WinPath(f))) + "\n", py);
  }
  EXPECT_EQ(jxcommon::FileCrc32(WinPath(dir + "/small")), 0xCBF43926u);  // the check value
  EXPECT_EQ(jxcommon::FileCrc32(WinPath(dir + "/empty")), 0xFFFFFFFFu);
  EXPECT_EQ(jxcommon::FileCrc32(WinPath(dir + "/missing")), 0xFFFFFFFFu);
  // Opened without sharing: a file someone holds open cannot be read.
  HANDLE held = CreateFileW(WinPath(dir + "/small").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(jxcommon::FileCrc32(WinPath(dir + "/small")), 0xFFFFFFFFu);
  CloseHandle(held);
}

// ---- Driver service ----------------------------------------------------------------------------
TEST_F(CommonTest, NoServiceInstallsAsTheDataModelAndStarts) {
  // The driver it starts in this process cannot be unloaded: a process and sandbox of its own.
  if (jxtest::RanAlone()) return;
  Common lib;
  auto install = lib.get<PFN_InstallDriver1>("InstallDriver1");
  ASSERT_EQ(setuptest::DriverServiceState(), 0u);
  EXPECT_EQ(install("Restart?"), 1);
  EXPECT_EQ(setuptest::DriverServiceState(), SERVICE_RUNNING);
  std::u16string installed = jxsetup::InstalledDriverPath();
  EXPECT_EQ(jxtest::ReadFile(native_of(installed)), jxtest::ReadFile(jxtest::DistDir() + "/JXDrive.sys"));
  QUERY_SERVICE_CONFIGW* cfg = nullptr;
  auto keep = service_config(&cfg);
  EXPECT_EQ(cfg->dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
  EXPECT_EQ(cfg->dwStartType, SERVICE_SYSTEM_START);
  EXPECT_EQ(cfg->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), u"\\??\\" + installed);
  EXPECT_EQ(std::u16string(cfg->lpDependencies), u"RPCSS");
  EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"JXDrive");
}

TEST_F(CommonTest, SameDriverIsLeftUntouched) {
  // The driver it starts in this process cannot be unloaded: a process and sandbox of its own.
  if (jxtest::RanAlone()) return;
  Common lib;
  auto install = lib.get<PFN_InstallDriver1>("InstallDriver1");
  ASSERT_EQ(install(nullptr), 1);
  std::string file = native_of(jxsetup::InstalledDriverPath());
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  std::string record = jxtest::CommandOutput(jxtest::DistDir() + "/tools/jxreg query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\JXDrive' /s");
  usleep(20000);
  EXPECT_EQ(install(nullptr), 1);
  struct stat after{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(jxtest::CommandOutput(jxtest::DistDir() + "/tools/jxreg query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\JXDrive' /s"),
            record);
  EXPECT_EQ(setuptest::DriverServiceState(), SERVICE_RUNNING);
}

TEST_F(CommonTest, DeletedDriverFileAsksAndNoChangesNothing) {
  Common lib;
  auto install = lib.get<PFN_InstallDriver1>("InstallDriver1");
  auto entry = lib.get<PFN_QueryInterface>("QueryInterface");
  // A service record whose file is gone (it cannot run).
  ASSERT_EQ(jxtest::RunChild("install_service"), 0);
  ASSERT_EQ(setuptest::DriverServiceState(), SERVICE_STOPPED);
  void* out = nullptr;
  ASSERT_EQ(entry(&CLSID_QVDriveInst, &out), 0);
  auto* drive = static_cast<IQVDriveInst*>(out);
  EXPECT_EQ(drive->IsMissing(), 0);
  drive->Release();
  ASSERT_TRUE(DeleteFileW(jxsetup::InstalledDriverPath().c_str()));
  // No window layer in this process: the box's text goes to stderr and counts as No.
  testing::internal::CaptureStderr();
  EXPECT_EQ(install("Replace the driver and restart?"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Prompt: Replace the driver and restart?"), std::string::npos) << err;
  EXPECT_EQ(setuptest::DriverServiceState(), SERVICE_STOPPED);
  EXPECT_FALSE(fs::exists(shutdown_log()));
  EXPECT_EQ(run_value(), "");
}

TEST_F(CommonTest, UninstallWithoutServiceSucceeds) {
  Common lib;
  EXPECT_EQ(lib.get<PFN_UninstallDriver1>("UninstallDriver1")("ignored"), 1);
  void* out = nullptr;
  ASSERT_EQ(lib.get<PFN_QueryInterface>("QueryInterface")(&CLSID_QVDriveInst, &out), 0);
  auto* drive = static_cast<IQVDriveInst*>(out);
  EXPECT_EQ(drive->IsMissing(), 1);
  EXPECT_EQ(drive->Uninstall(), 0);
  drive->Release();
}

// Holds the driver service running until its standard input closes.
JX_CHILD(run_service) {
  detail::set_admin_flag(true);
  Common lib;
  if (lib.get<PFN_InstallDriver1>("InstallDriver1")(nullptr) != 1) return 2;
  std::printf("running\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

TEST_F(CommonTest, ServiceAnotherProcessRunsIsMarkedAndGoesWithIt) {
  std::string fifo = jxtest::MakeTempDir("svc") + "/hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string ready = fifo + ".ready";
  FILE* holder = popen((jxtest::SelfPath() + " --jx-child run_service < '" + fifo + "' > '" + ready + "'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  jxtest::WaitUntil([&] { return jxtest::ReadFile(ready) == "running\n"; }, std::chrono::milliseconds(20));
  ASSERT_EQ(jxtest::ReadFile(ready), "running\n");
  ASSERT_EQ(setuptest::DriverServiceState(), SERVICE_RUNNING);

  Common lib;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib.get<PFN_UninstallDriver1>("UninstallDriver1")(nullptr), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("!!!Stop service error!"), std::string::npos);
  EXPECT_EQ(setuptest::DriverServiceState(), SERVICE_RUNNING);  // marked for deletion, still running
  close(writer);
  EXPECT_EQ(pclose(holder), 0);
  EXPECT_EQ(setuptest::DriverServiceState(), 0u);
}

// ---- Uninstall steps -----------------------------------------------------------------------------
class UninstallTest : public CommonTest {
 protected:
  void SetUp() override {
    CommonTest::SetUp();
    net_ = jxtest::MakeTempDir("net");
    detail::set_net_class_folder(net_);
    detail::set_shell_launcher([this](const std::string& target) {
      opened_.push_back(target);
      return DWORD(0);
    });
  }
  void TearDown() override {
    detail::set_shell_launcher({});
    detail::set_net_class_folder("");
    CommonTest::TearDown();
  }
  void AddInterface(const std::string& name, const std::string& type, const std::string& address, int index) {
    fs::create_directories(net_ + "/" + name);
    jxtest::WriteFile(net_ + "/" + name + "/type", type + "\n");
    jxtest::WriteFile(net_ + "/" + name + "/address", address + "\n");
    jxtest::WriteFile(net_ + "/" + name + "/ifindex", std::to_string(index) + "\n");
  }
  std::string net_;
  std::vector<std::string> opened_;
};

TEST_F(UninstallTest, MainPageNeedsAnAdapterAndAnAddress) {
  Common lib;
  auto show = lib.get<PFN_ShowMainPage>("ShowMainPage");
  // No adapter at all, then only loopback and a link without an address.
  EXPECT_EQ(show(u"http://example.invalid/bye", u"aff", u"1.0"), 0);
  AddInterface("lo", "772", "00:00:00:00:00:00", 1);
  AddInterface("dummy0", "1", "00:00:00:00:00:00", 2);
  EXPECT_EQ(show(u"http://example.invalid/bye", u"aff", u"1.0"), 0);
  EXPECT_TRUE(opened_.empty());
  // The first adapter by interface index.
  AddInterface("wlan0", "1", "0a:1b:2c:3d:4e:5f", 7);
  AddInterface("eth0", "1", "52:54:00:ab:cd:ef", 3);
  EXPECT_GT(show(u"http://example.invalid/bye", u"aff", u"1.0"), 32);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], "http://example.invalid/bye?mac=52-54-00-AB-CD-EF&affiliate=aff&qvver=1.0&qvbits=32");
  // An empty address opens nothing (the query alone is no page).
  EXPECT_EQ(show(u"", u"aff", u"1.0"), 0);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(UninstallTest, WithoutTheUninstallKeyTheDriverStillGoes) {
  Common lib;
  ASSERT_EQ(jxtest::RunChild("install_service"), 0);
  // An association the uninstall would give back if it knew the folder.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".zip", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  const std::u16string cls = u"JextorDriver.zip";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(cls.c_str()), DWORD((cls.size() + 1) * 2));
  RegCloseKey(key);
  std::string pending = jxtest::SandboxDir() + "/config/jextor/pending-renames";
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib.get<PFN_UninstallJextor>("UninstallJextor")(nullptr, u"", u"", u"1.0.0"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(setuptest::DriverServiceState(), 0u);
  EXPECT_EQ(jxtest::CommandOutput(jxtest::DistDir() + "/tools/jxreg get 'HKCR\\.zip'"), "JextorDriver.zip\n");
  // The shell files and the program's folder are scheduled, the server file first.
  auto lines = lines_of(pending);
  ASSERT_EQ(lines.size(), 5u);
  std::string base = Utf16ToUtf8(WinPath(fs::path(jxtest::SelfPath()).parent_path().string()));
  EXPECT_EQ(lines[0], base + "\\JextorShl.dll\t");
  EXPECT_EQ(lines[1], base + "\\ShellExt\\Olvenna.dll\t");
  EXPECT_EQ(lines[3], base + "\\ShellExt\t");
  EXPECT_EQ(lines[4], base + "\t");
}

TEST_F(UninstallTest, FreeShlExtSignalsOnlyAHolder) {
  Common lib;
  auto free_ext = lib.get<PFN_FreeShlExt>("FreeShlExt");
  // Alone: the event is made and closed again.
  free_ext();
  HANDLE gone = OpenEventW(SYNCHRONIZE, FALSE, u"Quorvel3_ExtEvent");
  EXPECT_EQ(gone, nullptr);
  // Beside a holder: set once.
  HANDLE held = CreateEventW(nullptr, FALSE, FALSE, u"Quorvel3_ExtEvent");
  ASSERT_NE(held, nullptr);
  free_ext();
  EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_TIMEOUT);  // auto-reset
  CloseHandle(held);
}

}  // namespace

// The library allocates its objects with the non-throwing new; this one fails on request.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowNew) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
