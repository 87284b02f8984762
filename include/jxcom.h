// COM-style basics shared by every library: IUnknown, ComPtr, BSTR, VARIANT,
// and GUIDs in registry form. All in the layer's namespace, so nothing collides with the
// symbols of the same names that Debian's 7-Zip library exports.
#pragma once

#include <win/error.h>
#include <win/types.h>

#include <atomic>
#include <new>

namespace win {

// ---- GUID ------------------------------------------------------------------
// Formats "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case, 38 characters + NUL);
// returns the characters written including the NUL, 0 if max is too small.
int StringFromGUID2(REFGUID guid, LPWSTR out, int max);
// Parses the registry form (braces required, hex digits in either case).
HRESULT CLSIDFromString(LPCWSTR text, CLSID* out);
HRESULT IIDFromString(LPCWSTR text, IID* out);
HRESULT CoCreateGuid(GUID* out);

// A GUID constant from its parts, for tables.
constexpr GUID MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                        uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
  return GUID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
}
constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- IUnknown ------------------------------------------------------------------
// Slot order is a contract; no virtual destructor (objects delete themselves).
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
inline constexpr IID IID_IUnknown = MakeGuid(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
inline constexpr IID IID_IClassFactory =
    MakeGuid(0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

// Holds one reference; releases it on destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller owns.
  static ComPtr Attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept {
    T* t = p_;
    p_ = o.p_;
    o.p_ = t;
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* detach() {
    T* t = p_;
    p_ = nullptr;
    return t;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// ---- BSTR ---------------------------------------------------------------------
// UTF-16 with a 4-byte byte-length prefix before the pointer and a NUL after the text.
using OLECHAR = WCHAR;
using BSTR = WCHAR*;
BSTR SysAllocString(const OLECHAR* s);  // nullptr in gives nullptr out
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);  // s may be nullptr: zero-filled text
BSTR SysAllocStringByteLen(const char* s, UINT bytes);
int SysReAllocString(BSTR* b, const OLECHAR* s);
void SysFreeString(BSTR b);
UINT SysStringLen(BSTR b);  // characters; 0 for nullptr
UINT SysStringByteLen(BSTR b);

// ---- VARIANT / PROPVARIANT -------------------------------------------------------
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_FILETIME = 64,
};

// One layout for both (the system uses them interchangeably, as 7-Zip's protocol does).
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    char cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    FILETIME filetime;
    BSTR bstrVal;
    void* byref;
  };
};
using VARIANT = PROPVARIANT;
using VARIANTARG = PROPVARIANT;
static_assert(sizeof(PROPVARIANT) == 16);

void PropVariantInit(PROPVARIANT* v);
HRESULT PropVariantClear(PROPVARIANT* v);  // frees a BSTR, then VT_EMPTY
HRESULT PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src);
inline void VariantInit(VARIANT* v) { PropVariantInit(v); }
inline HRESULT VariantClear(VARIANT* v) { return PropVariantClear(v); }
inline HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) { return PropVariantCopy(dst, src); }

// ---- Error info ------------------------------------------------------------------
// The thread's error object: text beside an HRESULT, set by the callee and taken by the caller
// on the same thread. SetErrorInfo(0, nullptr) clears it; GetErrorInfo hands it over and clears
// it, S_FALSE with a null out when there is none; reserved words other than 0 are E_INVALIDARG.
inline constexpr IID IID_IErrorInfo = MakeGuid(0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
inline constexpr IID IID_ICreateErrorInfo =
    MakeGuid(0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);

struct IErrorInfo : IUnknown {
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;  // a new BSTR the caller frees
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(const OLECHAR* source) = 0;
  virtual HRESULT SetDescription(const OLECHAR* description) = 0;
  virtual HRESULT SetHelpFile(const OLECHAR* helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

// A new error object (one reference); it also answers IErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out);

}  // namespace win
