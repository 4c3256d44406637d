#include "KxCatEngineReplyReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = KxCatEngineReplyReader::State;

struct Read {
  State state;
  std::vector<std::string> lines;
  bool closingLineCame;
};

// Feeds `bytes` in pieces of `piece` bytes (0: at once).
Read Feed(const std::string& bytes, bool closingLineDue, size_t piece) {
  KxCatEngineReplyReader reader;
  reader.Begin(7, closingLineDue);
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    reader.Take(bytes.data() + at, n);
    at += n;
  }
  Read out{reader.state(), {}, reader.ClosingLineCame()};
  for (std::string line; reader.NextLine(line);) out.lines.push_back(line);
  return out;
}

// Whatever pieces the bytes come in, the reader sees the same reply.
TEST(KxCatEngineReplyReaderTest, LinesBoundAndClosingLineInAnyPieces) {
  // With "7", "LKUP" and the three line ends: the bound exactly.
  const std::string longLine(KxCatEngineReplyReader::kMaxReplyBytes - 11, 'c');
  struct Case {
    std::string bytes;
    bool closingLineDue;
    State state;
    std::vector<std::string> lines;
    bool closingLineCame;
  };
  const std::vector<Case> cases = {
      {"7\r\nLKUP\r\ncategory=9\r\n\r\n", false, State::kWhole, {"7", "LKUP", "category=9"}, true},
      {"7\nLKUP\ncategory=9\n", false, State::kWhole, {"7", "LKUP", "category=9"}, false},
      {"7\r\nLKUP\r\ncategory=9\r\n\rjunk", false, State::kWhole, {"7", "LKUP", "category=9"}, false},
      // The last reply's closing line, late: dropped only when it is due.
      {"\r\n7\r\nLKUP\r\ncategory=9\r\n\r\n", true, State::kWhole, {"7", "LKUP", "category=9"}, true},
      {"\r\n7\r\nLKUP\r\ncategory=9\r\n", false, State::kWhole, {"", "7", "LKUP"}, false},
      {"\r\n\r\n7\r\nLKUP\r\n", true, State::kWhole, {"", "7", "LKUP"}, false},
      {"7\r\nLKUP\r\ncategory=9", false, State::kPartial, {}, false},
      // The bound counts the three lines with their terminators.
      {"7\r\nLKUP\r\n" + longLine + "\r\n\r\n", false, State::kWhole, {"7", "LKUP", longLine}, true},
      {"7\r\nLKUP\r\n" + longLine + "c\r\n\r\n", false, State::kTooLong, {}, false},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(c.bytes.substr(0, 40) + " in pieces of " + std::to_string(piece));
      const Read read = Feed(c.bytes, c.closingLineDue, piece);
      EXPECT_EQ(read.state, c.state);
      EXPECT_EQ(read.lines, c.lines);
      EXPECT_EQ(read.closingLineCame, c.closingLineCame);
    }
  }
}

TEST(KxCatEngineReplyReaderTest, TheNumberOfAQuestion) {
  EXPECT_EQ(KxCatEngineReplyReader::SequenceOf("42\r\nLKUP\r\nurl=x\r\n\r\n"), 42u);
  EXPECT_EQ(KxCatEngineReplyReader::SequenceOf("4294967295\r\n"), 4294967295u);
  EXPECT_EQ(KxCatEngineReplyReader::SequenceOf("4294967296\r\n"), 0u);
  EXPECT_EQ(KxCatEngineReplyReader::SequenceOf(""), 0u);
}

}  // namespace
