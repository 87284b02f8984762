// The hold of a drive on the archive it writes back: one holder, found through any path to the
// file, named by its drive's letter, ended by closing the hold.
#include <win/error.h>
#include <win/file.h>
#include <win/hold.h>

#include "file_test_support.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace win;
using filetest::W;

namespace {

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("hold");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/q.quz";
    ASSERT_TRUE(jxtest::WriteFile(path_, "archive"));
    ASSERT_EQ(symlink("q.quz", (dir_ + "/link.quz").c_str()), 0);
  }
  std::string dir_, path_;
};

TEST_F(HoldTest, OneHolderFoundThroughEveryPathAndNamedByItsDrive) {
  WCHAR letter = u'?';
  EXPECT_FALSE(FileHeldForWriteBack(W(path_).c_str(), &letter));
  EXPECT_EQ(letter, 0);
  HANDLE hold = HoldFileForWriteBack(W(path_).c_str());
  ASSERT_NE(hold, INVALID_HANDLE_VALUE) << GetLastError();
  // The holder's own open is no other.
  HANDLE named = NameDriveOfHeldFile(W(dir_ + "/link.quz").c_str(), u'h');
  ASSERT_NE(named, INVALID_HANDLE_VALUE) << GetLastError();
  const struct {
    const char* label;
    std::string path;
  } spellings[] = {{"the file", path_}, {"a link", dir_ + "/link.quz"}, {"another spelling", dir_ + "/./q.quz"}};
  for (const auto& s : spellings) {
    SCOPED_TRACE(s.label);
    letter = 0;
    EXPECT_TRUE(FileHeldForWriteBack(W(s.path).c_str(), &letter));
    EXPECT_EQ(letter, u'H');
    SetLastError(0xdeadbeef);
    EXPECT_EQ(HoldFileForWriteBack(W(s.path).c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Deletes meet it (deleting a link deletes the link); readers, also those that deny writing
    // (the drive's own reader), do not.
    if (std::string(s.label) != "a link") EXPECT_FALSE(DeleteFileW(W(s.path).c_str()));
    HANDLE reader = CreateFileW(W(s.path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
  }
  CloseHandle(hold);
  // A drive that is named but holds nothing (a ZIP's) is still found by its letter.
  letter = 0;
  EXPECT_FALSE(FileHeldForWriteBack(W(path_).c_str(), &letter));
  EXPECT_EQ(letter, u'H');
  CloseHandle(named);
  EXPECT_FALSE(FileHeldForWriteBack(W(path_).c_str(), &letter));
  EXPECT_EQ(letter, 0);
  hold = HoldFileForWriteBack(W(path_).c_str());
  EXPECT_NE(hold, INVALID_HANDLE_VALUE);
  CloseHandle(hold);
}

// A file the user may not write is not held: why is the last error.
TEST_F(HoldTest, AReadOnlyFileIsRefusedWithAccessDenied) {
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(HoldFileForWriteBack(W(path_).c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(FileHeldForWriteBack(W(path_).c_str(), nullptr));
}

}  // namespace
