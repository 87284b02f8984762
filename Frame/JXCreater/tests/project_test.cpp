// The maker's project model against folders made in the test.
#include "project.h"

#include "jxtest.h"

#include <gtest/gtest.h>
#include <win/string.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace {

using maker::ProjectModel;

// Gives the Windows-side form the model takes, e.g. "/tmp/p/dir" becomes "Z:\tmp\p\dir".
std::u16string Win(const std::string& native) {
  std::string w = "Z:" + native;
  std::replace(w.begin(), w.end(), '/', '\\');
  return win::Utf8ToUtf16(w);
}

// Uses a set so the checks do not depend on the order of entries.
std::set<std::string> Paths(const ProjectModel& m) {
  std::set<std::string> out;
  for (size_t i = 0; i < m.Count(); ++i) out.insert(win::Utf16ToUtf8(m.At(i).pathInArchive));
  return out;
}

std::set<std::string> Names(const std::vector<maker::ShownEntry>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(win::Utf16ToUtf8(r.name));
  return out;
}

class ProjectTest : public ::testing::Test {
 protected:
  // Each test starts with dir holding a.txt (1 byte) and dir/sub holding b.txt (2 bytes), under
  // the folder MakeTempDir returns.
  void SetUp() override {
    root_ = jxtest::MakeTempDir("project");
    mkdir((root_ + "/dir").c_str(), 0755);
    mkdir((root_ + "/dir/sub").c_str(), 0755);
    jxtest::WriteFile(root_ + "/dir/a.txt", "a");
    jxtest::WriteFile(root_ + "/dir/sub/b.txt", "bb");
  }
  std::string root_;
  ProjectModel m_;
};

TEST_F(ProjectTest, FolderAddedAtRootGivesEveryEntryAndNode) {
  maker::AddResult r = m_.Add(Win(root_ + "/dir"), u"");
  EXPECT_TRUE(r.added);
  EXPECT_EQ(Paths(m_), (std::set<std::string>{"dir", "dir\\a.txt", "dir\\sub", "dir\\sub\\b.txt"}));
  // Only folder entries are reported, parents first, each with a trailing '\'.
  EXPECT_EQ(r.folders, (std::vector<std::u16string>{u"dir\\", u"dir\\sub\\"}));
  // The first entry is the added folder itself, its source exactly as passed to Add.
  EXPECT_EQ(win::Utf16ToUtf8(m_.At(0).source), win::Utf16ToUtf8(Win(root_ + "/dir")));
  // Folders before files in the shown rows.
  auto rows = m_.Shown(u"dir\\");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, u"sub");
  EXPECT_EQ(rows[1].name, u"a.txt");
  // a.txt was written with one byte.
  EXPECT_EQ(rows[1].size, 1u);
}

TEST_F(ProjectTest, NameTestCoversTheTargetFolderFilesIncluded) {
  jxtest::WriteFile(root_ + "/A.TXT", "x");
  mkdir((root_ + "/other").c_str(), 0755);
  // A file called "dir" somewhere else still collides with the folder entry "dir" at the root: the
  // name test covers files and folders alike.
  jxtest::WriteFile(root_ + "/other/dir", "file named like the folder");
  m_.Add(Win(root_ + "/dir"), u"");
  struct Row {
    const char* label;
    std::string source;
    std::u16string folder;
    bool added;
  } rows[] = {
      {"same folder again", root_ + "/dir", u"", false},
      {"a file of the folder's name", root_ + "/other/dir", u"", false},
      {"other case of a file there: a name of its own", root_ + "/A.TXT", u"dir\\", true},
      {"into another folder", root_ + "/A.TXT", u"dir\\sub\\", true},
      {"that name again there", root_ + "/A.TXT", u"dir\\sub\\", false},
      {"a missing path", root_ + "/nothing", u"", false},
      {"a drive root", "", u"", false},
  };
  // Rows run in order against one model, so "that name again there" fails only because the row
  // before it put A.TXT into dir\sub\.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // An empty source in a row selects the drive root "Z:\".
    std::u16string src = row.source.empty() ? u"Z:\\" : Win(row.source);
    EXPECT_EQ(m_.Add(src, row.folder).added, row.added);
  }
  // dir\A.TXT sits beside dir\a.txt, so names are compared with their case.
  EXPECT_EQ(Paths(m_), (std::set<std::string>{"dir", "dir\\a.txt", "dir\\A.TXT", "dir\\sub", "dir\\sub\\b.txt",
                                               "dir\\sub\\A.TXT"}));
}

