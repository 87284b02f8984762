// The menu model (win/menu.h) rendered as Qt menus.
#include <ui/ui.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <vector>

namespace ui {
namespace {

using namespace win;

std::u16string item_text(HMENU menu, int position) {
  int n = GetMenuStringW(menu, static_cast<UINT>(position), nullptr, 0, MF_BYPOSITION);
  std::u16string text(static_cast<size_t>(std::max(n, 0)) + 1, u'\0');
  GetMenuStringW(menu, static_cast<UINT>(position), text.data(), n + 1, MF_BYPOSITION);
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return text;
}

void fill(QMenu* target, HMENU menu, const CommandHandler& onCommand, const ActionUpdater& update) {
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      target->addSeparator();
      continue;
    }
    QString text = ToQString(item_text(menu, i));
    if (HMENU sub = GetSubMenu(menu, i)) {
      QMenu* child = target->addMenu(text);
      fill(child, sub, onCommand, update);
      continue;
    }
    UINT id = GetMenuItemID(menu, i);
    QAction* action = target->addAction(text);
    action->setObjectName(QString::number(id));
    action->setCheckable((state & MF_CHECKED) != 0);
    action->setChecked((state & MF_CHECKED) != 0);
    action->setEnabled(!(state & (MF_GRAYED | MF_DISABLED)));
    QObject::connect(action, &QAction::triggered, [onCommand, id] {
      if (onCommand) onCommand(id);
    });
  }
  if (update) {
    QObject::connect(target, &QMenu::aboutToShow, [target, update] {
      for (QAction* a : target->actions()) {
        bool ok = false;
        UINT id = a->objectName().toUInt(&ok);
        if (ok) update(id, a);
      }
    });
  }
}

}  // namespace

QMenu* BuildMenu(HMENU menu, QWidget* parent, const CommandHandler& onCommand, const ActionUpdater& update) {
  auto* q = new QMenu(parent);
  fill(q, menu, onCommand, update);
  return q;
}

void FillMenuBar(QMenuBar* bar, HMENU menu, const CommandHandler& onCommand, const ActionUpdater& update) {
  bar->clear();
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    HMENU sub = GetSubMenu(menu, i);
    if (!sub) continue;
    QMenu* child = bar->addMenu(ToQString(item_text(menu, i)));
    fill(child, sub, onCommand, update);
  }
}

QString AcceleratorText(const ACCEL& a) {
  QString mods;
  if (a.fVirt & FCONTROL) mods += "Ctrl+";
  if (a.fVirt & FALT) mods += "Alt+";
  if (!(a.fVirt & FVIRTKEY)) return a.key ? mods + QChar(a.key) : QString();
  if (a.fVirt & FSHIFT) mods += "Shift+";
  WORD k = a.key;
  QString key;
  if ((k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z')) key = QChar(k);
  else if (k >= 0x70 && k <= 0x87) key = QString("F%1").arg(k - 0x6F);
  else if (k == 0x0D) key = "Return";
  else if (k == 0x1B) key = "Esc";
  else if (k == 0x2E) key = "Del";
  else if (k == 0x2D) key = "Ins";
  else if (k == 0x08) key = "Backspace";
  else if (k == 0x09) key = "Tab";
  else if (k == 0x20) key = "Space";
  else return QString();
  return mods + key;
}

}  // namespace ui
