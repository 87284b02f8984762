// System information, computer name, CryptoAPI random numbers.
#include <win/error.h>
#include <win/string.h>
#include <win/system.h>

#include "win/runtime.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace win {

namespace {

// Family, model and stepping as Windows folds them into wProcessorLevel / wProcessorRevision.
void processor_level(WORD* level, WORD* revision) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 1 holds stepping in EAX bits 0-3, model in 4-7 and family in 8-11. When the leaf is
  // unavailable, level 6 with revision 0 is reported.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    *level = 6;
    *revision = 0;
    return;
  }
  unsigned stepping = eax & 0xF, model = (eax >> 4) & 0xF, family = (eax >> 8) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  // The extended family (bits 20-27) is added only for base family 0xF. The extended model (bits
  // 16-19) becomes the model's high nibble for family 6 and 0xF or above. Example: EAX 0x000906EA
  // gives stepping 0xA, model 0x9E and family 6, so level 6 and revision 0x9E0A.
  if (family == 0x6 || family >= 0xF) model += ((eax >> 16) & 0xF) << 4;
  *level = static_cast<WORD>(family);
  *revision = static_cast<WORD>((model << 8) | stepping);
}

// Values of /proc/meminfo-style files in bytes ("MemTotal:  16318412 kB").
std::map<std::string, ULONGLONG> read_kb_table(const char* path) {
  // Lines without a colon, or with no number after it, are skipped, and an unreadable file gives
  // an empty map. Values are multiplied by 1024, so 16318412 kB becomes 16710053888 bytes.
  std::map<std::string, ULONGLONG> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    ULONGLONG kb = 0;
    if (rest >> kb) out[line.substr(0, colon)] = kb * 1024;
  }
  return out;
}

constexpr ULONGLONG kUserAddressSpace = 0x7FFFFFFE0000ULL;  // what 64-bit Windows reports

constexpr DWORD kMajor = 6, kMinor = 1, kBuild = 7601;

}  // namespace

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  memset(info, 0, sizeof *info);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so the count is clamped to 1 to keep at least one bit in the
  // mask.
  if (cpus < 1) cpus = 1;
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFULL);
  // Shifting a 64-bit value by 64 is undefined, hence the all-ones case. With 8 processors the
  // mask is (1 << 8) - 1 = 0xFF.
  info->dwActiveProcessorMask = cpus >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << cpus) - 1;
  info->dwNumberOfProcessors = static_cast<DWORD>(cpus);
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = 65536;
  processor_level(&info->wProcessorLevel, &info->wProcessorRevision);
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto mem = read_kb_table("/proc/meminfo");
  // MemTotal is the divisor of the load percentage, so a missing or zero value fails instead of
  // dividing by zero.
  if (!mem.count("MemTotal") || mem["MemTotal"] == 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  ULONGLONG total = mem["MemTotal"];
  // Without MemAvailable the estimate is free plus buffers plus cache, and operator[] yields 0 for
  // any of these that is missing.
  ULONGLONG avail = mem.count("MemAvailable") ? mem["MemAvailable"] : mem["MemFree"] + mem["Buffers"] + mem["Cached"];
  // The clamp keeps total - avail from wrapping below zero.
  if (avail > total) avail = total;
  auto self = read_kb_table("/proc/self/status");
  ULONGLONG used = self["VmSize"];
  // Truncated percentage in use: 16 GiB total with 4 GiB available gives 12 * 100 / 16 = 75.
  status->dwMemoryLoad = static_cast<DWORD>((total - avail) * 100 / total);
  status->ullTotalPhys = total;
  status->ullAvailPhys = avail;
  status->ullTotalPageFile = total + mem["SwapTotal"];
  status->ullAvailPageFile = avail + mem["SwapFree"];
  status->ullTotalVirtual = kUserAddressSpace;
  // A missing VmSize counts as 0, and a VmSize beyond the address space floors the result at 0.
  status->ullAvailVirtual = used < kUserAddressSpace ? kUserAddressSpace - used : 0;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  // Only the plain and the extended structure sizes are accepted.
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  bool ex = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
  info->dwMajorVersion = kMajor;
  info->dwMinorVersion = kMinor;
  info->dwBuildNumber = kBuild;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Zeroing the whole array first leaves the copied text NUL-terminated.
  memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::u16string_view sp = u"Service Pack 1";
  memcpy(info->szCSDVersion, sp.data(), sp.size() * sizeof(WCHAR));
  if (ex) {
    // The cast is valid only because the size check proved that the caller passed the extended
    // structure.
    auto* e = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    e->wServicePackMajor = 1;
    e->wServicePackMinor = 0;
    e->wSuiteMask = VER_SUITE_SINGLEUSERTS;
    e->wProductType = VER_NT_WORKSTATION;
    e->wReserved = 0;
  }
  return TRUE;
}

// Build goes in the high word, minor in bits 8-15 and major in the low byte, so 7601, 1 and 6 give
// 0x1DB10106.
DWORD GetVersion() { return (kBuild << 16) | (kMinor << 8) | kMajor; }

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero even when the name is
  // truncated.
  if (gethostname(host, sizeof host - 1) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  std::string_view h(host);
  h = h.substr(0, h.find('.'));
  std::u16string name = ToUpper(Utf8ToUtf16(h));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  // The buffer must hold the name plus a terminator. A five-character name with *size 5 fails and
  // sets *size to 6. On success *size is the count without the terminator.
  if (!buffer || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

// ---- CryptoAPI random numbers ----------------------------------------------------

namespace {

std::mutex g_crypt_lock;
// It is allocated once and never destroyed.
std::set<HCRYPTPROV>& g_providers = *new std::set<HCRYPTPROV>;
// Handles are issued in sequence from here, and released numbers are not reused.
HCRYPTPROV g_next_provider = 0x1000;

bool provider_known(HCRYPTPROV prov) {
  std::lock_guard lock(g_crypt_lock);
  return g_providers.count(prov) != 0;
}

}  // namespace

// Names, provider type and flags are ignored, so any call with an out pointer succeeds.
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR, LPCWSTR, DWORD, DWORD) {
  if (!prov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_crypt_lock);
  *prov = g_next_provider++;
  g_providers.insert(*prov);
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  if (!provider_known(prov)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null buffer is allowed only with a zero length, in which case nothing is read.
  if (!buffer && length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so it is repeated until the
  // buffer is full. EINTR retries, and any other error fails.
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (flags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_crypt_lock);
  // erase returns 0 for a handle that was never issued or was already released, so a second
  // release fails.
  if (!g_providers.erase(prov)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Nothing is shut down. One line is appended to a file: flags and reason in hex, then the
// executable path, each separated by a tab.
BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  // readlink does not terminate its output and returns -1 on failure, which leaves an empty path.
  program[n > 0 ? n : 0] = '\0';
  char head[32];
  snprintf(head, sizeof head, "0x%08X\t0x%08X\t", flags, static_cast<unsigned>(reason));
  std::string line = std::string(head) + program + "\n";
  std::string path = detail::layer_config_dir() + "/shutdown-requests";
  // O_NOFOLLOW fails the open if the last path component is a symbolic link. A new file gets mode
  // 0600.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // One write of an O_APPEND file: lines of concurrent callers never interleave.
  ssize_t written = write(fd, line.data(), line.size());
  // errno is saved first because close may overwrite it.
  int err = errno;
  close(fd);
  // A short write with no errno is reported as ENOSPC.
  if (written != static_cast<ssize_t>(line.size())) {
    SetLastErrorFromErrno(written < 0 ? err : ENOSPC);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
