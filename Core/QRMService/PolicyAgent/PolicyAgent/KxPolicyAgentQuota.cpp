// Continue, quota and override sessions, and the post-decision handling
// that reads them.
#include "Clock.h"
#include "KxCategoryAgent.h"
#include "KxIString.h"
#include "KxKeywordAgent.h"
#include "KxOutsideWait.h"
#include "KxPasswordOverriders.h"
#include "KxPolicyAgent.h"
#include "KxPolicyBlockInfo.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaAgent.h"
#include "KxStateAgent.h"
#include "KxUserAccountOverriders.h"
#include "KxUserMap.h"
#include "SystemRandom.h"

namespace {

// The state server's key of a user: the path in UTF-8, else the address.
std::string KxSessionKey(const KxUser& user, const KxInetAddress& address) {
  if (user.getPath().empty()) return address.ToString();
  std::string key;
  KxIString::WideToUTF8(user.getPath(), key);
  return key;
}

// The port is zeroed so that two connections of one machine, say from ports 4000 and 4001, find
// the same session. userUsedQuota and GetUsersLastQuotaSessionTimeout must both build their key
// here, or a stored session would not be found again.
std::pair<KxWString, std::string> KxSessionLocalKey(const KxUser& user, const KxInetAddress& address) {
  KxInetAddress noPort(address);
  noPort.SetPort(0);
  return {user.getLowerPath(), noPort.ToString()};
}

// Gives null both when there is no state agent and when it is switched off, so callers need one
// test before they go on with local data alone.
KxStateAgent* KxSessionStateServer() {
  KxStateAgent* state = KxStateAgent::itself();
  return state && state->IsStateServerOn() ? state : nullptr;
}

// Changes just the flag and the code. The block category and the block response stay, so the
// disposition still shows what the session lifted.
void KxSessionUnblock(KxDisposition& disp, KxDisposition::eDisposition code) {
  disp.m_blockRequest = false;
  disp.m_loggingDisposition = code;
}

// Once-per-request counts (see KxOutsideWait): a check counted before the
// state server's wait, its answer by the run that waited.
const KxOutsideWait::Site kQuotaCheckSite;
const KxOutsideWait::Site kQuotaAnswerSite;
const KxOutsideWait::Site kContinueCheckSite;
const KxOutsideWait::Site kTftBlockSite;

}  // namespace

// Starts the continue session locally first and then brings it into line with the state server. If
// the server is off or both attempts fail, the local session stands.
void KxPolicyAgent::userContinued(const KxUser& user, const KxInetAddress& address) {
  // The duration returned here is what goes into the shared record below.
  const unsigned long duration = m_cache->UserContinued(user, address, 0);
  KxStateAgent* state = KxSessionStateServer();
  if (!state) return;
  const std::string key = KxSessionKey(user, address);
  for (int attempt = 0; attempt < 2; ++attempt) {
    KxStateAgent::ConfirmInfoData record;
    int status = state->GetSet(key, &record, KxStateAgent::GET);
    // A missing record is not a failure here and goes on to the end check. Statuses above
    // NO_RECORD_PRESENT use up one of the two attempts.
    if (status > KxStateAgent::NO_RECORD_PRESENT) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN,
               "Could not get continue data for " << key << "in State Server userInContinueSession");
      continue;
    }
    const std::time_t now = kstr::Clock::Time();
    const std::time_t end = record.m_sessionStartTime + static_cast<std::time_t>(record.m_sessionDuration);
    // A shared session that is still running wins over the new one and is not extended. With now
    // 1000 and a record that started at 700 for 600 seconds, the end is 1300, and that is what the
    // local cache is given.
    if (end > now) {
      m_cache->UserContinued(user, address, end);
      m_continueFromStateServer.fetch_add(1, std::memory_order_relaxed);
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Local cache needs updating as continue will end sooner.  Key=" << key);
      return;
    }
    // The shared session has ended, so the record just read is reused with a new start and
    // duration. A failed write goes round the loop, which reads the record again before it writes.
    record.m_sessionDuration = static_cast<std::uint32_t>(duration);
    record.m_sessionStartTime = now;
    status = state->GetSet(key, &record, KxStateAgent::SET);
    if (status == KxStateAgent::STATE_NO_ERROR) return;
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "Could not set continue data for " << key << ", result = " << status << ", trying twice.");
  }
}

