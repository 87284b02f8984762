// Decoded chunks of ranged reads (a mounted item read piece by piece). Chunks are independent,
// so the cache keeps a bounded number of them for neighbouring reads and decodes the chunks
// ahead of a sequential reader on a few helper threads. Reading packed bytes stays with the
// caller (the archive's files are not shared between threads); helpers only decode, from a
// copy of the packed bytes and of the key.
//
// Readers are told apart by where they read: each item keeps a few streams (the chunk a reader
// will want next), so interleaved sequential readers of one item each get their read-ahead and
// a read elsewhere starts no read-ahead at all (nor does a read of a chunk already taken, or two
// random reads that happen to meet). A chunk that fails to decode is kept as failed
// until a reader reaches it; that read fails and the chunk is forgotten, so a later read tries
// again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quzprivate.h"

namespace quz::detail {

class ChunkCache {
 public:
  // One chunk as read by the caller: what a helper needs to decode it.
  struct Job {
    uint32_t item = 0;
    uint64_t chunk = 0;
    uint16_t flags = 0;
    bool hasKey = false;
    AesKey key{};
    Preamble pre;
    std::vector<uint8_t> packed;
    size_t outSize = 0;
    HRESULT readResult = S_OK;  // not S_OK: the packed bytes could not be had (S_FALSE: damaged)
  };
  // Bytes that are written before they are read: a new buffer is not zeroed first.
  struct NoZero : std::allocator<uint8_t> {
    template <class U>
    struct rebind {
      using other = NoZero;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using Buffer = std::vector<uint8_t, NoZero>;
  struct Chunk {
    Buffer out;
    HRESULT hr = S_OK;  // S_FALSE: damaged or a wrong key
  };
  using ChunkPtr = std::shared_ptr<const Chunk>;

  // budget: decoded bytes held, queued ones included; threads 0: one per core, at most 8.
  explicit ChunkCache(size_t budget = kDefaultBudget, size_t threads = 0);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  static constexpr size_t kDefaultBudget = 16u << 20;
  // Decoded bytes a sequential reader may have ahead of it.
  static constexpr size_t kAheadBytes = 4u << 20;

  // The chunk when it is held or being decoded (waits for it; a queued one is decoded here);
  // null when not held or held for another key.
  ChunkPtr Find(uint32_t item, uint64_t chunk, const AesKey* key);
  // Decodes on the caller's thread and keeps the result.
  ChunkPtr Decode(Job job);
  // Keeps a chunk the caller decoded itself.
  ChunkPtr Keep(const Job& job, std::shared_ptr<Chunk> chunk);
  // Whether a read of the chunk continues a reader's stream (Took not yet told).
  bool Continues(uint32_t item, uint64_t chunk) const;
  // A decoder for the caller's own decoding, and back.
  std::unique_ptr<LzmaDecoder> TakeDecoder();
  // A chunk to decode into: its buffer one that a dropped chunk left, when there is one.
  std::shared_ptr<Chunk> NewChunk();
  void GiveDecoder(std::unique_ptr<LzmaDecoder> d);
  // Whether the chunk is held or on its way.
  bool Has(uint32_t item, uint64_t chunk, const AesKey* key);
  // Hands the chunk to the helpers; false when the budget has no room for it.
  bool Ahead(Job job);
  // Drops a chunk (after its failure reached a reader).
  void Forget(uint32_t item, uint64_t chunk);
  // Notes that a reader took the chunk; returns how many chunks to have ahead of it (0 for
  // a read that continues no stream, or when the cache has no helpers).
  size_t Took(uint32_t item, uint64_t chunk, uint64_t chunkSize);

  size_t helpers() const { return threads_; }
  // For tests: chunks handed to the helpers so far.
  uint64_t queuedAhead() const;

 private:
  enum class State { kQueued, kRunning, kDone };
  struct Entry {
    State state = State::kQueued;
    bool hasKey = false;
    AesKey key{};
    size_t bytes = 0;
    uint64_t used = 0;
    std::unique_ptr<Job> job;  // while queued
    std::shared_ptr<Chunk> chunk;
  };
  struct Stream {
    uint32_t item = 0;
    uint64_t next = 0;
    uint64_t used = 0;
    uint32_t run = 0;  // chunks taken in a row: the read-ahead grows with it
  };
  using Key = std::pair<uint32_t, uint64_t>;

  static bool SameKey(const Entry& e, const AesKey* key);
  static void Run(Job& job, LzmaDecoder* lzma, Chunk* chunk);
  // Drops an entry; under mu_. Its buffer is kept for a new chunk when no reader holds it.
  void Drop(std::map<Key, Entry>::iterator it);
  std::shared_ptr<Chunk> NewChunkLocked();
  void StartHelpers();
  void Helper();
  // Drops done chunks, least recently used first, until 'more' bytes fit; under mu_.
  bool MakeRoom(size_t more);
  void Store(const Key& key, const Job& job, std::shared_ptr<Chunk> chunk);

  const size_t budget_;
  size_t threads_;
  mutable std::mutex mu_;
  std::condition_variable wake_, done_;
  std::map<Key, Entry> entries_;
  std::list<Key> queue_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
  std::vector<Stream> streams_;
  std::vector<std::unique_ptr<LzmaDecoder>> spare_;  // callers' decoders
  // Buffers of dropped chunks: a fresh one costs page faults, and a freed one makes the heap
  // shrink, which flushes every core's TLB.
  std::vector<Buffer> spareOut_;
  std::vector<std::thread> helpers_;
  bool stop_ = false;
  uint64_t queued_ = 0;
};

}  // namespace quz::detail
