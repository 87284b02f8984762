// Full paths, the current folder, drives and volumes.
#include <win/path.h>

#include "win/drive.h"
#include "win/optical.h"
#include "win/pathmap.h"

#include <win/error.h>
#include <win/names.h>
#include <win/string.h>
#include <nt/ob.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace win {

namespace {

// Windows' buffer rule: the length without NUL when it fits, else the size needed with NUL.
DWORD copy_out(std::u16string_view s, LPWSTR buffer, DWORD size) {
  // A null buffer also gets the needed size. E.g. "C:\" (3 chars): size 3 returns 4 and writes
  // nothing; size 4 writes 3 chars plus NUL and returns 3.
  if (!buffer || s.size() + 1 > size) return static_cast<DWORD>(s.size() + 1);
  std::memcpy(buffer, s.data(), s.size() * sizeof(WCHAR));
  buffer[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

// "X:", "X:\" or "X:/" -> the letter; nullptr -> the current drive; else 0.
WCHAR root_letter(LPCWSTR root) {
  // A null root takes the first two characters of the current folder; an empty current folder then
  // yields 0.
  std::u16string cur;
  std::u16string_view s;
  if (root) {
    s = root;
  } else {
    cur = detail::current_directory();
    s = std::u16string_view(cur).substr(0, 2);
  }
  // Only "X:", "X:\" or "X:/" pass; "C:\dir" is too long and returns 0, and a lowercase letter is
  // upcased.
  if (s.size() < 2 || s.size() > 3 || s[1] != u':') return 0;
  if (s.size() == 3 && s[2] != u'\\' && s[2] != u'/') return 0;
  WCHAR up = UpcaseChar(s[0]);
  return up >= u'A' && up <= u'Z' ? up : 0;
}

// The native folder behind a Windows folder path (nullptr: the current folder).
bool native_folder(LPCWSTR path, std::string* native) {
  std::u16string cur;
  if (!path) cur = detail::current_directory();
  // The folder must exist: mapping with lastMayBeMissing false fails with the mapper's error when
  // it does not.
  if (!detail::win_to_unix_path(path ? std::u16string_view(path) : std::u16string_view(cur), native, false)) return false;
  struct stat st;
  if (stat(native->c_str(), &st) != 0) return SetLastErrorFromErrno(errno), false;
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

// Fills vfs for the file system holding the native folder behind path; fails as native_folder or
// statvfs does.
bool volume_stats(LPCWSTR path, struct statvfs* vfs) {
  std::string native;
  if (!native_folder(path, &native)) return false;
  if (statvfs(native.c_str(), vfs) != 0) return SetLastErrorFromErrno(errno), false;
  return true;
}

// The path with each component in its on-disk case (fixCase) or as given; it must exist.
DWORD long_path(LPCWSTR in, LPWSTR out, DWORD size, bool fixCase) {
  // Null input is an invalid parameter, an empty one a missing path; the whole path must map, so a
  // missing file fails here before any case fixing.
  if (!in) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view path(in);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string native;
  if (!detail::win_to_unix_path(path, &native, false)) return 0;
  std::u16string result(path);
  if (fixCase) {
    // Each component's on-disk name is the last name of the native path of the prefix ending
    // with it; the prefix, separators and "." / ".." stay as given.
    size_t pos = 0;
    // Skip a "\\?\" prefix and then a drive, "X:", so neither is treated as a component; the drive
    // letter keeps its given case.
    if (result.size() >= 4 && result.substr(0, 4) == u"\\\\?\\") pos = 4;
    if (result.size() >= pos + 2 && result[pos + 1] == u':') pos += 2;
    while (pos < result.size()) {
      while (pos < result.size() && (result[pos] == u'\\' || result[pos] == u'/')) ++pos;
      size_t end = pos;
      while (end < result.size() && result[end] != u'\\' && result[end] != u'/') ++end;
      std::u16string_view comp = std::u16string_view(result).substr(pos, end - pos);
      if (!comp.empty() && comp != u"." && comp != u"..") {
        std::string compNative;
        // Each prefix is mapped afresh; the mapper may find the component by a case-insensitive
        // scan, so the native path's last name is its on-disk spelling. E.g. "c:\WINDOWS" with
        // "windows" on disk gives "c:\windows".
        if (!detail::win_to_unix_path(std::u16string_view(result).substr(0, end), &compNative, false)) return 0;
        std::u16string disk = detail::native_name_to_windows(compNative.substr(compNative.rfind('/') + 1));
        // A disk name that does not equal the given one case-insensitively is left as given.
        if (EqualsNoCase(disk, comp)) {
          result.replace(pos, end - pos, disk);
          // Keeps end in step with the replaced text so the next component starts after it.
          end = pos + disk.size();
        }
      }
      pos = end;
    }
  }
  return copy_out(result, out, size);
}

DWORD volume_serial(const detail::DriveRecord& d) {
  DWORD h = 2166136261u;  // FNV-1a over device and root: stable for as long as the drive is
  // The "\n" keeps device "ab" with root "c" from hashing like device "a" with root "bc".
  for (char c : Utf16ToUtf8(d.ntDevice) + "\n" + d.nativeRoot) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// ---- Full paths and the current folder -------------------------------------------------------

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  // A null name is an invalid parameter, not an empty result.
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  if (!detail::full_path_name(lpFileName, &full)) return 0;
  DWORD n = copy_out(full, lpBuffer, nBufferLength);
  // n equals the length only when the text fit. The file part points after the last backslash
  // ("C:\dir\a.txt" at "a.txt"), is null when the path ends in one ("C:\dir\"), and is the whole
  // buffer when there is none.
  if (n == full.size() && lpFilePart) {
    size_t slash = full.rfind(u'\\');
    *lpFilePart = slash == std::u16string::npos ? lpBuffer : slash + 1 == full.size() ? nullptr : lpBuffer + slash + 1;
  }
  return n;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const std::u16string cur = detail::current_directory();
  // Empty when the working folder cannot be read, e.g. after it was deleted.
  if (cur.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return copy_out(cur, lpBuffer, nBufferLength);
}

std::u16string WorkingFolderPath() {
  std::u16string cur = detail::current_directory();
  if (!cur.empty()) return cur;
  // The kernel still knows the deleted folder's path, marked " (deleted)".
  char link[PATH_MAX];
  // A result filling the whole buffer may be cut short and is rejected.
  ssize_t n = readlink("/proc/self/cwd", link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return {};
  std::string native(link, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // E.g. "/tmp/a (deleted)" becomes "/tmp/a" before mapping; a target that is not absolute gives
  // empty.
  if (native.ends_with(kDeleted)) native.resize(native.size() - kDeleted.size());
  if (native.empty() || native[0] != '/') return {};
  return detail::unix_to_win_path(native);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return detail::set_current_directory_path(lpPathName) ? TRUE : FALSE;
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
  return long_path(lpszShortPath, lpszLongPath, cchBuffer, true);
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  return long_path(lpszLongPath, lpszShortPath, cchBuffer, false);
}

// ---- Drives and volumes --------------------------------------------------------------------

UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
  WCHAR letter = root_letter(lpRootPathName);
  if (!letter) return DRIVE_NO_ROOT_DIR;
  auto d = detail::query_drive(letter);
  return d ? d->type : DRIVE_NO_ROOT_DIR;
}

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  // Bit 0 is A:, so C: sets 1 << 2 = 4 and Z: bit 25.
  for (const auto& d : detail::list_drives()) mask |= 1u << (d.letter - u'A');
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::u16string all;
  for (const auto& d : detail::list_drives()) {
    all += d.letter;
    all += u":\\";
    all += u'\0';
  }
  // Same rule as copy_out. E.g. C: and Z: give "C:\", NUL, "Z:\", NUL: 8 characters, 9 with the
  // final NUL; returns 8 when it fits.
  if (!lpBuffer || all.size() + 1 > nBufferLength) return static_cast<DWORD>(all.size() + 1);
  std::memcpy(lpBuffer, all.data(), all.size() * sizeof(WCHAR));
  lpBuffer[all.size()] = 0;
  return static_cast<DWORD>(all.size());
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  struct statvfs vfs;
  if (!volume_stats(lpDirectoryName, &vfs)) return FALSE;
  // statvfs counts blocks in f_frsize units; a zero f_frsize falls back to f_bsize.
  ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail is what unprivileged callers may use, f_bfree all free blocks.
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = vfs.f_bavail * unit;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = vfs.f_blocks * unit;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = vfs.f_bfree * unit;
  return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
  // A fixed geometry: 512-byte sectors, 8 per cluster, 4096-byte clusters; the real sizes are
  // rescaled into it.
  constexpr ULONGLONG kSector = 512, kSectorsPerCluster = 8, kCluster = kSector * kSectorsPerCluster;
  struct statvfs vfs;
  // One of the machine's optical drives answers only with a disc in; unmounted, it has no space.
  if (WCHAR letter = root_letter(lpRootPathName)) {
    auto d = detail::query_drive(letter);
    // Only drives backed by a /dev/sr device take the optical path; any other CD-type drive is
    // measured like a folder.
    if (d && d->type == DRIVE_CDROM && d->rawFile.rfind("/dev/sr", 0) == 0) {
      if (!detail::optical_disc_present(d->rawFile)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
      }
      // A failed statvfs on the mount root zeroes all counts; free space is always 0, and a zero
      // fragment size becomes 2048, the sector size optical_drives sets.
      if (statvfs(d->nativeRoot.c_str(), &vfs) != 0) vfs = {};
      vfs.f_bavail = 0;
      vfs.f_frsize = vfs.f_frsize ? vfs.f_frsize : 2048;
    } else if (!volume_stats(lpRootPathName, &vfs)) {
      return FALSE;
    }
  } else if (!volume_stats(lpRootPathName, &vfs)) {
    return FALSE;
  }
  ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  auto clusters = [&](ULONGLONG blocks) {
    // E.g. 1,000,000 blocks of 2048 bytes make 500,000 clusters; counts above 32 bits are capped
    // at 0xFFFFFFFF.
    ULONGLONG n = blocks * unit / kCluster;
    return static_cast<DWORD>(n > 0xFFFFFFFFull ? 0xFFFFFFFFull : n);
  };
  if (lpSectorsPerCluster) *lpSectorsPerCluster = kSectorsPerCluster;
  if (lpBytesPerSector) *lpBytesPerSector = kSector;
  if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = clusters(vfs.f_bavail);
  if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = clusters(vfs.f_blocks);
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
  // A null root reads as the current drive here as well.
  WCHAR letter = root_letter(lpRootPathName);
  if (!letter) {
    std::string native;
    // An existing folder that is not a root is ERROR_DIR_NOT_ROOT; anything else keeps the
    // mapper's error.
    if (detail::win_to_unix_path(lpRootPathName, &native, false)) SetLastError(ERROR_DIR_NOT_ROOT);
    return FALSE;
  }
  auto d = detail::query_drive(letter);
  if (!d) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (d->NoMedium()) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  // Both sizes are checked before anything is written, so a short buffer leaves both untouched.
  if ((lpVolumeNameBuffer && d->label.size() + 1 > nVolumeNameSize) ||
      (lpFileSystemNameBuffer && d->fileSystem.size() + 1 > nFileSystemNameSize)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (lpVolumeNameBuffer) copy_out(d->label, lpVolumeNameBuffer, nVolumeNameSize);
  if (lpFileSystemNameBuffer) copy_out(d->fileSystem, lpFileSystemNameBuffer, nFileSystemNameSize);
  if (lpVolumeSerialNumber) *lpVolumeSerialNumber = volume_serial(*d);
  // The same fixed limit of 255 for every drive.
  if (lpMaximumComponentLength) *lpMaximumComponentLength = 255;
  if (lpFileSystemFlags) {
    *lpFileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    // Optical drives add the read-only flag.
    if (d->type == DRIVE_CDROM) *lpFileSystemFlags |= FILE_READ_ONLY_VOLUME;
  }
  return TRUE;
}

DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
  std::u16string list;
  if (!lpDeviceName) {
    std::vector<std::u16string> names;
    // Drive letters come first, then each namespace link not already listed, compared
    // case-insensitively.
    for (const auto& d : detail::list_drives()) names.push_back({d.letter, u':'});
    // Links of this process's kernel namespace ("JXDriver", drives not yet in the table).
    for (auto& link : nt::ObListDosDeviceLinks()) {
      bool known = false;
      for (const auto& n : names) known = known || EqualsNoCase(n, link);
      if (!known) names.push_back(std::move(link));
    }
    for (const auto& n : names) {
      list += n;
      list += u'\0';
    }
  } else {
    std::u16string_view name(lpDeviceName);
    // "X:" is looked up in the drive table first; any other name, or a letter with no drive, goes
    // to the kernel namespace links.
    auto d = name.size() == 2 && name[1] == u':' ? detail::query_drive(name[0]) : std::nullopt;
    std::u16string target;
    if (d) {
      target = d->ntDevice;
    } else if (!nt::ObQueryDosDeviceLink(name, &target)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    list = target;
    list += u'\0';
  }
  // Each name ends in NUL and the list in one more; a single target of 10 characters returns 12.
  list += u'\0';
  // Unlike copy_out, a short or null buffer gets no needed size: 0 and ERROR_INSUFFICIENT_BUFFER.
  if (!lpTargetPath || list.size() > ucchMax) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpTargetPath, list.data(), list.size() * sizeof(WCHAR));
  return static_cast<DWORD>(list.size());
}

}  // namespace win

namespace win::detail {
// Null gives false without setting an error; a missing last component yields its would-be native
// path.
bool native_path_of(LPCWSTR winPath, std::string* native) { return winPath && win_to_unix_path(winPath, native, true); }
}  // namespace win::detail
