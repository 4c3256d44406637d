/*
 * Checks the query rewriter on small hand-made tables, then its switch against a broker fixture.
 * The rewriting tests load tables with SetConfig and compare the escaped URL, or the word
 * NOT_CHANGED, with the expected text. The updater test commits a setting, flushes the broker and
 * reads the switch, in that order, since the change reaches the updater through the broker agent.
 */
#include "KxSafeSearch.h"

#include <gtest/gtest.h>

#include <string>

#include "BrokerFixture.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxConnectedBroker.h"
#include "KxQRMSvrIniParameters.h"
#include "ResetPlatform.h"
#include "TempCwd.h"
#include "Utilities.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

const char* const kEnabled = "QRMServer/Global/Policy/SafeSearch/Enabled";

// One engine (index 1) on host "search.test" enforcing safe=active.
void OneEngine(KxSafeSearch& s) {
  // The index 1 joins the two tables: the host leads to it, and it leads to the parameter.
  KxSafeSearch::DomainMap_t domains{{"search.test", 1}};
  KxSafeSearch::KeyMap_t keys{{1, {"safe", "active"}}};
  s.SetConfig(KxSafeSearch::IpMap_t(), domains, keys);
}

// The rewritten escaped text, or "NOT_CHANGED".
std::string Rewrite(const KxSafeSearch& s, const std::string& text) {
  KxUrl url(text);
  return s.UpdateUrl(url) == KxSafeSearch::CHANGED ? url.getEscapedUrl() : "NOT_CHANGED";
}

TEST(KxSafeSearchTest, RewritesTheQuery) {
  KxSafeSearch s;
  EXPECT_TRUE(s.IsActive());
  OneEngine(s);
  struct Case {
    const char* query;
    const char* rewritten;
  };
  // The rows cover a missing parameter, a wrong value, a right one, repeats, an empty query, an
  // anchor, an escaped name, a name without a value, a second '=' and an empty piece.
  const Case cases[] = {
      {"q=cats", "q=cats&safe=active"},
      {"q=cats&safe=off", "q=cats&safe=active"},
      {"q=cats&safe=active", nullptr},
      {"safe=off&q=x&safe=off", "safe=active&q=x&safe=active"},
      {"", "safe=active"},
      {"q=cats#top", "q=cats&safe=active#top"},
      {"s%61fe=off", "safe=active"},
      {"safe", "safe=active"},
      {"safe=active=1", nullptr},
      {"q=a&&b", "q=a&&b&safe=active"},
  };
  for (const Case& c : cases) {
    const std::string url = std::string("http://search.test/s?") + c.query;
    EXPECT_EQ(c.rewritten ? std::string("http://search.test/s?") + c.rewritten : "NOT_CHANGED", Rewrite(s, url))
        << c.query;
  }
  EXPECT_EQ("http://search.test/s#a?q=x&safe=active", Rewrite(s, "http://search.test/s#a?q=x"))
      << "with '#' before '?' the rest is the query and no anchor follows";
}

TEST(KxSafeSearchTest, TablesAndSwitch) {
  KxSafeSearch s;
  KxSafeSearch::DomainMap_t domains{{"two.test", 1}, {"10.1.2.3", 3}};
  KxSafeSearch::IpMap_t ips{{KxInetAddress(0x0A010203u, 0), 4}, {KxInetAddress(0x0A010204u, 0), 4}};
  KxSafeSearch::KeyMap_t keys{{1, {"a", "1"}}, {3, {"d", "x"}}, {4, {"ip", "y"}}};
  s.SetConfig(ips, domains, keys);
  EXPECT_EQ("http://two.test/?q=x&a=1", Rewrite(s, "http://two.test/?q=x"));
  EXPECT_EQ("http://10.1.2.3/?q=x&d=x", Rewrite(s, "http://10.1.2.3/?q=x")) << "the domain table wins";
  KxUrl byAddress("http://engine.test/?q=x");
  byAddress.setIpAddress(KxInetAddress(0x0A010204u, 0));
  EXPECT_EQ(KxSafeSearch::CHANGED, s.UpdateUrl(byAddress));
  EXPECT_EQ("http://engine.test/?q=x&ip=y", byAddress.getEscapedUrl());
  EXPECT_EQ("NOT_CHANGED", Rewrite(s, "http://two.test/")) << "no '?'";
  EXPECT_EQ("NOT_CHANGED", Rewrite(s, "http://other.test/?q=x"));
  s.SetActive(false);
  EXPECT_EQ("NOT_CHANGED", Rewrite(s, "http://two.test/?q=x"));

  // Two engines of one host: both parameters, in collection order.
  KxSafeSearch both;
  both.SetConfig(KxSafeSearch::IpMap_t(), KxSafeSearch::DomainMap_t{{"h.test", 1}, {"h.test", 2}},
                 KxSafeSearch::KeyMap_t{{1, {"a", "1"}}, {2, {"b", "2"}}});
  // An unordered multimap promises no particular order between the two indices of one host. The
  // expected text is therefore built from the pairs as they were collected, not written out.
  KxSafeSearch::KeyValuePairs_t pairs;
  ASSERT_TRUE(both.GetKeyValuePairs(KxUrl("http://h.test/?q=x"), pairs));
  ASSERT_EQ(2u, pairs.size());
  const std::string expected = "http://h.test/?q=x&" + pairs[0].key + "=" + pairs[0].value + "&" + pairs[1].key +
                               "=" + pairs[1].value;
  EXPECT_EQ(expected, Rewrite(both, "http://h.test/?q=x"));
}

