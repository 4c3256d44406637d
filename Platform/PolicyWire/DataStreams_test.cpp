/*
 * Checks the stream classes against literal bytes and against broken input. The first test writes
 * a run of values into one buffer and reads them back in the same order, which it must, since the
 * payload carries no type marks. The second makes one read from each bad payload and expects a
 * DBException.
 */
#include <gtest/gtest.h>
#include "ClearPassword.h"

#include "ByteArrayReader.h"
#include "DBException.h"
#include "Password.h"
#include "SysTime.h"
#include "WireTestUtil.h"

using namespace kstr::PolicyBroker::PolicyDB;
using wiretest::Bytes;

TEST(DataStreams, ScalarsAreBigEndianWithExactBytes) {
  Bytes b = wiretest::Write([](DataOutputStream& out) {
    out.PutUnit(0x01020304);
    out.PutShort(0xA0B1);
    out.PutBool(true);
    out.PutInt64(-2);
    // The accented letter takes two bytes in UTF-8, 0xC3 and 0xA9, so the length prefix is 3, not
    // 2.
    out << std::string("hé");
    // Given as 7, 3 but expected as 3, 7, the order in which the set iterates.
    out << std::set<std::uint32_t>{7, 3};
    out << kstr::SysTime(0x0102, 5);
    out << kstr::MakePassword("pw");
  });
  Bytes expected = {1, 2, 3, 4,  0xA0, 0xB1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                    0, 0, 0, 3, 'h', 0xC3, 0xA9, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 7,
                    0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 5, 0, 0, 0, 2, 'p', 'w'};
  EXPECT_EQ(expected, b);

  ByteArrayReader r(b);
  DataInputStream in(r);
  EXPECT_EQ(0x01020304u, in.GetUnit());
  unsigned short s;
  in >> s;
  EXPECT_EQ(0xA0B1, s);
  EXPECT_TRUE(in.GetBool());
  EXPECT_EQ(-2, in.GetInt64());
  std::string text;
  in >> text;
  EXPECT_EQ("hé", text);
  std::set<std::uint32_t> set;
  in >> set;
  EXPECT_EQ((std::set<std::uint32_t>{3, 7}), set);
  kstr::SysTime t;
  in >> t;
  EXPECT_EQ(kstr::SysTime(0x0102, 5), t);
  kstr::Password pw;
  in >> pw;
  EXPECT_EQ(kstr::MakePassword("pw"), pw);
  // Shows that the reads together used exactly the bytes the writes produced.
  EXPECT_EQ(0u, r.Remaining());
}

TEST(DataStreams, ShortOrMalformedPayloadFailsInsteadOfInventingData) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(DataInputStream&)> read;
  };
  // Each row breaks one rule. The huge length claims 4294967295 bytes and brings one, so it also
  // exercises the piecewise reading in GetBytes.
  const Case cases[] = {
      {"unit cut", {0, 0, 1}, [](DataInputStream& in) { in.GetUnit(); }},
      {"empty", {}, [](DataInputStream& in) { in.GetShort(); }},
      {"string longer than payload", {0, 0, 0, 9, 'a', 'b'}, [](DataInputStream& in) { in.GetString(); }},
      {"huge forged length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, [](DataInputStream& in) { in.GetString(); }},
      {"bool not 0 or 1", {2}, [](DataInputStream& in) { in.GetBool(); }},
      {"nanoseconds out of range",
       {0, 0, 0, 0, 0, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x00},
       [](DataInputStream& in) {
         // 0x3B9ACA00 is 1000000000, one more than the largest nanosecond count accepted.
         kstr::SysTime t;
         in >> t;
       }},
  };
  for (const Case& c : cases) {
    ByteArrayReader r(c.bytes);
    DataInputStream in(r);
    EXPECT_THROW(c.read(in), DBException) << c.name;
  }
}
