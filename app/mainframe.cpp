// Main frames: one plug-in view at a time under a menu bar and a toolbar built from it.
#include "frames.h"

#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/string.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace jextor {
namespace {

std::atomic<int> g_serial{0};

// The control id of a view's address bar.
constexpr int kAddressBarId = 250;

std::vector<CMainFrame*>& live_frames() {
  static std::vector<CMainFrame*> v;
  return v;
}

CMainFrame* frame_of(HWND hwnd) {
  for (CMainFrame* f : live_frames())
    if (f->hwnd() == hwnd) return f;
  return nullptr;
}

constexpr int kCascade = 32;

// Where a new frame's outer corner goes: the saved place for the first, a step below and right of
// the last frame shown for every further one (a make-mode window, or any of a later start, steps
// off the first instance's),
// always with its title bar inside the screen's work area.
QPoint new_frame_place(const CMainFrame* self, QPoint saved, QSize size) {
  QPoint at = saved;
  const CMainFrame* last = nullptr;
  for (const CMainFrame* f : live_frames())
    if (f != self && f->isVisible()) last = f;
  if (last) at = last->frameGeometry().topLeft() + QPoint(kCascade, kCascade);
  else if (App().makeMode || App().secondInstance) at += QPoint(kCascade, kCascade);
  QScreen* screen = last ? last->screen() : QGuiApplication::primaryScreen();
  if (!screen) return at;
  QRect area = screen->availableGeometry();
  // Past the far edge the cascade starts again at the corner.
  if (at.x() + std::min(size.width(), area.width()) > area.right() + 1) at.setX(area.left());
  if (at.y() + std::min(size.height(), area.height()) > area.bottom() + 1) at.setY(area.top());
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - kCascade)));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - kCascade)));
  return at;
}

}  // namespace

// ---- CChildView ---------------------------------------------------------------------------------

CChildView::CChildView(int serial, QWidget* parent) : QWidget(parent), serial_(serial) {
  ui::SetControlId(this, 0xE901);
}

void CChildView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = rect().adjusted(20, 20, -20, -20);
  if (serial_ % 2 == 0) p.drawRect(r);
  else p.drawEllipse(r);
}

// ---- CQVToolbarButton ---------------------------------------------------------------------------

CQVToolbarButton::CQVToolbarButton(HMODULE module, int pngId, const std::u16string& text, QWidget* parent)
    : QToolButton(parent) {
  size_t nl = text.rfind(u'\n');
  setText(ui::ToQString(nl == std::u16string::npos ? text : text.substr(nl + 1)));
  setToolTip(ui::ToQString(text));
  setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(static_cast<uintptr_t>(pngId)), u"PNG")) {
    HGLOBAL data = LoadResource(module, res);
    QPixmap pixmap;
    if (data && pixmap.loadFromData(static_cast<const uchar*>(LockResource(data)), SizeofResource(module, res), "PNG")) {
      setIcon(QIcon(pixmap));
      setIconSize(pixmap.size());
    }
  }
}

QSize CQVToolbarButton::sizeHint() const {
  QSize base = QToolButton::sizeHint();
  int textWidth = fontMetrics().horizontalAdvance(text());
  int w = std::max({iconSize().width(), textWidth}) + 8;
  int h = iconSize().height() + fontMetrics().height() + 10;
  return QSize(std::max({w, 64, base.width()}), std::max({h, 64}));
}

// ---- CMainFrame ---------------------------------------------------------------------------------

CMainFrame::CMainFrame() : serial_(g_serial.fetch_add(1)) {
  live_frames().push_back(this);
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);
  childView_ = new CChildView(serial_, stack_);
  stack_->addWidget(childView_);
  toolbar_ = addToolBar(QStringLiteral("Toolbar"));
  toolbar_->setObjectName(QStringLiteral("toolbar"));
  statusBar()->showMessage(ui::ToQString(Tr(u"PaneTxt", u"Support mounting quz, zip, rar, iso archive files")));
  hwnd_ = ui::AttachWindow(this, [this](UINT msg, WPARAM w, LPARAM l) { return WindowProc(msg, w, l); });
}

CMainFrame::~CMainFrame() {
  auto& v = live_frames();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  for (FramePlugin& p : plugins_)
    if (p.main) p.main->Release();
  if (menu_) DestroyMenu(menu_);
}

