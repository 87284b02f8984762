// The command line: tokeniser, pre-dispatch, job options, signatures, open types, the
// integration child.
#include "apptest.h"
#include "jextor.h"

#include <gtest/gtest.h>
#include <ui/ui.h>
#include <jxtest.h>
#include <qvcommon.h>
#include <win/security.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace jextor;

namespace {

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }
std::string S(const std::u16string& s) { return Utf16ToUtf8(s); }

// Turns a native path into its Windows form. The result of the call is not checked, so the buffer
// must hold a 1024-unit path.
std::u16string WinPath(const std::string& native) {
  WCHAR out[1024];
  GetFullPathNameW(U(native).c_str(), 1024, out, nullptr);
  return out;
}

// mode is the letter of the leading switch, upper-cased. It is 0 when no mode switch comes first,
// and that switch is removed from args. An -o: switch in first place counts as mode O, while
// -unmount, -attach, -drv and -setup_integration stay arguments. Once a mode is taken, later
// switches are plain arguments.
TEST(CommandLine, Tokeniser) {
  struct Row {
    const char* label;
    const char16_t* line;
    char16_t mode;
    std::vector<std::string> args;
  } rows[] = {
      // mode letters
      {"mount", u"prog -m \"a b.zip\" c", u'M', {"prog", "a b.zip", "c"}},
      {"lower case letter", u"prog -e x", u'E', {"prog", "x"}},
      {"an -o: switch first", u"prog -o:x a", u'O', {"prog", "a"}},
      {"later switches are arguments", u"prog -C a -o:dest -m", u'C', {"prog", "a", "-o:dest", "-m"}},
      // switches that are arguments
      {"unmount switch", u"prog -unmount:X", 0, {"prog", "-unmount:X"}},
      {"unmount then mode", u"prog -unmount:X -m a", u'M', {"prog", "-unmount:X", "a"}},
      {"attach and drive", u"prog -attach: -drv:X a", 0, {"prog", "-attach:", "-drv:X", "a"}},
      {"integration", u"prog -setup_integration", 0, {"prog", "-setup_integration"}},
      // quoting
      {"quoted program", u"\"Z:\\p q\\prog\" -unmount:X", 0, {"Z:\\p q\\prog", "-unmount:X"}},
      // the rules every process start quotes by: a quote inside is \", backslashes before a
      // quote are doubled, a quote elsewhere toggles quoting
      {"escaped quote", u"prog -E \"q\\\"x y.zip\" \"-o:Z:\\t\\q\\\"d\"", u'E', {"prog", "q\"x y.zip", "-o:Z:\\t\\q\"d"}},
      {"trailing backslash", u"prog -E \"Z:\\a b\\\\\" x", u'E', {"prog", "Z:\\a b\\", "x"}},
      {"quote inside a token", u"prog a\"b c\" d", 0, {"prog", "ab c", "d"}},
      {"quote at the end", u"prog \"a b\"", 0, {"prog", "a b"}},
      {"empty argument", u"prog -E \"\" x", u'E', {"prog", "", "x"}},
      {"white space only", u"prog   \t ", 0, {"prog"}},
      {"no line", u"", 0, {}},
  };
  for (const Row& r : rows) {
    // SCOPED_TRACE names the failing row in each expectation's message.
    SCOPED_TRACE(r.label);
    CommandLine cl = ParseCommandLine(r.line);
    EXPECT_EQ(cl.mode, r.mode);
    std::vector<std::string> args;
    for (WCHAR* a : cl.args) args.push_back(S(a));
    EXPECT_EQ(args, r.args);
  }
}

