#include "KxMappedMemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxDBException.h"
#include "KxEncryptedOutputFile.h"
#include "KxIndex.h"
#include "TempCwd.h"

namespace {

typedef KxMappedMemoryManager::Reference Reference;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 1);
  return s;
}

TEST(KxMappedMemoryManager, BlocksTableAndEnd) {
  kxtest::TempCwd cwd;
  const std::string data = Pattern(1000);
  kxtest::WriteFile("f", data);
  KxMappedMemoryManager m;
  m.Map("f", 512, 4194304, false, true);
  EXPECT_EQ(m.GetTableSize(), 2u);
  Reference r = m.Get(999);
  EXPECT_EQ(r.GetValidSize(), 488u);
  EXPECT_EQ(*r, static_cast<unsigned char>(data[999]));
  ++r;  // past the last byte: empty
  EXPECT_TRUE(r.IsNull());
  Reference end = m.Get(1000);
  EXPECT_TRUE(end.IsNull());
  try {
    (void)*end;
    ADD_FAILURE();
  } catch (const KxDBException& e) {
    EXPECT_STREQ(e.what(), "dereference of null pointer from KxMappedMemoryManager::Reference::operator*()");
  }
  // A walk over the whole file reads it back (through the scrambling).
  Reference w = m.Get(0);
  std::string back(1000, '\0');
  w.GetValue(reinterpret_cast<unsigned char*>(back.data()), back.size());
  EXPECT_EQ(back, data);
  unsigned char more;
  EXPECT_THROW(w.GetValue(&more, 1), KxDBException);
  m.Close();

  kxtest::WriteFile("g", Pattern(1024));
  KxMappedMemoryManager n;
  n.Map("g", 512, 4194304, false, false);
  EXPECT_EQ(n.GetTableSize(), 3u);
  EXPECT_THROW(n.Map("g", false, false), KxDBException);  // already mapped
  KxMappedMemoryManager missing;
  try {
    missing.Map("none", false, false);
    ADD_FAILURE();
  } catch (const KxDBException& e) {
    EXPECT_STREQ(e.what(), "File does not exist");
  }
}

TEST(KxMappedMemoryManager, ListCapacityEncryptedBlocksAndLimits) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("big", std::string(8 * 1024 * 1024, 'x'));
  KxMappedMemoryManager m;
  m.Map("big", 512, 4 * 1048576, false, true);
  EXPECT_EQ(m.GetListCapacity(), 8193u);
  KxMappedMemoryManager small;
  kxtest::WriteFile("small", std::string(2000, 'x'));
  small.Map("small", 512, 4 * 1048576, false, true);
  EXPECT_EQ(small.GetListCapacity(), 4u);  // as many as the table has entries

  // An enciphered file: block size rounded to 8, bytes deciphered.
  const std::string data = Pattern(700);
  {
    KxEncryptedOutputFile out(256);
    out.Open("enc", "w+b");
    out.Write(data.data(), data.size());
    out.Close();
  }
  KxMappedMemoryManager e;
  e.Map("enc", 100, 4194304, true, true);
  EXPECT_EQ(e.GetBlockSize(), 104u);
  Reference r = e.Get(650);
  unsigned char b[50];
  r.GetValue(b, 50);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 50), data.substr(650, 50));

  // Limit of about two blocks: pinned blocks survive, released ones go.
  const unsigned block = 512;
  KxMappedMemoryManager lim;
  lim.Map("big", block, 0, false, true);
  const std::uint64_t base = lim.GetMemoryUsed();
  Reference a = lim.Get(0);
  Reference a2 = a;  // two References on one block
  EXPECT_EQ(lim.GetReferenceCount(a), 2u);
  Reference c = lim.Get(block);
  EXPECT_EQ(lim.GetMemoryUsed(), base + 2 * (block + 8));  // over the limit of 0, kept
  EXPECT_EQ(*a, 'x');
  c.Release();
  Reference d = lim.Get(2 * block);  // evicts the released block, not the pinned one
  EXPECT_EQ(lim.GetMemoryUsed(), base + 2 * (block + 8));
  EXPECT_EQ(lim.GetReferenceCount(a2), 2u);
  EXPECT_EQ(lim.GetPageFaults(), 3u);
  Reference again = lim.Get(block);  // was freed: a miss
  EXPECT_EQ(lim.GetPageFaults(), 4u);
}

