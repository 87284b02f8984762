// The storage behind the layer's tables of numbered slots (handles, tokens): slots live in
// chunks that never move, so a lookup reads its slot without a table lock, and freed slot
// numbers wait in one of several lists, each thread using its own. Every request of a drive
// makes and drops such slots from many threads at once: no one lock is passed between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace win::detail {

// Slot numbers run from 1 to Max; the free lists hand numbers back in the order their Free
// (a container with push/pop/empty and `next`, the number it gives first) keeps them.
template <class Slot, class Free, size_t Max, size_t ChunkSlots = 4096, size_t Shards = 16>
class SlotTable {
 public:
  // The slot of a number given out before, or nullptr.
  Slot* Find(size_t number) {
    if (number == 0 || number > Max) return nullptr;
    Chunk* chunk = chunks_[number / ChunkSlots].load(std::memory_order_acquire);
    return chunk ? &chunk->slots[number % ChunkSlots] : nullptr;
  }

  // A free number no greater than `limit`: the thread's own list first, then a new one, then
  // any list; 0 when all are taken or memory runs out. Its slot exists afterwards.
  size_t Take(size_t limit = Max) {
    size_t number = 0;
    Shard& own = OwnShard();
    if (!Pop(own, &number)) {
      size_t n = next_.load(std::memory_order_relaxed);
      while (n <= limit && !next_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      }
      if (n <= limit) number = n;
      for (Shard& s : shards_)
        if (!number && &s != &own) Pop(s, &number);
      if (!number) return 0;
    }
    if (!Grow(number)) {
      Give(number);
      return 0;
    }
    return number;
  }

  // Hands a number back for reuse.
  void Give(size_t number) {
    Shard& s = OwnShard();
    std::lock_guard g(s.lock);
    s.free.push(number);
  }

 private:
  struct Chunk {
    Slot slots[ChunkSlots];
  };
  struct alignas(64) Shard {
    std::mutex lock;
    Free free;
  };

  Shard& OwnShard() {
    static std::atomic<unsigned> threads{0};
    thread_local unsigned index = threads.fetch_add(1, std::memory_order_relaxed) % Shards;
    return shards_[index];
  }
  static bool Pop(Shard& s, size_t* number) {
    std::lock_guard g(s.lock);
    if (s.free.empty()) return false;
    *number = next_of(s.free);
    s.free.pop();
    return true;
  }
  template <class C>
  static auto next_of(C& c) -> decltype(c.top()) {
    return c.top();
  }
  template <class C>
  static auto next_of(C& c) -> decltype(c.front()) {
    return c.front();
  }
  bool Grow(size_t number) {
    std::atomic<Chunk*>& c = chunks_[number / ChunkSlots];
    if (c.load(std::memory_order_acquire)) return true;
    std::lock_guard g(growLock_);
    if (c.load(std::memory_order_acquire)) return true;
    auto* chunk = new (std::nothrow) Chunk;
    if (!chunk) return false;
    c.store(chunk, std::memory_order_release);
    return true;
  }

  std::atomic<Chunk*> chunks_[Max / ChunkSlots + 1] = {};
  std::mutex growLock_;
  std::atomic<size_t> next_{1};
  Shard shards_[Shards];
};

}  // namespace win::detail