// Whatever a process start quotes, the tokeniser reads back: every argument position, with
// quotes, backslashes, blanks, a leading '-' and characters beyond ASCII.
TEST(CommandLine, ReadsBackWhatAProcessStartQuotes) {
  // Each value exercises a quoting rule: embedded quotes, trailing backslashes, a UNC share, a
  // leading dash, non-ASCII text, a lone quote, an empty value and a tab.
  const std::vector<std::u16string> values = {
      u"q\"x y.zip", u"-o:Z:\\tmp\\q\"d", u"Z:\\a b\\", u"Z:\\dir\\", u"\\\\srv\\s\\", u"-x.zip", u"- a",
      u"\u00e9t\u00e9 \u65e5\u672c.zip", u"a\\\\\"b", u"\"", u"", u"tab\there"};
  for (size_t at = 0; at < values.size(); ++at) {
    // The value in each position, the others around it.
    std::vector<std::u16string> args = {u"-E"};
    // Rotates the values so each one sits in every position; e.g. at 2 gives values[2], values[3],
    // … then wraps to values[0] and values[1].
    for (size_t k = 0; k < values.size(); ++k) args.push_back(values[(at + k) % values.size()]);
    // The program path contains a space, so the built line must quote it for the first token to
    // read back whole.
    std::u16string line = MakeCommandLine(u"Z:\\p q\\JextorDriver", args);
    SCOPED_TRACE(S(line));
    CommandLine cl = ParseCommandLine(line.c_str());
    EXPECT_EQ(cl.mode, u'E');
    ASSERT_EQ(cl.args.size(), args.size());
    EXPECT_EQ(std::u16string(cl.args[0]), u"Z:\\p q\\JextorDriver");
    // args[0] is the -E switch that the parser consumes as the mode, while cl.args[0] is the
    // program. So from index 1 the two vectors line up one to one.
    for (size_t k = 1; k < args.size(); ++k) EXPECT_EQ(std::u16string(cl.args[k]), args[k]);
  }
}

