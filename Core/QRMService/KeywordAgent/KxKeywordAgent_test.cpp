/*
 * Runs the keyword agent and its list against a broker fixture instead of fakes. A test commits
 * the seed, commits its keywords, then calls Start, which connects the broker and lets the agent
 * load; later edits go through Change, so that the reload is part of what is tested. Find asks the
 * list directly and yields plain category numbers, while matchKeywords also passes through the
 * published category agent. The tests cover the choice of URL part, query conversion, roles and
 * order, failed reads, the lifetime of a match, and searches running during reloads.
 */
#include "KxKeywordAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "IKeyword.h"
#include "IWebFiltering.h"
#include "KxCategoryAgent.h"
#include "KxConnectedBroker.h"
#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSystemwideParamsCache.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "Utilities.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// These must equal the names in KxKeywordList.cpp, which keeps its own in an unnamed namespace; a
// differing name would read as an absent setting, that is, as off.
const char* const kSearchUrl = "QRMServer/Global/Keywords/SearchUrl";
const char* const kSearchCgi = "QRMServer/Global/Keywords/SearchCgi";

// Null when no role has the name. The callers dereference the result unchecked, so the role must
// already be in the view.
refcnt_ptr<IRole> RoleNamed(IView& view, const std::string& name) {
  for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return nullptr;
}

refcnt_ptr<ICategory> CategoryNumbered(IView& view, std::int32_t number) {
  for (auto it = view.GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  return nullptr;
}

// Plain keywords and regexes are stored apart, and the list loads the plain ones first. The order
// inside each vector therefore decides which expression is reported for a category.
void AddKeywords(IView& view, const std::string& role, std::int32_t category, const std::vector<std::string>& plain,
                 const std::vector<std::string>& regexes = {}) {
  refcnt_ptr<IKeyword> k = AddKeyword(*RoleNamed(view, role), CategoryNumbered(view, category).get());
  for (const std::string& p : plain) k->AddKeyword(p);
  for (const std::string& r : regexes) k->AddRegex(r);
}

// Overwrites the setting when the name exists and adds it otherwise, so repeated calls don't pile
// up entries of one name. A test that deleted the settings takes the second path.
void SetSetting(IView& view, const std::string& name, const kstr::Any& value) {
  refcnt_ptr<ISettings> settings = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings();
  for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current()->SetValue(value);
  }
  settings->AddSetting(name, value);
}

// A broker with categories 3, 10 and 66 in the root role, a sub-role
// "Sales", both keyword switches on, a published category agent over those
// categories and a keyword agent made after the seed is committed.
class KeywordTest : public ::testing::Test {
 protected:
  // Both switches are set here because a setting that is absent reads as off, and then no search
  // would find anything.
  KeywordTest() {
    kxtest::ResetPlatform();
    m_fx.Root().Category(3, "Gambling").Category(10, "Games").Category(66, "Shopping").SubRole("Sales");
    m_fx.Root().Setting(kSearchUrl, kstr::Any::FromBool(true)).Setting(kSearchCgi, kstr::Any::FromBool(true));
  }
  // The agent is dropped while m_broker still exists, so its list can still deregister its
  // callbacks.
  ~KeywordTest() override {
    m_keywords.reset();
    test::ClearFaults();
  }
  // The order matters: the list reads the broker inside init, so the broker has to be connected
  // and the keywords committed before that.
  void Start() {
    m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
    m_categories.GetCatManager().Load();
    m_keywords = std::make_unique<KxKeywordAgent>();
    m_keywords->init();
  }
  // Without the flush a test could look before the reload has run. Needs Start first, since
  // m_broker is null until then.
  void Change(const std::function<void(IView&)>& change) {
    m_fx.Commit(change);
    m_broker->Flush();
  }
  std::map<unsigned short, KxRegExRef> Find(const std::string& url, KX_ROLE_ID role = 0) {
    std::map<unsigned short, KxRegExRef> found;
    m_keywords->GetKeywordList()->findMatches(url, role, found);
    return found;
  }
  // Takes the view lock because the view is shared with the broker agent's own loads.
  KX_ROLE_ID SalesId() {
    KX_ROLE_ID id = 0;
    kstr::Lock<kstr::Mutex> lock(m_broker->Agent().GetViewLock());
    id = RoleNamed(*m_broker->Agent().GetView(), "Sales")->GetID().Object();
    return id;
  }

  // Members are destroyed from the bottom up: the keyword agent, the slot that points at
  // m_categories, the category agent, and the broker before its fixture.
  kxtest::BrokerFixture m_fx;
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  KxCategoryAgent m_categories;
  kxtest::ScopedSingleton<KxCategoryAgent> m_categorySlot{&m_categories};
  std::unique_ptr<KxKeywordAgent> m_keywords;
};

