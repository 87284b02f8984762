// Adapters between the system's side of the 7-Zip protocol and Debian's library.
//
// Every object crosses the boundary behind exactly one adapter class per direction:
// DebianObject shows a Debian object with the system's types, SystemObject shows a system
// object (callback, stream) with Debian's types. Each adapter answers QueryInterface for the
// interfaces its target answers (asking the target on first use) and converts arguments in
// one place per interface slot. An object that goes back across is unwrapped, not wrapped
// twice.
#pragma once

#include "p7abi.h"

#include <string>

namespace sevenzip::bridge {

// UTF-16 units from Debian's 4-byte characters; a value above 0xFFFF becomes a surrogate pair.
std::u16string FromWide(const wchar_t* s, size_t n);
std::u16string FromWide(const wchar_t* s);
// UTF-16 units widened one by one (surrogates kept as they are).
std::wstring ToWide(std::u16string_view s);

// A Debian BSTR as a system BSTR (null stays null); frees the Debian one when 'free' is set.
win::BSTR BstrFromDebian(p7::BSTR s, bool binary, bool free);
p7::BSTR BstrToDebian(const char16_t* s, size_t n);

// Property values. 'path' turns separators ('/' <-> '\'); 'binary' copies BSTR bytes.
void PropFromDebian(p7::PROPVARIANT* in, win::PROPVARIANT* out, bool binary, bool path);  // clears 'in'
HRESULT PropToDebian(const win::PROPVARIANT* in, p7::PROPVARIANT* out, bool path);
void ClearDebianProp(p7::PROPVARIANT* v);

// An owned pointer to interface 'iid' of 'obj' as the other side sees it, or null.
void* ToDebian(win::IUnknown* obj, const GUID& iid);
void* ToSystem(p7::IUnknown* obj, const GUID& iid);

template <class T>
T* ToDebianAs(win::IUnknown* obj, const GUID& iid) {
  return static_cast<T*>(ToDebian(obj, iid));
}
template <class T>
T* ToSystemAs(p7::IUnknown* obj, const GUID& iid) {
  return static_cast<T*>(ToSystem(obj, iid));
}

}  // namespace sevenzip::bridge
