/*
 * Tests the emulated Windows environment and special-folder calls. SetEnvironmentVariableW writes
 * through to the native process environment, which the env_reader child inherits.
 * GetEnvironmentVariableW finds names regardless of case, shows path-valued variables as Z: paths,
 * and falls back on Windows variables the layer provides. Size rules are checked by filling
 * buffers with a marker and comparing both what is returned and what is written. The
 * special-folder tests set XDG variables and write user-dirs.dirs files.
 */
#include <win/env.h>
#include <win/error.h>
#include <win/names.h>
#include <win/string.h>
#include <win/system.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace win;

namespace {

namespace fs = std::filesystem;

// A '"' in a native name is U+F022 on the Windows side.
std::u16string Win(const std::string& native) { return u"Z:" + detail::path_to_windows(Utf8ToUtf16(native), u'/'); }

// Returns "<missing>" when the call returns 0 (absent or empty value) or when the value does not
// fit in 2048 characters, because then the return is the size needed.
std::u16string Get(const WCHAR* name) {
  WCHAR buf[2048];
  DWORD n = GetEnvironmentVariableW(name, buf, 2048);
  return n && n < 2048 ? std::u16string(buf, n) : std::u16string(u"<missing>");
}

// Reads the native environment directly, bypassing the Windows view.
std::string Native(const char* name) {
  const char* v = getenv(name);
  return v ? v : "<unset>";
}

// Exit code 0 when the native variable args[0] has the value args[1] ("<unset>": not set).
JX_CHILD(env_reader) {
  // A wrong argument count exits with 2, which is distinct from a mismatch (1).
  if (args.size() != 2) return 2;
  return Native(args[0].c_str()) == args[1] ? 0 : 1;
}

TEST(Environment, NamesAreCaseInsensitiveAndWrittenThrough) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"JxMixedCase", u"one"));
  // The native variable keeps the spelling it was first created with.
  EXPECT_EQ(Native("JxMixedCase"), "one");
  EXPECT_EQ(Get(u"JXMIXEDCASE"), u"one");
  EXPECT_EQ(Get(u"jxmixedcase"), u"one");

  // Another spelling updates the same variable.
  ASSERT_TRUE(SetEnvironmentVariableW(u"JXMIXEDCASE", u"two"));
  // A second spelling updates the existing native variable in place instead of creating an
  // upper-case twin.
  EXPECT_EQ(Native("JxMixedCase"), "two");
  EXPECT_EQ(Native("JXMIXEDCASE"), "<unset>");

  // Native variables are seen through the fold too.
  setenv("JX_NATIVE_ONLY", "from linux", 1);
  EXPECT_EQ(Get(u"Jx_Native_Only"), u"from linux");

  // An exact spelling wins over another one.
  setenv("JX_TWICE", "upper", 1);
  // Two native variables that differ only in case. A lookup prefers the exact spelling.
  setenv("jx_twice", "lower", 1);
  EXPECT_EQ(Get(u"jx_twice"), u"lower");
  EXPECT_EQ(Get(u"JX_TWICE"), u"upper");

  // Deleting by any spelling removes the native variable. A later get returns 0 with
  // ERROR_ENVVAR_NOT_FOUND.
  ASSERT_TRUE(SetEnvironmentVariableW(u"jxmixedcase", nullptr));
  EXPECT_EQ(Native("JxMixedCase"), "<unset>");
  SetLastError(0xdeadbeef);
  WCHAR buf[8];
  EXPECT_EQ(GetEnvironmentVariableW(u"JxMixedCase", buf, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // Deleting a variable that was never set still succeeds.
  EXPECT_TRUE(SetEnvironmentVariableW(u"JxNeverSet", nullptr));
}

// A null name, an empty name and a name containing '=' are refused by set with
// ERROR_INVALID_PARAMETER, and get reports them as not found.
TEST(Environment, BadNames) {
  for (const WCHAR* name : {static_cast<const WCHAR*>(nullptr), u"", u"A=B"}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEnvironmentVariableW(name, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WCHAR buf[8];
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetEnvironmentVariableW(name, buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  }
}

// The value is stored natively as UTF-8, so the child compares it with its UTF-8 bytes.
TEST(Environment, NativeChildSeesWhatWasSet) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"JX_FOR_CHILD", u"hello w\u00f6rld"));
  EXPECT_EQ(jxtest::RunChild("env_reader", {"JX_FOR_CHILD", "hello w\xc3\xb6rld"}), 0);
  // Deleting through the lower-case spelling must also clear what the child inherits.
  ASSERT_TRUE(SetEnvironmentVariableW(u"jx_for_child", nullptr));
  EXPECT_EQ(jxtest::RunChild("env_reader", {"JX_FOR_CHILD", "<unset>"}), 0);
}

