// jxmount drives used as a person uses a folder: cuts and growth read as a local file does on
// every drive kind, a renamed folder takes its open files along, modes survive a save, links stay
// links, long paths open, and names equal but for case (two names) or a file and a folder of one
// name each keep their own bytes.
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

class DriveUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir_ = jxtest::MakeTempDir("usage");
  }
  void TearDown() override {
    if (!dir_.empty()) Sh("rm -rf " + Q(dir_));
  }
  // A ZIP of many/f1.txt ... many/f3000.txt (each holding its number) mounted with that many
  // token slots.
  void MountManyFiles(Mount* mount, const char* slots) {
    const std::string tree = dir_ + "/tree", archive = dir_ + "/many.zip";
    ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/many") + " && cd " + Q(tree + "/many") +
                 " && for i in $(seq 1 3000); do echo $i > f$i.txt; done && cd .. && zip -qr " + Q(archive) + " ."),
              0);
    setenv("JEXTOR_TOKEN_SLOTS", slots, 1);
    const bool started = mount->Start({archive, "--discard"});
    unsetenv("JEXTOR_TOKEN_SLOTS");
    ASSERT_TRUE(started) << mount->errors;
  }
  std::string dir_;
};

// Four steps, one per file, then each file's sha256 (clean pages dropped first, so the server
// answers): a cut then a growth; O_TRUNC then a write at 14; a growth past the end; a write past
// the end.
const char kSteps[] = R"(
import hashlib, os, sys
d, names = sys.argv[1], sys.argv[2:6]
p = lambda n: os.path.join(d, n)
os.truncate(p(names[0]), 4); os.truncate(p(names[0]), 12)
fd = os.open(p(names[1]), os.O_WRONLY | os.O_TRUNC); os.pwrite(fd, b'XY', 14); os.close(fd)
os.truncate(p(names[2]), os.path.getsize(p(names[2])) + 5000)
fd = os.open(p(names[3]), os.O_WRONLY); os.pwrite(fd, b'END', os.path.getsize(p(names[3])) + 3000); os.close(fd)
for n in names:
    fd = os.open(p(n), os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    data = b''
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk: break
        data += chunk
    os.close(fd)
    print(n, len(data), hashlib.sha256(data).hexdigest())
)";

TEST_F(DriveUsage, CutAndGrowthReadLikeALocalFile) {
  const std::string tree = dir_ + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && cd " + Q(tree) +
               " && for i in 1 2 3 4; do seq 1 900 > s$i.txt; done && echo ok > other.txt"),
            0);
  ASSERT_EQ(Sh("printf '%s' " + Q(kSteps) + " > " + Q(dir_ + "/steps.py")), 0);
  struct Row {
    const char* kind;
    const char* file;
    const char* make;  // run in the tree; $A is the archive, $D the folder its files are in
    const char* names;
  };
  const Row rows[] = {
      {"zip deflated", "a.zip", "7z a -bd -tzip \"$A\" . >/dev/null", "s1.txt s2.txt s3.txt s4.txt"},
      {"zip stored", "b.zip", "zip -q0r \"$A\" .", "s1.txt s2.txt s3.txt s4.txt"},
      {"wim", "c.wim", "wimlib-imagex capture . \"$A\" >/dev/null", "s1.txt s2.txt s3.txt s4.txt"},
      {"quz", "d.quz", "\"$JX7Z\" a -tquz \"$A\" * >/dev/null", "s1.txt s2.txt s3.txt s4.txt"},
      {"rar", "e.rar", "cp \"$RAR\" \"$A\"", "test1.bin test2.bin test3.bin test4.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string archive = dir_ + "/" + row.file, local = dir_ + "/local";
    const std::string env = "A=" + Q(archive) + " JX7Z=" + Q(Jx7z()) + " RAR=" +
                            Q(std::string(JX_RAR_TEST_DATA) + "/rar5_multiple_files.rar") + "; ";
    ASSERT_EQ(Sh(env + "cd " + Q(tree) + " && " + row.make), 0);
    // The local copy: what the outside tools (for a Quz, jx7z) extract.
    ASSERT_EQ(Sh("rm -rf " + Q(local) + " && mkdir " + Q(local) + " && bsdtar -xf " + Q(archive) + " -C " +
                 Q(local) + " 2>/dev/null || 7z x -bd -y -o" + Q(local) + " " + Q(archive) + " >/dev/null 2>&1 || " + Q(Jx7z()) + " x " +
                 Q(archive) + " -o " + Q(local) + " >/dev/null"),
              0);
    const std::string expected = ShOut("python3 " + Q(dir_ + "/steps.py") + " " + Q(local) + " " + row.names);
    Mount mount;
    ASSERT_TRUE(mount.Start({archive, "--discard"})) << mount.errors;
    EXPECT_EQ(ShOut("python3 " + Q(dir_ + "/steps.py") + " " + Q(mount.folder) + " " + row.names + " 2>&1"), expected);
    EXPECT_EQ(mount.Stop(), 0);
  }
}

