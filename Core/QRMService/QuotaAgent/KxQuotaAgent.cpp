/*
 * Keeps the quota minutes used today by users and workstations in two tables, answers how much
 * time is left and charges an interval when a session starts. A query creates the table entry and
 * reconciles it with the state server's record; a start charges an existing entry, writes the
 * total back and tells the policy agent. Each table has its own lock, and where both are held the
 * user lock comes first. Between init and shutdown a cleanup thread saves the tables about every
 * two minutes and empties them around midnight; init reloads a file saved the same day.
 */
#include "KxQuotaAgent.h"

#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include "Clock.h"
#include "KxAgentProbe.h"
#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxEventLog.h"
#include "KxException.h"
#include "KxFile.h"
#include "KxFileSystem.h"
#include "KxIString.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaData_Broker.h"
#include "KxQuotaData_Test.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "KxStateAgent.h"
#include "KxStringDevice.h"
#include "KxTimeAndDate.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

const char* const surferFile = "quota_surfers.bak";

namespace {

const char kQuotaAgentInspectName[] = "FilteringService.Quota.QuotaAgent";
const char kQuotaAgentDisplayName[] = "Quota Agent";
constexpr KxErrorCode kEventId = 0x10010001;
constexpr unsigned kEventComponent = 0x14F8000;
// Users with longer paths are left out of the persistence file.
constexpr std::size_t kMaxPath = 65535;  // the record's 16-bit length

void SendEvent(const std::string& text) {
  KxEventRecord record;
  record.messageId = kEventId;
  record.component = kEventComponent;
  record.file = __FILE__;
  record.args.push_back(text);
  KxEventLog::Write(record);
}

// The UTF-8 form of the path, which is the user's key at the state server and also appears in the
// log.
std::string UserKey(const KxUser& user) {
  std::string key;
  KxIString::WideToUTF8(user.getPath(), key);
  return key;
}

// Reads the record under `key` into `record`; raises `timeUsed` to an
// accepted count (one of a session begun today). Returns whether the read
// answered 0, and sets `accepted`.
bool Reconcile(short& timeUsed, const std::string& key, KxStateAgent::QuotaInfoData& record, bool& accepted) {
  KxStateAgent* state = KxStateAgent::itself();
  // Without a state agent this counts as a failed read, and the local figure stands.
  const int status = state ? state->GetSet(key, &record, KxStateAgent::GET) : KxStateAgent::NO_STATE_SERVER;
  // The session must have begun after this morning's start, so yesterday's minutes are not carried
  // into today.
  accepted = status == KxStateAgent::STATE_NO_ERROR && KxStateAgent::ThisMorning() < record.m_sessionStartTime;
  // The count is raised and never lowered: local 10 with 20 on record becomes 20, while local 30
  // with 20 on record stays 30.
  if (accepted && record.m_timeUsed > timeUsed) timeUsed = record.m_timeUsed;
  return status == KxStateAgent::STATE_NO_ERROR;
}

}  // namespace

KxQuotaAgent::KxQuotaAgent(bool runUnitTests) : m_runUnitTests(runUnitTests), m_logger("FilteringService.Quota") {
  KxAgentProbe::Note("KxQuotaAgent", "create");
  if (runUnitTests) {
    m_quotaConfigData = KxSmartPointer<KxQuotaData>(new KxQuotaData_Test(&m_logger));
  } else {
    m_quotaConfigData = KxSmartPointer<KxQuotaData>(new KxQuotaData_Broker(&m_logger));
  }
  // The manager may be absent; m_printRegistered remembers whether there is something to undo.
  if (KxRegistrationManager* manager = KxRegistrationFactory::getRegistrationManager(0)) {
    manager->Register(kQuotaAgentDisplayName, this);
    m_printRegistered = true;
  }
  kstr::diag::KxDiagManager::AddInspectable(kQuotaAgentInspectName, this);
}

