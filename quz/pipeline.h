// Ordered work on helper threads: the caller fills a ring of slots in order, helpers run the
// work on them, and the caller takes the results back in the same order. Reading the input and
// writing the output stay on the caller's thread (streams and callbacks are not thread-safe);
// only the coding runs on the helpers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quz::detail {

class Pipeline {
 public:
  // work(slot, worker): worker < max(threads, 1) picks the helper's own coder. With threads
  // below 2 (or when no thread can be made) the work runs on the caller inside Submit.
  Pipeline(size_t threads, size_t window, std::function<void(size_t, size_t)> work)
      : work_(std::move(work)), window_(window < 1 ? 1 : window), done_(window_, 0) {
    for (size_t i = 0; threads > 1 && i < threads; ++i) {
      try {
        helpers_.emplace_back([this, i] { Run(i); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; none at all: inline
      }
    }
  }
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  size_t window() const { return window_; }
  size_t workers() const { return helpers_.empty() ? 1 : helpers_.size(); }
  // Slots submitted and not yet taken back.
  size_t pending() const { return submitted_ - taken_; }
  bool full() const { return pending() == window_; }
  // The slot to fill next; only while !full().
  size_t Next() const { return submitted_ % window_; }
  // Hands the slot from Next() to the helpers.
  void Submit() {
    size_t slot = Next();
    if (helpers_.empty()) {
      work_(slot, 0);
      done_[slot] = 1;
      ++submitted_;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_[slot] = 0;
      ++submitted_;
    }
    wake_.notify_one();
  }
  // Waits for the oldest pending slot and gives it back; it stays valid until the next Submit
  // that reuses it. Only while pending() > 0.
  size_t Take() {
    size_t slot = taken_ % window_;
    if (!helpers_.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      finished_.wait(lock, [&] { return done_[slot] != 0; });
    }
    ++taken_;
    return slot;
  }

 private:
  void Run(size_t worker) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || started_ < submitted_; });
      if (stop_) return;
      size_t slot = started_++ % window_;
      lock.unlock();
      work_(slot, worker);
      lock.lock();
      done_[slot] = 1;
      finished_.notify_all();
    }
  }

  std::function<void(size_t, size_t)> work_;
  const size_t window_;
  std::vector<char> done_;  // guarded by mu_ when there are helpers
  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable wake_, finished_;
  bool stop_ = false;
  size_t submitted_ = 0;  // written by the caller under mu_, read by helpers under mu_
  size_t started_ = 0;    // helpers only, under mu_
  size_t taken_ = 0;      // caller only
};

}  // namespace quz::detail
