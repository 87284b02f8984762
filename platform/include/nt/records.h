// 32-bit tokens.
//
// The driver's 64-byte records carry kernel objects, volume handles, service nodes and
// user-mode buffers in 32-bit fields, as they were on a 32-bit system. Here such a value is a
// token: a slot of one table plus a generation, never 0. A token resolves only while what it
// names is registered; a stale token (its object gone, the slot reused) or a forged one
// resolves to nullptr, never to freed memory.
#pragma once

#include <nt/base.h>

#include <cstring>

namespace nt {

enum class TokenKind : UCHAR {
  KernelObject = 1,  // driver memory: device objects, volume handle records
  UserAddress = 2,   // memory the user-mode service may use: its own buffers and nodes, mappings
};

// 0 when the table is full (about a million live tokens) or address is nullptr.
ULONG TokenCreate(TokenKind kind, PVOID address, SIZE_T length);
// The address when the token is live and of this kind and [offset, offset + length) lies in
// what it registered; else nullptr.
PVOID TokenResolve(TokenKind kind, ULONG token, SIZE_T offset = 0, SIZE_T length = 0);
// Bytes registered under the token (0 when stale).
SIZE_T TokenLength(TokenKind kind, ULONG token);
// FALSE when the token was not live.
BOOLEAN TokenDelete(ULONG token);
// Live tokens (tests look for leaks with it).
ULONG TokenLiveCount();

}  // namespace nt
