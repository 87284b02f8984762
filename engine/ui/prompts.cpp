// The password prompt (102), the replace prompt (107) and the error list (108).
#include "krnlui.h"

#include <ui/pathlabel.h>
#include <ui/ui.h>

#include <QApplication>
#include <QDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace jxkrnlui {
namespace {

// Each button is parented to the dialog and tagged with its control id; the caller connects its
// click.
QPushButton* add_button(QDialog* d, QBoxLayout* row, int id, const QString& text) {
  auto* b = new QPushButton(text, d);
  ui::SetControlId(b, id);
  row->addWidget(b);
  return b;
}

// The dialog is centred over its parent only while the parent is shown, so a hidden progress
// window does not place it; otherwise it goes to the primary screen's free area, and with no
// screen the position is left as it is.
void centre(QWidget* w) {
  QWidget* parent = w->parentWidget();
  QRect area = parent && parent->isVisible() ? parent->geometry()
                                             : (QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect());
  if (area.isValid()) w->move(area.center() - w->rect().center());
}

// The dialog's close box answers `closeId`.
class CloseAs : public QDialog {
 public:
  CloseAs(QWidget* parent, int closeId) : QDialog(parent), closeId_(closeId) {}
  // Escape, the close box and any reject() from outside all end exec() with closeId_ rather than
  // Rejected; in the replace prompt that is 1032, the No button.
  void reject() override { done(closeId_); }

 private:
  int closeId_;
};

}  // namespace

// The typed text is written to *text on every ending, Cancel included, so the caller must look at
// the returned id before using it.
int RunPasswordDlg(QWidget* owner, std::u16string* text) {
  QDialog d(owner);
  ui::SetControlId(&d, 102);
  d.setWindowTitle(QStringLiteral("Enter password"));
  auto* layout = new QVBoxLayout(&d);
  layout->addWidget(new QLabel(QStringLiteral("&Enter password for the encrypted file:"), &d));
  auto* edit = new QLineEdit(&d);
  ui::SetControlId(edit, 1001);
  edit->setMaxLength(200);
  edit->setEchoMode(QLineEdit::Password);
  layout->addWidget(edit);
  auto* row = new QHBoxLayout;
  row->addStretch();
  QPushButton* ok = add_button(&d, row, IDOK, QStringLiteral("OK"));
  QPushButton* cancel = add_button(&d, row, IDCANCEL, QStringLiteral("Cancel"));
  ok->setDefault(true);
  layout->addLayout(row);
  // With Win32's IDOK 1 and IDCANCEL 2, done(IDOK) returns 1, which equals Accepted, and
  // done(IDCANCEL) returns 2, which is passed through below; Escape gives Rejected (0), which maps
  // to IDCANCEL.
  QObject::connect(ok, &QPushButton::clicked, &d, [&] { d.done(IDOK); });
  QObject::connect(cancel, &QPushButton::clicked, &d, [&] { d.done(IDCANCEL); });
  TranslateWidget(&d, u"//UI_PASSWORD");
  edit->setFocus();
  centre(&d);
  int r = d.exec();
  *text = ui::FromQString(edit->text());
  // accept() and reject() from outside (the test hook, a break) count as OK and Cancel.
  if (r == QDialog::Accepted) return IDOK;
  if (r == QDialog::Rejected) return IDCANCEL;
  return r;
}

// Returns false, leaving both lines unset, when the file's attributes cannot be read, for instance
// when it has gone in the meantime.
bool ReplaceLines(const std::u16string& path, std::u16string* size, std::u16string* date) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  // The two 32-bit halves are joined: high 1, low 5 gives 4294967301 bytes.
  uint64_t bytes = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  *size = Tr(u"FileSize", u"File Size:") + u" " + win::GroupThousands(bytes) + u" " + Tr(u"Bytes", u"Bytes");
  SYSTEMTIME st{};
  // No conversion to local time is made, so the time shown is UTC.
  FileTimeToSystemTime(&data.ftLastWriteTime, &st);
  *date = FormatW(u"%s %d-%d-%d  %d:%d", Tr(u"LastWriteTime", u"Last Write Time:").c_str(), st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute);
  return true;
}

