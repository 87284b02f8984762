// The machine's own optical drives (/dev/srN) as CD letters: counted down from Y: (sr0 is Y:),
// read from sysfs at each look, never stored in the drive table. A letter a virtual drive holds
// is the virtual drive's; JEXTOR_OPTICAL=0 hides them all (JEXTOR_SYSFS names another sysfs
// root, for tests).
#pragma once

#include "win/drive.h"

#include <functional>
#include <vector>

namespace win::detail {

// The optical drives' records; taken(letter) says a virtual drive holds the letter.
std::vector<DriveRecord> optical_drives(const std::function<bool(WCHAR)>& taken);
// Whether a device file is one of the machine's optical drives (a block device under /dev/sr).
bool is_optical_device(const std::string& path);
// A disc is in (CDROM_DRIVE_STATUS).
bool optical_disc_present(const std::string& device);
// The controls a drive's device handle answers: length, media type (0x2D0C04) and SCSI
// pass-through as SG_IO. false when the code is not one of them.
bool optical_control(int fd, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     DWORD* error);

}  // namespace win::detail
