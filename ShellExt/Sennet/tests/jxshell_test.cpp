// The plug-ins of the install tree as a file manager meets them: tools/jxshell over JextorShl,
// offscreen, with fixtures made by 7z and python; what they start is compared with 7z.
#include <jxtest.h>
#include <testpaths.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

using shelltest::N;
using shelltest::Win;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Shell(const std::string& args, int* status = nullptr) {
  return jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen " + Quote(jxtest::DistDir() + "/tools/jxshell") + " " + args +
                                   " 2>&1",
                               status);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The texts of a menu listing, in menu order.
std::vector<std::string> MenuTexts(const std::string& out) {
  std::vector<std::string> texts;
  for (const std::string& l : Lines(out)) {
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    size_t end = l.find('\t', tab + 1);
    texts.push_back(l.substr(tab + 1, end - tab - 1));
  }
  return texts;
}

std::string StartLine(const std::string& out) {
  for (const std::string& l : Lines(out))
    if (l.rfind("start: ", 0) == 0) return l.substr(7);
  return "<none>";
}

class JxShell : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("jxs");
    int status = 0;
    jxtest::CommandOutput("cd " + Quote(dir_) +
                              " && mkdir src && echo one > src/a.txt && echo two > src/b.txt && mkdir src/sub"
                              " && echo three > src/sub/c.txt && cd src && 7z a -tzip ../x.zip . >/dev/null",
                          &status);
    ASSERT_EQ(status, 0);
  }
  std::string Program() { return jxtest::DistDir() + "/JextorDriver"; }
  std::string dir_;
};

TEST_F(JxShell, ArchiveMenuInOrder) {
  std::string out = Shell("menu " + Quote(dir_ + "/x.zip"));
  EXPECT_EQ(MenuTexts(out), (std::vector<std::string>{"Br&owse \"x.zip\"", "&Map to new drive", "Map &to...", "&Quick map",
                                                      "Extr&act ...", "E&xtract here", "&Smart extract here"}))
      << out;
  std::string files = Shell("menu " + Quote(dir_ + "/src/a.txt") + " " + Quote(dir_ + "/src/b.txt"));
  EXPECT_EQ(MenuTexts(files), (std::vector<std::string>{"&Compress to...", "Com&press to \"src.zip\""})) << files;
}

