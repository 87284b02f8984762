/*
 * Exercises the system-information, random-number and memory-block functions of the win layer
 * against what Linux itself reports. Most tests first fill output structures or buffers with 0xcc
 * bytes and set a sentinel last error. A field the call never wrote, or an error code it should
 * have left alone, then shows up as a mismatch. The ExitWindowsEx test reads back a request log
 * under XDG_CONFIG_HOME and expects no shutdown. The memory tests check handle-based blocks for
 * exact sizes, lock counts and refusal of freed or foreign handles, and page blocks for zeroing,
 * alignment and release as a whole.
 */
#include <win/error.h>
#include <win/memory.h>
#include <win/string.h>
#include <win/system.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <bitset>
#include <cstring>
#include <string>

using namespace win;

namespace {

TEST(SystemInfo, ExitWindowsExRecordsInsteadOfShuttingDown) {
  // Removing any earlier log first means the file holds only the two lines these calls append.
  std::string file = std::string(getenv("XDG_CONFIG_HOME")) + "/jextor/shutdown-requests";
  unlink(file.c_str());
  ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0x80020003));
  ASSERT_TRUE(ExitWindowsEx(EWX_POWEROFF, 0));
  char exe[4096];
  // The expected path is this test binary as the kernel names it. readlink does not terminate the
  // string, so one byte is held back for the terminator written next.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Each request is one tab-separated line: the flags as passed, the reason as eight-digit hex,
  // then the calling executable's path. The reboot-and-force call logs 0x00000006 and the
  // power-off call logs 0x00000008.
  EXPECT_EQ(text.str(), "0x00000006\t0x80020003\t" + std::string(exe) + "\n0x00000008\t0x00000000\t" +
                            std::string(exe) + "\n");
}

TEST(SystemInfo, Sanity) {
  SYSTEM_INFO si;
  memset(&si, 0xcc, sizeof si);
  GetSystemInfo(&si);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(cpus));
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_EQ(si.dwProcessorType, PROCESSOR_AMD_X8664);
  // The bitset has room for only 64 processors, so the mask's bit count is checked only below
  // that.
  if (cpus < 64) {
    EXPECT_EQ(std::bitset<64>(si.dwActiveProcessorMask).count(), static_cast<size_t>(cpus));
  }
  EXPECT_LT(si.lpMinimumApplicationAddress, si.lpMaximumApplicationAddress);

  SYSTEM_INFO native;
  memset(&native, 0xcc, sizeof native);
  GetNativeSystemInfo(&native);
  // Both structures started with the same fill, so bytes neither call writes, padding included,
  // compare equal. Only a differing written field fails the byte comparison.
  EXPECT_EQ(memcmp(&si, &native, sizeof si), 0);
}

TEST(SystemInfo, MemoryStatus) {
  MEMORYSTATUSEX ms;
  memset(&ms, 0xcc, sizeof ms);
  // A length one byte short of the structure is refused with ERROR_INVALID_PARAMETER.
  ms.dwLength = sizeof ms - 1;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GlobalMemoryStatusEx(&ms));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ms.dwLength = sizeof ms;
  SetLastError(0xdeadbeef);
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  // Success leaves the last error as it was.
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  long pages = sysconf(_SC_PHYS_PAGES);
  // Both sides are compared in whole KiB.
  EXPECT_EQ(ms.ullTotalPhys / 1024, static_cast<ULONGLONG>(pages) * static_cast<ULONGLONG>(sysconf(_SC_PAGESIZE)) / 1024);
  EXPECT_GT(ms.ullAvailPhys, 0u);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
  EXPECT_GE(ms.ullTotalPageFile, ms.ullTotalPhys);
  EXPECT_LE(ms.ullAvailPageFile, ms.ullTotalPageFile);
  EXPECT_EQ(ms.ullTotalVirtual, 0x7FFFFFFE0000ULL);
  EXPECT_GT(ms.ullAvailVirtual, 0u);
  EXPECT_LT(ms.ullAvailVirtual, ms.ullTotalVirtual);
  EXPECT_EQ(ms.ullAvailExtendedVirtual, 0u);
}

