/*
 * Chooses where a TCP logger connects, the multiplexer or the log server, and holds the settings
 * that say which categories and which client details are logged. Service callbacks and broker
 * updates refresh these values under m_lock, and the getters read them under the same lock.
 * GetServer and ConnectionFailure work as a pair: a reported failure makes GetServer answer with
 * the log server until the retry time has passed. The constructor registers the service callbacks
 * before its first read, and a service that cannot be reached is logged and does not stop
 * construction or teardown.
 */
#include "KxLogServerConfig.h"

#include <exception>
#include <vector>

#include "Clock.h"
#include "ICategoryNotification.h"
#include "IRole.h"
#include "ISetting.h"
#include "ISettings.h"
#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUTF8String.h"
#include "KxUniqueID.h"
#include "KxUpdateOrder.h"
#include "MxeTypes.h"
#include "Mutex.h"

namespace KxLogServerConfigFile {
// Keys for registering callbacks; the same constants are used to deregister, and the two must
// match.
const KxWString kConnectionKey = L"Connection";
const KxWString kLoggingKey = L"/QRMServer/Global/Logging/";
const KxWString kMuxKey = L"/MUX";
const KxWString kStartKey = L"Start";
const KxWString kStopKey = L"Stop";
// Setting names as compared with those from the broker. The match is exact, and unlike kLoggingKey
// they have no leading slash.
const char kLogIpAddresses[] = "QRMServer/Global/Logging/LogIpAddresses";
const char kLogUserNames[] = "QRMServer/Global/Logging/LogUserNames";
const char kLogHostnames[] = "QRMServer/Global/Logging/LogHostnames";
}  // namespace KxLogServerConfigFile

namespace MXE = kstr::PolicyBroker::MXE;
using namespace KxLogServerConfigFile;

// Runs one step and turns a standard exception into a warning, so that the steps after it still
// run. Within a step, whatever follows the throwing call is skipped, which is why unrelated
// services get separate steps. The destructor needs this as well, since an exception leaving it
// would end the process.
template <class F>
void KxLogServerConfig::Guarded(const char* what, F step) {
  try {
    step();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, what << ": " << e.what());
  }
}

KxLogServerConfig::KxLogServerConfig()
    : m_connectionCallback(this, &KxLogServerConfig::ConnectionCallback),
      m_logConfigCallback(this, &KxLogServerConfig::LogConfigCallback),
      m_muxConfigCallback(this, &KxLogServerConfig::MuxConfigCallback),
      m_muxMethodProxy(this, &KxLogServerConfig::MuxUpDownCallback),
      m_logger("FilteringService.LogServerConfig") {
  // Registration comes before the first read, so a change made between the two still raises a
  // callback.
  Guarded("Unable to register with the logging configuration", [&] {
    m_logProxy->RegisterCallback(kConnectionKey, &m_connectionCallback);
    m_logProxy->RegisterCallback(kLoggingKey, &m_logConfigCallback);
  });
  Guarded("Unable to register with the multiplexer configuration",
          [&] { m_muxProxy->RegisterCallback(kMuxKey, &m_muxConfigCallback); });
  Guarded("Unable to register with the server manager", [&] {
    m_configProxy->RegisterCallback(kStartKey, &m_muxMethodProxy);
    m_configProxy->RegisterCallback(kStopKey, &m_muxMethodProxy);
  });
  // The callbacks ignore their argument, so calling them with null serves as the initial load.
  Guarded("Unable to read the logging configuration", [&] { LogConfigCallback(nullptr); });
  Guarded("Unable to read the multiplexer configuration", [&] { MuxConfigCallback(nullptr); });
  // These two need no guard because they catch standard exceptions themselves.
  LoadLogIpAddressesConfig();
  LoadSelectiveLoggingConfig();
  if (KxBrokerAgent* broker = KxBrokerAgent::Slot()) {
    broker->RegisterForUpdate(this, &KxLogServerConfig::LoadSelectiveLoggingConfig, MXE::kCategoryNotificationType,
                              KxUpdateOrder::SelectiveLogging);
    broker->RegisterForUpdate(this, &KxLogServerConfig::LoadLogIpAddressesConfig, MXE::kSettingType,
                              KxUpdateOrder::BuildPolicies);
    // Remembers that this object did register, so the destructor does not deregister from a broker
    // agent that appeared later.
    m_brokerRegistered = true;
  }
  Guarded("Unable to list the multiplexer servers", [&] { MuxUpDownCallback(nullptr); });
}

