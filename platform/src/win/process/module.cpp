// Modules over dlopen/dlsym/dl_iterate_phdr.
//
// Handles: a loaded module's HMODULE is dlopen's handle for it, obtained for an object that is
// already loaded with dlopen(path, RTLD_NOLOAD) (+ dlclose when no reference is wanted); the main
// program's is dlopen(nullptr)'s. dlopen and dlclose do the reference counting. A handle is
// checked before dl* sees it (an unknown pointer given to dlsym or dlclose would crash): the
// paths of handles seen before are remembered and confirmed with RTLD_NOLOAD, others are looked
// for among all loaded objects.
//
// Data-file modules are ModuleImages (the file mapped read-only, nothing run), their handle the
// mapping's address with the low bit set. Loaded modules get their ModuleImage on the first
// resource lookup; it is dropped when FreeLibrary unloads the module.
//
// Locking: g_module_lock guards the tables only and is never held across a dl* call: dlopen runs
// constructors that may call back into this file, and takes the loader's own lock.
#include "win/modimage.h"
#include "win/pathmap.h"

#include <win/env.h>
#include <win/error.h>
#include <win/module.h>
#include <win/string.h>

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace win {

namespace {

std::mutex g_module_lock;
// Never destroyed: a library's unload may still free or look up another.
// Loaded handles seen -> file; their resource images; data-file images.
std::unordered_map<HMODULE, std::string>& g_paths = *new std::unordered_map<HMODULE, std::string>;
std::unordered_map<HMODULE, std::shared_ptr<detail::ModuleImage>>& g_images =
    *new std::unordered_map<HMODULE, std::shared_ptr<detail::ModuleImage>>;
std::unordered_map<uintptr_t, std::shared_ptr<detail::ModuleImage>>& g_datafiles =
    *new std::unordered_map<uintptr_t, std::shared_ptr<detail::ModuleImage>>;

HMODULE main_handle() {
  static HMODULE const h = dlopen(nullptr, RTLD_NOW);
  return h;
}

const std::string& exe_path() {
  // Never destroyed, as every path of the layer: a library's unload may still ask.
  static const std::string* const path = new std::string([] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }());
  return *path;
}

bool is_datafile_handle(HMODULE h) { return (reinterpret_cast<uintptr_t>(h) & 1) != 0; }

std::string module_base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const std::string& a, const struct stat& b) {
  struct stat st;
  return stat(a.c_str(), &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

// ---- Loaded objects ----------------------------------------------------------

struct LoadedObject {
  std::string path;  // native; the main program's from /proc/self/exe
  bool main = false;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // [start, end) of each PT_LOAD
};

// Every object of the process in load order, the main program first. Objects without a path
// (the vDSO) are left out.
std::vector<LoadedObject> loaded_objects() {
  std::vector<LoadedObject> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* list = static_cast<std::vector<LoadedObject>*>(data);
        LoadedObject o;
        o.main = list->empty();  // the loader reports the program first
        if (o.main) o.path = exe_path();
        else if (info->dlpi_name && strchr(info->dlpi_name, '/')) o.path = info->dlpi_name;
        else return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) o.segments.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        list->push_back(std::move(o));
        return 0;
      },
      &out);
  return out;
}

// The handle of a loaded object; addRef keeps the reference RTLD_NOLOAD takes.
HMODULE handle_of(const LoadedObject& o, bool addRef) {
  if (o.main) return main_handle();
  void* h = dlopen(o.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h && !addRef) dlclose(h);
  return h;
}

void remember(HMODULE h, const std::string& path) {
  std::lock_guard lock(g_module_lock);
  g_paths[h] = path;
}

