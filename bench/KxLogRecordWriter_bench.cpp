// Version-6 record writing for a dynamic request with four extended records
// (block, referrer, login name from user-path-cache hits, cloud application)
// at 1 and 8 threads, where the writers' one process-wide lock shows; and
// the cost of a user-path-cache hit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "FakeService.h"
#include "KxBStream.h"
#include "KxDynamicLogRequest.h"
#include "KxLogAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxUserPathCache.h"
#include "KxVersion6Sender.h"
#include "ScopedSingleton.h"
#include "ScriptedUserService.h"

namespace {

// A log agent with a user path cache over a scripted user service.
struct Environment {
  Environment() {
    KxQRMSvrIniParameters::setUseLoginID(true);
    // The path must equal the one in Request and in the cache benchmark, or their lookups would
    // not find this user.
    users.Add(L"LDAP://srv/cn=Jane Doe,ou=Sales,dc=corp", L"Jane Doe", L"jdoe");
    agent.SetUserPathCache(std::make_shared<KxUserPathCache>(10000, 3600));
  }
  // Declared before service, which points at it; likewise agent comes before slot. Members are
  // built in this order and destroyed in reverse.
  kxtest::ScriptedUserService users;
  kxtest::FakeService<KxUserServiceBase> service{&users};
  KxLogAgent agent;
  kxtest::ScopedSingleton<KxLogAgent> slot{&agent};
};

Environment& Env() {
  // Initialised once even when several threads arrive together, and never deleted, so its
  // destructor does not run at process exit.
  static Environment* env = new Environment();
  return *env;
}

KxDynamicLogRequest Request() {
  KxDynamicLogRequest r;
  r.setUrl("http://www.example.com/some/path/page.html?q=1");
  r.setSourceAddress(KxInetAddress("10.1.2.3"));
  r.setDestAddress(KxInetAddress("93.184.216.34"));
  r.setSrcServerAddress(KxInetAddress("10.0.0.1"));
  r.setTime(1800000000);
  r.setCategory(64);
  r.setKeyword("blocked-word");
  r.setUsername("LDAP://srv/cn=Jane Doe,ou=Sales,dc=corp");
  r.m_method = "GET";
  r.m_contentType = "text/html";
  r.m_policyName = "Default";
  r.m_refererUrl = "http://www.example.com/";
  r.m_cloudAppData = KxExtendedCloudApplicationLog(5, "Example Drive", 3, 2, "Storage");
  return r;
}

void BM_Version6Encode(benchmark::State& state) {
  // Called for its effect: the log agent, its cache and the user service must be in place before
  // the first send.
  Env();
  KxDynamicLogRequest request = Request();
  KxVersion6Sender sender;
  std::string bytes;
  for (auto _ : state) {
    // Each iteration encodes one record into an empty buffer; without this the records would pile
    // up and the byte total below would be wrong.
    bytes.clear();
    KxStringDevice device(bytes);
    KxBStream stream(device);
    sender.send(&stream, request);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The buffer holds the last record only, and every iteration encodes the same request, so its
  // size stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Version6Encode)->Threads(1)->Threads(8)->UseRealTime();

void BM_UserPathCacheHit(benchmark::State& state) {
  Env();
  const std::shared_ptr<KxUserPathCache> cache = Env().agent.GetUserPathCache();
  const KxWString path = L"LDAP://srv/cn=Jane Doe,ou=Sales,dc=corp";
  KxWString full, login;
  // An untimed first call loads the cache, so the loop measures hits.
  cache->GetUserLoginAndFullName(path, full, login);
  for (auto _ : state) benchmark::DoNotOptimize(cache->GetUserLoginAndFullName(path, full, login));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserPathCacheHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
