// The index engine of mounted archives, shared by Brisquel.dll and 7z.dll's index handlers.
//
// An item is decoded from its start only once; what that pass leaves behind lets any later
// read start near its offset:
// - deflate checkpoints: about every 1 MiB of output, at a block boundary, the bit position in
//   the compressed stream and the 32 KiB of output before it (stored compressed);
// - decoded chunks, for decoders that cannot resume: the item's bytes in independently
//   compressed 1 MiB chunks.
// Both live in an index file that names the archive (path, size, modification time) and the
// item, carries a version and a checksum and is written under a temporary name and renamed.
// Checkpoints of an item not decoded to its end are kept too, when their owner goes, as a
// partial index that a later pass takes up and completes.
// A file that does not match, or whose parts fail their checks, is ignored and rebuilt, never
// trusted. The index of an encrypted item holds decoded data: it is kept in the per-user
// runtime folder and removed when its owner goes.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace archive_index {

inline constexpr uint64_t kCheckpointSpan = 1 << 20;
inline constexpr uint32_t kChunkSize = 1 << 20;
inline constexpr uint32_t kDictSize = 32768;
// Items under this size are never indexed: decoding them from the start is cheap.
inline constexpr uint64_t kIndexMinSize = 0x600000;

// Random access to the archive's bytes.
struct ByteSource {
  virtual ~ByteSource() = default;
  // Exactly n bytes at 'offset'; false on an error or a short read.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n) = 0;
};

enum class Kind : uint32_t { kDeflate = 1, kChunks = 2 };

struct Identity {
  std::string archive;  // the archive's full path as the system names it, UTF-8
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME
  uint64_t item = 0;   // the item's key within the archive (a ZIP item's local header offset)
  Kind kind = Kind::kDeflate;
  std::string Text() const;
};

// QUORVEL3_INDEXPATH when set, else $XDG_CACHE_HOME/jextor/index (mode 0700); for encrypted
// items a folder below the per-user runtime folder. Empty when it cannot be made.
std::string IndexFolder(bool secret);

// Results of a read.
enum class Result { kDone, kStopped, kDataError, kReadError, kNoMemory };

// Receives decoded bytes: data[0] is the item's byte at 'position'. false stops the read.
using Sink = std::function<bool(uint64_t position, const uint8_t* data, size_t n)>;

// ---- Index file --------------------------------------------------------------------------
// Blobs (compressed windows or chunks) appended after the header, the table at the end.
class IndexStore {
 public:
  IndexStore() = default;
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;
  ~IndexStore();

  // A finished (or partial) index for 'id' whose header, identity and table pass their checks.
  bool Load(const Identity& id, bool secret, uint64_t itemSize);
  // A new index under a temporary name (an unnamed temporary file when the folder is not
  // writable: the pass still gets its blobs, only nothing is kept).
  bool Begin(const Identity& id, bool secret);
  bool Append(const void* blob, uint32_t size, uint64_t* offset, uint32_t* crc);
  // The blob, checked against its CRC.
  bool ReadBlob(uint64_t offset, uint32_t size, uint32_t crc, std::vector<uint8_t>* out);
  // Writes the table and header and gives the file its name. A partial index takes no more
  // blobs: a pass that goes further begins a new file.
  bool Finish(const std::vector<uint8_t>& table, uint32_t count, uint64_t itemSize, bool partial = false);
  void Reset();
  void Swap(IndexStore& other) noexcept;

  bool open() const { return fd_ >= 0; }
  bool complete() const { return complete_; }
  bool partial() const { return partial_; }
  const std::vector<uint8_t>& table() const { return table_; }
  uint32_t count() const { return count_; }
  const std::string& path() const { return final_; }

 private:
  int fd_ = -1;
  bool complete_ = false;
  bool partial_ = false;
  bool secret_ = false;
  std::string final_, temp_;
  std::string identity_;
  Kind kind_ = Kind::kDeflate;
  uint64_t end_ = 0;
  std::vector<uint8_t> table_;
  uint32_t count_ = 0;
};

// ---- Deflate checkpoints ---------------------------------------------------------------------
struct Checkpoint {
  uint64_t in = 0;   // compressed bytes before it (the bits below belong to the byte before)
  uint64_t out = 0;  // item bytes before it
  uint64_t blobOffset = 0;
  uint32_t blobSize = 0;
  uint32_t blobCrc = 0;
  uint32_t bits = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(Checkpoint) == 40);

struct Decoder;
struct DecoderDeleter {
  void operator()(Decoder* d) const;
};
using DecoderPtr = std::unique_ptr<Decoder, DecoderDeleter>;

// Paused decoders of one owner, least recently used first out.
class DecoderPool {
 public:
  explicit DecoderPool(size_t limit = 4) : limit_(limit) {}
  ~DecoderPool();
  // A paused decoder of 'item' that can serve 'from' without passing 'checkpoint' (the
  // checkpoint at or before 'from'), which would be the cheaper start.
  DecoderPtr Take(const void* item, uint64_t from, uint64_t checkpoint);
  void Put(DecoderPtr decoder);
  void Drop(const void* item);
  // A decoder that was pushed out, to start afresh (null when there is none): a new one is
  // some 140 KiB of memory made and given back for each random read.
  DecoderPtr Recycled();

