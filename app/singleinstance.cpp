// Single instance: the mutex "@#$JextorDriver" and the hand-over block "JextorDriver_ShareMem".
//
// Block layout (0x8400 bytes): u32 magic "JXMG", u32 manager window, u32 reserved 0, u32
// pending, WCHAR[260] working folder, from byte 536 the command line with its NUL. The mapping
// goes on behind the block with the whole working folder (u32 length, the characters, NUL): a
// folder deeper than 259 characters leaves the block's field empty, never cut, since a cut one
// would join a relative path to another folder. The reader clears the length as it takes the
// slot, so a writer that fills only the block's field is never read with a stale folder. One
// slot: writers take turns under the mutex "JextorDriver_HandOver" and each waits until the slot
// is read (pending 0) before writing, so no hand-over overwrites another.
#include "jextor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace jextor {
namespace {

HANDLE g_mapping = nullptr;  // the first instance's block

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The bytes a view of the block shows: a block made by a peer without the whole-folder field
// ends at the block's own size.
size_t ViewSize(const void* view) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(view, &info, sizeof info) ? info.RegionSize : 0;
}

// The first instance writes its manager handle only once its window exists: a second start
// in that gap waits for the magic rather than posting to no window.
// A first instance started at the same moment as its later starts (a file manager opening a
// selection starts one process per file) may be slow to come up on a loaded machine: the waits
// are long, and cost time only when it never does.
constexpr auto kStartTimeout = std::chrono::seconds(120);

bool wait_for_manager(const uint8_t* block, uint32_t* manager) {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (get32(block) == kBlockMagic && get32(block + 4) != 0) {
      *manager = get32(block + 4);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr const WCHAR* kWriterMutexName = u"JextorDriver_HandOver";
// The turn waits for every earlier writer's line to be read.
constexpr DWORD kTurnTimeoutMs = 600000;
constexpr auto kReadTimeout = std::chrono::seconds(120);

// The mutex and the block are made one after the other: a later start in that gap finds the
// mutex but not yet the block, and waits for it.
HANDLE open_block() {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (HANDLE h = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kBlockName)) return h;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until the first instance has read the slot; false when it does not in time.
bool wait_for_slot(const uint8_t* block) {
  auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  for (;;) {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (get32(block + 12) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Second instance: hand the command line over (only a new frame takes one) and post msg. False
// with the reason on stderr.
bool hand_over(HANDLE mapping, UINT msg, WPARAM w, LPARAM l) {
  auto* block = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!block) {
    std::fprintf(stderr, "JextorDriver: Main process has been started up, but call MapViewOfFile failed!\n");
    return false;
  }
  // The first instance writes its own line into the block while it starts and publishes its
  // manager window after that: a line written before then would be overwritten, and its file
  // never opened, so the line waits for the window.
  uint32_t manager = 0;
  if (!wait_for_manager(block, &manager)) {
    std::fprintf(stderr, "JextorDriver: the first instance has no manager window\n");
    UnmapViewOfFile(block);
    return false;
  }
  bool withLine = msg == WM_QV_NEWFRAME;
  HANDLE turn = withLine ? CreateMutexW(nullptr, FALSE, kWriterMutexName) : nullptr;
  if (withLine) {
    DWORD r = turn ? WaitForSingleObject(turn, kTurnTimeoutMs) : WAIT_FAILED;
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      std::fprintf(stderr, "JextorDriver: the first instance is busy with other hand-overs\n");
      if (turn) CloseHandle(turn);
      UnmapViewOfFile(block);
      return false;
    }
    if (!wait_for_slot(block)) {
      std::fprintf(stderr, "JextorDriver: the first instance does not take the command line\n");
      ReleaseMutex(turn);
      CloseHandle(turn);
      UnmapViewOfFile(block);
      return false;
    }
    if (!WriteHandOver(block, GetCommandLineW())) {
      std::fprintf(stderr, "JextorDriver: the first instance takes no working folder this long: %s\n",
                   Utf16ToUtf8(CurrentFolder()).c_str());
      ReleaseMutex(turn);
      CloseHandle(turn);
      UnmapViewOfFile(block);
      return false;
    }
  }
  UnmapViewOfFile(block);
  // The turn passes on once the post is made: the next writer then waits for this line's read.
  auto end_turn = [&] {
    if (!turn) return;
    ReleaseMutex(turn);
    CloseHandle(turn);
  };
  if (!PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(manager)), msg, w, l)) {
    DWORD error = GetLastError();
    std::fprintf(stderr, "JextorDriver: the first instance does not answer (error %u)\n", error);
    end_turn();
    return false;
  }
  end_turn();
  return true;
}

}  // namespace

std::u16string CurrentFolder() { return WorkingFolderPath(); }

