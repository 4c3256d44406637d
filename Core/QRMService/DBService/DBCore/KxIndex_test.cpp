/*
 * Builds small index files, maps them again and checks order, lookups, stored bytes and refusals.
 * BuildIPv4 does the round trip for the IPv4 tests: fill with a tiny run buffer so that runs must
 * be merged, finalize, map, then read the entries back in file order. Each test starts with a
 * TempCwd, because run files and the relative index names land in the working directory. Keys come
 * from fixed seeds or lists, so the inputs repeat from run to run.
 */
#include "KxIndex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "InspectionProbe.h"
#include "KxDBException.h"
#include "KxDBFormat.h"
#include "KxDiagManager.h"
#include "KxEncryptedOutputFile.h"
#include "KxFileSystem.h"
#include "KxIPIndex.h"
#include "KxIPRangeIndex.h"
#include "KxIPv6Index.h"
#include "KxInetAddress.h"
#include "TempCwd.h"

namespace {

typedef KxMappedMemoryManager::Reference Reference;

// Searching backwards from position 0 can match only at the start, so this tests for a prefix. It
// fits the names of run files in the working directory.
bool HasRunFiles() {
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(".", names);
  for (const KxPath& n : names) {
    if (n.GetPath().rfind("dbtmp", 0) == 0) return true;
  }
  return false;
}

// Builds an IPv4 index of `keys` (value = the key's position in the list)
// with runs of 5 entries, maps it and returns the keys in file order.
std::vector<unsigned> BuildIPv4(KxIPIndex& index, const std::vector<unsigned>& keys, bool encrypted) {
  // An entry is 8 bytes, a 4-byte key and a 4-byte value, so 5 * 8 bytes of load memory hold five
  // entries.
  index.InitializeFile(KxPath("ip.idx"), encrypted, 7, 9, 1234, 5 * 8);
  // The value is handed over in big-endian order; ReadLong and FindIp give back the plain i.
  for (unsigned i = 0; i < keys.size(); ++i) index.AddToIndex({keys[i], htonl(i)});
  index.FinalizeFile();
  // Blocks of 64 bytes spread even a short index over several of them: 200 entries take 24 + 1600
  // = 1624 bytes, or 26 blocks.
  index.Map("ip.idx", 64, 1 << 20, encrypted, true);
  std::vector<unsigned> inFile;
  // Skips the 24-byte header. With no entries this position is the end of the file, the reference
  // is null and the loop below never touches it.
  Reference r = index.GetMemory().Get(24);
  for (unsigned i = 0; i < index.GetSize(); ++i) {
    inFile.push_back(KxDBFormat::ReadLong(r));
    KxDBFormat::ReadLong(r);
  }
  return inFile;
}

TEST(KxIndex, RunsMergeToTheFullSort) {
  kxtest::TempCwd cwd;
  std::mt19937 rng(7);
  // With five entries to a run these give no entries, one exactly full run, a full run plus one
  // entry, four full runs plus three entries, and forty runs.
  for (size_t count : {size_t(0), size_t(5), size_t(6), size_t(23), size_t(200)}) {
    for (bool encrypted : {false, true}) {
      std::vector<unsigned> keys;
      // Values below 50 force duplicate keys in the long lists, and now and then the largest key
      // is mixed in, which a merge must not take for an end mark.
      for (size_t i = 0; i < count; ++i) keys.push_back(rng() % 40 == 0 ? 0xFFFFFFFFu : rng() % 50);
      KxIPIndex index;
      std::vector<unsigned> got = BuildIPv4(index, keys, encrypted);
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(got, keys) << count;
      EXPECT_EQ(index.GetMaxEntries(), 5u);
      EXPECT_FALSE(HasRunFiles()) << count;
      for (unsigned k : keys) {
        unsigned site = 0;
        EXPECT_TRUE(index.FindIp(k, site));
      }
      unsigned site = 77;
      // 1000 can't occur, as keys are below 50 or the maximum; the preset 77 shows that a miss
      // leaves the output alone.
      EXPECT_FALSE(index.FindIp(1000, site));
      EXPECT_EQ(site, 77u);
      if (count == 0) {
        EXPECT_EQ(index.GetChecksum(), 0u);  // CRC-32 of no bytes
        EXPECT_EQ(index.GetPreCacheSize(), 0u);
      }
    }
  }
}

TEST(KxIndex, TopLevelsOfBisectionComeFromMemory) {
  kxtest::TempCwd cwd;
  std::vector<unsigned> keys;
  for (unsigned i = 0; i < 5000; ++i) keys.push_back(i * 2);
  KxIPIndex index;
  BuildIPv4(index, keys, false);
  // Twelve full levels of bisection make 2^12 - 1 = 4095 cached keys.
  EXPECT_EQ(index.GetPreCacheSize(), 4095u);
  KxMappedMemoryManager& memory = index.GetMemory();
  unsigned site = 0;
  const unsigned before = memory.GetCacheRequests();
  // Bisection of entries 0 to 4999 starts at 2499. That key is in memory, so the single cache
  // request is for reading the found entry.
  ASSERT_TRUE(index.FindIp(2499 * 2, site));  // the first probe: only the answer is read
  EXPECT_EQ(site, 2499u);
  EXPECT_EQ(memory.GetCacheRequests(), before + 1);
  for (unsigned i = 0; i < 5000; ++i) {
    ASSERT_TRUE(index.FindIp(i * 2, site)) << i;
    ASSERT_EQ(site, i);
    // Odd addresses fall between the even keys, and the last one, 9999, lies above them all.
    ASSERT_FALSE(index.FindIp(i * 2 + 1, site)) << i;
  }
}

// After giving up an entry, a run queues again behind the equal keys of the others, so the runs
// take turns: 0, 5, 10, then 1, 6, 11. The third run is then used up and the first two alternate.
TEST(KxIndex, EqualKeysAcrossRunsLeaveInRunOrder) {
  kxtest::TempCwd cwd;
  KxIPIndex index;
  std::vector<unsigned> keys(12, 42);
  BuildIPv4(index, keys, false);
  Reference r = index.GetMemory().Get(24);
  std::vector<unsigned> values;
  for (unsigned i = 0; i < 12; ++i) {
    KxDBFormat::ReadLong(r);
    values.push_back(KxDBFormat::ReadLong(r));
  }
  // The runs 0-4, 5-9, 10-11 enter the merge in order; stable within a run.
  EXPECT_EQ(values, (std::vector<unsigned>{0, 5, 10, 1, 6, 11, 2, 7, 3, 8, 4, 9}));
}

// The file buffers' size is the builder's own business: an index built with
// small buffers (one run, or runs merged; stored plain or enciphered) is the
// same file byte for byte.
TEST(KxIndex, TheFileDoesNotDependOnTheBufferSize) {
  kxtest::TempCwd cwd;
  auto build = [](long bufferSize, const std::vector<unsigned>& keys, bool encrypted) {
    KxIPIndex index(3, bufferSize);
    index.InitializeFile(KxPath("ip.idx"), encrypted, 7, 9, 1234, 5 * 8);
    for (unsigned i = 0; i < keys.size(); ++i) index.AddToIndex({keys[i], htonl(i)});
    index.FinalizeFile();
    EXPECT_FALSE(HasRunFiles());
    // Reads the stored bytes without deciphering, so padding and cipher text are compared as well.
    std::ifstream in("ip.idx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::mt19937 rng(11);
  // Covers a file with only a header, a single short run that is copied, and sixty runs that are
  // merged.
  for (size_t count : {size_t(0), size_t(3), size_t(300)}) {
    std::vector<unsigned> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(rng());
    for (bool encrypted : {false, true}) {
      const std::string expected = build(KxIPIndex::s_writeBufferSize, keys, encrypted);
      ASSERT_GE(expected.size(), 24 + 8 * count);
      // One byte is less than an entry, 8 is exactly one entry, 24 is three, and 512 is many.
      for (long size : {1L, 8L, 24L, 512L}) {
        EXPECT_EQ(build(size, keys, encrypted), expected) << count << " " << encrypted << " " << size;
      }
    }
  }
}

TEST(KxIndex, ZeroCapacityActsAsOne) {
  kxtest::TempCwd cwd;
  KxIPIndex index;
  index.InitializeFile(KxPath("z.idx"), false, 1, 1, 1, 0);
  EXPECT_EQ(index.GetMaxEntries(), 1u);
  // 0 / 8 gives no room for entries and is raised to one, so these three keys make three runs of
  // one entry each.
  for (unsigned k : {3u, 1u, 2u}) index.AddToIndex({k, 0});
  index.FinalizeFile();
  index.Map("z.idx", 512, 1 << 20, false, true);
  EXPECT_EQ(index.GetSize(), 3u);
}

TEST(KxIndex, VerifyReportsTheFirstMismatchInOrder) {
  kxtest::TempCwd cwd;
  {
    KxIPIndex index;
    BuildIPv4(index, {5, 1, 3}, true);
    index.Verify(7, 9, 1234);  // matches
  }
  struct Case {
    unsigned version, count, checksum;
    bool corruptBody;
    std::string message;
  };
  // The body is damaged for every case, and the second also has a wrong database checksum. The
  // expected message therefore shows which check comes first, not just that one failed.
  const Case cases[] = {
      {8, 9, 1234, true, "Invalid Index version/count mismatch"},
      {7, 10, 99, true, "Invalid Index version/count mismatch"},
      {7, 9, 99, true, "Invalid Index Kestrion DB Checksum mismatch is: 1234 should be: 99"},
      {7, 9, 1234, true, "Invalid Index checksum mismatch is: "},
  };
  // Flip a body byte.
  {
    std::string bytes;
    {
      std::ifstream in("ip.idx", std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Byte 30 lies behind the 24-byte header, inside the first entry, so the change is in the part
    // that the body checksum covers.
    bytes[30] ^= 1;
    kxtest::WriteFile("ip.idx", bytes);
  }
  for (const Case& c : cases) {
    KxIPIndex index;
    index.Map("ip.idx", 512, 1 << 20, true, true);
    try {
      index.Verify(c.version, c.count, c.checksum);
      ADD_FAILURE();
    } catch (const KxDBException& e) {
      // Only the start is compared, since the body message goes on with checksum values.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
      EXPECT_EQ(e.GetCode(), 0u);
    }
    EXPECT_EQ(index.GetErrors(), 1u);
  }
}

TEST(KxIndex, MapRefusesTinyFiles) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("t.idx", "abc");
  KxIPIndex index;
  try {
    index.Map("t.idx", 512, 1 << 20, false, true);
    ADD_FAILURE();
  } catch (const KxDBException& e) {
    EXPECT_STREQ(e.what(), "Invalid Index file size = 3");
  }
  // The 3-byte file adds two errors; the cut header below adds only one.
  EXPECT_EQ(index.GetErrors(), 2u);
  // A failed Map must leave nothing mapped. Otherwise the next calls would throw "File is already
  // mapped" and pass for the wrong reason.
  EXPECT_FALSE(index.GetMemory().IsMapped());
  kxtest::WriteFile("t.idx", "abcdef");  // a header cut short
  EXPECT_THROW(index.Map("t.idx", 512, 1 << 20, false, true), KxDBException);
  EXPECT_EQ(index.GetErrors(), 3u);
  EXPECT_THROW(index.Map("none.idx", 512, 1 << 20, false, true), KxDBException);
}

TEST(KxIndex, RangeAndIPv6Instances) {
  kxtest::TempCwd cwd;
  KxIPRangeIndex ranges;
  ranges.InitializeFile(KxPath("r.idx"), true, 1, 1, 1, 1 << 20);
  ranges.IndexIPs({{40, 50}, {10, 100}, {20, 30}, {200, 200}}, 0);
  ranges.FinalizeFile();
  ranges.Map("r.idx", 512, 1 << 20, true, true);
  struct Probe {
    unsigned address;
    bool found;
    unsigned start;
  };
  // Sorted A=[10,100], B=[20,30], C=[40,50]: 60 lies in A but off the
  // bisection path.
  for (const Probe& p : {Probe{25, true, 20}, Probe{45, true, 40}, Probe{15, true, 10}, Probe{60, false, 0},
                         Probe{200, true, 200}, Probe{201, false, 0}, Probe{10, true, 10}, Probe{100, false, 0}}) {
    Reference r;
    EXPECT_EQ(ranges.BinarySearch(p.address, r), p.found) << p.address;
    if (p.found) {
      // The reference stands at the first byte of the entry, which is the start address of the
      // range.
      EXPECT_EQ(KxDBFormat::ReadLong(r), p.start) << p.address;
    }
  }

  KxIPv6Index v6;
  // Makes 2001:db8:: with the last two bytes chosen: key(1, 1) is 2001:db8::101.
  auto key = [](unsigned char last, unsigned char seventh = 0) {
    IPv6IndexKey_t k{};
    unsigned char* b = reinterpret_cast<unsigned char*>(k.data);
    b[0] = 0x20; b[1] = 0x01; b[2] = 0x0d; b[3] = 0xb8;
    b[14] = seventh;
    b[15] = last;
    return k;
  };
  // 40 bytes at 20 per entry, a 16-byte key and a 4-byte value, make two entries to a run.
  v6.InitializeFile(KxPath("v6.idx"), false, 1, 1, 1, 40);  // runs of 2
  v6.IndexIPs({key(0x80), key(0x7F), key(1, 1), key(1)}, 0x1234);
  v6.FinalizeFile();
  v6.Map("v6.idx", 512, 1 << 20, false, true);
  Reference r = v6.GetMemory().Get(24 + 15);
  EXPECT_EQ(*r, 1);  // ::1 first, then 0x7F, 0x80 (unsigned), then ::101
  // Third entry, last key byte: 24 + 40 + 15 = 79. A signed comparison would have put 0x80 in
  // front of 0x01.
  r = v6.GetMemory().Get(24 + 20 * 2 + 15);
  EXPECT_EQ(*r, 0x80);
  unsigned site = 0;
  EXPECT_TRUE(v6.FindIp(key(1, 1), site));
  EXPECT_EQ(site, 0x1234u);
  EXPECT_FALSE(v6.FindIp(key(2), site));
  site = 0;
  EXPECT_TRUE(v6.FindIp(KxInetAddress("2001:db8::101"), site));
  EXPECT_EQ(site, 0x1234u);
  EXPECT_FALSE(v6.FindIp(KxInetAddress("2001:db8::102"), site));
}

TEST(KxIndex, InspectionAndPrintSelf) {
  kxtest::TempCwd cwd;
  KxIPIndex first(0);
  {
    // Two objects under one name: each removes only its own registration.
    KxIPIndex second(0);
    // Two values from each of the two objects; once the second is gone, two remain.
    EXPECT_EQ(kxtest::Inspect("FilteringService.Database.Index.IPIndex.0").size(), 4u);
  }
  EXPECT_EQ(kxtest::Inspect("FilteringService.Database.Index.IPIndex.0"),
            (kstr::diag::KxInspector::Values{{"sitesIndexed", "0"}, {"errors", "0"}}));
  std::ostringstream s;
  first.PrintSelf(s, KxPrintSelf::eGeneral);
  EXPECT_EQ(s.str(),
            "KxIPIndex m_sitesIndexed: 0\nm_errors: 0\nMax Memory: 4 MB Memory Used: 0 MB Page Faults: 0 Cache Hit "
            "Ratio: 0.0");
}

}  // namespace
