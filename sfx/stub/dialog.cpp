// The dialog front end (Qt 6 Widgets): dialogs 129 (main), 202 (password) and 203 (replace),
// every control named by its id. Extraction runs on a worker thread; its prompts run on the
// GUI thread while the worker waits for the answer.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include <win/string.h>

#include "win/modimage.h"
#include "sfxmain.h"

namespace sfx {

namespace {

using win::DWORD;

// Shorthands that turn the stub's UTF-8 texts into QString: the const char* form serves the Texts
// fields, and the std::string form serves paths and log lines.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }
QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

// A resource of the stub's own file (its .jxres section), empty when missing.
QByteArray OwnResource(const std::string& self, DWORD type, const char16_t* typeName, DWORD name) {
  DWORD error = 0;
  // The image is opened again on each call. When it cannot be opened, the result is the same empty
  // array as for a missing entry.
  auto image = win::detail::ModuleImage::Open(self, &error);
  if (!image) return {};
  for (const auto& e : image->Entries()) {
    // A named type, such as SFXJPG, matches only entries that carry no numeric type id. Otherwise
    // the numeric type id alone decides. The first entry that matches both its type and its name
    // id wins.
    bool typeOk = typeName ? (e.typeId == 0 && e.typeName == typeName) : e.typeId == type;
    if (typeOk && e.nameId == name) return QByteArray(reinterpret_cast<const char*>(e.data), static_cast<int>(e.size));
  }
  return {};
}

// Group icon 128: its entries name icon images (type 3) by id.
QIcon OwnIcon(const std::string& self) {
  // Type 14 holds the group directory: a 6-byte header whose bytes 4 and 5 give the entry count in
  // little-endian order, followed by 14-byte entries whose last two bytes give the id of an icon
  // image.
  QByteArray group = OwnResource(self, 14, nullptr, 128);
  QIcon icon;
  // Without the 6-byte header there is no count to read, so an empty icon is returned.
  if (group.size() < 6) return icon;
  const auto* p = reinterpret_cast<const uint8_t*>(group.constData());
  int count = p[4] | (p[5] << 8);
  // The size test stops at a cut-off entry. For example, with a count of 3 and a 40-byte group,
  // entries end at 20 and 34 bytes, but the third would need 48, so only two are read.
  for (int i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
    const uint8_t* e = p + 6 + 14 * i;
    QPixmap pm;
    // An image that fails to decode is skipped. Each one that loads adds one more size to the same
    // icon.
    if (pm.loadFromData(OwnResource(self, 3, nullptr, static_cast<DWORD>(e[12] | (e[13] << 8))))) icon.addPixmap(pm);
  }
  return icon;
}

// This modal prompt returns 1 from exec() for OK and 2 for Cancel. Escape and the title bar go
// through the default reject and return 0, which AskPassword treats the same as Cancel.
class PasswordDialog : public QDialog {
 public:
  PasswordDialog(QWidget* owner, const Texts& t) : QDialog(owner) {
    setObjectName("202");
    setWindowTitle(q(t.passwordCaption));
    auto* label = new QLabel(q(t.passwordLabel), this);
    label->setObjectName("1020");
    edit_ = new QLineEdit(this);
    edit_->setObjectName("1011");
    edit_->setEchoMode(QLineEdit::Password);
    // Typing stops at 259 characters.
    edit_->setMaxLength(259);
    auto* ok = new QPushButton(q(t.ok), this);
    ok->setObjectName("1");
    ok->setDefault(true);
    auto* cancel = new QPushButton(q(t.cancelButton), this);
    cancel->setObjectName("2");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* v = new QVBoxLayout(this);
    v->addWidget(label);
    v->addWidget(edit_);
    v->addLayout(buttons);
    // The codes match the buttons' object names, and MainDialog::AskPassword accepts only 1.
    connect(ok, &QPushButton::clicked, this, [this] { done(1); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(2); });
    // Wide enough for the whole title beside the frame's buttons, which a narrow window cuts.
    QFont title = font();
    title.setBold(true);
    // For example, a title 250 pixels wide in bold gives max(320, 250 + 160) = 410 pixels. A short
    // title keeps the 320-pixel floor.
    setMinimumWidth(std::max(320, QFontMetrics(title).horizontalAdvance(windowTitle()) + 160));
    edit_->setFocus();
  }
  QString text() const { return edit_->text(); }

