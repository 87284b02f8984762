/*
 * Turns a password into AES-256 key schedules and encrypts data with XTS-AES in 512-byte data
 * units. A password becomes 64 bytes through PBKDF2-HMAC-SHA-512 over its ANSI code page bytes,
 * and LoadMasterKey splits those or a random master key into a data key and a tweak key held in a
 * QvtCipher. xts() is the single engine behind XtsEncrypt and XtsDecrypt. QvtMakeKeyBlock must run
 * before QvtWrapHeader, because wrapping derives its key from the salt that QvtMakeKeyBlock
 * stores. QvtUnwrapHeader checks the key block before it changes the header.
 */
#include "qvtcipher.h"

#include "qvtrandom.h"

#include <qverror.h>
#include <win/codepage.h>
#include <win/error.h>

#include <bit>
#include <cstring>
#include <string>

namespace NQVModule {

namespace {

constexpr ULONG kUnit = 512;
constexpr ULONG kIterations = 1000;

// The top byte is widened before its 24-bit shift, so a value of 0x80 or more cannot overflow a
// signed int.
ULONG get_u32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void put_u32(BYTE* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Processes up to kBatchUnits data units per pass: their tweaks in one AES call, their data in
// another, so that long runs cost two cipher calls per 8 KiB instead of two per sector.
constexpr ULONG kBatchUnits = 16;
// Tweaks and data are handled as little-endian 64-bit words.
static_assert(std::endian::native == std::endian::little);

// Works in 8-byte steps, so bytes must be a multiple of 8; callers pass whole 16-byte blocks, and
// memcpy keeps unaligned pointers valid.
void xor_into(BYTE* dst, const BYTE* a, const BYTE* b, ULONG bytes) {
  for (ULONG i = 0; i < bytes; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    x ^= y;
    memcpy(dst + i, &x, 8);
  }
}

// A unit's tweak is its number encrypted with the tweak key, then multiplied by x for each further
// block. Each block is XORed with its tweak, run through the data key and XORed again. A length
// under 16 succeeds unchanged, even before the null checks.
BOOL xts(const QvtCipher* c, BYTE* data, ULONG length, ULONGLONG unit, bool encrypt) {
  if (length < 16) return TRUE;
  if (!c || !data) return FALSE;
  const CAesKey& cipher = encrypt ? c->dataEncrypt : c->dataDecrypt;
  ULONG blocks = length / 16;
  alignas(16) BYTE starts[kBatchUnits * 16];
  alignas(16) BYTE tweaks[kBatchUnits * kUnit];
  alignas(16) BYTE work[kBatchUnits * kUnit];
  while (blocks > 0) {
    ULONG bytes = std::min(blocks * 16, kBatchUnits * kUnit);
    // Example: length 1040 gives 65 blocks and 1040 bytes, so units is 3, and the third unit gets
    // a single block (n = 16 / 16).
    ULONG units = (bytes + kUnit - 1) / kUnit;
    memset(starts, 0, units * 16);
    for (ULONG u = 0; u < units; ++u)
      for (int i = 0; i < 8; ++i) starts[16 * u + i] = static_cast<BYTE>((unit + u) >> (8 * i));
    // All start blocks of the pass are encrypted with the tweak key in one call, in place.
    if (!c->tweakEncrypt.ProcessBlocks(starts, starts, units * 16)) return FALSE;
    for (ULONG u = 0; u < units; ++u) {
      // The tweak as a little-endian 128-bit number, multiplied by x once per block.
      uint64_t lo, hi;
      memcpy(&lo, starts + 16 * u, 8);
      memcpy(&hi, starts + 16 * u + 8, 8);
      ULONG n = std::min(kUnit, bytes - u * kUnit) / 16;
      BYTE* out = tweaks + u * kUnit;
      for (ULONG i = 0; i < n; ++i, out += 16) {
        memcpy(out, &lo, 8);
        memcpy(out + 8, &hi, 8);
        uint64_t carry = hi >> 63;
        hi = hi << 1 | lo >> 63;
        // The bit shifted out of the top folds back into the low byte as 0x87, the reduction used
        // by XTS.
        lo = lo << 1 ^ (carry * 0x87);
      }
    }
    // The data key sees up to 16 units in a single call; data itself is overwritten only by the
    // second XOR.
    xor_into(work, data, tweaks, bytes);
    if (!cipher.ProcessBlocks(work, work, bytes)) return FALSE;
    xor_into(data, work, tweaks, bytes);
    data += bytes;
    blocks -= bytes / 16;
    unit += units;
  }
  SecureZero(work, sizeof work);
  return TRUE;
}

// The password as ANSI code page bytes, refusing characters the page does not have.
int password_to_ansi(const WCHAR* password, ULONG chars, char* out, int outSize) {
  std::u16string text(password, chars);
  // The added NUL is counted in the converted length n, which is why DerivePasswordBytes hashes n
  // - 1 bytes.
  text.push_back(u'\0');
  UINT page = GetACP();
  int n;
  // Under a UTF-8 ANSI page an unpaired surrogate fails the conversion. Other pages report missing
  // characters through usedDefault, and WC_NO_BEST_FIT_CHARS stops a lookalike from being
  // substituted silently.
  if (page == CP_UTF8) {
    n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out, outSize,
                            nullptr, nullptr);
  } else {
    BOOL usedDefault = FALSE;
    n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), out, outSize,
                            nullptr, &usedDefault);
    if (n > 0 && usedDefault) {
      SecureZero(out, outSize);
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      n = 0;
    }
  }
  SecureZero(text.data(), text.size() * sizeof(WCHAR));
  return n;
}

}  // namespace

