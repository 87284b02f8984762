// Private-profile (INI) files with Windows parsing rules, written through at once.
//
// Parsing: sections and keys compare through the one case fold; white space around names and
// values is trimmed; a value in matching single or double quotes loses them on read; lines
// without '=' inside a section are kept (section reads return them); the first of duplicate
// sections or keys wins. A file name without a folder lies in the Windows folder (C:\Windows).
// Every call reads the file; every write rewrites it whole (temp file + rename) under a lock,
// keeping the other lines, their order and comments. Files are read as UTF-16LE (with BOM),
// UTF-8 (BOM optional) or ANSI, and written as UTF-8 with CRLF line ends.
#pragma once

#include <win/types.h>

namespace win {

// Leading white space, optional sign, then a number with the prefixes 0x, 0o and 0b understood;
// the digits end at the first character that is not one; overflow wraps modulo 2^32.
// A missing key or an empty value gives the default; a value without digits gives 0.
//   " 42" -> 42, "-7" -> (UINT)-7, "12abc" -> 12, "abc" -> 0, "0x10" -> 16, "4294967297" -> 1
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);

// One value: cut to nSize-1 characters (return nSize-1 then). appName nullptr: all section
// names; keyName nullptr: all keys of the section; both as NUL-terminated strings followed by
// one more NUL, and when they do not fit the last one is cut and the return value is nSize-2.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName);

// value nullptr deletes the key, key nullptr deletes the section; all three nullptr flushes.
// A line break in the section, key or value is refused (ERROR_INVALID_PARAMETER): it would
// write lines of its own into the file.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);

// The lines of a section ("key=value", or the bare line), list rules as above.
DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
// Replaces the lines of a section by the double-NUL-terminated list (created when missing);
// lpString nullptr deletes the section.
BOOL WritePrivateProfileSectionW(LPCWSTR lpAppName, LPCWSTR lpString, LPCWSTR lpFileName);
DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName);

}  // namespace win
