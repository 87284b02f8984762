// The volume label an ISO 9660 disc gives: the Joliet volume id, else the primary one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace win::detail {

// read(offset, buffer, size) fills size bytes at a byte offset of the disc; false on failure.
// Trailing blanks are cut; empty when the disc has no volume descriptors.
std::u16string iso_volume_label(const std::function<bool(uint64_t offset, void* buffer, size_t size)>& read);

}  // namespace win::detail
