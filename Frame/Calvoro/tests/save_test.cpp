// End to end: unmounting a changed Quz archive never loses a change. A refused removal keeps the
// drive whole and writable, a save that fails keeps the drive with every change and says why, a
// save kept under another name says that name. A script answers the questions; its log shows what was said.
#include "instance.h"

#include <win/handle.h>
#include <win/profile.h>
#include <win/string.h>
#include <win/sync.h>

#include <filesystem>

namespace {

using namespace calvorotest;

class CalvoroSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("w");
    jx7z_ = jxtest::DistDir() + "/tools/jx7z";
    ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir -p src/d && echo hello > src/a.txt && head -c 70000 /dev/urandom > src/d/r.bin"
                      " && cd src && '" + jx7z_ + "' --module a -tquz ../q.quz a.txt d >/dev/null && 7z a -tzip ../f.zip a.txt >/dev/null")
                         .c_str()),
              0);
    log_ = dir_ + "/ui.log";
    ClearKept();
  }
  void TearDown() override {
    if (first_) run(dir_, "-unmountall");
    first_.reset();
    ClearKept();
  }
  // Where an end of a session keeps what it could not save; a test leaves none for the next.
  static std::string KeptDir() { return std::string(getenv("XDG_DATA_HOME")) + "/Jextor Driver/Kept"; }
  static void ClearKept() {
    std::error_code ignored;
    std::filesystem::remove_all(KeptDir(), ignored);
  }
  // The kept saves' files, sorted by name, one per line.
  static std::string KeptFiles() { return sh("ls '" + KeptDir() + "' 2>/dev/null"); }
  // A changed drive of a copy of q.quz at archive, whose file is removed before the end of the
  // session: what the program said (a failed step fails the test).
  void EndSessionWithTheArchiveGone(const std::string& archive, std::string* said) {
    ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + archive + "'").c_str()), 0);
    Start("");
    ASSERT_TRUE(Mount(archive, 'Q')) << Errors();
    ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
    ASSERT_EQ(unlink(archive.c_str()), 0);
    ASSERT_EQ(kill(first_->pid(), SIGTERM), 0);
    ASSERT_TRUE(first_->Ended()) << Errors();
    *said = Errors();
    // Ended as a program ends, every exit handler run.
    EXPECT_EQ(first_->HowEnded(), "exit 0") << *said;
    first_.reset();
    EXPECT_FALSE(exists(drive('Q') + "/a.txt")) << *said;
  }
  static std::string KeptArchive() { return sh("ls '" + KeptDir() + "'/*.quz 2>/dev/null | head -1 | tr -d '\\n'"); }
  // The first instance, answering its boxes by the script's lines in turn.
  void Start(const std::string& script) {
    first_ = StartScripted(dir_, script, log_);
    ASSERT_TRUE(first_->Ready());
  }
  std::string Log() const { return jxtest::ReadFile(log_); }
  bool Logged(const std::string& text) {
    return wait_long([&] { return Log().find(text) != std::string::npos; });
  }
  std::string Errors() const { return first_ ? first_->Errors() + Log() : Log(); }
  // The names an independent reader finds in the archive.
  std::string Dump(const std::string& archive) { return sh("python3 '" JX_QUZ_VERIFY "' dump '" + archive + "'"); }
  // An unmount takes the archive out of its drive (its files go) before the save that follows puts
  // the archive in place: a look at the archive waits for the save.
  bool SavedWith(const std::string& archive, const std::string& name) {
    return wait_long([&] { return Dump(archive).find(name) != std::string::npos; });
  }
  bool Mount(const std::string& archive, char letter) {
    EXPECT_EQ(run(dir_, "-m '" + archive + "' -drv:" + std::string(1, letter) + " -noopendisk"), 0);
    return wait_long([&] { return exists(drive(letter) + "/a.txt"); });
  }
  static bool Write(const std::string& path, const std::string& text) {
    return system(("printf '" + text + "' > '" + path + "'").c_str()) == 0;
  }
  std::string dir_, jx7z_, log_;
  std::unique_ptr<FirstInstance> first_;
};

