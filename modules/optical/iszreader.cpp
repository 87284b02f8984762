/*
 * Serves the stored sectors of an ISZ image. Open checks the extension and header, then either
 * builds an all-stored chunk table and derives the segment layout from the segment size, or reads,
 * unmasks and parses the chunk pointer table and any segment table. ReadSectors fetches sectors
 * one at a time through ReadSector, which decodes the chunk holding the sector into chunk_ and
 * keeps it held until another chunk is asked for. ReadChunk maps a chunk to its segment file,
 * joins a chunk split across two files, and decrypts it when encryption is above 1, so SetPassword
 * must come before such reads.
 */
#include "iszreader.h"

#include "cdimage.h"

#include <win/file.h>
#include <win/string.h>

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace NISO {

namespace {

ULONGLONG le64(const BYTE* p) { return le32(p) | static_cast<ULONGLONG>(le32(p + 4)) << 32; }

// The only sector sizes accepted; CheckHeader also requires the chunk size to be a whole multiple
// of one of them.
bool valid_sector_size(ULONG size) { return size == 2048 || size == 2336 || size == 2352 || size == 2448; }

}  // namespace

// The caller supplies at least kIszHeaderSize bytes. Fields are little-endian at fixed offsets,
// and bytes not read here, such as 6 to 9 and 34, are ignored.
IszHeader ParseIszHeader(const BYTE* p) {
  IszHeader h{};
  h.headerSize = p[4];
  h.version = static_cast<signed char>(p[5]);
  h.sectorSize = static_cast<USHORT>(p[10] | p[11] << 8);
  h.totalSectors = le32(p + 12);
  h.encryption = p[16];
  h.segmentSize = le64(p + 17);
  h.chunkCount = le32(p + 25);
  h.chunkSize = le32(p + 29);
  h.pointerLength = p[33];
  h.pointerOffset = le32(p + 35);
  h.segmentOffset = le32(p + 39);
  h.dataOffset = le32(p + 43);
  return h;
}

// The mask repeats by position from the buffer's start, so the whole table must be passed from its
// first byte. Applying it twice restores the bytes.
void UnmaskIszTable(BYTE* data, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) data[i] ^= kIszTableMask[i % 4];
}

IszReader::~IszReader() { Close(); }

// Can run repeatedly and on a reader never opened. Besides the tables, it wipes the password and
// the key.
void IszReader::Close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  packed_.clear();
  chunk_.clear();
  decrypt_.clear();
  chunks_.clear();
  segments_.clear();
  held_ = -1;
  NQVModule::SecureZero(password_, sizeof password_);
  passwordLength_ = 0;
  aes_.Clear();
}

// Example: sector size 2048 and chunk size 65536 give 32 sectors per chunk, so 100 sectors need
// exactly 4 chunks. A pointer entry holds a 3-byte size and type, so a table needs at least 3
// bytes per entry.
bool IszReader::CheckHeader() const {
  const IszHeader& h = header_;
  if (h.version > 1 || !valid_sector_size(h.sectorSize)) return false;
  if (h.chunkSize == 0 || h.chunkSize > kIszMaxChunk || h.chunkSize % h.sectorSize) return false;
  ULONG perChunk = h.chunkSize / h.sectorSize;
  ULONGLONG wanted = (static_cast<ULONGLONG>(h.totalSectors) + perChunk - 1) / perChunk;
  if (h.chunkCount != wanted) return false;
  if (h.pointerOffset && h.pointerLength < 3) return false;
  if (h.segmentOffset && h.segmentOffset > h.dataOffset) return false;
  return true;
}

