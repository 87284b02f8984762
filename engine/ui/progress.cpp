// The progress window of one job (window 101) and the engine's I_QuzCoreUI calls into it.
//
// The job thread never blocks on the window: progress, status, title and error lines are queued
// to the GUI thread (progress coalesced into one pending update); only prompts block, and only
// the job thread. Cancel sets the result, the pause and closed events and a flag that answers
// every later prompt declined unseen, closes any prompt open under the window, then waits for
// the job thread in a local event loop.
#include "krnlui.h"

#include <ui/pathlabel.h>
#include <ui/ui.h>

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace jxkrnlui {

// ---- The window ----------------------------------------------------------------------------------
class ProgressWidget : public QWidget {
 public:
  ProgressWidget(CLiteQuzCoreUIDlg* owner) : owner_(owner) {
    ui::SetControlId(this, 101);
    setWindowTitle(QStringLiteral("Quorvel"));
    auto* layout = new QVBoxLayout(this);
    auto* upper = new QGroupBox(this);
    auto* ul = new QVBoxLayout(upper);
    // The line naming the item may hold a long path: cut in the middle to the window's width.
    status = new ui::PathLabel(QString(), upper);
    ui::SetControlId(status, 1009);
    ul->addWidget(status);
    auto* itemRow = new QHBoxLayout;
    itemBar = bar(upper, 1005);
    itemRow->addWidget(itemBar);
    itemText = label(upper, 1006, QStringLiteral("0%"));
    itemText->hide();
    itemRow->addWidget(itemText);
    ul->addLayout(itemRow);
    layout->addWidget(upper);

    auto* lower = new QGroupBox(this);
    auto* ll = new QVBoxLayout(lower);
    auto* times = new QHBoxLayout;
    times->addWidget(new QLabel(QStringLiteral("Elapsed Time:"), lower));
    elapsed = label(lower, 1007, QStringLiteral("00:00:00"));
    times->addWidget(elapsed);
    times->addWidget(new QLabel(QStringLiteral("Time Left:"), lower));
    left = label(lower, 1008, QStringLiteral("00:00:00"));
    times->addWidget(left);
    ll->addLayout(times);
    auto* ratioRow = new QHBoxLayout;
    ratioLabel = label(lower, 1083, QStringLiteral("Compression ratio:"));
    ratio = label(lower, 1010, QStringLiteral("0%"));
    ratioLabel->hide();
    ratio->hide();
    ratioRow->addWidget(ratioLabel);
    ratioRow->addWidget(ratio);
    ratioRow->addStretch();
    ll->addLayout(ratioRow);
    auto* totalRow = new QHBoxLayout;
    totalRow->addWidget(new QLabel(QStringLiteral("Processed:"), lower));
    totalText = label(lower, 1002, QStringLiteral("0%"));
    totalRow->addWidget(totalText);
    totalRow->addStretch();
    ll->addLayout(totalRow);
    totalBar = bar(lower, 1001);
    ll->addWidget(totalBar);
    layout->addWidget(lower);

    auto* buttons = new QHBoxLayout;
    backButton = button(1041, QStringLiteral("&BackGround"));
    pauseButton = button(1003, QStringLiteral("&Pause"));
    cancelButton = button(IDCANCEL, QStringLiteral("Cancel"));
    helpButton = button(1004, QStringLiteral("&Help"));
    for (auto* b : {backButton, pauseButton, cancelButton, helpButton}) buttons->addWidget(b);
    backButton->setDefault(true);
    layout->addLayout(buttons);
    connect(backButton, &QPushButton::clicked, this, [this] { owner_->Background(); });
    connect(pauseButton, &QPushButton::clicked, this, [this] { owner_->TogglePause(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { owner_->End(IDCANCEL); });
    connect(helpButton, &QPushButton::clicked, this, [this] { ShowHelp(); });
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, [this] { owner_->Tick(); });
    resize(420, sizeHint().height());
  }

  // The help installed beside the program; a box says where it is when nothing shows it.
  void ShowHelp() {
    WCHAR exe[4096] = {};
    DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
    std::u16string path(exe, n < 4096 ? n : 0);
    size_t slash = path.rfind(u'\\');
    const std::u16string folder = slash == std::u16string::npos ? u"" : path.substr(0, slash + 1);
    std::u16string help = folder + u"Quorvel3.chm";
    if (!FileExists(help)) help = folder + u"help\\README.md";
    ui::ShowDocument(help, this, Tr(u"NoHelp", u"The help cannot be opened. It is installed as:") + u"\n" + ui::ReadableText(help),
                     windowTitle().toStdU16String());
  }

  QLabel* label(QWidget* parent, int id, const QString& text) {
    auto* l = new QLabel(text, parent);
    ui::SetControlId(l, id);
    return l;
  }
  QProgressBar* bar(QWidget* parent, int id) {
    auto* b = new QProgressBar(parent);
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(false);
    ui::SetControlId(b, id);
    return b;
  }
  QPushButton* button(int id, const QString& text) {
    auto* b = new QPushButton(text, this);
    ui::SetControlId(b, id);
    return b;
  }

  CLiteQuzCoreUIDlg* owner_;
  QLabel *status, *itemText, *elapsed, *left, *ratioLabel, *ratio, *totalText;
  QProgressBar *itemBar, *totalBar;
  QPushButton *backButton, *pauseButton, *cancelButton, *helpButton;
  QTimer timer;
  QSystemTrayIcon* tray = nullptr;
  QMenu* trayMenu = nullptr;
  QEventLoop* loop = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    owner_->End(IDCANCEL);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) owner_->End(IDCANCEL);
    else QWidget::keyPressEvent(e);
  }
};

