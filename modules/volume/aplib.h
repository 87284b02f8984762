// The aPLib format: LZ77 with tag bits, gamma-coded lengths and offset high parts, and a
// reused last offset. The templates of the volume formatter are stored in it.
//
// The depacker never reads past the packed data nor writes past the output buffer, and never
// copies from before the output's start: a damaged stream fails instead, e.g. a match offset
// larger than what was unpacked so far, a gamma value that overflows 32 bits, or a stream that
// ends without its end mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NVOL {

// Unpacks `packed` into out[0, capacity). True with *unpacked set on a whole, valid stream, or,
// when `enough` is not 0, as soon as at least `enough` bytes are unpacked (the rest unread).
bool ApDepack(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t capacity, size_t* unpacked,
              size_t enough = 0);

// Packs data into the format (greedy, hash chains); build-time tools and tests only.
std::vector<uint8_t> ApPack(const uint8_t* data, size_t length);

}  // namespace NVOL
