// Sennet.dll's only export.
#include "sennet.h"

// Any exception from the factory becomes 1, with *out cleared when out is given.
extern "C" __attribute__((visibility("default"))) int QueryInterface(const win::GUID* classId, void** out) {
  try {
    return sennet::CreateObject(classId, out);
  } catch (...) {
    if (out) *out = nullptr;
    return 1;
  }
}
