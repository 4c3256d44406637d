/*
 * Exercises workspaces end to end against a test broker: change notification, check-out conflicts,
 * views that are gone, logon and asynchronous creation. Most tests share a fixture with two
 * logons, a reader and a writer. One logon changes objects in a view and checks them in, and the
 * other then sees the result as change records, as a refusal or as an unchanged snapshot. Steps
 * within a test build on each other, so the order of edits, check-ins, reverts and flushes is part
 * of what is tested. The test with the silent broker does without the fixture and sets up its own
 * directory, certificate authority and library.
 */
#include <gtest/gtest.h>
#include "ClearPassword.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "BrokerFixture.h"
#include "FakeClock.h"
#include "IWebFiltering.h"
#include "Library.h"
#include "TempCwd.h"
#include "TestCa.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::LangID;
using kstr::LocString;
using kstr::refcnt_ptr;

namespace {

LocString WsEn(const std::string& s) { return LocString(LangID(), s); }

// Callbacks may come from a workspace's background thread while the test body reads, so each
// method takes the mutex. The accessors return copies, which the test can inspect without holding
// the lock.
class Recorder : public IWorkspace::INotify {
 public:
  void OnException(const std::exception& ex) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(ex.what());
    // The cast gives null for other exception types, so the comparison adds 1 for an
    // OutOfSyncException and 0 for the rest.
    m_outOfSync += dynamic_cast<const OutOfSyncException*>(&ex) != nullptr;
  }
  void OnDataChange(ChangeRecordColConstPtr changes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = changes->GetIterator(); !it.AtEnd(); it.Next()) m_records.push_back(it.Current());
  }
  std::vector<ChangeRecord> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }
  int OutOfSync() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outOfSync;
  }

 private:
  std::mutex m_mutex;
  std::vector<ChangeRecord> m_records;
  std::vector<std::string> m_errors;
  int m_outOfSync = 0;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  // The user must exist before the second workspace logs on as that user. The reader uses the
  // fixture's default logon, which the conflict tests see as "admin".
  void SetUp() override {
    m_broker.SeedMinimalModel();
    m_broker.AddUser("writer", kstr::MakePassword("w"));
    m_reader = m_broker.NewWorkspace();
    m_writer = m_broker.NewWorkspace("writer", kstr::MakePassword("w"));
  }
  // Runs even when a test body ended early through FAIL or ASSERT, since these merely return from
  // the body.
  void TearDown() override {
    m_reader->CleanupBackgroundThread();
    m_writer->CleanupBackgroundThread();
  }
  static refcnt_ptr<IRole> RootRole(const IViewPtr& v) {
    return v->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  }

  // Declared before the workspaces, so it is destroyed after them.
  kxtest::BrokerFixture m_broker;
  IWorkspacePtr m_reader, m_writer;
};

TEST_F(WorkspaceTest, CommitReachesOtherWorkspaceAsChangeRecords) {
  Recorder rec;
  m_reader->SetPingInterval(KxTimePeriod(0, 0, 10, 0));  // only flushes drive it
  m_reader->Subscribe(true, rec);
  // Flushing before any change sets the baseline: the seeded model and the added user must not
  // show up as records.
  m_reader->FlushNotifications();
  EXPECT_TRUE(rec.Records().empty());

  IViewPtr w = m_writer->CreateView(IWorkspace::LatestView);
  refcnt_ptr<ICategory> cat = RootRole(w)->AddCategory(nullptr, WsEn("Games"), 7);
  w->Checkin();
  // Read between the first and second check-in, so it is the ID of the view that holds the add.
  // Each later check-in moves the view on by one: if the add is view 40, the edit is 41 and the
  // delete 42.
  std::uint32_t addView = w->GetID();
  cat->SetHierarchy(2);
  w->Checkin();
  cat->Delete();
  w->Checkin();

  // One flush covers three check-ins. They must stay three records in check-in order, although the
  // category is gone again by then.
  m_reader->FlushNotifications();
  std::vector<ChangeRecord> r = rec.Records();
  // ASSERT, not EXPECT, because the loop indexes three elements and must not run on a shorter
  // vector.
  ASSERT_EQ(3u, r.size());
  const ChangeRecord::Type types[] = {ChangeRecord::Added, ChangeRecord::Edited, ChangeRecord::Deleted};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(types[i], r[i].GetType());
    EXPECT_EQ(kCategoryType, r[i].GetObjectID().m_Type);
    EXPECT_EQ(cat->GetID().Object(), r[i].GetObjectID().Object());
    EXPECT_EQ(addView + i, r[i].GetViewID());
  }
  m_reader->FlushNotifications();
  EXPECT_EQ(3u, rec.Records().size());  // nothing twice
}

