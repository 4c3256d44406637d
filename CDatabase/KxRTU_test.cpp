/*
 * Tests update records from printed version numbers to complete loads of version-6 and version-7
 * files. The tests write small update files under relative names, load them through the fixture or
 * directly, and compare result codes, versions and category counts. The last test also writes the
 * list back and compares the bytes with the generator's output.
 */
#include "KxRTU.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxCategorizationEngine.h"
#include "KxFileHandle.h"
#include "KxMasterDbDescription.h"
#include "KxMemory.h"
#include "KxTestEngine.h"
#include "KxTestMasterDb.h"

namespace {

using kxurldbtest::ReadBytes;
using kxurldbtest::TraceCapture;
using kxurldbtest::WriteBytes;
using kxurldbtest::WriteUpdate7;

// The generator's description of a version-6 update holding the fixture's
// list, spelled with typed items.
std::string Rtu6Description(uint32_t version, uint32_t sequence) {
  // Each count stands before the entries it covers: categories, then groups within a category,
  // then patterns within a group. The strings are pasted in without escaping, so they must already
  // be valid between JSON quotes.
  std::string items = "{\"u16\": " + std::to_string(kxurldbtest::FixtureRegexList().size()) + "}";
  for (const auto& e : kxurldbtest::FixtureRegexList()) {
    items += ", {\"u16\": " + std::to_string(e.category) + "}, {\"u16\": " + std::to_string(e.groups.size()) + "}";
    for (const auto& g : e.groups) {
      items += ", {\"text16\": \"" + g.common + "\"}, {\"u16\": " + std::to_string(g.patterns.size()) + "}";
      for (const auto& p : g.patterns)
        items += ", {\"u8\": " + std::to_string(p.type) + "}, {\"text16\": \"" + p.text + "\"}";
    }
  }
  return "{\"rtu6\": {\"version\": " + std::to_string(version) + ", \"sequence\": " + std::to_string(sequence) +
         ", \"items\": [" + items + "]}}";
}

void WriteUpdate6(const std::string& path, uint32_t version, uint32_t sequence) {
  WriteBytes(path, kxdbgen::BuildRtu6(Rtu6Description(version, sequence)));
}

// Holds one record at a time in m_rtu and owns it. A test that clears the library state in between
// must destroy the record first and set the pointer to null.
class RTUTest : public kxurldbtest::EngineTest {
 protected:
  void SetUp() override {
    kxurldbtest::EngineTest::SetUp();
    ASSERT_EQ(0, KxCategorizationEngineSetDatabaseEncryption(0));  // plain files
  }
  void TearDown() override {
    // Tests that never call Load leave m_rtu null, which KxRTUDestroy accepts.
    KxRTUDestroy(m_rtu);
    kxurldbtest::EngineTest::TearDown();
  }
  // Releases the record of the previous call, so a test can load several files in turn. The new
  // record stays in m_rtu even when its load fails.
  KX_ERROR_CODE Load(const char* path) {
    KxRTUDestroy(m_rtu);
    m_rtu = KxRTUInit(path);
    EXPECT_NE(nullptr, m_rtu);
    return KxRTULoad(m_rtu);
  }
  KxRTU* m_rtu = nullptr;
};

TEST_F(RTUTest, VersionsPrintByGeneration) {
  char text[16];
  EXPECT_EQ(6u, KxRTUPrintVersion(1234, 7, text, sizeof text));
  EXPECT_STREQ("1234.7", text);
  std::memset(text, 'x', sizeof text);
  // "5021" has 4 characters and its NUL needs a fifth byte, so size 4 gives 0 and leaves the x in
  // place, while size 5 succeeds.
  EXPECT_EQ(0u, KxRTUPrintVersionV7(5021, text, 4));
  EXPECT_EQ('x', text[0]);
  EXPECT_EQ(4u, KxRTUPrintVersionV7(5021, text, 5));
  EXPECT_STREQ("5021", text);
  EXPECT_EQ(0u, KxRTUPrintVersionV7(5021, nullptr, 5));

  WriteUpdate6("six.rtu", 1234, 7);
  WriteUpdate7("seven.rtu", 5021);
  EXPECT_EQ(0, KxRTUGetFileVersion("six.rtu", text, sizeof text));
  EXPECT_STREQ("1234.7", text);
  EXPECT_EQ(0, KxRTUGetFileVersion("seven.rtu", text, sizeof text));
  EXPECT_STREQ("5021", text);
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE, KxRTUGetFileVersion("seven.rtu", text, 4));
  // Starting from 9 shows that the null record really writes zeros to both outputs.
  uint32_t version = 9, sequence = 9;
  KxRTUGetVersionInfo(nullptr, &version, &sequence);
  EXPECT_EQ(0u, version);
  EXPECT_EQ(0u, sequence);
}

