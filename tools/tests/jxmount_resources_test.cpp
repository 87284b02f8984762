// Drives under pressure: a folder of more files than the server may keep open, a save killed
// mid-way and saved again, and a save onto a full file system.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using jxmount_test::Exists;
using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

// The server's limit on open files: "soft hard".
std::string OpenFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

class DriveResources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir_ = jxtest::MakeTempDir("res");
  }
  std::string dir_;
};

// 1,500 files of a mounted folder read through a server allowed 256 descriptors (ulimit -n 256):
// every one reads back, twice over.
TEST_F(DriveResources, ManyFilesOfAFolderReadUnderASmallDescriptorLimit) {
  const std::string tree = dir_ + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && cd " + Q(tree) + " && for i in $(seq 1 1500); do echo file $i > f$i.txt; done"),
            0);
  // The soft limit is raised to the hard one at start.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard open-file limit is already 256 or less";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Mount m;
  const bool started = m.Start({tree});
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started) << m.errors;
  const std::string hard = std::to_string(saved.rlim_max);
  EXPECT_EQ(OpenFileLimit(m.pid), (saved.rlim_max == RLIM_INFINITY ? "unlimited" : hard) + " " +
                                      (saved.rlim_max == RLIM_INFINITY ? "unlimited" : hard));
  // Then held to 256 both ways, as `ulimit -n 256` before the start would.
  ASSERT_EQ(Sh("prlimit --pid " + std::to_string(m.pid) + " --nofile=256:256"), 0);
  const std::string expected = ShOut("cd " + Q(tree) + " && cat $(ls | LC_ALL=C sort) | sha256sum");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(ShOut("cd " + Q(m.folder) + " && cat $(ls | LC_ALL=C sort) | sha256sum"), expected);
  }
  EXPECT_EQ(ShOut("cat " + Q(m.folder + "/f1234.txt")), "file 1234\n");
  EXPECT_EQ(m.Stop(), 0);
}

// A Quz archive of incompressible data, so that a save takes long enough to be killed.
std::string MakeQuz(const std::string& dir) {
  const std::string quz = dir + "/big.quz";
  Sh("mkdir -p " + Q(dir + "/seed") + " && head -c 33554432 /dev/urandom > " + Q(dir + "/seed/big.bin") +
     " && echo small > " + Q(dir + "/seed/small.txt") + " && cd " + Q(dir + "/seed") + " && " + Q(Jx7z()) +
     " a -tquz " + Q(quz) + " big.bin small.txt >/dev/null");
  return quz;
}

std::string Temporaries(const std::string& dir) { return ShOut("cd " + Q(dir) + " && ls | grep -c 'big.quz.tmp'"); }

// A save killed mid-way leaves big.quz.tmp0 beside the archive; the next mount clears it, and the
// next save writes its own temporary under the first name again and leaves none behind.
TEST_F(DriveResources, ASaveKilledMidWayIsClearedAndSavedAgain) {
  const std::string quz = MakeQuz(dir_);
  ASSERT_TRUE(Exists(quz));
  const std::string before = ShOut("sha256sum < " + Q(quz));
  {
    Mount m;
    ASSERT_TRUE(m.Start({quz})) << m.errors;
    ASSERT_EQ(Sh("echo changed > " + Q(m.folder + "/small.txt")), 0);
    kill(m.pid, SIGTERM);
    bool seen = jxtest::WaitUntil([&] { return Exists(quz + ".tmp0"); }, std::chrono::milliseconds(5));
    ASSERT_TRUE(seen) << "no save started";
    m.Kill();
  }
  ASSERT_TRUE(Exists(quz + ".tmp0"));
  EXPECT_EQ(ShOut("sha256sum < " + Q(quz)), before);  // the archive itself is untouched
  {
    Mount again;
    ASSERT_TRUE(again.Start({quz})) << again.errors;
    EXPECT_FALSE(Exists(quz + ".tmp0"));
    EXPECT_EQ(ShOut("cat " + Q(again.folder + "/small.txt")), "small\n");
    ASSERT_EQ(Sh("echo saved > " + Q(again.folder + "/small.txt")), 0);
    EXPECT_EQ(again.Stop(), 0);
    EXPECT_EQ(again.output, "saved " + quz + "\n");
  }
  EXPECT_EQ(Temporaries(dir_), "0\n");
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(quz) + " -o " + Q(dir_ + "/out") + " >/dev/null"), 0);
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/out/small.txt"), "saved\n");
  EXPECT_EQ(Sh("cmp " + Q(dir_ + "/out/big.bin") + " " + Q(dir_ + "/seed/big.bin")), 0);

  // Files of the pattern that no save of ours left (the person's own, a complete archive) stay,
  // also through a read-only mount.
  ASSERT_EQ(Sh("head -c 1000 /dev/urandom > " + Q(quz + ".tmp0") + " && : > " + Q(quz + ".tmp7") + " && cp " + Q(quz) +
               " " + Q(quz + ".tmp3")),
            0);
  for (const char* how : {"", "--read-only"}) {
    Mount m;
    ASSERT_TRUE(*how ? m.Start({quz, how}) : m.Start({quz})) << m.errors;
    EXPECT_EQ(Temporaries(dir_), "3\n") << how;
    EXPECT_EQ(m.Stop(), 0);
  }
  ASSERT_EQ(Sh("rm " + Q(quz + ".tmp0") + " " + Q(quz + ".tmp7") + " " + Q(quz + ".tmp3")), 0);
  // What is not of our pattern stays.
  ASSERT_EQ(Sh(": > " + Q(quz + ".tmpx") + " && : > " + Q(dir_ + "/other.quz.tmp0")), 0);
  {
    Mount m;
    ASSERT_TRUE(m.Start({quz})) << m.errors;
    EXPECT_EQ(m.Stop(), 0);
  }
  EXPECT_TRUE(Exists(quz + ".tmpx"));
  EXPECT_TRUE(Exists(dir_ + "/other.quz.tmp0"));
}