// Walks through the reasons a check-out is refused, each stage starting from the state the last
// one left. View a belongs to admin; b and stale belong to the writer and are taken after a's
// first check-in, so both hold all three categories.
TEST_F(WorkspaceTest, ConflictTable) {
  IViewPtr a = m_reader->CreateView(IWorkspace::LatestView);
  refcnt_ptr<IRole> rootA = RootRole(a);
  refcnt_ptr<ICategory> parent = rootA->AddCategory(nullptr, WsEn("Parent"), 1);
  refcnt_ptr<ICategory> child = rootA->AddCategory(parent.get(), WsEn("Child"), 2);
  refcnt_ptr<ICategory> lone = rootA->AddCategory(nullptr, WsEn("Lone"), 3);
  a->Checkin();
  IViewPtr b = m_writer->CreateView(IWorkspace::LatestView);
  IViewPtr stale = m_writer->CreateView(IWorkspace::LatestView);
  // Looks the object up by ID at each call, so after b advances it yields the object of the new
  // snapshot.
  auto inB = [&](const refcnt_ptr<ICategory>& c) { return b->GetObject<ICategory>(c->GetID().Object()); };
  auto id = [](const refcnt_ptr<ICategory>& c) { return c->GetID(); };

  // Concurrent edit.
  child->SetHierarchy(5);
  try {
    // The refusal comes at the edit itself, not at check-in, because a's uncommitted edit already
    // holds the child. Nothing newer is committed yet, hence IsNonLatest is false.
    inB(child)->SetHierarchy(6);
    FAIL();
  } catch (const IVersionedObject::CheckoutFailure& e) {
    EXPECT_EQ("admin@" + m_broker.Host() + ":55880", e.GetCheckedOutBy());
    EXPECT_EQ(std::vector<IPersistentObject::ID>{id(child)}, e.GetFailedObjects());
    EXPECT_FALSE(e.IsNonLatest());
  }
  a->Checkin();

  // Edit of a stale version.
  refcnt_ptr<ICategory> staleChild = stale->GetObject<ICategory>(child->GetID().Object());
  try {
    // The check-in released the child, so nobody is named as holder; what is refused now is the
    // older version in this snapshot.
    staleChild->SetHierarchy(7);
    FAIL();
  } catch (const IVersionedObject::CheckoutFailure& e) {
    EXPECT_TRUE(e.IsNonLatest());
    EXPECT_TRUE(e.GetCheckedOutBy().empty());
  }
  EXPECT_EQ(0, inB(child)->GetHierarchy());  // b still shows its own snapshot
  stale->Revert(0);

  // Delete of a referenced object.
  b->Revert(0);
  // Brings b up to a's committed edit, so that an outdated child plays no part in the next
  // refusal.
  b->Advance(IWorkspace::LatestView);
  try {
    inB(parent)->Delete();
    FAIL();
  } catch (const IVersionedObject::CheckoutFailure& e) {
    EXPECT_TRUE(e.IsReferencedByOthers());
    // Vector equality also fixes the order: the referencing child comes first, then the parent
    // whose delete was asked for.
    EXPECT_EQ((std::vector<IPersistentObject::ID>{id(child), id(parent)}), e.GetFailedObjects());
  }
  EXPECT_FALSE(inB(parent)->IsDeleted());
  // Parent, Child and Lone: the count also relies on the seeded model having no categories in this
  // role.
  EXPECT_EQ(3u, RootRole(b)->GetCategories()->GetCount());

  // Delete of a deleted object.
  lone->Delete();
  a->Checkin();
  try {
    // b has not advanced since the delete, so the lookup still finds the category in its snapshot,
    // and the refusal names who deleted it.
    inB(lone)->Delete();
    FAIL();
  } catch (const IVersionedObject::CheckoutFailure& e) {
    EXPECT_EQ("admin@" + m_broker.Host() + ":55880", e.GetDeletedBy());
  }
  // Nothing half-written: b's refused work committed nothing.
  std::uint32_t before = m_reader->CreateView()->GetID();
  // A check-in with nothing to commit must not create a view, whereas a real one raises the latest
  // view ID.
  b->Checkin();
  EXPECT_EQ(before, m_reader->CreateView()->GetID());
}

