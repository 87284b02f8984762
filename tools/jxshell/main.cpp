// jxshell: plays the file manager towards the shell-extension server (tests and by hand).
//   jxshell [--registry] [--run] COMMAND [OPTIONS] ARGS
//     menu PATH...                         init, query, one line per entry
//     invoke VERB PATH...                  as menu, then the chosen entry
//     drop [--invoke VERB] TARGET PATH...  a file: the drop handler; a folder: the right-drag menu
//     tip PATH                             the info tip
//     pages [--shot DIR] [--click ID] PATH the property pages and their controls
//     overlay [--info] PATH                1 or 0
// The install folder is this program's folder's parent; direct mode loads its JextorShl.dll,
// --registry the handlers the registry names. Every process start prints "start: LINE" and
// "cwd: DIR" and is held back unless --run, which starts it and prints "exit: N".
// Exit 0; 1 with "error: TEXT" when nothing could load; 64 for a bad command line.
#include "../toolpaths.h"

#include <shellhost.h>
#include <ui/lsan.h>  // once per program
#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/process.h>
#include <win/string.h>
#include <win/sync.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

using namespace win;
using namespace shellhost;

namespace {

// Exit codes as the header lists them: 64 only for a command line Parse rejects, 1 when no handler
// of the needed kind could be created.
constexpr int kExitOk = 0, kExitLoad = 1, kExitUsage = 64;

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Prints one "name: 0xXXXXXXXX" line with the HRESULT as eight hex digits, so E_FAIL shows as
// 0x80004005 and S_FALSE as 0x00000001.
void result(const char* name, HRESULT hr) { std::printf("%s: 0x%08X\n", name, static_cast<unsigned>(hr)); }

// Goes to stderr so stdout carries only result lines; it always returns 64, so callers can return
// its value directly.
int Usage() {
  std::fprintf(stderr,
               "usage: jxshell [--registry] [--run] menu PATH...\n"
               "       jxshell [--registry] [--run] invoke VERB PATH...\n"
               "       jxshell [--registry] [--run] drop [--invoke VERB] TARGET PATH...\n"
               "       jxshell [--registry] tip PATH\n"
               "       jxshell [--registry] [--run] pages [--shot DIR] [--click ID] PATH\n"
               "       jxshell [--registry] overlay [--info] PATH\n");
  return kExitUsage;
}

// Unlike Usage, this goes to stdout beside the other result lines, and it yields exit 1.
int Error(const std::u16string& text) {
  std::printf("error: %s\n", U8(text).c_str());
  return kExitLoad;
}

// Shows each start; runs it only with --run, then reports how it ended.
class StartSeam final : public ProcessStartSeam {
 public:
  explicit StartSeam(bool run) : run_(run) {}
  // Prints the command line and the working folder ("-" when none is given) and flushes at once,
  // so these lines come before anything the child writes. Returning run_ lets the start go ahead
  // only under --run.
  bool Starting(const std::u16string& line, LPCWSTR curDir) override {
    std::printf("start: %s\ncwd: %s\n", U8(line).c_str(), curDir ? U8(curDir).c_str() : "-");
    std::fflush(stdout);
    return run_;
  }
  // Keeps its own duplicate of the process handle so Finish can wait on it later, apart from the
  // handle it was passed. If duplication fails, that process is simply not reported.
  void Started(HANDLE process) override {
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
      started_.push_back(copy);
  }
  // Waits for each started process in start order, up to 120000 ms (two minutes) each, so n hung
  // children can take up to 2n minutes. It prints "exit: timeout" also when the exit code cannot
  // be read. Clearing the list makes a second call print nothing.
  void Finish() {
    for (HANDLE p : started_) {
      DWORD code = 0;
      if (WaitForSingleObject(p, 120000) == WAIT_OBJECT_0 && GetExitCodeProcess(p, &code)) std::printf("exit: %u\n", code);
      else std::printf("exit: timeout\n");
      CloseHandle(p);
    }
    started_.clear();
    std::fflush(stdout);
  }

