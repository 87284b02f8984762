/*
 * Exercises the printf-family routines from win/printf.h: FormatW and FormatA, which return a
 * string sized to fit the output, the truncating _snwprintf and _snprintf, swprintf_s, the va_list
 * entry points and the wsprintf calls with their fixed cap. Most tests are tables of rows, each
 * with a label, an expected text and a lambda that does the formatting. A loop runs every row
 * under SCOPED_TRACE, so a failure names its row. The buffer tests fill their arrays with a poison
 * value first, so that a slot still holding it proves nothing was written there.
 */
#include <win/printf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace win;

namespace {

// Written into every slot before a call, so a later equality check against it shows that the
// routine stopped before that slot.
constexpr WCHAR kPoisonW = 0xCCCC;
constexpr char kPoisonA = static_cast<char>(0xCC);

// The formatting call is held in a lambda so that it runs inside the checking loop, after
// SCOPED_TRACE has set the label that a failure will report.
struct WideRow {
  const char* label;
  std::u16string expected;
  std::function<std::u16string()> format;
};

TEST(Printf, WideConversions) {
  // Worked cases: %hd truncates to 16 bits, so 70000 - 65536 gives 4464 and 0xFFFF gives -1. With
  // %05.2d a precision is present, so the zero flag is ignored: 7 becomes "07" and is padded with
  // blanks to width 5. With %-08d the minus flag wins over zero padding. A negative * width means
  // left justification, and a negative * precision counts as no precision. %p prints 16 hex
  // digits.
  const WideRow rows[] = {
      // integers
      {"d", u"42", [] { return FormatW(u"%d", 42); }},
      {"d negative", u"-42", [] { return FormatW(u"%d", -42); }},
      {"i min", u"-2147483648", [] { return FormatW(u"%i", INT32_MIN); }},
      {"width", u"   42", [] { return FormatW(u"%5d", 42); }},
      {"left", u"42   |", [] { return FormatW(u"%-5d|", 42); }},
      {"zero pad", u"00042", [] { return FormatW(u"%05d", 42); }},
      {"zero pad negative", u"-0042", [] { return FormatW(u"%05d", -42); }},
      {"minus beats zero", u"5       |", [] { return FormatW(u"%-08d|", 5); }},
      {"plus", u"+42", [] { return FormatW(u"%+d", 42); }},
      {"space", u" 42", [] { return FormatW(u"% d", 42); }},
      {"precision", u"007", [] { return FormatW(u"%.3d", 7); }},
      {"precision 0 of 0", u"[]", [] { return FormatW(u"[%.0d]", 0); }},
      {"width and precision", u"    -007", [] { return FormatW(u"%8.3d", -7); }},
      {"precision disables zero pad", u"   07", [] { return FormatW(u"%05.2d", 7); }},
      {"two-digit size", u"07 B", [] { return FormatW(u"%.2d B", 7); }},
      {"u of -1", u"4294967295", [] { return FormatW(u"%u", -1); }},
      {"x", u"ff", [] { return FormatW(u"%x", 255); }},
      {"X", u"FF", [] { return FormatW(u"%X", 255); }},
      {"08X", u"DEADBEEF|0000001A", [] { return FormatW(u"%08X|%08X", 0xDEADBEEFu, 0x1Au); }},
      {"08x", u"0000abcd", [] { return FormatW(u"%08x", 0xABCDu); }},
      {"#x", u"0xff", [] { return FormatW(u"%#x", 255); }},
      {"#X", u"0XFF", [] { return FormatW(u"%#X", 255); }},
      {"#x of 0", u"0", [] { return FormatW(u"%#x", 0); }},
      {"#010x", u"0x000000ff", [] { return FormatW(u"%#010x", 255); }},
      {"o", u"10", [] { return FormatW(u"%o", 8); }},
      {"#o", u"010|0", [] { return FormatW(u"%#o|%#o", 8, 0); }},
      {"p", u"0000000000001234", [] { return FormatW(u"%p", reinterpret_cast<void*>(0x1234)); }},
      // sizes
      {"hd", u"4464|-1", [] { return FormatW(u"%hd|%hd", 70000, 0xFFFF); }},
      {"hu", u"1", [] { return FormatW(u"%hu", 65537); }},
      {"ld", u"-1", [] { return FormatW(u"%ld", static_cast<LONG>(-1)); }},
      {"lu", u"4294967295", [] { return FormatW(u"%lu", static_cast<DWORD>(0xFFFFFFFF)); }},
      {"lx", u"ffffffff", [] { return FormatW(u"%lx", static_cast<DWORD>(0xFFFFFFFF)); }},
      {"ld then d", u"7 8", [] { return FormatW(u"%ld %d", static_cast<LONG>(7), 8); }},
      {"I64d", u"-9000000000", [] { return FormatW(u"%I64d", -9000000000LL); }},
      {"I64u", u"18446744073709551615", [] { return FormatW(u"%I64u", UINT64_MAX); }},
      {"I64uB", u"1048576B", [] { return FormatW(u"%I64uB", 1048576ULL); }},
      {"I64x", u"123456789abcdef0", [] { return FormatW(u"%I64x", 0x123456789ABCDEF0ULL); }},
      {"I64X", u"123456789ABCDEF0", [] { return FormatW(u"%I64X", 0x123456789ABCDEF0ULL); }},
      {"lld", u"-9000000000", [] { return FormatW(u"%lld", -9000000000LL); }},
      {"llu", u"10000000000", [] { return FormatW(u"%llu", 10000000000ULL); }},
      {"llx", u"ffffffffff", [] { return FormatW(u"%llx", 0xFFFFFFFFFFULL); }},
      {"64-bit then 32-bit", u"5000000000 9", [] { return FormatW(u"%I64d %d", 5000000000LL, 9); }},
      // floating point
      {"f", u"3.141590", [] { return FormatW(u"%f", 3.14159); }},
      {".2f", u"1.50 GB", [] { return FormatW(u"%.2f GB", 1.5); }},
      {"e", u"1.234568e+04", [] { return FormatW(u"%e", 12345.678); }},
      {"E", u"1.234568E+04", [] { return FormatW(u"%E", 12345.678); }},
      {"g small", u"0.0001", [] { return FormatW(u"%g", 0.0001); }},
      {"g large", u"1e+20", [] { return FormatW(u"%g", 1e20); }},
      {"G", u"1E-10", [] { return FormatW(u"%G", 1e-10); }},
      {"f width", u"   -3.14", [] { return FormatW(u"%8.2f", -3.14159); }},
      {"f zero pad", u"-0003.14", [] { return FormatW(u"%08.2f", -3.14159); }},
      {"f plus", u"+2.0", [] { return FormatW(u"%+.1f", 2.0); }},
      {"f left", u"2.0     |", [] { return FormatW(u"%-8.1f|", 2.0); }},
      {"#.0f", u"3.", [] { return FormatW(u"%#.0f", 3.0); }},
      // percent and unknown directives
      {"%%", u"100%", [] { return FormatW(u"100%%"); }},
      {"unknown", u"a%kb", [] { return FormatW(u"a%kb"); }},
      {"trailing %", u"a%", [] { return FormatW(u"a%"); }},
      // star
      {"*d", u"   42", [] { return FormatW(u"%*d", 5, 42); }},
      {"-*d", u"42   |", [] { return FormatW(u"%-*d|", 5, 42); }},
      {"negative * width", u"42   |", [] { return FormatW(u"%*d|", -5, 42); }},
      {".*f", u"3.14", [] { return FormatW(u"%.*f", 2, 3.14159); }},
      {"negative * precision", u"5", [] { return FormatW(u"%.*d", -1, 5); }},
      {"*.*s", u"   ab", [] { return FormatW(u"%*.*s", 5, 2, u"abcdef"); }},
  };
  // Each row is checked on its own, so one failing row does not hide the rows after it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.format(), r.expected);
  }
}

