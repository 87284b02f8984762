// The ISZ reader: a compressed, optionally encrypted and segmented optical image, served as
// stored sectors. One chunk is held decoded; reading inside it costs no file access.
//
// Every size and position taken from the file is checked before use: a header whose sector
// size, chunk size, chunk count or table positions do not fit fails Open; a chunk whose stored
// size does not fit one chunk buffer, or that decompresses short, fails that read.
#pragma once

#include "crypto.h"

#include <win/types.h>

#include <string>
#include <vector>

namespace NISO {

using namespace win;

// The tables are masked with the bitwise complement of the signature.
inline constexpr BYTE kIszTableMask[4] = {0xB6, 0x8C, 0xA5, 0xDE};
inline constexpr ULONG kIszHeaderSize = 47;
inline constexpr ULONG kIszMaxChunk = 16u << 20;
inline constexpr ULONG kIszMaxSegments = 100;

enum IszChunkType : BYTE { IszZero = 0x00, IszStored = 0x40, IszZlib = 0x80, IszBzip2 = 0xC0 };

struct IszHeader {
  BYTE headerSize;
  signed char version;
  USHORT sectorSize;
  ULONG totalSectors;
  BYTE encryption;
  ULONGLONG segmentSize;
  ULONG chunkCount;
  ULONG chunkSize;
  BYTE pointerLength;
  ULONG pointerOffset;
  ULONG segmentOffset;
  ULONG dataOffset;
};
// Reads the 47-byte header.
IszHeader ParseIszHeader(const BYTE* p);
void UnmaskIszTable(BYTE* data, size_t bytes);

struct IszChunkEntry {
  BYTE type;
  ULONGLONG offset;
  ULONG size;
};

struct IszSegmentEntry {
  std::u16string path;
  ULONG firstChunk;
  ULONG lastChunk;
  ULONG chunks;
  ULONG dataOffset;
  ULONG leftSize;
  ULONGLONG segmentSize;
};

class IszReader {
 public:
  IszReader() = default;
  ~IszReader();
  IszReader(const IszReader&) = delete;
  IszReader& operator=(const IszReader&) = delete;

  // Opens the image; false when it cannot be served (the reader is then closed).
  bool Open(const WCHAR* path);
  // count sectors from `first`; count × sector size, or 0 on failure (count < 1: nothing read).
  LONGLONG ReadSectors(void* buffer, ULONG first, LONG count);
  // 0, or -1 when the image is not encrypted.
  int SetPassword(const char* password);
  void Close();

  // Builds the tables from header and raw table bytes (shared with the fuzz target).
  bool BuildChunkTable(const BYTE* pointers, size_t bytes);
  bool BuildSegmentTable(const BYTE* table, size_t bytes);
  bool CheckHeader() const;

  const IszHeader& Header() const { return header_; }
  const std::vector<IszChunkEntry>& Chunks() const { return chunks_; }
  const std::vector<IszSegmentEntry>& Segments() const { return segments_; }
  void SetHeader(const IszHeader& h) { header_ = h; }

 private:
  bool ReadSector(ULONG sector, BYTE* destination);
  bool ReadChunk(ULONG index, BYTE* destination);
  bool ReadSegmentBytes(ULONG segment, ULONGLONG position, BYTE* destination, ULONG bytes);
  bool OpenSegment(ULONG segment);
  std::u16string SegmentPath(size_t i) const;
  ULONGLONG PresentBytes(ULONGLONG firstSize) const;
  void ComputeSegments();

  std::u16string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  IszHeader header_{};
  std::vector<BYTE> packed_, chunk_, decrypt_;
  std::vector<IszChunkEntry> chunks_;
  LONGLONG held_ = -1;
  ULONG sectorsPerChunk_ = 1;
  std::vector<IszSegmentEntry> segments_;
  ULONG current_ = 0;
  char password_[32] = {};
  ULONG passwordLength_ = 0;
  NQVModule::CAesKey aes_;
};

}  // namespace NISO
