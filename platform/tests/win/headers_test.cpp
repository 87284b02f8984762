#include <win/win.h>
#include <jxcom.h>
#include <qvshell.h>
#include <win/shell.h>
#include <gtest/gtest.h>

// Every layer header together: no name is declared twice. That this file compiles is the test.
TEST(LayerHeaders, AllTogether) {}
