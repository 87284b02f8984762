// A RAR 5 volume as libarchive is given it. The format says a reader skips an extra record by its
// size; libarchive instead reads the fields of the records it knows and trusts the rest, so an
// unknown hash type, a time record with fields it does not read, or any record it has no parser
// for ends the whole listing. Its view of the volume holds each file and service header with only
// the records it reads whole (sizes and header CRC made anew); every other byte is the volume's.
// A header whose CRC is wrong, and everything after it, is passed as it is: damage stays damage.
#pragma once

#include "standin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sevenzip::standin::rar5_view {

class View {
 public:
  // Lays out the view of 'in'; a volume that is not RAR 5 is passed whole.
  explicit View(IInStream* in);

  HRESULT Read(void* data, uint32_t size, uint32_t* got);
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position);

  // For tests: whether a header was rewritten.
  bool Changed() const { return changed_; }

 private:
  // A run of the view: bytes of the volume from 'source', or 'bytes' made here.
  struct Piece {
    uint64_t at = 0;
    uint64_t size = 0;
    uint64_t source = 0;
    std::string bytes;
  };
  void Pass(uint64_t from, uint64_t to);
  void Walk(uint64_t pos, uint64_t end);

  IInStream* in_;
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  bool changed_ = false;
};

// Whether 'in' ends with a whole RAR 5 end header that leaves out its own flags field (some
// writers do; Debian's handler calls the archive's headers damaged, libarchive reads it).
bool EndsWithBareEndHeader(IInStream* in);

// The header record area 'extra' with only the records libarchive reads whole; false when it
// keeps them all (or does not parse, left to libarchive's judgement).
bool TrimExtra(const std::string& extra, std::string* kept);

}  // namespace sevenzip::standin::rar5_view
