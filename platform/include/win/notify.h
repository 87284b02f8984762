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

}  // namespace win
