/*
 * Reads an ISO 9660 image's volume descriptors from block 16 on, then walks the directory tree of
 * every primary and supplementary root depth first. It returns false when Rock Ridge continuation
 * areas repeat or leave the image, or when record or area counts pass fixed budgets. Run pops
 * directory extents from queue_, skips any already in seen_, and hands each to Directory.
 * Directory pushes child directories and passes each record's system use bytes to Area. seen_ and
 * both counters persist across all roots, while skip_ and first_ restart with each root.
 */
#include "iso_bounds.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace sevenzip::standin::iso {

namespace {

constexpr uint64_t kBlock = 2048;
// More records or continuation areas than any real disc holds.
constexpr uint64_t kRecordBudget = 1u << 22;
constexpr uint64_t kAreaBudget = 1u << 20;

// ISO 9660 stores numbers in both byte orders; the first four bytes are the little-endian copy.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class Walk {
 public:
  Walk(IInStream* stream, IArchiveOpenCallback* progress) : stream_(stream), progress_(progress) {}

  bool Run(HRESULT* stop) {
    *stop = win::S_OK;
    // A stream that cannot report its size passes as bounded, not damaged.
    if (stream_->Seek(0, STREAM_SEEK_END, &size_) != win::S_OK) return true;
    std::vector<std::pair<uint32_t, uint32_t>> roots;
    std::vector<uint8_t> vd(kBlock);
    // Scans at most 64 descriptors, stopping at an unreadable block, a missing standard
    // identifier, or the set terminator (type 255).
    for (uint64_t n = 16; n < 16 + 64; ++n) {
      if (!Read(n * kBlock, vd.data(), kBlock)) break;
      if (memcmp(vd.data() + 1, "CD001", 5) != 0 || vd[0] == 255) break;
      // Types 1 and 2 hold a root directory record at offset 156, with its extent at +2 and length
      // at +10; extent 20 puts the root at byte 40960.
      if (vd[0] == 1 || vd[0] == 2) roots.emplace_back(Le32(vd.data() + 156 + 2), Le32(vd.data() + 156 + 10));
    }
    for (auto [extent, size] : roots) {
      skip_ = 0;
      first_ = true;
      queue_.assign(1, {extent, size});
      while (!queue_.empty()) {
        auto [at, bytes] = queue_.back();
        queue_.pop_back();
        // An extent reached twice, from another root or a looping child entry, is walked once.
        if (!seen_.insert(at).second) continue;
        if (!Directory(at, bytes)) return false;
        if (progress_) {
          uint64_t files = records_, done = static_cast<uint64_t>(at) * kBlock;
          HRESULT hr = progress_->SetCompleted(&files, &done);
          if (hr != win::S_OK) return *stop = hr, false;
        }
      }
    }
    return true;
  }

 private:
  bool Read(uint64_t at, uint8_t* out, size_t n) {
    // Checked without overflow, so a range past the end fails before any seek.
    if (at > size_ || n > size_ - at) return false;
    if (stream_->Seek(static_cast<int64_t>(at), STREAM_SEEK_SET, nullptr) != win::S_OK) return false;
    size_t done = 0;
    while (done < n) {
      uint32_t got = 0;
      // A zero-byte read counts as failure, so a short stream cannot spin here.
      if (stream_->Read(out + done, static_cast<uint32_t>(n - done), &got) != win::S_OK || got == 0) return false;
      done += got;
    }
    return true;
  }

  // A directory libarchive cannot read it refuses itself: only what could loop is judged here.
  bool Directory(uint32_t extent, uint32_t bytes) {
    uint64_t at = extent * kBlock;
    if (bytes == 0 || at > size_ || bytes > size_ - at) return true;
    std::vector<uint8_t> dir(bytes);
    if (!Read(at, dir.data(), bytes)) return true;
    for (size_t p = 0; p < dir.size();) {
      const uint8_t len = dir[p];
      if (len == 0) {
        // A zero length byte pads to the next 2048-byte sector: p = 2100 jumps to 4096.
        p = (p / kBlock + 1) * kBlock;
        continue;
      }
      // A record under the 34-byte minimum, or one crossing a sector or the buffer's end, ends
      // this directory.
      if (len < 34 || p + len > dir.size() || len > kBlock - p % kBlock) break;
      if (++records_ > kRecordBudget) return false;
      const uint8_t* r = dir.data() + p;
      const uint8_t nameLen = r[32];
      // The self and parent entries (names 0x00 and 0x01) are not queued, so the walk does not
      // re-enter a folder through them.
      const bool self = nameLen == 1 && (r[33] == 0 || r[33] == 1);
      if ((r[25] & 2) && !self) queue_.push_back({Le32(r + 2), Le32(r + 10)});
      // System use data follows the name padded to even length: a 1-byte name puts it at 34.
      size_t su = 33 + nameLen + (nameLen % 2 == 0 ? 1 : 0);
      // An SP entry in the first record a root's walk meets gives, at its byte 6, how many bytes
      // to skip before every later record's system use data.
      if (first_ && nameLen == 1 && r[33] == 0 && su + 7 <= len && r[su] == 'S' && r[su + 1] == 'P' && r[su + 4] == 0xBE &&
          r[su + 5] == 0xEF)
        skip_ = r[su + 6];
      first_ = false;
      su += skip_;
      if (su < len && !Area(r + su, len - su)) return false;
      p += len;
    }
    return true;
  }

  // One record's system use entries and every continuation area they lead to.
  bool Area(const uint8_t* p, size_t n) {
    std::set<uint64_t> visited;
    std::vector<uint8_t> area;
    std::vector<std::pair<uint64_t, uint32_t>> next;
    for (;;) {
      // Entries advance by their length byte at offset 2. A length under 4, or one running past
      // the buffer, ends the scan, and ST ends it too.
      for (size_t i = 0; i + 4 <= n && p[i + 2] >= 4 && i + p[i + 2] <= n; i += p[i + 2]) {
        if (p[i] == 'S' && p[i + 1] == 'T') break;
        if (p[i] != 'C' || p[i + 1] != 'E' || p[i + 2] != 28) continue;
        // CE gives the next area's block, offset and length, read at 4, 12 and 20.
        const uint64_t at = Le32(p + i + 4) * kBlock + Le32(p + i + 12);
        const uint32_t len = Le32(p + i + 20);
        if (at > size_ || len > size_ - at) return false;
        // A repeated area start within one record's chain, or the global area budget passing,
        // marks the image as damaged.
        if (!visited.insert(at).second || ++areas_ > kAreaBudget) return false;
        next.emplace_back(at, len);
      }
      if (next.empty()) return true;
      auto [at, len] = next.back();
      next.pop_back();
      // At most one sector of each continuation area is read.
      area.resize(std::min<uint64_t>(len, kBlock));
      if (!Read(at, area.data(), area.size())) return false;
      p = area.data();
      n = area.size();
    }
  }

  IInStream* stream_;
  IArchiveOpenCallback* progress_;
  uint64_t size_ = 0;
  uint64_t records_ = 0, areas_ = 0;
  uint8_t skip_ = 0;
  bool first_ = true;
  std::set<uint32_t> seen_;
  std::vector<std::pair<uint32_t, uint32_t>> queue_;
};

}  // namespace

bool ContinuationsBounded(IInStream* stream, IArchiveOpenCallback* progress, HRESULT* stop) {
  return Walk(stream, progress).Run(stop);
}

}  // namespace sevenzip::standin::iso
