// Quoting of one command-line argument, the inverse of CommandLineToArgvW (win/process.h).
#pragma once

#include <string>
#include <string_view>

namespace win {

// The argument quoted so that CommandLineToArgvW reads it back whole and unchanged (any argument
// after the program).
std::u16string QuoteCommandLineArgument(std::u16string_view arg);

}  // namespace win
