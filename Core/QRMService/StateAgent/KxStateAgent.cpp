/*
 * Exchanges session records with a state server and keeps the local account-override map in step
 * with it. GetSet is the one way to the server: it copies the address under the lock, borrows a
 * pooled connection, sends one numbered request and reads the matching answer, and the session
 * checks are built on it. Settings come from the configuration service until the ini file names a
 * server, after which notices are ignored. The time of the last connection failure is shared by
 * all request threads, so one thread's failure spares the others the wait.
 */
#include "KxStateAgent.h"

#include <limits>
#include <mutex>
#include <sstream>

#include "Clock.h"
#include "KxAgentProbe.h"
#include "KxBStream.h"
#include "KxBasicConnection.h"
#include "KxBasicConnectionException.h"
#include "KxBasicConnectionPool.h"
#include "KxBasicConnectionRef.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxIString.h"
#include "KxNetworkException.h"
#include "KxOutsideWait.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStateServerWire.h"
#include "KxStringDevice.h"
#include "KxTimeAndDate.h"
#include "KxUserMap.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

// Each record type takes one of these as its key suffix, so records of different kinds for the
// same user or address do not collide.
const char* const KxStateAgent::sQuotaString = "_quota";
const char* const KxStateAgent::sConfirmString = "_confirm";
const char* const KxStateAgent::sPasswordOverrideString = "_pwOverride";
const char* const KxStateAgent::sReauthenticateString = "_reauth";
// Shared by all instances. CreateMessage adds one before use, so the first request carries 2.
std::atomic<std::uint32_t> KxStateAgent::sSeqNumber{1};

namespace {

const char kStateAgentInspectName[] = "FilteringService.State.StateAgent";
const wchar_t kConfigPath[] = L"/QRMServer/Global/StateServer/";
constexpr long kTolerance = 5;  // seconds between a local and a server override start

}  // namespace

KxStateAgent::KxStateAgent()
    : m_pConnPool(std::make_unique<KxBasicConnectionPool>(2, 10)),
      m_configCallback(this, &KxStateAgent::configCallback),
      m_logger("FilteringService.State") {
  KxAgentProbe::Note("KxStateAgent", "create");
  try {
    m_proxy->RegisterCallback(KxWString(kConfigPath), &m_configCallback);
    // Set only after the registration returned, so the destructor does not deregister a callback
    // that was never registered.
    m_registeredCallback = true;
  } catch (const std::exception& e) {
    // Without the configuration service the ini file alone decides.
    DIAG_LOG(m_logger, LV_WARN, "KxStateAgent: no configuration service - " << e.what());
  }
  kstr::diag::KxDiagManager::AddInspectable(kStateAgentInspectName, this);
}

KxStateAgent::~KxStateAgent() {
  KxAgentProbe::Note("KxStateAgent", "delete");
  // Only the published instance empties the slot; destroying another one leaves the published
  // agent in place.
  if (Slot() == this) Slot() = nullptr;
  kstr::diag::KxDiagManager::RemoveInspectable(kStateAgentInspectName, this);
  if (m_registeredCallback) {
    // An exception leaving a destructor would end the process, so a failing deregistration is only
    // logged.
    try {
      m_proxy->DeregisterCallback(KxWString(kConfigPath), &m_configCallback);
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_WARN, "KxStateAgent: DeregisterCallback - " << e.what());
    }
  }
}

void KxStateAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxStateAgent", "setYourself");
}

void KxStateAgent::init() {
  KxAgentProbe::Note("KxStateAgent", "init");
  // The service has to be read before the ini values are applied, because configCallback returns
  // at once when the ini flag is set. Null is fine here, as the argument is not used.
  configCallback(nullptr);
  std::string location;
  KxQRMSvrIniParameters::getStateServerLocation(location);
  const int port = KxQRMSvrIniParameters::getStateServerPort();
  if (port != 0 && !location.empty()) {
    // Address and port change under one lock, so GetSet cannot copy the new address with the old
    // port.
    std::lock_guard<KxCriticalSection> lock(m_lock);
    m_useQrmserverINI = true;
    m_statePort = static_cast<std::uint16_t>(port);
    m_stateAddress = location;
    m_stateServerOn = true;
  }
}

void KxStateAgent::shutdown() {
  KxAgentProbe::Note("KxStateAgent", "shutdown");
  // Takes the agent out of the slot only. The callback and the pool stay until the destructor
  // runs.
  if (Slot() == this) Slot() = nullptr;
}

