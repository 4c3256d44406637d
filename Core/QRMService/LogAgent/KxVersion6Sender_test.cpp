/*
 * Checks both record writers by parsing what they produce with a separate wire reader. Send6 and
 * Send8 write a request into a string, and the tests compare parsed fields, extended-record types
 * and raw bytes. The fixture scripts one user and installs a log agent with a user path cache,
 * which the login-name record depends on. Beyond the field layout, the tests cover size limits, a
 * throwing user service, a connection read byte by byte, and two threads writing the same
 * requests.
 */
#include "KxVersion6Sender.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "FakeService.h"
#include "IWebFiltering.h"
#include "KxBStream.h"
#include "KxConnectedBroker.h"
#include "KxDynamicLogRequest.h"
#include "KxExtendedThreatInfoLog.h"
#include "KxLogAgent.h"
#include "KxLogRecordSizeException.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxSandBoxLogRequest.h"
#include "KxStringDevice.h"
#include "KxUserPathCache.h"
#include "KxVersion8Sender.h"
#include "LogWire.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScriptedUserService.h"

namespace {

// Each call uses a new sender, so what carries over between calls lives in the request, the static
// lock or the thread's body builder. The flush must come before the string is returned, or
// buffered bytes would be missing.
std::string Send6(KxLogRequest& request) {
  std::string bytes;
  KxStringDevice device(bytes);
  KxBStream stream(device);
  KxVersion6Sender().send(&stream, request);
  stream.Flush();
  return bytes;
}

std::string Send8(KxSandBoxLogRequest& request) {
  std::string bytes;
  KxStringDevice device(bytes);
  KxBStream stream(device);
  KxVersion8Sender().send(&stream, request);
  stream.Flush();
  return bytes;
}

// Keeps the order in which the records were written, so one comparison checks types, order and
// duplicates.
std::vector<unsigned> Types(const logwire::Record6& record) {
  std::vector<unsigned> types;
  for (const auto& f : record.extended) types.push_back(f.type);
  return types;
}

class RecordWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    m_users.Add(L"LDAP://srv/cn=Jane Doe", L"Jane Doe", L"jdoe");
    // A new cache for each test, so a login name found in one test cannot answer in another.
    m_agent.SetUserPathCache(std::make_shared<KxUserPathCache>(10, 3600));
  }
  // The use-login-ID setting outlives a test, so it is put back for the next one.
  void TearDown() override { KxQRMSvrIniParameters::restoreDefaults(); }

  kxtest::ScriptedUserService m_users;
  kxtest::FakeService<KxUserServiceBase> m_service{&m_users};
  KxLogAgent m_agent;
  // Declared after the agent it points to, so it is destroyed first, while the agent still exists.
  kxtest::ScopedSingleton<KxLogAgent> m_agentSlot{&m_agent};
};

TEST_F(RecordWriterTest, OrdinaryRequest) {
  KxLogRequest request;
  request.setDuration(2);
  // The largest 32-bit count: a sign extension on the way to the 64-bit field would show in its
  // upper half.
  request.setBytesSent(0xFFFFFFFFu);
  request.setSourceAddress(KxInetAddress("10.0.0.1"));
  // Needs 33 bits, one more than the field has, so the leading 1 is expected to be lost.
  request.setTime(0x1'2345'6789LL);
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(1025));
  request.SetApplType(std::string("app"));
  request.setResponseCode(9);
  const std::string bytes = Send6(request);
  ASSERT_GE(bytes.size(), 6u);
  // Bytes 4 and 5 are the log sources and the extended-record count, both zero here.
  EXPECT_EQ(std::string(2, '\0'), bytes.substr(4, 2));
  EXPECT_EQ("\r\n", bytes.substr(bytes.size() - 2));
  const logwire::Record6 r = logwire::ParseRecord6(bytes);  // checks the length field too
  EXPECT_EQ(bytes.size(), r.length);
  EXPECT_EQ(2000u, r.durationMs);
  EXPECT_EQ(0xFFFFFFFFull, r.bytesSent) << "32-bit count, upper half zero";
  EXPECT_EQ("10.0.0.1", r.source.ToString());
  EXPECT_EQ("0.0.0.0", r.destination.ToString());
  EXPECT_EQ(0x23456789u, r.time);
  EXPECT_EQ(1025u, r.disposition);
  // An ordinary record carries the application type in the file-name position.
  EXPECT_EQ("app", r.fileName);
  EXPECT_TRUE(r.extended.empty());

  request.setDuration(-1);
  EXPECT_EQ(0xFFFFFC18u, logwire::ParseRecord6(Send6(request)).durationMs) << "low 32 bits of -1000";
}