namespace {

constexpr qint64 kPaceMs = 100;

QString clock_text(int seconds) {
  return QString::asprintf("%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

// Icon 110 with the percent written on it.
QIcon tray_icon(int percent) {
  QPixmap pm(16, 16);
  pm.fill(QColor(0, 90, 160));
  QPainter p(&pm);
  QFont f(QStringLiteral("Tahoma"));
  f.setPointSize(8);
  p.setFont(f);
  p.setPen(Qt::white);
  int x = percent < 10 ? 4 : percent == 100 ? -2 : 0;
  p.drawText(x, 1, 18, 15, Qt::AlignLeft | Qt::AlignTop, QString::number(percent));
  return QIcon(pm);
}

}  // namespace

// ---- Object ----------------------------------------------------------------------------------------
CLiteQuzCoreUIDlg::CLiteQuzCoreUIDlg() {
  // The pause event is named after the creating thread: two windows of one thread share the
  // name, one after the other.
  pauseName_ = FormatW(u"%08X", GetCurrentThreadId());
  pause_ = CreateEventW(nullptr, TRUE, TRUE, pauseName_.c_str());
  closed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CLiteQuzCoreUIDlg::~CLiteQuzCoreUIDlg() {
  if (thread_.joinable()) thread_.join();
  if (pause_) CloseHandle(pause_);
  if (closed_) CloseHandle(closed_);
}

HRESULT CLiteQuzCoreUIDlg::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (riid == IID_IUnknown || riid == NQVEngine::IID_I_QuzCoreUI)
    *object = static_cast<NQVEngine::I_QuzCoreUI*>(this);
  else if (riid == NQVEngine::IID_I_QuzCoreUI2)
    *object = static_cast<NQVEngine::I_QuzCoreUI2*>(this);
  else
    return E_NOTIMPL;
  AddRef();
  return S_OK;
}

ULONG CLiteQuzCoreUIDlg::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

QWidget* CLiteQuzCoreUIDlg::Widget() const { return widget_.data(); }

void CLiteQuzCoreUIDlg::post(std::function<void()> fn) {
  QWidget* w = widget_.data();
  if (!w) return;
  QMetaObject::invokeMethod(w, std::move(fn), Qt::QueuedConnection);
}

void CLiteQuzCoreUIDlg::post_paced(QElapsedTimer* shown, std::function<void()> fn) {
  // A job of many small items changes its status and bars per item; showing each change would
  // cost the job more than its items. A change shows at once unless the last one showed less than
  // kPaceMs ago, else when that time is up.
  post([this, shown, fn = std::move(fn)] {
    QWidget* w = widget_.data();
    if (!w) return;
    qint64 since = shown->isValid() ? shown->elapsed() : kPaceMs;
    auto show = [shown, fn] {
      shown->start();
      fn();
    };
    if (since >= kPaceMs) show();
    else QTimer::singleShot(static_cast<int>(kPaceMs - since), w, show);
  });
}

void CLiteQuzCoreUIDlg::Run() {
  auto* w = new ProgressWidget(this);
  widget_ = w;
  TranslateWidget(w, u"//UI_MAINDIALOG");
  {
    std::lock_guard g(lock_);
    title_ = ui::FromQString(w->windowTitle());
  }
  if (QScreen* s = QApplication::primaryScreen()) w->move(s->availableGeometry().center() - w->rect().center());
  w->show();
  w->backButton->setFocus();
  w->timer.start();
  QEventLoop loop;
  w->loop = &loop;
  // A signal that would end the program stops the job first, as Cancel does.
  JobStopSignals stopSignals([this] { End(IDCANCEL); });
  // So does the display going away, which ends the program from inside this loop: the job is
  // stopped and waited for there, with no window left to serve it.
  ui::DisplayLostHandler displayLost([this] {
    ended_ = true;
    stop_job();
    if (thread_.joinable()) thread_.join();
  });
  AddRef();  // the job thread's
  thread_ = std::thread([this] { job_thread(); });
  loop.exec();
  // A loop ended from outside (the program ends) cancels the job as its Cancel button does; the
  // job thread no longer waits for the error list to be closed.
  End(IDCANCEL);
  w->timer.stop();
  if (thread_.joinable()) ui::WaitServing([this] { thread_.join(); });
  delete errors_;
  errors_ = nullptr;
  widget_ = nullptr;
  delete w;
}

void CLiteQuzCoreUIDlg::job_thread() {
  JobStopSignals::BlockInThisThread();
  HRESULT hr = job_ ? job_->Run(0) : E_FAIL;
  // A job that went to its end but reported errors did not do all it was asked.
  if (hr == NQVEngine::kItemsFailed || (hr == S_OK && errorListMade_)) {
    itemsFailed_ = true;
    hr = S_OK;
  }
  if (errorListVisible_) {
    ShowProgress(SW_HIDE);
    WaitForSingleObject(closed_, INFINITE);
  }
  post([this, hr] { End(hr ? IDCANCEL : IDOK); });
  Release();
}

void CLiteQuzCoreUIDlg::End(int id) {
  if (ended_.exchange(true)) return;
  ProgressWidget* w = static_cast<ProgressWidget*>(widget_.data());
  if (id == IDCANCEL) {
    stop_job();
    // A prompt open under the window ends as declined.
    if (w)
      for (QDialog* d : w->findChildren<QDialog*>())
        if (d->isVisible()) d->reject();
    // The job thread is waited for once the window's loop has ended (Run), never here: a prompt's
    // loop may lie below this call, and it must unwind for the job thread to go on.
  } else if (w) {
    w->hide();
  }
  if (w) {
    if (w->tray) w->tray->hide();
    if (w->loop) w->loop->quit();
  }
}

void CLiteQuzCoreUIDlg::stop_job() {
  cancelled_ = true;
  result_ = E_ABORT;
  paused_ = false;
  SetEvent(pause_);
  SetEvent(closed_);
}

void CLiteQuzCoreUIDlg::BreakOff() {
  result_ = E_ABORT;
  cancelled_ = true;  // later prompts end declined unseen
  // The job stops at its next check and ends as any job does: what it could not do (the
  // password not given) is in its error list before the window goes.
}

void CLiteQuzCoreUIDlg::TogglePause() {
  auto* w = static_cast<ProgressWidget*>(widget_.data());
  if (!paused_) {
    paused_ = true;
    ResetEvent(pause_);
    if (w) {
      w->pauseButton->setText(ui::ToQString(Tr(u"Resume", u"&Continue")));
      w->setWindowTitle(ui::ToQString(Tr(u"PausePrompt", u"Paused, press \"Continue\" to resume")));
    }
  } else {
    paused_ = false;
    SetEvent(pause_);
    if (w) {
      w->pauseButton->setText(ui::ToQString(Tr(u"Pause", u"&Pause")));
      w->setWindowTitle(ui::ToQString(Title()));
    }
  }
}

std::u16string CLiteQuzCoreUIDlg::Title() const {
  std::lock_guard g(lock_);
  return title_;
}

QString CLiteQuzCoreUIDlg::RatioText() const {
  auto* w = static_cast<ProgressWidget*>(widget_.data());
  return w && w->ratio->isVisibleTo(w) ? w->ratio->text() : QString();
}

void CLiteQuzCoreUIDlg::Tick() {
  if (paused_) return;
  auto* w = static_cast<ProgressWidget*>(widget_.data());
  if (!w) return;
  int e = ++elapsed_;
  w->elapsed->setText(clock_text(e));
  if (totalPercent_ != 0 && remaining_ >= 0) w->left->setText(clock_text(remaining_));
  if (background_ && w->tray) {
    w->tray->setIcon(tray_icon(totalPercent_));
    w->tray->setToolTip(ui::ToQString(Title()));
  }
  ULONGLONG u = unpacked_, p = packed_;
  if (u && p) {
    ULONGLONG r = p * 100 / u;
    if (r <= 100) {
      w->ratio->setText(QString::asprintf("%d%%", static_cast<int>(r)));
      w->ratio->show();
      w->ratioLabel->show();
    }
  }
}

void CLiteQuzCoreUIDlg::Background() {
  auto* w = static_cast<ProgressWidget*>(widget_.data());
  if (!w) return;
  // Without a notification area there would be no way back to a hidden window: it is minimised.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    w->showMinimized();
    background_ = true;
    return;
  }
  {
    if (!w->tray) {
      w->tray = new QSystemTrayIcon(w);
      w->trayMenu = new QMenu(w);
      QAction* restore = w->trayMenu->addAction(ui::ToQString(TrIn(u"//TRAYMENU", u"40001", u"&Restore")));
      restore->setObjectName(QStringLiteral("40001"));
      QAction* pause = w->trayMenu->addAction(QString());
      pause->setObjectName(QStringLiteral("40002"));
      QAction* brk = w->trayMenu->addAction(ui::ToQString(TrIn(u"//TRAYMENU", u"40003", u"&Break")));
      brk->setObjectName(QStringLiteral("40003"));
      QObject::connect(restore, &QAction::triggered, w, [this] { Restore(); });
      QObject::connect(pause, &QAction::triggered, w, [this] { TogglePause(); });
      QObject::connect(brk, &QAction::triggered, w, [this] { End(IDCANCEL); });
      QObject::connect(w->trayMenu, &QMenu::aboutToShow, w, [this, pause] {
        pause->setText(ui::ToQString(paused_ ? Tr(u"Resume", u"&Continue") : Tr(u"Pause", u"&Pause")));
      });
      w->tray->setContextMenu(w->trayMenu);
      QObject::connect(w->tray, &QSystemTrayIcon::activated, w, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) Restore();
      });
    }
    w->tray->setIcon(tray_icon(totalPercent_));
    w->tray->setToolTip(ui::ToQString(Title()));
    w->tray->show();
  }
  w->hide();
  background_ = true;
}

