/*
 * Helpers shared by the shell plugins: path and text checks, finding the plugin's own and install
 * folders, the settings file path, starting programs, and a cache of translated texts.
 * AttachPlugin ties several together: it finds the library's folder from an address inside it,
 * records the parent as install folder, and fills the TextCache from the language library beside
 * it. StartProgram goes through a replaceable starter, guarded by a mutex, before falling back to
 * CreateProcessW.
 */
#include "plugbase.h"

#include <win/env.h>
#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/module.h>
#include <win/path.h>
#include <win/process.h>
#include <win/shell.h>
#include <win/string.h>

#include <mutex>
#include <vector>

namespace shellplug {

namespace {

// Guards g_starter, which SetStarter may replace while StartProgram reads it.
std::mutex g_starterLock;
Starter g_starter;

}  // namespace

bool PathArgOk(std::u16string_view path) {
  if (path.empty()) return false;
  // Rejects any double quote or control character below 0x20.
  for (char16_t c : path)
    if (c == u'"' || c < 0x20) return false;
  return true;
}

std::u16string LibraryFolderOf(const void* address) {
  HMODULE self = nullptr;
  // The unchanged-refcount flag finds the library holding address without pinning it.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &self))
    return {};
  WCHAR path[1024];
  DWORD n = GetModuleFileNameW(self, path, 1024);
  // A result of 1024 or more may be a truncated name, so it is treated as failure.
  if (n == 0 || n >= 1024) return {};
  std::u16string p(path, n);
  size_t slash = p.rfind(u'\\');
  if (slash == std::u16string::npos) return {};
  // Keeps the trailing backslash, so "C:\p\x.dll" gives "C:\p\".
  return p.substr(0, slash + 1);
}

std::u16string ParentFolderOf(const std::u16string& folder) {
  if (folder.size() < 2) return {};
  // Expects a trailing backslash and starts the search before it: "C:\a\b\" gives "C:\a\".
  size_t slash = folder.rfind(u'\\', folder.size() - 2);
  if (slash == std::u16string::npos) return {};
  return folder.substr(0, slash + 1);
}

std::u16string ShlExtIniPath() {
  WCHAR folder[kMaxPath] = {};
  // On failure the folder stays empty and the result becomes a relative path.
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder) != S_OK) folder[0] = 0;
  PathAppendW(folder, u"Jextor Driver");
  PathAddBackslashW(folder);
  // Creates the folder if missing; a failure here is not reported.
  if (!PathIsDirectoryW(folder)) SHCreateDirectoryExW(nullptr, folder, nullptr);
  return std::u16string(folder) + u"ShlExt.ini";
}

void SetStarter(Starter starter) {
  std::lock_guard<std::mutex> lock(g_starterLock);
  g_starter = std::move(starter);
}

bool StartProgram(const std::u16string& line, const std::u16string& curDir) {
  {
    std::lock_guard<std::mutex> lock(g_starterLock);
    // The starter runs with the lock held; the lock is released before the CreateProcessW
    // fallback.
    if (g_starter) return g_starter(line, curDir);
  }
  // CreateProcessW may write into its command line, so it gets a terminated copy.
  std::vector<WCHAR> buffer(line.begin(), line.end());
  buffer.push_back(0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      curDir.empty() ? nullptr : curDir.c_str(), &si, &pi))
    return false;
  // A host that only shows what would start hands back no handles.
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return true;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
  // Ordinal comparison with case ignored.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}


std::u16string ArchiveFolderName(std::u16string_view name) {
  std::u16string out(name);
  size_t end = out.size();
  while (end > 0 && out[end - 1] == u' ') out[--end] = u'_';
  size_t dot = out.rfind(u'.');
  if (dot != std::u16string::npos) {
    std::u16string_view tail = std::u16string_view(out).substr(dot + 1);
    // Any extension starting with "part" is dropped: "a.part01" gives "a".
    if (tail.size() >= 4 && SameText(tail.substr(0, 4), u"part")) out.resize(dot);
  }
  return out;
}

std::u16string_view LastComponent(std::u16string_view path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}


void TextCache::Fill(const std::function<int(const WCHAR*, BSTR*)>& getString, std::initializer_list<const WCHAR*> keys) {
  for (const WCHAR* key : keys) {
    // "value" is a sentinel: if getString leaves it, or returns empty text, no entry is stored.
    BSTR text = SysAllocString(u"value");
    getString(key, &text);
    if (text) {
      std::u16string t(text, SysStringLen(text));
      if (!t.empty() && !SameText(t, u"value")) map_[key] = t;
      SysFreeString(text);
    }
  }
}

bool TextCache::Lookup(const WCHAR* key, std::u16string* text) const {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  *text = it->second;
  return true;
}

void AttachPlugin(PluginLibrary* lib, const void* addressInLibrary, const char16_t* dllName, kit::LangBinder binder,
                  std::initializer_list<const WCHAR*> keys) {
  std::u16string own = LibraryFolderOf(addressInLibrary);
  lib->installFolder = ParentFolderOf(own);
  kit::CLangMgr lang(binder);
  if (!own.empty()) lang.InitFrom((own + dllName).c_str());
  // Texts are filled only when the language library reports a language.
  if (lang.Language()) lib->texts.Fill([&](const WCHAR* key, BSTR* text) { return lang.GetString(key, text); }, keys);
  lang.Release();
}

std::vector<std::u16string> DropPaths(void* drop) {
  std::vector<std::u16string> paths;
  // Index 0xFFFFFFFF asks for the file count; a null drop gives no paths.
  UINT count = drop ? DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) : 0;
  for (UINT i = 0; i < count; ++i) {
    UINT n = DragQueryFileW(drop, i, nullptr, 0);
    std::u16string p(n + 1, u'\0');
    // Resizing to the copied length drops the space kept for the terminator.
    p.resize(DragQueryFileW(drop, i, p.data(), n + 1));
    paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace shellplug
