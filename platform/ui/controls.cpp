// Messages to controls, and controls that hold host paths.
#include "internal.h"

#include <ui/pathlabel.h>
#include <ui/ui.h>
#include <win/controls.h>
#include <win/names.h>
#include <win/path.h>
#include <win/string.h>

#include <QAbstractButton>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPainter>
#include <QStyle>
#include <QScreen>
#include <QSpacerItem>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QStatusBar>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>
#include <cstring>

namespace ui {
namespace {

using namespace win;

const char kHostPathProperty[] = "jxHostPath";

const WCHAR* text_arg(LPARAM l) { return reinterpret_cast<const WCHAR*>(l); }

// Copies text into a caller's buffer of `size` characters (with NUL); the count copied.
LRESULT copy_out(const QString& text, WPARAM size, LPARAM buffer) {
  auto* out = reinterpret_cast<WCHAR*>(buffer);
  if (!out || size == 0) return 0;
  size_t n = std::min<size_t>(static_cast<size_t>(text.size()), size - 1);
  std::memcpy(out, text.utf16(), n * sizeof(WCHAR));
  out[n] = 0;
  return static_cast<LRESULT>(n);
}

// A string into the caller's buffer, which Windows sizes by a prior *_GETTEXTLEN.
LRESULT copy_unbounded(const QString& text, LPARAM buffer) {
  auto* out = reinterpret_cast<WCHAR*>(buffer);
  if (!out) return -1;
  std::memcpy(out, text.utf16(), static_cast<size_t>(text.size()) * sizeof(WCHAR));
  out[text.size()] = 0;
  return text.size();
}

bool text_message(QWidget* w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  switch (msg) {
    case WM_SETTEXT: *r = SetWindowTextW(HandleOf(w), text_arg(lp)); return true;
    case WM_GETTEXT: {
      std::u16string t;
      int n = GetWindowTextLengthW(HandleOf(w));
      t.resize(static_cast<size_t>(n) + 1);
      GetWindowTextW(HandleOf(w), t.data(), n + 1);
      t.resize(static_cast<size_t>(n));
      *r = copy_out(ToQString(t), wp, lp);
      return true;
    }
    case WM_GETTEXTLENGTH: *r = GetWindowTextLengthW(HandleOf(w)); return true;
    default: return false;
  }
}

bool button_message(QAbstractButton* b, UINT msg, WPARAM wp, LRESULT* r) {
  switch (msg) {
    case BM_GETCHECK: *r = b->isChecked() ? BST_CHECKED : BST_UNCHECKED; return true;
    case BM_SETCHECK: b->setChecked(wp == BST_CHECKED); *r = 0; return true;
    case BM_CLICK: b->click(); *r = 0; return true;
    default: return false;
  }
}

bool edit_message(QWidget* w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  auto* line = qobject_cast<QLineEdit*>(w);
  auto* plain = qobject_cast<QPlainTextEdit*>(w);
  if (!line && !plain) return false;
  *r = 0;
  switch (msg) {
    case EM_SETLIMITTEXT:
      if (line) line->setMaxLength(wp ? static_cast<int>(std::min<WPARAM>(wp, 0x7FFFFFFE)) : 0x7FFFFFFE);
      return true;
    case EM_SETREADONLY:
      if (line) line->setReadOnly(wp != 0);
      else plain->setReadOnly(wp != 0);
      *r = TRUE;
      return true;
    case EM_SETSEL: {
      int from = static_cast<int>(wp), to = static_cast<int>(lp);
      if (line) {
        if (from < 0) line->deselect();
        else line->setSelection(from, (to < 0 ? line->text().size() : to) - from);
      }
      return true;
    }
    case EM_REPLACESEL:
      if (line) line->insert(ToQString(text_arg(lp)));
      else plain->insertPlainText(ToQString(text_arg(lp)));
      return true;
    default: return false;
  }
}

bool combo_message(QComboBox* c, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  int index = static_cast<int>(wp);
  bool valid = index >= 0 && index < c->count();
  switch (msg) {
    case CB_ADDSTRING: c->addItem(ToQString(text_arg(lp))); *r = c->count() - 1; return true;
    case CB_INSERTSTRING: {
      int at = index < 0 || index > c->count() ? c->count() : index;
      c->insertItem(at, ToQString(text_arg(lp)));
      *r = at;
      return true;
    }
    case CB_DELETESTRING:
      if (!valid) { *r = CB_ERR; return true; }
      c->removeItem(index);
      *r = c->count();
      return true;
    case CB_GETCOUNT: *r = c->count(); return true;
    case CB_GETCURSEL: *r = c->currentIndex() < 0 ? CB_ERR : c->currentIndex(); return true;
    case CB_SETCURSEL:
      c->setCurrentIndex(valid ? index : -1);
      *r = valid ? index : CB_ERR;
      return true;
    case CB_GETLBTEXTLEN: *r = valid ? c->itemText(index).size() : CB_ERR; return true;
    case CB_GETLBTEXT: *r = valid ? copy_unbounded(c->itemText(index), lp) : CB_ERR; return true;
    case CB_RESETCONTENT: c->clear(); *r = 0; return true;
    case CB_FINDSTRINGEXACT: {
      QString want = ToQString(text_arg(lp));
      *r = CB_ERR;
      for (int i = 0; i < c->count(); ++i)
        if (c->itemText((i + index + 1) % c->count()).compare(want, Qt::CaseInsensitive) == 0) {
          *r = (i + index + 1) % c->count();
          break;
        }
      return true;
    }
    default: return false;
  }
}

bool list_message(QListWidget* l, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  int index = static_cast<int>(wp);
  bool valid = index >= 0 && index < l->count();
  switch (msg) {
    case LB_ADDSTRING: l->addItem(ToQString(text_arg(lp))); *r = l->count() - 1; return true;
    case LB_INSERTSTRING: {
      int at = index < 0 || index > l->count() ? l->count() : index;
      l->insertItem(at, ToQString(text_arg(lp)));
      *r = at;
      return true;
    }
    case LB_DELETESTRING:
      if (!valid) { *r = LB_ERR; return true; }
      delete l->takeItem(index);
      *r = l->count();
      return true;
    case LB_RESETCONTENT: l->clear(); *r = 0; return true;
    case LB_SETCURSEL:
      l->setCurrentRow(valid ? index : -1);
      *r = valid ? index : LB_ERR;
      return true;
    case LB_GETCURSEL: *r = l->currentRow() < 0 ? LB_ERR : l->currentRow(); return true;
    case LB_GETTEXTLEN: *r = valid ? l->item(index)->text().size() : LB_ERR; return true;
    case LB_GETTEXT: *r = valid ? copy_unbounded(l->item(index)->text(), lp) : LB_ERR; return true;
    case LB_GETCOUNT: *r = l->count(); return true;
    default: return false;
  }
}

bool progress_message(QProgressBar* p, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  // A new bar is "reset" (below its minimum); Windows starts at the minimum.
  int old = std::max(p->value(), p->minimum());
  switch (msg) {
    case PBM_SETRANGE:
      *r = static_cast<LRESULT>((p->minimum() & 0xFFFF) | (p->maximum() & 0xFFFF) << 16);
      p->setRange(static_cast<int>(lp & 0xFFFF), static_cast<int>((lp >> 16) & 0xFFFF));
      return true;
    case PBM_SETRANGE32:
      *r = static_cast<LRESULT>((p->minimum() & 0xFFFF) | (p->maximum() & 0xFFFF) << 16);
      p->setRange(static_cast<int>(wp), static_cast<int>(lp));
      return true;
    case PBM_SETPOS: p->setValue(static_cast<int>(wp)); *r = old; return true;
    case PBM_DELTAPOS: p->setValue(old + static_cast<int>(wp)); *r = old; return true;
    case PBM_GETPOS: *r = old; return true;
    default: return false;
  }
}

bool status_message(QStatusBar* s, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  // One part: the bar's message.
  if ((wp & 0xFF) != 0) return false;
  switch (msg) {
    case SB_SETTEXTW: s->showMessage(ToQString(text_arg(lp))); *r = TRUE; return true;
    case SB_GETTEXTLENGTHW: *r = s->currentMessage().size(); return true;
    case SB_GETTEXTW: *r = copy_unbounded(s->currentMessage(), lp); return true;
    default: return false;
  }
}

}  // namespace

bool SendToControl(QWidget* w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* r) {
  *r = 0;
  if (auto* s = qobject_cast<QStatusBar*>(w)) {
    if (status_message(s, msg, wp, lp, r)) return true;
  }
  if (text_message(w, msg, wp, lp, r)) return true;
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return button_message(b, msg, wp, r);
  if (auto* c = qobject_cast<QComboBox*>(w)) return combo_message(c, msg, wp, lp, r);
  if (auto* l = qobject_cast<QListWidget*>(w)) return list_message(l, msg, wp, lp, r);
  if (auto* p = qobject_cast<QProgressBar*>(w)) return progress_message(p, msg, wp, lp, r);
  return edit_message(w, msg, wp, lp, r);
}

void MarkHostPath(QWidget* control) {
  if (control) control->setProperty(kHostPathProperty, true);
}

bool HoldsHostPath(const QWidget* control) { return control && control->property(kHostPathProperty).toBool(); }

std::u16string NativePathText(const std::u16string& windowsPath) {
  const std::u16string& p = windowsPath;
  bool absolute = (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) || (p.size() == 2 && p[1] == u':');
  if (!absolute) return p;
  std::string native;
  if (!detail::native_path_of(p.c_str(), &native)) return p;
  bool slash = p.back() == u'\\' || p.back() == u'/';
  if (slash && (native.empty() || native.back() != '/')) native += '/';
  return Utf8ToUtf16(native);
}

QString DialogStartPath(const std::u16string& windowsPath) {
  std::u16string native = NativePathText(windowsPath);
  auto escape = std::find_if(native.begin(), native.end(), detail::is_byte_escape);
  if (escape == native.end()) return ToQString(native);
  // Qt writes a lone surrogate as U+FFFD: such a start would open another folder, or none, and
  // offer another name. The dialog starts at the nearest folder above that Qt can name.
  size_t slash = native.rfind(u'/', static_cast<size_t>(escape - native.begin()));
  if (slash == std::u16string::npos) return QString();
  return ToQString(native.substr(0, slash == 0 ? 1 : slash));
}

std::u16string ReadableText(const std::u16string& text) {
  const std::u16string& p = text;
  bool drivePath = p.size() >= 2 && p[1] == u':' && (p.size() == 2 || p[2] == u'\\' || p[2] == u'/') &&
                   ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
  WCHAR letter = drivePath ? static_cast<WCHAR>(p[0] & ~0x20) : 0;
  // Z: is the host's root and C: the layer's own folder: both read as the host's paths. Any
  // other letter is a drive of ours and keeps its letter.
  if (letter == u'Z' || letter == u'C') {
    std::string native;
    if (detail::native_path_of(p.c_str(), &native)) {
      bool slash = p.back() == u'\\' || p.back() == u'/';
      if (slash && (native.empty() || native.back() != '/')) native += '/';
      return Utf8ToUtf16(native);
    }
    // Folders that do not exist (yet) are named as the mapper would make them.
    std::string root;
    if (detail::native_path_of(std::u16string{letter, u':', u'\\'}.c_str(), &root)) {
      std::u16string out = Utf8ToUtf16(root);
      if (out.empty() || out.back() != u'/') out += u'/';
      return out + (p.size() > 3 ? detail::path_from_windows(p.substr(3), u'/') : u"");
    }
  }
  return detail::name_from_windows(p);
}

std::u16string ReadableItemPath(const std::u16string& name) {
  const bool drivePath = name.size() >= 2 && name[1] == u':' &&
                         ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'));
  const bool unc = name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\';
  if (drivePath || unc) return ReadableText(name);
  return detail::path_from_windows(name, u'/');
}

std::u16string WindowsPathText(const std::u16string& nativeText) {
  if (nativeText.empty() || nativeText[0] != u'/') return nativeText;
  std::u16string out(nativeText.size() + MAX_PATH, u'\0');
  DWORD n = GetFullPathNameW(nativeText.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  if (n == 0 || n >= out.size()) return nativeText;
  out.resize(n);
  bool slash = nativeText.back() == u'/';
  if (slash && out.back() != u'\\') out += u'\\';
  return out;
}

// ---- Mnemonics of labels ------------------------------------------------------------------------

namespace {

// A label's '&' marks the key of the control after it, as on Windows; Qt shows the '&' itself
// unless the label has a buddy, so a window's labels get the next control that takes the focus.
bool has_mnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] != u'&') return true;
    ++i;  // "&&" is a plain '&'
  }
  return false;
}

