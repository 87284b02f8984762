// Global and local memory blocks.
//
// A global block's HGLOBAL is its address, fixed or movable alike (GlobalLock returns it and
// counts locks for movable blocks); GlobalSize answers exactly the size asked for. Blocks are
// tracked, so a bad or freed HGLOBAL gives ERROR_INVALID_HANDLE, never a crash.
// Local blocks come from malloc because LocalFree is free(); LocalSize is the usable size of
// the block, which may exceed the size asked for (as Windows allows).
#pragma once

#include <win/mapping.h>
#include <win/types.h>

namespace win {

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_MOVEABLE = 0x0002;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LHND = LMEM_MOVEABLE | LMEM_ZEROINIT;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Without GMEM_MOVEABLE in flags, a fixed block (or a locked movable one) is only resized in
// place: growing it fails with ERROR_NOT_ENOUGH_MEMORY. GMEM_ZEROINIT zeroes the added bytes.
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
LPVOID GlobalLock(HGLOBAL mem);
// Nonzero while still locked; FALSE with last error NO_ERROR when the count reaches 0,
// ERROR_NOT_LOCKED when it was not locked.
BOOL GlobalUnlock(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);  // 0 + ERROR_INVALID_HANDLE for a bad handle
HGLOBAL GlobalFree(HGLOBAL mem);  // nullptr on success, mem on failure

HGLOBAL LocalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL LocalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
SIZE_T LocalSize(HGLOBAL mem);

// Private pages, zeroed and read-write, released whole. A block of 2 MiB or more starts on a
// 2 MiB boundary and may be backed by large pages, so that filling it costs few page faults.
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
// Only new blocks: address nullptr, type MEM_COMMIT (with or without MEM_RESERVE), protect
// PAGE_READWRITE, bytes not 0; anything else gives nullptr with ERROR_INVALID_PARAMETER.
LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protect);
// A block's address, bytes 0 and MEM_RELEASE; an address no block starts at gives
// ERROR_INVALID_ADDRESS, other arguments ERROR_INVALID_PARAMETER.
BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type);

}  // namespace win
