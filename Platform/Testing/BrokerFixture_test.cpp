/*
 * Checks the broker fixture together with the client library: that injected faults surface as the
 * client's exceptions once, that the fixture's own commits leave them armed, and that commits,
 * flushes and seeding give the expected change records. The cases on BrokerFixtureTest start with
 * one category and one workspace; the seeding case builds its own fixture. Outcome() turns an
 * exception into a string to compare, and Recorder collects what a subscription delivers. Tests
 * with a Recorder set a long ping interval and then drive delivery with FlushNotifications(), so
 * the results do not depend on timing.
 */
#include "BrokerFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "IWebFiltering.h"
#include "Library.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;
using ServerException = kstr::PolicyBroker::PolicyDB::ServerException;

namespace {

kstr::LocString Loc(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

// Needs a seeded model: the extension pointer is used without a null test, and SetUp() or
// SeedMinimalModel() has to come first.
refcnt_ptr<IRole> RootRole(IView& v) { return v.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole(); }

template <class T>
std::vector<refcnt_ptr<T>> All(const CollectionPtr<T>& c) {
  std::vector<refcnt_ptr<T>> out;
  for (auto it = c->GetIterator(); !it.AtEnd(); it.Next()) out.push_back(it.Current());
  return out;
}

// Callbacks come on the subscription thread while the test thread takes the results, hence the
// lock. Taking also empties the list, so a check sees just what came since the one before.
class Recorder : public IWorkspace::INotify {
 public:
  void OnException(const std::exception& ex) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(ex.what());
  }
  void OnDataChange(ChangeRecordColConstPtr changes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ChangeRecord& r : changes->Records()) m_records.push_back(r);
  }
  std::vector<ChangeRecord> TakeRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_records, {});
  }
  std::vector<std::string> TakeErrors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_errors, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<ChangeRecord> m_records;
  std::vector<std::string> m_errors;
};

