/*
 * Writes small message files into a temporary directory, loads them and checks the texts and the
 * size of the map. Size is checked before Get asks for an unknown number, because that Get adds an
 * entry.
 */
#include "KxBasicMessageFile.h"

#include <gtest/gtest.h>

#include <string>

#include "TempCwd.h"

namespace {

TEST(KxBasicMessageFile, SkipsEverythingButWellFormedNumberedLines) {
  kxtest::TempCwd dir;
  kxtest::WriteFile("messages.txt",
                    "// comment\n"
                    "\n"
                    "12 first text\n"
                    "12 second text \r\n"
                    "words then a text\n"
                    "0 zero text\n"
                    " 13 begins with a blank\n"
                    "9\n"
                    "14\t\t\ttabbed  text\n"
                    "15 \t\n");
  KxBasicMessageFile file;
  ASSERT_EQ(file.Load("messages.txt"), 0u);
  // Only 12 and 14 remain: the second line for 12 replaces the first, 9 has no separator, 15 has
  // only blanks after it and 0 is out of range.
  EXPECT_EQ(file.Size(), 2u);
  EXPECT_EQ(file.Get(12), "second text \r") << "the rest of the line, unchanged";
  EXPECT_EQ(file.Get(14), "tabbed  text");
  EXPECT_EQ(file.Get(99), "");
  EXPECT_EQ(file.Size(), 3u) << "Get of an unknown number adds it";
}

TEST(KxBasicMessageFile, MissingFileKeepsWhatWasLoaded) {
  kxtest::TempCwd dir;
  kxtest::WriteFile("m.txt", "1 one\n");
  KxBasicMessageFile file;
  ASSERT_EQ(file.Load("m.txt"), 0u);
  EXPECT_EQ(file.Load("absent.txt"), KxBasicMessageFile::kOpenFailed);
  EXPECT_EQ(file.Get(1), "one");
}

TEST(KxBasicMessageFile, OverlongLineEndsTheReading) {
  kxtest::TempCwd dir;
  const std::string text(600, 'x');
  kxtest::WriteFile("m.txt", "1 one\n2 " + text + "\n3 three\n");
  KxBasicMessageFile file;
  ASSERT_EQ(file.Load("m.txt"), 0u);
  // The number and its blank take 2 of the 511 characters read, which leaves 509 of the text.
  EXPECT_EQ(file.Get(2), std::string(509, 'x')) << "511 characters of the line";
  EXPECT_EQ(file.Size(), 2u);
  // A last line without a line end is still read.
  kxtest::WriteFile("m.txt", "4 four");
  ASSERT_EQ(file.Load("m.txt"), 0u);
  EXPECT_EQ(file.Get(4), "four");
  EXPECT_EQ(file.Size(), 1u) << "a successful load starts afresh";
}

}  // namespace