// With no pointer table, every chunk is stored and they lie back to back from dataOffset.
bool IszReader::BuildChunkTable(const BYTE* pointers, size_t bytes) {
  const IszHeader& h = header_;
  if (!CheckHeader()) return false;
  sectorsPerChunk_ = h.chunkSize / h.sectorSize;
  chunks_.clear();
  if (!pointers) {
    chunks_.reserve(h.chunkCount);
    for (ULONG i = 0; i < h.chunkCount; ++i)
      chunks_.push_back({IszStored, h.dataOffset + static_cast<ULONGLONG>(i) * h.chunkSize, h.chunkSize});
    if (h.chunkCount) {
      // Only the last chunk is short. Example: 100 sectors at 32 per chunk leave 100 - 96 = 4
      // sectors, so 8192 bytes at sector size 2048.
      ULONG lastSectors = h.totalSectors - (h.chunkCount - 1) * sectorsPerChunk_;
      chunks_.back().size = lastSectors * h.sectorSize;
    }
    return true;
  }
  if (bytes < static_cast<ULONGLONG>(h.pointerLength) * h.chunkCount) return false;
  chunks_.reserve(h.chunkCount);
  ULONGLONG offset = h.dataOffset;
  for (ULONG i = 0; i < h.chunkCount; ++i) {
    const BYTE* b = pointers + static_cast<size_t>(i) * h.pointerLength;
    // The low 22 bits are the stored size and the top 2 bits of the third byte are the type. Bytes
    // past the third in a longer entry are ignored.
    ULONG size = b[0] | b[1] << 8 | (b[2] & 0x3F) << 16;
    BYTE type = b[2] & 0xC0;
    chunks_.push_back({type, offset, size});
    // Offsets run across all segments as one stream; a zero chunk occupies no bytes there.
    if (type != IszZero) offset += size;
  }
  return true;
}

// Records are 24 bytes; a trailing partial record is ignored, and a record with a chunk count of 0
// ends the table. leftSize is how many bytes of a segment's last chunk continue in the next
// segment file.
bool IszReader::BuildSegmentTable(const BYTE* table, size_t bytes) {
  segments_.clear();
  for (size_t at = 0; at + 24 <= bytes; at += 24) {
    const BYTE* r = table + at;
    ULONG count = le32(r + 8);
    if (count == 0) break;
    if (segments_.size() == kIszMaxSegments) return false;
    IszSegmentEntry s{};
    s.segmentSize = le64(r);
    s.chunks = count;
    s.firstChunk = le32(r + 12);
    s.dataOffset = le32(r + 16);
    s.leftSize = le32(r + 20);
    // Written as a subtraction so that firstChunk + count cannot overflow.
    if (s.firstChunk >= chunks_.size() || count > chunks_.size() - s.firstChunk) return false;
    s.lastChunk = s.firstChunk + count - 1;
    if (s.leftSize > header_.chunkSize) return false;
    segments_.push_back(std::move(s));
  }
  return true;
}

// Used only without a pointer table. When header plus data fit one segment size, segments_ stays
// empty and every read goes to the .isz file. Failure is signalled by clearing chunks_, which Open
// then rejects.
void IszReader::ComputeSegments() {
  const IszHeader& h = header_;
  segments_.clear();
  const LONGLONG data = static_cast<LONGLONG>(h.totalSectors) * h.sectorSize;
  if (h.segmentSize == 0 || h.headerSize + static_cast<ULONGLONG>(data) <= h.segmentSize) return;
  LONGLONG remaining = data, carry = 0;
  ULONG next = 0;
  while (remaining > 0) {
    if (segments_.size() == kIszMaxSegments) {
      segments_.clear();
      chunks_.clear();  // marks the failure
      return;
    }
    LONGLONG fileData = remaining;
    // Example: header 64, segment size 1000, chunk 400, 2000 data bytes. Segment 0 takes 936
    // bytes, so 3 chunks, and 264 bytes carry over. Segment 1 starts its own chunks at 64 + 264 =
    // 328 and holds the other 2 chunks.
    if (h.headerSize + carry + remaining > static_cast<LONGLONG>(h.segmentSize))
      fileData = static_cast<LONGLONG>(h.segmentSize) - (carry + h.headerSize);
    // The header plus the carried bytes already fill the segment, so no progress is possible.
    if (fileData <= 0) {
      segments_.clear();
      chunks_.clear();
      return;
    }
    ULONG n = static_cast<ULONG>((fileData + h.chunkSize - 1) / h.chunkSize);
    IszSegmentEntry s{};
    s.firstChunk = next;
    s.lastChunk = next + n - 1;
    s.chunks = n;
    s.dataOffset = static_cast<ULONG>(carry + h.headerSize);
    s.segmentSize = h.headerSize + carry + fileData;
    remaining -= static_cast<LONGLONG>(n) * h.chunkSize;
    carry = remaining > 0 ? static_cast<LONGLONG>(n) * h.chunkSize - fileData : 0;
    s.leftSize = static_cast<ULONG>(carry);
    next += n;
    segments_.push_back(std::move(s));
  }
  // The layout would need more chunks than the table holds.
  if (next > chunks_.size()) chunks_.clear();
}

