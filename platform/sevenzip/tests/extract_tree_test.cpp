// jx7z x against 7z x on archives that outside tools make: "./" entries, hard links, link
// chains and targets at several depths, WIM links, folder modes and times.
#include "archive_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace archive_test;

namespace extract_tree_test {
namespace {

std::string In(const std::string& dir, const std::string& cmd) { return "cd " + Quote(dir) + " && LC_ALL=C.UTF-8 TZ=UTC " + cmd; }

// What a tree holds, one line per entry: type, mode, time, content or link target, link count.
// The destination folder itself is left out (neither tool sets it).
void Snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string full = root + "/" + r;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    char line[128];
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      ssize_t k = readlink(full.c_str(), target, sizeof target - 1);
      (*out)[r] = std::string("link ") + (k > 0 ? target : "?");
    } else if (S_ISDIR(st.st_mode)) {
      snprintf(line, sizeof line, "dir %o %lld", st.st_mode & 07777, static_cast<long long>(st.st_mtime));
      (*out)[r] = line;
      Snapshot(root, r, out);
    } else {
      snprintf(line, sizeof line, "file %o %lld links %d ", st.st_mode & 07777, static_cast<long long>(st.st_mtime),
               static_cast<int>(st.st_nlink));
      (*out)[r] = line + jxtest::ReadFile(full).substr(0, 40);
    }
  }
}

std::string Describe(const std::map<std::string, std::string>& tree) {
  std::string s;
  for (const auto& [path, what] : tree) s += path + ": " + what + "\n";
  return s;
}

// Every link under 'root' resolves inside it (dangling parts taken by their names; a loop
// resolves nowhere).
void ExpectLinksInside(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string base = fs::canonical(root, ec).string();
  std::map<std::string, std::string> tree;
  Snapshot(root, "", &tree);
  for (const auto& [path, what] : tree) {
    if (what.rfind("link ", 0) != 0) continue;
    std::string resolved = fs::weakly_canonical(root + "/" + path, ec).string();
    if (ec) continue;
    EXPECT_EQ(resolved.rfind(base, 0), 0u) << path << " resolves to " << resolved;
  }
}

// A tree with folders of modes 700, 750 and 755 and set times, a hard link and a symbolic link.
constexpr const char kMakeTree[] =
    "mkdir -p src/d/e src/d/f src/g && echo hello > src/d/a.txt && echo world > src/d/e/b.txt && "
    "printf 'x%.0s' $(seq 1 3000) > src/g/big && ln src/d/a.txt src/d/hl.txt && ln -s a.txt src/d/sl && "
    "ln -s ../a.txt src/d/e/up && chmod 750 src/d && chmod 700 src/d/e && chmod 755 src/d/f src/g && "
    "chmod 600 src/g/big && touch -h -d '2020-01-02 03:04:05' src/d/sl && "
    "touch -d '2021-05-06 07:08:09' src/d/a.txt src/d/e/b.txt src/g/big && "
    "touch -d '2019-01-02 03:04:05' src/d/e src/d/f src/g src/d";

// Link chains and targets at several depths, made with python's tarfile.
constexpr const char kLinksScript[] = R"(
import tarfile, io
t = tarfile.open('a.tar', 'w')
def link(name, target, kind=tarfile.SYMTYPE):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; i.mtime = 1600000000; t.addfile(i)
def folder(name):
    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o755; i.mtime = 1600000000; t.addfile(i)
def file(name, data=b'data'):
    i = tarfile.TarInfo(name); i.size = len(data); i.mtime = 1600000000; t.addfile(i, io.BytesIO(data))
folder('d'); folder('a'); folder('a/b'); folder('a/b/c')
file('x'); file('a/b/c/y')
link('d/up', '..')                 # the destination itself: kept
link('esc', 'd/up/..')             # through d/up: the folder above
link('esc2', 'd/up/../x')
link('a/b/c/in3', '../../../x')    # three levels up from depth three: inside
link('a/b/c/out4', '../../../../x')
link('a/b/in2', '../c/../../x')
link('a/abs', '/etc/passwd')
link('a/dotdot', '..')
link('a/chain', 'dotdot/d/up/..')  # a/.. -> d/up -> .. : outside
link('y', 'm/..')                  # m is missing: inside for now
link('m', '.')                     # would make y lead outside
link('loop', 'loop')
link('hl_out', '../x', tarfile.LNKTYPE)
link('hl_missing', 'nothere', tarfile.LNKTYPE)
link('hl_ok', 'a/b/c/y', tarfile.LNKTYPE)
t.close()
)";

