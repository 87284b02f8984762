/*
 * Checks how Windows paths map to native paths and back, and the path calls built on that mapping.
 * A fixture makes three places to resolve against: a temporary tree reached through Z:, a virtual
 * CD drive X: over another folder, and a folder under C:'s root. Names under C:'s root match
 * without regard to case, while elsewhere only the exact case matches. Table-driven tests pass
 * paths through win_to_unix_path and unix_to_win_path and check either the result or the last
 * error. Further tests check the lexical rules and buffer contracts of GetFullPathNameW, the
 * current-folder calls and GetLongPathNameW. Several tests set the process-wide current folder
 * themselves before relying on it.
 */
#include "win/drive.h"
#include "win/pathmap.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/file.h>
#include <win/path.h>
#include <win/string.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <random>

using namespace win;
using namespace win::detail;

namespace {

// Conversions between UTF-8 and UTF-16, so results can be compared and printed readably in failure
// messages.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }
std::u16string U16(std::string_view s) { return Utf8ToUtf16(s); }

// Reads the native current folder from getcwd, giving an empty string if the call fails.
std::string NativeCwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Calls GetFullPathNameW with a 1024-unit buffer; a zero result, or one too long to fit, yields
// "<fail N>" with the last error, so a mismatch prints the error code instead of garbage.
std::u16string full_path(std::u16string_view in) {
  std::u16string s(in);
  WCHAR buf[1024];
  DWORD n = GetFullPathNameW(s.c_str(), 1024, buf, nullptr);
  return n && n < 1024 ? std::u16string(buf, n) : u"<fail " + U16(std::to_string(GetLastError())) + u">";
}

// A folder tree on Z: and a CD drive X: defined for the test.
class PathMap : public ::testing::Test {
 protected:
  // SetUp makes the Z: tree with Dir/File.txt and sub, the X: CD over a folder holding Readme.TXT,
  // and a folder under C:'s root. Any failing step aborts the test.
  void SetUp() override {
    t_ = jxtest::MakeTempDir("map");
    ASSERT_TRUE(make_dirs(t_ + "/Dir"));
    ASSERT_TRUE(make_dirs(t_ + "/sub"));
    ASSERT_TRUE(jxtest::WriteFile(t_ + "/Dir/File.txt", "x"));
    v_ = jxtest::MakeTempDir("vdrive");
    ASSERT_TRUE(jxtest::WriteFile(v_ + "/Readme.TXT", "r"));
    ASSERT_TRUE(define_drive(u'X', v_, u"\\Device\\Jextor\\VirtualDisk3", DRIVE_CDROM, u"DISC", u"CDFS"));
    tw_ = unix_to_win_path(t_);
    // C:'s folder, where the Windows side's own names are found in any case.
    c_ = c_drive_root() + "/map-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place inside c_'s buffer, so c_ names the created folder
    // afterwards.
    ASSERT_NE(mkdtemp(c_.data()), nullptr);
    cw_ = unix_to_win_path(c_);
    ASSERT_EQ(cw_.substr(0, 3), u"C:\\");
  }
  // Removes the X: drive and the folder under C:'s root; c_ is empty only if SetUp stopped before
  // setting it.
  void TearDown() override {
    remove_drive(u'X');
    if (!c_.empty()) std::filesystem::remove_all(c_);
  }

