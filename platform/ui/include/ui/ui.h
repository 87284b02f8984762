// The window layer: Qt 6 widgets standing in for the Windows user interface.
//
// Windows are created on the GUI thread only. A top-level window attached with AttachWindow
// gets a message-window token as its HWND: PostMessageW from any process reaches its window
// procedure on the GUI thread, in order. Controls are found by their object name, which is
// their control id in decimal ("1004"); their HWNDs are local to the process. Loading this
// library installs it as the backend of win/window.h (MessageBoxW from any thread, window
// texts, the clipboard).
#pragma once

#include <win/menu.h>
#include <win/types.h>
#include <win/window.h>

#include <functional>
#include <string>

class QAction;
class QApplication;
class QMenu;
class QMenuBar;
class QString;
class QWidget;

namespace ui {

// The reason no window can be shown, empty when one can: a process needs DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM.
std::string NoDisplayReason();
// Creates the process's QApplication on first use (on the calling thread, which becomes the GUI
// thread). nullptr when there is no display.
QApplication* EnsureApplication();
bool OnGuiThread();
// Runs fn on the GUI thread and waits for it (at once when called there).
void RunOnGuiThread(const std::function<void()>& fn);

using WindowProc = std::function<win::LRESULT(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam)>;
// Gives the widget a window token; the procedure receives posted and sent messages. The token
// dies with the widget. nullptr on failure.
win::HWND AttachWindow(QWidget* widget, WindowProc proc);
// The widget of a token (top-level or control), nullptr when gone.
QWidget* WidgetOf(win::HWND hwnd);
// The widget's HWND: its token when attached, else a handle local to this process.
win::HWND HandleOf(QWidget* widget);
// Sets the control id (the object name).
void SetControlId(QWidget* widget, int id);
int ControlIdOf(const QWidget* widget);

QString ToQString(const std::u16string& s);
QString ToQString(const win::WCHAR* s);
std::u16string FromQString(const QString& s);

// The menu model shown as Qt menus. The actions carry their command id as object name; a
// triggered action calls onCommand. aboutToShow (optional) may update each action before a
// popup opens (check and enable state of command ids).
using CommandHandler = std::function<void(win::UINT id)>;
using ActionUpdater = std::function<void(win::UINT id, QAction* action)>;
QMenu* BuildMenu(win::HMENU menu, QWidget* parent, const CommandHandler& onCommand,
                 const ActionUpdater& update = {});
void FillMenuBar(QMenuBar* bar, win::HMENU menu, const CommandHandler& onCommand, const ActionUpdater& update = {});
// A property-sheet page (HPROPSHEETPAGE): the sheet makes the page widget with `create` and,
// when the sheet's OK is pressed, calls `apply` with it.
struct PropSheetPage {
  std::u16string title;
  std::function<QWidget*(QWidget* parent)> create;
  std::function<void(QWidget* page)> apply;
};

// An accelerator as Qt key text ("Ctrl+B", "F1"); empty for a key Qt cannot name.
QString AcceleratorText(const win::ACCEL& accel);

}  // namespace ui
