// Brisquel.dll: serves the stored and deflated items of a ZIP archive by their local header's
// position. Stored items are read in place; deflated ones through the index engine's
// checkpoints, built as reads first decode past them and kept in an index file once an item
// of 6 MiB or more has been decoded to its end. Random reads keep what they decode between two
// checkpoints in a bounded cache, so neighbouring reads do not decode it again.
#include <brisquel.h>

#include <archive_index/index.h>
#include <jxguard.h>
#include <jxobject.h>

#include <win/file.h>
#include <win/handle.h>
#include <win/path.h>
#include <win/string.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brisquel {

namespace {

namespace ai = archive_index;

constexpr ULONG kMaxStep = 1 << 20;  // the most one ReadAt hands out
// Decoded bytes kept ahead of a sequential reader, made in steps so that a read waits little.
constexpr uint64_t kAheadBytes = 4 << 20;
constexpr size_t kAheadStep = 256 << 10;
// Kept behind the reader too: the kernel's read-ahead requests may arrive out of order.
constexpr uint64_t kBehindBytes = 1 << 20;
// Blocks done with, kept for the next steps: a fresh block costs page faults and zeroing,
// a quarter of a sequential read's time.
constexpr size_t kSpareBlocks = 8;
constexpr uint64_t kNoItem = ~0ULL;
// Decoded bytes of random reads kept per reader (one per mounted archive).
constexpr size_t kSpanBudget = 16 << 20;
// Decoded bytes kept before a random read: copying the whole unit up to it would cost each read
// more than the neighbours gain.
constexpr uint64_t kKeepBefore = 256 << 10;
// Room of one span: a unit is about 1 MiB and a deflate block. Spans of one size pass their
// memory on to the next (page faults are dear, in a virtual machine above all).
constexpr size_t kSpanRoom = 5 << 18;

// Decoded bytes of deflated items between two checkpoints: for each unit, the bytes that reads
// of it decoded, from a little before the first one up to where the last one ended. Least
// recently used units go first.
class SpanCache {
 public:
  struct Span {
    uint64_t start = 0, limit = 0;  // the unit
    uint64_t lo = 0;                // its first byte held
    std::vector<uint8_t> bytes;
    uint64_t used = 0;
    uint64_t end() const { return lo + bytes.size(); }
  };

