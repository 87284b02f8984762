// Global and local memory blocks (see win/memory.h).
#include <win/error.h>
#include <win/memory.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace win {

namespace {

// Holds the size the caller asked for, which may be 0, whether the block is moveable, and its lock
// count.
struct Block {
  SIZE_T size;
  bool moveable;
  unsigned locks;
};

std::mutex g_memory_lock;
// Never destroyed (as the tables below): a library's unload may still free a block.
std::unordered_map<void*, Block>& g_blocks = *new std::unordered_map<void*, Block>;

void* allocate(SIZE_T bytes, bool zero) {
  SIZE_T n = bytes ? bytes : 1;  // malloc(0) may answer nullptr
  return zero ? calloc(1, n) : malloc(n);
}

// Resizes p to bytes: in place when it fits the block (or must stay), else wherever realloc
// puts it. oldSize is what the caller owned so far (zeroing starts there).
void* resize(void* p, SIZE_T oldSize, SIZE_T bytes, bool mayMove, bool zero) {
  // A request that fits the usable size keeps the same pointer, even when it shrinks.
  if (bytes <= malloc_usable_size(p)) {
    if (zero && bytes > oldSize) memset(static_cast<char*>(p) + oldSize, 0, bytes - oldSize);
    return p;
  }
  if (!mayMove) return nullptr;
  void* q = realloc(p, bytes);
  if (q && zero && bytes > oldSize) memset(static_cast<char*>(q) + oldSize, 0, bytes - oldSize);
  return q;
}

}  // namespace

// ---- Global ----------------------------------------------------------------------

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  void* p = allocate(bytes, flags & GMEM_ZEROINIT);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard lock(g_memory_lock);
  // The requested size is recorded, so GlobalSize reports 0 for a zero-byte block even though 1
  // byte was allocated.
  g_blocks[p] = Block{bytes, (flags & GMEM_MOVEABLE) != 0, 0};
  return p;
}

HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  constexpr UINT kModify = 0x0080;  // GMEM_MODIFY: changing attributes is not offered
  std::lock_guard lock(g_memory_lock);
  auto it = g_blocks.find(mem);
  if (it == g_blocks.end() || (flags & kModify)) {
    SetLastError(it == g_blocks.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Block b = it->second;
  // A block may move when the caller passes GMEM_MOVEABLE, or when it is moveable and unlocked.
  // Otherwise it can only grow within its usable size.
  bool mayMove = (flags & GMEM_MOVEABLE) || (b.moveable && b.locks == 0);
  void* p = resize(mem, b.size, bytes ? bytes : 1, mayMove, flags & GMEM_ZEROINIT);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b.size = bytes;
  // Erased and reinserted because the pointer, which is the key, may have changed. b was copied
  // before the erase.
  g_blocks.erase(it);
  g_blocks[p] = b;
  return p;
}

LPVOID GlobalLock(HGLOBAL mem) {
  std::lock_guard lock(g_memory_lock);
  auto it = g_blocks.find(mem);
  if (it == g_blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Lock counts are kept only for moveable blocks.
  if (it->second.moveable) ++it->second.locks;
  return mem;
}

BOOL GlobalUnlock(HGLOBAL mem) {
  std::lock_guard lock(g_memory_lock);
  auto it = g_blocks.find(mem);
  if (it == g_blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Block& b = it->second;
  if (!b.moveable) return TRUE;  // fixed blocks are never locked
  if (b.locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  // While locks remain the result is TRUE. The last unlock returns FALSE with NO_ERROR, which
  // callers tell apart from failure through GetLastError.
  if (--b.locks > 0) return TRUE;
  SetLastError(NO_ERROR);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL mem) {
  std::lock_guard lock(g_memory_lock);
  auto it = g_blocks.find(mem);
  if (it == g_blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second.size;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  if (!mem) return nullptr;
  {
    std::lock_guard lock(g_memory_lock);
    // An unknown handle is handed back, flagged as an error.
    if (!g_blocks.erase(mem)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return mem;
    }
  }
  free(mem);
  return nullptr;
}

// ---- Local (LocalFree is free(), in error.cpp) ------------------------------------

HGLOBAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = allocate(bytes, flags & LMEM_ZEROINIT);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HGLOBAL LocalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  if (!mem) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Local blocks are not tracked, so the current usable size serves as the old size.
  void* p = resize(mem, malloc_usable_size(mem), bytes ? bytes : 1, flags & LMEM_MOVEABLE, flags & LMEM_ZEROINIT);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// The usable size may exceed the size that was requested.
SIZE_T LocalSize(HGLOBAL mem) { return mem ? malloc_usable_size(mem) : 0; }

// ---- Virtual ---------------------------------------------------------------------

namespace {
constexpr SIZE_T kLargePage = SIZE_T{2} << 20;
std::mutex g_virtualLock;
std::unordered_map<void*, SIZE_T>& g_virtual = *new std::unordered_map<void*, SIZE_T>;  // block -> its mapped length
}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protect) {
  // Accepts only fresh committed read-write allocations of at most 64 TiB.
  if (address || bytes == 0 || !(type & MEM_COMMIT) || (type & ~(MEM_COMMIT | MEM_RESERVE)) ||
      protect != PAGE_READWRITE || bytes > (SIZE_T{1} << 46)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const long page = sysconf(_SC_PAGESIZE);
  // Rounded up to whole pages. For example, 5000 bytes with 4096-byte pages gives 8192.
  SIZE_T length = (bytes + page - 1) / page * page;
  const bool large = length >= kLargePage;
  // A large block is mapped with room to spare, then trimmed to a 2 MiB boundary.
  SIZE_T mapped = large ? length + kLargePage : length;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  char* block = static_cast<char*>(p);
  if (large) {
    auto at = reinterpret_cast<uintptr_t>(p);
    // For example, a 4 MiB request maps 6 MiB. If the mapping starts 4 KiB past a 2 MiB boundary,
    // the head up to the next boundary is unmapped, and the tail past 4 MiB is unmapped too.
    char* aligned = reinterpret_cast<char*>((at + kLargePage - 1) & ~(kLargePage - 1));
    if (aligned > block) munmap(block, aligned - block);
    const SIZE_T tail = mapped - (aligned - block) - length;
    if (tail) munmap(aligned + length, tail);
    block = aligned;
    madvise(block, length, MADV_HUGEPAGE);  // a hint: without large pages the block still works
  }
  std::lock_guard lock(g_virtualLock);
  // The recorded length is the trimmed length, which is what VirtualFree unmaps.
  g_virtual[block] = length;
  return block;
}

BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type) {
  // Only whole-block release with a size of 0 is supported.
  if (bytes != 0 || type != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SIZE_T length = 0;
  {
    std::lock_guard lock(g_virtualLock);
    auto it = g_virtual.find(address);
    if (it == g_virtual.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    g_virtual.erase(it);
  }
  munmap(address, length);
  return TRUE;
}

}  // namespace win