BOOL DerivePasswordBytes(const WCHAR* password, ULONG passwordChars, const BYTE* salt, BYTE* key) {
  if (!password || !salt || !key || passwordChars < 1 || passwordChars > kQvtMaxPasswordChars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char ansi[256] = {};
  int n = password_to_ansi(password, passwordChars, ansi, sizeof ansi);
  if (n <= 0) return FALSE;
  BOOL ok = Pbkdf2HmacSha512(ansi, static_cast<size_t>(n - 1), salt, kQvtSaltSize, kIterations, key, 64);
  SecureZero(ansi, sizeof ansi);
  return ok;
}

BOOL DerivePasswordKey(QvtCipher* context, const WCHAR* password, ULONG passwordChars, const BYTE* salt) {
  if (!context) return FALSE;
  BYTE key[64];
  BOOL ok = DerivePasswordBytes(password, passwordChars, salt, key) && LoadMasterKey(context, key);
  SecureZero(key, sizeof key);
  return ok;
}

// Bytes 0..31 form the data key in both directions, and bytes 32..63 form the tweak key. The
// buffer is wiped whether or not the schedules were built.
BOOL LoadMasterKey(QvtCipher* context, BYTE* key) {
  if (!context || !key) return FALSE;
  BOOL ok = context->dataDecrypt.SetDecryptKey(key, 32) && context->dataEncrypt.SetEncryptKey256(key) &&
            context->tweakEncrypt.SetEncryptKey256(key + 32);
  SecureZero(key, kQvtMasterKeySize);
  return ok;
}

BOOL XtsEncrypt(const QvtCipher* context, BYTE* data, ULONG length, ULONGLONG firstUnit) {
  return xts(context, data, length, firstUnit, true);
}

BOOL XtsDecrypt(const QvtCipher* context, BYTE* data, ULONG length, ULONGLONG firstUnit) {
  return xts(context, data, length, firstUnit, false);
}

// Key block at header offset 96: check value, CRC-32 of the master key, 8 zero bytes, the master
// key at 16, and random filler from 80 on. The salt at 32..95 stays plain, since unwrapping needs
// it to derive the key.
BOOL QvtMakeKeyBlock(QvtRandomPool* pool, BYTE* header, BYTE* masterKeyCopy) {
  BYTE* block = header + kQvtKeyBlockOffset;
  BYTE* master = block + 16;
  if (!pool->GetBytes(header + kQvtSaltOffset, kQvtSaltSize)) return FALSE;
  pool->FastPoll();
  if (!pool->GetBytes(master, kQvtMasterKeySize)) return FALSE;
  pool->FastPoll();
  put_u32(block, kQvtCheckValue);
  put_u32(block + 4, Crc32(master, kQvtMasterKeySize));
  memset(block + 8, 0, 8);
  memcpy(masterKeyCopy, master, kQvtMasterKeySize);
  return pool->GetBytes(block + 80, kQvtKeyBlockSize - 80);
}

BOOL QvtWrapHeader(BYTE* header, const WCHAR* password, ULONG passwordChars) {
  QvtCipher key;
  if (!DerivePasswordKey(&key, password, passwordChars, header + kQvtSaltOffset)) return FALSE;
  // Both areas use unit 2^64-1 from its first tweak; the 416-byte key block fits in one unit.
  return XtsEncrypt(&key, header + 16, 16, kQvtHeaderUnit) &&
         XtsEncrypt(&key, header + kQvtKeyBlockOffset, kQvtKeyBlockSize, kQvtHeaderUnit);
}

HRESULT QvtUnwrapHeader(BYTE* header, const WCHAR* password, ULONG passwordChars) {
  QvtCipher key;
  if (!DerivePasswordKey(&key, password, passwordChars, header + kQvtSaltOffset)) return ERR_QVT_PASSWORD_ERROR;
  BYTE block[kQvtKeyBlockSize];
  // Decrypts a copy, so a wrong password leaves the header untouched; both the check value and the
  // CRC of the decrypted master key must match.
  memcpy(block, header + kQvtKeyBlockOffset, sizeof block);
  HRESULT hr = S_OK;
  if (!XtsDecrypt(&key, block, sizeof block, kQvtHeaderUnit) || get_u32(block) != kQvtCheckValue ||
      get_u32(block + 4) != Crc32(block + 16, kQvtMasterKeySize)) {
    hr = ERR_QVT_PASSWORD_ERROR;
  } else {
    BYTE fields[16];
    memcpy(fields, header + 16, 16);
    if (!XtsDecrypt(&key, fields, 16, kQvtHeaderUnit)) {
      hr = ERR_QVT_PASSWORD_ERROR;
    } else {
      memcpy(header + 16, fields, 16);
      memcpy(header + kQvtKeyBlockOffset, block, sizeof block);
    }
  }
  SecureZero(block, sizeof block);
  return hr;
}

}  // namespace NQVModule
