// Changes to a mounted archive: written bytes go to the item data store, properties, added and
// deleted items to the change list. Nothing reaches the archive file before the write-back.
#include "qv7z.h"

#include <win/sync.h>

namespace NQV7Z {

HRESULT CQV7Z::WriteItemData(ULONG index, const void* buffer, ULONGLONG offset, ULONG length, ULONG* written) {
  if (written) *written = 0;
  if (!mountMode_) return E_FAIL;
  if (length && !buffer) return E_INVALIDARG;
  Locked guard(&lock_);
  try {
    ULONGLONG size = 0;
    HRESULT hr = ItemSize(index, &size);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    if (offset + length > size) {
      PROPVARIANT v;
      PropVariantInit(&v);
      v.vt = VT_UI8;
      v.uhVal.QuadPart = offset + length;
      if (changes_.SetProperty(index, sz::kpid::Size, &v) != S_OK) return E_FAIL;
    }
    hr = store_.Write(index, offset, buffer, length);
    if (hr == S_OK && written) *written = length;
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CQV7Z::SetItemProperty(ULONG index, PROPID propId, const PROPVARIANT* value) {
  if (!mountMode_) return E_FAIL;
  Locked guard(&lock_);
  try {
    if (propId == sz::kpid::Size) {
      if (!value || value->vt != VT_UI8) return E_INVALIDARG;
      HRESULT hr = store_.SetItemSize(index, value->uhVal.QuadPart);
      if (hr != S_OK) return hr;
    }
    return changes_.SetProperty(index, propId, value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CQV7Z::AddItem(ULONG* newIndex) {
  if (!newIndex) return E_INVALIDARG;
  *newIndex = 0xFFFFFFFF;
  if (!mountMode_) return E_FAIL;  // only a mounted archive keeps a change list
  Locked guard(&lock_);
  try {
    *newIndex = changes_.Add();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CQV7Z::DeleteItem(ULONG index) {
  if (!mountMode_) return E_FAIL;
  Locked guard(&lock_);
  try {
    changes_.Delete(index);
    return store_.DropItem(index);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace NQV7Z