// Returns one of the four button ids 1030 to 1033; closing the window answers No (1032), and an
// outside accept() answers Yes.
int RunReplaceDlg(QWidget* owner, const std::u16string& path) {
  CloseAs d(owner, 1032);
  ui::SetControlId(&d, 107);
  d.setWindowTitle(QStringLiteral("Confirm replace files "));
  auto* layout = new QVBoxLayout(&d);
  layout->addWidget(new QLabel(QStringLiteral("The following file already exists"), &d));
  auto* grid = new QGridLayout;
  auto* icon = new QLabel(&d);
  ui::SetControlId(icon, 1034);
  auto* name = new ui::PathLabel(QStringLiteral("Static"), &d);
  ui::SetControlId(name, 1029);
  auto* size = new QLabel(QStringLiteral("Static"), &d);
  ui::SetControlId(size, 1036);
  auto* date = new QLabel(QStringLiteral("Static"), &d);
  ui::SetControlId(date, 1035);
  grid->addWidget(icon, 0, 0, 3, 1);
  grid->addWidget(name, 0, 1);
  grid->addWidget(size, 1, 1);
  grid->addWidget(date, 2, 1);
  layout->addLayout(grid);
  layout->addWidget(new QLabel(QStringLiteral("Would you like to replace the existing file ?"), &d));
  auto* row = new QHBoxLayout;
  struct B {
    int id;
    const char* text;
  } buttons[] = {{1030, "&Yes"}, {1031, "Yes To &ALL"}, {1032, "&No"}, {1033, "No To A&LL"}};
  for (const B& b : buttons) {
    QPushButton* button = add_button(&d, row, b.id, QString::fromUtf8(b.text));
    // Each button ends exec() with its own id, which becomes the prompt's answer.
    QObject::connect(button, &QPushButton::clicked, &d, [&d, id = b.id] { d.done(id); });
  }
  layout->addLayout(row);
  TranslateWidget(&d, u"//FileReplace");
  // The file's own values are set after translation and replace the placeholder texts; if its
  // attributes cannot be read, the size and date lines keep them.
  name->setText(ui::ToQString(ui::ReadableText(path)));
  QString native = ui::ToQString(ui::NativePathText(path));
  // The icon is looked up from the native form of the path and drawn at 32 by 32.
  icon->setPixmap(QFileIconProvider().icon(QFileInfo(native)).pixmap(32, 32));
  std::u16string sizeLine, dateLine;
  if (ReplaceLines(path, &sizeLine, &dateLine)) {
    size->setText(ui::ToQString(sizeLine));
    date->setText(ui::ToQString(dateLine));
  }
  centre(&d);
  int r = d.exec();
  // accept() from outside counts as Yes.
  return r == QDialog::Accepted ? 1030 : r;
}

// ---- Error list -----------------------------------------------------------------------------------
namespace {

// The window's own reject() does not hide it: Escape and the close box go through onClose, so
// without onClose they do nothing.
class ErrorListWindow : public QDialog {
 public:
  std::function<void()> onClose;
  void reject() override {
    if (onClose) onClose();
  }
};

}  // namespace

// The closed handle is only set, never closed, here; the window has no parent and is freed by the
// destructor.
ErrorListDlg::ErrorListDlg(HANDLE closed) : closed_(closed) {
  auto* d = new ErrorListWindow;
  dlg_ = d;
  // Closing by any route therefore runs close(), which sets the event.
  d->onClose = [this] { close(); };
  ui::SetControlId(d, 108);
  d->setWindowTitle(QStringLiteral("Quorvel: Diagnostic messages"));
  auto* layout = new QVBoxLayout(d);
  // A list with one named column, so a person sees what the lines are.
  auto* list = new QTreeWidget(d);
  ui::SetControlId(list, 1037);
  list->setColumnCount(1);
  list->setHeaderLabels({ui::ToQString(TrIn(u"//ErrorMsgList", u"ErrorMsg", u"Information"))});
  list->setColumnWidth(0, 700);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  layout->addWidget(list);
  auto* row = new QHBoxLayout;
  row->addStretch();
  QPushButton* closeButton = add_button(d, row, 1038, QStringLiteral("Close"));
  QPushButton* clearButton = add_button(d, row, 1039, QStringLiteral("Clear"));
  layout->addLayout(row);
  auto* status = new QStatusBar(d);
  status->setObjectName(QStringLiteral("status"));
  layout->addWidget(status);
  QObject::connect(closeButton, &QPushButton::clicked, d, [this] { close(); });
  QObject::connect(clearButton, &QPushButton::clicked, d, [this] { clear(); });
  TranslateWidget(d, u"//ErrorMsgList");
  d->resize(740, 300);
}

ErrorListDlg::~ErrorListDlg() { delete dlg_.data(); }

QDialog* ErrorListDlg::Dialog() const { return dlg_.data(); }

// False once the window is gone.
bool ErrorListDlg::Visible() const { return dlg_ && dlg_->isVisible(); }

void ErrorListDlg::Add(const std::u16string& line) {
  if (!dlg_) return;
  ui::HookLogError(line);
  // shown_ is cleared by close(), so the first line after the list was closed shows it again,
  // moved back to the screen's top-left; later lines only append.
  if (!shown_) {
    shown_ = true;
    if (QScreen* s = QApplication::primaryScreen()) dlg_->move(s->availableGeometry().topLeft());
    dlg_->show();
    dlg_->raise();
  }
  auto* list = dlg_->findChild<QTreeWidget*>(QStringLiteral("1037"));
  list->addTopLevelItem(new QTreeWidgetItem(QStringList{ui::ToQString(line)}));
  ++count_;
  // count_ rises with each line, so the status bar reads the total since the last clear.
  dlg_->findChild<QStatusBar*>(QStringLiteral("status"))
      ->showMessage(ui::ToQString(FormatW(u"%s: %d", Tr(u"TotalErrors", u"Total errors").c_str(), count_)));
}

void ErrorListDlg::close() {
  // The job thread waits on this event when the list is visible at the job's end; setting it lets
  // that thread go on.
  SetEvent(closed_);
  clear();
  shown_ = false;
  if (dlg_) dlg_->hide();
}

void ErrorListDlg::clear() {
  // count_ is reset even without a window, so the next line counts from 1.
  count_ = 0;
  if (!dlg_) return;
  dlg_->findChild<QTreeWidget*>(QStringLiteral("1037"))->clear();
  dlg_->findChild<QStatusBar*>(QStringLiteral("status"))
      ->showMessage(ui::ToQString(FormatW(u"%s: %d", Tr(u"TotalErrors", u"Total errors").c_str(), 0)));
}

}  // namespace jxkrnlui
