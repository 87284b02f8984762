// Read-ahead for an image read without system buffering: after a large read that follows the
// one before it, helper threads read the next few windows of at least 1 MiB behind it, so that
// the file stays busy (and a slow decoder, such as a cipher, runs on more than one thread) while
// the answer travels back and the next request comes. Without it such an image reads one
// request at a time with the file idle in between.
//
// The helpers read under the image's lock, shared, as every read does: a write (which holds the
// lock alone) never runs beside them and drops what was read ahead, so no window ever holds
// bytes older than the last write. A reader waits for a read in flight that covers its range
// only a bounded time, then reads for itself.
#pragma once

#include "jxmodule.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace NQVModule {

class CSequentialReadAhead {
 public:
  // reader: the image's own read of whole sectors, run by a helper under `lock` (shared).
  using Reader = std::function<HRESULT(ULONG first, ULONG count, BYTE* out)>;
  // helpers: the threads that read ahead at once (at most kMaxHelpers).
  CSequentialReadAhead(std::shared_mutex* lock, Reader reader, size_t helpers = 2)
      : lock_(lock), reader_(std::move(reader)) {
    SetHelpers(helpers);
  }
  ~CSequentialReadAhead();
  CSequentialReadAhead(const CSequentialReadAhead&) = delete;
  CSequentialReadAhead& operator=(const CSequentialReadAhead&) = delete;

  // Reads smaller than this (in sectors) neither start nor use a read-ahead.
  static constexpr ULONG kMinSectors = 256;  // 128 KiB
  static constexpr ULONG kMaxSectors = 8192;  // 4 MiB
  // Windows held or in flight at most, and how far ahead they reach together.
  static constexpr size_t kWindows = 8;
  static constexpr ULONG kWindowSectors = 2048;  // 1 MiB, or the read's length when larger
  static constexpr ULONG kAheadSectors = 16384;  // 8 MiB
  static constexpr size_t kMaxHelpers = 8;

  // Copies [first, first + count) into out when a window holds it; false when the caller
  // must read it itself. Called under the image's lock, shared.
  bool Take(ULONG first, ULONG count, BYTE* out);
  // A read of [first, first + count) was answered; after a large one that continues the
  // stream (the pieces of one large read come side by side, in any order), the windows past
  // the stream's head, up to `limit`, are read ahead. Called under the image's lock, shared.
  void Answered(ULONG first, ULONG count, ULONG limit);
  // Forgets what was read ahead (a write, a close); called under the image's lock held alone,
  // or when no read runs.
  void Drop();
  // Ends the helpers; what was read ahead is forgotten.
  void Stop();
  // How many helpers read at once from the next read on; only while none runs (before the
  // first read, or after Stop).
  void SetHelpers(size_t helpers) { helperCount_ = std::clamp<size_t>(helpers, 1, kMaxHelpers); }

 private:
  enum class State { Empty, Queued, Reading, Ready };
  struct Window {
    State state = State::Empty;
    ULONG start = 0, count = 0;  // the range queued, in flight or held
    ULONG generation = 0;        // of the read-ahead when it was queued
    ULONG pins = 0;              // readers copying out of it
    ULONG taken = 0;             // sectors copied out of it
    BYTE* buffer = nullptr;      // aligned for unbuffered files
    ULONG capacity = 0;          // in sectors
  };
  void Run();
  bool Live(const Window& w) const { return w.state != State::Empty && w.generation == generation_; }
  static bool Covers(const Window& w, ULONG first, ULONG count) {
    return first >= w.start && static_cast<ULONGLONG>(first) + count <= static_cast<ULONGLONG>(w.start) + w.count;
  }
  Window* Covering(ULONG first, ULONG count);
  bool StartHelpers();

  std::shared_mutex* lock_;
  Reader reader_;
  std::mutex m_;
  std::condition_variable changed_;
  std::array<std::thread, kMaxHelpers> helpers_;
  size_t helperCount_ = 1;
  std::array<Window, kWindows> windows_;
  bool stop_ = false;
  ULONG generation_ = 0;    // bumped by Drop: a read in flight then publishes nothing
  ULONG nextExpected_ = 0;  // the stream's head: the end of the furthest read answered
};

}  // namespace NQVModule
