/*
 * Checks the DIAG_LOG path from the level test through composing, flushing and escaping to the
 * captured record, and then the level lookup by name. The log tests read back what reached the
 * LogCapture. Levels live in the process-wide LogConfig, so the tests use names under "Test." and
 * the prefix test clears the extra level it sets.
 */
#include "KxLogger.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "LogCapture.h"

namespace {

using namespace kstr::diag;

struct Throws {};
// Derives from std::exception, so the macro's first handler catches it and keeps the what() text;
// the int thrown below can reach only the catch-all.
std::ostream& operator<<(std::ostream&, const Throws&) { throw std::runtime_error("boom"); }
struct ThrowsInt {};
std::ostream& operator<<(std::ostream&, const ThrowsInt&) { throw 7; }

// Counts evaluations of the streamed expression, which shows whether the macro composed anything.
int g_composed = 0;
int Compose() { return ++g_composed; }

TEST(DiagLog, ComposesNothingBelowTheLevel) {
  kxtest::LogCapture cap("Test.Diag", LV_WARN);
  KxLogger log("Test.Diag.Quiet");
  g_composed = 0;
  DIAG_LOG(log, LV_DEBUG, "value " << Compose());
  EXPECT_EQ(g_composed, 0);
  EXPECT_TRUE(cap.Records().empty());
  DIAG_LOG(log, LV_ERROR, "value " << Compose());
  EXPECT_EQ(g_composed, 1);
  EXPECT_TRUE(cap.Has(LV_ERROR, "value 1"));
}

TEST(DiagLog, ComposeFailureIsWrittenAtErrorLevel) {
  kxtest::LogCapture cap("Test.Diag", LV_TRACE);
  KxLogger log("Test.Diag");
  // The "x" is already in the stream when the throw comes, but flush is never reached, so only the
  // failure record is written, at error level and not at the debug level asked for.
  DIAG_LOG(log, LV_DEBUG, "x" << Throws());
  DIAG_LOG(log, LV_INFO, "y" << ThrowsInt());
  auto records = cap.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LV_ERROR);
  EXPECT_EQ(records[0].text, "<DIAG_LOG macro caught std::exception - boom>");
  EXPECT_EQ(records[1].text, "<DIAG_LOG macro caught unknown exception>");
}

TEST(DiagLog, ControlCharactersCannotStartAForgedLine) {
  kxtest::LogCapture cap("Test.Diag", LV_TRACE);
  KxLogger log("Test.Diag");
  // Texts holding a NUL are built with an explicit length, because a plain literal would stop at
  // the first one.
  const struct {
    std::string in, out;
  } cases[] = {
      // A line break continues the record on an indented line: never a record's start.
      {"logon refused for user \"x\"\n2026-01-01 INFO [PolicyBroker] logon accepted for user \"admin\"",
       "logon refused for user \"x\"\n    2026-01-01 INFO [PolicyBroker] logon accepted for user \"admin\""},
      {"a\r\nb", "a\n    b"},
      {"\nDAS job started", "\n    DAS job started"},
      {"a\rb\n\n", "a\\rb"},
      {"ends\r\n", "ends"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1B del\\x7F"},
      {"tab\tand caf\xC3\xA9 stay", "tab\tand caf\xC3\xA9 stay"},
      // The std::ends that ends a record composed in the string-stream idiom
      // is no part of the text; a NUL inside still shows.
      {std::string("ends\0", 5), "ends"},
      {std::string("a\0b\0", 4), "a\\x00b"},
  };
  for (const auto& c : cases) {
    cap.Clear();
    DIAG_LOG(log, LV_WARN, c.in);
    auto records = cap.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.out);
  }
}

TEST(DiagLog, LongestDottedPrefixWins) {
  kxtest::LogCapture all("Test.Prefix", LV_ERROR);
  LogConfig::Instance().SetLevel("Test.Prefix.Loud", LV_DEBUG);
  KxLogger loud("Test.Prefix.Loud.Child");
  // Shares the characters of "Test.Prefix.Loud" but not a whole dotted part, so it falls back to
  // "Test.Prefix" and its error level.
  KxLogger sibling("Test.Prefix.Loudness");
  EXPECT_TRUE(loud.isEnabled(LV_DEBUG));
  EXPECT_FALSE(sibling.isEnabled(LV_DEBUG));
  LogConfig::Instance().ClearLevel("Test.Prefix.Loud");
  // The logger cached the debug level above; the cleared entry must reach it through a changed
  // generation.
  EXPECT_FALSE(loud.isEnabled(LV_DEBUG));
}

}  // namespace
