// The index and write-back progress window (114): modeless, on top, shown only while an
// operation runs. The module's threads write the counters and queue the window work to the GUI
// thread; that work holds the shared state, never the object, so the object may go at any time.
#include "windows.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <utility>

namespace calvoro {

struct CIndexProgressDlg::State {
  QPointer<CalvoroDialog> window;  // GUI thread only, like everything below it
  QTimer* timer = nullptr;
  int shift = 0;
  std::atomic<uint64_t> total{0}, done{0};
  std::atomic<HRESULT> result{0};
  std::atomic<bool> shown{false};
  // Set by Finish, cleared by Start: an update queued before the work ended shows nothing, so an
  // unmount asked right after the end never sees the window of work that is over.
  std::atomic<bool> over{false};
  std::atomic<bool> updateQueued{false};  // one queued update at a time, however fast the module
};

namespace {

using State = CIndexProgressDlg::State;
constexpr uint64_t kBarLimit = 0x7FFFFFFEull;  // 2^31 - 2

// In call order: everything is queued, also from the GUI thread, so a queued creation or Start
// is never overtaken.
void post(const std::shared_ptr<State>& st, std::function<void(State&)> fn) {
  if (!qApp) return;
  QMetaObject::invokeMethod(qApp, [st, fn = std::move(fn)] { fn(*st); }, Qt::QueuedConnection);
}

void stop_timer(State& st) {
  if (st.timer) st.timer->stop();
}

void update_window(State& st) {
  QDialog* w = st.window;
  if (!w || st.result.load() != 0 || st.over.load()) return;
  if (!w->isVisible()) {
    w->show();
    w->raise();
    w->activateWindow();
  }
  st.shown = true;
  uint64_t total = st.total.load();
  if (total == 0) return;
  uint64_t done = st.done.load();
  Control<QProgressBar>(w, 1005)->setValue(static_cast<int>(std::min(done, total) >> st.shift));
  Control<QLabel>(w, 1007)->setText(ui::ToQString(win::GroupThousands(done)));
}

void tick(State& st) {
  if (!st.window) return;
  uint64_t total = st.total.load();
  if (total != 0 && st.done.load() >= total) {
    st.window->hide();
    st.shown = false;
    stop_timer(st);
    return;
  }
  update_window(st);
}

void hide_window(State& st) {
  stop_timer(st);
  if (st.window) st.window->hide();
  st.shown = false;
}

void make_window(const std::shared_ptr<State>& state) {
  State& st = *state;
  auto* d = new CalvoroDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
  ui::SetControlId(d, 114);
  d->setProperty("jxProgress", true);  // a script leaves it to its work
  d->setWindowTitle(QStringLiteral("Quorvel"));
  d->setModal(false);
  auto* grid = new QGridLayout(d);
  auto* name = new QLabel(d);
  ui::SetControlId(name, 1070);
  grid->addWidget(name, 0, 0, 1, 2);
  auto* bar = new QProgressBar(d);
  ui::SetControlId(bar, 1005);
  bar->setTextVisible(false);
  bar->setMinimumWidth(320);
  grid->addWidget(bar, 1, 0, 1, 2);
  auto* totalLabel = new QLabel(QStringLiteral("Total Size(Bytes):"), d);
  ui::SetControlId(totalLabel, 1072);
  auto* totalText = new QLabel(d);
  ui::SetControlId(totalText, 1006);
  auto* doneLabel = new QLabel(QStringLiteral("Indexed Size(Bytes):"), d);
  ui::SetControlId(doneLabel, 1071);
  auto* doneText = new QLabel(d);
  ui::SetControlId(doneText, 1007);
  grid->addWidget(totalLabel, 2, 0);
  grid->addWidget(totalText, 2, 1);
  grid->addWidget(doneLabel, 3, 0);
  grid->addWidget(doneText, 3, 1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), d);
  ui::SetControlId(cancel, IDCANCEL);
  grid->addWidget(cancel, 4, 1, Qt::AlignRight);
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // Cancel and the close box alike: the owner sees E_ABORT and stops.
  std::weak_ptr<State> weak = state;
  d->onCancel = [weak] {
    if (auto s = weak.lock()) {
      s->result = E_ABORT;
      stop_timer(*s);
      s->shown = false;
    }
  };
  st.timer = new QTimer(d);
  st.timer->setInterval(1000);
  QObject::connect(st.timer, &QTimer::timeout, d, [weak] {
    if (auto s = weak.lock()) tick(*s);
  });
  TranslateWindow(d, u"//IndxDlg");
  st.total = 0;
  st.done = 0;
  st.window = d;
}

}  // namespace

