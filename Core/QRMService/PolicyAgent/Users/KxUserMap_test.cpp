/*
 * Checks a map from client address to user name with an expiry: when an entry counts as expired,
 * what a failed lookup leaves in the caller's variables, which writes replace a stored record, and
 * what tracing and inspection show of it. A fake clock supplies the time, so the tests move it
 * around the fixed instant T instead of waiting. The plain map and the override map go through the
 * same expiry steps and differ in whether an expired entry stays stored.
 */
#include "KxUserMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "InspectionProbe.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTrace.h"
#include "KxTraceFactory.h"
#include "ResetPlatform.h"

namespace {

// Both singletons outlive a test, so they are reset along with the platform; otherwise the state
// of one test could show up in the next.
kxtest::AfterResetHook s_reset("KxUserMap", [] {
  KxUserMap::Itself().ResetForTests();
  KxOverrideUserMap::Itself().ResetForTests();
});

class RecordingTrace : public KxTrace {
 public:
  bool isTraceEnabled() const override { return true; }
  KxLineStatus dataTraceStr(const std::string& text, int) override {
    lines.push_back(text);
    return KxLineStatus();
  }
  std::vector<std::string> lines;
};

// Reference instant for the expiries; the clock starts 1000 seconds before it.
const time_t T = 1781000000;

class UserMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    m_clock.Set(T - 1000);
  }
  // The 600-second manual timeout set by one test must not carry over to the next.
  void TearDown() override { KxQRMSvrIniParameters::restoreDefaults(); }
  static KxUserMap::userAuth_t Record(const wchar_t* name, time_t timeout) {
    KxUserMap::userAuth_t r;
    r.name = name;
    r.duration = 60;
    r.timeout = timeout;
    return r;
  }
  kxtest::FakeClock m_clock{T - 1000};
  KxInetAddress m_ip{"10.0.0.1", 1000};
};

TEST_F(UserMapTest, ExpiryWithExtraTimeAndWhatAMissLeaves) {
  KxUserMap users("FilteringService.TestUserMap", "Test User Map");
  KxOverrideUserMap overrides("FilteringService.TestOverrideUserMap", "Test Override User Map");
  for (KxUserMap* map : {static_cast<KxUserMap*>(&users), static_cast<KxUserMap*>(&overrides)}) {
    map->SetUserAuth(m_ip, Record(L"jane", T));
    KxWString s = L"before";
    // An entry is valid while now is below expiry plus extra time: with 120 extra seconds, T + 119
    // is the last second that still finds it.
    struct {
      time_t now;
      unsigned extra;
      bool found;
    } cases[] = {{T - 1, 0, true}, {T, 120, true}, {T + 119, 120, true}};
    for (const auto& c : cases) {
      m_clock.Set(c.now);
      EXPECT_EQ(c.found, map->Get(m_ip, s, c.extra)) << c.now - T;
      EXPECT_EQ(L"jane", s);
    }
    // The clock still stands at T + 119, so without extra time the entry is now 119 seconds past
    // its expiry.
    KxUserMap::userAuth_t out = Record(L"untouched", 1);
    EXPECT_FALSE(map->GetUserAuth(m_ip, out));
    EXPECT_EQ(L"untouched", out.name);
    EXPECT_EQ(KxWString(), (*map)[m_ip]) << "operator[] allows no extra time";
    s = L"kept";
    // The entry must still be stored at this point, since a miss would empty the name. In the
    // override map it is this Get that then drops it.
    EXPECT_FALSE(map->Get(m_ip, s, 0));
    EXPECT_EQ(L"kept", s) << "an expired entry leaves the name as passed";
    EXPECT_FALSE(map->Get(KxInetAddress("10.9.9.9"), s, 0));
    EXPECT_EQ(KxWString(), s) << "a miss empties it";
    m_clock.Set(T - 1000);
  }
  // After expired lookups only the override map has dropped the entry.
  KxUserMap::userAuth_t out;
  // Back before the expiry, the result depends only on whether the entry is still stored.
  m_clock.Set(T - 1);
  EXPECT_TRUE(users.GetUserAuth(m_ip, out));
  EXPECT_FALSE(overrides.GetUserAuth(m_ip, out));
}