// Segment i of image.isz is image.i01, image.i02, ...
std::u16string IszReader::SegmentPath(size_t i) const {
  // Segment 0 is the .isz file itself. Later ones replace everything after the last dot, which
  // Open guarantees exists. Callers keep i below kIszMaxSegments, so two digits suffice.
  if (i == 0) return path_;
  char digits[8];
  snprintf(digits, sizeof digits, "i%02u", static_cast<unsigned>(i % 100));
  return path_.substr(0, path_.rfind(u'.') + 1) + std::u16string(digits, digits + strlen(digits));
}

// The bytes of the first segment and of the ones after it that exist, up to the first missing.
ULONGLONG IszReader::PresentBytes(ULONGLONG firstSize) const {
  // Without a segment size only the first file counts. A file that cannot be opened or sized ends
  // the sum.
  ULONGLONG total = firstSize;
  if (header_.segmentSize == 0) return total;
  for (ULONG i = 1; i < kIszMaxSegments; ++i) {
    HANDLE h = OpenForRead(SegmentPath(i).c_str());
    if (h == INVALID_HANDLE_VALUE) break;
    LARGE_INTEGER size{};
    bool sized = GetFileSizeEx(h, &size);
    CloseHandle(h);
    if (!sized) break;
    total += static_cast<ULONGLONG>(size.QuadPart);
  }
  return total;
}

bool IszReader::Open(const WCHAR* path) {
  Close();
  std::u16string p = path ? path : u"";
  size_t dot = p.rfind(u'.');
  // The extension is compared without regard to case; anything but .isz is refused before the file
  // is opened.
  if (dot == std::u16string::npos || !EqualsNoCase(std::u16string_view(p).substr(dot), u".isz")) return false;
  file_ = OpenForRead(path);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  path_ = p;
  BYTE head[kIszHeaderSize];
  ULONG got = 0;
  if (ReadFileAt(file_, 0, head, sizeof head, &got) != S_OK || got != sizeof head || memcmp(head, "IsZ!", 4)) {
    Close();
    return false;
  }
  header_ = ParseIszHeader(head);
  if (!CheckHeader()) {
    Close();
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) {
    Close();
    return false;
  }
  const ULONGLONG fileSize = static_cast<ULONGLONG>(size.QuadPart);
  bool ok;
  if (header_.pointerOffset == 0) {
    // Every chunk is stored: the data must fit the segment files present, so a header cannot
    // claim a table of millions of chunks over a file of a few bytes.
    ok = static_cast<ULONGLONG>(header_.totalSectors) * header_.sectorSize <= PresentBytes(fileSize) &&
         BuildChunkTable(nullptr, 0);
    if (ok) {
      // Needs chunks_ filled first, since it checks the derived chunk count against it.
      ComputeSegments();
      // An empty table here means ComputeSegments failed, unless the image has no chunks.
      ok = !chunks_.empty() || header_.chunkCount == 0;
    }
  } else {
    ULONGLONG bytes = static_cast<ULONGLONG>(header_.pointerLength) * header_.chunkCount;
    ok = header_.pointerOffset + bytes <= fileSize;
    std::vector<BYTE> table;
    if (ok) {
      table.resize(bytes);
      ok = ReadFileAt(file_, header_.pointerOffset, table.data(), static_cast<ULONG>(bytes), &got) == S_OK &&
           got == bytes;
    }
    if (ok) {
      // Unmasked before parsing; a masked table would yield arbitrary sizes and types.
      UnmaskIszTable(table.data(), table.size());
      ok = BuildChunkTable(table.data(), table.size());
    }
    if (ok && header_.segmentOffset) {
      // A segment table that ends past the data start or the file is damage, not a size.
      ok = header_.segmentOffset <= header_.dataOffset && header_.dataOffset <= fileSize;
      // The table never holds more records than segments allowed, plus its end record.
      ULONG span = ok ? std::min<ULONG>(header_.dataOffset - header_.segmentOffset, (kIszMaxSegments + 1) * 24) : 0;
      std::vector<BYTE> seg(span);
      if (ok) ok = ReadFileAt(file_, header_.segmentOffset, seg.data(), span, &got) == S_OK && got == span;
      if (ok) {
        UnmaskIszTable(seg.data(), seg.size());
        ok = BuildSegmentTable(seg.data(), seg.size());
      }
    }
  }
  if (!ok) {
    Close();
    return false;
  }
  // Paths are set only after the tables are accepted, one per segment.
  for (size_t i = 0; i < segments_.size(); ++i) segments_[i].path = SegmentPath(i);
  // These buffers are at most kIszMaxChunk bytes each; ReadChunk refuses any stored size above the
  // chunk size.
  packed_.resize(header_.chunkSize);
  chunk_.resize(header_.chunkSize);
  decrypt_.resize(header_.chunkSize);
  current_ = 0;
  held_ = -1;
  return true;
}

