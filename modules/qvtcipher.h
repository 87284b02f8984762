// The encryption of QVT images: password key derivation, the key block in the header, XTS-AES-256
// sector encryption with 512-byte data units, and the header fields it covers.
//
// Data unit numbers: a virtual-disk sector uses its sector number; header bytes 16..31 and the
// key block each use 2^64-1 from their first 16-byte block; table sector k of T uses 2^64-1-T+k.
#pragma once

#include "crypto.h"

namespace NQVModule {

class QvtRandomPool;

// Three schedules: decryption and encryption of the data key, encryption of the tweak key.
struct QvtCipher {
  CAesKey dataDecrypt;
  CAesKey dataEncrypt;
  CAesKey tweakEncrypt;
  void Clear() {
    dataDecrypt.Clear();
    dataEncrypt.Clear();
    tweakEncrypt.Clear();
  }
  BOOL CopyFrom(const QvtCipher& other) {
    return dataDecrypt.CopyFrom(other.dataDecrypt) && dataEncrypt.CopyFrom(other.dataEncrypt) &&
           tweakEncrypt.CopyFrom(other.tweakEncrypt);
  }
};

inline constexpr ULONGLONG kQvtHeaderUnit = ~0ull;
inline constexpr ULONG kQvtMaxPasswordChars = 128;

// Key block layout (header offsets 96..511, 416 bytes) and the encrypted header fields.
inline constexpr ULONG kQvtSaltOffset = 32;
inline constexpr ULONG kQvtSaltSize = 64;
inline constexpr ULONG kQvtKeyBlockOffset = 96;
inline constexpr ULONG kQvtKeyBlockSize = 416;
inline constexpr ULONG kQvtMasterKeySize = 64;
inline constexpr ULONG kQvtCheckValue = 0x4B545651;

// Password (1..128 characters, NUL-terminated after passwordChars or not) -> PBKDF2-HMAC-SHA-512
// over its ANSI code page bytes, 1000 iterations, 64 bytes -> LoadMasterKey. A password with a
// character the code page cannot represent is refused (last error ERROR_NO_UNICODE_TRANSLATION)
// rather than collapsed to '?', which would let different passwords derive the same key.
BOOL DerivePasswordKey(QvtCipher* context, const WCHAR* password, ULONG passwordChars, const BYTE* salt);
// The 64 derived bytes themselves (the caller wipes them).
BOOL DerivePasswordBytes(const WCHAR* password, ULONG passwordChars, const BYTE* salt, BYTE* key);
// Builds the three schedules from 64 key bytes, then zeroes those bytes.
BOOL LoadMasterKey(QvtCipher* context, BYTE* key);
// In place; whole 16-byte blocks only (a shorter tail is left as it is).
BOOL XtsEncrypt(const QvtCipher* context, BYTE* data, ULONG length, ULONGLONG firstUnit);
BOOL XtsDecrypt(const QvtCipher* context, BYTE* data, ULONG length, ULONGLONG firstUnit);

// Fills the salt and the plain key block of a 512-byte header from the pool, keeping a copy of
// the master key (for the table).
BOOL QvtMakeKeyBlock(QvtRandomPool* pool, BYTE* header, BYTE* masterKeyCopy);
// Derives the password key from the header's salt and encrypts header bytes 16..31 and the key
// block in place. FALSE when the password is refused.
BOOL QvtWrapHeader(BYTE* header, const WCHAR* password, ULONG passwordChars);
// Checks the password against the key block and decrypts header bytes 16..31 and the key block
// in place; on failure the header is left as it was and the result is ERR_QVT_PASSWORD_ERROR.
HRESULT QvtUnwrapHeader(BYTE* header, const WCHAR* password, ULONG passwordChars);

}  // namespace NQVModule
