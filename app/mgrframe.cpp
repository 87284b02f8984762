// The hidden manager window: the list of main frames, the tray icon and the messages of the
// single-instance protocol.
#include "frames.h"

#include <qvcore.h>
#include <ui/ui.h>

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>

#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace jextor {
namespace {

CMgrFrame* g_manager = nullptr;
int g_signalPipe[2] = {-1, -1};

// An exit the program did not choose: the X server went away and Qt ended the process from
// inside its event loop. No window can be shown any more, but the drives' changes are saved.
void on_unchosen_exit() {
  if (g_manager && !g_manager->closed()) g_manager->SaveBeforeExit();
}

void on_end_signal(int) {
  char c = 1;
  ssize_t r = write(g_signalPipe[1], &c, 1);
  (void)r;
}

std::u16string drive_display_name(WCHAR letter) {
  WCHAR root[4] = {letter, u':', u'\\', 0};
  WCHAR label[MAX_PATH] = {};
  std::u16string name;
  if (GetVolumeInformationW(root, label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0) && label[0]) name = label;
  else name = Tr(u"LocalDisk", u"Local Disk");
  WCHAR tail[8] = {u' ', u'(', letter, u':', u')', 0};
  return name + tail;
}

}  // namespace

CMgrFrame::CMgrFrame() {
  setWindowTitle(QStringLiteral("QV3Frame Manage Window"));
  hwnd_ = ui::AttachWindow(this, [this](UINT msg, WPARAM w, LPARAM l) { return WindowProc(msg, w, l); });
}

CMgrFrame::~CMgrFrame() { RemoveTrayIcon(); }

std::vector<CMainFrame*> CMgrFrame::frames() const {
  std::vector<CMainFrame*> out;
  for (const auto& f : frames_)
    if (f) out.push_back(f.data());
  return out;
}

CMainFrame* CMgrFrame::frameOf(HWND hwnd) const {
  for (CMainFrame* f : frames())
    if (f->hwnd() == hwnd) return f;
  return nullptr;
}

void CMgrFrame::AddTrayIcon() {
  if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(QApplication::style()->standardIcon(QStyle::SP_DriveCDIcon), this);
  tray_->setToolTip(QStringLiteral("Jextor Driver"));
  QObject::connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) TrayEvent(WM_LBUTTONDOWN);
    else if (r == QSystemTrayIcon::Context) TrayEvent(WM_RBUTTONUP);
  });
  tray_->show();
}

void CMgrFrame::RemoveTrayIcon() {
  delete tray_;
  tray_ = nullptr;
}

LRESULT CMgrFrame::WindowProc(UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_QV_NEWFRAME:
      if (w == kHandOverW && l == kHandOverL) NewFrame();
      return 0;
    case WM_QV_CLOSEFRAME: CloseRequest(reinterpret_cast<HWND>(w), l); break;
    case WM_QV_RELEASEFRAME: Release(reinterpret_cast<HWND>(w), l); break;
    case WM_QV_FRONT: {
      std::vector<CMainFrame*> list = frames();
      if (list.empty()) return 0;
      PostMessageW(list.front()->hwnd(), WM_COMMAND, ID_SWITCH_FIRST, 0);
      list.front()->showNormal();
      list.front()->raise();
      list.front()->activateWindow();
      return 0;
    }
    case WM_QV_TRAY:
      if (w == kMenuTray) TrayEvent(l);
      return 0;
    case WM_COMMAND: {
      UINT id = static_cast<UINT>(w & 0xFFFF);
      std::vector<CMainFrame*> list = frames();
      if (id == ID_TRAY_SHOW) {
        if (!list.empty()) list.front()->showNormal();
      } else if (id == ID_TRAY_EXIT) {
        ExitAll(true);
      } else if (id == ID_APP_ABOUT) {
        ShowAbout(nullptr);
      } else {
        TrayCommand(id);
        if (!list.empty()) SendMessageW(list.front()->hwnd(), WM_COMMAND, id, 0);
      }
      break;
    }
    case WM_QUERYENDSESSION: EndSession(); return TRUE;
    case WM_CLOSE:
      RemoveTrayIcon();
      closed_ = true;
      // A window still open for a job (the error list of an extraction whose frame was closed)
      // ends the program when it is closed: the loops end from the outside in.
      ui::RunAtOuterLoop([code = exitCode_] { QApplication::exit(code); });
      return 0;
    default: return 0;
  }
  CheckEmpty();
  return 0;
}

