// End to end: a first JextorDriver and command lines handed over to it mount and unmount.
#include "instance.h"
#include "qnc_server.h"

#include <win/win.h>

#include <map>
#include <set>

namespace {

using namespace calvorotest;

TEST(CalvoroMountTest, ZipDrivesHandOverAndUnmount) {
  std::string dir = jxtest::MakeTempDir("m");
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir -p src/d && echo hello > src/a.txt && head -c 300000 /dev/urandom > src/d/r.bin"
                    " && cd src && 7z a -tzip ../t.zip . >/dev/null && 7z a -tzip ../u.zip a.txt >/dev/null"
                    " && cd .. && mkdir x && cd x && 7z x ../t.zip >/dev/null && cd .. && head -c 4000 /dev/urandom > bad.zip"
                    " && printf 'PK\\003\\004' | cat - bad.zip > damaged.zip && head -c 22 t.zip > cut.zip").c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  // Two archives in one request: the second in a folder named after it; a relative path.
  EXPECT_EQ(run(dir, "-m t.zip " + dir + "/u.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/u/a.txt"); })) << first.Errors();
  EXPECT_EQ(sh("diff -r '" + dir + "/x' '" + drive('K') + "' -x u"), "");
  EXPECT_EQ(sh("cat '" + drive('K') + "/u/a.txt'"), "hello\n");
  // The same file again mounts nothing more.
  EXPECT_EQ(run(dir, "-m t.zip -noopendisk"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sh("ls '" + std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives' | grep -v '^\\.' | wc -l"), "1\n");
  // A damaged archive: one line, nothing mounted, still running.
  EXPECT_EQ(run(dir, "-m damaged.zip -drv:L -noopendisk"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(exists(drive('L')));
  EXPECT_TRUE(first.Alive());
  // A file no module takes: its line names the fault, not a bare code.
  EXPECT_EQ(run(dir, "-m cut.zip -drv:L -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return first.Errors().find("The ZIP archive is damaged") != std::string::npos; }))
      << first.Errors();
  EXPECT_EQ(first.Errors().find("Unspecified error"), std::string::npos) << first.Errors();
  // A blank disk below 64 MiB is refused with its message.
  EXPECT_EQ(run(dir, "-m -sectors:67108863"), 0);
  ASSERT_TRUE(wait_for([&] { return first.Errors().find("4G or less than 64M") != std::string::npos; }));
  // Unmounting one letter, then all.
  EXPECT_EQ(run(dir, "-unmount:K"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('K')); })) << first.Errors();
  EXPECT_EQ(run(dir, "/" + dir.substr(1) + "/u.zip -m -drv:M -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('M') + "/a.txt"); })) << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('M')); })) << first.Errors();
  EXPECT_TRUE(first.Alive());
}

// A remote archive whose cache file's name the person does not give (cancelled; offscreen
// nobody answers): nothing is mounted and no other fault is claimed.
TEST(CalvoroMountTest, CancelledCacheFileNameMountsNothingAndSaysNoFault) {
  std::string dir = jxtest::MakeTempDir("q");
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir srv && echo hello > a.txt && 7z a -tzip srv/r.zip a.txt >/dev/null").c_str()), 0);
  qnctest::Server http("http", dir + "/srv");
  ASSERT_GT(http.port, 0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m http://127.0.0.1:" + std::to_string(http.port) + "/r.zip -drv:R -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return first.Errors().find("Please input the cache file name") != std::string::npos; }))
      << first.Errors();
  // What follows the question, if anything, comes at once; a wrong fault would stand here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string said = first.Errors().substr(first.Errors().find("Please input the cache file name"));
  EXPECT_EQ(said.find('\n'), said.rfind('\n')) << first.Errors();
  EXPECT_FALSE(exists(drive('R')));
  EXPECT_TRUE(first.Alive());
}

TEST(CalvoroMountTest, SigtermLeavesNoMountAndSavesHistory) {
  std::string dir = jxtest::MakeTempDir("s");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip a.zip a.txt >/dev/null && 7z a -tzip b.zip a.txt >/dev/null").c_str()), 0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m a.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/a.txt"); })) << first.Errors();
  EXPECT_EQ(run(dir, "-m b.zip -drv:P -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('P') + "/a.txt"); })) << first.Errors();
  first.Stop();
  EXPECT_FALSE(exists(drive('K')));
  EXPECT_FALSE(exists(drive('P')));
  std::string history = jxtest::ReadFile(std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver/History.dat");
  std::string text;
  for (size_t i = 0; i + 1 < history.size(); i += 2) text += history[i] ? history[i] : '|';
  EXPECT_NE(text.find("a.zip|"), std::string::npos) << text;
  EXPECT_NE(text.find("b.zip|"), std::string::npos) << text;
}


TEST(CalvoroMountTest, UdfBridgeDiscShowsItsUdfNames) {
  // A bridge disc's ISO 9660 side holds 8.3 names (A_LONG_N.TXT); the drive shows its UDF side.
  std::string dir = jxtest::MakeTempDir("u");
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir -p 'src/a folder' && echo hello > 'src/a long name.txt' && head -c 70000 "
                    "/dev/urandom > 'src/a folder/random data.bin' && genisoimage -quiet -udf -o u.iso src 2>/dev/null")
                       .c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m u.iso -drv:U -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('U') + "/a long name.txt"); })) << first.Errors();
  EXPECT_EQ(sh("diff -r '" + dir + "/src' '" + drive('U') + "'"), "");
  EXPECT_EQ(run(dir, "-unmount:U"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('U')); })) << first.Errors();
  EXPECT_TRUE(first.Alive());
}

// A UDF 2.60 disc (entries in its metadata partition) through the program's own mount: recorded
// times with their zone, modes, links as links.
TEST(CalvoroMountTest, UdfDiscShowsTimesModesAndLinks) {
  std::string dir = jxtest::MakeTempDir("t");
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir -p src/sub && echo hello > src/sub/a.txt && chmod 640 src/sub/a.txt && "
                    "ln -s sub/a.txt src/link && touch -d '2020-01-02 03:04:05 UTC' src/sub/a.txt && python3 '" JX_UDF_IMAGE
                    "' --rev 0x0260 --zone 540 src u.img >/dev/null")
                       .c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m u.img -drv:U -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('U') + "/sub/a.txt"); })) << first.Errors();
  EXPECT_EQ(sh("diff -r --no-dereference '" + dir + "/src' '" + drive('U') + "'"), "");
  EXPECT_EQ(sh("TZ=UTC stat -c '%a %y' '" + drive('U') + "/sub/a.txt'"), "640 2020-01-02 03:04:05.000000000 +0000\n");
  EXPECT_EQ(sh("readlink '" + drive('U') + "/link'"), "sub/a.txt\n");
  EXPECT_EQ(run(dir, "-unmount:U"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('U')); })) << first.Errors();
  EXPECT_TRUE(first.Alive());
}

