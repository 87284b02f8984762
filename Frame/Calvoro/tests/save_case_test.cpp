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


// Two archives whose names differ only in case are two archives; one archive reached by a link is
// the one already mounted, whose drive it opens instead of mounting it again.
TEST(CalvoroCaseTest, ArchivesAreTheSameOnlyByExactNameOrByTheirFile) {
  const std::string dir = jxtest::MakeTempDir("samesource");
  ASSERT_EQ(system(("cd '" + dir + "' && echo upper > upper.txt && echo lower > lower.txt && 7z a -tzip Cc.zip upper.txt"
                    " >/dev/null && 7z a -tzip cc.zip lower.txt >/dev/null && ln -s Cc.zip link.zip")
                       .c_str()),
            0);
  auto first = std::make_unique<FirstInstance>(dir);
  ASSERT_TRUE(first->Ready());
  EXPECT_EQ(run(dir, "-m Cc.zip -drv:P -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('P') + "/upper.txt"); })) << first->Errors();
  EXPECT_EQ(run(dir, "-m cc.zip -drv:R -noopendisk"), 0);
  EXPECT_TRUE(wait_long([] { return exists(drive('R') + "/lower.txt"); })) << first->Errors();
  EXPECT_EQ(run(dir, "-m link.zip -drv:S -noopendisk"), 0);
  // Something that does not happen: a short pause, then the drive is still missing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(exists(drive('S') + "/upper.txt"));
  EXPECT_EQ(run(dir, "-unmount:R"), 0);
  EXPECT_TRUE(wait_long([] { return !exists(drive('R') + "/lower.txt"); })) << first->Errors();
  EXPECT_TRUE(exists(drive('P') + "/upper.txt"));
  // Folder mounts beside their archives: z11 and Z11 are two, each unmounted by its own folder.
  ASSERT_EQ(system(("cd '" + dir + "' && cp cc.zip z11.zip && cp Cc.zip Z11.zip").c_str()), 0);
  EXPECT_EQ(run(dir, "-m z11.zip -attach: -noopendisk"), 0);
  ASSERT_TRUE(wait_long([&] { return exists(dir + "/z11/lower.txt"); })) << first->Errors();
  EXPECT_EQ(run(dir, "'-unmount:" + win_path(dir + "/Z11") + "'"), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(exists(dir + "/z11/lower.txt"));
  EXPECT_EQ(run(dir, "-m Z11.zip -attach: -noopendisk"), 0);
  EXPECT_TRUE(wait_long([&] { return exists(dir + "/Z11/upper.txt"); })) << first->Errors();
  EXPECT_EQ(run(dir, "'-unmount:" + win_path(dir + "/z11") + "'"), 0);
  EXPECT_TRUE(wait_long([&] { return !exists(dir + "/z11/lower.txt"); })) << first->Errors();
  // The unmount takes the host volume's lock, which releases its other folder mounts for a
  // moment; Z11 comes back.
  EXPECT_TRUE(wait_long([&] { return exists(dir + "/Z11/upper.txt"); })) << first->Errors();
  EXPECT_EQ(first->Stop(), 0) << first->Errors();
}

}  // namespace
