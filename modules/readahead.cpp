#include "readahead.h"

#include <jxguard.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace NQVModule {

namespace {
constexpr ULONG kSector = 512;
// A reader gives up waiting for the helper after this and reads for itself.
constexpr auto kLongestWait = std::chrono::milliseconds(200);
}  // namespace

CSequentialReadAhead::~CSequentialReadAhead() {
  Stop();
  free(buffer_);
}

bool CSequentialReadAhead::Take(ULONG first, ULONG count, BYTE* out) {
  if (count < kMinSectors || count > kMaxSectors) return false;
  std::unique_lock g(m_);
  if (state_ == State::Queued || state_ == State::Reading) {
    if (!Covers(first, count)) return false;
    changed_.wait_for(g, kLongestWait, [&] { return state_ != State::Queued && state_ != State::Reading; });
  }
  if (state_ != State::Ready || !Covers(first, count)) return false;
  memcpy(out, buffer_ + static_cast<size_t>(first - start_) * kSector, static_cast<size_t>(count) * kSector);
  return true;
}

void CSequentialReadAhead::Answered(ULONG first, ULONG count, ULONG limit) {
  // Small reads leave the pattern alone: random 4 KiB reads never touch the lock.
  if (count < kMinSectors || count > kMaxSectors) return;
  std::lock_guard g(m_);
  const bool sequential = first == nextExpected_;
  const ULONGLONG next = static_cast<ULONGLONG>(first) + count;
  nextExpected_ = static_cast<ULONG>(next);
  if (!sequential || stop_ || next >= limit) return;
  const auto n = static_cast<ULONG>(std::min<ULONGLONG>(count, limit - next));
  if (state_ != State::Empty && start_ == next && count_ >= n) return;  // already on its way
  if (state_ == State::Reading) return;  // the buffer is being filled for another range
  if (!buffer_) {
    buffer_ = static_cast<BYTE*>(aligned_alloc(4096, static_cast<size_t>(kMaxSectors) * kSector));
    if (!buffer_) return;
  }
  if (!helper_.joinable()) {
    try {
      helper_ = std::thread([this] { Run(); });
    } catch (...) {
      return;  // no thread: reads go on without read-ahead
    }
  }
  start_ = static_cast<ULONG>(next);
  count_ = n;
  state_ = State::Queued;
  changed_.notify_all();
}

void CSequentialReadAhead::Drop() {
  std::lock_guard g(m_);
  ++generation_;
  state_ = State::Empty;
  changed_.notify_all();
}

void CSequentialReadAhead::Stop() {
  {
    std::lock_guard g(m_);
    stop_ = true;
    ++generation_;
    state_ = State::Empty;
    changed_.notify_all();
  }
  if (helper_.joinable()) helper_.join();
  std::lock_guard g(m_);
  stop_ = false;  // a later open may read ahead again
  nextExpected_ = 0;
}

void CSequentialReadAhead::Run() {
  std::unique_lock g(m_);
  for (;;) {
    changed_.wait(g, [&] { return stop_ || state_ == State::Queued; });
    if (stop_) return;
    state_ = State::Reading;
    const ULONG first = start_, count = count_, generation = generation_;
    g.unlock();
    {
      // Lock order as everywhere: the image's lock, then this object's.
      std::shared_lock io(*lock_);
      HRESULT hr = jx::Guarded([&] { return reader_(first, count, buffer_); });
      g.lock();
      if (generation == generation_ && state_ == State::Reading)
        state_ = SUCCEEDED(hr) ? State::Ready : State::Empty;
    }
    changed_.notify_all();
  }
}

}  // namespace NQVModule
