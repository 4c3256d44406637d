/*
 * Remembers which user is at which client address until an expiry time, in two process-wide maps:
 * one for manual authentication and one for account overrides. Lookups by name go through
 * Retrieve, which searches under the read lock and takes the write lock only to delete an expired
 * entry. Set goes through Store, which always replaces, while SetUserAuth replaces only with a
 * record that expires later. A stored record is never edited, only exchanged for a new one. Trace
 * text is built only while tracing or debug logging is on, since these paths run per request.
 */
#include "KxUserMap.h"

#include <sstream>

#include "Clock.h"
#include "KxDecodeFactory.h"
#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "KxThread.h"
#include "KxTimeAndDate.h"
#include "KxTrace.h"
#include "KxTraceFactory.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_WARN;

namespace {

const char* const kNoTrace = "KxUserMap::m_trace is NULL";

// Set adds its duration to this clock and the expiry checks compare against it, so both sides use
// the same time source.
time_t Now() { return kstr::Clock::Time(); }

std::string AddressText(const KxInetAddress& ip) { return ip.ToString(); }

}  // namespace

KxUserMap& KxUserMap::Itself() {
  // A function-local static is made once, race-free; never destroyed, so
  // late users at process exit still find it.
  static KxUserMap* s_pMasterUserMap = new KxUserMap("FilteringService.UserMap", "User Map");
  return *s_pMasterUserMap;
}

KxOverrideUserMap& KxOverrideUserMap::Itself() {
  static KxOverrideUserMap* s_map = new KxOverrideUserMap("FilteringService.OverrideUserMap", "Override User Map");
  return *s_map;
}

KxUserMap::KxUserMap(const char* logger_name, const char* tracer_name)
    : m_logger(logger_name), m_loggerName(logger_name), m_tracerName(tracer_name) {
  RegisterMe();
  kstr::diag::KxDiagManager::RemoveInspectable(m_loggerName);
  kstr::diag::KxDiagManager::AddInspectable(m_loggerName, this);
}

KxUserMap::~KxUserMap() {
  // Inspection is ended first, before the members it would read are destroyed.
  kstr::diag::KxDiagManager::RemoveInspectable(m_loggerName, this);
  DeRegisterMe();
}

void KxUserMap::RegisterMe() {
  DIAG_LOG(m_logger, LV_DEBUG, "Getting KxUserMap::m_trace from factory");
  m_trace = KxTraceFactory::getTrace();
  // A missing trace is not fatal: registration goes on, and the map works without one because
  // Tracing() tests the pointer.
  if (!m_trace) DIAG_LOG(m_logger, LV_WARN, kNoTrace);
  m_decode = KxDecodeFactory::getDecode("TEXT");
  KxRegistrationFactory::getRegistrationManager(0)->Register(m_tracerName, m_trace, m_decode);
}

void KxUserMap::DeRegisterMe() { KxRegistrationFactory::getRegistrationManager(0)->Unregister(m_tracerName); }

void KxUserMap::ResetForTests() {
  {
    // The inner scope releases the lock before the registration calls, so they run without it.
    KxSemWriteLock<KxStripedRWMutex> write(m_lock);
    m_map.clear();
  }
  RegisterMe();
  kstr::diag::KxDiagManager::RemoveInspectable(m_loggerName, this);
  kstr::diag::KxDiagManager::AddInspectable(m_loggerName, this);
}

bool KxUserMap::Tracing() const { return m_trace != nullptr && m_trace->isTraceEnabled(); }

void KxUserMap::WarnNoTrace() const {
  if (!m_trace) DIAG_LOG(m_logger, LV_WARN, kNoTrace);
}

std::string KxUserMap::Narrow(const KxWString& name) const {
  std::string out;
  KxIString(name).GetString(out, KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage()));
  return out;
}

// An entry counts as valid while its expiry plus the additional time is later than now. With
// expiry 1000 and 60 extra seconds it is found at 1059 and has expired at 1060. On expiry `s`
// keeps its old content, so callers must go by the return value.
bool KxUserMap::Retrieve(const KxInetAddress& ip, KxWString& s, unsigned int additionalTime, bool removeTimedOut) {
  WarnNoTrace();
  {
    KxSemReadLock<KxStripedRWMutex> read(m_lock);
    auto it = m_map.find(ip);
    if (it == m_map.end()) {
      if (Tracing()) trace(("ip " + AddressText(ip) + "\tnot found").c_str(), __FILE__, __LINE__);
      s.clear();
      return false;
    }
    const userAuthRef_t entry = it->second;
    if (entry->timeout + static_cast<time_t>(additionalTime) > Now()) {
      if (Tracing()) {
        trace(("found user " + Narrow(entry->name) + " for " + AddressText(ip)).c_str(), __FILE__, __LINE__);
      }
      s = entry->name;
      return true;
    }
  }
  if (removeTimedOut) {
    KxSemWriteLock<KxStripedRWMutex> write(m_lock);
    // The read lock has been given up by now and another thread may have removed or replaced the
    // entry, so the address is searched again and the expiry checked once more.
    auto it = m_map.find(ip);
    // An entry stored meanwhile with a later expiry stays.
    if (it != m_map.end() && it->second->timeout + static_cast<time_t>(additionalTime) <= Now()) m_map.erase(it);
  }
  // Expired entries stay in the user map, so this runs on every request
  // from such an address: build the text only when someone reads it.
  if (Tracing() || m_logger.isEnabled(LV_DEBUG)) {
    const std::string text = "ip " + AddressText(ip) + "\ttimeout";
    if (Tracing()) trace(text.c_str(), __FILE__, __LINE__);
    DIAG_LOG(m_logger, LV_DEBUG, text);
  }
  return false;
}

