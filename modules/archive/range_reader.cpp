// The read-ahead window and the item range reader of random reads.
#include "qv7z.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace NQV7Z {

// ---- Read-ahead window ----------------------------------------------------------------------

void ReadAheadWindow::Free() {
  // Besides releasing the buffer, Free sets every size to zero and start to 0. After this, Take
  // finds nothing to serve and Store has no room.
  free(buffer);
  buffer = nullptr;
  length = capacity = filled = 0;
  start = 0;
}

HRESULT ReadAheadWindow::PrepareForKind(ULONG archiveKind) {
  kind = archiveKind;
  // Free runs before the kind check, so a Quz or WIM window starts with no buffer at all; Store
  // allocates one the size of the first block it keeps. Every other kind gets a kWindowSize buffer
  // whose length equals its capacity.
  Free();
  if (kind == kKindQuz || kind == kKindWim) return S_OK;
  buffer = static_cast<BYTE*>(malloc(kWindowSize));
  if (!buffer) return E_OUTOFMEMORY;
  length = capacity = kWindowSize;
  return S_OK;
}

HRESULT ReadAheadWindow::Reserve(ULONG bytes) {
  // The buffer grows only when bytes exceeds capacity, and the old contents are dropped, not
  // copied. On every success the window is left empty at item offset 0 with length bytes, so Store
  // fills it from the item's first byte.
  if (bytes > capacity) {
    free(buffer);
    buffer = static_cast<BYTE*>(malloc(bytes));
    if (!buffer) {
      capacity = length = filled = 0;
      return E_OUTOFMEMORY;
    }
    capacity = bytes;
  }
  length = bytes;
  filled = 0;
  start = 0;
  return S_OK;
}

HRESULT ReadAheadWindow::Take(BYTE* destination, ULONGLONG from, ULONGLONG to, ULONG* taken) {
  *taken = 0;
  // Take serves a request only when from lies in [start, start+filled). Example: start 100, filled
  // 50 and a request for 120..200 copy 30 bytes. The request is short, so the window restarts
  // empty at 200, and only the bytes a later decode hands over from there on are stored.
  if (buffer && filled > 0 && start <= from && from < start + filled) {
    ULONGLONG n = std::min<ULONGLONG>(start + filled - from, to - from);
    memcpy(destination, buffer + (from - start), static_cast<size_t>(n));
    *taken = static_cast<ULONG>(n);
    if (n == to - from) return S_OK;
  }
  start = to;
  filled = 0;
  return S_OK;
}

HRESULT ReadAheadWindow::Store(const void* data, ULONG n, ULONGLONG position) {
  if (kind != kKindQuz && kind != kKindWim) {
    // Store takes only bytes that continue the window exactly. A gap, a full window or a block
    // that reaches length stops the decode. Example: length 4096, filled 4000 and n 96 copy all 96
    // bytes, but 4096 is not below length, so it returns kStopDecoding.
    if (filled >= length || position != start + filled) return kStopDecoding;
    if (filled + n < length) {
      memcpy(buffer + filled, data, n);
      filled += n;
      return S_OK;
    }
    memcpy(buffer + filled, data, length - filled);
    filled = length;
    return kStopDecoding;
  }
  // Quz and WIM keep the one decoded block that follows the range.
  if (position != start) return kStopDecoding;
  // Here the block replaces the window's contents whole, and the buffer grows to fit it when
  // needed.
  if (capacity < n) {
    free(buffer);
    buffer = static_cast<BYTE*>(malloc(n));
    if (!buffer) {
      capacity = length = filled = 0;
      return E_OUTOFMEMORY;
    }
    capacity = n;
  }
  memcpy(buffer, data, n);
  filled = length = n;
  return kStopDecoding;
}

HRESULT ReadAheadWindow::PrepareUnit(ULONGLONG unitStart, ULONGLONG unitEnd) {
  // Only RAR and ZIP adjust the window per unit. A unit that begins after start gets length 0, so
  // Store stops at its first byte. A unit that ends at or before start gets the normal window
  // length. A unit that straddles start gets a zeroed window covering start to the unit's end,
  // capped at kWindowUnitMax.
  if (kind != kKindRar && kind != kKindZip) return S_OK;
  filled = 0;
  if (unitStart > start) {
    length = 0;
    return S_OK;
  }
  if (unitEnd <= start) {
    length = std::min<ULONG>(kWindowSize, capacity);
    return S_OK;
  }
  ULONG n = std::min<ULONG>(static_cast<ULONG>(unitEnd - start), kWindowUnitMax);
  if (n > capacity) {
    free(buffer);
    buffer = static_cast<BYTE*>(malloc(n));
    if (!buffer) {
      capacity = length = 0;
      return E_OUTOFMEMORY;
    }
    capacity = n;
  }
  memset(buffer, 0, n);
  length = n;
  return S_OK;
}

// ---- Item range reader ---------------------------------------------------------------------

void CItemRangeReader::Point(ULONG item, ULONGLONG start, ULONGLONG end, BYTE* destination, bool enabled) {
  // Switching items drops the window's bytes. A repeat of the same item keeps them, so Take can
  // serve the next read from data already decoded past this one.
  if (item != index) {
    window.Empty();
    if (ownWindowFlag) {
      // The window was sized for a small item; back to the read-ahead size.
      ownWindowFlag = 0;
      window.length = std::min<ULONG>(kWindowSize, window.capacity);
    }
  }
  index = item;
  start_ = start;
  end_ = end;
  destination_ = destination;
  windowEnabled = enabled ? 1 : 0;
  copied_ = 0;
  stopped_ = false;
  result_ = 0;
}

void CItemRangeReader::SetOperationResult(int32_t result) {
  // Errors reported after Receive asked to stop are ignored, because kStopDecoding is how a range
  // read cuts the decode short.
  if (result != sz::extract::kOK && !stopped_) result_ = result;
}

HRESULT CItemRangeReader::Receive(const void* data, ULONG n) {
  const BYTE* p = static_cast<const BYTE*>(data);
  if (toHost) {
    position += n;
    // A host that shows no progress still gets its index built.
    ComPtr<IQVArchiveExtractCallback> extract;
    if (QueryAs(host.get(), IID_IQVArchiveExtractCallback, extract.put()) != S_OK) return S_OK;
    ULONG done = 0;
    return extract->WriteData(data, n, &done);
  }
  if (!deliverFlag) return S_OK;
  const ULONGLONG at = position;
  const ULONGLONG blockEnd = at + n;
  if (blockEnd <= start_) {
    position = blockEnd;
    return S_OK;
  }
  // Example: start_ 1000, end_ 1500 and a 400-byte block at 900 give from 1000 and to 1300. That
  // copies 300 bytes from p+100 into destination_+0.
  const ULONGLONG from = std::max(at, start_);
  const ULONGLONG to = std::min(blockEnd, end_);
  if (from < to) {
    // Bytes a handler skipped come without data; they can never be part of the range.
    if (!p) return E_POINTER;
    memcpy(destination_ + (from - start_), p + (from - at), static_cast<size_t>(to - from));
    copied_ += to - from;
  }
  HRESULT hr = S_OK;
  // Bytes past end_ go to the window when it is enabled and data was given. Otherwise the decode
  // is told to stop.
  if (blockEnd > end_) {
    const ULONGLONG tail = std::max(at, end_);
    if (windowEnabled && p)
      hr = window.Store(p + (tail - at), static_cast<ULONG>(blockEnd - tail), tail);
    else
      hr = kStopDecoding;
  }
  position = blockEnd;
  if (hr == kStopDecoding) stopped_ = true;
  return hr;
}

}  // namespace NQV7Z