void CLiteQuzCoreUIDlg::Restore() {
  auto* w = static_cast<ProgressWidget*>(widget_.data());
  if (!w) return;
  if (w->tray) w->tray->hide();
  w->showNormal();
  background_ = false;
}

// ---- I_QuzCoreUI -------------------------------------------------------------------------------------
int CLiteQuzCoreUIDlg::ShowProgress(int show) {
  post([this, show] {
    if (QWidget* w = widget_.data()) {
      if (show == SW_HIDE) w->hide();
      else w->show();
    }
  });
  return 0;
}

int CLiteQuzCoreUIDlg::MessageBox(const WCHAR* text, const WCHAR* textKey, const WCHAR* caption,
                                  const WCHAR* captionKey, DWORD type) {
  std::u16string t = text ? text : u"";
  if (textKey && *textKey) t = Tr(textKey, t.c_str());
  std::u16string c = caption ? caption : u"";
  bool yesNo = (type & 0x4) != 0;
  if (!yesNo && caption && captionKey && *captionKey) c = Tr(captionKey, c.c_str());
  c = ui::ReadableText(c);  // the engine names the file it asks about here
  // Nobody to ask: a question keeps things (No), a message is only said.
  if (TellNobody(c.empty() ? t : c + u": " + t)) return yesNo ? 1 : 0;
  int answer = Prompt(IDNO, [&](QWidget* owner) {
    return MessageBoxW(owner ? ui::HandleOf(owner) : nullptr, t.c_str(), c.c_str(), type);
  });
  if (yesNo) return answer == IDYES ? 0 : 1;
  return 0;
}

