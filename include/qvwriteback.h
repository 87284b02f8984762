// Whether a mounted archive's changes can go back into it: asked by the hosts of drives.
#pragma once

#include <qvmodule.h>

namespace NQVModule {

// Answered by a Quz archive opened for mounting: whether its changes can go back into it. The
// host of a drive whose archive cannot take them makes the drive read-only and says why.
inline constexpr IID IID_IQVModuleWritebackState =
    MakeGuid(0x5C2F0E61, 0x7A3D, 0x4B8E, 0x91, 0x4F, 0x2D, 0x6A, 0x0B, 0x73, 0xE5, 0x18);
struct IQVModuleWritebackState : IUnknown {
  // *refused: 0 when the changes can be saved into the archive, else the Win32 code of why not
  // (ERROR_ACCESS_DENIED: the user may not write it, ERROR_WRITE_PROTECT: a read-only file system).
  virtual HRESULT GetWritebackRefusal(DWORD* refused) = 0;
};

}  // namespace NQVModule