// Runs `action`; describes how it failed: "ok", "InvalidOperation",
// "OutOfSync/<code>" or "other: <what>".
std::string Outcome(const std::function<void()>& action) {
  // The specific types are tried before the general handler, which would hide which one it was.
  // The number is the enum value: ServerProblem shows as 0 and CommProblem as 2.
  try {
    action();
    return "ok";
  } catch (const OutOfSyncException& e) {
    return "OutOfSync/" + std::to_string(static_cast<int>(e.GetCode()));
  } catch (const InvalidOperation&) {
    return "InvalidOperation";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

class BrokerFixtureTest : public ::testing::Test {
 protected:
  // On the empty store Root() also adds the minimal model. NewWorkspace() commits it together with
  // "Games", so a test starts from a store with that one category.
  void SetUp() override {
    m_fx.Root().Category(54, "Games");
    m_ws = m_fx.NewWorkspace();
  }
  void TearDown() override { m_ws->CleanupBackgroundThread(); }

  kxtest::BrokerFixture m_fx;
  IWorkspacePtr m_ws;
};

// --- the datastore boundary ---

TEST_F(BrokerFixtureTest, DatastoreFaultsBecomeTheClientExceptionsOnceEach) {
  auto edit = [](IView& v) { All(RootRole(v)->GetCategories()).at(0)->SetHierarchy(3); };
  auto read = [](IView& v) { v.GetAllObjects<ICategory>()->GetCount(); };
  // The action runs twice on one view. If the failed checkin left "News" pending, the second run
  // must not add it again.
  auto commit = [](IView& v) {
    if (!v.HasChanges()) RootRole(v)->AddCategory(nullptr, Loc("News"), 60);
    v.Checkin();
  };
  struct Case {
    const char* method;
    ServerException::Type type;
    std::string text;
    std::function<void(IView&)> action;
    const char* expected;
  };
  // Token, lost-view and plain internal errors are expected as code 0, database trouble as code 1,
  // and denied access or an invalid method as InvalidOperation.
  const Case cases[] = {
      {"Perform", ServerException::InternalError, "The View does not exist, this client must reconnect", edit,
       "OutOfSync/0"},
      {"Perform", ServerException::BadToken, "session expired", edit, "OutOfSync/0"},
      {"Perform", ServerException::NoDatabase, "no database", edit, "OutOfSync/1"},
      {"Perform", ServerException::AccessDenied, "not allowed", edit, "InvalidOperation"},
      {"Perform", ServerException::InvalidMethod, "no such method", edit, "InvalidOperation"},
      {"GetVersionedObjects", ServerException::DatabaseCorruption, "bad page", read, "OutOfSync/1"},
      {"GetVersionedObjects", ServerException::InternalError, PolicyDB::kViewGoneMessage, read, "OutOfSync/0"},
      {"Checkin", ServerException::InternalError, "disk full", commit, "OutOfSync/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.text);
    IViewPtr view = m_ws->CreateView();
    m_fx.FailNext(c.method, c.type, c.text);
    EXPECT_EQ(c.expected, Outcome([&] { c.action(*view); }));
    // Once only: the same call on the same view now goes through.
    EXPECT_EQ("ok", Outcome([&] { c.action(*view); }));
    view->Revert();
  }
}

TEST_F(BrokerFixtureTest, UnknownFaultNamesAreRefused) {
  // A misspelt name fails when it is armed; otherwise the fault would silently not fire and a test
  // could pass for the wrong reason.
  EXPECT_THROW(m_fx.FailNext("Preform", ServerException::InternalError, "x"), std::invalid_argument);
  EXPECT_THROW(m_fx.ThrowOnNext<OutOfSyncException>("GetAllObject"), std::invalid_argument);
}

// --- the client hook ---

TEST_F(BrokerFixtureTest, ThrowOnNextThrowsOnceThenWorks) {
  struct Case {
    const char* operation;
    std::function<void(IWorkspace&)> action;
  };
  auto newView = [](IWorkspace& ws) { return ws.CreateView(); };
  // Apart from the first and last case, the actions need a view first. CreateView is not the armed
  // operation there, so making the view succeeds and the fault waits for the call named.
  const Case cases[] = {
      {"CreateView", [&](IWorkspace& ws) { newView(ws); }},
      {"GetAllObjects", [&](IWorkspace& ws) { newView(ws)->GetAllObjects<ICategory>(); }},
      {"GetObject", [&](IWorkspace& ws) { newView(ws)->GetObject(IPersistentObject::ID(kRoleType, 1)); }},
      {"Advance", [&](IWorkspace& ws) { newView(ws)->Advance(IWorkspace::LatestView); }},
      {"Checkin", [&](IWorkspace& ws) { newView(ws)->Checkin(); }},
      {"Revert", [&](IWorkspace& ws) { newView(ws)->Revert(); }},
      {"CreateWorkspace", [&](IWorkspace&) {
         Library::CreateWorkspace(m_fx.Host(), m_fx.Port(), Identity(kxtest::BrokerFixture::kUser),
                                  kstr::MakePassword(kxtest::BrokerFixture::kPassword), kstr::LangID());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    m_fx.ThrowOnNext<OutOfSyncException>(c.operation);
    EXPECT_EQ("OutOfSync/0", Outcome([&] { c.action(*m_ws); }));
    EXPECT_EQ("ok", Outcome([&] { c.action(*m_ws); }));
  }
  // A fault of the caller's making, and faults queued in order.
  m_fx.ThrowOnNext("CreateView", InvalidOperation("first"));
  // Both are armed before the first call and come out in that order: InvalidOperation, then
  // CommProblem as 2, then a normal call.
  m_fx.ThrowOnNext("CreateView", OutOfSyncException(OutOfSyncException::CommProblem, "second"));
  EXPECT_EQ("InvalidOperation", Outcome([&] { m_ws->CreateView(); }));
  EXPECT_EQ("OutOfSync/2", Outcome([&] { m_ws->CreateView(); }));
  EXPECT_EQ("ok", Outcome([&] { m_ws->CreateView(); }));
}

TEST_F(BrokerFixtureTest, FixtureOwnWorkLeavesArmedFaultsToTheCodeUnderTest) {
  m_fx.ThrowOnNext<OutOfSyncException>("Checkin");
  m_fx.ThrowOnNext<OutOfSyncException>("CreateView");
  // Two faults now wait on Checkin, one in the client and one in the datastore, and one on
  // CreateView. The fixture's own commits below go through both operations and must use up none of
  // them.
  m_fx.FailNext("Checkin", ServerException::InternalError, "disk full");
  m_fx.Commit([](IView& v) { RootRole(v)->AddCategory(nullptr, Loc("News"), 60); });
  m_fx.Root().Category(61, "Sports");
  m_fx.CommitSeed();

  EXPECT_EQ("OutOfSync/0", Outcome([&] { m_ws->CreateView(); }));
  IViewPtr view = m_ws->CreateView();
  // 54 from SetUp(), 60 from Commit() and 61 from the seed, so both of the fixture's checkins went
  // through.
  EXPECT_EQ(3u, view->GetAllObjects<ICategory>()->GetCount());
  RootRole(*view)->AddCategory(nullptr, Loc("Travel"), 62);
  EXPECT_EQ("OutOfSync/0", Outcome([&] { view->Checkin(); }));  // the client's fault first
  EXPECT_EQ("OutOfSync/0", Outcome([&] { view->Checkin(); }));  // then the store's (start again)
  EXPECT_EQ("ok", Outcome([&] { view->Checkin(); }));
}

// --- commits and notifications ---

TEST_F(BrokerFixtureTest, CommitThenFlushDeliversChangeRecords) {
  Recorder rec;
  m_ws->SetPingInterval(KxTimePeriod(0, 0, 10, 0));  // only flushes drive it
  m_ws->Subscribe(true, rec);
  m_fx.FlushNotifications();
  EXPECT_TRUE(rec.TakeRecords().empty());

  std::uint32_t id = 0;
  // Commit() returns the id of the view it checked in, and the change record must carry the same
  // id.
  std::uint32_t added = m_fx.Commit([&](IView& v) {
    id = RootRole(v)->AddCategory(nullptr, Loc("News"), 60)->GetID().Object();
  });
  m_fx.FlushNotifications();
  std::vector<ChangeRecord> got = rec.TakeRecords();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(ChangeRecord::Added, got[0].GetType());
  EXPECT_EQ(added, got[0].GetViewID());
  EXPECT_EQ(IPersistentObject::ID(kCategoryType, id), got[0].GetObjectID());

  // Two commits before a single flush must arrive as two records in commit order, not merged into
  // one.
  std::uint32_t edited = m_fx.Commit([&](IView& v) { v.GetObject<ICategory>(id)->SetHierarchy(4); });
  std::uint32_t deleted = m_fx.Commit([&](IView& v) { v.GetObject<ICategory>(id)->Delete(); });
  m_fx.FlushNotifications();
  got = rec.TakeRecords();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(ChangeRecord::Edited, got[0].GetType());
  EXPECT_EQ(edited, got[0].GetViewID());
  EXPECT_EQ(ChangeRecord::Deleted, got[1].GetType());
  EXPECT_EQ(deleted, got[1].GetViewID());

  // A change that throws commits nothing.
  EXPECT_THROW(m_fx.Commit([](IView& v) {
    RootRole(v)->AddCategory(nullptr, Loc("Lost"), 70);
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  m_fx.FlushNotifications();
  EXPECT_TRUE(rec.TakeRecords().empty());
  EXPECT_EQ(1u, m_ws->CreateView()->GetAllObjects<ICategory>()->GetCount());  // "Games" alone
}

TEST_F(BrokerFixtureTest, FlushCoversEveryLiveWorkspaceAndSkipsDroppedOnes) {
  Recorder a, b;
  IWorkspacePtr other = m_fx.NewWorkspace();
  IWorkspacePtr dropped = m_fx.NewWorkspace();
  for (IWorkspace* ws : {m_ws.get(), other.get()}) ws->SetPingInterval(KxTimePeriod(0, 0, 10, 0));
  m_ws->Subscribe(true, a);
  other->Subscribe(true, b);
  // Drops the caller's handle, so the flush below must pass over this workspace instead of waiting
  // for it.
  dropped.reset();

  m_fx.Commit([](IView& v) { RootRole(v)->AddCategory(nullptr, Loc("News"), 60); });
  m_fx.FlushNotifications();
  EXPECT_EQ(1u, a.TakeRecords().size());
  EXPECT_EQ(1u, b.TakeRecords().size());
  // TearDown() does this for m_ws alone.
  other->CleanupBackgroundThread();
}

TEST_F(BrokerFixtureTest, PingFaultReachesTheSubscriberThenNotificationsResume) {
  Recorder rec;
  m_ws->SetPingInterval(KxTimePeriod(0, 0, 10, 0));
  m_ws->Subscribe(true, rec);
  // This fault is raised in the client, the later "ClientPing" one in the datastore. Either way
  // the flush must return and the subscriber hear of it exactly once.
  m_fx.ThrowOnNext<OutOfSyncException>("Ping");
  m_fx.FlushNotifications();
  EXPECT_EQ(1u, rec.TakeErrors().size());

  m_fx.FailNext("ClientPing", ServerException::InternalError, PolicyDB::kViewGoneMessage);
  m_fx.FlushNotifications();
  EXPECT_EQ(1u, rec.TakeErrors().size());

  // The subscription must survive both failures: the next commit gives one record and no further
  // error.
  m_fx.Commit([](IView& v) { RootRole(v)->AddCategory(nullptr, Loc("News"), 60); });
  m_fx.FlushNotifications();
  EXPECT_EQ(1u, rec.TakeRecords().size());
  EXPECT_TRUE(rec.TakeErrors().empty());
}

// --- seeding ---

TEST(BrokerFixtureSeed, BuilderObjectsShowInOneChangeListInAStableOrder) {
  kxtest::BrokerFixture fx;
  // The model is committed on its own before the subscription, so its objects do not count among
  // the records checked below.
  fx.SeedMinimalModel();
  IWorkspacePtr ws = fx.NewWorkspace();
  Recorder rec;
  ws->SetPingInterval(KxTimePeriod(0, 0, 10, 0));
  ws->Subscribe(true, rec);

  fx.Root()
      .Category(54, "Games")
      .Category(55, "Online Games", 54)
      .SubRole("Sales")
      .RiskClass(1, "Productivity Loss")
      .CategorySet("Default Set", ICategorySet::Default)
      .Setting("LogLevel", kstr::Any::FromUnit(3))
      .ApiCredential("api-user", kstr::MakePassword("s3cret"));
  // "Sales" is found although it is still pending. It may have its own category 54, since external
  // ids can repeat across roles.
  fx.Role("Sales").Category(54, "Games").Category(20, "Adult");
  EXPECT_THROW(fx.Role("Marketing"), std::invalid_argument);
  // No category 99 exists to be the parent. Neither refused call may leave anything in the pending
  // seed, or the count below would differ.
  EXPECT_THROW(fx.Root().Category(56, "Casino", 99), std::invalid_argument);
  fx.FlushNotifications();  // commits the seed first

  std::vector<ChangeRecord> got = rec.TakeRecords();
  // The chain on Root() adds seven objects (two categories, a sub-role, a risk class, a category
  // set, a setting and a credential) and the one on "Sales" two: 7 + 2 = 9.
  ASSERT_EQ(9u, got.size());
  for (const ChangeRecord& r : got) {
    EXPECT_EQ(ChangeRecord::Added, r.GetType());
    EXPECT_EQ(got[0].GetViewID(), r.GetViewID());  // one change list, one view
  }

  using Row = std::pair<std::int32_t, std::string>;
  auto categories = [&] {
    std::vector<std::pair<std::string, Row>> out;
    IViewPtr v = ws->CreateView();
    for (const refcnt_ptr<ICategory>& c : All(v->GetAllObjects<ICategory>())) {
      out.push_back({c->GetOwner()->As<IRole>()->GetName(), Row(c->GetExternalID(), c->GetName())});
    }
    return out;
  };
  // The order is that of creation, not of external id: in "Sales" 54 comes before 20.
  const std::vector<std::pair<std::string, Row>> expected = {
      {"Root", {54, "Games"}}, {"Root", {55, "Online Games"}}, {"Sales", {54, "Games"}}, {"Sales", {20, "Adult"}}};
  EXPECT_EQ(expected, categories());
  EXPECT_EQ(expected, categories());  // the same order from another view

  IViewPtr v = ws->CreateView();
  refcnt_ptr<IRole> root = RootRole(*v);
  std::vector<refcnt_ptr<IRole>> subs = All(root->GetSubRoles());
  ASSERT_EQ(2u, subs.size());
  EXPECT_EQ("Super Administrator", subs[0]->GetName());
  EXPECT_EQ("Sales", subs[1]->GetName());
  // Index 1 is "Online Games", which was added with 54 as its parent.
  EXPECT_EQ(54, All(root->GetCategories()).at(1)->GetParent()->GetExternalID());
  EXPECT_EQ(1, All(root->GetRiskClasses()).at(0)->GetExternalID());
  EXPECT_EQ(ICategorySet::Default, All(root->GetCategorySets()).at(0)->GetMode());
  refcnt_ptr<IWebFiltering> wf = v->GetGlobalContext().GetExtension<IWebFiltering>();
  std::vector<refcnt_ptr<ISetting>> settings = All(wf->GetSettings()->GetSettings());
  ASSERT_EQ(1u, settings.size());
  EXPECT_EQ(3u, settings[0]->GetValue().GetUnit());
  std::vector<refcnt_ptr<IApiCredential>> creds = All(v->GetAllObjects<IApiCredential>());
  ASSERT_EQ(1u, creds.size());
  EXPECT_TRUE(creds[0]->CheckPassword(kstr::MakePassword("s3cret")));
  ws->CleanupBackgroundThread();
}

}  // namespace