TEST(Environment, GetSizeRules) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"JX_ABC", u"abc"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"JX_EMPTY", u""));
  struct Row {
    const char* label;
    const WCHAR* name;
    DWORD size;
    DWORD result;
    DWORD error;  // 0xdeadbeef: untouched
    std::u16string text;  // what the buffer holds afterwards ("\xcccc..." = untouched)
  } rows[] = {
      {"large", u"JX_ABC", 10, 3, 0xdeadbeef, u"abc"},
      {"exactly fitting", u"JX_ABC", 4, 3, 0xdeadbeef, u"abc"},
      {"one short", u"JX_ABC", 3, 4, 0xdeadbeef, u"\xcccc\xcccc\xcccc"},
      {"no buffer", u"JX_ABC", 0, 4, 0xdeadbeef, u"\xcccc\xcccc\xcccc"},
      {"empty value", u"JX_EMPTY", 4, 0, ERROR_SUCCESS, u""},
      {"empty value, no buffer", u"JX_EMPTY", 0, 1, 0xdeadbeef, u"\xcccc\xcccc\xcccc"},
      {"missing", u"JX_MISSING", 10, 0, ERROR_ENVVAR_NOT_FOUND, u"\xcccc\xcccc\xcccc"},
  };
  // A value that fits returns its length without the NUL (3). A buffer too small, or none, returns
  // the size with the NUL (4) and writes nothing. An empty value returns 0 and sets ERROR_SUCCESS
  // so it can be told from a missing one, but with no buffer it returns 1.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[16];
    std::fill(std::begin(buf), std::end(buf), u'\xcccc');
    // Terminates the array so std::u16string(buf) stays in bounds even when nothing was written.
    buf[15] = 0;
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetEnvironmentVariableW(r.name, buf, r.size), r.result);
    EXPECT_EQ(GetLastError(), r.error);
    // Compares only a prefix, because an untouched buffer is longer than the marker text.
    EXPECT_EQ(std::u16string(buf).substr(0, r.text.size()), r.text);
    if (r.text.empty()) {
      EXPECT_EQ(buf[0], 0);
    }
  }
}

TEST(Environment, Expansion) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"JXA", u"alpha"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"JX_EMPTY", u""));
  // After an unknown name is left as written, scanning resumes past its closing '%'. So in
  // "%JX_UNKNOWN%JXA%" the trailing "JXA%" has no opening '%' and stays.
  struct Row {
    const char* label;
    const WCHAR* in;
    const WCHAR* out;
  } rows[] = {
      // plain text
      {"no variables", u"plain text", u"plain text"},
      {"empty", u"", u""},
      // known variables
      {"whole", u"%JXA%", u"alpha"},
      {"case-insensitive inside text", u"x%jxa%y", u"xalphay"},
      {"twice", u"%JXA%%Jxa%", u"alphaalpha"},
      {"empty value", u"a%JX_EMPTY%b", u"ab"},
      // left as written
      {"unknown", u"%JX_UNKNOWN%", u"%JX_UNKNOWN%"},
      {"scan resumes after an unknown one", u"%JX_UNKNOWN%JXA%", u"%JX_UNKNOWN%JXA%"},
      {"unknown then known", u"%JX_UNKNOWN%%JXA%", u"%JX_UNKNOWN%alpha"},
      {"lone percent at the end", u"100%", u"100%"},
      {"unterminated", u"%JXA", u"%JXA"},
      {"double percent", u"%%", u"%%"},
      {"a lone % pairs with the next one", u"5% of %JXA%", u"5% of %JXA%"},
  };
  // The return value counts the terminating NUL: "alpha" gives 6, "" gives 1.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[64];
    DWORD n = ExpandEnvironmentStringsW(r.in, buf, 64);
    std::u16string expected(r.out);
    EXPECT_EQ(n, expected.size() + 1);
    EXPECT_EQ(std::u16string(buf), expected);
  }
}

