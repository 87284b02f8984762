/*
 * Tests the mount logic: kinds from names and file heads, the shared mount-point list and its
 * lock, and the items, help texts, command lines and working folders built from a selection.
 * Program heads are assembled in memory and written into a temporary folder. The mount-point list
 * is recreated as a named mapping the test writes itself, and a spawned child holds the named lock
 * to test the wait. Selections get a SelectionEnv of fixed answers, so the menus depend only on
 * the files the test makes.
 */
#include "mountlogic.h"

#include <jxtest.h>
#include <testpaths.h>
#include <win/error.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/mapping.h>
#include <win/path.h>
#include <win/profile.h>
#include <win/sync.h>
#include <win/thread.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>

using namespace win;
using namespace olvenna;

namespace {

using shelltest::N;
using shelltest::Win;

// The shared mapping holding the mount-point list and the mutex guarding it, as IsListedMountPoint
// opens them.
constexpr const WCHAR* kListName = u"{2BBED632-A496-44b6-B4D3-000000000000}_JextorFileMap";
constexpr const WCHAR* kLockName = u"{71B6C20B-A15D-4da4-93B8-000000000000}_JextorEvent";
// Milliseconds to wait for the lock holder to report ready and for an abandoned lock.
constexpr DWORD kLiveness = 20000;

// Widens byte by byte, so only ASCII text comes through unchanged.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The four bytes of v in host byte order.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A PE head whose last section ends at `end`; optSize 224 is PE32, 240 PE32+.
std::string PeHead(uint16_t sections, uint16_t optSize, uint32_t end) {
  // DOS head: "MZ", and at offset 60 the offset 0x40 of the NT head, which follows right after
  // these 64 bytes.
  std::string f(64, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  std::memcpy(&f[60], "\x40\0\0\0", 4);
  // Signature and 20-byte file header: machine 0x14C (i386), the section count at offset 6 and the
  // optional-header size at offset 20 of this string.
  std::string nt = std::string("PE\0\0", 4) + std::string(20, '\0');
  nt[4] = 0x4C;
  nt[5] = 0x01;
  std::memcpy(&nt[6], &sections, 2);
  std::memcpy(&nt[20], &optSize, 2);
  f += nt + std::string(optSize, '\0');
  // 40-byte section headers, raw size at 16 and raw pointer at 20; only the last is non-empty and
  // ends exactly at end, e.g. end 1024 gives pointer 512 and size 512.
  for (uint16_t i = 0; i < sections; ++i) {
    std::string sh(40, '\0');
    uint32_t raw = end / 2, size = end - end / 2;
    if (i + 1 < sections) raw = size = 0;
    std::memcpy(&sh[16], &size, 4);
    std::memcpy(&sh[20], &raw, 4);
    f += sh;
  }
  // Three sections with optSize 224 make 64+24+224+120 = 432 bytes, so 592 zero bytes follow and
  // appended data starts at the image end.
  if (f.size() < end) f.resize(end, '\0');
  return f;
}

// A real ELF program of the host as the head.
std::string ElfHead() { return jxtest::ReadFile("/bin/true"); }

class OlvennaTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = jxtest::MakeTempDir("olv"); }
  std::u16string File(const std::string& name, const std::string& data) {
    EXPECT_TRUE(jxtest::WriteFile(dir_ + "/" + name, data));
    return Win(dir_ + "/" + name);
  }
  std::u16string Folder(const std::string& name) {
    std::filesystem::create_directories(dir_ + "/" + name);
    return Win(dir_ + "/" + name);
  }
  std::string dir_;
};

// ---- Kinds -----------------------------------------------------------------------------------

