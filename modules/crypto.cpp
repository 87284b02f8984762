/*
 * Wraps libcrypto and zlib behind BOOL-returning calls. CAesKey holds one EVP cipher context set
 * up for ECB with padding off, so every update transforms whole 16-byte blocks on their own. Set
 * or CopyFrom must succeed before any block call, and the direction chosen then decides whether
 * EncryptBlock or DecryptBlock works. CSha512 needs Start before Add and Finish. The free
 * functions check sizes against INT_MAX before the int-taking OpenSSL calls.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <climits>

namespace NQVModule {

// ---- AES ------------------------------------------------------------------------

CAesKey::~CAesKey() { Clear(); }

void CAesKey::Clear() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);  // cleans the key schedule
  ctx_ = nullptr;
}

BOOL CAesKey::Set(const BYTE* key, ULONG bytes, bool encrypt) {
  // Clearing first means a failed Set leaves the key unset, not holding the previous schedule.
  Clear();
  if (!key) return FALSE;
  // Any byte count other than 16 or 24 selects AES-256; SetDecryptKey maps lengths before calling,
  // and SetEncryptKey256 passes 32.
  const EVP_CIPHER* cipher = bytes == 16 ? EVP_aes_128_ecb() : bytes == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return FALSE;
  // Padding off keeps decryption from holding back a final block, which ProcessBlocks'
  // output-count check relies on.
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return FALSE;
  }
  ctx_ = ctx;
  encrypt_ = encrypt;
  return TRUE;
}

BOOL CAesKey::CopyFrom(const CAesKey& other) {
  Clear();
  // Copying an unset key succeeds and leaves this one unset too.
  if (!other.ctx_) return TRUE;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return FALSE;
  if (EVP_CIPHER_CTX_copy(ctx, other.ctx_) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return FALSE;
  }
  ctx_ = ctx;
  encrypt_ = other.encrypt_;
  return TRUE;
}

BOOL CAesKey::SetEncryptKey256(const BYTE* key) { return Set(key, 32, true); }

BOOL CAesKey::SetDecryptKey(const BYTE* key, ULONG length) {
  switch (length) {
    // Bytes or bits map to the same size, e.g. 128 becomes Set(key, 16, false).
    case 16: case 128: return Set(key, 16, false);
    case 24: case 192: return Set(key, 24, false);
    case 32: case 256: return Set(key, 32, false);
    default: Clear(); return FALSE;
  }
}

BOOL CAesKey::ProcessBlocks(const BYTE* in, BYTE* out, ULONG bytes) const {
  // EVP_CipherUpdate takes an int length, hence the INT_MAX bound; 32 bytes is two blocks.
  if (!ctx_ || bytes % 16 != 0 || bytes > INT_MAX) return FALSE;
  if (bytes == 0) return TRUE;
  int n = 0;
  return EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(bytes)) == 1 && n == static_cast<int>(bytes);
}

// A key set for the other direction makes these return FALSE without touching out.
BOOL CAesKey::EncryptBlock(const BYTE* in, BYTE* out) const { return encrypt_ && ProcessBlocks(in, out, 16); }
BOOL CAesKey::DecryptBlock(const BYTE* in, BYTE* out) const { return !encrypt_ && ProcessBlocks(in, out, 16); }

// ---- SHA-512 and HMAC -----------------------------------------------------------------

CSha512::~CSha512() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

BOOL CSha512::Start() {
  // The context is made once and kept, so calling Start again begins a fresh digest.
  if (!ctx_ && !(ctx_ = EVP_MD_CTX_new())) return FALSE;
  return EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) == 1;
}

BOOL CSha512::Add(const void* data, size_t bytes) {
  return ctx_ && EVP_DigestUpdate(ctx_, data, bytes) == 1;
}

BOOL CSha512::Finish(BYTE* digest) {
  unsigned n = 0;
  return ctx_ && EVP_DigestFinal_ex(ctx_, digest, &n) == 1 && n == kDigestSize;
}

BOOL Sha512(const void* data, size_t bytes, BYTE* digest) {
  CSha512 sha;
  return sha.Start() && sha.Add(data, bytes) && sha.Finish(digest);
}

BOOL HmacSha512(const void* key, size_t keyBytes, const void* data, size_t bytes, BYTE* mac) {
  if (keyBytes > INT_MAX) return FALSE;
  unsigned n = 0;
  return HMAC(EVP_sha512(), key, static_cast<int>(keyBytes), static_cast<const unsigned char*>(data), bytes, mac,
              &n) != nullptr &&
         n == CSha512::kDigestSize;
}

BOOL Pbkdf2HmacSha512(const void* password, size_t passwordBytes, const BYTE* salt, size_t saltBytes,
                      ULONG iterations, BYTE* out, size_t outBytes) {
  // Zero iterations and sizes beyond int range are refused before the int-taking call.
  if (passwordBytes > INT_MAX || saltBytes > INT_MAX || outBytes > INT_MAX || iterations == 0 ||
      iterations > INT_MAX)
    return FALSE;
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(passwordBytes), salt,
                           static_cast<int>(saltBytes), static_cast<int>(iterations), EVP_sha512(),
                           static_cast<int>(outBytes), out) == 1;
}

ULONG Crc32(const void* data, ULONG length) {
  // Seeding with 0 starts a new CRC each call; results are not chained.
  return static_cast<ULONG>(crc32(0L, static_cast<const Bytef*>(data), length));
}

void SecureZero(void* data, size_t bytes) { OPENSSL_cleanse(data, bytes); }

}  // namespace NQVModule
