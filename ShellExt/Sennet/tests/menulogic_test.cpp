/*
 * Checks the context-menu logic: a set of paths, an optional drop folder, a type code per path and
 * the menu switches become menu items and the command lines they launch. Long file lists are
 * passed through a temporary list file instead. RunRow drives the whole path through
 * InitSelection, SelectionKind, ItemFlags, BuildItems and CommandLine. Check then compares the
 * result item by item and splits each line, so that no argument carries a quote. The list-file
 * fixture removes the temp folder before and after each case, so each case starts without it.
 */
#include "menulogic.h"

#include <jxtest.h>
#include <testpaths.h>
#include <win/file.h>
#include <win/path.h>
#include <win/process.h>
#include <win/profile.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

using namespace win;
using namespace sennet;

namespace {

using shelltest::N;
using shelltest::Win;

const std::u16string kProgram = u"C:\\Program Files\\Jextor\\JextorDriver.exe";
// Every expected line starts with the quoted program and one space, so each expectation reads as
// just the switches that follow.
const std::u16string P = u"\"" + kProgram + u"\" ";

struct Expect {
  int command;
  std::u16string text;
  int orderKey;
  std::u16string line;
};

struct Row {
  const char* label;
  std::vector<std::u16string> paths;
  std::vector<int> codes;  // what the type detector says of each path
  // Null means an ordinary right-click on the selection; otherwise the menu is for a right-drag of
  // the selection onto this folder.
  const char16_t* drop;
  bool extractToFolder;
  // Expected items in menu order; empty where the selection must yield no menu at all.
  std::vector<Expect> items;
};

// Returns an empty list when InitSelection refuses the selection, so a row expecting no items
// covers refused input as well. The type detector is replaced by a map, so codes must hold one
// entry per path, in the same order.
std::vector<Expect> RunRow(const Row& r, const Lookup& lookup = {}) {
  Selection s;
  // The drop folder is copied into a local string because InitSelection takes a pointer; passing
  // nullptr keeps the plain right-click mode.
  std::u16string drop = r.drop ? r.drop : u"";
  if (InitSelection(&s, r.paths, r.drop ? &drop : nullptr) != S_OK) return {};
  std::map<std::u16string, int> codes;
  for (size_t i = 0; i < r.paths.size(); ++i) codes[r.paths[i]] = r.codes[i];
  Switches sw;
  sw.extractToFolder = r.extractToFolder;
  // SelectionKind asks the lambda once per path; a path missing from the map would read as 0,
  // because map operator[] inserts a zero.
  int kind = SelectionKind(s.files, [&](const std::u16string& p) { return codes[p]; });
  std::vector<Expect> out;
  // ItemFlags picks which items are enabled from the kind, the file count, the drop mode and the
  // switches; BuildItems then produces their texts and order keys.
  for (const MenuItem& item : BuildItems(ItemFlags(kind, s.files.size(), s.dropMode, sw), s, lookup))
    out.push_back({item.command, item.text, item.orderKey, CommandLine(kProgram, item, s, FileList(s.files))});
  return out;
}

void Check(const std::vector<Expect>& got, const std::vector<Expect>& want) {
  // Stops before indexing when the counts differ, so a missing item cannot read past the end.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].command, want[i].command);
    EXPECT_EQ(N(got[i].text), N(want[i].text));
    EXPECT_EQ(got[i].orderKey, want[i].orderKey);
    EXPECT_EQ(N(got[i].line), N(want[i].line));
    // The main program reads every argument back whole: no quote leaks into one.
    for (const std::u16string& arg : win::SplitCommandLine(got[i].line)) EXPECT_EQ(arg.find(u'"'), std::u16string::npos) << N(arg);
  }
}

