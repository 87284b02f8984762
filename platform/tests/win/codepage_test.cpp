/*
 * Tests the code-page layer: MultiByteToWideChar and WideCharToMultiByte on fixed pages and pseudo
 * pages, invalid input, buffer sizing and argument checks. to_wide and to_bytes wrap both calls in
 * the two-pass pattern: first ask for the size with no buffer, then convert into a string of
 * exactly that size. Tests that assume the default pages skip when JEXTOR_ACP is set. The tests
 * that change JEXTOR_ACP and JEXTOR_OEMCP do so around child runs of the acp_936 and acp_expect
 * entries, and unset both afterwards.
 */
#include <win/codepage.h>
#include <win/error.h>
#include <win/printf.h>

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jxtest.h"

using namespace win;

namespace {

// Stored with SetLastError before a call, so a later GetLastError check shows whether that call
// wrote an error code at all.
constexpr DWORD kSentinel = 0xdeadbeef;

// The first pass, with no buffer, returns the number of UTF-16 units needed, and the second pass
// fills the string. When n is 0, from a failure or from zero-length input (which BadArguments
// shows is rejected), the second call is skipped and an empty string comes back.
std::u16string to_wide(UINT cp, const std::string& bytes, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n) MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

// Uses the same two-pass pattern. def and used go to both passes, so a caller can supply its own
// default character and read whether it was substituted.
std::string to_bytes(UINT cp, const std::u16string& text, BOOL* used = nullptr, const char* def = nullptr) {
  int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, def, used);
  std::string out(static_cast<size_t>(n), '\0');
  if (n) WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, def, used);
  return out;
}

// Without JEXTOR_ACP the ANSI page is 1252 and the OEM page is 437. The valid list covers
// single-byte, double-byte and UTF-8 pages. The pseudo-page values 0 to 3 are not valid pages in
// their own right, and neither are pages unsupported here, such as 1253.
TEST(CodePage, DefaultsAndValidPages) {
  if (getenv("JEXTOR_ACP")) GTEST_SKIP() << "JEXTOR_ACP is set in this environment";
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  for (UINT cp : {437u, 850u, 852u, 866u, 1250u, 1251u, 1252u, 932u, 936u, 949u, 950u, 65001u}) {
    SCOPED_TRACE(cp);
    EXPECT_TRUE(IsValidCodePage(cp));
  }
  for (UINT cp : {0u, 1u, 2u, 3u, 42u, 1253u, 12345u, 65000u}) {
    SCOPED_TRACE(cp);
    EXPECT_FALSE(IsValidCodePage(cp));
  }
}

TEST(CodePage, Cp1252MatchesWindowsIncludingUndefinedBytes) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<char>(i);
  // MB_ERR_INVALID_CHARS is passed, yet all 256 units must come out. So the bytes that 1252 leaves
  // undefined decode to the control character of the same value instead of failing, as the rows
  // for 0x81, 0x8D, 0x8F, 0x90 and 0x9D show.
  std::u16string wide = to_wide(1252, all, MB_ERR_INVALID_CHARS);
  ASSERT_EQ(wide.size(), 256u);
  struct Row {
    unsigned byte;
    char16_t ch;
  } rows[] = {
      {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x82, 0x201A},
      {0x8A, 0x0160}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x96, 0x2013}, {0x99, 0x2122},
      {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.byte);
    EXPECT_EQ(wide[r.byte], r.ch);
  }
  // The defined bytes agree with the C library's converter.
  iconv_t cd = iconv_open("UTF-16LE", "CP1252");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // The five undefined bytes are skipped, since only defined bytes are compared with iconv. The
  // converter is reset before each byte so that no state carries over from the previous one.
  for (unsigned b = 0; b < 256; ++b) {
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    char in = static_cast<char>(b);
    char16_t out = 0;
    char* ip = &in;
    char* op = reinterpret_cast<char*>(&out);
    size_t il = 1, ol = 2;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u) << b;
    EXPECT_EQ(wide[b], out) << b;
  }
  iconv_close(cd);
  // Every byte comes back, the undefined ones too.
  BOOL used = TRUE;
  // used starts TRUE, so the following check proves the call cleared it and did not just leave it
  // untouched.
  EXPECT_EQ(to_bytes(1252, wide, &used), all);
  EXPECT_FALSE(used);
}

