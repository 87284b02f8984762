// Disc copy and the creation side of the optical image object's Compress: a source drive named by
// the host is copied sector by sector into the target, otherwise an ISO image of the job's items
// is built. The object keeps the target and disposition from CreateImage and calls CompressImage.
#pragma once

#include "isocreate.h"

namespace NISO {

// Copies the CD/DVD in drive `letter` (2048-byte sectors) to the target; speed in KB/s, 0 = leave.
HRESULT CopyDisc(IUnknown* host, WCHAR letter, ULONG speed, const std::u16string& target, DWORD disposition);

// Compress's steps: the target must be set, the source drive and speed come from the host.
HRESULT CompressImage(IUnknown* host, const std::u16string& target, DWORD disposition, ULONGLONG* itemTotal);

}  // namespace NISO