TEST(SennetMenu, SelectionsToItemsAndCommandLines) {
  // The quoted archive path with its separating space, shared by the rows about x.zip.
  const std::u16string x = u"\"C:\\d\\x.zip\" ";
  // Order keys count up from 2000 in menu order, and Browse always sits at 900. Turning
  // extract-to-folder on inserts item 4 and shifts Smart extract to 2003. A folder target ends in
  // a backslash that is doubled before the closing quote ("-o:C:\d\x\\"), so the quote is not
  // escaped. Drop mode removes Extract here and Browse and adds -ModifiablePath. Compress-to-ZIP
  // names the archive after the shared folder ("d.zip"), after the single file, or after the first
  // file at a root.
  const Row rows[] = {
      {"one archive", {u"C:\\d\\x.zip"}, {7}, nullptr, false,
       {{1, u"Extr&act ...", 2000, P + u"-E " + x},
        {2, u"E&xtract here", 2001, P + u"-E " + x + u"\"-o:C:\\d\" "},
        {8, u"&Smart extract here", 2002, P + u"-E " + x + u"\"-s:C:\\d\" "},
        {256, u"Br&owse \"x.zip\"", 900, P + u"-B " + x}}},
      {"one archive, extract to folder on", {u"C:\\d\\x.zip"}, {7}, nullptr, true,
       {{1, u"Extr&act ...", 2000, P + u"-E " + x},
        {2, u"E&xtract here", 2001, P + u"-E " + x + u"\"-o:C:\\d\" "},
        {4, u"&Extract to \"x\\\"", 2002, P + u"-E " + x + u"\"-o:C:\\d\\x\\\\\" "},
        {8, u"&Smart extract here", 2003, P + u"-E " + x + u"\"-s:C:\\d\" "},
        {256, u"Br&owse \"x.zip\"", 900, P + u"-B " + x}}},
      {"two plain files", {u"C:\\d\\a.txt", u"C:\\d\\b.txt"}, {0, 0}, nullptr, false,
       {{16, u"&Compress to...", 2000, P + u"-C \"C:\\d\\a.txt\" \"C:\\d\\b.txt\" "},
        {64, u"Com&press to \"d.zip\"", 2001, P + u"-C \"C:\\d\\a.txt\" \"C:\\d\\b.txt\" \"-o:C:\\d\\d.zip\" "}}},
      {"a drive root", {u"C:\\"}, {0}, nullptr, false, {}},
      {"a ZIP self-extractor", {u"C:\\d\\setup.exe"}, {8}, nullptr, false,
       {{1, u"Extr&act ...", 2000, P + u"-E \"C:\\d\\setup.exe\" "},
        {2, u"E&xtract here", 2001, P + u"-E \"C:\\d\\setup.exe\" \"-o:C:\\d\" "},
        {8, u"&Smart extract here", 2002, P + u"-E \"C:\\d\\setup.exe\" \"-s:C:\\d\" "},
        {16, u"&Compress to...", 2003, P + u"-C \"C:\\d\\setup.exe\" "},
        {256, u"Br&owse \"setup.exe\"", 900, P + u"-B \"C:\\d\\setup.exe\" "}}},
      {"right-drag onto D:\\out", {u"C:\\d\\x.zip"}, {7}, u"D:\\out", true,
       {{1, u"Extr&act ...", 2000, P + u"-E " + x + u" \"-ModifiablePath:D:\\out\" "},
        {8, u"&Smart extract here", 2001, P + u"-E " + x + u"\"-s:D:\\out\" "}}},
      {"right-drag of plain files", {u"C:\\d\\a.txt"}, {0}, u"D:\\out", false,
       {{16, u"&Compress to...", 2000, P + u"-C \"C:\\d\\a.txt\"  \"-ModifiablePath:D:\\out\" "},
        {64, u"Com&press to \"a.zip\"", 2001, P + u"-C \"C:\\d\\a.txt\" \"-o:D:\\out\\a.zip\" "}}},
      {"a volume of a set", {u"C:\\d\\backup.part1.rar"}, {3}, nullptr, true,
       {{1, u"Extr&act ...", 2000, P + u"-E \"C:\\d\\backup.part1.rar\" "},
        {2, u"E&xtract here", 2001, P + u"-E \"C:\\d\\backup.part1.rar\" \"-o:C:\\d\" "},
        {4, u"&Extract to \"backup\\\"", 2002, P + u"-E \"C:\\d\\backup.part1.rar\" \"-o:C:\\d\\backup\\\\\" "},
        {8, u"&Smart extract here", 2003, P + u"-E \"C:\\d\\backup.part1.rar\" \"-s:C:\\d\" "},
        {256, u"Br&owse \"backup.part1.rar\"", 900, P + u"-B \"C:\\d\\backup.part1.rar\" "}}},
      {"trailing blanks", {u"C:\\d\\x  .zip"}, {7}, u"D:\\", true,
       {{1, u"Extr&act ...", 2000, P + u"-E \"C:\\d\\x  .zip\"  \"-ModifiablePath:D:\\\\\" "},
        {8, u"&Smart extract here", 2001, P + u"-E \"C:\\d\\x  .zip\" \"-s:D:\\\\\" "}}},
      {"several archives at a root", {u"C:\\a.zip", u"C:\\b.zip"}, {7, 7}, nullptr, false,
       {{1, u"Extr&act ...", 2000, P + u"-E \"C:\\a.zip\" \"C:\\b.zip\" "},
        {2, u"E&xtract here", 2001, P + u"-E \"C:\\a.zip\" \"C:\\b.zip\" \"-o:C:\\\\\" "},
        {8, u"&Smart extract each archive to separate folder", 2002,
         P + u"-E \"C:\\a.zip\" \"C:\\b.zip\" \"-s:C:\\\\\" "},
        {16, u"&Compress to...", 2003, P + u"-C \"C:\\a.zip\" \"C:\\b.zip\" "}}},
      {"several files at a root", {u"C:\\a.txt", u"C:\\b.zip"}, {0, 7}, nullptr, false,
       {{16, u"&Compress to...", 2000, P + u"-C \"C:\\a.txt\" \"C:\\b.zip\" "},
        {64, u"Com&press to \"a.zip\"", 2001, P + u"-C \"C:\\a.txt\" \"C:\\b.zip\" \"-o:C:\\a.zip\" "}}},
  };
  for (const Row& r : rows) {
    // Names the failing row in the failure output, since all the rows share one loop.
    SCOPED_TRACE(r.label);
    Check(RunRow(r), r.items);
  }
}