TEST(Printf, StringsAndCharactersInBothDirections) {
  // The ANSI rows depend on the code page, for example byte 0x80 becoming U+20AC, so the whole
  // test is skipped when JEXTOR_ACP chooses another one.
  if (getenv("JEXTOR_ACP")) GTEST_SKIP() << "expects the default ANSI code page 1252";
  // In FormatW, %s and %c take wide arguments, while %S and %C take narrow ones, which are
  // converted through the ANSI code page. %hs and %hc are always narrow, and %ls, %ws, %lc and %wc
  // are always wide. A null string prints "(null)", and a precision cuts that text like any other
  // string.
  const WideRow wide[] = {
      {"s", u"abc", [] { return FormatW(u"%s", u"abc"); }},
      {"s width", u"  abc|abc  |", [] { return FormatW(u"%5s|%-5s|", u"abc", u"abc"); }},
      {"s precision", u"ab", [] { return FormatW(u"%.2s", u"abcdef"); }},
      // Windows pads strings with zeros too.
      {"s zero pad", u"000ab", [] { return FormatW(u"%05s", u"ab"); }},
      {"s null", u"(null)", [] { return FormatW(u"%s", static_cast<const WCHAR*>(nullptr)); }},
      {"s null precision", u"(nu", [] { return FormatW(u"%.3s", static_cast<const WCHAR*>(nullptr)); }},
      {"S null", u"(null)", [] { return FormatW(u"%S", static_cast<const char*>(nullptr)); }},
      {"S narrow", u"narrow", [] { return FormatW(u"%S", "narrow"); }},
      {"S ANSI bytes", u"caf\u00e9 \u20ac", [] { return FormatW(u"%S", "caf\xe9 \x80"); }},
      {"S precision", u"ab", [] { return FormatW(u"%.2S", "abcdef"); }},
      {"hs", u"nar", [] { return FormatW(u"%hs", "nar"); }},
      {"ls", u"w\u4e2d", [] { return FormatW(u"%ls", u"w\u4e2d"); }},
      {"ws", u"w\u4e2d", [] { return FormatW(u"%ws", u"w\u4e2d"); }},
      {"path format", u"C:\\dir\\a.zip", [] { return FormatW(u"%c:%s", u'C', u"\\dir\\a.zip"); }},
      {"c wide", u"\u4e2d", [] { return FormatW(u"%c", u'\u4e2d'); }},
      {"C narrow", u"y\u20ac", [] { return FormatW(u"%C%C", 'y', '\x80'); }},
      {"hc", u"z", [] { return FormatW(u"%hc", 'z'); }},
      {"wc", u"\u00e9", [] { return FormatW(u"%wc", u'\u00e9'); }},
      {"lc", u"\u00e9", [] { return FormatW(u"%lc", u'\u00e9'); }},
      {"c width", u"  x|x  |", [] { return FormatW(u"%3c|%-3c|", u'x', u'x'); }},
      {"mixed", u"%s.v01", [] { return FormatW(u"%%s.v%02d", 1); }},
  };
  for (const auto& r : wide) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.format(), r.expected);
  }

  // The narrow direction reverses the meaning: %s is narrow, and %S converts a wide string to
  // ANSI. A character the code page cannot hold, such as U+4E2D, becomes "?".
  struct NarrowRow {
    const char* label;
    std::string expected;
    std::function<std::string()> format;
  } narrow[] = {
      {"s", "abc", [] { return FormatA("%s", "abc"); }},
      {"s null", "(null)", [] { return FormatA("%s", static_cast<const char*>(nullptr)); }},
      {"S wide", "wide", [] { return FormatA("%S", u"wide"); }},
      {"S to ANSI", "caf\xe9 \x80", [] { return FormatA("%S", u"caf\u00e9 \u20ac"); }},
      {"S unmappable", "?", [] { return FormatA("%S", u"\u4e2d"); }},
      {"S null", "(null)", [] { return FormatA("%S", static_cast<const WCHAR*>(nullptr)); }},
      {"ls", "w", [] { return FormatA("%ls", u"w"); }},
      {"ws", "w", [] { return FormatA("%ws", u"w"); }},
      {"hs", "n", [] { return FormatA("%hs", "n"); }},
      {"c", "a", [] { return FormatA("%c", 'a'); }},
      {"C wide", "\x80", [] { return FormatA("%C", u'\u20ac'); }},
      {"wc", "\xe9", [] { return FormatA("%wc", u'\u00e9'); }},
      {"numbers", "-7 ff 0000000A 123456789012", [] {
         // %I64d consumes a 64-bit argument. The earlier 32-bit arguments must still line up
         // before it for the result to read 123456789012.
         return FormatA("%d %x %08X %I64d", -7, 255, 10, 123456789012LL);
       }},
      {"float", "1.50 MB", [] { return FormatA("%.2f MB", 1.5); }},
  };
  for (const auto& r : narrow) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.format(), r.expected);
  }
}