TEST_F(JxShell, StartedLinesOfTheArchiveItems) {
  std::string zip = N(Win(dir_ + "/x.zip"));
  std::string folder = N(Win(dir_));
  std::string prog = N(Win(jxtest::DistDir() + "/JextorDriver.exe"));
  struct Row {
    const char* verb;
    std::string line;
  } rows[] = {
      {"Extract here", "\"" + prog + "\" -E \"" + zip + "\" \"-o:" + folder + "\" "},
      {"Browse \"x.zip\"", "\"" + prog + "\" -B \"" + zip + "\" "},
      {"Map to...", "\"" + prog + "\" -M \"" + zip + "\" -drv:0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.verb);
    std::string out = Shell("invoke " + Quote(r.verb) + " " + Quote(dir_ + "/x.zip"));
    EXPECT_EQ(StartLine(out), r.line) << out;
  }
  // Right-drag onto a folder.
  std::string out = Shell("drop --invoke " + Quote("Smart extract here") + " " + Quote(dir_ + "/src") + " " +
                          Quote(dir_ + "/x.zip"));
  EXPECT_EQ(StartLine(out), "\"" + prog + "\" -E \"" + zip + "\" \"-s:" + N(Win(dir_ + "/src")) + "\" ") << out;
}

TEST_F(JxShell, TipAndPagesMatch7z) {
  std::string tip = Shell("tip " + Quote(dir_ + "/x.zip"));
  EXPECT_NE(tip.find("Quantity of files:4\n"), std::string::npos) << tip;  // 7z stored the folder "sub" too
  // Item paths as Linux spells them.
  for (const char* item : {"a.txt", "b.txt", "sub/c.txt"}) EXPECT_NE(tip.find(std::string("\n") + item + "\n"), std::string::npos) << tip;
  std::string pages = Shell("pages " + Quote(dir_ + "/x.zip"));
  EXPECT_NE(pages.find("page: Archive\n"), std::string::npos) << pages;
  EXPECT_NE(pages.find("  1001\tJextor Driver ZIP Archive\n"), std::string::npos) << pages;
  EXPECT_NE(pages.find("  1003\t4\n"), std::string::npos) << pages;
  EXPECT_NE(pages.find("  1004\t14\n"), std::string::npos) << pages;  // "one\n" + "two\n" + "three\n"
  // 1010 starts the extraction.
  std::string click = Shell("pages --click 1010 " + Quote(dir_ + "/x.zip"));
  EXPECT_EQ(StartLine(click), "\"" + N(Win(Program() + ".exe")) + "\" -E \"" + N(Win(dir_ + "/x.zip")) + "\"") << click;
}

// A backslash is a plain character of a Linux name: the tip names the file as it is spelt, the
// full-name line counted on that name, and the archive behind it is read.
TEST_F(JxShell, TipNamesAFileWithABackslashAsSpelt) {
  struct Row {
    std::string name;
    bool fullNameLine;  // more than 12 bytes
  } rows[] = {
      {"abcdef\\h.zip", false},
      {"abcdefg\\h.zip", true},
      {"dir\\sub\\archive.zip", true},
      {"\\lead.zip", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = dir_ + "/" + r.name;
    ASSERT_TRUE(std::filesystem::copy_file(dir_ + "/x.zip", path));
    std::string tip = Shell("tip " + Quote(path));
    std::vector<std::string> lines = Lines(tip);
    ASSERT_GE(lines.size(), 4u) << tip;
    EXPECT_EQ(lines[1], "tip: 0x00000000") << tip;
    EXPECT_EQ(lines[2], "Jextor Driver tip:") << tip;
    if (r.fullNameLine) EXPECT_EQ(lines[3], "Full name: " + r.name) << tip;
    else EXPECT_EQ(lines[3].rfind("Type:", 0), 0u) << tip;
    EXPECT_NE(tip.find("Quantity of files:4\n"), std::string::npos) << tip;
  }
}

// A Linux name holding '"' reaches the plug-ins with the character the layer maps it to, so the
// started line still holds the name as one token.
TEST_F(JxShell, QuoteInANameStaysInsideItsToken) {
  int status = 0;
  jxtest::CommandOutput("cp " + Quote(dir_ + "/x.zip") + " " + Quote(dir_ + "/x\" \"-unmountall.zip"), &status);
  std::string out = Shell("invoke " + Quote("Extract here") + " " + Quote(dir_ + "/x\" \"-unmountall.zip"));
  std::string line = StartLine(out);
  EXPECT_EQ(line.find("\" \"-unmountall"), std::string::npos) << out;
  std::string tail = "\" \"-o:" + N(Win(dir_)) + "\" ";
  ASSERT_GT(line.size(), tail.size()) << out;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << out;
}

TEST_F(JxShell, ExtractHereRunsForReal) {
  std::string out = Shell("--run invoke " + Quote("Extract here") + " " + Quote(dir_ + "/x.zip"));
  EXPECT_NE(out.find("exit: 0"), std::string::npos) << out;
  EXPECT_EQ(jxtest::CommandOutput("diff -r " + Quote(dir_ + "/src") + " " + Quote(dir_) + " -x src -x x.zip 2>&1 | grep -v '^Only in " + dir_ + ": ' ; cat " + Quote(dir_ + "/sub/c.txt")),
            "three\n")
      << out;
}

}  // namespace

namespace {

// Files the shell hands over on a command line, each quoted for sh.
std::string QuotedList(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& p : paths) list += " " + Quote(p);
  return list;
}

// The sorted item paths `7z l -slt` lists.
std::vector<std::string> Listed(const std::string& archive) {
  std::vector<std::string> paths;
  for (const std::string& l : Lines(jxtest::CommandOutput("7z l -slt " + Quote(archive))))
    if (l.rfind("Path = ", 0) == 0 && l.substr(7) != archive) paths.push_back(l.substr(7));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Polls until the condition holds (a started program runs on its own); false after a minute.
bool WaitFor(const std::function<bool()>& fn) { return jxtest::WaitUntil(fn, std::chrono::milliseconds(50)); }

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// 200 files and 60 archives of one file each: long selections, which go through the list file.
class LongSelection : public JxShell {
 protected:
  void SetUp() override {
    JxShell::SetUp();
    std::string py =
        "import os, sys, zipfile\n"
        "d = sys.argv[1]\n"
        "os.makedirs(d + '/files'); os.makedirs(d + '/zips')\n"
        "for i in range(200):\n"
        "    open('%s/files/document-number-%03d.txt' % (d, i), 'w').write('text %d\\n' % i)\n"
        "for i in range(60):\n"
        "    with zipfile.ZipFile('%s/zips/archive-number-%02d.zip' % (d, i), 'w') as z:\n"
        "        z.writestr('inside-%02d.txt' % i, 'inside %d\\n' % i)\n";
    ASSERT_TRUE(jxtest::WriteFile(dir_ + "/make.py", py));
    int status = 0;
    jxtest::CommandOutput("python3 " + Quote(dir_ + "/make.py") + " " + Quote(dir_), &status);
    ASSERT_EQ(status, 0);
    for (int i = 0; i < 200; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "document-number-%03d.txt", i);
      names_.push_back(name);
      files_.push_back(dir_ + "/files/" + name);
    }
    for (int i = 0; i < 60; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "archive-number-%02d.zip", i);
      zips_.push_back(dir_ + "/zips/" + name);
    }
  }
  std::vector<std::string> names_, files_, zips_;
};

