/*
 * Drives the dispatcher over in-memory strings and compares the reply bytes with expected hex.
 * Serve plays the connection's part: it reads the length word, calls handleRequest and returns
 * what was appended after the request. Test handlers are injected through the factory's
 * SetTestMaker, while the status tests use the real ones. The fixture keeps one dispatcher and one
 * connection record per test, so stages and counts add up from message to message within it.
 */
#include "KxDALTRequestHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DALTTestBodies.h"
#include "DaltWire.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTBody.h"
#include "KxDALTConnection.h"
#include "KxDALTConnectionStats.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxException.h"
#include "KxStringDevice.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TestApplication.h"

namespace {

using dalttest::EchoBody;
using WireMessage = daltwire::Message;
constexpr int kTestType = 130;  // no handler of its own; reported as "no request"

// Answers with a body of the given size, or fails with INVALID_REQUEST.
class SizedBody : public KxDALTBody {
 public:
  explicit SizedBody(long size) : m_size(size) {}
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override {
    // A negative size selects the failure path, where the handler writes its own error header; the
    // dispatcher adds nothing to the reply of a failed handler.
    if (m_size < 0) {
      header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST, 0);
      return KxDALTHeader::INVALID_REQUEST;
    }
    return writeResponse(stream, header, std::string(static_cast<size_t>(m_size), 'x'), KxDALTHeader::DALT_NO_ERROR);
  }

 private:
  long m_size;
};

class DALTDispatchTest : public ::testing::Test {
 protected:
  // The bad-header time and the statistics are process-wide, so values left by an earlier test
  // would change the counts expected here.
  void SetUp() override { kxtest::ResetPlatform(); }
  // The makers capture locals of the test by reference; clearing them here keeps a later test from
  // calling one whose locals are gone.
  void TearDown() override { KxDALTBodyFactory::SetTestMaker(nullptr); }

  // Serves the first message of `request` on an in-memory stream; the
  // reply is what the dispatcher and handler wrote.
  bool Serve(const std::string& request, std::string& reply) {
    // The device reads from and appends to the same string, so the request is copied and the reply
    // is whatever lies beyond its original size.
    std::string data = request;
    KxStringDevice device(data);
    bool ok;
    {
      // The stream's scope ends before the reply is cut out, so that output it still buffers has
      // reached the string.
      KxBStream stream(device);
      unsigned char word[2];
      EXPECT_TRUE(stream.ReadExactly(reinterpret_cast<char*>(word), 2));
      ok = m_handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 0x0a000005, &m_conn);
    }
    reply = data.substr(request.size());
    return ok;
  }
  std::string ReplyHex(const std::string& request, bool expected) {
    std::string reply;
    EXPECT_EQ(Serve(request, reply), expected);
    return daltwire::Hex(reply);
  }

  kxtest::FakeClock m_clock{1700000000};
  KxDALTRequestHandler m_handler{nullptr};
  KxDALTConnection m_conn;
};

