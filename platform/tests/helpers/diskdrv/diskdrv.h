// A small disk driver for the FUSE bridge tests: disk and CD devices over bytes in memory.
#pragma once

#include <nt/io.h>

namespace diskdrv {

constexpr int kDisk = 4;
constexpr int kCdRom = 5;

// Creates a disk or CD device holding the bytes of a native file and links \??\Global\X: to it
// (letter '#': no link).
using MountFn = nt::NTSTATUS (*)(int kind, bool readOnly, char16_t letter, const char* imagePath);
// Deletes the link and the device.
using UnmountFn = nt::NTSTATUS (*)(char16_t letter);
// Writes the bytes of the letter's last device to a native file (also after it went).
using SaveFn = nt::NTSTATUS (*)(char16_t letter, const char* path);

}  // namespace diskdrv
