/*
 * Runs dynamic lookups of types 168, 169, 172 and 181 through KxDALTRequestHandler on an in-memory
 * wire and checks the reply bytes, the calls the policy agent got and the records the log agent
 * got. One Dyn describes a request; Classic, V6 and V8 encode it, and Cursor takes the reply apart
 * in field order. The fixture installs scripted policy, log and role agents, so a test scripts an
 * answer per URL, serves a request and then inspects what was recorded. The handler lives as long
 * as the fixture, so several requests in one test also show whether state leaks from one to the
 * next.
 */
#include "KxDALTDynamicHttpLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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
#include "KxExtendedCloudApplicationLog.h"
#include "KxPolicyAgentKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "TestApplication.h"

namespace kxdaltdynamichttplookup_test {

using WireMessage = daltwire::Message;

// One dynamic lookup request; the fields of all four types.
struct Dyn {
  std::int16_t protocol = 0;
  std::string source = "10.1.2.3";
  std::string dest = "10.0.0.9";
  // Wider than 16 bits on purpose: the log record is expected to keep just 0x5678 of it. The
  // encoders for 172 and 181 do not send it.
  std::uint32_t site = 0x12345678;
  std::string method = "GET";
  std::string version = "HTTP/1.1";
  std::string url = "http://a.test/";
  std::uint16_t port = 8080;
  std::string user;
  std::string headers = "Host: a.test\r\n";
  std::vector<std::uint16_t> categories;
  int announced = -1;  // category count sent; -1: the list's size
  std::uint32_t flags = 0;
  std::vector<std::uint16_t> tft;
  std::uint16_t extensionKind = 2;  // 172 with flag 0x2
  std::string referrer;
  std::vector<std::string> records;  // 181: extended-record frames
};

std::string Address16(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  const std::string v6 = text == "0.0.0.0" ? "::" : (text.find(':') == std::string::npos ? "::ffff:" + text : text);
  EXPECT_EQ(inet_pton(AF_INET6, v6.c_str(), bytes.data()), 1) << text;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A length word and the bytes, with no pad byte at any header version, unlike the builder's Text.
// Returning the message lets a call be chained or nested.
WireMessage& Unpadded(WireMessage& m, const std::string& text) {
  return m.U16(static_cast<std::uint16_t>(text.size())).Raw(text);
}

// The count and the entries are independent: announced = 1000 with an empty list sends the count
// 1000 and nothing behind it, and -1 sends the true size.
void Categories(WireMessage& m, const Dyn& d) {
  m.U16(static_cast<std::uint16_t>(d.announced < 0 ? d.categories.size() : d.announced));
  for (std::uint16_t c : d.categories) m.U16(c);
}

// Types 168 and 169 (texts padded at 0x0400 by the builder).
std::string Classic(std::uint16_t type, const Dyn& d, std::uint16_t version = 0x0401) {
  WireMessage m(type, version, 5);
  m.U16(0).I16(d.protocol).Ipv4(d.source).Ipv4(d.dest).U32(d.site);
  m.Text(d.method).Text(d.version).Text(d.url).U16(d.port).Text(d.user).Text(d.headers);
  // Bytes sent, bytes received and the duration, which stand between the headers and the
  // categories in type 168 alone. The 3 comes back as 3000 milliseconds in the log record.
  if (type == 168) m.U32(1000).U32(2000).U32(3);
  Categories(m, d);
  return m.Bytes();
}

std::string V6(const Dyn& d, std::uint16_t version = 0x0401) {
  WireMessage m(172, version, 6);
  m.U16(0).U32(d.flags).I16(d.protocol).Raw(Address16(d.source)).Raw(Address16(d.dest));
  Unpadded(m, d.method);
  Unpadded(m, d.version);
  Unpadded(m, d.url);
  m.U16(d.port);
  Unpadded(m, d.user);
  Unpadded(m, d.headers);
  m.U16(static_cast<std::uint16_t>(d.tft.size()));
  for (std::uint16_t c : d.tft) m.U16(c);
  Categories(m, d);
  if (d.flags & 2) {
    m.U16(d.extensionKind);
    // The zero word is the one the reader skips between the kind and the length. Any other kind
    // ends the message right after the kind word.
    if (d.extensionKind == 2) Unpadded(m.U16(0), d.referrer);
  }
  return m.Bytes();
}

std::string V8(const Dyn& d, std::uint16_t version = 0x0401) {
  WireMessage m(181, version, 8);
  // The record count is one byte and sits between the flags and the protocol, so a Dyn can
  // announce at most 255 records.
  m.U16(0).U32(d.flags).U8(static_cast<std::uint8_t>(d.records.size())).I16(d.protocol);
  m.Raw(Address16(d.source)).Raw(Address16(d.dest));
  Unpadded(m, d.method);
  Unpadded(m, d.version);
  Unpadded(m, d.url);
  // Sent whatever the flags say; an empty referrer still takes its length word, or the port would
  // be read from the wrong place.
  Unpadded(m, d.referrer);
  m.U16(d.port);
  Unpadded(m, d.user);
  Unpadded(m, d.headers);
  m.U16(static_cast<std::uint16_t>(d.tft.size()));
  for (std::uint16_t c : d.tft) m.U16(c);
  Categories(m, d);
  for (const std::string& r : d.records) m.Raw(r);
  return m.Bytes();
}

// The bytes of one extended record as they stand on the wire. The inner block ends the stream's
// life before the string is returned, so what the stream still buffered has arrived in it.
std::string Frame(KxExtendedLog& record) {
  record.Encode();
  std::string bytes;
  {
    KxStringDevice device(bytes);
    KxBStream out(device);
    record.WriteSteam(out);
  }
  return bytes;
}

// Reads reply fields in order.
class Cursor {
 public:
  Cursor(const std::string& bytes, bool padded = false) : m_bytes(bytes), m_padded(padded) {}
  // at() throws when a reply is too short, so a missing field fails the test instead of reading
  // past the end.
  std::uint8_t U8() { return static_cast<std::uint8_t>(m_bytes.at(m_pos++)); }
  std::uint16_t U16() {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation. Bytes 04 01 give 0x0401.
    const std::uint16_t high = U8();
    return static_cast<std::uint16_t>(high << 8 | U8());
  }
  std::uint32_t U32() {
    const std::uint32_t high = U16();
    return high << 16 | U16();
  }
  std::string Text() {
    const std::uint16_t n = U16();
    // substr stops at the end of the bytes, but the position still moves on by the full length, so
    // the next field read of a truncated reply throws.
    std::string t = m_bytes.substr(m_pos, n);
    m_pos += n;
    // The pad byte is not part of the length: a padded "abc" takes 2 + 3 + 1 bytes, while a text
    // of 16 bytes has no pad.
    if (m_padded && n % 2 == 1) {
      EXPECT_EQ(m_bytes.at(m_pos), '\0') << "pad byte";
      ++m_pos;
    }
    return t;
  }
  std::string Rest() const { return m_bytes.substr(m_pos); }
  bool AtEnd() const { return m_pos == m_bytes.size(); }

 private:
  const std::string m_bytes;  // a copy: replies are often temporaries
  bool m_padded;
  std::size_t m_pos = 0;
};

struct Fields {  // the reply fields of 172 and 181 (and of 168/169 where they have them)
  std::uint16_t code = 0, result = 0, logging = 0, protocol = 0, attributes = 0, disposition = 0, tft = 0,
                category = 0;
  std::string message, keyword, user, policy;
  std::uint32_t role = 0, time = 0;
  std::uint8_t reason = 0;
};

// Decodes a whole 168 or 169 body. The comma operator runs the reads from left to right, so their
// order here is the wire order. These replies have no file-type code, role, reason or policy, and
// those members stay at zero or empty.
Fields ClassicFields(const std::string& body, bool padded = false) {
  Cursor c(body, padded);
  Fields f;
  f.code = c.U16(), f.result = c.U16(), f.logging = c.U16(), f.protocol = c.U16(), f.attributes = c.U16();
  f.disposition = c.U16(), f.category = c.U16();
  f.message = c.Text(), f.keyword = c.Text(), f.user = c.Text(), f.time = c.U32();
  EXPECT_TRUE(c.AtEnd());
  return f;
}

// Works on the caller's cursor, so a 181 test can step over the prefix first and read the record
// behind the fields afterwards. The category comes after the user here, not after the disposition
// as in the classic reply.
Fields V6Fields(Cursor& c) {
  Fields f;
  f.code = c.U16(), f.result = c.U16(), f.logging = c.U16(), f.protocol = c.U16(), f.attributes = c.U16();
  f.disposition = c.U16(), f.tft = c.U16(), f.message = c.Text(), f.keyword = c.Text(), f.role = c.U32();
  f.user = c.Text(), f.category = c.U16(), f.reason = c.U8(), f.policy = c.Text(), f.time = c.U32();
  return f;
}

class DALTDynamicLookupTest : public ::testing::Test {
 protected:
  DALTDynamicLookupTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    // Resolution starts switched off, so a test's destination address stays as sent unless the
    // test picks another mode.
    KxQRMSvrIniParameters::setDNSLookup(0);
    m_conn.setAddress(0xC0A80001);
    m_roles.SetRole(7);
    m_policy.Data().SetProtocolIds(3, 4, 5);  // HTTPS, FTP, Gopher
    m_policy.Data().SetProtocolName(4, L"FTP");
    m_policy.Data().SetProtocolName(120, L"Tunnel");
  }
  // The parameters are static and outlive the fixture, so a mode set by one test would otherwise
  // carry over to the next.
  ~DALTDynamicLookupTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  // Serves one message; `m_wire` holds request and reply as they stand.
  std::string Serve(const std::string& request, bool* ok = nullptr) {
    // Kept in a member, not a local, so that the hook of WatchLogOrder can look at the wire while
    // the request is still being served.
    m_wire = request;
    KxStringDevice device(m_wire);
    bool result = false;
    {
      KxBStream stream(device);
      unsigned char word[2];
      // The handler takes the length word as an argument, so it is consumed here, high byte first,
      // and the stream is left at the header version.
      EXPECT_TRUE(stream.ReadExactly(reinterpret_cast<char*>(word), 2));
      result = m_handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 0x0a000005,
                                       &m_conn);
    }
    if (ok) *ok = result;
    // The stream is gone by now and has flushed. The device appends to the same string, so what
    // lies behind the request is the reply, or nothing when none was written.
    return m_wire.substr(request.size());
  }
  daltwire::Reply ServeReply(const std::string& request) {
    daltwire::Reply reply;
    EXPECT_TRUE(daltwire::ParseReply(Serve(request), reply));
    return reply;
  }
  // Whether the reply was on the wire when the log agent got each request.
  std::vector<bool> m_repliedAtLog;
  // Must be called with the size of the finished request: a wire longer than that at the moment of
  // logging means that the reply was already written.
  void WatchLogOrder(std::size_t requestSize) {
    m_log.m_onLog = [this, requestSize] { m_repliedAtLog.push_back(m_wire.size() > requestSize); };
  }

