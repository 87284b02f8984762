// Coders of Quz chunks and coded blocks: LZMA (liblzma's raw LZMA1), Copy and the 7z AES-256
// coder on OpenSSL's primitives; CRC-32; the file-descriptor file.
//
// QUZ_LOWLEVEL_CRYPTO (the static self-extractor's build): libcrypto's low-level AES and
// SHA-256 calls and the kernel's random source, because linking EVP statically adds 4 MB.
#ifdef QUZ_LOWLEVEL_CRYPTO
#include <openssl/aes.h>
#include <openssl/sha.h>
#include <sys/random.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "quzprivate.h"

namespace quz {

using namespace detail;

namespace {

// Goes from errno to the Win32 error code, then to an HRESULT, so file errors reach callers in the
// same form as the rest of the library's results.
HRESULT hr_from_errno(int err) { return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(err)); }

}  // namespace

// ---- FdFile --------------------------------------------------------------------------------------

FdFile::~FdFile() {
  // The descriptor is closed only when own_ is set and the descriptor is valid (non-negative).
  if (own_ && fd_ >= 0) ::close(fd_);
}

HRESULT FdFile::Open(const std::string& path, bool write, std::unique_ptr<FdFile>* out) {
  // O_CLOEXEC keeps the descriptor out of any program started later with exec.
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return hr_from_errno(errno);
  *out = std::make_unique<FdFile>(fd, true);
  return S_OK;
}

HRESULT FdFile::Create(const std::string& path, std::unique_ptr<FdFile>* out) {
  // O_TRUNC empties an existing file; the 0666 mode is narrowed by the process umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return hr_from_errno(errno);
  *out = std::make_unique<FdFile>(fd, true);
  return S_OK;
}

