/*
 * Tests the private profile (INI file) functions against real files on the host. Each test writes
 * raw text through a file's native path, calls the GetPrivateProfile and WritePrivateProfile
 * functions with the Windows form of the same path, and compares the returned data or the exact
 * file bytes. Reads cover integer parsing, trimming and unquoting, buffer truncation and
 * NUL-separated lists. Writes cover creating, deleting, editing in place, rejecting line breaks,
 * encodings and a failed write. Child processes started through jxtest check that writes reach the
 * file at once and that concurrent writers lose no key.
 */
#include "win/pathmap.h"

#include <win/error.h>
#include <win/profile.h>
#include <win/string.h>

#include <jxtest.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <tuple>

using namespace win;

namespace {

// Holds one INI path in two forms: `native` for reading and writing the bytes directly from the
// test, and `win` for passing to the profile API.
struct IniFile {
  std::string native;
  std::u16string win;
  explicit IniFile(const std::string& name = "test.ini") {
    // The file is not created here, so tests that write nothing start with a missing file.
    native = jxtest::MakeTempDir("ini") + "/" + name;
    // Converts to the Windows form so the API resolves it back to the same host file as `native`.
    win = detail::unix_to_win_path(native);
  }
  LPCWSTR w() const { return win.c_str(); }
};

// Reads a string value into a buffer of `size` characters and returns only the `r` characters the
// call reports. When `key` or `app` is null, the result is a NUL-separated list, and the inner
// NULs are kept because `substr` counts them. For example, "name1\0name2\0" comes back as 12
// characters.
std::u16string get_string(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPCWSTR file, DWORD size = 256, DWORD* ret = nullptr) {
  // Prefilled with 0xCCCC so that characters the call did not write cannot pass for real output.
  std::u16string buf(size, u'\xCCCC');
  DWORD r = GetPrivateProfileStringW(app, key, def, buf.data(), size, file);
  if (ret) *ret = r;
  return buf.substr(0, r);
}

// Each row becomes a key in one section, and the result is compared as a UINT, so negative and
// overflowing inputs show how the value wraps modulo 2^32.
TEST(Profile, IntParsing) {
  IniFile f;
  struct Row {
    const char* label;
    // A row with a null value writes no line, and it is looked up under the key "missing" so that
    // the default is returned.
    const char* value;  // nullptr: key missing
    INT def;
    UINT expected;
  } rows[] = {
      {"plain", "42", 5, 42},
      {"leading space", " 42", 5, 42},
      {"negative", "-7", 5, static_cast<UINT>(-7)},
      {"plus", "+3", 5, 3},
      {"trailing letters", "12abc", 5, 12},
      {"no digits", "abc", 5, 0},
      {"empty value", "", 5, 5},
      {"missing key", nullptr, 5, 5},
      {"hex prefix", "0x10", 5, 16},
      {"octal prefix", "0o17", 5, 15},
      {"binary prefix", "0b101", 5, 5},
      {"quoted", "\"12\"", 5, 12},
      {"2^32 wraps to 0", "4294967296", 5, 0},
      {"2^32+1 wraps to 1", "4294967297", 5, 1},
      {"negative wrap", "-4294967297", 5, 0xFFFFFFFFu},
      {"digit then letter", "42A94967297", 5, 42},
      {"letter first", "B4294967297", 5, 0},
  };
  // Keys are numbered only for rows that have a value. The 17 rows give k0 to k15: "empty value"
  // is k6, "missing key" is skipped, and "hex prefix" becomes k7.
  std::string text = "[s]\r\n";
  int i = 0;
  for (auto& r : rows)
    if (r.value) text += "k" + std::to_string(i++) + "=" + r.value + "\r\n";
  ASSERT_TRUE(jxtest::WriteFile(f.native, text));
  i = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    // `i` advances in the same cases as in the writing loop, so each row reads back its own key.
    // The section is asked for as "S" although it was written as "s", so section lookup must
    // ignore case.
    std::u16string key = r.value ? u"k" + Utf8ToUtf16(std::to_string(i++)) : u"missing";
    EXPECT_EQ(GetPrivateProfileIntW(u"S", key.c_str(), r.def, f.w()), r.expected);
  }
  // Appending "x" names a file that does not exist, and the default comes back.
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"k0", 9, (f.win + u"x").c_str()), 9u);  // missing file
}