QWidget* next_focusable(QLabel* label) {
  QWidget* window = label->window();
  for (QWidget* w = label->nextInFocusChain(); w && w != label; w = w->nextInFocusChain()) {
    if (w->window() != window || qobject_cast<QLabel*>(w)) continue;
    if (w->focusPolicy() & Qt::TabFocus) return w;
  }
  return nullptr;
}

class MnemonicFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Shortcut) return check_at_once(o, static_cast<QShortcutEvent*>(e));
    if (e->type() != QEvent::Show || !o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    if (!w->isWindow()) return false;
    for (QLabel* label : w->findChildren<QLabel*>()) {
      if (label->buddy() || label->textFormat() == Qt::RichText || !has_mnemonic(label->text())) continue;
      if (QWidget* next = next_focusable(label)) label->setBuddy(next);
    }
    return false;
  }

 private:
  // A radio button or check box takes its key's choice at once, as on Windows: Qt shows a press
  // and clicks 100 ms later, so Enter typed right after the key confirmed the choice before it.
  static bool check_at_once(QObject* o, QShortcutEvent* e) {
    auto* button = qobject_cast<QAbstractButton*>(o);
    if (!button || !button->isCheckable() || e->isAmbiguous() || !button->isEnabled()) return false;
    button->setFocus(Qt::ShortcutFocusReason);
    button->click();
    return true;
  }
};