TEST_F(OlvennaTest, ClassifyMountItemTable) {
  // Made first so the folder rows see real directories; a rerun finds them already there.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\d", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\d\\a.zip", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  struct Row {
    const char16_t* path;
    int kind;
  } rows[] = {
      // names alone (nothing exists)
      {u"D:\\x.partzip", 2}, {u"D:\\X.ZIP", 2},   {u"D:\\a.rar", 3},   {u"D:\\a.iso", 6},  {u"D:\\a.vcd", 6},
      {u"D:\\a.bin", 5},     {u"D:\\a.mdf", 19},  {u"D:\\a.mds", 12},  {u"D:\\a.mnt", 4},  {u"D:\\a.bw5", 7},
      {u"D:\\a.bwt", 8},     {u"D:\\a.ccd", 9},   {u"D:\\a.cue", 10},  {u"D:\\a.isz", 11}, {u"D:\\a.nrg", 13},
      {u"D:\\a.pdi", 14},    {u"D:\\a.pfc", 15},  {u"D:\\a.Quz", 17},  {u"D:\\a.wim", 17}, {u"D:\\a.img", 21},
      {u"D:\\a.qvt", 16},    {u"D:\\a.001", 22},  {u"D:\\a.QNC", 22},  {u"D:\\a.flac", 22}, {u"D:\\a.vmdk", 22},
      {u"D:\\a.vhd", 22},    {u"D:\\a.txt", 0},   {u"D:\\a.exe", 0},   {u"D:\\aqnc", 0},   {u"zip", 0},
      // folders: 4 characters or more, whatever the name
      {u"C:\\d", 1},         {u"C:\\d\\a.zip", 1}, {u"C:\\", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(N(r.path));
    EXPECT_EQ(ClassifyMountItem(r.path), r.kind);
  }
}

TEST_F(OlvennaTest, IsMountableArchiveOnHeads) {
  // quzBehind puts a 32-bit length 6 and six bytes before the head, so the head sits 10 bytes
  // after the image end.
  const std::string quzHead("QUZ\x03\0\0\0\0", 8);
  std::string quzBehind = Le32(6) + "abcdef" + quzHead;
  struct Row {
    const char* label;
    std::string data;
    int expected;
  } rows[] = {
      {"PE32 + ZIP", PeHead(3, 224, 1024) + "PK\x03\x04rest", 1},
      {"PE32 + RAR", PeHead(2, 224, 1024) + "Rar!\x1A\x07", 1},
      {"PE32 + Quz behind a length", PeHead(1, 224, 512) + quzBehind, 2},
      {"PE32+ + Quz behind a length", PeHead(4, 240, 2048) + quzBehind, 2},
      {"PE32+ + ZIP", PeHead(4, 240, 2048) + "PK\x05\x06" + std::string(20, '\0'), 1},
      {"PE32 + KUZ", PeHead(1, 224, 512) + Le32(0) + "KUZ" + quzHead.substr(3), 2},
      {"PE32 + nothing", PeHead(2, 224, 1024) + std::string(16, 'x'), 0},
      {"PE32 ends at its image", PeHead(2, 224, 1024), 0},
      {"zero sections", PeHead(0, 224, 1024) + "PK\x03\x04rest", 0},
      {"cut in the section table", PeHead(3, 224, 1024).substr(0, 300), 0},
      {"ELF + ZIP", ElfHead() + "PK\x03\x04rest", 1},
      {"ELF + Quz behind a length", ElfHead() + quzBehind, 2},
      {"ELF + nothing", ElfHead(), 0},
      {"plain Quz", "QUZ\x03\0\0\0", 2},
      {"plain KUZ", "KUZ\x03\0\0\0", 2},
      {"plain ZIP", "PK\x03\x04\0\0", 1},
      {"plain RAR", "Rar!\x1A\x07\0", 1},
      {"plain 7z", "7z\xBC\xAF\x27\x1C", 1},
      {"plain CAB", "MSCF\0\0\0\0", 1},
      {"text", "hello world", 0},
      {"empty", "", 0},
  };
  // Each row gets its own .exe, so the kind is checked too: a mountable program is kind 18, any
  // other 0.
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::u16string path = File("h" + std::to_string(n++) + ".exe", r.data);
    EXPECT_EQ(IsMountableArchive(path.c_str()), r.expected);
    EXPECT_EQ(ClassifyMountItem(path.c_str()), r.expected ? 18 : 0);
  }
  // A file that does not exist is not mountable.
  EXPECT_EQ(IsMountableArchive(Win(dir_ + "/missing.exe").c_str()), 0);
}

// ---- Mount-point list ------------------------------------------------------------------------

