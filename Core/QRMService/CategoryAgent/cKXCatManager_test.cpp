/*
 * Tests the category record on its own, then the main and custom managers loaded from a broker
 * fixture, and finally loads that fail. Most cases describe roles and categories in the fixture,
 * connect, call Load and compare the numbers that come back. Output arguments are often seeded
 * beforehand to show whether a call appends, replaces or leaves them alone.
 */
#include "cKXCatManager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "EventLogCapture.h"
#include "KxCategoryTestSupport.h"
#include "KxCustomCategories.h"
#include "KxException.h"
#include "PolicyClientTestHooks.h"
#include "ScopedSingleton.h"

namespace {

// Keeps the order, so one comparison checks both the content and the sequence of a list.
std::vector<KX_CATEGORY_NUMBER> Numbers(const std::vector<cKXCategory>& cats) {
  std::vector<KX_CATEGORY_NUMBER> out;
  for (const cKXCategory& c : cats) out.push_back(c.getNumber());
  return out;
}

// Handles both kinds of throw: the record throws a character string when it has no manager, the
// managers throw KxException. An empty result means nothing was thrown.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CategoryRecord, DefaultsFlagsOrderAndConstructorOrder) {
  cKXCategory c;
  EXPECT_EQ(c.getNumber(), 0);
  EXPECT_EQ(c.getParentNumber(), 0);
  EXPECT_EQ(c.m_manager, nullptr);
  EXPECT_EQ(c.getReputation(), 65535);
  EXPECT_EQ(c.getHierarchy(), 0);
  EXPECT_EQ(c.getReason(), 0);
  EXPECT_TRUE(c.getInfo().empty());
  // Seeded to show that a throwing call leaves the output as it was.
  std::string out = "kept";
  EXPECT_EQ(ThrownText([&] { c.getName(out, 0); }), "NULL category manager");
  EXPECT_EQ(ThrownText([&] { c.getDescription(out, 0); }), "NULL category manager");
  EXPECT_EQ(out, "kept");

  c.setCustomUrlFiltered(true);
  EXPECT_TRUE(c.isCustomUrlFiltered());
  EXPECT_FALSE(c.isKeyword());
  // The reason is 6 from the filtered flag at this point; clearing the unrelated keyword flag
  // still resets it to 0.
  c.setKeyword(false);
  EXPECT_EQ(c.getReason(), 0) << "a flag set to false writes 0 whatever the reason was";
  c.setKeyword(true);
  // The flags share one reason code, so setting keyword (8) replaced filtered (6).
  EXPECT_FALSE(c.isCustomUrlFiltered());
  c.setCustomUrlPermitted(true);
  EXPECT_TRUE(c.isCustomUrlPermitted());
  EXPECT_EQ(c.getReason(), cKXCategory::CAT_CUSTOM_URL_PERMITTED);

  cKXCategory built(7, 3, nullptr, 11, 22);
  EXPECT_EQ(built.getParentNumber(), 3);
  EXPECT_EQ(built.getHierarchy(), 11) << "the fourth argument is the hierarchy";
  EXPECT_EQ(built.getReputation(), 22);
  // Same number but different parent, hierarchy, reputation and reason: neither sorts before the
  // other, because only the number is compared.
  cKXCategory other(7, 0, nullptr, 0, 0);
  other.setReason(6);
  EXPECT_FALSE(built < other);
  EXPECT_FALSE(other < built);
  EXPECT_TRUE(c < built);
}

// Injected faults are cleared after each test so that none carries over into the next.
class CategoryManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { kstr::PolicyBroker::test::ClearFaults(); }

  kxcattest::PlatformReset m_reset;
  kxcattest::Broker m_broker;
  kxtest::EventLogCapture m_events;
};