KxQuotaAgent::~KxQuotaAgent() {
  KxAgentProbe::Note("KxQuotaAgent", "delete");
  // Another agent may have taken the slot since, and that one must stay.
  if (Slot() == this) Slot() = nullptr;
  kstr::diag::KxDiagManager::RemoveInspectable(kQuotaAgentInspectName, this);
  // The cleanup object refers to this agent and works on its tables, so it goes before they are
  // emptied.
  m_cleanupCache.reset();
  if (m_printRegistered) {
    if (KxRegistrationManager* manager = KxRegistrationFactory::getRegistrationManager(0))
      manager->Unregister(kQuotaAgentDisplayName, this);
  }
  cleanup();
}

void KxQuotaAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxQuotaAgent", "setYourself");
}

void KxQuotaAgent::init() {
  KxAgentProbe::Note("KxQuotaAgent", "init");
  // Loading comes before the thread starts. It fills the tables without taking their locks, and a
  // save by the thread beforehand would overwrite the file with empty tables.
  loadPersistedData();
  m_cleanupCache = std::make_unique<KxQuotaAgentCleanup>(*this, m_cleanupStarted);
  // m_cleanupCache owns the thread object, so it must not delete itself as well.
  m_cleanupCache->SetDestroySelfWhenFinished(false);
  m_cleanupCache->Start();
  // Returns once Run has begun, which posts the event first thing.
  m_cleanupStarted.Wait();
}

void KxQuotaAgent::shutdown() {
  KxAgentProbe::Note("KxQuotaAgent", "shutdown");
  if (m_printRegistered) {
    if (KxRegistrationManager* manager = KxRegistrationFactory::getRegistrationManager(0))
      manager->Unregister(kQuotaAgentDisplayName, this);
    // Keeps the destructor, and a second shutdown, from unregistering again.
    m_printRegistered = false;
  }
  if (!m_cleanupCache) return;  // never initialised: nothing loaded, nothing to write
  // Stop just signals the thread. The save does not wait for it to end; if the thread is saving
  // too, the table locks put the two in turn.
  m_cleanupCache->Stop();
  persist();
  KxThread::WaitForThread(m_cleanupCache.get());
  m_cleanupCache.reset();
}

std::size_t KxQuotaAgent::UserEntries() {
  std::lock_guard<KxCriticalSection> g(m_userCacheCritSec);
  return m_currentlySurfingUser.size();
}

std::size_t KxQuotaAgent::WkStaEntries() {
  std::lock_guard<KxCriticalSection> g(m_wkStaNetCacheCritSec);
  return m_surfingWkStaNet.size();
}

// The two locks are taken one after the other, not together. The atomic counts are updated with
// the tables, because HandleInspection reads them without a lock.
void KxQuotaAgent::cleanup() {
  {
    std::lock_guard<KxCriticalSection> g(m_userCacheCritSec);
    m_currentlySurfingUser.clear();
    m_userCount = 0;
  }
  std::lock_guard<KxCriticalSection> g(m_wkStaNetCacheCritSec);
  m_surfingWkStaNet.clear();
  m_wkStaCount = 0;
}

// ---- quota time use

