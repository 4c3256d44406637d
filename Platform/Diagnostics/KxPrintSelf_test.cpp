/*
 * Compares the complete header, byte for byte, with the clock and time zone held fixed.
 */
#include "KxPrintSelf.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

#include "FakeClock.h"
#include "InspectionProbe.h"
#include "ScopedTimeZone.h"

namespace {

class Widget : public KxPrintSelf {
 public:
  void PrintSelf(std::ostream& out, PrintSelfLevel level) override {
    PrintHeader(out, "Widget", level);
    out << "\r\n";
    // Tests for exactly eDetails, so eAll would not print this line.
    if (level == eDetails) out << "details\r\n";
  }
};

TEST(KxPrintSelf, HeaderText) {
  // The header shows local time, so the expected texts hold only in a known zone.
  kxtest::ScopedTimeZone utc("UTC");
  const std::string rule(70, '-');
  struct Case {
    std::time_t seconds;
    long nanos;
    KxPrintSelf::PrintSelfLevel level;
    const char* time;
  };
  // The second row shows truncation: 999999999 ns gives .999 and does not carry into second 20.
  const Case cases[] = {
      {1797059419, 42000000, KxPrintSelf::eGeneral, "Sat Dec 12 07:10:19.42 2026"},  // ms without zeros
      {1797059419, 999999999, KxPrintSelf::eErrors, "Sat Dec 12 07:10:19.999 2026"},
      {1798931109, 5000000, KxPrintSelf::eDetails, "Sat Jan  2 23:05:09.5 2027"},  // day right-aligned
      {1798931109, 0, KxPrintSelf::eNone, "Sat Jan  2 23:05:09.0 2027"},
  };
  Widget w;
  for (const Case& c : cases) {
    // A new clock per case, alive until the output has been compared.
    kxtest::FakeClock clock(c.seconds, c.nanos);
    std::string expected = rule + "\r\nWidget - PrintSelf - Level: " + std::to_string(c.level) + "\r\nTime: " +
                           c.time + "\r\n" + rule + "\r\n\r\n";
    if (c.level == KxPrintSelf::eDetails) expected += "details\r\n";
    EXPECT_EQ(kxtest::PrintSelfOf(w, c.level), expected);
  }
}

}  // namespace
