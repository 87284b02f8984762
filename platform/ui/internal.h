// Private to the window layer.
#pragma once

#include <win/types.h>

class QApplication;
class QFontMetrics;
class QString;
class QWidget;

namespace ui {

// Handles a message sent to a control without a window procedure; false when the control does
// not understand it.
bool SendToControl(QWidget* control, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result);
// Installs the test hook's event filter once.
void InstallTestHook(QApplication* app);
// Gives each label with a mnemonic and no buddy the control after it, once per application.
void InstallMnemonicBuddies(QApplication* app);
// Widens each window that would show its title cut, once per application.
void InstallWholeTitles(QApplication* app);
// Fits each window into the screen's work area as it is shown, once per application.
void InstallWorkAreaFit(QApplication* app);
// Makes Shift+F10 open the focused control's context menu, once per application.
void InstallContextKey(QApplication* app);

// Where BreakableText lets a word wrap; not part of the text a box says.
inline constexpr char16_t kBreakHere = u'\u200B';
QString BreakableText(const QString& text, const QFontMetrics& metrics, int widest);

// Marks a wait that serves events on the GUI thread outside QEventLoop::exec (a loop that
// QThread::loopLevel does not count): deferred destructions wait until it ended.
struct ServingWait {
  ServingWait();
  ~ServingWait();
  ServingWait(const ServingWait&) = delete;
  ServingWait& operator=(const ServingWait&) = delete;
};

}  // namespace ui
