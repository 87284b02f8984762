// jxmount end to end: images made by sfdisk and qemu-img, served as raw device files through
// FUSE, compared with qemu-img's own reading; SIGTERM unmounts.
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qvcore.h>
#include <win/module.h>

#include <cstdlib>
#include <random>
#include <sstream>

extern char** environ;

namespace {

using namespace vdisk;

// A running jxmount with its first output line.
struct Mount {
  pid_t pid = -1;
  std::string letter, folder, raw;
  int errorFd = -1;
  std::string errors;
  // A test that stops early still unmounts: SIGTERM first (a killed server leaves its FUSE mount
  // behind), SIGKILL and a lazy unmount of what it served only when it does not end.
  ~Mount() {
    if (errorFd >= 0) close(errorFd);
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
    int out[2], err[2];
    if (pipe(out) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = jxtest::DistDir() + "/tools/jxmount";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      pid = -1;
      return false;
    }
    errorFd = err[0];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::istringstream words(line);
    std::string mounted;
    words >> mounted >> letter >> folder >> raw;
    return mounted == "mounted" && !raw.empty();
  }
  // Waits (bounded) until the command has written text to its error output.
  bool WaitError(const std::string& text) {
    for (int i = 0; i < 600 && errors.find(text) == std::string::npos; ++i) {
      pollfd p{errorFd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(errorFd, buf, sizeof buf);
      if (n <= 0) break;
      errors.append(buf, static_cast<size_t>(n));
    }
    return errors.find(text) != std::string::npos;
  }
  // Killed without a chance to unmount: what it served stays behind.
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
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


// Byte ranges of the raw file that do not start or end on a sector boundary, as any program
// reads and writes them.
struct Range {
  const char* label;
  ULONGLONG offset;
  size_t length;
};
const Range kOddRanges[] = {
    {"inside one sector", 1, 10},
    {"across a sector boundary", 511, 2},
    {"sector start, odd end", 4096, 1000},
    {"odd start, sector end", 8193, 1023},
    {"many sectors, odd both ends", 12345, 70001},
    {"last bytes of the device", (31ull << 20) - 3, 3},
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(JxMount, ImagesReadAndWriteLikeQemu) {
  struct Row {
    const char* format;
    const char* letter;
  } rows[] = {{"vpc", "N"}, {"vmdk", "O"}, {"vdi", "P"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const std::string image = dir + "/disk." + row.format, back = dir + "/back.raw", expected = dir + "/expected.raw";
    ASSERT_EQ(Sh("qemu-img convert -f raw -O " + std::string(row.format) + " " + Q(raw) + " " + Q(image)), 0);
    ASSERT_EQ(Sh("qemu-img convert -O raw " + Q(image) + " " + Q(back)), 0);
    ASSERT_EQ(Sh("cp " + Q(back) + " " + Q(expected)), 0);
    Mount m;
    ASSERT_TRUE(m.Start({image, "--letter", row.letter}));
    EXPECT_EQ(m.letter, std::string(row.letter) + ":");
    EXPECT_EQ(FileSize(m.raw), size);
    // The whole device equals the partition as qemu reads it.
    EXPECT_EQ(Sh("cmp -i 0:" + std::to_string(start) + " -n " + std::to_string(size) + " " + Q(m.raw) + " " + Q(back)), 0);
    std::mt19937 gen(7);
    for (int i = 0; i < 8; ++i) {
      const ULONGLONG block = gen() % (size / 4096 - 16), count = 1 + gen() % 16;
      const std::string got = ShOut("dd if=" + Q(m.raw) + " bs=4096 skip=" + std::to_string(block) + " count=" +
                                    std::to_string(count) + " status=none | od -An -tx1 | md5sum");
      const std::string want = ShOut("dd if=" + Q(back) + " bs=4096 skip=" + std::to_string(start / 4096 + block) +
                                     " count=" + std::to_string(count) + " status=none | od -An -tx1 | md5sum");
      EXPECT_EQ(got, want) << "block " << block << " count " << count;
    }
    for (const Range& r : kOddRanges) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(ReadRange(m.raw, r.offset, r.length), ReadRange(back, start + r.offset, r.length));
    }
    // Writes through the raw file, whole sectors and odd ranges, land in the image.
    unsigned seed = 100;
    for (const Range& r : kOddRanges) {
      SCOPED_TRACE(r.label);
      const std::string data = RandomBytes(r.length, seed++);
      EXPECT_TRUE(WriteRange(m.raw, r.offset, data.data(), data.size()));
      EXPECT_TRUE(WriteRange(expected, start + r.offset, data.data(), data.size()));
    }
    EXPECT_EQ(Sh("head -c 1048576 /dev/urandom > " + Q(dir + "/chunk") + " && dd if=" + Q(dir + "/chunk") + " of=" +
                 Q(m.raw) + " bs=64K seek=80 conv=notrunc status=none && dd if=" + Q(dir + "/chunk") + " of=" +
                 Q(expected) + " bs=64K seek=" + std::to_string(start / 65536 + 80) + " conv=notrunc status=none"),
              0);
    EXPECT_EQ(ReadRange(m.raw, 80 * 65536, 1 << 20), ReadRange(dir + "/chunk", 0, 1 << 20));

    EXPECT_EQ(m.Stop(), 0);
    EXPECT_FALSE(Exists(m.raw));
    EXPECT_FALSE(Exists(m.folder));
    EXPECT_EQ(Sh("qemu-img compare -f " + std::string(row.format) + " -F raw " + Q(image) + " " + Q(expected)), 0);
    unlink(back.c_str());
    unlink(expected.c_str());
  }
}

// Exit code: how many letters did not answer as the arguments say ("N=0", "Z=1", "K=err").
JX_CHILD(is_virtual_drive) {
  HMODULE h = LoadLibraryW(jxtest::WinPath(jxtest::DistDir() + "/JXKernel.dll").c_str());
  auto entry = h ? reinterpret_cast<NQVCore::PFN_QueryInterface>(GetProcAddress(h, "QueryInterface")) : nullptr;
  NQVCore::IQVCoreUnit* unit = nullptr;
  if (!entry || entry(&NQVCore::CLSID_QVCoreUnit, reinterpret_cast<void**>(&unit)) != S_OK) return 90;
  int failures = 0;
  for (const auto& arg : args) {
    HRESULT hr = unit->IsVirtualDrive(arg[0]);
    const std::string want = arg.substr(2);
    failures += want == "err" ? !FAILED(hr) : hr != static_cast<HRESULT>(std::stoi(want));
  }
  unit->Release();
  return failures;
}

// Another process sees the served letter as one of the driver's drives; Z: is the layer's own
// root, not the driver's, and an unused letter is an error.
TEST_F(JxMount, MountedLetterIsAVirtualDriveForAnotherProcess) {
  const std::string image = dir + "/disk.vhd";
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(raw) + " " + Q(image)), 0);
  Mount m;
  ASSERT_TRUE(m.Start({image, "--letter", "V", "--read-only"}));
  EXPECT_EQ(jxtest::RunChild("is_virtual_drive", {"V=0", "v=0", "Z=1", "K=err"}), 0);
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_EQ(jxtest::RunChild("is_virtual_drive", {"V=err"}), 0);
}

// A server killed with SIGKILL leaves its dead FUSE mount and its drive behind; the next jxmount
// of the letter takes them away and serves it.
TEST_F(JxMount, KilledServerLeavesNothingInTheWay) {
  const std::string image = dir + "/disk.vhd";
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(raw) + " " + Q(image)), 0);
  std::string deviceDir;
  {
    Mount first;
    ASSERT_TRUE(first.Start({image, "--letter", "S"}));
    deviceDir = first.raw.substr(0, first.raw.rfind('/'));
    first.Kill();
    first.raw.clear();
  }
  ASSERT_NE(jxtest::ReadFile("/proc/self/mounts").find(" " + deviceDir + " "), std::string::npos);
  Mount second;
  ASSERT_TRUE(second.Start({image, "--letter", "S"}));
  EXPECT_EQ(ReadRange(second.raw, 0, 65536), ReadRange(raw, start, 65536));
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_EQ(jxtest::ReadFile("/proc/self/mounts").find(" " + deviceDir + " "), std::string::npos);
  EXPECT_FALSE(Exists(deviceDir));
}

