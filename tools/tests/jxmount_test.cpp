// jxmount end to end: images made by sfdisk and qemu-img, served as raw device files through
// FUSE, compared with qemu-img's own reading; SIGTERM unmounts.
#include "jxmount_run.h"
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace vdisk;
using jxmount_test::Exists;
using jxmount_test::Mount;

// The first 4 KiB of a file that no module takes for an image.
std::string RandomHead() {
  std::string s(4096, '\0');
  unsigned x = 12345;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  return s;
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

// A refused image ends the command with its error, never with a signal: the open's thread is
// finished before the process lets its libraries go. Repeated, since the race was timing-bound.
TEST_F(JxMount, RefusedImagesEndCleanlyEveryTime) {
  const std::string garbage = dir + "/garbage.vdi";
  ASSERT_TRUE(jxtest::WriteFile(garbage, RandomHead()));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() < until; ++i) {
    Mount m;
    EXPECT_FALSE(m.Start({i % 2 ? garbage : "/dev/null"}));
    int status = 0;
    waitpid(m.pid, &status, 0);
    m.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " on try " << i;
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

// A jxmount that refused its source: it ends with exit status 1; its error output.
std::string RefusalLine(Mount& m) {
  int status = 0;
  waitpid(m.pid, &status, 0);
  m.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  m.WaitError("\n");
  return m.errors;
}

// A damaged archive or a wrong password: one line that names the file, the code and its text;
// exit 1; nothing left mounted. A truncated archive mounts what is left or is refused, but
// always answers.
TEST_F(JxMount, BadArchivesGetOneErrorLine) {
  const std::string tree = dir + "/tree";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && head -c 200000 /dev/urandom > " + Q(tree + "/data.bin") +
               " && echo hello > " + Q(tree + "/a.txt")),
            0);
  const std::string zip = dir + "/good.zip", head = dir + "/head.zip", cut = dir + "/cut.zip";
  const std::string locked = dir + "/locked.7z";
  ASSERT_EQ(Sh("cd " + Q(tree) + " && zip -qr " + Q(zip) + " . && 7z a -bd -pSecret -mhe=on " + Q(locked) +
               " . >/dev/null"),
            0);
  ASSERT_EQ(Sh("head -c 64 " + Q(zip) + " > " + Q(head) + " && head -c 100000 /dev/urandom >> " + Q(head)), 0);
  ASSERT_EQ(Sh("head -c 120000 " + Q(zip) + " > " + Q(cut)), 0);
  struct Row {
    const char* label;
    std::vector<std::string> args;
    bool mayMount;
  } rows[] = {
      {"zip head over random bytes", {head, "--letter", "O"}, false},
      {"wrong password", {locked, "--letter", "O", "--password", "wrong"}, false},
      {"no password", {locked, "--letter", "O"}, false},
      {"missing file", {dir + "/missing.zip", "--letter", "O"}, false},
      {"truncated zip", {cut, "--letter", "O"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Mount m;
    if (m.Start(row.args)) {
      EXPECT_TRUE(row.mayMount);
      EXPECT_EQ(m.Stop(), 0);
      continue;
    }
    const std::string e = RefusalLine(m);
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    EXPECT_EQ(e.rfind("jxmount: cannot mount " + row.args[0] + " (0x", 0), 0u) << e;
    EXPECT_NE(e.find(": ", e.find("(0x")), std::string::npos) << "no text beside the code: " << e;
    EXPECT_FALSE(Exists(m.folder.empty() ? "/nonexistent" : m.folder));
  }
}

// Damaged copies of archives made by the outside tools and by jx7z are refused with their fault
// named: the module's own text, or what the file looks like when no module took it; never a bare
// "Unspecified error". 7z archives do not mount at all.
TEST_F(JxMount, DamagedArchivesNameTheirFault) {
  const std::string tree = dir + "/tree", jx7z = jxtest::DistDir() + "/tools/jx7z";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/sub") + " && head -c 200000 /dev/urandom > " + Q(tree + "/sub/data.bin") +
               " && seq 1 20000 > " + Q(tree + "/n.txt") + " && cd " + Q(tree) + " && 7z a -bd " + Q(dir + "/g.7z") +
               " . >/dev/null && zip -qr " + Q(dir + "/g.zip") + " . && " + Q(jx7z) + " a -tquz " + Q(dir + "/g.quz") +
               " n.txt sub >/dev/null && wimlib-imagex capture . " + Q(dir + "/g.wim") + " >/dev/null"),
            0);
  struct Kind {
    const char* extension;
    const char* name;  // in "The NAME archive is damaged"
  } kinds[] = {{"7z", nullptr}, {"zip", "ZIP"}, {"quz", "Quz"}, {"wim", "WIM"}};
  struct Damage {
    const char* label;
    const char* command;  // from $G to $D
  } damages[] = {
      {"empty", ": > $D"},
      {"cut to 10 bytes", "head -c 10 $G > $D"},
      {"cut to 22 bytes", "head -c 22 $G > $D"},
      {"cut in half", "head -c $(( $(stat -c %s $G) / 2 )) $G > $D"},
      {"one byte short", "head -c -1 $G > $D"},
  };
  for (const Kind& k : kinds) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(k.extension) + ": " + d.label);
      const std::string good = dir + "/g." + k.extension, damaged = dir + "/d." + k.extension;
      ASSERT_EQ(Sh("G=" + Q(good) + " D=" + Q(damaged) + " && " + d.command), 0);
      Mount m;
      ASSERT_FALSE(m.Start({damaged, "--letter", "O", "--read-only"}));
      const std::string e = RefusalLine(m);
      const size_t open = e.find(" (0x");
      ASSERT_NE(open, std::string::npos) << e;
      const std::string code = e.substr(open + 2, 10), text = e.substr(open + 14, e.rfind(')') - open - 14);
      EXPECT_EQ(e.substr(0, open), "jxmount: cannot mount " + damaged);
      EXPECT_FALSE(text.empty()) << e;
      EXPECT_EQ(text.find("Unspecified"), std::string::npos) << e;
      std::string expected;  // empty: the module named it
      if (std::string(d.label) == "empty") expected = "The file is empty";
      else if (!k.name) expected = "Not an archive or image that can be mounted";
      else if (code == "0x80004005") expected = "The " + std::string(k.name) + " archive is damaged";
      if (!expected.empty()) {
        EXPECT_EQ(text, expected) << e;
      }
    }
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

