/*
 * Ties seeding, connecting and reading back into one fixture for the saver tests. A test fills fx,
 * calls Connect and runs a saver; alerts then collect in FakeAlerting and events in the capture,
 * while the readers look at the broker through a workspace of their own. Role and Category search
 * the view left by the last Committed or Dump call, so one of those must come first.
 */
#ifndef KXDBSAVERTESTSUPPORT_H
#define KXDBSAVERTESTSUPPORT_H

// Tests only: a seeded broker with a published broker agent, a recording
// alerting service, and readers of what the broker committed.

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "EventLogCapture.h"
#include "FakeService.h"
#include "ICategory.h"
#include "IRole.h"
#include "IWebFiltering.h"
#include "IWorkspace.h"
#include "KxAlertingServiceBase.h"
#include "KxConnectedBroker.h"
#include "KxDBSaver.h"
#include "KxQRMSvrIniParameters.h"
#include "KxServiceTestSupport.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "ResetPlatform.h"

namespace kxsavertest {

namespace MXE = kstr::PolicyBroker::MXE;

// Both RaiseAlert overloads go through Add, which converts the wide strings and appends under the
// mutex, so alerts keep the order in which they were raised.
class FakeAlerting : public kxtest::Recording<KxAlertingServiceBase> {
 public:
  struct Alert {
    std::string alertId, messageId;
    std::vector<std::string> parameters, productModes;
    // Tells which overload was called. An empty productModes cannot, since a caller may also pass
    // an empty list of modes.
    bool withModes = false;
  };
  KxErrorCode RaiseAlert(const KxWString& alertId, const KxWString& messageId, const std::list<KxWString>& parameters,
                         const std::list<KxWString>& productModes) override {
    Add(alertId, messageId, parameters, &productModes);
    return 0;
  }
  KxErrorCode RaiseAlert(const KxWString& alertId, const KxWString& messageId,
                         const std::list<KxWString>& parameters) override {
    Add(alertId, messageId, parameters, nullptr);
    return 0;
  }
  // Returns a copy made under the lock, so a test can examine it while further alerts arrive.
  std::vector<Alert> Alerts() {
    std::lock_guard<std::mutex> g(m_alertMutex);
    return m_alerts;
  }

 private:
  static std::vector<std::string> Narrow(const std::list<KxWString>& in) {
    std::vector<std::string> out;
    for (const KxWString& w : in) out.push_back(makeString(w));
    return out;
  }
  // A null modes stands for the overload without product modes.
  void Add(const KxWString& alertId, const KxWString& messageId, const std::list<KxWString>& parameters,
           const std::list<KxWString>* modes) {
    std::lock_guard<std::mutex> g(m_alertMutex);
    m_alerts.push_back(Alert{makeString(alertId), makeString(messageId), Narrow(parameters),
                             modes ? Narrow(*modes) : std::vector<std::string>(), modes != nullptr});
  }
  std::mutex m_alertMutex;
  std::vector<Alert> m_alerts;
};

kstr::WebFilter::DBSaver::Category_wt Record(std::uint16_t number, const std::string& name,
                                             std::uint16_t parent = 0, std::uint16_t initialDisp = 0);

// Records the object types of every change a subscribed workspace hears of.
class ChangeTypeListener : public kstr::PolicyBroker::IWorkspace::INotify {
 public:
  // Reported exceptions are ignored, so a failure shows up only as a type that Saw does not find.
  void OnException(const std::exception&) override {}
  void OnDataChange(kstr::PolicyBroker::ChangeRecordColConstPtr changes) override {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& r : changes->Records()) m_types.push_back(r.GetObjectID().Type());
  }
  // Answers for everything heard since the listener was made, as m_types is never cleared. The
  // lock lets notifications arrive on another thread.
  bool Saw(std::uint16_t type) {
    std::lock_guard<std::mutex> g(m_mutex);
    return std::find(m_types.begin(), m_types.end(), type) != m_types.end();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::uint16_t> m_types;
};

// Seed through fx, then Connect(); Committed() reads what the broker holds.
class SaverFixture {
 public:
  SaverFixture();
  ~SaverFixture();

  void Connect();
  // Usable only after Connect, which creates the broker dereferenced here.
  KxBrokerAgent& Agent() { return m_broker->Agent(); }
  // A fresh view of the committed data (valid until the next call).
  kstr::PolicyBroker::IView& Committed();
  kstr::refcnt_ptr<MXE::IRole> Role(const std::string& name);
  kstr::refcnt_ptr<MXE::ICategory> Category(std::int32_t number);
  // One line per object and property of the committed model.
  std::string Dump();

  kxtest::BrokerFixture fx;
  // Declared ahead of alertingService, which is given a pointer to it, so that it is destroyed
  // after the service.
  FakeAlerting alerting;
  std::unique_ptr<kxtest::FakeService<KxAlertingServiceBase>> alertingService;
  kxtest::EventLogCapture events;

 private:
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  kstr::PolicyBroker::IWorkspacePtr m_reader;
  kstr::PolicyBroker::IViewPtr m_view;
};

}  // namespace kxsavertest

#endif
