// The kit's system calls, through the platform layer. Paths are the system's (Windows) paths.
#include "kit_private.h"

#include <win/error.h>
#include <win/file.h>
#include <win/module.h>
#include <win/path.h>

#include <cstring>

namespace sevenzip::kit::detail {

// The handle comes back as void*. *error receives S_OK, or the last system error when loading
// fails, so error must not be null.
void* load_module(const char16_t* path, HRESULT* error) {
  win::HMODULE h = win::LoadLibraryW(path);
  *error = h ? win::S_OK : win::HResultFromLastError();
  return h;
}

void* module_proc(void* module, const char* name) {
  return reinterpret_cast<void*>(win::GetProcAddress(static_cast<win::HMODULE>(module), name));
}

void free_module(void* module) {
  if (module) win::FreeLibrary(static_cast<win::HMODULE>(module));
}

// info is reset first, so a failed query leaves exists false and every field zero.
HRESULT query_path(const char16_t* path, PathInfo* info) {
  *info = PathInfo{};
  win::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!win::GetFileAttributesExW(path, win::GetFileExInfoStandard, &data)) return win::HResultFromLastError();
  info->exists = true;
  info->attributes = data.dwFileAttributes;
  info->directory = (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Folders report size 0. For files the two 32-bit halves are joined: high 1 and low 5 give
  // 4294967301.
  info->size = info->directory ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info->ctime = data.ftCreationTime;
  info->atime = data.ftLastAccessTime;
  info->mtime = data.ftLastWriteTime;
  return win::S_OK;
}

// The first call asks for the length including the terminator; the second fills the buffer and
// returns the length without it. Need 12 and got 11 resize to 11. Any failure returns the input
// unchanged.
std::u16string full_path(const char16_t* path) {
  win::DWORD need = win::GetFullPathNameW(path, 0, nullptr, nullptr);
  if (need == 0) return path;
  std::u16string out(need, u'\0');
  win::DWORD got = win::GetFullPathNameW(path, need, out.data(), nullptr);
  if (got == 0 || got >= need) return path;
  out.resize(got);
  return out;
}

}  // namespace sevenzip::kit::detail
