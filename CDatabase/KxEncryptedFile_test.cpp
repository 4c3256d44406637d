/*
 * Checks the enciphered file from the bare cipher up to whole databases. The file tests write
 * through a KxFileHandle, destroy it so that the last buffer reaches the disk, then reopen the
 * file and compare. The key tests have the platform's builder write a database and start the
 * engine to see that the library deciphers it with the same key. g_cipher is shared and keeps its
 * first key, so a test that needs another key shuts the engine or the cipher down first.
 */
#include "KxEncryptedFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "KxChecksum.h"
#include "KxFileHandle.h"
#include "KxMasterDbBuilder.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::Slurp;
using kxurldbtest::TraceCapture;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the object; the tests pass
  // literals.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. m_had
    // separates a variable that was unset from one that was set but empty.
    if (old) m_old = old, m_had = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had)
      setenv(m_name, m_old.c_str(), 1);
    else
      unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

class KxEncryptedFileTest : public kxurldbtest::EngineTest {
 protected:
  // Returns the handle even when opening failed, with the code in m_rc, so the caller destroys it
  // in both cases.
  KxFileHandle* Open(const char* name, const char* mode, uint32_t bufferSize = 1024) {
    KxFileHandle* h = KxFileHandleInit(nullptr, bufferSize, 1);
    EXPECT_NE(nullptr, h);
    m_rc = h->m_vt.m_Open(h->m_filePtr, name, mode);
    return h;
  }
  int m_rc = 0;
};

TEST(KxCipher, BlowfishKnownAnswer) {
  KxCipher cipher{};
  const uint8_t key[8] = {0};
  ASSERT_EQ(0, KxCipherInit(&cipher, key, 8));
  uint8_t block[8] = {0};
  KxCipherEncrypt(&cipher, block);
  // The well-known Blowfish test vector for an all-zero key and block.
  const uint8_t expected[8] = {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78};
  EXPECT_EQ(0, memcmp(expected, block, 8));
  KxCipherDecrypt(&cipher, block);
  const uint8_t zero[8] = {0};
  EXPECT_EQ(0, memcmp(zero, block, 8));
  KxCipherDestroy(&cipher);
  EXPECT_EQ(0, cipher.m_initialized);
}

TEST_F(KxEncryptedFileTest, PartialBlockIsStoredWholeAndReadsBackPadded) {
  KxFileHandle* w = Open("e.bin", "wb");
  ASSERT_EQ(0, m_rc);
  ASSERT_EQ(0, w->m_vt.m_WriteExactly(w->m_filePtr, "0123456789abc", 13));
  // 13 bytes do not fill the 1024-byte buffer, so it is this destroy that writes them, padded to
  // 16.
  KxFileHandleDestroy(w);
  EXPECT_EQ(16u, Slurp("e.bin").size());

  KxFileHandle* r = Open("e.bin", "rb");
  ASSERT_EQ(0, m_rc);
  uint32_t length = 0;
  ASSERT_EQ(0, KxFileHandleGetFileLength(r, &length));
  EXPECT_EQ(16u, length);
  char back[16];
  ASSERT_EQ(0, r->m_vt.m_ReadExactly(r->m_filePtr, back, 16));
  EXPECT_EQ(std::string("0123456789abc\0\0\0", 16), std::string(back, 16));
  // The end itself is a valid position; one byte further is not.
  EXPECT_EQ(0, r->m_vt.m_Seek(r->m_filePtr, 16, SEEK_SET));
  EXPECT_EQ(85, r->m_vt.m_Seek(r->m_filePtr, 17, SEEK_SET));
  ASSERT_EQ(0, r->m_vt.m_Seek(r->m_filePtr, 13, SEEK_SET));
  // From 13 just 3 of the 16 stored bytes remain, so asking for 8 fails.
  EXPECT_EQ(KX_ERROR_READ_FILE, r->m_vt.m_ReadExactly(r->m_filePtr, back, 8));
  KxFileHandleDestroy(r);

  KxFileHandle* bad = Open("never.bin", "r");
  EXPECT_EQ(85, m_rc);
  EXPECT_FALSE(std::ifstream("never.bin").good());
  KxFileHandleDestroy(bad);
}

