// What other parts of the layer need of an open file handle.
#pragma once

#include <win/types.h>

namespace win::detail {

// The native descriptor behind a file handle (owned by the handle: do not close it), or -1
// with ERROR_INVALID_HANDLE.
int NativeFdOfFileHandle(HANDLE file);

}  // namespace win::detail
