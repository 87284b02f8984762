// Window tokens, the GUI thread, and the backend of win/window.h over Qt widgets.
#include <ui/ui.h>
#include <ui/hosting.h>

#include "internal.h"

#include <win/error.h>
#include <win/file.h>
#include <win/message.h>
#include <win/names.h>
#include <win/process.h>
#include <win/string.h>
#include <win/sync.h>

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QComboBox>
#include <QFontMetrics>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <mutex>
#include <algorithm>
#include <atomic>

namespace ui {
namespace {

using namespace win;

// Controls get handles above 32 bits: they never cross processes, and so never collide with
// a message-window token.
constexpr uintptr_t kLocalBase = uintptr_t{1} << 32;

struct Registry {
  std::mutex lock;
  std::map<uintptr_t, QPointer<QWidget>> byHandle;
  std::map<const QWidget*, uintptr_t> byWidget;
  std::map<uintptr_t, WindowProc> procs;
  uintptr_t nextLocal = kLocalBase;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void forget(uintptr_t handle, const QWidget* widget) {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  r.byHandle.erase(handle);
  r.byWidget.erase(widget);
  r.procs.erase(handle);
}

WindowProc proc_of(uintptr_t handle) {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.procs.find(handle);
  return it == r.procs.end() ? WindowProc() : it->second;
}

void on_gui(const std::function<void()>& fn) { RunOnGuiThread(fn); }

bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace

// Text a word-wrapping label can break anywhere within a word wider than widest: a name with no
// spaces would otherwise widen its box past the screen's edge.
QString BreakableText(const QString& text, const QFontMetrics& metrics, int widest) {
  QString out;
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = start;
    while (end < text.size() && !text.at(end).isSpace()) ++end;
    const QString word = text.mid(start, end - start);
    if (metrics.horizontalAdvance(word) <= widest) {
      out += word;
    } else {
      QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
      qsizetype from = 0;
      for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        if (from > 0) out += kBreakHere;
        out += word.mid(from, at - from);
        from = at;
      }
    }
    for (start = end; start < text.size() && text.at(start).isSpace(); ++start) out += text.at(start);
  }
  return out;
}

namespace {

// Ctrl+C on a box's selected text copies the text as it stands, without the breaks
// BreakableText put in for the wrapping.
class CopyWithoutBreaks final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || !static_cast<QKeyEvent*>(e)->matches(QKeySequence::Copy)) return false;
    watched->event(e);
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
      QString copied = clipboard->text();
      if (copied.contains(QChar(kBreakHere))) clipboard->setText(copied.remove(QChar(kBreakHere)));
    }
    return true;
  }
};

int message_box(HWND owner, const std::u16string& shownText, const std::u16string& shownCaption, UINT type) {
  const std::u16string text = win::detail::name_from_windows(shownText), caption = win::detail::name_from_windows(shownCaption);
  // A program that made no window of its own asks nobody where nobody can answer; one that did
  // (a test driving its boxes) keeps its boxes.
  if ((!QCoreApplication::instance() && NobodyToAsk()) || !EnsureApplication()) {
    std::fprintf(stderr, "%s: %s\n", Utf16ToUtf8(caption).c_str(), Utf16ToUtf8(text).c_str());
    return 0;
  }
  int result = 0;
  on_gui([&] {
    // On the heap behind a guard: the owner may be destroyed while the box is open.
    QPointer<QMessageBox> box = new QMessageBox(WidgetOf(owner));
    box->setWindowTitle(ToQString(caption));
    QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    box->setText(screen ? BreakableText(ToQString(text), QFontMetrics(box->font()), screen->availableGeometry().width() / 2)
                        : ToQString(text));
    auto* copy = new CopyWithoutBreaks(box);
    for (QLabel* label : box->findChildren<QLabel*>()) label->installEventFilter(copy);
    switch (type & 0xF0) {
      case MB_ICONERROR: box->setIcon(QMessageBox::Critical); break;
      case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
      case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
      default: break;
    }
    struct B { QMessageBox::StandardButton b; int id; };
    std::vector<B> buttons;
    switch (type & 0xF) {
      case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
      case MB_ABORTRETRYIGNORE: buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}}; break;
      case MB_YESNOCANCEL: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}}; break;
      case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
      case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
      default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    for (size_t i = 0; i < buttons.size(); ++i) {
      QAbstractButton* b = box->addButton(buttons[i].b);
      b->setObjectName(QString::number(buttons[i].id));
      if (i == ((type & MB_DEFBUTTON2) ? 1u : 0u) && i < buttons.size()) box->setDefaultButton(static_cast<QPushButton*>(b));
    }
    if (type & (MB_SYSTEMMODAL | MB_TOPMOST)) box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->exec();
    QAbstractButton* clicked = box ? box->clickedButton() : nullptr;
    result = clicked ? clicked->objectName().toInt() : ((type & 0xF) == MB_OK ? IDOK : IDCANCEL);
    delete box.data();
  });
  return result;
}

