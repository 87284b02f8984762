// JXCommon.dll: the installation helper library. For now it carries the driver image (resource
// "BIN" 102) and its library entry serves no class yet.
#include <win/types.h>

extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* classId, void** out) {
  (void)classId;
  if (out) *out = nullptr;
  return 1;
}