// Images that lack something or were cut short are refused with one line that says what: a
// dynamic VHD or VDI whose blocks lie past the file's end (a copy that did not finish) with the
// module's text, never an empty drive; an encrypted image without --password, and a
// differencing VDI whose parent is gone, named as such, never "The image is damaged".
TEST_F(JxMount, ImagesThatLackSomethingAreRefusedSayingWhat) {
  const std::string vhd = dir + "/cut.vhd", vdi = dir + "/cut.vdi", qvt = dir + "/locked.qvt",
                    base = dir + "/base.vdi", child = dir + "/child.vdi";
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(raw) + " " + Q(vhd) + " && truncate -s 8M " + Q(vhd)), 0);
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vdi " + Q(raw) + " " + Q(vdi) + " && truncate -s 8M " + Q(vdi)), 0);
  ASSERT_EQ(Sh(Q(jxtest::DistDir() + "/tools/jxmount") + " --create-qvt " + Q(qvt) + " 64M --password secret"), 0);
  // A differencing VDI over base.vdi (no tool makes one): base's header with a new identity that
  // names base as its parent, and no blocks of its own; then base goes.
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vdi " + Q(raw) + " " + Q(base)), 0);
  ASSERT_EQ(Sh("python3 '" JX_VDI_SNAPSHOT "' " + Q(base) + " " + Q(child)), 0);
  ASSERT_EQ(unlink(base.c_str()), 0);
  struct Row {
    const char* label;
    std::string image;
    std::string why;
  } rows[] = {
      {"cut VHD", vhd, "The VHD file maybe damaged!"},
      {"cut VDI", vdi, "The VDI file maybe damaged!"},
      {"encrypted QVT without a password", qvt, "it is encrypted and no password was given (--password)"},
      {"differencing VDI without its parent", child, "the parent image of this differencing VDI image is missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Mount m;
    ASSERT_FALSE(m.Start({row.image, "--letter", "O"}));
    const std::string e = RefusalLine(m);
    EXPECT_EQ(e.rfind("jxmount: cannot mount " + row.image + " (0x", 0), 0u) << e;
    EXPECT_NE(e.find(": " + row.why + ")\n"), std::string::npos) << e;
  }
}