// Save: Yes while a file of the drive is open: the removal is refused and said so (a file is
// open), no forced unmount is offered, nothing is written, the drive stays writable, and the next
// unmount asks again and saves the changes made before and after.
TEST_F(CalvoroSaveTest, RefusedRemovalKeepsTheDriveWritableAndTheNextUnmountSavesAll) {
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz'").c_str()), 0);
  Start("box 6\nbox 1\nbox 6\n");
  ASSERT_TRUE(Mount(dir_ + "/q.quz", 'Q')) << Errors();
  ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
  FILE* open = fopen((drive('Q') + "/a.txt").c_str(), "r");
  ASSERT_TRUE(open);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  const std::string refused = "box Remove " + dir_ + "/q.quz failed!  A file of the drive is open. Close it, then unmap the drive again. -> 1";
  bool told = Logged(refused);
  // The drive takes a new file while the first is still open, and again after it is closed.
  bool wrote = Write(drive('Q') + "/two.txt", "two\\n");
  fclose(open);
  ASSERT_TRUE(told) << Errors();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(Write(drive('Q') + "/three.txt", "three\\n"));
  EXPECT_EQ(sh("cat '" + drive('Q') + "/one.txt' '" + drive('Q') + "/two.txt' '" + drive('Q') + "/a.txt'"), "one\ntwo\nhello\n");
  EXPECT_EQ(sh("cmp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz' && echo same"), "same\n");
  EXPECT_EQ(Log().find("forcibly"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Z:\\"), std::string::npos) << Log();
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << Errors();
  // Asked twice: once for each unmount.
  const std::string question = "box q.quz is modified, would you like to save the modification? -> 6";
  EXPECT_NE(Log().find(question), Log().rfind(question)) << Log();
  std::string dump = Dump(dir_ + "/q.quz");
  for (const char* name : {"one.txt", "two.txt", "three.txt", "r.bin"}) EXPECT_NE(dump.find(name), std::string::npos) << name << dump << Errors();
}

// A full disk: the save fails, the drive stays with every change, the message says why (the
// system's text), and no temporary file is left. With room again the next unmount saves it all.
TEST_F(CalvoroSaveTest, FailedSaveOnAFullDiskKeepsTheDriveAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  std::string small = dir_ + "/small";
  SmallDisk disk(small, "size=512k");
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + small + "/full.quz' && cp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz'").c_str()), 0);
  disk.Fill();
  Start("box 6\nbox 1\nbox 6\n");
  ASSERT_TRUE(Mount(small + "/full.quz", 'Q')) << Errors();
  ASSERT_EQ(system(("head -c 200000 /dev/urandom > '" + drive('Q') + "/big.bin' && cp '" + drive('Q') + "/big.bin' '" + dir_ + "/big.bin'").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(Logged("box Save full.quz modification failed. There is not enough space on the disk.")) << Errors();
  EXPECT_TRUE(Logged("The drive stays mapped with every modification")) << Errors();
  EXPECT_TRUE(exists(drive('Q')));
  EXPECT_EQ(sh("cmp '" + drive('Q') + "/big.bin' '" + dir_ + "/big.bin' && echo same"), "same\n") << Errors() << sh("ls -laR '" + drive('Q') + "'");
  EXPECT_EQ(sh("cmp '" + small + "/full.quz' '" + dir_ + "/before.quz' && echo same"), "same\n");
  EXPECT_EQ(sh("ls '" + small + "'"), "fill\nfull.quz\n");
  EXPECT_TRUE(Write(drive('Q') + "/after.txt", "after\\n"));
  ASSERT_EQ(unlink((small + "/fill").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << Errors();
  std::string dump = Dump(small + "/full.quz");
  for (const char* name : {"big.bin", "after.txt", "r.bin"}) EXPECT_NE(dump.find(name), std::string::npos) << name << dump << Errors();
}

// A program that keeps looking at the drive (a file manager asks for the free space all the
// time) holds a handle for a moment each time: that is no open file, and the drive still saves
// and unmaps at the first request.
TEST_F(CalvoroSaveTest, ADriveAProgramKeepsLookingAtStillSavesAndUnmaps) {
  Start("box 6\n");
  ASSERT_TRUE(Mount(dir_ + "/q.quz", 'Q')) << Errors();
  ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
  struct Looker {
    pid_t pid = -1;
    ~Looker() {
      if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
  } looker;
  looker.pid = fork();
  if (looker.pid == 0) {
    const std::string root = drive('Q');
    execlp("python3", "python3", "-c",
           "import os, sys\n"
           "while True:\n"
           "    try:\n"
           "        os.statvfs(sys.argv[1])\n"
           "    except OSError:\n"
           "        pass\n",
           root.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(looker.pid, 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); })) << Errors();
  EXPECT_EQ(Log().find("occupied"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("is open"), std::string::npos) << Log();
  EXPECT_TRUE(SavedWith(dir_ + "/q.quz", "one.txt")) << Errors();
}

// The archive cannot be replaced (immutable): the save goes beside it and the message names
// where, as a native path.
TEST_F(CalvoroSaveTest, SaveKeptUnderAnotherNameSaysThatName) {
  Start("box 6\nbox 1\n");
  ASSERT_TRUE(Mount(dir_ + "/q.quz", 'Q')) << Errors();
  // Made immutable once mounted: the archive was writable when it was opened.
  if (sh("chattr +i '" + dir_ + "/q.quz' && echo ok") != "ok\n") GTEST_SKIP() << "no immutable files here";
  struct Mutable {
    std::string path;
    ~Mutable() { sh("chattr -i '" + path + "'"); }
  } restore{dir_ + "/q.quz"};
  ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(Logged("box The modification of " + dir_ + "/q.quz was saved as " + dir_ + "/q.new.quz")) << Errors();
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << Errors();
  EXPECT_NE(Dump(dir_ + "/q.new.quz").find("one.txt"), std::string::npos);
}

// The end of a session (SIGTERM, SIGHUP, SIGINT) asks nobody: every changed Quz of every drive is
// saved before the program ends, and the drives are gone.
TEST_F(CalvoroSaveTest, SessionEndSavesEveryChangedArchive) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string one = dir_ + "/one-" + std::to_string(signal) + ".quz", two = dir_ + "/two-" + std::to_string(signal) + ".quz";
    ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + one + "' && cp '" + dir_ + "/q.quz' '" + two + "'").c_str()), 0);
    Start("");
    ASSERT_TRUE(Mount(one, 'Q')) << Errors();
    ASSERT_TRUE(Mount(two, 'R')) << Errors();
    ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
    ASSERT_TRUE(Write(drive('R') + "/d/two.txt", "two\\n"));
    ASSERT_EQ(kill(first_->pid(), signal), 0);
    ASSERT_TRUE(first_->Ended()) << Errors();
    const std::string errors = Errors();
    // Ended as a program ends, every exit handler run: one that died on the way left drives behind.
    EXPECT_EQ(first_->HowEnded(), "exit 0") << errors;
    first_.reset();
    EXPECT_FALSE(exists(drive('Q') + "/a.txt")) << errors;
    EXPECT_FALSE(exists(drive('R') + "/a.txt")) << errors;
    std::string dumpOne = Dump(one), dumpTwo = Dump(two);
    EXPECT_NE(dumpOne.find("one.txt"), std::string::npos) << dumpOne << errors;
    EXPECT_NE(dumpOne.find("r.bin"), std::string::npos) << dumpOne;
    EXPECT_NE(dumpTwo.find("two.txt"), std::string::npos) << dumpTwo << errors;
    EXPECT_EQ(sh("ls '" + dir_ + "' | grep -c tmp"), "0\n");
  }
}

