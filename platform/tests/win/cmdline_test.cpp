/*
 * Checks the command-line layer in two ways: CommandLineToArgvW and MakeCommandLine are driven
 * in-process through the local split helper, and GetCommandLineW is checked by starting this test
 * binary again as a child. The child runs the cmdline_echo entry, which writes the raw line it
 * received and its own argv to files named by its first argument. The parent reads those files
 * back and compares them with the line it built and with detail::split_command_line. The last test
 * sets the variable named by detail::kCmdLineEnvVar only around one RunChild call, so the order
 * setenv, RunChild, unsetenv matters.
 */
#include "helpers/procs_util.h"
#include "win/procspawn.h"

#include <win/error.h>
#include <win/process.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <vector>

using namespace win;
using procs_test::SelfWin;
using procs_test::Win;

namespace {

// Returns an empty vector when CommandLineToArgvW fails. Otherwise it copies each argument out and
// then checks the returned block: the array holds a null entry after its argc items, and LocalFree
// accepts it by returning null, so the whole block is one local allocation that the caller must
// free.
std::vector<std::u16string> split(const std::u16string& line) {
  int argc = -1;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::u16string> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

// Brackets each argument so that empty arguments and leading or trailing blanks stay visible in
// failure messages; for example {u"a", u""} prints as [a][].
std::string show(const std::vector<std::u16string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + Utf16ToUtf8(a) + "]";
  return s;
}

// Writes what the child sees: its command line, and its native argv (NUL-separated).
JX_CHILD(cmdline_echo) {
  // args holds the words after the child's name, so args[0] is the output path, and without it the
  // child exits 2. The other arguments go into args[0] + ".args", and the raw line goes into
  // args[0] itself. Exit 1 means the second write failed.
  if (args.empty()) return 2;
  jxtest::WriteFile(args[0] + ".args", [&] {
    std::string all;
    // Each argument ends with a NUL, so an empty argument still leaves one byte; for example "a"
    // followed by "" gives "a\0\0".
    for (size_t i = 1; i < args.size(); ++i) all += args[i] + '\0';
    return all;
  }());
  return jxtest::WriteFile(args[0], Utf16ToUtf8(GetCommandLineW())) ? 0 : 1;
}

// Each row pairs a raw line with the argv it must give. Before a quote, 2n backslashes give n
// backslashes and the quote opens or closes quoting, while 2n+1 give n backslashes and a literal
// quote. Backslashes anywhere else stay as they are. The first word follows its own rule: it ends
// at a blank outside quotes, its backslashes are never escapes, and a quote inside an unquoted
// first word is kept as a character.
TEST(CommandLineToArgvW, Table) {
  struct Row {
    const char* label;
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const Row rows[] = {
      // plain splitting
      {"words", u"prog a b c", {u"prog", u"a", u"b", u"c"}},
      {"tabs and runs of blanks", u"prog\ta \t\tb", {u"prog", u"a", u"b"}},
      {"trailing blanks", u"prog a  ", {u"prog", u"a"}},
      {"quoted argument", u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
      {"quotes inside a word", u"prog a\"b c\"d e", {u"prog", u"ab cd", u"e"}},
      {"unclosed quote", u"prog \"a b", {u"prog", u"a b"}},
      {"non-ASCII", u"prog \u00fc \"\u65e5\u672c \u8a9e\"", {u"prog", u"\u00fc", u"\u65e5\u672c \u8a9e"}},
      // backslashes and quotes
      {"2n backslashes + quote", uR"(prog a\\"b c" d)", {u"prog", uR"(a\b c)", u"d"}},
      {"2n+1 backslashes + quote", uR"(prog a\\\"b c)", {u"prog", uR"(a\"b)", u"c"}},
      {"one backslash + quote", uR"(prog \")", {u"prog", u"\""}},
      {"backslashes not before a quote", uR"(prog a\b c\\ d\\\)", {u"prog", uR"(a\b)", uR"(c\\)", uR"(d\\\)"}},
      {"quoted trailing backslash", uR"(prog "a\\" b)", {u"prog", uR"(a\)", u"b"}},
      // empty arguments and doubled quotes
      {"empty arguments", u"prog \"\" \"\"", {u"prog", u"", u""}},
      {"doubled quote inside quotes", u"prog \"a\"\"b\" c", {u"prog", u"a\"b", u"c"}},
      {"empty argument between words", u"prog a \"\" b", {u"prog", u"a", u"", u"b"}},
      // the program name
      {"quoted program keeps backslashes", uR"("C:\dir\" a)", {uR"(C:\dir\)", u"a"}},
      {"quoted program with blanks", u"\"Z:\\my dir\\prog\" -m", {u"Z:\\my dir\\prog", u"-m"}},
      {"quote inside an unquoted program", uR"(C:\a"b c)", {uR"(C:\a"b)", u"c"}},
      {"backslash-quote in the program", uR"(C:\x\" y)", {uR"(C:\x\")", u"y"}},
      {"leading blank gives an empty program", u" a b", {u"", u"a", u"b"}},
      {"program alone", u"prog", {u"prog"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = split(row.line);
    // show prints the actual arguments in brackets, so a missing or extra empty argument can be
    // seen at once.
    EXPECT_EQ(got, row.args) << show(got);
  }
}

// An empty line does not give an empty vector: CommandLineToArgvW returns exactly one argument,
// the running program's own path as SelfWin() gives it.
TEST(CommandLineToArgvW, EmptyLineGivesTheExecutable) {
  auto got = split(u"");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], SelfWin());
}

// The sentinel is stored first, so the ERROR_INVALID_PARAMETER check proves the call set the error
// itself. argc keeps its preset 77 when the line is null, which shows it is not written on
// failure.
TEST(CommandLineToArgvW, BadArguments) {
  int argc = 77;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CommandLineToArgvW(nullptr, &argc), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(argc, 77);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CommandLineToArgvW(u"a b", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each argument must come back unchanged after MakeCommandLine quotes it and CommandLineToArgvW
// splits the result. The arguments include empty ones, quotes, trailing backslashes, a tab and a
// newline. Three first words are tried: a plain one, one with a blank, and one ending in a
// backslash, which works only because first-word backslashes are never escapes.
TEST(CommandLineToArgvW, QuotingRoundTrips) {
  const std::vector<std::u16string> args = {
      u"plain", u"", u"a b", u"\t", u"q\"uote", uR"(back\slash)", uR"(trail\)", uR"(trail\\)",
      uR"(a\"b)", uR"("\\")", u"\"\"", u"\u00fc\u00df \u65e5\u672c", u"-o:Z:\\x y\\", u"\\\\server\\share\\",
      u"-E", u"-o:Z:\\tmp\\q\"d", u"- x", u"a\nb"};
  for (const std::u16string program : {u"prog", u"Z:\\p q\\prog", u"Z:\\dir\\"}) {
    std::u16string line = MakeCommandLine(program, args);
    auto got = split(line);
    ASSERT_EQ(got.size(), args.size() + 1) << Utf16ToUtf8(line);
    EXPECT_EQ(got[0], program);
    for (size_t i = 0; i < args.size(); ++i) {
      SCOPED_TRACE(Utf16ToUtf8(args[i]));
      EXPECT_EQ(got[i + 1], args[i]) << Utf16ToUtf8(line);
    }
  }
  // Plain arguments stay readable; a program path with a quote cannot be carried.
  EXPECT_EQ(MakeCommandLine(u"prog", {u"-E", u"Z:\\a.zip", u"Z:\\dir\\"}), u"prog -E Z:\\a.zip Z:\\dir\\");
  EXPECT_EQ(MakeCommandLine(u"a\"b", {u"x"}), u"");
  // SplitCommandLine gives no arguments for an empty line, unlike CommandLineToArgvW, which falls
  // back to the executable path.
  EXPECT_TRUE(SplitCommandLine(u"").empty());
}

// The line a parent passes is the line the child reads, byte for byte; the child's native
// argv is the split line.
TEST(GetCommandLineW, ChildGetsTheExactLine) {
  std::string dir = jxtest::MakeTempDir("cmd");
  // The tail cycles through quoted text with escaped quotes and backslashes, non-ASCII text with a
  // surrogate pair, and tabs until it has at least 20,000 units. It is then cut to exactly 20,000,
  // so it may end in the middle of a pattern.
  std::u16string longTail;
  for (int i = 0; longTail.size() < 20000; ++i)
    longTail += (i % 3 == 0) ? u"\"x y\\\" \\\\" : (i % 3 == 1) ? u"\u00e9\u4e2d\U0001F600 " : u"a\\b\t";
  longTail.resize(20000);
  struct Row {
    const char* label;
    std::u16string tail;
  };
  const Row rows[] = {
      {"quotes", u"\"quoted \\\"inner\\\" text\" \"\" x"},
      {"backslashes", uR"(a\\\\b\\"c d\ "e\\" \\\")"},
      {"blanks", u"  two  spaces\tand\ttabs   "},
      {"non-ASCII", u"\u00fc \"\u65e5\u672c \u8a9e\" \U0001F600"},
      {"20,000 characters", longTail},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string out = dir + "/out" + std::to_string(n++);
    // The program path is quoted so that blanks in it do not split it. The child's args then start
    // at out, and row.tail is appended as it is, blanks and quotes included.
    std::u16string line =
        u"\"" + SelfWin() + u"\" --jx-child cmdline_echo " + Utf8ToUtf16(out) + u" " + row.tail;
    // CreateProcessW takes the line through a writable buffer, so a copy is passed and afterwards
    // compared with line.
    std::u16string buffer = line;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    EXPECT_EQ(buffer, line);  // the caller's buffer is left as it was
    // Exit code 0 from the child means both of its files were written.
    EXPECT_EQ(procs_test::WaitExit(pi.hProcess), 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(Utf8ToUtf16(jxtest::ReadFile(out)), line);

    // Words 0 to 3 are the program, --jx-child, cmdline_echo and the output path, and the child
    // does not write them to .args. The expectation therefore starts at index 4 and uses the same
    // NUL-after-each layout.
    auto expected = detail::split_command_line(line);
    std::string argsExpected;
    for (size_t i = 4; i < expected.size(); ++i) argsExpected += Utf16ToUtf8(expected[i]) + '\0';
    EXPECT_EQ(jxtest::ReadFile(out + ".args"), argsExpected);
  }
}

// A process started natively sees its argv quoted the Windows way, native paths as Z:.
TEST(GetCommandLineW, NativelyStartedProcess) {
  // RunChild gets POSIX-style strings. The child's line, split again, must give the Win() forms of
  // out and of the existing file, while /s, /nonexistent-dir/x and -o:/tmp come back unchanged.
  std::string dir = jxtest::MakeTempDir("native");
  std::string out = dir + "/line";
  std::string existing = dir + "/some file.zip";
  ASSERT_TRUE(jxtest::WriteFile(existing, "x"));
  std::vector<std::string> args = {out,  "a b",         "q\"uote",    existing, "/s", "/nonexistent-dir/x",
                                   "",   "back\\slash\\", "-o:/tmp", "\u00fc"};
  ASSERT_EQ(jxtest::RunChild("cmdline_echo", args), 0);
  std::u16string line = Utf8ToUtf16(jxtest::ReadFile(out));
  std::vector<std::u16string> expected = {SelfWin(),   u"--jx-child", u"cmdline_echo", Win(out), u"a b",
                                          u"q\"uote",  Win(existing), u"/s",          u"/nonexistent-dir/x",
                                          u"",         u"back\\slash\\", u"-o:/tmp",   u"\u00fc"};
  auto got = split(line);
  EXPECT_EQ(got, expected) << Utf16ToUtf8(line);
  // The existing path contains a blank, so it must appear quoted in the raw line, not merely split
  // correctly.
  EXPECT_NE(line.find(u"\"" + Win(existing) + u"\""), std::u16string::npos) << Utf16ToUtf8(line);
}

// Two calls must return the same pointer, and the line's first word must be this process's own
// path.
TEST(GetCommandLineW, SameBufferEveryTime) {
  LPWSTR a = GetCommandLineW();
  LPWSTR b = GetCommandLineW();
  EXPECT_EQ(a, b);
  auto args = split(a);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], SelfWin());
}

}  // namespace

namespace {

// A line meant for another process (here: pid 1) is never taken, and never passed on.
TEST(GetCommandLineW, LineForAnotherParentIsIgnored) {
  // The value is prefixed by a pid that is not the child's parent. A child that ignores it reports
  // only its real four words: the program, --jx-child, cmdline_echo and out. unsetenv comes before
  // the ASSERT so that a failed run still leaves the variable cleared for later tests.
  std::string dir = jxtest::MakeTempDir("stale");
  std::string out = dir + "/line";
  setenv(detail::kCmdLineEnvVar, "1:fake line", 1);
  int rc = jxtest::RunChild("cmdline_echo", {out});
  unsetenv(detail::kCmdLineEnvVar);
  ASSERT_EQ(rc, 0);
  auto got = split(Utf8ToUtf16(jxtest::ReadFile(out)));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], u"cmdline_echo");
}

}  // namespace
