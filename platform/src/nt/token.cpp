// 32-bit tokens: slot (low 20 bits, 1-based) and generation (high 12 bits).
#include "nt/internal.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace nt {

namespace {

constexpr ULONG kSlotBits = 20;
constexpr ULONG kSlotMask = (1u << kSlotBits) - 1;
constexpr ULONG kMaxSlots = kSlotMask;  // slot numbers 1..kSlotMask

struct Slot {
  ULONG generation = 0;
  bool live = false;
  TokenKind kind = TokenKind::KernelObject;
  PVOID address = nullptr;
  SIZE_T length = 0;
};

struct Table {
  std::shared_mutex lock;  // each request resolves its tokens: lookups share the lock
  ULONG maxSlots = kMaxSlots;
  std::vector<Slot> slots;
  std::deque<ULONG> free;  // oldest freed first, so a slot's generation turns over slowly
  ULONG live = 0;
};

Table& table() {
  static Table* t = [] {
    auto* made = new Table;
    // A smaller table lets tests reach its end.
    if (const char* limit = getenv("JEXTOR_TOKEN_SLOTS")) {
      const unsigned long n = strtoul(limit, nullptr, 10);
      if (n > 0 && n < kMaxSlots) made->maxSlots = static_cast<ULONG>(n);
    }
    return made;
  }();
  return *t;
}

Slot* find(Table& t, ULONG token) {
  ULONG index = token & kSlotMask;
  if (index == 0 || index > t.slots.size()) return nullptr;
  Slot& s = t.slots[index - 1];
  if (!s.live || s.generation != (token >> kSlotBits)) return nullptr;
  return &s;
}

}  // namespace

ULONG TokenCreate(TokenKind kind, PVOID address, SIZE_T length) {
  if (!address) return 0;
  Table& t = table();
  std::lock_guard g(t.lock);
  ULONG index;
  if (!t.free.empty()) {
    index = t.free.front();
    t.free.pop_front();
  } else {
    if (t.slots.size() >= t.maxSlots) return 0;
    t.slots.emplace_back();
    index = static_cast<ULONG>(t.slots.size());
  }
  Slot& s = t.slots[index - 1];
  s.generation = (s.generation + 1) & 0xFFF;
  s.live = true;
  s.kind = kind;
  s.address = address;
  s.length = length;
  ++t.live;
  return (s.generation << kSlotBits) | index;
}

PVOID TokenResolve(TokenKind kind, ULONG token, SIZE_T offset, SIZE_T length) {
  Table& t = table();
  std::shared_lock g(t.lock);
  Slot* s = find(t, token);
  if (!s || s->kind != kind) return nullptr;
  if (offset > s->length || length > s->length - offset) return nullptr;
  return static_cast<char*>(s->address) + offset;
}

SIZE_T TokenLength(TokenKind kind, ULONG token) {
  Table& t = table();
  std::shared_lock g(t.lock);
  Slot* s = find(t, token);
  return s && s->kind == kind ? s->length : 0;
}

BOOLEAN TokenDelete(ULONG token) {
  Table& t = table();
  std::lock_guard g(t.lock);
  Slot* s = find(t, token);
  if (!s) return FALSE;
  s->live = false;
  s->address = nullptr;
  s->length = 0;
  t.free.push_back(token & kSlotMask);
  --t.live;
  return TRUE;
}

ULONG TokenLiveCount() {
  Table& t = table();
  std::shared_lock g(t.lock);
  return t.live;
}

}  // namespace nt
