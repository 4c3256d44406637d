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
#include "KxBrokerAgent.h"
#include "KxBrokerTestSupport.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentTestPeer.h"
#include "KxDatabase.h"
#include "KxDnsCache.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "ResetPlatform.h"

namespace kxcattest {

// Answers Find by the URL's host, FindRegex by substrings of the unescaped
// text (in key order), GetRegexCategories with every regex category.
class FakeDatabase : public KxDatabase {
 public:
  explicit FakeDatabase(KxDDBType type = KX_DDB_TYPE_MAIN) : KxDatabase(type, false) {}
  std::map<std::string, KxCategoryListType> hosts;
  std::map<std::string, KxCategoryListType> regexes;
  mutable int finds = 0;

  void Initialize() override {}
  int Load(const std::string&, KxDBSaver&, KxDbTransferConfigurationCache*) override { return 0; }
  void Unload() override {}
  void Shutdown() override {}
  void SetInputEncryption(bool) override {}
  void SetObfuscation(bool) override {}
  const std::string& GetFilename() const override { return m_name; }
  void GetVersion(char*, unsigned short) override {}
  void GetDate(char*, unsigned short) override {}
  void Find(const KxUrl& url, KxCategoryListType& categories, KxAttributeListType&) override {
    ++finds;
    auto it = hosts.find(url.getHostname());
    if (it != hosts.end()) categories.insert(categories.end(), it->second.begin(), it->second.end());
  }
  void FindRegex(const KxUrl& url, KxCategoryListType& categories) const override {
    for (const auto& [text, ids] : regexes) {
      if (url.getUnescapedUrl().find(text) != std::string::npos)
        categories.insert(categories.end(), ids.begin(), ids.end());
    }
  }
  void GetRegexCategories(KxCategoryListType& categories) const override {
    for (const auto& [text, ids] : regexes) categories.insert(categories.end(), ids.begin(), ids.end());
  }
  void GetCategoriesForIP(const KxUrl&, KxCategoryListType&) override {}
  void CloseFile() override {}
  void ReopenFile() override {}
  void CloseRenameAndReopen(const std::string&, const std::string&) override {}
  void DeleteIndexFiles() override {}
  void RenameIndexFiles() override {}
  std::uint32_t ReloadCategories(const std::string&, KxDBSaver&) override { return 0; }
  std::uint32_t ReloadProtocols(const std::string&, KxDBSaver&) override { return 0; }
  std::uint32_t ReloadValueClasses(const std::string&, KxDBSaver&) override { return 0; }
  void GetRTxUInfo(unsigned char&, std::uint32_t&, std::uint32_t&) override {}
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}

 private:
  std::string m_name = "fake";
};

// Resets the platform when constructed: make it a fixture's first member, so
// that members registering for diagnostics come after the reset.
struct PlatformReset {
  PlatformReset() { kxtest::ResetPlatform(); }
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