 private:
  bool run_;
  std::vector<HANDLE> started_;
};

// The parsed command line: registry and run are global, while info, verb, shot and click each
// belong to one command. rest holds the path arguments; for invoke the verb has already been moved
// out of it.
struct Args {
  bool registry = false, run = false, info = false;
  std::string command, verb, shot;
  int click = 0;
  // Tells "--click 0" apart from no --click, since atoi gives 0 for both an id of 0 and text that
  // is not a number.
  bool hasClick = false;
  std::vector<std::string> rest;
};

// Global flags are read only before the command word. After it, an unknown "--" word fails, and so
// does a command option given to the wrong command or without its value. Options may sit among the
// paths, and "--" ends option parsing. Example: "jxshell --run invoke open a.txt b.txt" gives run,
// command invoke, verb "open" and rest {a.txt, b.txt}, while "menu --registry x" fails.
bool Parse(int argc, char** argv, Args* a) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--registry") a->registry = true;
    else if (s == "--run") a->run = true;
    else break;
  }
  // A command line with flags but no command word is a usage error.
  if (i >= argc) return false;
  a->command = argv[i++];
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--invoke" && a->command == "drop" && i + 1 < argc) a->verb = argv[++i];
    else if (s == "--shot" && a->command == "pages" && i + 1 < argc) a->shot = argv[++i];
    else if (s == "--click" && a->command == "pages" && i + 1 < argc) {
      a->click = std::atoi(argv[++i]);
      a->hasClick = true;
    } else if (s == "--info" && a->command == "overlay") a->info = true;
    else if (s == "--") {
      for (++i; i < argc; ++i) a->rest.push_back(argv[i]);
    } else if (s.rfind("--", 0) == 0) {
      return false;
    } else {
      a->rest.push_back(s);
    }
  }
  // For invoke the first free word is the verb, so at least two are needed: the verb and one path.
  if (a->command == "invoke") {
    if (a->rest.size() < 2) return false;
    a->verb = a->rest.front();
    a->rest.erase(a->rest.begin());
  }
  // The number of paths each command takes: menu and invoke one or more, drop a target plus at
  // least one file, tip, pages and overlay exactly one. Any other command fails here.
  if (a->command == "menu" || a->command == "invoke") return !a->rest.empty();
  if (a->command == "drop") return a->rest.size() >= 2;
  if (a->command == "tip" || a->command == "pages" || a->command == "overlay") return a->rest.size() == 1;
  return false;
}

// The handlers of the kind, printed in registry mode; empty when none (printed as such).
std::vector<Handler> Find(const Shell& shell, const Args& a, HandlerKind kind, const std::u16string& target) {
  // Only registry mode echoes the handlers found; direct mode prints nothing here.
  std::vector<Handler> handlers = shell.Handlers(kind, target);
  if (a.registry) {
    if (handlers.empty()) std::printf("handler: none\n");
    for (const auto& h : handlers) std::printf("handler: %s %s\n", U8(GuidText(h.clsid)).c_str(), U8(h.server).c_str());
  }
  return handlers;
}

void PrintEntries(const std::vector<MenuEntry>& entries) {
  for (const auto& e : entries) {
    // Each line holds two spaces per nesting level, then the offset, the text, "bmp" or "-", and
    // the help text or "-", separated by tabs. A negative offset prints as "-".
    std::string indent(static_cast<size_t>(e.level) * 2, ' ');
    std::string offset = e.offset < 0 ? "-" : std::to_string(e.offset);
    std::printf("%s%s\t%s\t%s\t%s\n", indent.c_str(), offset.c_str(), U8(e.text).c_str(), e.bitmap ? "bmp" : "-",
                e.hasHelp ? U8(e.help).c_str() : "-");
  }
}

// Initialize, the menu and, with a verb, the invocation. False when the handler did not load.
bool RunMenu(const Shell& shell, const Handler& h, LPCITEMIDLIST folder, IDataObject* selection, const std::string& verb,
             std::u16string* error) {
  ComPtr<IShellExtInit> init;
  // A handler that cannot be created counts as not loaded. Create fills error, which the caller
  // prints only when no handler loaded at all.
  if (FAILED(shell.Create(h, IID_IShellExtInit, init.put_void(), error))) return false;
  HRESULT hr = init->Initialize(folder, selection, nullptr);
  result("init", hr);
  // A failed Initialize is printed but still counts as loaded, so the command exits 0 and the
  // failure shows only in the "init" line.
  if (FAILED(hr)) return true;
  ComPtr<IContextMenu> menu;
  if (FAILED(init->QueryInterface(IID_IContextMenu, menu.put_void()))) {
    *error = GuidText(h.clsid) + u" has no context menu";
    return false;
  }
  HMENU popup = nullptr;
  // The entries are read and printed even when the query failed; the "query" line shows that
  // result.
  hr = QueryMenu(menu.get(), &popup);
  result("query", hr);
  std::vector<MenuEntry> entries = ReadMenu(menu.get(), popup);
  PrintEntries(entries);
  if (!verb.empty()) {
    HRESULT invoked = S_OK;
    // InvokeVerb returns false when no entry matches the verb; then the line names the missing
    // entry instead of giving an HRESULT.
    if (InvokeVerb(menu.get(), entries, verb, &invoked)) result("invoke", invoked);
    else std::printf("invoke: no entry %s\n", verb.c_str());
  }
  DestroyMenu(popup);
  return true;
}

