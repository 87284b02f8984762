// regsvr32: registers a COM server by calling its DllRegisterServer.
//   regsvr32 [-s] [-u] <server>      exit 0 registered (-u: unregistered), 3 cannot load,
//                                    4 no export, 5 failed
#include <jxcom.h>
#include <win/win.h>

#include <cstdio>
#include <string>

using namespace win;

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool silent = false, unregister = false;
  std::u16string server;
  for (int i = 1; argv && i < argc; ++i) {
    if (CompareNoCase(argv[i], u"-s") == 0 || CompareNoCase(argv[i], u"/s") == 0) silent = true;
    else if (CompareNoCase(argv[i], u"-u") == 0 || CompareNoCase(argv[i], u"/u") == 0) unregister = true;
    else server = argv[i];
  }
  if (argv) LocalFree(argv);
  if (server.empty()) {
    std::fprintf(stderr, "usage: regsvr32 [-s] SERVER\n");
    return 1;
  }
  std::string name = Utf16ToUtf8(server);
  HMODULE module = LoadLibraryW(server.c_str());
  if (!module) {
    if (!silent) std::fprintf(stderr, "regsvr32: %s cannot be loaded (error %u)\n", name.c_str(), GetLastError());
    return 3;
  }
  using Register = HRESULT (*)();
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto reg = reinterpret_cast<Register>(GetProcAddress(module, entry));
  if (!reg) {
    if (!silent) std::fprintf(stderr, "regsvr32: %s has no %s\n", name.c_str(), entry);
    return 4;
  }
  HRESULT hr = reg();
  if (FAILED(hr)) {
    if (!silent) std::fprintf(stderr, "regsvr32: %s in %s failed (0x%08X)\n", entry, name.c_str(), static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent) std::printf("regsvr32: %s in %s succeeded\n", entry, name.c_str());
  return 0;
}