// Covers section headers with blanks around the brackets and the name, values trimmed at both
// ends, a matching pair of quotes removed with the blanks inside kept, and quotes left alone when
// unmatched or alone. A value cut only at the first '=' is checked too. With duplicate keys or
// sections, only the first counts, whatever the case of its name.
TEST(Profile, StringReadsTrimAndUnquote) {
  IniFile f;
  ASSERT_TRUE(jxtest::WriteFile(f.native,
                                "  [ Main ]  \r\n"
                                "  Spaced  =   some value   \r\n"
                                "Double=\"  in quotes  \"\r\n"
                                "Single='x'\r\n"
                                "Mixed=\"abc'\r\n"
                                "Lone=\"\r\n"
                                "Empty=\r\n"
                                "Inner=a=b\r\n"
                                "Dup=first\r\n"
                                "dup=second\r\n"
                                "[main]\r\n"
                                "Later=hidden by the first section\r\n"));
  struct Row {
    const char16_t* key;
    const char16_t* expected;
  } rows[] = {
      {u"spaced", u"some value"}, {u"DOUBLE", u"  in quotes  "}, {u"single", u"x"}, {u"mixed", u"\"abc'"},
      {u"lone", u"\""},           {u"empty", u""},               {u"inner", u"a=b"}, {u"dup", u"first"},
      {u"later", u"dflt"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.key));
    EXPECT_EQ(get_string(u"MAIN", r.key, u"dflt", f.w()), r.expected);
  }
  // Missing key: the default without its trailing blanks, last error "not found".
  SetLastError(0xdeadbeef);
  // Only trailing blanks are cut from the default, and a missing key sets the last error even
  // though a value is returned.
  EXPECT_EQ(get_string(u"main", u"nokey", u"def  ", f.w()), u"def");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A null default gives an empty string instead of failing.
  EXPECT_EQ(get_string(u"main", u"nokey", nullptr, f.w()), u"");
  SetLastError(0xdeadbeef);
  // A missing file behaves like a missing key: the default is returned and the error is "not
  // found".
  EXPECT_EQ(get_string(u"main", u"x", u"d", (f.win + u".none").c_str()), u"d");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The buffer is `size` characters and the result always ends in a NUL. When the value fits, the
// return is its length. When it does not fit, the return is size-1 and the value is cut: with size
// 6, "abcde" plus a NUL is written and 5 is returned. Size 1 leaves room only for the NUL and
// returns 0.
TEST(Profile, ValueBufferCut) {
  IniFile f;
  ASSERT_TRUE(jxtest::WriteFile(f.native, "[s]\nk=abcdef\n"));
  struct Row {
    const char* label;
    DWORD size;
    DWORD ret;
    const char16_t* text;
  } rows[] = {{"fits", 10, 6, u"abcdef"}, {"exact", 7, 6, u"abcdef"}, {"one short", 6, 5, u"abcde"}, {"one", 1, 0, u""}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Two spare characters after the buffer let `buf[r.size]` detect a write past its end.
    std::u16string buf(r.size + 2, u'\xCCCC');
    EXPECT_EQ(GetPrivateProfileStringW(u"s", u"k", u"", buf.data(), r.size, f.w()), r.ret);
    EXPECT_EQ(std::u16string(buf.c_str()), r.text);
    EXPECT_EQ(buf[r.size], u'\xCCCC');  // nothing written past the buffer
  }
}

