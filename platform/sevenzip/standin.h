// Private declarations of the 7z.dll stand-in: the format table and its own handlers.
#pragma once

#include <sevenzip.h>

#include <string>
#include <vector>

namespace sevenzip::standin {

// A new reference to 'p' held by a ComPtr.
template <class T>
win::ComPtr<T> Ref(T* p) {
  if (p) p->AddRef();
  return win::ComPtr<T>::Attach(p);
}

// Creates a handler object of the stand-in; debianIndex is the Debian format it builds on, or -1.
using CreateHandlerFn = HRESULT (*)(int debianIndex, const GUID& clsid, const GUID& iid, void** out);

// A handler the stand-in serves itself. With 'replaces' it takes the place of Debian's handler
// of the same name: name, class id, extensions and signatures stay Debian's, so choosing a
// handler by signature is unchanged. Without it the row is a new format described here.
struct OwnHandler {
  const char16_t* name;
  bool replaces;
  CreateHandlerFn create;
  // Properties of a new format (unused when replacing).
  GUID clsid;
  const char16_t* extensions;
  const char16_t* addExtension;
  bool update;
  std::string signature;
  uint32_t signatureOffset;
  uint32_t flags;
};

// The registration table of the stand-in's own handlers (handlers.cpp).
const std::vector<OwnHandler>& OwnHandlers();

struct Format {
  std::u16string name;
  GUID clsid{};
  int debianIndex = -1;             // properties and objects from Debian's format of this index
  const OwnHandler* own = nullptr;  // objects from the stand-in
};

// Debian's formats in Debian's order with the replaced rows swapped in, then the new formats.
const std::vector<Format>& Formats();

// Damage a handler of the stand-in finds itself, reported together with its inner handler's.
struct ArcErrorState {
  uint32_t errorFlags = 0;    // arc_error bits
  uint32_t warningFlags = 0;
  uint32_t innerErrorsCleared = 0;  // error bits of the inner handler the stand-in found no fault
  uint32_t innerWarningsCleared = 0;  // the same for its warning bits

  void Clear() { errorFlags = warningFlags = innerErrorsCleared = innerWarningsCleared = 0; }
  // Clears 'bits' from both of the inner handler's answers.
  void ForgiveInner(uint32_t bits) {
    innerErrorsCleared |= bits;
    innerWarningsCleared |= bits;
  }
  // Answers kpid::ErrorFlags and kpid::WarningFlags as the union with what 'inner' (may be
  // null) answers; false, with nothing done, for any other id.
  bool GetArchiveProperty(IInArchive* inner, PROPID id, PROPVARIANT* value, HRESULT* hr) const;
};

// Handler factories.
HRESULT CreateRarHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateTarHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateCpioHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateIsoHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateSingleStreamHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateQuzHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateWimHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateIndexRarHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateIndexWimHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateZipHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);
HRESULT CreateIndexZipHandler(int debianIndex, const GUID& clsid, const GUID& iid, void** out);

// A seekable stream of item 'index' decoded by 'archive' (taken with one reference), reading
// forward with bounded memory and decoding again from the start on a seek backwards.
ISequentialInStream* CreateDecodedStream(IInArchive* archive, uint32_t index);

}  // namespace sevenzip::standin
