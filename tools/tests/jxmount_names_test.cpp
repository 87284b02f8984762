// Names on a drive as Linux spells them: characters Windows forbids (\ : * ? " < > | and control
// characters) and a trailing '.' or ' ' (which Windows strips) created, listed, read, renamed,
// deleted and saved through a mounted Quz, extracted again by jx7z and 7z; ZIP items holding
// them; and ZIP names stored in the OEM code page.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

// Python literals of the names every test uses; "d\\x.txt" sits beside a folder d holding x.txt.
const char kNames[] =
    "['log_12:00.txt', 'what?.txt', 'st*r.txt', 'd\\\\x.txt', 'lt<gt>.txt', 'pi|pe.txt', 'quo\"te.txt',"
    " 'ctl\\x01.txt', 'tab\\t.txt',"
    // Names Windows strips to another ('report.' and 'report' stay two files), leading spaces and dots.
    " 'report', 'report.', 'trail. ', 'sp ', 'a. .', '...x', '..x.', '...', ' lead', '   ']";

// A python run with the names as N and the given arguments; its output.
std::string Py(const std::string& body, int* status = nullptr, const std::string& args = "") {
  const std::string script = "import os, sys, json\nN = " + std::string(kNames) + "\n" + body;
  const std::string file = jxtest::MakeTempDir("py") + "/s.py";
  FILE* f = fopen(file.c_str(), "w");
  if (!f) return "";
  fputs(script.c_str(), f);
  fclose(f);
  return ShOut("python3 " + Q(file) + " " + args + " 2>&1", status);
}

// Each name's file written in folder D with its index as content, and d/x.txt.
const char kWrite[] =
    "D = sys.argv[1] if len(sys.argv) > 1 else os.environ['D']\n"
    "os.makedirs(os.path.join(D, 'd'), exist_ok=True)\n"
    "open(os.path.join(D, 'd', 'x.txt'), 'w').write('inner')\n"
    "for i, n in enumerate(N): open(os.path.join(D, n), 'w').write('content %d' % i)\n";

// What folder D holds: every name (escaped) with its content, sorted.
const char kManifest[] =
    "D = os.environ['D']\n"
    "out = []\n"
    "for root, dirs, files in os.walk(D):\n"
    "  for f in files:\n"
    "    p = os.path.join(root, f)\n"
    "    out.append((os.path.relpath(p, D), open(p).read()))\n"
    "print(json.dumps(sorted(out)))\n";

std::string Manifest(const std::string& dir) {
  setenv("D", dir.c_str(), 1);
  std::string m = Py(kManifest);
  unsetenv("D");
  return m;
}

class DriveNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir_ = jxtest::MakeTempDir("names");
  }
  std::string dir_;
};