bool get_text(HWND hwnd, std::u16string* text) {
  bool ok = false;
  on_gui([&] {
    QWidget* w = WidgetOf(hwnd);
    if (!w) return;
    ok = true;
    QString t;
    if (w->isWindow()) t = w->windowTitle();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) t = b->text();
    else if (auto* l = qobject_cast<QLabel*>(w)) t = QString(l->text()).remove(QChar(kBreakHere));
    else if (auto* e = qobject_cast<QLineEdit*>(w)) t = e->text();
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) t = p->toPlainText();
    else if (auto* g = qobject_cast<QGroupBox*>(w)) t = g->title();
    else if (auto* c = qobject_cast<QComboBox*>(w)) t = c->currentText();
    else t = w->windowTitle();
    *text = HoldsHostPath(w) ? WindowsPathText(FromQString(t)) : FromQString(t);
  });
  return ok;
}

bool set_text(HWND hwnd, const std::u16string& text) {
  bool ok = false;
  on_gui([&] {
    QWidget* w = WidgetOf(hwnd);
    if (!w) return;
    ok = true;
    QString t = ToQString(HoldsHostPath(w) ? NativePathText(text) : text);
    if (w->isWindow()) w->setWindowTitle(t);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(t);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->setPlainText(t);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
    else if (auto* c = qobject_cast<QComboBox*>(w)) {
      if (c->isEditable()) c->setEditText(t);
      else c->setCurrentIndex(c->findText(t));
    } else w->setWindowTitle(t);
  });
  return ok;
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  on_gui([&] {
    QWidget* w = WidgetOf(parent);
    if (!w) return;
    for (QWidget* c : w->findChildren<QWidget*>())
      if (!c->objectName().isEmpty()) out.push_back(HandleOf(c));
  });
  return out;
}

bool show(HWND hwnd, int how) {
  bool ok = false;
  on_gui([&] {
    QWidget* w = WidgetOf(hwnd);
    if (!w) return;
    ok = true;
    switch (how) {
      case SW_HIDE: w->hide(); break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
      case SW_SHOWMINNOACTIVE: w->showMinimized(); break;
      case SW_MAXIMIZE: w->showMaximized(); break;
      case SW_RESTORE: w->showNormal(); break;
      default: w->show(); break;
    }
  });
  return ok;
}

bool state(HWND hwnd, int what, bool value) {
  bool ok = false;
  on_gui([&] {
    QWidget* w = WidgetOf(hwnd);
    if (!w) return;
    switch (what) {
      case 0: ok = w->isVisible(); break;
      case 1: ok = true; w->setEnabled(value); break;
      case 2:
        ok = true;
        w->raise();
        w->activateWindow();
        break;
      default: ok = true; DestroyDeferred(w); break;
    }
  });
  return ok;
}

