/*
 * Keeps the policy exceptions that are defined by a referrer alone, with no URL or pattern of
 * their own, and lets a request through when its referrer matches one that applies to the client.
 * Load() reads the broker's view into a working set, sorts the active exceptions into global, role
 * and client lists, and swaps the finished set in. It runs from init(), on broker updates and from
 * a timer set for the nearest expiry. Lookup() searches the lists in a fixed order of scope and
 * Decide() turns the first match into a disposition. Loads publish under m_mutex, the same lock
 * that lookups pass through.
 */
#include "KxReferNoUrlPolicyExceptionManager.h"

#include "IRole.h"
#include "KxBrokerAgent.h"
#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxReadAfterFetch.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "KxUTF8String.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

namespace {

const char* const kReferInspectName = "FilteringService.Policies.ReferNoUrlPolicyExceptions";
// Object types whose change triggers a reload. init() and the destructor both use this list, so
// registration and removal cover the same types.
const KxBrokerNotify::TypeList_t kReferLoadTypes{MXE::kPolicyExceptionType, MXE::kNetworkType,
                                                 MXE::kDirectoryObjectType, MXE::kRoleType};
typedef KxReferNoUrlPolicyExceptionManager Refer;

}  // namespace

KxReferNoUrlPolicyExceptionManager::KxReferNoUrlPolicyExceptionManager()
    : KxPolicyExceptionManager("FilteringService.Policies.Lookup.ReferNoUrl",
                               "FilteringService.Policies.Load.ReferNoUrl") {
  // Load is overloaded, so the cast is what selects the variant taking a KxCallback*; the broker
  // registrations cast to the one without arguments.
  m_pReferTimerCallback =
      std::make_unique<KxMethodCallback<Refer>>(this, static_cast<void (Refer::*)(KxCallback*)>(&Refer::Load));
  kstr::diag::KxDiagManager::AddInspectable(kReferInspectName, this);
  KxPolicyExceptionManager::LoadSettings();
}

// Undoes the timer request, the broker registrations and the inspection entry first, while the
// members are still alive, because each of them holds a pointer to this object.
KxReferNoUrlPolicyExceptionManager::~KxReferNoUrlPolicyExceptionManager() {
  m_timer.DeregisterRequest(m_pReferTimerCallback.get());
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.DeregisterForUpdate(this, static_cast<void (Refer::*)()>(&Refer::Load), kReferLoadTypes);
  broker.DeregisterForUpdate(this, &Refer::LoadSettings, MXE::kSettingType);
  kstr::diag::KxDiagManager::RemoveInspectable(kReferInspectName);
}

// Has to finish before lookups are useful: it loads the lists and chooses the m_lookup_order that
// Find() walks.
void KxReferNoUrlPolicyExceptionManager::init() {
  Load();
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.RegisterForUpdate(this, static_cast<void (Refer::*)()>(&Refer::Load), kReferLoadTypes,
                           KxUpdateOrder::PolicyData);
  broker.RegisterForUpdate(this, &Refer::LoadSettings, MXE::kSettingType, KxUpdateOrder::PolicyData);
  // The user comes first either way; the setting decides whether group and domain go before
  // address and network. If both a client's group and its address have a matching exception, the
  // group's is used when this is true and the address's when it is false.
  if (KxQRMSvrIniParameters::getUserGroupIpPrecedence()) {
    m_lookup_order = {&Refer::LookupUser, &Refer::LookupGroup, &Refer::LookupDomain, &Refer::LookupAddress,
                      &Refer::LookupNetwork};
  } else {
    m_lookup_order = {&Refer::LookupUser, &Refer::LookupAddress, &Refer::LookupNetwork, &Refer::LookupGroup,
                      &Refer::LookupDomain};
  }
}

// Gives this class its own member, whose address init() and the destructor pass to the broker; the
// work stays in the base class.
void KxReferNoUrlPolicyExceptionManager::LoadSettings() { KxPolicyExceptionManager::LoadSettings(); }

// Timer entry. On success EnterFromTimer() returns with m_loadMutex already locked by this thread,
// hence adopt_lock, which only takes over the unlocking. The mutex is recursive, so the same
// thread may lock it again within the nested Load().
void KxReferNoUrlPolicyExceptionManager::Load(KxCallback* pCallback) {
  if (!EnterFromTimer(*pCallback, "Expiration callback method invoked for Refer No Url")) return;
  std::lock_guard<std::recursive_mutex> held(m_loadMutex, std::adopt_lock);
  Load();
}

