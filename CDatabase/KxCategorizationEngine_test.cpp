/*
 * Exercises the engine's global lifecycle through its public functions: start, settings, memory
 * environment, version text and shutdown. The engine is process-wide state, so tests that start it
 * more than once call Destroy between rounds; without that, the second Init would keep the old
 * settings. Expected return codes are mostly written as plain numbers, with 0 for success.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KxCESharedMemory.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::DefaultParams;
using kxurldbtest::TraceCapture;

// StartEngine returns false because these tests make the first Init call themselves, with their
// own parameters or a forced allocation failure.
class KxEngineTest : public kxurldbtest::EngineTest {
 protected:
  bool StartEngine() const override { return false; }
};

// The database counts as unencrypted only when integration 199 and mark 248 come together; rows
// two and three each break one half and expect 1. CRC validation needs exactly 1, so 2 reads back
// as 0. Small sizes are raised to their minimum: 999 becomes 1000 and 299 becomes 300, while
// larger values pass unchanged.
TEST_F(KxEngineTest, InitNormalisesSettings) {
  struct Case {
    uint16_t integration;
    uint8_t disable;
    uint8_t crc;
    uint32_t tps, index;
    uint8_t encrypted, validate;
    uint32_t tpsOut, indexOut;
  } cases[] = {
      {199, 248, 1, 999, 299, 0, 1, 1000, 300},
      {199, 247, 2, 1000, 300, 1, 0, 1000, 300},
      {7, 248, 0, 5000, 1024, 1, 0, 5000, 1024},
  };
  for (const auto& c : cases) {
    KxCategorizationEngineInitParams p = DefaultParams();
    p.m_integrationType = c.integration;
    p.m_disableBufferManager = c.disable;
    p.m_enableCrc32Validation = c.crc;
    p.m_tpsWindowSize = c.tps;
    p.m_maxIndexMemory = c.index;
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    EXPECT_EQ(c.encrypted, KxCategorizationEngineIsDatabaseEncrypted()) << c.integration;
    EXPECT_EQ(c.validate, KxCategorizationEngineGetCRC32Validation());
    EXPECT_EQ(c.tpsOut, KxCategorizationEngineGetTPSWindowSize());
    EXPECT_EQ(c.indexOut, KxCategorizationEngineGetMaxIndexMem());
    EXPECT_EQ(1024u, KxCategorizationEngineGetDbBufferSize());
    EXPECT_EQ(4096u, KxCategorizationEngineGetHostIndexBufferSize());
    KxCategorizationEngineDestroy();
  }
  // With the engine destroyed the getters fall back to fixed answers: encrypted, and a window size
  // of 0.
  EXPECT_EQ(1, KxCategorizationEngineIsDatabaseEncrypted());
  EXPECT_EQ(0u, KxCategorizationEngineGetTPSWindowSize());
}

TEST_F(KxEngineTest, SecondInitKeepsTheFirstSettings) {
  KxCategorizationEngineInitParams p = DefaultParams();
  p.m_tpsWindowSize = 4000;
  ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  p.m_tpsWindowSize = 8000;
  // A repeated Init reports success but ignores its parameters, so the window stays 4000 rather
  // than 8000. Null parameters are still an error while the engine is running.
  EXPECT_EQ(0, KxCategorizationEngineInit(&p));
  EXPECT_EQ(4000u, KxCategorizationEngineGetTPSWindowSize());
  EXPECT_TRUE(TraceCapture::Contains("KxCategorizationEngineInit: Categorization Engine is already initialized."));
  EXPECT_EQ(1, KxCategorizationEngineInit(nullptr));
}

// Six swap buffers out of a maximum of five is refused with 85, and the failed start must leave
// neither an engine nor a trace object.
TEST_F(KxEngineTest, InvalidBufferParametersFailStart) {
  KxCategorizationEngineInitParams p = DefaultParams();
  p.m_maxDbBuffers = 5;
  p.m_maxDbBuffersForSwap = 6;
  EXPECT_EQ(85, KxCategorizationEngineInit(&p));
  EXPECT_EQ(0, KxCategorizationEngineIsInitialized());
  EXPECT_EQ(nullptr, KxCategorizationEngineGetTraceObject());
}

// The failing allocation's position decides the code: the first gives the allocation error, the
// second the mutex error. The last Init shows that a failed start does not block a later one.
TEST_F(KxEngineTest, AllocationFailuresLeaveNoEngine) {
  struct Case {
    long failing;
    int rc;
  } cases[] = {{1, KX_ERROR_FAILED_ALLOCATION}, {2, KX_ERROR_MUTEX_INIT}};
  for (const auto& c : cases) {
    KxTestFailNthAllocation(c.failing);
    KxCategorizationEngineInitParams p = DefaultParams();
    EXPECT_EQ(c.rc, KxCategorizationEngineInit(&p));
    EXPECT_EQ(0, KxCategorizationEngineIsInitialized());
  }
  KxTestFailNthAllocation(0);
  KxCategorizationEngineInitParams p = DefaultParams();
  EXPECT_EQ(0, KxCategorizationEngineInit(&p));
}

// The text has 47 characters, so 47 bytes are too few and 48 are just enough. On refusal the
// buffer is emptied and the length goes from 99 to 0.
TEST_F(KxEngineTest, VersionStringNeedsRoomForItsTerminator) {
  char buffer[64];
  uint32_t length = 99;
  EXPECT_EQ(nullptr, KxCategorizationEngineGetVersionString(buffer, 47, &length));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(buffer, KxCategorizationEngineGetVersionString(buffer, 48, &length));
  EXPECT_STREQ("Kestrion Categorization Engine version 5.5.0.13", buffer);
  EXPECT_EQ(47u, length);
  KxCategorizationEngineVersionInfo info{};
  KxCategorizationEngineGetVersion(&info);
  EXPECT_EQ(13, info.m_buildVersionNumber);
  EXPECT_NE(nullptr, KxCategorizationEngineGetCompilerVersionString(buffer, sizeof buffer, &length));
}

// T is 8 GiB. With no sizes given, 400 MiB and 8 MiB are set aside for the second and third parts
// and the first takes the rest; each output is half its part, so 400 MiB yields 209715200.
// Explicit sizes must add up to the total: one byte short or over gives 85, and a total of T - 1
// gives 2.
TEST_F(KxEngineTest, SharedBlockSizesSplitAsSpecified) {
  const uint64_t T = 8589934592ull;
  struct Case {
    uint64_t total, d, r, c;
    int rc;
    uint64_t dbOut, rtuOut, cdbOut;
  } cases[] = {
      {T, 0, 0, 0, 0, (T - 419430400ull - 8388608ull) / 2, 209715200ull, 4194304ull},
      {T - 1, 0, 0, 0, 2, 0, 0, 0},
      {T, T / 2, T / 4, T / 4 - 1, 85, 0, 0, 0},
      {T, T / 2, T / 4, T / 4, 0, T / 4, T / 8, T / 8},
      {T, T + 1, 0, 0, 85, 0, 0, 0},
  };
  for (const auto& c : cases) {
    KxCategorizationEngineMemoryEnvironmentParams p{};
    p.m_dataSize = c.total;
    p.m_dbDataSize = c.d;
    p.m_rtuDataSize = c.r;
    p.m_cdbDataSize = c.c;
    uint64_t db = 0, rtu = 0, cdb = 0, handle = 0;
    ASSERT_EQ(c.rc, KxCategorizationEngineMECheckCalculateSizes(&p, &db, &rtu, &cdb, &handle)) << c.d;
    // The outputs are compared only for accepted splits.
    if (c.rc != 0) continue;
    EXPECT_EQ(c.dbOut, db);
    EXPECT_EQ(c.rtuOut, rtu);
    EXPECT_EQ(c.cdbOut, cdb);
    EXPECT_EQ(0x100000u, handle);
  }
}

TEST_F(KxEngineTest, HandleCountIsCheckedBeforeTheBlockIsTouched) {
  KxCategorizationEngineInitParams p = DefaultParams();
  ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  alignas(8) static unsigned char block[64];
  KxCategorizationEngineMemoryEnvironmentParams env{};
  env.m_mode = KX_MEM_READER;
  env.m_data = block;
  env.m_numberOfHandles = 99;
  EXPECT_EQ(85, KxCategorizationEngineSetMemoryEnvironment(&env));
  // The largest accepted request is 98, stored as 99; a request for 0 is stored as 16.
  env.m_numberOfHandles = 98;
  EXPECT_EQ(0, KxCategorizationEngineSetMemoryEnvironment(&env));
  EXPECT_EQ(99u, g_sharedMode->m_maxHandles);
  // The environment can be set once per engine, hence 110 here and the fresh Init before the next
  // case.
  EXPECT_EQ(110, KxCategorizationEngineSetMemoryEnvironment(&env));
  KxCategorizationEngineDestroy();

  ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  env.m_numberOfHandles = 0;
  EXPECT_EQ(0, KxCategorizationEngineSetMemoryEnvironment(&env));
  EXPECT_EQ(16u, g_sharedMode->m_maxHandles);
  EXPECT_EQ(1, KxCategorizationEngineGetDuplicateRegex());
  KxCategorizationEngineSwitchSharedRTU();
  EXPECT_EQ(1, g_sharedMode->m_currentRTUNdx);
}

TEST_F(KxEngineTest, EncryptionFlagIsSetOnceForAnOutsideIntegration) {
  for (uint16_t integration : {7, 199}) {
    KxCategorizationEngineInitParams p = DefaultParams();
    p.m_integrationType = integration;
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    EXPECT_EQ(0, KxCategorizationEngineSetDatabaseEncryption(0));
    EXPECT_EQ(0, KxCategorizationEngineIsDatabaseEncrypted());
    // After a 0 has been set, integration 7 may not change the flag to 1, but 199 may. Without an
    // engine the call returns 108.
    EXPECT_EQ(integration == 199 ? 0 : -1, KxCategorizationEngineSetDatabaseEncryption(1));
    KxCategorizationEngineDestroy();
  }
  EXPECT_EQ(108, KxCategorizationEngineSetDatabaseEncryption(1));
}

TEST_F(KxEngineTest, ScratchpadOffsetIsPublished) { EXPECT_EQ(56u, KxCategorizationEngineGetLockScratchpadOffset()); }

}  // namespace
