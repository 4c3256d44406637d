/*
 * Drives the DALT HTTP lookup end to end: a request is built as wire bytes, served through the
 * request handler, and the reply bytes are compared with exact hex. Fakes stand in for the clock,
 * the directory, the policy agent and the log agent, so a test scripts an answer beforehand and
 * afterwards reads which calls and log entries were recorded. Recorded calls and entries pile up
 * across the requests of one test, so tests clear them or count on the total. The user agent
 * parser is also tested directly, without a connection.
 */
#include "KxDALTHttpLookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaltWire.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHandlerKit.h"
#include "KxDALTRequestHandler.h"
#include "KxException.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxTunneledMap.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TestApplication.h"

namespace {

using WireMessage = daltwire::Message;

// The defaults form a request that is accepted and carries no user name, so a test sets just the
// fields it is about.
struct Http {
  std::string method = "GET";
  std::string version = "HTTP/1.1";
  std::string url = "http://a.test/";
  std::string user;
  std::string headers = "Host: a.test\r\n";
};

// Puts the fields in the order the handler reads them, so the calls can't be rearranged. The
// default version 0x0401 has no pad bytes; at 0x0400 a text of odd length is followed by one.
WireMessage HttpRequest(std::uint16_t type, const Http& h, std::uint16_t version = 0x0401) {
  return WireMessage(type, version, 9)
      .U32(0).Ipv4("10.1.2.3").Ipv4("10.0.0.9").U32(77)
      .Text(h.method).Text(h.version).Text(h.url).Text(h.user).Text(h.headers);
}

// One user agent pattern and one host pattern with different protocol ids, 120 and 121, so the id
// in a reply tells which of the two matched.
KxTunneledMap* Tunnels(bool blockUserAgent) {
  std::vector<KxTunneledMap::Pattern_t> agents{{"tunnel-agent", 120, 0, 0}};
  std::vector<KxTunneledMap::Pattern_t> hosts{{"tunnel.test", 121, 0, 0}};
  return new KxTunneledMap(agents, hosts, blockUserAgent);
}

class DALTHttpLookupTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the fakes already sit in their slots when the
  // platform is reset. The defaults are restored before setDNSLookup, which they would otherwise
  // overwrite.
  DALTHttpLookupTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxQRMSvrIniParameters::setDNSLookup(0);
    m_conn.setAddress(0xC0A80001);
  }
  // The parameters are static and outlive the fixture, so what a test switched on must not reach
  // the next one.
  ~DALTHttpLookupTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  // A refused request still gives reply bytes; `ok` is how a test learns that the handler returned
  // failure.
  std::string Serve(const std::string& request, bool* ok = nullptr) {
    return kxtest::ServeDalt(m_handler, m_conn, request, ok);
  }
  daltwire::Reply ServeReply(const std::string& request) {
    daltwire::Reply reply;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failed parse the caller still gets a Reply, so later checks may fail too.
    EXPECT_TRUE(daltwire::ParseReply(Serve(request), reply));
    return reply;
  }

  // The order of the members matters: each one that takes a pointer follows what it points to.
  // Destruction runs backwards, so a slot lets go of its fake before the fake is destroyed.
  kxtest::FakeClock m_clock{1700000000};
  kxtest::QualifyingDirectory m_directory;
  kxtest::FakeService<KxDirectoryServiceCacheBase> m_directoryService{&m_directory};
  KxSmartProxy<KxDirectoryServiceCacheBase> m_proxy;
  KxDALTRequestHandler m_handler{&m_proxy};
  KxDALTConnection m_conn;
  kxtest::ScriptedLookupAgent m_policy;
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  kxtest::RecordingLogAgent m_log;
  kxtest::ScopedSingleton<KxLogAgent> m_logSlot{&m_log};
};

