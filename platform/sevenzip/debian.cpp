#include "p7abi.h"

#include <dlfcn.h>

namespace p7 {

namespace {

constexpr const char kDebianLibrary[] = "/usr/lib/p7zip/7z.so";

// Local and deep-bound: the library's own SysAllocString, GetLastError and the like must never
// resolve to anything of ours, nor ours to its.
Library Load(bool* ok) {
  Library lib{};
  *ok = false;
#if defined(JX_ASAN)
  // The sanitizer runtime refuses deep binding; nothing of ours is global in a sanitized run.
  constexpr int kDeepBind = 0;
#else
  constexpr int kDeepBind = RTLD_DEEPBIND;
#endif
  void* h = dlopen(kDebianLibrary, RTLD_NOW | RTLD_LOCAL | kDeepBind);
  if (!h) return lib;
  auto sym = [h](const char* name) { return dlsym(h, name); };
  lib.GetNumberOfFormats = reinterpret_cast<decltype(lib.GetNumberOfFormats)>(sym("GetNumberOfFormats"));
  lib.GetHandlerProperty2 = reinterpret_cast<decltype(lib.GetHandlerProperty2)>(sym("GetHandlerProperty2"));
  lib.GetNumberOfMethods = reinterpret_cast<decltype(lib.GetNumberOfMethods)>(sym("GetNumberOfMethods"));
  lib.GetMethodProperty = reinterpret_cast<decltype(lib.GetMethodProperty)>(sym("GetMethodProperty"));
  lib.CreateObject = reinterpret_cast<decltype(lib.CreateObject)>(sym("CreateObject"));
  lib.SysAllocStringLen = reinterpret_cast<decltype(lib.SysAllocStringLen)>(sym("SysAllocStringLen"));
  lib.SysAllocStringByteLen = reinterpret_cast<decltype(lib.SysAllocStringByteLen)>(sym("SysAllocStringByteLen"));
  lib.SysFreeString = reinterpret_cast<decltype(lib.SysFreeString)>(sym("SysFreeString"));
  lib.SysStringByteLen = reinterpret_cast<decltype(lib.SysStringByteLen)>(sym("SysStringByteLen"));
  *ok = lib.GetNumberOfFormats && lib.GetHandlerProperty2 && lib.GetNumberOfMethods && lib.GetMethodProperty &&
        lib.CreateObject && lib.SysAllocStringLen && lib.SysAllocStringByteLen && lib.SysFreeString &&
        lib.SysStringByteLen;
  // Names stored in a code page are read as UTF-8, as Linux archivers write them, whatever the
  // process locale is.
  if (auto* utf8 = static_cast<bool*>(sym("g_ForceToUTF8"))) *utf8 = true;
  // The library stays loaded for the life of the process: objects it made may outlive any user.
  return lib;
}

}  // namespace

const Library* Debian() {
  static bool ok = false;
  static const Library lib = Load(&ok);
  return ok ? &lib : nullptr;
}

}  // namespace p7
