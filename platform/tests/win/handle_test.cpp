/*
 * Tests the process handle table: alloc_handle stores a shared KernelObject and returns a handle,
 * CloseHandle and DuplicateHandle change references to it, and lookup_handle resolves a handle
 * back to its object. Dummy counts how often OnLastHandleClosed runs, so each test can check that
 * cleanup happens exactly once, when the last handle to an object goes.
 */
#include "win/handle_internal.h"

#include <win/error.h>

#include <gtest/gtest.h>

using namespace win;
using namespace win::detail;

namespace {

// Counts its cleanups through a caller-owned int, so the count stays readable after the table has
// dropped the object.
struct Dummy : KernelObject {
  int* cleanups;
  explicit Dummy(int* c) : cleanups(c) {}
  ObjectKind Kind() const override { return ObjectKind::Other; }
  void OnLastHandleClosed() override { ++*cleanups; }
};

TEST(HandleTable, HandlesAreSmallMultiplesOfFourAndReused) {
  int cleanups = 0;
  size_t before = open_handle_count();
  HANDLE a = alloc_handle(std::make_shared<Dummy>(&cleanups));
  HANDLE b = alloc_handle(std::make_shared<Dummy>(&cleanups));
  ASSERT_NE(a, nullptr);
  auto va = reinterpret_cast<uintptr_t>(a);
  EXPECT_EQ(va % 4, 0u);
  EXPECT_LE(va, 0xFFFFFFFFu);
  EXPECT_EQ(open_handle_count(), before + 2);
  ASSERT_TRUE(CloseHandle(a));
  HANDLE c = alloc_handle(std::make_shared<Dummy>(&cleanups));
  EXPECT_EQ(c, a);  // lowest free slot first
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_TRUE(CloseHandle(c));
  // Three distinct objects were each closed once; c reused a's slot but is a different object, so
  // it adds its own cleanup.
  EXPECT_EQ(cleanups, 3);
  EXPECT_EQ(open_handle_count(), before);
}

TEST(HandleTable, InvalidHandles) {
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(3),
                   reinterpret_cast<HANDLE>(0x40000)}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  int cleanups = 0;
  HANDLE a = alloc_handle(std::make_shared<Dummy>(&cleanups));
  ASSERT_TRUE(CloseHandle(a));
  EXPECT_FALSE(CloseHandle(a));  // double close
  EXPECT_EQ(lookup_handle(a), nullptr);
}

TEST(HandleTable, DuplicateSharesTheObjectUntilLastClose) {
  int cleanups = 0;
  HANDLE a = alloc_handle(std::make_shared<Dummy>(&cleanups));
  HANDLE b = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(a, b);
  EXPECT_EQ(lookup_handle(a), lookup_handle(b));
  CloseHandle(a);
  EXPECT_EQ(cleanups, 0);
  CloseHandle(b);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(lookup_handle_as<Dummy>(b, ObjectKind::Other), nullptr);
}

}  // namespace