void KxStateAgent::configCallback(KxCallback*) {
  if (m_useQrmserverINI) return;
  StateServerConfig_wt config;
  int result;
  try {
    result = m_proxy->GetStateServerConfig(config);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_WARN, "KxStateAgent::configCallback - " << e.what());
    return;
  }
  // A failed read keeps the settings in force before, as does the exception path above.
  if (result != 0) return;
  std::lock_guard<KxCriticalSection> lock(m_lock);
  m_config = config;
  KxIString::WideToUTF8(config.server, m_stateAddress);
  m_statePort = config.port;
  m_stateServerOn = config.useStateServer;
  // Pooled connections may lead to the former server. The flag is for an exchange still under way:
  // the next good answer in GetSet passes it to Done and resets it.
  m_pConnPool->ClearPool();
  m_deleteActiveConnection = true;
}

std::time_t KxStateAgent::ThisMorning() {
  return KxTimeAndDate::Now().AtTimeOfDay(0, 0).GetAsTimestamp();
}

std::time_t KxStateAgent::MaxLifeTime() {
  // Called on a Monday at 15:00 this gives Wednesday 00:00, 33 hours later. The limit thus lies
  // one to two days ahead.
  return KxTimeAndDate::Now().AtTimeOfDay(0, 0).AddDays(2).GetAsTimestamp();
}

bool KxStateAgent::BuildRequest(std::string& bytes, const std::string& key, const StateInfoData& record,
                                eMsgMethodType method, std::uint32_t seqNum) {
  return KxStateServerRequest(bytes, key, record, method, seqNum, MaxLifeTime());
}

std::uint32_t KxStateAgent::CreateMessage(KxBasicConnection& connection, const std::string& key,
                                          StateInfoData* record, eMsgMethodType method) {
  // Relaxed order is enough, since only distinct numbers are needed and no other data is handed
  // over through the counter.
  const std::uint32_t seqNum = sSeqNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string bytes;
  // GetSet catches this as a stream failure and answers MSG_FORMAT_ERROR without a second attempt.
  if (!BuildRequest(bytes, key, *record, method, seqNum)) throw KxStreamException("State Server key too long");
  // This only fills the connection's stream; GetSet calls Send afterwards.
  connection.GetStream().WriteString(bytes);
  return seqNum;
}

int KxStateAgent::ReadResponseMessage(KxBasicConnection& connection, StateInfoData* record, std::uint32_t seqNum,
                                      int expectedType) {
  return KxStateServerResponse(connection.GetStream(), *record, seqNum, expectedType, m_logger);
}

int KxStateAgent::GetSet(const std::string& key, StateInfoData* record, eMsgMethodType method) {
  const int timeoutMs = KxQRMSvrIniParameters::getStateServerTimeout();
  // Returns before the counters are touched, so calls made while the server is switched off show
  // up in none of them.
  if (!m_stateServerOn) return NO_STATE_SERVER;
  // A thread that must not wait on the state server hands the request on,
  // or finds it not connected (KxOutsideWait); a server in its retry pause
  // is not waited on either way.
  if (kstr::Clock::Time() - m_lastConnectFailure.load() >= KxQRMSvrIniParameters::getStateServerTimeoutBetweenRetries() &&
      !KxOutsideWait::Allowed("state server"))
    return NOT_CONNECTED;
  // The references pick the GET or SET pair once. A call turned away by the retry pause below
  // counts as a request but not as an error.
  auto& requests = method == GET ? m_numGetRequests : m_numSetRequests;
  auto& errors = method == GET ? m_numGetRequestsErrors : m_numSetRequestsErrors;
  ++requests;
  std::string address;
  std::uint16_t port;
  {
    // Copies the settings so that the lock is not held during network waits. A change arriving
    // meanwhile takes effect with the next call.
    std::lock_guard<KxCriticalSection> lock(m_lock);
    address = m_stateAddress;
    port = m_statePort;
  }
  if (!KxStateServerRequestFits(key, *record, method)) {
    // A length the 16-bit fields cannot carry: refused before anything is sent.
    DIAG_LOG(m_logger, LV_WARN, "State Server request refused, key or record too long: key length " << key.size());
    ++errors;
    return MSG_FORMAT_ERROR;
  }
  // With a pause of 60 seconds and a failure at 1000, a call at 1045 is refused and one at 1060
  // tries again. The failure time starts at 0, so the first call sees a long elapsed time and goes
  // ahead.
  const std::time_t elapsed = kstr::Clock::Time() - m_lastConnectFailure.load();
  if (elapsed < KxQRMSvrIniParameters::getStateServerTimeoutBetweenRetries()) {
    DIAG_LOG(m_logger, LV_DEBUG, "State Server connection Down for " << elapsed << " seconds");
    return NOT_CONNECTED;
  }

  KxTimePeriod timeout(0, 0, 0, 0, timeoutMs);
  int status = UNKNOWN_ERROR;
  int networkFailures = 0;
  // A second attempt follows a network failure, an unexpected exception or a result not accepted
  // below. A stream failure leaves the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      KxBasicConnectionRef ref(*m_pConnPool, timeout);
      bool connected = false;
      try {
        ref->Connect(port, address, timeout, KxBasicConnection::TCP);
        connected = true;
        const std::uint32_t seqNum = CreateMessage(*ref.Get(), key, record, method);
        ref->Send();
        ref->Receive(timeout);
        // The expected type is the method plus 2: GET (1) awaits GET_RESPONSE (3), and SET (2)
        // awaits SET_RESPONSE (4).
        const int result = ReadResponseMessage(*ref.Get(), record, seqNum, method + sToResponse);
        // These three are proper answers, even when no record exists or the generation count
        // differs. They are returned without a retry and without counting an error.
        if (result == STATE_NO_ERROR || result == NO_RECORD_PRESENT || result == GEN_COUNT_OUT_OF_SYNC) {
          DIAG_LOG(m_logger, LV_DEBUG, "Successfully obtained data for key = " << key);
          ref.Done(m_deleteActiveConnection.exchange(false));
          return result;
        }
        DIAG_LOG(m_logger, LV_WARN, "Trouble accessing StateServer - result = " << result);
        ref.Done(true);
        status = result;
      } catch (...) {
        // Still false when Connect itself failed, true when a later step did. The exception then
        // goes on to the outer handlers, which decide about a retry.
        ref.Done(connected);
        throw;
      }
    } catch (const KxNetworkException&) {
      ++networkFailures;
    } catch (const KxBasicConnectionException&) {
      ++networkFailures;
    } catch (const KxStreamException& e) {
      DIAG_LOG(m_logger, LV_ERROR, "Accessing StateServer - KxStreamException - " << e.what());
      status = MSG_FORMAT_ERROR;
      break;
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "Accessing StateServer - Exception - " << e.what());
      status = UNKNOWN_ERROR;
    }
  }
  // Only two network failures in one call start the pause. One failure followed by a bad result
  // returns that result, and the next call tries the server again.
  if (networkFailures == 2) {
    DIAG_LOG(m_logger, LV_WARN,
             "Error connecting to the StateServer - StateServer will NOT be updated, using local data only");
    status = NOT_CONNECTED;
    m_lastConnectFailure = kstr::Clock::Time();
  }
  // Counted once per call, however many attempts failed.
  ++errors;
  return status;
}