// Where every exit keeps the drives for the next start, the end of the session keeps them too:
// their changes are saved, and the next start mounts them again.
TEST_F(CalvoroSaveTest, SessionEndKeepsTheDrivesWhereEveryExitKeepsThem) {
  const std::string folder = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver", ini = folder + "/Plug.ini";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  struct Restore {
    std::string path, text;
    bool had;
    ~Restore() {
      if (had) jxtest::WriteFile(path, text);
      else unlink(path.c_str());
    }
  } restore{ini, jxtest::ReadFile(ini), exists(ini)};
  ASSERT_TRUE(win::WritePrivateProfileStringW(u"Calvoro", u"HowToNonUnmount", u"0", win::Utf8ToUtf16(win_path(ini)).c_str()));
  Start("");
  ASSERT_TRUE(Mount(dir_ + "/q.quz", 'Q')) << Errors();
  ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
  ASSERT_EQ(kill(first_->pid(), SIGTERM), 0);
  ASSERT_TRUE(first_->Ended()) << Errors();
  EXPECT_EQ(first_->HowEnded(), "exit 0") << Errors();
  first_.reset();
  EXPECT_NE(Dump(dir_ + "/q.quz").find("one.txt"), std::string::npos);
  const std::string settings = sh("ls '" + folder + "'; cat '" + ini + "'");
  Start("");
  EXPECT_TRUE(wait_long([] { return exists(drive('Q') + "/one.txt"); })) << Errors() << settings;
  EXPECT_EQ(run(dir_, "-unmountall"), 0);
  EXPECT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); })) << Errors();
}

// The end of a session that cannot save a changed Quz (here its archive was removed meanwhile)
// keeps the whole new archive for the next start and says where; that start offers it: Yes puts
// it in place, No discards it, Cancel keeps it for a later start, as does a start where nobody can
// be asked. An archive that changed since is never overwritten: the changes go beside it.
TEST_F(CalvoroSaveTest, SessionEndKeepsWhatItCannotSaveAndOffersItNextStart) {
  struct Row {
    const char* label;
    const char* script;  // the answers at the next start
    bool restored;       // the old archive is back before the next start
  } rows[] = {
      {"yes", "box 6\n", false},
      {"no", "box 7\n", false},
      {"cancel", "box 2\n", false},
      {"changed since", "box 6\nbox 1\n", true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    ClearKept();
    const std::string name = "gone" + std::to_string(i), archive = dir_ + "/" + name + ".quz";
    std::string ended;
    ASSERT_NO_FATAL_FAILURE(EndSessionWithTheArchiveGone(archive, &ended));
    EXPECT_FALSE(exists(archive));
    // The record and the whole new archive, which an independent reader reads.
    const std::string kept = KeptArchive();
    ASSERT_FALSE(kept.empty()) << ended << KeptFiles();
    EXPECT_EQ(sh("ls '" + KeptDir() + "' | sed 's/.*\\.//'"), "ini\nquz\n");
    const std::string keptDump = Dump(kept);
    EXPECT_NE(keptDump.find("one.txt"), std::string::npos) << keptDump;
    EXPECT_NE(keptDump.find("r.bin"), std::string::npos) << keptDump;
    // Nobody to ask at the end: said on stderr, with where the changes are.
    EXPECT_NE(ended.find("Save " + name + ".quz modification failed."), std::string::npos) << ended;
    EXPECT_NE(ended.find("The modifications are kept in " + kept + ": the next start offers to put them in place."),
              std::string::npos)
        << ended;
    const std::string before = dir_ + "/before.quz";
    if (row.restored) ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + archive + "' && cp '" + archive + "' '" + before + "'").c_str()), 0);
    Start(row.script);
    const std::string offer = "box The modifications of " + archive + " could not be saved (";
    ASSERT_TRUE(Logged(offer)) << Errors();
    if (std::string(row.label) == "yes") {
      ASSERT_TRUE(wait_long([&] { return exists(archive) && KeptFiles().empty(); })) << Errors() << KeptFiles();
      const std::string dump = Dump(archive);
      EXPECT_NE(dump.find("one.txt"), std::string::npos) << dump;
      EXPECT_NE(dump.find("r.bin"), std::string::npos) << dump;
    } else if (std::string(row.label) == "no") {
      EXPECT_TRUE(wait_long([&] { return KeptFiles().empty(); })) << Errors() << KeptFiles();
      EXPECT_FALSE(exists(archive));
    } else if (std::string(row.label) == "cancel") {
      ASSERT_TRUE(Logged("Cancel: keep them for a later start. -> 2")) << Errors();
      first_.reset();
      EXPECT_EQ(sh("ls '" + KeptDir() + "' | sed 's/.*\\.//'"), "ini\nquz\n");
      // Offscreen with no script, nobody can be asked: kept again, and said so.
      first_ = std::make_unique<FirstInstance>(dir_);
      EXPECT_TRUE(wait_long([&] {
        return first_->Errors().find("nobody to ask: the modifications of " + archive + " stay kept in " + kept) != std::string::npos;
      })) << first_->Errors();
      first_.reset();
      EXPECT_EQ(KeptArchive(), kept);
      EXPECT_FALSE(exists(archive));
    } else {
      const std::string beside = dir_ + "/" + name + ".kept.quz";
      ASSERT_TRUE(Logged("box " + archive + " changed since its modifications were kept: they were saved beside it as " + beside + ". -> 1"))
          << Errors();
      EXPECT_EQ(sh("cmp '" + archive + "' '" + before + "' && echo same"), "same\n");
      EXPECT_NE(Dump(beside).find("one.txt"), std::string::npos);
      EXPECT_TRUE(KeptFiles().empty()) << KeptFiles();
    }
    first_.reset();
  }
}

// Where not even the kept folder can be made (a file is in its way), the end of the session says
// the changes are lost rather than leave it unsaid, and still ends as a program ends.
TEST_F(CalvoroSaveTest, SessionEndThatCanKeepNothingSaysTheChangesAreLost) {
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + KeptDir() + "')\" && echo in the way > '" + KeptDir() + "'").c_str()), 0);
  std::string ended;
  ASSERT_NO_FATAL_FAILURE(EndSessionWithTheArchiveGone(dir_ + "/lost.quz", &ended));
  EXPECT_NE(ended.find("Save lost.quz modification failed."), std::string::npos) << ended;
  EXPECT_NE(ended.find("The modifications could not be kept either: they are lost."), std::string::npos) << ended;
  EXPECT_EQ(jxtest::ReadFile(KeptDir()), "in the way\n");
}

// A full disk at the end of a session: the archive stays as it was, nothing is left beside it,
// and the changes are kept. While the disk is still full the next start cannot put them in place,
// says why and keeps them; once there is room, the start after puts them in place.
TEST_F(CalvoroSaveTest, SessionEndOnAFullDiskKeepsTheChangesUntilTheyCanBePutInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  const std::string small = dir_ + "/small", archive = small + "/full.quz";
  SmallDisk disk(small, "size=512k");
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + archive + "' && cp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz'").c_str()), 0);
  disk.Fill();
  Start("");
  ASSERT_TRUE(Mount(archive, 'Q')) << Errors();
  ASSERT_EQ(system(("head -c 200000 /dev/urandom > '" + drive('Q') + "/big.bin' && cp '" + drive('Q') + "/big.bin' '" + dir_ + "/big.bin'").c_str()), 0);
  ASSERT_EQ(kill(first_->pid(), SIGTERM), 0);
  ASSERT_TRUE(first_->Ended()) << Errors();
  const std::string ended = Errors();
  EXPECT_EQ(first_->HowEnded(), "exit 0") << ended;
  first_.reset();
  EXPECT_NE(ended.find("Save full.quz modification failed. There is not enough space on the disk."), std::string::npos) << ended;
  EXPECT_EQ(sh("cmp '" + archive + "' '" + dir_ + "/before.quz' && echo same"), "same\n");
  EXPECT_EQ(sh("ls '" + small + "'"), "fill\nfull.quz\n");
  const std::string kept = KeptArchive();
  ASSERT_FALSE(kept.empty()) << ended;
  EXPECT_NE(ended.find("The modifications are kept in " + kept), std::string::npos) << ended;
  // Still full: said, and kept.
  Start("box 6\nbox 1\n");
  ASSERT_TRUE(Logged("box The modifications of " + archive + " could not be put in place. There is not enough space on the disk. "
                     "They stay kept for a later start. -> 1"))
      << Errors();
  first_.reset();
  EXPECT_EQ(sh("cmp '" + archive + "' '" + dir_ + "/before.quz' && echo same"), "same\n");
  EXPECT_EQ(sh("ls '" + small + "'"), "fill\nfull.quz\n");
  EXPECT_EQ(KeptArchive(), kept);
  // Room again.
  ASSERT_EQ(unlink((small + "/fill").c_str()), 0);
  Start("box 6\n");
  ASSERT_TRUE(wait_long([&] { return KeptFiles().empty(); })) << Errors() << KeptFiles();
  EXPECT_EQ(sh("ls '" + small + "'"), "full.quz\n");
  ASSERT_EQ(system(("cd '" + dir_ + "' && rm -rf out && mkdir out && '" + jx7z_ + "' x '" + archive + "' -o out >/dev/null").c_str()), 0);
  EXPECT_EQ(sh("cmp '" + dir_ + "/out/big.bin' '" + dir_ + "/big.bin' && echo same"), "same\n");
  EXPECT_TRUE(exists(dir_ + "/out/d/r.bin"));
}

// Cancel on the "Writing back" window: nothing is written, the drive stays with every change and
// the message says so; the next unmount asks again and saves, and the tray's Exit then ends the
// program (a cancelled save used to block every later Exit).
TEST_F(CalvoroSaveTest, CancelledSaveKeepsTheDriveAndExitStillWorks) {
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz'").c_str()), 0);
  Start("box 6\n114 2\nbox 1\nbox 6\n");
  ASSERT_TRUE(Mount(dir_ + "/q.quz", 'Q')) << Errors();
  // Enough data that the save is still at work when its window shows.
  ASSERT_EQ(system(("head -c 24000000 /dev/urandom > '" + drive('Q') + "/big.bin' && echo small > '" + drive('Q') + "/small.txt'").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(Logged("box The save of q.quz was cancelled: the archive is unchanged.")) << Errors();
  EXPECT_NE(Log().find("The drive stays mapped with every modification"), std::string::npos) << Log();
  EXPECT_EQ(sh("cmp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz' && echo same"), "same\n");
  EXPECT_EQ(sh("cat '" + drive('Q') + "/small.txt'"), "small\n") << Errors();
  EXPECT_EQ(sh("ls '" + dir_ + "' | grep -c tmp"), "0\n");
  // The big file goes, so the next save is quick; the next unmount asks again and saves.
  ASSERT_EQ(unlink((drive('Q') + "/big.bin").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); }, 300)) << Errors();
  const std::string question = "box q.quz is modified, would you like to save the modification? -> 6";
  EXPECT_NE(Log().find(question), Log().rfind(question)) << Log();
  EXPECT_TRUE(SavedWith(dir_ + "/q.quz", "small.txt")) << Errors();
  ASSERT_TRUE(TrayCommand(kTrayExit));
  EXPECT_TRUE(first_->Ended()) << Errors() << Log();
  first_.reset();
}

