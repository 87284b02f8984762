// The kit's system calls. Paths are the system's (Windows) paths.
#include "kit_private.h"

#include <win/error.h>
#include <win/string.h>
#include <win/time.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

namespace sevenzip::kit::detail {

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Interim until the layer's path mapper and module functions are here: "Z:\a\b" is "/a/b".
std::string NativePath(const char16_t* path) {
  std::u16string p(path);
  if (p.size() >= 2 && (p[0] == u'Z' || p[0] == u'z') && p[1] == u':') p.erase(0, 2);
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return win::Utf16ToUtf8(p);
}

void* LoadModule(const char16_t* path, HRESULT* error) {
  void* h = dlopen(NativePath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  *error = h ? win::S_OK : win::HRESULT_FROM_WIN32(win::ERROR_MOD_NOT_FOUND);
  return h;
}

void* ModuleProc(void* module, const char* name) { return dlsym(module, name); }

void FreeModule(void* module) {
  if (module) dlclose(module);
}

HRESULT QueryPath(const char16_t* path, PathInfo* info) {
  *info = PathInfo{};
  struct stat st;
  if (stat(NativePath(path).c_str(), &st) != 0) return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(errno));
  info->exists = true;
  info->directory = S_ISDIR(st.st_mode);
  info->size = info->directory ? 0 : static_cast<uint64_t>(st.st_size);
  info->ctime = win::detail::UnixTimeToFileTime(st.st_ctim);
  info->atime = win::detail::UnixTimeToFileTime(st.st_atim);
  info->mtime = win::detail::UnixTimeToFileTime(st.st_mtim);
  info->attributes = info->directory ? 0x10 : 0x20;
  if (!(st.st_mode & S_IWUSR)) info->attributes |= 0x1;
  return win::S_OK;
}

std::u16string FullPath(const char16_t* path) { return path; }

}  // namespace sevenzip::kit::detail
