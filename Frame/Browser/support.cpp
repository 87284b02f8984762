// The language client, the install folder and sibling libraries of the browser.
#include "browser.h"

#include <win/module.h>
#include <win/path.h>

namespace browser {

kit::CLangMgr& Lang() {
  static kit::CLangMgr lang(kit::LangBinder::Browser);
  return lang;
}

std::u16string Text(const WCHAR* key, const WCHAR* english) { return Lang().Text(key, english); }

namespace {

std::u16string& install_folder() {
  static std::u16string folder;
  return folder;
}

}  // namespace

std::u16string ProgramFile() {
  // Grown until the whole name fits: a cut one would name another program or folder.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::u16string path(size, u'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), size);
    if (n < size) {
      path.resize(n);
      return path;
    }
  }
  return {};
}

std::u16string InstallFolder() {
  if (!install_folder().empty()) return install_folder();
  std::u16string folder = ProgramFile();
  size_t slash = folder.rfind(u'\\');
  folder.resize(slash == std::u16string::npos ? 0 : slash + 1);
  return folder;
}

void SetInstallFolder(const std::u16string& folder) {
  install_folder() = folder;
  if (!folder.empty() && folder.back() != u'\\') install_folder() += u'\\';
}

void* FindSiblingEntry(const WCHAR* libraryName) {
  HMODULE module = GetModuleHandleW(libraryName);
  if (!module) module = LoadLibraryW((InstallFolder() + libraryName).c_str());
  if (!module) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, "QueryInterface"));
}

void LoadKrnlUIOnce() {
  static HMODULE krnlui = LoadLibraryW((InstallFolder() + u"JXKrnlUI.dll").c_str());
  (void)krnlui;
}

}  // namespace browser
