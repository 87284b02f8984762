// Image creation for the optical image object: an ISO 9660 + Joliet image of the host's compress
// job items. The object keeps the target and disposition from CreateImage and calls this from
// Compress when no source drive is named.
#pragma once

#include "isowriter.h"

namespace NISO {

// Path components of 260 characters or more end the build before anything is written.
inline constexpr size_t kMaxPathComponent = 259;

// itemTotal receives the sum of the file sizes handed to the writer.
HRESULT BuildIsoImage(IUnknown* host, const std::u16string& target, DWORD disposition, ULONGLONG* itemTotal);

}  // namespace NISO