  // The fixed time that the replies and log records are compared with.
  kxtest::FakeClock m_clock{1700000000};
  kxtest::QualifyingDirectory m_directory;
  kxtest::FakeService<KxDirectoryServiceCacheBase> m_directoryService{&m_directory};
  KxSmartProxy<KxDirectoryServiceCacheBase> m_proxy;
  KxDALTRequestHandler m_handler{&m_proxy};
  KxDALTConnection m_conn;
  std::string m_wire;
  kxtest::ScriptedLookupAgent m_policy;
  // Declared after the agent it points to, and therefore destroyed before it. The log and role
  // pairs below follow the same order.
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  kxtest::RecordingLogAgent m_log;
  kxtest::ScopedSingleton<KxLogAgent> m_logSlot{&m_log};
  kxtest::KitRoleAgent m_roles;
  kxtest::ScopedSingleton<KxRoleAgent> m_roleSlot{&m_roles};
};

std::string Request(int type, const Dyn& d) {
  if (type == 172) return V6(d);
  if (type == 181) return V8(d);
  return Classic(static_cast<std::uint16_t>(type), d);
}

// Each refusal case breaks one limit, the URL at both ends: 0 and 16385 bytes, a user of 2049 and
// a method of 33. The second loop sends the largest values that still pass.
TEST_F(DALTDynamicLookupTest, LimitsOfTheFields) {
  kxtest::TestApplication app;
  kxtest::LogCapture log("FilteringService.DALT");
  struct Case {
    const char* what;
    void (*change)(Dyn&);
    const char* header;  // version, status and flag words of the error reply
    const char* message;
  };
  const Case cases[] = {
      {"url 0", [](Dyn& d) { d.url = ""; }, "04 01 80 0D 00 01", "Invalid URL Length: length = 0"},
      {"url 16385", [](Dyn& d) { d.url = std::string(16385, 'u'); }, "04 01 80 0D 00 01",
       "Invalid URL Length: length = 16385"},
      {"user 2049", [](Dyn& d) { d.user = std::string(2049, 'n'); }, "04 01 80 0E 00 01",
       "Invalid user Length: length = 2049"},
      {"method 33", [](Dyn& d) { d.method = std::string(33, 'M'); }, "04 01 80 0B 00 01",
       "Invalid HTTP Method Length: length = 33"},
  };
  for (int type : {168, 172, 181}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + " " + c.what);
      kxtest::EventLogCapture events;
      log.Clear();
      Dyn d;
      c.change(d);
      bool ok = true;
      const std::string reply = Serve(Request(type, d), &ok);
      EXPECT_FALSE(ok);
      // An error reply is a bare 12 bytes. The comparison skips the first two and takes the
      // version, status and flag words.
      ASSERT_EQ(reply.size(), 12u);
      EXPECT_EQ(daltwire::Hex(reply.substr(2, 6)), c.header);
      EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, c.message));
      if (type == 181) {
        EXPECT_FALSE(events.HasReport(c.message)) << "181 reports at error level only";
        // The report text ends in a full stop where the log line does not, so both spellings have
        // to be absent.
        EXPECT_FALSE(events.HasReport(std::string(c.message) + ".")) << "181 reports at error level only";
        EXPECT_FALSE(events.HasEvent(0x10010001));
      } else if (std::string(c.what) == "method 33") {
        EXPECT_TRUE(events.HasReport("Invalid HTTP Method Length: length = 33."));
        EXPECT_TRUE(events.HasEvent(0x10010001));
      } else {
        EXPECT_TRUE(events.HasReport(std::string(c.what).rfind("url", 0) == 0 ? "Invalid URL length"
                                                                              : "Invalid user length"));
      }
    }
  }
  // A refused request must be stopped while it is read, before the policy agent is asked.
  EXPECT_TRUE(m_policy.Calls().empty());
  for (int type : {168, 172, 181}) {
    Dyn d;
    d.url = "http://a.test/" + std::string(16384 - 14, 'x');
    d.method = std::string(32, 'M');
    d.user = std::string(2048, 'n');
    EXPECT_EQ(ServeReply(Request(type, d)).command, type) << "the largest fields are accepted";
  }
  EXPECT_EQ(m_policy.Calls().size(), 3u);
}

