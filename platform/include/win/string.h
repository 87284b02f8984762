// UTF-16 string helpers with Windows names, the one ordinal case fold, and UTF-8 conversion
// at the Linux boundary.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace win {

// ---- C-runtime style helpers on WCHAR ------------------------------------
size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t max);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find);
WCHAR* wcsstr(WCHAR* s, const WCHAR* find);
// Windows parsing: leading white space, optional sign, decimal digits; stops at the first non-digit.
int _wtoi(const WCHAR* s);
int64_t _wtoi64(const WCHAR* s);
unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base);

// ---- kernel32 string functions -------------------------------------------
int lstrlenW(LPCWSTR s);  // 0 for nullptr
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most max-1 characters and always terminates (max > 0).
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// Ordinal, case-insensitive through the shared fold (never locale-dependent).
int lstrcmpiW(LPCWSTR a, LPCWSTR b);

constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;
// Lengths of -1 mean NUL-terminated.
int CompareStringOrdinal(LPCWSTR a, int lenA, LPCWSTR b, int lenB, BOOL ignoreCase);

// ---- The one case fold ----------------------------------------------------
// Upper-cases one UTF-16 code unit by the Unicode simple mapping for the BMP (as Windows'
// upcase table does: no expansions, so 'ß' stays 'ß'). Paths, registry, INI, object and
// driver names all compare through it.
WCHAR UpcaseChar(WCHAR c);
WCHAR DowncaseChar(WCHAR c);
LPWSTR CharUpperW(LPWSTR s);  // in place; a pointer below 0x10000 is a single character
LPWSTR CharLowerW(LPWSTR s);
DWORD CharUpperBuffW(LPWSTR s, DWORD len);
DWORD CharLowerBuffW(LPWSTR s, DWORD len);
// Ordinal compare after folding both sides: <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToUpper(std::u16string_view s);
// Decimal digits with a comma between each group of three ("1,234,567").
std::u16string GroupThousands(uint64_t value);

// ---- UTF-8 at the Linux boundary --------------------------------------------
// Each byte that is not UTF-8 decodes to U+DC00 plus the byte and encodes back as that byte
// (win/names.h), so every native name survives a round trip; other unpaired surrogates encode
// as their 3-byte form.
std::string Utf16ToUtf8(std::u16string_view s);

namespace detail {
// Appends one code point (surrogate values too, in their 3-byte form) as UTF-8.
void append_utf8(std::string& out, char32_t c);
}  // namespace detail
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace win
