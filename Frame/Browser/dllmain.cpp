// Browser.dll: the library entry and the library's start-up and shut-down.
#include "browser.h"

#include <win/module.h>

namespace {

using namespace win;

// Detach runs from a static made after the language client, so it runs while the client still
// lives: statics are destroyed in reverse order, and an ELF destructor could come after them.
struct Detach {
  ~Detach() { kit::PluginDetach(browser::BrowserTraits(), browser::Lang()); }
};

__attribute__((constructor)) void on_load() {
  HMODULE self = kit::OwnModule();
  browser::SetResourceModule(self);
  kit::PluginAttach(browser::BrowserTraits(), browser::Lang(), self);
  static Detach detach;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) win::HRESULT QueryInterface(const win::GUID* classId, void** out) {
  try {
    return kit::PluginQueryInterface(browser::BrowserTraits(), browser::Lang(), classId, out);
  } catch (...) {
    *out = nullptr;
    return 1;
  }
}