TEST(SystemInfo, Version) {
  OSVERSIONINFOEXW ex;
  memset(&ex, 0xcc, sizeof ex);
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 6u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwBuildNumber, 7601u);
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 1");
  EXPECT_EQ(ex.wServicePackMajor, 1);
  EXPECT_EQ(ex.wServicePackMinor, 0);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

  // The short structure: nothing written past it.
  OSVERSIONINFOEXW small;
  memset(&small, 0xcc, sizeof small);
  // Only the base structure's size is declared, so the extended fields past it must keep their
  // fill. wServicePackMajor still reading 0xcccc shows nothing was written beyond that size.
  small.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&small)));
  EXPECT_EQ(small.dwBuildNumber, 7601u);
  EXPECT_EQ(small.wServicePackMajor, 0xcccc);

  OSVERSIONINFOW bad{};
  // 100 bytes is smaller than either structure, and the call fails with ERROR_INSUFFICIENT_BUFFER.
  bad.dwOSVersionInfoSize = 100;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // GetVersion packs the same numbers into one DWORD. Major goes in the low byte, minor in the
  // next byte and build in the high word, with the top bit clear for NT. Here 6, 1 and 7601 give
  // 0x1DB10106.
  DWORD v = GetVersion();
  EXPECT_EQ(v & 0x80000000u, 0u);  // NT
  EXPECT_EQ(LOBYTE(LOWORD(v)), 6);
  EXPECT_EQ(HIBYTE(LOWORD(v)), 1);
  EXPECT_EQ(HIWORD(v), 7601);
}

TEST(SystemInfo, ComputerNameSizeRules) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string h(host);
  // The expected name is the host name up to its first dot, upper-cased and cut to
  // MAX_COMPUTERNAME_LENGTH characters.
  h = h.substr(0, h.find('.'));
  std::u16string expected = ToUpper(Utf8ToUtf16(h)).substr(0, MAX_COMPUTERNAME_LENGTH);
  const DWORD len = static_cast<DWORD>(expected.size());
  ASSERT_GT(len, 0u);
  // Sizes are in characters. On success the size comes back as the name length without the
  // terminator. On failure it comes back as that length plus one, and the buffer is not written.
  // For a host "build" (length 5), size 6 succeeds and returns 5, while size 5 fails and returns
  // 6.
  struct Row {
    const char* label;
    DWORD size;
    BOOL ok;
    DWORD sizeAfter;
    DWORD error;
  } rows[] = {
      {"large", 64, TRUE, len, 0xdeadbeef},
      {"exactly fitting", len + 1, TRUE, len, 0xdeadbeef},
      {"one short", len, FALSE, len + 1, ERROR_BUFFER_OVERFLOW},
      {"none", 0, FALSE, len + 1, ERROR_BUFFER_OVERFLOW},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WCHAR buf[64];
    // The fill lets a failed call be checked for not having written the first character.
    std::fill(std::begin(buf), std::end(buf), u'\xcccc');
    DWORD size = r.size;
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetComputerNameW(buf, &size), r.ok);
    EXPECT_EQ(size, r.sizeAfter);
    EXPECT_EQ(GetLastError(), r.error);
    if (r.ok) {
      EXPECT_EQ(std::u16string(buf), expected);
    } else {
      EXPECT_EQ(buf[0], u'\xcccc');
    }
  }
  // A null buffer together with a null size pointer is refused.
  EXPECT_FALSE(GetComputerNameW(nullptr, nullptr));
}

