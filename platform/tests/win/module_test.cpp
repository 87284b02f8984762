/*
 * Tests the module loader: LoadLibraryW and LoadLibraryExW, GetModuleHandleW and
 * GetModuleHandleExW, GetModuleFileNameW, GetProcAddress and FreeLibrary, over fixture libraries
 * beside the test executable or copied into temporary folders. Paths are given in the Z: form
 * built by Win, and each test checks both the result and the last error, primed with a sentinel so
 * an untouched error shows. Loads are counted per module, so tests pair each load with a
 * FreeLibrary and check that the base name stops resolving after the last one. Damaged files are
 * cut from a real library at points LoadedEnd computes from its ELF headers.
 */
#include <win/env.h>
#include <win/error.h>
#include <win/module.h>
#include <win/resource.h>
#include <win/string.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace win;

namespace {

namespace fs = std::filesystem;

// The test executable's folder, which the SearchOrder test shows is searched first for bare names.
std::string TestDir() { return fs::path(jxtest::SelfPath()).parent_path().string(); }
std::string SelfLookupPath() { return TestDir() + "/SelfLookup.dll"; }
std::string FixturePath(const std::string& name) { return TestDir() + "/modfixture/" + name; }

// The Z: form of a native path.
std::u16string Win(const std::string& native) {
  // /tmp/a/B.dll becomes Z:\tmp\a\B.dll.
  std::u16string s = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  return s;
}

// Where the last loadable segment of an ELF file ends: the loader needs every byte before it.
size_t LoadedEnd(const std::string& elf) {
  // Headers are copied out by memcpy, so the string need not be aligned; elf must hold at least
  // the ELF header and its program headers.
  Elf64_Ehdr eh;
  memcpy(&eh, elf.data(), sizeof eh);
  size_t end = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    // With PT_LOAD segments at offset 0 size 0x1000 and offset 0x2000 size 0x500, the result is
    // 0x2500; other segment kinds are ignored.
    if (ph.p_type == PT_LOAD) end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
  }
  return end;
}

std::string CopyTo(const std::string& from, const std::string& dir, const std::string& name) {
  std::string to = dir + "/" + name;
  // Overwrites an existing target, so the same name can be copied into a folder again.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

std::u16string FileNameOf(HMODULE h) {
  WCHAR buf[1024];
  DWORD n = GetModuleFileNameW(h, buf, 1024);
  // The string is built from the returned count, not up to a terminator.
  return std::u16string(buf, n);
}

using CheckFn = int (*)();

// Loaded under its own name, SelfLookupCheck returns 0; the next test gets 1 and 3 from a renamed
// copy.
TEST(Module, LibraryFindsItselfByItsFileName) {
  HMODULE h = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  auto check = reinterpret_cast<CheckFn>(GetProcAddress(h, "SelfLookupCheck"));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), h);
  EXPECT_TRUE(FreeLibrary(h));
  SetLastError(0xdeadbeef);
  // After the only reference is freed the base name no longer resolves and the error is
  // ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Module, RenamedCopyDoesNotFindItself) {
  std::string dir = jxtest::MakeTempDir("mod");
  // The copy is the same code under another name, so its lookup of SelfLookup.dll does not reach
  // itself.
  std::string copy = CopyTo(SelfLookupPath(), dir, "Renamed.dll");
  HMODULE renamed = LoadLibraryW(Win(copy).c_str());
  ASSERT_NE(renamed, nullptr) << GetLastError();
  auto check = reinterpret_cast<CheckFn>(GetProcAddress(renamed, "SelfLookupCheck"));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check(), 1);  // no SelfLookup.dll loaded
  HMODULE original = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(original, nullptr);
  EXPECT_NE(original, renamed);
  EXPECT_EQ(check(), 3);  // finds the other library, not itself
  // The renamed copy is found by its own base name, given in another case.
  EXPECT_EQ(GetModuleHandleW(u"renamed.dll"), renamed);
  FreeLibrary(original);
  FreeLibrary(renamed);
}

