#ifndef KXCATEGORYAGENT_H
#define KXCATEGORYAGENT_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "KxAgent.h"
#include "KxCategoryHits.h"
#include "KxCustomCategories.h"
#include "KxCustomUrlList.h"
#include "KxDALTConnection.h"
#include "KxDBFormat.h"
#include "KxDatabaseConfigurationBase.h"
#include "KxDbTransfer.h"
#include "KxDbTransferDownloadNotify.h"
#include "KxEmbeddedUrl.h"
#include "KxEmbeddedUrlCache.h"
#include "KxEvent.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMTU.h"
#include "KxPrintSelf.h"
#include "KxRWMutex.h"
#include "KxSimpleEncrypter.h"
#include "KxSingleton.h"
#include "KxSmartProxy.h"
#include "KxStripedRWMutex.h"
#include "KxTransferTimer.h"
#include "KxTypedCallback.h"
#include "KxUrl.h"
#include "cKXCatManager.h"
#include "cKXCategory.h"

class KxDatabase;
class KxDBSaver;
class KxDbLoaderThread;
class KxDbTransferConfigurationCache;

// The URL categorisation of the filtering service: the lookup chain (custom
// URLs, categorisation engine, real-time updates, private addresses, master
// database, embedded URLs, regular expressions), the category managers, the
// custom URL list, the multi-term rules and the hit counters.
//
// Threading: lookups run on many threads with no agent-wide lock. Each stage
// holds only what it reads: the master database under m_rwDBSemaphore, the
// real-time-update database under m_rwSupplementalDBSemaphore (read locks,
// one stage at a time); the managers, the custom URL list, the multi-term
// engine, the embedded-URL rules and the hit counters guard themselves. Lock
// order: a database lock, then a manager's lock. Deleting the published
// agent clears itself().
//
// Life: construction registers the diagnostics ("Category Agent",
// "FilteringService.Categories.CategoryAgent") and starts nothing; init
// loads the category objects and the real-time update and starts the
// database loader thread and the transfer timer; shutdown stops both
// threads (the databases stay loaded); the destructor frees the rest.
class KxCategoryAgent : public KxAgent, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(KxCategoryAgent)
  typedef std::vector<cKXCategory> Categories_t;

  KxCategoryAgent();
  ~KxCategoryAgent() override;
  KxCategoryAgent(const KxCategoryAgent&) = delete;
  KxCategoryAgent& operator=(const KxCategoryAgent&) = delete;

  // The published agent, or null.
  static KxCategoryAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  static unsigned short s_privateIpCatNumber;                     // 149
  static unsigned short s_networkErrorCatNumber;                  // 152
  static unsigned short s_uncategorizedCatNumber;                 // 153
  static unsigned short s_embeddedUrlNumber;                      // 162
  static unsigned short s_safeSearchCatNumber;                    // 165
  static unsigned short s_RecommendRealTimeContentScanCatNumber;  // 199
  static unsigned short s_miscellaneousCatNumber;                 // 146
  static unsigned short s_dynamicContentCatNumber;                // 151
  static unsigned short s_MessageBoardsAndClubsCatNumber;         // 112
  static unsigned short s_protocolCatNumber;                      // 1801
  // The live real-time-update file, "supplemental.db".
  static std::string s_rtuFilename;

  // Reads the custom URL list, the custom categories and the category
  // manager from the policy broker, in that order.
  void Load();
  // Re-read the category and value-class (or protocol) sections of the live
  // file into a fresh saver and write them with the recorded version. True
  // without a live database; false when a section fails or the write throws.
  // The file is read and the broker written with no lock that lookups take.
  bool ReloadCategories();
  bool ReloadProtocols();

  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  void PrintSelf(std::ostream& stream, KxPrintSelf::PrintSelfLevel level) override;
  // Names and numbers in ascending order, two to a line, each padded to 40.
  void printCategoryList(std::set<KX_CATEGORY_NUMBER> categories, std::ostream& stream);

  // Loads `filename` and puts it in service under the name `oldFilename`;
  // equal names reload the live file (a live database then stays). The
  // previous database serves lookups during the load; only the file move
  // and the swap hold the write lock. A failed move leaves the live file
  // whole. Callers are serialised by the transfer (one thread at a time).
  KxDbTransfer::eTransferResult loadDatabase(const std::string& filename, const std::string& oldFilename);
  KxDbTransferConfigurationCache& GetTransferCache() { return *m_transferCache; }
  // Version and date of the live database into `info` ("0" and 0-0-0
  // without one; a date piece that cannot be read stays 0); size untouched.
  void parseDatabaseInfo(KxDatabaseInfo_wt& info);
  // Raises the database-failure alert naming this server's address and
  // `filename`. Exceptions of the services pass on.
  void sendDBLoadFailedAlert(const std::string& filename);
  // A download notification: STANDARD starts a download, CANCEL cancels,
  // RTU starts a real-time-update download; anything else is ignored.
  void Execute(const KxDbTransferDownloadNotify_wt& notify);

  // Loads the real-time update `source` and puts it in service as `target`
  // (always s_rtuFilename); equal names load the live file in place. 0, or
  // 0x21460036 (no file), 0x4146002a (load failed), 0x41460037 (move
  // failed); the previous update serves on every failure.
  unsigned LoadRTUFile(const std::string& target, const std::string& source);
  // Version of the live real-time update, or 0 without one.
  unsigned long GetRTUVersion();

  // Transfer services. Each does nothing while no transfer timer exists.
  virtual void cancelTransfer();
  // True when "forceDownload.txt" is in the working directory; the file is
  // then deleted, so the answer is true once per file.
  virtual bool dbUpgradeNeeded();
  virtual void upgradeDatabase();
  void transfer(KxTransferTimer::eEventType event);

  // Posted once the first database load attempt has ended, whatever its
  // outcome. WaitForDBLoad() waits without limit; the timed form answers
  // whether it was posted within `milliseconds`.
  void InitialDBLoaded() { m_databaseLoaded.Post(); }
  void WaitForDBLoad() { m_databaseLoaded.Wait(); }
  bool WaitForDBLoad(long milliseconds) { return m_databaseLoaded.wait(milliseconds); }

  // True while a master database is loaded. Without one every lookup is
  // answered from the other sources only: the server status says so.
  bool HasMasterDatabase() const { return m_hasMasterDatabase.load(std::memory_order_acquire); }

  // Version ("0" without a database) and date ("0000-00-00" without one)
  // texts of the master database, within `length` bytes.
  void getVersion(char* buffer, unsigned short length);
  void getDate(char* buffer, unsigned short length);

  // `out` = `in` scrambled (obfuscation, not protection).
  void EncryptString(const std::string& in, std::string& out) const { m_encrypter.Encrypt(in, out); }

  // The full chain: appends the categories of the URL for the role (0: every
  // role's custom URLs) in decision order, fills the embedded URL and sets
  // the flags (only ever to true, but for the ones noted in the chain).
  // `connection` may be null. `urlIn` is not changed.
  virtual void lookup(KxUrl& urlIn, Categories_t& categories, KxUrl& embeddedUrlIn, bool& isSafeSearch,
                      bool& isRecommendRealTimeContentScan, bool& isSecurityOverride, KX_ROLE_ID roleId,
                      KxDALTConnection* connection);
  // The reduced chain: no custom URLs, no special addresses, no sort.
  void lookupCategoriesOnly(KxUrl& url, Categories_t& cats, KxDALTConnection* conn);
  // Categories of the URL's IPv4 address in the master database; numbers no
  // manager holds go to `unresolvedIds`. Throws KxNetworkException for an
  // IPv6 address.
  void getCategoriesForIp(const KxUrl& url, Categories_t& cats, std::vector<KX_CATEGORY_NUMBER>& unresolvedIds);
  void getCategoriesForIp(const KxUrl& url, Categories_t& cats);
  // The custom manager first for a custom number, else the main one; throws
  // KxException "the requested category number does not exist".
  virtual cKXCategory createCategory(KX_CATEGORY_NUMBER number, std::uint16_t reason);
  // Appends the main, then the custom categories (those of the custom range:
  // each number once).
  void getCategoryList(Categories_t& out);
  // Empties `out`, then the children from both managers (the custom one's
  // of the custom range).
  void getChildCategories(KX_CATEGORY_NUMBER parent, Categories_t& out) const;
  // Reverse-DNS name for a numeric host (ReverseDNS on): in place, or into
  // `out`. False leaves both untouched.
  bool ResolveNumericUrl(KxUrl& url, KxUrl& out, bool inPlace);
  // 149 private/anycast/multicast/link-local, 152 a host written as the
  // any-address, else 0 (a host name never resolved included).
  static KX_CATEGORY_NUMBER checkIpAddress(const KxUrl& url);
  // Greater reputation first, then greater hierarchy.
  static bool CategoryCompare(const cKXCategory& a, const cKXCategory& b);
  // Orders `cats` by CategoryCompare, stably, as std::stable_sort does but
  // without its temporary buffer (a lookup finds a handful).
  static void SortCategories(Categories_t& cats);

  // Stages.
  bool LookupCustomFilter(const KxUrl& url, KX_ROLE_ID roleId, Categories_t& cats);
  bool LookupCatEngine(const KxUrl& url, Categories_t& cats);
  bool LookupDatabase(const KxUrl& url, Categories_t& cats, bool& hasEmbeddedUrl, bool& isSafeSearch,
                      bool& isRecommendRealTimeContentScan);
  bool LookupRTU(const KxUrl& url, Categories_t& cats, bool& hasEmbeddedUrl, bool& isSafeSearch,
                 bool& isRecommendRealTimeContentScan);
  bool AddRTUCats(const KxCategoryListType& ids, Categories_t& cats, bool& hasEmbeddedUrl, bool& isSafeSearch,
                  bool& isRecommendRealTimeContentScan, std::uint16_t reason);
  bool LookupPrivateIP(const KxUrl& url, Categories_t& cats);
  void lookupEmbeddedUrl(KxUrl& url, Categories_t& cats, Categories_t& dbCats, KxUrl& embeddedUrl, bool& hit,
                         bool& hasEmbeddedUrl, bool& isSafeSearch, bool& isRecommendRealTimeContentScan,
                         bool& isSecurityOverride, KX_ROLE_ID roleId, KxDALTConnection* conn);
  bool LookupRegularExpression(const KxUrl& url, Categories_t& cats, bool& isRecommendRealTimeContentScan);
  // Multi-term categories (reason 10); true when a rule fired, even when no
  // manager holds its number.
  virtual bool LookupMTU(const KxUrl& url, Categories_t& cats);
  void getRegexCategories(std::set<KX_CATEGORY_NUMBER>& out, const KxDatabase* database);
  void getAllRegexCategories(std::set<KX_CATEGORY_NUMBER>& out);

  // Hands the rule sets to the engine, which exchanges them with the sets it
  // holds.
  void SetMTUData(KxMTU::mtuSets_t& sets) { m_mtu.Load(sets); }
  const KxMTU& GetMTU() const { return m_mtu; }
  KxMTU& GetMTU() { return m_mtu; }

  cKXCatManager& GetCatManager() { return *m_catManager; }
  KxCustomCategories& GetCustomCategories() { return *m_customCategories; }
  KxCustomUrlList& GetCustomUrlList() { return *m_customUrlFiltered; }
  KxEmbeddedUrlCache& GetEmbeddedUrlCache() { return *m_embeddedUrlCache; }
  KxCategoryHits& GetCategoryHits() { return *m_categoryHits; }

  KxEmbeddedUrl m_embeddedUrl;

 protected:
  // The factory load of a database file (a seam for tests).
  virtual std::uint32_t LoadDatabaseFile(const std::string& filename, KxDBSaver& saver, KxDatabase** out,
                                         KxDbTransferConfigurationCache* cache, int type);

 private:
  friend class KxCategoryAgentTestPeer;

  // Moves the entries of `custom` that lie in the custom range to `out`.
  void AppendCustomRange(Categories_t& custom, Categories_t& out) const;

  // Writes the load-failure outcome for `oldFilename`.
  KxDbTransfer::eTransferResult LoadFailed(const std::string& oldFilename, const std::string& errorText);
  // The category sets of both databases' regular expressions, from the ids
  // recorded at each swap. Diagnostics run under the diagnostics registries'
  // locks, which a swap takes (a database object registers and unregisters
  // itself) while it holds a database write lock, so they must not wait for
  // a database lock.
  void RegexCategorySets(std::set<KX_CATEGORY_NUMBER>& main, std::set<KX_CATEGORY_NUMBER>& rtu);
  // Records the regular-expression category ids of the database now live
  // (null: none); called under that database's write lock.
  void RecordRegexIds(bool supplemental, const KxDatabase* database);
  // Adds the numbers of `ids` that a manager holds (nothing with regular
  // expressions off).
  void AddRegexCategories(const KxCategoryListType& ids, std::set<KX_CATEGORY_NUMBER>& out);

  // Appends createCategory(number, reason); false after the stage's warning
  // for a number no manager holds.
  bool AddCategory(KX_CATEGORY_NUMBER number, std::uint16_t reason, Categories_t& cats, const char* stage);
  // A reload: `read` fills a saver from the live database's file, `save`
  // writes it with the recorded version; true without a live database.
  bool ReloadSections(const std::function<bool(KxDatabase&, KxDBSaver&)>& read,
                      const std::function<void(KxDBSaver&, std::uint32_t)>& save);

  KxWString m_thisUID;
  KxTypedMethodCallback<KxCategoryAgent, KxDbTransferDownloadNotify_wt> m_callback;
  std::unique_ptr<cKXCatManager> m_catManager;
  std::unique_ptr<KxCustomCategories> m_customCategories;
  std::unique_ptr<KxCustomUrlList> m_customUrlFiltered;
  std::unique_ptr<KxDatabase> m_pDatabase;
  // Held by whatever replaces or shuts m_pDatabase down, and by the reloads,
  // which use the live database without m_rwDBSemaphore. Lookups never take
  // it; taken before m_rwDBSemaphore.
  std::mutex m_databaseSwapLock;
  mutable KxStripedRWMutex m_rwDBSemaphore{KxLockLevel::kCategoryDatabase, "KxCategoryAgent::m_rwDBSemaphore"};
  std::atomic<bool> m_hasMasterDatabase{false};  // m_pDatabase is set; written under the write lock
  std::unique_ptr<KxDatabase> m_pSupplementalDDB;
  mutable KxStripedRWMutex m_rwSupplementalDBSemaphore{KxLockLevel::kSupplementalDatabase,
                                                       "KxCategoryAgent::m_rwSupplementalDBSemaphore"};
  std::unique_ptr<KxEmbeddedUrlCache> m_embeddedUrlCache;
  KxMTU m_mtu;
  std::unique_ptr<KxCategoryHits> m_categoryHits;
  kstr::diag::KxLogger m_logger;
  kstr::diag::KxLogger m_lookupLogger;
  kstr::diag::KxLogger m_loadLogger;
  std::unique_ptr<KxDbTransferConfigurationCache> m_transferCache;
  KxEvent m_databaseLoaded;
  KxSimpleEncrypter m_encrypter;
  KxSmartProxy<KxDatabaseConfigurationBase> m_databaseProxy;
  std::mutex m_regexIdsLock;
  KxCategoryListType m_mainRegexIds, m_rtuRegexIds;
  std::unique_ptr<KxDbLoaderThread> m_dbLoader;
  // Guards the pointer (not the timer): notifications reach it from the
  // messaging threads while shutdown takes it away. Null before init and
  // after shutdown.
  std::mutex m_timerLock;
  std::unique_ptr<KxTransferTimer> m_transferTimer;
};

#endif
