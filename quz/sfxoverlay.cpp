// The overlay record of a self-extracting file, between the stub program and the archive.
#include "quzprivate.h"

namespace quz {

using namespace detail;

namespace {

// A record longer than this is not one the writer makes (two 260-character strings fit
// easily); refusing it keeps a damaged length from allocating gigabytes.
constexpr uint32_t kMaxOverlay = 64 * 1024;

}  // namespace

bool QuzSfxOverlay::Read(InFile* file, uint64_t e, QuzSfxOverlay* out) {
  uint8_t l[4];
  if (read_exact(file, e, l, 4) != S_OK) return false;
  uint32_t size = get32(l);
  if (size < 4 || size % 2 != 0 || size > kMaxOverlay) return false;
  std::vector<uint8_t> bytes(size);
  if (read_exact(file, e + 4, bytes.data(), size) != S_OK) return false;
  std::u16string strings[2];
  size_t unit = 0, units = size / 2;
  for (auto& s : strings) {
    for (;;) {
      if (unit == units) return false;  // no NUL inside L
      char16_t c = static_cast<char16_t>(get16(&bytes[unit * 2]));
      ++unit;
      if (c == 0) break;
      s.push_back(c);
    }
  }
  out->extractPath = std::move(strings[0]);
  out->setupProgram = std::move(strings[1]);
  return true;
}

std::vector<uint8_t> QuzSfxOverlay::Bytes() const {
  uint32_t size = static_cast<uint32_t>(2 * (extractPath.size() + setupProgram.size()) + 4);
  std::vector<uint8_t> out(4 + size);
  put32(out.data(), size);
  size_t pos = 4;
  for (const std::u16string* s : {&extractPath, &setupProgram}) {
    for (char16_t c : *s) {
      put16(&out[pos], static_cast<uint16_t>(c));
      pos += 2;
    }
    pos += 2;  // the NUL
  }
  return out;
}

}  // namespace quz
