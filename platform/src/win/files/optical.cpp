/*
 * Finds the machine's Linux optical drives and answers three Windows device-control requests on
 * their file descriptors. optical_drives scans the sysfs block folder for srN entries and builds
 * one DriveRecord per drive. Each record takes its mount point from the mount table and its label
 * from the disc through label_of, which reads only after optical_disc_present confirms a disc.
 * optical_control turns a control code into a Linux ioctl and reports the Windows error through an
 * out parameter, while its return value says whether the code was one it handles.
 */
#include "win/optical.h"

#include "win/isolabel.h"

#include <win/error.h>
#include <win/string.h>

#include <win/path.h>

#include <climits>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace win::detail {

namespace {

// Control codes recognised by optical_control; any other code is declined with false.
constexpr DWORD kMediaTypesEx = 0x002D0C04, kLengthInfo = 0x7405C, kScsiPassThroughDirect = 0x4D014;
// Device-type values written as the first DWORD of the media-types answer: the DVD value when the
// drive reports DVD capability, else the CD value.
constexpr DWORD kDeviceCdRom = 2, kDeviceDvd = 0x33;

std::string sysfs_root() {
  // An unset or empty variable keeps the real /sys, so the block-device scan can be pointed at
  // another tree.
  const char* v = getenv("JEXTOR_SYSFS");
  return v && *v ? v : "/sys";
}

// Closes the descriptor when it leaves scope, on every return path; a failed open (negative) is
// left alone.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The mount point of a device (from the mount table), else empty.
std::string mount_point_of(const std::string& device) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, dir;
    fields >> dev >> dir;
    if (dev == device) {
      // Mount table escapes: \040 for a space.
      std::string out;
      // Each backslash starts a three-digit octal escape, e.g. "/media/my\040disc" becomes
      // "/media/my disc".
      for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] == '\\' && i + 3 < dir.size()) {
          out += static_cast<char>(std::strtol(dir.substr(i + 1, 3).c_str(), nullptr, 8));
          i += 3;
        } else {
          out += dir[i];
        }
      }
      return out;
    }
  }
  return {};
}

std::u16string label_of(const std::string& device) {
  if (!optical_disc_present(device)) return {};
  // Opened the same way as in optical_disc_present; the reader handed to iso_volume_label reports
  // success only when pread fills the whole buffer.
  Fd f(open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return {};
  return iso_volume_label([&](uint64_t offset, void* buffer, size_t size) {
    return pread(f.fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  });
}

}  // namespace

std::vector<DriveRecord> optical_drives(const std::function<bool(WCHAR)>& taken) {
  std::vector<DriveRecord> out;
  // Setting the variable to exactly "0" turns discovery off.
  if (const char* v = getenv("JEXTOR_OPTICAL"); v && std::strcmp(v, "0") == 0) return out;
  std::vector<int> numbers;
  if (DIR* dir = opendir((sysfs_root() + "/block").c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() < 3 || name.compare(0, 2, "sr") != 0) continue;
      char* end = nullptr;
      long n = std::strtol(name.c_str() + 2, &end, 10);
      // Only "sr" plus a number from 0 to 23 counts: sr1 passes, sr1p (parsing stops at 'p') and
      // sr24 do not.
      if (end && !*end && n >= 0 && n < 24) numbers.push_back(static_cast<int>(n));
    }
    closedir(dir);
  }
  std::sort(numbers.begin(), numbers.end());
  for (int n : numbers) {
    // Letters run down from Y: sr0 is Y:, sr1 X:, sr23 B:; sr22 would land on C: and is skipped,
    // as is any letter already taken. Sorting makes the records come out in number order.
    WCHAR letter = static_cast<WCHAR>(u'Y' - n);
    if (letter == u'C' || taken(letter)) continue;
    DriveRecord r;
    r.letter = letter;
    r.type = DRIVE_CDROM;
    r.rawFile = "/dev/sr" + std::to_string(n);
    r.sectorSize = 2048;
    r.ntDevice = u"\\Device\\CdRom" + Utf8ToUtf16(std::to_string(n));
    r.fileSystem = u"CDFS";
    // Without a mount the letter's own root folder from drive_root_for is used.
    r.nativeRoot = mount_point_of(r.rawFile);
    if (r.nativeRoot.empty()) r.nativeRoot = drive_root_for(letter);
    r.label = label_of(r.rawFile);
    out.push_back(r);
  }
  return out;
}

bool is_optical_device(const std::string& path) {
  struct stat st;
  return path.compare(0, 7, "/dev/sr") == 0 && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool optical_disc_present(const std::string& device) {
  Fd f(open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return false;
  // Only CDS_DISC_OK counts: an empty or open tray or a drive not ready all read as no disc.
  return ioctl(f.fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK;
}

bool optical_control(int fd, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     DWORD* error) {
  *returned = 0;
  *error = ERROR_SUCCESS;
  switch (code) {
    case kLengthInfo: {
      uint64_t size = 0;
      // The device is queried before the buffer is checked, so a failing query wins over a short
      // buffer.
      if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
        *error = ERROR_NOT_READY;
        return true;
      }
      if (outSize < 8 || !out) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return true;
      }
      std::memcpy(out, &size, 8);
      *returned = 8;
      return true;
    }
    case kMediaTypesEx: {
      if (outSize < 8 || !out) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return true;
      }
      // Here the buffer is checked first; the answer is the type value then a zero DWORD, 8 bytes
      // in all.
      int caps = ioctl(fd, CDROM_GET_CAPABILITY, 0);
      if (caps < 0) {
        *error = ERROR_NOT_READY;
        return true;
      }
      DWORD answer[2] = {(caps & CDC_DVD) ? kDeviceDvd : kDeviceCdRom, 0};
      std::memcpy(out, answer, sizeof answer);
      *returned = sizeof answer;
      return true;
    }
    case kScsiPassThroughDirect: {
      // The 32-bit SCSI_PASS_THROUGH_DIRECT: the command block goes out as SG_IO; only commands
      // without a data phase are passed (a data buffer address does not fit the 32-bit record).
      if (!in || inSize < 44) {
        *error = ERROR_INVALID_PARAMETER;
        return true;
      }
      const auto* sptd = static_cast<const uint8_t*>(in);
      uint8_t cdbLength = sptd[6];
      uint32_t transfer = 0, timeout = 0;
      std::memcpy(&transfer, sptd + 12, 4);
      std::memcpy(&timeout, sptd + 16, 4);
      if (cdbLength == 0 || cdbLength > 16 || transfer != 0) {
        *error = ERROR_INVALID_PARAMETER;
        return true;
      }
      uint8_t cdb[16] = {};
      std::memcpy(cdb, sptd + 28, cdbLength);
      uint8_t sense[32] = {};
      sg_io_hdr_t io = {};
      io.interface_id = 'S';
      io.cmd_len = cdbLength;
      io.cmdp = cdb;
      io.dxfer_direction = SG_DXFER_NONE;
      io.mx_sb_len = sizeof sense;
      io.sbp = sense;
      // Seconds capped at an hour, turned into milliseconds: 30 gives 30000, 7200 gives 3600000;
      // zero takes 60000.
      io.timeout = timeout ? std::min<uint32_t>(timeout, 3600) * 1000 : 60000;
      // A failing ioctl shows only in *error; returned stays 0 and true still says the code was
      // handled.
      if (ioctl(fd, SG_IO, &io) != 0) *error = ERROR_GEN_FAILURE;
      return true;
    }
    // false tells the caller the code is not one of the optical ones.
    default: return false;
  }
}

}  // namespace win::detail