// Through a mounted Quz: made, listed, read, renamed, deleted; saved; extracted by jx7z with
// the same names; packed into a ZIP by jx7z and extracted by 7z with the same names.
TEST_F(DriveNames, ReservedCharactersLiveThroughAQuzDrive) {
  const std::string quz = dir_ + "/n.quz", expected = dir_ + "/expected";
  ASSERT_EQ(Sh("mkdir -p " + Q(dir_ + "/seed") + " " + Q(expected) + " && echo seed > " + Q(dir_ + "/seed/seed.txt") +
               " && cd " + Q(dir_ + "/seed") + " && " + Q(Jx7z()) + " a -tquz " + Q(quz) + " seed.txt >/dev/null"),
            0);
  // The same steps on a local folder give the expected result.
  const std::string steps =
      "import shutil\n"
      "D = os.environ['D']\n" +
      std::string(kWrite) +
      "os.rename(os.path.join(D, 'log_12:00.txt'), os.path.join(D, 'log_13:00.txt'))\n"
      "os.remove(os.path.join(D, 'what?.txt'))\n"
      "print(sorted(os.listdir(D)))\n"
      "print(open(os.path.join(D, 'd', 'x.txt')).read(), open(os.path.join(D, 'd\\\\x.txt')).read())\n";
  ASSERT_EQ(Sh("cp " + Q(dir_ + "/seed/seed.txt") + " " + Q(expected)), 0);
  setenv("D", expected.c_str(), 1);
  const std::string local = Py(steps);
  {
    Mount m;
    ASSERT_TRUE(m.Start({quz})) << m.errors;
    setenv("D", m.folder.c_str(), 1);
    int status = 0;
    const std::string onDrive = Py(steps, &status);
    EXPECT_EQ(status, 0) << onDrive;
    EXPECT_EQ(onDrive, local);
    EXPECT_NE(onDrive.find("inner content 3"), std::string::npos) << onDrive;  // 'd\x.txt' is not d/x.txt
    EXPECT_EQ(Manifest(m.folder), Manifest(expected));
    // Deleting 'd\x.txt' leaves d/x.txt.
    EXPECT_EQ(Sh("rm " + Q(m.folder + "/d\\x.txt") + " && rm " + Q(expected + "/d\\x.txt") + " && test -f " +
                 Q(m.folder + "/d/x.txt")),
              0);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.output, "saved " + quz + "\n");
  }
  unsetenv("D");
  const std::string jx = dir_ + "/jx", zip = dir_ + "/n.zip", sz = dir_ + "/sz";
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(quz) + " -o " + Q(jx) + " >/dev/null"), 0);
  EXPECT_EQ(Manifest(jx), Manifest(expected));
  // Mounted again, the saved names are the same.
  {
    Mount again;
    ASSERT_TRUE(again.Start({quz, "--read-only"})) << again.errors;
    EXPECT_EQ(Manifest(again.folder), Manifest(expected));
    EXPECT_EQ(again.Stop(), 0);
  }
  ASSERT_EQ(Sh("cd " + Q(jx) + " && " + Q(Jx7z()) + " a -tzip " + Q(zip) + " . >/dev/null"), 0);
  ASSERT_EQ(Sh("7z x -bd -y -o" + Q(sz) + " " + Q(zip) + " >/dev/null"), 0);
  EXPECT_EQ(Manifest(sz), Manifest(expected));
}

