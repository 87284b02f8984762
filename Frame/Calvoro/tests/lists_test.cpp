// The saved mount set, the history and the shared mount-point list.
#include "calvoro.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace calvoro;

namespace {

// Builds the settings-folder path of a file in its wide form and turns it into the native path
// where the file lies, so the tests can read and check it with ordinary file calls.
std::string native_settings(const char* name) {
  WCHAR folder[MAX_PATH];
  GetSettingsFolder(folder);
  std::string native;
  detail::native_path_of((std::u16string(folder) + Utf8ToUtf16(name)).c_str(), &native);
  return native;
}

// An independent reader of the file layout.
const char* kParser = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
k, k2 = struct.unpack_from('<II', d, 0)
assert k == k2
w = bytearray(d)
for i in range(8, len(w) - len(w) % 4, 4):
    struct.pack_into('<I', w, i, struct.unpack_from('<I', w, i)[0] ^ k)
at = 8
while at < len(w):
    fm, letter, n, lo, hi, ro, fc, part = struct.unpack_from('<iHHIIiii', w, at)
    srcs = []
    for i in range(n):
        p = bytes(w[at + 28 + i * 1040: at + 28 + i * 1040 + 520]).decode('utf-16-le').split('\0')[0]
        q = bytes(w[at + 28 + i * 1040 + 520: at + 28 + (i + 1) * 1040]).decode('utf-16-le').split('\0')[0]
        srcs.append(p + '|' + q)
    assert struct.unpack_from('<I', w, at + 28 + n * 1040)[0] == 0
    print(fm, chr(letter), n, (hi << 32) | lo, ro, fc, part, ';'.join(srcs))
    at += 32 + n * 1040
print('size', len(d))
)";

// Each record is a 28-byte head, 1040 bytes per source (two 520-byte texts) and a 4-byte zero, so
// 32 + n*1040 bytes. K with two sources takes 2112 and R with none takes 32. With the 8-byte key
// header the file is 2152 bytes. An unset partition reads back as -1.
TEST(SavedSetTest, WrittenTruncatedAndReadBack) {
  std::string script = jxtest::MakeTempDir("py") + "/parse.py";
  ASSERT_TRUE(jxtest::WriteFile(script, kParser));
  SavedDrive a;
  a.letter = u'K';
  a.sources = {{u"Z:\\w\\a.zip", u""}, {u"Z:\\w\\b.zip", u"\\b"}};
  SavedDrive b;
  b.letter = u'R';
  b.blankSize = 104857600;
  b.formatCode = 1;
  SavedDrive c;
  c.folderMount = 1;
  c.letter = u'Z';
  c.partition = 2;
  c.readOnly = 1;
  c.sources = {{u"Z:\\w\\c.zip", u"\\tmp\\m"}};
  ASSERT_EQ(WriteMountSet({a, b, c}), 3);
  // The parsed size shows that the second, shorter write replaced the file: no bytes of record Z
  // remain after R.
  ASSERT_EQ(WriteMountSet({a, b}), 2);  // a shorter set leaves nothing of the longer one behind
  int status = 0;
  std::string out = jxtest::CommandOutput("python3 " + script + " '" + native_settings("UnmountedInfo.dat") + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "0 K 2 0 0 0 -1 Z:\\w\\a.zip|;Z:\\w\\b.zip|\\b\n"
            "0 R 0 104857600 0 1 -1 \n"
            "size " + std::to_string(8 + 32 + 2 * 1040 + 32) + "\n");
  std::vector<SavedDrive> back;
  // Loading consumes the file, so a second start finds no saved set.
  EXPECT_EQ(LoadMountSet(&back), 2);
  EXPECT_NE(access(native_settings("UnmountedInfo.dat").c_str(), F_OK), 0);  // read once, deleted
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].letter, u'K');
  ASSERT_EQ(back[0].sources.size(), 2u);
  EXPECT_EQ(Utf16ToUtf8(back[0].sources[1].second), "\\b");
  EXPECT_EQ(back[1].blankSize, 104857600u);
}

