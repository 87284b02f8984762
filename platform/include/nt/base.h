// Basic kernel types of the emulated kernel (namespace nt): counted strings, lists, status
// blocks, the statuses the kernel side uses beyond win/error.h.
//
// nt sees every win name (types, statuses, interlocked operations), so driver code written
// against the kernel API needs only `using namespace nt;`.
#pragma once

#include <win/error.h>
#include <win/sync.h>
#include <win/types.h>

#include <cstddef>
#include <cstdint>

namespace nt {

using namespace win;

using CCHAR = char;
using CSHORT = int16_t;
using PCHAR = char*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PUCHAR = UCHAR*;
using PBOOLEAN = BOOLEAN*;
using PSIZE_T = SIZE_T*;
using PUSHORT = USHORT*;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPROCESSOR_MODE = CCHAR;
using ACCESS_MASK = ULONG;
using PACCESS_MASK = ACCESS_MASK*;
using DEVICE_TYPE = ULONG;
using LOGICAL = ULONG;
using PNTSTATUS = NTSTATUS*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

enum MODE { KernelMode = 0, UserMode = 1 };


// Only these three interrupt levels are defined; a higher number is a higher level.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

// The severity sits in the top two bits: 0 success, 1 informational, 2 warning, 3 error. For
// example, 0xC0000016 >> 30 is 3, an error, while STATUS_OBJECT_NAME_EXISTS (0x40000000) >> 30 is
// 1, informational.
inline constexpr bool NT_INFORMATION(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
inline constexpr bool NT_WARNING(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 2; }
inline constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

// ---- Statuses the kernel side needs beyond the user-mode set ------------------------------
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
constexpr NTSTATUS STATUS_NOTIFY_CLEANUP = 0x0000010B;
constexpr NTSTATUS STATUS_NOTIFY_ENUM_DIR = 0x0000010C;
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
constexpr NTSTATUS STATUS_EAS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC000004F);
constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
constexpr NTSTATUS STATUS_FILE_CLOSED = static_cast<NTSTATUS>(0xC0000128);
constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = static_cast<NTSTATUS>(0xC0000047);
constexpr NTSTATUS STATUS_USER_MAPPED_FILE = static_cast<NTSTATUS>(0xC0000243);

// ---- Counted strings ---------------------------------------------------------------------
struct UNICODE_STRING {
  // A five-character name has Length 10; the buffer need not end with a terminator.
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Lengths are clipped to what a counted string can hold.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Copies as much as fits the destination's MaximumLength.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// ---- Doubly linked lists ------------------------------------------------------------------
struct LIST_ENTRY {
  // Lists are circular around a head entry. An empty head points both ways to itself, which is
  // what IsListEmpty tests.
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Returns TRUE when the list is left empty, because next and prev are then both the head. The
// removed entry's own links are left unchanged.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink, prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list this returns the head itself, so check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// Inserting at the tail costs constant time because head->Blink is the last entry.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

// Recovers the enclosing structure from the address of one of its fields. For a LIST_ENTRY at
// offset 8 in its structure, it gives the address minus 8.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// ---- Status blocks -------------------------------------------------------------------------
struct IO_STATUS_BLOCK {
  // Status and Pointer share storage, so only one of them is meaningful at a time.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // After a read or write this holds the count of bytes moved.
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// ---- Object attributes ---------------------------------------------------------------------
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Length is always the structure's size and quality of service is always null; the caller keeps
// ownership of name.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = root;
  p->ObjectName = name;
  p->Attributes = attributes;
  p->SecurityDescriptor = security;
  p->SecurityQualityOfService = nullptr;
}

// Kernel-side access rights beyond the user-mode set.
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
constexpr ACCESS_MASK DIRECTORY_QUERY = 0x0001;
constexpr ACCESS_MASK DIRECTORY_TRAVERSE = 0x0002;
constexpr ACCESS_MASK DIRECTORY_CREATE_OBJECT = 0x0004;
constexpr ACCESS_MASK DIRECTORY_CREATE_SUBDIRECTORY = 0x0008;
// The standard required rights plus all four directory rights above (0x1 through 0x8 together make
// 0xF).
constexpr ACCESS_MASK DIRECTORY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0xF;
constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;

}  // namespace nt
