#include <win/win.h>
#include <jxcom.h>
#include <gtest/gtest.h>

// Every layer header together: no name is declared twice.
TEST(LayerHeaders, AllTogether) { EXPECT_EQ(win::STILL_ACTIVE, 259u); }