void CMgrFrame::CheckEmpty() {
  if (!closed_ && frames().empty()) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void CMgrFrame::NewFrame() {
  auto* f = new CMainFrame();
  frames_.push_back(f);
  f->Create();
}

void CMgrFrame::DestroyFrame(CMainFrame* f) {
  frames_.erase(std::remove(frames_.begin(), frames_.end(), QPointer<CMainFrame>(f)), frames_.end());
  f->AllowClose();
  // This may run inside a loop of the frame's own dialog or menu (a posted message, the end of
  // the session): those loops end first and the frame goes once control is back.
  ui::DestroyDeferred(f);
}

void CMgrFrame::CloseRequest(HWND frame, LPARAM flag) {
  CMainFrame* f = frameOf(frame);
  std::vector<CMainFrame*> list = frames();
  if (flag == 1000) {
    ExitAll(false);
  } else if (list.size() > 1) {
    if (f) DestroyFrame(f);
  } else if (flag != 0) {
    if (!f || PluginsCanClose(f->plugins())) {
      for (CMainFrame* g : list) DestroyFrame(g);
    }
  } else if (f) {
    f->hide();  // the program stays in the tray
  }
}

void CMgrFrame::Release(HWND frame, LPARAM save) {
  CMainFrame* f = frameOf(frame);
  if (!f) return;
  if (save && frames().size() == 1) f->SaveConfig();
  if (frames().size() == 1 && f->ReleaseAsked()) exitCode_ = 1;
  DestroyFrame(f);
}

void CMgrFrame::ExitAll(bool askPlugins) {
  std::vector<CMainFrame*> list = frames();
  if (!list.empty()) {
    if (askPlugins && !PluginsCanClose(list.front()->plugins())) return;
    list.front()->SaveConfig();
  }
  for (CMainFrame* f : list) DestroyFrame(f);
  CheckEmpty();
}

void CMgrFrame::EndSession() {
  // Marked first: the boxes the end closes below were answered by nobody.
  ui::MarkSessionEnd();
  RemoveTrayIcon();
  std::vector<CMainFrame*> list = frames();
  if (!list.empty() && HasMountedDrives()) {
    WCHAR arg[] = u"-endsession";
    WCHAR* argv[] = {arg};
    DispatchToPlugins(1, list.front()->plugins(), u'm', nullptr, argv, nullptr, nullptr);
  }
  bool ask = HasMountedDrives();
  if (!list.empty() && ask && !PluginsCanClose(list.front()->plugins())) return;
  if (!list.empty()) list.front()->SaveConfig();
  for (CMainFrame* f : list) DestroyFrame(f);
  if (frames().empty()) WindowProc(WM_QV_CLOSEFRAME, reinterpret_cast<WPARAM>(hwnd_), 1);
}

void CMgrFrame::SaveBeforeExit() {
  std::vector<CMainFrame*> list = frames();
  if (list.empty() || !HasMountedDrives()) return;
  WCHAR arg[] = u"-endsession";
  WCHAR* argv[] = {arg};
  DispatchToPlugins(1, list.front()->plugins(), u'm', nullptr, argv, nullptr, nullptr);
}

void CMgrFrame::TrayEvent(LPARAM mouse) {
  std::vector<CMainFrame*> list = frames();
  if (mouse == WM_LBUTTONDOWN) {
    if (list.empty()) return;
    CMainFrame* f = list.front();
    // One plain hide or show per click: minimising first raced with the window system's own
    // state change and lost about one click in six.
    if (f->isVisible() && !f->isMinimized()) {
      f->hide();
    } else {
      f->showNormal();
      f->raise();
      f->activateWindow();
    }
  } else if (mouse == WM_RBUTTONUP) {
    HMENU menu = BuildTrayMenu();
    QPointer<QMenu> q = ui::BuildMenu(GetSubMenu(menu, 0), this, [this](UINT id) { WindowProc(WM_COMMAND, id, 0); });
    activateWindow();
    q->exec(QCursor::pos());
    delete q.data();
    DestroyMenu(menu);
  }
}

void CMgrFrame::TrayCommand(UINT id) {
  std::vector<WCHAR> drives = ListOwnDrives();
  if (id == ID_TRAY_UNMOUNT_ALL || (id >= ID_TRAY_UNMOUNT_FIRST && id < ID_TRAY_UNMOUNT_FIRST + drives.size())) {
    std::u16string args = id == ID_TRAY_UNMOUNT_ALL ? std::u16string(u"-unmountall")
                                                     : FormatW(u"-unmount:%c", drives[id - ID_TRAY_UNMOUNT_FIRST]);
    std::u16string line = MakeCommandLine(ProgramPath(), {args});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  } else if (id >= ID_TRAY_OPEN_FIRST && id < ID_TRAY_OPEN_FIRST + drives.size()) {
    std::u16string root = FormatW(u"%c:\\", drives[id - ID_TRAY_OPEN_FIRST]);
    ShellExecuteW(hwnd_, u"open", root.c_str(), nullptr, nullptr, SW_SHOW);
  }
}

// ---- Free functions -----------------------------------------------------------------------------

std::vector<WCHAR> ListOwnDrives() {
  std::vector<WCHAR> out;
  HMODULE kernel = GetModuleHandleW(u"JXKernel.dll");
  if (!kernel) return out;
  auto entry = reinterpret_cast<NQVCore::PFN_QueryInterface>(GetProcAddress(kernel, "QueryInterface"));
  NQVCore::IQVCoreUnit* unit = nullptr;
  if (!entry || entry(&NQVCore::CLSID_QVCoreUnit, reinterpret_cast<void**>(&unit)) != S_OK || !unit) return out;
  for (WCHAR c = u'C'; c <= u'Z'; ++c)
    if (unit->IsVirtualDrive(c) == 0) out.push_back(c);
  unit->Release();
  return out;
}

HMENU BuildTrayMenu() {
  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenuTray));
  if (!menu) return nullptr;
  TranslateMenu(menu, u"//TrayMenu");
  HMENU popup = GetSubMenu(menu, 0);
  std::vector<WCHAR> drives = ListOwnDrives();
  if (drives.empty() || !popup) return menu;
  UINT at = 0;
  InsertMenuW(popup, at++, MF_BYPOSITION | MF_STRING, ID_TRAY_UNMOUNT_ALL, Tr(u"UnmntAll", u"Unmount all").c_str());
  InsertMenuW(popup, at++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
  std::u16string open = Tr(u"Open", u"Open");
  for (size_t i = 0; i < drives.size(); ++i) {
    HMENU sub = CreatePopupMenu();
    AppendMenuW(sub, MF_STRING, ID_TRAY_UNMOUNT_FIRST + i, FormatW(u"Unmount %c:", drives[i]).c_str());
    AppendMenuW(sub, MF_STRING, ID_TRAY_OPEN_FIRST + i, FormatW(u"%s %c:\\", open.c_str(), drives[i]).c_str());
    InsertMenuW(popup, at++, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), drive_display_name(drives[i]).c_str());
  }
  InsertMenuW(popup, at, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
  return menu;
}