 private:
  size_t limit_;
  std::list<DecoderPtr> paused_;
  DecoderPtr spare_;
};

// One raw-deflate item: reads from the nearest checkpoint, builds checkpoints past the last one.
class DeflateItem {
 public:
  // dataOffset: the compressed stream's place in the archive; crc 0 is not checked.
  DeflateItem(const Identity& id, uint64_t dataOffset, uint64_t packSize, uint64_t itemSize, uint32_t crc);
  ~DeflateItem();

  // Delivers the bytes from 'from' on until the sink stops or the item ends.
  Result Read(ByteSource& source, DecoderPool& pool, uint64_t from, const Sink& sink);
  // Where a read of 'from' starts decoding, and the next checkpoint after it (or the item end).
  void Unit(uint64_t from, uint64_t* start, uint64_t* end) const;
  // The checkpoints around 'from' when both are known (the item's end counts once the index is
  // complete); false past the last checkpoint of an index still being built.
  bool KnownUnit(uint64_t from, uint64_t* start, uint64_t* end) const;
  bool Indexed() const { return store_.complete(); }
  uint64_t size() const { return itemSize_; }
  size_t CheckpointCount() const { return points_.size(); }
  const std::string& IndexPath() const { return store_.path(); }

 private:
  DecoderPtr StartAt(ByteSource& source, DecoderPool& pool, uint64_t from, Result* failure);
  // Sets a fresh decoder at a checkpoint (its window given) or at the start; false on a read error.
  bool Prime(Decoder& d, ByteSource& source, const Checkpoint& c, const uint8_t* dict);
  // Decodes on to the checkpoint's place; false when the stream does not reach it there.
  bool DecodeTo(Decoder& d, ByteSource& source, const Checkpoint& c);
  // Makes the windows that fail their check again from the stream and writes the index anew.
  bool Mend(ByteSource& source);
  bool LoadDict(const Checkpoint& c, uint8_t* dict);
  void AddCheckpoint(Decoder& d);
  bool TakeUpPartial();
  bool WriteTable(bool partial);
  void Forget();

  Identity id_;
  uint64_t dataOffset_, packSize_, itemSize_;
  uint32_t crc_;
  std::vector<Checkpoint> points_;  // points_[0] is the stream's start
  IndexStore store_;
  bool building_ = true;  // false once an index write failed: reads go on without one
  bool mendTried_ = false;
};

// ---- Decoded chunks --------------------------------------------------------------------------
struct ChunkEntry {
  uint64_t blobOffset = 0;
  uint32_t blobSize = 0;
  uint32_t blobCrc = 0;
};
static_assert(sizeof(ChunkEntry) == 16);

// One item kept as compressed 1 MiB chunks, filled by a decoding from the item's start.
class ChunkItem {
 public:
  ChunkItem(const Identity& id, uint64_t itemSize, bool secret);
  ~ChunkItem();

  // Bytes readable from chunks from the item's start.
  uint64_t Covered() const;
  bool Indexed() const { return store_.complete(); }
  // Delivers bytes from 'from' on while chunks hold them; kDone at the covered end.
  Result Read(uint64_t from, const Sink& sink);
  // Decoded bytes at 'position' of a pass from the start; bytes already held are ignored.
  // false when the chunks could not be kept (the pass goes on without them).
  bool Feed(uint64_t position, const uint8_t* data, size_t n);
  const std::string& IndexPath() const { return store_.path(); }

 private:
  bool Flush();
  void Forget();

  Identity id_;
  uint64_t itemSize_;
  bool secret_;
  IndexStore store_;
  std::vector<ChunkEntry> chunks_;
  std::vector<uint8_t> pending_;  // the chunk being filled
  // The last chunk read, decoded.
  int64_t cachedIndex_ = -1;
  std::vector<uint8_t> cached_;
  bool failed_ = false;
};

// ---- ZIP central directory -------------------------------------------------------------------
struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint8_t madeOn = 0;       // the system that made the entry (upper byte of "version made by"; 3 Unix)
  uint16_t method = 0;      // the AES extra's method for AES items
  bool encrypted = false;
  bool aes = false;
  uint32_t crc = 0;
  uint32_t dosTime = 0;
  uint64_t packSize = 0;
  uint64_t size = 0;
  uint64_t localHeader = 0;  // in the file, bytes before the archive included
};

// Reads the central directory: ZIP64, bytes before the archive. false: not a ZIP archive.
bool ReadZipDirectory(ByteSource& source, uint64_t fileSize, std::vector<ZipEntry>* entries);
// Where the entry's data starts (the local header's own name and extra lengths).
bool ZipDataOffset(ByteSource& source, const ZipEntry& entry, uint64_t* offset);

// The standard CRC-32 (zlib's).
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

}  // namespace archive_index
