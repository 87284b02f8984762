// JXCommon.dll, the installation helper library: the classes its export "QueryInterface" (class
// id, out) creates (0 on success, 1 for an unknown class or when memory runs out, with a null
// object), and its named installation exports, which Rennick calls one per run.
#pragma once

#include <jxcom.h>

namespace NQVCommon {

using namespace win;

using PFN_QueryInterface = int (*)(const GUID* classId, void** out);

inline constexpr GUID CLSID_QVFileAssociate = MakeGuid(0x2DF82C4F, 0xA9FE, 0x48A3, 0xA4, 0xA7, 0x02, 0x50, 0xF0, 0xFF, 0x4F, 0x01);
inline constexpr GUID CLSID_QVDriveInst = MakeGuid(0x2DF82C4F, 0xA9FE, 0x48A3, 0xA4, 0xA7, 0x02, 0x50, 0xF0, 0xFF, 0x4F, 0x02);
inline constexpr IID IID_IQVFileAssociate = MakeGuid(0x74031CA7, 0xB132, 0x41BB, 0x91, 0xC7, 0xBF, 0xE3, 0xFA, 0x8B, 0xB7, 0xC9);
inline constexpr IID IID_IQVFileAssociate2 = MakeGuid(0x74031CA7, 0xB132, 0x41BB, 0x91, 0xC7, 0xBF, 0xE3, 0xFA, 0x8B, 0xB7, 0x00);

struct IQVFileAssociate : IUnknown {
  // 1 when the extension (".zip") opens with the program afterwards.
  virtual HRESULT Associate(const WCHAR* extension) = 0;
  // 1 when the extension got its earlier class back.
  virtual HRESULT Restore(const WCHAR* extension) = 0;
  // Non-zero when the extension belongs to the main program.
  virtual HRESULT IsAssociated(const WCHAR* extension) = 0;
};

// The second part of the file-association object: re-targets it at another program file.
struct IQVFileAssociate2 : IUnknown {
  virtual HRESULT SetAppPath(const WCHAR* programPath) = 0;
};

// The driver service "JXDrive" (no interface id of its own is answered).
struct IQVDriveInst : IUnknown {
  // 0 when the service was created and runs; 1 or E_FAIL otherwise.
  virtual HRESULT Install() = 0;
  // 0 when the service was deleted or did not exist; 1 otherwise.
  virtual HRESULT Uninstall() = 0;
  // 1 when the manager cannot be opened or the service does not exist.
  virtual HRESULT IsMissing() = 0;
};

// The named exports.
using PFN_InstallDriver1 = int (*)(const char* promptText);
using PFN_UninstallDriver1 = int (*)(const char* text);
using PFN_InstallSetFileAssociate = void (*)(const char* installFolder);
using PFN_UnsetAssociate = void (*)(const WCHAR* installFolder);
using PFN_FreeShlExt = void (*)();
using PFN_ShowMainPage = int (*)(const WCHAR* pageUrl, const WCHAR* affiliate, const WCHAR* version);
using PFN_UninstallJextor = int (*)(const WCHAR* text, const WCHAR* pageUrl, const WCHAR* affiliate,
                                    const WCHAR* version);

}  // namespace NQVCommon
