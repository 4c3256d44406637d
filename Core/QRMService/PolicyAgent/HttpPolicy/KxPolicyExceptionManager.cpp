/*
 * Keeps the policy exceptions sorted by whom they are assigned to and decides whether one of them
 * blocks or permits a request. A load reads the broker's view into a private Working set, arms a
 * timer for the nearest expiry and swaps the set in under the write lock of m_mutex; broker
 * updates and that timer start the next load. A lookup walks the lists in a fixed order and stops
 * at the first match. Lists for users in several groups are merged on demand and cached under a
 * lock of their own. The constructor reads the settings, but init must run before the first
 * lookup, since it loads the lists and sets the lookup order.
 */
#include "KxPolicyExceptionManager.h"

#include <set>
#include <sstream>

#include "IRole.h"
#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxBrokerViewRequired.h"
#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxNumericNetwork.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxReadAfterFetch.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "KxTimeAndDate.h"
#include "KxUTF8String.h"
#include "MakeKxWString.h"
#include "Mutex.h"
#include "PolicyExceptions.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

const char* const kPolicyExceptionManagerInspectName = "FilteringService.Policies.PolicyExceptions";
const char* const kMoreRestrictive = "QRMServer/Global/Policy/UseMoreRestrictiveBlocking";
// The destructor deregisters with this same list, so it must keep naming what init registered.
const KxBrokerNotify::TypeList_t kLoadTypes{MXE::kPolicyExceptionType, MXE::kNetworkType, MXE::kDirectoryObjectType,
                                            MXE::kRoleType};

std::string FormatUtc(const kstr::SysTime& t) { return t.Format("%Y-%m-%d %H:%M:%S", kstr::SysTime::UTC); }

}  // namespace

// After a failed load this frees the records built so far. After a successful one the map is
// empty, because Swap has taken the records over.
KxPolicyExceptionManager::Working::~Working() {
  for (auto& item : exceptions) delete item.second;
}

// Delegates for the loggers, then adds what a self-running manager needs: the timer callback, the
// inspection entry and the settings. The cast picks the Load overload that takes a callback.
KxPolicyExceptionManager::KxPolicyExceptionManager()
    : KxPolicyExceptionManager("FilteringService.Policies.Lookup", "FilteringService.Policies.Load") {
  m_pTimerCallback = std::make_unique<KxMethodCallback<KxPolicyExceptionManager>>(
      this, static_cast<void (KxPolicyExceptionManager::*)(KxCallback*)>(&KxPolicyExceptionManager::Load));
  kstr::diag::KxDiagManager::AddInspectable(kPolicyExceptionManagerInspectName, this);
  LoadSettings();
}

// Leaves m_pTimerCallback null and registers nothing; the destructor goes by that pointer to know
// whether there is anything to undo.
KxPolicyExceptionManager::KxPolicyExceptionManager(const char* lookupLoggerString, const char* loadLoggerString)
    : m_lookupLogger(lookupLoggerString), m_loadLogger(loadLoggerString) {}

KxPolicyExceptionManager::~KxPolicyExceptionManager() {
  if (m_pTimerCallback) {
    m_timer.DeregisterRequest(m_pTimerCallback.get());
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    broker.DeregisterForUpdate(this, static_cast<void (KxPolicyExceptionManager::*)()>(&KxPolicyExceptionManager::Load),
                               kLoadTypes);
    broker.DeregisterForUpdate(this, &KxPolicyExceptionManager::LoadSettings, MXE::kSettingType);
    kstr::diag::KxDiagManager::RemoveInspectable(kPolicyExceptionManagerInspectName);
  }
  // The lists only borrow these records, so the map is the one place that deletes them.
  for (auto& item : m_exceptions) delete item.second;
}

void KxPolicyExceptionManager::init() {
  Load();
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.RegisterForUpdate(this, static_cast<void (KxPolicyExceptionManager::*)()>(&KxPolicyExceptionManager::Load),
                           kLoadTypes, KxUpdateOrder::PolicyData);
  broker.RegisterForUpdate(this, &KxPolicyExceptionManager::LoadSettings, MXE::kSettingType, KxUpdateOrder::PolicyData);
  // Both orders begin with the user. A client whose group has a permitting exception and whose
  // address has a blocking one for the same URL is permitted by the first order and blocked by the
  // second. The choice is made once here, so a later change of the parameter does not reorder
  // lookups.
  if (KxQRMSvrIniParameters::getUserGroupIpPrecedence()) {
    m_lookup_order = {&KxPolicyExceptionManager::LookupUser, &KxPolicyExceptionManager::LookupGroup,
                      &KxPolicyExceptionManager::LookupDomain, &KxPolicyExceptionManager::LookupAddress,
                      &KxPolicyExceptionManager::LookupNetwork};
  } else {
    m_lookup_order = {&KxPolicyExceptionManager::LookupUser, &KxPolicyExceptionManager::LookupAddress,
                      &KxPolicyExceptionManager::LookupNetwork, &KxPolicyExceptionManager::LookupGroup,
                      &KxPolicyExceptionManager::LookupDomain};
  }
}

