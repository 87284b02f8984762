// Code pages: the ANSI code page (GetACP), OEM, UTF-8.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace win {

namespace detail {
// The ANSI code page's text to UTF-16 and back (unmappable characters become '?').
std::u16string AnsiToUtf16(std::string_view s);
std::string Utf16ToAnsi(std::u16string_view s);
}  // namespace detail

}  // namespace win