CMgrFrame* Manager() { return g_manager; }

HWND CreateManagerWindow() {
  if (!g_manager) {
    g_manager = new CMgrFrame();
    App().manager = g_manager->hwnd();
  }
  return g_manager->hwnd();
}

void DestroyManagerWindow() {
  if (!g_manager) return;
  // Frames destroyed in the last turn of the loop go now.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (CMainFrame* f : g_manager->frames()) {
    f->AllowClose();
    delete f;
  }
  delete g_manager;
  g_manager = nullptr;
  App().manager = nullptr;
}

int FrameCount() { return g_manager ? static_cast<int>(g_manager->frames().size()) : 0; }

HWND FrameAt(int index) {
  if (!g_manager) return nullptr;
  auto list = g_manager->frames();
  return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)]->hwnd() : nullptr;
}

HWND FirstFrame() { return FrameAt(0); }

void EndSession() {
  if (g_manager) g_manager->EndSession();
}

bool TrayPresent() { return g_manager && g_manager->trayPresent(); }

int RunMessageLoop() {
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
      char buf[16];
      while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
      }
      if (g_manager) g_manager->WindowProc(WM_QUERYENDSESSION, 0, 0);
      // The end of the session: a window open for a job (its loop nested in the main one) is
      // ended with the program, not waited for.
      if (g_manager && g_manager->frames().empty() && QThread::currentThread()->loopLevel() > 1) QApplication::exit(0);
    });
    struct sigaction sa{};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    // The ways a Linux session ends: each saves what the person would otherwise lose.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &sa, nullptr);
  }
  static const bool exitHook = std::atexit(on_unchosen_exit) == 0;
  (void)exitHook;
  // Qt ends the process right after it says the display went. Saved here, at that moment, the
  // drives' changes meet every library whole; by the exit handlers, the libraries loaded after
  // the hook was set have already run their clean-up.
  static ui::DisplayLostHandler* const displayLost = new ui::DisplayLostHandler(on_unchosen_exit);
  (void)displayLost;
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [](QSessionManager&) {
    if (g_manager) g_manager->WindowProc(WM_QUERYENDSESSION, 0, 0);
  });
  int code = g_manager && g_manager->closed() ? 0 : QApplication::exec();
  // Frames whose destruction waited for a nested loop that the end of the program broke off.
  ui::DestroyPendingWindows();
  return code;
}

}  // namespace jextor
