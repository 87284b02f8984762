// Deflate checkpoints: a raw inflate that can start at any checkpoint (its bit position, the
// 32 KiB before it as dictionary) and records a new checkpoint about every 1 MiB of output
// once it decodes past the last one. The item's output passes through a circular 32 KiB
// window, so the bytes just before a paused decoder's position can be delivered again.
#include <archive_index/index.h>

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <cstring>

namespace archive_index {

namespace {
constexpr size_t kInputSize = 65536;
constexpr uint32_t kPackedDictMax = kDictSize + 1024;  // what AddCheckpoint's buffer holds

// A table from an index file is outside input (the folder may be shared or restored from a
// backup): a checkpoint is used only when every field is one this engine could have written.
bool ValidCheckpoints(const std::vector<Checkpoint>& points, uint64_t packSize, uint64_t itemSize) {
  if (points.empty() || points[0].out != 0) return false;
  for (size_t i = 1; i < points.size(); ++i) {
    const Checkpoint& c = points[i];
    const Checkpoint& before = points[i - 1];
    if (c.out <= before.out || c.out < kDictSize || c.out > itemSize) return false;
    if (c.in < before.in || c.in > packSize || c.bits > 7 || (c.bits && c.in == 0)) return false;
    if (c.blobSize == 0 || c.blobSize > kPackedDictMax) return false;
  }
  return true;
}
// A zlib stream kept by its thread and reset for each use: one made and ended per use gives
// its memory back each time, and the heap trims and TLB flushes that follow cost a first read
// through a mount more than a tenth of its time.
struct KeptStream {
  explicit KeptStream(int (*end)(z_streamp)) : end(end) {}
  ~KeptStream() {
    if (live) end(&s);
  }
  int (*end)(z_streamp);
  z_stream s{};
  bool live = false;
};

// The window of a checkpoint packed as zlib data.
bool PackDict(const uint8_t* dict, uint8_t* packed, uLongf* n) {
  thread_local KeptStream p(deflateEnd);
  if (!p.live) {
    if (deflateInit(&p.s, 1) != Z_OK) return false;
    p.live = true;
  } else if (deflateReset(&p.s) != Z_OK) {
    return false;
  }
  p.s.next_in = const_cast<uint8_t*>(dict);
  p.s.avail_in = kDictSize;
  p.s.next_out = packed;
  p.s.avail_out = static_cast<uInt>(*n);
  if (deflate(&p.s, Z_FINISH) != Z_STREAM_END) return false;
  *n = p.s.total_out;
  return true;
}

// And back: each random read starts at a checkpoint.
bool UnpackDict(const std::vector<uint8_t>& blob, uint8_t* dict) {
  thread_local KeptStream u(inflateEnd);
  if (!u.live) {
    if (inflateInit(&u.s) != Z_OK) return false;
    u.live = true;
  } else if (inflateReset(&u.s) != Z_OK) {
    return false;
  }
  u.s.next_in = const_cast<uint8_t*>(blob.data());
  u.s.avail_in = static_cast<uInt>(blob.size());
  u.s.next_out = dict;
  u.s.avail_out = kDictSize;
  return inflate(&u.s, Z_FINISH) == Z_STREAM_END && u.s.total_out == kDictSize;
}
}  // namespace

struct Decoder {
  const void* item = nullptr;
  z_stream strm{};
  bool live = false;
  uint64_t fed = 0;     // compressed bytes read into the input buffer
  uint64_t outPos = 0;  // item bytes decoded
  bool fromStart = false;
  uint32_t crc = 0;     // of all bytes when decoding began at the start
  uint8_t window[kDictSize];
  uint8_t input[kInputSize];

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (live) inflateEnd(&strm);
  }
  uint64_t InPos() const { return fed - strm.avail_in; }
  // The item's byte at 'p' while p is within the last 32 KiB decoded.
  uint8_t* At(uint64_t p) { return window + p % kDictSize; }
  uint64_t HistoryStart() const { return outPos > kDictSize ? outPos - kDictSize : 0; }
};

void DecoderDeleter::operator()(Decoder* d) const { delete d; }

// ---- Pool ----------------------------------------------------------------------------------

DecoderPool::~DecoderPool() = default;

DecoderPtr DecoderPool::Take(const void* item, uint64_t from, uint64_t checkpoint) {
  for (auto it = paused_.begin(); it != paused_.end(); ++it) {
    Decoder& d = **it;
    // Usable when 'from' is still in its history, or ahead of it with no checkpoint between.
    if (d.item != item || from < d.HistoryStart()) continue;
    if (from > d.outPos && checkpoint > d.outPos) continue;
    DecoderPtr taken = std::move(*it);
    paused_.erase(it);
    return taken;
  }
  return nullptr;
}

