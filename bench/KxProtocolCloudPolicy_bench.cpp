// The protocol and cloud-application side of the policy: a protocol lookup
// on a cache hit, a cloud-application cache hit (write lock per hit), and
// the week combinations of three group policies.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "CloudAppCache.h"
#include "KxPolicyNeighbourKit.h"
#include "KxProtocolLookup.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolRuleSet.h"
#include "KxTimer.h"
#include "LogConfig.h"
#include "ResetPlatform.h"

namespace {

// Builds a set of rules for protocols 1 to 50 whose pattern is shifted by salt, so that sets with
// different salts disagree. Protocol 9 shows it: with salt 0 it is permitted, not logged and has
// bandwidthBlocking 0; with salt 1 the sum is 10, so it is blocked, logged and has
// bandwidthBlocking 1.
KxPolicyDefs::RuleSetRef_t BenchRuleSet(const KxProtocolMgtDefn& defs, const std::wstring& name, int salt) {
  KxPolicyDefs::RuleSetRef_t set(new KxProtocolRuleSet(defs));
  ProtocolSet_t record;
  record.name = name;
  for (KxInt16 id = 1; id <= 50; ++id) {
    ProtocolBlocking_t e;
    e.protocolId = id;
    e.log = (id + salt) % 2 == 0;
    e.blockingInfo.blocking = (id + salt) % 5 == 0 ? KxPolicyDefs::BLOCK : KxPolicyDefs::PERMIT;
    e.blockingInfo.bandwidthBlocking = static_cast<std::uint8_t>((id + salt) % 3);
    e.blockingInfo.bandwidthBlockingValue = static_cast<std::uint8_t>(10 + id);
    record.protocols.push_back(e);
  }
  set->Load(record);
  return set;
}

// Builds a cloud set that partly overlaps its neighbours: salt 0 covers apps 1 to 50 and salt 1
// covers 11 to 60, so 40 apps are in both. A shared app has the same mode in each set, because id
// + salt equals the app number minus 9 * salt, which leaves the remainder by 3 unchanged: app 12
// is blocked in both.
cloudAppSetRef_t BenchCloudSet(const std::wstring& name, int salt) {
  cloudAppSetRef_t set(new CloudApplicationSet(name, false));
  for (int id = 1; id <= 50; ++id) {
    const auto mode = (id + salt) % 3 == 0 ? KxPolicyDefs::CLOUDAPP_BLOCK : KxPolicyDefs::CLOUDAPP_PERMIT;
    set->SetAppBlockResponse(id + salt * 10, KxBlockResponse(mode, KxPolicyDefs::NONE, 0, 0, false, KxFileSet_t()));
  }
  for (int t = 0; t < 5; ++t) {
    // The type names overlap in the same way: salt 0 blocks type0 to type4 and salt 1 blocks type1
    // to type5. The risk level below is different for each salt.
    set->SetTypeBlockResponse(L"type" + std::to_wstring(t + salt),
                              KxBlockResponse(KxPolicyDefs::CLOUDAPP_BLOCK, KxPolicyDefs::NONE, 0, 0, false,
                                              KxFileSet_t()));
  }
  set->SetRiskLevelBlockResponse(static_cast<short>(salt), KxBlockResponse(KxPolicyDefs::CLOUDAPP_BLOCK,
                                                                           KxPolicyDefs::NONE, 0, 0, false,
                                                                           KxFileSet_t()));
  return set;
}

// One world for every thread of the hit benchmarks. Protocol 9's rule has
// no bandwidth limit: no bandwidth service is asked.
struct HitWorld {
  // The builder must be installed before the two calls at the end, which fill the caches so that
  // the timed calls are hits. It captures this and reads defs when it is called, so a HitWorld
  // must stay at its address while the hook can still call the builder.
  HitWorld() {
    hook.Data().SetProtocolBuilder([this] {
      KxProtocolPolicy::protocolPolicyRef_t p(new KxProtocolPolicy);
      p->SetPolicyName(L"bench");
      p->FillInEmptySpaces(BenchRuleSet(defs, L"rules", 0));
      return p;
    });
    KxProtocolResult r;
    lookup.ProtocolLookup(9, 21, source, destination, user, nullptr, r, nullptr);
    cloud.GetPolicy(user, source, nullptr);
  }
  // The order of these members matters: lookup and cloud are constructed from hook and timer,
  // which must therefore be declared first and are destroyed after them.
  kxtest::PolicyAgentHook hook;
  KxTimer timer;
  KxProtocolMgtDefn defs;
  KxProtocolLookup lookup{hook.Data(), timer};
  CloudAppCache cloud{hook.Data(), timer};
  KxUser user{L"WinNT://corp/bench"};
  KxInetAddress source{std::string("10.1.2.3")};
  KxInetAddress destination{std::string("192.0.2.1")};
};

HitWorld* g_hitWorld = nullptr;

// Runs body once per iteration on the one shared world. Thread 0 resets the platform before
// building the world and deletes it after the loop. The pointer is dereferenced inside the loop
// only, since before it another thread could still find it null. A body runs on several threads at
// once, so it must keep its results in locals.
template <class Body>
void WithHitWorld(benchmark::State& state, Body body) {
  if (state.thread_index() == 0) {
    kxtest::ResetPlatform();
    g_hitWorld = new HitWorld();
  }
  for (auto _ : state) body(*g_hitWorld);
  if (state.thread_index() == 0) {
    delete g_hitWorld;
    g_hitWorld = nullptr;
  }
}

void BM_ProtocolLookupHit(benchmark::State& state) {
  WithHitWorld(state, [](HitWorld& w) {
    // The lookup gets a copy of the user because w is shared by all threads. The copy is part of
    // the measured time.
    KxUser user = w.user;
    KxProtocolResult r;
    benchmark::DoNotOptimize(w.lookup.ProtocolLookup(9, 21, w.source, w.destination, user, nullptr, r, nullptr));
    benchmark::DoNotOptimize(r.m_cacheTime);
  });
}
BENCHMARK(BM_ProtocolLookupHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_CloudAppCacheHit(benchmark::State& state) {
  WithHitWorld(state, [](HitWorld& w) {
    // The entry is held in a local object, so its construction and destruction count towards the
    // time of a hit.
    const CloudAppCacheEntry entry = w.cloud.GetPolicy(w.user, w.source, nullptr);
    benchmark::DoNotOptimize(entry.GetCreated());
  });
}
BENCHMARK(BM_CloudAppCacheHit)->Threads(1)->Threads(16)->UseRealTime();

// Three group policies; policy i holds in slot s the set (i + s / 96) mod n,
// so a week meets a few distinct sequences of n sets.
void BM_ProtocolCombine(benchmark::State& state) {
  kxtest::ResetPlatform();
  const int distinct = static_cast<int>(state.range(0));
  KxProtocolMgtDefn defs;
  std::vector<KxPolicyDefs::RuleSetRef_t> sets;
  for (int n = 0; n < distinct; ++n) sets.push_back(BenchRuleSet(defs, L"set" + std::to_wstring(n), n));
  std::vector<KxProtocolPolicy::protocolPolicyRef_t> groups;
  for (int i = 0; i < 3; ++i) {
    KxProtocolPolicy::protocolPolicyRef_t p(new KxProtocolPolicy);
    // A slot is 900 seconds, so s * 900 is its start within the week and s / 96 its day. With two
    // sets the three policies hold 0, 1, 0 on the first day and 1, 0, 1 on the second, which makes
    // two sequences. With three sets the days go 0, 1, 2, then 1, 2, 0, then 2, 0, 1, and then
    // repeat.
    for (int s = 0; s < KxProtocolPolicy::kSlots; ++s) p->SetRuleSet(KxTimePeriod(0, 0, 0, s * 900), sets[(i + s / 96) % distinct]);
    groups.push_back(p);
  }
  for (auto _ : state) {
    // A new target for each iteration keeps one combination from starting on the result of the one
    // before.
    KxProtocolPolicy combined;
    combined.CombineWithPolicies(groups, true);
    benchmark::DoNotOptimize(combined.GetRuleSet(0).Get());
  }
}
BENCHMARK(BM_ProtocolCombine)->Arg(2)->Arg(3)->ArgName("sets");

void BM_CloudAppCombine(benchmark::State& state) {
  kxtest::ResetPlatform();
  const int distinct = static_cast<int>(state.range(0));
  std::vector<cloudAppSetRef_t> sets;
  for (int n = 0; n < distinct; ++n) sets.push_back(BenchCloudSet(L"set" + std::to_wstring(n), n));
  std::vector<CloudAppPolicy::CloudAppPolicyRef_t> groups;
  for (int i = 0; i < 3; ++i) {
    CloudAppPolicy::CloudAppPolicyRef_t p(new CloudAppPolicy);
    // Same layout as in BM_ProtocolCombine, so the two benchmarks meet the same sequences of sets.
    // Here the overlapping sets give the combination shared apps as well as apps found in one set
    // only: two sets span apps 1 to 60, three span 1 to 70.
    for (int s = 0; s < CloudAppPolicy::periodsInWeek; ++s) p->SetCloudAppSet(KxTimePeriod(0, 0, 0, s * 900), sets[(i + s / 96) % distinct]);
    groups.push_back(p);
  }
  for (auto _ : state) {
    CloudAppPolicy combined;
    CloudAppPolicy::CombinePolicies(combined, groups, true);
    benchmark::DoNotOptimize(combined.GetCloudAppSet(0).Get());
  }
}
BENCHMARK(BM_CloudAppCombine)->Arg(2)->Arg(3)->ArgName("sets");

}  // namespace

int main(int argc, char** argv) {
  kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