// Builds everything in `w` and touches the published data only at the end, so lookups never meet a
// half-filled set.
void KxReferNoUrlPolicyExceptionManager::Load() {
  Serialised(*m_pReferTimerCallback, [this] {
    Working w;
    // Must come before any AddException(), which only ever moves the time earlier; a value left
    // from the previous load would otherwise persist.
    ResetNextExpiration();
    {
      // Held while view objects are being read, and released at the end of this block, before the
      // timer is armed and the lists are swapped.
      kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
      try {
        IViewPtr view = RequireView();
        // Referrers by the object ID of their exception, so the next loop can pair the two without
        // searching again. If two referrers name the same exception, the one iterated last is
        // kept.
        std::map<std::uint32_t, MXE::IReferrerUrlConstPtr> referrerMap;
        for (auto it = view->GetAllObjects<MXE::IReferrerUrl>()->GetIterator(); !it.AtEnd(); it.Next()) {
          kstr::refcnt_ptr<MXE::IPolicyException> e = it.Current()->GetPolicyException();
          if (e) referrerMap[e->GetID().Object()] = it.Current();
        }
        for (auto it = view->GetAllObjects<MXE::IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
          kstr::refcnt_ptr<MXE::IPolicyException> e = it.Current();
          auto r = referrerMap.find(e->GetID().Object());
          // One with a referrer and also a URL fails this test: its ID is noted in otherManagers
          // and it gets no record here.
          if (r == referrerMap.end() || e->GetUrlCount() != 0 || e->GetRegexCount() != 0) {
            w.otherManagers.insert(e->GetID().Object());
            continue;
          }
          w.exceptions[e->GetID().Object()] = new KxPolicyException(e, r->second);
        }
        // Nothing to match: the flag makes Lookup() return early, so the old lists can stay where
        // they are without being consulted. Merged group lists are dropped as they stem from an
        // earlier load. The cache lock is taken inside m_mutex, the same nesting as in a lookup
        // that reaches LookupGroup(); keep that order to avoid a deadlock.
        if (w.exceptions.empty()) {
          DIAG_LOG(m_loadLogger, LV_DEBUG, "No Refer exceptions with out URLs and RegEx.  Setting flag");
          KxSemWriteLock<KxStripedRWMutex> write(m_mutex);
          m_noReferToCheck = true;
          kstr::Lock<KxCriticalSection> cache(m_combinedGroupCacheLock);
          m_combinedGroupCache.clear();
        } else {
          for (auto it = view->GetAllObjects<MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
            const KX_ROLE_ID role_id = it.Current()->GetID().Object();
            // The collection outlives its iterator.
            const MXE::PolicyExceptionRuleCollectionPtr rules = it.Current()->GetPolicyExceptionRules();
            for (auto rule = rules->GetIterator(); !rule.AtEnd(); rule.Next()) {
              kstr::refcnt_ptr<MXE::IPolicyException> e = rule.Current()->GetPolicyException();
              if (!e) continue;
              const std::uint32_t id = e->GetID().Object();
              // Rules also refer to exceptions that were sorted out above; those have no record in
              // `w` and are passed over.
              auto found = w.exceptions.find(id);
              if (found == w.exceptions.end()) continue;
              const std::string name = e->GetName().value_or(std::string());
              // Activity is judged while loading, and the timer repeats the load at the nearest
              // expiry so that an expired exception drops out. Skipping here also keeps an expiry
              // already in the past from becoming the next timer target.
              if (!found->second->IsActive()) {
                DIAG_LOG(m_loadLogger, LV_DEBUG, "Ignoring inactive policy exception " << id << " - " << name);
                continue;
              }
              // A propagating rule reaches all roles: with CanOverride it goes to the unlocked
              // globals, searched last, and without it to the locked ones, searched first. Other
              // rules count only for the role that holds them.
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
        }
        KxBrokerAgent::itself().Loaded("a refer policy exception load");
      } catch (const std::exception& e) {
        // The broker's outage is told through its agent's record.
        KxBrokerAgent::itself().HandleException(e);
        DIAG_LOG(m_loadLogger, KxBrokerAgent::IsOutage(e) ? LV_DEBUG : LV_ERROR,
                 "Broker exception occurred while loading Refer Policy Exceptions");
        // Leaves before ArmTimer() and Swap(), so `w` is discarded and the lists already in use
        // stay in force.
        return;
      }
    }
    // The nothing-found path is a completed load too: it leaves no request.
    ArmTimer(*m_pReferTimerCallback, "Timer for refer expiration callback method scheduled for ");
    // The empty case has already published its result through the flag above, so there is nothing
    // to swap.
    if (w.exceptions.empty()) return;
    Swap(w, &m_noReferToCheck);
  });
}

// Enters the referrer URLs and patterns of `p`, not its own URLs, which is why the lists can be
// searched with a request's referrer. The list hands `p` back on a match, so the record must live
// as long as the list.
void KxReferNoUrlPolicyExceptionManager::AddException(const KxPolicyException* p, KxPolicyExceptionList& list,
                                                      bool moreRestrictive, bool trackExpiry) const {
  // Keeps the earliest expiry seen: 500, 300 and 400 in turn leave 300. Records without an expiry
  // do not take part.
  if (trackExpiry && p->HasExpiration() && p->GetExpiration().GetValue() < m_nextExpiration.GetValue()) {
    m_nextExpiration = p->GetExpiration();
  }
  for (const KxUrl& url : p->GetReferrerUrls()) list.AddUrl(&url, p, moreRestrictive);
  for (const KxRegEx* r : p->GetReferrerRegexs()) list.AddRegex(r, p, moreRestrictive);
}

// Returns true when an exception lets the request through. `groups` is shared by reference between
// the steps: the fetch fills it and the final step searches with it.
bool KxReferNoUrlPolicyExceptionManager::Lookup(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID role_id,
                                                const KxUrl& referrerUrl, bool foundSecurityCats,
                                                bool& isSecurityOverride, KxDisposition& disp) const {
  std::vector<KxWString> groups;
  return KxReadAfterFetch(
      m_mutex, [&] { return FetchGroups(user, groups); }, [&](bool fetched) { return GroupsMissing(user, fetched); },
      [&](bool) {
        // Tested in the reading step because Load() sets the flag under the write lock of the same
        // mutex.
        if (m_noReferToCheck) return false;
        return Decide(Find(user, groups, addr, role_id, referrerUrl), foundSecurityCats, isSecurityOverride, disp);
      });
}

// Returns true only when the request is to be let through, and only then changes `disp`. If
// security categories were found and the exception has its security override enabled, it reports
// that through isSecurityOverride and returns false. The flag is set but never cleared here, so
// the caller must initialise it.
bool KxReferNoUrlPolicyExceptionManager::Decide(const KxPolicyException* e, bool foundSecurityCats,
                                                bool& isSecurityOverride, KxDisposition& disp) {
  if (!e) return false;
  if (foundSecurityCats && e->IsSecurityOverrideEnabled()) {
    isSecurityOverride = true;
    return false;
  }
  disp.SetPolicyDetail(e->GetName());
  disp.SetBlockRequest(false);
  disp.SetLoggingDisposition(KxDisposition::REFERRER_OVERRIDER_NOT_BLOCKED);
  return true;
}

// Hits are counted here and only on a match, so each scope that goes through this method is
// counted alike. `pp` must not be null.
bool KxReferNoUrlPolicyExceptionManager::CheckForMatch(const KxPolicyExceptionList& list, const KxUrl& referrerUrl,
                                                       const KxPolicyException** pp) const {
  if (!list.Find(referrerUrl, *pp, &m_lookupLogger)) return false;
  CountHit((*pp)->GetId());
  return true;
}

// The first match ends the search; precedence is not compared between scopes. Order: locked
// globals, the client lookups, the role, unlocked globals. A referrer listed both for the role and
// in the unlocked globals therefore yields the role's exception. Null means that no scope matched.
const KxPolicyException* KxReferNoUrlPolicyExceptionManager::Find(const KxUser& user,
                                                                  const std::vector<KxWString>& groups,
                                                                  const KxInetAddress& addr, KX_ROLE_ID role_id,
                                                                  const KxUrl& referrerUrl) const {
  const KxPolicyException* e = nullptr;
  // Locked globals come first so that no client or role exception can take their place.
  if (CheckForMatch(m_globalLocked, referrerUrl, &e)) {
    if (MatchTraced()) LogMatch(e, " assigned to locked globals");
    return e;
  }
  for (LookupFunc_t f : m_lookup_order) {
    if ((this->*f)(user, groups, addr, role_id, referrerUrl, &e)) return e;
  }
  auto role = m_roleExceptions.find(role_id);
  if (role != m_roleExceptions.end() && CheckForMatch(role->second, referrerUrl, &e)) {
    // The trace check comes before the text is put together, sparing ordinary lookups the string
    // building.
    if (MatchTraced()) LogMatch(e, " assigned to role " + std::to_string(role_id));
    return e;
  }
  if (CheckForMatch(m_globalUnlocked, referrerUrl, &e)) {
    if (MatchTraced()) LogMatch(e, " assigned to unlocked globals");
    return e;
  }
  return nullptr;
}

// An empty path means there is no identified user, so the search moves on to the next scope.
bool KxReferNoUrlPolicyExceptionManager::LookupUser(const KxUser& user, const std::vector<KxWString>&,
                                                    const KxInetAddress&, KX_ROLE_ID, const KxUrl& referrerUrl,
                                                    const KxPolicyException** pp) const {
  if (user.getPath().empty()) return false;
  auto it = m_userExceptions.find(user);
  if (it == m_userExceptions.end() || !CheckForMatch(it->second, referrerUrl, pp)) return false;
  if (MatchTraced()) LogMatch(*pp, " assigned to user " + makeString(user.getPath()));
  return true;
}

// Uses the lists found for the user's groups. None means no match and a single one is searched
// directly. With two or more, a merged list is searched instead, so that conflicts between groups
// are settled by the list's own rules and not by group order.
bool KxReferNoUrlPolicyExceptionManager::LookupGroup(const KxUser& user, const std::vector<KxWString>& groups,
                                                     const KxInetAddress&, KX_ROLE_ID, const KxUrl& referrerUrl,
                                                     const KxPolicyException** pp) const {
  if (user.getPath().empty() || m_groupExceptions.empty()) return false;
  std::vector<const KxPolicyExceptionList*> lists;
  std::vector<std::uint32_t> ids;
  const std::wstring key = GroupKey(groups, lists, ids);
  if (lists.empty()) return false;
  if (lists.size() == 1) {
    if (!CheckForMatch(*lists.front(), referrerUrl, pp)) return false;
    if (MatchTraced()) LogMatch(*pp, " assigned to group " + makeString(key));
    return true;
  }
  // Stays locked through the search as well, not just the call to CombinedList(), since the list
  // it returns comes from the shared cache.
  kstr::Lock<KxCriticalSection> cache(m_combinedGroupCacheLock);
  if (!CheckForMatch(*CombinedList(key, ids), referrerUrl, pp)) return false;
  if (MatchTraced()) LogMatch(*pp, " assigned to combination of groups " + makeString(key));
  return true;
}

bool KxReferNoUrlPolicyExceptionManager::LookupDomain(const KxUser& user, const std::vector<KxWString>&,
                                                      const KxInetAddress&, KX_ROLE_ID, const KxUrl& referrerUrl,
                                                      const KxPolicyException** pp) const {
  if (user.getPath().empty() || m_domainExceptions.empty() || user.getDomains().empty()) return false;
  for (const KxWString& domain : user.getDomains()) {
    KxIString text(KxWString(user.getDSType() + L"://" + domain));
    KxWString key;
    text.ToLower().GetString(key);
    auto it = m_domainExceptions.find(key);
    // A domain whose list does not match the referrer does not end the search; the user's next
    // domain is tried.
    if (it != m_domainExceptions.end() && CheckForMatch(it->second, referrerUrl, pp)) {
      if (MatchTraced()) LogMatch(*pp, " assigned to domain " + makeString(key));
      return true;
    }
  }
  return false;
}

// Finds exceptions given for exactly this address; ranges are left to LookupNetwork().
bool KxReferNoUrlPolicyExceptionManager::LookupAddress(const KxUser&, const std::vector<KxWString>&,
                                                       const KxInetAddress& addr, KX_ROLE_ID, const KxUrl& referrerUrl,
                                                       const KxPolicyException** pp) const {
  auto it = m_ipExceptions.find(addr);
  if (it == m_ipExceptions.end() || !CheckForMatch(it->second, referrerUrl, pp)) return false;
  if (MatchTraced()) LogMatch(*pp, " assigned to IP " + addr.ToString());
  return true;
}

bool KxReferNoUrlPolicyExceptionManager::LookupNetwork(const KxUser&, const std::vector<KxWString>&,
                                                       const KxInetAddress& addr, KX_ROLE_ID, const KxUrl& referrerUrl,
                                                       const KxPolicyException** pp) const {
  for (const auto& [range, list] : m_networkExceptions) {
    // Both ends belong to the range: 10 to 20 includes 10 and 20. Ranges may overlap, so the scan
    // goes on when a range holds the address but its list does not match the referrer.
    if (!(range.first <= addr && range.second >= addr)) continue;
    if (CheckForMatch(list, referrerUrl, pp)) {
      if (MatchTraced()) LogMatch(*pp, " assigned to network " + range.first.ToString() + " - " + range.second.ToString());
      return true;
    }
  }
  return false;
}

// Called through the entry made in the constructor, so it has to cope with an object on which
// init() has not run yet.
void KxReferNoUrlPolicyExceptionManager::HandleInspection(kstr::diag::KxInspector& inspector) {
  ReportHeader(inspector);
  ReportRecords(inspector, true);
}
