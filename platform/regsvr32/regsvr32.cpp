// regsvr32: registers a COM server by calling its DllRegisterServer.
//   regsvr32 [/s] [/u] [/n] [/i[:CMD]] <server>   (or -s, -u, -n, -i[:CMD])
//     /u unregisters; /i also calls DllInstall(TRUE, CMD) after DllRegisterServer, or
//     DllInstall(FALSE, CMD) before DllUnregisterServer; /n (only with /i) skips
//     DllRegisterServer and DllUnregisterServer.
//   exit 0 done, 1 bad command line, 3 cannot load, 4 no export, 5 failed
#include <jxcom.h>
#include <win/win.h>

#include <cstdio>
#include <string>

using namespace win;

namespace {

bool is_switch(const std::u16string& arg, char16_t letter) {
  return arg.size() >= 2 && (arg[0] == u'/' || arg[0] == u'-') && CompareNoCase(arg.substr(1, 1), std::u16string(1, letter)) == 0;
}

// The system's text of a code (an HRESULT of a Win32 error reads as that error), "" when none.
std::string system_text(DWORD code) {
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFF;
  WCHAR text[512] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512, nullptr);
  std::string out = Utf16ToUtf8(std::u16string(text, n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? out : ": " + out;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool silent = false, unregister = false, noServer = false, install = false;
  std::u16string server, installLine;
  for (int i = 1; argv && i < argc; ++i) {
    std::u16string arg = argv[i];
    if (is_switch(arg, u's') && arg.size() == 2) silent = true;
    else if (is_switch(arg, u'u') && arg.size() == 2) unregister = true;
    else if (is_switch(arg, u'n') && arg.size() == 2) noServer = true;
    else if (is_switch(arg, u'i') && (arg.size() == 2 || arg[2] == u':')) {
      install = true;
      installLine = arg.size() > 3 ? arg.substr(3) : u"";
    } else {
      server = arg;  // a native path starts with '/' too
    }
  }
  if (argv) LocalFree(argv);
  if (server.empty() || (noServer && !install)) {
    std::fprintf(stderr, "usage: regsvr32 [/s] [/u] [/n] [/i[:CMD]] SERVER\n");
    return 1;
  }
  std::string name = Utf16ToUtf8(server);
  HMODULE module = LoadLibraryW(server.c_str());
  if (!module) {
    DWORD error = GetLastError();
    if (!silent)
      std::fprintf(stderr, "regsvr32: %s cannot be loaded (error %u%s)\n", name.c_str(), error, system_text(error).c_str());
    return 3;
  }
  using Register = HRESULT (*)();
  using Install = HRESULT (*)(BOOL, const WCHAR*);
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto reg = reinterpret_cast<Register>(GetProcAddress(module, entry));
  auto inst = reinterpret_cast<Install>(GetProcAddress(module, "DllInstall"));
  if ((!noServer && !reg) || (install && !inst)) {
    if (!silent) std::fprintf(stderr, "regsvr32: %s has no %s\n", name.c_str(), !noServer && !reg ? entry : "DllInstall");
    return 4;
  }
  // The order of the two calls: install after registering, uninstall before unregistering.
  struct Step {
    const char* name;
    HRESULT hr;
  } steps[2] = {};
  int n = 0;
  auto run_install = [&] {
    steps[n++] = {"DllInstall", inst(unregister ? FALSE : TRUE, installLine.empty() && !install ? nullptr : installLine.c_str())};
  };
  auto run_server = [&] { steps[n++] = {entry, reg()}; };
  if (unregister) {
    if (install) run_install();
    if (!noServer && (n == 0 || SUCCEEDED(steps[0].hr))) run_server();
  } else {
    if (!noServer) run_server();
    if (install && (n == 0 || SUCCEEDED(steps[0].hr))) run_install();
  }
  for (int i = 0; i < n; ++i) {
    if (FAILED(steps[i].hr)) {
      if (!silent)
        std::fprintf(stderr, "regsvr32: %s in %s failed (0x%08X%s)\n", steps[i].name, name.c_str(),
                     static_cast<unsigned>(steps[i].hr), system_text(static_cast<DWORD>(steps[i].hr)).c_str());
      return 5;
    }
  }
  if (!silent)
    for (int i = 0; i < n; ++i) std::printf("regsvr32: %s in %s succeeded\n", steps[i].name, name.c_str());
  return 0;
}
