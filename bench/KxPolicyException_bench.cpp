// Policy exceptions: a manager lookup that misses every level (1,000
// exceptions, 100 groups, 200 ranges), the exception URL list over 10,000
// entries on 2,000 hosts, the password-override query with 1,000 clients,
// and a full load of 1,000 exceptions with its write-lock hold time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "KxGroup.h"
#include "KxPasswordOverriders.h"
#include "KxPolicyExceptionManager.h"
#include "KxPolicyExceptionTestSupport.h"
#include "LogConfig.h"

namespace {

using kstr::PolicyBroker::MakeKxWString;

std::string ExcHost(int i) { return "h" + std::to_string(i) + ".example"; }
std::string ExcGroup(int g) { return "WinNT://corp/g" + std::to_string(g); }
std::string ExcRange(int r, int last) { return "10." + std::to_string(r / 200) + "." + std::to_string(r % 200) + "." + std::to_string(last); }

// The using-declaration makes Load public here, so BM_ExceptionLoad can repeat it on a manager
// that init() has already set up.
class ExcBenchManager : public KxPolicyExceptionManager {
 public:
  using KxPolicyExceptionManager::Load;
};

// 1,000 exceptions: 500 over 100 groups, 400 over 200 ranges, 100 global.
struct ExcWorld {
  // Seeds the whole model before Connect(), then gives the bench user its groups, and creates the
  // manager last. The loops below share out e0 to e999 in blocks that do not overlap, so an
  // exception belongs to groups, to ranges or to the root, but not to two of these.
  ExcWorld() {
    kxtest::RoleBuilder root = world.Fx().Root();
    for (int i = 0; i < 1000; ++i) {
      root.PolicyException({.name = "e" + std::to_string(i), .block = i % 2 == 0,
                            .urls = {"http://" + ExcHost(i) + "/p" + std::to_string(i)}});
    }
    for (int i = 900; i < 1000; ++i) root.ExceptionRule("e" + std::to_string(i), 1);
    // Group g takes e(5g) to e(5g + 4), so group 99 ends at e499. AssignException names no client
    // and relies on the Group call just before it.
    for (int g = 0; g < 100; ++g) {
      root.Group(ExcGroup(g));
      for (int k = 0; k < 5; ++k) root.AssignException("e" + std::to_string(g * 5 + k));
    }
    // Range r takes e(500 + 2r) and the one after it: r = 199 gets e898 and e899, just below the
    // global block that starts at e900.
    for (int r = 0; r < 200; ++r) {
      root.Network(ExcRange(r, 1), ExcRange(r, 200));
      for (int k = 0; k < 2; ++k) root.AssignException("e" + std::to_string(500 + r * 2 + k));
    }
    world.Connect();
    std::vector<std::string> groups;
    // The paths go through KxGroup to get the lower-case form. The bench user is in g0 to g2 and
    // so is reached by e0 to e14.
    for (int g = 0; g < 3; ++g) groups.push_back(makeString(KxGroup(MakeKxWString(ExcGroup(g))).getLowerPath()));
    world.Groups("WinNT://corp/bench", groups);
    // Made once the broker agent exists; goes before the world.
    manager = std::make_unique<ExcBenchManager>();
    manager->init();
  }
  kxtest::ExceptionWorld world;
  std::unique_ptr<ExcBenchManager> manager;
};

// Shared by the threads of BM_ExceptionLookupMiss. Thread 0 creates it before the timing loop and
// deletes it after; the others may touch it only inside the loop, whose start and end the
// benchmark library synchronises across threads.
ExcWorld* g_excWorld = nullptr;

void BM_ExceptionLookupMiss(benchmark::State& state) {
  if (state.thread_index() == 0) g_excWorld = new ExcWorld();
  const KxUser user(L"WinNT://corp/bench");
  const KxInetAddress addr(std::string("10.0.150.7"));
  const KxUrl url("http://www.nowhere.example/page"), none("");
  for (auto _ : state) {
    KxDisposition d;
    bool sec = false;
    benchmark::DoNotOptimize(g_excWorld->manager->Lookup(user, addr, 7, url, none, none, false, sec, d));
  }
  if (state.thread_index() == 0) {
    delete g_excWorld;
    g_excWorld = nullptr;
  }
}
BENCHMARK(BM_ExceptionLookupMiss)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExceptionLoad(benchmark::State& state) {
  ExcWorld w;
  std::int64_t holdNs = 0;
  for (auto _ : state) {
    w.manager->Load();
    holdNs += w.manager->LastSwapHold().count();
  }
  // The nanosecond total is divided by 1000 here and by the iteration count through
  // kAvgIterations, so the counter is the mean hold of one load: 3,000,000 ns over 10 loads shows
  // as 300.
  state.counters["write_lock_us"] =
      benchmark::Counter(static_cast<double>(holdNs) / 1000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ExceptionLoad)->Unit(benchmark::kMillisecond);

// 10,000 entries on 2,000 hosts under one parent domain.
void BM_ExceptionListFind(benchmark::State& state) {
  std::vector<KxUrl> urls;
  urls.reserve(10000);
  // Each host gets five paths, 2000 apart: h17.example has path17, path2017, path4017, path6017
  // and path8017.
  for (int i = 0; i < 10000; ++i) urls.emplace_back("http://" + ExcHost(i % 2000) + "/path" + std::to_string(i));
  KxPolicyExceptionList list;
  // The list is handed pointers into urls, so the vector must be complete before the first AddUrl,
  // as growth would move its elements. Being declared earlier, it also outlives the list.
  for (const KxUrl& u : urls) list.AddUrl(&u, nullptr, true);
  // The first request lies below the entry path17. The second asks a subdomain for path2017, which
  // is listed on h17.example only. The third names a listed host with a path that none of its five
  // entries has, so the miss is not settled by the host alone.
  const char* requests[] = {"http://h17.example/path17/x", "http://deep.h17.example/path2017", "http://h17.example/zz"};
  const KxUrl request(requests[state.range(0)]);
  for (auto _ : state) {
    const KxPolicyException* found = nullptr;
    benchmark::DoNotOptimize(list.Find(request, found));
  }
  state.SetLabel(state.range(0) == 0 ? "URL hit" : state.range(0) == 1 ? "parent-domain hit" : "miss");
}
BENCHMARK(BM_ExceptionListFind)->Arg(0)->Arg(1)->Arg(2);

void BM_IsOverrideEnabled(benchmark::State& state) {
  kxtest::ExceptionWorld world;
  kxtest::RoleBuilder root = world.Fx().Root();
  for (int i = 0; i < 500; ++i) root.User("WinNT://corp/u" + std::to_string(i)).OverridePassword("p");
  for (int i = 0; i < 250; ++i) root.Network(ExcRange(i, 1), ExcRange(i, 1)).OverridePassword("p");
  for (int i = 0; i < 250; ++i) root.Network(ExcRange(i, 10), ExcRange(i, 20)).OverridePassword("p");
  world.Connect();
  KxPasswordOverriders p(false);
  const KxUser user(L"WinNT://corp/nobody");
  const KxInetAddress addr(std::string("10.0.150.30"));
  for (auto _ : state) benchmark::DoNotOptimize(p.IsOverrideEnabled(addr, user));
}
BENCHMARK(BM_IsOverrideEnabled);

}  // namespace

// Takes the place of BENCHMARK_MAIN() so that the log level is set to errors before the first
// benchmark runs.
int main(int argc, char** argv) {
  kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