class MountList {
 public:
  MountList() {
    // 0x20000 bytes: a 32-bit count, then 520-byte slots of one 260-character UTF-16 path each.
    map_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, kListName);
    view_ = static_cast<uint8_t*>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  }
  ~MountList() {
    UnmapViewOfFile(view_);
    CloseHandle(map_);
  }
  void SetCount(uint32_t c) { std::memcpy(view_, &c, 4); }
  void SetEntry(uint32_t i, const std::u16string& text, bool terminate = true) {
    // Slot i starts at 4 + i*520 and is zeroed; with terminate at most 259 characters go in so a
    // null follows, without it all 260 fill the slot.
    uint8_t* slot = view_ + 4 + i * 520;
    std::memset(slot, 0, 520);
    std::memcpy(slot, text.data(), std::min<size_t>(text.size(), terminate ? 259 : 260) * 2);
  }
  bool ok() const { return view_ != nullptr; }

 private:
  HANDLE map_ = nullptr;
  uint8_t* view_ = nullptr;
};

// Holds the list's lock as the mount manager does, reports ready, then waits to be killed.
JX_CHILD(hold_list_lock) {
  // Created owned, so the lock is held at once; 30, 31 and 32 tell the parent which step ended the
  // child, 32 meaning it was never killed.
  HANDLE lock = CreateMutexW(nullptr, TRUE, kLockName);
  if (!lock) return 30;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"olvenna-ready");
  if (!ready) return 31;
  SetEvent(ready);
  Sleep(60000);
  return 32;
}

pid_t StartHolder() {
  // Manual-reset and made before the spawn, so the child's OpenEventW finds it and its signal is
  // not lost.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"olvenna-ready");
  pid_t pid = jxtest::SpawnChild("hold_list_lock");
  EXPECT_EQ(WaitForSingleObject(ready, kLiveness), WAIT_OBJECT_0);
  CloseHandle(ready);
  return pid;
}