// For _snwprintf, the result is the number of characters when they all fit in count, even if there
// is no room left for the NUL. Otherwise the result is -1 and the buffer holds the first count
// characters with no NUL.
TEST(Printf, SnwprintfTruncation) {
  struct Row {
    size_t count;
    int result;
    std::u16string stored;  // what the buffer holds (no NUL unless it is part of it)
  } rows[] = {
      {10, 3, std::u16string(u"abc\0", 4)},  // fits: NUL added
      {4, 3, std::u16string(u"abc\0", 4)},   // fits with the NUL exactly
      {3, 3, u"abc"},                        // fits without the NUL: none written
      {2, -1, u"ab"},                        // too long: truncated, no NUL
      {0, -1, u""},
  };
  // Each row checks three things: the return value, the stored prefix (including the NUL when it
  // was written) and the poison in the slot just after it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.count);
    WCHAR buf[16];
    std::fill(std::begin(buf), std::end(buf), kPoisonW);
    EXPECT_EQ(_snwprintf(buf, r.count, u"%s", u"abc"), r.result);
    EXPECT_EQ(std::u16string(buf, r.stored.size()), r.stored);
    // The slot after the stored characters must still hold poison, which proves the routine wrote
    // no NUL or padding past count.
    EXPECT_EQ(buf[r.stored.size()], kPoisonW);
  }
  // An empty text into an empty buffer fits exactly.
  EXPECT_EQ(_snwprintf(nullptr, 0, u""), 0);
  // A huge width is counted, not written out.
  WCHAR buf[8];
  std::fill(std::begin(buf), std::end(buf), kPoisonW);
  // The width asks for a billion characters, but only four blanks land in the four-slot window and
  // buf[4] keeps its poison.
  EXPECT_EQ(_snwprintf(buf, 4, u"%1000000000d", 1), -1);
  EXPECT_EQ(std::u16string(buf, 4), u"    ");
  EXPECT_EQ(buf[4], kPoisonW);
}

