// Decoded chunks: an item whose decoder cannot resume is kept, as one pass decodes it, in
// independently compressed 1 MiB chunks; reads then decompress only the chunks they touch.
#include <archive_index/index.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace archive_index {

// Encrypted items never load a stored index. A loaded table is kept only if its entry count, byte
// length and chunk count all agree with the item size; otherwise the store is reset, chunks_ stays
// empty and Covered() is 0.
ChunkItem::ChunkItem(const Identity& id, uint64_t itemSize, bool secret)
    : id_(id), itemSize_(itemSize), secret_(secret) {
  id_.kind = Kind::kChunks;
  if (!secret_ && store_.Load(id_, false, itemSize_)) {
    const auto& table = store_.table();
    size_t n = table.size() / sizeof(ChunkEntry);
    std::vector<ChunkEntry> loaded(n);
    if (n) memcpy(loaded.data(), table.data(), n * sizeof(ChunkEntry));
    // A blob size from the file is allocated before its check: bounded by what a chunk packs to.
    const bool sane = std::all_of(loaded.begin(), loaded.end(), [](const ChunkEntry& e) {
      return e.blobSize > 0 && e.blobSize <= ZSTD_COMPRESSBOUND(kChunkSize);
    });
    // The chunk count is the item size rounded up to whole chunks: an item of 5 MiB plus one byte
    // needs 6 chunks.
    if (n == store_.count() && table.size() == n * sizeof(ChunkEntry) && n == (itemSize_ + kChunkSize - 1) / kChunkSize &&
        sane) {
      chunks_ = std::move(loaded);
    } else {
      store_.Reset();
    }
  }
}

ChunkItem::~ChunkItem() = default;

void ChunkItem::Forget() {
  store_.Reset();
  chunks_.clear();
  pending_.clear();
  cachedIndex_ = -1;
}

uint64_t ChunkItem::Covered() const {
  // The last chunk may be short, so the product is capped: 3 chunks of an item of 2.5 MiB cover
  // 2.5 MiB.
  return std::min<uint64_t>(itemSize_, static_cast<uint64_t>(chunks_.size()) * kChunkSize);
}

Result ChunkItem::Read(uint64_t from, const Sink& sink) {
  while (from < Covered()) {
    const uint64_t k = from / kChunkSize;
    if (cachedIndex_ != static_cast<int64_t>(k)) {
      const ChunkEntry& e = chunks_[k];
      std::vector<uint8_t> blob;
      // Only the last chunk is short: with an item of 2.5 MiB, chunk 2 yields 0.5 MiB.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, itemSize_ - k * kChunkSize));
      cached_.resize(want);
      // The cache is invalidated before decompressing, so a failure cannot leave cached_ labelled
      // as an older chunk.
      cachedIndex_ = -1;
      if (!store_.ReadBlob(e.blobOffset, e.blobSize, e.blobCrc, &blob) ||
          ZSTD_decompress(cached_.data(), want, blob.data(), blob.size()) != want) {
        // A damaged index: the caller decodes from the start and builds it again.
        Forget();
        // After Forget, Covered() is 0, so the caller finds nothing held.
        return Result::kDone;
      }
      cachedIndex_ = static_cast<int64_t>(k);
    }
    const uint64_t base = k * kChunkSize;
    const size_t at = static_cast<size_t>(from - base);
    if (!sink(from, cached_.data() + at, cached_.size() - at)) return Result::kStopped;
    // The loop continues at the start of the next chunk.
    from = base + cached_.size();
  }
  return Result::kDone;
}

bool ChunkItem::Flush() {
  // The store is opened lazily, on the first chunk flushed.
  if (!store_.open() && !store_.Begin(id_, secret_)) return false;
  std::vector<uint8_t> packed(ZSTD_compressBound(pending_.size()));
  size_t n = ZSTD_compress(packed.data(), packed.size(), pending_.data(), pending_.size(), 1);
  if (ZSTD_isError(n)) return false;
  ChunkEntry e;
  if (!store_.Append(packed.data(), static_cast<uint32_t>(n), &e.blobOffset, &e.blobCrc)) return false;
  e.blobSize = static_cast<uint32_t>(n);
  chunks_.push_back(e);
  pending_.clear();
  // Once the last chunk is flushed, the table is written and the index is finished.
  if (Covered() == itemSize_) {
    std::vector<uint8_t> table(chunks_.size() * sizeof(ChunkEntry));
    memcpy(table.data(), chunks_.data(), table.size());
    return store_.Finish(table, static_cast<uint32_t>(chunks_.size()), itemSize_);
  }
  return true;
}

bool ChunkItem::Feed(uint64_t position, const uint8_t* data, size_t n) {
  // After a failure every call returns false; a finished index ignores feeds.
  if (failed_ || store_.complete()) return !failed_;
  const uint64_t built = Covered() + pending_.size();
  // With 3 MiB built, a feed at 2.5 MiB of 1 MiB skips 0.5 MiB. A feed at 4 MiB leaves a gap and
  // is ignored.
  if (position > built || position + n <= built) return true;  // not contiguous, or held already
  size_t skip = static_cast<size_t>(built - position);
  data += skip;
  n -= skip;
  while (n > 0) {
    size_t room = kChunkSize - pending_.size();
    size_t take = std::min(room, n);
    pending_.insert(pending_.end(), data, data + take);
    data += take;
    n -= take;
    const uint64_t filled = Covered() + pending_.size();
    // A full chunk, or the item's end, triggers a flush, so a short last chunk is still kept.
    if (pending_.size() == kChunkSize || filled == itemSize_) {
      if (!Flush()) {
        failed_ = true;
        Forget();
        return false;
      }
    }
  }
  // More bytes than the item holds discards everything kept.
  if (Covered() + pending_.size() > itemSize_) {
    failed_ = true;
    Forget();
    return false;
  }
  return true;
}

}  // namespace archive_index