TEST_F(UserMapTest, StoresByAddressWithoutPortAndSetUserAuthRules) {
  KxQRMSvrIniParameters::setManualAuthTimeout(600);
  KxUserMap users("FilteringService.TestUserMap", "Test User Map");
  // Set works out the expiry from the clock and the manual timeout: T - 1000 + 600 = T - 400.
  users.Set(m_ip, L"jane");
  KxUserMap::userAuth_t out;
  // The record was stored with port 1000 and is found with port 2000; the IPv4-mapped IPv6 form
  // below reaches it too.
  ASSERT_TRUE(users.GetUserAuth(KxInetAddress("10.0.0.1", 2000), out));
  EXPECT_EQ(600u, out.duration);
  EXPECT_EQ(T - 1000 + 600, out.timeout);
  EXPECT_TRUE(users.GetUserAuth(KxInetAddress("::ffff:10.0.0.1"), out));

  // T - 400 is exactly the expiry Set stored above, so this record changes nothing, while the one
  // expiring at T replaces it.
  users.SetUserAuth(m_ip, Record(L"same", T - 400));
  users.GetUserAuth(m_ip, out);
  EXPECT_EQ(L"jane", out.name) << "same expiry keeps the stored name";
  users.SetUserAuth(m_ip, Record(L"later", T));
  users.GetUserAuth(m_ip, out);
  EXPECT_EQ(L"later", out.name);
  const KxInetAddress fresh("10.0.0.2");
  // Get fails for an expired and for a missing entry alike, so Remove is what proves that the
  // record was stored.
  users.SetUserAuth(fresh, Record(L"expired", T - 2000));
  KxWString s;
  EXPECT_FALSE(users.Get(fresh, s, 0));
  EXPECT_TRUE(users.Remove(fresh)) << "the expired record was stored";

  KxOverrideUserMap overrides("FilteringService.TestOverrideUserMap", "Test Override User Map");
  // The expiry equals the current time, which already counts as expired.
  overrides.Set(m_ip, L"boss", 0, T - 1000);
  EXPECT_FALSE(overrides.Get(m_ip, s, 0));
  EXPECT_FALSE(overrides.Remove(m_ip)) << "the expired Get deleted it";
}

TEST_F(UserMapTest, ListingTraceAndRegistrations) {
  RecordingTrace trace;
  // The map takes its trace while it is constructed, so the recording trace is installed just for
  // that. It is declared before the map in order to outlive it.
  KxTraceFactory::SetTraceForTests(&trace);
  auto map = std::make_unique<KxUserMap>("FilteringService.TestUserMap", "Test User Map");
  KxTraceFactory::SetTraceForTests(nullptr);
  KxWString s;
  map->Get(m_ip, s, 0);
  map->SetUserAuth(m_ip, Record(L"jane", T));
  map->SetUserAuth(KxInetAddress("10.0.0.2"), Record(L"joe", T));
  map->Set(KxInetAddress("10.0.0.3"), L"ann");
  // Four calls leave two lines: the failed Get and the Set. SetUserAuth writes none.
  ASSERT_EQ(2u, trace.lines.size());
  EXPECT_NE(std::string::npos, trace.lines[0].find(">: ip 10.0.0.1:1000\tnot found  :"));
  EXPECT_NE(std::string::npos, trace.lines[1].find(">: added user ann for 10.0.0.3  :"));
  EXPECT_EQ('\n', trace.lines[1].back());

  kstr::diag::KxInspector::Values values = kxtest::Inspect("FilteringService.TestUserMap");
  ASSERT_EQ(3u, values.size());
  EXPECT_EQ("currentTime", values[0].first);
  EXPECT_EQ("mapSize", values[1].first);
  EXPECT_EQ("3", values[1].second);
  EXPECT_EQ("UserMap", values[2].first);
  const std::string& list = values[2].second;
  std::size_t expires = 0;
  for (std::size_t at = list.find("    expires: "); at != std::string::npos; at = list.find("    expires: ", at + 1)) {
    ++expires;
  }
  EXPECT_EQ(3u, expires);
  // The listing shows the address with its port, although lookups ignore the port.
  EXPECT_NE(std::string::npos, list.find("    username: jane    ip: 10.0.0.1:1000\r\n"));
  EXPECT_EQ("\r\n\r\n", list.substr(list.size() - 4));

  map.reset();
  EXPECT_TRUE(kxtest::Inspect("FilteringService.TestUserMap").empty()) << "no entry left to a destroyed map";
  EXPECT_EQ(3u, kxtest::Inspect("FilteringService.OverrideUserMap").size()) << "registered again after the reset";
}

}  // namespace