TEST(KxSafeSearchTest, NullValuesComeFromTheServiceConfiguration) {
  kxtest::TempCwd cwd;
  SetInstallPath(cwd.path());
  // Restores the defaults from a destructor, so that they come back even when the ASSERT below
  // leaves the test early. Otherwise the custom value would remain for later tests.
  struct Defaults {
    ~Defaults() { KxQRMSvrIniParameters::restoreDefaults(); }
  } defaults;
  KxSafeSearch s;
  s.SetConfig(KxSafeSearch::IpMap_t(), KxSafeSearch::DomainMap_t{{"video.test", 14}},
              KxSafeSearch::KeyMap_t{{14, {"edu", "NULL"}}});
  // With the defaults in force index 14 has no custom value, so its parameter is dropped and the
  // URL stays as it is, although its host is listed.
  KxQRMSvrIniParameters::restoreDefaults();
  EXPECT_EQ("NOT_CHANGED", Rewrite(s, "http://video.test/?v=1"));
  kxtest::WriteFile("qrmserver.ini", "[SafeSearchCustomValues]\nYouTubeEDUFilter=school\n");
  KxQRMSvrIniParameters params("qrmserver.ini");
  ASSERT_TRUE(params.readIniFile());
  // The same tables now give a rewrite: the value is looked up at each call, so no new SetConfig
  // is needed after the file is read.
  EXPECT_EQ("http://video.test/?v=1&edu=school", Rewrite(s, "http://video.test/?v=1"));
}

class SafeSearchUpdaterTest : public ::testing::Test {
 protected:
  SafeSearchUpdaterTest() { kxtest::ResetPlatform(); }
  // Changes the setting in place if it exists and adds it otherwise. That avoids a second entry of
  // the same name, which the loader would not see because it stops at the first match.
  void SetEnabled(const kstr::Any& value) {
    m_fx.Commit([&](IView& v) {
      refcnt_ptr<ISettings> settings = v.GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings();
      for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == kEnabled) return it.Current()->SetValue(value);
      }
      settings->AddSetting(kEnabled, value);
    });
  }
  kxtest::BrokerFixture m_fx;
};

TEST_F(SafeSearchUpdaterTest, FollowsTheBrokerSetting) {
  m_fx.SeedMinimalModel();
  // Built before the updater, so that the updater can register at construction, and destroyed
  // after it, so that it can deregister.
  kxtest::ConnectedBroker broker(m_fx);
  KxSafeSearch s;
  KxSafeSearchUpdater updater(s);
  EXPECT_TRUE(s.IsActive()) << "without the setting the switch stays";
  SetEnabled(kstr::Any::FromBool(false));
  broker.Flush();
  EXPECT_FALSE(s.IsActive());
  // The switch is off at this point, so a number 1 wrongly taken for true would show as a change.
  SetEnabled(kstr::Any::FromUnit(1));
  broker.Flush();
  EXPECT_FALSE(s.IsActive()) << "a value of another kind leaves the switch";
  std::string count;
  // Exactly one exception is expected: the valid change before this must not have raised any.
  for (const auto& [key, value] : kxtest::Inspect("FilteringService.BrokerAgent")) {
    if (key == "TotalExceptionCount") count = value;
  }
  EXPECT_EQ("1", count) << "handed to the broker agent";
  // A valid value after the bad one must work again, which shows that the failed load did not end
  // the registration.
  SetEnabled(kstr::Any::FromBool(true));
  broker.Flush();
  EXPECT_TRUE(s.IsActive());
}

}  // namespace