// Removing "a" must leave "ab": a path counts as lying below a folder only where the folder's name
// is followed by '\'.
TEST_F(ProjectTest, RemovingAFolderLeavesItsPrefixSiblings) {
  mkdir((root_ + "/a").c_str(), 0755);
  mkdir((root_ + "/ab").c_str(), 0755);
  jxtest::WriteFile(root_ + "/a/x", "1");
  jxtest::WriteFile(root_ + "/ab/y", "2");
  jxtest::WriteFile(root_ + "/f.txt", "3");
  for (const char* n : {"/a", "/ab", "/f.txt", "/dir"}) m_.Add(Win(root_ + n), u"");
  m_.RemoveNamed(u"", u"a");
  EXPECT_EQ(Paths(m_), (std::set<std::string>{"ab", "ab\\y", "f.txt", "dir", "dir\\a.txt", "dir\\sub",
                                               "dir\\sub\\b.txt"}));
  // Several rows one after another.
  for (const char* n : {"ab", "f.txt"}) m_.RemoveNamed(u"", win::Utf8ToUtf16(n));
  // After ab and f.txt are removed one by one, dir is the only row left at the root.
  EXPECT_EQ(Names(m_.Shown(u"")), (std::set<std::string>{"dir"}));
  // Takes the folder path with its trailing '\' and removes sub and b.txt, while dir\a.txt stays.
  m_.RemoveFolder(u"dir\\sub\\");
  EXPECT_EQ(Paths(m_), (std::set<std::string>{"dir", "dir\\a.txt"}));
}

TEST_F(ProjectTest, RenameAndMoveChangeArchivePathsOnly) {
  mkdir((root_ + "/t").c_str(), 0755);
  m_.Add(Win(root_ + "/dir"), u"");
  m_.Add(Win(root_ + "/t"), u"");
  ASSERT_TRUE(m_.RenameFolder(u"dir\\", u"data\\"));
  EXPECT_EQ(Paths(m_), (std::set<std::string>{"data", "data\\a.txt", "data\\sub", "data\\sub\\b.txt", "t"}));
  // The second entry keeps its index and its source on disk; only its path in the archive is now
  // data\a.txt.
  EXPECT_EQ(win::Utf16ToUtf8(m_.At(1).source), win::Utf16ToUtf8(Win(root_ + "/dir/a.txt")));
  ASSERT_TRUE(m_.MoveFolder(u"data\\sub\\", u"t\\"));
  EXPECT_EQ(Paths(m_), (std::set<std::string>{"data", "data\\a.txt", "t", "t\\sub", "t\\sub\\b.txt"}));
  // Names a folder already holds, nodes and files alike, by exact name.
  EXPECT_TRUE(m_.HoldsName(u"data\\", u"a.txt"));
  EXPECT_FALSE(m_.HoldsName(u"data\\", u"A.txt"));
  EXPECT_TRUE(m_.HoldsName(u"", u"t"));
  EXPECT_FALSE(m_.HoldsName(u"", u"T"));
  // The except argument is the entry's full archive path, so the only match is skipped and the
  // result is false.
  EXPECT_FALSE(m_.HoldsName(u"", u"t", u"t"));
  // sub now lies under t; only entries directly in the folder count.
  EXPECT_FALSE(m_.HoldsName(u"", u"sub"));
}