// No mapping of that name exists.
TEST(MountPointList, NoListNoEntry) { EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc"), S_FALSE); }

// Linux names: a folder of another case is another folder.
TEST(MountPointList, EntriesCompareExactly) {
  MountList list;
  ASSERT_TRUE(list.ok());
  list.SetEntry(0, u"D:\\dir\\a.zip");
  list.SetEntry(1, u"C:\\mnt\\arc");
  list.SetCount(2);
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc"), S_OK);
  EXPECT_EQ(IsListedMountPoint(u"C:\\MNT\\arc"), S_FALSE);
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\ar"), S_FALSE);
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc2"), S_FALSE);
  list.SetCount(1);
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc"), S_FALSE);  // behind count
}

// Entry 220 lies inside the mapping (its slot ends at 114924 of 131072 bytes) but past the 200
// slots read whatever the count says.
TEST(MountPointList, CountIsClampedTo200) {
  MountList list;
  ASSERT_TRUE(list.ok());
  list.SetEntry(5, u"C:\\five");
  list.SetEntry(220, u"C:\\behind");
  list.SetCount(5000);
  EXPECT_EQ(IsListedMountPoint(u"C:\\five"), S_OK);
  EXPECT_EQ(IsListedMountPoint(u"C:\\behind"), S_FALSE);
  EXPECT_EQ(IsListedMountPoint(u"C:\\nowhere"), S_FALSE);
}

// Slot 0 holds 260 characters and no null; a reader running on into slot 1 would see one joined
// path.
TEST(MountPointList, UnterminatedEntryStaysInItsSlot) {
  MountList list;
  ASSERT_TRUE(list.ok());
  std::u16string full(260, u'a');
  list.SetEntry(0, full, false);
  list.SetEntry(1, u"bcd");
  list.SetCount(2);
  EXPECT_EQ(IsListedMountPoint(full + u"bcd"), S_FALSE);
  EXPECT_EQ(IsListedMountPoint(u"bcd"), S_OK);
}

// The killed owner abandons the mutex; the first call waits up to kLiveness and takes it.
// WaitChild reports a signal death as 128 plus the signal.
TEST(MountPointList, KilledHolderFreesTheLock) {
  MountList list;
  ASSERT_TRUE(list.ok());
  list.SetEntry(0, u"C:\\mnt\\arc");
  list.SetCount(1);
  pid_t holder = StartHolder();
  kill(holder, SIGKILL);
  EXPECT_EQ(jxtest::WaitChild(holder), 128 + SIGKILL);
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc", kLiveness), S_OK);
  // The abandoned lock was taken and given back.
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc", 0), S_OK);
}

// The holder keeps the lock, so the default 200 ms wait fails and the entry is not reported, well
// inside ten seconds.
TEST(MountPointList, HolderKeepingTheLockGivesNoEntry) {
  MountList list;
  ASSERT_TRUE(list.ok());
  list.SetEntry(0, u"C:\\mnt\\arc");
  list.SetCount(1);
  pid_t holder = StartHolder();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IsListedMountPoint(u"C:\\mnt\\arc"), S_FALSE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  kill(holder, SIGKILL);
  jxtest::WaitChild(holder);
}

// ---- Items and command lines -----------------------------------------------------------------

SelectionEnv Env(bool virtualDrive = false, bool mountPoint = false, UINT driveType = DRIVE_FIXED) {
  // Fixed answers per callback; text is left unset, and the expected texts below are the English
  // ones.
  SelectionEnv env;
  env.isVirtualDrive = [virtualDrive](WCHAR) { return virtualDrive; };
  env.isMountPoint = [mountPoint](const std::u16string&) { return mountPoint; };
  env.driveType = [driveType](const std::u16string&) { return driveType; };
  return env;
}

// One string per item, text|orderKey|action, so keys and actions are compared along with the
// texts.
std::vector<std::u16string> Texts(const std::vector<MenuItem>& items) {
  std::vector<std::u16string> out;
  for (const MenuItem& i : items) out.push_back(i.text + u"|" + W(std::to_string(i.orderKey)) + u"|" +
                                                W(std::to_string(static_cast<int>(i.action))));
  return out;
}

TEST_F(OlvennaTest, ArchiveAloneGetsThreeMapItems) {
  std::u16string zip = File("a.zip", "PK\x03\x04");
  Selection s = Select({zip});
  EXPECT_EQ(s.firstKind, 2);
  std::u16string folder = Win(dir_) + u"\\";
  EXPECT_EQ(s.firstFolder, folder);
  // Consecutive order keys 1000 to 1002 and actions 0, 1 and 6.
  EXPECT_EQ(Texts(BuildItems(s, Env())),
            (std::vector<std::u16string>{u"&Map to new drive|1000|0", u"Map &to...|1001|1", u"&Quick map|1002|6"}));
  const std::u16string prog = u"Z:\\inst\\JextorDriver.exe";
  // Map to new drive ends in a space after the last quoted path; Map to adds -drv:0.
  EXPECT_EQ(CommandLine(prog, kMapNewDrive, s), u"\"Z:\\inst\\JextorDriver.exe\" -M \"" + zip + u"\" ");
  EXPECT_EQ(CommandLine(prog, kMapToDrive, s), u"\"Z:\\inst\\JextorDriver.exe\" -M \"" + zip + u"\" -drv:0");
  // Quick map attaches to the folder named after the archive: the archive's folder plus "a".
  EXPECT_EQ(CommandLine(prog, kQuickMap, s),
            u"\"Z:\\inst\\JextorDriver.exe\" -M \"" + zip + u"\" -attach: \"-drv:" + folder + u"a\"");
  EXPECT_EQ(WorkingFolder(kMapToDrive, s), folder);
  EXPECT_EQ(HelpText(kMapNewDrive, s, Env()), u"Map file to a new drive");
  EXPECT_EQ(HelpText(kMapToDrive, s, Env()), u"Map to...");
  // Quick map has no help text, so the host keeps its own.
  EXPECT_EQ(HelpText(kQuickMap, s, Env()), u"");
}

TEST_F(OlvennaTest, QuickMapNeedsAFreeNameOrAnEmptyFolder) {
  std::u16string zip = File("b.part1.rar", "Rar!");
  File("q.quz", "QUZ");
  Selection rar = Select({zip});
  EXPECT_EQ(rar.firstKind, 3);
  // A .rar of kind 3 gets no quick map.
  EXPECT_EQ(BuildItems(rar, Env()).size(), 2u);  // RAR: no quick map
  Selection quz = Select({Win(dir_ + "/q.quz")});
  EXPECT_EQ(QuickMapFolder(quz), Win(dir_) + u"\\q");
  Folder("q");
  // An existing empty folder may still be used; one with a file in it removes quick map and leaves
  // two items.
  EXPECT_EQ(QuickMapFolder(quz), Win(dir_) + u"\\q");  // empty folder
  File("q/inside", "x");
  EXPECT_EQ(QuickMapFolder(quz), u"");
  EXPECT_EQ(BuildItems(quz, Env()).size(), 2u);
  std::u16string zip2 = File("backup.part1.zip", "PK");
  // backup.part1.zip maps into "backup", dropping ".part1" as well; a file of that name then
  // blocks it.
  EXPECT_EQ(QuickMapFolder(Select({zip2})), Win(dir_) + u"\\backup");
  File("backup", "a file");
  EXPECT_EQ(QuickMapFolder(Select({zip2})), u"");
}

TEST_F(OlvennaTest, MixedSelectionListsOnlyMountableFullPaths) {
  std::u16string zip = File("a.zip", "PK");
  std::u16string txt = File("b.txt", "text");
  std::string other = jxtest::MakeTempDir("other");
  jxtest::WriteFile(other + "/c.iso", "x");
  // b.txt is of kind 0 and c.iso lies in another folder: only a.zip and c.iso reach the command
  // line, as full paths in selection order, and two mountable files get no quick map.
  Selection s = Select({zip, txt, Win(other + "/c.iso")});
  EXPECT_EQ(Texts(BuildItems(s, Env())),
            (std::vector<std::u16string>{u"&Map to new drive|1000|0", u"Map &to...|1001|1"}));
  EXPECT_EQ(CommandLine(u"P", kMapNewDrive, s), u"\"P\" -M \"" + zip + u"\" \"" + Win(other + "/c.iso") + u"\" ");
}

TEST_F(OlvennaTest, OptionLikeNamesGoAsFullPaths) {
  std::u16string iso = File("-unmountall.iso", "x");
  Selection s = Select({iso});
  // The leading "-" stays inside the quoted full path, so it is not read as an option.
  EXPECT_EQ(CommandLine(u"P", kMapNewDrive, s), u"\"P\" -M \"" + iso + u"\" ");
}

TEST_F(OlvennaTest, VirtualDriveFolderGetsImageAndUnmountItems) {
  Selection root = Select({Win(dir_)});  // stands in for a drive's folder
  root.firstFolder = Win(dir_) + u"\\";
  // A CD-ROM virtual drive gives Eject image at 1000 and Unmount at 1005, with Z, the letter of
  // Win(dir_).
  auto items = BuildItems(root, Env(true, false, DRIVE_CDROM));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, u"Eject image");
  EXPECT_EQ(items[0].orderKey, 1000);
  EXPECT_EQ(items[1].text, u"&Unmount Z:");
  EXPECT_EQ(items[1].orderKey, 1005);
  Selection missing = root;
  missing.firstFolder = Win(dir_) + u"\\gone\\";
  // A missing folder turns the image item into Insert image; a fixed drive gets only the unmount
  // item.
  EXPECT_EQ(BuildItems(missing, Env(true, false, DRIVE_CDROM))[0].text, u"Insert image");
  EXPECT_EQ(BuildItems(root, Env(true, false, DRIVE_FIXED)).size(), 1u);

  Selection x;
  x.fileCount = 1;
  x.firstPath = u"X:\\";
  x.firstFolder = u"X:\\";
  EXPECT_EQ(CommandLine(u"P", kEjectImage, x), u"\"P\" -M -reomveimage:X");
  EXPECT_EQ(CommandLine(u"P", kInsertImage, x), u"\"P\" -M -insertimage:X");
  EXPECT_EQ(CommandLine(u"P", kUnmountDrive, x), u"\"P\" -M -unmount:X");
  EXPECT_EQ(HelpText(kUnmountDrive, x, Env()), u"Unmount X:");
  // Drive actions start in the host's folder.
  for (MountMenuAction a : {kEjectImage, kInsertImage, kUnmountDrive}) EXPECT_EQ(WorkingFolder(a, root), u"");
}

