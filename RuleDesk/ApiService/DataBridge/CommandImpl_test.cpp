/*
 * Runs the API's commands against a fake broker seeded with a small tree of roles, and checks
 * result texts, error codes, log lines and what ends up stored. SetUp commits the seed and opens
 * m_agent. A test then either passes a queue to Run, where an Invoker executes it and checks in or
 * reverts, or builds one implementation and calls it directly. Outcomes of a queue are mostly read
 * through a fresh Agent(), which sees committed data; the effects of a direct call stay in
 * m_agent's view until that is reverted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AddCategoryImpl.h"
#include "AddUrlsImpl.h"
#include "BrokerAgent.h"
#include "BrokerFixture.h"
#include "Collection.h"
#include "DataBridgeExceptions.h"
#include "DeleteCategoryImpl.h"
#include "DeleteUrlsImpl.h"
#include "FakeService.h"
#include "ICatToRC.h"
#include "ICategoryNotification.h"
#include "ICategorySet.h"
#include "IDispositions.h"
#include "InspectionProbe.h"
#include "Invoker.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "KxRegEx.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "ResetPlatform.h"

using namespace kstr::PolicyBroker;
using kstr::refcnt_ptr;
using MXE::BandwidthOptimization;
using MXE::CategoryDisposition;
using MXE::ICategorySet;

namespace {

typedef CommandImplBase::IRolePtr RolePtr;
typedef CommandImplBase::ICategoryPtr CatPtr;

const char* const kInvokerLog = "RuleDesk.DataBridge.Invoker";
// Also the name under which Inspect reads the agent's exception counters.
const char* const kCommandAgentLog = "RuleDesk.DataBridge.BrokerAgent";

// Root: built-ins 10 "Shop" (with subcategory 11), 20 "Äpfel", 1899 created
// outside the API, API categories 1900 "Api Top" with children 1901 and
// 1902, and 1950 "Api Other" holding URLs and addresses. The SA role has the
// direct sub-roles "Sales" and "Support"; "Sales" has "Deep".
class CommandImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    const BandwidthOptimization none(BandwidthOptimization::None, false, 0);
    // The URLs of 1950 are seeded in descending order, so a command that sorts the list can be
    // told from one that leaves or extends it. Only 1950 has both URLs and addresses; 1901 has
    // just URLs and 1900 just addresses.
    m_fx.Root()
        .Category(10, "Shop")
        .Category(11, "Shop Sub", 10)
        .Category(20, "\xC3\x84pfel")
        .Category(1899, "Outside")
        .Category(1900, "Api Top")
        .AddedByApi(1900)
        .ChildCategory(1901, "Api Child", 1900)
        .AddedByApi(1901)
        .ChildCategory(1902, "Api Child 2", 1900)
        .AddedByApi(1902)
        .Category(1950, "Api Other")
        .AddedByApi(1950)
        .CustomUrls(1950, {"http://c.example", "http://b.example", "http://a.example"})
        .CustomIps(1950, {"10.0.0.1-10.0.0.9", "10.0.0.5-10.0.0.5"})
        .CustomUrls(1901, {"http://child.example"})
        .CustomIps(1900, {"10.1.0.1-10.1.0.1"})
        .Disposition("Block one", CategoryDisposition::Block, false, none)
        .Disposition("Block two", CategoryDisposition::Block, false, none)
        .CategorySetTemplate("Root template")
        .CategorySet("Normal", ICategorySet::Normal)
        .CategorySet("Default", ICategorySet::Default)
        .CategorySet("Monitor", ICategorySet::MonitorOnly)
        .CategorySet("Permit", ICategorySet::PermitAll)
        .CategorySet("BlockAll", ICategorySet::BlockAll)
        .RiskClass(1, "Security Risk")
        .RiskClass(2, "Productivity")
        .CatToRC(1900, 1)
        .CatToRC(1900, 2)
        .CatToRC(1901, 1)
        .CategoryNotification(1900)
        .CategoryNotification(1902);
    // Neither the disposition here nor the one of "Sales" counts as a plain block, so adding a
    // category has to create "APIBlock" in both roles. Root has two plain ones and needs no new
    // one.
    m_fx.Role("Super Administrator")
        .Disposition("Keywords", CategoryDisposition::Block, true, none)
        .CategorySetTemplate("SA template")
        .CategorySet("SA normal", ICategorySet::Normal)
        .CategoryNotification(1900)
        .SubRole("Sales")
        .SubRole("Support");
    m_fx.Role("Sales")
        .Disposition("Files", CategoryDisposition::Block, false, none, {3})
        .CategorySetTemplate("Sales template")
        .CategorySet("Sales normal", ICategorySet::Normal)
        .Category(60, "Sales Own")
        .SubRole("Deep");
    m_fx.Role("Support").CategorySetTemplate("Support template");
    // "Deep" sits two levels below the SA role, so it serves as the role that adding a category
    // must neither check for names nor change.
    m_fx.Role("Deep").Category(70, "Deep Only").CategorySetTemplate("Deep template").CategorySet("Deep normal");
    // The seed has to be committed before the agent is opened, since the agent reads what is
    // stored.
    m_fx.CommitSeed();
    m_agent = Agent();
  }
  // A fault that was set up but never hit must not carry over into the next test.
  void TearDown() override { test::ClearFaults(); }

  // Every call opens a separate agent with its own view, so a test can compare what was committed
  // with what m_agent holds.
  static BrokerAgent_ptr Agent() {
    auto agent = std::make_shared<BrokerAgent>(true, false);
    agent->Init();
    return agent;
  }
  // Walks the role tree from the root with an explicit stack and returns null if no role has the
  // name. The comparison is exact, and role names in the seed are unique, so the visiting order
  // doesn't matter.
  static RolePtr RoleNamed(const BrokerAgent_ptr& agent, const std::string& name) {
    std::vector<RolePtr> todo{agent->GetRootRole()};
    while (!todo.empty()) {
      RolePtr r = todo.back();
      todo.pop_back();
      if (r->GetName() == name) return r;
      for (auto it = r->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next()) todo.push_back(it.Current());
    }
    return RolePtr();
  }
  // Searches the root role alone and returns null for a missing number, which the tests use to
  // prove a deletion.
  static CatPtr Cat(const BrokerAgent_ptr& agent, int number) {
    for (auto it = agent->GetRootRole()->GetCategories()->GetIterator(); !it.AtEnd(); it.Next())
      if (it.Current()->GetExternalID() == number) return it.Current();
    return CatPtr();
  }
  // Compares names exactly, unlike FindCategoryByName, so the stored spelling is checked as well.
  static CatPtr CatNamed(const BrokerAgent_ptr& agent, const std::string& name) {
    for (auto it = agent->GetRootRole()->GetCategories()->GetIterator(); !it.AtEnd(); it.Next())
      if (it.Current()->GetName() == name) return it.Current();
    return CatPtr();
  }
  static std::vector<std::string> Urls(const BrokerAgent_ptr& agent, int number) {
    CommandImplBase base(agent);
    CatPtr c = Cat(agent, number);
    auto obj = base.FindCustomizedUrlByCategory(c, agent->GetRootRole());
    return obj ? obj->GetStringSequence() : std::vector<std::string>{"<none>"};
  }
  static std::vector<std::string> Ips(const BrokerAgent_ptr& agent, int number) {
    CommandImplBase base(agent);
    CatPtr c = Cat(agent, number);
    auto obj = base.FindCustomizedIpByCategory(c, agent->GetRootRole());
    return obj ? obj->GetStringSequence() : std::vector<std::string>{"<none>"};
  }
  // Runs the queue through a fresh invoker on m_agent; returns the error.
  std::string Run(CommandBase::Commands_t& commands) {
    // An empty string means success. Exceptions not derived from std::exception pass through, so a
    // test that expects one calls the invoker itself.
    try {
      Invoker(m_agent).ProcessCommands(commands);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  template <class T, class... A>
  static std::shared_ptr<T> Cmd(A&&... a) {
    return std::make_shared<T>(std::forward<A>(a)...);
  }

  // The order of these members matters: m_config is built from m_fx, and m_service from the
  // address of m_config. Destruction runs in reverse, so the agent's pointer is released before
  // the broker it works on.
  kxtest::BrokerFixture m_fx;
  kxtest::FakeArbiterConfig m_config{m_fx};
  kxtest::FakeService<KxArbiterConfigBase> m_service{&m_config};
  BrokerAgent_ptr m_agent;
};

// Returns the text of a DataFetchError, which also covers the RequestRefused thrown by the checks.
// Any other exception escapes and fails the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const DataBridgeExceptions::DataFetchError& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- invoker ----

TEST_F(CommandImplTest, AFailingCommandRevertsEveryChangeAndPassesOn) {
  // Two commands succeed in the view, the third names a parent that doesn't exist, and the fourth
  // would be valid but must not be reached.
  CommandBase::Commands_t q{Cmd<AddCategoryCommand>("New One", "", 0),
                            Cmd<AddUrlsCommand>("Api Other", ApiDefinitions::Urls_t{"http://new.example"}),
                            Cmd<AddCategoryCommand>("Late", "", 4242),
                            Cmd<AddCategoryCommand>("Never", "", 0)};
  EXPECT_EQ(Run(q), "Parent category ID: 4242 doesn't exist in role: Root");
  // Commands that ran before the failure keep their OK code and result text, even though their
  // work is undone.
  EXPECT_EQ(q[0]->GetErrorCode(), CommandBase::OK);
  EXPECT_EQ(q[0]->GetResult(), "Added category: New One, parent ID: 0");
  EXPECT_EQ(q[1]->GetErrorCode(), CommandBase::OK);
  EXPECT_EQ(q[2]->GetErrorCode(), CommandBase::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(q[2]->GetResult(), "Parent category ID: 4242 doesn't exist in role: Root");
  // EMPTY is the code of a command that was never executed.
  EXPECT_EQ(q[3]->GetErrorCode(), CommandBase::EMPTY);
  // Read through a second agent, the new category is missing and 1950 still has its three seeded
  // URLs, not four.
  auto fresh = Agent();
  EXPECT_FALSE(CatNamed(fresh, "New One"));
  EXPECT_EQ(Urls(fresh, 1950).size(), 3u);
}

TEST_F(CommandImplTest, EmptyQueueChecksInAndReadOnlyKindsAreSkipped) {
  {
    // With nothing queued the invoker still checks in, as the second log line shows.
    kxtest::LogCapture cap(kInvokerLog, kstr::diag::LV_DEBUG);
    CommandBase::Commands_t q;
    EXPECT_EQ(Run(q), "");
    EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "Start to process commands, queue size: 0"));
    EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "Checked in current view: "));
  }
  auto get = Cmd<UrlsCommandBase>("Api Other");
  get->SetResult("kept");
  // Overrides the action so that the queue holds a read-only kind, which the invoker has no
  // implementation to run for.
  struct GetUrls : UrlsCommandBase {
    using UrlsCommandBase::UrlsCommandBase;
    ACTION_t GetAction() const override { return GET_URLS; }
  };
  auto getUrls = Cmd<GetUrls>("Api Other");
  getUrls->SetResult("kept");
  // The skipped command comes first, so the URL added by the second proves that the queue goes on
  // after it.
  CommandBase::Commands_t q{getUrls, Cmd<AddUrlsCommand>("Api Other", ApiDefinitions::Urls_t{"http://z.example"})};
  kxtest::LogCapture cap(kInvokerLog, kstr::diag::LV_ERROR);
  EXPECT_EQ(Run(q), "");
  // Skipping sets an error code but leaves an existing result alone, and Run still reports
  // success.
  EXPECT_EQ(q[0]->GetErrorCode(), CommandBase::BAD_REQUEST);
  EXPECT_EQ(q[0]->GetResult(), "kept");
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Unexpected command ignored, type: 8,  continue for next"));
  EXPECT_EQ(q[1]->GetErrorCode(), CommandBase::OK);
  EXPECT_EQ(Urls(Agent(), 1950).back(), "http://z.example");
}

TEST_F(CommandImplTest, RootRoleIsCheckedOutOnlyForCategoryCommands) {
  Invoker invoker(m_agent);
  // Neither command carries data: nothing is executed here, and the decision rests on the kinds in
  // the queue.
  CommandBase::Commands_t urlsOnly{Cmd<AddUrlsCommand>("Api Other"), Cmd<DeleteIpsCommand>("Api Other")};
  invoker.CheckoutKestrionRoleIfNeeded(urlsOnly);
  // A checkout counts as a change in the view, so HasChanges shows whether the role was checked
  // out.
  EXPECT_FALSE(m_agent->GetView()->HasChanges());
  // One category command is enough, even if it isn't the first in the queue.
  CommandBase::Commands_t mixed{Cmd<AddUrlsCommand>("Api Other"), Cmd<DeleteCategoryCommand>("Api Top")};
  invoker.CheckoutKestrionRoleIfNeeded(mixed);
  EXPECT_TRUE(m_agent->GetView()->HasChanges());
}

TEST_F(CommandImplTest, ACommandOfAnotherClassFailsTheDowncastAndACheckinFailureIsCounted) {
  // Claims the action ADD_URLS without being an AddUrlsCommand, so the invoker chooses the URL
  // branch by action and then fails to convert the object.
  struct Odd : CommandBase {
    ACTION_t GetAction() const override { return ADD_URLS; }
  };
  CommandBase::Commands_t odd{std::make_shared<Odd>()};
  // Calls the invoker directly because Run would reduce the exception to its text and lose the
  // type.
  EXPECT_THROW(Invoker(m_agent).ProcessCommands(odd), std::runtime_error);
  EXPECT_EQ(odd[0]->GetResult(), "Cannot downcast command object");
  EXPECT_EQ(odd[0]->GetErrorCode(), CommandBase::INTERNAL_SERVER_ERROR);

  // The agent counts the failed check-in before the invoker reports it.
  const kstr::diag::KxInspector::Values zero{
      {"TotalExceptionCount", "0"}, {"OutOfSyncExceptionCount", "0"}, {"InvalidExceptionCount", "0"}};
  // The comparison further down is absolute, so the counters have to start at zero.
  ASSERT_EQ(kxtest::Inspect(kCommandAgentLog), zero);
  // With the empty queue below, the check-in is the only step left that can fail.
  m_fx.ThrowOnNext<InvalidOperation>("Checkin");
  CommandBase::Commands_t none;
  EXPECT_EQ(Run(none), "Failed to check in current view");
  // An InvalidOperation raises the total and the invalid count by one each; the out-of-sync count
  // stays at 0.
  const kstr::diag::KxInspector::Values counted{
      {"TotalExceptionCount", "1"}, {"OutOfSyncExceptionCount", "0"}, {"InvalidExceptionCount", "1"}};
  EXPECT_EQ(kxtest::Inspect(kCommandAgentLog), counted);
}

TEST_F(CommandImplTest, AnExceptionOfNoStandardKindFailsTheCommandAsUnexpected) {
  // Adding URLs reads no collection of the whole view; adding a category does.
  m_fx.ThrowOnNext("GetAllObjects", 42);
  // The fault passes over the URL command and strikes the first category command, which leaves one
  // command done, one failed and one never run.
  CommandBase::Commands_t q{Cmd<AddUrlsCommand>("Api Other", ApiDefinitions::Urls_t{"http://new.example"}),
                            Cmd<AddCategoryCommand>("New One", "", 0),
                            Cmd<AddCategoryCommand>("Never", "", 0)};
  kxtest::LogCapture cap(kInvokerLog, kstr::diag::LV_ERROR);
  // An int isn't a std::exception, so Run couldn't catch it; this block does the same job for int.
  int thrown = 0;
  try {
    Invoker(m_agent).ProcessCommands(q);
  } catch (int e) {
    thrown = e;
  }
  EXPECT_EQ(thrown, 42) << "the same exception passes on";
  EXPECT_EQ(q[0]->GetErrorCode(), CommandBase::OK);
  EXPECT_EQ(q[1]->GetErrorCode(), CommandBase::INTERNAL_SERVER_ERROR);
  // Such an exception has no text to show, so the command gets a fixed one.
  EXPECT_EQ(q[1]->GetResult(), "Unexpected error");
  EXPECT_EQ(q[2]->GetErrorCode(), CommandBase::EMPTY);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Command failed, type: 1, error code: 7, result: Unexpected error"));
  // The revert must reach the invoker's own view as well as the stored data: 1950 is back to 3
  // URLs in both.
  EXPECT_FALSE(m_agent->GetView()->HasChanges());
  EXPECT_EQ(Urls(m_agent, 1950).size(), 3u);
  EXPECT_EQ(Urls(Agent(), 1950).size(), 3u);
}

// ---- look-ups and checks ----

TEST_F(CommandImplTest, LookupsAndChecks) {
  // The look-ups need just an agent, so the base class can be tested without a command.
  CommandImplBase base(m_agent);
  RolePtr root = m_agent->GetRootRole();
  // The search text starts with a lower-case letter outside ASCII and goes on in capitals, the
  // reverse of the seeded name, so both kinds of letter have to fold.
  EXPECT_EQ(base.FindCategoryByName("\xC3\xA4PFEL", root, false)->GetExternalID(), 20);
  EXPECT_EQ(base.FindCategoryByName("SHOP", root, false)->GetExternalID(), 10);
  EXPECT_FALSE(base.FindCategoryByName("Shops", root, false));
  // "Shop" exists but wasn't added by the API, so the API-only search must not see it.
  EXPECT_FALSE(base.FindCategoryByName("Shop", root, true));
  // Names are the same without regard to case, in ASCII or not; only letters fold.
  struct Names {
    const char* a;
    const char* b;
    bool same;
  };
  // The pair "@[" and "`{" lies just outside the letter ranges with the same distance of 0x20 as
  // between capitals and small letters: 0x40 and 0x60, 0x5B and 0x7B. Folding by that bit without
  // a range test would wrongly make them equal.
  for (const Names& n : {Names{"Shop", "sHOP", true}, Names{"Shop", "Sho", false}, Names{"Shop", "Shoq", false},
                         Names{"@[", "`{", false}, Names{"\xC3\x84pfel", "\xC3\xA4PFEL", true},
                         Names{"\xC3\x84pfel", "Apfel", false}}) {
    EXPECT_EQ(CommandImplBase::SameName(n.a, n.b), n.same) << n.a << " / " << n.b;
  }

  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // The first row and the row for 1899 name a category that exists but isn't the API's: one check
  // says it can't be found, the other that it is custom. Rows 1901 and 11 show that the
  // subcategory rule holds with and without the API mark.
  const Case cases[] = {
      {[&] { base.CheckAndGetApiCategory("Outside", 0); }, "Cannot find category: Outside"},
      {[&] { base.CheckAndGetApiCategory("", 42); }, "Cannot find category: 42"},
      {[&] { base.CheckAndGetApiCategory("X", 7); }, "Category name: X and ID: 7 invalid"},
      {[&] { base.CheckAndGetApiCategory("", 0); }, "Category name:  and ID: 0 invalid"},
      {[&] { base.CheckIfParentIdValid(1899, root); }, "Parent category ID: 1899 is a custom category"},
      {[&] { base.CheckIfParentIdValid(1901, root); }, "Parent category ID: 1901 is a subcategory"},
      {[&] { base.CheckIfParentIdValid(11, root); }, "Parent category ID: 11 is a subcategory"},
      {[&] { base.CheckIfParentIdValid(555, root); }, "Parent category ID: 555 doesn't exist in role: Root"},
      {[&] { base.CheckIfCategoryNameExists("shop", root, false); }, "Category name: shop exists on role: Root"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.call), c.message);
  // Either key works alone, the name in any case, and a subcategory such as 1901 is found as well.
  EXPECT_EQ(base.CheckAndGetApiCategory("api top", 0)->GetExternalID(), 1900);
  EXPECT_EQ(base.CheckAndGetApiCategory("", 1901)->GetExternalID(), 1901);
  // Null is the valid answer for parent 0 and means a top-level category, not a failure.
  EXPECT_FALSE(base.CheckIfParentIdValid(0, root));
  // 20 lies below the custom range and is allowed without the API mark, while 1900 lies inside it
  // and is allowed because of the mark.
  EXPECT_EQ(base.CheckIfParentIdValid(20, root)->GetExternalID(), 20);
  EXPECT_EQ(base.CheckIfParentIdValid(1900, root)->GetExternalID(), 1900);
}

// ---- add category ----

TEST_F(CommandImplTest, AddCategoryValidation) {
  // Pins the length of both patterns, so an edit that adds or loses a character fails here even if
  // no case below notices it.
  EXPECT_EQ(std::strlen(AddCategoryImpl::NamePattern()), 59u);
  EXPECT_EQ(std::strlen(AddCategoryImpl::DescriptionPattern()), 27u);
  // Twenty two-byte letters make 40 bytes, under the limit of 50 by either count; the case shows
  // that letters outside ASCII are accepted, not where the limit lies.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "\xC3\xA9";
  struct Case {
    std::string name, description;
    bool valid;
  };
  // A name may have 1 to 50 characters and a description up to 400. "Default" is reserved in any
  // case, but only as the whole text, so "Default x" passes. Dots, commas, square brackets and
  // line breaks are accepted in a description but refused in a name.
  const Case cases[] = {
      {std::string(50, 'n'), "", true},     {std::string(51, 'n'), "", false},
      {"", "", false},                      {twenty, "", true},
      {"Default", "", false},               {"DEFAULT", "", false},
      {"Default x", "", true},              {"ok", std::string(400, 'd'), true},
      {"ok", std::string(401, 'd'), false}, {"ok", "a. b, [c]\nd", true},
      {"ok", "a # b", false},               {"ok", "default", false},
      {"a.b", "", false},                   {"a,b", "", false},
      {"a[b", "", false},                   {"a\tb", "", false},
      {"a`b", "", false},                   {"a-b_c (d) e", "a-b_c (d) e", true},
  };
  for (const Case& c : cases) {
    // Calls the validation by itself, so neither the duplicate check nor the parent check can
    // affect the outcome.
    AddCategoryImpl impl(AddCategoryCommand(c.name, c.description, 0), m_agent);
    const std::string m = Message([&] { impl.ValidateCategoryData(); });
    if (c.valid) {
      EXPECT_EQ(m, "<no error>") << c.name;
    } else {
      // The refusal quotes both fields, whichever of them was at fault.
      EXPECT_EQ(m, "Category name: " + c.name + " or description: " + c.description + "   invalid") << c.name;
    }
  }
}

TEST_F(CommandImplTest, AddCategoryPlacement) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Names clash regardless of case, and not just in the root role: "Sales" is a direct sub-role of
  // the SA role, so its own categories count too.
  const Case refused[] = {{"shop sub", "Category name: shop sub exists on role: Root"},
                          {"SALES OWN", "Category name: SALES OWN exists on role: Sales"}};
  for (const Case& c : refused) {
    AddCategoryImpl impl(AddCategoryCommand(c.name, "", 0), m_agent);
    EXPECT_EQ(Message([&] { impl.Execute(); }), c.message);
  }

  // The role "Deep" already has a category of this name, but lies too far down to be checked, so
  // the command must succeed.
  CommandBase::Commands_t q{Cmd<AddCategoryCommand>("Deep Only", "about", 0)};
  ASSERT_EQ(Run(q), "");
  EXPECT_EQ(q[0]->GetResult(), "Added category: Deep Only, parent ID: 0");
  auto fresh = Agent();
  CatPtr added = CatNamed(fresh, "Deep Only");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->IsAddedByAPI());
  EXPECT_EQ(added->GetDescription(), "about");
  // 1899 to 1902 are taken, which makes 1903 the first gap; the used 1950 further up has no
  // influence.
  EXPECT_EQ(added->GetExternalID(), 1903) << "lowest free number from 1899 up";

  // Shortens a map entry to text: the action number, then "k" if keywords are blocked, or "-" if
  // the map has no entry for the new category. A plain block therefore reads "1", and the SA
  // role's own "Keywords" disposition would show up as "1k".
  auto dispositionOf = [&](const MXE::CategoryMap& map) -> std::string {
    const CategoryDisposition* d = map.Find(*added);
    return d ? std::to_string(d->GetAction()) + (d->GetBlockKeywords() ? "k" : "") : "-";
  };
  // Templates and Normal/Default sets of root, SA and its direct sub-roles.
  for (const char* role : {"Root", "Super Administrator", "Sales", "Support"})
    EXPECT_EQ(dispositionOf(RoleNamed(fresh, role)->GetCategorySetTemplate()->GetMap()), "1") << role;
  // "Deep" is a sub-role of "Sales", not a direct one of the SA role, so its template stays
  // without an entry.
  EXPECT_EQ(dispositionOf(RoleNamed(fresh, "Deep")->GetCategorySetTemplate()->GetMap()), "-");
  // Gathers the sets of several roles under their names alone, which works because no two seeded
  // sets share a name.
  std::map<std::string, std::string> sets;
  for (const char* role : {"Root", "Super Administrator", "Sales", "Deep"})
    for (auto it = RoleNamed(fresh, role)->GetCategorySets()->GetIterator(); !it.AtEnd(); it.Next())
      sets[it.Current()->GetName()] = dispositionOf(it.Current()->GetMap());
  // In the root role the monitor-only, permit-all and block-all sets get no entry; the normal and
  // default ones do.
  const std::map<std::string, std::string> expected{
      {"Normal", "1"},   {"Default", "1"},   {"Monitor", "-"},      {"Permit", "-"},
      {"BlockAll", "-"}, {"SA normal", "1"}, {"Sales normal", "1"}, {"Deep normal", "-"}};
  EXPECT_EQ(sets, expected);

  // "APIBlock" only where no plain block disposition existed.
  auto names = [&](const char* role) {
    std::vector<std::string> out;
    for (auto it = RoleNamed(fresh, role)->GetCategoryDispositions()->GetIterator(); !it.AtEnd(); it.Next())
      out.push_back(it.Current()->GetName());
    return out;
  };
  // Root reuses one of its two plain blocks, so its list is unchanged.
  EXPECT_EQ(names("Root"), (std::vector<std::string>{"Block one", "Block two"}));
  // The created disposition comes after the seeded one, since that one blocks keywords too and
  // can't be reused.
  EXPECT_EQ(names("Super Administrator"), (std::vector<std::string>{"Keywords", "APIBlock"}));
  EXPECT_EQ(names("Sales"), (std::vector<std::string>{"Files", "APIBlock"}));

  // Mapped to "Security Risk" in the root role.
  int mapped = 0;
  // Counts the mappings instead of stopping at the first, so a duplicate would fail the test.
  // Pointers can be compared because both sides come from the same agent.
  for (auto it = fresh->GetRootRole()->GetCatToRCs()->GetIterator(); !it.AtEnd(); it.Next())
    if (it.Current()->GetCategory().get() == added.get()) {
      EXPECT_EQ(it.Current()->GetRiskClass()->GetName(), "Security Risk");
      ++mapped;
    }
  EXPECT_EQ(mapped, 1);
}

TEST_F(CommandImplTest, AddCategoryUnderAnApiParentWithoutAnExactRiskClass) {
  // Changes the risk class name to lower case. That look-up is exact, unlike the one for category
  // names, so the class no longer counts as found.
  m_fx.Commit([](IView& v) {
    auto root = v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
    for (auto it = root->GetRiskClasses()->GetIterator(); !it.AtEnd(); it.Next())
      if (it.Current()->GetName() == "Security Risk")
        it.Current()->SetLocName(kstr::LocString(kstr::LangID(), "security risk"));
  });
  // The agent from SetUp was opened before this commit, so it is replaced by one that starts from
  // the changed data.
  m_agent = Agent();
  CommandBase::Commands_t q{Cmd<AddCategoryCommand>("Child New", "", 1900)};
  ASSERT_EQ(Run(q), "");
  EXPECT_EQ(q[0]->GetResult(), "Added category: Child New, parent ID: 1900");
  auto fresh = Agent();
  CatPtr added = CatNamed(fresh, "Child New");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->GetParent()->GetExternalID(), 1900);
  // A missing risk class doesn't fail the command; the category is created and simply has no
  // mapping.
  for (auto it = fresh->GetRootRole()->GetCatToRCs()->GetIterator(); !it.AtEnd(); it.Next())
    EXPECT_NE(it.Current()->GetCategory().get(), added.get());
}

// ---- add URLs and addresses ----

TEST_F(CommandImplTest, AddUrlsAndAddresses) {
  // Without any URLs the command is passed over: it keeps the EMPTY code and an empty result, and
  // the rest of the queue still runs.
  auto emptyUrls = Cmd<AddUrlsCommand>("Api Other");
  // Addresses the category by name in another case and by ID. The result repeats the key as the
  // request gave it, with its kind in brackets.
  CommandBase::Commands_t q{
      emptyUrls,
      Cmd<AddUrlsCommand>("API OTHER", ApiDefinitions::Urls_t{"http://a.example", "http://d.example"}),
      Cmd<AddUrlsCommand>(ApiDefinitions::CATEGORY_ID(1902), ApiDefinitions::Urls_t{"http://n.example"}),
      Cmd<AddIpsCommand>("Api Other", ApiDefinitions::IPs_t{{"10.0.0.1", "10.0.0.9"}})};
  ASSERT_EQ(Run(q), "");
  EXPECT_EQ(emptyUrls->GetErrorCode(), CommandBase::EMPTY);
  EXPECT_EQ(emptyUrls->GetResult(), "");
  EXPECT_EQ(q[1]->GetResult(), "Added 2 URLs to category: API OTHER (name)");
  EXPECT_EQ(q[2]->GetResult(), "Added 1 URLs to category: 1902 (external ID)");
  EXPECT_EQ(q[3]->GetResult(), "Added 1 IP addresses to category: Api Other (name)");
  auto fresh = Agent();
  // Adding appends at the end and neither sorts nor removes duplicates, so a.example is now stored
  // twice.
  EXPECT_EQ(Urls(fresh, 1950), (std::vector<std::string>{"http://c.example", "http://b.example", "http://a.example",
                                                         "http://a.example", "http://d.example"}));
  // 1902 had no URL object before, so the command had to create one.
  EXPECT_EQ(Urls(fresh, 1902), (std::vector<std::string>{"http://n.example"}));
  // Addresses behave alike: the range that was already stored first is appended again at the end.
  EXPECT_EQ(Ips(fresh, 1950).back(), "10.0.0.1-10.0.0.9");

  // A URL without a protocol is stored once per protocol; the result counts
  // it once, as the PUT's answer does.
  auto bare = Cmd<AddUrlsCommand>("Api Other");
  // The expansion happens in AddUrl. URLs handed over as a list, as above, are stored as given, so
  // two of them count as two.
  bare->AddUrl("shop.example.org");
  ASSERT_EQ(bare->GetUrls().size(), 3u);
  CommandBase::Commands_t one{bare};
  ASSERT_EQ(Run(one), "");
  EXPECT_EQ(bare->GetResult(), "Added 1 URLs to category: Api Other (name)");

  // The category exists, but URLs may be added only to categories the API created, so it's
  // reported as not found.
  CommandBase::Commands_t outside{Cmd<AddUrlsCommand>("Outside", ApiDefinitions::Urls_t{"http://x.example"})};
  EXPECT_EQ(Run(outside), "Cannot find category: Outside");
}

// ---- delete category ----

TEST_F(CommandImplTest, DeleteTopLevelCategoryTakesChildrenAndEveryReference) {
  // Gives 1900 a third child that has entries in sets and templates of several roles, so the
  // deletion below has such references to clean up.
  CommandBase::Commands_t q{Cmd<AddCategoryCommand>("Temp", "", 1900)};
  ASSERT_EQ(Run(q), "");  // blocks the new child in every relevant role
  CommandBase::Commands_t del{Cmd<DeleteCategoryCommand>(ApiDefinitions::CATEGORY_ID(1900))};
  ASSERT_EQ(Run(del), "");
  EXPECT_EQ(del[0]->GetResult(), "Deleted category: 1900 (external ID)");
  auto fresh = Agent();
  // Deleting the parent takes its seeded children along, and the one added above.
  for (int n : {1900, 1901, 1902}) EXPECT_FALSE(Cat(fresh, n)) << n;
  EXPECT_FALSE(CatNamed(fresh, "Temp"));
  EXPECT_TRUE(Cat(fresh, 1950));
  // The seeded notifications refer to 1900 and 1902 only, so none may remain in either role.
  for (const char* role : {"Root", "Super Administrator"}) {
    EXPECT_EQ(RoleNamed(fresh, role)->GetCategoryNotifications()->GetCount(), 0u) << role;
    for (auto it = RoleNamed(fresh, role)->GetCategorySets()->GetIterator(); !it.AtEnd(); it.Next()) {
      const MXE::CategoryMap map = it.Current()->GetMap();
      // Map entries are keyed by category number. The seed puts no entry there for 1950, so a
      // number from 1900 up would be left over from a deleted category.
      for (const auto& e : map.Entries()) EXPECT_LT(e.first, 1900) << role;
    }
  }
  // Covers the child mappings too: 1901 had one from the seed and "Temp" got one when it was
  // added.
  EXPECT_EQ(fresh->GetRootRole()->GetCatToRCs()->GetIterator().AtEnd(), true) << "both mappings of 1900 gone";
  // What remains belongs to 1950; the URL object of 1901 and the address object of 1900 went with
  // their categories.
  EXPECT_EQ(fresh->GetRootRole()->GetCustomizedUrls()->GetCount(), 1u);
  EXPECT_EQ(fresh->GetRootRole()->GetCustomizedIps()->GetCount(), 1u);
}

TEST_F(CommandImplTest, DeleteSubcategoryOrRefuseOutsideCategory) {
  CommandBase::Commands_t q{Cmd<DeleteCategoryCommand>("api child")};
  ASSERT_EQ(Run(q), "");
  EXPECT_EQ(q[0]->GetResult(), "Deleted category: api child (name)");
  auto fresh = Agent();
  EXPECT_FALSE(Cat(fresh, 1901));
  // Deleting a child leaves its parent and its sibling in place.
  EXPECT_TRUE(Cat(fresh, 1900));
  EXPECT_TRUE(Cat(fresh, 1902));
  // The child's URLs are deleted with it and not handed up to the parent, which never had a URL
  // object.
  EXPECT_EQ(Urls(fresh, 1900), (std::vector<std::string>{"<none>"}));

  DeleteCategoryImpl outside(DeleteCategoryCommand("Outside"), m_agent);
  EXPECT_EQ(Message([&] { outside.Execute(); }), "Cannot find category: Outside");
  // The refusal comes before anything is checked out, so there is nothing to revert.
  EXPECT_FALSE(m_agent->GetView()->HasChanges());

  // Nothing refers to 1950 but its objects: no set, template or role checked out.
  DeleteCategoryImpl plain(DeleteCategoryCommand("Api Other"), m_agent);
  // Calls the clean-up steps one by one on a category without references. Each may check out an
  // object only if it has something to remove from it, so the view must stay unchanged.
  plain.UnassignDisposition(m_agent->GetRootRole(), Cat(m_agent, 1950));
  plain.UnassignRiskClass(m_agent->GetRootRole(), Cat(m_agent, 1950));
  plain.DeleteCategoryNotifications(m_agent->GetRootRole(), Cat(m_agent, 1950));
  EXPECT_FALSE(m_agent->GetView()->HasChanges());
}

// ---- delete URLs and addresses ----

TEST_F(CommandImplTest, DeleteUrls) {
  struct Case {
    ApiDefinitions::Urls_t request;
    CommandBase::ERRORCODE_t code;
    std::string result;
    std::vector<std::string> after;
  };
  const std::string x = " category: Api Other (name)";
  const std::vector<std::string> all{"http://c.example", "http://b.example", "http://a.example"};
  // A successful deletion writes the rest back sorted, so a, c follows from c, b, a. "*" takes the
  // whole list, and an unknown URL beside it doesn't matter. URLs compare with regard to case, so
  // the capitals match nothing and the list keeps its order. A URL given twice is deleted and
  // counted once.
  const Case cases[] = {
      {{"http://b.example"}, CommandBase::OK, "Deleted 1 URLs from" + x, {"http://a.example", "http://c.example"}},
      {{"*", "http://zzz.example"}, CommandBase::OK, "Deleted 3 URLs from" + x, {"<none>"}},
      {{"HTTP://B.EXAMPLE"}, CommandBase::OK, "Cannot find any specified URLs in" + x, all},
      {{"http://a.example", "http://a.example"}, CommandBase::OK, "Deleted 1 URLs from" + x,
       {"http://b.example", "http://c.example"}},
  };
  for (const Case& c : cases) {
    // These deletions stay in the view of m_agent without a check-in, so reverting gives the next
    // case its three URLs back.
    m_agent->GetView()->Revert(0);
    DeleteUrlsImpl impl(DeleteUrlsCommand("Api Other", c.request), m_agent);
    kxtest::LogCapture cap("RuleDesk.DataBridge.Invoker.DeleteUrlsImpl", kstr::diag::LV_INFO);
    impl.Execute();
    // Finding none of the URLs still counts as OK; only the result text tells the difference.
    EXPECT_EQ(impl.GetErrorCode(), c.code) << c.result;
    EXPECT_EQ(impl.GetResult(), c.result);
    EXPECT_EQ(Urls(m_agent, 1950), c.after) << c.result;
    // Selects the last case, the one with a repeated URL: its first copy uses up the match, so the
    // second is logged as not found.
    if (c.request.size() == 2 && c.request[0] != "*") {
      EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "URLs not found list: http://a.example"));
    }
  }
  m_agent->GetView()->Revert(0);

  // One by one until no object is left, then "No URLs".
  for (const std::string& u : all) {
    // Each deletion goes through the invoker and is checked in, so the next starts from the
    // shortened list. The third one empties it and removes the object.
    CommandBase::Commands_t q{Cmd<DeleteUrlsCommand>("Api Other", ApiDefinitions::Urls_t{u})};
    ASSERT_EQ(Run(q), "");
  }
  EXPECT_EQ(Urls(Agent(), 1950), (std::vector<std::string>{"<none>"}));
  CommandBase::Commands_t again{Cmd<DeleteUrlsCommand>("Api Other", ApiDefinitions::Urls_t{"http://a.example"})};
  // A category without a URL object gives BAD_REQUEST but throws nothing, so Run reports success
  // and the check-in still takes place.
  ASSERT_EQ(Run(again), "");
  EXPECT_EQ(again[0]->GetErrorCode(), CommandBase::BAD_REQUEST);
  EXPECT_EQ(again[0]->GetResult(), "No URLs associated with" + x);

  // A deletion without any URLs throws, whereas adding without any is passed over quietly.
  DeleteUrlsImpl empty(DeleteUrlsCommand("Api Other"), m_agent);
  EXPECT_EQ(Message([&] { empty.Execute(); }), "URLs are empty");
  DeleteIpsImpl emptyIps(DeleteIpsCommand("Api Other"), m_agent);
  EXPECT_EQ(Message([&] { emptyIps.Execute(); }), "IP addresses are empty");
}

TEST_F(CommandImplTest, DeleteIps) {
  const std::string x = " category: Api Other (name)";
  {
    kxtest::LogCapture cap("RuleDesk.DataBridge.Invoker.DeleteIpsImpl", kstr::diag::LV_INFO);
    // A "*" as the end of a range is no wildcard: the third entry is looked up as plain text and
    // isn't found. The other two match both stored ranges.
    DeleteIpsImpl impl(DeleteIpsCommand("Api Other", ApiDefinitions::IPs_t{{"10.0.0.1", "10.0.0.9"},
                                                                          {"10.0.0.5", "10.0.0.5"},
                                                                          {"10.0.0.1", "*"}}),
                       m_agent);
    impl.Execute();
    EXPECT_EQ(impl.GetResult(), "Deleted 2 IP addresses from" + x);
    EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "IP address deleted list: 10.0.0.1-10.0.0.9,10.0.0.5"));
    EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "IP addresses not found list: 10.0.0.1-*"));
    EXPECT_EQ(Ips(m_agent, 1950), (std::vector<std::string>{"<none>"}));
  }
  m_agent->GetView()->Revert(0);
  {
    kxtest::LogCapture cap("RuleDesk.DataBridge.Invoker.DeleteIpsImpl", kstr::diag::LV_INFO);
    DeleteIpsImpl impl(DeleteIpsCommand("Api Other", ApiDefinitions::IPs_t{{"10.0.0.1", "10.0.0.8"}}), m_agent);
    impl.Execute();
    EXPECT_EQ(impl.GetResult(), "Cannot find any specified IP addresses in" + x);
    EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "Cannot find any specified IP addresses in" + x));
  }
  m_agent->GetView()->Revert(0);
  {
    kxtest::LogCapture cap("RuleDesk.DataBridge.Invoker.DeleteIpsImpl", kstr::diag::LV_INFO);
    // A "*" as the start address selects every stored range.
    DeleteIpsImpl impl(DeleteIpsCommand("Api Other", ApiDefinitions::IPs_t{{"*", "*"}}), m_agent);
    impl.Execute();
    EXPECT_EQ(impl.GetResult(), "Deleted 2 IP addresses from" + x);
    // The request names no range, so this list has to come from the stored texts, which must
    // therefore be readable as ranges.
    EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "IP address deleted list: 10.0.0.1-10.0.0.9,10.0.0.5"));
  }
  m_agent->GetView()->Revert(0);

  // A stored text that is no range fails a wildcard deletion; all reverted.
  m_fx.Root().CustomIps(1902, {"not a range"});
  // Commits the extra object and then reopens the agent, as in SetUp, so that the commands see it.
  m_fx.CommitSeed();
  m_agent = Agent();
  // The first deletion succeeds in the view and the second fails on the unreadable text, so the
  // first must be undone as well.
  CommandBase::Commands_t q{Cmd<DeleteIpsCommand>("Api Other", ApiDefinitions::IPs_t{{"10.0.0.1", "10.0.0.9"}}),
                            Cmd<DeleteIpsCommand>("Api Child 2", ApiDefinitions::IPs_t{{"*", ""}})};
  EXPECT_EQ(Run(q), "Failed to delete IP addresses from category: Api Child 2 (name)");
  EXPECT_EQ(q[1]->GetErrorCode(), CommandBase::INTERNAL_SERVER_ERROR);
  // Both ranges of 1950 are stored again, or still, after the failed queue.
  EXPECT_EQ(Ips(Agent(), 1950).size(), 2u);
  // Without the invoker the failed implementation itself ends with BAD_REQUEST; the
  // INTERNAL_SERVER_ERROR seen above is what the command gets when the invoker handles the
  // exception.
  DeleteIpsImpl direct(DeleteIpsCommand("Api Child 2", ApiDefinitions::IPs_t{{"*", ""}}), m_agent);
  EXPECT_THROW(direct.Execute(), DataBridgeExceptions::DataFetchError);
  EXPECT_EQ(direct.GetErrorCode(), CommandBase::BAD_REQUEST);
}

}  // namespace
