// Small text helpers of the plug-ins' windows.
#pragma once

#include <win/ole.h>

namespace kit {

using namespace win;

// Decimal with a ',' between groups of three digits (1234567 -> "1,234,567"); the new length.
// When length / 3 + length + 1 is not below capacity: 0, the plain digits left in the buffer
// (when they fit).
int FormatNumberGrouped(ULONGLONG value, WCHAR* buffer, int capacity);

// nullptr when either pointer is null or the conversion fails; else out (out[0] cleared first).
WCHAR* AnsiToWide(WCHAR* out, const char* in, int outChars, UINT codePage);

// Holds the shell's task allocator for StrRetToWide.
class CShellMalloc {
 public:
  CShellMalloc();
  ~CShellMalloc();
  // *out: a new string from the allocator (the caller frees it there), or nullptr for an
  // unknown STRRET type (still S_OK). E_FAIL when the allocation fails. Offset and ANSI forms
  // are converted from the OEM code page.
  HRESULT StrRetToWide(STRRET value, WCHAR** out, LPCITEMIDLIST item);
  IMalloc* Allocator() const { return malloc_; }

 private:
  IMalloc* malloc_ = nullptr;
};

}  // namespace kit
