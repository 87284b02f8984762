// Cipher and digest facilities of the library (AES, SHA-512, HMAC-SHA-512, PBKDF2, CRC-32), over
// libcrypto and zlib. Used by the QVT encryption and by the ISZ reader.
#pragma once

#include <win/types.h>

using EVP_CIPHER_CTX = struct evp_cipher_ctx_st;
using EVP_MD_CTX = struct evp_md_ctx_st;

namespace NQVModule {

using namespace win;

// One AES key schedule, for encryption or for decryption. A schedule is used by one thread at a
// time; threads that work side by side each take a copy (CopyFrom).
class CAesKey {
 public:
  CAesKey() = default;
  ~CAesKey();
  CAesKey(const CAesKey&) = delete;
  CAesKey& operator=(const CAesKey&) = delete;

  // Encryption schedule of a 256-bit key.
  BOOL SetEncryptKey256(const BYTE* key);
  // Decryption schedule; the length in bytes (16, 24, 32) or in bits (128, 192, 256).
  BOOL SetDecryptKey(const BYTE* key, ULONG length);
  // One 16-byte block (in and out may be the same).
  BOOL EncryptBlock(const BYTE* in, BYTE* out) const;
  BOOL DecryptBlock(const BYTE* in, BYTE* out) const;
  // Whole 16-byte blocks in one call, each independently, in the schedule's direction.
  BOOL ProcessBlocks(const BYTE* in, BYTE* out, ULONG bytes) const;
  bool IsSet() const { return ctx_ != nullptr; }
  void Clear();
  // The same key and direction in a context of this object's own.
  BOOL CopyFrom(const CAesKey& other);

 private:
  BOOL Set(const BYTE* key, ULONG bytes, bool encrypt);
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = false;
};

// SHA-512 in steps.
class CSha512 {
 public:
  static constexpr ULONG kDigestSize = 64;
  CSha512() = default;
  ~CSha512();
  CSha512(const CSha512&) = delete;
  CSha512& operator=(const CSha512&) = delete;
  BOOL Start();
  BOOL Add(const void* data, size_t bytes);
  BOOL Finish(BYTE* digest);

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

BOOL Sha512(const void* data, size_t bytes, BYTE* digest);
BOOL HmacSha512(const void* key, size_t keyBytes, const void* data, size_t bytes, BYTE* mac);
BOOL Pbkdf2HmacSha512(const void* password, size_t passwordBytes, const BYTE* salt, size_t saltBytes,
                      ULONG iterations, BYTE* out, size_t outBytes);
// CRC-32 as zlib computes it (reflected 0xEDB88320, initial and final complement).
ULONG Crc32(const void* data, ULONG length);

// Overwrites memory in a way the compiler keeps.
void SecureZero(void* data, size_t bytes);

}  // namespace NQVModule
