// The list's dialogs: the password prompt (dialog 126), the comment dialog (129), the save
// dialog of the magic page, and message boxes.
#include "browser.h"

#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/window.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace browser {

namespace {

// OK (1) and Cancel (2) ending the dialog with their ids.
void add_ok_cancel(QDialog* dialog, QVBoxLayout* layout) {
  auto* box = new QDialogButtonBox(dialog);
  auto* ok = box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  auto* cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ui::SetControlId(ok, 1);
  ui::SetControlId(cancel, 2);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  layout->addWidget(box);
}

QWidget* owner_of(HWND window) {
  QWidget* w = ui::WidgetOf(window);
  return w ? w : QApplication::activeWindow();
}

}  // namespace

int ListHost::MessageBox(const std::u16string& text, const std::u16string& caption, UINT type) {
  // Where nobody can answer (offscreen, no script) a box would wait for good: its text goes to
  // stderr and no button is taken, which keeps things (a question's No).
  if (ui::TellNobody(text)) return 0;
  return MessageBoxW(Window(), text.c_str(), caption.c_str(), type);
}

bool ListHost::PromptPassword(std::u16string* password) {
  // Nobody to type it: the open is cancelled, as the prompt's Cancel would.
  if (ui::TellNobody(u"no display to ask: Enter password")) return false;
  if (!ui::EnsureApplication()) return false;
  bool ok = false;
  ui::RunOnGuiThread([&] {
    QDialog dialog(owner_of(Window()));
    ui::SetControlId(&dialog, 126);
    dialog.setWindowTitle(QStringLiteral("Enter password"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("&Enter password for the encrypted file:"), &dialog));
    auto* edit = new QLineEdit(&dialog);
    ui::SetControlId(edit, 1050);
    edit->setMaxLength(200);
    edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit);
    add_ok_cancel(&dialog, layout);
    Lang().TranslateDialog(ui::HandleOf(&dialog), u"//QVBPassword");
    edit->setFocus();
    ok = dialog.exec() == QDialog::Accepted;
    *password = ui::FromQString(edit->text());
  });
  return ok;
}

void ListHost::ShowComment(const std::u16string& text) {
  if (!ui::EnsureApplication()) return;
  ui::RunOnGuiThread([&] {
    QDialog dialog(owner_of(Window()));
    ui::SetControlId(&dialog, 129);
    dialog.setWindowTitle(QStringLiteral("Quz Archive Comment"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* edit = new QPlainTextEdit(&dialog);
    ui::SetControlId(edit, 1052);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    edit->setPlainText(ui::ToQString(text));
    layout->addWidget(edit);
    add_ok_cancel(&dialog, layout);
    Lang().TranslateDialog(ui::HandleOf(&dialog), u"//QVBComment");
    dialog.exec();
  });
}

bool ListHost::AskSavePath(std::u16string* path) {
  if (!ui::EnsureApplication()) return false;
  bool ok = false;
  ui::RunOnGuiThread([&] {
    QString filter = ui::ToQString(Text(u"TxtFile", u"Text file(*.txt)")) + QStringLiteral(" (*.txt)");
    QFileDialog dialog(owner_of(Window()), QString(), QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
      *path = ui::WindowsPathText(ui::FromQString(dialog.selectedFiles().first()));
      ok = true;
    }
  });
  return ok;
}

}  // namespace browser