void DecoderPool::Put(DecoderPtr decoder) {
  paused_.push_front(std::move(decoder));
  while (paused_.size() > limit_) {
    if (!spare_) spare_ = std::move(paused_.back());
    paused_.pop_back();
  }
}

DecoderPtr DecoderPool::Recycled() { return std::move(spare_); }

void DecoderPool::Drop(const void* item) {
  paused_.remove_if([item](const DecoderPtr& d) { return d->item == item; });
}

// ---- Item -------------------------------------------------------------------------------------

DeflateItem::DeflateItem(const Identity& id, uint64_t dataOffset, uint64_t packSize, uint64_t itemSize, uint32_t crc)
    : id_(id), dataOffset_(dataOffset), packSize_(packSize), itemSize_(itemSize), crc_(crc) {
  id_.kind = Kind::kDeflate;
  points_.push_back(Checkpoint{});
  if (itemSize_ >= kIndexMinSize && store_.Load(id_, false, itemSize_)) {
    const auto& table = store_.table();
    size_t n = table.size() / sizeof(Checkpoint);
    std::vector<Checkpoint> loaded(n);
    if (n) memcpy(loaded.data(), table.data(), n * sizeof(Checkpoint));
    if (n == store_.count() && table.size() == n * sizeof(Checkpoint) && ValidCheckpoints(loaded, packSize_, itemSize_)) {
      points_ = std::move(loaded);
    } else {
      store_.Reset();
    }
  }
}

DeflateItem::~DeflateItem() {
  // Checkpoints this pass built stay for the next one, even short of the item's end.
  if (building_ && store_.open() && !store_.complete() && !store_.partial() && points_.size() > 1 &&
      itemSize_ >= kIndexMinSize)
    WriteTable(true);
}

bool DeflateItem::WriteTable(bool partial) {
  std::vector<uint8_t> table(points_.size() * sizeof(Checkpoint));
  memcpy(table.data(), points_.data(), table.size());
  return store_.Finish(table, static_cast<uint32_t>(points_.size()), itemSize_, partial);
}

bool DeflateItem::TakeUpPartial() {
  // The windows of the partial index move into a new file that this pass goes on with; the
  // old one is replaced only when the new one is finished.
  IndexStore next;
  if (!next.Begin(id_, false)) return false;
  std::vector<uint8_t> blob;
  for (size_t i = 1; i < points_.size(); ++i) {
    Checkpoint& c = points_[i];
    if (!store_.ReadBlob(c.blobOffset, c.blobSize, c.blobCrc, &blob)) {
      points_.resize(i);  // a window that fails its check ends what is taken up
      break;
    }
    if (!next.Append(blob.data(), c.blobSize, &c.blobOffset, &c.blobCrc)) return false;
  }
  store_.Swap(next);
  return true;
}

void DeflateItem::Forget() {
  // A checkpoint failed its check: back to an index being built from the start.
  store_.Reset();
  points_.assign(1, Checkpoint{});
  building_ = true;
}

void DeflateItem::Unit(uint64_t from, uint64_t* start, uint64_t* end) const {
  auto next = std::upper_bound(points_.begin(), points_.end(), from,
                               [](uint64_t v, const Checkpoint& c) { return v < c.out; });
  *start = std::prev(next)->out;
  *end = next == points_.end() ? std::min(itemSize_, std::max(from, *start) + kCheckpointSpan) : next->out;
}

bool DeflateItem::KnownUnit(uint64_t from, uint64_t* start, uint64_t* end) const {
  if (from >= itemSize_) return false;
  auto next = std::upper_bound(points_.begin(), points_.end(), from,
                               [](uint64_t v, const Checkpoint& c) { return v < c.out; });
  if (next == points_.end() && !store_.complete()) return false;
  *start = std::prev(next)->out;
  *end = next == points_.end() ? itemSize_ : next->out;
  return true;
}

bool DeflateItem::LoadDict(const Checkpoint& c, uint8_t* dict) {
  std::vector<uint8_t> blob;
  return store_.ReadBlob(c.blobOffset, c.blobSize, c.blobCrc, &blob) && UnpackDict(blob, dict);
}