TEST_F(CategoryManagerTest, LoadsTheMainRolesCategories) {
  // The first two figures after the number are hierarchy and reputation: category 2 gets 6 and 41.
  // It is given no description, which the fallback check below relies on.
  m_broker.fx.Root()
      .Category(1, "Adult")
      .Category(2, "Games", 1)
      .Category(65535, "Unknown")
      .CategoryDetails(1, 5, 40, "Adult material")
      .CategoryDetails(2, 6, 41);
  // A role that names a master category again: listed once, by the main table.
  m_broker.fx.Role("Super Administrator").Category(1, "Adult").Category(1900, "Mine");
  m_broker.Connect();
  KxCategoryAgent agent;
  // Publishes the agent, because getParentCategory and getChildCategories on a record look it up
  // through KxCategoryAgent::itself().
  kxtest::ScopedSingleton<KxCategoryAgent> slot(&agent);
  agent.GetCatManager().Load();
  agent.GetCustomCategories().Load();

  // The seeded 9 must survive at the front, which proves the list is appended to.
  std::vector<cKXCategory> list{cKXCategory(9, 0, nullptr, 0, 0)};
  agent.getCategoryList(list);
  EXPECT_EQ(Numbers(list), (std::vector<KX_CATEGORY_NUMBER>{9, 1, 2, 1900})) << "appends, 65535 left out";
  EXPECT_EQ(agent.createCategory(65535, 0).getNumber(), 65535);
  // The second argument comes back as the record's reason code.
  cKXCategory games = agent.createCategory(2, 1);
  EXPECT_EQ(games.getParentNumber(), 1);
  EXPECT_EQ(games.getHierarchy(), 6);
  EXPECT_EQ(games.getReputation(), 41);
  EXPECT_EQ(games.getReason(), 1);
  EXPECT_EQ(games.getParentCategory().getNumber(), 1);
  try {
    agent.createCategory(4, 0);
    // Without this the test would pass silently if nothing was thrown.
    ADD_FAILURE() << "no exception";
  } catch (const KxException& e) {
    EXPECT_STREQ(e.what(), "the requested category number does not exist");
  }

  std::string text;
  cKXCategory adult = agent.createCategory(1, 0);
  adult.getName(text, 3);
  EXPECT_EQ(text, "Adult") << "language 3 falls back to language 0";
  adult.getDescription(text, 0);
  EXPECT_EQ(text, "Adult material");
  // The text still holds "Adult material", so an empty result shows it was really overwritten.
  games.getDescription(text, 7);
  EXPECT_EQ(text, "") << "a description is never the name";

  // Seeded with category 1, which must be gone afterwards: this call replaces the list, unlike
  // getCategoryList.
  std::vector<cKXCategory> children{adult};
  adult.getChildCategories(children);
  EXPECT_EQ(Numbers(children), std::vector<KX_CATEGORY_NUMBER>{2});
  agent.getChildCategories(0, children);
  // The main table's children come first and the custom ones follow, so the result is not sorted
  // as a whole. 65535 is included here.
  EXPECT_EQ(Numbers(children), (std::vector<KX_CATEGORY_NUMBER>{1, 65535, 1900}));
}

TEST_F(CategoryManagerTest, LanguageFallbackAndAddCategory) {
  // No broker is connected; addCategory alone fills the table.
  cKXCatManager m(0x2000000);
  m.addCategory(5, 0, "Five", "the fifth");
  std::string text = "x";
  m.getCategoryName(text, 5, 9);
  EXPECT_EQ(text, "Five");
  m.getCategoryDesc(text, 5, 0);
  EXPECT_EQ(text, "the fifth");
  EXPECT_TRUE(m.isCustomCategory(5));
  EXPECT_FALSE(m.isCustomCategory(6));
  EXPECT_THROW(m.getCategoryName(text, 6, 0), KxException);
  m.unload();
  EXPECT_THROW(m.createCategory(5), KxException);
}

TEST_F(CategoryManagerTest, ParentOutsideTheCollectionIsTopLevelButKeepsItsNumber) {
  // Category 30 of the sub-role has its parent in the root role.
  m_broker.fx.Root().Category(10, "Parent");
  m_broker.fx.Role("Super Administrator").Category(1900, "Mine");
  m_broker.Connect();
  m_broker.fx.Commit([](kstr::PolicyBroker::IView& v) {
    using namespace kstr::PolicyBroker::MXE;
    kstr::refcnt_ptr<IRole> root = v.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
    // Category 10 is the only one in the root role, so the first element is the wanted parent. The
    // sub-role below is picked the same way.
    kstr::refcnt_ptr<ICategory> parent = root->GetCategories()->GetIterator().Current();
    kstr::refcnt_ptr<IRole> sa = root->GetSubRoles()->GetIterator().Current();
    sa->AddCategory(parent.get(), kstr::LocString(kstr::LangID(), "Child"), 1901);
  });
  m_broker.agent->GetWorkspace()->FlushNotifications();
  KxCategoryAgent agent;
  agent.GetCustomCategories().Load();
  std::vector<cKXCategory> list;
  agent.GetCustomCategories().getCategoryList(list);
  // Fatal on mismatch, because the next check indexes the second element.
  ASSERT_EQ(Numbers(list), (std::vector<KX_CATEGORY_NUMBER>{1900, 1901}));
  // Category 10 is not in this table, yet the child still reports it as its parent.
  EXPECT_EQ(list[1].getParentNumber(), 10);
}

