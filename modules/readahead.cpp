#include "readahead.h"

#include <jxguard.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace NQVModule {

namespace {
constexpr ULONG kSector = 512;
constexpr size_t kAlign = 4096;  // enough for an unbuffered file
constexpr ULONG kAlignSectors = kAlign / kSector;
// A reader gives up waiting for a helper after this and reads for itself.
constexpr auto kLongestWait = std::chrono::milliseconds(200);
}  // namespace

CSequentialReadAhead::~CSequentialReadAhead() {
  Stop();
  for (Window& w : windows_) free(w.buffer);
}

CSequentialReadAhead::Window* CSequentialReadAhead::Covering(ULONG first, ULONG count) {
  for (Window& w : windows_)
    if (Live(w) && Covers(w, first, count)) return &w;
  return nullptr;
}

bool CSequentialReadAhead::Take(ULONG first, ULONG count, BYTE* out) {
  if (count < kMinSectors || count > kMaxSectors) return false;
  std::unique_lock g(m_);
  Window* w = Covering(first, count);
  if (!w) return false;
  const ULONG generation = generation_;
  changed_.wait_for(g, kLongestWait, [&] {
    return (w->state != State::Queued && w->state != State::Reading) || generation != generation_;
  });
  if (w->state != State::Ready || generation != generation_ || !Covers(*w, first, count)) return false;
  // The copy runs without the lock: a pinned window is neither refilled nor freed.
  ++w->pins;
  g.unlock();
  memcpy(out, w->buffer + static_cast<size_t>(first - w->start) * kSector, static_cast<size_t>(count) * kSector);
  g.lock();
  --w->pins;
  // A window all of whose sectors were taken has served its turn.
  w->taken += count;
  if (w->pins == 0 && w->taken >= w->count && w->state == State::Ready) w->state = State::Empty;
  return true;
}

bool CSequentialReadAhead::StartHelpers() {
  for (size_t i = 0; i < helperCount_; ++i) {
    std::thread& t = helpers_[i];
    if (t.joinable()) continue;
    try {
      t = std::thread([this] { Run(); });
    } catch (...) {
      return helpers_[0].joinable();  // fewer helpers still read ahead
    }
  }
  return true;
}

void CSequentialReadAhead::Answered(ULONG first, ULONG count, ULONG limit) {
  // Small reads leave the pattern alone: random 4 KiB reads never touch the lock.
  if (count < kMinSectors || count > kMaxSectors) return;
  std::lock_guard g(m_);
  const ULONGLONG end = static_cast<ULONGLONG>(first) + count;
  // Windows are large even when the reads are pieces: the file reads 1 MiB at a time faster
  // than a quarter of it.
  const ULONG size = std::max(count, kWindowSectors);
  // The pieces of one large read arrive side by side and finish in any order: a read within a
  // few windows of the stream's head continues it, anything else starts a new one.
  const ULONGLONG reach = static_cast<ULONGLONG>(size) * 4;
  const bool sequential = first + reach > nextExpected_ && first < nextExpected_ + reach;
  const ULONGLONG head = sequential ? std::max<ULONGLONG>(nextExpected_, end) : end;
  nextExpected_ = static_cast<ULONG>(std::min<ULONGLONG>(head, 0xFFFFFFFFull));
  if (!sequential || stop_ || head >= limit) return;
  // Windows a whole window behind the head (a piece that came out of order may still want the
  // one just behind it), far ahead of it, or of an older pattern are free.
  for (Window& w : windows_) {
    if (w.pins || w.state == State::Reading || w.state == State::Empty) continue;
    if (w.generation != generation_ || static_cast<ULONGLONG>(w.start) + w.count + size <= head ||
        w.start > head + kAheadSectors)
      w.state = State::Empty;
  }
  // Windows sit on multiples of their size, so that the pieces of later reads find them whole.
  const ULONG depth = std::clamp<ULONG>(kAheadSectors / size, 1, kWindows);
  const ULONGLONG base = head / size * size;
  bool queued = false;
  for (ULONG k = 0; k < depth; ++k) {
    const ULONGLONG start = base + static_cast<ULONGLONG>(k) * size;
    if (start >= limit) break;
    const auto n = static_cast<ULONG>(std::min<ULONGLONG>(size, limit - start));
    if (Covering(static_cast<ULONG>(start), n)) continue;  // already held or on its way
    Window* free_window = nullptr;
    for (Window& w : windows_)
      if (w.state == State::Empty && !w.pins) {
        free_window = &w;
        break;
      }
    if (!free_window) break;
    Window& w = *free_window;
    if (w.capacity < n) {
      free(w.buffer);
      w.capacity = 0;
      // aligned_alloc wants a whole number of the alignment.
      const ULONG sectors = (n + kAlignSectors - 1) / kAlignSectors * kAlignSectors;
      w.buffer = static_cast<BYTE*>(aligned_alloc(kAlign, static_cast<size_t>(sectors) * kSector));
      if (!w.buffer) break;
      w.capacity = sectors;
    }
    w.start = static_cast<ULONG>(start);
    w.count = n;
    w.taken = 0;
    w.generation = generation_;
    w.state = State::Queued;
    queued = true;
  }
  if (!queued) return;
  if (!StartHelpers()) {
    for (Window& w : windows_)
      if (w.state == State::Queued) w.state = State::Empty;  // no thread: reads go on without
    return;
  }
  changed_.notify_all();
}

void CSequentialReadAhead::Drop() {
  std::lock_guard g(m_);
  ++generation_;
  for (Window& w : windows_)
    if (w.state != State::Reading) w.state = State::Empty;
  changed_.notify_all();
}

void CSequentialReadAhead::Stop() {
  {
    std::lock_guard g(m_);
    stop_ = true;
    ++generation_;
    for (Window& w : windows_)
      if (w.state != State::Reading) w.state = State::Empty;
    changed_.notify_all();
  }
  for (std::thread& t : helpers_)
    if (t.joinable()) t.join();
  std::lock_guard g(m_);
  for (Window& w : windows_) w.state = State::Empty;
  stop_ = false;  // a later open may read ahead again
  nextExpected_ = 0;
}

void CSequentialReadAhead::Run() {
  std::unique_lock g(m_);
  for (;;) {
    Window* w = nullptr;
    changed_.wait(g, [&] {
      if (stop_) return true;
      // The nearest window first: the reader waits for it soonest.
      w = nullptr;
      for (Window& c : windows_)
        if (c.state == State::Queued && (!w || c.start < w->start)) w = &c;
      return w != nullptr;
    });
    if (stop_) return;
    w->state = State::Reading;
    const ULONG first = w->start, count = w->count, generation = w->generation;
    BYTE* buffer = w->buffer;
    g.unlock();
    {
      // Lock order as everywhere: the image's lock, then this object's.
      std::shared_lock io(*lock_);
      HRESULT hr = jx::Guarded([&] { return reader_(first, count, buffer); });
      g.lock();
      w->state = SUCCEEDED(hr) && generation == generation_ ? State::Ready : State::Empty;
    }
    changed_.notify_all();
  }
}

}  // namespace NQVModule
