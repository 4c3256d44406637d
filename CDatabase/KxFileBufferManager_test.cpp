/*
 * Real files with a known byte pattern are read through page caches of a few pages, and the tests
 * then check the bytes returned, the counters and which pages are still cached. A control block
 * ties a cache, a file identifier and an open handle together, and most page requests go through
 * one. Standalone behaviour comes first: limits, replacement, waiting and failed allocation.
 * Preloading, whole-file pinning under several threads and bad input follow. Held pages are
 * released before a test looks at the replacement order, since a held page is not on the available
 * list.
 */
#include "KxFileBufferManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KxFileHandle.h"
#include "KxFilePointer.h"
#include "KxTestEngine.h"
#include "KxTestHooks.h"

namespace {

using kxurldbtest::Pattern;

struct ManagerDeleter {
  void operator()(KxFileBufferManager* m) const { KxFileBufferManagerDestroy(m); }
};
using ManagerPtr = std::unique_ptr<KxFileBufferManager, ManagerDeleter>;
struct HandleDeleter {
  void operator()(KxFileHandle* h) const { KxFileHandleDestroy(h); }
};
using HandlePtr = std::unique_ptr<KxFileHandle, HandleDeleter>;

class PageCacheTest : public kxurldbtest::EngineTest {
 protected:
  // Each call rewrites the same data.bin. The checks are EXPECT and not ASSERT because gtest's
  // ASSERT macros need a function that returns void.
  HandlePtr Open(const std::string& bytes) {
    kxtest::WriteFile("data.bin", bytes);
    HandlePtr h(KxFileHandleInit(nullptr, 0, 0));
    EXPECT_EQ(0, h->m_vt.m_Open(h->m_filePtr, "data.bin", "rb"));
    return h;
  }
  // The page size is in bytes here: Init is called directly, without LimitsCheck, which is the
  // step that turns units into bytes. A file size of 0 leaves the page limit as given.
  static ManagerPtr Make(uint32_t pageSize, uint32_t pages, uint32_t swap, uint32_t fileSize = 0) {
    KxFileBufferManagerParams p{pageSize, pages, swap, 0};
    return ManagerPtr(KxFileBufferManagerInit(&p, fileSize));
  }
  // Looks a page up without loading it; `offset` must be the start of a page. A hit holds the
  // page, so it has to be released again, and that moves an unpinned page to the newest end of the
  // replacement order. No lock is taken, so call this only while no other thread uses the cache.
  static bool Cached(KxFileBufferManager* m, uint32_t offset, uintptr_t id) {
    KxFileBufferCB probe;
    KxFileBufferCBInit(&probe, m, id, nullptr);
    KxFileBuffer* b = KxFileBufferManagerGetBufferByOffset(&probe, offset);
    if (b != nullptr) KxFileBufferManagerReleaseBuffer(&probe, b);
    return b != nullptr;
  }
};

TEST_F(PageCacheTest, LimitsDefaultsAndBuckets) {
  EXPECT_EQ(100000u, KxFileBufferManagerLimitCheck(0, 2, 100000));
  EXPECT_EQ(2u, KxFileBufferManagerLimitCheck(1, 2, 100000));
  EXPECT_EQ(5u, KxFileBufferManagerLimitCheck(5, 2, 100000));

  // A size of 0 becomes one unit, which is 1 KiB for a database cache.
  KxFileBufferManagerParams db{0, 0, 0, 0};
  KxFileBufferManagerLimitsCheck(&db, 1);
  EXPECT_EQ(1024u, db.m_bufferSize);
  EXPECT_EQ(100000u, db.m_maxBuffers);
  EXPECT_EQ(10000u, db.m_maxBuffersForSwap);
  EXPECT_EQ(0, KxFileBufferManagerValidateParams(&db));

  // Two units of 4 KiB give 8192 bytes, and 10 pages are raised to the minimum of 1000. The swap
  // limit of 0 becomes 10000, which is above the page limit, and the record is refused with 85.
  KxFileBufferManagerParams host{2, 10, 0, 0};
  KxFileBufferManagerLimitsCheck(&host, 0);
  EXPECT_EQ(8192u, host.m_bufferSize);
  EXPECT_EQ(1000u, host.m_maxBuffers);
  EXPECT_EQ(10000u, host.m_maxBuffersForSwap);
  EXPECT_EQ(85, KxFileBufferManagerValidateParams(&host));
  EXPECT_EQ(nullptr, KxFileBufferManagerInit(&host, 0));

  // A limit equal to a bucket count gets the next larger count: 65537 pages give 131071 buckets.
  const std::pair<uint32_t, uint32_t> buckets[] = {
      {0, 65537}, {65537, 131071}, {100000, 131071}, {1750008, 1750009}, {2000000, 2000003}};
  for (auto [pages, expected] : buckets) EXPECT_EQ(expected, KxFileBufferManagerGetNumOfBuckets(pages)) << pages;

  // 10485760 bytes are 2560 pages of 4096; a tenth more, 256, makes 2816, which replaces the 1000
  // asked for.
  ManagerPtr sized = Make(4096, 1000, 10, 10485760);
  ASSERT_NE(nullptr, sized);
  EXPECT_EQ(2816u, sized->m_maxBuffers);
  EXPECT_EQ(2816u, sized->m_maxBuffersTypical);
  EXPECT_EQ(KxFileBufferManagerGetNumOfBuckets(2816), sized->m_numberOfBuckets);
}

TEST_F(PageCacheTest, ReplacesTheLeastRecentlyReleasedPageAndShrinksForSwap) {
  HandlePtr h = Open(Pattern(8 * 1024));
  // Eight file pages against a limit of four: the file cannot be held whole, so nothing is pinned
  // and replacement is at work.
  ManagerPtr m = Make(1024, 4, 2);
  KxFileBufferCB cb;
  KxFileBufferCBInit(&cb, m.get(), 7, h.get());
  // Pages 0..3 in turn: each request releases the previous page.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_NE(nullptr, KxFileBufferManagerGetBuffer(&cb, i * 1024 + 5));
  // Touch page 0 again so page 1 becomes the oldest release.
  ASSERT_NE(nullptr, KxFileBufferManagerGetBuffer(&cb, 0));
  // The block gives up page 0 before it takes another, so the available order is 1, 2, 3, 0 and
  // page 1 makes room for page 4.
  KxFileBuffer* b = KxFileBufferManagerGetBuffer(&cb, 4 * 1024);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(4u, m->m_numberOfBuffers);
  EXPECT_EQ(Pattern(8 * 1024).substr(4096, 1024), std::string(reinterpret_cast<char*>(b->m_buffer), b->m_size));
  // Back on the available list, page 4 takes part in the release order that the shrink below
  // follows.
  KxFileBufferManagerReleaseBuffer(&cb, b);
  EXPECT_FALSE(Cached(m.get(), 1024, 7));
  EXPECT_TRUE(Cached(m.get(), 0, 7));
  EXPECT_FALSE(Cached(m.get(), 0, 8));  // another file's identifier

  // Release order now: 2, 3, 0, 4 (the probes re-released 0 last but one).
  KxFileBufferManagerBeginSwap(m.get());
  EXPECT_EQ(2u, m->m_maxBuffers);
  EXPECT_EQ(2u, m->m_numberOfBuffers);
  EXPECT_FALSE(Cached(m.get(), 2048, 7));
  EXPECT_FALSE(Cached(m.get(), 3072, 7));
  EXPECT_TRUE(Cached(m.get(), 0, 7));
  EXPECT_TRUE(Cached(m.get(), 4096, 7));
  // Ending the swap brings back the limit, not the pages that were dropped.
  KxFileBufferManagerEndSwap(m.get());
  EXPECT_EQ(4u, m->m_maxBuffers);
}

// Standalone, a cache makes its bucket array (512 KiB at least) with its first
// page: one never read through costs none, and a refused array fails that
// request alone.
TEST_F(PageCacheTest, BucketsComeWithTheFirstPage) {
  HandlePtr h = Open(Pattern(4 * 1024));
  ManagerPtr m = Make(1024, 4, 2);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(nullptr, m->m_buffers);
  // A lookup must answer "not cached" while the bucket array is still null.
  EXPECT_FALSE(Cached(m.get(), 0, 7));
  KxFileBufferCB cb;
  KxFileBufferCBInit(&cb, m.get(), 7, h.get());
  // The next allocation fails, which is the one for the bucket array; 0 switches the hook off
  // again.
  KxTestFailNthAllocation(1);
  EXPECT_EQ(nullptr, KxFileBufferManagerGetBuffer(&cb, 5));
  KxTestFailNthAllocation(0);
  EXPECT_EQ(nullptr, m->m_buffers);
  EXPECT_EQ(0u, m->m_numberOfBuffers);
  // The same block works again after the failure. Offset 1029 lies in page 1, so the page's data
  // starts at file offset 1024.
  KxFileBuffer* b = KxFileBufferManagerGetBuffer(&cb, 1024 + 5);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(Pattern(4 * 1024).substr(1024, 1024), std::string(reinterpret_cast<char*>(b->m_buffer), b->m_size));
  KxFileBufferManagerReleaseBuffer(&cb, b);
  EXPECT_NE(nullptr, m->m_buffers);
  EXPECT_TRUE(Cached(m.get(), 1024, 7));
  // An unused cache goes as well (ASan: nothing leaks).
  ManagerPtr unused = Make(1024, 4, 2);
  EXPECT_EQ(nullptr, unused->m_buffers);
}

TEST_F(PageCacheTest, RequestWaitsWhileEveryPageIsHeld) {
  HandlePtr h = Open(Pattern(4 * 1024));
  // Two pages for a file of four: nothing is pinned, and the two blocks below use up the whole
  // limit.
  ManagerPtr m = Make(1024, 2, 1);
  KxFileBufferCB a, b, c;
  KxFileBufferCBInit(&a, m.get(), 1, h.get());
  KxFileBufferCBInit(&b, m.get(), 1, h.get());
  KxFileBufferCBInit(&c, m.get(), 1, h.get());
  ASSERT_NE(nullptr, KxFileBufferManagerGetBuffer(&a, 0));
  ASSERT_NE(nullptr, KxFileBufferManagerGetBuffer(&b, 1024));

  std::atomic<bool> done{false};
  KxFileBuffer* got = nullptr;
  std::thread t([&] {
    got = KxFileBufferManagerGetBuffer(&c, 2048);
    done = true;
  });
  // Gives the thread time to reach the wait. If it starts late, `done` is still false, so a slow
  // machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  KxFileBufferManagerReleaseBuffer(&a, a.m_buffer);
  // Polls for about ten seconds at most. The join orders the thread's write to `got`, a plain
  // pointer, before the reads below.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.join();
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(2048u, got->m_offset);
  EXPECT_EQ(2u, m->m_numberOfBuffers);
  EXPECT_FALSE(Cached(m.get(), 0, 1));  // the released page was the one reused
  KxFileBufferManagerReleaseBuffer(&b, b.m_buffer);
  KxFileBufferManagerReleaseBuffer(&c, c.m_buffer);
}

TEST_F(PageCacheTest, FilePointerThroughTheCacheReadsWhatTheFileHolds) {
  const std::string bytes = Pattern(3000);
  HandlePtr h = Open(bytes);
  // 3000 bytes make three pages, the last of 952 bytes, and only two fit, so reading to the end
  // has to replace a page.
  ManagerPtr m = Make(1024, 2, 1);
  KxFileBufferCB cb;
  KxFileBufferCBInit(&cb, m.get(), 3, h.get());
  KxFilePointer* p = KxFilePointerInit(nullptr, 1, &cb);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, p->m_useBufferManager);
  // Two bytes come from page 0 and two from page 1. A block holds one page at a time, so the value
  // is put together across a page change, most significant byte first.
  ASSERT_EQ(0, KxFilePointerSeek(p, 1022));  // a u32 across the page boundary
  uint32_t v = 0;
  ASSERT_EQ(0, KxFilePointerReadULong(p, &v));
  EXPECT_EQ(uint32_t(uint8_t(bytes[1022])) << 24 | uint32_t(uint8_t(bytes[1023])) << 16 |
                uint32_t(uint8_t(bytes[1024])) << 8 | uint8_t(bytes[1025]),
            v);
  ASSERT_EQ(0, KxFilePointerSeek(p, 0));
  std::string read;
  uint8_t byte = 0;
  while (read.size() < bytes.size() && KxFilePointerReadUChar(p, &byte) == 0) read.push_back(char(byte));
  EXPECT_EQ(bytes, read);  // the last byte included
  EXPECT_EQ(-1, KxFilePointerReadUChar(p, &byte));
  KxFilePointer* saved = nullptr;
  // Offset 2000 is in page 1 and offset 10 in page 0, so restoring the position has to cross
  // pages.
  ASSERT_EQ(0, KxFilePointerSeek(p, 2000));
  saved = KxFilePointerSavePosition(p);
  ASSERT_EQ(0, KxFilePointerSeek(p, 10));
  KxFilePointerRestorePosition(p, saved);
  EXPECT_EQ(2000u, KxFilePointerGetOffset(p));
  KxFilePointerDestroy(p);
  // The block may still hold a page after the file pointer is gone; it is given back before the
  // cache is destroyed.
  if (cb.m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(&cb, cb.m_buffer);
}

// Shared modes: preload fills the cache, then it is frozen and never loads.
TEST_F(PageCacheTest, PreloadFreezesTheCacheInTheWriterMode) {
  const std::string bytes = Pattern(3000);  // the tail page is partial
  HandlePtr h = Open(bytes);
  KxMemoryEnvironmentMode saved = g_sharedMode->m_mode;
  // The mode has to cover both Init, which then makes no condition, and Preload, which then
  // freezes the cache. The checks in between are EXPECT, as an early return would leave the global
  // mode changed for later tests.
  g_sharedMode->m_mode = KX_MEM_WRITER;
  ManagerPtr m = Make(1024, 10, 1, 3000);
  KxFileBufferCB cb;
  KxFileBufferCBInit(&cb, m.get(), 9, h.get());
  EXPECT_EQ(0, KxFileBufferManagerPreload(&cb, KX_CE_PRELOAD_TYPE_NORMAL));
  g_sharedMode->m_mode = saved;
  ASSERT_TRUE(KxFileBufferManagerIsReadOnly(m.get()));
  EXPECT_EQ(nullptr, m->m_condition);

  KxFileBufferCB reader;
  KxFileBufferCBInit(&reader, m.get(), 9, nullptr);  // no file: only preloaded pages
  KxFilePointer* p = KxFilePointerInit(nullptr, 1, &reader);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(2, p->m_useBufferManager);
  uint8_t byte = 0;
  // The last byte of the partial tail page: 2999 - 2048 is position 951 of 952.
  ASSERT_EQ(0, KxFilePointerSeek(p, 2999));
  EXPECT_EQ(0, KxFilePointerReadUChar(p, &byte));
  EXPECT_EQ(uint8_t(bytes[2999]), byte);
  KxFilePointerDestroy(p);

  const uint32_t pages = m->m_numberOfBuffers;
  KxFileBufferCB other;
  // This block has an open file, so the null result comes from the freeze and not from a missing
  // handle.
  KxFileBufferCBInit(&other, m.get(), 10, h.get());  // a page the cache does not hold
  EXPECT_EQ(nullptr, KxFileBufferManagerGetBuffer(&other, 0));
  EXPECT_EQ(pages, m->m_numberOfBuffers);
  EXPECT_EQ(1, KxFileBufferManagerPreload(nullptr, KX_CE_PRELOAD_TYPE_NORMAL));
}

TEST_F(PageCacheTest, SmartPreloadTakesTheOffsetsOfAnotherFilesPages) {
  HandlePtr h = Open(Pattern(8 * 1024));
  // The walk covers the buckets below the page limit: keep the limit above them.
  ManagerPtr m = Make(1024, 10000, 1);
  KxFileBufferCB old;
  KxFileBufferCBInit(&old, m.get(), 1, h.get());
  // Both pages are cached under identifier 1 only; these are the offsets, 5120 and 7168, that the
  // smart preload has to find.
  for (uint32_t off : {5 * 1024u, 7 * 1024u}) ASSERT_NE(nullptr, KxFileBufferManagerGetBuffer(&old, off));
  KxFileBufferManagerReleaseBuffer(&old, old.m_buffer);
  KxFileBufferCB fresh;
  KxFileBufferCBInit(&fresh, m.get(), 2, h.get());
  EXPECT_EQ(0, KxFileBufferManagerPreload(&fresh, KX_CE_PRELOAD_TYPE_SMART));
  EXPECT_TRUE(Cached(m.get(), 5 * 1024, 2));
  EXPECT_TRUE(Cached(m.get(), 7 * 1024, 2));
  EXPECT_FALSE(KxFileBufferManagerIsReadOnly(m.get()));  // standalone stays writable
}

// A file the limit holds whole: its pages are pinned as they load and then
// served to every block without the lock; they leave the replacement order,
// survive a swap's shrink, and never make another file's request wait.
TEST_F(PageCacheTest, PagesOfAFileTheLimitHoldsArePinnedAndSharedWithoutTheLock) {
  // 8092 bytes are eight pages, the last of 924 bytes, and fit the limit of 16, so this file
  // qualifies for pinning.
  const std::string bytes = Pattern(8 * 1024 - 100);  // the tail page is partial
  kxtest::WriteFile("data.bin", bytes);
  ManagerPtr m = Make(1024, 16, 2);
  constexpr int kThreads = 4;
  // One handle per thread: pages are read outside the cache's lock, so threads loading through a
  // shared handle could move each other's file position.
  std::vector<HandlePtr> files;
  std::vector<KxFileBufferCB> blocks(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    files.emplace_back(KxFileHandleInit(nullptr, 0, 0));
    ASSERT_EQ(0, files.back()->m_vt.m_Open(files.back()->m_filePtr, "data.bin", "rb"));
    KxFileBufferCBInit(&blocks[t], m.get(), 5, files.back().get());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] {
      // A fixed seed per thread gives repeatable offsets. The shift drops the low bits, which
      // repeat quickly in this kind of generator.
      uint32_t x = 12345u + t;
      for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t offset = (x >> 8) % bytes.size();
        const uint8_t* p = KxFileBufferManagerGetBufferData(&blocks[t], offset);
        // The null test comes first so that a failed request is counted and not dereferenced. The
        // addition is atomic because the threads share the counter.
        wrong += p == nullptr || *p != uint8_t(bytes[offset]);
      }
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, wrong.load());
  // A page that several threads loaded at once is still pinned just once.
  EXPECT_EQ(8u, m->m_pinnedPages);
  // Only duplicates of racing loads can be on the list, never a pinned page.
  for (KxFileBuffer* b = m->m_nextAvailBuf; b != nullptr; b = b->m_nextAvail) EXPECT_EQ(0, b->m_pinned);
  const uint32_t pages = m->m_numberOfBuffers;  // duplicates of racing loads included
  EXPECT_GE(pages, 8u);

