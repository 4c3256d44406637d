/*
 * Checks the format readers against small files built byte by byte in the tests. A KxDbByteWriter
 * collects the bytes, Mapped writes them to a file and maps it, and a cursor from At then runs
 * through the readers under test. Besides the returned values, the tests check the cursor
 * position, since a later read starts where the earlier one stopped. One test covers integers,
 * compact values and strings, one the two comparisons, one the tagged lists and the directory.
 */
#include "KxDBFormat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KxDBException.h"
#include "KxDbByteWriter.h"
#include "TempCwd.h"

namespace {

using kxdbgen::KxDbByteWriter;
typedef KxMappedMemoryManager::Reference Reference;

// Maps `bytes` with 32-byte blocks so that values straddle blocks easily.
class Mapped {
 public:
  // The file name is relative and the same for each object, so each test creates its TempCwd first
  // and keeps one Mapped alive at a time.
  explicit Mapped(const std::string& bytes) {
    kxtest::WriteFile("m", bytes);
    m.Map("m", 32, 4096, false, true);
  }
  Reference At(unsigned pos) { return m.Get(pos); }
  KxMappedMemoryManager m;
};

TEST(KxDBFormat, IntegersCompactValuesAndStraddling) {
  kxtest::TempCwd cwd;
  KxDbByteWriter w;
  w.Raw(std::string(30, '\0'));
  w.U32(0xA1B2C3D4);  // bytes 30..33 straddle the first block end
  // Three compact values: 300 in five bytes, 5 in one, and 5 again in five. The explicit length 11
  // is needed because the literal contains zero bytes.
  w.Raw(std::string("\x80\x00\x00\x01\x2C" "\x05" "\xFF\x00\x00\x00\x05", 11));
  w.U16(0xBE11);
  w.String("abc");
  Mapped f(w.Bytes());
  Reference r = f.At(30);
  EXPECT_EQ(KxDBFormat::ReadLong(r), 0xA1B2C3D4u);
  EXPECT_EQ(KxDBFormat::ReadExtValue(r), 300u);
  EXPECT_EQ(KxDBFormat::ReadExtValue(r), 5u);
  EXPECT_EQ(KxDBFormat::ReadExtValue(r), 5u);
  // 30 filler bytes + 4 for the long + 11 for the compact values = 45.
  EXPECT_EQ(r.GetPosition(), 45u);
  EXPECT_EQ(KxDBFormat::ReadShort(r), 0xBE11);
  std::string s = ">";
  KxDBFormat::ReadString(r, s);
  EXPECT_EQ(s, ">abc");
  // Reading the last byte of the file leaves the cursor null; the next read then has to throw.
  EXPECT_TRUE(r.IsNull());
  try {
    KxDBFormat::ReadShort(r);
    ADD_FAILURE();
  } catch (const KxDBException& e) {
    EXPECT_STREQ(e.what(), "Not enough data to getValue in KxMappedMemoryManager::Reference::GetValue()");
  }
}

TEST(KxDBFormat, ComparisonTable) {
  kxtest::TempCwd cwd;
  struct Case {
    const char* name;
    std::string data, stored;
    bool hostname, exact;
    int result;
    unsigned consumed;  // bytes of the stored string, length included
  };
  // The last column is the length byte plus the bytes compared: "alpha.gamma" and "alpha.bravo"
  // first differ at the seventh, hence 1 + 7, while unequal lengths in an exact search cost just
  // the length byte.
  const Case cases[] = {
      {"equal length, greater", "alpha.gamma", "alpha.bravo", true, true, 1, 1 + 7},
      {"exact, other length", "alpha.gamma", "alpha.bra", true, true, -2, 1},
      {"equal", "alpha.gamma", "alpha.gamma", true, true, 0, 1 + 11},
      {"inexact, host shorter", "ab", "abc", true, false, -1, 1 + 2},
      {"inexact, host longer", "abc", "ab", true, false, 1, 1 + 2},
      {"prefix of filename", "/docs/a.html", "/docs", false, false, 0, 1 + 5},
      {"filename shorter", "/doc", "/docs", false, false, -1, 1 + 4},
      {"filename after", "/e", "/docs", false, false, 1, 1 + 2},
      {"empty stored", "/x", "", false, false, 0, 1},
      {"empty stored, empty filename", "", "", false, false, 0, 1},
      {"empty filename", "", "/a", false, false, -1, 1},
      {"signed bytes", "\x61", "\xE9", false, false, 1, 1 + 1},
      {"signed bytes, host", "\x61", "\xE9", true, true, 1, 1 + 1},
  };
  for (const Case& c : cases) {
    KxDbByteWriter w;
    w.String(c.stored);
    // Extra bytes keep the cursor inside the file even when the stored string is consumed whole.
    w.Raw("tail");
    Mapped f(w.Bytes());
    Reference r = f.At(0);
    const int got = c.hostname ? KxDBFormat::CompareUrlHostname(c.data, r, c.exact)
                               : KxDBFormat::CompareUrlFilename(c.data, r);
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(r.GetPosition(), c.consumed) << c.name;
  }
}

TEST(KxDBFormat, TaggedListsAndDirectory) {
  kxtest::TempCwd cwd;
  KxDbByteWriter w;
  // categories: one unknown tag with 3 bytes, one category; attributes: one.
  w.Compact(2);
  w.U16(0x1234); w.Compact(3); w.Raw("xyz");
  w.U16(0xF00D); w.Compact(2); w.U16(0);
  w.Compact(2);
  w.U16(0xFEED); w.Compact(1); w.U8(9);
  w.U16(0xFEEE); w.Compact(0);
  // locations: an address and another tag.
  const unsigned ipsAt = static_cast<unsigned>(w.Size());
  w.Compact(2);
  w.U16(0xDEAF); w.Compact(4); w.U32(0x0A000001);
  w.U16(0xDEB0); w.Compact(2); w.U16(7);
  // a container header with a directory length of 25
  const unsigned dirAt = static_cast<unsigned>(w.Size());
  w.U32(0x7AC0BE11); w.U32(0x1234); w.U32(25);
  w.U16(295); w.U32(40); w.U32(8);
  w.U16(256); w.U32(48); w.U32(10);
  // The 5 bytes that a length of 25 leaves after two 10-byte entries; they must not become a
  // third.
  w.Raw("12345");
  const unsigned v6At = static_cast<unsigned>(w.Size());
  w.U32(0x01191960);
  Mapped f(w.Bytes());

  Reference r = f.At(0);
  // Starts with 5 to show that categories are appended; the ips vector below starts filled to show
  // that ReadIps clears it.
  KxCategoryListType cats{5};
  KxAttributeListType attrs;
  KxDBFormat::ReadCategoryAndAttributeList(r, cats, attrs);
  EXPECT_EQ(cats, (KxCategoryListType{5, 0}));
  EXPECT_EQ(attrs, (KxAttributeListType{9}));
  EXPECT_EQ(r.GetPosition(), ipsAt);
  std::vector<unsigned> ips{1, 2, 3};
  EXPECT_EQ(KxDBFormat::ReadIps(r, ips), 2);
  EXPECT_EQ(ips, (std::vector<unsigned>{0x0A000001}));
  Reference s = f.At(ipsAt);
  EXPECT_EQ(KxDBFormat::SkipIps(s), 2);
  EXPECT_EQ(s.GetPosition(), dirAt);

  KxDBFormat::DirEntryList_t entries;
  unsigned checksum = 0;
  bool v7 = false;
  EXPECT_EQ(KxDBFormat::ReadDirectoryEntries(s, entries, checksum, v7), 25u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].m_id, 256);
  EXPECT_EQ(entries[0].m_offset, 40);
  EXPECT_EQ(checksum, 0x1234u);
  EXPECT_TRUE(v7);
  Reference t = f.At(v6At);
  try {
    KxDBFormat::ReadDirectoryEntries(t, entries);
    ADD_FAILURE();
  } catch (const KxDBException& e) {
    EXPECT_STREQ(e.what(), "Incorrect magic number: 0x1191960");
    EXPECT_EQ(e.GetCode(), eDBFormatError);
    // The list held two entries from the call above, so this shows that it is emptied before the
    // throw.
    EXPECT_TRUE(entries.empty());
  }
}

}  // namespace
