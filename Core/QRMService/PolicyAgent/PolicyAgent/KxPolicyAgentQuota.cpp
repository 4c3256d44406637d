// The policy agent's record of quota sessions and its live policy set.
#include "Clock.h"
#include "KxException.h"
#include "KxIString.h"
#include "KxLogger.h"
#include "KxPolicyAgent.h"
#include "KxStateAgent.h"

namespace {

std::pair<KxWString, std::string> SessionKey(const KxUser& user, const KxInetAddress& address) {
  KxInetAddress noPort(address);
  noPort.SetPort(0);
  return {user.getLowerPath(), noPort.ToString()};
}

}  // namespace

const KxPolicySetData& KxPolicyAgent::getData() const {
  if (!m_data) throw KxException("KxPolicyAgent::getData() data is NULL, startup/shutdown?");
  return *m_data;
}

void KxPolicyAgent::userUsedQuota(const KxUser& user, const KxInetAddress& address, long end) {
  std::lock_guard<KxCriticalSection> g(m_quotaSessionsLock);
  m_quotaSessions[SessionKey(user, address)] = end;
}

long KxPolicyAgent::GetUsersLastQuotaSessionTimeout(const KxUser& user, const KxInetAddress& address) const {
  std::lock_guard<KxCriticalSection> g(m_quotaSessionsLock);
  auto it = m_quotaSessions.find(SessionKey(user, address));
  return it == m_quotaSessions.end() ? 0 : it->second;
}

bool KxPolicyAgent::userInQuotaSession(const KxUser& user, const KxInetAddress& address) {
  const std::time_t now = kstr::Clock::Time();
  if (GetUsersLastQuotaSessionTimeout(user, address) > now) return true;
  KxStateAgent* state = KxStateAgent::itself();
  if (!state || !state->IsStateServerOn()) return false;
  std::string key;
  if (user.getPath().empty()) {
    key = address.ToString();
  } else {
    KxIString::WideToUTF8(user.getPath(), key);
  }
  KxStateAgent::QuotaInfoData record;
  const int status = state->GetSet(key, &record, KxStateAgent::GET);
  if (status != KxStateAgent::STATE_NO_ERROR) {
    static const kstr::diag::KxLogger logger("FilteringService.Policy");
    DIAG_LOG(logger, kstr::diag::LV_WARN, "Could not get quota data for " << key << " in State Server userInQuotaSession");
    return false;
  }
  const std::time_t end = record.m_sessionStartTime + static_cast<std::time_t>(record.m_sessionDuration);
  if (record.m_sessionStartTime >= KxStateAgent::ThisMorning() && end > now) {
    userUsedQuota(user, address, static_cast<long>(end));
    return true;
  }
  return false;
}