int CLiteQuzCoreUIDlg::Prompt(int declined, const std::function<int(QWidget* owner)>& fn) {
  if (cancelled_) return declined;
  post([this] {
    if (auto* w = static_cast<ProgressWidget*>(widget_.data())) w->timer.stop();
  });
  int result = declined;
  ui::RunOnGuiThread([&] {
    if (cancelled_) return;
    result = fn(widget_.data());
  });
  if (cancelled_) return declined;
  post([this] {
    if (auto* w = static_cast<ProgressWidget*>(widget_.data())) w->timer.start(1000);
  });
  return result;
}

int CLiteQuzCoreUIDlg::ReportError(const WCHAR* name, DWORD systemError, const WCHAR* text, const WCHAR* textKey) {
  std::u16string message;
  if (systemError) {
    message = SystemMessage(systemError);
  } else {
    message = textKey && *textKey ? Tr(textKey, text ? text : u"") : (text ? text : u"");
  }
  // Whole, however long: a cut path may name another file.
  std::u16string line = ui::ReadableItemPath(name ? name : u"") + u": " + message;
  // An item passed over on purpose is told like an error, but the job has not failed for it.
  if (!textKey || std::u16string_view(textKey) != u"kSkippedItem") errorListMade_ = true;
  // Nobody to read the list and close it: the line is said, and the job does not wait for it.
  if (TellNobody(line)) {
    ui::HookLogError(line);
    return 0;
  }
  errorListVisible_ = true;
  post([this, line] { AddErrorLine(line); });
  return 0;
}

