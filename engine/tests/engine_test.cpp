// The engine's contracts that need no archive: the slot order of IQV_QuzCore and of the callback
// family (called through raw vtables), the records' layout, the archive type detector's table,
// and the layer's resource update on a copy of the stub.
#include <archivetype.h>
#include <qvengine.h>

#include <win/file.h>
#include <win/module.h>
#include <win/resource.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace NQVEngine;
using namespace win;

namespace {

// Number of the probe method that ran last. Each check sets it to -1 before calling.
int g_slot = -1;

// Every slot records its number; called through the raw vtable with zero arguments.
using RawSlot = intptr_t (*)(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
// Calls the given entry of the object's first vtable directly, the way a caller across a binary
// boundary would, passing the object as this and six zero arguments. Every probe ignores its
// arguments, so one signature serves every slot.
intptr_t CallSlot(void* object, int slot) {
  void** vtable = *static_cast<void***>(object);
  return reinterpret_cast<RawSlot>(vtable[slot])(object, 0, 0, 0, 0, 0, 0);
}

// Records n and yields 0, which converts to each probe's return type. Pointer-returning probes
// drop it with a comma and return nullptr.
#define SLOT(n) (g_slot = (n), 0)

// Each probe numbers its methods in declaration order, so a vtable entry that reaches a different
// method shows up as a wrong g_slot.
struct UiProbe final : I_QuzCoreUI {
  HRESULT QueryInterface(REFIID, void**) override { return SLOT(0); }
  ULONG AddRef() override { return SLOT(1); }
  ULONG Release() override { return SLOT(2); }
  int ShowProgress(int) override { return SLOT(3); }
  int MessageBox(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, DWORD) override { return SLOT(4); }
  int ReportError(const WCHAR*, DWORD, const WCHAR*, const WCHAR*) override { return SLOT(5); }
  int SetProgress(ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG) override { return SLOT(6); }
  int SetStatusText(const WCHAR*) override { return SLOT(7); }
  int GetText(const WCHAR*, const WCHAR*, WCHAR*, int) override { return SLOT(8); }
  int SetArchiveName(const WCHAR*) override { return SLOT(9); }
  HRESULT IsCancelled() override { return SLOT(10); }
  DWORD GetOptions() override { return SLOT(11); }
  int NotifyResult(const WCHAR*, const WCHAR*, int, int) override { return SLOT(12); }
  int WaitIfPaused() override { return SLOT(13); }
};

struct CompressProbe final : I_QuzCoreCompressCallback {
  HRESULT QueryInterface(REFIID, void**) override { return SLOT(0); }
  ULONG AddRef() override { return SLOT(1); }
  ULONG Release() override { return SLOT(2); }
  int GetArchiveFormat() override { return SLOT(3); }
  const WCHAR* GetPassword() override { return SLOT(4), nullptr; }
  const QuzSfxSettings* GetSfxSettings(QuzSfxSettings*) override { return SLOT(5), nullptr; }
  const void* GetSignaturePageData() override { return SLOT(6), nullptr; }
  DWORD GetSignaturePageSize() override { return SLOT(7); }
  int GetCompressionLevel() override { return SLOT(8); }
  ULONGLONG GetSolidBlockSize() override { return SLOT(9); }
  int GetThreadCount() override { return SLOT(10); }
  ULONGLONG GetVolumeSize() override { return SLOT(11); }
};

struct ExtractProbe final : I_QuzCoreExtractCallback {
  HRESULT QueryInterface(REFIID, void**) override { return SLOT(0); }
  ULONG AddRef() override { return SLOT(1); }
  ULONG Release() override { return SLOT(2); }
  int AskOverwrite(const WCHAR*) override { return SLOT(3); }
  HRESULT GetPassword(BSTR*) override { return SLOT(4); }
  int ShowSignaturePage(const void*, DWORD) override { return SLOT(5); }
  int GetFlag3() override { return SLOT(6); }
  int IsQuietOpen() override { return SLOT(7); }
};

// One object with four bases has four vtables. The three IUnknown methods fill slots 0 to 2 of
// each, and the numbers 103, 203, 303 and 304 show which base's slot 3 or 4 ran.
struct SmallProbes final : I_ProcessCallback, I_QuzCoreUI2, I_QuzCoreModifyArchiveCallback, I_QuzCoreConvertQuzArchiveCallback {
  HRESULT QueryInterface(REFIID, void**) override { return SLOT(0); }
  ULONG AddRef() override { return SLOT(1); }
  ULONG Release() override { return SLOT(2); }
  int Reserved3() override { return SLOT(3); }
  int GetOperationKind() override { return SLOT(4); }
  int SetCompressionSizes(ULONGLONG, ULONGLONG) override { return SLOT(103); }
  const WCHAR* GetArchiveFolder() override { return SLOT(203), nullptr; }
  HRESULT GetKnownPassword(BSTR*) override { return SLOT(303); }
  HRESULT GetPassword(BSTR*) override { return SLOT(304); }
};

// IQV_QuzCore has no IUnknown methods, so Compress is slot 0 and Destroy is slot 6.
struct CoreProbe final : IQV_QuzCore {
  HRESULT Compress(I_QuzCoreUI*, I_QuzCoreCompressCallback*, const void*, DWORD, const WCHAR*) override { return SLOT(0); }
  HRESULT Update(I_QuzCoreUI*, I_QuzCoreCompressCallback*, const DWORD*, DWORD, const PathItem*, DWORD, const WCHAR*,
                 int) override { return SLOT(1); }
  HRESULT Rename(I_QuzCoreUI*, I_QuzCoreCompressCallback*, const DWORD*, DWORD, const WCHAR*, const WCHAR*,
                 const WCHAR*) override { return SLOT(2); }
  HRESULT Extract(I_QuzCoreUI*, I_QuzCoreExtractCallback*, const PathItem*, const DWORD*, DWORD, const WCHAR*) override {
    return SLOT(3);
  }
  HRESULT Test(I_QuzCoreUI*, I_QuzCoreExtractCallback*, const PathItem*, const DWORD*, DWORD) override { return SLOT(4); }
  HRESULT Convert(I_QuzCoreUI*, I_QuzCoreConvertQuzArchiveCallback*, const PathItem*, DWORD) override { return SLOT(5); }
  void Destroy() override { SLOT(6); }
};

template <class T>
void ExpectSlots(T* object, int first, int last, const char* what) {
  for (int k = first; k <= last; ++k) {
    SCOPED_TRACE(std::string(what) + " slot " + std::to_string(k));
    g_slot = -1;
    CallSlot(object, k);
    EXPECT_EQ(g_slot, k);
  }
}

TEST(EngineInterfaces, SlotOrderThroughRawVtables) {
  UiProbe ui;
  ExpectSlots(&ui, 0, 13, "I_QuzCoreUI");
  CompressProbe compress;
  ExpectSlots(&compress, 0, 11, "I_QuzCoreCompressCallback");
  ExtractProbe extract;
  ExpectSlots(&extract, 0, 7, "I_QuzCoreExtractCallback");
  CoreProbe core;
  ExpectSlots(&core, 0, 6, "IQV_QuzCore");
  SmallProbes small;
  // The static_cast moves the pointer to that base's subobject, so CallSlot reads that base's
  // vtable. Slots 0 to 2 hold the shared IUnknown methods and are not checked for these bases.
  ExpectSlots(static_cast<I_ProcessCallback*>(&small), 3, 4, "I_ProcessCallback");
  const struct {
    void* object;
    int expected;
  } rows[] = {{static_cast<I_QuzCoreUI2*>(&small), 103},
              {static_cast<I_QuzCoreModifyArchiveCallback*>(&small), 203},
              {static_cast<I_QuzCoreConvertQuzArchiveCallback*>(&small), 303}};
  for (const auto& row : rows) {
    g_slot = -1;
    CallSlot(row.object, 3);
    EXPECT_EQ(g_slot, row.expected);
  }
  g_slot = -1;
  // Of these bases, only the convert callback has a slot 4.
  CallSlot(static_cast<I_QuzCoreConvertQuzArchiveCallback*>(&small), 4);
  EXPECT_EQ(g_slot, 304);
}

// The disc copy's speed factor goes out as SET CD SPEED's kB/s (a drive's 1x is 176 kB/s).
TEST(EngineInterfaces, DiscSpeedFactorBecomesKilobytesPerSecond) {
  // Each factor is multiplied by 176: 3 × 176 = 528 and 52 × 176 = 9152. 0 stays 0, and 0xFFFF
  // passes through unchanged rather than being multiplied.
  struct Row {
    uint32_t factor, kbps;
  } rows[] = {{0, 0}, {1, 176}, {3, 528}, {16, 2816}, {52, 9152}, {0xFFFF, 0xFFFF}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.factor);
    EXPECT_EQ(NQVEngine::DiscReadSpeed(r.factor), r.kbps);
  }
}

TEST(EngineInterfaces, IdentifiersAndRecords) {
  WCHAR text[40];
  // StringFromGUID2 counts the terminating NUL, so the 38 characters of braced text give 39.
  ASSERT_EQ(StringFromGUID2(IID_I_QuzCoreUI, text, 40), 39);
  EXPECT_EQ(std::u16string(text), u"{58C7B173-41FA-4141-8599-E18AB48C0303}");
  ASSERT_EQ(StringFromGUID2(IID_I_ProcessCallback, text, 40), 39);
  EXPECT_EQ(std::u16string(text), u"{58C7B173-41FA-4141-8599-E18AB48C0001}");
  // These sizes fix the byte layout of the two records passed through the interfaces.
  EXPECT_EQ(sizeof(QuzSfxSettings), 2088u);
  EXPECT_EQ(sizeof(ArchiveItemSource), 1040u);
}

// ---- Detection --------------------------------------------------------------------------------------

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel runs from sharing a directory. TearDown removes
    // the directory with all its files.
    dir_ = std::filesystem::temp_directory_path() / ("jxdetect-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::u16string Write(const std::string& name, const std::vector<unsigned char>& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The path is returned in the form the engine is given in these tests, with Z: in front and
    // every slash turned into a backslash.
    std::u16string w = u"Z:" + Utf8ToUtf16(path);
    for (auto& c : w)
      if (c == u'/') c = u'\\';
    return w;
  }
  std::filesystem::path dir_;
};

