// jxmount with archives: a tree made here, archived by the outside tools (and one RAR fixture),
// mounted as a drive and compared with what the tools extract: names, contents, sizes, times
// and exec bits. Writes on a Quz are saved at the unmount; a ZIP's stay in the mount only.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>


namespace {

using jxmount_test::Exists;
using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;

std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

// Every path; then every file's size, mtime, exec bit and sha256: one text to compare.
std::string Manifest(const std::string& dir) {
  return vdisk::ShOut("cd " + Q(dir) + " && find . -mindepth 1 | LC_ALL=C sort && " +
                "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r stat -c '%n %s %Y' && " +
                "find . -type f -perm -u+x | LC_ALL=C sort && " +
                "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

// The tree every archive is made of, once per run of the suite.
class ArchiveDrive : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(jxtest::MakeTempDir());
    const std::string t = *dir + "/tree";
    int rc = Sh("mkdir -p " + Q(t) + " && cd " + Q(t) +
                " && mkdir -p 'nested/deeper/deepest' 'empty folder' 'many' 'ünïcödé' '中文目录'"
                " && echo 'inside' > nested/deeper/deepest/leaf.txt"
                " && echo 'data' > 'ünïcödé/файл.txt' && echo '数据' > '中文目录/文件 名.txt'"
                " && : > empty.txt && printf '#!/bin/sh\\necho hi\\n' > script.sh && chmod 755 script.sh"
                " && head -c 3145728 /dev/urandom > random.bin && seq 1 400000 > lines.txt"
                " && for i in $(seq 1 1500); do echo $i > many/f$i.txt; done"
                " && find . -type f -exec touch -d '2021-03-04 05:06:08' {} +"
                " && touch -d '2019-12-31 23:59:58' random.bin nested/deeper/deepest/leaf.txt");
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    Sh("rm -rf " + Q(*dir));
    delete dir;
  }
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  }
  static std::string* dir;
};
std::string* ArchiveDrive::dir = nullptr;

struct Maker {
  const char* name;
  const char* file;
  const char* make;     // run in the tree; $A is the archive
  const char* extract;  // $A into $O
};
const Maker kMakers[] = {
    {"zip7z", "a.zip", "7z a -bd -tzip \"$A\" . >/dev/null", "7z x -bd -y -o\"$O\" \"$A\" >/dev/null"},
    {"zip", "b.zip", "zip -qr \"$A\" .", "7z x -bd -y -o\"$O\" \"$A\" >/dev/null"},
    {"sevenzip", "c.7z", "7z a -bd -t7z -ms=on \"$A\" . >/dev/null", "7z x -bd -y -o\"$O\" \"$A\" >/dev/null"},
    {"targz", "d.tar.gz", "tar czf \"$A\" .", "bsdtar -xf \"$A\" -C \"$O\""},
    {"wim", "e.wim", "wimlib-imagex capture . \"$A\" >/dev/null", "7z x -bd -y -o\"$O\" \"$A\" >/dev/null"},
    {"quz", "f.quz", "\"$JX7Z\" a -tquz \"$A\" * >/dev/null", "\"$JX7Z\" x \"$A\" -o \"$O\" >/dev/null"},
    // In parts g.z01, g.z02, ..., g.zip: items in every part.
    {"zipsplit", "g.zip", "rm -f \"${A%.zip}\".z?? && zip -qr -s 1m \"$A\" . && test -f \"${A%.zip}\".z03",
     "7z x -bd -y -o\"$O\" \"$A\" >/dev/null"},
};

const Maker& MakerOf(const std::string& name) {
  for (const Maker& m : kMakers)
    if (name == m.name) return m;
  return kMakers[0];
}

std::string Env(const std::string& archive, const std::string& out) {
  return "A=" + Q(archive) + " O=" + Q(out) + " JX7Z=" + Q(Jx7z()) + "; ";
}

TEST_P(ArchiveDrive, ReadsLikeTheToolsExtract) {
  const Maker& m = MakerOf(GetParam());
  const std::string archive = *dir + "/" + m.file, reference = *dir + "/ref-" + m.name;
  ASSERT_EQ(Sh(Env(archive, reference) + "rm -f \"$A\"; cd " + Q(*dir + "/tree") + " && " + m.make), 0);
  ASSERT_EQ(Sh(Env(archive, reference) + "mkdir -p \"$O\" && " + m.extract), 0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive})) << mount.errors;
  EXPECT_EQ(Manifest(mount.folder), Manifest(reference));
  EXPECT_EQ(Sh("diff -r " + Q(mount.folder) + " " + Q(reference)), 0);
  const std::string copy = *dir + "/copy-" + m.name;
  ASSERT_EQ(Sh("cp -r " + Q(mount.folder) + " " + Q(copy)), 0);
  EXPECT_EQ(Sh("diff -r " + Q(copy) + " " + Q(reference)), 0);
  EXPECT_EQ(mount.Stop(), 0);
  Sh("rm -rf " + Q(copy) + " " + Q(reference));
}

// 7z and tar.gz mount through the index handlers' 7z class, which is still to come.
INSTANTIATE_TEST_SUITE_P(Makers, ArchiveDrive, ::testing::Values("zip7z", "zip", "wim", "quz", "zipsplit"));

TEST_F(ArchiveDrive, RarFixtureReadsLikeBsdtar) {
  const std::string archive = std::string(JX_RAR_TEST_DATA) + "/rar5_multiple_files.rar";
  const std::string reference = *dir + "/ref-rar";
  ASSERT_EQ(Sh("mkdir -p " + Q(reference) + " && bsdtar -xf " + Q(archive) + " -C " + Q(reference)), 0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive, "--read-only"})) << mount.errors;
  EXPECT_EQ(Manifest(mount.folder), Manifest(reference));
  EXPECT_EQ(mount.Stop(), 0);
}

// Stored symbolic links show as links to their targets, as bsdtar lists them: RAR 4 keeps the
// target as the item's data under a Unix mode, RAR 5 in a record of its own with the attributes
// of the system that made it.
TEST_F(ArchiveDrive, RarLinksShowAsLinks) {
  struct Row {
    const char* archive;
    const char* link;
    const char* target;
  } rows[] = {
      {"rar.rar", "testlink", "test.txt"},
      {"rar5_unicode.rar", "𝒮𝓎𝓂𝒷𝑜𝓁𝒾𝒸 𝐿𝒾𝓃𝓀.txt", "👋🌎.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.archive);
    const std::string archive = std::string(JX_RAR_TEST_DATA) + "/" + row.archive;
    ASSERT_NE(vdisk::ShOut("bsdtar -tvf " + Q(archive)).find(std::string(row.link) + " -> " + row.target),
              std::string::npos);
    Mount mount;
    ASSERT_TRUE(mount.Start({archive, "--read-only"})) << mount.errors;
    const std::string link = mount.folder + "/" + row.link;
    EXPECT_EQ(vdisk::ShOut("stat -c %F " + Q(link)), "symbolic link\n");
    EXPECT_EQ(vdisk::ShOut("readlink " + Q(link)), std::string(row.target) + "\n");
    EXPECT_EQ(Sh("cmp " + Q(link) + " " + Q(mount.folder + "/" + row.target)), 0);
    EXPECT_EQ(mount.Stop(), 0);
  }
}

// Every path with its type and link target, then every file's sha256: one text to compare.
std::string LinkTree(const std::string& dir) {
  return vdisk::ShOut("cd " + Q(dir) + " && find . -mindepth 1 -printf '%y %p %l\\n' | LC_ALL=C sort && " +
                      "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

// JextorDriver -E with nobody to ask: its exit status.
int ExtractWithDriver(const std::string& archive, const std::string& dest) {
  return Sh("env QT_QPA_PLATFORM=offscreen JEXTOR_UI_SCRIPT=/dev/null " + Q(jxtest::DistDir() + "/JextorDriver") +
            " -E " + Q(archive) + " -o:" + Q(dest) + " </dev/null >/dev/null 2>&1");
}

// RAR 5 archives as other writers make them, read as bsdtar reads RAR's own: links made from
// their link records (Unix links keep their target in the header, with the CRC of no data), and
// extra records the reader does not know or need skipped by their size. The RAR cases are made
// from the fixtures by rar5_edit.py (no RAR writer exists here); each is read by jx7z, by
// JextorDriver -E and on a drive, and compared with bsdtar's extraction of its reference.
TEST_F(ArchiveDrive, RarFiveLinksAndExtraRecordsReadAsBsdtarReadsThem) {
  const std::string work = *dir + "/rar-records";
  const std::string edit = "python3 " + Q(std::string(JX_RAR_TEST_DATA) + "/../rar5_edit.py");
  const std::string zeros = std::string(56, '0');
  struct Row {
    std::string label;
    std::string reference;  // made from $R's fixtures into ref.rar (the fixture itself when empty)
    std::string make;       // from ref.rar into a.rar
  } rows[] = {
      {"rar5 links to a file and a folder", "rar5_symlink.rar", ""},
      // Made by other writers: end headers without their flags field.
      {"other writer: hash record of an unknown type", "rar5_unknown_hash_record.rar", ""},
      {"other writer: record of an unknown type", "rar5_unknown_extra_record.rar", ""},
      {"rar4 link", "rar.rar", ""},
      // Records: their size, type and body (hex).
      {"hash record of an unknown type", "rar5_stored.rar", "add-record helloworld.txt 0202"},
      {"hash record shorter than its type", "rar5_stored.rar", "add-record helloworld.txt 03020107"},
      {"record of an unknown type on a compressed file", "rar5_compressed.rar", "add-record test.bin 03300500"},
      {"record of an unknown type on a link", "rar5_symlink.rar", "add-record dirlink 03300500"},
      {"windows link record", "rar5_symlink.rar", "link dirlink 2 dir"},
      {"encryption record on an empty stored file", "rar5_stored.rar|empty helloworld.txt",
       "add-record helloworld.txt 0100010f" + zeros + zeros + "00000000"},
  };
  ASSERT_EQ(Sh("rm -rf " + Q(work) + " && mkdir -p " + Q(work)), 0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string at = work + "/" + std::to_string(++n);
    const std::string fixture = std::string(JX_RAR_TEST_DATA) + "/" + row.reference.substr(0, row.reference.find('|'));
    std::string made = "mkdir " + Q(at) + " && cd " + Q(at) + " && ";
    if (row.reference.find('|') != std::string::npos)
      made += edit + " " + Q(fixture) + " ref.rar " + row.reference.substr(row.reference.find('|') + 1);
    else
      made += "cp " + Q(fixture) + " ref.rar";
    made += row.make.empty() ? " && cp ref.rar a.rar" : " && " + edit + " ref.rar a.rar " + row.make;
    ASSERT_EQ(Sh(made + " && mkdir ref && bsdtar -xf ref.rar -C ref"), 0);
    const std::string archive = at + "/a.rar", want = LinkTree(at + "/ref");
    ASSERT_NE(want, "");
    EXPECT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(at + "/jx7z") + " >/dev/null"), 0);
    EXPECT_EQ(LinkTree(at + "/jx7z"), want);
    EXPECT_EQ(ExtractWithDriver(archive, at + "/driver"), 0);
    EXPECT_EQ(LinkTree(at + "/driver"), want);
    Mount mount;
    ASSERT_TRUE(mount.Start({archive, "--read-only"})) << mount.errors;
    EXPECT_EQ(LinkTree(mount.folder), want);
    EXPECT_EQ(mount.Stop(), 0);
  }
}

// A junction (a Windows link record) to a folder outside the archive: extraction refuses it by
// name as a link out of the destination and makes the rest; a drive shows it as a link to the
// target its listing gives.
TEST_F(ArchiveDrive, RarFiveJunctionOutsideIsRefusedAndShownAsItsTarget) {
  const std::string work = *dir + "/junction", data = std::string(JX_RAR_TEST_DATA);
  const std::string archive = work + "/j.rar";
  ASSERT_EQ(Sh("rm -rf " + Q(work) + " && mkdir -p " + Q(work) + " && python3 " + Q(data + "/../rar5_edit.py") + " " +
               Q(data + "/rar5_symlink.rar") + " " + Q(archive) + " link dirlink 3 '\\??\\C:\\dir'"),
            0);
  const std::string want = "d . \nd ./dir \nf ./file.txt \nl ./symlink.txt file.txt\n";
  const std::string said = vdisk::ShOut(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(work + "/jx7z") + " 2>&1 >/dev/null; echo $?");
  EXPECT_EQ(said, "jx7z: dirlink: refused: link to an absolute path\n1\n");
  EXPECT_EQ(vdisk::ShOut("cd " + Q(work + "/jx7z") + " && find . -printf '%y %p %l\\n' | LC_ALL=C sort"), want);
  EXPECT_EQ(ExtractWithDriver(archive, work + "/driver"), 1);
  EXPECT_EQ(vdisk::ShOut("cd " + Q(work + "/driver") + " && find . -printf '%y %p %l\\n' | LC_ALL=C sort"), want);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive, "--read-only"})) << mount.errors;
  EXPECT_EQ(vdisk::ShOut("readlink " + Q(mount.folder + "/dirlink")), "/?" "?/C:/dir\n");
  EXPECT_EQ(vdisk::ShOut("readlink " + Q(mount.folder + "/symlink.txt")), "file.txt\n");
  EXPECT_EQ(mount.Stop(), 0);
}

// A solid RAR 5 volume set (made from the set of the fixtures by marking it solid): the drive's
// fast index refuses such a set, and jxmount says so with the module's reason, not as a bare
// failure; jx7z and JextorDriver -E read it as they read the set it was made from.
TEST_F(ArchiveDrive, SolidRarFiveVolumeSetIsRefusedWithItsReasonAndExtracts) {
  const std::string work = *dir + "/solid-set", data = std::string(JX_RAR_TEST_DATA);
  const std::string edit = "python3 " + Q(data + "/../rar5_edit.py");
  ASSERT_EQ(Sh("rm -rf " + Q(work) + " && mkdir -p " + Q(work) + " && cd " + Q(work) +
               " && for i in 1 2 3 4 5 6 7 8; do f=rar5_multiarchive.part0$i.rar; " + edit + " " + Q(data) +
               "/$f $f solid $([ $i = 1 ] && echo first) || exit 1; done"),
            0);
  const std::string archive = work + "/rar5_multiarchive.part01.rar";
  ASSERT_NE(vdisk::ShOut("7z l -slt " + Q(archive) + " | grep -c '^Solid = +'"), "0\n");
  EXPECT_EQ(Sh(Q(Jx7z()) + " x " + Q(data + "/rar5_multiarchive.part01.rar") + " -o " + Q(work + "/plain") + " >/dev/null"),
            0);
  const std::string want = LinkTree(work + "/plain");
  EXPECT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(work + "/jx7z") + " >/dev/null"), 0);
  EXPECT_EQ(LinkTree(work + "/jx7z"), want);
  EXPECT_EQ(ExtractWithDriver(archive, work + "/driver"), 0);
  EXPECT_EQ(LinkTree(work + "/driver"), want);
  Mount m;
  ASSERT_FALSE(m.Start({archive, "--read-only"})) << m.errors;
  int status = 0;
  waitpid(m.pid, &status, 0);
  m.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  m.WaitError("\n");
  EXPECT_EQ(m.errors, "jxmount: cannot mount " + archive +
                          " (0xE0031200: The solid multi-volume of RAR format is not supported!)\n");
}

// RAR 4 archives whose biggest item the decoder cannot decode (bsdtar fails on it too, and with
// it on the rest of the set): the archive mounts, the other items read with the size and CRC that
// Debian's 7z lists, the lost one fails its reads (EIO), and a test names it.
TEST_F(ArchiveDrive, RarItemThatCannotBeDecodedFailsAloneAndTheRestMounts) {
  struct Row {
    const char* archive;
    const char* lost;
    std::vector<std::string> readable;
  } rows[] = {
      {"rar_multivolume.part0001.rar", "ppmd_lzss_conversion_test.txt",
       {"LibarchiveAddingTest.html", "testdir/test.txt", "testdir/LibarchiveAddingTest.html"}},
      {"rar_multi_lzss_blocks.rar", "multi_lzss_blocks_test.txt", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.archive);
    const std::string archive = std::string(JX_RAR_TEST_DATA) + "/" + row.archive;
    EXPECT_NE(vdisk::ShOut("{ bsdtar -xOf " + Q(archive) + " >/dev/null; }").find(row.lost), std::string::npos);
    const std::string test = vdisk::ShOut(Q(Jx7z()) + " t " + Q(archive));
    EXPECT_NE(test.find(std::string(row.lost) + ": data error"), std::string::npos) << test;
    Mount mount;
    ASSERT_TRUE(mount.Start({archive, "--read-only"})) << mount.errors;
    for (const std::string& name : row.readable) {
      SCOPED_TRACE(name);
      const std::string listed = vdisk::ShOut("7z l -slt " + Q(archive) + " | awk -v p=" + Q(name) +
                                              " '/^Path = /{path=substr($0, 8)} /^CRC = / && path == p {print $3}'");
      ASSERT_EQ(listed.size(), 9u) << listed;
      EXPECT_EQ(vdisk::ShOut("python3 -c 'import sys, zlib; print(\"%08X\" % zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
                             Q(mount.folder + "/" + name)),
                listed);
    }
    int fd = open((mount.folder + "/" + row.lost).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4096];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(mount.Stop(), 0);
  }
}

// A solid WIM made by wimcapture whose blob table has a byte set in a field wimlib ignores for
// data in a solid resource (the uncompressed size of such an entry): wimlib still verifies and
// applies every byte, and so does the drive; never an empty file read as good.
TEST_F(ArchiveDrive, SolidWimReadsAsWimlibDoes) {
  const std::string work = *dir + "/solid-wim";
  ASSERT_EQ(Sh("rm -rf " + Q(work) + " && mkdir -p " + Q(work + "/src") + " && cd " + Q(work) +
               " && head -c 16597 /dev/urandom > src/f.bin && seq 1 5000 > src/g.txt"
               " && wimlib-imagex capture src s.wim --solid >/dev/null"),
            0);
  // The entry of f.bin's data: after the 24-byte resource header of the table (offset 48 of the
  // header), entries of 50 bytes ending with the data's SHA-1; its uncompressed size at 16.
  ASSERT_EQ(Sh("cd " + Q(work) + " && python3 -c '\n"
               "import hashlib\n"
               "d = bytearray(open(\"s.wim\", \"rb\").read())\n"
               "size = int.from_bytes(d[48:55], \"little\"); at = int.from_bytes(d[56:64], \"little\")\n"
               "h = hashlib.sha1(open(\"src/f.bin\", \"rb\").read()).digest()\n"
               "found = [e for e in range(at, at + size, 50) if d[e + 30:e + 50] == h and d[e + 7] & 0x10]\n"
               "assert len(found) == 1\n"
               "d[found[0] + 16] ^= 1\n"
               "open(\"b.wim\", \"wb\").write(d)\n'"
               " && wimlib-imagex verify b.wim >/dev/null && mkdir applied && wimapply b.wim applied >/dev/null"
               " && cmp applied/f.bin src/f.bin"),
            0);
  Mount mount;
  ASSERT_TRUE(mount.Start({work + "/b.wim", "--read-only"})) << mount.errors;
  EXPECT_EQ(vdisk::ShOut("stat -c %s " + Q(mount.folder + "/f.bin")), "16597\n");
  EXPECT_EQ(Sh("cmp " + Q(mount.folder + "/f.bin") + " " + Q(work + "/src/f.bin")), 0);
  EXPECT_EQ(Sh("cmp " + Q(mount.folder + "/g.txt") + " " + Q(work + "/src/g.txt")), 0);
  EXPECT_EQ(mount.Stop(), 0);
}

// The same changes on a Quz (saved) and a ZIP (kept in the mount only).
const char kChanges[] =
    "cd \"$M\" && echo new > created.txt && echo replaced > lines.txt && echo more >> empty.txt"
    " && : > random.bin && mv script.sh renamed.sh && mv nested moved && rm many/f1.txt && mkdir made";

TEST_F(ArchiveDrive, QuzChangesAreSavedAndZipChangesAreNot) {
  for (const char* name : {"quz", "zip"}) {
    SCOPED_TRACE(name);
    const Maker& m = MakerOf(name);
    const std::string archive = *dir + "/w-" + m.file, expected = *dir + "/expected-" + name;
    ASSERT_EQ(Sh(Env(archive, expected) + "rm -f \"$A\"; cd " + Q(*dir + "/tree") + " && " + m.make), 0);
    ASSERT_EQ(Sh("rm -rf " + Q(expected) + " && cp -a " + Q(*dir + "/tree") + " " + Q(expected) + " && M=" +
                 Q(expected) + "; " + kChanges),
              0);
    const std::string before = vdisk::ShOut("sha256sum < " + Q(archive));
    std::string saved;
    {
      Mount mount;
      ASSERT_TRUE(mount.Start({archive})) << mount.errors;
      ASSERT_EQ(Sh("M=" + Q(mount.folder) + "; " + kChanges), 0);
      EXPECT_EQ(vdisk::ShOut("cd " + Q(mount.folder) + " && find . | LC_ALL=C sort"),
                vdisk::ShOut("cd " + Q(expected) + " && find . | LC_ALL=C sort"));
      EXPECT_EQ(Sh("diff -r " + Q(mount.folder) + " " + Q(expected)), 0);
      EXPECT_EQ(mount.Stop(), 0);
      saved = mount.output;
    }
    if (std::string(name) == "quz") {
      EXPECT_EQ(saved, "saved " + archive + "\n");
      EXPECT_NE(vdisk::ShOut("sha256sum < " + Q(archive)), before);
      EXPECT_EQ(Sh(Q(Jx7z()) + " t " + Q(archive) + " >/dev/null"), 0);
      Mount again;
      ASSERT_TRUE(again.Start({archive})) << again.errors;
      EXPECT_EQ(Sh("diff -r " + Q(again.folder) + " " + Q(expected)), 0);
      EXPECT_EQ(again.Stop(), 0);
    } else {
      EXPECT_EQ(saved.rfind("not saved: ", 0), 0u) << saved;
      EXPECT_EQ(vdisk::ShOut("sha256sum < " + Q(archive)), before);
    }
  }
}

// The last reader of the drive is killed and the drive stopped at once: the releases the kernel
// still owes come after the signal, and the first SIGTERM still ends the mount.
TEST_F(ArchiveDrive, FirstStopAfterAKilledReaderEndsTheMount) {
  const Maker& m = MakerOf("zip");
  const std::string archive = *dir + "/k-" + m.file;
  ASSERT_EQ(Sh(Env(archive, "") + "rm -f \"$A\"; cd " + Q(*dir + "/tree") + " && " + m.make), 0);
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    Mount mount;
    ASSERT_TRUE(mount.Start({archive})) << mount.errors;
    const std::string file = mount.folder + "/random.bin";
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      int fd = open(file.c_str(), O_RDONLY);
      char buf[4096];
      while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
      }
      pause();
      _exit(0);
    }
    // Killed while it holds the file.
    const std::string fdDir = "/proc/" + std::to_string(reader) + "/fd";
    jxtest::WaitUntil([&] { return Sh("ls -l " + fdDir + " 2>/dev/null | grep -q random.bin") == 0; }, std::chrono::milliseconds(20));
    kill(reader, SIGKILL);
    EXPECT_EQ(mount.Stop(), 0);  // a refused stop leaves it running: -1
    waitpid(reader, nullptr, 0);
  }
}

TEST_F(ArchiveDrive, DiscardAndReadOnlyLeaveTheArchiveAlone) {
  const Maker& m = MakerOf("quz");
  const std::string archive = *dir + "/d-" + m.file;
  ASSERT_EQ(Sh(Env(archive, "") + "rm -f \"$A\"; cd " + Q(*dir + "/tree") + " && " + m.make), 0);
  const std::string before = vdisk::ShOut("sha256sum < " + Q(archive));
  {
    Mount mount;
    ASSERT_TRUE(mount.Start({archive, "--discard"})) << mount.errors;
    ASSERT_EQ(Sh("echo x > " + Q(mount.folder + "/new.txt")), 0);
    EXPECT_EQ(mount.Stop(), 0);
    EXPECT_EQ(mount.output.find("saved " + archive), std::string::npos);
  }
  EXPECT_EQ(vdisk::ShOut("sha256sum < " + Q(archive)), before);
  Mount ro;
  ASSERT_TRUE(ro.Start({archive, "--read-only"})) << ro.errors;
  EXPECT_NE(vdisk::ShOut("echo x 2>&1 > " + Q(ro.folder + "/new.txt")).find("Read-only file system"), std::string::npos);
  EXPECT_NE(vdisk::ShOut("rm " + Q(ro.folder + "/empty.txt") + " 2>&1").find("Read-only file system"), std::string::npos);
  EXPECT_EQ(ro.Stop(), 0);
  EXPECT_EQ(vdisk::ShOut("sha256sum < " + Q(archive)), before);
}

// Quz archives made by the module's creator with settings a save must keep: encrypted data under
// plain names (the mount's password saves it) and stored items (copied as they are, not packed).
TEST_F(ArchiveDrive, QuzSaveKeepsPasswordAndMethod) {
  const std::string work = *dir + "/keep";
  ASSERT_EQ(Sh("rm -rf " + Q(work) + " && mkdir " + Q(work) + " && cd " + Q(work) +
               " && echo secret > a.txt && seq 1 2000000 > big.txt"),
            0);
  struct Row {
    const char* label;
    const char* archive;
    const char* make;   // in the work folder
    std::vector<std::string> mountArgs;
    const char* extractArgs;
  } rows[] = {
      {"encrypted data, plain names", "q.quz", "a -tquz q.quz a.txt -p pw", {"--password", "pw"}, " -p pw"},
      {"stored", "s.quz", "a -tquz s.quz big.txt -mx=0", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string archive = work + "/" + row.archive, out = work + "/x-" + row.archive;
    ASSERT_EQ(Sh("cd " + Q(work) + " && " + Q(Jx7z()) + " --module " + row.make + " >/dev/null"), 0);
    {
      Mount mount;
      std::vector<std::string> args{archive};
      args.insert(args.end(), row.mountArgs.begin(), row.mountArgs.end());
      ASSERT_TRUE(mount.Start(args)) << mount.errors;
      ASSERT_EQ(Sh("printf 'hi' > " + Q(mount.folder + "/added.txt")), 0);
      EXPECT_EQ(mount.Stop(), 0) << mount.errors;
      EXPECT_EQ(mount.output, "saved " + archive + "\n") << mount.errors;
    }
    ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + row.extractArgs + " >/dev/null"), 0);
    EXPECT_EQ(vdisk::ShOut("cat " + Q(out + "/added.txt")), "hi");
    EXPECT_EQ(Sh("cd " + Q(work) + " && for f in " + Q(out) + "/*.txt; do test \"$(basename $f)\" = added.txt || "
                 "cmp \"$(basename $f)\" \"$f\" || exit 1; done"),
              0);
    if (*row.extractArgs) {
      // Still encrypted: without the password nothing comes out.
      EXPECT_NE(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out + "-nopw") + " >/dev/null 2>&1"), 0);
    } else {
      // The stored item was copied, not packed: the archive still holds all its bytes.
      EXPECT_GT(std::stoull(vdisk::ShOut("stat -c %s " + Q(archive))),
                std::stoull(vdisk::ShOut("stat -c %s " + Q(work + "/big.txt"))));
    }
  }
}

// A writable drive's names and attributes as the kernel shows them right after each change,
// while they are held in its caches (looked up, read, open in another process; also under
// another letter case, which names the same file here): new size and bytes at once, listings
// right after a create, delete or rename.
TEST_F(ArchiveDrive, WritableDriveShowsEachChangeAtOnce) {
  const Maker& m = MakerOf("zip");
  const std::string archive = *dir + "/c-" + m.file;
  ASSERT_EQ(Sh(Env(archive, "") + "rm -f \"$A\"; cd " + Q(*dir + "/tree") + " && " + m.make), 0);
  Mount mount;
  ASSERT_TRUE(mount.Start({archive})) << mount.errors;
  // Everything below is cached before the changes: names, attributes and pages.
  const std::string warm = "cd " + Q(mount.folder) + " && { ls -lR; cat lines.txt empty.txt;"
                           " stat LINES.TXT Empty.Txt nested/deeper/deepest/leaf.txt; } >/dev/null 2>&1; ";
  // The holder has the file open before the cut, and keeps it open until after.
  const std::string flags = *dir + "/held-";
  const std::string held = "rm -f " + Q(flags) + "*; (exec 3<lines.txt; : > " + Q(flags + "open") + "; " +
                           jxtest::ShellWaitFor("test -e " + Q(flags + "cut")) + ") & " +
                           jxtest::ShellWaitFor("test -e " + Q(flags + "open")) + "; truncate -s 2 lines.txt && : > " +
                           Q(flags + "cut") + " && wait";
  struct Row {
    const char* label;
    const char* change;
    const char* check;
    const char* expected;
  } rows[] = {
      {"rewritten shorter", "printf 'short\\n' > lines.txt",
       "stat -c %s lines.txt && cat lines.txt && stat LINES.TXT 2>/dev/null | wc -l", "6\nshort\n0\n"},
      {"appended", "echo more >> empty.txt", "stat -c %s empty.txt && cat empty.txt", "5\nmore\n"},
      {"cut while another process holds it open",
       held.c_str(),
       "stat -c %s lines.txt && cat lines.txt", "2\nsh"},
      {"created", "echo new > created.txt", "ls | grep -c created && cat created.txt", "1\nnew\n"},
      {"another case is another file", "echo NEW > CREATED.TXT", "ls | grep -ci created && cat created.txt CREATED.TXT",
       "2\nnew\nNEW\n"},
      {"deleted", "rm created.txt CREATED.TXT", "ls | grep -ci created; stat created.txt 2>/dev/null | wc -l",
       "0\n0\n"},
      {"renamed", "mv script.sh renamed.sh", "ls | grep -c 'script.sh'; ls | grep -c renamed.sh; cat renamed.sh | head -c 9",
       "0\n1\n#!/bin/sh"},
      {"folder renamed with what it holds", "mv nested moved",
       "ls | grep -c nested; cat moved/deeper/deepest/leaf.txt; stat nested/deeper 2>/dev/null | wc -l",
       "0\ninside\n0\n"},
      {"replaced by a rename", "echo other > other.txt && mv other.txt empty.txt",
       "stat -c %s empty.txt && cat empty.txt && ls | grep -c other", "6\nother\n0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(Sh(warm + row.change), 0);
    EXPECT_EQ(vdisk::ShOut("cd " + Q(mount.folder) + " && " + row.check), row.expected);
  }
  EXPECT_EQ(mount.Stop(), 0);
}

}  // namespace

namespace {

// Index files left half written: their temporary names end in ".jxi." and six characters.
std::string HalfWrittenIndexes(const std::string& folder) {
  return vdisk::ShOut("find " + Q(folder) + " -name '*.jxi.*' 2>/dev/null");
}

}  // namespace

// ZIP items that are read at random only through an index: large items of the methods that have
// no fast reader (BZip2, LZMA, Deflate64) and encrypted ones. jxmount builds the index before it
// says "mounted", shows its progress, and the drive reads as 7z extracts; Ctrl-C while it builds
// refuses the mount. No half-written index is left either way.
TEST_F(ArchiveDrive, ZipItemsThatNeedAnIndexReadAfterItIsBuilt) {
  const std::string work = *dir + "/indexed", index = work + "/index";
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " " + Q(index) + " && cd " + Q(work) +
               " && base64 -w 76 /dev/urandom | head -c 12582912 > big.txt && seq 1 2000 > small.txt"),
            0);
  struct Row {
    const char* label;
    const char* options;  // 7z's
    std::vector<std::string> mount;
  } rows[] = {
      {"BZip2", "-mm=BZip2", {}},
      {"LZMA", "-mm=LZMA", {}},
      {"Deflate64", "-mm=Deflate64", {}},
      {"AES-256 Deflate", "-mm=Deflate -mem=AES256 -psecret", {"--password", "secret"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string archive = work + "/" + row.label + ".zip";
    unlink(archive.c_str());
    ASSERT_EQ(Sh("cd " + Q(work) + " && 7z a -bd -tzip " + row.options + " " + Q(archive) + " big.txt small.txt >/dev/null"),
              0);
    Mount m;
    std::vector<std::string> args = {"env", "QUORVEL3_INDEXPATH=" + index, jxtest::DistDir() + "/tools/jxmount", archive,
                                     "--read-only"};
    args.insert(args.end(), row.mount.begin(), row.mount.end());
    ASSERT_TRUE(m.Start(args, /*program given*/ true)) << m.errors;
    EXPECT_TRUE(m.WaitError("jxmount: building the index of " + archive + ": 100%")) << m.errors;
    EXPECT_EQ(Sh("cmp " + Q(m.folder + "/big.txt") + " " + Q(work + "/big.txt")), 0);
    EXPECT_EQ(Sh("cmp " + Q(m.folder + "/small.txt") + " " + Q(work + "/small.txt")), 0);
    // Read at random: the middle, then the end, then the start.
    EXPECT_EQ(Sh("dd if=" + Q(m.folder + "/big.txt") + " of=" + Q(work + "/mid.a") +
                 " bs=100000 skip=60 count=1 status=none && dd if=" + Q(work + "/big.txt") + " of=" + Q(work + "/mid.b") +
                 " bs=100000 skip=60 count=1 status=none && cmp " + Q(work + "/mid.a") + " " + Q(work + "/mid.b")),
              0);
    EXPECT_EQ(HalfWrittenIndexes(index), "");
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(HalfWrittenIndexes(index), "");
  }
  // Ctrl-C while the index is built: the mount is refused, no drive, no half-written index.
  const std::string archive = work + "/stopped.zip";
  ASSERT_EQ(Sh("cd " + Q(work) + " && base64 -w 76 /dev/urandom | head -c 100663296 > huge.txt && 7z a -bd -tzip -mm=BZip2 " +
               Q(archive) + " huge.txt >/dev/null && rm huge.txt"),
            0);
  Sh("rm -rf " + Q(index) + "/*");
  const std::string out = work + "/stopped.out", err = work + "/stopped.err";
  const std::string status = vdisk::ShOut(
      "bash -c " + Q("env QUORVEL3_INDEXPATH=" + index + " " + jxtest::DistDir() + "/tools/jxmount " + archive +
                     " >" + out + " 2>" + err + " & p=$!; " + jxtest::ShellWaitFor("grep -qs \"building the index\" " + err) +
                     "; kill -INT $p; wait $p; echo $?"));
  EXPECT_EQ(status, "1\n") << jxtest::ReadFile(err);
  EXPECT_EQ(jxtest::ReadFile(out), "");
  EXPECT_NE(jxtest::ReadFile(err).find("jxmount: cannot mount " + archive), std::string::npos) << jxtest::ReadFile(err);
  EXPECT_EQ(HalfWrittenIndexes(index), "");
  EXPECT_EQ(vdisk::ShOut("ls -A " + Q(index)), "");
}

// A damaged window of the index a first mount kept is made again by the next mount, which meets
// it: its reads stay right, and the index file is whole again for the mount after it.
TEST_F(ArchiveDrive, DamagedIndexWindowIsMendedByTheMountThatMeetsIt) {
  const std::string work = *dir + "/mended", index = work + "/index", archive = work + "/d.zip";
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " " + Q(index) + " && cd " + Q(work) +
               " && base64 -w 76 /dev/urandom | head -c 25165824 > big.txt && 7z a -bd -tzip " + Q(archive) +
               " big.txt >/dev/null"),
            0);
  auto mount_and_read = [&](const std::vector<int>& mebibytes) {
    Mount m;
    ASSERT_TRUE(m.Start({"env", "QUORVEL3_INDEXPATH=" + index, jxtest::DistDir() + "/tools/jxmount", archive, "--read-only"},
                        /*program given*/ true))
        << m.errors;
    if (mebibytes.empty()) EXPECT_EQ(Sh("cmp " + Q(m.folder + "/big.txt") + " " + Q(work + "/big.txt")), 0);
    for (int at : mebibytes) {
      SCOPED_TRACE(at);
      // Half a MiB past each MiB: every checkpoint of the index starts a read.
      const std::string skip = std::to_string(at * 2 + 1);
      EXPECT_EQ(Sh("dd if=" + Q(m.folder + "/big.txt") + " of=" + Q(work + "/part.a") + " bs=524288 skip=" + skip +
                   " count=1 status=none && dd if=" + Q(work + "/big.txt") + " of=" + Q(work + "/part.b") +
                   " bs=524288 skip=" + skip + " count=1 status=none && cmp " + Q(work + "/part.a") + " " +
                   Q(work + "/part.b")),
                0);
    }
    EXPECT_EQ(m.Stop(), 0);
  };
  mount_and_read({});
  const std::string file = vdisk::ShOut("ls " + Q(index) + "/*.jxi | head -1 | tr -d '\\n'");
  ASSERT_FALSE(file.empty());
  const std::string good = jxtest::ReadFile(file);
  ASSERT_GT(good.size(), 1000u);
  std::string damaged = good;
  damaged[200] ^= 0x55;
  damaged[damaged.size() / 2] ^= 0x55;
  ASSERT_TRUE(jxtest::WriteFile(file, damaged));
  std::vector<int> everywhere;
  for (int at = 23; at >= 0; --at) everywhere.push_back(at);
  mount_and_read(everywhere);
  EXPECT_TRUE(jxtest::ReadFile(file) == good);
  EXPECT_EQ(HalfWrittenIndexes(index), "");
}

// A new folder and a new empty file on a mounted Quz are saved with the time they were made:
// mounted again later, they show that time, not the time of the later mount.
TEST_F(ArchiveDrive, NewFoldersAndEmptyFilesOfAQuzKeepTheirTimes) {
  const std::string work = *dir + "/quz-times", archive = work + "/t.quz";
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " && cd " + Q(work) + " && echo one > one.txt && " + Q(Jx7z()) + " a -tquz " +
               Q(archive) + " one.txt"),
            0);
  time_t made = 0, done = 0;
  {
    Mount m;
    ASSERT_TRUE(m.Start({archive})) << m.errors;
    made = time(nullptr);
    ASSERT_EQ(Sh("mkdir " + Q(m.folder + "/new folder") + " && : > " + Q(m.folder + "/new folder/empty.txt") + " && : > " +
                 Q(m.folder + "/empty.txt")),
              0);
    done = time(nullptr);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.output, "saved " + archive + "\n");
  }
  sleep(3);  // a time taken at the next mount is seconds later than `done`
  Mount m;
  ASSERT_TRUE(m.Start({archive, "--read-only"})) << m.errors;
  for (const char* name : {"new folder", "new folder/empty.txt", "empty.txt"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((m.folder + "/" + name).c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, made - 1);
    EXPECT_LE(st.st_mtime, done + 1);
  }
  EXPECT_EQ(m.Stop(), 0);
}

// An archive encrypted with the password "secret": a wrong password and none are refused, each
// with its reason, and the command exits 1.
static void ExpectRefusedWithoutItsPassword(const std::string& archive) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    const char* why;
  } rows[] = {
      {"wrong password", {archive, "--password", "wrong"}, "CRC error or password error!"},
      {"no password", {archive}, "it is encrypted and no password was given (--password)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Mount m;
    ASSERT_FALSE(m.Start(row.args)) << m.errors;
    int status = 0;
    waitpid(m.pid, &status, 0);
    m.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    m.WaitError("\n");
    EXPECT_EQ(m.errors.rfind("jxmount: cannot mount " + archive + " (0x", 0), 0u) << m.errors;
    EXPECT_NE(m.errors.find(": " + std::string(row.why) + ")\n"), std::string::npos) << m.errors;
  }
}

// An encrypted Quz is mounted only with its password: a wrong one is refused (a save would
// take it for the new items), none is named as missing (the save could not encrypt them).
TEST_F(ArchiveDrive, EncryptedQuzMountsOnlyWithItsPassword) {
  const std::string work = *dir + "/quz-locked", archive = work + "/l.quz";
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " && cd " + Q(work) + " && seq 1 5000 > big.txt && echo one > one.txt && " +
               Q(Jx7z()) + " a -tquz " + Q(archive) + " big.txt one.txt -p secret"),
            0);
  const std::string before = vdisk::ShOut("sha256sum < " + Q(archive));
  ExpectRefusedWithoutItsPassword(archive);
  Mount m;
  ASSERT_TRUE(m.Start({archive, "--password", "secret"})) << m.errors;
  EXPECT_EQ(Sh("cmp " + Q(m.folder + "/big.txt") + " " + Q(work + "/big.txt")), 0);
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_EQ(vdisk::ShOut("sha256sum < " + Q(archive)), before);
}

// An encrypted ZIP (AES and ZipCrypto) is mounted only with its password, tried on an encrypted
// item before the drive appears: without it every read would fail.
TEST_F(ArchiveDrive, EncryptedZipMountsOnlyWithItsPassword) {
  const std::string work = *dir + "/zip-locked";
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " && cd " + Q(work) + " && seq 1 5000 > big.txt && echo one > one.txt && : > empty"), 0);
  for (const char* method : {"AES256", "ZipCrypto"}) {
    SCOPED_TRACE(method);
    const std::string archive = work + "/" + method + ".zip";
    ASSERT_EQ(Sh("cd " + Q(work) + " && 7z a -tzip -psecret -mem=" + method + " " + Q(archive) +
                 " big.txt one.txt empty >/dev/null"),
              0);
    ExpectRefusedWithoutItsPassword(archive);
    Mount m;
    ASSERT_TRUE(m.Start({archive, "--password", "secret"})) << m.errors;
    EXPECT_EQ(Sh("cmp " + Q(m.folder + "/big.txt") + " " + Q(work + "/big.txt")), 0);
    EXPECT_EQ(Sh("cmp " + Q(m.folder + "/one.txt") + " " + Q(work + "/one.txt")), 0);
    EXPECT_EQ(m.Stop(), 0);
  }
}

// A set with a part missing or cut short is refused with the part named, for Quz sets made here
// and RAR 5 sets from the fixtures (Debian's 7z fails their test too); a damaged archive that is
// no set keeps the code's own text.
TEST_F(ArchiveDrive, SetWithAPartMissingOrCutNamesThePart) {
  const std::string work = *dir + "/broken-sets";
  const std::string rar = Q(std::string(JX_RAR_TEST_DATA));
  struct Row {
    const char* label;
    const char* make;  // in a folder of its own
    const char* archive;
    const char* why;
  } rows[] = {
      {"quz part missing", "rm s.part2.quz", "s.part1.quz", "Missing volume: s.part2.quz"},
      {"quz part cut", "truncate -s 9000 s.part2.quz", "s.part1.quz", "Volume cut short or damaged: s.part2.quz"},
      {"rar5 part missing", "cp $R/rar5_multiarchive.part0*.rar . && rm rar5_multiarchive.part03.rar",
       "rar5_multiarchive.part01.rar", "Missing volume : rar5_multiarchive.part03.rar"},
      {"rar5 part cut", "cp $R/rar5_multiarchive.part0*.rar . && truncate -s 9000 rar5_multiarchive.part03.rar",
       "rar5_multiarchive.part01.rar", "Volume cut short or damaged: rar5_multiarchive.part03.rar"},
      {"rar5 last part cut", "cp $R/rar5_multiarchive.part0*.rar . && truncate -s 5000 rar5_multiarchive.part08.rar",
       "rar5_multiarchive.part01.rar", "Volume cut short or damaged: rar5_multiarchive.part08.rar"},
      {"rar5 archive cut, no set", "cp $R/rar5_multiple_files.rar . && truncate -s 1000 rar5_multiple_files.rar",
       "rar5_multiple_files.rar", "The data is invalid"},
  };
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " && cd " + Q(work) + " && head -c 2500000 /dev/urandom > big.bin && echo one > one.txt && " +
               Q(Jx7z()) + " a -tquz s.quz big.bin one.txt -v1m >/dev/null && test -f s.part3.quz"),
            0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string at = work + "/" + std::to_string(++n);
    ASSERT_EQ(Sh("mkdir " + Q(at) + " && cp " + Q(work) + "/s.part*.quz " + Q(at) + " && cd " + Q(at) + " && R=" + rar + " && " +
                 row.make),
              0);
    const std::string archive = at + "/" + row.archive;
    if (std::string(row.archive).find(".rar") != std::string::npos) EXPECT_NE(Sh("7z t " + Q(archive) + " >/dev/null 2>&1"), 0);
    Mount m;
    ASSERT_FALSE(m.Start({archive, "--read-only"})) << m.errors;
    int status = 0;
    waitpid(m.pid, &status, 0);
    m.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    m.WaitError("\n");
    EXPECT_EQ(m.errors, "jxmount: cannot mount " + archive + " (0x8007000D: " + row.why + ")\n");
  }
}