void CLiteQuzCoreUIDlg::AddErrorLine(const std::u16string& line) {
  if (!errors_) errors_ = new ErrorListDlg(closed_);
  errors_->Add(line);
  errorListVisible_ = errors_->Visible();
}

int CLiteQuzCoreUIDlg::SetProgress(ULONGLONG itemDone, ULONGLONG itemTotal, ULONGLONG totalDone, ULONGLONG totalTotal) {
  bool changed = false;
  if (itemTotal != 0) {
    int p = itemDone <= itemTotal ? static_cast<int>(itemDone * 100 / itemTotal) : 100;
    if (itemDone <= itemTotal && itemTotal > (~0ULL / 100)) p = static_cast<int>(itemDone / (itemTotal / 100));
    if (p != itemPercent_.exchange(p)) changed = true;
  }
  if (totalTotal != 0) {
    totalDone_ = totalDone;
    int p = totalPercent_;
    if (totalDone > totalTotal) {
      remaining_ = 0;
      p = 100;
    } else if (totalDone != 0) {
      remaining_ = static_cast<int>(static_cast<double>(totalTotal - totalDone) / static_cast<double>(totalDone) *
                                    elapsed_);
      p = static_cast<int>(static_cast<double>(totalDone) * 100.0 / static_cast<double>(totalTotal));
    }
    if (p != totalPercent_.exchange(p)) changed = true;
  }
  if (changed && !progressQueued_.exchange(true)) post_paced(&barsShown_, [this] { flush_progress(); });
  return 0;
}