  // The unit's span, made (and room made for it) when missing; null when it cannot fit.
  Span* Get(uint64_t item, uint64_t start, uint64_t limit) {
    const Key key{item, start};
    auto it = spans_.find(key);
    if (it != spans_.end() && it->second.limit == limit) {
      it->second.used = ++clock_;
      return &it->second;
    }
    if (it != spans_.end()) Drop(it);
    if (limit <= start || limit - start > kSpanBudget / 4) return nullptr;
    const size_t room = std::max(static_cast<size_t>(limit - start), kSpanRoom);
    std::vector<uint8_t> spare;
    while (bytes_ + room > kSpanBudget && !spans_.empty()) {
      auto victim = std::min_element(spans_.begin(), spans_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      bytes_ -= victim->second.bytes.capacity();
      if (victim->second.bytes.capacity() > spare.capacity()) spare = std::move(victim->second.bytes);
      spans_.erase(victim);
    }
    Span& span = spans_[key];
    span.start = span.lo = start;
    span.limit = limit;
    span.used = ++clock_;
    span.bytes = std::move(spare);
    span.bytes.clear();
    try {
      span.bytes.reserve(room);
    } catch (const std::bad_alloc&) {
      spans_.erase(key);
      return nullptr;
    }
    bytes_ += span.bytes.capacity();
    return &span;
  }
  void Clear() {
    spans_.clear();
    bytes_ = 0;
  }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  void Drop(std::map<Key, Span>::iterator it) {
    bytes_ -= it->second.bytes.capacity();
    spans_.erase(it);
  }
  std::map<Key, Span> spans_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
};

// The archive file through the layer's file handle.
class FileSource final : public ai::ByteSource {
 public:
  ~FileSource() override { Close(); }
  void Close() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    auto* p = static_cast<BYTE*>(buffer);
    while (n > 0) {
      DWORD want = n > 0x40000000 ? 0x40000000u : static_cast<DWORD>(n);
      DWORD got = 0;
      if (!ReadFile(file, p, want, &got, nullptr) || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
};

struct Item {
  ai::ZipEntry entry;
  uint64_t dataOffset = 0;
  bool located = false;
  std::unique_ptr<ai::DeflateItem> deflate;
};

class BrisquelReader final : public IBrisquelReader, public jx::ObjectBase {
 public:
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IBrisquelReader, static_cast<IBrisquelReader*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IBrisquelReader
  HRESULT Open(const WCHAR* archivePath) override;
  HRESULT ReadAt(ULONGLONG itemPosition, ULONG stored, ULONGLONG offset, const void** data, ULONG* length) override;

  ~BrisquelReader() override {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (helper_.joinable()) helper_.join();
    pool_.reset();  // paused decoders point at the items
  }

 private:
  // Bytes of a deflated item decoded past the last read of a sequential reader, by a helper
  // thread, while that read's answer travels back through the drive. The helper decodes a block
  // outside lock_ and hands it over under it, so a reader takes what is ready at once.
  struct Ahead {
    uint64_t item = kNoItem;  // local header position
    uint64_t start = 0;       // item offset of the first block
    uint64_t bytes = 0;
    uint64_t want = 0;        // decode up to here
    uint64_t generation = 0;  // bumped by each Reset: a block decoded before it is not handed over
    bool failed = false;      // the reader decodes by itself and meets the error
    std::deque<std::vector<uint8_t>> blocks;
    std::vector<std::vector<uint8_t>> spare;
    uint64_t end() const { return start + bytes; }
    void Reset(uint64_t at, uint64_t to) {
      ++generation;
      item = at;
      start = to;
      bytes = want = 0;
      failed = false;
      while (!blocks.empty()) PopFront();
    }
    void PopFront() {
      if (spare.size() < kSpareBlocks) spare.push_back(std::move(blocks.front()));
      blocks.pop_front();
    }
    // A block of n bytes, a spare one when there is one (its old bytes are overwritten).
    std::vector<uint8_t> Block(size_t n) {
      std::vector<uint8_t> block;
      if (!spare.empty()) {
        block = std::move(spare.back());
        spare.pop_back();
      }
      block.resize(n);
      return block;
    }
  };

  HRESULT ReadLocked(std::unique_lock<std::mutex>& guard, ULONGLONG itemPosition, ULONGLONG offset,
                     const void** data, ULONG* length);
  size_t TakeAhead(uint64_t itemPosition, uint64_t offset, size_t want, uint8_t* out);
  size_t TakeAheadWaiting(std::unique_lock<std::mutex>& guard, uint64_t itemPosition, uint64_t offset, size_t want);
  bool Sequential(const Item& item, uint64_t offset, uint64_t end) const;
  bool NearReader(const Item& item, uint64_t offset) const;
  size_t FromSpans(Item& item, uint64_t from, size_t n, uint8_t* out, bool* failed);
  void NoteRead(const Item& item, uint64_t offset, uint64_t end, bool sequential);
  void Helper();

  // Lock order: reads_, lock_, decode_; the helper never holds two at once.
  // reads_: one read at a time (the answer lies in buffer_).
  std::mutex reads_;
  // lock_: the read-ahead's state, what the last read was, the span cache.
  std::mutex lock_;
  // decode_: the archive file's position, the decoders and the items' decoding state; items_
  // and each item's deflate pointer change only under lock_ and decode_ both.
  std::mutex decode_;
  std::condition_variable wake_;
  std::thread helper_;
  bool stop_ = false;
  Ahead ahead_;
  uint64_t lastItem_ = kNoItem, lastEnd_ = 0;
  FileSource source_;
  ai::Identity identity_;
  std::map<uint64_t, Item> items_;  // by local header position
  std::unique_ptr<ai::DecoderPool> pool_ = std::make_unique<ai::DecoderPool>();
  SpanCache spans_;
  std::vector<uint8_t> buffer_;
};

HRESULT BrisquelReader::Open(const WCHAR* archivePath) {
  std::lock_guard reads(reads_);
  std::lock_guard guard(lock_);
  // A block the helper is decoding ends first; it is not handed over (the reset below).
  std::lock_guard decode(decode_);
  if (!archivePath || !*archivePath) return E_INVALIDARG;
  ahead_.Reset(kNoItem, 0);
  lastItem_ = kNoItem;
  spans_.Clear();
  pool_ = std::make_unique<ai::DecoderPool>();
  items_.clear();
  source_.Close();
  WCHAR full[1024];
  DWORD n = GetFullPathNameW(archivePath, 1024, full, nullptr);
  std::u16string path = n > 0 && n < 1024 ? std::u16string(full, n) : std::u16string(archivePath);
  source_.file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source_.file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  LARGE_INTEGER size;
  FILETIME mtime{};
  if (!GetFileSizeEx(source_.file, &size) || !GetFileTime(source_.file, nullptr, nullptr, &mtime)) {
    source_.Close();
    return HRESULT_FROM_WIN32(GetLastError());
  }
  identity_.archive = win::Utf16ToUtf8(path);
  identity_.size = static_cast<uint64_t>(size.QuadPart);
  identity_.mtime = static_cast<uint64_t>(mtime.dwHighDateTime) << 32 | mtime.dwLowDateTime;
  std::vector<ai::ZipEntry> entries;
  if (!ai::ReadZipDirectory(source_, identity_.size, &entries)) {
    source_.Close();
    return E_FAIL;
  }
  for (auto& e : entries) {
    // Only what it can serve: stored or deflated, not encrypted.
    if (e.encrypted || (e.method != 0 && e.method != 8)) {
      items_.clear();
      source_.Close();
      return E_FAIL;
    }
    Item item;
    item.entry = std::move(e);
    items_[item.entry.localHeader] = std::move(item);
  }
  return S_OK;
}

HRESULT BrisquelReader::ReadAt(ULONGLONG itemPosition, ULONG, ULONGLONG offset, const void** data, ULONG* length) {
  if (!data || !length) return E_INVALIDARG;
  std::lock_guard reads(reads_);
  std::unique_lock guard(lock_);
  HRESULT hr = jx::Guarded([&] { return ReadLocked(guard, itemPosition, offset, data, length); });
  guard.unlock();
  wake_.notify_all();
  return hr;
}

size_t BrisquelReader::TakeAhead(uint64_t itemPosition, uint64_t offset, size_t want, uint8_t* out) {
  Ahead& a = ahead_;
  if (a.item != itemPosition) return 0;
  // What lies well before the read is done with.
  while (!a.blocks.empty() && a.start + a.blocks.front().size() + kBehindBytes <= offset) {
    a.start += a.blocks.front().size();
    a.bytes -= a.blocks.front().size();
    a.PopFront();
  }
  if (offset < a.start || offset >= a.end()) return 0;
  size_t filled = 0;
  uint64_t at = a.start;
  for (const auto& block : a.blocks) {
    if (filled == want) break;
    const uint64_t from = offset + filled;
    if (from < at + block.size()) {
      size_t take = std::min<size_t>(want - filled, static_cast<size_t>(at + block.size() - from));
      memcpy(out + filled, block.data() + (from - at), take);
      filled += take;
    }
    at += block.size();
  }
  return filled;
}

size_t BrisquelReader::TakeAheadWaiting(std::unique_lock<std::mutex>& guard, uint64_t itemPosition, uint64_t offset,
                                        size_t want) {
  size_t filled = 0;
  for (;;) {
    filled += TakeAhead(itemPosition, offset + filled, want - filled, buffer_.data() + filled);
    if (filled == want) return filled;
    // Bytes the helper is about to decode are waited for: decoding them here too would only
    // race it on the same stream.
    const Ahead& a = ahead_;
    const uint64_t at = offset + filled;
    if (!helper_.joinable() || a.item != itemPosition || a.failed || at < a.end() || at >= a.want) return filled;
    wake_.wait(guard);
  }
}

bool BrisquelReader::Sequential(const Item& item, uint64_t offset, uint64_t end) const {
  // A read inside what was decoded ahead, one that continues the previous read, or one from
  // the start.
  const uint64_t position = item.entry.localHeader;
  const bool inside = ahead_.item == position && offset >= ahead_.start && end <= ahead_.end();
  return item.entry.method == 8 && (inside || offset == 0 || (position == lastItem_ && offset == lastEnd_));
}

bool BrisquelReader::NearReader(const Item& item, uint64_t offset) const {
  // The kernel's read-ahead requests of a sequential reader may arrive out of order: they are
  // served as the reader's, from its paused decoder, not as random reads.
  return item.entry.localHeader == lastItem_ && offset + kBehindBytes >= lastEnd_ && offset <= lastEnd_ + kAheadBytes;
}

size_t BrisquelReader::FromSpans(Item& item, uint64_t from, size_t n, uint8_t* out, bool* failed) {
  size_t filled = 0;
  while (filled < n) {
    const uint64_t at = from + filled;
    uint64_t start = 0, limit = 0;
    if (!item.deflate->KnownUnit(at, &start, &limit)) break;
    SpanCache::Span* span = spans_.Get(item.entry.localHeader, start, limit);
    if (!span) break;
    const uint64_t need = std::min<uint64_t>(limit, from + n);
    if (at < span->lo || at > span->end() + kKeepBefore) {
      span->bytes.clear();
      span->lo = std::max(start, at > kKeepBefore ? at - kKeepBefore : 0);
    }
    if (span->end() < need) {
      // Decoding goes on from where the span ends (a paused decoder usually waits there).
      ai::Result r = item.deflate->Read(source_, *pool_, span->end(), [&](uint64_t p, const uint8_t* d, size_t k) {
        if (p != span->end()) return false;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(k, span->limit - span->end()));
        span->bytes.insert(span->bytes.end(), d, d + take);
        return span->end() < need;
      });
      if (span->end() < need) {
        // What was decoded before the damage stays for the reads that do not reach it.
        if (r != ai::Result::kStopped && r != ai::Result::kDone) *failed = true;
        break;
      }
    }
    const size_t take = static_cast<size_t>(need - at);
    memcpy(out + filled, span->bytes.data() + (at - span->lo), take);
    filled += take;
  }
  return filled;
}

void BrisquelReader::NoteRead(const Item& item, uint64_t offset, uint64_t end, bool sequential) {
  // Anything but a sequential read stops the read-ahead.
  const uint64_t position = item.entry.localHeader;
  const bool inside = ahead_.item == position && offset >= ahead_.start && end <= ahead_.end();
  lastItem_ = position;
  lastEnd_ = end;
  if (!sequential || end >= item.entry.size) {
    ahead_.Reset(kNoItem, 0);
    return;
  }
  if (!inside) ahead_.Reset(position, end);
  ahead_.want = std::max(ahead_.want, std::min<uint64_t>(item.entry.size, end + kAheadBytes));
  if (!helper_.joinable()) {
    try {
      helper_ = std::thread([this] { Helper(); });
    } catch (const std::system_error&) {
      ahead_.Reset(kNoItem, 0);  // reads decode by themselves
    }
  }
}

void BrisquelReader::Helper() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stop_ || (ahead_.item != kNoItem && !ahead_.failed && ahead_.end() < ahead_.want); });
    if (stop_) return;
    const uint64_t position = ahead_.item, from = ahead_.end(), generation = ahead_.generation;
    std::vector<uint8_t> block;
    try {
      block = ahead_.Block(static_cast<size_t>(std::min<uint64_t>(kAheadStep, ahead_.want - from)));
    } catch (const std::bad_alloc&) {
      ahead_.failed = true;
      wake_.notify_all();
      continue;
    }
    guard.unlock();
    size_t filled = 0;
    bool decoded = false;
    {
      std::lock_guard decode(decode_);
      auto it = items_.find(position);
      if (it != items_.end() && it->second.deflate) {
        HRESULT hr = jx::Guarded([&] {
          ai::Result r = it->second.deflate->Read(source_, *pool_, from, [&](uint64_t at, const uint8_t* p, size_t n) {
            if (at != from + filled) return false;
            size_t take = std::min(n, block.size() - filled);
            memcpy(block.data() + filled, p, take);
            filled += take;
            return filled < block.size();
          });
          return r == ai::Result::kStopped || r == ai::Result::kDone ? S_OK : E_FAIL;
        });
        decoded = hr == S_OK && filled == block.size();
      }
    }
    guard.lock();
    if (generation == ahead_.generation && decoded) {
      ahead_.bytes += block.size();
      ahead_.blocks.push_back(std::move(block));
    } else {
      if (generation == ahead_.generation) ahead_.failed = true;
      if (ahead_.spare.size() < kSpareBlocks) ahead_.spare.push_back(std::move(block));
    }
    wake_.notify_all();
  }
}