// A killed save's temporary that the person deleted, and a file the person later made under
// that name: the next mount keeps the person's file (it is not the file the save made).
TEST_F(DriveResources, AFileMadeUnderAKilledSavesNameStays) {
  const std::string quz = MakeQuz(dir_), temp = quz + ".tmp0";
  {
    Mount m;
    ASSERT_TRUE(m.Start({quz})) << m.errors;
    ASSERT_EQ(Sh("echo changed > " + Q(m.folder + "/small.txt")), 0);
    kill(m.pid, SIGTERM);
    bool writing = jxtest::WaitUntil([&] {
      struct stat st;
      return stat(temp.c_str(), &st) == 0 && st.st_size > 0;
    }, std::chrono::milliseconds(5));
    ASSERT_TRUE(writing) << "no save started";
    m.Kill();
  }
  ASSERT_EQ(Sh("rm " + Q(temp) + " && echo 'my own' > " + Q(temp)), 0);
  {
    Mount again;
    ASSERT_TRUE(again.Start({quz})) << again.errors;
    EXPECT_EQ(jxtest::ReadFile(temp), "my own\n");
    EXPECT_EQ(again.Stop(), 0);
  }
  EXPECT_EQ(jxtest::ReadFile(temp), "my own\n");
  // Its note is gone with the mount that met it: a later mount keeps it too.
  {
    Mount later;
    ASSERT_TRUE(later.Start({quz})) << later.errors;
    EXPECT_EQ(later.Stop(), 0);
  }
  EXPECT_EQ(jxtest::ReadFile(temp), "my own\n");
}

// A save onto a full file system says why, leaves the archive as it was and nothing beside it,
// and keeps the changes on the drive, which stays: once there is room, SIGTERM saves them.
TEST_F(DriveResources, ASaveOntoAFullDiskSaysWhyAndKeepsTheChanges) {
  const std::string fs = dir_ + "/small";
  ASSERT_EQ(Sh("mkdir -p " + Q(fs)), 0);
  if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{fs};
  const std::string quz = fs + "/n.quz";
  ASSERT_EQ(Sh("mkdir -p " + Q(dir_ + "/seed") + " && echo small > " + Q(dir_ + "/seed/small.txt") + " && cd " +
               Q(dir_ + "/seed") + " && " + Q(Jx7z()) + " a -tquz " + Q(quz) + " small.txt >/dev/null"),
            0);
  const std::string before = ShOut("sha256sum < " + Q(quz));
  Mount m;
  ASSERT_TRUE(m.Start({quz})) << m.errors;
  ASSERT_EQ(Sh("head -c 2097152 /dev/urandom > " + Q(dir_ + "/data.bin") + " && cp " + Q(dir_ + "/data.bin") + " " +
               Q(m.folder + "/data.bin")),
            0);
  // All but a little of the file system taken.
  Sh("head -c 4194304 /dev/zero > " + Q(fs + "/filler") + " 2>/dev/null");
  kill(m.pid, SIGTERM);
  ASSERT_TRUE(m.WaitError("save failed")) << m.errors;
  EXPECT_NE(m.errors.find("There is not enough space on the disk"), std::string::npos) << m.errors;
  EXPECT_EQ(ShOut("sha256sum < " + Q(quz)), before);
  EXPECT_EQ(ShOut("cd " + Q(fs) + " && ls"), "filler\nn.quz\n");
  // The drive stays with every change, and takes more.
  EXPECT_EQ(Sh("cmp " + Q(m.folder + "/data.bin") + " " + Q(dir_ + "/data.bin")), 0);
  EXPECT_EQ(Sh("echo later > " + Q(m.folder + "/later.txt")), 0);
  // Room again: the kept changes are saved.
  ASSERT_EQ(Sh("rm " + Q(fs + "/filler")), 0);
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_NE(m.output.find("save failed: There is not enough space on the disk"), std::string::npos) << m.output;
  EXPECT_NE(m.output.find("saved " + quz), std::string::npos) << m.output;
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(quz) + " -o " + Q(dir_ + "/out") + " >/dev/null"), 0);
  EXPECT_EQ(Sh("cmp " + Q(dir_ + "/out/data.bin") + " " + Q(dir_ + "/data.bin")), 0);
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/out/later.txt"), "later\n");
  EXPECT_EQ(ShOut("cd " + Q(fs) + " && ls"), "n.quz\n");
}