// The same steps through the folder module opened as a mount opens it.
TEST_F(DriveUsage, CutAndGrowthOfAFolderReadLikeALocalFile) {
  const std::string tree = dir_ + "/tree", dump = dir_ + "/dump", script = dir_ + "/script";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && seq 1 900 > " + Q(tree + "/s.txt") + " && printf XY > " + Q(dir_ + "/xy")), 0);
  ASSERT_EQ(Sh("printf 'size\\ts.txt\\t4\\nsize\\ts.txt\\t12\\nwrite\\ts.txt\\t14\\t%s\\n' " + Q(dir_ + "/xy") + " > " +
               Q(script)),
            0);
  ASSERT_EQ(Sh(Q(Jx7z()) + " --module w " + Q(tree) + " " + Q(script) + " --dump " + Q(dump) + " >/dev/null"), 0);
  const std::string local = dir_ + "/local.txt";
  ASSERT_EQ(Sh("seq 1 900 > " + Q(local) + " && truncate -s 4 " + Q(local) + " && truncate -s 12 " + Q(local) +
               " && printf XY | dd of=" + Q(local) + " bs=1 seek=14 conv=notrunc status=none"),
            0);
  EXPECT_EQ(Sh("cmp " + Q(local) + " " + Q(dump + "/s.txt")), 0);
  EXPECT_EQ(ShOut("seq 1 900 | cmp - " + Q(tree + "/s.txt") + " && echo same"), "same\n");  // never written
}

TEST_F(DriveUsage, RenamedFolderTakesItsOpenFilesAlong) {
  const std::string tree = dir_ + "/tree", archive = dir_ + "/r.quz", out = dir_ + "/out";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/d") + " && echo OLD > " + Q(tree + "/d/x.txt") + " && echo keep > " +
               Q(tree + "/k.txt") + " && cd " + Q(tree) + " && " + Q(Jx7z()) + " a -tquz " + Q(archive) +
               " * >/dev/null"),
            0);
  {
    Mount mount;
    ASSERT_TRUE(mount.Start({archive})) << mount.errors;
    const std::string steps =
        "cd " + Q(mount.folder) +
        " && exec 3<d/x.txt && mv d d2 && mkdir d"
        " && { cat d/x.txt 2>/dev/null && echo 'old path still opens'; true; }"
        " && echo NEW > d/x.txt && echo \"d2: $(cat d2/x.txt) d: $(cat d/x.txt) fd: $(cat <&3)\""
        " && rm d/x.txt && { test -e d/x.txt && echo 'not deleted'; true; } && echo \"d2: $(cat d2/x.txt)\""
        " && echo NEWER > d/x.txt && exec 3<&-";
    EXPECT_EQ(ShOut(steps + " 2>&1"), "d2: OLD d: NEW fd: OLD\nd2: OLD\n");
    EXPECT_EQ(mount.Stop(), 0);
  }
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
  EXPECT_EQ(ShOut("cat " + Q(out + "/d2/x.txt") + " " + Q(out + "/d/x.txt")), "OLD\nNEWER\n");
}

