// The About dialog and its link labels.
#include "jextor.h"

#include <ui/ui.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace jextor {
namespace {

// A static text; as a link it is blue and underlined with the hand cursor, and a click opens
// its text.
class CLabel : public QLabel {
 public:
  // A plain label until SetLink(true) turns it into a link.
  CLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}
  // Switching to a link underlines the font, paints the text blue and sets the hand cursor;
  // adjustSize then fits the label to the changed font.
  void SetLink(bool link) {
    link_ = link;
    QFont f = font();
    f.setUnderline(link);
    setFont(f);
    QPalette p = palette();
    if (link) p.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(p);
    setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    adjustSize();
  }

 protected:
  // Only a left click on a link hands the label's own text to the shell's "open"; the base handler
  // still runs either way.
  void mousePressEvent(QMouseEvent* e) override {
    if (link_ && e->button() == Qt::LeftButton)
      ShellExecuteW(nullptr, u"open", ui::FromQString(text()).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    QLabel::mousePressEvent(e);
  }

 private:
  bool link_ = false;
};

// QPointer clears itself when the dialog is deleted, so after a close the next ShowAbout builds a
// new dialog.
QPointer<QDialog> g_about;

}  // namespace

void ShowAbout(QWidget* parent) {
  if (!ui::EnsureApplication()) return;
  // One About dialog at a time: a second request brings the open one forward.
  if (g_about) {
    g_about->raise();
    g_about->activateWindow();
    return;
  }
  auto* dlg = new QDialog(parent);
  // Closing deletes the dialog, which is what empties g_about.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  ui::SetControlId(dlg, 100);
  dlg->setWindowTitle(QStringLiteral("About Jextor Driver"));
  auto* layout = new QVBoxLayout(dlg);
  auto* banner = new QLabel(ui::ToQString(kBanner), dlg);
  ui::SetControlId(banner, 1002);
  layout->addWidget(banner);
  auto* version = new QLabel(QStringLiteral("Version "), dlg);
  ui::SetControlId(version, 1003);
  layout->addWidget(version);
  auto* web = new CLabel(QStringLiteral("https://www.jextor.example/"), dlg);
  ui::SetControlId(web, 1000);
  layout->addWidget(web);
  auto* mail = new CLabel(QStringLiteral("mailto:support@jextor.example"), dlg);
  ui::SetControlId(mail, 1001);
  layout->addWidget(mail);
  auto* ok = new QPushButton(QStringLiteral("OK"), dlg);
  ui::SetControlId(ok, IDOK);
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
  HWND hwnd = ui::HandleOf(dlg);
  // Translation runs before the version number is appended, so a translated "Version " prefix
  // keeps the number behind it.
  TranslateDialog(hwnd, u"//AbtDlg");
  version->setText(version->text() + ui::ToQString(GetDisplayVersion()));
  // Link styling follows translation so adjustSize measures the final text.
  web->SetLink(true);
  mail->SetLink(true);
  int frame = QApplication::style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
  // A fixed client width of 356 plus the frame on both sides (frame 2 gives 360); the height comes
  // from the layout.
  dlg->resize(356 + 2 * frame, dlg->sizeHint().height());
  if (parent) dlg->move(parent->geometry().center() - dlg->rect().center());
  g_about = dlg;
  dlg->show();
}

}  // namespace jextor
