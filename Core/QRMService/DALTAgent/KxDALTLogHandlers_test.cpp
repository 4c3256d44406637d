// The log message handlers (132, 142, 143, 161, 164, 165, 174) and the
// sandbox report (180): their fields as the log agent gets them, and end to
// end through the real log agent to a log server.
#include "KxDALTLog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DaltWire.h"
#include "FakeLogServer.h"
#include "FakeService.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHandlerKit.h"
#include "KxDALTRequestHandler.h"
#include "KxDevice.h"
#include "KxDynamicLogRequest.h"
#include "KxLogAgent.h"
#include "KxLogDestinationKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSandBoxLogRequest.h"
#include "KxServiceTestSupport.h"
#include "KxTransIdServiceBase.h"
#include "LogWire.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "WaitFor.h"

namespace kxdaltloghandlers_test {

using WireMessage = daltwire::Message;

std::string Address16(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  const std::string v6 = text == "0.0.0.0" ? "::" : (text.find(':') == std::string::npos ? "::ffff:" + text : text);
  EXPECT_EQ(inet_pton(AF_INET6, v6.c_str(), bytes.data()), 1) << text;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A text with a u16 count and no pad byte, whatever the version.
WireMessage& Plain(WireMessage& m, const std::string& text) {
  // The count is cut to 16 bits while all the bytes are sent, so texts must stay below 65536
  // bytes.
  return m.U16(static_cast<std::uint16_t>(text.size())).Raw(text);
}

struct Classic {  // 132 and 142
  std::uint32_t time = 1600000000;
  // The any address makes a DNS setting of 2 resolve the URL's host; a test that wants the
  // destination kept replaces it.
  std::string dest = "0.0.0.0";
  std::string url = "http://log.test/";
  std::string user = "bob";
  std::string keyword = "kw";
};
// Builds the body in the order KxDALTLog reads it. The constants after the addresses are lookup
// code 1, disposition 1025, category 66 and a reserved word, then sent, received and duration.
std::string LogUrl(std::uint16_t type, const Classic& c, std::uint16_t version = 0x0401) {
  return WireMessage(type, version, 3)
      .U32(c.time).U16(1).U16(0).Ipv4("10.1.2.3").Ipv4(c.dest).U16(1).U16(1025).U16(66).U16(0)
      .U32(100).U32(200).U32(7)
      .Text(c.url).Text(c.user).Text(c.keyword)
      .Bytes();
}

// Writes its texts with Plain even at version 0x0400, so an odd-length URL shows whether the
// handler wrongly skips a pad byte.
std::string Enhanced143(const std::string& url, std::uint16_t version = 0x0400) {
  WireMessage m(143, version, 4);
  m.U32(0).U32(1600000001).Ipv4("10.1.2.3").Ipv4("10.0.0.9").U16(1026).U16(67).U32(1).U32(2).U32(3);
  Plain(m, url);
  Plain(m, "eve");
  Plain(m, "");
  return m.Bytes();
}

std::string Protocol161(const std::wstring& name) {
  WireMessage m(161, 0x0401, 5);
  m.U32(0).U32(1600000002).Ipv4("10.1.2.3").Ipv4("0.0.0.0").U16(5222).U16(1).U16(1049).U32(10).U32(20).U32(30);
  m.U16(static_cast<std::uint16_t>(name.size()));
  for (wchar_t c : name) m.U32(static_cast<std::uint32_t>(c));
  return m.Bytes();
}

struct Ex {  // 164 and 165
  std::int32_t time = 1600000003;
  // The tests treat protocol 1 as plain HTTP, and 4 is the one the fixture names FTP.
  std::int16_t protocol = 1;
  // A non-zero port, so that a test can see it being cleared for HTTP.
  std::uint16_t port = 21;
  std::int16_t reserved = 0;
  std::string urlRaw;  // when set: the URL field's bytes as they stand
  std::string url = "http://ex.test/";
};
// Follows the read order of KxDALTLogEx: the fixed fields up to the protocol id, then transport,
// reserved word, counters and the three texts.
std::string LogEx(std::uint16_t type, const Ex& e, std::uint16_t version = 0x0401) {
  WireMessage m(type, version, 6);
  m.I32(e.time).Ipv4("10.1.2.3").Ipv4("10.0.0.9").I16(1).I16(0).I16(1026).U16(68).U16(e.port).I16(e.protocol);
  m.I16(6).I16(e.reserved).I32(300).I32(400).I32(5);
  // Raw bytes replace the whole URL field, length word included, which lets a case send a length
  // that does not match the text.
  if (e.urlRaw.empty()) {
    m.Text(e.url);
  } else {
    m.Raw(e.urlRaw);
  }
  m.Text("bob").Text("kw");
  return m.Bytes();
}

// The frame count is a single byte, and the frames go out unchanged after the user name, so each
// must carry its own type and length. A non-empty rawHost replaces the host name field together
// with its count.
std::string DynamicLog174(std::uint8_t sources, const std::vector<std::string>& frames, std::uint16_t protocol = 1,
                          const std::string& rawHost = "") {
  WireMessage m(174, 0x0401, 7);
  m.U8(sources).U8(static_cast<std::uint8_t>(frames.size()));
  if (rawHost.empty()) {
    Plain(m, "client-host");
  } else {
    m.Raw(rawHost);
  }
  // The first address is the one tests expect as the source and the third as the source server;
  // all are sent in 16-byte form.
  m.Raw(Address16("2001:db8::5")).Raw(Address16("10.0.0.9")).Raw(Address16("192.0.2.99"));
  m.I32(1600000004).I16(1026);
  Plain(m, "http://dyn.test/file.exe");
  m.U16(8080).U16(protocol);
  Plain(m, "Some protocol");
  Plain(m, "POST");
  Plain(m, "text/html");
  // The two byte counts do not fit in 32 bits, whose largest value is 4294967295, so a handler
  // that narrowed them would fail the field test.
  m.U16(69).U8(4).U8(1).I64(5000000000).I64(6000000000).I32(1234).U16(77);
  Plain(m, "file.exe");
  m.I32(99);
  Plain(m, "role**Policy");
  m.I32(12);
  Plain(m, "WinNT://CORP/dyn");
  for (const std::string& f : frames) m.Raw(f);
  return m.Bytes();
}

// Severity and the two threat texts are appended only when extend is 1. With 0 or 2 the message
// ends at the flag byte, so the severity argument has no effect.
std::string Sandbox180(std::uint8_t extend, std::uint16_t severity = 3, const std::string& sessionRaw = "") {
  WireMessage m(180, 0x0401, 8);
  // The second time is negative on purpose: -5 must come out of the log record as the unsigned
  // value 4294967291.
  m.I32(1600000005).I32(-5);
  if (sessionRaw.empty()) {
    Plain(m, "session-1");
  } else {
    m.Raw(sessionRaw);
  }
  m.U16(2).U16(9);
  Plain(m, "GET");
  m.Raw(Address16("10.0.0.1")).Raw(Address16("2001:db8::2")).Raw(Address16("192.0.2.3"));
  m.U16(200).U16(14).U64(123456789);
  Plain(m, "http://files.test/x.exe");
  Plain(m, "x.exe");
  Plain(m, "abcdef");
  Plain(m, "");
  Plain(m, "WinNT://CORP/sam");
  Plain(m, "cluster-7");
  m.U8(1).U8(extend);
  if (extend == 1) {
    m.U16(severity);
    Plain(m, "malicious");
    Plain(m, "https://report.test/1");
  }
  return m.Bytes();
}

// The partner's end: what the connection's stages had counted when the
// reply was written.
class PartnerDevice : public KxDevice {
 public:
  // The input is copied but the connection is held by reference, so the connection must outlive
  // the device.
  PartnerDevice(const std::string& input, const KxDALTConnection& connection)
      : m_input(input), m_connection(connection) {}
  ssize_t Read(char* buffer, size_t bytes) override {
    // Hands out at most what is left, and returns 0 once the input is used up.
    const std::size_t n = std::min(bytes, m_input.size() - m_pos);
    m_input.copy(buffer, n, m_pos);
    m_pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const char* buffer, size_t bytes) override {
    // Only the first write takes the snapshot. Later pieces of the same reply must not overwrite
    // it, or the counts would no longer show what had happened when the answer began.
    if (m_output.empty()) {
      m_dnsAtReply = m_connection.m_stateCount[6].load();
      m_logAtReply = m_connection.m_stateCount[12].load();
    }
    m_output.append(buffer, bytes);
    return static_cast<ssize_t>(bytes);
  }
  bool Flush() override { return true; }
  void Close() override {}

  std::string m_output;
  std::uint32_t m_dnsAtReply = 0;
  std::uint32_t m_logAtReply = 0;

 private:
  const std::string m_input;
  std::size_t m_pos = 0;
  const KxDALTConnection& m_connection;
};

class DALTLogHandlersBase : public ::testing::Test {
 protected:
  // Starts each test from the default settings with DNS lookup off; a test that needs the DNS step
  // turns it on. The partner address is 192.168.0.1.
  DALTLogHandlersBase() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxQRMSvrIniParameters::setDNSLookup(0);
    m_conn.setAddress(0xC0A80001);
    m_policy.Data().SetProtocolName(4, L"FTP");
  }
  // The settings are static and outlive the fixture, so they are put back for the tests that run
  // next.
  ~DALTLogHandlersBase() override { KxQRMSvrIniParameters::restoreDefaults(); }

  struct Served {
    std::string reply;
    std::uint32_t dnsAtReply = 0;
    std::uint32_t logAtReply = 0;
  };
  // Runs one whole message through the request handler. The leading length word is taken off here
  // because handleRequest expects it as an argument. Handler and connection are kept between
  // calls, so counters grow over a test and a second message meets whatever state the first left.
  Served Serve(const std::string& request) {
    PartnerDevice device(request, m_conn);
    {
      // The stream's scope ends before the output is copied, so anything it still writes on
      // destruction is included.
      KxBStream stream(device);
      std::uint16_t length = 0;
      stream >> length;
      EXPECT_TRUE(m_handler.handleRequest(stream, length, 0x0a000005, &m_conn));
    }
    return {device.m_output, device.m_dnsAtReply, device.m_logAtReply};
  }

  KxDALTRequestHandler m_handler{nullptr};
  KxDALTConnection m_conn;
  kxtest::ScriptedLookupAgent m_policy;
  // Declared after the agent it points to, so the slot is released before that agent is destroyed.
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
};

// ---- the fields, as the log agent gets them ----

class DALTLogHandlersTest : public DALTLogHandlersBase {
 protected:
  kxtest::RecordingLogAgent m_log;
  // The same order matters here: the slot goes before the recording agent does.
  kxtest::ScopedSingleton<KxLogAgent> m_logSlot{&m_log};
};

TEST_F(DALTLogHandlersTest, ClassicLogRepliesBeforeDnsAndPads) {
  kxnettest::ScopedResolver resolver;
  resolver.Add("log.test", {"192.0.2.7"});
  resolver.Add("o.test", {"192.0.2.8"});
  KxQRMSvrIniParameters::setDNSLookup(2);
  KxQRMSvrIniParameters::setSrcSvrOverrideIP(0x0A636363);  // ignored by 132
  struct Case {
    std::uint16_t type;
    std::uint16_t version;
    const char* url;
    const char* resolved;
  };
  const Case cases[] = {{132, 0x0400, "http://o.test/x", "192.0.2.8"},  // 15 bytes: padded
                        {132, 0x0200, "http://o.test/x", "192.0.2.8"},
                        {142, 0x0400, "http://log.test/", "192.0.2.7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.version));
    Classic body;
    body.url = c.url;
    // Counters carry over from case to case, so the checks compare with the value before the call
    // instead of a fixed number.
    const std::uint32_t dnsBefore = m_conn.m_stateCount[6].load();
    const Served served = Serve(LogUrl(c.type, body, c.version));
    if (c.type == 132) {
      // Twelve bytes is a response header with no body.
      ASSERT_EQ(served.reply.size(), 12u);
      daltwire::Reply reply;
      ASSERT_TRUE(daltwire::ParseReply(served.reply, reply));
      EXPECT_EQ(reply.command, 132);
      EXPECT_EQ(reply.version, c.version);
      EXPECT_EQ(reply.id, 3u);
      EXPECT_EQ(served.dnsAtReply, dnsBefore) << "answered before the DNS step";
    } else {
      EXPECT_TRUE(served.reply.empty()) << "142 is never answered";
    }
    EXPECT_EQ(m_conn.m_stateCount[6].load(), dnsBefore + 1);
    const KxLogRequest r = m_log.Logged().back();
    EXPECT_EQ(r.getUrl(), c.url);
    EXPECT_EQ(r.getUsername(), "bob");
    EXPECT_EQ(r.getKeyword(), "kw");
    EXPECT_EQ(r.getDisposition(), 1025u);
    EXPECT_EQ(r.getCategory(), 66);
    EXPECT_EQ(r.getTime(), 1600000000);
    EXPECT_EQ(r.getDuration(), 7);
    EXPECT_EQ(r.getSourceAddress(), KxInetAddress("10.1.2.3"));
    EXPECT_EQ(r.getDestAddress(), KxInetAddress(c.resolved));
    EXPECT_EQ(r.getSrcServerAddress(), KxInetAddress(0xC0A80001, 0)) << "the partner, whatever the override";
  }
}

// DNS setting 1 asks for a lookup whatever the destination is, which makes the unchanged DNS count
// after message 161 meaningful. The resolver has no entries, so no name resolves here.
TEST_F(DALTLogHandlersTest, EnhancedAndProtocolLogsReplyAfterTheHandOver) {
  KxQRMSvrIniParameters::setDNSLookup(1);
  kxnettest::ScopedResolver resolver;
  Served served = Serve(Enhanced143("http://odd.test"));  // odd, at 0x0400: no pad byte
  EXPECT_EQ(served.reply.size(), 12u);
  // The connection is new in each test, so a count of 1 in the reply's snapshot means this request
  // had already been handed over; message 161 then sees 2.
  EXPECT_EQ(served.logAtReply, 1u) << "answered after the hand-over";
  KxLogRequest r = m_log.Logged().back();
  EXPECT_EQ(r.getUrl(), "http://odd.test");
  EXPECT_EQ(r.getUsername(), "eve");
  EXPECT_TRUE(r.getIsEnhancedLogReq());

  const std::uint32_t dnsBefore = m_conn.m_stateCount[6].load();
  served = Serve(Protocol161(L"Jabber \u00e9\U0001F600"));
  EXPECT_EQ(served.reply.size(), 12u);
  EXPECT_EQ(served.logAtReply, 2u);
  EXPECT_EQ(m_conn.m_stateCount[6].load(), dnsBefore) << "no DNS step";
  r = m_log.Logged().back();
  // The message carries no category, so 1801 can only come from the handler.
  EXPECT_EQ(r.getCategory(), 1801);
  EXPECT_EQ(r.GetProtocolID(), 0);
  EXPECT_TRUE(r.getIsProtoLogReq());
  EXPECT_EQ(r.GetProtocol(), L"Jabber \u00e9\U0001F600");
  EXPECT_EQ(r.GetPort(), 5222);
  EXPECT_EQ(r.getResponseCode(), 1);
  EXPECT_EQ(r.getDisposition(), 1049u);
  EXPECT_EQ(r.getDestAddress(), KxInetAddress("0.0.0.0"));
  // A name of length 0 stays empty on the same handler.
  Serve(Protocol161(L""));
  EXPECT_TRUE(m_log.Logged().back().GetProtocol().empty());
}

// Each case changes one field or the version against the plain HTTP body, and the expected values
// are derived from the same Ex, so a new case needs no checks of its own unless it touches another
// field.
TEST_F(DALTLogHandlersTest, LogExFields) {
  struct Case {
    const char* what;
    Ex ex;
    std::uint16_t type;
    std::uint16_t version;
  };
  Ex http;
  Ex ftp;
  ftp.protocol = 4;
  Ex enhanced;
  enhanced.reserved = 181;
  Ex late;
  // The bit pattern 0x80000000 read as signed is -2147483648, so the time must stay negative and
  // not turn into a large positive value.
  late.time = static_cast<std::int32_t>(0x80000000u);
  Ex negativeLength;
  // The length word 0x8001 is -32767 as a signed number, which ReadSignedText turns into a length
  // of 0.
  negativeLength.urlRaw = std::string("\x80\x01", 2);  // reads no bytes
  Ex padded;
  padded.url = "http://odd.test";  // 15 bytes
  const Case cases[] = {{"http", http, 164, 0x0401},
                        {"ftp", ftp, 164, 0x0401},
                        {"enhanced", enhanced, 165, 0x0401},
                        {"late", late, 164, 0x0401},
                        {"negative length", negativeLength, 164, 0x0401},
                        {"padded", padded, 164, 0x0400}};
  KxQRMSvrIniParameters::setSrcSvrOverrideIP(0x0A636363);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Served served = Serve(LogEx(c.type, c.ex, c.version));
    EXPECT_EQ(served.reply.size(), c.type == 164 ? 12u : 0u);
    const KxLogRequest r = m_log.Logged().back();
    EXPECT_EQ(r.getSrcServerAddress(), KxInetAddress("10.99.99.99"));
    EXPECT_EQ(r.getTime(), c.ex.time) << "sign-extended";
    EXPECT_EQ(r.getIsEnhancedLogReq(), c.ex.reserved == 181);
    EXPECT_TRUE(r.getIsProtoLogReq());
    EXPECT_EQ(r.getDisposition(), 1026u);
    EXPECT_EQ(r.GetProtocolID(), static_cast<std::uint16_t>(c.ex.protocol));
    EXPECT_EQ(r.GetProtocol(), c.ex.protocol == 1 ? L"" : L"FTP");
    EXPECT_EQ(r.GetPort(), c.ex.protocol == 1 ? 0 : 21);
    if (c.ex.urlRaw.empty()) {
      EXPECT_EQ(r.getUrl(), c.ex.url);
      EXPECT_EQ(r.getUsername(), "bob");
      EXPECT_EQ(r.getKeyword(), "kw");
    } else {
      // No URL bytes were taken: the user name follows the length word.
      EXPECT_EQ(r.getUrl(), "");
      EXPECT_EQ(r.getUsername(), "bob");
    }
  }
  // Index 3 is the "late" case, so this line depends on the order of the table.
  EXPECT_LT(m_log.Logged()[3].getTime(), 0);
  // Without the override, the partner.
  KxQRMSvrIniParameters::setSrcSvrOverrideIP(0);
  Serve(LogEx(164, http));
  EXPECT_EQ(m_log.Logged().back().getSrcServerAddress(), KxInetAddress(0xC0A80001, 0));
}

// Sends three messages through one handler: both log flags on with HTTP, the flags byte at 0 with
// a named protocol, and a host name with an impossible length.
TEST_F(DALTLogHandlersTest, DynamicLogFields) {
  const Served served = Serve(DynamicLog174(0x41, {}));
  EXPECT_EQ(served.reply.size(), 12u);
  KxDynamicLogRequest r = m_log.Dynamic().back();
  EXPECT_TRUE(r.getIsProtoLogReq());
  EXPECT_TRUE(r.getIsEnhancedLogReq());
  EXPECT_EQ(r.getSourceAddress(), KxInetAddress("2001:db8::5"));
  EXPECT_EQ(r.getSrcServerAddress(), KxInetAddress("192.0.2.99")) << "the body's";
  EXPECT_TRUE(r.GetProtocol().empty()) << "plain HTTP";
  // Unlike 164, which clears name and port together for HTTP, this message loses only the name.
  EXPECT_EQ(r.GetPort(), 8080) << "the port stays";
  EXPECT_EQ(r.m_method, "POST");
  EXPECT_EQ(r.m_contentType, "text/html");
  EXPECT_EQ(r.m_categoryReason, 4);
  EXPECT_EQ(r.m_bytesSent64, 5000000000u);
  EXPECT_EQ(r.m_durationMilliSeconds, 1234u);
  EXPECT_EQ(r.m_TFTCode, 77);
  EXPECT_EQ(r.m_scanDuration, 99u);
  EXPECT_EQ(r.m_policyName, "role**Policy");
  EXPECT_EQ(r.GetRole(), 12u);
  EXPECT_EQ(r.getUsername(), "WinNT://CORP/dyn");
  // The 64-bit count is kept in its own field, and the 32-bit one inherited from the plain log
  // request stays 0.
  EXPECT_EQ(r.getBytesSent(), 0u);
  // Another protocol keeps its name; the override replaces the server.
  KxQRMSvrIniParameters::setSrcSvrOverrideIP(0x0A636363);
  Serve(DynamicLog174(0x00, {}, 4));
  r = m_log.Dynamic().back();
  EXPECT_FALSE(r.getIsProtoLogReq());
  EXPECT_EQ(r.GetProtocol(), L"Some protocol");
  EXPECT_EQ(r.getSrcServerAddress(), KxInetAddress("10.99.99.99"));
  // A host-name length of 0xFFFF reads no bytes: the addresses follow.
  Serve(DynamicLog174(0x01, {}, 1, std::string("\xFF\xFF", 2)));
  r = m_log.Dynamic().back();
  EXPECT_EQ(r.m_clientHostName, "");
  // The address and user name behind the bad length come out right only if no byte was taken for
  // the host name.
  EXPECT_EQ(r.getSourceAddress(), KxInetAddress("2001:db8::5"));
  EXPECT_EQ(r.getUsername(), "WinNT://CORP/dyn");
}

// ---- end to end: handler, log agent, log server ----

class DALTLogEndToEndTest : public DALTLogHandlersBase {
 protected:
  // Points the agent at two local servers, one as log server and one as usage monitor. The
  // override for the source server stays unset, so records carry the partner's address unless the
  // body gives one.
  DALTLogEndToEndTest() {
    KxQRMSvrIniParameters::setUseLoginID(false);
    KxQRMSvrIniParameters::setServerNamesForTests("10.0.0.5", "", "");
    m_logging.Set("127.0.0.1", m_server.port());
    m_usage.Set("127.0.0.1", m_monitor.port());
    // Made after the destinations are set: it reads them when built.
    m_agent = std::make_unique<KxLogAgent>();
    m_agent->setYourself();
    m_agent->init();
  }
  ~DALTLogEndToEndTest() override {
    // The agent is shut down and destroyed here, while the servers and services it uses still
    // exist; members are torn down only after this body.
    m_agent->shutdown();
    m_agent.reset();
  }

