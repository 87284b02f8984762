// Disk drives as a user who is not root sees them: no loop mounts, so the drive folder shows the
// volume through the FUSE driver of its file system. Files written there are checked after the
// unmount by the file system's own outside tools. Run as root, the tests drop to "nobody" for
// everything that touches the drive; as any other user they run as that user.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using jxmount_test::Exists;
using jxmount_test::Mount;
using vdisk::FileSize;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

constexpr uid_t kNobody = 65534;

// A user who is not root, with folders of their own: the test's own user, or "nobody" when the
// test runs as root.
class User {
 public:
  // `self`: the test's own user, also when that is root. `homeless`: a HOME that does not exist,
  // as "nobody"'s home in the password file. `noFolders`: no XDG config or data folder either, so
  // the user's folders are those of a home that cannot be made.
  explicit User(bool self = false, bool homeless = false, bool noFolders = false) {
    const std::string home = homeless ? "/nonexistent-jxuser-home" : "/home";
    // Without folders, the home is one the user cannot make either: "/nonexistent" itself.
    if (geteuid() != 0 || self) {
      dir_ = jxtest::MakeTempDir("user");
      if (homeless) prefix_ = {"env", "HOME=" + (noFolders ? std::string("/nonexistent") : dir_ + home)};
      if (noFolders && !prefix_.empty()) prefix_.insert(prefix_.begin() + 1, {"-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME"});
      return;
    }
    nobody_ = true;
    char name[] = "/tmp/jxuser-XXXXXX";
    if (!mkdtemp(name)) return;
    dir_ = name;
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work"}) {
      const std::string path = dir_ + "/" + sub;
      mkdir(path.c_str(), 0700);
      if (chown(path.c_str(), kNobody, kNobody) != 0) dir_.clear();
    }
    if (chown(dir_.c_str(), kNobody, kNobody) != 0 || chmod(dir_.c_str(), 0755) != 0) dir_.clear();
    // Programs as "nobody": the same tools, this user's folders.
    prefix_ = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
               "--clear-groups", "--",
               "env",        "HOME=" + (noFolders ? std::string("/nonexistent") : dir_ + home),
               "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data",
               "XDG_CACHE_HOME=" + dir_ + "/cache",   "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
               "TMPDIR=" + dir_ + "/tmp",             "JX_TEST_DIST=" + jxtest::DistDir()};
    if (noFolders) std::erase_if(prefix_, [](const std::string& p) { return p.starts_with("XDG_CONFIG_HOME=") || p.starts_with("XDG_DATA_HOME="); });
    if (noFolders) prefix_.insert(prefix_.begin() + 6, {"-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME"});
  }
  ~User() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return !dir_.empty(); }
  // Where the user's files go.
  std::string Work() const { return nobody_ ? dir_ + "/work" : dir_; }
  bool root() const { return prefix_.empty() && geteuid() == 0; }
  // A shell command run as the user; its exit status.
  int Run(const std::string& command) const { return Sh(Line(command)); }
  std::string Out(const std::string& command) const { return ShOut(Line(command)); }
  // jxmount as the user.
  bool Start(Mount& m, const std::vector<std::string>& args) const {
    std::vector<std::string> all = prefix_;
    all.push_back(jxtest::DistDir() + "/tools/jxmount");
    all.insert(all.end(), args.begin(), args.end());
    return m.Start(all, /*program given*/ true);
  }
  // A file of the test made the user's.
  bool Give(const std::string& path) const { return !nobody_ || chown(path.c_str(), kNobody, kNobody) == 0; }

 private:
  std::string Line(const std::string& command) const {
    std::string line;
    for (const auto& p : prefix_) line += Q(p) + " ";
    std::string quoted = "'";
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return line + "sh -c " + quoted + "'";
  }
  std::string dir_;
  std::vector<std::string> prefix_;
  bool nobody_ = false;
};

// What every drive gets written: a small file, a file of several clusters, a folder tree; the
// large file's bytes are kept in `copy` too.
std::string WriteFiles(const std::string& folder, const std::string& copy) {
  return "cd " + Q(folder) + " && echo alpha > a.txt && mkdir -p sub/deeper && head -c 700000 /dev/urandom > " +
         Q(copy) + " && cp " + Q(copy) + " sub/b.bin && echo gamma > sub/deeper/c.txt && sync";
}

// Writes WriteFiles' files into the drive folder as the user and reads them back there.
void WriteThroughTheDrive(const User& user, const Mount& m, const std::string& copy) {
  ASSERT_EQ(user.Run(WriteFiles(m.folder, copy)), 0);
  EXPECT_EQ(user.Out("cat " + Q(m.folder + "/a.txt")), "alpha\n");
  EXPECT_EQ(user.Out("cat " + Q(m.folder + "/sub/deeper/c.txt")), "gamma\n");
  EXPECT_EQ(user.Run("cmp " + Q(m.folder + "/sub/b.bin") + " " + Q(copy)), 0);
}

// A FUSE file system at the folder (the driver's), not a folder of the host.
bool DriverMounted(const std::string& folder) {
  return jxtest::ReadFile("/proc/self/mounts").find(" " + folder + " fuse") != std::string::npos;
}

// jxmount as the user tells, in one line, that the drive shows no files and why.
void ExpectToldNoFiles(const User& user, const std::vector<std::string>& args, const std::string& why) {
  Mount m;
  ASSERT_TRUE(user.Start(m, args));
  const std::string line = "jxmount: " + m.letter + " shows no files: " + why + "; its raw device file is " + m.raw;
  EXPECT_TRUE(m.WaitError(line)) << m.errors;
  EXPECT_EQ(m.Stop(), 0);
}

class JxMountAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    ASSERT_TRUE(user.ok());
    work = user.Work();
  }
  // A file system made by `mkfs` (with PART in it) on a partition of a 48 MiB MBR disk of type
  // `type`, converted by qemu-img to `format`; the image's path.
  std::string MakeImage(const std::string& name, const std::string& type, const std::string& mkfs,
                        const std::string& format) {
    const std::string raw = work + "/" + name + ".raw", part = work + "/" + name + ".part",
                      image = work + "/" + name + "." + format;
    std::string command = mkfs;
    for (size_t at; (at = command.find("PART")) != std::string::npos;) command.replace(at, 4, Q(part));
    EXPECT_TRUE(vdisk::MakeRawDisk(raw, 48ull << 20, "label: dos\nstart=2048, type=" + type + "\n"));
    EXPECT_EQ(Sh("truncate -s " + std::to_string((48ull << 20) - (2048 * 512)) + " " + Q(part) + " && " + command), 0)
        << command;
    EXPECT_EQ(Sh("dd if=" + Q(part) + " of=" + Q(raw) + " bs=1M seek=1 conv=notrunc,sparse status=none"), 0);
    EXPECT_EQ(Sh("qemu-img convert -f raw -O " + format + " " + Q(raw) + " " + Q(image)), 0);
    unlink(raw.c_str());
    unlink(part.c_str());
    EXPECT_TRUE(user.Give(image));
    return image;
  }
  // The partition of an image back as a raw file, for the outside checkers.
  std::string PartitionOf(const std::string& image) {
    const std::string raw = image + ".back", part = image + ".checked";
    EXPECT_EQ(Sh("qemu-img convert -O raw " + Q(image) + " " + Q(raw)), 0);
    EXPECT_EQ(Sh("dd if=" + Q(raw) + " of=" + Q(part) + " bs=1M skip=1 status=none"), 0);
    unlink(raw.c_str());
    return part;
  }
  User user;
  std::string work;
};

