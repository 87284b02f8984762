// The file managers' side of registration: written once the registry part succeeded, taken
// out again at unregistration (after the emblems are cleared).
#include "jextorshl.h"

#include <win/handle.h>
#include <win/process.h>
#include <win/resource.h>
#include <win/sync.h>

#include <cstring>

namespace jextorshl {
namespace {

std::u16string install_folder() {
  std::u16string self = ModulePath();
  size_t slash = self.rfind(u'\\');
  return slash == std::u16string::npos ? u"" : self.substr(0, slash + 1);
}

// The pictures of icon group 202 (the overlay's icon), each a PNG.
std::vector<EmblemPicture> emblem_pictures() {
  std::vector<EmblemPicture> out;
  HMODULE self = ModuleInstance();
  HRSRC group = FindResourceW(self, MAKEINTRESOURCEW(202), RT_GROUP_ICON);
  if (!group) return out;
  const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(self, group)));
  DWORD size = SizeofResource(self, group);
  if (!dir || size < 6) return out;
  uint16_t count;
  std::memcpy(&count, dir + 4, 2);
  for (uint16_t i = 0; i < count && 6 + (i + 1) * 14u <= size; ++i) {
    const uint8_t* entry = dir + 6 + i * 14;
    int width = entry[0] ? entry[0] : 256;
    uint16_t id;
    std::memcpy(&id, entry + 12, 2);
    HRSRC icon = FindResourceW(self, MAKEINTRESOURCEW(id), RT_ICON);
    if (!icon) continue;
    const auto* png = static_cast<const uint8_t*>(LockResource(LoadResource(self, icon)));
    if (png) out.push_back({width, std::vector<uint8_t>(png, png + SizeofResource(self, icon))});
  }
  return out;
}

}  // namespace

HRESULT WriteDesktopFiles() { return WriteShellBridge(install_folder().c_str(), emblem_pictures()); }

HRESULT RemoveDesktopFiles() {
  // The marks go before the entry that would make them again.
  std::u16string line = u"\"" + install_folder() + u"JextorShlHost\" emblems --clear";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    if (pi.hProcess) {
      WaitForSingleObject(pi.hProcess, 30000);
      CloseHandle(pi.hProcess);
    }
    if (pi.hThread) CloseHandle(pi.hThread);
  }
  return RemoveShellBridge();
}

}  // namespace jextorshl
