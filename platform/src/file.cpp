// Interim: replaced by the file API.
#include "fileobj.h"

#include <win/error.h>

namespace win::detail {

int NativeFdOfFileHandle(HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return -1;
}

}  // namespace win::detail
