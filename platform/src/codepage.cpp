// Interim: Latin-1 only. Replaced by the code-page tables.
#include <win/codepage.h>

namespace win::detail {

std::u16string AnsiToUtf16(std::string_view s) {
  std::u16string out;
  for (unsigned char c : s) out += static_cast<char16_t>(c);
  return out;
}

std::string Utf16ToAnsi(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace win::detail
