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
#include <vector>

class QAction;
class QApplication;
class QMenu;
class QMenuBar;
class QMimeData;
class QString;
class QUrl;
class QWidget;

namespace ui {

// The reason no window can be shown, empty when one can: a process needs DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM, and an X display it would open must take a connection.
std::string NoDisplayReason();
// Creates the process's QApplication on first use. Only the process's main thread becomes the
// GUI thread: called first on a worker it answers nullptr (every program that may show a window
// makes the application at start). nullptr when there is no display.
QApplication* EnsureApplication();
bool OnGuiThread();
// Runs fn on the GUI thread and waits for it (at once when called there). A worker's request is
// served whenever the GUI thread runs an event loop, also a dialog's or WaitServing's. Once the
// display is gone nothing runs there any more: fn is left out and the caller goes on at once.
void RunOnGuiThread(const std::function<void()>& fn);
// The display went away (the X server closed the connection): no window can be shown, and the
// program ends as soon as the handlers below have run.
bool DisplayLost();
// The session ends (a signal, the session manager, the display gone): nobody answers any more,
// and a box open now was closed by the end, not by a person. Marked by the program.
void MarkSessionEnd();
bool SessionEnds();
// A handler run on the GUI thread when the display goes away, before the program ends; the
// latest added runs first. No event loop runs then: a handler stops and waits for its work (a
// job cleans up as after Cancel, a save finishes) and may end the program itself with exit().
// Removed with the object.
class DisplayLostHandler {
 public:
  explicit DisplayLostHandler(std::function<void()> fn);
  ~DisplayLostHandler();
  DisplayLostHandler(const DisplayLostHandler&) = delete;
  DisplayLostHandler& operator=(const DisplayLostHandler&) = delete;

 private:
  int id_ = 0;
};
// Waits for a worker without blocking the GUI thread: on it, blockingWait runs on a helper
// thread while a local event loop keeps serving RunOnGuiThread requests (message boxes and
// dialogs of that very worker among them); elsewhere it simply runs.
void WaitServing(const std::function<void()>& blockingWait);
// WaitForSingleObject in that form.
win::DWORD WaitServing(win::HANDLE handle, win::DWORD timeoutMs);
// Shows a document with the desktop's opener without holding up the GUI thread. When the file is
// missing, or the opener could not run or ended without showing it (however late: its verdict is
// awaited on a thread of its own), notShown is said: one line on stderr where nobody can answer,
// else an information box titled caption, over owner while that is still there.
void ShowDocument(const std::u16string& file, QWidget* owner, const std::u16string& notShown,
                  const std::u16string& caption);
// Destroys a window deferred: first ends the loops of the dialogs, message boxes and popup menus
// open under it (as cancelled), then deletes it once control is back in the outermost event
// loop (its destruction may wait for a worker that waits for a nested loop to end).
void DestroyDeferred(QWidget* widget);
// Runs fn from the event loop once no nested loop (a dialog's, a wait for a worker) runs; at once
// without an application.
void RunAtOuterLoop(std::function<void()> fn);
// Deletes the windows whose deferred destruction had not come yet (the event loop has ended).
void DestroyPendingWindows();

using WindowProc = std::function<win::LRESULT(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam)>;
// Gives the widget a window token; the procedure receives posted and sent messages. The token
// dies with the widget. nullptr on failure.
win::HWND AttachWindow(QWidget* widget, WindowProc proc);
// The widget of a token (top-level or control), nullptr when gone.
QWidget* WidgetOf(win::HWND hwnd);
// The widget's HWND: its token when attached, else a handle local to this process.
win::HWND HandleOf(QWidget* widget);
// Marks a control as holding a host path: its text is shown and typed in native form
// ("/home/u/x") and read and written by the system in Windows form ("Z:\\home\\u\\x").
void MarkHostPath(QWidget* control);
bool HoldsHostPath(const QWidget* control);
// The two forms of a host path (text that is no absolute path stays as it is).
std::u16string NativePathText(const std::u16string& windowsPath);
std::u16string WindowsPathText(const std::u16string& nativeText);
// Where a file dialog starts for a path (a folder, or a file to propose): its native form, or,
// when a name on it holds bytes that are not UTF-8 (which Qt's dialogs cannot name), the
// nearest folder above it that Qt can ("Z:\\tmp\\caf\uDCE9\\a.zip" -> "/tmp").
QString DialogStartPath(const std::u16string& windowsPath);
// What a person reads of a path or name, for every window, box, list, tooltip and tray text (the
// system keeps passing the Windows form): a path on the host's drives is its native path
// ("Z:\\tmp\\a.zip" -> "/tmp/a.zip"), a path on a drive of ours keeps its letter ("Y:\\dir\\a"),
// and the private-use characters that stand for characters Windows forbids show as those
// characters ("log_12\uF03A00.txt" -> "log_12:00.txt"). Other text only gets those characters back.
std::u16string ReadableText(const std::u16string& text);
// The same for a name that is either a full path or an item's path inside an archive: an item's
// path reads with '/' between its names, as a Linux person writes it ("src\\f1.txt" ->
// "src/f1.txt", "..\\x" -> "../x"); a full path reads as ReadableText shows it.
std::u16string ReadableItemPath(const std::u16string& name);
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

// CF_HDROP (a DROPFILES block of Windows paths) and text/uri-list, for the clipboard and drag
// and drop. nullptr / empty data when there are no paths.
win::HGLOBAL MimeToHDrop(const QMimeData* data);
// A new QMimeData with text/uri-list (and the paths as text); nullptr for a bad block.
QMimeData* HDropToMime(win::HGLOBAL drop);
// The paths of a CF_HDROP block.
std::vector<std::u16string> HDropPaths(win::HGLOBAL drop);
// A file URL and a native path's bytes, both ways byte for byte: text/uri-list carries a name's
// bytes percent-encoded ("bad%FF.zip"), which QUrl::toLocalFile would turn into U+FFFD. ""
// for a URL that is no local file.
std::string NativePathOfUrl(const QUrl& url);
QUrl UrlOfNativePath(const std::string& native);
// The file URL of a Windows-form path ("Z:\\tmp\\bad\uDCFF.zip" -> "file:///tmp/bad%FF.zip").
QUrl UrlOfPath(const std::u16string& windowsPath);

// The test hook. JEXTOR_UI_SCRIPT=FILE answers dialogs and message boxes, JEXTOR_UI_LOG=FILE
// appends what was shown, JEXTOR_UI_SHOTS=DIR grabs each shown window to DIR/ID-N.png. Script
// lines: "ID [[PAGE:]CTRL=VALUE]... BUTTON" (ID a dialog id, a sheet's first page id or "box";
// "*ID" answers every later showing). Log lines: "show ID", "answer ID -> BUTTON", "unanswered
// ID", "box TEXT -> N". Installed with the application; the variables are read at each showing.
// A window with the property "jxProgress" set is only logged: it shows work, it asks nothing.
void HookLog(const std::string& line);
// Writes "error: TEXT" (an error list's line).
void HookLogError(const std::u16string& text);

// An accelerator as Qt key text ("Ctrl+B", "F1"); empty for a key Qt cannot name.
QString AcceleratorText(const win::ACCEL& accel);

}  // namespace ui