// ---- loading ----

IViewPtr KxPolicyExceptionManager::RequireView() { return KxRequireBrokerView(); }

// Runs one load at a time. The mutex is recursive because a load started by the timer already
// holds it when it arrives here through Load.
void KxPolicyExceptionManager::Serialised(KxCallback& callback, const std::function<void()>& load) {
  {
    std::lock_guard<std::recursive_mutex> serial(m_loadMutex);
    load();
  }
  // An expiry that fired during the load may have found its exception still
  // placed: ask for one more load at once.
  if (m_expiryMissed.exchange(false)) m_timer.RegisterOneTimeRequest(KxTimeAndDate::Now(), callback);
}

// Tries the mutex instead of waiting, so the timer's thread is not held up by a running load. True
// means the mutex is now locked and the caller must release it; false means a load was running,
// and the flag set here makes Serialised ask for another one.
bool KxPolicyExceptionManager::EnterFromTimer(KxCallback& callback, const char* line) {
  (void)callback;
  DIAG_LOG(m_loadLogger, LV_DEBUG, line);
  if (!m_loadMutex.try_lock()) {
    m_expiryMissed = true;
    return false;
  }
  return true;
}

void KxPolicyExceptionManager::Load(KxCallback* pCallback) {
  if (!EnterFromTimer(*pCallback, "Expiration callback method invoked")) return;
  // Adopts the lock EnterFromTimer took, so it is released on every way out, also when the load
  // throws.
  std::lock_guard<std::recursive_mutex> held(m_loadMutex, std::adopt_lock);
  Load();
}

// Everything is built in w, which lookups cannot see. If reading the view throws, the method
// returns before ArmTimer and Swap, so the earlier lists stay in use and an earlier timer request
// that is still pending is left alone.
void KxPolicyExceptionManager::Load() {
  Serialised(*m_pTimerCallback, [this] {
    Working w;
    // Must come before the first AddException, which only ever moves the next expiry to an earlier
    // time.
    ResetNextExpiration();
    {
      // Held while broker objects are read and released before Swap, so the load never waits for
      // the lookups' lock while keeping others from the view.
      kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
      try {
        IViewPtr view = RequireView();
        // Collected first because a KxPolicyException takes its referrer in the constructor and
        // does not change afterwards. Should two referrer objects name the same exception, the
        // later one is used.
        std::map<std::uint32_t, MXE::IReferrerUrlConstPtr> referrerMap;
        for (auto it = view->GetAllObjects<MXE::IReferrerUrl>()->GetIterator(); !it.AtEnd(); it.Next()) {
          kstr::refcnt_ptr<MXE::IPolicyException> e = it.Current()->GetPolicyException();
          if (e) referrerMap[e->GetID().Object()] = it.Current();
        }
        for (auto it = view->GetAllObjects<MXE::IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
          kstr::refcnt_ptr<MXE::IPolicyException> e = it.Current();
          const std::uint32_t id = e->GetID().Object();
          auto r = referrerMap.find(id);
          if (r != referrerMap.end()) {
            // A referrer without any URL or pattern to apply it to gets no record here. Its id is
            // remembered so that the role and client passes skip it silently instead of logging it
            // as not found.
            if (e->GetUrlCount() == 0 && e->GetRegexCount() == 0) {
              w.otherManagers.insert(id);
              continue;
            }
            w.exceptions[id] = new KxPolicyException(e, r->second);
          } else {
            w.exceptions[id] = new KxPolicyException(e, MXE::IReferrerUrlConstPtr());
          }
        }
        for (auto it = view->GetAllObjects<MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
          const KX_ROLE_ID role_id = it.Current()->GetID().Object();
          // The collection outlives its iterator.
          const MXE::PolicyExceptionRuleCollectionPtr rules = it.Current()->GetPolicyExceptionRules();
          for (auto rule = rules->GetIterator(); !rule.AtEnd(); rule.Next()) {
            kstr::refcnt_ptr<MXE::IPolicyException> e = rule.Current()->GetPolicyException();
            if (!e) continue;
            const std::uint32_t id = e->GetID().Object();
            const std::string name = e->GetName().value_or(std::string());
            auto found = w.exceptions.find(id);
            if (found == w.exceptions.end()) {
              if (w.otherManagers.count(id)) continue;
              DIAG_LOG(m_loadLogger, LV_ERROR,
                       "KxPolicyException (id=" << id << " - " << name
                                                << ") not found, could be referrer with No URLs or RegEx");
              continue;
            }
            // Activity is tested on assignment, not on each lookup: an inactive exception keeps
            // its record, and so still shows up in the inspection, but enters no list. One that
            // expires later leaves the lists through the reload the timer starts.
            if (!found->second->IsActive()) {
              DIAG_LOG(m_loadLogger, LV_DEBUG, "Ignoring inactive policy exception " << id << " - " << name);
              continue;
            }
            // A propagated rule goes to the global lists instead of its role's list. One that can
            // be overridden lands in the unlocked list, which Find asks last; the others land in
            // the locked list, which it asks first.
            if (rule.Current()->Has(MXE::IPolicyExceptionRule::Propagate)) {
              DIAG_LOG(m_loadLogger, LV_DEBUG, "Assigning policy exception " << id << " - " << name << " to Globals");
              AddException(
                  found->second,
                  rule.Current()->Has(MXE::IPolicyExceptionRule::CanOverride) ? w.globalUnlocked : w.globalLocked,
                  true);
            } else {
              DIAG_LOG(m_loadLogger, LV_DEBUG,
                       "Assigning policy exception " << id << " - " << name << " to role " << role_id);
              AddException(found->second, w.roles[role_id], true);
            }
          }
        }
        ClientPasses(view, w);
        KxBrokerAgent::itself().Loaded("a policy exception load");
      } catch (const std::exception& e) {
        // The broker's outage is told through its agent's record.
        KxBrokerAgent::itself().HandleException(e);
        DIAG_LOG(m_loadLogger, KxBrokerAgent::IsOutage(e) ? LV_DEBUG : LV_ERROR,
                 "Broker exception occurred while loading Policy Exceptions");
        return;
      }
    }
    ArmTimer(*m_pTimerCallback, "Timer for expiration callback method scheduled for ");
    Swap(w);
  });
}

