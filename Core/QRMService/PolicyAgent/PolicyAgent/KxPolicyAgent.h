#ifndef KXPOLICYAGENT_H
#define KXPOLICYAGENT_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
#include "KxAgent.h"
#include "KxBasicTypes.h"
#include "KxCounter.h"
#include "KxCriticalSection.h"
#include "KxDALTConnection.h"
#include "KxDisposition.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPolicyCache.h"
#include "KxPolicySetData.h"
#include "KxProtocolResult.h"
#include "KxRegEx.h"
#include "KxSafeSearch.h"
#include "KxSelectiveAuth.h"
#include "KxSingleton.h"
#include "KxSmartProxy.h"
#include "KxSnapshot.h"
#include "KxDate.h"
#include "KxTime.h"
#include "KxTimeAndDate.h"
#include "KxTimePeriod.h"
#include "KxTimer.h"
#include "KxTransIdServiceBase.h"
#include "KxUTF8String.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "KxValueClassData.h"
#include "KxWString.h"
#include "KxYesListCache.h"
#include "cKXCategory.h"

class CloudAppCache;
class CloudAppCacheEntry;
class KxBlockServerConfig;
class KxPasswordOverriders;
class KxPolicyBlockInfo;
class KxPolicyExceptionManager;
class KxProtocolLookup;
class KxReferNoUrlPolicyExceptionManager;
class KxTunneledMap;
class KxUserAccountOverriders;

// The filtering service's policy agent: owns the policy machinery (policy
// set, HTTP, protocol and cloud-application caches, exception managers,
// overriders, safe search, selective authentication, tunnelled protocols,
// value classes, permitted hosts) and makes the per-request decision.
//
// Life: the constructor builds the agent's own parts; init builds the policy
// parts (each through a protected factory a test agent may override);
// shutdown releases them; deleting the published agent clears itself().
// Lookups run between init and shutdown, on many threads at once, with no
// lock of the agent's own (the permitted hosts are a snapshot replaced
// whole, read without a lock); failures of the
// stages (category agent, policy model, services) leave lookup unchanged.
class KxPolicyAgent : public KxAgent, public kstr::diag::KxInspectable {
 public:
  typedef std::unordered_set<KxInetAddress, hash_KxInetAddress, eq_KxInetAddress> IpSet_t;
  typedef IpSet_t Hash_Set_KxInet_t;
  typedef std::unordered_set<std::string> DomainSet_t;
  typedef std::vector<unsigned short> TftList_t;
  typedef std::vector<KxWString> GroupVec;
  typedef std::map<cKXCategory, KxRegExRef> KeywordMatches_t;
  typedef std::uint32_t KxUInt32;

  KX_SINGLETON_SLOT(KxPolicyAgent)

  KxPolicyAgent();
  // Takes ownership of the five parts instead of creating them; a null part
  // is left out (its features then answer "not enabled").
  KxPolicyAgent(KxTunneledMap* tunneledMap, KxPasswordOverriders* passwordOverriders,
                KxUserAccountOverriders* accountOverriders, KxSafeSearchUpdater* safeSearchUpdater,
                KxValueClassData* valueClassData);
  ~KxPolicyAgent() override;
  KxPolicyAgent(const KxPolicyAgent&) = delete;
  KxPolicyAgent& operator=(const KxPolicyAgent&) = delete;

  // The published agent, or null.
  static KxPolicyAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  enum Method { GET = 0, POST = 1, CONNECT = 2 };
  enum LookupResult { LOOKUP_OK = 0, REDO_WITH_NEW_USER = 1 };

  // References to one request's values, shared by the stages.
  struct HttpLookupCommonData {
    HttpLookupCommonData(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                         KxDisposition& disp)
        : m_url(url), m_user(user), m_sourceAddress(sourceAddress), m_method(method), m_disp(disp) {}
    KxUrl& m_url;
    KxUser& m_user;
    const KxInetAddress& m_sourceAddress;
    Method m_method;
    KxDisposition& m_disp;
  };
  struct HttpLookupCategoryCommonFlags {
    HttpLookupCategoryCommonFlags(bool& isSafeSearch, bool& isRecommend, bool& isSecurityOverride,
                                  bool& foundSecurityCats, bool& foundSecurityOverride)
        : m_isSafeSearch(isSafeSearch),
          m_isRecommendRealTimeContentScan(isRecommend),
          m_isSecurityOverride(isSecurityOverride),
          m_foundSecurityCats(foundSecurityCats),
          m_foundSecurityOverride(foundSecurityOverride) {}
    bool& m_isSafeSearch;
    bool& m_isRecommendRealTimeContentScan;
    bool& m_isSecurityOverride;
    bool& m_foundSecurityCats;
    bool& m_foundSecurityOverride;
  };
  struct HttpLookupCloudAppCommonFlags {
    HttpLookupCloudAppCommonFlags(bool& oneMatched, bool& bothMatched, bool& policyMatched, bool& sanctionedOnly)
        : m_cloudAppLookupOneMatched(oneMatched),
          m_cloudAppLookupBothMatched(bothMatched),
          m_cloudAppPolicyMatched(policyMatched),
          m_cloudAppSanctionedAppMatchedOnly(sanctionedOnly) {}
    bool& m_cloudAppLookupOneMatched;
    bool& m_cloudAppLookupBothMatched;
    bool& m_cloudAppPolicyMatched;
    bool& m_cloudAppSanctionedAppMatchedOnly;
  };

  // The whole decision into `disp`. FTP, HTTPS and gopher with a configured
  // protocol id go to the protocol policy first. REDO_WITH_NEW_USER: the
  // state server changed who the user is; the caller asks again.
  virtual int lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                     KxDisposition& disp, bool& logProtocol, const std::vector<unsigned short>& dynamicallyGeneratedCategories,
                     const TftList_t& tftCodes, const std::string& refererException, KxDALTConnection* connection);
  // Short form: cloud-application id -2, no partner data.
  virtual int lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                     KxDisposition& disp, bool& logProtocol, KxDALTConnection* connection);
  int HttpLookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method, KxDisposition& disp,
                 const std::vector<unsigned short>& dynamicallyGeneratedCategories, const TftList_t& tftCodes,
                 const std::string& referrerUrl, KxDALTConnection* connection);
  // Asks the protocol lookup, a second time on REDO_WITH_NEW_USER.
  virtual void ProtocolLookup(short protocolID, int port, const KxInetAddress& srcAddr, const KxInetAddress& destAddr,
                              KxUser& user, KxDALTConnection* connection, KxProtocolResult& lookupResult);

  bool checkSpecialCases(const KxUrl& url);
  bool HandleSpecialCases(const KxUrl& url, KxDisposition& disp);
  // Replaces both permitted sets with the distinct entries given, together.
  void setPermittedHosts(const std::vector<KxInetAddress>& ips, const std::vector<std::string>& domains);
  void GetPermittedHosts(IpSet_t& ips, DomainSet_t& domains) const;
  unsigned GetPermittedHostsCount() const;
  // The URL's resolved destination address as text, empty for the any-address.
  static void GetDestIpFromUrl(const KxUrl& url, std::string& ip);

  // User identification: true when the request must authenticate manually
  // (the disposition then blocks with 1041).
  bool CheckAndUpdateUser(HttpLookupCommonData& commonData, bool isHttps);

  // Categories and keywords.
  void HandleCategoriesAndKeywords(KxUrl& url, std::vector<cKXCategory>& categories, KxUrl& embeddedUrl,
                                   HttpLookupCategoryCommonFlags& flags, KeywordMatches_t& keywords,
                                   std::vector<cKXCategory>& originalCategories, KxDisposition& disp,
                                   const TftList_t& tftCodes,
                                   const std::vector<unsigned short>& dynamicallyGeneratedCategories, KX_ROLE_ID roleId,
                                   KxDALTConnection* connection);
  void getCategories(KxUrl& url, std::vector<cKXCategory>& categories, KX_ROLE_ID roleId);
  void AddDynamicallyGeneratedCategoriesIntoCatList(const std::vector<unsigned short>& ids,
                                                    std::vector<cKXCategory>& categories);
  void FilterCategories(std::vector<cKXCategory>& categories, bool isSecurityOverride, bool& foundSecurityCats,
                        bool& foundSecurityOverride);
  void LogCategoriesForUrl(const KxUrl& url, const std::vector<cKXCategory>& categories);

  // Policy and cloud-application decisions.
  void HandlePolicyLookup(const KxPolicyCacheEntry& categoryCacheEntry, const CloudAppCacheEntry& cloudAppCacheEntry,
                          HttpLookupCommonData& commonData, KX_ROLE_ID roleId, const KxUrl& embeddedUrl,
                          const KxUrl& referrer, const std::vector<cKXCategory>& categories,
                          HttpLookupCategoryCommonFlags& categoryFlags, HttpLookupCloudAppCommonFlags& cloudAppFlags,
                          KxDisposition& cloudAppDisp, KxDisposition& embeddedDisp, KxDALTConnection* connection);
  bool areCategoriesBlocked(const KxUser& user, const KxInetAddress& address, std::vector<cKXCategory>& categories);
  virtual bool SanctionedAppsEnabled();
  bool ShouldDoCasbLookup(const KxUrl& url, const CloudAppCacheEntry& cloudAppCacheEntry);
  void HandleCasbAppLookup(const KxUrl& url, const KxUrl& embeddedUrl, const CloudAppCacheEntry& cloudAppCacheEntry,
                           KxDisposition& disp, KxDisposition& embeddedDisp, HttpLookupCloudAppCommonFlags& flags);
  void CheckEmbeddedUrlCloudPolicyLookupFlag(KxDisposition& disp, const KxDisposition& embeddedDisp, bool& oneMatched,
                                             bool& bothMatched);
  KxPolicyDefs::KxBlockingMode GetCloudPolicyDispWhenBothMatched(KxDisposition& disp,
                                                                 const KxPolicyDefs::KxBlockingMode& mode,
                                                                 const KxDisposition& embeddedDisp,
                                                                 const KxPolicyDefs::KxBlockingMode& embeddedMode);
  void SetSanctionedAppMatchOnlyFlag(const KxDisposition& disp, bool& flag);
  void SetSanctionedAppDisp(KxDisposition& cloudAppDisp, const KxDisposition& disp, bool exceptionMatched,
                            const HttpLookupCloudAppCommonFlags& flags);

  // Post-decision handling.
  void HandleBlockPosts(Method method, bool cloudAppPolicyMatched, const std::vector<cKXCategory>& categories,
                        KxDisposition& disp, KxDALTConnection* connection);
  bool HandleLoggingDispositions(bool cloudAppPolicyMatched, bool isSecurityOverride, bool foundSecurityCats,
                                 const KxInetAddress& sourceAddress, const time_t& now, KxPolicyCacheEntry& entry,
                                 KxUser& user, KxDisposition& disp, KxDALTConnection* connection);
  void HandleStateServerExistingQuotaSession(const KxUser& user, const KxInetAddress& sourceAddress,
                                             bool cloudAppPolicyMatched, KxDisposition& disp);
  void HandleStateServerExistingContinueSession(const KxUser& user, const KxInetAddress& sourceAddress,
                                                bool cloudAppPolicyMatched, KxDisposition& disp);
  void checkSpecialPostConditions(KxDisposition& disp, const KxUrl& url);
  void UpdateKeywordForDisp(bool cloudAppPolicyMatched, const KeywordMatches_t& keywords, KxDisposition& disp);
  // The host whose keyword blocks are lifted: a reserved name no request carries.
  static const std::string& KeywordExemptHost();

  // Sessions (local policy cache entry and, when on, the state server).
  virtual void userContinued(const KxUser& user, const KxInetAddress& address);
  bool userInQuotaSession(const KxUser& user, const KxInetAddress& address);
  void userUsedQuota(const KxUser& user, const KxInetAddress& address, long end);
  long GetUsersLastQuotaSessionTimeout(const KxUser& user, const KxInetAddress& address) const;
  bool checkUserInPasswordOverride(const KxUser& user, const KxInetAddress& address, KxDALTConnection* connection);
  virtual bool tryPasswordOverride(const KxUser& user, const KxInetAddress& address, const KxUTF8String& password);
  // Starts (or with 0 seconds ends) the account override of `address`;
  // returns the override's cancel key (64 CSPRNG bits, never 0), or 0 when
  // the override was ended.
  virtual std::uint64_t setUserAccountOverride(const KxUser& user, const KxInetAddress& address,
                                               KxUInt32 duration);
  virtual KxUInt32 getUserAccountOverrideTimeout(const KxUser& user, const KxInetAddress& address);
  void getPolicyBlockInfo(const KxUser& user, const KxInetAddress& address, KxPolicyBlockInfo& info);

  // Block redirect and block-page response.
  void HandleBlockPageResponse(HttpLookupCommonData& commonData, const KxDisposition& cloudAppDisp,
                               const KxUrl& embeddedUrl, const std::vector<cKXCategory>& categories,
                               const std::vector<cKXCategory>& originalCategories, const time_t& now,
                               bool cloudAppPolicyMatched, HttpLookupCategoryCommonFlags& categoryFlags,
                               KxDALTConnection* connection);
  void createBlockRedirect(KxDisposition& disp, const KxUrl& url, const KxUrl& embeddedUrl, const KxUser& user,
                           Method method, const KxInetAddress& sourceAddress, const std::vector<cKXCategory>& categories,
                           const std::vector<cKXCategory>& originalCategories);
  // As above, the block entry aged from `now`, a reading just taken.
  void createBlockRedirect(KxDisposition& disp, const KxUrl& url, const KxUrl& embeddedUrl, const KxUser& user,
                           Method method, const KxInetAddress& sourceAddress, const std::vector<cKXCategory>& categories,
                           const std::vector<cKXCategory>& originalCategories, std::time_t now);
  void HandleSafeSearch(KxDisposition& disp, const KxUrl& rewritten);
  virtual KxTimePeriod getNextOkTime(const KxUser& user, const KxInetAddress& address,
                                     const std::vector<cKXCategory>& categories, const KxUrl& url,
                                     KxDisposition& disp, int dayOfWeek, const KxTime& time);
  // The time of week of the first quarter hour after the one of (dayOfWeek,
  // time), within the week to come, in which the request is not blocked at
  // all (no continue prompt either); Seconds() 0xFFFFFFFF when there is none.
  // The continue page offers it as the time to visit without a prompt.
  virtual KxTimePeriod getNextPromptFreeTime(const KxUser& user, const KxInetAddress& address,
                                             const std::vector<cKXCategory>& categories, const KxUrl& url,
                                             KxDisposition& disp, int dayOfWeek, const KxTime& time);

  // Loader entries and read access.
  void SetSafeSearchConfig(const KxSafeSearch::IpMap_t& ipMap, const KxSafeSearch::DomainMap_t& domainMap,
                           const KxSafeSearch::KeyMap_t& keyMap) {
    m_safeSearch.SetConfig(ipMap, domainMap, keyMap);
  }
  const KxSafeSearch& GetSafeSearch() const { return m_safeSearch; }
  KxSafeSearch& GetSafeSearch() { return m_safeSearch; }
  const KxTunneledMap* GetTunneledMap() const { return m_pTunneledMap.get(); }
  const KxSelectiveAuth& GetSelectiveAuth() const { return m_selectiveAuth; }
  KxSelectiveAuth& GetSelectiveAuthForTests() { return m_selectiveAuth; }
  // The risk classes, made with the agent.
  KxValueClassData& GetValueClassData() { return *m_pValueClassData; }
  // The yes-list mode follower, or null when the policy service was unreachable.
  KxYesListCache* GetYesListCache() { return m_yesListCache.get(); }
  KxPasswordOverriders* GetPasswordOverriders() const { return m_pPasswordOverriders.get(); }
  KxUserAccountOverriders* GetUserAccountOverriders() const { return m_pUserAccountOverriders.get(); }
  KxTimer& GetTimer() { return m_timer; }
  // Period of the agent's cache cleanup timers, seconds.
  static constexpr int s_policyCacheTimeCycle = 30;
  bool isPolicyGlobal();
  // The lower-cased paths of the user's groups, from the policy cache when
  // the agent has one; without one, those set with SetCachedUserGroups.
  // False when the directory could not be asked (see KxPolicyCache).
  bool GetCachedUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) const;
  void SetCachedUserGroups(const KxWString& userPath, const std::vector<KxWString>& groups);

  // The live policy set; throws KxException when there is none.
  const KxPolicySetData& getData() const;
  // The set's NoPolicies (false without a set).
  bool NoPolicies() const { return m_data && m_data->NoPolicies(); }
  KxPolicyCache* GetPolicyCache() const { return m_cache.get(); }
  CloudAppCache* GetCloudAppCache() const { return m_cloudAppCache.get(); }
  KxProtocolLookup* GetProtocolLookup() const { return m_protocolLookup.get(); }
  KxPolicyExceptionManager* GetPolicyExceptionManager() const { return m_policyExceptionManager.get(); }
  const std::string& GetDownloadServerIP() const { return m_downloadServerIP; }
  const std::string& GetRegkeyInfoServerIP() const { return m_regkeyInfoServerIP; }
  const KxCounter& GetLookupRateCounter() const { return m_lookupRateCounter; }
  const KxCounter& GetAllowedRateCounter() const { return m_allowedRateCounter; }
  const KxCounter& GetBlockedRateCounter() const { return m_blockedRateCounter; }
  const KxCounter& GetUncategorizedRawCounter() const { return m_uncategorizedRawCounter; }

  // Tests: parts installed directly (null removes).
  void SetPolicyCacheForTests(std::unique_ptr<KxPolicyCache> cache);
  void SetDataForTests(std::unique_ptr<KxPolicySetData> data);
  // Tests: statistics preset.
  void SetLookupStatsForTests(std::uint32_t total, std::uint32_t uncategorized, std::uint32_t recommended,
                              std::uint32_t successful);

 protected:
  // The parts init creates, one factory each; the defaults create them as
  // the service runs them. The references outlive what is made.
  virtual std::unique_ptr<KxPolicySetData> MakePolicySetData();
  virtual std::unique_ptr<KxPolicyCache> MakePolicyCache(KxPolicySetData& data, KxTimer& timer);
  virtual std::unique_ptr<CloudAppCache> MakeCloudAppCache(KxPolicySetData& data, KxTimer& timer);
  virtual std::unique_ptr<KxBlockServerConfig> MakeBlockServerConfig();
  virtual std::unique_ptr<KxProtocolLookup> MakeProtocolLookup(KxPolicySetData& data, KxTimer& timer);
  virtual std::unique_ptr<KxPolicyExceptionManager> MakePolicyExceptionManager();
  virtual std::unique_ptr<KxReferNoUrlPolicyExceptionManager> MakeReferNoUrlPolicyExceptionManager();

 private:
  void ResolveServer(const std::string& name, std::string& ip);
  static void Mark(KxDALTConnection* connection, void (KxDALTConnection::*stage)()) {
    if (connection) (connection->*stage)();
  }
  // Mark, and the current second from the stage's own clock reading.
  static std::time_t MarkAndTime(KxDALTConnection* connection, void (KxDALTConnection::*stage)());
  bool UserInReauthCounted(KxUser& user, const KxInetAddress& address);
  // The slot walk of getNextOkTime (`promptFree` false) and
  // getNextPromptFreeTime (true): slots first to first + count - 1.
  KxTimePeriod NextSlot(const KxUser& user, const KxInetAddress& address, const std::vector<cKXCategory>& categories,
                        const KxUrl& url, KxDisposition& disp, int first, int count, bool promptFree);

  KxSmartProxy<KxTransIdServiceBase> m_transIdService;
  std::unique_ptr<KxPolicySetData> m_data;
  std::unique_ptr<KxPolicyCache> m_cache;  // after m_data: it refers to it
  std::unique_ptr<CloudAppCache> m_cloudAppCache;
  std::unique_ptr<KxBlockServerConfig> m_blockServerConfig;
  std::unique_ptr<KxProtocolLookup> m_protocolLookup;
  std::unique_ptr<KxPolicyExceptionManager> m_policyExceptionManager;
  std::unique_ptr<KxReferNoUrlPolicyExceptionManager> m_pReferNoUrlPolicyExceptionManager;
  std::string m_blockPageServerName;
  std::string m_UserDefinedBlockPage;
  unsigned short m_blockPageServerPort = 0;
  std::string m_downloadServerName;
  std::string m_downloadServerIP;
  std::string m_regkeyInfoServerName;
  std::string m_regkeyInfoServerIP;
  KxCounter m_lookupRateCounter;
  KxCounter m_allowedRateCounter;
  KxCounter m_blockedRateCounter;
  KxCounter m_uncategorizedRawCounter;
  std::atomic<std::uint32_t> m_uncategorizedLookups{0};
  std::atomic<std::uint32_t> m_totalLookups{0};
  std::atomic<std::uint64_t> m_checkReauthFromStateServer{0};
  std::atomic<std::uint64_t> m_reauthFromStateServer{0};
  std::atomic<std::uint64_t> m_checkQuotaFromStateServer{0};
  std::atomic<std::uint64_t> m_quotaFromStateServer{0};
  std::atomic<std::uint64_t> m_checkContinueFromStateServer{0};
  std::atomic<std::uint64_t> m_continueFromStateServer{0};
  std::atomic<std::uint32_t> m_recommendedRealTimeLookups{0};
  std::atomic<std::uint32_t> m_successfulRealTimeLookups{0};
  std::atomic<std::uint32_t> m_tftBlocks{0};
  KxTimeAndDate m_myStartTime;
  std::unique_ptr<KxTunneledMap> m_pTunneledMap;
  std::unique_ptr<KxPasswordOverriders> m_pPasswordOverriders;
  std::unique_ptr<KxUserAccountOverriders> m_pUserAccountOverriders;
  KxSafeSearch m_safeSearch;
  std::unique_ptr<KxSafeSearchUpdater> m_pSafeSearchUpdater;
  KxTimer m_timer;
  std::unique_ptr<KxYesListCache> m_yesListCache;
  struct PermittedHosts {
    IpSet_t ips;
    DomainSet_t domains;
  };
  KxSnapshot<PermittedHosts> m_permitted{std::make_shared<const PermittedHosts>()};
  std::atomic<unsigned> m_permittedCount{0};  // calls of setPermittedHosts
  KxSelectiveAuth m_selectiveAuth;
  std::unique_ptr<KxValueClassData> m_pValueClassData;
  kstr::diag::KxLogger m_logger;
  // Without a policy cache (before init): groups and quota ends kept here.
  mutable KxCriticalSection m_groupsLock;
  std::map<KxWString, std::vector<KxWString>> m_userGroups;
  mutable KxCriticalSection m_quotaSessionsLock;
  std::map<std::pair<KxWString, std::string>, long> m_quotaSessions;
};

#endif
