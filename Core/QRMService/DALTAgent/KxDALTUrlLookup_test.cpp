/*
 * Drives the classic URL lookups (129, 131, 137, 138 and 139) from request bytes to reply bytes.
 * Tests build a wire message, serve it through the real request handler with a scripted policy
 * agent and a recording log agent in their singleton slots, then compare the reply, the agent's
 * calls, the log records or the user map. Calls and records pile up within a test, so table-driven
 * tests clear them, take the last one or compare against an earlier count.
 */
#include "KxDALTUrlLookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaltWire.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "KxBStream.h"
#include "KxDALTBodyFactory.h"
#include "KxDALTConnection.h"
#include "KxDALTHandlerKit.h"
#include "KxDALTRequestHandler.h"
#include "KxException.h"
#include "KxManualAuthCache.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxUTF8String.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "TestApplication.h"

namespace {

using WireMessage = daltwire::Message;

// A classic lookup request (131, 137, 138, 139).
WireMessage Lookup(std::uint16_t type, const std::string& url, const std::string& user = "",
                   std::uint16_t version = 0x0401, const std::string& dest = "0.0.0.0") {
  // The 7 returns as the last four bytes of the reply header, as the refused padded request shows.
  return WireMessage(type, version, 7).U16(1).U16(0).Ipv4("10.1.2.3").Ipv4(dest).Text(url).Text(user);
}

// Holds the handler and the fakes around it. Members are built before the constructor body runs,
// so ResetPlatform acts with the fakes already in place. They are destroyed in reverse order, so
// each slot goes before the agent it points to; keep the slots declared after their agents.
class DALTUrlLookupTest : public ::testing::Test {
 protected:
  DALTUrlLookupTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    // Resolution is off unless a test turns it on, so a host name in a test URL does not change
    // the destination.
    KxQRMSvrIniParameters::setDNSLookup(0);
    // This address must come back as the server address of a log record.
    m_conn.setAddress(0xC0A80001);
  }
  // The parameters are static, so a setting changed by one test would otherwise reach the next.
  ~DALTUrlLookupTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  std::string Serve(const std::string& request, bool* ok = nullptr) {
    return kxtest::ServeDalt(m_handler, m_conn, request, ok);
  }
  daltwire::Reply ServeReply(const std::string& request) {
    daltwire::Reply reply;
    // A failed parse does not stop the test; the reply is still returned and the caller's own
    // comparison runs on it.
    EXPECT_TRUE(daltwire::ParseReply(Serve(request), reply));
    return reply;
  }
  std::string BodyHex(const std::string& request) { return daltwire::Hex(ServeReply(request).body); }