  std::string t_, v_, c_;
  std::u16string tw_;  // t_ as Z:\...
  std::u16string cw_;  // c_ as C:\...
};

// ---- Windows to native ------------------------------------------------------------------------

TEST_F(PathMap, WindowsToNative) {
  // The tree lies outside C:'s folder, so it must map to a Z: path for the rows below to mean what
  // they say.
  ASSERT_EQ(tw_.substr(0, 3), u"Z:\\");
  const std::u16string T = tw_;
  const std::u16string Trooted = tw_.substr(2);  // "\tmp\...\map-xxx"
  const std::string c = c_drive_root();
  struct Row {
    const char* label;
    std::u16string in;
    // Passed as the third argument of win_to_unix_path: when true, a missing last name still maps,
    // as "missing last allowed" shows; a missing middle folder fails either way.
    bool mayBeMissing;
    std::string native;  // empty: failure expected
    DWORD error;
  };
  const Row rows[] = {
      // drive roots
      {"Z root", u"Z:\\", false, "/", 0},
      {"Z drive-relative lower", u"z:", false, "/", 0},
      {"C root", u"C:\\", false, c, 0},
      {"C system32", u"c:\\windows\\SYSTEM32", false, c + "/Windows/System32", 0},
      {"virtual root", u"X:\\", false, v_, 0},
      {"virtual file", u"x:\\Readme.TXT", false, v_ + "/Readme.TXT", 0},
      {"virtual file, other case", u"x:\\README.txt", false, "", ERROR_FILE_NOT_FOUND},
      // normal paths
      {"exact", T + u"\\Dir\\File.txt", false, t_ + "/Dir/File.txt", 0},
      {"other case", T + u"\\dIR\\fILE.TXT", false, "", ERROR_PATH_NOT_FOUND},
      {"last name in other case", T + u"\\Dir\\fILE.TXT", false, "", ERROR_FILE_NOT_FOUND},
      {"forward slashes", T + u"/Dir//File.txt", false, t_ + "/Dir/File.txt", 0},
      {"dotdot after file", T + u"\\Dir\\X.dll\\..\\File.txt", false, t_ + "/Dir/File.txt", 0},
      {"trailing backslash", T + u"\\Dir\\", false, t_ + "/Dir", 0},
      {"trailing dots and spaces", T + u"\\Dir\\File.txt. .", false, t_ + "/Dir/File.txt", 0},
      {"dotdot above root", u"Z:\\..\\..\\" + T.substr(3) + u"\\Dir", false, t_ + "/Dir", 0},
      // verbatim and device paths
      {"verbatim", u"\\\\?\\" + T + u"\\Dir\\File.txt", false, t_ + "/Dir/File.txt", 0},
      {"verbatim other case", u"\\\\?\\" + T + u"\\DIR\\file.TXT", false, "", ERROR_PATH_NOT_FOUND},
      {"verbatim keeps dot", u"\\\\?\\" + T + u"\\Dir\\File.txt.", false, "", ERROR_FILE_NOT_FOUND},
      {"verbatim dotdot", u"\\\\?\\" + T + u"\\Dir\\..\\Dir", false, "", ERROR_INVALID_NAME},
      {"verbatim slash", u"\\\\?\\" + T + u"/Dir", false, "", ERROR_INVALID_NAME},
      {"verbatim UNC", u"\\\\?\\UNC\\server\\share\\a", false, "", ERROR_BAD_NETPATH},
      {"device volume", u"\\\\.\\X:", false, "", ERROR_FILE_NOT_FOUND},
      {"device driver", u"\\\\.\\JXDriver", false, "", ERROR_FILE_NOT_FOUND},
      {"verbatim device", u"\\\\?\\Volume{1234}\\", false, "", ERROR_FILE_NOT_FOUND},
      {"UNC", u"\\\\server\\share\\a.txt", true, "", ERROR_BAD_NETPATH},
      {"UNC forward", u"//server/share/a.txt", true, "", ERROR_BAD_NETPATH},
      // unknown drives and invalid names
      {"unknown letter", u"Q:\\a.txt", true, "", ERROR_PATH_NOT_FOUND},
      {"unknown letter root", u"Q:\\", false, "", ERROR_PATH_NOT_FOUND},
      {"empty", u"", true, "", ERROR_PATH_NOT_FOUND},
      {"less than", T + u"\\a<b", true, "", ERROR_INVALID_NAME},
      {"greater than", T + u"\\a>b", true, "", ERROR_INVALID_NAME},
      {"pipe", T + u"\\a|b", true, "", ERROR_INVALID_NAME},
      {"quote", T + u"\\a\"b", true, "", ERROR_INVALID_NAME},
      {"star", T + u"\\*.txt", true, "", ERROR_INVALID_NAME},
      {"question mark", T + u"\\a?.txt", true, "", ERROR_INVALID_NAME},
      {"stream colon", T + u"\\Dir\\File.txt:stream", true, "", ERROR_INVALID_NAME},
      {"control char", T + u"\\a\x01" u"b", true, "", ERROR_INVALID_NAME},
      {"invalid middle", T + u"\\a*\\b", true, "", ERROR_INVALID_NAME},
      // missing components
      {"missing last", T + u"\\Dir\\missing.txt", false, "", ERROR_FILE_NOT_FOUND},
      {"missing last allowed", T + u"\\Dir\\missing.txt", true, t_ + "/Dir/missing.txt", 0},
      {"missing last, middle other case", T + u"\\DIR\\New.txt", true, "", ERROR_PATH_NOT_FOUND},
      {"missing middle", T + u"\\nodir\\x.txt", false, "", ERROR_PATH_NOT_FOUND},
      {"missing middle allowed", T + u"\\nodir\\x.txt", true, "", ERROR_PATH_NOT_FOUND},
      {"file as folder", T + u"\\Dir\\File.txt\\x", true, "", ERROR_PATH_NOT_FOUND},
      {"missing on virtual", u"X:\\none\\a", true, "", ERROR_PATH_NOT_FOUND},
      // rooted on the current drive (the current folder is Z:\ here)
      {"rooted", Trooted + u"\\Dir\\File.txt", false, t_ + "/Dir/File.txt", 0},
  };
  // The "rooted" row has no drive, so it depends on the current drive being Z:.
  ASSERT_TRUE(SetCurrentDirectoryW(u"Z:\\"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A failed mapping must leave this marker in place, so the output is checked to be written
    // only on success.
    std::string native = "<untouched>";
    SetLastError(0xdeadbeef);
    bool ok = win_to_unix_path(r.in, &native, r.mayBeMissing);
    if (r.native.empty()) {
      EXPECT_FALSE(ok) << native;
      EXPECT_EQ(GetLastError(), r.error);
      EXPECT_EQ(native, "<untouched>");
    } else {
      EXPECT_TRUE(ok) << GetLastError();
      EXPECT_EQ(native, r.native);
      // Success leaves the last error at the marker set before the call.
      EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }
  }
}

TEST_F(PathMap, RelativeAndDriveRelativeFollowTheCurrentFolder) {
  // The current folder is set to sub, so "..", "." and "z:.." resolve from it.
  ASSERT_TRUE(SetCurrentDirectoryW((tw_ + u"\\sub").c_str()));
  struct Row {
    const char* label;
    std::u16string in;
    std::string native;
  };
  // X: was never made current, so "x:Readme.TXT" resolves from the root of that drive.
  const Row rows[] = {
      {"relative", u"..\\Dir\\File.txt", t_ + "/Dir/File.txt"},
      {"dot", u".", t_ + "/sub"},
      {"drive relative", u"z:..\\Dir", t_ + "/Dir"},
      {"drive relative, other drive", u"x:Readme.TXT", v_ + "/Readme.TXT"},
      {"rooted", tw_.substr(2) + u"\\Dir", t_ + "/Dir"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string native;
    EXPECT_TRUE(win_to_unix_path(r.in, &native, false)) << GetLastError();
    EXPECT_EQ(native, r.native);
  }
}

// In C:'s folder every character of an existing path in random case still finds the file.
TEST_F(PathMap, RandomCaseFindsTheFileInCsFolder) {
  // Names with accented Latin, CJK, Cyrillic and ß characters, each one a folder or file that must
  // be found whatever case each character is given.
  const std::string rel = "/Éclair Été/中文目录/Привет Мир/Straße/Readme.Ñandú.TXT";
  ASSERT_TRUE(make_dirs(c_ + rel.substr(0, rel.rfind('/'))));
  ASSERT_TRUE(jxtest::WriteFile(c_ + rel, "x"));
  std::u16string win = U16(rel);
  for (auto& ch : win)
    if (ch == u'/') ch = u'\\';
  // A fixed seed makes every run try the same 25 case mixes, so a failure repeats.
  std::mt19937 rng(20240917);
  for (int round = 0; round < 25; ++round) {
    std::u16string mixed = win;
    // Each character is independently upcased or downcased, including those that have no case.
    for (auto& ch : mixed) ch = (rng() & 1) ? UpcaseChar(ch) : DowncaseChar(ch);
    SCOPED_TRACE(U8(mixed));
    std::string native;
    ASSERT_TRUE(win_to_unix_path(cw_ + mixed, &native, false)) << GetLastError();
    EXPECT_EQ(native, c_ + rel);
  }
}

TEST_F(PathMap, NonAsciiNamesMatchCaseInsensitivelyInCsFolder) {
  struct Row {
    const char* label;
    const char* onDisk;
    const char16_t* asked;
  };
  // The CJK row has no case in its base name, so only the extension has to match without regard to
  // case.
  const Row rows[] = {
      {"latin", "É.TXT", u"é.txt"},
      {"cyrillic", "Привет.txt", u"пРИВЕТ.TXT"},
      {"greek", "Σοφία", u"σΟΦΊΑ"},
      {"cjk (no case)", "中文.dat", u"中文.DAT"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(jxtest::WriteFile(c_ + "/" + r.onDisk, "x"));
    std::string native;
    EXPECT_TRUE(win_to_unix_path(cw_ + u"\\" + r.asked, &native, false)) << GetLastError();
    EXPECT_EQ(native, c_ + "/" + r.onDisk);
  }
}

// Two names differing only in case in C:'s folder: the exact one wins, else the same one every time.
TEST_F(PathMap, CaseTwinsResolveDeterministicallyInCsFolder) {
  ASSERT_TRUE(make_dirs(c_ + "/sub"));
  ASSERT_TRUE(jxtest::WriteFile(c_ + "/sub/abc", "1"));
  ASSERT_TRUE(jxtest::WriteFile(c_ + "/sub/ABC", "2"));
  std::string native;
  ASSERT_TRUE(win_to_unix_path(cw_ + u"\\sub\\abc", &native, false));
  EXPECT_EQ(native, c_ + "/sub/abc");
  ASSERT_TRUE(win_to_unix_path(cw_ + u"\\sub\\ABC", &native, false));
  EXPECT_EQ(native, c_ + "/sub/ABC");
  // Neither twin matches "Abc" exactly, so the byte-wise smallest is chosen: "ABC" sorts before
  // "abc" because uppercase ASCII letters have lower byte values.
  ASSERT_TRUE(win_to_unix_path(cw_ + u"\\SUB\\Abc", &native, false));
  EXPECT_EQ(native, c_ + "/sub/ABC");  // the byte-wise smallest
}

// A file created after a failed lookup is found at once: nothing is cached.
TEST_F(PathMap, SeesChangesImmediately) {
  std::string native;
  SetLastError(0);
  // The first lookup fails with ERROR_FILE_NOT_FOUND; the lookup after the file is created must
  // succeed, which it could not if the miss had been kept.
  EXPECT_FALSE(win_to_unix_path(tw_ + u"\\Late.txt", &native, false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(jxtest::WriteFile(t_ + "/Late.txt", "x"));
  EXPECT_TRUE(win_to_unix_path(tw_ + u"\\Late.txt", &native, false));
  EXPECT_EQ(native, t_ + "/Late.txt");
}

TEST_F(PathMap, MissingFoldersKeepTheirSpelling) {
  std::string native;
  // Existing components are found; the missing rest stays as written, even beside a name of
  // another case.
  ASSERT_TRUE(win_to_unix_path_missing_folders(tw_ + u"\\Dir\\New\\Deeper", &native));
  EXPECT_EQ(native, t_ + "/Dir/New/Deeper");
  // On Z: "dir" is not an exact match for Dir, so it counts as missing and keeps its spelling, as
  // does file.TXT below it.
  ASSERT_TRUE(win_to_unix_path_missing_folders(tw_ + u"\\dir\\file.TXT", &native));
  EXPECT_EQ(native, t_ + "/dir/file.TXT");
  // The plain mapper refuses a missing middle folder.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(win_to_unix_path(tw_ + u"\\DIR\\New\\Deeper", &native));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // An unknown drive still fails, even when missing folders are allowed.
  EXPECT_FALSE(win_to_unix_path_missing_folders(u"Q:\\nowhere", &native));
}

// A CD drive without a disc: its folder is there, yet every path on it is not ready, as on an
// empty drive; the drive itself stays a CD drive.
TEST_F(PathMap, CdDriveWithoutMediumIsNotReady) {
  // Redefining X: with an empty label and file system name makes it a CD drive without a medium
  // over the same folder.
  remove_drive(u'X');
  ASSERT_TRUE(define_drive(u'X', v_, u"\\Device\\Jextor\\VirtualDisk3", DRIVE_CDROM, u"", u""));
  std::string native;
  WIN32_FIND_DATAW fd;
  WCHAR label[MAX_PATH];
  DWORD a, b, c, d;
  struct Call {
    const char* what;
    std::function<bool()> fails;
  } calls[] = {
      {"map root", [&] { return !win_to_unix_path(u"X:\\", &native, false); }},
      {"map file", [&] { return !win_to_unix_path(u"X:\\Readme.TXT", &native, false); }},
      {"attributes", [] { return GetFileAttributesW(u"X:\\") == INVALID_FILE_ATTRIBUTES; }},
      {"exists", [] { return !PathFileExistsW(u"x:\\readme.txt"); }},
      {"find", [&] { return FindFirstFileW(u"X:\\*", &fd) == INVALID_HANDLE_VALUE; }},
      {"open", [] {
         return CreateFileW(u"X:\\Readme.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr) ==
                INVALID_HANDLE_VALUE;
       }},
      {"volume", [&] { return !GetVolumeInformationW(u"X:\\", label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0); }},
      {"free space", [&] { return !GetDiskFreeSpaceW(u"X:\\", &a, &b, &c, &d); }},
  };
  // Every call in the table must fail and leave ERROR_NOT_READY as the last error, whether it
  // maps, searches, opens or asks about the volume.
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    SetLastError(0);
    EXPECT_TRUE(call.fails());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  }
  // Not being ready does not change the drive type.
  EXPECT_EQ(GetDriveTypeW(u"X:\\"), DRIVE_CDROM);
  // A disc in again: the same folder reads.
  remove_drive(u'X');
  ASSERT_TRUE(define_drive(u'X', v_, u"\\Device\\Jextor\\VirtualDisk3", DRIVE_CDROM, u"DISC", u"CDFS"));
  EXPECT_TRUE(PathFileExistsW(u"X:\\Readme.TXT"));
}

TEST(PathMapDevice, is_device_path) {
  struct Row {
    const char* label;
    std::u16string in;
    bool device;
  };
  const Row rows[] = {
      {"volume", u"\\\\.\\X:", true},
      {"driver", u"\\\\.\\JXDriver", true},
      {"forward slashes", u"//./JXDriver", true},
      {"verbatim volume name", u"\\\\?\\Volume{0}\\", true},
      {"verbatim drive", u"\\\\?\\C:\\a", false},
      {"verbatim drive alone", u"\\\\?\\C:", false},
      {"verbatim UNC", u"\\\\?\\UNC\\s\\x", false},
      {"UNC", u"\\\\server\\share", false},
      {"drive", u"C:\\a", false},
      {"short", u"\\\\.", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(is_device_path(r.in), r.device);
  }
}

// ---- Native to Windows ------------------------------------------------------------------------

TEST_F(PathMap, NativeToWindows) {
  const std::string c = c_drive_root();
  ASSERT_TRUE(make_dirs(c + "/mnt/y"));
  // Y: is a fixed drive rooted inside C:'s folder, given with a trailing slash, to check that the
  // deeper root wins over C:.
  ASSERT_TRUE(define_drive(u'Y', c + "/mnt/y/", u"\\Device\\Jextor\\VirtualDisk4", DRIVE_FIXED, u"", u"NTFS"));
  struct Row {
    const char* label;
    std::string native;
    std::u16string win;
  };
  // "C sibling" begins with C's root path but is not under it, so it stays on Z:. "Virtual inside
  // C wins" maps to Y:, since that root is deeper than C:'s.
  const Row rows[] = {
      {"root", "/", u"Z:\\"},
      {"plain", "/usr/share/doc", u"Z:\\usr\\share\\doc"},
      {"collapsed", "/usr//./lib/../share/", u"Z:\\usr\\share"},
      {"above root", "/../../etc", u"Z:\\etc"},
      {"C root", c, u"C:\\"},
      {"C folder", c + "/Windows/System32", u"C:\\Windows\\System32"},
      {"C sibling is not C", c + "x/a", U16("Z:" + c + "x/a")},
      {"virtual root", v_, u"X:\\"},
      {"virtual file", v_ + "/a/b.txt", u"X:\\a\\b.txt"},
      {"virtual inside C wins", c + "/mnt/y/f", u"Y:\\f"},
      {"non-ASCII", "/tmp/中文/é", u"Z:\\tmp\\中文\\é"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Only the "C sibling" row, built from a native string, carries '/'; the loop turns it into
    // '\' so every row compares in Windows form.
    std::u16string expect = r.win;
    for (auto& ch : expect)
      if (ch == u'/') ch = u'\\';
    EXPECT_EQ(U8(unix_to_win_path(r.native)), U8(expect));
  }
  EXPECT_TRUE(remove_drive(u'Y'));
  // Once Y: is removed, the same native path falls back to C:.
  EXPECT_EQ(U8(unix_to_win_path(c + "/mnt/y/f")), "C:\\mnt\\y\\f");
}

TEST_F(PathMap, RoundTrip) {
  // Each of Z:, X: and C: has to map a path out and back to the same native path.
  for (const std::string& native : {t_ + "/Dir/File.txt", v_ + "/Readme.TXT", c_drive_root() + "/Windows"}) {
    SCOPED_TRACE(native);
    std::string back;
    ASSERT_TRUE(win_to_unix_path(unix_to_win_path(native), &back, false));
    EXPECT_EQ(back, native);
  }
}

// ---- GetFullPathNameW -------------------------------------------------------------------------

TEST(full_path_name, LexicalRules) {
  ASSERT_TRUE(make_dirs(c_drive_root() + "/Work/Sub"));
  // The current folder C:\Work\Sub gives the base for the drive-relative and relative rows.
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Work\\Sub"));
  const std::string c = c_drive_root();
  struct Row {
    const char* label;
    std::u16string in;
    std::u16string out;
  };
  const Row rows[] = {
      // absolute
      {"dotdot after file", u"C:\\dir\\X.dll\\..\\7z.dll", u"C:\\dir\\7z.dll"},
      {"dotdot above root", u"C:\\dir\\..\\..\\..\\a", u"C:\\a"},
      {"only dotdots", u"C:\\dir\\..\\..", u"C:\\"},
      {"trailing backslash kept", u"C:\\dir\\", u"C:\\dir\\"},
      {"dot removed", u"c:\\Dir\\.", u"c:\\Dir"},
      {"dot then backslash", u"C:\\dir\\.\\", u"C:\\dir\\"},
      {"forward slashes", u"C:/dir//sub///f.txt", u"C:\\dir\\sub\\f.txt"},
      {"trailing dots and spaces", u"C:\\dir\\file. . ", u"C:\\dir\\file"},
      {"folder trailing dot", u"C:\\dir.\\file", u"C:\\dir\\file"},
      {"only dots last", u"C:\\dir\\...", u"C:\\dir\\"},
      {"no change", u"C:\\a b\\c.d.e", u"C:\\a b\\c.d.e"},
      // current folder, drive-relative, rooted
      {"drive alone", u"C:", u"C:\\Work\\Sub"},
      {"drive relative", u"C:x.txt", u"C:\\Work\\Sub\\x.txt"},
      {"drive relative up", u"c:..\\y", u"C:\\Work\\y"},
      {"other drive relative", u"D:x.txt", u"D:\\x.txt"},
      {"other drive alone", u"D:", u"D:\\"},
      {"rooted", u"\\x\\y", u"C:\\x\\y"},
      {"relative", u"x\\..\\y", u"C:\\Work\\Sub\\y"},
      {"dotdot", u"..", u"C:\\Work"},
      {"dot", u".", u"C:\\Work\\Sub"},
      // prefixes
      {"verbatim as given", u"\\\\?\\C:\\a\\..\\b/c.", u"\\\\?\\C:\\a\\..\\b/c."},
      {"device", u"\\\\.\\X:", u"\\\\.\\X:"},
      {"device collapsed", u"\\\\.\\C:\\a\\..\\b", u"\\\\.\\C:\\b"},
      {"device driver", u"\\\\.\\JXDriver", u"\\\\.\\JXDriver"},
      {"UNC", u"\\\\server\\share\\a\\..\\b", u"\\\\server\\share\\b"},
      {"UNC above share", u"\\\\server\\share\\..\\..", u"\\\\server\\share\\"},
      {"UNC forward", u"//server/share/x", u"\\\\server\\share\\x"},
      // native absolute paths from outside
      {"native", u"/home/x", u"Z:\\home\\x"},
      {"native collapsed", u"/home/../etc/", u"Z:\\etc\\"},
      {"native root", u"/", u"Z:\\"},
      {"native in C", U16(c + "/Windows"), u"C:\\Windows"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(U8(full_path(r.in)), U8(r.out));
    // A successful call leaves the last error untouched.
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  }
}

TEST(full_path_name, BufferSizesAndFilePart) {
  const std::u16string expect = u"C:\\dir\\file.txt";
  // len is 15 for "C:\dir\file.txt": a buffer of 16 units fits it with its terminator, and a
  // buffer of 15 gets 16 back as the size needed.
  const DWORD len = static_cast<DWORD>(expect.size());
  struct Row {
    const char* label;
    DWORD size;
    DWORD ret;
    bool written;
  };
  const Row rows[] = {
      {"large", 100, len, true},
      {"exact", len + 1, len, true},
      {"one short", len, len + 1, false},
      {"zero", 0, len + 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[100];
    std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
    // part starts as a marker pointer, so the test can tell whether the call wrote it.
    LPWSTR part = reinterpret_cast<LPWSTR>(0x1);
    SetLastError(0xdeadbeef);
    // The zero-size row passes a null buffer, which is allowed when the size is zero.
    EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\sub\\..\\file.txt", r.size, r.size ? buf : nullptr, &part), r.ret);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    if (r.written) {
      EXPECT_EQ(std::u16string(buf), expect);
      // The file part begins after "C:\dir\", 7 units into the buffer.
      EXPECT_EQ(part, buf + 7);
    } else {
      // A buffer too small is left untouched, and so is the file part.
      EXPECT_EQ(buf[0], WCHAR(0xcccc));
      EXPECT_EQ(part, reinterpret_cast<LPWSTR>(0x1));
    }
  }
  WCHAR buf[100];
  LPWSTR part = buf;
  EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\", 100, buf, &part), 7u);
  EXPECT_EQ(part, nullptr);  // ends in a backslash: no file part
  EXPECT_EQ(GetFullPathNameW(u"C:\\", 100, buf, &part), 3u);
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(GetFullPathNameW(u"C:\\a", 100, buf, nullptr), 4u);  // lpFilePart is optional

  SetLastError(0xdeadbeef);
  // An empty path fails with ERROR_INVALID_NAME, while a null path fails with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(GetFullPathNameW(u"", 100, buf, &part), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetFullPathNameW(nullptr, 100, buf, &part), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Current folder ----------------------------------------------------------------------------

TEST(current_directory, StartsAtTheNativeCurrentFolder) {
  WCHAR buf[PATH_MAX];
  DWORD n = GetCurrentDirectoryW(PATH_MAX, buf);
  ASSERT_GT(n, 0u);
  // Before any SetCurrentDirectoryW in this process, the current folder is the native one in its
  // mapped Windows form.
  EXPECT_EQ(U8(std::u16string(buf, n)), U8(unix_to_win_path(NativeCwd())));
}

TEST(current_directory, SetFollowsNativeAndKeepsTheGivenForm) {
  std::string t = jxtest::MakeTempDir("cwd");
  ASSERT_TRUE(make_dirs(t + "/Folder"));
  ASSERT_TRUE(jxtest::WriteFile(t + "/file.txt", "x"));
  std::u16string tw = unix_to_win_path(t);

  SetLastError(0xdeadbeef);
  // The path is given with a trailing backslash; the call must also change the native current
  // folder.
  ASSERT_TRUE(SetCurrentDirectoryW((tw + u"\\Folder\\").c_str()));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_EQ(NativeCwd(), t + "/Folder");
  const std::u16string expect = tw + u"\\Folder";  // as given, without the trailing backslash
  const DWORD len = static_cast<DWORD>(expect.size());
  WCHAR buf[PATH_MAX];
  EXPECT_EQ(GetCurrentDirectoryW(PATH_MAX, buf), len);
  EXPECT_EQ(U8(buf), U8(expect));
  std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
  // Same size contract as GetFullPathNameW: on success it returns the length without the
  // terminator, and when the buffer is too small it returns the size needed with the terminator.
  EXPECT_EQ(GetCurrentDirectoryW(len + 1, buf), len);  // exact
  EXPECT_EQ(GetCurrentDirectoryW(len, buf + len + 2), len + 1);  // one short
  // The short call wrote at buf + len + 2; that unit still holds the fill value, so nothing was
  // written.
  EXPECT_EQ(buf[len + 2], WCHAR(0xcccc));
  EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), len + 1);

  ASSERT_TRUE(SetCurrentDirectoryW(u".."));
  EXPECT_EQ(NativeCwd(), t);
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
  EXPECT_EQ(NativeCwd(), c_drive_root());
  // The root of C: keeps its backslash, giving 3 units.
  EXPECT_EQ(GetCurrentDirectoryW(PATH_MAX, buf), 3u);
  EXPECT_EQ(U8(buf), "C:\\");

  struct Row {
    const char* label;
    std::u16string in;
    DWORD error;
  };
  const Row rows[] = {
      {"file", tw + u"\\file.txt", ERROR_DIRECTORY},
      {"missing", tw + u"\\nothing", ERROR_FILE_NOT_FOUND},
      {"missing middle", tw + u"\\nothing\\x", ERROR_PATH_NOT_FOUND},
      {"unknown drive", u"Q:\\", ERROR_PATH_NOT_FOUND},
      {"UNC", u"\\\\server\\share", ERROR_BAD_NETPATH},
      {"empty", u"", ERROR_INVALID_NAME},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetCurrentDirectoryW(r.in.c_str()));
    EXPECT_EQ(GetLastError(), r.error);
    // Each failed call leaves the native current folder at C:'s root, where the earlier call put
    // it.
    EXPECT_EQ(NativeCwd(), c_drive_root());  // unchanged
  }
}

// ---- Long and short names ------------------------------------------------------------------------

// Only where names are searched by case (C:'s folder) can a name differ from the one on disk.
TEST(LongPathName, GivesOnDiskCase) {
  // The folder is made under C:'s root, so names there are matched without regard to case and can
  // differ from their on-disk spelling.
  std::string t = c_drive_root() + "/long-XXXXXX";
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  // Removes the folder when the test ends, even when an ASSERT returns early.
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } gone{t};
  ASSERT_TRUE(make_dirs(t + "/Mixed Case/Sub"));
  ASSERT_TRUE(jxtest::WriteFile(t + "/Mixed Case/Sub/Name.TXT", "x"));
  std::u16string tw = unix_to_win_path(t);
  // The relative rows resolve from this folder.
  ASSERT_TRUE(SetCurrentDirectoryW(tw.c_str()));
  struct Row {
    const char* label;
    std::u16string in;
    std::u16string out;
  };
  // A relative path stays relative, keeping its "." and ".." components and its slashes; only the
  // case of each name is replaced by the on-disk case.
  const Row rows[] = {
      {"absolute", tw + u"\\mixed case\\SUB\\name.txt", tw + u"\\Mixed Case\\Sub\\Name.TXT"},
      {"relative stays relative", u"mixed case\\.\\sub\\..\\SUB\\", u"Mixed Case\\.\\Sub\\..\\Sub\\"},
      {"forward slashes kept", u"MIXED CASE/sub", u"Mixed Case/Sub"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[PATH_MAX];
    SetLastError(0xdeadbeef);
    DWORD n = GetLongPathNameW(r.in.c_str(), buf, PATH_MAX);
    EXPECT_EQ(n, r.out.size());
    EXPECT_EQ(U8(buf), U8(r.out));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    n = GetShortPathNameW(r.in.c_str(), buf, PATH_MAX);  // no 8.3 names: as given
    EXPECT_EQ(U8(std::u16string(buf, n)), U8(r.in));
  }
  const std::u16string in = tw + u"\\MIXED CASE";
  const DWORD len = static_cast<DWORD>(in.size());
  WCHAR buf[PATH_MAX];
  std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
  // One unit short returns the size needed with the terminator and writes nothing.
  EXPECT_EQ(GetLongPathNameW(in.c_str(), buf, len), len + 1);  // one short
  EXPECT_EQ(buf[0], WCHAR(0xcccc));
  EXPECT_EQ(GetLongPathNameW(in.c_str(), buf, len + 1), len);  // exact

  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetLongPathNameW((tw + u"\\none.txt").c_str(), buf, PATH_MAX), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetLongPathNameW((tw + u"\\none\\x.txt").c_str(), buf, PATH_MAX), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetLongPathNameW(u"", buf, PATH_MAX), 0u);
  // An empty path fails with ERROR_PATH_NOT_FOUND here, unlike GetFullPathNameW, which reports
  // ERROR_INVALID_NAME.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Elsewhere a name in another case is another name, and not there.
  std::string host = jxtest::MakeTempDir("long");
  ASSERT_TRUE(make_dirs(host + "/Mixed Case"));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetLongPathNameW((unix_to_win_path(host) + u"\\mixed case").c_str(), buf, PATH_MAX), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Moves the current folder off the folder under C: before Gone removes it at the end of the
  // test.
  ASSERT_TRUE(SetCurrentDirectoryW(u"Z:\\"));
}

}  // namespace