TEST_F(LongSelection, CompressAndExtractThroughTheListFile) {
  std::string out = Shell("--run invoke " + Quote("Compress to \"files.zip\"") + QuotedList(files_));
  EXPECT_NE(StartLine(out).find("\"-t:"), std::string::npos) << out;
  EXPECT_NE(out.find("exit: 0"), std::string::npos) << out;
  EXPECT_EQ(Listed(dir_ + "/files/files.zip"), names_) << out;

  out = Shell("--run invoke " + Quote("Extract here") + QuotedList(zips_));
  EXPECT_NE(StartLine(out).find("\"-n:60\""), std::string::npos) << out;
  EXPECT_NE(out.find("exit: 0"), std::string::npos) << out;
  for (int i = 0; i < 60; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/zips/inside-%02d.txt", i);
    EXPECT_EQ(jxtest::ReadFile(dir_ + name), "inside " + std::to_string(i) + "\n") << name;
  }

  // Smart extract of the same 60 into the same folder: the files are there already, and without a
  // display nobody answers the replace prompt, so each is kept (the one changed since too) and the
  // job ends; the one removed since comes back.
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/zips/inside-07.txt", "changed\n"));
  ASSERT_EQ(unlink((dir_ + "/zips/inside-45.txt").c_str()), 0);
  int status = 0;
  out = jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen timeout 300 " + Quote(jxtest::DistDir() + "/tools/jxshell") +
                                  " --run invoke " + Quote("Smart extract each archive to separate folder") +
                                  QuotedList(zips_) + " 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(StartLine(out).find("\"-n:60\" \"-s:"), std::string::npos) << out;
  EXPECT_NE(out.find("exit: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("JextorDriver: no display to ask: Confirm replace files: " + dir_ + "/zips/inside-07.txt is kept"),
            std::string::npos)
      << out;
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/zips/inside-07.txt"), "changed\n");
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/zips/inside-45.txt"), "inside 45\n");
  EXPECT_EQ(out.find("inside-45.txt is kept"), std::string::npos) << out;
}

