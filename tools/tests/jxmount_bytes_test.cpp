// Names holding bytes that are not UTF-8 on a drive: made, listed, read, renamed and saved through
// a mounted Quz and read again by jx7z, each name byte for byte; ZIP items made on Linux with such
// names show with their own bytes. Two such names never become one.
#include "jxmount_run.h"
#include "vdisk_fixture.h"

#include <jxtest.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

using jxmount_test::Mount;
using vdisk::Q;
using vdisk::Sh;
using vdisk::ShOut;

std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

// A python run of body with the folder D as its first argument; its output.
std::string Py(const std::string& body, const std::string& dir, int* status = nullptr) {
  const std::string script =
      "import os, sys, json\n"
      "D = os.fsencode(sys.argv[1])\n"
      "def put(name, text):\n"
      "  p = os.path.join(D, name)\n"
      "  os.makedirs(os.path.dirname(p), exist_ok=True)\n"
      "  open(p, 'wb').write(text)\n" +
      body;
  const std::string file = jxtest::MakeTempDir("py") + "/s.py";
  FILE* f = fopen(file.c_str(), "w");
  if (!f) return "";
  fputs(script.c_str(), f);
  fclose(f);
  return ShOut("python3 " + Q(file) + " " + Q(dir) + " 2>&1", status);
}

// The seed: two names that differ only in a byte that is not UTF-8, a Latin-1 folder, an
// overlong form and a UTF-8 name.
const char kSeed[] =
    "put(b'bad\\xff.bin', b'first')\n"
    "put(b'bad\\xfe.bin', b'second')\n"
    "put(b'caf\\xe9/in\\x80side.txt', b'inside')\n"
    "put(b'\\xc0\\xaf.txt', b'overlong')\n"
    "put('f\\u00fcr.txt'.encode(), b'utf-8')\n";

// What folder D holds: each file's path bytes (hex) with its content, sorted.
const char kManifest[] =
    "out = []\n"
    "for root, dirs, files in os.walk(D):\n"
    "  for f in files:\n"
    "    p = os.path.join(root, f)\n"
    "    out.append((os.path.relpath(p, D).hex(), open(p, 'rb').read().decode()))\n"
    "print(json.dumps(sorted(out)))\n";

std::string Manifest(const std::string& dir) { return Py(kManifest, dir); }

class DriveBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    dir_ = jxtest::MakeTempDir("bytes");
    src_ = dir_ + "/src";
    int status = 0;
    const std::string out = Py(kSeed, src_, &status);
    ASSERT_EQ(status, 0) << out;
  }
  std::string dir_, src_;
};

// The seed packed into a Quz, mounted; steps run on the drive and on a copy of the seed print the
// same, leave the same files, and what the drive saved extracts to them by jx7z.
void StepsOnAQuzDrive(const std::string& dir, const std::string& src, const std::string& steps) {
  const std::string quz = dir + "/d.quz", expected = dir + "/expected", jx = dir + "/jx";
  ASSERT_EQ(Sh("cd " + Q(src) + " && " + Q(Jx7z()) + " a -tquz " + Q(quz) + " . >/dev/null"), 0);
  ASSERT_EQ(Sh("cp -a " + Q(src) + " " + Q(expected)), 0);
  const std::string local = Py(steps, expected);
  const std::string seeded = Manifest(src);
  {
    Mount m;
    ASSERT_TRUE(m.Start({quz})) << m.errors;
    EXPECT_EQ(Manifest(m.folder), seeded);
    int status = 0;
    const std::string onDrive = Py(steps, m.folder, &status);
    EXPECT_EQ(status, 0) << onDrive;
    EXPECT_EQ(onDrive, local);
    EXPECT_EQ(Manifest(m.folder), Manifest(expected));
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_EQ(m.output, "saved " + quz + "\n");
  }
  ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(quz) + " -o " + Q(jx) + " >/dev/null"), 0);
  EXPECT_EQ(Manifest(jx), Manifest(expected));
}

TEST_F(DriveBytes, BytesNamesLiveThroughAQuzDrive) {
  StepsOnAQuzDrive(dir_, src_,
                   "put(b'new\\xfd.txt', b'made on the drive')\n"
                   "os.rename(os.path.join(D, b'bad\\xff.bin'), os.path.join(D, b'ren\\xfc.bin'))\n"
                   "print(sorted(n.hex() for n in os.listdir(D)))\n"
                   "print(open(os.path.join(D, b'ren\\xfc.bin'), 'rb').read(),"
                   " open(os.path.join(D, b'bad\\xfe.bin'), 'rb').read())\n");
}

// A tree 12 folders deep with names of 255 bytes, over 260 characters in all, made on a drive and
// saved, reads back whole.
TEST_F(DriveBytes, LongPathsLiveThroughAQuzDrive) {
  StepsOnAQuzDrive(dir_, src_,
                   "deep = b'/'.join(b'folder %02d of the tree' % i for i in range(12))\n"
                   "put(deep + b'/' + b'n' * 251 + b'.txt', b'deep and long')\n"
                   "put(b'\\xc3\\xa9' * 126 + b'abc', b'two-byte characters')\n"
                   "print(len(deep))\n");
}

// ZIP items made on Linux without the UTF-8 flag hold their file's own bytes, and a 7z's names
// made from such files too: both show them on a drive or extract them unchanged.
TEST_F(DriveBytes, ArchivesMadeOnLinuxKeepTheBytes) {
  const std::string expected = Manifest(src_);
  struct Row {
    const char* file;
    bool mounts;
  } rows[] = {{"s.zip", true}, {"s.7z", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string archive = dir_ + "/" + r.file, out = dir_ + "/out-" + r.file;
    ASSERT_EQ(Sh("cd " + Q(src_) + " && 7z a -bd " + Q(archive) + " . >/dev/null"), 0);
    if (r.mounts) {
      Mount m;
      ASSERT_TRUE(m.Start({archive})) << m.errors;
      EXPECT_EQ(Manifest(m.folder), expected);
      EXPECT_EQ(m.Stop(), 0);
    }
    ASSERT_EQ(Sh(Q(Jx7z()) + " x " + Q(archive) + " -o " + Q(out) + " >/dev/null"), 0);
    EXPECT_EQ(Manifest(out), expected);
  }
}

}  // namespace
