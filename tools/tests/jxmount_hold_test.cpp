// One writer per archive. A drive that may write a Quz back holds it while it is mounted: a second
// mount (another session, another user, the same file through a link or another spelling) is
// refused with the drive named, and so is every tool and job that would rewrite the archive. An
// archive the person may not write makes a read-only drive, said at once, and loses nothing.
// Sessions are runtime folders of their own; run as root, the other session is "nobody".
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using jxmount_test::Exists;
using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

constexpr uid_t kNobody = 65534;

std::string Tool(const std::string& name) { return jxtest::DistDir() + "/tools/" + name; }

// A folder every user may enter, for the files the sessions share.
std::string SharedDir(const char* name) {
  std::string path = "/tmp/" + std::string(name) + "-XXXXXX";
  if (!mkdtemp(path.data())) return {};
  chmod(path.c_str(), 0755);
  return path;
}

// Another session on this machine: its own runtime folder (so its own driver and drives) and
// data folders. As "nobody" when `nobody` and the test runs as root.
class Session {
 public:
  explicit Session(bool nobody) {
    dir_ = SharedDir("jxsession");
    if (dir_.empty()) return;
    asNobody_ = nobody && geteuid() == 0;
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp"}) {
      const std::string path = dir_ + "/" + sub;
      mkdir(path.c_str(), 0700);
      if (asNobody_ && chown(path.c_str(), kNobody, kNobody) != 0) dir_.clear();
    }
    if (dir_.empty()) return;
    if (asNobody_)
      prefix_ = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
    prefix_.push_back("env");
    for (const char* v : {"HOME=home", "XDG_CONFIG_HOME=config", "XDG_DATA_HOME=data", "XDG_CACHE_HOME=cache",
                          "XDG_RUNTIME_DIR=runtime", "TMPDIR=tmp"}) {
      const std::string text = v;
      const size_t eq = text.find('=');
      prefix_.push_back(text.substr(0, eq + 1) + dir_ + "/" + text.substr(eq + 1));
    }
    prefix_.push_back("JX_TEST_DIST=" + jxtest::DistDir());
  }
  ~Session() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return !dir_.empty(); }
  bool nobody() const { return asNobody_; }
  std::string KeptDir() const { return dir_ + "/data/Jextor Driver/Kept"; }
  bool Start(Mount& m, const std::vector<std::string>& args) const {
    std::vector<std::string> all = prefix_;
    all.push_back(Tool("jxmount"));
    all.insert(all.end(), args.begin(), args.end());
    return m.Start(all, /*program given*/ true);
  }
  // A shell command in this session; its exit status, or its output.
  int Run(const std::string& command) const { return Sh(Line(command)); }
  std::string Out(const std::string& command) const { return ShOut(Line(command)); }
  // A file of the test made this session's user's.
  bool Give(const std::string& path) const { return !asNobody_ || chown(path.c_str(), kNobody, kNobody) == 0; }

 private:
  std::string Line(const std::string& command) const {
    std::string line;
    for (const auto& p : prefix_) line += Q(p) + " ";
    return line + "sh -c " + Q(command);
  }
  std::string dir_;
  std::vector<std::string> prefix_;
  bool asNobody_ = false;
};

// A read-only file system mounted for a test, taken down also when the test stops early.
struct ReadOnlyFs {
  std::string at;
  ~ReadOnlyFs() {
    if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
  }
};

class ArchiveHold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    work_ = SharedDir("jxhold");
    ASSERT_FALSE(work_.empty());
    ASSERT_EQ(Sh("cd " + Q(work_) + " && mkdir src && echo hello > src/a.txt && echo more > src/b.txt && cd src && " +
                 Q(Tool("jx7z")) + " --module a -tquz ../q.quz a.txt b.txt >/dev/null"),
              0);
  }
  void TearDown() override {
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }
  std::string Sum(const std::string& file) { return ShOut("sha256sum < " + Q(file)); }
  // The item names an independent reader lists.
  std::string Names(const std::string& archive) {
    return ShOut(Q(Tool("jx7z")) + " l " + Q(archive) + " 2>&1 | grep -o '[a-z]*\\.txt' | sort | tr '\\n' ' '");
  }
  std::string work_;
};

