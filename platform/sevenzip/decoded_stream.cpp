// The decoded content of a single-stream format (gz, bz2, xz, ...) as a seekable stream.
//
// Debian's handlers push decoded bytes into an output stream; readers of an inner archive
// pull and seek. A producer thread runs the handler's Extract into a bounded queue; Read
// takes from it and keeps the last bytes read in a history window, which absorbs the short
// backward seeks of archive readers. A seek before the window stops the producer and decodes
// again from the start; a seek to the end decodes through once to learn the size. Memory is
// the queue plus the window, whatever the size of the content.
#include "forwarding_handler.h"

#include <jxobject.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace sevenzip::standin {

namespace {

constexpr size_t kQueueLimit = 4u << 20;
constexpr size_t kHistorySize = 4u << 20;

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// What the producer thread and the reader share.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> chunks;
  size_t frontUsed = 0;
  size_t queued = 0;
  bool done = false;
  bool cancel = false;
  bool failed = false;
};

class PipeWriter final : public ISequentialOutStream, public jx::ObjectBase {
 public:
  explicit PipeWriter(Pipe* pipe) : pipe_(pipe) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out, {{&IID_ISequentialOutStream, static_cast<ISequentialOutStream*>(this)}}, jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (size == 0) return win::S_OK;
    std::vector<uint8_t> chunk;
    try {
      chunk.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } catch (...) {
      return win::E_OUTOFMEMORY;
    }
    std::unique_lock lock(pipe_->mutex);
    pipe_->changed.wait(lock, [&] { return pipe_->cancel || pipe_->queued < kQueueLimit; });
    if (pipe_->cancel) return win::E_ABORT;
    pipe_->queued += size;
    pipe_->chunks.push_back(std::move(chunk));
    pipe_->changed.notify_all();
    if (processed) *processed = size;
    return win::S_OK;
  }

 private:
  Pipe* pipe_;
};

class PipeExtractCallback final : public IArchiveExtractCallback, public jx::ObjectBase {
 public:
  explicit PipeExtractCallback(Pipe* pipe) : pipe_(pipe) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out, {{&IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this)}}, jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return Cancelled() ? win::E_ABORT : win::S_OK; }
  HRESULT GetStream(uint32_t, ISequentialOutStream** stream, int32_t mode) override {
    *stream = nullptr;
    if (mode != extract::kExtract) return win::S_OK;
    auto* w = jx::NewObject<PipeWriter>(std::nothrow, pipe_);
    if (!w) return win::E_OUTOFMEMORY;
    *stream = w;
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t result) override {
    // Bytes after the end of the stream (junk a writer or a transfer left): every byte of the
    // content was delivered; the handler reports the tail as the archive's warning.
    if (result != extract::kOK && result != extract::kDataAfterEnd) {
      std::lock_guard lock(pipe_->mutex);
      pipe_->failed = true;
    }
    return win::S_OK;
  }

 private:
  bool Cancelled() {
    std::lock_guard lock(pipe_->mutex);
    return pipe_->cancel;
  }
  Pipe* pipe_;
};

