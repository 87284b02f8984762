// The plug-ins of the install tree as a file manager meets them: tools/jxshell over JextorShl,
// offscreen, with fixtures made by 7z and python; what they start is compared with 7z.
#include <jxtest.h>
#include <testpaths.h>

#include <gtest/gtest.h>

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
  for (const char* item : {"a.txt", "b.txt", "sub\\c.txt"}) EXPECT_NE(tip.find(std::string("\n") + item + "\n"), std::string::npos) << tip;
  std::string pages = Shell("pages " + Quote(dir_ + "/x.zip"));
  EXPECT_NE(pages.find("page: Archive\n"), std::string::npos) << pages;
  EXPECT_NE(pages.find("  1001\tJextor Driver ZIP Archive\n"), std::string::npos) << pages;
  EXPECT_NE(pages.find("  1003\t4\n"), std::string::npos) << pages;
  EXPECT_NE(pages.find("  1004\t14\n"), std::string::npos) << pages;  // "one\n" + "two\n" + "three\n"
  // 1010 starts the extraction.
  std::string click = Shell("pages --click 1010 " + Quote(dir_ + "/x.zip"));
  EXPECT_EQ(StartLine(click), "\"" + N(Win(Program() + ".exe")) + "\" -E \"" + N(Win(dir_ + "/x.zip")) + "\"") << click;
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
