// Windows, dialogs, message boxes and the clipboard.
//
// The windows themselves are Qt widgets owned by the window layer (libjxui, which installs
// itself as the backend when it is loaded). A window's HWND is its message-window token
// (win/message.h), so PostMessageW reaches it from any process; each control carries its
// control id as its object name ("1004"). Without the window layer every call here fails with
// ERROR_INVALID_WINDOW_HANDLE, and MessageBoxW writes its text on stderr and returns 0.
#pragma once

#include <win/types.h>

#include <functional>
#include <string>
#include <vector>

namespace win {

constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONUP = 0x0205;

// MessageBoxW.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TOPMOST = 0x00040000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

constexpr UINT CF_UNICODETEXT = 13;

// Safe from any thread: a worker's call waits while the GUI thread shows the box. 0 when no box
// can be shown.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size);
int GetWindowTextLengthW(HWND hwnd);
// The child (at any depth) whose object name is the id in decimal.
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// Children at any depth, in creation order; stops when fn returns FALSE.
BOOL EnumChildWindows(HWND parent, const std::function<BOOL(HWND child)>& fn);
BOOL ShowWindow(HWND hwnd, int show);
BOOL IsWindowVisible(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL SetForegroundWindow(HWND hwnd);
BOOL DestroyWindow(HWND hwnd);
// To a window of this process: handled at once on the GUI thread (the caller waits).
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The clipboard holds text only (CF_UNICODETEXT as HGLOBAL blocks of win/memory.h).
BOOL OpenClipboard(HWND owner);
BOOL EmptyClipboard();
// Takes the block (the clipboard frees it).
HANDLE SetClipboardData(UINT format, HANDLE data);
// Valid until the clipboard is closed.
HANDLE GetClipboardData(UINT format);
BOOL CloseClipboard();

namespace detail {
// The backend the window layer installs (all members set).
struct WindowBackend {
  std::function<int(HWND, const std::u16string& text, const std::u16string& caption, UINT type)> messageBox;
  std::function<bool(HWND, std::u16string* text)> getText;
  std::function<bool(HWND, const std::u16string& text)> setText;
  std::function<std::vector<HWND>(HWND)> children;
  std::function<int(HWND)> controlId;
  std::function<bool(HWND, int show)> show;
  std::function<bool(HWND, int what, bool value)> state;  // 0 visible? 1 enable 2 foreground 3 destroy
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> send;
  std::function<std::u16string()> clipboardText;
  std::function<void(const std::u16string&)> setClipboardText;
};
void set_window_backend(const WindowBackend* backend);
}  // namespace detail

}  // namespace win