void CMainFrame::Create() {
  // The first frame of a process parses its own command line: the plug-ins (among them the
  // mount manager that reads the block) are discovered after that step.
  static bool first = true;
  bool firstFrame = first;
  first = false;
  AddNewPlugins();
  int index = MainIni().ReadInt(kPlugIndx, 0);
  if (index < 0 || static_cast<size_t>(index) >= plugins_.size()) index = 0;
  current_ = index;
  // The command line first: a plug-in opens what it was given when its view is created.
  ProcessCommandLine(!firstFrame);
  // A hand-over frame that stays hidden (its command line was a job for a plug-in alone)
  // creates no view: a plug-in's view belongs to the frames a person sees. The process's first
  // frame is such a frame whenever it is shown later (the tray, a later start): it is made whole
  // even while hidden, and its exit asks what every exit asks.
  const bool whole = !releaseAsked_ && (shown_ || firstFrame);
  if (plugins_.empty() || !whole || !ShowPluginView(current_)) {
    stack_->setCurrentWidget(childView_);
    ui::SetControlId(childView_, kPaneId);
    RebuildMenuAndToolbar();
  }
  BuildAcceleratorTable();
  // A view that could not open its command line asked for the frame's release.
  if (!whole) {
    // A hand-over frame that stays hidden has done its work: it goes, so that it keeps no view
    // and no exit waits for it.
    if (!firstFrame && !releaseAsked_) PostMessageW(App().manager, WM_QV_RELEASEFRAME, reinterpret_cast<WPARAM>(hwnd_), 0);
    return;
  }
  int left = std::max(MainIni().ReadInt(kLeftPos, 0), 0);
  int top = std::max(MainIni().ReadInt(kTopPos, 0), 0);
  int width = MainIni().ReadInt(kWndWidth, 620);
  int height = MainIni().ReadInt(kWndHeight, 450);
  if (width < 0) width = left + 620;
  if (height < 0) height = top + 450;
  // A size the frame cannot be shown whole in was never a person's choice (a strip saved by an
  // earlier fault): the default size instead. Whole is its bars and room for a view's list.
  const QSize least = LeastWholeSize();
  setMinimumSize(least);
  if (width < least.width() || height < least.height()) {
    width = std::max(620, least.width());
    height = std::max(450, least.height());
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QSize room = screen->availableGeometry().size();
    width = std::min(width, room.width());
    height = std::min(height, room.height());
  }
  // The saved place is the outer corner, title bar included: move() places that, setGeometry()
  // would place the client area there and push the title bar off the screen.
  resize(width, height);
  move(new_frame_place(this, QPoint(left, top), frameGeometry().size()));
  setWindowTitle(ui::ToQString(Tr(u"QVTitle", u"Jextor Driver")));
  if (!shown_) return;  // whole, hidden until the tray or a later start shows it
  show();
  if (!IsShellExtensionRegistered()) ShowOptionsSheet(this, 1);
}

void CMainFrame::AddNewPlugins() {
  const auto& records = Plugins();
  for (size_t i = plugins_.size(); i < records.size(); ++i) {
    FramePlugin fp;
    void* out = nullptr;
    if (records[i].entry && records[i].entry(&QV3_Frame::CLSID_QV3Plugin, &out) == 0)
      fp.main = static_cast<QV3_Frame::IQV3PluginInterface*>(out);
    plugins_.push_back(fp);
    if (fp.main) fp.main->SetHostCallback(&CMainFrame::HostCallbackFn, this);
  }
}

QSize CMainFrame::LeastWholeSize() const {
  constexpr int kViewRoom = 150;
  int bars = menuBar()->sizeHint().height() + toolbar_->sizeHint().height() + statusBar()->sizeHint().height();
  return QSize(320, bars + kViewRoom).expandedTo(minimumSizeHint());
}