// A drive of another session (another user, when the test runs as root) holds q.quz: a mount of
// it in this session, directly, through a link or through another spelling, is refused with that
// drive named, and so is every tool and job that would rewrite it; nothing changed the archive.
// The holding drive's change is saved; once it is gone the archive mounts writable here.
TEST_F(ArchiveHold, ADriveHoldsItsArchiveAgainstOtherSessionsToolsAndJobs) {
  Session other(/*nobody*/ true);
  ASSERT_TRUE(other.ok());
  const std::string archive = work_ + "/q.quz";
  ASSERT_EQ(symlink("q.quz", (work_ + "/link.quz").c_str()), 0);
  // The archive and its folder, where the save is made, are the other user's.
  ASSERT_TRUE(other.Give(archive));
  ASSERT_TRUE(other.Give(work_));
  Mount holder;
  ASSERT_TRUE(other.Start(holder, {archive, "--letter", "H"})) << holder.errors;
  const std::string before = Sum(archive);
  const std::string named = "mapped as drive H:";
  for (const std::string& spelling : {archive, work_ + "/link.quz", work_ + "/src/../q.quz"}) {
    SCOPED_TRACE(spelling);
    Mount second;
    EXPECT_FALSE(second.Start({spelling, "--letter", "S"}));
    EXPECT_TRUE(second.WaitError(named)) << second.errors;
    EXPECT_EQ(second.Stop(), 1);
  }
  struct Writer {
    const char* label;
    std::string command;
  } writers[] = {
      {"jx7z u", Q(Tool("jx7z")) + " --module u " + Q(archive) + " " + Q(work_ + "/src/a.txt")},
      {"jx7z d", Q(Tool("jx7z")) + " --module d " + Q(archive) + " a.txt"},
      {"jx7z rn", Q(Tool("jx7z")) + " --module rn " + Q(work_ + "/link.quz") + " a.txt c.txt"},
      {"engine update", Q(Tool("jxengine")) + " update " + Q(archive) + " --add " + Q(work_ + "/src/a.txt")},
      {"engine rename", Q(Tool("jxengine")) + " rename " + Q(archive) + " a.txt c.txt --indices 0"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.label);
    const std::string said = ShOut(w.command + " 2>&1; echo \"exit $?\"");
    EXPECT_NE(said.find(named), std::string::npos) << said;
    EXPECT_EQ(said.find("exit 0"), std::string::npos) << said;
    EXPECT_EQ(Sum(archive), before);
  }
  ASSERT_EQ(other.Run("echo new > " + Q(holder.folder + "/n.txt")), 0);
  EXPECT_EQ(holder.Stop(), 0) << holder.errors;
  EXPECT_NE(holder.output.find("saved " + archive), std::string::npos) << holder.output << holder.errors;
  EXPECT_EQ(Names(archive), "a.txt b.txt n.txt ");
  // The hold went with its drive.
  Mount after;
  ASSERT_TRUE(after.Start({work_ + "/link.quz", "--letter", "S"})) << after.errors;
  EXPECT_EQ(Sh("echo later > " + Q(after.folder + "/l.txt")), 0);
  EXPECT_EQ(after.Stop(), 0) << after.errors;
  EXPECT_EQ(Names(archive), "a.txt b.txt l.txt n.txt ");
}