TEST(CommandLine, ConvertTargetNames) {
  struct Row {
    const char16_t* in;
    const char16_t* out;
  } rows[] = {
      {u"Z:\\d\\a.zip", u"Z:\\d\\a.quz"},
      {u"Z:\\d\\a.quz", u"Z:\\d\\a.quz.quz"},
      {u"Z:\\d\\a.QUZ", u"Z:\\d\\a.QUZ.quz"},
      {u"Z:\\d\\file", u"Z:\\d\\file.quz"},
      // only the file name's extension counts
      {u"Z:\\a.b\\file", u"Z:\\a.b\\file.quz"},
      {u"Z:\\a.b\\x.tar.gz", u"Z:\\a.b\\x.tar.quz"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(S(r.in));
    EXPECT_EQ(ConvertTargetName(r.in), r.out);
  }
}

TEST(CommandLine, OpenTypes) {
  struct Row {
    const char* label;
    const char16_t* path;
    const char16_t* key;
    const char16_t* value;
    int type;
  } rows[] = {
      {"7z browses", u"a.7z", nullptr, nullptr, 0},
      {"wim mounts", u"a.WIM", nullptr, nullptr, 1},
      {"zip without a setting browses", u"a.zip", nullptr, nullptr, 0},
      {"zip set to 0 mounts", u"a.zip", u"ZipOpenType", u"0", 1},
      {"quz set to 1 browses", u"a.quz", u"QuzOpenType", u"1", 0},
      {"rar set to 2 mounts", u"a.rar", u"RarOpenType", u"2", 1},
      {"iso mounts", u"a.iso", nullptr, nullptr, 1},
      {"no extension mounts", u"Z:\\a.b\\noext", nullptr, nullptr, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A null key removes the whole INI section, so a setting from an earlier row cannot leak into
    // this one.
    WritePrivateProfileStringW(u"INI", nullptr, nullptr, MainIni().path().c_str());
    if (r.key) WritePrivateProfileStringW(u"INI", r.key, r.value, MainIni().path().c_str());
    EXPECT_EQ(GetOpenType(r.path), r.type);
  }
}

TEST(CommandLine, ListFiles) {
  std::string dir = jxtest::MakeTempDir("lists");
  std::u16string long260(300, u'x');
  // UTF-16 with BOM, CR LF lines, a line longer than 259 characters (refused, never cut).
  std::u16string text = u"\xFEFF" u"Z:\\a b.txt\r\nZ:\\\x00E9t\x00E9.txt\r\n" + long260 + u"\r\nZ:\\beyond.txt\r\n";
  // The UTF-16 units are written raw in host byte order, BOM first, so the reader must honour the
  // BOM.
  std::string utf16(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  jxtest::WriteFile(dir + "/u16.txt", utf16);
  jxtest::WriteFile(dir + "/u8.txt", "Z:\\one.txt\nZ:\\tw\xC3\xB6.txt\r\n");
  struct Row {
    const char* label;
    std::vector<std::u16string> args;
    std::vector<std::u16string> items;
    std::u16string destination;
    int ask;
    // Rows without a too-long item expect tooLong to stay empty.
    std::u16string tooLong = u"";
  } rows[] = {
      {"utf-16, count 3", {u"-t:" + WinPath(dir + "/u16.txt"), u"-n:3", u"-o:Z:\\out"},
       {u"Z:\\a b.txt", u"Z:\\\x00E9t\x00E9.txt"}, u"Z:\\out", 0, long260},
      {"a long plain item", {u"a", std::u16string(260, u'y'), u"b"}, {u"a", u"b"}, u"", 0, std::u16string(260, u'y')},
      {"259 characters fit", {std::u16string(259, u'z')}, {std::u16string(259, u'z')}, u"", 0},
      {"count limits the lines", {u"-t:" + WinPath(dir + "/u16.txt"), u"-n:1", u"-s:Z:\\d"}, {u"Z:\\a b.txt"}, u"Z:\\d", 1},
      {"utf-8 without a BOM", {u"-T:" + WinPath(dir + "/u8.txt"), u"-n:9"}, {u"Z:\\one.txt", u"Z:\\tw\x00F6.txt"}, u"", 0},
      {"missing list file", {u"-t:Z:\\nowhere\\x.txt", u"-n:2"}, {}, u"", 0},
      {"plain items and options", {u"a", u"-o:Z:\\x.quz", u"b", u"-ModifiablePath:Z:\\m"}, {u"a", u"b"}, u"Z:\\x.quz", 0},
  };
  // The rows are not const because data() on a non-const string gives the WCHAR* that argv needs.
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<WCHAR*> argv;
    for (auto& a : r.args) argv.push_back(a.data());
    JobOptions o = ParseJobOptions(static_cast<int>(argv.size()), argv.data());
    std::vector<std::u16string> items;
    for (auto& i : o.items) items.push_back(i.data());
    EXPECT_EQ(items, r.items);
    EXPECT_EQ(o.destination, r.destination);
    EXPECT_EQ(o.askOverwrite, r.ask);
    EXPECT_EQ(o.tooLong, r.tooLong);
  }
}

// A minimal PE image: DOS header, PE header with the given optional header size, one section
// whose raw data ends at `end`, then the overlay.
std::string pe_image(uint16_t optSize, uint32_t end, const std::string& overlay) {
  std::string f(end, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  uint32_t lfanew = 0x80;
  std::memcpy(&f[60], &lfanew, 4);
  std::memcpy(&f[lfanew], "PE\0\0", 4);
  uint16_t sections = 1;
  std::memcpy(&f[lfanew + 6], &sections, 2);
  std::memcpy(&f[lfanew + 20], &optSize, 2);
  size_t sh = lfanew + 24 + optSize;
  uint32_t rawSize = 0x100, rawPos = end - 0x100;
  std::memcpy(&f[sh + 16], &rawSize, 4);
  std::memcpy(&f[sh + 20], &rawPos, 4);
  return f + overlay;
}

TEST(CommandLine, ArchiveSignatures) {
  std::string dir = jxtest::MakeTempDir("sig");
  // A real ELF program from the test host stands in for a native executable with an archive
  // appended.
  std::string elf = jxtest::ReadFile("/bin/true");
  ASSERT_FALSE(elf.empty());
  // The trailing record is a 4-byte length of 5, five bytes of data, then the marker.
  std::string quzTail = std::string("\x05\0\0\0", 4) + "12345" + "QUZ!";
  struct Row {
    const char* label;
    std::string data;
    int code;
  } rows[] = {
      // programs with an archive behind them
      {"PE32 + RAR", pe_image(224, 0x400, "Rar!\x1A\x07"), 4},
      {"PE32+ + ZIP", pe_image(240, 0x600, "PK\x03\x04"), 8},
      {"PE32 + 7z", pe_image(224, 0x400, "7z\xBC\xAF"), 6},
      {"PE32+ + Quz behind a record", pe_image(240, 0x400, quzTail), 2},
      {"ELF + ZIP", elf + "PK\x03\x04", 8},
      {"ELF + Quz behind a record", elf + quzTail, 2},
      {"PE without an archive reads its own head", pe_image(224, 0x400, "nothing"), 0},
      // plain files
      {"Quz", "QUZ!rest", 1},
      {"RAR", "Rar!\x1A\x07\x00", 3},
      {"ZIP", "PK\x03\x04", 7},
      {"7z", "7z\xBC\xAF\x27\x1C", 5},
      {"CAB", "MSCF\0\0\0\0", 9},
      {"text", "hello", 0},
      {"empty", "", 0},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A new file per row, so no row reads bytes left over from another.
    std::string path = dir + "/f" + std::to_string(n++);
    ASSERT_TRUE(jxtest::WriteFile(path, r.data));
    EXPECT_EQ(DetectArchiveSignature(WinPath(path).c_str()), r.code);
  }
  // A missing file gives 0 like a file without a signature.
  EXPECT_EQ(DetectArchiveSignature(u"Z:\\no\\such\\file.zip"), 0);
}

// handled means PreDispatch ran the command itself; handOff and front are the requests for the
// first instance; log lists the lines the fakes must write.
struct PreRow {
  const char* label;
  std::u16string line;
  bool handled, handOff, front;
  std::vector<std::string> log;
};

TEST(CommandLine, PreDispatchRunsTheShortCommands) {
  std::string dir = jxtest::MakeTempDir("pre");
  jxtest::WriteFile(dir + "/a.zip", "PK\x03\x04zip");
  jxtest::WriteFile(dir + "/b.rar", "Rar!\x1A\x07");
  jxtest::WriteFile(dir + "/c.txt", "c");
  std::u16string zip = WinPath(dir + "/a.zip"), rar = WinPath(dir + "/b.rar"), txt = WinPath(dir + "/c.txt");
  std::string z = S(zip), t = S(txt);
  PreRow rows[] = {
      {"help", u"prog -h", true, false, false, {}},
      {"nothing", u"prog", false, false, true, {}},
      {"mount hands over", u"prog -m " + zip, false, true, false, {}},
      {"a zip browses here", u"prog " + zip, false, false, false, {}},
      {"an iso is handed over", u"prog Z:\\x.iso", false, true, false, {}},
      {"a mode letter alone", u"prog -C", true, false, false, {"Destroy"}},
      {"a mount letter alone hands over", u"prog -m", false, true, false, {}},
      {"compress", u"prog -C a b -o:Z:\\out.quz -ModifiablePath:Z:\\def", true, false, false,
       {"Compress caller=0 items=[a][b] dest=Z:\\out.quz options=0 reserved=0 default=Z:\\def", "Destroy"}},
      {"extract asking", u"prog -E x.zip -s:Z:\\d", true, false, false,
       {"Extract caller=0 items=[x.zip] indices=0 dest=Z:\\d options=1 default=", "Destroy"}},
      {"append to a zip", u"prog -a " + txt + u" " + zip, true, false, false,
       {"Update format=7 keep=0/0 items=[" + t + "] archive=" + z + " keepAll=1", "Destroy"}},
      {"append to a rar is refused", u"prog -A " + txt + u" " + rar, true, false, false, {"Destroy"}},
      {"convert", u"prog -T " + zip + u" Z:\\missing.zip", true, false, false,
       {"Convert source=" + z + " count=1 format=0", "Destroy"}},
  };
  // The operations show windows: they run offscreen here. The refusal's box is answered.
  const char* platform = getenv("QT_QPA_PLATFORM");
  std::string savedPlatform = platform ? platform : "";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The script is in place before the rows, so the refusal box of the rar row is answered with 1
  // instead of waiting for a user.
  std::string uiLog = apptest::UiScript("*box 1\n");
  for (const PreRow& r : rows) {
    SCOPED_TRACE(r.label);
    // The log is emptied per row, so each row compares only its own lines.
    apptest::StartLog();
    PreDispatchResult res = PreDispatch(r.line.c_str());
    EXPECT_EQ(res.handled, r.handled);
    EXPECT_EQ(res.handOff, r.handOff);
    EXPECT_EQ(res.bringToFront, r.front);
    EXPECT_EQ(apptest::LogLines(), r.log);
  }
  // The box names the native path of b.rar and records the scripted answer 1.
  EXPECT_NE(jxtest::ReadFile(uiLog).find("box " + dir + "/b.rar doesnot support append file(s) -> 1"), std::string::npos);
  // Without a display the operations are refused before anything runs.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
  apptest::StartLog();
  PreDispatchResult res = PreDispatch(u"prog -C a b -o:Z:\\out.quz");
  EXPECT_TRUE(res.handled);
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(apptest::LogLines(), std::vector<std::string>{"Destroy"});
  // The platform variable comes back only when it was set before the test.
  if (!savedPlatform.empty()) setenv("QT_QPA_PLATFORM", savedPlatform.c_str(), 1);
}

TEST(CommandLine, HelpGoesToStandardOutput) {
  std::string out = jxtest::SandboxDir() + "/help.txt";
  int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  int saved = dup(1);
  // Standard output's descriptor is pointed at the file, and the old one is kept in saved for
  // restoring.
  dup2(fd, 1);
  PrintHelp();
  // stdout is flushed before descriptor 1 is restored; otherwise buffered help text would reach
  // the real output after the switch back.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::string text = jxtest::ReadFile(out);
  // rfind at position 0 checks that the text starts with this prefix.
  EXPECT_EQ(text.rfind("\n" + S(kBanner) + "\nJextor Driver Commands\nMount archive(s):\n\tQuorvel3 -m archive_name", 0), 0u);
  EXPECT_NE(text.find("\nConvert archives to quz format:\n\tQuorvel3 -T archive_name [more files separated by space] -o:Destination_Quz_name\n"), std::string::npos);
}

TEST(CommandLine, IntegrationChildBoundsTheBlock) {
  // The child runs as an administrator in this test.
  win::detail::set_admin_flag(true);
  apptest::StartLog();
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kIntegrationBlockSize,
                                    u"quorvel_config_integration");
  ASSERT_NE(block, nullptr);
  auto* v = static_cast<uint8_t*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // A count far beyond the block: only the records that fit are read.
  uint32_t count = 0xFFFFFFFF;
  std::memcpy(v, &count, 4);
  for (int i = 0; i < kMaxIntegrationRecords; ++i) {
    // Each record holds a u32 change kind at +0, an extension of 32 UTF-16 units at +4 and a u32
    // value at +68.
    uint8_t* r = v + 4 + i * kIntegrationRecordSize;
    // Record 1 gets kind 2, record 2 gets kind 7 and all others kind 1; value alternates 0, 1 by
    // index.
    uint32_t changed = i == 1 ? 2 : (i == 2 ? 7 : 1), value = i % 2;
    std::memcpy(r, &changed, 4);
    // The kind-2 record ends with 1 at +4 and carries no extension; by the count check below,
    // neither it nor the kind-7 record logs a line.
    if (changed == 2) {
      std::memcpy(r + 4, &value, 4);
      value = 1;
      std::memcpy(r + 4, &value, 4);
      continue;
    }
    // An extension that fills its 32 units without a NUL.
    std::u16string ext = i == 0 ? std::u16string(32, u'e') : u".zip";
    std::memcpy(r + 4, ext.data(), ext.size() * 2);
    std::memcpy(r + 68, &value, 4);
  }
  RunIntegrationRequest();
  auto lines = apptest::LogLines();
  // One line per record except records 1 and 2; value 0 logs Restore and value 1 logs Associate.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kMaxIntegrationRecords - 2));
  EXPECT_EQ(lines[0], "Restore " + std::string(32, 'e'));
  EXPECT_EQ(lines[1], "Associate .zip");  // record 3
  // The last record's index is kMaxIntegrationRecords-1, so its value is 0 (Restore) when the
  // record count is odd and 1 (Associate) when it is even.
  EXPECT_EQ(lines.back(), kMaxIntegrationRecords % 2 ? "Restore .zip" : "Associate .zip");
  HKEY key = nullptr;
  // After the run, the drop handler key must exist under HKEY_CLASSES_ROOT.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Jextor Driver.quz\\shellex\\DropHandler", 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key) RegCloseKey(key);
  UnmapViewOfFile(v);
  CloseHandle(block);
}

TEST(CommandLine, IntegrationChildWithoutBlockDoesNothing) {
  apptest::StartLog();
  // With no named block present, the request returns without logging anything.
  RunIntegrationRequest();
  EXPECT_TRUE(apptest::LogLines().empty());
}

}  // namespace
