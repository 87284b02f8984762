/*
 * Tests for FindFirstFileW, FindNextFileW and FindClose against a temporary folder. The folder
 * holds seven 7-byte files, including a hidden one and a non-ASCII one, plus a folder sub. Names
 * runs a whole search and returns every name in the order it was returned, so the expected vectors
 * fix that order: . and .. first, then names ordered ignoring case. It also reports the last error
 * after the first call and after the end. The fixture checks at TearDown that each test closed
 * every handle it opened.
 */
#include <win/error.h>
#include <win/file.h>
#include <win/string.h>

#include "file_test_support.h"
#include "win/handle_internal.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <vector>

using namespace win;
using filetest::W;

namespace {

class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The baseline is taken before any search handle is opened.
    handles_ = detail::open_handle_count();
    dir_ = jxtest::MakeTempDir("find");
    ASSERT_FALSE(dir_.empty());
    // Every file holds 1234567, so each listed size is 7. The non-ASCII name is written in UTF-8
    // and is the same name as kUnicode.
    for (const char* name : {"a.txt", "B.TXT", "README", "ab.txt", "abc.doc", "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.TXT",
                             ".hidden"})
      ASSERT_TRUE(jxtest::WriteFile(dir_ + "/" + name, "1234567"));
    // sub makes sure a folder appears in the listings.
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  }
  void TearDown() override { EXPECT_EQ(detail::open_handle_count(), handles_) << "handles leaked"; }

  // Every name the search returns, in order; the last error after the end in *endError.
  std::vector<std::u16string> Names(const std::u16string& pattern, DWORD* firstError, DWORD* endError = nullptr) {
    std::vector<std::u16string> out;
    WIN32_FIND_DATAW data;
    // The 0xcc fill makes any field the search does not write stand out.
    memset(&data, 0xcc, sizeof data);
    SetLastError(0xdeadbeef);
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    *firstError = GetLastError();
    // On failure, the empty vector is returned and endError is left untouched.
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      out.push_back(data.cFileName);
      // Each entry must leave the short name empty.
      EXPECT_EQ(data.cAlternateFileName[0], 0);
    } while (FindNextFileW(h, &data));
    // This is the last error after FindNextFileW returns false, which tests expect to be
    // ERROR_NO_MORE_FILES.
    if (endError) *endError = GetLastError();
    // The close is checked and keeps the handle count balanced.
    EXPECT_TRUE(FindClose(h));
    return out;
  }

  std::string dir_;
  size_t handles_ = 0;
};

// kUnicode is the UTF-16 form of the non-ASCII file made in SetUp.
const std::u16string kUnicode = u"\u00DCn\u00EFc\u00F6d\u00E9.TXT";