  // The next version-6 record at the log server.
  logwire::Record6 Next6() {
    // Waits until the server holds more records than have been consumed, then moves the cursor on
    // by one. If none arrives, the test is marked failed and an empty record is returned, so the
    // caller's checks do not index past the end.
    EXPECT_TRUE(kxtest::WaitFor([&] { return m_server.Records6().size() > m_seen6; }));
    const auto records = m_server.Records6();
    return records.size() > m_seen6 ? records[m_seen6++] : logwire::Record6();
  }

  kxtest::FakeLogServer m_server{"OK,6 8\r\n"};
  kxtest::FakeLogServer m_monitor{"OK,6\r\n"};
  kxtest::ScriptedLoggingConfig m_logging;
  kxtest::ScriptedUsageMonitorConfig m_usage;
  kxtest::NobodyKnownTransId m_transId;
  kxtest::QualifyingDirectory m_directory;
  kxtest::FakeService<KxDirectoryServiceCacheBase> m_directoryService{&m_directory};
  kxtest::FakeService<KxLoggingConfigBase> m_loggingService{&m_logging};
  kxtest::FakeService<KxUsageMonitorConfigBase> m_usageService{&m_usage};
  kxtest::FakeService<KxTransIdServiceBase> m_transIdService{&m_transId};
  std::unique_ptr<KxLogAgent> m_agent;
  // Number of version-6 records already returned by Next6. Skipping a call after a served message
  // would pair the next message with the wrong record.
  std::size_t m_seen6 = 0;
};

TEST_F(DALTLogEndToEndTest, LogMessagesReachTheLogServer) {
  // 132 and 142 give the same record.
  Classic body;
  // With DNS lookup off this address must reach the record unchanged.
  body.dest = "10.0.0.9";
  Serve(LogUrl(132, body));
  const logwire::Record6 answered = Next6();
  Serve(LogUrl(142, body));
  const logwire::Record6 silent = Next6();
  for (const logwire::Record6* r : {&answered, &silent}) {
    EXPECT_EQ(r->url, "http://log.test/");
    EXPECT_EQ(r->disposition, 1025);
    EXPECT_EQ(r->category, 66);
    EXPECT_EQ(r->time, 1600000000u);
    EXPECT_EQ(r->source.ToString(), "10.1.2.3");
    EXPECT_EQ(r->destination.ToString(), "10.0.0.9");
    EXPECT_EQ(r->sourceServer.ToString(), "192.168.0.1");
    // The message carries 7 and the record is in milliseconds, hence 7000.
    EXPECT_EQ(r->durationMs, 7000u);
  }
  // 161: the protocol name as the wide read decoded it.
  Serve(Protocol161(L"Jabber \u00e9"));
  logwire::Record6 r = Next6();
  EXPECT_EQ(r.category, 1801);
  EXPECT_EQ(r.protocolId, 0);
  // The wide character U+00E9 arrives as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(r.protocolName, "Jabber \xC3\xA9");
  // 164 (the agent completes protocol and port from the URL).
  Ex ex;
  ex.reserved = 181;
  Serve(LogEx(164, ex));
  r = Next6();
  EXPECT_EQ(r.url, "http://ex.test/");
  EXPECT_EQ(r.disposition, 1026);
  EXPECT_EQ(r.sourceServer.ToString(), "192.168.0.1");
  // 174: the flags, and the extended records byte for byte.
  const std::string frameA = std::string("\x00\x63\x00\x07" "abc", 7);        // type 99, unknown
  // The data has its own 16-bit count, so the length is 4 + 2 + 3 = 9, and the record must keep
  // that inner count as part of the data.
  const std::string frameB = std::string("\x00\x06\x00\x09\x00\x03" "x/y", 9);  // a referrer
  Serve(DynamicLog174(0x41, {frameA, frameB}));
  r = Next6();
  EXPECT_EQ(r.logSources, 0x41);
  EXPECT_EQ(r.url, "http://dyn.test/file.exe");
  EXPECT_EQ(r.sourceServer.ToString(), "192.0.2.99");
  ASSERT_EQ(r.extended.size(), 2u);
  EXPECT_EQ(r.extended[0].type, 99);
  EXPECT_EQ(r.extended[0].data, "abc");
  EXPECT_EQ(r.extended[1].type, 6);
  EXPECT_EQ(r.extended[1].data, std::string("\x00\x03" "x/y", 5));
}

// Only an extend value of 1 may produce a threat part; 2 and 0 must give a record without one. The
// last case also sends a session length with the top bit set.
TEST_F(DALTLogEndToEndTest, SandboxReportsBecomeVersion8Records) {
  struct Case {
    std::uint8_t extend;
    std::string sessionRaw;  // when set: the session field's bytes
  };
  const Case cases[] = {{1, ""}, {2, ""}, {0, std::string("\x80\x00", 2)}};
  // Version-8 records are counted apart from those Next6 consumes, so this test keeps its own
  // index.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.extend));
    const std::uint32_t handedBefore = m_conn.m_stateCount[12].load();
    const Served served = Serve(Sandbox180(c.extend, 3, c.sessionRaw));
    EXPECT_EQ(served.reply.size(), 12u);
    EXPECT_EQ(served.logAtReply, handedBefore) << "answered before the hand-over";
    EXPECT_EQ(m_conn.m_stateCount[12].load(), handedBefore + 1);
    // A fatal check, because the next line would index past the end if no record had come.
    ASSERT_TRUE(kxtest::WaitFor([&] { return m_server.Records8().size() > seen; }));
    const logwire::Record8 r = m_server.Records8()[seen++];
    EXPECT_EQ(r.extendFlag, c.extend);
    EXPECT_EQ(r.source.ToString(), "10.0.0.1");
    EXPECT_EQ(r.destination.ToString(), "2001:db8::2");
    EXPECT_EQ(r.fileSize, 123456789u);
    EXPECT_EQ(r.threatTime, static_cast<std::uint32_t>(-5));
    if (c.extend == 1) {
      ASSERT_TRUE(r.threat.has_value());
      EXPECT_EQ(r.threat->severity, 3);
      EXPECT_EQ(r.threat->assessment, "malicious");
      EXPECT_EQ(r.threat->reportUrl, "https://report.test/1");
    } else {
      EXPECT_FALSE(r.threat.has_value());
    }
    // A session length of 0x8000 reads no bytes; the fields behind follow.
    EXPECT_EQ(r.sessionId, c.sessionRaw.empty() ? "session-1" : "");
    // The sequence number follows the session text directly, so it is the first field to go wrong
    // if a bad length consumed bytes.
    EXPECT_EQ(r.sequence, 2);
    EXPECT_EQ(r.fileName, "x.exe");
  }
}

}  // namespace kxdaltloghandlers_test