LRESULT send(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (WindowProc proc = proc_of(reinterpret_cast<uintptr_t>(hwnd))) {
    LRESULT r = 0;
    on_gui([&] { r = proc(msg, wParam, lParam); });
    return r;
  }
  LRESULT r = 0;
  bool known = false, handled = false;
  on_gui([&] {
    QWidget* w = WidgetOf(hwnd);
    if (!w) return;
    known = true;
    handled = SendToControl(w, msg, wParam, lParam, &r);
  });
  if (!known) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!handled) {
    // A message no control here understands is a fault of the caller: never a silent 0.
    std::fprintf(stderr, "SendMessageW: message 0x%04X is not handled by control %d (%s)\n", msg,
                 ControlIdOf(WidgetOf(hwnd)), WidgetOf(hwnd) ? WidgetOf(hwnd)->metaObject()->className() : "?");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
#ifndef NDEBUG
    std::abort();
#endif
  }
  return r;
}

std::u16string clipboard_text() {
  std::u16string t;
  on_gui([&] {
    if (qApp) t = FromQString(QGuiApplication::clipboard()->text());
  });
  return t;
}

void set_clipboard_text(const std::u16string& text) {
  on_gui([&] {
    if (qApp) QGuiApplication::clipboard()->setText(ToQString(text));
  });
}

const win::detail::WindowBackend& backend() {
  static const win::detail::WindowBackend* b = new win::detail::WindowBackend{
      message_box, get_text, set_text, children, [](HWND h) { return ControlIdOf(WidgetOf(h)); },
      show, state, send, clipboard_text, set_clipboard_text};
  return *b;
}

[[maybe_unused]] const bool g_installed = (win::detail::set_window_backend(&backend()), true);

}  // namespace

namespace {

// Whether the X server DISPLAY names takes a connection: Qt ends the process when it cannot
// reach it. Asked once per process and display name.
bool x_display_answers(const std::string& name) {
  static std::mutex lock;
  static auto* known = new std::map<std::string, bool>;
  std::lock_guard g(lock);
  auto it = known->find(name);
  if (it != known->end()) return it->second;
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  bool answers = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  known->emplace(name, answers);
  return answers;
}

}  // namespace

std::string NoDisplayReason() {
  auto value = [](const char* name) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : std::string();
  };
  const std::string platform = value("QT_QPA_PLATFORM"), x = value("DISPLAY");
  if (platform.empty() && x.empty() && value("WAYLAND_DISPLAY").empty())
    return "no display (set DISPLAY or WAYLAND_DISPLAY; QT_QPA_PLATFORM=offscreen runs it without one)";
  // A window system already reached; otherwise the X server Qt would open, when it is the one
  // chosen (named, or DISPLAY alone).
  if (QGuiApplication::instance()) return {};
  const std::string chosen = platform.substr(0, platform.find(':'));
  const bool xcb = chosen == "xcb" || (chosen.empty() && value("WAYLAND_DISPLAY").empty());
  if (xcb && !x_display_answers(x))
    return "the display " + (x.empty() ? std::string("(DISPLAY is not set)") : x) +
           " cannot be reached (QT_QPA_PLATFORM=offscreen runs it without one)";
  return {};
}

QSize PageSize(QWidget* page) {
  QSize own = page->testAttribute(Qt::WA_Resized) ? page->size() : QSize(0, 0);
  return own.expandedTo(page->sizeHint());
}

bool NobodyToAsk() {
  const char* script = getenv("JEXTOR_UI_SCRIPT");
  if (script && *script) return false;
  if (!NoDisplayReason().empty()) return true;
  QString name;
  if (QGuiApplication::instance()) name = QGuiApplication::platformName();
  else if (const char* env = getenv("QT_QPA_PLATFORM")) name = QString::fromUtf8(env);
  name = name.section(QLatin1Char(':'), 0, 0);
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

bool TellNobody(const std::u16string& text) {
  if (!NobodyToAsk()) return false;
  std::u16string flat;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    flat += (text[i] == u'\r' || text[i] == u'\n') ? u' ' : text[i];
  }
  // The program's own name ("JextorDriver"): a started process may carry its Windows path.
  std::string program = program_invocation_name;
  program = program.substr(program.find_last_of("\\/") + 1);
  if (program.size() > 4 && program.ends_with(".exe")) program.resize(program.size() - 4);
  std::string line = program + ": " + Utf16ToUtf8(flat) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return true;
}

