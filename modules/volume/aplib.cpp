#include "aplib.h"

#include <algorithm>
#include <cstring>

namespace NVOL {

namespace {

class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool Byte(uint32_t* v) {
    if (p_ == end_) return false;
    *v = *p_++;
    return true;
  }
  bool Bit(uint32_t* b) {
    if (count_ == 0) {
      if (p_ == end_) return false;
      tag_ = *p_++;
      count_ = 8;
    }
    *b = (tag_ >> 7) & 1;
    tag_ = static_cast<uint8_t>(tag_ << 1);
    --count_;
    return true;
  }
  bool Gamma(uint32_t* v) {
    uint32_t result = 1, b = 0, more = 0;
    do {
      if (result & 0x80000000u) return false;
      if (!Bit(&b)) return false;
      result = (result << 1) | b;
      if (!Bit(&more)) return false;
    } while (more);
    *v = result;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  uint8_t tag_ = 0;
  int count_ = 0;
};

}  // namespace

bool ApDepack(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t capacity, size_t* unpacked,
              size_t enough) {
  *unpacked = 0;
  if (!packed || !out || packedLength == 0 || capacity == 0) return false;
  BitReader in(packed, packedLength);
  size_t pos = 0;
  uint32_t v = 0;
  if (!in.Byte(&v)) return false;
  out[pos++] = static_cast<uint8_t>(v);
  uint32_t r0 = 0;
  bool lwm = false;  // the last item was a match: a repeat of the last offset is not possible
  auto copy = [&](uint32_t offset, uint32_t length) {
    if (offset == 0 || offset > pos || length > capacity - pos) return false;
    // An overlapping match repeats the last `offset` bytes: copy whole periods, each copy
    // taking everything written since the source start (so the pieces double).
    const size_t from = pos - offset;
    while (length > 0) {
      size_t n = std::min<size_t>(length, pos - from);
      std::memcpy(out + pos, out + from, n);
      pos += n;
      length -= static_cast<uint32_t>(n);
    }
    return true;
  };
  for (;;) {
    if (enough && pos >= enough) break;
    uint32_t b = 0;
    if (!in.Bit(&b)) return false;
    if (b == 0) {  // literal
      if (!in.Byte(&v) || pos == capacity) return false;
      out[pos++] = static_cast<uint8_t>(v);
      lwm = false;
      continue;
    }
    if (!in.Bit(&b)) return false;
    if (b == 0) {  // match with a gamma-coded offset
      uint32_t high = 0, length = 0;
      if (!in.Gamma(&high)) return false;
      if (!lwm && high == 2) {
        if (!in.Gamma(&length) || !copy(r0, length)) return false;
      } else {
        high -= lwm ? 2 : 3;
        if (high > 0xFFFFFF || !in.Byte(&v)) return false;
        uint32_t offset = (high << 8) | v;
        if (!in.Gamma(&length)) return false;
        if (offset >= 32000) ++length;
        if (offset >= 1280) ++length;
        if (offset < 128) length += 2;
        if (!copy(offset, length)) return false;
        r0 = offset;
      }
      lwm = true;
      continue;
    }
    if (!in.Bit(&b)) return false;
    if (b == 0) {  // short match, or the end mark
      if (!in.Byte(&v)) return false;
      uint32_t offset = v >> 1, length = 2 + (v & 1);
      if (offset == 0) break;
      if (!copy(offset, length)) return false;
      r0 = offset;
      lwm = true;
      continue;
    }
    uint32_t offset = 0;  // one byte from up to 15 back, or a zero byte
    for (int i = 0; i < 4; ++i) {
      if (!in.Bit(&b)) return false;
      offset = (offset << 1) | b;
    }
    if (pos == capacity || offset > pos) return false;
    out[pos] = offset ? out[pos - offset] : 0;
    ++pos;
    lwm = false;
  }
  *unpacked = pos;
  return true;
}

}  // namespace NVOL
