/*
 * Compares names exactly, unit by unit, with no case folding.
 */
#include <win/names.h>

namespace win {

bool SameName(std::u16string_view a, std::u16string_view b) { return a == b; }

int CompareNames(std::u16string_view a, std::u16string_view b) { return a.compare(b); }

}  // namespace win