namespace {

// A top-level window that another client destroyed (as `xdotool windowclose` does) asks its
// owner nothing: Qt hears no close request and keeps the widget as if shown. It is closed as
// its close box would close it, so a program whose last window went ends as it would then.
class GoneWindowFilter : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit GoneWindowFilter(QObject* parent) : QObject(parent) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    const auto* gone = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // Only a window still shown with that id: Qt's own destruction has forgotten it by now.
      if (!w->testAttribute(Qt::WA_WState_Created) || w->internalWinId() != gone->window || !w->isVisible()) continue;
      QPointer<QWidget> guard(w);
      QTimer::singleShot(0, this, [guard] {
        if (guard) guard->close();
      });
    }
    return false;
  }
};

void install_gone_window_filter(QApplication* app) {
  static QPointer<QApplication> installed;
  if (installed == app) return;
  installed = app;
  // A child of the application: it goes with it.
  app->installNativeEventFilter(new GoneWindowFilter(app));
}

}  // namespace

namespace {
void install_display_watch();
}  // namespace

QApplication* EnsureApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    InstallTestHook(app);
    InstallMnemonicBuddies(app);
    InstallWorkAreaFit(app);
    InstallWholeTitles(app);
    InstallContextKey(app);
    install_gone_window_filter(app);
    install_display_watch();
    return app;
  }
  // Whichever thread makes the application becomes the GUI thread: never a worker.
  if (!is_main_thread()) return nullptr;
  if (!NoDisplayReason().empty()) return nullptr;
  static int argc = 1;
  static char name[] = "JextorDriver";
  static char* argv[] = {name, nullptr};
  install_display_watch();  // before the connection to the display is made
  auto* app = new QApplication(argc, argv);
  app->setQuitOnLastWindowClosed(false);
  InstallTestHook(app);
  InstallMnemonicBuddies(app);
  InstallWorkAreaFit(app);
  InstallWholeTitles(app);
  InstallContextKey(app);
  install_gone_window_filter(app);
  install_display_watch();
  return app;
}

bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

namespace {

// A worker's wait for the GUI thread, ended early when the display goes.
struct GuiCall {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

struct LostState {
  std::mutex lock;
  std::vector<std::weak_ptr<GuiCall>> waiting;
  std::vector<std::pair<int, std::function<void()>>> handlers;
  int nextId = 1;
};

LostState& lost_state() {
  static LostState* s = new LostState;
  return *s;
}

std::atomic<bool> g_displayLost{false};
QtMessageHandler g_previousMessageHandler = nullptr;

bool connection_broken() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  return connection && xcb_connection_has_error(connection) != 0;
}

void display_lost() {
  if (g_displayLost.exchange(true)) return;
  LostState& s = lost_state();
  std::vector<std::weak_ptr<GuiCall>> waiting;
  std::vector<std::pair<int, std::function<void()>>> handlers;
  {
    std::lock_guard g(s.lock);
    waiting.swap(s.waiting);
    handlers = s.handlers;
  }
  // The workers waiting for a window go on first: a handler may wait for them.
  for (const auto& w : waiting)
    if (auto call = w.lock()) {
      std::lock_guard g(call->lock);
      call->done = true;
      call->cv.notify_all();
    }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) it->second();
}

// Qt says that the connection broke right before it ends the process from inside its event
// loop: the last moment at which the program's state is whole.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_previousMessageHandler) g_previousMessageHandler(type, context, text);
  if (type != QtDebugMsg && type != QtInfoMsg && !g_displayLost.load() && OnGuiThread() && connection_broken())
    display_lost();
}

void on_broken_pipe(int) {}

void install_display_watch() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previousMessageHandler = qInstallMessageHandler(on_qt_message);
  // The X library writes to its socket without asking the kernel to spare the signal: an X server
  // that goes away between its check of the socket and its write would end the process without a
  // word, before Qt says the connection broke and the program saves. Caught, the write fails and
  // the library reports the broken connection. A handler, not SIG_IGN: programs started from here
  // get the default back.
  struct sigaction current{};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction caught{};
    caught.sa_handler = on_broken_pipe;
    sigemptyset(&caught.sa_mask);
    caught.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &caught, nullptr);
  }
}

}  // namespace

