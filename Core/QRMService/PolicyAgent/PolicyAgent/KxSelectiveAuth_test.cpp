/*
 * Runs KxSelectiveAuth against a scripted configuration service and checks both its answers and
 * the values it reports for inspection. The fixture puts two overlapping ranges in the record
 * before a test builds its S, so the read at construction finds them. A test then edits the record
 * and fires a change or a connection status, which reaches S through the callbacks it registered.
 * The lookups that follow show which list is in force, and the inspected counters show whether the
 * address cache gave the answer. The threaded test skips the service and calls Load itself.
 */
#include "KxSelectiveAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeService.h"
#include "InspectionProbe.h"
#include "KxCommException.h"
#include "KxQRMSvrIniParameters.h"
#include "KxServiceImpl.h"
#include "KxTypedData.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"

namespace {

typedef KxSelectiveAuth S;

// The user-identification configuration, scripted by the test.
class FakeUserIdConfig : public KxServiceImpl<KxUserIdentificationConfigBase> {
 public:
  void PrintSelf(std::ostream&, KxPrintSelf::PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  // A non-zero m_code leaves `config` untouched but the read is still counted, so a test can tell
  // a failed read from one that was not made.
  KxErrorCode GetSelectiveAuthConfig(SelectiveAuthConfig_wt& config) override {
    ++m_reads;
    if (m_code == 0) config = m_config;
    return m_code;
  }
  // The notification carries the whole encoded record, so m_config has to be edited before the
  // call.
  void FireChange() {
    KxTypedData data;
    data.Encode(m_config);
    Notify(L"SelectiveAuth", &data);
  }
  // Delivers the bytes as they stand, for records that Encode would not produce.
  void FireRaw(const std::vector<uint8_t>& bytes) {
    KxTypedData data;
    data.SetBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Notify(L"SelectiveAuth", &data);
  }
  // Runs the callbacks registered under "Connection" on the caller's thread. The status is set
  // before Execute because Execute takes no argument.
  void FireConnection(KxConnectionStatus status) {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    auto range = m_callbacks.equal_range(KxWString(L"Connection"));
    for (auto it = range.first; it != range.second; ++it) {
      it->second->SetStatus(status);
      it->second->Execute();
    }
  }
  // `type` is cast without a check, so a number outside the enumeration, such as 9, can be put in
  // the record.
  void Add(const char* first, const char* last, int type) {
    m_config.selectiveAuthClientList.push_back(
        {KxInetAddress(first), KxInetAddress(last), static_cast<KxSelectiveAuthType>(type)});
  }

  SelectiveAuthConfig_wt m_config;
  KxErrorCode m_code = 0;
  int m_reads = 0;
};

// "<missing>" keeps an unreported key apart from one reported with an empty value, which is what
// an empty authTypeCountMap looks like.
std::string Inspected(const std::string& key) {
  for (const auto& [k, v] : kxtest::Inspect("FilteringService.Policies.SelectiveAuth")) {
    if (k == key) return v;
  }
  return "<missing>";
}

std::string Name(S::AuthType type) {
  std::ostringstream os;
  os << type;
  return os.str();
}

class SelectiveAuthTest : public ::testing::Test {
 protected:
  SelectiveAuthTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::setSelectiveManualAuthEnabled(true);
    m_config.Add("10.0.0.0", "10.0.0.255", 1);
    m_config.Add("10.0.0.128", "10.0.0.255", 4);
  }
  ~SelectiveAuthTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  FakeUserIdConfig m_config;
  kxtest::FakeService<KxUserIdentificationConfigBase> m_service{&m_config};
  KxManualAuthCache m_manual;
  kxtest::ScopedSingleton<KxManualAuthCache> m_manualSlot{&m_manual};
};

TEST_F(SelectiveAuthTest, SwitchedOffAnswersDefault) {
  KxQRMSvrIniParameters::setSelectiveManualAuthEnabled(false);
  S auth;
  EXPECT_EQ(S::AuthType_Default, auth.Lookup(KxInetAddress("10.0.0.200")));
  // Repeats the address on purpose: with the list in use this would be a cache hit. Switched off,
  // both calls count as lookups, but neither a hit nor a type is counted.
  EXPECT_EQ(S::AuthType_Default, auth.Lookup(KxInetAddress("10.0.0.200")));
  EXPECT_EQ("false", Inspected("Enabled"));
  EXPECT_EQ("2", Inspected("numLookups"));
  EXPECT_EQ("0", Inspected("numCacheHits"));
  EXPECT_EQ("", Inspected("authTypeCountMap"));
}

TEST_F(SelectiveAuthTest, RangesCacheAndChanges) {
  S auth;
  EXPECT_EQ(S::AuthType_NeverAuthIgnoreXID, auth.Lookup(KxInetAddress("10.0.0.200"))) << "the lower start wins";
  EXPECT_EQ(S::AuthType_Default, auth.Lookup(KxInetAddress("10.0.1.1")));
  EXPECT_EQ(S::AuthType_NeverAuthIgnoreXID, auth.Lookup(KxInetAddress("10.0.0.200")));
  EXPECT_EQ("1", Inspected("numCacheHits"));
  EXPECT_EQ("Default: 1\nNeverAuthIgnoreXID: 2\n", Inspected("authTypeCountMap"));

  m_config.m_config.selectiveAuthClientList.clear();
  m_config.Add("10.0.0.0", "10.0.0.255", 2);
  // Both entries have the same first and last address, which is the key of the range map, so only
  // one of them can remain.
  m_config.Add("10.0.0.0", "10.0.0.255", 3);
  m_config.FireChange();
  EXPECT_EQ(S::AuthType_NeverAuthIfXIDFails, auth.Lookup(KxInetAddress("10.0.0.200")))
      << "a repeated range takes the later type";
  // The counters survive a change, so a hit count still at 1 means that this lookup was a miss.
  EXPECT_EQ("1", Inspected("numCacheHits")) << "a change empties the cache";

  m_config.m_config.selectiveAuthClientList.clear();
  m_config.Add("10.0.0.0", "10.0.0.255", 9);
  m_config.FireChange();
  const S::AuthType odd = auth.Lookup(KxInetAddress("10.0.0.1"));
  EXPECT_EQ(9, static_cast<int>(odd));
  EXPECT_EQ("unknown type", Name(odd));
  EXPECT_FALSE(auth.CheckManualAuth(odd, KxUser(L"")));
}

TEST_F(SelectiveAuthTest, UsersAndTypes) {
  m_manual.SetUseManualAuth(true);
  S auth;
  const KxUser rf(L"RFUSER", L"dom", L"bob");
  EXPECT_EQ(S::AuthType_Default, auth.Lookup(KxInetAddress("10.0.0.200"), rf));
  EXPECT_EQ("0", Inspected("numLookups"));
  // For an "RFUSER" user the type plays no part: the same call gives true here and false at the
  // end, once the global setting is off.
  EXPECT_TRUE(auth.CheckManualAuth(S::AuthType_NeverAuthIgnoreXID, rf)) << "the global setting";
  const KxUser identified(L"LDAP", L"dom", L"alice");
  EXPECT_FALSE(auth.CheckManualAuth(S::AuthType_AlwaysAuthIgnoreXID, identified));
  // For a user without identification the "never" type gives false, the "always" types give true,
  // and the default type follows the global setting.
  const KxUser nobody(L"");
  EXPECT_FALSE(auth.CheckManualAuth(S::AuthType_NeverAuthIfXIDFails, nobody));
  EXPECT_TRUE(auth.CheckManualAuth(S::AuthType_AlwaysAuthIfXIDFails, nobody));
  EXPECT_TRUE(auth.CheckManualAuth(S::AuthType_AlwaysAuthIgnoreXID, nobody));
  EXPECT_TRUE(auth.CheckManualAuth(S::AuthType_Default, nobody));
  m_manual.SetUseManualAuth(false);
  EXPECT_FALSE(auth.CheckManualAuth(S::AuthType_Default, nobody));
  EXPECT_FALSE(auth.CheckManualAuth(S::AuthType_NeverAuthIgnoreXID, rf));

  std::ostringstream printed;
  printed << m_config.m_config;
  EXPECT_EQ("Selective Auth Client List: 2\n[10.0.0.0-10.0.0.255] NeverAuthIgnoreXID\n"
            "[10.0.0.128-10.0.0.255] AlwaysAuthIfXIDFails\n",
            printed.str());
}

TEST_F(SelectiveAuthTest, ConfigurationServiceReadsAndBadRecords) {
  S auth;
  EXPECT_EQ(1, m_config.m_reads);
  m_config.m_config.selectiveAuthClientList.clear();
  m_config.Add("10.0.0.0", "10.0.0.255", 4);
  // The record now says 4 but the read fails, so an answer of 1 below proves that the old list was
  // kept.
  m_config.m_code = 7;
  m_config.FireConnection(KxRemoteObject::CONNECTED);
  EXPECT_EQ(2, m_config.m_reads);
  EXPECT_EQ(S::AuthType_NeverAuthIgnoreXID, auth.Lookup(KxInetAddress("10.0.0.5"))) << "a failed read keeps the list";
  m_config.FireConnection(KxRemoteObject::CONNECTION_LOST);
  EXPECT_EQ(2, m_config.m_reads);
  m_config.m_code = 0;
  m_config.FireConnection(KxRemoteObject::CONNECTED);
  EXPECT_EQ(S::AuthType_AlwaysAuthIfXIDFails, auth.Lookup(KxInetAddress("10.0.0.5")));

  // A count far beyond the bytes that follow is refused before anything is
  // allocated; the list stays.
  EXPECT_THROW(m_config.FireRaw({0xFF, 0xFF, 0xFF, 0xF0, 0, 2}), KxCommException);
  // This address has not been looked up before, so the answer comes from the ranges and not from a
  // cached entry.
  EXPECT_EQ(S::AuthType_AlwaysAuthIfXIDFails, auth.Lookup(KxInetAddress("10.0.0.6")));
}

TEST_F(SelectiveAuthTest, AddressCacheIsBounded) {
  m_config.m_config.selectiveAuthClientList.clear();
  m_config.Add("10.0.0.0", "10.255.255.255", 3);
  S auth;
  for (std::uint32_t i = 0; i <= S::kMaxCachedAddresses; ++i) {
    ASSERT_EQ(S::AuthType_NeverAuthIfXIDFails, auth.Lookup(KxInetAddress(0x0A000000u + i, 0)));
  }
  EXPECT_EQ(S::AuthType_Default, auth.Lookup(KxInetAddress(0x0B000000u, 0)));
  // The first address was dropped with the rest: its next lookup is a miss.
  EXPECT_EQ(S::AuthType_NeverAuthIfXIDFails, auth.Lookup(KxInetAddress(0x0A000000u, 0)));
  EXPECT_EQ("0", Inspected("numCacheHits"));
  EXPECT_EQ(S::AuthType_NeverAuthIfXIDFails, auth.Lookup(KxInetAddress(0x0A000000u, 0)));
  EXPECT_EQ("1", Inspected("numCacheHits"));
}

// Lookups on several threads while the list is replaced: every answer comes
// from one whole list, and no count is lost.
TEST_F(SelectiveAuthTest, LookupsRunBesideLoadsAndCountEveryCall) {
  SelectiveAuthConfig_wt never;
  never.selectiveAuthClientList.push_back({KxInetAddress("10.0.0.0"), KxInetAddress("10.0.0.255"), NEVER_AUTH_IGNORE_XID});
  SelectiveAuthConfig_wt always = never;
  always.selectiveAuthClientList[0].type = ALWAYS_AUTH_IF_XID_FAILS;
  S auth;
  auth.Load(never);
  constexpr int kThreads = 4;
  constexpr int kLookups = 4000;
  std::atomic<int> wrong{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        // The 32 addresses are shared by the threads, each starting one further on, so they meet
        // on the same cache entries while the list is exchanged.
        const S::AuthType type = auth.Lookup(KxInetAddress(0x0A000000u + static_cast<std::uint32_t>((i + t) % 32), 0));
        if (type != S::AuthType_NeverAuthIgnoreXID && type != S::AuthType_AlwaysAuthIfXIDFails) ++wrong;
      }
      --running;
    });
  }
  // Keeps loading until the last reader has finished, so the lookups have loads beside them
  // throughout; the first list loaded is `always`.
  for (int n = 0; running.load() > 0; ++n) auth.Load(n % 2 ? never : always);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, wrong.load());
  const int total = kThreads * kLookups;
  EXPECT_EQ(std::to_string(total), Inspected("numLookups"));
  // Hits have only an upper bound, because each load drops the cache at a moment the test does not
  // control.
  EXPECT_LE(std::stoi(Inspected("numCacheHits")), total);
  std::istringstream counts(Inspected("authTypeCountMap"));
  int counted = 0;
  // Each line reads "name: count". Hit or miss, a lookup adds one to one type, so the counts must
  // sum to 4 * 4000 = 16000.
  for (std::string line; std::getline(counts, line);) counted += std::stoi(line.substr(line.find(": ") + 2));
  EXPECT_EQ(total, counted);
}

}  // namespace