TEST(SavedSetTest, DamagedHeaderIsIgnoredAndDeleted) {
  SavedDrive a;
  a.letter = u'K';
  a.sources = {{u"Z:\\w\\a.zip", u""}};
  ASSERT_EQ(WriteMountSet({a}), 1);
  std::string path = native_settings("UnmountedInfo.dat");
  std::string data = jxtest::ReadFile(path);
  // The header holds the key twice, and the parser asserts both copies match. Flipping a bit of
  // byte 4 makes the second copy differ, so the load returns 0 and the file is still removed.
  data[4] ^= 1;
  ASSERT_TRUE(jxtest::WriteFile(path, data));
  std::vector<SavedDrive> back;
  EXPECT_EQ(LoadMountSet(&back), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(SavedSetTest, LongPathIsLeftOutNotCut) {
  ConsolePrompter console;
  SetPrompter(&console);
  // The destructor resets the prompter however the test leaves, including through a failed ASSERT.
  struct Restore {
    ~Restore() { SetPrompter(nullptr); }
  } restore;
  SavedDrive a;
  a.letter = u'K';
  // This path is 307 UTF-16 units, more than a 520-byte slot holds. The writer drops that source
  // entirely rather than storing a cut name, and keeps the other.
  a.sources = {{u"Z:\\" + std::u16string(300, u'a') + u".zip", u""}, {u"Z:\\ok.zip", u"\\ok"}};
  ASSERT_EQ(WriteMountSet({a}), 1);
  std::vector<SavedDrive> back;
  ASSERT_EQ(LoadMountSet(&back), 1);
  ASSERT_EQ(back[0].sources.size(), 1u);
  EXPECT_EQ(Utf16ToUtf8(back[0].sources[0].first), "Z:\\ok.zip");
}

TEST(HistoryTest, KeepsTwentyOneMostRecentFirstAndSaves) {
  // Twenty-five adds keep f4..f24, newest first. z:\F10.ZIP differs from f10 in case, so it counts
  // as new and pushes f4 out. That leaves F10.ZIP, then f24 down to f5 at index 20.
  for (int i = 0; i < 25; ++i) HistoryAdd(u"Z:\\f" + Utf8ToUtf16(std::to_string(i)) + u".zip");
  HistoryAdd(u"z:\\F10.ZIP");
  auto e = HistoryEntries();
  ASSERT_EQ(e.size(), 21u);
  EXPECT_EQ(Utf16ToUtf8(e[0]), "z:\\F10.ZIP");
  EXPECT_EQ(Utf16ToUtf8(e[1]), "Z:\\f24.zip");
  // Destroying the history writes it out, so the next HistoryEntries call reloads it from
  // History.dat. The file is UTF-16LE, and the first 20 bytes are the ten units of the newest
  // entry.
  DestroyHistory();
  std::string data = jxtest::ReadFile(native_settings("History.dat"));
  EXPECT_EQ(data.substr(0, 20), std::string("z\0:\0\\\0F\0" "1\0" "0\0.\0Z\0I\0P\0", 20));
  auto again = HistoryEntries();  // loaded from the file
  ASSERT_EQ(again.size(), 21u);
  // Another name in another case is another archive: f10.zip stays listed.
  EXPECT_EQ(Utf16ToUtf8(again[20]), "Z:\\f5.zip");
  EXPECT_NE(std::find(again.begin(), again.end(), u"Z:\\f10.zip"), again.end());
  DestroyHistory();
}


std::string dump_list() {
  // Prints the raw bytes of the shared list: a 4-byte count followed by 520-byte slots.
  return jxtest::CommandOutput("'" + jxtest::DistDir() +
                               "/tools/jxmapping' '{2BBED632-A496-44b6-B4D3-000000000000}_JextorFileMap'");
}

// Holds the list's lock, writes a count past the limit and dies without releasing it.
JX_CHILD(hold_list_and_die) {
  // Takes the same named lock and mapping the list uses, so the parent's next call meets an
  // abandoned lock. Return codes 3 and 4 tell which step failed; 5 is never reached because the
  // process kills itself first.
  HANDLE lock = CreateMutexW(nullptr, FALSE, u"{71B6C20B-A15D-4da4-93B8-000000000000}_JextorEvent");
  HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"{2BBED632-A496-44b6-B4D3-000000000000}_JextorFileMap");
  if (!lock || !map) return 3;
  auto* v = static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0x20000));
  if (!v || WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) return 4;
  uint32_t bad = 250;
  std::memcpy(v, &bad, 4);
  std::memset(v + 4 + 520, 'x', 520);  // slot 1 without its NUL
  kill(getpid(), SIGKILL);
  return 5;
}

