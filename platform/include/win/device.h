// Device I/O from user mode: control requests, completion ports, cancellation.
//
// Device handles come from CreateFileW("\\.\NAME") (the kernel emulation's "\??\NAME"). On a
// handle opened with FILE_FLAG_OVERLAPPED a request returns FALSE with ERROR_IO_PENDING while it
// runs; when it ends, OVERLAPPED.Internal/InternalHigh get its status and byte count, hEvent is
// set and, when the handle is bound to a completion port, one packet is queued: also when the
// request completes at once (unless the low bit of hEvent is set). A request that fails at once
// queues nothing.
#pragma once

#include <win/file.h>
#include <win/types.h>

namespace win {

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// file INVALID_HANDLE_VALUE: a new port (existingPort must be nullptr). Otherwise binds the
// device handle to existingPort (or to a new port when that is nullptr) with the key; a handle
// is bound once.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD numberOfConcurrentThreads);
// A packet of a failed request returns FALSE with its OVERLAPPED and the request's error. A
// timeout returns FALSE with *overlapped nullptr and WAIT_TIMEOUT; closing the port wakes every
// waiter with FALSE, *overlapped nullptr and ERROR_ABANDONED_WAIT_0.
BOOL GetQueuedCompletionStatus(HANDLE completionPort, LPDWORD bytes, ULONG_PTR* completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);
BOOL PostQueuedCompletionStatus(HANDLE completionPort, DWORD bytes, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped);

// Layer extension, no Windows counterpart. A request that ends on another thread (in this
// process the driver thread that answered it) hands its packet to the port's waiting threads: a
// wake-up and a switch there, and often one more back. With a routine set, the thread that ends a
// request offers the packet of a successful completion to the routine first, on its own stack;
// TRUE means the routine took it, FALSE queues it as usual. Packets of PostQueuedCompletionStatus,
// failed requests and requests that end inside the issuing call are always queued. The routine
// runs wherever a request ends, so it must not wait for anything such a thread may hold.
using CompletionRoutine = BOOL (*)(PVOID context, DWORD bytes, ULONG_PTR completionKey, LPOVERLAPPED overlapped);
BOOL SetCompletionPortRoutine(HANDLE completionPort, CompletionRoutine routine, PVOID context);

// Cancels the handle's outstanding requests (those of this OVERLAPPED, or all with nullptr);
// ERROR_NOT_FOUND when there is none. They end with ERROR_OPERATION_ABORTED.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
// The calling thread's outstanding requests on the handle.
BOOL CancelIo(HANDLE file);
// wait FALSE on a running request: ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);

}  // namespace win
