// jx7z, the developer command: listing lines, exit codes, and extraction that stays inside -o.
#include "archive_test_util.h"

#include <gtest/gtest.h>

using namespace archive_test;

namespace {

std::string In(const std::string& dir, const std::string& cmd) { return "cd " + Quote(dir) + " && LC_ALL=C.UTF-8 " + cmd; }

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool IsLink(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(Jx7z, ListLines) {
  std::string w = jxtest::MakeTempDir("l");
  mkdir((w + "/d").c_str(), 0777);
  jxtest::WriteFile(w + "/d/hello.txt", "hello\n");
  ASSERT_EQ(Shell(In(w, "zip -qr a.zip d")), 0);
  int code = -1;
  std::string out = CommandOutput(In(w, Jx7z() + " l a.zip"), &code);
  EXPECT_EQ(code, 0);
  // size, CRC in hex or -, attributes in hex, path with '/'.
  EXPECT_NE(out.find("0 - "), std::string::npos);
  EXPECT_NE(out.find("6 363A3020 "), std::string::npos);
  EXPECT_NE(out.find(" d/hello.txt\n"), std::string::npos);
}

TEST(Jx7z, ExitCodes) {
  std::string w = jxtest::MakeTempDir("e");
  jxtest::WriteFile(w + "/f.txt", std::string(5000, 'x'));
  ASSERT_EQ(Shell(In(w, "zip -q -0 good.zip f.txt && cp good.zip bad.zip")), 0);
  // Damage one byte of the stored data: the CRC no longer matches.
  {
    std::string z = jxtest::ReadFile(w + "/bad.zip");
    size_t at = z.find(std::string(100, 'x'));
    ASSERT_NE(at, std::string::npos);
    z[at + 50] = 'y';
    jxtest::WriteFile(w + "/bad.zip", z);
  }
  jxtest::WriteFile(w + "/text.txt", "not an archive\n");
  struct Row {
    const char* label;
    std::string args;
    int code;
  } rows[] = {
      {"good test", "t good.zip", 0},
      {"good extract", "x good.zip -o out1", 0},
      {"crc error test", "t bad.zip", 1},
      {"crc error extract", "x bad.zip -o out2", 1},
      {"missing archive", "l missing.zip", 2},
      {"not an archive", "l text.txt", 2},
      {"unknown command", "q good.zip", 2},
      {"unknown format to create", "a -tnosuch n.x f.txt", 2},
      {"missing source", "a -tzip n.zip nosuchfile", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    int code = -1;
    std::string err = CommandOutput(In(w, Jx7z() + " " + r.args + " 2>&1 >/dev/null"), &code);
    EXPECT_EQ(code, r.code);
    if (r.code == 2) {
      // One line saying why.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.rfind("jx7z: ", 0), 0u) << err;
    }
  }
  EXPECT_EQ(jxtest::ReadFile(w + "/out1/f.txt"), std::string(5000, 'x'));
  // The damaged item leaves no file that looks complete, and no partial file either.
  EXPECT_FALSE(Exists(w + "/out2/f.txt"));
  EXPECT_FALSE(Exists(w + "/out2/f.txt.jx7z-partial"));
  EXPECT_FALSE(Exists(w + "/n.zip"));
  EXPECT_FALSE(Exists(w + "/n.zip.jx7z-partial"));
}

TEST(Jx7z, CommandTexts) {
  std::string w = jxtest::MakeTempDir("c");
  int code = -1;
  std::string usage = CommandOutput(In(w, Jx7z() + " 2>&1"), &code);
  EXPECT_EQ(code, 2);
  for (const char* word : {"l|t ARCHIVE", "x ARCHIVE -o DIR", "a -tFORMAT ARCHIVE FILE...", "-p PASSWORD", "-mx=N",
                           "-mhe", "-v SIZE"})
    EXPECT_NE(usage.find(word), std::string::npos) << word << " in " << usage;
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage;

  mkdir((w + "/folder").c_str(), 0777);
  for (const char* cmd : {" l folder", " t folder", " x folder -o out"}) {
    std::string err = CommandOutput(In(w, Jx7z() + cmd + " 2>&1"), &code);
    EXPECT_EQ(code, 2) << cmd;
    EXPECT_EQ(err, "jx7z: folder: is a folder, not an archive\n") << cmd;
  }

  // "a ARCHIVE ." adds the folder's contents, never the archive itself.
  mkdir((w + "/folder/sub").c_str(), 0777);
  jxtest::WriteFile(w + "/folder/one.txt", "1");
  jxtest::WriteFile(w + "/folder/sub/two.txt", "2");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Shell(In(w + "/folder", Jx7z() + " a -tzip self.zip .")), 0);
    std::string list = CommandOutput(In(w + "/folder", Jx7z() + " l self.zip"), &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(list.find(" one.txt\n"), std::string::npos) << list;
    EXPECT_NE(list.find(" sub/two.txt\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("self.zip"), std::string::npos) << list;
    EXPECT_EQ(list.find(" ./"), std::string::npos) << list;
  }
}

TEST(Jx7z, DamagedArchiveListsWhatItCanAndFails) {
  std::string w = jxtest::MakeTempDir("d");
  for (int i = 0; i < 4; ++i) jxtest::WriteFile(w + "/f" + std::to_string(i) + ".txt", std::string(300, 'a' + i));
  ASSERT_EQ(Shell(In(w, "zip -q -0 a.zip f0.txt f1.txt f2.txt f3.txt")), 0);
  // Cut inside the third item: no central directory left.
  ASSERT_EQ(Shell(In(w, "head -c 800 a.zip > cut.zip")), 0);
  int code = -1;
  std::string out = CommandOutput(In(w, Jx7z() + " l cut.zip 2>err.txt"), &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find(" f0.txt\n"), std::string::npos) << out;
  EXPECT_EQ(jxtest::ReadFile(w + "/err.txt"), "jx7z: cut.zip: Unexpected end of archive\n");
  EXPECT_EQ(Shell(In(w, Jx7z() + " t cut.zip")), 1);
  EXPECT_EQ(Shell(In(w, Jx7z() + " x cut.zip -o out")), 1);
  // What was written is whole; the cut item is not there.
  EXPECT_EQ(jxtest::ReadFile(w + "/out/f0.txt"), std::string(300, 'a'));
  EXPECT_EQ(jxtest::ReadFile(w + "/out/f1.txt"), std::string(300, 'b'));
  EXPECT_FALSE(Exists(w + "/out/f2.txt"));
  EXPECT_FALSE(Exists(w + "/out/f2.txt.jx7z-partial"));
}

// A numbered set that lacks a part, or has one cut short, is never read as a plain file: nothing
// is written, and the part is named. A split file that is no archive still joins.
TEST(Jx7z, IncompleteVolumeSetsNameThePart) {
  std::string w = jxtest::MakeTempDir("vols");
  ASSERT_EQ(Shell(In(w, "head -c 2500000 /dev/urandom > big.bin && echo hi > small.txt")), 0);
  ASSERT_EQ(Shell(In(w, "7z a -bd -v1m v.7z big.bin small.txt >/dev/null")), 0);
  ASSERT_EQ(Shell(In(w, "7z a -bd -tzip -v1m v.zip big.bin small.txt >/dev/null")), 0);
  ASSERT_EQ(Shell(In(w, "zip -q -s 1m zs.zip big.bin small.txt && cp big.bin plain.bin && split -b 1m -d -a 3 "
                        "--numeric-suffixes=1 plain.bin plain.bin.")), 0);
  struct Row {
    const char* label;
    std::vector<std::string> parts;  // copied into the row's folder
    std::string cut;                 // this part cut to half
    std::string command;
    int code;
    std::string err;
  } rows[] = {
      {"7z set complete", {"v.7z.001", "v.7z.002", "v.7z.003"}, "", "x v.7z.001", 0, ""},
      {"7z set, last part missing", {"v.7z.001", "v.7z.002"}, "", "x v.7z.001", 2,
       "jx7z: v.7z.001: Unexpected end of archive: the volume v.7z.003 is missing\n"},
      {"7z set, middle part missing", {"v.7z.001", "v.7z.003"}, "", "x v.7z.001", 2,
       "jx7z: v.7z.001: Unexpected end of archive: the volume v.7z.002 is missing\n"},
      {"7z set, middle part cut", {"v.7z.001", "v.7z.002", "v.7z.003"}, "v.7z.002", "x v.7z.001", 2,
       "jx7z: v.7z.001: Unexpected end of archive: the volume v.7z.002 is cut short\n"},
      {"7z set listed", {"v.7z.001"}, "", "l v.7z.001", 2,
       "jx7z: v.7z.001: Unexpected end of archive: the volume v.7z.002 is missing\n"},
      {"7z set tested", {"v.7z.001"}, "", "t v.7z.001", 2,
       "jx7z: v.7z.001: Unexpected end of archive: the volume v.7z.002 is missing\n"},
      {"7z set through the module", {"v.7z.001"}, "", "--module x v.7z.001", 2,
       "jx7z: v.7z.001: Unexpected end of archive: a volume of the set is missing or cut short\n"},
      // The ZIP handler reads a cut ZIP from its local headers and finds the cut as it extracts.
      {"zip set of numbered parts", {"v.zip.001"}, "", "x v.zip.001", 1,
       "jx7z: big.bin: CRC error\njx7z: v.zip.001: Unexpected end of archive\n"},
      {"plain split file joins", {"plain.bin.001", "plain.bin.002", "plain.bin.003"}, "", "x plain.bin.001", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string d = jxtest::MakeTempDir("set");
    for (const std::string& p : r.parts) ASSERT_EQ(Shell("cp " + Quote(w + "/" + p) + " " + Quote(d)), 0);
    if (!r.cut.empty()) {
      ASSERT_EQ(Shell(In(d, "truncate -s 300000 " + r.cut)), 0);
    }
    int code = Shell(In(d, Jx7z() + " " + r.command + " -o out 2>err.txt >/dev/null"));
    EXPECT_EQ(code, r.code);
    if (r.code != 0) {
      EXPECT_EQ(jxtest::ReadFile(d + "/err.txt"), r.err);
      // Nothing at all, least of all the joined stream under the set's name.
      EXPECT_FALSE(Exists(d + "/out/v.7z"));
      EXPECT_FALSE(Exists(d + "/out/big.bin"));
    } else if (r.command.find("plain") != std::string::npos) {
      EXPECT_EQ(Shell("cmp -s " + Quote(w + "/plain.bin") + " " + Quote(d + "/out/plain.bin")), 0);
    } else {
      EXPECT_EQ(Shell("cmp -s " + Quote(w + "/big.bin") + " " + Quote(d + "/out/big.bin")), 0);
    }
  }
  // A ZIP set of .z01 parts names its missing part; the item it spans is not written.
  std::string d = jxtest::MakeTempDir("z01");
  ASSERT_EQ(Shell("cp " + Quote(w + "/zs.zip") + " " + Quote(w + "/zs.z01") + " " + Quote(d)), 0);
  EXPECT_EQ(Shell(In(d, Jx7z() + " x zs.zip -o out 2>err.txt >/dev/null")), 1);
  EXPECT_NE(jxtest::ReadFile(d + "/err.txt").find("Missing volume : zs.z02"), std::string::npos)
      << jxtest::ReadFile(d + "/err.txt");
  EXPECT_FALSE(Exists(d + "/out/big.bin"));
}

// Quz parts carry their set's mark: a set written over a larger one of the same name reads alone
// though the older set's higher parts are still there, and a part of another set among a set's
// parts is named, never read as one of them.
TEST(Jx7z, QuzSetsDoNotJoinPartsOfAnotherSet) {
  std::string w = jxtest::MakeTempDir("mix");
  ASSERT_EQ(Shell(In(w, "mkdir big small && head -c 4300000 /dev/urandom > big/old.bin && "
                        "head -c 1500000 /dev/urandom > small/new.bin")),
            0);
  ASSERT_EQ(Shell(In(w, Jx7z() + " a -tquz v.quz big -v 1m >/dev/null && " + Jx7z() + " a -tquz w.quz big -v 1m >/dev/null && " +
                        Jx7z() + " a -tquz v.quz small -v 1m >/dev/null")),
            0);
  ASSERT_TRUE(Exists(w + "/v.part5.quz"));  // the older set's, left by jx7z
  int code = -1;
  std::string out = CommandOutput(In(w, Jx7z() + " l v.part1.quz 2>&1"), &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("big"), std::string::npos) << out;
  EXPECT_NE(out.find(" small/new.bin\n"), std::string::npos) << out;
  EXPECT_EQ(Shell(In(w, Jx7z() + " x v.part1.quz -o out >/dev/null 2>&1")), 0);
  EXPECT_EQ(Shell(In(w, "cmp -s small/new.bin out/small/new.bin && test ! -e out/big")), 0);

  ASSERT_EQ(Shell(In(w, "cp v.part2.quz w.part2.quz")), 0);
  std::string err = CommandOutput(In(w, Jx7z() + " x w.part1.quz -o outw 2>&1 >/dev/null"), &code);
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("jx7z: w.part1.quz: Volume of another archive: w.part2.quz\n"), std::string::npos) << err;
  EXPECT_FALSE(Exists(w + "/outw/big/old.bin"));
  err = CommandOutput(In(w, Jx7z() + " l v.part3.quz 2>&1 >/dev/null"), &code);
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("Volume of another archive: v.part2.quz"), std::string::npos) << err;
}

// A name the file system cannot hold fails that item alone, named; the items after it are
// extracted, and a name that fits but whose temporary name would not is extracted whole.
TEST(Jx7z, ItemNamesTooLongForTheDiskFailAlone) {
  std::string w = jxtest::MakeTempDir("n");
  const std::string tooLong(300, 'x'), fits(250, 'y'), inFolder = std::string(260, 'd') + "/in.txt";
  jxtest::WriteFile(w + "/make.py",
                    "import zipfile\n"
                    "with zipfile.ZipFile('long.zip', 'w') as z:\n"
                    "    for n in ['a.txt', '" + tooLong + ".txt', '" + inFolder + "', '" + fits + "', 'z.txt']:\n"
                    "        z.writestr(n, n[-5:])\n");
  ASSERT_EQ(Shell(In(w, "python3 make.py")), 0);
  int code = -1;
  std::string err = CommandOutput(In(w, Jx7z() + " x long.zip -o out 2>&1 >/dev/null"), &code);
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("jx7z: " + tooLong + ".txt: refused: cannot create file: File name too long\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("jx7z: " + inFolder + ": refused: cannot create folder: File name too long\n"), std::string::npos)
      << err;
  EXPECT_EQ(jxtest::ReadFile(w + "/out/a.txt"), "a.txt");
  EXPECT_EQ(jxtest::ReadFile(w + "/out/" + fits), fits.substr(245));
  EXPECT_EQ(jxtest::ReadFile(w + "/out/z.txt"), "z.txt");
  EXPECT_EQ(Shell("test $(ls -A " + Quote(w + "/out") + " | wc -l) -eq 3"), 0) << "no partial file is left";
}

TEST(Jx7z, ExtractionStaysInside) {
  std::string w = jxtest::MakeTempDir("s");
  std::string abs = w + "/abs-target";
  // Names and links that point out of the destination, beside harmless ones.
  std::string py =
      "import zipfile, tarfile, io, sys\n"
      "z = zipfile.ZipFile('evil.zip', 'w')\n"
      "for n in ['../evil1.txt', '" + abs + "/evil2.txt', 'C:/evil3.txt', 'sub/../../evil4.txt', 'ok.txt']:\n"
      "    z.writestr(zipfile.ZipInfo(n), b'data')\n"
      "z.close()\n"
      "t = tarfile.open('evil.tar', 'w')\n"
      "def link(name, target):\n"
      "    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)\n"
      "def file(name):\n"
      "    i = tarfile.TarInfo(name); i.size = 4; t.addfile(i, io.BytesIO(b'data'))\n"
      "link('out1', '/tmp'); link('out2', '../..'); link('dir/out3', '../../x')\n"
      "file('dir/real.txt'); link('in1', 'dir/real.txt'); link('in2', 'dir')\n"
      "file('in2/through.txt'); file('out1/evil5.txt')\n"
      "t.close()\n";
  jxtest::WriteFile(w + "/make.py", py);
  ASSERT_EQ(Shell(In(w, "python3 make.py")), 0);
  mkdir((w + "/dest").c_str(), 0777);

  int code = -1;
  std::string err = CommandOutput(In(w, Jx7z() + " x evil.zip -o dest/z 2>&1"), &code);
  EXPECT_EQ(code, 1) << err;
  EXPECT_EQ(jxtest::ReadFile(w + "/dest/z/ok.txt"), "data");
  EXPECT_FALSE(Exists(w + "/dest/evil1.txt"));
  EXPECT_FALSE(Exists(w + "/evil1.txt"));
  EXPECT_FALSE(Exists(abs));
  EXPECT_FALSE(Exists(w + "/dest/evil4.txt"));
  EXPECT_FALSE(Exists(w + "/dest/z/C:"));

  err = CommandOutput(In(w, Jx7z() + " x evil.tar -o dest/t 2>&1"), &code);
  EXPECT_EQ(code, 1) << err;
  // Refused links are not made; a later item of the same name is an ordinary folder inside.
  EXPECT_FALSE(IsLink(w + "/dest/t/out1"));
  EXPECT_FALSE(Exists(w + "/dest/t/out2"));
  EXPECT_FALSE(Exists(w + "/dest/t/dir/out3"));
  EXPECT_EQ(jxtest::ReadFile(w + "/dest/t/dir/real.txt"), "data");
  char target[256] = {};
  ASSERT_GT(readlink((w + "/dest/t/in1").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "dir/real.txt");
  // Nothing is written through a link, even one that stays inside.
  EXPECT_FALSE(Exists(w + "/dest/t/dir/through.txt"));
  EXPECT_FALSE(Exists("/tmp/evil5.txt"));
}

}  // namespace