TEST(SystemInfo, CryptRandom) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_NE(prov, 0u);
  BYTE a[64] = {}, b[64] = {}, zero[64] = {};
  ASSERT_TRUE(CryptGenRandom(prov, sizeof a, a));
  ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
  EXPECT_NE(memcmp(a, zero, sizeof a), 0);
  // Two 64-byte draws must differ from each other as well as from an all-zero buffer.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  // A zero-length request with no buffer succeeds.
  EXPECT_TRUE(CryptGenRandom(prov, 0, nullptr));
  SetLastError(0xdeadbeef);
  // Nonzero flags make the release fail with ERROR_INVALID_PARAMETER without releasing anything,
  // as the release with 0 that follows still succeeds.
  EXPECT_FALSE(CryptReleaseContext(prov, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  SetLastError(0xdeadbeef);
  // Once released, the handle is refused both for generating and for a second release, each time
  // with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CryptGenRandom(prov, sizeof a, a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
}

// ---- Global and local memory ---------------------------------------------------------

TEST(GlobalMemory, SizeIsWhatWasAsked) {
  // As the mount requests allocate their records.
  for (UINT flags : {GMEM_FIXED, GMEM_ZEROINIT, GHND, GPTR}) {
    SCOPED_TRACE(flags);
    // Each flag combination must report exactly the requested 64 bytes, not a rounded-up size. Any
    // combination containing GMEM_ZEROINIT must hand back zeroed bytes.
    HGLOBAL h = GlobalAlloc(flags, 64);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 64u);
    auto* p = static_cast<BYTE*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    if (flags & GMEM_ZEROINIT) {
      for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;
    }
    memset(p, 0x5a, 64);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
  }
  // A zero-byte request still yields a handle, of size 0.
  HGLOBAL empty = GlobalAlloc(GMEM_FIXED, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalSize(empty), 0u);
  GlobalFree(empty);
}

TEST(GlobalMemory, LockCounting) {
  HGLOBAL moveable = GlobalAlloc(GHND, 16);
  ASSERT_NE(moveable, nullptr);
  // A moveable block keeps a lock count, and these two locks raise it to 2.
  EXPECT_NE(GlobalLock(moveable), nullptr);
  EXPECT_NE(GlobalLock(moveable), nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(GlobalUnlock(moveable));  // still locked once
  // The unlock that brings the count to zero returns FALSE but sets NO_ERROR, so the error code
  // tells it apart from a failure. One more unlock fails with ERROR_NOT_LOCKED.
  EXPECT_FALSE(GlobalUnlock(moveable));
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_FALSE(GlobalUnlock(moveable));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  GlobalFree(moveable);

  HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 16);
  // Locking a fixed block returns the handle itself as the pointer.
  EXPECT_EQ(GlobalLock(fixed), fixed);
  EXPECT_TRUE(GlobalUnlock(fixed));
  GlobalFree(fixed);
}

