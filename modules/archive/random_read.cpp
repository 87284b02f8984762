// Random reads of mounted items: the item's current data through the item data store, and the
// original bytes decoded through the range reader.
#include "qv7z.h"

#include <win/sync.h>

#include <cstring>

namespace NQV7Z {

HRESULT CQV7Z::ItemSize(ULONG index, ULONGLONG* size) {
  PROPVARIANT v;
  PropVariantInit(&v);
  HRESULT hr = changes_.GetProperty(index, sz::kpid::Size, &v);
  if (hr == S_OK && v.vt != VT_UI8) hr = S_FALSE;
  if (hr == S_OK) *size = v.uhVal.QuadPart;
  PropVariantClear(&v);
  return hr;
}

HRESULT CQV7Z::OriginalSize(ULONG index, ULONGLONG* size) {
  PROPVARIANT v;
  PropVariantInit(&v);
  HRESULT hr = GetItemProperty(index, sz::kpid::Size, &v);
  if (hr == S_OK && v.vt != VT_UI8) hr = S_FALSE;
  if (hr == S_OK) *size = v.uhVal.QuadPart;
  PropVariantClear(&v);
  return hr;
}

HRESULT CQV7Z::ReadItemData(ULONG index, void* buffer, ULONGLONG offset, ULONG length, ULONG* read) {
  if (!mountMode_) return S_FALSE;
  if (read) *read = 0;
  if (length == 0) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (!isOpen_) return E_FAIL;
  // The whole read holds the lock: the drive reads from several threads, and a handler is not
  // asked for properties while it decodes.
  EnterCriticalSection(&lock_);
  HRESULT hr = jx::Guarded([&] {
    ULONGLONG size = 0;
    HRESULT result = ItemSize(index, &size);
    if (result == S_OK && offset < size) {
      if (length > size - offset) length = static_cast<ULONG>(size - offset);
      result = store_.Read(index, offset, buffer, length);
      if (result == S_OK && read) *read = length;
    } else if (result == S_OK && size == 0 && index < changes_.originalCount && CheckOf(index).state == ItemCheck::kBad) {
      result = kReadDataError;  // its data is lost: even its end is no good answer
    }
    return result;
  });
  LeaveCriticalSection(&lock_);
  return hr;
}

bool CQV7Z::ItemStored(ULONG index) const {
  if (indexTableBuilt_) return index < indexTable_.size() && (indexTable_[index].flags & ItemIndexEntry::kStored);
  return storedKnown_ && index < stored_.size() && stored_[index];
}

HRESULT CQV7Z::ReadSourceBytes(void* buffer, ULONGLONG offset, ULONG length, ULONG context) {
  if (length > 0 && !buffer) return E_INVALIDARG;
  if (length == 0) return S_OK;
  const ULONG index = context;
  if (index >= changes_.originalCount) {
    memset(buffer, 0, length);  // an added item's unwritten bytes
    return S_OK;
  }
  auto record = changes_.records.find(index);
  if (record != changes_.records.end()) {
    // Past where the item was cut while mounted, the old bytes are gone; past the original end
    // (an item grown) there never were any.
    ULONGLONG limit = record->second.sourceEnd;
    ULONGLONG original = 0;
    if (OriginalSize(index, &original) == S_OK && original < limit) limit = original;
    if (ZeroPastSource(buffer, offset, &length, limit)) return S_OK;
  }
  // Without the reader (a mount not followed by BuildFastIndex) the index handler serves.
  if (kind_ == kKindZip && brisquelUsable_ && brisquel_) return BrisquelRead(index, static_cast<BYTE*>(buffer), offset, length);
  if (!isOpen_) return E_FAIL;
  const bool compressed = !ItemStored(index);
  if ((kind_ == kKindRar || kind_ == kKindZip) && compressed && (storedKnown_ || indexTableBuilt_)) {
    ULONGLONG size = 0;
    HRESULT hr = OriginalSize(index, &size);
    if (hr != S_OK) return hr;
    if (size <= kSmallItemMax) return ReadSmallItem(index, static_cast<BYTE*>(buffer), offset, length, size);
  }
  return ReadRange(index, static_cast<BYTE*>(buffer), offset, length, compressed);
}

HRESULT CQV7Z::Decode(ULONG index) {
  auto* callback = jx::NewObject<C7ZExtractBufCallback>(std::nothrow, host_.get(), static_cast<IQVModuleBase*>(this), &reader_);
  if (!callback) return E_OUTOFMEMORY;
  ++decodeCount;
  const uint32_t one = index;
  HRESULT hr = link_.Archive()->Extract(&one, 1, 0, callback);
  callback->Release();
  return hr;
}

HRESULT CQV7Z::ReadRange(ULONG index, BYTE* buffer, ULONGLONG offset, ULONG length, bool compressed) {
  const ULONGLONG end = offset + length;
  reader_.Point(index, offset, end, buffer, compressed);
  ULONG taken = 0;
  reader_.window.Take(buffer, offset, end, &taken);
  if (taken == length) return S_OK;
  reader_.Point(index, offset + taken, end, buffer + taken, compressed);
  HRESULT hr = Decode(index);
  if (reader_.Succeeded()) return S_OK;
  // Decoding ended before the range was full, or the handler reported damage first.
  reader_.window.Empty();
  return FAILED(hr) ? hr : kReadDataError;
}

HRESULT CQV7Z::ReadSmallItem(ULONG index, BYTE* buffer, ULONGLONG offset, ULONG length, ULONGLONG size) {
  if (offset >= size) return S_OK;
  ULONGLONG end = offset + length < size ? offset + length : size;
  ReadAheadWindow& window = reader_.window;
  // Whether the item was decoded is asked before anything could restart the window.
  bool held = reader_.index == index && reader_.ownWindowFlag && window.start == 0 && window.filled == size;
  if (!held) {
    reader_.Point(index, 0, 0, nullptr, true);
    reader_.ownWindowFlag = 1;
    // One byte more than the item, so the handler decodes to its end and checks it.
    HRESULT hr = window.Reserve(static_cast<ULONG>(size) + 1);
    if (hr != S_OK) return hr;
    hr = Decode(index);
    if (!reader_.Succeeded() || window.filled != size) {
      window.Empty();
      reader_.index = 0xFFFFFFFF;
      return FAILED(hr) ? hr : kReadDataError;
    }
  }
  memcpy(buffer, window.buffer + offset, static_cast<size_t>(end - offset));
  return S_OK;
}

}  // namespace NQV7Z