// A truncated list returns size-2 and still ends in two NULs, even when the cut falls inside a
// name. With size 18, the buffer holds "section1\0section\0\0" and 16 is returned. With size 2,
// only "\0\0" is written. The "top=" line comes before any section and is not listed.
TEST(Profile, ListsAndTheirCutRules) {
  IniFile f;
  ASSERT_TRUE(jxtest::WriteFile(f.native,
                                "top=before any section\r\n[section1]\r\nname1=a\r\nbare line\r\n; note\r\nname2 = b \r\n"
                                "[section2]\r\n"));
  // Section names: "section1\0section2\0" is 18 characters, 19 with the final NUL.
  struct Row {
    const char* label;
    DWORD size;
    DWORD ret;
    std::u16string content;  // including the final NULs
  } names[] = {
      {"fits", 30, 18, std::u16string(u"section1\0section2\0\0", 19)},
      {"exact", 19, 18, std::u16string(u"section1\0section2\0\0", 19)},
      {"one short", 18, 16, std::u16string(u"section1\0section\0\0", 18)},
      {"cut inside the first", 16, 14, std::u16string(u"section1\0secti\0\0", 16)},
      {"two", 2, 0, std::u16string(u"\0\0", 2)},
  };
  for (auto& r : names) {
    SCOPED_TRACE(r.label);
    std::u16string buf(r.size + 1, u'\xCCCC');
    EXPECT_EQ(GetPrivateProfileSectionNamesW(buf.data(), r.size, f.w()), r.ret);
    EXPECT_EQ(buf.substr(0, r.content.size()), r.content);
    EXPECT_EQ(buf[r.size], u'\xCCCC');
    std::u16string buf2(r.size + 1, u'\xCCCC');
    // A null section name returns the same list of section names as
    // GetPrivateProfileSectionNamesW, with the same truncation and the same return value.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, u"ignored", u"d", buf2.data(), r.size, f.w()), r.ret);
    EXPECT_EQ(buf2, buf);
  }
  // Keys of a section: lines with '=' only ("; note" has none, so it is not a key).
  DWORD ret;
  // A null key lists the section's key names. The section is found although it is asked for in
  // upper case.
  std::u16string keys = get_string(u"SECTION1", nullptr, u"d", f.w(), 64, &ret);
  EXPECT_EQ(keys, std::u16string(u"name1\0name2\0", 12));
  std::u16string buf(9, u'\xCCCC');
  // The same size-2 rule holds for key lists: 9 characters hold "name1\0n\0\0" and 7 is returned.
  EXPECT_EQ(GetPrivateProfileStringW(u"section1", nullptr, u"", buf.data(), 9, f.w()), 7u);
  EXPECT_EQ(buf, std::u16string(u"name1\0n\0\0", 9));
  // The whole section: key=value lines and the lines without '='.
  std::u16string sec(64, u'\xCCCC');
  // `n` counts up to the last entry's NUL but not the closing one, so `n + 1` takes in the whole
  // list. Here that is 33 + 1 = 34 characters. "name2 = b " comes back trimmed to "name2=b".
  DWORD n = GetPrivateProfileSectionW(u"section1", sec.data(), 64, f.w());
  EXPECT_EQ(sec.substr(0, n + 1), std::u16string(u"name1=a\0bare line\0; note\0name2=b\0\0", 34));
  // A missing section returns 0 and still writes an empty list of two NULs.
  EXPECT_EQ(GetPrivateProfileSectionW(u"nosuch", sec.data(), 64, f.w()), 0u);
  EXPECT_EQ(sec[0], 0);
  EXPECT_EQ(sec[1], 0);
}

