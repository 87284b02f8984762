// Paths, current folder, drives and volumes, and the shell's path string helpers.
//
// Windows paths map to native ones through one mapper: Z:\ is "/", C:\ is a folder under the
// user's data folder, every other letter is a virtual drive (a mounted archive or image).
// Existing components are found case-insensitively. A native absolute path given where a
// Windows path is expected ("/home/x") is taken as that native file (Z:\home\x, or the letter of
// the longest matching drive root).
#pragma once

#include <win/types.h>

#include <string>

namespace win {

// ---- Full paths and the current folder ---------------------------------------------------
// Lexical only, nothing is looked up: "C:\dir\X.dll\..\7z.dll" -> "C:\dir\7z.dll"; ".." above
// the root stays at the root; "/" becomes "\", repeated separators collapse, a trailing
// backslash is kept, trailing dots and spaces of the last component are dropped;
// "C:x" is relative to the current folder when that is on C:, else to C:\; "\x" is on the
// current drive; "\\?\..." is returned as given. Returns the length written (without NUL), or
// the size needed (with NUL) when nBufferLength is too small, or 0 with the last error set.
// *lpFilePart (optional) points at the last component in lpBuffer, nullptr when the path ends
// in a backslash.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
// The process current folder in Windows form ("C:\dir", "Z:\"). Same return rules.
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
// Must name an existing folder (ERROR_DIRECTORY for a file); the native current folder follows.
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
// The folder a command was given in, for joining its relative paths: the current folder, or,
// when that was deleted under the process (GetCurrentDirectoryW then fails), the path it had,
// where a relative path names nothing. Empty when not even that is known.
std::u16string WorkingFolderPath();
// There are no 8.3 names: GetLongPathNameW returns the path with each component in its on-disk
// case, GetShortPathNameW the path as given; both need the path to exist.
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);

// ---- Drives and volumes ----------------------------------------------------------------
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

// lpRootPathName: "X:", "X:\" or nullptr (the current drive); anything else is DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeW(LPCWSTR lpRootPathName);
// Bit 0 = A: ... bit 25 = Z:.
DWORD GetLogicalDrives();
// "C:\<NUL>Z:\<NUL><NUL>": returns the length without the final NUL, or the size needed when
// nBufferLength is too small.
DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
// Any existing folder (nullptr: the current folder). Outputs are optional.
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);
// Sectors of 512 bytes, clusters of 8 sectors; cluster counts clamped to 32 bits.
BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);
// A drive root ("X:\", "X:", nullptr = current drive); ERROR_DIR_NOT_ROOT for other folders.
// Buffers too small for the label or file-system name fail with ERROR_BAD_LENGTH.
BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
// lpDeviceName "X:" gives the NT device behind the drive ("\Device\Jextor\VirtualDisk3") as a
// double-NUL-terminated list; nullptr lists the drive names. Returns the characters stored
// including both NULs, 0 with ERROR_INSUFFICIENT_BUFFER or ERROR_FILE_NOT_FOUND.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

// ---- Shell path helpers (string work on MAX_PATH buffers) -----------------------------------
// "C:\dir\a.txt" -> "a.txt"; "C:\dir\" -> "dir\"; "C:\" -> "C:\".
LPWSTR PathFindFileNameW(LPCWSTR pszPath);
// The last '.' of the last component, or the terminating NUL: "a.b\c" -> "", "x.tar.gz" -> ".gz".
LPWSTR PathFindExtensionW(LPCWSTR pszPath);
// "C:\dir\a" -> "C:\dir", "C:\a" -> "C:\", "a" -> "", "C:\" unchanged (FALSE).
BOOL PathRemoveFileSpecW(LPWSTR pszPath);
void PathStripPathW(LPWSTR pszPath);
// Joins with one backslash and removes "." and ".." (a leading backslash of pszMore is dropped).
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
// pszFile absolute: pszFile; rooted ("\x"): the root of pszDir + pszFile; else pszDir\pszFile.
// "." and ".." are removed. Returns pszDest, nullptr (and pszDest empty) when over MAX_PATH.
LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
// Returns the terminating NUL, nullptr when there is no room.
LPWSTR PathAddBackslashW(LPWSTR pszPath);
// Not from a root ("C:\", "\"); returns the new end, or the last character when none was removed.
LPWSTR PathRemoveBackslashW(LPWSTR pszPath);
void PathRemoveExtensionW(LPWSTR pszPath);
BOOL PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt);
// FALSE when there is already an extension; nullptr pszExt adds ".exe".
BOOL PathAddExtensionW(LPWSTR pszPath, LPCWSTR pszExt);
// "C:x" counts as not relative, as for Windows.
BOOL PathIsRelativeW(LPCWSTR pszPath);
// "\", "X:\", "\\server", "\\server\share".
BOOL PathIsRootW(LPCWSTR pszPath);
BOOL PathStripToRootW(LPWSTR pszPath);
// TRUE when the path held a space and was quoted.
BOOL PathQuoteSpacesW(LPWSTR lpsz);
// TRUE when surrounding quotes were removed.
BOOL PathUnquoteSpacesW(LPWSTR lpsz);
// "\\server..." and "\\?\UNC\..."; not "\\?\C:\".
BOOL PathIsUNCW(LPCWSTR pszPath);
// '*' and '?' case-insensitively against the whole name; pszSpec may list patterns separated by
// ';' (spaces around them ignored); "*.*" matches every name.
BOOL PathMatchSpecW(LPCWSTR pszFile, LPCWSTR pszSpec);
BOOL PathFileExistsW(LPCWSTR pszPath);
// FILE_ATTRIBUTE_DIRECTORY (0x10) for a folder, FALSE otherwise, as for Windows.
BOOL PathIsDirectoryW(LPCWSTR pszPath);

namespace detail {
// The native path of a Windows path, for code that must hand it to a native call prepared in
// advance (a crash handler cannot use the layer). A missing last component is allowed.
bool native_path_of(LPCWSTR winPath, std::string* native);
// A folder in a place others may write (/tmp/jextor-UID): made 0700 when missing, and usable
// only as the user's own real folder (no link) that nobody else may write. Else false with the
// reason in *why ("is a symbolic link", ...).
bool own_private_folder(const std::string& path, std::string* why);
}  // namespace detail
}  // namespace win
