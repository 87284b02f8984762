// The extract settings sheet and its page 103: destination and overwrite mode.
#include "krnlui.h"

#include <ui/ui.h>
#include <win/names.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

namespace jxkrnlui {

// Normalizes the path in place to end in a backslash before any test, and the caller keeps that
// form. It accepts existing folders, any path starting with two backslashes, and a drive form
// "X:\..." whose drive has a root and is not a CD-ROM. For example, "" becomes "\" and fails the
// length test, while "C:" becomes "C:\" and goes on to the drive check.
bool ExtractPathAccepted(std::u16string* path) {
  if (path->empty() || path->back() != u'\\') *path += u'\\';
  const std::u16string& p = *path;
  if (p.size() <= 2) return false;
  if (IsFolder(p)) return true;
  if (p.rfind(u"\\\\", 0) == 0) return true;
  // Only the drive-letter form gets past here. "D:\new\" passes when drive D: has a root, even
  // though the folder itself does not exist yet.
  if (p[2] != u'\\' || p[1] != u':') return false;
  UINT type = GetDriveTypeW(p.substr(0, 3).c_str());
  return type != DRIVE_NO_ROOT_DIR && type != DRIVE_UNKNOWN && type != DRIVE_CDROM;
}

bool RunExtractSheet(const std::u16string& initialFolder, std::u16string* destination, int* overwriteMode) {
  QDialog sheet(QApplication::activeWindow());
  sheet.setWindowTitle(ui::ToQString(Tr(u"ExtractOption", u"Extract setting")));
  auto* layout = new QVBoxLayout(&sheet);
  auto* tabs = new QTabWidget(&sheet);
  layout->addWidget(tabs);
  auto* page = new QWidget;
  ui::SetControlId(page, 103);
  tabs->addTab(page, ui::ToQString(Tr(u"TabGener", u"General")));
  auto* pl = new QVBoxLayout(page);
  pl->addWidget(new QLabel(QStringLiteral("Destination path(will be created if it does not exist)"), page));
  auto* combo = new QComboBox(page);
  combo->setEditable(true);
  ui::SetControlId(combo, 1010);
  ui::MarkHostPath(combo);
  // The destination reaches the engine whole: as long as a Linux path (a pasted path cut to a
  // shorter field would name another folder).
  combo->lineEdit()->setMaxLength(static_cast<int>(win::detail::kMaxNativePath));
  // The initial folder is shown in the host's form. The text is turned back to Windows form only
  // when OK is pressed.
  SetPathText(combo, ui::ToQString(ui::NativePathText(initialFolder)));
  pl->addWidget(combo);
  auto* row = new QHBoxLayout;
  // The shell folder tree: a file-system tree bound to the combo box.
  auto* tree = new QTreeView(page);
  ui::SetControlId(tree, 1018);
  auto* model = new QFileSystemModel(tree);
  model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
  model->setRootPath(QStringLiteral("/"));
  tree->setModel(model);
  // Only the name column stays, so the tree shows bare folder names.
  for (int c = 1; c < model->columnCount(); ++c) tree->hideColumn(c);
  tree->setHeaderHidden(true);
  // A click replaces the whole combo text with the clicked folder's path, dropping whatever was
  // typed.
  QObject::connect(tree, &QTreeView::clicked, combo, [combo, model](const QModelIndex& i) {
    SetPathText(combo, model->filePath(i));
  });
  row->addWidget(tree, 1);
  auto* groups = new QVBoxLayout;
  auto* update = new QGroupBox(QStringLiteral("Update mode"), page);
  auto* ul = new QVBoxLayout(update);
  auto radio = [](QWidget* parent, QVBoxLayout* l, int id, const char* text) {
    auto* r = new QRadioButton(QString::fromUtf8(text), parent);
    ui::SetControlId(r, id);
    l->addWidget(r);
    return r;
  };
  radio(update, ul, 1011, "Extract and &replace files")->setChecked(true);
  radio(update, ul, 1012, "Extract and &update files");
  radio(update, ul, 1013, "&Freshen existing files");
  auto* over = new QGroupBox(QStringLiteral("Overwrite mode"), page);
  auto* ol = new QVBoxLayout(over);
  // The array order is the overwrite index handed back: 0 prompt, 1 overwrite, 2 skip, 3 rename.
  QRadioButton* modes[4] = {radio(over, ol, 1014, "Prompt before &overwriting"),
                            radio(over, ol, 1015, "Overwrite &without prompt"),
                            radio(over, ol, 1016, "&Skip existing files"), radio(over, ol, 1017, "Re&name automatically")};
  modes[0]->setChecked(true);
  groups->addWidget(update);
  groups->addWidget(over);
  groups->addStretch();
  row->addLayout(groups);
  pl->addLayout(row);
  auto* buttons = new QDialogButtonBox(&sheet);
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ui::SetControlId(ok, IDOK);
  QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  ui::SetControlId(cancel, IDCANCEL);
  layout->addWidget(buttons);
  // Translation runs only after every control exists, since controls are found by their ids.
  TranslateWidget(page, u"//ExtractSetGener");
  // Selecting the initial text lets typing replace it at once.
  combo->lineEdit()->selectAll();
  combo->setFocus();
  QObject::connect(cancel, &QPushButton::clicked, &sheet, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, &sheet, [&] { sheet.accept(); });
  // A refused destination shows the sheet again.
  sheet.resize(560, 420);
  // Each pass reopens the same dialog, so the combo keeps the refused text for correcting. Only
  // Cancel or the close box leaves with false.
  for (;;) {
    if (sheet.exec() != QDialog::Accepted) return false;
    std::u16string text = ui::WindowsPathText(ui::FromQString(combo->currentText()));
    if (ExtractPathAccepted(&text)) {
      *destination = text;
      *overwriteMode = 0;
      // Radio buttons sharing a parent are exclusive, so at most one is checked; 0 remains if none
      // is.
      for (int i = 0; i < 4; ++i)
        if (modes[i]->isChecked()) *overwriteMode = i;
      return true;
    }
    MessageBoxW(ui::HandleOf(&sheet), u"path Error!", u"", MB_OK | MB_ICONWARNING);
  }
}

}  // namespace jxkrnlui
