// The test hook: dialogs and message boxes answered from a script, a log of what was shown and
// a picture of each shown window (JEXTOR_UI_SCRIPT, JEXTOR_UI_LOG, JEXTOR_UI_SHOTS).
//
// A window counts as shown when it first becomes visible. Its id: "box" for a message box, the
// dialog's control id, for a property sheet its first page's id. The answer is given from the
// window's own event loop, after the picture.
#include "internal.h"

#include <ui/ui.h>
#include <win/string.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ui {
namespace {

struct Setting {
  std::string page, control, value;
};

struct Line {
  std::string id;
  bool sticky = false;
  bool used = false;
  std::vector<Setting> settings;
  std::string button;
};

struct Script {
  std::string path;
  std::vector<Line> lines;
};

std::mutex g_lock;

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Splits at white space; "..." keeps spaces (inside a value too: CTRL="a b").
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

Script& script() {
  static Script* s = new Script;
  std::string path = env("JEXTOR_UI_SCRIPT");
  if (path == s->path) return *s;
  s->path = path;
  s->lines.clear();
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    std::vector<std::string> t = tokens(text);
    if (t.size() < 2) continue;
    Line l;
    l.id = t.front();
    if (l.id[0] == '*') {
      l.sticky = true;
      l.id.erase(0, 1);
    }
    l.button = t.back();
    if (l.id == "menu") {
      // An entry's text is the whole rest of the line, blanks and quotes as they stand.
      size_t start = text.find_first_not_of(" \t");
      start = text.find_first_of(" \t", start);
      start = text.find_first_not_of(" \t", start);
      size_t end = text.find_last_not_of(" \t\r");
      if (start != std::string::npos && end != std::string::npos && end >= start)
        l.button = text.substr(start, end + 1 - start);
      // A text written in quotes is the text inside them.
      if (l.button.size() >= 2 && l.button.front() == '"' && l.button.back() == '"')
        l.button = l.button.substr(1, l.button.size() - 2);
      s->lines.push_back(l);
      continue;
    }
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      size_t eq = t[i].find('=');
      if (eq == std::string::npos) continue;
      Setting s;
      std::string key = t[i].substr(0, eq);
      s.value = t[i].substr(eq + 1);
      size_t colon = key.find(':');
      if (colon != std::string::npos) {
        s.page = key.substr(0, colon);
        key.erase(0, colon + 1);
      }
      s.control = key;
      l.settings.push_back(s);
    }
    s->lines.push_back(std::move(l));
  }
  return *s;
}

// The line answering this showing of id; nullptr when none.
const Line* take_line(const std::string& id) {
  for (Line& l : script().lines) {
    if (l.id != id || (l.used && !l.sticky)) continue;
    l.used = true;
    return &l;
  }
  return nullptr;
}

bool is_box(QWidget* w) { return qobject_cast<QMessageBox*>(w) || w->property("jxBox").toBool(); }

std::string window_id(QWidget* w) {
  if (is_box(w)) return "box";
  bool ok = false;
  int id = w->objectName().toInt(&ok);
  if (ok) return std::to_string(id);
  if (auto* tabs = w->findChild<QTabWidget*>(); tabs && tabs->count() > 0) {
    int page = tabs->widget(0)->objectName().toInt(&ok);
    if (ok) return std::to_string(page);
  }
  return w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
}