TEST(KxMappedMemoryManager, PrintSelfAndStatistics) {
  kxtest::TempCwd cwd;
  KxMappedMemoryManager fresh;
  std::ostringstream s;
  s.precision(9);
  s << std::fixed;
  fresh.PrintSelf(s, KxPrintSelf::eGeneral);
  EXPECT_EQ(s.str(), "Max Memory: 4 MB Memory Used: 0 MB Page Faults: 0 Cache Hit Ratio: 0.0");
  EXPECT_EQ(s.precision(), 9);

  kxtest::WriteFile("f", Pattern(2000));
  KxMappedMemoryManager m;
  m.Map("f", 512, 4194304, false, true);
  { Reference r = m.Get(0); }
  { Reference r = m.Get(1); }
  std::ostringstream t;
  m.PrintSelf(t, KxPrintSelf::eGeneral);
  EXPECT_NE(t.str().find("Page Faults: 1 Cache Hits: 1 Cache Requests: 2 Cache Hit Ratio: 50"), std::string::npos)
      << t.str();

  m.SetCacheStatisticsForTesting(7, 4294967294u);
  { Reference r = m.Get(600); }  // a miss restarts the statistics
  EXPECT_EQ(m.GetCacheRequests(), 1u);
  EXPECT_EQ(m.GetCacheHits(), 0u);
}

TEST(KxMappedMemoryManager, ThreadsMissingOneBlockShareOneCopy) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("f", Pattern(65536 * 4));
  for (int round = 0; round < 20; ++round) {
    KxMappedMemoryManager m;
    m.Map("f", 65536, 64 * 1048576, false, true);
    const std::uint64_t base = m.GetMemoryUsed();
    const int threads = 4;
    std::vector<Reference> refs(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        m.Get(65536 + t, refs[t]);
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(m.GetReferenceCount(refs[0]), 0u);  // the whole file fits: blocks are not counted
    EXPECT_EQ(m.GetMemoryUsed(), base + 65536 + 8);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(*refs[t], static_cast<unsigned char>((65536 + t) * 13 + 1));
    refs.clear();
  }
}

// One thread's block reads, evictions and counters for a recorded probe
// sequence, step by step, as they must stay whatever the locking does: an
// index file of 150 entries in 128-byte blocks (10 blocks) under a limit
// that keeps 3 released blocks and a list of 9.
struct ReplayStep {
  int cursor;  // 0-11
  char op;     // g: Get(arg), r: Release, c: copy of cursor arg, a: += arg, k: key at cursor (advances 8)
  unsigned arg;
  std::uint64_t faults, hits, requests, memoryUsed;
  unsigned refCount;  // of the block under the cursor afterwards
};

