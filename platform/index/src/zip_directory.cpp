// The central directory of a ZIP archive, read directly: ZIP64 records, data descriptors
// (sizes come from the directory, never from the local header), bytes before the archive (a
// self-extractor's stub shifts every offset the archive records).
#include <archive_index/index.h>

#include <algorithm>
#include <cstring>

namespace archive_index {

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

constexpr uint32_t kEndSig = 0x06054b50, kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;

constexpr uint64_t kNone = ~uint64_t{0};
constexpr uint64_t kEnd64Search = 0x10000;  // extensible data looked past, at most

// Where the ZIP64 end record that ends at 'locatorAt' starts, kNone when none does.
uint64_t FindEnd64(ByteSource& source, uint64_t locatorAt) {
  if (locatorAt < 56) return kNone;
  const uint64_t from = locatorAt - std::min<uint64_t>(locatorAt, kEnd64Search + 56);
  std::vector<uint8_t> area(static_cast<size_t>(locatorAt - from));
  if (!source.ReadAt(from, area.data(), area.size())) return kNone;
  for (size_t p = area.size() - 56 + 1; p-- > 0;) {
    if (U32(&area[p]) == kEnd64Sig && U64(&area[p + 4]) == area.size() - p - 12) return from + p;
  }
  return kNone;
}

}  // namespace

bool ReadZipDirectory(ByteSource& source, uint64_t fileSize, std::vector<ZipEntry>* entries) {
  entries->clear();
  if (fileSize < 22) return false;
  const uint64_t tailSize = std::min<uint64_t>(fileSize, 22 + 0xFFFF);
  std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
  const uint64_t tailAt = fileSize - tailSize;
  if (!source.ReadAt(tailAt, tail.data(), tail.size())) return false;
  // The last end record whose comment fits in the file.
  int64_t end = -1;
  for (int64_t p = static_cast<int64_t>(tail.size()) - 22; p >= 0; --p) {
    if (U32(&tail[p]) == kEndSig && p + 22 + U16(&tail[p + 20]) <= static_cast<int64_t>(tail.size())) {
      end = p;
      break;
    }
  }
  if (end < 0) return false;
  const uint8_t* e = &tail[end];
  const uint64_t endAt = tailAt + static_cast<uint64_t>(end);
  // An archive split in parts (.z01, ...) places its items by part: one file cannot serve them.
  if (U16(e + 4) != 0 && U16(e + 4) != 0xFFFF) return false;
  uint64_t count = U16(e + 10), cdSize = U32(e + 12), cdOffset = U32(e + 16);
  uint64_t cdAt = 0;
  if (endAt >= 20 && (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF ||
                      (end >= 20 && U32(&tail[end - 20]) == kLocator64Sig))) {
    uint8_t loc[20];
    if (!source.ReadAt(endAt - 20, loc, 20) || U32(loc) != kLocator64Sig) return false;
    const uint64_t end64Stated = U64(loc + 8);
    // The ZIP64 end record ends where its locator starts (it may carry extensible data, so it
    // is found by its own size); the offset the locator states tells the shift.
    uint8_t rec[56];
    const uint64_t locatorAt = endAt - 20;
    uint64_t end64At = FindEnd64(source, locatorAt);
    if (end64At == kNone) {
      if (end64Stated > locatorAt - std::min<uint64_t>(locatorAt, 56) || !source.ReadAt(end64Stated, rec, 12) ||
          U32(rec) != kEnd64Sig || U64(rec + 4) > locatorAt - end64Stated - 12)
        return false;
      end64At = end64Stated;
    }
    if (!source.ReadAt(end64At, rec, 56)) return false;
    if (U32(rec + 16) != 0) return false;  // split in parts, as above
    count = U64(rec + 32);
    cdSize = U64(rec + 40);
    cdOffset = U64(rec + 48);
    if (end64At < end64Stated) return false;
    cdAt = cdOffset + (end64At - end64Stated);
  } else {
    if (endAt < cdSize) return false;
    const uint64_t actual = endAt - cdSize;
    if (actual < cdOffset) return false;
    cdAt = actual;  // bytes before the archive: everything moves by actual - cdOffset
  }
  const uint64_t shift = cdAt - cdOffset;
  if (cdSize > (1ull << 32) || cdAt > fileSize || cdSize > fileSize - cdAt || count > cdSize / 46 + 1) return false;
  std::vector<uint8_t> cd(static_cast<size_t>(cdSize));
  if (!source.ReadAt(cdAt, cd.data(), cd.size())) return false;
  size_t p = 0;
  entries->reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cd.size() || U32(&cd[p]) != kCentralSig) return false;
    const uint8_t* h = &cd[p];
    ZipEntry z;
    z.flags = U16(h + 8);
    z.madeOn = h[5];
    z.method = U16(h + 10);
    z.dosTime = U32(h + 12);
    z.crc = U32(h + 16);
    z.packSize = U32(h + 20);
    z.size = U32(h + 24);
    const size_t nameLen = U16(h + 28), extraLen = U16(h + 30), commentLen = U16(h + 32);
    uint64_t local = U32(h + 42);
    if (p + 46 + nameLen + extraLen + commentLen > cd.size()) return false;
    z.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    z.encrypted = z.flags & 1;
    const uint8_t* x = h + 46 + nameLen;
    for (size_t q = 0; q + 4 <= extraLen;) {
      const uint16_t id = U16(x + q), len = U16(x + q + 2);
      const uint8_t* d = x + q + 4;
      if (q + 4 + len > extraLen) break;
      if (id == 0x0001) {
        size_t r = 0;
        if (z.size == 0xFFFFFFFF && r + 8 <= len) z.size = U64(d + r), r += 8;
        if (z.packSize == 0xFFFFFFFF && r + 8 <= len) z.packSize = U64(d + r), r += 8;
        if (local == 0xFFFFFFFF && r + 8 <= len) local = U64(d + r), r += 8;
      } else if (id == 0x9901 && len >= 7) {
        z.aes = true;
        z.method = U16(d + 5);
      }
      q += 4 + len;
    }
    z.localHeader = local + shift;
    entries->push_back(std::move(z));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return true;
}

bool ZipDataOffset(ByteSource& source, const ZipEntry& entry, uint64_t* offset) {
  uint8_t h[30];
  if (!source.ReadAt(entry.localHeader, h, 30) || U32(h) != kLocalSig) return false;
  *offset = entry.localHeader + 30 + U16(h + 26) + U16(h + 28);
  return true;
}

}  // namespace archive_index