DecoderPtr DeflateItem::StartAt(ByteSource& source, DecoderPool& pool, uint64_t from, Result* failure) {
  DecoderPtr d = pool.Recycled();
  if (d && inflateReset(&d->strm) == Z_OK) {
    d->strm.next_in = nullptr;  // what it had left of its input is not this start's
    d->strm.avail_in = 0;
    d->fed = d->outPos = 0;
    d->fromStart = false;
    d->crc = 0;
  } else {
    d.reset(new Decoder());
    if (inflateInit2(&d->strm, -15) != Z_OK) {
      *failure = Result::kNoMemory;
      return nullptr;
    }
    d->live = true;
  }
  d->item = this;
  for (;;) {
    auto at = std::upper_bound(points_.begin(), points_.end(), from,
                               [](uint64_t v, const Checkpoint& c) { return v < c.out; });
    const Checkpoint c = *std::prev(at);
    uint8_t dict[kDictSize];
    if (c.out != 0 && !LoadDict(c, dict)) {
      // A damaged window: made again here, once, so that neither this process nor the next
      // decodes from the start; what cannot be mended is built again from the start.
      if (!mendTried_) {
        mendTried_ = true;
        if (Mend(source)) continue;
      }
      Forget();
      continue;
    }
    if (!Prime(*d, source, c, dict)) {
      *failure = Result::kReadError;
      return nullptr;
    }
    return d;
  }
}

bool DeflateItem::Prime(Decoder& d, ByteSource& source, const Checkpoint& c, const uint8_t* dict) {
  if (c.out == 0) {
    d.fromStart = true;
    d.crc = 0;
    return true;
  }
  d.fed = c.in - (c.bits ? 1 : 0);
  if (c.bits) {
    uint8_t byte = 0;
    if (!source.ReadAt(dataOffset_ + d.fed, &byte, 1)) return false;
    d.fed += 1;
    inflatePrime(&d.strm, static_cast<int>(c.bits), byte >> (8 - c.bits));
  }
  inflateSetDictionary(&d.strm, dict, kDictSize);
  d.outPos = c.out;
  for (uint64_t p = c.out - kDictSize; p < c.out; ++p) *d.At(p) = dict[p - (c.out - kDictSize)];
  return true;
}

bool DeflateItem::DecodeTo(Decoder& d, ByteSource& source, const Checkpoint& c) {
  z_stream& s = d.strm;
  // Up to the checkpoint's output, then on to the block boundary it was taken at.
  while (d.outPos < c.out || !(s.data_type & 128)) {
    if (s.avail_in == 0 && d.fed < packSize_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kInputSize, packSize_ - d.fed));
      if (!source.ReadAt(dataOffset_ + d.fed, d.input, n)) return false;
      d.fed += n;
      s.next_in = d.input;
      s.avail_in = static_cast<uInt>(n);
    }
    const uint64_t before = d.outPos;
    s.next_out = d.At(before);
    s.avail_out = static_cast<uInt>(std::min<uint64_t>(kDictSize - before % kDictSize, c.out - before));
    const uInt room = s.avail_out, inBefore = s.avail_in;
    const int ret = inflate(&s, Z_BLOCK);
    const uInt produced = room - s.avail_out;
    d.outPos += produced;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return false;  // the stream's end or damage: no checkpoint there
    if (produced == 0 && inBefore == s.avail_in && (s.avail_in > 0 || d.fed >= packSize_)) return false;
  }
  return d.outPos == c.out && d.InPos() == c.in && static_cast<uint32_t>(s.data_type & 7) == c.bits;
}

bool DeflateItem::Mend(ByteSource& source) {
  // Only an index read from a file: one this pass is building is its own.
  if (!store_.complete() && !store_.partial()) return false;
  IndexStore next;
  if (!next.Begin(id_, false)) return false;
  std::vector<Checkpoint> points = points_;
  std::unique_ptr<Decoder> d;  // walks over a run of damaged windows
  std::vector<uint8_t> blob;
  for (size_t i = 1; i < points.size(); ++i) {
    const Checkpoint& old = points_[i];
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint8_t packed[kPackedDictMax];
    if (store_.ReadBlob(old.blobOffset, old.blobSize, old.blobCrc, &blob)) {
      d.reset();
      data = blob.data();
      size = old.blobSize;
    } else {
      if (!d) {
        // From the checkpoint before, whose window passed its check (or the start).
        d.reset(new Decoder());
        if (inflateInit2(&d->strm, -15) != Z_OK) return false;
        d->live = true;
        uint8_t dict[kDictSize];
        if ((points_[i - 1].out != 0 && !LoadDict(points_[i - 1], dict)) || !Prime(*d, source, points_[i - 1], dict))
          return false;
      }
      if (!DecodeTo(*d, source, old)) return false;
      uint8_t dict[kDictSize];
      const size_t head = d->outPos % kDictSize;
      memcpy(dict, d->window + head, kDictSize - head);
      memcpy(dict + kDictSize - head, d->window, head);
      uLongf n = sizeof packed;
      if (!PackDict(dict, packed, &n)) return false;
      data = packed;
      size = static_cast<uint32_t>(n);
    }
    Checkpoint& c = points[i];
    if (!next.Append(data, size, &c.blobOffset, &c.blobCrc)) return false;
    c.blobSize = size;
  }
  std::vector<uint8_t> table(points.size() * sizeof(Checkpoint));
  memcpy(table.data(), points.data(), table.size());
  if (!next.Finish(table, static_cast<uint32_t>(points.size()), itemSize_, store_.partial())) return false;
  points_ = std::move(points);
  store_.Swap(next);
  return true;
}