KxLogServerConfig::~KxLogServerConfig() {
  // Teardown goes on past a service that cannot be reached.
  Guarded("Unable to deregister from the server manager", [&] {
    m_configProxy->DeregisterCallback(kStopKey, &m_muxMethodProxy);
    m_configProxy->DeregisterCallback(kStartKey, &m_muxMethodProxy);
  });
  Guarded("Unable to deregister from the multiplexer configuration",
          [&] { m_muxProxy->DeregisterCallback(kMuxKey, &m_muxConfigCallback); });
  Guarded("Unable to deregister from the logging configuration", [&] {
    m_logProxy->DeregisterCallback(kLoggingKey, &m_logConfigCallback);
    m_logProxy->DeregisterCallback(kConnectionKey, &m_connectionCallback);
  });
  // The broker agent outlives the log agent; a later one never saw us.
  if (KxBrokerAgent* broker = KxBrokerAgent::Slot(); broker && m_brokerRegistered) {
    broker->DeregisterForUpdate(this, &KxLogServerConfig::LoadLogIpAddressesConfig, MXE::kSettingType);
    broker->DeregisterForUpdate(this, &KxLogServerConfig::LoadSelectiveLoggingConfig,
                                MXE::kCategoryNotificationType);
  }
}

std::string& KxLogServerConfig::GetServer(std::string& host, unsigned short& port) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // The multiplexer is considered only when it is running and its address is known.
  const bool muxCandidate = m_bMuxRunning && !m_muxServerIPString.empty();
  const std::int64_t now = static_cast<std::int64_t>(kstr::Clock::Time());
  const std::int64_t retry = KxQRMSvrIniParameters::getMuxServerTimeBetweenRetries();
  // A zero stamp means no failure is pending. Otherwise the wait must be strictly exceeded: with a
  // failure at 1000 and a retry time of 60, the log server is still chosen at 1060 and the
  // multiplexer again at 1061.
  if (muxCandidate && (m_connectionFailedAt == 0 || now > static_cast<std::int64_t>(m_connectionFailedAt) + retry)) {
    port = m_muxServerPort;
    // Clearing the stamp keeps the multiplexer chosen on later calls until another failure is
    // reported.
    m_connectionFailedAt = 0;
    host = m_muxServerIPString;
    MuxUpDownAlert(true);
  } else {
    MuxUpDownAlert(false);
    host = m_logServerIPString;
    port = m_logServerPort;
  }
  return host;
}

void KxLogServerConfig::ConnectionFailure() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // Starts the retry wait that GetServer measures.
  m_connectionFailedAt = kstr::Clock::Time();
}

void KxLogServerConfig::MuxUpDownAlert(bool muxUp) {
  // GetServer calls this with m_lock already held, so the lock has to be one that its owner can
  // enter again.
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // GetServer reports on every call, but the service is written to only when the status differs
  // from the last one stored.
  if (muxUp == m_lastMuxUpAlertStatus) return;
  // Starts as a failure, so that a write that throws is handled like one that returns an error.
  int result = -1;
  try {
    FsToMuxStatusConfig_wt status;
    status.server = KxUniqueID::GetUIDInstance()->GetQRMServerUID();
    status.statusCode = muxUp ? 0 : 1;
    result = m_muxProxy->SetFsToMuxStatusConfig(status);
  } catch (const std::exception& e) {
    // An unreachable service is a failed write: the next choice retries.
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Mux status write failed: " << e.what());
  }
  if (result == 0) {
    // Stored only after a successful write. After a failure the old value stays, so the next
    // GetServer call with the same choice tries again.
    m_lastMuxUpAlertStatus = muxUp;
  } else {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Unable to set Mux connection status");
  }
}

void KxLogServerConfig::Inspect(std::ostream& os) const {
  // One hold of the lock covers the whole print, so each address is shown with the port that
  // belongs to it.
  kstr::Lock<KxCriticalSection> lock(m_lock);
  os << std::endl;
  os << "Mux is " << (m_bMuxRunning ? "Running" : "Off") << std::endl;
  os << "  Mux IP " << m_muxServerIPString << std::endl;
  os << "  Mux Port " << m_muxServerPort << std::endl;
  os << "Log Server IP " << m_logServerIPString << std::endl;
  os << "Log Server Port " << m_logServerPort << std::endl;
}

bool KxLogServerConfig::LogCategory(unsigned short category) const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // The set names the categories that are not logged, so an empty set logs everything. With only 7
  // in it, 7 gives false and 9 gives true.
  return m_selectiveLoggingCategories.empty() || m_selectiveLoggingCategories.count(category) == 0;
}

bool KxLogServerConfig::GetLogUserNames() const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_logUserNames;
}

bool KxLogServerConfig::GetLogIpAddresses() const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_logIpAddresses;
}

bool KxLogServerConfig::GetLogClientHostnames() const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_logClientHostnames;
}

void KxLogServerConfig::ConnectionCallback(KxRemoteObject::KxConnectionStatus status) {
  // Any other status keeps the values last read. On connecting, both configurations are read
  // again, which picks up changes made while the service was away.
  if (status != KxRemoteObject::CONNECTED) return;
  LogConfigCallback(nullptr);
  MuxConfigCallback(nullptr);
}

