#include <win/win.h>
#include <nt/kernel.h>

#include <gtest/gtest.h>

// The kernel API beside the whole user-mode layer: driver code says `using namespace nt;` and
// still sees every win name once.
TEST(NtHeaders, TogetherWithTheUserModeLayer) {
  using namespace nt;
  LONG v = 1;
  EXPECT_EQ(InterlockedIncrement(&v), 2);
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_ERROR(STATUS_CANCELLED));
  EXPECT_EQ(FILE_SHARE_READ | FILE_SHARE_WRITE, 3u);
  EXPECT_EQ(CTL_CODE(0x8734, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x87342000u);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_USER_BUFFER), ERROR_INVALID_USER_BUFFER);
}
