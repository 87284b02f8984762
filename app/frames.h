// The program's Qt windows: main frames, their own view and the hidden manager window.
#pragma once

#include "jextor.h"

#include <QMainWindow>
#include <QPointer>
#include <QToolButton>

#include <memory>

class QStackedWidget;
class QSystemTrayIcon;
class QToolBar;
class QShortcut;

namespace jextor {

// Shown only when no plug-in is loaded: a rectangle for an even serial number, an ellipse
// for an odd one.
class CChildView : public QWidget {
 public:
  CChildView(int serial, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int serial_;
};

// A toolbar button with a PNG picture of a plug-in (or of the program).
class CQVToolbarButton : public QToolButton {
 public:
  CQVToolbarButton(HMODULE module, int pngId, const std::u16string& text, QWidget* parent);
  QSize sizeHint() const override;
};

class CMainFrame : public QMainWindow {
 public:
  CMainFrame();
  ~CMainFrame() override;

  HWND hwnd() const { return hwnd_; }
  int serial() const { return serial_; }
  int current() const { return current_; }
  HMENU menu() const { return menu_; }
  const std::vector<ACCEL>& accelerators() const { return accels_; }
  std::vector<FramePlugin>& plugins() { return plugins_; }
  bool shownAtCreation() const { return shown_; }

  // Creation steps after the window exists.
  void Create();
  void SaveConfig();
  // The smallest size that shows the frame whole: its bars and room for a view.
  QSize LeastWholeSize() const;
  bool ShowPluginView(int index);
  void RebuildMenuAndToolbar();
  void BuildAcceleratorTable();
  void OnCommand(UINT id);
  // The frame is destroyed by the manager, not by its own close.
  void AllowClose() { allowClose_ = true; }
  // The view could not take what the frame was made for (an archive that does not open).
  bool ReleaseAsked() const { return releaseAsked_; }

  static int HostCallbackFn(void* context, int code, void* data);
  static int ToolbarButtonFn(void* context, int index, UINT commandId, int flags, const WCHAR* text, int png);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l);
  void SetPane(QWidget* view);
  // The log line "view NAME: ADDRESS" of the test hook.
  void LogShownView(QWidget* view);
  // mayTakeBlock: not the process's first frame, which parses its own command line.
  void ProcessCommandLine(bool mayTakeBlock);
  // Main objects for the plug-ins added to the records after this frame was made.
  void AddNewPlugins();
  void RequestClose(bool exitCommand);

  HWND hwnd_ = nullptr;
  int serial_;
  int current_ = 0;
  bool shown_ = false;
  bool allowClose_ = false;
  bool releaseAsked_ = false;
  HMENU menu_ = nullptr;
  std::vector<FramePlugin> plugins_;
  std::vector<ACCEL> accels_;
  std::vector<QShortcut*> shortcuts_;
  QStackedWidget* stack_ = nullptr;
  CChildView* childView_ = nullptr;
  QToolBar* toolbar_ = nullptr;
};

class CMgrFrame : public QWidget {
 public:
  CMgrFrame();
  ~CMgrFrame() override;
  HWND hwnd() const { return hwnd_; }
  std::vector<CMainFrame*> frames() const;
  CMainFrame* frameOf(HWND hwnd) const;
  void AddTrayIcon();
  void RemoveTrayIcon();
  bool trayPresent() const { return tray_ != nullptr; }
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l);
  void EndSession();
  // Hands the end of the session to the plug-ins alone (the process is ending on its own).
  void SaveBeforeExit();
  bool closed() const { return closed_; }

 private:
  void NewFrame();
  void CloseRequest(HWND frame, LPARAM flag);
  void Release(HWND frame, LPARAM save);
  void ExitAll(bool askPlugins);
  void DestroyFrame(CMainFrame* f);
  void TrayEvent(LPARAM mouse);
  void TrayCommand(UINT id);
  void CheckEmpty();

  HWND hwnd_ = nullptr;
  std::vector<QPointer<CMainFrame>> frames_;
  QSystemTrayIcon* tray_ = nullptr;
  bool closed_ = false;
  // The program's exit code: 1 once its last frame went because its view failed.
  int exitCode_ = 0;
};

}  // namespace jextor
