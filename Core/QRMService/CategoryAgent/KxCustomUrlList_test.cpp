/*
 * Checks which category a URL gets from the administrators' lists and what survives a load that
 * fails. The plain tests fill a list by hand with addUrl and addRegEx and need no broker. The
 * fixture's test seeds a broker with two roles, loads the list from it, and then makes the broker
 * throw on the next two loads. The local Find helper turns each lookup into a vector that can be
 * compared whole.
 */
#include "KxCustomUrlList.h"

#include <gtest/gtest.h>

#include "EventLogCapture.h"
#include "IRoleRecategorized.h"
#include "KxCategoryTestSupport.h"
#include "LogCapture.h"

namespace {

typedef std::vector<unsigned short> Ids;

Ids Find(const KxCustomUrlList& list, const std::string& url, KX_ROLE_ID role) {
  Ids out;
  list.lookup(KxUrl(url), role, out);
  return out;
}

TEST(CustomUrlList, Precedence) {
  kxtest::ResetPlatform();
  KxCustomUrlList list;
  EXPECT_TRUE(list.isEmpty());
  list.addUrl(KxUrl("http://d.test"), 5, 1901);
  list.addUrl(KxUrl("http://both.test/x"), 3, 1901);
  list.addUrl(KxUrl("http://both.test/x"), 9, 1902);
  list.addUrl(KxUrl("http://p.test/a"), 7, 1);
  // Both /a and /ab match /abc, and the longer one wins with 2; /ax falls back to 1.
  list.addUrl(KxUrl("http://p.test/ab"), 7, 2);
  list.addUrl(KxUrl("http://x.p.test/b"), 7, 9);
  list.addUrl(KxUrl("http://port.test:8080/"), 7, 80);
  list.addUrl(KxUrl("http://port.test/"), 7, 81);
  list.addUrl(KxUrl("http://case.test/B"), 7, 1);
  list.addUrl(KxUrl("http://case.test/a"), 7, 2);
  // Category 0 is a genuine result: the table expects {0} here, not an empty list.
  list.addUrl(KxUrl("http://zero.test/"), 7, 0);
  // Both this expression and the next match gaming; 30, the one added first, is expected.
  list.addRegEx("gam(e|ing)", 7, 30);
  list.addRegEx("gaming", 7, 31);
  // Upper case in the pattern does not win: /Poker expects 41 alone, although POKER was added
  // first.
  list.addRegEx("POKER", 7, 40);
  list.addRegEx("poker", 7, 41);
  EXPECT_FALSE(list.isEmpty());
  struct Case {
    const char* url;
    KX_ROLE_ID role;
    Ids want;
  };
  const Case cases[] = {
      {"http://www.sub.d.test:8080/any/path", 5, {1901}},
      {"http://d.test/", 5, {1901}},
      {"http://www.sub.d.test:8080/any/path", 6, {}},
      {"http://both.test/x/y", 0, {1901, 1902}},
      {"http://p.test/abc", 7, {2}},
      {"http://p.test/ax", 7, {1}},
      {"http://x.p.test/b", 7, {9}},
      {"http://port.test:8080/", 7, {80}},
      {"http://port.test/", 7, {81}},
      {"http://case.test/apple", 7, {2}},
      {"http://case.test/Bee", 7, {1}},
      {"ftp://p.test/abc", 7, {}},
      {"https://gaming.test/", 7, {30}},
      {"http://p.test/zzz-gaming", 7, {30}},
      {"http://h.test/Poker", 7, {41}},
      {"http://zero.test/", 7, {0}},
      {"http://nothing.test/", 7, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(list, c.url, c.role), c.want) << c.url << " role " << c.role;
}

TEST(CustomUrlList, InvalidExpressionIsLoggedAndLeftOut) {
  kxtest::ResetPlatform();
  kxtest::EventLogCapture events;
  kxtest::LogCapture cap("FilteringService.Categories.Lookup", kstr::diag::LV_DEBUG);
  KxCustomUrlList list;
  list.addRegEx("(", 1, 5);
  list.addRegEx("ok", 1, 6);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Invalid Regex ("));
  EXPECT_TRUE(events.HasEvent(0x21460038, 0x01468000));
  // The expression added after the invalid one still matches, so one bad entry does not stop later
  // ones.
  EXPECT_EQ(Find(list, "http://h/ok", 1), Ids{6});
}

class CustomUrlLoadTest : public ::testing::Test {
 protected:
  // Walks the view under the view lock. Gives 0 for an unknown name, which lookup would take to
  // mean every role, hence the ASSERT_NE in the load test.
  KX_ROLE_ID IdOf(const std::string& role) {
    kstr::Lock<kstr::Mutex> lock(KxBrokerAgent::itself().GetViewLock());
    auto view = KxBrokerAgent::itself().GetView();
    for (auto it = view->GetAllObjects<kstr::PolicyBroker::MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == role) return it.Current()->GetID().Object();
    }
    return 0;
  }
  kxcattest::PlatformReset m_reset;
  kxcattest::Broker m_broker;
  kxtest::EventLogCapture m_events;
};

TEST_F(CustomUrlLoadTest, LoadsEveryRolesUrlsAndExpressionsAndKeepsThemOnFailure) {
  m_broker.fx.Root();
  m_broker.fx.Role("Super Administrator").Category(1901, "Mine").Category(1902, "Other").SubRole("Sales");
  // The invalid ( is dropped on its own; the URL and the casino expression of the same record
  // still load.
  m_broker.fx.Role("Super Administrator").RecategorizedUrl(1901, {"http://d.test"}, {"casino", "("});
  m_broker.fx.Role("Sales").RecategorizedUrl(1902, {"http://d.test/x"});
  m_broker.Connect();
  KxCustomUrlList list;
  list.Load();
  const KX_ROLE_ID sa = IdOf("Super Administrator"), sales = IdOf("Sales");
  ASSERT_NE(sa, 0u);
  EXPECT_EQ(Find(list, "http://www.d.test/x", sa), Ids{1901});
  EXPECT_EQ(Find(list, "http://e.test/casino", sa), Ids{1901});
  EXPECT_EQ(Find(list, "http://www.d.test/x", sales), Ids{1902});
  // Role 0 reports in ascending id order, and the ids come from the broker, so either order of the
  // two roles is allowed for.
  EXPECT_EQ(Find(list, "http://www.d.test/x", 0), (sa < sales ? Ids{1901, 1902} : Ids{1902, 1901}));
  EXPECT_TRUE(m_events.HasEvent(0x21460038, 0x01468000));

  // A refusal writes its event; the broker's outage none (the broker
  // agent's record tells it). The previous lists stay either way.
  m_events.Clear();
  // Armed only now, after the first Load has filled the lists whose survival is checked.
  m_broker.fx.ThrowOnNext<kstr::PolicyBroker::InvalidOperation>("GetAllObjects");
  list.Load();
  EXPECT_TRUE(m_events.HasEvent(0x41460035, 0x01468000));
  EXPECT_EQ(Find(list, "http://www.d.test/x", sa), Ids{1901}) << "the previous lists stay";
  // Drops the event of the refusal, which would otherwise make the check for an empty log fail.
  m_events.Clear();
  m_broker.fx.ThrowOnNext<kstr::PolicyBroker::OutOfSyncException>("GetAllObjects");
  list.Load();
  EXPECT_TRUE(m_events.Events().empty());
  EXPECT_EQ(Find(list, "http://www.d.test/x", sa), Ids{1901}) << "the previous lists stay";
  // Removes the fault settings so that none carries over into a later test.
  kstr::PolicyBroker::test::ClearFaults();
}

}  // namespace