TEST(Environment, ExpansionSizeRules) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"JXA", u"alpha"));
  const WCHAR* in = u"<%JXA%>";  // "<alpha>": 7 characters, 8 with NUL
  // The needed size 8 is returned for every buffer size. The buffer is written only when it holds
  // all 8.
  for (DWORD size : {8u, 7u, 0u}) {
    SCOPED_TRACE(size);
    WCHAR buf[16];
    std::fill(std::begin(buf), std::end(buf), u'\xcccc');
    EXPECT_EQ(ExpandEnvironmentStringsW(in, buf, size), 8u);
    if (size >= 8) {
      EXPECT_EQ(std::u16string(buf), u"<alpha>");
    } else {
      EXPECT_EQ(buf[0], u'\xcccc');
    }
  }
  // A null buffer with size 0 is a pure size query.
  EXPECT_EQ(ExpandEnvironmentStringsW(in, nullptr, 0), 8u);
}

TEST(Environment, LayerProvidesWindowsVariables) {
  // The layer takes its provided variables once per process, and this test deletes some.
  if (jxtest::RanAlone()) return;
  // Computed at first use in this process: clear what a native environment may carry.
  for (const char* n : {"TMP", "TEMP", "APPDATA", "LOCALAPPDATA", "USERPROFILE", "COMPUTERNAME", "USERNAME", "windir",
                        "SystemRoot", "SystemDrive"})
    unsetenv(n);
  // TEMP and TMP are derived from TMPDIR, so its value is captured before the provided variables
  // are read.
  std::string tmpdir = Native("TMPDIR");
  // The folder variables come from XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR and HOME as Z: paths.
  // The system ones are fixed C: paths. Names match in any case.
  struct Row {
    const WCHAR* name;
    std::u16string value;
  } rows[] = {
      {u"APPDATA", Win(Native("XDG_CONFIG_HOME"))},
      {u"LOCALAPPDATA", Win(Native("XDG_DATA_HOME"))},
      {u"TEMP", Win(tmpdir)},
      {u"tmp", Win(tmpdir)},
      {u"USERPROFILE", Win(Native("HOME"))},
      {u"SystemRoot", u"C:\\Windows"},
      {u"WINDIR", u"C:\\Windows"},
      {u"SystemDrive", u"C:"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.name));
    EXPECT_EQ(Get(r.name), r.value);
  }
  // COMPUTERNAME must match GetComputerNameW exactly.
  WCHAR computer[16];
  DWORD len = 16;
  ASSERT_TRUE(GetComputerNameW(computer, &len));
  EXPECT_EQ(Get(u"COMPUTERNAME"), std::u16string(computer, len));
  EXPECT_NE(Get(u"USERNAME"), u"<missing>");

  // None of it reaches the native environment: native programs keep their view.
  EXPECT_EQ(Native("APPDATA"), "<unset>");
  EXPECT_EQ(Native("TEMP"), "<unset>");
  // TMPDIR is left untouched by deriving TEMP from it.
  EXPECT_EQ(Native("TMPDIR"), tmpdir);

  // As the system finds its settings folder.
  WCHAR buf[512];
  // n counts the NUL, so the text is n - 1 characters.
  DWORD n = ExpandEnvironmentStringsW(u"%APPDATA%\\Jextor Driver", buf, 512);
  EXPECT_EQ(std::u16string(buf, n - 1), Win(Native("XDG_CONFIG_HOME")) + u"\\Jextor Driver");

  // Provided variables can be replaced and deleted like any other.
  ASSERT_TRUE(SetEnvironmentVariableW(u"windir", nullptr));
  // windir and SystemRoot are provided separately, so deleting one leaves the other.
  EXPECT_EQ(Get(u"windir"), u"<missing>");
  EXPECT_EQ(Get(u"SystemRoot"), u"C:\\Windows");
  // Replacing a provided variable creates a native one under the spelling used here.
  ASSERT_TRUE(SetEnvironmentVariableW(u"SYSTEMDRIVE", u"D:"));
  EXPECT_EQ(Get(u"SystemDrive"), u"D:");
  EXPECT_EQ(Native("SYSTEMDRIVE"), "D:");
}