TEST_F(DALTDynamicLookupTest, PaddingOnlyForClassicTypesAtVersion0400) {
  // The keyword has 1 byte and the message 3, so both replies' texts need padding at 0x0400, while
  // the qualified user name has 16 and needs none.
  m_policy.Script("http://a.tst/", {true, KxDisposition::CATEGORY_BLOCKED, 153, "k", "abc"});
  Dyn d;
  d.url = "http://a.tst/";  // 13 bytes
  d.user = "bob";
  for (std::uint16_t version : {0x0400, 0x0401}) {
    SCOPED_TRACE(version);
    m_policy.ClearCalls();
    const daltwire::Reply reply = ServeReply(Classic(169, d, version));
    ASSERT_EQ(reply.command, 169);
    const bool padded = version == 0x0400;
    const Fields f = ClassicFields(reply.body, padded);
    EXPECT_EQ(f.message, "abc");
    EXPECT_EQ(f.keyword, "k");
    EXPECT_EQ(f.user, "WinNT://CORP/bob");
    EXPECT_EQ(f.time, 1700000000u);
    // Seven words make 14 bytes, then come message, keyword and user, each behind a length word,
    // and 4 bytes of time: 14 + 5 + 3 + 18 + 4 = 44. The pads of the message and the keyword make
    // it 46.
    EXPECT_EQ(reply.body.size(), 14u + 2 + 3 + 2 + 1 + 2 + 16 + 4 + (padded ? 2 : 0));
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    // The method, the URL and the user all have odd lengths, so a pad byte left unread in the
    // request would shift the fields behind it and spoil these values.
    EXPECT_EQ(m_policy.Calls()[0].url, "http://a.tst/");
    EXPECT_EQ(m_policy.Calls()[0].user, L"WinNT://CORP/bob");
  }
  // Versions 6 and 8 carry no pad bytes, whatever the header version.
  for (int type : {172, 181}) {
    SCOPED_TRACE(type);
    m_policy.ClearCalls();
    const std::string request = type == 172 ? V6(d, 0x0400) : V8(d, 0x0400);
    const daltwire::Reply reply = ServeReply(request);
    ASSERT_EQ(reply.command, type);
    Cursor c(reply.body);
    // Steps over the prefix of a 181 reply, a word, the record count and another word. The commas
    // make it one statement, so the condition covers all three reads.
    if (type == 181) c.U16(), c.U8(), c.U16();
    const Fields f = V6Fields(c);
    EXPECT_EQ(f.message, "abc");
    EXPECT_EQ(f.user, "WinNT://CORP/bob");
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    EXPECT_EQ(m_policy.Calls()[0].url, "http://a.tst/");
  }
}