void CMainFrame::ProcessCommandLine(bool mayTakeBlock) {
  shown_ = true;
  std::u16string line, folder;
  if (mayTakeBlock) {
    // A frame made by a hand-over runs the line handed over, or none: never the process's own.
    if (!TakeHandOver(&line, &folder)) return;
  } else {
    line = GetCommandLineW();
    // The folder may be deeper than 260 characters: a cut or empty one would make "tmp" name
    // another folder (the root's).
    folder = CurrentFolder();
  }
  CommandLine cl = ParseCommandLine(line.c_str());
  if (App().makeMode || (cl.args.size() <= 1 && cl.mode != u'M')) return;
  if (folder.empty()) {
    // Deleted, and too deep for its path to be known: the line's relative paths would be taken
    // in some other folder.
    std::fprintf(stderr, "JextorDriver: the command's working folder no longer exists; it is not run: %s\n",
                 win::Utf16ToUtf8(line).c_str());
    shown_ = false;
    return;
  }
  if (folder.back() != u'\\') folder += u'\\';
  // A mount service that did not come up for this program tries again with each later request:
  // its cause (a full disk, another server of the drives) may be gone. The first frame's own
  // request follows the first try at once.
  WCHAR upper = cl.mode;
  CharUpperBuffW(&upper, 1);
  const bool mount = upper == u'M' || (cl.mode == 0 && cl.args.size() > 1 && GetOpenType(cl.args[1]) == 1);
  if (mount && mayTakeBlock && FindPlugin(QV3_Frame::GUID_MountManager) < 0 && RetryRefusedPlugins()) AddNewPlugins();
  bool close = false;
  int result = DispatchToPlugins(static_cast<int>(cl.args.size()) - 1, plugins_, cl.mode, folder.c_str(),
                                 cl.args.data() + 1, &current_, &close);
  if (result != 0) shown_ = false;
}

void CMainFrame::SetPane(QWidget* view) {
  if (!view) return;
  QWidget* old = stack_->currentWidget();
  if (old && old != view) {
    int oldIndex = -1;
    for (size_t i = 0; i < plugins_.size(); ++i)
      if (ui::WidgetOf(plugins_[i].view) == old) oldIndex = static_cast<int>(i);
    ui::SetControlId(old, oldIndex >= 0 ? 0xE901 + oldIndex : 0xE901);
    old->hide();
  }
  if (stack_->indexOf(view) < 0) stack_->addWidget(view);
  ui::SetControlId(view, kPaneId);
  stack_->setCurrentWidget(view);
  view->show();
  LogShownView(view);
}

void CMainFrame::LogShownView(QWidget* view) {
  // A view announced from inside its own CreateView is logged once CreateView has returned it.
  int owner = -1;
  for (size_t i = 0; i < plugins_.size() && i < Plugins().size(); ++i)
    if (ui::WidgetOf(plugins_[i].view) == view) owner = static_cast<int>(i);
  if (owner < 0) return;
  const std::u16string& name = Plugins()[static_cast<size_t>(owner)].displayName;
  // The view's address bar (control 250), when it has one.
  QString address;
  for (QComboBox* combo : view->findChildren<QComboBox*>())
    if (ui::ControlIdOf(combo) == kAddressBarId) {
      address = combo->currentText();
      break;
    }
  ui::HookLog("view " + win::Utf16ToUtf8(name) + ": " + address.toStdString());
}

bool CMainFrame::ShowPluginView(int index) {
  if (index < 0 || static_cast<size_t>(index) >= plugins_.size()) return false;
  FramePlugin& p = plugins_[static_cast<size_t>(index)];
  if (!p.viewRequested && p.main) {
    p.viewRequested = true;
    p.view = p.main->CreateView(hwnd_);
  }
  QWidget* view = ui::WidgetOf(p.view);
  if (!view) return false;
  current_ = index;
  SetPane(view);
  RebuildMenuAndToolbar();
  return true;
}

