// Names that differ only in case are two names on an archive drive, as on every Linux file
// system: each keeps its own bytes, a tree holding such twins copies in whole, and a save keeps
// both.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

namespace {

using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

class DriveCase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir_ = jxtest::MakeTempDir("case");
  }
  void TearDown() override {
    if (!dir_.empty()) Sh("rm -rf " + Q(dir_));
  }
  std::string dir_;
};

// Every file below the folder with its bytes: "./path text".
std::string Listing(const std::string& folder) {
  return ShOut("cd " + Q(folder) + " && find . -type f | LC_ALL=C sort | while read f; do echo \"$f $(cat \"$f\")\"; done");
}

TEST_F(DriveCase, CaseLivesThroughAQuzDrive) {
  const std::string archive = dir_ + "/c.quz", tree = dir_ + "/netfilter", out = dir_ + "/out";
  ASSERT_EQ(Sh("mkdir -p " + Q(dir_ + "/src") + " && cd " + Q(dir_ + "/src") + " && echo keep > keep.txt && " +
               Q(Jx7z()) + " a -tquz " + Q(archive) + " keep.txt >/dev/null"),
            0);
  // As the Linux kernel's sources hold them.
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && echo mark > " + Q(tree + "/xt_CONNMARK.h") + " && echo match > " +
               Q(tree + "/xt_connmark.h")),
            0);
  const std::string want =
      "./Make.txt upper\n./keep.txt keep\n./make.txt lower\n./netfilter/xt_CONNMARK.h mark\n"
      "./netfilter/xt_connmark.h match\n";
  {
    Mount mount;
    ASSERT_TRUE(mount.Start({archive})) << mount.errors;
    EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && echo upper > Make.txt && echo lower > make.txt && cp -r " + Q(tree) +
                    " . 2>&1 && ls | LC_ALL=C sort"),
              "Make.txt\nkeep.txt\nmake.txt\nnetfilter\n");
    EXPECT_EQ(Listing(mount.folder), want);
    // A name in another case that is not there is not found, and a rename to one makes a third.
    EXPECT_NE(Sh("cat " + Q(mount.folder + "/MAKE.TXT") + " 2>/dev/null"), 0);
    EXPECT_EQ(Sh("cd " + Q(mount.folder) + " && cp keep.txt Keep.txt && mv Keep.txt KEEP.txt && test -f keep.txt"), 0);
    EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && cat KEEP.txt && rm KEEP.txt && ls | LC_ALL=C sort"),
              "keep\nMake.txt\nkeep.txt\nmake.txt\nnetfilter\n");
    EXPECT_EQ(mount.Stop(), 0);
  }
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
  EXPECT_EQ(Listing(out), want);
  Mount again;
  ASSERT_TRUE(again.Start({archive, "--read-only"})) << again.errors;
  EXPECT_EQ(Listing(again.folder), want);
  EXPECT_EQ(again.Stop(), 0);
}

// Archives made elsewhere with such twins show each under its own name; only a file and a folder
// of exactly one name still need a name made unique.
TEST_F(DriveCase, TwinsOfAnotherCaseShowUnderTheirOwnNames) {
  const std::string archive = dir_ + "/case.zip";
  ASSERT_EQ(Sh("python3 -c \"import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
               "for n, d in [('Case.txt', 'title'), ('case.txt', 'lower'), ('CASE.TXT', 'upper'), ('same', 'a file'),"
               " ('same/child.txt', 'child'), ('sub/File.TXT', 'one'), ('SUB/file.txt', 'two')]: z.writestr(n, d + '\\\\n')\n"
               "z.close()\" " + Q(archive)),
            0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive, "--discard"})) << mount.errors;
  EXPECT_EQ(Listing(mount.folder),
            "./CASE.TXT upper\n./Case.txt title\n./SUB/file.txt two\n./case.txt lower\n./same a file\n"
            "./same (2)/child.txt child\n./sub/File.TXT one\n");
  EXPECT_EQ(mount.Stop(), 0);
}

}  // namespace