TEST(MountPointListTest, AbandonedLockIsRepairedAcrossProcesses) {
  OpenSharedLists();
  ASSERT_EQ(MountPointListAdd(u'D', u"\\a.zip"), 1);
  ASSERT_EQ(MountPointListAdd(u'D', u"\\b.zip"), 1);
  EXPECT_EQ(MountPointListAdd(u'D', u"\\a.zip"), 0);  // the same path again
  // The drive letter and the name both differ in case here, yet the entry is taken as new.
  EXPECT_EQ(MountPointListAdd(u'd', u"\\A.ZIP"), 1);  // another archive: names compare exactly
  // RunChild reports 137 for the child's SIGKILL.
  EXPECT_EQ(jxtest::RunChild("hold_list_and_die"), 128 + SIGKILL);
  // The taker of the abandoned lock clamps the count, zeroes the slots behind it and ends each text.
  EXPECT_EQ(MountPointListAdd(u'D', u"\\c.zip"), 0);  // all 200 slots in use after the clamp
  EXPECT_EQ(MountPointListRemove(u'D', u"\\a.zip"), 1);
  EXPECT_EQ(MountPointListAdd(u'D', u"\\c.zip"), 1);
  std::string dump = dump_list();
  ASSERT_GE(dump.size(), 4u + 520 * 2);
  uint32_t count;
  std::memcpy(&count, dump.data(), 4);
  EXPECT_EQ(count, 200u);
  // The last two bytes of slot 1 must now be a UTF-16 NUL.
  EXPECT_EQ(dump.substr(4 + 520 + 518, 2), std::string(2, '\0'));  // slot 1 now ends with a NUL
  // The region just past the 200th slot must be zero.
  EXPECT_EQ(dump.substr(4 + 520 * 200, 520), std::string(520, '\0'));
  CloseSharedLists();
}

TEST(MountPointListTest, FullListAndRemoveMovesTheLastIntoTheHole) {
  OpenSharedLists();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(MountPointListAdd(u'E', u"\\" + Utf8ToUtf16(std::to_string(i))), 1);
  EXPECT_EQ(MountPointListAdd(u'E', u"\\200"), 0);  // the 201st is not listed
  // Removal moves the last entry, E:\199, into the freed slot 0 and zeroes the slot it left. This
  // test checks only the first ten bytes, "E:\19".
  ASSERT_EQ(MountPointListRemove(u'E', u"\\0"), 1);
  std::string dump = dump_list();
  uint32_t count;
  std::memcpy(&count, dump.data(), 4);
  EXPECT_EQ(count, 199u);
  EXPECT_EQ(dump.substr(4, 10), std::string("E\0:\0\\\0" "1\0" "9\0", 10));  // "E:\199" took slot 0
  EXPECT_EQ(dump.substr(4 + 520 * 199, 520), std::string(520, '\0'));
  EXPECT_EQ(MountPointListAdd(u'E', u"\\200"), 1);
  // Removing a path that is not listed returns 0.
  EXPECT_EQ(MountPointListRemove(u'E', u"\\nope"), 0);
  CloseSharedLists();
}

}  // namespace
