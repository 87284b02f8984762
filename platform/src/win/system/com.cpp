// GUIDs, BSTR, PROPVARIANT and the thread's error object.
#include <jxcom.h>
#include <win/string.h>

#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win {

namespace {

// Maps one hex digit of either case to 0..15, and anything else to -1.
int hex_value(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads exactly digits characters, most significant first, so "1A" gives 0x1A. The terminator or
// any other non-hex character makes it fail.
bool parse_hex(const WCHAR* s, int digits, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = hex_value(s[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

// The byte-length prefix sits in the 4 bytes before the text.
uint32_t* bstr_header(BSTR b) { return reinterpret_cast<uint32_t*>(b) - 1; }

}  // namespace

int StringFromGUID2(REFGUID g, LPWSTR out, int max) {
  // Needs 39 characters: 38 for the braced 8-4-4-4-12 form plus the terminator, which the returned
  // count includes.
  if (!out || max < 39) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  int n = 0;
  auto put_hex = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[n++] = static_cast<WCHAR>(kHex[(v >> (i * 4)) & 0xF]);
  };
  out[n++] = u'{';
  put_hex(g.Data1, 8);
  out[n++] = u'-';
  put_hex(g.Data2, 4);
  out[n++] = u'-';
  put_hex(g.Data3, 4);
  out[n++] = u'-';
  // The first two Data4 bytes form the fourth group, and the other six form the last.
  put_hex(g.Data4[0], 2);
  put_hex(g.Data4[1], 2);
  out[n++] = u'-';
  for (int i = 2; i < 8; ++i) put_hex(g.Data4[i], 2);
  out[n++] = u'}';
  out[n++] = 0;
  return n;
}

HRESULT CLSIDFromString(LPCWSTR text, CLSID* out) {
  if (!out) return E_INVALIDARG;
  constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
  // Only the exact braced form is accepted: 38 characters with dashes at 9, 14, 19 and 24.
  if (!text || wcslen(text) != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
      text[19] != u'-' || text[24] != u'-')
    return CO_E_CLASSSTRING;
  GUID g{};
  uint64_t v;
  if (!parse_hex(text + 1, 8, &v)) return CO_E_CLASSSTRING;
  // Fields are parsed as numbers, so the text reads the same whatever the host byte order.
  g.Data1 = static_cast<uint32_t>(v);
  if (!parse_hex(text + 10, 4, &v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<uint16_t>(v);
  if (!parse_hex(text + 15, 4, &v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<uint16_t>(v);
  // The start of each Data4 byte pair: two in the fourth group, then, after the dash at 24, six in
  // the last group.
  static constexpr int kOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!parse_hex(text + kOffsets[i], 2, &v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return S_OK;
}

HRESULT IIDFromString(LPCWSTR text, IID* out) { return CLSIDFromString(text, out); }

HRESULT CoCreateGuid(GUID* out) {
  if (!out) return E_INVALIDARG;
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so it loops; any error fails the whole call.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) return E_FAIL;
    got += static_cast<size_t>(n);
  }
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 (Data3's high nibble)
  // The top two bits of byte 8 become binary 10.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant
  memcpy(&out->Data1, b, 4);
  memcpy(&out->Data2, b + 4, 2);
  memcpy(&out->Data3, b + 6, 2);
  memcpy(out->Data4, b + 8, 8);
  return S_OK;
}

BSTR SysAllocStringByteLen(const char* s, UINT bytes) {
  // The block holds a 4-byte byte count, then the text, then sizeof(WCHAR) + 1 zero bytes, so even
  // an odd byte count ends in a full WCHAR terminator. For 5 bytes the block is 4 + 5 + 3 = 12
  // bytes.
  auto* block = static_cast<uint8_t*>(malloc(sizeof(uint32_t) + bytes + sizeof(WCHAR) + 1));
  if (!block) return nullptr;
  memcpy(block, &bytes, sizeof(uint32_t));
  uint8_t* text = block + sizeof(uint32_t);
  if (s) memcpy(text, s, bytes);
  else memset(text, 0, bytes);
  memset(text + bytes, 0, sizeof(WCHAR) + 1);
  // The caller gets the text pointer, and SysFreeString steps back to the header to free the
  // block.
  return reinterpret_cast<BSTR>(text);
}

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // A null s leaves len zeroed characters.
  BSTR b = SysAllocStringByteLen(nullptr, len * sizeof(WCHAR));
  if (b && s) memcpy(b, s, len * sizeof(WCHAR));
  return b;
}

BSTR SysAllocString(const OLECHAR* s) { return s ? SysAllocStringLen(s, static_cast<UINT>(wcslen(s))) : nullptr; }

// The new string is made before the old one is freed, so on failure *b is untouched; a null s
// frees *b and leaves it null.
int SysReAllocString(BSTR* b, const OLECHAR* s) {
  if (!b) return FALSE;
  BSTR n = SysAllocString(s);
  if (s && !n) return FALSE;
  SysFreeString(*b);
  *b = n;
  return TRUE;
}

void SysFreeString(BSTR b) {
  if (b) free(bstr_header(b));
}

UINT SysStringByteLen(BSTR b) { return b ? *bstr_header(b) : 0; }
// An odd byte count rounds down to whole characters.
UINT SysStringLen(BSTR b) { return SysStringByteLen(b) / sizeof(WCHAR); }

void PropVariantInit(PROPVARIANT* v) { memset(v, 0, sizeof *v); }

HRESULT PropVariantClear(PROPVARIANT* v) {
  if (!v) return E_INVALIDARG;
  // Only VT_BSTR values own memory here, and the whole value is zeroed afterwards.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  memset(v, 0, sizeof *v);
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  // The whole copy, including a fresh BSTR, is made before dst is cleared, so running out of
  // memory leaves dst unchanged.
  PROPVARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  }
  if (dst != src) PropVariantClear(dst);
  *dst = copy;
  return S_OK;
}

// ---- Error info ----------------------------------------------------------------

namespace {

class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
 public:
  // IUnknown answers with the ICreateErrorInfo base, so every IUnknown query returns the same
  // pointer.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo) *out = static_cast<ICreateErrorInfo*>(this);
    else if (riid == IID_IErrorInfo) *out = static_cast<IErrorInfo*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  // Deletes the object when the last reference is released.
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  // ICreateErrorInfo
  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(const OLECHAR* source) override { return keep(&source_, source); }
  HRESULT SetDescription(const OLECHAR* description) override { return keep(&description_, description); }
  HRESULT SetHelpFile(const OLECHAR* helpFile) override { return keep(&helpFile_, helpFile); }
  HRESULT SetHelpContext(DWORD helpContext) override {
    helpContext_ = helpContext;
    return S_OK;
  }
  // IErrorInfo
  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* source) override { return hand_out(source_, source); }
  HRESULT GetDescription(BSTR* description) override { return hand_out(description_, description); }
  HRESULT GetHelpFile(BSTR* helpFile) override { return hand_out(helpFile_, helpFile); }
  HRESULT GetHelpContext(DWORD* helpContext) override {
    if (!helpContext) return E_INVALIDARG;
    *helpContext = helpContext_;
    return S_OK;
  }

 private:
  // A null text is stored as empty, and a failed allocation becomes E_OUTOFMEMORY instead of an
  // exception.
  static HRESULT keep(std::u16string* field, const OLECHAR* text) {
    try {
      field->assign(text ? text : u"");
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // Each call makes a new BSTR that the caller frees.
  static HRESULT hand_out(const std::u16string& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Starts at 1, which is the reference that CreateErrorInfo hands out.
  std::atomic<ULONG> refs_{1};
  GUID guid_ = GUID_NULL;
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// Released when its thread ends.
thread_local ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) ErrorObject;
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) {
  if (reserved) return E_INVALIDARG;
  // The AddRef gives the thread's slot its own reference, which Attach takes over, so the caller
  // keeps theirs; a null info clears the slot.
  if (info) info->AddRef();
  t_errorInfo = ComPtr<IErrorInfo>::Attach(info);
  return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out) {
  if (!out || reserved) return E_INVALIDARG;
  *out = t_errorInfo.detach();
  return *out ? S_OK : S_FALSE;
}

}  // namespace win