// An answer that asks for a redo leads to exactly one more call. Types 169 and 181 are used
// because their first calls differ in the cloud application id they pass.
TEST_F(DALTDynamicLookupTest, RedoAsksTwiceWithAFreshDisposition) {
  KxDisposition fresh;
  for (int type : {169, 181}) {
    SCOPED_TRACE(type);
    m_policy.ClearCalls();
    kxtest::ScriptedLookupAgent::Answer redo;
    redo.redo = true;
    m_policy.Script("http://redo.test/", redo);
    Dyn d;
    d.url = "http://redo.test/";
    EXPECT_EQ(ServeReply(Request(type, d)).command, type);
    const auto calls = m_policy.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].cloudAppId, type == 181 ? -1 : -2) << "version 8 asks for cloud applications";
    // The second call starts from a default disposition, so even type 169 now shows -1 and not the
    // -2 of its first call.
    EXPECT_EQ(calls[1].cloudAppId, fresh.GetCloudAppId());
    EXPECT_EQ(calls[1].cloudAppId, -1);
  }
}

// The raise needs two things: the decided category is among those the partner sent, and the code
// has a real-time form. Category 66 with 1025 becomes 1025 + 256 = 1281.
TEST_F(DALTDynamicLookupTest, RealTimeDispositionForGeneratedCategories) {
  kxtest::ScriptedLookupAgent::Answer blocked{true, KxDisposition::CATEGORY_BLOCKED, 66};
  m_policy.Script("http://gen.test/", blocked);
  // 1052 has no real-time form, so it must come back unchanged although category 66 was sent with
  // the request.
  kxtest::ScriptedLookupAgent::Answer other{true, static_cast<KxDisposition::eDisposition>(1052), 66};
  m_policy.Script("http://other.test/", other);
  struct Case {
    const char* url;
    std::vector<std::uint16_t> categories;
    std::uint16_t disposition;
  };
  // In turn: the decided category in second place, a different category, no categories, and a code
  // that cannot be raised.
  const Case cases[] = {{"http://gen.test/", {12, 66}, 1281},
                        {"http://gen.test/", {67}, 1025},
                        {"http://gen.test/", {}, 1025},
                        {"http://other.test/", {66}, 1052}};
  for (const Case& c : cases) {
    Dyn d;
    d.url = c.url;
    d.categories = c.categories;
    const daltwire::Reply reply = ServeReply(Classic(168, d));
    EXPECT_EQ(ClassicFields(reply.body).disposition, c.disposition) << c.url << " " << c.categories.size();
    EXPECT_EQ(m_log.Logged().back().getDisposition(), c.disposition) << "168 logs after the raise";
    // The raise changes the answer alone; the policy agent still gets the partner's list in the
    // order sent.
    EXPECT_EQ(m_policy.Calls().back().categories, std::vector<unsigned short>(c.categories.begin(), c.categories.end()));
  }
  // A LOG-flagged 172 is logged before the raise.
  Dyn d;
  d.url = "http://gen.test/";
  d.categories = {66};
  d.flags = KxDALTDynamicHttpLookup::LOG;
  Cursor c(ServeReply(V6(d)).body);
  EXPECT_EQ(V6Fields(c).disposition, 1281);
  EXPECT_EQ(m_log.Logged().back().getDisposition(), 1025u);
}