short KxQuotaAgent::getQuotaTimeAvailable(const KxUser& user, const KxInetAddress& address) {
  // The first source that answers 0 or more decides. For a named user that is the user's own
  // quota, then network, group and domain in the configured order, then the default; without a
  // name it is the workstation's quota, then the default.
  short answer = -1;
  const bool named = !user.getPath().empty();
  if (!named && address.IsAnyAddress()) {
    DIAG_LOG(m_logger, LV_ERROR,
             "KxQuotaAgent::getQuotaTimeAvailable: No IP or User Name provided, no State Server entry found");
    return 0;
  }
  // Finds or creates the workstation entry. The caller must hold m_wkStaNetCacheCritSec, for as
  // long as it uses the returned reference.
  auto wkStaEntry = [&]() -> KxWkStaNetWorkSurfer& {
    auto it = m_surfingWkStaNet.find(address);
    if (it == m_surfingWkStaNet.end()) {
      DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: creating new IP entry");
      it = m_surfingWkStaNet.emplace(address, KxWkStaNetWorkSurfer(address, *m_quotaConfigData)).first;
      m_wkStaCount = m_surfingWkStaNet.size();
    }
    KxStateAgent::QuotaInfoData record;
    bool accepted;
    // Done for existing entries too, so that minutes booked at the state server since the last
    // query are counted.
    Reconcile(it->second.m_timeUsed, address.ToString(), record, accepted);
    return it->second;
  };

  if (named) {
    std::lock_guard<KxCriticalSection> userLock(m_userCacheCritSec);
    auto it = m_currentlySurfingUser.find(user);
    if (it == m_currentlySurfingUser.end()) {
      DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: creating new user entry");
      // The table stores a copy of the temporary. It is the temporary that enters and leaves the
      // inspection registry, with the user lock held.
      it = m_currentlySurfingUser.emplace(user, KxNameGroupSurfer(user, *m_quotaConfigData)).first;
      m_userCount = m_currentlySurfingUser.size();
    }
    KxNameGroupSurfer& entry = it->second;
    KxStateAgent::QuotaInfoData record;
    bool accepted;
    Reconcile(entry.m_timeUsed, UserKey(user), record, accepted);
    answer = entry.getUserTimeRemaining();
    if (answer < 0) {
      // Locked further down and only when there is an address, but declared here so that it is
      // held while the lambdas use the entry. The user lock is already held, which keeps the order
      // user, then workstation.
      std::unique_lock<KxCriticalSection> wkLock(m_wkStaNetCacheCritSec, std::defer_lock);
      KxWkStaNetWorkSurfer* wkSta = nullptr;
      if (!address.IsAnyAddress()) {
        wkLock.lock();
        wkSta = &wkStaEntry();
      }
      // Lambdas, so that a source is asked, and its cache refreshed, only when those before it
      // gave no quota.
      auto network = [&] { return wkSta ? wkSta->getWkStaNetTimeRemaining() : static_cast<short>(-1); };
      auto group = [&] { return entry.getGroupTimeRemaining(); };
      auto domain = [&] { return entry.getDomainTimeRemaining(); };
      auto fallback = [&] { return entry.getDefaultTimeRemaining(); };
      if (KxQRMSvrIniParameters::getUserGroupIpPrecedence()) {
        // A spent quota ends the search, as 0 is not negative. With group -1, domain 0 and network
        // 20, this branch answers 0 and the other answers 20.
        if ((answer = group()) < 0 && (answer = domain()) < 0 && (answer = network()) < 0) answer = fallback();
      } else {
        if ((answer = network()) < 0 && (answer = group()) < 0 && (answer = domain()) < 0) answer = fallback();
      }
    }
  } else {
    std::lock_guard<KxCriticalSection> wkLock(m_wkStaNetCacheCritSec);
    KxWkStaNetWorkSurfer& entry = wkStaEntry();
    answer = entry.getWkStaNetTimeRemaining();
    if (answer < 0) answer = entry.getDefaultTimeRemaining();
  }
  DIAG_LOG(m_logger, LV_DEBUG,
           "KxQuotaAgent::getQuotaTimeAvailable: user=" << UserKey(user) << " ip=" << address << " answer=" << answer);
  return answer;
}

