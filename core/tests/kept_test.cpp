// The saves kept for a later start: records, leftovers of ended processes, and putting a kept
// archive in place or beside an archive that changed since.
#include <kept.h>

#include <jxtest.h>

#include <win/error.h>
#include <win/process.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace jxkept;

std::string KeptDir() { return std::string(getenv("XDG_DATA_HOME")) + "/Jextor Driver/Kept"; }

// The Windows form of a native absolute path.
std::u16string Win(const std::string& native) {
  std::string w = "Z:" + native;
  for (auto& c : w)
    if (c == '/') c = '\\';
  return win::Utf8ToUtf16(w);
}

std::string Native(const std::u16string& windows) {
  std::string n = win::Utf16ToUtf8(windows).substr(2);
  for (auto& c : n)
    if (c == '\\') c = '/';
  return n;
}

// A pid no process has: a child that has ended and been reaped.
pid_t EndedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    std::filesystem::remove_all(KeptDir(), ignored);
    dir_ = jxtest::MakeTempDir("kept");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(KeptDir(), ignored);
  }
  // A complete kept save of archive holding text.
  KeptSave Keep(const std::string& archive, const std::string& text) {
    const std::u16string part = NewKeptPath();
    EXPECT_FALSE(part.empty());
    EXPECT_TRUE(jxtest::WriteFile(Native(part), text));
    KeptSave save;
    EXPECT_TRUE(CommitKept(part, Win(archive), u"There is not enough space on the disk.", &save));
    return save;
  }
  std::string dir_;
};

TEST_F(KeptTest, AKeptSaveIsListedWithItsRecordUntilDiscarded) {
  const std::string archive = dir_ + "/a.quz";
  ASSERT_TRUE(jxtest::WriteFile(archive, "old"));
  const KeptSave made = Keep(archive, "new");
  EXPECT_EQ(jxtest::ReadFile(Native(made.kept)), "new");
  // Theirs alone to read.
  struct stat st {};
  ASSERT_EQ(stat(KeptDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto listed = ListKept();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].archive, Win(archive));
  EXPECT_EQ(listed[0].kept, made.kept);
  EXPECT_EQ(listed[0].why, u"There is not enough space on the disk.");
  EXPECT_FALSE(listed[0].identity.empty());
  EXPECT_NE(listed[0].when.find(u" UTC"), std::u16string::npos);
  EXPECT_TRUE(ArchiveUnchanged(listed[0]));
  Discard(listed[0]);
  EXPECT_TRUE(ListKept().empty());
  EXPECT_TRUE(std::filesystem::is_empty(KeptDir()));
}

// What an ended process left unfinished goes; what a running one is making stays.
TEST_F(KeptTest, LeftoversOfEndedProcessesGoAndThoseOfRunningOnesStay) {
  ASSERT_FALSE(KeptFolder().empty());
  const std::string ended = std::to_string(EndedPid()), running = std::to_string(getpid());
  struct Row {
    std::string name;
    bool stays;
  } rows[] = {
      {"20260101T000000Z-" + ended + "-0.quz.part", false},    // an archive half made
      {"20260101T000000Z-" + ended + "-1.ini.part", false},    // a record half written
      {"20260101T000000Z-" + ended + "-2.ini", false},         // a record whose archive never got its name
      {"20260101T000000Z-" + running + "-3.quz.part", true},   // being made now
      {"20260101T000000Z-" + running + "-4.ini", true},        // its archive gets its name next
      {"notes.txt", true},                                     // not ours
  };
  for (const Row& row : rows) ASSERT_TRUE(jxtest::WriteFile(KeptDir() + "/" + row.name, "x"));
  EXPECT_TRUE(ListKept().empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::filesystem::exists(KeptDir() + "/" + row.name), row.stays);
  }
}

// Yes at the next start: in place where the archive is as it was (also still gone), beside it
// where it changed since, is in use or cannot be replaced; a folder that is gone keeps it kept.
TEST_F(KeptTest, PutInPlaceReplacesOnlyTheArchiveTheChangesWereMadeOn) {
  enum What { kUnchanged, kGone, kChanged, kInUse, kReadOnly, kFolderGone };
  struct Row {
    const char* label;
    What what;
    bool placed;       // put in the archive's place
    bool besideIt;     // put beside it
  } rows[] = {
      {"unchanged", kUnchanged, true, false}, {"still gone", kGone, true, false},
      {"changed since", kChanged, false, true}, {"in use", kInUse, false, true},
      {"read-only", kReadOnly, false, true},    {"folder gone", kFolderGone, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = dir_ + "/" + row.label, archive = folder + "/a.quz";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    if (row.what != kGone) {
      ASSERT_TRUE(jxtest::WriteFile(archive, "old"));
      ASSERT_EQ(chmod(archive.c_str(), row.what == kReadOnly ? 0555 : 0750), 0);
    }
    const KeptSave save = Keep(archive, "new");
    if (row.what == kChanged) ASSERT_TRUE(jxtest::WriteFile(archive, "changed"));
    if (row.what == kFolderGone) std::filesystem::remove_all(folder);
    std::u16string beside;
    win::DWORD error = 0;
    const bool ok = PutInPlace(save, row.what != kInUse, &beside, &error);
    EXPECT_EQ(ok, row.placed || row.besideIt) << error;
    if (row.placed) {
      EXPECT_TRUE(beside.empty());
      EXPECT_EQ(jxtest::ReadFile(archive), "new");
      struct stat st {};
      ASSERT_EQ(stat(archive.c_str(), &st), 0);
      if (row.what == kUnchanged) EXPECT_EQ(st.st_mode & 0777, 0750u);  // the archive's own bits
    } else if (row.besideIt) {
      EXPECT_EQ(beside, Win(folder + "/a.kept.quz"));
      EXPECT_EQ(jxtest::ReadFile(folder + "/a.kept.quz"), "new");
      EXPECT_EQ(jxtest::ReadFile(archive), row.what == kChanged ? "changed" : "old");
    } else {
      EXPECT_EQ(error, static_cast<win::DWORD>(win::ERROR_PATH_NOT_FOUND));
      EXPECT_EQ(jxtest::ReadFile(Native(save.kept)), "new");
    }
    // Placed: the record goes with it; not placed: it is offered again.
    EXPECT_EQ(ListKept().size(), ok ? 0u : 1u);
    if (!ok) Discard(save);
    if (row.what == kReadOnly) chmod(archive.c_str(), 0644);
  }
}

// A name taken beside the archive is never replaced: the next free one is used.
TEST_F(KeptTest, BesideTheArchiveANameTakenIsSkipped) {
  const std::string archive = dir_ + "/b.quz";
  ASSERT_TRUE(jxtest::WriteFile(archive, "old"));
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/b.kept.quz", "mine"));
  const KeptSave save = Keep(archive, "new");
  ASSERT_TRUE(jxtest::WriteFile(archive, "changed"));
  std::u16string beside;
  win::DWORD error = 0;
  ASSERT_TRUE(PutInPlace(save, true, &beside, &error));
  EXPECT_EQ(beside, Win(dir_ + "/b.kept1.quz"));
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/b.kept.quz"), "mine");
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/b.kept1.quz"), "new");
}

}  // namespace
