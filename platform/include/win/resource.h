// Resources embedded at build time (jx_embed_resources in cmake/Jextor.cmake) into the section
// .jxres of a library or program, found by type and name like Windows resources.
//
// Types and names are integer ids (MAKEINTRESOURCEW: pointer values below 0x10000) or strings
// compared case-insensitively; "#123" means id 123. Resources carry no language.
#pragma once

#include <win/types.h>

namespace win {

inline LPWSTR MAKEINTRESOURCEW(uintptr_t id) { return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(static_cast<WORD>(id))); }
inline bool IS_INTRESOURCE(LPCWSTR p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

inline LPCWSTR const RT_BITMAP = MAKEINTRESOURCEW(2);
inline LPCWSTR const RT_ICON = MAKEINTRESOURCEW(3);
inline LPCWSTR const RT_STRING = MAKEINTRESOURCEW(6);
inline LPCWSTR const RT_RCDATA = MAKEINTRESOURCEW(10);
inline LPCWSTR const RT_GROUP_ICON = MAKEINTRESOURCEW(14);
inline LPCWSTR const RT_VERSION = MAKEINTRESOURCEW(16);
inline LPCWSTR const RT_MANIFEST = MAKEINTRESOURCEW(24);

// module nullptr: the main program; a data-file module works too. Errors:
// ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources), ERROR_RESOURCE_TYPE_NOT_FOUND,
// ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_BAD_EXE_FORMAT (damaged file), ERROR_MOD_NOT_FOUND (no
// module). LoadResource and SizeofResource: ERROR_INVALID_HANDLE for an HRSRC the module did
// not hand out.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The language is accepted and ignored: every resource is language-neutral.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// The data stays valid while the module is loaded; it is read-only.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);  // nothing to free; FALSE as on Windows

// Calls proc for every resource name of the type, in the directory's order, until it answers
// FALSE. ERROR_RESOURCE_TYPE_NOT_FOUND when the module has none of that type.
using ENUMRESNAMEPROCW = BOOL (*)(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);
BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param);

// Changing the resources of a program file: the changes are collected and written by
// EndUpdateResourceW, which rebuilds the file's .jxres section (the program still runs; a
// non-allocated section is never loaded). data null with size 0 deletes a resource. The file
// must be an ELF64 file; deleteExisting starts from no resources. The language is ignored.
HANDLE BeginUpdateResourceW(LPCWSTR fileName, BOOL deleteExisting);
BOOL UpdateResourceW(HANDLE update, LPCWSTR type, LPCWSTR name, WORD language, LPVOID data, DWORD size);
// discard TRUE drops the changes; the handle is closed either way.
BOOL EndUpdateResourceW(HANDLE update, BOOL discard);

}  // namespace win