TEST_F(OlvennaTest, MountFolderGetsItsUnmountItem) {
  std::u16string arc = Folder("arc");
  Selection s = Select({arc});
  EXPECT_EQ(SelectionKind(s, Env(false, true)), 2);
  // A listed folder gets one unmount item with its name, key 1006 and action 7; the whole
  // -unmount: argument is quoted, and the program starts in the parent folder.
  EXPECT_EQ(Texts(BuildItems(s, Env(false, true))), (std::vector<std::u16string>{u"&Unmount arc|1006|7"}));
  EXPECT_EQ(CommandLine(u"P", kUnmountFolder, s), u"\"P\" -M \"-unmount:" + arc + u"\"");
  EXPECT_EQ(WorkingFolder(kUnmountFolder, s), Win(dir_) + u"\\");

  SelectionEnv off = Env(true, true);
  off.switches.unmount = false;
  // With unmount off, neither the virtual drive nor the listed folder counts: kind 0 and the map
  // items, with no quick map for a folder.
  EXPECT_EQ(SelectionKind(s, off), 0);
  EXPECT_EQ(Texts(BuildItems(s, off)), (std::vector<std::u16string>{u"&Map to new drive|1000|0", u"Map &to...|1001|1"}));
}

TEST_F(OlvennaTest, MountFolderFromTheRealList) {
  std::u16string arc = Folder("arc");
  MountList list;
  ASSERT_TRUE(list.ok());
  list.SetEntry(0, arc);
  list.SetCount(1);
  SelectionEnv env = Env();
  // The real reader, over the mapping written above.
  env.isMountPoint = [](const std::u16string& p) { return IsListedMountPoint(p) == S_OK; };
  EXPECT_EQ(SelectionKind(Select({arc}), env), 2);
  EXPECT_EQ(SelectionKind(Select({Folder("other")}), env), 0);
}

