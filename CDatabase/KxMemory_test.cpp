/*
 * Checks pool arithmetic, guard bytes, thread separation, injected failures and leak records
 * against the real allocator. Pool, guard flag and failure counter are state outside the fixture,
 * so each test sets what it needs and teardown clears it. Expected numbers assume a 24-byte pool
 * record and rounding to 8.
 */
#include "KxMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "KxTestHooks.h"

namespace {

class KxMemoryTest : public ::testing::Test {
 protected:
  // Without this a test that stops early would leave its pool, guard mode or pending failure to
  // the next one.
  void TearDown() override {
    KxCEMemoryPoolSet(nullptr);
    KxCEMemorySetDetectWrite(0);
    KxTestFailNthAllocation(0);
  }
  // Aligned to 8 because the pool record, with its pointer and 64-bit sizes, is placed at the
  // start.
  alignas(8) unsigned char m_region[1024];
};

TEST_F(KxMemoryTest, PoolHandsOutRoundedBlocksAndResets) {
  KxCEMemoryPool* pool = KxCEMemoryPoolInit(m_region, sizeof m_region);
  ASSERT_NE(nullptr, pool);
  // 1024 bytes less the 24 of the record.
  EXPECT_EQ(1000u, pool->m_totalSize);
  EXPECT_EQ(nullptr, KxCEMemoryPoolInit(m_region, 24));
  // Initialising a pool does not make it current.
  EXPECT_EQ(0u, KxCEGetMemoryPoolTotalSize());

  KxCEMemoryPoolSet(pool);
  void* first = KxMallocO(1);
  EXPECT_EQ(m_region + 24, first);
  // One byte is rounded up to 8, leaving 992 of 1000.
  EXPECT_EQ(992u, KxCEGetMemoryPoolAvailSize());
  EXPECT_EQ(nullptr, KxMallocO(1001));
  EXPECT_EQ(992u, KxCEGetMemoryPoolAvailSize());
  EXPECT_EQ(nullptr, KxReallocO(first, 16));
  KxFreeO(first);  // ignored while a pool is set
  EXPECT_EQ(992u, KxCEGetMemoryPoolAvailSize());
  KxCEMemoryPoolReset(pool);
  EXPECT_EQ(1000u, KxCEGetMemoryPoolAvailSize());
  // After the reset the pool starts again at the same address.
  EXPECT_EQ(first, KxMallocO(8));
  // Heap variants never touch the pool.
  void* heap = KxMallocHeapO(16);
  EXPECT_TRUE(heap < (void*)m_region || heap >= (void*)(m_region + sizeof m_region));
  KxCEMemoryPoolSet(nullptr);
  KxFreeHeapO(heap);
}

TEST_F(KxMemoryTest, ZeroSizesFailAndLeaveTheBlock) {
  EXPECT_EQ(nullptr, KxMallocO(0));
  EXPECT_EQ(nullptr, KxCallocO(4, 0));
  void* p = KxMallocO(8);
  EXPECT_EQ(nullptr, KxReallocO(p, 0));
  KxFreeO(p);
}

TEST_F(KxMemoryTest, GuardModeSurroundsEachBlock) {
  KxCEMemorySetDetectWrite(1);
  unsigned char* p = static_cast<unsigned char*>(KxMallocO(10));
  ASSERT_NE(nullptr, p);
  unsigned char* block = p - 128;
  uint64_t total;
  std::memcpy(&total, block, 8);
  // 10 caller bytes plus two guards of 128.
  EXPECT_EQ(266u, total);
  for (int i = 8; i < 128; ++i) ASSERT_EQ(0xAA, block[i]) << i;
  for (int i = 0; i < 128; ++i) ASSERT_EQ(0xBB, p[10 + i]) << i;
  std::memcpy(p, "0123456789", 10);
  p = static_cast<unsigned char*>(KxReallocO(p, 20));
  EXPECT_EQ(0, std::memcmp(p, "0123456789", 10));
  // The rear guard has moved to the new end, byte 20.
  EXPECT_EQ(0xBB, p[20]);
  KxFreeO(p);
  unsigned char* z = static_cast<unsigned char*>(KxCallocO(3, 5));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(0, z[i]);
  KxFreeO(z);
}

TEST_F(KxMemoryTest, PoolBelongsToTheThreadThatSetIt) {
  KxCEMemoryPool* pool = KxCEMemoryPoolInit(m_region, sizeof m_region);
  KxCEMemoryPoolSet(pool);
  void* other = nullptr;
  // A new thread starts with a null pool pointer of its own, so its block comes from the heap.
  std::thread t([&] {
    other = KxMallocO(64);
    std::memset(other, 1, 64);
    KxFreeO(other);  // a heap block: freed, which ASan and LeakSanitizer check
  });
  t.join();
  EXPECT_TRUE(other < (void*)m_region || other >= (void*)(m_region + sizeof m_region));
  EXPECT_EQ(1000u, KxCEGetMemoryPoolAvailSize());
}

TEST_F(KxMemoryTest, InjectedFailureHitsTheNthAllocation) {
  KxTestFailNthAllocation(2);
  void* a = KxMallocO(8);
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(nullptr, KxCallocO(1, 8));
  // Only the second allocation fails; the third succeeds again.
  void* c = KxMallocO(8);
  EXPECT_NE(nullptr, c);
  KxFreeO(a);
  KxFreeO(c);
}

TEST_F(KxMemoryTest, TrackedBlocksAreRecordedAndForgotten) {
  // Starts from fresh tables so that the counts below are exact.
  KxTestResetMemoryTracking();
  void* p = KxMallocR(16, "here.c", 12);
  KxHashTable* live = GetMemThreadInfo()->m_allocated;
  ASSERT_EQ(1u, KxHashTableGetNumberOfItems(live));
  const MemData_t* record = static_cast<const MemData_t*>(KxHashTableFind(live, p));
  ASSERT_NE(nullptr, record);
  EXPECT_STREQ("here.c", record->m_file);
  EXPECT_EQ(16u, record->m_size);
  KxFreeR(p, "here.c", 13);
  testing::internal::CaptureStdout();
  HTPrint(live);
  EXPECT_EQ("**** NO MEMORY LEAKS ****\nStatistics\n\tAllocs :\t1\n\tDeallocs :\t1\n",
            testing::internal::GetCapturedStdout());

  // A block released by another thread is found in this thread's table.
  void* q = KxMallocR(8, "there.c", 1);
  // The releasing thread has no record of the block in its own table and must search the others.
  std::thread([q] { KxFreeR(q, "there.c", 2); }).join();
  EXPECT_EQ(0u, KxHashTableGetNumberOfItems(live));
  KxTestResetMemoryTracking();
}

}  // namespace
