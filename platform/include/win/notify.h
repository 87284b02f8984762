// Folder change notifications: waitable handles that fire on the next change in a folder.
#pragma once

#include <win/handle.h>
#include <win/types.h>

namespace win {

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x00000004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x00000008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;

// Returns INVALID_HANDLE_VALUE on failure. The handle stays signalled after a change until
// FindNextChangeNotification; changes that come in between fire it again at once.
// watchSubtree also watches the subfolders (those present when watched, and new ones).
HANDLE FindFirstChangeNotificationW(LPCWSTR path, BOOL watchSubtree, DWORD notifyFilter);
BOOL FindNextChangeNotification(HANDLE change);
BOOL FindCloseChangeNotification(HANDLE change);

// ---- Shell change notifications ------------------------------------------------------
constexpr LONG SHCNE_CREATE = 0x00000002;
constexpr LONG SHCNE_DELETE = 0x00000004;
constexpr LONG SHCNE_MKDIR = 0x00000008;
constexpr LONG SHCNE_RMDIR = 0x00000010;
constexpr LONG SHCNE_ATTRIBUTES = 0x00000800;
constexpr LONG SHCNE_ASSOCCHANGED = 0x08000000;
constexpr UINT SHCNF_IDLIST = 0x0000;
constexpr UINT SHCNF_PATHW = 0x0005;
constexpr UINT SHCNF_FLUSH = 0x1000;
constexpr UINT SHCNF_FLUSHNOWAIT = 0x3000;

// Tells the shell that a path changed. Linux file managers learn of changes through inotify of
// the folders they show, so nothing else is told; observers of the process see each call.
// SHCNE_ASSOCCHANGED mirrors the file associations of HKEY_CLASSES_ROOT into the desktop's
// MIME defaults before it returns (src/win/config/assocmirror.cpp).
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

namespace detail {
// Called with every SHChangeNotify of SHCNF_PATHW (item1 as a path); nullptr stops it.
using ShellChangeObserver = void (*)(LONG eventId, UINT flags, const WCHAR* path, void* context);
void set_shell_change_observer(ShellChangeObserver observer, void* context);
// What SHCNE_ASSOCCHANGED runs.
void mirror_associations();
}  // namespace detail

}  // namespace win