// Local data answers first, from the cache or from the agent's own map when there is no cache. The
// state server is asked only when that finds no running session.
bool KxPolicyAgent::userInQuotaSession(const KxUser& user, const KxInetAddress& address) {
  if (m_cache ? m_cache->UserInQuotaSession(user, address)
              : GetUsersLastQuotaSessionTimeout(user, address) > kstr::Clock::Time()) {
    return true;
  }
  KxStateAgent* state = KxSessionStateServer();
  if (!state) return false;
  const std::string key = KxSessionKey(user, address);
  KxStateAgent::QuotaInfoData record;
  // Unlike in userContinued, a missing record ends the check too, since there is no session to
  // take over.
  if (state->GetSet(key, &record, KxStateAgent::GET) != KxStateAgent::STATE_NO_ERROR) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Could not get quota data for " << key << " in State Server userInQuotaSession");
    return false;
  }
  const std::time_t end = record.m_sessionStartTime + static_cast<std::time_t>(record.m_sessionDuration);
  // A session must have started today as well as still be running. One that began 300 seconds
  // before ThisMorning() with a duration of 600 has 300 seconds left at that moment, yet it is
  // refused.
  if (record.m_sessionStartTime < KxStateAgent::ThisMorning() || end <= kstr::Clock::Time()) return false;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "User in Quota Session from another machine, update local quota values for " << key);
  // Storing the end locally lets later calls answer without another trip to the server.
  userUsedQuota(user, address, static_cast<long>(end));
  return true;
}

// The map entry is overwritten, so the last end given counts even if an earlier one lay further
// ahead.
void KxPolicyAgent::userUsedQuota(const KxUser& user, const KxInetAddress& address, long end) {
  if (m_cache) {
    m_cache->UserQuotaed(user, address, end);
    return;
  }
  std::lock_guard<KxCriticalSection> g(m_quotaSessionsLock);
  m_quotaSessions[KxSessionLocalKey(user, address)] = end;
}

// Reads from the same place userUsedQuota writes to. For an unknown user the map gives 0, which
// lies before the current time and so reads as an ended session.
long KxPolicyAgent::GetUsersLastQuotaSessionTimeout(const KxUser& user, const KxInetAddress& address) const {
  if (m_cache) return static_cast<long>(m_cache->GetUsersLastQuotaSessionTimeout(user, address));
  std::lock_guard<KxCriticalSection> g(m_quotaSessionsLock);
  auto it = m_quotaSessions.find(KxSessionLocalKey(user, address));
  return it == m_quotaSessions.end() ? 0 : it->second;
}