// TMP, TEMP and APPDATA convert in both directions: native "/var/tmp" reads as "Z:\var\tmp", and
// "Z:\x\y" is stored natively as "/x/y".
TEST(Environment, PathVariablesAreNativeInsideAndWindowsOutside) {
  setenv("TMP", "/var/tmp", 1);
  EXPECT_EQ(Get(u"TMP"), u"Z:\\var\\tmp");
  ASSERT_TRUE(SetEnvironmentVariableW(u"TEMP", u"Z:\\x\\y"));
  EXPECT_EQ(Native("TEMP"), "/x/y");
  EXPECT_EQ(Get(u"TEMP"), u"Z:\\x\\y");
  // Values that are no Windows path stay as they are.
  ASSERT_TRUE(SetEnvironmentVariableW(u"APPDATA", u"relative"));
  EXPECT_EQ(Native("APPDATA"), "relative");
  EXPECT_EQ(Get(u"APPDATA"), u"relative");
  // Other variables are never converted.
  setenv("JX_PATHLIKE", "/usr/bin", 1);
  EXPECT_EQ(Get(u"JX_PATHLIKE"), u"/usr/bin");
}

TEST(Environment, StringsBlock) {
  // Removes any native SystemDrive so the expected "SystemDrive=C:" entry comes from the provided
  // value.
  unsetenv("SystemDrive");
  ASSERT_TRUE(SetEnvironmentVariableW(u"JX_BLOCK", u"1"));
  LPWSTR block = GetEnvironmentStringsW();
  ASSERT_NE(block, nullptr);
  std::vector<std::u16string> entries;
  // The block is a run of NUL-terminated "name=value" entries, ended by an empty one.
  for (const WCHAR* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
  auto has = [&](const std::u16string& e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  EXPECT_TRUE(has(u"JX_BLOCK=1"));
  EXPECT_TRUE(has(u"SystemDrive=C:"));
  // HOME appears with its native value, not as a Z: path.
  EXPECT_TRUE(has(u"HOME=" + Utf8ToUtf16(Native("HOME"))));
  EXPECT_TRUE(FreeEnvironmentStringsW(block));
}

// ---- Special folders --------------------------------------------------------------

std::u16string Folder(int csidl, HRESULT* hr = nullptr) {
  // The marker fill makes a call that writes nothing show up as garbage rather than a stale path.
  WCHAR path[MAX_PATH];
  std::fill(std::begin(path), std::end(path), u'\xcccc');
  HRESULT r = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  if (hr) *hr = r;
  // Reports the HRESULT only when asked, and returns "<failed>" instead of reading the buffer on
  // failure.
  return SUCCEEDED(r) ? std::u16string(path) : std::u16string(u"<failed>");
}

TEST(SpecialFolders, FollowXdgVariables) {
  std::string config = jxtest::MakeTempDir("config");
  std::string data = jxtest::MakeTempDir("data");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(Folder(CSIDL_APPDATA), Win(config));
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), Win(data));
  // The system folders are fixed C: paths, independent of the XDG variables.
  EXPECT_EQ(Folder(CSIDL_SYSTEM), u"C:\\Windows\\System32");
  EXPECT_EQ(Folder(CSIDL_WINDOWS), u"C:\\Windows");

  HRESULT hr = S_OK;
  // A folder value the call does not know fails with E_INVALIDARG.
  EXPECT_EQ(Folder(0x7F, &hr), u"<failed>");
  EXPECT_EQ(hr, E_INVALIDARG);
  // A null output buffer also fails with E_INVALIDARG.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST(SpecialFolders, UserDirs) {
  std::string home = Native("HOME");
  std::string config = Native("XDG_CONFIG_HOME");
  // The quotes in the name force the user-dirs.dirs value to be escaped.
  std::string abs = jxtest::MakeTempDir("docs \"quoted\"");
  fs::create_directories(home + "/Schreibtisch");
  fs::create_directories(home + "/Desktop");
  fs::create_directories(home + "/Documents");
  std::string escaped;
  // Inside the file's quoted values, '"' and '\' each need a preceding backslash.
  for (char c : abs) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  struct Row {
    // With no file the defaults are HOME/Desktop and HOME/Documents. $HOME is expanded and
    // absolute paths are taken as written. Unquoted or unterminated values are ignored.
    // XDG_DESKTOP_DIR in the environment wins over the file.
    const char* label;
    const char* file;  // nullptr: no user-dirs.dirs
    const char* envDesktop;
    std::string desktop;
    std::string documents;
  } rows[] = {
      {"no file", nullptr, nullptr, home + "/Desktop", home + "/Documents"},
      {"file with $HOME and an absolute path", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                               "XDG_DOCUMENTS_DIR=\"@ABS@\"\n",
       nullptr, home + "/Schreibtisch", abs},
      {"invalid values are ignored", "XDG_DESKTOP_DIR=relative/dir\nXDG_DOCUMENTS_DIR=\"unterminated\n", nullptr,
       home + "/Desktop", home + "/Documents"},
      {"environment first", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "@ABS@", abs, home + "/Documents"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Removing the file for every row keeps an earlier row's file from leaking into the next.
    fs::remove(config + "/user-dirs.dirs");
    if (r.file) {
      std::string text = r.file;
      // Replaces the five-character placeholder with the escaped absolute path.
      if (auto pos = text.find("@ABS@"); pos != std::string::npos) text.replace(pos, 5, escaped);
      ASSERT_TRUE(jxtest::WriteFile(config + "/user-dirs.dirs", text));
    }
    if (r.envDesktop) setenv("XDG_DESKTOP_DIR", abs.c_str(), 1);
    else unsetenv("XDG_DESKTOP_DIR");
    EXPECT_EQ(Folder(CSIDL_DESKTOPDIRECTORY), Win(r.desktop));
    // CSIDL_DESKTOP resolves to the same folder as CSIDL_DESKTOPDIRECTORY.
    EXPECT_EQ(Folder(CSIDL_DESKTOP), Win(r.desktop));
    EXPECT_EQ(Folder(CSIDL_PERSONAL), Win(r.documents));
  }
  unsetenv("XDG_DESKTOP_DIR");
  fs::remove(config + "/user-dirs.dirs");
}

TEST(SpecialFolders, MissingFolderAndCreate) {
  std::string home = Native("HOME");
  fs::remove_all(home + "/Documents");
  HRESULT hr = S_OK;
  EXPECT_EQ(Folder(CSIDL_PERSONAL, &hr), u"<failed>");
  // A missing folder fails with ERROR_FILE_NOT_FOUND as an HRESULT. DONT_VERIFY returns the path
  // without creating it, and CREATE makes it.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Folder(CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY), Win(home + "/Documents"));
  EXPECT_FALSE(fs::exists(home + "/Documents"));
  EXPECT_EQ(Folder(CSIDL_PERSONAL | CSIDL_FLAG_CREATE), Win(home + "/Documents"));
  EXPECT_TRUE(fs::is_directory(home + "/Documents"));

  fs::remove_all(home + "/Desktop");
  WCHAR path[MAX_PATH];
  // The last argument asks for creation: FALSE fails on the missing Desktop, and TRUE creates it.
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE));
  EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOPDIRECTORY, TRUE));
  EXPECT_EQ(std::u16string(path), Win(home + "/Desktop"));
}

TEST(SpecialFolders, SystemAndWindowsDirectorySizeRules) {
  struct Row {
    const char* label;
    UINT (*fn)(LPWSTR, UINT);
    std::u16string text;
  } rows[] = {
      {"system", GetSystemDirectoryW, u"C:\\Windows\\System32"},
      {"windows", GetWindowsDirectoryW, u"C:\\Windows"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const UINT len = static_cast<UINT>(r.text.size());
    WCHAR buf[64];
    std::fill(std::begin(buf), std::end(buf), u'\xcccc');
    // An exact fit returns the length without the NUL. One character short returns the needed size
    // with the NUL and writes nothing, as does a null buffer.
    EXPECT_EQ(r.fn(buf, len + 1), len);  // exactly fitting
    EXPECT_EQ(std::u16string(buf), r.text);
    std::fill(std::begin(buf), std::end(buf), u'\xcccc');
    EXPECT_EQ(r.fn(buf, len), len + 1);  // one short: the size needed
    EXPECT_EQ(buf[0], u'\xcccc');
    EXPECT_EQ(r.fn(nullptr, 0), len + 1);
    EXPECT_EQ(r.fn(buf, 64), len);
  }
}

}  // namespace