// Each file system on the image format a person would bring it in: the files written through the
// drive folder are in the image, and its checker finds the volume sound. NTFS goes through ntfs-3g,
// which mounts for root only: a user who is not root is told so.
TEST_F(JxMountAsUser, DiskImagesShowTheirFilesAndWriteThrough) {
  struct Row {
    const char* label;
    const char* type;     // the partition's type
    const char* mkfs;     // PART is the partition's file
    const char* format;   // qemu-img's name of the image format
    const char* check;    // the checker on the partition (PART): exit 0 when sound
    const char* cat;      // prints a file of the partition (PART, NAME)
    const char* unread;   // what a user who is not root is told, when only root sees the files
  } rows[] = {
      {"FAT32 in a VHD", "c", "mkfs.vfat -F 32 PART", "vpc", "fsck.vfat -n PART",
       "MTOOLS_SKIP_CHECK=1 mtype -i PART ::/NAME", nullptr},
      {"NTFS in a VMDK", "7", "mkntfs -q -F -Q PART", "vmdk", "ntfsfix -n PART", "ntfscat PART /NAME",
       "no driver here reads its NTFS volume (ntfs-3g runs only as root)"},
      {"ext4 in a VDI", "83", "mkfs.ext4 -q -F PART", "vdi", "e2fsck -fn PART",
       "(debugfs -R 'cat /NAME' PART 2>/dev/null)", nullptr},
  };
  User root(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string image = MakeImage(row.format, row.type, row.mkfs, row.format);
    if (row.unread) {
      ExpectToldNoFiles(user, {image, "--letter", "U"}, row.unread);
      if (geteuid() != 0) continue;
    }
    const User& who = row.unread ? root : user;
    const std::string copy = work + "/b.copy";
    {
      Mount m;
      ASSERT_TRUE(who.Start(m, {image, "--letter", "U"}));
      EXPECT_TRUE(DriverMounted(m.folder));
      WriteThroughTheDrive(who, m, copy);
      EXPECT_EQ(m.Stop(), 0);
      EXPECT_EQ(m.errors.find("shows no files"), std::string::npos) << m.errors;
      EXPECT_FALSE(Exists(m.folder));
    }
    const std::string part = PartitionOf(image);
    auto with = [&](std::string command, const std::string& name) {
      command.replace(command.find("PART"), 4, Q(part));
      if (size_t at = command.find("NAME"); at != std::string::npos) command.replace(at, 4, name);
      return command;
    };
    int status = 0;
    const std::string checked = ShOut(with(row.check, ""), &status);
    EXPECT_EQ(status, 0) << checked;
    EXPECT_EQ(ShOut(with(row.cat, "a.txt")), "alpha\n");
    EXPECT_EQ(ShOut(with(row.cat, "sub/deeper/c.txt")), "gamma\n");
    EXPECT_EQ(Sh(with(row.cat, "sub/b.bin") + " | cmp - " + Q(copy)), 0);
    unlink(part.c_str());
    unlink(image.c_str());
  }
}

// Whether a line of `text` matches `pattern` whole.
bool HasLine(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, re)) return true;
  return false;
}