template <class R>
bool KxStateAgent::UserInSession(const KxUser& user, const KxInetAddress& address, R& out, const char* what) {
  if (!m_stateServerOn) return false;
  // The end is exclusive: a session started at 1000 for 600 seconds is live at 1599 and over at
  // 1600.
  auto live = [](const R& r) {
    return kstr::Clock::Time() < r.m_sessionStartTime + static_cast<std::time_t>(r.m_sessionDuration);
  };
  if (!user.getPath().empty()) {
    std::string key;
    KxIString::WideToUTF8(user.getPath(), key);
    R record;
    const int status = GetSet(key, &record, GET);
    if (status == STATE_NO_ERROR) {
      // An expired record under the user's name settles the question; the address is not tried
      // then.
      if (!live(record)) return false;
      DIAG_LOG(m_logger, LV_DEBUG,
               "User in " << what << "  StartTime= " << KxTimeAndDate(record.m_sessionStartTime).ToString()
                          << " Duration=" << record.m_sessionDuration);
      // The caller's record is written only when the answer is true, so it keeps its values
      // otherwise.
      out = record;
      return true;
    }
    // Only a clear "no record" leads on to the address. After any other status, such as
    // NOT_CONNECTED, a second request is not worth its wait.
    if (status != NO_RECORD_PRESENT) return false;
  }
  R record;
  if (GetSet(address.ToString(), &record, GET) != STATE_NO_ERROR || !live(record)) return false;
  DIAG_LOG(m_logger, LV_DEBUG,
           "IP in " << what << "  StartTime= " << KxTimeAndDate(record.m_sessionStartTime).ToString()
                    << " Duration=" << record.m_sessionDuration);
  out = record;
  return true;
}

bool KxStateAgent::UserInQuota(const KxUser& user, const KxInetAddress& address, QuotaInfoData& out) {
  // The type of the out record selects the key suffix; the text is used for log lines only.
  return UserInSession(user, address, out, "quota");
}

bool KxStateAgent::UserInConfirm(const KxUser& user, const KxInetAddress& address, ConfirmInfoData& out) {
  return UserInSession(user, address, out, "confirm");
}