TEST_F(RecordWriterTest, DynamicRequestGainsItsRecordsOnce) {
  KxDynamicLogRequest request;
  request.setKeyword("bad");
  request.m_refererUrl = "http://ref/";
  request.m_cloudAppData = KxExtendedCloudApplicationLog(5, "App", 1, 2, "Type");
  request.m_logSources = 0x41;
  request.m_method = "GET";
  request.m_bytesSent64 = 1ull << 40;
  request.m_durationMilliSeconds = 1234;
  request.m_TFTCode = -2;
  // The second pass writes a request that already carries the three records. Types and count stay
  // the same only if each builder replaces the record of its own type.
  for (int pass = 0; pass < 2; ++pass) {
    const logwire::Record6 r = logwire::ParseRecord6(Send6(request));
    EXPECT_EQ(3, r.extendedCount);
    // 1 is the block record, 6 the referrer URL and 8 the cloud application. The login name, 7, is
    // absent because the request names no user.
    EXPECT_EQ((std::vector<unsigned>{1, 6, 8}), Types(r));
    EXPECT_EQ("bad", std::get<logwire::BlockData>(r.extended[0].decoded).keyword);
    EXPECT_EQ("http://ref/", std::get<logwire::RefererData>(r.extended[1].decoded).url);
    EXPECT_EQ(5, std::get<logwire::CloudAppData>(r.extended[2].decoded).appId);
    EXPECT_EQ(0x41, r.logSources);
    EXPECT_EQ("GET", r.method);
    EXPECT_EQ(1ull << 40, r.bytesSent);
    EXPECT_EQ(1234u, r.durationMs);
    // -2 as an unsigned 16-bit value: 65536 - 2 = 65534, or 0xFFFE.
    EXPECT_EQ(0xFFFEu, r.tftCode);
    EXPECT_EQ(1u, r.networkDirection);
    EXPECT_EQ(3u, request.GetNumExtendedRecords()) << "pass " << pass;
  }

  // Both ids mean "no application": the writer looks at the sign, not at one special value.
  for (int id : {-1, -2}) {
    KxDynamicLogRequest unchecked;
    unchecked.m_cloudAppData.m_appId = id;
    EXPECT_TRUE(logwire::ParseRecord6(Send6(unchecked)).extended.empty()) << id;
  }
}

TEST_F(RecordWriterTest, LoginNameRecordFollowsUseLoginID) {
  KxDynamicLogRequest request;
  request.setUsername("LDAP://srv/cn=Jane Doe");
  KxQRMSvrIniParameters::setUseLoginID(true);
  logwire::Record6 r = logwire::ParseRecord6(Send6(request));
  // Type 7 stands alone, as no keyword, referrer URL or application was set.
  ASSERT_EQ((std::vector<unsigned>{7}), Types(r));
  EXPECT_EQ("jdoe", std::get<logwire::LoginNameData>(r.extended[0].decoded).loginName);
  // The user-name field keeps the whole path; the login name is sent in addition, not in its
  // place.
  EXPECT_EQ("LDAP://srv/cn=Jane Doe", r.userName);

  // A failed lookup still gives the record, with an empty name.
  request.setUsername("LDAP://srv/cn=Unknown");
  // The same request is written again, so the new record must replace the one that holds "jdoe".
  r = logwire::ParseRecord6(Send6(request));
  ASSERT_EQ((std::vector<unsigned>{7}), Types(r));
  EXPECT_EQ("", std::get<logwire::LoginNameData>(r.extended[0].decoded).loginName);

  // With no user name at all there is no record, unlike a failed lookup, which gives an empty one.
  KxDynamicLogRequest noUser;
  EXPECT_TRUE(logwire::ParseRecord6(Send6(noUser)).extended.empty());
  KxQRMSvrIniParameters::setUseLoginID(false);
  // A new request is needed, since the login-name record added above stays on the first one and
  // would be written even with the setting off.
  KxDynamicLogRequest off;
  off.setUsername("LDAP://srv/cn=Jane Doe");
  EXPECT_TRUE(logwire::ParseRecord6(Send6(off)).extended.empty());
}

