// Code pages: the ANSI code page (GetACP), OEM, UTF-8.
//
// The ANSI code page comes from the environment variable JEXTOR_ACP (a decimal code page number,
// read once per process), default 1252. Supported pages: 65001 (UTF-8), 1252 (own table,
// exactly as Windows: the undefined bytes 81 8D 8F 90 9D map to U+0081... both ways), 437, 850,
// 852, 866, 1250, 1251, 932, 936, 949, 950 (tables built from the C library's converters).
//
// Conversions never use best-fit mappings: a character the page does not have becomes the
// default character ('?' unless given), with or without WC_NO_BEST_FIT_CHARS.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace win {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x01;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

UINT GetACP();
// The OEM page paired with the ANSI one: 1252 -> 437, 1250 -> 852, 1251 -> 866, the East Asian
// pages and UTF-8 -> themselves; 437 otherwise.
UINT GetOEMCP();
// FALSE for the pseudo pages CP_ACP, CP_OEMCP and CP_THREAD_ACP.
BOOL IsValidCodePage(UINT codePage);

// Lengths of -1 (any negative) mean NUL-terminated: the NUL is converted and counted.
// dstLen 0 returns the size needed. Errors: ERROR_INVALID_PARAMETER (null or empty source, unknown
// page, overlapping buffers), ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER (output untouched),
// ERROR_NO_UNICODE_TRANSLATION (invalid input with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS).
// Flags: MB_PRECOMPOSED (table pages only, no effect) and MB_ERR_INVALID_CHARS. Without the
// latter each invalid UTF-8 sequence (maximal subpart) becomes U+FFFD and an invalid double-byte
// sequence the page's default character.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);
// Flags: WC_ERR_INVALID_CHARS (UTF-8 only: an unpaired surrogate fails instead of becoming
// U+FFFD), WC_NO_BEST_FIT_CHARS (table pages). defaultChar/usedDefault must be null for UTF-8.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault);

namespace detail {
// The OEM page Windows pairs with an ANSI page (GetOEMCP's rule; inline for the drivers that
// stand alone).
inline UINT oem_of_ansi(UINT acp) {
  switch (acp) {
    case 1250: return 852;
    case 1251: return 866;
    case 932: return 932;
    case 936: return 936;
    case 949: return 949;
    case 950: return 950;
    case CP_UTF8: return CP_UTF8;
    default: return 437;
  }
}
// The ANSI code page's text to UTF-16 and back (unmappable characters become '?').
std::u16string ansi_to_utf16(std::string_view s);
std::string utf16_to_ansi(std::u16string_view s);
}  // namespace detail

}  // namespace win
