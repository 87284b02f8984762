// Rennick: runs one installation step of JXCommon.dll per process for the installer, which
// cannot call library functions itself. Command line: a command word (its first character, a
// switch such as "/" or "-", is dropped; case is ignored), then the word's arguments. Exit code
// 0 success, 1 failure. Message boxes need someone to answer them; without a display, or on
// Qt's offscreen or minimal platform, their text goes to stderr and counts as No.
#include <qvcommon.h>
#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/codepage.h>
#include <win/module.h>
#include <win/process.h>
#include <win/security.h>
#include <win/string.h>
#include <win/window.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace win;
using namespace NQVCommon;

namespace {

std::u16string own_folder() {
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string p(path, n < MAX_PATH ? n : 0);
  size_t slash = p.find_last_of(u'\\');
  return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1);
}

// The argument in the thread's ANSI code page, with stand-ins where a character has no form.
std::string ansi_of(const std::u16string& text) {
  int n = text.empty() ? 0 : WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The argument in the thread's ANSI code page; nothing when a character has no exact form there.
std::optional<std::string> to_ansi(const std::u16string& text) {
  if (text.empty()) return std::string();
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0) return std::nullopt;
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), int(text.size()), out.data(), n, nullptr, &lossy);
  int back = MultiByteToWideChar(CP_THREAD_ACP, 0, out.c_str(), n, nullptr, 0);
  std::u16string round(size_t(back > 0 ? back : 0), u'\0');
  if (back > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, out.c_str(), n, round.data(), back);
  if (lossy || round != text) return std::nullopt;
  return out;
}

int run(HMODULE common, const std::vector<std::u16string>& args) {
  if (args.size() < 2) return 1;
  std::u16string word = args[1].empty() ? std::u16string() : args[1].substr(1);
  auto is = [&](const char16_t* w) { return EqualsNoCase(word, w); };
  bool hasArg = args.size() > 2;
  std::u16string arg = hasArg ? args[2] : std::u16string();
  // A quoted folder ending in a backslash ("C:\App\") leaves its closing quote behind instead
  // of the backslash; a folder gets that backslash back.
  auto one_argument = [&](bool folder = false) {
    if (arg.empty() || arg.back() != u'"') return;
    arg.pop_back();
    if (folder) arg += u'\\';
  };
  auto find = [&](const char* name) { return GetProcAddress(common, name); };

  if (is(u"UninstallJX")) {
    auto fn = reinterpret_cast<PFN_UninstallJextor>(find("UninstallJextor"));
    if (!fn) {
      MessageBoxW(nullptr, u"Cannot find UninstallQuorvel", u"InstQV", MB_ICONWARNING);
      return 1;
    }
    if (args.size() != 6) return 1;
    fn(args[2].c_str(), args[3].c_str(), args[4].c_str(), args[5].c_str());
    return 0;
  }
  if (is(u"InstallDriver1") || is(u"UninstallDriver1")) {
    bool install = is(u"InstallDriver1");
    auto fn = reinterpret_cast<PFN_InstallDriver1>(find(install ? "InstallDriver1" : "UninstallDriver1"));
    if (!fn) return 1;
    one_argument();
    std::string ansi = ansi_of(arg);
    return fn(hasArg ? ansi.c_str() : nullptr) ? 0 : 1;
  }
  if (is(u"FreeShlExt")) {
    auto fn = reinterpret_cast<PFN_FreeShlExt>(find("FreeShlExt"));
    if (!fn) return 1;
    fn();
    return 0;
  }
  if (is(u"InstallSetFileAssociate")) {
    auto fn = reinterpret_cast<PFN_InstallSetFileAssociate>(find("InstallSetFileAssociate"));
    if (!fn) return 1;
    one_argument(true);
    // The associations are the machine's (below HKEY_CLASSES_ROOT): without the rights to
    // write them nothing would be written, and the installer must not take that for done.
    if (!IsUserAnAdmin()) {
      std::fprintf(stderr,
                   "Rennick: the file associations are written for every user of the machine, which needs "
                   "administrator rights: run the installation as administrator\n");
      return 1;
    }
    // A folder the code page cannot hold exactly would register another path.
    std::optional<std::string> ansi = to_ansi(arg);
    if (!ansi) {
      std::fprintf(stderr, "Rennick: the folder cannot be written in the ANSI code page\n");
      return 1;
    }
    fn(hasArg ? ansi->c_str() : nullptr);
    return 0;
  }
  if (is(u"UnsetAssociate")) {
    auto fn = reinterpret_cast<PFN_UnsetAssociate>(find("UnsetAssociate"));
    if (!fn) return 1;
    one_argument(true);
    fn(hasArg ? arg.c_str() : nullptr);
    return 0;
  }
  if (is(u"DoQV3Uninstalled")) return find("DoQV3Uninstalled") ? 0 : 1;
  if (is(u"ShowMainPage")) {
    auto fn = reinterpret_cast<PFN_ShowMainPage>(find("ShowMainPage"));
    if (!fn || args.size() != 5) return 1;
    fn(args[2].c_str(), args[3].c_str(), args[4].c_str());
    return 0;
  }
  return 1;
}

}  // namespace

int main() {
  // Where nobody can answer (no display, offscreen, minimal) no window is made and each
  // question's text goes to stderr, counting as No.
  if (!ui::NobodyToAsk()) ui::EnsureApplication();
  HMODULE common = LoadLibraryW((own_folder() + u"JXCommon.dll").c_str());
  if (!common) {
    std::fprintf(stderr, "Load QVCommon.dll failed!\n");
    return 1;
  }
  std::vector<std::u16string> args = SplitCommandLine(GetCommandLineW());
  int code = run(common, args);
  FreeLibrary(common);
  return code;
}