TEST_F(RecordWriterTest, PolicyNamesTakeTheRoleName) {
  kxtest::BrokerFixture fx;
  fx.Root().SubRole("Ops");
  kxtest::ConnectedBroker broker(fx);
  // The role's id is assigned by the broker, so it is searched for by name. 0 stands for "not
  // found" and stops the test below, as the cases need a role that exists.
  unsigned ops = 0;
  {
    auto view = fx.NewWorkspace()->CreateView(kstr::PolicyBroker::IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<kstr::PolicyBroker::MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == "Ops") ops = it.Current()->GetID().Object();
    }
  }
  ASSERT_NE(0u, ops);
  KxRoleAgent roles;
  kxtest::ScopedSingleton<KxRoleAgent> roleSlot(&roles);

  // The cases cover items with stars, an unknown role, which leaves the stars bare, a name without
  // stars, an empty list and a trailing comma. The last survives because only the comma added by
  // the rewrite is removed: "a**P1," is read as "a**P1,,", becomes "Ops**P1,," and ends as
  // "Ops**P1,".
  const struct {
    const char* names;
    unsigned role;
    const char* written;
  } cases[] = {
      {"a**P1,b**P2", ops, "Ops**P1,Ops**P2"},
      {"x**Sales", 999999, "**Sales"},
      {"Default", ops, "Default"},
      {"", ops, ""},
      {"a**P1,", ops, "Ops**P1,"},
  };
  for (const auto& c : cases) {
    KxDynamicLogRequest request;
    request.m_policyName = c.names;
    request.SetRole(c.role);
    const logwire::Record6 r = logwire::ParseRecord6(Send6(request));
    EXPECT_EQ(c.written, r.policyNames) << c.names;
    EXPECT_EQ(c.role, r.role);
  }
}

TEST_F(RecordWriterTest, SandboxRequests) {
  KxSandBoxLogRequest request;
  request.setQueryThreatTime(77);
  request.setSessionID("s1");
  request.setSourceAddress(KxInetAddress("10.0.0.9"));
  // An IPv6 proxy beside an IPv4 source checks that both address forms read back from one record.
  request.setProxyAddress(KxInetAddress("::1", 0, false));
  // 2^33 does not fit in 32 bits; a size narrowed to that width would read back as 0.
  request.setFileSize(1ull << 33);
  request.setClusterId("c");
  // The URL has no field in this record, so its text is searched for in the raw bytes below.
  request.setUrl("not written");
  // Just the value 1 announces threat information. With 0 or 2 the flag is sent as set and nothing
  // follows it but the line end.
  for (std::uint8_t flag : {0, 2}) {
    request.setExtendFlag(flag);
    const std::string bytes = Send8(request);
    const logwire::Record8 r = logwire::ParseRecord8(bytes);  // ends right after field 19
    EXPECT_FALSE(r.threat.has_value());
    EXPECT_EQ(flag, r.extendFlag);
    EXPECT_EQ(77u, r.threatTime);
    EXPECT_EQ("10.0.0.9", r.source.ToString());
    EXPECT_EQ("::1", r.proxy.ToString());
    EXPECT_EQ(1ull << 33, r.fileSize);
    EXPECT_EQ(std::string::npos, bytes.find("not written"));
  }
  auto threat = boost::make_shared<KxExtendedThreatInfoLog>();
  threat->m_severity = 3;
  threat->m_reportURL = "http://report/";
  // The loop left the flag at 2 and no line here changes it directly, so the threat information
  // below appears only if attaching the record sets the flag to 1.
  request.SetExtendedThreatInfoLog(threat);
  const logwire::Record8 r = logwire::ParseRecord8(Send8(request));
  ASSERT_TRUE(r.threat.has_value());
  EXPECT_EQ(3, r.threat->severity);
  EXPECT_EQ("http://report/", r.threat->reportUrl);

  // Each writer writes nothing for the other kind.
  KxLogRequest plain;
  std::string bytes;
  KxStringDevice device(bytes);
  KxBStream stream(device);
  KxVersion6Sender().send(&stream, request);
  KxVersion8Sender().send(&stream, plain);
  stream.Flush();
  EXPECT_EQ("", bytes);
}