// Private pages: zeroed, writable to the last byte, a large block on a 2 MiB boundary; only
// whole new blocks are offered, and only a block's own address releases it.
TEST(VirtualMemory, BlocksAreZeroedAlignedAndReleasedWhole) {
  // The sizes are 1 byte, a size just over one 4096-byte page, and 17 MiB plus 123 bytes, the only
  // size large enough for the 2 MiB alignment check.
  for (SIZE_T bytes : {SIZE_T{1}, SIZE_T{5000}, SIZE_T{(17u << 20) + 123}}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    if (bytes >= (2u << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u);
    }
    // The first, middle and last bytes read as zero and are then written, which shows the whole
    // requested range is committed and writable.
    for (SIZE_T at : {SIZE_T{0}, bytes / 2, bytes - 1}) EXPECT_EQ(p[at], 0) << at;
    for (SIZE_T at : {SIZE_T{0}, bytes / 2, bytes - 1}) p[at] = 0x5a;
    // Release needs the exact base address and a size of 0. An interior address gives
    // ERROR_INVALID_ADDRESS and a nonzero size gives ERROR_INVALID_PARAMETER. Neither releases the
    // block, since the release that follows succeeds.
    EXPECT_FALSE(VirtualFree(p + 1, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(VirtualFree(p, bytes, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));  // released already
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  }
  struct Bad {
    LPVOID address;
    SIZE_T bytes;
    DWORD type, protect;
  };
  int here = 0;
  // Each request is refused with ERROR_INVALID_PARAMETER: zero bytes, a caller-chosen address,
  // reserve without commit, and a protection other than PAGE_READWRITE.
  for (const Bad& bad : {Bad{nullptr, 0, MEM_COMMIT, PAGE_READWRITE}, Bad{&here, 4096, MEM_COMMIT, PAGE_READWRITE},
                         Bad{nullptr, 4096, MEM_RESERVE, PAGE_READWRITE}, Bad{nullptr, 4096, MEM_COMMIT, PAGE_READONLY}}) {
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(bad.address, bad.bytes, bad.type, bad.protect), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(GlobalMemory, ReAlloc) {
  HGLOBAL h = GlobalAlloc(GMEM_FIXED, 64);
  ASSERT_NE(h, nullptr);
  // A fixed handle is the block's address, so it is written through directly.
  memset(h, 0x11, 64);

  // A fixed block does not move unless allowed to.
  SetLastError(0xdeadbeef);
  // Without GMEM_MOVEABLE, a fixed block that does not grow in place fails with
  // ERROR_NOT_ENOUGH_MEMORY and keeps its old size.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GlobalSize(h), 64u);

  // With GMEM_MOVEABLE | GMEM_ZEROINIT the block may move. At 1 MiB, the first 64 bytes keep 0x11
  // and everything from offset 64 to the end reads zero.
  HGLOBAL bigger = GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(GlobalSize(bigger), 1u << 20);
  auto* p = static_cast<BYTE*>(bigger);
  EXPECT_EQ(p[0], 0x11);
  EXPECT_EQ(p[63], 0x11);
  EXPECT_EQ(p[64], 0);
  EXPECT_EQ(p[(1 << 20) - 1], 0);

  HGLOBAL smaller = GlobalReAlloc(bigger, 10, 0);  // shrinking stays in place
  EXPECT_EQ(smaller, bigger);
  EXPECT_EQ(GlobalSize(smaller), 10u);
  EXPECT_EQ(GlobalFree(smaller), nullptr);
}

TEST(GlobalMemory, BadHandles) {
  HGLOBAL h = GlobalAlloc(GMEM_FIXED, 8);
  ASSERT_EQ(GlobalFree(h), nullptr);
  int notABlock = 0;
  // The same checks run on a freed handle and on a stack address that was never a block.
  for (HGLOBAL bad : {h, static_cast<HGLOBAL>(&notABlock)}) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_FALSE(GlobalUnlock(bad));
    EXPECT_EQ(GlobalReAlloc(bad, 16, GMEM_MOVEABLE), nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GlobalFree(bad), bad);  // double free: refused, nothing freed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // Freeing null reports success by returning null.
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(LocalMemory, WorksWithLocalFree) {
  HGLOBAL h = LocalAlloc(LPTR, 100);
  ASSERT_NE(h, nullptr);
  // Unlike GlobalSize, LocalSize is only required to be at least the requested size.
  EXPECT_GE(LocalSize(h), 100u);
  auto* p = static_cast<BYTE*>(h);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  memset(p, 0x22, 100);
  // Growing keeps the first 100 bytes and zeroes the new tail, so byte 99 is still 0x22 and byte
  // 4095 is 0.
  HGLOBAL grown = LocalReAlloc(h, 4096, LMEM_MOVEABLE | LMEM_ZEROINIT);
  ASSERT_NE(grown, nullptr);
  EXPECT_GE(LocalSize(grown), 4096u);
  EXPECT_EQ(static_cast<BYTE*>(grown)[99], 0x22);
  EXPECT_EQ(static_cast<BYTE*>(grown)[4095], 0);
  EXPECT_EQ(LocalFree(grown), nullptr);
}

}  // namespace