std::string box_text(QWidget* w) {
  if (auto* b = qobject_cast<QMessageBox*>(w)) return QString(b->text()).remove(QChar(kBreakHere)).toStdString();
  return w->property("jxBoxText").toString().toStdString();
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

QWidget* find_control(QWidget* root, const std::string& name) {
  for (QWidget* c : root->findChildren<QWidget*>(QString::fromStdString(name)))
    if (c != root) return c;
  return nullptr;
}

void apply(QWidget* w, const Setting& s) {
  QWidget* scope = w;
  if (!s.page.empty()) {
    if (QWidget* page = find_control(w, s.page)) {
      scope = page;
      for (auto* tabs : w->findChildren<QTabWidget*>())
        if (tabs->indexOf(page) >= 0) tabs->setCurrentWidget(page);
    }
  }
  QWidget* c = find_control(scope, s.control);
  if (!c) {
    HookLog("missing " + window_id(w) + " " + s.control);
    return;
  }
  QString v = QString::fromStdString(s.value);
  if (auto* radio = qobject_cast<QRadioButton*>(c)) {
    if (v == "1") radio->click();
  } else if (auto* box = qobject_cast<QCheckBox*>(c)) {
    if (box->isChecked() != (v == "1")) box->click();
  } else if (auto* combo = qobject_cast<QComboBox*>(c)) {
    int i = combo->findText(v);
    if (i >= 0) {
      combo->setCurrentIndex(i);
      // A choice notifies as a person's does.
      emit combo->activated(i);
      emit combo->textActivated(combo->itemText(i));
    } else if (combo->isEditable()) {
      combo->setEditText(v);
    }
  } else if (auto* spin = qobject_cast<QSpinBox*>(c)) {
    spin->setValue(v.toInt());
  } else if (qobject_cast<QLineEdit*>(c) || qobject_cast<QPlainTextEdit*>(c)) {
    // Typed as a person types: a host path control takes the native form too.
    if (auto* e = qobject_cast<QLineEdit*>(c)) e->setText(v);
    else qobject_cast<QPlainTextEdit*>(c)->setPlainText(v);
  }
}

void press(QWidget* w, const std::string& button) {
  auto* dialog = qobject_cast<QDialog*>(w);
  for (auto* b : w->findChildren<QAbstractButton*>(QString::fromStdString(button))) {
    if (b->isEnabled()) {
      b->click();
      return;
    }
  }
  if (!dialog) {
    w->close();
    return;
  }
  int id = std::atoi(button.c_str());
  if (id == 1) dialog->accept();
  else if (id == 2) dialog->reject();
  else dialog->done(id);
}

void shoot(QWidget* w, const std::string& id, int n) {
  std::string dir = env("JEXTOR_UI_SHOTS");
  if (dir.empty()) return;
  QDir().mkpath(QString::fromStdString(dir));
  w->grab().save(QString::fromStdString(dir + "/" + id + "-" + std::to_string(n) + ".png"), "PNG");
}

// Showings of each id, counted per pictures folder: a new folder numbers its pictures from 1
// again, however many windows this process showed before.
int next_showing(const std::string& id) {
  static auto* counts = new std::map<std::string, std::map<std::string, int>>;
  std::lock_guard g(g_lock);
  return ++(*counts)[env("JEXTOR_UI_SHOTS")][id];
}

void answer_with(QPointer<QWidget> target, const std::string& id, const Line& answer) {
  for (const Setting& s : answer.settings) {
    if (!target) return;
    apply(target, s);
  }
  if (!target) return;
  if (id != "box") HookLog("answer " + id + " -> " + answer.button);
  const int serial = target->property("jxSerial").toInt();
  press(target, answer.button);
  if (!target || id == "box" || !qobject_cast<QDialog*>(target.data())) return;
  // A button that leaves its dialog open (a refresh, a refused OK) lets the next line of that
  // id answer again; without one the dialog is cancelled.
  QTimer::singleShot(0, target, [target, id, serial] {
    // Closed since (and maybe shown anew, which its own showing answers): nothing to do.
    if (!target || !target->isVisible() || target->property("jxSerial").toInt() != serial) return;
    const Line* next = nullptr;
    {
      std::lock_guard g(g_lock);
      // Only lines of their own: a "*ID" line answering again would loop.
      for (Line& l : script().lines) {
        if (l.id != id || l.used || l.sticky) continue;
        l.used = true;
        next = &l;
        break;
      }
    }
    if (next) {
      answer_with(target, id, *next);
      return;
    }
    HookLog("unanswered " + id);
    qobject_cast<QDialog*>(target.data())->reject();
  });
}

// The column titles of the window's lists, as "columns ID: A|B" (one line per list).
void log_columns(QWidget* w, const std::string& id) {
  for (auto* header : w->findChildren<QHeaderView*>()) {
    if (header->orientation() != Qt::Horizontal || !header->isVisibleTo(w) || !header->model()) continue;
    std::string titles;
    for (int i = 0; i < header->count(); ++i) {
      if (header->isSectionHidden(i)) continue;
      if (!titles.empty()) titles += '|';
      titles += one_line(header->model()->headerData(i, Qt::Horizontal).toString().toStdString());
    }
    HookLog("columns " + id + ": " + titles);
  }
}

void shown(QWidget* w) {
  w->setProperty("jxSerial", w->property("jxSerial").toInt() + 1);
  std::string id = window_id(w);
  int n = next_showing(id);
  bool box = id == "box";
  if (!box) {
    HookLog("show " + id);
    log_columns(w, id);
  }
  if (box) {
    // The button pressed, however it is pressed.
    for (auto* b : w->findChildren<QAbstractButton*>()) {
      if (b->property("jxWatched").toBool()) continue;
      b->setProperty("jxWatched", true);
      bool ok = false;
      int bid = b->objectName().toInt(&ok);
      if (!ok) continue;
      // Pressed comes before the click that ends the box.
      QObject::connect(b, &QAbstractButton::pressed, w, [w, bid] { w->setProperty("jxPressed", bid); });
    }
    if (auto* dialog = qobject_cast<QDialog*>(w); dialog && !dialog->property("jxWatched").toBool()) {
      dialog->setProperty("jxWatched", true);
      QObject::connect(dialog, &QDialog::finished, dialog, [dialog](int result) {
        QVariant pressed = dialog->property("jxPressed");
        int answer = pressed.isValid() ? pressed.toInt() : (result == QDialog::Accepted ? 1 : 2);
        if (auto* mb = qobject_cast<QMessageBox*>(dialog); mb && mb->clickedButton()) {
          bool ok = false;
          int id = mb->clickedButton()->objectName().toInt(&ok);
          if (ok) answer = id;
        }
        HookLog("box " + one_line(box_text(dialog)) + " -> " + std::to_string(answer));
      });
    }
  }
  bool scripted = !env("JEXTOR_UI_SCRIPT").empty();
  const Line* line = nullptr;
  {
    std::lock_guard g(g_lock);
    if (scripted) line = take_line(id);
  }
  Line answer = line ? *line : Line{};
  QPointer<QWidget> target(w);
  QTimer::singleShot(0, w, [target, id, n, answer, scripted, hasLine = line != nullptr] {
    if (!target || !target->isVisible()) return;
    shoot(target, id, n);
    if (!scripted) return;
    if (!hasLine) {
      HookLog("unanswered " + id);
      // Closed by its cancel or close command; a box without one (Yes/No) answers No.
      QWidget* t = target.data();
      // A progress window asks nothing: closing it would cancel the work it shows.
      if (t->property("jxProgress").toBool()) return;
      if (auto* box = qobject_cast<QMessageBox*>(t); box && box->escapeButton()) box->escapeButton()->click();
      else if (box && !t->findChildren<QAbstractButton*>("2").isEmpty()) press(t, "2");
      else if (box && !t->findChildren<QAbstractButton*>("7").isEmpty()) press(t, "7");
      else if (auto* d = qobject_cast<QDialog*>(t)) d->reject();
      else t->close();
      return;
    }
    answer_with(target, id, answer);
  });
}

// The entry of a popup (or of its submenus) whose text without '&' is `text`.
QAction* find_entry(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->menu()) {
      if (QAction* found = find_entry(a->menu(), text)) return found;
    } else if (!a->isSeparator() && QString(a->text()).remove(QLatin1Char('&')) == text) {
      return a;
    }
  }
  return nullptr;
}

