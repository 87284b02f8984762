// Internals of the Quz library shared by its sources.
#pragma once

#include <lzma.h>

#include <cstring>

#include "quzformat.h"

namespace quz::detail {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint64_t kAllOnes = UINT64_MAX;
constexpr uint32_t kLzmaDict = 0x100000;  // the reader always decodes with 1 MiB

// The cores this process may run on (its affinity, which a container or taskset narrows), at
// least 1: more decoding threads than that only take turns.
unsigned usable_cores();

// Standard reflected CRC-32 (initial all ones, final inversion).
uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);

// Reads exactly size bytes; a short read is a failure (S_FALSE).
HRESULT read_exact(InFile* f, uint64_t pos, void* data, size_t size);

// The preamble of a coded block or chunk: 4 bytes plain, 16 bytes encrypted.
struct Preamble {
  uint32_t packed = 0;
  uint32_t decrypted = 0;
  uint8_t iv[8] = {};
};
inline size_t preamble_size(uint16_t flags) { return (flags & kCoderEncrypted) ? 16 : 4; }
void parse_preamble(const uint8_t* p, uint16_t flags, Preamble* out);
void store_preamble(uint8_t* p, uint16_t flags, const Preamble& in);

// One LZMA decoder kept across chunks (its dictionary, at most 1 MiB, is allocated once per size).
class LzmaDecoder {
 public:
  LzmaDecoder();
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;
  // Decodes by steps: Begin, then Next for the following n bytes until the chunk is out.
  // S_OK when n bytes came out; S_FALSE for damaged data.
  HRESULT Begin(const uint8_t* in, size_t inSize, size_t outSize);
  HRESULT Next(uint8_t* out, size_t n);
  // Room for a decrypted chunk, reused by the chunks this decoder decodes.
  std::vector<uint8_t>& scratch() { return scratch_; }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  uint32_t dict_ = LZMA_DICT_SIZE_MIN;  // the largest chunk's so far
  std::vector<uint8_t> scratch_;
};

class LzmaEncoder {
 public:
  LzmaEncoder(int level, int niceLen, uint32_t dict);
  ~LzmaEncoder();
  LzmaEncoder(const LzmaEncoder&) = delete;
  LzmaEncoder& operator=(const LzmaEncoder&) = delete;
  HRESULT Encode(const uint8_t* in, size_t size, std::vector<uint8_t>* out);

 private:
  lzma_options_lzma opt_{};
  uint32_t dict_ = 0;  // the largest dictionary; a smaller input gets one its size
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Decodes one chunk or coded block: decrypt (flags bit 0) then LZMA or Copy (bit 1).
// S_FALSE for damaged data or a wrong key; E_FAIL for an encrypted block without key.
HRESULT decode_unit(LzmaDecoder* lzma, const uint8_t* packed, const Preamble& pre, uint16_t flags,
                   const AesKey* key, uint8_t* out, size_t outSize);
// decode_unit by steps, for a reader that may need only the first bytes of a chunk.
class UnitSteps {
 public:
  // The same results as decode_unit; S_OK when decoding can begin.
  HRESULT Begin(LzmaDecoder* lzma, const uint8_t* packed, const Preamble& pre, uint16_t flags, const AesKey* key,
                size_t outSize);
  // The next n bytes of the chunk.
  HRESULT Next(uint8_t* out, size_t n);

 private:
  LzmaDecoder* lzma_ = nullptr;
  const uint8_t* stored_ = nullptr;  // a stored chunk's bytes still to give
  size_t left_ = 0;
};
// Encodes one chunk or coded block; fills pre (with a fresh IV when encrypting).
HRESULT encode_unit(LzmaEncoder* lzma, const uint8_t* in, size_t size, uint16_t flags, const AesKey* key,
                   std::vector<uint8_t>* packed, Preamble* pre);

// AES-256-CBC over whole blocks with the 8-byte IV padded with zeros.
bool aes_cbc(bool encrypt, const AesKey& key, const uint8_t iv8[8], const uint8_t* in, size_t size, uint8_t* out);
bool random_bytes(uint8_t* out, size_t size);

// Whether size bytes can come out of packed bytes: guards allocations against damaged sizes.
bool plausible(uint16_t flags, uint64_t packed, uint64_t size);

// Reads and decodes a coded block at pos of file to size bytes; S_FALSE when damaged.
HRESULT read_coded_block(InFile* file, uint64_t pos, uint16_t flags, const AesKey* key, uint32_t size,
                       std::vector<uint8_t>* out);

// One opened archive file (a single archive or one part of a volume set).
struct Part {
  std::unique_ptr<InFile> file;
  uint64_t begin = 0;  // archive start in the file
  uint64_t fileSize = 0;
  uint8_t version = 0;
  uint16_t volume = 0;
  uint32_t setId = 0;     // volume parts: the set's mark (0: written without one)
  uint16_t setParts = 0;  // volume parts: the set's part count (0: not recorded)
  bool empty = false;
  bool noDatabase = false;
  uint64_t dbPos = 0;
  uint32_t dbSize = 0, dbCheck = 0;
  uint16_t coding = 0;
  uint64_t extraPos = 0;
  uint32_t extraSize = 0, extraCheck = 0;
  bool hasExtra() const { return version >= 4 && extraPos != kAllOnes && extraCheck != 0xFFFFFFFF; }
};

// Finds the archive start and applies the start-header checks in their order.
HRESULT open_part(std::unique_ptr<InFile> file, Part* p);

}  // namespace quz::detail
