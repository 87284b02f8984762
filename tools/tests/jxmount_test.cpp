// jxmount end to end: images made by sfdisk and qemu-img, served as raw device files through
// FUSE, compared with qemu-img's own reading; SIGTERM unmounts.
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace {

using namespace vdisk;

// A running jxmount with its first output line.
struct Mount {
  pid_t pid = -1;
  std::string letter, folder, raw;
  // A test that stops early still unmounts: SIGTERM first (a killed server leaves its FUSE mount
  // behind), SIGKILL and a lazy unmount of what it served only when it does not end.
  ~Mount() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!raw.empty()) umount2(raw.substr(0, raw.rfind('/')).c_str(), MNT_DETACH);
  }
  // The line "mounted X: <folder> <raw>", or false when the command ended first.
  bool Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = jxtest::DistDir() + "/tools/jxmount";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid = -1;
      return false;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::istringstream words(line);
    std::string mounted;
    words >> mounted >> letter >> folder >> raw;
    return mounted == "mounted" && !raw.empty();
  }
  // SIGTERM; the exit status (-1 when the command does not end, then killed).
  int Stop() {
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(50000);
    }
    if (!ended) return -1;  // the destructor kills it and takes its mount down
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class JxMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir = jxtest::MakeTempDir();
    raw = dir + "/disk.raw";
    ASSERT_TRUE(MakeRawDisk(raw, 32ull << 20, "label: dos\nstart=2048, type=7\n"));
    ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Q(raw) + " bs=1M seek=1 count=31 conv=notrunc"), 0);
  }
  std::string dir, raw;
  const ULONGLONG start = 2048 * 512, size = 31ull << 20;
};

TEST_F(JxMount, ReadOnlyMountRefusesWrites) {
  const std::string image = dir + "/disk.vhd";
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(raw) + " " + Q(image)), 0);
  const std::string before = ReadRange(image, 0, static_cast<size_t>(FileSize(image)));
  Mount m;
  ASSERT_TRUE(m.Start({image, "--letter", "N", "--read-only"}));
  EXPECT_EQ(ReadRange(m.raw, 0, 4096), ReadRange(raw, start, 4096));
  const std::string data(4096, 'x');
  EXPECT_FALSE(WriteRange(m.raw, 0, data.data(), data.size()));
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_FALSE(Exists(m.raw));
  EXPECT_EQ(ReadRange(image, 0, static_cast<size_t>(FileSize(image))), before);
}

TEST_F(JxMount, BadInputGetsAClearError) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
  } rows[] = {
      {"no image", {}},
      {"missing file", {"/nonexistent/disk.vhd"}},
      {"not an image", {"/dev/null"}},
      {"bad letter", {"x.vhd", "--letter", "12"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Mount m;
    EXPECT_FALSE(m.Start(row.args));
    int status = 0;
    waitpid(m.pid, &status, 0);
    m.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  }
}

}  // namespace
