// Decoded chunks of ranged reads: a bounded cache with read-ahead on helper threads.
#include "chunkcache.h"

#include <algorithm>

namespace quz::detail {

namespace {
constexpr size_t kMaxHelpers = 8;
constexpr size_t kMaxStreams = 8;
constexpr uint32_t kRunBeforeAhead = 2;  // chunks taken in a row before read-ahead starts
constexpr size_t kSpareBuffers = 16;
}  // namespace

ChunkCache::ChunkCache(size_t budget, size_t threads) : budget_(budget), threads_(threads) {
  if (threads_ == 0) threads_ = std::min<size_t>(usable_cores(), kMaxHelpers);
  // One core gains nothing from decoding ahead: reads decode what they need.
  if (threads_ < 2) threads_ = 0;
}

ChunkCache::~ChunkCache() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

bool ChunkCache::SameKey(const Entry& e, const AesKey* key) {
  if (!key) return !e.hasKey;
  return e.hasKey && std::memcmp(e.key.bytes, key->bytes, sizeof key->bytes) == 0;
}

void ChunkCache::Run(Job& job, LzmaDecoder* lzma, Chunk* chunk) {
  chunk->hr = job.readResult;
  if (chunk->hr != S_OK) {
    chunk->out.clear();
    return;
  }
  try {  // nothing may leave a helper thread
    chunk->out.resize(job.outSize);
    chunk->hr = decode_unit(lzma, job.packed.data(), job.pre, job.flags, job.hasKey ? &job.key : nullptr,
                            chunk->out.data(), chunk->out.size());
  } catch (const std::bad_alloc&) {
    chunk->hr = E_OUTOFMEMORY;
  }
  if (chunk->hr != S_OK) chunk->out.clear();
  // The packed bytes and the key are not needed any more.
  std::vector<uint8_t>().swap(job.packed);
  std::memset(job.key.bytes, 0, sizeof job.key.bytes);
}

std::shared_ptr<ChunkCache::Chunk> ChunkCache::NewChunk() {
  std::lock_guard<std::mutex> lock(mu_);
  return NewChunkLocked();
}

std::shared_ptr<ChunkCache::Chunk> ChunkCache::NewChunkLocked() {
  auto chunk = std::make_shared<Chunk>();
  if (!spareOut_.empty()) {
    chunk->out = std::move(spareOut_.back());
    spareOut_.pop_back();
  }
  return chunk;
}

void ChunkCache::Drop(std::map<Key, Entry>::iterator it) {
  Entry& e = it->second;
  bytes_ -= e.bytes;
  // Only the cache holds it: no reader can see its bytes change.
  if (e.chunk && e.chunk.use_count() == 1 && e.chunk->out.capacity() && spareOut_.size() < kSpareBuffers)
    spareOut_.push_back(std::move(e.chunk->out));
  entries_.erase(it);
}

std::unique_ptr<LzmaDecoder> ChunkCache::TakeDecoder() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!spare_.empty()) {
      auto d = std::move(spare_.back());
      spare_.pop_back();
      return d;
    }
  }
  return std::make_unique<LzmaDecoder>();
}

void ChunkCache::GiveDecoder(std::unique_ptr<LzmaDecoder> d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (spare_.size() < 2) spare_.push_back(std::move(d));
}

ChunkCache::ChunkPtr ChunkCache::Find(uint32_t item, uint64_t chunk, const AesKey* key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = entries_.find({item, chunk});
  if (it == entries_.end() || !SameKey(it->second, key)) return nullptr;
  Entry& e = it->second;
  e.used = ++clock_;
  if (e.state == State::kQueued) {
    // Not started yet: the reader decodes it itself rather than wait behind the queue.
    queue_.remove(it->first);
    e.state = State::kRunning;
    std::unique_ptr<Job> job = std::move(e.job);
    lock.unlock();
    auto lzma = TakeDecoder();
    auto result = NewChunk();
    Run(*job, lzma.get(), result.get());
    GiveDecoder(std::move(lzma));
    lock.lock();
    e.chunk = result;
    e.state = State::kDone;
    done_.notify_all();
    return result;
  }
  done_.wait(lock, [&] { return e.state == State::kDone; });
  return e.chunk;
}

ChunkCache::ChunkPtr ChunkCache::Decode(Job job) {
  // Run wipes the job's key; the entry keeps it, so that a read with the same key finds it.
  AesKey key = job.key;
  auto lzma = TakeDecoder();
  auto chunk = NewChunk();
  Run(job, lzma.get(), chunk.get());
  GiveDecoder(std::move(lzma));
  job.key = key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Store({job.item, job.chunk}, job, chunk);
  }
  std::memset(key.bytes, 0, sizeof key.bytes);
  std::memset(job.key.bytes, 0, sizeof job.key.bytes);
  return chunk;
}

ChunkCache::ChunkPtr ChunkCache::Keep(const Job& job, std::shared_ptr<Chunk> chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  Store({job.item, job.chunk}, job, chunk);
  return chunk;
}

