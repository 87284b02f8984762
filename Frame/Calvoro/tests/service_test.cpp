// End to end: a mount service that cannot come up in the first JextorDriver says why in its box,
// and the next mount request tries it again once the cause is gone. A full data folder gives way
// to the runtime folder's stand-in.
#include "instance.h"

#include <sys/wait.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace calvorotest;

class CalvoroServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("svc");
    ASSERT_EQ(system(("cd '" + dir_ + "' && echo hello > a.txt && 7z a -tzip a.zip a.txt >/dev/null && cp a.zip b.zip").c_str()), 0);
    log_ = dir_ + "/ui.log";
    data_ = getenv("XDG_DATA_HOME");
    config_ = getenv("XDG_CONFIG_HOME");
    // A registry of its own: no driver service that an earlier case installed elsewhere.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (first_) run(dir_, "-unmountall");
    first_.reset();
    StopServer();
    disk_.reset();
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  // The first instance; its boxes are logged (a script with no line answers none of them).
  void Start() {
    first_ = StartScripted(dir_, "*box 1\n", log_);
    ASSERT_TRUE(first_->Ready());
  }
  // The data folder on a small disk of its own (root only) with `room` KiB left, as the first
  // instance's; false when it cannot be made.
  bool SmallDataDisk(int room) {
    if (geteuid() != 0) return false;
    // Room for the driver's file once "fill" goes, whatever the build made it (a sanitizer's is
    // several times larger).
    struct stat driver{};
    if (stat((jxtest::DistDir() + "/JXDrive.sys").c_str(), &driver) != 0) return false;
    const long size = (driver.st_size / 1024 + 512) / 4 * 4;
    disk_ = std::make_unique<SmallDisk>(dir_ + "/data", ("size=" + std::to_string(size) + "k").c_str());
    if (!disk_->mounted()) return false;
    if (room == 0) disk_->Fill();
    else sh("dd if=/dev/zero of='" + dir_ + "/data/fill' bs=4k count=" + std::to_string((size - room) / 4));
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    return true;
  }
  std::string Log() const { return jxtest::ReadFile(log_); }
  bool Logged(const std::string& text) {
    return wait_long([&] { return Log().find(text) != std::string::npos; });
  }
  std::string Errors() const { return (first_ ? first_->Errors() : std::string()) + Log(); }
  // Hands a mount of dir/NAME on letter over to the first instance; true once its file shows.
  bool Mount(const std::string& name, char letter) {
    EXPECT_EQ(run(dir_, "-m '" + dir_ + "/" + name + "' -drv:" + std::string(1, letter) + " -noopendisk"), 0);
    return wait_long([&] { return exists(drive(letter) + "/a.txt"); });
  }
  // jxmount serving a.zip on D:, until StopServer.
  bool StartServer() {
    server_ = fork();
    if (server_ == 0) {
      freopen((dir_ + "/jxmount.err").c_str(), "w", stderr);
      freopen((dir_ + "/jxmount.out").c_str(), "w", stdout);
      execl((jxtest::DistDir() + "/tools/jxmount").c_str(), "jxmount", (dir_ + "/a.zip").c_str(), "--letter", "D", nullptr);
      _exit(127);
    }
    return wait_long([&] { return exists(drive('D') + "/a.txt"); });
  }
  void StopServer() {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    int st = 0;
    if (!jxtest::WaitUntil([&] { return waitpid(server_, &st, WNOHANG) == server_; }, std::chrono::milliseconds(50))) {
      kill(server_, SIGKILL);
      waitpid(server_, &st, 0);
    }
    server_ = -1;
  }

  std::string dir_, log_, data_, config_;
  pid_t server_ = -1;
  std::unique_ptr<FirstInstance> first_;
  std::unique_ptr<SmallDisk> disk_;
};

// jxmount serves the user's drives: the mount names it, and once it has ended the next request
// mounts.
TEST_F(CalvoroServiceTest, AnotherServerIsNamedAndTheNextRequestTriesAgain) {
  ASSERT_TRUE(StartServer()) << jxtest::ReadFile(dir_ + "/jxmount.err");
  Start();
  EXPECT_EQ(run(dir_, "-m '" + dir_ + "/b.zip' -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(Logged("box " + dir_ + "/b.zip cannot be mounted: the mount service did not start in this program. "
                     "Another instance (jxmount or JextorDriver) serves this user's drives")) << Errors();
  EXPECT_EQ(Log().find("The handle is invalid"), std::string::npos) << Errors();
  StopServer();
  EXPECT_TRUE(Mount("b.zip", 'Q')) << Errors();
}

// The data folder's disk has room, but not for the driver's file: the box names the folder that
// is full, and with room again the next request mounts.
TEST_F(CalvoroServiceTest, AFullDiskIsNamedAndTheNextRequestTriesAgain) {
  // 64 KiB left: less than the driver's file.
  if (!SmallDataDisk(64)) GTEST_SKIP() << "mounting a small file system takes root";
  const std::string small = dir_ + "/data";
  ASSERT_NE(sh("df --output=avail '" + small + "' | tail -1"), "0\n");
  Start();
  EXPECT_EQ(run(dir_, "-m '" + dir_ + "/b.zip' -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(Logged("box " + dir_ + "/b.zip cannot be mounted: the mount service did not start in this program. "
                     "The disk is full at " + small + "/jextor/drive_c/Windows/System32/drivers.")) << Errors();
  ASSERT_EQ(unlink((small + "/fill").c_str()), 0);
  EXPECT_TRUE(Mount("b.zip", 'Q')) << Errors();
}

// A data folder whose disk is full from the start: the runtime folder stands in, as for one that
// cannot be written, and the drive mounts.
TEST_F(CalvoroServiceTest, AFullDataFolderGivesWayToTheRuntimeFolder) {
  if (!SmallDataDisk(0)) GTEST_SKIP() << "mounting a small file system takes root";
  Start();
  EXPECT_TRUE(Mount("b.zip", 'Q')) << Errors();
  EXPECT_EQ(Log().find("cannot be mounted"), std::string::npos) << Errors();
}

// Drives kept at the last exit in a file that cannot be read whole (cut short, or not such a file
// at all): the start says so instead of coming up without them and without a word.
TEST_F(CalvoroServiceTest, AKeptSetThatCannotBeReadIsSaid) {
  const std::string folder = dir_ + "/config/Jextor Driver", set = folder + "/UnmountedInfo.dat";
  struct Row {
    const char* label;
    std::string fill;
  } rows[] = {
      {"cut short", "printf 'ABCDABCD' > '" + set + "' && head -c 100 /dev/zero >> '" + set + "'"},
      {"random bytes", "head -c 600 /dev/urandom > '" + set + "'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(system(("mkdir -p '" + folder + "' && " + r.fill).c_str()), 0);
    Start();
    EXPECT_TRUE(Logged("box The drives kept at the last exit could not be read: " + set + " is damaged.")) << Errors();
    first_.reset();
    unlink(log_.c_str());
  }
}

}  // namespace