// Each row is checked both ways. The text must encode to the bytes without the default character,
// and the bytes must decode back under MB_ERR_INVALID_CHARS, with the last error untouched
// throughout. For CP_UTF8 no used pointer is passed, because that page rejects one (see
// BadArguments).
TEST(CodePage, RoundTripsPerPage) {
  struct Row {
    UINT cp;
    std::u16string text;
    std::string bytes;
  } rows[] = {
      {437, u"a\u00e9\u2591\u00fc", "a\x82\xb0\x81"},
      {850, u"\u00e9\u00d8", "\x82\x9d"},
      {852, u"\u0142", "\x88"},
      {866, u"\u0410\u044f", "\x80\xef"},
      {1250, u"\u0142\u0160", "\xb3\x8a"},
      {1251, u"\u0416\u0451", "\xc6\xb8"},
      {1252, u"\u20ac\u00e9", "\x80\xe9"},
      {932, u"\u65e5\u672cx\uff71\\", "\x93\xfa\x96\x7bx\xb1\x5c"},
      // Characters with several encodings take the one Windows writes.
      {932, u"\u2252\u2170\uffe2\u2235", "\x81\xe0\xfa\x40\x81\xca\x81\xe6"},
      {936, u"\u4e2d\u6587\u20ac", "\xd6\xd0\xce\xc4\x80"},
      {949, u"\ud55c\uad6d", "\xc7\xd1\xb1\xb9"},
      {950, u"\u4e2d\u6587", "\xa4\xa4\xa4\xe5"},
      {65001, u"\u4e2d\U0001F600", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cp);
    SetLastError(kSentinel);
    BOOL used = TRUE;
    EXPECT_EQ(to_bytes(r.cp, r.text, r.cp == CP_UTF8 ? nullptr : &used), r.bytes);
    if (r.cp != CP_UTF8) {
      EXPECT_FALSE(used);
    }
    EXPECT_EQ(to_wide(r.cp, r.bytes, MB_ERR_INVALID_CHARS), r.text);
    EXPECT_EQ(GetLastError(), kSentinel);
  }
  // The 932 duplicates still decode from their other encodings.
  EXPECT_EQ(to_wide(932, "\x87\x90\xee\xef"), u"\u2252\u2170");
}

// In the default setup CP_ACP and CP_THREAD_ACP resolve to 1252 and CP_OEMCP to 437. The detail
// helpers convert through the ANSI page, and a character outside it becomes '?'.
TEST(CodePage, PseudoPages) {
  if (getenv("JEXTOR_ACP")) GTEST_SKIP() << "JEXTOR_ACP is set in this environment";
  EXPECT_EQ(to_wide(CP_ACP, "\x80"), u"\u20ac");
  EXPECT_EQ(to_wide(CP_THREAD_ACP, "\x80"), u"\u20ac");
  EXPECT_EQ(to_wide(CP_OEMCP, "\x82"), u"\u00e9");
  EXPECT_EQ(detail::ansi_to_utf16("caf\xe9 \x80"), u"caf\u00e9 \u20ac");
  EXPECT_EQ(detail::utf16_to_ansi(u"caf\u00e9 \u4e2d"), "caf\xe9 ?");
}

TEST(CodePage, UnmappableCharactersUseTheDefault) {
  // used is reset to FALSE before each call, so TRUE afterwards can only come from the call that
  // needed the default.
  BOOL used = FALSE;
  EXPECT_EQ(to_bytes(1252, u"a\u4e2db", &used), "a?b");
  EXPECT_TRUE(used);
  used = FALSE;
  EXPECT_EQ(to_bytes(1252, u"a\u4e2db", &used, "*"), "a*b");
  EXPECT_TRUE(used);
  // No best fit: U+0100 does not become 'A', with or without the flag.
  const std::u16string amacron = u"\u0100";
  char out[4] = {};
  for (DWORD flags : {0u, WC_NO_BEST_FIT_CHARS}) {
    SCOPED_TRACE(flags);
    // The buffer has room for four bytes, but the result is a single byte, '?', whichever flag is
    // set.
    EXPECT_EQ(WideCharToMultiByte(1252, flags, amacron.data(), 1, out, 4, nullptr, nullptr), 1);
    EXPECT_EQ(out[0], '?');
  }
  // A surrogate pair is two units, each unmappable.
  EXPECT_EQ(to_bytes(1252, u"\U0001F600"), "??");
  // A double-byte default character on a double-byte page.
  EXPECT_EQ(to_bytes(932, u"\u00e9", &used, "\x81\x48"), "\x81\x48");
  // 932 has no yen sign of its own: 0x5C is the backslash.
  EXPECT_EQ(to_bytes(932, u"\u00a5", &used), "?");
}