bool DisplayLost() { return g_displayLost.load(); }

namespace {
std::atomic<bool> g_sessionEnds{false};
}  // namespace

void MarkSessionEnd() { g_sessionEnds = true; }

bool SessionEnds() { return g_sessionEnds.load() || g_displayLost.load(); }

DisplayLostHandler::DisplayLostHandler(std::function<void()> fn) {
  LostState& s = lost_state();
  std::lock_guard g(s.lock);
  id_ = s.nextId++;
  s.handlers.emplace_back(id_, std::move(fn));
}

DisplayLostHandler::~DisplayLostHandler() {
  LostState& s = lost_state();
  std::lock_guard g(s.lock);
  std::erase_if(s.handlers, [this](const auto& h) { return h.first == id_; });
}

void RunOnGuiThread(const std::function<void()>& fn) {
  if (!qApp || OnGuiThread()) {
    fn();
    return;
  }
  auto call = std::make_shared<GuiCall>();
  {
    LostState& s = lost_state();
    std::lock_guard g(s.lock);
    if (g_displayLost.load()) return;
    std::erase_if(s.waiting, [](const std::weak_ptr<GuiCall>& w) { return w.expired(); });
    s.waiting.push_back(call);
  }
  // Queued to the GUI thread; any event loop there serves it (the main one, a dialog's, a
  // popup menu's or WaitServing's), so a GUI thread waiting for this worker does not hang.
  QMetaObject::invokeMethod(qApp, [&fn, call] {
    {
      std::lock_guard g(call->lock);
      if (call->done) return;  // the caller went on without it
    }
    fn();
    std::lock_guard g(call->lock);
    call->done = true;
    call->cv.notify_all();
  }, Qt::QueuedConnection);
  std::unique_lock g(call->lock);
  call->cv.wait(g, [&] { return call->done; });
}

namespace {
// The waits of WaitServing open on the GUI thread: loops that QThread::loopLevel does not count.
int g_serving = 0;
}  // namespace

ServingWait::ServingWait() { ++g_serving; }
ServingWait::~ServingWait() { --g_serving; }

void WaitServing(const std::function<void()>& blockingWait) {
  if (!OnGuiThread()) {
    blockingWait();
    return;
  }
  std::atomic<bool> finished{false};
  ServingWait serving;
  std::thread waiter([&] {
    blockingWait();
    finished = true;
    // Wakes the loop below.
    QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
  });
  while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  waiter.join();
}

DWORD WaitServing(HANDLE handle, DWORD timeoutMs) {
  DWORD result = WAIT_FAILED;
  DWORD error = 0;
  WaitServing([&] {
    result = WaitForSingleObject(handle, timeoutMs);
    error = GetLastError();
  });
  if (result == WAIT_FAILED) SetLastError(error);
  return result;
}

void ShowDocument(const std::u16string& file, QWidget* owner, const std::u16string& notShown,
                  const std::u16string& caption) {
  QPointer<QWidget> boxOwner = owner;
  auto say = [boxOwner, notShown, caption] {
    if (TellNobody(notShown)) return;
    MessageBoxW(HandleOf(boxOwner), notShown.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
  };
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return say();
  // All of it is this library's code: the caller's library may be unloaded before the verdict.
  auto verdict = [file, say] {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = u"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return;
    if (qApp) RunOnGuiThread(say);
  };
  try {
    std::thread(verdict).detach();
  } catch (...) {
    say();
  }
}

namespace {

std::vector<QPointer<QWidget>>& pending_deletes() {
  static auto* list = new std::vector<QPointer<QWidget>>;
  return *list;
}

}  // namespace

void DestroyDeferred(QWidget* widget) {
  if (!widget) return;
  // The open loops end first (as cancelled); their owners hold them behind guards, so the
  // deferred delete that follows never frees one twice.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top == widget || !top->isVisible()) continue;
    bool under = false;
    for (QObject* p = top->parent(); p && !under; p = p->parent()) under = p == widget;
    if (!under) continue;
    if (auto* menu = qobject_cast<QMenu*>(top)) menu->close();
    else if (auto* dialog = qobject_cast<QDialog*>(top)) dialog->reject();
    else top->close();
  }
  widget->hide();
  QPointer<QWidget> guard(widget);
  pending_deletes().push_back(guard);
  RunAtOuterLoop([guard] {
    // Off the list means taken by DestroyPendingWindows, whose delete may still be running (a
    // destructor that serves events brings this timer): one delete only.
    auto& list = pending_deletes();
    auto left = std::remove(list.begin(), list.end(), guard);
    if (left == list.end()) return;
    list.erase(left, list.end());
    delete guard.data();
  });
}