// password must be non-null. At most 31 characters are kept. The key is the password bytes padded
// with zeros to the key length. Example: "abc" with encryption 2 gives a 16-byte key, "abc"
// followed by 13 zero bytes.
int IszReader::SetPassword(const char* password) {
  if (header_.encryption == 0) return -1;
  passwordLength_ = static_cast<ULONG>(strnlen(password, 31));
  memcpy(password_, password, passwordLength_);
  password_[passwordLength_] = 0;
  if (header_.encryption == 1) return 0;
  ULONG keyLength = header_.encryption == 3 ? 24 : header_.encryption == 4 ? 32 : 16;
  BYTE key[32] = {};
  memcpy(key, password_, std::min(keyLength, passwordLength_));
  aes_.SetDecryptKey(key, keyLength);
  NQVModule::SecureZero(key, sizeof key);
  return 0;
}

// current_ is updated even when the open fails, but file_ is left invalid, so the next call opens
// again.
bool IszReader::OpenSegment(ULONG segment) {
  if (segment == current_ && file_ != INVALID_HANDLE_VALUE) return true;
  if (segment >= segments_.size()) return false;
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = OpenForRead(segments_[segment].path.c_str());
  current_ = segment;
  return file_ != INVALID_HANDLE_VALUE;
}

bool IszReader::ReadSegmentBytes(ULONG segment, ULONGLONG position, BYTE* destination, ULONG bytes) {
  if (!OpenSegment(segment)) return false;
  ULONG got = 0;
  return ReadFileAt(file_, position, destination, bytes, &got) == S_OK && got == bytes;
}

