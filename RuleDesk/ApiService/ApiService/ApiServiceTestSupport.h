#ifndef RULEDESK_APISERVICETESTSUPPORT_H
#define RULEDESK_APISERVICETESTSUPPORT_H

// Fakes of the data bridge and the engine manager for the API service's
// tests, and a fixture that runs the service over HTTPS on a free port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ApiIniParameters.h"
#include "ApiService.h"
#include "CallDeadline.h"
#include "EmptyCatEngineMgr.h"
#include "EmptyDataBridge.h"
#include "DataBridgeExceptions.h"
#include "PortReservation.h"
#include "RestTestSupport.h"
#include "ScopedSingleton.h"
#include "StyledJson.h"

namespace apiservicetest {

// The empty bridge, with what the tests script or watch.
class FakeDataBridge : public EmptyDataBridge {
 public:
  FakeDataBridge() : EmptyDataBridge(false, false, 10) {}


  void SetJournal(std::shared_ptr<TransactionJournal> journal) override { m_journal = std::move(journal); }
  // Records the id as the real bridge does, before it is held; while the
  // broker hangs (startHangs) its registration answers no one, as there.
  std::string StartTransaction(std::string& oldId) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!startHangs && !held.empty()) {
      const std::string refusedBy = held;
      const std::function<void()> hook = onRefused;
      lock.unlock();
      if (hook) hook();
      throw DataBridgeExceptions::LockedTransaction("Another transaction ID already exists", refusedBy);
    }
    oldId = expired;
    const std::string id = "t" + std::to_string(++m_started);
    if (m_journal) m_journal->AddRegisteredId(id);
    if (startHangs) {
      unsettled.push_back(id);
      throw DataBridgeExceptions::ConnectionError("The policy broker did not answer the registration", true);
    }
    return id;
  }
  std::vector<std::string> TakeUnsettledIds() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> ids;
    ids.swap(unsettled);
    return ids;
  }
  // A registration that answered no one, recorded as the real bridge does.
  void Unsettle(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_journal) m_journal->AddRegisteredId(id);
    unsettled.push_back(id);
  }
  std::string GetCurrentTransaction() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return held;
  }
  // Fails while initFailures counts down, as a bridge whose broker is down.
  void Init() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (initFailures == 0) return;
    --initFailures;
    throw DataBridgeExceptions::ConnectionError("Error thrown in ConnectOM(): the policy broker at b:1: down");
  }
  void ClearTransaction(const std::string& id) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      hook = onClear;
    }
    if (hook) hook(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    cleared.push_back(id);
    if (clearDown) throw DataBridgeExceptions::ConnectionError("broker down");
    // A slow broker: each clear takes clearTakes of the calling thread's
    // bound (told apart by its end), and fails once the bound has passed.
    using kstr::PolicyBroker::PolicyDB::CallDeadline;
    const std::optional<CallDeadline::Limit> limit = CallDeadline::Current();
    if (clearTakes.count() > 0 && limit) {
      std::chrono::milliseconds& spent = m_spent[limit->end];
      spent += clearTakes;
      if (spent > limit->bound) {
        throw DataBridgeExceptions::ConnectionError("no answer from the policy broker within " +
                                                    std::to_string(limit->bound.count() / 1000) + " s");
      }
    }
    if (clearFails.count(id) != 0) throw DataBridgeExceptions::TransactionError("cannot clear " + id);
    if (id == held) held.clear();
  }
  void CommitTransaction(const std::string& id, CommandBase::Commands_t& commands) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    attempted.push_back(id);
    if (commitFails) throw DataBridgeExceptions::ConnectionError("broker down");
    committed.push_back(id + ":" + std::to_string(commands.size()));
  }
  size_t GetApiCategories(ApiDefinitions::Categories_t& categories) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      hook = onApiCategories;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(m_mutex);
    categories.insert(categories.end(), apiCats.begin(), apiCats.end());
    return apiCats.size();
  }
  size_t GetAllCategories(ApiDefinitions::Categories_t& categories) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    categories.insert(categories.end(), allCats.begin(), allCats.end());
    return allCats.size();
  }
  size_t GetURLs(ApiDefinitions::CATEGORY_ID id, ApiDefinitions::Urls_t& urls) override {
    urls.push_back("http://cat" + std::to_string(id) + ".example");
    return 1;
  }
  size_t GetApiCredentials(ApiDefinitions::Creds_t& credentials) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (credentialsFail) throw DataBridgeExceptions::ConnectionError("broker down");
    credentials = creds;
    return creds.size();
  }
  void RegisterCallbacks(ApiService*) override { registered = true; }
  void GetStatus(std::string& status) override { status = "{\"Bridge\": \"ok\"}"; }

  // Requests reach the fake through sockets, which ThreadSanitizer cannot
  // see: whatever the test changes while the server runs goes through these.
  template <class F>
  void Change(F change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change(*this);
  }
  void SetCredentials(ApiDefinitions::Creds_t c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    creds = std::move(c);
  }
  std::vector<std::string> Cleared() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return cleared;
  }
  std::vector<std::string> Committed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return committed;
  }

  // Set before the service runs, or through Change.
  std::string held;
  std::string expired;
  std::vector<std::string> unsettled;  // registrations that answered no one
  std::set<std::string> clearFails;  // the broker holds none of these
  bool clearDown = false;             // every clear fails as without a broker
  std::chrono::milliseconds clearTakes{0};  // of the caller's bound, each clear
  std::function<void(const std::string&)> onClear;  // called first, outside the fake's lock
  std::function<void()> onRefused;  // a start refused: called before the refusal, outside the fake's lock
  bool startHangs = false;  // registrations answer no one
  int initFailures = 0;
  bool credentialsFail = false;
  bool commitFails = false;
  std::vector<std::string> attempted;  // every commit asked for, failed or not
  ApiDefinitions::Categories_t apiCats;
  ApiDefinitions::Categories_t allCats;
  std::function<void()> onApiCategories;
  std::atomic<bool> registered{false};

 private:
  std::mutex m_mutex;
  std::shared_ptr<TransactionJournal> m_journal;  // set before the service runs
  int m_started = 0;
  ApiDefinitions::Creds_t creds;
  std::vector<std::string> cleared;
  std::vector<std::string> committed;
  // Time spent of each bound, by its end.
  std::map<kstr::PolicyBroker::PolicyDB::CallDeadline::Clock::time_point, std::chrono::milliseconds> m_spent;
};