TEST(ProjectNames, TypedNodeTextsKeepEveryCharacterAnArchiveNameCanHold) {
  // Typed as Linux spells a name; the project holds the layer's Windows-side form.
  struct Row {
    const char16_t* typed;
    const char16_t* name;  // empty: refused
  } rows[] = {{u"data", u"data"},          {u"v1.2", u"v1.2"},           {u"", u""},
              {u".", u""},                 {u"..", u""},                 {u"a/b", u""},
              {u"...", u"..\uF02E"},      {u"report.", u"report\uF02E"}, {u"sp ", u"sp\uF020"},
              {u"a:b", u"a\uF03Ab"},      {u"a\\b", u"a\uF05Cb"},     {u"a*?", u"a\uF02A\uF03F"},
              {u"\"a\"", u"\uF022a\uF022"}, {u"<a>|", u"\uF03Ca\uF03E\uF07C"}, {u"a\tb", u"a\uF009b"}};
  // Each text must be valid exactly when its expected name is non-empty, and the conversion gives
  // that name or empty; only a trailing '.' or space is mapped, so "..." keeps two plain dots and
  // maps the third.
  for (const Row& r : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8(r.typed));
    EXPECT_EQ(maker::IsValidNodeName(r.typed), *r.name != 0);
    EXPECT_EQ(maker::NodeNameFromTyped(r.typed), r.name);
  }
}

TEST_F(ProjectTest, WalksNeverEnterLinksOrAddSpecialFiles) {
  // The link inside sub points back at dir; following it would make the walk endless.
  symlink((root_ + "/dir").c_str(), (root_ + "/dir/sub/loop").c_str());
  symlink((root_ + "/none").c_str(), (root_ + "/dir/dangling").c_str());
  symlink((root_ + "/dir/a.txt").c_str(), (root_ + "/dir/filelink").c_str());
  mkfifo((root_ + "/dir/fifo").c_str(), 0644);
  // Of the four odd entries only the link to a file is added; the folder link, the dangling link
  // and the FIFO are left out.
  maker::AddResult r = m_.Add(Win(root_ + "/dir"), u"");
  EXPECT_EQ(Paths(m_),
            (std::set<std::string>{"dir", "dir\\a.txt", "dir\\filelink", "dir\\sub", "dir\\sub\\b.txt"}));
  // A link to a folder given itself is not added either.
  EXPECT_FALSE(m_.Add(Win(root_ + "/dir/sub/loop"), u"dir\\sub\\").added);
  EXPECT_FALSE(m_.Add(Win(root_ + "/dir/fifo"), u"").added);
}

