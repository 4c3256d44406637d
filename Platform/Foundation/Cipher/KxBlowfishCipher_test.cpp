/*
 * Checks the cipher against fixed vectors in both directions, then the limits on key length and
 * the handling of whole buffers.
 */
#include "KxBlowfishCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KxException.h"

namespace {

TEST(KxBlowfishCipher, KnownAnswerAndInverse) {
  struct Case {
    std::vector<unsigned char> key, plain, cipher;
  };
  // Published Blowfish test vectors (Eric Young's set).
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0x51, 0x86, 0x6F, 0xD5, 0xB8, 0x5E, 0xCB, 0x8A}},
      {{0x30, 0, 0, 0, 0, 0, 0, 0}, {0x10, 0, 0, 0, 0, 0, 0, 1}, {0x7D, 0x85, 0x6F, 0x9A, 0x61, 0x30, 0x63, 0xF2}},
  };
  for (const Case& c : cases) {
    KxBlowfishCipher cipher(c.key.data(), c.key.size());
    unsigned char block[8];
    std::memcpy(block, c.plain.data(), 8);
    // Works in place, so the Decrypt below starts from the ciphertext just checked and must
    // restore the plain block.
    cipher.Encrypt(block);
    EXPECT_EQ(std::vector<unsigned char>(block, block + 8), c.cipher);
    cipher.Decrypt(block);
    EXPECT_EQ(std::vector<unsigned char>(block, block + 8), c.plain);
  }
}

TEST(KxBlowfishCipher, KeyLengthsAndBuffers) {
  // 72 bytes is the longest key accepted and 73 the first refused.
  std::vector<unsigned char> key64(64, 0x5A), key72(72, 1), key73(73, 1);
  KxBlowfishCipher cipher(key64.data(), key64.size());
  KxBlowfishCipher longest(key72.data(), key72.size());
  EXPECT_THROW(KxBlowfishCipher(key73.data(), key73.size()), KxException);
  // The pointer is valid here, so it is the zero length alone that must be refused.
  EXPECT_THROW(KxBlowfishCipher(key64.data(), 0), KxException);

  // Blocks are independent; a partial tail is left alone.
  unsigned char data[20];
  // The i % 8 pattern makes bytes 0-7 and 8-15 identical, so without chaining they must encrypt to
  // identical blocks. Bytes 16-19 form the partial tail and keep their values 0 to 3.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i % 8);
  cipher.EncryptBuffer(data, sizeof data);
  EXPECT_EQ(std::memcmp(data, data + 8, 8), 0);
  EXPECT_EQ(data[16], 0);
  EXPECT_EQ(data[19], 3);
  cipher.DecryptBuffer(data, sizeof data);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(data[i], i % 8);
}

}  // namespace
