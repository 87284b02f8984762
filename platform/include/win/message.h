// Window messages between processes of the user.
//
// A window handle here is a 32-bit token (0x10000..0xFFFFFFFF, never 0) unique among all
// processes of the user, so it fits the 32-bit fields that store window handles. Each window
// of a process listens on a socket named after its token in the layer's runtime folder; a
// token whose window is gone resolves to "invalid", never to another window.
//
// Posting never waits for the receiver: a full queue or a window that is gone gives FALSE
// (ERROR_NOT_ENOUGH_QUOTA, ERROR_INVALID_WINDOW_HANDLE). Messages from one thread to one
// window arrive in the order they were posted. wParam and lParam travel as 64-bit values;
// for WM_DEVICECHANGE device events (DBT_DEVICEARRIVAL..DBT_CUSTOMEVENT) with a non-null
// lParam, the DEV_BROADCAST_* record it points to travels too, and the receiver's lParam
// points to a copy that lives while the delivery call runs (as Windows marshals it).
#pragma once

#include <win/types.h>

#include <functional>

namespace win {

constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;

// Device events of WM_DEVICECHANGE.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr WPARAM DBT_DEVICETYPESPECIFIC = 0x8005;
constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;
constexpr DWORD DBT_DEVTYP_VOLUME = 0x00000002;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;  // bit 0 = A:
  WORD dbcv_flags;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20);

// BroadcastSystemMessageW flags: accepted; the message is always posted.
constexpr DWORD BSF_QUERY = 0x00000001;
constexpr DWORD BSF_IGNORECURRENTTASK = 0x00000002;  // skips this process's windows
constexpr DWORD BSF_FLUSHDISK = 0x00000004;
constexpr DWORD BSF_NOHANG = 0x00000008;
constexpr DWORD BSF_POSTMESSAGE = 0x00000010;
constexpr DWORD BSF_FORCEIFHUNG = 0x00000020;
constexpr DWORD BSF_NOTIMEOUTIFNOTHUNG = 0x00000040;

// Recipients: only applications exist here.
constexpr DWORD BSM_ALLCOMPONENTS = 0x00000000;
constexpr DWORD BSM_VXDS = 0x00000001;
constexpr DWORD BSM_NETDRIVER = 0x00000002;
constexpr DWORD BSM_INSTALLABLEDRIVERS = 0x00000004;
constexpr DWORD BSM_APPLICATIONS = 0x00000008;
constexpr DWORD BSM_ALLDESKTOPS = 0x00000010;

// The same id (0xC000..0xFFFF) for the same name, ignoring case, in every process of the user.
// 0 with ERROR_INVALID_PARAMETER for an empty name or one longer than 255 characters.
UINT RegisterWindowMessageW(LPCWSTR name);

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Posts to every window of the user (BSM_APPLICATIONS, BSM_ALLDESKTOPS or BSM_ALLCOMPONENTS),
// this process's included unless BSF_IGNORECURRENTTASK; windows whose process is gone are
// removed. Returns a positive value, -1 when the message cannot be sent at all.
LONG BroadcastSystemMessageW(DWORD flags, LPDWORD recipients, UINT msg, WPARAM wParam, LPARAM lParam);

// TRUE while the window exists (in any process of the user).
BOOL IsWindow(HWND hwnd);

namespace detail {
// The receiving side, for the GUI's windows. create_message_window makes a window token whose
// messages are handed to `deliver`, in arrival order, on the layer's message thread (one per
// process, started on first use; it serves every window of the process). `deliver` must
// return quickly and must not wait for a thread that posts to its windows: a GUI hands the
// message on to its event loop. Exceptions thrown by `deliver` are swallowed. Returns nullptr
// with the last error set on failure.
using MessageDelivery = std::function<void(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)>;
HWND create_message_window(MessageDelivery deliver);
// After it returns, `deliver` is not called again for this window and the token is invalid
// everywhere (also callable from inside `deliver`). FALSE for a token that is not a window of
// this process.
BOOL destroy_message_window(HWND hwnd);
}  // namespace detail

}  // namespace win
