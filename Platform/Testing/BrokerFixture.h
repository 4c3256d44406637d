#ifndef KXTEST_BROKERFIXTURE_H
#define KXTEST_BROKERFIXTURE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "ClearPassword.h"
#include "FaultInjectingDatastore.h"
#include "IWorkspace.h"
#include "Password.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "RoleBuilder.h"
#include "SqlDatastore.h"

namespace kxtest {

// An in-process policy broker for tests: a private in-memory SQL store
// behind a FaultInjectingDatastore, registered with the client library under
// a host name of its own, with one user ("admin"). Workspaces made through
// NewWorkspace, or Library::CreateWorkspace with Host()/Port(), reach it.
//
// Seeding: Root() and Role(name) add objects to a pending seed view of the
// fixture's own workspace; the seed is checked in as one change list by
// CommitSeed(), and before NewWorkspace, Commit and FlushNotifications do
// their work.
//
// The fixture's own work (seed, Commit) bypasses both kinds of fault
// injection, so armed faults are left for the code under test.
//
// Use from the test's thread. Not copyable; one per test is the norm.
class BrokerFixture {
 public:
  using ServerException = kstr::PolicyBroker::PolicyDB::ServerException;
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "admin-test-password";

  BrokerFixture();
  // Disarms the faults it armed; workspaces handed out may outlive it.
  ~BrokerFixture();
  BrokerFixture(const BrokerFixture&) = delete;
  BrokerFixture& operator=(const BrokerFixture&) = delete;

  const std::string& Host() const { return m_host; }
  std::uint16_t Port() const { return 55880; }
  // The store itself, past the fault injection.
  kstr::PolicyBroker::PolicyDB::SqlDatastore& Store() { return *m_store; }

  void AddUser(const std::string& name, const kstr::Password& password);
  // A new logon as `user` (default the admin). FlushNotifications covers it
  // until the caller drops it.
  kstr::PolicyBroker::IWorkspacePtr NewWorkspace(const std::string& user = kUser,
                                                 const kstr::Password& password = kstr::MakePassword(kPassword));

  // The root role "Root"; on an empty store it first makes the smallest
  // model readers expect: the web-filtering root, the root role and its
  // first sub-role "Super Administrator".
  RoleBuilder Root();
  // The role named `name` (the root role or any sub-role, committed or
  // pending); throws std::invalid_argument when there is none.
  RoleBuilder Role(const std::string& name);
  // Checks in the pending seed; nothing when there is none.
  void CommitSeed();
  // Root() and CommitSeed().
  void SeedMinimalModel();

  // Runs `change` on a fresh latest view of a second workspace and checks it
  // in; returns the new view id once the checkin is done. When `change`
  // throws, nothing is committed and the exception propagates.
  std::uint32_t Commit(const std::function<void(kstr::PolicyBroker::IView&)>& change);

  // Commits the pending seed, then blocks until the subscription thread of
  // every live workspace handed out by NewWorkspace has run a ping begun
  // after this call and delivered its callbacks.
  void FlushNotifications();

  // The next call of datastore method `method` (an IDatastore member name)
  // throws ServerException(type, text) instead, once.
  void FailNext(const std::string& method, ServerException::Type type, const std::string& text);
  // The datastore in front of the store: scripted answers, log-on count.
  FaultInjectingDatastore& Faulty() { return *m_faulty; }
  // The next time the client reaches `operation` (see
  // PolicyClientTestHooks.h), it throws `fault`, once.
  template <class E>
  void ThrowOnNext(const std::string& operation, E fault) {
    kstr::PolicyBroker::test::ArmFault(operation, [fault] { throw fault; });
  }
  // The same with a default E: OutOfSyncException(ServerProblem, text) or
  // E(text), the text naming the operation.
  template <class E>
  void ThrowOnNext(const std::string& operation) {
    const std::string text = "injected fault at " + operation;
    if constexpr (std::is_same_v<E, kstr::PolicyBroker::OutOfSyncException>) {
      ThrowOnNext(operation, E(E::ServerProblem, text));
    } else {
      ThrowOnNext(operation, E(text));
    }
  }

 private:
  struct Tracked;
  kstr::PolicyBroker::IWorkspacePtr Own();
  kstr::PolicyBroker::IViewPtr SeedView();

  std::shared_ptr<kstr::PolicyBroker::PolicyDB::SqlDatastore> m_store;
  std::shared_ptr<FaultInjectingDatastore> m_faulty;
  std::string m_host;
  std::string m_ownHost;  // the raw store, for the fixture's own workspace
  kstr::PolicyBroker::IWorkspacePtr m_own;
  kstr::PolicyBroker::IViewPtr m_seed;
  std::vector<std::weak_ptr<Tracked>> m_handedOut;
};

}  // namespace kxtest

#endif
