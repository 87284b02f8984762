// Image checksums over PE and ELF files.
#include <win/file.h>
#include <win/handle.h>
#include <win/imagehlp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace win {

namespace {

template <typename T>
bool read_at(const uint8_t* data, size_t size, uint64_t off, T* out) {
  // Compares against size - off rather than off + sizeof(T), so a huge offset cannot overflow.
  if (off > size || size - off < sizeof(T)) return false;
  std::memcpy(out, data + off, sizeof(T));
  return true;
}

// The checksum field of a PE optional header (same offset in PE32 and PE32+).
size_t pe_sum_offset(const uint8_t* data, size_t size) {
  uint16_t mz = 0;
  uint32_t lfanew = 0, sig = 0;
  // The header field at 0x3C gives the offset of the PE signature.
  if (!read_at(data, size, 0, &mz) || mz != 0x5A4D || !read_at(data, size, 0x3C, &lfanew)) return SIZE_MAX;
  if (!read_at(data, size, lfanew, &sig) || sig != 0x00004550) return SIZE_MAX;
  // Skips the 4-byte signature and the 20-byte file header, then goes 64 bytes into the optional
  // header.
  uint64_t off = uint64_t(lfanew) + 4 + 20 + 64;
  return off + 4 <= size ? size_t(off) : SIZE_MAX;
}

// The section .jxsum of a 64-bit little-endian ELF file, when it holds 4 bytes.
size_t elf_sum_offset(const uint8_t* data, size_t size) {
  // Only ELF class 2 (64-bit) with data encoding 1 (little-endian) is read.
  if (size < 64 || std::memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2 || data[5] != 1) return SIZE_MAX;
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  // These are the ELF64 header fields e_shoff, e_shentsize, e_shnum and e_shstrndx.
  if (!read_at(data, size, 0x28, &shoff) || !read_at(data, size, 0x3A, &shentsize) ||
      !read_at(data, size, 0x3C, &shnum) || !read_at(data, size, 0x3E, &shstrndx))
    return SIZE_MAX;
  if (shentsize < 64 || shstrndx >= shnum) return SIZE_MAX;
  auto section = [&](uint32_t i, uint32_t* name, uint64_t* off, uint64_t* len) {
    // Reads sh_name, sh_offset and sh_size from section header i.
    uint64_t base = shoff + uint64_t(i) * shentsize;
    return read_at(data, size, base, name) && read_at(data, size, base + 0x18, off) &&
           read_at(data, size, base + 0x20, len);
  };
  uint32_t strName = 0;
  uint64_t strOff = 0, strLen = 0;
  if (!section(shstrndx, &strName, &strOff, &strLen) || strOff > size || size - strOff < strLen) return SIZE_MAX;
  static constexpr char kName[] = ".jxsum";
  for (uint32_t i = 0; i < shnum; ++i) {
    uint32_t name = 0;
    uint64_t off = 0, len = 0;
    if (!section(i, &name, &off, &len)) return SIZE_MAX;
    // The comparison length includes the name's terminating NUL, so only an exact name matches,
    // not a longer name with the same prefix.
    if (name >= strLen || strLen - name < sizeof(kName)) continue;
    if (std::memcmp(data + strOff + name, kName, sizeof(kName)) != 0) continue;
    // The first section with that name decides; a wrong length or range yields no offset.
    return len == 4 && off <= size && size - off >= 4 ? size_t(off) : SIZE_MAX;
  }
  return SIZE_MAX;
}

}  // namespace

namespace detail {

DWORD image_checksum(const uint8_t* data, size_t size, DWORD* headerSum, size_t* sumOffset) {
  size_t at = pe_sum_offset(data, size);
  if (at == SIZE_MAX) at = elf_sum_offset(data, size);
  DWORD stored = 0;
  if (at != SIZE_MAX) std::memcpy(&stored, data + at, 4);
  // 16-bit words with the carries folded back in; the stored sum's 4 bytes count as zero.
  uint64_t sum = 0;
  // The stored checksum's bytes read as zero, so the result does not depend on the value already
  // stored there.
  auto byte = [&](size_t i) -> uint32_t { return at != SIZE_MAX && i >= at && i < at + 4 ? 0u : data[i]; };
  for (size_t i = 0; i < size; i += 2) {
    // Words are little-endian, and an odd final byte stands alone. For bytes 01 02 03 with no
    // checksum field, the words are 0x0201 and 0x0003.
    uint32_t word = byte(i) | (i + 1 < size ? byte(i + 1) << 8 : 0u);
    sum += word;
    if (sum > 0xFFFFFFFFull) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  if (headerSum) *headerSum = stored;
  if (sumOffset) *sumOffset = at;
  // Adds the file length to the folded sum. The example gives 0x0204 + 3 = 0x0207.
  return static_cast<DWORD>(sum + size);
}

}  // namespace detail

DWORD MapFileAndCheckSumW(LPCWSTR fileName, LPDWORD headerSum, LPDWORD checkSum) {
  if (!fileName || !headerSum || !checkSum) return CHECKSUM_OPEN_FAILURE;
  HANDLE file = CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return CHECKSUM_OPEN_FAILURE;
  LARGE_INTEGER length{};
  std::vector<uint8_t> data;
  // Empty files and files of 4 GiB or more are rejected as map failures.
  bool ok = GetFileSizeEx(file, &length) && length.QuadPart > 0 && uint64_t(length.QuadPart) < (uint64_t(1) << 32);
  if (ok) {
    data.resize(size_t(length.QuadPart));
    size_t done = 0;
    while (ok && done < data.size()) {
      DWORD got = 0;
      // Reads in chunks of at most 16 MiB. A read of zero bytes ends the loop as a failure.
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 24));
      ok = ReadFile(file, data.data() + done, want, &got, nullptr) && got > 0;
      done += got;
    }
  }
  CloseHandle(file);
  if (!ok) return CHECKSUM_MAP_FAILURE;
  *checkSum = detail::image_checksum(data.data(), data.size(), headerSum, nullptr);
  return CHECKSUM_SUCCESS;
}

}  // namespace win