// The user argument is not read: override records are kept under the address alone.
bool KxStateAgent::UserInReauth(KxUser&, const KxInetAddress& address) {
  if (!m_stateServerOn) return false;
  const std::string ipKey = address.ToString();
  ReauthenticationInfoData record;
  int status = UNKNOWN_ERROR;
  std::time_t noted = 0;
  bool answered = false;
  for (int i = 0; i < 2 && !answered; ++i) {
    // Each round asks the published agent, or this one when none is published.
    KxStateAgent* agent = itself() ? itself() : this;
    status = agent->GetSet(ipKey, &record, GET);
    // Taken right after the read, so the expiry test below uses the time of the answer.
    noted = kstr::Clock::Time();
    if (status == STATE_NO_ERROR || status == NO_RECORD_PRESENT) {
      answered = true;
      // Tests before storing, so that the usual good answer does not write to a variable shared by
      // all request threads.
      if (m_reauthFailing.load(std::memory_order_relaxed)) m_reauthFailing.store(false, std::memory_order_relaxed);
    } else if (status != NO_STATE_SERVER && !m_reauthFailing.exchange(true, std::memory_order_relaxed)) {
      // Once per episode: a server that is down, or a full set of waiting
      // workers, fails every request.
      DIAG_LOG(m_logger, LV_ERROR,
               "Error Account Override getting state server information for IP=" << ipKey << "  Status=" << status);
    }
  }
  if (!answered) {
    DIAG_LOG(m_logger, LV_DEBUG,
             "Failed to get Account Override info from StateServer for IP=" << ipKey << "  Status=" << status);
    return false;
  }
  // Without a record the end is 0, which the test below treats as already over.
  const std::time_t serverStart = record.m_sessionStartTime;
  const std::time_t serverEnd =
      status == STATE_NO_ERROR ? serverStart + static_cast<std::time_t>(record.m_sessionDuration) : 0;

  KxUserMap::userAuth_t local;
  const bool haveLocal = KxOverrideUserMap::Itself().GetUserAuth(address, local);
  if (haveLocal) {
    // The map keeps end and duration, so the start is derived: end 5000 and duration 900 give
    // 4100.
    const std::time_t localStart = local.timeout - static_cast<std::time_t>(local.duration);
    // With a local start of 4100, a server start of 4094 is 6 seconds older, so the local override
    // is sent to the server. Starts from 4095 to 4105 count as the same override, and from 4106 on
    // the server's is taken over.
    if (localStart > serverStart + kTolerance) {
      std::string name;
      KxIString::WideToUTF8(local.name, name);
      // SetData also sets the size the name and key take on the wire, so the fields must not be
      // filled one by one.
      record.SetData(name, local.cancelKey);
      record.m_sessionStartTime = localStart;
      record.m_sessionDuration = local.duration;
      KxStateAgent* agent = itself() ? itself() : this;
      const int set = agent->GetSet(ipKey, &record, SET);
      if (set == STATE_NO_ERROR) {
        DIAG_LOG(m_logger, LV_DEBUG,
                 "Setting user account override for " << ipKey << " user=" << record.m_reauthName
                                                      << " into the StateServer" << "    StartTime=" << localStart);
      } else {
        DIAG_LOG(m_logger, LV_ERROR,
                 "Error setting state server Account Override information for IP=" << ipKey << "  user= "
                                                                                   << record.m_reauthName
                                                                                   << "  Status=" << set);
      }
      // False even when the SET worked, because nothing was taken over from the server.
      return false;
    }
    if (localStart + kTolerance >= serverStart) return false;
  } else if (serverEnd <= noted) {
    if (status == NO_RECORD_PRESENT)
      DIAG_LOG(m_logger, LV_DEBUG, "No Account Override info in StateServer for IP=" << ipKey);
    return false;
  }

  ++m_reauthFromStateServer;
  KxWString name;
  KxIString::UTF8ToWide(record.m_reauthName, name);
  // Passes the server's own end time, not now plus duration. A session from 1000 lasting 600
  // seconds and read at 1200 still ends at 1600.
  KxOverrideUserMap::Itself().Set(address, name, record.m_sessionDuration, serverEnd, record.m_cancelKey);
  DIAG_LOG(m_logger, LV_DEBUG,
           "Setting user account override for "
               << ipKey << " user=" << record.m_reauthName << " from StateServer"
               << (haveLocal ? "    StartTime=" + std::to_string(serverStart) + "    Duration=" +
                                   std::to_string(record.m_sessionDuration)
                             : std::string()));
  return true;
}

void KxStateAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream os;
  // The labels speak of quota, but the first four counters cover GetSet calls for every kind of
  // record. They are read one after another, so under load they need not belong to the same
  // moment.
  os << "NumGetQuotaRequests" << m_numGetRequests << "\n"
     << "NumSetQuotaRequests" << m_numSetRequests << "\n"
     << "NumGetQuotaRequestsErrors" << m_numGetRequestsErrors << "\n"
     << "NumSetQuotaRequestsErrors" << m_numSetRequestsErrors << "\n"
     << "NumReauthFromStateServer" << m_reauthFromStateServer << "\n";
  inspector.reportMultiLineValue("StateServerInfo", os.str());
}
