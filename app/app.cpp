// The application object: start-up order, language module, the program's own paths.
#include "frames.h"

#include <ui/hosting.h>
#include <ui/ui.h>

#include <QApplication>

#include <cstdio>

namespace jextor {

AppState& App() {
  static AppState* s = new AppState;
  return *s;
}

std::u16string ProgramPath() {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) return path.substr(0, n);
    if (path.size() >= 32768) return std::u16string();
    path.resize(path.size() * 2);
  }
}

std::u16string ProgramFolder() {
  std::u16string p = ProgramPath();
  size_t slash = p.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1);
}

void BindLanguageModule() {
  HMODULE lang = LoadLibraryW((ProgramFolder() + u"Lang.dll").c_str());
  if (!lang) return;
  auto entry = reinterpret_cast<NQVModule::PFN_LanguageQueryInterface>(GetProcAddress(lang, "QueryInterface"));
  if (!entry) return;
  App().language = nullptr;
  entry(&NQVModule::IID_IQVLanguage, reinterpret_cast<void**>(&App().language));
}

std::u16string Tr(const WCHAR* key, const WCHAR* english, const WCHAR* section) {
  NQVModule::IQVLanguage* lang = App().language;
  if (!lang) return english;
  BSTR text = SysAllocString(english);
  lang->GetString(section, key, &text);
  std::u16string out = text ? std::u16string(text) : std::u16string(english);
  SysFreeString(text);
  return out;
}

void TranslateMenu(HMENU menu, const WCHAR* section) {
  if (App().language && menu) App().language->TranslateMenu(menu, section);
}

void TranslateDialog(HWND window, const WCHAR* section) {
  if (App().language && window) App().language->TranslateDialog(window, section);
}

namespace {

bool is_make_mode() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool make = argv && argc == 2 && CompareNoCase(argv[1], u"-MakeQuz") == 0;
  if (argv) LocalFree(argv);
  return make;
}

void install_elevation_prompt() {
  win::detail::set_elevation_prompt([](const std::u16string& file, const std::u16string& params) {
    std::u16string text = Tr(u"AskAdmin", u"Allow this program to change settings as administrator?") + u"\n\n" +
                          ui::ReadableText(file) + u" " + ui::ReadableText(params);
    // Where nobody can answer, the settings stay as they are.
    if (ui::TellNobody(text + u" (declined: nobody to ask)")) return false;
    return MessageBoxW(nullptr, text.c_str(), Tr(u"QVTitle", u"Jextor Driver").c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  });
}

}  // namespace

// Runs the program; returns the process's exit code.
int RunApplication() {
  InstallCrashFilter();
  // The GUI thread is the main thread: the application exists before any job's worker could
  // ask for a window. Without a display the short commands still run.
  // Help is only printed: it needs no display, and one that cannot be reached must not stop it.
  if (ui::NoDisplayReason().empty() && ParseCommandLine(GetCommandLineW()).mode != u'H') ui::EnsureApplication();
  BindLanguageModule();
  AppState& app = App();
  app.makeMode = is_make_mode();
  CMultiWindowMgr mgr;
  bool haveMgr = false;
  if (!app.makeMode) {
    // Help, the short-lived commands and hand-overs run before any window exists.
    PreDispatchResult pre = PreDispatch(GetCommandLineW());
    if (pre.handled) return pre.exitCode;
    int exitCode = 0;
    if (!CreateMultiWindowMgr(pre, &mgr, &exitCode)) return exitCode;
    haveMgr = true;
    app.secondInstance = mgr.secondInstance;
    app.firstInstance = !mgr.secondInstance;
  }
  std::string reason = ui::NoDisplayReason();
  if (!reason.empty() || !ui::EnsureApplication()) {
    std::fprintf(stderr, "JextorDriver: %s\n", reason.empty() ? "the window system cannot be reached" : reason.c_str());
    if (haveMgr) CloseMultiWindowMgr(&mgr);
    return 1;
  }
  install_elevation_prompt();
  HWND manager = CreateManagerWindow();
  if (!manager) {
    std::fprintf(stderr, "JextorDriver: the manager window cannot be created (error %u)\n", GetLastError());
    if (haveMgr) CloseMultiWindowMgr(&mgr);
    return 1;
  }
  // The process's own frame is queued before any hand-over can be: later starts post only once
  // the manager is published.
  PostMessageW(manager, WM_QV_NEWFRAME, kHandOverW, kHandOverL);
  if (app.firstInstance) {
    Manager()->AddTrayIcon();
    PublishManager(manager);
  }
  int code = RunMessageLoop();
  DestroyManagerWindow();
  if (haveMgr) CloseMultiWindowMgr(&mgr);
  if (app.language) app.language->Release();
  app.language = nullptr;
  return code;
}

}  // namespace jextor