// jx7z without --module (through the 7-Zip library) writes a new archive over the old one: over
// an archive a drive holds it is refused with the drive named, and so is a set whose part a drive
// holds; the archive and the part stay as they were, nothing is left beside them. Once the drive
// is gone the same command writes. u, d and rn are the module's commands only: here they write
// nothing either.
TEST_F(ArchiveHold, Jx7zWithoutTheModuleWritesNothingADriveHolds) {
  // A Quz named as a set's first part or as a plain volume is still one archive a drive holds.
  ASSERT_EQ(Sh("cd " + Q(work_) + " && cp q.quz v.part1.quz && cp q.quz w.001 && cp q.quz src/q.quz"), 0);
  const std::string jx7z = "cd " + Q(work_) + " && " + Q(Tool("jx7z"));
  struct Row {
    const char* label;
    const char* held;
    std::string command;
    bool writer;  // a command of the plain path, which writes once the drive is gone
  } rows[] = {
      {"a quz", "q.quz", jx7z + " a -tquz q.quz src/b.txt", true},
      {"a zip over a quz", "q.quz", jx7z + " a -tzip q.quz src/b.txt", true},
      {"a quz parts", "v.part1.quz", jx7z + " a -tquz v.quz -v 1k src/b.txt", true},
      {"a volumes", "w.001", jx7z + " a -t7z w -v 1k src/b.txt", true},
      {"module a", "q.quz", jx7z + " --module a -tquz q.quz src/b.txt", true},
      {"u", "q.quz", jx7z + " u q.quz src/b.txt", false},
      {"d", "q.quz", jx7z + " d q.quz a.txt", false},
      {"rn", "q.quz", jx7z + " rn q.quz a.txt c.txt", false},
  };
  const std::string files = "ls " + Q(work_) + " | tr '\\n' ' '";
  const std::string listed = ShOut(files);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string held = work_ + "/" + row.held;
    const std::string before = Sum(held);
    {
      Mount holder;
      ASSERT_TRUE(holder.Start({held, "--letter", "H"})) << holder.errors;
      const std::string said = ShOut(row.command + " 2>&1; echo \"exit $?\"");
      if (row.writer) EXPECT_NE(said.find(std::string(row.held) + ": it is mapped as drive H:"), std::string::npos) << said;
      EXPECT_EQ(said.find("exit 0"), std::string::npos) << said;
      EXPECT_EQ(Sum(held), before);
      EXPECT_EQ(ShOut(files), listed);
      EXPECT_EQ(holder.Stop(), 0) << holder.errors;
    }
    EXPECT_EQ(Sum(held), before);
    if (!row.writer) continue;
    const std::string said = ShOut(row.command + " 2>&1; echo \"exit $?\"");
    EXPECT_NE(said.find("exit 0"), std::string::npos) << said;
    EXPECT_NE(Sum(held), before);
    ASSERT_EQ(Sh("cd " + Q(work_) + " && cp src/q.quz " + Q(row.held) + " && rm -f w.002 v.part2.quz"), 0);
  }
}

// A drive mapped read-only writes nothing back: it holds nothing, and a writable drive of the same
// archive in another session mounts beside it and saves its change.
TEST_F(ArchiveHold, AReadOnlyDriveHoldsNothing) {
  Session other(/*nobody*/ false);
  ASSERT_TRUE(other.ok());
  const std::string archive = work_ + "/q.quz";
  Mount reader;
  ASSERT_TRUE(other.Start(reader, {archive, "--read-only", "--letter", "R"})) << reader.errors;
  Mount writer;
  ASSERT_TRUE(writer.Start({archive, "--letter", "W"})) << writer.errors;
  ASSERT_EQ(Sh("echo w > " + Q(writer.folder + "/w.txt")), 0);
  EXPECT_EQ(reader.Stop(), 0) << reader.errors;
  EXPECT_EQ(writer.Stop(), 0) << writer.errors;
  EXPECT_EQ(Names(archive), "a.txt b.txt w.txt ");
}

