// Names that differ only in case are two names on the host, as on every Linux file system; only
// the install tree and C:'s folder are searched by case.
#include "win/drive.h"
#include "win/pathmap.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/names.h>
#include <win/string.h>

#include "file_test_support.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

using namespace win;
using filetest::W;

namespace {

std::string Read(const std::string& native) { return jxtest::ReadFile(native); }

TEST(PathMapCase, PersonsNamesAreExact) {
  const std::string dir = jxtest::MakeTempDir("case");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Make.txt", "upper\n"));
  ASSERT_TRUE(detail::make_dirs(dir + "/c"));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/c/README", "mine\n"));
  const std::u16string d = W(dir);

  // Each spelling maps to itself, found or not.
  struct Row {
    const char* label;
    std::u16string path;
    bool exists;
    DWORD error;  // of GetFileAttributesW when missing
  } rows[] = {
      {"exact", d + u"\\Make.txt", true, 0},
      {"other case", d + u"\\make.txt", false, ERROR_FILE_NOT_FOUND},
      {"all upper", d + u"\\MAKE.TXT", false, ERROR_FILE_NOT_FOUND},
      {"folder in other case", d + u"\\C\\README", false, ERROR_PATH_NOT_FOUND},
      {"file beside one of other case", d + u"\\c\\Readme", false, ERROR_FILE_NOT_FOUND},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    const DWORD a = GetFileAttributesW(r.path.c_str());
    EXPECT_EQ(a != INVALID_FILE_ATTRIBUTES, r.exists);
    if (!r.exists) EXPECT_EQ(GetLastError(), r.error);
    std::string native;
    if (!r.exists && r.error == ERROR_FILE_NOT_FOUND) {
      ASSERT_TRUE(detail::win_to_unix_path(r.path, &native, true));
      EXPECT_EQ(W(native), r.path);
    }
  }

  // A new file beside one of another case is a file of its own: CREATE_NEW makes it, and the
  // person's file keeps its bytes.
  for (const char16_t* name : {u"\\make.txt", u"\\c\\Readme"}) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    HANDLE h = CreateFileW((d + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD wrote = 0;
    EXPECT_TRUE(WriteFile(h, "new\n", 4, &wrote, nullptr));
    EXPECT_TRUE(CloseHandle(h));
  }
  EXPECT_EQ(Read(dir + "/Make.txt"), "upper\n");
  EXPECT_EQ(Read(dir + "/make.txt"), "new\n");
  EXPECT_EQ(Read(dir + "/c/README"), "mine\n");
  EXPECT_EQ(Read(dir + "/c/Readme"), "new\n");

  // A search for one name finds that name only.
  WIN32_FIND_DATAW fd;
  for (const char16_t* name : {u"\\c\\Readme", u"\\c\\README"}) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    HANDLE f = FindFirstFileW((d + name).c_str(), &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(fd.cFileName), std::u16string(name).substr(3));
    EXPECT_FALSE(FindNextFileW(f, &fd));
    FindClose(f);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindFirstFileW((d + u"\\c\\readme").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The system names its own files in Windows case ("LANG" for "lang"): the install tree, the
// folder of the layer's library, is still searched by case.
TEST(PathMapCase, TheInstallTreeIsSearchedByCase) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&GetFileAttributesW), &info), 0);
  std::string lib = info.dli_fname;
  const std::string folder = lib.substr(0, lib.rfind('/')), name = lib.substr(lib.rfind('/') + 1);
  std::u16string upper = Utf8ToUtf16(name);
  for (auto& c : upper) c = UpcaseChar(c);
  ASSERT_NE(Utf8ToUtf16(name), upper);
  std::string native;
  ASSERT_TRUE(detail::win_to_unix_path(W(folder) + u"\\" + upper, &native, false)) << GetLastError();
  EXPECT_EQ(native, folder + "/" + name);
  EXPECT_TRUE(detail::searched_by_case(folder));
  EXPECT_TRUE(detail::searched_by_case(detail::c_drive_root() + "/Windows"));
  const std::string elsewhere = jxtest::MakeTempDir("elsewhere");
  EXPECT_FALSE(detail::searched_by_case(elsewhere));
}

TEST(NamesCase, SameNameAndOrderAreExact) {
  EXPECT_TRUE(SameName(u"Make.txt", u"Make.txt"));
  EXPECT_FALSE(SameName(u"Make.txt", u"make.txt"));
  EXPECT_FALSE(SameName(u"\u00C9t\u00E9", u"\u00E9t\u00E9"));
  EXPECT_LT(CompareNames(u"Make.txt", u"make.txt"), 0);
  EXPECT_GT(CompareNames(u"make.txt", u"Make.txt"), 0);
  EXPECT_EQ(CompareNames(u"x", u"x"), 0);
}

}  // namespace