// As root: an ext4 file system written into a QVT image through its raw device file is mounted
// at the drive folder the next time; files copied there stay; an open file refuses the unmount.
TEST_F(JxMount, Ext4WrittenIntoAQvtImageIsMountedAtTheDriveFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
  if (jxtest::ReadFile("/proc/filesystems").find("\text4\n") == std::string::npos)
    GTEST_SKIP() << "the kernel has no ext4";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/loop-control";
  const std::string qvt = dir + "/v.qvt";
  ASSERT_EQ(MakeQvtImage(qvt, 32ull << 20), S_OK);
  const std::string tree = dir + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/sub/deeper") + " && echo alpha > " + Q(tree + "/a.txt") +
               " && head -c 300000 /dev/urandom > " + Q(tree + "/sub/b.bin") + " && echo gamma > " +
               Q(tree + "/sub/deeper/c.txt")),
            0);
  {
    Mount m;
    ASSERT_TRUE(m.Start({qvt, "--letter", "T"}));
    ASSERT_EQ(Sh("mkfs.ext4 -q -F " + Q(m.raw)), 0);
    ASSERT_EQ(m.Stop(), 0);
  }
  const std::string mounted = " ext4 ";
  {
    Mount m;
    ASSERT_TRUE(m.Start({qvt, "--letter", "T"}));
    ASSERT_NE(jxtest::ReadFile("/proc/self/mounts").find(" " + m.folder + mounted), std::string::npos);
    ASSERT_EQ(Sh("cp -a " + Q(tree) + "/. " + Q(m.folder)), 0);
    EXPECT_EQ(Sh("diff -r -x lost+found " + Q(tree) + " " + Q(m.folder)), 0);
    // An open file on the drive refuses the unmount; closed, the unmount goes through.
    int fd = open((m.folder + "/a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kill(m.pid, SIGTERM);
    EXPECT_TRUE(m.WaitError("unmount refused"));
    char c;
    EXPECT_EQ(pread(fd, &c, 1, 0), 1);  // still served
    close(fd);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_FALSE(Exists(m.folder));
  }
  {
    Mount m;
    ASSERT_TRUE(m.Start({qvt, "--letter", "T"}));
    EXPECT_NE(jxtest::ReadFile("/proc/self/mounts").find(" " + m.folder + mounted), std::string::npos);
    EXPECT_EQ(Sh("diff -r -x lost+found " + Q(tree) + " " + Q(m.folder)), 0);
    EXPECT_EQ(m.Stop(), 0);
  }
}

// ==== Optical images ============================================================================

int Fixture(const std::string& args) { return Sh("python3 " + Q(JX_OPTICAL_FIXTURES) + " " + args); }

// A data disc's raw file is the ISO, and its files show at the drive folder (a loop mount, or
// fuseiso where the kernel has no iso9660) and through 7z reading the raw file.
TEST_F(JxMount, OpticalDataDiscsShowTheirTree) {
  const std::string tree = dir + "/tree", iso = dir + "/a.iso";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/sub") + " && head -c 300000 /dev/urandom > " + Q(tree + "/sub/b.bin") +
               " && echo hello > " + Q(tree + "/\xc3\xa4.txt") + " && genisoimage -quiet -J -R -o " + Q(iso) + " " + Q(tree)),
            0);
  ASSERT_EQ(Fixture("isz " + Q(iso) + " " + Q(dir + "/a.isz") + " 65536 zlib,stored ';;' raw " + Q(iso) + " " +
                    Q(dir + "/a.bin") + " mode1"),
            0);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/a.cue", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
  int round = 0;
  for (std::string image : {iso, dir + "/a.isz", dir + "/a.cue"}) {
    SCOPED_TRACE(image);
    Mount m;
    ASSERT_TRUE(m.Start({image})) << m.errors;
    EXPECT_EQ(Sh("cmp " + Q(m.raw) + " " + Q(iso)), 0);
    const std::string out = dir + "/x" + std::to_string(++round);
    EXPECT_EQ(Sh("7z x -o" + Q(out) + " " + Q(m.raw) + " && diff -r " + Q(tree) + " " + Q(out)), 0);
    struct stat st;
    if (lstat((m.folder + "/cdrom.iso").c_str(), &st) != 0) {  // not merely linked: the files show
      EXPECT_EQ(Sh("diff -r " + Q(tree) + " " + Q(m.folder)), 0);
    }
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_FALSE(Exists(m.folder));
    EXPECT_EQ(jxtest::ReadFile("/proc/self/mounts").find(m.folder), std::string::npos);
  }
}