// The file managers' entry (JextorShlHost, registered by regsvr32), its menu picked by the test
// hook as a person would: the started program runs on its own.
TEST_F(LongSelection, FileManagerEntryCompressesAndExtracts) {
  std::string dist = jxtest::DistDir();
  int status = 0;
  std::string out = jxtest::CommandOutput("JEXTOR_ADMIN=1 " + Quote(dist + "/regsvr32") + " /s " + Quote(dist + "/JextorShl.dll") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string script = dir_ + "/script", log = dir_ + "/ui.log";
  auto entry = [&](const std::string& item, const std::vector<std::string>& paths) {
    jxtest::WriteFile(script, "menu " + item + "\n");
    return jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen JEXTOR_UI_SCRIPT=" + Quote(script) + " JEXTOR_UI_LOG=" + Quote(log) +
                                     " " + Quote(dist + "/JextorShlHost") + " menu --" + QuotedList(paths) + " 2>&1",
                                 &status);
  };
  out = entry("Compress to \"files.zip\"", files_);
  EXPECT_EQ(status, 0) << out;
  std::string zip = dir_ + "/files/files.zip";
  EXPECT_TRUE(WaitFor([&] { return Listed(zip).size() == names_.size(); })) << out << jxtest::ReadFile(log);
  EXPECT_EQ(Listed(zip), names_);

  out = entry("Extract here", zips_);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(WaitFor([&] { return jxtest::ReadFile(dir_ + "/zips/inside-59.txt") == "inside 59\n"; }))
      << out << jxtest::ReadFile(log);
  for (int i = 0; i < 60; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/zips/inside-%02d.txt", i);
    EXPECT_TRUE(WaitFor([&] { return Exists(dir_ + name); })) << name;
  }
  EXPECT_NE(jxtest::ReadFile(log).find("answer menu -> Extract here"), std::string::npos) << jxtest::ReadFile(log);

  // Smart extract of the same 60 from the entry: the script answers no replace prompt, so each
  // existing file is kept; the one removed since comes back.
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/zips/inside-07.txt", "changed\n"));
  ASSERT_EQ(unlink((dir_ + "/zips/inside-45.txt").c_str()), 0);
  unlink(log.c_str());
  out = entry("Smart extract each archive to separate folder", zips_);
  EXPECT_EQ(status, 0) << out;
  auto unanswered = [&] {
    std::string text = jxtest::ReadFile(log);
    int n = 0;
    for (size_t at = text.find("unanswered 107"); at != std::string::npos; at = text.find("unanswered 107", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return unanswered() == 59 && Exists(dir_ + "/zips/inside-45.txt"); }))
      << out << jxtest::ReadFile(log);
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/zips/inside-07.txt"), "changed\n");
  EXPECT_EQ(jxtest::ReadFile(dir_ + "/zips/inside-45.txt"), "inside 45\n");
  jxtest::CommandOutput("JEXTOR_ADMIN=1 " + Quote(dist + "/regsvr32") + " /s /u " + Quote(dist + "/JextorShl.dll"));
}

}  // namespace

