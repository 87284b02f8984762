/*
 * Decodes a zisofs file incrementally. Feed appends stored bytes to pending_ and calls Step until
 * it needs more input. Step checks the 16-byte header on the first pass, then reads and checks the
 * block pointer table, then inflates one block per call, bounded by the next pointer, and hands
 * the result to Emit, which counts and writes it. pending_ is trimmed after each stage, and
 * pendingAt_ keeps its offset in the stored file, so positions from the table map into the buffer.
 */
#include "zisofs.h"

#include <algorithm>
#include <cstring>

namespace sevenzip::standin::zisofs {

namespace {
constexpr uint8_t kMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

Decoder::~Decoder() {
  if (zReady_) inflateEnd(&z_);
}

bool Decoder::Feed(const uint8_t* data, size_t n) {
  if (failed_) return false;
  // Bytes after the last block (padding) are not the file's.
  if (tableRead_ && block_ + 1 >= pointers_.size()) return true;
  pending_.insert(pending_.end(), data, data + n);
  while (!failed_ && Step()) {
  }
  return !failed_;
}

// One step forward with what is pending; false when it needs more bytes (or failed).
bool Decoder::Step() {
  if (!headerRead_) {
    if (pending_.size() < 16) return false;
    const uint8_t* h = pending_.data();
    const uint32_t log2 = h[13];
    // Rejects the header when the size field differs from the ZF size, byte 12 is not 4, or the
    // block size falls outside 32768..131072 bytes (log2 15..17).
    if (memcmp(h, kMagic, 8) != 0 || Le32(h + 8) != size_ || h[12] != 4 || log2 < 15 || log2 > 17)
      return failed_ = true, false;
    blockSize_ = 1u << log2;
    headerRead_ = true;
    return true;
  }
  if (!tableRead_) {
    // One pointer per block plus a closing one: a size of 100000 with 32768-byte blocks gives 4
    // blocks, a 20-byte table, and data from offset 36.
    const uint64_t blocks = (size_ + blockSize_ - 1) / blockSize_;
    const uint64_t bytes = (blocks + 1) * 4;
    if (pending_.size() < 16 + bytes) return false;
    pointers_.resize(static_cast<size_t>(blocks + 1));
    for (size_t i = 0; i < pointers_.size(); ++i) pointers_[i] = Le32(pending_.data() + 16 + 4 * i);
    const uint64_t first = 16 + bytes;
    if (pointers_[0] < first) return failed_ = true, false;
    // Pointers must not decrease, and a block may take at most twice the block size plus 1024
    // stored bytes, which bounds how much pending_ must buffer.
    for (size_t i = 1; i < pointers_.size(); ++i)
      if (pointers_[i] < pointers_[i - 1] || pointers_[i] - pointers_[i - 1] > 2 * blockSize_ + 1024)
        return failed_ = true, false;
    // The table is used: the stored bytes start again at its end.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(first));
    pendingAt_ = first;
    tableRead_ = true;
    return true;
  }
  if (block_ + 1 >= pointers_.size()) return false;
  const uint64_t start = pointers_[block_], end = pointers_[block_ + 1];
  // Waits until the whole stored block, up to its end pointer, is buffered.
  if (pendingAt_ + pending_.size() < end) return false;
  // A start before pendingAt_ would point into bytes already discarded.
  if (start < pendingAt_) return failed_ = true, false;
  // The last block may be short: 100000 - 3 * 32768 = 1696 bytes.
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(blockSize_, size_ - written_));
  std::vector<uint8_t> block(want);
  if (start == end) {
    if (!Emit(block.data(), want)) return false;  // a block of zeros
  } else {
    if (!zReady_) {
      if (inflateInit(&z_) != Z_OK) return failed_ = true, false;
      zReady_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return failed_ = true, false;
    }
    z_.next_in = pending_.data() + (start - pendingAt_);
    z_.avail_in = static_cast<uInt>(end - start);
    z_.next_out = block.data();
    z_.avail_out = want;
    const int r = inflate(&z_, Z_FINISH);
    // The deflate stream must finish exactly when want bytes are produced. A stream that ends
    // early or still has output left fails.
    if (r != Z_STREAM_END || z_.avail_out != 0) return failed_ = true, false;
    if (!Emit(block.data(), want)) return false;
  }
  // Discards everything up to the block's end, so any gap before the next block's start is skipped
  // as well.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end - pendingAt_));
  pendingAt_ = end;
  ++block_;
  return true;
}

bool Decoder::Emit(const uint8_t* p, size_t n) {
  written_ += n;
  while (out_ && n > 0) {
    uint32_t done = 0;
    HRESULT w = out_->Write(p, static_cast<uint32_t>(n), &done);
    if (w != win::S_OK || done == 0) {
      // A failing Write keeps its HRESULT in stop_. A write that accepts zero bytes is recorded as
      // E_FAIL, so the loop cannot spin.
      stop_ = w != win::S_OK ? w : win::E_FAIL;
      failed_ = true;
      return false;
    }
    p += done;
    n -= done;
  }
  return true;
}

}  // namespace sevenzip::standin::zisofs
