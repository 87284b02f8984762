// Helpers shared by the mount manager's windows.
#include "windows.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>

namespace calvoro {

// Small helpers shared by the dialogs: message boxes owned by a widget's window, a 259-character
// path limit, substring replacement, and the life of a dialog from creation to deletion. The
// dialog builders call NewDialog, then AddOkCancel, then RunDialog, which deletes the dialog
// NewDialog created.
int OwnedBox(QWidget* owner, const std::u16string& text, const std::u16string& caption, UINT type) {
  // No caption is the system's own ("Error"), not the program's name.
  return MessageBoxW(owner ? ui::HandleOf(owner) : nullptr, text.c_str(), caption.empty() ? nullptr : caption.c_str(), type);
}

bool RefusedAsTooLong(QWidget* owner, const std::u16string& path) {
  // A path of up to 259 characters passes; 260 or more shows the message and returns true so the
  // caller stops.
  if (path.size() <= 259) return false;
  OwnedBox(owner, Text(u"PathTooLong", u"The path is too long (more than 259 characters):") + u"\n" + ui::ReadableText(path), u"",
           MB_OK | MB_ICONERROR);
  return true;
}


std::u16string ReplaceText(std::u16string text, const std::u16string& what, const std::u16string& with, bool all) {
  // An empty pattern would match at every position and the loop would never end, so the text is
  // returned unchanged.
  if (what.empty()) return text;
  size_t at = 0;
  while ((at = text.find(what, at)) != std::u16string::npos) {
    text.replace(at, what.size(), with);
    // Moving past the inserted text keeps it from matching again: replacing "a" with "aa" in "a"
    // gives "aa", not an endless loop.
    at += with.size();
    if (!all) break;
  }
  return text;
}

CalvoroDialog* NewDialog(QWidget* owner, int id, const QString& caption) {
  auto* d = new CalvoroDialog(owner);
  ui::SetControlId(d, id);
  d->setWindowTitle(caption);
  // The dialog is not deleted on close, so RunDialog can read the result after exec and then
  // delete it itself.
  d->setAttribute(Qt::WA_DeleteOnClose, false);
  return d;
}

int RunDialog(CalvoroDialog* d) {
  // If the dialog is destroyed during exec, the guard becomes null and the delete does nothing.
  QPointer<CalvoroDialog> guard(d);
  int r = d->exec();
  delete guard.data();
  return r == QDialog::Accepted ? IDOK : IDCANCEL;
}

void AddOkCancel(QDialog* dialog, QBoxLayout* layout) {
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ui::SetControlId(ok, IDOK);
  ui::SetControlId(cancel, IDCANCEL);
  // OK is the default button, so Enter accepts.
  ok->setDefault(true);
  // The dialog's own OK handler decides; the buttons only ask.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
}

}  // namespace calvoro
