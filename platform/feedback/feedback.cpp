// feedback: the bug-report program's stand-in. "feedback -bugreport <report>" shows the crash
// report with Copy and Close; without a display it names the report on stderr.
#include <ui/lsan.h>
#include <ui/ui.h>
#include <win/win.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <string>

using namespace win;

// Takes the path following "-bugreport" from the process's command line. A later "-bugreport"
// replaces an earlier one, and one given as the last argument is ignored because it has no value
// after it.
int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::u16string report;
  for (int i = 1; argv && i + 1 < argc; ++i)
    if (CompareNoCase(argv[i], u"-bugreport") == 0) report = argv[i + 1];
  if (argv) LocalFree(argv);
  // With no display, or no application available, only the report's name goes to stderr, and the
  // program still exits with 0.
  if (!ui::NoDisplayReason().empty() || !ui::EnsureApplication()) {
    if (report.empty()) std::fprintf(stderr, "feedback: no crash report\n");
    else std::fprintf(stderr, "feedback: crash report %s\n", Utf16ToUtf8(report).c_str());
    return 0;
  }
  QString text = QStringLiteral("No crash report was written.");
  if (!report.empty()) {
    HANDLE h = CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::string bytes;
      char buf[65536];
      DWORD got = 0;
      while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0 && bytes.size() < (16u << 20)) bytes.append(buf, got);
      CloseHandle(h);
      text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    } else {
      text = QStringLiteral("The crash report %1 cannot be read.").arg(ui::ToQString(report));
    }
  }
  QDialog dlg;
  dlg.setWindowTitle(QStringLiteral("Jextor Driver crash report"));
  auto* layout = new QVBoxLayout(&dlg);
  auto* view = new QPlainTextEdit(text, &dlg);
  view->setReadOnly(true);
  view->setObjectName(QStringLiteral("report"));
  layout->addWidget(view);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* copy = new QPushButton(QStringLiteral("&Copy"), &dlg);
  auto* close = new QPushButton(QStringLiteral("Close"), &dlg);
  row->addWidget(copy);
  row->addWidget(close);
  layout->addLayout(row);
  // The lambda captures the text by value, so Copy puts exactly the shown text on the clipboard.
  QObject::connect(copy, &QPushButton::clicked, [text] { QGuiApplication::clipboard()->setText(text); });
  QObject::connect(close, &QPushButton::clicked, &dlg, &QDialog::accept);
  dlg.resize(640, 480);
  // Runs modally until Close or the window's own close; the exit status is 0 either way.
  dlg.exec();
  return 0;
}
