// 32-bit tokens: slot (low 20 bits, 1-based) and generation (high 12 bits).
#include "nt/internal.h"
#include "win/slot_table.h"

#include <cstdlib>
#include <queue>

namespace nt {

namespace {

// A token is (generation << 20) | slot: slot 5 with generation 3 gives 0x300005. Slots start at 1,
// so a valid token is never 0, which TokenCreate returns on failure.
constexpr ULONG kSlotBits = 20;
constexpr ULONG kSlotMask = (1u << kSlotBits) - 1;
constexpr ULONG kMaxSlots = kSlotMask;  // slot numbers 1..kSlotMask

// A slot has its own small lock: requests resolve and delete their tokens side by side.
struct Slot {
  // Spin-lock word; SlotGuard holds it while any of the slot's fields are read or written.
  std::atomic<uint32_t> lock{0};
  ULONG generation = 0;
  bool live = false;
  TokenKind kind = TokenKind::KernelObject;
  PVOID address = nullptr;
  SIZE_T length = 0;
};

struct Table {
  ULONG maxSlots = kMaxSlots;
  // Oldest freed first, so that a slot's generation turns over slowly.
  win::detail::SlotTable<Slot, std::queue<size_t>, kMaxSlots> slots;
  std::atomic<ULONG> live{0};
};

Table& table() {
  static Table* t = [] {
    auto* made = new Table;
    // A smaller table lets tests reach its end.
    if (const char* limit = getenv("JEXTOR_TOKEN_SLOTS")) {
      // strtoul stops at the first non-digit. Values of 0, or of kMaxSlots and above, keep the
      // full size.
      const unsigned long n = strtoul(limit, nullptr, 10);
      if (n > 0 && n < kMaxSlots) made->maxSlots = static_cast<ULONG>(n);
    }
    return made;
  }();
  return *t;
}

struct SlotGuard {
  explicit SlotGuard(Slot& s) : slot(s) { detail::spin_acquire(slot.lock); }
  ~SlotGuard() { detail::spin_release(slot.lock); }
  Slot& slot;
};

}  // namespace

ULONG TokenCreate(TokenKind kind, PVOID address, SIZE_T length) {
  if (!address) return 0;
  Table& t = table();
  // Take is given the current limit; a zero index means no slot was free.
  const auto index = static_cast<ULONG>(t.slots.Take(t.maxSlots));
  if (!index) return 0;
  Slot* s = t.slots.Find(index);
  ULONG generation;
  {
    SlotGuard g(*s);
    // The generation changes on each reuse and wraps within 12 bits, so a stale token for the same
    // slot stops resolving.
    s->generation = (s->generation + 1) & 0xFFF;
    s->live = true;
    s->kind = kind;
    s->address = address;
    s->length = length;
    generation = s->generation;
  }
  t.live.fetch_add(1, std::memory_order_relaxed);
  return (generation << kSlotBits) | index;
}

PVOID TokenResolve(TokenKind kind, ULONG token, SIZE_T offset, SIZE_T length) {
  Slot* s = table().slots.Find(token & kSlotMask);
  if (!s) return nullptr;
  SlotGuard g(*s);
  if (!s->live || s->generation != (token >> kSlotBits) || s->kind != kind) return nullptr;
  // Written as a subtraction so that offset + length cannot overflow. With a length of 10, offset
  // 8 and length 4 fail because 4 > 2.
  if (offset > s->length || length > s->length - offset) return nullptr;
  return static_cast<char*>(s->address) + offset;
}

SIZE_T TokenLength(TokenKind kind, ULONG token) {
  Slot* s = table().slots.Find(token & kSlotMask);
  if (!s) return 0;
  SlotGuard g(*s);
  return s->live && s->generation == (token >> kSlotBits) && s->kind == kind ? s->length : 0;
}

// Kind is not checked here. A stale generation or an already freed slot returns FALSE, and the
// slot goes back to the table only after its lock is released.
BOOLEAN TokenDelete(ULONG token) {
  Table& t = table();
  const ULONG index = token & kSlotMask;
  Slot* s = t.slots.Find(index);
  if (!s) return FALSE;
  {
    SlotGuard g(*s);
    if (!s->live || s->generation != (token >> kSlotBits)) return FALSE;
    s->live = false;
    s->address = nullptr;
    s->length = 0;
  }
  t.slots.Give(index);
  t.live.fetch_sub(1, std::memory_order_relaxed);
  return TRUE;
}

ULONG TokenLiveCount() { return table().live.load(std::memory_order_relaxed); }

}  // namespace nt