int CIndexProgressDlg::Shift(uint64_t total) {
  int n = 0;
  if (total > kBarLimit)
    while ((total >> n) >= 0x80000000ull) ++n;
  return n;
}

CIndexProgressDlg::CIndexProgressDlg() : state_(std::make_shared<State>()) {
  if (!qApp) return;
  if (ui::OnGuiThread()) make_window(state_);
  else post(state_, [st = std::weak_ptr<State>(state_)](State&) {
    if (auto s = st.lock()) make_window(s);
  });
}

CIndexProgressDlg::~CIndexProgressDlg() {
  state_->result = E_ABORT;
  state_->shown = false;
  auto destroy = [](State& st) {
    hide_window(st);
    st.timer = nullptr;
    // Deferred: the last release may come from under the window's own handlers. Updates posted
    // before the end and served after it find no window.
    if (QDialog* w = std::exchange(st.window, nullptr)) ui::DestroyDeferred(w);
  };
  if (ui::OnGuiThread()) destroy(*state_);
  else post(state_, destroy);
}

QDialog* CIndexProgressDlg::window() const { return state_->window; }

void CIndexProgressDlg::SetCaption(const std::u16string& caption) {
  post(state_, [caption](State& st) {
    if (st.window) st.window->setWindowTitle(ui::ToQString(caption));
  });
}

void CIndexProgressDlg::Start(uint64_t total, const std::u16string& sourcePath, bool indexing) {
  state_->done = 0;
  state_->total = total;
  state_->result = 0;
  state_->over = false;
  post(state_, [total, sourcePath, indexing](State& st) {
    QDialog* w = st.window;
    if (!w) return;
    st.shift = Shift(total);
    st.timer->start();
    Control<QLabel>(w, 1006)->setText(ui::ToQString(win::GroupThousands(total)));
    auto* bar = Control<QProgressBar>(w, 1005);
    bar->setRange(0, static_cast<int>(total >> st.shift));
    bar->setValue(0);
    Control<QLabel>(w, 1070)->setText(ui::ToQString(FileNameOf(sourcePath)));
    Control<QLabel>(w, 1071)->setText(ui::ToQString(indexing ? Text(u"IndexedSize", u"Indexed Size(Bytes):")
                                                             : Text(u"CmpledSize", u"Completed Size(Bytes):")));
    Control<QLabel>(w, 1072)->setText(ui::ToQString(Text(u"TotalSize", u"Total Size(Bytes):")));
    Control<QLabel>(w, 1007)->setText(QStringLiteral("0"));
  });
}

void CIndexProgressDlg::SetDone(uint64_t done) { state_->done = done; }

void CIndexProgressDlg::AddDone(uint64_t bytes) { state_->done += bytes; }

void CIndexProgressDlg::Update() {
  if (state_->result.load() != 0 || state_->over.load()) return;
  state_->shown = true;  // already, so an unmount asked meanwhile sees the operation
  if (state_->updateQueued.exchange(true)) return;
  post(state_, [](State& st) {
    st.updateQueued = false;
    update_window(st);
  });
}

HRESULT CIndexProgressDlg::result() const { return state_->result.load(); }

bool CIndexProgressDlg::visible() const {
  // Work whose every byte is done is over, though the window's next tick is yet to hide it.
  const uint64_t total = state_->total.load();
  return state_->shown.load() && !state_->over.load() && !(total != 0 && state_->done.load() >= total);
}

void CIndexProgressDlg::Cancel() {
  state_->result = E_ABORT;
  state_->shown = false;
  post(state_, hide_window);
}

void CIndexProgressDlg::Finish() {
  state_->over = true;
  state_->shown = false;
  post(state_, hide_window);
}

void CIndexProgressDlg::Tick() { tick(*state_); }

}  // namespace calvoro