// A large deflated ZIP item is decoded ahead of a sequential reader on a thread of the reader's
// own. Readers of the same item at once (two from the start, one from the middle, one backwards)
// each get its bytes as unzip extracts them; a copy whose stream is damaged past its middle fails
// a sequential read there with EIO, and every byte delivered before it is right.
TEST_F(ArchiveDrive, DeflatedItemReadAheadServesEveryReaderAndFailsDamageWithEio) {
  const std::string work = *dir + "/readahead", index = work + "/index";
  constexpr int kMiB = 1 << 20, kSize = 24 * kMiB, kBad = 16 * kMiB;
  ASSERT_EQ(Sh("mkdir -p " + Q(work) + " " + Q(index)), 0);
  // Words of a random text, so deflate uses both literals and matches; the stream is flushed to
  // a byte boundary at kBad, where the damaged copy gets a block of the reserved type.
  jxtest::WriteFile(work + "/text.py", R"(import random, sys
size, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(68)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(5000)]
parts, n = [], 0
while n < size:
    line = b' '.join(rng.choice(words) for _ in range(12)) + b' %d\n' % rng.getrandbits(40)
    parts.append(line); n += len(line)
open(out, 'wb').write(b''.join(parts)[:size])
)");
  const std::string archive = work + "/a.zip", damaged = archive + ".damaged", data = work + "/data";
  ASSERT_EQ(Sh("python3 " + Q(work + "/text.py") + " " + std::to_string(kSize) + " " + Q(data) + " && python3 " +
               Q(JX_FLUSHED_ZIP) + " " + Q(data) + " " + std::to_string(kBad) + " " + Q(archive)),
            0);
  ASSERT_EQ(Sh("unzip -p " + Q(archive) + " a.txt | cmp - " + Q(data)), 0) << "the fixture itself";
  ASSERT_NE(Sh("unzip -tq " + Q(damaged) + " >/dev/null 2>&1"), 0) << "the damaged fixture";
  auto mount = [&](Mount& m, const std::string& zip) {
    return m.Start({"env", "QUORVEL3_INDEXPATH=" + index, jxtest::DistDir() + "/tools/jxmount", zip, "--read-only"},
                   /*program given*/ true);
  };
  {
    SCOPED_TRACE("readers at once");
    Mount m;
    ASSERT_TRUE(mount(m, archive)) << m.errors;
    const std::string item = m.folder + "/a.txt";
    const std::string backwards = "import os, sys\n"
                                  "f = os.open(sys.argv[1], os.O_RDONLY); n = os.fstat(f).st_size; step = 1 << 20\n"
                                  "parts = [os.pread(f, step, at) for at in range((n - 1) // step * step, -1, -step)]\n"
                                  "open(sys.argv[2], 'wb').write(b''.join(reversed(parts)))\n";
    jxtest::WriteFile(work + "/backwards.py", backwards);
    const int rc = Sh("cd " + Q(work) + " && { cat " + Q(item) + " > one & cat " + Q(item) + " > two & dd if=" + Q(item) +
                      " of=middle bs=64K skip=" + std::to_string(kSize / 2 / 65536) +
                      " status=none & python3 backwards.py " + Q(item) + " back & wait; }");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Sh("cmp " + Q(work + "/one") + " " + Q(data)), 0);
    EXPECT_EQ(Sh("cmp " + Q(work + "/two") + " " + Q(data)), 0);
    EXPECT_EQ(Sh("tail -c " + std::to_string(kSize / 2) + " " + Q(data) + " | cmp - " + Q(work + "/middle")), 0);
    EXPECT_EQ(Sh("cmp " + Q(work + "/back") + " " + Q(data)), 0);
    EXPECT_EQ(m.Stop(), 0);
  }
  {
    SCOPED_TRACE("damaged");
    Mount m;
    ASSERT_TRUE(mount(m, damaged)) << m.errors;
    const std::string item = m.folder + "/a.txt";
    // Twice at once, then once more: the failure is no chance of timing.
    for (const char* run : {"{ dd if=$I of=d1 bs=128K 2>e1 & dd if=$I of=d2 bs=128K 2>e2 & wait; }",
                            "dd if=$I of=d3 bs=1M 2>e3"}) {
      SCOPED_TRACE(run);
      Sh("cd " + Q(work) + " && I=" + Q(item) + " && " + run);
    }
    for (const char* n : {"1", "2", "3"}) {
      SCOPED_TRACE(n);
      const std::string got = work + "/d" + n;
      EXPECT_NE(jxtest::ReadFile(work + "/e" + n).find("Input/output error"), std::string::npos)
          << jxtest::ReadFile(work + "/e" + n);
      const std::string bytes = jxtest::ReadFile(got);
      EXPECT_LE(bytes.size(), size_t{kBad});
      EXPECT_EQ(Sh("cmp -n " + std::to_string(bytes.size()) + " " + Q(got) + " " + Q(data)), 0);
    }
    EXPECT_EQ(m.Stop(), 0);
  }
  Sh("rm -rf " + Q(work));
}
