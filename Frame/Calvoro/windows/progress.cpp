// The index and write-back progress window (114): modeless, on top, shown only while an
// operation that lasts more than a second runs. The module's threads write the counters; every
// window call is queued to the GUI thread, bound to the window so none outlives it.
#include "windows.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QGridLayout>
#include <QTimer>

namespace calvoro {

namespace {
constexpr uint64_t kBarLimit = 0x7FFFFFFEull;  // 2^31 - 2
}

int CIndexProgressDlg::Shift(uint64_t total) {
  int n = 0;
  if (total > kBarLimit)
    while ((total >> n) >= 0x80000000ull) ++n;
  return n;
}

CIndexProgressDlg::CIndexProgressDlg() {
  if (!ui::EnsureApplication()) return;
  ui::RunOnGuiThread([this] {
    auto* d = new CalvoroDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
    ui::SetControlId(d, 114);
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
    d->onCancel = [this] {
      result_ = E_ABORT;
      timerOn_ = false;
      if (timer_) timer_->stop();
    };
    timer_ = new QTimer(d);
    timer_->setInterval(1000);
    QObject::connect(timer_, &QTimer::timeout, d, [this] { Tick(); });
    TranslateWindow(d, u"//IndxDlg");
    total_ = 0;
    done_ = 0;
    window_ = d;
  });
}

CIndexProgressDlg::~CIndexProgressDlg() { close_window(true); }

void CIndexProgressDlg::SetCaption(const std::u16string& caption) {
  QPointer<QDialog> w = window_;
  if (!w) return;
  QMetaObject::invokeMethod(w, [w, caption] { if (w) w->setWindowTitle(ui::ToQString(caption)); }, Qt::QueuedConnection);
}

void CIndexProgressDlg::Start(uint64_t total, const std::u16string& sourcePath, bool indexing) {
  done_ = 0;
  total_ = total;
  result_ = 0;
  QPointer<QDialog> w = window_;
  if (!w) return;
  timerOn_ = true;
  QMetaObject::invokeMethod(w, [this, w, total, sourcePath, indexing] {
    if (!w) return;
    shift_ = Shift(total);
    timer_->start();
    Control<QLabel>(w, 1006)->setText(ui::ToQString(win::GroupThousands(total)));
    auto* bar = Control<QProgressBar>(w, 1005);
    bar->setRange(0, static_cast<int>(total >> shift_));
    bar->setValue(0);
    Control<QLabel>(w, 1070)->setText(ui::ToQString(FileNameOf(sourcePath)));
    Control<QLabel>(w, 1071)->setText(ui::ToQString(indexing ? Text(u"IndexedSize", u"Indexed Size(Bytes):")
                                                             : Text(u"CmpledSize", u"Completed Size(Bytes):")));
    Control<QLabel>(w, 1072)->setText(ui::ToQString(Text(u"TotalSize", u"Total Size(Bytes):")));
    Control<QLabel>(w, 1007)->setText(QStringLiteral("0"));
  }, Qt::QueuedConnection);
}

void CIndexProgressDlg::Update() {
  QPointer<QDialog> w = window_;
  if (!w) return;
  if (ui::OnGuiThread()) update_window();
  else QMetaObject::invokeMethod(w, [this, w] { if (w) update_window(); }, Qt::QueuedConnection);
}

void CIndexProgressDlg::update_window() {
  QDialog* w = window_;
  if (!w || result_.load() != 0) return;
  if (!w->isVisible()) {
    w->show();
    w->raise();
  }
  uint64_t total = total_.load();
  if (total == 0) return;
  uint64_t done = std::min(done_.load(), total);
  Control<QProgressBar>(w, 1005)->setValue(static_cast<int>(done >> shift_));
  Control<QLabel>(w, 1007)->setText(ui::ToQString(win::GroupThousands(done_.load())));
}

void CIndexProgressDlg::Tick() {
  if (!window_) return;
  uint64_t total = total_.load();
  if (total != 0 && done_.load() >= total) {
    window_->hide();
    timerOn_ = false;
    if (timer_) timer_->stop();
    return;
  }
  update_window();
}

void CIndexProgressDlg::close_window(bool destroy) {
  result_ = E_ABORT;
  QPointer<QDialog> w = window_;
  if (!w) return;
  ui::RunOnGuiThread([this, w, destroy] {
    if (!w) return;
    timerOn_ = false;
    if (timer_) timer_->stop();
    w->hide();
    if (destroy) {
      timer_ = nullptr;
      delete w.data();
    }
  });
}

}  // namespace calvoro