// Each pattern is anchored at both ends, so it matches just one way of cutting "a/b?q=x#y":
// "q=x#y" gives 3, "a/b" gives 10 and the whole text gives 66.
TEST_F(KeywordTest, SearchSwitchesChooseThePartOfTheUrl) {
  m_fx.CommitSeed();
  m_fx.Commit([](IView& v) {
    AddKeywords(v, "Root", 3, {"^q=x#y$"});
    AddKeywords(v, "Root", 10, {"^a/b$"});
    AddKeywords(v, "Root", 66, {"^a/b\\?q=x#y$"});
  });
  Start();
  struct Case {
    bool url, cgi;
    const char* text;
    std::vector<unsigned short> found;
  };
  // The empty results come from different exits: both switches off, a query search on a text
  // without '?' or '#', and an empty text.
  const Case cases[] = {
      {false, false, "a/b?q=x#y", {}},  {false, true, "a/b", {}},       {false, true, "a/b?q=x#y", {3}},
      {true, false, "a/b?q=x#y", {10}}, {true, true, "a/b?q=x#y", {66}}, {true, true, "", {}},
  };
  for (const Case& c : cases) {
    Change([&](IView& v) {
      SetSetting(v, kSearchUrl, kstr::Any::FromBool(c.url));
      SetSetting(v, kSearchCgi, kstr::Any::FromBool(c.cgi));
    });
    // Checked before searching, so that a reload that didn't happen isn't mistaken for a wrong
    // cut.
    ASSERT_EQ(c.url, m_keywords->GetKeywordList()->isSearchURL());
    ASSERT_EQ(c.cgi, m_keywords->GetKeywordList()->isSearchCGI());
    std::vector<unsigned short> found;
    for (const auto& [number, re] : Find(c.text)) found.push_back(number);
    EXPECT_EQ(c.found, found) << c.url << c.cgi << " " << c.text;
  }
}

// In CP1252 the byte E9 is the letter that UTF-8 writes as C3 A9, the form used in the keyword.
// The first URL can match only after conversion; the second is valid UTF-8 and must not be
// converted twice.
TEST_F(KeywordTest, QueryInTheServiceLanguageIsConvertedToUtf8) {
  kxtest::TempCwd cwd;
  SetInstallPath(cwd.path());
  kxtest::WriteFile("qrmserver.ini", "");
  KxSystemwideParamsCache cache;
  kxtest::ScopedSingleton<KxSystemwideParamsCache> useCache(&cache);
  cache.SetKestrionLanguage(L"fr");
  cache.SetI18nLocale(L"fr");
  // The parameters are static, so they are restored on scope exit, even when an ASSERT leaves the
  // test early.
  struct Defaults {
    ~Defaults() { KxQRMSvrIniParameters::restoreDefaults(); }
  } defaults;
  KxQRMSvrIniParameters params("qrmserver.ini");
  ASSERT_TRUE(params.readIniFile());
  ASSERT_STREQ("CP1252", KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage()));
  m_fx.CommitSeed();
  m_fx.Commit([](IView& v) { AddKeywords(v, "Root", 3, {"q=caf\xC3\xA9$"}); });
  Start();
  EXPECT_EQ(1u, Find("http://h/a/b?q=caf\xE9").count(3));
  EXPECT_EQ(1u, Find("http://h/a/b?q=caf\xC3\xA9").count(3)) << "UTF-8 stays as it is";
}