// Works in three steps: charge the local entry under the table locks, write the new total to the
// state server with the locks released, then report the end of the session to the policy agent. If
// there is no entry yet, nothing is charged; getQuotaTimeAvailable is what creates them.
void KxQuotaAgent::startQuotaTimeUse(const KxUser& user, const KxInetAddress& address) {
  DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: user=" << UserKey(user) << " ip=" << address);
  KxPolicyAgent* policy = KxPolicyAgent::itself();
  // A running session has been charged already, and charging again would use up the quota twice.
  if (policy && policy->userInQuotaSession(user, address)) {
    DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: already in quota session.");
    return;
  }
  const bool named = !user.getPath().empty();
  const std::string userKey = UserKey(user);
  const std::string ipKey = address.ToString();
  // These outlive the locked block. R is the state record, G the minutes granted, F the minutes
  // used before the grant, and K the key that R is stored under; R, F and K must refer to the same
  // entry.
  KxStateAgent::QuotaInfoData R;
  short G = -1, F = 0;
  std::string K;
  bool lastReadOk = false;

  {
    // Both locks end with this block, so the state write and the policy call do not hold up other
    // lookups.
    std::unique_lock<KxCriticalSection> userLock(m_userCacheCritSec, std::defer_lock);
    std::unique_lock<KxCriticalSection> wkLock(m_wkStaNetCacheCritSec, std::defer_lock);
    // Reconciles the workstation entry into `record`; null without one.
    auto wkSta = [&](KxStateAgent::QuotaInfoData& record, short& before) -> KxWkStaNetWorkSurfer* {
      if (address.IsAnyAddress()) return nullptr;
      wkLock.lock();
      auto it = m_surfingWkStaNet.find(address);
      if (it == m_surfingWkStaNet.end()) return nullptr;
      bool accepted;
      lastReadOk = Reconcile(it->second.m_timeUsed, ipKey, record, accepted);
      // A record that was not accepted is replaced by an empty one, so no old figures are built
      // upon.
      if (!accepted) record = KxStateAgent::QuotaInfoData();
      before = it->second.m_timeUsed;
      return &it->second;
    };
    if (named) {
      userLock.lock();
      auto it = m_currentlySurfingUser.find(user);
      if (it == m_currentlySurfingUser.end()) return;
      KxNameGroupSurfer& entry = it->second;
      bool accepted;
      lastReadOk = Reconcile(entry.m_timeUsed, userKey, R, accepted);
      if (!accepted) R = KxStateAgent::QuotaInfoData();
      // Taken after reconciling and before charging, so F holds the larger of the local and the
      // accepted count, without this grant.
      F = entry.m_timeUsed;
      G = entry.startUserQuotaTime();
      if (G >= 0) {
        K = userKey;
      } else {
        KxStateAgent::QuotaInfoData R2;
        short before = 0;
        KxWkStaNetWorkSurfer* w = wkSta(R2, before);
        if (!w) return;
        G = w->startWkStaNetQuotaTime();
        if (G >= 0) {
          K = ipKey;
          // The workstation pays, so key, record and earlier count switch to it together.
          R = R2;
          F = before;
        } else {
          if ((G = entry.startGroupQuotaTime()) < 0 && (G = entry.startDomainQuotaTime()) < 0 &&
              (G = entry.startDefaultQuotaTime()) < 0)
            return;
          // R and F still describe the user, because the workstation's values went into R2 and
          // before.
          K = userKey;
        }
      }
    } else {
      KxWkStaNetWorkSurfer* w = wkSta(R, F);
      if (!w) return;
      if ((G = w->startWkStaNetQuotaTime()) < 0 && (G = w->startDefaultQuotaTime()) < 0) return;
      K = ipKey;
    }
  }

  KxStateAgent* state = KxStateAgent::itself();
  auto getSet = [&](KxStateAgent::eMsgMethodType method) {
    return state ? state->GetSet(K, &R, method) : static_cast<int>(KxStateAgent::NO_STATE_SERVER);
  };
  // A second pass happens after a generation conflict whose re-read succeeded; the other outcomes
  // leave the loop.
  for (int pass = 0; pass < 2; ++pass) {
    const std::time_t now = kstr::Clock::Time();
    const std::time_t morning = KxStateAgent::ThisMorning();
    if (now <= R.m_sessionStartTime && F == R.m_timeUsed) break;
    // A record from before today starts again from empty, so the day's count begins at zero.
    if (R.m_sessionStartTime < morning) R = KxStateAgent::QuotaInfoData();
    if (R.m_sessionStartTime < now) R.m_sessionStartTime = now;
    if (R.m_timeUsed < F) {
      const long lastEnd = policy ? policy->GetUsersLastQuotaSessionTimeout(user, address) : 0;
      // Taking the last session to have been G minutes long, this asks whether it began today.
      // With G 10 and an end at 00:05, it began at 23:55 yesterday, so the local count F is not
      // carried into today's record.
      if (lastEnd - static_cast<long>(G) * 60 > morning) {
        // The last session belongs to today, so the higher local count is the right base.
        R.m_timeUsed = F;
      } else if (pass == 0 && lastReadOk) {
        if (named) {
          DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: delete user-quota entry from local cache.");
          std::lock_guard<KxCriticalSection> g(m_userCacheCritSec);
          // The local count is left over from an earlier day. With the entry gone, the next query
          // builds a new one from the state record.
          m_currentlySurfingUser.erase(user);
          m_userCount = m_currentlySurfingUser.size();
        } else {
          std::lock_guard<KxCriticalSection> g(m_wkStaNetCacheCritSec);
          const bool erased = m_surfingWkStaNet.erase(address) > 0;
          m_wkStaCount = m_surfingWkStaNet.size();
          if (erased) {
            DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: delete ip-quota entry from local cache.");
          } else {
            DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: could not find ip entry");
          }
        }
      }
    }
    // The grant is added to the record's own count: 20 used and 10 granted gives 30, with a
    // session duration of 600 seconds.
    R.m_timeUsed = static_cast<short>(R.m_timeUsed + G);
    R.m_sessionDuration = static_cast<std::uint32_t>(G) * 60;
    const int written = getSet(KxStateAgent::SET);
    if (written == KxStateAgent::STATE_NO_ERROR) break;
    if (written == KxStateAgent::GEN_COUNT_OUT_OF_SYNC && pass == 0) {
      DIAG_LOG(m_logger, LV_INFO, "Gencount out of sync, trying again.");
      // R now holds the newer record with its current generation, and the next pass adds the grant
      // to that count.
      if (getSet(KxStateAgent::GET) == KxStateAgent::STATE_NO_ERROR) continue;
    }
    DIAG_LOG(m_logger, LV_WARN, "Could not get quota data for " << K << " in State Server userUsedQuota");
    break;
  }
  // Reached even when the state write failed: the session goes ahead, with the end time in seconds
  // from now.
  if (policy) policy->userUsedQuota(user, address, static_cast<long>(kstr::Clock::Time() + G * 60));
  DIAG_LOG(m_logger, LV_DEBUG, "KxQuotaAgent::startQuotaTimeUse: time this interval: " << G);
}