void DeflateItem::AddCheckpoint(Decoder& d) {
  // Smaller items are decoded from their start: no file for them.
  if (!building_ || itemSize_ < kIndexMinSize) return;
  if (store_.partial() && !TakeUpPartial()) {
    building_ = false;
    return;
  }
  if (!store_.open() && !store_.Begin(id_, false)) {
    building_ = false;
    return;
  }
  uint8_t dict[kDictSize];
  size_t head = d.outPos % kDictSize;
  memcpy(dict, d.window + head, kDictSize - head);
  memcpy(dict + kDictSize - head, d.window, head);
  uint8_t packed[kPackedDictMax];
  uLongf n = sizeof packed;
  Checkpoint c;
  c.in = d.InPos();
  c.out = d.outPos;
  c.bits = static_cast<uint32_t>(d.strm.data_type & 7);
  if (!PackDict(dict, packed, &n) ||
      !store_.Append(packed, static_cast<uint32_t>(n), &c.blobOffset, &c.blobCrc)) {
    building_ = false;
    return;
  }
  c.blobSize = static_cast<uint32_t>(n);
  points_.push_back(c);
}

Result DeflateItem::Read(ByteSource& source, DecoderPool& pool, uint64_t from, const Sink& sink) {
  if (from >= itemSize_) return Result::kDone;
  uint64_t unitStart = 0, next = 0;
  Unit(from, &unitStart, &next);
  DecoderPtr d = pool.Take(this, from, unitStart);
  if (!d) {
    Result failure = Result::kDataError;
    d = StartAt(source, pool, from, &failure);
    if (!d) return failure;
  }
  // The bytes just before the decoder's position come from its history.
  if (from < d->outPos) {
    uint64_t p = from;
    while (p < d->outPos) {
      uint64_t run = std::min<uint64_t>(d->outPos - p, kDictSize - p % kDictSize);
      if (!sink(p, d->At(p), static_cast<size_t>(run))) {
        pool.Put(std::move(d));
        return Result::kStopped;
      }
      p += run;
    }
  }
  z_stream& s = d->strm;
  for (;;) {
    if (s.avail_in == 0 && d->fed < packSize_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kInputSize, packSize_ - d->fed));
      if (!source.ReadAt(dataOffset_ + d->fed, d->input, n)) return Result::kReadError;
      d->fed += n;
      s.next_in = d->input;
      s.avail_in = static_cast<uInt>(n);
    }
    const uint64_t before = d->outPos;
    uint8_t* out = d->At(before);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(kDictSize - before % kDictSize);
    const uInt room = s.avail_out;
    const uInt inBefore = s.avail_in;
    int ret = inflate(&s, Z_BLOCK);
    const uInt produced = room - s.avail_out;
    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) return Result::kDataError;
    if (ret == Z_BUF_ERROR && produced == 0 && inBefore == s.avail_in && d->fed >= packSize_)
      return Result::kDataError;  // the stream ends early
    d->outPos += produced;
    if (d->outPos > itemSize_) return Result::kDataError;
    if (d->fromStart && crc_) d->crc = Crc32(d->crc, out, produced);  // 0: the caller checks
    bool more = true;
    if (produced && d->outPos > from) {
      uint64_t skip = from > before ? from - before : 0;
      more = sink(before + skip, out + skip, produced - skip);
    }
    if (ret == Z_STREAM_END) {
      if (d->outPos != itemSize_) return Result::kDataError;
      if (d->fromStart && crc_ && d->crc != crc_) return Result::kDataError;
      if (!store_.complete() && building_ && store_.open() && itemSize_ >= kIndexMinSize) {
        if ((store_.partial() && !TakeUpPartial()) || !WriteTable(false)) building_ = false;
      }
      return Result::kDone;
    }
    // A block boundary (not after the last block) far enough past the last checkpoint.
    if ((s.data_type & 128) && !(s.data_type & 64) && !store_.complete() &&
        d->outPos >= points_.back().out + kCheckpointSpan)
      AddCheckpoint(*d);
    // At the item's end the decoding goes on to the stream's end, which checks it and
    // completes the index.
    if (!more && d->outPos < itemSize_) {
      pool.Put(std::move(d));
      return Result::kStopped;
    }
  }
}

}  // namespace archive_index