// Reads until size bytes are in, end of file or an error. A short read still returns S_OK with got
// below size, so callers such as read_exact must compare got with size.
HRESULT FdFile::ReadAt(uint64_t pos, void* data, size_t size, size_t* got) {
  size_t done = 0;
  while (done < size) {
    // off_t is signed, so a position past INT64_MAX cannot be given to pread; the read stops there
    // as if at end of file.
    if (pos + done > static_cast<uint64_t>(INT64_MAX)) break;
    ssize_t n = ::pread(fd_, static_cast<uint8_t*>(data) + done, size - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      // A read cut short by a signal is retried; for any other error got still reports the bytes
      // already read.
      if (errno == EINTR) continue;
      *got = done;
      return hr_from_errno(errno);
    }
    // pread returns 0 at end of file, which ends the loop with a short count rather than an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return S_OK;
}

HRESULT FdFile::GetSize(uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return hr_from_errno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

HRESULT FdFile::WriteAt(uint64_t pos, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pwrite may write fewer bytes than asked; the loop goes on from where the last call stopped.
    ssize_t n = ::pwrite(fd_, static_cast<const uint8_t*>(data) + done, size - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return hr_from_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT FdFile::SetSize(uint64_t size) {
  // ftruncate both shortens and lengthens the file.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return hr_from_errno(errno);
  return S_OK;
}

// ---- Keys ------------------------------------------------------------------------------------

AesKey DeriveKey(const std::u16string& password) {
  // Each round hashes the UTF-16LE password followed by the 64-bit round counter.
  std::vector<uint8_t> buf(password.size() * 2 + 8);
  for (size_t i = 0; i < password.size(); ++i) put16(&buf[i * 2], static_cast<uint16_t>(password[i]));
  // The last 8 bytes of buf hold the round counter, which each round overwrites.
  uint8_t* counter = buf.data() + password.size() * 2;
  AesKey key{};
#ifdef QUZ_LOWLEVEL_CRYPTO
  SHA256_CTX sha;
  SHA256_Init(&sha);
  // 2^19 = 524288 rounds all feed one SHA-256 context, so the key is a single digest over every
  // round's password-plus-counter block in turn.
  for (uint64_t round = 0; round < (uint64_t{1} << 19); ++round) {
    put64(counter, round);
    SHA256_Update(&sha, buf.data(), buf.size());
  }
  SHA256_Final(key.bytes, &sha);
  // The hash state depends on the password, so it is wiped.
  OPENSSL_cleanse(&sha, sizeof sha);
#else
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    for (uint64_t round = 0; round < (uint64_t{1} << 19); ++round) {
      put64(counter, round);
      EVP_DigestUpdate(ctx, buf.data(), buf.size());
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, key.bytes, &len);
  }
  EVP_MD_CTX_free(ctx);
#endif
  // buf holds the password, so it is wiped before the vector frees it.
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

namespace detail {

// Passing an earlier result as crc continues the checksum, so data can be checksummed in pieces.
uint32_t crc32(const void* data, size_t size, uint32_t crc) {
  return lzma_crc32(static_cast<const uint8_t*>(data), size, crc);
}

// S_FALSE means the file ended before size bytes were read, which callers treat as damage rather
// than as an I/O error.
HRESULT read_exact(InFile* f, uint64_t pos, void* data, size_t size) {
  size_t got = 0;
  HRESULT hr = f->ReadAt(pos, data, size, &got);
  if (FAILED(hr)) return hr;
  return got == size ? S_OK : S_FALSE;
}

// Reads the packed size at offset 0; an encrypted unit also has the decrypted size at 4 and an
// 8-byte IV at 8, 16 bytes in all.
void parse_preamble(const uint8_t* p, uint16_t flags, Preamble* out) {
  out->packed = get32(p);
  if (flags & kCoderEncrypted) {
    out->decrypted = get32(p + 4);
    std::memcpy(out->iv, p + 8, 8);
  } else {
    // Without encryption the stream is the packed bytes themselves, so both sizes agree and the IV
    // is zeroed.
    out->decrypted = out->packed;
    std::memset(out->iv, 0, 8);
  }
}

void store_preamble(uint8_t* p, uint16_t flags, const Preamble& in) {
  put32(p, in.packed);
  // An unencrypted preamble is the packed size alone; nothing more is written.
  if (flags & kCoderEncrypted) {
    put32(p + 4, in.decrypted);
    std::memcpy(p + 8, in.iv, 8);
  }
}

// Unpadded CBC over whole 16-byte blocks. The 8-byte IV fills the first half of the 16-byte AES IV
// and the rest stays zero.
bool aes_cbc(bool encrypt, const AesKey& key, const uint8_t iv8[8], const uint8_t* in, size_t size, uint8_t* out) {
  // A partial block has no meaning without padding, and EVP takes the length as an int.
  if (size % 16 != 0 || size > INT32_MAX) return false;
  uint8_t iv[16] = {};
  std::memcpy(iv, iv8, 8);
#ifdef QUZ_LOWLEVEL_CRYPTO
  AES_KEY k;
  if ((encrypt ? AES_set_encrypt_key(key.bytes, 256, &k) : AES_set_decrypt_key(key.bytes, 256, &k)) != 0) return false;
  // AES_cbc_encrypt advances the IV in place; it works on the local copy, so the caller's iv8 is
  // unchanged.
  if (size) AES_cbc_encrypt(in, out, size, &k, iv, encrypt ? AES_ENCRYPT : AES_DECRYPT);
  // The expanded key schedule is derived from the key, so it is wiped.
  OPENSSL_cleanse(&k, sizeof k);
  return true;
#else
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.bytes, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int len = 0, tail = 0;
  if (ok && size > 0) ok = EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1;
  // Final must yield nothing more: len plus tail has to equal size exactly.
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + len, &tail) == 1 && static_cast<size_t>(len + tail) == size;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
#endif
}

#ifdef QUZ_LOWLEVEL_CRYPTO
// getrandom may return fewer bytes than asked; an interrupted call is retried, and an error or a
// zero count gives false.
bool random_bytes(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
#else
bool random_bytes(uint8_t* out, size_t size) { return RAND_bytes(out, static_cast<int>(size)) == 1; }
#endif

// Counts the CPUs this process may run on, so a process pinned to 2 of 16 cores gets 2. It falls
// back to the hardware count, and never returns below 1.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

// ---- LZMA ------------------------------------------------------------------------------------

LzmaDecoder::LzmaDecoder() = default;
LzmaDecoder::~LzmaDecoder() { lzma_end(&strm_); }

HRESULT LzmaDecoder::Begin(const uint8_t* in, size_t inSize, size_t outSize) {
  // Fixed properties 5D 00 00 10 00: lc 3, lp 0, pb 2, 1 MiB dictionary. No match reaches back
  // past the start of the output, so a chunk smaller than that decodes alike with a dictionary of
  // its size: a small archive's blocks need no megabyte each. The dictionary only grows, so the
  // decoder keeps one allocation across the chunks of a large archive.
  while (dict_ < outSize && dict_ < kLzmaDict) dict_ <<= 1;
  // Example: from a dict_ of 4096 and an outSize of 100000, the loop doubles to 131072; no outSize
  // pushes it past kLzmaDict.
  lzma_options_lzma opt{};
  opt.dict_size = dict_;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Raw LZMA1 has no header, so lc, lp and pb must match the encoder's settings exactly.
  lzma_ret ret = lzma_raw_decoder(&strm_, filters);
  if (ret == LZMA_MEM_ERROR) return E_OUTOFMEMORY;
  if (ret != LZMA_OK) return E_FAIL;
  strm_.next_in = in;
  strm_.avail_in = inSize;
  return S_OK;
}

// May be called repeatedly to fill a chunk piece by piece; the input stays as Begin set it.
HRESULT LzmaDecoder::Next(uint8_t* out, size_t n) {
  strm_.next_out = out;
  strm_.avail_out = n;
  // Chunks may or may not end with an end marker; the output size decides.
  lzma_ret ret = LZMA_OK;
  while (strm_.avail_out > 0) {
    size_t inBefore = strm_.avail_in, outBefore = strm_.avail_out;
    ret = lzma_code(&strm_, LZMA_RUN);
    if (ret == LZMA_MEM_ERROR) return E_OUTOFMEMORY;
    // LZMA_STREAM_END (an end marker) or an error stops decoding; whether the output filled then
    // decides the result.
    if (ret != LZMA_OK) break;
    // Neither side moved: the input is used up, and looping on would never end.
    if (strm_.avail_in == inBefore && strm_.avail_out == outBefore) break;
  }
  // S_FALSE: the output fell short, so the data is cut off or damaged.
  return strm_.avail_out == 0 ? S_OK : S_FALSE;
}

LzmaEncoder::LzmaEncoder(int level, int niceLen, uint32_t dict) {
  // The preset level is clamped to 1..9: 0 becomes 1 and 12 becomes 9.
  lzma_lzma_preset(&opt_, static_cast<uint32_t>(level < 1 ? 1 : level > 9 ? 9 : level));
  dict_ = std::max<uint32_t>(dict, LZMA_DICT_SIZE_MIN);
  opt_.lc = 3;
  opt_.lp = 0;
  opt_.pb = 2;
  // nice_len keeps the preset's value unless the request lies in 5..273.
  if (niceLen >= 5 && niceLen <= 273) opt_.nice_len = static_cast<uint32_t>(niceLen);
}

LzmaEncoder::~LzmaEncoder() { lzma_end(&strm_); }

HRESULT LzmaEncoder::Encode(const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
  // The encoder clears match tables in proportion to its dictionary at every start, and a
  // dictionary larger than the input finds nothing more: a comment or a small file's chunk would
  // clear megabytes for a few bytes. The reader's 1 MiB dictionary decodes any smaller one.
  uint32_t dict = LZMA_DICT_SIZE_MIN;
  while (dict < size && dict < dict_) dict <<= 1;
  // Example: 10000 input bytes with dict_ at 1 MiB give 4096, 8192, then 16384 as the dictionary.
  opt_.dict_size = std::min(dict, dict_);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt_}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret = lzma_raw_encoder(&strm_, filters);
  if (ret == LZMA_MEM_ERROR) return E_OUTOFMEMORY;
  if (ret != LZMA_OK) return E_FAIL;
  // Room for incompressible input plus overhead; when even that fills, the buffer doubles below.
  out->resize(size + size / 16 + 256);
  strm_.next_in = in;
  strm_.avail_in = size;
  strm_.next_out = out->data();
  strm_.avail_out = out->size();
  for (;;) {
    ret = lzma_code(&strm_, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR) return E_OUTOFMEMORY;
    // LZMA_BUF_ERROR means the output is full; that case is handled by growing the buffer.
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return E_FAIL;
    if (strm_.avail_out == 0) {
      size_t used = out->size();
      out->resize(used * 2);
      // resize may move the data, so next_out is set again, at the old end.
      strm_.next_out = out->data() + used;
      strm_.avail_out = out->size() - used;
    }
  }
  // total_out counts every byte written since lzma_raw_encoder, which trims the spare room.
  out->resize(strm_.total_out);
  return S_OK;
}

// ---- Chunks and coded blocks -----------------------------------------------------------------

HRESULT decode_unit(LzmaDecoder* lzma, const uint8_t* packed, const Preamble& pre, uint16_t flags,
                   const AesKey* key, uint8_t* out, size_t outSize) {
  UnitSteps steps;
  HRESULT hr = steps.Begin(lzma, packed, pre, flags, key, outSize);
  // Decodes the whole unit in one Next; a Begin result other than S_OK is returned unchanged.
  return hr == S_OK ? steps.Next(out, outSize) : hr;
}

HRESULT UnitSteps::Begin(LzmaDecoder* lzma, const uint8_t* packed, const Preamble& pre, uint16_t flags,
                         const AesKey* key, size_t outSize) {
  lzma_ = nullptr;
  stored_ = nullptr;
  left_ = outSize;
  const uint8_t* stream = packed;
  size_t streamSize = pre.packed;
  if (flags & kCoderEncrypted) {
    if (!key) return E_FAIL;
    // CBC data must be whole blocks, and the decrypted length, padding excluded, cannot exceed it.
    if (pre.packed % 16 != 0 || pre.decrypted > pre.packed) return S_FALSE;
    // The plaintext lives in the decoder's scratch, and LZMA or stored_ reads from it in Next, so
    // the decoder must not start another unit until Next is done.
    std::vector<uint8_t>& plain = lzma->scratch();  // kept across chunks
    plain.resize(pre.packed);
    if (!aes_cbc(false, *key, pre.iv, packed, pre.packed, plain.data())) return S_FALSE;
    stream = plain.data();
    streamSize = pre.decrypted;
  }
  if (flags & kCoderStored) {
    // A stored unit shorter than its output is damaged.
    if (streamSize < outSize) return S_FALSE;
    stored_ = stream;
    return S_OK;
  }
  lzma_ = lzma;
  return lzma->Begin(stream, streamSize, outSize);
}

HRESULT UnitSteps::Next(uint8_t* out, size_t n) {
  // Asking for more than is left of outSize is the caller's error, not damage.
  if (n > left_) return E_INVALIDARG;
  left_ -= n;
  if (!lzma_) {
    if (n) std::memcpy(out, stored_, n);
    stored_ += n;
    return S_OK;
  }
  return lzma_->Next(out, n);
}

HRESULT encode_unit(LzmaEncoder* lzma, const uint8_t* in, size_t size, uint16_t flags, const AesKey* key,
                   std::vector<uint8_t>* packed, Preamble* pre) {
  if (flags & kCoderStored) {
    packed->assign(in, in + size);
  } else {
    HRESULT hr = lzma->Encode(in, size, packed);
    if (FAILED(hr)) return hr;
  }
  // Leaves room for up to 15 padding bytes, so the padded size still fits 32 bits.
  if (packed->size() > UINT32_MAX - 16) return E_FAIL;
  pre->decrypted = static_cast<uint32_t>(packed->size());
  pre->packed = pre->decrypted;
  std::memset(pre->iv, 0, 8);
  if (flags & kCoderEncrypted) {
    if (!key || !random_bytes(pre->iv, 8)) return E_FAIL;
    // Example: 100 packed bytes pad with zeros to 112; decrypted still records 100.
    size_t padded = (packed->size() + 15) / 16 * 16;
    packed->resize(padded, 0);
    if (!aes_cbc(true, *key, pre->iv, packed->data(), padded, packed->data())) return E_FAIL;
    pre->packed = static_cast<uint32_t>(padded);
  }
  return S_OK;
}

bool plausible(uint16_t flags, uint64_t packed, uint64_t size) {
  // Stored units are at least as long as their contents; LZMA reaches about 7,000 to 1 at best.
  if (flags & kCoderStored) return size <= packed;
  // Example: 10 packed bytes allow at most 10 * 16384 + 65536 = 229376 output bytes.
  return size <= packed * 16384 + 65536;
}

HRESULT read_coded_block(InFile* file, uint64_t pos, uint16_t flags, const AesKey* key, uint32_t size,
                       std::vector<uint8_t>* out) {
  uint8_t head[16];
  size_t headSize = preamble_size(flags);
  // Guards the position sum against wrapping.
  if (pos > UINT64_MAX - headSize) return S_FALSE;
  HRESULT hr = read_exact(file, pos, head, headSize);
  if (hr != S_OK) return hr;
  Preamble pre;
  parse_preamble(head, flags, &pre);
  uint64_t fileSize = 0;
  hr = file->GetSize(&fileSize);
  if (FAILED(hr)) return hr;
  // The packed size must fit in the file before anything is allocated for it.
  if (pre.packed > fileSize || pos + headSize > fileSize - pre.packed) return S_FALSE;
  std::vector<uint8_t> packed(pre.packed);
  hr = read_exact(file, pos + headSize, packed.data(), packed.size());
  if (hr != S_OK) return hr;
  // Checked before out is resized, so a tiny damaged block cannot demand a huge buffer.
  if (!plausible(flags, pre.packed, size)) return S_FALSE;
  out->resize(size);
  // A fresh decoder per block, so this call shares no state with any other decoder.
  LzmaDecoder lzma;
  return decode_unit(&lzma, packed.data(), pre, flags, key, out->data(), size);
}

}  // namespace detail
}  // namespace quz