void CMainFrame::RebuildMenuAndToolbar() {
  if (menu_) DestroyMenu(menu_);
  menu_ = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenuMain));
  if (!menu_) menu_ = CreateMenu();
  TranslateMenu(menu_, u"//RootMenu");
  if (!App().makeMode && !Plugins().empty()) {
    HMENU options = GetSubMenu(menu_, 1);
    if (options) {
      HMENU sw = CreatePopupMenu();
      BuildSwitchMenu(sw, current_);
      int n = GetMenuItemCount(sw);
      for (int i = 0; i < n; ++i) {
        WCHAR text[300];
        GetMenuStringW(sw, static_cast<UINT>(i), text, 300, MF_BYPOSITION);
        InsertMenuW(options, static_cast<UINT>(i), MF_BYPOSITION | (GetMenuState(sw, static_cast<UINT>(i), MF_BYPOSITION) & MF_CHECKED),
                    GetMenuItemID(sw, i), text);
      }
      InsertMenuW(options, static_cast<UINT>(n), MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
      DestroyMenu(sw);
    }
  }
  FramePlugin* p = current_ >= 0 && static_cast<size_t>(current_) < plugins_.size() ? &plugins_[static_cast<size_t>(current_)] : nullptr;
  if (p && p->main) p->main->GetMenus(&MenuMerge, menu_);
  ui::FillMenuBar(menuBar(), menu_, [this](UINT id) { OnCommand(id); }, [this](UINT id, QAction* a) {
    if (id < 40000 || id > 50000) return;
    int check = 0;
    bool enabled = true;
    QueryCommandState(plugins_, id, &check, &enabled);
    if (check >= 0) {
      a->setCheckable(check != 0);
      a->setChecked(check == 1);
    }
    a->setEnabled(enabled);
  });
  toolbar_->clear();
  if (p && p->main) p->main->GetToolbarButtons(&CMainFrame::ToolbarButtonFn, this);
  if (Plugins().size() > 1 && !App().makeMode) {
    auto* b = new CQVToolbarButton(nullptr, 160, Tr(u"Swtc", u"Switch View"), toolbar_);
    b->setObjectName(QString::number(ID_SWITCH_VIEW));
    HMENU sw = CreatePopupMenu();
    BuildSwitchMenu(sw, current_);
    b->setMenu(ui::BuildMenu(sw, b, [this](UINT id) { OnCommand(id); }));
    b->setPopupMode(QToolButton::InstantPopup);
    DestroyMenu(sw);
    toolbar_->addWidget(b);
  }
  toolbar_->setVisible(!toolbar_->actions().isEmpty());
}

int CMainFrame::ToolbarButtonFn(void* context, int, UINT commandId, int flags, const WCHAR* text, int png) {
  auto* f = static_cast<CMainFrame*>(context);
  HMODULE module = nullptr;
  if (f->current_ >= 0 && static_cast<size_t>(f->current_) < Plugins().size()) module = Plugins()[static_cast<size_t>(f->current_)].module;
  auto* b = new CQVToolbarButton(module, png, text ? text : u"", f->toolbar_);
  b->setObjectName(QString::number(commandId));
  if (flags & 1) {
    HMENU sw = CreatePopupMenu();
    BuildSwitchMenu(sw, f->current_);
    b->setMenu(ui::BuildMenu(sw, b, [f](UINT id) { f->OnCommand(id); }));
    b->setPopupMode(QToolButton::MenuButtonPopup);
    DestroyMenu(sw);
  }
  QObject::connect(b, &QToolButton::clicked, f, [f, commandId] { f->OnCommand(commandId); });
  f->toolbar_->addWidget(b);
  return 1;
}

void CMainFrame::BuildAcceleratorTable() {
  for (QShortcut* s : shortcuts_) delete s;
  shortcuts_.clear();
  accels_ = BuildAccelerators(plugins_, current_);
  for (const ACCEL& a : accels_) {
    QString key = ui::AcceleratorText(a);
    if (key.isEmpty()) continue;
    auto* s = new QShortcut(QKeySequence(key), this);
    UINT cmd = a.cmd;
    QObject::connect(s, &QShortcut::activated, this, [this, cmd] { OnCommand(cmd); });
    shortcuts_.push_back(s);
  }
}

void CMainFrame::OnCommand(UINT id) {
  // The current view first, then the views of the plug-ins before it.
  for (int i = current_; i >= 0 && static_cast<size_t>(i) < plugins_.size(); --i) {
    HWND view = plugins_[static_cast<size_t>(i)].view;
    if (view && SendMessageW(view, WM_COMMAND, id, 0) != 0) return;
  }
  if (id >= ID_SWITCH_FIRST && id < ID_SWITCH_FIRST + Plugins().size()) {
    int i = static_cast<int>(id - ID_SWITCH_FIRST);
    if (i != current_ && ShowPluginView(i)) BuildAcceleratorTable();
    return;
  }
  switch (id) {
    case ID_APP_EXIT: RequestClose(true); break;
    case ID_OPTIONS: ShowOptionsSheet(this, 0); break;
    case ID_HELP_TOPICS: ShowHelp(this); break;
    case ID_UPDATE: ShellExecuteW(hwnd_, u"open", u"https://www.jextor.example/", nullptr, nullptr, SW_SHOW); break;
    case ID_APP_ABOUT: ShowAbout(this); break;
    case ID_FEEDBACK: StartFeedback(); break;
    default: break;
  }
}