// Applies the same truncation rules to the narrow _snprintf: "12345" fits in 5 without a NUL, and
// a count of 4 gives -1 with "1234" stored.
TEST(Printf, SnprintfTruncation) {
  struct Row {
    size_t count;
    int result;
    std::string stored;
  } rows[] = {
      {10, 5, std::string("12345\0", 6)},
      {6, 5, std::string("12345\0", 6)},
      {5, 5, "12345"},
      {4, -1, "1234"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.count);
    char buf[16];
    std::fill(std::begin(buf), std::end(buf), kPoisonA);
    EXPECT_EQ(_snprintf(buf, r.count, "%d", 12345), r.result);
    EXPECT_EQ(std::string(buf, r.stored.size()), r.stored);
    EXPECT_EQ(buf[r.stored.size()], kPoisonA);
  }
}

// Variadic wrappers turn their arguments into a va_list, because the routines under test only
// accept one. va_end is called before returning the result.
int call_vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnwprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int call_vsnprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

// wvsprintfW takes no size, so the caller's buffer must be large enough. Here it is 32 slots for
// an eight-character result.
int call_wvsprintfW(WCHAR* buf, const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = wvsprintfW(buf, fmt, ap);
  va_end(ap);
  return r;
}

// The results count characters without the NUL: "x-5-6" is 5. The 6ULL argument must be consumed
// whole by %I64u for the count to come out right.
TEST(Printf, VaListForms) {
  WCHAR w[32];
  EXPECT_EQ(call_vsnwprintf(w, 32, u"%s-%d-%I64u", u"x", 5, 6ULL), 5);
  EXPECT_EQ(std::u16string(w), u"x-5-6");
  char a[32];
  EXPECT_EQ(call_vsnprintf(a, 32, "%s-%d", "y", 7), 3);
  EXPECT_STREQ(a, "y-7");
  EXPECT_EQ(call_wvsprintfW(w, u"%08X", 0xBEEFu), 8);
  EXPECT_EQ(std::u16string(w), u"0000BEEF");
}