namespace {

// Names that look like options or hold quotes and line ends stay one argument all the way to the
// main program, which extracts the archive of that very name; a path of 260 characters or more
// gets no item. Through jxshell --run and the file managers' entry alike.
TEST_F(JxShell, NamesNeverBecomeOptions) {
  std::string dist = jxtest::DistDir();
  int status = 0;
  std::string out = jxtest::CommandOutput("JEXTOR_ADMIN=1 " + Quote(dist + "/regsvr32") + " /s " + Quote(dist + "/JextorShl.dll") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  struct Row {
    const char* label;
    std::string name;
  } rows[] = {
      {"quotes around an option", "q\" \"-unmountall.zip"},
      {"a leading dash", "-unmountall.zip"},
      {"a newline", "two\nlines.zip"},
      {"backslash quote", "b\\\" -o:x.zip"},
      {"a dash after a quote", "\"-B.zip"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (bool entry : {false, true}) {
      std::string folder = dir_ + "/row" + std::to_string(++n);
      ASSERT_TRUE(std::filesystem::create_directory(folder));
      std::string path = folder + "/" + r.name;
      std::filesystem::copy_file(dir_ + "/x.zip", path);
      if (!entry) {
        out = Shell("--run invoke " + Quote("Extract here") + " " + Quote(path));
        EXPECT_NE(out.find("exit: 0"), std::string::npos) << out;
      } else {
        std::string script = folder + ".script";
        jxtest::WriteFile(script, "menu Extract here\n");
        out = jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen JEXTOR_UI_SCRIPT=" + Quote(script) + " " +
                                        Quote(dist + "/JextorShlHost") + " menu -- " + Quote(path) + " 2>&1",
                                    &status);
        EXPECT_EQ(status, 0) << out;
        WaitFor([&] { return jxtest::ReadFile(folder + "/sub/c.txt") == "three\n"; });
      }
      EXPECT_EQ(jxtest::ReadFile(folder + "/a.txt"), "one\n") << out;
      EXPECT_EQ(jxtest::ReadFile(folder + "/sub/c.txt"), "three\n") << out;
      // Only the archive and what it holds: no file named after a part of the name.
      auto entries = std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
      EXPECT_EQ(entries, 4) << out;
    }
  }
  // A path of 260 characters or more: no item, nothing started.
  std::string deep = dir_ + "/" + std::string(120, 'd') + "/" + std::string(130, 'e');
  std::filesystem::create_directories(deep);
  std::filesystem::copy_file(dir_ + "/x.zip", deep + "/-unmountall.zip");
  out = Shell("--run menu " + Quote(deep + "/-unmountall.zip"));
  EXPECT_EQ(StartLine(out), "<none>") << out;
  auto texts = MenuTexts(out);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "E&xtract here"), texts.end()) << out;
  jxtest::CommandOutput("JEXTOR_ADMIN=1 " + Quote(dist + "/regsvr32") + " /s /u " + Quote(dist + "/JextorShl.dll"));
}

}  // namespace

namespace {

// A PNG's width and height.
std::pair<int, int> PngSize(const std::string& path) {
  std::string head = jxtest::ReadFile(path).substr(0, 24);
  if (head.size() < 24) return {0, 0};
  auto be = [&](int at) {
    return (uint8_t(head[at]) << 24) | (uint8_t(head[at + 1]) << 16) | (uint8_t(head[at + 2]) << 8) | uint8_t(head[at + 3]);
  };
  return {be(16), be(20)};
}

// Properties from the file managers' entry opens the sheet at the pages' own size, the size
// jxshell gives a page too: every control of the "Archive" page lies inside.
TEST_F(JxShell, PropertiesSheetOpensAtThePagesSize) {
  std::string dist = jxtest::DistDir();
  int status = 0;
  std::string out = jxtest::CommandOutput("JEXTOR_ADMIN=1 " + Quote(dist + "/regsvr32") + " /s " + Quote(dist + "/JextorShl.dll") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string shots = dir_ + "/shots", script = dir_ + "/script", log = dir_ + "/ui.log";
  jxtest::WriteFile(script, "menu Properties\nQDialog 2\n");
  out = jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen JEXTOR_UI_SCRIPT=" + Quote(script) + " JEXTOR_UI_LOG=" + Quote(log) +
                                  " JEXTOR_UI_SHOTS=" + Quote(shots) + " " + Quote(dist + "/JextorShlHost") + " menu -- " +
                                  Quote(dir_ + "/x.zip") + " 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(jxtest::ReadFile(log).find("answer QDialog -> 2"), std::string::npos) << jxtest::ReadFile(log);
  auto sheet = PngSize(shots + "/QDialog-1.png");
  out = Shell("pages --shot " + Quote(dir_ + "/pages") + " " + Quote(dir_ + "/x.zip"));
  auto page = PngSize(dir_ + "/pages/page1.png");
  // The page in dialog units: 243 x 204, at least a pixel a unit.
  EXPECT_GE(page.first, 243) << out;
  EXPECT_GE(page.second, 204) << out;
  EXPECT_GT(sheet.first, page.first);
  EXPECT_GT(sheet.second, page.second);
  jxtest::CommandOutput("JEXTOR_ADMIN=1 " + Quote(dist + "/regsvr32") + " /s /u " + Quote(dist + "/JextorShl.dll"));
}

}  // namespace
