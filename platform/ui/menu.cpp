// The menu model (win/menu.h) rendered as Qt menus.
#include <ui/ui.h>
#include <win/names.h>

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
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

// The item's picture (SetMenuItemBitmaps), shown as its icon; a null icon when it has none.
QIcon item_icon(HMENU menu, int position) {
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_CHECKMARKS;
  if (!GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &mii) || !mii.hbmpUnchecked) return {};
  BITMAP bm{};
  if (!GetObjectW(mii.hbmpUnchecked, sizeof bm, &bm) || (bm.bmBitsPixel != 24 && bm.bmBitsPixel != 32)) return {};
  std::vector<uint8_t> bits(static_cast<size_t>(bm.bmWidthBytes) * static_cast<size_t>(bm.bmHeight));
  GetBitmapBits(mii.hbmpUnchecked, static_cast<LONG>(bits.size()), bits.data());
  QImage image(bm.bmWidth, bm.bmHeight, QImage::Format_RGB32);
  size_t step = bm.bmBitsPixel / 8;
  for (int y = 0; y < bm.bmHeight; ++y)
    for (int x = 0; x < bm.bmWidth; ++x) {
      const uint8_t* p = bits.data() + static_cast<size_t>(y) * static_cast<size_t>(bm.bmWidthBytes) + static_cast<size_t>(x) * step;
      image.setPixel(x, y, qRgb(p[2], p[1], p[0]));
    }
  return QIcon(QPixmap::fromImage(image));
}

void fill(QMenu* target, HMENU menu, const CommandHandler& onCommand, const ActionUpdater& update) {
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    // A popup's state holds its item count in the high byte, which can look like MF_SEPARATOR.
    if (!(state & MF_POPUP) && (state & MF_SEPARATOR)) {
      target->addSeparator();
      continue;
    }
    // A name in the text (a file's, in the shell menus) shows its own characters, never the
    // private-use ones that stand for what Windows forbids.
    QString text = ToQString(win::detail::name_from_windows(item_text(menu, i)));
    if (HMENU sub = GetSubMenu(menu, i)) {
      QMenu* child = target->addMenu(item_icon(menu, i), text);
      fill(child, sub, onCommand, update);
      continue;
    }
    UINT id = GetMenuItemID(menu, i);
    QAction* action = target->addAction(text);
    action->setIcon(item_icon(menu, i));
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
  if (!(a.fVirt & FVIRTKEY)) {
    if (!a.key) return QString();
    // A character accelerator matches the character typed: an upper-case letter is typed with
    // Shift, so a plain letter typed into a list stays the list's.
    if (a.key >= 'A' && a.key <= 'Z') return mods + "Shift+" + QChar(a.key);
    return mods + QChar(a.key);
  }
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
