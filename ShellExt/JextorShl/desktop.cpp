// The file managers' side of registration (filled in with the bridge).
#include "jextorshl.h"

namespace jextorshl {

HRESULT WriteDesktopFiles() { return S_OK; }
HRESULT RemoveDesktopFiles() { return S_OK; }

}  // namespace jextorshl
