/*
 * Presents a RAR 5 volume as a list of pieces laid end to end. Each piece either copies a range of
 * the volume or holds bytes built here. The constructor passes everything up to the end of the
 * marker through unchanged. Walk then steps header by header and checks each CRC. File and service
 * headers whose extra area holds records ReadWhole rejects are rebuilt without those records. Read
 * locates pieces by their ascending `at` offsets, and Seek only moves `position_`.
 */
#include "rar5_view.h"

#include "rar_walk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace sevenzip::standin::rar5_view {

namespace {

using rar_walk::Vint;

// Upper bound on a header's size field (2 MiB); a larger value stops the walk.
constexpr uint64_t kMaxHeader = 1u << 21;

// Little-endian base-128: seven bits per byte, and the high bit means more bytes follow. For
// example, 300 is written as 0xAC 0x02.
void PutVint(std::string* out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out->push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
}

// Whether libarchive reads the record (its type and body) field by field to its very end.
bool ReadWhole(const uint8_t* p, const uint8_t* end) {
  uint64_t type = 0, a = 0, b = 0, c = 0;
  if (!Vint(p, end, &type)) return false;
  switch (type) {
    case 2:  // hash: only BLAKE2sp, 32 bytes
      return Vint(p, end, &a) && a == 0 && end - p == 32;
    case 3: {  // times: modification, creation, access; Unix seconds or Windows ticks
      // Only four flag bits are known. Bit 1 selects 4-byte Unix seconds over 8-byte ticks. For
      // example, a=7 gives 4 × (1 + 1 + 0) = 8 bytes.
      if (!Vint(p, end, &a) || (a & ~uint64_t{0xF})) return false;
      const uint64_t each = (a & 1) ? 4 : 8;
      const uint64_t want = each * (!!(a & 2) + !!(a & 4) + !!(a & 8));
      return static_cast<uint64_t>(end - p) == want;
    }
    case 4:  // version: flags, number
      return Vint(p, end, &a) && Vint(p, end, &b) && p == end;
    case 5:  // link: type, flags, target
      return Vint(p, end, &a) && Vint(p, end, &b) && Vint(p, end, &c) && static_cast<uint64_t>(end - p) == c;
    case 6: {  // owner: names and ids
      if (!Vint(p, end, &a) || (a & ~uint64_t{0xF})) return false;
      // Bits 1 and 2 are names, each prefixed by its length; bits 4 and 8 are ids stored as bare
      // vints.
      for (uint64_t bit : {1u, 2u}) {
        if (!(a & bit)) continue;
        if (!Vint(p, end, &b) || b > static_cast<uint64_t>(end - p)) return false;
        p += b;
      }
      if ((a & 4) && !Vint(p, end, &b)) return false;
      if ((a & 8) && !Vint(p, end, &b)) return false;
      return p == end;
    }
    default:
      // Encryption (the listing says which items are encrypted), service data and types to come.
      return false;
  }
}

}  // namespace

// Each record is a size vint followed by that many bytes. A zero size or one that overruns the
// area returns false and leaves the area alone. True means at least one record was dropped, and
// 'kept' may then be empty.
bool TrimExtra(const std::string& extra, std::string* kept) {
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  const uint8_t* end = p + extra.size();
  kept->clear();
  bool dropped = false;
  while (p < end) {
    const uint8_t* start = p;
    uint64_t size = 0;
    if (!Vint(p, end, &size) || size == 0 || size > static_cast<uint64_t>(end - p)) return false;
    // Copies the record together with its own size prefix.
    if (ReadWhole(p, p + size))
      kept->append(reinterpret_cast<const char*>(start), static_cast<size_t>(p + size - start));
    else
      dropped = true;
    p += size;
  }
  return dropped;
}

// Needs room for the marker plus a 7-byte header: CRC, size, type and flags.
bool EndsWithBareEndHeader(IInStream* in) {
  const uint64_t size = index::StreamSize(in);
  uint8_t h[7];
  if (size < sizeof rar_walk::kRar5Marker + sizeof h || index::ReadAt(in, size - sizeof h, h, sizeof h) != win::S_OK)
    return false;
  // CRC, size 2, type 5 (end), flags with neither extra nor data area.
  if (h[4] != 2 || h[5] != 5 || (h[6] & 0x83) != 0) return false;
  // The stored CRC is the little-endian value in h[0..3].
  return static_cast<uint32_t>(crc32(0, h + 4, 3)) == static_cast<uint32_t>(rar_walk::Le(h, 4));
}

View::View(IInStream* in) : in_(in) {
  const uint64_t end = index::StreamSize(in);
  uint64_t marker = 0;
  // Any result from FindMarker other than 5 passes the volume through whole.
  if (rar_walk::HeaderWalker::FindMarker(in, &marker) != 5) {
    Pass(0, end);
    return;
  }
  const uint64_t first = marker + sizeof rar_walk::kRar5Marker;
  Pass(0, first);
  Walk(first, end);
}

// Empty ranges are skipped, so every piece has a nonzero size.
void View::Pass(uint64_t from, uint64_t to) {
  if (to <= from) return;
  Piece p;
  p.at = size_;
  p.size = to - from;
  p.source = from;
  size_ += p.size;
  pieces_.push_back(std::move(p));
}