TEST(KxMappedMemoryManager, ReplayKeepsReadsEvictionsAndCounters) {
  kxtest::TempCwd cwd;
  {
    KxIndex<unsigned, unsigned> index;
    index.InitializeFile(KxPath("replay.idx"), false, 1, 150, 0, 1 << 20);
    for (unsigned i = 0; i < 150; ++i) index.AddToIndex({i * 3, i});
    index.FinalizeFile();
  }
  std::ifstream in("replay.idx", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  KxMappedMemoryManager m;
  m.Map("replay.idx", 128, 1024, false, true);
  ASSERT_EQ(m.GetFileSize(), 1224u);
  ASSERT_EQ(m.GetListCapacity(), 9u);
  const std::uint64_t base = m.GetMemoryUsed();
  const std::uint64_t blk = 128 + KxMappedMemoryManager::s_blockHeaderSize;
  // clang-format off
  const ReplayStep steps[] = {
      // A binary search's probes with one cursor: misses, a move inside the
      // block that counts nothing, then a hit.
      {0, 'g', 624, 1, 0, 1, base + 1 * blk, 1},
      {0, 'g', 320, 2, 0, 2, base + 2 * blk, 1},
      {0, 'g', 168, 3, 0, 3, base + 3 * blk, 1},
      {0, 'g', 240, 3, 0, 3, base + 3 * blk, 1},
      {0, 'g', 280, 3, 1, 4, base + 3 * blk, 1},
      {0, 'k', 0, 3, 1, 4, base + 3 * blk, 1},
      // A key straddling two blocks moves the cursor on.
      {1, 'g', 120, 4, 1, 5, base + 3 * blk, 1},
      {1, 'k', 0, 4, 2, 6, base + 3 * blk, 1},
      // Copies pin; releasing the last cursor lists the block.
      {2, 'c', 0, 4, 2, 6, base + 3 * blk, 2},
      {3, 'c', 2, 4, 2, 6, base + 3 * blk, 3},
      {0, 'r', 0, 4, 2, 6, base + 3 * blk, 0},
      {2, 'r', 0, 4, 2, 6, base + 3 * blk, 0},
      {3, 'r', 0, 4, 2, 6, base + 3 * blk, 0},
      {1, 'r', 0, 4, 2, 6, base + 3 * blk, 0},
      // Three blocks listed; the next miss evicts the one released longest ago.
      {4, 'g', 1144, 5, 2, 7, base + 3 * blk, 1},
      {5, 'g', 624, 6, 2, 8, base + 3 * blk, 1},
      {6, 'g', 280, 7, 2, 9, base + 3 * blk, 1},
      {7, 'g', 168, 8, 2, 10, base + 4 * blk, 1},
      {8, 'a', 0, 8, 2, 10, base + 4 * blk, 0},
      // Over the limit while pinned; the releases list every block.
      {8, 'g', 0, 9, 2, 11, base + 5 * blk, 1},
      {9, 'g', 424, 10, 2, 12, base + 6 * blk, 1},
      {10, 'g', 520, 10, 3, 13, base + 6 * blk, 2},
      {11, 'g', 824, 11, 3, 14, base + 7 * blk, 1},
      {0, 'g', 904, 12, 3, 15, base + 8 * blk, 1},
      {1, 'g', 1024, 12, 4, 16, base + 8 * blk, 2},
      {2, 'g', 120, 12, 5, 17, base + 8 * blk, 2},
      {4, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {5, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {6, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {7, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {8, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {9, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {10, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {11, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {0, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {1, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      {2, 'r', 0, 12, 5, 17, base + 8 * blk, 0},
      // Listed blocks are hits; the next miss evicts down to the limit.
      {3, 'g', 1024, 12, 6, 18, base + 8 * blk, 1},
      {4, 'g', 1144, 12, 7, 19, base + 8 * blk, 2},
      {5, 'g', 624, 12, 8, 20, base + 8 * blk, 1},
      {6, 'g', 1223, 13, 8, 21, base + 3 * blk, 1},
      {6, 'a', 1, 13, 8, 21, base + 3 * blk, 0},
      {6, 'g', 1224, 13, 8, 21, base + 3 * blk, 0},
      // One cursor walking all blocks with room for three: each move lists
      // the block before, and the cyclic walk misses every time.
      {3, 'r', 0, 13, 8, 21, base + 3 * blk, 0},
      {4, 'r', 0, 13, 8, 21, base + 3 * blk, 0},
      {5, 'r', 0, 13, 8, 21, base + 3 * blk, 0},
      {11, 'g', 5, 14, 8, 22, base + 3 * blk, 1},
      {11, 'g', 133, 15, 8, 23, base + 3 * blk, 1},
      {11, 'g', 261, 16, 8, 24, base + 3 * blk, 1},
      {11, 'g', 389, 17, 8, 25, base + 3 * blk, 1},
      {11, 'g', 517, 18, 8, 26, base + 3 * blk, 1},
      {11, 'g', 645, 19, 8, 27, base + 3 * blk, 1},
      {11, 'g', 773, 20, 8, 28, base + 3 * blk, 1},
      {11, 'g', 901, 21, 8, 29, base + 3 * blk, 1},
      {11, 'g', 1029, 22, 8, 30, base + 3 * blk, 1},
      {11, 'g', 1157, 23, 8, 31, base + 3 * blk, 1},
      {11, 'r', 0, 23, 8, 31, base + 3 * blk, 0},
      // Every block pinned, then released: the list takes 9 and the tenth
      // is freed at once.
      {0, 'g', 7, 24, 8, 32, base + 3 * blk, 1},
      {1, 'g', 135, 25, 8, 33, base + 3 * blk, 1},
      {2, 'g', 263, 26, 8, 34, base + 3 * blk, 1},
      {3, 'g', 391, 27, 8, 35, base + 4 * blk, 1},
      {4, 'g', 519, 28, 8, 36, base + 5 * blk, 1},
      {5, 'g', 647, 29, 8, 37, base + 6 * blk, 1},
      {6, 'g', 775, 30, 8, 38, base + 7 * blk, 1},
      {7, 'g', 903, 31, 8, 39, base + 8 * blk, 1},
      {8, 'g', 1031, 32, 8, 40, base + 9 * blk, 1},
      {9, 'g', 1159, 33, 8, 41, base + 10 * blk, 1},
      {0, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {1, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {2, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {3, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {4, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {5, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {6, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {7, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {8, 'r', 0, 33, 8, 41, base + 10 * blk, 0},
      {9, 'r', 0, 33, 8, 41, base + 9 * blk, 0},
      // The miss evicts the seven oldest; the newest listed is still a hit.
      {10, 'g', 1152, 34, 8, 42, base + 3 * blk, 1},
      {10, 'g', 0, 35, 8, 43, base + 3 * blk, 1},
      {10, 'g', 1024, 35, 9, 44, base + 3 * blk, 1},
  };
  // clang-format on
  Reference cursors[12];
  int n = 0;
  for (const ReplayStep& s : steps) {
    Reference& c = cursors[s.cursor];
    switch (s.op) {
      case 'g':
        m.Get(s.arg, c);
        break;
      case 'r':
        c.Release();
        break;
      case 'c':
        c = cursors[s.arg];
        break;
      case 'a':
        c += s.arg;
        break;
      case 'k': {
        const unsigned position = c.GetPosition();
        unsigned char entry[8];
        c.GetValue(entry, 8);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(entry), 8), file.substr(position, 8)) << "step " << n;
        break;
      }
    }
    EXPECT_EQ(m.GetPageFaults(), s.faults) << "step " << n;
    EXPECT_EQ(m.GetCacheHits(), s.hits) << "step " << n;
    EXPECT_EQ(m.GetCacheRequests(), s.requests) << "step " << n;
    EXPECT_EQ(m.GetMemoryUsed(), s.memoryUsed) << "step " << n;
    EXPECT_EQ(m.GetReferenceCount(c), s.refCount) << "step " << n;
    ++n;
  }
}

// Many cursors moving at once, with the whole file cached and under a limit
// that evicts all the time: every byte reads right, every move counts one
// request, and every pin is given back.
TEST(KxMappedMemoryManager, ConcurrentCursorsReadRightAndCountEveryMove) {
  kxtest::TempCwd cwd;
  const std::string data = Pattern(64 * 512);
  kxtest::WriteFile("f", data);
  for (unsigned limit : {1u << 20, 4096u}) {
    KxMappedMemoryManager m;
    m.Map("f", 512, limit, false, true);
    const int threads = 4;
    const int moves = 4000;
    std::atomic<std::uint64_t> expectedRequests{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::uint32_t x = 12345u + t;
        std::uint64_t requests = 0;
        Reference r, held;
        std::uint32_t block = ~0u;
        for (int i = 0; i < moves; ++i) {
          x = x * 1664525u + 1013904223u;
          const unsigned position = (x >> 8) % data.size();
          if (position / 512 != block) ++requests;
          block = position / 512;
          m.Get(position, r);
          EXPECT_EQ(*r, static_cast<unsigned char>(data[position]));
          if (i % 7 == 0) held = r;  // a second pin on some blocks
          if (i % 11 == 0) held.Release();
        }
        expectedRequests += requests;
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(m.GetCacheRequests(), expectedRequests.load()) << limit;
    EXPECT_EQ(m.GetCacheHits() + m.GetPageFaults(), expectedRequests.load()) << limit;
    for (unsigned position = 0; position < data.size(); position += 512) {
      Reference r = m.Get(position);
      EXPECT_EQ(m.GetReferenceCount(r), limit == 4096u ? 1u : 0u) << position;  // counted only when evicting
    }
  }
}

TEST(KxMappedMemoryManager, CloseRenameAndReopenKeepsReading) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("old", Pattern(3000));
  KxMappedMemoryManager m;
  m.Map("old", 512, 4194304, false, true);
  { Reference r = m.Get(0); }
  m.CloseRenameAndReopen("old", "new");
  Reference r = m.Get(2500);  // a miss, read from the moved file
  EXPECT_EQ(*r, static_cast<unsigned char>(2500 * 13 + 1));
  r.Release();
  EXPECT_THROW(m.CloseRenameAndReopen("old", "other"), KxFileException);
}

}  // namespace