TEST_F(RTUTest, LoadResults) {
  WriteUpdate7("good.rtu", 5021);
  WriteUpdate7("noregex.rtu", 5022, false);
  WriteUpdate7("foreign.rtu", 5023);
  // The first four bytes are the magic; the rest of the file stays as generated, so the magic
  // alone causes the refusal.
  WriteBytes("foreign.rtu", "\x12\x34\x56\x78" + ReadBytes("foreign.rtu").substr(4));
  WriteUpdate7("spoilt.rtu", 5024);
  // Byte 30 lies past the first 8 bytes and so within the range the checksum covers. The load
  // without validation at the end shows that the file is otherwise still loadable.
  kxurldbtest::SpoilByte("spoilt.rtu", 30);
  KxCategorizationEngineSetCRC32Validation(1);
  struct {
    const char* path;
    int rc;
    uint16_t categories;
  } cases[] = {{"good.rtu", 0, 2},
               {"noregex.rtu", 0, 0},
               {"foreign.rtu", KX_ERROR_DB_MAGIC_NUMBER, 0},
               {"spoilt.rtu", KX_ERROR_CRC, 0},
               {"missing.rtu", KX_ERROR_FILE, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, Load(c.path)) << c.path;
    // For the failing rows the category count is a mere filler and is not compared.
    if (c.rc != 0) continue;
    EXPECT_EQ(c.categories, m_rtu->m_regex->m_numberOfCategories) << c.path;
    uint32_t version = 0, sequence = 9;
    KxRTUGetVersionInfo(m_rtu, &version, &sequence);
    EXPECT_EQ(0u, sequence);
    EXPECT_GE(version, 5021u);
  }
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseLoad: Regex header not found in noregex.rtu."));
  // Without validation the changed byte goes unnoticed.
  KxCategorizationEngineSetCRC32Validation(0);
  EXPECT_EQ(0, Load("spoilt.rtu"));
}

// The load leaves the pool that was current when it began: the caller may
// still be allocating the update's memory from the update's slot.
TEST_F(RTUTest, LoadKeepsTheCallersMemoryPool) {
  WriteUpdate6("six.rtu", 1234, 7);
  // 1 << 20 elements of 8 bytes give the pool 8 MiB. The vector must outlive both the pool's use
  // and the record.
  std::vector<uint64_t> region(1 << 20);
  KxCEMemoryPool* pool = KxCEMemoryPoolInit(region.data(), region.size() * sizeof(uint64_t));
  ASSERT_NE(nullptr, pool);
  KxCEMemoryPoolSet(pool);
  KxRTU* rtu = KxRTUInit("six.rtu");
  ASSERT_NE(nullptr, rtu);
  EXPECT_EQ(0, KxRTULoad(rtu));
  EXPECT_EQ(pool, g_memoryPool);
  EXPECT_EQ(2, rtu->m_regex->m_numberOfCategories);
  KxRTUDestroy(rtu);
  // The global pointer must be cleared before `region` goes out of scope, or later allocations
  // would go to freed memory.
  KxCEMemoryPoolSet(nullptr);
}

// The generator's version-6 file holds the list exactly as the library
// writes it, and the library reads it back; plain and enciphered.
TEST_F(RTUTest, GeneratedVersionSixFileRoundTrips) {
  WriteBytes("rtu6.json", Rtu6Description(1234, 7));
  for (bool encrypt : {false, true}) {
    // Each round starts from a fresh library state, so the trace handler, the engine and the key
    // are set again. Encryption is switched off for the plain round alone; the other keeps the
    // fresh engine's setting, to match --encrypt.
    kxurldbtest::ResetLibrary();
    KxCategorizationEngineSetTraceHandler(&TraceCapture::Handler);
    KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    kxurldbtest::UseServerKey();
    if (!encrypt) {
      ASSERT_EQ(0, KxCategorizationEngineSetDatabaseEncryption(0));
    }
    const std::string run = std::string(MASTERDBGEN_PATH) + (encrypt ? " --encrypt" : "") +
                            " --json rtu6.json -o six.rtu 2>/dev/null";
    ASSERT_EQ(0, std::system(run.c_str()));
    ASSERT_EQ(0, Load("six.rtu")) << encrypt;
    uint32_t version = 0, sequence = 0;
    KxRTUGetVersionInfo(m_rtu, &version, &sequence);
    EXPECT_EQ(1234u, version);
    EXPECT_EQ(7u, sequence);
    ASSERT_EQ(2, m_rtu->m_regex->m_numberOfCategories);

    // What the library writes for the list it read.
    KxFileHandle* out = KxFileHandleInit(nullptr, 0, 0);
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(0, out->m_vt.m_Open(out->m_filePtr, "written.bin", "wb"));
    ASSERT_EQ(0, out->m_vt.m_WriteUShort(out->m_filePtr, m_rtu->m_regex->m_numberOfCategories));
    for (uint16_t i = 0; i < m_rtu->m_regex->m_numberOfCategories; ++i)
      ASSERT_EQ(0, KxRegExWrite(&m_rtu->m_regex->m_regex[i], out));
    // Done before the file is read back, so that no written bytes are still held by the handle.
    KxFileHandleDestroy(out);
    const std::string written = ReadBytes("written.bin");
    const std::string file = kxdbgen::BuildRtu6(Rtu6Description(1234, 7));
    // The first 12 bytes are the magic, version and sequence, which the writing loop does not
    // produce, so the comparison starts at the category count.
    EXPECT_EQ(written, file.substr(12));
    // BuildRtu6 returns plain bytes, so the whole file can be compared only in the plain round.
    if (!encrypt) {
      EXPECT_EQ(file, ReadBytes("six.rtu"));
    }
    // The record must go before the next round resets the library, and the null keeps Load and
    // TearDown from freeing it again.
    KxRTUDestroy(m_rtu);
    m_rtu = nullptr;
  }
}

}  // namespace