// The time zone a program runs in, for a scope.
class Zone {
 public:
  explicit Zone(const std::string& tz) {
    if (const char* was = getenv("TZ")) was_ = was, had_ = true;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~Zone() {
    if (had_) setenv("TZ", was_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string was_;
  bool had_ = false;
};

// FAT volumes of every width: dates and times in local time both ways, by the zone in effect, as
// the field keeps them (mtools' files read through the drive, the drive's files read by mtools;
// in winter and in summer time), long names in UTF-16 beyond ASCII, short names made only where
// the name is none (a lower-case 8.3 name keeps its case by the flags), the label no file, and
// fsck.fat finds the volume sound (its dirty flag cleared by the clean unmount). The zones are
// POSIX rules, so that no zone database is needed.
TEST_F(JxMountAsUser, FatDrivesKeepDatesNamesAndLabels) {
  const std::string berlin = "CET-1CEST,M3.5.0,M10.5.0/3", newYork = "EST5EDT,M3.2.0,M11.1.0";
  struct Row {
    const char* label;
    const char* type;
    const char* mkfs;
    std::string zone;
  } rows[] = {
      {"FAT12", "1", "mkfs.vfat -F 12 -n DISKLABEL PART", berlin},
      {"FAT16", "6", "mkfs.vfat -F 16 -n DISKLABEL PART", newYork},
      {"FAT32", "c", "mkfs.vfat -F 32 -n DISKLABEL PART", berlin},
      {"FAT32, UTC", "c", "mkfs.vfat -F 32 -n DISKLABEL PART", "UTC0"},
  };
  const std::string source = work + "/source.txt";
  const std::string greek = "\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1.txt";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label + std::string(" in ") + row.zone);
    Zone zone(row.zone);  // for jxmount, its driver and the tools alike
    const std::string mtools = "TZ=" + Q(row.zone) + " LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(Sh("echo from mtools > " + Q(source) + " && touch -d '2026-12-15 08:30:00' " + Q(source)), 0);
    tm when{};
    when.tm_year = 126, when.tm_mon = 11, when.tm_mday = 15, when.tm_hour = 8, when.tm_min = 30, when.tm_isdst = -1;
    const std::string mtoolsTime = std::to_string(mktime(&when));
    const std::string image = MakeImage(row.label, row.type,
                                        std::string(row.mkfs) + " >/dev/null && " + mtools + "mcopy -m -i PART " +
                                            Q(source) + " '::/From mtools.txt'",
                                        "vpc");
    {
      Mount m;
      ASSERT_TRUE(user.Start(m, {image, "--letter", "U"}));
      EXPECT_TRUE(DriverMounted(m.folder));
      EXPECT_EQ(user.Out("ls -A " + Q(m.folder)), "From mtools.txt\n");
      EXPECT_EQ(user.Out("stat -c %Y " + Q(m.folder + "/From mtools.txt")), mtoolsTime + "\n");
      EXPECT_EQ(user.Out("cat " + Q(m.folder + "/From mtools.txt")), "from mtools\n");
      ASSERT_EQ(user.Run("cd " + Q(m.folder) + " && echo one > lower.txt && echo two > " + Q(greek) +
                         " && echo three > Mixed.Txt && echo four > 'A long name.text' && mkdir 'Ordner \xc3\xa4' && "
                         "echo five > summer.txt && touch -d '2026-12-15 10:00:00' lower.txt " + Q(greek) +
                         " && touch -d '2026-07-01 10:00:00' summer.txt && sync"),
                0);
      EXPECT_EQ(user.Out("cat " + Q(m.folder + "/" + greek)), "two\n");
      EXPECT_EQ(user.Out("cd " + Q(m.folder) + " && LC_ALL=C ls -A"),
                "A long name.text\nFrom mtools.txt\nMixed.Txt\nOrdner \xc3\xa4\nlower.txt\nsummer.txt\n" + greek + "\n");
      EXPECT_EQ(m.Stop(), 0);
    }
    const std::string part = PartitionOf(image);
    int status = 0;
    const std::string checked = ShOut("fsck.fat -n " + Q(part), &status);
    EXPECT_EQ(status, 0) << checked;
    const std::string listing = ShOut(mtools + "mdir -i " + Q(part) + " ::/");
    // The drive's dates as mtools reads them; short names as the field makes them.
    for (const std::string& line : {std::string("lower    txt +4 2026-12-15 +10:00 *"),
                                    std::string("summer   txt +5 2026-07-01 +10:00 *"),
                                    std::string("MIXED    TXT +6 .*  Mixed\\.Txt"),
                                    std::string("ALONGN~1 TEX +5 .*  A long name\\.text"),
                                    std::string("ORDNER~1 +<DIR> .*  Ordner \xc3\xa4"),
                                    ".* 2026-12-15 +10:00  " + greek})
      EXPECT_TRUE(HasLine(listing, line)) << line << "\n" << listing;
    EXPECT_EQ(ShOut(mtools + "mtype -i " + Q(part) + " " + Q("::/" + greek)), "two\n");
    EXPECT_FALSE(HasLine(listing, "DISKLA.*")) << listing;  // the label made no file
    EXPECT_NE(listing.find("Volume in drive : is DISKLABEL"), std::string::npos) << listing;
    unlink(part.c_str());
    unlink(image.c_str());
  }
}

// A process that is no child of the test, killed when the test ends however it ends.
struct Stray {
  pid_t pid = -1;
  ~Stray() {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

// The FAT driver killed (kill -9, as the OOM killer or an ending session would) while a file is
// being written through the drive: that file may lose what was not yet flushed, but no other
// file, and no file written after the crash, is touched: its chain is on the disk before an entry
// points at it. The volume is left marked dirty; mounted again, jxmount says so, and the files
// written then get clusters of their own. Checked with fsck.fat and mtools.
TEST_F(JxMountAsUser, FatDriverKilledWhileWritingDamagesNoOtherFile) {
  struct Row {
    const char* label;
    const char* type;
    const char* mkfs;
  } rows[] = {
      {"FAT16", "6", "mkfs.vfat -F 16 PART"},
      {"FAT32", "c", "mkfs.vfat -F 32 PART"},
  };
  // Writes 4 MiB and holds the file open, unflushed, until it is killed.
  const std::string writer = work + "/writer.py", ready = work + "/ready", data = work + "/data.bin";
  ASSERT_TRUE(jxtest::WriteFile(writer,
                                "import os, sys, time\n"
                                "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                                "chunk = os.urandom(65536)\n"
                                "for _ in range(64):\n"
                                "    os.write(fd, chunk)\n"
                                "open(sys.argv[2], 'w').close()\n"
                                "time.sleep(600)\n"));
  ASSERT_EQ(Sh("head -c 3000000 /dev/urandom > " + Q(data) + " && chmod 644 " + Q(data) + " " + Q(writer)), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string image = MakeImage(row.label, row.type, row.mkfs, "vpc");
    unlink(ready.c_str());
    {
      Mount m;
      ASSERT_TRUE(user.Start(m, {image, "--letter", "U"})) << m.errors;
      ASSERT_TRUE(DriverMounted(m.folder));
      ASSERT_EQ(user.Run("echo kept > " + Q(m.folder + "/kept.txt") + " && mkdir " + Q(m.folder + "/sub") +
                         " && cp " + Q(data) + " " + Q(m.folder + "/sub/before.bin")),
                0);
      Stray writing;
      const std::string pid = user.Out("setsid python3 " + Q(writer) + " " + Q(m.folder + "/big.bin") + " " + Q(ready) +
                                       " </dev/null >/dev/null 2>&1 & echo $!");
      ASSERT_FALSE(pid.empty());
      writing.pid = std::stoi(pid);
      ASSERT_TRUE(jxtest::WaitUntil([&] { return Exists(ready); })) << "the writer did not write";
      const std::string driver = ShOut("pgrep -P " + std::to_string(m.pid) + " -x jxfat");
      ASSERT_FALSE(driver.empty()) << m.errors;
      ASSERT_EQ(kill(std::stoi(driver), SIGKILL), 0);
      EXPECT_TRUE(m.WaitError("driver jxfat was killed by signal 9")) << m.errors;
      kill(writing.pid, SIGKILL);
      EXPECT_EQ(m.Stop(), 0) << m.errors;
    }
    {
      Mount m;
      ASSERT_TRUE(user.Start(m, {image, "--letter", "U"})) << m.errors;
      EXPECT_TRUE(m.WaitError("was not cleanly unmounted")) << m.errors;
      EXPECT_EQ(user.Out("cat " + Q(m.folder + "/kept.txt")), "kept\n");
      EXPECT_EQ(user.Run("cmp " + Q(m.folder + "/sub/before.bin") + " " + Q(data)), 0);
      ASSERT_EQ(user.Run("cd " + Q(m.folder) + " && for n in 1 2 3; do cp " + Q(data) + " after$n.bin; done"), 0);
      EXPECT_EQ(m.Stop(), 0) << m.errors;
    }
    const std::string part = PartitionOf(image);
    const std::string checked = ShOut("fsck.fat -n " + Q(part));
    // Left dirty for fsck; nothing wrong with any file but the one being written.
    EXPECT_NE(checked.find("Dirty bit is set"), std::string::npos) << checked;
    for (const char* damage : {"share clusters", "KEPT.TXT", "BEFORE.BIN", "AFTER", "free cluster", "SUB"})
      EXPECT_EQ(checked.find(damage), std::string::npos) << damage << "\n" << checked;
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    EXPECT_EQ(ShOut(mtools + "mtype -i " + Q(part) + " ::/kept.txt"), "kept\n");
    for (const std::string name : {"sub/before.bin", "after1.bin", "after2.bin", "after3.bin"})
      EXPECT_EQ(Sh(mtools + "mtype -i " + Q(part) + " ::/" + name + " | cmp - " + Q(data)), 0) << name;
    unlink(part.c_str());
    unlink(image.c_str());
  }
}

// A file is in the image once the program that wrote it has closed it: jxmount killed (kill -9)
// a moment after cp keeps it, and its chain and entry are sound for fsck.fat. A host disk that
// fills under a growing VHD fails cp and mv at the close, and mv keeps its source; nothing is
// told as written that is not.
TEST_F(JxMountAsUser, AFileClosedOnAFatDriveIsInTheImage) {
  const std::string data = work + "/data.bin";
  ASSERT_EQ(Sh("head -c 3000000 /dev/urandom > " + Q(data) + " && chmod 644 " + Q(data)), 0);
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  {
    SCOPED_TRACE("kill -9");
    const std::string image = MakeImage("killed", "c", "mkfs.vfat -F 32 PART", "vpc");
    {
      Mount m;
      ASSERT_TRUE(user.Start(m, {image, "--letter", "U"})) << m.errors;
      ASSERT_TRUE(DriverMounted(m.folder));
      const std::string driver = ShOut("pgrep -P " + std::to_string(m.pid) + " -x jxfat");
      ASSERT_FALSE(driver.empty()) << m.errors;
      ASSERT_EQ(user.Run("cp " + Q(data) + " " + Q(m.folder + "/copied.bin")), 0);
      m.Kill();
      kill(std::stoi(driver), SIGKILL);
      umount2(m.folder.c_str(), MNT_DETACH);
      umount2(m.raw.substr(0, m.raw.rfind('/')).c_str(), MNT_DETACH);
    }
    const std::string part = PartitionOf(image);
    const std::string checked = ShOut("fsck.fat -n " + Q(part) + " 2>&1");
    EXPECT_EQ(checked.find("COPIED"), std::string::npos) << checked;
    EXPECT_EQ(checked.find("free cluster"), std::string::npos) << checked;
    EXPECT_EQ(Sh(mtools + "mtype -i " + Q(part) + " ::/copied.bin | cmp - " + Q(data)), 0);
    unlink(part.c_str());
    unlink(image.c_str());
  }
  if (geteuid() != 0) return;  // a small host disk of its own needs root to mount
  SCOPED_TRACE("full host disk");
  const std::string small = work + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(Sh("mount -t tmpfs -o size=6M,mode=0777 tmpfs " + Q(small)), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // The VHD holds the volume's first clusters only: the copies must grow it past the disk's end.
  const std::string made = MakeImage("growing", "c", "mkfs.vfat -F 32 PART", "vpc"), image = small + "/growing.vhd";
  ASSERT_EQ(Sh("cp --sparse=always " + Q(made) + " " + Q(image) + " && chmod 666 " + Q(image)), 0);
  unlink(made.c_str());
  const std::string moved = work + "/moved.bin";
  ASSERT_EQ(Sh("cp " + Q(data) + " " + Q(moved) + " && chmod 666 " + Q(moved)), 0);
  std::vector<std::string> copied;
  {
    Mount m;
    ASSERT_TRUE(user.Start(m, {image, "--letter", "V"})) << m.errors;
    ASSERT_TRUE(DriverMounted(m.folder));
    const std::string said = work + "/said.txt";
    // Each program's own word on it: its exit status and its message.
    for (const std::string name : {"a", "b", "c"})
      if (user.Run("cp " + Q(data) + " " + Q(m.folder + "/" + name + ".bin") + " 2>>" + Q(said)) == 0) copied.push_back(name);
    const int mv = user.Run("mv " + Q(moved) + " " + Q(m.folder + "/moved.bin") + " 2>>" + Q(said));
    const std::string told = jxtest::ReadFile(said);
    EXPECT_LT(copied.size(), 3u) << told;
    EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
    EXPECT_NE(mv, 0) << told;
    EXPECT_EQ(Sh("cmp " + Q(moved) + " " + Q(data)), 0) << "mv lost its source";
    EXPECT_EQ(m.Stop(), 0) << m.errors;
  }
  // What cp said it wrote is in the image.
  const std::string out = work + "/growing.vhd";
  ASSERT_EQ(Sh("cp " + Q(image) + " " + Q(out)), 0);
  const std::string part = PartitionOf(out);
  for (const std::string& name : copied)
    EXPECT_EQ(Sh(mtools + "mtype -i " + Q(part) + " ::/" + name + ".bin | cmp - " + Q(data)), 0) << name;
  unlink(part.c_str());
  unlink(out.c_str());
}

// RAM disks come formatted: their files show at the drive folder at once and are in the raw file
// (read by mtools, or ntfs-3g's ntfscat, from a copy; a mounted volume is not one to check).
TEST_F(JxMountAsUser, RamDisksShowTheirFilesAndWriteThrough) {
  struct Row {
    const char* label;
    const char* volume;
    const char* cat;     // prints a file of a copy of the raw file (RAW, NAME)
    const char* unread;  // what a user who is not root is told, when only root sees the files
  } rows[] = {
      {"FAT32", "64M:fat32", "MTOOLS_SKIP_CHECK=1 mtype -i RAW ::/NAME", nullptr},
      {"NTFS", "512M:ntfs", "ntfscat RAW /NAME", "no driver here reads its NTFS volume (ntfs-3g runs only as root)"},
  };
  User root(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.unread) {
      ExpectToldNoFiles(user, {"--ramdisk", row.volume, "--letter", "R"}, row.unread);
      if (geteuid() != 0) continue;
    }
    const User& who = row.unread ? root : user;
    const std::string copy = work + "/b.copy", raw = work + "/ram.raw";
    Mount m;
    ASSERT_TRUE(who.Start(m, {"--ramdisk", row.volume, "--letter", "R"}));
    EXPECT_TRUE(DriverMounted(m.folder));
    WriteThroughTheDrive(who, m, copy);
    ASSERT_EQ(who.Run("cp --sparse=always " + Q(m.raw) + " " + Q(raw)), 0);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.errors.find("shows no files"), std::string::npos) << m.errors;
    EXPECT_FALSE(Exists(m.folder));
    auto with = [&](std::string command, const std::string& name) {
      command.replace(command.find("RAW"), 3, Q(raw));
      command.replace(command.find("NAME"), 4, name);
      return command;
    };
    EXPECT_EQ(ShOut(with(row.cat, "a.txt")), "alpha\n");
    EXPECT_EQ(Sh(with(row.cat, "sub/b.bin") + " | cmp - " + Q(copy)), 0);
    unlink(raw.c_str());
  }
}

// A file saved over another on a FAT drive keeps only the new bytes, as `echo >` and `cp` write
// them (open with O_TRUNC): its size is the new one, also in the image after the unmount and in
// a new mount, and fsck.fat finds the volume sound.
TEST_F(JxMountAsUser, AFileSavedOverAnotherOnAFatDriveKeepsOnlyTheNewBytes) {
  const std::string qvt = work + "/over.qvt", small = work + "/small.txt", raw = work + "/over.raw";
  ASSERT_EQ(user.Run(Q(jxtest::DistDir() + "/tools/jxmount") + " --create-qvt " + Q(qvt) + " 64M:fat32"), 0);
  ASSERT_TRUE(jxtest::WriteFile(small, "five\n") && chmod(small.c_str(), 0644) == 0);
  struct Row {
    const char* label;
    std::vector<std::string> args;
  } rows[] = {
      {"FAT32 QVT image", {qvt, "--letter", "Q"}},
      {"FAT32 RAM disk", {"--ramdisk", "64M:fat32", "--letter", "R"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Mount m;
    ASSERT_TRUE(user.Start(m, row.args)) << m.errors;
    ASSERT_TRUE(DriverMounted(m.folder));
    ASSERT_EQ(user.Run("cd " + Q(m.folder) + " && head -c 100000 /dev/urandom > notes.txt && echo hi > notes.txt && "
                       "head -c 200000 /dev/urandom > old.txt && cp " + Q(small) + " old.txt"),
              0);
    EXPECT_EQ(user.Out("cd " + Q(m.folder) + " && stat -c '%n %s' notes.txt old.txt && cat notes.txt old.txt | head -c 24"),
              "notes.txt 3\nold.txt 5\nhi\nfive\n");
    // A RAM disk's volume as its raw file holds it: the sizes in the entries are the new ones.
    if (row.args[0] != qvt) {
      ASSERT_EQ(user.Run("sync && cp --sparse=always " + Q(m.raw) + " " + Q(raw)), 0);
      for (const char* file : {"notes.txt", "old.txt"})
        EXPECT_EQ(ShOut("MTOOLS_SKIP_CHECK=1 mtype -i " + Q(raw) + " ::/" + file), file[0] == 'n' ? "hi\n" : "five\n");
      unlink(raw.c_str());
    }
    EXPECT_EQ(m.Stop(), 0) << m.errors;
  }
  // The image mounted again, and checked.
  Mount m;
  ASSERT_TRUE(user.Start(m, {qvt, "--letter", "Q"})) << m.errors;
  EXPECT_EQ(user.Out("cd " + Q(m.folder) + " && stat -c '%n %s' notes.txt old.txt && cat notes.txt old.txt | head -c 24"),
            "notes.txt 3\nold.txt 5\nhi\nfive\n");
  ASSERT_EQ(user.Run("sync && cp --sparse=always " + Q(m.raw) + " " + Q(raw)), 0);
  int status = 0;
  const std::string checked = ShOut("fsck.fat -n " + Q(raw) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_EQ(m.Stop(), 0) << m.errors;
}

// A volume that no driver here reads says so in one line naming its raw device file, and its
// drive folder takes no files (they would land in the host folder beneath it).
TEST_F(JxMountAsUser, AVolumeNoDriverReadsIsSaidSoAndTakesNoFiles) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    const char* why;
  } rows[] = {
      {"unformatted RAM disk", {"--ramdisk", "64M:none", "--letter", "R"}, "the volume is not formatted"},
      {"unknown bytes", {"RANDOM", "--letter", "R"}, "no driver here reads its volume"},
  };
  const std::string image = work + "/random.vhd";
  ASSERT_TRUE(vdisk::MakeRawDisk(work + "/random.raw", 16ull << 20, "label: dos\nstart=2048, type=7\n"));
  ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Q(work + "/random.raw") + " bs=1M seek=1 count=15 conv=notrunc status=none"),
            0);
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + Q(work + "/random.raw") + " " + Q(image)), 0);
  ASSERT_TRUE(user.Give(image));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> args = row.args;
    if (args[0] == "RANDOM") args[0] = image;
    Mount m;
    ASSERT_TRUE(user.Start(m, args));
    const std::string line = "jxmount: R: shows no files: " + std::string(row.why) + "; its raw device file is " + m.raw;
    EXPECT_TRUE(m.WaitError(line)) << m.errors;
    EXPECT_FALSE(DriverMounted(m.folder));
    EXPECT_EQ(user.Out("ls -A " + Q(m.folder)), "disk.img\n");
    EXPECT_NE(user.Run("echo x > " + Q(m.folder + "/saved.txt")), 0);
    EXPECT_EQ(user.Run("test -e " + Q(m.folder + "/saved.txt")), 1);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_FALSE(Exists(m.folder));
  }
}

