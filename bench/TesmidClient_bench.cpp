// The API server's engine client: one LKUP round trip (connect, request,
// reply, close) against the simulated engine on 127.0.0.2, with a custom
// database of `urls` entries loaded so the answer comes from the database.
#include <benchmark/benchmark.h>

#include <string>

#include "CatEngineSim.h"
#include "CustomDBBuilder.h"
#include "TempCwd.h"
#include "TesmidClient.h"

namespace tesmid_client_bench {

void BM_TesmidLookupRoundTrip(benchmark::State& state) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/cdb1.db";
  {
    CustomDBBuilder builder(path, false, "", "");
    builder.AddCategory(1900, "en-US", "Shops", "", 0);
    for (int64_t i = 0; i < state.range(0); ++i)
      builder.AddURL("http://host" + std::to_string(i) + ".example/", {1900});
    if (builder.BuildDatabase() != CustomDBBuilder::kBuildOk) {
      state.SkipWithError("cannot write the custom database");
      return;
    }
  }
  kxpeers::CatEngineSim sim(kxpeers::CatEngineTable(), 0, "127.0.0.2");
  TesmidClient client("127.0.0.2", std::to_string(sim.port()));
  client.CustomDbLoad(path);
  const std::string url = "http://host" + std::to_string(state.range(0) / 2) + ".example/a";
  for (auto _ : state) client.Lookup(url, "10.0.0.1", {1900});
}
BENCHMARK(BM_TesmidLookupRoundTrip)->ArgName("urls")->Arg(10)->Arg(100000)->UseRealTime();

}  // namespace tesmid_client_bench

BENCHMARK_MAIN();