// The position inside a segment is the chunk's stream offset minus that of the segment's first
// chunk, plus the segment's dataOffset. The search starts from the current segment to keep
// consecutive reads in one file.
bool IszReader::ReadChunk(ULONG index, BYTE* destination) {
  const IszChunkEntry& e = chunks_[index];
  if (e.size > header_.chunkSize) return false;
  if (segments_.empty()) {
    ULONG got = 0;
    if (ReadFileAt(file_, e.offset, destination, e.size, &got) != S_OK || got != e.size) return false;
  } else {
    ULONG s = current_;
    if (s >= segments_.size() || index < segments_[s].firstChunk || index > segments_[s].lastChunk) {
      s = 0;
      while (s < segments_.size() && (index < segments_[s].firstChunk || index > segments_[s].lastChunk)) ++s;
      if (s == segments_.size()) return false;
    }
    const IszSegmentEntry& seg = segments_[s];
    ULONGLONG first = chunks_[seg.firstChunk].offset;
    if (e.offset < first) return false;
    ULONGLONG position = e.offset - first + seg.dataOffset;
    if (index != seg.lastChunk || seg.leftSize == 0) {
      if (!ReadSegmentBytes(s, position, destination, e.size)) return false;
    } else {
      if (seg.leftSize > e.size) return false;
      ULONG here = e.size - seg.leftSize;
      if (!ReadSegmentBytes(s, position, destination, here)) return false;
      if (s + 1 >= segments_.size()) return false;
      const IszSegmentEntry& next = segments_[s + 1];
      if (next.dataOffset < seg.leftSize) return false;
      if (!ReadSegmentBytes(s + 1, next.dataOffset - seg.leftSize, destination + here, seg.leftSize)) return false;
    }
  }
  if (header_.encryption > 1) {
    if (!aes_.IsSet()) return false;
    // Only whole 16-byte blocks are decrypted; a shorter tail is left as stored. The copy is
    // needed because ProcessBlocks writes into destination.
    ULONG whole = e.size & ~15u;
    if (whole) {
      memcpy(decrypt_.data(), destination, whole);
      if (!aes_.ProcessBlocks(decrypt_.data(), destination, whole)) return false;
    }
  }
  return true;
}

// Out of range, or with no chunk table, the sector is zero-filled and false returned.
bool IszReader::ReadSector(ULONG sector, BYTE* destination) {
  const ULONG sectorSize = header_.sectorSize;
  if (sector >= header_.totalSectors || chunks_.empty()) {
    memset(destination, 0, sectorSize);
    return false;
  }
  ULONG j = sector / sectorsPerChunk_;
  if (j >= chunks_.size()) return false;
  if (held_ != j) {
    // Cleared before decoding, so a failed decode leaves no chunk marked as held.
    held_ = -1;
    const IszChunkEntry& e = chunks_[j];
    ULONG firstOfChunk = j * sectorsPerChunk_;
    // expected is what the chunk must yield: a full chunk, or fewer sectors for the last one.
    ULONG expected = std::min(sectorsPerChunk_, header_.totalSectors - firstOfChunk) * sectorSize;
    switch (e.type) {
      case IszZero:
        memset(chunk_.data(), 0, header_.chunkSize);
        break;
      case IszStored:
        if (e.size < expected || !ReadChunk(j, chunk_.data())) return false;
        break;
      case IszZlib: {
        if (!ReadChunk(j, packed_.data())) return false;
        uLongf out = header_.chunkSize;
        if (uncompress(chunk_.data(), &out, packed_.data(), e.size) != Z_OK || out < expected) return false;
        break;
      }
      // Covers IszBzip2, the only type the 2-bit field leaves.
      default: {
        if (!ReadChunk(j, packed_.data())) return false;
        unsigned int out = header_.chunkSize;
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(chunk_.data()), &out,
                                       reinterpret_cast<char*>(packed_.data()), e.size, 0, 0) != BZ_OK ||
            out < expected)
          return false;
        break;
      }
    }
    held_ = j;
  }
  // Example: sector 70 at 32 per chunk is in chunk 2, at 6 sectors into it.
  memcpy(destination, chunk_.data() + static_cast<size_t>(sector % sectorsPerChunk_) * sectorSize, sectorSize);
  return true;
}

// first + i is computed in 64 bits so it cannot wrap. On any failure 0 is returned, though sectors
// already read stay in buffer. A sector past the end is zero-filled before returning 0.
LONGLONG IszReader::ReadSectors(void* buffer, ULONG first, LONG count) {
  const LONGLONG total = static_cast<LONGLONG>(count) * header_.sectorSize;
  if (count < 1) return total;
  auto* out = static_cast<BYTE*>(buffer);
  for (LONG i = 0; i < count; ++i) {
    BYTE* to = out + static_cast<size_t>(i) * header_.sectorSize;
    ULONGLONG sector = static_cast<ULONGLONG>(first) + i;
    if (sector >= header_.totalSectors) {
      memset(to, 0, header_.sectorSize);
      return 0;
    }
    if (!ReadSector(static_cast<ULONG>(sector), to)) return 0;
  }
  return total;
}

}  // namespace NISO