TEST(Module, BaseNamesMatchCaseInsensitively) {
  HMODULE h = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(h, nullptr);
  // found says whether the name must resolve to h; a null name stands for the full Z: path built
  // below.
  struct Row {
    const char* label;
    const WCHAR* name;
    bool found;
  } rows[] = {
      {"exact", u"SelfLookup.dll", true},
      {"upper", u"SELFLOOKUP.DLL", true},
      {"lower", u"selflookup.dll", true},
      {"no extension gets .dll", u"selflookup", true},
      {"trailing dot means no extension", u"SelfLookup.", false},
      {"other extension", u"SelfLookup.exe", false},
      {"prefix only", u"Self", false},
      {"full Windows path", nullptr, true},
  };
  std::u16string full = Win(SelfLookupPath());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    HMODULE got = GetModuleHandleW(r.name ? r.name : full.c_str());
    if (r.found) {
      EXPECT_EQ(got, h);
      EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
  }
  // A null name gives the program's module, which is also found by the executable's base name.
  EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(Utf8ToUtf16(fs::path(jxtest::SelfPath()).filename().string()).c_str()));
  FreeLibrary(h);
}

TEST(Module, BareNameIsFoundInTheExecutableFolderAndCounted) {
  // A bare name is searched for, and the executable folder holds SelfLookup.dll.
  HMODULE a = LoadLibraryW(u"selflookup.DLL");
  ASSERT_NE(a, nullptr) << GetLastError();
  EXPECT_EQ(FileNameOf(a), Win(SelfLookupPath()));
  HMODULE b = LoadLibraryW(u"SelfLookup");  // ".dll" appended
  EXPECT_EQ(b, a);
  // Two loads of one module give one handle and two references, so the first FreeLibrary leaves it
  // loaded.
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), a);  // one reference left
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), nullptr);
}