TEST_F(ProjectTest, DeepPathsAndNameBytesAreKeptWhole) {
  // Twelve folders of 255-byte names under the test's folder: more than 3,000 bytes deep.
  std::string deep = root_ + "/long", inArchive = "long";
  mkdir(deep.c_str(), 0755);
  for (int i = 0; i < 12; ++i) {
    // Each name is two digits plus 253 'd's, 255 bytes, so the twelve levels add 12 x 256 = 3,072
    // bytes past "long".
    std::string name = std::to_string(10 + i) + std::string(253, 'd');
    deep += "/" + name;
    inArchive += "\\" + name;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  // The bytes 0xFF and 0xFE are not valid UTF-8; the two files must still come out as two distinct
  // paths and sources.
  const std::string file(255, 'f'), bytes = "bad\xff.bin", other = "bad\xfe.bin";
  jxtest::WriteFile(deep + "/" + file, "x");
  jxtest::WriteFile(deep + "/" + bytes, "ff");
  jxtest::WriteFile(deep + "/" + other, "fe");
  maker::AddResult r = m_.Add(Win(root_ + "/long"), u"");
  ASSERT_TRUE(r.added);
  // long itself plus its twelve nested folders.
  EXPECT_EQ(r.folders.size(), 13u);
  std::set<std::string> paths = Paths(m_);
  for (const std::string& name : {file, bytes, other}) {
    SCOPED_TRACE(name.substr(0, 12));
    EXPECT_TRUE(paths.count(inArchive + "\\" + name));
  }
  // Sources are whole: each names its own file, and a snapshot hands the engine the same texts.
  auto snapshot = m_.Snapshot();
  // One engine record for each entry.
  ASSERT_EQ(snapshot->items.size(), m_.Count());
  std::set<std::string> sources;
  for (const auto& item : snapshot->items) sources.insert(win::Utf16ToUtf8(item.source));
  EXPECT_TRUE(sources.count(win::Utf16ToUtf8(Win(deep + "/" + bytes))));
  EXPECT_TRUE(sources.count(win::Utf16ToUtf8(Win(deep + "/" + other))));
  EXPECT_TRUE(sources.count(win::Utf16ToUtf8(Win(deep + "/" + file))));
  // Renamed to a longer name, every path below it follows.
  ASSERT_TRUE(m_.RenameFolder(u"long\\", std::u16string(200, u'L') + u"\\"));
  // substr(4) drops "long", so the expected path is 200 'L's followed by the same twelve
  // components and the file.
  EXPECT_TRUE(Paths(m_).count(std::string(200, 'L') + inArchive.substr(4) + "\\" + file));
}

TEST_F(ProjectTest, DefaultArchiveNames) {
  mkdir((root_ + "/photos").c_str(), 0755);
  mkdir((root_ + "/v1.2").c_str(), 0755);
  jxtest::WriteFile(root_ + "/notes.txt", "n");
  jxtest::WriteFile(root_ + "/v1.2/README", "r");
  struct Row {
    const char* source;
    const char* expected;
  } rows[] = {{"/photos", "/photos.quz"}, {"/notes.txt", "/notes.quz"}, {"/v1.2/README", "/v1.2/README.quz"}};
  // The extension is replaced (notes.txt gives notes.quz), a folder just gains ".quz", and the dot
  // in "v1.2" is not taken for README's extension.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    ProjectModel m;
    // An empty project proposes nothing.
    EXPECT_EQ(m.DefaultArchivePath(), u"");
    ASSERT_TRUE(m.Add(Win(root_ + row.source), u"").added);
    EXPECT_EQ(win::Utf16ToUtf8(m.DefaultArchivePath()), win::Utf16ToUtf8(Win(root_ + row.expected)));
  }
  // Only a top-level entry counts: one moved under a folder does not.
  ProjectModel m;
  m.Add(Win(root_ + "/photos"), u"");
  m.Add(Win(root_ + "/notes.txt"), u"photos\\");
  m.RemoveNamed(u"", u"photos");
  // Removing photos also removes photos\notes.txt below it, so no top-level entry is left.
  EXPECT_EQ(m.DefaultArchivePath(), u"");
}

TEST_F(ProjectTest, ASnapshotStaysAsItWas) {
  m_.Add(Win(root_ + "/dir"), u"");
  auto snap = m_.Snapshot();
  m_.RemoveNamed(u"", u"dir");
  m_.Clear();
  // The snapshot still holds all four entries in project order although the project was emptied
  // after it was taken.
  ASSERT_EQ(snap->items.size(), 4u);
  EXPECT_EQ(std::u16string(snap->items[0].pathInArchive), u"dir");
  EXPECT_EQ(std::u16string(snap->items[0].source), Win(root_ + "/dir"));
  EXPECT_EQ(std::u16string(snap->items[3].pathInArchive), u"dir\\sub\\b.txt");
}

TEST_F(ProjectTest, SortingByColumns) {
  jxtest::WriteFile(root_ + "/dir/zz.txt", "123456");
  m_.Add(Win(root_ + "/dir"), u"");
  auto rows = m_.Shown(u"dir\\");
  ProjectModel::Sort(rows, 2, false);
  EXPECT_EQ(rows[0].name, u"sub");  // descending: the smaller attribute word (the folder) first
  EXPECT_EQ(rows[1].name, u"zz.txt");
  // Name order puts a.txt, sub and zz.txt in plain alphabetical order, the folder in the middle.
  ProjectModel::Sort(rows, 0, true);
  EXPECT_EQ(rows[0].name, u"a.txt");
  EXPECT_EQ(rows[2].name, u"sub");
}

}  // namespace
