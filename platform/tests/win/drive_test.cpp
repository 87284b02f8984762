/*
 * Exercises the emulated drive table and the Windows drive and volume calls built on it. C and Z
 * are fixed and always present. Tests add virtual drives with define_drive, read them back through
 * query_drive and list_drives, and each fixture's TearDown strips every non-fixed drive so the
 * next test starts from C and Z alone. JX_CHILD entry points run in separate processes to show
 * that one process sees another's changes and that concurrent writers lose nothing. Failure paths
 * are checked by presetting a sentinel last-error that a successful call must leave in place.
 */
#include "win/drive.h"
#include "win/pathmap.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/path.h>
#include <win/string.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>

using namespace win;
using namespace win::detail;

namespace {

// Converts a UTF-16 record field to UTF-8 so it can be compared with narrow literals and printed
// readably when an expectation fails.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Gives the mask bit that GetLogicalDrives uses for a letter: A is bit 0, so Bit(u'C') is 4 and
// Bit(u'Z') is 1 << 25. Only upper-case letters are valid here, because u'a' - u'A' is 32, which
// is past the width of a DWORD.
constexpr DWORD Bit(WCHAR letter) { return 1u << (letter - u'A'); }

// Removes the drives a test left defined: the table lives in the sandbox, which every test of
// the process shares, and a stray drive over /tmp would change how later tests map paths.
void RemoveVirtualDrives() {
  // Fixed drives are skipped because remove_drive refuses them with ERROR_ACCESS_DENIED, as
  // DefineAndRemove checks.
  for (const DriveRecord& d : list_drives())
    if (!d.fixed) remove_drive(d.letter);
}

// Has no SetUp, so each test relies on the previous TearDown having left only C and Z.
class DriveTable : public ::testing::Test {
 protected:
  void TearDown() override { RemoveVirtualDrives(); }
};

// ---- The table ------------------------------------------------------------------------------

TEST_F(DriveTable, FixedDrives) {
  // A lower-case query is accepted, and the record reports the upper-case letter.
  auto c = query_drive(u'c');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->letter, u'C');
  EXPECT_EQ(c->nativeRoot, layer_data_dir() + "/drive_c");
  EXPECT_TRUE(c->fixed);
  struct stat st;
  EXPECT_EQ(stat((c->nativeRoot + "/Windows/System32").c_str(), &st), 0);  // made on first use
  auto z = query_drive(u'Z');
  ASSERT_TRUE(z);
  // Z maps the whole native filesystem from its root.
  EXPECT_EQ(z->nativeRoot, "/");
  EXPECT_EQ(z->type, DRIVE_FIXED);
  // An unknown letter and a character that is not a letter both give an empty result rather than
  // an error.
  EXPECT_FALSE(query_drive(u'Q'));
  EXPECT_FALSE(query_drive(u'1'));
  auto all = list_drives();
  // With no virtual drives the list holds exactly the two fixed drives, in letter order.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].letter, u'C');
  EXPECT_EQ(all[1].letter, u'Z');
}