TEST(Module, SearchOrder) {
  std::string cwdDir = jxtest::MakeTempDir("cwd");
  std::string pathDir = jxtest::MakeTempDir("path");
  CopyTo(FixturePath("Marker.dll"), cwdDir, "CwdOnly.dll");
  CopyTo(FixturePath("Marker.dll"), cwdDir, "SelfLookup.dll");  // loses to the executable's folder
  CopyTo(FixturePath("Marker.dll"), pathDir, "PathOnly.dll");
  CopyTo(FixturePath("Marker.dll"), pathDir, "InBoth.dll");
  CopyTo(FixturePath("Marker.dll"), cwdDir, "InBoth.dll");
  // The working folder and PATH are set for this search; the folder is restored at the end.
  std::string oldCwd = fs::current_path().string();
  ASSERT_EQ(chdir(cwdDir.c_str()), 0);
  // The first PATH entry does not exist and is passed over, so PathOnly.dll is still found in the
  // second.
  ASSERT_TRUE(SetEnvironmentVariableW(u"PATH", Utf8ToUtf16("/nonexistent:" + pathDir).c_str()));

  struct Row {
    const char* label;
    const WCHAR* name;
    // expected is the native path whose Z: form GetModuleFileNameW must report.
    std::string expected;
  } rows[] = {
      {"executable folder first", u"SelfLookup.dll", SelfLookupPath()},
      {"current folder", u"cwdonly.dll", cwdDir + "/CwdOnly.dll"},
      {"PATH entries", u"PATHONLY.DLL", pathDir + "/PathOnly.dll"},
      {"current folder before PATH", u"InBoth.dll", cwdDir + "/InBoth.dll"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Names are given in other cases than the files as copied and still match.
    HMODULE h = LoadLibraryW(r.name);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(FileNameOf(h), Win(r.expected));
    FreeLibrary(h);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryW(u"NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  ASSERT_EQ(chdir(oldCwd.c_str()), 0);
}

TEST(Module, LoadedModuleWinsOverTheSearchByBaseName) {
  std::string dir = jxtest::MakeTempDir("loaded");
  std::string copy = CopyTo(FixturePath("Marker.dll"), dir, "Elsewhere.dll");
  HMODULE h = LoadLibraryW(Win(copy).c_str());
  ASSERT_NE(h, nullptr);
  HMODULE again = LoadLibraryW(u"ELSEWHERE.dll");  // in no search folder, but loaded
  EXPECT_EQ(again, h);
  FreeLibrary(again);
  FreeLibrary(h);
}

TEST(Module, PathWithDotsIsCollapsedFirst) {
  // As the system loads a neighbour: the full name of a library + "\..\" + another name.
  std::u16string path = Win(SelfLookupPath()) + u"\\..\\modfixture\\.\\Marker.dll";
  HMODULE h = LoadLibraryW(path.c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  // The reported file name is the collapsed path, not the spelling given.
  EXPECT_EQ(FileNameOf(h), Win(FixturePath("Marker.dll")));
  FreeLibrary(h);
}

TEST(Module, LoadErrors) {
  std::string dir = jxtest::MakeTempDir("bad");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Text.dll", "not a library\n"));
  std::string lib = jxtest::ReadFile(SelfLookupPath());
  // LoadedEnd - 1 keeps all but the last byte the loader needs, so the headers are whole but a
  // segment is short; the first 100 bytes hold the ELF header but cut into the program headers.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Truncated.dll", lib.substr(0, LoadedEnd(lib) - 1)));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Headers.dll", lib.substr(0, 100)));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Empty.dll", ""));
  fs::create_directory(dir + "/Folder.dll");
  // A FIFO named .dll must be refused as a bad format, while the folder named .dll counts as not
  // found.
  ASSERT_EQ(mkfifo((dir + "/Fifo.dll").c_str(), 0600), 0);
  struct Row {
    const char* label;
    std::u16string name;
    DWORD error;
  } rows[] = {
      {"missing file", Win(dir + "/Missing.dll"), ERROR_MOD_NOT_FOUND},
      {"missing folder", Win(dir + "/no/such/Missing.dll"), ERROR_MOD_NOT_FOUND},
      {"folder", Win(dir + "/Folder.dll"), ERROR_MOD_NOT_FOUND},
      {"FIFO", Win(dir + "/Fifo.dll"), ERROR_BAD_EXE_FORMAT},
      {"text file", Win(dir + "/Text.dll"), ERROR_BAD_EXE_FORMAT},
      {"cut inside its segments", Win(dir + "/Truncated.dll"), ERROR_BAD_EXE_FORMAT},
      {"cut inside its program headers", Win(dir + "/Headers.dll"), ERROR_BAD_EXE_FORMAT},
      {"empty file", Win(dir + "/Empty.dll"), ERROR_BAD_EXE_FORMAT},
      {"missing import", Win(FixturePath("Unresolved.dll")), ERROR_PROC_NOT_FOUND},
      {"empty name", u"", ERROR_INVALID_PARAMETER},
  };
  // Unresolved.dll is a library with an import that cannot be bound, which is reported as
  // ERROR_PROC_NOT_FOUND.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadLibraryW(r.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), r.error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An unaccepted flag value and a non-null second argument are both invalid parameters.
  EXPECT_EQ(LoadLibraryExW(Win(SelfLookupPath()).c_str(), nullptr, 0x100000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LoadLibraryExW(Win(SelfLookupPath()).c_str(), reinterpret_cast<HANDLE>(4), 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Module, AlteredSearchPathLoadsByFullPath) {
  // With LOAD_WITH_ALTERED_SEARCH_PATH a full path still loads that file and its exports resolve.
  HMODULE h = LoadLibraryExW(Win(FixturePath("Marker.dll")).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(GetProcAddress(h, "MarkerValue"), nullptr);
  FreeLibrary(h);
}

TEST(Module, GetModuleFileNameBufferSizes) {
  HMODULE h = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(h, nullptr);
  std::u16string full = Win(SelfLookupPath());
  const DWORD len = static_cast<DWORD>(full.size());
  // For a name of len characters: size len + 1 fits name and terminator; size len returns len with
  // len - 1 characters, a terminator and ERROR_INSUFFICIENT_BUFFER; size 1 holds only the
  // terminator.
  struct Row {
    const char* label;
    DWORD size;
    DWORD result;
    DWORD error;  // 0xdeadbeef: untouched
    std::u16string text;
  } rows[] = {
      {"large", len + 10, len, 0xdeadbeef, full},
      {"exactly fitting", len + 1, len, 0xdeadbeef, full},
      {"one short", len, len, ERROR_INSUFFICIENT_BUFFER, full.substr(0, len - 1)},
      {"one character", 1, 1, ERROR_INSUFFICIENT_BUFFER, u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The buffer is prefilled with 0xcccc, so any write past size shows at buf[r.size].
    std::u16string buf(len + 20, u'\xcccc');
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetModuleFileNameW(h, buf.data(), r.size), r.result);
    EXPECT_EQ(GetLastError(), r.error);
    EXPECT_EQ(std::u16string(buf.data()), r.text);
    EXPECT_EQ(buf[r.size], u'\xcccc');  // nothing past the buffer
  }
  WCHAR poison = u'\xcccc';
  SetLastError(0xdeadbeef);
  // Size 0 returns 0 and writes nothing.
  EXPECT_EQ(GetModuleFileNameW(h, &poison, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(poison, u'\xcccc');

  // A null module means the executable itself.
  EXPECT_EQ(FileNameOf(nullptr), Win(jxtest::SelfPath()));
  EXPECT_EQ(FileNameOf(GetModuleHandleW(nullptr)), Win(jxtest::SelfPath()));
  FreeLibrary(h);

  int notAModule = 0;
  SetLastError(0xdeadbeef);
  WCHAR buf[64];
  // An address inside no module returns 0 with ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buf, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Module, GetModuleHandleExFromAddress) {
  HMODULE h = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(h, nullptr);
  // An address inside the library's code, cast to LPCWSTR as the FROM_ADDRESS form takes it.
  auto inside = reinterpret_cast<LPCWSTR>(GetProcAddress(h, "SelfLookupCheck"));
  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 inside, &found));
  EXPECT_EQ(found, h);

  // Without UNCHANGED_REFCOUNT the module gains a reference.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside, &found));
  EXPECT_EQ(found, h);
  // Two references now: after one FreeLibrary the name still resolves, after the second it does
  // not.
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), h);
  EXPECT_TRUE(FreeLibrary(found));
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), nullptr);

  // A static variable lies in the executable's image, so its address resolves to the program
  // module.
  static int inTheProgram = 0;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&inTheProgram), &found));
  EXPECT_EQ(found, GetModuleHandleW(nullptr));

  int onTheStack = 0;
  // A nonnull starting value makes it visible that found is set to null on failure.
  found = reinterpret_cast<HMODULE>(1);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&onTheStack), &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // Flags 0x1 with a null name is refused, as is a null output pointer; flags 0 with a null name
  // gives the program module.
  EXPECT_FALSE(GetModuleHandleExW(0x1, nullptr, &found));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &found));
  EXPECT_EQ(found, GetModuleHandleW(nullptr));
}

