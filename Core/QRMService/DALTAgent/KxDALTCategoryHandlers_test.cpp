/*
 * Tests the category messages end to end: each test builds a request as wire bytes, runs it
 * through the real request handler and compares the reply as hex. Scripted category and policy
 * agents stand in for the real ones, so the expected categories come from the test itself.
 * Counters on the connection show how often a stage was entered. The cases cover single questions,
 * batches, length limits, padding by protocol version and replies too long to send.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "DaltWire.h"
#include "FakeClock.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHandlerKit.h"
#include "KxDALTRequestHandler.h"
#include "KxException.h"
#include "KxPolicyAgentKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"

namespace {

using WireMessage = daltwire::Message;

// The agents are declared before the slots that point at them, and members are destroyed in
// reverse order, so each slot goes before its agent.
class DALTCategoryHandlersTest : public ::testing::Test {
 protected:
  DALTCategoryHandlersTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Parameters are process-wide, so they are restored afterwards as well, to keep later tests
  // unaffected.
  ~DALTCategoryHandlersTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  // Returns the raw reply bytes; the handler's verdict goes to ok when the caller passes it.
  std::string Serve(const std::string& request, bool* ok = nullptr) {
    return kxtest::ServeDalt(m_handler, m_conn, request, ok);
  }
  // The reply's status/command word and its body, as hex.
  std::string Answer(const std::string& request) {
    daltwire::Reply reply;
    EXPECT_TRUE(daltwire::ParseReply(Serve(request), reply));
    return daltwire::Hex(reply.body);
  }
  // For requests that must fail: checks the handler's verdict and returns the whole reply, header
  // included, since an error reply has no body to compare.
  std::string ErrorReply(const std::string& request) {
    bool ok = true;
    const std::string reply = Serve(request, &ok);
    EXPECT_FALSE(ok);
    return daltwire::Hex(reply);
  }

  kxtest::FakeClock m_clock{1700000000};
  KxDALTRequestHandler m_handler{nullptr};
  KxDALTConnection m_conn;
  kxtest::KitCategoryAgent m_categories;
  kxtest::ScopedSingleton<KxCategoryAgent> m_categorySlot{&m_categories};
  kxtest::ScriptedLookupAgent m_policy;
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
};

TEST_F(DALTCategoryHandlersTest, ListAndDescription) {
  EXPECT_EQ(Answer(WireMessage(133, 0x0401, 1).Bytes()), "00 00") << "nothing loaded";
  EXPECT_EQ(m_conn.m_stateCount[1].load(), 1u);

  // Unknown numbers: the number and an empty name, status 0.
  daltwire::Reply reply;
  // 4242 is 0x1092, so the reply starts with 10 92; the zero word after it is the length of the
  // empty name.
  ASSERT_TRUE(daltwire::ParseReply(Serve(WireMessage(134, 0x0400, 2).U16(4242).Bytes()), reply));
  EXPECT_EQ(reply.command, 134) << "status 0";
  EXPECT_EQ(daltwire::Hex(reply.body), "10 92 00 00");
  // The kit's categories have no names loaded: the number and an empty name.
  EXPECT_EQ(Answer(WireMessage(134, 0x0401, 3).U16(153).Bytes()).substr(0, 5), "00 99");

  // Lengths 0, 1 and 3 surround the only accepted length, 2. The expected reply is a bare header:
  // its length 00 0C is 12, and its last four bytes repeat the request's 4.
  for (const std::string& body : {std::string(), std::string(1, '\1'), std::string(3, '\1')}) {
    SCOPED_TRACE(body.size());
    EXPECT_EQ(ErrorReply(WireMessage(134, 0x0400, 4).Raw(body).Bytes()), "00 0C 04 00 80 04 00 01 00 00 00 04");
  }
}

TEST_F(DALTCategoryHandlersTest, LeadingCategoryOfOneUrl) {
  // Of the three scripted categories only the first is expected back: 300 is 0x012C, hence 01 2C.
  // A URL with no script yields zero.
  m_categories.Script("http://many.test/", {{300, 146, 153}});
  m_categories.Script("http://odd.tst/", {{146}});
  EXPECT_EQ(Answer(WireMessage(135, 0x0401, 1).Ipv4("10.0.0.5").Text("http://many.test/").Bytes()), "01 2C 00 00");
  EXPECT_EQ(Answer(WireMessage(135, 0x0401, 1).Ipv4("10.0.0.5").Text("http://none.test/").Bytes()), "00 00 00 00");

  // A 14-byte URL is even; "http://odd.tst/" (15) is odd.
  struct Case {
    std::uint16_t version;
    bool pad;
    bool accepted;
  };
  // Version 0x0400 takes an odd URL with or without its pad byte, while 0x0401 takes it only
  // without.
  const Case cases[] = {{0x0400, true, true}, {0x0400, false, true}, {0x0401, false, true}, {0x0401, true, false},
                        {0x0200, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.pad ? " with pad" : " without pad"));
    WireMessage m(135, c.version, 5);
    // The length is written by hand so that it stays 15 and the pad byte falls outside it.
    m.Ipv4("10.0.0.5").U16(15).Raw("http://odd.tst/");
    if (c.pad) m.U8(0);
    if (c.accepted) {
      EXPECT_EQ(Answer(m.Bytes()), "00 92 00 00");
    } else {
      const std::string reply = ErrorReply(m.Bytes());
      // Twelve bytes at two digits each with a space between them make 35 characters, so the reply
      // is a header and nothing more.
      EXPECT_EQ(reply.size(), 12u * 3 - 1) << reply;
    }
  }
}

TEST_F(DALTCategoryHandlersTest, AddressQuestionLimits) {
  auto request = [](std::size_t length) {
    return WireMessage(140, 0x0400, 6).Ipv4("10.0.0.5").U16(0xBEEF).Text(std::string(length, 'h')).Bytes();
  };
  // 16384 is the longest URL accepted; one byte more, or an empty URL, is refused.
  EXPECT_EQ(Answer(request(16384)), "00 00");
  EXPECT_EQ(m_conn.m_stateCount[3].load(), 1u);
  EXPECT_EQ(ErrorReply(request(16385)), "00 0C 04 00 80 04 00 01 00 00 00 06");
  EXPECT_EQ(ErrorReply(request(0)), "00 0C 04 00 80 04 00 01 00 00 00 06");
  // A body shorter than its fields fails after the whole body was taken.
  EXPECT_THROW(Serve(WireMessage(140, 0x0400, 6).Ipv4("10.0.0.5").U16(0).U16(20).Raw("short").Bytes()),
               KxStreamException);
}

TEST_F(DALTCategoryHandlersTest, Batches) {
  m_categories.Script("http://a.test/", {{300, 146}});
  // 144 and 175 read the category sources, which hold nothing here.
  EXPECT_EQ(Answer(WireMessage(144, 0x0401, 1).U16(0).Bytes()), "00 00");
  // Read after the empty batch, so that the difference below counts only the two entries of the
  // next one.
  const std::uint32_t lookups = m_conn.m_stateCount[23].load();
  // The reply repeats the count, then gives each entry's own number and two words. Both entries
  // use 7, which shows that equal numbers are answered separately and in order.
  EXPECT_EQ(Answer(WireMessage(144, 0x0401, 1)
                       .U16(2)
                       .U16(7).Ipv4("10.0.0.5").Text("http://a.test/")
                       .U16(7).Ipv4("0.0.0.0").Text("http://b.test/")
                       .Bytes()),
            "00 02 00 07 00 00 00 00 00 07 00 00 00 00");
  EXPECT_EQ(m_conn.m_stateCount[23].load() - lookups, 2u);
  // The empty batch counts as a message too, which makes two.
  EXPECT_EQ(m_conn.m_stateCount[58].load(), 2u) << "once per message";

  // 179 answers the full categorisation; uncategorised gives 153.
  EXPECT_EQ(Answer(WireMessage(179, 0x0401, 1)
                       .U16(2)
                       .U16(9).Ipv4("10.0.0.5").Text("http://a.test/")
                       .U16(3).Ipv4("10.0.0.5").Text("http://b.test/")
                       .Bytes()),
            "00 02 00 09 00 02 01 2C 00 92 00 00 00 03 00 01 00 99 00 00");

  // 175: 16-byte addresses, 20 + L per entry.
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 5};
  EXPECT_EQ(Answer(WireMessage(175, 0x0401, 1).U16(1).U16(4).Address16(mapped).Text("http://a.test/").Bytes()),
            "00 01 00 04 00 00 00 00");
  // The same entry counted as 144 counts (8 + L) would fit; as 20 + L it
  // runs past a body cut 4 bytes short.
  const std::string v6 = WireMessage(175, 0x0401, 1).U16(1).U16(4).Address16(mapped).Text("http://a.test/").Body();
  // The full body is 36 bytes: 2 for the count and 20 + 14 for the entry. One byte less must be
  // refused.
  EXPECT_EQ(ErrorReply(WireMessage(175, 0x0401, 1).Raw(v6.substr(0, v6.size() - 1)).Bytes()),
            "00 0C 04 01 80 04 00 01 00 00 00 01");

  // A second entry that overruns: only the error reply, although the first
  // entry was looked up.
  const std::uint32_t before = m_conn.m_stateCount[23].load();
  // The second entry announces 500 bytes but brings only 14. The counter then shows that exactly
  // one lookup ran before the refusal.
  EXPECT_EQ(ErrorReply(WireMessage(144, 0x0400, 8)
                           .U16(2)
                           .U16(1).Ipv4("10.0.0.5").Text("http://a.test/")
                           .U16(2).Ipv4("10.0.0.5").U16(500).Raw("http://b.test/")
                           .Bytes()),
            "00 0C 04 00 80 04 00 01 00 00 00 08");
  EXPECT_EQ(m_conn.m_stateCount[23].load() - before, 1u);
}

TEST_F(DALTCategoryHandlersTest, ReplyTooLongForItsLengthFieldIsRefused) {
  m_categories.Script("", {{100, 146, 151, 153, 200, 300, 1801}});
  // 4000 entries of 20 reply bytes each: far past 65,523.
  WireMessage m(179, 0x0400, 9);
  // The request itself fits easily, at 2 + 4000 * 8 = 32,002 bytes; only the reply is too long.
  m.U16(4000);
  for (int i = 0; i < 4000; ++i) m.U16(static_cast<std::uint16_t>(i)).Ipv4("10.0.0.5").U16(0);
  kxtest::LogCapture log("FilteringService.DALT");
  // With seven categories an entry takes 2 + 2 + 14 + 2 = 20 bytes, so the body is 2 + 4000 * 20 =
  // 80,002. The refusal carries INTERNAL_ERROR, seen as 80 06, where an invalid request gives 80
  // 04.
  EXPECT_EQ(ErrorReply(m.Bytes()), "00 0C 04 00 80 06 00 01 00 00 00 09");
  EXPECT_TRUE(log.Contains("DALT reply body too long: 80002 bytes, type 179"));
}

}  // namespace
