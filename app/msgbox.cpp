// A message box with custom button texts, a don't-ask-again check box, a timeout and a delay
// before its buttons can be pressed.
#include "jextor.h"

#include <ui/ui.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace jextor {
namespace {

// Removes the single '&' mnemonic marks and turns a doubled "&&" into one literal '&'. For
// example, "&Yes" becomes "Yes" and "A&&B" becomes "A&B"; a lone '&' at the end is dropped.
std::u16string without_marks(const std::u16string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&') {
      if (i + 1 < s.size() && s[i + 1] == u'&') out += s[++i];
      continue;
    }
    out += s[i];
  }
  return out;
}

class CXMessageBox : public QDialog {
 public:
  // Builds, from top to bottom, the icon and wrapped plain text, the optional check box, and a
  // right-aligned row of buttons. It then sets up the countdowns that Tick drives.
  CXMessageBox(QWidget* owner, const std::u16string& caption, const std::u16string& text, const MessageBoxParams& p)
      : QDialog(owner), caption_(caption), text_(text), params_(p) {
    setWindowTitle(ui::ToQString(caption));
    // A message box to the test hook: its script answers it and its log names the text.
    setProperty("jxBox", true);
    setProperty("jxBoxText", ui::ToQString(text));
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    ui::SetControlId(icon, 1000);
    int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(iconSize, iconSize));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(ui::ToQString(text), this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    ui::SetControlId(label, 1001);
    row->addWidget(label, 1);
    outer->addLayout(row);
    // The check box is made only when it is switched on and has a non-empty text. Otherwise check_
    // stays null, which Finish tests before reading it.
    if (p.checkOn && p.checkText[0]) {
      check_ = new QCheckBox(ui::ToQString(p.checkText), this);
      ui::SetControlId(check_, 5555);
      outer->addWidget(check_);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    struct B { int id; const WCHAR* custom; const WCHAR* standard; };
    std::vector<B> list;
    // The low four bits of type choose the button set, and any other value gives one OK button. A
    // custom text replaces the standard label only when it is non-null and non-empty.
    switch (p.type & 0xF) {
      case MB_OKCANCEL: list = {{IDOK, p.otherText, u"OK"}, {IDCANCEL, nullptr, u"Cancel"}}; break;
      case MB_YESNOCANCEL: list = {{IDYES, p.yesText, u"&Yes"}, {IDNO, p.noText, u"&No"}, {IDCANCEL, p.otherText, u"Cancel"}}; break;
      case MB_YESNO: list = {{IDYES, p.yesText, u"&Yes"}, {IDNO, p.noText, u"&No"}}; break;
      case MB_RETRYCANCEL: list = {{IDRETRY, nullptr, u"&Retry"}, {IDCANCEL, p.otherText, u"Cancel"}}; break;
      default: list = {{IDOK, p.otherText, u"OK"}}; break;
    }
    // MB_DEFBUTTON2 makes the second button the default only when there are at least two;
    // otherwise the first button is the default.
    int defIndex = (p.type & MB_DEFBUTTON2) && list.size() > 1 ? 1 : 0;
    for (size_t i = 0; i < list.size(); ++i) {
      std::u16string t = list[i].custom && list[i].custom[0] ? list[i].custom : list[i].standard;
      auto* b = new QPushButton(ui::ToQString(t), this);
      ui::SetControlId(b, list[i].id);
      buttonTexts_.push_back(t);
      buttonsList_.push_back(b);
      int id = list[i].id;
      QObject::connect(b, &QPushButton::clicked, this, [this, id] { Finish(id); });
      if (static_cast<int>(i) == defIndex) {
        b->setDefault(true);
        b->setFocus();
        default_ = b;
      }
      buttons->addWidget(b);
    }
    outer->addLayout(buttons);
    if (p.options & 0x40000) setWindowFlag(Qt::WindowStaysOnTopHint);
    // Values of 1000 or more become 10 seconds, and zero or less turns that countdown off.
    timeout_ = p.timeoutSeconds >= 1000 ? 10 : p.timeoutSeconds;
    delay_ = p.disabledSeconds >= 1000 ? 10 : p.disabledSeconds;
    // While the delay runs, the title shows the seconds left instead of the caption.
    if (delay_ > 0) {
      for (QPushButton* b : buttonsList_) b->setEnabled(false);
      setWindowTitle(QString::number(delay_));
    }
    // One timer firing every second drives both countdowns. Once both reach zero, Tick changes
    // nothing.
    if (timeout_ > 0 || delay_ > 0) {
      auto* timer = new QTimer(this);
      QObject::connect(timer, &QTimer::timeout, this, [this] { Tick(); });
      timer->start(1000);
    }
    // The default button shows its label without marks, followed by the seconds left. For example,
    // "&Yes" with a timeout of 5 reads "Yes = 5".
    if (timeout_ > 0 && default_) default_->setText(QString("%1 = %2").arg(ui::ToQString(without_marks(buttonTexts_[defIndex])), QString::number(timeout_)));
    // Keeps the original default label so StopTimeout can put it back.
    defaultText_ = defIndex < static_cast<int>(buttonTexts_.size()) ? buttonTexts_[static_cast<size_t>(defIndex)] : u"";
    // The position is applied only when a coordinate is nonzero; at (0,0) Qt places the box.
    if (p.x || p.y) move(p.x, p.y);
  }

  int answer() const { return result_; }

 protected:
  // The Copy shortcut puts a text form of the box on the clipboard and leaves the countdown
  // running. Any other key first stops the timeout and then gets the dialog's normal handling, so
  // Enter and Escape still work.
  void keyPressEvent(QKeyEvent* e) override {
    if (e->matches(QKeySequence::Copy)) {
      std::vector<std::u16string> names;
      for (const auto& t : buttonTexts_) names.push_back(without_marks(t));
      std::u16string text = MessageBoxClipboardText(caption_, text_, names);
      if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
        if (mem) {
          std::memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(WCHAR));
          GlobalUnlock(mem);
          SetClipboardData(CF_UNICODETEXT, mem);
        }
        CloseClipboard();
      }
      return;
    }
    StopTimeout();
    QDialog::keyPressEvent(e);
  }
  void mousePressEvent(QMouseEvent* e) override {
    StopTimeout();
    QDialog::mousePressEvent(e);
  }

 private:
  // Runs on the first key or mouse press. It does nothing if no timeout is running; otherwise it
  // ends the countdown and restores the default button's plain label.
  void StopTimeout() {
    if (timeout_ <= 0) return;
    timeout_ = 0;
    if (default_) default_->setText(ui::ToQString(defaultText_));
  }
  // With delay_ 3, the title shows 3, then 2 and 1, and on the third tick the buttons are enabled
  // and the caption returns. With timeout_ 5, the label counts 4 down to 0, and at 0 the default
  // button is clicked.
  void Tick() {
    if (delay_ > 0 && --delay_ == 0) {
      for (QPushButton* b : buttonsList_) b->setEnabled(true);
      setWindowTitle(ui::ToQString(caption_));
    } else if (delay_ > 0) {
      setWindowTitle(QString::number(delay_));
    }
    if (timeout_ > 0) {
      --timeout_;
      if (default_) default_->setText(QString("%1 = %2").arg(ui::ToQString(without_marks(defaultText_)), QString::number(timeout_)));
      if (timeout_ == 0 && default_) default_->click();
    }
  }
  // Returns the button id. When the check box is ticked, it also sets one high flag chosen by the
  // lowest set bit of options (1, 2 or 4); options 3 adds only 0x1000000.
  void Finish(int id) {
    result_ = id;
    if (check_ && check_->isChecked()) {
      if (params_.options & 1) result_ |= 0x1000000;
      else if (params_.options & 2) result_ |= 0x2000000;
      else if (params_.options & 4) result_ |= 0x4000000;
    }
    accept();
  }

  std::u16string caption_, text_, defaultText_;
  MessageBoxParams params_;
  QCheckBox* check_ = nullptr;
  QPushButton* default_ = nullptr;
  std::vector<QPushButton*> buttonsList_;
  std::vector<std::u16string> buttonTexts_;
  int timeout_ = 0, delay_ = 0, result_ = 0;
};

}  // namespace