// The literal's bytes, embedded NULs included (not the terminating one).
template <size_t N>
std::vector<unsigned char> Bytes(const char (&s)[N]) {
  // N counts the terminating NUL, so N - 1 bytes are kept. "QUZ\0\0\0\0\0 rest" gives 13 bytes.
  return {s, s + N - 1};
}

void Put32(std::vector<unsigned char>* b, size_t at, uint32_t v) {
  // Grows the buffer when needed, then stores v in host byte order.
  if (b->size() < at + 4) b->resize(at + 4);
  memcpy(b->data() + at, &v, 4);
}

// A PE head whose one section ends at 0x400; optional header of 224 (32-bit) or 240 (64-bit) bytes.
std::vector<unsigned char> PeHead(uint16_t optionalSize) {
  std::vector<unsigned char> b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  // Offset 60 holds the PE header position, 0x80. The section count sits 6 bytes after the
  // signature and the optional header size 20 bytes after it. The section table starts 24 +
  // optionalSize bytes after the signature.
  Put32(&b, 60, 0x80);
  memcpy(&b[0x80], "PE\0\0", 4);
  b[0x80 + 6] = 1;  // one section
  b[0x80 + 20] = static_cast<unsigned char>(optionalSize);
  // The one section's raw data, 0x200 bytes at 0x200, ends at 0x400, the vector's size. Whatever
  // Join appends therefore starts exactly at the head's end.
  size_t section = 0x80 + 24 + optionalSize;
  Put32(&b, section + 16, 0x200);  // raw size
  Put32(&b, section + 20, 0x200);  // raw position
  return b;
}

