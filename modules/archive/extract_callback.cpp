// Extract callbacks: items to the host (extract and test), and one item into the range reader
// for a random read.
#include "qv7z.h"

namespace NQV7Z {

// ---- To the host ------------------------------------------------------------------------------

HRESULT C7ZOutStream::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out, {{&sz::IID_ISequentialOutStream, static_cast<sz::ISequentialOutStream*>(this)}}, jx::kCallbackAnswers);
}

// Each chunk the decoder hands over is passed on to the host's WriteData. The decoder is told the
// whole chunk was taken whenever the chunk is dropped (after a stop, or with no extract host).
// Otherwise it sees the host's own count and result.
HRESULT C7ZOutStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  // Once the host stopped, what the decoder still hands over is taken and dropped: a decoder
  // whose other threads still run must not see its output fail (the library's multi-threaded
  // LZMA2 decoder crashes on that); it is stopped through its progress instead.
  if (stopped && stopped->load()) {
    if (processed) *processed = size;
    return S_OK;
  }
  ComPtr<IQVArchiveExtractCallback> extract;
  // A host without the extract interface still lets decoding run. Its chunks count as fully taken,
  // so the decoder never sees a short write.
  if (QueryAs(host.get(), IID_IQVArchiveExtractCallback, extract.put()) != S_OK) {
    if (processed) *processed = size;
    return S_OK;
  }
  ULONG done = 0;
  HRESULT hr = extract->WriteData(data, size, &done);
  // The host's E_ABORT becomes the stop flag shared with C7ZExtractCallback, and the write reports
  // success. The next SetCompleted, GetStream or SetOperationResult then returns E_ABORT and halts
  // the decoder.
  if (hr == E_ABORT && stopped) {
    stopped->store(true);
    if (processed) *processed = size;
    return S_OK;
  }
  if (processed) *processed = done;
  return hr;
}

// The caller keeps its own reference to host: one is added here, and host_ adopts it through
// Attach.
C7ZExtractCallback::C7ZExtractCallback(IUnknown* host, IUnknown* source, ULONG progressFlag)
    : source_(source), progressFlag_(progressFlag) {
  if (host) host->AddRef();
  host_ = ComPtr<IUnknown>::Attach(host);
}

HRESULT C7ZExtractCallback::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&sz::IID_IArchiveExtractCallback, static_cast<sz::IArchiveExtractCallback*>(this)},
       {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)}},
      jx::kCallbackAnswers);
}

HRESULT C7ZExtractCallback::SetTotal(uint64_t total) {
  ComPtr<IQVArchiveBaseCallback> base;
  if (QueryAs(host_.get(), IID_IQVArchiveBaseCallback, base.put()) != S_OK) return S_OK;
  return base->SetTotal(total);
}

// Cumulative progress is turned into byte deltas sent to the host as data-less WriteData calls.
// For example, completed 100 then 250 sends 100 and then 150. A repeat of 250 sends nothing, and 0
// resets the base for a new pass.
HRESULT C7ZExtractCallback::SetCompleted(const uint64_t* completed) {
  // The stop check comes before the progressFlag_ test, so the decoder is halted through its
  // progress even when no progress is relayed.
  if (stopped_->load()) return E_ABORT;
  if (!progressFlag_ || !completed) return S_OK;
  if (*completed == 0) {
    lastCompleted_ = 0;
    return S_OK;
  }
  if (*completed <= lastCompleted_) return S_OK;
  ULONGLONG delta = *completed - lastCompleted_;
  lastCompleted_ = *completed;
  ComPtr<IQVArchiveExtractCallback> extract;
  if (QueryAs(host_.get(), IID_IQVArchiveExtractCallback, extract.put()) != S_OK) return S_OK;
  return extract->WriteData(nullptr, static_cast<ULONG>(delta), nullptr);
}