// exFAT: exfat-fuse needs a block device and other users' access, which only root is granted, so
// a user who is not root is told so; root sees the files through it over a loop device.
TEST_F(JxMountAsUser, ExfatInAQvtImage) {
  const std::string qvt = work + "/x.qvt", copy = work + "/b.copy", raw = work + "/x.raw";
  ASSERT_EQ(user.Run(Q(jxtest::DistDir() + "/tools/jxmount") + " --create-qvt " + Q(qvt) + " 64M:none"), 0);
  {
    Mount m;
    ASSERT_TRUE(user.Start(m, {qvt, "--letter", "X"}));
    ASSERT_EQ(user.Run("mkfs.exfat " + Q(m.raw)), 0);
    EXPECT_EQ(m.Stop(), 0);
  }
  ExpectToldNoFiles(user, {qvt, "--letter", "X"},
                    "no driver here reads its EXFAT volume (exfat-fuse runs only as root with loop devices)");
  if (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK) != 0) return;
  {
    Mount m;
    ASSERT_TRUE(m.Start({qvt, "--letter", "X"}));
    EXPECT_TRUE(DriverMounted(m.folder));
    ASSERT_EQ(Sh(WriteFiles(m.folder, copy)), 0);
    EXPECT_EQ(jxtest::ReadFile(m.folder + "/a.txt"), "alpha\n");
    EXPECT_EQ(Sh("cmp " + Q(m.folder + "/sub/b.bin") + " " + Q(copy)), 0);
    EXPECT_EQ(m.Stop(), 0);
  }
  {
    // Mounted by the user, nothing reads the volume: its raw file is what the driver left.
    Mount m;
    ASSERT_TRUE(user.Start(m, {qvt, "--letter", "X"}));
    ASSERT_EQ(user.Run("cp " + Q(m.raw) + " " + Q(raw)), 0);
    EXPECT_EQ(m.Stop(), 0);
  }
  int status = 0;
  const std::string checked = ShOut("fsck.exfat -n " + Q(raw), &status);
  EXPECT_EQ(status, 0) << checked;
}