// A popup's entries as "A|-|[B]|C>": "-" a separator, "[B]" a disabled entry, "C>" a submenu.
std::string menu_entries(QMenu* menu) {
  std::string out;
  for (QAction* a : menu->actions()) {
    if (!out.empty()) out += '|';
    if (a->isSeparator()) {
      out += '-';
      continue;
    }
    std::string text = QString(a->text()).remove(QLatin1Char('&')).toStdString();
    out += a->isEnabled() ? text : "[" + text + "]";
    if (a->menu()) out += '>';
  }
  return out;
}

// A popup menu: the script line "menu TEXT" picks entry TEXT; once a script's menu lines are
// used up, a popup is cancelled. Scripts without menu lines leave popups to the program.
void menu_shown(QMenu* menu) {
  bool scripted = false;
  if (!env("JEXTOR_UI_SCRIPT").empty()) {
    std::lock_guard g(g_lock);
    for (const Line& l : script().lines) scripted |= l.id == "menu";
  }
  if (!scripted) {
    // Left to the program (a person's keys open it): the log tells what it offers.
    HookLog("menu: " + menu_entries(menu));
    return;
  }
  int n = next_showing("menu");
  HookLog("show menu");
  const Line* line = nullptr;
  {
    std::lock_guard g(g_lock);
    line = take_line("menu");
  }
  std::string text = line ? line->button : "";
  QPointer<QMenu> target(menu);
  QTimer::singleShot(0, menu, [target, n, text, hasLine = line != nullptr] {
    if (!target || !target->isVisible()) return;
    shoot(target, "menu", n);
    QAction* entry = hasLine ? find_entry(target, QString::fromStdString(text)) : nullptr;
    if (!entry) {
      HookLog(hasLine ? "missing menu " + text : "unanswered menu");
      target->close();
      return;
    }
    HookLog("answer menu -> " + text);
    entry->trigger();
    if (target) target->close();
  });
}

class Filter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if ((e->type() != QEvent::Show && e->type() != QEvent::Hide) || !o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    if (e->type() == QEvent::Hide) {
      if (w->isWindow()) w->setProperty("jxShown", false);
      return false;
    }
    if (!w->isWindow() || w->property("jxShown").toBool()) return false;
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      w->setProperty("jxShown", true);
      // A submenu belongs to the popup that opened it.
      if (!qobject_cast<QMenu*>(menu->parentWidget())) menu_shown(menu);
      return false;
    }
    Qt::WindowType type = w->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Sheet) return false;  // menus, tips
    w->setProperty("jxShown", true);
    if (qobject_cast<QDialog*>(w)) {
      shown(w);
    } else if (!env("JEXTOR_UI_SHOTS").empty()) {
      // Other windows (main frames, progress windows) are only pictured.
      QPointer<QWidget> target(w);
      std::string id = window_id(w);
      int n = next_showing(id);
      QTimer::singleShot(0, w, [target, id, n] {
        if (target && target->isVisible()) shoot(target, id, n);
      });
    }
    return false;
  }
};

}  // namespace

void InstallTestHook(QApplication* app) {
  static QPointer<QApplication> installed;
  if (installed == app) return;
  installed = app;
  app->installEventFilter(new Filter(app));
}

void HookLog(const std::string& line) {
  std::string path = env("JEXTOR_UI_LOG");
  if (path.empty()) return;
  std::lock_guard g(g_lock);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void HookLogError(const std::u16string& text) { HookLog("error: " + one_line(win::Utf16ToUtf8(text))); }

}  // namespace ui