// The end of the session while an unmount's "Writing back" runs: the save finishes, nothing is
// asked or told, and the program ends.
TEST_F(CalvoroSaveTest, SessionEndDuringASaveLetsItFinishAndEnds) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string name = "s" + std::to_string(signal) + ".quz", archive = dir_ + "/" + name;
    ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + archive + "'").c_str()), 0);
    Start("box 6\n");
    ASSERT_TRUE(Mount(archive, 'Q')) << Errors();
    // Enough data that the save is still at work when the signal comes.
    ASSERT_EQ(system(("head -c 60000000 /dev/urandom > '" + drive('Q') + "/big.bin' && echo small > '" + drive('Q') +
                      "/small.txt' && cp '" + drive('Q') + "/big.bin' '" + dir_ + "/big.bin'")
                         .c_str()),
              0);
    EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
    ASSERT_TRUE(wait_long([&] { return exists(archive + ".tmp0"); })) << Errors();
    ASSERT_EQ(kill(first_->pid(), signal), 0);
    ASSERT_TRUE(first_->Ended()) << Errors();
    const std::string errors = Errors();
    EXPECT_EQ(first_->HowEnded(), "exit 0") << errors;
    first_.reset();
    EXPECT_FALSE(exists(drive('Q') + "/a.txt")) << errors;
    // Asked once, by the unmount; no box after.
    const std::string question = "box " + name + " is modified, would you like to save the modification? -> 6";
    const std::string log = Log();
    ASSERT_NE(log.find(question), std::string::npos) << log;
    EXPECT_EQ(log.find("box ", log.find(question) + question.size()), std::string::npos) << log;
    EXPECT_EQ(errors.find("Save"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("forcibly"), std::string::npos) << errors;
    EXPECT_EQ(sh("ls '" + dir_ + "' | grep -c tmp"), "0\n");
    EXPECT_FALSE(exists(KeptDir())) << KeptFiles();
    ASSERT_EQ(system(("cd '" + dir_ + "' && rm -rf out && mkdir out && '" + jx7z_ + "' x '" + archive + "' -o out >/dev/null").c_str()), 0)
        << errors;
    EXPECT_EQ(sh("cmp '" + dir_ + "/out/big.bin' '" + dir_ + "/big.bin' && echo same"), "same\n");
    EXPECT_EQ(sh("cat '" + dir_ + "/out/small.txt'"), "small\n");
    EXPECT_TRUE(exists(dir_ + "/out/d/r.bin"));
  }
}

