/*
 * Implements the random pool and its Linux entropy source. Start clears the pool, probes getrandom
 * once, then runs a fast poll, a slow poll and another fast poll before marking the pool ready;
 * GetBytes refuses output until then. Every byte, from any poll, enters through AddByte, which
 * triggers a full mix at each multiple of 16. FastPoll puts the write position back afterwards, so
 * each fast poll lays its figures over the same stretch of the pool. processPolled_ is shared by
 * all pools in the process, so the auxiliary-vector seed and /proc/self/stat are added only by the
 * first fast poll.
 */
#include "qvtrandom.h"

#include "crypto.h"

#include <win/time.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace NQVModule {

// Process-wide flag: set by the first FastPoll of any pool and cleared only by ResetProcessFlag.
std::atomic<bool> QvtRandomPool::processPolled_{false};

namespace {

// A failing clock_gettime leaves ts zeroed, and those zeros are still added.
void add_clock(QvtRandomPool* pool, clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  pool->AddBuffer(&ts, sizeof ts);
}

// Adds up to `limit` bytes of a /proc file.
void add_file(QvtRandomPool* pool, const char* path, size_t limit) {
  // A missing or unreadable file adds nothing.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  BYTE buf[4096];
  size_t total = 0;
  while (total < limit) {
    // Never asks for more than remains of limit, so at most limit bytes are added however long the
    // file is.
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - total));
    if (n <= 0) break;
    pool->AddBuffer(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  // The buffer held pool input, so it is wiped before the frame goes away.
  SecureZero(buf, sizeof buf);
  close(fd);
}

class LinuxEntropy : public IQvtEntropySource {
 public:
  // The one-byte probe is discarded. EAGAIN means the generator exists but is not yet seeded, and
  // it still counts as usable, because SystemRandom calls it without GRND_NONBLOCK and so waits.
  // Any other error makes the pool skip system random for its whole run.
  BOOL AcquireSystemRandom() override {
    BYTE probe;
    ssize_t n;
    do n = getrandom(&probe, 1, GRND_NONBLOCK);
    while (n < 0 && errno == EINTR);
    return n == 1 || (n < 0 && errno == EAGAIN);
  }
  // Short reads are continued and EINTR is retried. Any other error returns FALSE with out only
  // partly filled.
  BOOL SystemRandom(BYTE* out, ULONG count) override {
    size_t got = 0;
    while (got < count) {
      ssize_t n = getrandom(out + got, count - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FALSE;
      }
      got += static_cast<size_t>(n);
    }
    return TRUE;
  }
  void FastPollFigures(QvtRandomPool* pool, bool firstInProcess) override {
    pool->AddValue(static_cast<ULONG>(getpid()));
    pool->AddValue(static_cast<ULONG>(gettid()));
    pool->AddValue(static_cast<ULONG>(reinterpret_cast<uintptr_t>(pthread_self())));
    pool->AddValue(GetTickCount());
    add_clock(pool, CLOCK_REALTIME);
    add_clock(pool, CLOCK_MONOTONIC);
    add_clock(pool, CLOCK_BOOTTIME);
    struct sysinfo si {};
    if (sysinfo(&si) == 0) pool->AddBuffer(&si, sizeof si);
    add_clock(pool, CLOCK_THREAD_CPUTIME_ID);
    add_clock(pool, CLOCK_PROCESS_CPUTIME_ID);
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) pool->AddBuffer(&usage, sizeof usage);
    if (getrusage(RUSAGE_SELF, &usage) == 0) pool->AddBuffer(&usage, sizeof usage);
    if (firstInProcess) {
      // getauxval returns 0 when the entry is absent, and then nothing is added.
      if (auto* seed = reinterpret_cast<const BYTE*>(getauxval(AT_RANDOM))) pool->AddBuffer(seed, 16);
      add_file(pool, "/proc/self/stat", 1024);
    }
    LARGE_INTEGER counter{};
    // Falls back to the tick count when the performance counter cannot be read.
    if (QueryPerformanceCounter(&counter)) pool->AddBuffer(&counter, sizeof counter);
    else pool->AddValue(GetTickCount());
  }
  void SlowPollFigures(QvtRandomPool* pool) override {
    add_file(pool, "/proc/net/dev", 16384);
    add_file(pool, "/proc/diskstats", 16384);
    add_file(pool, "/proc/stat", 16384);
    add_file(pool, "/proc/meminfo", 8192);
  }
};

}  // namespace

