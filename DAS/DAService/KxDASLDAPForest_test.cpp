/*
 * Checks how a forest's context lists look after Validate, and what it logs and reports on the
 * way. The fixture resets the platform, then captures the DAS log and the event log, so a test can
 * add contexts through Include and Exclude, validate, and compare both the lists and the messages.
 * Scopes are subtree throughout, which leaves the DNs and IDs to decide the outcome.
 */
#include "KxDASLDAPForest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "EventLogCapture.h"
#include "DirsyncTestLog.h"
#include "LogCapture.h"
#include "ResetPlatform.h"

namespace {

const DASScopeType kForestSubTree = SCOPE_SUBTREE;

class KxDASLDAPForestTest : public ::testing::Test {
 protected:
  void TearDown() override { kxtest::ResetPlatform(); }

  static void Include(KxDASLDAPForest& f, const std::string& dn, unsigned id) {
    f.AddContext(dn, kForestSubTree, kForestSubTree, false, true, false, "", "", id);
  }
  static void Exclude(KxDASLDAPForest& f, const std::string& dn, unsigned id, bool groupUsers = false) {
    f.AddContext(dn, kForestSubTree, kForestSubTree, true, groupUsers, false, "", "", id);
  }
  static std::vector<std::string> Dns(const KxDASLDAPForest::ContextList_t& list) {
    std::vector<std::string> out;
    for (const KxDASContext* c : list) out.push_back(c->Context());
    return out;
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }
  // First: the platform is reset before the captures are made.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  kxtest::EventLogCapture events;
};

TEST_F(KxDASLDAPForestTest, CoveredIncludeContextIsDropped) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> kept;
  };
  // The cases cover the wider context first, the wider context last, and equal contexts with an
  // unrelated one between them. In the third, the first dc=x is dropped, so the survivors start
  // with ou=a,dc=y.
  const Case cases[] = {{{"dc=x", "ou=a,dc=x"}, {"dc=x"}},
                        {{"ou=a,dc=x", "dc=x"}, {"dc=x"}},
                        {{"dc=x", "ou=a,dc=y", "dc=x"}, {"ou=a,dc=y", "dc=x"}}};
  for (const Case& c : cases) {
    // Without clearing, messages of earlier cases would add to the count of exactly one removal
    // expected below.
    capture.Clear();
    events.Clear();
    KxDASLDAPForest forest;
    unsigned id = 1;
    for (const std::string& dn : c.dns) Include(forest, dn, id++);
    forest.Validate();
    EXPECT_EQ(c.kept, Dns(forest.Contexts()));
    EXPECT_EQ(1, Count("Removed include context ["));
    EXPECT_TRUE(events.HasEvent(0x315C001F, 0x15C8000));
  }
  // The same DN twice: the earlier one (ID 1) goes.
  KxDASLDAPForest twice;
  Include(twice, "dc=x", 1);
  Include(twice, "dc=x", 2);
  twice.Validate();
  ASSERT_EQ(1u, twice.Contexts().size());
  EXPECT_EQ(2u, twice.Contexts()[0]->ContextID());
}

TEST_F(KxDASLDAPForestTest, ExcludeContextsMoveToTheKeptContext) {
  KxDASLDAPForest forest;
  Include(forest, "dc=x", 1);
  Include(forest, "ou=a,dc=x", 2);
  // This exclude lies inside include 2 and so passes the exclude check. Include 2 is then dropped
  // in favour of dc=x, and the exclude must turn up under key 1 with its own ID changed to 1.
  Exclude(forest, "ou=b,ou=a,dc=x", 2, true);
  forest.Validate();
  EXPECT_EQ(std::vector<std::string>{"dc=x"}, Dns(forest.Contexts()));
  const auto& excluded = forest.ExcludedContexts();
  ASSERT_EQ(1u, excluded.size());
  ASSERT_EQ(1u, excluded.count(1));
  EXPECT_EQ(std::vector<std::string>{"ou=b,ou=a,dc=x"}, Dns(excluded.at(1)));
  EXPECT_EQ(1u, excluded.at(1)[0]->ContextID());
  ASSERT_EQ(1u, forest.ExcludedContextsGroup().size());
  EXPECT_EQ("ou=b,ou=a,dc=x", forest.ExcludedContextsGroup()[0]->Context());
}

TEST_F(KxDASLDAPForestTest, ExcludeContextsOutsideTheirIncludeContextAreRemoved) {
  KxDASLDAPForest forest;
  Include(forest, "ou=a,dc=x", 1);
  Exclude(forest, "ou=b,dc=x", 1, true);   // another subtree
  Exclude(forest, "ou=a,dc=x", 1, false);  // equal: kept
  Exclude(forest, "ou=c,ou=a,dc=x", 1, true);
  Exclude(forest, "ou=z,dc=q", 9, true);  // no include context 9: unchecked
  forest.Validate();
  EXPECT_EQ(1, Count("Removed exclude context [ou=b,dc=x]"));
  EXPECT_TRUE(events.HasEvent(0x315C001F));
  EXPECT_EQ((std::vector<std::string>{"ou=a,dc=x", "ou=c,ou=a,dc=x"}), Dns(forest.ExcludedContexts().at(1)));
  EXPECT_EQ(1u, forest.ExcludedContexts().count(9));
  // The exclude under ID 9 has its flag set too, but no include led to its check, so it never
  // reaches the group list.
  ASSERT_EQ(1u, forest.ExcludedContextsGroup().size());
  EXPECT_EQ("ou=c,ou=a,dc=x", forest.ExcludedContextsGroup()[0]->Context());
  // With a single include context Validate returns before it logs this line.
  EXPECT_EQ(0, Count("Validating include contexts."));
}

TEST_F(KxDASLDAPForestTest, PrintSelf) {
  KxDASLDAPForest empty;
  std::ostringstream out;
  empty.PrintSelf(out, KxPrintSelf::eGeneral);
  EXPECT_EQ("    Hostname: \n    Contexts: \n    Contexts (Excluded): \n    Group filters \n    User filters \n",
            out.str());
  KxDASLDAPForest forest;
  forest.Hostname("dc1");
  // The host name has to be set before this call, because the log line checked below includes it.
  forest.AddUserFilter("a*", "b*", WILDCARD);
  forest.AddGroupFilter("(", "x", REGEX);
  EXPECT_EQ(1u, forest.UserFilters().size());
  EXPECT_FALSE(forest.GroupFilters().front()->IsValid());
  EXPECT_EQ(1, Count("Host: dc1. Added user filter 0 to find <a*> and replace with <b*>"));
}

}  // namespace
