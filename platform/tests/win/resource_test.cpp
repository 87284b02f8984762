/*
 * Checks resource lookup against SelfLookup.dll, both loaded as code and opened as a data file,
 * and also against the main program, a module without resources, stale or foreign handles,
 * truncated and randomly damaged files, and .jxres sections crafted byte by byte. The kLookups
 * table drives CheckLookups, which compares each found resource with the fixture file on disk. Win
 * turns native paths into drive-Z paths for the Windows calls. RunProgram spawns native tools such
 * as objcopy, which write modified copies of the library into temporary directories.
 */
#include <win/error.h>
#include <win/module.h>
#include <win/resource.h>
#include <win/string.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <spawn.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace win;

namespace {

namespace fs = std::filesystem;

// Fixtures sit beside the test executable, so every path is derived from its location.
std::string TestDir() { return fs::path(jxtest::SelfPath()).parent_path().string(); }
std::string SelfLookupPath() { return TestDir() + "/SelfLookup.dll"; }
std::string FixturePath(const std::string& name) { return TestDir() + "/modfixture/" + name; }

// Prefixes the native absolute path with "Z:" and flips slashes, e.g. "/tmp/a/b.dll" becomes
// "Z:\tmp\a\b.dll".
std::u16string Win(const std::string& native) {
  std::u16string s = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  return s;
}

// Runs a program natively; returns its exit code.
int RunProgram(const std::vector<std::string>& args) {
  // posix_spawnp wants mutable char*, so the strings are copied and the copies outlive the spawn;
  // the array ends with the required null entry.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The PATH search lets bare names like "objcopy" run; -1 means the spawn itself failed.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return jxtest::WaitChild(pid);
}

// A failed lock yields an empty string, the same as a resource with empty data, so callers compare
// with the expected bytes rather than test for emptiness.
std::string ResourceBytes(HMODULE h, HRSRC r) {
  HGLOBAL g = LoadResource(h, r);
  EXPECT_NE(g, nullptr);
  const void* p = LockResource(g);
  DWORD size = SizeofResource(h, r);
  return p ? std::string(static_cast<const char*>(p), size) : std::string();
}

// error is checked only on rows whose file is nullptr; found rows keep 0 there.
struct Lookup {
  const char* label;
  LPCWSTR type;
  LPCWSTR name;
  const char* file;  // nullptr: expect error
  DWORD error;
};

// What jx_embed_resources put into SelfLookup.dll (platform/tests/helpers/modules.cmake).
const Lookup kLookups[] = {
    // integer ids
    {"RCDATA id", RT_RCDATA, MAKEINTRESOURCEW(101), "Marker.dll", 0},
    {"type as #10", u"#10", MAKEINTRESOURCEW(101), "Marker.dll", 0},
    {"name as #7, empty data", RT_RCDATA, u"#7", "empty.bin", 0},
    // strings
    {"string type, id name", u"BINARY", MAKEINTRESOURCEW(102), "text.txt", 0},
    {"string type any case", u"binary", u"#102", "text.txt", 0},
    {"string type and name", u"Binary", u"readme", "selflookup.cpp", 0},
    // missing
    {"missing id", RT_RCDATA, MAKEINTRESOURCEW(999), nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"missing string name", u"BINARY", u"README2", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"string where an id is stored", RT_RCDATA, u"101", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"null name", RT_RCDATA, nullptr, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
    {"missing string type", u"NOPE", MAKEINTRESOURCEW(101), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
    {"missing id type", RT_ICON, MAKEINTRESOURCEW(101), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
    {"bad # number", u"#1x", MAKEINTRESOURCEW(101), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
};

// 0xdeadbeef is planted first, so a success proves FindResourceW left the last error alone and a
// failure proves it set it.
void CheckLookups(HMODULE h) {
  for (const auto& l : kLookups) {
    SCOPED_TRACE(l.label);
    SetLastError(0xdeadbeef);
    HRSRC r = FindResourceW(h, l.name, l.type);
    if (!l.file) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(GetLastError(), l.error);
      continue;
    }
    // ASSERT returns from CheckLookups, so one missing resource skips the remaining rows.
    ASSERT_NE(r, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    std::string expected = jxtest::ReadFile(FixturePath(l.file));
    EXPECT_EQ(SizeofResource(h, r), expected.size());
    EXPECT_TRUE(ResourceBytes(h, r) == expected);
    // Language 1033 must lead to the very same handle as the language-neutral lookup.
    EXPECT_EQ(FindResourceExW(h, l.type, l.name, 1033), r);
  }
}

// The same table must pass for a normally loaded library and, below, for a data-file mapping.
TEST(Resource, FoundInALoadedLibrary) {
  HMODULE h = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(h, nullptr);
  CheckLookups(h);
  FreeLibrary(h);
}

TEST(Resource, FoundInADataFileModule) {
  HMODULE h = LoadLibraryExW(Win(SelfLookupPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr);
  CheckLookups(h);
  FreeLibrary(h);
}

TEST(Resource, FoundInTheMainProgram) {
  // resprobe runs as a separate program and does its own lookups on its embedded resources; exit
  // code 0 means they matched text.txt.
  EXPECT_EQ(RunProgram({FixturePath("resprobe"), FixturePath("text.txt")}), 0);
  // The test program itself has none.
  SetLastError(0xdeadbeef);
  // DATA_NOT_FOUND, not NAME_NOT_FOUND, marks a module that has no resource data at all.
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST(Resource, ModuleWithoutResources) {
  HMODULE h = LoadLibraryW(Win(FixturePath("Marker.dll")).c_str());
  ASSERT_NE(h, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  FreeLibrary(h);

  // The section removed by a real tool.
  std::string copy = jxtest::MakeTempDir("strip") + "/NoRes.dll";
  // objcopy writes the stripped copy into a temporary directory, so the SelfLookup fixture stays
  // intact for the other tests.
  ASSERT_EQ(RunProgram({"objcopy", "--remove-section", ".jxres", SelfLookupPath(), copy}), 0);
  h = LoadLibraryExW(Win(copy).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  FreeLibrary(h);
}

// a and b are two loads of the same file, so the resource handle from a must be refused for b.
// junk is a stack address that is neither a module nor a resource.
TEST(Resource, HandlesAreChecked) {
  HMODULE a = LoadLibraryW(Win(SelfLookupPath()).c_str());
  HMODULE b = LoadLibraryExW(Win(SelfLookupPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  HRSRC r = FindResourceW(a, MAKEINTRESOURCEW(101), RT_RCDATA);
  ASSERT_NE(r, nullptr);
  int junk[8] = {};
  struct Row {
    const char* label;
    HMODULE module;
    HRSRC resource;
    DWORD error;
  } rows[] = {
      {"resource of another module", b, r, ERROR_INVALID_HANDLE},
      {"not a resource", a, reinterpret_cast<HRSRC>(junk), ERROR_INVALID_HANDLE},
      {"null resource", a, nullptr, ERROR_INVALID_HANDLE},
      {"not a module", reinterpret_cast<HMODULE>(junk), r, ERROR_MOD_NOT_FOUND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadResource(row.module, row.resource), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SizeofResource(row.module, row.resource), 0u);
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(junk), MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LockResource(nullptr), nullptr);
  // A resource handle that loads successfully still makes FreeResource return FALSE.
  EXPECT_FALSE(FreeResource(LoadResource(a, r)));
  FreeLibrary(b);
  // After both handles are freed, a is stale, and the lookup must report ERROR_MOD_NOT_FOUND.
  FreeLibrary(a);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindResourceW(a, MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);  // unloaded
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Resource, TruncatedFilesGiveAnError) {
  std::string lib = jxtest::ReadFile(SelfLookupPath());
  std::string dir = jxtest::MakeTempDir("trunc");
  // Sizes cover an empty file, one byte, each side of 64, 4096, half the file, and one byte short
  // of it; each must fail at load with ERROR_BAD_EXE_FORMAT.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{4096}, lib.size() / 2, lib.size() - 1}) {
    SCOPED_TRACE(size);
    std::string path = dir + "/T" + std::to_string(size) + ".dll";
    ASSERT_TRUE(jxtest::WriteFile(path, lib.substr(0, size)));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadLibraryExW(Win(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  }
}

TEST(Resource, RandomDamageNeverCrashes) {
  std::string lib = jxtest::ReadFile(SelfLookupPath());
  std::string dir = jxtest::MakeTempDir("damage");
  // The fixed seed makes every round reproducible when a failure needs replaying.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::string bad = lib;
    // Mostly the headers and the section table at the end, where offsets live.
    for (int i = 0; i < 4; ++i) {
      // One time in three the byte lands in the first 64 bytes, otherwise in the last 2048.
      size_t pos = rng() % 3 == 0 ? rng() % 64 : bad.size() - 1 - rng() % 2048;
      bad[pos] = static_cast<char>(rng());
    }
    std::string path = dir + "/D.dll";
    ASSERT_TRUE(jxtest::WriteFile(path, bad));
    // A damaged file must either fail with ERROR_BAD_EXE_FORMAT or load with every reported data
    // span fully readable.
    HMODULE h = LoadLibraryExW(Win(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!h) {
      EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
      continue;
    }
    for (const auto& l : kLookups) {
      if (HRSRC r = FindResourceW(h, l.name, l.type)) {
        const auto* p = static_cast<const unsigned char*>(LockResource(LoadResource(h, r)));
        DWORD size = SizeofResource(h, r);
        unsigned sum = 0;
        // Summing touches each byte, so a size reaching past the mapping would fault here.
        for (DWORD k = 0; k < size; ++k) sum += p[k];  // every byte must be readable
        (void)sum;
      }
    }
    FreeLibrary(h);
  }
}

// Little-endian directory words and strings for a crafted .jxres section.
struct Dir {
  std::string bytes;
  Dir& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Dir& raw(const std::string& s) {
    bytes += s;
    return *this;
  }
};

TEST(Resource, DamagedDirectoriesAreRejected) {
  // Header + one entry = 32 bytes; strings and data follow.
  auto one = [](uint32_t typeId, uint32_t typeStr, uint32_t nameId, uint32_t nameStr, uint32_t off, uint32_t size,
                const std::string& tail) {
    // A two-word header (magic, entry count) is followed by one six-word entry: type id, type
    // string offset, name id, name string offset, data offset, data size. Offsets count from the
    // section start, so the tail begins at 32. In the intact row, "PNG\0" sits at 32 and the four
    // bytes "DATA" sit at 36.
    return Dir().u32(0x5352584A).u32(1).u32(typeId).u32(typeStr).u32(nameId).u32(nameStr).u32(off).u32(size).raw(tail).bytes;
  };
  struct Row {
    const char* label;
    std::string section;
    bool valid;
  } rows[] = {
      {"intact (string type, id name)", one(0, 32, 5, 0, 36, 4, std::string("PNG\0DATA", 8)), true},
      {"too short", std::string("JXR"), false},
      {"bad magic", Dir().u32(0x12345678).u32(0).bytes, false},
      {"count past the end", Dir().u32(0x5352584A).u32(0x10000000).bytes, false},
      {"entry cut short", Dir().u32(0x5352584A).u32(1).u32(10).u32(0).bytes, false},
      {"data past the end", one(10, 0, 5, 0, 32, 100, "abcd"), false},
      {"data offset overflows", one(10, 0, 5, 0, 0xFFFFFFF0, 0x20, "abcd"), false},
      {"string offset past the end", one(0, 5000, 5, 0, 32, 0, ""), false},
      {"string without NUL", one(0, 32, 5, 0, 32, 0, "PNG"), false},
      {"empty string", one(0, 32, 5, 0, 32, 0, std::string("\0", 1)), false},
      {"id and string at once", one(10, 32, 5, 0, 32, 0, std::string("PNG\0", 4)), false},
      {"neither id nor string", one(0, 0, 5, 0, 32, 0, ""), false},
      {"id too large", one(0x10000, 0, 5, 0, 32, 0, ""), false},
  };
  std::string dir = jxtest::MakeTempDir("craft");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string sectionFile = dir + "/section.bin";
    std::string lib = dir + "/Crafted.dll";
    ASSERT_TRUE(jxtest::WriteFile(sectionFile, r.section));
    // --update-section replaces the section contents in a fresh copy each row, and the same output
    // file is overwritten.
    ASSERT_EQ(RunProgram({"objcopy", "--update-section", ".jxres=" + sectionFile, SelfLookupPath(), lib}), 0);
    SetLastError(0xdeadbeef);
    HMODULE h = LoadLibraryExW(Win(lib).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!r.valid) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
      continue;
    }
    ASSERT_NE(h, nullptr) << GetLastError();
    // The lowercase "png" finds the stored "PNG" because type strings match without regard to
    // case.
    HRSRC res = FindResourceW(h, MAKEINTRESOURCEW(5), u"png");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ResourceBytes(h, res), "DATA");
    FreeLibrary(h);
  }
}

// The directory claims 99 entries but holds only 8 bytes. The normal load still succeeds, and the
// error surfaces only at lookup time.
TEST(Resource, DamagedFileOfALoadedModule) {
  // The library loads (the loader needs none of what is damaged) but its section is bad.
  std::string dir = jxtest::MakeTempDir("loadeddamage");
  std::string sectionFile = dir + "/section.bin";
  std::string lib = dir + "/BadRes.dll";
  ASSERT_TRUE(jxtest::WriteFile(sectionFile, Dir().u32(0x5352584A).u32(99).bytes));
  ASSERT_EQ(RunProgram({"objcopy", "--update-section", ".jxres=" + sectionFile, SelfLookupPath(), lib}), 0);
  HMODULE h = LoadLibraryW(Win(lib).c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  FreeLibrary(h);
}

}  // namespace