TEST(Module, GetProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE h = LoadLibraryW(Win(SelfLookupPath()).c_str());
  ASSERT_NE(h, nullptr);
  // QueryInterface is one of the library's own exports and serves as the positive case.
  EXPECT_NE(GetProcAddress(h, "QueryInterface"), nullptr);
  struct Row {
    const char* label;
    HMODULE module;
    LPCSTR name;
    DWORD error;
  } rows[] = {
      {"missing export", h, "NoSuchExport", ERROR_PROC_NOT_FOUND},
      {"export of a dependency", h, "malloc", ERROR_PROC_NOT_FOUND},
      {"ordinal", h, reinterpret_cast<LPCSTR>(1), ERROR_PROC_NOT_FOUND},
      {"the program has no such export", nullptr, "QueryInterface", ERROR_PROC_NOT_FOUND},
      {"as the system asks for a missing Kernel32", GetModuleHandleW(u"Kernel32.dll"), "AttachConsole", ERROR_PROC_NOT_FOUND},
      {"not a module", reinterpret_cast<HMODULE>(const_cast<char*>("junk")), "QueryInterface", ERROR_MOD_NOT_FOUND},
  };
  // Names exported only by a dependency, ordinals, names the program lacks, and a name asked of
  // the handle returned for Kernel32.dll all give ERROR_PROC_NOT_FOUND; a pointer to a string that
  // is no module gives ERROR_MOD_NOT_FOUND.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetProcAddress(r.module, r.name), nullptr);
    EXPECT_EQ(GetLastError(), r.error);
  }
  FreeLibrary(h);
}

