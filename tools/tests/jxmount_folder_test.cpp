// jxmount --folder: archives made by the outside tools shown inside existing folders, read by
// Linux programs, and gone cleanly at the unmount.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace {

using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

// The mountpoint tool exits 0 only when the path is a mount point, so any other status, including
// a missing path, reads as not mounted.
bool Mounted(const std::string& dir) { return Sh("mountpoint -q " + Q(dir)) == 0; }

// Every path, then every file's sha256, relative to dir.
std::string Manifest(const std::string& dir) {
  // LC_ALL=C sorts by bytes, so two trees compare equal whatever the locale; -print0 with sort -z
  // keeps names with spaces whole, and xargs -r runs no sha256sum on a tree without files, leaving
  // only the path list.
  return ShOut("cd " + Q(dir) + " && find . -mindepth 1 | LC_ALL=C sort && "
               "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

// The next line jxmount writes (bounded wait).
std::string NextLine(Mount& m) {
  std::string line;
  // Each poll waits at most 100 ms, so the deadline is checked often; a failed or empty poll just
  // loops again, and running out of time returns an empty line.
  for (auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit; std::chrono::steady_clock::now() < end;) {
    pollfd p{m.outputFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // Bytes are read one at a time so nothing after the newline is taken from the pipe; the next
    // line stays for a later call or for Stop. If reading stops before a newline, the partial text
    // is returned.
    while (read(m.outputFd, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    break;
  }
  return line;
}

// The run of jxmount with its status and error output, for commands that end by themselves.
int RunJxmount(const std::string& args, std::string* errors) {
  int status = 0;
  *errors = ShOut("(" + Q(jxtest::DistDir() + "/tools/jxmount") + " " + args + " 2>&1 >/dev/null)", &status);
  return status;
}

class FolderMount : public ::testing::Test {
 protected:
  // Built once for all tests: a tree with nested, non-ASCII and spaced names, an empty file and
  // 3145728 random bytes (3 MiB). It is packed by 7z into a.zip and by jx7z into b.quz, and zip-x
  // is 7z's own extraction of a.zip, the reference a mounted zip is compared with.
  static void SetUpTestSuite() {
    dir = new std::string(jxtest::MakeTempDir("folder"));
    const std::string t = *dir + "/tree";
    int rc = Sh("mkdir -p " + Q(t) + " && cd " + Q(t) +
                " && mkdir -p 'nested/deeper' 'ünïcödé' '中文目录' && echo inside > nested/deeper/leaf.txt"
                " && echo data > 'ünïcödé/файл.txt' && echo 数据 > '中文目录/文件 名.txt' && : > empty.txt"
                " && head -c 3145728 /dev/urandom > random.bin"
                " && 7z a -bd -tzip ../a.zip . >/dev/null && " + Q(Jx7z()) + " a -tquz ../b.quz * >/dev/null"
                " && mkdir ../zip-x && cd ../zip-x && 7z x -bd -y ../a.zip >/dev/null");
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    Sh("rm -rf " + Q(*dir));
    delete dir;
  }
  // Each test gets a new parent: m1 holds hidden.txt, which a mount over m1 must cover and then
  // give back, m2 is empty, and mntx is a plain file used as a bad target.
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    parent_ = jxtest::MakeTempDir("parent");
    ASSERT_EQ(Sh("mkdir " + Q(parent_ + "/m1") + " " + Q(parent_ + "/m2") + " && echo hidden > " +
                 Q(parent_ + "/m1/hidden.txt") + " && echo sibling > " + Q(parent_ + "/mntx")),
              0);
  }
  static std::string* dir;
  std::string parent_;
};
std::string* FolderMount::dir = nullptr;

TEST_F(FolderMount, TwoArchivesInOneParent) {
  // Taken before mounting so the parent can be checked unchanged after both mounts are gone.
  const std::string before = Manifest(parent_);
  {
    Mount m;
    // One run mounts two pairs; Start reports only the first folder, and the second announces
    // itself as the next output line.
    ASSERT_TRUE(m.Start({*dir + "/a.zip", "--folder", parent_ + "/m1", *dir + "/b.quz", "--folder", parent_ + "/m2",
                         "--discard"}));
    EXPECT_EQ(m.letter, "folder");
    EXPECT_EQ(m.folder, parent_ + "/m1");
    EXPECT_EQ(NextLine(m), "mounted folder " + parent_ + "/m2");
    EXPECT_TRUE(Mounted(parent_ + "/m1"));
    EXPECT_TRUE(Mounted(parent_ + "/m2"));
    EXPECT_EQ(Sh("diff -r " + Q(*dir + "/zip-x") + " " + Q(parent_ + "/m1")), 0);
    EXPECT_EQ(Sh("diff -r " + Q(*dir + "/tree") + " " + Q(parent_ + "/m2")), 0);
    EXPECT_EQ(Manifest(parent_ + "/m1"), Manifest(*dir + "/zip-x"));
    EXPECT_EQ(Manifest(parent_ + "/m2"), Manifest(*dir + "/tree"));
    // Both are folders to a listing of their parent.
    const std::string listing = ShOut("ls -l " + Q(parent_));
    // A line of ls -l starting with "d" after a newline is a folder entry, as each mount should
    // show.
    EXPECT_NE(listing.find("\nd"), std::string::npos);
    EXPECT_EQ(ShOut("cd " + Q(parent_) + " && find . -mindepth 1 -maxdepth 1 -type d | LC_ALL=C sort"),
              "./m1\n./m2\n");

    // A file open inside keeps the mount: the signal is refused and the mount stays.
    int fd = open((parent_ + "/m2/random.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kill(m.pid, SIGTERM);
    EXPECT_TRUE(m.WaitError("unmount refused"));
    EXPECT_TRUE(Mounted(parent_ + "/m2"));
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
    close(fd);
    EXPECT_EQ(m.Stop(), 0);
  }
  EXPECT_FALSE(Mounted(parent_ + "/m1"));
  EXPECT_FALSE(Mounted(parent_ + "/m2"));
  // What the mounts covered, and their sibling, are as they were.
  EXPECT_EQ(Manifest(parent_), before);
}

TEST_F(FolderMount, BadFoldersAndImagesMountNothing) {
  const std::string image = *dir + "/disk.vhd";
  // This folder exists on disk, but the first pair's mount at m1 would hide it, so the fourth row
  // names a folder inside another pair's mount.
  ASSERT_EQ(Sh("mkdir " + Q(parent_ + "/m1/nested")), 0);  // hidden once m1 shows the archive
  // A 4 MiB VHD disk image, not an archive, which --folder must refuse.
  ASSERT_EQ(Sh("qemu-img create -q -f vpc " + Q(image) + " 4M"), 0);
  struct Row {
    const char* label;
    std::string args;
    std::string folder;
  } rows[] = {
      {"a missing folder", Q(*dir + "/a.zip") + " --folder " + Q(parent_ + "/none"), parent_ + "/none"},
      {"a file as the folder", Q(*dir + "/a.zip") + " --folder " + Q(parent_ + "/mntx"), parent_ + "/mntx"},
      {"an image", Q(image) + " --folder " + Q(parent_ + "/m1"), parent_ + "/m1"},
      {"a folder inside another pair's mount (the bridge refuses it)",
       Q(*dir + "/a.zip") + " --folder " + Q(parent_ + "/m1") + " " + Q(*dir + "/b.quz") + " --folder " +
           Q(parent_ + "/m1/nested"),
       parent_ + "/m1"},
      {"a good pair before a bad one",
       Q(*dir + "/a.zip") + " --folder " + Q(parent_ + "/m1") + " " + Q(*dir + "/b.quz") + " --folder " +
           Q(parent_ + "/none"),
       parent_ + "/m1"},
  };
  // Every row must exit with 1, print exactly one error line and leave its folder unmounted. In
  // the last row that means the good pair must not stay mounted either.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string errors;
    EXPECT_EQ(RunJxmount(row.args, &errors), 1);
    EXPECT_NE(errors.find("jxmount: cannot mount "), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_FALSE(Mounted(row.folder));
  }
  // m1 still shows its own file, so nothing was left mounted over it.
  EXPECT_EQ(ShOut("cat " + Q(parent_ + "/m1/hidden.txt")), "hidden\n");
  EXPECT_FALSE(Mounted(parent_ + "/m1/nested"));
}

TEST_F(FolderMount, DeadMountIsClearedByTheNext) {
  const std::string at = parent_ + "/m1";
  {
    Mount m;
    ASSERT_TRUE(m.Start({*dir + "/a.zip", "--folder", at}));
    // The first run is killed instead of stopped; the next Start at the same folder must still
    // succeed and serve the archive.
    m.Kill();
  }
  Mount m;
  ASSERT_TRUE(m.Start({*dir + "/a.zip", "--folder", at}));
  EXPECT_EQ(ShOut("cat " + Q(at + "/nested/deeper/leaf.txt")), "inside\n");
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_FALSE(Mounted(at));
  // After Stop the folder shows its own contents again.
  EXPECT_EQ(ShOut("cat " + Q(at + "/hidden.txt")), "hidden\n");
}

TEST_F(FolderMount, ReadOnlyRefusesWrites) {
  const std::string at = parent_ + "/m1";
  Mount m;
  ASSERT_TRUE(m.Start({*dir + "/b.quz", "--folder", at, "--read-only"}));
  // Both creating a file and opening an existing one for writing must fail with EROFS; the fd is
  // closed only if the open wrongly succeeded.
  int fd = open((at + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
  fd = open((at + "/empty.txt").c_str(), O_WRONLY);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
  EXPECT_EQ(m.Stop(), 0);
}

// Two changed Quz archives shown in folders: each is saved and named at the unmount, and the
// command ends as a drive mount does.
TEST_F(FolderMount, ChangedQuzArchivesAreSavedAndTheCommandEnds) {
  const std::string one = parent_ + "/one.quz", two = parent_ + "/two.quz";
  // Copies are used, so the suite's b.quz stays unchanged for the other tests.
  ASSERT_EQ(Sh("cp " + Q(*dir + "/b.quz") + " " + Q(one) + " && cp " + Q(*dir + "/b.quz") + " " + Q(two)), 0);
  {
    Mount m;
    ASSERT_TRUE(m.Start({one, "--folder", parent_ + "/m1", two, "--folder", parent_ + "/m2"})) << m.errors;
    EXPECT_EQ(NextLine(m), "mounted folder " + parent_ + "/m2");
    ASSERT_EQ(Sh("echo first > " + Q(parent_ + "/m1/added.txt") + " && rm " + Q(parent_ + "/m2/empty.txt")), 0);
    EXPECT_EQ(m.Stop(), 0) << m.errors;
    // One saved line per changed archive, in the order the pairs were given.
    EXPECT_EQ(m.output, "saved " + one + "\nsaved " + two + "\n");
  }
  EXPECT_FALSE(Mounted(parent_ + "/m1"));
  EXPECT_EQ(ShOut(Q(Jx7z()) + " x " + Q(one) + " -o " + Q(parent_ + "/x1") + " >/dev/null && cat " +
                  Q(parent_ + "/x1/added.txt")),
            "first\n");
  // The only difference diff reports is the added file, so every file of the tree came back
  // unchanged.
  EXPECT_EQ(ShOut("diff -r " + Q(*dir + "/tree") + " " + Q(parent_ + "/x1")),
            "Only in " + parent_ + "/x1: added.txt\n");
  EXPECT_EQ(Sh(Q(Jx7z()) + " x " + Q(two) + " -o " + Q(parent_ + "/x2") + " >/dev/null"), 0);
  // The removed file must stay gone, and cmp checks that the 3 MiB file survived the rewrite byte
  // for byte.
  EXPECT_EQ(Sh("test ! -e " + Q(parent_ + "/x2/empty.txt") + " && cmp " + Q(*dir + "/tree/random.bin") + " " +
               Q(parent_ + "/x2/random.bin")),
            0);
}

// The same mount by an unprivileged user at a folder it owns: no root is needed.
TEST_F(FolderMount, UnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  if (Sh("command -v setpriv >/dev/null && command -v fusermount3 >/dev/null") != 0)
    GTEST_SKIP() << "setpriv or fusermount3 is missing";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  // setpriv takes nobody's uid and gid and clears the supplementary groups, so no group of root's
  // can grant access.
  const std::string as = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                         " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups env HOME=/tmp ";
  // The user must reach the program, the archive and a folder of its own.
  const std::string home = "/tmp/jxmount-folder-" + std::to_string(getpid());
  Sh("rm -rf " + Q(home));
  // The tree is handed to nobody, which must also be able to run jxmount and open /dev/fuse;
  // otherwise the test cleans up and skips.
  if (Sh("mkdir -p " + Q(home + "/m") + " " + Q(home + "/config") + " " + Q(home + "/data") + " " + Q(home + "/cache") +
         " && cp " + Q(*dir + "/a.zip") + " " + Q(home) + " && chown -R " +
         std::to_string(nobody->pw_uid) + " " + Q(home)) != 0 ||
      Sh(as + "test -x " + Q(jxtest::DistDir() + "/tools/jxmount")) != 0 ||
      Sh(as + "test -r /dev/fuse -a -w /dev/fuse") != 0) {
    Sh("rm -rf " + Q(home));
    GTEST_SKIP() << "the unprivileged user cannot reach the build tree or /dev/fuse on this machine";
  }
  const std::string jxmount = jxtest::DistDir() + "/tools/jxmount";  // paths without quotes or spaces
  // The user's own folders: the test's sandbox (0700, root's) is nothing it may use.
  const std::string own = "env -u JX_TEST_SANDBOX XDG_CONFIG_HOME=" + home + "/config XDG_DATA_HOME=" + home +
                          "/data XDG_CACHE_HOME=" + home + "/cache TMPDIR=" + home + " XDG_RUNTIME_DIR=" + home + " ";
  // jxmount runs in the background with its pid saved. The script waits for "mounted", reads the
  // leaf, sends SIGTERM, waits until the process is gone and prints "still" if m is still a mount
  // point, so an output of only "inside" proves both the read and the unmount. Paths stay unquoted
  // because the script is quoted once as a whole.
  const std::string script = "cd " + home + " && (" + own + jxmount +
                             " a.zip --folder m > out.txt 2>&1 & echo $! > pid);"
                             " " + jxtest::ShellWaitFor("grep -qs mounted out.txt") + ";"
                             " cat m/nested/deeper/leaf.txt; kill $(cat pid);"
                             " " + jxtest::ShellWaitFor("! kill -0 $(cat pid) 2>/dev/null") + ";"
                             " mountpoint -q m && echo still";
  EXPECT_EQ(ShOut(as + "sh -c " + Q(script)), "inside\n");
  Sh("rm -rf " + Q(home));
}

}  // namespace
