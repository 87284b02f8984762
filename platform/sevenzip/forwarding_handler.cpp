#include "forwarding_handler.h"

#include "bridge.h"

#include <cstring>

namespace sevenzip::standin {

HRESULT ForwardingHandler::Init(const GUID& clsid) {
  const p7::Library* lib = p7::Debian();
  if (!lib) return win::CLASS_E_CLASSNOTAVAILABLE;
  p7::IUnknown* obj = nullptr;
  HRESULT hr = lib->CreateObject(&clsid, &IID_IInArchive, reinterpret_cast<void**>(&obj));
  if (hr != win::S_OK || !obj) return hr != win::S_OK ? hr : win::E_FAIL;
  *inner_.put() = bridge::ToSystemAs<IInArchive>(obj, IID_IInArchive);
  obj->Release();
  return inner_ ? win::S_OK : win::E_OUTOFMEMORY;
}

ForwardingHandler::~ForwardingHandler() = default;

HRESULT ForwardingHandler::QueryInterface(REFIID iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (memcmp(&iid, &win::IID_IUnknown, sizeof(GUID)) == 0 || memcmp(&iid, &IID_IInArchive, sizeof(GUID)) == 0) {
    *out = static_cast<IInArchive*>(this);
    AddRef();
    return win::S_OK;
  }
  HRESULT hr = AnswerMore(iid, out);
  if (hr == win::S_OK) return hr;
  return inner_->QueryInterface(iid, out);
}

win::ULONG ForwardingHandler::Release() {
  win::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace sevenzip::standin