// A save that fails at a session's signal (here the archive was removed meanwhile) keeps the whole
// new archive where the next start of JextorDriver offers it, and says where: the process killed
// after it, as the end of a session kills what does not end, loses nothing. A later save that
// succeeds takes the kept one away again, as does SIGINT, which drops the changes on purpose.
// SIGHUP (a closed terminal) saves as SIGTERM does.
TEST_F(DriveResources, AFailedSaveIsKeptForTheNextStartUntilASaveOrADrop) {
  const std::string kept = std::string(getenv("XDG_DATA_HOME")) + "/Jextor Driver/Kept";
  struct Row {
    const char* label;
    int signal;    // the one that tries the save first
    const char* then;
  } rows[] = {{"killed", SIGTERM, "kill"}, {"hung up", SIGHUP, "kill"}, {"saved later", SIGTERM, "save"}, {"dropped", SIGHUP, "drop"}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    Sh("rm -rf " + Q(kept));
    const std::string quz = dir_ + "/k" + std::to_string(i) + ".quz";
    ASSERT_EQ(Sh("cd " + Q(dir_) + " && echo a > a.txt && " + Q(Jx7z()) + " --module a -tquz " + Q(quz) + " a.txt >/dev/null"), 0);
    Mount m;
    ASSERT_TRUE(m.Start({quz})) << m.errors;
    ASSERT_EQ(Sh("echo one > " + Q(m.folder + "/one.txt")), 0);
    ASSERT_EQ(rename(quz.c_str(), (quz + ".away").c_str()), 0);
    kill(m.pid, row.signal);
    ASSERT_TRUE(m.WaitError("the next start of JextorDriver offers them")) << m.errors;
    const std::string archive = ShOut("ls " + Q(kept) + "/*.quz");
    ASSERT_FALSE(archive.empty()) << m.errors;
    EXPECT_NE(m.errors.find("jxmount: the changes are kept in " + archive.substr(0, archive.size() - 1) + ": "), std::string::npos)
        << m.errors;
    EXPECT_EQ(ShOut(Q(Jx7z()) + " l " + Q(archive.substr(0, archive.size() - 1)) + " | grep -c one.txt"), "1\n");
    std::string windows = "Z:" + quz;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    EXPECT_NE(ShOut("cat " + Q(kept) + "/*.ini").find("Archive=" + windows), std::string::npos) << ShOut("cat " + Q(kept) + "/*.ini");
    EXPECT_FALSE(Exists(quz));
    const std::string then = row.then;
    if (then == "kill") {
      const std::string folder = m.folder;
      m.Kill();
      Sh("fusermount3 -uz " + Q(folder) + " 2>/dev/null");
      EXPECT_EQ(ShOut("ls " + Q(kept) + " | sed 's/.*\\.//'"), "ini\nquz\n");
    } else if (then == "save") {
      ASSERT_EQ(rename((quz + ".away").c_str(), quz.c_str()), 0);
      EXPECT_EQ(m.Stop(), 0) << m.errors;
      EXPECT_NE(m.output.find("saved " + quz), std::string::npos) << m.output;
      EXPECT_EQ(ShOut(Q(Jx7z()) + " l " + Q(quz) + " | grep -c one.txt"), "1\n");
      EXPECT_EQ(ShOut("ls " + Q(kept)), "");
    } else {
      kill(m.pid, SIGINT);
      int status = 0;
      ASSERT_TRUE(jxtest::WaitUntil([&] { return waitpid(m.pid, &status, WNOHANG) == m.pid; }, std::chrono::milliseconds(50)))
          << m.errors;
      m.pid = -1;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(ShOut("ls " + Q(kept)), "");
    }
  }
  Sh("rm -rf " + Q(kept));
}

// An archive that cannot be replaced at the save (made immutable while mounted): the new archive
// goes beside it, and that name alone is said, as a native path.
TEST_F(DriveResources, ASaveKeptUnderAnotherNameSaysThatNameOnly) {
  const std::string quz = dir_ + "/k.quz";
  ASSERT_EQ(Sh("cd " + Q(dir_) + " && echo a > a.txt && " + Q(Jx7z()) + " --module a -tquz k.quz a.txt >/dev/null"), 0);
  Mount m;
  ASSERT_TRUE(m.Start({quz})) << m.errors;
  ASSERT_EQ(Sh("echo one > " + Q(m.folder + "/one.txt")), 0);
  if (Sh("chattr +i " + Q(quz)) != 0) GTEST_SKIP() << "no immutable files here";
  EXPECT_EQ(m.Stop(), 0);
  Sh("chattr -i " + Q(quz));
  EXPECT_EQ(m.output, "saved as " + dir_ + "/k.new.quz: " + quz + " itself could not be replaced\n");
  EXPECT_EQ(ShOut(Q(Jx7z()) + " l " + Q(dir_ + "/k.new.quz") + " | grep -c one.txt"), "1\n");
}

}  // namespace
