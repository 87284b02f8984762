/*
 * Tests the string and error layer: case folding of UTF-16 characters and case-insensitive
 * comparison, bounded wide-string copy and number parsing, UTF-8 and UTF-16 conversion that
 * carries undecodable bytes through and back, and translation between errno, Win32 codes, NTSTATUS
 * and FormatMessageW text. Each test stands alone, and most walk a table of rows under
 * SCOPED_TRACE so a failing row is named in the output.
 */
#include <win/error.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

using namespace win;

namespace {

TEST(CaseFold, NonAsciiLettersFoldLikeWindows) {
  // Each row pairs an input code unit with its expected upper case; rows where both are equal
  // check that characters without a single-unit upper case are left as they are.
  struct Row {
    char16_t in, up;
  } rows[] = {
      {u'a', u'A'},      {u'z', u'Z'},      {u'1', u'1'},
      {u'\u00e9', u'\u00c9'},  // é
      {u'\u00ff', u'\u0178'},  // ÿ -> Ÿ
      {u'\u00df', u'\u00df'},  // ß has no single upper case
      {u'\u0444', u'\u0424'},  // Cyrillic ф
      {u'\u03c3', u'\u03a3'},  // Greek σ
      {u'\uff41', u'\uff21'},  // full-width a
      {char16_t(0xD800), char16_t(0xD800)},  // surrogates untouched
  };
  for (const auto& r : rows) {
    // The code unit is traced as a number so a failing row can be identified even when it is not
    // printable.
    SCOPED_TRACE(static_cast<int>(r.in));
    EXPECT_EQ(UpcaseChar(r.in), r.up);
  }
  // Folding must cover Latin and Cyrillic letters beyond ASCII, so two paths that differ only in
  // case compare equal.
  EXPECT_TRUE(EqualsNoCase(u"C:\\Ünïcode\\Файл.TXT", u"c:\\üNÏCODE\\фАЙЛ.txt"));
  EXPECT_EQ(lstrcmpiW(u"abc", u"ABD"), -1);
  // ß folds to itself, one unit at a time, so the two strings differ in length and must not
  // compare equal.
  EXPECT_EQ(_wcsicmp(u"Straße", u"STRASSE") != 0, true);
  // TRUE asks for case folding; a length of -1 means the first string runs to its terminator, and
  // 3 bounds the second.
  EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", 3, TRUE), CSTR_EQUAL);
  // Without folding, lowercase 'a' is above 'A' in ordinal order, so the first string is greater.
  EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", 3, FALSE), CSTR_GREATER_THAN);
  WCHAR buf[] = u"mIxEd é";
  // The conversion works in place and also folds the non-ASCII é, leaving the space untouched.
  CharUpperW(buf);
  EXPECT_EQ(std::u16string(buf), u"MIXED É");
}

TEST(WideStrings, CopyHelpers) {
  WCHAR buf[8];
  // The size counts the terminator, so 8 leaves room for 7 characters and "abcdefghij" is cut to
  // "abcdefg".
  lstrcpynW(buf, u"abcdefghij", 8);
  EXPECT_EQ(std::u16string(buf), u"abcdefg");
  lstrcpynW(buf, u"ab", 8);
  EXPECT_EQ(std::u16string(buf), u"ab");
  lstrcatW(buf, u"cd");
  EXPECT_EQ(std::u16string(buf), u"abcd");
  EXPECT_EQ(lstrlenW(nullptr), 0);
  // The last backslash of "a\\b\\c" is at index 3 (a, \, b, then \).
  EXPECT_EQ(wcsrchr(u"a\\b\\c", u'\\') - u"a\\b\\c", 3);
  // Leading spaces are skipped, the sign is taken, and parsing stops at the first non-digit, so "
  // -42abc" gives -42.
  EXPECT_EQ(_wtoi(u"  -42abc"), -42);
  EXPECT_EQ(_wtoi(u"+7"), 7);
  // The value is beyond the int range, so this checks the 64-bit parse keeps all of it.
  EXPECT_EQ(_wtoi64(u"9000000000"), 9000000000LL);
}

TEST(Utf8, RoundTripsAndCarriesInvalidBytes) {
  std::u16string s = u"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(Utf16ToUtf8(s), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
  // Each byte that is not UTF-8 is U+DC00 plus the byte, and goes back as that byte.
  struct Row {
    const char* label;
    std::string bytes;
    std::u16string wide;
  } rows[] = {
      {"lone FF", "bad\xff.bin", u"bad\xDCFF.bin"},
      {"lone FE", "bad\xfe.bin", u"bad\xDCFE.bin"},
      {"lone continuation", "\x80", u"\xDC80"},
      {"Latin-1 name", "caf\xe9", u"caf\xDCE9"},
      {"overlong NUL", "\xc0\x80", u"\xDCC0\xDC80"},
      {"overlong slash", "\xe0\x80\xaf", u"\xDCE0\xDC80\xDCAF"},
      {"encoded lone surrogate", "\xed\xa0\x80", u"\xDCED\xDCA0\xDC80"},
      {"encoded escape", "\xed\xb3\xbf", u"\xDCED\xDCB3\xDCBF"},
      {"truncated", "\xe4\xb8", u"\xDCE4\xDCB8"},
      {"truncated inside", "a\xe4\xb8" "b", u"a\xDCE4\xDCB8" u"b"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"valid beside invalid", "\xc3\xa9\xff\xf0\x9f\x98\x80", u"\u00e9\xDCFF\U0001F600"},
  };
  // Every row is checked in both directions, so the escaping must lose nothing either way.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Utf8ToUtf16(row.bytes), row.wide);
    EXPECT_EQ(Utf16ToUtf8(row.wide), row.bytes);
  }
  // Two different byte strings never become one: every string of two bytes comes back as itself.
  std::set<std::u16string> seen;
  // All 65536 strings of two bytes are tried; each must come back unchanged, and the set must end
  // with 65536 distinct wide strings, proving no two inputs map to the same result.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      const std::u16string wide = Utf8ToUtf16(bytes);
      ASSERT_EQ(Utf16ToUtf8(wide), bytes) << a << " " << b;
      seen.insert(wide);
    }
  EXPECT_EQ(seen.size(), 65536u);
  // Other unpaired surrogates keep their 3-byte form.
  std::u16string lone = u"x";
  // 0xD800 lies outside the U+DC00-plus-byte range used for escapes, so it cannot be turned back
  // into a single raw byte.
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(Utf16ToUtf8(lone), "x\xed\xa0\x80");
}