// Adds one client's active exceptions to the entry for its key. The entry is created by list[data]
// only after an exception has passed the checks, so a client without active exceptions leaves no
// empty list behind; Swap and LookupGroup rely on that when they test for emptiness or count
// lists. If exceptionIds is given, it receives the ids that were added.
template <class Index, class Key>
void KxPolicyExceptionManager::AddExceptionData(const MXE::IClientConstPtr& pClient, Index& list, const Key& data,
                                                const KxWString& clientName, const ExceptionsMap_t& exceptionsMap,
                                                const std::set<std::uint32_t>& otherManagers,
                                                std::vector<std::uint32_t>* exceptionIds) {
  for (auto it = pClient->GetPolicyExceptions()->GetIterator(); !it.AtEnd(); it.Next()) {
    const std::uint32_t id = it.Current()->GetID().Object();
    auto found = exceptionsMap.find(id);
    if (found == exceptionsMap.end()) {
      if (otherManagers.count(id)) continue;
      DIAG_LOG(m_loadLogger, LV_ERROR, "KxPolicyException (id=" << id << ") not found");
      continue;
    }
    if (!found->second->IsActive()) {
      DIAG_LOG(m_loadLogger, LV_DEBUG, "Ignoring inactive policy exception " << id);
      continue;
    }
    DIAG_LOG(m_loadLogger, LV_DEBUG, "Assigning policy exception " << id << " to " << makeString(clientName));
    AddException(found->second, list[data], true);
    if (exceptionIds) exceptionIds->push_back(id);
  }
}

void KxPolicyExceptionManager::ClientPasses(const IViewPtr& view, Working& w) {
  for (auto it = view->GetAllObjects<MXE::INetwork>()->GetIterator(); !it.AtEnd(); it.Next()) {
    const MXE::IPRange range = it.Current()->GetRange();
    MXE::IClientConstPtr client = it.Current();
    KxInetAddress first, last;
    // A range that cannot be turned into two addresses is passed over, and the remaining networks
    // still load.
    if (!KxNumericNetwork(range, first, last, m_loadLogger, "exceptions")) continue;
    // A range with equal ends becomes a plain address, found by key in LookupAddress. As both
    // lookup orders ask addresses before networks, its exceptions come before those of a wider
    // range around it.
    if (range.GetFirst() == range.GetLast()) {
      KxInetAddress key(first);
      AddExceptionData(client, w.ips, key, MakeKxWString(range.GetFirst()), w.exceptions, w.otherManagers, nullptr);
    } else {
      Range_t key(first, last);
      AddExceptionData(client, w.networks, key, MakeKxWString(range.GetFirst() + " - " + range.GetLast()), w.exceptions,
                       w.otherManagers, nullptr);
    }
  }
  for (auto it = view->GetAllObjects<MXE::IDirectoryObject>()->GetIterator(); !it.AtEnd(); it.Next()) {
    const KxWString path = MakeKxWString(it.Current()->GetPath());
    const KxDirectoryPath directoryPath(path);
    MXE::IClientConstPtr client = it.Current();
    switch (it.Current()->GetAccount()) {
      case MXE::IDirectoryObject::User:
        AddExceptionData(client, w.users, directoryPath, path, w.exceptions, w.otherManagers, nullptr);
        break;
      case MXE::IDirectoryObject::Group: {
        std::vector<std::uint32_t> ids;
        // Groups and domains are keyed by the lower-cased path, and LookupDomain lower-cases its
        // key to fit. The ids are kept beside the list because a list for several groups is built
        // again from the records, not from the finished lists.
        AddExceptionData(client, w.groups, directoryPath.getLowerPath(), path, w.exceptions, w.otherManagers, &ids);
        if (!ids.empty()) {
          std::vector<std::uint32_t>& kept = w.groupIds[directoryPath.getLowerPath()];
          // Appends, since two objects whose paths differ only in case share one key. GroupKey
          // removes repeated ids.
          kept.insert(kept.end(), ids.begin(), ids.end());
        }
        break;
      }
      case MXE::IDirectoryObject::Domain:
        AddExceptionData(client, w.domains, directoryPath.getLowerPath(), path, w.exceptions, w.otherManagers, nullptr);
        break;
      default:
        break;
    }
  }
}

