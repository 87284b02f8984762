// The block headers of RAR 4 and RAR 5 volumes, walked without decoding: where each file's
// packed bytes lie. Every size read from a header is checked against the bytes left before it
// is added, so a hostile header can neither wrap a position back nor point past the volume.
#pragma once

#include "index_common.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sevenzip::standin::rar_walk {

using index::ReadAt;

inline constexpr uint8_t kRar4Marker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
inline constexpr uint8_t kRar5Marker[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
inline constexpr uint64_t kMarkerSearch = 1u << 22;  // a self-extractor's program before the archive

inline uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A variable-length number of RAR 5; false past 'end' or over 10 bytes.
inline bool Vint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; p < end && shift < 70; shift += 7) {
    uint8_t b = *p++;
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Where an item's packed bytes lie: runs in the volumes, in order.
struct Segment {
  size_t volume;
  uint64_t offset;
  uint64_t size;
};

struct Entry {
  bool dir = false;
  bool stored = false;
  uint64_t size = 0;
  std::vector<Segment> segments;
  bool complete = true;  // every part found
};

enum class Walk { Ok, NotFirstVolume, Unreadable };

// Reads the block headers of the volumes (headers are never encrypted where this succeeds)
// and lists the files in the order of their first parts.
class HeaderWalker {
 public:
  explicit HeaderWalker(const std::vector<win::ComPtr<IInStream>>& volumes) : volumes_(volumes) {}

  Walk Run(std::vector<Entry>* entries) {
    entries_ = entries;
    for (size_t v = 0; v < volumes_.size(); ++v) {
      IInStream* in = volumes_[v].get();
      uint64_t marker = 0;
      int version = FindMarker(in, &marker);
      Walk w = version == 0 ? Walk::Unreadable
               : version == 4 ? Rar4(v, marker + sizeof kRar4Marker)
                              : Rar5(v, marker + sizeof kRar5Marker);
      if (w == Walk::Unreadable && !encrypted_ && damaged_ == kNone) damaged_ = v;
      if (w != Walk::Ok) return w;
    }
    return Walk::Ok;
  }

  static constexpr size_t kNone = ~size_t{0};
  // The first volume that is cut short or damaged: its headers run past its end, do not read,
  // or (RAR 5) stop before its end block. kNone when every volume read whole.
  size_t damaged() const { return damaged_; }

  // 4 or 5 with the marker's offset, 0 when there is none.
  static int FindMarker(IInStream* in, uint64_t* at) {
    std::vector<uint8_t> buf(1u << 16);
    for (uint64_t base = 0; base < kMarkerSearch; base += buf.size() - 8) {
      size_t n = buf.size();
      uint64_t end = index::StreamSize(in);
      if (base >= end) return 0;
      n = static_cast<size_t>(std::min<uint64_t>(n, end - base));
      if (ReadAt(in, base, buf.data(), n) != win::S_OK) return 0;
      for (size_t i = 0; i + 8 <= n; ++i) {
        if (memcmp(&buf[i], kRar5Marker, 8) == 0) return *at = base + i, 5;
        if (memcmp(&buf[i], kRar4Marker, 7) == 0) return *at = base + i, 4;
      }
      if (n < buf.size()) return 0;
    }
    return 0;
  }

 private:
  // A part of a file: a new entry, or the continuation of the one split at the last volume end.
  void Part(bool splitBefore, bool dir, bool stored, uint64_t size, Segment seg) {
    if (splitBefore) {
      if (!entries_->empty() && open_) entries_->back().segments.push_back(seg);
      return;
    }
    if (open_ && !entries_->empty()) entries_->back().complete = false;  // its next part is missing
    Entry e;
    e.dir = dir;
    e.stored = stored;
    e.size = size;
    if (seg.size) e.segments.push_back(seg);
    entries_->push_back(std::move(e));
  }

  Walk Rar4(size_t v, uint64_t pos) {
    IInStream* in = volumes_[v].get();
    const uint64_t end = index::StreamSize(in);
    while (pos + 7 <= end) {
      uint8_t h[40] = {};
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof h, end - pos));
      if (ReadAt(in, pos, h, want) != win::S_OK) return Walk::Unreadable;
      const uint8_t type = h[2];
      const uint16_t flags = static_cast<uint16_t>(Le(h + 3, 2));
      const uint64_t headSize = Le(h + 5, 2);
      // Sizes are checked against what is left, never by adding first: a 64-bit packed size
      // could wrap the sum back to this header and loop for ever.
      if (headSize < 7 || headSize > end - pos) return Walk::Unreadable;
      uint64_t next = pos + headSize;
      if (type == 0x73) {
        // A volume that is not the first of its set.
        if (v == 0 && (flags & 0x0001) && !(flags & 0x0100)) return Walk::NotFirstVolume;
        if (flags & 0x80) return encrypted_ = true, Walk::Unreadable;  // encrypted headers
      } else if (type == 0x74) {
        if (headSize < 32) return Walk::Unreadable;
        uint64_t packed = Le(h + 7, 4), size = Le(h + 11, 4);
        if (flags & 0x100) {
          if (headSize < 40) return Walk::Unreadable;
          packed |= Le(h + 32, 4) << 32;
          size |= Le(h + 36, 4) << 32;
        }
        if (packed > end - next) return Walk::Unreadable;
        const bool dir = (flags & 0xE0) == 0xE0;
        Part(flags & 0x01, dir, h[25] == 0x30, size, Segment{v, next, packed});
        open_ = (flags & 0x02) != 0;
        next += packed;
      } else if (type == 0x7B) {
        return Walk::Ok;  // end of this volume
      } else if (flags & 0x8000) {
        if (headSize < 11 || Le(h + 7, 4) > end - next) return Walk::Unreadable;
        next += Le(h + 7, 4);
      }
      pos = next;
    }
    // The end block is optional in RAR 4; a few bytes short of a header are not.
    if (pos != end && damaged_ == kNone) damaged_ = v;
    return Walk::Ok;
  }

  Walk Rar5(size_t v, uint64_t pos) {
    IInStream* in = volumes_[v].get();
    const uint64_t end = index::StreamSize(in);
    while (pos + 7 <= end) {
      uint8_t h[64] = {};
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof h, end - pos));
      if (ReadAt(in, pos, h, want) != win::S_OK) return Walk::Unreadable;
      const uint8_t* p = h + 4;  // after the header's CRC
      const uint8_t* lim = h + want;
      uint64_t headSize = 0, type = 0, flags = 0, extra = 0, data = 0;
      if (!Vint(p, lim, &headSize)) return Walk::Unreadable;
      const uint64_t body = pos + static_cast<uint64_t>(p - h);
      if (headSize == 0 || headSize > (1u << 21)) return Walk::Unreadable;
      if (!Vint(p, lim, &type) || !Vint(p, lim, &flags)) return Walk::Unreadable;
      if ((flags & 0x1) && !Vint(p, lim, &extra)) return Walk::Unreadable;
      if ((flags & 0x2) && !Vint(p, lim, &data)) return Walk::Unreadable;
      if (headSize > end - body || data > end - body - headSize) return Walk::Unreadable;
      const uint64_t next = body + headSize + data;
      if (type == 1) {
        uint64_t archiveFlags = 0;
        if (!Vint(p, lim, &archiveFlags)) return Walk::Unreadable;
        // The volume number is present in every volume but the first.
        if (v == 0 && (archiveFlags & 0x2)) return Walk::NotFirstVolume;
      } else if (type == 4) {
        return encrypted_ = true, Walk::Unreadable;  // encrypted headers
      } else if (type == 2) {
        // File header: its own flags, size, attributes, optional time and CRC, compression.
        std::vector<uint8_t> head(static_cast<size_t>(headSize));
        if (ReadAt(in, body, head.data(), head.size()) != win::S_OK) return Walk::Unreadable;
        const uint8_t* q = head.data();
        const uint8_t* qend = q + head.size();
        uint64_t skip = 0, fileFlags = 0, size = 0, compression = 0;
        Vint(q, qend, &skip);  // type
        Vint(q, qend, &skip);  // flags
        if (flags & 0x1) Vint(q, qend, &skip);
        if (flags & 0x2) Vint(q, qend, &skip);
        if (!Vint(q, qend, &fileFlags) || !Vint(q, qend, &size) || !Vint(q, qend, &skip)) return Walk::Unreadable;
        const size_t optional = (fileFlags & 0x2 ? 4 : 0) + (fileFlags & 0x4 ? 4 : 0);
        if (optional > static_cast<size_t>(qend - q)) return Walk::Unreadable;
        q += optional;
        if (!Vint(q, qend, &compression)) return Walk::Unreadable;
        const bool stored = ((compression >> 7) & 0x7) == 0;
        Part(flags & 0x08, fileFlags & 0x1, stored, size, Segment{v, body + headSize, data});
        open_ = (flags & 0x10) != 0;
      } else if (type == 5) {
        return Walk::Ok;
      }
      pos = next;
    }
    // Every RAR 5 volume ends with its end block: one that ran out first was cut.
    if (damaged_ == kNone) damaged_ = v;
    return Walk::Ok;
  }

  const std::vector<win::ComPtr<IInStream>>& volumes_;
  std::vector<Entry>* entries_ = nullptr;
  bool open_ = false;  // the last file goes on in the next volume
  bool encrypted_ = false;
  size_t damaged_ = kNone;
};

}  // namespace sevenzip::standin::rar_walk
