// The last-chance crash filter: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT reach the filter on
// an alternate signal stack, as an unhandled exception does on Windows.
//
// The filter runs inside a signal handler: it may only make async-signal-safe calls (open,
// write, fork, execve, ...) and must use nothing it did not prepare before the crash. Whatever
// it returns, the signal's default action follows (the process ends as it would have, core
// dump included), so the crash is never swallowed.
#pragma once

#include <win/types.h>

namespace win {

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015;

constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;  // the faulting address (si_addr)
  DWORD NumberParameters;
  // [0] the signal number, [1] the instruction address when known.
  ULONG_PTR ExceptionInformation[15];
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ContextRecord;  // the signal's ucontext_t
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* info);

// Installs the handler on first use; returns the previous filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

}  // namespace win
