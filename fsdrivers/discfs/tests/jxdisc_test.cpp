// jxdisc alone over discs made by the outside tools: a read-only file system refuses every
// change with EROFS, whatever open(2) is asked, and honours the flags that change nothing.
#include <fusedriver.h>
#include <jxtest.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using jxtest::FuseDriver;

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each disc file system: the flags that would change the disc fail with EROFS (also O_TRUNC on
// a file opened for reading, and creat), those that change nothing do as on any file system,
// and the file is as it was.
TEST(JxDisc, OpenFlagsThatWouldChangeTheDiscAreRefused) {
  const std::string dir = jxtest::MakeTempDir("flags"), folder = dir + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  int status = 0;
  const std::string made = jxtest::CommandOutput(
      "cd " + Q(dir) + " && mkdir src src/sub && echo kept > src/file.txt && ln -s file.txt src/link && "
      "xorriso -as mkisofs -quiet -R -J -o rr.iso src 2>&1 && genisoimage -quiet -udf -o udf.iso src 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  struct Case {
    const char* label;
    const char* name;
    int flags;
    int error;
  } const cases[] = {
      {"O_WRONLY", "file.txt", O_WRONLY, EROFS},
      {"O_RDWR", "file.txt", O_RDWR, EROFS},
      {"O_RDONLY|O_TRUNC", "file.txt", O_RDONLY | O_TRUNC, EROFS},
      {"creat over a file", "file.txt", O_WRONLY | O_CREAT | O_TRUNC, EROFS},
      {"O_WRONLY|O_APPEND", "file.txt", O_WRONLY | O_APPEND, EROFS},
      {"O_CREAT, new", "new.txt", O_WRONLY | O_CREAT, EROFS},
      {"O_CREAT|O_EXCL, there", "file.txt", O_RDONLY | O_CREAT | O_EXCL, EEXIST},
      {"O_DIRECTORY on a file", "file.txt", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"O_DIRECTORY on a folder", "sub", O_RDONLY | O_DIRECTORY, 0},
      {"O_RDONLY", "file.txt", O_RDONLY, 0},
      {"O_RDONLY|O_NOFOLLOW on a file", "file.txt", O_RDONLY | O_NOFOLLOW, 0},
  };
  for (const char* image : {"rr.iso", "udf.iso"}) {
    SCOPED_TRACE(image);
    FuseDriver disc;
    ASSERT_TRUE(disc.Start("jxdisc", {}, dir + "/" + image, folder)) << disc.Errors();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      errno = 0;
      const int fd = open((folder + "/" + c.name).c_str(), c.flags, 0644);
      EXPECT_EQ(fd < 0 ? errno : 0, c.error) << std::strerror(errno);
      if (fd >= 0) close(fd);
    }
    // Rock Ridge keeps the link: O_NOFOLLOW refuses it.
    if (std::string(image) == "rr.iso") {
      errno = 0;
      EXPECT_EQ(open((folder + "/link").c_str(), O_RDONLY | O_NOFOLLOW), -1);
      EXPECT_EQ(errno, ELOOP);
    }
    // Nor is any other change taken.
    errno = 0;
    EXPECT_NE(truncate((folder + "/file.txt").c_str(), 0), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(mkdir((folder + "/made").c_str(), 0755), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(unlink((folder + "/file.txt").c_str()), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(rename((folder + "/file.txt").c_str(), (folder + "/other.txt").c_str()), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(jxtest::ReadFile(folder + "/file.txt"), "kept\n");
    EXPECT_EQ(disc.Stop(), 0) << disc.Errors();
  }
}

// The names a folder of the mount lists.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Names a disc holds that no Linux name holds as they stand: a UDF name with '/' shows with a
// tail that no other name of its folder has (beside a real "a_b.txt"), and a name's lone
// surrogates U+DC80-U+DCFF (bytes that were not UTF-8 where the disc was written, in UDF and
// in Joliet) show as those bytes again, so two names that differ only there stay two files.
TEST(JxDisc, NamesNoLinuxNameHoldsNeverMeetAnother) {
  const std::string dir = jxtest::MakeTempDir("names"), folder = dir + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string e9 = "\xe9t\xe9.txt", e8 = "\xe8t\xe9.txt";  // Latin-1 bytes, not UTF-8
  for (const char* sub : {"/udf", "/joliet"}) ASSERT_EQ(mkdir((dir + sub).c_str(), 0700), 0);
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"a_b.txt", "real\n"}, {"slash.txt", "slash\n"},
                                   {e9, "e9\n"}, {e8, "e8\n"}})
    ASSERT_TRUE(jxtest::WriteFile(dir + "/udf/" + name, data));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/joliet/aXb.txt", "x\n") && jxtest::WriteFile(dir + "/joliet/aYb.txt", "y\n"));
  int status = 0;
  std::string made = jxtest::CommandOutput("cd " + Q(dir) + " && python3 " JX_UDF_IMAGE
                                           " udf udf.img --rename slash.txt=a/b.txt >/dev/null 2>&1 && "
                                           "genisoimage -quiet -J -o j.iso joliet 2>&1",
                                           &status);
  ASSERT_EQ(status, 0) << made;
  // No tool writes a Joliet name with lone surrogates: the two names' X and Y become U+DCE9 and
  // U+DCE8 in the image, as a writer that kept the bytes of a Latin-1 name wrote them.
  made = jxtest::CommandOutput(
      "python3 -c \"import sys; p = sys.argv[1]; d = open(p, 'rb').read(); "
      "d = d.replace(b'\\0a\\0X\\0b', b'\\0a\\xdc\\xe9\\0b').replace(b'\\0a\\0Y\\0b', b'\\0a\\xdc\\xe8\\0b'); "
      "open(p, 'wb').write(d)\" " + Q(dir + "/j.iso") + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  {
    SCOPED_TRACE("UDF");
    FuseDriver disc;
    ASSERT_TRUE(disc.Start("jxdisc", {}, dir + "/udf.img", folder)) << disc.Errors();
    std::set<std::string> names = Names(folder);
    EXPECT_EQ(names.size(), 4u);
    std::string tailed;
    for (const std::string& n : names)
      if (std::regex_match(n, std::regex("a_b#[0-9A-F]{4}\\.txt"))) tailed = n;
    ASSERT_FALSE(tailed.empty()) << *names.begin();
    EXPECT_EQ(jxtest::ReadFile(folder + "/" + tailed), "slash\n");
    EXPECT_EQ(jxtest::ReadFile(folder + "/a_b.txt"), "real\n");
    EXPECT_EQ(jxtest::ReadFile(folder + "/" + e9), "e9\n");
    EXPECT_EQ(jxtest::ReadFile(folder + "/" + e8), "e8\n");
    EXPECT_EQ(disc.Stop(), 0);
  }
  {
    SCOPED_TRACE("Joliet");
    FuseDriver disc;
    ASSERT_TRUE(disc.Start("jxdisc", {}, dir + "/j.iso", folder)) << disc.Errors();
    EXPECT_EQ(Names(folder), (std::set<std::string>{"a\xe9" "b.txt", "a\xe8" "b.txt"}));
    EXPECT_EQ(jxtest::ReadFile(folder + "/a\xe9" "b.txt"), "x\n");
    EXPECT_EQ(jxtest::ReadFile(folder + "/a\xe8" "b.txt"), "y\n");
    EXPECT_EQ(disc.Stop(), 0);
  }
}

// Names an ISO image holds that would change on the way to a Linux name: a lone surrogate that
// carries no byte (U+D800-U+DBFF, U+DC00-U+DC7F), bytes given back that spell a real name, and
// a '/' in a Joliet, Rock Ridge or plain ISO 9660 name. Each shows under a form no other name of
// its folder has, after the names kept whole, and reads back its own file.
TEST(JxDisc, IsoNamesChangedOnTheWayNeverMeetAnother) {
  const std::string dir = jxtest::MakeTempDir("isonames"), folder = dir + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string fffd = "a\xef\xbf\xbd" "b.txt", eacute = "a\xc3\xa9" "b.txt";
  struct Case {
    const char* label;
    const char* image;
    const char* make;  // run in the image's source folder's parent
    std::vector<std::pair<std::string, std::string>> files;  // the source folder's names and contents
    std::vector<std::pair<std::string, std::string>> patches;  // bytes of the image replaced (python literals)
    std::vector<std::string> whole;  // names that show as they stand, each with its own content
    size_t tailed;                   // names shown with a tail
  };
  const Case cases[] = {
      {"Joliet",
       "j.iso",
       "genisoimage -quiet -input-charset utf-8 -J -o j.iso src",
       {{"aXb.txt", "high\n"}, {"aYb.txt", "low\n"}, {fffd, "fffd\n"}, {"aQQb.txt", "bytes\n"}, {eacute, "utf8\n"},
        {"cZd.txt", "slash\n"}, {"c_d.txt", "real\n"}},
       // U+D800 and U+DC41 alone, U+DCC3 U+DCA9 (the bytes of "é"), and a '/'.
       {{"b'\\0a\\0X\\0b'", "b'\\0a\\xd8\\x00\\0b'"},
        {"b'\\0a\\0Y\\0b'", "b'\\0a\\xdc\\x41\\0b'"},
        {"b'\\0a\\0Q\\0Q\\0b'", "b'\\0a\\xdc\\xc3\\xdc\\xa9\\0b'"},
        {"b'\\0c\\0Z\\0d'", "b'\\0c\\0/\\0d'"}},
       {fffd, eacute, "c_d.txt"},
       4},
      {"Rock Ridge",
       "rr.iso",
       "xorriso -as mkisofs -quiet -R -o rr.iso src 2>&1",
       {{"aXb.txt", "slash\n"}, {"a_b.txt", "real\n"}},
       {{"b'aXb.txt'", "b'a/b.txt'"}},
       {"a_b.txt"},
       1},
      {"plain ISO 9660",
       "plain.iso",
       "genisoimage -quiet -o plain.iso src",
       {{"aXb.txt", "slash\n"}, {"a_b.txt", "real\n"}},
       {{"b'AXB.TXT;1'", "b'A/B.TXT;1'"}},
       {"a_b.txt"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = dir + "/src";
    int status = 0;
    std::string made = jxtest::CommandOutput("rm -rf " + Q(src) + " && mkdir " + Q(src), &status);
    ASSERT_EQ(status, 0) << made;
    std::multiset<std::string> contents;
    for (const auto& [name, data] : c.files) {
      ASSERT_TRUE(jxtest::WriteFile(src + "/" + name, data));
      contents.insert(data);
    }
    made = jxtest::CommandOutput("cd " + Q(dir) + " && " + c.make, &status);
    ASSERT_EQ(status, 0) << made;
    // No tool here writes such names: the image's records are changed in place, each once.
    std::string py = "import sys; p = sys.argv[1]; d = open(p, 'rb').read()\n";
    for (const auto& [from, to] : c.patches)
      py += "assert d.count(" + from + ") == 1, " + from + "\nd = d.replace(" + from + ", " + to + ")\n";
    py += "open(p, 'wb').write(d)\n";
    made = jxtest::CommandOutput("python3 -c " + Q(py) + " " + Q(dir + "/" + c.image) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    FuseDriver disc;
    ASSERT_TRUE(disc.Start("jxdisc", {}, dir + "/" + c.image, folder)) << disc.Errors();
    const std::set<std::string> names = Names(folder);
    EXPECT_EQ(names.size(), c.files.size());
    size_t tailed = 0;
    std::multiset<std::string> read;
    for (const std::string& n : names) {
      if (std::regex_search(n, std::regex("#[0-9A-F]{4}(~[0-9]+)?(\\.txt)?$"))) ++tailed;
      read.insert(jxtest::ReadFile(folder + "/" + n));
    }
    EXPECT_EQ(tailed, c.tailed);
    EXPECT_EQ(read, contents);
    for (const std::string& n : c.whole) {
      const auto it = std::find_if(c.files.begin(), c.files.end(), [&](const auto& f) { return f.first == n; });
      ASSERT_NE(it, c.files.end());
      EXPECT_EQ(jxtest::ReadFile(folder + "/" + n), it->second) << n;
    }
    EXPECT_EQ(disc.Stop(), 0) << disc.Errors();
  }
}

}  // namespace
