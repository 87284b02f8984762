// NERR::CErrorLookup: module error code -> symbolic name -> English text, translated through
// the language module; codes outside the table fall back to the system's message text.
#include "errortable.h"
#include "jxmodule.h"

#include <qvlanguage.h>
#include <win/module.h>
#include <win/printf.h>
#include <win/string.h>

namespace NERR {

using namespace NQVModule;

class CErrorLookup : public IQVModuleErrorLookup, public CUnknown {
 public:
  CErrorLookup() { BindLanguage(); }
  ~CErrorLookup() override {
    if (language_) language_->Release();
  }

  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleErrorLookup))

  HRESULT SetLanguage(ULONG languageId) override {
    WCHAR path[MAX_PATH];
    if (ExecutableFolder(path) && language_) {
      WCHAR name[64];
      wsprintfW(name, u"lang\\Err%d.xml", static_cast<int>(languageId));
      if (wcslen(path) + wcslen(name) < MAX_PATH) {
        wcscat(path, name);
        language_->LoadLanguageFile(path);
      }
    }
    return S_OK;
  }

  HRESULT GetErrorText(HRESULT code, BSTR* text, BOOL* isWarning) override {
    if (!text) return E_INVALIDARG;
    if (code == 0) return S_OK;
    // Callers always pass the flag; a null one is refused rather than written through.
    if (!isWarning) return E_INVALIDARG;
    *isWarning = FALSE;
    if (const ErrorTableRow* row = FindErrorRow(code)) {
      BSTR s = SysAllocString(row->text);
      if (!s) return E_OUTOFMEMORY;
      if (language_) {
        std::u16string key = Utf8ToUtf16(row->name);
        language_->GetString(section_, key.c_str(), &s);
      }
      if (row->warning) *isWarning = TRUE;
      *text = s;
      return S_OK;
    }
    WCHAR* system = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             static_cast<DWORD>(code), 0x0400, reinterpret_cast<LPWSTR>(&system), 0, nullptr);
    if (n == 0 || !system) return HResultFromLastError();
    BSTR s = SysAllocStringLen(system, n);
    LocalFree(system);
    if (!s) return E_OUTOFMEMORY;
    *text = s;
    return S_OK;
  }

 private:
  // The folder of the process's executable (not of this library), with its trailing backslash.
  static bool ExecutableFolder(WCHAR (&path)[MAX_PATH]) {
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    WCHAR* slash = wcsrchr(path, u'\\');
    if (!slash) return false;
    slash[1] = 0;
    return true;
  }

  void BindLanguage() {
    wcscpy(section_, u"//Calvoro");
    WCHAR path[MAX_PATH];
    if (!ExecutableFolder(path) || wcslen(path) + 8 >= MAX_PATH) return;
    wcscat(path, u"Lang.dll");
    // Held for the life of the process: other clients share the one instance.
    HMODULE lang = LoadLibraryW(path);
    if (!lang) return;
    auto entry = reinterpret_cast<PFN_LanguageQueryInterface>(GetProcAddress(lang, "QueryInterface"));
    if (!entry) return;
    entry(&IID_IQVLanguage, reinterpret_cast<void**>(&language_));
  }

  IQVLanguage* language_ = nullptr;
  WCHAR section_[MAX_PATH] = {};
};

namespace {
HRESULT create_error_lookup(REFCLSID, void** out) {
  return CreateObject<CErrorLookup, IQVModuleErrorLookup>(out);
}
}  // namespace

JX_MODULE_CLASS(0x0F01, create_error_lookup);

}  // namespace NERR
