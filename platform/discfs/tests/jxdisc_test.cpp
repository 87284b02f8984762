// jxdisc alone over discs made by the outside tools: a read-only file system refuses every
// change with EROFS, whatever open(2) is asked, and honours the flags that change nothing.
#include <fusedriver.h>
#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace
