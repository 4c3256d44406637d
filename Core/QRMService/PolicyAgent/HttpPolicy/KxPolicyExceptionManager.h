#ifndef KXPOLICYEXCEPTIONMANAGER_H
#define KXPOLICYEXCEPTIONMANAGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "IClient.h"
#include "KxCriticalSection.h"
#include "KxDirectoryPath.h"
#include "KxDisposition.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxPolicyExceptionList.h"
#include "KxStripedRWMutex.h"
#include "KxTimer.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "IView.h"
#include "KxWString.h"
#include "SysTime.h"

typedef std::uint32_t KX_ROLE_ID;

// The loaded policy exceptions, indexed by whom they are assigned to (locked
// globals, user, group, domain, address, address range, role, unlocked
// globals), and the lookup that says whether one decides a request.
//
// Threads: Lookup runs on request threads under the read side of m_mutex;
// Load runs on the init thread, the broker notification thread and the
// timer thread, one at a time (m_loadMutex), builds aside under the broker
// view lock and swaps under the write lock. Lock order: m_loadMutex, view
// lock, m_mutex (level KxLockLevel::kPolicyExceptions),
// m_combinedGroupCacheLock, m_exceptionHitsLock. A lookup asks for the
// user's groups (a directory call) before it takes m_mutex.
class KxPolicyExceptionManager : public kstr::diag::KxInspectable {
 public:
  typedef KxPolicyExceptionList List_t;
  typedef std::unordered_map<std::uint32_t, const KxPolicyException*> ExceptionsMap_t;
  typedef std::unordered_map<KX_ROLE_ID, KxPolicyExceptionList> RoleExceptionsMap_t;
  typedef std::unordered_map<KxDirectoryPath, KxPolicyExceptionList, KxDirectoryPath::KxDirectoryPathHasher>
      DirectoryExceptionsMap_t;
  typedef std::unordered_map<KxWString, KxPolicyExceptionList, KxWStringHasher> GroupExceptionsMap_t;
  typedef GroupExceptionsMap_t DomainExceptionsMap_t;
  typedef std::unordered_map<KxInetAddress, KxPolicyExceptionList, hash_KxInetAddress, eq_KxInetAddress>
      IpExceptionsMap_t;
  typedef std::pair<KxInetAddress, KxInetAddress> Range_t;
  typedef std::map<Range_t, KxPolicyExceptionList> NetworkExceptionsMap_t;
  typedef std::unordered_map<KxWString, std::vector<std::uint32_t>, KxWStringHasher> GroupExceptionIdsMap_t;
  typedef std::unordered_map<std::wstring, KxPolicyExceptionList> CombinedGroupCache_t;

  // Registers for inspection and reads the setting; loads nothing.
  KxPolicyExceptionManager();
  ~KxPolicyExceptionManager() override;
  KxPolicyExceptionManager(const KxPolicyExceptionManager&) = delete;
  KxPolicyExceptionManager& operator=(const KxPolicyExceptionManager&) = delete;

  // First load, broker registration, lookup order. Called once.
  virtual void init();
  // True when an exception decided the request; `disp` then holds the
  // policy detail, the block flag and 1060, 1061 or 1065. A permitting
  // exception with security override, when `foundSecurityCats`, sets
  // `isSecurityOverride` and returns false.
  virtual bool Lookup(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID role_id, const KxUrl& url,
              const KxUrl& embeddedUrl, const KxUrl& referrerUrl, bool foundSecurityCats, bool& isSecurityOverride,
              KxDisposition& disp) const;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests: the expiry timer (hand it to kxtest::ManualTimer).
  KxTimer& TimerForTests() { return m_timer; }
  // How long the last load held the write lock (for benchmarks).
  std::chrono::nanoseconds LastSwapHold() const { return std::chrono::nanoseconds(m_lastSwapHold.load()); }

 protected:
  typedef bool (KxPolicyExceptionManager::*LookupFunc_t)(const KxUser&, const std::vector<KxWString>&,
                                                         const KxInetAddress&, KX_ROLE_ID, const KxUrl&, const KxUrl&,
                                                         const KxPolicyException**, bool&) const;

  // The subclass's base part: these logger names, no timer callback, no
  // inspection registration, no setting read.
  KxPolicyExceptionManager(const char* lookupLoggerString, const char* loadLoggerString);

  // Rebuilds store and indexes from the broker; a failure keeps them.
  virtual void Load();
  // The expiry callback; returns at once while a load runs.
  virtual void Load(KxCallback* pCallback);
  virtual void LoadSettings();
  // Adds the record's URLs and patterns to `list`; during a load build
  // (`trackExpiry`) also lowers the next expiry.
  virtual void AddException(const KxPolicyException* pKxPolicyException, KxPolicyExceptionList& list,
                            bool moreRestrictive, bool trackExpiry = true) const;

  // Places the client's active exceptions under `data` in `list`; one in
  // neither `exceptionsMap` nor `otherManagers` is logged as not found.
  template <class Index, class Key>
  void AddExceptionData(const kstr::PolicyBroker::MXE::IClientConstPtr& pClient, Index& list, const Key& data,
                        const KxWString& clientName, const ExceptionsMap_t& exceptionsMap,
                        const std::set<std::uint32_t>& otherManagers, std::vector<std::uint32_t>* exceptionIds);

  // Lookup with the read lock held and the user's groups fetched.
  bool LookupLocked(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                    KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& embeddedUrl, const KxUrl& referrerUrl,
                    bool foundSecurityCats, bool& isSecurityOverride, KxDisposition& disp) const;
  const KxPolicyException* Find(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                                KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& referrerUrl,
                                bool& matchedRefer) const;
  bool CheckForMatch(const KxPolicyExceptionList& list, const KxUrl& url, const KxUrl& referrerUrl,
                     const KxPolicyException** ppKxPolicyException, bool& matchedRefer) const;
  bool CheckForReferrerUrlMatch(const KxUrl& referrerUrl, const KxPolicyException* pPolicyException) const;
  bool LookupUser(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                  KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& referrerUrl,
                  const KxPolicyException** ppKxPolicyException, bool& matchedRefer) const;
  bool LookupGroup(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                   KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& referrerUrl,
                   const KxPolicyException** ppKxPolicyException, bool& matchedRefer) const;
  bool LookupDomain(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                    KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& referrerUrl,
                    const KxPolicyException** ppKxPolicyException, bool& matchedRefer) const;
  bool LookupAddress(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                     KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& referrerUrl,
                     const KxPolicyException** ppKxPolicyException, bool& matchedRefer) const;
  bool LookupNetwork(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                     KX_ROLE_ID role_id, const KxUrl& url, const KxUrl& referrerUrl,
                     const KxPolicyException** ppKxPolicyException, bool& matchedRefer) const;

  // Shared by both managers' loads and lookups.
  struct Working {
    ExceptionsMap_t exceptions;
    KxPolicyExceptionList globalLocked, globalUnlocked;
    RoleExceptionsMap_t roles;
    DirectoryExceptionsMap_t users;
    GroupExceptionsMap_t groups;
    DomainExceptionsMap_t domains;
    IpExceptionsMap_t ips;
    NetworkExceptionsMap_t networks;
    GroupExceptionIdsMap_t groupIds;
    // Exceptions of the broker that the other manager keeps (referrer
    // exceptions with or without URLs): skipped here without a "not found".
    std::set<std::uint32_t> otherManagers;
    ~Working();
  };
  // The network and directory passes, through AddExceptionData.
  void ClientPasses(const kstr::PolicyBroker::IViewPtr& view, Working& w);
  // The current view, or InvalidState when there is none.
  static kstr::PolicyBroker::IViewPtr RequireView();
  // Exchanges `w` with the live indexes under the write lock; deletes the
  // replaced records.
  void Swap(Working& w, bool* clearUnderLock = nullptr);
  // Withdraws the pending expiry request and arms one for m_nextExpiration
  // when a placed exception expires.
  void ArmTimer(KxCallback& callback, const char* line);
  void ResetNextExpiration() const { m_nextExpiration = kstr::SysTimeLimits::PortableMax(); }
  // The user's groups when group exceptions are loaded (the policy agent's
  // cache, which may ask the directory: call with no lock held); false
  // when none were fetched.
  bool FetchGroups(const KxUser& user, std::vector<KxWString>& groups) const;
  // Under the read lock: whether a load added group exceptions after
  // FetchGroups fetched none (the lookup runs again).
  bool GroupsMissing(const KxUser& user, bool fetched) const {
    return !fetched && !user.getPath().empty() && !m_groupExceptions.empty();
  }
  // The user's groups that have exceptions, as a key and their lists.
  std::wstring GroupKey(const std::vector<KxWString>& groups, std::vector<const KxPolicyExceptionList*>& lists,
                        std::vector<std::uint32_t>& ids) const;
  const KxPolicyExceptionList* CombinedList(const std::wstring& key, const std::vector<std::uint32_t>& ids) const;
  void CountHit(std::uint32_t id) const;
  std::string HitReport() const;
  // The report's lines before the records: settings, expiry, hit counts.
  void ReportHeader(kstr::diag::KxInspector& inspector);
  void ReportRecords(kstr::diag::KxInspector& inspector, bool referNoUrl);
  // The match trace; callers test MatchTraced() first, so the lookup builds
  // no text while debug tracing is off.
  bool MatchTraced() const { return m_lookupLogger.isEnabled(kstr::diag::LV_DEBUG); }
  void LogMatch(const KxPolicyException* e, const std::string& where) const;

  mutable KxStripedRWMutex m_mutex{KxLockLevel::kPolicyExceptions, "KxPolicyExceptionManager::m_mutex"};
  mutable kstr::SysTime m_nextExpiration;
  // m_nextExpiration as of the last swap, in nanoseconds, for inspection.
  std::atomic<std::uint64_t> m_publishedExpiration{kstr::SysTimeLimits::PortableMax().GetValue()};
  KxTimer m_timer;
  std::unique_ptr<KxMethodCallback<KxPolicyExceptionManager>> m_pTimerCallback;
  ExceptionsMap_t m_exceptions;
  KxPolicyExceptionList m_globalLocked;
  KxPolicyExceptionList m_globalUnlocked;
  RoleExceptionsMap_t m_roleExceptions;
  DirectoryExceptionsMap_t m_userExceptions;
  GroupExceptionsMap_t m_groupExceptions;
  // !m_groupExceptions.empty(), stored with it: whether a lookup fetches groups.
  std::atomic<bool> m_hasGroupExceptions{false};
  DomainExceptionsMap_t m_domainExceptions;
  IpExceptionsMap_t m_ipExceptions;
  NetworkExceptionsMap_t m_networkExceptions;
  GroupExceptionIdsMap_t m_groupExceptionIds;
  mutable CombinedGroupCache_t m_combinedGroupCache;
  mutable KxCriticalSection m_combinedGroupCacheLock;
  bool m_useMoreRestrictiveBlocking = false;
  std::vector<LookupFunc_t> m_lookup_order;
  kstr::diag::KxLogger m_lookupLogger;
  kstr::diag::KxLogger m_loadLogger;
  mutable std::unordered_map<std::uint32_t, std::uint32_t> m_exceptionHits;
  mutable KxCriticalSection m_exceptionHitsLock;
  // Serialises whole loads of this manager; the timer path re-enters it.
  std::recursive_mutex m_loadMutex;
  // An expiry fired while a load ran; that load then asks for another.
  std::atomic<bool> m_expiryMissed{false};
  std::atomic<std::int64_t> m_lastSwapHold{0};
  // Runs `load` under m_loadMutex, then asks for a reload at once when an
  // expiry fired meanwhile.
  void Serialised(KxCallback& callback, const std::function<void()>& load);
  // The timer path: false (after the log line) when a load is running.
  bool EnterFromTimer(KxCallback& callback, const char* line);
};

#endif
