/*
 * Formats numbers with thousands grouping into caller buffers and converts multibyte strings to
 * wide ones. CShellMalloc holds the shell allocator from construction to destruction and uses it
 * to turn STRRET values into wide strings allocated by that allocator.
 */
#include "kit/helpers.h"

#include <win/codepage.h>
#include <win/string.h>

#include <cstring>
#include <string>

namespace kit {

int FormatNumberGrouped(ULONGLONG value, WCHAR* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  std::u16string grouped = GroupThousands(value);
  std::u16string digits = grouped;
  std::erase(digits, u',');
  int length = static_cast<int>(digits.size());
  // The plain digits go in first when they fit; otherwise the buffer is emptied. The grouped text
  // replaces them only when length/3 + length + 1 < capacity. For 7 digits that sum is 10, so
  // capacity 11 returns the grouped length, while capacity 10 returns 0 and leaves the plain
  // digits.
  if (length + 1 <= capacity) {
    std::memcpy(buffer, digits.c_str(), (digits.size() + 1) * sizeof(WCHAR));
  } else {
    buffer[0] = 0;
  }
  if (length / 3 + length + 1 >= capacity) return 0;
  std::memcpy(buffer, grouped.c_str(), (grouped.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(grouped.size());
}

WCHAR* AnsiToWide(WCHAR* out, const char* in, int outChars, UINT codePage) {
  if (!out || !in) return nullptr;
  // Emptied first; a failed conversion returns nullptr.
  out[0] = 0;
  if (MultiByteToWideChar(codePage, 0, in, -1, out, outChars) == 0) return nullptr;
  return out;
}

CShellMalloc::CShellMalloc() { SHGetMalloc(&malloc_); }

CShellMalloc::~CShellMalloc() {
  if (malloc_) malloc_->Release();
}

HRESULT CShellMalloc::StrRetToWide(STRRET value, WCHAR** out, LPCITEMIDLIST item) {
  *out = nullptr;
  if (!malloc_) return E_FAIL;
  const char* ansi = nullptr;
  switch (value.uType) {
    case STRRET_WSTR: {
      size_t length = value.pOleStr ? std::char_traits<char16_t>::length(value.pOleStr) : 0;
      auto* s = static_cast<WCHAR*>(malloc_->Alloc((length + 1) * sizeof(WCHAR)));
      if (!s) return E_FAIL;
      if (length) std::memcpy(s, value.pOleStr, length * sizeof(WCHAR));
      s[length] = 0;
      *out = s;
      return S_OK;
    }
    case STRRET_OFFSET:
      // The ANSI string is stored inside the item's ID list, uOffset bytes from its start.
      ansi = reinterpret_cast<const char*>(item) + value.uOffset;
      break;
    case STRRET_CSTR:
      ansi = value.cStr;
      break;
    default:
      // Any other type succeeds with *out left null.
      return S_OK;
  }
  int need = MultiByteToWideChar(CP_OEMCP, 0, ansi, -1, nullptr, 0);
  // need counts the NUL. It is kept at least 1 so that an allocation is always made and s[0] can
  // hold an empty string.
  if (need <= 0) need = 1;
  auto* s = static_cast<WCHAR*>(malloc_->Alloc(static_cast<size_t>(need) * sizeof(WCHAR)));
  if (!s) return E_FAIL;
  s[0] = 0;
  if (ansi[0]) MultiByteToWideChar(CP_OEMCP, 0, ansi, -1, s, need);
  *out = s;
  return S_OK;
}

}  // namespace kit
