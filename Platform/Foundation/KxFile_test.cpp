/*
 * Drives the buffered file through its open modes, positioning, big-endian integers, read and
 * write switching, and lost output. Content is mostly checked by reading the file back through a
 * separate ifstream, which sees only bytes that have left the buffer, so the writing object is
 * closed or goes out of scope first. The last test puts a KxBStream on top to check that records
 * survive a round trip.
 */
#include "KxFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KxBStream.h"
#include "KxException.h"
#include "TempCwd.h"

namespace {

std::string FileSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One row of the mode table. Where writing is refused, the expected content is simply the old one.
struct ModeCase {
  const char* mode;
  bool opensMissing;  // creates the file when it does not exist
  bool canRead;
  bool canWrite;
  std::string after;  // content of a file that held "old" after writing "N"
};

TEST(KxFile, Modes) {
  const std::vector<ModeCase> cases = {
      {"rb", false, true, false, "old"}, {"r+b", false, true, true, "Nld"}, {"rb+", false, true, true, "Nld"},
      {"w+b", true, true, true, "N"},    {"wb+", true, true, true, "N"},    {"wb", true, false, true, "N"},
      {"ab", true, false, true, "oldN"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each mode, so that "f" and "new" do not carry over from the row
    // before.
    kxtest::TempCwd cwd;
    kxtest::WriteFile("f", "old");
    {
      KxFile f("f", c.mode);
      char b[8];
      if (c.canRead) {
        // The "w" update modes have just emptied the file, so 0 is right for them, while the "r"
        // modes get 1.
        EXPECT_GE(f.Read(b, 1), 0) << c.mode;
        f.Seek(0, SEEK_SET);
      } else {
        EXPECT_THROW(f.Read(b, 1), KxFileException) << c.mode;
      }
      if (c.canWrite) {
        f.Seek(0, SEEK_SET);  // "ab" appends whatever the position
        EXPECT_EQ(f.Write("N", 1), 1) << c.mode;
      } else {
        EXPECT_THROW(f.Write("N", 1), KxFileException) << c.mode;
      }
      f.Close();
    }
    EXPECT_EQ(FileSlurp("f"), c.after) << c.mode;

    if (c.opensMissing) {
      KxFile f("new", c.mode);
      EXPECT_TRUE(f.IsOpen()) << c.mode;
    } else {
      EXPECT_THROW(KxFile("missing", c.mode), KxFileException) << c.mode;
    }
  }
  kxtest::TempCwd cwd;
  // fopen would take plain "w"; this class accepts only its listed binary modes.
  EXPECT_THROW(KxFile("x", "w"), KxFileException);
  EXPECT_THROW(KxFile("x", nullptr), KxFileException);
}

TEST(KxFile, GetSizeCountsUnflushedWrites) {
  kxtest::TempCwd cwd;
  KxFile f("f", "w+b");
  f.Write("12345", 5);
  EXPECT_EQ(f.GetSize(), 5u);
  f.Write("6789", 4);
  EXPECT_EQ(f.GetSize(), 9u);
  EXPECT_EQ(f.Tell(), 9);  // size query does not move the position

  kxtest::WriteFile("a", "old");
  KxFile app("a", "ab");
  app.Write("xy", 2);
  // The 3 old bytes and the 2 appended ones, which may still be in the buffer.
  EXPECT_EQ(app.GetSize(), 5u);
  KxFile closed;
  EXPECT_THROW(closed.GetSize(), KxFileException);
}

TEST(KxFile, SeekTellSkipAndEnd) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("f", "0123456789");
  KxFile f("f", "rb");
  EXPECT_EQ(f.Tell(), 0);
  EXPECT_TRUE(f.Seek(2, SEEK_SET));
  char b[3];
  ASSERT_EQ(f.Read(b, 3), 3);
  EXPECT_EQ(std::string(b, 3), "234");
  // Started at 2, read 3, skips 2: the position is 7.
  f.Skip(2);
  EXPECT_EQ(f.Tell(), 7);
  EXPECT_FALSE(f.AtEOF());
  EXPECT_EQ(f.Tell(), 7);  // the look-ahead gives the byte back
  f.GotoEOF();
  EXPECT_EQ(f.Tell(), 10);
  EXPECT_TRUE(f.AtEOF());
  EXPECT_EQ(f.Read(b, 3), 0);
  // One byte before the end is offset 9, so the last byte is still to be read.
  f.Seek(-1, SEEK_END);
  EXPECT_FALSE(f.AtEOF());
  EXPECT_THROW(f.Seek(-100, SEEK_SET), KxFileException);
  f.Close();
  EXPECT_EQ(f.Tell(), -1);
  EXPECT_THROW(f.Seek(0, SEEK_SET), KxFileException);
}

TEST(KxFile, ShortAndLongReadsAreBigEndianAndReportShortfall) {
  kxtest::TempCwd cwd;
  {
    KxFile w("f", "wb");
    unsigned int l = 0x01020304;
    unsigned short s = 0x0506;
    EXPECT_EQ(w.WriteLong(&l), 4);
    EXPECT_EQ(w.WriteShort(&s), 2);
    w.Write("\x07\x08\x09", 3);
  }
  // The inner scope has destroyed the writer, which closed the file and so wrote out its buffer.
  // The 9 bytes are 4 + 2 + 3.
  EXPECT_EQ(FileSlurp("f"), "\x01\x02\x03\x04\x05\x06\x07\x08\x09");
  KxFile r("f", "rb");
  unsigned int l = 0;
  unsigned short s = 0;
  EXPECT_EQ(r.ReadLong(&l), 4);
  EXPECT_EQ(l, 0x01020304u);
  EXPECT_EQ(r.ReadShort(&s), 2);
  EXPECT_EQ(s, 0x0506);
  l = 77;
  EXPECT_EQ(r.ReadLong(&l), 3);  // only 3 bytes were left
  EXPECT_EQ(l, 77u);             // and the value was not touched
  // The short read above used up the last 3 bytes, so nothing is left.
  EXPECT_EQ(r.ReadShort(&s), 0);
}

TEST(KxFile, UpdateModeSwitchesBetweenReadAndWrite) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("f", "abcdef");
  {
    KxFile f("f", "r+b");
    char c;
    ASSERT_EQ(f.Read(&c, 1), 1);
    f.Write("XY", 2);  // lands at offset 1
    char rest[3];
    // Continues at offset 3, after the byte read and the two written, with no seek in between.
    ASSERT_EQ(f.Read(rest, 3), 3);
    EXPECT_EQ(std::string(rest, 3), "def");
  }
  EXPECT_EQ(FileSlurp("f"), "aXYdef");
}