// The file of a loaded module (main program included), or false when h is none.
bool resolve(HMODULE h, std::string* path) {
  if (!h || is_datafile_handle(h)) return false;
  if (h == main_handle()) {
    *path = exe_path();
    return true;
  }
  std::string known;
  {
    std::lock_guard lock(g_module_lock);
    if (auto it = g_paths.find(h); it != g_paths.end()) known = it->second;
  }
  if (!known.empty() && handle_of(LoadedObject{known, false, {}}, false) == h) {
    *path = known;
    return true;
  }
  for (const auto& o : loaded_objects()) {
    if (o.main || o.path == known) continue;
    if (handle_of(o, false) == h) {
      remember(h, o.path);
      *path = o.path;
      return true;
    }
  }
  std::lock_guard lock(g_module_lock);
  g_paths.erase(h);
  g_images.erase(h);
  return false;
}

// ---- Names -------------------------------------------------------------------

bool has_separator(std::u16string_view s) { return s.find_first_of(u"\\/") != std::u16string_view::npos; }

// Base names a bare module name stands for: "X" is "X.dll" (GetModuleHandleW also accepts "X"),
// "X." is "X" without extension.
std::vector<std::u16string> name_candidates(std::u16string_view name, bool alsoBare) {
  if (!name.empty() && name.back() == u'.') return {std::u16string(name.substr(0, name.size() - 1))};
  if (name.find(u'.') != std::u16string_view::npos) return {std::u16string(name)};
  std::vector<std::u16string> out{std::u16string(name) + u".dll"};
  if (alsoBare) out.emplace_back(name);
  return out;
}

const LoadedObject* find_by_base_name(const std::vector<LoadedObject>& objects, const std::vector<std::u16string>& names) {
  for (const auto& name : names)
    for (const auto& o : objects)
      if (EqualsNoCase(Utf8ToUtf16(module_base_name(o.path)), name)) return &o;
  return nullptr;
}