HRESULT C7ZExtractCallback::GetStream(uint32_t index, sz::ISequentialOutStream** stream, int32_t askExtractMode) {
  *stream = nullptr;
  // The stream handed out for the previous item is let go before the next item is prepared.
  current_.reset();
  if (stopped_->load()) return E_ABORT;
  auto* out = jx::NewObject<C7ZOutStream>(std::nothrow);
  if (!out) return E_OUTOFMEMORY;
  ComPtr<C7ZOutStream> hold = ComPtr<C7ZOutStream>::Attach(out);
  ComPtr<IQVArchiveExtractCallback> extract;
  if (QueryAs(host_.get(), IID_IQVArchiveExtractCallback, extract.put()) == S_OK) {
    HRESULT r = extract->PrepareItem(index, askExtractMode);
    // S_FALSE from PrepareItem means the host skips this item: success is returned with *stream
    // still null.
    if (r == S_FALSE) return S_OK;
    if (r != S_OK) return r;
  }
  // Only kExtract items get a stream; test and skip modes succeed with none, once the host has
  // prepared the item.
  if (askExtractMode != sz::extract::kExtract) return S_OK;
  out->host = host_;
  out->stopped = stopped_;
  // current_ keeps a second reference beside the decoder's until the next GetStream or
  // SetOperationResult.
  current_ = hold;
  *stream = hold.detach();
  return S_OK;
}

// The archive's per-item result is passed to the host as SetError, unless a stop came first.
HRESULT C7ZExtractCallback::SetOperationResult(int32_t result) {
  current_.reset();
  // The host already closed the stopped item as broken off; it is no result of the archive's.
  if (stopped_->load()) return E_ABORT;
  ComPtr<IQVArchiveBaseCallback> base;
  if (QueryAs(host_.get(), IID_IQVArchiveBaseCallback, base.put()) != S_OK) return S_OK;
  return base->SetError(result);
}

// The password comes from the host, which is given source_ as the module asking.
HRESULT C7ZExtractCallback::CryptoGetTextPassword(BSTR* password) {
  return AskHostPassword(host_.get(), source_, password);
}

// ---- Into the range reader ------------------------------------------------------------------

HRESULT C7ZOutBufStream::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out, {{&sz::IID_ISequentialOutStream, static_cast<sz::ISequentialOutStream*>(this)}}, jx::kCallbackAnswers);
}

// Every byte counts as taken; the reader's Receive alone decides whether the write fails.
HRESULT C7ZOutBufStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = size;
  return reader_->Receive(data, size);
}

C7ZExtractBufCallback::C7ZExtractBufCallback(IUnknown* host, IUnknown* source, CItemRangeReader* reader)
    : source_(source), reader_(reader) {
  if (host) host->AddRef();
  host_ = ComPtr<IUnknown>::Attach(host);
}

HRESULT C7ZExtractBufCallback::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&sz::IID_IArchiveExtractCallback, static_cast<sz::IArchiveExtractCallback*>(this)},
       {&sz::IID_IExpandExtractCallback, static_cast<sz::IExpandExtractCallback*>(this)},
       {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)}},
      jx::kCallbackAnswers);
}

// The index and mode are ignored: every item asked for goes into the same reader, whose position
// restarts at 0.
HRESULT C7ZExtractBufCallback::GetStream(uint32_t, sz::ISequentialOutStream** stream, int32_t) {
  *stream = nullptr;
  current_.reset();
  auto* out = jx::NewObject<C7ZOutBufStream>(std::nothrow, reader_);
  if (!out) return E_OUTOFMEMORY;
  reader_->position = 0;
  current_ = ComPtr<C7ZOutBufStream>::Attach(out);
  // One reference stays in current_; this added one is the caller's.
  out->AddRef();
  *stream = out;
  return S_OK;
}

// Success is always returned. The item's result is stored in the reader for its owner to inspect
// after Extract.
HRESULT C7ZExtractBufCallback::SetOperationResult(int32_t result) {
  current_.reset();
  reader_->SetOperationResult(result);
  return S_OK;
}

HRESULT C7ZExtractBufCallback::CryptoGetTextPassword(BSTR* password) {
  return AskHostPassword(host_.get(), source_, password);
}

// This reports the reader's position, which GetStream sets to 0 for each item.
HRESULT C7ZExtractBufCallback::GetDeliveredSize(uint64_t* size) {
  if (size) *size = reader_->position;
  return S_OK;
}

HRESULT C7ZExtractBufCallback::SetDeliverFlag(uint32_t value) {
  reader_->deliverFlag = value;
  return S_OK;
}

uint64_t C7ZExtractBufCallback::GetRangeStart() { return reader_->RangeStart(); }

HRESULT C7ZExtractBufCallback::PrepareWindow(uint64_t unitStart, uint64_t unitEnd) {
  // A reader that owns its window prepares it itself; otherwise the window gets the unit's range.
  if (reader_->ownWindowFlag) return S_OK;
  return reader_->window.PrepareUnit(unitStart, unitEnd);
}

}  // namespace NQV7Z