TEST(SennetMenu, TrailingBlanksBecomeUnderscores) {
  // With extract-to-folder on, the stem "x  " ends in two blanks; they become "x__" in both the
  // item text and the -o: target.
  Row r{"", {u"C:\\d\\x  .zip"}, {7}, nullptr, true, {}};
  auto items = RunRow(r);
  ASSERT_EQ(items.size(), 5u);
  // Item 2 is "Extract to" only because extractToFolder is on; otherwise item 2 would be Smart
  // extract.
  EXPECT_EQ(N(items[2].text), "&Extract to \"x__\\\"");
  EXPECT_EQ(N(items[2].line), N(P + u"-E \"C:\\d\\x  .zip\" \"-o:C:\\d\\x__\\\\\" "));
}

TEST(SennetMenu, TranslationWithoutAmpersandGetsTheLetter) {
  // Returning false for a key leaves the built-in text. Translations without an ampersand get the
  // default item's letter appended, for example "Entpacken ...(&A)". A translation that already
  // has an ampersand is kept as it is.
  Lookup lookup = [](const WCHAR* key, std::u16string* text) {
    std::u16string k = key;
    if (k == u"ExtractTo") *text = u"Entpacken ...";
    else if (k == u"BreowserIn") *text = u"Durchsuchen";
    else if (k == u"ExtractToHere") *text = u"&Hier entpacken";
    else return false;
    return true;
  };
  Row r{"", {u"C:\\d\\x.zip"}, {7}, nullptr, false, {}};
  auto items = RunRow(r, lookup);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(N(items[0].text), "Entpacken ...(&A)");
  EXPECT_EQ(N(items[1].text), "&Hier entpacken");
  EXPECT_EQ(N(items[3].text), "Durchsuchen \"x.zip\"(&O)");
}

TEST(SennetMenu, SwitchesAreOnOnlyAtOne) {
  std::string dir = jxtest::MakeTempDir("ini");
  // The temp folder is placed under drive Z:, and its slashes are turned into backslashes to form
  // a Windows-style path for the profile calls.
  std::u16string ini = u"Z:" + std::u16string(dir.begin(), dir.end()) + u"/ShlExt.ini";
  for (auto& c : ini)
    if (c == u'/') c = u'\\';
  // With no ini file present, every switch defaults to on except extractToFolder.
  Switches d = ReadSwitches(ini);
  EXPECT_TRUE(d.extractTo && d.extractHere && !d.extractToFolder && d.smartExtract && d.compressTo && d.compressToZip && d.browse);
  // "2" switches ExtractHere off just as "0" does: only the value 1 counts as on.
  WritePrivateProfileStringW(u"ContextMenu", u"ExtractHere", u"2", ini.c_str());
  WritePrivateProfileStringW(u"ContextMenu", u"ExtractToFolder", u"1", ini.c_str());
  WritePrivateProfileStringW(u"ContextMenu", u"BrowseArchive", u"0", ini.c_str());
  Switches s = ReadSwitches(ini);
  EXPECT_FALSE(s.extractHere);
  EXPECT_TRUE(s.extractToFolder);
  EXPECT_FALSE(s.browse);
  // With ExtractHere off, ExtractToFolder on and Browse off, kind 0 with one file and no drop
  // gives exactly these three flags.
  EXPECT_EQ(ItemFlags(0, 1, false, s), unsigned(kExtractTo | kExtractToFolder | kSmartExtract));
}

