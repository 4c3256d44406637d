/*
 * Tests the key, digest, random, number and ASN.1 wrappers, largely by reading the pointers they
 * hold with OpenSSL's own functions, so that a wrapper does not have to vouch for itself. Objects
 * made with raw OpenSSL calls and only lent through WrapPtr are freed by hand, while the one
 * passed to Own is freed by its handle. Several tests also require that no error is left queued.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>


#include "ASN1IA5String.h"
#include "ASN1Integer.h"
#include "ASN1OctetString.h"
#include "ASN1UtcTime.h"
#include "CryptoTestSupport.h"
#include "ECKey.h"
#include "EVPKey.h"
#include "EVPMessageDigest.h"
#include "Exception.h"
#include "RSAKey.h"
#include "RandomGenerator.h"
#include "RawBigNum.h"
#include "SHA1.h"
#include "TempCwd.h"
#include "X509Cert.h"

namespace {

using namespace kstr::Crypto;

TEST(CryptoKeys, RSAGenerateGivesTheAskedSizeAndExponent) {
  BigNum e(RawBigNum::Create());
  e->Set(65537);
  kstr::owning_ptr<RSAKey> rsa = RSAKey::Generate(2048, e);
  EXPECT_EQ(RSA_bits(rsa->Ptr()), 2048);
  EXPECT_EQ(BN_get_word(RSA_get0_e(rsa->Ptr())), 65537u);
  EXPECT_EQ(ERR_get_error(), 0u);

  kstr::owning_ptr<EVPKey> key = EVPKey::CreateFrom(std::move(rsa));
  // The generic key now holds the RSA key, so the moved-from handle must be empty.
  EXPECT_EQ(rsa, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key->Ptr()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->Ptr()), 2048);
}

TEST(CryptoKeys, RSAGenerateFailureThrows) {
  BigNum even(RawBigNum::Create());
  // An RSA public exponent has to be odd, so key generation refuses 4.
  even->Set(4);
  EXPECT_THROW(RSAKey::Generate(512, even), Exception);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(CryptoKeys, ECGenerateIsP384NamedCurveWhateverTheArgument) {
  // The list mixes another real curve with values that name no curve; each run must still yield
  // P-384.
  for (int curve : {0, NID_X9_62_prime256v1, -1, 12345}) {
    kstr::owning_ptr<ECKey> ec = ECKey::Generate(curve);
    ASSERT_NE(ec, nullptr);
    const EC_GROUP* group = EC_KEY_get0_group(ec->Ptr());
    EXPECT_EQ(EC_GROUP_get_curve_name(group), NID_secp384r1) << curve;
    // In named-curve form an encoded key carries the curve's identifier instead of its full
    // parameters.
    EXPECT_EQ(EC_GROUP_get_asn1_flag(group), OPENSSL_EC_NAMED_CURVE);
    // Generate does not check its steps, so a handle alone does not prove that there is key
    // material.
    EXPECT_NE(EC_KEY_get0_private_key(ec->Ptr()), nullptr);
  }
  // One handed over, one freed on its own: the sanitizer checks both paths.
  kstr::owning_ptr<ECKey> handed = ECKey::Generate(0);
  kstr::owning_ptr<EVPKey> key = EVPKey::CreateFrom(std::move(handed));
  EXPECT_EQ(handed, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key->Ptr()), EVP_PKEY_EC);
}

TEST(CryptoKeys, DuplicateCopiesRSAAndECKeysOnly) {
  BigNum e(RawBigNum::Create());
  e->Set(65537);
  kstr::owning_ptr<EVPKey> keys[] = {EVPKey::CreateFrom(RSAKey::Generate(1024, e)),
                                     EVPKey::CreateFrom(ECKey::Generate(0))};
  for (auto& key : keys) {
    kstr::owning_ptr<EVPKey> copy = EVPKey::Duplicate(key.get());
    // Different pointers but equal keys show a real copy, not a second reference to the same
    // object.
    EXPECT_NE(copy->Ptr(), key->Ptr());
    EXPECT_EQ(EVP_PKEY_eq(copy->Ptr(), key->Ptr()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(copy->Ptr()), EVP_PKEY_get_base_id(key->Ptr()));
  }
  // Ed25519 is neither RSA nor EC, so Duplicate takes its default branch and returns a key object
  // with no type set.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  kstr::owning_ptr<EVPKey> other = Own<EVPKey>(ed);
  kstr::owning_ptr<EVPKey> empty = EVPKey::Duplicate(other.get());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(empty->Ptr()), EVP_PKEY_NONE);
}

TEST(CryptoKeys, MessageDigestsAreOpenSSLs) {
  EXPECT_EQ(EVPMessageDigest::CreateSHA256()->Ptr(), EVP_sha256());
  EXPECT_EQ(EVPMessageDigest::CreateSHA1()->Ptr(), EVP_sha1());
}

TEST(CryptoKeys, SHA1OfAbcInTwoUpdates) {
  kstr::owning_ptr<EVP_MD_CTX> ctx = SHA1::CreateContext();
  const unsigned char text[] = "abc";
  SHA1::Init(ctx.get());
  // The ranges are half-open: the first call feeds "a", the second "bc", and text + 3 leaves out
  // the terminating zero.
  SHA1::Update(ctx.get(), text, text + 1);
  SHA1::Update(ctx.get(), text + 1, text + 3);
  unsigned char digest[20];
  SHA1::Final(ctx.get(), digest);
  const unsigned char expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(0, memcmp(digest, expected, 20));
}

TEST(CryptoKeys, RandomSeedFilesRoundTripAndMissingFileThrows) {
  kxtest::TempCwd cwd;
  RandomGenerator random;
  int distinct = 0;
  const unsigned char first = random();
  // A single repeat of the first byte is normal, so the test asks only that at least one of 16
  // further draws differs.
  for (int i = 0; i < 16; ++i) distinct += random() != first;
  EXPECT_GT(distinct, 0);

  RandomGenerator::WriteFile("seed");
  RandomGenerator::LoadFile("seed", -1);
  RandomGenerator::LoadFile("seed", 16);
  EXPECT_THROW(RandomGenerator::LoadFile("missing", -1), CryptoException);
  // The directory does not exist, so the seed file cannot be created.
  EXPECT_THROW(RandomGenerator::WriteFile("no/such/dir/seed"), CryptoException);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(CryptoKeys, BigNumSetAndDup) {
  BigNum n(RawBigNum::Create());
  EXPECT_TRUE(BN_is_zero(n->Ptr()));
  BigNum copy = n->Set(0xfeedbeefUL).Dup();
  // Changed after Dup, so a copy sharing the same number would now read 1 instead of 0xfeedbeef.
  n->Set(1);
  EXPECT_EQ(BN_get_word(copy->Ptr()), 0xfeedbeefUL);
  EXPECT_EQ(BN_get_word(n->Ptr()), 1u);
}

TEST(CryptoKeys, ValidityTimesCompareWithNow) {
  kstr::owning_ptr<X509Cert> cert = X509Cert::Create();
  ASN1UtcTime& t = cert->GetNotBefore();
  // Taken as seconds, 31536000 is 365 days and 315360000 is 3650, so the time lies about one year
  // back here and about ten years ahead below.
  t.AdjustFromNow(-31536000);
  EXPECT_LT(t.CompareWithNow(), 0);
  t.AdjustFromNow(315360000);
  EXPECT_GT(t.CompareWithNow(), 0);
  // An unset time cannot be compared.
  ASN1_TIME* blank = ASN1_TIME_new();
  // These seven bytes do not parse as a time, so the comparison has to throw instead of returning
  // an order.
  ASN1_STRING_set(blank, "garbage", 7);
  EXPECT_THROW(WrapPtr<ASN1UtcTime>(blank)->CompareWithNow(), CryptoException);
  ASN1_TIME_free(blank);
}

TEST(CryptoKeys, ASN1ValuesKeepEveryByte) {
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Read as a C string the value would stop at the zero byte and give "a"; the explicit length 3
  // keeps all of it, here and in the expected string.
  ASN1_STRING_set(ia5, "a\0b", 3);
  EXPECT_EQ(WrapPtr<ASN1IA5String>(ia5)->GetValue(), std::string("a\0b", 3));
  ASN1_IA5STRING_free(ia5);

  ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
  const unsigned char bytes[] = {127, 0, 0, 1};
  ASN1_OCTET_STRING_set(oct, bytes, 4);
  ASN1OctetString::Range r = WrapPtr<ASN1OctetString>(oct)->GetValue();
  EXPECT_EQ(std::vector<unsigned char>(r.first, r.second), std::vector<unsigned char>(bytes, bytes + 4));
  ASN1_OCTET_STRING_free(oct);

  kstr::owning_ptr<X509Cert> cert = X509Cert::Create();
  BigNum n(RawBigNum::Create());
  n->Set(424242);
  cert->GetSerialNumber().Set(n);
  EXPECT_EQ(ASN1_INTEGER_get(cert->GetSerialNumber().Ptr()), 424242);
}

}  // namespace