  KxFileBufferManagerBeginSwap(m.get());
  EXPECT_EQ(2u, m->m_maxBuffers);
  for (uint32_t page = 0; page < 8; ++page) EXPECT_TRUE(Cached(m.get(), page * 1024, 5)) << page;
  // Another file over the limit: it replaces its own pages, and waits for none.
  KxFileBufferCB other;
  // The cache follows identifier 5, so pages under 6 are not pinned although they come from the
  // same file.
  KxFileBufferCBInit(&other, m.get(), 6, files[0].get());
  for (uint32_t page = 0; page < 8; ++page) {
    const uint8_t* p = KxFileBufferManagerGetBufferData(&other, page * 1024 + 7);
    ASSERT_NE(nullptr, p) << page;
    EXPECT_EQ(uint8_t(bytes[page * 1024 + 7]), *p);
  }
  // With eight pinned pages already over the limit of 2, the other file gets by with one page that
  // it reuses. The larger bound covers duplicates left from the racing loads.
  EXPECT_LE(m->m_numberOfBuffers, std::max(pages, 8u + 1));
  EXPECT_TRUE(Cached(m.get(), 7 * 1024, 6));
  EXPECT_FALSE(Cached(m.get(), 0, 6));
  KxFileBufferManagerEndSwap(m.get());
  for (KxFileBufferCB& cb : blocks)
    if (cb.m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(&cb, cb.m_buffer);
  KxFileBufferManagerReleaseBuffer(&other, other.m_buffer);
}

TEST_F(PageCacheTest, PageAccessorsRejectBadInput) {
  EXPECT_EQ(nullptr, KxFileBufferInit(0));
  EXPECT_EQ(nullptr, KxFileBufferInit(1000));
  EXPECT_FALSE(KxFileBufferContainsOffset(nullptr, 0));
  EXPECT_EQ(0u, KxFileBufferGetSize(nullptr));
  EXPECT_EQ(1, KxFileBufferManagerRegisterStatisticsCounter(nullptr, nullptr, 0));
  // A load failure leaves the block holding nothing and the page reusable.
  ManagerPtr m = Make(1024, 1, 1);
  // The limit is one page and the block has no file. If the failed load kept that page, the next
  // request would wait for it forever.
  KxFileBufferCB cb;
  KxFileBufferCBInit(&cb, m.get(), 1, nullptr);
  EXPECT_EQ(nullptr, KxFileBufferManagerGetBuffer(&cb, 0));
  EXPECT_EQ(nullptr, cb.m_buffer);
  HandlePtr h = Open(Pattern(100));
  cb.m_file = h.get();
  // Offset 99 is the last byte of the 100-byte file. Offset 100 is within the page's capacity but
  // past its filled size, so it gives null.
  EXPECT_NE(nullptr, KxFileBufferManagerGetBufferData(&cb, 99));
  EXPECT_EQ(nullptr, KxFileBufferManagerGetBufferData(&cb, 100));
  EXPECT_EQ(1u, m->m_numberOfBuffers);
}

}  // namespace
