// The "Archive" and "Signature" property pages, made in code with their dialog layouts.
#include "sennet.h"

#include <kit/langmgr.h>
#include <ui/ui.h>
#include <win/codepage.h>
#include <win/shell.h>
#include <win/string.h>

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

namespace sennet {

namespace {

// Dialog units of the application font.
class Units {
 public:
  // Takes x_ as the average letter width, the advance of the 52 letters divided by 52, and y_ as
  // the font height. Each is at least 1, so every unit is non-zero.
  explicit Units(const QFont& font) {
    QFontMetrics fm(font);
    x_ = std::max(1, fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52);
    y_ = std::max(1, fm.height());
  }
  // Converts dialog units to pixels: x values are quarters of x_ and y values are eighths of y_,
  // each rounded down. For example, with x_ 8 and y_ 16, rect(53, 26, 60, 8) gives (106, 52, 120,
  // 16).
  QRect rect(int x, int y, int w, int h) const { return QRect(x * x_ / 4, y * y_ / 8, w * x_ / 4, h * y_ / 8); }

 private:
  int x_, y_;
};

// Makes a bold copy of the application font, used for the page titles and the ratio text.
QFont bold_font() {
  QFont f = QApplication::font();
  f.setBold(true);
  return f;
}

// An id of -1 gives the label no control id. Vertical centring is always added to the alignment
// passed in.
QLabel* label(QWidget* page, const Units& u, int id, const QString& text, QRect r, Qt::Alignment align = Qt::AlignLeft) {
  auto* l = new QLabel(text, page);
  if (id != -1) ui::SetControlId(l, id);
  l->setGeometry(r);
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}

QFrame* line(QWidget* page, const Units& u, int y) {
  auto* f = new QFrame(page);
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  f->setGeometry(u.rect(7, y, 229, 2));
  return f;
}

// Loads the texts from Sennet.dll in the install folder and applies the section to the page. If
// loading fails, the English texts stay. The callers write their computed texts only after this
// call, so those texts are what the page shows.
void translate(QWidget* page, const WCHAR* section) {
  kit::CLangMgr lang(kit::LangBinder::Sennet);
  std::u16string own = InstallFolder() + u"ShellExt\\Sennet.dll";
  if (lang.InitFrom(own.c_str())) lang.TranslateDialog(ui::HandleOf(page), section);
  lang.Release();
}

class ArchivePage : public QWidget {
 public:
  // Lays out the controls, translates them, and then lists the archive, so creating the widget
  // reads the archive.
  ArchivePage(QWidget* parent, const ArchivePageData& data) : QWidget(parent), data_(data) {
    Units u(font());
    resize(u.rect(0, 0, 243, 204).size());
    auto* title = label(this, u, 1001, QStringLiteral("QUZ archive"), u.rect(80, 12, 150, 10));
    title->setFont(bold_font());
    const char* names[] = {"Total files:", "Total length:", "Packed length:", "Ratio:"};
    // Makes four rows 11 units apart, at y 26, 37, 48 and 59, whose value labels get ids 1003 to
    // 1006. The fourth row shows the ratio and starts as "0%".
    for (int i = 0; i < 4; ++i) {
      int y = 26 + 11 * i;
      label(this, u, -1, QString::fromLatin1(names[i]), u.rect(53, y, 60, 8));
      values_[i] = label(this, u, 1003 + i, i == 3 ? QStringLiteral("0%") : QStringLiteral("0"), u.rect(118, y, 50, 8),
                         Qt::AlignRight);
    }
    line(this, u, 73);
    // Parts of the layout this page never uses.
    label(this, u, -1, QStringLiteral("Main comment :"), u.rect(53, 85, 60, 8))->hide();
    label(this, u, -1, QStringLiteral("Password:"), u.rect(53, 97, 60, 8))->hide();
    line(this, u, 109)->hide();
    auto* extract = new QPushButton(QStringLiteral("&Extract..."), this);
    ui::SetControlId(extract, 1010);
    extract->setGeometry(u.rect(169, 125, 50, 14));
    connect(extract, &QPushButton::clicked, this, [this] { Extract(); });

    translate(this, u"//ArchiveSheet");
    title->setText(ui::ToQString(data_.description));
    ArchiveTotals t;
    // Only a successful listing fills the figures. Otherwise the "0" and "0%" texts stay and
    // ratio_ stays 0.
    if (ListArchive(data_.module, data_.path, data_.ownFormat, &t) == S_OK) {
      // ratio_ is kept for paintEvent and for PageRatio.
      ratio_ = RatioPercent(t.unpacked, t.packed);
      values_[0]->setText(QString::number(static_cast<int>(t.count)));
      values_[1]->setText(ui::ToQString(GroupThousands(t.unpacked)));
      values_[2]->setText(ui::ToQString(GroupThousands(t.packed)));
      values_[3]->setText(QString::number(ratio_) + QStringLiteral("%"));
    }
  }
  int ratio() const { return ratio_; }

