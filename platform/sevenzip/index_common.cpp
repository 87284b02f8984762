/*
 * Helpers shared by the index handlers, in three groups. ReadAt and Copy read the archive by
 * position; Copy is built on ReadAt and WriteAll. WriteAll and Skip feed an extraction stream,
 * Skip through writes that carry no data. ServeRange runs one item's GetStream, PrepareOperation,
 * produce and SetOperationResult steps on an extract callback. ArchiveIdentity joins StreamSize
 * with the path and modification time that the open callback's volume interface reports.
 */
#include "index_common.h"

#include <win/string.h>

#include <algorithm>

namespace sevenzip::standin::index {

win::ComPtr<IExpandExtractCallback> RangeOf(IArchiveExtractCallback* cb) {
  win::ComPtr<IExpandExtractCallback> range;
  // A null callback, or one that does not answer S_OK, gives a null result, so callers fall back
  // to plain extraction.
  if (cb && cb->QueryInterface(IID_IExpandExtractCallback, range.put_void()) != win::S_OK) range.reset();
  return range;
}

HRESULT Skip(ISequentialOutStream* out, uint64_t bytes) {
  while (bytes > 0) {
    // Steps are capped at the largest uint32 count: 5 GiB goes out as 4294967295 then 1073741825
    // bytes, each step taken as fully announced.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
    uint32_t done = 0;
    HRESULT hr = out->Write(nullptr, n, &done);
    if (hr != win::S_OK) return hr;
    bytes -= n;
  }
  return win::S_OK;
}

HRESULT WriteAll(ISequentialOutStream* out, const uint8_t* data, size_t size) {
  while (size > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, 1u << 20));
    uint32_t done = 0;
    HRESULT hr = out->Write(data, n, &done);
    if (hr != win::S_OK) return hr;
    // A write of 0 bytes would loop forever and one above n would run past the buffer, so both
    // fail; short writes continue from 'done'.
    if (done == 0 || done > n) return win::E_FAIL;
    data += done;
    size -= done;
  }
  return win::S_OK;
}

HRESULT ReadAt(IInStream* in, uint64_t offset, void* data, size_t size) {
  // Seek takes a signed offset, so a larger one counts as past the end and gives S_FALSE, as a
  // short file does.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return win::S_FALSE;
  HRESULT hr = in->Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET, nullptr);
  // A non-failure code other than S_OK becomes E_FAIL, so S_FALSE keeps meaning only that the file
  // ended.
  if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
    uint32_t got = 0;
    hr = in->Read(p, n, &got);
    if (hr != win::S_OK) return win::FAILED(hr) ? hr : win::E_FAIL;
    if (got == 0) return win::S_FALSE;
    p += got;
    size -= got;
  }
  return win::S_OK;
}

HRESULT Copy(IInStream* in, uint64_t offset, uint64_t size, ISequentialOutStream* out, std::vector<uint8_t>* buf) {
  HRESULT hr = win::S_OK;
  // Stops at the first result other than S_OK, including ReadAt's S_FALSE; 2.5 MiB goes as 1, 1
  // and 0.5 MiB through the reused buffer.
  for (uint64_t at = 0; hr == win::S_OK && at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, 1u << 20));
    buf->resize(n);
    hr = ReadAt(in, offset + at, buf->data(), n);
    if (hr == win::S_OK) hr = WriteAll(out, buf->data(), n);
    at += n;
  }
  return hr;
}

HRESULT ServeRange(IArchiveExtractCallback* cb, uint32_t index, bool inside, int32_t damaged,
                   const std::function<HRESULT(ISequentialOutStream*)>& produce) {
  win::ComPtr<ISequentialOutStream> out;
  HRESULT hr = cb->GetStream(index, out.put(), extract::kExtract);
  // A failure here or in PrepareOperation returns without SetOperationResult.
  if (hr != win::S_OK) return hr;
  hr = cb->PrepareOperation(extract::kExtract);
  if (hr != win::S_OK) return hr;
  int32_t result = extract::kOK;
  // With no stream (the caller skips the item) or a range past its end, nothing is written and the
  // result stays kOK.
  if (out && inside) {
    hr = produce(out.get());
    if (hr == expand_code::kStopDecoding) hr = win::S_OK;
    else if (hr == win::S_FALSE) result = damaged;
    // A failure from 'produce' returns before any result is reported.
    if (win::FAILED(hr)) return hr;
  }
  out.reset();
  return cb->SetOperationResult(result);
}

archive_index::Identity ArchiveIdentity(IInStream* stream, IArchiveOpenCallback* cb) {
  archive_index::Identity id;
  id.size = StreamSize(stream);
  win::ComPtr<IArchiveOpenVolumeCallback> volume;
  // Without a volume callback only the size is known and the path stays empty.
  if (!cb || cb->QueryInterface(IID_IArchiveOpenVolumeCallback, volume.put_void()) != win::S_OK || !volume) return id;
  PROPVARIANT v;
  win::PropVariantInit(&v);
  // Path is tried first; Name is used only when Path yields nothing.
  for (PROPID name : {kpid::Path, kpid::Name}) {
    if (volume->GetProperty(name, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
      id.archive = win::Utf16ToUtf8(v.bstrVal);
    win::PropVariantClear(&v);
    if (!id.archive.empty()) break;
  }
  if (volume->GetProperty(kpid::MTime, &v) == win::S_OK && v.vt == win::VT_FILETIME)
    id.mtime = static_cast<uint64_t>(v.filetime.dwHighDateTime) << 32 | v.filetime.dwLowDateTime;
  win::PropVariantClear(&v);
  return id;
}

uint64_t StreamSize(IInStream* in) {
  uint64_t end = 0;
  // Moves the stream's position to its end; ReadAt seeks again before reading.
  if (in->Seek(0, STREAM_SEEK_END, &end) != win::S_OK) return 0;
  return end;
}

}  // namespace sevenzip::standin::index