void CLiteQuzCoreUIDlg::flush_progress() {
  progressQueued_ = false;
  auto* w = static_cast<ProgressWidget*>(widget_.data());
  if (!w) return;
  w->itemBar->setValue(itemPercent_);
  w->itemText->setText(QString::asprintf("%d%%", itemPercent_.load()));
  w->totalBar->setValue(totalPercent_);
  w->totalText->setText(QString::asprintf("%d%%", totalPercent_.load()));
}

int CLiteQuzCoreUIDlg::SetStatusText(const WCHAR* text) {
  std::u16string t = text ? text : u"";
  bool queue;
  {
    std::lock_guard g(lock_);
    status_ = t;
    queue = !statusQueued_;
    statusQueued_ = true;
  }
  if (queue)
    post_paced(&statusShown_, [this] {
      std::u16string s;
      {
        std::lock_guard g(lock_);
        s = status_;
        statusQueued_ = false;
      }
      if (auto* w = static_cast<ProgressWidget*>(widget_.data())) w->status->setText(ui::ToQString(ui::ReadableText(s)));
    });
  return 0;
}

int CLiteQuzCoreUIDlg::GetText(const WCHAR* defaultText, const WCHAR* key, WCHAR* out, int capacity) {
  if (!out || capacity <= 0) return 0;
  std::u16string t = Tr(key, defaultText ? defaultText : u"");
  size_t n = std::min<size_t>(t.size(), static_cast<size_t>(capacity - 1));
  std::char_traits<char16_t>::copy(out, t.data(), n);
  out[n] = 0;
  return 0;
}

int CLiteQuzCoreUIDlg::SetArchiveName(const WCHAR* name) {
  std::u16string n = name ? name : u"";
  if (n.size() > 259) n.resize(259);
  const WCHAR *text = nullptr, *key = nullptr;
  switch (job_ ? job_->GetOperationKind() : kOpNone) {
    case kOpSelected:
    case kOpArchives: text = u"Extracting from"; key = u"Extracting"; break;
    case kOpCompress: text = u"Creating archive"; key = u"Compressing"; break;
    case kOpUpdate:
    case kOpRename: text = u"Updating Archive"; key = u"Updating"; break;
    case kOpConvert: text = u"Converting to"; key = u"Converting"; break;
    case kOpTest: text = u"Testing Archive"; key = u"TestArc"; break;
    default: break;
  }
  std::u16string title;
  {
    std::lock_guard g(lock_);
    archiveName_ = n;
    if (text) title_ = Tr(key, text) + u" " + ui::ReadableText(n);
    title = title_;
  }
  if (text)
    post([this, title] {
      if (QWidget* w = widget_.data(); w && !paused_) w->setWindowTitle(ui::ToQString(title));
    });
  return 0;
}

int CLiteQuzCoreUIDlg::NotifyResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) {
  if (kind == 2) ShowProgress(SW_HIDE);
  return caller_ ? caller_->OnResult(path, secondPath, error, kind) : 0;
}

int CLiteQuzCoreUIDlg::WaitIfPaused() {
  WaitForSingleObject(pause_, INFINITE);
  return 0;
}

int CLiteQuzCoreUIDlg::SetCompressionSizes(ULONGLONG unpackedSize, ULONGLONG packedSize) {
  unpacked_ = unpackedSize;
  packed_ = packedSize;
  return 0;
}

}  // namespace jxkrnlui