TEST(Errors, ErrnoTableAndMessages) {
  struct Row {
    int err;
    DWORD code;
  } rows[] = {{ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
              {EROFS, ERROR_WRITE_PROTECT},   {EEXIST, ERROR_FILE_EXISTS},     {EINVAL, ERROR_INVALID_PARAMETER},
              {ENOSPC, ERROR_DISK_FULL},      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
              {EFAULT, ERROR_NOACCESS},       {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(ErrnoToWin32(r.err), r.code);
  }
  // The full 32-bit value must survive the store and the read.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);

  // The way back, for the FUSE bridge's answers.
  const std::pair<NTSTATUS, int> back[] = {
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT}, {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_NAME_COLLISION, EEXIST}, {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS},  {STATUS_DISK_FULL, ENOSPC},
      {STATUS_NO_MEDIA_IN_DEVICE, ENXIO},     {STATUS_DATA_ERROR, EIO}};
  // Both not-found statuses give ENOENT, so this mapping cannot be reversed exactly.
  for (const auto& [status, err] : back) {
    SCOPED_TRACE(status);
    EXPECT_EQ(NtStatusToErrno(status), err);
  }

  WCHAR buf[256];
  // The return value is the number of characters written without the terminator, and system texts
  // end with CRLF, so buf is read with exactly n characters.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_SHARING_VIOLATION, 0, buf, 256, nullptr);
  EXPECT_EQ(std::u16string(buf, n),
            u"The process cannot access the file because it is being used by another process.\r\n");
  // An HRESULT of the Win32 facility finds the same text.
  n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_ACCESSDENIED), 0, buf, 256, nullptr);
  EXPECT_EQ(std::u16string(buf, n), u"Access is denied.\r\n");
  // The common COM results have their own texts (error lines never show a bare code).
  const std::pair<HRESULT, const char16_t*> common[] = {
      {E_FAIL, u"Unspecified error"},          {E_NOTIMPL, u"Not implemented"},
      {E_POINTER, u"Invalid pointer"},         {E_ABORT, u"Operation aborted"},
      {E_INVALIDARG, u"The parameter is incorrect."},
      {E_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
      {E_NOINTERFACE, u"No such interface supported"}, {E_UNEXPECTED, u"Catastrophic failure"}};
  for (const auto& [hr, text] : common) {
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(hr), 0, buf, 256, nullptr);
    EXPECT_EQ(std::u16string(buf, n), std::u16string(text) + u"\r\n") << std::hex << hr;
  }
  // Too small a buffer.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 5, nullptr), 0u);
  // On failure the call returns 0 and says why through the last error; 5 characters cannot hold
  // the message.
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Unknown code.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xE0030001, 0, buf, 256, nullptr), 0u);
  // Inserts from a string, allocated.
  const void* args[] = {u"X:", u"file"};
  WCHAR* out = nullptr;
  // %2 and %1 pick inserts by position from args, %% gives a literal percent and %n a CRLF; with
  // ALLOCATE_BUFFER the buffer argument receives a pointer to a new buffer, hence passing the
  // address of out.
  n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, u"%2 on %1%%!%n",
                     0, 0, reinterpret_cast<LPWSTR>(&out), 0, args);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::u16string(out, n), u"file on X:%!\r\n");
  // The buffer was allocated by the call, so it is released with LocalFree.
  LocalFree(out);
}

}  // namespace