// Reads the local table without asking the state server. A named user is looked up by name and the
// address is ignored; -1 means there is no entry.
short KxQuotaAgent::getQuotaTimeUsed(const KxUser& user, const KxInetAddress& address) {
  if (!user.getPath().empty()) {
    std::lock_guard<KxCriticalSection> g(m_userCacheCritSec);
    auto it = m_currentlySurfingUser.find(user);
    return it == m_currentlySurfingUser.end() ? -1 : it->second.m_timeUsed;
  }
  if (address.IsAnyAddress()) return -1;
  std::lock_guard<KxCriticalSection> g(m_wkStaNetCacheCritSec);
  auto it = m_surfingWkStaNet.find(address);
  return it == m_surfingWkStaNet.end() ? -1 : it->second.getTimeUsed();
}

// Changes an existing entry and does not create one; the state server is not told.
void KxQuotaAgent::setQuotaTimeUsed(const KxUser& user, const KxInetAddress& address, short minutes) {
  if (!user.getPath().empty()) {
    std::lock_guard<KxCriticalSection> g(m_userCacheCritSec);
    auto it = m_currentlySurfingUser.find(user);
    if (it != m_currentlySurfingUser.end()) it->second.m_timeUsed = minutes;
    return;
  }
  if (address.IsAnyAddress()) return;
  std::lock_guard<KxCriticalSection> g(m_wkStaNetCacheCritSec);
  auto it = m_surfingWkStaNet.find(address);
  if (it != m_surfingWkStaNet.end()) it->second.setTimeUsed(minutes);
}

// ---- persistence file

int KxQuotaAgent::saveSurfingUsers(KxBStream& out) {
  std::lock_guard<KxCriticalSection> g(m_userCacheCritSec);
  try {
    // The number of records is written before them, so the entries to keep are picked before
    // anything goes out.
    std::vector<KxNameGroupSurfer*> kept;
    kept.reserve(m_currentlySurfingUser.size());
    for (auto& [user, entry] : m_currentlySurfingUser) {
      if (entry.m_myUser.getPath().size() > kMaxPath) {
        // Its length would not fit the record: left out rather than corrupt
        // every record after it.
        DIAG_LOG(m_logger, LV_WARN,
                 "KxQuotaAgent::saveSurfingUsers: user path of " << entry.m_myUser.getPath().size()
                                                                 << " characters left out of " << surferFile);
        continue;
      }
      kept.push_back(&entry);
    }
    out << static_cast<std::uint32_t>(kept.size());
    // The count field itself takes 4 bytes.
    int bytes = 4;
    for (KxNameGroupSurfer* entry : kept) bytes += entry->save(out);
    return bytes;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error saving persisted quota users: " << e.what());
    SendEvent("Error saving persisted quota users");
    return -1;
  }
}