// Finds out whether a password override begun on another machine covers this user. Both callers
// test the local timeout themselves first, so a true result means that the shared record supplied
// the session.
bool KxPolicyAgent::checkUserInPasswordOverride(const KxUser& user, const KxInetAddress& address,
                                                KxDALTConnection* connection) {
  // Where the override is not enabled for this address and user, the answer is no without asking
  // the state server.
  if (!m_pPasswordOverriders || !m_pPasswordOverriders->IsOverrideEnabled(address, user)) return false;
  KxStateAgent* state = KxSessionStateServer();
  if (!state) return false;
  const std::string key = KxSessionKey(user, address);
  const std::time_t now = kstr::Clock::Time();
  KxStateAgent::PasswordOverrideInfoData record;
  const int status = state->GetSet(key, &record, KxStateAgent::GET);
  if (status == KxStateAgent::NO_RECORD_PRESENT) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "No Password Override info in StateServer for IP=" << address.ToString());
    return false;
  }
  if (status != KxStateAgent::STATE_NO_ERROR) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "Failed to get Password Override info from StateServer for IP=" << address.ToString()
                                                                             << "  Status=" << status);
    return false;
  }
  const std::time_t end = record.m_sessionStartTime + static_cast<std::time_t>(record.m_sessionDuration);
  if (end <= now) return false;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Machine " << address.ToString() << " is in Password override");
  const KxPolicyCacheEntry entry = m_cache->GetPolicy(user, address, connection);
  // The local override outlasts the shared one, so the server is brought up to date instead of the
  // cache. With now 1000, a shared end of 1200 and a local timeout of 1500, the record becomes
  // start 1000 and duration 500. The subtraction cannot go negative, because the timeout is above
  // an end that is itself above now.
  if (entry.GetPasswordOverrideTimeout() > end) {
    record.m_sessionStartTime = now;
    record.m_sessionDuration = static_cast<std::uint32_t>(entry.GetPasswordOverrideTimeout() - now);
    if (state->GetSet(key, &record, KxStateAgent::SET) != KxStateAgent::STATE_NO_ERROR) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
               "Error setting Password Override State Server information for " << address.ToString());
    }
    return false;
  }
  // The shared end is taken over locally, so the next policy entry for this user can carry it.
  m_cache->UserPassworded(user, address, end);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Setting password override for " << address.ToString() << " from StateServer");
  return true;
}

// Returns true once the password is accepted, whatever the state server does. A failure there is
// logged, and the override then holds in the local cache.
bool KxPolicyAgent::tryPasswordOverride(const KxUser& user, const KxInetAddress& address,
                                        const KxUTF8String& password) {
  if (!m_pPasswordOverriders || !m_pPasswordOverriders->AttemptPasswordOverride(address, user, password)) return false;
  const std::time_t now = kstr::Clock::Time();
  const std::uint64_t overrideTime = m_pPasswordOverriders->GetOverriderTimeout();
  m_cache->UserPassworded(user, address, now + static_cast<std::time_t>(overrideTime));
  if (KxStateAgent* state = KxSessionStateServer()) {
    const std::string key = KxSessionKey(user, address);
    KxStateAgent::PasswordOverrideInfoData record;
    const int status = state->GetSet(key, &record, KxStateAgent::GET);
    // Having no record is the ordinary case for a first override, so it shares the branch with a
    // successful read.
    if (status <= KxStateAgent::NO_RECORD_PRESENT) {
      // A record that started in this same second or later is left alone, so a newer session is
      // not replaced by this one.
      if (now > record.m_sessionStartTime) {
        record.m_sessionStartTime = now;
        record.m_sessionDuration = static_cast<std::uint32_t>(overrideTime);
        const int setStatus = state->GetSet(key, &record, KxStateAgent::SET);
        if (setStatus != KxStateAgent::STATE_NO_ERROR) {
          DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
                   "Error setting Password Override State Server information for IP=" << key << "  status ="
                                                                                      << setStatus);
        }
      }
    } else {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
               "Error getting Password Override State Server information for IP=" << key << "  status=" << status);
    }
  }
  return true;
}