bool ChunkCache::Continues(uint32_t item, uint64_t chunk) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Stream& x : streams_)
    if (x.item == item && chunk <= x.next && chunk + 1 >= x.next) return true;
  return false;
}

void ChunkCache::Store(const Key& key, const Job& job, std::shared_ptr<Chunk> chunk) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Another key's chunk, or one a helper has in hand: the reader keeps its own copy.
    if (it->second.state != State::kDone) return;
    Drop(it);
  }
  if (chunk->hr != S_OK || !MakeRoom(chunk->out.size())) return;
  Entry& e = entries_[key];
  e.state = State::kDone;
  e.hasKey = job.hasKey;
  e.key = job.key;
  e.bytes = chunk->out.size();
  e.used = ++clock_;
  e.chunk = std::move(chunk);
  bytes_ += e.bytes;
}

bool ChunkCache::MakeRoom(size_t more) {
  if (more > budget_) return false;
  while (bytes_ + more > budget_) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.state == State::kDone && (victim == entries_.end() || it->second.used < victim->second.used))
        victim = it;
    if (victim == entries_.end()) return false;  // all in flight
    Drop(victim);
  }
  return true;
}

bool ChunkCache::Has(uint32_t item, uint64_t chunk, const AesKey* key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({item, chunk});
  return it != entries_.end() && SameKey(it->second, key);
}

bool ChunkCache::Ahead(Job job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (threads_ == 0 || stop_) return false;
  const Key key{job.item, job.chunk};
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second.state != State::kDone) return true;
    Drop(it);
  }
  if (!MakeRoom(job.outSize)) return false;
  if (helpers_.empty()) StartHelpers();
  if (helpers_.empty()) return false;
  Entry& e = entries_[key];
  e.state = State::kQueued;
  e.hasKey = job.hasKey;
  e.key = job.key;
  e.bytes = job.outSize;
  e.used = ++clock_;
  e.job = std::make_unique<Job>(std::move(job));
  bytes_ += e.bytes;
  queue_.push_back(key);
  ++queued_;
  wake_.notify_one();
  return true;
}

void ChunkCache::StartHelpers() {
  for (size_t i = 0; i < threads_; ++i) {
    try {
      helpers_.emplace_back([this] { Helper(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers
    }
  }
}

void ChunkCache::Helper() {
  LzmaDecoder lzma;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const Key key = queue_.front();
    queue_.pop_front();
    Entry& e = entries_.at(key);
    e.state = State::kRunning;
    std::unique_ptr<Job> job = std::move(e.job);
    std::shared_ptr<Chunk> chunk = NewChunkLocked();
    lock.unlock();
    Run(*job, &lzma, chunk.get());
    lock.lock();
    // Entries in flight are never erased, so e is still this chunk's.
    e.chunk = std::move(chunk);
    e.state = State::kDone;
    if (e.chunk->out.size() != e.bytes) {
      bytes_ -= e.bytes;
      e.bytes = e.chunk->out.size();
      bytes_ += e.bytes;
    }
    done_.notify_all();
  }
}

void ChunkCache::Forget(uint32_t item, uint64_t chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({item, chunk});
  if (it == entries_.end() || it->second.state != State::kDone) return;
  Drop(it);
}

size_t ChunkCache::Took(uint32_t item, uint64_t chunk, uint64_t chunkSize) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t now = ++clock_;
  bool sequential = false;
  Stream* s = nullptr;
  for (Stream& x : streams_) {
    // The chunk a reader wants next, or the one it is still in.
    if (x.item == item && chunk <= x.next && chunk + 1 >= x.next) {
      s = &x;
      sequential = true;
      break;
    }
  }
  if (!s) {
    if (streams_.size() < kMaxStreams) {
      s = &streams_.emplace_back();
    } else {
      s = &*std::min_element(streams_.begin(), streams_.end(),
                             [](const Stream& a, const Stream& b) { return a.used < b.used; });
    }
    s->item = item;
    s->run = 0;
  }
  if (sequential && chunk == s->next) ++s->run;
  s->next = chunk + 1;
  s->used = now;
  // Read-ahead starts with the third chunk in a row: a lone read, a read of a chunk already
  // taken, or two random reads that happen to meet decode only their own chunks.
  if (!sequential || s->run < kRunBeforeAhead || threads_ == 0 || chunkSize == 0) return 0;
  uint64_t n = std::max<uint64_t>(kAheadBytes / chunkSize, std::min<uint64_t>(threads_, budget_ / 2 / chunkSize));
  // Doubling with each chunk in a row: a long sequential read soon has the whole window ahead.
  n = std::min<uint64_t>(n, uint64_t{2} << std::min<uint32_t>(s->run - kRunBeforeAhead, 20));
  return static_cast<size_t>(std::max<uint64_t>(n, 1));
}

uint64_t ChunkCache::queuedAhead() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

}  // namespace quz::detail
