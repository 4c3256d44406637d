/*
 * Writes small site records by hand, indexes them and compares the mapped result with positions
 * noted while writing. The fixture does the whole build, from the database bytes to the mapped
 * index, and the tests then query it. One test covers the ranges, the offsets and the size
 * threshold, plain and encrypted; the other checks the byte layout and what the range reader does
 * with a damaged block.
 */
#include "KxSiteIndex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "KxDBFormat.h"
#include "KxDbByteWriter.h"
#include "KxEncryptedInputFile.h"
#include "KxEncryptedOutputFile.h"
#include "KxMasterDbBuilder.h"
#include "LogCapture.h"
#include "TempCwd.h"

namespace {

using kxdbgen::KxDbByteWriter;
typedef KxSiteIndex::substringRangeList_t Ranges;

// Drops dbOffset so that results can be compared with plain index pairs.
std::vector<std::pair<unsigned, unsigned>> Pairs(const Ranges& r) {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (const auto& x : r) out.emplace_back(x.startIndex, x.endIndex);
  return out;
}

// One site's data (protocol entries with the given filename lists, already
// in stored order), indexed and mapped. `keys` are the filename-list
// positions.
struct Fixture {
  Fixture(const std::vector<std::vector<std::string>>& lists, bool encrypted) {
    KxDbByteWriter w;
    w.Compact(static_cast<unsigned>(lists.size()));
    for (const auto& names : lists) {
      // Each entry goes into its own writer first, because its size has to be written ahead of it.
      KxDbByteWriter e;
      e.U16(2);
      e.Compact(1);
      e.U16(7);
      e.Compact(static_cast<unsigned>(names.size()));
      const size_t listAt = e.Size();
      std::vector<unsigned> offs;
      for (const std::string& n : names) {
        offs.push_back(static_cast<unsigned>(e.Size()));
        e.String(n);
        e.Compact(1);
        e.U16(9);
      }
      w.Compact(static_cast<unsigned>(e.Size()));
      // Taken after the size field; positions inside `e` become file positions by adding it.
      const unsigned base = static_cast<unsigned>(w.Size());
      keys.push_back(base + static_cast<unsigned>(listAt));
      for (unsigned& o : offs) o += base;
      offsets.push_back(offs);
      w.Raw(e.Bytes());
    }
    // Bytes behind the record: reading them back below proves that IndexFilenames stopped exactly
    // at its end.
    w.Raw("END!");
    kxtest::WriteFile("db", w.Bytes());
    KxEncryptedInputFile in(65536);
    in.SetEncryption(false);
    in.Open("db", "rb");
    index.InitializeFile(KxPath("s.idx"), encrypted, 1, 1, 1, 0);
    index.IndexFilenames(in);
    char end[4];
    EXPECT_EQ(in.Read(end, 4), 4);
    EXPECT_EQ(std::string(end, 4), "END!");
    index.FinalizeFile();
    index.Map("s.idx", 64, 1 << 20, encrypted, true);
  }
  std::vector<unsigned> keys;
  std::vector<std::vector<unsigned>> offsets;
  KxSiteIndex index;
};

// Fills up with names such as "z1004". They all have four digits, so none is a prefix of another
// and the filler adds no ranges of its own.
std::vector<std::string> Padded(std::vector<std::string> head, size_t total) {
  for (size_t i = head.size(); i < total; ++i) head.push_back("z" + std::to_string(1000 + i));
  return head;
}

TEST(KxSiteIndex, RangesOffsetsAndThreshold) {
  kxtest::TempCwd cwd;
  const auto first = Padded({"a", "a/b", "a/c", "b"}, 100);
  const auto second = Padded({"a", "b", "b/x", "c", "c/y", "c/y/z"}, 120);
  const auto rootAll = Padded({""}, 100);
  const auto few = Padded({}, 99);
  for (bool encrypted : {false, true}) {
    Fixture f({first, few, second, rootAll}, encrypted);
    EXPECT_EQ(f.index.GetSitesIndexed(), 3u);  // 99 filenames are not indexed
    struct Case {
      size_t list;
      std::vector<std::pair<unsigned, unsigned>> ranges;
    };
    // In list 2, "b" covers index 2 and "c" covers 4 and 5; "c/y" opens no range of its own
    // because it already belongs to the run of "c". In list 3 the empty name covers all 100.
    const Case cases[] = {{0, {{0, 2}}}, {2, {{1, 2}, {3, 5}}}, {3, {{0, 99}}}};
    for (const Case& c : cases) {
      std::uint32_t count = 0;
      KxMappedMemoryManager::Reference ref;
      // Prefilled to show that old content is cleared.
      Ranges ranges{{5, 5, 5}};
      f.index.GetIndexOffsets(f.keys[c.list], count, ref, &ranges);
      ASSERT_EQ(count, f.offsets[c.list].size());
      for (unsigned i = 0; i < count; ++i) ASSERT_EQ(KxDBFormat::ReadLong(ref), f.offsets[c.list][i]);
      EXPECT_EQ(Pairs(ranges), c.ranges);
    }
    // A nonzero start shows that a miss sets the count to 0, while the list keeps its one element.
    std::uint32_t count = 7;
    KxMappedMemoryManager::Reference ref;
    Ranges untouched{{5, 6, 0}};
    f.index.GetIndexOffsets(f.keys[1], count, ref, &untouched);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(untouched.size(), 1u);
    // Three hits; the miss returned before any ranges were read.
    EXPECT_EQ(f.index.GetSubstringRangeLoads(), 3u);
  }
}

TEST(KxSiteIndex, FirstBlockPositionAndDamagedMarker) {
  kxtest::TempCwd cwd;
  const auto list = Padded({"a", "a/b"}, 100);
  {
    Fixture f({list, list, list}, false);
    // Three entries: the first block starts at 24 + 8 * 3 with value 0.
    KxMappedMemoryManager::Reference r = f.index.GetMemory().Get(24 + 4);
    EXPECT_EQ(KxDBFormat::ReadLong(r), 0u);
    r = f.index.GetMemory().Get(48);
    EXPECT_EQ(KxDBFormat::ReadLong(r), 100u);
    // The cursor is released and the index closed before the file under it is rewritten.
    r.Release();
    f.index.Close();
  }
  // Damage the first block's marker (at 48 + 4 + 400) and fix the body CRC
  // is not needed: the range reader does not verify.
  std::string bytes;
  {
    std::ifstream in("s.idx", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The last byte of 0x77C0FFEE sits at the highest address: numbers are stored high byte first.
  ASSERT_EQ(static_cast<unsigned char>(bytes[452 + 3]), 0xEE);
  bytes[452 + 3] = static_cast<char>(0xEF);
  kxtest::WriteFile("s.idx", bytes);
  KxSiteIndex index;
  index.Map("s.idx", 64, 1 << 20, false, true);
  kxtest::LogCapture cap("FilteringService.Database.Index", kstr::diag::LV_DEBUG);
  Ranges ranges;
  // Called with the block position and count directly, so the damage is met without a search.
  index.GetFilenameSubstringRangeList(48, 100, &ranges);
  EXPECT_TRUE(ranges.empty());
  EXPECT_EQ(index.GetSubstringRangeErrors(), 1u);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Substring range marker not found: indexOffset = 48"));
  // A count that runs past the file is an error too, not a crash.
  index.GetFilenameSubstringRangeList(48, 0x7FFFFFFF, &ranges);
  // Here the marker position, 48 + 4 + 4 * 0x7FFFFFFF, lies far behind the end of the file.
  EXPECT_EQ(index.GetSubstringRangeErrors(), 2u);
  std::ostringstream s;
  index.PrintSelf(s, KxPrintSelf::eDetails);
  EXPECT_NE(s.str().find("\tm_substringRangeErrors: 2\n\tm_sitesIndexed: 0"), std::string::npos) << s.str();
}

}  // namespace
