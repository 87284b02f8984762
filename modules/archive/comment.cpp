// Archive comments read before the handler opens the archive: the ZIP end record's comment and
// a RAR archive's unpacked main comment (RAR 2 main-header comment, RAR 3-4 and RAR5 "CMT").
// A packed RAR comment counts as none.
#include "archive_file.h"
#include "qv7z.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace NQV7Z {

namespace {

// Pure ASCII skips the UTF-8 check and goes straight to the ANSI code page.
bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Comment bytes as UTF-16: valid non-ASCII UTF-8 as UTF-8 (Linux tools write it), else ANSI.
std::u16string DecodeComment(const std::string& bytes) {
  if (bytes.empty()) return {};
  int len = static_cast<int>(bytes.size());
  UINT page = CP_ACP;
  // MB_ERR_INVALID_CHARS makes the size query fail on any invalid sequence, so only fully valid
  // UTF-8 switches the page.
  if (!IsAscii(bytes) && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), len, nullptr, 0) > 0)
    page = CP_UTF8;
  // Two passes: this one sizes the output, the next fills it; a failed size query gives an empty
  // string.
  int n = MultiByteToWideChar(page, 0, bytes.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(page, 0, bytes.data(), len, out.data(), n);
  return out;
}

// The calloc block is zero-filled, so the terminator needs no write, e.g. 5 characters with one
// give 12 bytes; on allocation failure the outputs stay as they were.
void SetComment(const std::u16string& text, bool terminator, BYTE** comment, ULONG* size) {
  size_t bytes = (text.size() + (terminator ? 1 : 0)) * 2;
  // An empty comment without terminator still gets a 2-byte block but reports size 0.
  BYTE* block = static_cast<BYTE*>(calloc(bytes ? bytes : 2, 1));
  if (!block) return;
  memcpy(block, text.data(), text.size() * 2);
  *comment = block;
  *size = static_cast<ULONG>(bytes);
}

// Walks at most 64 headers after the signature; VInt fails past the end it is given, and the first
// type 3 header named CMT decides the result.
bool ParseRar5(const BYTE* data, size_t size, size_t at, std::u16string* text) {
  for (int blocks = 0; blocks < 64 && at + 4 < size; ++blocks) {
    size_t p = at + 4;  // CRC32
    uint64_t headerSize = 0, type = 0, flags = 0, extra = 0, dataSize = 0;
    if (!VInt(data, size, &p, &headerSize)) return false;
    const size_t headerEnd = p + headerSize;
    // headerSize counts from just after its own field; zero, a size past the buffer, or one that
    // wraps around is rejected.
    if (headerSize == 0 || headerEnd > size || headerEnd < p) return false;
    // Later fields are bounded by headerEnd so one header cannot read into the next.
    if (!VInt(data, headerEnd, &p, &type) || !VInt(data, headerEnd, &p, &flags)) return false;
    if ((flags & 1) && !VInt(data, headerEnd, &p, &extra)) return false;
    if ((flags & 2) && !VInt(data, headerEnd, &p, &dataSize)) return false;
    if (type == 4) return false;  // encrypted headers
    if (type == 5) return false;  // end of archive
    if (type == 3) {
      uint64_t fileFlags = 0, unpacked = 0, attributes = 0, compression = 0, host = 0, nameLength = 0;
      if (!VInt(data, headerEnd, &p, &fileFlags) || !VInt(data, headerEnd, &p, &unpacked) ||
          !VInt(data, headerEnd, &p, &attributes))
        return false;
      if (fileFlags & 2) p += 4;
      if (fileFlags & 4) p += 4;
      if (!VInt(data, headerEnd, &p, &compression) || !VInt(data, headerEnd, &p, &host) ||
          !VInt(data, headerEnd, &p, &nameLength) || p + nameLength > headerEnd)
        return false;
      if (nameLength == 3 && memcmp(data + p, "CMT", 3) == 0) {
        if (((compression >> 7) & 7) != 0) return false;  // packed
        // A stored comment must lie whole in the buffer with its packed and unpacked sizes equal.
        if (headerEnd + dataSize > size || unpacked != dataSize) return false;
        std::string bytes(reinterpret_cast<const char*>(data + headerEnd), static_cast<size_t>(dataSize));
        *text = win::Utf8ToUtf16(bytes);
        return !text->empty();
      }
    }
    if (dataSize > size) return false;
    at = headerEnd + static_cast<size_t>(dataSize);
  }
  return false;
}

