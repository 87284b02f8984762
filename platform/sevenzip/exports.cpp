// The library's entry points: the format table of Debian's library merged with the stand-in's
// own handlers, and its methods.
#include "bridge.h"
#include "standin.h"

#include <cstring>

using namespace sevenzip;
using win::E_INVALIDARG;
using win::S_OK;

namespace {

// These ids carry raw bytes rather than text in a BSTR, as OwnProperty's ClassID and Signature
// cases build them with SysAllocStringByteLen. The flag tells PropFromDebian which kind of value
// it converts.
bool IsBinaryHandlerProp(PROPID id) {
  return id == handler_prop::ClassID || id == handler_prop::Signature || id == handler_prop::MultiSignature;
}

// The caller must pass v already set to VT_EMPTY, because the check at the end reads vt. Unknown
// ids and absent optional values (null extensions, empty signature, zero offset) leave v empty and
// return S_OK.
HRESULT OwnProperty(const standin::OwnHandler& h, const standin::Format& f, PROPID id, win::PROPVARIANT* v) {
  switch (id) {
    case handler_prop::Name:
      v->vt = win::VT_BSTR;
      v->bstrVal = win::SysAllocString(f.name.c_str());
      break;
    case handler_prop::ClassID:
      v->vt = win::VT_BSTR;
      // The 16-byte GUID is passed through as a byte-length BSTR, not as text.
      v->bstrVal = win::SysAllocStringByteLen(reinterpret_cast<const char*>(&f.clsid), sizeof(GUID));
      break;
    case handler_prop::Extension:
      if (h.extensions) {
        v->vt = win::VT_BSTR;
        v->bstrVal = win::SysAllocString(h.extensions);
      }
      break;
    case handler_prop::AddExtension:
      if (h.addExtension) {
        v->vt = win::VT_BSTR;
        v->bstrVal = win::SysAllocString(h.addExtension);
      }
      break;
    case handler_prop::Update:
      v->vt = win::VT_BOOL;
      v->boolVal = h.update ? win::VARIANT_TRUE : win::VARIANT_FALSE;
      break;
    case handler_prop::Signature:
      if (!h.signature.empty()) {
        v->vt = win::VT_BSTR;
        v->bstrVal = win::SysAllocStringByteLen(h.signature.data(), static_cast<win::UINT>(h.signature.size()));
      }
      break;
    case handler_prop::SignatureOffset:
      if (h.signatureOffset) {
        v->vt = win::VT_UI4;
        v->ulVal = h.signatureOffset;
      }
      break;
    case handler_prop::Flags:
      v->vt = win::VT_UI4;
      v->ulVal = h.flags;
      break;
    default:
      break;
  }
  // All of the BSTR cases share this one check. If allocation failed, v is made empty again so the
  // caller never sees a BSTR type with a null string.
  if (v->vt == win::VT_BSTR && !v->bstrVal) {
    v->vt = win::VT_EMPTY;
    return win::E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

#define JX_EXPORT extern "C" __attribute__((visibility("default")))

// The count is that of the merged table, so the own handlers are counted even when Debian's
// library didn't load.
JX_EXPORT HRESULT GetNumberOfFormats(uint32_t* count) {
  if (!count) return E_INVALIDARG;
  *count = static_cast<uint32_t>(standin::Formats().size());
  return S_OK;
}

JX_EXPORT HRESULT GetHandlerProperty2(uint32_t index, PROPID id, win::PROPVARIANT* value) {
  if (!value) return E_INVALIDARG;
  const auto& formats = standin::Formats();
  if (index >= formats.size()) return E_INVALIDARG;
  win::PropVariantInit(value);
  const standin::Format& f = formats[index];
  if (f.debianIndex < 0) return OwnProperty(*f.own, f, id, value);
  p7::PROPVARIANT v{};
  // A non-negative index exists only when the library loaded, so Debian() is not null here.
  HRESULT hr = p7::Debian()->GetHandlerProperty2(static_cast<uint32_t>(f.debianIndex), id, &v);
  bridge::PropFromDebian(&v, value, IsBinaryHandlerProp(id), false);
  return hr;
}

// This single-format entry point answers for row 0 of the table.
JX_EXPORT HRESULT GetHandlerProperty(PROPID id, win::PROPVARIANT* value) { return GetHandlerProperty2(0, id, value); }

JX_EXPORT HRESULT GetNumberOfMethods(uint32_t* count) {
  if (!count) return E_INVALIDARG;
  *count = 0;
  const p7::Library* lib = p7::Debian();
  // Without the library, the count stays 0 and the call still succeeds.
  return lib ? lib->GetNumberOfMethods(count) : S_OK;
}

JX_EXPORT HRESULT GetMethodProperty(uint32_t index, PROPID id, win::PROPVARIANT* value) {
  if (!value) return E_INVALIDARG;
  win::PropVariantInit(value);
  const p7::Library* lib = p7::Debian();
  if (!lib) return E_INVALIDARG;
  p7::PROPVARIANT v{};
  HRESULT hr = lib->GetMethodProperty(index, id, &v);
  // Decoder and Encoder properties hold binary data, like the handler ids above.
  bridge::PropFromDebian(&v, value, id == method_prop::Decoder || id == method_prop::Encoder, false);
  return hr;
}

JX_EXPORT HRESULT CreateObject(const GUID* clsid, const GUID* iid, void** out) {
  if (!clsid || !iid || !out) return E_INVALIDARG;
  *out = nullptr;
  for (const auto& f : standin::Formats()) {
    // The first row whose class id matches decides. If it has an own handler, that handler is
    // created with the row's Debian index. Otherwise the search stops and Debian creates the
    // object.
    if (memcmp(&f.clsid, clsid, sizeof(GUID)) != 0) continue;
    if (f.own) return f.own->create(f.debianIndex, *clsid, *iid, out);
    break;
  }
  const p7::Library* lib = p7::Debian();
  if (!lib) return win::CLASS_E_CLASSNOTAVAILABLE;
  // Ask Debian for the plain IUnknown, then hand out the adapter's face for 'iid'.
  p7::IUnknown* obj = nullptr;
  HRESULT hr = lib->CreateObject(clsid, iid, reinterpret_cast<void**>(&obj));
  if (hr != S_OK || !obj) return hr != S_OK ? hr : win::E_FAIL;
  *out = bridge::ToSystem(obj, *iid);
  // The reference Debian returned is dropped whether or not ToSystem produced a face.
  obj->Release();
  return *out ? S_OK : win::E_NOINTERFACE;
}