TEST_F(DALTDynamicLookupTest, DestinationResolutionByDnsLookup) {
  kxnettest::ScopedResolver resolver;
  resolver.Add("v4.test", {"2001:db8::7", "192.0.2.7"});
  resolver.Add("v6.test", {"2001:db8::7", "192.0.2.7"});
  struct Case {
    int type;
    int mode;  // off 0, on 1, auto 2
    const char* dest;
    const char* used;
  };
  const Case cases[] = {
      {168, 2, "0.0.0.0", "192.0.2.7"},   {168, 2, "10.0.0.5", "10.0.0.5"}, {168, 1, "10.0.0.5", "192.0.2.7"},
      {168, 1, "0.0.0.0", "192.0.2.7"},   {168, 0, "0.0.0.0", "0.0.0.0"},   {168, 0, "10.0.0.5", "10.0.0.5"},
      {172, 2, "0.0.0.0", "2001:db8::7"}, {172, 2, "10.0.0.5", "10.0.0.5"}, {172, 1, "10.0.0.5", "2001:db8::7"},
      {172, 0, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.mode) + " " + c.dest);
    KxQRMSvrIniParameters::setDNSLookup(c.mode);
    m_policy.ClearCalls();
    Dyn d;
    d.url = c.type == 168 ? "http://v4.test/" : "http://v6.test/";
    d.dest = c.dest;
    // Needed for a 172 to leave a log record. The encoder of a 168 ignores the flags, and that
    // type logs without them.
    d.flags = KxDALTDynamicHttpLookup::LOG;
    EXPECT_EQ(ServeReply(Request(c.type, d)).command, c.type);
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    // The resolved address has to reach the policy lookup as well as the log record, not just one
    // of them.
    EXPECT_EQ(m_policy.Calls()[0].urlAddress, KxInetAddress(c.used));
    ASSERT_FALSE(m_log.Logged().empty());
    EXPECT_EQ(m_log.Logged().back().getDestAddress(), KxInetAddress(c.used));
  }
  // A name without an address is still answered.
  KxQRMSvrIniParameters::setDNSLookup(1);
  Dyn d;
  d.url = "http://unknown.test/";
  EXPECT_EQ(ServeReply(Classic(169, d)).command, 169);
}

TEST_F(DALTDynamicLookupTest, CacheDALTUsersKeepsTheQualifiedName) {
  const KxInetAddress source("10.1.2.3");
  // The map is shared by the whole process, so the entry is removed before the test and again at
  // its end; a leftover one would break the check that nothing is cached by default.
  KxUserMap::Itself().Remove(source);
  Dyn d;
  d.user = "carol";
  ServeReply(Classic(168, d));
  KxWString name;
  EXPECT_FALSE(KxUserMap::Itself().Get(source, name, 0)) << "off by default";
  KxQRMSvrIniParameters::setCacheDALTUsers(true);
  ServeReply(Classic(168, d));
  ASSERT_TRUE(KxUserMap::Itself().Get(source, name, 0));
  // What is kept is the name as qualified by the directory, not the "carol" of the request.
  EXPECT_EQ(name, L"WinNT://CORP/carol");
  KxUserMap::Itself().Remove(source);
}

