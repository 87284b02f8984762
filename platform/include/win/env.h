// Environment variables with Windows rules, special folders, the system and Windows folders.
//
// The native environment is the store: SetEnvironmentVariableW writes through (setenv/unsetenv,
// under the layer's lock), so native children inherit what Windows code sets. The layer's view
// is case-insensitive ("Path" finds PATH; an exact-case match wins over another spelling).
//
// Variables Windows code expects are provided by the layer when the native environment lacks
// them: APPDATA (XDG config folder), LOCALAPPDATA (XDG data folder), TEMP and TMP ($TMPDIR,
// else /tmp), USERPROFILE (home), SystemRoot and windir ("C:\Windows"), SystemDrive ("C:"),
// COMPUTERNAME, USERNAME. They are computed at first use and never written to the native
// environment, so native programs (TMPDIR, TMP, TEMP users) see exactly what they saw before;
// every process of the layer computes the same values.
// The path variables among them (APPDATA, LOCALAPPDATA, TEMP, TMP, USERPROFILE) are kept native
// in the native environment and shown in Windows form: a native TMP=/var/tmp reads as
// "Z:\var\tmp", and setting TEMP to "Z:\x" stores TEMP=/x.
#pragma once

#include <win/types.h>

namespace win {

// Returns the length without NUL; too small a buffer: the size needed including NUL (nothing
// written). Missing: 0 + ERROR_ENVVAR_NOT_FOUND. Empty value: 0 with last error 0.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// value nullptr deletes the variable (every spelling of it).
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// %NAME% replaced (names case-insensitive); unknown variables and a lone % stay as written.
// Returns the characters needed including NUL; when that exceeds size, nothing is written.
DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size);
// "NAME=value\0...\0\0" of the layer's view; free with FreeEnvironmentStringsW.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);

// ---- Special folders ---------------------------------------------------------
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_MASK = 0xFF00;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// CSIDL_APPDATA: $XDG_CONFIG_HOME; CSIDL_LOCAL_APPDATA: $XDG_DATA_HOME; CSIDL_DESKTOP(DIRECTORY)
// and CSIDL_PERSONAL: $XDG_DESKTOP_DIR / $XDG_DOCUMENTS_DIR, else user-dirs.dirs in the XDG
// config folder, else ~/Desktop and ~/Documents; CSIDL_WINDOWS and CSIDL_SYSTEM: C:\Windows and
// C:\Windows\System32. path receives MAX_PATH characters at most. A folder that does not exist:
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) unless CSIDL_FLAG_CREATE (made) or
// CSIDL_FLAG_DONT_VERIFY. Unknown folder: E_INVALIDARG.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);

// "C:\Windows\System32" and "C:\Windows". Return the length without NUL, or the size needed
// including NUL when the buffer is too small.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

}  // namespace win
