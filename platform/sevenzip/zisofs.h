// zisofs: a file of an ISO 9660 image compressed block by block (Rock Ridge's ZF entry marks it).
// Its bytes: a 16-byte header (magic, size, header size / 4, log2 of the block size), a table of
// block positions, then each block deflated with zlib; a block whose start and end are the same
// is all zeros. The decoder takes the stored bytes as they come and writes the file's bytes on,
// one block at a time, so memory is a block or two whatever the file's size.
#pragma once

#include "standin.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace sevenzip::standin::zisofs {

class Decoder {
 public:
  // 'size' is the file's size as the ZF entry gives it; 'out' may be null (a test).
  Decoder(uint64_t size, ISequentialOutStream* out) : size_(size), out_(out) {}
  ~Decoder();

  // The next stored bytes; false on damage (or when 'out' fails: 'stop' says with what).
  bool Feed(const uint8_t* data, size_t n);
  // Whether every block was there and decoded to the file's size.
  bool Complete() const { return !failed_ && tableRead_ && block_ == pointers_.size() - 1 && written_ == size_; }
  HRESULT stop() const { return stop_; }

 private:
  bool Step();
  bool Emit(const uint8_t* p, size_t n);

  uint64_t size_;
  ISequentialOutStream* out_;
  std::vector<uint8_t> pending_;  // stored bytes not yet used
  uint64_t pendingAt_ = 0;        // position of pending_[0] in the stored file
  bool headerRead_ = false, tableRead_ = false, failed_ = false;
  uint32_t blockSize_ = 0;
  std::vector<uint32_t> pointers_;
  size_t block_ = 0;  // the next block to decode
  uint64_t written_ = 0;
  HRESULT stop_ = win::S_OK;
  z_stream z_{};
  bool zReady_ = false;
};

}  // namespace sevenzip::standin::zisofs