// Puts the caption, the text and the buttons between dashed lines ending in CRLF. Each button name
// is followed by a space.
std::u16string MessageBoxClipboardText(const std::u16string& caption, const std::u16string& text,
                                       const std::vector<std::u16string>& buttons) {
  const std::u16string line = u"---------------------------\r\n";
  std::u16string out = line + caption + u"\r\n" + line + text + u"\r\n" + line;
  for (const auto& b : buttons) out += b + u" ";
  out += u"\r\n" + line;
  return out;
}

// Returns 0 when no application can be ensured. Without params, the box is a plain OK box, and a
// null caption becomes "Error". The box runs modally through exec, and the id of the pressed
// button comes back.
int ShowMessageBox(HWND owner, const WCHAR* caption, const WCHAR* text, MessageBoxParams* params) {
  if (!ui::EnsureApplication()) return 0;
  MessageBoxParams p = params ? *params : MessageBoxParams{};
  if (!params) p.type = MB_OK;
  std::u16string c = caption ? caption : u"Error";
  std::u16string t = text ? text : u"";
  int result = 0;
  ui::RunOnGuiThread([&] {
    QApplication::beep();
    QWidget* parent = ui::WidgetOf(owner);
    // When the owner handle maps to no widget, the active window becomes the parent.
    if (!parent) parent = QApplication::activeWindow();
    CXMessageBox box(parent, c, t, p);
    // Option 0x10000 activates the box before it runs.
    if (p.options & 0x10000) box.activateWindow();
    box.exec();
    result = box.answer();
  });
  return result;
}

}  // namespace jextor
