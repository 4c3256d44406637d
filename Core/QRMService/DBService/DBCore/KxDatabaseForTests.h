#ifndef KXDATABASEFORTESTS_H
#define KXDATABASEFORTESTS_H

// Test-only helpers for the database object: the agents the section loaders
// hand data to, a recording transfer cache, and loading through the factory.
// Header-only; include it only from test binaries.

#include <memory>
#include <string>
#include <vector>

#include "KxCategoryAgent.h"
#include "KxDBSaver.h"
#include "KxDatabaseFactory.h"
#include "KxDatabase_70.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxMasterDbBuilder.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "ScopedSingleton.h"

namespace kxdbtest {

// A category agent and a policy agent in their slots for the test's life.
struct Agents {
  KxCategoryAgent category;
  KxPolicyAgent policy;
  kxtest::ScopedSingleton<KxCategoryAgent> categorySlot{&category};
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot{&policy};
  // Small run buffers keep index builds quick under the sanitizers.
  Agents() { KxQRMSvrIniParameters::setDBLoadMaxMemUsage(1 << 20, 1 << 18, 1 << 18); }
  ~Agents() { KxQRMSvrIniParameters::restoreDefaults(); }
};

// Records every progress state in order.
class RecordingTransferCache : public KxDbTransferConfigurationCache {
 public:
  void SetState(const unsigned int& state) override {
    states.push_back(state);
    KxDbTransferConfigurationCache::SetState(state);
  }
  void SetBytesDone(const std::uint64_t& bytes) override {
    bytesDone.push_back(bytes);
    KxDbTransferConfigurationCache::SetBytesDone(bytes);
  }
  std::vector<unsigned int> states;
  std::vector<std::uint64_t> bytesDone;
};

struct Loaded {
  std::uint32_t code = 0;
  std::unique_ptr<KxDatabase_70> db;
};

// Loads through the factory (not standalone unless asked).
inline Loaded LoadDb(const std::string& file, KxDBSaver& saver, bool encrypted = false, int type = 0,
                     KxDbTransferConfigurationCache* cache = nullptr, bool supplemental = false,
                     bool standalone = false) {
  KxDatabase* raw = reinterpret_cast<KxDatabase*>(1);
  Loaded out;
  out.code = KxDatabaseFactory::Load(file, saver, &raw, encrypted, standalone, cache, type, supplemental);
  out.db.reset(static_cast<KxDatabase_70*>(raw));
  return out;
}

// One site with one HTTP protocol entry.
inline kxdbgen::Site SimpleSite(const std::vector<std::string>& hosts, const std::vector<std::string>& domains,
                                std::vector<std::uint16_t> categories, std::uint16_t service = 2) {
  kxdbgen::Site s;
  s.hostnames = hosts;
  s.domains = domains;
  kxdbgen::Protocol p;
  p.service = service;
  p.categories = std::move(categories);
  s.protocols.push_back(p);
  return s;
}

// A builder with only its info record: `version`, dated 2016-12-25.
inline kxdbgen::KxMasterDbBuilder DatedDb(std::uint32_t version) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = version;
  info.year = 2016;
  info.month = 12;
  info.day = 25;
  b.SetInfo(info);
  return b;
}

// DatedDb with one site, `host` in category 11.
inline kxdbgen::KxMasterDbBuilder OneSiteDb(std::uint32_t version, const std::string& host) {
  kxdbgen::KxMasterDbBuilder b = DatedDb(version);
  b.AddSite(SimpleSite({host}, {}, {11}));
  return b;
}

}  // namespace kxdbtest

#endif