// One filter of a kind per application (a test may make a new application).
template <class Filter>
void install_once(QApplication* app) {
  static QPointer<QApplication> installed;
  if (installed == app) return;
  installed = app;
  app->installEventFilter(new Filter(app));
}

}  // namespace

void InstallMnemonicBuddies(QApplication* app) { install_once<MnemonicFilter>(app); }

// ---- Whole window titles ------------------------------------------------------------------------

namespace {

// The frame a window manager puts around a window it has not framed yet: a title bar and thin
// borders, as Debian's managers draw them.
constexpr int kGuessBorder = 4;
constexpr int kGuessTitle = 30;

// placed: the window's place is known (shown, or set by the program), so it is kept inside too.
void fit_to_work_area(QWidget* w, bool placed);

// The width a window needs for the window manager to show its whole title: the title in bold (as
// title bars draw it) beside the frame's icon and its three buttons, each about a line high.
int title_width(const QWidget* w, const QString& title) {
  QFont bold = w->font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  return metrics.horizontalAdvance(title) + 4 * (metrics.height() + 8) + 24;
}

// The title the window manager shows: a window without one (a box asked with an empty caption)
// shows the program's name.
QString shown_title(const QWidget* w) {
  const QString title = w->windowTitle();
  return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
}

// A window narrower than its title shows it cut ("J..."): it is widened before it is shown, or
// when its title changes. A message box sizes itself as it shows, so it gets a spacer that wide.
class TitleFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if ((e->type() != QEvent::Show && e->type() != QEvent::WindowTitleChange) || !o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    const Qt::WindowType type = w->windowType();
    const QString title = shown_title(w);
    if (!w->isWindow() || (type != Qt::Window && type != Qt::Dialog) || title.isEmpty()) return false;
    if (e->type() == QEvent::WindowTitleChange && !w->isVisible()) return false;
    int need = title_width(w, title);
    if (QScreen* screen = w->screen()) need = std::min(need, screen->availableGeometry().width() - 2 * kGuessBorder);
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      auto* grid = qobject_cast<QGridLayout*>(box->layout());
      if (!grid) return false;
      auto* spacer = reinterpret_cast<QSpacerItem*>(box->property("jxTitleSpacer").value<quintptr>());
      if (!spacer) {
        spacer = new QSpacerItem(need, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
        box->setProperty("jxTitleSpacer", QVariant::fromValue(reinterpret_cast<quintptr>(spacer)));
      } else {
        spacer->changeSize(need, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
      }
      grid->invalidate();
      return false;
    }
    if (w->minimumWidth() >= need) return false;
    if (w->maximumWidth() < need) w->setMaximumWidth(need);
    w->setMinimumWidth(need);
    if (w->width() < need) w->resize(need, w->height());
    // A shown window that grew for a new title stays on the screen.
    if (w->isVisible()) fit_to_work_area(w, true);
    return false;
  }
};

}  // namespace

