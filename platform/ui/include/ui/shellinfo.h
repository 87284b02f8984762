// The shell's file information: the type name of a file, as a file manager shows it.
#pragma once

#include <win/types.h>

namespace win {

constexpr UINT SHGFI_TYPENAME = 0x000000400;
constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x000000010;

struct SHFILEINFOW {
  HANDLE hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[260];
  WCHAR szTypeName[80];
};

// Only SHGFI_TYPENAME is served: the shared MIME database's comment of the type the name's
// extension gives ("ZIP archive"), else "XYZ File" for an extension it does not know ("File"
// without one). The file need not exist. Returns 1 when it filled szTypeName, else 0.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT cbFileInfo, UINT flags);

}  // namespace win