TEST_F(DALTDynamicLookupTest, ProtocolPaths) {
  short asked = 0;
  bool blockProtocol = true;
  // Captures by reference, so flipping blockProtocol later changes the answer without installing
  // the hook again, and asked shows which protocol id arrived.
  m_policy.m_protocol = [&](short id, int port, const KxInetAddress&, const KxInetAddress&, KxProtocolResult& r) {
    asked = id;
    // The protocol policy is asked about port 80 although the request names 8080; the request's
    // own port turns up in the log record below.
    EXPECT_EQ(port, 80);
    r.m_logRequested = true;
    r.m_protocolID = id;
    r.m_disp.SetBlockRequest(blockProtocol);
    r.m_disp.SetLoggingDisposition(blockProtocol ? KxDisposition::PROTO_BLOCKED : KxDisposition::CATEGORY_NOT_BLOCKED);
    r.m_disp.SetPolicyDetail("proto-policy");
  };
  // A blocked tunnelled protocol.
  Dyn d;
  d.protocol = 120;
  d.headers = "User-Agent: tunnel-agent\r\n";
  Fields f = ClassicFields(ServeReply(Classic(168, d)).body);
  EXPECT_EQ(asked, 120);
  EXPECT_EQ(f.code, 1);
  // In this test a result of 1 goes with an answer from the protocol policy, and 0 with one from
  // the URL decision.
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.disposition, 1049);
  EXPECT_EQ(f.category, 1801);
  EXPECT_EQ(f.protocol, 120);
  EXPECT_EQ(f.message, "HTTP/1.0 403 Blocked by Kestrion\r\n\r\n");
  EXPECT_EQ(f.keyword, "");
  // A blocked protocol ends the matter: the URL policy is not consulted.
  EXPECT_TRUE(m_policy.Calls().empty());
  // Its log record: the destination port and the protocol's name.
  ASSERT_EQ(m_log.Dynamic().size(), 1u);
  KxDynamicLogRequest logged = m_log.Dynamic().back();
  EXPECT_EQ(logged.GetPort(), 8080);
  EXPECT_EQ(logged.GetProtocol(), L"Tunnel");
  EXPECT_TRUE(logged.getIsProtoLogReq());
  EXPECT_EQ(logged.m_policyName, "proto-policy");

  // FTP that the protocol policy lets through: the URL decision answers.
  blockProtocol = false;
  m_policy.Script("ftp://files.test/a.zip", {false, KxDisposition::CATEGORY_NOT_BLOCKED, 40, "", "resp"});
  // One of the ids the fixture registers for HTTPS, FTP and Gopher, for which a pass by the
  // protocol policy leads on to the URL decision. Id 120 is none of them.
  d.protocol = 4;
  d.url = "ftp://files.test/a.zip";
  f = ClassicFields(ServeReply(Classic(168, d)).body);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.category, 40);
  EXPECT_EQ(f.disposition, 1026);
  EXPECT_EQ(f.message, "resp");
  ASSERT_EQ(m_policy.Calls().size(), 1u);
  logged = m_log.Dynamic().back();
  // The record mixes both steps: the protocol's name from the first, the URL and the file name cut
  // from its path from the second.
  EXPECT_EQ(logged.GetProtocol(), L"FTP");
  EXPECT_EQ(logged.getUrl(), "ftp://files.test/a.zip");
  EXPECT_EQ(logged.m_fileName, "a.zip");
  // Blocked on its URL: the protocol's block text.
  m_policy.Script("ftp://files.test/a.zip", {true, KxDisposition::CATEGORY_BLOCKED, 40, "kw", "redirect"});
  f = ClassicFields(ServeReply(Classic(169, d)).body);
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.result, 0);
  // The scripted "redirect" text must not appear: a blocked FTP URL gets the protocol block text,
  // while the keyword still comes from the URL decision.
  EXPECT_EQ(f.message, "HTTP/1.0 403 Blocked by Kestrion\r\n\r\n");
  EXPECT_EQ(f.keyword, "kw");
  // Another protocol that is not blocked: the protocol answer stands.
  m_policy.ClearCalls();
  // blockProtocol is still false here, so the protocol is let through, yet no URL lookup follows
  // and the message stays empty.
  d.protocol = 120;
  f = ClassicFields(ServeReply(Classic(169, d)).body);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.message, "");
  EXPECT_TRUE(m_policy.Calls().empty());

  // An empty User-Agent value is refused.
  kxtest::LogCapture log("FilteringService.DALT");
  // The first value is missing altogether; the second is just blanks and a tab, and stands behind
  // another header line. Both have to count as empty.
  for (const char* headers : {"User-Agent:\r\n", "Host: a\r\nUser-Agent: \t \r\n"}) {
    d.headers = headers;
    bool ok = true;
    const std::string reply = Serve(Classic(168, d), &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(daltwire::Hex(reply.substr(2, 6)), "04 01 80 04 00 01");
    EXPECT_TRUE(log.Contains("Empty User Agent field detected"));
  }
}

TEST_F(DALTDynamicLookupTest, WhenEachTypeLogs) {
  struct Case {
    int type;
    std::uint32_t flags;
    bool logged;
    bool afterReply;
  };
  // 168 logs regardless of flags and after its reply, 169 does not log, and 172 and 181 log before
  // the reply when LOG is set. The last row adds TRACE to show that another bit does not disturb
  // the test for LOG.
  const Case cases[] = {{168, 0, true, true},
                        {169, 0, false, false},
                        {172, 0, false, false},
                        {172, KxDALTDynamicHttpLookup::LOG, true, false},
                        {181, 0, false, false},
                        {181, KxDALTDynamicHttpLookup::LOG | KxDALTDynamicHttpLookup::TRACE, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.flags));
    m_repliedAtLog.clear();
    Dyn d;
    d.flags = c.flags;
    d.user = "bob";
    d.protocol = 1;  // the live HTTP id
    const std::string request = Request(c.type, d);
    // Set anew for each case, because the hook compares with the size of this very request.
    WatchLogOrder(request.size());
    EXPECT_EQ(ServeReply(request).command, c.type);
    ASSERT_EQ(m_repliedAtLog.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(m_repliedAtLog[0], c.afterReply);
    }
  }
  m_log.m_onLog = nullptr;
  // The record of a 168.
  const KxDynamicLogRequest r = m_log.Dynamic().front();
  EXPECT_EQ(r.getUrl(), "http://a.test/");
  // For HTTP the record leaves out both the port and the protocol name, although the request
  // carried 8080; compare the tunnelled protocol in ProtocolPaths, where both are filled in.
  EXPECT_EQ(r.GetPort(), 0) << "the HTTP id";
  EXPECT_TRUE(r.GetProtocol().empty());
  EXPECT_EQ(r.m_siteId, 0x5678u) << "the low 16 bits";
  EXPECT_EQ(r.m_bytesSent64, 1000u);
  EXPECT_EQ(r.m_bytesReceived64, 2000u);
  // The request's duration of 3 is in seconds, the record's in milliseconds.
  EXPECT_EQ(r.m_durationMilliSeconds, 3000u);
  EXPECT_EQ(r.m_method, "GET");
  EXPECT_EQ(r.GetRole(), 7u);
  EXPECT_EQ(r.getUsername(), "WinNT://CORP/bob");
  EXPECT_EQ(r.m_networkDirection, KxDynamicLogRequest::eInbound);
  EXPECT_EQ(r.getSrcServerAddress(), KxInetAddress(0xC0A80001, 0));
  EXPECT_EQ(r.getTime(), 1700000000);
  EXPECT_EQ(m_conn.m_stateCount[12].load(), 3u);
}