// An ISO as a user whose home folder does not exist: its FUSE driver needs none. The driver is
// watched as any part of the drive: when it ends, the drive says so in one line and its folder
// holds the raw file again, never a folder that answers "not connected".
TEST_F(JxMountAsUser, OpticalDriveNeedsNoHomeAndSaysWhenItsDriverEnds) {
  User homeless(false, true);
  ASSERT_TRUE(homeless.ok());
  const std::string at = homeless.Work(), iso = at + "/disc.iso";
  ASSERT_EQ(Sh("cd " + Q(at) + " && mkdir -p tree && echo alpha > tree/a.txt && xorriso -as mkisofs -quiet -J -R -o " +
               Q(iso) + " tree"),
            0);
  ASSERT_TRUE(homeless.Give(iso));
  Mount m;
  ASSERT_TRUE(homeless.Start(m, {iso, "--letter", "I"})) << m.errors;
  EXPECT_TRUE(DriverMounted(m.folder));
  EXPECT_EQ(homeless.Out("cat " + Q(m.folder + "/a.txt")), "alpha\n");
  const std::string driver = vdisk::ShOut("pgrep -P " + std::to_string(m.pid) + " -x jxdisc");
  ASSERT_FALSE(driver.empty()) << m.errors;
  ASSERT_EQ(kill(std::stoi(driver), SIGKILL), 0);
  EXPECT_TRUE(m.WaitError("jxmount: I: shows no files: its ISO9660 driver jxdisc was killed by signal 9; its raw device file is " +
                          m.raw))
      << m.errors;
  EXPECT_FALSE(DriverMounted(m.folder));
  EXPECT_EQ(homeless.Out("ls -A " + Q(m.folder)), "cdrom.iso\n");
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_FALSE(Exists(m.folder));
}

// An image the user may not write: its drive keeps the changes in memory only, and jxmount says
// so at the mount and says at the unmount that they are lost; the image stays as it was. The
// read-only attribute holds for root as well.
TEST_F(JxMountAsUser, AnImageNobodyMayWriteSaysItsChangesAreLost) {
  const std::string image = MakeImage("locked", "c", "mkfs.vfat -F 32 PART", "vpc");
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  const std::string before = vdisk::ShOut("sha256sum < " + Q(image));
  User root(true);
  for (const User* who : {&user, &root}) {
    SCOPED_TRACE(who == &user ? "user" : "self");
    Mount m;
    ASSERT_TRUE(who->Start(m, {image, "--letter", "U"})) << m.errors;
    EXPECT_TRUE(m.WaitError("jxmount: U: " + image + " cannot be written: changes are kept in memory only and lost at unmount"))
        << m.errors;
    EXPECT_EQ(who->Run("echo alpha > " + Q(m.folder + "/a.txt") + " && sync"), 0);
    EXPECT_EQ(who->Out("cat " + Q(m.folder + "/a.txt")), "alpha\n");
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_TRUE(m.WaitError("jxmount: U: the changes are lost: " + image + " cannot be written")) << m.errors;
  }
  EXPECT_EQ(vdisk::ShOut("sha256sum < " + Q(image)), before);
}

// An image the user may not write, which nobody changes: the file-system driver the user runs
// (fuse2fs for ext, jxfat for FAT) writes nothing that counts as a change by mounting, reading
// and unmounting it, so nothing is said lost; a change still is.
TEST_F(JxMountAsUser, AnUnchangedImageNobodyMayWriteLosesNothing) {
  ASSERT_EQ(Sh("mkdir -p " + Q(work + "/files") + " && echo hello > " + Q(work + "/files/hello.txt")), 0);
  struct Row {
    const char* name;
    const char* type;
    std::string mkfs;
    bool change;
  } rows[] = {
      {"ext", "83", "mke2fs -q -t ext2 -d " + Q(work + "/files") + " PART", false},
      {"stalefat", "c",
       "mkfs.vfat -F 32 PART >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i PART " + Q(work + "/files/hello.txt") +
           " ::/ && printf '\\377\\377\\377\\377' | dd of=PART bs=1 seek=1000 conv=notrunc status=none",
       false},
      {"extchanged", "83", "mke2fs -q -t ext2 -d " + Q(work + "/files") + " PART", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = MakeImage(row.name, row.type, row.mkfs, "vpc");
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    const std::string before = vdisk::ShOut("sha256sum < " + Q(image));
    Mount m;
    ASSERT_TRUE(user.Start(m, {image, "--letter", "U"})) << m.errors;
    EXPECT_TRUE(m.WaitError("changes are kept in memory only")) << m.errors;
    EXPECT_EQ(user.Out("ls " + Q(m.folder) + " >/dev/null && cat " + Q(m.folder + "/hello.txt")), "hello\n");
    if (row.change) EXPECT_EQ(user.Run("echo changed > " + Q(m.folder + "/new.txt") + " && sync"), 0);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.WaitError("the changes are lost"), row.change) << m.errors;
    EXPECT_EQ(vdisk::ShOut("sha256sum < " + Q(image)), before);
  }
}

// The command that writes a UDF image IMG of TREE with the tests' writer (no Debian tool fills a
// UDF volume, and this kernel may have no udf driver to fill one through).
std::string UdfImage(const std::string& options) {
  return "python3 " + Q(JX_UDF_IMAGE) + " " + options + " TREE IMG";
}

// The tree every disc of the tests is made from: names only long names keep, a folder deeper than
// plain ISO 9660 allows, a link, a mode of its own and a file zisofs packs well.
std::string MakeDiscTree(const std::string& at) {
  const std::string tree = at + "/tree";
  EXPECT_EQ(Sh("mkdir -p " + Q(tree + "/sub") + " " + Q(tree + "/d1/d2/d3/d4/d5/d6/d7/d8/d9") + " && cd " + Q(tree) +
               " && echo alpha > 'a long name.txt' && echo beta > 'sub/Mixed Case \xC3\xA4.txt' && head -c 300000 "
               "/dev/urandom > sub/b.bin && chmod 604 sub/b.bin && echo deep > d1/d2/d3/d4/d5/d6/d7/d8/d9/deep.txt && "
               "ln -s '../a long name.txt' sub/link && seq 1 100000 > zz.txt"),
            0);
  return tree;
}