bool WriteHandOver(uint8_t* block, const WCHAR* commandLine, bool pending) {
  const std::u16string folder = CurrentFolder();
  const bool whole = ViewSize(block) >= kHandOverMappingSize;
  const bool fits = folder.size() < 260;
  if (!fits && (!whole || folder.size() > kMaxHandOverFolder)) return false;
  std::memset(block + 16, 0, 260 * sizeof(WCHAR));
  if (fits) std::memcpy(block + 16, folder.data(), folder.size() * sizeof(WCHAR));
  if (whole) {
    put32(block + kBlockFolderOffset, static_cast<uint32_t>(folder.size()));
    std::memcpy(block + kBlockFolderOffset + 4, folder.data(), folder.size() * sizeof(WCHAR));
    std::memset(block + kBlockFolderOffset + 4 + folder.size() * sizeof(WCHAR), 0, sizeof(WCHAR));
  }
  size_t n = std::min(std::char_traits<char16_t>::length(commandLine), kMaxHandOverLine);
  std::memcpy(block + kBlockLineOffset, commandLine, n * sizeof(WCHAR));
  std::memset(block + kBlockLineOffset + n * sizeof(WCHAR), 0, sizeof(WCHAR));
  std::atomic_thread_fence(std::memory_order_release);
  put32(block + 12, pending ? 1 : 0);
  return true;
}

bool CreateMultiWindowMgr(const PreDispatchResult& pre, CMultiWindowMgr* mgr, int* exitCode) {
  *exitCode = 0;
  mgr->mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  if (mgr->mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mgr->mutex);
    mgr->mutex = nullptr;
    mgr->secondInstance = true;
  } else if (!mgr->mutex) {
    std::fprintf(stderr, "JextorDriver: the single-instance mutex cannot be created (error %u)\n", GetLastError());
    *exitCode = 1;
    return false;
  }
  if (!mgr->secondInstance) {
    mgr->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kHandOverMappingSize, kBlockName);
    if (!mgr->mapping) {
      MessageBoxW(nullptr, u"Share memory created failed!", nullptr, MB_OK);
      return true;
    }
    g_mapping = mgr->mapping;
    auto* block = static_cast<uint8_t*>(MapViewOfFile(mgr->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!block) {
      MessageBoxW(nullptr, u"call MapViewOfFile failed!", nullptr, MB_OK);
      return true;
    }
    // The first frame runs the process's own line itself: nothing waits in the slot.
    WriteHandOver(block, GetCommandLineW(), false);
    UnmapViewOfFile(block);
    return true;
  }
  if (!pre.handOff && !pre.bringToFront) return true;
  mgr->mapping = open_block();
  if (!mgr->mapping) {
    std::fprintf(stderr, "JextorDriver: call OpenFileMapping failed!\n");
    *exitCode = 1;
    return false;
  }
  bool ok = pre.handOff ? hand_over(mgr->mapping, WM_QV_NEWFRAME, kHandOverW, kHandOverL)
                        : hand_over(mgr->mapping, WM_QV_FRONT, 0, 0);
  CloseHandle(mgr->mapping);
  mgr->mapping = nullptr;
  *exitCode = ok ? 0 : 1;
  return false;
}

void PublishManager(HWND manager) {
  if (!g_mapping) return;
  auto* block = static_cast<uint8_t*>(MapViewOfFile(g_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!block) return;
  put32(block + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(manager)));
  put32(block + 8, 0);
  std::atomic_thread_fence(std::memory_order_release);
  put32(block, kBlockMagic);
  UnmapViewOfFile(block);
}

bool TakeHandOver(std::u16string* commandLine, std::u16string* folder) {
  if (!g_mapping) return false;
  auto* block = static_cast<uint8_t*>(MapViewOfFile(g_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!block) return false;
  bool pending = get32(block + 12) == 1;
  if (pending) {
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t whole = ViewSize(block) >= kHandOverMappingSize ? get32(block + kBlockFolderOffset) : 0;
    if (whole > 0 && whole <= kMaxHandOverFolder) {
      folder->assign(reinterpret_cast<const WCHAR*>(block + kBlockFolderOffset + 4), whole);
    } else {
      const auto* f = reinterpret_cast<const WCHAR*>(block + 16);
      size_t n = 0;
      while (n < 259 && f[n]) ++n;
      folder->assign(f, n);
    }
    if (whole) put32(block + kBlockFolderOffset, 0);
    const auto* line = reinterpret_cast<const WCHAR*>(block + kBlockLineOffset);
    size_t n = 0;
    while (n <= kMaxHandOverLine && line[n]) ++n;
    commandLine->assign(line, std::min(n, kMaxHandOverLine));
    put32(block + 12, 0);
  }
  UnmapViewOfFile(block);
  return pending;
}

void CloseMultiWindowMgr(CMultiWindowMgr* mgr) {
  if (mgr->mapping) CloseHandle(mgr->mapping);
  if (mgr->mutex) CloseHandle(mgr->mutex);
  mgr->mapping = mgr->mutex = nullptr;
  g_mapping = nullptr;
}

}  // namespace jextor