// Same layout as the user section: a 4-byte count, then the records.
int KxQuotaAgent::saveSurfingNetworks(KxBStream& out) {
  std::lock_guard<KxCriticalSection> g(m_wkStaNetCacheCritSec);
  try {
    out << static_cast<std::uint32_t>(m_surfingWkStaNet.size());
    int bytes = 4;
    for (auto& [address, entry] : m_surfingWkStaNet) bytes += entry.save(out);
    return bytes;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error saving persisted quota networks: " << e.what());
    SendEvent("Error saving persisted quota networks");
    return -1;
  }
}

// Users first, then networks; load relies on that order. Returns the total in bytes, or -1 if
// either section failed.
int KxQuotaAgent::save(KxBStream& out) {
  const int users = saveSurfingUsers(out);
  if (users < 0) return -1;
  const int networks = saveSurfingNetworks(out);
  if (networks < 0) return -1;
  out.Flush();
  return users + networks;
}

void KxQuotaAgent::persist() {
  // Both locks are held throughout, so the two sections show the same moment. save locks them
  // again on this thread, which relies on KxCriticalSection being recursive.
  std::lock_guard<KxCriticalSection> userLock(m_userCacheCritSec);
  std::lock_guard<KxCriticalSection> wkLock(m_wkStaNetCacheCritSec);
  try {
    std::string payload;
    payload.reserve(12 * (m_currentlySurfingUser.size() + m_surfingWkStaNet.size()));
    int length;
    {
      // The payload is built in memory first, because its length has to stand in front of it in
      // the file.
      KxStringDevice device(payload);
      KxBStream stream(device);
      length = save(stream);
    }
    std::string file;
    {
      KxStringDevice device(file);
      KxBStream stream(device);
      stream << static_cast<std::uint32_t>(length);
      stream.WriteString(payload);
      stream.Flush();
    }
    // A crash or a failed write leaves the previous file whole: a file cut
    // short would grant its lost counts a second time.
    KxFileSystem::WriteFileAtomically(surferFile, file, 0644);
    ++m_persistCount;
  } catch (const std::exception& e) {
    const std::string text = std::string("Error writing to file: ") + surferFile;
    DIAG_LOG(m_logger, LV_ERROR, text << " (" << e.what() << ")");
    SendEvent(text);
  }
}

namespace {

// Reads one section: a count, then records into `table` (the first record
// of a key wins). Entries read before a failure stay.
template <class Table, class MakeEntry, class KeyOf>
int LoadSection(KxBStream& in, int allowance, Table& table, MakeEntry make, KeyOf keyOf,
                const kstr::diag::KxLogger& logger) {
  if (allowance == 0) return 0;
  try {
    std::uint32_t count;
    in >> count;
    // An empty section is its count field alone.
    if (count == 0) return 4;
    if (allowance < 0) return -1;
    int consumed = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto entry = make();
      // A record is given the allowance but may read past it; the result is checked afterwards.
      const int read = entry.load(in, allowance);
      // The allowance is spent: every record left would read nothing and the
      // result is already fixed, so a corrupt count cannot spin here.
      if (read == 0) return consumed;
      allowance -= read;
      consumed += read;
      if (read > 0) table.emplace(keyOf(entry), entry);
      // Tested before the allowance, so the last record may overrun it, while an overrun with
      // records still to come is a failure.
      if (i + 1 == count) return consumed;
      if (allowance < 0) return -1;
    }
    return consumed;
  } catch (const KxStreamException& e) {
    DIAG_LOG(logger, LV_ERROR, "Error reading persisted quota data: " << e.what());
    SendEvent("Error reading persisted quota data ecode");
  } catch (const std::exception&) {
    DIAG_LOG(logger, LV_ERROR, "Error reading persisted quota data");
    SendEvent("Error reading persisted quota data ecode.");
  }
  return -1;
}

}  // namespace

