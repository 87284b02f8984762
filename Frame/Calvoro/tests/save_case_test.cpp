// End to end through JextorDriver -m: names that differ only in case are two files on a Quz drive,
// and the save at unmount keeps both.
#include "instance.h"

namespace {

using namespace calvorotest;

// Every file below the folder with its bytes: "./path text".
std::string Listing(const std::string& folder) {
  return sh("cd '" + folder + "' && find . -type f | LC_ALL=C sort | while read f; do echo \"$f $(cat \"$f\")\"; done");
}

TEST(CalvoroCaseTest, NamesOfAnotherCaseLiveThroughASavedQuzDrive) {
  const std::string dir = jxtest::MakeTempDir("case"), jx7z = jxtest::DistDir() + "/tools/jx7z";
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir -p src netfilter && echo keep > src/keep.txt && echo mark > netfilter/xt_CONNMARK.h"
                    " && echo match > netfilter/xt_connmark.h && cd src && '" + jx7z + "' a -tquz ../c.quz keep.txt >/dev/null")
                       .c_str()),
            0);
  const std::string log = dir + "/ui.log";
  ASSERT_TRUE(jxtest::WriteFile(dir + "/ui.script", "box 6\n"));  // save: yes
  setenv("JEXTOR_UI_SCRIPT", (dir + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  auto first = std::make_unique<FirstInstance>(dir);
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  ASSERT_TRUE(first->Ready());
  EXPECT_EQ(run(dir, "-m c.quz -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/keep.txt"); })) << first->Errors();
  const std::string want =
      "./Make.txt upper\n./keep.txt keep\n./make.txt lower\n./netfilter/xt_CONNMARK.h mark\n"
      "./netfilter/xt_connmark.h match\n";
  EXPECT_EQ(sh("cd '" + drive('Q') + "' && echo upper > Make.txt && echo lower > make.txt && cp -r '" + dir + "/netfilter' ."),
            "");
  EXPECT_EQ(Listing(drive('Q')), want);
  EXPECT_EQ(run(dir, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << first->Errors() << jxtest::ReadFile(log);
  first.reset();
  EXPECT_EQ(sh("'" + jx7z + "' x '" + dir + "/c.quz' -o '" + dir + "/out' >/dev/null && echo ok"), "ok\n");
  EXPECT_EQ(Listing(dir + "/out"), want);
}

}  // namespace
