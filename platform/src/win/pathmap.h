// The one mapper between Windows paths and native paths (rules in pathmap.cpp).
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace win::detail {

// A Windows path (any form GetFullPathNameW accepts; relative paths resolve against the current
// folder) to the native path. Existing components are found case-insensitively. When
// lastMayBeMissing, a missing last component still gives its would-be native path; a missing
// middle component fails with ERROR_PATH_NOT_FOUND, a missing last one (when not allowed) with
// ERROR_FILE_NOT_FOUND. Returns false with the last error set:
//   unknown drive letter                      ERROR_PATH_NOT_FOUND
//   <>:"|?* or a control character in a name  ERROR_INVALID_NAME  (split wildcards off first)
//   \\server\share, \\?\UNC\...               ERROR_BAD_NETPATH
//   \\.\name, \\?\ without a drive            map_device_path (ERROR_FILE_NOT_FOUND for now)
// "\\?\C:\a\b" is taken literally: no "/" separators, no "." or "..", trailing dots kept.
bool win_to_unix_path(std::u16string_view winPath, std::string* native, bool lastMayBeMissing = true);
// The same, for a path whose folders need not exist yet (a variable naming a folder to be made):
// existing components keep their on-disk case, the first missing one and the rest stay as written.
bool win_to_unix_path_missing_folders(std::u16string_view winPath, std::string* native);
// The native path the mapper tries first (the components as written), with no look at the disk:
// for a caller that looks at it anyway and maps again with win_to_unix_path only when it is not
// there. The same errors as win_to_unix_path for names and drives.
bool win_to_unix_path_as_written(std::u16string_view winPath, std::string* native);

// A native path to its Windows form: the letter of the longest matching drive root (virtual
// drives, then C:'s folder, then Z:), with backslashes; "." and ".." are collapsed lexically.
std::u16string unix_to_win_path(std::string_view native);

// The device namespace ("\\.\JXDriver", "\\.\X:"): name is the part after "\\.\" (or after
// "\\?\" when no drive follows). No device is a native file yet; the kernel emulation extends
// this function. Returns false with ERROR_FILE_NOT_FOUND.
bool map_device_path(std::u16string_view name, std::string* native);
// True for "\\.\..." paths and "\\?\" paths that do not name a drive (both slash kinds for "\\.").
bool is_device_path(std::u16string_view winPath);

// GetFullPathNameW's lexical rules (see win/path.h); ERROR_INVALID_NAME for an empty path.
bool full_path_name(std::u16string_view path, std::u16string* full);

// The process current folder in Windows form, and setting it (the folder must exist; the native
// current folder follows it).
std::u16string current_directory();
bool set_current_directory_path(std::u16string_view path);

// Windows wildcard matching for find-file, by exact names ("*.txt" does not match "A.TXT"): '*' any
// run, '?' one character (or none at the end of the name or before a '.'), "*.*" and "*" match
// every name (also names without a dot), "*." matches names without an extension, "*.txt"
// does not match "a.txt.bak".
bool match_wildcard(std::u16string_view pattern, std::u16string_view name);

}  // namespace win::detail
