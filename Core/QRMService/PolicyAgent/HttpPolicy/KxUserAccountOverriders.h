#ifndef KXUSERACCOUNTOVERRIDERS_H
#define KXUSERACCOUNTOVERRIDERS_H

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "KxAddressRanges.h"
#include "KxDirectoryPath.h"
#include "KxInetAddress.h"
#include "KxRWMutex.h"
#include "KxUser.h"
#include "KxWString.h"
#include "KxWStringHasher.h"

typedef std::uint32_t KxUInt32;

// The clients (users, groups, domains, addresses, ranges) that may lift a
// block by logging in with another account, and for how many seconds; read
// from the broker's client rules and reloaded on broker changes (types 67,
// 68 and 78). The first client loaded for a key keeps its timeout; a stored
// timeout of 0 stands for the default (300 s, or the broker setting).
//
// Threads and locks as KxPasswordOverriders: view lock, then m_rwLock.
class KxUserAccountOverriders {
 public:
  struct IPRangeTimeout {
    KxInetAddress lowIP;
    KxInetAddress highIP;
    KxUInt32 timeout = 0;
  };
  typedef std::unordered_map<KxWString, KxUInt32, KxWStringHasher> userMap_t;
  typedef userMap_t groupMap_t;
  typedef std::unordered_map<KxDirectoryPath, KxUInt32, KxDirectoryPath::KxDirectoryPathHasher> domainMap_t;
  typedef std::unordered_map<KxInetAddress, KxUInt32, hash_KxInetAddress, eq_KxInetAddress> ipMap_t;
  typedef KxAddressRanges<IPRangeTimeout> rangeMap_t;

  // `caseSensitiveUsernames` has no effect. With `loadBroker` false nothing
  // is read or registered and every query answers false.
  KxUserAccountOverriders(bool caseSensitiveUsernames, bool loadBroker);
  virtual ~KxUserAccountOverriders();
  KxUserAccountOverriders(const KxUserAccountOverriders&) = delete;
  KxUserAccountOverriders& operator=(const KxUserAccountOverriders&) = delete;

  // True with the duration in `timeout` when the client may override; false
  // with `timeout` 0 when none matches, untouched when none is listed.
  virtual bool IsOverrideEnabled(const KxInetAddress& address, const KxUser& user, KxUInt32& timeout);
  void LoadClientTimeouts();
  void LoadSettings();

  // One table each; called under the read lock.
  bool FindInIp(const KxInetAddress& ip, KxUInt32& timeout);
  bool FindInRange(const KxInetAddress& ip, KxUInt32& timeout);
  bool FindInGroups(const KxUser& user, KxUInt32& timeout);
  bool FindInDomains(const KxUser& user, KxUInt32& timeout);

 private:
  KxRWMutex m_rwLock;
  userMap_t m_users;
  groupMap_t m_groups;
  domainMap_t m_domains;
  ipMap_t m_ips;
  rangeMap_t m_ranges;
  std::atomic<bool> m_overrideEnabled{false};
  bool m_loadBroker;
  KxUInt32 m_defaultTimeout = 300;
};

#endif