TEST_F(WorkspaceTest, OutOfSyncWhenTheViewIsGone) {
  kxtest::FakeClock clock(1700000000);
  IViewPtr old = m_reader->CreateView(IWorkspace::LatestView);
  IViewPtr w = m_writer->CreateView(IWorkspace::LatestView);
  RootRole(w)->AddCategory(nullptr, WsEn("x"), 1);
  // Makes a newer view, so the one that old shows is no longer the latest and can be cleaned up
  // once the clock has moved on.
  w->Checkin();
  clock.Advance(KxTimePeriod(1, 0, 0, 0));
  m_broker.Store().CleanupStaleData(KxTimePeriod(0, 1, 0, 0), KxTimePeriod(0, 1, 0, 0), KxTimePeriod(30, 0, 0, 0));
  try {
    old->GetAllObjects<ICategory>()->GetCount();
    FAIL();
  } catch (const OutOfSyncException& e) {
    // The broker can be reached but no longer has the view, unlike the CommProblem expected for an
    // unreachable host.
    EXPECT_EQ(OutOfSyncException::ServerProblem, e.GetCode());
  }
  Recorder rec;
  m_reader->SetPingInterval(KxTimePeriod(0, 0, 10, 0));
  m_reader->Subscribe(true, rec);
  // Here the loss is reported through OnException, once, instead of being thrown to the caller.
  m_reader->FlushNotifications();
  EXPECT_EQ(1, rec.OutOfSync());
}

TEST_F(WorkspaceTest, TransactionIdsReadOnlyAndLogon) {
  EXPECT_FALSE(m_reader->IsReadOnly());
  EXPECT_EQ("t-1", m_reader->RegisterTransactionID("t-1", KxTimePeriod(0, 0, 5, 0)));
  // The first registration wins across workspaces: asking for "t-2" while "t-1" stands returns
  // "t-1". Clearing it from one workspace clears it for the other as well.
  EXPECT_EQ("t-1", m_writer->RegisterTransactionID("t-2", KxTimePeriod(0, 0, 5, 0)));
  EXPECT_EQ("t-1", m_writer->GetTransactionID());
  EXPECT_EQ("t-1", m_writer->ClearTransactionID("t-1"));
  EXPECT_EQ("", m_reader->GetTransactionID());

  EXPECT_THROW(m_broker.NewWorkspace("admin", kstr::MakePassword("wrong")), InvalidOperation);
  try {
    Library::CreateWorkspace("nowhere", 1, Identity("admin"), kstr::MakePassword("x"), LangID());
    FAIL();
  } catch (const OutOfSyncException& e) {
    EXPECT_EQ(OutOfSyncException::CommProblem, e.GetCode());
  }
  // A range of one model; version 12 is refused, while the test with the silent broker initialises
  // the same model with 11.
  const ReqDescriptor tooNew[] = {{"OMMXE", 12, 12}};
  EXPECT_THROW(Library::Init(tooNew, tooNew + 1, true), IllegalOperation);
}

TEST_F(WorkspaceTest, AsyncCreationSucceedsOrGivesUp) {
  kxtest::FakeClock clock(1700000000);
  // The arguments are the time-out and the retry delay, both in seconds, and the start time.
  IAsyncWorkspaceCreator::WorkspaceNotify ok(60, 1, kstr::Clock::Time());
  auto creator = Library::CreateWorkspaceAsync(m_broker.Host(), m_broker.Port(), Identity("admin"),
                                               kstr::MakePassword(kxtest::BrokerFixture::kPassword), LangID(), ok);
  EXPECT_TRUE(Wait(creator));
  EXPECT_TRUE(ok.GetWorkspace());

  // Started long ago with a short time-out: the first failure gives up.
  IAsyncWorkspaceCreator::WorkspaceNotify late(10, 1, kstr::Clock::Time() - 100);
  auto failing = Library::CreateWorkspaceAsync("nowhere", 1, Identity("admin"), kstr::MakePassword("x"), LangID(), late);
  EXPECT_FALSE(Wait(failing));
  EXPECT_FALSE(late.GetWorkspace());

  IAsyncWorkspaceCreator::WorkspaceNotify retry(10, 3, kstr::Clock::Time());
  // Called directly, without a creator. With 0 of 10 s used it answers the 3 s delay in
  // milliseconds, 3000; after 11 s the time-out has passed and it gives up.
  EXPECT_EQ(3000u, retry.OnException(std::runtime_error("x")));
  clock.Advance(KxTimePeriod(0, 0, 0, 11));
  EXPECT_EQ(IAsyncWorkspaceCreator::kGiveUp, retry.OnException(std::runtime_error("x")));
}

