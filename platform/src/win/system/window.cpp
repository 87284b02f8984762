// Window calls forwarded to the window layer's backend.
#include <win/error.h>
#include <win/memory.h>
#include <win/string.h>
#include <win/window.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace win {
namespace {

// This is null until set_window_backend runs, and it is reloaded on every call.
std::atomic<const detail::WindowBackend*> g_backend{nullptr};

// Sets ERROR_INVALID_WINDOW_HANDLE when no backend is installed, so callers can return their
// failure value at once.
const detail::WindowBackend* backend() {
  const detail::WindowBackend* b = g_backend.load();
  if (!b) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return b;
}

// This is the single process-wide clipboard state, read and written only under its lock.
struct Clipboard {
  std::mutex lock;
  bool open = false;
  bool emptied = false;
  // This is the buffer from the last GetClipboardData, owned here and freed by the next
  // GetClipboardData or by CloseClipboard.
  HGLOBAL got = nullptr;
};

Clipboard& clipboard() {
  // It is allocated once and never destroyed.
  static Clipboard* c = new Clipboard;
  return *c;
}

}  // namespace

void detail::set_window_backend(const WindowBackend* b) { g_backend.store(b); }

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  const detail::WindowBackend* b = g_backend.load();
  std::u16string t = text ? text : u"", c = caption ? caption : u"Error";
  // Without a backend the message goes to stderr as caption, colon, text, and 0 is returned. A
  // null caption reads "Error".
  if (!b) {
    std::fprintf(stderr, "%s: %s\n", Utf16ToUtf8(c).c_str(), Utf16ToUtf8(t).c_str());
    return 0;
  }
  return b->messageBox(owner, t, c, type);
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  auto b = backend();
  if (!b || !b->setText(hwnd, text ? text : u"")) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), FALSE;
  return TRUE;
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
  auto b = backend();
  std::u16string t;
  if (!b || !b->getText(hwnd, &t)) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), 0;
  if (size <= 0 || !buffer) return 0;
  // At most size - 1 units are copied, then a terminator, so "Hello" with size 4 yields "Hel" and
  // returns 3.
  size_t n = std::min(t.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, t.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}

int GetWindowTextLengthW(HWND hwnd) {
  auto b = backend();
  std::u16string t;
  if (!b || !b->getText(hwnd, &t)) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), 0;
  return static_cast<int>(t.size());
}

HWND GetDlgItem(HWND dialog, int id) {
  auto b = backend();
  if (!b) return nullptr;
  // Children are searched in order, and the first matching control id wins.
  for (HWND child : b->children(dialog))
    if (b->controlId(child) == id) return child;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  auto b = backend();
  return b ? b->controlId(hwnd) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowTextW(item, text) : FALSE;
}

BOOL EnumChildWindows(HWND parent, const std::function<BOOL(HWND child)>& fn) {
  auto b = backend();
  if (!b) return FALSE;
  // A FALSE from the callback stops the walk, but the call still returns TRUE.
  for (HWND child : b->children(parent))
    if (!fn(child)) break;
  return TRUE;
}

BOOL ShowWindow(HWND hwnd, int show) {
  auto b = backend();
  return b && b->show(hwnd, show) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  auto b = backend();
  return b && b->state(hwnd, 0, false) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto b = backend();
  return b && b->state(hwnd, 1, enable != FALSE) ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND hwnd) {
  auto b = backend();
  return b && b->state(hwnd, 2, true) ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND hwnd) {
  auto b = backend();
  return b && b->state(hwnd, 3, true) ? TRUE : FALSE;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto b = backend();
  return b ? b->send(hwnd, msg, wParam, lParam) : 0;
}

// ---- Clipboard ------------------------------------------------------------------------------

BOOL OpenClipboard(HWND) {
  Clipboard& c = clipboard();
  std::lock_guard g(c.lock);
  // Opening again before CloseClipboard fails, as does opening with no backend. The owner window
  // is ignored.
  if (c.open || !g_backend.load()) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  c.open = true;
  c.emptied = false;
  return TRUE;
}

BOOL EmptyClipboard() {
  Clipboard& c = clipboard();
  std::lock_guard g(c.lock);
  if (!c.open) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  c.emptied = true;
  if (auto b = g_backend.load()) b->setClipboardText(u"");
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  Clipboard& c = clipboard();
  std::lock_guard g(c.lock);
  auto b = g_backend.load();
  if (!c.open || !b || format != CF_UNICODETEXT || !data) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  auto* p = static_cast<const WCHAR*>(GlobalLock(data));
  SIZE_T chars = GlobalSize(data) / sizeof(WCHAR);
  std::u16string text(p, chars);
  // The text is cut at the first NUL inside the block, which may be larger than the string.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  GlobalUnlock(data);
  b->setClipboardText(text);
  // The block is freed here, so the caller must not touch it after this call.
  GlobalFree(data);
  return data;
}

HANDLE GetClipboardData(UINT format) {
  Clipboard& c = clipboard();
  std::lock_guard g(c.lock);
  auto b = g_backend.load();
  if (!c.open || !b || format != CF_UNICODETEXT) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  std::u16string text = b->clipboardText();
  // Freeing the previous buffer invalidates any pointer returned by an earlier call.
  if (c.got) GlobalFree(c.got);
  c.got = GlobalAlloc(0, (text.size() + 1) * sizeof(WCHAR));
  if (!c.got) return nullptr;
  std::memcpy(c.got, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return c.got;
}

BOOL CloseClipboard() {
  Clipboard& c = clipboard();
  std::lock_guard g(c.lock);
  if (!c.open) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  c.open = false;
  if (c.got) GlobalFree(c.got), c.got = nullptr;
  return TRUE;
}

}  // namespace win