TEST(CodePage, SizeQueriesAndBufferSizes) {
  // MultiByteToWideChar, NUL-terminated input: the NUL is converted and counted.
  SetLastError(kSentinel);
  // h, the two-byte é, ! and the NUL make 5 bytes, which become 4 units.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9!", -1, nullptr, 0), 4);
  WCHAR w[8];
  struct Row {
    int size;
    int result;
  } rows[] = {{8, 4}, {4, 4}, {3, 0}, {1, 0}};
  // Buffers of 8 and 4 units succeed. Buffers of 3 and 1 units are too small: the call returns 0
  // with ERROR_INSUFFICIENT_BUFFER and writes nothing, so w[0] keeps the fill. On success w[4],
  // one past the terminator, keeps the fill, so nothing is written past the count.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    std::fill(std::begin(w), std::end(w), WCHAR(0xCCCC));
    SetLastError(kSentinel);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9!", -1, w, r.size), r.result);
    if (r.result) {
      EXPECT_EQ(std::u16string(w), u"h\u00e9!");
      EXPECT_EQ(w[4], 0xCCCC);
      EXPECT_EQ(GetLastError(), kSentinel);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(w[0], 0xCCCC);
    }
  }
  // Explicit length: no NUL appears.
  std::fill(std::begin(w), std::end(w), WCHAR(0xCCCC));
  // An explicit length of 3 gives exactly 3 units with no terminator, and an embedded NUL converts
  // like any other character, with 'b' still after it.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, w, 3), 3);
  EXPECT_EQ(w[3], 0xCCCC);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a\0b", 3, w, 8), 3);
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(w[2], u'b');

  // WideCharToMultiByte: a double-byte page needs two bytes per character.
  char b[8];
  SetLastError(kSentinel);
  // Two double-byte characters plus the NUL take 2+2+1 = 5 bytes. A 4-byte buffer fails as a
  // whole, leaving b[0] at 0xCC.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"\u65e5\u672c", -1, nullptr, 0, nullptr, nullptr), 5);
  struct Row2 {
    int size;
    int result;
  } rows2[] = {{8, 5}, {5, 5}, {4, 0}};
  for (const auto& r : rows2) {
    SCOPED_TRACE(r.size);
    memset(b, 0xCC, sizeof(b));
    SetLastError(kSentinel);
    EXPECT_EQ(WideCharToMultiByte(932, 0, u"\u65e5\u672c", -1, b, r.size, nullptr, nullptr), r.result);
    if (r.result) {
      EXPECT_STREQ(b, "\x93\xfa\x96\x7b");
      EXPECT_EQ(GetLastError(), kSentinel);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(static_cast<unsigned char>(b[0]), 0xCC);
    }
  }
}

