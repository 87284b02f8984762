// Bitmaps as process-local pixel blocks behind small tokens.
#include <win/bitmap.h>
#include <win/error.h>
#include <win/resource.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace win {
namespace {

// Width and height are always positive here, and bits holds row_bytes(width, depth) times height
// bytes.
struct Bitmap {
  int width = 0;
  int height = 0;
  UINT depth = 0;
  std::vector<uint8_t> bits;  // device layout: top down, rows padded to 2 bytes
};

struct Table {
  std::mutex lock;
  // Tokens start at this value and grow by 4 for each bitmap; they are never reused, even after
  // DeleteObject.
  uintptr_t next = 0x2000;
  std::map<uintptr_t, Bitmap> bitmaps;
};

Table& table() {
  // Allocated once and never freed, so it stays valid for calls made while other statics are being
  // destroyed.
  static Table* t = new Table;
  return *t;
}

// Rounds each row up to a whole 16-bit unit: width 3 at 24 bits is 72 bits, (72 + 15) / 16 = 5
// units, or 10 bytes.
size_t row_bytes(int width, UINT depth) { return ((static_cast<size_t>(width) * depth + 15) / 16) * 2; }

HBITMAP add(Bitmap b) {
  Table& t = table();
  std::lock_guard g(t.lock);
  uintptr_t token = t.next;
  t.next += 4;
  t.bitmaps.emplace(token, std::move(b));
  return reinterpret_cast<HBITMAP>(token);
}

// Little-endian reads; the cast keeps the top byte from shifting into an int's sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A DIB (or a ".bmp" file) into the device layout; false when damaged or unsupported.
bool decode_dib(const uint8_t* data, size_t size, Bitmap* out) {
  // A file header's pixel offset counts from the start of the file; after its 14 bytes are
  // skipped, the offset is made relative to the info header. Zero means the offset is derived from
  // the info header instead.
  size_t dataStart = 0;
  if (size >= 14 && data[0] == 'B' && data[1] == 'M') {
    dataStart = le32(data + 10);
    data += 14;
    size -= 14;
    if (dataStart < 14) return false;
    dataStart -= 14;
  }
  if (size < 40) return false;
  uint32_t headerSize = le32(data);
  int32_t width = static_cast<int32_t>(le32(data + 4));
  int32_t height = static_cast<int32_t>(le32(data + 8));
  uint16_t depth = le16(data + 14);
  uint32_t compression = le32(data + 16);
  if (headerSize < 40 || headerSize > size || width <= 0 || height == 0 || width > 4096 || height > 4096 ||
      height < -4096)
    return false;
  // BI_RGB, or BI_BITFIELDS with 32 bits (masks assumed to be the usual B, G, R order).
  if ((depth != 24 && depth != 32) || !(compression == 0 || (compression == 3 && depth == 32))) return false;
  // A positive height means rows are stored bottom up, a negative one top down.
  bool bottomUp = height > 0;
  int rows = bottomUp ? height : -height;
  // BI_BITFIELDS with a bare 40-byte header is followed by three 4-byte colour masks before the
  // pixels.
  size_t offset = dataStart ? dataStart : headerSize + (compression == 3 && headerSize == 40 ? 12 : 0);
  // Source rows are padded to 4 bytes: width 3 at 24 bits gives (72 + 31) / 32 = 3 words, or 12
  // bytes.
  size_t srcRow = ((static_cast<size_t>(width) * depth + 31) / 32) * 4;
  // Dividing instead of multiplying srcRow by rows avoids overflow while checking that every row
  // lies inside the data.
  if (offset > size || (size - offset) / srcRow < static_cast<size_t>(rows)) return false;
  size_t dstRow = row_bytes(width, depth);
  out->width = width;
  out->height = rows;
  out->depth = depth;
  out->bits.assign(dstRow * static_cast<size_t>(rows), 0);
  // Only pixel bytes are copied; the destination padding stays zero from assign.
  size_t used = static_cast<size_t>(width) * depth / 8;
  for (int y = 0; y < rows; ++y) {
    // Bottom-up sources are flipped so that row 0 is the top row.
    int src = bottomUp ? rows - 1 - y : y;
    std::memcpy(out->bits.data() + dstRow * static_cast<size_t>(y), data + offset + srcRow * static_cast<size_t>(src), used);
  }
  return true;
}

}  // namespace

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || planes != 1 ||
      (bitsPerPixel != 1 && bitsPerPixel != 24 && bitsPerPixel != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Bitmap b;
  b.width = width;
  b.height = height;
  b.depth = bitsPerPixel;
  // When given, bits must already hold rows in the 2-byte padded layout, row_bytes times height
  // bytes; without it the bitmap starts zeroed.
  b.bits.assign(row_bytes(width, bitsPerPixel) * static_cast<size_t>(height), 0);
  if (bits) std::memcpy(b.bits.data(), bits, b.bits.size());
  return add(std::move(b));
}

HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name) {
  HRSRC res = FindResourceW(module, name, RT_BITMAP);
  if (!res) return nullptr;
  HGLOBAL data = LoadResource(module, res);
  if (!data) return nullptr;
  Bitmap b;
  // A failed decode leaves no bitmap behind and reports ERROR_INVALID_DATA.
  if (!decode_dib(static_cast<const uint8_t*>(LockResource(data)), SizeofResource(module, res), &b)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return add(std::move(b));
}

LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, void* bits) {
  Table& t = table();
  // The table lock is held through the copy, so a concurrent DeleteObject cannot free the pixels
  // mid-read.
  std::lock_guard g(t.lock);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(bitmap));
  if (it == t.bitmaps.end() || bytes < 0 || !bits) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Copies at most the bitmap's size and returns how many bytes were copied.
  size_t n = std::min(static_cast<size_t>(bytes), it->second.bits.size());
  std::memcpy(bits, it->second.bits.data(), n);
  return static_cast<LONG>(n);
}

LONG SetBitmapBits(HBITMAP bitmap, DWORD bytes, const void* bits) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(bitmap));
  if (it == t.bitmaps.end() || !bits) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  size_t n = std::min(static_cast<size_t>(bytes), it->second.bits.size());
  std::memcpy(it->second.bits.data(), bits, n);
  return static_cast<LONG>(n);
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(object));
  if (it == t.bitmaps.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A missing or too-small buffer returns 0 without setting an error; only bitmaps from this table
  // are known.
  if (!out || size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP bm{};
  bm.bmWidth = it->second.width;
  bm.bmHeight = it->second.height;
  bm.bmWidthBytes = static_cast<LONG>(row_bytes(it->second.width, it->second.depth));
  bm.bmPlanes = 1;
  bm.bmBitsPixel = static_cast<WORD>(it->second.depth);
  std::memcpy(out, &bm, sizeof bm);
  return sizeof(BITMAP);
}

BOOL DeleteObject(HGDIOBJ object) {
  Table& t = table();
  std::lock_guard g(t.lock);
  // Unknown tokens return FALSE without setting the last error.
  return t.bitmaps.erase(reinterpret_cast<uintptr_t>(object)) ? TRUE : FALSE;
}

}  // namespace win
