#ifndef KXQUOTADATA_H
#define KXQUOTADATA_H

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KxDirectoryPath.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxRWMutex.h"
#include "KxUser.h"
#include "KxWString.h"
#include "KxWStringHasher.h"

// The administrator's quota settings: minutes a day configured per user,
// group, domain and network range, the session interval and the default
// time. Every lookup hands back the configuration key, which moves on with
// every reload (never 0), so callers learn when to look again.
//
// Minutes are stored unsigned and handed out signed: 65535 reads as -1, "not
// configured". Threading: lookups take the read lock; a loader replaces a
// whole table under the write lock. The interval, the default time and both
// counters are atomics read without the lock. SetData takes no lock: only
// while nobody else uses the object.
class KxQuotaData : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  struct _networkRange {
    KxInetAddress beginIP;
    KxInetAddress endIP;
    short quotaTime = -1;
  };
  typedef std::unordered_map<KxUser, std::uint16_t, KxDirectoryPath::KxDirectoryPathHasher> userNameMap_t;
  typedef std::unordered_map<KxWString, std::uint16_t, KxWStringHasher> groupMap_t;
  typedef std::unordered_map<KxDirectoryPath, std::uint16_t, KxDirectoryPath::KxDirectoryPathHasher> domainMap_t;
  typedef std::vector<_networkRange> networkVector_t;

  // `logger` (not owned, may be null) receives the lookups' debug lines.
  explicit KxQuotaData(kstr::diag::KxLogger* logger);
  ~KxQuotaData() override;
  KxQuotaData(const KxQuotaData&) = delete;
  KxQuotaData& operator=(const KxQuotaData&) = delete;

  void PrintSelf(std::ostream& out, PrintSelfLevel level) override;
  virtual bool configDataHasChanged(std::uint32_t configKey) const;
  virtual short getConfigIntervalTime() const;
  // The default minutes; -1 when none (0 configured).
  virtual short getConfigDefaultTime() const;
  virtual short getConfigDefaultTime(std::uint32_t& version) const;
  virtual bool DefaultTimeHasChanged(std::uint32_t version) const;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Configured minutes or -1; `configKey` is always set to the current key.
  void getConfigQuotaTime(const KxUser& user, std::uint32_t& configKey, short& minutes);
  // `group` is the group's lower-case normalised path text.
  void getConfigQuotaTime(const KxWString& group, std::uint32_t& configKey, short& minutes);
  void getConfigQuotaTime(const KxDirectoryPath& domain, std::uint32_t& configKey, short& minutes);
  // The first network entry that holds the address (port included).
  void getConfigQuotaTime(const KxInetAddress& address, std::uint32_t& configKey, short& minutes);

  // Adds an entry unless its key is there; no lock, counters unchanged.
  void SetData(const KxUser& user, unsigned short minutes);
  void SetData(const KxWString& group, unsigned short minutes);
  void SetData(const KxDirectoryPath& domain, unsigned short minutes);
  void SetData(const _networkRange& range);

  std::ostream& PrintData(std::ostream& out);

  std::uint32_t getCurrentConfigKey() const { return m_currentConfigKey; }
  std::uint32_t getCurDefaultTimeVer() const { return m_curDefaultTimeVer; }
  // Add 1, skipping 0.
  void incrementCurrentConfigKey();
  void incrementCurDefaultTimeVer();

 protected:
  // The loaders' exchange: swaps the given tables in under the write lock
  // and moves the key on; the caller frees the old ones afterwards.
  void ExchangeDirectoryTables(userNameMap_t& users, groupMap_t& groups, domainMap_t& domains);
  void ExchangeNetworks(networkVector_t& networks);
  void StoreConfigKey(std::uint32_t key) { m_currentConfigKey = key == 0 ? 1 : key; }
  void SetIntervalTime(short minutes) { m_intervalTime = minutes; }
  void SetDefaultTime(short minutes) { m_defaultTime = minutes; }

 private:
  void Debug(const std::string& text) const;

  KxRWMutex m_rwLock;
  userNameMap_t m_userNames;
  groupMap_t m_groups;
  domainMap_t m_domains;
  networkVector_t m_netWorks;
  std::atomic<std::uint32_t> m_currentConfigKey{1};
  std::atomic<short> m_intervalTime{10};
  std::atomic<short> m_defaultTime{60};
  std::atomic<std::uint32_t> m_curDefaultTimeVer{1};
  kstr::diag::KxLogger* m_pLogger;
};

std::ostream& operator<<(std::ostream& out, KxQuotaData& data);

#endif