TEST(KxFile, LostOutputIsReported) {
  // /dev/full accepts the open and fails every write that reaches it.
  KxFile f("/dev/full", "wb");
  f.Write("x", 1);  // only buffered so far
  EXPECT_THROW(f.Flush(), KxFileException);
  KxFile g("/dev/full", "wb");
  g.Write("x", 1);
  EXPECT_THROW(g.Close(), KxFileException);
  // A failed Close still lets go of the file.
  EXPECT_FALSE(g.IsOpen());
}

TEST(KxFile, StreamRecordsRoundTripThroughAFile) {
  kxtest::TempCwd cwd;
  {
    KxFile f("q", "w+b");
    KxBStream s(f);
    s << std::uint16_t{3};
    s.WriteWString(L"abc");
    s << std::int16_t{-5} << static_cast<unsigned char>(1);
    s.Flush();
  }
  // A u16, three wide characters of 4 bytes each, an i16 and one byte: 17 in all, with no length
  // stored for the string.
  EXPECT_EQ(FileSlurp("q").size(), 2u + 12u + 2u + 1u);
  KxFile f("q", "rb");
  KxBStream s(f);
  std::uint16_t n;
  std::wstring path;
  std::int16_t used;
  unsigned char flag;
  s >> n;
  // The string carries no length of its own, so the count read just before tells how many
  // characters to take.
  s.ReadWString(path, n);
  s >> used >> flag;
  EXPECT_EQ(path, L"abc");
  EXPECT_EQ(used, -5);
  EXPECT_EQ(flag, 1);
  // At the end the stream throws, whereas Read on the file itself returns 0.
  EXPECT_THROW(s >> flag, KxStreamException);
}

}  // namespace