// Returns the cancel key, or 0 when the duration is 0. The key is drawn again while it is 0, since
// that value stands for no key. The result does not depend on the state server, which is merely
// told afterwards.
std::uint64_t KxPolicyAgent::setUserAccountOverride(const KxUser& user, const KxInetAddress& address,
                                                    KxUInt32 duration) {
  const std::time_t now = kstr::Clock::Time();
  // Only the browser that logged on learns the key; an ended override has none.
  std::uint64_t cancelKey = 0;
  while (duration != 0 && cancelKey == 0) kstr::ThreadRandom(&cancelKey, sizeof cancelKey);
  m_cache->UserOverrodeAccount(user, address, now, duration);
  // The map takes an absolute end, so a start of 1000 with a duration of 600 is stored as 1600.
  // CheckAndUpdateUser later finds this entry by address.
  KxOverrideUserMap::Itself().Set(address, user.getPath(), duration, now + static_cast<std::time_t>(duration),
                                  cancelKey);
  KxStateAgent* state = KxSessionStateServer();
  if (!state) return cancelKey;
  std::string name;
  KxIString::WideToUTF8(user.getPath(), name);
  // This record is kept by address alone, not by KxSessionKey, and the name of the user who logged
  // on travels inside it.
  const std::string key = address.ToString();
  for (int attempt = 0; attempt < 2; ++attempt) {
    KxStateAgent::ReauthenticationInfoData record;
    record.m_reauthName = name;
    // A failed read spends one of the two attempts, and the next one starts with a new record.
    if (state->GetSet(key, &record, KxStateAgent::GET) > KxStateAgent::NO_RECORD_PRESENT) continue;
    // Name and key are set after the read, so they replace whatever an earlier override left in
    // the record. With a duration of 0 the record ends at the moment it starts.
    record.SetData(name, cancelKey);
    record.m_sessionDuration = duration;
    record.m_sessionStartTime = now;
    if (state->GetSet(key, &record, KxStateAgent::SET) == KxStateAgent::STATE_NO_ERROR) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Set reauth data for " << key << " in State Server" << "   Time=" << record.m_sessionStartTime);
      break;
    }
  }
  return cancelKey;
}

// A result of 0 means that no account override is on offer, either because there are no overriders
// or because it is not enabled here.
KxUInt32 KxPolicyAgent::getUserAccountOverrideTimeout(const KxUser& user, const KxInetAddress& address) {
  KxUInt32 timeout = 0;
  if (!m_pUserAccountOverriders || !m_pUserAccountOverriders->IsOverrideEnabled(address, user, timeout)) return 0;
  return timeout;
}

// Without policy data the info object is left as the caller passed it.
void KxPolicyAgent::getPolicyBlockInfo(const KxUser& user, const KxInetAddress& address, KxPolicyBlockInfo& info) {
  if (m_data) m_data->GetPolicyBlockInfo(user, address, info);
}

// Post-decision handling.

void KxPolicyAgent::HandleBlockPosts(Method method, bool cloudAppPolicyMatched,
                                     const std::vector<cKXCategory>& categories, KxDisposition& disp,
                                     KxDALTConnection* connection) {
  // The stage is marked before the early return, so its time is recorded even when the check does
  // not apply.
  Mark(connection, &KxDALTConnection::blockPosts);
  const KxQRMSvrIniParameters::BlockPost_t& listed = KxQRMSvrIniParameters::getBlockMessageBoardPosts();
  // A request that is already blocked keeps its own reason, and a matched cloud app policy takes
  // precedence over this list.
  if (listed.empty() || method != POST || disp.m_blockRequest || cloudAppPolicyMatched || categories.empty()) return;
  // The order of the request's categories decides, not that of the list. With categories 5 and 9
  // and a list of 9 and 5, the block is reported for 5.
  for (const cKXCategory& category : categories) {
    for (unsigned short number : listed) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Block Post: checking cat: " << category.getNumber() << " against myVector: " << number);
      if (category.getNumber() != number) continue;
      DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Block Post: cat " << number << " blocked");
      disp.m_blockRequest = true;
      // The block is logged as a keyword block with a fixed word. UpdateKeywordForDisp replaces
      // that word only if a keyword was matched for the same category.
      disp.m_loggingDisposition = KxDisposition::KEYWORD_BLOCKED;
      disp.m_keyword = "Post";
      disp.m_blockCategory = KxCategoryAgent::itself()->createCategory(number, 0);
      return;
    }
  }
}