 protected:
  // Draws a 3D column whose lower part is the ratio. It starts at pixel 40 and ends 20 pixels
  // above rect().bottom(), and nothing is drawn unless rect().bottom() is above 100.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const int x = 5, top = 40, w = 48, half = 24, depth = 8;
    int height = rect().bottom() - 60;
    if (height <= top) return;
    int capped = std::min(ratio_, 100);
    // The ratio is capped at 100 for the drawing only, while the text shows the true value. For
    // example, with height 300 and a ratio of 25, level is 40 + 300 - 75 = 265. A ratio of 100 or
    // more puts level at top, so the empty part vanishes.
    int level = top + height - height * capped / 100;
    int bottom = top + height;
    auto face = [&](QRect r, QColor pen, QColor brush) {
      p.setPen(QPen(pen, 1));
      p.setBrush(brush);
      p.drawRect(r);
    };
    // Draws a parallelogram that slants up and right by depth from y, forming the column's top
    // face at that height.
    auto cap = [&](int y, QColor pen, QColor brush) {
      QPolygon top4;
      top4 << QPoint(x, y) << QPoint(x + depth, y - depth) << QPoint(x + w + depth, y - depth) << QPoint(x + w, y);
      p.setPen(QPen(pen, 1));
      p.setBrush(brush);
      p.drawPolygon(top4);
    };
    // Upper part (empty share) in light blue.
    if (level > top) {
      // The left and right halves use different brushes to shade the column.
      face(QRect(x, top, half, level - top), QColor(224, 224, 255), QColor(128, 128, 255));
      face(QRect(x + half, top, half, level - top), QColor(224, 224, 255), QColor(104, 104, 224));
      cap(top, QColor(224, 224, 255), QColor(128, 128, 255));
    }
    // Lower part (the ratio) in purple shades.
    if (bottom > level) {
      face(QRect(x, level, half, bottom - level), QColor(160, 96, 128), QColor(192, 66, 140));
      face(QRect(x + half, level, half, bottom - level), QColor(140, 64, 100), QColor(160, 96, 160));
      cap(level, QColor(140, 64, 100), QColor(150, 60, 130));
      // Adds the right side face of the filled part, offset by depth like the cap.
      QPolygon side;
      side << QPoint(x + w, level) << QPoint(x + w + depth, level - depth) << QPoint(x + w + depth, bottom - depth)
           << QPoint(x + w, bottom);
      p.setPen(QPen(QColor(140, 64, 100), 1));
      p.setBrush(QColor(140, 64, 122));
      p.drawPolygon(side);
    }
    QFont f = bold_font();
    p.setFont(f);
    QString text = QString::number(ratio_) + QStringLiteral("%");
    QFontMetrics fm(f);
    // The label sits just right of the column, 18 pixels above the fill level. It is filled with
    // the button colour first so the text stays readable over anything beneath it.
    QRect tr(x + w + depth + 2, level - 18, fm.horizontalAdvance(text) + 2, fm.height());
    p.fillRect(tr, palette().color(QPalette::Button));
    p.setPen(QColor(92, 0, 128));
    p.drawText(tr, Qt::AlignLeft | Qt::AlignVCenter, text);
  }

 private:
  // The program path is quoted before " -E ". QuotePathArg appends the archive path.
  void Extract() {
    std::u16string line = u"\"" + data_.program + u"\" -E ";
    // A name the main program could not take back whole starts nothing.
    if (!QuotePathArg(data_.path, &line)) return;
    shellplug::StartProgram(line, {});
  }

  // A copy of the creation data, which keeps the path and program for the Extract button.
  ArchivePageData data_;
  QLabel* values_[4] = {};
  int ratio_ = 0;
};

}  // namespace

// The page is owned by parent, and its constructor lists the archive.
QWidget* CreateArchivePage(QWidget* parent, const ArchivePageData& data) { return new ArchivePage(parent, data); }

// Returns -1 for any widget that is not an ArchivePage, including null.
int PageRatio(QWidget* page) {
  auto* a = dynamic_cast<ArchivePage*>(page);
  return a ? a->ratio() : -1;
}

// Builds the page, translates it, and then writes the title, user id and content, so those keep
// the values passed in.
QWidget* CreateSignaturePage(QWidget* parent, const std::string& content, const std::u16string& userId) {
  auto* page = new QWidget(parent);
  Units u(page->font());
  page->resize(u.rect(0, 0, 243, 220).size());
  label(page, u, -1, QStringLiteral("Page ID:"), u.rect(18, 26, 60, 8));
  label(page, u, -1, QStringLiteral("Page Content:"), u.rect(18, 39, 80, 8));
  auto* title = label(page, u, 1007, QStringLiteral("Magic Page"), u.rect(84, 12, 150, 10));
  title->setFont(bold_font());
  auto* id = label(page, u, 1009, QStringLiteral("00000000"), u.rect(120, 26, 50, 8), Qt::AlignRight);
  auto* edit = new QPlainTextEdit(page);
  ui::SetControlId(edit, 1008);
  edit->setReadOnly(true);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->setGeometry(u.rect(18, 49, 207, 155));
  translate(page, u"//QuzSignSheet");
  // Starts from "Signature" and takes the cached text when LookupText finds the key.
  std::u16string word = u"Signature";
  LookupText(u"Signature", &word);
  title->setText(QStringLiteral("QUZ ") + ui::ToQString(word));
  id->setText(ui::ToQString(userId));
  // The content is ANSI text.
  int n = MultiByteToWideChar(CP_ACP, 0, content.data(), static_cast<int>(content.size()), nullptr, 0);
  // The first call only measures. An empty or unconvertible content gives n of 0 and leaves the
  // text empty, and std::max keeps the size from being negative.
  std::u16string wide(static_cast<size_t>(std::max(n, 0)), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, content.data(), static_cast<int>(content.size()), wide.data(), n);
  edit->setPlainText(ui::ToQString(wide));
  return page;
}

}  // namespace sennet