// Each kind of disc shows, through its drive, the files its makers meant, by the names an outside
// reader finds: UDF where the disc has it (a bridge disc's ISO 9660 side holds 8.3 names only),
// else Rock Ridge, Joliet or the plain names. Files read back whole and equal, as the user and
// as root.
TEST_F(JxMountAsUser, DiscsShowTheirFilesByTheirOwnNames) {
  const std::string tree = MakeDiscTree(work);
  struct Row {
    const char* label;
    std::string make;     // IMG is the image made of TREE
    // "tree": the files made; "bsdtar": what bsdtar extracts (its plain names in lower case, as
    // Linux shows them); "empty"
    std::string against;
    const char* diffOptions;
  } rows[] = {
      {"UDF bridge", "genisoimage -quiet -udf -R -o IMG TREE", "tree", "--exclude=link"},
      {"UDF 1.02 only", "truncate -s 8M IMG && mkudffs --media-type=cd --udfrev=0x0102 IMG", "empty", ""},
      {"UDF 2.01 only", "truncate -s 8M IMG && mkudffs --media-type=dvd --udfrev=0x0201 IMG", "empty", ""},
      {"UDF 2.01 sparable", "truncate -s 8M IMG && mkudffs --media-type=cdrw --udfrev=0x0201 IMG", "empty", ""},
      {"UDF 4 KiB blocks", "truncate -s 8M IMG && mkudffs --media-type=hd --blocksize=4096 IMG", "empty", ""},
      {"UDF 2.01 write-once", "truncate -s 8M IMG && mkudffs --media-type=cdr --udfrev=0x0201 IMG", "empty", ""},
      {"UDF 2.50 BD-R", "truncate -s 8M IMG && mkudffs --media-type=bdr --udfrev=0x0250 IMG", "empty", ""},
      {"UDF 2.60 BD-R", "truncate -s 8M IMG && mkudffs --media-type=bdr --udfrev=0x0260 IMG", "empty", ""},
      {"UDF 1.50 write-once written", UdfImage("--rev 0x0150 --vat"), "tree", ""},
      {"UDF 2.01 write-once written", UdfImage("--rev 0x0201 --vat"), "tree", ""},
      {"UDF 1.02 written", UdfImage("--rev 0x0102"), "tree", ""},
      {"UDF 2.01 written, 512-byte blocks", UdfImage("--rev 0x0201 --block 512"), "tree", ""},
      {"UDF 2.50 written", UdfImage("--rev 0x0250"), "tree", ""},
      {"UDF 2.60 written", UdfImage("--rev 0x0260"), "tree", ""},
      {"Rock Ridge and Joliet", "xorriso -as mkisofs -quiet -R -J -o IMG TREE", "bsdtar", ""},
      {"Rock Ridge relocated", "genisoimage -quiet -R -o IMG TREE", "bsdtar", ""},
      {"Joliet", "genisoimage -quiet -J -o IMG TREE", "bsdtar", ""},
      {"plain", "genisoimage -quiet -o IMG TREE", "bsdtar, lower case", ""},
      {"zisofs", "xorriso -outdev IMG -zisofs default -map TREE / -set_filter_r --zisofs / -- -commit", "bsdtar", ""},
      // A ZF entry with a block size zisofs does not have and a size near 4 GiB: the file is its
      // stored bytes, as bsdtar reads it.
      {"zisofs entry that is none",
       "xorriso -outdev IMG -zisofs default -map TREE / -set_filter_r --zisofs / -- -commit && python3 -c \"import sys, "
       "struct; d = bytearray(open(sys.argv[1], 'rb').read()); i = d.find(b'ZF\\x10\\x01pz'); assert i > 0; d[i + 7] = 12; "
       "d[i + 8:i + 16] = struct.pack('<I', 4294966265) + struct.pack('>I', 4294966265); "
       "open(sys.argv[1], 'wb').write(d)\" IMG",
       "bsdtar", ""},
  };
  User root(true);
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string image = work + "/disc" + std::to_string(++made) + ".iso", extracted = image + ".x";
    std::string make = row.make;
    for (size_t at; (at = make.find("IMG")) != std::string::npos;) make.replace(at, 3, Q(image));
    for (size_t at; (at = make.find("TREE")) != std::string::npos;) make.replace(at, 4, Q(tree));
    ASSERT_EQ(Sh("(" + make + ") >/dev/null 2>&1"), 0) << make;
    ASSERT_TRUE(user.Give(image));
    const std::string want = row.against == "tree" ? tree : extracted;
    if (row.against.rfind("bsdtar", 0) == 0)
      ASSERT_EQ(Sh("mkdir " + Q(extracted) + " && bsdtar -xf " + Q(image) + " -C " + Q(extracted)), 0);
    if (row.against == "bsdtar, lower case")
      ASSERT_EQ(Sh("cd " + Q(extracted) + " && find . -depth -mindepth 1 | while read -r p; do mv \"$p\" "
                   "\"$(dirname \"$p\")/$(basename \"$p\" | tr A-Z a-z)\"; done"),
                0);
    if (row.against == "empty") ASSERT_EQ(Sh("mkdir " + Q(extracted)), 0);
    if (want == extracted) Sh("chmod -R a+rX " + Q(extracted));
    for (const User* who : {&user, &root}) {
      SCOPED_TRACE(who == &user ? "user" : "self");
      Mount m;
      ASSERT_TRUE(who->Start(m, {image, "--letter", "D"})) << m.errors;
      EXPECT_TRUE(DriverMounted(m.folder)) << m.errors;
      const std::string diff = who->Out("diff -r --no-dereference " + std::string(row.diffOptions) + " " + Q(want) + " " +
                                        Q(m.folder) + " 2>&1");
      EXPECT_EQ(diff, "");
      if (std::string(row.label).find("Rock") != std::string::npos ||
          std::string(row.label).find("written") != std::string::npos) {
        EXPECT_EQ(who->Out("stat -c %a " + Q(m.folder + "/sub/b.bin")), "604\n");
        EXPECT_EQ(who->Out("readlink " + Q(m.folder + "/sub/link")), "../a long name.txt\n");
      }
      EXPECT_EQ(m.Stop(), 0);
      EXPECT_EQ(m.errors.find("shows no files"), std::string::npos) << m.errors;
    }
  }
  // A write-once disc whose virtual allocation table (its last block written) is lost: said so.
  const std::string vat = work + "/vat.iso";
  const std::string lose = "import sys\np = sys.argv[1]\nd = bytearray(open(p, \"rb\").read())\n"
                           "last = max(i for i in range(0, len(d), 2048) if any(d[i:i + 2048]))\n"
                           "d[last:last + 2048] = bytes(2048)\nopen(p, \"wb\").write(d)\n";
  ASSERT_EQ(Sh("truncate -s 8M " + Q(vat) + " && mkudffs --media-type=cdr --udfrev=0x0201 " + Q(vat) +
               " >/dev/null && python3 -c " + Q(lose) + " " + Q(vat)),
            0);
  ASSERT_TRUE(user.Give(vat));
  ExpectToldNoFiles(user, {vat, "--letter", "D"}, "no driver here reads its UDF volume (jxdisc could not mount it)");
}