class DecodedStream final : public IInStream, public IStreamGetSize, public jx::ObjectBase {
 public:
  // 'live', when given, points to this stream while it lives (its handler's).
  DecodedStream(IInArchive* archive, uint32_t index, DecodedStream** live = nullptr) : index_(index), live_(live) {
    archive_ = Ref(archive);
    history_.resize(kHistorySize);
    if (live_) *live_ = this;
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IInStream, static_cast<IInStream*>(this)},
                                        {&IID_ISequentialInStream, static_cast<IInStream*>(this)},
                                        {&IID_IStreamGetSize, static_cast<IStreamGetSize*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (size == 0) return win::S_OK;
    if (!data) return win::E_INVALIDARG;
    uint64_t histLen = std::min<uint64_t>(decoded_, kHistorySize);
    if (pos_ < decoded_) {
      if (pos_ >= decoded_ - histLen) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, decoded_ - pos_));
        CopyFromHistory(pos_, static_cast<uint8_t*>(data), n);
        pos_ += n;
        if (processed) *processed = n;
        return win::S_OK;
      }
      Restart();
    }
    while (decoded_ < pos_) {
      uint8_t skip[65536];
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof skip, pos_ - decoded_));
      size_t got = 0;
      HRESULT hr = Take(skip, want, &got);
      if (hr != win::S_OK) return hr;
      if (got == 0) return win::S_OK;  // past the end: nothing to read
    }
    size_t got = 0;
    HRESULT hr = Take(static_cast<uint8_t*>(data), size, &got);
    pos_ += got;
    if (processed) *processed = static_cast<uint32_t>(got);
    return hr;
  }

  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
      case STREAM_SEEK_END: {
        uint64_t size = 0;
        HRESULT hr = GetSize(&size);
        if (hr != win::S_OK) return hr;
        base = static_cast<int64_t>(size);
        break;
      }
      default: return win::STG_E_INVALIDFUNCTION;
    }
    if (base + offset < 0) return win::E_INVALIDARG;
    pos_ = static_cast<uint64_t>(base + offset);
    if (newPosition) *newPosition = pos_;
    return win::S_OK;
  }

  // Lets the decoding under way run to the end of its stream and waits for it: what the handler
  // finds there is its to tell. The reader's position is kept.
  void Finish() {
    if (!started_) return;
    const uint64_t keep = pos_;
    if (pos_ < decoded_) pos_ = decoded_;
    uint8_t skip[65536];
    size_t got = 0;
    while (Take(skip, sizeof skip, &got) == win::S_OK && got > 0) {
    }
    pos_ = keep;
    std::unique_lock lock(pipe_->mutex);
    pipe_->changed.wait(lock, [&] { return pipe_->done; });
  }

  HRESULT GetSize(uint64_t* size) override {
    if (!size) return win::E_INVALIDARG;
    if (!sizeKnown_) {
      // Decode through once; the reader's position is kept.
      uint64_t keep = pos_;
      if (pos_ < decoded_) pos_ = decoded_;
      uint8_t skip[65536];
      for (;;) {
        size_t got = 0;
        HRESULT hr = Take(skip, sizeof skip, &got);
        if (hr != win::S_OK) {
          pos_ = keep;
          return hr;
        }
        if (got == 0) break;
      }
      pos_ = keep;
    }
    *size = size_;
    return win::S_OK;
  }

 private:
  ~DecodedStream() {
    if (live_ && *live_ == this) *live_ = nullptr;
    Stop();
  }

  void CopyFromHistory(uint64_t at, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = history_[(at + i) % kHistorySize];
  }
  void AddToHistory(const uint8_t* in, size_t n) {
    for (size_t i = 0; i < n;) {
      size_t slot = static_cast<size_t>((decoded_ + i) % kHistorySize);
      size_t run = std::min(n - i, kHistorySize - slot);
      memcpy(&history_[slot], in + i, run);
      i += run;
    }
  }

  void Start() {
    pipe_ = std::make_unique<Pipe>();
    Pipe* pipe = pipe_.get();
    IInArchive* archive = archive_.get();
    uint32_t index = index_;
    thread_ = std::thread([pipe, archive, index] {
      auto* cb = jx::NewObject<PipeExtractCallback>(std::nothrow, pipe);
      HRESULT hr = cb ? archive->Extract(&index, 1, 0, cb) : win::E_OUTOFMEMORY;
      if (cb) cb->Release();
      std::lock_guard lock(pipe->mutex);
      if (hr != win::S_OK && !pipe->cancel) pipe->failed = true;
      pipe->done = true;
      pipe->changed.notify_all();
    });
    started_ = true;
  }

  void Stop() {
    if (!started_) return;
    {
      std::lock_guard lock(pipe_->mutex);
      pipe_->cancel = true;
      pipe_->changed.notify_all();
    }
    thread_.join();
    pipe_.reset();
    started_ = false;
  }

  void Restart() {
    Stop();
    decoded_ = 0;
  }

  // Up to 'max' next decoded bytes into 'out' (added to the history); 0 at the end.
  HRESULT Take(uint8_t* out, size_t max, size_t* got) {
    *got = 0;
    if (sizeKnown_ && decoded_ >= size_) return win::S_OK;
    if (!started_) Start();
    std::unique_lock lock(pipe_->mutex);
    pipe_->changed.wait(lock, [&] { return !pipe_->chunks.empty() || pipe_->done; });
    if (pipe_->chunks.empty()) {
      if (pipe_->failed) return win::HRESULT_FROM_WIN32(win::ERROR_CRC);
      size_ = decoded_;
      sizeKnown_ = true;
      return win::S_OK;
    }
    auto& front = pipe_->chunks.front();
    size_t n = std::min(max, front.size() - pipe_->frontUsed);
    memcpy(out, front.data() + pipe_->frontUsed, n);
    pipe_->frontUsed += n;
    pipe_->queued -= n;
    if (pipe_->frontUsed == front.size()) {
      pipe_->chunks.pop_front();
      pipe_->frontUsed = 0;
    }
    pipe_->changed.notify_all();
    lock.unlock();
    AddToHistory(out, n);
    decoded_ += n;
    *got = n;
    return win::S_OK;
  }

  win::ComPtr<IInArchive> archive_;
  uint32_t index_;
  std::vector<uint8_t> history_;
  std::unique_ptr<Pipe> pipe_;
  std::thread thread_;
  bool started_ = false;
  uint64_t decoded_ = 0;  // bytes taken from the decoder so far
  uint64_t pos_ = 0;
  uint64_t size_ = 0;
  bool sizeKnown_ = false;
  DecodedStream** live_;
};