// An audio disc's raw file is its CD-DA bytes: the PCM of the album's FLAC files.
TEST_F(JxMount, OpticalAudioRawFileIsThePcm) {
  std::string cue, batch;
  for (int i = 1; i <= 2; ++i) {
    const std::string t = dir + "/t" + std::to_string(i);
    batch += (i > 1 ? " ';;' " : "") + std::string("pcm ") + Q(t + ".pcm") + " 0." + std::to_string(4 + i) + " " +
             std::to_string(i) + " ';;' wav " + Q(t + ".pcm") + " " + Q(t + ".wav");
    cue += "FILE \"t" + std::to_string(i) + ".flac\" WAVE\n  TRACK 0" + std::to_string(i) + " AUDIO\n    INDEX 01 00:00:00\n";
  }
  ASSERT_EQ(Fixture(batch), 0);
  ASSERT_EQ(Sh("cd " + Q(dir) + " && flac -s -f t1.wav t2.wav && cat t1.pcm t2.pcm > all.pcm"), 0);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/album.cue", cue));
  Mount m;
  ASSERT_TRUE(m.Start({dir + "/album.cue"})) << m.errors;
  const std::string pcm = jxtest::ReadFile(dir + "/all.pcm");
  const std::string raw = jxtest::ReadFile(m.raw);
  EXPECT_EQ(raw.size(), pcm.size() / 2352 * 2352);
  EXPECT_TRUE(raw == pcm.substr(0, raw.size()));
  // A read that starts inside a sector.
  EXPECT_TRUE(ReadRange(m.raw, 5000, 7000) == pcm.substr(5000, 7000));
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_FALSE(Exists(m.raw));
}

}  // namespace