TEST_F(DriveTable, DefineAndRemove) {
  std::string root = jxtest::MakeTempDir("drv");
  // The sentinel proves that a successful define_drive does not touch the last error.
  SetLastError(0xdeadbeef);
  // The label contains a tab, which must survive being stored in the tab-separated table file and
  // read back unchanged.
  ASSERT_TRUE(define_drive(u'm', root + "/", u"\\Device\\Jextor\\VirtualDisk7", DRIVE_CDROM, u"Tab\there",
                          u"UDF"));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  auto m = query_drive(u'M');
  ASSERT_TRUE(m);
  EXPECT_EQ(m->letter, u'M');
  EXPECT_EQ(m->nativeRoot, root);  // trailing slash dropped
  EXPECT_EQ(U8(m->ntDevice), "\\Device\\Jextor\\VirtualDisk7");
  EXPECT_EQ(m->type, DRIVE_CDROM);
  EXPECT_EQ(U8(m->label), "Tab\there");
  EXPECT_EQ(U8(m->fileSystem), "UDF");
  EXPECT_FALSE(m->fixed);

  // Each row is one define_drive call that must fail, together with the last-error it must set.
  struct Row {
    const char* label;
    WCHAR letter;
    std::string root;
    std::u16string device;
    UINT type;
    DWORD error;
  };
  // Rows that reuse a letter already in the table, in either case (including C and Z), fail with
  // ERROR_ALREADY_EXISTS. A non-letter, a relative root, an empty device, type 9 or
  // DRIVE_NO_ROOT_DIR fail with ERROR_INVALID_PARAMETER.
  const Row rows[] = {
      {"taken", u'M', root, u"\\Device\\X", DRIVE_FIXED, ERROR_ALREADY_EXISTS},
      {"taken other case", u'm', root, u"\\Device\\X", DRIVE_FIXED, ERROR_ALREADY_EXISTS},
      {"C is fixed", u'C', root, u"\\Device\\X", DRIVE_FIXED, ERROR_ALREADY_EXISTS},
      {"Z is fixed", u'z', root, u"\\Device\\X", DRIVE_FIXED, ERROR_ALREADY_EXISTS},
      {"not a letter", u'1', root, u"\\Device\\X", DRIVE_FIXED, ERROR_INVALID_PARAMETER},
      {"relative root", u'N', "rel/dir", u"\\Device\\X", DRIVE_FIXED, ERROR_INVALID_PARAMETER},
      {"empty device", u'N', root, u"", DRIVE_FIXED, ERROR_INVALID_PARAMETER},
      {"bad type", u'N', root, u"\\Device\\X", 9, ERROR_INVALID_PARAMETER},
      {"no root dir type", u'N', root, u"\\Device\\X", DRIVE_NO_ROOT_DIR, ERROR_INVALID_PARAMETER},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(define_drive(r.letter, r.root, r.device, r.type, u"", u"NTFS"));
    EXPECT_EQ(GetLastError(), r.error);
  }
  // A rejected redefinition of M must not overwrite the record that is already there.
  EXPECT_EQ(U8(query_drive(u'M')->ntDevice), "\\Device\\Jextor\\VirtualDisk7");  // untouched
  // Every N row was rejected, so no partial record may remain.
  EXPECT_FALSE(query_drive(u'N'));

  SetLastError(0xdeadbeef);
  // Removal ignores case, just as definition does.
  EXPECT_TRUE(remove_drive(u'm'));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  EXPECT_FALSE(query_drive(u'M'));
  SetLastError(0xdeadbeef);
  // Removing a letter that is no longer defined gives ERROR_FILE_NOT_FOUND. Removing C or Z gives
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(remove_drive(u'M'));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(remove_drive(u'C'));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(remove_drive(u'Z'));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(DriveTable, DrivesRootFollowsTheEnvironment) {
  // Without the variable, the default root is runtime_dir()/drives/ followed by the upper-cased
  // letter, so 'x' maps to .../drives/X.
  unsetenv("JEXTOR_DRIVES_ROOT");
  EXPECT_EQ(drive_root_for(u'x'), runtime_dir() + "/drives/X");
  // A trailing slash on the variable is not doubled: "/mnt/jx/" with Q gives "/mnt/jx/Q".
  setenv("JEXTOR_DRIVES_ROOT", "/mnt/jx/", 1);
  EXPECT_EQ(drive_root_for(u'Q'), "/mnt/jx/Q");
  setenv("JEXTOR_DRIVES_ROOT", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(drive_root_for(u'Q'), runtime_dir() + "/drives/Q");
  unsetenv("JEXTOR_DRIVES_ROOT");
  // A non-letter has no root, so the result is an empty string.
  EXPECT_EQ(drive_root_for(u'1'), "");
}

// A damaged table loses its bad lines only; writing replaces it with a clean one.
TEST_F(DriveTable, DamagedTableIsReadSafely) {
  std::string root = jxtest::MakeTempDir("drv");
  // Each line holds tab-separated fields: letter, type number, file system, native root, device
  // with backslashes escaped, and label. The lines dropped are the one without tabs, the relative
  // root, type 77, the fixed letter C, the unknown escape \q, the second K (the first is kept), O
  // with too few fields, and the final malformed line.
  std::string text = "# header\n"
                     "K\t5\tCDFS\t" + root + "\t\\\\Device\\\\Jextor\\\\VirtualDisk1\tGood\n"
                     "garbage line without tabs\n"
                     "L\t5\tCDFS\trelative\t\\\\Device\\\\X\tbad root\n"
                     "M\t77\tCDFS\t/x\t\\\\Device\\\\X\tbad type\n"
                     "C\t3\tNTFS\t/x\t\\\\Device\\\\X\tfixed letter\n"
                     "N\t5\tCDFS\t/x\t\\\\Device\\\\X\tbad escape \\q\n"
                     "K\t3\tNTFS\t/dup\t\\\\Device\\\\Y\tduplicate\n"
                     "O\t5\tCDFS\t/x\n"
                     "\xff\xfe\t\t\t\n";
  // Writes the table file directly, bypassing define_drive, so the next read has to parse and
  // filter this text.
  ASSERT_TRUE(jxtest::WriteFile(runtime_dir() + "/drives.tab", text));
  auto all = list_drives();
  // Only K survives from the file. C and Z come from the fixed entries, not from the file's C
  // line.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].letter, u'C');
  // C keeps its fixed root and not the "/x" given on the rejected line.
  EXPECT_EQ(all[0].nativeRoot, c_drive_root());
  EXPECT_EQ(all[1].letter, u'K');
  EXPECT_EQ(all[1].nativeRoot, root);
  EXPECT_EQ(U8(all[1].ntDevice), "\\Device\\Jextor\\VirtualDisk1");
  EXPECT_EQ(U8(all[1].label), "Good");
  EXPECT_EQ(all[2].letter, u'Z');

  // A write rewrites the whole file from the parsed records, so the dropped lines disappear and P
  // is added alongside K.
  ASSERT_TRUE(define_drive(u'P', root, u"\\Device\\Jextor\\VirtualDisk2", DRIVE_FIXED, u"", u"FAT32"));
  std::string rewritten = jxtest::ReadFile(runtime_dir() + "/drives.tab");
  EXPECT_EQ(rewritten.find("garbage"), std::string::npos);
  // The mask shows that K came through the rewrite together with the new P.
  EXPECT_EQ(GetLogicalDrives(), Bit(u'C') | Bit(u'K') | Bit(u'P') | Bit(u'Z'));
}

// ---- Shared between processes ----------------------------------------------------------------

JX_CHILD(define_drive) {
  // args: letter root
  return define_drive(static_cast<WCHAR>(args.at(0)[0]), args.at(1), u"\\Device\\Jextor\\VirtualDisk9", DRIVE_CDROM,
                     u"CHILD", u"CDFS")
             ? 0
             : static_cast<int>(GetLastError());
}

// The exit code is 0 on success, otherwise the Win32 error, so the parent can compare it with
// ERROR_FILE_NOT_FOUND.
JX_CHILD(remove_drive) { return remove_drive(static_cast<WCHAR>(args.at(0)[0])) ? 0 : static_cast<int>(GetLastError()); }

// Exits with 1 if the letter is unknown, or 2 if its root differs or R is not seen as removable.
// This checks that the child sees drives the parent defined.
JX_CHILD(query_drive) {
  auto d = query_drive(static_cast<WCHAR>(args.at(0)[0]));
  if (!d) return 1;
  return d->nativeRoot == args.at(1) && GetDriveTypeW(u"R:\\") == DRIVE_REMOVABLE ? 0 : 2;
}

// Each child defines and removes its own letter many times while the others do the same.
JX_CHILD(churn_drive) {
  // The drive letter is the first character of the first argument.
  WCHAR letter = static_cast<WCHAR>(args.at(0)[0]);
  // Exit codes 10 to 12 name the step that failed. The last define keeps the letter in the table
  // so the parent can find it in the final mask.
  for (int i = 0; i < 30; ++i) {
    if (!define_drive(letter, "/tmp", u"\\Device\\Jextor\\VirtualDisk1", DRIVE_FIXED, u"", u"NTFS")) return 10;
    if (!query_drive(letter)) return 11;
    if (!remove_drive(letter)) return 12;
  }
  return define_drive(letter, "/tmp", u"\\Device\\Jextor\\VirtualDisk1", DRIVE_FIXED, u"", u"NTFS") ? 0 : 13;
}

TEST_F(DriveTable, SharedWithOtherProcesses) {
  std::string root = jxtest::MakeTempDir("shared");
  EXPECT_FALSE(query_drive(u'S'));  // this process has read the (empty) table now
  // The child's new drive must show up on the parent's next query, even though the parent had
  // already read the table.
  ASSERT_EQ(jxtest::RunChild("define_drive", {"S", root}), 0);
  auto s = query_drive(u'S');
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nativeRoot, root);
  EXPECT_EQ(U8(s->label), "CHILD");
  EXPECT_EQ(GetDriveTypeW(u"S:\\"), DRIVE_CDROM);
  EXPECT_TRUE(GetLogicalDrives() & Bit(u'S'));

  // R comes from the parent, and the query_drive child checks that it sees both S from the earlier
  // child and R.
  ASSERT_TRUE(define_drive(u'R', root, u"\\Device\\Jextor\\VirtualDisk2", DRIVE_REMOVABLE, u"", u"FAT32"));
  EXPECT_EQ(jxtest::RunChild("query_drive", {"S", root}), 0);

  ASSERT_EQ(jxtest::RunChild("remove_drive", {"S"}), 0);
  EXPECT_FALSE(query_drive(u'S'));
  EXPECT_EQ(GetDriveTypeW(u"S:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_FALSE(GetLogicalDrives() & Bit(u'S'));
  // The second removal fails, and the child returns ERROR_FILE_NOT_FOUND as its exit code.
  EXPECT_EQ(jxtest::RunChild("remove_drive", {"S"}), static_cast<int>(ERROR_FILE_NOT_FOUND));
  // Removing S in another process left R in place.
  EXPECT_TRUE(query_drive(u'R'));
}

// Five processes churn different letters at once. If a writer rewrote the table from a stale read,
// another child's letter would go missing: either its query would fail (exit 11) or the final mask
// would lack it.
TEST_F(DriveTable, ConcurrentWritersLoseNothing) {
  const char* letters[] = {"D", "E", "F", "G", "H"};
  std::vector<pid_t> pids;
  for (const char* l : letters) pids.push_back(jxtest::SpawnChild("churn_drive", {l}));
  for (size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(letters[i]);
    ASSERT_GT(pids[i], 0);
    EXPECT_EQ(jxtest::WaitChild(pids[i]), 0);
  }
  // Each child's last define leaves its letter in place.
  EXPECT_EQ(GetLogicalDrives(),
            Bit(u'C') | Bit(u'D') | Bit(u'E') | Bit(u'F') | Bit(u'G') | Bit(u'H') | Bit(u'Z'));
}

// Writers and readers on threads of one process (each thread's lock is its own).
TEST_F(DriveTable, ThreadsOfOneProcess) {
  // Every thread adds to one atomic counter, so any failed call anywhere fails the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Three writer threads use different letters and end each round by removing their letter, so the
  // final mask is C and Z alone.
  for (WCHAR letter : {u'D', u'E', u'F'}) {
    threads.emplace_back([letter, &failures] {
      for (int i = 0; i < 40; ++i) {
        if (!define_drive(letter, "/tmp", u"\\Device\\Jextor\\VirtualDisk1", DRIVE_FIXED, u"", u"NTFS")) ++failures;
        if (!query_drive(letter)) ++failures;
        if (!remove_drive(letter)) ++failures;
      }
    });
  }
  // Two reader threads run alongside the writers. A list must never drop below the two fixed
  // drives mid-write, and path mapping, which depends on the table, runs against it at the same
  // time. Its result is not checked.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 200; ++i) {
        if (list_drives().size() < 2) ++failures;
        unix_to_win_path("/tmp");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetLogicalDrives(), Bit(u'C') | Bit(u'Z'));
}

// ---- Drive and volume functions -------------------------------------------------------------

class Drives : public ::testing::Test {
 protected:
  // X (CD-ROM, labelled) and R (removable, no label) share one native directory but have different
  // devices, so every result can be traced to the drive record rather than to the directory.
  void SetUp() override {
    v_ = jxtest::MakeTempDir("vol");
    ASSERT_TRUE(define_drive(u'X', v_, u"\\Device\\Jextor\\VirtualDisk3", DRIVE_CDROM, u"MY DISC", u"CDFS"));
    ASSERT_TRUE(define_drive(u'R', v_, u"\\Device\\Jextor\\VirtualDisk4", DRIVE_REMOVABLE, u"", u"FAT32"));
  }
  // Removes X, R and any drive a test added, keeping C and Z.
  void TearDown() override { RemoveVirtualDrives(); }
  // The native directory that both X and R map to.
  std::string v_;
};

TEST_F(Drives, GetDriveType) {
  // Makes C the current drive, so the nullptr row resolves to C.
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Windows"));
  struct Row {
    const char* label;
    const char16_t* root;
    UINT type;
  };
  // A root is a letter and a colon, with an optional back or forward slash, in either case. A
  // longer path, an unknown letter, a missing colon or a non-letter gives DRIVE_NO_ROOT_DIR. No
  // row may change the last error.
  const Row rows[] = {
      {"Z root", u"Z:\\", DRIVE_FIXED},
      {"C no backslash", u"C:", DRIVE_FIXED},
      {"c forward slash", u"c:/", DRIVE_FIXED},
      {"current drive", nullptr, DRIVE_FIXED},
      {"CD", u"X:\\", DRIVE_CDROM},
      {"CD lower", u"x:", DRIVE_CDROM},
      {"removable", u"R:\\", DRIVE_REMOVABLE},
      {"unknown letter", u"Q:\\", DRIVE_NO_ROOT_DIR},
      {"not a root", u"C:\\Windows", DRIVE_NO_ROOT_DIR},
      {"empty", u"", DRIVE_NO_ROOT_DIR},
      {"no colon", u"C\\", DRIVE_NO_ROOT_DIR},
      {"not a letter", u"1:\\", DRIVE_NO_ROOT_DIR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetDriveTypeW(r.root), r.type);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  }
  // With X as the current drive, nullptr now reports X's type.
  ASSERT_TRUE(SetCurrentDirectoryW(u"X:\\"));
  EXPECT_EQ(GetDriveTypeW(nullptr), DRIVE_CDROM);
}

TEST_F(Drives, LogicalDrives) {
  EXPECT_EQ(GetLogicalDrives(), Bit(u'C') | Bit(u'R') | Bit(u'X') | Bit(u'Z'));
  // Four roots of three characters, each followed by a NUL, make 16 characters. The list's final
  // NUL makes 17.
  const std::u16string expect(u"C:\\\0R:\\\0X:\\\0Z:\\\0", 16);
  struct Row {
    const char* label;
    DWORD size;
    DWORD ret;
    bool written;
  };
  // A call that fits returns the count without the final NUL (16). A buffer too small returns the
  // size needed with it (17) and writes nothing. Size 17 is an exact fit.
  const Row rows[] = {
      {"large", 64, 16, true},
      {"exact", 17, 16, true},
      {"one short", 16, 17, false},
      {"zero", 0, 17, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[64];
    std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
    SetLastError(0xdeadbeef);
    // The zero-size row passes no buffer at all.
    EXPECT_EQ(GetLogicalDriveStringsW(r.size, r.size ? buf : nullptr), r.ret);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    if (r.written) {
      EXPECT_EQ(std::u16string(buf, 16), expect);
      EXPECT_EQ(buf[16], 0);
    } else {
      EXPECT_EQ(buf[0], WCHAR(0xcccc));
    }
  }
}

TEST_F(Drives, QueryDosDevice) {
  struct Row {
    const char* label;
    const char16_t* name;
    std::u16string target;
  };
  // C and Z report fixed volume device names. The virtual drives report the device given to
  // define_drive.
  const Row rows[] = {
      {"virtual", u"X:", u"\\Device\\Jextor\\VirtualDisk3"},
      {"virtual lower", u"r:", u"\\Device\\Jextor\\VirtualDisk4"},
      {"C", u"C:", u"\\Device\\HarddiskVolume1"},
      {"Z", u"Z:", u"\\Device\\HarddiskVolume2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[100];
    std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
    SetLastError(0xdeadbeef);
    // The count is the target, its NUL and the list's closing NUL. For example,
    // "\Device\HarddiskVolume1" has 23 characters, so 25.
    const DWORD need = static_cast<DWORD>(r.target.size() + 2);
    EXPECT_EQ(QueryDosDeviceW(r.name, buf, 100), need);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(std::u16string(buf), r.target);
    // The closing NUL of the list, one past the target's own terminator.
    EXPECT_EQ(buf[need - 1], 0);
    EXPECT_EQ(QueryDosDeviceW(r.name, buf, need), need);  // exact
    std::fill(std::begin(buf), std::end(buf), WCHAR(0xcccc));
    // One character short fails without writing anything.
    EXPECT_EQ(QueryDosDeviceW(r.name, buf, need - 1), 0u);  // one short
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buf[0], WCHAR(0xcccc));
  }
  WCHAR buf[100];
  // Unknown letter, trailing backslash, missing colon, empty name and a non-drive name all fail
  // with ERROR_FILE_NOT_FOUND.
  for (const char16_t* bad : {u"Q:", u"X:\\", u"X", u"", u"JXDriver"}) {
    SCOPED_TRACE(U8(bad));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(QueryDosDeviceW(bad, buf, 100), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  // The drives first, then the names of drivers this process loaded (a test driver stays loaded).
  DWORD all = QueryDosDeviceW(nullptr, buf, 100);
  // At least the four drive names of three characters each (12) plus the list's final NUL.
  ASSERT_GE(all, 13u);
  // Drive names come first, in letter order.
  EXPECT_EQ(std::u16string(buf, 12), std::u16string(u"C:\0R:\0X:\0Z:\0", 12));
  // The list ends with the last name's terminator followed by the list terminator.
  EXPECT_EQ(std::u16string(buf + all - 2, 2), std::u16string(u"\0\0", 2));

  // A removed drive stops being a DOS device at once.
  EXPECT_TRUE(remove_drive(u'X'));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(QueryDosDeviceW(u"X:", buf, 100), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Drives, GetVolumeInformation) {
  struct Row {
    const char* label;
    const char16_t* root;
    std::u16string volume;
    std::u16string fileSystem;
    DWORD flags;
  };
  // Every volume reports case-preserved names and Unicode on disk. The CD-ROM adds the read-only
  // flag.
  const DWORD base = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  const Row rows[] = {
      {"Z", u"Z:\\", u"", u"NTFS", base},
      {"C", u"c:", u"", u"NTFS", base},
      {"CD", u"X:\\", u"MY DISC", u"CDFS", base | FILE_READ_ONLY_VOLUME},
      {"removable", u"R:\\", u"", u"FAT32", base},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR name[64], fs[64];
    // The sentinel values prove that each output is actually written.
    DWORD serial = 0xdeadf00d, maxLen = 0xdeadf00d, flags = 0xdeadf00d;
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(GetVolumeInformationW(r.root, name, 64, &serial, &maxLen, &flags, fs, 64));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(U8(name), U8(r.volume));
    EXPECT_EQ(U8(fs), U8(r.fileSystem));
    // Every volume reports 255 as the longest name component.
    EXPECT_EQ(maxLen, 255u);
    EXPECT_EQ(flags, r.flags);
    DWORD again = 0;
    // Every output is optional (nullptr, or size 0). The serial must be the same on every call.
    ASSERT_TRUE(GetVolumeInformationW(r.root, nullptr, 0, &again, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(again, serial);  // stable
  }
  DWORD sx = 0, sz = 0, sr = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"X:\\", nullptr, 0, &sx, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationW(u"Z:\\", nullptr, 0, &sz, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationW(u"R:\\", nullptr, 0, &sr, nullptr, nullptr, nullptr, 0));
  // X and R share a native directory yet differ in serial, so the serial is not derived from the
  // native directory alone.
  EXPECT_NE(sx, sz);
  EXPECT_NE(sx, sr);

  // buffer sizes: "MY DISC" needs 8, "CDFS" needs 5
  WCHAR name[8], fs[5];
  EXPECT_TRUE(GetVolumeInformationW(u"X:\\", name, 8, nullptr, nullptr, nullptr, fs, 5));  // exact
  EXPECT_EQ(U8(name), "MY DISC");
  EXPECT_EQ(U8(fs), "CDFS");
  SetLastError(0xdeadbeef);
  // One character short for "MY DISC" (which needs 8) fails with ERROR_BAD_LENGTH, and so does a
  // file-system buffer of 4 for "CDFS".
  EXPECT_FALSE(GetVolumeInformationW(u"X:\\", name, 7, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetVolumeInformationW(u"X:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);

  struct Bad {
    const char* label;
    const char16_t* root;
    DWORD error;
  };
  // An unknown letter gives ERROR_PATH_NOT_FOUND. An existing non-root folder gives
  // ERROR_DIR_NOT_ROOT. A missing folder gives ERROR_FILE_NOT_FOUND.
  const Bad bad[] = {
      {"unknown letter", u"Q:\\", ERROR_PATH_NOT_FOUND},
      {"existing folder", u"C:\\Windows\\", ERROR_DIR_NOT_ROOT},
      {"missing folder", u"C:\\nothing\\", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetVolumeInformationW(r.root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), r.error);
  }
}

TEST_F(Drives, DiskFreeSpace) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(v_.c_str(), &vfs), 0);
  // Byte counts are block counts times the fragment size, the way statvfs reports them.
  const ULONGLONG unit = vfs.f_frsize;
  ULARGE_INTEGER avail{}, total{}, freeBytes{};
  SetLastError(0xdeadbeef);
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"x:\\", &avail, &total, &freeBytes));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  // The total must equal that of the native filesystem holding X's directory, so the sizes come
  // from the drive's native root.
  EXPECT_EQ(total.QuadPart, vfs.f_blocks * unit);
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, freeBytes.QuadPart);
  EXPECT_LE(freeBytes.QuadPart, total.QuadPart);
  EXPECT_TRUE(GetDiskFreeSpaceExW(u"Z:\\", &avail, nullptr, nullptr));  // outputs optional
  ASSERT_TRUE(SetCurrentDirectoryW(u"X:\\"));
  // A null root uses the current drive, X.
  EXPECT_TRUE(GetDiskFreeSpaceExW(nullptr, nullptr, &total, nullptr));
  EXPECT_EQ(total.QuadPart, vfs.f_blocks * unit);

  DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
  ASSERT_TRUE(GetDiskFreeSpaceW(u"X:\\", &spc, &bps, &freeClusters, &totalClusters));
  // The geometry is fixed at 8 sectors of 512 bytes, which is 4096 bytes per cluster.
  EXPECT_EQ(spc, 8u);
  EXPECT_EQ(bps, 512u);
  // Total clusters are total bytes / 4096, capped to fit a DWORD. For example, 100 GiB gives
  // 26214400.
  const ULONGLONG expectTotal = std::min<ULONGLONG>(vfs.f_blocks * unit / 4096, 0xFFFFFFFFull);
  EXPECT_EQ(totalClusters, expectTotal);
  EXPECT_LE(freeClusters, totalClusters);

  // Creates a plain file so the "file" row names something that is not a directory.
  ASSERT_TRUE(jxtest::WriteFile(v_ + "/file.txt", "x"));
  struct Bad {
    const char* label;
    const char16_t* path;
    DWORD error;
  };
  // Both calls must fail with the same error: an unknown drive gives ERROR_PATH_NOT_FOUND, a
  // missing folder ERROR_FILE_NOT_FOUND, and a file ERROR_DIRECTORY.
  const Bad bad[] = {
      {"unknown drive", u"Q:\\", ERROR_PATH_NOT_FOUND},
      {"missing folder", u"X:\\none\\", ERROR_FILE_NOT_FOUND},
      {"file", u"X:\\file.txt", ERROR_DIRECTORY},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetDiskFreeSpaceExW(r.path, &avail, &total, &freeBytes));
    EXPECT_EQ(GetLastError(), r.error);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetDiskFreeSpaceW(r.path, &spc, &bps, &freeClusters, &totalClusters));
    EXPECT_EQ(GetLastError(), r.error);
  }
}

}  // namespace