LRESULT CMainFrame::WindowProc(UINT msg, WPARAM w, LPARAM) {
  switch (msg) {
    case WM_COMMAND: OnCommand(static_cast<UINT>(w & 0xFFFF)); return 0;
    case WM_QV_RELOADVIEW: RebuildMenuAndToolbar(); return 0;
    case WM_CLOSE: RequestClose(false); return 0;
    default: return 0;
  }
}

void CMainFrame::SaveConfig() {
  if (isMinimized() || isMaximized()) return;
  // The same geometry that Create restores: the frame's outer one grew the window each run.
  QRect r = geometry();
  MainIni().WriteInt(kWndWidth, r.width());
  MainIni().WriteInt(kWndHeight, r.height());
  // The outer corner, as Create places it.
  MainIni().WriteInt(kLeftPos, frameGeometry().x());
  MainIni().WriteInt(kTopPos, frameGeometry().y());
  MainIni().WriteInt(kPlugIndx, current_);
}

void CMainFrame::RequestClose(bool exitCommand) {
  SaveConfig();
  // A frame with mounted drives hides instead of ending the program.
  LPARAM flag = exitCommand ? 1 : (HasMountedDrives() ? 0 : 1);
  PostMessageW(App().manager, WM_QV_CLOSEFRAME, reinterpret_cast<WPARAM>(hwnd_), flag);
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  if (allowClose_) {
    e->accept();
    return;
  }
  e->ignore();
  RequestClose(false);
}

void CMainFrame::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    RequestClose(false);
    return;
  }
  QMainWindow::keyPressEvent(e);
}

int CMainFrame::HostCallbackFn(void* context, int code, void* data) {
  auto* f = static_cast<CMainFrame*>(context);
  switch (code) {
    case QV3_Frame::HostViewCreated:
      if (data) f->SetPane(ui::WidgetOf(static_cast<HWND>(data)));
      break;
    case QV3_Frame::HostGetManagerInfo: {
      auto* out = static_cast<uint32_t*>(data);
      out[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(App().manager));
      out[1] = kMenuTray;
      break;
    }
    case QV3_Frame::HostReleaseFrame:
      if (data == nullptr) f->releaseAsked_ = true;
      if (data == nullptr) PostMessageW(App().manager, WM_QV_RELEASEFRAME, reinterpret_cast<WPARAM>(f->hwnd_), 0);
      else if (reinterpret_cast<uintptr_t>(data) == 5) f->ShowPluginView(f->current_);
      break;
    case QV3_Frame::HostReloadView: SendMessageW(f->hwnd_, WM_QV_RELOADVIEW, 0, 0); break;
    case QV3_Frame::HostTrackPopupMenu: {
      auto* r = static_cast<const QV3_Frame::PopupMenuRequest*>(data);
      HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(r->owner));
      // Behind a guard: the frame (and the menu with it) may be destroyed while the menu is open.
      QPointer<QMenu> menu = ui::BuildMenu(reinterpret_cast<HMENU>(static_cast<uintptr_t>(r->menu)), f, [owner, f](UINT id) {
        if (owner) SendMessageW(owner, WM_COMMAND, id, 0);
        else f->OnCommand(id);
      });
      menu->exec(QPoint(r->x, r->y));
      delete menu.data();
      break;
    }
    default: break;
  }
  return 0;
}

// ---- Help ---------------------------------------------------------------------------------------

void ShowHelp(QWidget* owner) {
  // The install puts the program's help page beside it; the desktop's opener shows it.
  const std::u16string help = ProgramFolder() + u"help\\README.md";
  ui::ShowDocument(help, owner, Tr(u"NoHelp", u"The help cannot be opened. It is installed as:") + u"\n" + ui::ReadableText(help),
                   Tr(u"QVTitle", u"Jextor Driver"));
}

// ---- Lookups for the manager and the tests ------------------------------------------------------

int FrameCurrentPlugin(HWND frame) {
  CMainFrame* f = frame_of(frame);
  return f ? f->current() : -1;
}

HMENU FrameMenu(HWND frame) {
  CMainFrame* f = frame_of(frame);
  return f ? f->menu() : nullptr;
}

std::vector<ACCEL> FrameAccelerators(HWND frame) {
  CMainFrame* f = frame_of(frame);
  return f ? f->accelerators() : std::vector<ACCEL>();
}

}  // namespace jextor
