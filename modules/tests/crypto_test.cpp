/*
 * Checks the module's cryptography against fixed expected answers and against a Python reference
 * script. It covers AES for each key length, SHA-512 whole and in pieces, HMAC, PBKDF2 and CRC-32,
 * XTS per 512-byte unit, the password-to-key derivation through the process code page, and the
 * random pool's mixing from a fixed entropy source. Results are turned into lowercase hex and
 * compared as text. The tests that call Reference need python3 and the helper script in the tests
 * folder. The UTF-8 code-page test needs a process of its own.
 */
#include "crypto.h"
#include "qvtcipher.h"
#include "qvtrandom.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <win/codepage.h>
#include <win/error.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace NQVModule;

namespace {

// Reads the string two characters at a time as base-16 bytes. A trailing odd character is dropped,
// since the loop needs i + 1 inside the string, so "0a1" gives the single byte 10. A pair that is
// not hex makes std::stoi throw.
std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes each byte as two lowercase digits, matching the case of the expected strings. The 3-byte
// buffer holds the two digits and snprintf's terminator.
std::string ToHex(const BYTE* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}
std::string ToHex(const std::vector<BYTE>& v) { return ToHex(v.data(), v.size()); }

// Runs the Python reference helper; one output line per element.
std::vector<std::string> Reference(const std::string& args) {
  // The arguments go into a shell command unquoted, so callers pass only hex, numbers and single
  // words.
  std::string cmd = "python3 " JX_MODULE_TESTS_DIR "/qvt_crypto_ref.py " + args;
  const std::string out = jxtest::CommandOutput(cmd);
  std::vector<std::string> lines;
  // Splits at each newline. Text after the last newline is not kept, and empty output gives an
  // empty list, which callers check before indexing.
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  return lines;
}

// ---- AES (FIPS-197 appendix C) -----------------------------------------------------------

TEST(Aes, KnownAnswers) {
  // Each key appears twice, its length given once in bytes and once in bits; SetDecryptKey must
  // accept both forms and give the same result.
  struct Row {
    const char* label;
    ULONG length;  // as given to SetDecryptKey
    const char* key;
    const char* cipher;
  } rows[] = {
      {"128 in bytes", 16, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"128 in bits", 128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"192 in bytes", 24, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"192 in bits", 192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"256 in bytes", 32, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
      {"256 in bits", 256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  // Every row must decrypt to this same plaintext block.
  const auto plain = FromHex("00112233445566778899aabbccddeeff");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto key = FromHex(r.key);
    CAesKey dec;
    ASSERT_TRUE(dec.SetDecryptKey(key.data(), r.length));
    auto block = FromHex(r.cipher);
    // Decrypts in place: the input and output pointers are the same buffer.
    ASSERT_TRUE(dec.DecryptBlock(block.data(), block.data()));
    EXPECT_EQ(block, plain);
    EXPECT_FALSE(dec.EncryptBlock(block.data(), block.data()));  // a decryption schedule only decrypts
    // SetEncryptKey256 takes only a 32-byte key, so only those rows also check encryption, which
    // must give back the row's ciphertext.
    if (key.size() == 32) {
      CAesKey enc;
      ASSERT_TRUE(enc.SetEncryptKey256(key.data()));
      std::vector<BYTE> out(16);
      ASSERT_TRUE(enc.EncryptBlock(plain.data(), out.data()));
      EXPECT_EQ(ToHex(out), r.cipher);
    }
  }
}

TEST(Aes, OtherKeyLengthsFail) {
  // A zeroed buffer large enough for the longest length tried. Only the length matters here, never
  // the key bytes.
  BYTE key[64] = {};
  // These lengths lie next to the accepted byte and bit counts (31, 33, 127, 129) or fit neither
  // form. Each must fail and leave the key unset.
  for (ULONG length : {0u, 8u, 20u, 31u, 33u, 64u, 127u, 129u, 255u, 512u}) {
    SCOPED_TRACE(length);
    CAesKey dec;
    EXPECT_FALSE(dec.SetDecryptKey(key, length));
    EXPECT_FALSE(dec.IsSet());
  }
}

// ---- SHA-512, HMAC-SHA-512, PBKDF2, CRC-32 -------------------------------------------------

TEST(Digest, Sha512KnownAnswers) {
  struct Row {
    const char* label;
    std::string message;
    const char* digest;
  } rows[] = {
      {"empty", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"two blocks",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    BYTE d[64];
    // The digest of the whole message in one call.
    ASSERT_TRUE(Sha512(r.message.data(), r.message.size(), d));
    EXPECT_EQ(ToHex(d, 64), r.digest);
    // The same in steps of 7 bytes.
    CSha512 sha;
    ASSERT_TRUE(sha.Start());
    // Adds the message 7 bytes at a time, the last piece holding whatever is left ("abc" is one
    // 3-byte piece). The empty message adds nothing at all and must still give the empty digest.
    for (size_t i = 0; i < r.message.size(); i += 7) sha.Add(r.message.data() + i, std::min<size_t>(7, r.message.size() - i));
    ASSERT_TRUE(sha.Finish(d));
    EXPECT_EQ(ToHex(d, 64), r.digest);
  }
}

TEST(Digest, HmacSha512Rfc4231) {
  struct Row {
    const char* label;
    std::string key, data;
    const char* mac;
  } rows[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    BYTE mac[64];
    // Keys and data are std::string, so the runs of repeated control bytes pass with their exact
    // sizes.
    ASSERT_TRUE(HmacSha512(r.key.data(), r.key.size(), r.data.data(), r.data.size(), mac));
    EXPECT_EQ(ToHex(mac, 64), r.mac);
  }
}

TEST(Digest, Pbkdf2HmacSha512) {
  struct Row {
    const char* label;
    std::string password, salt;
    ULONG iterations;
    const char* key;
  } rows[] = {
      {"1 iteration", "password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {"2 iterations", "password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
      {"4096 iterations", "password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    BYTE key[64];
    // The salt goes in as bytes and the password as characters. Asking for 64 bytes, one
    // HMAC-SHA-512 output, means only PBKDF2's first block is computed.
    ASSERT_TRUE(Pbkdf2HmacSha512(r.password.data(), r.password.size(), reinterpret_cast<const BYTE*>(r.salt.data()),
                                 r.salt.size(), r.iterations, key, sizeof key));
    EXPECT_EQ(ToHex(key, 64), r.key);
  }
}

TEST(Digest, Crc32AsZlib) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  // No input at all must give zero.
  EXPECT_EQ(Crc32("", 0), 0u);
  BYTE zeros[512] = {};
  // Only the first 32 of the 512 zeroed bytes are hashed.
  EXPECT_EQ(Crc32(zeros, 32), 0x190A55ADu);
}

// ---- XTS-AES-256 (IEEE Std 1619-2007 vector 10) --------------------------------------------

constexpr const char* kXtsKey =
    "2718281828459045235360287471352662497757247093699959574966967627"
    "3141592653589793238462643383279502884197169399375105820974944592";
// The expected ciphertext of one 512-byte unit of Counting bytes under kXtsKey as unit 0xFF. Both
// Xts tests below compare against it.
constexpr const char* kXtsVector10 =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc33"
    "45befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0c5cd4d5fff9dac89aeba122961d03a75"
    "7123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa754"
    "21c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
    "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f6160"
    "15e1327a02b140f1505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
    "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac6e333b93eb4aff04"
    "79da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
    "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70"
    "b9c6e693e148c151";

// Bytes 0, 1, 2 and upward, wrapping at 256, so a 512-byte buffer holds the sequence twice.
std::vector<BYTE> Counting(size_t n) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i);
  return v;
}

TEST(Xts, Ieee1619Vector10) {
  QvtCipher c;
  auto key = FromHex(kXtsKey);
  // Reads the 64 key bytes and, as the next check shows, zeroes the caller's copy. The key vector
  // therefore cannot be loaded a second time.
  ASSERT_TRUE(LoadMasterKey(&c, key.data()));
  EXPECT_EQ(key, std::vector<BYTE>(64, 0));  // the key bytes are wiped
  auto data = Counting(512);
  // Encrypts in place as unit 0xFF. Decrypting with the same unit must then restore the Counting
  // bytes.
  ASSERT_TRUE(XtsEncrypt(&c, data.data(), 512, 0xFF));
  EXPECT_EQ(ToHex(data), kXtsVector10);
  ASSERT_TRUE(XtsDecrypt(&c, data.data(), 512, 0xFF));
  EXPECT_EQ(data, Counting(512));
}

TEST(Xts, UnitsFollowOnePerSector) {
  QvtCipher c;
  auto key = FromHex(kXtsKey);
  ASSERT_TRUE(LoadMasterKey(&c, key.data()));
  // Two sectors in one call are the same as each sector with its own unit.
  auto both = Counting(1024);
  // One call over two sectors starting at unit 0xFE. The second sector must be encrypted as unit
  // 0xFF, matching both a lone encryption of it and the vector.
  ASSERT_TRUE(XtsEncrypt(&c, both.data(), 1024, 0xFE));
  auto second = Counting(1024);
  // Only the second half of this buffer is encrypted, on its own as unit 0xFF. The plain first
  // half is never compared.
  ASSERT_TRUE(XtsEncrypt(&c, second.data() + 512, 512, 0xFF));
  EXPECT_EQ(std::vector<BYTE>(both.begin() + 512, both.end()), std::vector<BYTE>(second.begin() + 512, second.end()));
  EXPECT_EQ(ToHex(std::vector<BYTE>(both.begin() + 512, both.end())), kXtsVector10);
  // The same plain data under another unit differs; the last unit number is usable.
  auto top = Counting(512);
  ASSERT_TRUE(XtsEncrypt(&c, top.data(), 512, kQvtHeaderUnit));
  // The same plain bytes under another unit must give a different ciphertext.
  EXPECT_NE(ToHex(top), kXtsVector10);
  ASSERT_TRUE(XtsDecrypt(&c, top.data(), 512, kQvtHeaderUnit));
  EXPECT_EQ(top, Counting(512));
}

TEST(Xts, ShortAndOddLengths) {
  QvtCipher c;
  auto key = FromHex(kXtsKey);
  ASSERT_TRUE(LoadMasterKey(&c, key.data()));
  // changed is how many leading bytes encryption alters: none below 16 bytes, otherwise whole
  // 16-byte blocks only. So 40 bytes change 32 and keep an 8-byte plain tail, and 416 bytes (26
  // blocks) change all.
  struct Row {
    const char* label;
    ULONG length;
    ULONG changed;  // bytes that change
  } rows[] = {{"8 bytes stay", 8, 0}, {"15 bytes stay", 15, 0}, {"one block", 16, 16}, {"tail stays", 40, 32},
              {"416-byte key block", 416, 416}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto data = Counting(r.length);
    ASSERT_TRUE(XtsEncrypt(&c, data.data(), r.length, kQvtHeaderUnit));
    auto plain = Counting(r.length);
    // From changed onward the bytes must equal the plain ones; for the short rows that is the
    // whole buffer.
    EXPECT_EQ(std::vector<BYTE>(data.begin() + r.changed, data.end()),
              std::vector<BYTE>(plain.begin() + r.changed, plain.end()));
    if (r.changed) {
      EXPECT_NE(std::vector<BYTE>(data.begin(), data.begin() + 16), std::vector<BYTE>(plain.begin(), plain.begin() + 16));
      // The first 16 bytes of the unit match the first block of a full unit.
      auto full = Counting(512);
      ASSERT_TRUE(XtsEncrypt(&c, full.data(), 512, kQvtHeaderUnit));
      EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 16), std::vector<BYTE>(full.begin(), full.begin() + 16));
    }
    // Decryption must undo encryption for every length, including those it left unchanged.
    ASSERT_TRUE(XtsDecrypt(&c, data.data(), r.length, kQvtHeaderUnit));
    EXPECT_EQ(data, plain);
  }
}

// ---- Password key -----------------------------------------------------------------------

std::string PythonDerivation(const std::string& ansiHex, const std::vector<BYTE>& salt) {
  // An empty password is sent as '' so the script still gets all its arguments. The script runs
  // 1000 iterations, so DerivePasswordBytes must match PBKDF2 at that count. "python failed" can
  // never equal hex, so a failed script fails the comparison instead of indexing an empty list.
  auto lines = Reference("pbkdf2 " + (ansiHex.empty() ? std::string("''") : ansiHex) + " " + ToHex(salt) + " 1000");
  return lines.empty() ? std::string("python failed") : lines[0];
}

TEST(PasswordKey, MatchesHashlibOverTheAnsiBytes) {
  std::vector<BYTE> salt(64);
  // A salt computed from the index, so it is the same on every run and in the script.
  for (int i = 0; i < 64; ++i) salt[i] = static_cast<BYTE>(0xC3 ^ (i * 37));
  struct Row {
    const char* label;
    std::u16string password;
    const char* ansiHex;  // the password in code page 1252
  } rows[] = {
      {"ascii", u"secret", "736563726574"},
      {"one character", u"x", "78"},
      {"code page letters", u"P\u00e4ss w\u00f6rd\u20ac", "50e473732077f6726480"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    BYTE key[64];
    // The password goes in as UTF-16 characters, and the expected key is the reference PBKDF2 over
    // its code page 1252 bytes. This tests the conversion together with the derivation.
    ASSERT_TRUE(DerivePasswordBytes(r.password.data(), static_cast<ULONG>(r.password.size()), salt.data(), key));
    EXPECT_EQ(ToHex(key, 64), PythonDerivation(r.ansiHex, salt));
    // The derived key is what DerivePasswordKey loads.
    QvtCipher a, b;
    ASSERT_TRUE(DerivePasswordKey(&a, r.password.data(), static_cast<ULONG>(r.password.size()), salt.data()));
    ASSERT_TRUE(LoadMasterKey(&b, key));
    // The cipher state is not compared directly. The two keys count as equal when both encrypt the
    // same unit to the same bytes.
    auto x = Counting(512), y = Counting(512);
    XtsEncrypt(&a, x.data(), 512, 5);
    XtsEncrypt(&b, y.data(), 512, 5);
    EXPECT_EQ(x, y);
  }
}

TEST(PasswordKey, RefusedPasswords) {
  BYTE salt[64] = {};
  BYTE key[64];
  // 128 characters is the longest password accepted; 129 is refused below.
  std::u16string longest(128, u'a'), tooLong(129, u'a');
  EXPECT_TRUE(DerivePasswordBytes(longest.data(), 128, salt, key));
  struct Row {
    const char* label;
    const WCHAR* password;
    ULONG chars;
    DWORD error;
  } rows[] = {
      {"129 characters", tooLong.data(), 129, ERROR_INVALID_PARAMETER},
      {"no characters", u"abc", 0, ERROR_INVALID_PARAMETER},
      {"no password", nullptr, 3, ERROR_INVALID_PARAMETER},
      // Not in code page 1252: refused, never collapsed to '?'.
      {"cyrillic", u"\u043f\u0430\u0440\u043e\u043b\u044c", 6, ERROR_NO_UNICODE_TRANSLATION},
      {"one foreign letter", u"pass\u0416", 5, ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A sentinel value, so the check sees that the failing call set the error code itself.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DerivePasswordBytes(r.password, r.chars, salt, key));
    EXPECT_EQ(GetLastError(), r.error);
  }
  // A missing salt is refused too; its error code is not checked.
  EXPECT_FALSE(DerivePasswordBytes(u"abc", 3, nullptr, key));
}

TEST(PasswordKey, Utf8CodePageTakesEveryCharacter) {
  // The code page is read once per process: this one needs a process of its own.
  if (jxtest::RanAlone()) return;
  // The variable is set before GetACP is first read in this process, which then reports UTF-8.
  setenv("JEXTOR_ACP", "65001", 1);
  ASSERT_EQ(GetACP(), CP_UTF8);
  std::vector<BYTE> salt(64, 0x11);
  std::u16string pw = u"\u043f\u0430\u0440\u043e\u043b\u044c";
  BYTE key[64];
  // The Cyrillic password that code page 1252 refuses is taken here, and the key must match PBKDF2
  // over its UTF-8 bytes.
  ASSERT_TRUE(DerivePasswordBytes(pw.data(), static_cast<ULONG>(pw.size()), salt.data(), key));
  EXPECT_EQ(ToHex(key, 64), PythonDerivation("d0bfd0b0d180d0bed0bbd18c", salt));
  // An unpaired surrogate has no UTF-8 form.
  std::u16string broken = u"ab";
  // A lone high surrogate with nothing after it.
  broken.push_back(static_cast<char16_t>(0xD800));
  EXPECT_FALSE(DerivePasswordBytes(broken.data(), 3, salt.data(), key));
}

// ---- Random pool -------------------------------------------------------------------------

// Fixed figures, mirrored by the Python model in qvt_crypto_ref.py.
class FixedEntropy : public IQvtEntropySource {
 public:
  explicit FixedEntropy(bool systemRandom) : systemRandom_(systemRandom) {}
  BOOL AcquireSystemRandom() override { return systemRandom_; }
  BOOL SystemRandom(BYTE* out, ULONG count) override {
    // Each call numbers itself, so the Python model can repeat the bytes. The second call (c = 1)
    // gives 31, 38, 45 and so on, each cut to a byte.
    ULONG c = randomCalls_++;
    for (ULONG i = 0; i < count; ++i) out[i] = static_cast<BYTE>(c * 31 + i * 7);
    return TRUE;
  }
  void FastPollFigures(QvtRandomPool* pool, bool firstInProcess) override {
    // Each fast poll adds a value that grows by one per call. Only the first poll in the process
    // adds the marker, so the process flag must be reset before each run for the model to match.
    pool->AddValue(0xA5000000 + fastCalls_++);
    if (firstInProcess) pool->AddBuffer("first-in-process", 16);
  }
  void SlowPollFigures(QvtRandomPool* pool) override {
    BYTE b[100];
    // The slow poll always adds the same 100 bytes, multiples of 3 wrapping at 256.
    for (int i = 0; i < 100; ++i) b[i] = static_cast<BYTE>(i * 3);
    pool->AddBuffer(b, sizeof b);
  }

 private:
  bool systemRandom_;
  ULONG randomCalls_ = 0;
  ULONG fastCalls_ = 0;
};

TEST(RandomPool, MixingMatchesTheModel) {
  for (bool systemRandom : {false, true}) {
    SCOPED_TRACE(systemRandom ? "with system random" : "without system random");
    // Clears the process-wide first-poll flag, so each turn of the loop begins as the first in the
    // process, as the model assumes.
    QvtRandomPool::ResetProcessFlag();
    FixedEntropy source(systemRandom);
    QvtRandomPool pool(&source);
    // GetBytes works only between Start and End; the checks at the end of the loop and in the next
    // test show the refusals.
    pool.Start();
    // 64 bytes, then 700 (wraps the read position), then 5.
    std::vector<BYTE> a(64), b(700), c(5);
    ASSERT_TRUE(pool.GetBytes(a.data(), 64));
    ASSERT_TRUE(pool.GetBytes(b.data(), 700));
    ASSERT_TRUE(pool.GetBytes(c.data(), 5));
    // The model prints one line per read and then the pool's final contents: four lines.
    auto expect = Reference(std::string("pool ") + (systemRandom ? "1" : "0") + " 64 700 5");
    ASSERT_EQ(expect.size(), 4u);
    EXPECT_EQ(ToHex(a), expect[0]);
    EXPECT_EQ(ToHex(b), expect[1]);
    EXPECT_EQ(ToHex(c), expect[2]);
    EXPECT_EQ(ToHex(pool.PoolBytes(), QvtRandomPool::kPoolSize), expect[3]);
    pool.End();
    EXPECT_EQ(std::vector<BYTE>(pool.PoolBytes(), pool.PoolBytes() + QvtRandomPool::kPoolSize),
              std::vector<BYTE>(QvtRandomPool::kPoolSize, 0));  // wiped
    EXPECT_FALSE(pool.GetBytes(a.data(), 1));                      // not started
  }
}

TEST(RandomPool, SystemSourcesGiveDifferentBytes) {
  // These pools take the default entropy source. Two of them must not give the same 64 bytes, and
  // neither may give all zeros.
  QvtRandomPool p1, p2;
  // Even a zero-length read with no buffer fails before Start.
  EXPECT_FALSE(p1.GetBytes(nullptr, 0));  // before Start
  p1.Start();
  p2.Start();
  std::vector<BYTE> a(64), b(64);
  ASSERT_TRUE(p1.GetBytes(a.data(), 64));
  ASSERT_TRUE(p2.GetBytes(b.data(), 64));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<BYTE>(64, 0));
}

}  // namespace