TEST_F(DALTHttpLookupTest, LimitsOfTheFields) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  kxtest::LogCapture log("FilteringService.DALT");
  struct Case {
    const char* what;
    Http request;
    std::uint16_t version;
    const char* header;  // version, status/command, flag words of the error reply
    const char* message;
  };
  // The limits are tested one past the edge: 33 against 32 here, 129 against 128 for the version.
  // The 5000 byte method also passes MAX_FIELD_LENGTH (4096), which selects the other message and
  // an event report.
  Http longMethod;
  longMethod.method = std::string(33, 'M');
  Http hugeMethod;
  hugeMethod.method = std::string(5000, 'M');
  Http longVersion;
  longVersion.version = std::string(129, 'V');
  Http noUrl;
  noUrl.url = "";
  Http longUrl;
  longUrl.url = std::string(16385, 'u');
  Http longUser;
  longUser.user = std::string(2049, 'n');
  const Case cases[] = {
      {"method 33", longMethod, 0x0401, "04 01 80 0B 00 01", "Invalid HTTP Method Length: length = 33"},
      {"method 5000", hugeMethod, 0x0401, "04 01 80 0B 00 01",
       "Invalid HTTP Method Length - greater than MAX_FIELD_LENGTH: length = 5000"},
      {"version 129", longVersion, 0x0401, "04 01 80 0C 00 01", "Invalid HTTP Version Length: length = 129"},
      {"url 0", noUrl, 0x0401, "04 01 80 0D 00 01", "Invalid URL Length: length = 0"},
      {"url 16385", longUrl, 0x0401, "04 01 80 0D 00 01", "Invalid URL Length: length = 16385"},
      {"user 2049", longUser, 0x0401, "04 01 80 0E 00 01", "Invalid user Length: length = 2049"},
      {"user 2049, old version", longUser, 0x0200, "02 00 00 A2 00 00", "Invalid user Length: length = 2049"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case so that a message left by an earlier one can't satisfy the check. The
    // events are not cleared, which lets the check after the loop find the report of the 5000 byte
    // method.
    log.Clear();
    bool ok = true;
    const std::string reply = Serve(HttpRequest(162, c.request, c.version).Bytes(), &ok);
    EXPECT_FALSE(ok);
    // Must be fatal, since substr below throws on a reply shorter than two bytes. Twelve bytes is
    // a bare error reply; at 0x0401 its command word holds the status, while at 0x0200 it holds
    // the plain command, 00 A2 for 162.
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(daltwire::Hex(reply.substr(2, 6)), c.header);
    EXPECT_TRUE(log.Contains(c.message));
  }
  // Refused requests must end before the lookup, so the policy agent has seen none of them.
  EXPECT_TRUE(m_policy.Calls().empty());
  EXPECT_TRUE(events.HasReport("Invalid HTTP method length: greater than MAX_FIELD_LENGTH"));

  // The largest of each are looked up.
  Http largest;
  largest.method = std::string(32, 'M');
  largest.version = std::string(128, 'V');
  largest.url = "http://a.test/" + std::string(16384 - 14, 'x');
  largest.user = std::string(2048, 'n');
  EXPECT_EQ(ServeReply(HttpRequest(162, largest).Bytes()).command, 162);
  ASSERT_EQ(m_policy.Calls().size(), 1u);
  // A method of 32 times 'M' is within the limit but unknown, and unknown methods are looked up as
  // GET.
  EXPECT_EQ(m_policy.Calls()[0].method, KxPolicyAgent::GET);
}