TEST_F(OlvennaTest, SwitchesRemoveItems) {
  std::u16string ini = Win(dir_ + "/ShlExt.ini");
  // "0" turns Map to off, "2" leaves quick map on; the keys close up, so quick map takes 1001.
  WritePrivateProfileStringW(u"ContextMenu", u"MountTo", u"0", ini.c_str());
  WritePrivateProfileStringW(u"ContextMenu", u"QuickMount", u"2", ini.c_str());
  Switches sw = ReadSwitches(ini);
  EXPECT_TRUE(sw.mountNew);
  EXPECT_FALSE(sw.mountTo);
  EXPECT_TRUE(sw.quickMount);  // any non-zero value is on
  EXPECT_TRUE(sw.unmount);
  SelectionEnv env = Env();
  env.switches = sw;
  EXPECT_EQ(Texts(BuildItems(Select({File("a.zip", "PK")}), env)),
            (std::vector<std::u16string>{u"&Map to new drive|1000|0", u"&Quick map|1001|6"}));
}

TEST_F(OlvennaTest, TranslatedTexts) {
  SelectionEnv env = Env(false, true);
  // Only Unmnt is translated; the folder name follows the translated text after a space.
  env.text = [](const WCHAR* key, const WCHAR* english) -> std::u16string {
    return std::u16string(key) == u"Unmnt" ? u"&Aushängen" : english;
  };
  EXPECT_EQ(BuildItems(Select({Folder("arc")}), env).at(0).text, u"&Aushängen arc");
}

TEST_F(OlvennaTest, UnsafeOrLongPathsGetNoItem) {
  std::u16string quoteName = File("x\" \"-unmountall.zip", "PK");
  std::u16string lineBreak = File("a\nb.zip", "PK");
  std::string longName(240, 'n');
  std::u16string longPath = File(longName + ".zip", "PK");
  ASSERT_GE(longPath.size(), 260u);
  // A quote, a line break or a path of 260 characters or more empties the menu, even beside a good
  // archive.
  for (const std::u16string& p : {quoteName, lineBreak, longPath}) {
    SCOPED_TRACE(N(p));
    EXPECT_TRUE(BuildItems(Select({p}), Env()).empty());
    EXPECT_TRUE(BuildItems(Select({File("ok.zip", "PK"), p}), Env()).empty());
  }
  // dir_'s path, a backslash and (258 minus that path's length) letters make 259 characters before
  // ".zip", 263 in all.
  std::string base2 = dir_ + "/" + std::string(259 - Win(dir_).size() - 1, 'r');
  ASSERT_TRUE(jxtest::WriteFile(base2 + ".zip", "PK"));
  std::u16string far = Win(base2 + ".zip");
  ASSERT_GE(far.size(), 260u);
  EXPECT_TRUE(BuildItems(Select({far}), Env()).empty());
}

}  // namespace
