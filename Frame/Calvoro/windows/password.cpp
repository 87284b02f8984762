// The password dialogs: a source's password (103) and a QVT image's new or changed one (136).
#include "windows.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace calvoro {

namespace {

// Builds the two password dialogs in code on a dialog made by NewDialog, translates them, and runs
// them modally through RunDialog. Results go back into the dialog object's fields from the onOk
// callback, which keeps the dialog open by returning false. CPasswordDlg asks for one password for
// a named source. CSetPasswordDlg takes a new password twice, adds the old one in change mode, or
// takes none at all. text_of returns an edit's text cut to a maximum length, or an empty string
// for a null edit.
std::u16string text_of(QLineEdit* e, int max) { return e ? ui::FromQString(e->text().left(max)) : std::u16string(); }

}  // namespace

// ---- CPasswordDlg -------------------------------------------------------------------------------------

int CPasswordDlg::DoModal(QWidget* owner) {
  CalvoroDialog* d = NewDialog(owner, 103, QStringLiteral("Input Password"));
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(new QLabel(QStringLiteral("Please input the password for the encrypted file"), d));
  auto* promptLabel = new QLabel(ui::ToQString(prompt), d);
  ui::SetControlId(promptLabel, 1002);
  layout->addWidget(promptLabel);
  auto* edit = new QLineEdit(d);
  ui::SetControlId(edit, 1001);
  edit->setEchoMode(QLineEdit::Password);
  edit->setMinimumWidth(300);
  layout->addWidget(edit);
  AddOkCancel(d, layout);
  TranslateWindow(d, u"//PasswordDlg");
  // Set again after TranslateWindow so that the label shows the prompt rather than any text the
  // translation put there.
  promptLabel->setText(ui::ToQString(prompt));
  // Asked while a module opens the file: it must not hide behind other windows.
  d->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // Only the part after the last backslash is added, so a\b.zip turns the translated title into
  // Title (b.zip); a path without a backslash leaves the title as it is. The title is first cut to
  // 1023 characters.
  size_t slash = sourcePath.rfind(u'\\');
  if (slash != std::u16string::npos) {
    std::u16string caption = ui::FromQString(d->windowTitle()).substr(0, 1023);
    d->setWindowTitle(ui::ToQString(caption + u" (" + sourcePath.substr(slash + 1) + u")"));
  }
  edit->setFocus();
  d->onOk = [this, edit] {
    // The password is stored cut to 259 characters.
    password = text_of(edit, 259);
    return true;
  };
  return RunDialog(d);
}

// ---- CSetPasswordDlg ------------------------------------------------------------------------------------

int CSetPasswordDlg::DoModal(QWidget* owner) {
  CalvoroDialog* d = NewDialog(owner, 136, QStringLiteral("Set password"));
  auto* layout = new QVBoxLayout(d);
  auto* group = new QGroupBox(d);
  auto* grid = new QGridLayout(group);
  auto label = [&](int id, const char* text, int row) {
    auto* l = new QLabel(QString::fromUtf8(text), group);
    ui::SetControlId(l, id);
    grid->addWidget(l, row, 0);
    return l;
  };
  auto edit = [&](int id, int row) {
    auto* e = new QLineEdit(group);
    ui::SetControlId(e, id);
    e->setEchoMode(QLineEdit::Password);
    e->setMinimumWidth(220);
    grid->addWidget(e, row, 1);
    return e;
  };
  QLabel* oldLabel = label(1067, "Enter &old password", 0);
  QLineEdit* oldEdit = edit(1066, 0);
  label(1068, "&Enter password", 1);
  QLineEdit* newEdit = edit(1064, 1);
  QLabel* repeatLabel = label(1069, "&Reenter password for verification", 2);
  QLineEdit* repeatEdit = edit(1050, 2);
  layout->addWidget(group);
  auto* show = new QCheckBox(QStringLiteral("Show &password"), d);
  ui::SetControlId(show, 1062);
  layout->addWidget(show);
  auto* none = new QCheckBox(QStringLiteral("&No password"), d);
  ui::SetControlId(none, 1063);
  layout->addWidget(none);
  AddOkCancel(d, layout);
  TranslateWindow(d, u"//SetPassDlg");
  // Change mode (1) hides No password and unchecks it. Any other mode deletes the old-password
  // widgets and starts with No password checked.
  if (changeMode == 1) {
    none->hide();
    none->setChecked(false);
  } else {
    // A new image has no old password: its field and label go, the rest closes up.
    delete oldEdit;
    delete oldLabel;
    oldEdit = nullptr;
    none->setChecked(true);
  }
  // While No password is checked, the new and repeated fields and the show box are disabled.
  auto noPasswordRule = [=] {
    bool on = none->isChecked();
    newEdit->setEnabled(!on);
    repeatEdit->setEnabled(!on);
    show->setEnabled(!on);
  };
  // Showing the password in plain text hides the repeat field and its label. Unchecking it
  // restores the repeat field's echo mode to the new field, and the typed text is kept across the
  // change.
  auto showRule = [=] {
    QString kept = newEdit->text();
    bool plain = show->isChecked();
    newEdit->setEchoMode(plain ? QLineEdit::Normal : repeatEdit->echoMode());
    repeatEdit->setVisible(!plain);
    repeatLabel->setVisible(!plain);
    newEdit->setText(kept);
  };
  QObject::connect(none, &QCheckBox::clicked, d, noPasswordRule);
  QObject::connect(show, &QCheckBox::clicked, d, showRule);
  // Both rules run once so the fields start out matching the boxes.
  noPasswordRule();
  showRule();
  d->adjustSize();
  d->onOk = [=, this] {
    if (!none->isChecked()) {
      // Read up to 128 characters; fewer than 4 is refused and the dialog stays open.
      newPassword = text_of(newEdit, 128);
      if (newPassword.size() < 4) {
        newPassword.clear();
        OwnedBox(d, Text(u"InvalidPass", u"Invalid password. The lentgh of the password should be more than 4 and less than 128."),
                 u"", MB_OK | MB_ICONWARNING);
        return false;
      }
      // The repetition must be the very same text: a match ignoring case would set a password
      // the user may not know.
      if (!show->isChecked() && text_of(repeatEdit, 128) != newPassword) {
        OwnedBox(d, Text(u"NoMatch", u"Passwords do not match."), u"", MB_OK | MB_ICONWARNING);
        return false;
      }
    }
    // The old password is read only in change mode, while its field still exists.
    if (changeMode == 1 && oldEdit) oldPassword = text_of(oldEdit, 128);
    return true;
  };
  // Cancelling clears newPassword, so a caller that reads it gets an empty string.
  d->onCancel = [this] { newPassword.clear(); };
  return RunDialog(d);
}

}  // namespace calvoro
