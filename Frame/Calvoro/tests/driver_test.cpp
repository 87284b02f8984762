// The driver service check: install, start, replace and the failures that keep the plug-in out.
#include "jxtest.h"

#include <driverservice.h>
#include <win/error.h>
#include <win/file.h>
#include <win/imagehlp.h>
#include <win/resource.h>
#include <win/security.h>
#include <win/service.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

using namespace win;
namespace fs = std::filesystem;

namespace {

std::u16string win_path(const std::string& native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

DWORD sum_of(const std::u16string& path, DWORD* header = nullptr) {
  DWORD h = 0, s = 0;
  EXPECT_EQ(MapFileAndCheckSumW(path.c_str(), &h, &s), CHECKSUM_SUCCESS) << Utf16ToUtf8(path);
  if (header) *header = h;
  return s;
}

DWORD service_state() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm ? OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  if (s) QueryServiceStatus(s, &status);
  if (s) CloseServiceHandle(s);
  if (scm) CloseServiceHandle(scm);
  return s ? status.dwCurrentState : 0;
}

// A service record as an earlier installation left it, not started.
void create_service(const std::u16string& binary) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  SC_HANDLE s = CreateServiceW(scm, u"JXDrive", u"JXDrive", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                               SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                               u"RPCSS\0", nullptr, nullptr);
  ASSERT_TRUE(s);
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
}

// A started driver stays loaded for the life of its process, as the service it belongs to: each
// case runs in a process and sandbox of its own, as on a machine where it never ran.
class DriverServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::set_admin_flag(true);
    // JXCommon.dll beside nothing else, as in an install folder.
    folder_ = jxtest::MakeTempDir("inst");
    fs::copy_file(jxtest::DistDir() + "/JXCommon.dll", folder_ + "/JXCommon.dll");
    fs::copy_file(jxtest::DistDir() + "/JXDrive.sys", folder_ + "/JXDrive.sys");
    carried_ = sum_of(win_path(jxtest::DistDir() + "/JXDrive.sys"));
    installed_ = jxsetup::InstalledDriverPath();
  }
  void TearDown() override { detail::set_admin_flag(false); }

  // Only JXCommon.dll and the install tree's own JXDrive.sys remain in the folder.
  void ExpectFolderClean() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"JXCommon.dll", "JXDrive.sys"}));
  }
  void ExpectInstalledAndRunning() {
    EXPECT_EQ(service_state(), SERVICE_RUNNING);
    EXPECT_EQ(sum_of(installed_), carried_);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, u"JXDrive", SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(s);
    std::vector<uint64_t> buf(512);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(s, cfg, DWORD(buf.size() * 8), &needed));
    EXPECT_EQ(cfg->dwServiceType, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(cfg->dwStartType, SERVICE_SYSTEM_START);
    EXPECT_EQ(cfg->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), u"\\??\\" + installed_);
    EXPECT_EQ(std::u16string(cfg->lpDependencies), u"RPCSS");
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
  }

  std::string folder_;
  DWORD carried_ = 0;
  std::u16string installed_;
};

TEST(ImageChecksumTest, StampedDriverIsCompleteAndChangesShow) {
  DWORD header = 0;
  std::string driver = jxtest::DistDir() + "/JXDrive.sys";
  DWORD sum = sum_of(win_path(driver), &header);
  EXPECT_NE(sum, 0u);
  EXPECT_EQ(header, sum);
  // The same sum computed outside: 16-bit words of the file with the .jxsum bytes zeroed,
  // carries folded, plus the length.
  std::string py = "python3 -c \"import subprocess,sys\n"
                   "d=bytearray(open(sys.argv[1],'rb').read()); n=len(d)\n"
                   "h=subprocess.run(['readelf','-SW',sys.argv[1]],capture_output=True,text=True).stdout\n"
                   "o=int([l for l in h.splitlines() if '.jxsum' in l][0].split(']')[1].split()[3],16)\n"
                   "d[o:o+4]=bytes(4); d+=bytes(n%2)\n"
                   "s=sum(d[i]|d[i+1]<<8 for i in range(0,n,2))\n"
                   "while s>>16: s=(s&0xffff)+(s>>16)\n"
                   "print(s+n)\" '" + driver + "'";
  EXPECT_EQ(jxtest::CommandOutput(py), std::to_string(sum) + "\n");
  // One changed byte outside the stored sum: the header no longer matches.
  std::string copy = jxtest::MakeTempDir("sum") + "/d.sys";
  std::string data = jxtest::ReadFile(driver);
  data[data.size() / 2] ^= 0x5A;
  ASSERT_TRUE(jxtest::WriteFile(copy, data));
  DWORD h2 = 0;
  EXPECT_NE(sum_of(win_path(copy), &h2), h2);
  EXPECT_EQ(h2, header);
  // An empty file cannot be mapped; a missing one cannot be opened.
  std::string empty = jxtest::MakeTempDir("sum") + "/e.sys";
  ASSERT_TRUE(jxtest::WriteFile(empty, ""));
  DWORD a = 0, b = 0;
  EXPECT_EQ(MapFileAndCheckSumW(win_path(empty).c_str(), &a, &b), CHECKSUM_MAP_FAILURE);
  EXPECT_EQ(MapFileAndCheckSumW(win_path(empty + ".x").c_str(), &a, &b), CHECKSUM_OPEN_FAILURE);
}

TEST(ImageChecksumTest, PeSumSkipsItsOwnField) {
  // A minimal PE header: "MZ", e_lfanew 0x40, "PE\0\0", the sum field at 0x40 + 88.
  std::vector<uint8_t> pe(0x200, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 0x40;
  pe[0x40] = 'P';
  pe[0x41] = 'E';
  for (size_t i = 0x100; i < pe.size(); ++i) pe[i] = uint8_t(i * 7);
  DWORD header = 0;
  size_t at = 0;
  DWORD sum = detail::image_checksum(pe.data(), pe.size(), &header, &at);
  EXPECT_EQ(at, 0x40u + 88);
  EXPECT_EQ(header, 0u);
  // Storing the sum does not change it.
  std::memcpy(&pe[at], &sum, 4);
  EXPECT_EQ(detail::image_checksum(pe.data(), pe.size(), &header, nullptr), sum);
  EXPECT_EQ(header, sum);
}

TEST_F(DriverServiceTest, NoServiceInstallsCreatesAndStarts) {
  if (jxtest::RanAlone()) return;
  ASSERT_EQ(service_state(), 0u);
  EXPECT_EQ(jxsetup::EnsureDriverService(win_path(folder_)), S_OK);
  ExpectInstalledAndRunning();
  ExpectFolderClean();
}

TEST_F(DriverServiceTest, StoppedServiceWithTheSameDriverIsOnlyStarted) {
  if (jxtest::RanAlone()) return;
  ASSERT_TRUE(CopyFileW(win_path(jxtest::DistDir() + "/JXDrive.sys").c_str(), installed_.c_str(), FALSE) ||
              (SHCreateDirectoryExW(nullptr, installed_.substr(0, installed_.rfind(u'\\')).c_str(), nullptr) == 0 &&
               CopyFileW(win_path(jxtest::DistDir() + "/JXDrive.sys").c_str(), installed_.c_str(), FALSE)));
  create_service(installed_);
  ASSERT_EQ(service_state(), SERVICE_STOPPED);
  HANDLE f = CreateFileW(installed_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION before{};
  GetFileInformationByHandle(f, &before);
  CloseHandle(f);
  EXPECT_EQ(jxsetup::EnsureDriverService(win_path(folder_)), S_OK);
  ExpectInstalledAndRunning();
  // The installed file was not copied again.
  f = CreateFileW(installed_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION after{};
  GetFileInformationByHandle(f, &after);
  CloseHandle(f);
  EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow);
  EXPECT_EQ(after.nFileIndexHigh, before.nFileIndexHigh);
  ExpectFolderClean();
}

TEST_F(DriverServiceTest, DifferentDriverIsReplaced) {
  if (jxtest::RanAlone()) return;
  // An older driver under another name in the drivers folder.
  std::u16string old = installed_.substr(0, installed_.rfind(u'\\')) + u"\\Old.sys";
  SHCreateDirectoryExW(nullptr, installed_.substr(0, installed_.rfind(u'\\')).c_str(), nullptr);
  std::string native = folder_ + "/old.sys";
  std::string data = jxtest::ReadFile(jxtest::DistDir() + "/JXDrive.sys") + "older";
  ASSERT_TRUE(jxtest::WriteFile(native, data));
  ASSERT_TRUE(MoveFileExW(win_path(native).c_str(), old.c_str(), MOVEFILE_COPY_ALLOWED));
  create_service(old);
  EXPECT_EQ(jxsetup::EnsureDriverService(win_path(folder_)), S_OK);
  ExpectInstalledAndRunning();
  EXPECT_EQ(GetFileAttributesW(old.c_str()), INVALID_FILE_ATTRIBUTES);  // the old file went with the service
  ExpectFolderClean();
}

TEST_F(DriverServiceTest, MissingInstalledFileFails) {
  if (jxtest::RanAlone()) return;
  create_service(installed_.substr(0, installed_.rfind(u'\\')) + u"\\Gone.sys");
  EXPECT_EQ(jxsetup::EnsureDriverService(win_path(folder_)), E_FAIL);
  EXPECT_EQ(service_state(), SERVICE_STOPPED);
  ExpectFolderClean();
}

TEST_F(DriverServiceTest, LibraryWithoutTheResourceFails) {
  if (jxtest::RanAlone()) return;
  HANDLE update = BeginUpdateResourceW(win_path(folder_ + "/JXCommon.dll").c_str(), TRUE);
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  EXPECT_EQ(jxsetup::EnsureDriverService(win_path(folder_)), E_FAIL);
  EXPECT_EQ(service_state(), 0u);
  EXPECT_EQ(GetFileAttributesW(installed_.c_str()), INVALID_FILE_ATTRIBUTES);
  ExpectFolderClean();
}

}  // namespace
