/*
 * Stands up an in-process broker over an in-memory SQL store and registers it under two host
 * names. Code under test connects through m_host, which leads to the fault-injecting datastore,
 * while the fixture's own workspace uses m_ownHost, which leads straight to the store. Seeding
 * gathers changes in m_seed until CommitSeed() checks them in, and NewWorkspace(), Commit() and
 * FlushNotifications() call that first. Handed-out workspaces are wrapped in a Handle that shares
 * a Tracked record with the fixture, so that a flush can find those still held.
 */
#include "BrokerFixture.h"

#include <atomic>
#include <stdexcept>

#include "IWebFiltering.h"
#include "Library.h"
#include "RefCounted.h"
#include "ResetPlatform.h"

namespace kxtest {

using namespace kstr::PolicyBroker;
using kstr::refcnt_ptr;

namespace {

// Faults a test leaves armed are dropped on a platform reset, so that they do not fire in a later
// test.
ResetHook s_reset("PolicyClient.Faults", [] { test::ClearFaults(); });

kstr::LocString Loc(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

}  // namespace

// What the fixture knows of a workspace it handed out: the workspace while
// the caller holds it, null after.
struct BrokerFixture::Tracked {
  std::mutex mutex;
  IWorkspace* workspace = nullptr;  // kept alive by the Handle below
};

namespace {

// The workspace handed to the caller: the client's own, plus the fixture's
// weak reference, cleared when the caller drops it.
class Handle : public kstr::RefCounted<kstr::ThreadSafeCount, IWorkspace> {
 public:
  // Tracked is private to BrokerFixture and cannot be named here, so its type is deduced from the
  // argument.
  template <class T>
  Handle(IWorkspacePtr inner, std::shared_ptr<T> tracked) : m_inner(std::move(inner)) {
    m_clear = [tracked] {
      std::lock_guard<std::mutex> lock(tracked->mutex);
      tracked->workspace = nullptr;
    };
    std::lock_guard<std::mutex> lock(tracked->mutex);
    tracked->workspace = m_inner.get();
  }
  // Clearing runs before m_inner is released, so the pointer in Tracked does not outlive the
  // workspace it refers to.
  ~Handle() override { m_clear(); }

  IViewPtr CreateView(std::uint32_t viewID) override { return m_inner->CreateView(viewID); }
  void Subscribe(bool on, INotify& notify) override { m_inner->Subscribe(on, notify); }
  void CleanupBackgroundThread() override { m_inner->CleanupBackgroundThread(); }
  void FlushNotifications() override { m_inner->FlushNotifications(); }
  void SetPingInterval(const KxTimePeriod& interval) override { m_inner->SetPingInterval(interval); }
  bool IsReadOnly() override { return m_inner->IsReadOnly(); }
  std::string RegisterTransactionID(const std::string& id, const KxTimePeriod& timeout) override {
    return m_inner->RegisterTransactionID(id, timeout);
  }
  std::string ClearTransactionID(const std::string& id) override { return m_inner->ClearTransactionID(id); }
  std::string GetTransactionID() override { return m_inner->GetTransactionID(); }
  const kstr::LangID& GetLangID() const override { return m_inner->GetLangID(); }