TEST_F(DALTDynamicLookupTest, Version6Fields) {
  // The reply fields get values that differ from each other, so two fields written in the wrong
  // order would show.
  kxtest::ScriptedLookupAgent::Answer answer{true, KxDisposition::CATEGORY_BLOCKED, 66, "kw", "msg"};
  answer.reason = 9;
  answer.policy = "role**Default";
  answer.blockedByTFTCode = 0x1234;
  answer.attributes = 3;
  m_policy.Script("http://a.test/", answer);
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint16_t kind;
    std::size_t tft;
    std::size_t categories;
    int announced;
    const char* referrer;  // as the policy agent gets it
  };
  // The 300 codes go beyond what a one-byte count could hold. The row with the false count sends
  // no referrer, since its categories run to the end of the body and would swallow one.
  const Case cases[] = {
      {"kind 2", 2, 2, 0, 0, -1, "http://ref.test/page"},
      {"kind 3", 2, 3, 0, 0, -1, ""},
      {"no flag", 0, 2, 0, 0, -1, ""},
      {"300 codes", 2, 2, 300, 2, -1, "http://ref.test/page"},
      // 65 entries are not used, and the referrer behind them is found.
      {"65 categories", 2, 2, 1, 65, -1, "http://ref.test/page"},
      {"64 categories", 2, 2, 0, 64, -1, "http://ref.test/page"},
      // An announced count beyond the body reads what there is.
      {"count past the end", 0, 2, 0, 0, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_policy.ClearCalls();
    Dyn d;
    d.flags = c.flags;
    d.extensionKind = c.kind;
    d.referrer = "http://ref.test/page";
    d.user = "bob";
    // An IPv6 source, which the classic request form has no room for.
    d.source = "2001:db8::1";
    for (std::size_t i = 0; i < c.tft; ++i) d.tft.push_back(static_cast<std::uint16_t>(i + 1));
    for (std::size_t i = 0; i < c.categories; ++i) d.categories.push_back(static_cast<std::uint16_t>(100 + i));
    d.announced = c.announced;
    const daltwire::Reply reply = ServeReply(V6(d));
    ASSERT_EQ(reply.command, 172);
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    const auto calls = m_policy.Calls();
    const auto& call = calls[0];
    EXPECT_EQ(call.referrer, c.referrer);
    EXPECT_EQ(call.tftCodes.size(), c.tft);
    if (c.tft == 300) {
      EXPECT_EQ(call.tftCodes.back(), 300);
    }
    // Above 64 the list is dropped as a whole: 65 entries give none, not the first 64.
    EXPECT_EQ(call.categories.size(), c.categories <= 64 ? c.categories : 0u);
    EXPECT_EQ(call.source, KxInetAddress("2001:db8::1"));
    Cursor cur(reply.body);
    const Fields f = V6Fields(cur);
    EXPECT_TRUE(cur.AtEnd());
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.attributes, 3);
    EXPECT_EQ(f.disposition, 1025);
    EXPECT_EQ(f.tft, 0x1234);
    EXPECT_EQ(f.message, "msg");
    EXPECT_EQ(f.keyword, "kw");
    EXPECT_EQ(f.role, 7u);
    EXPECT_EQ(f.user, "WinNT://CORP/bob");
    EXPECT_EQ(f.category, 66);
    EXPECT_EQ(f.reason, 9);
    EXPECT_EQ(f.policy, "role**Default");
    EXPECT_EQ(f.time, 1700000000u);
  }
}

