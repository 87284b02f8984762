// The language module's interface. Clients load Lang.dll by path, look up its export
// "QueryInterface" and ask it for IQVLanguage; without it every text keeps its English default.
#pragma once

#include <jxcom.h>

namespace NQVModule {

using namespace win;

inline constexpr IID IID_IQVLanguage =
    MakeGuid(0x2DF82C4F, 0xA9FE, 0x48A3, 0xA4, 0xA7, 0x02, 0x50, 0xF0, 0xFF, 0x4F, 0x00);

// Slots 3 to 5 are never called; no caller examines the results of slots 6 to 9.
struct IQVLanguage : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // A text file; what it adds never drops what earlier files loaded.
  virtual HRESULT LoadLanguageFile(const WCHAR* path) = 0;
  // Replace the texts of a menu (the layer's HMENU) or of a dialog and its controls in place.
  virtual HRESULT TranslateMenu(void* menu, const WCHAR* section) = 0;
  virtual HRESULT TranslateDialog(HWND window, const WCHAR* section) = 0;
  // On entry *text holds the English default (caller's BSTR); on return the text to show.
  virtual HRESULT GetString(const WCHAR* section, const WCHAR* key, BSTR* text) = 0;
};

using PFN_LanguageQueryInterface = HRESULT (*)(const GUID* iid, void** out);

}  // namespace NQVModule