KxWString KxUserMap::operator[](const KxInetAddress& ip) {
  KxWString name;
  // Calls Retrieve directly and not the virtual Get, so that on the override map, too, reading a
  // name this way deletes nothing.
  return Retrieve(ip, name, 0, false) ? name : KxWString();
}

bool KxUserMap::Get(const KxInetAddress& ip, KxWString& s, unsigned int additionalTime) {
  return Retrieve(ip, s, additionalTime, false);
}

bool KxOverrideUserMap::Get(const KxInetAddress& ip, KxWString& s, unsigned int additionalTime) {
  // The additional time also delays the deletion: an entry that expired at 1000 is still returned
  // and kept at 1030 when 60 extra seconds are allowed. A call at the same moment with 0 deletes
  // it for later callers as well.
  return Retrieve(ip, s, additionalTime, true);
}

bool KxUserMap::GetUserAuth(const KxInetAddress& ip, userAuth_t& userAuthInfo) {
  KxSemReadLock<KxStripedRWMutex> read(m_lock);
  auto it = m_map.find(ip);
  // An entry whose expiry equals the current second already counts as expired.
  if (it == m_map.end() || it->second->timeout <= Now()) return false;
  userAuthInfo = *it->second;
  return true;
}

void KxUserMap::Store(const KxInetAddress& ip, const KxWString& lname, std::uint32_t duration, time_t timeout,
                      std::uint64_t cancelKey) {
  WarnNoTrace();
  // Allocated before the lock is taken, which keeps the time under the write lock short.
  userAuthRef_t entry(new userAuth_t{lname, duration, timeout, cancelKey});
  KxSemWriteLock<KxStripedRWMutex> write(m_lock);
  // emplace does not replace an existing entry, so the old one has to go first. This also renews
  // the stored key, which matches without regard to the port.
  m_map.erase(ip);
  m_map.emplace(ip, entry);
  if (Tracing() || m_logger.isEnabled(LV_DEBUG)) {
    const std::string text = "added user " + Narrow(lname) + " for " + AddressText(ip);
    if (Tracing()) trace(text.c_str(), __FILE__, __LINE__);
    DIAG_LOG(m_logger, LV_DEBUG, text);
  }
}

void KxUserMap::Set(const KxInetAddress& ip, const KxWString& lname) {
  const std::uint32_t d = static_cast<std::uint32_t>(KxQRMSvrIniParameters::getManualAuthTimeout());
  // With a configured timeout of 900, a user set at time 1000 expires at 1900.
  Store(ip, lname, d, Now() + d);
}

// The comparison and the replacement happen under one write lock, so two callers cannot both pass
// the check against the same old entry. With a stored expiry of 1000, an offered 1000 is ignored.
// An offered 1200 replaces it at time 900 but is dropped at time 1200.
void KxUserMap::SetUserAuth(const KxInetAddress& ip, const userAuth_t& userAuthInfo) {
  KxSemWriteLock<KxStripedRWMutex> write(m_lock);
  auto it = m_map.find(ip);
  if (it == m_map.end()) {
    m_map.emplace(ip, userAuthRef_t(new userAuth_t(userAuthInfo)));
    DIAG_LOG(m_logger, LV_DEBUG, "Set - New record for " << ip);
    return;
  }
  if (it->second->timeout >= userAuthInfo.timeout || Now() >= userAuthInfo.timeout) return;
  DIAG_LOG(m_logger, LV_DEBUG,
           "Set - Replace record for " << ip << " OldName=" << it->second->name << "  new name=" << userAuthInfo.name);
  // Exchanges the reference instead of changing the record, so a reader still holding the old one
  // sees it unchanged.
  it->second = userAuthRef_t(new userAuth_t(userAuthInfo));
}

// Expiry is not checked, so removing an entry that has already run out also returns true.
bool KxUserMap::Remove(const KxInetAddress& ip) {
  WarnNoTrace();
  KxSemWriteLock<KxStripedRWMutex> write(m_lock);
  auto it = m_map.find(ip);
  if (it == m_map.end()) {
    if (Tracing()) trace(("ip " + AddressText(ip) + "\tnot found").c_str(), __FILE__, __LINE__);
    return false;
  }
  if (Tracing()) {
    trace(("removing user " + Narrow(it->second->name) + " for " + AddressText(ip)).c_str(), __FILE__, __LINE__);
  }
  m_map.erase(it);
  return true;
}

void KxUserMap::trace(const char* input, const char* filename, int linenum) {
  // This method is public and can be reached without a Tracing() check, so it tests the pointer
  // itself.
  if (!m_trace) {
    DIAG_LOG(m_logger, LV_WARN, kNoTrace);
    return;
  }
  std::ostringstream line;
  line << KxTimeAndDate::Now().ToString() << ":<" << static_cast<std::uint32_t>(KxThread::ThisThreadTid().id)
       << ">: " << input << "  :" << filename << "  :" << linenum << "\n";
  m_trace->dataTraceStr(line.str(), 0);
}

void KxUserMap::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream now;
  now << KxTimeAndDate::Now();
  inspector.report("currentTime", now.str());
  std::ostringstream list;
  // Held to the end, so the reported size and the listed entries agree. Expired entries still in
  // the map are counted and listed too.
  KxSemReadLock<KxStripedRWMutex> read(m_lock);
  inspector.report("mapSize", static_cast<unsigned long>(m_map.size()));
  for (const auto& e : m_map) {
    list << "    expires: " << KxTimeAndDate(e.second->timeout) << "\r\n"
         << "    username: " << Narrow(e.second->name) << "    ip: " << e.first << "\r\n";
  }
  list << "\r\n";
  // The name comes from a virtual method, so the override map reports its list under its own name.
  inspector.reportMultiLineValue(getClassShortName(), list.str());
}
