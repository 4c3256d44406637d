/*
 * Tests the container reader against small files built byte by byte in a temporary working
 * directory. Container lays out a header, directory and body, WriteFile stores the bytes, and a
 * reader opened with encryption off loads them. The cases cover rejected headers, section lookups,
 * position handling, compact values and the rename. Offsets in the directories are worked out by
 * hand from 12 header bytes plus 10 per entry, so adding an entry shifts the sections behind it.
 */
#include "KxDBInputFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KxDBException.h"
#include "KxDbByteWriter.h"
#include "TempCwd.h"
#include "cKXException.h"

namespace {

using kxdbgen::KxDbByteWriter;

// A plain container: magic, checksum 0, the directory, then `body`.
std::string Container(const std::vector<std::tuple<unsigned short, unsigned, unsigned>>& dir, const std::string& body,
                      unsigned dirLength = ~0u) {
  KxDbByteWriter w;
  w.U32(0x7AC0BE11);
  // The value need not match the contents, since the reader stores it without checking; it is
  // distinctive so that GetChecksum can be tested.
  w.U32(0xC0FFEE);
  // ~0u means "work it out from dir". Another value lets the declared size disagree with the
  // entries written, as the error cases need.
  w.U32(dirLength == ~0u ? static_cast<unsigned>(dir.size() * 10) : dirLength);
  for (const auto& [id, off, size] : dir) {
    w.U16(id);
    w.U32(off);
    w.U32(size);
  }
  w.Raw(body);
  return w.Bytes();
}

struct Outcome {
  std::string error;  // "" when loading works
  std::function<void(KxDBInputFile&)> check;
};

// Turns the result of LoadHeader into text that a table can compare: "" for success, otherwise the
// message, with " [format]" added when the code is eDBFormatError.
Outcome Load(const std::string& bytes) {
  kxtest::WriteFile("db", bytes);
  KxDBInputFile f;
  f.Open("db");
  f.SetEncryption(false);
  Outcome o;
  try {
    f.LoadHeader();
  } catch (const KxDBException& e) {
    o.error = std::string(e.what()) + (e.GetCode() == eDBFormatError ? " [format]" : "");
  } catch (const cKXException& e) {
    o.error = e.getMessage(nullptr);
  }
  return o;
}

TEST(KxDBInputFile, HeaderDirectoryAndCountsTable) {
  kxtest::TempCwd cwd;
  struct Case {
    std::string name, bytes, error;
  };
  // The size 655359 is 65535 entries plus 9 spare bytes, the largest that passes. With no entries
  // in `dir`, the zero bytes of the body are read as the directory.
  std::string maxDir = Container({}, std::string(10 * 65535 + 9, '\0'), 10 * 65535 + 9);
  // 65536 entries fail on the count limit before the file length is looked at; 1000 entries pass
  // that limit and fail because no bytes follow. The wrong magic shows that leading zeros are not
  // printed.
  const Case cases[] = {
      {"version 6", std::string("\x01\x19\x19\x60\0\0\0\0", 8), "Version 6 database; not supported [format]"},
      {"wrong magic", std::string("\x00\x00\xAB\xCD\0\0\0\0", 8), "Incorrect magic number: 0xabcd [format]"},
      {"65535 entries", maxDir, ""},
      {"65536 entries", Container({}, "", 10 * 65536), "Invalid Directory Count"},
      {"directory beyond the file", Container({}, "", 10 * 1000), "Couldn't read raw data."},
      {"short magic", std::string("\x7A\xC0", 2), "Couldn't read a long value."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Load(c.bytes).error, c.error) << c.name;
  }
  kxtest::WriteFile("db", maxDir);
  KxDBInputFile f;
  f.Open("db");
  f.SetEncryption(false);
  f.LoadHeader();
  EXPECT_EQ(f.GetFileDirectoryCount(), 65535u);
}

TEST(KxDBInputFile, SectionsInfoSiteCountsAndPositions) {
  kxtest::TempCwd cwd;
  // Sections at 12 + 6 * 10 = 72: info (14 bytes), 295 (count 7), 305
  // (count 5), 297 (9 bytes), a duplicate 295 that must not win, 261.
  KxDbByteWriter body;
  body.U32(7001); body.U32(7000); body.U16(2024); body.U16(5); body.U16(31);  // 72..85
  body.U32(7);                                                                // 86
  body.U32(5);                                                                // 90
  body.U8(2); body.U32(11); body.U32(12);                                     // 94..102
  body.U32(99);                                                               // 103
  // The second 295 entry points at the value 99, so a lookup that took the last match would change
  // the site count.
  const std::string bytes = Container(
      {{256, 72, 14}, {295, 86, 4}, {305, 90, 4}, {297, 94, 9}, {295, 103, 4}, {261, 107, 0}}, body.Bytes());
  kxtest::WriteFile("db", bytes);
  KxDBInputFile f;
  f.Open("db");
  f.SetEncryption(false);
  f.LoadHeader();
  EXPECT_EQ(f.GetMagicNumber(), 0x7AC0BE11u);
  EXPECT_EQ(f.GetChecksum(), 0xC0FFEEu);
  EXPECT_EQ(f.GetCurrentVersion(), 7001u);
  EXPECT_EQ(f.GetPreviousVersion(), 7000u);
  unsigned short y, m, d;
  f.GetDate(y, m, d);
  // Folds the date into one number: 2024 * 10000 + 5 * 100 + 31.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240531);
  EXPECT_EQ(f.GetDirectoryEntry(295)->m_headerOffset.GetValue(), 86u);
  EXPECT_EQ(f.GetDirectoryEntry(999), nullptr);

  // An arbitrary position that GetSiteCount has to restore.
  f.SetFilePosition(3);
  unsigned int count = 0;
  f.GetSiteCount(count);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(f.GetDiskOffset(), 3);
  f.LoadSiteCount(count);
  // LoadSiteCount does not restore: it stops behind the count of section 305, at 90 + 4.
  EXPECT_EQ(f.GetDiskOffset(), 94);

  KxDBRTxUInfoType rtxu;
  f.LoadRTxUInfo(rtxu);
  EXPECT_EQ(rtxu.m_updateType.GetValue(), 2);
  EXPECT_EQ(rtxu.m_reasonId.GetValue(), 12u);
  // Taken from the offset of entry 261, which here equals the end of the body, 103 + 4.
  EXPECT_EQ(f.GetLogicalEOF(), 107);

  // Without sections 256, 297, 305: zero info, untouched record, count 7.
  kxtest::WriteFile("db2", Container({{295, 22, 4}}, std::string("\0\0\0\7", 4)));
  KxDBInputFile g;
  g.Open("db2");
  g.SetEncryption(false);
  g.LoadHeader();
  EXPECT_EQ(g.GetCurrentVersion(), 0u);
  g.LoadRTxUInfo(rtxu);
  // The record still holds what the first file put there, which shows that a missing section
  // leaves it alone.
  EXPECT_EQ(rtxu.m_eventId.GetValue(), 11u);
  g.LoadSiteCount(count);
  EXPECT_EQ(count, 7u);
  // 12 header bytes, one 10-byte entry and a 4-byte count.
  EXPECT_EQ(g.GetLogicalEOF(), 26);  // no 261: the physical end

  // A 9-byte directory is empty: no site list.
  kxtest::WriteFile("db3", Container({}, std::string(9, '\0'), 9));
  KxDBInputFile h;
  h.Open("db3");
  h.SetEncryption(false);
  h.LoadHeader();
  EXPECT_EQ(h.GetFileDirectoryCount(), 0u);
  try {
    h.LoadSiteCount(count);
    ADD_FAILURE();
  } catch (const KxDBException& e) {
    EXPECT_STREQ(e.what(), "Site list directory entry not found.");
  }
}

TEST(KxDBInputFile, CompactValuesAndHeaderReaders) {
  kxtest::TempCwd cwd;
  struct Case {
    std::string bytes;
    unsigned value;
    size_t used;
  };
  // 5 appears in both the long and the short form: the bytes consumed depend on the form stored,
  // not on the size of the value.
  const Case cases[] = {{"\x7F", 127, 1},
                        {std::string("\x80\x00\x00\x01\x00", 5), 256, 5},
                        {std::string("\xFF\x00\x00\x00\x05", 5), 5, 5},
                        {std::string("\x80\x00\x00\x01\x2C", 5), 300, 5},
                        {"\x05", 5, 1}};
  for (const Case& c : cases) {
    kxtest::WriteFile("v", c.bytes);
    KxDBInputFile f;
    f.Open("v");
    f.SetEncryption(false);
    unsigned count = 0;
    EXPECT_EQ(f.LoadListHeader(count), c.used);
    EXPECT_EQ(count, c.value);
  }
  // Three headers back to back, of 3, 4 and 9 bytes, so a reader that consumed too much or too
  // little would spoil the next one.
  kxtest::WriteFile("h", std::string("\x01\x02\x05" "\x00\x03\x04\x81" "\x00\x07\x00\x08\x80\x00\x00\x01\x00", 16));
  KxDBInputFile f;
  f.Open("h");
  f.SetEncryption(false);
  unsigned short a, b;
  unsigned len;
  unsigned char flags;
  f.LoadEntryHeader(a, len);
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(len, 5u);
  f.LoadSiteHeader(a, len, flags);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(flags, 0x81);
  f.LoadEntryHeader(a, b, len);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(len, 256u);
  // A header cut short leaves the outputs alone.
  f.SetFilePosition(14);
  a = 0xEEEE;
  // The last two bytes, 01 00, satisfy the type field; the length then finds no byte and throws
  // before `a` is assigned.
  EXPECT_THROW(f.LoadEntryHeader(a, len), cKXException);
  EXPECT_EQ(a, 0xEEEE);
}

TEST(KxDBInputFile, CloseRenameAndReopenNeverFallsBackToTheOldFile) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("a", Container({}, ""));
  KxDBInputFile f;
  f.Open("a");
  f.SetEncryption(false);
  f.CloseRenameAndReopen("a", "b");
  // Loaded after the rename, so these bytes come through the newly opened "b".
  f.LoadHeader();
  EXPECT_EQ(f.GetMagicNumber(), 0x7AC0BE11u);
  // "a" no longer exists after the first move, which makes the second one fail.
  EXPECT_THROW(f.CloseRenameAndReopen("a", "c"), KxFileException);
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace
