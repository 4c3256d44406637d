/*
 * Checks the CPU, memory and disk statistics against small files written into a temporary
 * directory, and against the running machine where only ranges can be expected. The CPU tests that
 * measure load move a fake clock by hand, so sampling intervals pass without waiting. Order
 * matters there: each load is worked out from the counters left by the previous reading.
 */
#include <gtest/gtest.h>

#include <string>

#include "FakeClock.h"
#include "KxCPUInfo.h"
#include "KxDiskInfo.h"
#include "KxException.h"
#include "KxMemInfo.h"
#include "TempCwd.h"

namespace {

TEST(KxCPUInfo, FirstCallStartsTheClockThenLoadsPerInterval) {
  kxtest::TempCwd dir;
  kxtest::FakeClock clock(1700000000);
  // The expected load uses only the first four numbers: 100 + 0 + 100 busy and 800 idle make 1000,
  // hence 20 percent. The 5 after them and the "cpu0" line must not count.
  kxtest::WriteFile("stat", "cpu  100 0 100 800 5 0 0\ncpu0 1 2 3 4\n");
  KxCPUInfo cpu(1000, dir.path() + "/stat");

  std::uint64_t user, system, nice, idle;
  cpu.GetSysTimes(user, system, nice, idle);
  EXPECT_EQ(user, 100u);
  EXPECT_EQ(idle, 800u);

  EXPECT_EQ(cpu.GetAvgCpuLoad(), -1.0f);
  clock.Advance(KxTimePeriod::FromMilliseconds(500));
  EXPECT_EQ(cpu.GetAvgCpuLoad(), -1.0f) << "within the interval: the stored value";
  clock.Advance(KxTimePeriod::FromMilliseconds(500));
  EXPECT_FLOAT_EQ(cpu.GetAvgCpuLoad(), 20.0f) << "since boot: 200 busy of 1000";

  // The total goes from 1000 to 1250 and idle from 800 to 1000, so 50 of 250 is 20 percent again.
  kxtest::WriteFile("stat", "cpu  150 0 100 1000\n");  // 50 busy of 250 more
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  EXPECT_FLOAT_EQ(cpu.GetAvgCpuLoad(), 20.0f);
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  EXPECT_EQ(cpu.GetAvgCpuLoad(), 0.0f) << "no change of the counters";
}

TEST(KxCPUInfo, MissingCountersReadAsZero) {
  KxCPUInfo cpu(1000, "/nonexistent/stat");
  // Starting from 7 shows that the call itself writes the zeros.
  std::uint64_t total = 7, idle = 7;
  cpu.GetSysTimes(total, idle);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(idle, 0u);
}

TEST(KxCPUInfo, RealCountersGiveAPercentage) {
  kxtest::FakeClock clock(1700000000);
  KxCPUInfo cpu(1000);
  EXPECT_EQ(cpu.GetAvgCpuLoad(), -1.0f);
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  const float load = cpu.GetAvgCpuLoad();
  EXPECT_GE(load, 0.0f);
  EXPECT_LE(load, 100.0f);
}

TEST(KxMemInfo, ConvertValue) {
  const struct {
    const char* number;
    const char* unit;
    std::uint64_t bytes;
  } cases[] = {{"2048", "kB", 2097152},  {"3", "MB", 3145728}, {"1", "gb", 1073741824},
               {"12", "", 12},           {"2048", "pages", 0}, {"x", "kb", 0}};
  for (const auto& c : cases) EXPECT_EQ(KxMemInfo::ConvertValue(c.number, c.unit), c.bytes) << c.number << c.unit;
}

TEST(KxMemInfo, BuffersAndCacheCountAsFree) {
  kxtest::TempCwd dir;
  // 100 kB and 300 kB make 400 * 1024 = 409600 bytes; counting SwapCached as well would give
  // 418816. The tab after "Buffers:" checks that tabs separate words too.
  kxtest::WriteFile("meminfo", "MemTotal:  1000 kB\nBuffers:\t100 kB\nCached:        300 kB\nSwapCached: 9 kB\n");
  std::uint64_t bytes = 0;
  ASSERT_TRUE(KxMemInfo::ReadBuffersAndCached("meminfo", bytes));
  EXPECT_EQ(bytes, 409600u);
  EXPECT_FALSE(KxMemInfo::ReadBuffersAndCached("absent", bytes));

  KxMemInfo mem;
  KXMEMINFO info;
  mem.GetGlobalMemoryStatus(info);
  EXPECT_GT(info.TotalPhysical, 0u);
  EXPECT_LE(info.PctPhysicalUsed, 100u);

  KXMEMHEAPINFO heap;
  // Nonzero on entry, so the zeros below prove that the summary clears them.
  heap.Available = heap.InUse = 5;
  EXPECT_TRUE(mem.AllHeapSummarize(heap));
  EXPECT_EQ(heap.Available, 0u);
  EXPECT_EQ(heap.InUse, 0u);
  EXPECT_EQ(mem.RefreshProcessHeaps(), 0);
  EXPECT_FALSE(mem.HeapGetFirst(0, heap));
}

TEST(KxDiskInfo, SizesAndFailures) {
  std::uint64_t total = 0, free = 0;
  KxDiskInfo::GetFreeDiskSpace(".", total, free);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  try {
    KxDiskInfo::GetFreeDiskSpace("/nonexistent/dir", total, free);
    FAIL() << "no exception";
  } catch (const KxException& e) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(e.what()).rfind("GetFreeDiskSpace: /nonexistent/dir error (", 0), 0u) << e.what();
  }
  EXPECT_EQ(KxDiskInfo::GetFreeDiskSpace("/nonexistent/dir"), 0u);
}

}  // namespace