class FakeCatEngineMgr : public EmptyCatEngineMgr {
 public:
  void GetStatus(std::string& status) override { status = "{\"Engine\": \"ok\"}"; }
};

inline ApiDefinitions::Category Cat(const std::string& name, ApiDefinitions::CATEGORY_ID id) {
  ApiDefinitions::Category c;
  c.m_name = name;
  c.m_id = id;
  return c;
}

inline std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The service with fakes, started over HTTPS on a free port; the settings
// come from an ApiParameters.ini in a temporary working directory.
class ApiServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServer::Reset();
    m_port = m_reserved.Port();
    ASSERT_NE(0, m_port);
    kxtest::WriteFile(m_cwd.path() + "/ApiParameters.ini",
                      "[Api]\nRestServerPort=" + std::to_string(m_port) +
                          "\nRestServerCertPath=" + m_ca.Directory() + "\nRestServerCertRoot=" +
                          Basename(m_ca.ServerCertFile()) + "\nRestServerCertKey=" + Basename(m_ca.ServerKeyFile()) +
                          // Wrong passwords are answered at once: the throttle has tests of its own.
                          "\nRestServerAuthFailuresBeforeDelay=1000\n");
    m_bridge = std::make_shared<FakeDataBridge>();
    m_engine = std::make_shared<FakeCatEngineMgr>();
    m_bridge->apiCats = {Cat("Foo", 7)};
    ApiDefinitions::Category foo = Cat("Foo", 7);
    ApiDefinitions::Category kid = Cat("Kid", 8);
    kid.m_subCats.push_back(Cat("Grand", 9));
    foo.m_subCats.push_back(kid);
    m_bridge->allCats = {foo, Cat("Other", 11)};
    m_bridge->SetCredentials({ApiDefinitions::Credential{"api", resttest::Stored("pw")}});
  }
  void TearDown() override {
    if (m_service) {
      m_service->Stop();
      m_service.reset();
    }
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    HttpServer::Reset();
  }
  void MakeService(std::unique_ptr<ApiRestService> given = nullptr) {
    m_service = std::make_unique<ApiService>(std::move(given));
    std::shared_ptr<FakeDataBridge> bridge = m_bridge;
    std::shared_ptr<FakeCatEngineMgr> engine = m_engine;
    m_service->SetComponentFactory(ApiService::ComponentFactory{
        [bridge](bool, bool, uint32_t) { return bridge; }, [engine](const std::string&) { return engine; }});
  }
  void StartService() {
    MakeService();
    m_service->Init();
    m_service->Start();
  }
  resttest::Client Client() const { return resttest::Client(m_cwd.path(), m_port, m_ca.CaCertFile()); }
  kxtest::CurlAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& auth = "api:pw") const {
    return Client().Call(method, "/api/web/v1/categories" + path, auth, body, method != "GET");
  }

  kxtest::TempCwd m_cwd;
  kxtest::TestCa m_ca;
  // Held until the test ends: the server binds beside it (SO_REUSEADDR).
  kxtest::PortReservation m_reserved;
  kxtest::ScopedSingleton<ApiIniParameters> m_slot{nullptr};
  std::uint16_t m_port = 0;
  std::shared_ptr<FakeDataBridge> m_bridge;
  std::shared_ptr<FakeCatEngineMgr> m_engine;
  std::unique_ptr<ApiService> m_service;
};

}  // namespace apiservicetest

#endif