IQvtEntropySource* QvtSystemEntropy() {
  // One shared source for every pool that is built without its own.
  static LinuxEntropy entropy;
  return &entropy;
}

QvtRandomPool::QvtRandomPool(IQvtEntropySource* source) : source_(source ? source : QvtSystemEntropy()) {
  memset(pool_, 0, sizeof pool_);
  memset(work_, 0, sizeof work_);
}

void QvtRandomPool::Start() {
  memset(pool_, 0, sizeof pool_);
  initialised_ = writePos_ = readPos_ = 0;
  // Decides whether every later poll adds 640 bytes from getrandom.
  haveSystemRandom_ = source_->AcquireSystemRandom();
  FastPoll();
  SlowPoll();
  FastPoll();
  // Set last, so GetBytes returns FALSE for any pool that has not completed Start.
  initialised_ = 1;
}

void QvtRandomPool::End() {
  // Also run by the destructor. Afterwards GetBytes refuses until Start runs again.
  SecureZero(pool_, sizeof pool_);
  SecureZero(work_, sizeof work_);
  initialised_ = writePos_ = readPos_ = 0;
  haveSystemRandom_ = FALSE;
}

void QvtRandomPool::AddByte(BYTE value) {
  // Wraps before indexing, so the write always lands in 0..639, although writePos_ may rest at 640
  // between calls.
  if (writePos_ == kPoolSize) writePos_ = 0;
  // Adds mod 256 instead of overwriting, so earlier contributions still count.
  pool_[writePos_] = static_cast<BYTE>(pool_[writePos_] + value);
  // Mixes after the byte lands at 0, 16, 32 and so on, so that each run of 16 added bytes causes
  // one full mix.
  if (writePos_ % 16 == 0) Mix();
  ++writePos_;
}

void QvtRandomPool::AddValue(ULONG value) {
  for (int i = 0; i < 4; ++i) AddByte(static_cast<BYTE>(value >> (8 * i)));
}

void QvtRandomPool::AddBuffer(const void* data, size_t bytes) {
  auto p = static_cast<const BYTE*>(data);
  for (size_t i = 0; i < bytes; ++i) AddByte(p[i]);
}

void QvtRandomPool::Mix() {
  BYTE digest[CSha512::kDigestSize];
  // Each round hashes the whole pool as changed by the earlier rounds. Ten rounds of 64 digest
  // bytes cover all 640 pool bytes once.
  for (ULONG round = 0; round < 10; ++round) {
    Sha512(pool_, sizeof pool_, digest);
    for (ULONG i = 0; i < sizeof digest; ++i) pool_[64 * round + i] ^= digest[i];
  }
  SecureZero(digest, sizeof digest);
}

void QvtRandomPool::AddSystemRandom() {
  // If the read fails, whatever part of work_ it filled is not added.
  if (haveSystemRandom_ && source_->SystemRandom(work_, sizeof work_)) AddBuffer(work_, sizeof work_);
}

void QvtRandomPool::FastPoll() {
  ULONG remembered = writePos_;
  // exchange makes first true for exactly one call in the process, even with several threads.
  bool first = !processPolled_.exchange(true);
  source_->FastPollFigures(this, first);
  AddSystemRandom();
  Mix();
  writePos_ = remembered;
}

void QvtRandomPool::SlowPoll() {
  source_->SlowPollFigures(this);
  AddSystemRandom();
  SecureZero(work_, sizeof work_);
  Mix();
}

BOOL QvtRandomPool::GetBytes(BYTE* out, ULONG count) {
  // A null out is accepted only with a count of zero.
  if (!initialised_ || (!out && count)) return FALSE;
  FastPoll();
  // readPos_ wraps inside a draw. With readPos_ at 600 and count 50, bytes 600..639 and then 0..9
  // are taken, leaving readPos_ at 10.
  for (ULONG i = 0; i < count; ++i) {
    out[i] = pool_[readPos_++];
    if (readPos_ == kPoolSize) readPos_ = 0;
  }
  // Inverting, then polling and mixing again, makes the second draw differ from the first.
  for (ULONG i = 0; i < kPoolSize; ++i) pool_[i] = static_cast<BYTE>(~pool_[i]);
  FastPoll();
  for (ULONG i = 0; i < count; ++i) {
    out[i] ^= pool_[readPos_++];
    if (readPos_ == kPoolSize) readPos_ = 0;
  }
  return TRUE;
}

}  // namespace NQVModule
