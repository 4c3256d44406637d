// Quota agent: writing and reading the persistence file with large tables
// (persist holds both table locks for its whole run, so its time is the time
// quota callers wait), a state-server round trip on loopback, and the
// configuration's address lookup over many ranges.

#include <benchmark/benchmark.h>

#include <string>

#include "KxBStream.h"
#include "KxFileSystem.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaAgent.h"
#include "KxQuotaData_Test.h"
#include "KxStateAgent.h"
#include "KxStateServerFake.h"
#include "KxStringDevice.h"
#include "TempCwd.h"

namespace {

void Fill(KxQuotaAgent& agent, int count) {
  for (int i = 0; i < count; ++i) {
    const KxUser user(KxWString(L"LDAP://dc=corp,dc=com/cn=user") + std::to_wstring(i));
    agent.getQuotaTimeAvailable(user, KxInetAddress());
    agent.setQuotaTimeUsed(user, KxInetAddress(), 15);
    KxInetAddress address(static_cast<std::uint32_t>(0x0A000000 + i), 0);
    agent.getQuotaTimeAvailable(KxUser(L""), address);
    agent.setQuotaTimeUsed(KxUser(L""), address, 10);
  }
}

void BM_Persist(benchmark::State& state) {
  // Entered before the agent exists, so that files with relative names land in the temporary
  // directory.
  kxtest::TempCwd cwd;
  KxQuotaAgent agent(true);
  Fill(agent, static_cast<int>(state.range(0)));
  for (auto _ : state) agent.persist();
  state.counters["file_bytes"] = static_cast<double>(KxFileSystem::GetFileSize(surferFile));
}

void BM_LoadPersistedData(benchmark::State& state) {
  kxtest::TempCwd cwd;
  KxQuotaAgent agent(true);
  Fill(agent, static_cast<int>(state.range(0)));
  agent.persist();
  for (auto _ : state) {
    state.PauseTiming();
    // Runs with the clock stopped, so that each timed load starts from a cleaned-up agent instead
    // of on top of the entries of the load before.
    agent.cleanup();
    state.ResumeTiming();
    agent.loadPersistedData();
  }
  // Read after the last load, so the count shows what came back from the file, users and
  // workstations together.
  state.counters["entries"] = static_cast<double>(agent.UserEntries() + agent.WkStaEntries());
}

void BM_StateServerRoundTrip(benchmark::State& state) {
  kxtest::InMemoryStateServer server;
  // The server picks its port, so the settings can be made only once it exists, and they must be
  // in place before the agent's init().
  KxQRMSvrIniParameters::setStateServer("127.0.0.1", server.port(), 2000, 2);
  KxStateAgent agent;
  agent.init();
  KxStateAgent::QuotaInfoData record;
  record.m_timeUsed = 15;
  // Stores the record once, outside the timing, so that the GETs below ask for an address the
  // server has been given.
  agent.GetSet("10.0.0.1", &record, KxStateAgent::SET);
  for (auto _ : state) benchmark::DoNotOptimize(agent.GetSet("10.0.0.1", &record, KxStateAgent::GET));
  KxQRMSvrIniParameters::restoreDefaults();
}

void BM_AddressLookup(benchmark::State& state) {
  KxQuotaData_Test data(nullptr);
  const int ranges = static_cast<int>(state.range(0));
  for (int i = 0; i < ranges; ++i) {
    KxQuotaData::_networkRange r;
    r.beginIP = KxInetAddress(static_cast<std::uint32_t>(0x0A000000 + i * 256), 0);
    r.endIP = KxInetAddress(static_cast<std::uint32_t>(0x0A000000 + i * 256 + 255), 0);
    r.quotaTime = 30;
    data.SetData(r);
  }
  const KxInetAddress last(static_cast<std::uint32_t>(0x0A000000 + (ranges - 1) * 256 + 7), 0);
  std::uint32_t key;
  short minutes;
  for (auto _ : state) {
    data.getConfigQuotaTime(last, key, minutes);
    benchmark::DoNotOptimize(minutes);
  }
}

}  // namespace

BENCHMARK(BM_Persist)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPersistedData)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateServerRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressLookup)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
