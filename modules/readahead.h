// Read-ahead for a disk image read without system buffering: after a large read that follows the
// one before it, a helper thread reads the same length again right behind it, so that the file
// is busy while the answer travels back and the next request comes. Without it such an image
// reads one request at a time with the file idle in between.
//
// The helper reads under the image's lock, shared, as every read does: a write (which holds the
// lock alone) never runs beside it and drops what was read ahead, so the buffer never holds
// bytes older than the last write. A reader waits for a read in flight that covers its range
// only a bounded time, then reads for itself.
#pragma once

#include "jxmodule.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace NQVModule {

class CSequentialReadAhead {
 public:
  // reader: the image's own read of whole sectors, run by the helper under `lock` (shared).
  using Reader = std::function<HRESULT(ULONG first, ULONG count, BYTE* out)>;
  CSequentialReadAhead(std::shared_mutex* lock, Reader reader) : lock_(lock), reader_(std::move(reader)) {}
  ~CSequentialReadAhead();
  CSequentialReadAhead(const CSequentialReadAhead&) = delete;
  CSequentialReadAhead& operator=(const CSequentialReadAhead&) = delete;

  // Reads smaller than this (in sectors) neither start nor use a read-ahead.
  static constexpr ULONG kMinSectors = 256;  // 128 KiB
  static constexpr ULONG kMaxSectors = 8192;  // 4 MiB

  // Copies [first, first + count) into out when the read-ahead holds it; false when the caller
  // must read it itself. Called under the image's lock, shared.
  bool Take(ULONG first, ULONG count, BYTE* out);
  // A read of [first, first + count) was answered; after a sequential large one the next
  // `count` sectors, up to `limit`, are read ahead. Called under the image's lock, shared.
  void Answered(ULONG first, ULONG count, ULONG limit);
  // Forgets what was read ahead (a write, a close); called under the image's lock held alone,
  // or when no read runs.
  void Drop();
  // Ends the helper; what was read ahead is forgotten.
  void Stop();

 private:
  enum class State { Empty, Queued, Reading, Ready };
  void Run();
  bool Covers(ULONG first, ULONG count) const {
    return first >= start_ && static_cast<ULONGLONG>(first) + count <= static_cast<ULONGLONG>(start_) + count_;
  }

  std::shared_mutex* lock_;
  Reader reader_;
  std::mutex m_;
  std::condition_variable changed_;
  std::thread helper_;
  bool stop_ = false;
  State state_ = State::Empty;
  ULONG start_ = 0, count_ = 0;  // the range queued, in flight or held
  ULONG generation_ = 0;         // bumped by Drop: a read in flight then publishes nothing
  ULONG nextExpected_ = 0;       // where a sequential read would start
  BYTE* buffer_ = nullptr;       // kMaxSectors sectors, aligned for unbuffered files
};

}  // namespace NQVModule