TEST_F(DriveUsage, ChmodKeepsTheModeThroughASave) {
  const std::string tree = dir_ + "/tree", archive = dir_ + "/m.quz", out = dir_ + "/out";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && cd " + Q(tree) +
               " && printf '#!/bin/sh\\necho hi\\n' > run.sh && echo s > secret.txt && echo p > plain.txt"
               " && chmod 644 run.sh secret.txt plain.txt && " + Q(Jx7z()) + " a -tquz " + Q(archive) + " * >/dev/null"),
            0);
  const std::string modes = "stat -c '%n %a %F' run.sh secret.txt plain.txt";
  const std::string expected = "run.sh 755 regular file\nsecret.txt 600 regular file\nplain.txt 444 regular file\n";
  {
    Mount mount;
    ASSERT_TRUE(mount.Start({archive})) << mount.errors;
    EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && chmod 755 run.sh && chmod 600 secret.txt && chmod 444 plain.txt && " +
                    modes + " && ./run.sh"),
              expected + "hi\n");
    EXPECT_EQ(mount.Stop(), 0);
  }
  ASSERT_EQ(Sh("umask 022 && " + Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
  EXPECT_EQ(ShOut("cd " + Q(out) + " && " + modes), expected);
  Mount again;
  ASSERT_TRUE(again.Start({archive, "--read-only"})) << again.errors;
  EXPECT_EQ(ShOut("cd " + Q(again.folder) + " && stat -c '%n %a' run.sh secret.txt"), "run.sh 555\nsecret.txt 400\n");
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(DriveUsage, PathsLongerThan255CharactersOpen) {
  // Five folders of 60 characters: the file's path is over 300 characters, each name well under 255.
  std::string rel;
  for (char c : std::string("abcde")) rel += (rel.empty() ? "" : "/") + std::string(60, c);
  const std::string tree = dir_ + "/tree", archive = dir_ + "/long.zip";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/" + rel) + " && echo deep > " + Q(tree + "/" + rel + "/leaf.txt") + " && cd " +
               Q(tree) + " && 7z a -bd -tzip " + Q(archive) + " . >/dev/null"),
            0);
  ASSERT_GT(rel.size() + 9, 300u);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive, "--discard"})) << mount.errors;
  const std::string deep = mount.folder + "/" + rel;
  EXPECT_EQ(ShOut("cd " + Q(deep) + " && ls && cat leaf.txt && echo more > new.txt && mv new.txt moved.txt && cat moved.txt"
                  " && rm moved.txt && ls 2>&1"),
            "leaf.txt\ndeep\nmore\nleaf.txt\n");
  EXPECT_EQ(ShOut("cat " + Q(deep + "/leaf.txt")), "deep\n");
  EXPECT_EQ(mount.Stop(), 0);
}

TEST_F(DriveUsage, NamesEqualButForCaseKeepTheirOwnBytes) {
  // Made with python's zipfile: the outside tools refuse such trees.
  const std::string archive = dir_ + "/case.zip";
  ASSERT_EQ(Sh("python3 -c \"import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
               "for n, d in [('Dup.txt', 'upper'), ('dup.txt', 'lower'), ('same', 'a file'), ('same/child.txt', 'child'),"
               " ('sub/File.TXT', 'one'), ('SUB/file.txt', 'two')]: z.writestr(n, d + '\\\\n')\nz.close()\" " +
               Q(archive)),
            0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive, "--discard"})) << mount.errors;
  EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && find . -type f | LC_ALL=C sort | while read f; do echo \"$f $(cat \"$f\")\"; done"),
            "./Dup.txt upper\n./SUB/file.txt two\n./dup.txt lower\n./same a file\n./same (2)/child.txt child\n"
            "./sub/File.TXT one\n");
  EXPECT_EQ(mount.Stop(), 0);
}

