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
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(name_to_windows(r.linux_name), r.windows_name);
    EXPECT_EQ(name_from_windows(r.windows_name), r.linux_name);
  }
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
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(path_to_windows(r.slashed, u'/'), r.windows);
    EXPECT_EQ(path_from_windows(r.windows, u'/'), r.slashed);
  }
  // A '\' separator stays one; a mapped '\' comes back as a character.
  EXPECT_EQ(path_from_windows(u"a\\b\uF05Cc", u'\\'), u"a\\b\\c");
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
  std::vector<std::u16string> found;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((root + u"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    found.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::u16string>{u".", u"..", u"a\uF03Ab.txt", u"d", u"q\uF03F\uF001.txt"}));
  // A native path with such a name converts to its mapped Windows form and back.
  EXPECT_EQ(detail::unix_to_win_path(dir + "/a:b.txt"), root + u"\\a\uF03Ab.txt");
  std::string native;
  ASSERT_TRUE(detail::native_path_of((root + u"\\A\uF03AB.TXT").c_str(), &native));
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

}  // namespace
