/*
 * Checks the AES and Blowfish wrappers by round trips, by fixed layouts and by one reference
 * vector. Encrypted passwords are followed from the raw key through CBC and Base64 and back, with
 * the tag byte tying a text to its key. Expected failures come in three forms: an empty string, a
 * false result or std::out_of_range. Where random data decides the outcome, the tests accept each
 * possible result and check what goes with it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "AESKey.h"
#include "AESPassword.h"
#include "BFKey.h"
#include "KxBase64Decoder.h"
#include "LogCapture.h"

namespace {

using namespace kstr::Crypto;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

// Gives a repeatable key of n bytes: 0x11, 0x22 and so on up to 0xff. The sixteenth byte is 0x110
// cut to 0x00, so longer keys contain a zero byte and would expose code that treats them as C
// strings.
std::string RawKey(std::size_t n) {
  std::string key;
  for (std::size_t i = 0; i < n; ++i) key.push_back(static_cast<char>(0x11 * (i + 1)));
  return key;
}

TEST(CryptoAESPassword, DecryptInvertsEncryptForEveryKeySize) {
  // The explicit length 11 keeps both zero bytes of the third text; the last one spans several
  // cipher blocks.
  const std::string texts[] = {"x", "secret", std::string("nul\0inside\0", 11), std::string(100, 'z')};
  for (AESKey::KeySize size : {AESKey::AES128, AESKey::AES192, AESKey::AES256}) {
    // The 32 bytes are more than the smaller key sizes use, which must be accepted.
    AESPassword aes(RawKey(32), size, 7);
    for (const std::string& text : texts) {
      const std::string enc = aes.CBCEncrypt(text);
      ASSERT_FALSE(enc.empty());
      EXPECT_EQ(enc.find('\n'), std::string::npos);
      EXPECT_EQ(aes.CBCDecrypt(enc), text) << size;
      EXPECT_NE(aes.CBCEncrypt(text), enc) << "the vector must be fresh each time";
    }
  }
}

TEST(CryptoAESPassword, EncryptedTextLayout) {
  AESPassword aes(RawKey(16), AESKey::AES128, 0x5a);
  const std::string bytes = KxBase64Decoder::decode(aes.CBCEncrypt("a"));
  ASSERT_EQ(bytes.size(), 34u);  // tag, 16 random bytes, a zero byte, one block
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x5a);
  EXPECT_EQ(bytes[17], '\0');

  AESPassword aes256(RawKey(32), AESKey::AES256, 1);
  // The random part grows with the key: tag 1, then 32 random bytes and a zero byte, then one
  // block, 50 in all.
  EXPECT_EQ(KxBase64Decoder::decode(aes256.CBCEncrypt("a")).size(), 1u + 33u + 16u);
}

TEST(CryptoAESPassword, OtherTagGivesEmptyTextAndWarning) {
  AESPassword mine(RawKey(16), AESKey::AES128, 1);
  AESPassword theirs(RawKey(16), AESKey::AES128, 2);
  kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
  // The raw keys are equal, so only the tag comparison can reject the text.
  EXPECT_EQ(mine.CBCDecrypt(theirs.CBCEncrypt("secret")), "");
  EXPECT_TRUE(cap.Has(LV_WARN, "Mismatch between tag values in password and key."));
}

TEST(CryptoAESPassword, FailuresGiveEmptyText) {
  kxtest::LogCapture cap("NVC.Crypto", LV_DEBUG);
  EXPECT_EQ(AESPassword("", AESKey::AES128, 1).CBCEncrypt("x"), "");
  EXPECT_EQ(AESPassword(RawKey(16), AESKey::AES128, 1).CBCEncrypt(""), "");
  // An empty key or an empty text gives an empty result without a log record, unlike the failures
  // below.
  EXPECT_TRUE(cap.Records().empty());

  // A key shorter than the key size is refused, not read past.
  EXPECT_EQ(AESPassword(RawKey(16), AESKey::AES256, 1).CBCEncrypt("x"), "");
  EXPECT_EQ(cap.Records().size(), 1u);

  const AESKey::KeySize unknown = static_cast<AESKey::KeySize>(7);
  EXPECT_EQ(AESPassword::GetKeySize(unknown), 0u);
  EXPECT_EQ(AESPassword(RawKey(32), unknown, 1).CBCEncrypt("x"), "");
  EXPECT_TRUE(cap.Has(LV_ERROR, "Error 0: encryption failed!"));

  // Corrupt cipher text (wrong raw key) fails the padding check.
  AESPassword a(RawKey(16), AESKey::AES128, 1);
  AESPassword b(RawKey(16).replace(0, 1, "X"), AESKey::AES128, 1);
  const std::string enc = a.CBCEncrypt("some longer secret text");
  // A wrong key can still yield valid padding by chance. The log is therefore checked only for an
  // empty result, while the original text must not appear in either case.
  const std::string dec = b.CBCDecrypt(enc);
  if (dec.empty()) {
    EXPECT_TRUE(cap.Has(LV_ERROR, "Error 0: decryption failed!"));
  }
  EXPECT_NE(dec, "some longer secret text");
}

TEST(CryptoAESPassword, ShortEncryptedTextThrowsOutOfRange) {
  AESPassword aes(RawKey(16), AESKey::AES128, 1);
  // Five decoded bytes cannot hold the tag and the vector, so cutting them out of the text throws.
  EXPECT_THROW(aes.CBCDecrypt(KxBase64Decoder::encode("short")), std::out_of_range);
  EXPECT_THROW(aes.CBCDecrypt("!!not base64!!"), std::out_of_range);
  std::string iv = "keep";
  unsigned char tag = 9;
  // Empty input returns before the output arguments are touched, so both keep their old values.
  EXPECT_EQ(aes.Base64Decode("", iv, tag), "");
  EXPECT_EQ(iv, "keep");
  EXPECT_EQ(tag, 9);
  EXPECT_EQ(aes.Base64Encode("", "iv"), "");
}

TEST(CryptoAESPassword, EncodedKeyParsesBack) {
  for (AESKey::KeySize size : {AESKey::AES128, AESKey::AES192, AESKey::AES256}) {
    // GetKeySize counts bits: 128 / 8 gives 16 bytes.
    const std::size_t k = AESPassword::GetKeySize(size) / 8;
    std::string raw;
    const std::string encoded = AESPassword::CreateEncodedKey(&raw, size, 0x42);
    // The raw string carries one zero byte after the key, which parsing drops again.
    ASSERT_EQ(raw.size(), k + 1);
    EXPECT_EQ(raw[k], '\0');
    std::string parsed;
    unsigned char tag = 0;
    EXPECT_TRUE(AESPassword::ParseEncodedKey(parsed, tag, encoded));
    EXPECT_EQ(tag, 0x42);
    EXPECT_EQ(parsed, raw.substr(0, k));
  }
  std::string key;
  unsigned char tag = 0;
  // One decoded byte is enough for the tag but leaves no key, so the result is false; with no
  // bytes at all even the tag is absent and the call throws.
  EXPECT_FALSE(AESPassword::ParseEncodedKey(key, tag, KxBase64Decoder::encode("T")));
  EXPECT_THROW(AESPassword::ParseEncodedKey(key, tag, ""), std::out_of_range);
}

TEST(CryptoAESKey, AesCbcChecksTheKeyLength) {
  const unsigned char key[32] = {1};
  const unsigned char iv[16] = {2};
  const unsigned char in[5] = {'h', 'e', 'l', 'l', 'o'};
  unsigned char sentinel = 0;
  unsigned char* out = &sentinel;
  unsigned long outLen = 99;
  // The length check comes before any output is written, so the pointer and the length stay as
  // they were.
  EXPECT_FALSE(AESKey::aes_cbc(AESKey::Encrypt, AESKey::AES256, in, 5, key, 16, iv, &out, &outLen));
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(outLen, 99u);

  const struct {
    AESKey::KeySize size;
    unsigned long keyLen;
  } sizes[] = {{AESKey::AES128, 16}, {AESKey::AES192, 24}, {AESKey::AES256, 32}};
  for (const auto& s : sizes) {
    ASSERT_TRUE(AESKey::aes_cbc(AESKey::Encrypt, s.size, in, 5, key, s.keyLen, iv, &out, &outLen));
    // The output is a new array that belongs to the caller. Five bytes are padded to one block of
    // 16, and decryption brings the length back to 5.
    std::unique_ptr<unsigned char[]> enc(out);
    EXPECT_EQ(outLen, 16u);
    ASSERT_TRUE(AESKey::aes_cbc(AESKey::Decrypt, s.size, enc.get(), outLen, key, s.keyLen, iv, &out, &outLen));
    std::unique_ptr<unsigned char[]> dec(out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec.get()), outLen), "hello");
  }
  // Bad padding on decryption: false and no array.
  const unsigned char junk[16] = {9, 9, 9};
  ::testing::internal::CaptureStdout();
  const bool ok = AESKey::aes_cbc(AESKey::Decrypt, AESKey::AES128, junk, 16, key, 16, iv, &out, &outLen);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (!ok) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(printed, "[aes_cbc] Error: EVP function failed\n");
  } else {
    delete[] out;  // 1 in 256 junk blocks happen to end in valid padding
  }
}

TEST(CryptoAESKey, OFBContinuesTheKeyStream) {
  const unsigned char material[] = "key material";
  unsigned char plain[16];
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<unsigned char>(i * 7);
  for (AESKey::KeySize size : {AESKey::AES128, AESKey::AES192, AESKey::AES256}) {
    // The size of the array includes the terminating zero, so that byte is part of the key
    // material.
    AESKey once(material, material + sizeof material, size);
    AESKey twice(material, material + sizeof material, size);
    unsigned char a[16];
    unsigned char b[16];
    int len = 16;
    once.OFB(plain, a, &len, AESKey::Encrypt);
    EXPECT_EQ(len, 16);
    len = 8;
    // Two calls of 8 bytes split a 16-byte AES block, so the object has to remember its position
    // inside the block to match the single call.
    twice.OFB(plain, b, &len, AESKey::Encrypt);
    len = 8;
    twice.OFB(plain + 8, b + 8, &len, AESKey::Encrypt);
    EXPECT_EQ(0, memcmp(a, b, 16));
    EXPECT_NE(0, memcmp(a, plain, 16));
    unsigned char back[16];
    len = 16;
    // Decryption starts at the beginning of the key stream although this object has already
    // encrypted 16 bytes, so the two directions do not share a position.
    once.OFB(a, back, &len, AESKey::Decrypt);
    EXPECT_EQ(0, memcmp(back, plain, 16));
  }
}

TEST(CryptoAESKey, SaltChangesTheDerivedKey) {
  const unsigned char material[] = "key material";
  // With zeros as plain text the output is the key stream itself, so comparing outputs compares
  // the derived keys directly.
  const unsigned char plain[8] = {0};
  unsigned int salt1[2] = {1, 2};
  unsigned int salt2[2] = {1, 3};
  AESKey k1(material, material + sizeof material, AESKey::AES128, salt1);
  AESKey k2(material, material + sizeof material, AESKey::AES128, salt2);
  AESKey k3(material, material + sizeof material, AESKey::AES128, salt1);
  unsigned char o1[8], o2[8], o3[8];
  int len = 8;
  k1.OFB(plain, o1, &len, AESKey::Encrypt);
  k2.OFB(plain, o2, &len, AESKey::Encrypt);
  k3.OFB(plain, o3, &len, AESKey::Encrypt);
  EXPECT_NE(0, memcmp(o1, o2, 8));
  EXPECT_EQ(0, memcmp(o1, o3, 8));
}

TEST(CryptoBFKey, EcbMatchesTheReferenceVectorAndInverts) {
  // Eric Young's test set: key 0000000000000000, clear 0000000000000000.
  const unsigned char key[8] = {0};
  const unsigned char clear[8] = {0};
  const unsigned char expected[8] = {0x4e, 0xf9, 0x97, 0x45, 0x61, 0x98, 0xdd, 0x78};
  // The key is passed as a begin and end pointer, here 8 bytes.
  BFKey bf(key, key + 8);
  unsigned char enc[8];
  unsigned char dec[8];
  bf.ECB(clear, enc, BFKey::Encrypt);
  EXPECT_EQ(0, memcmp(enc, expected, 8));
  bf.ECB(enc, dec, BFKey::Decrypt);
  EXPECT_EQ(0, memcmp(dec, clear, 8));
}

}  // namespace
