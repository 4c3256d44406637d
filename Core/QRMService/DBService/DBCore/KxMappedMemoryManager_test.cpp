#include "KxMappedMemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxDBException.h"
#include "KxEncryptedOutputFile.h"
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
    EXPECT_EQ(m.GetReferenceCount(refs[0]), static_cast<unsigned>(threads));
    EXPECT_EQ(m.GetMemoryUsed(), base + 65536 + 8);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(*refs[t], static_cast<unsigned char>((65536 + t) * 13 + 1));
    refs.clear();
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