  // Log records are expected to carry exactly this time.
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

// Requests beyond the limits must be refused with a bare header before the policy agent is asked,
// while the largest permitted sizes must go through.
TEST_F(DALTUrlLookupTest, LimitsOfUrlAndUserName) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  kxtest::LogCapture log("FilteringService.DALT");
  struct Case {
    std::size_t urlLength, userLength;
    std::uint16_t version;
    const char* header;  // hex of the reply's version, command/status and flag words
    bool invalidUrlMessage;
  };
  // Type 131 is 0x83. The rows at 0x0400 and 0x0401 expect status 0x8004 in place of the command
  // and a flag word of 1; those at 0x0200 and 0x0001 expect the command back and a flag of 0.
  const Case cases[] = {
      {0, 0, 0x0400, "04 00 80 04 00 01", true},
      {16385, 0, 0x0400, "04 00 80 04 00 01", true},
      {0, 0, 0x0200, "02 00 00 83 00 00", true},
      {10, 2049, 0x0401, "04 01 80 04 00 01", false},
      {10, 2049, 0x0001, "00 01 00 83 00 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.urlLength) + "/" + std::to_string(c.userLength) + " at " +
                 std::to_string(c.version));
    // Without clearing, the URL message of an earlier row would still be found in the user name
    // rows, which expect it to be absent.
    events.Clear();
    log.Clear();
    m_policy.ClearCalls();
    bool ok = true;
    const std::string reply =
        Serve(Lookup(131, std::string(c.urlLength, 'u'), std::string(c.userLength, 'n'), c.version).Bytes(), &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(reply.size(), 12u) << "the header alone";
    EXPECT_EQ(daltwire::Hex(reply.substr(0, 2)), "00 0C");
    EXPECT_EQ(daltwire::Hex(reply.substr(2, 6)), c.header);
    EXPECT_TRUE(m_policy.Calls().empty());
    EXPECT_EQ(events.HasReport("KxDALTUrlLookup::readRequest: exception invalid url length"), c.invalidUrlMessage);
    EXPECT_EQ(log.Contains("exception invalid url length: " + std::to_string(c.urlLength)), c.invalidUrlMessage);
    EXPECT_TRUE(events.HasReport("KxDALTUrlLookup::handleRequest: error reading header"));
    // 32772 is 0x8004, logged even for the older versions whose reply header does not show it.
    EXPECT_TRUE(log.Contains("KxDALTUrlLookup::handleRequest: error reading header: 32772"));
  }
  // The largest of each is looked up.
  const std::string url = "http://a.test/" + std::string(16384 - 14, 'x');
  // The prefix has 14 characters, so the URL is exactly 16384 bytes. The single call counted below
  // is this one, as the refused rows left none behind.
  const daltwire::Reply reply = ServeReply(Lookup(131, url, std::string(2048, 'n')).Bytes());
  EXPECT_EQ(reply.command, 131);
  ASSERT_EQ(m_policy.Calls().size(), 1u);
  EXPECT_EQ(m_policy.Calls()[0].url, url);
  EXPECT_EQ(m_policy.Calls()[0].user, L"WinNT://CORP/" + std::wstring(2048, L'n'));
}

// A body cut off inside a field must raise an exception out of the handler, after an event that
// names the field.
TEST_F(DALTUrlLookupTest, ShortBodyThrowsWithTheFieldsMessage) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  const std::string full = Lookup(131, "http://a.test/", "bob").Body();
  struct Case {
    std::size_t keep;
    const char* message;
  };
  // The full body has the source at 4, the URL length at 12, the 14-byte URL at 14, the name
  // length at 28 and the name at 30. Keeping 13 bytes thus splits the URL length, and keeping 31
  // leaves one of the three name bytes.
  const Case cases[] = {
      {1, "Exception reading service type"},
      {6, "KxDALTUrlLookup::readRequest: exception reading source address"},
      {13, "KxDALTUrlLookup::readRequest: exception reading url length"},
      {20, "KxDALTUrlLookup::readRequest: exception reading url"},
      {29, "KxDALTUrlLookup::readRequest: exception reading username length"},
      {31, "KxDALTUrlLookup::readRequest: exception reading username"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    events.Clear();
    std::string reply;
    EXPECT_THROW(reply = Serve(WireMessage(131, 0x0401, 1).Raw(full.substr(0, c.keep)).Bytes()), KxStreamException);
    EXPECT_TRUE(events.HasReport(c.message));
  }
  EXPECT_TRUE(m_policy.Calls().empty());
}

// Pads are expected at 0x0400 alone, not at the neighbouring 0x0401 or the older 0x0200. A pad is
// not counted in the length word: "abc" is sent as 00 03 61 62 63 00.
TEST_F(DALTUrlLookupTest, PaddingOnlyAtTheExactPaddingVersion) {
  // Category 153 appears as 00 99 in the expected bodies, and both reply texts have odd lengths so
  // that each needs a pad.
  m_policy.Script("http://a.tst/", {true, KxDisposition::CATEGORY_BLOCKED, 153, "k", "abc"});
  struct Case {
    std::uint16_t type, version;
    const char* body;
  };
  // lookup code, disposition, category, "abc" (+ pad), "k" (+ pad)
  const Case cases[] = {
      {131, 0x0400, "00 01 04 01 00 99 00 03 61 62 63 00 00 01 6B 00"},
      {137, 0x0400, "00 01 04 01 00 99 00 03 61 62 63 00 00 01 6B 00"},
      {131, 0x0401, "00 01 04 01 00 99 00 03 61 62 63 00 01 6B"},
      {137, 0x0200, "00 01 04 01 00 99 00 03 61 62 63 00 01 6B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.version));
    m_policy.ClearCalls();
    // A 13-byte URL and a 3-byte user: both padded at 0x0400.
    EXPECT_EQ(BodyHex(Lookup(c.type, "http://a.tst/", "bob", c.version).Bytes()), c.body);
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    // Leaving the URL's pad byte unread would shift the name length behind it, so an intact name
    // shows that the request side was read correctly.
    EXPECT_EQ(m_policy.Calls()[0].user, L"WinNT://CORP/bob");
  }
}

// The refusal comes from writeResponse, after lookup has already asked the agent and queued the
// record. The reply is therefore an error header, yet one call and one log record exist.
TEST_F(DALTUrlLookupTest, PaddedCacheRequestIsLoggedThenRefused) {
  bool ok = true;
  const std::string reply = Serve(Lookup(139, "http://a.tst/", "bob", 0x0400).Bytes(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(daltwire::Hex(reply), "00 0C 04 00 80 04 00 01 00 00 00 07");
  EXPECT_EQ(m_policy.Calls().size(), 1u);
  ASSERT_EQ(m_log.Logged().size(), 1u);
  EXPECT_EQ(m_log.Logged()[0].getUrl(), "http://a.tst/");
}

TEST_F(DALTUrlLookupTest, DecisionsMappedToReplies) {
  // 146 is 0x92, and the message has 12 characters, hence 00 92 00 0C in the blocked bodies; the
  // keyword is empty and adds just its zero length.
  m_policy.Script("http://blocked.test/", {true, KxDisposition::CATEGORY_BLOCKED, 146, "", "HTTP/1.0 302"});
  struct Case {
    bool pix, pixMore, blocked;
    const char* body131;
    const char* body138;  // ends in command, cache code, 0, match length, 0, cache time
    const char* body129;
  };
  // For a permitted URL, PIXCacheMore gives disposition 2 and cache code 1, PIXCache gives 0 and
  // code 3, and neither gives 0x0402 and code 0. A blocked URL keeps 0x0401 and code 0 whatever
  // the settings. Type 129 changes its first two words with the settings: disposition 0x0402 is
  // not shown there when both are off.
  const Case cases[] = {
      {false, true, false, "00 00 00 02 00 00 00 00 00 00", "00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00",
       "00 00 00 02 00 00 00 00"},
      {true, false, false, "00 00 00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00",
       "00 00 00 00 00 00 00 00"},
      {false, false, false, "00 00 04 02 00 00 00 00 00 00", "00 00 04 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "00 00 00 00 00 00 00 00"},
      {true, true, true,
       "00 01 04 01 00 92 00 0C 48 54 54 50 2F 31 2E 30 20 33 30 32 00 00",
       "00 01 04 01 00 92 00 0C 48 54 54 50 2F 31 2E 30 20 33 30 32 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "00 01 04 01 00 00 00 0C 48 54 54 50 2F 31 2E 30 20 33 30 32"},
      {false, false, true,
       "00 01 04 01 00 92 00 0C 48 54 54 50 2F 31 2E 30 20 33 30 32 00 00",
       "00 01 04 01 00 92 00 0C 48 54 54 50 2F 31 2E 30 20 33 30 32 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "00 01 00 01 00 00 00 0C 48 54 54 50 2F 31 2E 30 20 33 30 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pix ? "PIXCache " : "") + (c.pixMore ? "PIXCacheMore " : "") +
                 (c.blocked ? "blocked" : "permitted"));
    KxQRMSvrIniParameters::setPIXCache(c.pix, c.pixMore);
    const std::string url = c.blocked ? "http://blocked.test/" : "http://ok.test/";
    EXPECT_EQ(BodyHex(Lookup(131, url).Bytes()), c.body131);
    EXPECT_EQ(BodyHex(Lookup(138, url).Bytes()), c.body138);
    // Type 139 differs from 138 by its logging, so the same bytes are expected.
    EXPECT_EQ(BodyHex(Lookup(139, url).Bytes()), c.body138);
    // This form has one more word between the destination and the URL length, and no user name
    // after the URL.
    const std::string old = WireMessage(129, 0x0200, 3)
                                .U16(1).U16(0).Ipv4("10.1.2.3").Ipv4("0.0.0.0").U16(0)
                                .Text(url).Bytes();
    EXPECT_EQ(BodyHex(old), c.body129);
  }
}

// The body length must equal 16 plus the URL length; an empty URL is valid, while a shorter or
// longer body is refused.
TEST_F(DALTUrlLookupTest, OldRequestLengthRules) {
  // Exactly 16 bytes: looked up with an empty URL, logged after the reply.
  const std::string empty = WireMessage(129, 0x0200, 3).U16(1).U16(0).Ipv4("10.1.2.3").Ipv4("10.0.0.5").U16(0).U16(0).Bytes();
  EXPECT_EQ(ServeReply(empty).command, 129);
  ASSERT_EQ(m_policy.Calls().size(), 1u);
  EXPECT_EQ(m_policy.Calls()[0].url, "");
  EXPECT_EQ(m_policy.Calls()[0].user, L"");
  ASSERT_EQ(m_log.Logged().size(), 1u);
  EXPECT_EQ(m_log.Logged()[0].getUsername(), "");
  EXPECT_EQ(m_log.Logged()[0].getSrcServerAddress(), KxInetAddress(0xC0A80001, 0));

  // The first body stops after 14 bytes, short of the fixed part; the second goes on past the end
  // of its URL.
  for (const std::string& bad :
       {WireMessage(129, 0x0400, 3).U16(1).U16(0).Ipv4("10.1.2.3").Ipv4("10.0.0.5").U16(0).Bytes(),
        WireMessage(129, 0x0400, 3).U16(1).U16(0).Ipv4("10.1.2.3").Ipv4("10.0.0.5").U16(0).Text("http://a/").U8(0).Bytes()}) {
    bool ok = true;
    EXPECT_EQ(daltwire::Hex(Serve(bad, &ok)), "00 0C 04 00 80 04 00 01 00 00 00 03");
    EXPECT_FALSE(ok);
  }
  // Still the one call of the valid request, so neither bad body reached the agent.
  EXPECT_EQ(m_policy.Calls().size(), 1u);
}

// An answer that asks for a redo leads to a second agent call within the same request, but to a
// single reply.
TEST_F(DALTUrlLookupTest, RedoWithNewUserAsksTwiceWithCloudAppsSkipped) {
  // The trailing true, which the other scripts leave out, is what brings about the second call.
  m_policy.Script("http://redo.test/", {true, KxDisposition::CATEGORY_BLOCKED, 146, "", "", true});
  EXPECT_EQ(BodyHex(Lookup(131, "http://redo.test/").Bytes()), "00 01 04 01 00 92 00 00 00 00");
  const auto calls = m_policy.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.cloudAppId, -2);
}

// Checks which destination address is used. Type 137 serves here because it also logs, so the
// address can be compared both in the agent's call and in the log record.
TEST_F(DALTUrlLookupTest, DestinationResolutionByDnsLookup) {
  kxnettest::ScopedResolver resolver;
  resolver.Add("known.test", {"192.0.2.7"});
  struct Case {
    int mode;  // off 0, on 1, auto 2
    const char* dest;
    const char* host;
    const char* used;
  };
  const Case cases[] = {
      {2, "0.0.0.0", "known.test", "192.0.2.7"},  {2, "10.0.0.5", "known.test", "10.0.0.5"},
      {1, "10.0.0.5", "known.test", "192.0.2.7"}, {0, "0.0.0.0", "known.test", "0.0.0.0"},
      // A name without an address resolves to the any-address, which is used.
      {1, "10.0.0.5", "unknown.test", "0.0.0.0"}, {2, "0.0.0.0", "unknown.test", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.dest + " " + c.host);
    KxQRMSvrIniParameters::setDNSLookup(c.mode);
    m_policy.ClearCalls();
    // The counter runs on from row to row, so the difference is what tells whether this request
    // entered the resolving stage.
    const std::uint32_t before = m_conn.m_stateCount[7].load();
    const daltwire::Reply reply = ServeReply(Lookup(137, std::string("http://") + c.host + "/", "", 0x0401, c.dest).Bytes());
    EXPECT_EQ(reply.command, 137) << "answered";
    ASSERT_EQ(m_policy.Calls().size(), 1u);
    EXPECT_EQ(m_policy.Calls()[0].urlAddress, KxInetAddress(c.used));
    ASSERT_FALSE(m_log.Logged().empty());
    EXPECT_EQ(m_log.Logged().back().getDestAddress(), KxInetAddress(c.used));
    // An attempt counts even when the name has no address, so both unknown.test rows expect 1.
    const bool resolved = c.mode == 1 || (c.mode == 2 && std::string(c.dest) == "0.0.0.0");
    EXPECT_EQ(m_conn.m_stateCount[7].load() - before, resolved ? 1u : 0u);
  }
}

// The qualified path is logged when three things meet: type 137, the RFUSER prefix and manual
// authentication in use. Each later row takes one of them away and expects the name as sent.
TEST_F(DALTUrlLookupTest, RfUserLoggedByQualifiedPathOnlyForLookupAndLog) {
  KxManualAuthCache manual;
  kxtest::ScopedSingleton<KxManualAuthCache> manualSlot{&manual};
  struct Case {
    std::uint16_t type;
    const char* user;
    bool manualAuth;
    const char* logged;
  };
  const Case cases[] = {
      {137, "RFUSER-bob", true, "WinNT://CORP/RFUSER-bob"},
      {137, "RFUSER-bob", false, "RFUSER-bob"},
      {137, "bob", true, "bob"},
      {139, "RFUSER-bob", true, "RFUSER-bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.user);
    manual.SetUseManualAuth(c.manualAuth);
    ServeReply(Lookup(c.type, "http://a.test/", c.user).Bytes());
    // Calling back() on an empty list is undefined, so the test must stop here if nothing was
    // logged.
    ASSERT_FALSE(m_log.Logged().empty());
    const KxLogRequest logged = m_log.Logged().back();
    EXPECT_EQ(logged.getUsername(), c.logged);
    EXPECT_EQ(logged.getSourceAddress(), KxInetAddress("10.1.2.3"));
    EXPECT_EQ(logged.getTime(), 1700000000);
  }
  // Records of the rows above remain, so the check is that the count stays put, not that it is
  // zero.
  const std::size_t logged = m_log.Logged().size();
  ServeReply(Lookup(131, "http://a.test/", "bob").Bytes());
  ServeReply(Lookup(138, "http://a.test/", "bob").Bytes());
  EXPECT_EQ(m_log.Logged().size(), logged) << "131 and 138 are not logged";
}

// With the setting on, a lookup that carries a user name stores the qualified name under the
// source address; one without a name must not create an entry.
TEST_F(DALTUrlLookupTest, CacheDaltUsersFillsTheUserMap) {
  KxQRMSvrIniParameters::setCacheDALTUsers(true);
  const KxInetAddress source("10.1.2.3");
  // The map is shared by the process, so an entry left for this address would spoil the first
  // check.
  KxUserMap::Itself().Remove(source);
  KxWString name;
  ServeReply(Lookup(131, "http://a.test/").Bytes());
  EXPECT_FALSE(KxUserMap::Itself().Get(source, name, 0)) << "no user name: map unchanged";
  ServeReply(Lookup(131, "http://a.test/", "carol").Bytes());
  ASSERT_TRUE(KxUserMap::Itself().Get(source, name, 0));
  EXPECT_EQ(name, L"WinNT://CORP/carol");
  // Removed again so that later tests do not find carol at this address.
  KxUserMap::Itself().Remove(source);
}

}  // namespace