// A disc's times are the recorded local times less their recorded offset from GMT: a disc made
// in Tokyo shows the moment its files were changed, not nine hours later.
TEST_F(JxMountAsUser, DiscTimesKeepTheirZone) {
  const std::string tree = work + "/zone", image = work + "/zone.iso";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && echo t > " + Q(tree + "/t.txt") + " && touch -d '2020-01-02 03:04:05 UTC' " +
               Q(tree + "/t.txt")),
            0);
  for (const char* maker : {"genisoimage -quiet -o", "genisoimage -quiet -R -J -o"}) {
    SCOPED_TRACE(maker);
    ASSERT_EQ(Sh("rm -f " + Q(image) + " && TZ=Asia/Tokyo " + maker + " " + Q(image) + " " + Q(tree)), 0);
    ASSERT_TRUE(user.Give(image));
    // The image holds the local time with its offset, as outside readers show it.
    EXPECT_NE(ShOut("TZ=UTC isoinfo -l -i " + Q(image)).find("Jan  2 2020"), std::string::npos);
    Mount m;
    ASSERT_TRUE(user.Start(m, {image, "--letter", "D"})) << m.errors;
    const std::string name = "/t.txt";
    EXPECT_EQ(user.Out("TZ=UTC date -r " + Q(m.folder + name) + " '+%F %T'"), "2020-01-02 03:04:05\n");
    EXPECT_EQ(m.Stop(), 0);
  }
}

// A disc of huge.bin (4400 MiB of zeros, then "the end\n") and small.txt shows both whole
// through its drive: the bytes past 4 GiB are read where they lie.
void ExpectHugeFileWhole(const User& user, const std::string& image, uint64_t size) {
  Mount m;
  ASSERT_TRUE(user.Start(m, {image, "--letter", "D"})) << m.errors;
  EXPECT_EQ(user.Out("ls " + Q(m.folder)), "huge.bin\nsmall.txt\n");
  EXPECT_EQ(user.Out("stat -c %s " + Q(m.folder + "/huge.bin")), std::to_string(size) + "\n");
  EXPECT_EQ(user.Out("tail -c 8 " + Q(m.folder + "/huge.bin")), "the end\n");
  EXPECT_EQ(user.Out("dd if=" + Q(m.folder + "/huge.bin") + " bs=1M skip=4100 count=1 status=none | tr -d '\\0' | wc -c"),
            "0\n");
  EXPECT_EQ(user.Out("cat " + Q(m.folder + "/small.txt")), "small\n");
  EXPECT_EQ(m.Stop(), 0);
}

// A UDF disc shows what its files recorded, as the system's own UDF driver does: each modification
// time (recorded as local time with its own offset from UTC), each mode (set-group-ID too),
// symbolic links (relative and absolute) and hard links as one file named twice. Every revision
// the writer knows, entries in the metadata partition from 2.50 on, a write-once disc's virtual
// partition; large folders whose records need blocks of their own. Times of the east and of the
// west. As the user and as root.
TEST_F(JxMountAsUser, UdfDiscsShowTimesModesAndLinks) {
  const std::string tree = work + "/udftree";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/sub") + " " + Q(tree + "/many") + " && cd " + Q(tree) +
               " && echo alpha > 'a long name.txt' && echo beta > 'sub/Mixed Case \xC3\xA4 \xE6\x97\xA5.txt' && "
               "head -c 300000 /dev/urandom > sub/b.bin && chmod 604 sub/b.bin && echo run > tool && chmod 755 tool && "
               "echo shared > shared.txt && chmod 2755 shared.txt && ln shared.txt sub/again.txt && "
               "ln -s '../a long name.txt' sub/link && ln -s /etc/hostname absolute && "
               "for i in $(seq 1 120); do echo $i > many/file-$i.txt; done && "
               "find . -depth -exec touch -h -d '2021-06-07 08:09:10.123456 UTC' {} + && "
               "touch -d '2020-01-02 03:04:05.5 UTC' 'a long name.txt' && touch -h -d '1999-12-31 23:59:58 UTC' sub/link"),
            0);
  // What a reader shows of each file: mode, modification time (to the microsecond), link target.
  const std::string listing = " && TZ=UTC find . -printf '%P %m %T+ %n %l\\n' | sort";
  const std::string want = ShOut("cd " + Q(tree) + listing);
  ASSERT_NE(want.find("a long name.txt 644 2020-01-02+03:04:05.5000000000 1"), std::string::npos) << want;
  struct Row {
    const char* options;
  } rows[] = {{"--rev 0x0102 --zone 540"}, {"--rev 0x0201 --zone -300"}, {"--rev 0x0250 --zone 540"},
              {"--rev 0x0260 --zone 60 --block 512"}, {"--rev 0x0201 --zone 540 --vat"}};
  User root(true);
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    const std::string image = work + "/udf" + std::to_string(++made) + ".img";
    ASSERT_EQ(Sh("python3 " + Q(JX_UDF_IMAGE) + " " + row.options + " " + Q(tree) + " " + Q(image) + " >/dev/null"), 0);
    ASSERT_TRUE(user.Give(image));
    for (const User* who : {&user, &root}) {
      SCOPED_TRACE(who == &user ? "user" : "self");
      Mount m;
      ASSERT_TRUE(who->Start(m, {image, "--letter", "D"})) << m.errors;
      EXPECT_TRUE(DriverMounted(m.folder)) << m.errors;
      EXPECT_EQ(who->Out("cd " + Q(m.folder) + listing), want);
      EXPECT_EQ(who->Out("diff -r --no-dereference " + Q(tree) + " " + Q(m.folder) + " 2>&1"), "");
      // One file under two names: the same number, two links.
      const std::string once = who->Out("stat -c '%i %h' " + Q(m.folder + "/shared.txt"));
      EXPECT_EQ(who->Out("stat -c '%i %h' " + Q(m.folder + "/sub/again.txt")), once);
      EXPECT_EQ(once.substr(once.find(' ')), " 2\n");
      EXPECT_EQ(who->Out("readlink " + Q(m.folder + "/absolute")), "/etc/hostname\n");
      EXPECT_EQ(m.Stop(), 0);
    }
  }
}

// A UDF file over 4 GiB (several extents, its bytes past 4 GiB of the image) reads whole, in a
// UDF 2.50 image whose entries are in the metadata partition. The image is sparse where the
// disk allows; an outside reader (7z) sees the same size.
TEST_F(JxMountAsUser, UdfFilesOver4GiBReadWhole) {
  const std::string tree = work + "/udfbig", image = work + "/udfbig.img";
  const std::string roomy = ShOut("df --output=avail -B1G " + Q(work) + " | tail -1");
  if (roomy.empty() || std::stoll(roomy) < 12) GTEST_SKIP() << "too little room for a 4.3 GiB image";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && truncate -s 4400M " + Q(tree + "/huge.bin") + " && echo 'the end' >> " +
               Q(tree + "/huge.bin") + " && echo small > " + Q(tree + "/small.txt") + " && python3 " + Q(JX_UDF_IMAGE) +
               " --rev 0x0250 " + Q(tree) + " " + Q(image) + " >/dev/null"),
            0);
  ASSERT_TRUE(user.Give(image));
  const uint64_t size = (4400ull << 20) + 8;
  EXPECT_NE(ShOut("7z l " + Q(image) + " 2>&1").find(std::to_string(size)), std::string::npos);
  ExpectHugeFileWhole(user, image, size);
  unlink(image.c_str());
  unlink((tree + "/huge.bin").c_str());
}

