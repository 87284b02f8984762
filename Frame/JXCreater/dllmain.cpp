// JXCreater.dll: the library entry, the library's start-up and shut-down and its threads' OLE.
#include "maker.h"

#include <win/module.h>

namespace {

using namespace win;

// Detach runs from a static made after the language client, so it runs while the client lives.
struct Detach {
  ~Detach() { kit::PluginDetach(maker::MakerTraits(), maker::Lang()); }
};

__attribute__((constructor)) void on_load() {
  HMODULE self = kit::OwnModule();
  maker::SetResourceModule(self);
  kit::PluginAttach(maker::MakerTraits(), maker::Lang(), self);
  // The loading thread counts as attached: the making and copying threads attach as they start.
  kit::PluginThreadAttach(maker::MakerTraits());
  static Detach detach;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* classId, void** out) {
  try {
    return kit::PluginQueryInterface(maker::MakerTraits(), maker::Lang(), classId, out);
  } catch (...) {
    *out = nullptr;
    return 1;
  }
}
