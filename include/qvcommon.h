// JXCommon.dll's file associations as the main program uses them. The export "QueryInterface"
// (class id, out) returns 0 on success and 1 for an unknown class.
#pragma once

#include <jxcom.h>

namespace NQVCommon {

using namespace win;

using PFN_QueryInterface = int (*)(const GUID* classId, void** out);

inline constexpr GUID CLSID_QVFileAssociate = MakeGuid(0x2DF82C4F, 0xA9FE, 0x48A3, 0xA4, 0xA7, 0x02, 0x50, 0xF0, 0xFF, 0x4F, 0x01);
inline constexpr IID IID_IQVFileAssociate = MakeGuid(0x74031CA7, 0xB132, 0x41BB, 0x91, 0xC7, 0xBF, 0xE3, 0xFA, 0x8B, 0xB7, 0xC9);

struct IQVFileAssociate : IUnknown {
  virtual HRESULT Associate(const WCHAR* extension) = 0;
  virtual HRESULT Restore(const WCHAR* extension) = 0;
  // Non-zero when the extension belongs to the main program.
  virtual HRESULT IsAssociated(const WCHAR* extension) = 0;
};

}  // namespace NQVCommon