TEST_F(KxEncryptedFileTest, ManyBuffersRoundTripWithSeeksAndRewrites) {
  std::string data;
  // Since 31 is odd, the pattern repeats after 256 bytes, so neighbouring 64-byte buffers differ
  // and a mixed-up buffer would show.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 31 + 7);
  KxFileHandle* w = Open("m.bin", "w+b", 64);  // rewriting reads earlier buffers back
  ASSERT_EQ(0, w->m_vt.m_WriteExactly(w->m_filePtr, data.data(), (uint32_t)data.size()));
  // Rewrite bytes in an earlier buffer: the rest of that buffer survives.
  ASSERT_EQ(0, w->m_vt.m_Seek(w->m_filePtr, 100, SEEK_SET));
  // Bytes 100 to 102 lie in the buffer that starts at 64. The seek wrote back the last buffer and
  // read this one in, so its other 61 bytes must come out unchanged.
  ASSERT_EQ(0, w->m_vt.m_WriteExactly(w->m_filePtr, "XYZ", 3));
  data.replace(100, 3, "XYZ");
  KxFileHandleDestroy(w);

  KxFileHandle* r = Open("m.bin", "rb", 64);
  std::string back(5000, '\0');
  ASSERT_EQ(0, r->m_vt.m_ReadExactly(r->m_filePtr, back.data(), 5000));
  EXPECT_EQ(data, back);
  uint32_t value = 0;
  ASSERT_EQ(0, r->m_vt.m_Seek(r->m_filePtr, 62, SEEK_SET));  // straddles two buffers
  // Bytes 62 and 63 end the first buffer; 64 and 65 come from the next one.
  ASSERT_EQ(0, r->m_vt.m_ReadULong(r->m_filePtr, &value));
  // The casts stop a negative char from spreading its sign into the higher bytes.
  uint32_t expected = (uint8_t)data[62] << 24 | (uint8_t)data[63] << 16 | (uint8_t)data[64] << 8 | (uint8_t)data[65];
  EXPECT_EQ(expected, value);
  // The position is 66 by now, yet the checksum has to cover all 5000 bytes.
  EXPECT_EQ(KxChecksumCrc32Buffer(data.data(), 5000), r->m_vt.m_CRC32Check(r->m_filePtr, 0));
  KxFileHandleDestroy(r);
}

TEST_F(KxEncryptedFileTest, FirstCipherSetUpWins) {
  // The fixture may already have set the cipher up, and then neither key below would take effect.
  KxEncryptedFileGlobalDestroy();
  const uint8_t first[4] = {1, 2, 3, 4}, second[4] = {9, 9, 9, 9};
  ASSERT_EQ(0, KxEncryptedFileInitCipher(first, 4));
  // Reports success although the key is ignored; the comparison with a separate cipher shows which
  // key is in force.
  ASSERT_EQ(0, KxEncryptedFileInitCipher(second, 4));
  uint8_t block[8] = {0}, expected[8] = {0};
  KxCipherEncrypt(&g_cipher, block);
  KxCipher check{};
  KxCipherInit(&check, first, 4);
  KxCipherEncrypt(&check, expected);
  KxCipherDestroy(&check);
  EXPECT_EQ(0, memcmp(expected, block, 8));
}

TEST(KxChecksum, CrcAndSimpleSum) {
  // The standard CRC-32 check value. Chaining starts from 0 and passes each result on, so
  // splitting the text changes nothing.
  EXPECT_EQ(0xCBF43926u, KxChecksumCrc32Buffer("123456789", 9));
  uint32_t chained = KxChecksumCrc32Append("1234", 4, 0);
  chained = KxChecksumCrc32Append("56789", 5, chained);
  EXPECT_EQ(0xCBF43926u, chained);
  EXPECT_EQ(chained, KxChecksumCrc32Append("x", 0, chained));
  // The byte values add up: 97 + 98 + 99 = 294.
  EXPECT_EQ(294u, KxChecksumSimple("abc", 3));
  EXPECT_EQ(0u, KxChecksumSimple(nullptr, 3));
}

// The library and the platform's database writer agree on the filtering-server key.
class KxKeyAgreementTest : public KxEncryptedFileTest {
 protected:
  // These tests start the engine themselves, after the key settings are in place.
  bool StartEngine() const override { return false; }

  // Reads the whole file, padding included, under whatever key g_cipher holds at that moment.
  std::string Decipher(const std::string& path) {
    KxFileHandle* r = Open(path.c_str(), "rb");
    EXPECT_EQ(0, m_rc);
    uint32_t length = 0;
    KxFileHandleGetFileLength(r, &length);
    std::string out(length, '\0');
    EXPECT_EQ(0, r->m_vt.m_ReadExactly(r->m_filePtr, out.data(), length));
    KxFileHandleDestroy(r);
    return out;
  }

  void ExpectAgreement() {
    kxdbgen::KxMasterDbBuilder builder;
    kxdbgen::DbInfo info;
    info.version = 42;
    builder.SetInfo(info);
    kxdbgen::Site site;
    site.hostnames = {"example.com"};
    kxdbgen::Protocol protocol;
    protocol.categories = {7};
    site.protocols = {protocol};
    builder.AddSite(site);
    builder.Write("master.db", true);
    const std::string plain = builder.Build(true);

    KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    uint32_t length = 0;
    const uint8_t* key = KxEncryptedFileGetServerKey(&length);
    ASSERT_NE(nullptr, key);
    // Has to precede the first file opened, which would otherwise set the cipher up with the
    // engine key.
    ASSERT_EQ(0, KxEncryptedFileInitCipher(key, length));
    EXPECT_EQ(plain, Decipher("master.db"));
    // Shutting down releases the cipher, so the second round can set a different key.
    KxCategorizationEngineDestroy();

    // Under the categorisation-engine key the magic does not come out.
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    const uint8_t* engineKey = KxEncryptedFileGetEngineKey(&length);
    ASSERT_EQ(0, KxEncryptedFileInitCipher(engineKey, length));
    EXPECT_NE(plain.substr(0, 4), Decipher("master.db").substr(0, 4));
    KxCategorizationEngineDestroy();
  }
};

TEST_F(KxKeyAgreementTest, DefaultKey) { ExpectAgreement(); }

TEST_F(KxKeyAgreementTest, KeyFromTheSetting) {
  kxtest::WriteFile("db.key", "a key of our own, 33 bytes long!!");
  // Must be set before the builder writes and the engine starts, so that both sides use this key.
  ScopedEnv env("KX_DB_KEY_FILE", m_cwd->path() + "/db.key");
  ExpectAgreement();
}

TEST_F(KxKeyAgreementTest, UnusableKeySettingFailsStartWithoutTracingKeyBytes) {
  kxtest::WriteFile("empty.key", "");
  // One byte over the 72-byte limit. The repeated letter makes a leak easy to find: four in a row
  // in a trace line would give it away.
  kxtest::WriteFile("long.key", std::string(73, 'k'));
  struct Case {
    const char* variable;
    std::string file;
  } cases[] = {{"KX_DB_KEY_FILE", "missing.key"}, {"KX_CE_KEY_FILE", "empty.key"}, {"KX_DB_KEY_FILE", "long.key"}};
  // Covers a missing, an empty and an overlong key file. The trace must name the setting at fault,
  // and the engine must not count as started.
  for (const auto& c : cases) {
    ScopedEnv env(c.variable, m_cwd->path() + "/" + c.file);
    KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
    EXPECT_EQ(KX_ERROR_FILE, KxCategorizationEngineInit(&p)) << c.file;
    EXPECT_EQ(0, KxCategorizationEngineIsInitialized());
    auto lines = TraceCapture::Take();
    bool named = false;
    for (const auto& l : lines) {
      named = named || l.text.find(c.variable) != std::string::npos;
      EXPECT_EQ(std::string::npos, l.text.find("kkkk"));
    }
    EXPECT_TRUE(named) << c.file;
  }
}

}  // namespace