// An archive the person may not write mounts as a read-only drive, said at once with why: its
// files read, nothing can be written, the archive stays as it was and nothing is kept.
TEST_F(ArchiveHold, AnArchiveThePersonMayNotWriteMakesAReadOnlyDrive) {
  struct Row {
    const char* label;
    bool rootOnly;
    bool asNobody;    // mounted by "nobody", the archive root's
    bool readOnlyFs;  // on a file system mounted read-only
  } rows[] = {
      {"mode 0444", false, false, false},
      {"another user's", true, true, false},
      {"on a read-only file system", true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.rootOnly && geteuid() != 0) continue;
    Session session(row.asNobody);
    ASSERT_TRUE(session.ok());
    std::string folder = work_;
    ReadOnlyFs readOnlyFs;
    if (row.readOnlyFs) {
      folder = work_ + "/ro";
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(mount("jxhold", folder.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
      readOnlyFs.at = folder;
      ASSERT_EQ(Sh("cp " + Q(work_ + "/q.quz") + " " + Q(folder + "/q.quz")), 0);
      ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    } else if (!row.asNobody) {
      ASSERT_EQ(chmod((folder + "/q.quz").c_str(), 0444), 0);
    }
    const std::string archive = folder + "/q.quz";
    const std::string before = Sum(archive);
    {
      Mount m;
      ASSERT_TRUE(session.Start(m, {archive, "--letter", "P"})) << m.errors;
      EXPECT_TRUE(m.WaitError("jxmount: P: " + archive + " cannot be written (")) << m.errors;
      EXPECT_TRUE(m.WaitError("): the drive is read-only\n")) << m.errors;
      EXPECT_EQ(session.Out("cat " + Q(m.folder + "/a.txt")), "hello\n");
      EXPECT_NE(session.Run("echo x > " + Q(m.folder + "/x.txt") + " 2>/dev/null"), 0);
      EXPECT_NE(session.Run("echo x >> " + Q(m.folder + "/a.txt") + " 2>/dev/null"), 0);
      EXPECT_EQ(m.Stop(), 0) << m.errors;
      EXPECT_EQ(m.output.find("saved"), std::string::npos) << m.output;
    }
    EXPECT_EQ(Sum(archive), before);
    EXPECT_FALSE(Exists(session.KeptDir()));
    chmod((work_ + "/q.quz").c_str(), 0644);
  }
}

// Shown inside a folder, whose media the archives of one host drive share and which stays
// writable, a change to an archive the person may not write is kept where a failed save's is,
// said at the mount and at the end, and the exit says the archive did not take it.
TEST_F(ArchiveHold, AFolderMountKeepsTheChangesOfAnArchiveThatCannotTakeThem) {
  Session session(/*nobody*/ false);
  ASSERT_TRUE(session.ok());
  const std::string archive = work_ + "/q.quz", shown = work_ + "/shown";
  ASSERT_EQ(mkdir(shown.c_str(), 0755), 0);
  ASSERT_EQ(chmod(archive.c_str(), 0444), 0);
  const std::string before = Sum(archive);
  Mount m;
  ASSERT_TRUE(session.Start(m, {archive, "--folder", shown})) << m.errors;
  EXPECT_TRUE(m.WaitError(archive + " cannot be written (")) << m.errors;
  ASSERT_EQ(Sh("echo kept > " + Q(shown + "/k.txt")), 0);
  EXPECT_EQ(m.Stop(), 1) << m.errors;
  EXPECT_TRUE(m.WaitError("the changes are kept in " + session.KeptDir() + "/")) << m.errors;
  EXPECT_NE(m.output.find("not saved: the archive cannot be written back"), std::string::npos) << m.output;
  EXPECT_EQ(Sum(archive), before);
  const std::string kept = ShOut("ls " + Q(session.KeptDir()) + "/*.quz | head -1 | tr -d '\\n'");
  ASSERT_FALSE(kept.empty()) << ShOut("ls -la " + Q(session.KeptDir()));
  EXPECT_EQ(Names(kept), "a.txt b.txt k.txt ");
}

}  // namespace