TEST_F(DALTDynamicLookupTest, Version8CloudApplication) {
  KxExtendedCloudApplicationLog sent(77, "Drive", 2, 3, "Storage");
  KxExtendedLog referer;
  referer.SetDataType(KxExtendedLog::eRefererUrl);
  // The length 5 is passed because the text starts with a zero byte, which would end a plain C
  // string. The literal is split because the hex escape would otherwise take in the letters behind
  // it. The result is a length word of 3 and "abc".
  referer.GetTheData() = std::string("\x00\x03" "abc", 5);
  // The referrer record comes first, so the reader has to consume a record it does not keep before
  // it reaches the cloud application.
  const std::vector<std::string> records{Frame(referer), Frame(sent)};
  // The application of the decision, as the reply's record shows it.
  auto RecordOf = [](const daltwire::Reply& reply, std::uint8_t& count) {
    // Checks the zero words around the count, uses V6Fields just to move the cursor past the
    // fields, and returns whatever is left, which is the record or nothing.
    Cursor c(reply.body);
    EXPECT_EQ(c.U16(), 0);
    count = c.U8();
    EXPECT_EQ(c.U16(), 0);
    V6Fields(c);
    return c.Rest();
  };
  std::uint8_t count = 0;
  // Does not request a block, so a request with protocol 120 is answered without a URL decision
  // that could replace the partner's application.
  m_policy.m_protocol = [](short id, int, const KxInetAddress&, const KxInetAddress&, KxProtocolResult& r) {
    r.m_protocolID = id;
    r.m_disp.SetLoggingDisposition(KxDisposition::CATEGORY_NOT_BLOCKED);
  };
  // Answered by the protocol lookup alone: the partner's record is kept.
  Dyn d;
  d.protocol = 120;
  d.records = records;
  std::string record = RecordOf(ServeReply(V8(d)), count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(record, Frame(sent));

  // A URL decision overwrites it with the decision's application.
  kxtest::ScriptedLookupAgent::Answer app;
  app.cloudAppId = 42;
  app.cloudAppName = "Mail";
  m_policy.Script("http://app.test/", app);
  // The request still carries the record with application 77, so the 42 in the reply shows that
  // the decision replaced it.
  d.protocol = 0;
  d.url = "http://app.test/";
  record = RecordOf(ServeReply(V8(d)), count);
  EXPECT_EQ(count, 1);
  // The scripted answer sets an id and a name, so the rest of the record must be zero or empty,
  // not left over from the partner's record.
  KxExtendedCloudApplicationLog expected(42, "Mail", 0, 0, "");
  EXPECT_EQ(record, Frame(expected));
  // A decision without an application: count 0 and no record.
  d.url = "http://a.test/";
  record = RecordOf(ServeReply(V8(d)), count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(record, "");

  // The next request on this worker does not inherit the application,
  // the category reason or the blocking file-type code.
  kxtest::ScriptedLookupAgent::Answer rich;
  rich.cloudAppId = 42;
  rich.reason = 5;
  rich.blockedByTFTCode = 9;
  m_policy.Script("http://rich.test/", rich);
  // Without records of its own, the next request could show an application only if one were left
  // over from the request before.
  d.records.clear();
  d.url = "http://rich.test/";
  Cursor first(ServeReply(V8(d)).body);
  first.U16(), first.U8(), first.U16();
  Fields f = V6Fields(first);
  EXPECT_EQ(f.reason, 5);
  EXPECT_EQ(f.tft, 9);
  // The protocol answer alone does not set the application, the reason or the file-type code, so
  // old values would become visible here; a URL decision would cover them up.
  d.protocol = 120;
  const daltwire::Reply second = ServeReply(V8(d));
  Cursor c(second.body);
  c.U16();
  EXPECT_EQ(c.U8(), 0) << "no cloud application";
  c.U16();
  f = V6Fields(c);
  EXPECT_EQ(f.reason, 0);
  EXPECT_EQ(f.tft, 0);
  EXPECT_TRUE(c.AtEnd());
}

// Both requests lie back to back on one stream. Were any of the 65 skipped entries left unread,
// the second length word would be taken from the middle of them.
TEST_F(DALTDynamicLookupTest, TooManyCategoriesDoNotBreakTheFraming) {
  // A 168 announcing 65 categories, then a 169, on one connection.
  Dyn many;
  for (int i = 0; i < 65; ++i) many.categories.push_back(static_cast<std::uint16_t>(i));
  Dyn next;
  next.url = "http://next.test/";
  const std::string first = Classic(168, many);
  std::string wire = first + Classic(169, next);
  // The size of both requests together; the replies start behind it.
  const std::size_t size = wire.size();
  {
    KxStringDevice device(wire);
    KxBStream stream(device);
    for (int i = 0; i < 2; ++i) {
      std::uint16_t length = 0;
      stream >> length;
      EXPECT_TRUE(m_handler.handleRequest(stream, length, 0x0a000005, &m_conn));
    }
  }
  const std::string replies = wire.substr(size);
  daltwire::Reply reply;
  ASSERT_TRUE(daltwire::ParseReply(replies, reply));
  EXPECT_EQ(reply.command, 168);
  // The argument is built from the first reply's length before ParseReply overwrites the same
  // object with the second reply.
  ASSERT_TRUE(daltwire::ParseReply(replies.substr(reply.length), reply));
  EXPECT_EQ(reply.command, 169);
  ASSERT_EQ(m_policy.Calls().size(), 2u);
  EXPECT_TRUE(m_policy.Calls()[0].categories.empty());
  EXPECT_EQ(m_policy.Calls()[1].url, "http://next.test/");
}

TEST_F(DALTDynamicLookupTest, ShortBodyThrowsWithoutReply) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  Dyn d;
  // The length word and the body end inside the category count.
  std::string wire = Classic(169, d);
  // Takes away the low byte of the category count, the last field of a 169, so the reader gets one
  // byte where it needs two.
  wire.resize(wire.size() - 1);
  // The length word is corrected to the shortened size, high byte first, so the message is
  // consistent in itself and the failure comes from reading the fields.
  wire[0] = static_cast<char>(wire.size() >> 8);
  wire[1] = static_cast<char>(wire.size() & 0xFF);
  const std::size_t size = wire.size();
  {
    KxStringDevice device(wire);
    KxBStream stream(device);
    std::uint16_t length = 0;
    stream >> length;
    // The failure must leave the handler as an exception after it was reported, so that the caller
    // can give up the connection.
    EXPECT_THROW(m_handler.handleRequest(stream, length, 0x0a000005, &m_conn), KxStreamException);
  }
  EXPECT_EQ(wire.size(), size) << "no reply";
  EXPECT_TRUE(events.HasReport("StreamException reading DALT header"));
  EXPECT_TRUE(m_policy.Calls().empty());
}

}  // namespace kxdaltdynamichttplookup_test