// swprintf_s counts the NUL within its size and always terminates. Writing "abc" stores four
// slots, so buf[4] keeps its poison.
TEST(Printf, SwprintfSAlwaysTerminates) {
  WCHAR buf[8];
  std::fill(std::begin(buf), std::end(buf), kPoisonW);
  EXPECT_EQ(swprintf_s(buf, 8, u"%s", u"abc"), 3);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(buf[4], kPoisonW);
  // Exactly fitting with the NUL.
  EXPECT_EQ(swprintf_s(buf, 4, u"%s", u"xyz"), 3);
  EXPECT_EQ(std::u16string(buf), u"xyz");
  // One short: fails with an empty string.
  std::fill(std::begin(buf), std::end(buf), kPoisonW);
  // A size of 3 cannot hold "abc" plus its NUL, so the call returns -1 and leaves an empty string:
  // only buf[0] is written, and buf[3] is still poison.
  EXPECT_EQ(swprintf_s(buf, 3, u"%s", u"abc"), -1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], kPoisonW);
  // A null buffer, a zero size and a null format each fail with -1.
  EXPECT_EQ(swprintf_s(nullptr, 8, u"x"), -1);
  EXPECT_EQ(swprintf_s(buf, 0, u"x"), -1);
  EXPECT_EQ(swprintf_s(buf, 8, nullptr), -1);
}

// The wsprintf calls limit output to 1024 slots, including the NUL. The 2000 characters are cut to
// 1023 followed by a NUL, and index 1024 is never touched.
TEST(Printf, WsprintfCapsAt1024) {
  std::u16string longText(2000, u'x');
  std::vector<WCHAR> buf(1100, kPoisonW);
  EXPECT_EQ(wsprintfW(buf.data(), u"%s", longText.c_str()), 1023);
  EXPECT_EQ(std::u16string(buf.data()), std::u16string(1023, u'x'));
  EXPECT_EQ(buf[1024], kPoisonW);
  // 1023 characters fit exactly.
  std::u16string exact(1023, u'y');
  EXPECT_EQ(wsprintfW(buf.data(), u"%s", exact.c_str()), 1023);
  EXPECT_EQ(std::u16string(buf.data()), exact);

  std::vector<char> abuf(1100, kPoisonA);
  EXPECT_EQ(wsprintfA(abuf.data(), "%s=%d", "key", 12), 6);
  EXPECT_STREQ(abuf.data(), "key=12");
  std::string longA(3000, 'z');
  EXPECT_EQ(wsprintfA(abuf.data(), "%s", longA.c_str()), 1023);
  // The narrow form ends in the same way: a NUL at index 1023 and poison at index 1024.
  EXPECT_EQ(abuf[1023], 0);
  EXPECT_EQ(abuf[1024], kPoisonA);
}

TEST(Printf, FormatHasNoLimit) {
  // "a", the bar and a 5000-wide field give 1 + 1 + 5000 = 5002 characters, which is far past the
  // 1024 cap of wsprintfW.
  std::u16string s = FormatW(u"%s|%5000d", u"a", 1);
  EXPECT_EQ(s.size(), 5002u);
  EXPECT_EQ(s.substr(0, 2), u"a|");
  EXPECT_EQ(s.back(), u'1');
  EXPECT_EQ(FormatA("%s%s", std::string(4000, 'q').c_str(), "!").size(), 4001u);
  // A null format yields an empty string rather than a failure.
  EXPECT_EQ(FormatW(nullptr), u"");
}

}  // namespace
