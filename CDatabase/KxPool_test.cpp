#include "KxPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KxTestEngine.h"

namespace {

using kxurldbtest::TraceCapture;

class KxPoolTest : public kxurldbtest::EngineTest {};

struct IndexedPool {
  explicit IndexedPool(uint32_t chunkSize, uint32_t maxChunks = 100) : pool(KxIndexedPoolInit(chunkSize, maxChunks)) {}
  ~IndexedPool() { KxIndexedPoolDestroy(pool); }
  KxIndexedPool* pool;
};

TEST_F(KxPoolTest, RecordsOfOneSizeKeepAllocationOrderAcrossChunks) {
  IndexedPool p(200);  // first chunk holds fewer records than the next ones
  ASSERT_NE(nullptr, p.pool);
  std::vector<void*> records;
  for (uint32_t i = 0; i < 40; ++i) {
    auto* r = static_cast<uint32_t*>(KxIndexedPoolAlloc(p.pool, 12, nullptr));
    ASSERT_NE(nullptr, r) << i;
    *r = i;
    records.push_back(r);
  }
  EXPECT_GT(p.pool->m_chunkCount, 3u);
  EXPECT_EQ(40u, KxIndexedPoolIndexSize(p.pool));
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(records[i], KxIndexedPoolAt(p.pool, i)) << i;

  EXPECT_EQ(nullptr, KxIndexedPoolAt(p.pool, 40));
  EXPECT_TRUE(TraceCapture::Contains("KxIndexedPoolIndexAt: Memory block index out of bounds"));

  // After a clear the kept chunks are reused from the first one on.
  uint32_t chunks = p.pool->m_chunkCount;
  KxIndexedPoolClear(p.pool);
  EXPECT_EQ(0u, KxIndexedPoolIndexSize(p.pool));
  for (uint32_t i = 0; i < 40; ++i) ASSERT_NE(nullptr, KxIndexedPoolAlloc(p.pool, 12, nullptr));
  EXPECT_EQ(chunks, p.pool->m_chunkCount);
  EXPECT_EQ(records[0], KxIndexedPoolAt(p.pool, 0));
}

TEST_F(KxPoolTest, LargeRecordsGetADoubledChunkAndTheMaximumHolds) {
  IndexedPool p(96, 2);
  void* big = KxIndexedPoolAlloc(p.pool, 300, nullptr);
  ASSERT_NE(nullptr, big);
  std::memset(big, 0x5A, 300);  // ASan: the record really has 300 bytes
  EXPECT_EQ(2u, p.pool->m_chunkCount);
  EXPECT_TRUE(TraceCapture::Contains("KxIndexedPoolAlloc: Increasing pool chunk size to  "));
  // Both chunks are full for this size and the maximum is reached.
  EXPECT_EQ(nullptr, KxIndexedPoolAlloc(p.pool, 300, nullptr));
  KxIndexedPoolSetMaxChunk(p.pool, 3);
  EXPECT_NE(nullptr, KxIndexedPoolAlloc(p.pool, 300, nullptr));
  EXPECT_EQ(nullptr, KxIndexedPoolAlloc(p.pool, 0xFFFFFF00u, nullptr));
}

int CompareU32(const void* a, const void* b) {
  uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST_F(KxPoolTest, HeapSortOrdersRecordsWithoutMovingThem) {
  for (uint32_t n : {0u, 1u, 2u, 57u}) {
    IndexedPool p(256);
    std::vector<uint32_t*> records;
    for (uint32_t i = 0; i < n; ++i) {
      auto* r = static_cast<uint32_t*>(KxIndexedPoolAlloc(p.pool, sizeof(uint32_t), nullptr));
      *r = (i * 7919u) % 31u;
      records.push_back(r);
    }
    KxIndexedPoolHeapSort(p.pool, CompareU32);
    EXPECT_EQ(nullptr, p.pool->m_compareFunc);
    for (uint32_t i = 1; i < n; ++i)
      ASSERT_LE(*static_cast<uint32_t*>(KxIndexedPoolAt(p.pool, i - 1)),
                *static_cast<uint32_t*>(KxIndexedPoolAt(p.pool, i)))
          << n;
    if (n == 1) {
      EXPECT_EQ(records[0], KxIndexedPoolAt(p.pool, 0));
    }
  }
}

TEST_F(KxPoolTest, SimplePoolBumpsAndClears) {
  // Raised to 48: 24 bytes of room per fresh chunk, none left in the first
  // (it holds the pool record).
  KxPool* pool = KxPoolInit(10, 3);
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(48u, pool->m_chunkSize);
  void* a = KxPoolAlloc(pool, 3);
  void* b = KxPoolAlloc(pool, 4);
  EXPECT_EQ(static_cast<char*>(a) + 4, b);
  EXPECT_NE(nullptr, KxPoolAlloc(pool, 24));  // a third chunk
  EXPECT_EQ(nullptr, KxPoolAlloc(pool, 24));  // the maximum
  EXPECT_EQ(nullptr, KxPoolAlloc(pool, 25));  // never fits a chunk
  KxPoolClear(pool);
  EXPECT_NE(nullptr, KxPoolAlloc(pool, 24));
  KxPoolDestroy(pool);
  EXPECT_EQ(nullptr, KxPoolAlloc(nullptr, 4));
}

}  // namespace