// A VDI over a snapshot, its parent found by its identifier beside it: jxmount writes into the
// top image (it answers the snapshot warning Yes) and leaves the snapshot as it was.
TEST_F(JxMount, VdiOverASnapshotMountsAndWritesIntoTheTop) {
  const std::string base = dir + "/base.vdi", top = dir + "/top.vdi";
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vdi " + Q(raw) + " " + Q(base)), 0);
  std::string parent = ShOut("python3 '" JX_VDI_SNAPSHOT "' --by-id " + Q(base) + " " + Q(top));
  if (!parent.empty() && parent.back() == '\n') parent.pop_back();
  ASSERT_TRUE(Exists(parent)) << parent;
  const std::string snapshot = ReadRange(parent, 0, static_cast<size_t>(FileSize(parent)));
  const std::string data = RandomBytes(8192, 9);
  {
    Mount m;
    ASSERT_TRUE(m.Start({top, "--letter", "S"}));
    EXPECT_EQ(FileSize(m.raw), size);
    EXPECT_EQ(ReadRange(m.raw, 0, 1 << 20), ReadRange(raw, start, 1 << 20));
    EXPECT_TRUE(WriteRange(m.raw, 3 << 20, data.data(), data.size()));
    EXPECT_EQ(m.Stop(), 0);
  }
  EXPECT_TRUE(ReadRange(parent, 0, static_cast<size_t>(FileSize(parent))) == snapshot);
  Mount again;
  ASSERT_TRUE(again.Start({top, "--letter", "S", "--read-only"}));
  EXPECT_TRUE(ReadRange(again.raw, 3 << 20, data.size()) == data);
  EXPECT_TRUE(ReadRange(again.raw, 0, 1 << 20) == ReadRange(raw, start, 1 << 20));
  EXPECT_EQ(again.Stop(), 0);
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

// Many transfers in flight on one mounted disk at once: 12 readers and 4 writers, each with its
// own file descriptor, on the device file `device` holding `contents`. The readers check every
// block they read; the writers own the first quarter of the disk, 64 KiB blocks each by its
// number, and what they wrote is put into `contents` too.
void ReadAndWriteSideBySide(const std::string& device, std::string* contents) {
  const size_t size = contents->size();
  constexpr int kReaders = 12, kWriters = 4, kReads = 150, kWrites = 24;
  constexpr size_t kBlock = 65536;
  const size_t written = size / 4;
  ASSERT_GE(written, kWriters * kWrites * kBlock);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      int fd = open(device.c_str(), O_RDONLY);
      if (fd < 0) return void(++failed);
      std::mt19937 gen(t);
      std::string got;
      for (int i = 0; i < kReads; ++i) {
        const size_t length = 512 * (1 + gen() % 64);
        const size_t at = written + 512 * (gen() % ((size - written - length) / 512));
        got.assign(length, '\0');
        if (pread(fd, got.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) ++failed;
        else if (got.compare(0, length, *contents, at, length) != 0) ++wrong;
      }
      close(fd);
    });
  }
  std::vector<std::string> blocks(kWriters * kWrites);
  for (size_t b = 0; b < blocks.size(); ++b) blocks[b] = RandomBytes(kBlock, static_cast<unsigned>(1000 + b));
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      int fd = open(device.c_str(), O_WRONLY);
      if (fd < 0) return void(++failed);
      for (int i = 0; i < kWrites; ++i) {
        const size_t b = static_cast<size_t>(i * kWriters + t);
        if (pwrite(fd, blocks[b].data(), kBlock, static_cast<off_t>(b * kBlock)) != static_cast<ssize_t>(kBlock))
          ++failed;
      }
      close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (size_t b = 0; b < blocks.size(); ++b) contents->replace(b * kBlock, kBlock, blocks[b]);
  EXPECT_EQ(ReadRange(device, 0, blocks.size() * kBlock), contents->substr(0, blocks.size() * kBlock));
}

