// Image checksums. A PE file carries its sum in the optional header; an ELF library of this
// system carries it in the 4-byte section .jxsum, which the build stamps after linking. The sum
// is computed over the whole file with those 4 bytes taken as zero.
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>

namespace win {

constexpr DWORD CHECKSUM_SUCCESS = 0;
constexpr DWORD CHECKSUM_OPEN_FAILURE = 1;
constexpr DWORD CHECKSUM_MAP_FAILURE = 2;  // also an empty file, which cannot be mapped
constexpr DWORD CHECKSUM_MAPVIEW_FAILURE = 3;
constexpr DWORD CHECKSUM_UNICODE_FAILURE = 4;

// headerSum: the stored sum (0 when the file has no place for one); checkSum: the computed one.
DWORD MapFileAndCheckSumW(LPCWSTR fileName, LPDWORD headerSum, LPDWORD checkSum);

namespace detail {
// The sum over data, with the stored sum's 4 bytes (when found) taken as zero. sumOffset gets
// the offset of those bytes, or SIZE_MAX when the file has none.
DWORD image_checksum(const uint8_t* data, size_t size, DWORD* headerSum, size_t* sumOffset);
}  // namespace detail

}  // namespace win
