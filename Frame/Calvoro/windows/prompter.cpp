// The window prompter: every question of the mount manager asked in a real window. A worker's
// question runs on the GUI thread while the worker waits.
#include "windows.h"

#include <QApplication>
#include <QFileDialog>

namespace calvoro {

namespace {

// Prefers the modal dialog that is open now, so a question asked from inside another dialog stacks
// above it; only without one does it fall back to the widget of FirstWindow.
QWidget* owner_window() {
  if (QWidget* w = QApplication::activeModalWidget()) return w;
  return ui::WidgetOf(FirstWindow());
}

template <typename Fn>
int on_gui(Fn fn) {
  // Starts as IDCANCEL, so a caller sees a cancel whenever no application can be ensured; r is
  // captured by reference and read only after RunOnGuiThread returns.
  int r = IDCANCEL;
  if (!ui::EnsureApplication()) return r;
  ui::RunOnGuiThread([&] { r = fn(); });
  return r;
}

class WindowPrompter final : public MountPrompter {
 public:
  int Box(const std::u16string& text, const std::u16string& caption, UINT type) override {
    int answer = MessageBoxW(FirstWindow(), text.c_str(), caption.c_str(), type);
    // A zero from MessageBoxW, meaning no box was shown, is replaced by ConsolePrompter's answer
    // for the same box type.
    return answer ? answer : ConsolePrompter::KeepingAnswer(type);
  }
  bool AskPassword(const std::u16string& path, std::u16string* password) override {
    CPasswordDlg dlg;
    dlg.sourcePath = path;
    int r = on_gui([&] { return dlg.DoModal(owner_window()); });
    *password = dlg.password;
    return r == IDOK && !dlg.password.empty();
  }
  bool AskNewPassword(std::u16string* password) override {
    CSetPasswordDlg dlg;
    // The dialog's result is ignored: success rests only on whether a new password was entered.
    on_gui([&] { return dlg.DoModal(owner_window()); });
    *password = dlg.newPassword;
    return !dlg.newPassword.empty();
  }
  bool ChooseDrive(DriveChoice* choice) override {
    CSelDriveName dlg;
    dlg.path = choice->folder;
    // On anything but IDOK, choice is left exactly as it came in.
    if (on_gui([&] { return dlg.DoModal(owner_window()); }) != IDOK) return false;
    choice->letter = dlg.letter;
    choice->existingFolder = dlg.existingDrive == 1;
    // A drive-qualified answer loses its "X:\" prefix: "E:\Docs\A" gives "Docs\A", while "E:\"
    // gives an empty folder; a path without a colon is kept whole.
    choice->folder = dlg.path.size() >= 2 && dlg.path[1] == u':' ? (dlg.path.size() > 3 ? dlg.path.substr(3) : std::u16string())
                                                                 : dlg.path;
    return true;
  }
  bool ChoosePartition(const NQVModule::PartitionChoiceEntry* entries, int count, LONG* number, LONG* readOnly) override {
    CSelVHDPartitionDlg dlg;
    dlg.entries = entries;
    dlg.count = count;
    // With no entries the dialog is never shown; otherwise selectedIndex must fall within
    // entries[0..count).
    if (count <= 0 || on_gui([&] { return dlg.DoModal(owner_window()); }) != IDOK) return false;
    *number = static_cast<LONG>(entries[dlg.selectedIndex].partitionNumber);
    *readOnly = dlg.readOnly;
    return true;
  }
  bool ChooseFolder(const std::u16string& root, std::u16string* folder) override {
    bool ok = false;
    // The lambda returns IDOK only to satisfy on_gui; the real outcome travels in ok, which stays
    // false if no application exists.
    on_gui([&] {
      ok = PickFolder(owner_window(), root, folder);
      return IDOK;
    });
    return ok;
  }
  bool ChooseFile(const std::u16string& title, bool save, std::u16string* path) override {
    bool ok = false;
    on_gui([&] {
      if (save) {
        ok = SaveFileDialog(owner_window(), {{Text(u"AllFiles", u"All files(*.*)"), u"*"}}, title, u"qnc", path);
      } else {
        // The insert-image request asks without a title; the snapshot question names its file.
        ok = OpenFileDialog(owner_window(), title.empty() ? ImagesFilter() : std::vector<FilterPair>{{Text(u"AllFiles", u"All files(*.*)"), u"*"}},
                            title, path);
      }
      return IDOK;
    });
    return ok;
  }
  bool AskExit(int* choice, bool* remember) override {
    CExitPromptDlg dlg;
    if (on_gui([&] { return dlg.DoModal(owner_window()); }) != IDOK) return false;
    *choice = dlg.choice;
    *remember = dlg.remember;
    return true;
  }
  bool ShowPage(const std::function<int(HWND owner)>& show) override {
    // Only a callback result of 1 counts; on_gui's IDCANCEL (2) without an application gives
    // false.
    return on_gui([&] { return show(ui::HandleOf(owner_window())); }) == 1;
  }
  std::unique_ptr<ProgressWindow> NewProgress() override {
    if (!qApp) return nullptr;
    return std::make_unique<CIndexProgressDlg>();
  }
  void CancelWaiting() override {
    if (!qApp) return;
    // Queued: the caller may be the GUI thread itself, about to wait for the worker.
    QMetaObject::invokeMethod(qApp, [] {
      // Every visible CalvoroDialog is rejected except the one named "114", the id the progress
      // window is given, so a running operation keeps its progress.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = dynamic_cast<CalvoroDialog*>(w); d && d->isVisible() && d->objectName() != QLatin1String("114"))
          d->reject();
    }, Qt::QueuedConnection);
  }
};

}  // namespace

bool PickFolder(QWidget* owner, const std::u16string& start, std::u16string* folder) {
  QPointer<QFileDialog> d = new QFileDialog(owner, ui::ToQString(Text(u"PlsSelFolder", u"Please select a folder:")),
                                            ui::DialogStartPath(start));
  d->setOption(QFileDialog::DontUseNativeDialog, true);
  d->setOption(QFileDialog::ShowDirsOnly, true);
  d->setFileMode(QFileDialog::Directory);
  int r = d->exec();
  // The guard is null if the dialog was destroyed while exec ran, for instance with its owner;
  // nothing is read then.
  if (!d) return false;
  bool ok = false;
  if (r == QDialog::Accepted && !d->selectedFiles().isEmpty()) {
    std::u16string chosen = ui::WindowsPathText(ui::FromQString(d->selectedFiles().front()));
    // Only a path Windows reports as a directory is accepted; a backslash is added, so "C:\Data"
    // becomes "C:\Data\" while "C:\" stays.
    if (PathIsDirectoryW(chosen.c_str())) {
      if (chosen.back() != u'\\') chosen += u'\\';
      *folder = chosen;
      ok = true;
    }
  }
  delete d.data();
  return ok;
}

MountPrompter& WindowPrompterInstance() {
  // One function-local static, built on the first call and shared by every caller.
  static WindowPrompter prompter;
  return prompter;
}

}  // namespace calvoro
