/*
 * Checks the port lookup from request bytes to reply bytes, for IPv4 and for 16-byte addresses.
 * Requests go through the real request handler, while a scripted policy agent records what it was
 * asked and fills in the answer. The tests compare the reply body as hex, the recorded questions
 * and the connection's state counters. Bodies cut short must give a report naming the failed
 * field, no reply and no question to the agent.
 */
#include "KxDALTPortLookup.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "DaltWire.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHandlerKit.h"
#include "KxDALTRequestHandler.h"
#include "KxStringDevice.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TestApplication.h"

namespace {

using WireMessage = daltwire::Message;

struct Asked {
  short protocol = 0;
  int port = 0;
  KxInetAddress source, dest;
};

// The fixture keeps one handler and one connection for a whole test, so consecutive requests show
// whether state leaks from one to the next.
class DALTPortLookupTest : public ::testing::Test {
 protected:
  DALTPortLookupTest() {
    kxtest::ResetPlatform();
    m_policy.m_protocol = [this](short id, int port, const KxInetAddress& s, const KxInetAddress& d,
                                 KxProtocolResult& r) {
      // The question is recorded before the answer is scripted. With m_answer unset the result
      // stays as the handler created it.
      m_asked.push_back({id, port, s, d});
      if (m_answer) m_answer(r);
    };
  }

  std::string Serve(const std::string& request, bool* ok = nullptr) {
    return kxtest::ServeDalt(m_handler, m_conn, request, ok);
  }
  // Expects a well-formed reply and returns its body without the header, as hex.
  std::string Answer(const std::string& request) {
    daltwire::Reply reply;
    EXPECT_TRUE(daltwire::ParseReply(Serve(request), reply));
    return daltwire::Hex(reply.body);
  }
  static WireMessage V4(std::uint16_t protocol, std::uint16_t port = 21) {
    // The first word is the reserved one, so its odd value must have no effect. The body is 22
    // bytes: 4 + 4 + 2 + 2 + 4 + 4 + 2.
    return WireMessage(160, 0x0401, 3).U32(0xDEADBEEF).U32(99).U16(6).U16(port).Ipv4("10.1.2.3").Ipv4("192.0.2.9").U16(protocol);
  }

  kxtest::FakeClock m_clock{1700000000};
  KxDALTRequestHandler m_handler{nullptr};
  KxDALTConnection m_conn;
  kxtest::ScriptedLookupAgent m_policy;
  // Declared after m_policy, so it is destroyed first and the slot never outlives the agent it
  // points to.
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  std::vector<Asked> m_asked;
  std::function<void(KxProtocolResult&)> m_answer;
};

TEST_F(DALTPortLookupTest, DecisionsMappedToTheReply) {
  m_answer = [](KxProtocolResult& r) {
    r.m_disp.SetBlockRequest(true);
    r.m_disp.SetLoggingDisposition(KxDisposition::PROTO_BLOCKED);
    r.m_logRequested = true;
    r.m_cacheTime = 300;
    r.m_protocolID = -1;
  };
  // Word by word: 00 01 blocked, 07 09 the protocol category number, 04 19 the disposition, 00 01
  // log requested, 01 2C = 300 for the cache time, FF FF = -1 for the protocol id.
  EXPECT_EQ(Answer(V4(0xFFFF, 5222).Bytes()), "00 01 07 09 04 19 00 01 01 2C FF FF");
  ASSERT_EQ(m_asked.size(), 1u);
  EXPECT_EQ(m_asked[0].protocol, -1);
  EXPECT_EQ(m_asked[0].port, 5222);
  EXPECT_EQ(m_asked[0].source, KxInetAddress("10.1.2.3"));
  EXPECT_EQ(m_asked[0].dest, KxInetAddress("192.0.2.9"));
  EXPECT_EQ(m_conn.m_stateCount[49].load(), 1u);

  // The second lookup fills only the disposition: the reply must not carry
  // the first request's log flag, cache time or protocol id.
  m_answer = [](KxProtocolResult& r) { r.m_disp.SetLoggingDisposition(KxDisposition::CATEGORY_NOT_BLOCKED); };
  EXPECT_EQ(Answer(V4(7).Bytes()), "00 00 07 09 04 02 00 00 00 00 00 00");
  // The counters add up over both requests: the allowed answer raised 48 once, as the blocked one
  // raised 49, while 46 and 47 rose with each request.
  EXPECT_EQ(m_conn.m_stateCount[48].load(), 1u);
  EXPECT_EQ(m_conn.m_stateCount[46].load(), 2u);
  EXPECT_EQ(m_conn.m_stateCount[47].load(), 2u);
}

TEST_F(DALTPortLookupTest, V6AddressesMappedToV4) {
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Answer(WireMessage(176, 0x0401, 4).U32(0).U32(0).U16(0).U16(443).Address16(mapped).Address16(v6).U16(5).Bytes()),
            "00 00 07 09 04 00 00 00 00 00 00 00") << "a default disposition";
  ASSERT_EQ(m_asked.size(), 1u);
  EXPECT_TRUE(m_asked[0].source.IsV4());
  EXPECT_EQ(m_asked[0].source, KxInetAddress("10.1.2.3"));
  EXPECT_EQ(m_asked[0].dest, KxInetAddress("2001:db8::1"));
  EXPECT_EQ(m_asked[0].protocol, 5);
}

TEST_F(DALTPortLookupTest, ShortBodyReportsItsStepAndAnswersNothing) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  const std::string v4 = V4(7).Body();
  // The 34 zero bytes stand for two 16-byte addresses and the 2-byte protocol id, after 12 bytes
  // of leading fields.
  const std::string v6 = WireMessage(176, 0x0401, 4).U32(0).U32(0).U16(0).U16(443).Raw(std::string(34, '\0')).Body();
  struct Case {
    std::uint16_t type;
    std::string body;
    const char* report;
  };
  // The cut points pick the field. For type 160, 21 bytes leave one byte of the protocol id; for
  // type 176, 30 bytes end two bytes into the destination, which starts at 28.
  const Case cases[] = {
      {160, v4.substr(0, 12), "KxDALTPortLookup::readRequest: exception reading source addr"},
      {160, v4.substr(0, 21), "KxDALTPortLookup::readRequest: exception reading protocol ID"},
      {160, "", "KxDALTPortLookup::readRequest: exception reading reserved"},
      {176, v6.substr(0, 12), "KxDALTProtocolLookupV6::readRequest: exception reading source addr"},
      {176, v6.substr(0, 30), "KxDALTProtocolLookupV6::readRequest: exception reading destination addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    bool ok = true;
    // The same handler and connection take all the cases, so a failed read must not disturb the
    // next one.
    EXPECT_EQ(Serve(WireMessage(c.type, 0x0400, 5).Raw(c.body).Bytes(), &ok), "") << "no reply";
    EXPECT_FALSE(ok);
    EXPECT_TRUE(events.HasReport(c.report));
  }
  // A failed read returns before the lookup, so the agent was never asked.
  EXPECT_TRUE(m_asked.empty());
}

}  // namespace