// Takes no lock, as init calls it before the cleanup thread exists. The count is refreshed after a
// failure too, because entries read up to then stay in the table.
int KxQuotaAgent::loadSurfingUsers(KxBStream& in, int allowance) {
  const int read = LoadSection(
      in, allowance, m_currentlySurfingUser, [this] { return KxNameGroupSurfer(KxUser(KxWString()), *m_quotaConfigData); },
      [](const KxNameGroupSurfer& e) { return e.m_myUser; }, m_logger);
  m_userCount = m_currentlySurfingUser.size();
  return read;
}

int KxQuotaAgent::loadSurfingNetworks(KxBStream& in, int allowance) {
  const int read = LoadSection(
      in, allowance, m_surfingWkStaNet, [this] { return KxWkStaNetWorkSurfer(*m_quotaConfigData); },
      [](const KxWkStaNetWorkSurfer& e) { return e.m_myIPAddr; }, m_logger);
  m_wkStaCount = m_surfingWkStaNet.size();
  return read;
}

// What the user section consumed is taken off the allowance for the networks. With 100 allowed and
// one user whose path has 5 characters, users take 4 + 43 = 47 bytes and 53 remain.
int KxQuotaAgent::load(KxBStream& in, int allowance) {
  if (allowance == 0) return 0;
  const int users = loadSurfingUsers(in, allowance);
  if (users < 0) return -1;
  // A negative allowance stays negative; subtracting from one near INT_MIN
  // would overflow.
  const int networks = loadSurfingNetworks(in, allowance < 0 ? -1 : allowance - users);
  if (networks < 0) return -1;
  return users + networks;
}

void KxQuotaAgent::loadPersistedData() {
  try {
    if (!KxFileSystem::Exists(surferFile)) return;
    struct stat64 status {};
    KxFileSystem::Stat(surferFile, status);
    const KxTimeAndDate saved(status.st_mtime);
    const KxTimeAndDate now = KxTimeAndDate::Now();
    std::tm s{}, n{};
    const std::time_t savedAt = status.st_mtime, nowAt = now.GetAsTimestamp();
    localtime_r(&savedAt, &s);
    localtime_r(&nowAt, &n);
    // Quotas are per day in local time, so a file from another date is of no use. The year is
    // compared as well, since the day of the year repeats.
    if (s.tm_year != n.tm_year || s.tm_yday != n.tm_yday) {
      DIAG_LOG(m_logger, LV_INFO,
               "KxQuotaAgent::loadPersistedData: loading on " << now.ToString() << ", file " << surferFile
                                                              << " last saved on " << saved.ToString()
                                                              << ", skipping load...");
      cleanup();
      return;
    }
    KxFile file(surferFile, "rb");
    KxBStream stream(file);
    std::uint32_t length;
    stream >> length;
    load(stream, static_cast<int>(length));
  } catch (const std::exception&) {
    // A failed load is logged and not passed on, so init continues and starts the cleanup thread.
    DIAG_LOG(m_logger, LV_ERROR, "Error loading from file" << surferFile);
  }
}

// ---- schedule and cleanup thread

int KxQuotaAgent::TimeToNextTwoMinInterval() {
  // Milliseconds until the next even minute. At 10:03:20.500, t is 10:03:21, the target minute is
  // 3 - 1 + 2 = 4, and the answer is 39500.
  const std::int64_t nowUs = kstr::Clock::NowMicros();
  // Rounds down to whole seconds, for negative times as well, and then adds one second.
  std::time_t t = static_cast<std::time_t>((nowUs >= 0 ? nowUs : nowUs - 999999) / 1000000) + 1;
  std::tm tm{};
  localtime_r(&t, &tm);
  int target = tm.tm_min - tm.tm_min % 2 + 2;
  if (target > 59) {
    // From minute 58 or 59 the target would be 60. Moving the timestamp on by an hour and
    // converting again also carries the change of day, month or year.
    t += 3600;
    localtime_r(&t, &tm);
    target = 0;
  }
  tm.tm_min = target;
  tm.tm_sec = 0;
  // Lets mktime work out daylight saving for the target time itself.
  tm.tm_isdst = -1;
  const std::int64_t d = static_cast<std::int64_t>(std::mktime(&tm)) * 1000 - nowUs / 1000;
  // Distances outside the range become one second. At 10:03:59.200, t is already 10:04:00, so the
  // target is 10:06 and the distance 120800; the answer 1000 wakes the thread at 10:04:00.200.
  return d >= 1 && d <= 120000 ? static_cast<int>(d) : 1000;
}

