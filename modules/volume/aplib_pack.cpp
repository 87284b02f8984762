// The packer of the aPLib format, for the template generator and the tests.
#include "aplib.h"

#include <algorithm>

namespace NVOL {

namespace {

// Bits go into tag bytes that are reserved in the output only when a group's first bit is needed,
// and are filled from the high bit down. Bytes written in between follow their tag byte, which is
// the order in which the depacker's BitReader fetches a new tag only after using all 8 bits.
class BitWriter {
 public:
  std::vector<uint8_t> out;
  void Byte(uint8_t v) { out.push_back(v); }
  void Bit(uint32_t b) {
    if (count_ == 0) {
      tagAt_ = out.size();
      out.push_back(0);
      count_ = 8;
    }
    --count_;
    if (b) out[tagAt_] |= static_cast<uint8_t>(1u << count_);
  }
  // Writes the bits of v below its top bit, each followed by a 1 if more bits follow. For example,
  // v=5 (binary 101) gives 0,1 then 1,0, which the reader rebuilds as 1→2→5. For v=1 it would
  // write nothing, so callers keep v at 2 or more.
  void Gamma(uint32_t v) {  // v >= 2
    int top = 31;
    while (!(v >> top)) --top;
    for (int i = top - 1; i >= 0; --i) {
      Bit((v >> i) & 1);
      Bit(i > 0 ? 1 : 0);
    }
  }

 private:
  size_t tagAt_ = 0;
  int count_ = 0;
};

// The gamma length of a normal match is the length less this.
uint32_t length_adjust(uint32_t offset) {
  return (offset >= 32000 ? 1 : 0) + (offset >= 1280 ? 1 : 0) + (offset < 128 ? 2 : 0);
}

constexpr int kHashBits = 16;
constexpr int kMaxChain = 48;
// kWindow limits how far back a match may reach, and kMaxLength limits how long one may be.
constexpr uint32_t kWindow = 1u << 22;
constexpr uint32_t kMaxLength = 1u << 24;

uint32_t hash3(const uint8_t* p) { return ((p[0] << 16 | p[1] << 8 | p[2]) * 2654435761u) >> (32 - kHashBits); }

}  // namespace

std::vector<uint8_t> ApPack(const uint8_t* data, size_t length) {
  BitWriter w;
  if (length == 0) return w.out;
  // head holds the newest position for each hash, and prev links each position to the previous one
  // with the same hash. Candidates are therefore tried newest first, at most kMaxChain of them.
  std::vector<int64_t> head(size_t(1) << kHashBits, -1);
  std::vector<int64_t> prev(length, -1);
  auto insert = [&](size_t at) {
    if (at + 3 > length) return;
    uint32_t h = hash3(data + at);
    prev[at] = head[h];
    head[h] = static_cast<int64_t>(at);
  };
  auto match_length = [&](size_t at, size_t from) {
    size_t limit = std::min<size_t>(length - at, kMaxLength), n = 0;
    while (n < limit && data[from + n] == data[at + n]) ++n;
    return static_cast<uint32_t>(n);
  };
  w.Byte(data[0]);
  insert(0);
  size_t pos = 1;
  uint32_t r0 = 0;
  bool lwm = false;
  while (pos < length) {
    uint32_t bestLength = 0, bestOffset = 0;
    if (pos + 3 <= length) {
      int chain = 0;
      for (int64_t c = head[hash3(data + pos)]; c >= 0 && chain < kMaxChain; c = prev[c], ++chain) {
        uint32_t offset = static_cast<uint32_t>(pos - c);
        if (offset > kWindow) break;
        uint32_t n = match_length(pos, c);
        if (n > bestLength) bestLength = n, bestOffset = offset;
        // A match this long ends the search early, which bounds the time spent on long runs.
        if (n >= 4096) break;
      }
    }
    // The depacker reads gamma 2 as a repeat of the last offset only when the previous item was
    // not a match, so a repeat is offered only then.
    uint32_t repeatLength = (!lwm && r0 && r0 <= pos) ? match_length(pos, pos - r0) : 0;
    uint32_t advance = 1;
    // A repeat writes no offset byte, so it wins even when it is one byte shorter than the best
    // match.
    if (repeatLength >= 2 && repeatLength + 1 >= bestLength) {
      w.Bit(1), w.Bit(0), w.Gamma(2), w.Gamma(repeatLength);
      advance = repeatLength;
      lwm = true;
    } else if (bestLength >= 2 && bestLength >= length_adjust(bestOffset) + 2) {
      w.Bit(1), w.Bit(0);
      w.Gamma((bestOffset >> 8) + (lwm ? 2 : 3));
      w.Byte(static_cast<uint8_t>(bestOffset));
      w.Gamma(bestLength - length_adjust(bestOffset));
      r0 = bestOffset;
      advance = bestLength;
      lwm = true;
    } else if (bestLength >= 2 && bestOffset < 128) {
      uint32_t n = std::min<uint32_t>(bestLength, 3);
      w.Bit(1), w.Bit(1), w.Bit(0);
      w.Byte(static_cast<uint8_t>(bestOffset << 1 | (n - 2)));
      r0 = bestOffset;
      advance = n;
      lwm = true;
    } else {
      // A single byte costs 7 bits as a 4-bit back reference of 1 to 15, or as 0 for a zero byte.
      // Otherwise it is a 9-bit literal.
      uint32_t near = 0;
      if (data[pos] != 0)
        for (uint32_t o = 1; o <= 15 && o <= pos; ++o)
          if (data[pos - o] == data[pos]) {
            near = o;
            break;
          }
      if (data[pos] == 0 || near) {
        w.Bit(1), w.Bit(1), w.Bit(1);
        for (int i = 3; i >= 0; --i) w.Bit((near >> i) & 1);
      } else {
        w.Bit(0);
        w.Byte(data[pos]);
      }
      lwm = false;
    }
    // Every consumed position enters the hash chains, so later matches can start inside this one.
    for (uint32_t i = 0; i < advance; ++i) insert(pos + i);
    pos += advance;
  }
  // The end mark is a short match whose byte is 0, meaning offset 0. A real short match always has
  // an offset of at least 1.
  w.Bit(1), w.Bit(1), w.Bit(0);
  w.Byte(0);
  return w.out;
}

}  // namespace NVOL
