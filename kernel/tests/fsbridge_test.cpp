// Archive drives as Linux mounts: the FUSE bridge over the driver's volume and the scripted
// tree service, used by ordinary system calls.
#include "fakefs.h"
#include "bridge/bridge.h"

#include <nt/kernel.h>
#include <win/error.h>
#include <win/string.h>

#include <jxtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace jxtest {
namespace {

std::string mounts() { return ReadFile("/proc/self/mounts"); }

class FsBridgeTest : public FsVolumeTest {
 protected:
  void BeforeMount() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
    root_ = MakeTempDir("drives");
    setenv("JEXTOR_DRIVES_ROOT", root_.c_str(), 1);
    win::detail::enable_drive_bridge();
  }
  void SetUp() override {
    FsVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    win::detail::flush_drive_bridge();
    dir_ = root_ + "/" + static_cast<char>(letter_);
    ASSERT_NE(MountLine().find("fuse.quzfs"), std::string::npos) << mounts();
  }
  void AfterUnmount() override {
    if (root_.empty()) return;
    win::detail::flush_drive_bridge();
    // The guard: nothing stays mounted below this test's drives root.
    if (!MountLine().empty()) {
      ADD_FAILURE() << dir_ << " was left mounted";
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  std::string MountLine() {
    std::string all = mounts();
    size_t at = all.find(" " + dir_ + " ");
    if (dir_.empty() || at == std::string::npos) return {};
    size_t start = all.rfind('\n', at);
    return all.substr(start == std::string::npos ? 0 : start + 1, all.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
  }
  std::string P(const std::string& rel) { return dir_ + "/" + rel; }
  std::vector<std::string> List(const std::string& rel) {
    std::vector<std::string> out;
    if (DIR* d = opendir(P(rel).c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  int Errno(int rc) { return rc < 0 ? errno : 0; }

  std::string root_, dir_;
};

TEST_F(FsBridgeTest, EverydayCommands) {
  fs_.AddFile(u"\\Readme.TXT", "read me\n");
  fs_.AddFile(u"\\full\\inner", "x");
  // Found case-insensitively, listed with the stored name.
  EXPECT_EQ(ReadFile(P("README.txt")), "read me\n");
  EXPECT_EQ(List(""), (std::vector<std::string>{"Readme.TXT", "full"}));
  struct stat st;
  ASSERT_EQ(stat(P("Readme.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_blocks, 1);
  EXPECT_EQ(st.st_blksize, 128 << 10);
  ASSERT_EQ(stat(P("full").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // mkdir, create, append, truncate.
  ASSERT_EQ(mkdir(P("new").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(P("new/a.txt"), "hello"));
  int fd = open(P("new/a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, " world", 6), 6);
  close(fd);
  EXPECT_EQ(ReadFile(P("new/a.txt")), "hello world");
  EXPECT_EQ(truncate(P("new/a.txt").c_str(), 0), 0);
  EXPECT_EQ(ReadFile(P("new/a.txt")), "");
  EXPECT_EQ(truncate(P("new/a.txt").c_str(), 30), 0);
  EXPECT_EQ(ReadFile(P("new/a.txt")), std::string(30, '\0'));
  // A growth reaches the service at the file's last close, and FUSE sends the close of the read
  // before it later than close() returns.
  jxtest::WaitUntil([&] { return fs_.Contents(u"\\new\\a.txt") == std::string(30, '\0'); }, std::chrono::milliseconds(10));
  EXPECT_EQ(fs_.Contents(u"\\new\\a.txt"), std::string(30, '\0'));

  // Refusals.
  EXPECT_EQ(Errno(open(P("new/a.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)), EEXIST);
  // Names Windows forbids are ordinary: the volume holds U+F000 plus the character.
  ASSERT_TRUE(WriteFile(P("a:b"), "colon"));
  ASSERT_TRUE(WriteFile(P("a*b"), "star"));
  EXPECT_EQ(fs_.Contents(u"\\a\uF03Ab"), "colon");
  EXPECT_EQ(fs_.Contents(u"\\a\uF02Ab"), "star");
  EXPECT_EQ(unlink(P("a:b").c_str()), 0);
  EXPECT_EQ(unlink(P("a*b").c_str()), 0);
  EXPECT_EQ(Errno(rmdir(P("full").c_str())), ENOTEMPTY);
  EXPECT_EQ(Errno(link(P("new/a.txt").c_str(), P("hard").c_str())), EPERM);
  EXPECT_EQ(Errno(symlink("x", P("soft").c_str())), EPERM);
  EXPECT_EQ(Errno(open(P(std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644)), ENAMETOOLONG);

  // Renames: a file, over an existing file, a folder.
  ASSERT_TRUE(WriteFile(P("b.txt"), "bee"));
  EXPECT_EQ(rename(P("new/a.txt").c_str(), P("moved.txt").c_str()), 0);
  EXPECT_EQ(rename(P("b.txt").c_str(), P("moved.txt").c_str()), 0);
  EXPECT_EQ(ReadFile(P("moved.txt")), "bee");
  EXPECT_EQ(rename(P("full").c_str(), P("new/full2").c_str()), 0);
  EXPECT_EQ(ReadFile(P("new/full2/inner")), "x");
  EXPECT_EQ(fs_.Contents(u"\\new\\full2\\inner"), "x");
  EXPECT_EQ(List(""), (std::vector<std::string>{"Readme.TXT", "moved.txt", "new"}));

  // Times are UTC both ways.
  struct timespec times[2] = {{1000000000, 0}, {1600000000, 500000000}};
  EXPECT_EQ(utimensat(AT_FDCWD, P("moved.txt").c_str(), times, 0), 0);
  ASSERT_EQ(stat(P("moved.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);

  // chmod: the owner's write bit is the read-only attribute.
  EXPECT_EQ(chmod(P("moved.txt").c_str(), 0444), 0);
  ASSERT_EQ(stat(P("moved.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(chmod(P("moved.txt").c_str(), 0644), 0);
  EXPECT_EQ(Errno(chown(P("moved.txt").c_str(), getuid() + 1, static_cast<gid_t>(-1))), EPERM);

  EXPECT_EQ(unlink(P("moved.txt").c_str()), 0);
  EXPECT_EQ(Errno(access(P("moved.txt").c_str(), F_OK)), ENOENT);
  EXPECT_EQ(fs_.Find(u"\\moved.txt"), nullptr);

  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir_.c_str(), &vfs), 0);
  EXPECT_EQ(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize, 4ULL << 30);
  EXPECT_EQ(vfs.f_namemax, 255u);
  // Used: the items' 9 bytes (Readme.TXT and inner), in whole units.
  EXPECT_EQ((vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize, 512u);
}

// An unlinked file stays readable through its descriptors and leaves the listing at once; the
// service learns of the delete at the last close.
TEST_F(FsBridgeTest, UnlinkedOpenFilesStayReadable) {
  fs_.AddFile(u"\\keep.txt", "still here");
  int fd = open(P("keep.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(unlink(P("keep.txt").c_str()), 0);
  EXPECT_EQ(List(""), std::vector<std::string>{});
  EXPECT_EQ(Errno(access(P("keep.txt").c_str(), F_OK)), ENOENT);
  char buffer[32] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 10), "still here");
  // The name is free at once: a new file takes it, the old one reads on.
  ASSERT_TRUE(WriteFile(P("keep.txt"), "new"));
  EXPECT_EQ(ReadFile(P("keep.txt")), "new");
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 10), "still here");
  EXPECT_EQ(List(""), std::vector<std::string>{"keep.txt"});
  close(fd);
  // The last close deleted the old one at the service.
  jxtest::WaitUntil([&] { return fs_.Children(u"\\") == 1; }, std::chrono::milliseconds(10));
  EXPECT_EQ(fs_.Children(u"\\"), 1u);
  EXPECT_EQ(fs_.Contents(u"\\keep.txt"), "new");
}

// Replacing a file that is open: the open descriptor keeps the old contents.
TEST_F(FsBridgeTest, RenameOverAnOpenFile) {
  fs_.AddFile(u"\\target", "old");
  int fd = open(P("target").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFile(P("source"), "new"));
  EXPECT_EQ(rename(P("source").c_str(), P("target").c_str()), 0);
  EXPECT_EQ(ReadFile(P("target")), "new");
  EXPECT_EQ(List(""), std::vector<std::string>{"target"});
  char buffer[8] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "old");
  close(fd);
  jxtest::WaitUntil([&] { return fs_.Children(u"\\") == 1; }, std::chrono::milliseconds(10));
  EXPECT_EQ(fs_.Children(u"\\"), 1u);
}

TEST_F(FsBridgeTest, LargeFoldersListOnce) {
  for (int i = 0; i < 3000; ++i) fs_.AddFile(u"\\big\\f" + std::u16string(win::Utf8ToUtf16(std::to_string(i))), "");
  auto names = List("big");
  EXPECT_EQ(names.size(), 3000u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3000u);
}

TEST_F(FsBridgeTest, ParallelReadersReadRight) {
  std::string data(3 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : data) c = static_cast<char>(gen());
  fs_.AddFile(u"\\data.bin", data);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t)
    readers.emplace_back([&, t] {
      int fd = open(P("data.bin").c_str(), O_RDONLY);
      if (fd < 0) {
        ++wrong;
        return;
      }
      std::mt19937 pick(t);
      std::vector<char> buf(100000);
      for (int i = 0; i < 40; ++i) {
        size_t at = pick() % (data.size() - buf.size());
        if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buf.size()) ||
            std::memcmp(buf.data(), data.data() + at, buf.size()) != 0)
          ++wrong;
      }
      close(fd);
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Folders listed and closed again and again beside readers: a folder's release may come the
// moment its listing is answered.
TEST_F(FsBridgeTest, ListingsBesideParallelReaders) {
  std::string data(1 << 20, '\0');
  std::mt19937 gen(11);
  for (char& c : data) c = static_cast<char>(gen());
  for (int i = 0; i < 8; ++i) fs_.AddFile(u"\\d\\f" + win::Utf8ToUtf16(std::to_string(i)), data);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, listings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 pick(t);
      std::vector<char> buf(65536);
      while (!done) {
        int fd = open(P("d/f" + std::to_string(t)).c_str(), O_RDONLY);
        if (fd < 0) {
          ++wrong;
          return;
        }
        const size_t at = pick() % (data.size() - buf.size());
        if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buf.size()) ||
            std::memcmp(buf.data(), data.data() + at, buf.size()) != 0)
          ++wrong;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!done) {
        if (List("d").size() != 8) ++wrong;
        List("");
        ++listings;
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(listings.load(), 10);
}

// Writes, truncations and reads in a seeded order agree with a model of the file.
TEST_F(FsBridgeTest, SeededWritesAgreeWithAModel) {
  fs_.AddFile(u"\\model.bin", "");
  int fd = open(P("model.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string model;
  std::mt19937 gen(2024);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    const int op = static_cast<int>(gen() % 10);
    if (op < 5) {
      size_t at = gen() % 70000, n = 1 + gen() % 5000;
      std::string bytes(n, static_cast<char>('a' + gen() % 26));
      ASSERT_EQ(pwrite(fd, bytes.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
      if (model.size() < at + n) model.resize(at + n, '\0');
      model.replace(at, n, bytes);
    } else if (op < 6) {
      size_t size = gen() % 80000;
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
      model.resize(size, '\0');
    } else {
      size_t at = gen() % 80000, n = 1 + gen() % 8000;
      std::string got(n, '\0');
      ssize_t r = pread(fd, got.data(), n, static_cast<off_t>(at));
      ASSERT_GE(r, 0);
      std::string want = at < model.size() ? model.substr(at, n) : std::string();
      ASSERT_EQ(std::string(got.data(), static_cast<size_t>(r)), want);
    }
  }
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), model.size());
  close(fd);
  EXPECT_EQ(ReadFile(P("model.bin")), model);
}

// Each writer writes, closes and reads back at once, then removes the file every other round,
// while others look the files up and list the folder: a lookup that meets a close must never use
// the closed handle (nor another file's under the same number), and a name removed is free at
// once for the next round's create, whatever lookups were under way.
TEST_F(FsBridgeTest, ReadBackRightAfterCloseWhileOthersLookUp) {
  constexpr int kWriters = 6, kRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!done) {
        for (int w = 0; w < kWriters; ++w) {
          struct stat st;
          stat(P("w" + std::to_string(w)).c_str(), &st);
        }
        List("");
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string name = P("w" + std::to_string(w));
      for (int round = 0; round < kRounds; ++round) {
        const std::string data(1000 + 37 * round + w, static_cast<char>('a' + (round + w) % 26));
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || close(fd) != 0) {
          ++wrong;
          continue;
        }
        if (ReadFile(name) != data) ++wrong;
        if (round % 2 && unlink(name.c_str()) != 0) ++wrong;
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A lock of the volume waits for the releases FUSE owes for closed files, and is refused while
// a file is open.
TEST_F(FsBridgeTest, VolumeLocksFollowOpenFiles) {
  fs_.AddFile(u"\\f", "data");
  NTSTATUS s;
  HANDLE volume = Open(u"", nt::FILE_OPEN, 0, &s);
  ASSERT_NE(volume, nullptr);
  int fd = open(P("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  nt::IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(nt::NtFsControlFile(volume, &iosb, nt::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_ACCESS_DENIED);
  close(fd);
  EXPECT_EQ(nt::NtFsControlFile(volume, &iosb, nt::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(nt::NtFsControlFile(volume, &iosb, nt::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  nt::NtClose(volume);
}

class ReadOnlyFsBridgeTest : public FsBridgeTest {
 protected:
  ReadOnlyFsBridgeTest() { readOnly_ = true; }
};

TEST_F(ReadOnlyFsBridgeTest, MountsReadOnly) {
  fs_.AddFile(u"\\r.txt", "ro");
  EXPECT_NE(MountLine().find(" ro,"), std::string::npos) << MountLine();
  EXPECT_EQ(ReadFile(P("r.txt")), "ro");
  struct stat st;
  ASSERT_EQ(stat(P("r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(Errno(open(P("r.txt").c_str(), O_WRONLY)), EROFS);
  EXPECT_EQ(Errno(mkdir(P("d").c_str(), 0755)), EROFS);
}

// A server killed with its drive mounted leaves a dead mount; the next server clears it and can
// serve the letter again.
TEST(FsBridgeStale, TheNextServerClearsADeadMount) {
  if (RanAlone()) return;
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  const std::string root = MakeTempDir("drives");
  setenv("JEXTOR_DRIVES_ROOT", root.c_str(), 1);
  const std::string dir = root + "/S", marker = root + "/served";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server: everything it starts dies with it.
    FakeService service;
    FakeFs fs;
    fs.AddFile(u"\\x", "x");
    if (!StartDriver() || service.Open() != 0) _exit(2);
    win::detail::enable_drive_bridge();
    ULONG device = service.Mount(jxdriver::MountKindArchiveDrive, u'S', 0);
    service.StartWorkers(2, [&](Request& r) { fs(r); });
    if (!device || !service.Post(device) || !service.Post(device)) _exit(3);
    win::detail::flush_drive_bridge();
    WriteFile(marker, "1");
    for (;;) pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  jxtest::WaitUntil([&] { return access(marker.c_str(), F_OK) == 0; }, std::chrono::milliseconds(10));
  ASSERT_EQ(access(marker.c_str(), F_OK), 0);
  ASSERT_EQ(ReadFile(dir + "/x"), "x");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  reaper.pid = 0;
  struct statvfs vfs;
  EXPECT_NE(statvfs(dir.c_str(), &vfs), 0);
  EXPECT_EQ(errno, ENOTCONN);

  ASSERT_TRUE(StartDriver());
  FakeService service;
  FakeFs fs;
  fs.AddFile(u"\\y", "y");
  ASSERT_EQ(service.Open(), 0u);
  win::detail::enable_drive_bridge();
  EXPECT_EQ(mounts().find(" " + dir + " "), std::string::npos);
  ULONG device = service.Mount(jxdriver::MountKindArchiveDrive, u'S', 0);
  ASSERT_NE(device, 0u);
  service.StartWorkers(2, [&](Request& r) { fs(r); });
  ASSERT_TRUE(service.Post(device));
  ASSERT_TRUE(service.Post(device));
  win::detail::flush_drive_bridge();
  EXPECT_EQ(ReadFile(dir + "/y"), "y");
  service.Unmount(device);
  win::detail::flush_drive_bridge();
  EXPECT_EQ(mounts().find(" " + dir + " "), std::string::npos);
  service.StopWorkers();
}

}  // namespace
}  // namespace jxtest