void RunAtOuterLoop(std::function<void()> fn) {
  if (!qApp) {
    fn();
    return;
  }
  // Inside a nested loop (an operation's window shown for a worker, a modal dialog, a wait for a
  // worker) the code below may be one that a worker waits for: what waits for workers runs once
  // every nested loop has ended.
  QTimer::singleShot(g_serving > 0 || QThread::currentThread()->loopLevel() > 1 ? 100 : 0, qApp,
                     [fn = std::move(fn)]() mutable {
                       if (g_serving > 0 || QThread::currentThread()->loopLevel() > 1) RunAtOuterLoop(std::move(fn));
                       else fn();
                     });
}

void DestroyPendingWindows() {
  // Served as the loop would have served them, then whatever is left goes at once.
  for (int i = 0; i < 100 && !pending_deletes().empty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  std::vector<QPointer<QWidget>> list;
  list.swap(pending_deletes());
  for (const QPointer<QWidget>& w : list) delete w.data();
}

HWND AttachWindow(QWidget* widget, WindowProc proc) {
  if (!widget) return nullptr;
  QPointer<QWidget> target(widget);
  std::shared_ptr<uintptr_t> self = std::make_shared<uintptr_t>(0);
  HWND token = win::detail::create_message_window([target, self](HWND, UINT msg, WPARAM w, LPARAM l) {
    QWidget* t = target.data();
    if (!t) return;
    uintptr_t handle = *self;
    QMetaObject::invokeMethod(t, [handle, msg, w, l] {
      if (WindowProc p = proc_of(handle)) p(msg, w, l);
    }, Qt::QueuedConnection);
  });
  if (!token) return nullptr;
  uintptr_t h = reinterpret_cast<uintptr_t>(token);
  *self = h;
  Registry& r = registry();
  {
    std::lock_guard g(r.lock);
    auto old = r.byWidget.find(widget);
    if (old != r.byWidget.end()) r.byHandle.erase(old->second);
    r.byHandle[h] = widget;
    r.byWidget[widget] = h;
    r.procs[h] = std::move(proc);
  }
  QObject::connect(widget, &QObject::destroyed, [h, widget] {
    win::detail::destroy_message_window(reinterpret_cast<HWND>(h));
    forget(h, widget);
  });
  return token;
}

QWidget* WidgetOf(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.byHandle.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == r.byHandle.end() ? nullptr : it->second.data();
}

HWND HandleOf(QWidget* widget) {
  if (!widget) return nullptr;
  Registry& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.byWidget.find(widget);
  if (it != r.byWidget.end()) return reinterpret_cast<HWND>(it->second);
  uintptr_t h = r.nextLocal++;
  r.byHandle[h] = widget;
  r.byWidget[widget] = h;
  QObject::connect(widget, &QObject::destroyed, [h, widget] { forget(h, widget); });
  return reinterpret_cast<HWND>(h);
}

void SetControlId(QWidget* widget, int id) { widget->setObjectName(QString::number(id)); }

int ControlIdOf(const QWidget* widget) {
  if (!widget) return 0;
  bool ok = false;
  int id = widget->objectName().toInt(&ok);
  return ok ? id : 0;
}

QString ToQString(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
QString ToQString(const WCHAR* s) { return s ? QString::fromUtf16(s) : QString(); }
std::u16string FromQString(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

}  // namespace ui