struct Row {
  const char* label;
  std::string make;     // run in the work folder; leaves the archive at 'archive'
  std::string archive;
  int exitCode;         // jx7z's
  bool same;            // the tree equals 7z's
  std::vector<std::string> present, absent;  // relative to the destination
};

TEST(ExtractTree, EqualsSevenZip) {
  std::string w = jxtest::MakeTempDir("tree");
  ASSERT_EQ(Shell(In(w, kMakeTree)), 0);
  ASSERT_TRUE(jxtest::WriteFile(w + "/src/links.py", kLinksScript));
  const Row rows[] = {
      {"tar of '.' with a hard link", "tar -C src -cf a.tar .", "a.tar", 0, true, {"d/hl.txt", "d/e/up"}, {}},
      {"tar of a folder", "tar -C src -cf b.tar d g", "b.tar", 0, true, {"d/e", "g/big"}, {}},
      {"cpio with './' entries", "cd src && find . | cpio --quiet -o -H newc > ../a.cpio", "a.cpio", 0, true,
       {"d/hl.txt", "d/sl"}, {}},
      // 7z copies its hard links where ours are links again.
      {"cpio of the old format", "cd src && find d g | cpio --quiet -o > ../b.cpio", "b.cpio", 0, false,
       {"d/hl.txt", "d/e/b.txt"}, {}},
      {"data.tar of a package", "tar -C src -cf data.tar ./d", "data.tar", 0, true, {"d/a.txt"}, {}},
      {"zip keeps folder modes", "cd src && zip -qry ../a.zip d g", "a.zip", 0, true, {"d/sl"}, {}},
      {"link chains and depths", "python3 src/links.py", "a.tar", 1, false,
       {"d/up", "a/b/c/in3", "a/b/in2", "a/dotdot", "y", "loop", "hl_ok"},
       {"esc", "esc2", "a/b/c/out4", "a/abs", "a/chain", "m", "hl_out", "hl_missing"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string dir = w + "/row" + std::to_string(n++);
    mkdir(dir.c_str(), 0777);
    ASSERT_EQ(Shell(In(w, "cp -a src " + Quote(dir) + "/")), 0);
    ASSERT_EQ(Shell(In(dir, r.make)), 0);
    int code = -1;
    std::string err = CommandOutput(In(dir, Jx7z() + " x " + r.archive + " -o jx 2>&1"), &code);
    EXPECT_EQ(code, r.exitCode) << err;
    if (r.exitCode == 0) {
      EXPECT_EQ(err.find("refused"), std::string::npos) << err;
    }
    std::map<std::string, std::string> ours, theirs;
    Snapshot(dir + "/jx", "", &ours);
    if (r.same) {
      // -snld: 7z refuses every link with ".." by default; ours keep those that stay inside.
      ASSERT_EQ(Shell(In(dir, "7z x -snld -y -o7z " + r.archive)), 0);
      Snapshot(dir + "/7z", "", &theirs);
      EXPECT_EQ(Describe(ours), Describe(theirs));
    }
    for (const auto& p : r.present) EXPECT_TRUE(ours.count(p)) << p << "\n" << Describe(ours);
    for (const auto& p : r.absent) EXPECT_FALSE(ours.count(p)) << p << "\n" << Describe(ours);
    ExpectLinksInside(dir + "/jx");
  }
}

TEST(ExtractTree, CpioHardLinksKeepTheirBytes) {
  std::string w = jxtest::MakeTempDir("cpio");
  ASSERT_EQ(Shell(In(w, kMakeTree)), 0);
  ASSERT_EQ(Shell(In(w, "cd src && find . | cpio --quiet -o -H newc > ../a.cpio")), 0);
  int code = -1;
  std::string err = CommandOutput(In(w, Jx7z() + " x a.cpio -o jx 2>&1"), &code);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(jxtest::ReadFile(w + "/jx/d/a.txt"), "hello\n");
  EXPECT_EQ(jxtest::ReadFile(w + "/jx/d/hl.txt"), "hello\n");
  struct stat st;
  ASSERT_EQ(stat((w + "/jx/d/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every path with its type, then every file's sha256: one text to compare.
std::string TypedTree(const std::string& dir) {
  return CommandOutput(In(dir, "find . -mindepth 1 -printf '%y %p\\n' | LC_ALL=C sort && "
                               "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum"));
}

// JextorDriver -E with nobody to ask: its exit status; the lines it would show go to 'shown'.
int ExtractWithDriver(const std::string& archive, const std::string& dest, std::string* shown = nullptr) {
  const std::string log = dest + ".log";
  const int code = Shell("env QT_QPA_PLATFORM=offscreen JEXTOR_UI_SCRIPT=/dev/null JEXTOR_UI_LOG=" + Quote(log) + " " +
                         Quote(Dist() + "/JextorDriver") + " -E " + Quote(archive) + " -o:" + Quote(dest) + " </dev/null");
  if (shown) *shown = jxtest::ReadFile(log);
  return code;
}

// jx7z t, jx7z x and JextorDriver -E read 'archive' of 'dir' as bsdtar does: exit 0, not a
// warning, bsdtar's tree; that tree.
std::string ExpectExtractedAsBsdtar(const std::string& dir, const std::string& archive) {
  EXPECT_EQ(Shell(In(dir, "mkdir ref && bsdtar -xf " + archive + " -C ref")), 0);
  const std::string want = TypedTree(dir + "/ref");
  int code = -1;
  EXPECT_EQ(CommandOutput(In(dir, Jx7z() + " t " + archive + " 2>&1"), &code), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(CommandOutput(In(dir, Jx7z() + " x " + archive + " -o jx 2>&1"), &code), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TypedTree(dir + "/jx"), want);
  std::string shown;
  EXPECT_EQ(ExtractWithDriver(dir + "/" + archive, dir + "/driver", &shown), 0);
  EXPECT_EQ(shown.find("error:"), std::string::npos) << shown;
  EXPECT_EQ(TypedTree(dir + "/driver"), want);
  return want;
}

// Solaris tar's layout: each item's ACL in an entry of type 'A' under the item's name, in front
// of it (the count of ACL entries in the low digits of its type).
constexpr const char kSolarisAclScript[] = R"(
import io, tarfile
t = tarfile.open('sol.tar', 'w', format=tarfile.USTAR_FORMAT)
def add(info, data=b''):
    acl = b'1000005\0user::rwx,user:nobody:r-x,group::r-x,mask::r-x,other::r-x\0'
    a = tarfile.TarInfo(info.name); a.type = b'A'; a.size = len(acl)
    t.addfile(a, io.BytesIO(acl))
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
for name in ('dir', 'dir/sub', 'empty'):
    d = tarfile.TarInfo(name); d.type = tarfile.DIRTYPE; d.mode = 0o755; add(d)
add(tarfile.TarInfo('dir/file'), b'in dir\n')
add(tarfile.TarInfo('top'), b'top\n')
t.close()
)";

// Pax headers whose values hold NUL bytes (binary extended attributes), one before the name of a
// file in a folder; 'cut' leaves a.tar cut inside the last member's bytes.
constexpr const char kPaxNulScript[] = R"(
import io, sys, tarfile
def record(key, value):
    body = b' ' + key + b'=' + value + b'\n'
    n = len(body) + 1
    while len(str(n)) + len(body) != n: n += 1
    return str(n).encode() + body
t = tarfile.open('a.tar', 'w', format=tarfile.USTAR_FORMAT)
def add(name, records, data):
    x = tarfile.TarInfo('PaxHeaders/' + name[-20:]); x.type = b'x'
    pax = b''.join(record(k, v) for k, v in records); x.size = len(pax)
    t.addfile(x, io.BytesIO(pax))
    f = tarfile.TarInfo(name[:5]); f.size = len(data); f.mtime = 1600000000
    t.addfile(f, io.BytesIO(data))
d = tarfile.TarInfo('dir'); d.type = tarfile.DIRTYPE; d.mode = 0o755; t.addfile(d)
add('dir/named-in-pax.txt', [(b'SCHILY.xattr.user.bin', b'\x02\x00\x00\x00\xff'), (b'path', b'dir/named-in-pax.txt'),
                             (b'mtime', b'1600000000.5')], b'hello\n' * 100)
add('after.txt', [(b'SCHILY.xattr.user.a', b'a\x00b')], b'x' * 3000)
t.close()
if sys.argv[1:] == ['cut']:
    data = open('a.tar', 'rb').read()
    open('a.tar', 'wb').write(data[:data.rfind(b'x' * 100) - 1000])
)";

// Tars whose folders are empty, stand alone or carry ACLs, as GNU tar, bsdtar and Solaris tar
// write them: jx7z and JextorDriver -E extract the tree bsdtar extracts, and jx7z lists its names.
TEST(ExtractTree, TarFoldersAsBsdtarReadsThem) {
  std::string w = jxtest::MakeTempDir("tarfolders");
  ASSERT_EQ(Shell(In(w, "mkdir -p t/empty t/full && echo x > t/full/f && mkdir -p a/dir/sub a/empty && "
                        "echo hi > a/dir/file && echo top > a/f")),
            0);
  // ACLs on folders (their own and their default) and on files, one of a name too long for a
  // tar header's own field.
  const std::string longName = "a/" + std::string(120, 'x') + "/" + std::string(60, 'y');
  ASSERT_EQ(Shell(In(w, "mkdir " + Quote(longName.substr(0, 122)) + " && echo long > " + Quote(longName) +
                            " && setfacl -m u:nobody:r " + Quote(longName))),
            0);
  ASSERT_EQ(Shell(In(w, "setfacl -m u:nobody:rx a/dir a/empty && setfacl -d -m u:nobody:rx a/dir a/empty && "
                        "setfacl -m u:nobody:r a/f && getfacl a/dir | grep -q default:user:nobody")),
            0);
  ASSERT_TRUE(jxtest::WriteFile(w + "/sol.py", kSolarisAclScript));
  ASSERT_TRUE(jxtest::WriteFile(w + "/paxnul.py", kPaxNulScript));
  const struct {
    const char* label;
    std::string make;  // run in the work folder; leaves a.tar
  } rows[] = {
      {"GNU tar, gnu format", "tar --format=gnu -cf a.tar -C t ."},
      {"GNU tar, ustar", "tar --format=ustar -cf a.tar -C t ."},
      {"GNU tar, pax", "tar --format=pax -cf a.tar -C t ."},
      {"GNU tar, v7", "tar --format=v7 -cf a.tar -C t ."},
      {"GNU tar, incremental", "tar --listed-incremental=snar -cf a.tar -C t ."},
      {"bsdtar", "bsdtar -cf a.tar -C t ."},
      {"a folder entry alone", "tar --no-recursion -cf a.tar -C t empty"},
      {"GNU tar with ACLs", "tar --acls --format=posix -cf a.tar -C a ."},
      {"GNU tar with ACLs and attributes", "tar --acls --xattrs --format=posix -cf a.tar -C a ."},
      {"bsdtar with ACLs", "bsdtar --acls -cf a.tar -C a ."},
      {"Solaris tar's ACL entries", "python3 sol.py && mv sol.tar a.tar"},
      {"NUL bytes in pax values", "python3 paxnul.py"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string dir = w + "/row" + std::to_string(n++);
    ASSERT_EQ(Shell(In(w, "mkdir " + Quote(dir) + " && cp -a t a sol.py paxnul.py " + Quote(dir) + "/")), 0);
    ASSERT_EQ(Shell(In(dir, r.make + " && bsdtar -tf a.tar > names")), 0);
    EXPECT_NE(ExpectExtractedAsBsdtar(dir, "a.tar"), "");
    int code = -1;
    // The names bsdtar lists, without their "./" and a folder's '/'.
    std::string listed = CommandOutput(In(dir, Jx7z() + " l a.tar | cut -d' ' -f4- | sed 's|^\\./||' | grep -v '^\\.$' | LC_ALL=C sort"), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(listed, CommandOutput(In(dir, "sed 's|^\\./||; s|/$||' names | grep -v '^$' | LC_ALL=C sort")));
  }
}

// cpio writers put a hard link's bytes with its last link (newc, crc) or with every link (odc,
// bin); some with the first. The first form is written here; the big-endian binary form is GNU
// cpio's little-endian one with each 16-bit field turned.
constexpr const char kCpioScript[] = R"(
import struct, sys
def newc_first(out):
    def entry(name, ino, mode, nlink, data):
        n = name.encode() + b'\0'
        h = b'070701' + b''.join(b'%08X' % v for v in (ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(n), 0))
        e = h + n
        e += b'\0' * (-len(e) % 4)
        return e + data + b'\0' * (-len(data) % 4)
    a = entry('d', 5, 0o40755, 2, b'')
    for k, name in enumerate(['d/a', 'd/b', 'c3']):
        a += entry(name, 7, 0o100644, 3, b'hello world\n' if k == 0 else b'')
    a += entry('o', 8, 0o100644, 2, b'other\n') + entry('d/o2', 8, 0o100644, 2, b'')
    a += entry('TRAILER!!!', 0, 0, 1, b'')
    out.write(a + b'\0' * (-len(a) % 512))
def bin_big_endian(src, out):
    d, i, b = src.read(), 0, bytearray()
    while i + 26 <= len(d) and d[i:i + 2] == b'\xc7\x71':
        h = struct.unpack('<13H', d[i:i + 26])
        names, size = h[10] + (h[10] & 1), (h[11] << 16 | h[12])
        b += struct.pack('>13H', *h) + d[i + 26:i + 26 + names + size + (size & 1)]
        i += 26 + names + size + (size & 1)
    out.write(bytes(b + d[i:]))
if sys.argv[1] == 'first':
    newc_first(sys.stdout.buffer)
else:
    bin_big_endian(sys.stdin.buffer, sys.stdout.buffer)
)";

// Hard links in every cpio form, two and three names, across folders: jx7z and JextorDriver -E
// extract the tree bsdtar extracts, every name with the whole bytes.
TEST(ExtractTree, CpioHardLinksReadAsBsdtarReadsThem) {
  std::string w = jxtest::MakeTempDir("cpiolinks");
  ASSERT_EQ(Shell(In(w, "mkdir -p src/d && printf 'hello world\\n' > src/d/a && ln src/d/a src/d/b && "
                        "ln src/d/a src/c3 && echo other > src/o && ln src/o src/d/o2")),
            0);
  ASSERT_TRUE(jxtest::WriteFile(w + "/cpio.py", kCpioScript));
  const struct {
    const char* label;
    std::string make;  // run in src; leaves ../a.cpio
  } rows[] = {
      {"GNU cpio newc", "find . | cpio --quiet -o -H newc > ../a.cpio"},
      {"GNU cpio --format=newc, access times reset", "find . | cpio --quiet -o --format=newc --reset-access-time > ../a.cpio"},
      {"GNU cpio crc", "find . | cpio --quiet -o -H crc > ../a.cpio"},
      {"GNU cpio odc", "find . | cpio --quiet -o -H odc > ../a.cpio"},
      {"GNU cpio bin", "find . | cpio --quiet -o -H bin > ../a.cpio"},
      {"GNU cpio bin, big-endian", "find . | cpio --quiet -o -H bin | python3 ../cpio.py swap > ../a.cpio"},
      {"GNU cpio, some of the names", "printf 'd/a\\nd/b\\n' | cpio --quiet -o -H newc > ../a.cpio"},
      {"bsdtar newc", "bsdtar --format newc -cf ../a.cpio ."},
      {"bsdtar odc", "bsdtar --format odc -cf ../a.cpio ."},
      {"bsdtar bin", "bsdtar --format bin -cf ../a.cpio ."},
      {"bytes with the first link", "python3 ../cpio.py first > ../a.cpio"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string dir = w + "/row" + std::to_string(n++);
    ASSERT_EQ(Shell(In(w, "mkdir " + Quote(dir) + " && cp -a src cpio.py " + Quote(dir) + "/")), 0);
    ASSERT_EQ(Shell(In(dir + "/src", r.make)), 0);
    const std::string want = ExpectExtractedAsBsdtar(dir, "a.cpio");
    EXPECT_NE(want.find("./d/b\n"), std::string::npos) << want;
  }
}

// Damaged archives of the layouts above still fail: jx7z t and JextorDriver -E say so.
TEST(ExtractTree, DamagedLinkAndPaxArchivesFail) {
  std::string w = jxtest::MakeTempDir("damaged");
  ASSERT_EQ(Shell(In(w, "mkdir -p src/d && printf 'hello world\\n' > src/d/a && ln src/d/a src/d/b && "
                        "head -c 5000 /dev/zero | tr '\\0' o > src/o && ln src/o src/d/o2")),
            0);
  ASSERT_TRUE(jxtest::WriteFile(w + "/paxnul.py", kPaxNulScript));
  const struct {
    const char* label;
    std::string make;  // run in the row's folder; leaves the archive
    std::string archive;
  } rows[] = {
      {"GNU cpio odc, cut inside a link's bytes", "cd src && find . | cpio --quiet -o -H odc | head -c 5300 > ../a.cpio", "a.cpio"},
      {"GNU cpio bin, cut inside a link's bytes", "cd src && find . | cpio --quiet -o -H bin | head -c 5300 > ../a.cpio", "a.cpio"},
      {"NUL bytes in pax values, cut inside a member", "python3 paxnul.py cut", "a.tar"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string dir = w + "/row" + std::to_string(n++);
    ASSERT_EQ(Shell(In(w, "mkdir " + Quote(dir) + " && cp -a src paxnul.py " + Quote(dir) + "/")), 0);
    ASSERT_EQ(Shell(In(dir, r.make)), 0);
    int code = -1;
    const std::string said = CommandOutput(In(dir, Jx7z() + " t " + r.archive + " 2>&1"), &code);
    EXPECT_NE(code, 0) << said;
    EXPECT_NE(said.find(r.archive + ": "), std::string::npos) << said;
    std::string shown;
    EXPECT_NE(ExtractWithDriver(dir + "/" + r.archive, dir + "/driver", &shown), 0);
    EXPECT_NE(shown.find("error: " + dir + "/" + r.archive + ": "), std::string::npos) << shown;
  }
}

TEST(ExtractTree, WimLinksAreLinks) {
  std::string w = jxtest::MakeTempDir("wim");
  ASSERT_EQ(Shell(In(w, kMakeTree)), 0);
  ASSERT_EQ(Shell(In(w, "ln -s ../../.. src/d/e/out && ln -s /etc/passwd src/abs && wimlib-imagex capture src a.wim")),
            0);
  // The listing has the items 7z lists: no alternate-stream items.
  int code = -1;
  std::string ours = CommandOutput(In(w, Jx7z() + " l a.wim"), &code);
  EXPECT_EQ(code, 0);
  std::string theirs = CommandOutput(In(w, "7z l -slt a.wim | grep -c '^Path = ' "));
  EXPECT_EQ(std::to_string(std::count(ours.begin(), ours.end(), '\n') + 1) + "\n", theirs) << ours;
  EXPECT_EQ(ours.find(":\n"), std::string::npos) << ours;

  std::string err = CommandOutput(In(w, Jx7z() + " x a.wim -o jx 2>&1"), &code);
  EXPECT_EQ(code, 1) << err;  // the two links that lead out are refused
  EXPECT_NE(err.find("d/e/out: refused"), std::string::npos) << err;
  EXPECT_NE(err.find("abs: refused"), std::string::npos) << err;
  char target[256] = {};
  ASSERT_GT(readlink((w + "/jx/d/sl").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "a.txt");
  EXPECT_EQ(jxtest::ReadFile(w + "/jx/d/sl"), "hello\n");
  ASSERT_GT(readlink((w + "/jx/d/e/up").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../a.txt");
  struct stat st;
  EXPECT_NE(lstat((w + "/jx/d/e/out").c_str(), &st), 0);
  EXPECT_NE(lstat((w + "/jx/d/sl:").c_str(), &st), 0);
  ExpectLinksInside(w + "/jx");
  EXPECT_EQ(Shell(In(w, Jx7z() + " t a.wim")), 0);
}

}  // namespace

}  // namespace extract_tree_test