TEST(Module, FreeLibraryChecksTheHandle) {
  int notAModule = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&notAModule)));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // FreeLibrary fails on null; on the program module it succeeds, yet the program stays
  // resolvable.
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_TRUE(FreeLibrary(GetModuleHandleW(nullptr)));
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

TEST(Module, DataFileIsMappedButNotRun) {
  std::string marker = jxtest::MakeTempDir("marker") + "/loaded";
  // Marker.dll, when run, creates the file named by JX_MARKER_FILE, as the normal load at the end
  // shows.
  setenv("JX_MARKER_FILE", marker.c_str(), 1);
  std::u16string path = Win(FixturePath("Marker.dll"));
  for (DWORD flags : {LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE}) {
    SCOPED_TRACE(flags);
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, flags);
    ASSERT_NE(h, nullptr) << GetLastError();
    // Data-file handles have bit 0 set, which sets them apart from handles of modules that run.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) & 1, 1u);
    EXPECT_FALSE(fs::exists(marker));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetProcAddress(h, "MarkerValue"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A data-file load is not registered by base name.
    EXPECT_EQ(GetModuleHandleW(u"Marker.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(h));
    SetLastError(0xdeadbeef);
    // Freeing a data-file handle twice fails the second time.
    EXPECT_FALSE(FreeLibrary(h));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  // The same file loaded normally does run: the check above means something.
  HMODULE h = LoadLibraryW(path.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(fs::exists(marker));
  FreeLibrary(h);
}

TEST(Module, DataFileByBareNameAndErrors) {
  // A bare name is searched for in a data-file load too, yet the result is not registered by name.
  HMODULE h = LoadLibraryExW(u"SelfLookup.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), nullptr);
  EXPECT_TRUE(FreeLibrary(h));

  std::string dir = jxtest::MakeTempDir("df");
  // A data-file load still checks the file's format, so 200 bytes of x are refused.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Text.dll", std::string(200, 'x')));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryExW(Win(dir + "/Text.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryExW(Win(dir + "/Missing.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  ASSERT_EQ(mkfifo((dir + "/Fifo.dll").c_str(), 0600), 0);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryExW(Win(dir + "/Fifo.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST(Module, ConcurrentLoadLookupAndFree) {
  std::u16string self = Win(SelfLookupPath());
  std::u16string marker = Win(FixturePath("Marker.dll"));
  std::vector<std::thread> threads;
  // failures is indexed by thread, so no two threads write the same counter.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Odd threads load Marker.dll and even ones SelfLookup.dll; threads 2 and 5 load as data
        // files, so the six threads mix both libraries and both kinds of load.
        HMODULE h = LoadLibraryExW((t % 2 ? marker : self).c_str(), nullptr, t % 3 == 2 ? LOAD_LIBRARY_AS_DATAFILE : 0);
        if (!h) {
          ++failures[t];
          continue;
        }
        // Only SelfLookup.dll is checked for resource 101, and data-file loads are not checked for
        // exports.
        if (t % 2 == 0 && !FindResourceW(h, MAKEINTRESOURCEW(101), RT_RCDATA)) ++failures[t];
        if (t % 3 != 2 && !GetProcAddress(h, t % 2 ? "MarkerValue" : "QueryInterface")) ++failures[t];
        // An unchecked lookup by name, run while other threads load and free the same module.
        GetModuleHandleW(u"selflookup.dll");
        if (!FreeLibrary(h)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Every load was freed, so neither library resolves by name.
  EXPECT_EQ(GetModuleHandleW(u"SelfLookup.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(u"Marker.dll"), nullptr);
}

}  // namespace