TEST(SennetMenu, UnsafeOrLongPathsGiveNoItem) {
  // 5 + 251 + 4 = 260 characters, which is already too long.
  std::u16string longPath = u"C:\\d\\" + std::u16string(251, u'n') + u".zip";
  ASSERT_GE(longPath.size(), 260u);
  // A quote, a newline or a tab in any path refuses the whole selection, as does a single bad or
  // over-long path among good ones.
  const std::vector<std::u16string> refused[] = {
      {u"C:\\d\\x\" \"-unmountall.zip"}, {u"C:\\d\\a\nb.zip"}, {u"C:\\d\\a\tb.zip"},
      {u"C:\\d\\ok.zip", u"C:\\d\\x\".zip"}, {longPath}, {u"C:\\d\\ok.zip", longPath}};
  for (const auto& paths : refused) {
    SCOPED_TRACE(N(paths.back()));
    Selection s;
    EXPECT_EQ(InitSelection(&s, paths, nullptr), E_FAIL);
  }
  Selection s;
  std::u16string badDrop = u"D:\\out\"x";
  EXPECT_EQ(InitSelection(&s, {u"C:\\d\\x.zip"}, &badDrop), E_FAIL);
  // 3 + 257 = 260 characters; a drop folder of that length is refused like an over-long path.
  std::u16string longDrop = u"D:\\" + std::u16string(257, u'o');
  EXPECT_EQ(InitSelection(&s, {u"C:\\d\\x.zip"}, &longDrop), E_FAIL);
}

TEST(SennetMenu, TooLongTargetsDropOnlyTheirItem) {
  // Extract-to folder: the path is 259 characters, its folder with the backslash 260.
  std::u16string p = u"C:\\d\\" + std::u16string(254, u'n');
  ASSERT_EQ(p.size(), 259u);
  // The folder target "C:\d\nnn…\" reaches 260 characters, so only item 4 is dropped and the other
  // four remain.
  Row r{"", {p}, {7}, nullptr, true, {}};
  auto items = RunRow(r);
  ASSERT_EQ(items.size(), 4u);
  for (const auto& i : items) EXPECT_NE(i.command, 4);
  // Compress-to-ZIP of two files in a long folder: the archive is named after the folder.
  std::u16string folder = u"C:\\" + std::u16string(200, u'f');
  Row r2{"", {folder + u"\\a.txt", folder + u"\\b.txt"}, {0, 0}, nullptr, false, {}};
  auto items2 = RunRow(r2);
  ASSERT_EQ(items2.size(), 1u);
  EXPECT_EQ(items2[0].command, 16);
}

// ---- The list file ------------------------------------------------------------------------

std::string NativeOf(const std::u16string& w) {
  std::string n;
  // Maps the Windows-style path to the host path and fails the check if it cannot be mapped.
  EXPECT_TRUE(detail::native_path_of(w.c_str(), &n));
  return n;
}

// The folder under TMPDIR where list files are written; the fixture deletes it around each case.
std::string TempFolder() { return std::string(getenv("TMPDIR")) + "/Jextor Driver"; }

class SennetListFile : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove_all(TempFolder()); }
  void TearDown() override { std::filesystem::remove_all(TempFolder()); }
};

std::vector<std::u16string> Files(size_t count, size_t length) {
  std::vector<std::u16string> files;
  for (size_t i = 0; i < count; ++i) {
    // "C:\d\" (5) plus length-10 letters plus ".zip" (4) gives length-1 characters. The resize
    // then appends one 'z', so for 147 each path ends in ".zipz". Each index uses its own letter,
    // repeating after 26.
    std::u16string f = u"C:\\d\\" + std::u16string(length - 10, u'a' + static_cast<char16_t>(i % 26)) + u".zip";
    f.resize(length, u'z');
    files.push_back(f);
  }
  return files;
}