TEST(CalvoroMountTest, ImagesBlankDisksFoldersAndBusyDrives) {
  std::string dir = jxtest::MakeTempDir("i");
  std::string jx7z = jxtest::DistDir() + "/tools/jx7z";
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir -p src/d mnt && echo hello > src/a.txt && head -c 70000 /dev/urandom > src/d/r.bin"
                    " && genisoimage -quiet -J -o t.iso src 2>/dev/null && cd src && '" + jx7z + "' --module a -tquz ../q.quz a.txt d >/dev/null"
                    " && '" + jx7z + "' --module a -tquz ../e.quz a.txt -p secret -mhe >/dev/null && 7z a -tzip ../f.zip a.txt >/dev/null && cd .. && wimlib-imagex capture src t.wim >/dev/null").c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m t.iso -drv:I -noopendisk"), 0);
  EXPECT_EQ(run(dir, "-m t.wim -drv:W -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('W') + "/d/r.bin"); })) << first.Errors();
  EXPECT_EQ(sh("diff -r '" + dir + "/src' '" + drive('W') + "'"), "");
  EXPECT_EQ(run(dir, "-m q.quz -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('Q') + "/d/r.bin"); })) << first.Errors();
  EXPECT_EQ(sh("diff -r '" + dir + "/src' '" + drive('Q') + "'"), "");
  ASSERT_TRUE(wait_for([] { return exists(drive('I') + "/a.txt"); })) << first.Errors();
  EXPECT_EQ(sh("cmp '" + dir + "/src/d/r.bin' '" + drive('I') + "/d/r.bin'"), "");
  // An encrypted Quz archive with nobody to ask for its password: one line, nothing mounted.
  EXPECT_EQ(run(dir, "-m e.quz -drv:E -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return first.Errors().find("JextorDriver: no display to ask: Password") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exists(drive('E')));
  // An encrypted ZIP likewise: its password is proven on an item before the drive appears.
  ASSERT_EQ(system(("cd '" + dir + "/src' && 7z a -tzip -psecret ../ez.zip a.txt >/dev/null").c_str()), 0);
  EXPECT_EQ(run(dir, "-m ez.zip -drv:X -noopendisk"), 0);
  auto asked = [&] {
    const std::string errors = first.Errors(), line = "JextorDriver: no display to ask: Password";
    size_t n = 0;
    for (size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return asked() == 2; })) << first.Errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exists(drive('X')));
  // A memory-only blank disk shows its FAT file system at the drive folder: a file saved there is
  // in the raw device file, where mtools finds it; a new QVT image of 64 MiB.
  auto raw = [](char letter) {
    return std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives/.devices/" + letter + "/disk.img";
  };
  EXPECT_EQ(run(dir, "-m -sectors:100000000 -drv:R -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return sh("grep -c ' " + drive('R') + " fuse' /proc/self/mounts") == "1\n"; }))
      << first.Errors();
  EXPECT_EQ(sh("echo saved > '" + drive('R') + "/saved.txt' && sync && MTOOLS_SKIP_CHECK=1 mtype -i '" + raw('R') +
               "' ::/saved.txt"),
            "saved\n");
  EXPECT_EQ(run(dir, "new.qvt -m -sectors:0x4000000 -Part:0 -drv:N -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return exists(raw('N')); })) << first.Errors();
  EXPECT_EQ(sh("stat -L -c %s '" + raw('N') + "'"), "67108864\n");
  // A folder mount, listed in the shared mount-point list.
  std::string mnt = win_path(dir + "/mnt");
  EXPECT_EQ(run(dir, "-m -attach: '-drv:" + mnt + "' f.zip -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return exists(dir + "/mnt/a.txt"); })) << first.Errors();
  // The folder shows once the core added the archive; the list entry follows when the plug-in records it.
  std::string list;
  EXPECT_TRUE(wait_for([&] {
    list = sh("'" + jxtest::DistDir() + "/tools/jxmapping' '{2BBED632-A496-44b6-B4D3-000000000000}_JextorFileMap' | tr -d '\\000'");
    return list.find(mnt) != std::string::npos;
  })) << list;
  // The forced questions asked so far (each is answered No).
  auto questions = [&] {
    std::string errors = first.Errors();
    size_t n = 0;
    for (size_t at = errors.find("forcibly"); at != std::string::npos; at = errors.find("forcibly", at + 1)) ++n;
    return n;
  };
  // A folder mount that a process holds stays: by an open file, or by its working folder.
  for (bool byFile : {true, false}) {
    SCOPED_TRACE(byFile ? "open file" : "working folder");
    const size_t asked = questions();
    pid_t holder = fork();
    if (holder == 0) {
      if (byFile ? !fopen((dir + "/mnt/a.txt").c_str(), "r") : chdir((dir + "/mnt").c_str()) != 0) _exit(1);
      pause();
      _exit(0);
    }
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(wait_for([&] { return sh("ls -l /proc/" + std::to_string(holder) + (byFile ? "/fd" : "/cwd")).find("/mnt") != std::string::npos; }));
    EXPECT_EQ(run(dir, "'-unmount:" + mnt + "'"), 0);
    EXPECT_TRUE(wait_for([&] { return questions() > asked; })) << first.Errors();
    EXPECT_TRUE(exists(dir + "/mnt/a.txt"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  EXPECT_EQ(run(dir, "'-unmount:" + mnt + "'"), 0);
  ASSERT_TRUE(wait_for([&] { return !exists(dir + "/mnt/a.txt"); })) << first.Errors();
  // A drive with a file open is refused (the forced question is answered No), then unmounted.
  {
    FILE* open = fopen((drive('Q') + "/a.txt").c_str(), "r");
    ASSERT_TRUE(open);
    const size_t asked = questions();
    EXPECT_EQ(run(dir, "-unmount:Q"), 0);
    ASSERT_TRUE(wait_for([&] { return questions() > asked; })) << first.Errors();
    EXPECT_TRUE(exists(drive('Q') + "/a.txt"));
    fclose(open);
  }
  EXPECT_EQ(run(dir, "-unmount:Q"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('Q')); })) << first.Errors();
  // A disc drive with a file open says so as well, not the system's bare "Unspecified error".
  {
    auto told = [&] {
      const std::string errors = first.Errors();
      size_t n = 0;
      for (size_t at = errors.find("A file of the drive is open"); at != std::string::npos;
           at = errors.find("A file of the drive is open", at + 1))
        ++n;
      return n;
    };
    FILE* open = fopen((drive('I') + "/a.txt").c_str(), "r");
    ASSERT_TRUE(open);
    const size_t asked = questions(), said = told();
    EXPECT_EQ(run(dir, "-unmount:I"), 0);
    ASSERT_TRUE(wait_for([&] { return questions() > asked; })) << first.Errors();
    EXPECT_EQ(told(), said + 1) << first.Errors();
    EXPECT_EQ(first.Errors().find("Unspecified error"), std::string::npos) << first.Errors();
    EXPECT_TRUE(exists(drive('I') + "/a.txt"));
    fclose(open);
  }
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('I')) && !exists(drive('W')) && !exists(drive('R')) && !exists(drive('N')); })) << first.Errors();
  EXPECT_TRUE(first.Alive());
}


// A differencing VDI image whose parent is neither beside it nor given (the question for it goes
// unanswered: nobody to ask) is refused saying that its parent is missing, not that it is damaged.
TEST(CalvoroMountTest, DifferencingVdiWithoutItsParentSaysTheParentIsMissing) {
  std::string dir = jxtest::MakeTempDir("d");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/diff.py", R"(
import os, sys
b = bytearray(open(sys.argv[1], 'rb').read())
b[0x4C:0x50] = (4).to_bytes(4, 'little')  # differencing
for at in (0x188, 0x198, 0x1A8, 0x1B8):   # its own identity, a parent's that is nowhere
    b[at:at + 16] = os.urandom(16)
open(sys.argv[1], 'wb').write(b)
)"));
  ASSERT_EQ(system(("cd '" + dir + "' && truncate -s 8M base.raw && qemu-img convert -f raw -O vdi base.raw diff.vdi"
                    " && python3 diff.py diff.vdi").c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m diff.vdi -drv:V -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] {
    return first.Errors().find("The parent image of this differencing VDI image is missing") != std::string::npos;
  })) << first.Errors();
  EXPECT_EQ(first.Errors().find("damaged"), std::string::npos) << first.Errors();
  EXPECT_FALSE(exists(drive('V')));
  EXPECT_TRUE(first.Alive());
}

// A VDI over a snapshot warns before it is written: No ends the open and nothing more is said
// about the healthy image; Yes mounts it.
TEST(CalvoroMountTest, VdiSnapshotWarningNoSaysNothingMoreAndYesMounts) {
  std::string dir = jxtest::MakeTempDir("w");
  // top.vdi differences base.vdi, which is named by its identifier beside it, as a snapshot is.
  ASSERT_EQ(system(("cd '" + dir + "' && echo hello > hello.txt && mkfs.vfat -C p.raw 15360 >/dev/null"
                    " && mcopy -i p.raw hello.txt :: && truncate -s 16M base.raw"
                    " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q --no-reread --no-tell-kernel base.raw"
                    " && dd if=p.raw of=base.raw bs=1M seek=1 conv=notrunc status=none"
                    " && qemu-img convert -f raw -O vdi base.raw base.vdi"
                    " && python3 '" JX_VDI_SNAPSHOT "' --by-id base.vdi top.vdi >/dev/null").c_str()),
            0);
  const std::string log = dir + "/ui.log";
  auto first = StartScripted(dir, "box 7\nbox 6\n", log);
  ASSERT_TRUE(first->Ready());
  const std::string no = "box To modify this vdi file will cause the upper layer snapshot does not available! Do you want "
                         "to continue? -> 7\n";
  EXPECT_EQ(run(dir, "-m top.vdi -Part:0 -drv:V -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find(no) != std::string::npos; }))
      << jxtest::ReadFile(log) << first->Errors();
  // What follows the answer, if anything, comes at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string after = jxtest::ReadFile(log).substr(jxtest::ReadFile(log).find(no) + no.size());
  EXPECT_EQ(after, "") << first->Errors();
  EXPECT_EQ(first->Errors().find("damaged"), std::string::npos) << first->Errors();
  EXPECT_FALSE(exists(drive('V')));
  EXPECT_EQ(run(dir, "-m top.vdi -Part:0 -drv:V -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('V') + "/hello.txt"); })) << jxtest::ReadFile(log) << first->Errors();
  EXPECT_EQ(sh("cat '" + drive('V') + "/hello.txt'"), "hello\n");
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('V')); })) << first->Errors();
  EXPECT_TRUE(first->Alive());
}

// A drive whose file-system driver ends (here killed) says so as jxmount does: one line naming
// why and the raw device file; its row in the list shows the same.
TEST(CalvoroMountTest, ADriveWhoseFileSystemDriverEndsSaysSo) {
  std::string dir = jxtest::MakeTempDir("e");
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m -sectors:100000000 -drv:R -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return sh("grep -c ' " + drive('R') + " fuse' /proc/self/mounts") == "1\n"; }))
      << first.Errors();
  const std::string driver = sh("pgrep -P " + std::to_string(first.pid()) + " -x jxfat");
  ASSERT_FALSE(driver.empty()) << first.Errors();
  ASSERT_EQ(kill(std::stoi(driver), SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] {
    const std::string errors = first.Errors();
    const size_t at = errors.find("JextorDriver: R: shows no files: its ");
    return at != std::string::npos &&
           errors.find(" driver jxfat was killed by signal 9; its raw device file is ", at) != std::string::npos;
  })) << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  EXPECT_TRUE(wait_for([] { return !exists(drive('R')); })) << first.Errors();
  EXPECT_TRUE(first.Alive());
}

// A 48 MiB VHD whose one partition holds a fresh FAT32 volume, made by the outside tools.
void MakeFatVhd(const std::string& dir, const std::string& name) {
  ASSERT_EQ(sh("cd '" + dir + "' && truncate -s 47M p.raw && mkfs.vfat -F 32 p.raw >/dev/null && truncate -s 48M d.raw"
               " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q --no-reread --no-tell-kernel d.raw"
               " && dd if=p.raw of=d.raw bs=1M seek=1 conv=notrunc status=none"
               " && qemu-img convert -f raw -O vpc d.raw '" + name + "' && rm p.raw d.raw"),
            "");
}

// The FAT volume of a VHD as the outside tools find it: fsck.fat's report of it, and whether the
// file `name` on it holds the bytes of `expected`.
struct FatCheck {
  std::string fsck;
  bool same = false;
};
FatCheck CheckFatVhd(const std::string& image, const std::string& name, const std::string& expected) {
  const std::string part = image + ".part";
  sh("qemu-img convert -O raw '" + image + "' '" + image + ".raw' && dd if='" + image + ".raw' of='" + part +
     "' bs=1M skip=1 status=none && rm '" + image + ".raw'");
  FatCheck c;
  c.fsck = sh("fsck.fat -n '" + part + "'");
  int status = 0;
  sh("MTOOLS_SKIP_CHECK=1 mtype -i '" + part + "' ::/" + name + " | cmp - '" + expected + "'", &status);
  c.same = status == 0;
  unlink(part.c_str());
  return c;
}

// A file copied onto a disk drive is in the image once cp has closed it, whatever ends the program
// a moment later: the ends of a session write everything and unmount cleanly (the volume's dirty
// flag cleared), and even kill -9 keeps the closed file (the volume then stays marked dirty).
TEST(CalvoroMountTest, EveryEndKeepsAFileClosedOnADiskDrive) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    std::string dir = jxtest::MakeTempDir("c");
    ASSERT_NO_FATAL_FAILURE(MakeFatVhd(dir, "d.vhd"));
    ASSERT_EQ(sh("head -c 300000 /dev/urandom > '" + dir + "/x.bin'"), "");
    {
      FirstInstance first(dir);
      ASSERT_TRUE(first.Ready());
      EXPECT_EQ(run(dir, "-m d.vhd -Part:0 -drv:K -noopendisk"), 0);
      ASSERT_TRUE(wait_for([] { return sh("grep -c ' " + drive('K') + " fuse' /proc/self/mounts") == "1\n"; }))
          << first.Errors();
      const std::string fat = sh("pgrep -P " + std::to_string(first.pid()) + " -x jxfat");
      ASSERT_FALSE(fat.empty()) << first.Errors();
      const pid_t driver = std::stoi(fat);
      ASSERT_EQ(sh("cp '" + dir + "/x.bin' '" + drive('K') + "/x.bin'"), "");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (signal == SIGKILL) {
        first.Kill();
        kill(driver, SIGKILL);
        ASSERT_EQ(sh("cp '" + dir + "/d.vhd' '" + dir + "/killed.vhd'"), "");
        // What the killed program left behind goes with the next start's mount of the letter.
        FirstInstance again(dir);
        ASSERT_TRUE(again.Ready());
        EXPECT_EQ(run(dir, "-m killed.vhd -Part:0 -drv:K -noopendisk"), 0);
        EXPECT_TRUE(wait_for([] { return exists(drive('K') + "/x.bin"); })) << again.Errors();
        EXPECT_NE(again.Errors().find("not cleanly unmounted"), std::string::npos) << again.Errors();
      } else {
        kill(first.pid(), signal);
        ASSERT_TRUE(first.Ended()) << first.Errors();
        EXPECT_EQ(first.HowEnded(), "exit 0") << first.Errors();
        EXPECT_FALSE(exists(drive('K'))) << first.Errors();
      }
    }
    const FatCheck c = CheckFatVhd(dir + "/d.vhd", "x.bin", dir + "/x.bin");
    EXPECT_TRUE(c.same) << c.fsck;
    EXPECT_EQ(c.fsck.find("Dirty bit") != std::string::npos, signal == SIGKILL) << c.fsck;
    EXPECT_EQ(c.fsck.find("X.BIN"), std::string::npos) << c.fsck;
  }
}