// Handlers are chosen by the first path only, and all paths go into one shared selection. The exit
// is 0 if any handler loaded, otherwise the last load error. With no handlers, registry mode exits
// 0 after its "handler: none" line, while direct mode fails with "no handler".
int Menu(const Shell& shell, const Args& a, const std::vector<std::u16string>& paths, const std::string& verb) {
  std::vector<Handler> handlers = Find(shell, a, HandlerKind::ContextMenu, paths.front());
  if (handlers.empty()) return a.registry ? kExitOk : Error(u"no handler");
  ComPtr<IDataObject> selection = NewSelection(paths);
  bool any = false;
  std::u16string error;
  for (const auto& h : handlers) any |= RunMenu(shell, h, nullptr, selection.get(), verb, &error);
  return any ? kExitOk : Error(error);
}

int Drop(const Shell& shell, const Args& a, const std::vector<std::u16string>& paths) {
  std::u16string target = paths.front();
  // The first path is the drop target; the rest are the dragged files, which form the selection
  // every handler receives.
  std::vector<std::u16string> files(paths.begin() + 1, paths.end());
  DWORD attributes = GetFileAttributesW(target.c_str());
  // A target that does not exist counts as a file, so it takes the drop-handler branch.
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  ComPtr<IDataObject> selection = NewSelection(files);
  std::u16string error;
  bool any = false;
  if (folder) {
    std::vector<Handler> handlers = Find(shell, a, HandlerKind::DragDropMenu, target);
    if (handlers.empty()) return a.registry ? kExitOk : Error(u"no handler");
    // RunMenu passes this id list as the folder argument of Initialize; the plain menu command
    // passes none.
    LPITEMIDLIST pidl = ILCreateFromPathW(target.c_str());
    for (const auto& h : handlers) any |= RunMenu(shell, h, pidl, selection.get(), a.verb, &error);
    ILFree(pidl);
    return any ? kExitOk : Error(error);
  }
  std::vector<Handler> handlers = Find(shell, a, HandlerKind::DropHandler, target);
  if (handlers.empty()) return a.registry ? kExitOk : Error(u"no handler");
  // Per drop handler: load the target file, initialize with the dragged files when the handler
  // supports it, then call DragEnter offering copy, move and link and print the effect it keeps,
  // then call Drop asking for copy only. A handler counts as loaded once it is created, even if it
  // has no drop target.
  for (const auto& h : handlers) {
    ComPtr<IPersistFile> file;
    if (FAILED(shell.Create(h, IID_IPersistFile, file.put_void(), &error))) continue;
    any = true;
    result("load", file->Load(target.c_str(), 0));
    ComPtr<IShellExtInit> init;
    if (SUCCEEDED(file->QueryInterface(IID_IShellExtInit, init.put_void()))) result("init", init->Initialize(nullptr, selection.get(), nullptr));
    ComPtr<IDropTarget> drop;
    if (FAILED(file->QueryInterface(IID_IDropTarget, drop.put_void()))) continue;
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    HRESULT hr = drop->DragEnter(selection.get(), MK_LBUTTON, POINTL{0, 0}, &effect);
    std::printf("dragenter: 0x%08X effect %u\n", static_cast<unsigned>(hr), effect);
    effect = DROPEFFECT_COPY;
    result("drop", drop->Drop(selection.get(), 0, POINTL{0, 0}, &effect));
  }
  return any ? kExitOk : Error(error);
}