void KxPolicyExceptionManager::ArmTimer(KxCallback& callback, const char* line) {
  // Only the newest load's request stays pending.
  m_timer.DeregisterRequest(&callback);
  // The greatest time means that no assigned exception expires. The old request has been withdrawn
  // by then, so no reload stays scheduled without a reason.
  if (m_nextExpiration.GetValue() == kstr::SysTimeLimits::PortableMax().GetValue()) return;
  KxTimeAndDate t(m_nextExpiration.c_time());
  // IsActive is false from the very instant of expiry, so the load that runs then already leaves
  // the exception out and arms the timer for the next one.
  m_timer.RegisterOneTimeRequest(t, callback);
  DIAG_LOG(m_loadLogger, LV_DEBUG, line << t);
}

// Publishes a finished load. The write lock waits until the lookups that read the old records are
// done, and the whole exchange happens under it, so a lookup sees either the old lists or the new
// ones. clearUnderLock may be null; otherwise the caller's flag turns false together with the
// exchange.
void KxPolicyExceptionManager::Swap(Working& w, bool* clearUnderLock) {
  KxSemWriteLock<KxStripedRWMutex> write(m_mutex);
  const auto start = std::chrono::steady_clock::now();
  // Declared after the write lock and therefore destroyed before it, so the recorded time covers
  // all the work below, including the wait for the cache lock.
  struct Held {
    std::atomic<std::int64_t>& out;
    std::chrono::steady_clock::time_point start;
    ~Held() { out = (std::chrono::steady_clock::now() - start).count(); }
  } held{m_lastSwapHold, start};
  for (auto& item : m_exceptions) delete item.second;
  // The map must be empty before the exchange. Otherwise w would receive pointers to the records
  // just deleted, and its destructor would delete them again.
  m_exceptions.clear();
  m_exceptions.swap(w.exceptions);
  m_globalLocked.swap(w.globalLocked);
  m_globalUnlocked.swap(w.globalUnlocked);
  m_roleExceptions.swap(w.roles);
  m_userExceptions.swap(w.users);
  m_groupExceptions.swap(w.groups);
  // A flag apart from the map lets FetchGroups ask whether groups matter without holding m_mutex.
  m_hasGroupExceptions.store(!m_groupExceptions.empty());
  m_domainExceptions.swap(w.domains);
  m_ipExceptions.swap(w.ips);
  m_networkExceptions.swap(w.networks);
  m_groupExceptionIds.swap(w.groupIds);
  // m_nextExpiration belongs to the load in progress and is reset when one starts. This copy
  // belongs to the lists in use, and the inspection reads it.
  m_publishedExpiration = m_nextExpiration.GetValue();
  if (clearUnderLock) *clearUnderLock = false;
  // The cached lists point into the records deleted above, so they must go before the write lock
  // is released. The order is m_mutex first, then the cache lock, as in LookupGroup; taking them
  // the other way round could deadlock.
  kstr::Lock<KxCriticalSection> cache(m_combinedGroupCacheLock);
  m_combinedGroupCache.clear();
}

// Enters the exception's URLs and patterns into the list, which keeps pointers into the record, so
// the record must outlive the list. With trackExpiry the earliest expiry is kept: after exceptions
// ending at 10:00, 09:00 and 11:00 it is 09:00.
void KxPolicyExceptionManager::AddException(const KxPolicyException* pKxPolicyException, KxPolicyExceptionList& list,
                                            bool moreRestrictive, bool trackExpiry) const {
  if (trackExpiry && pKxPolicyException->HasExpiration() &&
      pKxPolicyException->GetExpiration().GetValue() < m_nextExpiration.GetValue()) {
    m_nextExpiration = pKxPolicyException->GetExpiration();
  }
  for (const KxUrl& url : pKxPolicyException->GetUrls()) list.AddUrl(&url, pKxPolicyException, moreRestrictive);
  for (const KxRegEx* r : pKxPolicyException->GetRegexs()) list.AddRegex(r, pKxPolicyException, moreRestrictive);
}

void KxPolicyExceptionManager::LoadSettings() {
  // Stays false if the setting is absent. A failed read returns before the member is touched, so
  // the previous value remains in force.
  bool value = false;
  {
    kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
    try {
      IViewPtr view = RequireView();
      kstr::refcnt_ptr<MXE::IWebFiltering> wf = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
      if (!wf) throw kstr::InvalidState("LoadSettings", "no web-filtering object");
      for (auto it = wf->GetSettings()->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == kMoreRestrictive) value = it.Current()->GetValue().GetBool();
      }
      KxBrokerAgent::itself().Loaded("a policy exception settings load");
    } catch (const std::exception& e) {
      KxBrokerAgent::itself().HandleException(e);
      DIAG_LOG(m_loadLogger, KxBrokerAgent::IsOutage(e) ? LV_DEBUG : LV_ERROR,
               "Broker exception occurred while loading Policy Exceptions");
      return;
    }
  }
  kstr::Lock<KxCriticalSection> cache(m_combinedGroupCacheLock);
  // Compared and changed under the cache lock because CombinedList reads the value under it. Lists
  // merged under the old value may hold the wrong winner for a URL, so a change empties the cache.
  if (value != m_useMoreRestrictiveBlocking) {
    m_useMoreRestrictiveBlocking = value;
    m_combinedGroupCache.clear();
  }
}

// ---- lookups ----

bool KxPolicyExceptionManager::Lookup(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID role_id,
                                      const KxUrl& url, const KxUrl& embeddedUrl, const KxUrl& referrerUrl,
                                      bool foundSecurityCats, bool& isSecurityOverride, KxDisposition& disp) const {
  std::vector<KxWString> groups;
  // The callbacks share the groups vector: FetchGroups fills it and LookupLocked reads it.
  // FetchGroups touches nothing that m_mutex guards, so it does not depend on that lock.
  return KxReadAfterFetch(
      m_mutex, [&] { return FetchGroups(user, groups); }, [&](bool fetched) { return GroupsMissing(user, fetched); },
      [&](bool) {
        return LookupLocked(user, groups, addr, role_id, url, embeddedUrl, referrerUrl, foundSecurityCats,
                            isSecurityOverride, disp);
      });
}

bool KxPolicyExceptionManager::FetchGroups(const KxUser& user, std::vector<KxWString>& groups) const {
  // Starts from an empty vector, so a repeated fetch does not list groups twice. False means that
  // no groups were needed, because the user has no path or no group has exceptions; true with an
  // empty vector means that none were found.
  groups.clear();
  if (user.getPath().empty() || !m_hasGroupExceptions.load()) return false;
  if (KxPolicyAgent* agent = KxPolicyAgent::itself()) agent->GetCachedUserGroups(user.getPath(), groups);
  return true;
}

// Returns true once an exception has decided the request and disp is filled in. False leaves disp
// untouched. The caller must set isSecurityOverride to false beforehand, as it is only ever raised
// here.
bool KxPolicyExceptionManager::LookupLocked(const KxUser& user, const std::vector<KxWString>& groups,
                                            const KxInetAddress& addr, KX_ROLE_ID role_id, const KxUrl& url,
                                            const KxUrl& embeddedUrl, const KxUrl& referrerUrl, bool foundSecurityCats,
                                            bool& isSecurityOverride, KxDisposition& disp) const {
  bool matchedRefer = false;
  const KxPolicyException* e = Find(user, groups, addr, role_id, url, referrerUrl, matchedRefer);
  if (!e) {
    // The embedded URL is tried only when the outer one matched nothing, so a permitting exception
    // for the outer URL settles the request even if the embedded one would be blocked.
    if (embeddedUrl.getEscapedUrl().empty()) return false;
    e = Find(user, groups, addr, role_id, embeddedUrl, referrerUrl, matchedRefer);
    if (!e) return false;
  }
  if (e->IsBlocked()) {
    disp.SetPolicyDetail(e->GetName());
    disp.SetBlockRequest(true);
    disp.SetLoggingDisposition(KxDisposition::BLOCKED_BY_POLICY_EXCEPTION);
    return true;
  }
  // Reached by permitting exceptions only. For a request in a security category, one with the
  // override enabled does not permit by itself; it raises the flag and leaves the decision to the
  // caller.
  if (foundSecurityCats && e->IsSecurityOverrideEnabled()) {
    isSecurityOverride = true;
    return false;
  }
  disp.SetPolicyDetail(e->GetName());
  disp.SetBlockRequest(false);
  disp.SetLoggingDisposition(matchedRefer ? KxDisposition::REFERRER_OVERRIDER_NOT_BLOCKED
                                          : KxDisposition::PERMITTED_BY_POLICY_EXCEPTION);
  return true;
}

// Callers ask MatchTraced first, which spares them building the text for each match when nobody
// reads it.
void KxPolicyExceptionManager::LogMatch(const KxPolicyException* e, const std::string& where) const {
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "Matched policy exception id " << e->GetId() << where);
}

// Goes from the locked globals through the client lookups to the role and the unlocked globals,
// and returns null if none match. Role precedence and blocking mode settle conflicts inside one
// list only: a permitting exception of the user ends the search although a group further on might
// block.
const KxPolicyException* KxPolicyExceptionManager::Find(const KxUser& user, const std::vector<KxWString>& groups,
                                                        const KxInetAddress& addr, KX_ROLE_ID role_id, const KxUrl& url,
                                                        const KxUrl& referrerUrl, bool& matchedRefer) const {
  const KxPolicyException* e = nullptr;
  if (CheckForMatch(m_globalLocked, url, referrerUrl, &e, matchedRefer)) {
    if (MatchTraced()) LogMatch(e, " assigned to locked globals");
    return e;
  }
  for (LookupFunc_t f : m_lookup_order) {
    if ((this->*f)(user, groups, addr, role_id, url, referrerUrl, &e, matchedRefer)) return e;
  }
  auto role = m_roleExceptions.find(role_id);
  if (role != m_roleExceptions.end() && CheckForMatch(role->second, url, referrerUrl, &e, matchedRefer)) {
    if (MatchTraced()) LogMatch(e, " assigned to role " + std::to_string(role_id));
    return e;
  }
  if (CheckForMatch(m_globalUnlocked, url, referrerUrl, &e, matchedRefer)) {
    if (MatchTraced()) LogMatch(e, " assigned to unlocked globals");
    return e;
  }
  return nullptr;
}

void KxPolicyExceptionManager::CountHit(std::uint32_t id) const {
  // Lookups share m_mutex as readers and can count at the same time, so the counters need their
  // own lock. It may be taken inside the cache lock, never the other way round. Counts carry on
  // across loads, since Swap leaves them alone.
  kstr::Lock<KxCriticalSection> hits(m_exceptionHitsLock);
  ++m_exceptionHits[id];
}

// Takes the one exception the list yields for the URL and then checks its referrer condition, if
// it has one. When the referrer does not fit, this list counts as not matching and the search
// moves on to the next.
bool KxPolicyExceptionManager::CheckForMatch(const KxPolicyExceptionList& list, const KxUrl& url,
                                             const KxUrl& referrerUrl, const KxPolicyException** ppKxPolicyException,
                                             bool& matchedRefer) const {
  if (!list.Find(url, *ppKxPolicyException, &m_lookupLogger)) return false;
  if ((*ppKxPolicyException)->HasReferrerUrls()) {
    if (!CheckForReferrerUrlMatch(referrerUrl, *ppKxPolicyException)) {
      *ppKxPolicyException = nullptr;
      return false;
    }
    // Set only on a match, and a match ends the search, so the flag always describes the exception
    // that Find returns.
    matchedRefer = true;
  }
  CountHit((*ppKxPolicyException)->GetId());
  return true;
}

bool KxPolicyExceptionManager::CheckForReferrerUrlMatch(const KxUrl& referrerUrl,
                                                        const KxPolicyException* pPolicyException) const {
  return pPolicyException->DoesReferrerUrlMatch(referrerUrl);
}

bool KxPolicyExceptionManager::LookupUser(const KxUser& user, const std::vector<KxWString>&, const KxInetAddress&,
                                          KX_ROLE_ID, const KxUrl& url, const KxUrl& referrerUrl,
                                          const KxPolicyException** pp, bool& matchedRefer) const {
  // Without a path there is no known user; the group and domain lookups give up on the same test.
  if (user.getPath().empty()) return false;
  auto it = m_userExceptions.find(user);
  if (it == m_userExceptions.end() || !CheckForMatch(it->second, url, referrerUrl, pp, matchedRefer)) return false;
  if (MatchTraced()) LogMatch(*pp, " assigned to user " + makeString(user.getPath()));
  return true;
}

// Picks out the user's groups that have exceptions and joins their names into the cache key. If a,
// b and c are given and only a and c have lists, with ids 7, 3 and 7, the key is a,c, two lists
// are returned and the ids are 3 and 7. Ascending ids without repeats make the merged list
// independent of the order of the groups.
std::wstring KxPolicyExceptionManager::GroupKey(const std::vector<KxWString>& groups,
                                                std::vector<const KxPolicyExceptionList*>& lists,
                                                std::vector<std::uint32_t>& ids) const {
  std::wstring key;
  std::set<std::uint32_t> idSet;
  for (const KxWString& g : groups) {
    auto it = m_groupExceptions.find(g);
    if (it == m_groupExceptions.end()) continue;
    if (!key.empty()) key += L",";
    key += g;
    lists.push_back(&it->second);
    auto idIt = m_groupExceptionIds.find(g);
    if (idIt != m_groupExceptionIds.end()) idSet.insert(idIt->second.begin(), idIt->second.end());
  }
  ids.assign(idSet.begin(), idSet.end());
  return key;
}

// The caller must hold the cache lock for as long as it uses the returned list. The read lock on
// m_mutex is not enough, because LoadSettings empties the cache without taking m_mutex.
const KxPolicyExceptionList* KxPolicyExceptionManager::CombinedList(const std::wstring& key,
                                                                    const std::vector<std::uint32_t>& ids) const {
  auto found = m_combinedGroupCache.find(key);
  if (found != m_combinedGroupCache.end()) return &found->second;
  KxPolicyExceptionList& list = m_combinedGroupCache[key];
  // Merges from the records so that the restrictive setting can settle ties between groups. Lists
  // made by a load are always built with the more restrictive rule, so the setting affects
  // combinations alone.
  for (std::uint32_t id : ids) {
    auto e = m_exceptions.find(id);
    if (e == m_exceptions.end()) {
      DIAG_LOG(m_lookupLogger, LV_ERROR, "KxPolicyException (id=" << id << ") not found");
      continue;
    }
    // Not a load: leaves the next expiry alone.
    AddException(e->second, list, m_useMoreRestrictiveBlocking, false);
  }
  return &list;
}

bool KxPolicyExceptionManager::LookupGroup(const KxUser& user, const std::vector<KxWString>& groups,
                                           const KxInetAddress&, KX_ROLE_ID, const KxUrl& url, const KxUrl& referrerUrl,
                                           const KxPolicyException** pp, bool& matchedRefer) const {
  if (user.getPath().empty() || m_groupExceptions.empty()) return false;
  std::vector<const KxPolicyExceptionList*> lists;
  std::vector<std::uint32_t> ids;
  const std::wstring key = GroupKey(groups, lists, ids);
  if (lists.empty()) return false;
  // A single group needs no merging: its loaded list serves directly, without the cache lock.
  if (lists.size() == 1) {
    if (!CheckForMatch(*lists.front(), url, referrerUrl, pp, matchedRefer)) return false;
    if (MatchTraced()) LogMatch(*pp, " assigned to group " + makeString(key));
    return true;
  }
  // Held until the method returns, because the match is searched in the cached list itself.
  kstr::Lock<KxCriticalSection> cache(m_combinedGroupCacheLock);
  if (!CheckForMatch(*CombinedList(key, ids), url, referrerUrl, pp, matchedRefer)) return false;
  if (MatchTraced()) LogMatch(*pp, " assigned to combination of groups " + makeString(key));
  return true;
}

bool KxPolicyExceptionManager::LookupDomain(const KxUser& user, const std::vector<KxWString>&, const KxInetAddress&,
                                            KX_ROLE_ID, const KxUrl& url, const KxUrl& referrerUrl,
                                            const KxPolicyException** pp, bool& matchedRefer) const {
  if (user.getPath().empty() || m_domainExceptions.empty() || user.getDomains().empty()) return false;
  for (const KxWString& domain : user.getDomains()) {
    KxIString text(KxWString(user.getDSType() + L"://" + domain));
    KxWString key;
    text.ToLower().GetString(key);
    auto it = m_domainExceptions.find(key);
    if (it != m_domainExceptions.end() && CheckForMatch(it->second, url, referrerUrl, pp, matchedRefer)) {
      if (MatchTraced()) LogMatch(*pp, " assigned to domain " + makeString(key));
      return true;
    }
  }
  return false;
}

bool KxPolicyExceptionManager::LookupAddress(const KxUser&, const std::vector<KxWString>&, const KxInetAddress& addr,
                                             KX_ROLE_ID, const KxUrl& url, const KxUrl& referrerUrl,
                                             const KxPolicyException** pp, bool& matchedRefer) const {
  auto it = m_ipExceptions.find(addr);
  if (it == m_ipExceptions.end() || !CheckForMatch(it->second, url, referrerUrl, pp, matchedRefer)) return false;
  if (MatchTraced()) LogMatch(*pp, " assigned to IP " + addr.ToString());
  return true;
}

bool KxPolicyExceptionManager::LookupNetwork(const KxUser&, const std::vector<KxWString>&, const KxInetAddress& addr,
                                             KX_ROLE_ID, const KxUrl& url, const KxUrl& referrerUrl,
                                             const KxPolicyException** pp, bool& matchedRefer) const {
  // Both ends belong to the range. Ranges may overlap, so one that contains the address but has no
  // match for the URL does not stop the scan; of several that match, the first in the container's
  // order is used.
  for (const auto& [range, list] : m_networkExceptions) {
    if (!(range.first <= addr && range.second >= addr)) continue;
    if (CheckForMatch(list, url, referrerUrl, pp, matchedRefer)) {
      if (MatchTraced()) LogMatch(*pp, " assigned to network " + range.first.ToString() + " - " + range.second.ToString());
      return true;
    }
  }
  return false;
}

// ---- inspection ----

std::string KxPolicyExceptionManager::HitReport() const {
  // Held for the whole report so that the total agrees with the lines above it: counts of 2 and 5
  // end in a total of 7.
  kstr::Lock<KxCriticalSection> hits(m_exceptionHitsLock);
  if (m_exceptionHits.empty()) return "<none>\n";
  std::ostringstream out;
  std::uint64_t total = 0;
  for (const auto& [id, count] : m_exceptionHits) {
    out << id << " = " << count << "\n";
    total += count;
  }
  out << "total = " << total << "\n";
  return out.str();
}

void KxPolicyExceptionManager::ReportRecords(kstr::diag::KxInspector& inspector, bool referNoUrl) {
  // Keeps Swap from deleting the records while their texts are read, so a finished load waits for
  // the report. Inactive exceptions are listed too, as they stay in the map.
  KxSemReadLock<KxStripedRWMutex> read(m_mutex);
  for (const auto& [id, e] : m_exceptions) {
    std::ostringstream text;
    text << " Type = " << (e->IsBlocked() ? "Block" : "Allow") << "\n";
    // Left out for blocking exceptions, because LookupLocked blocks before it looks at this flag.
    if (!e->IsBlocked()) text << " Security Override = " << (e->IsSecurityOverrideEnabled() ? "On" : "Off") << "\n";
    if (e->HasExpiration()) text << " Expiration = " << FormatUtc(e->GetExpiration()) << "\n";
    if (referNoUrl) text << "Refer exception with no URLs and RegEx\n";
    if (!e->GetReferrerUrls().empty()) {
      text << " Refer URLs:\n";
      for (const KxUrl& u : e->GetReferrerUrls()) text << "  " << u.getEscapedUrl() << "\n";
    }
    if (!e->GetReferrerRegexs().empty()) {
      text << " Referrer RegExs:\n";
      for (const KxRegEx* r : e->GetReferrerRegexs()) text << "  " << r->Original() << "\n";
    }
    // With referNoUrl the record is reported for its referrers alone, so its own entries are
    // skipped.
    if (!referNoUrl) {
      if (!e->GetUrls().empty()) {
        text << " URLs:\n";
        for (const KxUrl& u : e->GetUrls()) text << "  " << u.getEscapedUrl() << "\n";
      }
      if (!e->GetRegexs().empty()) {
        text << " RegExs:\n";
        for (const KxRegEx* r : e->GetRegexs()) text << "  " << r->Original() << "\n";
      }
    }
    inspector.reportMultiLineValue("Policy Exception: " + e->GetName() + " (id=" + std::to_string(id) + ")",
                                   text.str());
  }
}

void KxPolicyExceptionManager::HandleInspection(kstr::diag::KxInspector& inspector) {
  ReportHeader(inspector);
  ReportRecords(inspector, false);
}

void KxPolicyExceptionManager::ReportHeader(kstr::diag::KxInspector& inspector) {
  inspector.report("", "");
  {
    // The setting changes under this lock. The block ends before HitReport takes the lock of the
    // counters.
    kstr::Lock<KxCriticalSection> cache(m_combinedGroupCacheLock);
    inspector.report("m_useMoreRestrictiveBlocking", m_useMoreRestrictiveBlocking ? "true" : "false");
  }
  inspector.report("getUserGroupIpPrecedence()", KxQRMSvrIniParameters::getUserGroupIpPrecedence() ? "true" : "false");
  // Read once, so the test and the formatting below use the same value even if a load publishes
  // another in between.
  const std::uint64_t next = m_publishedExpiration;
  if (next != kstr::SysTimeLimits::PortableMax().GetValue()) {
    // The value counts nanoseconds and is split into seconds and remainder: 1500000000 becomes 1
    // second and 500000000 nanoseconds.
    inspector.report("m_nextExpiration", FormatUtc(kstr::SysTime(static_cast<std::int64_t>(next / 1000000000ull),
                                                                 static_cast<std::uint32_t>(next % 1000000000ull))));
  }
  inspector.reportMultiLineValue("\nPolicy Exception Hit Counts (Exception ID = Hit Count)", HitReport());
}
