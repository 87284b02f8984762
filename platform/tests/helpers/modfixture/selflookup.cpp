// A library that finds itself the way the system's libraries do: by its file name.
#include <win/module.h>

#define JX_EXPORT extern "C" __attribute__((visibility("default")))

JX_EXPORT win::HRESULT QueryInterface(const win::GUID*, void** out) {
  if (out) *out = nullptr;
  return static_cast<win::HRESULT>(0x80004002);
}

// 0: found itself; 1: no module of that name; 2: it has no such export; 3: found another module.
JX_EXPORT int SelfLookupCheck() {
  win::HMODULE self = win::GetModuleHandleW(u"SelfLookup.dll");
  if (!self) return 1;
  win::FARPROC entry = win::GetProcAddress(self, "QueryInterface");
  if (!entry) return 2;
  return reinterpret_cast<void*>(entry) == reinterpret_cast<void*>(&QueryInterface) ? 0 : 3;
}