// Every format of file image, as qemu-img writes it, read and written side by side; qemu-img
// compares the image with the expected disk afterwards.
TEST_F(JxMount, ParallelReadersAndWritersOfMountedImagesKeepEveryByte) {
  struct Row {
    const char* label;
    const char* format;
    const char* options;
  } rows[] = {
      {"vhd dynamic", "vpc", ""},
      {"vhd fixed", "vpc", "-o subformat=fixed"},
      {"vdi", "vdi", ""},
      {"vmdk sparse", "vmdk", ""},
      {"vmdk flat", "vmdk", "-o subformat=monolithicFlat"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string image = dir + "/image." + row.format, back = dir + "/back.raw", expected = dir + "/expected.raw";
    ASSERT_EQ(Sh("rm -f " + Q(dir) + "/image.* && qemu-img convert -f raw -O " + std::string(row.format) + " " +
                 row.options + " " + Q(raw) + " " + Q(image)),
              0);
    // Named: qemu-img takes a fixed VHD it is not told about for a raw file.
    ASSERT_EQ(Sh("qemu-img convert -f " + std::string(row.format) + " -O raw " + Q(image) + " " + Q(back)), 0);
    std::string disk = ReadRange(back, 0, static_cast<size_t>(FileSize(back)));
    std::string partition = disk.substr(start, size);
    Mount m;
    ASSERT_TRUE(m.Start({image, "--letter", "N"}));
    ReadAndWriteSideBySide(m.raw, &partition);
    EXPECT_EQ(m.Stop(), 0);
    disk.replace(start, size, partition);
    ASSERT_TRUE(jxtest::WriteFile(expected, disk));
    EXPECT_EQ(Sh("qemu-img compare -f " + std::string(row.format) + " -F raw " + Q(image) + " " + Q(expected)), 0);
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

// One process serves a user's drives: a second jxmount beside it says so in one line and ends,
// and the first goes on serving its drive.
TEST_F(JxMount, ASecondInstanceSaysAnotherServesTheDrives) {
  const std::string image = dir + "/disk.vhd";
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(raw) + " " + Q(image)), 0);
  Mount first;
  ASSERT_TRUE(first.Start({image, "--letter", "S", "--read-only"})) << first.errors;
  int status = 0;
  const std::string said = ShOut(Q(jxtest::DistDir() + "/tools/jxmount") + " " + Q(image) + " --letter T --read-only 2>&1",
                                 &status);
  EXPECT_EQ(status, 1) << said;
  EXPECT_EQ(said,
            "jxmount: another instance (jxmount or JextorDriver) serves this user's drives: mount through it, or end "
            "it first\n");
  EXPECT_EQ(ReadRange(first.raw, 0, 65536), ReadRange(raw, start, 65536));
  EXPECT_EQ(first.Stop(), 0);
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

// ---- RAM disks and new QVT images --------------------------------------------------------------

// Runs jxmount to its end; its exit status, with what it printed.
int RunJxMount(const std::vector<std::string>& args, std::string* out) {
  std::string cmd = Q(jxtest::DistDir() + "/tools/jxmount");
  for (const auto& a : args) cmd += " " + Q(a);
  int status = 0;
  *out = ShOut(cmd, &status);
  return status;
}

int SpillFileCount() {
  const std::string folder = std::string(getenv("TMPDIR")) + "/QVCache";
  return std::atoi(ShOut("ls " + Q(folder) + " 2>/dev/null | grep -c '^QV_.*\\.tmp$'").c_str());
}

// The drive folder shows the volume: a loop mount of the raw file where the kernel knows the file
// system (as root with loop devices), else the file system's FUSE driver; files go through it.
// Without either, mtools writes the raw file itself.
bool Mounted(const std::string& folder) {
  return jxtest::ReadFile("/proc/self/mounts").find(" " + folder + " ") != std::string::npos;
}
int PutFile(const Mount& m, const std::string& file, const std::string& name) {
  if (Mounted(m.folder)) return Sh("cp " + Q(file) + " " + Q(m.folder + "/" + name) + " && sync");
  return Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Q(m.raw) + " " + Q(file) + " ::/" + name);
}
// Copies a file of the volume out to `out`; 0 on success.
int GetFile(const Mount& m, const std::string& name, const std::string& out) {
  if (Mounted(m.folder)) return Sh("cp " + Q(m.folder + "/" + name) + " " + Q(out));
  return Sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(m.raw) + " ::/" + name + " " + Q(out));
}

class JxMountVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir = jxtest::MakeTempDir();
  }
  std::string dir;
};