TEST(Profile, WriteCreatesFileAndSectionAndDeletes) {
  IniFile f;
  EXPECT_TRUE(WritePrivateProfileStringW(u"Calvoro", u"OpenNewDisk", u"1", f.w()));
  // Writing to a missing file creates it with a section header, and every line ends in CRLF.
  EXPECT_EQ(jxtest::ReadFile(f.native), "[Calvoro]\r\nOpenNewDisk=1\r\n");
  EXPECT_TRUE(WritePrivateProfileStringW(u"calvoro", u"Writeback", u"0", f.w()));
  // Section and key match regardless of case, and the write keeps the spelling already in the
  // file. New sections are appended after a blank line.
  EXPECT_TRUE(WritePrivateProfileStringW(u"CALVORO", u"opennewdisk", u"2", f.w()));  // keeps the stored spelling
  EXPECT_TRUE(WritePrivateProfileStringW(u"Other", u"k", u"v", f.w()));
  EXPECT_EQ(jxtest::ReadFile(f.native), "[Calvoro]\r\nOpenNewDisk=2\r\nWriteback=0\r\n\r\n[Other]\r\nk=v\r\n");
  EXPECT_EQ(GetPrivateProfileIntW(u"calvoro", u"OPENNEWDISK", 7, f.w()), 2u);

  // A null value deletes the key, so the default 7 comes back.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Calvoro", u"OpenNewDisk", nullptr, f.w()));
  EXPECT_EQ(GetPrivateProfileIntW(u"Calvoro", u"OpenNewDisk", 7, f.w()), 7u);
  // Deleting a key that does not exist still succeeds.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Calvoro", u"NotThere", nullptr, f.w()));
  // A null key deletes the whole section. Once both keys are gone, only [Other] is left in the
  // file.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Calvoro", nullptr, nullptr, f.w()));
  EXPECT_EQ(jxtest::ReadFile(f.native), "[Other]\r\nk=v\r\n");
  // All three arguments null succeeds without changing anything.
  EXPECT_TRUE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, f.w()));  // flush

  SetLastError(0xdeadbeef);
  // A key or value without a section is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", f.w()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Line breaks could smuggle in keys or sections of their own.
  for (auto [sec, key, val] : {std::tuple{u"Other", u"k", u"v\r\n[Evil]\r\nx=1"}, std::tuple{u"Other", u"k\nx", u"1"},
                               std::tuple{u"a]\n[b", u"k", u"1"}}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WritePrivateProfileStringW(sec, key, val, f.w()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // A section block whose entry contains a line break is refused as a whole. The file bytes show
  // that no entry of it was written.
  EXPECT_FALSE(WritePrivateProfileSectionW(u"Other", u"a=1\0b=2\nc=3\0", f.w()));
  EXPECT_EQ(jxtest::ReadFile(f.native), "[Other]\r\nk=v\r\n");
  // A folder that does not exist: a clear error and no file.
  std::u16string missing = detail::unix_to_win_path(jxtest::MakeTempDir("ini") + "/no/such/dir/a.ini");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", missing.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Profile, WriteKeepsOrderCommentsAndUnknownLines) {
  IniFile f;
  ASSERT_TRUE(jxtest::WriteFile(f.native,
                                "; settings of the plug-in\n"
                                "[INI]\n"
                                "WndWidth=620\n"
                                "; a comment inside\n"
                                "odd line without equals\n"
                                "\n"
                                "[Next]\n"
                                "b=2\n"
                                "a=1"));
  // A new key goes after the section's last non-blank line, before the blank line that separates
  // sections. Comments and lines without '=' stay where they are.
  EXPECT_TRUE(WritePrivateProfileStringW(u"INI", u"Theme", u"3", f.w()));
  // "next"/"A" matches the existing "a" in [Next], so it is updated in place and keeps its
  // spelling. The file is rewritten with CRLF endings throughout, including its last line, which
  // had no line break.
  EXPECT_TRUE(WritePrivateProfileStringW(u"next", u"A", u"10", f.w()));
  EXPECT_EQ(jxtest::ReadFile(f.native),
            "; settings of the plug-in\r\n"
            "[INI]\r\n"
            "WndWidth=620\r\n"
            "; a comment inside\r\n"
            "odd line without equals\r\n"
            "Theme=3\r\n"
            "\r\n"
            "[Next]\r\n"
            "b=2\r\n"
            "a=10\r\n");
}

TEST(Profile, WriteSectionReplacesItsLines) {
  IniFile f;
  ASSERT_TRUE(jxtest::WriteFile(f.native, "[a]\r\nx=1\r\ny=2\r\n\r\n[b]\r\nz=3\r\n"));
  // An existing section keeps its header, and its old lines are replaced by the new block. A new
  // section ([c]) is appended after a blank line.
  EXPECT_TRUE(WritePrivateProfileSectionW(u"A", u"p=1\0q=2\0", f.w()));
  EXPECT_TRUE(WritePrivateProfileSectionW(u"c", u"r=3\0", f.w()));
  EXPECT_EQ(jxtest::ReadFile(f.native), "[a]\r\np=1\r\nq=2\r\n\r\n[b]\r\nz=3\r\n\r\n[c]\r\nr=3\r\n");
  // Null data deletes the section, leaving a single blank line between the remaining sections.
  EXPECT_TRUE(WritePrivateProfileSectionW(u"b", nullptr, f.w()));
  EXPECT_EQ(jxtest::ReadFile(f.native), "[a]\r\np=1\r\nq=2\r\n\r\n[c]\r\nr=3\r\n");
}

TEST(Profile, ReadsUtf16AnsiAndUtf8Files) {
  struct Row {
    const char* label;
    // The rows hold raw file bytes in different encodings that must all read back as the same
    // two-character value.
    std::string bytes;
  } rows[] = {
      {"UTF-16LE with BOM", std::string("\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0\xE9\0\x20\x20\r\0\n\0", 24)},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[s]\r\nk=\xC3\xA9\xE2\x80\xA0\r\n"},
      {"UTF-8", "[s]\nk=\xC3\xA9\xE2\x80\xA0\n"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    IniFile f;
    ASSERT_TRUE(jxtest::WriteFile(f.native, r.bytes));
    EXPECT_EQ(get_string(u"s", u"k", u"", f.w()), u"\u00E9\u2020");
  }
  IniFile ansi;
  // These bytes are not valid UTF-8, so the reader falls back to the ANSI code page.
  ASSERT_TRUE(jxtest::WriteFile(ansi.native, "[s]\r\nk=caf\xE9\r\n"));  // not UTF-8: the ANSI code page
  EXPECT_EQ(get_string(u"s", u"k", u"", ansi.w()), u"caf\u00E9");
  // Writing keeps the text and stores UTF-8.
  EXPECT_TRUE(WritePrivateProfileStringW(u"s", u"n", u"\u00FC", ansi.w()));
  // The whole file is saved as UTF-8, so the value that was read through the ANSI code page is
  // re-encoded as well.
  EXPECT_EQ(jxtest::ReadFile(ansi.native), "[s]\r\nk=caf\xC3\xA9\r\nn=\xC3\xBC\r\n");
}

// Runs in a separate process: writes IntegrateShell, then checks that the parent's "Other" key
// survived. Exit codes 1 and 2 tell which step failed.
JX_CHILD(profile_writer) {
  std::u16string file = Utf8ToUtf16(args.at(0));
  if (!WritePrivateProfileStringW(u"INI", u"IntegrateShell", Utf8ToUtf16(args.at(1)).c_str(), file.c_str())) return 1;
  return GetPrivateProfileIntW(u"INI", u"Other", -1, file.c_str()) == 5 ? 0 : 2;
}

// The parent reads the file right after each child exits, so a stale copy of the file held by the
// parent would fail the 0 in the middle.
TEST(Profile, WritesAreSeenByOtherProcessesAtOnce) {
  IniFile f;
  EXPECT_TRUE(WritePrivateProfileStringW(u"INI", u"Other", u"5", f.w()));
  for (const char* v : {"1", "0", "1"}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(jxtest::RunChild("profile_writer", {Utf16ToUtf8(f.win), v}), 0);
    EXPECT_EQ(GetPrivateProfileIntW(u"ini", u"integrateshell", 9, f.w()), static_cast<UINT>(atoi(v)));
  }
}

// Caps file size at 16 bytes so the write cannot finish. With SIGXFSZ ignored, the oversized write
// returns an error instead of killing the process. The child expects the call to fail with
// ERROR_DISK_FULL.
JX_CHILD(profile_full_disk) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit lim{16, 16};
  setrlimit(RLIMIT_FSIZE, &lim);
  std::u16string file = Utf8ToUtf16(args.at(0));
  SetLastError(0);
  if (WritePrivateProfileStringW(u"s", u"k", u"a value longer than sixteen bytes", file.c_str())) return 1;
  return GetLastError() == ERROR_DISK_FULL ? 0 : 2;
}

TEST(Profile, FailedWriteLeavesTheFileWhole) {
  IniFile f;
  std::string before = "[s]\r\nk=old\r\n";
  ASSERT_TRUE(jxtest::WriteFile(f.native, before));
  EXPECT_EQ(jxtest::RunChild("profile_full_disk", {Utf16ToUtf8(f.win)}), 0);
  // The old content must be intact after the failed write, byte for byte.
  EXPECT_EQ(jxtest::ReadFile(f.native), before);
  EXPECT_EQ(get_string(u"s", u"k", u"", f.w()), u"old");
}

TEST(Profile, BareNameLiesInTheWindowsFolder) {
  // The Windows folder is C:\Windows; a write there either works and reads back or fails cleanly.
  SetLastError(0xdeadbeef);
  // A name without a folder is resolved in the Windows folder, so both spellings must name the
  // same file when the write succeeds.
  if (WritePrivateProfileStringW(u"s", u"k", u"7", u"jxtest-bare.ini")) {
    EXPECT_EQ(GetPrivateProfileIntW(u"s", u"k", 0, u"jxtest-bare.ini"), 7u);
    EXPECT_EQ(GetPrivateProfileIntW(u"s", u"k", 0, u"C:\\Windows\\jxtest-bare.ini"), 7u);
  } else {
    // On failure the last error must have been set, and nothing can be read back, so the default 3
    // is returned.
    EXPECT_NE(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(GetPrivateProfileIntW(u"s", u"k", 3, u"jxtest-bare.ini"), 3u);
  }
}

}  // namespace

namespace {

// Each child writes 25 keys with its own prefix, for example a0 to a24, into one section of a
// shared file.
JX_CHILD(profile_race) {
  std::u16string file = Utf8ToUtf16(args.at(0));
  for (int i = 0; i < 25; ++i) {
    std::u16string key = Utf8ToUtf16(args.at(1) + std::to_string(i));
    if (!WritePrivateProfileStringW(u"race", key.c_str(), u"1", file.c_str())) return 1;
  }
  return 0;
}

// Four children write 25 distinct keys each, so 100 keys must remain. Fewer would mean one
// writer's rewrite of the file dropped another's keys.
TEST(Profile, ConcurrentWritersLoseNothing) {
  IniFile f;
  std::vector<pid_t> pids;
  for (const char* w : {"a", "b", "c", "d"}) pids.push_back(jxtest::SpawnChild("profile_race", {Utf16ToUtf8(f.win), w}));
  for (pid_t p : pids) EXPECT_EQ(jxtest::WaitChild(p), 0);
  std::u16string buf(4096, u'\0');
  GetPrivateProfileStringW(u"race", nullptr, u"", buf.data(), 4096, f.w());
  int count = 0;
  // Steps over the NUL-separated key list until it reaches the empty string that ends it. The
  // buffer was zero-filled, so the list is always terminated.
  for (const WCHAR* p = buf.c_str(); *p; p += wcslen(p) + 1) ++count;
  EXPECT_EQ(count, 100);
}

}  // namespace