TEST_F(DriveUsage, NamesEqualButForCaseAreSavedUnderTheirOwnNames) {
  const std::string tree = dir_ + "/tree", archive = dir_ + "/case.quz", out = dir_ + "/out";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && cd " + Q(tree) + " && echo upper > Dup.txt && echo lower > dup.txt && " +
               Q(Jx7z()) + " a -tquz " + Q(archive) + " * >/dev/null"),
            0);
  {
    Mount mount;
    ASSERT_TRUE(mount.Start({archive})) << mount.errors;
    EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && cat Dup.txt dup.txt && echo more >> dup.txt && echo n > new.txt"),
              "upper\nlower\n");
    EXPECT_EQ(mount.Stop(), 0);
  }
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
  EXPECT_EQ(ShOut("cd " + Q(out) + " && ls | LC_ALL=C sort && cat Dup.txt dup.txt"),
            "Dup.txt\ndup.txt\nnew.txt\nupper\nlower\nmore\n");
}

// Names equal but for case keep their own names in the archive when their folder moves.
TEST_F(DriveUsage, ATwinKeepsItsOwnNameWhenItsFolderIsRenamed) {
  const std::string tree = dir_ + "/tree", archive = dir_ + "/twins.quz", out = dir_ + "/out";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/dir") + " && cd " + Q(tree) + " && echo upper > dir/Dup.txt && echo lower > dir/dup.txt && " +
               Q(Jx7z()) + " a -tquz " + Q(archive) + " dir >/dev/null"),
            0);
  {
    Mount mount;
    ASSERT_TRUE(mount.Start({archive})) << mount.errors;
    EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && mv dir moved && ls moved | LC_ALL=C sort"), "Dup.txt\ndup.txt\n");
    EXPECT_EQ(mount.Stop(), 0);
  }
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
  EXPECT_EQ(ShOut("cd " + Q(out) + " && find . -type f | LC_ALL=C sort && cat moved/Dup.txt moved/dup.txt"),
            "./moved/Dup.txt\n./moved/dup.txt\nupper\nlower\n");
}

// A file that grows while a long listing is read page by page shows its new size: later pages
// do not hand the kernel the sizes of the first.
TEST_F(DriveUsage, LaterPagesOfAListingShowCurrentSizes) {
  Mount mount;
  ASSERT_NO_FATAL_FAILURE(MountManyFiles(&mount, "1048575"));
  const char script[] = R"(
import os, sys
d = sys.argv[1]
names = [e.name for e in os.scandir(d)]
last = os.path.join(d, names[-1])
before = os.path.getsize(last)
pages = os.scandir(d)
next(pages)
with open(last, 'ab') as f: f.write(b'x' * 5000)
rest = sum(1 for _ in pages)
with open(last, 'rb') as f: data = f.read()
print(len(names), rest + 1, os.path.getsize(last) - before, len(data) - before)
)";
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/pages.py", script));
  EXPECT_EQ(ShOut("python3 " + Q(dir_ + "/pages.py") + " " + Q(mount.folder + "/many")), "3000 3000 5000 5000\n");
  EXPECT_EQ(mount.Stop(), 0);
}

TEST_F(DriveUsage, StoredLinksShowAsLinks) {
  const std::string tree = dir_ + "/tree", archive = dir_ + "/links.zip";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/sub") + " && cd " + Q(tree) +
               " && echo target > target.txt && ln -s target.txt link && ln -s ../target.txt sub/up"
               " && ln -s /nonexistent/abs abs && zip -qry " + Q(archive) + " ."),
            0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive, "--discard"})) << mount.errors;
  EXPECT_EQ(ShOut("cd " + Q(mount.folder) + " && find . -type l | LC_ALL=C sort && readlink link sub/up abs"
                  " && cat link sub/up && stat -c '%F %s' link"),
            "./abs\n./link\n./sub/up\ntarget.txt\n../target.txt\n/nonexistent/abs\ntarget\ntarget\nsymbolic link 10\n");
  // New links stay refused.
  EXPECT_NE(Sh("cd " + Q(mount.folder) + " && ln -s target.txt new 2>/dev/null"), 0);
  EXPECT_EQ(mount.Stop(), 0);
}