TEST_F(KeywordTest, RolesOrderAndBadPatterns) {
  m_fx.CommitSeed();
  m_fx.Commit([](IView& v) {
    AddKeywords(v, "Sales", 66, {"basket"});
    AddKeywords(v, "Root", 10, {"(unbalanced", "play"}, {"pl.y"});
    AddKeywords(v, "Root", 3, {".*casino.*"});
  });
  // Both captures start before Start, because the patterns are compiled during init.
  kxtest::LogCapture log;
  testing::internal::CaptureStdout();
  Start();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Invalid keyword pattern: (unbalanced"));
  EXPECT_NE(std::string::npos, printed.find("Pattern: (unbalanced"));

  const KX_ROLE_ID sales = SalesId();
  EXPECT_EQ(1u, Find("http://h/basket", sales).count(66));
  EXPECT_EQ(1u, Find("http://h/basket", 0).count(66));
  EXPECT_EQ(0u, Find("http://h/basket", sales + 1000).count(66));

  // The rejected pattern leaves no gap: category 10 holds "play" and then "pl.y". Both match, and
  // the earlier one is reported.
  auto found = Find("http://h/play");
  ASSERT_EQ(1u, found.count(10)) << "the category's other keywords still work";
  EXPECT_EQ("play", found[10]->Original()) << "the first added that matches";

  std::map<cKXCategory, KxRegExRef> result;
  EXPECT_EQ(2, m_keywords->matchKeywords("http://h/casino/play", 0, result));
  ASSERT_EQ(2u, result.size());
  EXPECT_EQ(3, result.begin()->first.getNumber());
  EXPECT_EQ(10, std::next(result.begin())->first.getNumber());
  for (const auto& [category, re] : result) EXPECT_EQ(8, category.getReason());
  // The keyword was added as ".*casino.*"; what is kept and reported is the shortened form that
  // preprocess produced.
  EXPECT_EQ("casino", m_keywords->getString(result.begin()->second));
  // The map still holds two entries from the call before, so this also shows that old results are
  // cleared.
  EXPECT_EQ(0, m_keywords->matchKeywords("http://h/nothing", 0, result));
  EXPECT_TRUE(result.empty());

  std::vector<cKXCategory> all;
  m_keywords->getCategories(all);
  EXPECT_EQ(3u, all.size()) << "one per role and category";
}

TEST_F(KeywordTest, SettingsAbsentOrBrokerUnreachable) {
  // The reads fail in the constructor, so the initial state stays: both switches on and no
  // keywords.
  KxKeywordList unreachable;  // no broker agent at all
  EXPECT_TRUE(unreachable.isSearchURL());
  EXPECT_TRUE(unreachable.isSearchCGI());
  std::vector<unsigned short> none;
  unreachable.getCategories(none);
  EXPECT_TRUE(none.empty());

  m_fx.CommitSeed();
  m_fx.Commit([](IView& v) {
    AddKeywords(v, "Root", 3, {"casino"});
    refcnt_ptr<ISettings> settings = v.GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings();
    for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) it.Current()->Delete();
  });
  Start();
  // Unlike the failed read above, this read succeeded and found nothing, which turns both switches
  // off. The loaded "casino" is then never searched for.
  EXPECT_FALSE(m_keywords->GetKeywordList()->isSearchURL());
  EXPECT_FALSE(m_keywords->GetKeywordList()->isSearchCGI());
  EXPECT_TRUE(Find("http://h/casino").empty());

  // A setting of another kind is a broker error: the switches stay.
  kxtest::LogCapture log;
  Change([](IView& v) { SetSetting(v, kSearchUrl, kstr::Any::FromUnit(1)); });
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "Error accessing Keywords from Arbiter: "));
  EXPECT_FALSE(m_keywords->GetKeywordList()->isSearchURL());
  Change([](IView& v) {
    SetSetting(v, kSearchUrl, kstr::Any::FromBool(true));
    AddKeywords(v, "Root", 10, {"game"});
  });
  EXPECT_TRUE(m_keywords->GetKeywordList()->isSearchURL());
  EXPECT_EQ(2u, Find("http://h/casino/game").size()) << "types 70 and 78 reload";
}

// The map shares ownership of the expression, so the text must stay readable after the list has
// published a set without it.
TEST_F(KeywordTest, MatchOutlivesTheReloadThatDropsIt) {
  m_fx.CommitSeed();
  m_fx.Commit([](IView& v) { AddKeywords(v, "Root", 3, {".*casino.*"}); });
  Start();
  std::map<cKXCategory, KxRegExRef> held;
  ASSERT_EQ(1, m_keywords->matchKeywords("http://h/casino", 0, held));
  Change([](IView& v) {
    for (auto it = v.GetAllObjects<IKeyword>()->GetIterator(); !it.AtEnd(); it.Next()) it.Current()->Delete();
  });
  EXPECT_TRUE(Find("http://h/casino").empty()) << "the reload ran";
  EXPECT_EQ("casino", m_keywords->getString(held.begin()->second));
}

// Searches on several threads while reloads swap the set: each search sees
// one whole set, the old or the new (run under ThreadSanitizer too).
TEST_F(KeywordTest, ReloadDuringLookups) {
  m_fx.CommitSeed();
  m_fx.Commit([](IView& v) { AddKeywords(v, "Root", 3, {"casino", "chips"}); });
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, searches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::map<unsigned short, KxRegExRef> found;
        m_keywords->GetKeywordList()->findMatches("http://h/casino/chips", 0, found);
        // Set A: 3 by "casino"; set B: 10 by "chips" then "casino".
        const bool a = found.size() == 1 && found.count(3) && found[3]->Original() == "casino";
        // "casino" comes first in the URL, yet "chips" is reported: the order of the keywords
        // decides, not the position in the text.
        const bool b = found.size() == 1 && found.count(10) && found[10]->Original() == "chips";
        if (!a && !b) ++torn;
        ++searches;
      }
    });
  }
  // Deleting and adding share one commit, so an empty set between the two would count as torn.
  // Even rounds install set B and odd rounds set A.
  for (int round = 0; round < 20; ++round) {
    Change([&](IView& v) {
      for (auto it = v.GetAllObjects<IKeyword>()->GetIterator(); !it.AtEnd(); it.Next()) it.Current()->Delete();
      if (round % 2 == 0) AddKeywords(v, "Root", 10, {"chips", "casino"});
      else AddKeywords(v, "Root", 3, {"casino", "chips"});
    });
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  // Without this the test would also pass if no reader had ever searched.
  EXPECT_GT(searches.load(), 0);
}

}  // namespace
