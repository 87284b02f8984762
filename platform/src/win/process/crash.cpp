// The crash filter's signal handler. Everything it touches is set up at installation.
#include <win/crash.h>

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstring>

namespace win {
namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char g_altstack[kAltStackSize];

DWORD code_of(int sig) {
  switch (sig) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE: return EXCEPTION_INT_DIVIDE_BY_ZERO;
    default: return STATUS_FATAL_APP_EXIT;
  }
}

void on_crash(int sig, siginfo_t* info, void* context) {
  static std::atomic<bool> entered{false};
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  // A second crash (inside the filter, or on another thread) goes straight to the default.
  if (filter && !entered.exchange(true)) {
    EXCEPTION_RECORD record;
    std::memset(&record, 0, sizeof record);
    record.ExceptionCode = code_of(sig);
    record.ExceptionAddress = info ? info->si_addr : nullptr;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = static_cast<ULONG_PTR>(sig);
    if (context) record.ExceptionInformation[1] = static_cast<ULONG_PTR>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    EXCEPTION_POINTERS pointers{&record, context};
    filter(&pointers);
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A fault re-executes the instruction and faults again under the default action; a raised
  // signal (abort, kill) is raised again.
  if (!info || info->si_code <= 0) raise(sig);
}

void install() {
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = g_altstack;
  ss.ss_size = kAltStackSize;
  sigaltstack(&ss, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  static std::atomic<bool> installed{false};
  LPTOP_LEVEL_EXCEPTION_FILTER old = g_filter.exchange(filter);
  if (!installed.exchange(true)) install();
  return old;
}

}  // namespace win