// Settles what a block turns into. It returns true only when another user has logged on for this
// address, in which case the caller must run the whole lookup again. The order of the branches
// matters, since the first that applies decides.
bool KxPolicyAgent::HandleLoggingDispositions(bool cloudAppPolicyMatched, bool isSecurityOverride,
                                              bool foundSecurityCats, const KxInetAddress& sourceAddress,
                                              const time_t& now, KxPolicyCacheEntry& entry, KxUser& user,
                                              KxDisposition& disp, KxDALTConnection* connection) {
  if (!disp.m_blockRequest) return false;
  const KxPolicyDefs::KxBlockingMode mode = disp.m_blockResponse.BlockingMode();
  // The block's mode has to fit the session: a running continue session does not open a quota
  // block, nor the other way round.
  if (now < entry.GetContinueTimeout() && mode == KxPolicyDefs::CONTINUE && !cloudAppPolicyMatched) {
    KxSessionUnblock(disp, KxDisposition::CONTINUE_USER_NOT_BLOCKED);
  } else if (now < entry.GetQuotaTimeout() && mode == KxPolicyDefs::QUOTA && !cloudAppPolicyMatched) {
    KxSessionUnblock(disp, KxDisposition::QUOTA_USER_NOT_BLOCKED);
  } else if ((isSecurityOverride && !disp.m_blockCategory.isCustomUrlFiltered() && !disp.m_blockCategory.isKeyword()) ||
             (!isSecurityOverride && foundSecurityCats && cloudAppPolicyMatched)) {
    // The block stays and just its code changes. As this branch comes before the reauthentication
    // and password checks, neither of them can lift such a block.
    disp.m_loggingDisposition = KxDisposition::SECURITY_OVERRIDE_BLOCKED;
  } else {
    bool reauth = false;
    if (KxStateAgent::itself()) reauth = UserInReauthCounted(user, sourceAddress);
    KxUserMap::userAuth_t auth;
    if (reauth && KxOverrideUserMap::Itself().GetUserAuth(sourceAddress, auth)) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Reauth found - switching user:" << makeString(user.getPath()) << " to " << makeString(auth.name)
                                                << " and recomputing");
      const KxUser newUser(auth.name);
      // UserOverrodeAccount takes a start and a duration, so the start is worked back from the
      // end: 5000 less 3600 gives 1400.
      m_cache->UserOverrodeAccount(newUser, sourceAddress, auth.timeout - static_cast<std::time_t>(auth.duration),
                                   auth.duration);
      // The disposition was reached for the former user and must not leak into the next run. The
      // cloud app id does not depend on the user's policy and is kept.
      disp.ResetButKeepCloudAppId();
      return true;
    }
    // The cached timeout is tested first, so the state server is asked only when the local
    // override has run out. If a reauthentication was reported but its entry could not be read,
    // the block stands.
    if (!reauth && !cloudAppPolicyMatched &&
        (now < entry.GetPasswordOverrideTimeout() || checkUserInPasswordOverride(user, sourceAddress, connection))) {
      KxSessionUnblock(disp, KxDisposition::PASSWORD_OVERRIDER_NOT_BLOCKED);
    }
  }
  // Counted even when a session above has just lifted the block, but not when the lookup is to be
  // redone, since that path has already returned.
  if (disp.m_blockedByTFTCode != 0 && KxOutsideWait::Counts(kTftBlockSite)) {
    m_tftBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

// Has to run after HandleLoggingDispositions: a block recoded there as a security override no
// longer carries the quota code, so a quota session elsewhere cannot lift it.
void KxPolicyAgent::HandleStateServerExistingQuotaSession(const KxUser& user, const KxInetAddress& sourceAddress,
                                                          bool cloudAppPolicyMatched, KxDisposition& disp) {
  if (!disp.m_blockRequest || disp.m_loggingDisposition != KxDisposition::QUOTA_USER_BLOCKED || cloudAppPolicyMatched) {
    return;
  }
  if (KxOutsideWait::Counts(kQuotaCheckSite)) m_checkQuotaFromStateServer.fetch_add(1, std::memory_order_relaxed);
  KxStateAgent::QuotaInfoData record;
  KxStateAgent* state = KxStateAgent::itself();
  if (!state || !state->UserInQuota(user, sourceAddress, record)) return;
  if (KxOutsideWait::Counts(kQuotaAnswerSite)) m_quotaFromStateServer.fetch_add(1, std::memory_order_relaxed);
  userUsedQuota(user, sourceAddress,
                static_cast<long>(record.m_sessionStartTime + static_cast<std::time_t>(record.m_sessionDuration)));
  if (KxQuotaAgent* quota = KxQuotaAgent::itself()) {
    // The time used is only ever raised. With 120 locally and 300 in the record it becomes 300,
    // while a local 400 stays.
    if (quota->getQuotaTimeUsed(user, sourceAddress) < record.m_timeUsed) {
      quota->setQuotaTimeUsed(user, sourceAddress, record.m_timeUsed);
    }
  }
  KxSessionUnblock(disp, KxDisposition::QUOTA_USER_NOT_BLOCKED);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Changing QuotaUserBlocked to NotBlocked as user in quota on another machine");
}

// The continue counterpart of the quota check. The two test for different codes, so at most one of
// them changes a disposition.
void KxPolicyAgent::HandleStateServerExistingContinueSession(const KxUser& user, const KxInetAddress& sourceAddress,
                                                             bool cloudAppPolicyMatched, KxDisposition& disp) {
  if (!disp.m_blockRequest || disp.m_loggingDisposition != KxDisposition::CONTINUE_USER_BLOCKED ||
      cloudAppPolicyMatched) {
    return;
  }
  if (KxOutsideWait::Counts(kContinueCheckSite)) {
    m_checkContinueFromStateServer.fetch_add(1, std::memory_order_relaxed);
  }
  KxStateAgent::ConfirmInfoData record;
  KxStateAgent* state = KxStateAgent::itself();
  if (!state || !state->UserInConfirm(user, sourceAddress, record)) return;
  // Storing the session's end in the cache lets the next request be settled by the entry's
  // continue timeout.
  m_cache->UserContinued(user, sourceAddress,
                         record.m_sessionStartTime + static_cast<std::time_t>(record.m_sessionDuration));
  KxSessionUnblock(disp, KxDisposition::CONTINUE_USER_NOT_BLOCKED);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Changing ContinueUserBlocked to NotBlocked as user in continue/confirm on another machine");
}

const std::string& KxPolicyAgent::KeywordExemptHost() {
  static const std::string host("keyword-exempt.invalid");
  return host;
}

// Clears the flag but keeps the KEYWORD_BLOCKED code, so UpdateKeywordForDisp still fills in the
// keyword afterwards. Blocks set by HandleBlockPosts carry the same code and are lifted for this
// host as well.
void KxPolicyAgent::checkSpecialPostConditions(KxDisposition& disp, const KxUrl& url) {
  if (disp.m_blockRequest && disp.m_loggingDisposition == KxDisposition::KEYWORD_BLOCKED &&
      url.getHostname() == KeywordExemptHost()) {
    disp.m_blockRequest = false;
  }
}

void KxPolicyAgent::UpdateKeywordForDisp(bool cloudAppPolicyMatched, const KeywordMatches_t& keywords,
                                         KxDisposition& disp) {
  if (cloudAppPolicyMatched) return;
  if (disp.m_loggingDisposition != KxDisposition::KEYWORD_BLOCKED &&
      disp.m_loggingDisposition != KxDisposition::KEYWORD_NOT_BLOCKED) {
    return;
  }
  const cKXCategory category(disp.m_blockCategory);
  auto it = keywords.find(category);
  // With no keyword for the block category, m_keyword keeps its value, such as the word set by
  // HandleBlockPosts.
  if (it == keywords.end()) return;
  if (KxKeywordAgent* keywordAgent = KxKeywordAgent::itself()) disp.m_keyword = keywordAgent->getString(it->second);
}