HRESULT BrisquelReader::ReadLocked(std::unique_lock<std::mutex>& guard, ULONGLONG itemPosition, ULONGLONG offset,
                                   const void** data, ULONG* length) {
  *data = nullptr;
  const ULONG wanted = *length;
  *length = 0;
  auto it = items_.find(itemPosition);
  if (it == items_.end() || source_.file == INVALID_HANDLE_VALUE) return E_FAIL;
  Item& item = it->second;
  const ai::ZipEntry& e = item.entry;
  if (offset >= e.size || wanted == 0) return S_FALSE;
  if (!item.located) {
    std::lock_guard decode(decode_);
    if (!ai::ZipDataOffset(source_, e, &item.dataOffset) || item.dataOffset + e.packSize > identity_.size)
      return E_FAIL;
    item.located = true;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>({wanted, kMaxStep, e.size - offset}));
  buffer_.resize(want);
  const size_t ready = TakeAheadWaiting(guard, itemPosition, offset, want);
  const bool sequential = Sequential(item, offset, offset + want);
  // The item's own method decides, whatever the caller believes.
  if (ready == want) {
    // decoded ahead
  } else if (e.method == 0) {
    if (e.packSize != e.size) return E_FAIL;
    std::lock_guard decode(decode_);
    if (!source_.ReadAt(item.dataOffset + offset, buffer_.data(), want)) return E_FAIL;
  } else {
    // Waits for at most the block the helper is decoding.
    std::lock_guard decode(decode_);
    if (!item.deflate) {
      ai::Identity id = identity_;
      id.item = e.localHeader;
      // No CRC check here: the caller's extraction checks it and reports a mismatch itself.
      item.deflate = std::make_unique<ai::DeflateItem>(id, item.dataOffset, e.packSize, e.size, 0);
    }
    size_t filled = ready;
    if (!sequential && ready == 0 && !NearReader(item, offset)) {
      bool failed = false;
      filled = FromSpans(item, offset, want, buffer_.data(), &failed);
      if (failed) return E_FAIL;
    }
    if (filled < want) {
      ai::Result r = item.deflate->Read(source_, *pool_, offset + filled, [&](uint64_t at, const uint8_t* p, size_t n) {
        if (at != offset + filled) return false;
        size_t take = std::min(n, want - filled);
        memcpy(buffer_.data() + filled, p, take);
        filled += take;
        return filled < want;
      });
      if ((r != ai::Result::kStopped && r != ai::Result::kDone) || filled != want) return E_FAIL;
    }
  }
  NoteRead(item, offset, offset + want, sequential);
  *data = buffer_.data();
  *length = static_cast<ULONG>(want);
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QueryInterface(const GUID* iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!iid) return E_INVALIDARG;
  auto* reader = new (std::nothrow) BrisquelReader();
  if (!reader) return E_OUTOFMEMORY;
  reader->AddRef();
  HRESULT hr = reader->QueryInterface(*iid, out);
  reader->Release();
  return hr;
}

}  // namespace brisquel
