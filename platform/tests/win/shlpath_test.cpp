/*
 * Table-driven checks of the Path* shell helpers on Windows-style UTF-16 paths, plus
 * detail::match_wildcard and the existence checks against a real temp folder. Most cases copy the
 * input into a PathBuf, whose space past the string is filled with 0xcccc, so an overrun or a
 * missing NUL shows up in the compared text. Results are compared as UTF-8 through U8 so gtest
 * prints readable values. StringRow pairs an input with the expected buffer and return. Where the
 * function returns nothing, ret is 0 and goes unchecked.
 */
#include "win/pathmap.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/path.h>
#include <win/string.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace win;

namespace {

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// A MAX_PATH buffer holding s, poisoned after its end.
struct PathBuf {
  // Eight spare elements past MAX_PATH stay 0xcccc unless something writes there.
  WCHAR buf[MAX_PATH + 8];
  explicit PathBuf(std::u16string_view s) {
    std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
    std::copy(s.begin(), s.end(), buf);
    // s must be at most MAX_PATH + 7 characters, or the copy runs past buf.
    buf[s.size()] = 0;
  }
  // str() reads up to the first NUL, so a dropped terminator pulls the 0xcccc fill into the
  // result.
  std::string str() const { return U8(buf); }
};

struct StringRow {
  const char* label;
  std::u16string in;
  std::u16string out;
  BOOL ret;
};

TEST(ShellPath, FindFileNameAndExtension) {
  struct Row {
    const char* label;
    std::u16string in;
    std::u16string name;
    std::u16string ext;
  };
  // The name is the text after the last backslash or slash, except that a trailing backslash stays
  // with the folder name and a root comes back whole. The extension starts at the name's last dot
  // and is empty when a blank follows that dot.
  const Row rows[] = {
      {"plain", u"C:\\dir\\a.txt", u"a.txt", u".txt"},
      {"two dots", u"C:\\dir\\x.tar.gz", u"x.tar.gz", u".gz"},
      {"dot in folder only", u"C:\\a.b\\c", u"c", u""},
      {"trailing backslash", u"C:\\dir\\", u"dir\\", u""},
      {"root", u"C:\\", u"C:\\", u""},
      {"drive relative", u"C:a.txt", u"a.txt", u".txt"},
      {"forward slash", u"dir/a.b", u"a.b", u".b"},
      {"name only", u"readme", u"readme", u""},
      {"space after dot", u"a.b c", u"a.b c", u""},
      {"leading dot", u"C:\\.profile", u".profile", u".profile"},
      {"empty", u"", u"", u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(U8(PathFindFileNameW(r.in.c_str())), U8(r.name));
    LPWSTR ext = PathFindExtensionW(r.in.c_str());
    EXPECT_EQ(U8(ext), U8(r.ext));
    // An empty extension must point at the input's terminating NUL, never outside the string.
    EXPECT_GE(ext, r.in.c_str());
    EXPECT_LE(ext, r.in.c_str() + r.in.size());
  }
  EXPECT_EQ(PathFindFileNameW(nullptr), nullptr);
  EXPECT_EQ(PathFindExtensionW(nullptr), nullptr);
}

TEST(ShellPath, RemoveFileSpecAndStrip) {
  // The last component goes along with its backslash, but a root keeps its backslash. FALSE comes
  // back only when nothing changes (a root, a lone "\\", or empty). On a UNC share only the share
  // name goes.
  const StringRow rows[] = {
      {"file", u"C:\\dir\\a.txt", u"C:\\dir", TRUE},
      {"file at root", u"C:\\a.txt", u"C:\\", TRUE},
      {"root", u"C:\\", u"C:\\", FALSE},
      {"drive relative", u"C:a.txt", u"C:", TRUE},
      {"trailing backslash", u"dir\\", u"dir", TRUE},
      {"name only", u"a.txt", u"", TRUE},
      {"rooted", u"\\a.txt", u"\\", TRUE},
      {"backslash", u"\\", u"\\", FALSE},
      {"UNC share", u"\\\\server\\share", u"\\\\server", TRUE},
      {"UNC server", u"\\\\server", u"\\\\", TRUE},
      {"empty", u"", u"", FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    PathBuf p(r.in);
    EXPECT_EQ(PathRemoveFileSpecW(p.buf), r.ret);
    EXPECT_EQ(p.str(), U8(r.out));
  }
  EXPECT_FALSE(PathRemoveFileSpecW(nullptr));

  // The kept part matches PathFindFileNameW, so a trailing folder backslash stays.
  const StringRow strip[] = {
      {"file", u"C:\\dir\\a.txt", u"a.txt", 0},
      {"folder", u"C:\\dir\\", u"dir\\", 0},
      {"name only", u"a.txt", u"a.txt", 0},
  };
  for (const auto& r : strip) {
    SCOPED_TRACE(r.label);
    PathBuf p(r.in);
    PathStripPathW(p.buf);
    EXPECT_EQ(p.str(), U8(r.out));
  }
}

TEST(ShellPath, CombineAndAppend) {
  struct Row {
    const char* label;
    const char16_t* dir;
    const char16_t* file;
    std::u16string out;
  };
  // The result is normalized: ".." steps up but never above a drive root, and "." drops out. An
  // absolute file replaces dir, while a rooted file keeps only dir's root, whether a drive or
  // \\srv\share. A null part counts as absent.
  const Row rows[] = {
      {"plain", u"C:\\dir", u"a.txt", u"C:\\dir\\a.txt"},
      {"dir with backslash", u"C:\\dir\\", u"a.txt", u"C:\\dir\\a.txt"},
      {"dotdot", u"C:\\dir\\sub", u"..\\a.txt", u"C:\\dir\\a.txt"},
      {"dotdot above root", u"C:\\", u"..\\..\\a", u"C:\\a"},
      {"dot", u"C:\\dir", u".\\a", u"C:\\dir\\a"},
      {"absolute file", u"C:\\dir", u"D:\\x", u"D:\\x"},
      {"rooted file", u"C:\\dir\\sub", u"\\x", u"C:\\x"},
      {"UNC file", u"C:\\dir", u"\\\\srv\\share\\x", u"\\\\srv\\share\\x"},
      {"rooted onto UNC", u"\\\\srv\\share\\dir", u"\\x", u"\\\\srv\\share\\x"},
      {"no file", u"C:\\dir\\..\\x", nullptr, u"C:\\x"},
      {"no dir", nullptr, u"a\\b", u"a\\b"},
      {"relative dir", u"a", u"b", u"a\\b"},
      {"trailing backslash kept", u"C:\\dir", u"sub\\", u"C:\\dir\\sub\\"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    PathBuf dest(u"");
    EXPECT_EQ(PathCombineW(dest.buf, r.dir, r.file), dest.buf);
    EXPECT_EQ(dest.str(), U8(r.out));
  }
  PathBuf dest(u"junk");
  // Both parts null returns nullptr and overwrites "junk" with an empty string.
  EXPECT_EQ(PathCombineW(dest.buf, nullptr, nullptr), nullptr);
  EXPECT_EQ(dest.str(), "");
  std::u16string longName(MAX_PATH, u'a');
  // "C:\\" plus MAX_PATH characters is over the limit, so the call fails and dest is left empty.
  EXPECT_EQ(PathCombineW(dest.buf, u"C:\\", longName.c_str()), nullptr);
  EXPECT_EQ(dest.str(), "");

  // Here the out field holds the part to append, and the expected results are in appendOut. Unlike
  // with PathCombineW, a leading backslash on the part does not make it rooted.
  const StringRow append[] = {
      {"plain", u"C:\\dir", u"a.txt", TRUE},
      {"leading backslash dropped", u"C:\\dir", u"\\a.txt", TRUE},
      {"dotdot", u"C:\\dir\\sub", u"..\\a.txt", TRUE},
  };
  const std::u16string appendOut[] = {u"C:\\dir\\a.txt", u"C:\\dir\\a.txt", u"C:\\dir\\a.txt"};
  for (size_t i = 0; i < std::size(append); ++i) {
    SCOPED_TRACE(append[i].label);
    PathBuf p(append[i].in);
    EXPECT_EQ(PathAppendW(p.buf, append[i].out.c_str()), append[i].ret);
    EXPECT_EQ(p.str(), U8(appendOut[i]));
  }
  PathBuf p(u"C:\\dir");
  // Appending MAX_PATH characters cannot fit, so the call fails.
  EXPECT_FALSE(PathAppendW(p.buf, longName.c_str()));
}

TEST(ShellPath, Backslashes) {
  struct Row {
    const char* label;
    std::u16string in;
    std::u16string added;
    std::u16string removed;
  };
  // A backslash is added only when missing and never to an empty string. Removal leaves roots
  // alone.
  const Row rows[] = {
      {"folder", u"C:\\dir", u"C:\\dir\\", u"C:\\dir"},
      {"folder with backslash", u"C:\\dir\\", u"C:\\dir\\", u"C:\\dir"},
      {"drive root", u"C:\\", u"C:\\", u"C:\\"},
      {"backslash root", u"\\", u"\\", u"\\"},
      {"empty", u"", u"", u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    PathBuf a(r.in);
    LPWSTR end = PathAddBackslashW(a.buf);
    EXPECT_EQ(a.str(), U8(r.added));
    // The return points at the NUL after the text, backslash included.
    EXPECT_EQ(end, a.buf + r.added.size());
    PathBuf b(r.in);
    LPWSTR last = PathRemoveBackslashW(b.buf);
    EXPECT_EQ(b.str(), U8(r.removed));
    if (!r.in.empty()) {
      // The return points at the input's last character position, whether that backslash was
      // removed or the character was kept.
      EXPECT_EQ(last, b.buf + r.in.size() - 1);
    }
  }
  std::u16string full(MAX_PATH - 1, u'a');  // no room for one more character
  PathBuf f(full);
  // MAX_PATH-1 characters plus a backslash plus a NUL would need MAX_PATH+1 slots, so the call
  // fails and the text stays unchanged.
  EXPECT_EQ(PathAddBackslashW(f.buf), nullptr);
  EXPECT_EQ(f.str(), U8(full));
  std::u16string almost(MAX_PATH - 2, u'a');
  PathBuf g(almost);
  // MAX_PATH-2 characters plus a backslash is MAX_PATH-1, which leaves exactly one slot for the
  // NUL; the return points at it.
  EXPECT_EQ(PathAddBackslashW(g.buf), g.buf + MAX_PATH - 1);
}

TEST(ShellPath, Extensions) {
  // Only the last extension goes, and dots in folder names are ignored.
  const StringRow remove[] = {
      {"plain", u"C:\\dir\\a.txt", u"C:\\dir\\a", 0},
      {"two", u"a.tar.gz", u"a.tar", 0},
      {"none", u"C:\\a.b\\c", u"C:\\a.b\\c", 0},
  };
  for (const auto& r : remove) {
    SCOPED_TRACE(r.label);
    PathBuf p(r.in);
    PathRemoveExtensionW(p.buf);
    EXPECT_EQ(p.str(), U8(r.out));
  }
  struct Row {
    const char* label;
    std::u16string in;
    const char16_t* ext;
    std::u16string renamed;
    BOOL renameRet;
    std::u16string added;
    BOOL addRet;
  };
  // Rename replaces or adds an extension, but fails on null. Add works only when there is no
  // extension yet, and uses ".exe" for null.
  const Row rows[] = {
      {"with extension", u"a.zip", u".quz", u"a.quz", TRUE, u"a.zip", FALSE},
      {"without", u"C:\\dir\\a", u".quz", u"C:\\dir\\a.quz", TRUE, u"C:\\dir\\a.quz", TRUE},
      {"default exe", u"prog", nullptr, u"prog", FALSE, u"prog.exe", TRUE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    PathBuf a(r.in);
    EXPECT_EQ(PathRenameExtensionW(a.buf, r.ext), r.renameRet);
    EXPECT_EQ(a.str(), U8(r.renamed));
    PathBuf b(r.in);
    EXPECT_EQ(PathAddExtensionW(b.buf, r.ext), r.addRet);
    EXPECT_EQ(b.str(), U8(r.added));
  }
  std::u16string longName(MAX_PATH - 3, u'a');
  PathBuf p(longName);
  // MAX_PATH-3 characters plus ".txt" is MAX_PATH+1 characters before the NUL, so both calls fail
  // and leave the text unchanged.
  EXPECT_FALSE(PathAddExtensionW(p.buf, u".txt"));
  EXPECT_FALSE(PathRenameExtensionW(p.buf, u".txt"));
  EXPECT_EQ(p.str(), U8(longName));
}

TEST(ShellPath, Classification) {
  struct Row {
    const char* label;
    const char16_t* in;
    BOOL relative;
    BOOL root;
    BOOL unc;
  };
  // Empty and null count as relative. "\\\\server\\" is UNC but not a root. Verbatim \\?\UNC
  // counts as UNC while \\?\C: does not, and neither is relative.
  const Row rows[] = {
      {"drive root", u"C:\\", FALSE, TRUE, FALSE},
      {"drive file", u"C:\\a", FALSE, FALSE, FALSE},
      {"drive relative", u"C:a", FALSE, FALSE, FALSE},
      {"backslash", u"\\", FALSE, TRUE, FALSE},
      {"rooted", u"\\a", FALSE, FALSE, FALSE},
      {"relative", u"a\\b", TRUE, FALSE, FALSE},
      {"dotdot", u"..\\a", TRUE, FALSE, FALSE},
      {"UNC server", u"\\\\server", FALSE, TRUE, TRUE},
      {"UNC share", u"\\\\server\\share", FALSE, TRUE, TRUE},
      {"UNC server backslash", u"\\\\server\\", FALSE, FALSE, TRUE},
      {"UNC folder", u"\\\\server\\share\\dir", FALSE, FALSE, TRUE},
      {"verbatim UNC", u"\\\\?\\UNC\\server\\share", FALSE, FALSE, TRUE},
      {"verbatim drive", u"\\\\?\\C:\\a", FALSE, FALSE, FALSE},
      {"empty", u"", TRUE, FALSE, FALSE},
      {"null", nullptr, TRUE, FALSE, FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(PathIsRelativeW(r.in), r.relative);
    EXPECT_EQ(PathIsRootW(r.in), r.root);
    EXPECT_EQ(PathIsUNCW(r.in), r.unc);
  }
  // FALSE means there was no full root. "C:dir" is still cut to "C:", while a relative path
  // becomes empty.
  const StringRow toRoot[] = {
      {"drive", u"C:\\dir\\a.txt", u"C:\\", TRUE},
      {"UNC", u"\\\\server\\share\\dir\\a", u"\\\\server\\share", TRUE},
      {"rooted", u"\\dir\\a", u"\\", TRUE},
      {"relative", u"dir\\a", u"", FALSE},
      {"drive relative", u"C:dir", u"C:", FALSE},
  };
  for (const auto& r : toRoot) {
    SCOPED_TRACE(r.label);
    PathBuf p(r.in);
    EXPECT_EQ(PathStripToRootW(p.buf), r.ret);
    EXPECT_EQ(p.str(), U8(r.out));
  }
}

TEST(ShellPath, Quotes) {
  const StringRow quote[] = {
      {"space", u"C:\\Program Files\\a.exe", u"\"C:\\Program Files\\a.exe\"", TRUE},
      {"no space", u"C:\\a.exe", u"C:\\a.exe", FALSE},
  };
  for (const auto& r : quote) {
    SCOPED_TRACE(r.label);
    PathBuf p(r.in);
    EXPECT_EQ(PathQuoteSpacesW(p.buf), r.ret);
    EXPECT_EQ(p.str(), U8(r.out));
  }
  // MAX_PATH-2 characters plus two quotes plus the NUL needs MAX_PATH+1 slots, so the call fails
  // and the text stays unchanged.
  std::u16string tooLong(MAX_PATH - 2, u' ');
  PathBuf p(tooLong);
  EXPECT_FALSE(PathQuoteSpacesW(p.buf));
  EXPECT_EQ(p.str(), U8(tooLong));

  // Quotes are removed only when the text both starts and ends with one and is at least two
  // characters long.
  const StringRow unquote[] = {
      {"quoted", u"\"C:\\a b\"", u"C:\\a b", TRUE},
      {"empty quotes", u"\"\"", u"", TRUE},
      {"one quote", u"\"", u"\"", FALSE},
      {"open only", u"\"C:\\a b", u"\"C:\\a b", FALSE},
      {"plain", u"C:\\a", u"C:\\a", FALSE},
  };
  for (const auto& r : unquote) {
    SCOPED_TRACE(r.label);
    PathBuf q(r.in);
    EXPECT_EQ(PathUnquoteSpacesW(q.buf), r.ret);
    EXPECT_EQ(q.str(), U8(r.out));
  }
}

TEST(ShellPath, MatchSpec) {
  struct Row {
    const char* label;
    const char16_t* file;
    const char16_t* spec;
    BOOL match;
  };
  // PathMatchSpecW ignores case, even in non-ASCII letters. "*.*" matches a name with no dot but
  // "*." does not. Lists split at ';', blanks around entries are trimmed, empty entries are
  // skipped, and an empty spec matches nothing.
  const Row rows[] = {
      {"star ext", u"a.txt", u"*.txt", TRUE},
      {"star ext case", u"A.TXT", u"*.txt", TRUE},
      {"other ext", u"a.doc", u"*.txt", FALSE},
      {"star dot star no dot", u"readme", u"*.*", TRUE},
      {"star dot: plain rule", u"readme", u"*.", FALSE},
      {"question", u"ab.c", u"a?.c", TRUE},
      {"question needs a char", u"a.c", u"a?.c", FALSE},
      {"list second", u"a.zip", u"*.rar;*.zip", TRUE},
      {"list with spaces", u"a.zip", u"*.rar ; *.zip ", TRUE},
      {"list none", u"a.7z", u"*.rar;*.zip", FALSE},
      {"empty entries", u"a.7z", u";;*.7z", TRUE},
      {"whole name", u"C:\\dir\\a.txt", u"*.txt", TRUE},
      {"non-ASCII", u"ÉTÉ.txt", u"été*", TRUE},
      {"empty spec", u"a", u"", FALSE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(PathMatchSpecW(r.file, r.spec), r.match);
  }
  EXPECT_FALSE(PathMatchSpecW(nullptr, u"*"));
  EXPECT_FALSE(PathMatchSpecW(u"a", nullptr));
}

TEST(ShellPath, MatchWildcardFindFileRules) {
  struct Row {
    const char* label;
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  };
  // Unlike PathMatchSpecW, this matching is case-sensitive and follows the find-file rules. "*."
  // matches names with no extension, plus "..". "?" may match nothing at the name's end or just
  // before a dot. "a.*" matches "a".
  const Row rows[] = {
      // every name
      {"star", u"*", u"abc", true},
      {"star dot star, no dot", u"*.*", u"abc", true},
      {"star dot star, dot", u"*.*", u"a.b.c", true},
      {"star dot star, leading dot", u"*.*", u".profile", true},
      // no extension
      {"star dot, none", u"*.", u"abc", true},
      {"star dot, extension", u"*.", u"abc.txt", false},
      // extensions
      {"ext", u"*.txt", u"a.txt", true},
      {"ext, two dots", u"*.txt", u"a.b.txt", true},
      {"ext is last", u"*.txt", u"a.txt.bak", false},
      {"ext, other case", u"*.TXT", u"a.txt", false},
      {"ext, none", u"*.txt", u"txt", false},
      {"prefix ext star", u"a*.t*", u"abc.tar", true},
      // question marks
      {"question one", u"?", u"a", true},
      {"question two", u"?", u"ab", false},
      {"question at end may be empty", u"a?", u"a", true},
      {"question before dot may be empty", u"a?.txt", u"a.txt", true},
      {"dot star, no extension", u"a.*", u"a", true},
      {"star dot with the dot names", u"*.", u"..", true},
      {"question before dot, one", u"a?.txt", u"ab.txt", true},
      {"question before dot, two", u"a?.txt", u"abc.txt", false},
      {"question in middle", u"a?c", u"ac", false},
      {"three questions", u"???", u"ab", true},
      // runs
      {"a*b*c", u"a*b*c", u"aXbYc", true},
      {"a*b*c tight", u"a*b*c", u"abc", true},
      {"a*b*c wrong order", u"a*b*c", u"acb", false},
      {"a*b*c long", u"a*b*c", u"aabbcc", true},
      {"literal", u"readme.txt", u"readme.txt", true},
      {"literal, other case", u"readme.txt", u"README.TXT", false},
      {"literal differs", u"readme.txt", u"readme.txb", false},
      // non-ASCII
      {"accented", u"été.*", u"été.doc", true},
      {"accented, other case", u"été.*", u"ÉTÉ.doc", false},
      {"cyrillic", u"пр*", u"привет", true},
      {"cyrillic, other case", u"пр*", u"ПРИВЕТ", false},
      {"cjk", u"中?", u"中文", true},
      {"cjk differs", u"中?", u"文中", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(detail::match_wildcard(r.pattern, r.name), r.match);
  }
}

TEST(ShellPath, FileExistsAndIsDirectory) {
  std::string t = jxtest::MakeTempDir("exists");
  ASSERT_TRUE(detail::make_dirs(t + "/Folder"));
  ASSERT_TRUE(jxtest::WriteFile(t + "/File.txt", "x"));
  // The API takes the Windows form of the Unix temp path.
  std::u16string tw = detail::unix_to_win_path(t);
  struct Row {
    const char* label;
    std::u16string path;
    BOOL exists;
    BOOL dir;
    DWORD error;
  };
  // PathIsDirectoryW returns 0x10 for folders, not TRUE, so rows compare that exact value. Names
  // must match in case. A missing last part gives FILE_NOT_FOUND, a missing middle or an unknown
  // drive gives PATH_NOT_FOUND, and '*' gives INVALID_NAME.
  const Row rows[] = {
      {"file", tw + u"\\File.txt", TRUE, FALSE, 0},
      {"folder", tw + u"\\Folder", TRUE, 0x10, 0},
      {"folder backslash", tw + u"\\Folder\\", TRUE, 0x10, 0},
      {"file in other case", tw + u"\\file.TXT", FALSE, FALSE, ERROR_FILE_NOT_FOUND},
      {"folder in other case", tw + u"\\FOLDER\\", FALSE, FALSE, ERROR_FILE_NOT_FOUND},
      {"drive root", u"C:\\", TRUE, 0x10, 0},
      {"missing", tw + u"\\none", FALSE, FALSE, ERROR_FILE_NOT_FOUND},
      {"missing middle", tw + u"\\none\\x", FALSE, FALSE, ERROR_PATH_NOT_FOUND},
      {"unknown drive", u"Q:\\", FALSE, FALSE, ERROR_PATH_NOT_FOUND},
      {"invalid", tw + u"\\a*b", FALSE, FALSE, ERROR_INVALID_NAME},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(PathFileExistsW(r.path.c_str()), r.exists);
    // A successful check must leave the sentinel untouched.
    EXPECT_EQ(GetLastError(), r.error ? r.error : 0xdeadbeefu);
    EXPECT_EQ(PathIsDirectoryW(r.path.c_str()), r.dir);
  }
  EXPECT_FALSE(PathFileExistsW(nullptr));
  EXPECT_FALSE(PathIsDirectoryW(nullptr));
}

}  // namespace