TEST_F(FindTest, WildcardsFollowWindowsRules) {
  // Each row lists the names in the exact order the search must return them, so a change of sort
  // order fails these rows.
  struct Row {
    const char* label;
    std::u16string mask;
    std::vector<std::u16string> names;
  } rows[] = {
      // everything
      {"star", u"*", {u".", u"..", u".hidden", u"a.txt", u"ab.txt", u"abc.doc", u"B.TXT", u"README", u"sub", kUnicode}},
      {"star dot star matches names without a dot too", u"*.*",
       {u".", u"..", u".hidden", u"a.txt", u"ab.txt", u"abc.doc", u"B.TXT", u"README", u"sub", kUnicode}},
      // extensions
      {"star dot: names without a dot", u"*.", {u".", u"..", u"README", u"sub"}},
      {"extension, exact case", u"*.txt", {u"a.txt", u"ab.txt"}},
      {"extension upper case", u"*.TXT", {u"B.TXT", kUnicode}},
      {"dot star after a name also matches the bare name", u"README.*", {u"README"}},
      {"hidden names are found", u"*.hidden", {u".hidden"}},
      // question marks
      {"question mark: one character", u"?.txt", {u"a.txt"}},
      {"question mark may match nothing before a dot", u"a?.txt", {u"a.txt", u"ab.txt"}},
      {"question marks at the end", u"su??", {u"sub"}},
      {"star prefix", u"a*", {u"a.txt", u"ab.txt", u"abc.doc"}},
      // no wildcards: that one name
      {"exact name", u"README", {u"README"}},
      {"exact folder name", u"sub", {u"sub"}},
      {"non-ASCII", kUnicode, {kUnicode}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    DWORD first = 0, end = 0;
    // Every row must keep the marker after the first call and end with ERROR_NO_MORE_FILES.
    EXPECT_EQ(Names(W(dir_) + u"\\" + row.mask, &first, &end), row.names);
    EXPECT_EQ(first, 0xdeadbeefu);
    EXPECT_EQ(end, ERROR_NO_MORE_FILES);
  }
}

TEST_F(FindTest, FindDataOfFilesAndFolders) {
  WIN32_FIND_DATAW data;
  memset(&data, 0xcc, sizeof data);
  // An exact name finds the folder itself rather than its contents.
  HANDLE h = FindFirstFileW((W(dir_) + u"\\sub").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The low half as on Windows; the Unix mode rides in the upper half.
  EXPECT_EQ(data.dwFileAttributes & 0xFFFF, FILE_ATTRIBUTE_DIRECTORY | 0x8000);
  // A folder reports size 0.
  EXPECT_EQ(data.nFileSizeLow, 0u);
  EXPECT_EQ(std::u16string(data.cFileName), u"sub");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FindNextFileW(h, &data));  // and it stays at the end
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  SetLastError(0xdeadbeef);
  // After the first close the handle is gone, so a second close fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  h = FindFirstFileW((W(dir_) + u"\\.hidden").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A leading dot yields the hidden attribute, together with archive.
  EXPECT_EQ(data.dwFileAttributes & 0x7FFF, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(data.nFileSizeLow, 7u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  WIN32_FILE_ATTRIBUTE_DATA attr;
  ASSERT_TRUE(GetFileAttributesExW((W(dir_) + u"\\.hidden").c_str(), GetFileExInfoStandard, &attr));
  // The write time matches what GetFileAttributesExW reports for the same file.
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, attr.ftLastWriteTime.dwLowDateTime);
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, attr.ftLastWriteTime.dwHighDateTime);
  EXPECT_TRUE(FindClose(h));
}

// Links and special files, asked for by name and listed: a link to a file reads as its target; a
// link to a folder and a dangling link are marked; a FIFO is marked as a device. Every time is
// that of the entry read (the creation time never earlier than 1601).
TEST_F(FindTest, LinksAndSpecialFilesAsNamedAndAsListed) {
  // The target holds 9 bytes, which the link to it must report as its size.
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/target.bin", "123456789"));
  ASSERT_EQ(symlink("target.bin", (dir_ + "/tofile").c_str()), 0);
  ASSERT_EQ(symlink("sub", (dir_ + "/tofolder").c_str()), 0);
  // The dangling link reports 4, the length of its target text none.
  ASSERT_EQ(symlink("none", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  struct Row {
    const char* name;
    DWORD attributes;  // the low half
    DWORD size;
  } rows[] = {
      {"tofile", FILE_ATTRIBUTE_ARCHIVE | 0x8000, 9},
      {"tofolder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | 0x8000, 0},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, 4},
      {"pipe", FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_NORMAL | 0x8000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::u16string name = Utf8ToUtf16(row.name);
    // Each name is looked up both as written and with a trailing *, so the exact lookup and the
    // listing both get checked.
    for (const std::u16string& pattern : {W(dir_) + u"\\" + name, W(dir_) + u"\\" + name + u"*"}) {
      SCOPED_TRACE(pattern.back() == u'*' ? "listed" : "named");
      WIN32_FIND_DATAW data;
      memset(&data, 0xcc, sizeof data);
      HANDLE h = FindFirstFileW(pattern.c_str(), &data);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
      EXPECT_EQ(std::u16string(data.cFileName), name);
      EXPECT_EQ(data.dwFileAttributes & 0xFFFF, row.attributes);
      EXPECT_EQ(data.nFileSizeLow, row.size);
      // The creation time must be written, not left as the 0xcc fill, and it must not be zero.
      EXPECT_NE(data.ftCreationTime.dwHighDateTime, 0xccccccccu);
      EXPECT_NE(data.ftCreationTime.dwHighDateTime | data.ftCreationTime.dwLowDateTime, 0u);
      EXPECT_TRUE(FindClose(h));
    }
  }
}

TEST_F(FindTest, NothingFoundEmptyAndMissingFolders) {
  std::string empty = dir_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  // Every failing row returns no names. A pattern ending in a backslash, with an empty mask, gives
  // ERROR_FILE_NOT_FOUND.
  struct Row {
    const char* label;
    std::u16string pattern;
    std::vector<std::u16string> names;
    DWORD firstError;
  } rows[] = {
      {"no match", W(dir_) + u"\\nothing*", {}, ERROR_FILE_NOT_FOUND},
      {"empty folder lists its dots", W(empty) + u"\\*", {u".", u".."}, 0xdeadbeef},
      {"empty folder, no match", W(empty) + u"\\*.txt", {}, ERROR_FILE_NOT_FOUND},
      {"missing folder", W(dir_) + u"\\missing\\*", {}, ERROR_PATH_NOT_FOUND},
      {"missing folders", W(dir_) + u"\\missing\\deeper\\*.*", {}, ERROR_PATH_NOT_FOUND},
      {"a file as folder", W(dir_) + u"\\a.txt\\*", {}, ERROR_PATH_NOT_FOUND},
      {"empty mask", W(dir_) + u"\\", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    DWORD first = 0;
    EXPECT_EQ(Names(row.pattern, &first), row.names);
    EXPECT_EQ(first, row.firstError);
  }
}

// A name without wildcards is looked up as it is written: the file of exactly that name, one
// lookup however big its folder; another case of it is found by the listing.
TEST_F(FindTest, ExactNameFindsThatFile) {
  // The two files differ only in case, and their sizes of 2 and 4 tell which one a search found.
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/Twin.txt", "12"));
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/twin.txt", "1234"));
  struct Row {
    const char* label;
    std::u16string pattern;
    std::vector<std::u16string> names;
    DWORD firstError;
  } rows[] = {
      {"as written", W(dir_) + u"\\a.txt", {u"a.txt"}, 0xdeadbeef},
      {"another case is another name", W(dir_) + u"\\A.TXT", {}, ERROR_FILE_NOT_FOUND},
      {"beyond ASCII", W(dir_) + u"\\" + kUnicode, {kUnicode}, 0xdeadbeef},
      {"a folder", W(dir_) + u"\\sub", {u"sub"}, 0xdeadbeef},
      {"case twins: the one written", W(dir_) + u"\\twin.txt", {u"twin.txt"}, 0xdeadbeef},
      {"case twins: the other", W(dir_) + u"\\Twin.txt", {u"Twin.txt"}, 0xdeadbeef},
      {"missing", W(dir_) + u"\\none.txt", {}, ERROR_FILE_NOT_FOUND},
      {"below a file", W(dir_) + u"\\a.txt\\x", {}, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    DWORD first = 0;
    EXPECT_EQ(Names(row.pattern, &first), row.names);
    EXPECT_EQ(first, row.firstError);
  }
  // The details are of that file, not of its twin.
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((W(dir_) + u"\\twin.txt").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Size 4 belongs to twin.txt; Twin.txt holds 2.
  EXPECT_EQ(data.nFileSizeLow, 4u);
  FindClose(h);
}

TEST_F(FindTest, DriveRootHasNoDotEntries) {
  DWORD first = 0;
  auto names = Names(u"Z:\\*", &first);
  ASSERT_FALSE(names.empty());
  EXPECT_NE(names[0], u".");
  EXPECT_NE(names[0], u"..");
}

TEST_F(FindTest, DeletingWhileWalkingIsSafe) {
  // This makes 20 files, QV_1000.tmp through QV_1019.tmp.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(jxtest::WriteFile(dir_ + "/QV_" + std::to_string(1000 + i) + ".tmp", ""));
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((W(dir_) + u"\\QV_*.tmp").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int deleted = 0;
  do {
    // Each entry is deleted right after it is returned, while the search is still open.
    if (DeleteFileW((W(dir_) + u"\\" + data.cFileName).c_str())) ++deleted;
  } while (FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(h);
  // All 20 deletions succeed, so the walk neither skipped nor repeated an entry.
  EXPECT_EQ(deleted, 20);
  DWORD first = 0;
  // A fresh search finds no match.
  EXPECT_TRUE(Names(W(dir_) + u"\\QV_*.tmp", &first).empty());
  EXPECT_EQ(first, ERROR_FILE_NOT_FOUND);
}

}  // namespace