class SingleStreamHandler final : public ForwardingHandler, public IInArchiveGetStream {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override { return ForwardingHandler::QueryInterface(iid, out); }
  win::ULONG AddRef() override { return ForwardingHandler::AddRef(); }
  win::ULONG Release() override { return ForwardingHandler::Release(); }

  HRESULT GetStream(uint32_t index, ISequentialInStream** stream) override {
    if (!stream) return win::E_POINTER;
    *stream = nullptr;
    uint32_t count = 0;
    if (inner_->GetNumberOfItems(&count) != win::S_OK || index >= count) return win::E_INVALIDARG;
    auto* s = jx::NewObject<DecodedStream>(std::nothrow, static_cast<IInArchive*>(this), index, &live_);
    *stream = s ? static_cast<IInStream*>(s) : nullptr;
    return *stream ? win::S_OK : win::E_OUTOFMEMORY;
  }

  // What the handler finds at the end of its stream (junk after it, an early end) it knows only
  // once it decoded there: a reader of the content stops at the end of what it needs (a tar's
  // end blocks), so the rest is decoded before the state is told.
  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) override {
    if (live_ && (id == kpid::ErrorFlags || id == kpid::WarningFlags || id == kpid::Error || id == kpid::Warning))
      live_->Finish();
    return inner_->GetArchiveProperty(id, value);
  }

 protected:
  HRESULT AnswerMore(REFIID iid, void** out) override {
    if (!Same(iid, IID_IInArchiveGetStream)) return win::E_NOINTERFACE;
    *out = static_cast<IInArchiveGetStream*>(this);
    AddRef();
    return win::S_OK;
  }

 private:
  DecodedStream* live_ = nullptr;  // the content stream handed out last, while it lives
};

}  // namespace

ISequentialInStream* CreateDecodedStream(IInArchive* archive, uint32_t index) {
  auto* s = jx::NewObject<DecodedStream>(std::nothrow, archive, index);
  return s ? static_cast<IInStream*>(s) : nullptr;
}

HRESULT CreateSingleStreamHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<SingleStreamHandler>(clsid, iid, out);
}

}  // namespace sevenzip::standin
