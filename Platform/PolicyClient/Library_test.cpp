/*
 * Checks how CreateWorkspace finds a store for a host that has none registered, using a real
 * SQLite file in a temporary directory. The fixture calls Init and puts one user in the file; the
 * tests then name that file, a missing one or none in KX_POLICY_STORE and log on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "ClearPassword.h"
#include "Library.h"
#include "PolicyExceptions.h"
#include "SqlDatastore.h"
#include "TempCwd.h"

using namespace kstr::PolicyBroker;

namespace {

const ReqDescriptor kModels[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};

// Sets KX_POLICY_STORE while it lives.
class ScopedPolicyStore {
 public:
  explicit ScopedPolicyStore(const std::string& path) { setenv("KX_POLICY_STORE", path.c_str(), 1); }
  ~ScopedPolicyStore() { unsetenv("KX_POLICY_STORE"); }
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

IWorkspacePtr Logon(const std::string& host, std::uint16_t port, const std::string& user, const char* password) {
  return Library::CreateWorkspace(host, port, Identity(user), kstr::MakePassword(password), kstr::LangID());
}

class LibraryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Library::Init(std::begin(kModels), std::end(kModels), true);
    m_file = m_dir.path() + "/policy.db";
    auto store = PolicyDB::SqlDatastore::OpenSqlite(m_file);
    store->SetHashIterations(10);
    store->AddUser("svc", kstr::MakePassword("svc-pw"));
  }
  // The registry lasts for the whole process, so a host left in it would keep its store in later
  // tests.
  void TearDown() override {
    for (const char* host : {"env-a", "env-b", "env-missing", "env-none"}) Library::UnregisterDatastore(host, 4711);
  }

  kxtest::TempCwd m_dir;
  std::string m_file;
};

TEST_F(LibraryStoreTest, NamedStoreServesAnyUnregisteredHostAndStaysRegistered) {
  {
    ScopedPolicyStore env(m_file);
    IWorkspacePtr ws = Logon("env-a", 4711, "svc", "svc-pw");
    ASSERT_TRUE(ws);
    ws->CleanupBackgroundThread();
    // A wrong password still fails: the store checks the logon as usual.
    EXPECT_THROW(Logon("env-b", 4711, "svc", "wrong"), InvalidOperation);
  }
  // Registered for the host: found again without the variable.
  IWorkspacePtr again = Logon("env-a", 4711, "svc", "svc-pw");
  again->CleanupBackgroundThread();
}

TEST_F(LibraryStoreTest, WithoutTheVariableOrWithAMissingFileThereIsNoBroker) {
  // With the variable unset the call goes on to the remote datastore, and the failure comes from
  // there.
  EXPECT_THROW(Logon("env-none", 4711, "svc", "svc-pw"), OutOfSyncException);

  const std::string missing = m_dir.path() + "/absent.db";
  ScopedPolicyStore env(missing);
  try {
    Logon("env-missing", 4711, "svc", "svc-pw");
    FAIL() << "a missing store file must not serve";
  } catch (const OutOfSyncException& e) {
    EXPECT_NE(std::string(e.what()).find("absent.db"), std::string::npos) << e.what();
  }
  // Shows that the file was refused before SQLite could create it.
  EXPECT_FALSE(Exists(missing));
}

}  // namespace
