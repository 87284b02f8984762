// Windows-style printf, wide and narrow, formatted by the layer itself (wchar_t is 4 bytes here,
// so the C library's wide printf cannot be used on WCHAR strings).
//
// Conversions: %d %i %u %x %X %o %p %c %C %s %S %e %E %f %g %G %%.
//   In wide functions %s/%c take WCHAR text and %S/%C narrow text (ANSI code page); in narrow
//   functions the reverse. %hs/%hc are always narrow, %ls/%lc/%ws/%wc always wide.
// Sizes: %hd (16-bit); %ld %lu %lx (32-bit: Windows long, callers pass DWORD/LONG);
//   %lld %llu %llx and %I64d %I64u %I64x %I64X (64-bit).
// Flags - + 0 space #, width and precision including *. %p prints 16 upper-case hex digits.
// A null string prints "(null)". Unknown conversions are copied to the output as written.
#pragma once

#include <win/types.h>

#include <cstdarg>
#include <string>

namespace win {

// Output capped at 1024 characters including the NUL. Returns the characters stored.
int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args);
int wsprintfA(LPSTR buf, LPCSTR fmt, ...);

// count = buffer size in characters. Text shorter than count: stored with NUL, returns its length.
// Exactly count characters: stored without NUL, returns count. Longer: the first count characters
// are stored without NUL and the result is -1.
int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...);
int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args);
int _snprintf(char* buf, size_t count, const char* fmt, ...);
int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args);

// Always NUL-terminated. Text and NUL must fit: otherwise buf[0] = 0 (when count > 0) and -1.
// A null buffer or fmt also gives -1.
int swprintf_s(WCHAR* buf, size_t count, const WCHAR* fmt, ...);

// The whole text, however long.
std::u16string FormatW(const WCHAR* fmt, ...);
std::string FormatA(const char* fmt, ...);

}  // namespace win