// A program that still holds a file of a disk drive, or its raw device file, when the session
// ends does not keep a mount: the program ends with no mount of its drive left.
TEST(CalvoroMountTest, SessionEndLeavesNoMountOfAHeldDrive) {
  const std::string devices = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives/.devices";
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw device file" : "file of the drive");
    std::string dir = jxtest::MakeTempDir("h");
    ASSERT_NO_FATAL_FAILURE(MakeFatVhd(dir, "d.vhd"));
    FirstInstance first(dir);
    ASSERT_TRUE(first.Ready());
    EXPECT_EQ(run(dir, "-m d.vhd -Part:0 -drv:H -noopendisk"), 0);
    ASSERT_TRUE(wait_for([] { return sh("grep -c ' " + drive('H') + " fuse' /proc/self/mounts") == "1\n"; }))
        << first.Errors();
    ASSERT_EQ(sh("echo held > '" + drive('H') + "/held.txt'"), "");
    const std::string held = raw ? devices + "/H/disk.img" : drive('H') + "/held.txt";
    pid_t holder = fork();
    if (holder == 0) {
      if (!fopen(held.c_str(), "r")) _exit(1);
      pause();
      _exit(0);
    }
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(wait_for([&] {
      return sh("ls -l /proc/" + std::to_string(holder) + "/fd").find(raw ? "disk.img" : "held.txt") != std::string::npos;
    }));
    kill(first.pid(), SIGTERM);
    EXPECT_TRUE(first.Ended()) << first.Errors();
    EXPECT_EQ(sh("grep -e ' " + devices + "/H ' -e ' " + drive('H') + " ' /proc/self/mounts"), "") << first.Errors();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    umount2(drive('H').c_str(), MNT_DETACH);
    umount2((devices + "/H").c_str(), MNT_DETACH);
  }
}

