// The magic-page viewer (dialog 110). The page shows in a text browser, which runs no script and
// loads nothing from the network: resources come only from the page's own folder, the banner band
// is drawn here, and links open only http and https addresses through the shell.
#include "krnlui.h"

#include <ui/ui.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBrowser>

namespace jxkrnlui {
namespace {

class PageView : public QTextBrowser {
 public:
  PageView(const QString& folder, QWidget* parent) : QTextBrowser(parent), folder_(folder) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
      QString scheme = url.scheme().toLower();
      if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return;
      std::u16string u = ui::FromQString(url.toString());
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      info.lpVerb = u"open";
      info.lpFile = u.c_str();
      info.nShow = SW_SHOWNORMAL;
      ShellExecuteExW(&info);
    });
  }

  QVariant loadResource(int type, const QUrl& name) override {
    if (folder_.isEmpty() || (!name.isRelative() && !name.isLocalFile())) return QVariant();
    QString file = name.isLocalFile() ? name.toLocalFile() : name.path();
    // Only a plain name of the page's folder, matched without case.
    QString base = QFileInfo(file).fileName();
    if (base.isEmpty() || file.contains(QLatin1String(".."))) return QVariant();
    QDir dir(folder_);
    for (const QString& entry : dir.entryList(QDir::Files)) {
      if (entry.compare(base, Qt::CaseInsensitive) != 0) continue;
      QFileInfo fi(dir.filePath(entry));
      if (fi.isSymLink()) return QVariant();
      QFile f(fi.filePath());
      if (!f.open(QIODevice::ReadOnly)) return QVariant();
      QByteArray bytes = f.readAll();
      if (type == QTextDocument::StyleSheetResource) return QString::fromUtf8(bytes);
      return bytes;
    }
    return QVariant();
  }

 private:
  QString folder_;
};

// The 82-pixel band above the page, drawn here.
class Banner : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), 0);
    g.setColorAt(0, QColor(0, 70, 140));
    g.setColorAt(1, QColor(0, 130, 200));
    p.fillRect(rect(), g);
    p.setPen(Qt::white);
    QFont f = font();
    f.setPointSize(16);
    f.setBold(true);
    p.setFont(f);
    p.drawText(rect().adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Jextor Driver"));
  }
};

class Viewer : public QDialog {
 public:
  using QDialog::QDialog;
  void reject() override {}  // Escape and the close box leave it open
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
  }
};

}  // namespace

ViewerGeometry ComputeViewerGeometry(int minW, int minH, int screenW, int screenH, int fx, int fy, int caption,
                                     int taskbar, int buttonW, int buttonH) {
  if (minW < 1 || minH < 1) {
    minW = 660;
    minH = 368;
  }
  int b = buttonH * 3 / 2;
  ViewerGeometry g{};
  g.pageW = std::min(minW, screenW - 2 * fx);
  // The window's inside is the banner, the page and the button row; with its caption and frame
  // it must fit above the taskbar, or Continue ends up below the screen. A larger page scrolls.
  g.pageH = std::max(1, std::min(minH, screenH - (taskbar + caption + 2 * fy + 82 + b)));
  g.windowW = g.pageW + 2 * fx;
  g.windowH = 82 + g.pageH + b;
  g.buttonX = g.pageW + 2 * fx - 2 * buttonW;
  g.buttonY = (b - buttonH) / 2 + g.pageH + 83;
  return g;
}

int ShowSignatureViewer(const std::u16string& location, int width, int height, int pageId, QWidget* owner) {
  Viewer d(owner);
  ui::SetControlId(&d, 110);
  d.setWindowTitle(QStringLiteral("Quorvel Magic Page"));
  auto* cont = new QPushButton(QStringLiteral("&Continue"), &d);
  ui::SetControlId(cont, 1038);
  TranslateWidget(&d, u"//SigDlg");
  bool web = location.rfind(u"http://", 0) == 0 || location.rfind(u"https://", 0) == 0;
  QString native = ui::ToQString(ui::NativePathText(location));
  auto* view = new PageView(web ? QString() : QFileInfo(native).absolutePath(), &d);
  view->setObjectName(QStringLiteral("page"));
  if (web) {
    // A location page shows its address as a link.
    QString a = ui::ToQString(location).toHtmlEscaped();
    view->setHtml(QStringLiteral("<p><a href=\"%1\">%1</a></p>").arg(a));
  } else {
    QFile f(native);
    // A stored page ends at its first NUL, which would otherwise show as a box.
    if (f.open(QIODevice::ReadOnly)) {
      QByteArray page = f.readAll();
      if (qsizetype nul = page.indexOf('\0'); nul >= 0) page.truncate(nul);
      view->setHtml(QString::fromUtf8(page));
    }
  }
  auto* banner = new Banner(&d);
  banner->setObjectName(QStringLiteral("banner"));
  banner->setProperty("pageId", static_cast<uint>(pageId));
  QStyle* st = d.style();
  int fx = st->pixelMetric(QStyle::PM_DefaultFrameWidth), fy = fx;
  int caption = st->pixelMetric(QStyle::PM_TitleBarHeight);
  QScreen* screen = QApplication::primaryScreen();
  QRect full = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  QRect avail = screen ? screen->availableGeometry() : full;
  int taskbar = full.height() - avail.height();
  QSize bs = cont->sizeHint();
  ViewerGeometry g = ComputeViewerGeometry(width, height, full.width(), full.height(), fx, fy, caption, taskbar,
                                           bs.width(), bs.height());
  d.setFixedSize(g.windowW, g.windowH);
  banner->setGeometry(0, 0, g.pageW, 82);
  view->setGeometry(0, 82, g.pageW, g.pageH);
  cont->setGeometry(g.buttonX, g.buttonY, bs.width(), bs.height());
  QObject::connect(cont, &QPushButton::clicked, &d, [&d] { d.done(2); });
  if (owner && owner->isVisible()) {
    // Centred on its owner, but never with its top or left off the screen.
    QPoint at = owner->geometry().center() - d.rect().center();
    at.setX(std::max(avail.left(), std::min(at.x(), avail.right() + 1 - g.windowW)));
    at.setY(std::max(avail.top(), std::min(at.y(), avail.bottom() + 1 - g.windowH)));
    d.move(at);
  }
  int r = d.exec();
  return r == QDialog::Accepted ? 1 : r;
}

}  // namespace jxkrnlui
