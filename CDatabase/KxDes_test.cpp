// Tests the DES block functions against a known vector and OpenSSL, then checks that the two other
// modes undo their own encryption. Mode, tables and key are state shared by all calls, so each run
// goes des_init, des_setkey, block calls, des_done.
#define OPENSSL_API_COMPAT 10100
#include "KxDes.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <random>

namespace {

TEST(DesTest, KnownAnswerAndOpenSslAgreeInStandardMode) {
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  ASSERT_EQ(0, des_init(0));
  des_setkey(key);
  des_encrypt(block);
  EXPECT_EQ(0, memcmp(block, expected, 8));
  des_decrypt(block);
  EXPECT_EQ(0x01, block[0]);
  EXPECT_EQ(0xEF, block[7]);

  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    uint8_t k[8], in[8], ours[8], theirs[8];
    for (auto& b : k) b = uint8_t(rng());
    for (auto& b : in) b = uint8_t(rng());
    des_setkey(k);
    memcpy(ours, in, 8);
    des_encrypt(ours);
    DES_key_schedule ks;
    // Random keys seldom have valid parity; the unchecked call accepts them as they are.
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k), &ks);
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(in), reinterpret_cast<DES_cblock*>(theirs), &ks,
                    DES_ENCRYPT);
    ASSERT_EQ(0, memcmp(ours, theirs, 8)) << n;
  }
  des_done();
}

TEST(DesTest, ModesWithoutPermutationsRoundTrip) {
  std::mt19937 rng(11);
  uint8_t schedule[128];
  // 128 entries of 6 bits match DES's 16 rounds of eight S-box inputs.
  for (auto& b : schedule) b = uint8_t(rng() & 0x3F);
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int mode : {1, 2}) {
    ASSERT_EQ(0, des_init(mode));
    ASSERT_EQ(0, des_init(0));  // tables exist: the earlier mode stays
    des_setkey(mode == 2 ? schedule : key);
    uint8_t block[8] = {9, 8, 7, 6, 5, 4, 3, 2}, copy[8];
    memcpy(copy, block, 8);
    des_encrypt(block);
    EXPECT_NE(0, memcmp(block, copy, 8));
    des_decrypt(block);
    EXPECT_EQ(0, memcmp(block, copy, 8));
    // Ends this mode so that the next des_init can choose another.
    des_done();
  }
  EXPECT_EQ(-1, des_init(3));
}

}  // namespace