TEST_F(JxMountVolumes, RamDiskBeyondItsBudgetSpillsToAFileThatGoesWithIt) {
  const std::string data = dir + "/data.bin";
  ASSERT_EQ(Sh("head -c 67108864 /dev/urandom > " + Q(data)), 0);
  Mount m;
  ASSERT_TRUE(m.Start({"--ramdisk", "64M:none", "--budget", "10M", "--letter", "R"}));
  EXPECT_EQ(FileSize(m.raw), 64ull << 20);
  // Kind none: zeros, at the start, across the budget and at the end.
  for (ULONGLONG at : {0ull, 9ull << 20, 60ull << 20})
    EXPECT_EQ(ReadRange(m.raw, at, 4 << 20), std::string(4 << 20, '\0')) << at;
  EXPECT_EQ(SpillFileCount(), 0);
  ASSERT_EQ(Sh("dd if=" + Q(data) + " of=" + Q(m.raw) + " bs=1M conv=notrunc status=none"), 0);
  EXPECT_EQ(Sh("cmp " + Q(data) + " " + Q(m.raw)), 0);
  EXPECT_EQ(SpillFileCount(), 1);
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_EQ(SpillFileCount(), 0);
  // A new RAM disk starts empty again.
  Mount again;
  ASSERT_TRUE(again.Start({"--ramdisk", "64M:none", "--letter", "R"}));
  EXPECT_EQ(Sh("cmp -n 1048576 " + Q(again.raw) + " /dev/zero"), 0);
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(JxMountVolumes, RamDiskOfAnOddSizeTakesItsLastSector) {
  Mount m;
  ASSERT_TRUE(m.Start({"--ramdisk", "1000001:none", "--letter", "R"}));
  const ULONGLONG size = 1000448;  // whole sectors
  ASSERT_EQ(FileSize(m.raw), size);
  const std::string data(512, 'z');
  EXPECT_TRUE(WriteRange(m.raw, size - 512, data.data(), data.size()));
  EXPECT_EQ(ReadRange(m.raw, size - 512, 512), data);
  EXPECT_EQ(ReadRange(m.raw, size - 1024, 512), std::string(512, '\0'));
  EXPECT_EQ(m.Stop(), 0);
}

TEST_F(JxMountVolumes, RamDiskVolumesPassTheirCheckers) {
  const std::string file = dir + "/f.bin";
  ASSERT_EQ(Sh("head -c 2000000 /dev/urandom > " + Q(file)), 0);
  {
    Mount m;
    ASSERT_TRUE(m.Start({"--ramdisk", "100M", "--letter", "R"}));
    EXPECT_EQ(ReadRange(m.raw, 3, 8), "MSDOS5.0");
    if (!Mounted(m.folder)) {
      EXPECT_EQ(Sh("fsck.fat -n " + Q(m.raw)), 0);
    }
    ASSERT_EQ(PutFile(m, file, "f.bin"), 0);
    ASSERT_EQ(GetFile(m, "f.bin", dir + "/back.bin"), 0);
    EXPECT_EQ(Sh("cmp " + Q(file) + " " + Q(dir + "/back.bin")), 0);
    if (!Mounted(m.folder)) {
      EXPECT_EQ(Sh("fsck.fat -n " + Q(m.raw)), 0);
      EXPECT_NE(ShOut("7z l " + Q(m.raw)).find("f.bin"), std::string::npos);
    }
    EXPECT_EQ(m.Stop(), 0);
  }
  {
    Mount m;
    ASSERT_TRUE(m.Start({"--ramdisk", "512M:ntfs", "--letter", "R"}));
    EXPECT_EQ(ReadRange(m.raw, 3, 8), "NTFS    ");
    if (!Mounted(m.folder)) {
      int status = 0;
      std::string out = ShOut("ntfsfix -n " + Q(m.raw), &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(ShOut("ntfsls -s " + Q(m.raw)).find("$MFT"), std::string::npos);
    }
    EXPECT_EQ(m.Stop(), 0);
  }
}

TEST_F(JxMountVolumes, RefusedRamDisksMountNothing) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* text;
  } rows[] = {
      {"NTFS of another size", {"--ramdisk", "3G:ntfs"}, 1,
       "jxmount: cannot mount the RAM disk: an NTFS volume is 512M, 1G, 2G, 4G, 8G, 16G or 32G\n"},
      {"NTFS below 512 MiB", {"--ramdisk", "64M:ntfs"}, 1,
       "jxmount: cannot mount the RAM disk: an NTFS volume is 512M, 1G, 2G, 4G, 8G, 16G or 32G\n"},
      {"FAT32 below 64 MiB", {"--ramdisk", "63M"}, 1, "jxmount: cannot mount the RAM disk (0x"},
      {"unknown file system", {"--ramdisk", "64M:ext4"}, 2, "usage"},
      {"size without digits", {"--ramdisk", "M"}, 2, "usage"},
      {"budget of an image", {"x.qvt", "--budget", "10M"}, 2, "usage"},
      {"size that overflows", {"--ramdisk", "99999999999999G"}, 2, "usage"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string out;
    EXPECT_EQ(RunJxMount(r.args, &out), r.status);
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    EXPECT_EQ(out.find("mounted"), std::string::npos) << out;
  }
}

// QVT images, plain and encrypted, and the RAM disk, within its budget and beyond it: filled with
// random bytes first, then read and written side by side, then compared by qemu-img (a QVT image
// through its device file once mounted again).
TEST_F(JxMountVolumes, ParallelReadersAndWritersOfQvtAndRamDisksKeepEveryByte) {
  struct Row {
    const char* label;
    std::vector<std::string> args;  // a QVT image is made with these, a RAM disk mounted
    bool ramDisk;
  } rows[] = {
      {"qvt", {"32M:none"}, false},
      {"encrypted qvt", {"32M:none", "--password", "secret"}, false},
      {"ram disk", {"--ramdisk", "32M:none"}, true},
      {"ram disk beyond its budget", {"--ramdisk", "32M:none", "--budget", "12M"}, true},
  };
  const std::string fill = dir + "/fill.bin", expected = dir + "/expected.raw", qvt = dir + "/disk.qvt";
  ASSERT_EQ(Sh("head -c 33554432 /dev/urandom > " + Q(fill)), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> mount = row.args;
    if (!row.ramDisk) {
      unlink(qvt.c_str());
      std::vector<std::string> create{"--create-qvt", qvt};
      create.insert(create.end(), row.args.begin(), row.args.end());
      std::string out;
      ASSERT_EQ(RunJxMount(create, &out), 0) << out;
      mount = {qvt};
      if (row.args.size() > 1) mount.insert(mount.end(), row.args.begin() + 1, row.args.end());
    }
    mount.insert(mount.end(), {"--letter", "Q"});
    std::string contents = jxtest::ReadFile(fill);
    {
      Mount m;
      ASSERT_TRUE(m.Start(mount));
      ASSERT_EQ(FileSize(m.raw), contents.size());
      ASSERT_EQ(Sh("dd if=" + Q(fill) + " of=" + Q(m.raw) + " bs=1M conv=notrunc status=none"), 0);
      ReadAndWriteSideBySide(m.raw, &contents);
      ASSERT_TRUE(jxtest::WriteFile(expected, contents));
      if (row.ramDisk) {
        EXPECT_EQ(Sh("qemu-img compare -f raw -F raw " + Q(m.raw) + " " + Q(expected)), 0);
      }
      EXPECT_EQ(m.Stop(), 0);
    }
    if (row.ramDisk) continue;
    Mount again;
    ASSERT_TRUE(again.Start(mount));
    EXPECT_EQ(Sh("qemu-img compare -f raw -F raw " + Q(again.raw) + " " + Q(expected)), 0);
    EXPECT_EQ(again.Stop(), 0);
  }
}

TEST_F(JxMountVolumes, NewQvtOfAnOddSizeFilledToItsLastCluster) {
  const std::string qvt = dir + "/new.qvt";
  std::string out;
  ASSERT_EQ(RunJxMount({"--create-qvt", qvt, "100000000:fat32"}, &out), 0) << out;
  // The disk is whole 512 KiB blocks.
  EXPECT_EQ(out, "created " + qvt + " 100139008\n");
  // An existing file is refused and left alone.
  const std::string before = jxtest::ReadFile(qvt);
  EXPECT_EQ(RunJxMount({"--create-qvt", qvt, "1G:ntfs"}, &out), 1);
  EXPECT_EQ(jxtest::ReadFile(qvt), before);
  const std::string fill = dir + "/fill.bin";
  // The drive shows the volume (a loop mount as root where the kernel has FAT, else the FAT
  // driver) and takes all its free space in one file, the volume's last cluster too; one byte
  // more is refused as "no space", and fsck.fat finds the full volume sound.
  {
    Mount m;
    ASSERT_TRUE(m.Start({qvt, "--letter", "Q"}));
    EXPECT_EQ(FileSize(m.raw), 100139008u);
    ASSERT_TRUE(Mounted(m.folder));
    const unsigned long long free = std::stoull(ShOut("df -B1 --output=avail " + Q(m.folder) + " | tail -1"));
    EXPECT_GT(free, 99000000u);
    ASSERT_EQ(Sh("head -c " + std::to_string(free) + " /dev/urandom > " + Q(fill)), 0);
    ASSERT_EQ(PutFile(m, fill, "fill.bin"), 0);
    EXPECT_EQ(std::stoull(ShOut("df -B1 --output=avail " + Q(m.folder) + " | tail -1")), 0u);
    ASSERT_EQ(Sh("head -c 70000 /dev/urandom > " + Q(dir + "/more")), 0);
    int status = 0;
    const std::string refused = ShOut("cp " + Q(dir + "/more") + " " + Q(m.folder + "/more") + " 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
    EXPECT_EQ(m.Stop(), 0);
  }
  Mount m;
  ASSERT_TRUE(m.Start({qvt, "--letter", "Q"}));
  int status = 0;
  const std::string checked = ShOut("fsck.fat -n " + Q(m.raw), &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_TRUE(std::regex_search(checked, std::regex(" files, ([0-9]+)/\\1 clusters"))) << checked;  // full
  ASSERT_EQ(GetFile(m, "fill.bin", dir + "/back.bin"), 0);
  EXPECT_EQ(Sh("cmp " + Q(fill) + " " + Q(dir + "/back.bin")), 0);
  EXPECT_EQ(m.Stop(), 0);
}

TEST_F(JxMountVolumes, NewQvtRefusalsLeaveNoFile) {
  struct Row {
    const char* label;
    const char* volume;
    const char* text;
  } rows[] = {{"NTFS of another size", "3G:ntfs", ": an NTFS volume is 512M, 1G, 2G, 4G, 8G, 16G or 32G\n"},
              {"NTFS above 32 GiB", "64G:ntfs", ": an NTFS volume is 512M, 1G, 2G, 4G, 8G, 16G or 32G\n"},
              {"FAT32 above 32 GiB", "33G", " (0x"},
              {"FAT32 below 64 MiB", "1M", " (0x"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string qvt = dir + "/refused.qvt";
    std::string out;
    EXPECT_EQ(RunJxMount({"--create-qvt", qvt, r.volume}, &out), 1);
    EXPECT_NE(out.find("jxmount: cannot create " + qvt + r.text), std::string::npos) << out;
    EXPECT_FALSE(Exists(qvt));
  }
}

TEST_F(JxMountVolumes, EncryptedNtfsQvtMountsWithItsPassword) {
  const std::string qvt = dir + "/enc.qvt";
  std::string out;
  ASSERT_EQ(RunJxMount({"--create-qvt", qvt, "512M:ntfs", "--password", "secret"}, &out), 0) << out;
  EXPECT_EQ(out, "created " + qvt + " 536870912\n");
  Mount m;
  ASSERT_TRUE(m.Start({qvt, "--letter", "Q", "--password", "secret"}));
  EXPECT_EQ(ReadRange(m.raw, 3, 8), "NTFS    ");
  if (!Mounted(m.folder)) {
    int status = 0;
    std::string fix = ShOut("ntfsfix -n " + Q(m.raw), &status);
    EXPECT_EQ(status, 0) << fix;
  }
  EXPECT_EQ(m.Stop(), 0);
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

// Large unbuffered reads of a disc image come from the drive's read-ahead (the file read
// ahead, or an ISZ's chunks inflated ahead): in order, at offsets that straddle its windows,
// and while the image is read side by side; the drive then stops while a reader keeps going.
TEST_F(JxMount, OpticalImageReadInLargePiecesAndStoppedWhileRead) {
  const std::string tree = dir + "/ltree", iso = dir + "/large.iso", isz = dir + "/large.isz";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && head -c 12000000 /dev/urandom > " + Q(tree + "/a.bin") +
               " && seq 1 1200000 > " + Q(tree + "/b.txt") + " && genisoimage -quiet -J -o " + Q(iso) + " " + Q(tree)),
            0);
  ASSERT_EQ(Fixture("isz " + Q(iso) + " " + Q(isz) + " 65536 stored,zero,zlib,bzip2"), 0);
  for (const std::string& image : {iso, isz}) {
    SCOPED_TRACE(image);
    Mount m;
    ASSERT_TRUE(m.Start({image, "--read-only"})) << m.errors;
    const char* check = R"(
import mmap, os, sys, threading
raw, iso = sys.argv[1], sys.argv[2]
want = open(iso, 'rb').read()
size = len(want) // 4096 * 4096
bad = []
def read(at, n):
    fd = os.open(raw, os.O_RDONLY | os.O_DIRECT)
    buf = mmap.mmap(-1, n)
    got = os.preadv(fd, [buf], at)
    os.close(fd)
    if buf[:got] != want[at:at + got] or got != min(n, len(want) - at): bad.append((at, n, got))
def run(start, step, n):
    for at in range(start, size, step): read(at, n)
run(0, 1 << 20, 1 << 20)              # in order, 1 MiB
run(512 << 10, 1 << 20, 1 << 20)      # straddling the windows
run(0, 256 << 10, 256 << 10)          # in pieces
threads = [threading.Thread(target=run, args=(k << 18, 1 << 20, 256 << 10)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(bad[:5])
)";
    ASSERT_TRUE(jxtest::WriteFile(dir + "/check.py", check));
    EXPECT_EQ(ShOut("python3 " + Q(dir + "/check.py") + " " + Q(m.raw) + " " + Q(iso)), "[]\n");
    // A reader that keeps the drive busy, even once its reads fail, does not hold its stop up.
    const char* reader = R"(
import mmap, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECT)
buf = mmap.mmap(-1, 1 << 20)
while True:  # errors too, as a program that does not give up would
    for at in range(0, 16 << 20, 1 << 20):
        try: os.preadv(fd, [buf], at)
        except OSError: pass
)";
    ASSERT_TRUE(jxtest::WriteFile(dir + "/reader.py", reader));
    ASSERT_EQ(Sh("python3 " + Q(dir + "/reader.py") + " " + Q(m.raw) + " >/dev/null 2>&1 & echo $! > " +
                 Q(dir + "/reader.pid")),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m.Stop(), 0);
    Sh("kill $(cat " + Q(dir + "/reader.pid") + ") 2>/dev/null");
  }
}

// jxiso copy, a process of its own, reads a CD drive that jxmount serves: the copy equals the
// image, whether or not its length is a whole number of the copy's 512 KiB blocks.
TEST_F(JxMount, OpticalDriveCopiedByAnotherProcess) {
  const std::string tree = dir + "/ctree", odd = dir + "/odd.iso", whole = dir + "/whole.iso";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && head -c 700000 /dev/urandom > " + Q(tree + "/a.bin") +
               " && genisoimage -quiet -J -o " + Q(odd) + " " + Q(tree)),
            0);
  if (std::filesystem::file_size(odd) % (512 * 1024) == 0) std::filesystem::resize_file(odd, std::filesystem::file_size(odd) + 2048);
  ASSERT_EQ(Sh("cp " + Q(odd) + " " + Q(whole) + " && truncate -s 2M " + Q(whole)), 0);
  for (const std::string& image : {odd, whole}) {
    SCOPED_TRACE(image);
    Mount m;
    ASSERT_TRUE(m.Start({image})) << m.errors;
    const std::string copy = dir + "/copy.iso";
    int status = 0;
    std::string out = ShOut(std::string(JXISO_PATH) + " copy " + m.letter.substr(0, 1) + " " + Q(copy), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "copied " + m.letter.substr(0, 1) + ": " + copy + " bytes " +
                       std::to_string(std::filesystem::file_size(image)) + "\n");
    EXPECT_EQ(Sh("cmp " + Q(copy) + " " + Q(image)), 0);
    std::filesystem::remove(copy);
    EXPECT_EQ(m.Stop(), 0);
  }
}

// An audio disc's raw file is its CD-DA bytes: the PCM of the album's FLAC files; jxmount says that
// it shows no files.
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
  // Its drive folder holds no files, which is said as for any drive that shows none.
  EXPECT_TRUE(m.WaitError("jxmount: " + m.letter + " shows no files: it is an audio disc, whose tracks are the CD-DA "
                          "bytes of its raw device file; its raw device file is " + m.raw))
      << m.errors;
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
