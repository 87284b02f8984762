// What the kit's files share: the system calls it makes, in one place.
#pragma once

#include <sevenzip/kit.h>

#include <string>

namespace sevenzip::kit::detail {

// Library loading (LoadLibraryW, GetProcAddress, FreeLibrary).
void* load_module(const char16_t* path, HRESULT* error);
void* module_proc(void* module, const char* name);
void free_module(void* module);

// File information of a path; HRESULT of the system error when it cannot be read.
struct PathInfo {
  bool exists = false;
  bool directory = false;
  uint64_t size = 0;
  win::FILETIME ctime{}, atime{}, mtime{};
  uint32_t attributes = 0;
};
HRESULT query_path(const char16_t* path, PathInfo* info);

// The full path name of 'path' (GetFullPathNameW).
std::u16string full_path(const char16_t* path);

// A flags property of the archive as a whole (kpid::ErrorFlags, kpid::WarningFlags); 0 without.
uint32_t ArchiveFlags(IInArchive* a, PROPID id);

}  // namespace sevenzip::kit::detail
