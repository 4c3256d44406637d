#ifndef KXCATEGORYTESTSUPPORT_H
#define KXCATEGORYTESTSUPPORT_H

// Test-only helpers for the category agent: a database answering from maps,
// and a broker with a published broker agent. Include only from tests and
// benchmarks.

#include <map>
#include <memory>
#include <string>

#include "BrokerFixture.h"
#include "FakeService.h"
#include "InspectionProbe.h"
#include "KxBrokerAgent.h"
#include "KxBrokerTestSupport.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentTestPeer.h"
#include "KxDBSaver.h"
#include "KxDatabase.h"
#include "KxFakeDatabase.h"
#include "KxDnsCache.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "ResetPlatform.h"

namespace kxcattest {

// The value `key` reported by the objects inspected under `name`, or
// "<missing>".
inline std::string Inspected(const std::string& name, const std::string& key) {
  for (const auto& [k, v] : kxtest::Inspect(name))
    if (k == key) return v;
  return "<missing>";
}

// Resets the platform when constructed: make it a fixture's first member, so
// that members registering for diagnostics come after the reset.
struct PlatformReset {
  // The agent's tests see the saver's calls; the saver's own tests write.
  PlatformReset() {
    kxtest::ResetPlatform();
    KxDBSaver::SetRecordOnly(true);
  }
  ~PlatformReset() { KxDBSaver::SetRecordOnly(false); }
};

// Forward DNS answered from a map (unknown names: the any address), so tests
// never wait for a resolver. Installed as the process-wide cache while it
// lives.
class FakeDns : public KxDnsCache {
 public:
  FakeDns() { SetYourself(); }
  std::map<std::string, std::string> names;
  KxInetAddress GetOneIP(const std::string& name, bool) override {
    KxInetAddress numeric;
    if (KxInetAddress::CheckForNumeric(name, numeric)) return numeric;
    auto it = names.find(name);
    return it == names.end() ? KxInetAddress() : KxInetAddress(it->second);
  }
};

// A seeded broker reached through a published broker agent. Seed through
// fx before Connect().
struct Broker {
  kxtest::BrokerFixture fx;
  kxtest::FakeArbiterConfig config{fx};
  kxtest::FakeService<KxArbiterConfigBase> service{&config};
  std::unique_ptr<KxBrokerAgent> agent;

  void Connect() {
    fx.CommitSeed();
    agent = std::make_unique<KxBrokerAgent>(false, false);
    agent->setYourself();
  }
  ~Broker() {
    if (agent) agent->shutdown();
    agent.reset();
  }
};

}  // namespace kxcattest

#endif
