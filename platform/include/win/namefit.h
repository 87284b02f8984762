// Names made from other names within the 255 bytes a Linux name may have (win/names.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace win::detail {

// The longest start of a Windows-side name whose native form takes at most 'bytes' bytes, never
// cut inside a character: the stem of a name made from it (NAME.tmp0 beside a 255-byte NAME).
std::u16string name_start_within(std::u16string_view name, size_t bytes);

}  // namespace win::detail
