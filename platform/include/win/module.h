// Libraries of the system: ELF shared objects under their Windows file names (JXModule.dll),
// loaded with RTLD_LOCAL and found again by base name.
//
// An HMODULE is the handle dlopen gives for the object (the main program's is dlopen(nullptr)'s),
// so LoadLibraryW, GetModuleHandleW and GetModuleHandleExW agree. A module loaded as a data file
// is the read-only mapping of its file with the low bit set, as on Windows; only resources are
// found in it.
//
// Search order for a bare name ("JXModule.dll"; "JXModule" gets ".dll" appended, "Name." means no
// extension): an already loaded module of that base name (case-insensitive), then the folder of
// the executable, the system folder (C:\Windows\System32), the Windows folder, the current folder
// and the PATH entries; each folder is searched case-insensitively. Anything with a path separator
// goes through the path mapper ("Z:\opt\x\JXModule.dll\..\Brisquel.dll" is collapsed first).
#pragma once

#include <win/types.h>

namespace win {

constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Reference counted: every successful LoadLibrary needs one FreeLibrary. Errors:
// ERROR_MOD_NOT_FOUND (file or a dependency missing), ERROR_BAD_EXE_FORMAT (not a loadable
// object), ERROR_PROC_NOT_FOUND (a symbol it imports is missing).
HMODULE LoadLibraryW(LPCWSTR name);
// Flags: LOAD_LIBRARY_AS_DATAFILE and LOAD_LIBRARY_AS_IMAGE_RESOURCE (map, run nothing),
// LOAD_WITH_ALTERED_SEARCH_PATH. file must be nullptr.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);

// nullptr: the main program. A name without a path matches the base names of loaded objects
// case-insensitively (with ".dll" appended when it has no extension); a path matches the file.
// Adds no reference. Data-file modules are not found.
HMODULE GetModuleHandleW(LPCWSTR name);
// FROM_ADDRESS: name is an address inside the module. Without UNCHANGED_REFCOUNT the module
// gains a reference (FreeLibrary it).
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

// Only the module's own exports (not those of its dependencies). Ordinals (values below 0x10000)
// and data-file modules: ERROR_PROC_NOT_FOUND. nullptr is the main program.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// The module's file in Windows form (nullptr: the program). Too small a buffer: cut to size-1
// characters plus NUL, returns size, ERROR_INSUFFICIENT_BUFFER. Data-file modules and unknown
// handles: ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

}  // namespace win
