// The one mapper between Windows paths and native paths (see path.cpp for the rules).
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace win::detail {

// A Windows path (any form GetFullPathNameW accepts; relative paths resolve against the current
// folder) to the native path. Existing components are found case-insensitively. When
// lastMayBeMissing, a missing last component still gives its would-be native path; a missing
// middle component fails with ERROR_PATH_NOT_FOUND, a missing last one (when not allowed) with
// ERROR_FILE_NOT_FOUND. Returns false with the last error set.
bool WinToUnixPath(std::u16string_view winPath, std::string* native, bool lastMayBeMissing = true);

// A native path to its Windows form: the letter of the longest matching drive root, else Z:.
std::u16string UnixToWinPath(std::string_view native);

}  // namespace win::detail
