// A module's file mapped read-only for its resources (shared by module.cpp and resource.cpp).
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace win::detail {

// One entry of the .jxres directory, checked against the section's bounds.
struct ResourceEntry {
  DWORD typeId;            // 0 when the type is a string
  std::u16string typeName; // upper-cased as stored
  DWORD nameId;
  std::u16string name;
  const BYTE* data;
  DWORD size;
};

class ModuleImage {
 public:
  // Maps path and reads its resource directory. Fails (false, *error set) when the file cannot
  // be opened (ERROR_MOD_NOT_FOUND/ERROR_ACCESS_DENIED...) or is not an intact ELF64 file with
  // an intact directory (ERROR_BAD_EXE_FORMAT). A file without .jxres is fine (no resources).
  static std::shared_ptr<ModuleImage> Open(const std::string& path, DWORD* error);
  ~ModuleImage();
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  const std::string& Path() const { return path_; }
  const BYTE* Base() const { return base_; }
  bool HasResources() const { return hasSection_; }
  const std::vector<ResourceEntry>& Entries() const { return entries_; }
  // Whether p points at one of this image's entries (an HRSRC it handed out).
  bool Owns(const void* p) const;

 private:
  ModuleImage() = default;
  bool parse(DWORD* error);

  std::string path_;
  const BYTE* base_ = nullptr;
  size_t size_ = 0;
  bool hasSection_ = false;
  std::vector<ResourceEntry> entries_;
};

// Whether the dynamic loader can load path without touching bytes past its end (the loader
// maps segments without checking, and a truncated library would fault when run).
// 0, or ERROR_MOD_NOT_FOUND / ERROR_BAD_EXE_FORMAT / another open error.
DWORD check_loadable_file(const std::string& path);

// The image of a module: nullptr is the main program, a data-file handle its own image, a
// loaded module's file is mapped on first use and kept until FreeLibrary unloads it.
// nullptr with the last error set when the handle is no module or its file is unusable.
std::shared_ptr<ModuleImage> image_of_module(HMODULE module);

}  // namespace win::detail
