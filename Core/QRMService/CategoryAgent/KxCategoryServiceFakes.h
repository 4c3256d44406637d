/*
 * Records what a database load reports, so that a test can compare it afterwards. Each fake
 * overrides the calls of one service interface, stores the arguments under the mutex inherited
 * from its Recording base and returns 0. Tests read the records back through accessors that take
 * the same mutex and return copies. LoadServices bundles the three fakes with the FakeService
 * objects that are given their addresses.
 */
#ifndef KXCATEGORYSERVICEFAKES_H
#define KXCATEGORYSERVICEFAKES_H

// Test-only stand-ins for the services a database load reports to: the
// database configuration, the alerting service and the real-time-update log,
// each recording what it was sent. Install them (LoadServices) before the
// agent's first load: its proxies bind on first use.

#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "FakeService.h"
#include "KxAlertingServiceBase.h"
#include "KxDatabaseConfigurationBase.h"
#include "KxRealTimeUpdateLogBase.h"
#include "KxServiceTestSupport.h"

namespace kxcattest {

class FakeDatabaseConfiguration : public kxtest::Recording<KxDatabaseConfigurationBase> {
 public:
  KxErrorCode GetDatabaseInfo(const KxWString& uid, KxDatabaseInfo_wt& info) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // An unknown uid gets an empty record here, and the call still returns 0.
    info = m_records[uid];
    return 0;
  }
  KxErrorCode SetDatabaseInfo(const KxWString& uid, const KxDatabaseInfo_wt& info) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_records[uid] = info;
    // Counts only writes made through the service interface; Seed stores a record without raising
    // it.
    ++m_writes;
    return 0;
  }
  KxDatabaseInfo_wt Record(const KxWString& uid) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_records[uid];
  }
  void Seed(const KxWString& uid, const KxDatabaseInfo_wt& info) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_records[uid] = info;
  }
  int Writes() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_writes;
  }

 private:
  std::map<KxWString, KxDatabaseInfo_wt> m_records;
  int m_writes = 0;
};

class FakeAlerting : public kxtest::Recording<KxAlertingServiceBase> {
 public:
  struct Alert {
    KxWString alertId, messageId;
    std::list<KxWString> parameters, productModes;
  };
  KxErrorCode RaiseAlert(const KxWString& alertId, const KxWString& messageId, const std::list<KxWString>& parameters,
                         const std::list<KxWString>& productModes) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_alerts.push_back(Alert{alertId, messageId, parameters, productModes});
    return 0;
  }
  std::vector<Alert> Alerts() {
    std::lock_guard<std::mutex> g(m_mutex);
    // Returned by value, so a test can go through the list while further alerts arrive.
    return m_alerts;
  }

 private:
  std::vector<Alert> m_alerts;
};

class FakeRealTimeUpdateLog : public kxtest::Recording<KxRealTimeUpdateLogBase> {
 public:
  typedef std::pair<KxWString, std::list<RTULogRecord_wt>> Entry;
  KxErrorCode LogRTU(const KxWString& serverId, const std::list<RTULogRecord_wt>& records) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Each call becomes one entry, even with an empty record list, so the number of entries is the
    // number of calls.
    m_entries.emplace_back(serverId, records);
    return 0;
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries;
  }

 private:
  std::vector<Entry> m_entries;
};

// Each service member takes the address of a fake, so the fakes are declared first and are
// destroyed after the services.
struct LoadServices {
  FakeDatabaseConfiguration configuration;
  FakeAlerting alerting;
  FakeRealTimeUpdateLog rtuLog;
  kxtest::FakeService<KxDatabaseConfigurationBase> configurationService{&configuration};
  kxtest::FakeService<KxAlertingServiceBase> alertingService{&alerting};
  kxtest::FakeService<KxRealTimeUpdateLogBase> rtuLogService{&rtuLog};
};

}  // namespace kxcattest

#endif
