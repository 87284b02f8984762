// The driver service object (IQVDriveInst) and the CRC-32 sums that decide an update.
#pragma once

#include <jxcom.h>

#include <string>

namespace jxcommon {

// A new object holding one reference, nullptr when memory runs out.
win::IUnknown* NewDriveInstall();

// CRC-32 (IEEE 802.3, zlib's crc32) of a whole file, opened without sharing and mapped;
// 0xFFFFFFFF when it cannot be opened or mapped (an empty file cannot be mapped).
win::DWORD FileCrc32(const std::u16string& path);
// CRC-32 of this library's resource "BIN" 102; 0xFFFFFFFF when it is missing.
win::DWORD ResourceCrc32();

}  // namespace jxcommon