int Tip(const Shell& shell, const Args& a, const std::u16string& path) {
  std::vector<Handler> handlers = Find(shell, a, HandlerKind::InfoTip, path);
  if (handlers.empty()) return a.registry ? kExitOk : Error(u"no handler");
  std::u16string error;
  bool any = false;
  for (const auto& h : handlers) {
    ComPtr<IPersistFile> file;
    if (FAILED(shell.Create(h, IID_IPersistFile, file.put_void(), &error))) continue;
    any = true;
    result("load", file->Load(path.c_str(), 0));
    ComPtr<IQueryInfo> info;
    if (FAILED(file->QueryInterface(IID_IQueryInfo, info.put_void()))) continue;
    WCHAR* tip = nullptr;
    // The tip text is copied and then freed with CoTaskMemFree; a null tip prints nothing beyond
    // the "tip" line.
    result("tip", info->GetInfoTip(0, &tip));
    if (tip) {
      std::u16string text = tip;
      CoTaskMemFree(tip);
      size_t pos = 0;
      // Splits the tip on CRLF and prints one line per piece. "a\r\nb" prints "a" and "b", a
      // trailing CRLF gives a final empty line, and an empty tip prints one empty line. The loop
      // always leaves through the break.
      while (pos <= text.size()) {
        size_t end = text.find(u"\r\n", pos);
        std::printf("%s\n", U8(text.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos)).c_str());
        if (end == std::u16string::npos) break;
        pos = end + 2;
      }
    }
  }
  return any ? kExitOk : Error(error);
}

int Overlay(const Shell& shell, const Args& a, const std::u16string& path) {
  std::vector<Handler> handlers = Find(shell, a, HandlerKind::Overlay, path);
  if (handlers.empty()) return a.registry ? kExitOk : Error(u"no handler");
  std::u16string error;
  bool any = false;
  for (const auto& h : handlers) {
    ComPtr<IShellIconOverlayIdentifier> overlay;
    if (FAILED(shell.Create(h, IID_IShellIconOverlayIdentifier, overlay.put_void(), &error))) continue;
    any = true;
    // The HRESULTs of these two calls are not checked, so values a handler leaves unset print as
    // an empty icon, -1 or 0.
    if (a.info) {
      WCHAR icon[MAX_PATH * 4] = {};
      int index = -1, priority = -1;
      DWORD flags = 0;
      overlay->GetOverlayInfo(icon, MAX_PATH * 4, &index, &flags);
      overlay->GetPriority(&priority);
      std::printf("icon: %s\nindex: %d\nflags: %u\npriority: %d\n", U8(icon).c_str(), index, flags, priority);
    }
    DWORD attributes = GetFileAttributesW(path.c_str());
    // Prints 1 only when IsMemberOf returns exactly S_OK; S_FALSE or an error print 0. A path
    // whose attributes cannot be read is passed with attributes 0. Each handler prints one such
    // line.
    std::printf("%d\n", overlay->IsMemberOf(path.c_str(), attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes) == S_OK ? 1 : 0);
  }
  return any ? kExitOk : Error(error);
}

// ---- pages --------------------------------------------------------------------------------
// Owns the pages it was given, as a sheet does: they go before the handler that made them.
struct PageSink {
  // Page handles collected by AddPage; each is released with delete when the sink is destroyed.
  std::vector<HPROPSHEETPAGE> pages;
  PageSink() = default;
  PageSink(const PageSink&) = delete;
  PageSink& operator=(const PageSink&) = delete;
  ~PageSink() {
    for (HPROPSHEETPAGE page : pages) delete page;
  }
};

// The callback handed to AddPages, with lParam carrying the PageSink. A null page is refused with
// FALSE and not stored.
BOOL AddPage(HPROPSHEETPAGE page, LPARAM lParam) {
  if (!page) return FALSE;
  reinterpret_cast<PageSink*>(lParam)->pages.push_back(page);
  return TRUE;
}

// Gives the text of the control kinds PrintControls treats as text-bearing: the text of a button
// or label, the contents of a line edit or text edit, the current text of a combo box, or the
// title of a group box. Any other widget gives an empty string.
QString ControlText(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText();
  if (auto* t = qobject_cast<QTextEdit*>(w)) return t->toPlainText();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  return {};
}

// Controls: widgets with a control id, or the text-bearing widgets without one (-1).
void PrintControls(QWidget* page) {
  // Walks every descendant, not only direct children, and skips those hidden relative to the page.
  // A widget is printed when it has a positive control id or is one of the kinds ControlText
  // reads.
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(page)) continue;
    int id = ui::ControlIdOf(w);
    QString text = ControlText(w);
    bool textual = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                   qobject_cast<QComboBox*>(w) || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QTextEdit*>(w) ||
                   qobject_cast<QGroupBox*>(w);
    if (!textual && id <= 0) continue;
    // Newlines become a literal \n so each control stays on one output line under its "page:"
    // line.
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::printf("  %d\t%s\n", id > 0 ? id : -1, text.toUtf8().constData());
  }
}