// A broker on loopback that takes connections and never answers: its
// listening socket is never accepted from, so a TLS handshake waits for the
// whole answer time-out.
class SilentBroker {
 public:
  SilentBroker() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The address was zeroed, so port 0 lets the system pick a free one, which getsockname then
    // reads back. The calls must run in this order, and || stops at the first failure.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    m_port = ntohs(a.sin_port);
  }
  ~SilentBroker() { ::close(m_fd); }
  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// A start that finds a stop already asked drops its creator at once, often
// before the creator's thread could be interrupted: that thread then makes
// no attempt (or one that ends at once), and the drop does not wait for the
// silent broker. Several times over: either thread may come first.
TEST(AsyncWorkspaceCreatorStop, ACreatorDroppedAtOnceDoesNotWaitForASilentBroker) {
  // Comes first, so that the relative file name below lands in the temporary directory.
  kxtest::TempCwd cwd;
  kxtest::TestCa ca;
  kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nBrokerTrustFile=" + ca.CaCertFile() + "\n");
  const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
  Library::Init(std::begin(models), std::end(models), true);
  SilentBroker broker;
  for (int i = 0; i < 5; ++i) {
    // With a time-out of 600 s, giving up cannot be what makes the drop quick.
    IAsyncWorkspaceCreator::WorkspaceNotify notify(600, 1, kstr::Clock::Time());
    const auto began = std::chrono::steady_clock::now();
    // The returned creator is not kept, so it is destroyed at the end of this statement and the
    // measured time includes the drop.
    Library::CreateWorkspaceAsync("127.0.0.1", broker.Port(), Identity("admin"), kstr::MakePassword("x"), LangID(),
                                  notify);
    // The answer time-out is 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << i;
    EXPECT_FALSE(notify.GetWorkspace());
  }
}

}  // namespace

namespace {

// A process killed while it holds check-outs leaves its logon behind; the
// logon's key, kept by that process, ends it and its check-outs from a new
// one, as the workspace's own end would have.
TEST_F(WorkspaceTest, LogonKeyEndsALogonLeftBehind) {
  IViewPtr a = m_reader->CreateView(IWorkspace::LatestView);
  refcnt_ptr<ICategory> cat = RootRole(a)->AddCategory(nullptr, WsEn("Held"), 1);
  a->Checkin();
  IWorkspacePtr held = Library::CreateWorkspace(m_broker.Host(), m_broker.Port(), Identity("writer"),
                                                kstr::MakePassword("w"), LangID());
  IViewPtr w = held->CreateView(IWorkspace::LatestView);
  w->GetObject<ICategory>(cat->GetID().Object())->SetHierarchy(3);  // checked out
  EXPECT_EQ("", Library::LogonKey(m_writer));  // not the library's own
  const std::string key = Library::LogonKey(held);
  ASSERT_EQ(0u, key.find(m_broker.Host() + ":55880/")) << key;
  // After host, port and slash come exactly 64 characters.
  EXPECT_EQ(key.size(), (m_broker.Host() + ":55880/").size() + 64);
  // The same edit succeeds further down, once the logon that holds the category has ended.
  EXPECT_THROW(cat->SetHierarchy(4), IVersionedObject::CheckoutFailure);
  a->Revert(0);

  Library::EndLogon(key);
  Library::EndLogon(key);  // ended already: no failure
  refcnt_ptr<ICategory> again = a->GetObject<ICategory>(cat->GetID().Object());
  again->SetHierarchy(4);
  a->Checkin();
  // The ended logon's calls are refused as a broker that forgot it.
  EXPECT_THROW(held->GetTransactionID(), OutOfSyncException);
  // Malformed keys throw, unlike a well-formed key whose logon has already ended. Among them are
  // an empty key, one without separators, port 0, a missing host and tails shorter than 64
  // characters.
  for (const std::string& bad : {std::string(), std::string("x"), m_broker.Host() + ":55880/abc",
                                m_broker.Host() + ":0/ab", m_broker.Host() + ":55880/zz", std::string(":55880/ab")}) {
    EXPECT_THROW(Library::EndLogon(bad), InvalidOperation) << bad;
  }
}

}  // namespace
