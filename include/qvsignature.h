// The magic-page object of JXKrnlUI.dll (namespace QVSignatureCom), as its readers call it:
// the library's export "QueryInterface" (class id, out) makes one with one reference (E_FAIL
// and a null object for any other id).
#pragma once

#include <jxcom.h>

namespace QVSignatureCom {

using namespace win;

inline constexpr GUID CLSID_Signature = MakeGuid(0x8F2EF627, 0x1249, 0x45A9, 0x89, 0x9D, 0x41, 0x5F, 0x47, 0x83, 0x00, 0x00);
inline constexpr IID IID_ISignatue = CLSID_Signature;

using PFN_SignatureQueryInterface = HRESULT (*)(const GUID* classId, void** out);

// QueryInterface answers only IUnknown; counting is not interlocked.
struct ISignatue : IUnknown {
  // Non-zero when the record carried a page to show. The table and every entry's size are
  // checked against size first: a record running past its end loads nothing.
  virtual int Load(const void* record, uint32_t size) = 0;
  // 1 when the page viewer was shown (modally, owned by parent), else 0.
  virtual int Show(HWND parent) = 0;
  // The loaded text (the last text entry, or the whole bare location); nullptr before Load.
  virtual const WCHAR* GetText() = 0;
  // The page's text or address; E_NOTIMPL without a page. *pageId 0, or the record's page id.
  virtual HRESULT GetContent(BSTR* text, int* pageId) = 0;
  // The loaded record reduced to its text entry, in a buffer this object owns until its last
  // Release (the caller's record is never written); 0 when nothing is loaded.
  virtual int GetRecord(void** data, int* size) = 0;
};

}  // namespace QVSignatureCom