TEST_F(DALTHttpLookupTest, MethodsAndPadding) {
  // The URL has 13 bytes, the message 3 and the keyword 1, all odd, so each needs a pad byte at
  // 0x0400.
  m_policy.Script("http://a.tst/", {true, KxDisposition::CATEGORY_BLOCKED, 153, "k", "abc"});
  struct Case {
    const char* method;
    KxPolicyAgent::Method looked;
  };
  // Method names are matched case-sensitively: "post" falls back to GET, as an empty method does.
  // CONNECT has 7 bytes and is padded, while POST and the empty method are not.
  const Case cases[] = {{"POST", KxPolicyAgent::POST},
                        {"CONNECT", KxPolicyAgent::CONNECT},
                        {"post", KxPolicyAgent::GET},
                        {"", KxPolicyAgent::GET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    m_policy.ClearCalls();
    Http h;
    h.method = c.method;
    h.url = "http://a.tst/";
    h.user = "bob";
    // 0x0400: pads the 3-byte method and user, and the odd message and keyword.
    const daltwire::Reply reply = ServeReply(HttpRequest(162, h, 0x0400).Bytes());
    // Near the end, 04 01 is the disposition and 00 99 the category 153. Then 00 03 61 62 63 00 is
    // "abc" with its pad and 00 01 6B 00 is "k" with its pad; the lengths don't count the pad
    // bytes.
    EXPECT_EQ(daltwire::Hex(reply.body),
              "00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 01 00 00 04 01 00 99 00 03 61 62 63 00 00 01 6B 00");
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    EXPECT_EQ(m_policy.Calls()[0].method, c.looked);
    EXPECT_EQ(m_policy.Calls()[0].user, L"WinNT://CORP/bob");
    EXPECT_EQ(m_policy.Calls()[0].cloudAppId, -2);
  }
  // With this setting an https URL sent without a method is looked up as CONNECT, where the http
  // URL above gave GET. No answer is scripted for it, so the reply has disposition 04 02 and empty
  // message and keyword.
  KxQRMSvrIniParameters::setBlockHTTPSasCONNECT(true);
  m_policy.ClearCalls();
  Http https;
  https.method = "";
  https.url = "https://secure.test/";
  const daltwire::Reply reply = ServeReply(HttpRequest(162, https, 0x0401).Bytes());
  EXPECT_EQ(daltwire::Hex(reply.body),
            "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 01 00 00 04 02 00 00 00 00 00 00");
  ASSERT_EQ(m_policy.Calls().size(), 1u);
  EXPECT_EQ(m_policy.Calls()[0].method, KxPolicyAgent::CONNECT);
}

// The handler keeps its buffers from request to request: a short request
// after a long one reads and answers as it does on a fresh handler.
TEST_F(DALTHttpLookupTest, ASecondRequestSeesNothingOfTheFirst) {
  // The first request fills the kept fields with long values, and its scripted reply does the same
  // for message and keyword. Leftovers would then show in the short second one.
  const std::string longUrl = "http://a.much.longer.host.test:8080/" + std::string(3000, 'p') + ".html?q=1#frag";
  m_policy.Script(longUrl, {true, KxDisposition::CATEGORY_BLOCKED, 153, "a-long-keyword", std::string(900, 'm')});
  Http first;
  first.url = longUrl;
  first.user = "someone-with-a-long-name";
  first.headers = "Host: a\r\nUser-Agent: " + std::string(500, 'u') + "\r\n";
  Http second;
  second.method = "";
  second.url = "http://s.t/";
  second.headers = "";
  for (const std::uint16_t version : {std::uint16_t{0x0400}, std::uint16_t{0x0401}}) {
    SCOPED_TRACE(version);
    m_policy.ClearCalls();
    ServeReply(HttpRequest(162, first, version).Bytes());
    const daltwire::Reply after = ServeReply(HttpRequest(162, second, version).Bytes());
    // The reference answer comes from a handler that has served nothing before, on the same
    // connection and proxy.
    KxDALTRequestHandler fresh{&m_proxy};
    daltwire::Reply alone;
    ASSERT_TRUE(daltwire::ParseReply(kxtest::ServeDalt(fresh, m_conn, HttpRequest(162, second, version).Bytes()), alone));
    EXPECT_EQ(daltwire::Hex(after.body), daltwire::Hex(alone.body));
    // Three calls: the long request, the short one on the used handler, the short one on the fresh
    // handler. Index 1 is therefore the one that could carry leftovers.
    ASSERT_EQ(m_policy.Calls().size(), 3u);
    EXPECT_EQ(m_policy.Calls()[1].url, "http://s.t/");
    EXPECT_EQ(m_policy.Calls()[1].user, L"");
    EXPECT_EQ(m_policy.Calls()[1].method, KxPolicyAgent::GET);
  }
}

TEST_F(DALTHttpLookupTest, UserAgentParsing) {
  struct Case {
    const char* headers;
    bool result;
    const char* agent;
  };
  // False means a User-Agent line with an empty value; a missing line or a missing CR gives true
  // with no agent. The search isn't tied to the start of a line, so "X-User-Agent:" matches first
  // and hides the real header after it.
  const Case cases[] = {
      {"Host: a\r\nUser-Agent: \t tunnel-agent 1.0 \t\r\n", true, "tunnel-agent 1.0"},
      {"User-Agent:\r\n", false, ""},
      {"User-Agent:   \r\n", false, ""},
      {"User-Agent: no-cr", true, ""},
      {"user-agent: lower\r\n", true, ""},
      {"X-User-Agent: first\r\nUser-Agent: second\r\n", true, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // A new object for each case, so an agent kept from the previous case can't appear in the
    // result. The null proxy is allowed, as parsing qualifies no user name.
    KxDALTHttpLookup fresh(nullptr);
    EXPECT_EQ(fresh.ParseHttpHeaders(c.headers), c.result);
    EXPECT_EQ(fresh.GetUserAgent(), c.agent);
  }
  // Blanks and tabs go from both ends, while the space inside the text stays.
  EXPECT_EQ(KxDALTHttpLookup::Trim(" \t x y \t"), "x y");
  EXPECT_EQ(KxDALTHttpLookup::Trim(" \t "), "");
}

TEST_F(DALTHttpLookupTest, TunnelledProtocolPaths) {
  // The three cases separate the match from the block. The flag turns a user agent match into a
  // block even though the policy permits, but has no effect on a host match. An empty User-Agent
  // value doesn't end the request; the host is tried next.
  struct Case {
    const char* what;
    bool blockUserAgent;
    std::string headers;
    std::string url;
    const char* body;
    short protocolAsked;
  };
  // The protocol policy permits, logs and lets the partner keep it 30 s.
  const Case cases[] = {
      {"blocked user agent", true, "User-Agent: tunnel-agent\r\n", "http://a.test/",
       "00 01 00 01 00 01 00 1E 00 00 00 00 00 00 00 78 00 00 04 19 07 09 00 24", 120},
      {"user agent allowed", false, "User-Agent: tunnel-agent\r\n", "http://a.test/",
       "00 00 00 01 00 01 00 1E 00 00 00 00 00 00 00 78 00 00 04 02 07 09 00 24", 120},
      {"host, empty user agent", true, "User-Agent:\r\n", "http://tunnel.test/x",
       "00 00 00 01 00 01 00 1E 00 00 00 00 00 00 00 79 00 00 04 02 07 09 00 24", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::ScriptedLookupAgent agent(Tunnels(c.blockUserAgent));
    agent.Data().SetProtocolName(120, L"Tunnel");
    agent.Data().SetProtocolName(121, L"Tunnel by host");
    // Takes the policy agent's slot for this iteration in place of the fixture's agent. Declared
    // after `agent`, so it is released first.
    kxtest::ScopedSingleton<KxPolicyAgent> slot{&agent};
    short asked = 0;
    int port = 0;
    // Captures the locals by reference to bring out what the handler asked. The cache time of 30
    // comes back in the reply as 00 1E and the logging flag as 00 01.
    agent.m_protocol = [&](short id, int p, const KxInetAddress&, const KxInetAddress&, KxProtocolResult& r) {
      asked = id;
      port = p;
      r.m_logRequested = true;
      r.m_cacheTime = 30;
      r.m_protocolID = id;
      r.m_disp.SetLoggingDisposition(KxDisposition::CATEGORY_NOT_BLOCKED);
    };
    Http h;
    h.url = c.url;
    h.headers = c.headers;
    const daltwire::Reply reply = ServeReply(HttpRequest(163, h).Bytes());
    // The first 24 bytes end with the message length, 00 24 or 36. The message thus fills offsets
    // 24 to 59, and the empty keyword's length follows at 60.
    EXPECT_EQ(daltwire::Hex(reply.body.substr(0, 24)), c.body);
    EXPECT_EQ(reply.body.substr(24, 36), "HTTP/1.0 403 Blocked by Kestrion\r\n\r\n");
    EXPECT_EQ(daltwire::Hex(reply.body.substr(60)), "00 00");
    EXPECT_EQ(asked, c.protocolAsked);
    // The URL names no port, and the protocol decision is asked for 80.
    EXPECT_EQ(port, 80);
    EXPECT_TRUE(agent.Calls().empty()) << "no URL decision";
    // Logged after the reply, with the policy set's name of the protocol.
    const auto logged = m_log.Logged();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().GetProtocol(), c.protocolAsked == 120 ? L"Tunnel" : L"Tunnel by host");
  }
  // Logged tunnelled requests carry port 80, the protocol name and the flag.
  const auto logged = m_log.Logged();
  // One entry for each case, in order, so index 0 is the blocked user agent: its 1049 is 04 19 in
  // the reply and its 1801 is 07 09.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].GetPort(), 80);
  EXPECT_EQ(logged[0].GetProtocolID(), 120);
  EXPECT_TRUE(logged[0].getIsProtoLogReq());
  EXPECT_EQ(logged[0].getCategory(), 1801);
  EXPECT_EQ(logged[0].getDisposition(), 1049u);
}

TEST_F(DALTHttpLookupTest, LoggingOnlyFor163WithLoggingCodeOne) {
  // Protocol 120 has a name here, yet the entry logged below must have none, because a URL
  // decision was made.
  m_policy.Data().SetProtocolName(120, L"Tunnel");
  Http h;
  h.user = "bob";
  EXPECT_EQ(ServeReply(HttpRequest(162, h).Bytes()).command, 162);
  EXPECT_TRUE(m_log.Logged().empty()) << "162 is never logged";
  const daltwire::Reply reply = ServeReply(HttpRequest(163, h).Bytes());
  EXPECT_EQ(daltwire::Hex(reply.body.substr(4, 2)), "00 01") << "logging code";
  const auto logged = m_log.Logged();
  ASSERT_EQ(logged.size(), 1u);
  const KxLogRequest& r = logged[0];
  EXPECT_EQ(r.getUrl(), "http://a.test/");
  // Unlike a tunnelled request, which logs port 80, a URL lookup logs 0 when the URL names no
  // port.
  EXPECT_EQ(r.GetPort(), 0);
  EXPECT_TRUE(r.GetProtocol().empty());
  EXPECT_EQ(r.GetProtocolID(), 1);
  EXPECT_FALSE(r.getIsProtoLogReq());
  EXPECT_EQ(r.getUsername(), "WinNT://CORP/bob");
  EXPECT_EQ(r.getSourceAddress(), KxInetAddress("10.1.2.3"));
  EXPECT_EQ(r.getDestAddress(), KxInetAddress("10.0.0.9"));
  EXPECT_EQ(r.getSrcServerAddress(), KxInetAddress(0xC0A80001, 0));
  EXPECT_EQ(r.getTime(), 1700000000);
  // Two requests have been served on this connection by now, the 162 and the 163, but the counter
  // stands at one.
  EXPECT_EQ(m_conn.m_stateCount[12].load(), 1u);

  // A protocol block decided on the URL path logs by the agent's flag.
  m_policy.Script("http://p.test/", {true, KxDisposition::PROTO_BLOCKED, 1801});
  h.url = "http://p.test/";
  // Type 163 alone isn't enough to log: the logging code is 0 here, so the log keeps its single
  // entry.
  EXPECT_EQ(daltwire::Hex(ServeReply(HttpRequest(163, h).Bytes()).body.substr(4, 2)), "00 00");
  EXPECT_EQ(m_log.Logged().size(), 1u);
}

TEST_F(DALTHttpLookupTest, FailingDirectoryLeavesNoUserName) {
  class Failing : public kxtest::QualifyingDirectory {
   public:
    // A result other than zero counts as failure, and the event text shows it in hex, hence
    // "(42)".
    int QualifyUser(const KxWString&, KxWString&) override { return 0x42; }
  } failing;
  kxtest::FakeService<KxDirectoryServiceCacheBase> service{&failing};
  KxSmartProxy<KxDirectoryServiceCacheBase> proxy;
  KxDALTRequestHandler handler{&proxy};
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  // Needed for the last checks: with it the sender's name is stored in KxUserMap under the source
  // address.
  KxQRMSvrIniParameters::setCacheDALTUsers(true);
  const KxInetAddress source("10.1.2.3");
  // The map is shared by the whole process, so the address is removed before the test and again at
  // its end.
  KxUserMap::Itself().Remove(source);
  Http h;
  h.user = "dave";
  std::string data = HttpRequest(163, h).Bytes();
  // Taken before serving because the reply is appended to the same string that holds the request.
  const std::size_t size = data.size();
  {
    KxStringDevice device(data);
    KxBStream stream(device);
    unsigned char word[2];
    ASSERT_TRUE(stream.ReadExactly(reinterpret_cast<char*>(word), 2));
    // The test has already read the first two bytes, so it passes them on as a big-endian word:
    // the first byte is the high one.
    EXPECT_TRUE(handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 1, &m_conn));
  }
  // More than 12 added bytes rules out a bare error reply: a failing directory doesn't refuse the
  // request.
  EXPECT_GT(data.size(), size + 12) << "a normal reply";
  EXPECT_TRUE(events.HasReport("Failed getting user name (42)"));
  ASSERT_EQ(m_log.Logged().size(), 1u);
  EXPECT_EQ(m_log.Logged()[0].getUsername(), "");
  EXPECT_EQ(m_policy.Calls()[0].user, L"");
  KxWString name;
  // The policy agent and the log got an empty user, but the map keeps the unqualified name from
  // the request.
  ASSERT_TRUE(KxUserMap::Itself().Get(source, name, 0));
  EXPECT_EQ(name, L"dave") << "the name as sent";
  KxUserMap::Itself().Remove(source);
}

}  // namespace
