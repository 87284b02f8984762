// The uninstall steps: the shell extension let go and unregistered, the file associations given
// back, the shell-extension files and the install folder scheduled for deletion at the next
// restart (the layer keeps them in its pending list), the driver service removed, and the
// maker's feedback page opened.
#include "jxcommon.h"

#include <win/error.h>
#include <win/file.h>
#include <win/iphlpapi.h>
#include <win/module.h>
#include <win/printf.h>
#include <win/process.h>
#include <win/registry.h>
#include <win/sync.h>
#include <win/thread.h>

#include <cstdio>
#include <vector>

using namespace win;

namespace jxcommon {

namespace {

constexpr const WCHAR* kUninstallKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Jextor Driver_is1";

// The first adapter's address as "%02X-%02X-%02X-%02X-%02X-%02X".
bool GetAdapterMac(std::u16string* mac) {
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
  std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return false;
  char text[32];
  std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", info->Address[0], info->Address[1],
                info->Address[2], info->Address[3], info->Address[4], info->Address[5]);
  *mac = std::u16string(text, text + 17);
  return true;
}

std::u16string program_folder() {
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string p(path, n < MAX_PATH ? n : 0);
  size_t slash = p.find_last_of(u'\\');
  return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash);
}

void ScheduleShellFileRemoval() {
  std::u16string base = program_folder();
  if (base.empty()) return;
  // The shell-extension server loads its plug-ins from "ShellExt" beside it, so that is the
  // folder that goes.
  for (const std::u16string& path :
       {JoinPath(base, u"JextorShl.dll"), JoinPath(base, u"ShellExt\\Olvenna.dll"),
        JoinPath(base, u"ShellExt\\Sennet.dll"), JoinPath(base, u"ShellExt"), base})
    MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace

bool ReadInstallFolder(std::u16string* folder) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  std::vector<WCHAR> buf(1025, 0);
  DWORD size = 1024 * sizeof(WCHAR), type = 0;
  if (RegQueryValueExW(key, u"Inno Setup: App Path", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ)
    *folder = buf.data();
  else
    folder->clear();
  RegCloseKey(key);
  return true;
}

int UnregisterShellServer() {
  std::u16string folder;
  if (!ReadInstallFolder(&folder)) return 0;
  std::u16string params = u"\"" + JoinPath(folder, u"JextorShl.dll") + u"\" -u -s";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"regsvr32";
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (ShellExecuteExW(&info) && info.hProcess) {
    WaitForSingleObject(info.hProcess, 3000);
    CloseHandle(info.hProcess);
  }
  return 1;
}

}  // namespace jxcommon

using namespace jxcommon;

extern "C" __attribute__((visibility("default"))) void FreeShlExt() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Quorvel3_ExtEvent");
  if (!event) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    SetEvent(event);
    Sleep(100);
  }
  CloseHandle(event);
}

// An empty page address opens nothing: the query alone is no page.
extern "C" __attribute__((visibility("default"))) int ShowMainPage(const WCHAR* pageUrl, const WCHAR* affiliate,
                                                                   const WCHAR* version) {
  std::u16string mac;
  if (!pageUrl || !*pageUrl || !GetAdapterMac(&mac)) return 0;
  std::u16string url = std::u16string(pageUrl) + u"?mac=" + mac + u"&affiliate=" + (affiliate ? affiliate : u"") +
                       u"&qvver=" + (version ? version : u"") + u"&qvbits=32";
  return int(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"open", url.c_str(), nullptr, nullptr, SW_SHOW)));
}

extern "C" __attribute__((visibility("default"))) int UninstallJextor(const WCHAR* text, const WCHAR* pageUrl,
                                                                      const WCHAR* affiliate, const WCHAR* version) {
  (void)text;
  ShowMainPage(pageUrl, affiliate, version);
  std::u16string folder;
  if (ReadInstallFolder(&folder) && !folder.empty()) AssociateFolder(folder, false);
  UnregisterShellServer();
  ScheduleShellFileRemoval();
  return DriveUninstall();
}