// Items made on Linux with such names (ZIP, WIM) open on a drive and extract under their names.
TEST_F(DriveNames, ArchiveItemsWithReservedCharactersOpen) {
  const std::string src = dir_ + "/src";
  ASSERT_EQ(Sh("mkdir -p " + Q(src)), 0);
  int status = 0;
  const std::string written = Py(kWrite, &status, Q(src));
  ASSERT_EQ(status, 0) << written;
  const std::string expected = Manifest(src);
  struct Row {
    const char* label;
    const char* file;
    std::string make;  // run in src; $A is the archive
  } rows[] = {
      {"python zipfile", "p.zip",
       "python3 -c \"import zipfile, os, sys\n"
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "for root, dirs, files in os.walk('.'):\n"
       "  for f in files: z.write(os.path.join(root, f))\n"
       "z.close()\" \"$A\""},
      {"7z zip", "s.zip", "7z a -bd -tzip \"$A\" . >/dev/null"},
      {"wimlib", "w.wim", "wimlib-imagex capture . \"$A\" >/dev/null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string archive = dir_ + "/" + r.file, out = dir_ + "/out-" + r.file;
    ASSERT_EQ(Sh("cd " + Q(src) + " && A=" + Q(archive) + " && " + r.make), 0);
    {
      Mount m;
      ASSERT_TRUE(m.Start({archive})) << m.errors;
      EXPECT_EQ(Manifest(m.folder), expected);
      EXPECT_EQ(m.Stop(), 0);
    }
    ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
    EXPECT_EQ(Manifest(out), expected);
  }
}

// The archive engine compresses such files into a Quz and extracts them under their names.
TEST_F(DriveNames, TheEngineCompressesAndExtractsSuchNames) {
  const std::string src = dir_ + "/src", quz = dir_ + "/e.quz", out = dir_ + "/out";
  ASSERT_EQ(Sh("mkdir -p " + Q(src) + " " + Q(out)), 0);
  int status = 0;
  const std::string written = Py(kWrite, &status, Q(src));
  ASSERT_EQ(status, 0) << written;
  const std::string engine = jxtest::DistDir() + "/tools/jxengine";
  // '*' leaves out the names that start with a dot ("...", "..x.").
  const std::string packed = ShOut("cd " + Q(src) + " && " + Q(engine) + " compress " + Q(quz) + " * ..?* 2>&1", &status);
  ASSERT_EQ(status, 0) << packed;
  const std::string unpacked = ShOut(Q(engine) + " extract " + Q(quz) + " -o " + Q(out) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << unpacked;
  EXPECT_EQ(Manifest(out), Manifest(src));
}

// A name stored in a code page (no UTF-8 flag) by a system other than Unix reads in the OEM page:
// 437 unless JEXTOR_OEMCP says otherwise, on the drive and in jx7z, as ZIP tools of Windows read it.
TEST_F(DriveNames, ZipNamesWithoutTheUtf8FlagUseTheOemCodePage) {
  const std::string zip = dir_ + "/cp.zip";
  // zipfile writes ASCII names as they are; the placeholders become CP437 bytes afterwards.
  int status = 0;
  const std::string made = ShOut(
      "python3 -c \"import zipfile,sys\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for n, t in (('cafX.txt', 'coffee'), ('prY/in.txt', 'price')):\n"
      "  i = zipfile.ZipInfo(n)\n"
      "  i.create_system = 0\n"  // made on DOS or Windows, as such names are
      "  z.writestr(i, t)\n"
      "z.close()\n"
      "b = open(sys.argv[1], 'rb').read().replace(b'cafX', b'caf\\x82').replace(b'prY', b'pr\\x9b')\n"
      "open(sys.argv[1], 'wb').write(b)\" " +
          Q(zip) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  struct Row {
    const char* oemcp;
    std::string names;
  } rows[] = {
      {nullptr, "caf\u00e9.txt\npr\u00a2/in.txt\n"},  // 437
      {"850", "caf\u00e9.txt\npr\u00f8/in.txt\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.oemcp ? r.oemcp : "default");
    if (r.oemcp) setenv("JEXTOR_OEMCP", r.oemcp, 1);
    else unsetenv("JEXTOR_OEMCP");
    EXPECT_EQ(ShOut(Q(Jx7z()) + " l " + Q(zip) + " | awk '{print $4}' | LC_ALL=C sort"), r.names);
    {
      Mount m;
      ASSERT_TRUE(m.Start({zip})) << m.errors;
      EXPECT_EQ(ShOut("cd " + Q(m.folder) + " && find . -type f | cut -c3- | LC_ALL=C sort"), r.names);
      EXPECT_EQ(ShOut("cat " + Q(m.folder) + "/caf*"), "coffee");
      EXPECT_EQ(m.Stop(), 0);
    }
  }
  unsetenv("JEXTOR_OEMCP");
}

// A disc's Joliet name with a lone surrogate that carries no byte beside the name it would
// become: the drive shows both, the changed one with a tail, each with its own file.
TEST_F(DriveNames, DiscNamesThatWouldMeetStayTwoFiles) {
  const std::string iso = dir_ + "/j.iso", fffd = "a\xef\xbf\xbd" "b.txt";
  ASSERT_EQ(Sh("mkdir " + Q(dir_ + "/src") + " && printf high > " + Q(dir_ + "/src/aXb.txt") + " && printf real > " +
               Q(dir_ + "/src/" + fffd)),
            0);
  int status = 0;
  const std::string made = ShOut(
      "genisoimage -quiet -input-charset utf-8 -J -o " + Q(iso) + " " + Q(dir_ + "/src") +
          " && python3 -c \"import sys; p = sys.argv[1]; d = open(p, 'rb').read(); "
          "open(p, 'wb').write(d.replace(b'\\0a\\0X\\0b', b'\\0a\\xd8\\x00\\0b'))\" " + Q(iso) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  Mount m;
  ASSERT_TRUE(m.Start({iso, "--read-only"})) << m.errors;
  const std::string listed = ShOut("cd " + Q(m.folder) + " && for f in *; do printf '%s=' \"$f\"; cat \"$f\"; echo; done");
  EXPECT_TRUE(std::regex_match(listed, std::regex("a\xef\xbf\xbd" "b#[0-9A-F]{4}\\.txt=high\n" + fffd + "=real\n")))
      << listed;
  EXPECT_EQ(m.Stop(), 0);
}

}  // namespace