void KxLogServerConfig::LogConfigCallback(KxCallback*) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  LoggingConfig_wt config;
  // A non-zero result leaves the previous address and port in use.
  if (m_logProxy->GetLoggingConfig(config) != 0) return;
  m_logServerIPString = makeString(config.server);
  m_logServerPort = config.port;
}

void KxLogServerConfig::MuxConfigCallback(KxCallback*) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  LSPProviderConfig_wt config;
  // On a non-zero result the multiplexer's address, port and running flag stay as they were.
  if (m_muxProxy->GetLSPProviderConfig(config) != 0) return;
  m_muxServerIPString = makeString(config.ipAddress);
  if (m_muxServerIPString == "0.0.0.0") m_bMuxRunning = false;
  m_muxServerPort = config.port;
}

void KxLogServerConfig::MuxUpDownCallback(KxCallback*) {
  std::vector<KxServer_wt> servers;
  // The query runs before m_lock is taken, so loggers asking for a destination do not wait on it.
  // If it throws, the running flag keeps its old value.
  m_serverMgrProxy->GetServers(L"MUXApp", servers);
  bool running = false;
  // One running server is enough; an empty list counts as not running.
  for (const KxServer_wt& server : servers) running = running || server.state == KxServer_wt::RUNNING;
  {
    kstr::Lock<KxCriticalSection> lock(m_lock);
    m_bMuxRunning = running;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Mux Callback - Mux is " << (running ? "running" : "not running"));
}

void KxLogServerConfig::LoadSelectiveLoggingConfig() {
  KxBrokerAgent* broker = nullptr;
  try {
    broker = &KxBrokerAgent::itself();
    // The view lock is taken first and m_lock inside it, here and in LoadLogIpAddressesConfig.
    // Keep that order, since taking them the other way round elsewhere could deadlock.
    kstr::Lock<kstr::Mutex> viewLock(broker->GetViewLock());
    kstr::PolicyBroker::IViewPtr view = broker->GetView();
    kstr::refcnt_ptr<MXE::IRole> role = broker->GetSARole();
    // Without the role the categories loaded before stay in force.
    if (!role) return;
    // Held from the clear to the end of the refill, so LogCategory cannot look at the set in
    // between.
    kstr::Lock<KxCriticalSection> lock(m_lock);
    m_selectiveLoggingCategories.clear();
    for (auto it = role->GetCategoryNotifications()->GetIterator(); !it.AtEnd(); it.Next()) {
      kstr::refcnt_ptr<MXE::ICategoryNotification> notification = it.Current();
      // Only categories with logging switched off go into the set.
      if (notification->GetLog()) continue;
      kstr::refcnt_ptr<MXE::ICategory> category = notification->GetCategory();
      if (category) m_selectiveLoggingCategories.insert(static_cast<unsigned short>(category->GetExternalID()));
    }
    broker->Loaded("a selective logging load");
  } catch (const std::exception& e) {
    // The broker's outage is told through its agent's record.
    DIAG_LOG(m_logger, KxBrokerAgent::IsOutage(e) ? kstr::diag::LV_DEBUG : kstr::diag::LV_WARN,
             "Warning - unable to access Selective Logging from Arbiter: " << e.what());
    // The pointer is still null if itself() threw, and then there is no agent to tell.
    if (broker) broker->HandleException(e);
  }
}

void KxLogServerConfig::LoadLogIpAddressesConfig() {
  KxBrokerAgent* broker = nullptr;
  try {
    broker = &KxBrokerAgent::itself();
    kstr::Lock<kstr::Mutex> viewLock(broker->GetViewLock());
    kstr::refcnt_ptr<MXE::ISettings> settings = broker->GetWebFiltering()->GetSettings();
    for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
      const std::string name = it.Current()->GetName();
      // Picks the flag that belongs to the setting's name. Other settings are skipped, and a flag
      // whose setting is absent keeps its current value.
      bool* target = name == kLogIpAddresses  ? &m_logIpAddresses
                     : name == kLogUserNames ? &m_logUserNames
                     : name == kLogHostnames ? &m_logClientHostnames
                                             : nullptr;
      if (!target) continue;
      const bool value = it.Current()->GetValue().GetBool();
      // Taken after the value has been read and only for the assignment, so readers of the flags
      // are not held up by the walk through the settings.
      kstr::Lock<KxCriticalSection> lock(m_lock);
      *target = value;
    }
    broker->Loaded("a logging settings load");
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, KxBrokerAgent::IsOutage(e) ? kstr::diag::LV_DEBUG : kstr::diag::LV_WARN,
             "Warning - cannot access Logging from Arbiter: " << e.what());
    if (broker) broker->HandleException(e);
  }
}
