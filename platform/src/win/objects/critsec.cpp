// Critical sections: a futex lock (0 free, 1 taken, 2 taken with sleepers) plus owner thread id
// and recursion count, all inside the caller's CRITICAL_SECTION.
#include <win/sync.h>
#include <win/thread.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace win {

namespace {

// LockWord is used as a 32-bit futex word through atomic_ref, so LONG must be exactly that size.
static_assert(sizeof(LONG) == sizeof(uint32_t));

std::atomic_ref<LONG> lock_word(LPCRITICAL_SECTION cs) { return std::atomic_ref<LONG>(cs->LockWord); }
std::atomic_ref<DWORD> owner_word(LPCRITICAL_SECTION cs) { return std::atomic_ref<DWORD>(cs->OwningThreadId); }

// The section lives in one process's memory, so the futex is private. The wait's result is ignored
// because the wait loop re-reads the word after every return.
void futex(LONG* word, int op, LONG value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// Takes only a free lock, moving 0 to 1 (no sleeper known). Acquire ordering makes the previous
// owner's writes visible.
bool try_take(LPCRITICAL_SECTION cs) {
  LONG expected = 0;
  return lock_word(cs).compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitializeCriticalSectionAndSpinCount(section, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  std::memset(section, 0, sizeof *section);
  // Only the low 24 bits count as spins; for example 0x01000FA0 gives 4000 spins.
  section->SpinCount = spinCount & 0x00FFFFFF;
  return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { std::memset(section, 0, sizeof *section); }

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  DWORD me = GetCurrentThreadId();
  // Only this thread could have stored its own id here, so a relaxed read that matches is
  // reliable. Any other value means it is not the owner.
  if (owner_word(section).load(std::memory_order_relaxed) == me) {
    ++section->RecursionCount;
    return;
  }
  if (!try_take(section)) {
    // The spin attempts the CAS only when a plain read shows the word free. After the spins, the
    // wait loop below swaps in 2 so the next leave knows to wake. A thread that takes the lock
    // that way leaves it at 2, which costs at most one spare wake.
    for (DWORD spin = 0; spin < section->SpinCount; ++spin) {
      if (lock_word(section).load(std::memory_order_relaxed) == 0 && try_take(section)) goto taken;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (lock_word(section).exchange(2, std::memory_order_acquire) != 0) futex(&section->LockWord, FUTEX_WAIT, 2);
  }
taken:
  owner_word(section).store(me, std::memory_order_relaxed);
  section->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  DWORD me = GetCurrentThreadId();
  if (owner_word(section).load(std::memory_order_relaxed) == me) {
    ++section->RecursionCount;
    return TRUE;
  }
  if (!try_take(section)) return FALSE;
  owner_word(section).store(me, std::memory_order_relaxed);
  section->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  // Leaving a section the thread does not own is a caller bug; ignoring it keeps the owner's lock.
  if (owner_word(section).load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
  // Nested enters only count down; the lock word is released on the outermost leave.
  if (--section->RecursionCount > 0) return;
  // The owner is cleared before the word is freed, so this store cannot overwrite the id of the
  // next owner.
  owner_word(section).store(0, std::memory_order_relaxed);
  // Only a word of 2 can have sleepers. Waking one is enough, because the woken thread swaps in 2
  // again and so wakes the next one when it leaves.
  if (lock_word(section).exchange(0, std::memory_order_release) == 2) futex(&section->LockWord, FUTEX_WAKE, 1);
}

}  // namespace win