TEST(CalvoroMountTest, RestartAfterKillClearsTheDeadMount) {
  std::string dir = jxtest::MakeTempDir("k");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip a.zip a.txt >/dev/null").c_str()), 0);
  {
    FirstInstance first(dir);
    EXPECT_EQ(run(dir, "-m a.zip -drv:K -noopendisk"), 0);
    ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/a.txt"); })) << first.Errors();
    first.Kill();
  }
  FirstInstance again(dir);
  ASSERT_TRUE(again.Ready());
  EXPECT_FALSE(exists(drive('K') + "/a.txt"));
  EXPECT_EQ(run(dir, "-m a.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/a.txt"); })) << again.Errors();
}

// A saved set written here (by an independent writer of the layout) is mounted at start and deleted.
TEST(CalvoroMountTest, SavedSetRemountsAtStart) {
  std::string dir = jxtest::MakeTempDir("v");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip a.zip a.txt >/dev/null && 7z a -tzip b.zip a.txt >/dev/null").c_str()), 0);
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  std::string script = dir + "/write.py";
  ASSERT_TRUE(jxtest::WriteFile(script, R"(
import struct, sys
k = 0x12345678
def text(s):
    b = s.encode('utf-16-le')
    return b + b'\0' * (520 - len(b))
srcs = [(sys.argv[2], ''), (sys.argv[3], '\\b')]
rec = struct.pack('<iHHIIiii', 0, ord('S'), len(srcs), 0, 0, 0, 0, -1)
for p, q in srcs:
    rec += text(p) + text(q)
rec += struct.pack('<I', 0)
words = struct.unpack('<%dI' % (len(rec) // 4), rec)
out = struct.pack('<II', k, k) + struct.pack('<%dI' % len(words), *[w ^ k for w in words])
open(sys.argv[1], 'wb').write(out)
)"));
  ASSERT_EQ(system(("mkdir -p '" + settings + "' && python3 '" + script + "' '" + settings + "/UnmountedInfo.dat' '" +
                    win_path(dir + "/a.zip") + "' '" + win_path(dir + "/b.zip") + "'").c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(wait_for([] { return exists(drive('S') + "/a.txt") && exists(drive('S') + "/b/a.txt"); })) << first.Errors();
  EXPECT_FALSE(exists(settings + "/UnmountedInfo.dat"));
}

// An archive's magic page is shown when it is mounted, answered by the script; with nobody to
// ask it is one line and the drive still comes. A plain comment shows nothing.
TEST(CalvoroMountTest, MagicPageIsShownWhenItsArchiveIsMounted) {
  std::string dir = jxtest::MakeTempDir("p");
  std::string jx7z = jxtest::DistDir() + "/tools/jx7z";
  ASSERT_TRUE(jxtest::WriteFile(dir + "/record", page_record("<html><body>Welcome</body></html>")));
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && '" + jx7z + "' --module a -tquz page.quz a.txt --zrecord record >/dev/null"
                    " && '" + jx7z + "' --module a -tquz plain.quz a.txt -z 'just a comment' >/dev/null").c_str()),
            0);
  const char* const line = "JextorDriver: no display to ask: Quorvel Magic Page";
  {
    FirstInstance first(dir);
    EXPECT_EQ(run(dir, "-m page.quz -drv:P -noopendisk"), 0);
    ASSERT_TRUE(wait_for([] { return exists(drive('P') + "/a.txt"); })) << first.Errors();
    EXPECT_NE(first.Errors().find(line), std::string::npos) << first.Errors();
    EXPECT_EQ(run(dir, "-unmountall"), 0);
    ASSERT_TRUE(wait_for([] { return !exists(drive('P')); })) << first.Errors();
  }
  std::string log = dir + "/ui.log";
  ASSERT_TRUE(jxtest::WriteFile(dir + "/ui.script", "110 1038\n"));
  setenv("JEXTOR_UI_SCRIPT", (dir + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  FirstInstance first(dir);
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  EXPECT_EQ(run(dir, "-m plain.quz -drv:T -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('T') + "/a.txt"); })) << first.Errors();
  EXPECT_EQ(run(dir, "-m page.quz -drv:P -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('P') + "/a.txt"); })) << first.Errors() << jxtest::ReadFile(log);
  std::string shown = jxtest::ReadFile(log);
  EXPECT_NE(shown.find("show 110\nanswer 110 -> 1038\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("show 110"), shown.rfind("show 110")) << shown;
  EXPECT_EQ(first.Errors().find(line), std::string::npos) << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('P')) && !exists(drive('T')); })) << first.Errors();
}

// A set with a part missing or cut short is not mapped; its box names the part (Quz sets made
// here, RAR 5 sets of the fixtures).
TEST(CalvoroMountTest, SetWithAPartMissingOrCutNamesThePartInItsBox) {
  std::string dir = jxtest::MakeTempDir("vol");
  std::string jx7z = jxtest::DistDir() + "/tools/jx7z";
  ASSERT_EQ(system(("cd '" + dir + "' && head -c 2500000 /dev/urandom > big.bin && '" + jx7z +
                    "' a -tquz s.quz big.bin -v1m >/dev/null && mkdir c && cp s.part*.quz c && rm s.part2.quz"
                    " && truncate -s 9000 c/s.part2.quz"
                    " && mkdir r m && cp '" JX_RAR_TEST_DATA "'/rar5_multiarchive.part0*.rar r && cp r/* m"
                    " && truncate -s 9000 r/rar5_multiarchive.part03.rar && rm m/rar5_multiarchive.part03.rar")
                       .c_str()),
            0);
  std::string log = dir + "/ui.log";
  ASSERT_TRUE(jxtest::WriteFile(dir + "/ui.script", "box 1\nbox 1\nbox 1\nbox 1\n"));
  setenv("JEXTOR_UI_SCRIPT", (dir + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  FirstInstance first(dir);
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  ASSERT_TRUE(first.Ready());
  struct Row {
    const char* archive;
    char letter;
    const char* box;
  } rows[] = {
      {"s.part1.quz", 'S', "box Missing volume: s.part2.quz -> 1\n"},
      {"c/s.part1.quz", 'C', "box Volume cut short or damaged: s.part2.quz -> 1\n"},
      {"m/rar5_multiarchive.part01.rar", 'M', "box Missing volume : rar5_multiarchive.part03.rar -> 1\n"},
      {"r/rar5_multiarchive.part01.rar", 'R', "box Volume cut short or damaged: rar5_multiarchive.part03.rar -> 1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.archive);
    EXPECT_EQ(run(dir, "-m " + std::string(row.archive) + " -drv:" + row.letter + " -noopendisk"), 0);
    EXPECT_TRUE(wait_long([&] { return jxtest::ReadFile(log).find(row.box) != std::string::npos; }))
        << jxtest::ReadFile(log) << first.Errors();
    EXPECT_FALSE(exists(drive(row.letter)));
  }
  EXPECT_EQ(jxtest::ReadFile(log).find("The data is invalid"), std::string::npos) << jxtest::ReadFile(log);
  EXPECT_TRUE(first.Alive());
}

}  // namespace

namespace {

// Runs a program in its own working folder (and TMPDIR when given); its pid.
pid_t start_in(const std::string& cwd, const std::string& tmpdir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!tmpdir.empty()) {
      setenv("TMPDIR", tmpdir.c_str(), 1);
      unsetenv("JX_TEST_SANDBOX");  // a test binary then makes, and removes, a sandbox of its own there
    }
    freopen((tmpdir.empty() ? cwd + "/../exit.err" : tmpdir + "/../exit.err").c_str(), "w", stderr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string listing(const std::string& dir) { return sh("ls -A '" + dir + "'"); }

// A disk image that nobody changed goes without a word at the unmount: neither the FAT driver
// (a stale FSInfo count) nor the ext one (mount count, times and state in its superblocks) leaves
// a change behind, whether the image was mapped read-only, may not be written, or is writable; a
// writable FAT volume is left byte for byte. Reading a file last changed long ago writes its
// access time, which is no change either. A read-only image a person wrote to still says that
// the changes are lost (and, with nobody to ask, stays mapped).
TEST(CalvoroMountTest, OnlyChangedReadOnlyImagesWarnAtUnmount) {
  std::string dir = jxtest::MakeTempDir("ro");
  // A file system with hello.txt on the one partition of a 48 MiB VHD.
  auto make = [&](const std::string& name, const std::string& type, const std::string& mkfs) {
    const std::string script =
        "cd '" + dir + "' && mkdir -p files && echo hello > files/hello.txt && touch -d 2020-01-01 files/hello.txt && truncate -s 48M " + name +
        ".raw && printf 'label: dos\\nstart=2048, type=" + type + "\\n' | sfdisk -q " + name + ".raw && truncate -s 47M " +
        name + ".part && " + mkfs + " && dd if=" + name + ".part of=" + name +
        ".raw bs=1M seek=1 conv=notrunc status=none && qemu-img convert -f raw -O vpc " + name + ".raw " + name +
        ".vhd && rm " + name + ".raw " + name + ".part";
    return sh(script);
  };
  const std::string fat = "mkfs.vfat -F 32 NAME.part >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i NAME.part files/hello.txt ::/";
  // The free count "unknown", as many makers leave it: the driver counts for itself.
  const std::string staleFat = fat + " && printf '\\377\\377\\377\\377' | dd of=NAME.part bs=1 seek=1000 conv=notrunc status=none";
  const std::string ext = "mke2fs -q -t ext2 -d files NAME.part";
  // Inodes of 256 bytes with checksums; no journal, whose writes are changes of their own.
  const std::string ext4 = "mke2fs -q -t ext4 -O ^has_journal -E lazy_itable_init=0 -d files NAME.part";
  struct Row {
    const char* name;
    char letter;
    const std::string& mkfs;
    const char* type;
    const char* options;  // beside -m NAME.vhd -Part:0 -drv:X -noopendisk
    bool locked;          // the image may not be written
    bool change;          // a file is written through the drive folder
  } rows[] = {
      {"fatro", 'F', fat, "c", "-NoWriteBack:", false, false},
      {"stalero", 'H', staleFat, "c", "-NoWriteBack:", false, false},
      {"stalelocked", 'J', staleFat, "c", "", true, false},
      {"stalerw", 'K', staleFat, "c", "", false, false},
      {"extro", 'L', ext, "83", "-NoWriteBack:", false, false},
      {"extlocked", 'N', ext, "83", "", true, false},
      {"extrw", 'O', ext, "83", "", false, false},
      {"ext4ro", 'T', ext4, "83", "-NoWriteBack:", false, false},
      {"fatchanged", 'P', fat, "c", "-NoWriteBack:", false, true},
      {"extchanged", 'S', ext, "83", "-NoWriteBack:", false, true},
  };
  std::map<std::string, std::string> before;
  for (const Row& row : rows) {
    std::string mkfs = row.mkfs;
    for (size_t at; (at = mkfs.find("NAME")) != std::string::npos;) mkfs.replace(at, 4, row.name);
    ASSERT_EQ(make(row.name, row.type, mkfs), "") << row.name;
    const std::string image = dir + "/" + row.name + ".vhd";
    if (row.locked) ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    before[row.name] = sh("sha256sum < '" + image + "'");
  }
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  auto warned = [&](const Row& row) {
    return first.Errors().find("The modification of " + std::string(row.name) + ".vhd will be lost") != std::string::npos;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = drive(row.letter);
    EXPECT_EQ(run(dir, std::string("-m ") + row.name + ".vhd -Part:0 -drv:" + row.letter + " -noopendisk " + row.options), 0);
    ASSERT_TRUE(wait_long([&] { return exists(folder + "/hello.txt"); })) << first.Errors();
    // Read, listed, or written, and synced as time does: what a person does on a drive.
    EXPECT_EQ(sh("ls '" + folder + "' >/dev/null && cat '" + folder + "/hello.txt' && sync"), "hello\n");
    if (row.change) EXPECT_EQ(sh("echo changed > '" + folder + "/new.txt' && sync"), "");
    EXPECT_EQ(run(dir, std::string("-unmount:") + row.letter), 0);
    if (row.change) {
      EXPECT_TRUE(wait_long([&] { return warned(row); })) << first.Errors();
      EXPECT_TRUE(exists(folder + "/new.txt"));
      continue;
    }
    EXPECT_TRUE(wait_long([&] { return !exists(folder); })) << first.Errors();
    EXPECT_FALSE(warned(row)) << first.Errors();
    const std::string image = dir + "/" + row.name + ".vhd";
    // The ext driver counts every read-write mount in the volume, which an e2fsck finds sound.
    if (std::string(row.name) == "extrw")
      EXPECT_EQ(sh("cd '" + dir + "' && qemu-img convert -O raw extrw.vhd extrw.raw && dd if=extrw.raw of=extrw.part bs=1M skip=1 status=none && e2fsck -fn extrw.part >/dev/null 2>&1 && echo sound"),
                "sound\n");
    else
      EXPECT_EQ(sh("sha256sum < '" + image + "'"), before[row.name]);
  }
  EXPECT_EQ(first.Stop(), 0);
}

}  // namespace

// The libraries' unload still finds the layer's folders: an exit leaves nothing in the working
// folder and no object file behind, for the program and for a test binary.
TEST(CalvoroMountTest, ExitLeavesTheWorkingFolderAndTheObjectsAsTheyWere) {
  std::string dir = jxtest::MakeTempDir("e");
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir work work2 tmp && echo a > a.txt && 7z a -tzip a.zip a.txt >/dev/null").c_str()), 0);
  std::string objects = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/objects";
  // The namespace as every user of it leaves it: the folder and its lock file.
  win::CloseHandle(win::CreateMutexW(nullptr, win::FALSE, u"exit-test"));
  const std::string before = listing(objects);
  ASSERT_EQ(before, ".lock\n");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  pid_t program = start_in(dir + "/work", "", {jxtest::DistDir() + "/JextorDriver"});
  ASSERT_GT(program, 0);
  // Its hand-over block exists before it takes hand-overs (a later start waits for its window).
  ASSERT_TRUE(wait_for([&] { return exists(objects + "/o-JextorDriver_ShareMem"); })) << listing(objects);
  // Mounted through it: its plug-ins are loaded and their named objects open.
  EXPECT_EQ(run(dir, "-m a.zip -drv:K -noopendisk"), 0);
  EXPECT_TRUE(wait_for([&] { return exists(drive('K') + "/a.txt"); }));
  kill(program, SIGTERM);
  EXPECT_EQ(jxtest::WaitChild(program), 0);
  EXPECT_EQ(listing(dir + "/work"), "");
  EXPECT_EQ(listing(objects), before);
  pid_t tests = start_in(dir + "/work2", dir + "/tmp",
                         {jxtest::SelfPath(), "--gtest_filter=MountPointListTest.FullListAndRemoveMovesTheLastIntoTheHole"});
  ASSERT_GT(tests, 0);
  EXPECT_EQ(jxtest::WaitChild(tests), 0) << jxtest::ReadFile(dir + "/exit.err");
  EXPECT_EQ(listing(dir + "/work2"), "");
  EXPECT_EQ(listing(dir + "/tmp"), "");
}

// A file manager opening a selection starts one process per file, all at once, before any
// instance runs: every file gets a drive of its own and is reachable there, and -unmountall
// leaves no mount.
TEST(CalvoroMountTest, FilesOpenedAtTheSameMomentEachGetTheirOwnDrive) {
  std::string dir = jxtest::MakeTempDir("same");
  const int zips = 5, isos = 3;
  std::string make = "cd '" + dir + "'";
  std::vector<std::string> files, names;
  for (int i = 0; i < zips + isos; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    std::string file = i < zips ? "z" + std::to_string(i) + ".zip" : "i" + std::to_string(i) + ".iso";
    make += " && mkdir s" + std::to_string(i) + " && echo " + std::to_string(i) + " > s" + std::to_string(i) + "/" + name;
    make += i < zips ? " && (cd s" + std::to_string(i) + " && 7z a -tzip ../" + file + " " + name + " >/dev/null)"
                     : " && genisoimage -quiet -o " + file + " s" + std::to_string(i) + " 2>/dev/null";
    files.push_back(file);
    names.push_back(name);
  }
  ASSERT_EQ(system(make.c_str()), 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Every process waits at the same gate, then all start in the same instant.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (size_t i = 0; i < files.size(); ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0 || chdir(dir.c_str()) != 0) _exit(126);
      freopen((dir + "/start" + std::to_string(i) + ".err").c_str(), "w", stderr);
      execl((jxtest::DistDir() + "/JextorDriver").c_str(), "JextorDriver", "-m", files[i].c_str(), "-noopendisk", nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  // All but the first instance hand their file over and end.
  std::vector<pid_t> running = pids;
  std::string errors;
  auto all_errors = [&] {
    errors.clear();
    for (size_t i = 0; i < files.size(); ++i) errors += jxtest::ReadFile(dir + "/start" + std::to_string(i) + ".err");
    return errors;
  };
  for (int round = 0; round < 2400 && running.size() > 1; ++round) {
    std::erase_if(running, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) == p; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(running.size(), 1u) << all_errors();
  pid_t first = running[0];
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{first};
  // Which drive holds each file: one file per drive, every file somewhere.
  std::string root = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives";
  auto holders = [&](const std::string& name) {
    std::vector<char> out;
    for (char l = 'A'; l <= 'Z'; ++l)
      if (exists(root + "/" + l + "/" + name)) out.push_back(l);
    return out;
  };
  auto all_reachable = [&] {
    for (const std::string& n : names)
      if (holders(n).size() != 1) return false;
    return true;
  };
  // Within the test's own time limit, so a file that never arrives is named.
  bool reachable = wait_long(all_reachable, 180);
  std::string seen;
  std::set<char> letters;
  for (const std::string& n : names) {
    std::vector<char> h = holders(n);
    seen += n + ":" + std::string(h.begin(), h.end()) + " ";
    if (h.size() == 1) letters.insert(h[0]);
  }
  EXPECT_TRUE(reachable) << seen << all_errors();
  EXPECT_EQ(letters.size(), names.size()) << seen;
  for (char l : letters) EXPECT_EQ(sh("ls '" + root + "/" + l + "' | wc -l"), "1\n") << l;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<char> h = holders(names[i]);
    if (h.size() == 1) EXPECT_EQ(sh("cat '" + root + "/" + h[0] + "/" + names[i] + "'"), std::to_string(i) + "\n");
  }
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  auto mounts = [&] { return sh("grep -c ' " + root + "/' /proc/self/mounts"); };
  EXPECT_TRUE(wait_for([&] { return mounts() == "0\n"; }) || wait_for([&] { return mounts() == "0\n"; })) << sh("grep ' " + root + "/' /proc/self/mounts");
  for (char l : letters) EXPECT_TRUE(wait_for([&] { return !exists(root + "/" + l); })) << l;
  EXPECT_EQ(all_errors().find("failed"), std::string::npos) << all_errors();
  EXPECT_EQ(kill(first, 0), 0) << "the first instance ended";
}

// Several disc images in one request: each gets a drive of its own (a drive holds one disc), and
// archives named beside them still share one.
TEST(CalvoroMountTest, SeveralImagesInOneRequestEachGetADrive) {
  std::string dir = jxtest::MakeTempDir("discs");
  ASSERT_EQ(sh("cd '" + dir + "' && for n in a b c; do mkdir s$n && echo $n > s$n/$n.txt; done"
               " && genisoimage -quiet -o a.iso sa && genisoimage -quiet -o b.bin sb && genisoimage -quiet -o c.mdf sc"
               " && python3 '" JX_OPTICAL_FIXTURES "' mds c.mdf c.mds c.mdf 2048"
               " && printf 'FILE \"b.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' > b.cue"
               " && mkdir z && echo z > z/z.txt && echo y > z/y.txt && (cd z && 7z a -tzip ../z.zip z.txt >/dev/null"
               " && 7z a -tzip ../y.zip y.txt >/dev/null) && echo made"),
            "made\n");
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m a.iso b.cue c.mds -drv:D -noopendisk"), 0);
  EXPECT_EQ(run(dir, "-m z.zip y.zip -drv:K -noopendisk"), 0);
  const std::string root = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives";
  auto holder = [&](const std::string& name) {
    std::string letters;
    for (char l = 'A'; l <= 'Z'; ++l)
      if (exists(root + "/" + l + "/" + name)) letters += l;
    return letters;
  };
  ASSERT_TRUE(wait_for([&] { return holder("c.txt").size() == 1 && holder("b.txt").size() == 1; })) << first.Errors();
  EXPECT_EQ(holder("a.txt"), "D");
  std::set<std::string> letters = {holder("a.txt"), holder("b.txt"), holder("c.txt")};
  EXPECT_EQ(letters.size(), 3u) << holder("a.txt") << holder("b.txt") << holder("c.txt");
  for (const char* n : {"a", "b", "c"})
    EXPECT_EQ(sh("cat '" + root + "/" + holder(std::string(n) + ".txt") + "/" + n + ".txt'"), std::string(n) + "\n");
  ASSERT_TRUE(wait_for([&] { return exists(drive('K') + "/y/y.txt"); })) << first.Errors();
  EXPECT_EQ(sh("cat '" + drive('K') + "/z.txt'"), "z\n");
  EXPECT_EQ(first.Errors().find("failed"), std::string::npos) << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  EXPECT_TRUE(wait_for([&] { return holder("a.txt").empty() && holder("b.txt").empty() && holder("c.txt").empty(); }));
}

// ./x.zip, ../d/x.zip and d/./x.zip name one file: it is mounted once, its drive is labelled
// with its name, and the history holds it once, by its whole path.
TEST(CalvoroMountTest, RelativePathsOfOneFileAreOneSource) {
  std::string dir = jxtest::MakeTempDir("rel");
  ASSERT_EQ(system(("cd '" + dir + "' && mkdir d && echo a > a.txt && 7z a -tzip d/-dash.zip a.txt >/dev/null").c_str()), 0);
  std::string root = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives";
  auto drives = [&] { return sh("ls '" + root + "' | grep -v '^\\.' | wc -l"); };
  {
    FirstInstance first(dir);
    ASSERT_TRUE(first.Ready());
    EXPECT_EQ(run(dir + "/d", "-m ./-dash.zip -drv:K -noopendisk"), 0);
    ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/a.txt"); })) << first.Errors();
    // The drive's label, once the drive table has it.
    std::string label;
    EXPECT_TRUE(wait_for([&] {
      WCHAR text[MAX_PATH] = {};
      GetVolumeInformationW(u"K:\\", text, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0);
      return (label = win::Utf16ToUtf8(text)) == "-dash";
    })) << label;
    EXPECT_EQ(run(dir + "/d", "-m ../d/-dash.zip -noopendisk"), 0);
    EXPECT_EQ(run(dir, "-m d/./-dash.zip -noopendisk"), 0);
    EXPECT_EQ(run(dir, "-m -drv:L -noopendisk d/../d/-dash.zip"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(drives(), "1\n") << sh("ls '" + root + "'") << first.Errors();
    EXPECT_EQ(run(dir, "-unmountall"), 0);
    ASSERT_TRUE(wait_for([] { return !exists(drive('K')); })) << first.Errors();
  }
  std::string history = jxtest::ReadFile(std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver/History.dat");
  std::string text;
  for (size_t i = 0; i + 1 < history.size(); i += 2) text += history[i] ? history[i] : '|';
  std::string whole = win_path(dir + "/d/-dash.zip") + "|";
  EXPECT_NE(text.find(whole), std::string::npos) << text;
  EXPECT_EQ(text.find(whole), text.rfind(whole)) << text;
  EXPECT_EQ(text.find("."  "\\"), std::string::npos) << text;
}

// A later start hands its whole working folder over, however deep and whatever its bytes: a
// relative path from there names the archive beside it, never another or none.
TEST(CalvoroMountTest, RelativePathsFromADeepWorkingFolderReachTheRunningInstance) {
  std::string dir = jxtest::MakeTempDir("deep");
  struct Row {
    size_t length;
    std::string last;  // the deepest folder's name
  } rows[] = {{300, "plain"}, {4000, "bytes\xff\xfe"}, {1000, "\xc3\xa9t\xc3\xa9"}};
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    std::string deep = dir + "/" + std::to_string(++n);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    // Folders of at most 200 characters between, none of them empty.
    std::string last = row.last;
    size_t rest = row.length - deep.size() - 1 - last.size();
    if (rest == 1) last = "d" + last, rest = 0;
    while (rest > 0) {
      size_t take = rest <= 201 ? rest - 1 : std::min<size_t>(200, rest - 3);
      deep += "/" + std::string(take, 'd');
      ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
      rest -= take + 1;
    }
    deep += "/" + last;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(deep.size(), row.length);
    const std::string name = "row" + std::to_string(n) + ".txt";
    ASSERT_EQ(system(("cd '" + deep + "' && mkdir rel && echo " + std::to_string(n) + " > " + name +
                      " && 7z a -tzip rel/a.zip " + name + " >/dev/null").c_str()), 0);
    EXPECT_EQ(run(deep, "-m rel/a.zip -drv:K -noopendisk"), 0);
    ASSERT_TRUE(wait_for([&] { return exists(drive('K') + "/" + name); }))
        << sh("ls '" + drive('K') + "'") << first.Errors();
    EXPECT_EQ(jxtest::ReadFile(drive('K') + "/" + name), std::to_string(n) + "\n");
    // Unmounting is handed over from there too.
    EXPECT_EQ(run(deep, "-unmount:K"), 0);
    ASSERT_TRUE(wait_for([] { return !exists(drive('K')); })) << first.Errors();
  }
  EXPECT_TRUE(first.Alive());
}

// A later start from a folder deleted under it: its relative paths are taken in that folder,
// where they name nothing; never under the root, where this one names an archive.
TEST(CalvoroMountTest, RelativePathsFromADeletedWorkingFolderNameNothing) {
  std::string dir = jxtest::MakeTempDir("gone");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip a.zip a.txt >/dev/null && mkdir gone").c_str()), 0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  const std::string fromRoot = dir.substr(1) + "/a.zip";
  int status = -1;
  sh("cd '" + dir + "/gone' && rmdir '" + dir + "/gone' && timeout 120 '" + jxtest::DistDir() + "/JextorDriver' -m '" +
         fromRoot + "' -drv:K -noopendisk",
     &status);
  EXPECT_EQ(status, 0);
  const std::string named = dir + "/gone/" + fromRoot;
  EXPECT_TRUE(wait_for([&] { return first.Errors().find(named) != std::string::npos; })) << first.Errors();
  EXPECT_FALSE(exists(drive('K') + "/a.txt")) << first.Errors();
  EXPECT_TRUE(first.Alive());
}

// -m alone is handed to the running instance, which maps a memory-only blank disk.
TEST(CalvoroMountTest, MountOptionAloneReachesTheRunningInstance) {
  std::string dir = jxtest::MakeTempDir("alone");
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  ASSERT_EQ(system(("mkdir -p '" + settings + "'").c_str()), 0);
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Plug.ini", "[Calvoro]\r\nOpenNewDisk=0\r\n"));
  std::string root = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives";
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m"), 0);
  std::string mounts;
  EXPECT_TRUE(wait_for([&] { return (mounts = sh("grep -c ' " + root + "/[A-Z] fuse' /proc/self/mounts")) == "1\n"; }))
      << mounts << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  EXPECT_TRUE(wait_for([&] { return sh("grep -c ' " + root + "/' /proc/self/mounts") == "0\n"; })) << first.Errors();
}

// -Part: with a number the disk does not have says so, never that the image is damaged.
TEST(CalvoroMountTest, PartitionNumberTheDiskLacksIsSaidSo) {
  std::string dir = jxtest::MakeTempDir("part");
  ASSERT_EQ(system(("cd '" + dir + "' && truncate -s 64M d.img && printf 'label: dos\\n,30M,c\\n,,83\\n' | sfdisk -q d.img"
                    " && qemu-img convert -O vpc d.img d.vhd").c_str()),
            0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m d.vhd -Part:5 -drv:V -noopendisk"), 0);
  EXPECT_TRUE(wait_for([&] { return first.Errors().find("The disk has no partition 5.") != std::string::npos; })) << first.Errors();
  EXPECT_EQ(first.Errors().find("damaged"), std::string::npos) << first.Errors();
  EXPECT_FALSE(exists(drive('V')));
}

// -attach: without a folder (the file manager's quick map) shows the archive in the folder named
// after it, beside it; a folder that is not there is named in the message, never "Unspecified".
TEST(CalvoroMountTest, AttachWithoutAFolderMapsBesideTheArchive) {
  std::string dir = jxtest::MakeTempDir("att");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip f.zip a.txt >/dev/null").c_str()), 0);
  std::string letter = win_path(dir).substr(0, 1);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m -attach: -drv:" + letter + " f.zip -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return exists(dir + "/f/a.txt"); })) << first.Errors();
  EXPECT_EQ(sh("cat '" + dir + "/f/a.txt'"), "a\n");
  EXPECT_EQ(run(dir, "-m -attach: '-drv:" + win_path(dir + "/missing") + "' f.zip -noopendisk"), 0);
  EXPECT_TRUE(wait_for([&] { return first.Errors().find(dir + "/missing cannot be used to map into") != std::string::npos; }))
      << first.Errors();
  EXPECT_EQ(first.Errors().find("Unspecified error"), std::string::npos) << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  EXPECT_TRUE(wait_for([&] { return !exists(dir + "/f/a.txt"); })) << first.Errors();
  // The folder the mount made goes with it.
  EXPECT_TRUE(wait_for([&] { return !exists(dir + "/f"); })) << first.Errors();
}

// A file that is not there is named in its message (with several files, the one that failed);
// -attach: without -drv: maps the archive beside itself, into a folder that goes at the unmount.
TEST(CalvoroMountTest, AMissingFileIsNamedAndAttachWithoutADriveMapsBesideTheFile) {
  std::string dir = jxtest::MakeTempDir("named");
  ASSERT_EQ(system(("cd '" + dir + "' && echo a > a.txt && 7z a -tzip g.zip a.txt >/dev/null && mkdir kept").c_str()), 0);
  FirstInstance first(dir);
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(run(dir, "-m '" + dir + "/missing.zip' -drv:Q -noopendisk"), 0);
  // Offscreen the box is one line on stderr.
  EXPECT_TRUE(wait_for([&] { return first.Errors().find(dir + "/missing.zip The system cannot find") != std::string::npos; }))
      << first.Errors();
  EXPECT_FALSE(exists(drive('Q')));
  EXPECT_EQ(run(dir, "-m -attach: g.zip -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return exists(dir + "/g/a.txt"); })) << first.Errors();
  EXPECT_EQ(sh("cat '" + dir + "/g/a.txt'"), "a\n");
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  EXPECT_TRUE(wait_for([&] { return !exists(dir + "/g"); })) << first.Errors();
  // A folder that was there before stays.
  EXPECT_EQ(run(dir, "-m -attach: '-drv:" + win_path(dir + "/kept") + "' g.zip -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return exists(dir + "/kept/a.txt"); })) << first.Errors();
  EXPECT_EQ(run(dir, "-unmountall"), 0);
  EXPECT_TRUE(wait_for([&] { return !exists(dir + "/kept/a.txt"); })) << first.Errors();
  EXPECT_TRUE(exists(dir + "/kept"));
  EXPECT_TRUE(first.Alive());
}
