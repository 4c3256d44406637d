#include "KxInetRange.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>
#include <string>

#include "KxNetworkException.h"

namespace {

TEST(KxInetRangeTest, ParsesRanges) {
  struct {
    const char* text;
    const char* start;
    const char* end;
  } cases[] = {
      {"192.168.0.0/16", "192.168.0.0", "192.168.255.255"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::/128", "2001:db8::", "2001:db8::"},
      {"2001:db8::/100", "2001:db8::", "2001:db8::fff:ffff"},
      {"10.0.0.5/24", "10.0.0.5", "10.0.0.255"},
      {"10.1.2.3/0", "10.1.2.3", "255.255.255.255"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3"},
      {"10.0.0.1-10.0.0.9", "10.0.0.1", "10.0.0.9"},
      {"10.0.0.1 - 10.0.0.9", "10.0.0.1", "10.0.0.9"},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7"},
      {"2001:db8::1-2001:db8::2", "2001:db8::1", "2001:db8::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KxInetRange r{std::string(c.text)};
    EXPECT_EQ(r.GetStart().ToString(), c.start);
    EXPECT_EQ(r.GetEnd().ToString(), c.end);
    const KxInetRange n = KxInetRange::FromNumericText(c.text);
    EXPECT_EQ(n.GetStart().ToString(), c.start);
    EXPECT_EQ(n.GetEnd().ToString(), c.end);
  }
  std::ostringstream os;
  os << KxInetRange(std::string("10.0.0.1-10.0.0.9"));
  EXPECT_EQ(os.str(), "10.0.0.1-10.0.0.9");
}

TEST(KxInetRangeTest, RejectsInvalidRanges) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"192.168.0.0/33", "Netmask 33 is bigger than address size (ipv4)"},
      {"2001:db8::/129", "Netmask 129 is bigger than address size (ipv6)"},
      {"10.0.0.9-10.0.0.1", "Start of range is larger than end of range"},
      {"2001:db8::2-2001:db8::1", "Start of range is larger than end of range"},
      {"5", "'5' is not a valid range"},
      {"", "'' is not a valid range"},
      {"::1-10.0.0.1", "Start and end of range are of different address families"},
      {"10.0.0.1:80-10.0.0.9", "'10.0.0.1:80' is not an address without a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      KxInetRange r{std::string(c.text)};
      FAIL() << "no throw";
    } catch (const KxInetRange::KxInvalidRange& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(KxInetRange(std::string("192.168.0.0/255.255.0.0")), boost::bad_lexical_cast);
  EXPECT_THROW(KxInetRange(std::string("10.0.0.1-10.0.0.9/24")), boost::bad_lexical_cast);
  try {
    KxInetRange r{std::string("10.0.0.1-::1")};
    FAIL();
  } catch (const KxNetworkException& e) {
    EXPECT_STREQ(e.what(), "Can not convert IPv6 address to unsigned int for address: ::1");
  }
  EXPECT_THROW(KxInetRange(KxInetAddress(2u, 0), KxInetAddress(1u, 0)), KxInetRange::KxInvalidRange);
}

// A range is checked in the order addresses are matched in, so it holds its
// bounds, and addresses that are equal (127.0.0.1 and ::1, 0.0.0.0 and ::)
// are in the same ranges; IPv4 ranges keep numeric order.
TEST(KxInetRangeTest, MatchingAgreesWithTheCheck) {
  struct {
    const char* range;
    const char* address;
    bool inside;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "::1", true},
      {"126.0.0.0-128.0.0.0", "127.0.0.1", true},
      {"126.0.0.0-127.0.0.1", "::1", true},
      {"0.0.0.0-10.0.0.0", "::", true},
      {"0.0.0.0-10.0.0.0", "0.0.0.0", true},
      {"1.0.0.0-100.0.0.0", "127.0.0.1", false},
      {"1.0.0.0-100.0.0.0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "10.0.0.1", true},
      {"2001:db8::/32", "::1", false},
      {"::1", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    const KxInetRange r{std::string(c.range)};
    EXPECT_TRUE(r.GetStart().IsInRange(r.GetStart(), r.GetEnd()));
    EXPECT_TRUE(r.GetEnd().IsInRange(r.GetStart(), r.GetEnd()));
    EXPECT_EQ(c.inside, KxInetAddress(std::string(c.address)).IsInRange(r.GetStart(), r.GetEnd()));
  }
}

// The numeric entry refuses host names before anything resolves them; the
// resolving entry resolves "localhost" and fails on the unresolvable name.
TEST(KxInetRangeTest, NumericEntryRefusesHostNames) {
  for (const char* text : {"localhost", "host.invalid-10.0.0.1", "10.0.0.1-localhost", "[::1]-host.invalid"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(KxInetRange::FromNumericText(text), KxInetRange::KxInvalidRange);
  }
  EXPECT_NO_THROW(KxInetRange(std::string("localhost")));
  EXPECT_THROW(KxInetRange(std::string("host.invalid-10.0.0.1")), KxNetworkException);
  // Numeric forms beyond the dotted quad and brackets read as the resolving entry reads them.
  for (const char* text : {"10.1", "[::1]", "255.255.255.255", "::ffff:10.0.0.1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KxInetRange::FromNumericText(text).GetStart().ToString(),
              KxInetRange(std::string(text)).GetStart().ToString());
  }
  EXPECT_THROW(KxInetRange::FromNumericText("10.0.0.9-10.0.0.1"), KxInetRange::KxInvalidRange);
  // A NUL ends what the address parsers see, and white space what inet_aton
  // reads: the text after either must not pass on the strength of a numeric
  // prefix (the resolving entry reads "180\f81]:[::1]" as ::1).
  using namespace std::string_literals;
  for (const std::string& text :
       {"::\0host.invalid"s, "10.0.0.1\0x"s, "::\0[::\0[\3\xff]:7"s, "10.0.0.1 x"s, "180\f81]:[::1]"s,
        "180\f81"s + std::string(12, '\xff') + "]:[::1]" + std::string(44, '\xff') + "21"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(KxInetRange::FromNumericText(text), KxInetRange::KxInvalidRange);
    KxInetAddress out;
    EXPECT_FALSE(KxInetRange::NumericAddress(text, out));
  }
  KxInetAddress trailing;
  EXPECT_TRUE(KxInetRange::NumericAddress("10.0.0.1 \t", trailing));
  EXPECT_EQ(trailing.ToString(), "10.0.0.1");
}

TEST(KxInetRangeTest, FailedCheckKeepsTheBounds) {
  KxInetRange r(std::string("10.0.0.1-10.0.0.9"));
  EXPECT_THROW(r.Check("10.0.0.5-10.0.0.2"), KxInetRange::KxInvalidRange);
  EXPECT_EQ(r.GetStart().ToString(), "10.0.0.1");
  EXPECT_EQ(r.GetEnd().ToString(), "10.0.0.9");
  EXPECT_EQ(r.GenerateMask(0), 0u);
  EXPECT_EQ(r.GenerateMask(32), 0xffffffffu);
  EXPECT_EQ(r.GenerateMask(8), 0xffu);
}

}  // namespace
