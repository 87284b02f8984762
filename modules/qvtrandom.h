// The random pool that supplies salts, master keys and key-block fill for QVT images.
//
// 640 pool bytes; each byte added is summed (mod 256) into the pool at the write position, and
// the pool is mixed (ten rounds: SHA-512 of the whole pool XORed into 64 bytes, round i at 64*i)
// whenever a byte lands at a multiple of 16. Output is drawn at the read position, the pool is
// inverted and polled again, and a second draw is XORed over the first.
//
// The system state it polls comes from an entropy source, so tests can inject fixed figures.
#pragma once

#include <win/types.h>

#include <atomic>

namespace NQVModule {

using namespace win;

class QvtRandomPool;

class IQvtEntropySource {
 public:
  virtual ~IQvtEntropySource() = default;
  // Whether the system random number generator can be used by this pool.
  virtual BOOL AcquireSystemRandom() = 0;
  virtual BOOL SystemRandom(BYTE* out, ULONG count) = 0;
  // Adds the quickly read process and system figures; firstInProcess once per process.
  virtual void FastPollFigures(QvtRandomPool* pool, bool firstInProcess) = 0;
  // Adds the slower system statistics (disks, network, processor counters).
  virtual void SlowPollFigures(QvtRandomPool* pool) = 0;
};

// getrandom plus the figures under /proc and of the process clocks.
IQvtEntropySource* QvtSystemEntropy();

class QvtRandomPool {
 public:
  static constexpr ULONG kPoolSize = 640;

  explicit QvtRandomPool(IQvtEntropySource* source = nullptr);
  ~QvtRandomPool() { End(); }
  QvtRandomPool(const QvtRandomPool&) = delete;
  QvtRandomPool& operator=(const QvtRandomPool&) = delete;

  void Start();
  BOOL GetBytes(BYTE* out, ULONG count);
  void End();
  void FastPoll();
  void SlowPoll();

  // Used by the entropy sources.
  void AddByte(BYTE value);
  void AddValue(ULONG value);
  void AddBuffer(const void* data, size_t bytes);

  const BYTE* PoolBytes() const { return pool_; }
  // Forgets that the once-per-process figures were taken (tests only).
  static void ResetProcessFlag() { processPolled_.store(false); }

 private:
  void Mix();
  void AddSystemRandom();

  BYTE pool_[kPoolSize];
  BYTE work_[kPoolSize];
  ULONG initialised_ = 0;
  ULONG writePos_ = 0;
  ULONG readPos_ = 0;
  BOOL haveSystemRandom_ = FALSE;
  IQvtEntropySource* source_;
  static std::atomic<bool> processPolled_;
};

}  // namespace NQVModule