KxQuotaAgent::KxQuotaAgentCleanup::KxQuotaAgentCleanup(KxQuotaAgent& agent, KxEvent& started)
    : m_myQuotaAgent(agent), m_myStartedIndicator(started), m_logger("FilteringService.Quota.Cleanup") {}

KxQuotaAgent::KxQuotaAgentCleanup::~KxQuotaAgentCleanup() { Shutdown(); }

void KxQuotaAgent::KxQuotaAgentCleanup::Stop() {
  // Set before the sleeper is woken, so the loop sees it once Sleep returns.
  m_stop = true;
  m_mySleeper.Post();
}

void KxQuotaAgent::KxQuotaAgentCleanup::Run() {
  m_myStartedIndicator.Post();
  KxTimeAndDate cleanupTime = KxTimeAndDate::Now().AtTimeOfDay(23, 59);
  // Moves the limit to 53 seconds past 23:59, just short of midnight.
  cleanupTime = KxTimeAndDate(cleanupTime.GetAsTimestamp() + 53);
  DIAG_LOG(m_logger, LV_DEBUG,
           "KxQuotaAgentCleanup::Run: " << KxTimeAndDate::Now().ToString()
                                        << "  cleanup time=" << cleanupTime.ToString());
  // The first sleep lasts a full two minutes; later ones are aligned to even minutes.
  m_mySleeper.SetSleepTime(120000);
  while (!m_stop) {
    switch (m_mySleeper.Sleep()) {
      case KxSleep::SLEEP_WOKE_UP:
        DIAG_LOG(m_logger, LV_INFO, "KxQuotaAgentCleanup::Run: sleep woke up, stopping");
        m_stop = true;
        break;
      case KxSleep::SLEEP_ERROR:
        DIAG_LOG(m_logger, LV_ERROR, "KxQuotaAgentCleanup::Run: sleep error");
        Stop();
        break;
      case KxSleep::SLEEP_COMPLETED:
        // The tables are cleared at the first wake-up past the limit: one at 23:58 leaves them
        // alone, the one at 00:00 empties them.
        if (KxTimeAndDate::Now() > cleanupTime) {
          DIAG_LOG(m_logger, LV_INFO, "KxQuotaAgentCleanup::Run: clearing quotas");
          // Moves the limit to the next day, so that the wake-ups in between do not clear again.
          cleanupTime.AddDays(1);
          m_myQuotaAgent.cleanup();
        }
        // Comes after the clearing, so the file then holds empty tables and a restart does not
        // bring yesterday's minutes back.
        m_myQuotaAgent.persist();
        if (!m_mySleeper.SetSleepTime(KxQuotaAgent::TimeToNextTwoMinInterval()))
          DIAG_LOG(m_logger, LV_WARN, "Already sleeping, wait till next wakeup");
        break;
      default:
        break;
    }
  }
}

// ---- diagnostics

void KxQuotaAgent::PrintSelf(std::ostream& out, PrintSelfLevel level) {
  PrintHeader(out, "Quota Agent1", level);
  if (level < eGeneral || level > eDetails) return;
  // The same lock order as in persist and the quota methods; the reverse order could deadlock with
  // them.
  std::lock_guard<KxCriticalSection> userLock(m_userCacheCritSec);
  std::lock_guard<KxCriticalSection> wkLock(m_wkStaNetCacheCritSec);
  out << "  User/Group cache size: " << m_currentlySurfingUser.size() << "\r\n";
  out << "  WkSta/Network cache size: " << m_surfingWkStaNet.size() << "\r\n\n";
  m_quotaConfigData->PrintSelf(out, level);
  for (auto& [user, entry] : m_currentlySurfingUser) entry.PrintSelf(out, level);
  for (auto& [address, entry] : m_surfingWkStaNet) entry.PrintSelf(out, level);
}

// Reads the counts, not the tables: the registry calls this under its lock,
// and entries register while a table lock is held.
void KxQuotaAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("userGroupCacheSize: ", static_cast<unsigned long>(m_userCount.load()));
  inspector.report("wkStaNetCacheSize: ", static_cast<unsigned long>(m_wkStaCount.load()));
}
