// Olvenna.dll's only export.
#include "olvenna.h"

// Any exception stops here: out is cleared when given and 1 returned.
extern "C" __attribute__((visibility("default"))) int QueryInterface(const win::GUID* classId, void** out) {
  try {
    return olvenna::CreateObject(classId, out);
  } catch (...) {
    if (out) *out = nullptr;
    return 1;
  }
}