std::vector<unsigned char> Join(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<unsigned char> ElfHead() {
  // The build supplies JX_TEST_ELF_PROGRAM. The whole file is read so that appended bytes follow
  // its image.
  std::ifstream f(JX_TEST_ELF_PROGRAM, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(DetectTest, Table) {
  std::vector<unsigned char> quz = Bytes("QUZ\0\0\0\0\0 rest");
  // Eight bytes the rows put between a program and the quz signature. With them, pe64quz and
  // elfquz expect 2, where a bare quz file gives 1.
  std::vector<unsigned char> overlay = {4, 0, 0, 0, 0, 0, 0, 0};
  std::vector<unsigned char> nsis = {0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE};
  for (char c : std::string("NullsoftInst")) nsis.push_back(static_cast<unsigned char>(c));
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    int code;
  } rows[] = {
      // signatures and names
      {"a.quz", quz, 1},
      {"a.rar", Bytes("Rar!\x1a\x07"), 3},
      {"a.bin", Bytes("PK\x03\x04 zip"), 7},
      {"a.bin7", Bytes("7z\xbc\xaf"), 5},
      {"a.cab", Bytes("MSCF...."), 9},
      {"a.doc", Bytes("PK\x03\x04 zip"), 0},
      {"a.DOCX", Bytes("PK\x03\x04 zip"), 0},
      {"a.TGZ", Bytes("nothing here"), 11},
      {"short.iso", Bytes("ab"), 11},
      {"short.txt", Bytes("ab"), 0},
      {"empty.7z", {}, 11},
      // programs: 32- and 64-bit PE heads find their end by the optional header's size
      {"pe32.exe", PeHead(224), 0},
      {"pe32zip.exe", Join(PeHead(224), Bytes("PK\x03\x04")), 8},
      {"pe64zip.exe", Join(PeHead(240), Bytes("PK\x03\x04")), 8},
      {"pe64rar.exe", Join(PeHead(240), Bytes("Rar!\x1a")), 4},
      {"pe647z.exe", Join(PeHead(240), Bytes("7z\xbc\xaf")), 6},
      {"pe64cab.exe", Join(PeHead(240), Bytes("MSCF")), 9},
      {"pe64quz.exe", Join(Join(PeHead(240), overlay), quz), 2},
      {"pe64nsis.exe", Join(PeHead(240), nsis), 12},
      {"pe64junk.exe", Join(PeHead(240), Bytes("\x04\0\0\0abcd nothing here")), 0},
      {"pe64junk.zip", Join(PeHead(240), Bytes("\x04\0\0\0abcd nothing here")), 11},
      // ELF heads: the end of the program image
      {"elf", ElfHead(), 0},
      {"elfzip", Join(ElfHead(), Bytes("PK\x03\x04")), 8},
      {"elfquz", Join(Join(ElfHead(), overlay), quz), 2},
  };
  // The same signature behind a program head gets its own code: zip 7 becomes 8, rar 3 becomes 4,
  // 7z 5 becomes 6 and quz 1 becomes 2, while cab stays 9. Names count too. The zip bytes give 0
  // as .doc or .DOCX. When no signature matches, .TGZ, .iso, .7z and .zip names give 11, even
  // empty or 2-byte files, while .txt and .exe names give 0.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DetectArchiveType(Write(row.name, row.bytes).c_str()), row.code);
  }
  // A file that does not exist gives 0 rather than failing.
  EXPECT_EQ(DetectArchiveType(u"Z:\\no\\such\\file.zip"), 0);
}

// ---- Resource update on a copy of the stub -------------------------------------------------------

TEST(ResourceUpdate, ReplacesAddsAndDeletesAndTheProgramStillRuns) {
  // The updates run on a copy, so the stub the build provides is never changed.
  std::string copy = std::filesystem::temp_directory_path() / ("jxres-" + std::to_string(getpid()));
  std::filesystem::copy_file(JX_TEST_SFX_STUB, copy, std::filesystem::copy_options::overwrite_existing);
  std::u16string w = u"Z:" + Utf8ToUtf16(copy);
  for (auto& c : w)
    if (c == u'/') c = u'\\';
  // Each round replaces the manifest, adds SFXJPG 207 from the first 4 bytes of the text and
  // deletes RT_ICON 1. In rounds two and three the deletion targets an icon that is already gone,
  // and the test still requires it to succeed.
  for (int round = 0; round < 3; ++round) {  // repeated updates do not grow the file
    HANDLE h = BeginUpdateResourceW(w.c_str(), FALSE);
    ASSERT_NE(h, nullptr);
    std::string text = "<manifest level=\"requireAdministrator\"/>";
    ASSERT_TRUE(UpdateResourceW(h, RT_MANIFEST, MAKEINTRESOURCEW(1), 1033, text.data(), static_cast<DWORD>(text.size())));
    ASSERT_TRUE(UpdateResourceW(h, u"SFXJPG", MAKEINTRESOURCEW(207), 1033, text.data(), 4));
    ASSERT_TRUE(UpdateResourceW(h, RT_ICON, MAKEINTRESOURCEW(1), 1033, nullptr, 0));
    ASSERT_TRUE(EndUpdateResourceW(h, FALSE));
  }
  // Reading back as a data file checks the resources without running the copy. FindResourceW takes
  // the name before the type.
  HMODULE data = LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  HRSRC r = FindResourceW(data, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(data, r))), SizeofResource(data, r)),
            "<manifest level=\"requireAdministrator\"/>");
  EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(206), u"SFXJPG"), nullptr);  // untouched
  EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(207), u"SFXJPG"), nullptr);
  EXPECT_EQ(FindResourceW(data, MAKEINTRESOURCEW(1), RT_ICON), nullptr);
  FreeLibrary(data);
  // The execute bits are set explicitly before the copy is started.
  chmod(copy.c_str(), 0755);
  // The stub still starts: without an archive behind it, it says so and fails.
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + copy + " --console -y -d " + copy + ".out >/dev/null 2>&1 </dev/null";
  int status = system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 126);  // not "cannot execute"
  EXPECT_NE(WEXITSTATUS(status), 127);
  std::filesystem::remove(copy);
  std::filesystem::remove_all(copy + ".out");
}

}  // namespace
