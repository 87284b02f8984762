// The list's dialogs: the password prompt (dialog 126), the comment dialog (129), the save
// dialog of the magic page, and message boxes.
#include "browser.h"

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

QPushButton* add_button(QDialogButtonBox* box, int id, const char* text, QDialogButtonBox::ButtonRole role) {
  auto* b = box->addButton(QString::fromUtf8(text), role);
  ui::SetControlId(b, id);
  return b;
}

QWidget* owner_of(HWND window) {
  QWidget* w = ui::WidgetOf(window);
  return w ? w : QApplication::activeWindow();
}

}  // namespace

int ListHost::MessageBox(const std::u16string& text, const std::u16string& caption, UINT type) {
  return MessageBoxW(Window(), text.c_str(), caption.c_str(), type);
}

bool ListHost::PromptPassword(std::u16string* password) {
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
    auto* buttons = new QDialogButtonBox(&dialog);
    QObject::connect(add_button(buttons, 1, "OK", QDialogButtonBox::AcceptRole), &QPushButton::clicked, &dialog,
                     &QDialog::accept);
    QObject::connect(add_button(buttons, 2, "Cancel", QDialogButtonBox::RejectRole), &QPushButton::clicked, &dialog,
                     &QDialog::reject);
    layout->addWidget(buttons);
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
    auto* buttons = new QDialogButtonBox(&dialog);
    QObject::connect(add_button(buttons, 1, "OK", QDialogButtonBox::AcceptRole), &QPushButton::clicked, &dialog,
                     &QDialog::accept);
    QObject::connect(add_button(buttons, 2, "Cancel", QDialogButtonBox::RejectRole), &QPushButton::clicked, &dialog,
                     &QDialog::reject);
    layout->addWidget(buttons);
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