// Without flags each bad sequence decodes to U+FFFD and the last error stays untouched. With
// MB_ERR_INVALID_CHARS both the conversion and the size query fail with
// ERROR_NO_UNICODE_TRANSLATION. A truncated sequence gives one replacement, while overlong,
// surrogate, out-of-range and five-byte forms give one per byte; for example, the three bytes of
// an encoded surrogate give three.
TEST(CodePage, InvalidUtf8) {
  struct Row {
    const char* label;
    std::string in;
    std::u16string lenient;
  } rows[] = {
      {"lone FF", "a\xff" "b", u"a\uFFFDb"},
      {"lone continuation", "\x80", u"\uFFFD"},
      {"overlong NUL", "\xc0\x80", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "\xe4\xb8", u"\uFFFD"},
      {"truncated inside", "a\xe4\xb8" "b", u"a\uFFFDb"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"five-byte form", "\xf8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(kSentinel);
    EXPECT_EQ(to_wide(CP_UTF8, r.in), r.lenient);
    EXPECT_EQ(GetLastError(), kSentinel);
    WCHAR w[16];
    SetLastError(kSentinel);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, r.in.data(), static_cast<int>(r.in.size()), w, 16),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    SetLastError(kSentinel);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, r.in.data(), static_cast<int>(r.in.size()),
                                  nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // The largest code point is fine.
  EXPECT_EQ(to_wide(CP_UTF8, "\xf4\x8f\xbf\xbf", MB_ERR_INVALID_CHARS), u"\U0010FFFF");
}

// Lenient decoding turns a stray lead byte into U+30FB on 932 and into '?' on 936 and 949. A space
// after a lead byte survives as its own character. Strict decoding fails for every row.
TEST(CodePage, InvalidDoubleByteSequences) {
  struct Row {
    UINT cp;
    std::string in;
    std::u16string lenient;
  } rows[] = {
      {932, "a\x81", u"a\u30fb"},          // lead byte at the end
      {932, "\x81 x", u"\u30fb x"},        // a space is never a trail byte
      {936, "\x81\x20", u"? "},
      {936, "\xff", u"?"},
      {949, "\xc7", u"?"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cp);
    EXPECT_EQ(to_wide(r.cp, r.in), r.lenient);
    SetLastError(kSentinel);
    EXPECT_EQ(MultiByteToWideChar(r.cp, MB_ERR_INVALID_CHARS, r.in.data(), static_cast<int>(r.in.size()), nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

// The lone high surrogate becomes a three-byte replacement, so a, the replacement, b and the NUL
// give 1+3+1+1 = 6 bytes. With WC_ERR_INVALID_CHARS the same input fails, and so does a lone low
// surrogate, even in a size query.
TEST(CodePage, UnpairedSurrogatesToUtf8) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char out[16] = {};
  SetLastError(kSentinel);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, 16, nullptr, nullptr), 6);
  EXPECT_STREQ(out, "a\xef\xbf\xbd" "b");
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t trailing[] = {0xDC00, 0};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, trailing, 1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// Bad pointers, sizes and pages give ERROR_INVALID_PARAMETER, and a zero-length source counts as
// an error, not as an empty success. Flags that the page does not allow give ERROR_INVALID_FLAGS.
// For UTF-8, a default character or a used pointer counts as a bad parameter, not a bad flag.
TEST(CodePage, BadArguments) {
  WCHAR w[8];
  char b[8];
  BOOL used;
  char same[8] = "abc";
  struct Row {
    const char* label;
    std::function<int()> call;
    DWORD error;
  } rows[] = {
      {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, w, 8); }, ERROR_INVALID_PARAMETER},
      {"empty source", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, w, 8); }, ERROR_INVALID_PARAMETER},
      {"negative size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, w, -1); }, ERROR_INVALID_PARAMETER},
      {"null output", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {"unknown page", [&] { return MultiByteToWideChar(12345, 0, "abc", 3, w, 8); }, ERROR_INVALID_PARAMETER},
      {"Mac page", [&] { return MultiByteToWideChar(2, 0, "abc", 3, w, 8); }, ERROR_INVALID_PARAMETER},
      {"overlap", [&] { return MultiByteToWideChar(1252, 0, same, 3, reinterpret_cast<WCHAR*>(same), 4); },
       ERROR_INVALID_PARAMETER},
      {"precomposed with UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 8); },
       ERROR_INVALID_FLAGS},
      {"unknown MB flag", [&] { return MultiByteToWideChar(1252, 0x1000, "abc", 3, w, 8); }, ERROR_INVALID_FLAGS},
      {"W null source", [&] { return WideCharToMultiByte(1252, 0, nullptr, 3, b, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"W empty source", [&] { return WideCharToMultiByte(1252, 0, u"abc", 0, b, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"W unknown page", [&] { return WideCharToMultiByte(1253, 0, u"abc", 3, b, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 default char", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, b, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 used flag", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, b, 8, nullptr, &used); },
       ERROR_INVALID_PARAMETER},
      {"strict flag off UTF-8",
       [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"abc", 3, b, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
      {"best fit flag with UTF-8",
       [&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"abc", 3, b, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(kSentinel);
    EXPECT_EQ(r.call(), 0);
    EXPECT_EQ(GetLastError(), r.error);
  }
}

// Eight threads make the same 949 conversion at once, and every result must match the bytes
// RoundTripsPerPage expects for that text.
TEST(CodePage, TablesBuildOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = to_bytes(949, u"\ud55c\uad6d"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "\xc7\xd1\xb1\xb9");
}

// The ANSI code page comes from JEXTOR_ACP in a fresh process; exit codes name the failed check.
JX_CHILD(acp_936) {
  // With 936 as the ANSI page, the OEM page follows it. The ANSI helpers, the formatters and
  // CP_ACP must all convert through 936. %S takes the opposite width of its format: narrow text in
  // FormatW and wide text in FormatA.
  if (GetACP() != 936) return 1;
  if (GetOEMCP() != 936) return 2;
  if (detail::ansi_to_utf16("\xd6\xd0\xce\xc4") != u"\u4e2d\u6587") return 3;
  if (detail::utf16_to_ansi(u"\u4e2d\u0e01") != "\xd6\xd0?") return 4;
  if (FormatW(u"%S|%hs", "\xd6\xd0", "\xce\xc4") != u"\u4e2d|\u6587") return 5;
  if (FormatA("%S", u"\u6587") != "\xce\xc4") return 6;
  char b[8] = {};
  if (WideCharToMultiByte(CP_ACP, 0, u"\u4e2d", -1, b, 8, nullptr, nullptr) != 3 || strcmp(b, "\xd6\xd0") != 0)
    return 7;
  return 0;
}

// Exit 1 or 2 tells which page differed. The two expected pages arrive as decimal strings and are
// parsed with std::stoul.
JX_CHILD(acp_expect) {
  // args: expected ACP, expected OEM CP
  if (GetACP() != static_cast<UINT>(std::stoul(args.at(0)))) return 1;
  if (GetOEMCP() != static_cast<UINT>(std::stoul(args.at(1)))) return 2;
  return 0;
}

// Each accepted ANSI page brings its own OEM partner; for example, 1250 gives 852, and the
// double-byte and UTF-8 pages are their own partner. 437 is rejected as an ANSI page, and so is
// any value that is not wholly a number, such as 936x or an empty string. Each of these falls back
// to 1252 with 437.
TEST(CodePage, AnsiCodePageFromEnvironment) {
  ASSERT_EQ(setenv("JEXTOR_ACP", "936", 1), 0);
  EXPECT_EQ(jxtest::RunChild("acp_936"), 0);
  struct Row {
    const char* env;
    const char* acp;
    const char* oem;
  } rows[] = {
      {"1252", "1252", "437"}, {"1250", "1250", "852"}, {"1251", "1251", "866"},  {"932", "932", "932"},
      {"949", "949", "949"},   {"950", "950", "950"},   {"65001", "65001", "65001"},
      // Not an ANSI page, not a number: the default, with a warning on stderr.
      {"437", "1252", "437"},  {"abc", "1252", "437"},  {"936x", "1252", "437"}, {"", "1252", "437"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env);
    ASSERT_EQ(setenv("JEXTOR_ACP", r.env, 1), 0);
    EXPECT_EQ(jxtest::RunChild("acp_expect", {r.acp, r.oem}), 0);
  }
  // Unsetting matters because the default-page tests skip whenever the variable is present.
  unsetenv("JEXTOR_ACP");
}

// JEXTOR_OEMCP sets the OEM page on its own; a bad value falls back to the ANSI page's partner.
TEST(CodePage, OemCodePageFromEnvironment) {
  struct Row {
    const char* acp;
    const char* oemEnv;
    const char* oem;
  } rows[] = {
      {"1252", "850", "850"}, {"1252", "866", "866"}, {"1251", "437", "437"}, {"1252", "65001", "65001"},
      // Not a page here, not a number, a pseudo page: the partner of the ANSI page.
      {"1252", "1", "437"},   {"1251", "12345", "866"}, {"1252", "abc", "437"}, {"1250", "", "852"},
  };
  // JEXTOR_OEMCP is set together with JEXTOR_ACP in each row. Any valid page is taken, even one
  // that is not the ANSI page's partner, such as 437 with 1251. A rejected value gives the
  // partner; for example, 1251 with 12345 gives 866.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.acp) + "/" + r.oemEnv);
    ASSERT_EQ(setenv("JEXTOR_ACP", r.acp, 1), 0);
    ASSERT_EQ(setenv("JEXTOR_OEMCP", r.oemEnv, 1), 0);
    EXPECT_EQ(jxtest::RunChild("acp_expect", {r.acp, r.oem}), 0);
  }
  unsetenv("JEXTOR_ACP");
  unsetenv("JEXTOR_OEMCP");
}

}  // namespace
