/*
 * Implements the shared part of the forwarding handlers, along with helpers their derived classes
 * use. Init makes Debian's handler for a class id and wraps it as a system IInArchive in inner_.
 * Init must succeed before any forwarded call, because inner_ is used unchecked. QueryInterface
 * answers IUnknown and IInArchive itself, then lets the derived class's AnswerMore try, and only
 * then passes the question to the inner handler. The helpers read item and archive properties with
 * defaults, expand the all-items sentinel of Extract, and present a symbolic link as a file
 * holding its target.
 */
#include "forwarding_handler.h"

#include "bridge.h"

#include <win/string.h>

#include <cstring>

namespace sevenzip::standin {

HRESULT ForwardingHandler::Init(const GUID& clsid) {
  const p7::Library* lib = p7::Debian();
  if (!lib) return win::CLASS_E_CLASSNOTAVAILABLE;
  p7::IUnknown* obj = nullptr;
  HRESULT hr = lib->CreateObject(&clsid, &IID_IInArchive, reinterpret_cast<void**>(&obj));
  // Success with a null object is reported as E_FAIL.
  if (hr != win::S_OK || !obj) return hr != win::S_OK ? hr : win::E_FAIL;
  *inner_.put() = bridge::ToSystemAs<IInArchive>(obj, IID_IInArchive);
  obj->Release();
  // A null wrapper is taken as an allocation failure.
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
  // Interfaces answered here come from the inner object, not from this handler.
  return inner_->QueryInterface(iid, out);
}

bool BoolProp(IInArchive* a, uint32_t index, PROPID id) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  bool yes = a->GetProperty(index, id, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal != 0;
  win::PropVariantClear(&v);
  return yes;
}

uint64_t NumberProp(IInArchive* a, uint32_t index, PROPID id) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  uint64_t n = 0;
  if (a->GetProperty(index, id, &v) == win::S_OK)
    n = v.vt == win::VT_UI8 ? v.uhVal.QuadPart : v.vt == win::VT_UI4 ? v.ulVal : 0;
  win::PropVariantClear(&v);
  return n;
}

std::u16string PathProp(IInArchive* a, uint32_t index) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  std::u16string path;
  if (a->GetProperty(index, kpid::Path, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
    path.assign(v.bstrVal, win::SysStringLen(v.bstrVal));
  win::PropVariantClear(&v);
  // For example, "dir/a.txt" becomes "dir\a.txt".
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  return path;
}

uint32_t ArchiveFlags(IInArchive* a) {
  uint32_t flags = 0;
  for (PROPID id : {kpid::ErrorFlags, kpid::WarningFlags}) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    // Bits from both properties are ORed together, so a set bit in either one shows.
    if (a->GetArchiveProperty(id, &v) == win::S_OK && v.vt == win::VT_UI4) flags |= v.ulVal;
    win::PropVariantClear(&v);
  }
  return flags;
}

HRESULT ExpandIndices(uint32_t items, const uint32_t** indices, uint32_t* count, std::vector<uint32_t>* all) {
  // For the sentinel with items = 3, all becomes {0, 1, 2}, indices points into it and count
  // becomes 3. 'all' must outlive every use of the returned indices.
  if (*count == 0xFFFFFFFF) {
    all->clear();
    for (uint32_t i = 0; i < items; ++i) all->push_back(i);
    *indices = all->data();
    *count = items;
  }
  // Indices given by the caller are checked as well; a single index at or past items rejects the
  // whole call.
  for (uint32_t k = 0; k < *count; ++k)
    if ((*indices)[k] >= items) return win::E_INVALIDARG;
  return win::S_OK;
}

HRESULT LinkItemProperty(IInArchive* inner, uint32_t innerIndex, PROPID id, const std::string& target,
                         PROPVARIANT* value) {
  // 0120777 is the Unix symbolic-link file type with permissions 0777, that is 0xA1FF.
  constexpr uint32_t kLinkMode = 0120777, kAttribDir = 0x10, kAttribReparse = 0x400;
  win::PropVariantInit(value);
  switch (id) {
    case kpid::IsDir:
      value->vt = win::VT_BOOL;
      value->boolVal = win::VARIANT_FALSE;
      return win::S_OK;
    case kpid::Size:
    case kpid::PackSize:
      value->vt = win::VT_UI8;
      value->uhVal.QuadPart = target.size();
      return win::S_OK;
    case kpid::PosixAttrib:
      value->vt = win::VT_UI4;
      value->ulVal = kLinkMode;
      return win::S_OK;
    case kpid::Attrib: {
      HRESULT hr = inner->GetProperty(innerIndex, id, value);
      // When the inner item has no attribute, the reparse bit alone is used.
      const uint32_t a = hr == win::S_OK && value->vt == win::VT_UI4 ? value->ulVal : kAttribReparse;
      win::PropVariantClear(value);
      value->vt = win::VT_UI4;
      // For an inner attribute of 0x20, the result is 0x20 | 0x8000 | (0xA1FF << 16) = 0xA1FF8020.
      // The directory bit is always cleared.
      value->ulVal = (a & 0x7FFF & ~kAttribDir) | 0x8000 | (kLinkMode << 16);
      return win::S_OK;
    }
    case kpid::SymLink:
      // The type is set only after allocation succeeds, so a failure leaves the value empty.
      value->bstrVal = win::SysAllocString(win::Utf8ToUtf16(target).c_str());
      if (!value->bstrVal) return win::E_OUTOFMEMORY;
      value->vt = win::VT_BSTR;
      return win::S_OK;
    case kpid::CRC:
    case kpid::Checksum:
      // The link has no checksum of its own, so these properties stay empty.
      return win::S_OK;
    default:
      return inner->GetProperty(innerIndex, id, value);
  }
}

win::ULONG ForwardingHandler::Release() {
  // The count starts at 1 for the creator, so the creator's final Release is the one that deletes
  // the handler.
  win::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace sevenzip::standin
