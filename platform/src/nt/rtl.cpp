// Counted strings.
#include "nt/internal.h"

#include <win/string.h>

namespace nt {

// A null source gives an empty string with a null buffer and MaximumLength 0. Otherwise the buffer
// is shared, not copied, and MaximumLength includes the terminator.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t n = 0;
  if (source)
    while (source[n]) ++n;
  if (n > 0x7FFE) n = 0x7FFE;  // what a USHORT byte count can hold with its terminator
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  destination->MaximumLength = source ? static_cast<USHORT>((n + 1) * sizeof(WCHAR)) : 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  // Lengths are compared in bytes first, so strings of different length differ even
  // case-insensitively.
  if (a->Length != b->Length) return FALSE;
  std::u16string_view x(a->Buffer, a->Length / sizeof(WCHAR)), y(b->Buffer, b->Length / sizeof(WCHAR));
  return caseInsensitive ? win::EqualsNoCase(x, y) : x == y;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    destination->Length = 0;
    return;
  }
  // Copies at most MaximumLength bytes, rounded down to whole characters. A terminator is added
  // only when two bytes remain, so a 10-byte source copied into a 10-byte buffer gets none.
  USHORT n = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  n &= ~1;
  std::memcpy(destination->Buffer, source->Buffer, n);
  destination->Length = n;
  if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

}  // namespace nt
