// The one mapping of names Windows forbids, and the layer's file calls that apply it.
#include <win/error.h>
#include <win/file.h>
#include <win/names.h>
#include <win/path.h>
#include <win/string.h>

#include "win/pathmap.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace win;
using win::detail::name_from_windows;
using win::detail::name_to_windows;
using win::detail::path_from_windows;
using win::detail::path_to_windows;

TEST(Names, MapAndUnmapOneName) {
  struct Row {
    const char* label;
    std::u16string linux_name, windows_name;
  } rows[] = {
      // Each forbidden character, and the control characters 1-31.
      {"colon", u"log_12:00.txt", u"log_12\uF03A00.txt"},
      {"backslash", u"d\\x.txt", u"d\uF05Cx.txt"},
      {"star question", u"*?", u"\uF02A\uF03F"},
      {"quote lt gt pipe", u"\"<>|", u"\uF022\uF03C\uF03E\uF07C"},
      {"control", u"a\x01\x1F\tb", u"a\uF001\uF01F\uF009b"},
      // Everything else stays: '/', space, dots, non-Latin, private-use characters of other values.
      {"plain", u"a b.c-d_(1)", u"a b.c-d_(1)"},
      {"unicode", u"\u4e2d\u6587 \u00e9", u"\u4e2d\u6587 \u00e9"},
      {"other private use", u"\uF041\uF100", u"\uF041\uF100"},
      {"empty", u"", u""},
      // The last character when it is '.' or ' ', which Windows strips; only that one.
      {"trailing dot", u"report.", u"report\uF02E"},
      {"trailing space", u"sp ", u"sp\uF020"},
      {"dot space", u"trail. ", u"trail.\uF020"},
      {"dot space dot", u"a. .", u"a. \uF02E"},
      {"only dots", u"...", u"..\uF02E"},
      {"dots around", u"..x.", u"..x\uF02E"},
      {"only spaces", u"   ", u"  \uF020"},
      {"one space", u" ", u"\uF020"},
      {"colon and dot", u"a:.", u"a\uF03A\uF02E"},
      {"leading dots and space stay", u"...x", u"...x"},
      {"leading space stays", u" lead", u" lead"},
      {"inner dots stay", u"a.b c", u"a.b c"},
      // "." and ".." are no names.
      {"dot", u".", u"."},
      {"dot dot", u"..", u".."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(name_to_windows(r.linux_name), r.windows_name);
    EXPECT_EQ(name_from_windows(r.windows_name), r.linux_name);
  }
  // A Windows name that stands for no Linux name of its own stays as it is: never "." or "..".
  for (std::u16string odd : {u"\uF02E", u".\uF02E", u"\uF02E\uF02E"}) {
    EXPECT_EQ(name_from_windows(odd), odd);
    EXPECT_EQ(name_to_windows(name_from_windows(odd)), odd);
  }
  // A name made on the Windows side from a mapped one leaves with the real characters wherever
  // they stand; so does a message that names one.
  EXPECT_EQ(name_from_windows(u"release v1\uF02E.zip"), u"release v1..zip");
  EXPECT_EQ(name_from_windows(u"a.\uF02E"), u"a..");
  EXPECT_EQ(name_from_windows(u"\"a\uF02E\" and b\uF020, c\uF03A"), u"\"a.\" and b , c:");
  EXPECT_EQ(detail::native_name_to_windows("a:b\\c"), u"a\uF03Ab\uF05Cc");
  EXPECT_EQ(detail::native_name_from_windows(u"a\uF03Ab\uF05Cc"), "a:b\\c");
}

TEST(Names, MapPathsNameByName) {
  struct Row {
    const char* label;
    std::u16string slashed, windows;
  } rows[] = {
      {"nested", u"dir/a:b/c?.txt", u"dir\\a\uF03Ab\\c\uF03F.txt"},
      {"backslash inside a name", u"d\\x.txt", u"d\uF05Cx.txt"},
      {"leading separator", u"/tmp/x:y", u"\\tmp\\x\uF03Ay"},
      {"one name", u"a", u"a"},
      {"each name its own end", u"rel v1./sub /x. ", u"rel v1\uF02E\\sub\uF020\\x.\uF020"},
      {"dot folders stay", u"./a/../b.", u".\\a\\..\\b\uF02E"},
      {"trailing separator", u"d./", u"d\uF02E\\"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(path_to_windows(r.slashed, u'/'), r.windows);
    EXPECT_EQ(path_from_windows(r.windows, u'/'), r.slashed);
  }
  // A '\' separator stays one; a mapped '\' comes back as a character.
  EXPECT_EQ(path_from_windows(u"a\\b\uF05Cc", u'\\'), u"a\\b\\c");
}

// The names a find reports in a folder, sorted.
std::vector<std::u16string> Listed(const std::u16string& folder) {
  std::vector<std::u16string> found;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    found.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(found.begin(), found.end());
  return found;
}

// Host files with such names: found under their mapped names, opened, renamed and deleted
// through them; a mapped '\' never reaches another folder.
TEST(Names, HostFileCallsUseTheMappedNames) {
  const std::string dir = jxtest::MakeTempDir("names");
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
  for (const char* name : {"/a:b.txt", "/d/x.txt", "/q?\x01.txt"}) {
    int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, name, 3), 3);
    close(fd);
  }
  const std::u16string root = detail::unix_to_win_path(dir);
  EXPECT_EQ(Listed(root), (std::vector<std::u16string>{u".", u"..", u"a\uF03Ab.txt", u"d", u"q\uF03F\uF001.txt"}));
  // A native path with such a name converts to its mapped Windows form and back.
  EXPECT_EQ(detail::unix_to_win_path(dir + "/a:b.txt"), root + u"\\a\uF03Ab.txt");
  std::string native;
  ASSERT_TRUE(detail::native_path_of((root + u"\\a\uF03Ab.txt").c_str(), &native));
  EXPECT_EQ(native, dir + "/a:b.txt");

  // 'd\x.txt' is a name of its own: written, it leaves d/x.txt alone.
  HANDLE h = CreateFileW((root + u"\\d\uF05Cx.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "new", 3, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(jxtest::ReadFile(dir + "/d\\x.txt"), "new");
  EXPECT_EQ(jxtest::ReadFile(dir + "/d/x.txt"), "/d/");
  ASSERT_TRUE(MoveFileW((root + u"\\a\uF03Ab.txt").c_str(), (root + u"\\a\uF03Ac.txt").c_str()));
  EXPECT_EQ(jxtest::ReadFile(dir + "/a:c.txt"), "/a:");
  ASSERT_TRUE(DeleteFileW((root + u"\\d\uF05Cx.txt").c_str()));
  EXPECT_NE(access((dir + "/d\\x.txt").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir + "/d/x.txt").c_str(), F_OK), 0);
  // The forbidden characters themselves stay invalid in a Windows path.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW((root + u"\\a:c.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

// Names ending in '.' or ' ' beside the name Windows would strip them to: each one its own file.
TEST(Names, HostFilesEndingInDotsAndSpacesStayApart) {
  const std::string dir = jxtest::MakeTempDir("names-trail");
  const char* names[] = {"report", "report.", "sp ", "a. .", "...", "   "};
  for (const char* name : names) {
    int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, name, strlen(name)), static_cast<ssize_t>(strlen(name)));
    close(fd);
  }
  const std::u16string root = detail::unix_to_win_path(dir);
  EXPECT_EQ(Listed(root), (std::vector<std::u16string>{u"  \uF020", u".", u"..", u"..\uF02E", u"a. \uF02E", u"report",
                                                u"report\uF02E", u"sp\uF020"}));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::u16string path = root + u"\\" + detail::native_name_to_windows(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(std::string(buf, n), name);
  }
  // Written under its mapped name, "new." is a file of its own beside "new".
  for (const std::u16string& name : {u"new", u"new\uF02E"}) {
    HANDLE h = CreateFileW((root + u"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  EXPECT_EQ(access((dir + "/new.").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir + "/new").c_str(), F_OK), 0);
  // As Windows does, a path that spells the dot itself means the stripped name.
  std::string native;
  ASSERT_TRUE(detail::native_path_of((root + u"\\report.").c_str(), &native));
  EXPECT_EQ(native, dir + "/report");
  ASSERT_TRUE(detail::native_path_of((root + u"\\report\uF02E").c_str(), &native));
  EXPECT_EQ(native, dir + "/report.");
}

}  // namespace