 private:
  QLineEdit* edit_;
};

// This dialog's exec() returns the number of the button pressed. MainDialog::AskReplace turns that
// number into a ReplaceAnswer.
class ReplaceDialog : public QDialog {
 public:
  ReplaceDialog(QWidget* owner, const Texts& t, const ReplaceInfo& info) : QDialog(owner) {
    setObjectName("203");
    setWindowTitle(q(t.replaceCaption));
    auto* g = new QGridLayout(this);
    // Places a label with the given object name at the given row. By default it spans both columns
    // of the grid.
    auto label = [&](const char* id, const QString& text, int row, int col = 0, int span = 2) {
      auto* l = new QLabel(text, this);
      l->setObjectName(id);
      g->addWidget(l, row, col, 1, span);
      return l;
    };
    label("1021", q(t.replaceExists), 0);
    auto* icon = label("1015", QString(), 1, 0, 1);
    // A generic 32-pixel file icon sits in row 1, beside the path of the file that already exists.
    icon->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(32, 32));
    label("1014", q(info.path), 1, 1, 1);
    label("1016", q(t.modifyTime) + " " + q(info.timeText), 2);
    label("1017", q(t.fileSize) + " " + q(info.sizeText), 3);
    label("1022", q(t.replaceAsk), 4);
    auto* buttons = new QHBoxLayout;
    struct {
      const char* id;
      const char* text;
      int code;
    } rows[] = {{"1012", t.yes, 1012}, {"1013", t.yesToAll, 1013}, {"3", t.no, 3}, {"4", t.noToAll, 4}};
    for (const auto& r : rows) {
      auto* b = new QPushButton(q(r.text), this);
      b->setObjectName(r.id);
      int code = r.code;
      // The code is copied into the lambda, so the value still holds after the loop variable is
      // gone.
      connect(b, &QPushButton::clicked, this, [this, code] { done(code); });
      buttons->addWidget(b);
    }
    g->addLayout(buttons, 5, 0, 1, 2);
  }
  // Closing from the title bar answers No.
  void reject() override { done(3); }
};

class MainDialog;

// The FrontEnd the worker thread talks to. Log lines are queued to the GUI thread. The two prompts
// block the worker until the GUI thread has the answer.
class DialogFrontEnd final : public FrontEnd {
 public:
  explicit DialogFrontEnd(MainDialog* d) : d_(d) {}
  void Log(const std::string& line) override;
  bool AskPassword(std::u16string* password) override;
  ReplaceAnswer AskReplace(const ReplaceInfo& info) override;
  bool Cancelled() override { return cancel.load(); }
  // Set by the GUI thread in StopWorker and StopWithoutDisplay and read by the worker through
  // Cancelled(), which is why it is atomic.
  std::atomic<bool> cancel{false};