TEST_F(RecordWriterTest, LengthsNeverWrap) {
  KxLogRequest empty;
  // The size with an empty URL. Each URL byte adds one to it, so a URL of 65535 - fixed bytes
  // gives exactly the largest record.
  const std::size_t fixed = Send6(empty).size();

  // The largest record goes out whole; one byte more is refused before
  // anything reaches the stream.
  KxLogRequest largest;
  largest.setUrl(std::string(65535 - fixed, 'u'));
  const std::string whole = Send6(largest);
  EXPECT_EQ(65535u, whole.size());
  EXPECT_EQ(65535u, logwire::ParseRecord6(whole).length);

  struct Case {
    const char* name;
    std::string url;
    std::size_t refusedSize;
  };
  // Puts a two-byte character across the 65,535-byte limit of a string: 65,534 times "a", then C3
  // A9, then 4,464 times "b", 70,000 bytes in all. Cutting inside the character would leave a
  // broken one, so 65,534 bytes remain, and the refused size is fixed + 65534.
  std::string straddling(65534, 'a');
  straddling += "\xC3\xA9" + std::string(70000 - 65536, 'b');
  const Case cases[] = {
      {"one byte past the limit", std::string(65536 - fixed, 'u'), 65536},
      {"70,000-byte URL: cut before the split character, then refused", straddling, fixed + 65534},
  };
  for (const Case& c : cases) {
    KxLogRequest request;
    request.setUrl(c.url);
    std::string bytes;
    KxStringDevice device(bytes);
    KxBStream stream(device);
    try {
      KxVersion6Sender().send(&stream, request);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const KxLogRecordSizeException& e) {
      // The exception carries the size of the whole record, header included.
      EXPECT_EQ(c.refusedSize, e.GetSize()) << c.name;
    }
    // Flushed after the refusal too, so that bytes waiting in the stream's buffer would show up in
    // the string.
    stream.Flush();
    EXPECT_TRUE(bytes.empty()) << c.name;
  }

  // 300 extended records: the count is 255 and exactly 255 frames follow.
  KxDynamicLogRequest many;
  std::string frames;
  // Each frame has type 2, length 5, which includes its own four header bytes, and one data byte
  // with the low 8 bits of the index. The explicit 4 is needed because the literal contains zero
  // bytes.
  for (int i = 0; i < 300; ++i) frames += std::string("\x00\x02\x00\x05", 4) + static_cast<char>(i);
  KxStringDevice device(frames);
  KxBStream stream(device);
  many.ReadExtendedLogRecordsNoDecode(300, stream);
  const logwire::Record6 r = logwire::ParseRecord6(Send6(many));
  EXPECT_EQ(255, r.extendedCount);
  ASSERT_EQ(255u, r.extended.size());
  // Frames 0 to 254 were written, so the first 255 are kept in their order and the last data byte
  // is 254.
  EXPECT_EQ(std::string(1, static_cast<char>(254)), r.extended.back().data);
}

TEST_F(RecordWriterTest, AFailingUserServiceReleasesTheLock) {
  KxQRMSvrIniParameters::setUseLoginID(true);
  m_users.SetThrow(true);
  KxDynamicLogRequest request;
  request.setUsername("LDAP://srv/cn=Jane Doe");
  std::string bytes;
  {
    // The inner scope destroys the stream before the string is checked, so anything written on
    // destruction would count as well.
    KxStringDevice device(bytes);
    KxBStream stream(device);
    EXPECT_THROW(KxVersion6Sender().send(&stream, request), std::runtime_error);
  }
  EXPECT_TRUE(bytes.empty()) << "the record is not sent";

  m_users.SetThrow(false);
  // The thread is detached and shares ownership of what it uses. If the lock were still held, the
  // test would fail after 60 seconds instead of waiting forever in a join, and the stuck thread
  // would not be left with dangling references.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  auto other = std::make_shared<KxDynamicLogRequest>(request);
  std::thread([done, other] { done->set_value(Send6(*other)); }).detach();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60))) << "the lock was kept";
  EXPECT_EQ((std::vector<unsigned>{7}), Types(logwire::ParseRecord6(result.get())));
}