// Damage in a UDF image fails what it hits and nothing else: a file's entry whose CRC no longer
// holds, a folder's entry, an image cut before a file's bytes; a damaged metadata file is read
// from its mirror, so nothing fails. The drive stays up and every other file reads.
TEST_F(JxMountAsUser, ADamagedUdfDiscFailsOnlyWhatIsDamaged) {
  const std::string tree = work + "/udfdamaged";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree + "/folder") + " && cd " + Q(tree) + " && seq 1 100000 > bad.txt && seq 2 100000 > "
               "good.txt && echo small > small.txt && echo inside > folder/inside.txt && seq 3 50000 > zz-last.txt"),
            0);
  struct Row {
    const char* label;
    const char* what;  // the line of the writer's map whose offset the damage is at: "entry bad.txt", "metadata"
    const char* damage;  // a python3 statement on d (the image) at `at`
    const char* failing;  // what no longer reads ("" for nothing)
  } rows[] = {
      {"a file's entry", "entry bad.txt", "d[at + 40] ^= 0xff", "bad.txt"},
      {"a folder's entry", "entry folder", "d[at + 40] ^= 0xff", "folder/inside.txt"},
      {"image cut before the last file's bytes", "data zz-last.txt", "del d[at:]", "zz-last.txt"},
      {"the metadata file (its mirror stands in)", "metadata", "d[at + 40] ^= 0xff", ""},
  };
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string image = work + "/udfdamaged" + std::to_string(++made) + ".img";
    const std::string map = ShOut("python3 " + Q(JX_UDF_IMAGE) + " --rev 0x0250 " + Q(tree) + " " + Q(image));
    std::string at;
    std::istringstream lines(map);
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' '), second = line.find(' ', space + 1);
      const std::string kind = line.substr(0, space);
      const std::string name = second == std::string::npos ? "" : line.substr(second + 1);
      if ((name.empty() ? kind : kind + " " + name) == row.what) at = line.substr(space + 1, second - space - 1);
    }
    ASSERT_FALSE(at.empty()) << map;
    const std::string program = "import sys\np = sys.argv[1]\nd = bytearray(open(p, \"rb\").read())\nat = " + at + "\n" +
                                row.damage + "\nopen(p, \"wb\").write(d)\n";
    ASSERT_EQ(Sh("python3 -c " + Q(program) + " " + Q(image)), 0);
    ASSERT_TRUE(user.Give(image));
    Mount m;
    ASSERT_TRUE(user.Start(m, {image, "--letter", "D"})) << m.errors;
    EXPECT_TRUE(DriverMounted(m.folder)) << m.errors;
    if (*row.failing) EXPECT_NE(user.Run("cat " + Q(m.folder + "/" + row.failing) + " >/dev/null 2>&1"), 0);
    for (const char* name : {"good.txt", "small.txt", "bad.txt", "zz-last.txt", "folder/inside.txt"}) {
      if (name == std::string(row.failing)) continue;
      EXPECT_EQ(user.Run("cmp " + Q(m.folder + "/" + name) + " " + Q(tree + "/" + name)), 0) << name;
    }
    // The damaged file is still listed: the damage is said where it is.
    EXPECT_NE(user.Out("ls " + Q(m.folder)).find("bad.txt"), std::string::npos);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.errors.find("shows no files"), std::string::npos) << m.errors;
  }
}

// Damage in an image fails the file it hits and nothing else: a zisofs header whose table runs
// past the file, a block pointer past the file, an image cut short before its last file. The
// drive stays up and every other file reads.
TEST_F(JxMountAsUser, ADamagedDiscFailsOnlyTheDamagedFile) {
  const std::string tree = work + "/damaged";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && cd " + Q(tree) + " && seq 1 100000 > bad.txt && seq 2 100000 > good.txt && "
               "echo small > small.txt"),
            0);
  struct Row {
    const char* label;
    const char* damage;  // a python3 program given the image path and the bad file's first byte
    const char* bad;
  } rows[] = {
      {"zisofs table past the file", "d[at + 12] = 0xff", "bad.txt"},
      {"zisofs block pointer past the file", "d[at + 16 + 4 : at + 16 + 8] = (1 << 30).to_bytes(4, \"little\")", "bad.txt"},
      {"image cut before the last file", "del d[at:]", "zz-last.txt"},
  };
  ASSERT_EQ(Sh("seq 3 50000 > " + Q(tree + "/zz-last.txt")), 0);
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string image = work + "/damaged" + std::to_string(++made) + ".iso";
    ASSERT_EQ(Sh("xorriso -outdev " + Q(image) + " -zisofs default -map " + Q(tree) +
                 " / -set_filter --zisofs /bad.txt -- -commit >/dev/null 2>&1"),
              0);
    // The bad file's first block, as xorriso reports it.
    const std::string lba = ShOut("xorriso -indev " + Q(image) + " -find /" + row.bad +
                                  " -exec report_lba -- 2>/dev/null | awk '/^File data lba:/ {print $6}'");
    ASSERT_FALSE(lba.empty());
    const std::string program = "import sys\np = sys.argv[1]\nd = bytearray(open(p, \"rb\").read())\nat = " +
                                std::to_string(std::stoll(lba) * 2048) + "\n" + row.damage + "\nopen(p, \"wb\").write(d)\n";
    ASSERT_EQ(Sh("python3 -c " + Q(program) + " " + Q(image)), 0);
    ASSERT_TRUE(user.Give(image));
    Mount m;
    ASSERT_TRUE(user.Start(m, {image, "--letter", "D"})) << m.errors;
    EXPECT_NE(user.Run("cat " + Q(m.folder + "/" + row.bad) + " >/dev/null"), 0);
    for (const char* name : {"good.txt", "small.txt", "bad.txt", "zz-last.txt"}) {
      if (name == std::string(row.bad)) continue;
      EXPECT_EQ(user.Run("cmp " + Q(m.folder + "/" + name) + " " + Q(tree + "/" + name)), 0) << name;
    }
    EXPECT_TRUE(DriverMounted(m.folder));
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.errors.find("shows no files"), std::string::npos) << m.errors;
  }
}

// A file over 4 GiB is recorded in several extents; the drive shows it once, whole. The image is
// sparse where the disk allows (about 4.3 GiB of it would be zeros).
TEST_F(JxMountAsUser, DiscFilesOver4GiBReadWhole) {
  const std::string tree = work + "/big", image = work + "/big.iso";
  ASSERT_EQ(Sh("mkdir -p " + Q(tree) + " && truncate -s 4400M " + Q(tree + "/huge.bin") + " && echo 'the end' >> " +
               Q(tree + "/huge.bin") + " && echo small > " + Q(tree + "/small.txt")),
            0);
  const std::string roomy = ShOut("df --output=avail -B1G " + Q(work) + " | tail -1");
  if (roomy.empty() || std::stoll(roomy) < 12) GTEST_SKIP() << "too little room for a 4.3 GiB image";
  ASSERT_EQ(Sh("xorriso -outdev - -map " + Q(tree) + " / -commit 2>/dev/null | cp --sparse=always /dev/stdin " + Q(image)), 0);
  ASSERT_TRUE(user.Give(image));
  const uint64_t size = (4400ull << 20) + 8;
  // Outside readers see one file of that size.
  EXPECT_NE(ShOut("bsdtar -tvf " + Q(image)).find(std::to_string(size)), std::string::npos);
  ExpectHugeFileWhole(user, image, size);
  unlink(image.c_str());
  unlink((tree + "/huge.bin").c_str());
}

// A user whose home cannot be made (nobody's /nonexistent) and who has no XDG folders of their
// own: the settings and the driver's files go to the runtime folder, so an archive mounts, takes
// a new file, and is saved at the end; nothing is made where the home should be.
TEST_F(JxMountAsUser, AUserWhoseHomeCannotBeWrittenMountsAndSaves) {
  User homeless(false, true, true);
  ASSERT_TRUE(homeless.ok());
  const std::string at = homeless.Work(), quz = at + "/q.quz";
  ASSERT_EQ(Sh("cd " + Q(at) + " && mkdir -p tree && echo alpha > tree/a.txt && cd tree && " + Q(jxtest::DistDir() + "/tools/jx7z") +
               " --module a -tquz ../q.quz a.txt >/dev/null"),
            0);
  ASSERT_TRUE(homeless.Give(quz));
  Mount m;
  ASSERT_TRUE(homeless.Start(m, {quz, "--letter", "Q"})) << m.errors;
  EXPECT_EQ(homeless.Out("cat " + Q(m.folder + "/a.txt")), "alpha\n");
  ASSERT_EQ(homeless.Run("echo added > " + Q(m.folder + "/new.txt")), 0);
  EXPECT_EQ(m.Stop(), 0) << m.errors;
  EXPECT_NE(ShOut(Q(jxtest::DistDir() + "/tools/jx7z") + " l " + Q(quz)).find("new.txt"), std::string::npos) << m.errors;
  EXPECT_FALSE(Exists("/nonexistent"));
}

}  // namespace