 private:
  IWorkspacePtr m_inner;
  std::function<void()> m_clear;
};

}  // namespace

BrokerFixture::BrokerFixture() {
  static std::atomic<int> s_count{0};
  // The port is the same for each fixture, so the counter keeps them apart: the first gets
  // "inproc-1" and "inproc-1.fixture".
  m_host = "inproc-" + std::to_string(++s_count);
  m_ownHost = m_host + ".fixture";
  m_store = PolicyDB::SqlDatastore::OpenSqlite(":memory:");
  m_store->SetHashIterations(10);  // hashing speed is not under test
  m_store->AddUser(kUser, kstr::MakePassword(kPassword));
  m_faulty = std::make_shared<FaultInjectingDatastore>(m_store);
  const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
  Library::Init(models, models + 3, true);
  Library::RegisterDatastore(m_host, Port(), m_faulty);
  Library::RegisterDatastore(m_ownHost, Port(), m_store);
}

BrokerFixture::~BrokerFixture() {
  test::ClearFaults();
  // The seed view and the workspace go before the host they were opened on is unregistered.
  m_seed.reset();
  m_own.reset();
  Library::UnregisterDatastore(m_ownHost, Port());
  Library::UnregisterDatastore(m_host, Port());
}

void BrokerFixture::AddUser(const std::string& name, const kstr::Password& password) {
  m_store->AddUser(name, password);
}

IWorkspacePtr BrokerFixture::NewWorkspace(const std::string& user, const kstr::Password& password) {
  CommitSeed();
  IWorkspacePtr ws = Library::CreateWorkspace(m_host, Port(), Identity(user), password, kstr::LangID());
  auto tracked = std::make_shared<Tracked>();
  m_handedOut.push_back(tracked);
  return IWorkspacePtr(new Handle(std::move(ws), tracked));
}

IWorkspacePtr BrokerFixture::Own() {
  if (!m_own) {
    // m_ownHost avoids the datastore faults alone; the suspension keeps faults armed in the client
    // library from firing here.
    test::ScopedFaultSuspension quiet;
    m_own = Library::CreateWorkspace(m_ownHost, Port(), Identity(kUser), kstr::MakePassword(kPassword),
                                     kstr::LangID());
  }
  return m_own;
}

IViewPtr BrokerFixture::SeedView() {
  test::ScopedFaultSuspension quiet;
  // A view with pending changes is returned as it is, so successive Root() and Role() calls add to
  // the same change list.
  if (!m_seed) {
    m_seed = Own()->CreateView(IWorkspace::LatestView);
  } else if (!m_seed->HasChanges()) {
    m_seed->Advance(IWorkspace::LatestView);  // others may have committed since
  }
  return m_seed;
}

RoleBuilder BrokerFixture::Root() {
  test::ScopedFaultSuspension quiet;
  IViewPtr view = SeedView();
  refcnt_ptr<MXE::IWebFiltering> wf = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
  if (!wf) wf = MXE::AddWebFiltering(*view, Loc("Web Filtering"));
  refcnt_ptr<MXE::IRole> root = wf->GetRootRole();
  if (!root) {
    root = wf->AddRootRole(Loc("Root"));
    root->AddSubRole(Loc("Super Administrator"));
  }
  return RoleBuilder(view, root);
}

namespace {
// Searches depth first, the role itself before its sub-roles; with duplicate names the first one
// met wins, and no match gives null.
refcnt_ptr<MXE::IRole> FindRole(const refcnt_ptr<MXE::IRole>& role, const std::string& name) {
  if (role->GetName() == name) return role;
  for (auto it = role->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (refcnt_ptr<MXE::IRole> found = FindRole(it.Current(), name)) return found;
  }
  return refcnt_ptr<MXE::IRole>();
}
}  // namespace

RoleBuilder BrokerFixture::Role(const std::string& name) {
  test::ScopedFaultSuspension quiet;
  IViewPtr view = SeedView();
  refcnt_ptr<MXE::IWebFiltering> wf = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
  refcnt_ptr<MXE::IRole> root = wf ? wf->GetRootRole() : refcnt_ptr<MXE::IRole>();
  refcnt_ptr<MXE::IRole> role = root ? FindRole(root, name) : refcnt_ptr<MXE::IRole>();
  if (!role) throw std::invalid_argument("no role named \"" + name + "\" to seed");
  return RoleBuilder(view, role);
}

void BrokerFixture::CommitSeed() {
  test::ScopedFaultSuspension quiet;
  // The view is kept after the checkin, and SeedView() advances it on the next use.
  if (m_seed && m_seed->HasChanges()) m_seed->Checkin();
}

void BrokerFixture::SeedMinimalModel() {
  Root();
  CommitSeed();
}

std::uint32_t BrokerFixture::Commit(const std::function<void(IView&)>& change) {
  test::ScopedFaultSuspension quiet;
  CommitSeed();
  IViewPtr view = Own()->CreateView(IWorkspace::LatestView);
  change(*view);  // on a throw the view goes, and its change list with it
  view->Checkin();
  return view->GetID();
}

void BrokerFixture::FlushNotifications() {
  CommitSeed();
  std::vector<std::weak_ptr<Tracked>> live;
  for (const std::weak_ptr<Tracked>& weak : m_handedOut) {
    std::shared_ptr<Tracked> tracked = weak.lock();
    if (!tracked) continue;
    IWorkspacePtr ws;
    {
      // Dropping the Handle takes this same lock before it releases the workspace, so the pointer
      // is good while the lock is held. The flush comes after unlocking, because it blocks and the
      // drop would have to wait for it.
      std::lock_guard<std::mutex> lock(tracked->mutex);
      if (!tracked->workspace) continue;
      ws = IWorkspacePtr(tracked->workspace, true);
    }
    live.push_back(weak);
    // No fault suspension covers this call, so an armed "Ping" fault still reaches the subscriber.
    ws->FlushNotifications();
  }
  // Entries whose workspace was dropped are left out here, which keeps the list from growing.
  m_handedOut.swap(live);
}

void BrokerFixture::FailNext(const std::string& method, ServerException::Type type, const std::string& text) {
  m_faulty->FailNext(method, type, text);
}

}  // namespace kxtest