// What a connection carries, fed a byte at a time, as the log server reads it.
TEST_F(RecordWriterTest, ConnectionStreamReadsBackItemByItem) {
  KxDynamicLogRequest dynamic;
  dynamic.setKeyword("k");
  KxSandBoxLogRequest sandbox;
  sandbox.setSessionID("s");
  const std::string record6 = Send6(dynamic), record8 = Send8(sandbox);
  // Nothing separates the two records on the connection; a reader finds the start of the second
  // from the length field of the first.
  const std::string connection = "KX LOGDATA\r\n8\r\n" + record6 + record8;
  logwire::StreamReader reader;
  std::vector<logwire::StreamReader::Item> items;
  for (char c : connection) {
    // Feeding single bytes makes the reader stop at every possible point, so it must hold back an
    // item until its last byte has come.
    reader.Feed(std::string(1, c));
    for (logwire::StreamReader::Item item; reader.Next(item);) items.push_back(item);
  }
  ASSERT_EQ(4u, items.size());
  EXPECT_EQ(logwire::StreamReader::Item::kGreeting, items[0].kind);
  EXPECT_EQ(8, items[1].version);
  EXPECT_EQ(record6, items[2].raw);
  EXPECT_EQ("k", std::get<logwire::BlockData>(items[2].record6.extended.at(0).decoded).keyword);
  EXPECT_EQ("s", items[3].record8.sessionId);
  EXPECT_EQ(0u, reader.Pending());

  // What the server could not read: a wrong greeting; a version-8 record
  // after "6"; a count byte that does not match the frames.
  std::string wrongCount = record6;
  // Byte 5 is the extended-record count. The record holds one frame but now claims two, while its
  // length is unchanged.
  wrongCount[5] = 2;
  for (const std::string& bad : {std::string("KX LOGDATA\n6\r\n"), "KX LOGDATA\r\n6\r\n" + record8,
                                 "KX LOGDATA\r\n6\r\n" + wrongCount}) {
    logwire::StreamReader r;
    r.Feed(bad);
    logwire::StreamReader::Item item;
    EXPECT_THROW(while (r.Next(item)) {}, logwire::ParseError) << bad;
  }
}

// Both logger threads write the same requests, as the log agent hands them
// out: the records the writers add are replaced, never duplicated, and every
// record reads back whole.
TEST_F(RecordWriterTest, TwoWritersShareTheRequests) {
  KxQRMSvrIniParameters::setUseLoginID(true);
  std::vector<std::shared_ptr<KxDynamicLogRequest>> requests;
  // Each request has a keyword, a user and an id of 0 or more, so each must come out with types 1,
  // 7 and 8. Odd ones name the scripted user; even ones name an unknown user, which still gives a
  // record.
  for (int i = 0; i < 20; ++i) {
    auto r = std::make_shared<KxDynamicLogRequest>();
    r->setKeyword("k" + std::to_string(i));
    r->setUsername(i % 2 ? "LDAP://srv/cn=Jane Doe" : "LDAP://srv/cn=Other" + std::to_string(i));
    r->m_cloudAppData.m_appId = i;
    requests.push_back(r);
  }
  // Three passes over 20 requests in each of two threads give 120 records, with both threads
  // adding to requests that the other may be writing.
  auto write = [&requests](std::vector<std::string>& out) {
    for (int pass = 0; pass < 3; ++pass) {
      for (auto& r : requests) out.push_back(Send6(*r));
    }
  };
  // Each thread fills its own list, read only after both have been joined, so the requests are
  // what the threads compete for.
  std::vector<std::string> first, second;
  std::thread a(write, std::ref(first)), b(write, std::ref(second));
  a.join();
  b.join();
  for (const auto* written : {&first, &second}) {
    for (const std::string& bytes : *written) {
      EXPECT_EQ((std::vector<unsigned>{1, 7, 8}), Types(logwire::ParseRecord6(bytes)));
    }
  }
  for (const auto& r : requests) EXPECT_EQ(3u, r->GetNumExtendedRecords());
}

}  // namespace
