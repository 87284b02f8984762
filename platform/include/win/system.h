// System information: processors, memory, version, computer name, random numbers.
#pragma once

#include <win/types.h>

namespace win {

constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48);
using LPSYSTEM_INFO = SYSTEM_INFO*;

// Processors online (sysconf), page size 4096, allocation granularity 65536, AMD64.
void GetSystemInfo(LPSYSTEM_INFO info);
void GetNativeSystemInfo(LPSYSTEM_INFO info);

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;

// From /proc/meminfo: physical = MemTotal/MemAvailable; page file = the commit limit as Windows
// counts it (RAM plus swap); virtual = the 128 TiB user address space of 64-bit Windows.
// dwLength must be sizeof(MEMORYSTATUSEX), else ERROR_INVALID_PARAMETER.
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

// The layer reports NT 6.1 build 7601 Service Pack 1. dwOSVersionInfoSize picks the structure;
// any other size: ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(OSVERSIONINFOW* info);
// Build << 16 | minor << 8 | major; the high bit is clear (NT).
DWORD GetVersion();

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// The host name (up to its first dot) upper-cased and cut to 15 characters, as NetBIOS names
// are. *size in: the buffer's size; out: the length without NUL, or on ERROR_BUFFER_OVERFLOW
// the size needed including NUL.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// ---- CryptoAPI random numbers ------------------------------------------------
using HCRYPTPROV = ULONG_PTR;
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_SILENT = 0x00000040;

// Only random numbers are offered: the context holds no keys, so container and provider are
// ignored. CryptGenRandom reads the kernel's random source (getrandom).
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);

// ---- Shut-down and restart ---------------------------------------------------
constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

// Nothing shuts down or restarts: the request is recorded as one line
// "0xFLAGS<TAB>0xREASON<TAB><program>" appended to $XDG_CONFIG_HOME/jextor/shutdown-requests
// (FLAGS and REASON 8 upper-case hex digits, program the executable's path). TRUE once written.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

}  // namespace win