TEST_F(DALTDispatchTest, BadHeadersAndUnknownTypesGetTheHeaderAlone) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  kxtest::LogCapture log("FilteringService.DALT");
  struct Case {
    std::string request;
    const char* reply;
  };
  // The first three fail in readRequestHeader and come back with 0 in the last four bytes; the
  // last two have a readable header but no handler, so their 7 is echoed. The layout follows the
  // version: 0x0400 carries an error in the type's place (80 02 00 01), while 0x0200 returns type
  // 0xAA with no error.
  const Case cases[] = {
      {WireMessage(128, 0x0200, 7).BytesWithLength(11), "00 0C 00 00 00 00 00 00 00 00 00 00"},
      {WireMessage(128, 0x0500, 7).Bytes(), "00 0C 05 00 00 01 00 01 00 00 00 00"},
      {WireMessage(128, 0x0100, 7).Bytes(), "00 0C 01 00 00 00 00 00 00 00 00 00"},
      {WireMessage(136, 0x0400, 7).Bytes(), "00 0C 04 00 80 02 00 01 00 00 00 07"},
      {WireMessage(170, 0x0200, 7).Bytes(), "00 0C 02 00 00 AA 00 00 00 00 00 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ReplyHex(c.request, false), c.reply);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Both rejection paths end in errorDALTRequest, which leaves stage 14, and both return before
    // setTypeAtStage, so the type stays 0.
    EXPECT_EQ(m_conn.m_lastStateIndex.load(), 14);
    EXPECT_EQ(m_conn.m_type, 0) << "no request timing began";
    // Byte 5 is the low byte of the type, and 0x88 is 136. The console text is checked for that
    // case alone; type 170 is checked through the log below.
    if (c.request.size() > 7 && c.request[5] == '\x88') {
      EXPECT_NE(out.find("!!!!!!!!!!!! "), std::string::npos);
      EXPECT_NE(out.find("Bad TCP DALT packet from 10.0.0.5"), std::string::npos) << out;
      EXPECT_NE(out.find(" command type: 0x88\n"), std::string::npos) << out;
    }
  }
  const std::string unknown = events.ArgsOf(0x10010001);
  int unknownEvents = 0, headerEvents = 0;
  for (const KxEventRecord& e : events.Events()) {
    ASSERT_EQ(e.messageId, 0x10010001u);
    EXPECT_EQ(e.component, 0x1518000u);
    const std::string text = e.args.empty() ? "" : e.args[0];
    if (text.rfind("Bad TCP DALT packet from ", 0) == 0) {
      ++unknownEvents;
      EXPECT_EQ(e.severity, 2);
    } else {
      ++headerEvents;
      EXPECT_EQ(text, "Invalid DALT request header received (connection will be closed)");
      EXPECT_EQ(e.severity, 1);
    }
  }
  EXPECT_EQ(unknownEvents, 2) << "every unknown type is reported";
  // The fake clock stands still, so the second and third bad headers come 0 seconds after the
  // first report and are suppressed. Unknown types have no such limit.
  EXPECT_EQ(headerEvents, 1) << "three bad headers within 60 s: one report";
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, " command type: 0xaa"));
  EXPECT_EQ(KxDALTConnectionStats::itself().GetTotal(136), 0u);
}

TEST_F(DALTDispatchTest, BadHeaderReportsAtMostOncePerMinute) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  std::string reply;
  // The report at 0 stores its time. At 30 the gap is within 60, so nothing is reported and the
  // stored time stays. At 61 the gap is measured from 0, not from 30, and exceeds 60, which gives
  // the second report.
  for (long at : {0, 30, 61}) {
    m_clock.Set(1700000000 + at);
    EXPECT_FALSE(Serve(WireMessage(128, 0x0500, 1).Bytes(), reply));
  }
  EXPECT_EQ(events.Events().size(), 2u);
}

TEST_F(DALTDispatchTest, HandlerOutcomesAreRecorded) {
  int made = 0;
  KxDALTBodyFactory::SetTestMaker([&made](int type) -> std::unique_ptr<KxDALTBody> {
    if (type == kTestType) return std::make_unique<EchoBody>(&made);
    if (type == kTestType + 1) return std::make_unique<SizedBody>(-1);
    // The reply length is a 16-bit word that includes the 12-byte header: 65524 + 12 = 65536 does
    // not fit, while 65523 + 12 = 65535 just does.
    if (type == kTestType + 2) return std::make_unique<SizedBody>(65524);
    if (type == kTestType + 3) return std::make_unique<SizedBody>(65523);
    return nullptr;
  });
  kxtest::LogCapture log("FilteringService.DALT");
  KxDALTConnectionStats& stats = KxDALTConnectionStats::itself();

  // The length 0x10 is the 12-byte header plus the four echoed bytes.
  EXPECT_EQ(ReplyHex(WireMessage(kTestType, 0x0200, 9).U32(0xA1B2C3D4).Bytes(), true),
            "00 10 02 00 00 82 00 00 00 00 00 09 A1 B2 C3 D4");
  EXPECT_EQ(m_conn.m_lastStateIndex.load(), 15);
  EXPECT_EQ(ReplyHex(WireMessage(kTestType, 0x0200, 10).U32(1).Bytes(), true),
            "00 10 02 00 00 82 00 00 00 00 00 0A 00 00 00 01");
  EXPECT_EQ(made, 1) << "the second request reuses the handler";
  EXPECT_EQ(stats.GetTotal(kTestType), 2u);

  EXPECT_EQ(ReplyHex(WireMessage(kTestType + 1, 0x0400, 3).Bytes(), false), "00 0C 04 00 80 04 00 01 00 00 00 03");
  EXPECT_EQ(m_conn.m_lastStateIndex.load(), 16);
  // The error is booked under the connection's m_type, so the dispatcher has to record it before
  // it sets the type back to REQUEST_NONE.
  EXPECT_EQ(stats.GetErrors(kTestType + 1), 1u);
  EXPECT_EQ(stats.GetTotal(kTestType + 1), 1u) << "a failed request is still timed";

  EXPECT_EQ(ReplyHex(WireMessage(kTestType + 2, 0x0400, 4).Bytes(), false), "00 0C 04 00 80 06 00 01 00 00 00 04");
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "DALT reply body too long: 65524"));
  EXPECT_EQ(stats.GetErrors(kTestType + 2), 1u);

  std::string reply;
  EXPECT_TRUE(Serve(WireMessage(kTestType + 3, 0x0400, 5).Bytes(), reply)) << "the largest body that fits";
  daltwire::Reply parsed;
  ASSERT_TRUE(daltwire::ParseReply(reply, parsed));
  EXPECT_EQ(parsed.length, 65535);
}

TEST_F(DALTDispatchTest, HandlersSeeExactlyTheAnnouncedBody) {
  int made = 0;
  KxDALTBodyFactory::SetTestMaker([&made](int type) -> std::unique_ptr<KxDALTBody> {
    return type == kTestType ? std::make_unique<EchoBody>(&made) : nullptr;
  });
  // Surplus bytes counted by the length word are dropped, not taken for the
  // next message.
  const std::string first = WireMessage(kTestType, 0x0200, 1).U32(5).Raw("\x01\x02\x03").Bytes();
  const std::string second = WireMessage(kTestType, 0x0200, 2).U32(6).Bytes();
  std::string data = first + second;
  KxStringDevice device(data);
  KxBStream stream(device);
  // Both messages go through one stream, so a byte left unread from the first would be taken as
  // part of the second's length word.
  for (int i = 0; i < 2; ++i) {
    unsigned char word[2];
    ASSERT_TRUE(stream.ReadExactly(reinterpret_cast<char*>(word), 2));
    EXPECT_TRUE(m_handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 1, &m_conn));
  }
  stream.Flush();
  // Both replies lie behind both requests in the string. The first has only the four echoed bytes
  // as its body, without the three surplus ones.
  EXPECT_EQ(daltwire::Hex(data.substr(first.size() + second.size())),
            "00 10 02 00 00 82 00 00 00 00 00 01 00 00 00 05 00 10 02 00 00 82 00 00 00 00 00 02 00 00 00 06");

  // A body two bytes short of the handler's fields fails inside the body;
  // the next message stays whole.
  const std::string shortBody = WireMessage(kTestType, 0x0200, 3).Raw(std::string("\x00\x07", 2)).Bytes();
  std::string data2 = shortBody + second;
  KxStringDevice device2(data2);
  KxBStream stream2(device2);
  unsigned char word[2];
  ASSERT_TRUE(stream2.ReadExactly(reinterpret_cast<char*>(word), 2));
  // 14 is the 12-byte header plus two body bytes, while the handler wants four. The exception
  // passes through handleRequest to the caller, so no outcome is recorded by the dispatcher.
  EXPECT_THROW(m_handler.handleRequest(stream2, 14, 1, &m_conn), KxStreamException);
  // ReadBody took the two announced bytes before the handler ran, so the outer stream already
  // stands at the next message despite the failure.
  ASSERT_TRUE(stream2.ReadExactly(reinterpret_cast<char*>(word), 2));
  EXPECT_EQ(word[1], 16) << "the next read is the next message's length word";
  stream2.Flush();
  EXPECT_EQ(data2.size(), shortBody.size() + second.size()) << "no reply";
}

