// The drive table: which letters exist, where each one lives natively, and what it reports.
//
// Z: is "/" and C: is layer_data_dir()/drive_c; both are fixed and never stored. Every other
// letter is a virtual drive defined at run time (the FUSE folder of a mounted archive or image).
// Those records live in runtime_dir()/drives.tab so that every process of the user sees the same
// drives. Writers take an exclusive flock on drives.tab.lock, write a temporary file and rename
// it over the table; readers take a shared lock and re-read only when the table's inode, size or
// mtime changed (writers make each version's mtime strictly newer than the last). The file is
// UTF-8 text, one drive per line, tab-separated with \t, \n and \\ escaped:
//   letter  type  file-system  native-root  nt-device  label  [raw-file  sector-size]
// The last two name the raw device file of a served disk or CD and its bytes per sector, so that
// other processes can open the drive itself. A CD drive without a medium has an empty file
// system: its paths are not ready, as an empty drive's are. Damaged lines are skipped.
#pragma once

#include <win/path.h>
#include <win/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win::detail {

struct DriveRecord {
  WCHAR letter = 0;            // 'A'..'Z'
  std::string nativeRoot;      // absolute native folder
  std::u16string ntDevice;     // e.g. \Device\Jextor\VirtualDisk3
  UINT type = 0;               // DRIVE_FIXED, DRIVE_CDROM, DRIVE_REMOVABLE, ...
  std::u16string label;
  std::u16string fileSystem;   // "NTFS", "CDFS", "UDF", "FAT32", ...
  bool fixed = false;          // Z: and C:
  std::string rawFile;         // the served drive's raw device file; empty when none
  uint32_t sectorSize = 0;     // its bytes per sector (2048 data CD, 2352 audio CD, ...)

  // A CD drive with no disc in it: every path on it, and its volume, is ERROR_NOT_READY.
  bool NoMedium() const { return type == DRIVE_CDROM && !fixed && fileSystem.empty(); }
};

// Adds a virtual drive. Fails with ERROR_ALREADY_EXISTS when the letter is taken (also C:, Z:),
// ERROR_INVALID_PARAMETER for a letter outside A-Z, a relative root, an empty device name or an
// unknown type.
bool define_drive(WCHAR letter, const std::string& nativeRoot, std::u16string_view ntDeviceName, UINT type,
                 std::u16string_view label, std::u16string_view fileSystem, const std::string& rawFile = {},
                 uint32_t sectorSize = 0);
// Removes a virtual drive: ERROR_FILE_NOT_FOUND when not defined, ERROR_ACCESS_DENIED for C:/Z:.
bool remove_drive(WCHAR letter);
// The record of a letter (either case), fixed drives included; nullopt when not defined.
std::optional<DriveRecord> query_drive(WCHAR letter);
// Every drive, sorted by letter.
std::vector<DriveRecord> list_drives();

// The native folder where a virtual drive of this letter is mounted: $JEXTOR_DRIVES_ROOT/X, by
// default runtime_dir()/drives/X; empty for a letter outside A-Z. Not created here.
std::string drive_root_for(WCHAR letter);
// C:'s folder, created with Windows\System32 on first use.
const std::string& c_drive_root();

}  // namespace win::detail