void InstallWholeTitles(QApplication* app) { install_once<TitleFilter>(app); }

// ---- Windows within the work area ---------------------------------------------------------------

namespace {

// A window opens within the screen's work area, frame included: a long text, a size saved on a
// larger screen or a wide title are fitted in, so no button ends up off the screen.
void fit_to_work_area(QWidget* w, bool placed) {
  const Qt::WindowType type = w->windowType();
  if (!w->isWindow() || (type != Qt::Window && type != Qt::Dialog)) return;
  if (w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  // Qt's offscreen screen is a test's canvas of a fixed size that no person sees.
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  QScreen* screen = w->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QMargins frame(w->geometry().left() - w->frameGeometry().left(), w->geometry().top() - w->frameGeometry().top(),
                 w->frameGeometry().right() - w->geometry().right(), w->frameGeometry().bottom() - w->geometry().bottom());
  if (frame.isNull() && !(w->windowFlags() & Qt::FramelessWindowHint))
    frame = QMargins(kGuessBorder, kGuessTitle, kGuessBorder, kGuessBorder);
  const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
  if (room.width() <= 0 || room.height() <= 0) return;
  const bool keepPlace = placed || w->testAttribute(Qt::WA_Moved);
  const QPoint was = w->pos();  // the frame's corner
  const QSize size = w->size();
  bool resized = false;
  if (size.width() > room.width() || size.height() > room.height()) {
    const QSize fitted = size.boundedTo(room);
    // A minimum asked for by the window or its contents gives way to the screen.
    if (w->minimumWidth() > fitted.width()) w->setMinimumWidth(fitted.width());
    if (w->minimumHeight() > fitted.height()) w->setMinimumHeight(fitted.height());
    w->resize(fitted);
    resized = true;
  }
  // A window placed by the program (not left to the manager) is kept inside the area, by its
  // frame's corner: a resize of a window not framed yet would otherwise put its own area there
  // and the title bar above the screen.
  if (!keepPlace) return;
  const QSize outer(w->width() + frame.left() + frame.right(), w->height() + frame.top() + frame.bottom());
  QPoint at = was;
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  if (!resized && at == was) return;
  if (QWindow* window = w->windowHandle()) window->setFramePosition(at);
  else w->move(at);
}

class WorkAreaFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType()) fit_to_work_area(static_cast<QWidget*>(o), false);
    return false;
  }
};

}  // namespace

