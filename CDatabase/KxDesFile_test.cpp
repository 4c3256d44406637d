// Checks the reading of DES-wrapped files by building such files independently with OpenSSL and
// comparing what the library returns. Chunk builds one encrypted chunk, Wrap splits longer data
// into a run of them, Put stores the bytes as d.bin, and ReadAll reads that file back until the
// library reports the end or an error. The key setting lives in the process environment, so it is
// shared by the library, the wrapping tool and later tests.
#define OPENSSL_API_COMPAT 10100
#include "KxDesFile.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <stdlib.h>

#include <fstream>
#include <cstring>
#include <random>
#include <string>

#include "../Platform/DbKey/KxDefaultDbKey.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::Be;
using kxurldbtest::EngineTest;
using kxurldbtest::TraceCapture;

// One chunk written with OpenSSL: S stored bytes holding `data` and filler.
std::string Chunk(const uint8_t key[8], const std::string& data, uint32_t s, uint32_t d) {
  // The caller must pass s of at least 4 + data.size(). Otherwise the replace below makes the
  // string longer than s.
  std::string part(s, '\0');
  for (uint32_t i = 4 + uint32_t(data.size()); i < s; ++i) part[i] = char(i * 13);
  part.replace(4, data.size(), data);
  uint32_t sum = 0;
  // The sum covers the filler as well as the data, but not its own four bytes.
  for (uint32_t i = 4; i < s; ++i) sum += uint8_t(part[i]);
  part.replace(0, 4, Be(sum));
  DES_key_schedule ks;
  DES_cblock k;
  memcpy(k, key, 8);
  DES_set_key_unchecked(&k, &ks);
  for (uint32_t at = 0; at + 8 <= s; at += 8)
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(&part[at]), reinterpret_cast<DES_cblock*>(&part[at]), &ks,
                    DES_ENCRYPT);
  return Be(s) + Be(d) + part;
}

std::string Wrap(const uint8_t key[8], const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 5000) {
    std::string piece = data.substr(at, 5000);
    // A full piece stores 5000 + 11 = 5011 bytes: 626 blocks of 8 and 3 bytes left plain.
    out += Chunk(key, piece, uint32_t(piece.size()) + 4 + 7, uint32_t(piece.size()));  // a partial last block
  }
  return out;
}

class DesFileTest : public EngineTest {
 protected:
  void TearDown() override {
    // Without this, a key file chosen by one test would stay in force for the next.
    unsetenv(KX_DES_KEY_SETTING);
    EngineTest::TearDown();
  }
  // Reads "d.bin" through the library key; `rc` gets the last read's answer.
  std::string ReadAll(int* rc = nullptr, uint32_t step = 777) {
    KxFile f;
    KxFileInit(&f);
    EXPECT_EQ(0, KxFileOpen(&f, "d.bin", "rb"));
    KxDesFile des;
    KxDesFileInit(&des, &f, 0, nullptr);
    std::string out, buf(step, '\0');
    // 777 does not divide 5000, so reads drift against the chunk ends. The loop stops on 0 as well
    // as on a negative answer, and rc tells them apart.
    int n;
    while ((n = KxDesFileRead(&des, buf.data(), step)) > 0) out.append(buf, 0, size_t(n));
    if (rc) *rc = n;
    KxDesFileDestroy(&des);
    KxFileDestroy(&f);
    return out;
  }
  static void Put(const std::string& bytes) { std::ofstream("d.bin", std::ios::binary) << bytes; }
};

TEST_F(DesFileTest, ReadsBackWithTheDefaultKeyAndAKeyFile) {
  std::mt19937 rng(3);
  std::string data(100 * 1024, '\0');
  for (auto& c : data) c = char(rng());
  Put(Wrap(kx_default_des_key, data));
  EXPECT_TRUE(data == ReadAll());
  std::ofstream("plain.bin", std::ios::binary) << data;
  const std::string wrap = std::string(MASTERDBGEN_PATH) + " --wrap-des plain.bin -o d.bin";
  ASSERT_EQ(0, system(wrap.c_str()));
  EXPECT_TRUE(data == ReadAll());

  const uint8_t other[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  std::ofstream("des.key", std::ios::binary) << std::string(reinterpret_cast<const char*>(other), 8);
  setenv(KX_DES_KEY_SETTING, "des.key", 1);
  int rc = 0;
  EXPECT_EQ("", ReadAll(&rc));  // still the default-key file
  EXPECT_EQ(-1, rc);
  Put(Wrap(other, data));
  EXPECT_TRUE(data == ReadAll());
  // The tool inherits the environment, so this reads back only if it wrapped with the key from
  // des.key too.
  ASSERT_EQ(0, system(wrap.c_str()));
  EXPECT_TRUE(data == ReadAll());
  // A key file of the wrong size fails every read, naming only the setting.
  std::ofstream("des.key", std::ios::binary) << "short";
  EXPECT_EQ("", ReadAll(&rc));
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(TraceCapture::Contains("The key file named by KX_DES_KEY_FILE must hold 8 bytes."));
}

TEST_F(DesFileTest, TailAfterTheLastWholeBlockIsStoredAsItIs) {
  // 4 checksum bytes and 8 data bytes make 12: one block covers the checksum and ABCD, and EFGH
  // remains.
  std::string c = Chunk(kx_default_des_key, "ABCDEFGH", 12, 8);
  // The 4 stored bytes after the block are the last data bytes, plain.
  EXPECT_EQ("EFGH", c.substr(16));
  Put(c);
  EXPECT_EQ("ABCDEFGH", ReadAll());
  // Those bytes count in the checksum.
  c[19] ^= 1;
  Put(c);
  int rc = 0;
  EXPECT_EQ("", ReadAll(&rc));
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(TraceCapture::Contains("KxDesFileReadNextChunk: checksum mismatch"));
}

TEST_F(DesFileTest, DamagedChunks) {
  // 4 + 40 bytes of data and 4 of filler fill six whole blocks, so every stored byte is encrypted.
  std::string good = Chunk(kx_default_des_key, std::string(40, 'x'), 48, 40);
  std::string flipped = good;
  flipped[20] ^= 0x40;
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    std::string data;
  } cases[] = {
      {"data length past the stored length", Be(12) + Be(9) + good.substr(8, 12), -1, ""},
      {"flipped byte", flipped, -1, ""},
      {"stored length past the end", Be(0xFFFFFF00) + Be(8) + good.substr(8), -1, ""},
      {"cut inside the second chunk's lengths", good + Be(48).substr(0, 3), 0, std::string(40, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.bytes);
    int rc = 99;
    EXPECT_EQ(c.data, ReadAll(&rc, 100));
    EXPECT_EQ(c.rc, rc);
  }
}

}  // namespace