// JextorDriver started by a command line of its own, offscreen, in dir; its pid.
pid_t StartProgram(const std::string& dir, const std::vector<std::string>& args, const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    freopen(err.c_str(), "w", stderr);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<std::string> all = {jxtest::DistDir() + "/JextorDriver"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// A mount request where the mount service cannot start (here: another program asks it not to
// load) says so, and is never shown as browsing instead.
TEST_F(CalvoroSaveTest, AMountRequestWithoutTheMountServiceSaysSoAndNeverBrowses) {
  win::HANDLE refuse = win::CreateMutexW(nullptr, 0, u"{5A2AABB6-09C8-4cbd-89A4-D3A4BD71B8CA}");
  ASSERT_TRUE(refuse);
  setenv("JEXTOR_UI_LOG", log_.c_str(), 1);
  const std::string err = dir_ + "/alone.err";
  pid_t pid = StartProgram(dir_, {"-m", dir_ + "/q.quz", "-drv:Q", "-noopendisk"}, err);
  unsetenv("JEXTOR_UI_LOG");
  const bool told = wait_long([&] { return jxtest::ReadFile(err).find("q.quz cannot be mounted") != std::string::npos; });
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  win::CloseHandle(refuse);
  EXPECT_TRUE(told) << jxtest::ReadFile(err) << Log();
  EXPECT_NE(jxtest::ReadFile(err).find("JextorDriver: " + dir_ + "/q.quz cannot be mounted: the mount service did not start"), std::string::npos)
      << jxtest::ReadFile(err);
  EXPECT_EQ(Log().find("view Browser: " + dir_ + "/q.quz"), std::string::npos) << Log();
  EXPECT_FALSE(exists(drive('Q') + "/a.txt"));
}

// A user whose home cannot be made (nobody's /nonexistent) and who has no XDG folders: settings
// and the driver's files go to the runtime folder, so "-m" mounts, the drive takes a new file,
// and the end of the session saves it. Run as root, the program runs as "nobody".
TEST_F(CalvoroSaveTest, AUserWhoseHomeCannotBeWrittenMountsAndSaves) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  const bool asNobody = geteuid() == 0;
  std::string base = dir_;
  if (asNobody) {
    char name[] = "/tmp/jxuser-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    base = name;
  }
  struct Gone {
    std::string dir;
    bool owned;
    ~Gone() {
      // A program that had to be killed leaves its drive mounted: taken away before the folder goes.
      sh("fusermount3 -uz '" + dir + "/runtime/jextor/drives/H' 2>/dev/null");
      std::error_code ignored;
      if (owned) std::filesystem::remove_all(dir, ignored);
    }
  } gone{base, asNobody};
  const std::string runtime = base + "/runtime", quz = base + "/h.quz";
  ASSERT_EQ(system(("mkdir -p '" + runtime + "' && cp '" + dir_ + "/q.quz' '" + quz + "'").c_str()), 0);
  if (asNobody) ASSERT_EQ(system(("chown -R 65534:65534 '" + base + "' && chmod 755 '" + base + "'").c_str()), 0);
  const std::string user = asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
  const std::string env = user + "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u TMPDIR -u JEXTOR_UI_SCRIPT HOME=/nonexistent XDG_RUNTIME_DIR='" +
                          runtime + "' QT_QPA_PLATFORM=offscreen ";
  const std::string program = "'" + jxtest::DistDir() + "/JextorDriver'";
  const std::string folder = runtime + "/jextor/drives/H";
  // The first instance in the background, then the request handed over to it.
  const std::string script = "cd '" + base + "' && (" + env + program + " >/dev/null 2>first.err & echo $! > first.pid) && "
                             "for i in $(seq 600); do [ -e '" + runtime + "/jextor/objects/o-JextorDriver_ShareMem' ] && break; sleep 0.1; done; " +
                             env + "timeout 120 " + program + " -m '" + quz + "' -drv:H -noopendisk >/dev/null 2>second.err";
  sh(script);
  const pid_t first = static_cast<pid_t>(std::atoi(jxtest::ReadFile(base + "/first.pid").c_str()));
  ASSERT_GT(first, 0);
  // The user's FUSE mount is the user's alone: looked at as the user.
  const bool mounted = wait_long([&] { return sh(user + "test -e '" + folder + "/a.txt' && echo yes") == "yes\n"; });
  const std::string wrote = sh(user + "sh -c \"echo added > '" + folder + "/new.txt'\" && echo ok");
  kill(first, SIGTERM);
  const bool ended = wait_long([&] { return kill(first, 0) != 0; });
  const std::string errors = jxtest::ReadFile(base + "/first.err") + jxtest::ReadFile(base + "/second.err");
  if (!ended) kill(first, SIGKILL);
  ASSERT_TRUE(mounted) << errors << sh("ls -la '" + runtime + "/jextor'");
  EXPECT_EQ(wrote, "ok\n");
  EXPECT_TRUE(ended) << errors;
  EXPECT_NE(Dump(quz).find("new.txt"), std::string::npos) << errors;
  EXPECT_FALSE(exists("/nonexistent"));
}

// Cycles of three mount requests at once, a write and an unmount of everything, as a person's
// scripts run them: each request makes a frame that is released at once while other threads
// refresh the drive lists. The program stays up through every cycle and every write is saved.
TEST_F(CalvoroSaveTest, MountWriteUnmountAllCyclesKeepTheProgramUp) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && cp q.quz k.quz && cp q.quz l.quz").c_str()), 0);
  Start("*box 6\n");
  const std::string program = "'" + jxtest::DistDir() + "/JextorDriver'";
  constexpr int kCycles = 6;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    sh("cd '" + dir_ + "' && for a in 'k.quz K' 'l.quz L' 'f.zip M'; do set -- $a; timeout 120 " + program +
       " -m \"$1\" -drv:$2 -noopendisk >/dev/null 2>&1 & done; wait");
    ASSERT_TRUE(wait_long([] { return exists(drive('K') + "/a.txt") && exists(drive('L') + "/a.txt") && exists(drive('M') + "/a.txt"); }))
        << Errors();
    const std::string name = "/cycle" + std::to_string(cycle) + ".txt";
    ASSERT_TRUE(Write(drive('K') + name, "k\\n"));
    ASSERT_TRUE(Write(drive('L') + name, "l\\n"));
    EXPECT_EQ(run(dir_, "-unmountall"), 0);
    ASSERT_TRUE(wait_long([] { return !exists(drive('K') + "/a.txt") && !exists(drive('L') + "/a.txt") && !exists(drive('M') + "/a.txt"); },
                          300))
        << Errors();
    ASSERT_TRUE(first_->Alive()) << Errors();
  }
  const std::string k = Dump(dir_ + "/k.quz"), l = Dump(dir_ + "/l.quz");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const std::string name = "cycle" + std::to_string(cycle) + ".txt";
    EXPECT_NE(k.find(name), std::string::npos) << name << k;
    EXPECT_NE(l.find(name), std::string::npos) << name << l;
  }
}

// One program, one archive, two spellings: a map through a link of an archive that a drive may
// write back opens that drive instead of making a second writer, and the first drive's change is
// saved. (Other programs and sessions are refused by the archive's hold.)
TEST_F(CalvoroSaveTest, ASecondMapOfAHeldArchiveThroughALinkMakesNoSecondWriter) {
  ASSERT_EQ(symlink("q.quz", (dir_ + "/link.quz").c_str()), 0);
  Start("box 6\n");
  ASSERT_TRUE(Mount(dir_ + "/q.quz", 'Q')) << Errors();
  EXPECT_EQ(run(dir_, "-m '" + dir_ + "/link.quz' -drv:R -noopendisk"), 0);
  // Something that does not happen: a short pause, then still no second drive.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(exists(drive('R') + "/a.txt"));
  ASSERT_TRUE(Write(drive('Q') + "/one.txt", "one\\n"));
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); })) << Errors();
  EXPECT_TRUE(SavedWith(dir_ + "/q.quz", "one.txt")) << Errors();
}

