// The archive file read by position, and where an archive behind an executable stub starts.
#pragma once

#include <win/file.h>
#include <win/handle.h>

#include <cstdint>

namespace NQV7Z {

using namespace win;

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const WCHAR* path)
      : h_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~ReadOnlyFile() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  ULONGLONG Size() const {
    LARGE_INTEGER s;
    return GetFileSizeEx(h_, &s) ? static_cast<ULONGLONG>(s.QuadPart) : 0;
  }
  // Reads up to 'n' bytes at 'at'; the count read.
  size_t ReadAt(ULONGLONG at, void* out, size_t n) const {
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(at);
    if (!SetFilePointerEx(h_, pos, nullptr, 0)) return 0;
    size_t have = 0;
    while (have < n) {
      DWORD got = 0;
      if (!ReadFile(h_, static_cast<BYTE*>(out) + have, static_cast<DWORD>(n - have), &got, nullptr) || got == 0) break;
      have += got;
    }
    return have;
  }

 private:
  HANDLE h_;
};

inline uint16_t U16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t U32(const BYTE* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }
inline uint64_t U64(const BYTE* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// Where an archive behind an executable stub starts: after the PE image's last section (found
// through the optional header's own size, so 32- and 64-bit heads), or after an ELF file's
// last section or its section table, whichever ends later; 0 for a file without a stub.
ULONGLONG ArchiveStart(const ReadOnlyFile& file);

}  // namespace NQV7Z