void View::Walk(uint64_t pos, uint64_t end) {
  // Seven bytes is the smallest header: CRC, size, type and flags.
  while (pos + 7 <= end) {
    uint8_t h[16] = {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof h, end - pos));
    if (index::ReadAt(in_, pos, h, want) != win::S_OK) break;
    const uint8_t* p = h + 4;
    uint64_t headSize = 0;
    // Vint parsing is bounded by 'want', so a size field cut off at the end of the volume fails.
    if (!Vint(p, h + want, &headSize) || headSize == 0 || headSize > kMaxHeader) break;
    // 'body' is the offset of the type field, just after the size vint.
    const uint64_t body = pos + static_cast<uint64_t>(p - h);
    if (headSize > end - body) break;
    std::string head(static_cast<size_t>(headSize), '\0');
    if (index::ReadAt(in_, body, head.data(), head.size()) != win::S_OK) break;
    // The CRC covers the size field and the header.
    uLong crc = crc32(0, h + 4, static_cast<uInt>(p - h - 4));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    if (static_cast<uint32_t>(crc) != static_cast<uint32_t>(rar_walk::Le(h, 4))) break;
    const auto* q = reinterpret_cast<const uint8_t*>(head.data());
    const uint8_t* qend = q + head.size();
    uint64_t type = 0, flags = 0, extra = 0, data = 0;
    if (!Vint(q, qend, &type) || !Vint(q, qend, &flags)) break;
    if ((flags & 1) && !Vint(q, qend, &extra)) break;
    if ((flags & 2) && !Vint(q, qend, &data)) break;
    const uint64_t next = body + headSize;
    if (data > end - next || extra > static_cast<uint64_t>(qend - q)) break;
    // Encrypted headers follow, or the archive ends: the rest is passed as it is.
    if (type == 4 || type == 5) break;
    std::string kept;
    // Only file (2) and service (3) headers that have an extra area are rewritten, and only when
    // TrimExtra dropped something.
    if ((type == 2 || type == 3) && extra &&
        TrimExtra(head.substr(head.size() - static_cast<size_t>(extra)), &kept)) {
      std::string fresh;
      PutVint(&fresh, type);
      // When every record is dropped, flag bit 1 is cleared and no extra size is written.
      PutVint(&fresh, kept.empty() ? flags & ~uint64_t{1} : flags);
      if (!kept.empty()) PutVint(&fresh, kept.size());
      if (flags & 2) PutVint(&fresh, data);
      // Counts the bytes of the type, flags, extra and data vints. The type-specific fields that
      // follow, up to the extra area, are copied as they are.
      const size_t fields = static_cast<size_t>(q - reinterpret_cast<const uint8_t*>(head.data()));
      fresh.append(head, fields, head.size() - fields - static_cast<size_t>(extra));
      fresh += kept;
      std::string size;
      PutVint(&size, fresh.size());
      uLong c = crc32(0, reinterpret_cast<const Bytef*>(size.data()), static_cast<uInt>(size.size()));
      c = crc32(c, reinterpret_cast<const Bytef*>(fresh.data()), static_cast<uInt>(fresh.size()));
      Piece made;
      made.at = size_;
      // The new CRC is written little-endian ahead of the size vint, the same layout that Walk
      // reads.
      for (int i = 0; i < 4; ++i) made.bytes.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
      made.bytes += size + fresh;
      made.size = made.bytes.size();
      size_ += made.size;
      pieces_.push_back(std::move(made));
      // The data area still comes from the volume unchanged.
      Pass(next, next + data);
      changed_ = true;
    } else {
      Pass(pos, next + data);
    }
    pos = next + data;
  }
  // Passes the rest of the volume after a stop. After a complete walk pos equals end, and Pass
  // ignores the empty range.
  Pass(pos, end);
}

HRESULT View::Read(void* data, uint32_t size, uint32_t* got) {
  uint32_t done = 0;
  auto* out = static_cast<uint8_t*>(data);
  while (done < size && position_ < size_) {
    // Finds the first piece starting after the position; the piece before it holds the position.
    // That piece exists because the first piece starts at 0.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), position_,
                               [](uint64_t v, const Piece& p) { return v < p.at; });
    const Piece& piece = *(it - 1);
    const uint64_t inside = position_ - piece.at;
    // A read is capped at the current piece's end, so a read that spans pieces takes several turns
    // of the loop.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size - done, piece.size - inside));
    if (piece.bytes.empty()) {
      if (index::ReadAt(in_, piece.source + inside, out + done, n) != win::S_OK) {
        if (got) *got = done;
        return win::E_FAIL;
      }
    } else {
      memcpy(out + done, piece.bytes.data() + inside, n);
    }
    done += n;
    position_ += n;
  }
  if (got) *got = done;
  return win::S_OK;
}

HRESULT View::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
  int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                                                                            : static_cast<int64_t>(size_);
  if (origin > STREAM_SEEK_END) return win::E_INVALIDARG;
  if (offset < 0 && -offset > base) return static_cast<HRESULT>(0x80030019);  // before the start
  // Positions past size_ are accepted; Read then returns 0 bytes with S_OK.
  position_ = static_cast<uint64_t>(base + offset);
  if (position) *position = position_;
  return win::S_OK;
}

}  // namespace sevenzip::standin::rar5_view