// "C:\a\b.dll\..\c.dll" -> "C:\a\c.dll": Windows resolves . and .. by text before any lookup.
std::u16string collapse_dots(std::u16string_view path) {
  size_t rootLen = 0;
  if (path.size() >= 2 && path[1] == u':') rootLen = 2;
  else if (path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') && (path[1] == u'\\' || path[1] == u'/')) rootLen = 2;
  bool absolute = rootLen == 2 ? path.size() > 2 && (path[2] == u'\\' || path[2] == u'/')
                               : !path.empty() && (path[0] == u'\\' || path[0] == u'/');
  std::u16string root(path.substr(0, rootLen));
  std::vector<std::u16string_view> parts;
  size_t pos = rootLen;
  while (pos <= path.size()) {
    size_t end = path.find_first_of(u"\\/", pos);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(pos, end - pos);
    if (part == u"..") {
      if (!parts.empty() && parts.back() != u"..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::u16string out = root;
  if (absolute) out += u'\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += u'\\';
    out += parts[i];
  }
  return out;
}

// A regular file named name in folder: the exact name first, then a case-insensitive scan.
bool find_in_folder(const std::string& folder, const std::u16string& name, std::string* out) {
  struct stat st;
  std::string exact = folder + "/" + Utf16ToUtf8(name);
  if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    *out = exact;
    return true;
  }
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (!EqualsNoCase(Utf8ToUtf16(e->d_name), name)) continue;
    std::string candidate = folder + "/" + e->d_name;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      *out = candidate;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<std::string> search_folders() {
  std::vector<std::string> out;
  if (!exe_path().empty()) out.push_back(folder_of(exe_path()));
  for (const WCHAR* win : {u"C:\\Windows\\System32", u"C:\\Windows"}) {
    std::string native;
    DWORD saved = GetLastError();
    if (detail::win_to_unix_path(win, &native, false)) out.push_back(native);
    SetLastError(saved);
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) out.emplace_back(cwd);
  WCHAR buf[8192];
  DWORD saved = GetLastError();
  DWORD n = GetEnvironmentVariableW(u"PATH", buf, 8192);
  SetLastError(saved);
  if (n > 0 && n < 8192) {
    std::string path = Utf16ToUtf8(std::u16string_view(buf, n));
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t end = path.find(':', pos);
      if (end == std::string::npos) end = path.size();
      std::string entry = path.substr(pos, end - pos);
      if (!entry.empty() && entry[0] == '/') out.push_back(entry);
      pos = end + 1;
    }
  }
  return out;
}

struct Located {
  std::string path;
  bool main = false;
};

// The file LoadLibrary means by name, or false with the last error set.
bool locate(std::u16string_view name, bool datafile, Located* out) {
  struct stat exe;
  bool haveExe = stat(exe_path().c_str(), &exe) == 0;
  if (has_separator(name)) {
    std::string native;
    struct stat st;
    if (!detail::win_to_unix_path(collapse_dots(name), &native, false) || stat(native.c_str(), &st) != 0 ||
        S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {  // a FIFO or device would block or never end
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return false;
    }
    out->path = native;
    out->main = haveExe && st.st_dev == exe.st_dev && st.st_ino == exe.st_ino;
    return true;
  }
  if (!datafile) {
    auto objects = loaded_objects();
    if (const auto* o = find_by_base_name(objects, name_candidates(name, false))) {
      *out = Located{o->path, o->main};
      return true;
    }
  }
  auto names = name_candidates(name, false);
  for (const auto& folder : search_folders()) {
    for (const auto& n : names) {
      if (find_in_folder(folder, n, &out->path)) {
        out->main = haveExe && same_file(out->path, exe);
        return true;
      }
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

// dlopen only says why in words.
DWORD error_of_dlopen(const char* message) {
  std::string_view m = message ? message : "";
  if (m.find("No such file") != std::string_view::npos) return ERROR_MOD_NOT_FOUND;
  if (m.find("undefined symbol") != std::string_view::npos) return ERROR_PROC_NOT_FOUND;
  if (m.find("Permission denied") != std::string_view::npos) return ERROR_ACCESS_DENIED;
  return ERROR_BAD_EXE_FORMAT;
}

// A loaded object by name (bare or path) for GetModuleHandle(Ex)W.
bool find_loaded(LPCWSTR name, LoadedObject* out) {
  auto objects = loaded_objects();
  std::u16string_view n(name, wcslen(name));
  if (has_separator(n)) {
    std::string native;
    struct stat st;
    if (detail::win_to_unix_path(collapse_dots(n), &native, false) && stat(native.c_str(), &st) == 0) {
      for (auto& o : objects) {
        if (same_file(o.path, st)) {
          *out = std::move(o);
          return true;
        }
      }
    }
  } else if (const auto* o = find_by_base_name(objects, name_candidates(n, true))) {
    *out = *o;
    return true;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

bool find_by_address(const void* address, LoadedObject* out) {
  auto a = reinterpret_cast<uintptr_t>(address);
  for (auto& o : loaded_objects()) {
    for (const auto& [start, end] : o.segments) {
      if (a >= start && a < end) {
        *out = std::move(o);
        return true;
      }
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

}  // namespace

// ---- Loading -----------------------------------------------------------------

HMODULE LoadLibraryW(LPCWSTR name) { return LoadLibraryExW(name, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  constexpr DWORD kDataFile = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if (!name || !*name || file || (flags & ~(kDataFile | LOAD_WITH_ALTERED_SEARCH_PATH))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool datafile = (flags & kDataFile) != 0;
  Located where;
  if (!locate(std::u16string_view(name, wcslen(name)), datafile, &where)) return nullptr;

  if (datafile) {
    DWORD error = 0;
    auto image = detail::ModuleImage::Open(where.path, &error);
    if (!image) {
      SetLastError(error);
      return nullptr;
    }
    auto h = reinterpret_cast<uintptr_t>(image->Base()) | 1;
    std::lock_guard lock(g_module_lock);
    g_datafiles[h] = std::move(image);
    return reinterpret_cast<HMODULE>(h);
  }
  if (where.main) return main_handle();  // an executable cannot be dlopen'ed again
  if (DWORD error = detail::check_loadable_file(where.path)) {
    SetLastError(error);
    return nullptr;
  }
  void* h = dlopen(where.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(error_of_dlopen(dlerror()));
    return nullptr;
  }
  remember(h, where.path);
  return h;
}

BOOL FreeLibrary(HMODULE module) {
  if (is_datafile_handle(module)) {
    std::shared_ptr<detail::ModuleImage> image;  // unmapped after the lock is released
    std::lock_guard lock(g_module_lock);
    auto it = g_datafiles.find(reinterpret_cast<uintptr_t>(module));
    if (it == g_datafiles.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    image = std::move(it->second);
    g_datafiles.erase(it);
    return TRUE;
  }
  std::string path;
  if (!resolve(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (module == main_handle()) return TRUE;
  // Objects loaded with the program were never dlopen'ed: they stay, like Windows' static imports.
  if (dlclose(module) != 0) return TRUE;
  if (handle_of(LoadedObject{path, false, {}}, false) != module) {
    std::shared_ptr<detail::ModuleImage> image;
    std::lock_guard lock(g_module_lock);
    g_paths.erase(module);
    if (auto it = g_images.find(module); it != g_images.end()) {
      image = std::move(it->second);
      g_images.erase(it);
    }
  }
  return TRUE;
}

// ---- Lookup ------------------------------------------------------------------

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return main_handle();
  LoadedObject o;
  if (!find_loaded(name, &o)) return nullptr;
  HMODULE h = handle_of(o, false);
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);  // unloaded meanwhile
  return h;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (!module || (flags & ~(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  LoadedObject o;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    if (!find_by_address(name, &o)) return FALSE;
  } else if (!name) {
    o = LoadedObject{exe_path(), true, {}};
  } else if (!find_loaded(name, &o)) {
    return FALSE;
  }
  HMODULE h = handle_of(o, !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT));
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  remember(h, o.path);
  *module = h;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (reinterpret_cast<uintptr_t>(name) < 0x10000 || is_datafile_handle(module)) {
    bool known = true;
    if (is_datafile_handle(module)) {
      std::lock_guard lock(g_module_lock);
      known = g_datafiles.count(reinterpret_cast<uintptr_t>(module)) != 0;
    }
    SetLastError(known ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!module) module = main_handle();
  std::string path;
  if (!resolve(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* sym = dlsym(module, name);
  // dlsym also searches the module's dependencies; Windows finds only the module's own exports.
  link_map* own = nullptr;
  link_map* owner = nullptr;
  Dl_info info;
  if (!sym || dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
      !dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != own) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (!buffer && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path;
  if (!module) {
    path = exe_path();
  } else if (!resolve(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string win = detail::unix_to_win_path(path);
  if (win.size() < size) {
    memcpy(buffer, win.data(), win.size() * sizeof(WCHAR));
    buffer[win.size()] = 0;
    return static_cast<DWORD>(win.size());
  }
  if (size) {
    memcpy(buffer, win.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

// ---- Images for resources ------------------------------------------------------

std::shared_ptr<detail::ModuleImage> detail::image_of_module(HMODULE module) {
  if (is_datafile_handle(module)) {
    std::lock_guard lock(g_module_lock);
    auto it = g_datafiles.find(reinterpret_cast<uintptr_t>(module));
    if (it != g_datafiles.end()) return it->second;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!module) module = main_handle();
  std::string path;
  if (!resolve(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  {
    std::lock_guard lock(g_module_lock);
    if (auto it = g_images.find(module); it != g_images.end() && it->second->Path() == path) return it->second;
  }
  DWORD error = 0;
  auto image = ModuleImage::Open(path, &error);
  if (!image) {
    SetLastError(error);
    return nullptr;
  }
  std::lock_guard lock(g_module_lock);
  auto& slot = g_images[module];
  if (!slot || slot->Path() != path) slot = std::move(image);
  return slot;
}

}  // namespace win