int Pages(const Shell& shell, const Args& a, const std::u16string& path) {
  std::vector<Handler> handlers = Find(shell, a, HandlerKind::PropertySheet, path);
  if (handlers.empty()) return a.registry ? kExitOk : Error(u"no handler");
  // n counts pages across all handlers, so screenshots are named page1.png, page2.png and so on,
  // in the order of the "page:" lines.
  ComPtr<IDataObject> selection = NewSelection({path});
  std::u16string error;
  bool any = false;
  int n = 0;
  for (const auto& h : handlers) {
    ComPtr<IShellExtInit> init;
    if (FAILED(shell.Create(h, IID_IShellExtInit, init.put_void(), &error))) continue;
    any = true;
    HRESULT hr = init->Initialize(nullptr, selection.get(), nullptr);
    result("init", hr);
    ComPtr<IShellPropSheetExt> sheet;
    if (FAILED(hr) || FAILED(init->QueryInterface(IID_IShellPropSheetExt, sheet.put_void()))) continue;
    // Declared after sheet, so at the end of each iteration the sink and its pages are destroyed
    // before sheet releases the handler.
    PageSink sink;
    result("addpages", sheet->AddPages(&AddPage, reinterpret_cast<LPARAM>(&sink)));
    for (HPROPSHEETPAGE page : sink.pages) {
      // Counted before the create check, so a page with no widget still takes a number and the
      // screenshot names stay aligned with the printed pages.
      ++n;
      std::printf("page: %s\n", U8(page->title).c_str());
      QWidget holder;
      QWidget* widget = page->create ? page->create(&holder) : nullptr;
      if (!widget) continue;
      // The size the file-manager entry's sheet gives the page.
      widget->setMinimumSize(ui::PageSize(widget));
      // The holder takes the page's minimum size and the page fills it. Running the events
      // afterwards lets layout and painting happen before controls are read or grabbed.
      holder.resize(widget->minimumSize());
      widget->resize(holder.size());
      holder.show();
      QApplication::processEvents();
      // Clicks only the first visible button whose control id matches; when nothing matches,
      // nothing is clicked. Running the events after the click lets its effects show in the
      // printed controls and the screenshot.
      if (a.hasClick) {
        for (QAbstractButton* b : widget->findChildren<QAbstractButton*>())
          if (ui::ControlIdOf(b) == a.click && b->isVisibleTo(widget)) {
            b->click();
            QApplication::processEvents();
            break;
          }
      }
      PrintControls(widget);
      if (!a.shot.empty()) {
        // The shot folder is created along with any missing parents; the image is the page
        // widget's own rendering after any click.
        QDir().mkpath(QString::fromStdString(a.shot));
        widget->grab().save(QString::fromStdString(a.shot + "/page" + std::to_string(n) + ".png"));
      }
      // apply runs last, after printing and the screenshot, so neither reflects what it does.
      if (page->apply) page->apply(widget);
    }
  }
  return any ? kExitOk : Error(error);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, &a)) return Usage();
  std::u16string install = jxtools::InstallFolder();
  // Ensures a trailing backslash so file names can be appended directly to the install path.
  if (!install.empty() && install.back() != u'\\') install.push_back(u'\\');
  if (a.command == "pages") {
    // With no display available, Qt is switched to the offscreen platform. This has to be set
    // before EnsureApplication creates the application object.
    if (!ui::NoDisplayReason().empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::EnsureApplication();
  }
  std::vector<std::u16string> paths;
  // Each argument is converted to a Windows path before any handler sees it.
  for (const auto& p : a.rest) paths.push_back(WindowsPathOf(p));
  Shell shell(install, a.registry);
  StartSeam seam(a.run);
  // The seam is installed before any handler runs and removed before it goes out of scope. Finish
  // runs after the command, so "exit:" lines follow all other output.
  SetProcessStartSeam(&seam);
  // The default is never kept, because Parse accepts only these six commands.
  int code = kExitUsage;
  if (a.command == "menu") code = Menu(shell, a, paths, "");
  else if (a.command == "invoke") code = Menu(shell, a, paths, a.verb);
  else if (a.command == "drop") code = Drop(shell, a, paths);
  else if (a.command == "tip") code = Tip(shell, a, paths.front());
  else if (a.command == "pages") code = Pages(shell, a, paths.front());
  else if (a.command == "overlay") code = Overlay(shell, a, paths.front());
  seam.Finish();
  SetProcessStartSeam(nullptr);
  std::fflush(stdout);
  return code;
}