// Past the end of the token table a listing ends with an error, never a loop.
TEST_F(DriveUsage, ListingPastTheTokenLimitEnds) {
  Mount mount;
  ASSERT_NO_FATAL_FAILURE(MountManyFiles(&mount, "2500"));
  const std::string many = Q(mount.folder + "/many");
  // Opening every file uses the table up; then listings still end.
  Sh("python3 -c \"import sys\nfor i in range(1, 3001):\n  try: open(sys.argv[1] + '/f%d.txt' % i).read()\n"
     "  except OSError: pass\" " + many);
  for (int round = 0; round < 2; ++round) {
    int status = 0;
    const std::string listed = ShOut("timeout 60 ls -f " + many + " 2>/dev/null | wc -l", &status);
    EXPECT_LE(std::stoul(listed), 3002u);
    EXPECT_EQ(Sh("timeout 60 ls " + many + " >/dev/null 2>&1; test $? -ne 124"), 0);
  }
  EXPECT_EQ(mount.Stop(), 0);
}

// Tokens of nodes nothing holds come back: a drive lists and opens far more files than it has
// token slots.
TEST_F(DriveUsage, FarMoreNodesThanTokenSlotsListAndOpen) {
  Mount mount;
  ASSERT_NO_FATAL_FAILURE(MountManyFiles(&mount, "1000"));
  const std::string many = Q(mount.folder + "/many");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ShOut("timeout 120 python3 -c \"import os, sys\nd = sys.argv[1]\n"
                    "print(len(os.listdir(d)), sum(open(d + '/f%d.txt' % i).read() == '%d\\n' % i "
                    "for i in range(1, 3001)))\" " + many),
              "3000 3000\n");
    EXPECT_EQ(ShOut("timeout 60 ls -f " + many + " | wc -l"), "3002\n");
  }
  EXPECT_EQ(mount.Stop(), 0);
}

}  // namespace

namespace {

// A WIM whose blob table lost t.txt's SHA-1 (one byte changed): the item is listed empty.
constexpr char kLoseHash[] = R"(import sys
path, size = sys.argv[1], int(sys.argv[2])
d = bytearray(open(path, 'rb').read())
table = int.from_bytes(d[56:64], 'little')
for at in range(table, table + int.from_bytes(d[64:72], 'little'), 50):
    if not d[at + 7] & 0x02 and int.from_bytes(d[at + 16:at + 24], 'little') == size:
        d[at + 35] ^= 0x40
        break
else:
    sys.exit('blob not found')
open(path, 'wb').write(d)
)";

// The damaged empty file fails its open for reading (the kernel never reads a file of size 0);
// whole files, and a file that is empty in the archive, still read.
TEST_F(DriveUsage, AnEmptiedDamagedFileFailsItsOpen) {
  const std::string tree = dir_ + "/w", archive = dir_ + "/d.wim";
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/lose.py", kLoseHash));
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && cd " + Q(tree) + " && seq 1 30000 > t.txt && seq 5 70000 > r.txt" +
               " && : > empty.txt && wimlib-imagex capture . " + Q(archive) + " >/dev/null && python3 ../lose.py " +
               Q(archive) + " $(stat -c %s t.txt)"),
            0);
  EXPECT_NE(Sh("wimlib-imagex verify " + Q(archive) + " >/dev/null 2>&1"), 0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive})) << mount.errors;
  const std::string top = Q(mount.folder);
  EXPECT_EQ(ShOut("cd " + top + " && stat -c %s t.txt && cat t.txt >/dev/null 2>&1; echo $?"), "0\n1\n");
  EXPECT_EQ(ShOut("cd " + top + " && cat t.txt 2>&1 | grep -c 'Input/output error'"), "1\n");
  EXPECT_EQ(Sh("cmp " + Q(tree + "/r.txt") + " " + Q(mount.folder + "/r.txt")), 0);
  EXPECT_EQ(ShOut("cd " + top + " && wc -c < empty.txt"), "0\n");
  EXPECT_EQ(mount.Stop(), 0);
}

}  // namespace