// An archive the person may not write maps as a read-only drive, said at once; its unmap asks
// nothing, as nothing could change. Shown by a folder mount (whose media stays writable), its
// changes are kept at the end; the next start offers them and, as the archive itself cannot be
// replaced, puts them beside it as NAME.kept.quz.
TEST_F(CalvoroSaveTest, AnArchiveThePersonMayNotWriteLosesNothing) {
  const std::string archive = dir_ + "/ro.quz";
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + archive + "' && chmod 0444 '" + archive + "'").c_str()), 0);
  const std::string before = sh("sha256sum < '" + archive + "'");
  Start("*box 1\n");
  ASSERT_TRUE(Mount(archive, 'Q')) << Errors();
  EXPECT_TRUE(Logged("box " + archive + " cannot be written, so its drive is read-only")) << Errors();
  EXPECT_FALSE(Write(drive('Q') + "/x.txt", "x\\n"));
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); })) << Errors();
  EXPECT_EQ(Log().find("read only property"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("is modified"), std::string::npos) << Log();
  first_.reset();
  EXPECT_EQ(sh("sha256sum < '" + archive + "'"), before);
  EXPECT_TRUE(KeptArchive().empty()) << KeptFiles();

  const std::string shown = dir_ + "/shown";
  const std::string ended = sh("mkdir -p '" + shown + "' && cd '" + dir_ + "' && ('" + jxtest::DistDir() +
                               "/tools/jxmount' ro.quz --folder shown > mount.out 2> mount.err & pid=$!; n=0; "
                               "until grep -q 'mounted folder' mount.out || [ $n -ge 1200 ]; do sleep 0.1; n=$((n+1)); done; "
                               "echo kept > shown/k.txt; kill -TERM $pid; wait $pid; echo \"exit $?\"; cat mount.out mount.err)");
  EXPECT_NE(ended.find("exit 1"), std::string::npos) << ended;
  EXPECT_NE(ended.find("the changes are kept in"), std::string::npos) << ended;
  EXPECT_EQ(sh("sha256sum < '" + archive + "'"), before);
  ASSERT_FALSE(KeptArchive().empty()) << ended;
  Start("box 6\n*box 1\n");
  const std::string beside = dir_ + "/ro.kept.quz";
  ASSERT_TRUE(Logged("box " + archive + " could not be replaced: its modifications were saved beside it as " + beside + ". -> 1"))
      << Errors();
  EXPECT_NE(Dump(beside).find("k.txt"), std::string::npos) << Dump(beside);
  EXPECT_EQ(sh("sha256sum < '" + archive + "'"), before);
  EXPECT_TRUE(KeptFiles().empty()) << KeptFiles();
}

// An archive's name may take all 255 bytes a name has: its save makes its temporary names within
// them. A kept save goes back under the archive's very bytes, also those that are not UTF-8.
TEST_F(CalvoroSaveTest, NamesOfEveryLengthAndByteSaveAndComeBack) {
  Start("*box 6\n");
  for (size_t bytes : {249u, 252u, 255u}) {
    SCOPED_TRACE(bytes);
    const std::string archive = dir_ + "/" + std::string(bytes - 4, 'n') + ".quz";
    ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + archive + "'").c_str()), 0);
    ASSERT_TRUE(Mount(archive, 'Q')) << Errors();
    ASSERT_TRUE(Write(drive('Q') + "/long.txt", "long\\n"));
    EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
    ASSERT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); })) << Errors();
    EXPECT_TRUE(SavedWith(archive, "long.txt")) << Errors();
    ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << Errors();
    // Nothing of the save is left beside it.
    EXPECT_EQ(sh("cd '" + dir_ + "' && ls | grep -c '^nnnn'"), "1\n");
    unlink(archive.c_str());
  }
  EXPECT_EQ(Log().find("too long"), std::string::npos) << Log();
  first_.reset();

  const std::string archive = dir_ + "/n\xff.quz";
  std::string ended;
  ASSERT_NO_FATAL_FAILURE(EndSessionWithTheArchiveGone(archive, &ended));
  ASSERT_FALSE(KeptArchive().empty()) << ended;
  Start("box 6\n");
  ASSERT_TRUE(wait_long([&] { return exists(archive) && KeptFiles().empty(); })) << Errors() << KeptFiles();
  EXPECT_NE(Dump(archive).find("one.txt"), std::string::npos);
  EXPECT_FALSE(exists(dir_ + "/n\xc3\xbf.quz"));
}

}  // namespace
