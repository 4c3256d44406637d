// The directory agent's LDAP side: DN relations, attribute value filters and
// a one-level search of 1,000 entries against a real slapd.

#include <benchmark/benchmark.h>

#include <memory>

#include "DirectoryFixture.h"
#include "KxDASContext.h"
#include "KxDASFilter.h"
#include "KxDASLDAPForest.h"
#include "KxDASLDAPWrapper.h"
#include "SlapdServer.h"

namespace {

// The two names share five trailing components and differ in the first, so neither lies below the
// other, and a comparison from the right has to go through the whole common part.
const char* const kChild = "CN=u1,OU=Team,OU=Sales,OU=Europe,DC=corp,DC=example";
const char* const kRoot = "CN=x,OU=Team,OU=Sales,OU=Europe,DC=corp,DC=example";

void BM_CheckDependency(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KxDASLDAPWrapper::CheckDependency(kRoot, kChild));
}
BENCHMARK(BM_CheckDependency);

void BM_ContextDepends(benchmark::State& state) {
  // Both contexts are built before the loop, so parsing their names is not part of the measured
  // time.
  const KxDASContext child(kChild, SCOPE_SUBTREE, SCOPE_ONELEVEL, false, 1);
  const KxDASContext root(kRoot, SCOPE_ONELEVEL, SCOPE_SUBTREE, false, 2);
  for (auto _ : state) benchmark::DoNotOptimize(child.Depends(root));
}
BENCHMARK(BM_ContextDepends);

void BM_FilterWildcard(benchmark::State& state) {
  const KxDASFilter filter("*@corp.example", "*@example.org", WILDCARD);
  const std::string value = "firstname.lastname@corp.example";
  for (auto _ : state) benchmark::DoNotOptimize(filter.DoFilter(value));
}
BENCHMARK(BM_FilterWildcard);

void BM_FilterRegex(benchmark::State& state) {
  const KxDASFilter filter("^([a-z]+)\\.([a-z]+)@corp\\.example$", "$2.$1@example.org", REGEX);
  const std::string value = "firstname.lastname@corp.example";
  for (auto _ : state) benchmark::DoNotOptimize(filter.DoFilter(value));
}
BENCHMARK(BM_FilterRegex);

// ou=Sales of a 3,000-user directory holds 1,000 users.
void BM_OneLevelSearch1000(benchmark::State& state) {
  // A machine without a usable slapd skips the benchmark with the reason instead of failing the
  // run.
  const std::string why = kxtest::SlapdServer::Unavailable();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Static because the library may call this function several times to settle the iteration count;
  // the server is started and loaded once and then reused.
  static std::unique_ptr<kxtest::SlapdServer> slapd;
  if (!slapd) {
    slapd = std::make_unique<kxtest::SlapdServer>();
    if (!slapd->Start(kxtest::GenerateDirectoryLdif(3000, 8, 1))) {
      // The error text belongs to the server object, so it is reported before the reset. The reset
      // lets a later call try a new start.
      state.SkipWithError(slapd->Error().c_str());
      slapd.reset();
      return;
    }
  }
  KxDASLDAPForest forest;
  KxLdapConfig ldap;
  ldap.setUserFilter("(&(objectCategory=person)(objectclass=user))");
  KxLdapServerConfig server;
  server.m_serverName = "127.0.0.1";
  server.m_serverPort = slapd->Port();
  server.m_adminUsername = kxtest::kFixtureAdminDn;
  server.m_adminPassword = kxtest::kFixturePassword;
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  // Connecting happens once per call and before the loop, so the bind is not timed, just the
  // searches.
  if (wrapper.Connect("slapd", 10, 1, 60, nullptr) != TEST_SUCCESS) {
    state.SkipWithError("bind failed");
    return;
  }
  // Empties each batch of entries it is handed, so that results don't pile up in memory during a
  // search.
  struct Drop : kstr::AuthHelper::QueryCallback {
    bool Notify(kstr::AuthHelper::stringlist_t& entries) override {
      entries.clear();
      return true;
    }
  } drop;
  const std::string context = std::string("ou=Sales,") + kxtest::kFixtureSuffix;
  const StringSet_t attributes{"cn", "mail", "objectGUID", "sAMAccountName"};
  for (auto _ : state) {
    StringList_t records;
    if (wrapper.GetUsers(context, SCOPE_ONELEVEL, attributes, nullptr, records, &drop) != KxDASLDAPWrapper::Success) {
      state.SkipWithError("search failed");
      break;
    }
  }
  // The 1000 is fixed and not counted from the results, so it has to change together with the 3000
  // users generated above.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_OneLevelSearch1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