bool ParseRar4(const BYTE* data, size_t size, size_t at, std::u16string* text) {
  // Each block starts with 7 bytes: type at offset 2, flags at 3, header size at 5.
  for (int blocks = 0; blocks < 64 && at + 7 <= size; ++blocks) {
    const BYTE* h = data + at;
    BYTE type = h[2];
    uint16_t flags = U16(h + 3), headSize = U16(h + 5);
    if (headSize < 7 || at + headSize > size) return false;
    uint64_t addSize = 0;
    // These carry a 4-byte data size at offset 7, skipped along with the header when moving on.
    if ((flags & 0x8000) || type == 0x74 || type == 0x7A) {
      if (headSize < 11) return false;
      addSize = U32(h + 7);
    }
    if (type == 0x73) {
      if (flags & 0x0080) return false;  // encrypted headers
      // RAR 2: the comment block sits inside the main header.
      if ((flags & 0x0002) && headSize >= 13 + 13) {
        const BYTE* c = h + 13;
        if (c[2] == 0x75) {
          uint16_t cSize = U16(c + 5), unpacked = U16(c + 7);
          BYTE method = c[10];
          // cSize includes that 13-byte header, e.g. cSize 40 leaves 27 bytes, which must hold the
          // unpacked length; only method 0x30 is read.
          if (method != 0x30 || cSize < 13 || 13u + cSize > headSize || cSize - 13u < unpacked) return false;
          *text = DecodeComment(std::string(reinterpret_cast<const char*>(c + 13), unpacked));
          return !text->empty();
        }
      }
    } else if (type == 0x7A && headSize >= 32) {
      uint32_t unpacked = U32(h + 11);
      BYTE method = h[25];
      uint16_t nameSize = U16(h + 26);
      // The name sits at offset 32, or at 40 when flag 0x0100 adds 8 bytes.
      size_t name = 32 + ((flags & 0x0100) ? 8 : 0);
      if (name + nameSize <= headSize && nameSize == 3 && memcmp(h + name, "CMT", 3) == 0) {
        if (method != 0x30 || addSize != unpacked || at + headSize + addSize > size) return false;
        *text = DecodeComment(std::string(reinterpret_cast<const char*>(h + headSize), unpacked));
        return !text->empty();
      }
    } else if (type == 0x74 || type == 0x7B) {
      return false;  // comments come before the first file
    }
    at += headSize + static_cast<size_t>(addSize);
  }
  return false;
}

}  // namespace

// Scans byte by byte, so a stub may precede the archive; only the first signature found decides.
bool ParseRarComment(const BYTE* data, size_t size, std::u16string* text) {
  static const BYTE kRar4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  static const BYTE kRar5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
  text->clear();
  for (size_t at = 0; at + 8 <= size; ++at) {
    if (data[at] != 'R') continue;
    if (memcmp(data + at, kRar5, 8) == 0) return ParseRar5(data, size, at + 8, text);
    if (memcmp(data + at, kRar4, 7) == 0) return ParseRar4(data, size, at + 7, text);
  }
  return false;
}

void ReadRarComment(const WCHAR* path, BYTE** comment, ULONG* size) {
  ReadOnlyFile file(path);
  if (!file.ok()) return;
  // Only the first 1 MiB is searched; a shorter file is parsed over the bytes actually read.
  std::string head(1 << 20, '\0');
  size_t got = file.ReadAt(0, head.data(), head.size());
  std::u16string text;
  if (ParseRarComment(reinterpret_cast<const BYTE*>(head.data()), got, &text)) SetComment(text, true, comment, size);
}

void ReadZipComment(const WCHAR* path, BYTE** comment, ULONG* size) {
  ReadOnlyFile file(path);
  if (!file.ok()) return;
  BYTE head[16];
  // Looked for only when a ZIP local header signature sits where the archive starts, after any
  // executable stub.
  if (file.ReadAt(ArchiveStart(file), head, sizeof head) != sizeof head || memcmp(head, "PK\3\4", 4) != 0) return;
  const ULONGLONG fileSize = file.Size();
  // The loop below needs room for a 22-byte end record at offset 1 or later.
  if (fileSize < 23) return;
  const size_t length = static_cast<size_t>(std::min<ULONGLONG>(fileSize, 0x20000));
  std::string tail(length, '\0');
  if (file.ReadAt(fileSize - length, tail.data(), length) != length) return;
  const BYTE* b = reinterpret_cast<const BYTE*>(tail.data());
  // Searching backwards from the last place a 22-byte record fits finds the last signature first.
  for (size_t p = length - 22; p >= 1; --p) {
    if (memcmp(b + p, "PK\5\6", 4) != 0) continue;
    size_t c = U16(b + p + 20);
    // The comment must end exactly at the file's end, e.g. a record at p = 100 with c = 30 needs
    // length 152; otherwise, or when c is 0, the search stops with no comment.
    if (c > 0 && p + 22 + c == length)
      SetComment(DecodeComment(std::string(tail, p + 22, c)), false, comment, size);
    return;
  }
}

}  // namespace NQV7Z