// An agent without its master database (none loaded, or a damaged one
// refused) answers every lookup without it: all three report status 1.
TEST_F(DALTDispatchTest, StatusHandlers) {
  KxCategoryAgent agent;
  ASSERT_FALSE(agent.HasMasterDatabase());
  // Declared after the agent, the slot is destroyed first and never outlives the object it points
  // to.
  kxtest::ScopedSingleton<KxCategoryAgent> slot{&agent};
  agent.GetTransferCache().SetLastSuccessfulDownload(1700000000);
  agent.GetTransferCache().SetLastDownloadAttempt(1700000100);
  struct Case {
    std::string request;
    const char* reply;
  };
  // Version 0x0400 alone gets the four-byte status body (length 0x10); 0x0401 already gets eight
  // (0x14). Type 141 sends twelve (0x18) in both versions tried: status 1, then the last
  // successful download 1700000000 as 65 53 F1 00 and the last attempt, 100 seconds later, as 65
  // 53 F1 64.
  const Case cases[] = {
      {WireMessage(128, 0x0200, 1).Bytes(), "00 14 02 00 00 80 00 00 00 00 00 01 00 01 00 00 00 00 00 00"},
      {WireMessage(128, 0x0400, 2).Bytes(), "00 10 04 00 00 80 00 00 00 00 00 02 00 01 00 00"},
      {WireMessage(166, 0x0401, 3).Bytes(), "00 14 04 01 00 A6 00 00 00 00 00 03 00 01 00 00 00 00 00 00"},
      {WireMessage(166, 0x0400, 4).Bytes(), "00 10 04 00 00 A6 00 00 00 00 00 04 00 01 00 00"},
      {WireMessage(141, 0x0400, 5).Bytes(), "00 18 04 00 00 8D 00 00 00 00 00 05 00 01 00 00 65 53 F1 00 65 53 F1 64"},
      {WireMessage(141, 0x0001, 6).Bytes(), "00 18 00 01 00 8D 00 00 00 00 00 06 00 01 00 00 65 53 F1 00 65 53 F1 64"},
  };
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ReplyHex(c.request, true), c.reply);
  }
  EXPECT_EQ(m_conn.m_stateCount[17].load(), 4u) << "128 and 166 share their stage";
  EXPECT_EQ(m_conn.m_stateCount[18].load(), 2u);

  for (int type : {128, 166, 141}) {
    SCOPED_TRACE(type);
    const std::uint32_t errors = KxDALTConnectionStats::itself().GetErrors(type);
    // A status request must have an empty body. One byte makes the handler return INVALID_REQUEST
    // before it writes anything, hence the empty reply and the one added error.
    EXPECT_EQ(ReplyHex(WireMessage(static_cast<std::uint16_t>(type), 0x0200, 7).U8(0).Bytes(), false), "");
    EXPECT_EQ(KxDALTConnectionStats::itself().GetErrors(type), errors + 1);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("unhandled type"), std::string::npos);
}

TEST_F(DALTDispatchTest, ExtendedStatusWithoutAnAgentSendsZeroTimes) {
  // A null agent is not the same as an agent without a database: the status expected here is 0,
  // not 1.
  kxtest::ScopedSingleton<KxCategoryAgent> slot{nullptr};
  EXPECT_EQ(ReplyHex(WireMessage(141, 0x0200, 1).Bytes(), true),
            "00 18 02 00 00 8D 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace
