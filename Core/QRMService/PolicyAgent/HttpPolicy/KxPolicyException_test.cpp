/*
 * Checks exception records read through a live broker agent: which record a list keeps per key,
 * which referrers a record accepts, when it stops being active, and how it loads from bad or
 * incomplete data. Each test seeds roles and exceptions through m_world.Fx(), then calls
 * Connect(), which commits the seed, and only then asks Record() for objects built from the
 * broker's view. That order matters, because Record() goes through the agent that Connect()
 * creates. The returned records are owned by the test, while lists and case tables hold bare
 * pointers to them.
 */
#include "KxPolicyException.h"

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "KxPolicyExceptionList.h"
#include "KxPolicyExceptionTestSupport.h"
#include "LogCapture.h"
#include "ScopedTimeZone.h"

namespace {

// 2026-06-01 18:00:00 UTC.
const std::time_t kExcRecordSix = 1780336800;

// Gives each test its own world with two roles of known precedence, 3 and 5, so that conflicts
// between exceptions have a predictable winner.
class PolicyExceptionRecordFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_world.Fx().Root().SubRole("P3").SubRole("P5");
    m_world.Fx().Role("P3").Precedence(3);
    m_world.Fx().Role("P5").Precedence(5);
  }
  kxtest::ExceptionWorld m_world;
};

// Returns null on a miss: `found` starts as null and the result of Find() itself is ignored.
const KxPolicyException* ExcRecordFind(const KxPolicyExceptionList& list, const std::string& url) {
  const KxPolicyException* found = nullptr;
  list.Find(KxUrl(url), found);
  return found;
}

TEST_F(PolicyExceptionRecordFixture, ListKeepsOneWinnerPerKey) {
  auto& fx = m_world.Fx();
  fx.Role("P3").PolicyException({.name = "allow3", .urls = {"http://y.z/a", "http://y.z/docs"}});
  fx.Role("P5").PolicyException({.name = "block5", .block = true, .urls = {"http://y.z/a", "http://y.z/Docs"}});
  fx.Role("P5").PolicyException({.name = "allow5", .urls = {"http://y.z/b"}});
  fx.Role("P5").PolicyException({.name = "block5b", .block = true, .urls = {"http://y.z/b"}});
  fx.Role("P5").PolicyException({.name = "block5c", .block = true, .urls = {"http://y.z/b"}});
  m_world.Connect();
  // These owners must outlive the case table and every list below, which refer to the records by
  // address; expectations compare identity, not content.
  auto allow3 = m_world.Record("allow3"), block5 = m_world.Record("block5"), allow5 = m_world.Record("allow5"),
       block5b = m_world.Record("block5b"), block5c = m_world.Record("block5c");
  // Guards the table's premise: the "smaller number wins" cases mean nothing unless the role
  // precedence really reached the records.
  ASSERT_EQ(3u, allow3->GetRolePrecedence());
  ASSERT_EQ(5u, block5->GetRolePrecedence());

  struct Case {
    std::vector<const KxPolicyException*> added;
    // Breaks ties between records of equal precedence only. With 3 against 5, allow3 wins although
    // it permits and this is true.
    bool moreRestrictive;
    const char* url;
    const KxPolicyException* expected;
  } cases[] = {
      // The smaller precedence number wins in either order.
      {{allow3.get(), block5.get()}, true, "http://y.z/a", allow3.get()},
      {{block5.get(), allow3.get()}, true, "http://y.z/a", allow3.get()},
      // /Docs and /docs share one entry; precedence 3 covers /DOCS/x.
      {{allow3.get(), block5.get()}, true, "http://y.z/DOCS/x", allow3.get()},
      {{block5.get(), allow3.get()}, true, "http://y.z/DOCS/x", allow3.get()},
      // Equal precedence: blocking replaces permitting, not the reverse;
      // of two blocking ones the later wins.
      {{allow5.get(), block5b.get()}, true, "http://y.z/b", block5b.get()},
      {{block5b.get(), allow5.get()}, true, "http://y.z/b", block5b.get()},
      {{block5b.get(), block5c.get()}, true, "http://y.z/b", block5c.get()},
      // Less restrictive: the permitting one wins.
      {{allow5.get(), block5b.get()}, false, "http://y.z/b", allow5.get()},
      {{block5b.get(), allow5.get()}, false, "http://y.z/b", allow5.get()},
  };
  // A fresh list per case keeps earlier winners out. The order of `added` is the order of
  // insertion, which is what the mirrored cases vary.
  for (const Case& c : cases) {
    KxPolicyExceptionList list;
    for (const KxPolicyException* e : c.added) {
      for (const KxUrl& u : e->GetUrls()) list.AddUrl(&u, e, c.moreRestrictive);
    }
    // The first record's name is printed because mirrored cases share the same URL and would
    // otherwise look alike in a failure.
    EXPECT_EQ(c.expected, ExcRecordFind(list, c.url)) << c.url << " first " << c.added[0]->GetName();
  }
}

TEST_F(PolicyExceptionRecordFixture, ReferrerMatchesHostParentsPortAndPathPrefix) {
  auto& fx = m_world.Fx();
  fx.Root().PolicyException({.name = "root", .referrer = true, .referrerUrls = {"http://y.z/"}});
  fx.Root().PolicyException({.name = "docs", .referrer = true, .referrerUrls = {"http://y.z/Docs"}});
  // The first pattern fits none of the tested referrers, so a match shows that one fitting pattern
  // out of several is enough.
  fx.Root().PolicyException(
      {.name = "expr", .referrer = true, .referrerRegexs = {"never", "ex[a]mple"}});
  // Has a URL but no referrer: the URL must not be taken for one, even when the referrer tested is
  // the same text.
  fx.Root().PolicyException({.name = "none", .urls = {"http://y.z/"}});
  m_world.Connect();
  auto root = m_world.Record("root"), docs = m_world.Record("docs"), expr = m_world.Record("expr"),
       none = m_world.Record("none");
  struct Case {
    const KxPolicyException* record;
    const char* referrer;
    bool match;
  } cases[] = {
      {root.get(), "http://y.z/a", true},     {root.get(), "http://x.y.z/", true},
      {root.get(), "http://y.z:80/b", true},  {root.get(), "http://xy.z/", false},
      {root.get(), "https://y.z/", false},    {root.get(), "https://y.z:80/", true},
      {docs.get(), "http://y.z/docs/a", true}, {docs.get(), "http://y.z/DOCSX", true},
      {docs.get(), "http://y.z/doc", false},  {expr.get(), "http://q.example/", true},
      {expr.get(), "http://q.other/", false}, {none.get(), "http://y.z/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match, c.record->DoesReferrerUrlMatch(KxUrl(c.referrer))) << c.referrer;
  EXPECT_TRUE(expr->HasReferrerUrls());
  EXPECT_FALSE(none->HasReferrerUrls());
}

// The broker's expiry is an instant: the server's time zone does not move it.
TEST_F(PolicyExceptionRecordFixture, ActivityEndsAtTheExpiryInstantInEveryZone) {
  auto& fx = m_world.Fx();
  fx.Root().PolicyException({.name = "exp", .expiry = kstr::SysTime(kExcRecordSix, 0)});
  fx.Root().PolicyException({.name = "off", .enabled = false});
  fx.Root().PolicyException({.name = "forever"});
  m_world.Connect();
  kxtest::FakeClock clock(kExcRecordSix - 1, 999999999);
  // POSIX zone strings count westward, so XST-2 is two hours ahead of UTC and YST+5 five hours
  // behind.
  for (const char* zoneName : {"UTC0", "XST-2", "YST+5"}) {
    SCOPED_TRACE(zoneName);
    kxtest::ScopedTimeZone zone(zoneName);
    // The previous round left the clock at the expiry instant, so it is moved back to one
    // nanosecond before it.
    clock.Set(kExcRecordSix - 1, 999999999);
    // Loaded inside the zone's scope, so any local-time conversion during loading would show up in
    // the seconds checked next.
    auto exp = m_world.Record("exp");
    EXPECT_EQ(kExcRecordSix, exp->GetExpiration().Seconds());
    EXPECT_TRUE(exp->IsActive());
    // The same record turns inactive without a reload, which shows that IsActive() reads the clock
    // on each call.
    clock.Set(kExcRecordSix);
    EXPECT_FALSE(exp->IsActive());  // at the instant itself
    EXPECT_TRUE(m_world.Record("forever")->IsActive());
    EXPECT_FALSE(m_world.Record("off")->IsActive());
  }
}

TEST_F(PolicyExceptionRecordFixture, BadPatternIsLoggedAndParentlessRecordLoads) {
  auto& fx = m_world.Fx();
  fx.Root().PolicyException({.name = "re", .regexs = {"a.*b", "(", "c"}});
  fx.Root().PolicyException({.name = "orphan", .urls = {"http://o.p/"}, .parentNotRole = true});
  fx.Root().PolicyException({.urls = {"http://n.n/"}});
  m_world.Connect();
  // Must exist before Record("re"), since the patterns are compiled, and the failure logged, while
  // the record is built.
  kxtest::LogCapture log("FilteringService.Policies.Load");
  auto re = m_world.Record("re");
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Failed to create KxRegEx object for Policy Exception based on pattern: ("));
  // The bad middle pattern is dropped without leaving a gap: "c" moves up to index 1 and the rest
  // of the record stays usable.
  ASSERT_EQ(2u, re->GetRegexs().size());
  EXPECT_EQ("a.*b", re->GetRegexs()[0]->Original());
  EXPECT_EQ("c", re->GetRegexs()[1]->Original());
  auto orphan = m_world.Record("orphan");
  ASSERT_TRUE(orphan);
  // Without a parent role the precedence is the largest value, the weakest possible, as smaller
  // numbers win.
  EXPECT_EQ(UINT32_MAX, orphan->GetRolePrecedence());
  EXPECT_FALSE(orphan->IsSAOwned());
}

}  // namespace
