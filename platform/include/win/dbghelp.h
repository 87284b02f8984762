// The minidump writer of the debug-help library (Dbghelp.dll), as the crash filter asks for it.
// The project's Dbghelp.dll writes a text report instead of a minidump.
#pragma once

#include <win/crash.h>
#include <win/types.h>

namespace win {

constexpr int MiniDumpNormal = 0;
constexpr int MiniDumpWithDataSegs = 1;
constexpr ULONG CommentStreamW = 11;

struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  EXCEPTION_POINTERS* ExceptionPointers;
  BOOL ClientPointers;
};

struct MINIDUMP_USER_STREAM {
  ULONG Type;
  ULONG BufferSize;
  PVOID Buffer;
};

struct MINIDUMP_USER_STREAM_INFORMATION {
  ULONG UserStreamCount;
  MINIDUMP_USER_STREAM* UserStreamArray;
};

// Runs inside the crash handler: async-signal-safe. `file` is the native descriptor of the
// report file (the layer's handle table cannot be used there). A CommentStreamW user stream
// (UTF-16) carries the version line.
using PFN_MiniDumpWriteDump = BOOL (*)(HANDLE process, DWORD processId, HANDLE file, int dumpType,
                                       const MINIDUMP_EXCEPTION_INFORMATION* exception,
                                       const MINIDUMP_USER_STREAM_INFORMATION* userStreams, const void* callback);

}  // namespace win