void InstallWorkAreaFit(QApplication* app) { install_once<WorkAreaFilter>(app); }

// ---- Shift+F10 ----------------------------------------------------------------------------------

namespace {

// Shift+F10 opens the focused control's context menu, as the Menu key does: where the current
// item of a list is, else where the text cursor is, else in the control's middle.
class ContextKeyFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() != Qt::Key_F10 || key->modifiers() != Qt::ShiftModifier || key->isAutoRepeat()) return false;
    QWidget* w = QApplication::focusWidget();
    if (!w || o != w || w->contextMenuPolicy() == Qt::NoContextMenu) return false;
    QPoint at = w->rect().center();
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->currentIndex().isValid()) {
      at = view->viewport()->mapTo(view, view->visualRect(view->currentIndex()).center());
    } else {
      const QRect cursor = w->inputMethodQuery(Qt::ImCursorRectangle).toRect();
      if (cursor.isValid()) at = cursor.center();
    }
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, w->mapToGlobal(at), key->modifiers());
    QApplication::sendEvent(w, &menu);
    return true;
  }
};

}  // namespace

void InstallContextKey(QApplication* app) { install_once<ContextKeyFilter>(app); }

// ---- Paths cut in the middle --------------------------------------------------------------------

namespace {
// A path label asks for room for this many average characters at most, and needs only a few.
constexpr int kPathLabelWish = 64;
constexpr int kPathLabelLeast = 16;
}  // namespace

PathLabel::PathLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QSize PathLabel::minimumSizeHint() const {
  const QSize whole = QLabel::minimumSizeHint();
  return {std::min(whole.width(), fontMetrics().averageCharWidth() * kPathLabelLeast), whole.height()};
}

QSize PathLabel::sizeHint() const {
  const QSize whole = QLabel::sizeHint();
  return {std::min(whole.width(), fontMetrics().averageCharWidth() * kPathLabelWish), whole.height()};
}

void PathLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
  style()->drawItemText(&painter, room, QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                        shown, foregroundRole());
}

}  // namespace ui
