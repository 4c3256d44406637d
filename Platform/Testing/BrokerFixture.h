#ifndef KXTEST_BROKERFIXTURE_H
#define KXTEST_BROKERFIXTURE_H

#include <cstdint>
#include "ClearPassword.h"
#include <memory>
#include <string>

#include "IWorkspace.h"
#include "Password.h"
#include "SqlDatastore.h"

namespace kxtest {

// An in-process policy broker for tests: a private in-memory SQL store
// registered with the client library under a host name of its own, with
// one user ("admin"). Workspaces made through Library::CreateWorkspace with
// Host()/Port() reach it. Not copyable; one per test is the norm.
class BrokerFixture {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "admin-test-password";

  BrokerFixture();
  ~BrokerFixture();
  BrokerFixture(const BrokerFixture&) = delete;
  BrokerFixture& operator=(const BrokerFixture&) = delete;

  const std::string& Host() const { return m_host; }
  std::uint16_t Port() const { return 55880; }
  kstr::PolicyBroker::PolicyDB::SqlDatastore& Store() { return *m_store; }

  void AddUser(const std::string& name, const kstr::Password& password);
  // A new logon as `user` (default the admin).
  kstr::PolicyBroker::IWorkspacePtr NewWorkspace(const std::string& user = kUser,
                                                 const kstr::Password& password = kstr::MakePassword(kPassword));
  // Commits the smallest model readers expect: the web-filtering root, the
  // root role "Root" and its first sub-role "Super Administrator".
  void SeedMinimalModel();

 private:
  std::shared_ptr<kstr::PolicyBroker::PolicyDB::SqlDatastore> m_store;
  std::string m_host;
};

}  // namespace kxtest

#endif