 private:
  MainDialog* d_;
};

// The main window. It owns the extraction thread, shares progress_ and ui_ with it, and keeps in
// code_ the exit code that RunDialog returns.
class MainDialog : public QDialog {
 public:
  // ui_ only stores this pointer, so handing it over before the body runs is enough.
  MainDialog(const Options& o, const Texts& t) : o_(o), t_(t), ui_(this) {
    setObjectName("129");
    setWindowTitle(q(t.caption));
    setWindowIcon(OwnIcon(o.self));
    auto* g = new QGridLayout(this);
    logo_ = new QLabel(this);
    logo_->setObjectName("1005");
    logo_->setMinimumSize(160, 60);
    logo_->setScaledContents(true);
    QPixmap pm;
    // The logo comes from the SFXJPG resource with id 206. Without it, the label stays empty at
    // its minimum size.
    if (pm.loadFromData(OwnResource(o.self, 0, u"SFXJPG", 206))) logo_->setPixmap(pm);
    g->addWidget(logo_, 0, 0, 1, 3);
    auto* destLabel = new QLabel(q(t.destinationLabel), this);
    destLabel->setObjectName("1018");
    g->addWidget(destLabel, 1, 0, 1, 3);
    dest_ = new QComboBox(this);
    dest_->setObjectName("1001");
    dest_->setEditable(true);
    // The destination is kept as UTF-16 in Options, so it is converted to UTF-8 for display.
    dest_->setEditText(QString::fromStdString(win::Utf16ToUtf8(o.destination)));
    g->addWidget(dest_, 2, 0, 1, 2);
    browse_ = new QPushButton(q(t.browse), this);
    browse_->setObjectName("3");
    g->addWidget(browse_, 2, 2);
    auto* progLabel = new QLabel(q(t.progressLabel), this);
    progLabel->setObjectName("1019");
    g->addWidget(progLabel, 3, 0, 1, 3);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("1002");
    bar_->setRange(0, 100);
    bar_->setValue(0);
    g->addWidget(bar_, 4, 0, 1, 3);
    log_ = new QTextEdit(this);
    log_->setObjectName("1009");
    log_->setReadOnly(true);
    g->addWidget(log_, 5, 0, 1, 3);
    install_ = new QPushButton(q(t.install), this);
    install_->setObjectName("1");
    install_->setDefault(true);
    cancel_ = new QPushButton(q(t.cancel), this);
    cancel_->setObjectName("1007");
    g->addWidget(install_, 6, 1);
    g->addWidget(cancel_, 6, 2);
    WriteHelp();
    connect(install_, &QPushButton::clicked, this, [this] { Install(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(browse_, &QPushButton::clicked, this, [this] {
      // The folder chooser starts from whatever is typed. A cancelled chooser returns an empty
      // string, which leaves the text unchanged.
      QString dir = QFileDialog::getExistingDirectory(this, q(t_.selectFolder), dest_->currentText());
      if (!dir.isEmpty()) dest_->setEditText(dir);
    });
    // Every 100 ms the GUI thread reads the counters the worker updates. For example, 30 completed
    // of 120 total sets the bar to 25.
    connect(&timer_, &QTimer::timeout, this, [this] {
      uint64_t total = progress_.total.load();
      // The bar is not touched until SetTotal has given a nonzero total, which also avoids
      // dividing by zero.
      if (total) bar_->setValue(static_cast<int>(progress_.completed.load() * 100 / total));
    });
    dest_->setFocus();
  }
  // A std::thread destroyed while still joinable ends the process, so the worker is stopped and
  // joined first.
  ~MainDialog() override { StopWorker(); }

  // Runs on the GUI thread, reached through the queued DialogFrontEnd::Log. A line that starts
  // with '*' is shown in bold red.
  void AppendLog(const QString& line) {
    QTextCursor c = log_->textCursor();
    c.movePosition(QTextCursor::End);
    QTextCharFormat plain;
    QTextCharFormat f = plain;
    if (line.startsWith('*')) {
      f.setForeground(Qt::red);
      f.setFontWeight(QFont::Bold);
    }
    c.insertText(line + "\n", f);
    // The plain format is restored so that later text does not inherit the red of an error line.
    c.setCharFormat(plain);
    log_->setTextCursor(c);
    log_->ensureCursorVisible();
  }
  // Runs on the GUI thread while the worker waits. The result is true only for OK with a non-empty
  // password.
  bool AskPassword(std::u16string* password) {
    PasswordDialog d(this, t_);
    int code = d.exec();
    *password = d.text().toStdU16String();
    return code == 1 && !password->empty();
  }
  ReplaceAnswer AskReplace(const ReplaceInfo& info) {
    ReplaceDialog d(this, t_, info);
    // Code 4, and any result other than the three above, gives NoToAll.
    switch (d.exec()) {
      case 1012: return ReplaceAnswer::Yes;
      case 1013: return ReplaceAnswer::YesToAll;
      case 3: return ReplaceAnswer::No;
      default: return ReplaceAnswer::NoToAll;
    }
  }
  // code_ starts at kExitFailed, so a window closed before any run reports failure.
  int code() const { return code_; }
  // The display went away: Qt ends the process from inside this dialog's loop once this returns,
  // and no event is served any more. The extraction stops as on Cancel and is waited for, so what
  // it was writing goes; a worker held by a prompt is given a moment only.
  void StopWithoutDisplay() {
    // With no worker there is nothing to wait for.
    if (!worker_.joinable()) return;
    ui_.cancel = true;
    // Polls up to 1000 times at 10 ms, about ten seconds, without serving events. A worker blocked
    // in a prompt or message therefore never gets its answer, and it is detached rather than
    // joined.
    for (int i = 0; i < 1000 && !workerDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (workerDone()) worker_.join();
    else worker_.detach();
  }

  // Escape, the Cancel button and the window's close all end here; a running worker is
  // stopped first.
  void reject() override {
    // After a run that ended with item errors, Close only shuts the window and keeps
    // kExitItemErrors as the exit code.
    if (finished_ && code_ == kExitItemErrors) {
      QDialog::reject();
      return;
    }
    // Any other close reports failure. Finished() closes through QDialog::reject directly, so the
    // code it set is not overwritten here.
    code_ = kExitFailed;
    StopWorker();
    QDialog::reject();
  }

 private:
  // The first text of the log area. Each part is paired with a flag that chooses bold, one point
  // larger, or plain.
  void WriteHelp() {
    QTextCursor c = log_->textCursor();
    QTextCharFormat plain;
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    bold.setFontPointSize(log_->font().pointSizeF() + 1);
    const std::pair<const char*, bool> parts[] = {{"\n", false},          {t_.helpPress, false},  {t_.helpInstall, true},
                                                  {t_.helpStart, false},  {"\n", false},          {t_.helpUse, false},
                                                  {t_.helpBrowse, true},  {t_.helpSelect, false}, {t_.helpCreate, false}};
    // The parts are inserted in table order.
    for (const auto& p : parts) c.insertText(q(p.first), p.second ? bold : plain);
  }
  void Install() {
    // The whole text: a cut one would name another folder.
    std::u16string text = dest_->currentText().toStdU16String();
    std::string native;
    // If either check fails, a warning is shown and the dialog stays editable; no worker is
    // started.
    if (!DestinationPath(text, &native) || !CheckDestination(native)) {
      QMessageBox box(QMessageBox::Warning, QString(), q(t_.pathError), QMessageBox::Ok, this);
      box.setObjectName("pathError");
      box.exec();
      return;
    }
    // The Cancel button stays enabled, so the user can still stop the run.
    install_->setEnabled(false);
    dest_->setEnabled(false);
    browse_->setEnabled(false);
    // Clears the help text so the log shows only this run.
    log_->clear();
    // Starts the progress polling that Finished() stops.
    timer_.start(100);
    RunOptions run;
    // run is captured by value, so the worker reads only its own copy and never the dialog's
    // widgets.
    run.archive = o_.self;
    run.destination = native;
    run.setup = o_.setup;
    run.yesToAll = o_.yesToAll;
    worker_ = std::thread([this, run] {
      int code = RunExtraction(
          run, &ui_, &progress_, t_,
          [](const char* message, void* ctx) {
            auto* self = static_cast<MainDialog*>(ctx);
            QString text = q(message);
            QMetaObject::invokeMethod(
                self,
                [self, text] {
                  QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, self);
                  box.setObjectName("message");
                  box.exec();
                },
                Qt::BlockingQueuedConnection);
          },
          this);
      // Set before Finished is queued, so StopWorker's wait ends once nothing more will be posted.
      finishedQueued_ = true;
      // Queued after every earlier Log call, so all log lines appear before Finished runs on the
      // GUI thread.
      QMetaObject::invokeMethod(this, [this, code] { Finished(code); }, Qt::QueuedConnection);
    });
  }
  void Finished(int code) {
    // The worker has already set finishedQueued_, so StopWorker's wait returns at once and only
    // the join is left.
    StopWorker();
    timer_.stop();
    finished_ = true;
    code_ = code;
    // With item errors the window stays open: the bar is filled and Cancel becomes Close, which
    // reject() then treats as a plain close.
    if (code == kExitItemErrors) {
      bar_->setValue(100);
      cancel_->setText(q(t_.close));
      return;
    }
    if (code == kExitOk) {
      // On success the window closes with accept(), and exec() in RunDialog returns.
      accept();
      return;
    }
    // Any other code closes the window through QDialog::reject directly, so the override does not
    // replace code_ with kExitFailed.
    QDialog::reject();
  }
  // Called from Finished, the destructor and reject. The cancel flag makes a running extraction
  // stop at its next check.
  void StopWorker() {
    if (!worker_.joinable()) return;
    ui_.cancel = true;
    // The worker may be waiting for this thread (a prompt, a message): keep serving events.
    while (!workerDone()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The worker's Finished(), served by the loop above, may have joined it already.
    if (worker_.joinable()) worker_.join();
  }
  bool workerDone() {
    // Finished() is queued last by the worker; once the thread has left RunExtraction the join
    // cannot block for long.
    return finishedQueued_.load();
  }

 public:
  // Written by the worker thread and read by the GUI thread.
  std::atomic<bool> finishedQueued_{false};

 private:
  // These refer to the caller's objects, which must outlive the dialog. In RunDialog, both o and t
  // outlive d.
  const Options& o_;
  const Texts& t_;
  DialogFrontEnd ui_;
  Progress progress_;
  std::thread worker_;
  QTimer timer_;
  QLabel* logo_;
  QComboBox* dest_;
  QPushButton* browse_;
  QProgressBar* bar_;
  QTextEdit* log_;
  QPushButton* install_;
  QPushButton* cancel_;
  // Set only once Finished() has run, so reject() can tell a finished run from one that was cut
  // short.
  bool finished_ = false;
  int code_ = kExitFailed;
};

// Called on the worker. The line is converted there and captured by value, so the queued call does
// not depend on the caller's string.
void DialogFrontEnd::Log(const std::string& line) {
  QString text = q(line);
  QMetaObject::invokeMethod(d_, [d = d_, text] { d->AppendLog(text); }, Qt::QueuedConnection);
}

bool DialogFrontEnd::AskPassword(std::u16string* password) {
  bool ok = false;
  // The worker blocks until the GUI thread has run the prompt, so the locals captured by reference
  // are still alive when the lambda uses them.
  QMetaObject::invokeMethod(d_, [&] { ok = d_->AskPassword(password); }, Qt::BlockingQueuedConnection);
  // A cancel that came while the prompt was open turns even an entered password into a refusal.
  return ok && !cancel.load();
}

ReplaceAnswer DialogFrontEnd::AskReplace(const ReplaceInfo& info) {
  // a stays NoToAll if the call is never delivered.
  ReplaceAnswer a = ReplaceAnswer::NoToAll;
  QMetaObject::invokeMethod(d_, [&] { a = d_->AskReplace(info); }, Qt::BlockingQueuedConnection);
  return a;
}

// The running dialog, read by the message handler. It is set and cleared around exec() in
// RunDialog.
MainDialog* g_dialog = nullptr;
QtMessageHandler g_previousMessageHandler = nullptr;

// Qt says that the X connection broke right before it ends the process from inside its loop.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // The previous handler still sees every message first.
  if (g_previousMessageHandler) g_previousMessageHandler(type, context, text);
  // Only warnings and worse, arriving on the GUI thread while a dialog runs, go on to the
  // connection check.
  if (type == QtDebugMsg || type == QtInfoMsg || !g_dialog || !qApp || QThread::currentThread() != qApp->thread()) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  // Without an X11 interface, for example under Wayland, or with a connection that has no error,
  // the message passes on as usual.
  if (!x11 || !x11->connection() || !xcb_connection_has_error(x11->connection())) return;
  // std::exchange clears g_dialog first, so another message raised during the stop cannot start a
  // second stop.
  std::exchange(g_dialog, nullptr)->StopWithoutDisplay();
  // Flushes the stdio buffers before std::exit, which does not unwind the stack, so d's destructor
  // never runs.
  std::fflush(nullptr);
  std::exit(kExitFailed);
}

}  // namespace

int RunDialog(const Options& o, int readyFd) {
  // These are static because QApplication keeps references to argc and argv for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "QUZ_SFX";
  static char* argv[] = {name, nullptr};
  // A caller's application (the tests') is used as it stands.
  signal(SIGXFSZ, SIG_IGN);
  std::unique_ptr<QApplication> app;
  // A QApplication is created only when none exists, and it is destroyed when RunDialog returns.
  if (!qApp) app = std::make_unique<QApplication>(argc, argv);
  const Texts& t = GetTexts(o.chinese);
  MainDialog d(o, t);
  g_dialog = &d;
  // The previous handler is kept so that it can be chained and restored later.
  g_previousMessageHandler = qInstallMessageHandler(on_qt_message);
  d.show();
  // Centres the window on its screen's available area. This is done after show(), once the screen
  // is known.
  if (QScreen* s = d.screen()) d.move(s->availableGeometry().center() - d.rect().center());
  // The window is up: from here the stub leaves the run to this process.
  if (readyFd >= 0) {
    // One byte tells the parent stub that the window is up. The parent treats anything else as a
    // dialog that failed and falls back to the terminal.
    char c = 1;
    ssize_t n = write(readyFd, &c, 1);
    (void)n;
    close(readyFd);
  }
  d.exec();
  // Restores the handler and clears g_dialog before d is destroyed, so the handler can no longer
  // reach it.
  qInstallMessageHandler(g_previousMessageHandler);
  g_dialog = nullptr;
  return d.code();
}

}  // namespace sfx