TEST_F(CategoryManagerTest, CustomRangeAndHeldRolesOverride) {
  // Nothing is loaded, so the answers come from the number range alone: 1899 to 65534 is custom,
  // and both neighbours, 1898 and 65535, are not.
  KxCustomCategories empty;
  for (auto [n, custom] : std::vector<std::pair<int, bool>>{{0, false}, {1898, false}, {65535, false},
                                                            {1899, true}, {65534, true}}) {
    EXPECT_EQ(empty.isCustomCategory(static_cast<KX_CATEGORY_NUMBER>(n)), custom) << n;
  }
  m_broker.fx.Root();
  // Both roles define 2000, and the name from the sub-role Sales is expected to win.
  m_broker.fx.Role("Super Administrator").Category(2000, "SA name").SubRole("Sales");
  m_broker.fx.Role("Sales").Category(2000, "Sales name");
  m_broker.Connect();
  KxCategoryAgent agent;
  agent.GetCustomCategories().Load();
  std::string name;
  agent.createCategory(2000, 0).getName(name, 0);
  EXPECT_EQ(name, "Sales name");
  EXPECT_EQ(agent.GetCustomCategories().GetPolicyServerPath(), L"/QRMServer/Global/Policy/Categories/User");
  EXPECT_EQ(agent.GetCatManager().GetPolicyServerPath(), L"/QRMServer/Global/Policy/Categories/Kestrion");
}

// A broker failure keeps the previous table. One the broker refused writes
// one event; its outage writes none (the broker agent's record tells it).
TEST(CategoryManagerFailure, BrokerFailureKeepsThePreviousTableAndARefusalWritesOneEvent) {
  kxtest::ResetPlatform();
  kxtest::EventLogCapture events;
  using ServerException = kxtest::BrokerFixture::ServerException;
  // Four runs: the main and the custom manager, each with a refusal and with an outage.
  for (bool custom : {false, true}) {
    for (ServerException::Type type : {ServerException::AccessDenied, ServerException::NoDatabase}) {
      SCOPED_TRACE(std::string(custom ? "custom" : "main") + " " + std::to_string(static_cast<int>(type)));
      kxcattest::Broker broker;  // a fresh view: nothing read yet
      broker.fx.Root().Category(1, "Adult");
      broker.fx.Role("Super Administrator").Category(1950, "Mine");
      broker.Connect();
      KxCategoryAgent agent;
      cKXCatManager& m = custom ? agent.GetCustomCategories() : agent.GetCatManager();
      // 1999 is absent from the broker, so finding it later can only mean the old table was kept.
      m.addCategory(1999, 0, "Previous", "");
      broker.fx.FailNext("GetVersionedObjects", type, "lost");
      // Drops events from the setup, so the count below covers the load alone.
      events.Clear();
      m.Load();
      if (type == ServerException::NoDatabase) {
        EXPECT_TRUE(events.Events().empty());
      } else {
        EXPECT_EQ(events.Events().size(), 1u);
        EXPECT_TRUE(events.HasEvent(0x41460035, 0x01468000));
      }
      std::vector<cKXCategory> list;
      m.getCategoryList(list);
      EXPECT_EQ(Numbers(list), std::vector<KX_CATEGORY_NUMBER>{1999});
      // The fault applied to one call only, so this load succeeds and replaces the table: 1999
      // disappears, leaving 1950 for custom or 1 for main.
      m.Load();
      list.clear();
      m.getCategoryList(list);
      EXPECT_EQ(Numbers(list), std::vector<KX_CATEGORY_NUMBER>{KX_CATEGORY_NUMBER(custom ? 1950 : 1)});
    }
  }
}

}  // namespace