TEST_F(SennetListFile, ShortListsStayOnTheLine) {
  // 10 files of 147 characters: 10 x (147 + 3) = 1,500 characters of list.
  auto at = Files(10, 147);
  ASSERT_EQ(FileList(at).size(), 1500u);
  auto below = Files(10, 147);
  // One character fewer gives 1,499, which stays inline; 1,500 or more would go through the list
  // file.
  below[9].pop_back();
  ASSERT_EQ(FileList(below).size(), 1499u);
  std::u16string out;
  ASSERT_EQ(FilesArgument(below, &out), S_OK);
  EXPECT_EQ(out, FileList(below));
  // An inline list creates no temp folder at all.
  EXPECT_FALSE(std::filesystem::exists(TempFolder()));
}

TEST_F(SennetListFile, LongListGoesThroughTheFileByteForByte) {
  auto files = Files(10, 147);
  std::u16string out;
  ASSERT_EQ(FilesArgument(files, &out), S_OK);
  // The list is passed as "-t:<list path>" followed by "-n:<count>".
  ASSERT_EQ(out.substr(0, 4), u"\"-t:");
  size_t end = out.find(u"\" ");
  std::u16string listPath = out.substr(4, end - 4);
  EXPECT_EQ(out.substr(end), u"\" \"-n:10\" ");
  std::string native = NativeOf(listPath);
  EXPECT_EQ(std::filesystem::path(native).parent_path().string(), TempFolder());
  std::string name = std::filesystem::path(native).filename().string();
  // An 11-character name: a fixed 3-character prefix, 4 varying characters and ".tmp".
  EXPECT_EQ(name.size(), 11u);
  EXPECT_EQ(name.substr(0, 3), "QVT");
  EXPECT_EQ(name.substr(7), ".tmp");
  // UTF-16LE with its byte order mark; each path is followed by "\r\r\n", written low byte first.
  std::string expected = "\xFF\xFE";
  for (const auto& f : files)
    for (char16_t c : f + u"\r\r\n") {
      expected.push_back(static_cast<char>(c & 0xFF));
      expected.push_back(static_cast<char>(c >> 8));
    }
  EXPECT_EQ(jxtest::ReadFile(native), expected);
  struct stat st;
  ASSERT_EQ(stat(TempFolder().c_str(), &st), 0);
  // The folder is 0700 and the file 0600, so only the owner can read the list.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(native.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second list is a new file beside it.
  std::u16string second;
  // A second list goes into a new file beside the first instead of replacing it.
  ASSERT_EQ(WriteListFile(files, &second), S_OK);
  EXPECT_NE(second, listPath);
}

TEST_F(SennetListFile, FolderMustBeTheUsersAlone) {
  std::string folder = TempFolder();
  // An open folder of ours is closed again.
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // chmod after mkdir because the umask may have narrowed 0777; WriteListFile must then tighten
  // the folder back to 0700.
  chmod(folder.c_str(), 0777);
  std::u16string path;
  ASSERT_EQ(WriteListFile({u"C:\\a.zip"}, &path), S_OK);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(folder);

  // A link in its place is refused, wherever it points.
  std::string elsewhere = jxtest::MakeTempDir("elsewhere");
  ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
  // A link in place of the folder is refused, and nothing is written at its target.
  EXPECT_EQ(WriteListFile({u"C:\\a.zip"}, &path), E_FAIL);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::filesystem::remove(folder);

  // So is a plain file.
  ASSERT_TRUE(jxtest::WriteFile(folder, "x"));
  // A plain file where the folder should be is refused too.
  EXPECT_EQ(WriteListFile({u"C:\\a.zip"}, &path), E_FAIL);
  std::filesystem::remove(folder);
}

TEST_F(SennetListFile, FolderOfAnotherUserIsRefused) {
  // Only root can chown the folder to another uid, so otherwise the case is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  std::string folder = TempFolder();
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  std::u16string path;
  EXPECT_EQ(WriteListFile({u"C:\\a.zip"}, &path), E_FAIL);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::u16string out;
  // A long list also fails when the folder is refused; it does not fall back to an inline list.
  EXPECT_EQ(FilesArgument(Files(10, 147), &out), E_FAIL);
}

}  // namespace
